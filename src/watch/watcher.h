#pragma once

namespace kvar {

// The inventory's notification channel that the watcher listens on.
inline constexpr const char* kInventoryChannel = "kvar_inventory";

// `kvar-main --watch`: runs a pass at once, then whenever the inventory notifies, a container of
// this host dies or stops, a drain ends or the safety-net interval has passed since the last
// pass. Each pass is a child process, the same program without --watch. Returns the exit status:
// 0 after SIGTERM or SIGINT (a running pass is let finish), 1 when the watcher itself cannot go on.
int runWatch();

}  // namespace kvar
