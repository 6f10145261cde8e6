// Whole runs of the kvar-main binary over clients whose containers drain: the driver's global
// sweep and its front drains, against the test database, with the containers on a private Docker
// Engine (the recording docker and docker-compose and the systemctl stand-in first on PATH).
// What the engine holds afterwards is read from the engine itself. Time-outs are reached by
// marker times in the past.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/format.h"
#include "support/binary_run.h"
#include "support/docker_engine.h"
#include "support/docker_standins.h"
#include "support/loopback.h"
#include "support/pg_sandbox.h"
#include "support/solidwall_sandbox.h"
#include "support/standin_containers.h"
#include "support/text_files.h"

namespace kvar {
namespace {

namespace fs = std::filesystem;
using testing::BinaryRun;
using testing::DockerEngine;
using testing::DockerStandins;
using testing::EnvOverride;
using testing::PgSandbox;
using testing::readText;
using testing::SandboxRoot;
using testing::StatusWay;
using Lines = std::vector<std::string>;

// Tests build a scene in one sandbox root from database rows, real containers, marker files and
// front configs, run the binary, then compare its printed lines with what is left on disk and in
// the engine. A container marker holds the drain's start in seconds and a flag, true for migration
// and false for scaling down; a front marker holds the seconds alone. Rewriting a marker with an
// older start between two runs makes a drain fall due without waiting. The fixture's run() clears
// the recorded docker calls first, so a test must read them before its next run.
void writeAll(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
}

int64_t nowSeconds() {
    return static_cast<int64_t>(std::time(nullptr));
}

// How many lines read "<prefix>N сек)" with N in [lo, hi]: the time left a run reports is
// known only to the precision of the run's own length, which a loaded machine stretches, so
// callers take `lo` from the run they measured.
int countdowns(const BinaryRun& r, const std::string& prefix, int64_t lo, int64_t hi) {
    int n = 0;
    for (const auto& l : r.lines) {
        if (!l.starts_with(prefix) || !l.ends_with(" сек)")) continue;
        // Lengths are in bytes: the ending is a space, three Cyrillic letters of two bytes each
        // and a bracket, so 1 + 6 + 1 = 8. What remains between prefix and ending is the number
        // alone.
        std::string num = l.substr(prefix.size(), l.size() - prefix.size() - 8);
        // stoll throws when the text is no number or does not fit, and such a line is then simply
        // not counted.
        try {
            int64_t v = std::stoll(num);
            n += v >= lo && v <= hi;
        } catch (...) {
        }
    }
    return n;
}

class DrainE2E : public ::testing::Test {
  protected:
    DrainE2E()
        : standins_(root_.path()),
          env_({{"KVAR_ROOT", root_.path()},
                {"PATH", DockerStandins::standinDir() + ":" + std::getenv("PATH")},
                {"KVAR_STANDIN_FAIL", std::nullopt},
                {"KVAR_STANDIN_ANGIE_PID", std::nullopt},
                {"KVAR_STANDIN_SYSTEMCTL_FAIL", std::nullopt}}) {
        // Markers live in this directory. Creating a symbolic link there does not create missing
        // parents, so the directory must exist before a test plants one.
        fs::create_directories(root_.at("/tmp"));
    }

    // A skip or a fatal failure in here keeps the test body from running, so the bodies may use
    // engine_ and pg_ without checking them.
    void SetUp() override {
        if (!PgSandbox::available()) GTEST_SKIP() << "no test database";
        engine_ = std::make_unique<DockerEngine>(root_.path());
        ASSERT_EQ(engine_->error(), "");
        pg_ = std::make_unique<PgSandbox>();
        host_ = testing::currentHostname();
        // Assigns this host to instance i1. A client added with i1 therefore belongs here, and one
        // added with i9 counts as misplaced and has to be drained away.
        pg_->exec("INSERT INTO instances_new VALUES ('" + host_ + "', 'i1')");
    }

    // Runs the binary once with the closed API origin and the chosen way of asking for container
    // status. It expects exit code 0, but only with EXPECT, so the caller still gets the output
    // and can go on to its own checks.
    BinaryRun run() {
        auto env = testing::withClosedAPI(pg_->env());
        env.emplace_back("DOCKER_IMAGE", DockerEngine::kImage);
        for (auto& e : testing::statusWayEnv(way_, *engine_)) env.push_back(e);
        // Drops the calls of earlier runs and of the scene's setup, so that calls() describes this
        // run alone.
        standins_.clearCalls();
        BinaryRun r = testing::runKvarMain(root_.path(), env, DockerStandins::standinDir());
        EXPECT_EQ(r.exitCode, 0) << r.stderrText;
        if (way_ == StatusWay::EngineSocket) {
            for (const std::string& c : standins_.calls())
                EXPECT_FALSE(c.starts_with("docker ps ")) << "status asked the engine's socket";
        }
        return r;
    }
    // A client without resource rows: the client loop skips it, so only the drains act on it.
    void addClient(const std::string& title, int count, const std::string& instance) {
        // The first value is how many containers the client should have. Containers numbered above
        // it are surplus: with a count of 2, number 003 has to go.
        pg_->exec(strf("INSERT INTO client_info VALUES (%d, NULL, '%s', NULL, '%s')", count, title,
                       instance));
    }
    // A fatal failure here leaves only this helper, not the test that called it. Only the
    // migration test passes a port, because it alone connects to its containers.
    void start(const std::string& title, int n, int port = 0) {
        ASSERT_EQ(testing::startStandinContainer(title, n, port), "") << title << " " << n;
    }
    std::string at(const std::string& hostFile) const { return root_.at(hostFile); }
    std::string marker(const std::string& container) const {
        return at("/tmp/kvar-drain-" + container);
    }
    std::string frontMarker(const std::string& title) const {
        return at("/tmp/kvar-angie-drain-" + title);
    }
    std::string front(const std::string& title) const {
        return at("/etc/angie/http.d/angie-kvar-" + title + ".conf");
    }
    // Writes the config together with the hash file that belongs beside it. The migration test
    // expects both to be removed; tests that keep the front compare the config's text to show that
    // it was left alone.
    void writeFront(const std::string& title) {
        writeAll(front(title), "# front of " + title + "\n");
        writeAll(front(title) + ".hash", std::string(64, 'a'));
    }
    // One entry per recorded line, in call order. An empty record gives an empty list, which is
    // how tests state that there was no reload.
    Lines systemctlCalls() const {
        Lines out;
        std::istringstream in(readText(at("/standins/systemctl.calls")));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    // The engine's networks of one container: compose names them after its directory.
    Lines networksOf(const std::string& title, int n) const {
        Lines out;
        // For client sc and number 3 the prefix is sc-kvar-agent003_. The closing underscore ends
        // the number, so a longer number with the same first digits does not match.
        std::string project = strf("%s-kvar-agent%03d_", title, n);
        for (const std::string& net : engine_->networkNames())
            if (net.starts_with(project)) out.push_back(net);
        return out;
    }
    std::string compose(const std::string& title, int n) const {
        return at(
            strf("/home/install/kvar/%s/%s-kvar-agent%03d/docker-compose.yml", title, title, n));
    }

    // Plain DrainE2E tests keep this default; DrainBothWays replaces it with the test's parameter.
    StatusWay way_ = StatusWay::Commands;
    SandboxRoot root_;
    DockerStandins standins_;
    EnvOverride env_;
    std::unique_ptr<DockerEngine> engine_;
    std::unique_ptr<PgSandbox> pg_;
    std::string host_;
};

// The drains ask the engine which containers exist and run: both ways of asking end the same.
class DrainBothWays : public DrainE2E, public ::testing::WithParamInterface<StatusWay> {
  protected:
    void SetUp() override {
        // Set ahead of the body because run() reads it to build the environment and to decide
        // whether docker ps calls are allowed.
        way_ = GetParam();
        DrainE2E::SetUp();
    }
};

// Repeats each TEST_P once per way of asking, with the way in the test's name.
INSTANTIATE_TEST_SUITE_P(StatusWays, DrainBothWays, ::testing::ValuesIn(testing::kStatusWays),
                         testing::statusWayName);

TEST_P(DrainBothWays, ScaleDownFromThreeToTwoRemovesTheThirdAfterNinetySeconds) {
    addClient("sc", 2, "i1");
    for (int n = 1; n <= 3; ++n) start("sc", n);
    int64_t before = nowSeconds();
    // Started 30 seconds ago with a limit of 90, so 60 seconds are left and the first run must not
    // remove the container.
    writeAll(marker("kvar_sc_003"), strf("%d,false", before - 30));

    BinaryRun first = run();
    int64_t took = nowSeconds() - before;
    EXPECT_TRUE(first.has("    → Найдены drain-маркеры, обрабатываю")) << first.stderrText;
    // The lower bound allows for the time the run itself took, plus one second for rounding. If it
    // took 2 seconds, 57 to 60 are accepted.
    EXPECT_EQ(countdowns(first,
                         "  ○ Контейнер kvar_sc_003 в процессе drain [масштабирование] "
                         "(осталось ",
                         60 - took - 1, 60),
              1)
        << first.stderrText;
    EXPECT_EQ(engine_->containerState("kvar_sc_003"), "running");
    // Fatal, because front() is called on such a list below and needs an entry.
    for (int n = 1; n <= 3; ++n)
        ASSERT_EQ(networksOf("sc", n).size(), 1u) << engine_->docker({"network", "ls"}).output;
    // Remembers the networks of the two containers that stay, so that the second run can be shown
    // to remove the third's network and no other.
    Lines kept = networksOf("sc", 1);
    kept.push_back(networksOf("sc", 2).front());

    // Now 95 seconds old and so past the limit of 90, which makes this run the one that removes
    // the container.
    writeAll(marker("kvar_sc_003"), strf("%d,false", nowSeconds() - 95));
    BinaryRun second = run();
    EXPECT_TRUE(second.has("  ✓ Контейнер kvar_sc_003 остановлен и удалён")) << second.stderrText;
    // Taken down with its network and volumes; nothing else of the engine changed.
    Lines acts;
    // Status queries are left out, since whether docker ps is used depends on the way of asking.
    // The remaining list has to be the same for both ways.
    for (const std::string& c : standins_.calls())
        if (!c.starts_with("docker ps ")) acts.push_back(c);
    // Comparing the whole list proves that a single changing command was given, and that it named
    // the third container's compose file.
    EXPECT_EQ(acts, Lines{"docker-compose -f " + compose("sc", 3) + " down -v"});
    EXPECT_EQ(engine_->containerNames(), (Lines{"kvar_sc_001", "kvar_sc_002"}));
    EXPECT_EQ(engine_->networkNames(), kept);
    EXPECT_TRUE(second.has("  ✓ Удалена директория: " +
                           at("/home/install/conf/kvar-nginx/sc/kvar-agent003")));
    // Two containers remain, so the directories shared by the client must not be cleaned up.
    EXPECT_FALSE(
        second.has("  ✓ У клиента sc не осталось контейнеров, удаляем директории клиента"));
    // An empty state means that the engine no longer knows the container, as opposed to one that
    // is merely stopped.
    EXPECT_EQ(engine_->containerState("kvar_sc_003"), "");
    EXPECT_FALSE(fs::exists(marker("kvar_sc_003")));
    EXPECT_FALSE(fs::exists(at("/home/install/kvar/sc/sc-kvar-agent003")));
    EXPECT_FALSE(fs::exists(at("/var/log/kvar_nginx/sc/kvar-agent003")));
    for (const char* name : {"kvar_sc_001", "kvar_sc_002"})
        EXPECT_EQ(engine_->containerState(name), "running") << name;
    EXPECT_TRUE(fs::exists(at("/home/install/kvar/sc/sc-kvar-agent001")));
    EXPECT_TRUE(fs::exists(at("/home/install/conf/kvar-nginx/sc/kvar-agent002")));
}

TEST_P(DrainBothWays, MigrationMarksWaitsAnHourAndRemovesEverything) {
    // Instance i9 is not this host's, so both containers are to migrate although their number
    // matches the count.
    addClient("mv", 2, "i9");
    int ports[] = {testing::pickFreePort(), 0};
    start("mv", 1, ports[0]);
    // Picked only after the first container has taken its port, so the same port cannot be handed
    // out twice.
    ports[1] = testing::pickFreePort();
    start("mv", 2, ports[1]);
    writeFront("mv");
    // Shows that the port answers at the start; otherwise the refusals checked at the end would
    // prove nothing.
    ASSERT_TRUE(testing::acceptsOnLoopback(ports[0]));

    int64_t before = nowSeconds();
    BinaryRun first = run();
    int64_t after = nowSeconds();
    // The marker is written during the run and the time left is read later in it.
    int64_t leastLeft = 3600 - (after - before) - 1;
    EXPECT_TRUE(first.has("    ⚠ Клиент mv не должен быть на этом хосте (waf_instance='i9')"))
        << first.stderrText;
    EXPECT_TRUE(first.has("      ✓ Контейнер kvar_mv_001 помечен для drain (миграция)"));
    EXPECT_TRUE(first.has("      ✓ Контейнер kvar_mv_002 помечен для drain (миграция)"));
    EXPECT_TRUE(first.has("      ✓ Angie конфиг помечен для удаления"));
    EXPECT_TRUE(first.has("✓ Помечено для миграции: 2 контейнеров"));
    for (const char* name : {"kvar_mv_001", "kvar_mv_002"}) {
        std::string m = readText(marker(name));
        ASSERT_TRUE(m.ends_with(",true")) << m;
        // stoll reads the leading digits and stops at the comma, so the flag does not get in the
        // way.
        int64_t t = std::stoll(m);
        EXPECT_TRUE(t >= before && t <= after) << m;
        // If the run took 4 seconds, leastLeft is 3600 - 4 - 1 = 3595, and a reported time from
        // 3595 to 3600 is accepted.
        EXPECT_EQ(countdowns(first,
                             std::string("  ○ Контейнер ") + name +
                                 " в процессе drain [миграция] (осталось ",
                             leastLeft, 3600),
                  1)
            << first.stderrText;
    }
    // The sweep's front drain and the driver's own both report the time left.
    EXPECT_EQ(countdowns(first, "  ○ Конфиг Angie для mv в процессе drain [миграция] (осталось ",
                         leastLeft, 3600),
              2);
    // Marked only: both still run and serve.
    for (const char* name : {"kvar_mv_001", "kvar_mv_002"})
        EXPECT_EQ(engine_->containerState(name), "running") << name;
    EXPECT_TRUE(testing::acceptsOnLoopback(ports[0]));
    EXPECT_TRUE(testing::acceptsOnLoopback(ports[1]));
    // The config is still in place after marking, so there is nothing to reload yet.
    EXPECT_EQ(systemctlCalls(), Lines{});

    // An hour later.
    int64_t old = nowSeconds() - 3601;
    // One second past the limit of 3600. Both container markers and the front's are aged together,
    // so that a single run finishes the whole migration.
    writeAll(marker("kvar_mv_001"), strf("%d,true", old));
    writeAll(marker("kvar_mv_002"), strf("%d,true", old));
    writeAll(frontMarker("mv"), strf("%d", old));
    BinaryRun second = run();
    for (const char* name : {"kvar_mv_001", "kvar_mv_002"}) {
        EXPECT_TRUE(second.has(std::string("  → Клиент mv не принадлежит этому хосту, удаляю "
                                           "контейнер ") +
                               name))
            << second.stderrText;
        EXPECT_EQ(engine_->containerState(name), "");
        EXPECT_FALSE(fs::exists(marker(name)));
    }
    // Asks the ports themselves, independently of the engine's answer, whether something still
    // serves there.
    EXPECT_FALSE(testing::acceptsOnLoopback(ports[0]));
    EXPECT_FALSE(testing::acceptsOnLoopback(ports[1]));
    EXPECT_EQ(engine_->containerNames(), Lines{});
    EXPECT_EQ(engine_->networkNames(), Lines{});
    EXPECT_TRUE(second.has("  ✓ У клиента mv не осталось контейнеров, удаляем директории клиента"));
    EXPECT_TRUE(second.has("  → Клиент mv не принадлежит этому хосту, удаляю конфиг"));
    EXPECT_TRUE(second.has("  ✓ Конфиг Angie удалён: " + front("mv")));
    EXPECT_FALSE(fs::exists(at("/home/install/kvar/mv")));
    EXPECT_FALSE(fs::exists(at("/home/install/conf/kvar-nginx/mv")));
    EXPECT_FALSE(fs::exists(front("mv")));
    EXPECT_FALSE(fs::exists(front("mv") + ".hash"));
    EXPECT_FALSE(fs::exists(frontMarker("mv")));
    // One reload in total, although two containers and a config were removed.
    EXPECT_EQ(systemctlCalls(), Lines{"systemctl reload angie"});

    // A further run finds nothing to do. The record still holds the one reload from the second
    // run, so this run added none.
    BinaryRun third = run();
    EXPECT_TRUE(third.has("  Нет клиентов требующих обработки")) << third.stderrText;
    EXPECT_EQ(systemctlCalls(), Lines{"systemctl reload angie"});
}

TEST_P(DrainBothWays, ClientBackOnItsHostCancelsTheEndOfItsDrains) {
    addClient("back", 1, "i1");
    start("back", 1);
    start("back", 2);
    writeFront("back");
    // At 3700 seconds both drains are past the hour and due for removal. What stops them is that
    // the client's instance is i1 again.
    int64_t old = nowSeconds() - 3700;
    writeAll(marker("kvar_back_002"), strf("%d,true", old));
    writeAll(frontMarker("back"), strf("%d", old));

    BinaryRun r = run();
    EXPECT_TRUE(
        r.has("  ⚠ Клиент back снова принадлежит этому хосту, ОТМЕНЯЮ удаление "
              "контейнера kvar_back_002"))
        << r.stderrText;
    EXPECT_TRUE(r.has("  ⚠ Клиент back снова принадлежит этому хосту, ОТМЕНЯЮ удаление конфига"));
    // Number 002 is above the client's count of 1, yet this run is also expected not to replace
    // the cancelled marker with one for scaling down.
    EXPECT_FALSE(fs::exists(marker("kvar_back_002")));
    EXPECT_FALSE(fs::exists(frontMarker("back")));
    EXPECT_EQ(engine_->containerState("kvar_back_002"), "running");
    EXPECT_EQ(readText(front("back")), "# front of back\n");
    EXPECT_EQ(systemctlCalls(), Lines{});
}

TEST_F(DrainE2E, UnparsableMarkersOfEitherKind) {
    addClient("odd", 1, "i1");
    start("odd", 1);
    start("odd", 2);
    writeFront("odd");
    // The container marker has no number at all. The front marker has the form of a container
    // marker, with a flag that a front marker does not carry.
    writeAll(marker("kvar_odd_002"), "garbage");
    writeAll(frontMarker("odd"), "42,true");

    int64_t before = nowSeconds();
    BinaryRun r = run();
    EXPECT_TRUE(r.has("  Контейнер kvar_odd_002 больше не нужен, помечаем для drain"))
        << r.stderrText;
    EXPECT_TRUE(r.has("  ✓ Контейнер kvar_odd_002 помечен для drain, удаление через 90 сек"));
    std::string m = readText(marker("kvar_odd_002"));
    ASSERT_TRUE(m.ends_with(",false")) << m;
    // A start no earlier than the run proves that the unreadable marker was replaced and the 90
    // seconds began anew.
    EXPECT_GE(std::stoll(m), before);
    // The front marker is skipped, silently, and left as it is, with the front file.
    for (const auto& l : r.lines) EXPECT_EQ(l.find("Конфиг Angie для odd"), std::string::npos) << l;
    // Unlike the container marker, this one is not rewritten, so the front's drain neither ends
    // nor starts again.
    EXPECT_EQ(readText(frontMarker("odd")), "42,true");
    EXPECT_EQ(readText(front("odd")), "# front of odd\n");
    EXPECT_EQ(engine_->containerState("kvar_odd_002"), "running");
    EXPECT_EQ(systemctlCalls(), Lines{});
}

TEST_F(DrainE2E, PlantedLinksAtMarkerPathsLeaveTheirTargetsUntouched) {
    addClient("lk", 1, "i1");
    start("lk", 1);
    // With a count of 1 this container is surplus, so the run has a reason to write a marker at
    // exactly the path where the link is planted.
    start("lk", 2);
    writeFront("lk");
    // The targets exist before the links do, and each contains its own path, so a write through a
    // link or a mix-up of targets would show in the text.
    for (const char* t : {"/etc/precious2", "/etc/precious3", "/etc/precious-front"})
        writeAll(at(t), std::string("keep ") + t);
    fs::create_symlink(at("/etc/precious2"), marker("kvar_lk_002"));
    fs::create_symlink(at("/etc/precious3"), marker("kvar_lk_003"));  // no such container
    fs::create_symlink(at("/etc/precious-front"), frontMarker("lk"));

    BinaryRun r = run();
    // A link at a marker path is no marker: logged, then treated as absent, never followed.
    for (const std::string& path :
         {marker("kvar_lk_002"), marker("kvar_lk_003"), frontMarker("lk")})
        EXPECT_EQ(std::count(r.lines.begin(), r.lines.end(),
                             "  ⚠ Маркер drain \"" + path +
                                 "\" не принят (символическая ссылка), считается отсутствующим"),
                  1)
            << path << "\n"
            << r.stderrText;
    // Guards against the run treating a link as a stale marker and deleting it, above all for 003,
    // which has no container.
    for (const auto& l : r.lines) {
        EXPECT_FALSE(l.starts_with("  Удаляю файл-маркер")) << l;
    }
    for (const char* t : {"/etc/precious2", "/etc/precious3", "/etc/precious-front"})
        EXPECT_EQ(readText(at(t)), std::string("keep ") + t);
    // The links themselves must survive too: replacing one with a regular file would leave its
    // target intact and still be wrong here.
    EXPECT_TRUE(fs::is_symlink(marker("kvar_lk_002")));
    EXPECT_TRUE(fs::is_symlink(marker("kvar_lk_003")));
    EXPECT_TRUE(fs::is_symlink(frontMarker("lk")));
    EXPECT_EQ(readText(front("lk")), "# front of lk\n");
    // The surplus container keeps running: a refused marker must not be taken for a drain that has
    // expired.
    EXPECT_EQ(engine_->containerState("kvar_lk_002"), "running");
    EXPECT_EQ(systemctlCalls(), Lines{});
}

}  // namespace
}  // namespace kvar
