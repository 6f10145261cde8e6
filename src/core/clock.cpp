#include "core/clock.h"

#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/log.h"

namespace kvar {

namespace {
SystemClock systemClock;
Clock* current = &systemClock;
}  // namespace

Clock::time_point SystemClock::now() {
    return std::chrono::system_clock::now();
}

double SystemClock::timeScale() {
    const char* s = std::getenv("KVAR_TIME_SCALE");
    if (s == nullptr || *s == '\0') return 1.0;
    char* end = nullptr;
    double v = std::strtod(s, &end);
    if (end == s || *end != '\0' || !std::isfinite(v) || v < 0) return 1.0;
    return v;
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
