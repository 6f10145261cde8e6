// A whole pass through Debian's PgBouncer in transaction pooling. The program's queries keep no
// session state (no SET, no named prepared statement, no transaction across queries; each query
// is one unnamed statement of the extended protocol), so a pooler that hands every transaction
// whichever server connection is free serves them: here one server connection serves the pass's
// main connection and the connections its drains open beside it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "support/binary_run.h"
#include "support/inventory_rows.h"
#include "support/loopback.h"
#include "support/pg_sandbox.h"
#include "support/solidwall_sandbox.h"
#include "support/text_files.h"

extern char** environ;

namespace kvar {
namespace {

namespace fs = std::filesystem;
using testing::BinaryRun;
using testing::PgSandbox;
using testing::SandboxRoot;

// PgBouncer in front of the test cluster, run as the postgres user (it refuses root), with
// one server connection per database and user.
class PgBouncer {
  public:
    PgBouncer(const std::string& dir, const std::string& poolMode) : dir_(dir) {
        port_ = testing::pickFreePort();
        fs::create_directories(dir);
        testing::writeText(dir + "/userlist.txt",
                           "\"" + PgSandbox::user() + "\" \"" + PgSandbox::password() + "\"\n");
        testing::writeText(
            dir + "/pgbouncer.ini",
            "[databases]\n* = host=" + PgSandbox::host() + " port=" + PgSandbox::port() +
                "\n[pgbouncer]\nlisten_addr = 127.0.0.1\nlisten_port = " + std::to_string(port_) +
                "\nunix_socket_dir =\n"
                "auth_type = scram-sha-256\nauth_file = " +
                dir + "/userlist.txt\npool_mode = " + poolMode +
                "\ndefault_pool_size = 1\nmax_client_conn = 20\n"
                "logfile = " +
                dir + "/pgbouncer.log\n");
        passwd* pw = ::getpwnam("postgres");
        if (pw == nullptr) return;
        for (const auto& e : fs::recursive_directory_iterator(dir))
            (void)!::chown(e.path().c_str(), pw->pw_uid, pw->pw_gid);
        (void)!::chown(dir.c_str(), pw->pw_uid, pw->pw_gid);
        std::string ini = dir + "/pgbouncer.ini";
        std::vector<std::string> args{"setpriv",       "--reuid=postgres", "--regid=postgres",
                                      "--init-groups", "pgbouncer",        ini};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawnp(&pid_, "setpriv", nullptr, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
            return;
        }
        for (int i = 0; i < 100 && !testing::acceptsOnLoopback(port_); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~PgBouncer() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    bool ready() const { return pid_ > 0 && testing::acceptsOnLoopback(port_); }
    int port() const { return port_; }
    std::string log() const { return testing::readText(dir_ + "/pgbouncer.log"); }

  private:
    std::string dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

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
        ASSERT_TRUE(fs::exists("/usr/sbin/pgbouncer")) << "scripts/install-deps installs pgbouncer";
        pg_ = std::make_unique<PgSandbox>();
        char dirTemplate[] = "/tmp/kvar-pgbouncer.XXXXXX";
        ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
        dir_ = dirTemplate;
        bouncer_ = std::make_unique<PgBouncer>(dir_, "transaction");
        ASSERT_TRUE(bouncer_->ready()) << bouncer_->log();
    }
    void TearDown() override {
        bouncer_.reset();
        if (!dir_.empty()) fs::remove_all(dir_);
    }
    // The variables of a pass whose every connection goes through the pooler.
    std::vector<std::pair<std::string, std::string>> env() const {
        auto env = pg_->env();
        for (auto& [k, v] : env) {
            if (k == "DB_PORT") v = std::to_string(bouncer_->port());
            if (k == "PRIMARY_DB_HOST" || k == "SECONDARY_DB_HOST") v = "127.0.0.1";
        }
        return env;
    }

    std::unique_ptr<PgSandbox> pg_;
    std::string dir_;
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
    // SQLSTATE), and every connection went through the pooler: the pass's own and the one the
    // front drain opens while it is still held.
    for (const std::string& line : r.lines) {
        EXPECT_EQ(line.find("SQLSTATE"), std::string::npos) << line;
        EXPECT_EQ(line.find("Соединение с БД потеряно"), std::string::npos) << line;
    }
    std::string log = bouncer_->log();
    EXPECT_GE(count(log, "login attempt: db=" + pg.name() + " user=" + PgSandbox::user()), 2)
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

}  // namespace
}  // namespace kvar
