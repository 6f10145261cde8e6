#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/fs.h"
#include "support/full_disk.h"
#include "support/text_files.h"

namespace kvar {
namespace {

namespace fs = std::filesystem;
using testing::fillFileSystem;
using testing::namesIn;
using testing::runOnSmallTmpfs;

constexpr size_t kFsSize = 1 << 20;

std::string readText(const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

ino_t inodeOf(const std::string& p) {
    struct stat sb {};
    return ::stat(p.c_str(), &sb) == 0 ? sb.st_ino : 0;
}

// One write on a full tmpfs: the file as it stands before (empty text: no file), the content
// written, how much space is left free, and whether the write must succeed.
struct FullDiskCase {
    std::string name;
    std::string oldText;
    bool oldExists;
    std::string newText;
    size_t leaveFree;
    bool wantSuccess;
};

void PrintTo(const FullDiskCase& c, std::ostream* os) {
    *os << c.name;
}

std::string caseName(const ::testing::TestParamInfo<FullDiskCase>& info) {
    return info.param.name;
}

const std::vector<FullDiskCase> kCases = {
    {"GrowOnFullDisk", std::string(8192, 'o'), true, std::string(65536, 'n'), 0, false},
    {"GrowWithTooLittleRoom", std::string(8192, 'o'), true, std::string(65536, 'n'), 16384, false},
    {"NewFileOnFullDisk", "", false, std::string(65536, 'n'), 0, false},
    {"ShrinkOnFullDisk", std::string(65536, 'o'), true, std::string(4096, 'n'), 0, true},
    {"GrowWithEnoughRoom", std::string(8192, 'o'), true, std::string(65536, 'n'), 262144, true},
};

// Runs one case of one writer on a fresh full tmpfs; the installed file must be the old one or
// the new one, whole, and nothing else may be left in the directory.
void runCase(const FullDiskCase& c, bool inPlace) {
    auto result = runOnSmallTmpfs(kFsSize, [&](const std::string& dir) -> std::string {
        std::string path = dir + "/nginx.conf";
        if (c.oldExists) std::ofstream(path) << c.oldText;
        ino_t inode = inodeOf(path);
        if (std::string err = fillFileSystem(dir, c.leaveFree); !err.empty()) return err;

        Status st = inPlace ? writeFileInPlace(path, c.newText) : writeFileAtomic(path, c.newText);

        std::string why;
        if (c.wantSuccess && st) why += "write failed: " + st->text() + "\n";
        if (!c.wantSuccess && !st) why += "write reported success on a full disk\n";
        if (st && st->text().find("no space left on device") == std::string::npos)
            why += "error does not name the cause: " + st->text() + "\n";
        bool exists = fs::exists(path);
        std::string now = exists ? readText(path) : "";
        if (st) {
            if (exists != c.oldExists || now != c.oldText)
                why += "the old file is not intact (" + std::to_string(now.size()) + " bytes)\n";
        } else if (now != c.newText) {
            why += "the new content is not whole (" + std::to_string(now.size()) + " bytes)\n";
        }
        if (inPlace && c.oldExists && inodeOf(path) != inode)
            why += "the in-place write changed the inode\n";
        std::vector<std::string> want;
        if (exists) want.push_back("nginx.conf");
        if (namesIn(dir) != want) why += "a temporary file was left behind\n";
        return why;
    });
    if (!result.ran) GTEST_SKIP() << result.message;
    EXPECT_EQ(result.message, "");
}

class InPlaceFullDisk : public ::testing::TestWithParam<FullDiskCase> {};
TEST_P(InPlaceFullDisk, OldOrNewWhole) {
    runCase(GetParam(), true);
}
INSTANTIATE_TEST_SUITE_P(Cases, InPlaceFullDisk, ::testing::ValuesIn(kCases), caseName);

class AtomicFullDisk : public ::testing::TestWithParam<FullDiskCase> {};
TEST_P(AtomicFullDisk, OldOrNewWhole) {
    FullDiskCase c = GetParam();
    // A rename needs a whole new copy: shrinking on a full disk fails here, and must fail cleanly.
    if (c.name == "ShrinkOnFullDisk") c.wantSuccess = false;
    runCase(c, false);
}
INSTANTIATE_TEST_SUITE_P(Cases, AtomicFullDisk, ::testing::ValuesIn(kCases), caseName);

}  // namespace
}  // namespace kvar
