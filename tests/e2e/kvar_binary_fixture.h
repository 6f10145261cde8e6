// The fixture of whole runs of kvar-main for a container-vendor client: the real binary in a
// sandbox root, the test database with manual resource rows (client acme, two containers, two
// resources), a private Docker Engine with the test image, the recording docker and
// docker-compose and the systemctl stand-in first on PATH. Waits of the program are scaled down
// to milliseconds; the engine's own are real.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/format.h"
#include "ports/saved_ports.h"
#include "support/binary_run.h"
#include "support/docker_engine.h"
#include "support/docker_standins.h"
#include "support/inventory_rows.h"
#include "support/pg_sandbox.h"
#include "support/text_files.h"

namespace kvar {
namespace {

namespace fs = std::filesystem;
using testing::BinaryRun;
using testing::DockerEngine;
using testing::DockerStandins;
using testing::PgSandbox;
using testing::readText;
using testing::SandboxRoot;
using testing::StatusWay;

// What a pass reported to the node exporter, by series.
inline std::map<std::string, double> metricsOf(const std::string& file) {
    std::map<std::string, double> out;
    std::istringstream in(readText(file));
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        size_t blank = line.rfind(' ');
        out[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
    }
    return out;
}

// One local port of the run's plan as a container's .ports.json keeps it.
struct LocalPort {
    int64_t container;
    int64_t resource;
    int64_t custom;
    int64_t local;
};

class KvarBinaryE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!PgSandbox::available()) GTEST_SKIP() << "no test database";
        engine_ = std::make_unique<DockerEngine>(root_.path(), engineAddresses_);
        ASSERT_EQ(engine_->error(), "");
        pg_ = std::make_unique<PgSandbox>();
        standins_ = std::make_unique<DockerStandins>(root_.path());
        // Client acme with two containers and two manual resources; 102 listens on 8080.
        pg_->exec(testing::thisHostRows() +
                  testing::acmeClientRows("kvar://agent:e2e-secret@hub.example.test/acme"));
    }

    // A run with the extra variables; a test that stops the pass on purpose names the exit
    // status it expects.
    BinaryRun run(std::vector<std::pair<std::string, std::string>> extra = {}, int wantExit = 0) {
        auto env = pg_->env();
        env.emplace_back("KVAR_TIME_SCALE", "0.001");
        env.emplace_back("API_BASE_URL", testing::kClosedLocalAPIURL);
        for (auto& e : extra) env.push_back(e);
        env.emplace_back("DOCKER_IMAGE", DockerEngine::kImage);  // an entry in `extra` wins
        for (auto& e : testing::statusWayEnv(way_, *engine_)) env.push_back(e);
        standins_->clearCalls();
        fs::remove(systemctlCalls());
        fs::remove(at("/standins/angie.calls"));
        BinaryRun r = testing::runKvarMain(root_.path(), env, DockerStandins::standinDir());
        EXPECT_EQ(r.exitCode, wantExit) << r.stderrText;
        if (way_ == StatusWay::EngineSocket) {
            for (const std::string& c : standins_->calls())
                EXPECT_FALSE(c.starts_with("docker ps ")) << "status asked the engine's socket";
        }
        return r;
    }

    std::string at(const std::string& hostFile) const { return root_.at(hostFile); }
    std::string front() const { return at("/etc/angie/http.d/angie-kvar-acme.conf"); }
    std::string frontDigest() const { return front() + ".hash"; }
    std::string compose(int n) const {
        return at(strf("/home/install/kvar/acme/acme-kvar-agent%03d/docker-compose.yml", n));
    }
    std::string resourceFile(int n, int id) const {
        return at(
            strf("/home/install/conf/kvar-nginx/acme/kvar-agent%03d/conf.d/acme_%d.conf", n, id));
    }
    std::string systemctlCalls() const { return at("/standins/systemctl.calls"); }
    int frontReloads() const {
        std::ifstream in(systemctlCalls());
        int n = 0;
        for (std::string line; std::getline(in, line);) n += line == "systemctl reload angie";
        return n;
    }

    // Every local port the run allocated, from the containers' saved port maps.
    std::vector<LocalPort> localPorts() const {
        std::vector<LocalPort> out;
        for (int n = 1; n <= 2; ++n) {
            Result<SavedContainerPorts> saved = parseSavedPorts(
                readText(at(strf("/home/install/kvar/acme/acme-kvar-agent%03d/.ports.json", n))));
            EXPECT_TRUE(saved.has_value());
            if (!saved) continue;
            for (const SavedResourcePorts& r : saved->Resources) {
                for (const auto& [custom, local] : r.HTTPPorts)
                    out.push_back({n, r.L7ResourceID, custom, local});
                for (const auto& [custom, local] : r.HTTPSPorts)
                    out.push_back({n, r.L7ResourceID, custom, local});
            }
        }
        return out;
    }

    // The docker calls of the run that are not status queries.
    std::vector<std::string> actions() const {
        std::vector<std::string> out;
        for (const std::string& c : standins_->calls())
            if (!c.starts_with("docker ps ")) out.push_back(c);
        return out;
    }

    int countLines(const BinaryRun& r, const std::string& prefix) const {
        int n = 0;
        for (const std::string& l : r.lines) n += l.starts_with(prefix);
        return n;
    }

    std::string name(int n) const { return strf("kvar_acme_%03d", n); }
    // The container's identity, start time and nginx master: what a recreation or restart
    // changes.
    std::string identity(int n) const {
        return engine_->inspect(name(n), "{{.Id}} {{.State.StartedAt}} {{.State.Pid}}");
    }

    StatusWay way_ = StatusWay::Commands;
    // Addresses the engine's namespace holds on its loopback (origins of a test), set before
    // SetUp.
    std::vector<std::string> engineAddresses_;
    SandboxRoot root_;
    std::unique_ptr<DockerEngine> engine_;
    std::unique_ptr<PgSandbox> pg_;
    std::unique_ptr<DockerStandins> standins_;
};

// The scenarios whose decisions rest on what the engine says about the containers run both
// ways: status by `docker ps` and by the engine's socket give the same lines, files and engine.
class KvarBothWays : public KvarBinaryE2E, public ::testing::WithParamInterface<StatusWay> {
  protected:
    void SetUp() override {
        way_ = GetParam();
        KvarBinaryE2E::SetUp();
    }
};

}  // namespace
}  // namespace kvar
