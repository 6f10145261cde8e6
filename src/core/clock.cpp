#include "core/clock.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/format.h"
#include "core/log.h"

namespace kvar {

namespace {
SystemClock systemClock;
Clock* current = &systemClock;
}  // namespace

Clock::time_point SystemClock::now() {
    return std::chrono::system_clock::now();
}

namespace {

// A multiplier from the environment; 1 when unset, not a number, negative, or zero where zero
// is not allowed.
double scaleFrom(const char* name, bool zeroAllowed) {
    const char* s = std::getenv(name);
    if (s == nullptr || *s == '\0') return 1.0;
    char* end = nullptr;
    double v = std::strtod(s, &end);
    if (end == s || *end != '\0' || !std::isfinite(v) || v < 0 || (v == 0 && !zeroAllowed))
        return 1.0;
    return v;
}

}  // namespace

double SystemClock::timeScale() {
    return scaleFrom("KVAR_TIME_SCALE", true);
}

double timeoutScale() {
    // Zero would time every command out at once.
    return scaleFrom("KVAR_TIMEOUT_SCALE", false);
}

std::chrono::milliseconds scaledTimeout(std::chrono::milliseconds t) {
    double ms = static_cast<double>(t.count()) * timeoutScale();
    // Bounded well inside the clock's range, so a huge scale cannot overflow a deadline.
    ms = std::clamp(ms, 1.0, 1e12);
    return std::chrono::milliseconds(static_cast<int64_t>(ms));
}

std::string secondsText(std::chrono::milliseconds t) {
    if (t.count() % 1000 == 0) return std::to_string(t.count() / 1000);
    return strf("%.1f", static_cast<double>(t.count()) / 1000.0);
}

void SystemClock::sleep(duration d) {
    double scaled = static_cast<double>(d.count()) * timeScale();
    if (scaled <= 0) return;
    flushLog();
    std::this_thread::sleep_for(duration(static_cast<duration::rep>(scaled)));
}

Clock& clock() {
    return *current;
}

Clock* setClock(Clock* c) {
    Clock* old = current;
    current = c ? c : &systemClock;
    return old;
}

}  // namespace kvar
