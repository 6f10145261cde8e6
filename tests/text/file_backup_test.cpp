/*
 * Checks the backup that keeps the state of paths before a change and puts it back afterwards.
 * Each test follows the same order: set up a path, call keep(), change the path, call restore(),
 * then look at the result. The state covers bytes, mode bits, link targets and the absence of a
 * path. restore() returns a Status that is true on failure, and restoreBackups() undoes several
 * backups of one change together. The helpers look at links themselves where the kind of a path
 * matters, since a restored link and a restored file can read alike.
 */
#include "text/file_backup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace kvar {
namespace {

namespace fs = std::filesystem;

std::string readText(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The temporary stream is closed at the end of the statement, so the text is on the file before
// the next step. Truncating an existing file keeps its inode and mode, which the inode tests
// depend on.
void writeText(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::trunc) << text;
}

// lstat describes a link itself and not its target. The mask 07777 also keeps the setuid, setgid
// and sticky bits.
mode_t modeOf(const fs::path& p) {
    struct stat sb {};
    EXPECT_EQ(::lstat(p.c_str(), &sb), 0) << p;
    return sb.st_mode & 07777;
}

ino_t inodeOf(const fs::path& p) {
    struct stat sb {};
    EXPECT_EQ(::lstat(p.c_str(), &sb), 0) << p;
    return sb.st_ino;
}

class FileBackupTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Has to be a writable array: mkdtemp replaces the X characters in place with the name it
        // chose.
        char tmpl[] = "/tmp/kvar-backup-test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    // remove_all deletes links without following them, which matters because some cases link to
    // paths outside this directory.
    void TearDown() override { fs::remove_all(dir_); }
    std::string at(const std::string& name) const { return (dir_ / name).string(); }

    fs::path dir_;
};

// One path: how it stands before, what the change does to it, and what must hold after restore.
struct RestoreCase {
    std::string name;
    // Runs before keep(), so whatever it leaves is the state to return to. A case that does
    // nothing here stands for a path that was missing.
    std::function<void(const std::string&)> before;
    std::function<void(const std::string&)> change;
    std::function<void(const std::string&)> check;
};

TEST_F(FileBackupTest, PutsEachKindOfPathBackAsItWas) {
    const std::vector<RestoreCase> cases = {
        {"changed file gets its bytes and bits back",
         [](const std::string& p) {
             // chmod is not cut by the umask, so the kept mode is exactly 0640 under any mask.
             writeText(p, "old\ncontent\n");
             ::chmod(p.c_str(), 0640);
         },
         [](const std::string& p) {
             writeText(p, "new");
             ::chmod(p.c_str(), 0666);
         },
         [](const std::string& p) {
             EXPECT_EQ(readText(p), "old\ncontent\n");
             EXPECT_EQ(modeOf(p), 0640u);
         }},
        {"removed file comes back", [](const std::string& p) { writeText(p, "keep me"); },
         [](const std::string& p) { fs::remove(p); },
         [](const std::string& p) { EXPECT_EQ(readText(p), "keep me"); }},
        {"empty file stays empty after a change", [](const std::string& p) { writeText(p, ""); },
         [](const std::string& p) { writeText(p, "x"); },
         [](const std::string& p) {
             // readText would give an empty string for a missing file too, so kind and size are
             // checked instead.
             EXPECT_TRUE(fs::is_regular_file(p));
             EXPECT_EQ(fs::file_size(p), 0u);
         }},
        {"new file is removed", [](const std::string&) {},
         [](const std::string& p) { writeText(p, "created"); },
         [](const std::string& p) { EXPECT_FALSE(fs::exists(fs::symlink_status(p))); }},
        {"new link is removed", [](const std::string&) {},
         [](const std::string& p) { fs::create_symlink("../elsewhere", p); },
         [](const std::string& p) { EXPECT_FALSE(fs::exists(fs::symlink_status(p))); }},
        {"relinked link gets its old target",
         [](const std::string& p) { fs::create_symlink("../site-available/a.conf", p); },
         [](const std::string& p) {
             fs::remove(p);
             fs::create_symlink("/somewhere/else", p);
         },
         [](const std::string& p) {
             EXPECT_TRUE(fs::is_symlink(fs::symlink_status(p)));
             EXPECT_EQ(fs::read_symlink(p).string(), "../site-available/a.conf");
         }},
        {"dangling link stays a link, not its target",
         [](const std::string& p) { fs::create_symlink("missing-target", p); },
         [](const std::string& p) {
             // The link has to go first. Otherwise the write would follow it and create
             // missing-target, leaving the link as it was.
             fs::remove(p);
             writeText(p, "a file now");
         },
         [](const std::string& p) {
             EXPECT_TRUE(fs::is_symlink(fs::symlink_status(p)));
             EXPECT_EQ(fs::read_symlink(p).string(), "missing-target");
         }},
        {"file replaced by a link becomes the file again",
         [](const std::string& p) { writeText(p, "plain"); },
         [](const std::string& p) {
             // Here restore() must replace the link and not write through it, or the old text
             // would be aimed at the link's target.
             fs::remove(p);
             fs::create_symlink("/etc/hostname", p);
         },
         [](const std::string& p) {
             EXPECT_FALSE(fs::is_symlink(fs::symlink_status(p)));
             EXPECT_EQ(readText(p), "plain");
         }},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const RestoreCase& c = cases[i];
        SCOPED_TRACE(c.name);
        // Each case has its own path, so what one leaves behind cannot become the starting state
        // of the next.
        std::string path = at("case" + std::to_string(i));
        c.before(path);
        FileBackup backup;
        backup.keep(path);
        c.change(path);
        Status st = backup.restore();
        // The text after << is evaluated only when the expectation fails, that is when st holds an
        // error, so st-> is not used on an empty Status.
        EXPECT_FALSE(st) << st->text();
        c.check(path);
        // The list of kept paths outlives the restore, so a caller can still ask which paths were
        // involved.
        EXPECT_EQ(backup.keptPaths(), std::vector<std::string>{path});
    }
}

TEST_F(FileBackupTest, PathInItsKeptStateIsNotTouched) {
    std::string path = at("same.conf");
    writeText(path, "same");
    FileBackup backup;
    backup.keep(path);
    ino_t inode = inodeOf(path);
    EXPECT_FALSE(backup.restore());
    // A rewrite through a temporary file would have given a new inode.
    EXPECT_EQ(inodeOf(path), inode);
    EXPECT_EQ(readText(path), "same");
}

// Bind-mounted files must keep their inode, or the container would not see the old content.
TEST_F(FileBackupTest, InPlaceRestoreKeepsTheInodeAtomicRestoreReplacesIt) {
    std::string inPlace = at("nginx.conf"), atomic = at("site.conf");
    writeText(inPlace, "worker_processes 4;\n");
    writeText(atomic, "server {}\n");
    FileBackup backup;
    backup.keep(inPlace, FileBackup::Write::InPlace);
    backup.keep(atomic);
    ino_t inPlaceInode = inodeOf(inPlace);
    writeText(inPlace, "broken");
    writeText(atomic, "broken");
    // Read after the file was broken, but still the inode from before, as writeText truncates in
    // place. It stays in use until the replacement is renamed over it, so the new file cannot be
    // given the same number.
    ino_t atomicInode = inodeOf(atomic);

    EXPECT_FALSE(backup.restore());

    EXPECT_EQ(readText(inPlace), "worker_processes 4;\n");
    EXPECT_EQ(inodeOf(inPlace), inPlaceInode);
    EXPECT_EQ(readText(atomic), "server {}\n");
    EXPECT_NE(inodeOf(atomic), atomicInode);
    // No temporary file of the restore is left behind.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    // directory_iterator promises no order, so the names are sorted before the comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"nginx.conf", "site.conf"}));
}

TEST_F(FileBackupTest, PathKeptTwiceKeepsItsFirstState) {
    std::string path = at("twice");
    writeText(path, "first");
    FileBackup backup;
    backup.keep(path);
    writeText(path, "second");
    // Must change nothing: taking the state again would replace "first" by "second", and adding
    // the path again would list it twice.
    backup.keep(path);
    writeText(path, "third");
    EXPECT_FALSE(backup.restore());
    EXPECT_EQ(readText(path), "first");
    EXPECT_EQ(backup.keptPaths(), std::vector<std::string>{path});
}

// A path whose state could not be read fails the restore with its own error; the other paths
// are still put back.
TEST_F(FileBackupTest, UnkeepableStateIsReportedAndTheRestStillRestored) {
    std::string file = at("file"), dir = at("dir"), link = at("link");
    writeText(file, "old");
    fs::create_directory(dir);
    FileBackup backup;
    backup.keep(file);
    // A directory cannot be kept, yet keep() does not report that here; the error comes out of
    // restore().
    backup.keep(dir);
    backup.keep(link);
    writeText(file, "new");
    // One good path was kept before the directory and one after it. Whichever way restore() walks
    // the list, one of them is handled after the failing path, which shows that it goes on.
    fs::create_symlink("file", link);

    Status st = backup.restore();

    ASSERT_TRUE(st);
    // The path appears twice: first from the restore step, then from the error stored when the
    // directory was kept.
    EXPECT_EQ(st->text(), "восстановление " + dir + ": " + dir + ": не обычный файл");
    EXPECT_EQ(readText(file), "old");
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_EQ(backup.keptPaths(), (std::vector<std::string>{file, dir, link}));
}

TEST_F(FileBackupTest, MissingPathThatBecameADirectoryCannotBeRemoved) {
    std::string path = at("was-missing");
    FileBackup backup;
    backup.keep(path);
    fs::create_directory(path);
    Status st = backup.restore();
    ASSERT_TRUE(st);
    // The reason after the last colon is left open, because systems differ in the error they give
    // for removing a directory as a file.
    EXPECT_TRUE(st->text().starts_with("восстановление " + path + ": remove " + path + ": "))
        << st->text();
    EXPECT_TRUE(fs::is_directory(path));
}

// Several backups of one refused change: a path in two of them ends in the earlier one's state,
// and the paths come back in the order they were kept.
TEST_F(FileBackupTest, BackupsOfOneChangeRestoreLastFirst) {
    std::string shared = at("shared"), other = at("other");
    writeText(shared, "first");
    writeText(other, "other");
    std::vector<FileBackup> backups(2);
    backups[0].keep(shared);
    writeText(shared, "second");
    backups[1].keep(other);
    backups[1].keep(shared);
    writeText(shared, "third");
    writeText(other, "changed");

    // Restoring the last backup first sets shared to "second", and the earlier backup then sets it
    // to "first". The other order would end with "second", a state from the middle of the change.
    Result<std::vector<std::string>> paths = restoreBackups(backups);

    ASSERT_TRUE(paths) << paths.error().text();
    // shared appears twice, once for each backup that kept it; the lists are joined without
    // removing duplicates.
    EXPECT_EQ(*paths, (std::vector<std::string>{shared, other, shared}));
    EXPECT_EQ(readText(shared), "first");
    EXPECT_EQ(readText(other), "other");
}

// One backup that cannot be put back fails the whole, and the others are still restored.
TEST_F(FileBackupTest, BackupsOfOneChangeReportTheFirstFailure) {
    std::string file = at("file"), dir = at("was-missing");
    writeText(file, "old");
    std::vector<FileBackup> backups(2);
    backups[0].keep(file);
    backups[1].keep(dir);
    writeText(file, "new");
    // Makes the later backup fail, as it can remove a file but not a directory. Since that backup
    // is restored first, the old text in file shows that the earlier one still gets its turn.
    fs::create_directory(dir);

    Result<std::vector<std::string>> paths = restoreBackups(backups);

    ASSERT_FALSE(paths);
    EXPECT_TRUE(paths.error().text().starts_with("восстановление " + dir + ": "))
        << paths.error().text();
    EXPECT_EQ(readText(file), "old");
}

}  // namespace
}  // namespace kvar
