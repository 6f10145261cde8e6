/*
 * Runs the readers of zt_info and manual_info against a PostgreSQL sandbox and checks the decoded
 * data, the error texts and the log lines. Tests insert rows through the sandbox and read them
 * back over the fixture's connection. The cache reader has three outcomes: an error, an empty
 * optional when the entry is absent or cannot be used, and the data. The manual reader has no
 * middle outcome, so an absent row is an error there. Both decode aliases and origins from JSON
 * text.
 */
#include "resources/cache_tables.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/pg_sandbox.h"

namespace kvar {
namespace {

using testing::LogCapture;
using testing::PgSandbox;

// GoogleTest builds a new fixture for each test, so each one creates its own sandbox. The tests
// depend on that: they reuse the same ids, and one of them drops both tables.
class CacheTables : public ::testing::Test {
  protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp and the test body is not run, so the members may stay
        // unset.
        if (!PgSandbox::available()) GTEST_SKIP() << "no test PostgreSQL";
        pg_.emplace();
        db_ = pg_->connect();
        cfg_ = pg_->config();
        cfg_.WAFNetworks = {"10.0.0.0/8"};
    }

    // Optional because the sandbox may be created only after the availability check. It is
    // declared before db_ so that the connection is destroyed first.
    std::optional<PgSandbox> pg_;
    Database db_;
    Config cfg_;
};

TEST_F(CacheTables, AgeDecidesFreshness) {
    struct Case {
        int64_t sid;
        std::string updatedAt;  // SQL expression
        bool found;
        std::string line;
    };
    // An age of 9.96 minutes is still fresh although the log rounds it to 10.0, while 10.2 is
    // stale. A time in the future counts as fresh and is shown as 0.0, not as a negative age. A
    // NULL time makes the entry unusable but is not an error.
    const std::vector<Case> cases = {
        {1, "now() - interval '3 minutes'", true,
         "  ✓ Данные из кеша актуальны (возраст: 3.0 мин)"},
        {2, "now() - interval '9.96 minutes'", true,
         "  ✓ Данные из кеша актуальны (возраст: 10.0 мин)"},
        {3, "now() - interval '10.2 minutes'", false,
         "  ⚠ Данные в кеше устарели (возраст: 10.2 мин), обращаюсь к API"},
        {4, "now() + interval '2 minutes'", true,
         "  ✓ Данные из кеша актуальны (возраст: 0.0 мин)"},
        {5, "NULL", false, "  ⚠ updated_at не заполнен в кеше, обращаюсь к API"},
    };
    // Rows go on ageing after the insert. A row 3 minutes old prints as 3.0 until it reaches 3.05,
    // which leaves about 3 seconds for the read.
    for (const Case& c : cases)
        pg_->exec("INSERT INTO zt_info VALUES (" + std::to_string(c.sid) +
                  ", 'shop.example', '[\"www.shop.example\"]', "
                  "'[{\"ip\":\"192.0.2.7\",\"weight\":2,\"mode\":\"primary\"}]', " +
                  c.updatedAt + ")");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.updatedAt);
        LogCapture log;

        auto got = getResourceDataFromCache(db_, c.sid, cfg_);

        ASSERT_TRUE(got.has_value()) << got.error().text();
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
        ASSERT_EQ(got->has_value(), c.found);
        // A stale row holds the same data as a fresh one, yet none of it is handed out.
        if (!c.found) continue;
        // The first star unwraps the expected, the second the optional inside it.
        const SourceData& d = **got;
        EXPECT_EQ(d.ServerName, "shop.example");
        EXPECT_EQ(d.Aliases, std::vector<std::string>{"www.shop.example"});
        ASSERT_EQ(d.Origins.size(), 1u);
        EXPECT_EQ(d.Origins[0].IP, "192.0.2.7");
        EXPECT_EQ(d.Origins[0].Weight, 2);
        EXPECT_EQ(d.Origins[0].Mode, "primary");
    }
}

// An absent row gives the same empty optional as a stale one but writes no log line.
TEST_F(CacheTables, MissingEntryIsNotUsableAndSilent) {
    LogCapture log;

    auto got = getResourceDataFromCache(db_, 404, cfg_);

    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_FALSE(got->has_value());
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(CacheTables, NullColumnsOfAFreshEntryGiveEmptyData) {
    // The time has to be now(), otherwise the entry would be rejected for its age before the NULL
    // columns mattered.
    pg_->exec("INSERT INTO zt_info VALUES (7, NULL, NULL, NULL, now())");

    auto got = getResourceDataFromCache(db_, 7, cfg_);

    ASSERT_TRUE(got.has_value()) << got.error().text();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->ServerName, "");
    EXPECT_TRUE((*got)->Aliases.empty());
    EXPECT_TRUE((*got)->Origins.empty());
}

// The broken entries, each in both tables: the cache and the manual table fail alike, each
// naming itself.
TEST_F(CacheTables, MalformedTextsFailTheEntry) {
    struct Case {
        std::string aliases, origins;
        std::string prefix;  // followed by the table name and ": "
    };
    // One wrong element is enough to fail the entry: a number among the aliases, a quoted weight
    // or a fractional weight. The other column is valid in each case, so the prefix shows which
    // one was at fault.
    const std::vector<Case> cases = {
        {"[\"a.example\", 5]", "[]", "ошибка парсинга aliases из "},
        {"not json", "[]", "ошибка парсинга aliases из "},
        {"[]", "[{\"ip\":\"192.0.2.1\",\"weight\":\"5\"}]", "ошибка парсинга origins из "},
        {"[]", "[{\"ip\":\"192.0.2.1\",\"weight\":2.5}]", "ошибка парсинга origins из "},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.aliases + " / " + c.origins);
        // Dollar quoting lets the JSON keep its quotes without escaping. The loop index serves as
        // the id, so the rows of different cases do not mix.
        std::string values =
            std::to_string(i) + ", 'x.example', $$" + c.aliases + "$$, $$" + c.origins + "$$";
        pg_->exec("INSERT INTO zt_info VALUES (" + values + ", now())");
        pg_->exec("INSERT INTO manual_info VALUES (" + values + ")");

        auto cached = getResourceDataFromCache(db_, static_cast<int64_t>(i), cfg_);
        auto manual = getResourceDataFromManualInfo(db_, static_cast<int64_t>(i), cfg_);

        ASSERT_FALSE(cached.has_value());
        EXPECT_TRUE(cached.error().text().starts_with(c.prefix + "zt_info: json: "))
            << cached.error().text();
        ASSERT_FALSE(manual.has_value());
        EXPECT_TRUE(manual.error().text().starts_with(c.prefix + "manual_info: json: "))
            << manual.error().text();
    }
}

// A table that cannot be read is an error even for the cache reader, which reports an absent row
// as an empty optional. SQLSTATE 42P01 is PostgreSQL's code for an undefined table.
TEST_F(CacheTables, UnreadableTablesAreErrors) {
    pg_->exec("DROP TABLE zt_info; DROP TABLE manual_info");

    auto cached = getResourceDataFromCache(db_, 1, cfg_);
    auto manual = getResourceDataFromManualInfo(db_, 1, cfg_);

    ASSERT_FALSE(cached.has_value());
    EXPECT_EQ(cached.error().text(),
              "ошибка чтения из zt_info: ERROR: relation \"zt_info\" does not exist (SQLSTATE "
              "42P01)");
    ASSERT_FALSE(manual.has_value());
    EXPECT_EQ(manual.error().text(),
              "ошибка чтения из manual_info: ERROR: relation \"manual_info\" does not exist "
              "(SQLSTATE 42P01)");
}

TEST_F(CacheTables, ManualEntryWithEmptyListsInEveryForm) {
    // NULL, an empty string, the JSON text null and [] all have to mean an empty list, in either
    // column.
    pg_->exec(
        "INSERT INTO manual_info VALUES "
        "(1, 'm.example', NULL, '[]'), (2, 'm.example', '', '[]'), (3, 'm.example', 'null', '[]'), "
        "(4, 'm.example', 'null', NULL), (5, 'm.example', '[]', '')");
    for (int64_t sid = 1; sid <= 5; ++sid) {
        SCOPED_TRACE(sid);
        LogCapture log;

        auto got = getResourceDataFromManualInfo(db_, sid, cfg_);

        ASSERT_TRUE(got.has_value()) << got.error().text();
        EXPECT_EQ(got->ServerName, "m.example");
        EXPECT_TRUE(got->Aliases.empty());
        EXPECT_TRUE(got->Origins.empty());
        EXPECT_TRUE(log.lines().empty());
    }
}

TEST_F(CacheTables, ManualEntryDropsOriginsInsideTheNetworks) {
    pg_->exec(
        "INSERT INTO manual_info VALUES (9, 'm.example', '[\"a.example\",\"b.example\"]', "
        "'[{\"ip\":\"10.1.2.3\"},{\"ip\":\"192.0.2.10\",\"weight\":4},{\"ip\":\"o.example\"}]')");

    auto got = getResourceDataFromManualInfo(db_, 9, cfg_);

    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->Aliases, (std::vector<std::string>{"a.example", "b.example"}));
    ASSERT_EQ(got->Origins.size(), 2u);
    EXPECT_EQ(got->Origins[0].IP, "192.0.2.10");
    EXPECT_EQ(got->Origins[0].Weight, 4);
    EXPECT_EQ(got->Origins[1].IP, "o.example");
}

TEST_F(CacheTables, ManualEntryMissingIsAnError) {
    auto got = getResourceDataFromManualInfo(db_, 42, cfg_);

    ASSERT_FALSE(got.has_value());
    // The message carries the requested id, and nothing was inserted for 42.
    EXPECT_EQ(got.error().text(), "данные не найдены в manual_info для sid=42");
}

}  // namespace
}  // namespace kvar
