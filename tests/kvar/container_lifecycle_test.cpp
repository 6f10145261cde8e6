// The run stage of the container vendor on a private Docker Engine with the test image: the
// real docker-compose on the generated compose files, the real nginx in each container behind
// its published ports, and the real ss for the port waits. What the engine did is read from the
// engine. Waits of the program go through a recording clock, so none of them takes time.
#include "kvar/container_lifecycle.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "containers/client_names.h"
#include "containers/docker.h"
#include "core/exec.h"
#include "core/format.h"
#include "core/host_paths.h"
#include "drain/container_drain.h"
#include "ports/saved_ports.h"
#include "resources/recording_clock.h"
#include "support/docker_engine.h"
#include "support/docker_standins.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/temp_root.h"
#include "support/text_files.h"
#include "text/strings.h"

namespace kvar {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using testing::DockerEngine;
using testing::DockerStandins;
using testing::EnvOverride;
using testing::LogCapture;
using testing::LoopbackPortHolder;
using testing::RecordingClock;
using testing::TempRoot;
using Sleeps = std::vector<Clock::duration>;

// Runs every command for real except `ss`, which reports no port in use: the port wait then
// passes while a port is in fact still taken.
class PortsLookFree : public CommandRunner {
  public:
    PortsLookFree() : previous_(setCommandRunner(this)) {}
    ~PortsLookFree() override { setCommandRunner(previous_); }
    CommandResult run(const Command& cmd) override {
        if (cmd.program == "ss") return CommandResult{"Netid State Recv-Q Send-Q\n", "", {}};
        return real_.run(cmd);
    }

  private:
    SpawnRunner real_;
    CommandRunner* previous_;
};

ResourceData resource(int64_t id) {
    ResourceData r;
    r.L7ResourceID = id;
    r.ServerName = "site" + std::to_string(id) + ".example.test";
    r.Origins = {{"192.0.2.10", 1, ""}};
    r.Settings.L7ResourceID = id;
    r.Settings.ClientTitle = "acme";
    return r;
}

class Lifecycle : public ::testing::Test {
  protected:
    TempRoot root;
    DockerEngine engine{root.root()};
    DockerStandins standins{root.root()};
    EnvOverride env{{{"PATH", DockerStandins::standinDir() + ":" + std::getenv("PATH")},
                     {"KVAR_STANDIN_FAIL", std::nullopt}}};
    RecordingClock clock;
    ClientInfo client;
    Config cfg;
    std::vector<ResourceData> resources{resource(101)};
    PortPlan plan;
    std::string name = "kvar_acme_001";
    std::unique_ptr<LogCapture> log;

    void SetUp() override {
        ASSERT_EQ(engine.error(), "");
        log = std::make_unique<LogCapture>();
        client.ClientTitle = "acme";
        client.ContainersCount = 1;
        cfg.DockerImage = DockerEngine::kImage;
        cfg.WorkerProcesses = 2;
        cfg.WorkerConnections = 1024;
        PortAllocator allocator;
        Result<PortPlan> p = allocator.allocatePortsForResources(resources, 1);
        ASSERT_TRUE(p.has_value()) << p.error().text();
        plan = *p;
        Result<ContainerChanges> files =
            prepareContainerFiles("acme", client, resources, plan, cfg);
        ASSERT_TRUE(files.has_value()) << files.error().text();
        log->clear();
    }

    std::string compose() const { return hostPath(composePath("acme", 1)); }
    std::string dir() const { return hostPath(containerDirectory("acme", 1)); }
    int64_t httpPort() const { return plan.at(101)[0].HTTPPorts.at(80); }
    int64_t httpsPort() const { return plan.at(101)[0].HTTPSPorts.at(443); }

    // Brings the container to a state before the run stage: "absent", "running" or "stopped".
    void bringTo(const std::string& state) {
        if (state == "absent") return;
        CommandResult up = composeUp(compose(), dir());
        ASSERT_FALSE(up.error) << up.output;
        // Started by hand from the files on disk: nothing the file stage recorded is pending.
        std::filesystem::remove(dir() + "/.pending");
        if (state == "stopped") {
            CommandResult stop = engine.docker({"stop", "-t", "1", name});
            ASSERT_FALSE(stop.error) << stop.output;
        }
        ASSERT_EQ(engine.containerState(name), state == "stopped" ? "exited" : "running");
        standins.clearCalls();
    }

    // The container's reloads once `want` have shown in its log or a few seconds have passed:
    // the master logs a reload a moment after the signal.
    int reloads(int want) const {
        int got = engine.reloads(name);
        for (int i = 0; i < 100 && got < want; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            got = engine.reloads(name);
        }
        return got;
    }
    // What a recreation or a restart changes.
    std::string identity() const {
        return engine.inspect(name, "{{.Id}} {{.State.StartedAt}} {{.State.Pid}}");
    }

    void run(bool configChanged, bool composeChanged) {
        ContainerChanges changes;
        if (configChanged) changes.configChanged.insert(1);
        if (composeChanged) changes.composeChanged.insert(1);
        runContainer("acme", 1, resources, plan, changes);
    }

    // The recorded docker calls but the status queries, with the sandbox root shown as ROOT.
    std::vector<std::string> actions() const {
        std::vector<std::string> out;
        for (const std::string& c : standins.calls())
            if (!c.starts_with("docker ps ")) out.push_back(replaceAll(c, root.root(), "ROOT"));
        return out;
    }

    // Whether `want` appear in the log in this order (other lines may come between).
    ::testing::AssertionResult inOrder(const std::vector<std::string>& want) const {
        size_t at = 0;
        for (const std::string& line : log->lines())
            if (at < want.size() && line == want[at]) ++at;
        if (at == want.size()) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "missing in order: " << want[at] << "\nlog:\n"
                                             << log->text();
    }

    int count(const std::string& prefix) const {
        int n = 0;
        for (const std::string& l : log->lines()) n += l.starts_with(prefix);
        return n;
    }
};

const std::string kCompose =
    "docker-compose -f ROOT/home/install/kvar/acme/acme-kvar-agent001/"
    "docker-compose.yml ";
const std::string kTest =
    "docker exec kvar_acme_001 /opt/kvar/bin/kvar-nginx -t -c /opt/kvar/conf/nginx.conf";
const std::string kReload = "docker exec kvar_acme_001 /opt/kvar/bin/kvar-nginx -s reload";
const std::string kUnchanged =
    "  ○ Конфигурация не изменилась, проверка и перезагрузка не требуются для kvar_acme_001";
// The recreation's own lines, after the line that says why.
const std::vector<std::string> kRecreation = {
    "  → Останавливаем старый контейнер...",
    "  → Ожидаем остановки контейнера...",
    "  → Ожидаем освобождения 2 портов...",
    "  ✓ Все порты освобождены (попытка 1)",
    "  → Запускаем новый контейнер...",
    "  ✓ Контейнер kvar_acme_001 пересоздан с новыми портами"};
const std::string kComposeChanged =
    "  docker-compose.yml изменился, пересоздаём контейнер kvar_acme_001...";
const std::vector<std::string> kTestAndReload = {
    "  Конфигурация изменилась, проверяем и перезагружаем nginx в kvar_acme_001",
    "    Проверка конфигурации nginx в контейнере kvar_acme_001",
    "    Перезагрузка nginx в контейнере kvar_acme_001", "    Nginx перезагружен успешно",
    "  ✓ Nginx успешно перезагружен в контейнере kvar_acme_001"};
const std::vector<std::string> kStarted = {"  Контейнер kvar_acme_001 остановлен, запускаем...",
                                           "  ✓ Контейнер kvar_acme_001 запущен"};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::vector<std::string> kRecreated = concat({kComposeChanged}, kRecreation);

struct StateCase {
    std::string name;
    std::string before;  // absent, running, stopped
    bool configChanged;
    bool composeChanged;
    std::vector<std::string> actions;  // docker calls but the status queries
    std::vector<std::string> lines;    // in this order
    Sleeps sleeps;
    int reloads;
};

// gtest prints a case by its name instead of a byte dump.
void PrintTo(const StateCase& c, std::ostream* os) {
    *os << c.name;
}

class StateTable : public Lifecycle, public ::testing::WithParamInterface<StateCase> {};

// Acts by the container's state and what changed.
TEST_P(StateTable, Acts) {
    const StateCase& c = GetParam();
    bringTo(c.before);
    std::string before = engine.inspect(name, "{{.Id}}");
    run(c.configChanged, c.composeChanged);
    EXPECT_EQ(actions(), c.actions) << log->text();
    EXPECT_TRUE(inOrder(c.lines));
    EXPECT_EQ(clock.sleeps, c.sleeps);
    EXPECT_EQ(engine.containerState(name), "running");
    EXPECT_EQ(reloads(c.reloads), c.reloads);
    // Only a recreation makes a new container.
    EXPECT_EQ(engine.inspect(name, "{{.Id}}") != before, c.before == "absent" || c.composeChanged);
    EXPECT_TRUE(testing::acceptsOnLoopback(httpPort()));
    EXPECT_TRUE(testing::acceptsOnLoopback(httpsPort()));
    // A started or recreated container loads its files without a separate test.
    if (c.reloads == 0) {
        EXPECT_EQ(count("  Конфигурация изменилась"), 0) << log->text();
    }
    if (c.composeChanged || c.before == "absent") {
        EXPECT_EQ(count("  ○"), 0) << log->text();
    }
}

INSTANTIATE_TEST_SUITE_P(
    States, StateTable,
    ::testing::Values(
        StateCase{"AbsentIsStartedWhateverChanged",
                  "absent",
                  true,
                  true,
                  {kCompose + "up -d"},
                  {"  Запуск нового контейнера acme-kvar-agent001",
                   "  ✓ Контейнер acme-kvar-agent001 успешно запущен"},
                  {seconds(5)},
                  0},
        StateCase{"RunningWithComposeChangeIsRecreated",
                  "running",
                  true,
                  true,
                  {kCompose + "down", kCompose + "up -d"},
                  kRecreated,
                  {seconds(2), seconds(5)},
                  0},
        StateCase{"StoppedWithComposeChangeIsRecreated",
                  "stopped",
                  false,
                  true,
                  {kCompose + "down", kCompose + "up -d"},
                  kRecreated,
                  {seconds(2), seconds(5)},
                  0},
        StateCase{"StoppedUnchangedIsStarted",
                  "stopped",
                  false,
                  false,
                  {kCompose + "up -d"},
                  concat(kStarted, {kUnchanged}),
                  {seconds(5)},
                  0},
        StateCase{"StoppedConfigChangeIsStartedTestedReloaded",
                  "stopped",
                  true,
                  false,
                  {kCompose + "up -d", kTest, kReload},
                  concat(kStarted, kTestAndReload),
                  {seconds(5)},
                  1},
        StateCase{"RunningWithConfigChangeIsTestedReloaded",
                  "running",
                  true,
                  false,
                  {kTest, kReload},
                  kTestAndReload,
                  {},
                  1},
        StateCase{"RunningUnchangedIsLeftAlone", "running", false, false, {}, {kUnchanged}, {}, 0}),
    [](const ::testing::TestParamInfo<StateCase>& info) { return info.param.name; });

// The pass's own changes within one pass: the engine's list that answered the first question is
// not trusted after a command of the pass changed the container, so each later answer is what a
// fresh question to the engine says. Both ways of asking.
TEST_F(Lifecycle, AnswersAfterThePassesOwnChangesAreTheEnginesAnswers) {
    const std::string engineSocket = std::string(std::getenv("DOCKER_HOST")).substr(7);
    auto truth = [&] {
        std::string state = engine.containerState(name);
        bool running = state == "running" || state == "paused" || state == "restarting";
        return strf("(%t, %t)", !state.empty(), running);
    };
    struct Case {
        const char* what;
        const char* before;
        std::function<void()> step;  // the pass's own change
        const char* after;
    } cases[] = {
        {"a new container", "absent", [&] { run(false, false); }, "(true, true)"},
        {"a recreation", "running", [&] { run(false, true); }, "(true, true)"},
        {"a stopped one started", "stopped", [&] { run(false, false); }, "(true, true)"},
        // The end of a surplus container's drain (the whole drain asks the database too).
        {"a surplus one drained", "running",
         [&] { ASSERT_FALSE(stopAndRemoveContainer(name, compose(), dir())); }, "(false, false)"},
    };
    for (const std::string& way : {std::string("docker ps"), std::string("socket")}) {
        EnvOverride socket("DOCKER_STATUS_SOCKET",
                           way == "socket" ? std::optional(engineSocket) : std::nullopt);
        for (const Case& c : cases) {
            SCOPED_TRACE(way + ": " + c.what);
            ASSERT_NO_FATAL_FAILURE(bringTo(c.before));
            ContainerStatusPass pass;
            std::string first = truth();
            EXPECT_EQ(strf("(%t, %t)", checkContainerStatus(name).exists,
                           checkContainerStatus(name).running),
                      first);
            ASSERT_NO_FATAL_FAILURE(c.step());
            ContainerStatus later = checkContainerStatus(name);
            EXPECT_EQ(strf("(%t, %t)", later.exists, later.running), truth());
            EXPECT_EQ(truth(), c.after);
            // A recreation ends as it began (running): the stop checks below show that the
            // container was seen going.
            if (c.before != std::string("running") || std::string(c.after) != first) {
                EXPECT_NE(c.after, first) << "the step changed nothing to see";
            }
            // Back to no container, with the files the next case starts from.
            engine.docker({"rm", "-f", name});
            Result<ContainerChanges> files =
                prepareContainerFiles("acme", client, resources, plan, cfg);
            ASSERT_TRUE(files.has_value()) << files.error().text();
        }
    }
    EXPECT_EQ(count("  ⚠"), 0) << log->text();
    // The recreation's stop checks saw the old container gone at once, not a stale "exists".
    EXPECT_EQ(count("  → Контейнер не остановился"), 0) << log->text();
}

TEST_F(Lifecycle, RefusedTestMeansNoReload) {
    bringTo("running");
    // A file the container's nginx refuses, in the directory it includes.
    std::ofstream(hostPath(resourceDirectory("acme", 1)) + "/acme_999.conf")
        << "no_such_directive on;\n";
    run(true, false);
    EXPECT_EQ(actions(), std::vector<std::string>{kTest});
    EXPECT_EQ(count("  ⚠ Ошибка проверки конфигурации в kvar_acme_001: конфигурация невалидна: "
                    "exit status 1, output: "),
              1)
        << log->text();
    EXPECT_TRUE(
        log->contains("unknown directive \"no_such_directive\" in "
                      "/opt/kvar/conf/conf.d/acme_999.conf:1"))
        << log->text();
    EXPECT_EQ(count("    Перезагрузка"), 0);
    EXPECT_EQ(engine.reloads(name), 0);
    EXPECT_EQ(engine.containerState(name), "running");
}

TEST_F(Lifecycle, FailedReloadIsLogged) {
    // A container that runs without a server: its configuration passes the test, but no master
    // is there to take the reload.
    cfg.DockerImage = DockerEngine::kNoServerImage;
    ASSERT_TRUE(prepareContainerFiles("acme", client, resources, plan, cfg).has_value());
    bringTo("running");
    log->clear();
    run(true, false);
    EXPECT_EQ(actions(), (std::vector<std::string>{kTest, kReload}));
    EXPECT_EQ(count("  ⚠ Ошибка перезагрузки nginx в kvar_acme_001: ошибка перезагрузки: exit "
                    "status 1, output: "),
              1)
        << log->text();
    EXPECT_TRUE(log->contains("\"/opt/kvar/logs/nginx.pid\"")) << log->text();
    EXPECT_EQ(count("    Конфигурация валидна: "), 1) << log->text();
    EXPECT_EQ(count("  ✓ Nginx успешно перезагружен"), 0);
}

TEST_F(Lifecycle, NewContainerThatDoesNotStartGetsTheHint) {
    // Another process holds one of its published ports.
    LoopbackPortHolder holder(httpsPort());
    ASSERT_TRUE(holder.ok());
    run(true, true);
    EXPECT_TRUE(inOrder({"  Запуск нового контейнера acme-kvar-agent001",
                         "  ⚠ Контейнер kvar_acme_001 не запустился. Попробуйте вручную: cd " +
                             dir() + " && docker-compose up -d"}));
    EXPECT_EQ(count("  → Вывод docker-compose: "), 1) << log->text();
    EXPECT_TRUE(log->contains("Creating kvar_acme_001 ... error")) << log->text();
    EXPECT_TRUE(log->contains("address already in use")) << log->text();
    EXPECT_EQ(engine.containerState(name), "created");
    EXPECT_FALSE(testing::acceptsOnLoopback(httpPort()));
}

// Forced: a healthy engine does not fail `docker-compose down`.
TEST_F(Lifecycle, ContainerThatStaysIsForceRemovedThenStarted) {
    bringTo("running");
    std::string before = engine.inspect(name, "{{.Id}}");
    EnvOverride fail("KVAR_STANDIN_FAIL", "down:kvar_acme_001");
    run(false, true);
    EXPECT_EQ(actions(),
              (std::vector<std::string>{kCompose + "down", "docker stop -t 10 kvar_acme_001",
                                        "docker rm -f kvar_acme_001", kCompose + "up -d"}));
    EXPECT_EQ(count("  ⚠ Ошибка остановки контейнера kvar_acme_001: exit status 1, output: "), 1)
        << log->text();
    EXPECT_TRUE(inOrder({"  → Ожидаем остановки контейнера...",
                         "  → Контейнер не остановился, принудительное удаление...",
                         "  ✓ Все порты освобождены (попытка 1)",
                         "  ✓ Контейнер kvar_acme_001 пересоздан с новыми портами"}));
    Sleeps want(30, seconds(1));
    want.insert(want.end(), {seconds(2), seconds(5)});
    EXPECT_EQ(clock.sleeps, want);
    EXPECT_EQ(engine.containerState(name), "running");
    EXPECT_NE(engine.inspect(name, "{{.Id}}"), before);
}

// Forced: a healthy engine fails neither `docker-compose down` nor `docker rm -f`.
TEST_F(Lifecycle, FailedForcedRemovalLeavesTheContainerAlone) {
    bringTo("running");
    EnvOverride fail("KVAR_STANDIN_FAIL", "down:kvar_acme_001 rm:kvar_acme_001");
    run(false, true);
    EXPECT_EQ(actions(),
              (std::vector<std::string>{kCompose + "down", "docker stop -t 10 kvar_acme_001",
                                        "docker rm -f kvar_acme_001"}));
    EXPECT_EQ(count("  ⚠ Не удалось принудительно удалить контейнер: ошибка удаления контейнера: "
                    "exit status 1, output: "),
              1)
        << log->text();
    EXPECT_EQ(count("  → Ожидаем освобождения"), 0);
    EXPECT_EQ(clock.sleeps, Sleeps(30, seconds(1)));
    // The stop went through, the removal did not.
    EXPECT_EQ(engine.containerState(name), "exited");
}

TEST_F(Lifecycle, PortHeldElsewhereKeepsTheContainerDown) {
    bringTo("stopped");
    LoopbackPortHolder holder(httpsPort());
    ASSERT_TRUE(holder.ok());
    run(false, true);
    EXPECT_EQ(actions(), std::vector<std::string>{kCompose + "down"});
    std::vector<std::string> progress;
    for (int a = 6; a <= 176; a += 5)
        progress.push_back(strf("  → Ещё заняты 1 портов: [%d] (попытка %d/180)", httpsPort(), a));
    std::vector<std::string> got;
    for (const std::string& l : log->lines())
        if (l.starts_with("  → Ещё заняты")) got.push_back(l);
    EXPECT_EQ(got, progress);
    EXPECT_TRUE(inOrder({"  ⚠ Порты не освободились за 180 секунд!",
                         strf("  → Проверьте вручную: sudo lsof -i :%d", httpPort())}));
    EXPECT_EQ(clock.sleeps, Sleeps(180, seconds(1)));
    EXPECT_EQ(engine.containerState(name), "");
}

// A recreation whose port stays held: a port proxy of no container ends the wait at once, a
// container of another client after the whole wait, and in both the container moves to fresh
// ports (compose file, saved ports and plan), leaving the held port to its holder. A container
// of the same client keeps its ports: that is the client's own to settle.
struct HeldCase {
    std::string name;
    std::string holder;  // "orphan proxy", or the name of a container publishing the port
    bool moves;
    bool wholeWait;  // the 180 attempts ran
};

void PrintTo(const HeldCase& c, std::ostream* os) {
    *os << c.name;
}

class HeldPort : public Lifecycle, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(HeldPort, MovesUnlessItsOwnClientHoldsIt) {
    const HeldCase& c = GetParam();
    const int64_t held = httpsPort();
    const PortPlan before = plan;
    std::unique_ptr<testing::OrphanEngineProxies> proxies;
    if (c.holder == "orphan proxy") {
        proxies = std::make_unique<testing::OrphanEngineProxies>(std::vector<int64_t>{held});
        ASSERT_TRUE(proxies->ok());
    } else {
        CommandResult r =
            engine.docker({"run", "-d", "--name", c.holder, "-p", strf("127.0.0.1:%d:80", held),
                           DockerEngine::kNoServerImage});
        ASSERT_FALSE(r.error) << r.output;
    }
    standins.clearCalls();
    log->clear();
    PortAllocator allocator;
    PortMover mover{&allocator, &cfg, &plan};
    ContainerChanges changes;
    // The container is new: its start fails on the held port, and the recreation takes over.
    bool running = runContainer("acme", 1, resources, plan, changes, &client, &mover);

    EXPECT_EQ(count("  → Ещё заняты"), c.wholeWait ? 35 : 0) << log->text();
    EXPECT_EQ(count("  ⚠ Порты не освободились за 180 секунд!"), c.wholeWait ? 1 : 0);
    EXPECT_EQ(
        count(strf("  ⚠ Порты [%d] держат прокси Docker (docker-proxy) без контейнера", held)),
        c.wholeWait ? 0 : 1);
    EXPECT_EQ(running, c.moves) << log->text();
    EXPECT_EQ(mover.moved, c.moves);
    EXPECT_TRUE(testing::acceptsOnLoopback(held)) << "the held port stays with its holder";
    Result<SavedContainerPorts> saved = parseSavedPorts(testing::readText(dir() + "/.ports.json"));
    ASSERT_TRUE(saved.has_value());
    ASSERT_EQ(saved->Resources.size(), 1u);
    if (c.moves) {
        EXPECT_NE(plan, before);
        EXPECT_EQ(plan.at(101)[0].HTTPPorts, saved->Resources[0].HTTPPorts);
        EXPECT_EQ(plan.at(101)[0].HTTPSPorts, saved->Resources[0].HTTPSPorts);
        EXPECT_NE(httpsPort(), held);
        std::string composeText = testing::readText(compose());
        EXPECT_NE(composeText.find(strf("127.0.0.1:%d:", httpsPort())), std::string::npos);
        EXPECT_EQ(composeText.find(strf("127.0.0.1:%d:", held)), std::string::npos);
        EXPECT_EQ(engine.containerState(name), "running");
        EXPECT_EQ(count(strf("  ⚠ Порты контейнера kvar_acme_001 не освобождаются (%d: ", held)),
                  1);
        EXPECT_TRUE(
            inOrder({"  ✓ Контейнер kvar_acme_001 работает на новых портах, прежние "
                     "оставлены их владельцу"}));
    } else {
        EXPECT_EQ(plan, before);
        EXPECT_EQ(saved->Resources[0].HTTPSPorts.at(443), held);
        EXPECT_TRUE(
            inOrder({strf("  → Порт %d держит контейнер %s этого же клиента: порты не "
                          "переносятся",
                          held, c.holder)}));
        EXPECT_NE(engine.containerState(name), "running");
    }
    if (c.holder != "orphan proxy") (void)engine.docker({"rm", "-f", c.holder});
}

INSTANTIATE_TEST_SUITE_P(
    Holders, HeldPort,
    ::testing::Values(HeldCase{"OrphanProxy", "orphan proxy", true, false},
                      HeldCase{"OtherClientsContainer", "kvar_acmex_001", true, true},
                      HeldCase{"OwnClientsContainer", "kvar_acme_002", false, true}),
    [](const ::testing::TestParamInfo<HeldCase>& info) { return info.param.name; });

TEST_F(Lifecycle, PortCheckThatAlwaysFailsEndsInTheSameWarning) {
    bringTo("running");
    std::string bin = root.path("/fake-bin");
    fs::create_directories(bin);
    std::ofstream(bin + "/ss") << "#!/bin/sh\nexit 3\n";
    fs::permissions(bin + "/ss", fs::perms::owner_all);
    EnvOverride path("PATH", bin + ":" + std::getenv("PATH"));
    run(false, true);
    EXPECT_EQ(count("  ⚠ Ошибка проверки портов: ошибка выполнения ss: exit status 3"), 180);
    EXPECT_EQ(count("  → Ещё заняты"), 0);
    EXPECT_TRUE(inOrder({"  ⚠ Порты не освободились за 180 секунд!",
                         strf("  → Проверьте вручную: sudo lsof -i :%d", httpPort())}));
    EXPECT_EQ(actions(), std::vector<std::string>{kCompose + "down"});
}

TEST_F(Lifecycle, AddressStillInUseAtTheStartGivesTheHints) {
    bringTo("stopped");
    LoopbackPortHolder holder(httpPort());
    ASSERT_TRUE(holder.ok());
    PortsLookFree ss;
    run(false, true);
    EXPECT_TRUE(
        inOrder({"  ✓ Все порты освобождены (попытка 1)", "  → Запускаем новый контейнер...",
                 "  ⚠ Порт всё ещё занят после ожидания освобождения!",
                 "  → Проверьте: docker ps -a | grep acme",
                 "  → Найдите процесс: sudo lsof -i | grep LISTEN | grep 127.0.0.1"}));
    EXPECT_EQ(count("  → Вывод docker-compose: "), 1);
    EXPECT_TRUE(log->contains("address already in use")) << log->text();
    EXPECT_EQ(engine.containerState(name), "created");
    EXPECT_EQ(clock.sleeps, Sleeps{seconds(2)});
    // No status query after the failed start.
    std::vector<std::string> calls = standins.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(replaceAll(calls.back(), root.root(), "ROOT"), kCompose + "up -d");
}

TEST_F(Lifecycle, RecreationWaitsForThePortsOfTheNewPlan) {
    bringTo("running");
    int64_t oldPort = httpPort();
    // A new allocation moves the container to other ports; its compose file changes with them.
    PortAllocator allocator;  // the old ports are in use by the running container: skipped
    Result<PortPlan> next = allocator.allocatePortsForResources(resources, 1);
    ASSERT_TRUE(next.has_value());
    plan = *next;
    ASSERT_NE(httpPort(), oldPort);
    Result<ContainerChanges> files = prepareContainerFiles("acme", client, resources, plan, cfg);
    ASSERT_TRUE(files.has_value());
    ASSERT_EQ(files->composeChanged, std::set<int64_t>{1});
    run(false, true);
    EXPECT_TRUE(inOrder(kRecreated));
    EXPECT_TRUE(testing::acceptsOnLoopback(httpPort()));
    EXPECT_TRUE(testing::acceptsOnLoopback(httpsPort()));
    EXPECT_FALSE(testing::acceptsOnLoopback(oldPort));
    EXPECT_EQ(
        engine.inspect(name, "{{(index (index .HostConfig.PortBindings \"80/tcp\") 0).HostPort}}"),
        std::to_string(httpPort()));
}

// A running container keeps the files it was started with, even deleted: when the file stage
// has to make a bind-mount source anew, the container is recreated, not tested and reloaded
// (the test would read the old files).
TEST_F(Lifecycle, MountSourceMadeAnewRecreatesInsteadOfReload) {
    bringTo("running");
    std::string before = engine.inspect(name, "{{.Id}}");
    std::string confDir = hostPath(resourceDirectory("acme", 1));
    fs::remove_all(confDir);
    Result<ContainerChanges> changes = prepareContainerFiles("acme", client, resources, plan, cfg);
    ASSERT_TRUE(changes.has_value()) << changes.error().text();
    ASSERT_EQ(changes->configChanged, std::set<int64_t>{1});
    ASSERT_TRUE(changes->composeChanged.empty());
    ASSERT_EQ(changes->mountsMadeAnew[1], std::vector<std::string>{confDir});
    log->clear();
    standins.clearCalls();
    runContainer("acme", 1, resources, plan, *changes);
    EXPECT_TRUE(inOrder(concat({"  Смонтированные в контейнер файлы созданы заново (" + confDir +
                                "), пересоздаём контейнер kvar_acme_001..."},
                               kRecreation)));
    EXPECT_EQ(actions(), (std::vector<std::string>{kCompose + "down", kCompose + "up -d"}));
    EXPECT_EQ(count("  Конфигурация изменилась"), 0) << log->text();
    EXPECT_EQ(count(kComposeChanged), 0);
    EXPECT_EQ(engine.containerState(name), "running");
    EXPECT_NE(engine.inspect(name, "{{.Id}}"), before);
    EXPECT_EQ(engine.reloads(name), 0);
    // The new container sees the directory the stage made.
    EXPECT_EQ(engine.fileInContainer(name, "/opt/kvar/conf/conf.d/acme_101.conf"),
              testing::readText(hostPath(resourceConfigPath("acme", 1, 101))));
}

// A configuration the container's proxy refuses: its previous files come back, in place for the
// files bind-mounted one by one, and the next file stage sees the difference again.
class RefusedConfig : public Lifecycle {
  protected:
    std::string resourceFile() const { return hostPath(resourceConfigPath("acme", 1, 101)); }
    std::string mainConfig() const { return hostPath(mainConfigPath("acme", 1)); }

    Result<ContainerChanges> refuse() {
        resources[0].Settings.LocationNginxCustom = "no_such_directive on;";
        return prepareContainerFiles("acme", client, resources, plan, cfg);
    }
    static std::string read(const std::string& path) {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static ino_t inode(const std::string& path) {
        struct stat sb {};
        return ::stat(path.c_str(), &sb) == 0 ? sb.st_ino : 0;
    }
    static mode_t mode(const std::string& path) {
        struct stat sb {};
        return ::stat(path.c_str(), &sb) == 0 ? sb.st_mode & 07777 : 0;
    }
};

TEST_F(RefusedConfig, ChangedResourceFileComesBackAndIsTestedAgainNextRun) {
    bringTo("running");
    std::string before = read(resourceFile());
    Result<ContainerChanges> changes = refuse();
    ASSERT_TRUE(changes.has_value()) << changes.error().text();
    ASSERT_EQ(changes->configChanged, std::set<int64_t>{1});
    ASSERT_TRUE(changes->composeChanged.empty());
    ASSERT_NE(read(resourceFile()), before);
    log->clear();
    runContainer("acme", 1, resources, plan, *changes);
    EXPECT_EQ(count("  ⚠ Ошибка проверки конфигурации в kvar_acme_001: конфигурация невалидна: "),
              1)
        << log->text();
    EXPECT_TRUE(log->contains("unknown directive \"no_such_directive\"")) << log->text();
    EXPECT_TRUE(
        log->has("  ⚠ Новая конфигурация отклонена, восстановлены прежние файлы в kvar_acme_001: " +
                 resourceFile()))
        << log->text();
    EXPECT_EQ(read(resourceFile()), before);
    EXPECT_EQ(actions(), std::vector<std::string>{kTest});
    EXPECT_EQ(engine.reloads(name), 0);

    // The next run finds the refused text different from the disk again and tests it again.
    changes = refuse();
    ASSERT_TRUE(changes.has_value());
    EXPECT_EQ(changes->configChanged, std::set<int64_t>{1});

    // A fixed text passes and is loaded.
    resources[0].Settings.LocationNginxCustom = "proxy_buffering off;";
    changes = prepareContainerFiles("acme", client, resources, plan, cfg);
    ASSERT_TRUE(changes.has_value());
    standins.clearCalls();
    runContainer("acme", 1, resources, plan, *changes);
    EXPECT_EQ(actions(), (std::vector<std::string>{kTest, kReload})) << log->text();
    EXPECT_EQ(reloads(1), 1);
    EXPECT_EQ(engine.fileInContainer(name, "/opt/kvar/conf/conf.d/acme_101.conf"),
              read(resourceFile()));
    EXPECT_NE(read(resourceFile()).find("proxy_buffering off;"), std::string::npos);
}

TEST_F(RefusedConfig, MainConfigComesBackInPlaceAndANewResourceFileGoes) {
    bringTo("running");
    // The container's proxy, root inside it, started on the owner-only main config.
    ASSERT_EQ(mode(mainConfig()), 0600u);
    ASSERT_EQ(engine.containerState(name), "running");
    // A main config edited by hand (and left at the 0644 of an older release) is rewritten by the
    // file stage; a resource file removed by hand is created anew.
    std::string edited = read(mainConfig()) + "# kept by the operator\n";
    { std::ofstream(mainConfig()) << edited; }
    ASSERT_EQ(::chmod(mainConfig().c_str(), 0644), 0);
    ino_t mainInode = inode(mainConfig());
    fs::remove(resourceFile());
    Result<ContainerChanges> changes = refuse();
    ASSERT_TRUE(changes.has_value());
    ASSERT_NE(read(mainConfig()), edited);
    ASSERT_TRUE(fs::exists(resourceFile()));
    log->clear();
    runContainer("acme", 1, resources, plan, *changes);
    EXPECT_TRUE(
        log->has("  ⚠ Новая конфигурация отклонена, восстановлены прежние файлы в kvar_acme_001: " +
                 mainConfig() + ", " + resourceFile()))
        << log->text();
    EXPECT_EQ(read(mainConfig()), edited);
    EXPECT_EQ(inode(mainConfig()), mainInode) << "a bind-mounted file must keep its inode";
    EXPECT_EQ(mode(mainConfig()), 0600u) << "taken back, the credential stays owner-only";
    EXPECT_FALSE(fs::exists(resourceFile()));
    EXPECT_EQ(engine.reloads(name), 0);
    // The container reads the same main config through its bind mount.
    EXPECT_EQ(engine.fileInContainer(name, "/opt/kvar/conf/nginx.conf"), edited);
}

TEST_F(RefusedConfig, RestoreThatFailsIsReported) {
    bringTo("running");
    Result<ContainerChanges> changes = refuse();
    ASSERT_TRUE(changes.has_value());
    // Something that is not a file now stands where the old file must go back; the container's
    // nginx refuses a directory among its included files too.
    fs::remove(resourceFile());
    fs::create_directories(resourceFile() + "/inner");
    log->clear();
    runContainer("acme", 1, resources, plan, *changes);
    EXPECT_EQ(count("  ❌ Не удалось восстановить прежние файлы конфигурации в kvar_acme_001: "
                    "восстановление " +
                    resourceFile()),
              1)
        << log->text();
    EXPECT_EQ(count("  ⚠ Ошибка проверки конфигурации в kvar_acme_001: "), 1) << log->text();
    EXPECT_EQ(engine.reloads(name), 0);
}

// Answers the configuration test as an engine that cannot be reached; runs everything else.
class EngineDownForTest : public CommandRunner {
  public:
    EngineDownForTest() : previous_(setCommandRunner(this)) {}
    ~EngineDownForTest() override { setCommandRunner(previous_); }
    CommandResult run(const Command& cmd) override {
        if (cmd.program == "docker" && cmd.args.size() > 3 && cmd.args[0] == "exec" &&
            cmd.args[3] == "-t")
            return CommandResult{
                "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the "
                "docker daemon running?\n",
                "", Error("exit status 1")};
        return real_.run(cmd);
    }

  private:
    SpawnRunner real_;
    CommandRunner* previous_;
};

struct UntestedCase {
    const char* name;
    const char* state;       // before the run stage
    bool portHeld;           // another process holds the container's port: its start fails
    bool engineDown;         // the test meets an unreachable engine
    const char* testOutput;  // a piece of the logged test error
};

void PrintTo(const UntestedCase& c, std::ostream* os) {
    *os << c.name;
}

const UntestedCase kUntested[] = {
    {"engine_unreachable", "running", false, true, "Cannot connect to the Docker daemon"},
};

class UntestedConfig : public RefusedConfig, public ::testing::WithParamInterface<UntestedCase> {};

// A test that could not run says nothing about the files: the new ones stay for the container
// to load when it starts, with a line of their own instead of the refusal's.
TEST_P(UntestedConfig, KeepsTheNewFiles) {
    const UntestedCase& c = GetParam();
    bringTo(c.state);
    resources[0].Settings.LocationNginxCustom = "proxy_buffering off;";
    Result<ContainerChanges> changes = prepareContainerFiles("acme", client, resources, plan, cfg);
    ASSERT_TRUE(changes.has_value()) << changes.error().text();
    ASSERT_EQ(changes->configChanged, std::set<int64_t>{1});
    const std::string written = read(resourceFile());
    std::optional<LoopbackPortHolder> held;
    if (c.portHeld) {
        held.emplace(httpPort());
        ASSERT_TRUE(held->ok());
    }
    std::optional<EngineDownForTest> down;
    if (c.engineDown) down.emplace();
    log->clear();

    runContainer("acme", 1, resources, plan, *changes);
    EXPECT_EQ(count("  ⚠ Ошибка проверки конфигурации в kvar_acme_001: "), 1) << log->text();
    EXPECT_TRUE(log->contains(c.testOutput)) << log->text();
    EXPECT_TRUE(
        log->has("  ⚠ Проверка конфигурации в kvar_acme_001 не выполнена, новые файлы "
                 "оставлены: контейнер загрузит их при запуске"))
        << log->text();
    EXPECT_EQ(count("  ⚠ Новая конфигурация отклонена"), 0) << log->text();
    EXPECT_EQ(read(resourceFile()), written);
    EXPECT_NE(written.find("proxy_buffering off;"), std::string::npos);
    EXPECT_EQ(engine.reloads(name), 0);
}

INSTANTIATE_TEST_SUITE_P(Lifecycle, UntestedConfig, ::testing::ValuesIn(kUntested),
                         [](const ::testing::TestParamInfo<UntestedCase>& i) {
                             return std::string(i.param.name);
                         });

// A stopped container whose start fails (its port is held, as a dead engine's port proxy holds
// it) is not started the same way again and not tested: it is taken down for a recreation, its
// new files stay and stay pending, and once the port is free the next run brings it up with them.
TEST_F(RefusedConfig, StoppedContainerThatWillNotStartIsRecreatedNotTested) {
    bringTo("stopped");
    resources[0].Settings.LocationNginxCustom = "proxy_buffering off;";
    Result<ContainerChanges> changes = prepareContainerFiles("acme", client, resources, plan, cfg);
    ASSERT_TRUE(changes.has_value()) << changes.error().text();
    const std::string written = read(resourceFile());
    {
        LoopbackPortHolder held(httpPort());
        ASSERT_TRUE(held.ok());
        log->clear();
        EXPECT_FALSE(runContainer("acme", 1, resources, plan, *changes));
        EXPECT_TRUE(inOrder({"  Контейнер kvar_acme_001 остановлен, запускаем...",
                             "  Контейнер kvar_acme_001 не запускается, пересоздаём...",
                             "  → Останавливаем старый контейнер..."}));
        EXPECT_EQ(count("  ⚠ Ошибка проверки конфигурации"), 0) << log->text();
        EXPECT_EQ(actions(), (std::vector<std::string>{kCompose + "up -d", kCompose + "down"}));
    }
    EXPECT_EQ(read(resourceFile()), written);
    EXPECT_NE(read(dir() + "/.pending").find("reload"), std::string::npos);

    standins.clearCalls();
    log->clear();
    ContainerChanges next;  // a later run whose files compare unchanged
    EXPECT_TRUE(runContainer("acme", 1, resources, plan, next)) << log->text();
    EXPECT_EQ(engine.containerState(name), "running");
    EXPECT_EQ(engine.fileInContainer(name, "/opt/kvar/conf/conf.d/acme_101.conf"), written);
    EXPECT_FALSE(std::filesystem::exists(dir() + "/.pending"));
}

struct LocalPortsCase {
    std::string name;
    int64_t container;
    std::vector<int64_t> want;
};

// gtest prints a case by its name instead of a byte dump.
void PrintTo(const LocalPortsCase& c, std::ostream* os) {
    *os << c.name;
}

class LocalPorts : public ::testing::TestWithParam<LocalPortsCase> {};

// HTTP then HTTPS ports per resource, resources in list order.
TEST_P(LocalPorts, HTTPThenHTTPSPerResource) {
    std::vector<ResourceData> res = {resource(7), resource(3), resource(9)};
    PortPlan plan = {
        {3, {PortMapping{{{80, 18010}, {8080, 18011}}, {{443, 21010}}}}},
        {7,
         {PortMapping{{{80, 18000}}, {{443, 21000}, {8443, 21001}}},
          PortMapping{{{80, 18002}}, {}}}},
        // 9 has no entry at all
    };
    EXPECT_EQ(containerLocalPorts(res, plan, GetParam().container), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Plans, LocalPorts,
    ::testing::Values(
        LocalPortsCase{"FirstContainer", 1, {18000, 21000, 21001, 18010, 18011, 21010}},
        LocalPortsCase{"SecondHasOneResource", 2, {18002}}, LocalPortsCase{"BeyondThePlan", 3, {}}),
    [](const ::testing::TestParamInfo<LocalPortsCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kvar
