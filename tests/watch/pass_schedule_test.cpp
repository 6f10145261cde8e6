#include "watch/pass_schedule.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kvar {
namespace {

using namespace std::chrono_literals;
using time_point = PassSchedule::time_point;

const time_point T0 = time_point{} + 1000s;

WatchTiming timing() {
    return WatchTiming{1000ms, 5000ms, 60s};
}

TEST(PassSchedule, StartRunsAtOnceThenTheSafetyNetAfterTheLastEnd) {
    PassSchedule s(timing());
    s.add(Trigger::Start, T0);
    ASSERT_EQ(s.nextStart(), T0);
    auto b = s.take(T0);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->First, Trigger::Start);
    EXPECT_EQ(b->describe(), "start");
    s.passStarted(T0);
    // Nothing is due while the pass runs and before the interval after its end.
    s.passEnded(T0 + 3s);
    EXPECT_EQ(s.nextStart(), T0 + 63s);
    EXPECT_FALSE(s.take(T0 + 62s));
    auto net = s.take(T0 + 63s);
    ASSERT_TRUE(net);
    EXPECT_EQ(net->First, Trigger::Interval);
    EXPECT_EQ(net->describe(), "interval");
}

// Changes are debounced: a pass after the quiet time, but never later than the longest delay
// after the first change of a burst.
TEST(PassSchedule, ChangesWaitForQuietButNotLongerThanTheLongestDelay) {
    struct Case {
        const char* name;
        std::vector<std::chrono::milliseconds> changes;  // from T0
        std::chrono::milliseconds due;
    };
    const Case cases[] = {
        {"one change: after the quiet time", {0ms}, 1000ms},
        {"a burst of 2 s: quiet after its last change", {0ms, 500ms, 1200ms, 2000ms}, 3000ms},
        {"an endless burst: the longest delay", {}, 5000ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PassSchedule s(timing());
        s.passStarted(T0 - 10s);
        s.passEnded(T0 - 9s);
        std::vector<std::chrono::milliseconds> changes = c.changes;
        if (changes.empty())
            for (auto t = 0ms; t < 8000ms; t += 300ms) changes.push_back(t);
        std::optional<std::chrono::milliseconds> started;
        size_t next = 0;
        for (auto t = 0ms; t <= 10000ms && !started; t += 10ms) {
            while (next < changes.size() && changes[next] <= t)
                s.add(Trigger::Inventory, T0 + changes[next++]);
            if (s.take(T0 + t)) started = t;
        }
        ASSERT_TRUE(started);
        EXPECT_EQ(*started, c.due);
    }
}

TEST(PassSchedule, HundredChangesInTwoSecondsMakeOnePass) {
    PassSchedule s(timing());
    s.passStarted(T0 - 10s);
    s.passEnded(T0 - 9s);
    int passes = 0;
    int64_t taken = 0;
    for (auto t = 0ms; t <= 20000ms; t += 10ms) {
        if (t < 2000ms && t.count() % 20 == 0) s.add(Trigger::Inventory, T0 + t);
        if (auto b = s.take(T0 + t)) {
            ++passes;
            taken += b->Counts[static_cast<size_t>(Trigger::Inventory)];
            s.passStarted(T0 + t);
            s.passEnded(T0 + t + 500ms);
        }
    }
    EXPECT_EQ(passes, 1);
    EXPECT_EQ(taken, 100);
}

TEST(PassSchedule, DrainDeadlineStartsAPassOnceAndOnlyIfNoPassStartedAfterIt) {
    PassSchedule s(timing());
    s.passStarted(T0);
    s.passEnded(T0 + 1s);
    s.setDrainDeadline(T0 + 20s);
    EXPECT_EQ(s.nextStart(), T0 + 20s);
    auto b = s.take(T0 + 20s);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->First, Trigger::Drain);
    EXPECT_EQ(b->FirstAt, T0 + 20s);
    s.passStarted(T0 + 20s);
    s.passEnded(T0 + 21s);
    // The pass did not end the drain (its marker stays with the same time): the safety net,
    // not a pass in a loop.
    s.setDrainDeadline(T0 + 20s);
    EXPECT_EQ(s.nextStart(), T0 + 81s);
}

TEST(PassSchedule, ContainerEventsAreNamedAndCountedInTheBatch) {
    PassSchedule s(timing());
    s.passStarted(T0 - 10s);
    s.passEnded(T0 - 9s);
    s.add(Trigger::Container, T0, "kvar_acme_001 die");
    s.add(Trigger::Inventory, T0 + 100ms);
    s.add(Trigger::Inventory, T0 + 200ms);
    for (int i = 2; i <= 5; ++i)
        s.add(Trigger::Container, T0 + 300ms, "kvar_acme_00" + std::to_string(i) + " stop");
    auto b = s.take(T0 + 1300ms);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->First, Trigger::Container);
    EXPECT_EQ(b->FirstAt, T0);
    EXPECT_EQ(b->describe(),
              "inventory ×2, container kvar_acme_001 die, container kvar_acme_002 stop, "
              "container kvar_acme_003 stop, container +2");
    // Taken: later triggers open a new batch.
    EXPECT_FALSE(s.hasPending());
}

// A container that dies again right after each pass: the first passes follow its deaths at
// once, then each waits twice as long after the pass before, up to the safety net's interval.
// An inventory change is never held back, and a death after a calm interval starts afresh.
TEST(PassSchedule, ContainerThatKeepsDyingBacksOffToTheSafetyNet) {
    PassSchedule s(timing());
    s.passStarted(T0 - 2s);
    s.passEnded(T0);
    // Each pass takes 2 s and the container dies 1 s after it ends; returns the wait from the
    // pass's end to the next start.
    time_point clock = T0;
    auto deathAndPass = [&](std::optional<Trigger> also = std::nullopt) {
        time_point end = clock;
        s.add(Trigger::Container, end + 1s, "kvar_acme_001 die");
        if (also) s.add(*also, end + 1s);
        time_point at = end + 1s;
        std::optional<PassBatch> b;
        while (!(b = s.take(at))) at += 100ms;
        s.passStarted(at);
        clock = at + 2s;
        s.passEnded(clock);
        return std::make_pair(at - end, *b);
    };
    struct Step {
        std::chrono::milliseconds wait;  // from the last end to the start
        int streak;
        std::chrono::milliseconds heldBack;
    };
    const Step loop[] = {
        {2000ms, 1, 0ms},      {2000ms, 2, 0ms},       {2000ms, 3, 0ms},      {2000ms, 4, 2000ms},
        {4000ms, 5, 4000ms},   {8000ms, 6, 8000ms},    {16000ms, 7, 16000ms}, {32000ms, 8, 32000ms},
        {60000ms, 9, 60000ms}, {60000ms, 10, 60000ms},
    };
    for (const Step& step : loop) {
        SCOPED_TRACE(step.streak);
        auto [wait, b] = deathAndPass();
        EXPECT_EQ(wait, step.wait);
        EXPECT_EQ(b.ContainerStreak, step.streak);
        EXPECT_EQ(b.HeldBack, step.heldBack);
    }
    // An inventory change beside a death: not held back (quiet time only), the run goes on.
    auto [waitInv, inv] = deathAndPass(Trigger::Inventory);
    EXPECT_EQ(waitInv, 2000ms);
    EXPECT_EQ(inv.ContainerStreak, 11);
    EXPECT_EQ(inv.HeldBack, 0ms);
    // A safety net's interval without a death: the next one is taken at once again.
    s.add(Trigger::Start, clock);  // (any pass in between leaves the run as it is)
    ASSERT_TRUE(s.take(clock));
    s.passStarted(clock);
    clock += 70s;
    s.passEnded(clock);
    auto [waitCalm, calm] = deathAndPass();
    EXPECT_EQ(waitCalm, 2000ms);
    EXPECT_EQ(calm.ContainerStreak, 1);
}

// A change that comes while a pass runs is not lost: the watcher takes it after the pass, and
// by then its debounce may be over already.
TEST(PassSchedule, ChangeDuringAPassStartsTheNextPassAfterIt) {
    PassSchedule s(timing());
    s.add(Trigger::Start, T0);
    ASSERT_TRUE(s.take(T0));
    s.passStarted(T0);
    s.add(Trigger::Inventory, T0 + 1s);
    // (the watcher does not take while its pass runs)
    s.passEnded(T0 + 4s);
    auto b = s.take(T0 + 4s);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->describe(), "inventory");
}

// A failed pass is tried again after a back-off that doubles with each failure in a row, up to
// the interval, stretched by the jitter; until a pass succeeds nothing starts one sooner, and a
// success ends it.
TEST(PassSchedule, FailedPassesAreRetriedWithABackoffThatHoldsEveryTrigger) {
    struct Case {
        const char* name;
        int failures;
        double jitter;
        std::chrono::milliseconds wait;
    };
    const std::vector<Case> cases = {
        {"first failure", 1, 0.0, 2s},
        {"second", 2, 0.0, 4s},
        {"fifth", 5, 0.0, 32s},
        {"capped at the interval", 6, 0.0, 60s},
        {"stretched by half", 2, 0.999, 5998ms},
        {"stretch capped too", 6, 0.999, 60s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PassSchedule s(timing());
        time_point end = T0;
        for (int i = 0; i < c.failures; ++i) {
            s.passStarted(end);
            end += 1s;
            s.passEnded(end, true, c.jitter);
        }
        EXPECT_EQ(s.failureBackoff(), c.wait);
        // A change and a reconnect wait for the back-off too.
        s.add(Trigger::Inventory, end);
        s.add(Trigger::Reconnect, end);
        EXPECT_EQ(s.nextStart(), end + c.wait);
        EXPECT_FALSE(s.take(end + c.wait - 1ms));
        auto b = s.take(end + c.wait);
        ASSERT_TRUE(b);
        EXPECT_EQ(b->First, Trigger::Inventory);
    }
    // With no other trigger the retry is one of its own; a success ends the back-off.
    PassSchedule s(timing());
    s.passStarted(T0);
    s.passEnded(T0 + 1s, true);
    auto retry = s.take(T0 + 3s);
    ASSERT_TRUE(retry);
    EXPECT_EQ(retry->describe(), "retry");
    s.passStarted(T0 + 3s);
    s.passEnded(T0 + 4s, false);
    EXPECT_EQ(s.failureBackoff(), 0ms);
    EXPECT_EQ(s.nextStart(), T0 + 64s);
}

}  // namespace
}  // namespace kvar
