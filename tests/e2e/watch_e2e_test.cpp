// kvar-main --watch on the real engine and the real PostgreSQL: what starts a pass (a committed
// inventory change through the operator's trigger, a container that died, a drain's end), that a
// burst of changes gives one pass, and that SIGTERM lets a running pass finish.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>

#include "drain/markers.h"
#include "e2e/kvar_binary_fixture.h"
#include "support/watch_process.h"

namespace kvar {
namespace {

using namespace std::chrono_literals;
using testing::WatchProcess;

class WatchE2E : public KvarBinaryE2E {
  protected:
    void SetUp() override {
        KvarBinaryE2E::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The operator's trigger, as the README installs it.
        pg_->exec(readText(std::string(KVAR_SOURCE_DIR) + "/examples/notify.sql"));
    }

    // The watcher with the settings of a pass; a safety net far away unless a test sets one.
    std::unique_ptr<WatchProcess> watch(
        std::vector<std::pair<std::string, std::string>> extra = {}) {
        auto env = pg_->env();
        env.emplace_back("KVAR_TIME_SCALE", "0.001");
        env.emplace_back("API_BASE_URL", testing::kClosedLocalAPIURL);
        env.emplace_back("DOCKER_IMAGE", DockerEngine::kImage);
        env.emplace_back("METRICS_DIR", "/metrics");
        for (auto& e : testing::statusWayEnv(way_, *engine_)) env.push_back(e);
        for (auto& e : extra) env.push_back(e);
        env.emplace_back("WATCH_INTERVAL_SECONDS", "600");
        fs::create_directories(at("/metrics"));
        auto w = std::make_unique<WatchProcess>(root_.path(), env, DockerStandins::standinDir());
        EXPECT_TRUE(w->started());
        return w;
    }

    // Waits for the first pass (the start) to end, and checks that it brought the client up.
    void waitForStartPass(WatchProcess& w) {
        ASSERT_TRUE(w.waitForPassesEnded(1, 120s)) << w.stderrText();
        ASSERT_EQ(w.passReasons().front(), "start");
        ASSERT_EQ(engine_->containerState(name(1)), "running") << w.stderrText();
    }

    void stopWatch(WatchProcess& w) {
        w.signal(SIGTERM);
        EXPECT_EQ(w.waitExit(60s), 0) << w.stderrText();
        EXPECT_FALSE(fs::exists(at("/var/lock/kvar-main.lock")));
    }

    std::string watchMetrics() const { return readText(at("/metrics/kvar_main_watch.prom")); }
};

// Twenty commits in about a second, each through the trigger: one pass takes them all in, and
// the last alias is served by the container and the front.
TEST_F(WatchE2E, BurstOfCommittedChangesStartsOnePassThatServesTheLast) {
    auto w = watch();
    waitForStartPass(*w);
    // One connection, each statement its own transaction: twenty commits well inside the
    // longest delay, whatever the machine's load.
    Database db = pg_->connect();
    for (int i = 1; i <= 20; ++i) {
        auto r =
            db.query(strf("UPDATE manual_info SET aliases = '[\"www.shop.example\", "
                          "\"a%d.shop.example\"]' WHERE sid = 101",
                          i));
        ASSERT_TRUE(r.has_value()) << r.error().text();
    }
    db.close();
    ASSERT_TRUE(w->waitForPassesEnded(2, 60s)) << w->stderrText();
    EXPECT_EQ(w->passReasons().at(1), "inventory ×20") << w->stderrText();
    // Quiet after the burst: no third pass (quiet 1 s, longest delay 5 s, far safety net).
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(w->passesStarted(), 2) << w->stderrText();
    EXPECT_NE(engine_->fileInContainer(name(1), "/opt/kvar/conf/conf.d/acme_101.conf")
                  .find("a20.shop.example"),
              std::string::npos);
    EXPECT_NE(readText(front()).find("a20.shop.example"), std::string::npos);
    EXPECT_NE(watchMetrics().find("kvar_main_watch_passes_total{trigger=\"inventory\"} 1\n"),
              std::string::npos)
        << watchMetrics();
    EXPECT_NE(watchMetrics().find("kvar_main_watch_listening 1\n"), std::string::npos);
    stopWatch(*w);
}

// The engine's events come by `docker events` or, with DOCKER_STATUS_SOCKET, straight from the
// engine's socket.
class WatchBothWays : public WatchE2E, public ::testing::WithParamInterface<StatusWay> {
  protected:
    void SetUp() override {
        way_ = GetParam();
        WatchE2E::SetUp();
    }
};

// A container killed between passes is started again by a pass its death started, long
// before the safety net.
TEST_P(WatchBothWays, KilledContainerIsBackWithoutWaitingForTheInterval) {
    auto w = watch();
    waitForStartPass(*w);
    ASSERT_EQ(engine_->docker({"kill", name(1)}).error, std::nullopt);
    ASSERT_TRUE(w->waitForPassesEnded(2, 60s)) << w->stderrText();
    EXPECT_NE(w->passReasons().at(1).find("container kvar_acme_001 die"), std::string::npos)
        << w->passReasons().at(1);
    EXPECT_EQ(engine_->containerState(name(1)), "running") << w->stderrText();
    bool byCommand = std::ranges::any_of(
        standins_->calls(), [](const std::string& c) { return c.starts_with("docker events "); });
    EXPECT_EQ(byCommand, way_ == StatusWay::Commands);
    // The engine answered: by the stream's 200, or by `docker version` beside the command.
    EXPECT_NE(watchMetrics().find("kvar_main_watch_engine_events 1\n"), std::string::npos)
        << watchMetrics();
    EXPECT_EQ(std::ranges::any_of(
                  standins_->calls(),
                  [](const std::string& c) { return c.starts_with("docker version --format "); }),
              way_ == StatusWay::Commands);
    stopWatch(*w);
}

// The pass's own recreation of a container (its down: stop, die, destroy) starts no pass and
// feeds no back-off; a container killed from outside while that pass runs starts one.
TEST_P(WatchBothWays, OwnRecreationStartsNoPassButAKillFromOutsideDoes) {
    auto w = watch();
    waitForStartPass(*w);
    const std::string before = identity(1);
    testing::writeText(at("/home/install/kvar/acme/acme-kvar-agent001/.pending"), "recreate\n");
    pg_->exec(
        "UPDATE manual_info SET aliases = '[\"www.shop.example\", \"b.shop.example\"]' WHERE "
        "sid = 101");
    ASSERT_TRUE(w->waitForLine(
        [](const std::string& l) { return l.starts_with("▶ Проход 2 запущен"); }, 60s))
        << w->stderrText();
    ASSERT_EQ(engine_->docker({"kill", name(2)}).error, std::nullopt);
    ASSERT_TRUE(w->waitForPassesEnded(3, 90s)) << w->stderrText();
    EXPECT_NE(identity(1), before) << "container 1 was recreated";
    const std::string third = w->passReasons().at(2);
    EXPECT_NE(third.find("kvar_acme_002 die"), std::string::npos) << third;
    EXPECT_EQ(third.find("kvar_acme_001"), std::string::npos) << third;
    // Past the grace: the recreation's events, late or not, started nothing more.
    std::this_thread::sleep_for(8s);
    EXPECT_EQ(w->passesStarted(), 3) << w->stderrText();
    EXPECT_NE(watchMetrics().find("kvar_main_watch_passes_total{trigger=\"container\"} 1\n"),
              std::string::npos)
        << watchMetrics();
    EXPECT_EQ(engine_->containerState(name(1)), "running");
    EXPECT_EQ(engine_->containerState(name(2)), "running");
    stopWatch(*w);
}

// The watcher's `docker events` child, found among the processes whose parent it is.
pid_t eventsChild(pid_t watcher) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = readText(entry.path() / "stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent != watcher) continue;
        std::string cmdline = readText(entry.path() / "cmdline");
        if (cmdline.find(std::string("events\0--filter", 15)) != std::string::npos)
            return std::stoi(name);
    }
    return -1;
}

// The event stream ends (the engine restarted, the command was killed): the watcher subscribes
// again, runs a pass for what it may have missed, and follows the new stream.
TEST_F(WatchE2E, LostEventStreamIsFollowedByAPassAndResumed) {
    auto w = watch();
    waitForStartPass(*w);
    pid_t child = eventsChild(w->pid());
    ASSERT_GT(child, 0) << "no docker events child";
    ::kill(child, SIGKILL);
    ASSERT_TRUE(w->waitForPassesEnded(2, 60s)) << w->stderrText();
    EXPECT_EQ(w->passReasons().at(1), "reconnect");
    ASSERT_EQ(engine_->docker({"kill", name(2)}).error, std::nullopt);
    ASSERT_TRUE(w->waitForPassesEnded(3, 60s)) << w->stderrText();
    EXPECT_NE(w->passReasons().at(2).find("container kvar_acme_002 die"), std::string::npos)
        << w->passReasons().at(2);
    EXPECT_EQ(engine_->containerState(name(2)), "running");
    stopWatch(*w);
}

INSTANTIATE_TEST_SUITE_P(Status, WatchBothWays, ::testing::ValuesIn(testing::kStatusWays),
                         testing::statusWayName);

// A draining container is removed by a pass at its drain's end, not at the next safety net.
TEST_F(WatchE2E, DrainEndsOnTime) {
    // The client shrinks to one container; container 2 has drained for 75 of its 90 seconds
    // (time enough for the start pass to see it still running, even on a busy machine).
    BinaryRun first = run();
    ASSERT_EQ(engine_->containerState(name(2)), "running");
    pg_->exec("UPDATE client_info SET containers_count = 1 WHERE client_title = 'acme'");
    auto startedAt = std::chrono::system_clock::now();
    int64_t ts =
        std::chrono::duration_cast<std::chrono::seconds>(startedAt.time_since_epoch()).count() - 75;
    {
        fs::create_directories(at("/tmp"));
        std::ofstream(at("/tmp/kvar-drain-" + name(2))) << ts << ",false";
    }
    auto w = watch();
    ASSERT_TRUE(w->waitForPassesEnded(2, 60s)) << w->stderrText();
    EXPECT_EQ(w->passReasons().at(1), "drain");
    EXPECT_EQ(engine_->containerState(name(2)), "") << w->stderrText();
    // It started at the drain's end: about 15 s after the watcher came up, not 600 s.
    auto took = std::chrono::system_clock::now() - startedAt;
    EXPECT_LT(took, 45s);
    // The drain's own `down` (stop, die, destroy of container 2) starts no pass after it.
    std::this_thread::sleep_for(7s);
    EXPECT_EQ(w->passesStarted(), 2) << w->stderrText();
    stopWatch(*w);
}

// SIGTERM while a pass runs: the pass finishes (its own last line, its lock removed), no new
// pass starts, and the watcher exits 0.
TEST_F(WatchE2E, SigtermDuringAPassLetsItFinish) {
    auto w = watch();
    ASSERT_TRUE(w->waitForLine(
        [](const std::string& l) { return l.starts_with("▶ Проход 1 запущен"); }, 30s));
    w->signal(SIGTERM);
    EXPECT_EQ(w->waitExit(120s), 0) << w->stderrText();
    std::vector<std::string> lines = w->lines();
    auto has = [&](const std::string& s) {
        return std::find(lines.begin(), lines.end(), s) != lines.end();
    };
    EXPECT_TRUE(has("=== Программа завершена успешно ===")) << w->stderrText();
    EXPECT_EQ(w->passesStarted(), 1);
    EXPECT_EQ(w->passesEnded(), 1);
    EXPECT_TRUE(has("=== Режим наблюдения завершён ===")) << w->stderrText();
    EXPECT_EQ(engine_->containerState(name(1)), "running");
    EXPECT_FALSE(fs::exists(at("/var/lock/kvar-main.lock")));
}

}  // namespace
}  // namespace kvar
