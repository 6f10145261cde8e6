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

// A holder gave the lock up between our open and our flock when the path no longer names the
// file we locked (it removes the file, then closes): that lock guards nothing.
bool stillAtPath(int fd, const std::string& path) {
    struct stat held {
    }, named{};
    if (::fstat(fd, &held) != 0) return false;
    if (statPath(path, named, false) != 0) return false;
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// What a file holds, as far as it is readable.
std::string contentOf(int fd) {
    char buf[64] = {};
    ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    return std::string(n > 0 ? trimSpace(std::string_view(buf, static_cast<size_t>(n))) : "");
}

LockFile ended(LockOutcome outcome) {
    LockFile f;
    f.outcome = outcome;
    return f;
}

LockFile failed(const char* step, int err) {
    LockFile f = ended(LockOutcome::Failed);
    f.step = step;
    f.err = err;
    return f;
}

[[noreturn]] void cannotLock(const Error& err) {
    fatalStop("❌ Не удалось создать lock файл: " + err.text());
}

}  // namespace

LockFile takeLockFile(const std::string& path) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        bool created = true;
        std::expected<int, int> fd = createExclusive(path, 0600);
        if (!fd && fd.error() == EEXIST) {
            created = false;
            fd = openExisting(path);
            if (!fd && fd.error() == ENOENT) continue;
        }
        if (!fd) return failed("open", fd.error());
        struct stat st {};
        if (::fstat(*fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(*fd);
            return failed("", 0);
        }
        if (::flock(*fd, LOCK_EX | LOCK_NB) != 0) {
            int err = errno;
            ::close(*fd);
            if (err == EWOULDBLOCK) return ended(LockOutcome::Held);
            return failed("flock", err);
        }
        if (!stillAtPath(*fd, path)) {
            ::close(*fd);
            continue;
        }
        LockFile f = ended(LockOutcome::Locked);
        f.fd = *fd;
        f.created = created;
        if (!created) {
            f.previous = contentOf(*fd);
            (void)::ftruncate(*fd, 0);
        }
        // The identifier is for whoever finds the file; the lock is the kernel's, so a failed
        // write changes nothing.
        (void)writeAll(*fd, std::to_string(::getpid()) + "\n", path);
        return f;
    }
    return ended(LockOutcome::Replaced);
}

HostLock::HostLock(std::string path) : path_(std::move(path)) {
    LockFile lock = takeLockFile(path_);
    switch (lock.outcome) {
        case LockOutcome::Locked:
            break;
        case LockOutcome::Held:
            // The live holder's run reports itself; this start ran nothing, and a report of its
            // own would put a failure and zero counts over the holder's last figures.
            setFatalStopHook(nullptr);
            fatalStop("❌ Программа уже запущена! Lock файл существует: " + path_);
        case LockOutcome::Failed:
            if (lock.step.empty()) cannotLock(Error(strf("%s: не обычный файл", path_)));
            cannotLock(Error::fromErrno(lock.step, path_, lock.err));
        case LockOutcome::Replaced:
            cannotLock(Error(strf("%s: файл снова и снова заменяется другим процессом", path_)));
    }
    fd_ = lock.fd;
    if (!lock.created)
        klog("⚠ Lock файл %s оставлен завершившимся процессом (PID: %s), захватываю его", path_,
             lock.previous.empty() ? std::string("неизвестен") : lock.previous);
}

HostLock::~HostLock() {
    // Removed while still locked, so no other pass can lock the name we are giving up.
    (void)removeFile(path_);
    ::close(fd_);
    klog("✓ Lock файл удален");
}

}  // namespace kvar
