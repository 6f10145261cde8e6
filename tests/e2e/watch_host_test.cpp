// kvar-main --watch on the real PostgreSQL, with no engine: the database restarted under the
// watcher, and a host without the operator's trigger, where the safety net alone starts passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "core/exec.h"
#include "support/binary_run.h"
#include "support/docker_standins.h"
#include "support/inventory_rows.h"
#include "support/pg_sandbox.h"
#include "support/text_files.h"
#include "support/watch_process.h"

namespace kvar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::PgSandbox;
using testing::WatchProcess;

std::unique_ptr<WatchProcess> startWatch(const testing::SandboxRoot& root, const PgSandbox& pg,
                                         std::string interval) {
    auto env = testing::withClosedAPI(pg.env());
    env.emplace_back("WATCH_INTERVAL_SECONDS", interval);
    // The recording docker with no engine: the watcher's event stream finds no daemon, as on a
    // host that runs only the Lua WAF.
    auto w =
        std::make_unique<WatchProcess>(root.path(), env, testing::DockerStandins::standinDir());
    EXPECT_TRUE(w->started());
    return w;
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

  private:
    CommandResult run(const std::string& what) {
        return runCommand(Command{std::string(KVAR_SOURCE_DIR) + "/scripts/pg-sandbox",
                                  {what, (dir_ / "pg").string()},
                                  "",
                                  true});
    }
    fs::path dir_;
    bool ok_ = false;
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

}  // namespace
}  // namespace kvar
