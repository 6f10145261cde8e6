/*
 * Reads back the calls that the recording tools leave under a sandbox root, and swaps environment
 * variables for the length of a scope. The record is a text file with one call per line, read
 * afresh on every query, so a count includes calls made since the last one.
 */
#include "support/docker_standins.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/text_files.h"

namespace kvar::testing {

DockerStandins::DockerStandins(std::string root) : root_(std::move(root)) {
    std::filesystem::create_directories(stateDir());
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
    // The whole line must match: the same command with one more argument is not counted.
    for (const auto& c : calls()) n += c == line;
    return n;
}

void DockerStandins::clearCalls() {
    std::error_code ec;
    std::filesystem::remove(stateDir() + "/calls", ec);
}

EnvOverride::EnvOverride(std::vector<std::pair<std::string, std::optional<std::string>>> vars) {
    for (auto& [name, value] : vars) {
        const char* old = std::getenv(name.c_str());
        // The old value is copied before setenv, which may invalidate the pointer from getenv.
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
}

EnvOverride::~EnvOverride() {
    // Undoing in reverse matters when a name is listed twice: the later entry saved the earlier
    // one's value, the first saved the real one.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second)
            ::setenv(it->first.c_str(), it->second->c_str(), 1);
        else
            ::unsetenv(it->first.c_str());
    }
}

}  // namespace kvar::testing
