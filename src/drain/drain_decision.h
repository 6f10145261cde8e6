#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "drain/markers.h"

namespace kvar {

// The drain of a surplus container and the front drain as a controller runs them: what is seen
// (the container, its marker, the time), the step that follows (a pure function), and the step
// carried out. Whether the client is back on this host is asked only when a migration drain has
// run its time: the decision asks for it with AskOwnership and is made again with the answer.

// What a surplus container's drain knows before it acts.
struct SurplusObservation {
    bool exists = false;             // the engine knows the container
    bool markerPresent = false;      // a drain marker stands for it
    ContainerDrainInfo marker = {};  // the marker as read (Valid false: none to go by)
    int64_t now = 0;                 // Unix seconds
    std::optional<bool> backOnHost =
        std::nullopt;  // asked of the inventory, once AskOwnership said so
};

struct DrainStep {
    enum class Action {
        Nothing,          // no container and no marker
        RemoveLeftovers,  // the container went before its drain ended: its leftovers go
        Start,            // no valid marker: the scaling drain starts now
        Wait,             // the drain's time runs
        AskOwnership,     // a migration drain's time ran: ask whether the client is back
        Cancel,           // the client is back on this host: the marker goes, the rest stays
        Remove,           // the drain ended: removed now
    };
    Action action = Action::Nothing;
    bool migration = false;
    int64_t elapsed = 0;  // seconds since the mark
    int64_t left = 0;     // Wait: seconds until the drain's end
    bool operator==(const DrainStep&) const = default;
};

DrainStep decideSurplusDrain(const SurplusObservation& seen);

// What the front drain knows of one client's front file marker.
struct FrontDrainObservation {
    AngieDrainInfo marker = {};  // Valid false: the marker is left in place
    int64_t now = 0;
    std::optional<bool> backOnHost = std::nullopt;
};

// Nothing, Wait, AskOwnership, Cancel or Remove; the front drain is always a migration's.
DrainStep decideFrontDrain(const FrontDrainObservation& seen);

// decide(seen); when that asks whether the client is back on this host, `backOnHost` answers
// (given the step that asked) and the decision is made again with the answer.
template <typename Seen>
DrainStep decideAskingOwnership(Seen& seen, DrainStep (*decide)(const Seen&),
                                const std::function<bool(const DrainStep&)>& backOnHost) {
    DrainStep step = decide(seen);
    if (step.action != DrainStep::Action::AskOwnership) return step;
    seen.backOnHost = backOnHost(step);
    return decide(seen);
}

// A step as a plan lists it ("drain: kvar_acme_002 (scaling): 60 s left, then removed"), or
// empty for the steps a plan does not list. `subject` names the container or "front file of T".
std::string describeDrainStep(const DrainStep& step, const std::string& subject);

}  // namespace kvar
