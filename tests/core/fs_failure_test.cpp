// The atomic writer's failure paths on their own: whichever step fails, the temporary file goes
// and whatever stood at the path before stays as it was.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "core/fs.h"
#include "support/full_disk.h"
#include "support/text_files.h"

namespace kvar {
namespace {

namespace fs = std::filesystem;
using testing::namesIn;
using testing::readText;
using testing::writeText;

struct AtomicFailure {
    const char* name;
    // Prepares `path` in `dir` so that the write fails; returns an empty text, or what went
    // wrong.
    std::function<std::string(const std::string& dir, const std::string& path)> prepare;
    // The error's first word (the failed step) and its end (the system's text).
    std::string step;
    std::string cause;
    // Checks that what stood at the path is untouched; empty text when it is.
    std::function<std::string(const std::string& path)> unchanged;
};

// gtest prints the case by its name, not as a byte dump.
void PrintTo(const AtomicFailure& c, std::ostream* os) {
    *os << c.name;
}

const std::string kOld(8192, 'o');
const std::string kNew(65536, 'n');

std::string oldFileKept(const std::string& path) {
    if (!fs::is_regular_file(path)) return "the old file is gone\n";
    std::string now = readText(path);
    return now == kOld ? "" : "old file changed (" + std::to_string(now.size()) + " bytes)\n";
}

const std::vector<AtomicFailure> kFailures = {
    {"WriteOnFullDisk",
     [](const std::string& dir, const std::string& path) {
         writeText(path, kOld);
         return testing::fillFileSystem(dir, 0);
     },
     "write", ": no space left on device", oldFileKept},
    {"RenameOntoNonEmptyDirectory",
     [](const std::string&, const std::string& path) {
         writeText(path + "/keep", "k");
         return std::string();
     },
     "rename", ": is a directory",
     [](const std::string& path) -> std::string {
         if (!fs::is_directory(path)) return "the directory is gone\n";
         std::vector<std::string> want = {"keep"};
         if (namesIn(path) != want || readText(path + "/keep") != "k")
             return "the directory's content changed\n";
         return "";
     }},
    // A mount point cannot be renamed over: the old file, bound onto itself, stays in place.
    {"RenameOntoMountPoint",
     [](const std::string&, const std::string& path) {
         writeText(path, kOld);
         if (::mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0)
             return "bind mount: " + std::string(std::strerror(errno));
         return std::string();
     },
     "rename", ": device or resource busy", oldFileKept},
};

class AtomicWriteFailure : public ::testing::TestWithParam<AtomicFailure> {};

TEST_P(AtomicWriteFailure, CleansUp) {
    const AtomicFailure& c = GetParam();
    // A small tmpfs in a private mount namespace: the disk can be filled, and bind mounts stay
    // in the child.
    auto result = testing::runOnSmallTmpfs(1 << 20, [&](const std::string& dir) -> std::string {
        const std::string path = dir + "/nginx.conf";
        if (std::string err = c.prepare(dir, path); !err.empty()) return "set-up: " + err;

        Status st = writeFileAtomic(path, kNew);

        if (!st) return "the write reported success";
        std::string why;
        const std::string& text = st->text();
        // "<step> <dir>/nginx.conf.tmp-...[ <path>]: <cause>": the temporary file sat beside
        // the target.
        if (!text.starts_with(c.step + " " + path + ".tmp-") || !text.ends_with(c.cause))
            why += "unexpected error: " + text + "\n";
        why += c.unchanged(path);
        if (namesIn(dir) != std::vector<std::string>{"nginx.conf"})
            why += "a temporary file was left behind\n";
        return why;
    });
    if (!result.ran) GTEST_SKIP() << result.message;
    EXPECT_EQ(result.message, "");
}

INSTANTIATE_TEST_SUITE_P(Fs, AtomicWriteFailure, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<AtomicFailure>& info) {
                             return std::string(info.param.name);
                         });

// The in-place writer opens the path itself, so a directory there fails it at the open, before
// anything was made.
TEST(InPlaceWriteFailure, NonEmptyDirectoryStaysAsItWas) {
    auto result = testing::runOnSmallTmpfs(1 << 20, [](const std::string& dir) -> std::string {
        const std::string path = dir + "/mime.types";
        writeText(path + "/keep", "k");
        Status st = writeFileInPlace(path, kNew);
        std::string why;
        if (!st || st->text() != "open " + path + ": is a directory")
            why += "unexpected result: " + (st ? st->text() : std::string("success")) + "\n";
        if (readText(path + "/keep") != "k") why += "the directory's content changed\n";
        if (namesIn(dir) != std::vector<std::string>{"mime.types"})
            why += "something was left beside the directory\n";
        return why;
    });
    if (!result.ran) GTEST_SKIP() << result.message;
    EXPECT_EQ(result.message, "");
}

}  // namespace
}  // namespace kvar
