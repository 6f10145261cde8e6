#include "core/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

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
    if (!st && ::rename(tmp.c_str(), path.c_str()) != 0)
        st = Error::fromErrno("rename", tmp, path, errno);
    if (st) ::unlink(tmp.c_str());
    return st;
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
