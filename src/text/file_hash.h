#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kvar {

// Change-detecting writes and digests.
//
// A digest text is the SHA-256 of a byte sequence as 64 lower-case hexadecimal characters, with
// no prefix and no separators. Paths are used as given: callers resolve host paths
// (core/host_paths) first.

// The digest text of the bytes of `content` exactly as they stand (no normalisation of line ends,
// encodings or a trailing newline). Cannot fail.
std::string getStringHash(std::string_view content);

// The digest text of the whole content of the file at `path`, read as a stream in fixed-size
// chunks (never loaded whole). The file is closed on every path.
// On failure: the file system's error exactly as it reports it, unwrapped and not logged, e.g.
// "open /x: no such file or directory" or "read /x: is a directory".
Result<std::string> getFileHash(const std::string& path);

// Writes `content` to `path` only when it differs from what the file holds now.
// Returns true when the file was written (it was missing, unreadable, or its digest differed),
// false when a readable file already had the same digest (nothing is touched then: content,
// permission bits and modification time stay).
// On failure of the write: the file system's error, unwrapped ("open /x: is a directory").
// A new file gets permission bits `newMode` (0644 unless given) less the umask; an existing file
// keeps its bits and owner.
// The write goes in place, with no temporary file, and is whole or nothing (writeFileInPlace):
// on a full disk or a failed write the file keeps its old content.
// Logs "    ⚠ Ошибка чтения старого файла, перезаписываем" when an existing file cannot be hashed,
// and "    → Хеш изменился: old=%s... new=%s..." (8-character prefixes) before a changed write.
// `before`, when set, runs right before a changed file is written (a caller records there what
// the change will still need); its error is returned and nothing is written.
using BeforeWrite = std::function<Status()>;
Result<bool> writeFileIfChanged(const std::string& path, std::string_view content,
                                const BeforeWrite& before = nullptr, mode_t newMode = 0644);

}  // namespace kvar
