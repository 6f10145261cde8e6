#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <string>

namespace kvar::testing {

// One path of a directory tree as it stood when read.
struct TreeNode {
    enum class Kind { File, Directory, Link };
    Kind kind = Kind::File;
    std::string data;  // a file's bytes, a link's target
    mode_t mode = 0;   // the whole st_mode
    timespec mtime{};

    // Same kind and data: what a file's content says, without when or how it was written.
    bool sameContent(const TreeNode& o) const { return kind == o.kind && data == o.data; }
    bool operator==(const TreeNode& o) const {
        return sameContent(o) && mode == o.mode && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

// Every path below a root (the root itself left out), by its full path. Links are not followed;
// anything that is neither a directory nor a link counts as a file.
using Tree = std::map<std::string, TreeNode>;

Tree snapshotTree(const std::string& root);

// The paths where two trees differ, one line each ("+ PATH" only in `after`, "- PATH" only in
// `before`, "~ PATH (what)" in both but different), for failure messages; empty when equal.
std::string treeDifference(const Tree& before, const Tree& after);

}  // namespace kvar::testing
