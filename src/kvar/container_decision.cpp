/*
 * Maps one observation of a container to a single step, testing conditions from the strongest to
 * the weakest and touching neither the engine nor the files.
 */
#include "kvar/container_decision.h"

namespace kvar {

namespace {

RecreateReason recreateReason(const ContainerObservation& seen) {
    if (seen.composeChanged) return RecreateReason::ComposeChanged;
    // A test and a reload would still read the files the container was started with.
    if (!seen.mountsMadeAnew.empty()) return RecreateReason::MountsMadeAnew;
    if (seen.pendingRecreate) return RecreateReason::PendingRecreate;
    return RecreateReason::None;
}

ReloadReason reloadReason(const ContainerObservation& seen) {
    if (seen.configChanged) return ReloadReason::ConfigChanged;
    if (seen.pendingReload) return ReloadReason::PendingReload;
    return ReloadReason::None;
}

}  // namespace

ContainerStep decideContainer(const ContainerObservation& seen) {
    using Action = ContainerStep::Action;
    // Comes first because a missing container has nothing to take down or reload, whatever the
    // other flags say.
    if (!seen.exists) return {.action = Action::StartNew};
    if (RecreateReason why = recreateReason(seen); why != RecreateReason::None)
        return {.action = Action::Recreate, .recreate = why};
    ReloadReason reload = reloadReason(seen);
    // The reload reason travels with the start: a stopped container with configChanged gives
    // StartElseRecreate with ConfigChanged, and with no reason it is None.
    if (!seen.running) return {.action = Action::StartElseRecreate, .reload = reload};
    if (reload != ReloadReason::None) return {.action = Action::TestAndReload, .reload = reload};
    return {.action = Action::Nothing};
}

}  // namespace kvar
