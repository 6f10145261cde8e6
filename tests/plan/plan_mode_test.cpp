// Plan mode's recorder and report: which commands run and which are only recorded, the
// containers and ports their effects leave for the later questions of the same plan, how a
// command reads as a shell line, and which recorded file changes the report shows.
#include "plan/plan_mode.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "containers/docker.h"
#include "core/fs.h"
#include "core/fs_overlay.h"
#include "kvar/compose.h"
#include "plan/unified_diff.h"
#include "ports/port_probe.h"
#include "support/temp_root.h"
#include "support/text_files.h"

namespace kvar {
namespace {

namespace fs = std::filesystem;
using testing::readText;
using testing::writeText;

// The overlay and the recorder installed as a plan installs them, for one test.
class PlanFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        oldOverlay_ = setFsOverlay(&overlay_);
        oldRunner_ = setCommandRunner(&recorder_);
        oldSeam_ = setPlanSeam(&recorder_);
    }
    void TearDown() override {
        setPlanSeam(oldSeam_);
        setCommandRunner(oldRunner_);
        setFsOverlay(oldOverlay_);
    }
    testing::TempRoot root_;
    const std::string dir_ = root_.root();
    FsOverlay overlay_;
    PlanRecorder recorder_;

  private:
    FsOverlay* oldOverlay_ = nullptr;
    CommandRunner* oldRunner_ = nullptr;
    PlanSeam* oldSeam_ = nullptr;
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

// The compose file as the writer makes it, written into the plan's overlay as a pass would
// write it; up and down of it, then the docker commands of a forced removal.
TEST_F(PlanFixture, ComposeCommandsModelTheContainerAndItsPorts) {
    ComposeData d;
    d.ClientTitle = "acme";
    d.ContainerNum = 2;
    d.DockerImage = "img:1";
    d.KVARConfig = "secret";
    d.WorkerProcesses = 1;
    d.WorkerConnections = 10;
    d.SortedHTTPPorts = {{80, 20081}, {8080, 20082}};
    d.SortedHTTPSPorts = {{443, 30081}};
    std::string compose = dir_ + "/docker-compose.yml";
    ASSERT_FALSE(writeFileAtomic(compose, renderDockerCompose(d)));
    ASSERT_FALSE(fs::exists(compose)) << "the overlay holds it";
    const std::string name = "kvar_acme_002";
    const std::set<int64_t> ports = {20081, 20082, 30081};

    EXPECT_FALSE(recorder_.container(name));
    EXPECT_FALSE(recorder_.portListening(20081));
    EXPECT_TRUE(composeUp(compose, dir_).planned);
    ContainerStatus up = checkContainerStatus(name);
    EXPECT_TRUE(up.exists && up.running);
    for (int64_t p : ports) EXPECT_TRUE(checkPortListening("127.0.0.1", p)) << p;
    std::set<int64_t> used = {40000};
    recorder_.adjustUsedPorts(used);
    EXPECT_EQ(used, (std::set<int64_t>{20081, 20082, 30081, 40000}));

    EXPECT_TRUE(composeDownVolumes(compose, dir_).planned);
    ContainerStatus down = checkContainerStatus(name);
    EXPECT_FALSE(down.exists || down.running);
    for (int64_t p : ports) EXPECT_FALSE(checkPortListening("127.0.0.1", p)) << p;
    recorder_.adjustUsedPorts(used);
    EXPECT_EQ(used, (std::set<int64_t>{40000}));

    EXPECT_FALSE(forceRemoveContainer("kvar_other_001"));
    EXPECT_FALSE(checkContainerStatus("kvar_other_001").exists);
    EXPECT_EQ(recorder_.commandCount(), 4);
    EXPECT_EQ(recorder_.steps()[0].text,
              "cd " + dir_ + " && docker-compose -f " + compose + " up -d");
    EXPECT_EQ(recorder_.steps()[3].text, "docker rm -f kvar_other_001");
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
// a directory that exists.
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
                       unifiedDiff(d + "/gone", "bye\n", std::nullopt) +
                       unifiedDiff(d + "/tree/a", "1\n", std::nullopt) +
                       unifiedDiff(d + "/tree/sub/b", "2\n", std::nullopt) + "- directory " + d +
                       "/tree/sub\n" + "- directory " + d + "/tree\n" + "+ link " + d +
                       "/link -> ../x\n" + "- link " + d + "/oldlink -> changed\n";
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

}  // namespace
}  // namespace kvar
