// A pass that stops half-way, or a step that fails, leaves the next pass something to finish:
// faults injected into whole runs of kvar-main on the real engine (a failed front reload, a pass
// killed at a chosen command, a container that will not start, a draining container removed by
// hand, the engine crashed during a first start), each followed by normal passes that must heal
// the host.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <sstream>
#include <tuple>
#include <utility>

#include "e2e/kvar_binary_fixture.h"
#include "support/loopback.h"

namespace kvar {
namespace {

class HealE2E : public KvarBinaryE2E {
  protected:
    void SetUp() override {
        KvarBinaryE2E::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        fs::create_directories(at("/metrics"));
        BinaryRun first = run();
        ASSERT_TRUE(first.has("Клиент acme успешно обработан")) << first.stderrText;
    }
    // A pass that reports its metrics.
    BinaryRun pass(std::vector<std::pair<std::string, std::string>> extra = {}, int want = 0) {
        extra.emplace_back("METRICS_DIR", "/metrics");
        return run(std::move(extra), want);
    }
    double notRunning() const {
        return metricsOf(at("/metrics/kvar_main.prom"))["kvar_main_containers_not_running"];
    }
    std::string pending(int n) const {
        return at(strf("/home/install/kvar/acme/acme-kvar-agent%03d/.pending", n));
    }
};

// A failed Angie reload stores no digest: the next pass installs and reloads the front file
// again, and the pass after it is idle.
TEST_F(HealE2E, FailedFrontReloadIsRepeatedByTheNextPass) {
    pg_->exec("UPDATE manual_info SET aliases = '[\"more.example.test\"]' WHERE sid = 101");
    BinaryRun failed = pass({{"KVAR_STANDIN_SYSTEMCTL_FAIL", "1"}});
    EXPECT_EQ(frontReloads(), 1);
    EXPECT_TRUE(failed.has("  ⚠ Ошибка перезагрузки Angie: exit status 1")) << failed.stderrText;
    EXPECT_NE(readText(front()).find("more.example.test"), std::string::npos);
    EXPECT_FALSE(fs::exists(frontDigest()));

    BinaryRun healed = pass();
    EXPECT_EQ(frontReloads(), 1) << healed.stderrText;
    EXPECT_TRUE(healed.has("  ✓ Angie перезагружен"));
    EXPECT_TRUE(fs::exists(frontDigest()));
    BinaryRun idle = pass();
    EXPECT_EQ(frontReloads(), 0) << idle.stderrText;
    EXPECT_TRUE(actions().empty()) << idle.stderrText;
}

// A pass killed after it wrote the containers' files and before it acted on them: the next pass
// finds the files unchanged and still finishes the reload or the recreation.
TEST_F(HealE2E, PassKilledBeforeItsContainerStepIsFinishedByTheNext) {
    struct Case {
        const char* name;
        const char* change;  // SQL, or empty
        std::vector<std::pair<std::string, std::string>> env;
        const char* killAt;
    };
    const std::vector<Case> cases = {
        {"reload",
         "UPDATE manual_info SET origins = '[{\"ip\": \"198.51.100.9\"}]' WHERE sid = 101",
         {},
         "exec-t:kvar_acme_001"},
        {"recreation", "", {{"WORKER_PROCESSES", "2"}}, "up:kvar_acme_001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (*c.change) pg_->exec(c.change);
        std::vector<int> reloadsBefore = {engine_->reloads(name(1)), engine_->reloads(name(2))};
        std::string identity2 = identity(2);
        auto env = c.env;
        env.emplace_back("KVAR_STANDIN_KILL", c.killAt);
        pass(env, 128 + SIGKILL);
        EXPECT_TRUE(fs::exists(pending(1)));
        EXPECT_TRUE(fs::exists(pending(2)));

        BinaryRun healed = pass(c.env);
        EXPECT_TRUE(healed.lines.at(0).starts_with("⚠ Lock файл ")) << healed.stderrText;
        EXPECT_FALSE(fs::exists(pending(1)));
        EXPECT_FALSE(fs::exists(pending(2)));
        for (int n = 1; n <= 2; ++n) EXPECT_EQ(engine_->containerState(name(n)), "running");
        if (std::string(c.name) == "reload") {
            EXPECT_TRUE(
                healed.has("  Конфигурация контейнера kvar_acme_002 записана прошлым "
                           "запуском, но не применена"))
                << healed.stderrText;
            for (int n = 1; n <= 2; ++n) {
                EXPECT_EQ(engine_->reloads(name(n)), reloadsBefore[n - 1] + 1) << n;
                EXPECT_EQ(engine_->fileInContainer(name(n), "/opt/kvar/conf/conf.d/acme_101.conf"),
                          readText(resourceFile(n, 101)));
            }
        } else {
            EXPECT_TRUE(
                healed.has("  Пересоздание контейнера kvar_acme_002 не было завершено "
                           "прошлым запуском, пересоздаём..."))
                << healed.stderrText;
            EXPECT_NE(identity(2), identity2);
            for (int n = 1; n <= 2; ++n)
                EXPECT_NE(engine_->inspect(name(n), "{{.Config.Env}}").find("WORKER_PROCESSES=2"),
                          std::string::npos)
                    << n;
        }
        EXPECT_EQ(notRunning(), 0);
        BinaryRun idle = pass(c.env);
        EXPECT_TRUE(actions().empty()) << idle.stderrText;
    }
}

// A stopped container whose start fails (its local port is held by another program) is taken
// down for a recreation instead of the same start again. The holder is no container and not
// known never to let go, so the whole wait runs; then the container moves to fresh ports: it
// runs, the front file names its new ports and is loaded, the held port is left to its holder,
// the metrics show nothing left down, and the next pass is idle.
TEST_F(HealE2E, ContainerThatWillNotStartIsRecreatedAndMovedOffItsHeldPort) {
    std::vector<LocalPort> ports = localPorts();
    ASSERT_FALSE(ports.empty());
    int64_t held = -1;
    for (const LocalPort& p : ports)
        if (p.container == 1) held = p.local;
    ASSERT_TRUE(engine_->docker({"stop", name(1)}).error == std::nullopt);
    pg_->exec("UPDATE manual_info SET aliases = '[\"held.example.test\"]' WHERE sid = 101");
    testing::LoopbackPortHolder holder(held);
    ASSERT_TRUE(holder.ok());
    BinaryRun moved = pass();
    EXPECT_TRUE(moved.has("  Контейнер kvar_acme_001 не запускается, пересоздаём..."))
        << moved.stderrText;
    EXPECT_TRUE(moved.has("  → Останавливаем старый контейнер..."));
    // Attempts 6, 11, ..., 176 report the port, then the wait gives up.
    EXPECT_EQ(countLines(moved, strf("  → Ещё заняты 1 портов: [%d] (попытка ", held)), 35);
    EXPECT_TRUE(moved.has("  ⚠ Порты не освободились за 180 секунд!"));
    EXPECT_EQ(countLines(moved, strf("  ⚠ Порты контейнера kvar_acme_001 не освобождаются (%d: "
                                     "процесс ",
                                     held)),
              1);
    EXPECT_EQ(engine_->containerState(name(1)), "running");
    EXPECT_EQ(frontReloads(), 1);
    EXPECT_EQ(notRunning(), 0);
    std::string frontText = readText(front());
    EXPECT_EQ(frontText.find(strf("server 127.0.0.1:%d ", held)), std::string::npos);
    EXPECT_NE(frontText.find("held.example.test"), std::string::npos);
    for (const LocalPort& p : localPorts()) {
        EXPECT_NE(p.local, held);
        EXPECT_NE(frontText.find(strf("server 127.0.0.1:%d ", p.local)), std::string::npos)
            << p.local;
        EXPECT_TRUE(testing::httpStatusOnLoopback(p.local).starts_with("HTTP/1.1 ")) << p.local;
    }
    BinaryRun idle = pass();
    EXPECT_TRUE(actions().empty()) << idle.stderrText;
    EXPECT_EQ(frontReloads(), 0);
}

// The engine is down for a whole pass that has changes for every container: the container
// stage says so once for the client and runs no docker command but the one listing; the files
// are written and their steps recorded as pending, the front keeps its file, and the metrics say
// the engine was unreachable. The pass after the engine is back finishes everything.
TEST_F(HealE2E, PassWithTheEngineDownWritesFilesAndTheNextFinishesThem) {
    pg_->exec("UPDATE manual_info SET aliases = '[\"down.example.test\"]' WHERE sid = 101");
    const std::pair<std::string, std::string> workers{"WORKER_PROCESSES", "2"};
    std::string frontBefore = readText(front());
    ASSERT_TRUE(engine_->kill());

    BinaryRun down = pass({workers});
    EXPECT_EQ(countLines(down, "  ⚠ Docker Engine не отвечает ("), 1) << down.stderrText;
    EXPECT_TRUE(down.has(
        "  ⚠ Docker Engine не отвечает (exit status 1): контейнеры acme не запускаются и не "
        "перезагружаются, файлы записываются для следующего прохода"))
        << down.stderrText;
    EXPECT_EQ(actions(), std::vector<std::string>{}) << down.stderrText;
    EXPECT_EQ(countLines(down, "  Запуск нового контейнера"), 0);
    for (int n = 1; n <= 2; ++n) {
        EXPECT_NE(readText(compose(n)).find("WORKER_PROCESSES=2"), std::string::npos) << n;
        EXPECT_NE(readText(pending(n)).find("recreate"), std::string::npos) << n;
    }
    EXPECT_EQ(readText(front()), frontBefore);
    EXPECT_EQ(frontReloads(), 0);
    std::map<std::string, double> m = metricsOf(at("/metrics/kvar_main.prom"));
    EXPECT_EQ(m["kvar_main_engine_unreachable"], 1);
    EXPECT_EQ(m["kvar_main_last_run_success"], 1);

    ASSERT_TRUE(engine_->start()) << engine_->daemonLog();
    BinaryRun back = pass({workers});
    for (int n = 1; n <= 2; ++n) {
        EXPECT_EQ(engine_->containerState(name(n)), "running") << n << "\n" << back.stderrText;
        EXPECT_NE(engine_->inspect(name(n), "{{.Config.Env}}").find("WORKER_PROCESSES=2"),
                  std::string::npos)
            << n;
        EXPECT_FALSE(fs::exists(pending(n))) << n;
    }
    EXPECT_NE(readText(front()).find("down.example.test"), std::string::npos);
    EXPECT_EQ(frontReloads(), 1) << back.stderrText;
    EXPECT_EQ(metricsOf(at("/metrics/kvar_main.prom"))["kvar_main_engine_unreachable"], 0);
    BinaryRun idle = pass({workers});
    EXPECT_TRUE(actions().empty()) << idle.stderrText;
}

// A drain that an outage of the engine interrupts still ends. While the engine is down the
// draining container reads as gone, and its removal fails on the engine before anything of it
// goes; the engine back, the drain goes on where it was, and the pass after its end removes the
// container with everything of it.
TEST_F(HealE2E, DrainInterruptedByAnEngineOutageStillEnds) {
    fs::create_directories(at("/tmp"));  // where the drain markers live
    pg_->exec("UPDATE client_info SET containers_count = 1");
    BinaryRun marked = pass();
    ASSERT_TRUE(marked.has("  ✓ Контейнер kvar_acme_002 помечен для drain, удаление через 90 сек"))
        << marked.stderrText;
    ASSERT_TRUE(engine_->kill());
    BinaryRun down = pass();
    EXPECT_TRUE(fs::exists(at("/home/install/kvar/acme/acme-kvar-agent002"))) << down.stderrText;
    ASSERT_TRUE(engine_->start()) << engine_->daemonLog();

    BinaryRun back = pass();
    EXPECT_EQ(engine_->containerState(name(1)), "running") << back.stderrText;
    // Where it was: the marker of the first pass, not a new drain.
    EXPECT_GE(countLines(back,
                         "  ○ Контейнер kvar_acme_002 в процессе drain [масштабирование] "
                         "(осталось "),
              1)
        << back.stderrText;
    EXPECT_FALSE(back.has("  ✓ Контейнер kvar_acme_002 помечен для drain, удаление через 90 сек"));
    const std::string marker = at("/tmp/kvar-drain-kvar_acme_002");
    ASSERT_TRUE(fs::exists(marker));
    ASSERT_NE(engine_->containerState(name(2)), "");
    // The drain's time is over.
    testing::writeText(marker, "1699999000,false");
    BinaryRun ended = pass();
    EXPECT_EQ(engine_->containerState(name(2)), "") << ended.stderrText;
    for (const char* dir :
         {"/home/install/kvar/acme/acme-kvar-agent002",
          "/home/install/conf/kvar-nginx/acme/kvar-agent002",
          "/var/log/kvar_nginx/acme/kvar-agent002", "/tmp/kvar-drain-kvar_acme_002"})
        EXPECT_FALSE(fs::exists(at(dir))) << dir;
    EXPECT_EQ(engine_->containerNames(), std::vector<std::string>{name(1)});
}

// A draining surplus container removed by hand: the next pass removes what the drain's end would
// have, its project's network, directories and marker, instead of only the marker.
TEST_F(HealE2E, DrainingContainerRemovedByHandLeavesNothingBehind) {
    fs::create_directories(at("/tmp"));  // where the drain markers live
    pg_->exec("UPDATE client_info SET containers_count = 1");
    BinaryRun marked = pass();
    EXPECT_TRUE(marked.has("  ✓ Контейнер kvar_acme_002 помечен для drain, удаление через 90 сек"))
        << marked.stderrText;
    auto networksOf2 = [&] {
        int n = 0;
        for (const std::string& net : engine_->networkNames())
            n += net.find("agent002") != std::string::npos;
        return n;
    };
    EXPECT_EQ(networksOf2(), 1);
    ASSERT_TRUE(engine_->docker({"rm", "-f", name(2)}).error == std::nullopt);

    BinaryRun cleaned = pass();
    EXPECT_TRUE(cleaned.has("  Удаляю файл-маркер для несуществующего контейнера kvar_acme_002"))
        << cleaned.stderrText;
    EXPECT_EQ(networksOf2(), 0);
    for (const char* dir :
         {"/home/install/kvar/acme/acme-kvar-agent002",
          "/home/install/conf/kvar-nginx/acme/kvar-agent002",
          "/var/log/kvar_nginx/acme/kvar-agent002", "/tmp/kvar-drain-kvar_acme_002"})
        EXPECT_FALSE(fs::exists(at(dir))) << dir;
    EXPECT_EQ(engine_->containerState(name(1)), "running");
}

// The engine crashes (dockerd SIGKILLed) during the first start of a new client, early (once
// the container is created) or late (once it runs), and its service manager starts it again. The
// engine may then bring back port proxies of the half-started container that hold its ports for
// no container. One normal pass afterwards heals the host: both containers run from their compose
// files, every port they publish is answered by their own proxy, the front file names exactly
// those ports and is loaded, and no pass, lock or pending step is left.
// Run at both moments and both ways of asking the engine (who publishes a held port is asked
// the same way).
class EngineCrashE2E : public KvarBinaryE2E,
                       public ::testing::WithParamInterface<std::tuple<const char*, StatusWay>> {
  protected:
    void SetUp() override {
        way_ = std::get<1>(GetParam());
        KvarBinaryE2E::SetUp();
    }
};

TEST_P(EngineCrashE2E, EngineKilledDuringFirstStartIsHealedByTheNextPass) {
    fs::create_directories(at("/metrics"));
    const std::pair<std::string, std::string> metrics{"METRICS_DIR", "/metrics"};
    // The socket of a crashed engine cannot be asked: that pass goes over to `docker ps` by
    // design, so only the passes after it are held to the socket way.
    std::vector<std::pair<std::string, std::string>> crash = {
        {"KVAR_STANDIN_KILL_ENGINE", "up:kvar_acme_001"},
        {"KVAR_STANDIN_KILL_ENGINE_AT", std::get<0>(GetParam())},
        metrics};
    for (auto& e : testing::statusWayEnv(way_, *engine_)) crash.push_back(e);
    const StatusWay way = std::exchange(way_, StatusWay::Commands);
    BinaryRun crashed = run(crash);
    way_ = way;
    EXPECT_FALSE(fs::exists(frontDigest())) << crashed.stderrText;
    ASSERT_TRUE(engine_->docker({"ps"}).error.has_value()) << "the engine did not crash";
    ASSERT_TRUE(engine_->start()) << engine_->daemonLog();
    std::vector<int64_t> held;
    for (const LocalPort& p : localPorts())
        if (p.container == 1) held.push_back(p.local);
    ASSERT_EQ(held.size(), 4u);
    testing::OrphanEngineProxies proxies(held);
    ASSERT_TRUE(proxies.ok());

    BinaryRun healed = run({metrics});
    std::string moved;
    for (const std::string& l : healed.lines)
        if (l.starts_with("  ⚠ Порты контейнера kvar_acme_001 не освобождаются (")) moved = l;
    EXPECT_NE(moved.find(strf("%d: процесс docker-proxy", held.front())), std::string::npos)
        << healed.stderrText;
    EXPECT_TRUE(
        healed.has(strf("  ⚠ Порты %v держат прокси Docker (docker-proxy) без контейнера: "
                        "они не освободятся, ожидание прекращено",
                        held)));
    // Told at once, not after the 180 attempts.
    EXPECT_EQ(countLines(healed, "  → Ещё заняты"), 0);
    EXPECT_TRUE(
        healed.has("  ✓ Контейнер kvar_acme_001 работает на новых портах, прежние "
                   "оставлены их владельцу"));
    for (int n = 1; n <= 2; ++n) {
        EXPECT_EQ(engine_->containerState(name(n)), "running") << n << "\n" << healed.stderrText;
        EXPECT_FALSE(
            fs::exists(at(strf("/home/install/kvar/acme/acme-kvar-agent%03d/.pending", n))))
            << n;
    }
    std::string frontText = readText(front());
    std::vector<LocalPort> now = localPorts();
    ASSERT_EQ(now.size(), 8u);
    for (const LocalPort& p : now) {
        EXPECT_EQ(std::find(held.begin(), held.end(), p.local), held.end()) << p.local;
        EXPECT_TRUE(testing::httpStatusOnLoopback(p.local).starts_with("HTTP/1.1 "))
            << p.local << "\n"
            << healed.stderrText;
        EXPECT_NE(
            engine_
                ->inspect(name(static_cast<int>(p.container)), "{{json .HostConfig.PortBindings}}")
                .find(strf("\"HostPort\":\"%d\"", p.local)),
            std::string::npos)
            << p.local;
        EXPECT_NE(
            readText(compose(static_cast<int>(p.container))).find(strf("127.0.0.1:%d:", p.local)),
            std::string::npos)
            << p.local;
        EXPECT_NE(frontText.find(strf("server 127.0.0.1:%d ", p.local)), std::string::npos)
            << p.local;
    }
    for (int64_t p : held) {
        EXPECT_EQ(frontText.find(strf("server 127.0.0.1:%d ", p)), std::string::npos) << p;
        EXPECT_TRUE(testing::acceptsOnLoopback(p)) << "the held port is left to its holder";
    }
    EXPECT_EQ(frontReloads(), 1);
    EXPECT_TRUE(fs::exists(frontDigest())) << healed.stderrText;
    EXPECT_FALSE(fs::exists(at("/var/lock/kvar-main.lock")));
    std::map<std::string, double> m = metricsOf(at("/metrics/kvar_main.prom"));
    EXPECT_EQ(m["kvar_main_containers_not_running"], 0);
    EXPECT_EQ(m["kvar_main_engine_unreachable"], 0);
    EXPECT_EQ(m["kvar_main_last_run_success"], 1);

    BinaryRun idle = run({metrics});
    EXPECT_TRUE(actions().empty()) << idle.stderrText;
    EXPECT_EQ(frontReloads(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Moments, EngineCrashE2E,
    ::testing::Combine(::testing::Values("created", "running"),
                       ::testing::ValuesIn(testing::kStatusWays)),
    [](const ::testing::TestParamInfo<std::tuple<const char*, StatusWay>>& info) {
        return std::string(std::get<0>(info.param)) + "_" +
               (std::get<1>(info.param) == StatusWay::Commands ? "Commands" : "EngineSocket");
    });

}  // namespace
}  // namespace kvar
