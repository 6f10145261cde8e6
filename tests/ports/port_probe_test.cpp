#include "ports/port_probe.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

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
