#pragma once

#include <sys/types.h>

#include <expected>
#include <string>

#include "core/error.h"

namespace kvar {

// Changes to the names in a directory and to what they point at: remove, rename, link, create,
// mode and owner. Part of the file system door (core/fs): subsystems call these instead of the
// system calls. Paths are used as given: callers resolve host paths first. Errors carry the
// operation, the path(s) and the system's text ("remove /x: permission denied").

// Removes the file (or the link itself, never its target) at `path`: true when it removed one,
// false when nothing stood there; any other failure, a directory at the path included, is an
// error "remove PATH: ...". Callers that tidy up may ignore the result.
Result<bool> removeFile(const std::string& path);

// Removes the file, link or empty directory at `path` (the C library's remove()): a file is
// unlinked, and only a directory is tried as a directory. The error is "remove PATH: ...".
Status removeFileOrEmptyDirectory(const std::string& path);

// Removes `path` and, for a directory, everything below it, never following a link. Nothing at
// the path is fine. The error is "unlinkat PATH: ..." (the whole tree is not always gone then).
Status removeTree(const std::string& path);

// Renames `from` to `to`, replacing whatever file or link stands at `to`. The error is
// "rename FROM TO: ...".
Status renameFile(const std::string& from, const std::string& to);

// Makes a symbolic link at `link` whose text is `target` (used as given, never resolved);
// nothing may stand at `link`. The error is "symlink TARGET LINK: ...".
Status createSymlink(const std::string& target, const std::string& link);

// Puts a symbolic link to `target` at `path` in place of whatever file or link stands there,
// so that a reader sees the old entry or the new link, never nothing. The link is made at
// `tmp` first (anything already at `tmp` is removed) and renamed over `path`; after a failed
// rename the temporary link is removed again. Errors as createSymlink and renameFile give them.
Status replaceWithSymlink(const std::string& target, const std::string& path,
                          const std::string& tmp);

// Sets the permission bits of `path` (a link is followed), whatever the umask was when it was
// made. The error is "chmod PATH: ...".
Status setMode(const std::string& path, mode_t mode);

// Sets the owner and group of `path` itself, not of a link's target. The error is
// "lchown PATH: ...".
Status setOwner(const std::string& path, uid_t uid, gid_t gid);

// Creates `path` for reading and writing with `mode` (less umask), only when nothing stands
// there, not even a dangling link (O_EXCL). Returns the open descriptor, which the caller
// closes, or the errno of the failed open, so that a caller can tell a file that exists
// (EEXIST) from any other failure.
std::expected<int, int> createExclusive(const std::string& path, mode_t mode);

// Opens the file that exists at `path` for reading and writing, never through a symbolic link at
// the path (O_NOFOLLOW) and without blocking on a FIFO (O_NONBLOCK). Returns the open
// descriptor, which the caller closes, or the errno of the failed open.
std::expected<int, int> openExisting(const std::string& path);

}  // namespace kvar
