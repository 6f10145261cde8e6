#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kvar {

// The watcher's own program file, as it was when the watcher started: the path it was started
// from and the identity of the image it runs. A package upgrade renames a new file over the
// path; the passes then run the new file, and the watcher sees that the path names another file
// than the one it runs.
class OwnExecutable {
  public:
    // Resolved once, at the start: the path behind /proc/self/exe, the running image's device and
    // inode, and the command line the watcher was started with.
    static OwnExecutable resolve();

    const std::string& path() const { return path_; }
    const std::vector<std::string>& argv() const { return argv_; }
    // Whether the path names a file other than the running image now (a missing path, as in the
    // middle of an upgrade, is no replacement yet).
    bool replaced() const;
    // The file now at the path could not be run: it counts as no replacement, until another
    // file takes its place.
    void execFailed();

  private:
    std::string path_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    dev_t failedDevice_ = 0;
    ino_t failedInode_ = 0;
    std::vector<std::string> argv_;
};

}  // namespace kvar
