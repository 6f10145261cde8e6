#pragma once

#include <string>

namespace kvar {

// The host-wide lock of a pass: the file holds the process identifier for whoever looks, and the
// lock itself is the kernel's (flock), so it ends with its process however that process ends.
// A file that a live pass holds stops this one (a fatal stop, exit status 1, without the fatal
// stop's report: the metrics stay as the holder's last run wrote them); a file left by a
// dead process (killed, or after a fatal stop) is taken over with a warning that names the old
// identifier. The file is removed when the lock goes normally; a fatal stop leaves it, with its
// identifier, for the next pass to take over.
class HostLock {
  public:
    // Takes the lock at `path` or stops the process.
    explicit HostLock(std::string path);
    ~HostLock();
    HostLock(const HostLock&) = delete;
    HostLock& operator=(const HostLock&) = delete;

  private:
    std::string path_;
    int fd_ = -1;
};

}  // namespace kvar
