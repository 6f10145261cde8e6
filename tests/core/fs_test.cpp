#include "core/fs.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/text_files.h"

namespace kvar {
namespace {

namespace fs = std::filesystem;
using testing::namesIn;

std::string readText(const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct stat statOf(const std::string& p) {
    struct stat sb {};
    EXPECT_EQ(::stat(p.c_str(), &sb), 0) << p;
    return sb;
}

mode_t currentUmask() {
    mode_t m = ::umask(0);
    ::umask(m);
    return m;
}

class FsWriteTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kvar-fs-test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string at(const std::string& name) const { return dir_ + "/" + name; }

    std::string dir_;
};

// In place: the same inode (a bind mount of the file keeps seeing it) and the old bits; longer
// and shorter content both replace the old one whole.
TEST_F(FsWriteTest, InPlaceKeepsInodeAndBits) {
    std::string path = at("nginx.conf");
    std::ofstream(path) << "0123456789";
    ::chmod(path.c_str(), 0600);
    ino_t inode = statOf(path).st_ino;
    for (std::string content : {std::string(100000, 'g'), std::string("short"), std::string()}) {
        SCOPED_TRACE(content.size());
        Status st = writeFileInPlace(path, content);
        ASSERT_FALSE(st) << st->text();
        EXPECT_EQ(readText(path), content);
        EXPECT_EQ(statOf(path).st_ino, inode);
        EXPECT_EQ(statOf(path).st_mode & 07777, 0600u);
    }
    EXPECT_EQ(namesIn(dir_), std::vector<std::string>{"nginx.conf"});
}

TEST_F(FsWriteTest, InPlaceCreatesAMissingFileWithTheModeLessUmask) {
    std::string path = at("mime.types");
    ASSERT_FALSE(writeFileInPlace(path, "types {}\n", 0644));
    EXPECT_EQ(readText(path), "types {}\n");
    EXPECT_EQ(statOf(path).st_mode & 07777, 0644u & ~currentUmask());
}

TEST_F(FsWriteTest, WritersReportTheFileSystemErrorAndLeaveNothingBehind) {
    fs::create_directory(at("a-directory"));
    struct Case {
        std::string name;
        std::string path;
        std::string want;
    };
    const Case cases[] = {
        {"directory at the path", at("a-directory"),
         "open " + at("a-directory") + ": is a directory"},
        {"missing parent", at("no/such/file"),
         "open " + at("no/such/file") + ": no such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Status st = writeFileInPlace(c.path, "x");
        ASSERT_TRUE(st);
        EXPECT_EQ(st->text(), c.want);
    }
    Status st = writeFileAtomic(at("no/such/file"), "x");
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->text().starts_with("open " + at("no/such/file") + ".tmp-")) << st->text();
    st = writeFileAtomic(at("a-directory"), "x");
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->text().starts_with("rename ")) << st->text();
    EXPECT_TRUE(st->text().ends_with(": is a directory")) << st->text();
    EXPECT_EQ(namesIn(dir_), std::vector<std::string>{"a-directory"});
}

// In a child process whose file size limit lets the old content fit but not the new one, every
// write past the limit fails half-way (EFBIG). Space reservation does not count against the
// limit, so this reaches the in-place writer's put-back path on a real file system, as a disk
// that fails a write would. Exit status 0 when the checks pass; the reason on stderr otherwise.
void writeBeyondTheSizeLimit(const std::string& dir) {
    std::signal(SIGXFSZ, SIG_IGN);
    const std::string oldText(3000, 'o'), newText(20000, 'n');
    const std::string inPlace = dir + "/in-place", atomic = dir + "/atomic";
    std::ofstream(inPlace) << oldText;
    std::ofstream(atomic) << oldText;
    ino_t inode = statOf(inPlace).st_ino;
    struct rlimit lim {
        8192, 8192
    };
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) {
        std::fputs("setrlimit failed\n", stderr);
        std::_Exit(2);
    }
    Status a = writeFileInPlace(inPlace, newText);
    Status b = writeFileAtomic(atomic, newText);
    std::string why;
    if (!a || a->text() != "write " + inPlace + ": file too large")
        why += "in place: unexpected result " + (a ? a->text() : std::string("success")) + "\n";
    if (readText(inPlace) != oldText) why += "in place: old content not put back\n";
    if (statOf(inPlace).st_ino != inode) why += "in place: inode changed\n";
    if (!b || !b->text().ends_with(": file too large"))
        why += "atomic: unexpected result " + (b ? b->text() : std::string("success")) + "\n";
    if (readText(atomic) != oldText) why += "atomic: old file not kept\n";
    if (namesIn(dir) != std::vector<std::string>{"atomic", "in-place"})
        why += "a temporary file was left behind\n";
    // Within the limit both work, so the failures above come from the limit alone.
    if (Status st = writeFileInPlace(inPlace, "fits")) why += "small in place: " + st->text();
    if (Status st = writeFileAtomic(atomic, "fits")) why += "small atomic: " + st->text();
    if (readText(inPlace) != "fits" || readText(atomic) != "fits") why += "small writes lost\n";
    std::fputs(why.c_str(), stderr);
    std::_Exit(why.empty() ? 0 : 1);
}

TEST_F(FsWriteTest, FailedWriteKeepsTheOldContentWhole) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(writeBeyondTheSizeLimit(dir_), ::testing::ExitedWithCode(0), "^$");
}

// Accepts a regular file with one name; names what else it saw.
Status regularOnly(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return Error("refused: link");
    if (S_ISFIFO(st.st_mode)) return Error("refused: fifo");
    if (S_ISDIR(st.st_mode)) return Error("refused: directory");
    if (st.st_nlink != 1) return Error("refused: hard link");
    return std::nullopt;
}

Status anything(const struct stat&) {
    return std::nullopt;
}

// The guarded write goes into the file at the path only: a link, a FIFO or a directory there is
// shown to the check (and never followed, blocked on or changed), and a refused file keeps its
// content: it is cut only after the check.
TEST_F(FsWriteTest, GuardedWriteTouchesOnlyAFileTheCheckAccepts) {
    struct Case {
        std::string name;
        std::function<void(const std::string& path)> prepare;
        WriteCheck check;
        std::string want;     // "ok" or the error's text, the path written as "P"
        std::string content;  // at the path afterwards, through a link
    };
    const std::string target = at("target");
    const Case cases[] = {
        {"missing", [](auto) {}, regularOnly, "ok", "new"},
        {"longer file", [](auto p) { std::ofstream(p) << "old and longer"; }, regularOnly, "ok",
         "new"},
        {"link", [&](auto p) { fs::create_symlink(target, p); }, regularOnly, "refused: link",
         "kept"},
        {"link accepted", [&](auto p) { fs::create_symlink(target, p); }, anything,
         "open P: too many levels of symbolic links", "kept"},
        {"hard link",
         [](auto p) {
             std::ofstream(p) << "two names";
             fs::create_hard_link(p, p + ".other");
         },
         regularOnly, "refused: hard link", "two names"},
        {"fifo", [](auto p) { ::mkfifo(p.c_str(), 0600); }, regularOnly, "refused: fifo", ""},
        {"fifo accepted", [](auto p) { ::mkfifo(p.c_str(), 0600); }, anything,
         "open P: no such device or address", ""},
        {"directory", [](auto p) { fs::create_directory(p); }, anything, "open P: is a directory",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = at("marker");
        fs::remove_all(path);
        fs::remove_all(path + ".other");
        std::ofstream(target) << "kept";
        c.prepare(path);
        Status st = writeFileGuarded(path, "new", 0644, c.check);
        std::string got = st ? st->text() : "ok";
        if (size_t p = got.find(path); p != std::string::npos) got.replace(p, path.size(), "P");
        EXPECT_EQ(got, c.want);
        if (c.content.empty()) {
            EXPECT_FALSE(fs::is_regular_file(path));  // the FIFO or the directory stays
        } else {
            EXPECT_EQ(readText(path), c.content);
        }
        EXPECT_EQ(readText(target), "kept");
    }
}

TEST_F(FsWriteTest, GuardedWriteCreatesWithTheModeLessUmaskAndShowsTheCheckTheFile) {
    const std::string path = at("marker");
    std::vector<ino_t> seen;
    WriteCheck record = [&](const struct stat& st) -> Status {
        seen.push_back(st.st_ino);
        return std::nullopt;
    };
    ASSERT_FALSE(writeFileGuarded(path, "1700000000,true", 0644, record));
    EXPECT_EQ(readText(path), "1700000000,true");
    EXPECT_EQ(statOf(path).st_mode & 07777, 0644u & ~currentUmask());
    // The check saw the opened file itself, once.
    EXPECT_EQ(seen, std::vector<ino_t>{statOf(path).st_ino});
}

}  // namespace
}  // namespace kvar
