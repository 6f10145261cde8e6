#pragma once

// The sandbox the drain tests share: a root of their own (KVAR_ROOT), the recording docker and
// docker-compose first on PATH, a private Docker Engine for the fixtures that start containers
// (usesEngine), a fresh inventory database reached through the DB_* variables (the drain code
// opens connections of its own), a clock standing at a chosen second, and the log captured.
// Without an engine, docker answers that the daemon cannot be reached.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/format.h"
#include "support/binary_run.h"
#include "support/docker_engine.h"
#include "support/docker_standins.h"
#include "support/log_capture.h"
#include "support/pg_sandbox.h"
#include "support/standin_containers.h"

namespace kvar::drain_test {

namespace fs = std::filesystem;

// A clock standing at a chosen Unix second.
class StillClock : public Clock {
  public:
    explicit StillClock(int64_t seconds) : previous_(setClock(this)) { set(seconds); }
    ~StillClock() override { setClock(previous_); }
    void set(int64_t seconds) { now_ = time_point(std::chrono::seconds(seconds)); }
    time_point now() override { return now_; }
    void sleep(duration) override {}

  private:
    Clock* previous_;
    time_point now_{};
};

inline std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void writeText(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
}

// The lines of reading the settings and connecting, which every drain call writes first.
inline bool isConnectionLine(const std::string& line) {
    return line.starts_with("Попытка подключения") || line.starts_with("Успешное подключение") ||
           line.starts_with("✓ Загружен файл конфигурации: ");
}

constexpr int64_t kT0 = 1700000000;

class DrainSandbox : public ::testing::Test {
  protected:
    DrainSandbox()
        : standins_(root_.path()),
          env_({{"KVAR_ROOT", root_.path()},
                {"PATH", testing::DockerStandins::standinDir() + ":" + std::getenv("PATH")},
                {"KVAR_STANDIN_FAIL", std::nullopt},
                {"DOCKER_HOST", std::nullopt},
                {"KVAR_STANDIN_ANGIE_PID", std::nullopt},
                {"KVAR_STANDIN_SYSTEMCTL_FAIL", std::nullopt}}) {
        fs::create_directories(root_.at("/tmp"));
        writeText(root_.at("/etc/tirel/tirel.env"), "");
    }

    // Whether the tests of the fixture run containers; an engine costs seconds to start.
    virtual bool usesEngine() const { return false; }

    void SetUp() override {
        if (!testing::PgSandbox::available()) GTEST_SKIP() << "no test database";
        // The engine first: the database is then reached through its socket.
        if (usesEngine()) {
            engine_ = std::make_unique<testing::DockerEngine>(root_.path());
            ASSERT_EQ(engine_->error(), "");
        }
        pg_ = std::make_unique<testing::PgSandbox>();
        std::vector<std::pair<std::string, std::optional<std::string>>> vars;
        for (auto& [k, v] : pg_->env()) vars.emplace_back(k, v);
        dbEnv_ = std::make_unique<testing::EnvOverride>(std::move(vars));
        host_ = testing::currentHostname();
    }

    // A client row; an empty instance is stored as NULL.
    void addClient(const std::string& title, int64_t count, const std::string& instance) {
        std::string inst = instance.empty() ? "NULL" : "'" + instance + "'";
        pg_->exec(
            strf("INSERT INTO client_info VALUES (%d, NULL, '%s', NULL, %s)", count, title, inst));
    }
    // This host serves the instance.
    void serve(const std::string& instance) {
        pg_->exec("INSERT INTO instances_new VALUES ('" + host_ + "', '" + instance + "')");
    }

    void start(const std::string& title, int64_t n) {
        ASSERT_EQ(testing::startStandinContainer(title, n), "") << title << " " << n;
    }

    std::string at(const std::string& hostFile) const { return root_.at(hostFile); }
    std::string marker(const std::string& container) const {
        return at("/tmp/kvar-drain-" + container);
    }
    std::string frontMarker(const std::string& title) const {
        return at("/tmp/kvar-angie-drain-" + title);
    }
    bool exists(const std::string& hostFile) const {
        std::error_code ec;
        return fs::exists(fs::symlink_status(at(hostFile), ec));
    }

    // The captured lines without the connection's own.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& l : log_.lines())
            if (!isConnectionLine(l)) out.push_back(l);
        return out;
    }
    int connections() const {
        int n = 0;
        for (const auto& l : log_.lines()) n += l.starts_with("Успешное подключение");
        return n;
    }
    std::vector<std::string> systemctlCalls() const {
        std::vector<std::string> out;
        std::istringstream in(readText(at("/standins/systemctl.calls")));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    testing::SandboxRoot root_;
    testing::DockerStandins standins_;
    testing::EnvOverride env_;
    std::unique_ptr<testing::DockerEngine> engine_;
    std::unique_ptr<testing::PgSandbox> pg_;
    std::unique_ptr<testing::EnvOverride> dbEnv_;
    std::string host_;
    StillClock clock_{kT0};
    testing::LogCapture log_;
};

}  // namespace kvar::drain_test
