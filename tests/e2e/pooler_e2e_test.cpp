// A whole pass through Debian's PgBouncer in transaction pooling. The program's queries keep no
// session state (no SET, no named prepared statement, no transaction across queries; each query
// is one unnamed statement of the extended protocol), so a pooler that hands every transaction
// whichever server connection is free serves them: here one server connection serves the pass's
// main connection and the connections its drains open beside it.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <thread>

#include "support/binary_run.h"
#include "support/docker_standins.h"
#include "support/inventory_rows.h"
#include "support/loopback.h"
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

// Debian's PgBouncer in transaction pooling in front of a fresh test database, in a directory
// of its own that the postgres user can reach.
class PoolerE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!PgSandbox::available()) GTEST_SKIP() << "no test database";
        ASSERT_TRUE(PgBouncer::installed()) << "scripts/install-deps installs pgbouncer";
        pg_ = std::make_unique<PgSandbox>();
        bouncer_ = std::make_unique<PgBouncer>("transaction");
        ASSERT_TRUE(bouncer_->ready()) << bouncer_->log();
    }
    // The variables of a pass whose every connection goes through the pooler.
    std::vector<std::pair<std::string, std::string>> env() const {
        return bouncer_->through(pg_->env());
    }

    std::unique_ptr<PgSandbox> pg_;
    std::unique_ptr<PgBouncer> bouncer_;
    SandboxRoot root_;
};

TEST_F(PoolerE2E, WholePassThroughPgBouncerInTransactionPooling) {
    PgSandbox& pg = *pg_;
    std::string host = testing::currentHostname();
    pg.exec("INSERT INTO instances_new VALUES ('" + host + "', 'i1'), ('" + host +
            "', 'i2');"
            "INSERT INTO client_info VALUES (1, NULL, 'empty', NULL, 'i1'),"
            " (1, NULL, 'odd', NULL, 'i1'), (1, NULL, 'mixed', NULL, 'i1');"
            "INSERT INTO apps_settings (l7resourceid, waf_enabled, waf_vendor, client_title)"
            " VALUES (1, true, 'kvar-2', 'odd'), (2, true, NULL, 'mixed'),"
            " (3, true, '  SW ', 'mixed');"
            "INSERT INTO ips VALUES (1, '{}', '{}');");
    BinaryRun r = testing::runKvarMain(root_.path(), testing::withClosedAPI(env()));
    EXPECT_EQ(r.exitCode, 0) << r.stderrText;
    EXPECT_TRUE(r.has("Instances для хоста (2): i1, i2")) << r.stderrText;
    EXPECT_TRUE(r.has("Найдено клиентов для instance i1: 3")) << r.stderrText;
    EXPECT_TRUE(r.has("⚠ Нет apps_settings для клиента empty, пропускаем")) << r.stderrText;
    EXPECT_TRUE(r.has("WAF Vendor: sw")) << r.stderrText;
    EXPECT_TRUE(r.has("Всего обработано клиентов: 3 (на 2 instance)")) << r.stderrText;
    EXPECT_TRUE(r.has("=== Программа завершена успешно ===")) << r.stderrText;
    // No query failed on the way (a pooler that cannot serve them answers with an ERROR and its
    // SQLSTATE), and the pass's one connection, the drains' queries included, went through it.
    for (const std::string& line : r.lines) {
        EXPECT_EQ(line.find("SQLSTATE"), std::string::npos) << line;
        EXPECT_EQ(line.find("Соединение с БД потеряно"), std::string::npos) << line;
    }
    std::string log = bouncer_->log();
    EXPECT_EQ(count(log, "login attempt: db=" + pg.name() + " user=" + PgSandbox::user()), 1)
        << log;
}

// The query time-out holds behind the pooler, with nothing set on the session: the query that
// waits for a table another session locked (directly on the server) is cancelled through the
// pooler at its time-out (30 s, scaled to 1.5 s), so the pooler's one server connection is free
// again and the pass's later queries, through the same pooler, are served.
TEST_F(PoolerE2E, QueryWaitingForALockIsCancelledThroughThePooler) {
    pg_->exec(testing::thisHostRows() +
              testing::acmeClientRows("kvar://agent:e2e-secret@hub.example.test/acme"));
    Database holder = pg_->lockTable("client_info");
    auto vars = testing::withClosedAPI(env());
    vars.emplace_back("KVAR_TIMEOUT_SCALE", "0.05");
    BinaryRun r = testing::runKvarMain(root_.path(), vars);

    EXPECT_EQ(r.exitCode, 0) << r.stderrText;
    EXPECT_TRUE(
        r.has("⚠ Ошибка получения клиентов для instance i1: ошибка выполнения запроса: "
              "запрос прерван: превышено время ожидания 1.5 с"))
        << r.stderrText;
    // Served after the cancel: the front drain's connection and its query.
    int drain = r.indexOf("--- Проверка отложенных удалений Angie конфигов ---");
    ASSERT_GE(drain, 0) << r.stderrText;
    EXPECT_TRUE(r.has("=== Программа завершена успешно ===")) << r.stderrText;
    for (const std::string& line : r.lines)
        EXPECT_EQ(line.find("Не удалось подключиться"), std::string::npos) << line;
    auto waiting = holder.query(
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
        "wait_event_type = 'Lock'");
    ASSERT_TRUE(waiting.has_value()) << waiting.error().text();
    EXPECT_EQ(waiting->raw(0, 0), "0");
}

// The watcher behind the same pooler: its LISTEN succeeds and hears nothing, which its own check
// notification finds out; it says so, reports that it does not listen, and reads the change
// table instead, so that a committed change of its host starts a pass within seconds.
TEST_F(PoolerE2E, WatcherBehindTransactionPoolingPollsTheChangeTable) {
    PgSandbox& pg = *pg_;
    PgBouncer& bouncer = *bouncer_;
    pg.exec(testing::readText(std::string(KVAR_SOURCE_DIR) + "/examples/notify.sql"));
    pg.exec(testing::thisHostRows());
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
