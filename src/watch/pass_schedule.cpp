/*
 * Gathers triggers into one batch and decides when that batch becomes a pass. add() fills the
 * batch, nextStart() works out the due time from it, the drain deadline and the last pass's end,
 * and take() checks that time, adds the triggers that fell due and empties the batch. The caller
 * reports each pass through passStarted() and passEnded(), because the drain, safety net and
 * back-off rules count from those times. No clock is read and a running pass is not checked for,
 * so the caller must hold back take() meanwhile.
 */
#include "watch/pass_schedule.h"

#include <algorithm>
#include <utility>

#include "core/format.h"

namespace kvar {

namespace {

constexpr size_t kMaxDetails = 3;

// Counts is sized by kAllTriggers, so a new enumerator must be listed there too, or this index
// runs past the array.
size_t indexOf(Trigger t) {
    return static_cast<size_t>(t);
}

// The start, a drain's end, the safety net and a retry come once, at their time: nothing to
// wait out.
bool immediate(Trigger t) {
    return t == Trigger::Start || t == Trigger::Drain || t == Trigger::Interval ||
           t == Trigger::Retry;
}

}  // namespace

std::string_view triggerName(Trigger t) {
    switch (t) {
        case Trigger::Start:
            return "start";
        case Trigger::Inventory:
            return "inventory";
        case Trigger::Container:
            return "container";
        case Trigger::Drain:
            return "drain";
        case Trigger::Interval:
            return "interval";
        case Trigger::Reconnect:
            return "reconnect";
        case Trigger::Retry:
            return "retry";
    }
    return "unknown";
}

bool PassBatch::empty() const {
    return std::ranges::all_of(Counts, [](int64_t n) { return n == 0; });
}

bool PassBatch::containerOnly() const {
    return Counts[indexOf(Trigger::Container)] > 0 &&
           std::ranges::all_of(kAllTriggers, [&](Trigger t) {
               return t == Trigger::Container || t == Trigger::Interval || Counts[indexOf(t)] == 0;
           });
}

// Container events with details are named instead of counted: five of them give three names and
// then "container +2".
std::string PassBatch::describe() const {
    std::string out;
    auto part = [&](std::string text) {
        if (!out.empty()) out += ", ";
        out += text;
    };
    for (Trigger t : kAllTriggers) {
        int64_t n = Counts[indexOf(t)];
        if (n == 0) continue;
        if (t == Trigger::Container && !Details.empty()) {
            for (const std::string& d : Details) part("container " + d);
            if (MoreDetails > 0) part(strf("container +%d", MoreDetails));
            continue;
        }
        part(n == 1 ? std::string(triggerName(t)) : strf("%s ×%d", triggerName(t), n));
    }
    return out;
}

void PassSchedule::add(Trigger t, time_point at, std::string detail) {
    if (batch_.empty()) {
        batch_.First = t;
        batch_.FirstAt = at;
    }
    // A drain's deadline can be added after later events; max() keeps it from moving LastAt back.
    batch_.LastAt = std::max(batch_.LastAt, at);
    ++batch_.Counts[indexOf(t)];
    if (!detail.empty()) {
        if (batch_.Details.size() < kMaxDetails)
            batch_.Details.push_back(std::move(detail));
        else
            ++batch_.MoreDetails;
    }
}

void PassSchedule::passStarted(time_point at) {
    lastStart_ = at;
}

void PassSchedule::passEnded(time_point at, bool failed, double jitter) {
    lastEnd_ = at;
    if (!failed) {
        failures_ = 0;
        failureBackoff_ = std::chrono::milliseconds(0);
        return;
    }
    // The first failure waits the base itself, hence the minus one: 2000 ms, which a jitter of 0.5
    // stretches by 500 to 2500 ms; the third waits 8000 ms before its stretch.
    ++failures_;
    std::chrono::milliseconds wait = doubled(kFailureBackoffBase, failures_ - 1);
    auto stretch = std::chrono::milliseconds(static_cast<int64_t>(
        static_cast<double>(wait.count()) * 0.5 * std::clamp(jitter, 0.0, 1.0)));
    failureBackoff_ = std::min(wait + stretch, timing_.Interval);
}

int PassSchedule::streakOfBatch() const {
    // A batch without container events leaves the run as it is, neither longer nor ended.
    if (batch_.Counts[indexOf(Trigger::Container)] == 0) return containerStreak_;
    // A death a safety net's interval after the last one was taken in is no loop.
    bool calm = !lastContainerTake_ || batch_.FirstAt - *lastContainerTake_ >= timing_.Interval;
    return calm ? 1 : containerStreak_ + 1;
}

std::chrono::milliseconds PassSchedule::containerBackoff(int streak) const {
    // Runs of 1 to 3 wait nothing, a run of 4 waits 2 s, 5 waits 4 s, and 9 would reach 64 s but
    // is cut to the default interval of 60 s.
    if (streak <= kFreeContainerPasses) return std::chrono::milliseconds(0);
    return doubled(kContainerBackoffBase, streak - kFreeContainerPasses - 1);
}

std::chrono::milliseconds PassSchedule::doubled(std::chrono::milliseconds base, int times) const {
    std::chrono::milliseconds wait = base;
    // Stopping at the interval also keeps a long row of failures from overflowing the count.
    for (int i = 0; i < times && wait < timing_.Interval; ++i) wait *= 2;
    return std::min(wait, timing_.Interval);
}

PassSchedule::time_point PassSchedule::nextStart() const {
    time_point next = time_point::max();
    if (!batch_.empty()) {
        bool now = std::ranges::any_of(
            kAllTriggers, [&](Trigger t) { return immediate(t) && batch_.Counts[indexOf(t)] > 0; });
        // With the default timing, changes at 0 s and 4.8 s start the pass at 5 s, not at 5.8 s: a
        // steady stream of changes cannot put it off.
        next = now ? batch_.FirstAt
                   : std::min(batch_.LastAt + timing_.Quiet, batch_.FirstAt + timing_.MaxDelay);
        if (batch_.containerOnly() && lastEnd_)
            next = std::max(next, *lastEnd_ + containerBackoff(streakOfBatch()));
    }
    // A deadline that an earlier pass started after has had its pass: a drain that did not end
    // then (its client came back, its marker went bad) waits for the safety net instead of
    // starting pass after pass.
    if (drainDeadline_ && (!lastStart_ || *drainDeadline_ > *lastStart_))
        next = std::min(next, *drainDeadline_);
    if (lastEnd_) next = std::min(next, *lastEnd_ + timing_.Interval);
    // After a failure the retry is due at the end of its back-off, and nothing starts a pass
    // sooner.
    if (failures_ > 0 && lastEnd_) next = *lastEnd_ + failureBackoff_;
    return next;
}

std::optional<PassBatch> PassSchedule::take(time_point now) {
    if (now < nextStart()) return std::nullopt;
    // This must stay the same test as in nextStart(), or a pass would start for a drain that its
    // batch does not name.
    if (drainDeadline_ && (!lastStart_ || *drainDeadline_ > *lastStart_) && *drainDeadline_ <= now)
        add(Trigger::Drain, *drainDeadline_);
    if (lastEnd_ && *lastEnd_ + timing_.Interval <= now) add(Trigger::Interval, now);
    // A retry is named only when nothing else is waiting; otherwise the gathered triggers are the
    // pass's reason.
    if (failures_ > 0 && batch_.empty()) add(Trigger::Retry, now);
    if (batch_.empty()) return std::nullopt;
    if (batch_.Counts[indexOf(Trigger::Container)] > 0) {
        // The streak is worked out before lastContainerTake_ moves, since it measures the gap from
        // the previous take.
        containerStreak_ = streakOfBatch();
        lastContainerTake_ = now;
        batch_.ContainerStreak = containerStreak_;
        if (batch_.containerOnly()) batch_.HeldBack = containerBackoff(containerStreak_);
    }
    return std::exchange(batch_, PassBatch{});
}

}  // namespace kvar
