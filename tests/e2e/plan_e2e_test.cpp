// Whole runs of `kvar-main --plan` held against the pass that follows them: the files the plan's
// diffs predict are the files the pass writes, its command lines are the commands the pass runs,
// and after the pass a plan finds nothing left to do. A plan changes nothing on the host: not a
// file, a mode or a time under the root, not a container, not a record of the stand-ins. The
// binary runs in a sandbox root laid out for the Lua WAF stand-in, with the test database, a
// private Docker Engine with the test image, and the recording stand-ins first on PATH.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "core/format.h"
#include "plan/secret_mask.h"
#include "support/binary_run.h"
#include "support/docker_engine.h"
#include "support/inventory_rows.h"
#include "support/pg_sandbox.h"
#include "support/plan_report.h"
#include "support/solidwall_sandbox.h"
#include "support/standin_containers.h"
#include "support/text_files.h"
#include "support/tree_snapshot.h"

namespace kvar {
namespace {

namespace fs = std::filesystem;
using testing::BinaryRun;
using testing::DockerEngine;
using testing::PgSandbox;
using testing::PlanReport;
using testing::readText;
using testing::SolidwallSandbox;
using testing::Tree;
using testing::TreeNode;
using testing::writeText;
using Lines = std::vector<std::string>;

constexpr const char* kSecret = "S3cr3t-Value";
constexpr const char* kConnection = "postgres://u:S3cr3t-Value@db/x";

int64_t nowSeconds() {
    return static_cast<int64_t>(std::time(nullptr));
}

// Permission bits as the plan prints them: four octal digits.
std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

Lines splitLines(const std::string& text) {
    Lines out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The seconds between the start and the end of one run: a drain marker that run wrote holds a
// time between them.
struct Window {
    int64_t from = 0, to = 0;
};

// A node's kind and data, a file's secrets masked as the plan masks them.
TreeNode maskedContent(const TreeNode& node) {
    TreeNode n;
    n.kind = node.kind;
    n.data = node.kind == TreeNode::Kind::File ? maskSecrets(node.data) : node.data;
    return n;
}

// The tree a plan's diffs apply to: content only, masked.
Tree masked(const Tree& tree) {
    Tree out;
    for (const auto& [path, node] : tree) out[path] = maskedContent(node);
    return out;
}

// What stands under the root as far as the pass decides it, content only (modes and times are
// left out: the plan shows neither), with the secrets masked as the plan masks them. Left out:
// the stand-ins' records, the servers' own log files and state (nginx writes them, not the
// pass) and the pass's own bookkeeping that a plan does by design without (its lock, its
// metrics). A Lua WAF site's time line and a drain marker's time differ from run to run: the
// time line is dropped, and a marker's time becomes "T" when it lies in `window`.
Tree comparable(const std::string& root, const Tree& tree, Window window) {
    static const std::regex generated(R"(# Generated: [0-9-]+ [0-9:]+\n)");
    static const std::regex markerTime(R"(^([0-9]+)(,(true|false))?$)");
    Tree out;
    for (const auto& [path, node] : tree) {
        std::string host = path.substr(root.size());
        auto below = [&](const std::string& dir) { return host.starts_with(dir + "/"); };
        if (host == "/standins" || below("/standins") || below("/var/lib/solidwall-nginx") ||
            below("/var/lib/prometheus") || host == "/var/lock/kvar-main.lock")
            continue;
        if (below("/var/log") && node.kind != TreeNode::Kind::Directory) continue;
        TreeNode n = maskedContent(node);
        n.data = std::regex_replace(n.data, generated, "");
        std::smatch m;
        if (host.starts_with("/tmp/kvar-") && std::regex_match(n.data, m, markerTime)) {
            int64_t t = std::stoll(m[1]);
            if (t >= window.from && t <= window.to) n.data = "T" + m[2].str();
        }
        out[path] = std::move(n);
    }
    return out;
}

// The files and links that differ between two comparable trees.
std::set<std::string> changedFiles(const Tree& before, const Tree& after) {
    std::set<std::string> out;
    auto isDir = [](const TreeNode& n) { return n.kind == TreeNode::Kind::Directory; };
    for (const auto& [path, node] : before) {
        auto it = after.find(path);
        if (!isDir(node) && (it == after.end() || !it->second.sameContent(node))) out.insert(path);
    }
    for (const auto& [path, node] : after)
        if (!isDir(node) && !before.contains(path)) out.insert(path);
    return out;
}

// A plan's command line as the stand-ins record the call: without the directory it runs in.
std::string withoutWorkDir(const std::string& line) {
    static const std::regex cd(R"(^cd [^ ]+ && )");
    return std::regex_replace(line, cd, "");
}

std::string joined(const Lines& lines) {
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
}

// One plan with what the host held before it.
struct PlanRun {
    BinaryRun run;
    PlanReport report;
    Tree before;
    Window window;
};

class PlanE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!PgSandbox::available()) GTEST_SKIP() << "no test database";
        engine_ = std::make_unique<DockerEngine>(sw_.root());
        ASSERT_EQ(engine_->error(), "");
        pg_ = std::make_unique<PgSandbox>();
        fs::create_directories(at("/var/lock"));
        fs::create_directories(at("/tmp"));
        pg_->exec(testing::thisHostRows());
    }

    // Client acme: two containers, two manual resources, kConnection for its connection string.
    void addContainerClient() { pg_->exec(testing::acmeClientRows(kConnection)); }

    // Lua WAF client lua with two manual resources, one with a public HTTPS port; its master
    // runs, as the reload needs one.
    void addLuaClient() {
        ASSERT_EQ(sw_.startMaster(), "");
        pg_->exec(
            "INSERT INTO client_info VALUES (1, NULL, 'lua', NULL, 'i1');"
            "INSERT INTO apps_settings (l7resourceid, waf_enabled, waf_vendor, client_title, mode,"
            " custom_input_http_ports, custom_input_https_ports) VALUES" +
            strf(" (601, true, 'sw', 'lua', 'manual', '{%d}', NULL),", testing::pickFreePort()) +
            strf(" (602, true, 'sw', 'lua', 'manual', '{%d}', '{%d}');", testing::pickFreePort(),
                 testing::pickFreePort()) +
            "INSERT INTO manual_info VALUES"
            " (601, 'lua.example', '[\"www.lua.example\"]',"
            "  '[{\"ip\": \"198.51.100.17\", \"weight\": 1, \"mode\": \"\"}]'),"
            " (602, 'cdn.example', '[]', '[{\"ip\": \"198.51.100.18\"}]');");
    }

    std::string at(const std::string& hostFile) const { return sw_.path(hostFile); }

    // Every drain marker in the root's /tmp made an hour old: the drains have run out.
    void ageDrainMarkers() {
        for (const auto& e : fs::directory_iterator(at("/tmp"))) {
            if (!e.path().filename().string().starts_with("kvar-")) continue;
            std::string marker = readText(e.path());
            size_t end = marker.find_first_not_of("0123456789");
            writeText(e.path(), strf("%d", nowSeconds() - 3700) +
                                    (end == std::string::npos ? "" : marker.substr(end)));
        }
    }
    std::string allCalls() const { return at("/standins/all.calls"); }

    BinaryRun run(const Lines& args, bool recordOrder) {
        auto env = testing::withClosedAPI(pg_->env());
        env.emplace_back("DOCKER_IMAGE", DockerEngine::kImage);
        if (recordOrder) env.emplace_back("KVAR_STANDIN_ALL_CALLS", allCalls());
        return testing::runKvarMain(sw_.root(), env, SolidwallSandbox::standinDir(), args);
    }

    // A pass; the order of the stand-ins' calls is kept in allCalls().
    BinaryRun pass() {
        fs::remove(allCalls());
        BinaryRun r = run({}, true);
        EXPECT_EQ(r.exitCode, 0) << r.stderrText;
        return r;
    }

    // Every container of the engine with what a start, a recreation or a reload changes.
    Lines engineState() const {
        Lines out;
        for (const std::string& name : engine_->containerNames())
            out.push_back(name + " " +
                          engine_->inspect(name, "{{.Id}} {{.State.Status}} {{.State.StartedAt}}") +
                          strf(" reloads=%d", engine_->reloads(name)));
        return out;
    }

    // A plan, and the check that it left the host as it found it: every path under the root
    // with its content, mode and time, the engine's containers, the stand-ins' records (the
    // docker stand-in's may gain `docker ps` lines, which only read).
    PlanRun plan(int wantStatus) {
        // The record exists before the plan, so that a status query does not add it.
        std::string dockerCalls = at("/standins/docker/calls");
        if (!fs::exists(dockerCalls)) writeText(dockerCalls, "");
        PlanRun p;
        p.before = testing::snapshotTree(sw_.root());
        Lines engineBefore = engineState();
        p.window.from = nowSeconds();
        p.run = run({"--plan"}, false);
        p.window.to = nowSeconds();
        EXPECT_EQ(p.run.exitCode, wantStatus) << p.run.stdoutText << p.run.stderrText;
        p.report = testing::parsePlanReport(p.run.stdoutText);
        EXPECT_EQ(p.report.error, "") << p.run.stdoutText;
        for (const char* claim : {"запущен", "перезагружен"})
            EXPECT_EQ(p.run.stderrText.find(claim), std::string::npos) << claim << "\n"
                                                                       << p.run.stderrText;

        Tree after = testing::snapshotTree(sw_.root());
        std::string callsBefore = p.before.at(dockerCalls).data;
        std::string callsAfter = after.at(dockerCalls).data;
        Tree beforeRest = p.before, afterRest = after;
        beforeRest.erase(dockerCalls);
        afterRest.erase(dockerCalls);
        EXPECT_EQ(testing::treeDifference(beforeRest, afterRest), "");
        EXPECT_TRUE(callsAfter.starts_with(callsBefore)) << callsAfter;
        for (const std::string& l : splitLines(callsAfter.substr(callsBefore.size())))
            EXPECT_TRUE(l.starts_with("docker ps ")) << l;
        EXPECT_EQ(engineState(), engineBefore);
        return p;
    }

    // The pass after plan `p`: the files it leaves are those the plan's diffs make of what the
    // host held, the files it changed are those the plan named, and the commands it ran are the
    // plan's command lines in order. A plan after it finds nothing to do.
    void expectPassAsPlanned(const PlanRun& p) {
        const PlanReport& report = p.report;
        EXPECT_EQ(report.summary, strf("plan: %d files would change, %d commands would run",
                                       static_cast<int>(report.changedPaths().size()),
                                       static_cast<int>(report.commands.size())));
        Tree predicted = masked(p.before);
        ASSERT_EQ(testing::applyPlanReport(report, predicted), "") << p.run.stdoutText;

        Window passWindow{nowSeconds(), 0};
        BinaryRun r = pass();
        passWindow.to = nowSeconds();
        Tree before = comparable(sw_.root(), p.before, {});
        const Tree snapshot = testing::snapshotTree(sw_.root());
        Tree real = comparable(sw_.root(), snapshot, passWindow);
        Tree want = comparable(sw_.root(), predicted, p.window);
        // A new container's main config gets an address drawn at random, so the plan's cannot
        // be the pass's: for a file made anew only its shape is compared.
        static const std::regex podIP(R"(env POD_IP=[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+;)");
        for (Tree* t : {&want, &real})
            for (auto& [path, node] : *t)
                if (!before.contains(path))
                    node.data = std::regex_replace(node.data, podIP, "env POD_IP=(random);");
        EXPECT_EQ(testing::treeDifference(want, real), "")
            << "paths where the pass (+) differs from the plan (-)\n"
            << p.run.stdoutText;
        for (const auto& [path, node] : real) {
            auto it = want.find(path);
            if (it != want.end() && !it->second.sameContent(node))
                ADD_FAILURE() << path << "\nplanned:\n"
                              << it->second.data << "\nwritten:\n"
                              << node.data;
        }
        // A path named only for its mode keeps its content: the pass sets the mode the plan
        // named instead.
        std::map<std::string, std::string> modeOnly;
        std::set<std::string> diffed;
        for (const PlanReport::Change& c : report.changes) {
            if (c.entry.empty()) diffed.insert(c.path);
            static const std::regex modeLine(R"(^~ mode (.+) [0-7]{4} -> ([0-7]{4})$)");
            std::smatch m;
            if (std::regex_match(c.entry, m, modeLine)) modeOnly[m[1]] = m[2];
        }
        for (const std::string& path : diffed) modeOnly.erase(path);
        std::set<std::string> named;
        for (const std::string& path : report.changedPaths()) {
            if (auto mode = modeOnly.find(path); mode != modeOnly.end()) {
                auto now = snapshot.find(path);
                EXPECT_TRUE(now != snapshot.end() && octal(now->second.mode) == mode->second)
                    << path << " should be " << mode->second;
                continue;
            }
            if (want.contains(path) || before.contains(path)) named.insert(path);
        }
        EXPECT_EQ(named, changedFiles(before, real));

        Lines ran;
        for (const std::string& c : splitLines(readText(allCalls())))
            if (!c.starts_with("docker ps ")) ran.push_back(c);
        Lines planned;
        for (const std::string& c : report.commands) planned.push_back(withoutWorkDir(c));
        EXPECT_EQ(joined(planned), joined(ran)) << r.stderrText;

        PlanRun idle = plan(0);
        EXPECT_EQ(idle.report.summary, "plan: nothing would change") << idle.run.stdoutText;
        EXPECT_TRUE(idle.report.changes.empty()) << idle.run.stdoutText;
        EXPECT_TRUE(idle.report.commands.empty()) << idle.run.stdoutText;
    }

    SolidwallSandbox sw_;
    std::unique_ptr<DockerEngine> engine_;
    std::unique_ptr<PgSandbox> pg_;
};

struct Scenario {
    std::string name;
    bool lua;            // a Lua WAF client, else a container client
    bool earlierPass;    // a pass installs the client before the change
    std::string change;  // SQL applied before the plan
    Lines planHas;       // lines the plan prints among others ("ROOT" is the root)
    // After the change a pass starts the drains, whose markers are then made an hour old.
    bool drainsRunOut = false;
};

void PrintTo(const Scenario& s, std::ostream* os) {
    *os << s.name;
}

class PlanScenarios : public PlanE2E, public ::testing::WithParamInterface<Scenario> {};

TEST_P(PlanScenarios, PassDoesWhatThePlanSaid) {
    const Scenario& s = GetParam();
    if (s.lua)
        addLuaClient();
    else
        addContainerClient();
    if (s.earlierPass) pass();
    if (!s.change.empty()) pg_->exec(s.change);
    if (s.drainsRunOut) {
        pass();
        ageDrainMarkers();
    }

    PlanRun p = plan(2);
    Lines out = splitLines(p.run.stdoutText);
    for (const std::string& line : s.planHas)
        EXPECT_NE(std::find(out.begin(), out.end(),
                            std::regex_replace(line, std::regex("ROOT"), sw_.root())),
                  out.end())
            << line << "\n"
            << p.run.stdoutText;
    expectPassAsPlanned(p);
}

const std::string kAgent1 = "/home/install/kvar/acme/acme-kvar-agent001/docker-compose.yml";
const std::string kAgent2 = "/home/install/kvar/acme/acme-kvar-agent002/docker-compose.yml";

INSTANTIATE_TEST_SUITE_P(
    Plan, PlanScenarios,
    ::testing::Values(
        Scenario{"NewContainerClient",
                 false,
                 false,
                 "",
                 {"cd ROOT/home/install/kvar/acme/acme-kvar-agent001 && docker-compose -f ROOT" +
                      kAgent1 + " up -d",
                  "systemctl reload angie"}},
        Scenario{"ChangedContainerResource",
                 false,
                 true,
                 "UPDATE manual_info SET origins = '[{\"ip\": \"198.51.100.9\", \"weight\": 1}]'"
                 " WHERE sid = 101",
                 {"docker exec kvar_acme_001 /opt/kvar/bin/kvar-nginx -s reload",
                  "docker exec kvar_acme_002 /opt/kvar/bin/kvar-nginx -s reload"}},
        Scenario{"ScaleDown",
                 false,
                 true,
                 "UPDATE client_info SET containers_count = 1",
                 {"drain: kvar_acme_002 (scaling) starts: 90 s left, then removed",
                  "systemctl reload angie"}},
        Scenario{"ScaleDownDrainOver",
                 false,
                 true,
                 "UPDATE client_info SET containers_count = 1",
                 {"cd ROOT/home/install/kvar/acme/acme-kvar-agent002 && docker-compose -f ROOT" +
                  kAgent2 + " down -v"},
                 true},
        Scenario{"NewPortOfContainerResource",
                 false,
                 true,
                 "UPDATE apps_settings SET custom_input_http_ports = '{8080,8081}'"
                 " WHERE l7resourceid = 102",
                 {"cd ROOT/home/install/kvar/acme/acme-kvar-agent001 && docker-compose -f ROOT" +
                      kAgent1 + " down",
                  "cd ROOT/home/install/kvar/acme/acme-kvar-agent001 && docker-compose -f ROOT" +
                      kAgent1 + " up -d",
                  "systemctl reload angie"}},
        Scenario{
            "ClientLeftTheHost", false, true, "UPDATE client_info SET waf_instance = 'i9'", {}},
        Scenario{
            "NewLuaClient", true, false, "", {"solidwall-nginx -t", "solidwall-nginx -s reload"}},
        Scenario{"ChangedLuaSite",
                 true,
                 true,
                 "UPDATE manual_info SET origins = '[{\"ip\": \"198.51.100.19\"}]' WHERE sid = 601",
                 {"solidwall-nginx -t", "solidwall-nginx -s reload"}}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; });

// The state where a plan would do the most at once: a client's resource changed and its
// containers lowered, and a client gone from the host whose drains have run out (their markers
// in the root's /tmp), so the plan would take down containers, remove markers, directories and
// a front file. The plan changes none of it; the pass then does what it said.
TEST_F(PlanE2E, PlanLeavesTheHostAsItFoundIt) {
    addContainerClient();
    pass();
    pg_->exec(
        "UPDATE manual_info SET origins = '[{\"ip\": \"198.51.100.9\", \"weight\": 1}]' WHERE "
        "sid = 101;"
        "UPDATE client_info SET containers_count = 1 WHERE client_title = 'acme';"
        "INSERT INTO client_info VALUES (2, NULL, 'gone', NULL, 'i9');");
    for (int n = 1; n <= 2; ++n) ASSERT_EQ(testing::startStandinContainer("gone", n), "");
    int64_t expired = nowSeconds() - 3700;
    writeText(at("/tmp/kvar-drain-kvar_gone_001"), strf("%d,true", expired));
    writeText(at("/tmp/kvar-drain-kvar_gone_002"), strf("%d,true", expired));
    writeText(at("/tmp/kvar-angie-drain-gone"), strf("%d", expired));
    writeText(at("/etc/angie/http.d/angie-kvar-gone.conf"), "# front of gone\n");
    writeText(at("/etc/angie/http.d/angie-kvar-gone.conf.hash"), std::string(64, 'a'));

    PlanRun p = plan(2);
    // The plan had all of it to do.
    for (const std::string& want :
         {"docker-compose -f " +
              at("/home/install/kvar/gone/gone-kvar-agent001/docker-compose.yml") + " down -v",
          std::string("docker exec kvar_acme_001 /opt/kvar/bin/kvar-nginx -s reload"),
          std::string("systemctl reload angie")}) {
        bool found = false;
        for (const std::string& c : p.report.commands) found = found || withoutWorkDir(c) == want;
        EXPECT_TRUE(found) << want << "\n" << p.run.stdoutText;
    }
    Lines paths = p.report.changedPaths();
    for (const std::string& gone :
         {at("/tmp/kvar-drain-kvar_gone_001"), at("/etc/angie/http.d/angie-kvar-gone.conf")})
        EXPECT_NE(std::find(paths.begin(), paths.end(), gone), paths.end()) << gone << "\n"
                                                                            << p.run.stdoutText;
    expectPassAsPlanned(p);
}

// A drained container's log directory holds what its proxy logged, a token in a query string
// among it, and a large access log: the plan shows each file by its path and size, never its
// content, and prints a few lines for them whatever their size.
TEST_F(PlanE2E, DrainedLogsAreShownBySizeNeverRead) {
    addContainerClient();
    pass();
    pg_->exec("UPDATE client_info SET containers_count = 1");
    pass();
    ageDrainMarkers();
    const std::string logs = at("/var/log/kvar_nginx/acme/kvar-agent002");
    ASSERT_TRUE(fs::is_directory(logs));
    writeText(logs + "/token.log", "GET /pay?token=Query-T0ken HTTP/1.1\n");
    writeText(logs + "/big.log", "");
    fs::resize_file(logs + "/big.log", uintmax_t{64} << 20);

    PlanRun p = plan(2);
    EXPECT_EQ(p.run.stdoutText.find("Query-T0ken"), std::string::npos) << p.run.stdoutText;
    Lines out = splitLines(p.run.stdoutText);
    for (const std::string& want :
         {"- file " + logs + "/big.log (67108864 bytes)",
          "- file " + logs + "/token.log (36 bytes)", "- directory " + logs})
        EXPECT_NE(std::find(out.begin(), out.end(), want), out.end()) << want << "\n"
                                                                      << p.run.stdoutText;
    EXPECT_LT(p.run.stdoutText.size(), size_t{64} << 10) << p.run.stdoutText;
    expectPassAsPlanned(p);
}

// A mode the pass sets on what stays: a container's log directory 0777 whatever it was, the
// files holding the connection string 0600 (an older release wrote them 0644).
struct ModeCase {
    std::string name;
    std::string path;  // a host path of client acme
    mode_t found;      // the mode the pass finds
    mode_t set;        // the mode it sets
};

void PrintTo(const ModeCase& c, std::ostream* os) {
    *os << c.name;
}

class PlanModes : public PlanE2E, public ::testing::WithParamInterface<ModeCase> {};

// The plan shows the change and counts it, leaving the host's mode as it was; the pass then
// sets it, and a plan after the pass finds nothing to do.
TEST_P(PlanModes, ModeChangeShows) {
    const ModeCase& c = GetParam();
    addContainerClient();
    pass();
    const std::string path = at(c.path);
    fs::permissions(path, fs::perms(c.found));
    PlanRun p = plan(2);
    EXPECT_EQ(p.report.summary, "plan: 1 files would change, 0 commands would run")
        << p.run.stdoutText;
    Lines out = splitLines(p.run.stdoutText);
    const std::string line = "~ mode " + path + strf(" %s -> %s", octal(c.found), octal(c.set));
    EXPECT_NE(std::find(out.begin(), out.end(), line), out.end()) << p.run.stdoutText;
    EXPECT_EQ(fs::status(path).permissions(), fs::perms(c.found));
    expectPassAsPlanned(p);
    EXPECT_EQ(fs::status(path).permissions(), fs::perms(c.set));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, PlanModes,
    ::testing::Values(
        ModeCase{"LogDirectory", "/var/log/kvar_nginx/acme/kvar-agent001", 0755, 0777},
        ModeCase{"MainConfig", "/home/install/conf/kvar-nginx/acme/kvar-agent001/nginx.conf", 0644,
                 0600},
        ModeCase{"ComposeFile", "/home/install/kvar/acme/acme-kvar-agent002/docker-compose.yml",
                 0644, 0600}),
    [](const ::testing::TestParamInfo<ModeCase>& info) { return info.param.name; });

// A client's containers are recreated on new local ports, and a new client after it in the
// same run needs fresh ports: the pass gives it the ports the recreation freed, and so must
// the plan, whose `down` frees the ports of the running container, not the rewritten file's.
TEST_F(PlanE2E, LaterClientGetsThePortsARecreationFreed) {
    addContainerClient();
    pass();
    pg_->exec(
        "UPDATE apps_settings SET custom_input_http_ports = '{8080,8081}' WHERE l7resourceid = "
        "102;"
        "INSERT INTO client_info VALUES (1, NULL, 'beta', NULL, 'i1');"
        "INSERT INTO apps_settings (l7resourceid, waf_enabled, waf_vendor, client_title, mode)"
        " VALUES (201, true, 'kvar', 'beta', 'manual');"
        "INSERT INTO manual_info VALUES (201, 'beta.example', '[]',"
        " '[{\"ip\": \"198.51.100.20\", \"weight\": 1}]');");
    PlanRun p = plan(2);
    expectPassAsPlanned(p);
}

// The JSON document of a plan stands for the same report as the text of a plan of the same
// state, with the same exit status.
TEST_F(PlanE2E, JSONReportIsTheTextReport) {
    addContainerClient();
    pass();
    pg_->exec(
        "UPDATE manual_info SET origins = '[{\"ip\": \"198.51.100.9\", \"weight\": 1}]'"
        " WHERE sid = 101");
    fs::permissions(at("/var/log/kvar_nginx/acme/kvar-agent002"), fs::perms(0750));
    PlanRun text = plan(2);
    BinaryRun json = run({"--plan", "--json"}, false);
    EXPECT_EQ(json.exitCode, 2) << json.stderrText;
    int status = -1;
    std::string error;
    EXPECT_EQ(testing::textOfPlanJSON(json.stdoutText, status, error), text.run.stdoutText)
        << json.stdoutText;
    EXPECT_EQ(error, "");
    EXPECT_EQ(status, 2);
    EXPECT_EQ(json.stdoutText.find(kSecret), std::string::npos);
}

struct SecretCase {
    std::string name;
    std::string earlier;  // the connection string of a pass before the plan; empty: none
};

void PrintTo(const SecretCase& c, std::ostream* os) {
    *os << c.name;
}

class PlanSecrets : public PlanE2E, public ::testing::WithParamInterface<SecretCase> {};

// The connection string goes into the container files, never into what a plan prints: neither
// the value the pass will write nor the one it replaces.
TEST_P(PlanSecrets, ConnectionStringNeverPrinted) {
    const SecretCase& c = GetParam();
    addContainerClient();
    if (!c.earlier.empty()) {
        pg_->exec("UPDATE client_info SET kvar_config = '" + c.earlier + "'");
        pass();
        pg_->exec("UPDATE client_info SET kvar_config = '" + std::string(kConnection) + "'");
    }
    PlanRun p = plan(2);
    for (const std::string& secret : {std::string(kSecret), std::string("Old-S3cr3t")}) {
        EXPECT_EQ(p.run.stdoutText.find(secret), std::string::npos) << p.run.stdoutText;
        EXPECT_EQ(p.run.stderrText.find(secret), std::string::npos) << p.run.stderrText;
    }
    // The files that hold it are in the plan, masked.
    for (const char* masked : {"kvar_config ****;", "CONNECTION_STRING=****"})
        EXPECT_NE(p.run.stdoutText.find(masked), std::string::npos) << masked << "\n"
                                                                    << p.run.stdoutText;

    pass();
    int holding = 0;
    for (const auto& [path, node] : testing::snapshotTree(sw_.root()))
        holding += node.data.find(kConnection) != std::string::npos;
    EXPECT_EQ(holding, 4) << "two compose files and two main configs";
}

INSTANTIATE_TEST_SUITE_P(
    Plan, PlanSecrets,
    ::testing::Values(SecretCase{"NewClient", ""},
                      SecretCase{"ChangedConnectionString", "postgres://u:Old-S3cr3t@db/x"}),
    [](const ::testing::TestParamInfo<SecretCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kvar
