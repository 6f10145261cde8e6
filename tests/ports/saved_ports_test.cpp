/*
 * Checks how a container's host ports are written to .ports.json, read back and reused. The tests
 * move outward: first the JSON text alone, then saving to and loading from a directory under a
 * temp root, then resolving a client's whole plan, where saved files are tried first and the
 * allocator is the fallback. Log lines are compared word for word, so the Russian messages are
 * part of what is fixed here. In the resolving tests a fake command runner stands in for ss, and
 * its call count tells whether ports were allocated or reused.
 */
#include "ports/saved_ports.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/exec.h"
#include "core/fs.h"
#include "support/full_disk.h"
#include "support/log_capture.h"
#include "support/temp_root.h"
#include "support/text_files.h"

namespace kvar {
namespace {

using testing::LogCapture;
using testing::TempRoot;

using testing::readText;

// The path starts at the source tree, so the golden files are found from any working directory.
std::string golden(const std::string& name) {
    return readText(std::string(KVAR_SOURCE_DIR) + "/tests/ports/golden/" + name);
}

using testing::writeText;

// An empty port list means the default, 80 for HTTP and 443 for HTTPS, as the load tests below
// rely on. The id goes into both the resource and its settings, so the two agree whichever one the
// code reads.
ResourceData resource(int64_t id, std::vector<int64_t> http = {}, std::vector<int64_t> https = {}) {
    ResourceData r;
    r.L7ResourceID = id;
    r.Settings.L7ResourceID = id;
    r.Settings.CustomInputHTTPPorts = std::move(http);
    r.Settings.CustomInputHTTPSPorts = std::move(https);
    return r;
}

// Answers every command as an `ss -tuln` with nothing in use, and counts the calls.
class CountingSS : public CommandRunner {
  public:
    // One allocation costs one call however many containers it covers, so a count that stays at 1
    // after a second resolve proves that the saved ports were reused.
    int calls = 0;
    CommandResult run(const Command&) override {
        ++calls;
        return {};
    }
};

// Installs the counting runner for as long as the object lives and then puts back the one before
// it. The destructor body runs before the members go, so the global runner never points at a
// destroyed `ss`.
class SSScope {
  public:
    SSScope() : previous_(setCommandRunner(&ss)) {}
    ~SSScope() { setCommandRunner(previous_); }
    CountingSS ss;

  private:
    CommandRunner* previous_;
};

// ---- the file text ----

SavedContainerPorts goldenData() {
    SavedContainerPorts s;
    s.ContainerNum = 2;
    // 443 stands after 8080 under HTTP, and 202 has no HTTPS ports, so the exact text comparison
    // also fixes the order of the keys and the look of an empty map.
    s.Resources = {{101, {{80, 18002}, {8080, 18003}, {443, 18004}}, {{443, 21002}, {8443, 21003}}},
                   {202, {{80, 18005}}, {}}};
    return s;
}

TEST(SavedPortsText, RendersTheExactLayout) {
    EXPECT_EQ(renderSavedPorts(goldenData()), golden("ports.json"));
    EXPECT_EQ(renderSavedPorts(SavedContainerPorts{1, {}}), golden("ports_empty.json"));
}

// Goes through text and back, once with full resources and once with none, so that what a save
// writes is known to be readable by a load.
TEST(SavedPortsText, ParsesWhatItRenders) {
    for (const SavedContainerPorts& s : {goldenData(), SavedContainerPorts{1, {}}}) {
        Result<SavedContainerPorts> back = parseSavedPorts(renderSavedPorts(s));
        ASSERT_TRUE(back.has_value()) << back.error().text();
        EXPECT_EQ(*back, s);
    }
}

// One text and its verdict. Refused cases pass {} as `want`, which is then not looked at.
struct ParseCase {
    std::string name;
    std::string text;
    bool valid;
    SavedContainerPorts want;  // when valid
};

// gtest prints a case by its name instead of a byte dump.
void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.name;
}

class ParseSavedPortsTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseSavedPortsTest, AcceptsOrRefuses) {
    const ParseCase& c = GetParam();
    Result<SavedContainerPorts> got = parseSavedPorts(c.text);
    // Stops here on a wrong verdict, since the branches below use either the value or the error.
    // The message asks for the error only when there is no value to hold instead.
    ASSERT_EQ(got.has_value(), c.valid) << (got ? "" : got.error().text());
    if (got) {
        EXPECT_EQ(*got, c.want);
    } else {
        // A refusal has to say why: a load puts this text into its warning.
        EXPECT_FALSE(got.error().text().empty());
    }
}

// Keys match in any letter case, unknown ones are skipped, and a missing or null field keeps its
// zero value. Port maps are stricter inside: a key is a decimal number that may carry a sign
// ("+80" becomes 80) but no blank, and a value must be a whole number, so "18000" in quotes,
// 21000.5 and null are refused. Null is thus fine in place of a whole map but not in place of one
// port.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseSavedPortsTest,
    ::testing::Values(
        ParseCase{"KeysWithoutLetterCase",
                  R"({"Container_Num":3,"RESOURCES":[{"L7ResourceId":5,"HTTP_Ports":{"80":18000},)"
                  R"("https_PORTS":{"443":21000}}]})",
                  true,
                  {3, {{5, {{80, 18000}}, {{443, 21000}}}}}},
        ParseCase{"UnknownKeysIgnored",
                  R"({"x":[1,2],"resources":[{"l7resourceid":1,"y":{}}]})",
                  true,
                  {0, {{1, {}, {}}}}},
        ParseCase{"MissingAndNullLeaveZero",
                  R"({"resources":[{"http_ports":null}],"container_num":null})",
                  true,
                  {0, {{0, {}, {}}}}},
        ParseCase{"NullResources", R"({"resources":null})", true, {0, {}}},
        ParseCase{"SignedKey",
                  R"({"resources":[{"http_ports":{"+80":1,"-1":2}}]})",
                  true,
                  {0, {{0, {{80, 1}, {-1, 2}}, {}}}}},
        ParseCase{"KeyNotDecimal", R"({"resources":[{"http_ports":{"http":18000}}]})", false, {}},
        ParseCase{"KeyWithBlank", R"({"resources":[{"http_ports":{" 80":18000}}]})", false, {}},
        ParseCase{"ValueText", R"({"resources":[{"http_ports":{"80":"18000"}}]})", false, {}},
        ParseCase{"ValueFraction", R"({"resources":[{"https_ports":{"443":21000.5}}]})", false, {}},
        ParseCase{"ValueNull", R"({"resources":[{"https_ports":{"443":null}}]})", false, {}},
        ParseCase{"PortMapNotObject", R"({"resources":[{"http_ports":[18000]}]})", false, {}},
        ParseCase{"ResourcesNotArray", R"({"resources":{}})", false, {}},
        ParseCase{"IdText", R"({"resources":[{"l7resourceid":"1"}]})", false, {}},
        ParseCase{"Truncated", R"({"container_num": 1, "resources": [)", false, {}},
        ParseCase{"Empty", "", false, {}}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

// ---- save and load ----

class SavedPortsFiles : public ::testing::Test {
  protected:
    TempRoot root;
    LogCapture log;
    // Built from `root`, so it has to be declared after it: members are initialised in the order
    // of declaration.
    std::string dir = root.path(containerDirectory("acme", 1));
    // The directory must exist before a save, which does not create it;
    // SaveIntoAMissingDirectoryFails depends on that.
    void SetUp() override { std::filesystem::create_directories(dir); }
    void save(const std::vector<ResourceData>& res, const std::vector<PortMapping>& maps) {
        // A returned Status holds a value only when there is an error, so false means the save
        // worked.
        ASSERT_FALSE(saveContainerPorts(dir, 1, res, maps));
    }
};

// The number is padded to three digits and never cut: 1 becomes 001, while 1234 keeps all four. A
// dot in the client's name stays as it is.
TEST(ContainerDirectory, Names) {
    EXPECT_EQ(containerDirectory("acme", 1), "/home/install/kvar/acme/acme-kvar-agent001");
    EXPECT_EQ(containerDirectory("a.b", 1234), "/home/install/kvar/a.b/a.b-kvar-agent1234");
}

// Resources and mappings are paired by position. Here there are two resources and one mapping, so
// 101 gets the mapping and 202, with none at its index, is left out of the file.
TEST_F(SavedPortsFiles, SaveWritesFileWithoutUnmappedResources) {
    save({resource(101), resource(202)}, {PortMapping{{{80, 18000}}, {{443, 21000}}}});
    std::string path = dir + "/.ports.json";
    EXPECT_EQ(readText(path), renderSavedPorts({1, {{101, {{80, 18000}}, {{443, 21000}}}}}));
    struct stat sb {};
    ASSERT_EQ(::stat(path.c_str(), &sb), 0);
    // umask can only be read by setting it, so it is set to 0 for a moment and put back by the
    // next call.
    mode_t mask = ::umask(0);
    ::umask(mask);
    // The mode follows the user's umask like that of any newly created file: 022 gives 0644, 077
    // gives 0600.
    EXPECT_EQ(sb.st_mode & 0777, 0644 & ~mask);
}

// The first map is longer than the second, so any tail left over from it would show in the
// comparison.
TEST_F(SavedPortsFiles, SaveRewritesAShorterFileWhole) {
    save({resource(1, {80, 81, 82}), resource(2)},
         {PortMapping{{{80, 18000}, {81, 18001}, {82, 18002}}, {{443, 21000}}},
          PortMapping{{{80, 18003}}, {{443, 21001}}}});
    save({resource(1)}, {PortMapping{{{80, 18000}}, {{443, 21000}}}});
    EXPECT_EQ(readText(dir + "/.ports.json"),
              renderSavedPorts({1, {{1, {{80, 18000}}, {{443, 21000}}}}}));
}

// The same map again is left as it stands (an idle pass writes and syncs nothing); any other
// byte, a hand-edited file among them, is written anew.
TEST_F(SavedPortsFiles, SaveLeavesTheSameMapAlone) {
    const std::vector<PortMapping> maps = {PortMapping{{{80, 18000}}, {{443, 21000}}}};
    save({resource(1)}, maps);
    const std::string path = dir + "/.ports.json";
    struct stat first {};
    ASSERT_EQ(::stat(path.c_str(), &first), 0);
    save({resource(1)}, maps);
    struct stat again {};
    ASSERT_EQ(::stat(path.c_str(), &again), 0);
    // A save writes a temporary file and moves it into place, which would give the path a new
    // inode. The same inode means that no write took place.
    EXPECT_EQ(again.st_ino, first.st_ino);

    const std::string want = readText(path);
    // With a blank at the end the text is still valid JSON with the same ports, so only a
    // comparison of bytes, not of parsed maps, notices the edit.
    writeText(path, want + " ");
    save({resource(1)}, maps);
    EXPECT_EQ(readText(path), want);
}

TEST_F(SavedPortsFiles, SaveIntoAMissingDirectoryFails) {
    Status st = saveContainerPorts(dir + "/gone", 1, {resource(1)}, {});
    ASSERT_TRUE(st.has_value());
    // The failure comes from opening the temporary file, which lies in the same directory as its
    // target. Its name has a changing end after ".tmp-", so only the start and the end of the
    // message are compared.
    EXPECT_TRUE(st->text().starts_with("ошибка записи файла портов: open " + dir +
                                       "/gone/.ports.json.tmp-"))
        << st->text();
    EXPECT_TRUE(st->text().ends_with(": no such file or directory")) << st->text();
}

// A new map that does not fit on a full file system: the old map stays whole (were it
// truncated first, the next pass would find no map and give the client new ports) and no
// temporary file is left beside it.
TEST(SavedPortsFullDisk, FailedSaveKeepsTheOldMapWhole) {
    // The body reports through its returned string: empty for success, otherwise what went wrong.
    // The checks inside are therefore plain ifs and not gtest assertions.
    testing::TmpfsRun run = testing::runOnSmallTmpfs(256 * 1024, [](const std::string& root) {
        std::string dir = root + "/c";
        std::filesystem::create_directories(dir);
        if (saveContainerPorts(dir, 1, {resource(1)}, {PortMapping{{{80, 18000}}, {{443, 21000}}}}))
            return std::string("the first save failed");
        const std::string old = readText(dir + "/.ports.json");
        // Far more than the one page the old map frees when it is truncated.
        std::vector<ResourceData> many;
        std::vector<PortMapping> maps;
        // A hundred resources with host ports 18001 to 18100 and 21001 to 21100, one mapping each.
        for (int64_t id = 1; id <= 100; ++id) {
            many.push_back(resource(id));
            maps.push_back(PortMapping{{{80, 18000 + id}}, {{443, 21000 + id}}});
        }
        // The order matters: the disk is filled after the old map is saved, so that only the
        // second save runs out of space.
        if (std::string err = testing::fillFileSystem(root, 0); !err.empty()) return err;
        Status st = saveContainerPorts(dir, 1, many, maps);
        if (!st) return std::string("the save succeeded on a full file system");
        // The middle of the message is left open, because the step that meets the full disk may
        // differ; the prefix and the system's reason must be there.
        if (!st->text().starts_with("ошибка записи файла портов: ") ||
            !st->text().ends_with(": no space left on device"))
            return "error: " + st->text();
        if (readText(dir + "/.ports.json") != old) return std::string("the old map changed");
        if (testing::namesIn(dir) != std::vector<std::string>{".ports.json"})
            return std::string("something was left beside the map");
        return std::string();
    });
    // Where the small file system could not be set up there is nothing to judge, so the test is
    // skipped instead of failed.
    if (!run.ran) GTEST_SKIP() << run.message;
    EXPECT_EQ(run.message, "");
}

// Each resource leaves one list empty: 101 fits its saved 443 and 202 its saved 80 through the
// defaults. A load that fits logs nothing.
TEST_F(SavedPortsFiles, LoadGivesBackWhatWasSaved) {
    std::vector<ResourceData> res = {resource(101, {80, 8080}), resource(202, {}, {8443})};
    std::vector<PortMapping> maps = {PortMapping{{{80, 18000}, {8080, 18001}}, {{443, 21000}}},
                                     PortMapping{{{80, 18002}}, {{8443, 21001}}}};
    save(res, maps);
    std::optional<std::vector<PortMapping>> got = loadContainerPorts(dir, res);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, maps);
    EXPECT_TRUE(log.lines().empty());
}

// Covers a missing file and then a directory standing at its path. Neither is logged here; the
// caller writes its own line about a container without a usable file.
TEST_F(SavedPortsFiles, LoadRefusesSilentlyWithoutAFile) {
    EXPECT_FALSE(loadContainerPorts(dir, {resource(1)}).has_value());
    std::filesystem::create_directories(dir + "/.ports.json");
    EXPECT_FALSE(loadContainerPorts(dir, {resource(1)}).has_value());
    EXPECT_TRUE(log.lines().empty());
}

// Unlike a missing file, a broken one is worth a warning. The parser's own words after "json: "
// are left open.
TEST_F(SavedPortsFiles, LoadLogsAParseError) {
    writeText(dir + "/.ports.json", "{\"resources\": [");
    EXPECT_FALSE(loadContainerPorts(dir, {resource(1)}).has_value());
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].starts_with("  ⚠ Ошибка парсинга " + dir + "/.ports.json: json: "))
        << log.lines()[0];
}

// `saved` goes into the file and `current` is what the client has at load time; `lines` is the
// complete log expected, not an extract.
struct RefusalCase {
    std::string name;
    std::vector<ResourceData> saved, current;
    std::vector<std::string> lines;
};

// gtest prints a case by its name instead of a byte dump.
void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

// The base fixture already derives from Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class LoadRefusalTest : public SavedPortsFiles,
                        public ::testing::WithParamInterface<RefusalCase> {};

// Maps as the allocator would give them for `res`, one container.
std::vector<PortMapping> mapsFor(const std::vector<ResourceData>& res) {
    std::vector<PortMapping> out;
    // The counters run on across resources, so no host port is given twice: two default resources
    // get 18000 and 21000, then 18001 and 21001.
    int64_t http = 18000, https = 21000;
    for (const ResourceData& r : res) {
        PortMapping m;
        std::vector<int64_t> h = r.Settings.CustomInputHTTPPorts.empty()
                                     ? std::vector<int64_t>{80}
                                     : r.Settings.CustomInputHTTPPorts;
        std::vector<int64_t> s = r.Settings.CustomInputHTTPSPorts.empty()
                                     ? std::vector<int64_t>{443}
                                     : r.Settings.CustomInputHTTPSPorts;
        for (int64_t p : h) m.HTTPPorts[p] = http++;
        for (int64_t p : s) m.HTTPSPorts[p] = https++;
        out.push_back(m);
    }
    return out;
}

TEST_P(LoadRefusalTest, RefusesWithItsLines) {
    const RefusalCase& c = GetParam();
    save(c.saved, mapsFor(c.saved));
    EXPECT_FALSE(loadContainerPorts(dir, c.current).has_value());
    // Comparing the whole log also shows that the load stops at the first difference and adds no
    // warnings for later ones.
    EXPECT_EQ(log.lines(), c.lines);
}

// The checks run in the order count, ids by position, HTTP ports, HTTPS ports. ResourceRemoved
// also has another id at position 0, yet only the count is reported. In the port lines the old
// list comes from the keys of the saved map and so is sorted, while the new one keeps the client's
// order: saved {8080, 80} and current {9090, 80} print as [80 8080] and [9090 80].
INSTANTIATE_TEST_SUITE_P(
    Changes, LoadRefusalTest,
    ::testing::Values(
        RefusalCase{"ResourceAdded",
                    {resource(1)},
                    {resource(1), resource(2)},
                    {"  ⚠ Количество ресурсов изменилось (было 1, стало 2), перевыделяем порты"}},
        RefusalCase{"ResourceRemoved",
                    {resource(1), resource(2)},
                    {resource(2)},
                    {"  ⚠ Количество ресурсов изменилось (было 2, стало 1), перевыделяем порты"}},
        RefusalCase{"ResourcesMoved",
                    {resource(1), resource(2, {81})},
                    {resource(2), resource(1)},
                    // Every id is compared before any port.
                    {"  ⚠ Порядок ресурсов изменился (позиция 0: было 1, стало 2), перевыделяем "
                     "порты"}},
        RefusalCase{"HttpPortAdded",
                    {resource(1, {80})},
                    {resource(1, {80, 81})},
                    {"  ⚠ Кастомные HTTP порты изменились для ресурса 1, перевыделяем порты",
                     "    Было: [80], Стало: [80 81]"}},
        RefusalCase{"HttpPortReplaced",
                    {resource(1, {8080, 80})},
                    {resource(1, {9090, 80})},
                    {"  ⚠ Кастомные HTTP порты изменились для ресурса 1, перевыделяем порты",
                     "    Было: [80 8080], Стало: [9090 80]"}},
        // Every current port is still a key of the saved map: only its size tells.
        RefusalCase{"HttpPortRemoved",
                    {resource(1, {80, 8080})},
                    {resource(1, {8080})},
                    {"  ⚠ Кастомные HTTP порты изменились для ресурса 1, перевыделяем порты",
                     "    Было: [80 8080], Стало: [8080]"}},
        RefusalCase{"HttpsPortRemoved",
                    {resource(1, {}, {443, 8443})},
                    {resource(1)},
                    {"  ⚠ Кастомные HTTPS порты изменились для ресурса 1, перевыделяем порты",
                     "    Было: [443 8443], Стало: [443]"}},
        RefusalCase{"HttpsPortChanged",
                    {resource(1), resource(2)},
                    {resource(1), resource(2, {}, {8443})},
                    {"  ⚠ Кастомные HTTPS порты изменились для ресурса 2, перевыделяем порты",
                     "    Было: [443], Стало: [8443]"}}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// The saved keys must equal the set of distinct current ports. {8080, 80, 8080} has three entries
// but two ports and fits; {80} is too few, {80, 8081} has the right number but a wrong port. Two
// empty sides match, so the defaults 80 and 443 are not filled in by this function.
TEST(PortsMatch, DistinctPortsInAnyOrder) {
    std::map<int64_t, int64_t> saved = {{80, 18000}, {8080, 18001}};
    EXPECT_TRUE(portsMatch(saved, {80, 8080}));
    EXPECT_TRUE(portsMatch(saved, {8080, 80}));
    EXPECT_TRUE(portsMatch(saved, {8080, 80, 8080}));
    EXPECT_FALSE(portsMatch(saved, {80}));
    EXPECT_FALSE(portsMatch(saved, {80, 8081}));
    EXPECT_FALSE(portsMatch(saved, {80, 8080, 81}));
    EXPECT_TRUE(portsMatch({{8080, 18001}}, {8080, 8080}));
    EXPECT_TRUE(portsMatch({}, {}));
}

// Host ports belong to the container port, not to its place in the list, so a new order changes
// nothing.
TEST_F(SavedPortsFiles, ReorderedCustomPortsStillFit) {
    save({resource(1, {80, 8080})}, {PortMapping{{{80, 18000}, {8080, 18001}}, {{443, 21000}}}});
    std::optional<std::vector<PortMapping>> got =
        loadContainerPorts(dir, {resource(1, {8080, 80})});
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->at(0).HTTPPorts, (std::map<int64_t, int64_t>{{80, 18000}, {8080, 18001}}));
}

// Loading compares the container ports, which are the keys; the host ports 5 and 65000 are handed
// back without a look at the allocator's ranges.
TEST_F(SavedPortsFiles, SavedPortOutsideTheRangesIsTakenAsItStands) {
    save({resource(1)}, {PortMapping{{{80, 5}}, {{443, 65000}}}});
    std::optional<std::vector<PortMapping>> got = loadContainerPorts(dir, {resource(1)});
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->at(0), (PortMapping{{{80, 5}}, {{443, 65000}}}));
}

// ---- resolving a client's plan ----

class ResolveTest : public ::testing::Test {
  protected:
    TempRoot root;
    SSScope ss;
    LogCapture log;
    // Shared by all resolve() calls of a test, so what the first call allocated is still known to
    // it in the second.
    PortAllocator alloc = NewPortAllocator();
    ClientInfo client;
    ResolveTest() {
        client.ClientTitle = "acme";
        client.ContainersCount = 2;
    }
    // Reads `client` anew on each call, so a test changes ContainersCount between two calls to
    // play a changed configuration.
    Result<PortPlan> resolve(const std::vector<ResourceData>& res) {
        return resolvePortsForClient(res, alloc, client);
    }
    // Saves container n's share of `plan` the way the file stage does.
    void saveShare(const std::vector<ResourceData>& res, const PortPlan& plan, int64_t n) {
        std::string dir = root.path(containerDirectory(client.ClientTitle, n));
        std::filesystem::create_directories(dir);
        std::vector<PortMapping> maps;
        // The plan maps a resource id to one mapping per container. Containers count from 1 and
        // the vector from 0, hence n - 1. Going through `res` keeps the mappings in the order by
        // which the save pairs them.
        for (const ResourceData& r : res) maps.push_back(plan.at(r.L7ResourceID).at(n - 1));
        ASSERT_FALSE(saveContainerPorts(dir, n, res, maps));
    }
};

// The first container without a file settles it: container 2 is not mentioned, and all ports for
// both come from one allocation with one ss call. The last line's 2 HTTP ports are 2 containers ×
// 1 port.
TEST_F(ResolveTest, NoSavedFileAllocatesForAllContainers) {
    std::vector<ResourceData> res = {resource(101)};
    Result<PortPlan> plan = resolve(res);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->at(101).size(), 2u);
    EXPECT_EQ(ss.ss.calls, 1);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "Чтение сохранённых портов для acme",
                  "  → Файл портов для контейнера 1 не найден или невалиден",
                  "  → Выделение новых портов для 1 ресурсов × 2 контейнеров",
                  "  → Ресурс 101: выделено 2 HTTP портов и 2 HTTPS портов (2 контейнеров × 1+1 "
                  "портов)"}));
}

TEST_F(ResolveTest, FittingFilesAreReusedWithoutTheAllocator) {
    std::vector<ResourceData> res = {resource(101), resource(202, {8080, 80})};
    Result<PortPlan> first = resolve(res);
    ASSERT_TRUE(first.has_value());
    saveShare(res, *first, 1);
    saveShare(res, *first, 2);
    // A new allocator starts with no ports recorded, so any allocation during the second resolve
    // would show in it.
    PortAllocator fresh = NewPortAllocator();
    log.clear();
    Result<PortPlan> second = resolvePortsForClient(res, fresh, client);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, *first);
    EXPECT_TRUE(fresh.allocatedPorts().empty()) << "reused ports are not recorded";
    EXPECT_EQ(ss.ss.calls, 1) << "ss runs only for the first allocation";
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "Чтение сохранённых портов для acme",
                               "  → Используются сохранённые порты из .ports.json файлов (2 "
                               "контейнеров)"}));
}

// Two entries of 8080 become one key in the saved map. The match counts distinct ports, so the
// file still fits.
TEST_F(ResolveTest, RepeatedCustomPortKeepsItsSavedPorts) {
    std::vector<ResourceData> res = {resource(101, {8080, 8080})};
    Result<PortPlan> first = resolve(res);
    ASSERT_TRUE(first.has_value());
    saveShare(res, *first, 1);
    saveShare(res, *first, 2);
    Result<PortPlan> second = resolve(res);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(ss.ss.calls, 1) << "a repeated port must not force a new allocation every run";
}

TEST_F(ResolveTest, RemovedCustomPortAllocatesAnew) {
    std::vector<ResourceData> res = {resource(101, {80, 8080})};
    Result<PortPlan> first = resolve(res);
    ASSERT_TRUE(first.has_value());
    saveShare(res, *first, 1);
    saveShare(res, *first, 2);
    // The files still hold 80 and 8080, so every current port is found in them and only the number
    // of ports gives the change away.
    res[0].Settings.CustomInputHTTPPorts = {80};
    log.clear();
    Result<PortPlan> second = resolve(res);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(ss.ss.calls, 2);
    ASSERT_EQ(second->at(101).size(), 2u);
    EXPECT_EQ(second->at(101).at(0).HTTPPorts.size(), 1u);
    EXPECT_EQ(second->at(101).at(0).HTTPPorts.count(80), 1u);
    // Index 3, because the opening line and the two lines of the HTTP port warning come first.
    EXPECT_EQ(log.lines().at(3), "  → Файл портов для контейнера 1 не найден или невалиден");
    EXPECT_EQ(log.lines().at(4), "  → Выделение новых портов для 1 ресурсов × 2 контейнеров");
}

TEST_F(ResolveTest, BrokenMiddleFileStopsReadingAndAllocatesAll) {
    client.ContainersCount = 3;
    std::vector<ResourceData> res = {resource(101)};
    Result<PortPlan> first = resolve(res);
    ASSERT_TRUE(first.has_value());
    for (int64_t n = 1; n <= 3; ++n) saveShare(res, *first, n);
    writeText(root.path(containerDirectory("acme", 2)) + "/.ports.json", "not json");
    // Container 3's file would refuse loudly if it were read.
    writeText(root.path(containerDirectory("acme", 3)) + "/.ports.json", "{}");
    log.clear();
    Result<PortPlan> second = resolve(res);
    ASSERT_TRUE(second.has_value());
    ASSERT_EQ(second->at(101).size(), 3u);
    EXPECT_EQ(ss.ss.calls, 2);
    // Container 1's file was good, but a plan is either wholly reused or wholly new. As ss reports
    // nothing in use, only what `alloc` keeps from the first run can make the ports differ.
    EXPECT_NE(second->at(101).at(0), first->at(101).at(0)) << "container 1 gets fresh ports too";
    EXPECT_FALSE(log.contains("Количество ресурсов изменилось")) << log.text();
    EXPECT_TRUE(log.has("  → Файл портов для контейнера 2 не найден или невалиден"));
    EXPECT_TRUE(log.has("  → Выделение новых портов для 1 ресурсов × 3 контейнеров"));
}

TEST_F(ResolveTest, FewerContainersKeepTheirPorts) {
    std::vector<ResourceData> res = {resource(101)};
    Result<PortPlan> first = resolve(res);
    ASSERT_TRUE(first.has_value());
    saveShare(res, *first, 1);
    saveShare(res, *first, 2);
    client.ContainersCount = 1;
    Result<PortPlan> second = resolve(res);
    ASSERT_TRUE(second.has_value());
    // Exactly one mapping, container 1's old one: the file of container 2 is still on disk but
    // does not count.
    EXPECT_EQ(second->at(101), std::vector<PortMapping>{first->at(101).at(0)});
    EXPECT_EQ(ss.ss.calls, 1);
}

// Containers 1 and 2 have fitting files, but the missing third one causes a new allocation for all
// three.
TEST_F(ResolveTest, MoreContainersAllocateAnew) {
    std::vector<ResourceData> res = {resource(101)};
    Result<PortPlan> first = resolve(res);
    ASSERT_TRUE(first.has_value());
    saveShare(res, *first, 1);
    saveShare(res, *first, 2);
    client.ContainersCount = 3;
    log.clear();
    Result<PortPlan> second = resolve(res);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->at(101).size(), 3u);
    EXPECT_TRUE(log.has("  → Файл портов для контейнера 3 не найден или невалиден"));
    EXPECT_EQ(ss.ss.calls, 2);
}

TEST_F(ResolveTest, AllocatorErrorComesBack) {
    class FailingSS : public CommandRunner {
      public:
        CommandResult run(const Command&) override {
            CommandResult r;
            r.error = Error("exit status 2");
            return r;
        }
    } failing;
    CommandRunner* previous = setCommandRunner(&failing);
    Result<PortPlan> plan = resolve({resource(1)});
    // Put back before the first assertion: a failing ASSERT leaves the test at once, and the
    // global runner would then point at the local `failing` after its end.
    setCommandRunner(previous);
    ASSERT_FALSE(plan.has_value());
    // Each layer puts its own context in front, and the command's error stays readable at the end.
    EXPECT_EQ(plan.error().text(),
              "ошибка получения занятых портов: ошибка выполнения ss: exit status 2");
}

}  // namespace
}  // namespace kvar
