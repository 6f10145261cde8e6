#pragma once

#include "core/clock.h"
#include "core/exec.h"
#include "core/fs_overlay.h"
#include "core/plan_seam.h"
#include "ports/port_door.h"

namespace kvar {

// The doors of a run's side effects as one set: files, commands, time, ports and the plan's
// answers. A null member stands for the real door.
struct Doors {
    FsOverlay* files = nullptr;
    CommandRunner* commands = nullptr;
    Clock* clock = nullptr;
    PortDoor* ports = nullptr;
    PlanSeam* plan = nullptr;
};

// Installs a set of doors while it lives and puts back the set it found when it ends, so that
// no caller keeps an order of its own for saving and restoring them. Scopes nest.
class DoorScope {
  public:
    explicit DoorScope(const Doors& doors);
    ~DoorScope();
    DoorScope(const DoorScope&) = delete;
    DoorScope& operator=(const DoorScope&) = delete;

  private:
    Doors previous_;
};

}  // namespace kvar
