#include "inventory/queries.h"

#include <gtest/gtest.h>

#include "support/pg_sandbox.h"

namespace kvar {
namespace {

class QueriesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!testing::PgSandbox::available()) GTEST_SKIP() << "no test database";
    }
};

bool startsWith(const std::string& s, const std::string& prefix) {
    return s.rfind(prefix, 0) == 0;
}

TEST_F(QueriesTest, InstancesByHostname) {
    testing::PgSandbox pg;
    pg.exec("INSERT INTO instances_new VALUES ('h1','b'),('h1','a'),('H2','c'),('h3','z')");
    Database db = pg.connect();
    EXPECT_EQ(*getInstancesByHostname(db, "h1"), (std::vector<std::string>{"a", "b"}));
    auto none = getInstancesByHostname(db, "h2");  // letter case matters
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().text(), "instances не найдены для hostname h2");

    testing::PgSandbox empty(false);
    Database db2 = empty.connect();
    auto missing = getInstancesByHostname(db2, "h1");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(startsWith(missing.error().text(),
                           "ошибка выполнения запроса для hostname h1: ERROR: relation"))
        << missing.error().text();
}

TEST_F(QueriesTest, HostMembership) {
    testing::PgSandbox pg;
    pg.exec("INSERT INTO instances_new VALUES ('h1','a'),('h1','a')");
    Database db = pg.connect();
    EXPECT_TRUE(*checkHostBelongsToInstance(db, "h1", "a"));
    EXPECT_FALSE(*checkHostBelongsToInstance(db, "h1", "b"));
    testing::PgSandbox empty(false);
    Database db2 = empty.connect();
    auto err = checkHostBelongsToInstance(db2, "h1", "a");
    ASSERT_FALSE(err.has_value());
    EXPECT_TRUE(startsWith(err.error().text(), "ошибка проверки принадлежности хоста: "));
}

TEST_F(QueriesTest, ClientsWithNullColumns) {
    testing::PgSandbox pg;
    pg.exec(
        "INSERT INTO client_info VALUES (2, NULL, 'acme', NULL, 'i1'), (3, 'cfg', 'beta', 24224, "
        "'i1'),"
        " (1, NULL, 'orphan', NULL, NULL)");
    Database db = pg.connect();
    auto clients = getClientInfoByInstance(db, "i1");
    ASSERT_TRUE(clients.has_value()) << clients.error().text();
    ASSERT_EQ(clients->size(), 2u);
    const ClientInfo* acme =
        clients->at(0).ClientTitle == "acme" ? &clients->at(0) : &clients->at(1);
    const ClientInfo* beta = acme == &clients->at(0) ? &clients->at(1) : &clients->at(0);
    EXPECT_EQ(acme->ContainersCount, 2);
    EXPECT_FALSE(acme->KVARConfig.has_value());
    EXPECT_FALSE(acme->FluentBitPort.has_value());
    EXPECT_EQ(beta->KVARConfig, "cfg");
    EXPECT_EQ(beta->FluentBitPort, 24224);

    auto orphan = getClientInfoByClientTitle(db, "orphan");
    ASSERT_TRUE(orphan.has_value());
    EXPECT_EQ(orphan->WAFInstance, "");
    auto nobody = getClientInfoByClientTitle(db, "nobody");
    ASSERT_FALSE(nobody.has_value());
    EXPECT_EQ(nobody.error().text(),
              "ошибка получения данных из client_info: sql: no rows in result set");
}

TEST_F(QueriesTest, ContainersCountNullFailsTheInstance) {
    testing::PgSandbox pg;
    pg.exec(
        "INSERT INTO client_info VALUES (2, NULL, 'acme', NULL, 'i1'), (NULL, NULL, 'bad', NULL, "
        "'i1')");
    Database db = pg.connect();
    auto clients = getClientInfoByInstance(db, "i1");
    ASSERT_FALSE(clients.has_value());
    EXPECT_EQ(
        clients.error().text(),
        "ошибка сканирования строки: sql: Scan error on column index 0, name \"containers_count\": "
        "converting NULL to int64 is unsupported");
}

TEST_F(QueriesTest, AppsSettingsReadsEveryColumn) {
    testing::PgSandbox pg;
    pg.exec(
        "INSERT INTO apps_settings VALUES (12, true, 'sw', '{80,8080}', '{443}', NULL, '{}', 'ua', "
        "'sn', 'sa',"
        " 'acme', 'un', 'la', 'ln', 'sda', 'sdn', 1, 'Manual ', false, 'ssl', 3, 30);"
        "INSERT INTO apps_settings (l7resourceid, client_title) VALUES (5, 'acme');"
        "INSERT INTO apps_settings (l7resourceid, client_title) VALUES (7, 'other');");
    Database db = pg.connect();
    auto rows = getAppsSettingsByClientTitle(db, "acme");
    ASSERT_TRUE(rows.has_value()) << rows.error().text();
    ASSERT_EQ(rows->size(), 2u);
    const AppsSettings& empty = rows->at(0);
    EXPECT_EQ(empty.L7ResourceID, 5);
    EXPECT_FALSE(empty.WAFEnabled.has_value());
    EXPECT_FALSE(empty.WAFVendor.has_value());
    EXPECT_TRUE(empty.CustomInputHTTPPorts.empty());
    EXPECT_FALSE(empty.SNI.has_value());
    EXPECT_FALSE(empty.Mode.has_value());
    const AppsSettings& full = rows->at(1);
    EXPECT_EQ(full.L7ResourceID, 12);
    EXPECT_EQ(full.WAFEnabled, true);
    EXPECT_EQ(full.WAFVendor, "sw");
    EXPECT_EQ(full.CustomInputHTTPPorts, (std::vector<int64_t>{80, 8080}));
    EXPECT_EQ(full.CustomInputHTTPSPorts, (std::vector<int64_t>{443}));
    EXPECT_TRUE(full.CustomOutputHTTPPorts.empty());
    EXPECT_TRUE(full.CustomOutputHTTPSPorts.empty());
    EXPECT_EQ(full.UpstreamAngieCustom, "ua");
    EXPECT_EQ(full.ServerNginxCustom, "sn");
    EXPECT_EQ(full.ServerAngieCustom, "sa");
    EXPECT_EQ(full.ClientTitle, "acme");
    EXPECT_EQ(full.UpstreamNginxCustom, "un");
    EXPECT_EQ(full.LocationAngieCustom, "la");
    EXPECT_EQ(full.LocationNginxCustom, "ln");
    EXPECT_EQ(full.ServerDirectivesAngieCustom, "sda");
    EXPECT_EQ(full.ServerDirectivesNginxCustom, "sdn");
    EXPECT_EQ(full.SNI, 1);
    EXPECT_EQ(full.Mode, "Manual ");
    EXPECT_EQ(full.SSLEnabled, false);
    EXPECT_EQ(full.CustomAngieSSL, "ssl");
    EXPECT_EQ(full.MaxFails, 3);
    EXPECT_EQ(full.FailTimeout, 30);
}

TEST_F(QueriesTest, AppsSettingsFailures) {
    struct Case {
        std::string name;
        std::string sql;
        std::string prefix;
    };
    const Case cases[] = {
        {"null array element",
         "INSERT INTO apps_settings (l7resourceid, client_title, custom_input_http_ports)"
         " VALUES (1, 'acme', '{80,NULL}')",
         "ошибка сканирования строки: sql: Scan error on column index 3, name "
         "\"custom_input_http_ports\""},
        {"null id", "INSERT INTO apps_settings (l7resourceid, client_title) VALUES (NULL, 'acme')",
         "ошибка сканирования строки: sql: Scan error on column index 0"},
        {"missing column", "ALTER TABLE apps_settings DROP COLUMN mode",
         "ошибка структуры таблицы apps_settings: ERROR: column \"mode\" does not exist"},
    };
    for (const auto& c : cases) {
        testing::PgSandbox pg;
        pg.exec(c.sql);
        Database db = pg.connect();
        auto rows = getAppsSettingsByClientTitle(db, "acme");
        ASSERT_FALSE(rows.has_value()) << c.name;
        EXPECT_TRUE(startsWith(rows.error().text(), c.prefix))
            << c.name << ": " << rows.error().text();
    }
    testing::PgSandbox pg;
    pg.exec("ALTER TABLE apps_settings DROP COLUMN mode");
    Database db = pg.connect();
    auto rows = getAppsSettingsByClientTitle(db, "acme");
    ASSERT_FALSE(rows.has_value());
    EXPECT_NE(rows.error().text().find("(возможно изменилась схема БД)"), std::string::npos);
}

TEST_F(QueriesTest, ClientInfoTableMissing) {
    testing::PgSandbox pg(false);
    Database db = pg.connect();
    auto byInstance = getClientInfoByInstance(db, "i1");
    ASSERT_FALSE(byInstance.has_value());
    EXPECT_TRUE(startsWith(byInstance.error().text(),
                           "ошибка структуры таблицы client_info: ERROR: relation"));
    auto byTitle = getClientInfoByClientTitle(db, "acme");
    ASSERT_FALSE(byTitle.has_value());
    EXPECT_TRUE(startsWith(byTitle.error().text(), "ошибка структуры таблицы client_info: "));
}

}  // namespace
}  // namespace kvar
