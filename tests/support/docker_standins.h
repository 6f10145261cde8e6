#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kvar::testing {

// The docker and docker-compose stand-ins (tests/support/standins, logic in
// tests/support/docker_standin.py) for one sandbox root: their state lives in
// root/standins/docker. When it goes, every container listener still open is stopped and every
// container forgotten, so no test leaves a process or a bound port behind.
class DockerStandins {
  public:
    explicit DockerStandins(std::string root);
    ~DockerStandins();
    DockerStandins(const DockerStandins&) = delete;
    DockerStandins& operator=(const DockerStandins&) = delete;

    // The directory that holds the stand-ins; put it first on PATH.
    static std::string standinDir();
    std::string stateDir() const;

    // Every recorded call, in order, e.g. "docker ps -a --filter name=^kvar_acme_001$ --format
    // {{.Names}}" or "docker-compose -f /root/.../docker-compose.yml up -d".
    std::vector<std::string> calls() const;
    int countCalls(const std::string& line) const;
    void clearCalls();

    // The container's state as the stand-in keeps it: "created", "running" or "exited"; empty
    // when docker does not know the container.
    std::string containerState(const std::string& name) const;
    // How many reloads the container's proxy took.
    int reloads(const std::string& name) const;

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
