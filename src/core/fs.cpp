#include "core/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <random>

#include "core/format.h"
#include "core/fs_overlay.h"

namespace kvar {

Result<std::string> readFile(const std::string& path) {
    if (FsOverlay* o = fsOverlay()) return o->readFile(path);
    return readHostFile(path);
}

Result<std::string> readHostFile(const std::string& path) {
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

Result<std::string> readFileWith(const std::string& path, const ReadOptions& options) {
    FsOverlay* o = fsOverlay();
    FsOverlay::Node n;
    if (o) n = o->node(path, (options.flags & O_NOFOLLOW) == 0);
    // What the plan has not touched is read as a pass reads it, with the same open flags and
    // the check of the opened file: a FIFO does not hang it, a link put in place between two
    // lookups is not followed.
    const bool fromOverlay = o && (!n.host || o->holds(path));
    if (fromOverlay) {
        if (n.kind == FsOverlay::Kind::Link)
            return std::unexpected(Error::fromErrno("open", path, ELOOP));
        if (n.kind != FsOverlay::Kind::Missing && options.check) {
            if (Status refused = options.check(n.st)) return std::unexpected(*refused);
        }
        Result<std::string> text = o->readFile(path);
        if (text && text->size() > options.limit)
            return std::unexpected(Error::fromErrno("read", path, EFBIG));
        return text;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | options.flags);
    if (fd < 0) return std::unexpected(Error::fromErrno("open", path, errno));
    std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
    if (options.check) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return std::unexpected(Error::fromErrno("stat", path, errno));
        if (Status refused = options.check(st)) return std::unexpected(*refused);
    }
    // A regular file returns fewer bytes than asked only at its end, so asking for a little more
    // than the expected size reads a file of about that size in one call.
    std::string out(std::max<size_t>(options.sizeHint + 64, 4096), '\0');
    size_t have = 0;
    for (;;) {
        size_t asked = out.size() - have;
        ssize_t n = ::read(fd, out.data() + have, asked);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(Error::fromErrno("read", path, errno));
        have += static_cast<size_t>(n);
        if (have > options.limit) return std::unexpected(Error::fromErrno("read", path, EFBIG));
        if (n == 0 || static_cast<size_t>(n) < asked) break;
        out.resize(out.size() * 2);
    }
    out.resize(have);
    return out;
}

int statPath(const std::string& path, struct stat& st, bool follow) {
    if (FsOverlay* o = fsOverlay()) {
        FsOverlay::Node n = o->node(path, follow);
        if (n.kind == FsOverlay::Kind::Missing) return ENOENT;
        st = n.st;
        return 0;
    }
    int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    return rc == 0 ? 0 : errno;
}

Result<std::string> readLink(const std::string& path) {
    if (FsOverlay* o = fsOverlay()) {
        FsOverlay::Node n = o->node(path, false);
        if (n.kind == FsOverlay::Kind::Missing)
            return std::unexpected(Error::fromErrno("readlink", path, ENOENT));
        if (n.kind != FsOverlay::Kind::Link)
            return std::unexpected(Error::fromErrno("readlink", path, EINVAL));
        return n.data;
    }
    std::string buf(4096, '\0');
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::unexpected(Error::fromErrno("readlink", path, errno));
    buf.resize(static_cast<size_t>(n));
    return buf;
}

Result<std::vector<DirEntry>> listDirectory(const std::string& dir) {
    std::vector<DirEntry> out;
    if (FsOverlay* o = fsOverlay()) {
        auto names = o->list(dir);
        if (!names) return std::unexpected(names.error());
        for (auto& [name, isDir] : *names) out.push_back({std::move(name), isDir});
        return out;
    }
    std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
    if (!d) return std::unexpected(Error::fromErrno("open", dir, errno));
    for (;;) {
        errno = 0;
        dirent* de = ::readdir(d.get());
        if (!de) break;
        std::string name = de->d_name;
        if (name == "." || name == "..") continue;
        bool isDir = de->d_type == DT_DIR;
        if (de->d_type == DT_UNKNOWN) {
            struct stat st {};
            isDir = ::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        out.push_back({std::move(name), isDir});
    }
    if (errno != 0) return std::unexpected(Error::fromErrno("readdirent", dir, errno));
    return out;
}

Status writeFileAtomic(const std::string& path, std::string_view content, mode_t mode) {
    if (FsOverlay* o = fsOverlay()) return o->writeFile(path, content, mode);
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
    if (FsOverlay* o = fsOverlay()) return o->writeFile(path, content, mode);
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
    if (FsOverlay* o = fsOverlay()) {
        FsOverlay::Node n = o->node(path, false);
        if (n.kind != FsOverlay::Kind::Missing) {
            if (Status refused = check(n.st)) return refused;
            if (n.kind == FsOverlay::Kind::Link) return Error::fromErrno("open", path, ELOOP);
        }
        return o->writeFile(path, content, mode);
    }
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
    if (FsOverlay* o = fsOverlay()) return o->mkdirAll(path, mode);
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
    if (FsOverlay* o = fsOverlay()) return o->node(path, follow).kind != FsOverlay::Kind::Missing;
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
