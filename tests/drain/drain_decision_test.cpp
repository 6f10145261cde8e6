/*
 * Checks the drain decisions as plain functions from an observation to a step, with no files,
 * engine or database involved. Tables pair what is seen at the fixed time kNow with the expected
 * action, migration flag and seconds left, and checkTable runs them through either decide
 * function. Further tests cover extreme mark times, the question about the client's host that
 * turns an ended migration into a cancellation or a removal, and the text that describes each
 * step.
 */
#include "drain/drain_decision.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "drain/drain_support.h"

namespace kvar {
namespace {

using Action = DrainStep::Action;

constexpr int64_t kNow = 1'700'000'000;

// Builds a valid marker from its age. A negative age puts the mark in the future: -10 gives kNow +
// 10.
ContainerDrainInfo marked(bool migration, int64_t secondsAgo) {
    return {.Timestamp = kNow - secondsAgo, .Migration = migration, .Valid = true};
}

// The defaults suit steps that have no time left and no migration, so a row names only what
// differs. The elapsed time is not part of the comparison.
struct Expected {
    Action action;
    bool migration = false;
    int64_t left = 0;
};

// One row of a decision table: what is seen (at kNow) and the step it must give.
template <typename Seen>
struct Case {
    const char* name;
    Seen seen;
    Expected step;
};

// Taking the array by reference lets the compiler deduce its length, and the function pointer ties
// the table's observation type to the decide function that accepts it.
template <typename Seen, size_t N>
void checkTable(const Case<Seen> (&cases)[N], DrainStep (*decide)(const Seen&)) {
    for (const Case<Seen>& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows are const, so the time is set on a copy. A now given in a row would be
        // overwritten.
        Seen seen = c.seen;
        seen.now = kNow;
        DrainStep got = decide(seen);
        // The enum is cast to int so that a failure prints a number, as GoogleTest has no readable
        // form for a scoped enum without a printer.
        EXPECT_EQ(static_cast<int>(got.action), static_cast<int>(c.step.action));
        EXPECT_EQ(got.migration, c.step.migration);
        EXPECT_EQ(got.left, c.step.left);
    }
}

// A surplus container: gone or there, marked or not, its drain's time running or run.
TEST(DecideSurplusDrain, OneStepForEachState) {
    // backOnHost has three states: empty while nobody has asked, then true or false. An ended
    // migration asks only in the empty state.
    const std::optional<bool> unasked;
    // A scaling mark of 89 seconds leaves 90 - 89 = 1, and at 90 the container is removed. A mark
    // 10 seconds ahead has an age of -10 and leaves 90 + 10 = 100. The age of 4000 is past the
    // 3600 second migration drain, so there the answer alone decides.
    const Case<SurplusObservation> cases[] = {
        {"no container, no marker", {.exists = false}, {Action::Nothing}},
        {"gone with its marker left",
         {.exists = false, .markerPresent = true},
         {Action::RemoveLeftovers}},
        {"there, no valid marker: the scaling drain starts", {.exists = true}, {Action::Start}},
        {"scaling, time runs",
         {.exists = true, .marker = marked(false, 30)},
         {Action::Wait, false, kScalingDrainSeconds - 30}},
        {"scaling, one second before the end",
         {.exists = true, .marker = marked(false, 89)},
         {Action::Wait, false, 1}},
        {"scaling, at the end: removed without a question",
         {.exists = true, .marker = marked(false, kScalingDrainSeconds)},
         {Action::Remove}},
        {"migration, time runs",
         {.exists = true, .marker = marked(true, 100)},
         {Action::Wait, true, kMigrationDrainSeconds - 100}},
        {"migration at its end: the client's host is asked",
         {.exists = true, .marker = marked(true, kMigrationDrainSeconds), .backOnHost = unasked},
         {Action::AskOwnership, true}},
        {"migration, the client is back",
         {.exists = true, .marker = marked(true, 4000), .backOnHost = true},
         {Action::Cancel, true}},
        {"migration, the client is elsewhere",
         {.exists = true, .marker = marked(true, 4000), .backOnHost = false},
         {Action::Remove, true}},
        {"a mark in the future waits the whole time and more",
         {.exists = true, .marker = marked(false, -10)},
         {Action::Wait, false, kScalingDrainSeconds + 10}},
    };
    checkTable(cases, decideSurplusDrain);
}

// A marker holding any 64-bit number never overflows into an early removal.
TEST(DecideSurplusDrain, ExtremeMarkTimesSaturate) {
    // Subtracting the largest time from kNow still fits in 64 bits, but subtracting the smallest
    // does not. Wrapped around, that age would be negative and look like a mark in the future, so
    // the result must be held at the maximum for the drain to count as ended.
    SurplusObservation seen{.exists = true, .now = kNow};
    seen.marker = {.Timestamp = std::numeric_limits<int64_t>::max(), .Valid = true};
    EXPECT_EQ(static_cast<int>(decideSurplusDrain(seen).action), static_cast<int>(Action::Wait));
    seen.marker.Timestamp = std::numeric_limits<int64_t>::min();
    EXPECT_EQ(static_cast<int>(decideSurplusDrain(seen).action), static_cast<int>(Action::Remove));
}

TEST(DecideFrontDrain, OneStepForEachState) {
    // Every step of a front drain carries the migration flag, even Nothing, since a front file has
    // no scaling drain. A Timestamp of 0 is an age of 1,700,000,000 seconds, long past the end.
    const Case<FrontDrainObservation> cases[] = {
        {"no valid marker: left in place", {}, {Action::Nothing, true}},
        {"time runs",
         {.marker = {.Timestamp = kNow - 600, .Valid = true}},
         {Action::Wait, true, kMigrationDrainSeconds - 600}},
        {"at its end: the client's host is asked",
         {.marker = {.Timestamp = kNow - kMigrationDrainSeconds, .Valid = true}},
         {Action::AskOwnership, true}},
        {"the client is back",
         {.marker = {.Timestamp = 0, .Valid = true}, .backOnHost = true},
         {Action::Cancel, true}},
        {"the client is elsewhere",
         {.marker = {.Timestamp = 0, .Valid = true}, .backOnHost = false},
         {Action::Remove, true}},
    };
    checkTable(cases, decideFrontDrain);
}

// The client's host is asked only when a migration drain has run its time, once, and the answer
// decides between the cancellation and the removal.
TEST(DecideAskingOwnership, AsksOnlyAtTheEndOfAMigration) {
    struct Row {
        const char* name;
        ContainerDrainInfo marker;
        bool back;
        Action step;
        int asked;
    };
    // The first two rows would answer true if asked, so the zero in asked shows that the question
    // was not put at all.
    const Row rows[] = {
        {"scaling ended", marked(false, 100), true, Action::Remove, 0},
        {"migration still running", marked(true, 100), true, Action::Wait, 0},
        {"migration ended, client back", marked(true, 4000), true, Action::Cancel, 1},
        {"migration ended, client gone", marked(true, 4000), false, Action::Remove, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        SurplusObservation seen{.exists = true, .marker = r.marker, .now = kNow};
        int asked = 0;
        // The callback receives the step that raised the question, with the age of the mark: 4000
        // seconds in both rows that get this far. Its answer replaces that step with Cancel or
        // Remove.
        DrainStep step = decideAskingOwnership(seen, decideSurplusDrain, [&](const DrainStep& s) {
            ++asked;
            EXPECT_EQ(s.elapsed, 4000);
            return r.back;
        });
        EXPECT_EQ(static_cast<int>(step.action), static_cast<int>(r.step));
        EXPECT_EQ(asked, r.asked);
    }
}

// The plan's line of each step, and none for the steps it does not list.
TEST(DescribeDrainStep, PlanLineOfEachStep) {
    struct Line {
        DrainStep step;
        const char* subject;
        const char* line;
    };
    // The step fields are positional: action, migration, elapsed, left. {Wait, false, 30, 60} is
    // 30 seconds in with 60 to go, and only the 60 is printed. Start carries no time, so its 90 is
    // the length of the scaling drain. AskOwnership gives an empty line because it is a question
    // still open and not an outcome.
    const Line cases[] = {
        {{Action::RemoveLeftovers},
         "kvar_acme_002",
         "drain: kvar_acme_002: the container is gone, its leftovers are removed"},
        {{Action::Start},
         "kvar_acme_002",
         "drain: kvar_acme_002 (scaling) starts: 90 s left, then removed"},
        {{Action::Wait, false, 30, 60},
         "kvar_acme_002",
         "drain: kvar_acme_002 (scaling): 60 s left, then removed"},
        {{Action::Wait, true, 600, 3000},
         "front file of acme",
         "drain: front file of acme (migration): 3000 s left, then removed unless its client is "
         "back on this host"},
        {{Action::Cancel, true},
         "kvar_acme_003",
         "drain: kvar_acme_003 (migration) cancelled: its client is back on this host"},
        {{Action::Remove, false},
         "kvar_acme_002",
         "drain: kvar_acme_002 (scaling) ended: removed now"},
        {{Action::Remove, true},
         "front file of acme",
         "drain: front file of acme (migration) ended: removed now"},
        {{Action::Nothing}, "kvar_acme_002", ""},
        {{Action::AskOwnership, true}, "kvar_acme_002", ""},
    };
    for (const Line& c : cases) EXPECT_EQ(describeDrainStep(c.step, c.subject), c.line);
}

}  // namespace
}  // namespace kvar
