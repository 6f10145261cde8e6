#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
// The name-level changes (remove, rename, link, mode) are part of the same door.
#include "core/fs_entries.h"

namespace kvar {

// File system helpers. Paths are used as given: callers resolve host paths first. Errors carry
// the operation, the path and the system's text ("open /x: no such file or directory").
// Every read and change of the host's files goes through here: while a plan's overlay is
// installed (core/fs_overlay), these work on it and the host is only read.

Result<std::string> readFile(const std::string& path);

// Decides whether a file found at a path may be read or written; returns the refusal, or
// nothing to go on.
using FileCheck = std::function<Status(const struct stat&)>;

// How readFileWith opens and reads a file.
struct ReadOptions {
    int flags = 0;        // open flags besides O_RDONLY | O_CLOEXEC (O_NOFOLLOW, O_NONBLOCK)
    size_t sizeHint = 0;  // the expected size: a file of about that size is read in one call
    size_t limit = std::numeric_limits<size_t>::max();  // a longer file is an error (EFBIG)
    FileCheck check;  // when set, vets the opened file's status before anything is read
};

// readFile with options; the errors are readFile's, a refusal of `check` as it is.
Result<std::string> readFileWith(const std::string& path, const ReadOptions& options);

// The status of what stands at `path` (a link followed when `follow`, as stat and lstat):
// 0 with `st` filled, or the errno.
int statPath(const std::string& path, struct stat& st, bool follow = true);

// The text of the symbolic link at `path`. The error is "readlink PATH: ...".
Result<std::string> readLink(const std::string& path);

// One name in a directory, and whether it is a directory itself (a link is not followed).
struct DirEntry {
    std::string name;
    bool isDirectory = false;
};

// The names in `dir` ("." and ".." left out), in no particular order. The error is
// "open DIR: ..." or "readdirent DIR: ...".
Result<std::vector<DirEntry>> listDirectory(const std::string& dir);

// Writes through a temporary file in the same directory and renames it over the target, so a
// reader never sees a half-written file. New files get `mode` (less umask). On any failure (a
// short write, a full disk, a failed sync, close or rename) the temporary file is removed, the
// old file stays as it was, and the error is returned.
Status writeFileAtomic(const std::string& path, std::string_view content, mode_t mode = 0644);

// Replaces the content of the file itself, keeping its inode, for files that are bind-mounted
// one file each into a container (a renamed-over file would not reach the container). A missing
// file is created with `mode` (less umask); an existing one keeps its bits and owner.
// Whole or nothing: the space for the new content is reserved before the first byte changes,
// and if a write still fails the old content is put back (a file that did not exist is removed
// again). Returns the first error; after a failed write whose restore failed too, the error
// says both.
Status writeFileInPlace(const std::string& path, std::string_view content, mode_t mode = 0644);

// Decides whether an existing file may be written.
using WriteCheck = FileCheck;

// Writes `content` into the file at `path` itself, created with `mode` (less umask) when
// missing, never through a symbolic link at the path (O_NOFOLLOW) and without blocking on a FIFO
// or taking a terminal (O_NONBLOCK, O_NOCTTY). Before anything changes, `check` sees the status
// of the opened file, or, when the open failed, of whatever stands at the path (not followed):
// its refusal is returned as it is, and a failed open that `check` accepts returns the open's
// error. An accepted file is cut to zero length and written. Not atomic.
Status writeFileGuarded(const std::string& path, std::string_view content, mode_t mode,
                        const WriteCheck& check);

// Writes every byte of `content` to the open descriptor; `path` names the file in the error.
Status writeAll(int fd, std::string_view content, const std::string& path);

// Creates a directory and its parents (each with `mode`); an existing directory is fine.
Status mkdirAll(const std::string& path, mode_t mode = 0755);

// Whether something exists at the path (symbolic links followed when `follow`).
bool pathExists(const std::string& path, bool follow = true);

// The directory part of a path ("/a/b/c" -> "/a/b").
std::string parentDir(const std::string& path);

}  // namespace kvar
