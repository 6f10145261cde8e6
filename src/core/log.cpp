#include "core/log.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <utility>

namespace kvar {

namespace {

Logger::Sink& currentSink() {
    static Logger::Sink sink;
    return sink;
}

std::string localTimestamp() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
    return buf;
}

void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n <= 0) return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

std::string Logger::render(std::string_view message, const std::string& timestamp) {
    std::string out;
    if (!message.empty() && message.front() == '\n') {
        out += '\n';
        message.remove_prefix(1);
    }
    out += timestamp;
    out += ' ';
    out += message;
    if (out.back() != '\n') out += '\n';
    return out;
}

void Logger::log(std::string_view message) {
    if (currentSink()) {
        currentSink()(message);
        return;
    }
    writeAll(STDERR_FILENO, render(message, localTimestamp()));
}

namespace {
void (*fatalHook)() = nullptr;
}  // namespace

void setFatalStopHook(void (*hook)()) {
    fatalHook = hook;
}

void fatalStop(std::string_view message) {
    Logger::log(message);
    // Taken first, so a fatal stop inside the hook ends the process instead of looping.
    if (auto hook = std::exchange(fatalHook, nullptr)) hook();
    std::_Exit(1);
}

Logger::Sink Logger::setSink(Sink sink) {
    Sink old = std::move(currentSink());
    currentSink() = std::move(sink);
    return old;
}

}  // namespace kvar
