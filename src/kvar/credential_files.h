#pragma once

#include <sys/types.h>

#include <string>

namespace kvar {

// The container files that hold the client's connection string, a credential: the main config
// and the compose file. They are readable by their owner only. Both are read as root (the
// proxy's master inside the container through its bind mount, docker-compose on the host),
// which needs no other bits.
inline constexpr mode_t kCredentialFileMode = 0600;

// Sets the regular file at `path` (a resolved path) to kCredentialFileMode when it stands there
// at another mode (an older release wrote 0644), through the file system door: a chmod, not a
// rewrite, so the inode, the bytes and the modification time stay. Logs
// "    ✓ Права %s исправлены: %s → 0600" (path, old bits); a failure is only the warning
// "    ⚠ Не удалось исправить права %s: %v" and the caller goes on. Nothing at the path, or
// something other than a regular file: nothing is done.
void restrictToOwner(const std::string& path);

}  // namespace kvar
