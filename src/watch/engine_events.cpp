/*
 * Keeps a subscription to the container engine's events and hands out the ones that concern this
 * program's containers. start() opens either an HTTP request on a Unix socket or a `docker events`
 * child whose output comes through a pipe; both end in one non-blocking descriptor, fd_, which
 * read() empties into buffer_ and takeLines() cuts into events. A socket is confirmed by its
 * response header; the command needs checkEngine() called repeatedly, which runs a second child to
 * ask the engine for its version. An error from read() leaves the stream closed, so start() has to
 * come before the next read.
 */
#include "watch/engine_events.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/format.h"
#include "settings/settings.h"
#include "text/strings.h"

namespace kvar {

namespace {

// The subscription of a command that has run this long did not fail at its start.
constexpr double kCommandSettleSeconds = 1.0;
// The engine's answer to its question comes within this, or the question is given up...
constexpr double kProbeTimeoutSeconds = 5.0;
// ...and asked again this long after it failed.
constexpr double kProbeRetrySeconds = 1.0;
// A line longer than this is no event of ours; the rest of it is skipped.
constexpr size_t kMaxLine = 64 * 1024;

double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The engine filters the events itself; the name check stays ours.
const std::string kEventFilters =
    R"({"type":["container"],"event":["die","stop","destroy","oom"]})";

std::string percentEncoded(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isDigit(static_cast<char>(c)) ||
            c == '-' || c == '_' || c == '.' || c == '~')
            out += static_cast<char>(c);
        else {
            constexpr char kHex[] = "0123456789ABCDEF";
            out += '%';
            // c is unsigned, so the shift gives 0 to 15: '{' is 0x7B and becomes "%7B".
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

void setNonBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// `docker ARGS` with its output and errors on the returned descriptor (non-blocking); it ends
// with the watcher, however the watcher ends.
Status spawnDocker(std::vector<std::string> args, pid_t& pid, int& fd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Error::fromErrno("pipe", "", errno);
    args.insert(args.begin(), "docker");
    std::vector<char*> argv;
    // The pointers lead into the strings of `args`, so nothing may be added to `args` from here
    // on.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t parent = ::getpid();
    pid_t child = ::fork();
    if (child < 0) {
        int err = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        return Error::fromErrno("fork", "", err);
    }
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The death of a parent before the prctl call would send no signal, so a changed parent
        // pid ends the child here.
        if (::getppid() != parent) ::_exit(1);
        ::signal(SIGPIPE, SIG_DFL);
        // The signal mask survives exec: a signal blocked in the watcher would stay blocked in
        // docker, even the SIGTERM that stop() sends.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::dup2(fds[1], STDOUT_FILENO);
        ::dup2(fds[1], STDERR_FILENO);
        int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
        ::execvp("docker", argv.data());
        // dup2 has put stdout on the pipe, so the reason reaches the reader as a line of output,
        // and read() can add it to its error.
        std::string msg = strf("exec docker: %s\n", std::string(std::strerror(errno)));
        [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, msg.data(), msg.size());
        ::_exit(127);
    }
    ::close(fds[1]);
    setNonBlocking(fds[0]);
    pid = child;
    fd = fds[0];
    return std::nullopt;
}

void reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

EngineEventStream::~EngineEventStream() {
    stop();
}

Status EngineEventStream::start() {
    stop();
    std::string socketPath = dockerStatusSocket();
    Status st = socketPath.empty() ? startCommand() : startSocket(socketPath);
    // A failed start may leave a descriptor in fd_, which startSocket() sets before it connects;
    // stop() closes it.
    if (st) stop();
    return st;
}

Status EngineEventStream::startCommand() {
    std::vector<std::string> args = {"events"};
    for (const char* f :
         {"type=container", "event=die", "event=stop", "event=destroy", "event=oom"})
        args.insert(args.end(), {"--filter", f});
    args.insert(args.end(), {"--format", "{{.Actor.Attributes.name}}\t{{.Action}}"});
    if (Status st = spawnDocker(std::move(args), pid_, fd_)) return st;
    socket_ = false;
    answered_ = false;
    startedAt_ = steadySeconds();
    probeAgainAt_ = startedAt_;
    return std::nullopt;
}

Status EngineEventStream::startSocket(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path needs room for its closing zero byte, so one that fills sun_path exactly is refused
    // too.
    if (path.size() >= sizeof addr.sun_path)
        return Error(strf("путь сокета слишком длинный: %s", path));
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error::fromErrno("socket", path, errno);
    fd_ = fd;
    socket_ = true;
    headerDone_ = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return Error::fromErrno("connect", path, errno);
    // HTTP/1.0: the engine streams the body as it is and closes at its end, no chunks to undo.
    std::string request = "GET /events?filters=" + percentEncoded(kEventFilters) +
                          " HTTP/1.0\r\nHost: docker\r\n\r\n";
    std::string_view rest = request;
    while (!rest.empty()) {
        ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Error::fromErrno("send", path, errno);
        rest.remove_prefix(static_cast<size_t>(n));
    }
    setNonBlocking(fd);
    startedAt_ = steadySeconds();
    return std::nullopt;
}

bool EngineEventStream::confirmed() const {
    if (fd_ < 0) return false;
    if (socket_) return headerDone_;
    // `docker events` prints nothing when it has subscribed, so silence proves nothing: the engine
    // must have answered, and a second must have passed since the start with the stream still
    // open.
    return answered_ && steadySeconds() - startedAt_ >= kCommandSettleSeconds;
}

// One step of the version question, to be called again until answered_ is set: it starts a probe,
// reads what the probe has printed, or gives it up. No probe runs for a socket or after an answer.
// A probe begun at 100.0 s is killed by the first call from 105.0 on; if that call comes at 105.0,
// the next probe may start at 106.0.
void EngineEventStream::checkEngine() {
    if (fd_ < 0 || socket_ || answered_) return;
    double now = steadySeconds();
    if (probe_ < 0) {
        if (now < probeAgainAt_) return;
        probeOut_.clear();
        if (spawnDocker({"version", "--format", "{{.Server.Version}}"}, probe_, probeFd_)) {
            probeAgainAt_ = now + kProbeRetrySeconds;
            return;
        }
        probeStartedAt_ = now;
    }
    char chunk[512];
    // Output beyond the limit is read and dropped, so the child does not block on a full pipe.
    for (ssize_t n; (n = ::read(probeFd_, chunk, sizeof chunk)) > 0;)
        if (probeOut_.size() < 4096) probeOut_.append(chunk, static_cast<size_t>(n));
    int status = 0;
    pid_t r = ::waitpid(probe_, &status, WNOHANG);
    if (r == probe_) {
        // waitpid has already collected the child, so endProbe() must not signal this pid, which
        // may belong to another process by now; it just closes the pipe. answered_ is worked out
        // before endProbe() clears probeOut_.
        probe_ = -1;
        // The client alone prints nothing for the server's version: only the engine fills it.
        answered_ = WIFEXITED(status) && WEXITSTATUS(status) == 0 && !trimSpace(probeOut_).empty();
        endProbe();
        if (!answered_) probeAgainAt_ = now + kProbeRetrySeconds;
        return;
    }
    if (now - probeStartedAt_ >= kProbeTimeoutSeconds) {
        endProbe();
        probeAgainAt_ = now + kProbeRetrySeconds;
    }
}

void EngineEventStream::endProbe() {
    if (probe_ > 0) {
        ::kill(probe_, SIGKILL);
        reap(probe_);
    }
    probe_ = -1;
    if (probeFd_ >= 0) ::close(probeFd_);
    probeFd_ = -1;
    probeOut_.clear();
}

Status EngineEventStream::takeLines(std::vector<EngineEvent>& out) {
    if (socket_ && !headerDone_) {
        size_t end = buffer_.find("\r\n\r\n");
        if (end == std::string::npos) {
            if (buffer_.size() > kMaxLine) return Error("ответ движка без конца заголовка");
            return std::nullopt;
        }
        std::string header = buffer_.substr(0, end);
        buffer_.erase(0, end + 4);
        std::string statusLine = header.substr(0, header.find("\r\n"));
        if (statusLine.find(" 200") == std::string::npos)
            return Error(strf("ответ движка: %s", statusLine));
        if (lowerASCII(header).find("transfer-encoding: chunked") != std::string::npos)
            return Error("движок отвечает частями (chunked), такой поток не читается");
        headerDone_ = true;
    }
    size_t start = 0;
    for (size_t nl; (nl = buffer_.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string_view line(buffer_.data() + start, nl - start);
        std::optional<EngineEvent> e = socket_ ? parseEventJSON(line) : parseEventLine(line);
        // Other text, such as an error message of docker, is kept for the error read() gives when
        // the stream ends.
        if (e)
            out.push_back(std::move(*e));
        else if (!trimSpace(line).empty())
            lastOther_ = std::string(line.substr(0, 300));
    }
    // An unfinished last line waits for the next read: of "a\nb\nc", start is 4 and "c" stays. The
    // size check below therefore measures just an unfinished line.
    buffer_.erase(0, start);
    if (buffer_.size() > kMaxLine) buffer_.clear();
    return std::nullopt;
}

// Reads until the descriptor has nothing more for now and appends to `out`; events taken before an
// error stay there.
Status EngineEventStream::read(std::vector<EngineEvent>& out) {
    if (fd_ < 0) return Error("поток событий не открыт");
    char chunk[8192];
    for (;;) {
        ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n > 0) {
            buffer_.append(chunk, static_cast<size_t>(n));
            if (Status st = takeLines(out)) {
                stop();
                return st;
            }
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
        int err = errno;
        std::string why = n == 0 ? "поток событий закрыт" : std::strerror(err);
        if (!lastOther_.empty()) why += ": " + lastOther_;
        // The message has to be complete by now, since stop() clears lastOther_.
        stop();
        return Error(why);
    }
}

void EngineEventStream::stop() {
    // The pipe is closed before the wait below, so docker cannot hang there writing to a full one.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        reap(pid_);
    }
    pid_ = -1;
    endProbe();
    answered_ = false;
    // Nothing of a stream outlives it: a line it left would be read as the next one's last word.
    buffer_.clear();
    lastOther_.clear();
    headerDone_ = false;
}

}  // namespace kvar
