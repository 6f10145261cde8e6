/*
 * Checks the drain markers against real files in a temporary root: how marker text is parsed, how
 * markers are written, what is refused at a marker path and which markers a clean-up withdraws.
 * The fixture redirects KVAR_ROOT to the sandbox and stops the clock at 1700000000, so paths and
 * contents can be compared exactly. The parameterised suites take one table row per test, put the
 * row's files in place, call the drain function and compare its result, the files left behind or
 * the captured log. A log is captured from just before the call under test, so it holds that
 * call's lines alone.
 */
#include "drain/markers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "core/clock.h"
#include "support/binary_run.h"
#include "support/docker_standins.h"
#include "support/log_capture.h"
#include "support/text_files.h"

namespace kvar {
namespace {

namespace fs = std::filesystem;
using testing::EnvOverride;
using testing::LogCapture;
using testing::SandboxRoot;

// A clock standing at a chosen Unix second.
class FixedClock : public Clock {
  public:
    // setClock installs this object and hands back the clock it replaces, which the destructor
    // reinstalls. Clocks that overlap must therefore end in the reverse order of their creation,
    // or a destroyed one would be put back.
    explicit FixedClock(int64_t seconds) : previous_(setClock(this)) { set(seconds); }
    ~FixedClock() override { setClock(previous_); }
    void set(int64_t seconds) { now_ = time_point(std::chrono::seconds(seconds)); }
    time_point now() override { return now_; }
    // Returns at once and leaves now_ alone, so time moves only through set().
    void sleep(duration) override {}

  private:
    Clock* previous_;
    time_point now_{};
};

using testing::readText;

// Replaces any earlier content. The stream is a temporary, so the text is flushed and the file
// closed by the end of the statement, before the code under test reads it. The directory must
// already exist.
void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

// Every test works in a sandbox root with its own /tmp.
class MarkersTest : public ::testing::Test {
  protected:
    // Creates /tmp up front because neither writeText here nor the marking functions create a
    // missing directory.
    MarkersTest() : env_("KVAR_ROOT", root_.path()) { fs::create_directories(root_.at("/tmp")); }

    std::string tmp(const std::string& file) const { return root_.at("/tmp/" + file); }

    // The marker files in the sandbox's /tmp, sorted.
    std::vector<std::string> markers() const {
        std::vector<std::string> out;
        // Directory iteration has no defined order, hence the sort below; the expected lists are
        // compared element by element.
        for (const auto& e : fs::directory_iterator(root_.at("/tmp"))) {
            std::string name = e.path().filename().string();
            // rfind with position 0 can match only at the start, which makes this a prefix test.
            if (name.rfind("kvar-", 0) == 0) out.push_back(name);
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    // The order of these members matters: env_ needs the root's path when it is built, and being
    // destroyed first it restores KVAR_ROOT before root_ goes.
    SandboxRoot root_;
    EnvOverride env_;
    FixedClock clock_{1700000000};
};

// ---- Parsing ---------------------------------------------------------------------------------

struct ContentCase {
    const char* name;
    const char* content;
    // Rows with valid false expect the other fields at 0 and false, so a rejected text must not
    // leave a half-parsed time behind.
    bool valid;
    int64_t timestamp;
    bool migration;
};

// Blanks are trimmed from the ends of the whole text, not around the comma: " 42,false\n" is read
// as 42, but "42, true" leaves a flag of " true", which is not exactly "true" and so means
// scaling. An odd flag never invalidates a marker; an odd time does. The time must fit a signed
// 64-bit integer: 9223372036854775807 is accepted and the next number up is rejected.
const ContentCase kContainerCases[] = {
    {"migration", "42,true", true, 42, true},
    {"scaling_with_blanks_around", " 42,false\n", true, 42, false},
    {"no_comma_is_scaling", "42", true, 42, false},
    {"upper_case_true_is_scaling", "42,TRUE", true, 42, false},
    {"blank_before_true_is_scaling", "42, true", true, 42, false},
    {"empty_flag_is_scaling", "42,", true, 42, false},
    {"pieces_after_the_flag_ignored", "42,true,later", true, 42, true},
    {"crlf_and_tabs_trimmed", "\t1700000000,true\r\n", true, 1700000000, true},
    {"unicode_blanks_trimmed", "\u00a042,true\u2003", true, 42, true},
    {"plus_sign", "+42,true", true, 42, true},
    {"negative", "-5,false", true, -5, false},
    {"largest", "9223372036854775807,true", true, INT64_MAX, true},
    {"smallest", "-9223372036854775808", true, INT64_MIN, false},
    {"overflow", "9223372036854775808,true", false, 0, false},
    {"underflow", "-9223372036854775809", false, 0, false},
    {"letters", "abc,true", false, 0, false},
    {"empty", "", false, 0, false},
    {"blank_only", " \n", false, 0, false},
    {"inner_blank", "4 2,true", false, 0, false},
    {"sign_only", "+,true", false, 0, false},
    {"two_signs", "+-5", false, 0, false},
    {"empty_time", ",true", false, 0, false},
    {"fraction", "42.5,true", false, 0, false},
};

// A front marker holds a time and nothing else, so a comma makes it invalid: "42,true" is good for
// a container and rejected here. The migration column is unused in these rows.
const ContentCase kFrontCases[] = {
    {"plain", "42", true, 42, false},
    {"newline", "42\n", true, 42, false},
    {"negative", "-3", true, -3, false},
    {"container_style_is_invalid", "42,true", false, 0, false},
    {"trailing_comma", "42,", false, 0, false},
    {"empty", "", false, 0, false},
    {"letters", "x42", false, 0, false},
    {"overflow", "99999999999999999999", false, 0, false},
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in
// failures instead of the raw bytes of the struct.
void PrintTo(const ContentCase& c, std::ostream* os) {
    *os << c.name;
}

// The name becomes the last part of the test's name, as in
// Drain/ContainerMarkerContent.Parses/migration. GoogleTest allows only letters, digits and
// underscores there and needs each name to be unique in its suite.
std::string caseName(const ::testing::TestParamInfo<ContentCase>& info) {
    return info.param.name;
}

class ContainerMarkerContent : public MarkersTest,
                               public ::testing::WithParamInterface<ContentCase> {};

// Parses the content, and reading the marker file gives the same.
TEST_P(ContainerMarkerContent, Parses) {
    const ContentCase& c = GetParam();
    ContainerDrainInfo parsed = parseContainerDrainMarker(c.content);
    EXPECT_EQ(parsed.Valid, c.valid);
    EXPECT_EQ(parsed.Timestamp, c.timestamp);
    EXPECT_EQ(parsed.Migration, c.migration);

    // The marker's file name is "kvar-drain-" followed by the full container name. This second
    // round shows that the reader finds the file under KVAR_ROOT and loses nothing of the text,
    // such as a trailing newline or an empty content.
    writeText(tmp("kvar-drain-kvar_acme_001"), c.content);
    ContainerDrainInfo read = getContainerDrainInfo("kvar_acme_001");
    EXPECT_EQ(read.Valid, c.valid);
    EXPECT_EQ(read.Timestamp, c.timestamp);
    EXPECT_EQ(read.Migration, c.migration);
}

INSTANTIATE_TEST_SUITE_P(Drain, ContainerMarkerContent, ::testing::ValuesIn(kContainerCases),
                         caseName);

class FrontMarkerContent : public MarkersTest, public ::testing::WithParamInterface<ContentCase> {};

// Parses the content, and reading the marker file gives the same.
TEST_P(FrontMarkerContent, Parses) {
    const ContentCase& c = GetParam();
    AngieDrainInfo parsed = parseAngieDrainMarker(c.content);
    EXPECT_EQ(parsed.Valid, c.valid);
    EXPECT_EQ(parsed.Timestamp, c.timestamp);

    // Front markers are named after the client title, not after a container.
    writeText(tmp("kvar-angie-drain-acme"), c.content);
    AngieDrainInfo read = getAngieConfigDrainTimestamp("acme");
    EXPECT_EQ(read.Valid, c.valid);
    EXPECT_EQ(read.Timestamp, c.timestamp);
}

INSTANTIATE_TEST_SUITE_P(Drain, FrontMarkerContent, ::testing::ValuesIn(kFrontCases), caseName);

// ---- Writing ---------------------------------------------------------------------------------

TEST_F(MarkersTest, MarkingWritesTimeAndKindAndRestartsTheTimeOut) {
    // A Status that converts to true carries an error, so ASSERT_FALSE means that the write
    // succeeded.
    ASSERT_FALSE(markContainerForDrain("kvar_shop_007", true));
    EXPECT_EQ(readText(tmp("kvar-drain-kvar_shop_007")), "1700000000,true");

    // Marking again replaces both time and kind: "1700000000,true" becomes "1700000500,false", so
    // the time-out counts from the later call.
    clock_.set(1700000500);
    ASSERT_FALSE(markContainerForDrain("kvar_shop_007", false));
    EXPECT_EQ(readText(tmp("kvar-drain-kvar_shop_007")), "1700000500,false");
    ContainerDrainInfo info = getContainerDrainInfo("kvar_shop_007");
    EXPECT_TRUE(info.Valid);
    EXPECT_EQ(info.Timestamp, 1700000500);
    EXPECT_FALSE(info.Migration);

    ASSERT_FALSE(markAngieConfigForDrain("shop"));
    EXPECT_EQ(readText(tmp("kvar-angie-drain-shop")), "1700000500");
    AngieDrainInfo front = getAngieConfigDrainTimestamp("shop");
    EXPECT_TRUE(front.Valid);
    EXPECT_EQ(front.Timestamp, 1700000500);

    // The umask can be read only by setting it, so it is set to 0 and put back at once.
    mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat st {};
    ASSERT_EQ(::stat(tmp("kvar-drain-kvar_shop_007").c_str(), &st), 0);
    // The mode is requested as 0644 and narrowed by the umask: 022 leaves 0644, while 077 gives
    // 0600.
    EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
}

TEST_F(MarkersTest, MissingMarkersAreInvalidAMissingDirectoryFailsTheWrite) {
    EXPECT_FALSE(getContainerDrainInfo("kvar_acme_001").Valid);
    EXPECT_FALSE(getAngieConfigDrainTimestamp("acme").Valid);
    // With the directory gone the write must fail with an error naming the full path, and not
    // create the directory itself.
    fs::remove_all(root_.at("/tmp"));
    Status err = markContainerForDrain("kvar_acme_001", false);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(),
              "open " + tmp("kvar-drain-kvar_acme_001") + ": no such file or directory");
}

// ---- Untrusted files at marker paths ---------------------------------------------------------

struct PlantCase {
    const char* name;
    // Puts something at `path`; `target` is a file outside /tmp holding a valid marker text.
    std::function<void(const std::string& path, const std::string& target)> plant;
    // The text expected in parentheses in the refusal message.
    const char* reason;
};

// Each row leaves something other than a singly linked regular file of the running user at the
// marker path. The hard link counts 2 because the target and the marker path name the same file.
// The FIFO has no writer, so a plain blocking open for reading would hang the test instead of
// failing it.
const PlantCase kPlants[] = {
    {"symlink_to_a_file",
     [](const std::string& p, const std::string& t) { fs::create_symlink(t, p); },
     "символическая ссылка"},
    {"dangling_symlink",
     [](const std::string& p, const std::string& t) { fs::create_symlink(t + ".none", p); },
     "символическая ссылка"},
    {"directory", [](const std::string& p, const std::string&) { fs::create_directory(p); },
     "не обычный файл"},
    {"fifo", [](const std::string& p, const std::string&) { ::mkfifo(p.c_str(), 0644); },
     "не обычный файл"},
    {"hard_link", [](const std::string& p, const std::string& t) { fs::create_hard_link(t, p); },
     "жёстких ссылок на файл: 2"},
    {"foreign_owner",
     [](const std::string& p, const std::string&) {
         // The content is a valid container marker, so for that kind the owner alone can make it
         // invalid.
         writeText(p, "42,true");
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
     },
     "владелец uid 65534, а не 0"},
};

void PrintTo(const PlantCase& c, std::ostream* os) {
    *os << c.name;
}

class PlantedMarker : public MarkersTest, public ::testing::WithParamInterface<PlantCase> {};

// Something other than a plain file of ours at the marker path reads as invalid, and writing a
// marker never goes through it.
TEST_P(PlantedMarker, InvalidNeverWrittenThrough) {
    const PlantCase& c = GetParam();
    // Only root may give a file to another user. The expected text of that row names uid 0 as the
    // right owner, which also holds only when the test runs as root.
    if (::geteuid() != 0 && std::string(c.name) == "foreign_owner")
        GTEST_SKIP() << "needs root to give a file away";
    // Both kinds of marker go through the same steps, each with its own path, writer and reader.
    struct {
        std::string path;
        std::function<Status()> mark;
        std::function<bool()> valid;
    } markers[] = {
        {tmp("kvar-drain-kvar_acme_001"),
         [] { return markContainerForDrain("kvar_acme_001", true); },
         [] { return getContainerDrainInfo("kvar_acme_001").Valid; }},
        {tmp("kvar-angie-drain-acme"), [] { return markAngieConfigForDrain("acme"); },
         [] { return getAngieConfigDrainTimestamp("acme").Valid; }},
    };
    for (auto& m : markers) {
        SCOPED_TRACE(m.path);
        // Builds a path beside /tmp rather than in it by swapping the leading "<root>/tmp" for
        // "<root>". It stays within the sandbox tree, as the hard link row needs both names on one
        // file system.
        std::string target = m.path + ".target";
        target.replace(0, root_.at("/tmp").size(), root_.path());
        writeText(target, "42,true");
        c.plant(m.path, target);
        EXPECT_FALSE(m.valid());
        Status err = m.mark();
        ASSERT_TRUE(err);
        EXPECT_EQ(err->text(),
                  "небезопасный маркер drain " + m.path + " (" + c.reason + "), запись отменена");
        EXPECT_EQ(readText(target), "42,true");
        // Still invalid after the refused write: what was planted has not been replaced by a fresh
        // marker.
        EXPECT_FALSE(m.valid());
    }
}

INSTANTIATE_TEST_SUITE_P(Drain, PlantedMarker, ::testing::ValuesIn(kPlants),
                         [](const ::testing::TestParamInfo<PlantCase>& i) { return i.param.name; });

// With a count of 2, the target's "42,true" would be a stale migration marker if it were read
// through the link, and would be withdrawn. Each refused link gets one warning, and neither is
// counted, so the summary reports that nothing stale was found.
TEST_F(MarkersTest, CleaningLeavesAPlantedLinkAndItsTargetAlone) {
    std::string target = root_.at("/precious");
    writeText(target, "42,true");
    fs::create_symlink(target, tmp("kvar-drain-kvar_acme_001"));
    fs::create_symlink(target, tmp("kvar-angie-drain-acme"));
    ClientInfo client;
    client.ClientTitle = "acme";
    client.ContainersCount = 2;
    LogCapture log;
    cleanStaleDrainMarkers(client);
    auto untrusted = [&](const std::string& file) {
        return "  ⚠ Маркер drain \"" + tmp(file) +
               "\" не принят (символическая ссылка), считается отсутствующим";
    };
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"  → Проверка и очистка устаревших маркеров drain для acme",
                                        untrusted("kvar-drain-kvar_acme_001"),
                                        untrusted("kvar-angie-drain-acme"),
                                        "  ✓ Устаревших маркеров drain не найдено"}));
    EXPECT_TRUE(fs::is_symlink(tmp("kvar-drain-kvar_acme_001")));
    EXPECT_TRUE(fs::is_symlink(tmp("kvar-angie-drain-acme")));
    EXPECT_EQ(readText(target), "42,true");
}

// ---- Withdrawing stale marks -----------------------------------------------------------------

struct CleanCase {
    const char* name;
    int64_t containersCount;
    std::vector<std::pair<std::string, std::string>> files;  // marker file, content
    // Must be listed in sorted order, because markers() sorts what it finds.
    std::vector<std::string> left;                           // marker files afterwards
    std::vector<std::string> lines;                          // log after the opening line
};

// A scaling marker goes when its container is within the client's count again: at a count of 2,
// number 002 goes and 003 stays, and at 0 even 001 stays. A migration marker goes even above the
// count, as 015 does. Unreadable container markers stay, while the front marker goes whatever it
// holds. The times of 100 are long overdue at the fixture's clock, yet some markers stay, so being
// overdue is no reason to withdraw one.
const CleanCase kCleanCases[] = {
    {"no_markers", 2, {}, {}, {"  ✓ Устаревших маркеров drain не найдено"}},
    {"scaling_within_count_removed_above_kept",
     2,
     {{"kvar-drain-kvar_acme_002", "100,false"}, {"kvar-drain-kvar_acme_003", "100,false"}},
     {"kvar-drain-kvar_acme_003"},
     {"  ✓ Удалён устаревший маркер drain для контейнера kvar_acme_002 (масштабирование отменено)",
      "  ✓ Очищено устаревших маркеров: контейнеры=1, конфиг Angie=false"}},
    {"migration_removed_whatever_the_number",
     2,
     {{"kvar-drain-kvar_acme_001", "100,true"}, {"kvar-drain-kvar_acme_015", "100,true"}},
     {},
     {"  ✓ Удалён устаревший маркер drain для контейнера kvar_acme_001 (миграция отменена)",
      "  ✓ Удалён устаревший маркер drain для контейнера kvar_acme_015 (миграция отменена)",
      "  ✓ Очищено устаревших маркеров: контейнеры=2, конфиг Angie=false"}},
    {"number_21_never_looked_at",
     2,
     {{"kvar-drain-kvar_acme_021", "100,true"}},
     {"kvar-drain-kvar_acme_021"},
     {"  ✓ Устаревших маркеров drain не найдено"}},
    {"invalid_marker_kept_and_not_counted",
     2,
     {{"kvar-drain-kvar_acme_001", "abc,true"}, {"kvar-drain-kvar_acme_002", ""}},
     {"kvar-drain-kvar_acme_001", "kvar-drain-kvar_acme_002"},
     {"  ✓ Устаревших маркеров drain не найдено"}},
    {"front_marker_removed_whatever_its_content",
     1,
     {{"kvar-angie-drain-acme", "garbage"}},
     {},
     {"  ✓ Удалён устаревший маркер drain для конфига Angie (миграция отменена)",
      "  ✓ Очищено устаревших маркеров: контейнеры=0, конфиг Angie=true"}},
    {"other_clients_untouched",
     3,
     {{"kvar-drain-kvar_acme_001", "100,false"},
      {"kvar-drain-kvar_acme2_001", "100,true"},
      {"kvar-drain-kvar_other_001", "100,true"},
      {"kvar-angie-drain-acme", "100"},
      {"kvar-angie-drain-other", "100"}},
     {"kvar-angie-drain-other", "kvar-drain-kvar_acme2_001", "kvar-drain-kvar_other_001"},
     {"  ✓ Удалён устаревший маркер drain для контейнера kvar_acme_001 (масштабирование отменено)",
      "  ✓ Удалён устаревший маркер drain для конфига Angie (миграция отменена)",
      "  ✓ Очищено устаревших маркеров: контейнеры=1, конфиг Angie=true"}},
    {"count_zero_keeps_scaling_markers",
     0,
     {{"kvar-drain-kvar_acme_001", "100,false"}},
     {"kvar-drain-kvar_acme_001"},
     {"  ✓ Устаревших маркеров drain не найдено"}},
};

void PrintTo(const CleanCase& c, std::ostream* os) {
    *os << c.name;
}

class CleanStale : public MarkersTest, public ::testing::WithParamInterface<CleanCase> {};

// Removes only the markers that no longer apply, and says so.
TEST_P(CleanStale, Cleans) {
    const CleanCase& c = GetParam();
    for (const auto& [file, content] : c.files) writeText(tmp(file), content);
    ClientInfo client;
    client.ClientTitle = "acme";
    client.ContainersCount = c.containersCount;
    LogCapture log;

    cleanStaleDrainMarkers(client);

    std::vector<std::string> expected{"  → Проверка и очистка устаревших маркеров drain для acme"};
    // The opening line is the same for each row; appending the row's lines makes the comparison
    // cover the whole log and its order.
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(log.lines(), expected);
    EXPECT_EQ(markers(), c.left);
}

INSTANTIATE_TEST_SUITE_P(Drain, CleanStale, ::testing::ValuesIn(kCleanCases),
                         [](const ::testing::TestParamInfo<CleanCase>& i) { return i.param.name; });

}  // namespace
}  // namespace kvar
