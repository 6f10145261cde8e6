#include "kvar/container_decision.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvar {
namespace {

using Action = ContainerStep::Action;

// Every way a container can stand after the file stage, and the one step each one gets.
TEST(DecideContainer, OneStepForEachState) {
    struct Case {
        const char* name;
        ContainerObservation seen;
        ContainerStep step;
    };
    const std::vector<std::string> made{"/conf/nginx.conf"};
    const RecreateReason noRecreate = RecreateReason::None;
    const Case cases[] = {
        {"no container: started new, whatever changed",
         {.exists = false, .composeChanged = true, .pendingRecreate = true, .configChanged = true},
         {Action::StartNew}},
        {"running, nothing changed", {.exists = true, .running = true}, {Action::Nothing}},
        {"running, compose changed",
         {.exists = true, .running = true, .composeChanged = true},
         {Action::Recreate, RecreateReason::ComposeChanged}},
        {"compose change counts before mounts made anew and a pending recreation",
         {.exists = true,
          .running = true,
          .composeChanged = true,
          .mountsMadeAnew = made,
          .pendingRecreate = true},
         {Action::Recreate, RecreateReason::ComposeChanged}},
        {"mounts made anew, also with a config change",
         {.exists = true, .running = true, .mountsMadeAnew = made, .configChanged = true},
         {Action::Recreate, RecreateReason::MountsMadeAnew}},
        {"mounts made anew before a pending recreation",
         {.exists = true, .mountsMadeAnew = made, .pendingRecreate = true},
         {Action::Recreate, RecreateReason::MountsMadeAnew}},
        {"a recreation left by an earlier run, stopped container",
         {.exists = true, .running = false, .pendingRecreate = true},
         {Action::Recreate, RecreateReason::PendingRecreate}},
        {"stopped, nothing changed",
         {.exists = true, .running = false},
         {Action::StartElseRecreate, noRecreate, ReloadReason::None}},
        {"stopped, config changed: reloaded after the start",
         {.exists = true, .running = false, .configChanged = true},
         {Action::StartElseRecreate, noRecreate, ReloadReason::ConfigChanged}},
        {"stopped, a reload left by an earlier run",
         {.exists = true, .running = false, .pendingReload = true},
         {Action::StartElseRecreate, noRecreate, ReloadReason::PendingReload}},
        {"running, config changed",
         {.exists = true, .running = true, .configChanged = true},
         {Action::TestAndReload, noRecreate, ReloadReason::ConfigChanged}},
        {"config change counts before a pending reload",
         {.exists = true, .running = true, .configChanged = true, .pendingReload = true},
         {Action::TestAndReload, noRecreate, ReloadReason::ConfigChanged}},
        {"running, a reload left by an earlier run",
         {.exists = true, .running = true, .pendingReload = true},
         {Action::TestAndReload, noRecreate, ReloadReason::PendingReload}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ContainerStep got = decideContainer(c.seen);
        EXPECT_EQ(static_cast<int>(got.action), static_cast<int>(c.step.action));
        EXPECT_EQ(static_cast<int>(got.recreate), static_cast<int>(c.step.recreate));
        EXPECT_EQ(static_cast<int>(got.reload), static_cast<int>(c.step.reload));
    }
}

}  // namespace
}  // namespace kvar
