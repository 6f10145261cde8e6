/*
 * Turns what was seen of a container or a front marker into the next drain step, without touching
 * files, engine or database. Both deciders settle a missing or invalid marker first, then share
 * timedStep for the clock. A migration can take two calls: the first gives AskOwnership, the
 * second, with backOnHost filled in, gives Cancel or Remove.
 */
#include "drain/drain_decision.h"

#include "core/format.h"
#include "drain/drain_support.h"

namespace kvar {

namespace {

using Action = DrainStep::Action;

// A marked drain: its time runs, else the end (after the ownership check of a migration).
DrainStep timedStep(bool migration, int64_t timestamp, int64_t now,
                    std::optional<bool> backOnHost) {
    const int64_t timeout = migration ? kMigrationDrainSeconds : kScalingDrainSeconds;
    const int64_t elapsed = elapsedSeconds(now, timestamp);
    // The end is inclusive: a scaling mark 30 s old waits with 60 s left, one exactly 90 s old is
    // removed. A mark dated in the future gives a negative elapsed and waits longer than the
    // time-out.
    if (elapsed < timeout) return {Action::Wait, migration, elapsed, secondsLeft(timeout, elapsed)};
    if (!migration) return {Action::Remove, false, elapsed};
    // Tests whether an answer was given, not what it says: an answer of false goes on to Remove.
    if (!backOnHost) return {Action::AskOwnership, true, elapsed};
    return {*backOnHost ? Action::Cancel : Action::Remove, true, elapsed};
}

}  // namespace

DrainStep decideSurplusDrain(const SurplusObservation& seen) {
    // Comes before the marker check because observeSurplus leaves the marker unread for an absent
    // container.
    if (!seen.exists)
        return {.action = seen.markerPresent ? Action::RemoveLeftovers : Action::Nothing};
    if (!seen.marker.Valid) return {.action = Action::Start};
    return timedStep(seen.marker.Migration, seen.marker.Timestamp, seen.now, seen.backOnHost);
}

DrainStep decideFrontDrain(const FrontDrainObservation& seen) {
    if (!seen.marker.Valid) return {.action = Action::Nothing, .migration = true};
    return timedStep(true, seen.marker.Timestamp, seen.now, seen.backOnHost);
}

std::string describeDrainStep(const DrainStep& step, const std::string& subject) {
    const char* kind = step.migration ? "migration" : "scaling";
    switch (step.action) {
        case Action::RemoveLeftovers:
            return strf("drain: %s: the container is gone, its leftovers are removed", subject);
        case Action::Start:
            return strf("drain: %s (scaling) starts: %d s left, then removed", subject,
                        kScalingDrainSeconds);
        case Action::Wait:
            return strf("drain: %s (%s): %d s left, then removed%s", subject, kind, step.left,
                        step.migration ? " unless its client is back on this host" : "");
        case Action::Cancel:
            return strf("drain: %s (%s) cancelled: its client is back on this host", subject, kind);
        case Action::Remove:
            return strf("drain: %s (%s) ended: removed now", subject, kind);
        case Action::Nothing:
        case Action::AskOwnership:
            break;
    }
    return {};
}

}  // namespace kvar
