// The name-level operations of the file system door: what each leaves in a small directory,
// and the error it reports, for the cases the callers meet (a file, nothing, a link where a file
// is expected, a directory, a path through a regular file, a read-only file system).
#include "core/fs_entries.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/fs.h"
#include "core/fs_overlay.h"
#include "support/full_disk.h"
#include "support/temp_root.h"
#include "support/text_files.h"

namespace kvar {
namespace {

namespace fs = std::filesystem;
using testing::readText;
using testing::writeText;

// Everything below `dir`, sorted, one word each: "a=content" for a file, "d/" for a directory,
// "l->target" for a link (never followed).
std::string listing(const std::string& dir) {
    std::vector<std::string> words;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        std::string rel = e.path().lexically_relative(dir).string();
        if (e.is_symlink())
            words.push_back(rel + "->" + fs::read_symlink(e.path()).string());
        else if (e.is_directory())
            words.push_back(rel + "/");
        else
            words.push_back(rel + "=" + readText(e.path()));
    }
    std::sort(words.begin(), words.end());
    std::string out;
    for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

// "ok", or the error's text with the test directory written as "D".
std::string outcome(const Status& st, const std::string& dir) {
    if (!st) return "ok";
    std::string text = st->text();
    for (size_t at; (at = text.find(dir)) != std::string::npos;) text.replace(at, dir.size(), "D");
    return text;
}

std::string outcome(const Result<bool>& r, const std::string& dir) {
    if (r) return *r ? "true" : "false";
    return outcome(Status(r.error()), dir);
}

// The same starting point for every case: a file, a link to it, a dangling link, a directory
// with a file, an empty directory.
void plant(const std::string& dir) {
    writeText(dir + "/file", "f");
    fs::create_symlink("file", dir + "/link");
    fs::create_symlink("gone", dir + "/dangling");
    writeText(dir + "/dir/inner", "i");
    fs::create_directory(dir + "/empty");
}

const std::string kPlanted = "dangling->gone dir/ dir/inner=i empty/ file=f link->file";

// The errno text of a failed createExclusive, closing a descriptor it opened.
std::string errnoOf(std::expected<int, int> fd) {
    if (!fd) return errnoText(fd.error());
    ::close(*fd);
    return "opened";
}

struct EntryCase {
    std::string name;
    std::function<std::string(const std::string& dir)> run;  // the outcome
    std::string want;                                        // the outcome expected
    std::string left;                                        // listing() afterwards
};

void PrintTo(const EntryCase& c, std::ostream* os) {
    *os << c.name;
}

const std::vector<EntryCase> kCases = {
    // removeFile: true, false, or an error, and only the name itself goes.
    {"RemoveFile", [](auto d) { return outcome(removeFile(d + "/file"), d); }, "true",
     "dangling->gone dir/ dir/inner=i empty/ link->file"},
    {"RemoveMissingFile", [](auto d) { return outcome(removeFile(d + "/none"), d); }, "false",
     kPlanted},
    {"RemoveLinkKeepsTarget", [](auto d) { return outcome(removeFile(d + "/link"), d); }, "true",
     "dangling->gone dir/ dir/inner=i empty/ file=f"},
    {"RemoveDanglingLink", [](auto d) { return outcome(removeFile(d + "/dangling"), d); }, "true",
     "dir/ dir/inner=i empty/ file=f link->file"},
    {"RemoveFileRefusesDirectory", [](auto d) { return outcome(removeFile(d + "/empty"), d); },
     "remove D/empty: is a directory", kPlanted},
    {"RemoveFileThroughFile", [](auto d) { return outcome(removeFile(d + "/file/x"), d); },
     "remove D/file/x: not a directory", kPlanted},

    // removeFileOrEmptyDirectory: what remove() takes, and nothing it does not.
    {"RemoveEmptyDirectory",
     [](auto d) { return outcome(removeFileOrEmptyDirectory(d + "/empty"), d); }, "ok",
     "dangling->gone dir/ dir/inner=i file=f link->file"},
    {"RemoveEntryLinkKeepsTarget",
     [](auto d) { return outcome(removeFileOrEmptyDirectory(d + "/link"), d); }, "ok",
     "dangling->gone dir/ dir/inner=i empty/ file=f"},
    {"RemoveEntryRefusesFullDirectory",
     [](auto d) { return outcome(removeFileOrEmptyDirectory(d + "/dir"), d); },
     "remove D/dir: directory not empty", kPlanted},
    {"RemoveEntryMissing",
     [](auto d) { return outcome(removeFileOrEmptyDirectory(d + "/none"), d); },
     "remove D/none: no such file or directory", kPlanted},

    // removeTree: the tree goes, what a link inside it points at stays.
    {"RemoveTreeKeepsLinkTargets",
     [](auto d) {
         fs::create_directory_symlink("../empty", d + "/dir/to-empty");
         fs::create_symlink("../file", d + "/dir/to-file");
         return outcome(removeTree(d + "/dir"), d);
     },
     "ok", "dangling->gone empty/ file=f link->file"},
    {"RemoveTreeMissing", [](auto d) { return outcome(removeTree(d + "/none"), d); }, "ok",
     kPlanted},
    {"RemoveTreeOfALinkRemovesTheLink", [](auto d) { return outcome(removeTree(d + "/link"), d); },
     "ok", "dangling->gone dir/ dir/inner=i empty/ file=f"},

    // renameFile: replaces a file or link at the target, never a directory.
    {"RenameOverFile",
     [](auto d) {
         writeText(d + "/new", "n");
         return outcome(renameFile(d + "/new", d + "/file"), d);
     },
     "ok", "dangling->gone dir/ dir/inner=i empty/ file=n link->file"},
    {"RenameOverLinkReplacesTheLink",
     [](auto d) {
         writeText(d + "/new", "n");
         return outcome(renameFile(d + "/new", d + "/link"), d);
     },
     "ok", "dangling->gone dir/ dir/inner=i empty/ file=f link=n"},
    {"RenameMissing", [](auto d) { return outcome(renameFile(d + "/none", d + "/file"), d); },
     "rename D/none D/file: no such file or directory", kPlanted},
    {"RenameOverDirectory", [](auto d) { return outcome(renameFile(d + "/file", d + "/dir"), d); },
     "rename D/file D/dir: is a directory", kPlanted},
    {"RenameThroughFile", [](auto d) { return outcome(renameFile(d + "/file", d + "/file/x"), d); },
     "rename D/file D/file/x: not a directory", kPlanted},

    // createSymlink: the target text as given, and never over something.
    {"SymlinkNew", [](auto d) { return outcome(createSymlink("../site/a", d + "/new"), d); }, "ok",
     kPlanted + " new->../site/a"},
    {"SymlinkOverFile", [](auto d) { return outcome(createSymlink("x", d + "/file"), d); },
     "symlink x D/file: file exists", kPlanted},

    // replaceWithSymlink: over a file, a link or nothing; a leftover temporary link is no
    // obstacle; a directory is refused and the temporary link goes again.
    {"ReplaceFileWithLink",
     [](auto d) { return outcome(replaceWithSymlink("t", d + "/file", d + "/tmp"), d); }, "ok",
     "dangling->gone dir/ dir/inner=i empty/ file->t link->file"},
    {"ReplaceLinkWithLink",
     [](auto d) { return outcome(replaceWithSymlink("t", d + "/link", d + "/tmp"), d); }, "ok",
     "dangling->gone dir/ dir/inner=i empty/ file=f link->t"},
    {"ReplaceNothingWithLinkPastLeftover",
     [](auto d) {
         writeText(d + "/tmp", "left over");
         return outcome(replaceWithSymlink("t", d + "/new", d + "/tmp"), d);
     },
     "ok", kPlanted + " new->t"},
    {"ReplaceDirectoryWithLink",
     [](auto d) { return outcome(replaceWithSymlink("t", d + "/empty", d + "/tmp"), d); },
     "rename D/tmp D/empty: is a directory", kPlanted},
    {"ReplaceWithLinkThroughFile",
     [](auto d) { return outcome(replaceWithSymlink("t", d + "/x", d + "/file/tmp"), d); },
     "symlink t D/file/tmp: not a directory", kPlanted},
};

// A fresh directory with the planted entries (a TempRoot: host paths play no part here).
class FsDir : public ::testing::Test {
  protected:
    void SetUp() override {
        plant(dir_);
        ASSERT_EQ(listing(dir_), kPlanted);
    }
    testing::TempRoot root_;
    const std::string dir_ = root_.root();
};

class FsEntries : public FsDir, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(FsEntries, OutcomeAndWhatIsLeft) {
    const EntryCase& c = GetParam();
    EXPECT_EQ(c.run(dir_), c.want);
    EXPECT_EQ(listing(dir_), c.left);
}

INSTANTIATE_TEST_SUITE_P(Fs, FsEntries, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<EntryCase>& info) {
                             return info.param.name;
                         });

// listing() as the door reads it (a plan's overlay included): the same words.
void doorWords(const std::string& dir, const std::string& rel, std::vector<std::string>& words) {
    Result<std::vector<DirEntry>> entries = listDirectory(rel.empty() ? dir : dir + "/" + rel);
    ASSERT_TRUE(entries) << entries.error().text();
    for (const DirEntry& e : *entries) {
        std::string name = rel.empty() ? e.name : rel + "/" + e.name;
        std::string path = dir + "/" + name;
        struct stat st {};
        EXPECT_EQ(statPath(path, st, false), 0) << path;
        if (S_ISLNK(st.st_mode)) {
            words.push_back(name + "->" + readLink(path).value_or("?"));
        } else if (e.isDirectory) {
            words.push_back(name + "/");
            doorWords(dir, name, words);
        } else {
            words.push_back(name + "=" + readFile(path).value_or("?"));
        }
    }
}

std::string doorListing(const std::string& dir) {
    std::vector<std::string> words;
    doorWords(dir, "", words);
    std::sort(words.begin(), words.end());
    std::string out;
    for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// Under a plan's overlay every operation gives the same outcome and leaves, as the door reads
// it, the same entries as on the host; the host keeps every planted entry and gains none of
// the operation's own.
TEST_P(FsEntries, SameUnderAPlanOverlayWithTheHostUntouched) {
    const EntryCase& c = GetParam();
    FsOverlay overlay;
    FsOverlay* before = setFsOverlay(&overlay);
    std::string got = c.run(dir_);
    std::string seen = doorListing(dir_);
    setFsOverlay(before);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(seen, c.left);
    std::vector<std::string> host = words(listing(dir_));
    for (const std::string& w : words(kPlanted))
        EXPECT_NE(std::find(host.begin(), host.end(), w), host.end()) << "lost on the host: " << w;
    std::vector<std::string> planted = words(kPlanted);
    for (const std::string& w : words(c.left)) {
        if (std::find(planted.begin(), planted.end(), w) != planted.end()) continue;
        EXPECT_EQ(std::find(host.begin(), host.end(), w), host.end()) << "made on the host: " << w;
    }
}

mode_t modeOf(const std::string& path, bool follow = true) {
    struct stat sb {};
    EXPECT_EQ(follow ? ::stat(path.c_str(), &sb) : ::lstat(path.c_str(), &sb), 0) << path;
    return sb.st_mode & 07777;
}

// The bits are set whatever the umask, through a link to its target; errors name chmod.
TEST_F(FsDir, SetModeIgnoresUmaskAndFollowsLinks) {
    mode_t old = ::umask(0077);
    Status dirMode = setMode(dir_ + "/empty", 0777);
    Status viaLink = setMode(dir_ + "/link", 0604);
    Status missing = setMode(dir_ + "/none", 0644);
    ::umask(old);
    EXPECT_EQ(outcome(dirMode, dir_), "ok");
    EXPECT_EQ(modeOf(dir_ + "/empty"), 0777u);
    EXPECT_EQ(outcome(viaLink, dir_), "ok");
    EXPECT_EQ(modeOf(dir_ + "/file"), 0604u);
    EXPECT_EQ(outcome(missing, dir_), "chmod D/none: no such file or directory");
}

// The owner of the link itself changes, not its target's.
TEST_F(FsDir, SetOwnerDoesNotFollowLinks) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing an owner needs root";
    struct stat before {};
    ASSERT_EQ(::stat((dir_ + "/file").c_str(), &before), 0);
    EXPECT_EQ(outcome(setOwner(dir_ + "/link", 4321, 4322), dir_), "ok");
    struct stat link {
    }, target{};
    ASSERT_EQ(::lstat((dir_ + "/link").c_str(), &link), 0);
    ASSERT_EQ(::stat((dir_ + "/file").c_str(), &target), 0);
    EXPECT_EQ(link.st_uid, 4321u);
    EXPECT_EQ(link.st_gid, 4322u);
    EXPECT_EQ(target.st_uid, before.st_uid);
    EXPECT_EQ(target.st_gid, before.st_gid);
    EXPECT_EQ(outcome(setOwner(dir_ + "/none", 1, 1), dir_),
              "lchown D/none: no such file or directory");
}

// A new file opens for reading and writing with the mode less umask; anything at the path, a
// dangling link included, is EEXIST and stays as it was.
TEST_F(FsDir, CreateExclusiveOnlyWhereNothingStands) {
    mode_t old = ::umask(0022);
    std::expected<int, int> fd = createExclusive(dir_ + "/lock", 0640);
    ::umask(old);
    ASSERT_TRUE(fd) << fd.error();
    ASSERT_EQ(::write(*fd, "42\n", 3), 3);
    char back[3] = {};
    EXPECT_EQ(::pread(*fd, back, sizeof back, 0), 3);  // opened for reading too
    ::close(*fd);
    EXPECT_EQ(std::string(back, 3), "42\n");
    EXPECT_EQ(modeOf(dir_ + "/lock"), 0640u & ~0022u);

    struct Case {
        std::string path;
        int err;
    };
    for (const Case& c : {Case{"lock", EEXIST}, Case{"dangling", EEXIST}, Case{"empty", EEXIST},
                          Case{"file/x", ENOTDIR}, Case{"none/x", ENOENT}}) {
        SCOPED_TRACE(c.path);
        std::expected<int, int> again = createExclusive(dir_ + "/" + c.path, 0600);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), c.err);
    }
    EXPECT_EQ(listing(dir_), kPlanted + " lock=42\n");
}

// On a read-only file system every change fails with the system's text, and nothing changes.
TEST(FsEntriesReadOnly, EveryChangeReportsTheFileSystem) {
    auto result = testing::runOnSmallTmpfs(1 << 20, [](const std::string& dir) -> std::string {
        plant(dir);
        if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            return "remount read-only failed";
        const std::string ro = ": read-only file system";
        std::vector<std::pair<std::string, std::string>> got = {
            {outcome(removeFile(dir + "/file"), dir), "remove D/file" + ro},
            {outcome(removeFileOrEmptyDirectory(dir + "/empty"), dir), "remove D/empty" + ro},
            {outcome(removeTree(dir + "/dir"), dir), "unlinkat D/dir" + ro},
            {outcome(renameFile(dir + "/file", dir + "/moved"), dir), "rename D/file D/moved" + ro},
            {outcome(createSymlink("t", dir + "/new"), dir), "symlink t D/new" + ro},
            {outcome(replaceWithSymlink("t", dir + "/file", dir + "/tmp"), dir),
             "symlink t D/tmp" + ro},
            {outcome(setMode(dir + "/file", 0600), dir), "chmod D/file" + ro},
            {outcome(setOwner(dir + "/file", 1, 1), dir), "lchown D/file" + ro},
            {errnoOf(createExclusive(dir + "/lock", 0600)), errnoText(EROFS)},
        };
        std::string why;
        for (const auto& [have, want] : got)
            if (have != want) why += "got \"" + have + "\", want \"" + want + "\"\n";
        if (listing(dir) != kPlanted) why += "changed: " + listing(dir) + "\n";
        return why;
    });
    if (!result.ran) GTEST_SKIP() << result.message;
    EXPECT_EQ(result.message, "");
}

}  // namespace
}  // namespace kvar
