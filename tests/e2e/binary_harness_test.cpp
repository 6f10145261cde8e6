// The whole-run harness keeps every run of the binary on this machine: it works out the API
// origin a run would use and refuses one that is not local.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/binary_run.h"
#include "support/text_files.h"

namespace kvar {
namespace {

namespace fs = std::filesystem;
using testing::SandboxRoot;
using Env = std::vector<std::pair<std::string, std::string>>;

// Checks how a run's API origin is derived from variables and from an env file in a temporary
// root, and which URLs count as loopback. Two run tests then cover both outcomes: with a remote
// origin runKvarMain records one test failure and starts nothing, while with the closed local
// origin the binary starts and stops at a lock the test holds. The last tests cover that closed
// origin: its port refuses connections, and withClosedAPI puts it after the caller's entries, so
// an API_BASE_URL given by the caller wins.
constexpr const char* kDefault = "https://waf-api.example.com";

struct OriginCase {
    const char* name;
    // A list of pairs rather than a map, because a name may occur twice and the order then decides
    // which value counts.
    Env env;
    // Content of the root's env file; nullopt: no file.
    std::optional<std::string> envFile;
    // Compared as an exact string, so quotes from the file or an added slash would fail the case.
    std::string want;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// OriginCase. Failures then show the case's name instead of a dump of its bytes.
void PrintTo(const OriginCase& c, std::ostream* os) {
    *os << c.name;
}

class EffectiveOrigin : public ::testing::TestWithParam<OriginCase> {};

TEST_P(EffectiveOrigin, AsTheBinarySeesIt) {
    const OriginCase& c = GetParam();
    SandboxRoot root;
    // Written only when the case has content, so a missing file and a file with an empty value
    // remain different cases.
    if (c.envFile) testing::writeText(root.at("/etc/tirel/tirel.env"), *c.envFile);
    // The variables go in as an argument and are not set in the test process, so one case cannot
    // affect the next.
    EXPECT_EQ(testing::effectiveAPIBaseURL(root.path(), c.env), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Harness, EffectiveOrigin,
    ::testing::Values(
        OriginCase{"NothingSet", {}, std::nullopt, kDefault},
        OriginCase{"Variable",
                   {{"API_BASE_URL", "https://127.0.0.1:1"}},
                   std::nullopt,
                   "https://127.0.0.1:1"},
        OriginCase{"FirstVariableWins",
                   {{"API_BASE_URL", "https://127.0.0.1:1"}, {"API_BASE_URL", "https://x.test"}},
                   std::nullopt,
                   "https://127.0.0.1:1"},
        OriginCase{"VariableOverFile",
                   {{"API_BASE_URL", "https://[::1]:9"}},
                   "API_BASE_URL=https://remote.example\n",
                   "https://[::1]:9"},
        // An empty variable still keeps the file's value out, so the default counts.
        OriginCase{"EmptyVariableMeansDefault",
                   {{"API_BASE_URL", ""}},
                   "API_BASE_URL=https://127.0.0.1:1\n",
                   kDefault},
        OriginCase{
            "File", {}, "export API_BASE_URL=\"https://localhost:7\"\n", "https://localhost:7"},
        OriginCase{"LastFileAssignmentWins",
                   {},
                   "API_BASE_URL=https://127.0.0.1:1\nAPI_BASE_URL: https://remote.example\n",
                   "https://remote.example"},
        OriginCase{"FileReference",
                   {},
                   "H=127.0.0.1\nAPI_BASE_URL=https://${H}:1\n",
                   "https://127.0.0.1:1"},
        // A file that fails to parse applies nothing.
        OriginCase{"BrokenFile", {}, "API_BASE_URL=https://127.0.0.1:1\nX='open\n", kDefault},
        OriginCase{"EmptyFileValue", {}, "API_BASE_URL=\n", kDefault}),
    [](const ::testing::TestParamInfo<OriginCase>& info) { return std::string(info.param.name); });

TEST(LocalURL, OnlyLoopbackHostsAreLocal) {
    struct Case {
        const char* url;
        bool local;
    };
    const Case cases[] = {
        {"https://127.0.0.1:1", true},
        {"https://127.0.0.1", true},
        {"https://[::1]:8443/api", true},
        {"https://LocalHost:443", true},
        {"https://user:pw@127.0.0.1:1/", true},
        {"https://waf-api.example.com", false},
        {"https://localhost.example.com", false},
        {"https://127.0.0.1.example.com", false},
        {"https://remote.example/127.0.0.1", false},
        {"https://remote.example?u=@127.0.0.1", false},
        {"https://127.0.0.1@remote.example", false},
        {"https://[::1", false},
        {"127.0.0.1:1", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(testing::isLocalURL(c.url), c.local) << c.url;
}

// A run that would ask a remote API is never started.
TEST(RunKvarMain, RefusesARunWhoseAPIOriginIsNotLocal) {
    struct Case {
        const char* name;
        Env env;
        std::optional<std::string> envFile;
    };
    // The three ways to end up with a remote origin: nothing set, so the default applies; a
    // variable; the env file.
    const Case cases[] = {
        {"default", {}, std::nullopt},
        {"variable", {{"API_BASE_URL", "https://remote.example"}}, std::nullopt},
        {"env file", {}, "API_BASE_URL=https://remote.example\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new root per case keeps an env file or a lock file of one case out of the next.
        SandboxRoot root;
        if (c.envFile) testing::writeText(root.at("/etc/tirel/tirel.env"), *c.envFile);
        ::testing::TestPartResultArray failures;
        // Declared outside the block so that the result outlives the reporter's scope.
        testing::BinaryRun run;
        {
            ::testing::ScopedFakeTestPartResultReporter reporter(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD,
                &failures);
            // The failure reported in here lands in `failures` instead of failing this test.
            // Interception ends with the block, so the checks below report normally again.
            run = testing::runKvarMain(root.path(), c.env);
        }
        // Must be fatal: the lines below read entry 0, which exists only if a failure was
        // captured.
        ASSERT_EQ(failures.size(), 1);
        EXPECT_NE(std::string(failures.GetTestPartResult(0).message()).find("refusing"),
                  std::string::npos)
            << failures.GetTestPartResult(0).message();
        // No process can exit with -1 as its status, so this value cannot be mistaken for a real
        // run's result.
        EXPECT_EQ(run.exitCode, -1);
        EXPECT_TRUE(run.lines.empty());
        // The binary would have taken its lock file (and left it behind without a database).
        EXPECT_FALSE(fs::exists(root.at("/var/lock/kvar-main.lock")));
    }
}

// The same runs with the closed local origin do start: the binary stops at its lock, which this
// test holds, before it reads anything.
TEST(RunKvarMain, StartsARunWithTheClosedLocalOrigin) {
    SandboxRoot root;
    testing::writeText(root.at("/var/lock/kvar-main.lock"), "1\n");
    // Opened without O_CREAT, so the file has to be written first. O_CLOEXEC keeps the descriptor
    // out of the started binary, which leaves this test as the lock's only holder.
    int held = ::open(root.at("/var/lock/kvar-main.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    // The descriptor stays open until the run has returned. Closing it earlier would release the
    // lock and let the binary go past it.
    testing::BinaryRun run = testing::runKvarMain(root.path(), testing::withClosedAPI({}));
    ::close(held);
    EXPECT_EQ(run.exitCode, 1) << run.stderrText;
    // Comparing the whole list also proves that nothing else was printed before or after this
    // line.
    EXPECT_EQ(run.lines,
              std::vector<std::string>{"❌ Программа уже запущена! Lock файл существует: " +
                                       root.at("/var/lock/kvar-main.lock")});
}

// Nothing listens on the closed origin's port: a connection is refused at once.
TEST(ClosedLocalAPI, PortRefusesConnections) {
    const std::string url = testing::kClosedLocalAPIURL;
    // Fatal because the port is cut out after the last colon, and this prefix guarantees that
    // there is one.
    ASSERT_TRUE(url.starts_with("https://127.0.0.1:"));
    int port = std::stoi(url.substr(url.rfind(':') + 1));
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Saved at once, since close() may overwrite errno.
    int err = errno;
    ::close(fd);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, ECONNREFUSED);
}

TEST(ClosedLocalAPI, HelperKeepsTheCallersEntriesFirst) {
    Env env = testing::withClosedAPI({{"KVAR_TIME_SCALE", "0"}, {"DB_NAME", "x"}});
    // The caller's two entries plus at least two that the helper adds.
    ASSERT_GE(env.size(), 4u);
    EXPECT_EQ(env[0], (std::pair<std::string, std::string>{"KVAR_TIME_SCALE", "0"}));
    SandboxRoot root;
    // The caller gave no API_BASE_URL here, so the helper's own entry counts. In the next check
    // the caller's entry comes first and is kept.
    EXPECT_EQ(testing::effectiveAPIBaseURL(root.path(), env), testing::kClosedLocalAPIURL);
    EXPECT_EQ(testing::effectiveAPIBaseURL(
                  root.path(), testing::withClosedAPI({{"API_BASE_URL", "https://[::1]:2"}})),
              "https://[::1]:2");
}

}  // namespace
}  // namespace kvar
