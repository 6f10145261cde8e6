/*
 * Finds out at the start which file the process runs, then tells whether that file's path still
 * leads to it. resolve() stores the image's device and inode, the path and the arguments;
 * replaced() compares the path's present identity with them, and execFailed() names one further
 * identity that replaced() must ignore.
 */
#include "watch/own_executable.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs_overlay.h"

namespace kvar {

namespace {

constexpr const char* kSelf = "/proc/self/exe";

}  // namespace

OwnExecutable OwnExecutable::resolve() {
    OwnExecutable e;
    char buf[PATH_MAX + 1] = {};
    // readlink() adds no terminator, so its return value sets the length; a failure leaves the
    // path empty and kSelf takes its place.
    ssize_t n = ::readlink(kSelf, buf, PATH_MAX);
    std::string path = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    // A file already replaced before we looked: the kernel marks its old name; the image itself
    // is all that is left to run.
    if (path.empty() || path.ends_with(" (deleted)")) path = kSelf;
    e.path_ = path;
    struct stat st {};
    if (::stat(kSelf, &st) == 0) {
        e.device_ = st.st_dev;
        e.inode_ = st.st_ino;
    }
    if (Result<std::string> cmdline = readHostFile("/proc/self/cmdline")) {
        for (size_t at = 0; at < cmdline->size();) {
            size_t end = cmdline->find('\0', at);
            if (end == std::string::npos) end = cmdline->size();
            e.argv_.push_back(cmdline->substr(at, end - at));
            at = end + 1;
        }
    }
    if (e.argv_.empty()) e.argv_ = {"kvar-main", "--watch"};
    return e;
}

bool OwnExecutable::replaced() const {
    // Through kSelf, stat() always reaches the running image, so no replacement could show.
    if (path_ == kSelf) return false;
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) return false;
    if (st.st_dev == failedDevice_ && st.st_ino == failedInode_) return false;
    return st.st_dev != device_ || st.st_ino != inode_;
}

void OwnExecutable::execFailed() {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) return;
    failedDevice_ = st.st_dev;
    failedInode_ = st.st_ino;
}

}  // namespace kvar
