#include "core/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "core/format.h"

namespace kvar {

Result<std::string> readFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(Error::fromErrno("open", path, errno));
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return std::unexpected(Error::fromErrno("read", path, e));
        }
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

Status writeAll(int fd, std::string_view content, const std::string& path) {
    while (!content.empty()) {
        ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::fromErrno("write", path, errno);
        }
        content.remove_prefix(static_cast<size_t>(n));
    }
    return std::nullopt;
}

Status writeFileAtomic(const std::string& path, std::string_view content, mode_t mode) {
    std::random_device rd;
    std::string tmp = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(rd());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return Error::fromErrno("open", tmp, errno);
    Status st = writeAll(fd, content, tmp);
    if (!st && ::fsync(fd) != 0) st = Error::fromErrno("sync", tmp, errno);
    if (::close(fd) != 0 && !st) st = Error::fromErrno("close", tmp, errno);
    if (!st) st = renameFile(tmp, path);
    if (st) (void)removeFile(tmp);
    return st;
}

namespace {

// The refusal `check` gives for whatever stands at the path, not following a link.
Status checkWhatStandsThere(const std::string& path, const WriteCheck& check) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return check(st);
}

// Vets the open file and cuts it to zero length; on failure the descriptor is closed.
Status prepareGuarded(int fd, const std::string& path, const WriteCheck& check) {
    struct stat st {};
    Status failed;
    if (::fstat(fd, &st) != 0)
        failed = Error::fromErrno("stat", path, errno);
    else if (Status refused = check(st))
        failed = std::move(refused);
    else if (::ftruncate(fd, 0) != 0)
        failed = Error::fromErrno("truncate", path, errno);
    if (failed) ::close(fd);
    return failed;
}

// Writes every byte of `content` at `offset`.
Status pwriteAll(int fd, std::string_view content, off_t offset, const std::string& path) {
    while (!content.empty()) {
        ssize_t n = ::pwrite(fd, content.data(), content.size(), offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::fromErrno("write", path, errno);
        }
        content.remove_prefix(static_cast<size_t>(n));
        offset += n;
    }
    return std::nullopt;
}

// The whole content of an open file, read from its start.
Result<std::string> preadAll(int fd, const std::string& path) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(out.size()));
        if (n == 0) return out;
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Error::fromErrno("read", path, errno));
        }
        out.append(buf, static_cast<size_t>(n));
    }
}

// Reserves the blocks for the first `size` bytes without changing the file's size, so that
// writing the new content over the old cannot run out of space half-way.
Status reserveSpace(int fd, size_t size, const std::string& path) {
    if (size == 0) return std::nullopt;
    for (;;) {
        if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0)
            return std::nullopt;
        if (errno == EINTR) continue;
        // Some file systems (NFSv3, many FUSE ones) cannot reserve without also changing the
        // size, and posix_fallocate would fill the file with zeros: the write then goes ahead
        // unreserved, and the kept old content is put back if it fails.
        if (errno == EOPNOTSUPP || errno == ENOSYS) return std::nullopt;
        return Error::fromErrno("fallocate", path, errno);
    }
}

// New content written over the old from offset 0, then cut to its length. The file is not
// truncated first: that would free the reserved blocks (truncation drops blocks reserved past the
// end of the file too).
Status overwrite(int fd, std::string_view content, const std::string& path) {
    if (Status st = pwriteAll(fd, content, 0, path)) return st;
    if (::ftruncate(fd, static_cast<off_t>(content.size())) != 0)
        return Error::fromErrno("truncate", path, errno);
    // Errors of delayed writes show only here.
    if (::fdatasync(fd) != 0) return Error::fromErrno("sync", path, errno);
    return std::nullopt;
}

}  // namespace

Status writeFileInPlace(const std::string& path, std::string_view content, mode_t mode) {
    bool created = false;
    bool readable = true;
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) {
        // A file that may be written but not read: its old bytes cannot be kept, so only the
        // reservation guards it.
        readable = false;
        fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    } else if (fd < 0 && errno == ENOENT) {
        created = true;
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    }
    if (fd < 0) return Error::fromErrno("open", path, errno);

    std::string old;
    if (readable && !created) {
        Result<std::string> r = preadAll(fd, path);
        if (!r) {
            ::close(fd);
            return r.error();
        }
        old = std::move(*r);
    }
    Status st = reserveSpace(fd, content.size(), path);
    bool touched = false;
    if (!st) {
        touched = true;
        st = overwrite(fd, content, path);
    }
    if (st && touched && !created && readable) {
        // Space that held the old bytes a moment ago holds them again.
        if (Status back = overwrite(fd, old, path))
            st = Error(
                strf("%s (прежнее содержимое не восстановлено: %s)", st->text(), back->text()));
    }
    if (::close(fd) != 0 && !st) st = Error::fromErrno("close", path, errno);
    if (st && created) (void)removeFile(path);
    return st;
}

Status writeFileGuarded(const std::string& path, std::string_view content, mode_t mode,
                        const WriteCheck& check) {
    int fd = ::open(path.c_str(),
                    O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0) {
        int err = errno;
        if (Status refused = checkWhatStandsThere(path, check)) return refused;
        return Error::fromErrno("open", path, err);
    }
    if (Status st = prepareGuarded(fd, path, check)) return st;
    Status written = writeAll(fd, content, path);
    if (::close(fd) != 0 && !written) return Error::fromErrno("close", path, errno);
    return written;
}

Status mkdirAll(const std::string& path, mode_t mode) {
    struct stat sb {};
    if (::stat(path.c_str(), &sb) == 0) {
        if (S_ISDIR(sb.st_mode)) return std::nullopt;
        return Error::fromErrno("mkdir", path, ENOTDIR);
    }
    std::string parent = parentDir(path);
    if (!parent.empty() && parent != path) {
        if (Status st = mkdirAll(parent, mode)) return st;
    }
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
        return Error::fromErrno("mkdir", path, errno);
    return std::nullopt;
}

bool pathExists(const std::string& path, bool follow) {
    struct stat sb {};
    return (follow ? ::stat(path.c_str(), &sb) : ::lstat(path.c_str(), &sb)) == 0;
}

std::string parentDir(const std::string& path) {
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    size_t slash = path.rfind('/', end - 1);
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace kvar
