#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace kvar {

// Keeps files as they were before they are rewritten, so that a change a proxy refuses can be
// taken back and the files on disk are again the ones the proxy runs. Paths are used as given:
// callers resolve host paths first. Nothing is logged here; the caller names what it restored.
class FileBackup {
  public:
    // How a kept file's content is put back: through a temporary file and a rename, or into the
    // file itself for files bind-mounted one file each into a container.
    enum class Write { Atomic, InPlace };

    // Records the current state of `path` (not following a symbolic link at the path itself):
    // a file's bytes and permission bits, a link's target, or that nothing exists there. A path
    // kept twice keeps its first state. A state that cannot be read (a directory, a read error)
    // is recorded as such, and restore() reports it.
    void keep(const std::string& path, Write how = Write::Atomic);

    // Puts every kept path back as it was, the last kept first: a file's content and bits, a
    // link with its old target; what did not exist is removed again (links included). A path
    // already in its kept state is not touched. Goes on after a failure and returns the first
    // error, "восстановление PATH: cause".
    Status restore();

    // The kept paths, in the order they were kept.
    std::vector<std::string> keptPaths() const;

  private:
    enum class Kind { Missing, File, Link, Unreadable };
    struct Entry {
        std::string path;
        Write how = Write::Atomic;
        Kind kind = Kind::Missing;
        std::string bytes;  // a file's content or a link's target
        mode_t mode = 0;
        uid_t uid = 0;
        gid_t gid = 0;
        std::optional<Error> why;  // Unreadable: what went wrong
    };
    Status restoreOne(const Entry& e) const;

    std::vector<Entry> entries_;
};

// Puts back every backup of a change a proxy refused, the last kept first, so that a path kept
// twice ends in its earliest state; goes on after a failure. Returns the kept paths in the
// order they were kept, or the first failure.
Result<std::vector<std::string>> restoreBackups(std::vector<FileBackup>& backups);

}  // namespace kvar
