// kvar-main --watch on the real PostgreSQL, with no engine: the database restarted, closing idle
// sessions or refusing connections under the watcher, the fail-over and the primary's return, a
// host without the operator's trigger, where the safety net alone starts passes, which changes
// concern this host, an upgrade of the program's file under the watcher, and passes whose command
// hangs (a docker of the test's own that never answers).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "core/exec.h"
#include "core/format.h"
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
using testing::PgSandbox;
using testing::WatchProcess;

// `dbEnv`: the database settings; `extra`: settings beyond the interval; `docker`: a directory
// put first on PATH (the recording docker when empty); `binary`: the program to start (the
// build's when empty).
std::unique_ptr<WatchProcess> startWatchEnv(
    const testing::SandboxRoot& root, std::vector<std::pair<std::string, std::string>> dbEnv,
    std::string interval, const std::vector<std::pair<std::string, std::string>>& extra = {},
    const std::string& docker = "", const std::string& binary = "") {
    auto env = testing::withClosedAPI(std::move(dbEnv));
    env.emplace_back("WATCH_INTERVAL_SECONDS", interval);
    for (const auto& e : extra) env.push_back(e);
    // The recording docker with no engine: the watcher's event stream finds no daemon, as on a
    // host that runs only the Lua WAF.
    auto w = std::make_unique<WatchProcess>(
        root.path(), env, docker.empty() ? testing::DockerStandins::standinDir() : docker, binary);
    EXPECT_TRUE(w->started());
    return w;
}

std::unique_ptr<WatchProcess> startWatch(
    const testing::SandboxRoot& root, const PgSandbox& pg, std::string interval,
    const std::vector<std::pair<std::string, std::string>>& extra = {},
    const std::string& docker = "", const std::string& binary = "") {
    return startWatchEnv(root, pg.env(), std::move(interval), extra, docker, binary);
}

constexpr const char* kNoDaemon =
    "echo 'Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker "
    "daemon running?' >&2\nexit 1\n";

// A docker of the test's own in root/bin: `cases` is a shell `case "$1" in` body; every other
// call finds no daemon. Returns what to put first on PATH: that directory, then the other
// stand-ins (the front's angie, systemctl).
std::string ownDocker(const testing::SandboxRoot& root, const std::string& cases) {
    const std::string dir = root.path() + "/bin";
    fs::create_directories(dir);
    testing::writeText(dir + "/docker",
                       "#!/bin/sh\ncase \"$1\" in\n" + cases + "\nesac\n" + kNoDaemon);
    fs::permissions(dir + "/docker", fs::perms::owner_all);
    return dir + ":" + testing::DockerStandins::standinDir();
}

struct ProcStat {
    char state = 0;
    pid_t parent = 0;
    pid_t group = 0;
};

std::optional<ProcStat> procStat(pid_t pid) {
    std::string stat = testing::readText("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(stat.substr(close + 2));
    ProcStat p;
    rest >> p.state >> p.parent >> p.group;
    return p;
}

std::vector<pid_t> allPids() {
    std::vector<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") == std::string::npos)
            out.push_back(std::stoi(name));
    }
    return out;
}

// The watcher's running pass and everything it started: its child that is no docker command of
// its own, and that child's descendants. Empty when no pass runs.
std::vector<pid_t> passTree(pid_t watcher) {
    std::vector<std::pair<pid_t, pid_t>> parents;  // (pid, parent) of every live process
    for (pid_t pid : allPids()) {
        std::optional<ProcStat> p = procStat(pid);
        if (p && p->state != 'Z') parents.emplace_back(pid, p->parent);
    }
    std::vector<pid_t> tree;
    for (auto [pid, parent] : parents)
        if (parent == watcher && testing::readText("/proc/" + std::to_string(pid) + "/cmdline") ==
                                     std::string("kvar-main\0", 10))
            tree.push_back(pid);
    for (size_t i = 0; i < tree.size(); ++i)
        for (auto [pid, parent] : parents)
            if (parent == tree[i]) tree.push_back(pid);
    return tree;
}

// Those of `pids` that still run (a zombie has ended, only no one reaped it).
std::vector<pid_t> stillRunning(const std::vector<pid_t>& pids) {
    std::vector<pid_t> out;
    for (pid_t pid : pids) {
        std::optional<ProcStat> p = procStat(pid);
        if (p && p->state != 'Z') out.push_back(pid);
    }
    return out;
}

// Waits for a pass to hang in its command; the pass first, then the processes it started.
std::vector<pid_t> waitForHangingPass(WatchProcess& w) {
    std::vector<pid_t> tree;
    EXPECT_TRUE(w.waitFor(
        [&] {
            tree = passTree(w.pid());
            return tree.size() >= 2;
        },
        60s))
        << w.stderrText();
    return tree;
}

// Whether all of `pids` have ended within `timeout`; what is left is killed, so that a failed
// check leaves nothing running after the test.
bool allEnd(const std::vector<pid_t>& pids, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!stillRunning(pids).empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(100ms);
    std::vector<pid_t> left = stillRunning(pids);
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    return left.empty();
}

// Whether a pass could take the host lock now: no process holds the kernel's lock on it.
bool hostLockFree(const testing::SandboxRoot& root) {
    int fd = ::open((root.path() + "/var/lock/kvar-main.lock").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

bool hasLine(const WatchProcess& w, const std::string& line) {
    std::vector<std::string> lines = w.lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::string notifySql() {
    return testing::readText(std::string(KVAR_SOURCE_DIR) + "/examples/notify.sql");
}

constexpr const char* kListening = "✓ Ожидание уведомлений канала kvar_inventory (LISTEN)";

bool isLine(const std::string& line, const char* prefix) {
    return line.starts_with(prefix);
}

int otherConnections(const PgSandbox& pg) {
    Database db = pg.connect();
    auto rows = db.query(
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> "
        "pg_backend_pid()");
    EXPECT_TRUE(rows.has_value());
    return rows ? static_cast<int>(*rows->int64(0, 0)) : -1;
}

// A cluster of the test's own, since it is restarted under the watcher; the settings variables
// of the test harness point at it while the test runs.
class PrivateCluster {
  public:
    PrivateCluster() {
        dir_ = fs::temp_directory_path() / ("kvar-watch-pg-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        CommandResult r = run("start");
        ok_ = !r.error;
        if (!ok_) {
            ADD_FAILURE() << "pg-sandbox start: " << r.output;
            return;
        }
        // "export A=1 B=2 ...": the cluster's address and credentials.
        std::istringstream words(r.output);
        for (std::string w; words >> w;) {
            size_t eq = w.find('=');
            if (eq == std::string::npos) continue;
            std::string name = w.substr(0, eq);
            if (const char* old = std::getenv(name.c_str())) saved_.emplace_back(name, old);
            ::setenv(name.c_str(), w.substr(eq + 1).c_str(), 1);
        }
    }
    ~PrivateCluster() {
        if (standby_)
            (void)runCommand(
                Command{"bash",
                        {"-c",
                         "bindir=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1);"
                         " if [ \"$(id -u)\" = 0 ]; then as='runuser -u postgres --'; fi;"
                         " $as \"$bindir/pg_ctl\" -D \"$0/data\" -m immediate -w stop",
                         standbyDir()},
                        "",
                        true});
        run("stop");
        for (auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    bool ok() const { return ok_; }
    void restart() {
        CommandResult r = run("restart");
        ASSERT_FALSE(r.error) << r.output;
    }
    // The socket directory: a database host that pg_hba.conf never rejects.
    std::string socketDir() const { return (dir_ / "pg").string(); }
    // A session on the maintenance database through the socket.
    Database admin() const {
        auto db = Database::open({{"host", socketDir()},
                                  {"port", PgSandbox::port()},
                                  {"user", PgSandbox::user()},
                                  {"dbname", "postgres"}});
        EXPECT_TRUE(db.has_value());
        return std::move(*db);
    }
    // A hot standby of this cluster, streaming from it, reached only through its own socket
    // directory on the same port number (DB_PORT is one for both hosts).
    std::string standbyDir() const { return (dir_ / "standby").string(); }
    bool startStandby() {
        CommandResult r = runCommand(Command{
            "bash",
            {"-c",
             "set -e; bindir=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1);"
             " as=; if [ \"$(id -u)\" = 0 ]; then as='runuser -u postgres --'; fi;"
             " mkdir -p \"$0\"; [ -z \"$as\" ] || chown postgres:postgres \"$0\"; chmod 700 \"$0\";"
             " $as \"$bindir/pg_basebackup\" -h \"$1\" -p \"$2\" -U \"$3\" -D \"$0/data\" -R -X "
             "stream -c fast;"
             " $as \"$bindir/pg_ctl\" -D \"$0/data\" -l \"$0/server.log\" -w -t 60 -o"
             " \"-p $2 -k $0 -c listen_addresses='' -c max_connections=200 -c fsync=off\" start",
             standbyDir(), socketDir(), PgSandbox::port(), PgSandbox::user()},
            "",
            true});
        standby_ = !r.error;
        EXPECT_FALSE(r.error) << r.output;
        return standby_;
    }
    // Connections over TCP refused (the primary host "down") or accepted again.
    void refuseTcp(bool refuse) {
        const fs::path hba = dir_ / "pg" / "data" / "pg_hba.conf";
        std::string text = testing::readText(hba.string());
        const std::string line = "host all all 127.0.0.1/32 reject\n";
        if (refuse)
            text = line + text;
        else if (text.starts_with(line))
            text = text.substr(line.size());
        testing::writeText(hba.string(), text);
        Database db = admin();
        auto r = db.query("SELECT pg_reload_conf()");
        ASSERT_TRUE(r.has_value()) << r.error().text();
        // The postmaster reads the file a moment after the signal.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }

  private:
    CommandResult run(const std::string& what) {
        return runCommand(Command{std::string(KVAR_SOURCE_DIR) + "/scripts/pg-sandbox",
                                  {what, (dir_ / "pg").string()},
                                  "",
                                  true});
    }
    fs::path dir_;
    bool ok_ = false;
    bool standby_ = false;
    std::vector<std::pair<std::string, std::string>> saved_;
};

// The database goes down and comes back: the watcher's connection is lost, comes back, and a
// pass takes in whatever was committed while no one listened. While idle it holds one
// connection.
TEST(WatchHost, DatabaseRestartedUnderTheWatcherIsFollowedByAPass) {
    if (!PgSandbox::available()) GTEST_SKIP() << "no test database";
    PrivateCluster cluster;
    ASSERT_TRUE(cluster.ok());
    PgSandbox pg;
    pg.exec(testing::thisHostRows());
    testing::SandboxRoot root;
    auto w = startWatch(root, pg, "600");
    ASSERT_TRUE(w->waitForPassesEnded(1, 30s)) << w->stderrText();
    ASSERT_TRUE(w->waitForLine(
        [](const std::string& l) {
            return l == "✓ Ожидание уведомлений канала kvar_inventory (LISTEN)";
        },
        10s));
    // A finished pass's server processes end a moment after it: the count settles at one.
    EXPECT_TRUE(w->waitFor([&] { return otherConnections(pg) == 1; }, 5s))
        << "an idle watcher holds its LISTEN connection only: " << otherConnections(pg);

    cluster.restart();
    ASSERT_TRUE(w->waitForPassesEnded(2, 60s)) << w->stderrText();
    EXPECT_EQ(w->passReasons().at(1), "reconnect");
    bool lost = w->waitForLine(
        [](const std::string& l) {
            return l.starts_with("⚠ Соединение для уведомлений kvar_inventory потеряно: ");
        },
        1s);
    EXPECT_TRUE(lost) << w->stderrText();
    EXPECT_TRUE(w->waitForLine(
        [](const std::string& l) { return l.starts_with("■ Проход 2 завершён: код 0 "); }, 1s))
        << w->stderrText();
    w->signal(SIGTERM);
    EXPECT_EQ(w->waitExit(30s), 0) << w->stderrText();
}

// Without the trigger a committed change is seen by the safety net's pass, as with the timer.
TEST(WatchHost, WithoutTheTriggerTheIntervalAloneStartsPasses) {
    if (!PgSandbox::available()) GTEST_SKIP() << "no test database";
    PgSandbox pg;
    pg.exec(testing::thisHostRows());
    testing::SandboxRoot root;
    auto w = startWatch(root, pg, "2");
    ASSERT_TRUE(w->waitForPassesEnded(1, 30s)) << w->stderrText();
    pg.exec("INSERT INTO instances_new VALUES ('" + testing::currentHostname() + "', 'i2')");
    ASSERT_TRUE(w->waitForPassesEnded(3, 30s)) << w->stderrText();
    std::vector<std::string> reasons = w->passReasons();
    ASSERT_GE(reasons.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(reasons.begin(), reasons.begin() + 3),
              (std::vector<std::string>{"start", "interval", "interval"}));
    w->signal(SIGINT);
    EXPECT_EQ(w->waitExit(30s), 0) << w->stderrText();
}

// One watcher per host: a second one refuses at once and runs no pass; once the first has gone,
// the next one starts although the first one's lock file is still there.
TEST(WatchHost, SecondWatcherOnTheHostRefuses) {
    if (!PgSandbox::available()) GTEST_SKIP() << "no test database";
    PgSandbox pg;
    pg.exec(testing::thisHostRows());
    testing::SandboxRoot root;
    auto first = startWatch(root, pg, "600");
    ASSERT_TRUE(first->waitForPassesEnded(1, 30s)) << first->stderrText();
    auto second = startWatch(root, pg, "600");
    EXPECT_EQ(second->waitExit(30s), 1) << second->stderrText();
    const std::string refusal = "❌ Режим наблюдения уже запущен на этом хосте: lock файл " +
                                root.path() + "/var/lock/kvar-main-watch.lock занят";
    std::vector<std::string> lines = second->lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), refusal), lines.end()) << second->stderrText();
    EXPECT_EQ(second->passesStarted(), 0);
    first->signal(SIGTERM);
    EXPECT_EQ(first->waitExit(30s), 0) << first->stderrText();
    EXPECT_TRUE(fs::exists(root.path() + "/var/lock/kvar-main-watch.lock"));

    auto third = startWatch(root, pg, "600");
    EXPECT_TRUE(third->waitForPassesEnded(1, 30s)) << third->stderrText();
    third->signal(SIGTERM);
    EXPECT_EQ(third->waitExit(30s), 0) << third->stderrText();
}

// A pass that fails (no instance lists this host yet) is tried again after a back-off that
// grows, instead of waiting for the safety net; once the host is listed a retry succeeds, and
// the retries stop.
TEST(WatchHost, FailedPassIsRetriedWithAGrowingBackoff) {
    if (!PgSandbox::available()) GTEST_SKIP() << "no test database";
    PgSandbox pg;
    testing::SandboxRoot root;
    auto w = startWatch(root, pg, "600");
    ASSERT_TRUE(w->waitForPassesEnded(1, 30s)) << w->stderrText();
    // Retries 2 to 3 s after the first failure, then 4 to 6 s after the second.
    std::this_thread::sleep_for(9s);
    int started = w->passesStarted();
    EXPECT_GE(started, 2) << w->stderrText();
    EXPECT_LE(started, 4) << w->stderrText();
    std::vector<std::string> reasons = w->passReasons();
    ASSERT_GE(reasons.size(), 2u);
    EXPECT_EQ(reasons[1], "retry");

    pg.exec(testing::thisHostRows());
    EXPECT_TRUE(w->waitForLine(
        [](const std::string& l) {
            return l.starts_with("■ Проход ") && l.find(" завершён: код 0 ") != std::string::npos;
        },
        30s))
        << w->stderrText();
    int afterSuccess = w->passesStarted();
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(w->passesStarted(), afterSuccess) << w->stderrText();
    w->signal(SIGTERM);
    EXPECT_EQ(w->waitExit(30s), 0) << w->stderrText();
}

// Settings and leftovers that once made the watcher start passes back to back: after the first
// pass, nothing may start another within seconds when nothing changed.
TEST(WatchHost, NothingStartsPassAfterPassWhenNothingChanged) {
    if (!PgSandbox::available()) GTEST_SKIP() << "no test database";
    struct Case {
        const char* name;
        const char* interval;
        const char* marker;  // a drain marker under /tmp, or nullptr
        const char* warning;
    };
    const std::vector<Case> cases = {
        // Over since 2001, of a client with no directory here: no pass can remove it.
        {"drain marker that no pass removes", "600", "kvar-drain-kvar_gone_001", nullptr},
        {"interval beyond a day", "10000000000", nullptr,
         "⚠ Значение WATCH_INTERVAL_SECONDS=10000000000 больше допустимого, используется 86400"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PgSandbox pg;
        pg.exec(testing::thisHostRows());
        testing::SandboxRoot root;
        if (c.marker) {
            fs::create_directories(root.path() + "/tmp");
            testing::writeText(root.path() + "/tmp/" + c.marker, "1000000000,true");
        }
        auto w = startWatch(root, pg, c.interval);
        ASSERT_TRUE(w->waitForPassesEnded(1, 30s)) << w->stderrText();
        std::this_thread::sleep_for(5s);
        EXPECT_EQ(w->passesStarted(), 1) << w->stderrText();
        if (c.warning) {
            std::vector<std::string> lines = w->lines();
            EXPECT_NE(std::find(lines.begin(), lines.end(), c.warning), lines.end())
                << w->stderrText();
        }
        w->signal(SIGTERM);
        EXPECT_EQ(w->waitExit(30s), 0) << w->stderrText();
    }
}

// The watcher's sessions ended from the server side; `one`: there must be one to end.
void endWatchSessions(const PrivateCluster& cluster, const PgSandbox& pg, bool one = true) {
    Database db = cluster.admin();
    auto r = db.query(
        "SELECT count(pg_terminate_backend(pid, 5000)) FROM pg_stat_activity WHERE datname = $1 "
        "AND application_name = 'kvar-main-watch'",
        {pg.name()});
    ASSERT_TRUE(r.has_value()) << r.error().text();
    if (one) {
        EXPECT_EQ(r->raw(0, 0), "1");
    }
}

// Outages under a watcher with nothing committed meanwhile start no pass: the idle sessions'
// killer never sees the watcher idle, and a reconnect reads from the change table that nothing
// changed. Only a change committed while it was away, or no change table to tell, starts one,
// and reconnects in a row start theirs no faster than a failed pass's back-off.
TEST(WatchHost, OutagesStartAPassOnlyForWhatChangedMeanwhile) {
    if (!PgSandbox::available()) GTEST_SKIP() << "no test database";
    PrivateCluster cluster;
    ASSERT_TRUE(cluster.ok());
    using Outage = std::function<void(const PgSandbox&, Database& writer)>;
    auto refuse = [&](bool commit) {
        return [&, commit](const PgSandbox& pg, Database& writer) {
            Database admin = cluster.admin();
            auto r = admin.query("ALTER DATABASE " + pg.name() + " ALLOW_CONNECTIONS false");
            ASSERT_TRUE(r.has_value()) << r.error().text();
            endWatchSessions(cluster, pg);
            if (commit) {
                auto c = writer.query("UPDATE instances_new SET instance = instance");
                ASSERT_TRUE(c.has_value()) << c.error().text();
            }
            std::this_thread::sleep_for(8s);
            r = admin.query("ALTER DATABASE " + pg.name() + " ALLOW_CONNECTIONS true");
            ASSERT_TRUE(r.has_value()) << r.error().text();
        };
    };
    struct Case {
        const char* name;
        bool changeTable;
        bool idleTimeout;  // idle_session_timeout = 5s for the database's sessions
        Outage outage;     // after the first pass, or nothing
        std::chrono::seconds window;
        bool dropped;  // the watcher's connection was lost on the way
        // The passes' reasons; none: "start", then 2 to 4 reconnects (back-off 2, 4, 8 s and
        // up to half again between them).
        std::vector<std::string> reasons;
    };
    auto endEverySecond = [&](const PgSandbox& pg, Database&) {
        for (int i = 0; i < 14; ++i) {
            endWatchSessions(cluster, pg, false);
            std::this_thread::sleep_for(1s);
        }
    };
    const std::vector<Case> cases = {
        {"idle sessions closed after 5 s", true, true, nullptr, 40s, false, {"start"}},
        {"idle sessions closed, no change table", false, true, nullptr, 40s, false, {"start"}},
        {"database restarted",
         true,
         false,
         [&](const PgSandbox&, Database&) { cluster.restart(); },
         20s,
         true,
         {"start"}},
        {"connections refused for 8 s", true, false, refuse(false), 30s, true, {"start"}},
        {"connections refused, a change committed meanwhile",
         true,
         false,
         refuse(true),
         30s,
         true,
         {"start", "reconnect"}},
        {"sessions ended every second, no change table",
         false,
         false,
         endEverySecond,
         25s,
         true,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PgSandbox pg;
        pg.exec(testing::thisHostRows());
        if (c.changeTable) pg.exec(notifySql());
        if (c.idleTimeout)
            pg.exec("ALTER DATABASE " + pg.name() + " SET idle_session_timeout = '5s'");
        Database writer = pg.connect();
        ASSERT_TRUE(writer.ping() == std::nullopt);
        testing::SandboxRoot root;
        auto started = std::chrono::steady_clock::now();
        auto w = startWatch(root, pg, "600");
        ASSERT_TRUE(w->waitForPassesEnded(1, 30s)) << w->stderrText();
        ASSERT_TRUE(w->waitForLine([](const std::string& l) { return l == kListening; }, 10s))
            << w->stderrText();
        if (c.outage) c.outage(pg, writer);
        std::this_thread::sleep_until(started + c.window);
        std::vector<std::string> reasons = w->passReasons();
        if (!c.reasons.empty()) {
            EXPECT_EQ(reasons, c.reasons) << w->stderrText();
        } else {
            EXPECT_GE(reasons.size(), 3u) << w->stderrText();
            EXPECT_LE(reasons.size(), 5u) << w->stderrText();
            for (size_t i = 1; i < reasons.size(); ++i) EXPECT_EQ(reasons[i], "reconnect");
        }
        bool dropped = false;
        for (const std::string& l : w->lines())
            dropped = dropped || isLine(l, "⚠ Соединение для уведомлений kvar_inventory потеряно");
        EXPECT_EQ(dropped, c.dropped) << w->stderrText();
        w->signal(SIGTERM);
        EXPECT_EQ(w->waitExit(30s), 0) << w->stderrText();
    }
}

// The client address of the watcher's session: empty on the socket, 127.0.0.1 over TCP.
std::string watchSessionAddress(const PrivateCluster& cluster, const PgSandbox& pg) {
    Database db = cluster.admin();
    auto r = db.query(
        "SELECT coalesce(host(client_addr), '') FROM pg_stat_activity WHERE datname = $1 AND "
        "application_name = 'kvar-main-watch'",
        {pg.name()});
    if (!r || r->count() != 1) return "?";
    return r->raw(0, 0);
}

// The settings of `pg` with another secondary host: the primary over TCP, the secondary a socket
// directory, which pg_hba.conf trusts.
std::vector<std::pair<std::string, std::string>> withSecondary(const PgSandbox& pg,
                                                               const std::string& host) {
    auto env = pg.env();
    for (auto& [k, v] : env)
        if (k == "SECONDARY_DB_HOST") v = host;
    return env;
}

// Once TCP is accepted again the watcher says it moves to the primary, and its session is there.
void expectBackOnThePrimary(WatchProcess& w, const PrivateCluster& cluster, const PgSandbox& pg) {
    const std::string back =
        "✓ Первичная БД 127.0.0.1 снова отвечает: ожидание изменений перенесено на неё";
    ASSERT_TRUE(w.waitForLine([&](const std::string& l) { return l == back; }, 60s))
        << w.stderrText();
    EXPECT_TRUE(w.waitFor([&] { return watchSessionAddress(cluster, pg) == "127.0.0.1"; }, 10s));
}

// The primary goes away, the watcher follows the passes to the secondary; once the primary
// answers again the watcher moves back to it, as the passes do, and hears its changes there.
TEST(WatchHost, ListensOnThePrimaryAgainOnceItAnswers) {
    if (!PgSandbox::available()) GTEST_SKIP() << "no test database";
    PrivateCluster cluster;
    ASSERT_TRUE(cluster.ok());
    PgSandbox pg;
    pg.exec(testing::thisHostRows());
    pg.exec(notifySql());
    testing::SandboxRoot root;
    auto w = startWatchEnv(root, withSecondary(pg, cluster.socketDir()), "600");
    ASSERT_TRUE(w->waitForPassesEnded(1, 30s)) << w->stderrText();
    ASSERT_TRUE(w->waitForLine([](const std::string& l) { return l == kListening; }, 10s));
    EXPECT_EQ(watchSessionAddress(cluster, pg), "127.0.0.1");

    cluster.refuseTcp(true);
    endWatchSessions(cluster, pg);
    ASSERT_TRUE(w->waitFor([&] { return watchSessionAddress(cluster, pg) == ""; }, 30s))
        << w->stderrText();
    cluster.refuseTcp(false);
    expectBackOnThePrimary(*w, cluster, pg);

    pg.exec("UPDATE instances_new SET instance = instance");
    ASSERT_TRUE(w->waitForPassesEnded(2, 30s)) << w->stderrText();
    EXPECT_EQ(w->passReasons().at(1), "inventory");
    w->signal(SIGTERM);
    EXPECT_EQ(w->waitExit(30s), 0) << w->stderrText();
}

// The primary refuses and the secondary is a hot standby of it: the watcher, on the standby as
// the passes are, finds LISTEN refused there and reads the change table, which the standby
// replays; once the primary answers again it moves there and listens.
TEST(WatchHost, OnAHotStandbyItPollsUntilThePrimaryAnswers) {
    if (!PgSandbox::available()) GTEST_SKIP() << "no test database";
    PrivateCluster cluster;
    ASSERT_TRUE(cluster.ok());
    PgSandbox pg;
    pg.exec(testing::thisHostRows());
    pg.exec(notifySql());
    ASSERT_TRUE(cluster.startStandby());
    // A writer on the primary through its socket, which stays open while TCP is refused.
    auto writer = Database::open({{"host", cluster.socketDir()},
                                  {"port", PgSandbox::port()},
                                  {"user", PgSandbox::user()},
                                  {"dbname", pg.name()}});
    ASSERT_TRUE(writer.has_value());
    cluster.refuseTcp(true);

    testing::SandboxRoot root;
    auto w = startWatchEnv(root, withSecondary(pg, cluster.standbyDir()), "600");
    ASSERT_TRUE(w->waitForPassesEnded(1, 30s)) << w->stderrText();
    ASSERT_TRUE(w->waitForLine(
        [](const std::string& l) {
            return isLine(l,
                          "⚠ Уведомления канала kvar_inventory не работают (LISTEN kvar_inventory "
                          "отклонён: ");
        },
        10s))
        << w->stderrText();
    auto r = writer->query("UPDATE instances_new SET instance = instance");
    ASSERT_TRUE(r.has_value()) << r.error().text();
    ASSERT_TRUE(w->waitForPassesEnded(2, 30s)) << w->stderrText();
    EXPECT_EQ(w->passReasons().at(1), "inventory");

    cluster.refuseTcp(false);
    expectBackOnThePrimary(*w, cluster, pg);
    EXPECT_TRUE(w->waitForLine([](const std::string& l) { return l == kListening; }, 10s))
        << w->stderrText();
    r = writer->query("UPDATE instances_new SET instance = instance");
    ASSERT_TRUE(r.has_value()) << r.error().text();
    ASSERT_TRUE(w->waitForPassesEnded(3, 30s)) << w->stderrText();
    EXPECT_EQ(w->passReasons().at(2), "inventory");
    w->signal(SIGTERM);
    EXPECT_EQ(w->waitExit(30s), 0) << w->stderrText();
}

// How the watcher hears changes: its LISTEN, or the change table behind a pooler that drops
// notifications (PgBouncer in transaction pooling).
enum class Heard { Listen, Poll };

class WatchScope : public ::testing::TestWithParam<Heard> {};

// Only changes that name this host, one of its instances or every host start a pass; an
// instance given to the host is followed from then on.
TEST_P(WatchScope, OnlyChangesOfThisHostStartPasses) {
    if (!PgSandbox::available()) GTEST_SKIP() << "no test database";
    const std::string host = testing::currentHostname();
    PgSandbox pg;
    pg.exec(notifySql());
    pg.exec(testing::thisHostRows() +
            "INSERT INTO instances_new VALUES ('elsewhere', 'i9');"
            "INSERT INTO client_info (client_title, waf_instance) VALUES ('mine', 'i1'),"
            " ('theirs', 'i9');");
    std::optional<testing::PgBouncer> bouncer;
    auto env = pg.env();
    if (GetParam() == Heard::Poll) {
        ASSERT_TRUE(testing::PgBouncer::installed()) << "scripts/install-deps installs pgbouncer";
        bouncer.emplace("transaction");
        ASSERT_TRUE(bouncer->ready()) << bouncer->log();
        env = bouncer->through(env);
    }
    testing::SandboxRoot root;
    auto w = startWatchEnv(root, env, "600");
    ASSERT_TRUE(w->waitForPassesEnded(1, 30s)) << w->stderrText();
    const char* ready = GetParam() == Heard::Listen
                            ? kListening
                            : "⚠ Уведомления канала kvar_inventory не работают (";
    ASSERT_TRUE(w->waitForLine([&](const std::string& l) { return isLine(l, ready); }, 10s))
        << w->stderrText();

    struct Case {
        std::string name, sql;
        bool pass;
    };
    const std::vector<Case> cases = {
        {"a client of another instance",
         "UPDATE client_info SET containers_count = 3 WHERE client_title = 'theirs'", false},
        {"an instance given to another host",
         "INSERT INTO instances_new VALUES ('elsewhere', 'i8')", false},
        {"this host's client",
         "UPDATE client_info SET containers_count = 3 WHERE client_title = 'mine'", true},
        {"the networks of every host", "UPDATE ips SET waf_networks = waf_networks", true},
        {"an instance given to this host",
         "INSERT INTO instances_new VALUES ('" + host + "', 'i9')", true},
        {"a client of the instance just given",
         "UPDATE client_info SET containers_count = 4 WHERE client_title = 'theirs'", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int before = w->passesStarted();
        pg.exec(c.sql);
        if (c.pass) {
            ASSERT_TRUE(w->waitForPassesEnded(before + 1, 30s)) << w->stderrText();
            EXPECT_EQ(w->passReasons().back(), "inventory");
        } else {
            // Quiet 1 s, a poll every second: a pass it started would have begun by now.
            std::this_thread::sleep_for(4s);
            EXPECT_EQ(w->passesStarted(), before) << w->stderrText();
        }
    }
    w->signal(SIGTERM);
    EXPECT_EQ(w->waitExit(30s), 0) << w->stderrText();
}

INSTANTIATE_TEST_SUITE_P(Heard, WatchScope, ::testing::Values(Heard::Listen, Heard::Poll),
                         [](const auto& info) {
                             return std::string(info.param == Heard::Listen ? "Listen" : "Poll");
                         });

// A package upgrade renames a new file over the program: the watcher, before its next pass or
// within seconds when idle, replaces itself by the new file (same process, its log says so), and
// the passes from then on are the new file's (one is caught hanging in its docker to look at
// it).
TEST(WatchHost, ProgramFileReplacedUnderTheWatcherTakesOverAtTheNextPass) {
    if (!PgSandbox::available()) GTEST_SKIP() << "no test database";
    struct Case {
        const char* name;
        const char* interval;
    };
    const std::vector<Case> cases = {
        // Idle: the watcher looks at its file by itself.
        {"idle watcher", "600"},
        // The safety net's passes come every 2 s: one of them or the look finds the new file.
        {"passes due", "2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PgSandbox pg;
        pg.exec(testing::thisHostRows() +
                testing::acmeClientRows("kvar://agent:e2e-secret@hub.example.test/acme"));
        testing::SandboxRoot root;
        const std::string docker =
            ownDocker(root, "ps) [ -e \"$KVAR_ROOT/hang\" ] && exec sleep 300 ;;");
        const std::string dir = root.path() + "/opt/kvar";
        const std::string program = dir + "/kvar-main";
        fs::create_directories(dir);
        fs::copy_file(std::string(KVAR_BINARY_DIR) + "/kvar-main", program);
        auto w = startWatch(root, pg, c.interval, {}, docker, program);
        ASSERT_TRUE(w->waitForPassesEnded(1, 30s)) << w->stderrText();
        const std::string exe = "/proc/" + std::to_string(w->pid()) + "/exe";
        struct stat old {};
        ASSERT_EQ(::stat(exe.c_str(), &old), 0);

        // As a package manager installs: the new file beside the old one, renamed over it.
        fs::copy_file(std::string(KVAR_BINARY_DIR) + "/kvar-main", program + ".new");
        fs::rename(program + ".new", program);
        struct stat now {};
        ASSERT_EQ(::stat(program.c_str(), &now), 0);
        ASSERT_NE(now.st_ino, old.st_ino);
        // From now on a pass hangs in its container listing.
        testing::writeText(root.path() + "/hang", "");
        const std::string replaced = "↻ Файл программы " + program +
                                     " заменён: наблюдение продолжается новым файлом (exec, PID " +
                                     std::to_string(w->pid()) + ")";
        ASSERT_TRUE(w->waitForLine([&](const std::string& l) { return l == replaced; }, 30s))
            << w->stderrText();
        // The new image starts as any watcher does, in the same process, and runs its first pass.
        const std::string banner =
            "=== Режим наблюдения kvar-main (PID " + std::to_string(w->pid()) + "): ";
        EXPECT_TRUE(w->waitFor(
            [&] {
                int n = 0;
                for (const std::string& l : w->lines()) n += l.starts_with(banner);
                return n == 2;
            },
            10s))
            << w->stderrText();
        struct stat running {};
        ASSERT_EQ(::stat(exe.c_str(), &running), 0);
        EXPECT_EQ(running.st_ino, now.st_ino) << "the watcher runs the new file";
        std::vector<pid_t> tree = waitForHangingPass(*w);
        ASSERT_GE(tree.size(), 2u);
        const std::string passExe = "/proc/" + std::to_string(tree.front()) + "/exe";
        struct stat pass {};
        ASSERT_EQ(::stat(passExe.c_str(), &pass), 0);
        EXPECT_EQ(pass.st_ino, now.st_ino) << "the pass runs the new file";
        EXPECT_EQ(fs::read_symlink(passExe).string(), program);
        std::vector<std::string> lines = w->lines();
        auto at = std::find(lines.begin(), lines.end(), replaced);
        EXPECT_TRUE(std::any_of(at, lines.end(), [](const std::string& l) {
            return l.starts_with("▶ Проход 1 запущен: start");
        })) << w->stderrText();
        int replacedLines = 0;
        for (const std::string& l : w->lines()) replacedLines += l.starts_with("↻ Файл программы ");
        EXPECT_EQ(replacedLines, 1) << w->stderrText();
        // The new image holds the watch lock again.
        auto second = startWatch(root, pg, "600");
        EXPECT_EQ(second->waitExit(30s), 1) << second->stderrText();
        w->signal(SIGTERM);
        std::this_thread::sleep_for(300ms);
        w->signal(SIGTERM);
        EXPECT_EQ(w->waitExit(30s), 0) << w->stderrText();
        EXPECT_TRUE(allEnd(tree, 15s));
    }
}

// A pass whose docker never answers, and the watcher goes: killed outright, or asked twice to
// stop. Neither leaves the pass, its command or a held host lock behind.
TEST(WatchHost, PassAndItsHangingCommandNeverOutliveTheWatcher) {
    if (!PgSandbox::available()) GTEST_SKIP() << "no test database";
    struct Case {
        const char* name;
        std::vector<int> signals;
        int exit;
    };
    const std::vector<Case> cases = {
        {"SIGKILL of the watcher", {SIGKILL}, 128 + SIGKILL},
        {"second SIGTERM", {SIGTERM, SIGTERM}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PgSandbox pg;
        pg.exec(testing::thisHostRows() +
                testing::acmeClientRows("kvar://agent:e2e-secret@hub.example.test/acme"));
        testing::SandboxRoot root;
        auto w = startWatch(root, pg, "600", {}, ownDocker(root, "ps) exec sleep 300 ;;"));
        // The pass hangs in its container listing.
        std::vector<pid_t> tree = waitForHangingPass(*w);
        ASSERT_GE(tree.size(), 2u);
        const pid_t pass = tree.front();
        for (int sig : c.signals) {
            w->signal(sig);
            std::this_thread::sleep_for(300ms);
        }
        EXPECT_EQ(w->waitExit(30s), c.exit) << w->stderrText();
        EXPECT_TRUE(allEnd(tree, 15s)) << "the pass or its command is left\n" << w->stderrText();
        EXPECT_TRUE(hostLockFree(root));
        if (c.signals.size() == 2) {
            EXPECT_TRUE(hasLine(*w, "Повторный сигнал SIGTERM: останавливаю проход 1 (PID " +
                                        std::to_string(pass) + ")"))
                << w->stderrText();
        }
    }
}

// A pass that runs beyond WATCH_PASS_TIMEOUT_SECONDS is stopped, with its command, whether the
// command ends by SIGTERM or ignores it, and a pass that cannot act on SIGTERM (stopped, as one
// stuck in the kernel) gets SIGKILL after the grace; it counts as failed and is retried.
TEST(WatchHost, PassBeyondItsTimeoutIsStoppedAndRetried) {
    if (!PgSandbox::available()) GTEST_SKIP() << "no test database";
    struct Case {
        const char* name;
        const char* listing;
        bool passStopped;  // the test stops the pass itself (SIGSTOP) while it hangs
        int exit;
    };
    const std::vector<Case> cases = {
        {"command ends by SIGTERM", "ps) exec sleep 300 ;;", false, 128 + SIGTERM},
        {"command ignores SIGTERM", "ps) trap '' TERM; sleep 300; exit 1 ;;", false, 128 + SIGTERM},
        {"pass does not act on SIGTERM", "ps) exec sleep 300 ;;", true, 128 + SIGKILL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PgSandbox pg;
        pg.exec(testing::thisHostRows() +
                testing::acmeClientRows("kvar://agent:e2e-secret@hub.example.test/acme"));
        testing::SandboxRoot root;
        auto w = startWatch(root, pg, "600", {{"WATCH_PASS_TIMEOUT_SECONDS", "10"}},
                            ownDocker(root, c.listing));
        std::vector<pid_t> tree = waitForHangingPass(*w);
        ASSERT_GE(tree.size(), 2u);
        const pid_t pass = tree.front();
        if (c.passStopped) ::kill(pass, SIGSTOP);
        ASSERT_TRUE(w->waitForPassesEnded(1, 40s)) << w->stderrText();
        EXPECT_TRUE(hasLine(*w,
                            "⏱ Проход 1 идёт дольше 10 с (WATCH_PASS_TIMEOUT_SECONDS): SIGTERM "
                            "его группе процессов (PID " +
                                std::to_string(pass) + ")"))
            << w->stderrText();
        const std::string killed =
            "⚠ Проход 1 не завершился за 10 с после SIGTERM: SIGKILL его группе процессов (PID " +
            std::to_string(pass) + ")";
        EXPECT_EQ(hasLine(*w, killed), c.passStopped) << w->stderrText();
        const std::string failed = strf("⚠ Проход 1 не удался (код %d): повтор через ", c.exit);
        EXPECT_TRUE(w->waitForLine([&](const std::string& l) { return l.starts_with(failed); }, 1s))
            << w->stderrText();
        EXPECT_TRUE(allEnd(tree, 5s)) << "the pass or its command is left";
        ASSERT_TRUE(w->waitFor([&] { return w->passesStarted() >= 2; }, 10s)) << w->stderrText();
        EXPECT_EQ(w->passReasons().at(1), "retry");
        w->signal(SIGKILL);
        w->waitExit(10s);
    }
}

// The engine's event command runs but the engine does not answer (a hung daemon): the stream is
// not "available again", no reconnect pass runs and the gauge stays 0, until the engine answers.
TEST(WatchHost, EventsAreAvailableAgainOnlyOnceTheEngineAnswered) {
    if (!PgSandbox::available()) GTEST_SKIP() << "no test database";
    PgSandbox pg;
    pg.exec(testing::thisHostRows());
    testing::SandboxRoot root;
    const std::string engine = root.path() + "/engine";
    fs::create_directories(engine);
    fs::create_directories(root.path() + "/metrics");
    testing::writeText(engine + "/down", "");
    const std::string docker =
        ownDocker(root,
                  "events) [ -e \"$KVAR_ROOT/engine/down\" ] || exec sleep 300 ;;\n"
                  "version) [ -e \"$KVAR_ROOT/engine/answers\" ] && { echo 27.3.1; exit 0; } ;;");
    auto w = startWatch(root, pg, "600", {{"METRICS_DIR", "/metrics"}}, docker);
    ASSERT_TRUE(w->waitForPassesEnded(1, 30s)) << w->stderrText();
    ASSERT_TRUE(w->waitForLine(
        [](const std::string& l) { return l.starts_with("⚠ Поток событий Docker прерван: "); },
        10s))
        << w->stderrText();
    // From now on `docker events` runs and says nothing, as against an engine that hangs.
    fs::remove(engine + "/down");
    auto gauge = [&] {
        std::string m = testing::readText(root.path() + "/metrics/kvar_main_watch.prom");
        if (m.find("kvar_main_watch_engine_events 1\n") != std::string::npos) return 1;
        if (m.find("kvar_main_watch_engine_events 0\n") != std::string::npos) return 0;
        return -1;
    };
    // The silent `docker events` runs (its script has become the sleep) and is given time.
    const std::string kSleeping = std::string("sleep") + '\0' + "300" + '\0';
    auto silentEvents = [&] {
        for (pid_t pid : allPids()) {
            std::optional<ProcStat> p = procStat(pid);
            if (p && p->parent == w->pid() &&
                testing::readText("/proc/" + std::to_string(pid) + "/cmdline") == kSleeping)
                return true;
        }
        return false;
    };
    ASSERT_TRUE(w->waitFor(silentEvents, 15s)) << w->stderrText();
    std::this_thread::sleep_for(6s);
    EXPECT_TRUE(silentEvents());
    EXPECT_FALSE(hasLine(*w, "✓ События Docker снова доступны")) << w->stderrText();
    EXPECT_EQ(w->passesStarted(), 1) << w->stderrText();
    EXPECT_EQ(gauge(), 0);

    testing::writeText(engine + "/answers", "");
    EXPECT_TRUE(w->waitForLine(
        [](const std::string& l) { return l == "✓ События Docker снова доступны"; }, 15s))
        << w->stderrText();
    EXPECT_TRUE(w->waitFor([&] { return gauge() == 1; }, 5s));
    ASSERT_TRUE(w->waitForPassesEnded(2, 30s)) << w->stderrText();
    EXPECT_EQ(w->passReasons().at(1), "reconnect");
    w->signal(SIGTERM);
    EXPECT_EQ(w->waitExit(30s), 0) << w->stderrText();
}

}  // namespace
}  // namespace kvar
