#include "plan/door_scope.h"

namespace kvar {

namespace {

// Installs `doors` and returns the set that was installed before.
Doors install(const Doors& doors) {
    Doors before;
    before.files = setFsOverlay(doors.files);
    before.commands = setCommandRunner(doors.commands);
    before.clock = setClock(doors.clock);
    before.ports = setPortDoor(doors.ports);
    before.plan = setPlanSeam(doors.plan);
    return before;
}

}  // namespace

DoorScope::DoorScope(const Doors& doors) : previous_(install(doors)) {}

DoorScope::~DoorScope() {
    install(previous_);
}

}  // namespace kvar
