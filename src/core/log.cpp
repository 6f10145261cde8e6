#include "core/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "core/plan_seam.h"

namespace kvar {

namespace {

Logger::Sink& currentSink() {
    static Logger::Sink sink;
    return sink;
}

void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

// The "YYYY/MM/DD HH:MM:SS" text of a second, converted once per second: a pass logs thousands
// of lines a second, all with the same time.
const std::string& timestampOf(std::time_t t) {
    static std::time_t cachedAt = -1;
    static std::string cached;
    if (t != cachedAt) {
        std::tm tm{};
        localtime_r(&t, &tm);
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
        cached = buf;
        cachedAt = t;
    }
    return cached;
}

// Lines wait here and reach standard error together, in one write instead of one per line. A
// fixed array rather than a growing string, so that the handler of a deadly signal can still
// write out what it holds without touching the heap. The length grows only after the bytes are
// in place, so the handler never writes bytes that are not yet there.
constexpr size_t kPendingSize = 16384;
char pending[kPendingSize];
volatile std::sig_atomic_t pendingLen = 0;
std::time_t pendingSince = 0;  // the second of the oldest waiting line
// Cleared once the process is ending: later lines go out at once.
bool buffering = true;

void flushPending() {
    size_t n = static_cast<size_t>(pendingLen);
    if (n == 0) return;
    writeAll(STDERR_FILENO, std::string_view(pending, n));
    pendingLen = 0;
}

constexpr int kDeadlySignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGABRT,
                                  SIGSEGV, SIGBUS, SIGILL, SIGFPE};
struct sigaction previousActions[std::size(kDeadlySignals)];

// Writes the waiting lines, then lets the signal do what it did before: a fault whose handler
// returns happens again at once, and a sent signal is sent again, both meeting the previous
// action (the default one, or a sanitizer's report).
void onDeadlySignal(int sig) {
    int savedErrno = errno;
    size_t n = static_cast<size_t>(pendingLen);
    if (n > 0) {
        pendingLen = 0;
        writeAll(STDERR_FILENO, std::string_view(pending, n));
    }
    for (size_t i = 0; i < std::size(kDeadlySignals); ++i)
        if (kDeadlySignals[i] == sig) ::sigaction(sig, &previousActions[i], nullptr);
    if (sig != SIGSEGV && sig != SIGBUS && sig != SIGILL && sig != SIGFPE) ::raise(sig);
    errno = savedErrno;
}

void stopBuffering() {
    flushPending();
    buffering = false;
}

// Once per process, before the first line waits: at exit, and on a signal that ends the
// process, the waiting lines are written first.
void armFlushAtEnd() {
    static bool armed = false;
    if (armed) return;
    armed = true;
    std::atexit(stopBuffering);
    for (size_t i = 0; i < std::size(kDeadlySignals); ++i) {
        struct sigaction sa {};
        sa.sa_handler = onDeadlySignal;
        sigemptyset(&sa.sa_mask);
        ::sigaction(kDeadlySignals[i], &sa, &previousActions[i]);
        // A signal the process ignores stays ignored.
        if (previousActions[i].sa_handler == SIG_IGN)
            ::sigaction(kDeadlySignals[i], &previousActions[i], nullptr);
    }
}

// Decided once, at the first line: the process keeps its standard error.
bool toJournal() {
    static const bool journal = [] {
        const char* stream = std::getenv("JOURNAL_STREAM");
        struct stat st {};
        if (!stream || ::fstat(STDERR_FILENO, &st) != 0) return false;
        return Logger::journalStreamNames(stream, st.st_dev, st.st_ino);
    }();
    return journal;
}

// The sd-daemon priority of a message: what its first symbol says it is.
std::string_view priorityOf(std::string_view message) {
    size_t start = message.find_first_not_of(" \n");
    std::string_view text = start == std::string_view::npos ? "" : message.substr(start);
    if (text.starts_with("❌") || text.starts_with("✗")) return "<3>";
    if (text.starts_with("⚠")) return "<4>";
    return "<6>";
}

bool decimal(std::string_view text, unsigned long long& out) {
    if (text.empty()) return false;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && p == text.data() + text.size();
}

// Appends one rendered line; the lines wait until the buffer is full or a second has passed
// since the oldest of them, so that a pass that keeps logging is still seen as it goes.
void emit(std::string_view message, std::time_t now) {
    std::string line =
        toJournal() ? Logger::renderForJournal(message) : Logger::render(message, timestampOf(now));
    if (!buffering) {
        writeAll(STDERR_FILENO, line);
        return;
    }
    armFlushAtEnd();
    if (pendingLen > 0 &&
        (static_cast<size_t>(pendingLen) + line.size() > kPendingSize || now != pendingSince))
        flushPending();
    if (line.size() > kPendingSize) {
        writeAll(STDERR_FILENO, line);
        return;
    }
    size_t at = static_cast<size_t>(pendingLen);
    if (at == 0) pendingSince = now;
    std::memcpy(pending + at, line.data(), line.size());
    std::atomic_signal_fence(std::memory_order_release);
    pendingLen = static_cast<std::sig_atomic_t>(at + line.size());
}

}  // namespace

std::string Logger::render(std::string_view message, const std::string& timestamp) {
    std::string out;
    out.reserve(timestamp.size() + message.size() + 3);
    if (!message.empty() && message.front() == '\n') {
        out += '\n';
        message.remove_prefix(1);
    }
    out += timestamp;
    out += ' ';
    // A plan's lines stay told apart from a pass's in the same journal.
    if (planning()) out += "[план] ";
    out += message;
    if (out.back() != '\n') out += '\n';
    return out;
}

std::string Logger::renderForJournal(std::string_view message) {
    std::string out;
    if (!message.empty() && message.front() == '\n') {
        out += "<6>\n";
        message.remove_prefix(1);
    }
    std::string_view priority = priorityOf(message);
    // A message of several lines is one entry per line in the journal; each keeps the
    // message's priority, so that no continuation line is read for a prefix of its own.
    do {
        size_t end = message.find('\n');
        out += priority;
        if (planning()) out += "[план] ";
        out += message.substr(0, end);
        out += '\n';
        message = end == std::string_view::npos ? std::string_view() : message.substr(end + 1);
    } while (!message.empty());
    return out;
}

bool Logger::journalStreamNames(std::string_view journalStream, unsigned long long device,
                                unsigned long long inode) {
    size_t colon = journalStream.find(':');
    if (colon == std::string_view::npos) return false;
    unsigned long long dev = 0, ino = 0;
    return decimal(journalStream.substr(0, colon), dev) &&
           decimal(journalStream.substr(colon + 1), ino) && dev == device && ino == inode;
}

void Logger::log(std::string_view message) {
    if (currentSink()) {
        currentSink()(message);
        return;
    }
    emit(message, std::time(nullptr));
}

void flushLog() {
    flushPending();
}

namespace {
void (*fatalHook)() = nullptr;
}  // namespace

void setFatalStopHook(void (*hook)()) {
    fatalHook = hook;
}

void fatalStop(std::string_view message) {
    Logger::log(message);
    flushLog();
    // Taken first, so a fatal stop inside the hook ends the process instead of looping.
    if (auto hook = std::exchange(fatalHook, nullptr)) hook();
    flushLog();
    std::_Exit(1);
}

Logger::Sink Logger::setSink(Sink sink) {
    // Lines that wait belong to the old destination.
    flushLog();
    Sink old = std::move(currentSink());
    currentSink() = std::move(sink);
    return old;
}

}  // namespace kvar
