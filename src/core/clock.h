#pragma once

#include <chrono>
#include <string>

namespace kvar {

// Time as the program sees it. Every wait of the system goes through sleep(), so tests can
// shorten or replace them.
class Clock {
  public:
    using time_point = std::chrono::system_clock::time_point;
    using duration = std::chrono::nanoseconds;

    virtual ~Clock() = default;
    virtual time_point now() = 0;
    // A wait for something outside the program (an API that failed a moment ago).
    virtual void sleep(duration d) = 0;
    // A wait for the effect of a command this run ran itself (a container starting, its ports
    // freed after `down`). A plan, which records such commands instead of running them, skips
    // these waits and only these.
    virtual void waitForOwnCommand(duration d) { sleep(d); }
};

// The real clock: sleep() waits the given time multiplied by KVAR_TIME_SCALE (default 1).
class SystemClock : public Clock {
  public:
    time_point now() override;
    void sleep(duration d) override;
    // KVAR_TIME_SCALE as a number; 1 when unset or not a non-negative number.
    static double timeScale();
};

// KVAR_TIMEOUT_SCALE as a number: the multiplier of every time-out of a command or a query
// (tests make them short); 1 when unset or not a positive number.
double timeoutScale();

// A time-out multiplied by timeoutScale(), at least a millisecond.
std::chrono::milliseconds scaledTimeout(std::chrono::milliseconds t);

// A time-out in seconds for a message: "60", "1.5".
std::string secondsText(std::chrono::milliseconds t);

// The process clock; the system clock unless a test installed another one.
Clock& clock();

// Installs a clock (nullptr restores the system clock); returns the previous one.
Clock* setClock(Clock* c);

}  // namespace kvar
