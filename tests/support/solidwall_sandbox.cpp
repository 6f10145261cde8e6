#include "support/solidwall_sandbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/text_files.h"

namespace kvar::testing {

namespace {

// Shared by every process that starts a master on this machine.
constexpr const char* kMasterLock = "/tmp/kvar-solidwall-nginx-master.lock";

using ::kvar::testing::readText;

// A process that exists and is not a zombie waiting to be reaped (the daemonised master's parent
// is whatever reaps orphans here, which may be slow or absent in a container).
bool alive(pid_t pid) {
    // Signal 0 delivers nothing and only probes. Zero and negative numbers are refused first, as
    // kill would take them for process groups.
    if (pid <= 0 || ::kill(pid, 0) != 0) return false;
    std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
    // The state letter stands two characters after the command name's closing parenthesis, and the
    // name may hold parentheses itself, hence the last one: in "42 (a) b) Z 1" that finds Z. An
    // unreadable stat counts as alive.
    size_t paren = stat.rfind(')');
    return paren == std::string::npos || stat.size() < paren + 3 || stat[paren + 2] != 'Z';
}

// Polls `ready` for up to five seconds; nginx starts and stops in milliseconds.
template <typename F>
bool waitFor(F ready) {
    for (int i = 0; i < 500; ++i) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ready();
}

}  // namespace

SolidwallSandbox::SolidwallSandbox() {
    // mkdtemp writes the final name into this array, so it can't be a literal.
    char tmpl[] = "/tmp/kvar-sw-sandbox.XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    if (dir == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
        return;
    }
    root_ = dir;
    CommandResult setup = runCommand(Command{setupScript(), {root_}, "", true});
    EXPECT_FALSE(setup.error) << setup.error->text() << "\n" << setup.output;

    // Whether a variable was set is kept apart from its value, so that the destructor can unset it
    // instead of leaving it empty.
    if (const char* v = std::getenv("KVAR_ROOT")) hadRoot_ = true, oldRoot_ = v;
    if (const char* v = std::getenv("PATH")) hadPath_ = true, oldPath_ = v;
    ::setenv("KVAR_ROOT", root_.c_str(), 1);
    std::string path = standinDir() + (hadPath_ ? ":" + oldPath_ : "");
    ::setenv("PATH", path.c_str(), 1);
}

SolidwallSandbox::~SolidwallSandbox() {
    stopMaster();
    if (hadRoot_)
        ::setenv("KVAR_ROOT", oldRoot_.c_str(), 1);
    else
        ::unsetenv("KVAR_ROOT");
    if (hadPath_)
        ::setenv("PATH", oldPath_.c_str(), 1);
    else
        ::unsetenv("PATH");
    if (!root_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
}

std::string SolidwallSandbox::standinDir() {
    return std::string(KVAR_SOURCE_DIR) + "/tests/support/standins";
}

std::string SolidwallSandbox::setupScript() {
    return std::string(KVAR_SOURCE_DIR) + "/tests/support/solidwall_sandbox.sh";
}

std::string SolidwallSandbox::confDir() const {
    return root_ + "/etc/solidwall-nginx";
}

std::string SolidwallSandbox::path(const std::string& hostFile) const {
    return root_ + hostFile;
}

std::vector<std::string> SolidwallSandbox::calls() const {
    std::vector<std::string> out;
    // A missing log reads as empty text and gives no calls, which is also the state after
    // clearCalls.
    std::istringstream in(readText(root_ + "/standins/solidwall-nginx.calls"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

int SolidwallSandbox::countCalls(const std::string& line) const {
    int n = 0;
    for (const auto& c : calls()) n += c == line;
    return n;
}

void SolidwallSandbox::clearCalls() {
    std::error_code ec;
    std::filesystem::remove(root_ + "/standins/solidwall-nginx.calls", ec);
}

CommandResult SolidwallSandbox::testConfig() const {
    return runCommand(Command{"solidwall-nginx", {"-t"}, "", true});
}

pid_t SolidwallSandbox::masterPid() const {
    // A missing or empty pid file turns into 0 through atoi, which alive rejects.
    std::string text = readText(root_ + "/var/lib/solidwall-nginx/nginx.pid");
    pid_t pid = static_cast<pid_t>(std::atoi(text.c_str()));
    return alive(pid) ? pid : 0;
}

std::string SolidwallSandbox::startMaster() {
    // flock blocks until the other holder lets go. A second start on the same object keeps the
    // lock it has.
    if (lockFd_ < 0) {
        lockFd_ = ::open(kMasterLock, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (lockFd_ < 0 || ::flock(lockFd_, LOCK_EX) != 0)
            return "cannot lock " + std::string(kMasterLock);
    }
    CommandResult start = runCommand(Command{"solidwall-nginx", {}, "", true});
    if (start.error) return start.error->text() + "\n" + start.output;
    if (!waitFor([this] { return masterPid() != 0; })) return "the master did not come up";
    master_ = masterPid();
    return "";
}

void SolidwallSandbox::stopMaster() {
    if (master_ != 0) {
        // The server's own stop gets up to five seconds before SIGKILL. The second wait comes
        // before the lock is released, so that the next holder doesn't meet a master still on the
        // ports.
        runCommand(Command{"solidwall-nginx", {"-s", "stop"}, "", true});
        pid_t pid = master_;
        if (!waitFor([pid] { return !alive(pid); })) ::kill(pid, SIGKILL);
        waitFor([pid] { return !alive(pid); });
        master_ = 0;
    }
    if (lockFd_ >= 0) {
        ::close(lockFd_);  // releases the lock
        lockFd_ = -1;
    }
}

int pickFreePort() {
    // Port 0 lets the kernel choose, and getsockname tells which it was. The socket is closed
    // again, so the port is not reserved; 0 comes back when a step fails.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    if (fd >= 0) ::close(fd);
    return port;
}

}  // namespace kvar::testing
