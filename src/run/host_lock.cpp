#include "run/host_lock.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <expected>

#include "core/fs.h"
#include "core/log.h"
#include "text/strings.h"

namespace kvar {

namespace {

// Another pass gave the lock up between our open and our flock when the path no longer names
// the file we locked (it removes the file, then closes): that lock guards nothing.
bool stillAtPath(int fd, const std::string& path) {
    struct stat held {
    }, named{};
    if (::fstat(fd, &held) != 0) return false;
    if (statPath(path, named, false) != 0) return false;
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

[[noreturn]] void cannotLock(const Error& err) {
    fatalStop("❌ Не удалось создать lock файл: " + err.text());
}

// What the file of a dead holder says: its process identifier, as far as it is readable.
std::string oldIdentifier(int fd) {
    char buf[64] = {};
    ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    std::string text(n > 0 ? trimSpace(std::string_view(buf, static_cast<size_t>(n))) : "");
    return text.empty() ? "неизвестен" : text;
}

}  // namespace

HostLock::HostLock(std::string path) : path_(std::move(path)) {
    // A few tries cover a holder that finished between our open and our flock.
    for (int attempt = 0; attempt < 5; ++attempt) {
        bool created = true;
        std::expected<int, int> fd = createExclusive(path_, 0600);
        if (!fd && fd.error() == EEXIST) {
            created = false;
            fd = openExisting(path_);
            if (!fd && fd.error() == ENOENT) continue;
        }
        if (!fd) cannotLock(Error::fromErrno("open", path_, fd.error()));
        struct stat st {};
        if (::fstat(*fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(*fd);
            cannotLock(Error(strf("%s: не обычный файл", path_)));
        }
        if (::flock(*fd, LOCK_EX | LOCK_NB) != 0) {
            int err = errno;
            ::close(*fd);
            if (err == EWOULDBLOCK) {
                // The live holder's run reports itself; this start ran nothing, and a report of
                // its own would put a failure and zero counts over the holder's last figures.
                setFatalStopHook(nullptr);
                fatalStop("❌ Программа уже запущена! Lock файл существует: " + path_);
            }
            cannotLock(Error::fromErrno("flock", path_, err));
        }
        if (!stillAtPath(*fd, path_)) {
            ::close(*fd);
            continue;
        }
        fd_ = *fd;
        if (!created) {
            klog("⚠ Lock файл %s оставлен завершившимся процессом (PID: %s), захватываю его", path_,
                 oldIdentifier(fd_));
            (void)::ftruncate(fd_, 0);
        }
        // The pid is for whoever finds the file; the lock is the kernel's, so a failed write
        // changes nothing.
        (void)writeAll(fd_, std::to_string(::getpid()) + "\n", path_);
        return;
    }
    cannotLock(Error(strf("%s: файл снова и снова заменяется другим процессом", path_)));
}

HostLock::~HostLock() {
    // Removed while still locked, so no other pass can lock the name we are giving up.
    (void)removeFile(path_);
    ::close(fd_);
    klog("✓ Lock файл удален");
}

}  // namespace kvar
