#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kvar {

// Closes a directory stream held by a unique_ptr.
struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

// The changes a plan would make to the host's files, kept in memory instead of made. While one
// is installed (setFsOverlay), every operation of the file system door (core/fs) works on it:
// writes, removals, renames, links and new directories land here, and reads see them first and
// the host's files below them, so a later step of the plan reads what an earlier step would
// have left. The host itself is only ever read.
class FsOverlay {
  public:
    enum class Kind { File, Directory, Link, Missing };

    FsOverlay();

    // What the overlay holds for one path.
    struct Entry {
        Kind kind = Kind::Missing;
        std::string data;      // a file's bytes, a link's target text
        mode_t mode = 0;       // permission bits of a file or directory
        bool fresh = false;    // a directory made anew: nothing of the host's stands below it
        int missing = ENOENT;  // why a Missing path is missing (ENOTDIR below a file)
    };

    // What stands at a path as the door sees it: the overlay's entry, or the host's when the
    // overlay says nothing about the path or any directory above it.
    struct Node {
        Kind kind = Kind::Missing;
        bool host = false;  // read from the host
        std::string data;   // a file's bytes (overlay files only) or a link's target
        struct stat st {};  // the host's status, or one made up for an overlay entry
        int err = ENOENT;   // why a Missing path is missing, as the system would say
    };

    // The path's node, not following a link at the path itself (lstat), or following links
    // (stat) when `follow`; a dangling link followed is Missing.
    Node node(const std::string& path, bool follow) const;

    // Whether the overlay holds the path itself or something above it that hides the host's
    // names below; false: the host's lookup of the path is the plan's too.
    bool holds(const std::string& path) const { return own(path).has_value(); }

    // The door's operations on the overlay, each with the errors the system would give.
    Result<std::string> readFile(const std::string& path) const;
    Status writeFile(const std::string& path, std::string_view content, mode_t mode);
    Status appendFile(const std::string& path, std::string_view content);
    Status mkdirAll(const std::string& path, mode_t mode);
    Result<bool> removeFile(const std::string& path);
    Status removeFileOrEmptyDirectory(const std::string& path);
    Status removeTree(const std::string& path);
    Status rename(const std::string& from, const std::string& to);
    Status symlink(const std::string& target, const std::string& link);
    Status setMode(const std::string& path, mode_t mode);
    Status touch(const std::string& path, const char* op) const;
    // The names in a directory (host names less the removed ones, then the new ones), each
    // with whether it is a directory itself (not following a link).
    Result<std::vector<std::pair<std::string, bool>>> list(const std::string& dir) const;

    // Every path the overlay holds, in the order the plan first touched it.
    const std::vector<std::string>& order() const { return order_; }
    const Entry* entry(const std::string& path) const;

  private:
    // The entry at `path` or the nearest one above it that hides the host below it.
    std::optional<Entry> own(const std::string& path) const;
    void put(const std::string& path, Entry e);
    Status needParent(const std::string& path, const char* op) const;

    std::map<std::string, Entry> entries_;
    std::vector<std::string> order_;
    std::set<std::string> seen_;
    mode_t umask_;
};

// The host's file at `path`, read past any installed overlay (readFile without one).
Result<std::string> readHostFile(const std::string& path);

// The installed overlay, or nullptr in a pass, which changes the host itself.
FsOverlay* fsOverlay();

// Installs an overlay (nullptr restores direct changes); returns the previous one.
FsOverlay* setFsOverlay(FsOverlay* overlay);

}  // namespace kvar
