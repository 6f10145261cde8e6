/*
 * Checks how writeFileIfChanged behaves when no space is left. The body gets a directory on a
 * small file system, stores an old file, fills the rest, then tries a bigger, an equal and a
 * smaller content in that order. The checks append to one text instead of using gtest macros, and
 * the test passes when that text comes back empty.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/full_disk.h"
#include "support/log_capture.h"
#include "text/file_hash.h"

namespace kvar {
namespace {

namespace fs = std::filesystem;
using testing::fillFileSystem;
using testing::LogCapture;
using testing::runOnSmallTmpfs;

std::string readText(const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The change-detecting write on a full disk: a change that needs more space fails with the file
// system's error and keeps the old file whole; one that needs none goes through; the same
// content is still "unchanged".
TEST(WriteFileIfChangedFullDisk, OldOrNewWhole) {
    auto result = runOnSmallTmpfs(1 << 20, [](const std::string& dir) -> std::string {
        const std::string path = dir + "/mime.types";
        // The bigger text needs 114688 bytes more than the old one, which a full disk cannot give,
        // while the smaller one fits in the space the old file already holds.
        const std::string oldText(16384, 'o'), bigger(131072, 'b'), smaller(1000, 's');
        std::ofstream(path) << oldText;
        if (std::string err = fillFileSystem(dir, 0); !err.empty()) return err;
        std::string why;
        LogCapture logs;

        Result<bool> grow = writeFileIfChanged(path, bigger);
        if (grow) why += "a bigger content was reported written on a full disk\n";
        // The expected text names fallocate, so the failure has to come from reserving space,
        // before old bytes are overwritten.
        if (!grow && grow.error().text() != "fallocate " + path + ": no space left on device")
            why += "unexpected error: " + grow.error().text() + "\n";
        if (readText(path) != oldText) why += "the old file is not intact\n";
        // The change is logged even though the write then fails.
        if (!logs.has("    → Хеш изменился: old=" + getStringHash(oldText).substr(0, 8) +
                      "... new=" + getStringHash(bigger).substr(0, 8) + "..."))
            why += "the change line is missing: " + logs.text() + "\n";

        Result<bool> same = writeFileIfChanged(path, oldText);
        if (!same || *same) why += "the same content did not count as unchanged\n";

        Result<bool> shrink = writeFileIfChanged(path, smaller);
        if (!shrink || !*shrink)
            why += "a smaller content failed: " +
                   (shrink ? std::string("false") : shrink.error().text()) + "\n";
        if (readText(path) != smaller) why += "the smaller content is not whole\n";

        // Directory order is unspecified, hence the sort before comparing.
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        if (names != std::vector<std::string>{".filler", "mime.types"})
            why += "a temporary file was left behind\n";
        return why;
    });
    if (!result.ran) GTEST_SKIP() << result.message;
    EXPECT_EQ(result.message, "");
}

}  // namespace
}  // namespace kvar
