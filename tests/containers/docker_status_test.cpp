// The container status question asked both ways, by `docker ps` commands and by the engine's
// HTTP API on its unix socket (DOCKER_STATUS_SOCKET), against the same real private engine: the
// two must give the same pair in every case.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "containers/docker.h"
#include "core/format.h"
#include "support/binary_run.h"
#include "support/docker_engine.h"
#include "support/docker_standins.h"
#include "support/log_capture.h"
#include "support/text_files.h"

namespace kvar {
namespace {

using testing::DockerEngine;
using testing::DockerStandins;
using testing::EnvOverride;
using testing::LogCapture;
using testing::SandboxRoot;

std::string pair(ContainerStatus s) {
    return strf("(%t, %t)", s.exists, s.running);
}

// A unix socket bound to `path` with nobody listening on it any more: what a stopped daemon
// leaves behind. A connect is refused.
void leaveDeadSocket(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
    ::close(fd);
}

// An engine the real one cannot be made to be: one that answers with something else than the
// list, or not at all. It answers every connection with the same bytes (or holds it open).
class OddEngine {
  public:
    OddEngine(const std::string& path, std::string reply, bool hang = false)
        : reply_(std::move(reply)), hang_(hang) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        path.copy(addr.sun_path, sizeof addr.sun_path - 1);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              ::listen(fd_, 4) == 0;
        thread_ = std::thread([this] { serve(); });
    }
    ~OddEngine() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    bool ok() const { return ok_; }

  private:
    // Waits for `fd` to become readable for at most 100 ms; false when the server stops.
    bool readable(int fd) {
        pollfd p{fd, POLLIN, 0};
        return !stop_ && ::poll(&p, 1, 100) > 0;
    }
    void serve() {
        while (!stop_) {
            if (!readable(fd_)) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string request;
            char buf[4096];
            while (request.find("\r\n\r\n") == std::string::npos && readable(c)) {
                ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                request.append(buf, static_cast<size_t>(n));
            }
            if (hang_)
                while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            else
                (void)!::write(c, reply_.data(), reply_.size());
            ::close(c);
        }
    }

    std::string reply_;
    bool hang_;
    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::string httpReply(int status, const std::string& body) {
    return strf(
        "HTTP/1.1 %d X\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
        "Connection: close\r\n\r\n%s",
        status, body.size(), body);
}

class DockerStatusTest : public ::testing::Test {
  protected:
    DockerStatusTest()
        : engine_(root_.path()),
          standins_(root_.path()),
          env_({{"KVAR_ROOT", root_.path()},
                {"PATH", DockerStandins::standinDir() + ":" + std::getenv("PATH")},
                {"KVAR_STANDIN_FAIL", std::nullopt},
                {"DOCKER_STATUS_SOCKET", std::nullopt}}) {}

    void SetUp() override {
        ASSERT_EQ(engine_.error(), "");
        std::string host = std::getenv("DOCKER_HOST");
        ASSERT_TRUE(host.starts_with("unix://")) << host;
        socket_ = host.substr(7);
    }
    // A paused container is frozen, and a frozen process does not die of the kill that ends the
    // engine: the engine could not go away.
    void TearDown() override { engine_.docker({"unpause", kPaused}); }
    static constexpr const char* kPaused = "kvar_pause_001";

    // Runs the image that never serves (it only sleeps), so the state is the test's to set.
    void run(const std::string& name) {
        CommandResult r =
            engine_.docker({"run", "-d", "--name", name, DockerEngine::kNoServerImage});
        ASSERT_FALSE(r.error) << r.output;
    }

    // The pair both ways; `commandsHost` and `socketPath` address the engine for each way.
    struct BothWays {
        std::string commands;
        std::string socket;
    };
    BothWays ask(const std::string& name, const std::string& commandsHost,
                 const std::string& socketPath) {
        BothWays out;
        {
            EnvOverride host("DOCKER_HOST", commandsHost);
            out.commands = pair(checkContainerStatus(name));
        }
        standins_.clearCalls();
        {
            EnvOverride socket("DOCKER_STATUS_SOCKET", socketPath);
            out.socket = pair(checkContainerStatus(name));
        }
        EXPECT_EQ(standins_.calls(), std::vector<std::string>{}) << "the socket way runs no docker";
        return out;
    }

    SandboxRoot root_;
    DockerEngine engine_;
    DockerStandins standins_;
    EnvOverride env_;
    std::string socket_;  // the engine's own socket
};

TEST_F(DockerStatusTest, BothWaysGiveTheSamePairInEveryCase) {
    ASSERT_NO_FATAL_FAILURE(run("kvar_run_001"));
    ASSERT_NO_FATAL_FAILURE(run("kvar_stop_001"));
    ASSERT_FALSE(engine_.docker({"stop", "-t", "1", "kvar_stop_001"}).error);
    ASSERT_NO_FATAL_FAILURE(run(kPaused));
    CommandResult paused = engine_.docker({"pause", kPaused});
    ASSERT_FALSE(paused.error) << paused.output;
    CommandResult created =
        engine_.docker({"create", "--name", "kvar_new_001", DockerEngine::kNoServerImage});
    ASSERT_FALSE(created.error) << created.output;
    ASSERT_NO_FATAL_FAILURE(run("kvar_abc_001"));
    ASSERT_NO_FATAL_FAILURE(run("kvar_pre_0010"));
    EXPECT_EQ(engine_.containerState("kvar_stop_001"), "exited");
    EXPECT_EQ(engine_.containerState(kPaused), "paused");
    EXPECT_EQ(engine_.containerState("kvar_new_001"), "created");

    struct Case {
        const char* what;
        std::string name;
        std::string engineSocket;  // where both ways look for the engine
        const char* expected;
    } cases[] = {
        {"missing", "kvar_none_001", socket_, "(false, false)"},
        {"created, never started", "kvar_new_001", socket_, "(true, false)"},
        {"running", "kvar_run_001", socket_, "(true, true)"},
        {"stopped", "kvar_stop_001", socket_, "(true, false)"},
        {"paused: plain docker ps lists it", kPaused, socket_, "(true, true)"},
        {"a dot of the name is no wildcard", "kvar_a.c_001", socket_, "(false, false)"},
        {"the name itself", "kvar_abc_001", socket_, "(true, true)"},
        {"a prefix of another name", "kvar_pre_001", socket_, "(false, false)"},
        {"the longer name", "kvar_pre_0010", socket_, "(true, true)"},
    };
    LogCapture log;
    for (const Case& c : cases) {
        BothWays got = ask(c.name, "unix://" + c.engineSocket, c.engineSocket);
        EXPECT_EQ(got.commands, c.expected) << c.what;
        EXPECT_EQ(got.socket, got.commands) << c.what;
    }
    EXPECT_TRUE(log.lines().empty()) << log.text();
}

// Who publishes a host port, both ways against the real engine: only running containers' host
// ports count (a port without a host side, a stopped container's ports do not), and the two ways
// agree.
TEST_F(DockerStatusTest, PublishedPortsBothWaysNameTheRunningPublisher) {
    for (const auto& [name, publish] : std::vector<std::pair<std::string, std::string>>{
             {"kvar_pub_001", "127.0.0.1:18500:80"}, {"kvar_stop_001", "127.0.0.1:18501:80"}}) {
        CommandResult r = engine_.docker({"run", "-d", "--name", name, "-p", publish, "--expose",
                                          "81", DockerEngine::kNoServerImage});
        ASSERT_FALSE(r.error) << r.output;
    }
    ASSERT_FALSE(engine_.docker({"stop", "-t", "1", "kvar_stop_001"}).error);
    const PublishedPorts want = {{18500, "kvar_pub_001"}};
    Result<PublishedPorts> byCommand = publishedPorts();
    ASSERT_TRUE(byCommand.has_value()) << byCommand.error().text();
    EXPECT_EQ(*byCommand, want);
    standins_.clearCalls();
    EnvOverride socket("DOCKER_STATUS_SOCKET", socket_);
    Result<PublishedPorts> bySocket = publishedPorts();
    ASSERT_TRUE(bySocket.has_value()) << bySocket.error().text();
    EXPECT_EQ(*bySocket, want);
    EXPECT_EQ(standins_.calls(), std::vector<std::string>{}) << "the socket way runs no docker";
}

// The engine's answers that name no host side, and answers that are not its list.
TEST(PublishedPortsParsing, HostSidesOnlyAndBrokenAnswersRefused) {
    PublishedPorts ps = parseDockerPsPorts(
        "kvar_a_001\t127.0.0.1:18000->80/tcp, 127.0.0.1:21000->443/tcp\n"
        "kvar_b_001,alias\t0.0.0.0:18001->80/tcp, :::18001->80/tcp, 8080/tcp\n"
        "kvar_c_001\t\n");
    EXPECT_EQ(
        ps, (PublishedPorts{{18000, "kvar_a_001"}, {18001, "kvar_b_001"}, {21000, "kvar_a_001"}}));

    Result<PublishedPorts> api =
        parseEnginePorts(R"([{"Names":["/kvar_a_001"],"Ports":[{"IP":"127.0.0.1","PrivatePort":80,)"
                         R"("PublicPort":18000,"Type":"tcp"},{"PrivatePort":81,"Type":"tcp"}]},)"
                         R"({"Names":["/kvar_b_001"],"Ports":null}])");
    ASSERT_TRUE(api.has_value()) << api.error().text();
    EXPECT_EQ(*api, (PublishedPorts{{18000, "kvar_a_001"}}));
    for (const char* broken :
         {"{}", "[1]", R"([{"Ports":[]}])", R"([{"Names":["/x"],"Ports":{}}])"})
        EXPECT_FALSE(parseEnginePorts(broken).has_value()) << broken;
}

// A socket where the engine cannot be asked is never read as "no such container": the pass logs
// it once, naming the setting, the path and the error, and asks with the docker command for the
// rest of the pass (one listing of the real engine answers both questions below).
TEST_F(DockerStatusTest, ASocketThatCannotBeAskedIsLoggedOnceAndTheCommandAsked) {
    ASSERT_NO_FATAL_FAILURE(run("kvar_run_001"));
    ASSERT_NO_FATAL_FAILURE(run("kvar_stop_001"));
    ASSERT_FALSE(engine_.docker({"stop", "-t", "1", "kvar_stop_001"}).error);
    const std::string dead = root_.at("/dead.sock"), missing = root_.at("/missing.sock"),
                      plainFile = root_.at("/plain.sock"), odd = root_.at("/odd.sock");
    leaveDeadSocket(dead);
    testing::writeText(plainFile, "not a socket\n");
    const std::string list = R"([{"Names":["/kvar_run_001"],"State":"running"}])";
    struct Case {
        const char* what;
        std::string path;
        std::optional<std::string> reply;  // a stand-in engine at `odd` answers this
        bool hang;
        const char* error;  // in the warning
    } cases[] = {
        {"the engine down", dead, std::nullopt, false, "Couldn't connect"},
        {"no socket at the path", missing, std::nullopt, false, "no such file or directory"},
        {"a path that is not a socket", plainFile, std::nullopt, false, "это не сокет"},
        {"an error status with a list", odd, httpReply(500, list), false, "ответ со статусом 500"},
        {"not JSON", odd, httpReply(200, "<html>busy</html>"), false,
         "ответ не является списком контейнеров"},
        {"an object, not a list", odd, httpReply(200, R"({"message":"x"})"), false,
         "ответ не является списком контейнеров"},
        {"an entry without State", odd, httpReply(200, R"([{"Names":["/kvar_run_001"]}])"), false,
         "ответ не является списком контейнеров"},
        {"names that are not strings", odd, httpReply(200, R"([{"Names":[1],"State":"running"}])"),
         false, "ответ не является списком контейнеров"},
        {"no HTTP at all", odd, "garbage\r\n\r\n", false, "HTTP/0.9"},
        {"an engine that does not answer", odd, "", true, "timed out"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(odd);
        std::optional<OddEngine> oddEngine;
        if (c.reply) {
            oddEngine.emplace(odd, *c.reply, c.hang);
            ASSERT_TRUE(oddEngine->ok()) << c.what;
        }
        EnvOverride socket("DOCKER_STATUS_SOCKET", c.path);
        standins_.clearCalls();
        LogCapture log;
        auto start = std::chrono::steady_clock::now();
        {
            ContainerStatusPass pass;
            EXPECT_EQ(pair(checkContainerStatus("kvar_run_001")), "(true, true)") << c.what;
            EXPECT_EQ(pair(checkContainerStatus("kvar_stop_001")), "(true, false)") << c.what;
            EXPECT_EQ(pair(checkContainerStatus("kvar_none_001")), "(false, false)") << c.what;
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.what;
        EXPECT_EQ(standins_.calls(), std::vector<std::string>{testing::kStatusListing}) << c.what;
        ASSERT_EQ(log.lines().size(), 1u) << c.what << "\n" << log.text();
        const std::string& line = log.lines().front();
        EXPECT_TRUE(
            line.starts_with("⚠ Docker Engine не ответил на DOCKER_STATUS_SOCKET " + c.path + ": "))
            << c.what << ": " << line;
        EXPECT_NE(line.find(c.error), std::string::npos) << c.what << ": " << line;
        EXPECT_TRUE(
            line.ends_with("; статус контейнеров до конца прохода запрашивается "
                           "командами docker"))
            << line;
    }
}

// The same stand-in answers with the engine's own list when that is what it sends: a reply of
// the expected form is read, not distrusted.
TEST_F(DockerStatusTest, AStandInSocketWithTheListIsBelieved) {
    const std::string odd = root_.at("/odd.sock");
    OddEngine engine(odd, httpReply(200, R"([{"Names":["/kvar_odd_001"],"State":"paused"},)"
                                         R"({"Names":["/kvar_odd_002"],"State":"exited"}])"));
    ASSERT_TRUE(engine.ok());
    EnvOverride socket("DOCKER_STATUS_SOCKET", odd);
    LogCapture log;
    ContainerStatusPass pass;
    EXPECT_EQ(pair(checkContainerStatus("kvar_odd_001")), "(true, true)");
    EXPECT_EQ(pair(checkContainerStatus("kvar_odd_002")), "(true, false)");
    EXPECT_EQ(pair(checkContainerStatus("kvar_odd")), "(false, false)");
    EXPECT_EQ(standins_.calls(), std::vector<std::string>{});
    EXPECT_TRUE(log.lines().empty()) << log.text();
}

}  // namespace
}  // namespace kvar
