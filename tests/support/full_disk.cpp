/*
 * Runs a test body on a tiny tmpfs and can fill a file system up to its last pages. The body runs
 * in a forked child with its own mount namespace, and its verdict comes back over a pipe as one
 * letter plus text, which the parent turns into a TmpfsRun. The mount vanishes with the child, so
 * the parent has just the empty directory to remove.
 */
#include "support/full_disk.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace kvar::testing {

namespace {

// The child's answer on the pipe: one letter (P passed, F failed, S could not run), then text.
void answer(int fd, char kind, const std::string& text) {
    // A pipe may take a long message in parts, so the loop continues from where the last write
    // stopped.
    std::string msg = kind + text;
    const char* p = msg.data();
    size_t left = msg.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

std::string sysError(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

}  // namespace

TmpfsRun runOnSmallTmpfs(size_t sizeBytes,
                         const std::function<std::string(const std::string&)>& body) {
    if (::geteuid() != 0) return {false, "needs root to mount a tmpfs"};
    char tmpl[] = "/tmp/kvar-small-fs.XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    if (made == nullptr) return {true, sysError("mkdtemp")};
    const std::string dir = made;

    int fds[2];
    if (::pipe(fds) != 0) return {true, sysError("pipe")};
    pid_t pid = ::fork();
    if (pid < 0) return {true, sysError("fork")};
    // The child leaves through _exit on each path below, so it does not run the exit handlers or
    // flush the buffered output it inherited from the test program.
    if (pid == 0) {
        ::close(fds[0]);
        if (::unshare(CLONE_NEWNS) != 0) {
            answer(fds[1], 'S', sysError("unshare(CLONE_NEWNS)"));
            ::_exit(0);
        }
        // Without this the tmpfs could propagate back into the host's mount table.
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            answer(fds[1], 'S', sysError("mount --make-rprivate /"));
            ::_exit(0);
        }
        std::string opts = "size=" + std::to_string(sizeBytes) + ",mode=0755";
        if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
            answer(fds[1], 'S', sysError("mount tmpfs on " + dir));
            ::_exit(0);
        }
        ::setenv("KVAR_ROOT", dir.c_str(), 1);
        // Test expectations that fail inside the body are recorded in the child's memory and are
        // lost; the returned text is what reaches the parent.
        std::string failure = body(dir);
        answer(fds[1], failure.empty() ? 'P' : 'F', failure);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string reply;
    char buf[4096];
    // End of file comes once no writing end is open, which is why the parent closed its own first.
    // Reading before waitpid keeps a child with a long answer from blocking on a full pipe.
    for (;;) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        reply.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);

    // A child that crashed or exited inside the body sent no letter. The number shown is the raw
    // wait status, not an exit code.
    if (reply.empty())
        return {true, "the child ended without an answer (status " + std::to_string(status) + ")"};
    std::string text = reply.substr(1);
    switch (reply[0]) {
        case 'P':
            return {true, ""};
        case 'S':
            return {false, text};
        default:
            return {true, text};
    }
}

std::string fillFileSystem(const std::string& dir, size_t leaveFreeBytes) {
    const std::string path = dir + "/.filler";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return sysError("open " + path);
    std::vector<char> chunk(4096, 'x');
    off_t size = 0;
    for (;;) {
        ssize_t n = ::write(fd, chunk.data(), chunk.size());
        if (n > 0) {
            size += n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == ENOSPC) break;
        std::string err = sysError("write " + path);
        ::close(fd);
        return err;
    }
    const off_t page = 4096;
    // Rounds up to whole pages: 5000 becomes 8192, 1 becomes 4096 and 0 stays 0.
    off_t give = static_cast<off_t>((leaveFreeBytes + page - 1) / page * page);
    // Without this cap the new length could be negative and ftruncate would fail.
    if (give > size) give = size;
    if (::ftruncate(fd, size - give) != 0) {
        std::string err = sysError("ftruncate " + path);
        ::close(fd);
        return err;
    }
    ::close(fd);
    return "";
}

}  // namespace kvar::testing
