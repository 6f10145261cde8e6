#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kvar::testing {

// The program's status question as the stand-in records it: the list of every container of the
// engine, its names and its state.
inline const std::string kStatusListing = "docker ps -a --format {{.Names}}\t{{.State}}";

// What the tests' docker and docker-compose (tests/support/standins) recorded in one sandbox
// root: they record every call in root/standins/docker/calls and pass it on to Debian's tools
// and the test's private engine (support/docker_engine.h).
class DockerStandins {
  public:
    explicit DockerStandins(std::string root);
    DockerStandins(const DockerStandins&) = delete;
    DockerStandins& operator=(const DockerStandins&) = delete;

    // The directory that holds the recording tools and the other stand-ins; put it first on
    // PATH.
    static std::string standinDir();
    std::string stateDir() const;

    // Every recorded call, in order, e.g. kStatusListing or
    // "docker-compose -f /root/.../docker-compose.yml up -d".
    std::vector<std::string> calls() const;
    int countCalls(const std::string& line) const;
    void clearCalls();

  private:
    std::string root_;
};

// Sets environment variables while in scope (nullopt unsets one) and restores them after.
class EnvOverride {
  public:
    explicit EnvOverride(std::vector<std::pair<std::string, std::optional<std::string>>> vars);
    EnvOverride(std::string name, std::optional<std::string> value)
        : EnvOverride(std::vector<std::pair<std::string, std::optional<std::string>>>{
              {std::move(name), std::move(value)}}) {}
    ~EnvOverride();
    EnvOverride(const EnvOverride&) = delete;
    EnvOverride& operator=(const EnvOverride&) = delete;

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace kvar::testing
