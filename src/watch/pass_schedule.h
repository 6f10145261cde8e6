#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvar {

// What made the watcher start a pass.
enum class Trigger { Start, Inventory, Container, Drain, Interval, Reconnect, Retry };
inline constexpr std::array kAllTriggers = {Trigger::Start, Trigger::Inventory, Trigger::Container,
                                            Trigger::Drain, Trigger::Interval,  Trigger::Reconnect,
                                            Trigger::Retry};

// The trigger's name in log lines and metric labels.
std::string_view triggerName(Trigger t);

struct WatchTiming {
    // A change starts a pass after this much quiet...
    std::chrono::milliseconds Quiet{1000};
    // ...and never later than this after the first change of a burst.
    std::chrono::milliseconds MaxDelay{5000};
    // The safety net: a pass this long after the last one ended, whatever happened.
    std::chrono::milliseconds Interval{60000};
};

// The triggers gathered for one pass.
struct PassBatch {
    using time_point = std::chrono::steady_clock::time_point;
    Trigger First = Trigger::Start;  // the one that opened the batch
    time_point FirstAt{};
    time_point LastAt{};
    std::array<int64_t, kAllTriggers.size()> Counts{};
    std::vector<std::string> Details;  // container events, the first few
    int64_t MoreDetails = 0;
    // How long after the last pass's end a batch of container events alone was held back,
    // because such batches came one after another (a container that dies again at once).
    std::chrono::milliseconds HeldBack{0};
    // The passes in a run that took in container events, this one included (0: it took none).
    int ContainerStreak = 0;

    bool empty() const;
    // Container events, and no trigger that must not wait (a safety net's time may join).
    bool containerOnly() const;
    // "inventory ×3, container kvar_acme_001 die": what the log line names.
    std::string describe() const;
};

// When the watcher starts the next pass: the pure decision, with the times handed in, so every
// rule can be checked without waiting. Changes (notifications, engine events, reconnects) are
// debounced; the start, a drain's end and the safety net start a pass as soon as none runs.
// A container that dies again right after each pass has started it would otherwise start a pass
// every few seconds. Passes that take in container events count as a run while each such batch
// begins less than the safety net's interval after the previous one was taken; beyond
// kFreeContainerPasses in a run, a batch of container events alone waits after the last pass's
// end twice as long each time, from kContainerBackoffBase up to the interval, where the safety
// net takes over. Other triggers are not held back by that.
// A pass that failed is tried again (trigger retry) after a back-off that doubles with each
// failure in a row, from kFailureBackoffBase up to the interval, stretched by up to half by the
// jitter handed in, so the hosts of a fleet do not come back in step after an outage; until a
// pass succeeds, no trigger starts a pass earlier than that.
class PassSchedule {
  public:
    using time_point = std::chrono::steady_clock::time_point;
    static constexpr int kFreeContainerPasses = 3;
    static constexpr std::chrono::milliseconds kContainerBackoffBase{2000};
    static constexpr std::chrono::milliseconds kFailureBackoffBase{2000};

    explicit PassSchedule(WatchTiming timing) : timing_(timing) {}

    void add(Trigger t, time_point at, std::string detail = "");
    // The earliest end of a running drain, or none.
    void setDrainDeadline(std::optional<time_point> at) { drainDeadline_ = at; }

    void passStarted(time_point at);
    // `failed`: the pass ended with a non-zero status; `jitter` in [0, 1) stretches its back-off.
    void passEnded(time_point at, bool failed = false, double jitter = 0.0);
    // How long after the last pass's end the next one may start, after failures (0 after a
    // success).
    std::chrono::milliseconds failureBackoff() const { return failureBackoff_; }

    // When a pass is due if none is running: the earliest of the batch's debounced start, the
    // drain deadline and the safety net.
    time_point nextStart() const;

    // The batch to run now, if a pass is due at `now` (a drain's end or the safety net joins the
    // batch as its own trigger). The batch is taken: triggers that come later open the next one.
    std::optional<PassBatch> take(time_point now);

    bool hasPending() const { return !batch_.empty(); }

  private:
    // The run the current batch would make if it started now, and how long after the last
    // pass's end a batch of container events alone must wait for that.
    int streakOfBatch() const;
    std::chrono::milliseconds containerBackoff(int streak) const;
    // `base` doubled `times` times, never beyond the interval.
    std::chrono::milliseconds doubled(std::chrono::milliseconds base, int times) const;

    WatchTiming timing_;
    PassBatch batch_;
    std::optional<time_point> drainDeadline_;
    std::optional<time_point> lastStart_;
    std::optional<time_point> lastEnd_;
    int containerStreak_ = 0;  // passes in the current run that took in container events
    int failures_ = 0;         // passes that failed in a row
    std::chrono::milliseconds failureBackoff_{0};
    std::optional<time_point> lastContainerTake_;
};

}  // namespace kvar
