/*
 * Tests the digest functions and writeFileIfChanged against real files. The tests that touch files
 * get a fresh directory from TempDir, set up an old file where one is needed, and then look at the
 * result, the log lines, the bytes or the metadata. A true result means the file was written,
 * false that the content was already there, and an error names the failed call, the path and the
 * reason. The last test needs a user who cannot read the file, so under root it runs its body in a
 * forked child and gets the outcome back through a pipe.
 */
#include "text/file_hash.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/log_capture.h"

namespace kvar {
namespace {

using testing::LogCapture;

// Expected when something exists at the path but cannot be read as a file: the write is tried
// anyway.
const std::string kWarn = "    ⚠ Ошибка чтения старого файла, перезаписываем";

// Builds the expected log line from the first 8 hex digits of each digest; for an old content
// "abc" that part is ba7816bf.
std::string hashLine(const std::string& oldContent, const std::string& newContent) {
    return "    → Хеш изменился: old=" + getStringHash(oldContent).substr(0, 8) +
           "... new=" + getStringHash(newContent).substr(0, 8) + "...";
}

class TempDir : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kvar-text-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr) << std::strerror(errno);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        // Restores the owner's rights first, since remove_all must list the directory and delete
        // its entries; the error_code overloads report errors without throwing.
        std::filesystem::permissions(dir_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(dir_, ec);
    }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    static void put(const std::string& path, const std::string& content) {
        std::ofstream(path, std::ios::binary) << content;
    }
    static std::string get(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static mode_t modeOf(const std::string& path) {
        struct stat st;
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        return st.st_mode & 07777;
    }

    std::string dir_;
};

// ---- digests --------------------------------------------------------------------------------

TEST(GetStringHash, KnownVectors) {
    // These are SHA-256 digests in lowercase hex.
    EXPECT_EQ(getStringHash(""),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(getStringHash("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Bytes as they stand: a trailing newline and CR LF change the digest.
    EXPECT_NE(getStringHash("abc"), getStringHash("abc\n"));
    EXPECT_NE(getStringHash("a\nb"), getStringHash("a\r\nb"));
    // The explicit length keeps the zero byte; without it the string would end after "a".
    EXPECT_EQ(getStringHash(std::string("a\0b", 3)),
              "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138");
}

TEST_F(TempDir, FileHashEqualsStringHash) {
    std::string small = "server { listen 80; }\n";
    put(path("small"), small);
    EXPECT_EQ(getFileHash(path("small")).value(), getStringHash(small));

    put(path("empty"), "");
    EXPECT_EQ(getFileHash(path("empty")).value(), getStringHash(""));

    // Several chunks and a partial last one.
    std::string big;
    // Numbered lines make the parts differ, so a lost, repeated or swapped chunk would change the
    // digest.
    for (int i = 0; big.size() < 3 * 1024 * 1024 + 17; ++i) big += std::to_string(i) + "\n";
    put(path("big"), big);
    EXPECT_EQ(getFileHash(path("big")).value(), getStringHash(big));
}

TEST_F(TempDir, FileHashErrorsAsTheFileSystemReportsThem) {
    auto missing = getFileHash(path("nope"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text(), "open " + path("nope") + ": no such file or directory");
    EXPECT_EQ(missing.error().cause(), nullptr);

    // Opening a directory for reading succeeds and only the read fails, hence the other prefix.
    auto dir = getFileHash(dir_);
    ASSERT_FALSE(dir.has_value());
    EXPECT_EQ(dir.error().text(), "read " + dir_ + ": is a directory");
}

TEST_F(TempDir, FileHashClosesTheFileOnEveryPath) {
    // The iterator's own descriptor is listed too, but it adds one to both counts alike.
    auto countFds = [] {
        int n = 0;
        for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
            (void)e;
            ++n;
        }
        return n;
    };
    put(path("f"), "x");
    int before = countFds();
    // One descriptor leaked per call on a path would raise the count by 100.
    for (int i = 0; i < 100; ++i) {
        (void)getFileHash(path("f"));
        (void)getFileHash(dir_);  // read error
        (void)getFileHash(path("nope"));
    }
    EXPECT_EQ(countFds(), before);
}

// ---- writeFileIfChanged ---------------------------------------------------------------------

TEST_F(TempDir, NewFileIs0644LessUmaskAndLogsNothing) {
    // The mask can only be read by setting it, so the old value is put back at once.
    mode_t mask = ::umask(022);
    ::umask(mask);
    LogCapture logs;
    auto r = writeFileIfChanged(path("new.conf"), "a\n");
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_TRUE(*r);
    EXPECT_EQ(get(path("new.conf")), "a\n");
    // With a mask of 022 this gives 0644, with 027 it gives 0640.
    EXPECT_EQ(modeOf(path("new.conf")), 0644 & ~mask);
    EXPECT_TRUE(logs.lines().empty());
    EXPECT_EQ(getFileHash(path("new.conf")).value(), getStringHash("a\n"));
}

TEST_F(TempDir, NewFileUnderAStricterUmask) {
    // 0644 without the 077 bits is 0600. The old mask returns before the assertions, because a
    // failed one leaves the test and later tests would inherit 077.
    mode_t old = ::umask(077);
    auto r = writeFileIfChanged(path("new.conf"), "a\n");
    ::umask(old);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(modeOf(path("new.conf")), 0600);
}

TEST_F(TempDir, SameContentTwiceLeavesTheFileAlone) {
    ASSERT_TRUE(writeFileIfChanged(path("f"), "same\n").value());
    // Put the modification time in the past so that any rewrite would show.
    struct timespec times[2] = {{1000000000, 123}, {1000000000, 456}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path("f").c_str(), times, 0), 0);
    struct stat before;
    ASSERT_EQ(::stat(path("f").c_str(), &before), 0);

    LogCapture logs;
    auto r = writeFileIfChanged(path("f"), "same\n");
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(*r);
    EXPECT_TRUE(logs.lines().empty());
    struct stat after;
    ASSERT_EQ(::stat(path("f").c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    // A write in place would move the modification time, and a replacement by rename would change
    // the inode.
    EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST_F(TempDir, OneChangedByteLogsBothPrefixes) {
    put(path("f"), "listen 80;\n");
    LogCapture logs;
    auto r = writeFileIfChanged(path("f"), "listen 81;\n");
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(*r);
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_EQ(logs.lines()[0], hashLine("listen 80;\n", "listen 81;\n"));
    EXPECT_NE(getStringHash("listen 80;\n").substr(0, 8),
              getStringHash("listen 81;\n").substr(0, 8));
    EXPECT_EQ(get(path("f")), "listen 81;\n");
}

TEST_F(TempDir, ShorterContentTruncates) {
    put(path("f"), "a much longer old content\n");
    // The old content has 26 bytes and the new one 5, so without truncation 21 old bytes would
    // follow.
    ASSERT_TRUE(writeFileIfChanged(path("f"), "short").value());
    EXPECT_EQ(get(path("f")), "short");
}

TEST_F(TempDir, EmptyOverEmptyIsUnchanged) {
    put(path("f"), "");
    LogCapture logs;
    // An empty existing file counts as old content, not as a missing file, so the result is false.
    auto r = writeFileIfChanged(path("f"), "");
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(*r);
    EXPECT_TRUE(logs.lines().empty());
}

TEST_F(TempDir, Existing0600KeepsItsBits) {
    put(path("f"), "old");
    ASSERT_EQ(::chmod(path("f").c_str(), 0600), 0);
    ASSERT_TRUE(writeFileIfChanged(path("f"), "new").value());
    EXPECT_EQ(modeOf(path("f")), 0600);
    EXPECT_EQ(get(path("f")), "new");
}

TEST_F(TempDir, WritesThroughASymbolicLink) {
    put(path("target"), "old");
    ASSERT_EQ(::symlink("target", path("link").c_str()), 0);
    LogCapture logs;
    ASSERT_TRUE(writeFileIfChanged(path("link"), "new").value());
    EXPECT_TRUE(logs.has(hashLine("old", "new")));
    EXPECT_EQ(get(path("target")), "new");
    struct stat st;
    // lstat looks at the link itself; a rename onto this path would have replaced it with a plain
    // file.
    ASSERT_EQ(::lstat(path("link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(TempDir, DirectoryAtThePath) {
    ASSERT_EQ(::mkdir(path("d").c_str(), 0755), 0);
    LogCapture logs;
    auto r = writeFileIfChanged(path("d"), "x");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "open " + path("d") + ": is a directory");
    EXPECT_EQ(r.error().cause(), nullptr);
    // Reading the directory fails first and logs the warning; the open for writing then gives the
    // error.
    EXPECT_EQ(logs.lines(), std::vector<std::string>{kWarn});
}

TEST_F(TempDir, MissingParentDirectory) {
    LogCapture logs;
    auto r = writeFileIfChanged(path("no/f"), "x");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "open " + path("no/f") + ": no such file or directory");
    // A missing file is no read error, so no warning precedes the failed open.
    EXPECT_TRUE(logs.lines().empty());
}

// The body of the unreadable-file case. Returns an empty text on success, else what failed.
std::string unreadableCase(const std::string& file) {
    // Reports by text because it may run in a forked child, whose gtest failures the parent would
    // not see.
    LogCapture logs;
    auto r = writeFileIfChanged(file, "new\n");
    if (!r) return "write failed: " + r.error().text();
    if (!*r) return "result false";
    if (logs.lines() != std::vector<std::string>{kWarn}) return "log: " + logs.text();
    // The write keeps mode 0200, so reading back needs the bits changed first.
    if (::chmod(file.c_str(), 0600) != 0) return "chmod failed";
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    if (ss.str() != "new\n") return "content: " + ss.str();
    return "";
}

TEST_F(TempDir, UnreadableOldFileIsOverwritten) {
    std::string file = path("f");
    put(file, "old\n");
    ASSERT_EQ(::chmod(file.c_str(), 0200), 0);
    if (::geteuid() != 0) {
        EXPECT_EQ(unreadableCase(file), "");
        return;
    }
    // As root the permission bits do not stop reads: run the case in a child process that has
    // dropped to an unprivileged user who owns the file.
    struct passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "running as root and there is no user nobody";
    // The child's user must own the file to chmod it later, and mkdtemp made the directory 0700,
    // which would keep that user out.
    ASSERT_EQ(::chown(file.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(pipefd[0]);
        std::string failure;
        // The group goes first: once the user id is dropped, the process may no longer change its
        // group.
        if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) {
            failure = "SKIP";
        } else if (::open(file.c_str(), O_RDONLY) >= 0) {
            failure = "SKIP";  // still readable: no honest way to test here
        } else {
            failure = unreadableCase(file);
        }
        (void)!::write(pipefd[1], failure.data(), failure.size());
        ::_exit(0);
    }
    ::close(pipefd[1]);
    std::string failure;
    char buf[512];
    // The parent has closed its write end, so read returns 0 once the child exits. Draining before
    // waitpid keeps the child from blocking on a full pipe.
    for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) failure.append(buf, n);
    ::close(pipefd[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (failure == "SKIP") GTEST_SKIP() << "cannot drop root privileges here";
    EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace kvar
