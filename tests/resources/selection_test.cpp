/*
 * Runs fetchKVARResourcesData and fetchSWResourcesData against a sandbox PostgreSQL and a stub of
 * the HTTP API, and checks both the returned resources and the exact log lines. A row first has to
 * pass the rules on its enabled flag, vendor and mode. Manual mode then reads manual_info alone,
 * while auto mode reads the zt_info cache and turns to the API when the entry is missing, stale or
 * malformed. Names and addresses are checked last, whatever their source. Where several sources
 * hold the same id, they carry different server names, so the result shows which one was used.
 */
#include "resources/selection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/run_counters.h"
#include "recording_clock.h"
#include "support/api_stub.h"
#include "support/log_capture.h"
#include "support/pg_sandbox.h"

namespace kvar {
namespace {

using testing::ApiStub;
using testing::LogCapture;
using testing::PgSandbox;
using testing::RecordingClock;
using Lines = std::vector<std::string>;

// Builds a settings row from the id and the three values that the row rules look at. The other
// fields are fixed, and AssemblesEachSourceInRowOrder repeats the same literals to check that they
// reach ResourceData::Settings unchanged, so change both places together.
AppsSettings row(int64_t id, std::optional<bool> enabled, std::optional<std::string> vendor,
                 std::optional<std::string> mode) {
    AppsSettings s;
    s.L7ResourceID = id;
    s.WAFEnabled = enabled;
    s.WAFVendor = std::move(vendor);
    s.Mode = std::move(mode);
    s.ClientTitle = "acme";
    s.CustomInputHTTPPorts = {80, 8080};
    s.ServerNginxCustom = "client_max_body_size 10m;";
    return s;
}

// Reduces a result to its ids, so that one comparison covers which resources were kept, how many
// there are and in what order.
std::vector<int64_t> ids(const std::vector<ResourceData>& list) {
    std::vector<int64_t> out;
    for (const auto& r : list) out.push_back(r.L7ResourceID);
    return out;
}

// Wraps JSON text in the envelope of an API reply: {} becomes {"data":{"result":{}}}. The argument
// is spliced in as it stands, so it must already be valid JSON.
std::string resultBody(const std::string& result) {
    return R"({"data":{"result":)" + result + "}}";
}

// This and the next two helpers give both the routes of the stub and the paths expected in
// requests and error lines. The query string is part of the path, so parameter order and the limit
// have to match what the client sends.
std::string resourcePath(int64_t id) {
    return "/api/v1/l7/resource/" + std::to_string(id) + "/global";
}
std::string aliasPath(int64_t id) {
    return "/api/v1/l7/alias/global?limit=1000&l7ResourceId=" + std::to_string(id);
}
std::string originPath(int64_t id) {
    return "/api/v1/l7/origin/global?limit=1000&l7ResourceId=" + std::to_string(id);
}

// Gives each test its own database, API stub and configuration, since gtest builds a new fixture
// object per test. Rows and routes set up in one test therefore do not have to be removed for the
// next.
class Selection : public ::testing::Test {
  protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp and keeps the test body from running, so no body meets an
        // empty pg_ or stub_.
        if (!PgSandbox::available()) GTEST_SKIP() << "no test PostgreSQL";
        pg_.emplace();
        db_ = pg_->connect();
        stub_.emplace();
        cfg_ = stub_->config(pg_->config());
        cfg_.APIToken = "tok";
        cfg_.WAFNetworks = {"10.0.0.0/8"};
    }

    // A cache entry that stays fresh for the whole test (age logged as 0.0).
    void freshCache(int64_t id, const std::string& name, const std::string& aliases,
                    const std::string& origins) {
        // Dollar quoting lets JSON quotes and backslashes through without escaping; a value must
        // not contain two dollar signs in a row. The time lies a minute ahead, so the entry does
        // not start to age while the test is running.
        pg_->exec("INSERT INTO zt_info VALUES (" + std::to_string(id) + ", $$" + name + "$$, $$" +
                  aliases + "$$, $$" + origins + "$$, now() + interval '1 minute')");
    }

    void manual(int64_t id, const std::string& name, const std::string& aliases,
                const std::string& origins) {
        // No time is written here, unlike for zt_info. A line break in the name goes into the
        // table as a real line break, which the tenant input test relies on.
        pg_->exec("INSERT INTO manual_info VALUES (" + std::to_string(id) + ", $$" + name +
                  "$$, $$" + aliases + "$$, $$" + origins + "$$)");
    }

    // API replies for a resource, each answered at the first attempt.
    void api(int64_t id, const std::string& name, const std::string& aliasItems,
             const std::string& originItems) {
        // The name is JSON text and brings its own quotes: callers pass "api.example" with the
        // quotes included, or "" for an empty name. The same holds for the two item lists, which
        // are passed as whole arrays.
        stub_->route(resourcePath(id), {{200, resultBody(R"({"l7ResourceName":)" + name + "}")}});
        stub_->route(aliasPath(id), {{200, resultBody(R"({"items":)" + aliasItems + "}")}});
        stub_->route(originPath(id), {{200, resultBody(R"({"items":)" + originItems + "}")}});
    }

    // Members are destroyed in reverse order, so the stub and then the connection go before the
    // sandbox they were set up from. Keep pg_ first.
    std::optional<PgSandbox> pg_;
    Database db_;
    std::optional<ApiStub> stub_;
    Config cfg_;
};

using Fetch = std::vector<ResourceData> (*)(Database&, const std::vector<AppsSettings>&,
                                            const Config&);

// Runs one row at a time through either fetch function and compares the whole log. Resource 1
// exists in both tables under different names, so cache.example proves the auto path and
// manual.example the manual path; the cases only read, so they can share these rows.
TEST_F(Selection, RowRules) {
    freshCache(1, "cache.example", R"(["www.cache.example","alt.example"])",
               R"([{"ip":"192.0.2.1","weight":1}])");
    manual(1, "manual.example", "[]", "[]");
    // What follows the acceptance line for a fresh cache entry. The aliases are printed in
    // brackets with a blank between them, the origins only as a count.
    const Lines fromCache = {"Получение данных для l7ResourceID: 1",
                             "  ✓ Данные из кеша актуальны (возраст: 0.0 мин)",
                             "  Server Name: cache.example",
                             "  Aliases: [www.cache.example alt.example]", "  Origins: 1 шт."};
    // The manual path logs two lines and no summary of names or origins. The vendor in brackets is
    // the one the called function requires, so " KVAR " in a row would not appear there in that
    // form.
    auto fromManual = [](const char* vendor) {
        return Lines{
            "Получение данных для l7ResourceID: 1",
            std::string("  ✓ Данные получены из manual_info (waf_vendor: ") + vendor + ")"};
    };
    // Takes its first list by value, so appending changes only the copy and fromCache stays usable
    // for the next case.
    auto join = [](Lines a, const Lines& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    using S = std::optional<std::string>;
    struct Case {
        const char* name;
        Fetch fetch;
        std::optional<bool> enabled;
        S vendor, mode;
        Lines lines;
        std::string serverName;  // empty: the row is left out
    };
    // Both functions share one signature, so a plain function pointer lets a single table cover
    // the two vendors.
    const Fetch kvar = fetchKVARResourcesData, sw = fetchSWResourcesData;
    // Vendor and mode are compared without outer blanks and letter case, but the skip lines
    // differ: a refused vendor is quoted as stored (' KVAR '), a refused mode in its reduced form
    // (" Semi " is logged as 'semi'). A NULL mode counts as auto in both functions, yet only the
    // kvar one says NULL in its line. An empty mode is not NULL and is refused.
    const std::vector<Case> cases = {
        {"enabled NULL",
         kvar,
         std::nullopt,
         "kvar",
         "auto",
         {"Пропускаем l7ResourceID 1: waf_enabled = false"},
         ""},
        {"enabled false",
         sw,
         false,
         "sw",
         "auto",
         {"Пропускаем l7ResourceID 1: waf_enabled = false"},
         ""},
        {"vendor NULL kvar",
         kvar,
         true,
         std::nullopt,
         "auto",
         {"Пропускаем l7ResourceID 1: waf_vendor не указан (требуется 'kvar')"},
         ""},
        {"vendor NULL sw",
         sw,
         true,
         std::nullopt,
         "auto",
         {"Пропускаем l7ResourceID 1: waf_vendor не указан (требуется 'sw')"},
         ""},
        {"vendor other",
         kvar,
         true,
         "sw",
         "auto",
         {"Пропускаем l7ResourceID 1: waf_vendor = 'sw' (требуется 'kvar')"},
         ""},
        {"vendor empty",
         kvar,
         true,
         "",
         "auto",
         {"Пропускаем l7ResourceID 1: waf_vendor = '' (требуется 'kvar')"},
         ""},
        {"vendor capitals and blanks, kvar", kvar, true, " KVAR ", std::nullopt,
         join({"l7ResourceID 1: mode = NULL (обрабатываем как 'auto'), waf_vendor = 'kvar' ✓"},
              fromCache),
         "cache.example"},
        {"vendor capitals and blanks, sw",
         sw,
         true,
         " KVAR ",
         std::nullopt,
         {"Пропускаем l7ResourceID 1: waf_vendor = ' KVAR ' (требуется 'sw')"},
         ""},
        {"mode NULL sw", sw, true, "sw", std::nullopt,
         join({"l7ResourceID 1: mode = 'auto', waf_vendor = 'sw' ✓"}, fromCache), "cache.example"},
        {"mode Auto kvar", kvar, true, "kvar", " Auto",
         join({"l7ResourceID 1: mode = 'auto', waf_vendor = 'kvar' ✓"}, fromCache),
         "cache.example"},
        {"mode Manual with trailing blank kvar", kvar, true, "kvar", "Manual ",
         join({"l7ResourceID 1: mode = 'manual', waf_vendor = 'kvar' ✓"}, fromManual("kvar")),
         "manual.example"},
        {"mode MANUAL sw", sw, true, "\tsw", "MANUAL",
         join({"l7ResourceID 1: mode = 'manual', waf_vendor = 'sw' ✓"}, fromManual("sw")),
         "manual.example"},
        {"mode empty",
         kvar,
         true,
         "kvar",
         "",
         {"Пропускаем l7ResourceID 1: mode = '' (требуется 'auto' или 'manual')"},
         ""},
        {"mode unknown",
         sw,
         true,
         "sw",
         " Semi ",
         {"Пропускаем l7ResourceID 1: mode = 'semi' (требуется 'auto' или 'manual')"},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Created anew in each pass, so the comparison sees the lines of this case alone.
        LogCapture log;

        auto got = c.fetch(db_, {row(1, c.enabled, c.vendor, c.mode)}, cfg_);

        EXPECT_EQ(log.lines(), c.lines);
        if (c.serverName.empty()) {
            EXPECT_TRUE(got.empty());
        } else {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].ServerName, c.serverName);
        }
    }
    // One check after the loop covers all the cases: a fresh cache entry and a manual row were
    // there for each accepted row, so none had a reason to ask the API.
    EXPECT_TRUE(stub_->requests().empty());
}

// Mixes all sources in one call to show that the result follows the order of the rows and not the
// order or kind of the sources. It also checks how each source fills names, aliases, origins and
// settings.
TEST_F(Selection, AssemblesEachSourceInRowOrder) {
    freshCache(101, "cached.example", R"(["www.cached.example"])",
               R"([{"ip":"192.0.2.1","weight":2,"mode":"backup"},{"ip":"10.0.0.5"}])");
    manual(104, "manual.example", R"(["m1.example","m2.example"])", R"([{"ip":"192.0.2.4"}])");
    // Thirty minutes is old enough to count as stale. The expected line shows the age with one
    // decimal as 30.0, so the fetch has to come within a few seconds of this insert.
    pg_->exec(
        "INSERT INTO zt_info VALUES (105, 'old.example', '[]', '[]', now() - interval '30 "
        "minutes')");
    api(105, R"("api.example")", R"([{"domain":"a.example"},{"domain":"b.example"}])",
        R"([{"ip":"198.51.100.7","weight":5,"mode":"primary"},{"ip":"10.1.1.1"},{"ip":"o.example"}])");
    // An API reply with an empty name and empty lists is still a success, so 106 is expected in
    // the result with nothing filled in.
    api(106, R"("")", "[]", "[]");
    // 102 belongs to the other vendor and 103 has no enabled flag, so four of the six rows remain:
    // 101 from the cache, 104 from manual_info, 105 and 106 from the API.
    std::vector<AppsSettings> rows = {
        row(101, true, "kvar", std::nullopt),   row(102, true, "sw", "auto"),
        row(103, std::nullopt, "kvar", "auto"), row(104, true, "kvar", "manual"),
        row(105, true, "kvar", "auto"),         row(106, true, "kvar", "auto")};
    LogCapture log;

    auto got = fetchKVARResourcesData(db_, rows, cfg_);

    // An ASSERT, since the checks below index got[0] to got[3].
    ASSERT_EQ(ids(got), (std::vector<int64_t>{101, 104, 105, 106}));
    EXPECT_EQ(got[0].ServerName, "cached.example");
    EXPECT_EQ(got[0].Aliases, Lines{"www.cached.example"});
    ASSERT_EQ(got[0].Origins.size(), 1u);
    EXPECT_EQ(got[0].Origins[0].IP, "192.0.2.1");
    EXPECT_EQ(got[0].Origins[0].Weight, 2);
    EXPECT_EQ(got[0].Origins[0].Mode, "backup");
    EXPECT_EQ(got[1].ServerName, "manual.example");
    EXPECT_EQ(got[1].Aliases, (Lines{"m1.example", "m2.example"}));
    ASSERT_EQ(got[1].Origins.size(), 1u);
    EXPECT_EQ(got[2].ServerName, "api.example");
    EXPECT_EQ(got[2].Aliases, (Lines{"a.example", "b.example"}));
    ASSERT_EQ(got[2].Origins.size(), 2u);
    EXPECT_EQ(got[2].Origins[0].IP, "198.51.100.7");
    EXPECT_EQ(got[2].Origins[0].Weight, 5);
    EXPECT_EQ(got[2].Origins[1].IP, "o.example");
    EXPECT_EQ(got[3].ServerName, "");
    EXPECT_TRUE(got[3].Aliases.empty());
    EXPECT_TRUE(got[3].Origins.empty());
    for (size_t i = 0; i < got.size(); ++i) {
        const AppsSettings& s = got[i].Settings;
        EXPECT_EQ(s.L7ResourceID, got[i].L7ResourceID);
        EXPECT_EQ(s.ClientTitle, "acme");
        EXPECT_EQ(s.CustomInputHTTPPorts, (std::vector<int64_t>{80, 8080}));
        EXPECT_EQ(s.ServerNginxCustom, "client_max_body_size 10m;");
    }
    EXPECT_EQ(got[1].Settings.Mode, "manual");

    // The stale entry: its line, the note, then the three API lines.
    const Lines& l = log.lines();
    // The fetch line carries the id, which makes it the anchor for finding the lines of 105 among
    // those of the other resources.
    auto at = std::find(l.begin(), l.end(), "Получение данных для l7ResourceID: 105");
    ASSERT_NE(at, l.end());
    EXPECT_EQ(Lines(at + 1, std::min(at + 6, l.end())),
              (Lines{"  ⚠ Данные в кеше устарели (возраст: 30.0 мин), обращаюсь к API",
                     "  ℹ Данных нет в кеше, запрашиваю API", "  Server Name: api.example",
                     "  Aliases: [a.example b.example]", "  Origins: 2 шт."}));
    EXPECT_TRUE(log.has("  ℹ Данных нет в кеше, запрашиваю API"));
    EXPECT_TRUE(log.has("Пропускаем l7ResourceID 102: waf_vendor = 'sw' (требуется 'kvar')"));
    EXPECT_TRUE(log.has("Пропускаем l7ResourceID 103: waf_enabled = false"));
    // Only the two resources without a fresh entry asked the API.
    Lines paths;
    for (const auto& r : stub_->requests()) paths.push_back(r.path);
    // Fixes the order of requests as well: name, aliases, origins for one resource before the next
    // one starts.
    EXPECT_EQ(paths, (Lines{resourcePath(105), aliasPath(105), originPath(105), resourcePath(106),
                            aliasPath(106), originPath(106)}));
}

// The cache entry and the API routes for 5 are there as bait: falling back to either would return
// a resource or leave a request in the stub. A missing manual row has to end in an error line and
// nothing else.
TEST_F(Selection, ManualResourceWithoutRowAsksNothingElse) {
    freshCache(5, "cache.example", "[]", "[]");
    api(5, R"("api.example")", "[]", "[]");
    LogCapture log;

    auto got = fetchSWResourcesData(db_, {row(5, true, "sw", "manual")}, cfg_);

    EXPECT_TRUE(got.empty());
    EXPECT_EQ(log.lines(),
              (Lines{"l7ResourceID 5: mode = 'manual', waf_vendor = 'sw' ✓",
                     "Получение данных для l7ResourceID: 5",
                     "Ошибка получения данных из manual_info для l7ResourceID 5: данные не найдены "
                     "в manual_info для sid=5"}));
    EXPECT_TRUE(stub_->requests().empty());
}

// The number 7 among the aliases makes the cached text fail to parse. The entry is then given up
// as a whole, so even its valid server name is replaced by the one from the API.
TEST_F(Selection, MalformedCacheEntryGoesToTheAPI) {
    freshCache(8, "cache.example", R"(["a.example", 7])", "[]");
    api(8, R"("api.example")", R"([{"domain":"x.example"}])", "[]");
    LogCapture log;

    auto got = fetchKVARResourcesData(db_, {row(8, true, "kvar", "auto")}, cfg_);

    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].ServerName, "api.example");
    EXPECT_EQ(got[0].Aliases, Lines{"x.example"});
    const Lines& l = log.lines();
    ASSERT_EQ(l.size(), 7u) << log.text();
    // Age is judged before the lists are parsed, so the line calling the entry fresh comes first
    // and the parse warning follows it.
    EXPECT_EQ(l[2], "  ✓ Данные из кеша актуальны (возраст: 0.0 мин)");
    // Only the beginning and the end are compared, because the text between them is the detail of
    // the JSON error.
    EXPECT_TRUE(
        l[3].starts_with("  ⚠ Ошибка чтения кеша: ошибка парсинга aliases из zt_info: json: "))
        << l[3];
    EXPECT_TRUE(l[3].ends_with(", запрашиваю API")) << l[3];
    EXPECT_EQ(Lines(l.begin() + 4, l.end()),
              (Lines{"  Server Name: api.example", "  Aliases: [x.example]", "  Origins: 0 шт."}));
}

// Fails each of the three API requests in turn. A resource is all or nothing: even when the name
// and aliases have arrived, a failed origins request leaves it out.
TEST_F(Selection, FailedAPIRequestLeavesTheResourceOut) {
    // Stands in for the real clock during the retries, so waiting between attempts takes no real
    // time.
    RecordingClock clock;
    struct Case {
        std::string failing;      // the path that answers 500
        std::string what;         // the request named in the error line
        size_t linesBeforeError;  // source lines logged before it
    };
    const std::vector<Case> cases = {{resourcePath(9), "server_name", 0},
                                     {aliasPath(9), "aliases", 1},
                                     {originPath(9), "origins", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Has to come before the failing route: it sets all three paths to 200 again, undoing the
        // 500 of the previous case, and the next line then breaks just one of them.
        api(9, R"("api.example")", R"([{"domain":"a.example"}])", "[]");
        stub_->route(c.failing, {{500, "boom"}});
        LogCapture log;

        auto got = fetchKVARResourcesData(db_, {row(9, true, "kvar", "auto")}, cfg_);

        EXPECT_TRUE(got.empty());
        const Lines& l = log.lines();
        // Acceptance, fetch line, cache note, the source lines, two retry lines, the error.
        ASSERT_EQ(l.size(), 3 + c.linesBeforeError + 3) << log.text();
        if (c.linesBeforeError > 0) {
            EXPECT_EQ(l[3], "  Server Name: api.example");
        }
        // Traced for origins: 3 + 2 + 3 = 8 lines, with the name at l[3], the aliases at l[4], the
        // retries at l[5] and l[6] and the error at l[7].
        if (c.linesBeforeError > 1) {
            EXPECT_EQ(l[4], "  Aliases: [a.example]");
        }
        EXPECT_EQ(l.back(), "Ошибка получения " + c.what +
                                " для l7ResourceID 9: запрос не удался после 3 попыток: API вернул "
                                "код 500, URL: " +
                                stub_->baseURL() + c.failing + ", ответ: boom");
    }
}

// Every resource left out for a failure counts once for its vendor and keeps its line; rows
// skipped by the row rules (off, another vendor) are no failures.
TEST_F(Selection, EachFailedResourceCountsOnceWithItsLine) {
    RecordingClock clock;
    // The counters are shared by the whole process and outlive a test, so failures from earlier
    // tests would otherwise be added to the three expected here.
    runCounters() = RunCounters{};
    api(9, R"("api.example")", "[]", "[]");
    stub_->route(resourcePath(9), {{500, "boom"}});
    manual(21, "evil.example;", "[]", "[]");
    manual(4, "ok.example", "[]", "[]");
    // Three rows fail: 5 has no manual entry, 9 gets a 500 from the API and 21 has a semicolon in
    // its name. Row 3 is off and row 6 belongs to sw, so neither counts; 4 succeeds.
    std::vector<AppsSettings> rows = {
        row(3, false, "kvar", "manual"), row(4, true, "kvar", "manual"),
        row(5, true, "kvar", "manual"),  row(6, true, "sw", "manual"),
        row(9, true, "kvar", "auto"),    row(21, true, "kvar", "manual")};
    LogCapture log;

    auto got = fetchKVARResourcesData(db_, rows, cfg_);

    EXPECT_EQ(ids(got), std::vector<int64_t>{4});
    // Comparing the whole map also shows that row 6 left no entry under "sw".
    EXPECT_EQ(runCounters().ResourcesFailed, (std::map<std::string, int64_t>{{"kvar", 3}}));
    // Failures are kept in row order, so the indexes 0, 1 and 2 stand for resources 5, 9 and 21.
    const Lines& failures = runCounters().Failures;
    ASSERT_EQ(failures.size(), 3u);
    EXPECT_EQ(failures[0],
              "Ошибка получения данных из manual_info для l7ResourceID 5: данные не найдены в "
              "manual_info для sid=5");
    EXPECT_TRUE(failures[1].starts_with("Ошибка получения server_name для l7ResourceID 9: "))
        << failures[1];
    EXPECT_EQ(failures[2],
              R"(  ⚠ Пропускаем l7ResourceID 21: недопустимый server_name "evil.example;")");
    // The lines are logged as they always were.
    for (const std::string& f : failures)
        EXPECT_NE(std::find(log.lines().begin(), log.lines().end(), f), log.lines().end()) << f;
    // Leaves clean counters for the tests that run after this one in the same process.
    runCounters() = RunCounters{};
}

TEST_F(Selection, NoQualifyingRowsGiveAnEmptyList) {
    LogCapture log;

    // An empty input logs nothing at all. The log is checked before the next call, because that
    // one writes a skip line for its disabled row.
    EXPECT_TRUE(fetchKVARResourcesData(db_, {}, cfg_).empty());
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(fetchSWResourcesData(db_, {row(1, false, "sw", "auto")}, cfg_).empty());
}

// Names and addresses from tenants that could write directives of their own into the shared
// proxy files never reach a ResourceData, whichever source they come from.
TEST_F(Selection, TenantInputThatCouldWriteDirectivesIsKeptOut) {
    // A bad server name costs the whole resource, while a bad alias or origin is only removed from
    // its list. Here the line break is a real one; in the raw strings for 22 and 23 the \n is a
    // JSON escape that becomes a line break when parsed.
    manual(21, "evil.example;\n    include /etc/passwd", "[]", "[]");
    freshCache(22, "ok.example",
               R"(["a.example", "b.example; return 200", "c.example\nserver_name x", "*.w.example",
                   "d e", "q\"x", "#c", "$host", "{b}"])",
               R"([{"ip":"192.0.2.1"}, {"ip":"2001:db8::1"}, {"ip":"[2001:db8::2]"},
                   {"ip":"backend_1.internal"}, {"ip":"192.0.2.2 down"}, {"ip":"192.0.2.3;"},
                   {"ip":"o.example\n}"}])");
    api(23, R"("api.example\n}")", "[]", "[]");
    // An empty name is allowed, so 24 stays in the result with its alias.
    manual(24, "", R"(["a.example"])", "[]");
    std::vector<AppsSettings> rows = {row(21, true, "kvar", "manual"),
                                      row(22, true, "kvar", "auto"), row(23, true, "kvar", "auto"),
                                      row(24, true, "kvar", "manual")};
    LogCapture log;

    auto got = fetchKVARResourcesData(db_, rows, cfg_);

    ASSERT_EQ(ids(got), (std::vector<int64_t>{22, 24}));
    EXPECT_EQ(got[0].ServerName, "ok.example");
    EXPECT_EQ(got[0].Aliases, (Lines{"a.example", "*.w.example"}));
    Lines ips;
    for (const auto& o : got[0].Origins) ips.push_back(o.IP);
    EXPECT_EQ(ips, (Lines{"192.0.2.1", "2001:db8::1", "[2001:db8::2]", "backend_1.internal"}));
    EXPECT_EQ(got[1].ServerName, "");
    EXPECT_EQ(got[1].Aliases, Lines{"a.example"});

    // Filtering by the warning sign leaves out the acceptance, source and cache lines, so the
    // comparison shows that each refused value is reported exactly once: 1 name, 7 aliases, 3
    // origins and 1 name.
    Lines warnings;
    for (const auto& line : log.lines())
        if (line.find("⚠") != std::string::npos) warnings.push_back(line);
    // Refused values are logged in quotes with line breaks and quotes escaped, so a value from a
    // tenant cannot start a log line of its own. Aliases are reported before origins.
    EXPECT_EQ(
        warnings,
        (Lines{
            R"(  ⚠ Пропускаем l7ResourceID 21: недопустимый server_name "evil.example;\n    include /etc/passwd")",
            R"(  ⚠ l7ResourceID 22: alias "b.example; return 200" отброшен (недопустимые символы))",
            R"(  ⚠ l7ResourceID 22: alias "c.example\nserver_name x" отброшен (недопустимые символы))",
            R"(  ⚠ l7ResourceID 22: alias "d e" отброшен (недопустимые символы))",
            R"(  ⚠ l7ResourceID 22: alias "q\"x" отброшен (недопустимые символы))",
            R"(  ⚠ l7ResourceID 22: alias "#c" отброшен (недопустимые символы))",
            R"(  ⚠ l7ResourceID 22: alias "$host" отброшен (недопустимые символы))",
            R"(  ⚠ l7ResourceID 22: alias "{b}" отброшен (недопустимые символы))",
            R"(  ⚠ l7ResourceID 22: origin "192.0.2.2 down" отброшен (недопустимый адрес))",
            R"(  ⚠ l7ResourceID 22: origin "192.0.2.3;" отброшен (недопустимый адрес))",
            R"(  ⚠ l7ResourceID 22: origin "o.example\n}" отброшен (недопустимый адрес))",
            R"(  ⚠ Пропускаем l7ResourceID 23: недопустимый server_name "api.example\n}")",
        }));
}

}  // namespace
}  // namespace kvar
