// Every way a pass on a container host can be cut short or find the host changed under it, one
// row each: a host of two clients set up by a clean pass (acme with two containers, beta with
// one), a change that makes the faulted pass do the step, the fault, then ONE normal pass, and
// the same check of a healed host for every row: every container of the inventory runs from
// its current compose file and nothing that should be gone is left, the front files are the
// loaded ones, every published port answers from its container and every name of the front is
// served through its client's containers by its origin, the other client was never touched,
// nothing of a pass is left behind, and a further pass is idle.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "e2e/kvar_binary_fixture.h"
#include "support/full_disk.h"
#include "support/loopback.h"
#include "support/tree_snapshot.h"
#include "text/file_hash.h"

namespace kvar {
namespace {

class FaultTableE2E;

// One row: which client the fault hits, what changes before the faulted pass, and the fault.
struct Fault {
    const char* name;
    // The client whose containers the fault hits; the other one must be left as it was.
    const char* tenant;
    // SQL committed before the faulted pass, or null.
    const char* change = nullptr;
    // The call at which the faulted pass is killed (KVAR_STANDIN_KILL), or null.
    const char* killAt = nullptr;
    // What else makes the fault (after the change, before a kill), the fixture's helpers at
    // hand.
    std::function<void(FaultTableE2E&)> inject = nullptr;
    // beta is not in the clean pass's inventory: the fault hits its first start.
    bool newClient = false;
    // acme's containers once healed (a drain of the second ends with one).
    int acmeContainers = 2;
    // The engine itself went down and came back, stopping every container on its way: the
    // other client's containers are then started again, but never recreated.
    bool engineRestarts = false;
};

const char* const kChangeAlias =
    "UPDATE manual_info SET aliases = '[\"more.shop.example\"]' WHERE sid = 101";
const char* const kChangeOrigin =
    "UPDATE manual_info SET origins = '[{\"ip\": \"198.51.100.77\"}]' WHERE sid = 101";
// A new connection string is in acme's compose files: both its containers are recreated.
const char* const kChangeConnection =
    "UPDATE client_info SET kvar_config = 'kvar://agent:rotated@hub.example.test/acme' "
    "WHERE client_title = 'acme'";
const char* const kScaleAcmeDown =
    "UPDATE client_info SET containers_count = 1 WHERE client_title = 'acme'";

class FaultTableE2E : public KvarBinaryE2E, public ::testing::WithParamInterface<Fault> {
  public:
    // A pass that reports its metrics; what it did to the front is noted.
    BinaryRun pass(std::vector<std::pair<std::string, std::string>> extra = {}, int want = 0) {
        extra.emplace_back("METRICS_DIR", "/metrics");
        extra.emplace_back("KVAR_STANDIN_ANGIE_LOOPBACK", "1");
        if (frontStarted_) extra.emplace_back("KVAR_STANDIN_ANGIE_PID", frontPidFile());
        BinaryRun r = run(std::move(extra), want);
        noteFront(r);
        return r;
    }
    BinaryRun killedAt(const std::string& word) {
        return pass({{"KVAR_STANDIN_KILL", word}}, 128 + SIGKILL);
    }
    void sql(const std::string& text) { pg_->exec(text); }
    DockerEngine& engine() { return *engine_; }
    void removeByHand(const std::string& container) {
        ASSERT_EQ(engine_->docker({"rm", "-f", container}).error, std::nullopt);
    }
    // A drain of acme's second container begun by a pass.
    void drainSecond() {
        sql(kScaleAcmeDown);
        BinaryRun marked = pass();
        ASSERT_TRUE(
            marked.has("  ✓ Контейнер kvar_acme_002 помечен для drain, удаление через 90 сек"))
            << marked.stderrText;
    }
    // A pass during which `sql` is committed, once it is at the call `word` names.
    BinaryRun passChangedAt(const std::string& word, const std::string& sql) {
        testing::writeText(at("/mid-pass.sql"), sql);
        return pass({{"KVAR_STANDIN_BEFORE", word},
                     {"KVAR_STANDIN_BEFORE_RUN",
                      "PGPASSWORD=\"$DB_PASSWORD\" psql -q -X -v ON_ERROR_STOP=1 -h "
                      "\"$PRIMARY_DB_HOST\" -p \"$DB_PORT\" -U \"$DB_USER\" -d \"$DB_NAME\" -f " +
                          at("/mid-pass.sql") + " && touch " + at("/mid-pass.done")}});
    }
    // A pass run while the front's directory is on a full file system (a small tmpfs in a mount
    // namespace of a child process, over a copy of the directory); once it ends, the space is
    // freed: what the pass left there goes back into the real directory. Empty when the pass
    // met the full disk, else what went wrong.
    std::string passOnFullFrontDisk() {
        const std::string dir = at("/etc/angie/http.d"), below = at("/front-below");
        fs::create_directories(below);
        pid_t child = ::fork();
        if (child < 0) return "fork failed";
        if (child == 0) {
            auto copyAll = [](const std::string& from, const std::string& to) {
                for (const auto& e : fs::directory_iterator(to)) fs::remove_all(e.path());
                for (const auto& e : fs::directory_iterator(from))
                    if (e.path().filename() != ".filler")
                        fs::copy(e.path(), to + "/" + e.path().filename().string());
            };
            if (::unshare(CLONE_NEWNS) != 0 ||
                ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount(dir.c_str(), below.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0)
                ::_exit(2);
            copyAll(below, dir);
            if (!testing::fillFileSystem(dir, 0).empty()) ::_exit(3);
            BinaryRun r = pass();
            copyAll(dir, below);
            ::_exit(r.stderrText.find("no space left on device") != std::string::npos ? 0 : 4);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        fs::remove(below);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0
                   ? ""
                   : strf("the pass on a full disk ended with status %d", status);
    }
    bool changedMidPass() const { return fs::exists(at("/mid-pass.done")); }
    void endDrainTime(const std::string& container) {
        testing::writeText(at("/tmp/kvar-drain-" + container), "1699999000,false");
    }
    std::string containerDir(const std::string& client, int n) const {
        return at(strf("/home/install/kvar/%s/%s-kvar-agent%03d", client, client, n));
    }
    std::vector<int64_t> publishedPorts(const std::string& client, int n) const {
        std::vector<int64_t> out;
        std::istringstream in(readText(containerDir(client, n) + "/docker-compose.yml"));
        const std::string prefix = "      - 127.0.0.1:";
        for (std::string line; std::getline(in, line);)
            if (line.starts_with(prefix)) out.push_back(std::stoll(line.substr(prefix.size())));
        return out;
    }

  protected:
    void SetUp() override {
        // The origins of both clients, the changed one included.
        engineAddresses_ = {"198.51.100.7/32", "198.51.100.8/32", "198.51.100.9/32",
                            "198.51.100.77/32"};
        KvarBinaryE2E::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!GetParam().newClient) pg_->exec(testing::betaClientRows());
        fs::create_directories(at("/metrics"));
        fs::create_directories(at("/tmp"));  // where the drain markers live
        BinaryRun clean = pass();
        ASSERT_TRUE(clean.has("Клиент acme успешно обработан")) << clean.stderrText;
        for (const std::string& c : containersOf(other())) before_[c] = identity(c);
        startOrigin();
        startFront();
    }
    void TearDown() override {
        if (origin_ > 0) {
            ::kill(origin_, SIGTERM);
            ::waitpid(origin_, nullptr, 0);
        }
        if (!frontStarted_) return;
        const std::string dir = at("/standins/angie/");
        runCommand(Command{
            "nginx",
            {"-p", dir, "-e", dir + "state/error.log", "-c", dir + "angie.conf", "-s", "stop"},
            "",
            true});
    }

    // Every origin answers plain HTTP and TLS on each port the containers may send to, with
    // a token of its own.
    void startOrigin() {
        const std::string ssl = at("/standins/angie/ssl");
        std::vector<std::string> args = {
            "/usr/bin/python3",
            std::string(KVAR_SOURCE_DIR) + "/tests/support/traffic_origin.py",
            kOriginToken,
            at("/origin.log"),
            at("/origin.ready"),
            ssl + "/certs/custom.crt",
            ssl + "/private/custom.key"};
        for (const std::string& a : engineAddresses_) {
            const std::string ip = a.substr(0, a.find('/'));
            args.push_back("http:" + ip + ":80");
            args.push_back("https:" + ip + ":443");
            args.push_back("http:" + ip + ":8080");
        }
        origin_ = ::fork();
        if (origin_ == 0) {
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ASSERT_GT(origin_, 0);
        for (int i = 0; i < 500 && !fs::exists(at("/origin.ready")); ++i) ::usleep(10000);
        ASSERT_TRUE(fs::exists(at("/origin.ready"))) << "the origin did not come up";
    }

    // The front: Debian's nginx on the angie stand-in's main configuration and its copies of the
    // front files, which its test refreshes before each reload; the systemctl stand-in reloads
    // it.
    std::string frontPidFile() const { return at("/standins/angie/state/nginx.pid"); }
    void startFront() {
        const std::string dir = at("/standins/angie/");
        CommandResult r =
            runCommand(Command{"nginx",
                               {"-p", dir, "-e", dir + "state/error.log", "-c", dir + "angie.conf"},
                               "",
                               true});
        ASSERT_EQ(r.error, std::nullopt) << r.output;
        frontStarted_ = true;
    }
    // A request through the front for `host` on a public port is answered by the origin, and
    // on its way it went through one of the client's containers: its path shows in their
    // access logs.
    void expectServedThroughTheFront(const std::string& client, const std::string& host,
                                     const std::string& port, bool tls) {
        const std::string path = strf("/through-the-front-%d", ++probes_);
        const std::string url = strf("%s://%s:%s%s", tls ? "https" : "http", host, port, path);
        CommandResult r = runCommand(
            Command{"curl",
                    {"-sk", "--max-time", "10", "--resolve", host + ":" + port + ":127.0.0.1", url},
                    "",
                    true});
        EXPECT_TRUE(r.output.starts_with(std::string(kOriginToken) + " host=" + host))
            << url << " answered: " << r.output;
        bool logged = false;
        for (int i = 0; i < 50 && !logged; ++i) {
            for (const auto& e :
                 fs::recursive_directory_iterator(at("/var/log/kvar_nginx/" + client)))
                if (e.is_regular_file() && readText(e.path()).find(path) != std::string::npos)
                    logged = true;
            if (!logged) ::usleep(100000);
        }
        EXPECT_TRUE(logged) << host << " did not reach a container of " << client;
    }

    std::string other() const { return std::string(GetParam().tenant) == "acme" ? "beta" : "acme"; }
    std::string frontOf(const std::string& client) const {
        return at("/etc/angie/http.d/angie-kvar-" + client + ".conf");
    }
    std::vector<std::string> containersOf(const std::string& client) const {
        std::vector<std::string> out;
        int count = client == "acme" ? GetParam().acmeContainers : 1;
        for (int n = 1; n <= count; ++n) out.push_back(strf("kvar_%s_%03d", client, n));
        return out;
    }
    std::string identity(const std::string& container) const {
        return engine_->inspect(container, "{{.Id}} {{.State.StartedAt}} {{.State.Pid}}");
    }

    // A front file changed by a pass stays to be loaded until a pass reloads the front.
    void noteFront(const BinaryRun& r) {
        for (const char* client : {"acme", "beta"}) {
            std::string text = fs::exists(frontOf(client)) ? readText(frontOf(client)) : "";
            if (text != lastFront_[client]) unloaded_.insert(client);
            lastFront_[client] = text;
        }
        if (frontReloads() > 0 && r.has("  ✓ Angie перезагружен")) unloaded_.clear();
    }

    void expectHealed();

    std::map<std::string, std::string> before_;  // the other client's containers
    std::map<std::string, std::string> lastFront_;
    std::set<std::string> unloaded_;
    static constexpr const char* kOriginToken = "answered-by-the-origin";
    pid_t origin_ = 0;
    bool frontStarted_ = false;
    int probes_ = 0;
};

// The sorted names of a directory's entries; empty when it is missing.
std::vector<std::string> entriesOf(const std::string& dir) {
    std::vector<std::string> out;
    if (!fs::is_directory(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Processes that still work for a pass in this sandbox root: the program itself or a docker
// tool it started on this root's files.
std::vector<std::string> leftoverProcesses(const std::string& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string pid = e.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmd = readText(e.path().string() + "/cmdline");
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        std::error_code ec;
        const std::string exe = fs::read_symlink(e.path() / "exe", ec).filename().string();
        std::string env = readText(e.path().string() + "/environ");
        bool ours = env.find("KVAR_ROOT=" + root + '\0') != std::string::npos;
        if (ours && (exe == "kvar-main" || cmd.find("docker") != std::string::npos))
            out.push_back(pid + " " + cmd);
    }
    return out;
}

void FaultTableE2E::expectHealed() {
    // The inventory's containers, and nothing else, run from their current compose files.
    std::vector<std::string> want;
    for (const char* client : {"acme", "beta"})
        for (const std::string& c : containersOf(client)) want.push_back(c);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(engine_->containerNames(), want);
    std::vector<std::string> networks;
    for (const std::string& c : want) {
        const std::string client = c.substr(5, c.size() - 9);
        const int n = std::stoi(c.substr(c.size() - 3));
        EXPECT_EQ(engine_->containerState(c), "running") << c;
        const std::string composeFile = containerDir(client, n) + "/docker-compose.yml";
        CommandResult hash = runCommand(
            Command{"/usr/bin/docker-compose",
                    {"-f", composeFile, "config", "--hash", strf("kvar-%s-agent%03d", client, n)},
                    "",
                    true});
        ASSERT_EQ(hash.error, std::nullopt) << hash.output;
        const std::string label =
            engine_->inspect(c, "{{index .Config.Labels \"com.docker.compose.config-hash\"}}");
        EXPECT_FALSE(label.empty()) << c;
        EXPECT_EQ(hash.output, strf("kvar-%s-agent%03d %s\n", client, n, label))
            << c << " does not run from its compose file";
        std::istringstream nets(
            engine_->inspect(c, "{{range $k, $v := .NetworkSettings.Networks}}{{$k}} {{end}}"));
        for (std::string net; nets >> net;) networks.push_back(net);
        const std::string front = readText(frontOf(client));
        for (int64_t port : publishedPorts(client, n)) {
            EXPECT_TRUE(testing::httpStatusOnLoopback(port).starts_with("HTTP/1.1 "))
                << c << " " << port;
            EXPECT_NE(front.find(strf("server 127.0.0.1:%d ", port)), std::string::npos)
                << c << " " << port;
        }
    }
    std::sort(networks.begin(), networks.end());
    EXPECT_EQ(engine_->networkNames(), networks);
    for (const char* client : {"acme", "beta"}) {
        std::vector<std::string> dirs, confs, logs;
        for (const std::string& c : containersOf(client)) {
            const std::string nnn = c.substr(c.size() - 3);
            dirs.push_back(strf("%s-kvar-agent%s", client, nnn));
            confs.push_back("kvar-agent" + nnn);
        }
        EXPECT_EQ(entriesOf(at(strf("/home/install/kvar/%s", client))), dirs) << client;
        EXPECT_EQ(entriesOf(at(strf("/home/install/conf/kvar-nginx/%s", client))), confs) << client;
        EXPECT_EQ(entriesOf(at(strf("/var/log/kvar_nginx/%s", client))), confs) << client;
        for (const std::string& d : dirs)
            EXPECT_FALSE(fs::exists(at(strf("/home/install/kvar/%s/%s/.pending", client, d)))) << d;
        // The front file is the loaded one: its digest is stored and a reload followed its
        // last change.
        EXPECT_EQ(readText(frontOf(client) + ".hash"), getStringHash(readText(frontOf(client))))
            << client;
        EXPECT_EQ(unloaded_.count(client), 0u) << client << "'s front file was never reloaded";
    }
    // Every name of every server of the front files is served on its port, through a container
    // of its client.
    for (const char* client : {"acme", "beta"}) {
        std::istringstream in(readText(frontOf(client)));
        int servers = 0;
        std::string port;
        bool tls = false;
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            std::string word;
            if (!(words >> word)) continue;
            if (word == "listen") {
                words >> port;
                tls = line.find(" ssl;") != std::string::npos;
                if (port.ends_with(';')) port.pop_back();
            } else if (word == "server_name") {
                ++servers;
                while (words >> word) {
                    if (word.ends_with(';')) word.pop_back();
                    expectServedThroughTheFront(client, word, port, tls);
                }
            }
        }
        EXPECT_GT(servers, 0) << client;
    }
    for (const std::string& m : entriesOf(at("/tmp")))
        EXPECT_FALSE(m.starts_with("kvar-drain-") || m.starts_with("kvar-angie-drain-")) << m;
    for (const auto& [c, id] : before_) {
        const std::string now = identity(c);
        if (GetParam().engineRestarts)
            EXPECT_EQ(now.substr(0, now.find(' ')), id.substr(0, id.find(' ')))
                << c << " was recreated";
        else
            EXPECT_EQ(now, id) << c << " was touched";
    }
    EXPECT_FALSE(fs::exists(at("/var/lock/kvar-main.lock")));
    EXPECT_EQ(leftoverProcesses(root_.path()), std::vector<std::string>{});
    EXPECT_EQ(metricsOf(at("/metrics/kvar_main.prom"))["kvar_main_containers_not_running"], 0);

    // And there is nothing left to do.
    std::vector<testing::Tree> trees;
    for (const char* dir : {"/home", "/etc", "/tmp"})
        trees.push_back(testing::snapshotTree(at(dir)));
    BinaryRun idle = pass();
    EXPECT_EQ(actions(), std::vector<std::string>{}) << idle.stderrText;
    EXPECT_EQ(frontReloads(), 0) << idle.stderrText;
    int i = 0;
    for (const char* dir : {"/home", "/etc", "/tmp"})
        EXPECT_EQ(testing::treeDifference(trees[i++], testing::snapshotTree(at(dir))), "") << dir;
}

TEST_P(FaultTableE2E, OneNormalPassHealsTheHost) {
    const Fault& f = GetParam();
    if (f.change) sql(f.change);
    if (f.inject) f.inject(*this);
    if (HasFatalFailure()) return;
    if (f.killAt) killedAt(f.killAt);
    BinaryRun healed = pass();
    EXPECT_TRUE(healed.has("Клиент acme успешно обработан")) << healed.stderrText;
    EXPECT_TRUE(healed.has("Клиент beta успешно обработан")) << healed.stderrText;
    expectHealed();
}

// The new client's rows stand in `change` where its first start is the step.
const std::string kBetaRows = testing::betaClientRows();

// A first start during which the engine crashes once the container is `at` ("created",
// "running"), and the engine's restart.
std::function<void(FaultTableE2E&)> engineKilledOnce(const char* at) {
    return [at](FaultTableE2E& t) {
        t.pass({{"KVAR_STANDIN_KILL_ENGINE", "up:kvar_beta_001"},
                {"KVAR_STANDIN_KILL_ENGINE_AT", at}});
        ASSERT_TRUE(t.engine().docker({"ps"}).error.has_value()) << "the engine did not crash";
        ASSERT_TRUE(t.engine().start()) << t.engine().daemonLog();
    };
}

const std::vector<Fault> kFaults = {
    {.name = "KilledAtNewClientsFirstUp",
     .tenant = "beta",
     .change = kBetaRows.c_str(),
     .killAt = "up:kvar_beta_001",
     .newClient = true},
    {.name = "KilledAtRecreationUp",
     .tenant = "acme",
     .change = kChangeConnection,
     .killAt = "up:kvar_acme_001"},
    {.name = "KilledAtRecreationDown",
     .tenant = "acme",
     .change = kChangeConnection,
     .killAt = "down:kvar_acme_002"},
    {.name = "KilledAtContainerTest",
     .tenant = "acme",
     .change = kChangeOrigin,
     .killAt = "exec-t:kvar_acme_002"},
    {.name = "KilledAtContainerReload",
     .tenant = "acme",
     .change = kChangeOrigin,
     .killAt = "reload:kvar_acme_001"},
    {.name = "KilledAtFrontTest", .tenant = "acme", .change = kChangeAlias, .killAt = "angie-t"},
    {.name = "KilledAtFrontReload",
     .tenant = "acme",
     .change = kChangeAlias,
     .killAt = "reload-angie"},
    {.name = "KilledAtDrainEndDown",
     .tenant = "acme",
     .killAt = "down:kvar_acme_002",
     .inject =
         [](FaultTableE2E& t) {
             t.drainSecond();
             t.endDrainTime("kvar_acme_002");
         },
     .acmeContainers = 1},
    {.name = "KilledAtStatusListing", .tenant = "acme", .change = kChangeAlias, .killAt = "ps-a"},
    {.name = "EngineKilledOnceCreated",
     .tenant = "beta",
     .change = kBetaRows.c_str(),
     .inject = engineKilledOnce("created"),
     .newClient = true,
     .engineRestarts = true},
    {.name = "EngineKilledOnceRunning",
     .tenant = "beta",
     .change = kBetaRows.c_str(),
     .inject = engineKilledOnce("running"),
     .newClient = true,
     .engineRestarts = true},
    {.name = "EngineDownForAPass",
     .tenant = "acme",
     .change = kChangeConnection,
     .inject =
         [](FaultTableE2E& t) {
             t.sql(kChangeAlias);
             ASSERT_TRUE(t.engine().kill());
             t.pass();
             ASSERT_TRUE(t.engine().start()) << t.engine().daemonLog();
         },
     .engineRestarts = true},
    {.name = "ChangeCommittedMidPass",
     .tenant = "acme",
     .change = kChangeOrigin,
     .inject =
         [](FaultTableE2E& t) {
             t.passChangedAt("reload:kvar_acme_001",
                             std::string(kChangeConnection) + ";" + kChangeAlias + ";");
             ASSERT_TRUE(t.changedMidPass());
         }},
    {.name = "FrontDiskFull",
     .tenant = "acme",
     .change = kChangeAlias,
     .inject = [](FaultTableE2E& t) { EXPECT_EQ(t.passOnFullFrontDisk(), ""); }},
    {.name = "ContainerStoppedByHand",
     .tenant = "acme",
     .inject =
         [](FaultTableE2E& t) {
             ASSERT_EQ(t.engine().docker({"stop", "kvar_acme_002"}).error, std::nullopt);
         }},
    {.name = "ContainerRemovedByHand",
     .tenant = "acme",
     .inject = [](FaultTableE2E& t) { t.removeByHand("kvar_acme_001"); }},
    {.name = "DrainingContainerRemovedByHand",
     .tenant = "acme",
     .inject =
         [](FaultTableE2E& t) {
             t.drainSecond();
             t.removeByHand("kvar_acme_002");
         },
     .acmeContainers = 1},
    {.name = "FrontReloadFailed",
     .tenant = "acme",
     .change = kChangeAlias,
     .inject =
         [](FaultTableE2E& t) {
             t.pass({{"KVAR_STANDIN_SYSTEMCTL_FAIL", "1"}});
         }},
    // The pass itself moves the container off the held port; the next one finds nothing to do.
    {.name = "PortHeldWhileStopped",
     .tenant = "acme",
     .change = kChangeAlias,
     .inject =
         [](FaultTableE2E& t) {
             std::vector<int64_t> ports = t.publishedPorts("acme", 1);
             ASSERT_FALSE(ports.empty());
             ASSERT_EQ(t.engine().docker({"stop", "kvar_acme_001"}).error, std::nullopt);
             testing::LoopbackPortHolder holder(ports.front());
             ASSERT_TRUE(holder.ok());
             t.pass();
         }},
};

INSTANTIATE_TEST_SUITE_P(Faults, FaultTableE2E, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<Fault>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace kvar
