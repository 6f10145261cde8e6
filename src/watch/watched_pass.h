#pragma once

#include <string>

namespace kvar {

// What a pass does for the watcher that started it. A pass started any other way (a scheduler,
// by hand) finds no channel and does nothing extra for it.

// The variable that names the descriptor (a socket) on which the watcher hears which containers
// the pass itself takes down.
inline constexpr const char* kTakeDownFdVariable = "KVAR_WATCH_TAKEDOWN_FD";

// At the start of a pass: takes the watcher's channel (closed on exec from then on and the
// variable removed, so the pass's commands neither hold nor see it) and, when the pass leads
// its own process group, makes a SIGTERM reach the whole group (its commands) before the pass
// ends by it, so that no command is left behind.
void prepareWatchedPass();

// Tells the watcher, if one listens, that the pass takes the container down now: its stop, die
// and destroy events are the pass's own and start no pass. Never blocks: a note that does not
// fit is dropped, which costs one pass at most.
void noteOwnTakeDown(const std::string& container);

}  // namespace kvar
