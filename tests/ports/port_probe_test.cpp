#include "ports/port_probe.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kvar {
namespace {

// A listening TCP socket on 127.0.0.1 with a port the kernel picked.
struct Listener {
    int fd = -1;
    int port = 0;
    explicit Listener(int backlog = 4) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, backlog) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            ADD_FAILURE() << "cannot listen";
        port = ntohs(a.sin_port);
    }
    ~Listener() {
        if (fd >= 0) ::close(fd);
    }
};

TEST(CheckPortListening, ListeningPortConnectsSendsNothingAndCloses) {
    Listener l;
    EXPECT_TRUE(checkPortListening("127.0.0.1", l.port));
    // The probe's connection waits in the backlog: accept it and see that it is already closed
    // and carried no byte.
    pollfd p{l.fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    int conn = ::accept(l.fd, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    char buf[16];
    pollfd c{conn, POLLIN, 0};
    ASSERT_EQ(::poll(&c, 1, 2000), 1);
    EXPECT_EQ(::read(conn, buf, sizeof buf), 0) << "the probe sends nothing and closes";
    ::close(conn);
}

// What the other side does with the accepted connection. A port proxy with no server behind it
// (docker's on a published port) accepts and then ends the connection, by a close or a reset.
enum class Peer { CloseAtOnce, ResetAtOnce, CloseAfter100ms, Hold, Greet };

struct PeerCase {
    std::string name;
    Peer peer;
    bool listening;
};

void PrintTo(const PeerCase& c, std::ostream* os) {
    *os << c.name;
}

class ProbeAgainstPeer : public ::testing::TestWithParam<PeerCase> {};

// Serves one accepted connection of `l` the way `peer` says.
void serveOne(const Listener& l, Peer peer) {
    int conn = ::accept(l.fd, nullptr, nullptr);
    if (conn < 0) return;
    switch (peer) {
        case Peer::ResetAtOnce: {
            linger lg{1, 0};  // close with RST
            ::setsockopt(conn, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
            break;
        }
        case Peer::CloseAfter100ms:
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            break;
        case Peer::Greet:
            (void)!::write(conn, "220 ready\r\n", 11);
            [[fallthrough]];
        case Peer::Hold: {
            // A server waits for the request until the client goes.
            char buf[16];
            pollfd p{conn, POLLIN, 0};
            if (::poll(&p, 1, 5000) == 1) (void)!::read(conn, buf, sizeof buf);
            break;
        }
        case Peer::CloseAtOnce:
            break;
    }
    ::close(conn);
}

TEST_P(ProbeAgainstPeer, ServerBehindTheAcceptDecides) {
    Listener l;
    std::thread peer([&] { serveOne(l, GetParam().peer); });
    EXPECT_EQ(checkPortListening("127.0.0.1", l.port), GetParam().listening);
    peer.join();
}

INSTANTIATE_TEST_SUITE_P(
    Peers, ProbeAgainstPeer,
    ::testing::Values(PeerCase{"ClosedAtOnce", Peer::CloseAtOnce, false},
                      PeerCase{"ResetAtOnce", Peer::ResetAtOnce, false},
                      PeerCase{"ClosedAfter100ms", Peer::CloseAfter100ms, false},
                      PeerCase{"HeldOpen", Peer::Hold, true},
                      PeerCase{"GreetsFirst", Peer::Greet, true}),
    [](const ::testing::TestParamInfo<PeerCase>& info) { return info.param.name; });

TEST(CheckPortListening, ClosedPortIsFalseAtOnce) {
    int port = 0;
    {
        Listener l;  // a port that was free a moment ago; closed again when l goes
        port = l.port;
    }
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(checkPortListening("127.0.0.1", port));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(CheckPortListening, UnusableTargetsAreFalse) {
    EXPECT_FALSE(checkPortListening("127.0.0.1", 0));
    EXPECT_FALSE(checkPortListening("127.0.0.1", 70000));
}

// Many ports in one check, each judged as one probe alone would judge it, together: a port that
// keeps the check waiting its 2 seconds does not make the others wait behind it.
TEST(CheckPortsListening, ManyPortsAtOnceEachByTheSameRule) {
    struct Case {
        const char* what;
        int count;
        std::optional<Peer> peer;  // none: see `kind`
        const char* kind;          // "refused": nobody listens; "silent": a full backlog
        bool listening;
    } cases[] = {
        {"held open", 12, Peer::Hold, "", true},
        {"greets first", 2, Peer::Greet, "", true},
        {"closed at once", 4, Peer::CloseAtOnce, "", false},
        {"reset at once", 2, Peer::ResetAtOnce, "", false},
        {"closed after 100 ms", 2, Peer::CloseAfter100ms, "", false},
        {"refused", 2, std::nullopt, "refused", false},
        {"silent: never accepted", 1, std::nullopt, "silent", false},
    };
    std::vector<std::unique_ptr<Listener>> listeners;
    std::vector<std::thread> peers;
    std::vector<int> fillers;  // connections that fill the silent port's backlog
    std::vector<int64_t> ports;
    std::vector<bool> expected;
    std::vector<std::string> what;
    for (const Case& c : cases) {
        for (int i = 0; i < c.count; ++i) {
            if (c.peer) {
                listeners.push_back(std::make_unique<Listener>());
                Listener& l = *listeners.back();
                Peer peer = *c.peer;
                peers.emplace_back([&l, peer] { serveOne(l, peer); });
                ports.push_back(l.port);
            } else if (c.kind == std::string("refused")) {
                Listener gone;
                ports.push_back(gone.port);
            } else {
                // A backlog of 0 holds one connection; the kernel drops the SYNs after it.
                listeners.push_back(std::make_unique<Listener>(0));
                for (int k = 0; k < 2; ++k) {
                    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                    sockaddr_in a{};
                    a.sin_family = AF_INET;
                    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                    a.sin_port = htons(static_cast<uint16_t>(listeners.back()->port));
                    (void)!::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
                    fillers.push_back(fd);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                ports.push_back(listeners.back()->port);
            }
            expected.push_back(c.listening);
            what.push_back(c.what);
        }
    }
    // Interleaved, so that no kind stands in a block of its own.
    for (size_t i = 1; i < ports.size(); i += 2) {
        std::swap(ports[i], ports[ports.size() - i]);
        std::vector<bool>::swap(expected[i], expected[ports.size() - i]);
        std::swap(what[i], what[ports.size() - i]);
    }
    auto start = std::chrono::steady_clock::now();
    std::vector<bool> got = checkPortsListening("127.0.0.1", ports);
    auto took = std::chrono::steady_clock::now() - start;
    for (std::thread& t : peers) t.join();
    for (int fd : fillers) ::close(fd);
    ASSERT_EQ(got.size(), ports.size());
    for (size_t i = 0; i < ports.size(); ++i)
        EXPECT_EQ(got[i], expected[i]) << what[i] << " (port " << ports[i] << ")";
    // One by one the 14 listening ports alone would take 4.2 s after the silent one's 2 s.
    EXPECT_GE(took, std::chrono::seconds(2)) << "the silent port was waited for";
    EXPECT_LT(took, std::chrono::milliseconds(3500));
}

TEST(CheckPortsListening, OnePortAndNoPort) {
    Listener l;
    std::thread peer([&] { serveOne(l, Peer::Hold); });
    EXPECT_EQ(checkPortsListening("127.0.0.1", {l.port}), std::vector<bool>{true});
    peer.join();
    EXPECT_EQ(checkPortsListening("127.0.0.1", {}), std::vector<bool>{});
    EXPECT_EQ(checkPortsListening("127.0.0.1", {0, 70000}), (std::vector<bool>{false, false}));
}

}  // namespace
}  // namespace kvar
