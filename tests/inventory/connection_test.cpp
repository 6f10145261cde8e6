#include "inventory/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/docker_standins.h"
#include "support/log_capture.h"
#include "support/pg_sandbox.h"
#include "support/temp_root.h"
#include "support/text_files.h"

namespace kvar {
namespace {

class ConnectionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!testing::PgSandbox::available()) GTEST_SKIP() << "no test database";
    }
};

// 127.0.0.2 port 1: nothing listens there, so the connection is refused at once.
constexpr const char* kDeadHost = "127.0.0.2";

TEST_F(ConnectionTest, PrimaryReachable) {
    testing::PgSandbox pg;
    testing::LogCapture cap;
    Database db = connectToDB(pg.config());
    EXPECT_TRUE(db.isOpen());
    EXPECT_EQ(cap.lines(),
              (std::vector<std::string>{"Попытка подключения к первичной БД...",
                                        "Успешное подключение к первичной БД: " + pg.host()}));
}

TEST_F(ConnectionTest, FallsBackToSecondary) {
    testing::PgSandbox pg;
    const char* socketDir = std::getenv("KVAR_TEST_PGSOCKET");
    if (socketDir == nullptr) GTEST_SKIP() << "no socket directory";
    struct Case {
        std::string name;
        Config cfg;
        std::string cause;
    };
    Config dead = pg.config();
    dead.PrimaryDBHost = kDeadHost;
    // The cluster checks passwords over TCP and trusts its socket: a wrong password fails on
    // the primary (TCP) and passes on the secondary (the socket directory). The password has
    // a blank and a quote, which must reach the server intact rather than add settings.
    Config wrongPassword = pg.config();
    wrongPassword.DBPassword = "wrong pass' dbname=postgres";
    wrongPassword.SecondaryDBHost = socketDir;
    const Case cases[] = {
        {"nothing listens", dead, "connection to server at \"127.0.0.2\""},
        {"wrong password", wrongPassword, "password authentication failed for user"},
    };
    for (const auto& c : cases) {
        testing::LogCapture cap;
        Database db = connectToDB(c.cfg);
        EXPECT_TRUE(db.isOpen()) << c.name;
        ASSERT_EQ(cap.lines().size(), 4u) << cap.text();
        EXPECT_EQ(cap.lines()[0], "Попытка подключения к первичной БД...");
        EXPECT_EQ(cap.lines()[1].rfind("Не удалось подключиться к первичной БД: ", 0), 0u);
        EXPECT_NE(cap.lines()[1].find(c.cause), std::string::npos) << cap.lines()[1];
        EXPECT_EQ(cap.lines()[1].find('\n'), std::string::npos);
        EXPECT_EQ(cap.text().find("wrong pass"), std::string::npos);
        EXPECT_EQ(cap.lines()[2], "Попытка подключения к вторичной БД...");
        EXPECT_EQ(cap.lines()[3], "Успешное подключение к вторичной БД: " + c.cfg.SecondaryDBHost);
        // The handle really reaches the sandbox database.
        auto rows = db.query("SELECT current_database()");
        ASSERT_TRUE(rows.has_value());
        EXPECT_EQ(rows->raw(0, 0), pg.name()) << c.name;
    }
}

TEST_F(ConnectionTest, BothDownStopsTheProcess) {
    testing::PgSandbox pg;
    Config cfg = pg.config();
    cfg.PrimaryDBHost = kDeadHost;
    cfg.SecondaryDBHost = kDeadHost;
    EXPECT_EXIT(connectToDB(cfg), ::testing::ExitedWithCode(1),
                "Ошибка подключения к вторичной БД: ");
}

// The backend pid of the handle's current connection.
std::string backendPid(Database& db) {
    auto rows = db.query("SELECT pg_backend_pid()");
    EXPECT_TRUE(rows.has_value()) << rows.error().text();
    return rows ? rows->raw(0, 0) : "";
}

// A connection to the cluster's maintenance database: it works while the sandbox database
// refuses connections, and a database cannot close itself.
Database adminHandle(const testing::PgSandbox& pg) {
    Config c = pg.config();
    c.DBName = "postgres";
    auto admin = Database::open(connectionParams(c, c.PrimaryDBHost));
    EXPECT_TRUE(admin.has_value());
    return std::move(*admin);
}

// Ends the backend from a second connection and waits until it is gone.
void terminateBackend(const testing::PgSandbox& pg, const std::string& pid) {
    Database other = adminHandle(pg);
    auto done = other.query("SELECT pg_terminate_backend($1::int, 5000)", {pid});
    ASSERT_TRUE(done.has_value()) << done.error().text();
    ASSERT_EQ(done->raw(0, 0), "t");
}

TEST_F(ConnectionTest, DroppedConnectionComesBackThroughTheSameFailover) {
    testing::PgSandbox pg;
    struct Case {
        std::string name;
        Config cfg;
        std::vector<std::string> reconnectLines;  // a "*" at the end: a prefix
    };
    Config direct = pg.config();
    Config viaSecondary = pg.config();
    viaSecondary.PrimaryDBHost = kDeadHost;
    const Case cases[] = {
        {"primary",
         direct,
         {"⚠ Соединение с БД потеряно, переподключение", "Попытка подключения к первичной БД...",
          "Успешное подключение к первичной БД: " + pg.host()}},
        // The primary is tried first again, as at the start of the run.
        {"secondary",
         viaSecondary,
         {"⚠ Соединение с БД потеряно, переподключение", "Попытка подключения к первичной БД...",
          "Не удалось подключиться к первичной БД: *", "Попытка подключения к вторичной БД...",
          "Успешное подключение к вторичной БД: " + pg.host()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Database db = connectToDB(c.cfg);
        std::string before = backendPid(db);
        terminateBackend(pg, before);

        testing::LogCapture cap;
        auto rows = db.query("SELECT current_database(), pg_backend_pid()");

        ASSERT_TRUE(rows.has_value()) << rows.error().text();
        EXPECT_EQ(rows->raw(0, 0), pg.name());
        EXPECT_NE(rows->raw(0, 1), before);
        ASSERT_EQ(cap.lines().size(), c.reconnectLines.size()) << cap.text();
        for (size_t i = 0; i < cap.lines().size(); ++i) {
            const std::string& want = c.reconnectLines[i];
            if (want.ends_with("*"))
                EXPECT_TRUE(cap.lines()[i].starts_with(want.substr(0, want.size() - 1)))
                    << cap.lines()[i];
            else
                EXPECT_EQ(cap.lines()[i], want);
        }
        // The new connection serves the following queries without another reconnect.
        cap.clear();
        EXPECT_EQ(backendPid(db), rows->raw(0, 1));
        // And a second drop comes back too.
        terminateBackend(pg, rows->raw(0, 1));
        EXPECT_FALSE(backendPid(db).empty());
        EXPECT_TRUE(cap.has("⚠ Соединение с БД потеряно, переподключение")) << cap.text();
    }
}

// Sets whether the sandbox database takes new connections.
void allowConnections(const testing::PgSandbox& pg, bool allow) {
    Database admin = adminHandle(pg);
    auto done = admin.query("ALTER DATABASE \"" + pg.name() + "\" ALLOW_CONNECTIONS " +
                            (allow ? "true" : "false"));
    ASSERT_TRUE(done.has_value()) << done.error().text();
}

// When the reconnect fails too, the query returns that error and the run goes on: no fatal stop
// in the middle of a run.
TEST_F(ConnectionTest, FailedReconnectIsReturnedNotFatal) {
    testing::PgSandbox pg;
    Database db = connectToDB(pg.config());
    std::string pid = backendPid(db);
    allowConnections(pg, false);
    terminateBackend(pg, pid);

    testing::LogCapture cap;
    auto rows = db.query("SELECT 1");
    allowConnections(pg, true);

    ASSERT_FALSE(rows.has_value());
    EXPECT_TRUE(rows.error().text().starts_with("Ошибка подключения к вторичной БД: "))
        << rows.error().text();
    EXPECT_NE(rows.error().text().find("is not currently accepting connections"), std::string::npos)
        << rows.error().text();
    ASSERT_FALSE(cap.lines().empty());
    EXPECT_EQ(cap.lines().back(), rows.error().text());
    // Once the database takes connections again, the next query reconnects.
    EXPECT_FALSE(backendPid(db).empty());
}

// Every session names itself, so that an operator tells the passes' sessions and the watcher's
// from the others in pg_stat_activity: kvar-main by default, the caller's name when it gives one.
TEST_F(ConnectionTest, SessionsNameThemselves) {
    testing::PgSandbox pg;
    struct Case {
        const char* name;
        Database::Params extra;
        const char* want;
    };
    const Case cases[] = {
        {"a pass", {}, "kvar-main"},
        {"the watcher", {{"application_name", "kvar-main-watch"}}, "kvar-main-watch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::LogCapture cap;
        Result<Database> db = connectWithFailover(pg.config(), c.extra);
        ASSERT_TRUE(db.has_value()) << db.error().text();
        auto rows =
            db->query("SELECT application_name FROM pg_stat_activity WHERE pid = pg_backend_pid()");
        ASSERT_TRUE(rows.has_value()) << rows.error().text();
        EXPECT_EQ(rows->raw(0, 0), c.want);
    }
}

// Errors of the query itself leave the connection alone.
TEST_F(ConnectionTest, QueryErrorOnALiveConnectionDoesNotReconnect) {
    testing::PgSandbox pg;
    Database db = connectToDB(pg.config());
    std::string pid = backendPid(db);
    testing::LogCapture cap;
    auto rows = db.query("SELECT * FROM no_such_table");
    ASSERT_FALSE(rows.has_value());
    EXPECT_NE(rows.error().text().find("no_such_table"), std::string::npos);
    EXPECT_TRUE(cap.lines().empty()) << cap.text();
    EXPECT_EQ(backendPid(db), pid);
}

double secondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Sessions of the sandbox database that wait for a lock.
std::string lockWaiters(const testing::PgSandbox& pg) {
    Database admin = adminHandle(pg);
    auto rows = admin.query(
        "SELECT count(*) FROM pg_stat_activity WHERE datname = $1 AND wait_event_type = 'Lock'",
        {pg.name()});
    EXPECT_TRUE(rows.has_value()) << rows.error().text();
    return rows ? rows->raw(0, 0) : "";
}

// A query that waits for a lock another session holds ends at its time-out (30 s, scaled to
// 1.5 s) with the time-out's error; the server's wait is cancelled, not left queued behind the
// lock, and the same connection serves the next query.
TEST_F(ConnectionTest, QueryWaitingForALockEndsAtItsTimeout) {
    testing::PgSandbox pg;
    Database db = connectToDB(pg.config());
    std::string pid = backendPid(db);
    Database holder = pg.lockTable("client_info");

    testing::LogCapture cap;
    testing::EnvOverride scale("KVAR_TIMEOUT_SCALE", "0.05");
    auto start = std::chrono::steady_clock::now();
    auto rows = db.query("SELECT count(*) FROM client_info");
    double took = secondsSince(start);

    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error().text(), "запрос прерван: превышено время ожидания 1.5 с");
    EXPECT_GE(took, 1.5);
    EXPECT_LT(took, 10);
    EXPECT_EQ(lockWaiters(pg), "0");
    EXPECT_EQ(backendPid(db), pid);
    EXPECT_TRUE(cap.lines().empty()) << cap.text();
    ASSERT_TRUE(holder.query("COMMIT").has_value());
    auto after = db.query("SELECT count(*) FROM client_info");
    ASSERT_TRUE(after.has_value()) << after.error().text();
    EXPECT_EQ(after->raw(0, 0), "0");
}

// A server that answers neither the query nor its cancel (its backend stopped) has the
// connection closed after the cancel's grace: the query fails with the time-out, is not run
// again on a new connection, and the next query connects afresh.
TEST_F(ConnectionTest, ServerThatAnswersNothingLosesTheConnection) {
    testing::PgSandbox pg;
    Database db = connectToDB(pg.config());
    std::string pid = backendPid(db);
    if (::kill(std::stoi(pid), SIGSTOP) != 0) GTEST_SKIP() << "the backend cannot be stopped here";

    testing::LogCapture cap;
    testing::EnvOverride scale("KVAR_TIMEOUT_SCALE", "0.05");
    auto start = std::chrono::steady_clock::now();
    auto rows = db.query("SELECT 1");
    double took = secondsSince(start);
    ::kill(std::stoi(pid), SIGCONT);

    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error().text(), "запрос прерван: превышено время ожидания 1.5 с");
    // The time-out and the cancel's grace (5 s scaled to 0.25 s).
    EXPECT_GE(took, 1.75);
    EXPECT_LT(took, 10);
    EXPECT_FALSE(db.isOpen());
    EXPECT_TRUE(cap.lines().empty()) << cap.text();
    std::string fresh = backendPid(db);
    EXPECT_FALSE(fresh.empty());
    EXPECT_NE(fresh, pid);
}

// A server that takes the connection and then says nothing (a hung server or pooler; here a
// socket that listens and never answers) is given up at the connect time-out (10 s, scaled to
// 0.5 s), and the fail-over goes on to the secondary as for a host that refuses.
TEST_F(ConnectionTest, ServerThatNeverAnswersTheConnectIsGivenUp) {
    testing::PgSandbox pg;
    const std::string silentHost = "127.0.0.3";
    int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(std::stoi(pg.port())));
    ASSERT_EQ(::inet_pton(AF_INET, silentHost.c_str(), &at.sin_addr), 1);
    if (::bind(silent, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        ::close(silent);
        GTEST_SKIP() << "cannot listen on " << silentHost;
    }
    ASSERT_EQ(::listen(silent, 8), 0);
    Config cfg = pg.config();
    cfg.PrimaryDBHost = silentHost;

    testing::LogCapture cap;
    testing::EnvOverride scale("KVAR_TIMEOUT_SCALE", "0.05");
    auto start = std::chrono::steady_clock::now();
    Database db = connectToDB(cfg);
    double took = secondsSince(start);
    ::close(silent);

    EXPECT_TRUE(db.isOpen());
    EXPECT_EQ(cap.lines(),
              (std::vector<std::string>{
                  "Попытка подключения к первичной БД...",
                  "Не удалось подключиться к первичной БД: подключение прервано: превышено время "
                  "ожидания 0.5 с",
                  "Попытка подключения к вторичной БД...",
                  "Успешное подключение к вторичной БД: " + cfg.SecondaryDBHost}));
    EXPECT_GE(took, 0.5);
    EXPECT_LT(took, 10);
}

// Standard error goes to a file while it lives; what reached the file is what a reader of the
// log would have seen so far.
class StderrToFile {
  public:
    explicit StderrToFile(std::string file) : file_(std::move(file)) {
        flushLog();
        int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        saved_ = ::dup(STDERR_FILENO);
        ok_ = fd >= 0 && saved_ >= 0 && ::dup2(fd, STDERR_FILENO) == STDERR_FILENO;
        if (fd >= 0) ::close(fd);
    }
    ~StderrToFile() {
        flushLog();
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }
    bool ok() const { return ok_; }
    std::string written() const { return testing::readText(file_); }

  private:
    std::string file_;
    int saved_ = -1;
    bool ok_ = false;
};

// A query that keeps the pass waiting lets the lines before it out after a second, so the log
// shows what the pass waits for; an answer within the second leaves them waiting for the
// buffer's own write.
TEST_F(ConnectionTest, LinesBeforeAQueryGoOutOnlyWhenItTakesASecond) {
    testing::PgSandbox pg;
    Database db = pg.connect();
    ASSERT_TRUE(db.query("SELECT 1").has_value());  // connected: the query alone runs below
    testing::TempRoot tmp;
    StderrToFile err(tmp.root() + "/stderr.txt");
    ASSERT_TRUE(err.ok());

    klog("→ перед быстрым запросом");
    auto fast = db.query("SELECT 1");
    std::string afterFast = err.written();
    klog("→ перед долгим запросом");
    auto slow = db.query("SELECT pg_sleep(1.5)");
    std::string afterSlow = err.written();

    ASSERT_TRUE(fast.has_value()) << fast.error().text();
    ASSERT_TRUE(slow.has_value()) << slow.error().text();
    EXPECT_EQ(afterFast.find("→ перед быстрым запросом"), std::string::npos) << afterFast;
    EXPECT_NE(afterSlow.find("→ перед долгим запросом\n"), std::string::npos) << afterSlow;
}

}  // namespace
}  // namespace kvar
