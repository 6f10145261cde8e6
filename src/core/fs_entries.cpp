#include "core/fs_entries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "core/fs_overlay.h"

namespace kvar {

Result<bool> removeFile(const std::string& path) {
    if (FsOverlay* o = fsOverlay()) return o->removeFile(path);
    if (::unlink(path.c_str()) == 0) return true;
    if (errno == ENOENT) return false;
    return std::unexpected(Error::fromErrno("remove", path, errno));
}

Status removeFileOrEmptyDirectory(const std::string& path) {
    if (FsOverlay* o = fsOverlay()) return o->removeFileOrEmptyDirectory(path);
    if (std::remove(path.c_str()) != 0) return Error::fromErrno("remove", path, errno);
    return std::nullopt;
}

Status removeTree(const std::string& path) {
    if (FsOverlay* o = fsOverlay()) return o->removeTree(path);
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) return Error::fromErrno("unlinkat", path, ec.value());
    return std::nullopt;
}

Status renameFile(const std::string& from, const std::string& to) {
    if (FsOverlay* o = fsOverlay()) return o->rename(from, to);
    if (::rename(from.c_str(), to.c_str()) != 0) return Error::fromErrno("rename", from, to, errno);
    return std::nullopt;
}

Status createSymlink(const std::string& target, const std::string& link) {
    if (FsOverlay* o = fsOverlay()) return o->symlink(target, link);
    if (::symlink(target.c_str(), link.c_str()) != 0)
        return Error::fromErrno("symlink", target, link, errno);
    return std::nullopt;
}

Status replaceWithSymlink(const std::string& target, const std::string& path,
                          const std::string& tmp) {
    // A leftover of an earlier attempt would make the symlink fail.
    (void)removeFile(tmp);
    if (Status st = createSymlink(target, tmp)) return st;
    if (Status st = renameFile(tmp, path)) {
        (void)removeFile(tmp);
        return st;
    }
    return std::nullopt;
}

Status setMode(const std::string& path, mode_t mode) {
    if (FsOverlay* o = fsOverlay()) return o->setMode(path, mode);
    if (::chmod(path.c_str(), mode) != 0) return Error::fromErrno("chmod", path, errno);
    return std::nullopt;
}

Status setOwner(const std::string& path, uid_t uid, gid_t gid) {
    // Owners are not part of what a plan shows; it only checks that the path is there.
    if (FsOverlay* o = fsOverlay()) return o->touch(path, "lchown");
    if (::lchown(path.c_str(), uid, gid) != 0) return Error::fromErrno("lchown", path, errno);
    return std::nullopt;
}

std::expected<int, int> createExclusive(const std::string& path, mode_t mode) {
    // Only the host lock is created this way, and a plan takes no lock.
    if (fsOverlay()) return std::unexpected(EROFS);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(errno);
    return fd;
}

std::expected<int, int> openExisting(const std::string& path) {
    // Only the host lock is taken over this way, and a plan takes no lock.
    if (fsOverlay()) return std::unexpected(EROFS);
    int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    return fd;
}

}  // namespace kvar
