#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace kvar::testing {

// The outcome of runOnSmallTmpfs.
struct TmpfsRun {
    // False when the file system could not be made here (not root, no mount namespace): `message`
    // says why, and the test should be skipped.
    bool ran = false;
    // When it ran: empty if `body` passed, else what went wrong.
    std::string message;
};

// Runs `body` in a forked child that has a private mount namespace (nothing it mounts is seen
// outside) with a tmpfs of `sizeBytes` mounted on a fresh temporary directory. In the child
// KVAR_ROOT names that directory, so host paths resolve on the small file system. `body` gets
// the directory and returns an empty text when all its checks passed, else a description of the
// failure. The parent waits for the child and removes the directory. Needs root.
TmpfsRun runOnSmallTmpfs(size_t sizeBytes,
                         const std::function<std::string(const std::string&)>& body);

// Fills the file system that holds `dir` with the file "<dir>/.filler" until a write fails with
// "no space left on device", then gives `leaveFreeBytes` (rounded up to whole pages) back.
// Returns an empty text on success, else what went wrong.
std::string fillFileSystem(const std::string& dir, size_t leaveFreeBytes);

}  // namespace kvar::testing
