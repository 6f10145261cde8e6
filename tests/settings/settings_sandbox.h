#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace kvar::testing {

// Every variable the settings read: unset around each test, so the host's environment never
// leaks into what a test sees.
inline const char* const kSettingsVars[] = {
    "DB_USER",        "DB_PASSWORD",          "DB_NAME",
    "DB_PORT",        "PRIMARY_DB_HOST",      "SECONDARY_DB_HOST",
    "API_TOKEN",      "WORKER_PROCESSES",     "WORKER_CONNECTIONS",
    "DOCKER_IMAGE",   "DOCKER_STATUS_SOCKET", "API_BASE_URL",
    "API_CA_FILE",    "EVENT_WEB_UI_ORIGIN",  "METRICS_DIR",
    "KVAR_TIME_SCALE"};

// Every test runs in its own sandbox root (with an empty etc/tirel) and a clean set of the
// program's variables.
class SettingsSandbox : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = std::filesystem::temp_directory_path() /
                ("kvar-settings-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(root_ / "etc/tirel");
        ::setenv("KVAR_ROOT", root_.c_str(), 1);
        for (const char* v : kSettingsVars) ::unsetenv(v);
    }
    void TearDown() override {
        for (const char* v : kSettingsVars) ::unsetenv(v);
        ::unsetenv("KVAR_ROOT");
        std::filesystem::remove_all(root_);
    }
    void writeEnvFile(const std::string& text) { std::ofstream(envPath()) << text; }
    std::string envPath() const { return (root_ / "etc/tirel/tirel.env").string(); }
    std::filesystem::path root_;
};

}  // namespace kvar::testing
