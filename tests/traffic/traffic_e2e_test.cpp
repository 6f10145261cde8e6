// Real requests end to end for a container-vendor client: the real binary writes the files and
// starts the containers on a private Docker Engine (the test image's nginx in each container,
// on the published 127.0.0.1 ports), Debian's nginx with njs serves the generated front file,
// and a local origin answers over plain HTTP and TLS. Everything runs in the engine's network
// namespace with the origins' documentation addresses on its loopback: the containers reach them
// through their bridge's gateway, as addresses of the namespace itself. The test database is
// reached through its unix socket, which no network namespace hides.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "core/exec.h"
#include "core/format.h"
#include "support/binary_run.h"
#include "support/docker_engine.h"
#include "support/docker_standins.h"
#include "support/front_sandbox.h"
#include "support/pg_sandbox.h"
#include "support/text_files.h"

namespace kvar {
namespace {

namespace fs = std::filesystem;
using testing::BinaryRun;
using testing::DockerEngine;
using testing::DockerStandins;
using testing::FrontSandbox;
using testing::PgSandbox;
using testing::readText;

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// One public entry point of a resource and where the container must send it.
struct Route {
    int64_t resource;
    std::string name;    // the requested host name
    std::string scheme;  // towards the front
    int port;            // public port
    std::string origin;  // the origin listener that must answer: "KIND IP:PORT"
};

// The resources of the client: 101 and 103 on the default ports (they share the public ports
// and, inside the containers, the container ports, so only their server names tell them apart),
// 102 on its own input and output ports with sni. Every name the front serves, on every public
// port, over both schemes.
std::vector<Route> routes() {
    std::vector<Route> out;
    for (const char* n :
         {"shop.example", "www.shop.example", "shop-alias.example", "www.shop-alias.example"}) {
        out.push_back({101, n, "http", 80, "http 203.0.113.5:80"});
        out.push_back({101, n, "https", 443, "https 203.0.113.5:443"});
    }
    for (const char* n :
         {"api.example", "www.api.example", "api-alias.example", "www.api-alias.example"}) {
        out.push_back({102, n, "http", 8080, "http 203.0.113.6:8081"});
        out.push_back({102, n, "https", 8443, "https 203.0.113.6:8444"});
    }
    for (const char* n : {"blog.example", "www.blog.example"}) {
        out.push_back({103, n, "http", 80, "http 203.0.113.7:80"});
        out.push_back({103, n, "https", 443, "https 203.0.113.7:443"});
    }
    return out;
}

// The copy of the front file that the test's front loads: the origins' addresses sit on the same
// loopback as the front, and a wildcard listener on a port would keep the origin from binding
// that port on its own address, so the front listens on 127.0.0.1 only. The generated file on
// disk is left as it stands.
std::string frontOnLoopback(const std::string& text) {
    static const std::regex listen(R"((^|\n)(\s*)listen (\d+)( ssl)?;)");
    return std::regex_replace(text, listen, "$1$2listen 127.0.0.1:$3$4;");
}

class TrafficE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "a private network namespace needs root";
        const char* socket = std::getenv("KVAR_TEST_PGSOCKET");
        if (!PgSandbox::available() || socket == nullptr || *socket == '\0')
            GTEST_SKIP() << "no test database reachable through a unix socket";
        front_ = std::make_unique<FrontSandbox>();
        front_->setCopyRewrite(frontOnLoopback);
        root_ = front_->root();
        fs::create_directories(root_ + "/var/lock");
        fs::create_directories(root_ + "/etc/tirel");
        standins_ = std::make_unique<DockerStandins>(root_);
        // The engine's namespace holds the origins' addresses; from here on the test database
        // is reached through its socket.
        engine_ = std::make_unique<DockerEngine>(
            root_, std::vector<std::string>{"203.0.113.5/32", "203.0.113.6/32", "203.0.113.7/32"});
        ASSERT_EQ(engine_->error(), "");
        pg_ = std::make_unique<PgSandbox>();
        host_ = testing::currentHostname();
        pg_->exec(
            "INSERT INTO instances_new VALUES ('" + host_ +
            "', 'i1');"
            "INSERT INTO ips VALUES (1, '{198.51.100.0/24}', '{192.0.2.0/24}');"
            "INSERT INTO client_info VALUES (2, 'kvar://agent:traffic@hub.example.test/acme',"
            " 'acme', NULL, 'i1');"
            "INSERT INTO apps_settings (l7resourceid, waf_enabled, waf_vendor, client_title, mode,"
            " custom_input_http_ports, custom_input_https_ports, custom_output_http_ports,"
            " custom_output_https_ports, sni) VALUES"
            " (101, true, 'kvar', 'acme', 'manual', NULL, NULL, NULL, NULL, NULL),"
            " (102, true, 'kvar', 'acme', 'manual', '{8080}', '{8443}', '{8081}', '{8444}', 1),"
            " (103, true, 'kvar', 'acme', 'manual', NULL, NULL, NULL, NULL, NULL);"
            "INSERT INTO manual_info VALUES"
            " (101, 'shop.example', '[\"shop-alias.example\"]',"
            "  '[{\"ip\": \"203.0.113.5\", \"weight\": 1, \"mode\": \"\"}]'),"
            " (102, 'api.example', '[\"api-alias.example\"]',"
            "  '[{\"ip\": \"203.0.113.6\", \"weight\": 1}]'),"
            " (103, 'blog.example', '[]', '[{\"ip\": \"203.0.113.7\", \"weight\": 1}]');");

        std::random_device rd;
        token_ = strf("token-%d-%d", static_cast<int>(::getpid()), static_cast<int>(rd() % 100000));
        startOrigin();
    }

    void TearDown() override {
        stopOrigin();
        if (front_) front_->stopFront();
        pg_.reset();
        engine_.reset();
        standins_.reset();
        front_.reset();
    }

    void startOrigin() {
        std::string ready = root_ + "/origin.ready";
        std::vector<std::string> args = {
            std::string(KVAR_SOURCE_DIR) + "/tests/support/traffic_origin.py",
            token_,
            originLog(),
            ready,
            front_->root() + "/check/ssl/certs/custom.crt",
            front_->root() + "/check/ssl/private/custom.key",
            "http:203.0.113.5:80",
            "https:203.0.113.5:443",
            "http:203.0.113.6:8081",
            "https:203.0.113.6:8444",
            "http:203.0.113.7:80",
            "https:203.0.113.7:443"};
        origin_ = ::fork();
        if (origin_ == 0) {
            std::vector<char*> argv;
            std::string py = "/usr/bin/python3";
            argv.push_back(py.data());
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(py.c_str(), argv.data());
            ::_exit(127);
        }
        ASSERT_GT(origin_, 0);
        for (int i = 0; i < 500 && !fs::exists(ready); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(fs::exists(ready)) << "the origin did not come up";
    }

    void stopOrigin() {
        if (origin_ <= 0) return;
        ::kill(origin_, SIGTERM);
        int status = 0;
        ::waitpid(origin_, &status, 0);
        origin_ = 0;
    }

    std::string originLog() const { return root_ + "/origin.log"; }

    BinaryRun run() {
        auto env = pg_->env();
        env.emplace_back("KVAR_TIME_SCALE", "0.001");
        env.emplace_back("API_BASE_URL", testing::kClosedLocalAPIURL);
        env.emplace_back("DOCKER_IMAGE", DockerEngine::kImage);
        // Small containers: the defaults size a production host.
        env.emplace_back("WORKER_PROCESSES", "1");
        env.emplace_back("WORKER_CONNECTIONS", "256");
        standins_->clearCalls();
        BinaryRun r = testing::runKvarMain(root_, env, DockerStandins::standinDir());
        EXPECT_EQ(r.exitCode, 0) << r.stderrText;
        return r;
    }

    // One request through the front; the response body, or what went wrong.
    std::string request(const Route& r) const {
        CommandResult res = runCommand(Command{
            "curl",
            {"-sS", "-k", "--max-time", "10", "--resolve", strf("%s:%d:127.0.0.1", r.name, r.port),
             strf("%s://%s:%d/", r.scheme, r.name, r.port)},
            "",
            true});
        if (res.error) return "curl failed: " + res.error->text() + ": " + res.output;
        return res.output;
    }

    std::string agentLog(int container, const std::string& file) const {
        return root_ + strf("/var/log/kvar_nginx/acme/kvar-agent%03d/%s", container, file);
    }

    std::string containerName(int n) const { return strf("kvar_acme_%03d", n); }
    // The container's identity, start time and nginx master: what a recreation or restart
    // changes.
    std::string identity(int n) const {
        return engine_->inspect(containerName(n), "{{.Id}} {{.State.StartedAt}} {{.State.Pid}}");
    }

    // Sends every route, checks each answer, and returns the origin's log lines they made.
    std::vector<std::string> sendEveryRoute() {
        size_t before = lines(readText(originLog())).size();
        for (const Route& r : routes()) {
            std::string want = token_ + " host=" + r.name + "\n";
            EXPECT_EQ(request(r), want) << r.scheme << "://" << r.name << ":" << r.port;
        }
        std::vector<std::string> all = lines(readText(originLog()));
        return {all.begin() + static_cast<long>(std::min(before, all.size())), all.end()};
    }

    std::unique_ptr<FrontSandbox> front_;
    std::unique_ptr<DockerStandins> standins_;
    std::unique_ptr<DockerEngine> engine_;
    std::unique_ptr<PgSandbox> pg_;
    std::string root_, host_, token_;
    pid_t origin_ = 0;
};

TEST_F(TrafficE2E, EveryNameAndPortReachesOriginThroughFrontAndContainers) {
    BinaryRun first = run();
    ASSERT_TRUE(first.has("Клиент acme успешно обработан")) << first.stderrText;
    // The readiness probe met the real container servers.
    EXPECT_TRUE(first.has("  → Портов готово: 12/12")) << first.stderrText;
    EXPECT_TRUE(first.has("  ✓ Все порты слушают, безопасно перезагрузить Angie"));
    for (int n = 1; n <= 2; ++n) EXPECT_EQ(engine_->containerState(containerName(n)), "running");

    std::string started = front_->startFront();
    ASSERT_EQ(started, "") << front_->frontErrorLog();

    std::vector<std::string> seen = sendEveryRoute();
    // Each request reached the origin listener of its resource and kind with its own name.
    std::multiset<std::string> want, got(seen.begin(), seen.end());
    for (const Route& r : routes()) want.insert(r.origin + " " + r.name);
    EXPECT_EQ(got, want);

    // The front balanced over both containers: each served every resource.
    for (int n = 1; n <= 2; ++n) {
        for (const char* file : {"101_shop.example_access.log", "102_api.example_access.log",
                                 "103_blog.example_access.log"}) {
            std::string log = readText(agentLog(n, file));
            EXPECT_FALSE(log.empty()) << "container " << n << " served nothing for " << file;
        }
    }

    // An unchanged second run leaves every server running and serving.
    std::string identity1 = identity(1), identity2 = identity(2);
    pid_t frontPid = front_->frontPid();
    BinaryRun second = run();
    EXPECT_TRUE(second.has("Клиент acme успешно обработан")) << second.stderrText;
    EXPECT_TRUE(second.has("  ℹ Конфиг Angie не изменился, reload не требуется"));
    for (const std::string& c : standins_->calls())
        EXPECT_TRUE(c.starts_with("docker ps ")) << "an unchanged run acted: " << c;
    EXPECT_EQ(identity(1), identity1);
    EXPECT_EQ(identity(2), identity2);
    EXPECT_EQ(engine_->reloads(containerName(1)) + engine_->reloads(containerName(2)), 0);
    EXPECT_EQ(front_->frontPid(), frontPid);
    std::vector<std::string> again = sendEveryRoute();
    EXPECT_EQ(std::multiset<std::string>(again.begin(), again.end()), want);
}

TEST_F(TrafficE2E, ContainerWhoseProxyCannotStartKeepsFrontOnOldConfig) {
    // A text the proxy refuses: the containers' nginx exits at its start (the engine restarts
    // it, and it exits again), so no port serves and the probe holds the front reload back.
    pg_->exec(
        "UPDATE apps_settings SET location_nginx_custom = 'no_such_directive on;' WHERE "
        "l7resourceid = 103");
    BinaryRun r = run();
    for (int n = 1; n <= 2; ++n) {
        std::string name = containerName(n);
        EXPECT_NE(
            engine_->docker({"logs", name}).output.find("unknown directive \"no_such_directive\""),
            std::string::npos)
            << name << ": " << engine_->docker({"logs", name}).output;
        EXPECT_NE(engine_->inspect(name, "{{.RestartCount}}"), "0") << name;
    }
    for (const Route& route : routes())
        EXPECT_TRUE(request(route).starts_with("curl failed")) << route.name << ":" << route.port;
    // Most of the ports of a container that keeps restarting read as not ready. Not always all:
    // while the engine brings the container's network up or down, its port proxy can hold a
    // connection for a second or two before it gives up, longer than the probe waits. A gap
    // known and left: one such port is enough to hold the reload back.
    int ready = -1;
    for (const std::string& l : r.lines)
        if (l.starts_with("  → Портов готово: ") && l.ends_with("/12"))
            ready = std::stoi(l.substr(std::string("  → Портов готово: ").size()));
    EXPECT_GE(ready, 0) << r.stderrText;
    EXPECT_LT(ready, 12) << r.stderrText << engine_->docker({"ps", "-a"}).output;
    EXPECT_TRUE(r.has("⚠ Не все порты готовы, пропускаем reload Angie для безопасности"));
    std::vector<std::string> calls = front_->systemctlCalls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "systemctl reload angie"), 0);
}

}  // namespace
}  // namespace kvar
