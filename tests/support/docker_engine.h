#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/exec.h"
#include "support/docker_standins.h"
#include "support/private_network.h"

namespace kvar::testing {

// A private Docker Engine (Debian's dockerd, containerd and runc) for one test, with the test
// image loaded (tests/support/test_image: Debian's nginx behind /opt/kvar/bin/kvar-nginx).
//
// The calling process first moves into a network namespace of its own (only loopback, plus
// `loopbackAddresses`), and the engine starts there in private mount and pid namespaces, so its
// bridges, rules and published 127.0.0.1 ports meet no other test and nothing else on the host.
// Inside the engine's mount namespace `sandboxRoot`/home and `sandboxRoot`/var/log are /home and
// /var/log: the bind-mount sources of a compose file written under KVAR_ROOT=`sandboxRoot`
// name the same files to the program and to the engine. While it lives, DOCKER_HOST points at
// it, so the docker and docker-compose on PATH (tests/support/standins: they record each call
// and pass it to Debian's tools) reach it. When it goes, the engine, its shims and every
// container are killed with their namespace, and nothing of them is left on the host. The
// test database is then reached through its unix socket (KVAR_TEST_PGHOST), which no network
// namespace hides.
class DockerEngine {
  public:
    explicit DockerEngine(const std::string& sandboxRoot,
                          const std::vector<std::string>& loopbackAddresses = {});
    ~DockerEngine();
    DockerEngine(const DockerEngine&) = delete;
    DockerEngine& operator=(const DockerEngine&) = delete;

    // Empty when the engine answers with the image loaded; else why not.
    const std::string& error() const { return error_; }

    // The image standing for the vendor's; runs set DOCKER_IMAGE to it.
    static constexpr const char* kImage = "kvar-test-nginx:local";
    // The same image whose container runs but never serves (its command sleeps).
    static constexpr const char* kNoServerImage = "kvar-test-nginx:no-server";

    // Debian's docker against this engine (not recorded), output and errors together.
    CommandResult docker(const std::vector<std::string>& args) const;
    // `docker inspect -f FORMAT NAME`, trimmed; empty when the engine knows no such container.
    std::string inspect(const std::string& name, const std::string& format) const;
    // "created", "running", "exited"...; empty when the engine knows no such container.
    std::string containerState(const std::string& name) const;
    // Names of every container the engine knows, sorted.
    std::vector<std::string> containerNames() const;
    // Names of every network the engine knows besides its own three, sorted.
    std::vector<std::string> networkNames() const;
    // How many times the container's nginx master took a reload (SIGHUP lines of its log).
    int reloads(const std::string& name) const;
    // What `docker exec NAME cat PATH` prints; empty when it fails.
    std::string fileInContainer(const std::string& name, const std::string& path) const;

    // The engine crashed (dockerd SIGKILLed; what it started is left to itself) and started
    // again on the same data, as a host's service manager would. Each returns once done; false
    // when the engine did not take the word within 60 s (or, for start, did not answer again).
    bool kill();
    bool start();

    // The engine's own log, for failure messages.
    std::string daemonLog() const;
    // The engine's API socket, as DOCKER_STATUS_SOCKET names it.
    std::string socketPath() const { return state_ + "/docker.sock"; }

  private:
    void start(const std::string& sandboxRoot);
    void stop();
    // Sends one word to the engine's control fifo and waits until it is done.
    bool control(const std::string& word);

    PrivateNetwork network_;
    std::string state_;
    int unsharePid_ = -1;
    int lifeline_ = -1;  // writing end of the pipe the engine's first process reads
    std::string error_;
    std::unique_ptr<EnvOverride> env_;
};

// The two ways a run asks the engine about its containers: `docker ps` commands (the default),
// or the engine's API on its socket (DOCKER_STATUS_SOCKET). Whole-run tests run in both ways and
// expect the same.
enum class StatusWay { Commands, EngineSocket };
inline const std::vector<StatusWay> kStatusWays = {StatusWay::Commands, StatusWay::EngineSocket};
// The settings of a run that asks `engine` the `way` way.
std::vector<std::pair<std::string, std::string>> statusWayEnv(StatusWay way,
                                                              const DockerEngine& engine);
// "Commands" or "EngineSocket": the test name of a case run the `info.param` way.
std::string statusWayName(const ::testing::TestParamInfo<StatusWay>& info);

// Where the test image's root file system tarball is built (tests/support/test_image/build).
std::string testImageTarball();

}  // namespace kvar::testing
