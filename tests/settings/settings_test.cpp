/*
 * Checks how settings are built from the process environment, the env file, the ips table and the
 * built-in defaults, and which log lines each path writes. The fixture points KVAR_ROOT at a
 * temporary directory and clears the variables, so a test first prepares its file and variables,
 * then starts a LogCapture, and only then builds the configuration. The network checks need no
 * fixture, while the initConfig tests need a test database and are skipped without one.
 */
#include "settings/settings.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "inventory/ips.h"
#include "settings_sandbox.h"
#include "support/log_capture.h"
#include "support/pg_sandbox.h"

namespace kvar {
namespace {

namespace fs = std::filesystem;

// Every test runs in its own sandbox root with a clean set of the program's variables.
using SettingsTest = testing::SettingsSandbox;

TEST_F(SettingsTest, DefaultsWithoutFileOrVariables) {
    // The capture has to exist before getDefaultConfig runs, since the log lines it writes are
    // part of the result.
    testing::LogCapture cap;
    ::setenv("DB_NAME", "", 1);  // empty counts as unset
    Config c = getDefaultConfig();
    EXPECT_EQ(c.DBName, "waf_info");
    EXPECT_EQ(c.DBPort, 5432);
    EXPECT_EQ(c.WorkerProcesses, 4);
    EXPECT_EQ(c.WorkerConnections, 64000);
    EXPECT_EQ(c.DockerImage, "kvar-core-nginx-agent:release-4.1.6.409465");
    EXPECT_EQ(dockerStatusSocket(), "");  // status by `docker ps`
    EXPECT_EQ(c.DBUser, "");
    EXPECT_EQ(c.DBPassword, "");
    EXPECT_EQ(c.APIToken, "");
    EXPECT_EQ(c.AntibotNetworks.size(), 5u);
    EXPECT_EQ(c.WAFNetworks.size(), 2u);
    // Exactly two lines also proves that the empty DB_NAME gives no warning; the ASSERT guards the
    // indexing below.
    ASSERT_EQ(cap.lines().size(), 2u);
    EXPECT_EQ(cap.lines()[0], "⚠ ошибка загрузки " + envPath() + ": open " + envPath() +
                                  ": no such file or directory");
    EXPECT_EQ(cap.lines()[1],
              "  Используются дефолтные значения для DB_USER, DB_PASSWORD, API_TOKEN");
}

// An IPv4 network "a.b.c.d/24" with no host bits set, as its first address; nullopt for
// anything else.
std::optional<uint32_t> ipv4Slash24(const std::string& cidr) {
    size_t slash = cidr.find('/');
    // The npos test must come first, because substr throws when its start lies past the end.
    // Comparing the suffix as text refuses "/024" as well as "/25".
    if (slash == std::string::npos || cidr.substr(slash) != "/24") return std::nullopt;
    in_addr addr{};
    // inet_pton returns 1 only for a complete dotted quad, so "198.19.0" and IPv6 text end here.
    if (::inet_pton(AF_INET, cidr.substr(0, slash).c_str(), &addr) != 1) return std::nullopt;
    // Without ntohl the mask below would test the first octet instead of the last on a
    // little-endian machine.
    uint32_t first = ntohl(addr.s_addr);
    if ((first & 0xffu) != 0) return std::nullopt;
    return first;
}

// Trusted proxy networks and dropped origins come from these lists; an overlap would make one
// network both an antibot and a WAF network.
TEST(DefaultNetworks, EveryDefaultIsADistinctIPv4Slash24) {
    std::vector<std::string> antibot = defaultAntibotNetworks();
    std::vector<std::string> waf = defaultWAFNetworks();
    EXPECT_EQ(antibot.size(), 5u);
    EXPECT_EQ(waf.size(), 2u);
    // Collects the networks of both lists, so a repeat is caught within one list as well as
    // between the two. With 5 and 2 entries that makes 0+1+...+6 = 21 comparisons.
    std::vector<std::pair<uint32_t, std::string>> seen;
    for (const auto* list : {&antibot, &waf}) {
        for (const auto& cidr : *list) {
            std::optional<uint32_t> first = ipv4Slash24(cidr);
            // Stops the test before *first is read from an empty optional.
            ASSERT_TRUE(first.has_value()) << cidr << " is not an IPv4 /24";
            // Two /24 networks overlap exactly when they are the same network.
            for (const auto& [other, text] : seen)
                EXPECT_NE(*first, other) << cidr << " overlaps " << text;
            // Added only after the comparisons, otherwise the entry would be found equal to
            // itself.
            seen.emplace_back(*first, cidr);
        }
    }
    EXPECT_EQ(waf, (std::vector<std::string>{"198.19.0.0/24", "198.19.1.0/24"}));
}

// Proves that the helper can fail, since the test above means little if it accepts everything. The
// rows break different rules: prefix length, host bits (the .128), address family, missing slash,
// too few octets and a padded prefix.
TEST(DefaultNetworks, CheckerRefusesWhatIsNotAnIPv4Slash24) {
    for (const char* bad : {"203.0.113.0/25", "203.0.113.128/24", "2001:db8::/24", "198.19.0.0",
                            "198.19.0/24", "198.19.0.0/024"})
        EXPECT_FALSE(ipv4Slash24(bad).has_value()) << bad;
    EXPECT_EQ(ipv4Slash24("198.19.1.0/24"), 0xC6130100u);
}

// DB_NAME is set in both places and the environment wins, while DB_USER and API_TOKEN come from
// the file, without the comment and the quotes.
TEST_F(SettingsTest, FileFillsOnlyWhatTheEnvironmentLacks) {
    writeEnvFile("DB_USER=app # primary\nDB_NAME=fromfile\nAPI_TOKEN=\"tok en\"\n");
    ::setenv("DB_NAME", "fromenv", 1);
    testing::LogCapture cap;
    Config c = getDefaultConfig();
    EXPECT_EQ(c.DBUser, "app");
    EXPECT_EQ(c.DBName, "fromenv");
    EXPECT_EQ(c.APIToken, "tok en");
    // Comparing the whole log shows that a successful load writes this one line, even with
    // DB_PASSWORD unset.
    EXPECT_EQ(cap.lines(), std::vector<std::string>{"✓ Загружен файл конфигурации: " + envPath()});
    EXPECT_EQ(cap.text().find("tok en"), std::string::npos);
}

TEST_F(SettingsTest, DockerStatusSocketFromFileOrEnvironment) {
    writeEnvFile("DOCKER_STATUS_SOCKET=/run/docker.sock\n");
    // The returned Config is not needed; the call is made because it loads the env file, from
    // which dockerStatusSocket then gets its value.
    getDefaultConfig();
    EXPECT_EQ(dockerStatusSocket(), "/run/docker.sock");
    ::setenv("DOCKER_STATUS_SOCKET", "/run/other.sock", 1);
    getDefaultConfig();
    EXPECT_EQ(dockerStatusSocket(), "/run/other.sock");
    ::setenv("DOCKER_STATUS_SOCKET", "", 1);  // empty counts as unset: back to the commands
    // getDefaultConfig is not called again here, so the file is not read between setting the empty
    // value and this check.
    EXPECT_EQ(dockerStatusSocket(), "");
}

// The first line of the file is valid and the error comes on the second, so this shows that
// loading is all or nothing: DB_USER reaches neither the Config nor the process environment.
TEST_F(SettingsTest, FailingFileAppliesNothing) {
    writeEnvFile("DB_USER=app\nAPI_TOKEN='unterminated\n");
    testing::LogCapture cap;
    Config c = getDefaultConfig();
    EXPECT_EQ(c.DBUser, "");
    EXPECT_EQ(std::getenv("DB_USER"), nullptr);
    ASSERT_FALSE(cap.lines().empty());
    EXPECT_EQ(cap.lines()[0],
              "⚠ ошибка загрузки " + envPath() + ": unterminated quoted value 'unterminated");
}

TEST_F(SettingsTest, GetEnvIntTable) {
    struct Case {
        const char* value;
        int64_t want;
        bool warns;
    };
    // The whole string must be a signed decimal that fits int64_t: 9223372036854775807 is the
    // largest and is accepted, one more falls back to 5432. An empty value falls back silently. No
    // port range applies at this level, so -1 is returned as it is.
    const Case cases[] = {
        {"6000", 6000, false},
        {"-1", -1, false},
        {"+7", 7, false},
        {"5432x", 5432, true},
        {" 5432", 5432, true},
        {"5432 ", 5432, true},
        {"9223372036854775807", 9223372036854775807LL, false},
        {"9223372036854775808", 5432, true},
        {"+-1", 5432, true},
        {"", 5432, false},
        {"1.5", 5432, true},
    };
    for (const auto& c : cases) {
        ::setenv("DB_PORT", c.value, 1);
        // A new capture for each row, so that the exact comparison below sees only this row's
        // warning.
        testing::LogCapture cap;
        EXPECT_EQ(getEnvInt("DB_PORT", 5432), c.want) << c.value;
        if (c.warns)
            EXPECT_EQ(cap.lines(),
                      std::vector<std::string>{std::string("⚠ Некорректное значение DB_PORT=") +
                                               c.value + ", используется дефолт 5432"});
        else
            EXPECT_TRUE(cap.lines().empty()) << c.value;
    }
}

TEST_F(SettingsTest, WorkerSettingsWithinNginxLimitsTable) {
    struct Case {
        const char* name;
        const char* value;
        int64_t want;
        bool warns;
    };
    // The accepted ranges are 1 to 1024 processes and 1 to 1048576 connections, tested at both
    // ends and just outside. A value outside is replaced by the default, not clamped: 1025 gives
    // 4, not 1024. The last row fits int64_t and is refused by the range alone.
    const Case cases[] = {
        {"WORKER_PROCESSES", "1", 1, false},
        {"WORKER_PROCESSES", "1024", 1024, false},
        {"WORKER_PROCESSES", "1025", 4, true},
        {"WORKER_PROCESSES", "0", 4, true},
        {"WORKER_PROCESSES", "-2", 4, true},
        {"WORKER_PROCESSES", "auto", 4, true},
        {"WORKER_CONNECTIONS", "1", 1, false},
        {"WORKER_CONNECTIONS", "1048576", 1048576, false},
        {"WORKER_CONNECTIONS", "1048577", 64000, true},
        {"WORKER_CONNECTIONS", "0", 64000, true},
        {"WORKER_CONNECTIONS", "-64000", 64000, true},
        {"WORKER_CONNECTIONS", "9223372036854775807", 64000, true},
    };
    for (const auto& c : cases) {
        // Clears what the previous row set, so that only the variable under test departs from its
        // default.
        for (const char* v : {"WORKER_PROCESSES", "WORKER_CONNECTIONS"}) ::unsetenv(v);
        ::setenv(c.name, c.value, 1);
        testing::LogCapture cap;
        Config cfg = getDefaultConfig();
        int64_t got = std::string_view(c.name) == "WORKER_PROCESSES" ? cfg.WorkerProcesses
                                                                     : cfg.WorkerConnections;
        EXPECT_EQ(got, c.want) << c.name << "=" << c.value;
        // In a warning row want is the default itself, so it also completes the text:
        // WORKER_PROCESSES=1025 ends with "4".
        std::string warning = std::string("⚠ Некорректное значение ") + c.name + "=" + c.value +
                              ", используется дефолт " + std::to_string(c.want);
        // Matching lines are counted because the log also holds the lines about the absent env
        // file and credentials. The count of 1 also catches a warning written twice.
        int warnings = 0;
        for (const std::string& line : cap.lines()) warnings += line == warning;
        EXPECT_EQ(warnings, c.warns ? 1 : 0) << c.name << "=" << c.value;
    }
}

TEST_F(SettingsTest, InitConfigReadsNetworksFromIps) {
    if (!testing::PgSandbox::available()) GTEST_SKIP() << "no test database";
    testing::PgSandbox pg;
    // Row 1 is the one initConfig looks for. Its second list is NULL, which must give an empty WAF
    // list and not the built-in networks.
    pg.exec("INSERT INTO ips VALUES (1, '{\"10.1.0.0/16\",\"10.2.0.0/16\"}', NULL)");
    Database db = pg.connect();
    writeEnvFile("DB_USER=u\nDB_PASSWORD=secret-pw\n");
    testing::LogCapture cap;
    // Loads the env file itself, as the first expected log line shows, so the file has to be
    // written before this call.
    Config c = initConfig(db, Config{});
    EXPECT_EQ(c.AntibotNetworks, (std::vector<std::string>{"10.1.0.0/16", "10.2.0.0/16"}));
    EXPECT_TRUE(c.WAFNetworks.empty());
    std::vector<std::string> want = {
        "✓ Загружен файл конфигурации: " + envPath(),
        "⚠ API_TOKEN не установлен в " + envPath(),
        "✓ IP конфигурация загружена из таблицы ips",
        "  - Antibot Networks: 2 сетей",
        "  - WAF Networks: 0 сетей",
    };
    EXPECT_EQ(cap.lines(), want);
    EXPECT_EQ(cap.text().find("secret-pw"), std::string::npos);
}

TEST_F(SettingsTest, InitConfigFallsBackToDefaults) {
    if (!testing::PgSandbox::available()) GTEST_SKIP() << "no test database";
    struct Case {
        std::string name;
        bool schema;
        std::string sql;
        std::string error;
    };
    // Three ways for the read to fail: a table without row 1, no table at all, and a NULL inside
    // the first array.
    const Case cases[] = {
        {"no row 1", true, "INSERT INTO ips VALUES (2, '{}', '{}')",
         "записи с id=1 не найдено в таблице ips"},
        {"table missing", false, "",
         "ошибка чтения из таблицы ips: ERROR: relation \"ips\" does not exist"},
        {"null element", true, "INSERT INTO ips VALUES (1, '{a,NULL}', '{}')",
         "ошибка чтения из таблицы ips: sql: Scan error on column index 0"},
    };
    for (const auto& c : cases) {
        // Each row gets its own sandbox, created without the schema for the missing table.
        testing::PgSandbox pg(c.schema);
        if (!c.sql.empty()) pg.exec(c.sql);
        Database db = pg.connect();
        testing::LogCapture cap;
        Config c2 = initConfig(db, Config{});
        // Both lists fall back together: in the "null element" row the second array is a valid
        // empty one, yet WAFNetworks still takes the defaults.
        EXPECT_EQ(c2.WAFNetworks, defaultWAFNetworks()) << c.name;
        EXPECT_EQ(c2.AntibotNetworks, defaultAntibotNetworks()) << c.name;
        ASSERT_GE(cap.lines().size(), 4u) << c.name;
        // rfind with position 0 tests for a prefix, so the message may go on after the expected
        // error.
        EXPECT_EQ(cap.lines()[0].rfind("⚠ Не удалось загрузить IP настройки из БД: " + c.error, 0),
                  0u)
            << c.name << ": " << cap.lines()[0];
        EXPECT_EQ(cap.lines()[1], "  Используются значения по умолчанию");
        // getDefaultConfig runs again: the env file lines come once more, no DB_USER warnings.
        EXPECT_TRUE(cap.contains("ошибка загрузки " + envPath())) << c.name;
        EXPECT_FALSE(cap.contains("DB_USER не установлен")) << c.name;
    }
}

}  // namespace
}  // namespace kvar
