/*
 * Runs a client's container drain and cleanup inside a sandbox root and checks the exact log lines
 * together with what is left on disk and in the engine. A test lays out markers, directories and
 * containers, calls the drain or cleanup functions, and compares the log with lines built from
 * containerDirs, removalLines and concat. Time comes from clock_, so the 90 second scaling drain
 * and the 3600 second migration drain end without waiting. The log and the recorded engine calls
 * pile up across calls, so a test with several steps clears them before the step it measures.
 */
#include "drain/container_drain.h"

#include <climits>

#include "drain/drain_fixture.h"

namespace kvar::drain_test {
namespace {

using Lines = std::vector<std::string>;

class ContainerDrain : public DrainSandbox {
  protected:
    // The three directories of container n, as host paths inside the root.
    Lines containerDirs(const std::string& title, int n) const {
        // The order is a contract: removalLines expects the log to follow it, and tests pick
        // dirs[0] as the install directory and dirs[2] as the log directory. Numbers are padded to
        // three digits, so container 3 of acme has its install directory at
        // /home/install/kvar/acme/acme-kvar-agent003.
        return {at(strf("/home/install/kvar/%s/%s-kvar-agent%03d", title, title, n)),
                at(strf("/home/install/conf/kvar-nginx/%s/kvar-agent%03d", title, n)),
                at(strf("/var/log/kvar_nginx/%s/kvar-agent%03d", title, n))};
    }
    // The log of a container's removal from its stop to its last directory.
    Lines removalLines(const std::string& title, int n) const {
        // Container names use underscores while directory names use hyphens, so neither can be
        // derived from the other by adding a path.
        std::string name = strf("kvar_%s_%03d", title, n);
        Lines out{"  Остановка контейнера " + name,
                  "  ✓ Контейнер " + name + " остановлен и удалён"};
        // Assumes that all three directories exist. A missing directory is not logged, so a
        // container lacking one would give fewer than the eight lines built here.
        for (const auto& d : containerDirs(title, n)) {
            out.push_back("  Удаление директории: " + d);
            out.push_back("  ✓ Удалена директория: " + d);
        }
        return out;
    }
};

// The tests that run containers.
class ContainerDrainOnEngine : public ContainerDrain {
  protected:
    bool usesEngine() const override { return true; }
};

// The first list is taken by value and returned, so callers can pass a braced list or a named one,
// and a named one stays unchanged unless the result is assigned back to it.
Lines concat(Lines a, const Lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(ContainerDrainOnEngine, ScaleDownFromThreeToTwoMarksWaitsAndRemovesTheThird) {
    // The host and the client share instance i1, so the client belongs here during the whole test
    // and the removal at the end can only come from scaling.
    serve("i1");
    addClient("acme", 2, "i1");
    for (int n = 1; n <= 3; ++n) start("acme", n);
    writeText(at("/etc/angie/http.d/angie-kvar-acme.conf.hash"), "digest");
    // Calls recorded during the setup must not count towards the 18 listings expected below.
    standins_.clearCalls();

    processDrainingContainers("acme", 2);
    EXPECT_EQ(lines(),
              (Lines{"  Контейнер kvar_acme_003 больше не нужен, помечаем для drain",
                     "  ✓ Контейнер kvar_acme_003 помечен для drain, удаление через 90 сек"}));
    // A marker holds the start time in Unix seconds and a flag that is true for migration. The
    // drain's age is later counted from this stored time.
    EXPECT_EQ(readText(marker("kvar_acme_003")), "1700000000,false");
    EXPECT_EQ(connections(), 1);
    // Only the surplus numbers 3..20 are asked about: outside a pass each question lists the
    // engine once.
    EXPECT_EQ(standins_.countCalls(testing::kStatusListing), 18);

    log_.clear();
    // 30 of the 90 seconds have passed, which leaves the 60 seconds in the log line.
    clock_.set(kT0 + 30);
    processDrainingContainers("acme", 2);
    EXPECT_EQ(lines(), (Lines{"  ○ Контейнер kvar_acme_003 в процессе drain [масштабирование] "
                              "(осталось 60 сек)"}));
    EXPECT_EQ(engine_->containerState("kvar_acme_003"), "running");
    // Waiting must leave the marker as it was. A rewritten time would restart the drain on each
    // call, and the container would stay for as long as calls keep coming.
    EXPECT_EQ(readText(marker("kvar_acme_003")), "1700000000,false");

    log_.clear();
    standins_.clearCalls();
    // 95 seconds is past the limit of 90, so this call removes the container instead of waiting.
    clock_.set(kT0 + 95);
    processDrainingContainers("acme", 2);
    // The client still belongs here: a scaling drain ends without an ownership check.
    EXPECT_EQ(lines(), concat({"  Контейнер kvar_acme_003 завершил drain [масштабирование] "
                               "(прошло 95 сек), удаляем"},
                              removalLines("acme", 3)));
    std::string dir3 = containerDirs("acme", 3)[0];
    // The compose file lies in the container's install directory, so `down` has to run before that
    // directory is deleted.
    EXPECT_EQ(standins_.countCalls("docker-compose -f " + dir3 + "/docker-compose.yml down -v"), 1);
    EXPECT_EQ(engine_->containerState("kvar_acme_003"), "");
    EXPECT_FALSE(fs::exists(marker("kvar_acme_003")));
    for (const auto& d : containerDirs("acme", 3)) EXPECT_FALSE(fs::exists(d)) << d;
    // Containers 1 and 2 are within the count of 2, so both their engine state and their
    // directories must be untouched.
    for (int n = 1; n <= 2; ++n) {
        EXPECT_EQ(engine_->containerState(strf("kvar_acme_%03d", n)), "running");
        for (const auto& d : containerDirs("acme", n)) EXPECT_TRUE(fs::exists(d)) << d;
    }
    // Two container directories remain under the client's configuration directory, so the cleanup
    // of the whole client must not start and the hash file stays too.
    EXPECT_TRUE(exists("/home/install/conf/kvar-nginx/acme"));
    EXPECT_TRUE(exists("/etc/angie/http.d/angie-kvar-acme.conf.hash"));
}

TEST_F(ContainerDrainOnEngine, LastContainerTakesClientDirsNotFrontFileOrLogs) {
    addClient("solo", 0, "");
    start("solo", 1);
    // The marker is 1000 seconds older than the test clock's start, so a single call finds the
    // drain over and removes the container.
    writeText(marker("kvar_solo_001"), "1699999000,false");
    writeText(at("/etc/angie/http.d/angie-kvar-solo.conf"), "server {}\n");
    writeText(at("/etc/angie/http.d/angie-kvar-solo.conf.hash"), "digest");
    // A file beside the container's own directory keeps the client's install directory from being
    // empty, so the cleanup must delete it with its contents.
    writeText(at("/home/install/kvar/solo/.ports-note"), "x");

    processDrainingContainers("solo", 0);
    Lines want = concat({"  Контейнер kvar_solo_001 завершил drain [масштабирование] (прошло 1000 "
                         "сек), удаляем"},
                        removalLines("solo", 1));
    // The client cleanup follows the removal of the container in the same call and logs this
    // single line, without naming the directories it deletes.
    want.push_back("  ✓ У клиента solo не осталось контейнеров, удаляем директории клиента");
    EXPECT_EQ(lines(), want);
    EXPECT_EQ(engine_->containerState("kvar_solo_001"), "");
    EXPECT_FALSE(exists("/home/install/conf/kvar-nginx/solo"));
    EXPECT_FALSE(exists("/home/install/kvar/solo"));
    // The hash file goes with the client, while the front configuration and the client's log
    // directory stay.
    EXPECT_FALSE(exists("/etc/angie/http.d/angie-kvar-solo.conf.hash"));
    EXPECT_TRUE(exists("/etc/angie/http.d/angie-kvar-solo.conf"));
    EXPECT_TRUE(exists("/var/log/kvar_nginx/solo"));
}

// The end of a migration drain looks the client up again.
struct OwnershipCase {
    const char* name;
    const char* sql;  // after the host was given instance i1
    // True when the container must survive because the client's row names this host's instance
    // again.
    bool cancelled;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const OwnershipCase& c, std::ostream* os) {
    *os << c.name;
}

// Only a row whose last column equals the host's i1 can cancel the removal. No row, a NULL, an
// empty text and another instance all count as not belonging here.
const OwnershipCase kOwnership[] = {
    {"back_on_this_host", "INSERT INTO client_info VALUES (0, NULL, 'mig', NULL, 'i1')", true},
    {"row_missing", "", false},
    {"instance_null", "INSERT INTO client_info VALUES (0, NULL, 'mig', NULL, NULL)", false},
    {"instance_empty", "INSERT INTO client_info VALUES (0, NULL, 'mig', NULL, '')", false},
    {"instance_elsewhere", "INSERT INTO client_info VALUES (0, NULL, 'mig', NULL, 'i9')", false},
    {"host_check_fails",
     "INSERT INTO client_info VALUES (0, NULL, 'mig', NULL, 'i1');"
     "ALTER TABLE instances_new RENAME TO instances_gone",
     false},
};

class MigrationEnd : public ContainerDrainOnEngine,
                     public ::testing::WithParamInterface<OwnershipCase> {};

// Removes the migrated client unless it belongs to this host again.
TEST_P(MigrationEnd, RemovesUnlessItBelongsAgain) {
    const OwnershipCase& c = GetParam();
    serve("i1");
    // The row_missing case has empty SQL, so the client table gets no row for mig.
    if (*c.sql) pg_->exec(c.sql);
    start("mig", 1);
    // The mark is exactly 3600 seconds old, which tests the limit itself: the drain is over at
    // 3600 and not one second later.
    writeText(marker("kvar_mig_001"), strf("%d,true", kT0 - 3600));
    // Number 5 comes after number 1 in the pass from 1 to 20, so its leftover marker shows whether
    // the pass goes on after the first container is settled.
    writeText(marker("kvar_mig_005"), "1,false");  // no such container

    processDrainingContainers("mig", 0);
    Lines want{
        "  Контейнер kvar_mig_001 завершил drain [миграция] (прошло 3600 сек), проверяю "
        "актуальность..."};
    if (c.cancelled) {
        want.push_back(
            "  ⚠ Клиент mig снова принадлежит этому хосту, ОТМЕНЯЮ удаление контейнера "
            "kvar_mig_001");
    } else {
        want.push_back("  → Клиент mig не принадлежит этому хосту, удаляю контейнер kvar_mig_001");
        want = concat(want, removalLines("mig", 1));
        // This line comes before the one about container 5, so the client cleanup runs right after
        // the removal and not at the end of the pass.
        want.push_back("  ✓ У клиента mig не осталось контейнеров, удаляем директории клиента");
    }
    // The numbers after a cancelled one are still processed.
    want.push_back("  Удаляю файл-маркер для несуществующего контейнера kvar_mig_005");
    EXPECT_EQ(lines(), want);
    // The marker goes in both outcomes. After a cancellation a remaining marker would still be
    // overdue, and the next call would take the drain for finished again.
    EXPECT_FALSE(fs::exists(marker("kvar_mig_001")));
    EXPECT_FALSE(fs::exists(marker("kvar_mig_005")));
    EXPECT_EQ(engine_->containerState("kvar_mig_001"), c.cancelled ? "running" : "");
    EXPECT_EQ(exists("/home/install/kvar/mig"), c.cancelled);
}

// GoogleTest accepts only letters, digits and underscores in these names and needs them unique
// within the suite, so the name field of each table row must keep to that.
std::string ownershipName(const ::testing::TestParamInfo<OwnershipCase>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Drain, MigrationEnd, ::testing::ValuesIn(kOwnership), ownershipName);

// One surplus container (number 2 of a client counting 1) with a given marker content.
struct MarkerCase {
    const char* name;
    const char* content;
    const char* firstLine;  // "NAME" stands for kvar_st_002
    // Empty for a removed container, because readText is expected to give an empty text for a
    // missing file. The separate check of the file's existence tells a missing marker from an
    // empty one.
    const char* markerAfter;
    bool removed;
};

void PrintTo(const MarkerCase& c, std::ostream* os) {
    *os << c.name;
}

// Ages are counted back from 1700000000. A mark at 1699999911 is 89 seconds old and has 1 second
// left, while 1699999910 is 90 seconds old and due; it also shows that a marker without a flag
// means scaling. A mark 100 seconds ahead waits 90 + 100 = 190 seconds. For the smallest 64-bit
// time the true age does not fit, so it is held at 9223372036854775807.
const MarkerCase kMarkers[] = {
    {"unparsable_is_replaced", "abc,true", "  Контейнер NAME больше не нужен, помечаем для drain",
     "1700000000,false", false},
    {"empty_is_replaced", "", "  Контейнер NAME больше не нужен, помечаем для drain",
     "1700000000,false", false},
    {"migration_in_progress", "1699999990,true",
     "  ○ Контейнер NAME в процессе drain [миграция] (осталось 3590 сек)", "1699999990,true",
     false},
    {"scaling_one_second_short", "1699999911,false",
     "  ○ Контейнер NAME в процессе drain [масштабирование] (осталось 1 сек)", "1699999911,false",
     false},
    {"scaling_exactly_due", "1699999910",
     "  Контейнер NAME завершил drain [масштабирование] "
     "(прошло 90 сек), удаляем",
     "", true},
    {"time_in_the_future", "1700000100,false",
     "  ○ Контейнер NAME в процессе drain [масштабирование] (осталось 190 сек)", "1700000100,false",
     false},
    {"oldest_possible_time", "-9223372036854775808,false",
     "  Контейнер NAME завершил drain [масштабирование] (прошло 9223372036854775807 сек), удаляем",
     "", true},
};

class MarkerStates : public ContainerDrainOnEngine,
                     public ::testing::WithParamInterface<MarkerCase> {};

// One call takes the container through one step: it is marked, left waiting or removed. A fresh
// marker is not judged in the call that wrote it.
TEST_P(MarkerStates, MovesContainerOneStep) {
    const MarkerCase& c = GetParam();
    addClient("st", 1, "");
    start("st", 1);
    start("st", 2);
    writeText(marker("kvar_st_002"), c.content);

    processDrainingContainers("st", 1);
    Lines got = lines();
    // Stops the test here when nothing was logged, since front() on an empty vector is undefined
    // behaviour.
    ASSERT_FALSE(got.empty());
    std::string first = c.firstLine;
    // Each firstLine in the table must contain NAME. Without it find gives npos and replace throws
    // std::out_of_range.
    first.replace(first.find("NAME"), 4, "kvar_st_002");
    // Only the first line is compared, because the removed cases log further lines after it.
    EXPECT_EQ(got.front(), first);
    EXPECT_EQ(engine_->containerState("kvar_st_002"), c.removed ? "" : "running");
    EXPECT_EQ(readText(marker("kvar_st_002")), c.markerAfter);
    EXPECT_EQ(fs::exists(marker("kvar_st_002")), !c.removed);
    EXPECT_EQ(engine_->containerState("kvar_st_001"), "running");
}

std::string markerName(const ::testing::TestParamInfo<MarkerCase>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Drain, MarkerStates, ::testing::ValuesIn(kMarkers), markerName);

TEST_F(ContainerDrainOnEngine, FailedStopKeepsEverythingAndTheNextCallRetriesAtOnce) {
    addClient("f", 1, "");
    start("f", 2);
    // 200 seconds is well past the 90 second limit, so the call goes straight to the stop that is
    // made to fail.
    writeText(marker("kvar_f_002"), strf("%d,false", kT0 - 200));
    {
        // Forced: a healthy engine does not fail `docker-compose down`.
        testing::EnvOverride fail("KVAR_STANDIN_FAIL", "down:kvar_f_002");
        // The override lives only in this block, so the second call further down meets an engine
        // that can stop the container.
        processDrainingContainers("f", 1);
    }
    Lines got = lines();
    // The three lines are the end of the drain, the attempt to stop and the error. There is no
    // line about a directory, as files are deleted only after a successful stop.
    ASSERT_EQ(got.size(), 3u) << log_.text();
    EXPECT_EQ(got[1], "  Остановка контейнера kvar_f_002");
    std::string prefix =
        "  ⚠ Ошибка удаления контейнера kvar_f_002: ошибка остановки контейнера: exit status 1, "
        "output: ";
    // The command's output follows the prefix and may hold more than the forced message, so the
    // start is compared exactly and the message is searched for.
    EXPECT_EQ(got[2].substr(0, prefix.size()), prefix);
    EXPECT_NE(got[2].find("ERROR: down of kvar_f_002 forced to fail by the test"),
              std::string::npos)
        << got[2];
    // The marker keeps its first time, so the drain is still overdue and the retry needs no second
    // wait. One second later the log counts 200 + 1 = 201 seconds.
    EXPECT_EQ(readText(marker("kvar_f_002")), strf("%d,false", kT0 - 200));
    EXPECT_EQ(engine_->containerState("kvar_f_002"), "running");
    for (const auto& d : containerDirs("f", 2)) EXPECT_TRUE(fs::exists(d)) << d;

    log_.clear();
    clock_.set(kT0 + 1);
    processDrainingContainers("f", 1);
    // The client counts 1 container, but only number 2 was ever started. Its removal therefore
    // leaves no container directory, and the client cleanup runs: it goes by the directories and
    // not by the count.
    EXPECT_EQ(lines(), concat({"  Контейнер kvar_f_002 завершил drain [масштабирование] (прошло "
                               "201 сек), удаляем"},
                              concat(removalLines("f", 2),
                                     {"  ✓ У клиента f не осталось контейнеров, удаляем "
                                      "директории клиента"})));
    EXPECT_EQ(engine_->containerState("kvar_f_002"), "");
}

TEST_F(ContainerDrainOnEngine, PlantedLinkAtTheMarkerIsNeitherFollowedNorTrusted) {
    addClient("lnk", 1, "");
    start("lnk", 2);
    writeText(at("/etc/precious"), "keep me");
    // The marker path is a link to a file that exists, so code that followed links would read that
    // file or overwrite it.
    fs::create_symlink(at("/etc/precious"), marker("kvar_lnk_002"));

    processDrainingContainers("lnk", 1);
    Lines got = lines();
    // The link does not count as a marker, so the call tries to start a new drain and then refuses
    // to write through the link.
    ASSERT_EQ(got.size(), 2u) << log_.text();
    EXPECT_EQ(got[0], "  Контейнер kvar_lnk_002 больше не нужен, помечаем для drain");
    EXPECT_TRUE(
        got[1].starts_with("  ⚠ Ошибка пометки контейнера для drain: небезопасный маркер "
                           "drain " +
                           marker("kvar_lnk_002")))
        << got[1];
    EXPECT_EQ(readText(at("/etc/precious")), "keep me");
    EXPECT_TRUE(fs::is_symlink(marker("kvar_lnk_002")));
    // With no marker written the drain has not begun, and the container keeps running.
    EXPECT_EQ(engine_->containerState("kvar_lnk_002"), "running");
}

TEST_F(ContainerDrain, CountsOfTwentyAndMoreExamineNothingButStillConnect) {
    // Surplus numbers run from count + 1 to 20, so 20 is the first count that leaves none.
    // INT64_MAX covers the count to which 1 cannot be added without overflow.
    for (int64_t count : {int64_t{20}, int64_t{25}, int64_t{INT64_MAX}}) {
        log_.clear();
        standins_.clearCalls();
        processDrainingContainers("big", count);
        EXPECT_EQ(lines(), Lines{}) << count;
        EXPECT_EQ(connections(), 1) << count;
        EXPECT_EQ(standins_.calls(), Lines{}) << count;
    }
}

// Starting at count + 1 would give -2 here. The 20 listings show that the start is raised to 1.
TEST_F(ContainerDrain, NegativeCountStartsAtContainerOne) {
    // Numbers 1..20, one listing of the engine each (outside a pass). A marker of a container
    // that does not exist goes for the numbers asked about, and only for them.
    writeText(marker("kvar_neg_001"), "1699999000,false");
    // Numbers 20 and 21 lie on either side of the upper limit: the marker of 20 is cleared and the
    // marker of 21 is left alone.
    writeText(marker("kvar_neg_020"), "1699999000,false");
    writeText(marker("kvar_neg_021"), "1699999000,false");
    processDrainingContainers("neg", -3);
    EXPECT_EQ(standins_.countCalls(testing::kStatusListing), 20);
    EXPECT_FALSE(fs::exists(marker("kvar_neg_001")));
    EXPECT_FALSE(fs::exists(marker("kvar_neg_020")));
    EXPECT_TRUE(fs::exists(marker("kvar_neg_021")));
}

TEST_F(ContainerDrain, RemoveContainerFilesLogsOnlyTheDirectoriesThatExist) {
    Lines dirs = containerDirs("rc", 4);
    // dirs[1] is left out on purpose and must give no log line. The inner directory makes dirs[0]
    // non-empty, so the deletion has to be recursive.
    fs::create_directories(dirs[0] + "/inner");
    writeText(dirs[2] + "/access.log", "x");
    removeContainerFiles("rc", 4);
    EXPECT_EQ(lines(),
              (Lines{"  Удаление директории: " + dirs[0], "  ✓ Удалена директория: " + dirs[0],
                     "  Удаление директории: " + dirs[2], "  ✓ Удалена директория: " + dirs[2]}));
    for (const auto& d : dirs) EXPECT_FALSE(fs::exists(d)) << d;
    // Removing a container's files stops at its own log directory and leaves the client's log
    // directory above it, even when that is now empty.
    EXPECT_TRUE(exists("/var/log/kvar_nginx/rc"));
}

TEST_F(ContainerDrain, RemoveContainerFilesRemovesALinkNotWhatItPointsTo) {
    Lines dirs = containerDirs("rl", 1);
    fs::create_directories(at("/srv/keep"));
    writeText(at("/srv/keep/data"), "x");
    // The parent has to exist first, because create_directory_symlink does not create missing
    // parents.
    fs::create_directories(fs::path(dirs[2]).parent_path());
    fs::create_directory_symlink(at("/srv/keep"), dirs[2]);
    removeContainerFiles("rl", 1);
    // symlink_status looks at the link itself. A plain exists follows it and would also report
    // false for a link left dangling after its target was deleted.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dirs[2])));
    EXPECT_EQ(readText(at("/srv/keep/data")), "x");
}

// What the client's configuration directory holds, and whether that counts as a container.
struct CleanupCase {
    const char* name;
    std::vector<std::pair<const char*, char>> entries;  // name, 'd' directory / 'f' file / 'l' link
    bool kept;
};

void PrintTo(const CleanupCase& c, std::ostream* os) {
    *os << c.name;
}

// An entry counts as a container when it is a real directory whose name starts with kvar-agent,
// even with no number after it. Files and links with such names do not count, and kvar-agen is one
// letter too short.
const CleanupCase kCleanup[] = {
    {"agent_directory", {{"kvar-agent003", 'd'}}, true},
    {"bare_prefix_directory", {{"kvar-agent", 'd'}}, true},
    {"prefix_file_only", {{"kvar-agent", 'f'}, {"kvar-agent001", 'f'}}, false},
    {"shorter_name", {{"kvar-agen", 'd'}, {"notes", 'f'}}, false},
    {"link_to_a_directory", {{"kvar-agent001", 'l'}}, false},
    {"empty", {}, false},
};

class ClientCleanup : public ContainerDrain, public ::testing::WithParamInterface<CleanupCase> {};

// Removes the client only when no container directory of it is left.
TEST_P(ClientCleanup, OnlyWithoutContainerDirs) {
    const CleanupCase& c = GetParam();
    std::string conf = at("/home/install/conf/kvar-nginx/cl");
    fs::create_directories(conf);
    fs::create_directories(at("/srv/elsewhere"));
    for (const auto& [name, kind] : c.entries) {
        std::string p = conf + "/" + name;
        if (kind == 'd') fs::create_directories(p);
        if (kind == 'f') writeText(p, "x");
        if (kind == 'l') fs::create_directory_symlink(at("/srv/elsewhere"), p);
    }
    // This container directory in the install tree is present in every case and still does not
    // keep the client: only the configuration directory is examined.
    writeText(at("/home/install/kvar/cl/cl-kvar-agent001/docker-compose.yml"), "x");
    writeText(at("/etc/angie/http.d/angie-kvar-cl.conf.hash"), "digest");
    writeText(at("/etc/angie/http.d/angie-kvar-cl.conf"), "server {}\n");

    // A Status that converts to false means success, both when the client is kept and when it is
    // removed.
    EXPECT_FALSE(cleanupClientDirectoryIfEmpty("cl"));
    EXPECT_EQ(lines(), c.kept ? Lines{}
                              : Lines{"  ✓ У клиента cl не осталось контейнеров, удаляем "
                                      "директории клиента"});
    EXPECT_EQ(exists("/home/install/conf/kvar-nginx/cl"), c.kept);
    EXPECT_EQ(exists("/home/install/kvar/cl"), c.kept);
    EXPECT_EQ(exists("/etc/angie/http.d/angie-kvar-cl.conf.hash"), c.kept);
    EXPECT_TRUE(exists("/etc/angie/http.d/angie-kvar-cl.conf"));
    // Where the configuration directory holds a link, deleting it must take the link and leave its
    // target.
    EXPECT_TRUE(exists("/srv/elsewhere"));
}

std::string cleanupName(const ::testing::TestParamInfo<CleanupCase>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Drain, ClientCleanup, ::testing::ValuesIn(kCleanup), cleanupName);

// A missing configuration directory is no error, but it is not taken as proof that the client has
// no containers either: nothing is logged and nothing is deleted.
TEST_F(ContainerDrain, CleanupWithoutConfigurationDirectoryLeavesTheRest) {
    writeText(at("/home/install/kvar/nc/keep"), "x");
    EXPECT_FALSE(cleanupClientDirectoryIfEmpty("nc"));
    EXPECT_EQ(lines(), Lines{});
    EXPECT_TRUE(exists("/home/install/kvar/nc/keep"));
}

TEST_F(ContainerDrain, CleanupOfAnUnreadableConfigurationDirectoryFails) {
    std::string conf = at("/home/install/conf/kvar-nginx/nf");
    // A regular file stands where the directory should be, so the listing fails with an error
    // other than "missing", and that error must reach the caller.
    writeText(conf, "not a directory");
    writeText(at("/home/install/kvar/nf/keep"), "x");
    Status st = cleanupClientDirectoryIfEmpty("nf");
    // The assertion has to stop the test, because the next line reads the error text through st.
    ASSERT_TRUE(st);
    EXPECT_EQ(st->text(),
              "ошибка чтения директории " + conf + ": open " + conf + ": not a directory");
    EXPECT_TRUE(exists("/home/install/kvar/nf/keep"));
}

// Titles that would make the removals reach outside the client's own directories.
class UnfitTitle : public ContainerDrain, public ::testing::WithParamInterface<const char*> {};

TEST_P(UnfitTitle, NeverReachesARemoval) {
    std::string title = GetParam();
    // What the unfit title would name: the parents of every client, or their neighbours.
    writeText(at("/home/install/conf/kvar-nginx/other/kvar-agent001/nginx.conf"), "x");
    // With the title "..", the path /home/install/conf/kvar-nginx/../kvar-agent001 ends here. An
    // empty title or "." would reach the log directory written below in the same way.
    writeText(at("/home/install/conf/kvar-agent001/keep"), "x");
    writeText(at("/home/install/kvar/other/keep"), "x");
    writeText(at("/var/log/kvar_nginx/kvar-agent001/keep"), "x");
    // The marker is long overdue, so the pass would find work to do if the title were accepted.
    writeText(marker(strf("kvar_%s_001", title)), "1,false");

    processDrainingContainers(title, 0);
    removeContainerFiles(title, 1);
    // A refused title comes back as an error here, unlike a missing configuration directory, which
    // counts as success.
    EXPECT_TRUE(cleanupClientDirectoryIfEmpty(title));
    int processed = 0;
    checkAndProcessExistingDrainMarkers(title, 0, processed);
    EXPECT_EQ(processed, 0);

    std::string refusal =
        strf("⚠ Drain контейнеров пропущен: недопустимое название клиента %q", title);
    EXPECT_EQ(lines(), (Lines{refusal, refusal, refusal}));
    // The title is checked before the database or the engine is used, so a refusal costs neither a
    // connection nor a call.
    EXPECT_EQ(connections(), 0);
    EXPECT_EQ(standins_.calls(), Lines{});
    for (const char* p : {"/home/install/conf/kvar-nginx/other/kvar-agent001/nginx.conf",
                          "/home/install/conf/kvar-agent001/keep", "/home/install/kvar/other/keep",
                          "/var/log/kvar_nginx/kvar-agent001/keep"})
        EXPECT_TRUE(exists(p)) << p;
}

std::string titleName(const ::testing::TestParamInfo<const char*>& info) {
    static const std::pair<const char*, const char*> names[] = {
        {"", "empty"}, {".", "dot"}, {"..", "dot_dot"}, {"a/b", "slash"}, {"-x", "leading_dash"}};
    // The titles contain characters that GoogleTest does not allow in names, so each is mapped to
    // a word. A new title needs its own entry: two falling through to "other" would clash.
    for (const auto& [t, n] : names)
        if (std::string(t) == info.param) return n;
    return "other";
}

INSTANTIATE_TEST_SUITE_P(Drain, UnfitTitle, ::testing::Values("", ".", "..", "a/b", "-x"),
                         titleName);

struct MarkerPresence {
    const char* name;
    const char* marker;  // file name in /tmp, empty for none
    bool processed;
    // Defaults to false, so only the rows with a link have to give it.
    bool planted = false;  // the marker is a link to a file elsewhere
};

void PrintTo(const MarkerPresence& c, std::ostream* os) {
    *os << c.name;
}

// Number 20 is the last one looked for, so 21 does not trigger a pass. The title cmx begins with
// cm, which checks that the whole name is matched. The front marker is enough by itself, and a
// link counts as no marker.
const MarkerPresence kPresence[] = {
    {"none", "", false},
    {"container_twenty", "kvar-drain-kvar_cm_020", true},
    {"front_marker_alone", "kvar-angie-drain-cm", true},
    {"other_client", "kvar-drain-kvar_cmx_001", false},
    {"container_twenty_one", "kvar-drain-kvar_cm_021", false},
    {"planted_container_link", "kvar-drain-kvar_cm_003", false, true},
    {"planted_front_link", "kvar-angie-drain-cm", false, true},
};

class ExistingMarkers : public ContainerDrain,
                        public ::testing::WithParamInterface<MarkerPresence> {};

// Processes a client only when a marker of that client exists.
TEST_P(ExistingMarkers, OnlyWithAClientMarker) {
    const MarkerPresence& c = GetParam();
    std::string path = at(std::string("/tmp/") + c.marker);
    if (c.planted) {
        // The link's target exists, so a check that follows links would report the marker as
        // present.
        writeText(at("/srv/marker"), "1");
        fs::create_symlink(at("/srv/marker"), path);
    } else if (*c.marker) {
        writeText(path, "1");
    }
    // Starting at 5 shows that the counter is raised by one and not set to 1, and that it stays as
    // it was when no marker is found.
    int processed = 5;
    checkAndProcessExistingDrainMarkers("cm", 0, processed);
    EXPECT_EQ(processed, c.processed ? 6 : 5);
    EXPECT_EQ(connections(), c.processed ? 1 : 0);
    if (!c.processed) {
        Lines want;
        if (c.planted)
            want.push_back("  ⚠ Маркер drain \"" + path +
                           "\" не принят (символическая ссылка), считается отсутствующим");
        EXPECT_EQ(lines(), want);
        EXPECT_EQ(standins_.calls(), Lines{});
        return;
    }
    Lines got = lines();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], "    → Найдены drain-маркеры, обрабатываю");
    // The count is 0, so finding one marker leads to a full pass over all 20 numbers and not just
    // the marked one.
    EXPECT_EQ(standins_.countCalls(testing::kStatusListing), 20)
        << "containers 1..20, one listing each";
    // The front marker is the front drain's business.
    if (std::string(c.marker).starts_with("kvar-angie")) {
        EXPECT_EQ(got.size(), 1u);
        EXPECT_TRUE(fs::exists(at(std::string("/tmp/") + c.marker)));
    } else {
        EXPECT_EQ(got, (Lines{"    → Найдены drain-маркеры, обрабатываю",
                              "  Удаляю файл-маркер для несуществующего контейнера kvar_cm_020"}));
    }
}

std::string presenceName(const ::testing::TestParamInfo<MarkerPresence>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Drain, ExistingMarkers, ::testing::ValuesIn(kPresence), presenceName);

}  // namespace
}  // namespace kvar::drain_test
