/*
 * Exercises the site file writer on a small tmpfs, first with no space left and then with the
 * space given back. The work runs in a callback that collects broken expectations as lines of
 * text; the test then compares that text with the empty string, or skips when the run is reported
 * as not done. Both writes aim at the same site in the same directory, so the second starts from
 * what the failed one left.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/full_disk.h"
#include "support/text_files.h"
#include "sw/client.h"
#include "sw/site_content.h"

namespace kvar {
namespace {

namespace fs = std::filesystem;
using testing::fillFileSystem;
using testing::namesIn;
using testing::runOnSmallTmpfs;

// A missing file reads as an empty string, so a lost site file shows up below as a mismatch with
// the old text.
std::string readText(const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

ResourceData resource() {
    ResourceData r;
    r.L7ResourceID = 5;
    r.ServerName = "full.example.test";
    r.Origins = {{"192.0.2.1", 0, ""}};
    r.Settings.L7ResourceID = 5;
    return r;
}

// The site file writer on a full disk keeps the old site file whole, leaves no temporary file
// and enables nothing; with room it installs the new file whole.
TEST(SWSiteFileFullDisk, OldOrNewWhole) {
    auto result = runOnSmallTmpfs(1 << 20, [](const std::string& dir) -> std::string {
        const std::string available = dir + "/etc/solidwall-nginx/site-available";
        const std::string enabled = dir + "/etc/solidwall-nginx/site-enabled";
        fs::create_directories(available);
        fs::create_directories(enabled);
        const std::string name = "solidwall-acme-5.conf";
        const std::string path = available + "/" + name;
        const std::string oldText = "# an earlier site file\n";
        std::ofstream(path) << oldText;
        Config cfg;
        // Rendered in memory before the disk is full. Its time line can differ from that of the
        // file written later, hence sameSiteContent below instead of a plain comparison.
        StringBufferWriter expected;
        if (Status st = writeSWConfigContent(expected, cfg, resource()))
            return "content: " + st->text();
        // The directories and the old file must exist before this point, since they need room
        // themselves.
        if (std::string err = fillFileSystem(dir, 0); !err.empty()) return err;
        std::string why;

        Result<bool> full = generateSWConfig("acme", cfg, resource());
        if (full) why += "the write was reported done on a full disk\n";
        if (!full && (!full.error().text().starts_with("запись конфига: write " + path + ".tmp") ||
                      !full.error().text().ends_with("no space left on device")))
            why += "unexpected error: " + full.error().text() + "\n";
        if (readText(path) != oldText) why += "the old site file is not intact\n";
        if (namesIn(available) != std::vector<std::string>{name})
            why += "a temporary file was left behind\n";
        if (!namesIn(enabled).empty()) why += "a site was enabled although nothing was written\n";

        fs::remove(dir + "/.filler");
        Result<bool> roomy = generateSWConfig("acme", cfg, resource());
        // A false value would mean "unchanged", which cannot hold here: the old file has only a
        // comment line.
        if (!roomy || !*roomy)
            why += "with room: " + (roomy ? std::string("unchanged") : roomy.error().text()) + "\n";
        if (!sameSiteContent(readText(path), expected.str()))
            why += "the new site file is not whole\n";
        if (namesIn(available) != std::vector<std::string>{name})
            why += "a temporary file was left behind with room\n";
        return why;
    });
    if (!result.ran) GTEST_SKIP() << result.message;
    EXPECT_EQ(result.message, "");
}

}  // namespace
}  // namespace kvar
