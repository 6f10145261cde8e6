/*
 * Drives the drain code for clients that move between hosts: the global sweep over client
 * directories, the migration of a single client, and the removal of due front files. A test first
 * sets the scene with inventory rows, containers, front files and markers whose times are offsets
 * from kT0, then makes one call and compares the log, the files, the containers and the recorded
 * systemctl calls. Later stages of a drain are reached by moving the clock and calling again, not
 * by waiting. The number of connections is checked too, since a sweep is meant to reuse the
 * connection of its pass while the other entry points open their own.
 */
#include "drain/migration.h"

#include "drain/drain_fixture.h"
#include "drain/drain_support.h"
#include "inventory/database.h"
#include "inventory/queries.h"

namespace kvar::drain_test {
namespace {

using Lines = std::vector<std::string>;

// The leading newline belongs to the message; the log capture keeps it as part of a single entry.
const std::string kSweepHead = "\n--- Глобальная проверка клиентов и drain-контейнеров ---";

class Migration : public DrainSandbox {
  protected:
    // The sweep as a pass runs it: the host's instances read first, then the sweep on the same
    // connection.
    void sweep() {
        // The PassDatabase has to live until the sweep returns: it is what lets the drain steps
        // use db instead of connecting themselves, which the tests confirm by expecting
        // connections() to be 0.
        Database db = pg_->connect();
        PassDatabase pass(db);
        auto instances = getInstancesByHostname(db, host_);
        // If the instances cannot be read, the sweep gets an empty list, the same as for a host
        // that serves nothing.
        processAllDrainingContainersGlobally(db,
                                             instances ? *instances : std::vector<std::string>{});
    }
    std::string front(const std::string& title) const {
        return at("/etc/angie/http.d/angie-kvar-" + title + ".conf");
    }
    // Writes the front file together with its digest, because the drain has to remove both.
    void writeFront(const std::string& title) {
        writeText(front(title), "server {}\n");
        writeText(front(title) + ".hash", "digest");
    }
    // Lines that start with the text.
    int countStarting(const std::string& prefix) const {
        int n = 0;
        for (const auto& l : lines()) n += l.starts_with(prefix);
        return n;
    }
};

// The tests that run containers.
class MigrationOnEngine : public Migration {
  protected:
    // SetUp asks this after construction, when the override is in effect; called from the base
    // constructor it would still answer false.
    bool usesEngine() const override { return true; }
};

// ---- Global sweep ----------------------------------------------------------------------------

TEST_F(Migration, SweepWithoutClientDirectoriesEndsBeforeTheFrontDrain) {
    // The fresh sandbox has no /home/install/kvar, so the sweep ends on the failed read, after two
    // log entries.
    sweep();
    EXPECT_EQ(lines(),
              (Lines{kSweepHead, "⚠ Не удалось прочитать директорию: open " +
                                     at("/home/install/kvar") + ": no such file or directory"}));
    EXPECT_EQ(connections(), 0);
}

TEST_F(MigrationOnEngine, SweepMarksAClientThatMovedAwayWithItsFrontFile) {
    // This host serves i1 while the client's row says i9, which is what makes the client one that
    // has moved away.
    serve("i1");
    addClient("away", 2, "i9");
    start("away", 1);
    start("away", 2);
    writeFront("away");

    sweep();
    // One sweep does both halves: it marks first and then processes the markers it has just
    // written, hence the full 3600 seconds left. The front drain runs last, after the count of
    // clients.
    EXPECT_EQ(lines(),
              (Lines{kSweepHead, "  → Проверка клиента: away",
                     "    ⚠ Клиент away не должен быть на этом хосте (waf_instance='i9')",
                     "    → Помечаю контейнеры для миграции",
                     "      ✓ Контейнер kvar_away_001 помечен для drain (миграция)",
                     "      ✓ Контейнер kvar_away_002 помечен для drain (миграция)",
                     "      ✓ Angie конфиг помечен для удаления",
                     "  ○ Контейнер kvar_away_001 в процессе drain [миграция] (осталось 3600 сек)",
                     "  ○ Контейнер kvar_away_002 в процессе drain [миграция] (осталось 3600 сек)",
                     "\n✓ Помечено для миграции: 2 контейнеров", "✓ Обработано клиентов: 1",
                     "  ○ Конфиг Angie для away в процессе drain [миграция] (осталось 3600 сек)"}));
    EXPECT_EQ(readText(marker("kvar_away_001")), "1700000000,true");
    EXPECT_EQ(readText(marker("kvar_away_002")), "1700000000,true");
    EXPECT_EQ(readText(frontMarker("away")), "1700000000");
    // The container drain and the front drain ask on the pass's connection.
    EXPECT_EQ(connections(), 0);

    // A later sweep marks nothing again: the times stay and the time left runs down.
    log_.clear();
    // 600 seconds into the drain, 3600 - 600 = 3000 remain. Were the markers written again, the
    // log would show 3600 and the client would never reach its time-out.
    clock_.set(kT0 + 600);
    sweep();
    EXPECT_EQ(countStarting("    → Помечаю"), 0);
    EXPECT_TRUE(
        log_.has("  ○ Контейнер kvar_away_002 в процессе drain [миграция] (осталось 3000 сек)"));
    EXPECT_TRUE(
        log_.has("  ○ Конфиг Angie для away в процессе drain [миграция] (осталось 3000 сек)"));
    EXPECT_EQ(readText(marker("kvar_away_001")), "1700000000,true");
    EXPECT_EQ(readText(frontMarker("away")), "1700000000");

    // At the time-out the containers, the client's directories and digest go, then the front
    // file with one reload.
    log_.clear();
    // Exactly 3600 seconds have passed; the limit is inclusive, so the drain is due now and not a
    // second later.
    clock_.set(kT0 + 3600);
    sweep();
    for (const char* name : {"kvar_away_001", "kvar_away_002"}) {
        EXPECT_TRUE(log_.has(std::string("  → Клиент away не принадлежит этому хосту, удаляю "
                                         "контейнер ") +
                             name));
        // An empty state means that the container no longer exists.
        EXPECT_EQ(engine_->containerState(name), "");
        EXPECT_FALSE(fs::exists(marker(name)));
    }
    EXPECT_FALSE(exists("/home/install/kvar/away"));
    EXPECT_FALSE(exists("/home/install/conf/kvar-nginx/away"));
    EXPECT_FALSE(fs::exists(front("away")));
    EXPECT_FALSE(fs::exists(front("away") + ".hash"));
    EXPECT_FALSE(fs::exists(frontMarker("away")));
    EXPECT_TRUE(log_.has("  ✓ Конфиг Angie удалён: " + front("away")));
    // Removing the two containers causes no reload of its own; the single one belongs to the front
    // file.
    EXPECT_EQ(systemctlCalls(), Lines{"systemctl reload angie"});

    // Nothing is left to visit.
    log_.clear();
    // The parent directory is still there but empty, which gives a different message from the
    // missing directory in the first test.
    sweep();
    EXPECT_EQ(lines(), (Lines{kSweepHead, "  Нет клиентов требующих обработки"}));
}

TEST_F(MigrationOnEngine, SweepOfAClientAlreadyDrainingMarksNothing) {
    // Moved away while a scaling drain of container 1 runs: the other container gets a scaling
    // marker and the front file none.
    serve("i1");
    addClient("busy", 2, "i9");
    start("busy", 1);
    start("busy", 2);
    writeFront("busy");
    // Marked 10 seconds ago with the 90-second scaling time-out, so the log shows 80 left. This
    // one marker makes the whole client count as already draining and keeps the sweep from
    // starting a migration.
    writeText(marker("kvar_busy_001"), strf("%d,false", kT0 - 10));

    sweep();
    EXPECT_EQ(lines(),
              (Lines{kSweepHead, "  → Проверка клиента: busy",
                     "    ⚠ Клиент busy не должен быть на этом хосте (waf_instance='i9')",
                     "  ○ Контейнер kvar_busy_001 в процессе drain [масштабирование] (осталось 80 "
                     "сек)",
                     "  Контейнер kvar_busy_002 больше не нужен, помечаем для drain",
                     "  ✓ Контейнер kvar_busy_002 помечен для drain, удаление через 90 сек",
                     "✓ Обработано клиентов: 1"}));
    // Only the migration step marks the front file, and it was skipped here.
    EXPECT_FALSE(fs::exists(frontMarker("busy")));
}

TEST_F(MigrationOnEngine, SweepOfAClientWithAPlantedMarkerStillMarksForMigration) {
    // A link planted at container 1's marker path: were it taken as a marker, the sweep would
    // mark nothing and container 2 would get a 90-second scaling marker instead of migration.
    serve("i1");
    addClient("pl", 2, "i9");
    start("pl", 1);
    start("pl", 2);
    // Read through the link, this would be a migration marker 4000 seconds old, past the limit of
    // 3600, and container 1 would be due for removal.
    writeText(at("/srv/marker"), strf("%d,true", kT0 - 4000));
    fs::create_symlink(at("/srv/marker"), marker("kvar_pl_001"));

    sweep();
    // The same refusal is expected twice: from the migration step, and from the container drain,
    // which finds container 1 without a marker and tries to give it a scaling one.
    const std::string refused = "небезопасный маркер drain " + marker("kvar_pl_001") +
                                " (символическая ссылка), запись отменена";
    EXPECT_EQ(lines(),
              (Lines{kSweepHead, "  → Проверка клиента: pl",
                     "    ⚠ Клиент pl не должен быть на этом хосте (waf_instance='i9')",
                     "  ⚠ Маркер drain \"" + marker("kvar_pl_001") +
                         "\" не принят (символическая ссылка), считается отсутствующим",
                     "    → Помечаю контейнеры для миграции",
                     "      ⚠ Ошибка пометки контейнера kvar_pl_001: " + refused,
                     "      ✓ Контейнер kvar_pl_002 помечен для drain (миграция)",
                     "  Контейнер kvar_pl_001 больше не нужен, помечаем для drain",
                     "  ⚠ Ошибка пометки контейнера для drain: " + refused,
                     "  ○ Контейнер kvar_pl_002 в процессе drain [миграция] (осталось 3600 сек)",
                     "\n✓ Помечено для миграции: 1 контейнеров", "✓ Обработано клиентов: 1"}));
    EXPECT_EQ(readText(marker("kvar_pl_002")), "1700000000,true");
    EXPECT_TRUE(fs::is_symlink(marker("kvar_pl_001")));
    // Container 1 could not be marked, so it keeps running and is left out of the count of marked
    // containers.
    EXPECT_EQ(engine_->containerState("kvar_pl_001"), "running");
}

// The clients' rows come in one read: when it fails, every client is taken as unknown and only
// its existing markers are processed, each with the read's error.
TEST_F(MigrationOnEngine, SweepWhoseClientReadFailsProcessesOnlyExistingMarkers) {
    serve("i1");
    addClient("ra", 1, "i9");
    start("ra", 1);
    addClient("rb", 1, "i1");
    start("rb", 2);
    writeText(marker("kvar_rb_002"), strf("%d,false", kT0 - 10));
    // Renaming the table breaks only the read of the clients; instances_new can still be read, so
    // the sweep gets past that step.
    pg_->exec("ALTER TABLE client_info RENAME TO client_info_gone");
    sweep();
    Lines got = lines();
    // A fatal check, because the lines below index into the vector.
    ASSERT_EQ(got.size(), 8u) << log_.text();
    // Only the start is compared, as the rest of the message comes from the database.
    const std::string failed =
        "    ⚠ Ошибка получения данных клиента из БД: ошибка структуры таблицы client_info: ";
    EXPECT_EQ(got[1], "  → Проверка клиента: ra");
    EXPECT_TRUE(got[2].starts_with(failed)) << got[2];
    EXPECT_EQ(got[3], "  → Проверка клиента: rb");
    EXPECT_TRUE(got[4].starts_with(failed)) << got[4];
    EXPECT_EQ(got[5], "    → Найдены drain-маркеры, обрабатываю");
    EXPECT_EQ(got[6],
              "  ○ Контейнер kvar_rb_002 в процессе drain [масштабирование] (осталось 80 сек)");
    EXPECT_EQ(got[7], "✓ Обработано клиентов: 1");
    // The row of ra names an instance that is not served here, but with the read failed this is
    // unknown, so the client must not be marked for migration.
    EXPECT_FALSE(fs::exists(marker("kvar_ra_001")));
    EXPECT_EQ(engine_->containerState("kvar_ra_001"), "running");
}

// The clients are visited in name order, mine before nul, whatever the order of creation. A NULL
// instance counts as belonging here. Only mine has a marker to process, so the closing line counts
// one client although two were visited.
TEST_F(MigrationOnEngine, SweepOfClientsThatBelongHereProcessesOnlyExistingMarkers) {
    serve("i1");
    addClient("nul", 1, "");
    start("nul", 1);
    start("nul", 2);  // surplus, but without a marker nobody looks
    addClient("mine", 1, "i1");
    start("mine", 2);
    // Container 2 is above the client's count of 1, so its drain is still justified and carries
    // on: 90 - 10 = 80 seconds left.
    writeText(marker("kvar_mine_002"), strf("%d,false", kT0 - 10));

    sweep();
    EXPECT_EQ(lines(),
              (Lines{kSweepHead, "  → Проверка клиента: mine",
                     "    ✓ Клиент должен быть здесь, проверяю устаревшие drain-маркеры",
                     "    → Найдены drain-маркеры, обрабатываю",
                     "  ○ Контейнер kvar_mine_002 в процессе drain [масштабирование] (осталось 80 "
                     "сек)",
                     "  → Проверка клиента: nul",
                     "    ℹ waf_instance не указан (NULL), ресурс может быть на любом хосте",
                     "    ✓ Клиент должен быть здесь, проверяю устаревшие drain-маркеры",
                     "✓ Обработано клиентов: 1"}));
    EXPECT_FALSE(fs::exists(marker("kvar_nul_002")));
}

// Neither client has a row. For lost, one leftover marker is enough to have all its containers
// looked at: container 1, which had no marker, gets a scaling one, and the marker of the absent
// container 3 is removed. Nothing is marked for migration, because without a row nothing says
// where the client belongs.
TEST_F(MigrationOnEngine, SweepOfAClientMissingFromTheInventory) {
    start("lost", 1);
    start("kept", 1);
    writeText(marker("kvar_lost_003"), "1,true");  // a leftover of a container long gone

    sweep();
    Lines got = lines();
    ASSERT_EQ(got.size(), 10u) << log_.text();
    EXPECT_EQ(got[1], "  → Проверка клиента: kept");
    EXPECT_TRUE(got[2].starts_with("    ⚠ Ошибка получения данных клиента из БД: ")) << got[2];
    EXPECT_EQ(got[3], "  → Проверка клиента: lost");
    // Both clients get the same error text, so it does not name the client.
    EXPECT_EQ(got[4], got[2]);
    EXPECT_EQ(got[5], "    → Найдены drain-маркеры, обрабатываю");
    EXPECT_EQ(got[6], "  Контейнер kvar_lost_001 больше не нужен, помечаем для drain");
    EXPECT_EQ(got[7], "  ✓ Контейнер kvar_lost_001 помечен для drain, удаление через 90 сек");
    EXPECT_EQ(got[8], "  Удаляю файл-маркер для несуществующего контейнера kvar_lost_003");
    EXPECT_EQ(got[9], "✓ Обработано клиентов: 1");
    // Without a marker the client's containers stay untouched.
    EXPECT_FALSE(fs::exists(marker("kvar_kept_001")));
    EXPECT_EQ(engine_->containerState("kvar_kept_001"), "running");
}

TEST_F(Migration, SweepSkipsEntriesThatCannotBeClients) {
    // Each of these directory names is refused as a client title with a warning of its own, in
    // sorted order. The plain file and the link to a directory created below are passed over
    // without a line.
    for (const char* d : {"-rf", ".hidden", "a b"})
        fs::create_directories(at("/home/install/kvar/") + d);
    writeText(at("/home/install/kvar/file"), "x");
    fs::create_directories(at("/srv/dir"));
    fs::create_directory_symlink(at("/srv/dir"), at("/home/install/kvar/link"));

    sweep();
    EXPECT_EQ(lines(),
              (Lines{kSweepHead, "  ⚠ Директория \"-rf\" пропущена: недопустимое название клиента",
                     "  ⚠ Директория \".hidden\" пропущена: недопустимое название клиента",
                     "  ⚠ Директория \"a b\" пропущена: недопустимое название клиента",
                     "  Нет клиентов требующих обработки"}));
    EXPECT_EQ(connections(), 0);  // the front drain asks on the pass's
}

// ---- Client migration ------------------------------------------------------------------------

TEST_F(MigrationOnEngine, HandleClientMigrationMarksAndRestartsTheTimeOuts) {
    addClient("hm", 2, "i9");
    start("hm", 1);
    start("hm", 2);
    writeFront("hm");
    ClientInfo client;
    client.ClientTitle = "hm";
    client.WAFInstance = "i9";
    client.ContainersCount = 2;

    // The host name is passed in by the caller and shows up in the message; it need not be the
    // real name of this machine.
    handleClientMigration("host-x", client);
    EXPECT_EQ(
        lines(),
        (Lines{"⚠ Клиент hm должен быть на instance 'i9', текущий хост 'host-x' не принадлежит "
               "этому instance",
               "  Инициирую удаление контейнеров с текущего хоста (миграция)",
               "  → Помечаю контейнер kvar_hm_001 для drain (миграция, таймаут 3600 сек)",
               "  → Помечаю контейнер kvar_hm_002 для drain (миграция, таймаут 3600 сек)",
               "  → Помечаю конфиг Angie для удаления (миграция, таймаут 3600 сек)",
               "  ✓ Конфиг Angie помечен для удаления",
               "  ○ Контейнер kvar_hm_001 в процессе drain [миграция] (осталось 3600 сек)",
               "  ○ Контейнер kvar_hm_002 в процессе drain [миграция] (осталось 3600 сек)",
               "  ○ Конфиг Angie для hm в процессе drain [миграция] (осталось 3600 сек)",
               "  Контейнеры и конфиг будут удалены через 3600 сек после завершения соединений"}));
    // No PassDatabase exists here, so the drain steps connect for themselves. One of the two
    // connections is the front drain's, which opens one when called alone as well.
    EXPECT_EQ(connections(), 2);

    // Unlike the sweep, a direct call marks again even when markers exist, so the times move to
    // kT0 + 100 and the full 3600 seconds start over. Calling it on every pass would therefore put
    // the removal off each time.
    clock_.set(kT0 + 100);
    handleClientMigration("host-x", client);
    EXPECT_EQ(readText(marker("kvar_hm_001")), "1700000100,true");
    EXPECT_EQ(readText(marker("kvar_hm_002")), "1700000100,true");
    EXPECT_EQ(readText(frontMarker("hm")), "1700000100");
    EXPECT_EQ(engine_->containerState("kvar_hm_001"), "running");
}

// Two writes are tried and refused in one call: first the migration mark, then the scaling mark of
// the container drain, which sees no marker of its own. Their messages start differently, so each
// is expected once.
TEST_F(MigrationOnEngine, HandleClientMigrationNeverWritesThroughAPlantedLink) {
    addClient("pl", 1, "i9");
    start("pl", 1);
    writeText(at("/etc/precious"), "keep me");
    fs::create_symlink(at("/etc/precious"), marker("kvar_pl_001"));
    ClientInfo client;
    client.ClientTitle = "pl";
    client.WAFInstance = "i9";

    handleClientMigration(host_, client);
    EXPECT_EQ(
        countStarting("  ⚠ Ошибка пометки: небезопасный маркер drain " + marker("kvar_pl_001")), 1)
        << log_.text();
    EXPECT_EQ(countStarting("  ⚠ Ошибка пометки контейнера для drain: небезопасный маркер drain"),
              1);
    EXPECT_EQ(readText(at("/etc/precious")), "keep me");
    EXPECT_TRUE(fs::is_symlink(marker("kvar_pl_001")));
}

// The title becomes part of file and container names, and "../x" would lead out of the intended
// directory. It has to be refused before anything is run, which the empty list of recorded docker
// calls shows.
TEST_F(Migration, HandleClientMigrationRefusesAnUnfitTitle) {
    ClientInfo client;
    client.ClientTitle = "../x";
    client.WAFInstance = "i9";
    handleClientMigration(host_, client);
    EXPECT_EQ(lines(), Lines{"⚠ Миграция пропущена: недопустимое название клиента \"../x\""});
    EXPECT_EQ(standins_.calls(), Lines{});
}

// ---- Front drain -----------------------------------------------------------------------------

struct FrontCase {
    const char* name;
    // The values stand in the same column order that addClient uses: count, NULL, title, NULL,
    // instance.
    const char* row;  // client_info row of client fr, or empty (the host serves i1)
    const char* content;
    bool fileBefore;
    std::vector<const char*> want;  // "FRONT" stands for the front file's path
    bool fileAfter;
    bool markerAfter;
};

void PrintTo(const FrontCase& c, std::ostream* os) {
    *os << c.name;
}

// The elapsed time is kT0 minus the marker's time: 1699999900 gives 100 seconds with 3500 left,
// 1699996400 gives exactly 3600 and is already due, 1699996000 gives 4000. A due file is removed
// only if the client still does not belong here; otherwise just the marker goes. NULL counts as
// gone here, while the sweep takes it as possibly belonging to any host. A text in the container
// style does not parse, so file and marker stay and nothing is logged.
const FrontCase kFront[] = {
    {"in_progress",
     "(0, NULL, 'fr', NULL, 'i9')",
     "1699999900",
     true,
     {"  ○ Конфиг Angie для fr в процессе drain [миграция] (осталось 3500 сек)"},
     true,
     true},
    {"belongs_again",
     "(0, NULL, 'fr', NULL, 'i1')",
     "1699996400\n",
     true,
     {"  Конфиг Angie для fr завершил drain (прошло 3600 сек), проверяю актуальность...",
      "  ⚠ Клиент fr снова принадлежит этому хосту, ОТМЕНЯЮ удаление конфига"},
     true,
     false},
    {"moved_away",
     "(0, NULL, 'fr', NULL, 'i9')",
     "1699996000",
     true,
     {"  Конфиг Angie для fr завершил drain (прошло 4000 сек), проверяю актуальность...",
      "  → Клиент fr не принадлежит этому хосту, удаляю конфиг", "  ✓ Конфиг Angie удалён: FRONT",
      "  → Проверка конфигурации Angie (angie -t)", "  ✓ Конфигурация Angie прошла проверку",
      "  Перезагрузка Angie...", "  ✓ Angie перезагружен"},
     false,
     false},
    {"instance_null_counts_as_gone",
     "(0, NULL, 'fr', NULL, NULL)",
     "1699996000",
     true,
     {"  Конфиг Angie для fr завершил drain (прошло 4000 сек), проверяю актуальность...",
      "  → Клиент fr не принадлежит этому хосту, удаляю конфиг", "  ✓ Конфиг Angie удалён: FRONT",
      "  → Проверка конфигурации Angie (angie -t)", "  ✓ Конфигурация Angie прошла проверку",
      "  Перезагрузка Angie...", "  ✓ Angie перезагружен"},
     false,
     false},
    {"file_already_gone",
     "",
     "1699996000",
     false,
     {"  Конфиг Angie для fr завершил drain (прошло 4000 сек), проверяю актуальность...",
      "  → Клиент fr не принадлежит этому хосту, удаляю конфиг",
      "  Конфиг Angie для fr уже не существует, удаляю маркер"},
     false,
     false},
    {"unparsable_skipped", "(0, NULL, 'fr', NULL, 'i9')", "1699996000,true", true, {}, true, true},
};

class FrontDrain : public Migration, public ::testing::WithParamInterface<FrontCase> {};

TEST_P(FrontDrain, MovesFrontFileOneStep) {
    const FrontCase& c = GetParam();
    serve("i1");
    // An empty string means that no row is inserted, so the client is unknown to the inventory.
    if (*c.row) pg_->exec(std::string("INSERT INTO client_info VALUES ") + c.row);
    // Where the front file is gone already, its digest may still be there.
    if (c.fileBefore)
        writeFront("fr");
    else
        writeText(front("fr") + ".hash", "digest");
    writeText(frontMarker("fr"), c.content);

    processDrainingAngieConfigs();
    Lines want;
    for (std::string l : c.want) {
        // The front file's path contains the sandbox root, which is known only at run time, so the
        // table carries a placeholder of five letters.
        if (size_t p = l.find("FRONT"); p != std::string::npos) l.replace(p, 5, front("fr"));
        want.push_back(l);
    }
    EXPECT_EQ(lines(), want);
    // One connection is opened in every row, including those where no drain is due.
    EXPECT_EQ(connections(), 1);
    EXPECT_EQ(fs::exists(front("fr")), c.fileAfter);
    // The digest goes with the file, so that the client's next front file is written anew.
    EXPECT_EQ(fs::exists(front("fr") + ".hash"), c.fileAfter);
    EXPECT_EQ(fs::exists(frontMarker("fr")), c.markerAfter);
    if (c.markerAfter) {
        // A marker that stays must keep its original text; a rewritten time would restart the
        // drain.
        EXPECT_EQ(readText(frontMarker("fr")), c.content);
    }
    // Angie is reloaded only when a file was really removed. In the file_already_gone row the
    // marker and the digest go, but there is nothing for Angie to pick up.
    bool removed = c.fileBefore && !c.fileAfter;
    EXPECT_EQ(systemctlCalls(), removed ? Lines{"systemctl reload angie"} : Lines{});
}

std::string frontName(const ::testing::TestParamInfo<FrontCase>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Drain, FrontDrain, ::testing::ValuesIn(kFront), frontName);

// The hyphen in "a-b" checks that the title is everything after the marker's prefix. No rows
// exist, so both clients count as gone, and at 3700 seconds both drains are due. The first file is
// removed, checked and reloaded before the second is touched.
TEST_F(Migration, FrontDrainRemovesEachDueFileWithItsOwnReload) {
    for (const char* t : {"a-b", "c"}) {
        writeFront(t);
        writeText(frontMarker(t), strf("%d", kT0 - 3700));
    }
    processDrainingAngieConfigs();
    EXPECT_EQ(lines(), (Lines{"  Конфиг Angie для a-b завершил drain (прошло 3700 сек), проверяю "
                              "актуальность...",
                              "  → Клиент a-b не принадлежит этому хосту, удаляю конфиг",
                              "  ✓ Конфиг Angie удалён: " + front("a-b"),
                              "  → Проверка конфигурации Angie (angie -t)",
                              "  ✓ Конфигурация Angie прошла проверку", "  Перезагрузка Angie...",
                              "  ✓ Angie перезагружен",
                              "  Конфиг Angie для c завершил drain (прошло 3700 сек), проверяю "
                              "актуальность...",
                              "  → Клиент c не принадлежит этому хосту, удаляю конфиг",
                              "  ✓ Конфиг Angie удалён: " + front("c"),
                              "  → Проверка конфигурации Angie (angie -t)",
                              "  ✓ Конфигурация Angie прошла проверку", "  Перезагрузка Angie...",
                              "  ✓ Angie перезагружен"}));
    EXPECT_EQ(systemctlCalls(), (Lines{"systemctl reload angie", "systemctl reload angie"}));
}

TEST_F(Migration, FrontFileThatCannotBeRemovedKeepsItsMarker) {
    // writeText creates the parents, so the front path itself becomes a directory with a file
    // inside. Removing it fails even for root, which a permission-based obstacle would not ensure.
    writeText(front("stuck") + "/inner", "x");  // a non-empty directory stands there
    writeText(frontMarker("stuck"), "1");
    processDrainingAngieConfigs();
    Lines got = lines();
    ASSERT_EQ(got.size(), 3u) << log_.text();
    EXPECT_EQ(got[2], "  ⚠ Ошибка удаления конфига Angie: remove " + front("stuck") +
                          ": directory not empty");
    // The marker has to outlive the failure, so that a later pass finds it and tries again;
    // nothing changed for Angie, so no reload follows.
    EXPECT_EQ(readText(frontMarker("stuck")), "1");
    EXPECT_EQ(systemctlCalls(), Lines{});
}

// The first name gives the title ".x" and the second an empty one; both are reported and left in
// place. The third is shorter than the prefix, so it is no marker at all and gets no line.
TEST_F(Migration, FrontDrainSkipsMarkersThatNameNoFitClient) {
    writeText(at("/tmp/kvar-angie-drain-.x"), "1");
    writeText(at("/tmp/kvar-angie-drain-"), "1");
    writeText(at("/tmp/kvar-angie-drai"), "1");
    // The front file that an empty title would lead to. Both markers hold the long overdue time 1,
    // so without the check of the title this file would be removed.
    writeText(at("/etc/angie/http.d/angie-kvar-.conf"), "x");
    processDrainingAngieConfigs();
    EXPECT_EQ(lines(),
              (Lines{"  ⚠ Маркер \"kvar-angie-drain-\" пропущен: недопустимое название клиента",
                     "  ⚠ Маркер \"kvar-angie-drain-.x\" пропущен: недопустимое название "
                     "клиента"}));
    EXPECT_TRUE(exists("/etc/angie/http.d/angie-kvar-.conf"));
    EXPECT_TRUE(fs::exists(at("/tmp/kvar-angie-drain-")));
}

TEST_F(Migration, FrontDrainWithoutTmpFindsNothing) {
    // A missing /tmp counts as having no markers: nothing is logged, and the one connection is
    // still opened.
    fs::remove_all(at("/tmp"));
    processDrainingAngieConfigs();
    EXPECT_EQ(lines(), Lines{});
    EXPECT_EQ(connections(), 1);
}

}  // namespace
}  // namespace kvar::drain_test
