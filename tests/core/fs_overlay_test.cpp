// A plan's overlay behind the file system door: later reads see earlier writes (whole, in
// place, streamed, renamed), a tree removed and made again shows nothing of the host's, the
// marker's guarded write and read keep their checks, and the host is never written.
#include "core/fs_overlay.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/file_writer.h"
#include "core/fs.h"
#include "support/temp_root.h"
#include "support/text_files.h"
#include "text/file_hash.h"

namespace kvar {
namespace {

namespace fs = std::filesystem;
using testing::readText;
using testing::writeText;

// Attaches a fresh overlay for each test and puts the previous one back afterwards, so a test may
// detach it midway without restoring it. Members are built in declaration order: root_ must come
// before d_, which takes its path. A Status is an empty optional on success, so ASSERT_FALSE
// around a write below means that it worked.
class Overlaid : public ::testing::Test {
  protected:
    void SetUp() override { old_ = setFsOverlay(&overlay_); }
    void TearDown() override { setFsOverlay(old_); }
    testing::TempRoot root_;
    const std::string d_ = root_.root();
    FsOverlay overlay_;

  private:
    FsOverlay* old_ = nullptr;
};

// Sorted names from listDirectory, directories with a trailing slash, so that expectations don't
// depend on listing order. A failed listing is recorded as a test failure and gives an empty
// vector; gtest evaluates the streamed error text only in that case.
std::vector<std::string> names(const std::string& dir) {
    std::vector<std::string> out;
    Result<std::vector<DirEntry>> entries = listDirectory(dir);
    EXPECT_TRUE(entries) << entries.error().text();
    if (entries)
        for (const DirEntry& e : *entries) out.push_back(e.name + (e.isDirectory ? "/" : ""));
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(Overlaid, LaterReadsSeeEarlierWritesTheHostKeepsItsFiles) {
    // Detached so that the old content lands on the host, where the overlay then has to cover it.
    setFsOverlay(nullptr);
    writeText(d_ + "/a/x", "old");
    setFsOverlay(&overlay_);

    ASSERT_FALSE(writeFileAtomic(d_ + "/a/x", "new"));
    ASSERT_FALSE(writeFileInPlace(d_ + "/a/y", "in place"));
    // WriteString returns true on success, the opposite of the Status calls around it. The stream
    // is closed before the rename, after which the temporary name must be gone.
    Result<FileStringWriter> w = FileStringWriter::open(d_ + "/a/w.tmp", 0666);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->WriteString("part 1, "));
    ASSERT_TRUE(w->WriteString("part 2"));
    ASSERT_FALSE(w->close());
    ASSERT_FALSE(renameFile(d_ + "/a/w.tmp", d_ + "/a/w"));

    EXPECT_EQ(readFile(d_ + "/a/x").value_or("?"), "new");
    EXPECT_EQ(readFile(d_ + "/a/y").value_or("?"), "in place");
    EXPECT_EQ(readFile(d_ + "/a/w").value_or("?"), "part 1, part 2");
    EXPECT_EQ(getFileHash(d_ + "/a/x").value_or("?"), getStringHash("new"));
    EXPECT_FALSE(pathExists(d_ + "/a/w.tmp"));
    EXPECT_EQ(names(d_ + "/a"), (std::vector<std::string>{"w", "x", "y"}));
    EXPECT_EQ(readFile(d_ + "/none").error().text(),
              "open " + d_ + "/none: no such file or directory");

    // With the overlay detached, the host must still hold x alone with its old text: y and w were
    // made in the overlay only.
    setFsOverlay(nullptr);
    EXPECT_EQ(readText(d_ + "/a/x"), "old");
    EXPECT_EQ(names(d_ + "/a"), (std::vector<std::string>{"x"}));
}

TEST_F(Overlaid, TreeRemovedAndMadeAgainShowsNothingOfTheHost) {
    setFsOverlay(nullptr);
    writeText(d_ + "/t/old/deep", "1");
    writeText(d_ + "/t/kept", "2");
    setFsOverlay(&overlay_);

    ASSERT_FALSE(removeTree(d_ + "/t"));
    EXPECT_FALSE(pathExists(d_ + "/t/kept"));
    EXPECT_FALSE(listDirectory(d_ + "/t"));
    ASSERT_FALSE(mkdirAll(d_ + "/t/new"));
    ASSERT_FALSE(writeFileAtomic(d_ + "/t/new/f", "n"));
    // Making t again must not bring back old/ and kept, which are still on the host's disk
    // underneath.
    EXPECT_EQ(names(d_ + "/t"), (std::vector<std::string>{"new/"}));
    EXPECT_FALSE(pathExists(d_ + "/t/old/deep"));
    struct stat st {};
    // statPath returns an errno value, 0 on success, not a Status.
    EXPECT_EQ(statPath(d_ + "/t/old", st), ENOENT);
    EXPECT_EQ(statPath(d_ + "/t/new", st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    setFsOverlay(nullptr);
    EXPECT_EQ(readText(d_ + "/t/old/deep"), "1");
    EXPECT_FALSE(fs::exists(d_ + "/t/new"));
}

// A marker is written and read as the program's own file; a link planted at the path is
// refused by the same checks as on the host, and its target is untouched.
TEST_F(Overlaid, GuardedWriteAndReadKeepTheirChecks) {
    // The type is tested first, so a symbolic link is reported as not a regular file whatever its
    // owner or link count.
    auto ownRegular = [](const struct stat& st) -> Status {
        if (!S_ISREG(st.st_mode)) return Error("not a regular file");
        if (st.st_nlink != 1 || st.st_uid != ::geteuid()) return Error("not ours");
        return std::nullopt;
    };
    ReadOptions how;
    // O_NOFOLLOW makes open refuse a link as the last path component; O_NONBLOCK keeps it from
    // waiting on a FIFO.
    how.flags = O_NOFOLLOW | O_NONBLOCK;
    how.check = ownRegular;

    ASSERT_FALSE(writeFileGuarded(d_ + "/marker", "1700000000", 0644, ownRegular));
    EXPECT_EQ(readFileWith(d_ + "/marker", how).value_or("?"), "1700000000");
    // The marker holds 10 bytes, so a limit of 4 must give an error and not the first 4 bytes.
    how.limit = 4;
    EXPECT_FALSE(readFileWith(d_ + "/marker", how));
    how.limit = 4096;

    setFsOverlay(nullptr);
    writeText(d_ + "/target", "keep");
    fs::create_symlink("target", d_ + "/planted");
    setFsOverlay(&overlay_);
    Status refused = writeFileGuarded(d_ + "/planted", "x", 0644, ownRegular);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->text(), "not a regular file");
    EXPECT_FALSE(readFileWith(d_ + "/planted", how));
    EXPECT_EQ(readFile(d_ + "/planted").value_or("?"), "keep");  // followed when asked

    setFsOverlay(nullptr);
    EXPECT_FALSE(fs::exists(d_ + "/marker"));
    EXPECT_EQ(readText(d_ + "/target"), "keep");
}

}  // namespace
}  // namespace kvar
