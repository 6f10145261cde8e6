#include "inventory/pass_inventory.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/format.h"
#include "inventory/queries.h"
#include "resources/cache_tables.h"
#include "resources/selection.h"
#include "support/log_capture.h"
#include "support/pg_sandbox.h"

namespace kvar {
namespace {

using testing::LogCapture;
using testing::PgSandbox;

// A varied host: two instances of its own and one of another host; a client of both its
// instances, one without resource rows, one of an unknown vendor, NULL columns and arrays,
// manual and automatic resources with fresh, stale, undated, missing and broken entries.
constexpr const char* kInventory = R"SQL(
INSERT INTO instances_new VALUES ('h', 'i1'), ('h', 'i2'), ('other', 'i3');
INSERT INTO client_info VALUES
  (2, NULL, 'acme', NULL, 'i1'),
  (1, 'cfg', 'beta', 24224, 'i2'),
  (1, NULL, 'twin', NULL, 'i1'),
  (3, NULL, 'twin', 5170, 'i2'),
  (0, NULL, 'bare', NULL, 'i1'),
  (1, NULL, 'odd', NULL, 'i2'),
  (1, NULL, 'far', NULL, 'i3'),
  (1, NULL, 'loose', NULL, NULL);
INSERT INTO apps_settings (l7resourceid, waf_enabled, waf_vendor, custom_input_http_ports,
                           custom_output_https_ports, client_title, mode, sni, max_fails,
                           server_nginx_custom)
VALUES
  (12, true, 'kvar', '{8080,8081}', NULL, 'acme', NULL, 1, NULL, NULL),
  (11, true, ' KVAR ', NULL, '{}', 'acme', ' Manual ', NULL, 3, 'return 204;'),
  (13, false, 'kvar', NULL, NULL, 'acme', 'auto', NULL, NULL, NULL),
  (14, true, 'kvar', NULL, NULL, 'acme', 'auto', NULL, NULL, NULL),
  (15, true, 'kvar', NULL, NULL, 'acme', 'manual', NULL, NULL, NULL),
  (21, true, 'sw', '{80}', NULL, 'beta', 'manual', NULL, NULL, NULL),
  (22, true, 'sw', NULL, NULL, 'beta', 'auto', NULL, NULL, NULL),
  (23, NULL, NULL, NULL, NULL, 'beta', NULL, NULL, NULL, NULL),
  (24, true, 'sw', NULL, NULL, 'beta', 'semi', NULL, NULL, NULL),
  (25, true, 'sw', NULL, NULL, 'beta', 'manual', NULL, NULL, NULL),
  (31, true, 'kvar', NULL, NULL, 'twin', 'auto', NULL, NULL, NULL),
  (41, true, 'mod_security', NULL, NULL, 'odd', 'auto', NULL, NULL, NULL),
  (51, true, 'kvar', NULL, NULL, 'far', 'auto', NULL, NULL, NULL);
INSERT INTO manual_info VALUES
  (11, 'm.example.test', '["www.m.example.test"]',
   '[{"ip": "192.0.2.1", "weight": 2, "mode": "primary"},
     {"ip": "10.1.2.3", "weight": 1, "mode": "primary"}]'),
  (21, 'b.example.test', NULL, NULL),
  (25, 'broken.example.test', '{not json', '[]');
INSERT INTO zt_info VALUES
  (12, 'fresh.example.test', 'null', '[{"ip": "192.0.2.9", "weight": 1, "mode": "backup"}]',
   now() - interval '3 minutes'),
  (14, 'stale.example.test', '[]', '[]', now() - interval '25 minutes'),
  (22, 'undated.example.test', '[]', '[]', NULL),
  (31, 'twin.example.test', '["a.twin.example.test", "b.twin.example.test"]', '',
   now() - interval '1 minute');
)SQL";

std::string show(const Result<std::optional<SourceData>>& r);

std::string show(const SourceData& d) {
    std::string out = d.ServerName + " [";
    for (const auto& a : d.Aliases) out += a + " ";
    out += "] [";
    for (const auto& o : d.Origins) out += strf("%s/%d/%s ", o.IP, o.Weight, o.Mode);
    return out + "]";
}

std::string show(const Result<SourceData>& r) {
    return r ? show(*r) : "error: " + r.error().text();
}

std::string show(const Result<std::optional<SourceData>>& r) {
    if (!r) return "error: " + r.error().text();
    return *r ? show(**r) : "none";
}

class PassInventoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!PgSandbox::available()) GTEST_SKIP() << "no test PostgreSQL";
        pg_.emplace();
        pg_->exec(kInventory);
        db_ = pg_->connect();
        cfg_ = pg_->config();
        cfg_.WAFNetworks = {"10.0.0.0/8"};
    }

    // The answer and the log lines of one lookup.
    template <typename F>
    std::pair<std::string, std::vector<std::string>> logged(F lookup) {
        LogCapture log;
        std::string answer = show(lookup());
        return {answer, log.lines()};
    }

    std::optional<PgSandbox> pg_;
    Database db_;
    Config cfg_;
};

const std::vector<std::string> kTitles = {"acme", "beta", "twin", "bare", "odd", "far", "none"};
const std::vector<int64_t> kSids = {11, 12, 13, 14, 15, 21, 22, 23, 24, 25, 31, 41, 51, 99};

TEST_F(PassInventoryTest, SetReadsGiveWhatEachClientsOwnQueriesGive) {
    PassInventory inv = PassInventory::read(db_, "h", {"i1", "i2"});
    for (const std::string instance : {"i1", "i2"}) {
        SCOPED_TRACE(instance);
        auto mine = getClientInfoByInstance(db_, instance);
        auto set = inv.clientsOf(instance);
        ASSERT_TRUE(mine && set);
        EXPECT_EQ(*set, *mine);
        EXPECT_FALSE(set->empty());
        for (const ClientInfo& c : *set) {
            SCOPED_TRACE(c.ClientTitle);
            auto rows = getAppsSettingsByClientTitle(db_, c.ClientTitle);
            auto setRows = inv.settingsOf(c.ClientTitle);
            ASSERT_TRUE(rows && setRows);
            EXPECT_EQ(*setRows, *rows);
        }
    }
    // A client of both instances is found in each, with its resource rows once.
    ASSERT_TRUE(inv.settingsOf("twin"));
    EXPECT_EQ(inv.settingsOf("twin")->size(), 1u);
    EXPECT_TRUE(inv.settingsOf("bare")->empty());

    // Every entry the host's resources need answers as its own lookup does, log lines included;
    // entries of resources that no client of the host needs are not read.
    for (int64_t sid : kSids) {
        SCOPED_TRACE(sid);
        bool ours = sid != 51 && sid != 99 && sid != 13 && sid != 23 && sid != 24;
        auto cached = logged([&] { return inv.entries().cached(sid, cfg_); });
        auto manual = logged([&] { return inv.entries().manual(sid, cfg_); });
        auto ownCached = logged([&] { return getResourceDataFromCache(db_, sid, cfg_); });
        auto ownManual = logged([&] { return getResourceDataFromManualInfo(db_, sid, cfg_); });
        bool manualMode = sid == 11 || sid == 15 || sid == 21 || sid == 25;
        if (ours && manualMode) {
            EXPECT_EQ(manual, ownManual);
        } else if (ours) {
            EXPECT_EQ(cached, ownCached);
        }
        if (!ours) {
            EXPECT_EQ(cached.first, "none");
            EXPECT_EQ(manual.first, strf("error: данные не найдены в manual_info для sid=%d", sid));
        }
    }
    EXPECT_EQ(show(inv.entries().manual(11, cfg_)),
              "m.example.test [www.m.example.test ] [192.0.2.1/2/primary ]");
    EXPECT_EQ(show(inv.entries().cached(12, cfg_)), "fresh.example.test [] [192.0.2.9/1/backup ]");
    EXPECT_TRUE(show(inv.entries().manual(25, cfg_)).starts_with("error: ошибка парсинга aliases"));
}

// The fetches from the set entries pick and log the same resources as the fetches that read the
// entries of one client.
TEST_F(PassInventoryTest, FetchesFromTheSetMatchTheClientsOwn) {
    PassInventory inv = PassInventory::read(db_, "h", {"i1", "i2"});
    using Fetch = std::function<std::vector<ResourceData>(const std::vector<AppsSettings>&)>;
    struct Case {
        const char* title;
        Fetch fromSet, own;
    };
    const std::vector<Case> cases = {
        {"acme",
         [&](const auto& rows) { return fetchKVARResourcesData(inv.entries(), rows, cfg_); },
         [&](const auto& rows) { return fetchKVARResourcesData(db_, rows, cfg_); }},
        {"beta", [&](const auto& rows) { return fetchSWResourcesData(inv.entries(), rows, cfg_); },
         [&](const auto& rows) { return fetchSWResourcesData(db_, rows, cfg_); }},
        {"twin",
         [&](const auto& rows) { return fetchKVARResourcesData(inv.entries(), rows, cfg_); },
         [&](const auto& rows) { return fetchKVARResourcesData(db_, rows, cfg_); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        auto rows = inv.settingsOf(c.title);
        ASSERT_TRUE(rows);
        LogCapture setLog;
        auto fromSet = c.fromSet(*rows);
        std::vector<std::string> setLines = setLog.lines();
        setLog.clear();
        auto own = c.own(*rows);
        EXPECT_EQ(setLines, setLog.lines());
        ASSERT_EQ(fromSet.size(), own.size());
        for (size_t i = 0; i < own.size(); ++i) {
            EXPECT_EQ(fromSet[i].L7ResourceID, own[i].L7ResourceID);
            EXPECT_EQ(fromSet[i].ServerName, own[i].ServerName);
            EXPECT_EQ(fromSet[i].Aliases, own[i].Aliases);
            EXPECT_EQ(fromSet[i].Origins.size(), own[i].Origins.size());
        }
    }
}

TEST_F(PassInventoryTest, ClientRowsByTitleMatchTheReadOfOneTitle) {
    auto set = getClientInfoByClientTitles(db_, kTitles);
    ASSERT_EQ(set.size(), kTitles.size());
    for (const std::string& title : kTitles) {
        SCOPED_TRACE(title);
        auto own = getClientInfoByClientTitle(db_, title);
        const auto& got = set.at(title);
        ASSERT_EQ(got.has_value(), own.has_value());
        if (own)
            EXPECT_EQ(*got, *own);
        else
            EXPECT_EQ(got.error().text(), own.error().text());
    }
}

// A set read that fails fails every client it would have served, with the error of the
// client's own query.
TEST_F(PassInventoryTest, AFailedSetReadFailsItsClientsWithTheirOwnError) {
    using Compare = std::function<std::pair<std::string, std::string>(PassInventory&)>;
    auto errorOf = [](const auto& r) {
        return r ? std::string("no error") : "error: " + r.error().text();
    };
    Compare clients = [&](PassInventory& inv) {
        return std::pair{errorOf(inv.clientsOf("i1")), errorOf(getClientInfoByInstance(db_, "i1"))};
    };
    Compare settings = [&](PassInventory& inv) {
        return std::pair{errorOf(inv.settingsOf("beta")),
                         errorOf(getAppsSettingsByClientTitle(db_, "beta"))};
    };
    struct Case {
        const char* name;
        const char* breakage;
        Compare compare;
    };
    const std::vector<Case> cases = {
        {"client_info unreadable", "ALTER TABLE client_info RENAME TO client_info_gone", clients},
        {"a client row unreadable",
         "UPDATE client_info SET containers_count = NULL WHERE client_title = 'acme'", clients},
        {"apps_settings changed", "ALTER TABLE apps_settings DROP COLUMN sni", settings},
        {"a resource row unreadable",
         "UPDATE apps_settings SET l7resourceid = NULL WHERE l7resourceid = 21", settings},
        {"zt_info gone", "DROP TABLE zt_info",
         [&](PassInventory& inv) {
             return std::pair{show(inv.entries().cached(12, cfg_)),
                              show(getResourceDataFromCache(db_, 12, cfg_))};
         }},
        {"manual_info gone", "DROP TABLE manual_info",
         [&](PassInventory& inv) {
             return std::pair{show(inv.entries().manual(21, cfg_)),
                              show(getResourceDataFromManualInfo(db_, 21, cfg_))};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pg_.emplace();
        pg_->exec(kInventory);
        pg_->exec(c.breakage);
        db_ = pg_->connect();
        PassInventory inv = PassInventory::read(db_, "h", {"i1", "i2"});
        auto [fromSet, own] = c.compare(inv);
        EXPECT_TRUE(own.starts_with("error: ")) << own;
        EXPECT_EQ(fromSet, own);
    }
    // A row that cannot be read fails only its own client.
    pg_->exec("UPDATE apps_settings SET l7resourceid = NULL WHERE l7resourceid = 21");
    PassInventory inv = PassInventory::read(db_, "h", {"i1", "i2"});
    EXPECT_FALSE(inv.settingsOf("beta"));
    EXPECT_TRUE(inv.settingsOf("acme"));
}

TEST(ClientServedHere, ByTheHostsInstances) {
    struct Case {
        const char* instance;
        bool here;
        std::string line;
    };
    const Case cases[] = {
        {"", true, "ℹ Клиент acme не привязан к конкретному instance, обрабатываю"},
        {"i2", true, "✓ Клиент acme принадлежит instance 'i2', обрабатываю"},
        {"i3", false, ""},
        {"I2", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.instance);
        ClientInfo client;
        client.ClientTitle = "acme";
        client.WAFInstance = c.instance;
        LogCapture log;
        EXPECT_EQ(clientServedHere({"i1", "i2"}, client), c.here);
        EXPECT_EQ(log.lines(),
                  c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
    }
}

}  // namespace
}  // namespace kvar
