// Plan mode's recorder and report: which commands run and which are only recorded, the
// containers and ports their effects leave for the later questions of the same plan, how a
// command reads as a shell line, and which recorded file changes the report shows.
#include "plan/plan_mode.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "containers/compose_services.h"
#include "containers/docker.h"
#include "core/fs.h"
#include "core/fs_overlay.h"
#include "front/front_file.h"
#include "kvar/compose.h"
#include "plan/unified_diff.h"
#include "ports/port_door.h"
#include "resources/api_client.h"
#include "resources/recording_clock.h"
#include "support/api_stub.h"
#include "support/log_capture.h"
#include "support/temp_root.h"
#include "support/text_files.h"

namespace kvar {
namespace {

namespace fs = std::filesystem;
using testing::readText;
using testing::writeText;

// A plan's doors installed together as a plan installs them, for one test.
class PlanFixture : public ::testing::Test {
  protected:
    void SetUp() override { installed_.emplace(plan_.doors()); }
    void TearDown() override { installed_.reset(); }
    testing::TempRoot root_;
    const std::string dir_ = root_.root();
    PlanDoors plan_;
    FsOverlay& overlay_ = plan_.overlay;
    PlanRecorder& recorder_ = plan_.recorder;

    // Whether the plan's port door says `port` listens.
    bool listens(int64_t port) { return portDoor().listening("127.0.0.1", {port}).front(); }

  private:
    std::optional<DoorScope> installed_;
};

TEST_F(PlanFixture, StateChangingCommandsAreRecordedNotRun) {
    std::string made = dir_ + "/made";
    CommandResult r = runCommand(Command{"touch", {made}, dir_, true});
    EXPECT_TRUE(r.planned);
    EXPECT_FALSE(r.error);
    EXPECT_FALSE(fs::exists(made));
    ASSERT_EQ(recorder_.steps().size(), 1u);
    EXPECT_TRUE(recorder_.steps()[0].command);
    EXPECT_EQ(recorder_.steps()[0].text, "cd " + dir_ + " && touch " + made);
    EXPECT_EQ(recorder_.commandCount(), 1);
}

// Every command that changes something is logged once as not run, by the recorder, and no
// caller claims what it would have done: the callers have no plan branch of their own.
TEST_F(PlanFixture, EachRecordedCommandIsLoggedOnceAsNotRun) {
    std::string compose = dir_ + "/docker-compose.yml";
    noteComposeService(compose, {"kvar_acme_001", {20081}});
    struct Case {
        const char* name;
        std::function<void()> call;
        std::vector<std::string> commands;
    } cases[] = {
        {"ReloadAngie", [] { reloadAngie(); }, {"systemctl reload angie"}},
        {"StartContainer",
         [&] { startContainer(StartOf::Stopped, "kvar_acme_001", compose, dir_); },
         {"cd " + dir_ + " && docker-compose -f " + compose + " up -d"}},
        {"TestAndReloadInContainer",
         [] {
             EXPECT_FALSE(runConfigTest("kvar_acme_001").error);
             EXPECT_FALSE(reloadNginx("kvar_acme_001"));
         },
         {"docker exec kvar_acme_001 /opt/kvar/bin/kvar-nginx -t -c /opt/kvar/conf/nginx.conf",
          "docker exec kvar_acme_001 /opt/kvar/bin/kvar-nginx -s reload"}},
        {"ForcedRemoval",
         [] { EXPECT_FALSE(forceRemoveContainer("kvar_acme_009")); },
         {"docker stop -t 10 kvar_acme_009", "docker rm -f kvar_acme_009"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::LogCapture log;
        c.call();
        std::vector<std::string> notRun;
        for (const std::string& l : log.lines()) {
            if (l.starts_with("  → План: ")) notRun.push_back(l);
            for (const char* claim : {"✓", "Вывод", "валидна", "перезагружен", "запущен"})
                EXPECT_EQ(l.find(claim), std::string::npos) << l;
        }
        std::vector<std::string> want;
        for (const std::string& cmd : c.commands)
            want.push_back("  → План: команда не выполнялась: " + cmd);
        EXPECT_EQ(notRun, want);
    }
}

TEST_F(PlanFixture, ReadOnlyCommandsRunForReal) {
    CommandResult r = runCommand(Command{"ss", {"-tuln"}, "", false});
    EXPECT_FALSE(r.planned);
    EXPECT_FALSE(r.error) << r.error->text();
    EXPECT_NE(r.output.find("Local Address"), std::string::npos) << r.output;
    EXPECT_TRUE(recorder_.steps().empty());
    EXPECT_TRUE(readOnlyCommand(Command{"docker", {"ps", "-a"}, "", false}));
    EXPECT_FALSE(readOnlyCommand(Command{"docker", {"exec", "kvar_a_001", "ps"}, "", false}));
    EXPECT_FALSE(readOnlyCommand(Command{"docker-compose", {"ps"}, "", false}));
}

ComposeData composeData(int64_t n, std::vector<SortedPortMapping> http,
                        std::vector<SortedPortMapping> https = {}) {
    ComposeData d;
    d.ClientTitle = "acme";
    d.ContainerNum = n;
    d.DockerImage = "img:1";
    d.KVARConfig = "secret";
    d.WorkerProcesses = 1;
    d.WorkerConnections = 10;
    d.SortedHTTPPorts = std::move(http);
    d.SortedHTTPSPorts = std::move(https);
    return d;
}

// Up of a compose file the writer wrote in this run, then down of it, then the docker commands
// of a forced removal: the container and its ports come from the writer's data.
TEST_F(PlanFixture, ComposeCommandsModelTheContainerAndItsPorts) {
    std::string compose = dir_ + "/docker-compose.yml";
    ASSERT_FALSE(writeFileAtomic(compose, renderDockerCompose(composeData(
                                              2, {{80, 20081}, {8080, 20082}}, {{443, 30081}}))));
    noteComposeService(compose, {"kvar_acme_002", {20081, 20082, 30081}});
    ASSERT_FALSE(fs::exists(compose)) << "the overlay holds it";
    const std::string name = "kvar_acme_002";
    const std::set<int64_t> ports = {20081, 20082, 30081};

    EXPECT_FALSE(recorder_.container(name));
    EXPECT_FALSE(recorder_.portListening(20081));
    EXPECT_TRUE(composeUp(compose, dir_).planned);
    ContainerStatus up = checkContainerStatus(name);
    EXPECT_TRUE(up.exists && up.running);
    for (int64_t p : ports) EXPECT_TRUE(listens(p)) << p;
    std::set<int64_t> used = {40000};
    recorder_.adjustUsedPorts(used);
    EXPECT_EQ(used, (std::set<int64_t>{20081, 20082, 30081, 40000}));

    EXPECT_TRUE(composeDownVolumes(compose, dir_).planned);
    ContainerStatus down = checkContainerStatus(name);
    EXPECT_FALSE(down.exists || down.running);
    for (int64_t p : ports) EXPECT_FALSE(listens(p)) << p;
    recorder_.adjustUsedPorts(used);
    EXPECT_EQ(used, (std::set<int64_t>{40000}));

    EXPECT_FALSE(forceRemoveContainer("kvar_other_001"));
    EXPECT_FALSE(checkContainerStatus("kvar_other_001").exists);
    EXPECT_EQ(recorder_.commandCount(), 4);
    EXPECT_EQ(recorder_.steps()[0].text,
              "cd " + dir_ + " && docker-compose -f " + compose + " up -d");
    EXPECT_EQ(recorder_.steps()[3].text, "docker rm -f kvar_other_001");
}

// A host's port door that records what it is asked and answers from a table.
class AnsweringPorts : public PortDoor {
  public:
    std::set<int64_t> inUse;
    std::set<int64_t> listeningPorts;
    std::vector<std::vector<int64_t>> asked;
    Result<std::set<int64_t>> usedPorts() override { return inUse; }
    Result<std::map<int64_t, std::string>> holders() override {
        return std::map<int64_t, std::string>{{20081, "docker-proxy"}};
    }
    std::vector<bool> listening(const std::string&, const std::vector<int64_t>& ports) override {
        asked.push_back(ports);
        std::vector<bool> out;
        for (int64_t p : ports) out.push_back(listeningPorts.count(p) != 0);
        return out;
    }
};

// The plan's ports: the model answers for the ports of the containers the plan brought up or
// took down, the host for every other one, each answer in the place of its port.
TEST_F(PlanFixture, PlanPortsAnswerFromTheModelElseFromTheHost) {
    std::string compose = dir_ + "/docker-compose.yml";
    ASSERT_FALSE(writeFileAtomic(compose, renderDockerCompose(composeData(1, {{80, 20081}}))));
    noteComposeService(compose, {"kvar_acme_001", {20081}});
    ASSERT_TRUE(composeUp(compose, dir_).planned);
    std::string other = dir_ + "/other.yml";
    writeText(other, renderDockerCompose(composeData(2, {{80, 20091}})));
    ASSERT_TRUE(composeDown(other, dir_).planned);

    AnsweringPorts host;
    host.inUse = {20091, 40000};
    host.listeningPorts = {20091, 40000};
    PlanPorts plan(host, recorder_);

    EXPECT_EQ(plan.listening("127.0.0.1", {40000, 20081, 20091, 70000, 40001}),
              (std::vector<bool>{true, true, false, false, false}));
    EXPECT_EQ(host.asked, (std::vector<std::vector<int64_t>>{{40000, 40001}}));
    host.asked.clear();
    EXPECT_EQ(plan.listening("127.0.0.1", {20081}), std::vector<bool>{true});
    EXPECT_TRUE(host.asked.empty()) << "a port the model answers for is not probed";
    Result<std::set<int64_t>> used = plan.usedPorts();
    ASSERT_TRUE(used);
    EXPECT_EQ(*used, (std::set<int64_t>{20081, 40000}));
    Result<std::map<int64_t, std::string>> holders = plan.holders();
    ASSERT_TRUE(holders);
    EXPECT_EQ(holders->size(), 1u);
}

// A recreation on new ports: the plan rewrites the compose file, then takes the container down
// and up. Down frees the ports the running container holds (those of the file on the host),
// not the new ones; up takes the new ones. A later allocation sees what it sees after the pass.
TEST_F(PlanFixture, RecreationFreesTheOldPortsAndTakesTheNew) {
    std::string compose = dir_ + "/docker-compose.yml";
    writeText(compose, renderDockerCompose(composeData(1, {{80, 20081}, {8080, 20082}})));
    ASSERT_FALSE(writeFileAtomic(compose, renderDockerCompose(composeData(1, {{80, 20091}}))));
    noteComposeService(compose, {"kvar_acme_001", {20091}});

    std::set<int64_t> used = {20081, 20082, 40000};  // as the host's `ss` shows them
    EXPECT_TRUE(composeDown(compose, dir_).planned);
    recorder_.adjustUsedPorts(used);
    EXPECT_EQ(used, (std::set<int64_t>{40000}));
    EXPECT_FALSE(checkContainerStatus("kvar_acme_001").exists);
    EXPECT_TRUE(composeUp(compose, dir_).planned);
    recorder_.adjustUsedPorts(used);
    EXPECT_EQ(used, (std::set<int64_t>{20091, 40000}));
    EXPECT_TRUE(checkContainerStatus("kvar_acme_001").running);
    EXPECT_FALSE(listens(20081));
}

// The writer notes what it wrote the file from: the container the text names and its ports.
TEST_F(PlanFixture, ComposeWriterNotesItsService) {
    ClientInfo client;
    client.ClientTitle = "acme";
    client.ContainersCount = 1;
    Config cfg;
    ResourceData res;
    res.L7ResourceID = 7;
    PortMapping m;
    m.HTTPPorts = {{80, 20101}};
    m.HTTPSPorts = {{443, 20102}};
    std::string compose = dir_ + "/noted.yml";
    ASSERT_TRUE(generateDockerCompose(compose, "acme", client, 3, {res}, cfg, {m}).has_value());
    std::optional<ComposeService> s = composeService(compose);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->container, "kvar_acme_003");
    EXPECT_EQ(s->localPorts, (std::vector<int64_t>{20101, 20102}));
    Result<std::string> text = readFile(compose);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("container_name: kvar_acme_003\n"), std::string::npos);
    EXPECT_NE(text->find("- 127.0.0.1:20101:80/tcp\n"), std::string::npos);
    EXPECT_NE(text->find("- 127.0.0.1:20102:443/tcp\n"), std::string::npos);
}

// Waits for outside systems are waited in a plan (an API retried after its back-off), waits for
// a recorded command's effect are not.
TEST(PlanClockWaits, OutsideWaitsOnlyThoseForOwnCommandsSkipped) {
    testing::RecordingClock base;
    PlanClock plan(base);
    plan.sleep(std::chrono::seconds(4));
    plan.waitForOwnCommand(std::chrono::seconds(5));
    EXPECT_EQ(base.sleeps, (std::vector<Clock::duration>{std::chrono::seconds(4)}));
    // A pass waits for both.
    base.waitForOwnCommand(std::chrono::seconds(5));
    EXPECT_EQ(base.sleeps.size(), 2u);
}

TEST(CommandLine, QuotesWhatAShellWouldRead) {
    struct Case {
        Command cmd;
        std::string want;
    } cases[] = {
        {{"systemctl", {"reload", "angie"}, "", true}, "systemctl reload angie"},
        {{"docker-compose", {"-f", "/a b/c.yml", "up", "-d"}, "/a b", true},
         "cd '/a b' && docker-compose -f '/a b/c.yml' up -d"},
        {{"docker", {"exec", "kvar_x_001", "/opt/kvar/bin/kvar-nginx", "-s", "reload"}, "", true},
         "docker exec kvar_x_001 /opt/kvar/bin/kvar-nginx -s reload"},
        {{"echo", {"it's", "$HOME", "a;b", ""}, "", true}, "echo 'it'\\''s' '$HOME' 'a;b' ''"},
    };
    for (const Case& c : cases) EXPECT_EQ(commandLine(c.cmd), c.want);
}

// What the report shows for each kind of recorded change, in the order the plan made them,
// and what it leaves out: a file rewritten with its own bytes, a temporary file renamed away,
// a directory that exists. The files inside a removed directory are shown by size only.
TEST(FileChangesReport, ShowsEachChangeOnceInOrder) {
    testing::TempRoot root;
    const std::string d = root.root();
    writeText(d + "/same", "s\n");
    writeText(d + "/changed", "a\nb\n");
    writeText(d + "/gone", "bye\n");
    writeText(d + "/tree/a", "1\n");
    writeText(d + "/tree/sub/b", "2\n");
    fs::create_symlink("changed", d + "/oldlink");

    FsOverlay overlay;
    FsOverlay* before = setFsOverlay(&overlay);
    ASSERT_FALSE(writeFileAtomic(d + "/same", "s\n"));
    ASSERT_FALSE(writeFileAtomic(d + "/changed.tmp", "a\nc\n"));
    ASSERT_FALSE(renameFile(d + "/changed.tmp", d + "/changed"));
    ASSERT_FALSE(mkdirAll(d + "/new/dir"));
    ASSERT_FALSE(writeFileInPlace(d + "/new/dir/f", "n\n"));
    ASSERT_TRUE(removeFile(d + "/gone").value_or(false));
    ASSERT_FALSE(removeTree(d + "/tree"));
    ASSERT_FALSE(createSymlink("../x", d + "/link"));
    ASSERT_TRUE(removeFile(d + "/oldlink").value_or(false));
    ASSERT_FALSE(mkdirAll(d));
    FileChanges got = describeFileChanges(overlay);
    setFsOverlay(before);

    std::string want = unifiedDiff(d + "/changed", "a\nb\n", "a\nc\n") + "+ directory " + d +
                       "/new\n" + "+ directory " + d + "/new/dir\n" +
                       unifiedDiff(d + "/new/dir/f", std::nullopt, "n\n") +
                       unifiedDiff(d + "/gone", "bye\n", std::nullopt) + "- file " + d +
                       "/tree/a (2 bytes)\n" + "- file " + d + "/tree/sub/b (2 bytes)\n" +
                       "- directory " + d + "/tree/sub\n" + "- directory " + d + "/tree\n" +
                       "+ link " + d + "/link -> ../x\n" + "- link " + d + "/oldlink -> changed\n";
    EXPECT_EQ(got.text, want);
    EXPECT_EQ(got.files, 7);
    // Nothing of it reached the host.
    EXPECT_EQ(readText(d + "/changed"), "a\nb\n");
    EXPECT_TRUE(fs::exists(d + "/gone"));
    EXPECT_TRUE(fs::exists(d + "/tree/sub/b"));
    EXPECT_FALSE(fs::exists(d + "/new"));
    EXPECT_FALSE(fs::exists(d + "/changed.tmp"));
    EXPECT_FALSE(fs::is_symlink(d + "/link"));
}

// An API that fails for a moment: in a plan it is asked again after the pass's back-off, so
// the plan gets the resource the pass would get instead of predicting it skipped.
TEST(PlanClockWaits, APIRetriedAfterItsBackOff) {
    testing::ApiStub stub;
    stub.route("/api/v1/l7/resource/7/global",
               {{503, "busy"},
                {503, "busy"},
                {200, R"({"data":{"result":{"l7ResourceName":"a.example"}}})"}});
    testing::RecordingClock base;
    PlanClock plan(base);
    Clock* old = setClock(&plan);
    Config cfg;
    cfg.APIToken = "t";
    Result<std::string> name = getServerName(7, stub.config(cfg));
    setClock(old);
    ASSERT_TRUE(name) << name.error().text();
    EXPECT_EQ(*name, "a.example");
    EXPECT_EQ(base.sleeps,
              (std::vector<Clock::duration>{std::chrono::seconds(1), std::chrono::seconds(4)}));
}

// The report of changes recorded on `dir`'s host files by `record`, run with an overlay
// installed.
template <typename F>
FileChanges recorded(F record) {
    FsOverlay overlay;
    FsOverlay* before = setFsOverlay(&overlay);
    record();
    setFsOverlay(before);
    return describeFileChanges(overlay);
}

// A drained container's log directory: its files are shown by path and size, never read, so
// that neither the plan's output nor its memory grows with them (the access log here is a
// sparse 2 GiB file, which no test machine could hold in memory twice over). A file the
// program removes by name is shown by size too once it is larger than any it writes, or when
// it is not a regular file.
TEST(FileChangesReport, FilesNotTheProgramsAreShownBySize) {
    testing::TempRoot root;
    const std::string d = root.root();
    const std::string logs = d + "/var/log/kvar_nginx/acme/kvar-agent002";
    writeText(logs + "/error.log", "GET /?token=SECRET-TOKEN\n");
    const off_t big = off_t{2} << 30;
    writeText(logs + "/access.log", "");
    fs::resize_file(logs + "/access.log", static_cast<uintmax_t>(big));
    writeText(d + "/big-marker", std::string((1 << 20) + 1, 'x'));
    writeText(d + "/small-marker", "1700000000\n");
    ASSERT_EQ(::mkfifo((d + "/fifo").c_str(), 0600), 0);

    FileChanges got = recorded([&] {
        ASSERT_FALSE(removeTree(d + "/var/log/kvar_nginx/acme"));
        ASSERT_TRUE(removeFile(d + "/big-marker").value_or(false));
        ASSERT_TRUE(removeFile(d + "/small-marker").value_or(false));
        ASSERT_TRUE(removeFile(d + "/fifo").value_or(false));
    });
    std::string want = "- file " + logs + "/access.log (2147483648 bytes)\n" + "- file " + logs +
                       "/error.log (25 bytes)\n" + "- directory " + logs + "\n" + "- directory " +
                       d + "/var/log/kvar_nginx/acme\n" + "- file " + d +
                       "/big-marker (1048577 bytes)\n" +
                       unifiedDiff(d + "/small-marker", "1700000000\n", std::nullopt) + "- file " +
                       d + "/fifo (0 bytes)\n";
    EXPECT_EQ(got.text, want);
    EXPECT_EQ(got.files, 5);
}

// The pass sets a mode on what stays in place; the plan shows it and counts it as a change,
// and shows nothing when the mode is already the one set.
TEST(FileChangesReport, ModeChangesShow) {
    testing::TempRoot root;
    const std::string d = root.root();
    fs::create_directories(d + "/logs");
    fs::create_directories(d + "/open");
    ASSERT_EQ(::chmod((d + "/logs").c_str(), 0755), 0);
    ASSERT_EQ(::chmod((d + "/open").c_str(), 0777), 0);
    writeText(d + "/f", "x\n");
    ASSERT_EQ(::chmod((d + "/f").c_str(), 0600), 0);

    FileChanges got = recorded([&] {
        ASSERT_FALSE(setMode(d + "/logs", 0777));
        ASSERT_FALSE(setMode(d + "/open", 0777));
        ASSERT_FALSE(setMode(d + "/f", 0644));
    });
    EXPECT_EQ(got.text,
              "~ mode " + d + "/logs 0755 -> 0777\n" + "~ mode " + d + "/f 0600 -> 0644\n");
    EXPECT_EQ(got.files, 2);
}

// The door's reads in a plan of a host file the plan has not touched: as a pass reads, with the
// open flags and the check of the opened file.
TEST(PlanReads, HostFilesAreReadAsThePassReadsThem) {
    testing::TempRoot root;
    const std::string d = root.root();
    ASSERT_EQ(::mkfifo((d + "/site.conf").c_str(), 0600), 0);
    writeText(d + "/real", "content\n");
    fs::create_symlink(d + "/real", d + "/planted");
    FsOverlay overlay;
    FsOverlay* before = setFsOverlay(&overlay);

    // A FIFO read without blocking reads as empty instead of holding the plan.
    ReadOptions nonblock;
    nonblock.flags = O_NONBLOCK;
    Result<std::string> fifo = readFileWith(d + "/site.conf", nonblock);
    // A link is not followed where the pass does not follow it.
    ReadOptions nofollow;
    nofollow.flags = O_NOFOLLOW | O_NONBLOCK;
    Result<std::string> link = readFileWith(d + "/planted", nofollow);
    // The check sees the opened file.
    ReadOptions checked;
    int checks = 0;
    checked.check = [&](const struct stat& st) -> Status {
        ++checks;
        return S_ISREG(st.st_mode) ? Status{} : Status{Error("no file")};
    };
    Result<std::string> real = readFileWith(d + "/real", checked);
    setFsOverlay(before);

    ASSERT_TRUE(fifo) << fifo.error().text();
    EXPECT_EQ(*fifo, "");
    ASSERT_FALSE(link);
    EXPECT_NE(link.error().text().find("too many levels of symbolic links"), std::string::npos)
        << link.error().text();
    ASSERT_TRUE(real);
    EXPECT_EQ(*real, "content\n");
    EXPECT_EQ(checks, 1);
}

}  // namespace
}  // namespace kvar
