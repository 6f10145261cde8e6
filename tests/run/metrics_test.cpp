// The run's metrics file: its text, the carried-over last success, the drain counts, the writes
// at the end of whole runs, and the real promtool and node exporter reading it.
#include "run/metrics.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "containers/docker.h"
#include "core/exec.h"
#include "drain/markers.h"
#include "front/front_file.h"
#include "front/front_reloads.h"
#include "kvar/client.h"
#include "run/version.h"
#include "support/binary_run.h"
#include "support/changelog.h"
#include "support/docker_engine.h"
#include "support/pg_sandbox.h"
#include "support/promtool.h"
#include "support/solidwall_sandbox.h"
#include "support/temp_root.h"
#include "support/text_files.h"

// POSIX leaves this declaration to the program. It hands the test's own environment, PATH
// included, to the exporter process.
extern char** environ;

namespace kvar {
namespace {

using testing::promtoolComplaint;

namespace fs = std::filesystem;
using testing::BinaryRun;
using testing::changelogVersion;
using testing::PgSandbox;
using testing::readText;
using testing::SandboxRoot;
using testing::TempRoot;

// The path as the program knows it. Tests put their temporary root in front of it, and the
// directory must exist beforehand because the program does not create it.
constexpr const char* kDefaultDir = "/var/lib/prometheus/node-exporter";

// Sample lines of a metrics text: series (name with labels) -> value. Comments skipped.
std::map<std::string, double> samples(const std::string& text) {
    std::map<std::string, double> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        // The value follows the last blank, so a blank inside a label value stays part of the
        // series name. For example, `x{a="b c"} 2` gives the key `x{a="b c"}` and the value 2.
        size_t sp = line.rfind(' ');
        out[line.substr(0, sp)] = std::stod(line.substr(sp + 1));
    }
    return out;
}

// Runs promtool on the text; empty on success, else its complaint.
class EnvVar {
  public:
    // Sets the variable for the object's lifetime. The name is kept as a bare pointer, so it has
    // to outlive the object, which string literals do.
    EnvVar(const char* name, const std::string& value) : name_(name) {
        // The old value is copied before setenv, which may invalidate the pointer that getenv
        // returned.
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvVar() {
        // A variable that was unset before is removed again, not left as an empty string, so later
        // tests see the same environment as earlier ones.
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// A report with most figures filled in and differing between neighbours where possible, so that a
// value landing in the wrong series shows up.
RunReport busyReport() {
    RunReport r;
    // A quarter second is exact in binary, so the time survives being printed and parsed without
    // rounding.
    r.FinishedAt = 1767225600.25;
    r.DurationSeconds = 12.5;
    r.Success = true;
    r.LastSuccessAt = 1767225600.25;
    // The order is found, processed, failed: three kvar clients were found, two processed and one
    // failed.
    r.Counters.Clients["kvar"] = {3, 2, 1};
    r.Counters.Clients["unknown"] = {1, 0, 1};
    r.Counters.ResourcesFailed["kvar"] = 3;
    // The order is files changed, tests passed, tests failed, reloads succeeded, reloads failed.
    // The container row therefore means 7 files, 2 passed and 1 failed test, and one reload of
    // each result.
    r.Counters.of(ProxyKind::LuaWAF) = {4, 1, 0, 1, 0};
    r.Counters.of(ProxyKind::Container) = {7, 2, 1, 1, 1};
    r.Counters.of(ProxyKind::Front) = {2, 3, 1, 1, 0};
    r.Counters.FrontReloadsDeferred = 1;
    r.Counters.ContainersNotRunning = 2;
    r.Counters.EngineUnreachable = true;
    // Containers draining for scaling, containers draining for migration, then front files.
    r.Drains = {2, 3, 1};
    return r;
}

TEST(RenderMetrics, EveryFigureLandsInItsSeries) {
    auto s = samples(renderMetrics(busyReport()));
    std::map<std::string, double> want = {
        {"kvar_main_last_run_timestamp_seconds", 1767225600.25},
        {"kvar_main_last_success_timestamp_seconds", 1767225600.25},
        {"kvar_main_last_run_duration_seconds", 12.5},
        {"kvar_main_last_run_success", 1},
        {"kvar_main_clients_found{vendor=\"kvar\"}", 3},
        {"kvar_main_clients_processed{vendor=\"kvar\"}", 2},
        {"kvar_main_clients_failed{vendor=\"kvar\"}", 1},
        {"kvar_main_clients_found{vendor=\"sw\"}", 0},
        {"kvar_main_clients_failed{vendor=\"unknown\"}", 1},
        {"kvar_main_resources_failed{vendor=\"kvar\"}", 3},
        {"kvar_main_resources_failed{vendor=\"sw\"}", 0},
        {"kvar_main_files_changed{proxy=\"lua_waf\"}", 4},
        {"kvar_main_files_changed{proxy=\"container\"}", 7},
        {"kvar_main_files_changed{proxy=\"front\"}", 2},
        {"kvar_main_config_tests{proxy=\"lua_waf\",result=\"passed\"}", 1},
        {"kvar_main_config_tests{proxy=\"container\",result=\"passed\"}", 2},
        {"kvar_main_config_tests{proxy=\"container\",result=\"failed\"}", 1},
        {"kvar_main_reloads{proxy=\"container\",result=\"succeeded\"}", 1},
        {"kvar_main_reloads{proxy=\"container\",result=\"failed\"}", 1},
        {"kvar_main_config_tests{proxy=\"front\",result=\"passed\"}", 3},
        {"kvar_main_config_tests{proxy=\"front\",result=\"failed\"}", 1},
        {"kvar_main_reloads{proxy=\"front\",result=\"succeeded\"}", 1},
        {"kvar_main_front_reloads_deferred", 1},
        {"kvar_main_containers_not_running", 2},
        {"kvar_main_engine_unreachable", 1},
        {"kvar_main_containers_draining{drain=\"scaling\"}", 2},
        {"kvar_main_containers_draining{drain=\"migration\"}", 3},
        {"kvar_main_front_files_draining", 1},
        {"kvar_main_build_info{version=\"" + changelogVersion() + "\"}", 1},
    };
    for (const auto& [series, value] : want) {
        // Presence is asserted first because operator[] would insert a missing series as 0, and
        // the rows that want 0 would then pass without being rendered.
        ASSERT_TRUE(s.contains(series)) << series;
        EXPECT_DOUBLE_EQ(s[series], value) << series;
    }
}

// The program's one version is the changelog's (the package's) and has the x.y.z form that
// Debian and the metrics' label show.
TEST(BuildInfo, VersionIsTheChangelogsTopEntry) {
    std::string v(programVersion());
    EXPECT_EQ(v, changelogVersion());
    int parts = 0;
    // Cuts one part off the front per turn: "1.2.3" gives "1", "2" and "3", hence three parts. A
    // trailing dot as in "1.2." leaves nothing after the second part, so the loop ends at two and
    // the count check fails.
    for (std::string_view rest = v; !rest.empty(); ++parts) {
        size_t dot = rest.find('.');
        std::string_view part = rest.substr(0, dot);
        EXPECT_FALSE(part.empty()) << v;
        EXPECT_EQ(part.find_first_not_of("0123456789"), std::string_view::npos) << v;
        rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    }
    EXPECT_EQ(parts, 3) << v;
}

TEST(RenderMetrics, FailedRunWithoutKnownSuccessShowsZero) {
    // Everything but the finish time keeps its default, which stands for a failed run with no
    // success on record.
    RunReport r;
    r.FinishedAt = 100;
    auto s = samples(renderMetrics(r));
    EXPECT_EQ(s["kvar_main_last_run_success"], 0);
    EXPECT_EQ(s["kvar_main_last_success_timestamp_seconds"], 0);
    EXPECT_EQ(s["kvar_main_last_run_timestamp_seconds"], 100);
    // Checked for presence because the lookup on the next line would also give 0 for a series that
    // was never written.
    ASSERT_TRUE(s.contains("kvar_main_engine_unreachable"));
    EXPECT_EQ(s["kvar_main_engine_unreachable"], 0);
    // Both vendors' failed resources are there before either ever failed.
    EXPECT_TRUE(s.contains("kvar_main_resources_failed{vendor=\"kvar\"}"));
    EXPECT_TRUE(s.contains("kvar_main_resources_failed{vendor=\"sw\"}"));
}

TEST(RenderMetrics, PromtoolAcceptsTheText) {
    // The default report is tried as well, since a text without any counts must be just as valid
    // as a full one.
    for (const RunReport& r : {busyReport(), RunReport{}}) {
        std::string complaint = promtoolComplaint(renderMetrics(r));
        EXPECT_EQ(complaint, "") << renderMetrics(r);
    }
}

TEST(RenderMetrics, PromtoolWouldCatchAMisnamedCounter) {
    // The check above can fail: promtool does complain about a text that breaks the rules.
    std::string bad =
        "# HELP kvar_main_runs Runs.\n# TYPE kvar_main_runs counter\nkvar_main_runs 1\n";
    EXPECT_NE(promtoolComplaint(bad), "");
}

// A metrics text and the last success to be read from it; nullopt means that no success is known.
struct LastSuccessCase {
    const char* name;
    const char* text;
    std::optional<double> want;
};

// gtest prints a case by its name instead of a byte dump.
void PrintTo(const LastSuccessCase& c, std::ostream* os) {
    *os << c.name;
}

class LastSuccessFrom : public ::testing::TestWithParam<LastSuccessCase> {};

TEST_P(LastSuccessFrom, ReadsOnlyAWellFormedValue) {
    // Compared exactly, which works because the expected values, 1767225600.25 and 42, have exact
    // binary forms.
    EXPECT_EQ(lastSuccessFrom(GetParam().text), GetParam().want);
}

// A stored 0 reads as "never succeeded", not as a time. "12abc" must be refused whole instead of
// yielding 12, a longer series name must not match by its beginning, and a HELP line must not pass
// for a sample. The case names become part of the test names, so they may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, LastSuccessFrom,
    ::testing::Values(LastSuccessCase{"Present",
                                      "# HELP x y\nkvar_main_last_run_success 0\n"
                                      "kvar_main_last_success_timestamp_seconds 1767225600.250\n",
                                      1767225600.25},
                      LastSuccessCase{"Whole", "kvar_main_last_success_timestamp_seconds 42", 42},
                      LastSuccessCase{"NeverSucceeded",
                                      "kvar_main_last_success_timestamp_seconds 0\n", std::nullopt},
                      LastSuccessCase{"Missing", "kvar_main_last_run_success 1\n", std::nullopt},
                      LastSuccessCase{"Empty", "", std::nullopt},
                      LastSuccessCase{"Garbage", "kvar_main_last_success_timestamp_seconds 12abc\n",
                                      std::nullopt},
                      LastSuccessCase{"LongerName",
                                      "kvar_main_last_success_timestamp_seconds_x 5\n",
                                      std::nullopt},
                      LastSuccessCase{"HelpLineOnly",
                                      "# HELP kvar_main_last_success_timestamp_seconds 7\n",
                                      std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CountDrains, CountsValidMarkersByKind) {
    // While the root lives, the program's absolute paths resolve below it, so the markers land in
    // this directory and not in the host's own /tmp.
    TempRoot root;
    fs::create_directories(root.path("/tmp"));
    ASSERT_EQ(markContainerForDrain("kvar_a_002", false), std::nullopt);
    ASSERT_EQ(markContainerForDrain("kvar_a_003", false), std::nullopt);
    // The flag tells the two container drains apart: true is a migration, and the two calls with
    // false above are scaling.
    ASSERT_EQ(markContainerForDrain("kvar_b_001", true), std::nullopt);
    ASSERT_EQ(markAngieConfigForDrain("b"), std::nullopt);
    // Not markers of a drain: unparsable content, a link, an unrelated file.
    std::ofstream(root.path("/tmp/kvar-drain-kvar_c_001")) << "soon,true";
    // The link points at a valid migration marker. If links were followed, Migration would come
    // out as 2 instead of 1.
    fs::create_symlink(root.path("/tmp/kvar-drain-kvar_b_001"),
                       root.path("/tmp/kvar-drain-kvar_d_001"));
    std::ofstream(root.path("/tmp/other")) << "1,true";
    DrainCounts d = countDrains();
    EXPECT_EQ(d.Scaling, 2);
    EXPECT_EQ(d.Migration, 1);
    EXPECT_EQ(d.FrontFiles, 1);
}

TEST(WriteRunMetrics, MissingDirectoryIsSkippedQuietly) {
    TempRoot root;
    // A host without the directory is no error: the call reports success and must not create the
    // directory or its parents.
    EXPECT_EQ(writeRunMetrics(true), std::nullopt);
    EXPECT_FALSE(fs::exists(root.path(kDefaultDir)));
    EXPECT_FALSE(fs::exists(root.path("/var/lib/prometheus")));
}

TEST(WriteRunMetrics, FailureCarriesTheLastSuccessOver) {
    TempRoot root;
    std::string dir = root.path("/srv/metrics");
    fs::create_directories(dir);
    // The setting holds the path without the temporary root, which the program adds itself; the
    // test reads the file by its full path.
    EnvVar setting("METRICS_DIR", "/srv/metrics");
    std::string file = dir + "/kvar_main.prom";

    ASSERT_EQ(writeRunMetrics(true), std::nullopt);
    auto first = samples(readText(file));
    EXPECT_EQ(first["kvar_main_last_run_success"], 1);
    double success = first["kvar_main_last_success_timestamp_seconds"];
    // A lower bound in Unix seconds, which rules out zero and times counted from boot.
    EXPECT_GT(success, 1.7e9);
    // A successful run is its own last success, so both series must carry the very same time, not
    // two separate clock readings.
    EXPECT_EQ(success, first["kvar_main_last_run_timestamp_seconds"]);

    // Spaces the two finish times apart so that the strictly-greater check below cannot meet equal
    // stamps.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(writeRunMetrics(false), std::nullopt);
    auto second = samples(readText(file));
    EXPECT_EQ(second["kvar_main_last_run_success"], 0);
    // A failed run moves the last run's time forward but must repeat the earlier success
    // unchanged, otherwise the age of the last good run would be lost.
    EXPECT_EQ(second["kvar_main_last_success_timestamp_seconds"], success);
    EXPECT_GT(second["kvar_main_last_run_timestamp_seconds"], success);
    // Only the file itself: the temporary file was renamed over it.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"kvar_main.prom"});
}

TEST(WriteRunMetrics, SettingComesFromTheEnvFileToo) {
    TempRoot root;
    fs::create_directories(root.path("/etc/tirel"));
    fs::create_directories(root.path("/opt/m"));
    std::ofstream(root.path("/etc/tirel/tirel.env")) << "METRICS_DIR=/opt/m\n";
    ::unsetenv("METRICS_DIR");
    // With the variable unset, /opt/m can only have come from the env file.
    ASSERT_EQ(writeRunMetrics(true), std::nullopt);
    EXPECT_TRUE(fs::exists(root.path("/opt/m/kvar_main.prom")));
}

TEST(WriteRunMetrics, UnwritableDirectoryIsAnError) {
    if (::geteuid() == 0) {
        // Root writes through permission bits; a read-only file system would be needed.
        TempRoot root;
        fs::create_directories(root.path(kDefaultDir));
        // A directory standing where the file goes cannot be renamed over.
        fs::create_directories(root.path(std::string(kDefaultDir) + "/kvar_main.prom/x"));
        // The target is a directory, and rename refuses to put a plain file over one, even for
        // root.
        EXPECT_NE(writeRunMetrics(true), std::nullopt);
        return;
    }
    TempRoot root;
    fs::create_directories(root.path(kDefaultDir));
    // Read and search permission without write: the directory is found, but no temporary file can
    // be created in it.
    fs::permissions(root.path(kDefaultDir), fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_NE(writeRunMetrics(true), std::nullopt);
}

// The front proxy's counts, through the systemctl stand-in and a port that nobody listens on.
TEST(RunCounters, FrontReloadsAndDeferralsAreCounted) {
    TempRoot root;
    EnvVar path("PATH", testing::SolidwallSandbox::standinDir() + ":" + std::getenv("PATH"));
    EnvVar scale("KVAR_TIME_SCALE", "0");
    // The counters are shared by the whole process, so tests that check them start from zero and
    // clear them again for whichever test runs next.
    runCounters() = RunCounters{};
    reloadAngie();
    {
        // Lives only for this block, so just the second of the two reloads fails: one success and
        // one failure are expected.
        EnvVar failing("KVAR_STANDIN_SYSTEMCTL_FAIL", "1");
        reloadAngie();
    }
    EXPECT_EQ(runCounters().of(ProxyKind::Front).ReloadsSucceeded, 1);
    EXPECT_EQ(runCounters().of(ProxyKind::Front).ReloadsFailed, 1);

    // The front's own test counts like the others': a file with a directive the front does not
    // know fails, and once it is taken back the configuration passes.
    fs::create_directories(root.path("/etc/angie/http.d"));
    // Imitates a front file that was just installed. The state of the path is kept before the text
    // is written; at that point no file exists, so taking the install back means removing the
    // file. With the two steps swapped, the bad text itself would be kept as the previous state.
    auto installed = [&](const std::string& title, const std::string& text) {
        FrontInstall in;
        in.changed = true;
        in.previous.keep(root.path("/etc/angie/http.d/angie-kvar-" + title + ".conf"));
        testing::writeText(root.path("/etc/angie/http.d/angie-kvar-" + title + ".conf"), text);
        return in;
    };
    FrontReloads front;
    front.installed("acme", installed("acme", "no_such_directive;\n"));
    front.installed("beta", installed("beta", "# fine\n"));
    // The set names the clients whose files were taken back. Beta's file is good and must not be
    // blamed for acme's.
    EXPECT_EQ(front.test(), std::set<std::string>{"acme"});
    EXPECT_FALSE(fs::exists(root.path("/etc/angie/http.d/angie-kvar-acme.conf")));
    // One call to test() counts twice here: a failed check with acme's file in place, then a
    // passed one without it.
    EXPECT_EQ(runCounters().of(ProxyKind::Front).TestsPassed, 1);
    EXPECT_EQ(runCounters().of(ProxyKind::Front).TestsFailed, 1);

    ResourceData res;
    res.L7ResourceID = 7;
    PortPlan plan;
    // The plan is keyed by resource ID, so the 7 ties this mapping to the resource above. Nobody
    // listens on the picked port, which makes finish() put the reload off.
    plan[7].push_back(PortMapping{{{80, testing::pickFreePort()}}, {}});
    front.add("beta", frontPorts({res}, plan));
    front.finish();
    EXPECT_EQ(runCounters().FrontReloadsDeferred, 1);
    EXPECT_EQ(runCounters().of(ProxyKind::Front).ReloadsSucceeded, 1);  // no reload tried
    // The front's reloads must not leak into another proxy's counts.
    EXPECT_EQ(runCounters().of(ProxyKind::LuaWAF).ReloadsSucceeded, 0);
    runCounters() = RunCounters{};
}

TEST(RunCounters, ContainerTestAndReloadOfAMissingContainerCountAsFailed) {
    TempRoot root;
    testing::DockerEngine engine(root.root());  // one that knows no such container
    ASSERT_EQ(engine.error(), "");
    EnvVar path("PATH", testing::SolidwallSandbox::standinDir() + ":" + std::getenv("PATH"));
    runCounters() = RunCounters{};
    Status test = testNginxConfig("kvar_absent_001");
    // A Status holds an error or nothing, so this has to stop the test before the pointer access
    // below.
    ASSERT_NE(test, std::nullopt);
    EXPECT_NE(test->text().find("No such container: kvar_absent_001"), std::string::npos)
        << test->text();
    Status reload = reloadNginx("kvar_absent_001");
    ASSERT_NE(reload, std::nullopt);
    EXPECT_NE(reload->text().find("No such container: kvar_absent_001"), std::string::npos)
        << reload->text();
    // A container that does not exist counts as a failed test and a failed reload, so the metrics
    // show the trouble instead of leaving it out.
    EXPECT_EQ(runCounters().of(ProxyKind::Container).TestsFailed, 1);
    EXPECT_EQ(runCounters().of(ProxyKind::Container).TestsPassed, 0);
    EXPECT_EQ(runCounters().of(ProxyKind::Container).ReloadsFailed, 1);
    runCounters() = RunCounters{};
}

// --- whole runs of the binary ---

class MetricsE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so the bodies can use pg_ without a
        // null check.
        if (!PgSandbox::available()) GTEST_SKIP() << "no test database";
        pg_ = std::make_unique<PgSandbox>();
        host_ = testing::currentHostname();
        // Without this directory the program would skip the metrics and there would be nothing to
        // read.
        fs::create_directories(root_.at(kDefaultDir));
    }
    BinaryRun run() {
        return testing::runKvarMain(root_.path(), testing::withClosedAPI(pg_->env()));
    }
    // This host serves one client, whose vendor the program does not know.
    void addClientOfUnknownVendor() {
        // The rows form a chain that the program follows: this host serves i1, i1 has the client
        // "odd", and that client's resource 1 names the vendor "other".
        pg_->exec("INSERT INTO instances_new VALUES ('" + host_ +
                  "', 'i1');"
                  "INSERT INTO client_info VALUES (1, NULL, 'odd', NULL, 'i1');"
                  "INSERT INTO apps_settings (l7resourceid, waf_enabled, waf_vendor, client_title)"
                  " VALUES (1, true, 'other', 'odd');");
    }
    std::map<std::string, double> metrics() const {
        return samples(readText(root_.at(std::string(kDefaultDir) + "/kvar_main.prom")));
    }

    SandboxRoot root_;
    std::unique_ptr<PgSandbox> pg_;
    std::string host_;
};

TEST_F(MetricsE2E, SuccessThenFatalStopsKeepTheLastSuccess) {
    addClientOfUnknownVendor();
    BinaryRun ok = run();
    ASSERT_EQ(ok.exitCode, 0) << ok.stderrText;
    // The metrics add no line to a good run's log.
    EXPECT_EQ(ok.lines.back(), "✓ Lock файл удален");
    auto first = metrics();
    EXPECT_EQ(first["kvar_main_last_run_success"], 1);
    EXPECT_EQ(first["kvar_main_clients_found{vendor=\"unknown\"}"], 1);
    // The client counts as found and as failed, yet the run as a whole still succeeds.
    EXPECT_EQ(first["kvar_main_clients_failed{vendor=\"unknown\"}"], 1);
    EXPECT_EQ(first["kvar_main_clients_found{vendor=\"sw\"}"], 0);
    EXPECT_EQ(first["kvar_main_build_info{version=\"" + changelogVersion() + "\"}"], 1);
    double success = first["kvar_main_last_success_timestamp_seconds"];
    EXPECT_GT(success, 1.7e9);

    // The host loses its instance: a fatal stop after connecting.
    pg_->exec("DELETE FROM instances_new");
    BinaryRun fatal = run();
    ASSERT_EQ(fatal.exitCode, 1);
    EXPECT_EQ(fatal.lines.back().rfind("Ошибка получения instances для hostname ", 0), 0u);
    auto second = metrics();
    EXPECT_EQ(second["kvar_main_last_run_success"], 0);
    EXPECT_EQ(second["kvar_main_last_success_timestamp_seconds"], success);
    EXPECT_GE(second["kvar_main_last_run_timestamp_seconds"], success);
    // Unlike the last success, client counts belong to one run and are not carried over: this one
    // stopped before it reached any client.
    EXPECT_EQ(second["kvar_main_clients_found{vendor=\"unknown\"}"], 0);
}

// A start that runs nothing, refused by a live pass's lock or by its arguments, leaves the file
// as the last real run wrote it, byte for byte and not even replaced by the same bytes.
TEST_F(MetricsE2E, StartsThatRunNothingLeaveTheLastRunsFile) {
    addClientOfUnknownVendor();
    BinaryRun ok = run();
    ASSERT_EQ(ok.exitCode, 0) << ok.stderrText;
    std::string prom = root_.at(std::string(kDefaultDir) + "/kvar_main.prom");
    std::string written = readText(prom);
    // Makes sure the file holds a figure that a run without clients would lose, so a rewrite could
    // not go unnoticed.
    ASSERT_NE(written.find("kvar_main_clients_found{vendor=\"unknown\"} 1\n"), std::string::npos)
        << written;
    struct stat before {};
    ASSERT_EQ(::stat(prom.c_str(), &before), 0);

    std::ofstream(root_.at("/var/lock/kvar-main.lock")) << "4242\n";
    // The flock is what refuses the start; the "4242" in the file is just text. The lock lasts
    // until this descriptor is closed.
    int held = ::open(root_.at("/var/lock/kvar-main.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    BinaryRun locked = run();
    ::close(held);
    ASSERT_EQ(locked.exitCode, 1);
    ASSERT_EQ(locked.lines.size(), 1u) << locked.stderrText;
    EXPECT_EQ(locked.lines[0].find("❌ Программа уже запущена!"), 0u) << locked.lines[0];

    // The lock has been released by now, so the refusal comes from the argument alone.
    BinaryRun wrong =
        testing::runKvarMain(root_.path(), testing::withClosedAPI(pg_->env()), "", {"--verbose"});
    EXPECT_EQ(wrong.exitCode, 64);

    struct stat after {};
    ASSERT_EQ(::stat(prom.c_str(), &after), 0);
    EXPECT_EQ(readText(prom), written);
    // Replaced through a rename, a rewrite would show as another inode.
    EXPECT_EQ(after.st_ino, before.st_ino);
    // Unchanged modification times also rule out a write in place, which would keep the inode.
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// A lock that cannot be had for another reason than a live holder stops a run that nobody
// else reports: that stop is reported.
TEST_F(MetricsE2E, LockThatCannotBeCreatedIsReported) {
    // A plain file where the directory should be stops the creation for root too, which permission
    // bits would not.
    fs::remove_all(root_.at("/var/lock"));
    std::ofstream(root_.at("/var/lock")) << "not a directory\n";
    BinaryRun r = run();
    ASSERT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.lines[0].find("❌ Не удалось создать lock файл: "), 0u) << r.stderrText;
    auto s = metrics();
    EXPECT_EQ(s["kvar_main_last_run_success"], 0);
    // No earlier file exists here, so there is no success to carry over and the series shows 0.
    EXPECT_EQ(s["kvar_main_last_success_timestamp_seconds"], 0);
}

TEST_F(MetricsE2E, LuaWAFClientCountsItsWritesTestAndReload) {
    // This sandbox brings its own root, so the fixture's root_ is not used here and the lock and
    // metrics directories have to be made again under the new one.
    testing::SolidwallSandbox sw;
    fs::create_directories(sw.path("/var/lock"));
    fs::create_directories(sw.path(kDefaultDir));
    pg_->exec("INSERT INTO instances_new VALUES ('" + host_ +
              "', 'i1');"
              "INSERT INTO client_info VALUES (1, NULL, 'acme', NULL, 'i1');"
              "INSERT INTO apps_settings (l7resourceid, waf_enabled, waf_vendor, client_title,"
              " mode, custom_input_http_ports) VALUES (502, true, 'sw', 'acme', 'manual', '{" +
              std::to_string(testing::pickFreePort()) +
              "}');"
              "INSERT INTO manual_info VALUES (502, 'manual.example', '[]',"
              " '[{\"ip\": \"198.51.100.7\", \"weight\": 1, \"mode\": \"\"}]');");
    // Uses EXPECT because gtest's ASSERT macros return without a value, which a lambda returning
    // the samples does not allow.
    auto runOnce = [&] {
        BinaryRun r = testing::runKvarMain(sw.root(), testing::withClosedAPI(pg_->env()),
                                           testing::SolidwallSandbox::standinDir());
        EXPECT_EQ(r.exitCode, 0) << r.stderrText;
        return samples(readText(sw.path(std::string(kDefaultDir) + "/kvar_main.prom")));
    };
    ASSERT_EQ(sw.startMaster(), "");  // a reload needs a running server
    auto first = runOnce();
    EXPECT_EQ(first["kvar_main_clients_processed{vendor=\"sw\"}"], 1);
    // The number of files is left open, but however many are written, they share one test and one
    // reload.
    EXPECT_GE(first["kvar_main_files_changed{proxy=\"lua_waf\"}"], 1);
    EXPECT_EQ(first["kvar_main_config_tests{proxy=\"lua_waf\",result=\"passed\"}"], 1);
    EXPECT_EQ(first["kvar_main_reloads{proxy=\"lua_waf\",result=\"succeeded\"}"], 1);
    EXPECT_EQ(first["kvar_main_files_changed{proxy=\"container\"}"], 0);

    // The client is still processed, but with no file changed there is nothing to test or load, so
    // those counts stay at 0.
    auto second = runOnce();  // nothing changed since
    EXPECT_EQ(second["kvar_main_clients_processed{vendor=\"sw\"}"], 1);
    EXPECT_EQ(second["kvar_main_files_changed{proxy=\"lua_waf\"}"], 0);
    EXPECT_EQ(second["kvar_main_config_tests{proxy=\"lua_waf\",result=\"passed\"}"], 0);
    EXPECT_EQ(second["kvar_main_reloads{proxy=\"lua_waf\",result=\"succeeded\"}"], 0);
}

// --- the real node exporter serving the file ---

int freeLoopbackPort() {
    // The address is zero-filled, so bind asks for port 0 and the kernel picks a free one;
    // getsockname then tells which. The socket is closed before returning so that the exporter can
    // bind the port itself.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        return -1;
    }
    ::close(fd);
    return ntohs(a.sin_port);
}

// GET path from 127.0.0.1:port; the whole reply, or empty when nothing answers.
std::string httpGet(int port, const std::string& path) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A refused connection gives the empty string, which the caller's polling loop takes as "not
    // up yet".
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return "";
    }
    // HTTP/1.0 without keep-alive makes the server close the connection after its reply, so
    // reading until end of file collects all of it.
    std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    [[maybe_unused]] ssize_t n = ::write(fd, req.data(), req.size());
    std::string out;
    char buf[8192];
    ssize_t got;
    while ((got = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(got));
    ::close(fd);
    return out;
}

// The exporter process, stopped and reaped when it goes.
class Exporter {
  public:
    Exporter(int port, const std::string& textfileDir) {
        std::vector<std::string> args = {
            "prometheus-node-exporter",
            "--web.listen-address=127.0.0.1:" + std::to_string(port),
            "--collector.disable-defaults",
            "--collector.textfile",
            "--collector.textfile.directory=" + textfileDir,
        };
        // The pointers lead into the strings of args, which must stay unchanged until the spawn;
        // the list ends with a null pointer as exec requires.
        std::vector<char*> argv;
        for (auto& s : args) argv.push_back(s.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        // After a failed spawn the pid's value is unspecified, so it is set to 0, which started()
        // and the destructor read as "no process".
        if (::posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Exporter() {
        // This guard matters: kill with pid 0 would signal the test's own process group.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    bool started() const { return pid_ > 0; }

  private:
    pid_t pid_ = 0;
};

TEST(NodeExporter, ServesTheRunSeries) {
    TempRoot root;
    fs::create_directories(root.path(kDefaultDir));
    // writeRunMetrics reads the process-wide counters, so they are filled before the call and may
    // be cleared as soon as the file is written.
    runCounters().Clients["sw"] = {2, 1, 1};
    ASSERT_EQ(writeRunMetrics(true), std::nullopt);
    runCounters() = RunCounters{};

    int port = freeLoopbackPort();
    ASSERT_GT(port, 0);
    Exporter exporter(port, root.path(kDefaultDir));
    ASSERT_TRUE(exporter.started()) << "prometheus-node-exporter missing (scripts/install-deps)";
    std::string reply;
    // Polls the start-up, at most about five seconds.
    for (int i = 0; i < 100 && reply.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        reply = httpGet(port, "/metrics");
    }
    ASSERT_NE(reply, "") << "the exporter never answered on port " << port;
    // Skips the HTTP headers: the body begins after the first empty line, four bytes past where
    // "\r\n\r\n" is found. Header lines would otherwise be parsed as samples.
    auto s = samples(reply.substr(reply.find("\r\n\r\n") + 4));
    EXPECT_EQ(s["kvar_main_last_run_success"], 1);
    EXPECT_EQ(s["kvar_main_clients_found{vendor=\"sw\"}"], 2);
    EXPECT_EQ(s["kvar_main_clients_failed{vendor=\"sw\"}"], 1);
    EXPECT_TRUE(s.contains("kvar_main_containers_draining{drain=\"migration\"}"));
    EXPECT_TRUE(s.contains("kvar_main_reloads{proxy=\"front\",result=\"succeeded\"}"));
    // The exporter read the file without error.
    EXPECT_EQ(s["node_textfile_scrape_error"], 0);
}

}  // namespace
}  // namespace kvar
