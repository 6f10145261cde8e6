#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.h"

namespace kvar {

// File system helpers. Paths are used as given: callers resolve host paths first. Errors carry
// the operation, the path and the system's text ("open /x: no such file or directory").

Result<std::string> readFile(const std::string& path);

// Writes through a temporary file in the same directory and renames it over the target, so a
// reader never sees a half-written file. New files get `mode` (less umask).
Status writeFileAtomic(const std::string& path, std::string_view content, mode_t mode = 0644);

// Writes every byte of `content` to the open descriptor; `path` names the file in the error.
Status writeAll(int fd, std::string_view content, const std::string& path);

// Creates a directory and its parents (each with `mode`); an existing directory is fine.
Status mkdirAll(const std::string& path, mode_t mode = 0755);

// Whether something exists at the path (symbolic links followed when `follow`).
bool pathExists(const std::string& path, bool follow = true);

// The directory part of a path ("/a/b/c" -> "/a/b").
std::string parentDir(const std::string& path);

}  // namespace kvar
