#pragma once

#include <vector>

#include "core/clock.h"

namespace kvar::testing {

// A clock that never waits: it records each requested sleep and moves its own time on.
// Installed while in scope.
class RecordingClock : public Clock {
  public:
    RecordingClock() : previous_(setClock(this)) {}
    ~RecordingClock() override { setClock(previous_); }
    RecordingClock(const RecordingClock&) = delete;
    RecordingClock& operator=(const RecordingClock&) = delete;

    time_point now() override { return now_; }
    void sleep(duration d) override {
        sleeps.push_back(d);
        now_ += std::chrono::duration_cast<time_point::duration>(d);
    }

    std::vector<duration> sleeps;

  private:
    Clock* previous_;
    time_point now_{};
};

}  // namespace kvar::testing
