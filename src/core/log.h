#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/format.h"
#include "core/plan_seam.h"
#include "core/run_counters.h"

namespace kvar {

// The one process logger. Every line goes to standard error as
// "YYYY/MM/DD HH:MM:SS message" (local time); a message that starts with "\n" prints an
// empty line first. When standard error is the journal (JOURNAL_STREAM names it), lines carry
// their priority instead of the time stamp (renderForJournal).
class Logger {
  public:
    // Receives each message as given to log() (without time stamp).
    using Sink = std::function<void(std::string_view message)>;

    static void log(std::string_view message);

    // Replaces the sink (tests capture lines with it); an empty sink restores standard error.
    // Returns the previous sink.
    static Sink setSink(Sink sink);

    // The text written to standard error for one message at the given local time.
    static std::string render(std::string_view message, const std::string& timestamp);

    // The text written for one message when standard error is the journal: each line starts
    // with its sd-daemon priority ("<3>" for a failure, ❌ or ✗ first in the message, "<4>" for
    // a warning, ⚠, "<6>" for the rest; the empty line before a section is "<6>") and carries
    // no time stamp, since the journal stamps every line itself.
    static std::string renderForJournal(std::string_view message);

    // Whether a JOURNAL_STREAM value ("DEVICE:INODE", decimal) names the file with this device
    // and inode: systemd sets it on a service's standard error when that is the journal's
    // stream, and a child that redirects its standard error keeps the variable but not the
    // stream.
    static bool journalStreamNames(std::string_view journalStream, unsigned long long device,
                                   unsigned long long inode);
};

template <typename... A>
void klog(FormatString<std::type_identity_t<A>...> fmt, const A&... args) {
    Logger::log(strf(fmt, args...));
}

// A line that tells what a command that changes something did: its output, "✓ ... запущен",
// "✓ ... перезагружен". A plan records such commands instead of running them (the recorder
// logs each one as not run), so in a plan this line is left out: the one place where the log
// of a plan differs from a pass's after a command.
template <typename... A>
void klogDone(FormatString<std::type_identity_t<A>...> fmt, const A&... args) {
    if (!planning()) Logger::log(strf(fmt, args...));
}

// A line that says why a client or a resource failed: logged, and kept for the run's report
// (a plan lists these as its errors).
template <typename... A>
void klogFailure(FormatString<std::type_identity_t<A>...> fmt, const A&... args) {
    std::string text = strf(fmt, args...);
    Logger::log(text);
    noteFailure(std::move(text));
}

}  // namespace kvar

namespace kvar {

// A fatal stop: logs the line and ends the process at once with exit status 1. Nothing of the
// end of the run happens, so a lock file stays behind.
[[noreturn]] void fatalStop(std::string_view message);

// Sets the step that a fatal stop runs after its line, before the process ends (the run's
// report for the monitoring); nullptr removes it. It runs at most once.
void setFatalStopHook(void (*hook)());

template <typename... A>
[[noreturn]] void fatalf(FormatString<std::type_identity_t<A>...> fmt, const A&... args) {
    fatalStop(strf(fmt, args...));
}

}  // namespace kvar

namespace kvar {

// Writes out the lines that still wait in the logger. Lines wait so that a pass writes its log
// in few writes; they go out when the buffer fills, a second after the oldest of them, at exit
// and on a signal that ends the process. Call it before anything that may keep the process
// waiting (a command, a sleep, a new connection), so the log shows every step taken so far.
void flushLog();

}  // namespace kvar
