#include "ports/port_probe.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace kvar {
namespace {

// A listening TCP socket on 127.0.0.1 with a port the kernel picked.
struct Listener {
    int fd = -1;
    int port = 0;
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 4) != 0 ||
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

TEST_P(ProbeAgainstPeer, ServerBehindTheAcceptDecides) {
    Listener l;
    std::thread peer([&] {
        int conn = ::accept(l.fd, nullptr, nullptr);
        if (conn < 0) return;
        switch (GetParam().peer) {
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
    });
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

}  // namespace
}  // namespace kvar
