#include "ports/port_allocator.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "core/exec.h"
#include "support/log_capture.h"

namespace kvar {
namespace {

using testing::LogCapture;

// Answers `ss -tuln` with a fixed text (or a failure) and records every call.
class FakeSS : public CommandRunner {
  public:
    std::string output;
    Status error;
    std::vector<Command> calls;

    CommandResult run(const Command& cmd) override {
        calls.push_back(cmd);
        CommandResult r;
        r.output = output;
        r.error = error;
        return r;
    }
};

// Installs a FakeSS for the scope.
class FakeSSScope {
  public:
    FakeSSScope() : previous_(setCommandRunner(&fake)) {}
    ~FakeSSScope() { setCommandRunner(previous_); }
    FakeSS fake;

  private:
    CommandRunner* previous_;
};

std::string ssLine(int64_t port) {
    return "tcp   LISTEN 0      4096       127.0.0.1:" + std::to_string(port) + "      0.0.0.0:*\n";
}

ResourceData resource(int64_t id, std::vector<int64_t> http = {}, std::vector<int64_t> https = {}) {
    ResourceData r;
    r.L7ResourceID = id;
    r.ServerName = "r" + std::to_string(id) + ".example.test";
    r.Settings.L7ResourceID = id;
    r.Settings.CustomInputHTTPPorts = std::move(http);
    r.Settings.CustomInputHTTPSPorts = std::move(https);
    return r;
}

// ---- parsing the output of ss ----

struct ParseCase {
    std::string name;
    std::string text;
    std::set<int64_t> want;
};

// gtest prints a case by its name instead of a byte dump.
void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.name;
}

class ParseUsedPortsTest : public ::testing::TestWithParam<ParseCase> {};

// Takes the in-range ports of the local address column only.
TEST_P(ParseUsedPortsTest, LocalInRangePorts) {
    EXPECT_EQ(parseUsedPorts(GetParam().text), GetParam().want);
}

const char* kHeader = "Netid State  Recv-Q Send-Q Local Address:Port  Peer Address:PortProcess\n";

INSTANTIATE_TEST_SUITE_P(
    Lines, ParseUsedPortsTest,
    ::testing::Values(
        ParseCase{"HeaderOnly", kHeader, {}},
        ParseCase{"Ipv4Listening",
                  std::string(kHeader) + "tcp LISTEN 0 4096 127.0.0.1:18000 0.0.0.0:*\n",
                  {18000}},
        ParseCase{"Ipv6Brackets", "tcp LISTEN 0 511 [::]:21000 [::]:*\n", {21000}},
        ParseCase{"Ipv6Loopback", "tcp LISTEN 0 511 [::1]:20999 [::]:*\n", {20999}},
        ParseCase{"ScopedIpv6", "udp UNCONN 0 0 [fe80::1]%eth0:18010 [::]:*\n", {18010}},
        ParseCase{"StarAddress", "tcp LISTEN 0 128 *:19000 *:*\n", {19000}},
        ParseCase{"UdpUnconnected", "udp UNCONN 0 0 0.0.0.0:23999 0.0.0.0:*\n", {23999}},
        ParseCase{"BelowAndAboveRanges",
                  "tcp LISTEN 0 1 0.0.0.0:17999 0.0.0.0:*\n"
                  "tcp LISTEN 0 1 0.0.0.0:24000 0.0.0.0:*\n"
                  "tcp LISTEN 0 1 0.0.0.0:80 0.0.0.0:*\n",
                  {}},
        ParseCase{"PeerColumnNeverRead", "tcp LISTEN 0 1 0.0.0.0:8080 127.0.0.1:18001\n", {}},
        ParseCase{"TooFewFields", "tcp LISTEN 0 127.0.0.1:18000\n", {}},
        ParseCase{"NoColon", "tcp LISTEN 0 1 18000 x\n", {}},
        ParseCase{"EmptyPort", "tcp LISTEN 0 1 127.0.0.1: x\n", {}},
        ParseCase{"LeadingDigitsOnly", "tcp LISTEN 0 1 127.0.0.1:18002abc x\n", {18002}},
        ParseCase{"SignedPort", "tcp LISTEN 0 1 127.0.0.1:+18003 x\n", {18003}},
        ParseCase{"HugeNumber", "tcp LISTEN 0 1 127.0.0.1:99999999999999999999999 x\n", {}},
        ParseCase{"TabsAndNoFinalNewline", "tcp\tLISTEN\t0\t1\t127.0.0.1:22222\t*:*", {22222}},
        ParseCase{"CarriageReturns", "tcp LISTEN 0 1 127.0.0.1:18004 *:*\r\n", {18004}},
        ParseCase{"Duplicates",
                  "tcp LISTEN 0 1 0.0.0.0:18005 *:*\ntcp LISTEN 0 1 [::]:18005 [::]:*\n",
                  {18005}}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

// ---- the real ss ----

// Binds a socket of `type` on 127.0.0.1 to a free port of the container ranges.
int bindInRange(int type, int64_t& port) {
    std::mt19937 gen{std::random_device{}()};
    std::uniform_int_distribution<int64_t> pick(kHTTPPortFirst, kHTTPSPortLast);
    for (int attempt = 0; attempt < 200; ++attempt) {
        int fd = ::socket(AF_INET, type, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        port = pick(gen);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            (type != SOCK_STREAM || ::listen(fd, 1) == 0))
            return fd;
        ::close(fd);
    }
    return -1;
}

TEST(GetUsedPorts, SeesRealListeningAndBoundSockets) {
    int64_t tcpPort = 0, udpPort = 0;
    int tcp = bindInRange(SOCK_STREAM, tcpPort);
    int udp = bindInRange(SOCK_DGRAM, udpPort);
    ASSERT_GE(tcp, 0);
    ASSERT_GE(udp, 0);
    Result<std::set<int64_t>> used = getUsedPorts();
    ::close(tcp);
    ::close(udp);
    ASSERT_TRUE(used.has_value()) << used.error().text();
    EXPECT_TRUE(used->count(tcpPort)) << tcpPort;
    EXPECT_TRUE(used->count(udpPort)) << udpPort;
    for (int64_t p : *used) {
        EXPECT_GE(p, kHTTPPortFirst);
        EXPECT_LE(p, kHTTPSPortLast);
    }
}

TEST(GetUsedPorts, MissingSSIsAnError) {
    std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    std::string empty = ::testing::TempDir() + "/no-ss-here";
    std::filesystem::create_directories(empty);
    ::setenv("PATH", empty.c_str(), 1);
    Result<std::set<int64_t>> used = getUsedPorts();
    PortAllocator alloc = NewPortAllocator();
    Result<PortPlan> plan = alloc.allocatePortsForResources({resource(1)}, 1);
    ::setenv("PATH", oldPath.c_str(), 1);
    ASSERT_FALSE(used.has_value());
    EXPECT_TRUE(used.error().text().starts_with("ошибка выполнения ss: ")) << used.error().text();
    ASSERT_FALSE(plan.has_value());
    EXPECT_TRUE(
        plan.error().text().starts_with("ошибка получения занятых портов: ошибка выполнения ss: "))
        << plan.error().text();
    EXPECT_TRUE(alloc.allocatedPorts().empty());
}

// ---- allocation ----

class AllocateTest : public ::testing::Test {
  protected:
    FakeSSScope ss;
    LogCapture log;
    PortAllocator alloc = NewPortAllocator();
};

TEST_F(AllocateTest, FailingSSHandsOutNothing) {
    ss.fake.error = Error("exit status 1");
    Result<PortPlan> plan = alloc.allocatePortsForResources({resource(1)}, 2);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error().text(),
              "ошибка получения занятых портов: ошибка выполнения ss: exit status 1");
    EXPECT_TRUE(alloc.allocatedPorts().empty());
    ASSERT_EQ(ss.fake.calls.size(), 1u);
    EXPECT_EQ(ss.fake.calls[0].program, "ss");
    EXPECT_EQ(ss.fake.calls[0].args, std::vector<std::string>{"-tuln"});
}

TEST_F(AllocateTest, OrderAcrossResourcesAndContainers) {
    // Two containers; A has the default ports, B two HTTP ports.
    Result<PortPlan> plan =
        alloc.allocatePortsForResources({resource(7, {}, {}), resource(3, {80, 8080}, {})}, 2);
    ASSERT_TRUE(plan.has_value()) << plan.error().text();
    PortPlan want = {
        {7,
         {PortMapping{{{80, 18000}}, {{443, 21000}}}, PortMapping{{{80, 18001}}, {{443, 21001}}}}},
        {3,
         {PortMapping{{{80, 18002}, {8080, 18003}}, {{443, 21002}}},
          PortMapping{{{80, 18004}, {8080, 18005}}, {{443, 21003}}}}}};
    EXPECT_EQ(*plan, want);
    EXPECT_EQ(alloc.allocatedPorts(), (std::set<int64_t>{18000, 18001, 18002, 18003, 18004, 18005,
                                                         21000, 21001, 21002, 21003}));
    EXPECT_EQ(ss.fake.calls.size(), 1u) << "ss runs once per call, not once per port";
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "  → Ресурс 7: выделено 2 HTTP портов и 2 HTTPS портов (2 контейнеров × 1+1 "
                  "портов)",
                  "  → Ресурс 3: выделено 4 HTTP портов и 2 HTTPS портов (2 контейнеров × 2+1 "
                  "портов)"}));
}

TEST_F(AllocateTest, CustomListOrderDecidesLocalOrder) {
    Result<PortPlan> plan =
        alloc.allocatePortsForResources({resource(1, {8080, 80}, {8443, 443})}, 1);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->at(1).at(0),
              (PortMapping{{{8080, 18000}, {80, 18001}}, {{8443, 21000}, {443, 21001}}}));
}

TEST_F(AllocateTest, PortsInUseAreSkipped) {
    ss.fake.output = std::string(kHeader) + ssLine(18000) + ssLine(18002) + ssLine(21000) +
                     "udp UNCONN 0 0 [::]:21001 [::]:*\n";
    Result<PortPlan> plan = alloc.allocatePortsForResources({resource(1)}, 2);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->at(1), (std::vector<PortMapping>{PortMapping{{{80, 18001}}, {{443, 21002}}},
                                                     PortMapping{{{80, 18003}}, {{443, 21003}}}}));
    EXPECT_FALSE(alloc.isAllocated(18000));
    EXPECT_TRUE(alloc.isAllocated(18003));
}

TEST_F(AllocateTest, NoContainersGivesEmptyLists) {
    Result<PortPlan> plan = alloc.allocatePortsForResources({resource(5)}, 0);
    ASSERT_TRUE(plan.has_value());
    ASSERT_EQ(plan->count(5), 1u);
    EXPECT_TRUE(plan->at(5).empty());
    EXPECT_TRUE(alloc.allocatedPorts().empty());
    EXPECT_TRUE(log.has(
        "  → Ресурс 5: выделено 0 HTTP портов и 0 HTTPS портов (0 контейнеров × 1+1 портов)"));
}

TEST_F(AllocateTest, RepeatedCustomPortConsumesTwoLocalPorts) {
    Result<PortPlan> plan = alloc.allocatePortsForResources({resource(1, {8080, 8080})}, 1);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->at(1).at(0).HTTPPorts, (std::map<int64_t, int64_t>{{8080, 18001}}));
    EXPECT_TRUE(alloc.isAllocated(18000));
    EXPECT_TRUE(alloc.isAllocated(18001));
}

TEST_F(AllocateTest, SameResourceIdTwiceKeepsTheLaterList) {
    Result<PortPlan> plan = alloc.allocatePortsForResources({resource(9), resource(9)}, 1);
    ASSERT_TRUE(plan.has_value());
    ASSERT_EQ(plan->size(), 1u);
    EXPECT_EQ(plan->at(9).at(0), (PortMapping{{{80, 18001}}, {{443, 21001}}}));
    EXPECT_EQ(alloc.allocatedPorts().size(), 4u);
}

struct ExhaustionCase {
    std::string name;
    int64_t busyFirst, busyLast;  // ports reported in use
    std::vector<int64_t> http, https;
    std::string error;
    int64_t lastHandedOut;  // stays recorded after the failure
};

// gtest prints a case by its name instead of a byte dump.
void PrintTo(const ExhaustionCase& c, std::ostream* os) {
    *os << c.name;
}

class ExhaustionTest : public AllocateTest, public ::testing::WithParamInterface<ExhaustionCase> {};

TEST_P(ExhaustionTest, FailsAndKeepsWhatWasHandedOut) {
    const ExhaustionCase& c = GetParam();
    for (int64_t p = c.busyFirst; p <= c.busyLast; ++p) ss.fake.output += ssLine(p);
    Result<PortPlan> plan = alloc.allocatePortsForResources({resource(1, c.http, c.https)}, 1);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error().text(), c.error);
    EXPECT_TRUE(alloc.isAllocated(c.lastHandedOut));
    EXPECT_TRUE(log.lines().empty()) << "no resource line for a failed resource";
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, ExhaustionTest,
    ::testing::Values(
        ExhaustionCase{"Http",
                       18000,
                       20998,
                       {80, 8080},
                       {},
                       "не хватает свободных HTTP портов (диапазон 18000-20999 исчерпан)",
                       20999},
        ExhaustionCase{"Https",
                       21000,
                       23998,
                       {},
                       {443, 8443},
                       "не хватает свободных HTTPS портов (диапазон 21000-23999 исчерпан)",
                       23999}),
    [](const ::testing::TestParamInfo<ExhaustionCase>& info) { return info.param.name; });

TEST_F(AllocateTest, TwoClientsOfOneRunGetDisjointPorts) {
    // Nothing listens on the first client's ports yet: only the allocator protects them.
    Result<PortPlan> first = alloc.allocatePortsForResources({resource(1), resource(2)}, 2);
    Result<PortPlan> second = alloc.allocatePortsForResources({resource(3)}, 2);
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(second.has_value());
    std::set<int64_t> firstPorts;
    for (const auto& [id, list] : *first)
        for (const PortMapping& m : list) {
            for (auto [c, l] : m.HTTPPorts) firstPorts.insert(l);
            for (auto [c, l] : m.HTTPSPorts) firstPorts.insert(l);
        }
    EXPECT_EQ(firstPorts.size(), 8u);
    for (const PortMapping& m : second->at(3)) {
        for (auto [c, l] : m.HTTPPorts) EXPECT_FALSE(firstPorts.count(l)) << l;
        for (auto [c, l] : m.HTTPSPorts) EXPECT_FALSE(firstPorts.count(l)) << l;
    }
    EXPECT_EQ(second->at(3).at(0), (PortMapping{{{80, 18004}}, {{443, 21004}}}));
}

// ---- one container moved to fresh ports ----

// The fresh ports of one container skip what is in use, what the run handed out, and what the
// caller avoids (the client's other ports, the held ones); they are recorded like any other.
TEST_F(AllocateTest, OneContainerSkipsUsedHandedOutAndAvoidedPorts) {
    Result<PortPlan> first = alloc.allocatePortsForResources({resource(9)}, 1);  // 18000, 21000
    ASSERT_TRUE(first.has_value());
    ss.fake.output = std::string(kHeader) + ssLine(18001) + ssLine(21002);
    Result<std::vector<PortMapping>> moved = alloc.allocateContainerPorts(
        {resource(1), resource(2, {80, 8080}, {})}, {18002, 18004, 21001});
    ASSERT_TRUE(moved.has_value()) << moved.error().text();
    EXPECT_EQ(*moved, (std::vector<PortMapping>{
                          PortMapping{{{80, 18003}}, {{443, 21003}}},
                          PortMapping{{{80, 18005}, {8080, 18006}}, {{443, 21004}}}}));
    for (int64_t p : {18003, 18005, 18006, 21003, 21004}) EXPECT_TRUE(alloc.isAllocated(p)) << p;
    EXPECT_FALSE(alloc.isAllocated(18002));
    EXPECT_EQ(ss.fake.calls.size(), 2u);
}

TEST_F(AllocateTest, OneContainerReportsFailuresLikeAWholePlan) {
    std::set<int64_t> wholeHTTPRange;
    for (int64_t p = kHTTPPortFirst; p <= kHTTPPortLast; ++p) wholeHTTPRange.insert(p);
    Result<std::vector<PortMapping>> none =
        alloc.allocateContainerPorts({resource(1)}, wholeHTTPRange);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().text(),
              "не хватает свободных HTTP портов (диапазон 18000-20999 исчерпан)");
    ss.fake.error = Error("exit status 1");
    Result<std::vector<PortMapping>> noSS = alloc.allocateContainerPorts({resource(1)}, {});
    ASSERT_FALSE(noSS.has_value());
    EXPECT_EQ(noSS.error().text(),
              "ошибка получения занятых портов: ошибка выполнения ss: exit status 1");
}

// ---- who holds a port (ss -ltnp) ----

TEST(ParsePortHolders, NamesTheFirstProcessOfEachInRangeListener) {
    const std::string text =
        "State  Recv-Q Send-Q Local Address:Port  Peer Address:Port Process\n"
        "LISTEN 0      4096       127.0.0.1:18000      0.0.0.0:*     "
        "users:((\"docker-proxy\",pid=811,fd=4))\n"
        "LISTEN 0      511        127.0.0.1:21000      0.0.0.0:*     "
        "users:((\"nginx\",pid=9,fd=6),(\"nginx\",pid=10,fd=6))\n"
        "LISTEN 0      128            [::1]:18001         [::]:*     "
        "users:((\"test_e2e\",pid=7,fd=3))\n"
        "LISTEN 0      128          0.0.0.0:22           0.0.0.0:*     "
        "users:((\"sshd\",pid=1,fd=3))\n"
        "LISTEN 0      128        127.0.0.1:18002      0.0.0.0:*\n"
        "garbage\n";
    EXPECT_EQ(parsePortHolders(text),
              (std::map<int64_t, std::string>{
                  {18000, "docker-proxy"}, {18001, "test_e2e"}, {18002, ""}, {21000, "nginx"}}));
}

TEST(GetPortHolders, SeesARealListenerOfThisProcess) {
    // Not inherited by ss, which would then be named first.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int64_t port = 0;
    for (int64_t p = 20990; p <= kHTTPPortLast && port == 0; ++p) {
        addr.sin_port = htons(static_cast<uint16_t>(p));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) port = p;
    }
    ASSERT_NE(port, 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    Result<std::map<int64_t, std::string>> holders = getPortHolders();
    ::close(fd);
    ASSERT_TRUE(holders.has_value()) << holders.error().text();
    ASSERT_EQ(holders->count(port), 1u);
    std::string comm;
    {
        std::ifstream in("/proc/self/comm");
        std::getline(in, comm);
    }
    EXPECT_EQ(holders->at(port), comm);
}

}  // namespace
}  // namespace kvar
