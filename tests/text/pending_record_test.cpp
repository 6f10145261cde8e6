#include "text/pending_record.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "support/log_capture.h"
#include "support/temp_root.h"
#include "support/text_files.h"

namespace kvar {
namespace {

namespace fs = std::filesystem;
using testing::readText;
using testing::writeText;

// What an earlier pass left decides what is owed; anything there that names no action owes the
// most a change could need.
TEST(PendingRecord, ReadsWhatAnEarlierPassLeft) {
    struct Case {
        const char* name;
        const char* left;  // nullptr: no record
        std::set<std::string> owed;
    };
    const Case cases[] = {
        {"nothing", nullptr, {}},
        {"one action", "reload\n", {"reload"}},
        {"two actions, blanks around", "  recreate \n\nreload", {"recreate", "reload"}},
        {"empty record", "", {"recreate"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempRoot root;
        const std::string path = root.root() + "/.pending";
        if (c.left) writeText(path, c.left);
        PendingRecord r(path, "recreate");
        EXPECT_EQ(r.foundAtStart(), c.left != nullptr);
        EXPECT_EQ(r.any(), !c.owed.empty());
        for (const char* action : {"recreate", "reload"})
            EXPECT_EQ(r.owes(action), c.owed.contains(action)) << action;
    }
}

// Recorded actions reach the file at once, sorted; cleared ones leave it, and the file goes
// with the last one.
TEST(PendingRecord, RecordAndClearKeepTheFileInStep) {
    testing::TempRoot root;
    const std::string path = root.root() + "/.pending";
    PendingRecord r(path, "recreate");
    ASSERT_EQ(r.record("reload"), std::nullopt);
    EXPECT_EQ(readText(path), "reload\n");
    ASSERT_EQ(r.record("recreate"), std::nullopt);
    EXPECT_EQ(readText(path), "recreate\nreload\n");
    r.clear("reload");
    EXPECT_EQ(readText(path), "recreate\n");
    r.clearAll();
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(r.any());

    // A record that cannot be written is an error, and nothing counts as recorded.
    fs::create_directories(path + "/in-the-way");
    testing::LogCapture quiet;
    Status st = r.record("reload");
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(st->text().starts_with("запись отметки о неприменённых изменениях: "))
        << st->text();
    EXPECT_FALSE(r.owes("reload"));
}

}  // namespace
}  // namespace kvar
