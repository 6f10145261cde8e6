#include "support/docker_standins.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/exec.h"
#include "support/text_files.h"

namespace kvar::testing {

namespace {

using ::kvar::testing::readText;

std::optional<nlohmann::json> record(const std::string& state, const std::string& name) {
    std::string text = readText(state + "/containers/" + name + ".json");
    if (text.empty()) return std::nullopt;
    return nlohmann::json::parse(text);
}

}  // namespace

DockerStandins::DockerStandins(std::string root) : root_(std::move(root)) {
    std::filesystem::create_directories(stateDir() + "/containers");
}

DockerStandins::~DockerStandins() {
    CommandResult r = runCommand(Command{
        "/usr/bin/python3",
        {std::string(KVAR_SOURCE_DIR) + "/tests/support/docker_standin.py", "cleanup", stateDir()},
        "",
        true});
    EXPECT_FALSE(r.error) << "docker stand-in cleanup: " << r.error->text() << "\n" << r.output;
}

std::string DockerStandins::standinDir() {
    return std::string(KVAR_SOURCE_DIR) + "/tests/support/standins";
}

std::string DockerStandins::stateDir() const {
    return root_ + "/standins/docker";
}

std::vector<std::string> DockerStandins::calls() const {
    std::vector<std::string> out;
    std::istringstream in(readText(stateDir() + "/calls"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

int DockerStandins::countCalls(const std::string& line) const {
    int n = 0;
    for (const auto& c : calls()) n += c == line;
    return n;
}

void DockerStandins::clearCalls() {
    std::error_code ec;
    std::filesystem::remove(stateDir() + "/calls", ec);
}

std::string DockerStandins::containerState(const std::string& name) const {
    auto rec = record(stateDir(), name);
    return rec ? rec->value("status", "") : "";
}

int DockerStandins::reloads(const std::string& name) const {
    auto rec = record(stateDir(), name);
    return rec ? rec->value("reloads", 0) : 0;
}

EnvOverride::EnvOverride(std::vector<std::pair<std::string, std::optional<std::string>>> vars) {
    for (auto& [name, value] : vars) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
}

EnvOverride::~EnvOverride() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second)
            ::setenv(it->first.c_str(), it->second->c_str(), 1);
        else
            ::unsetenv(it->first.c_str());
    }
}

}  // namespace kvar::testing
