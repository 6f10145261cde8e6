/*
 * Checks three steps of a pass through their return values and the lines they log: choosing a
 * vendor from resource rows, handling an instance and handling a client. The vendor cases work on
 * rows built in memory, while the other two need a sandbox database and skip without one. Those
 * two spoil the data first, take a PassInventory from it, and then expect the read error to be
 * logged by the processing step, right after its heading line.
 */
#include "run/driver.h"

#include <gtest/gtest.h>

#include "kvar/client.h"
#include "ports/port_allocator.h"
#include "support/log_capture.h"
#include "support/pg_sandbox.h"

namespace kvar {
namespace {

// A resource row with the given vendor; nullptr stands for NULL.
AppsSettings row(int64_t id, const char* vendor) {
    AppsSettings a;
    a.L7ResourceID = id;
    if (vendor != nullptr) a.WAFVendor = vendor;
    return a;
}

TEST(DetermineVendor, FirstRecognisedRowDecides) {
    struct Case {
        std::string name;
        std::vector<AppsSettings> rows;
        std::string want;
    };
    const Case cases[] = {
        {"null, sw with blanks, kvar", {row(1, nullptr), row(2, " SW "), row(3, "kvar")}, "sw"},
        {"capitals and blanks", {row(1, "  KVAR\t")}, "kvar"},
        {"no-break spaces are blanks too", {row(1, "\xC2\xA0sw\xC2\xA0")}, "sw"},
        {"kvar-2 is no vendor", {row(1, "kvar-2")}, ""},
        {"unknown then kvar", {row(1, "kvar-2"), row(2, ""), row(3, "Kvar")}, "kvar"},
        {"empty and null only", {row(1, ""), row(2, nullptr)}, ""},
        {"no rows", {}, ""},
    };
    // The last two-step case shows the rule: "kvar-2" and "" are passed over, then "Kvar" is
    // folded to "kvar". Without a recognised row the answer is the empty string.
    for (const auto& c : cases) EXPECT_EQ(determineVendor(c.rows), c.want) << c.name;
}

TEST(ProcessInstance, UnreadableClientsCountNothing) {
    if (!testing::PgSandbox::available()) GTEST_SKIP() << "no test database";
    testing::PgSandbox pg;
    // The NULL in the first column is what breaks the scan; the client test below gets past this
    // stage with a 1 there.
    pg.exec("INSERT INTO client_info VALUES (NULL, NULL, 'bad', NULL, 'i1')");
    Database db = pg.connect();
    PortAllocator allocator = NewPortAllocator();
    KVARPass front;
    testing::LogCapture cap;
    PassInventory inv = PassInventory::read(db, "h", {"i1"});
    EXPECT_EQ(processInstance(inv, "i1", allocator, front, pg.config()), 0);
    ASSERT_EQ(cap.lines().size(), 2u);
    EXPECT_EQ(cap.lines()[0], "\n=== Обработка instance: i1 ===");
    EXPECT_EQ(cap.lines()[1].rfind(
                  "⚠ Ошибка получения клиентов для instance i1: ошибка сканирования строки: ", 0),
              0u)
        << cap.lines()[1];
}

TEST(ProcessClient, ResourceRowsThatCannotBeReadSkipTheClient) {
    if (!testing::PgSandbox::available()) GTEST_SKIP() << "no test database";
    testing::PgSandbox pg;
    // A missing column breaks the query on the whole table, so the error speaks of the table's
    // structure, not of a row.
    pg.exec("ALTER TABLE apps_settings DROP COLUMN sni");
    Database db = pg.connect();
    PortAllocator allocator = NewPortAllocator();
    ClientInfo client;
    client.ClientTitle = "acme";
    KVARPass front;
    testing::LogCapture cap;
    pg.exec("INSERT INTO client_info VALUES (1, NULL, 'acme', NULL, 'i1')");
    PassInventory inv = PassInventory::read(db, "h", {"i1"});
    EXPECT_FALSE(processClient(inv, "i1", allocator, front, pg.config(), client));
    ASSERT_EQ(cap.lines().size(), 2u);
    EXPECT_EQ(cap.lines()[0], "\n--- Обработка клиента: acme (instance: i1) ---");
    EXPECT_EQ(
        cap.lines()[1].rfind(
            "Ошибка получения apps_settings для acme: ошибка структуры таблицы apps_settings: ", 0),
        0u)
        << cap.lines()[1];
}

}  // namespace
}  // namespace kvar
