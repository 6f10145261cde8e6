// A whole pass through Debian's PgBouncer in transaction pooling. The program's queries keep no
// session state (no SET, no named prepared statement, no transaction across queries; each query
// is one unnamed statement of the extended protocol), so a pooler that hands every transaction
// whichever server connection is free serves them: here one server connection serves the pass's
// main connection and the connections its drains open beside it.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include "support/binary_run.h"
#include "support/docker_standins.h"
#include "support/inventory_rows.h"
#include "support/pg_sandbox.h"
#include "support/pgbouncer.h"
#include "support/text_files.h"
#include "support/watch_process.h"

namespace kvar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::BinaryRun;
using testing::PgBouncer;
using testing::PgSandbox;
using testing::SandboxRoot;

int count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(PoolerE2E, WholePassThroughPgBouncerInTransactionPooling) {
    if (!PgSandbox::available()) GTEST_SKIP() << "no test database";
    ASSERT_TRUE(PgBouncer::installed()) << "scripts/install-deps installs pgbouncer";
    PgSandbox pg;
    std::string host = testing::currentHostname();
    pg.exec("INSERT INTO instances_new VALUES ('" + host + "', 'i1'), ('" + host +
            "', 'i2');"
            "INSERT INTO client_info VALUES (1, NULL, 'empty', NULL, 'i1'),"
            " (1, NULL, 'odd', NULL, 'i1'), (1, NULL, 'mixed', NULL, 'i1');"
            "INSERT INTO apps_settings (l7resourceid, waf_enabled, waf_vendor, client_title)"
            " VALUES (1, true, 'kvar-2', 'odd'), (2, true, NULL, 'mixed'),"
            " (3, true, '  SW ', 'mixed');"
            "INSERT INTO ips VALUES (1, '{}', '{}');");
    SandboxRoot root;
    PgBouncer bouncer("transaction");
    ASSERT_TRUE(bouncer.ready()) << bouncer.log();

    auto env = bouncer.through(pg.env());
    BinaryRun r = testing::runKvarMain(root.path(), testing::withClosedAPI(env));
    EXPECT_EQ(r.exitCode, 0) << r.stderrText;
    EXPECT_TRUE(r.has("Instances для хоста (2): i1, i2")) << r.stderrText;
    EXPECT_TRUE(r.has("Найдено клиентов для instance i1: 3")) << r.stderrText;
    EXPECT_TRUE(r.has("⚠ Нет apps_settings для клиента empty, пропускаем")) << r.stderrText;
    EXPECT_TRUE(r.has("WAF Vendor: sw")) << r.stderrText;
    EXPECT_TRUE(r.has("Всего обработано клиентов: 3 (на 2 instance)")) << r.stderrText;
    EXPECT_TRUE(r.has("=== Программа завершена успешно ===")) << r.stderrText;
    // No query failed on the way (a pooler that cannot serve them answers with an ERROR and its
    // SQLSTATE), and every connection went through the pooler: the pass's own and the one the
    // front drain opens while it is still held.
    for (const std::string& line : r.lines) {
        EXPECT_EQ(line.find("SQLSTATE"), std::string::npos) << line;
        EXPECT_EQ(line.find("Соединение с БД потеряно"), std::string::npos) << line;
    }
    std::string log = bouncer.log();
    EXPECT_GE(count(log, "login attempt: db=" + pg.name() + " user=" + PgSandbox::user()), 2)
        << log;
}

// The watcher behind the same pooler: its LISTEN succeeds and hears nothing, which its own check
// notification finds out; it says so, reports that it does not listen, and reads the change
// table instead, so that a committed change of its host starts a pass within seconds.
TEST(PoolerE2E, WatcherBehindTransactionPoolingPollsTheChangeTable) {
    if (!PgSandbox::available()) GTEST_SKIP() << "no test database";
    ASSERT_TRUE(PgBouncer::installed()) << "scripts/install-deps installs pgbouncer";
    PgSandbox pg;
    pg.exec(testing::readText(std::string(KVAR_SOURCE_DIR) + "/examples/notify.sql"));
    pg.exec(testing::thisHostRows());
    PgBouncer bouncer("transaction");
    ASSERT_TRUE(bouncer.ready()) << bouncer.log();
    SandboxRoot root;
    fs::create_directories(root.path() + "/metrics");
    auto env = testing::withClosedAPI(bouncer.through(pg.env()));
    env.emplace_back("WATCH_INTERVAL_SECONDS", "600");
    env.emplace_back("METRICS_DIR", "/metrics");
    testing::WatchProcess w(root.path(), env, testing::DockerStandins::standinDir());
    ASSERT_TRUE(w.started());
    ASSERT_TRUE(w.waitForPassesEnded(1, 30s)) << w.stderrText();
    const std::string said =
        "⚠ Уведомления канала kvar_inventory не работают (проверочное уведомление не пришло за 3 "
        "с): опрос таблицы kvar_inventory_changes каждые 1000 мс";
    ASSERT_TRUE(w.waitForLine([&](const std::string& l) { return l == said; }, 10s))
        << w.stderrText();
    const std::string metrics = root.path() + "/metrics/kvar_main_watch.prom";
    EXPECT_TRUE(w.waitFor(
        [&] {
            return testing::readText(metrics).find("kvar_main_watch_listening 0\n") !=
                   std::string::npos;
        },
        5s))
        << testing::readText(metrics);

    auto committed = std::chrono::steady_clock::now();
    pg.exec("UPDATE instances_new SET instance = instance");
    ASSERT_TRUE(w.waitForPassesEnded(2, 60s)) << w.stderrText();
    double served =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - committed).count();
    EXPECT_EQ(w.passReasons().at(1), "inventory");
    // The figure the README gives: from the commit to the end of the pass that took it in.
    RecordProperty("commit_to_pass_end_seconds", std::to_string(served));
    std::printf("commit to pass end behind PgBouncer (transaction pooling): %.2f s\n", served);
    int lines = 0;
    for (const std::string& l : w.lines()) lines += l == said ? 1 : 0;
    EXPECT_EQ(lines, 1) << "said once";
    w.signal(SIGTERM);
    EXPECT_EQ(w.waitExit(30s), 0) << w.stderrText();
}

}  // namespace
}  // namespace kvar
