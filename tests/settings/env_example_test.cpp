// The example env file the package ships (packaging/tirel.env.example, installed as
// examples/tirel.env): the program's reader takes it as it stands, it sets nothing, and each
// commented-out line names a setting with its built-in default.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "settings/env_file.h"
#include "settings/settings.h"
#include "settings_sandbox.h"
#include "support/log_capture.h"

namespace kvar {
namespace {

std::string shippedExample() {
    std::ifstream in(std::string(KVAR_SOURCE_DIR) + "/packaging/tirel.env.example");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The example with every "# NAME=value" line turned into the assignment it shows.
std::string uncommented(const std::string& text) {
    return std::regex_replace(text, std::regex("^# ([A-Z][A-Z0-9_]*=)", std::regex::multiline),
                              "$1");
}

// Every setting an operator may put in the env file and its built-in default; the watch mode's
// are the watcher's own (README, Settings). Not here: KVAR_PLAN (process environment only) and
// the test knobs KVAR_ROOT and KVAR_TIME_SCALE.
const std::map<std::string, std::string> kOperatorSettings = {
    {"DB_USER", ""},
    {"DB_PASSWORD", ""},
    {"DB_NAME", std::string(kDefaultDBName)},
    {"DB_PORT", std::to_string(kDefaultDBPort)},
    {"PRIMARY_DB_HOST", std::string(kDefaultPrimaryDBHost)},
    {"SECONDARY_DB_HOST", std::string(kDefaultSecondaryDBHost)},
    {"API_TOKEN", ""},
    {"API_BASE_URL", std::string(kDefaultAPIBaseURL)},
    {"API_CA_FILE", ""},
    {"EVENT_WEB_UI_ORIGIN", Config{}.EventWebUIOrigin},
    {"WORKER_PROCESSES", std::to_string(kDefaultWorkerProcesses)},
    {"WORKER_CONNECTIONS", std::to_string(kDefaultWorkerConnections)},
    {"DOCKER_IMAGE", std::string(kDefaultDockerImage)},
    {"DOCKER_STATUS_SOCKET", ""},
    {"METRICS_DIR", std::string(kDefaultMetricsDir)},
    {"WATCH_QUIET_MS", "1000"},
    {"WATCH_MAX_DELAY_MS", "5000"},
    {"WATCH_INTERVAL_SECONDS", "60"},
    {"WATCH_PASS_TIMEOUT_SECONDS", "900"},
    {"WATCH_POLL_MS", "1000"},
};

TEST(EnvExample, AsShippedParsesAndSetsOnlyEmptyCredentials) {
    Result<EnvAssignments> parsed = parseEnvFile(shippedExample());
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
    std::set<std::string> names;
    for (const auto& [name, value] : *parsed) {
        names.insert(name);
        EXPECT_EQ(value, "") << name << " is set in the shipped example";
    }
    EXPECT_EQ(names, (std::set<std::string>{"DB_USER", "DB_PASSWORD", "API_TOKEN"}));
}

TEST(EnvExample, NamesEverySettingWithItsDefault) {
    Result<EnvAssignments> parsed = parseEnvFile(uncommented(shippedExample()));
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
    std::map<std::string, std::string> shown;
    for (const auto& [name, value] : *parsed) {
        EXPECT_TRUE(shown.emplace(name, value).second) << name << " appears twice";
    }
    EXPECT_EQ(shown, kOperatorSettings);
}

// Every variable the settings read (the sandbox's list) is in the example or a test knob, so a
// new setting cannot be left out of it.
TEST(EnvExample, CoversTheSettingsTheProgramReads) {
    for (const char* v : testing::kSettingsVars) {
        if (std::string(v) == "KVAR_TIME_SCALE") continue;
        EXPECT_TRUE(kOperatorSettings.contains(v)) << v;
    }
}

// The program reads the shipped file from /etc/tirel/tirel.env as it stands, and the same file
// with every default written out gives the same settings as no file at all.
class EnvExampleInstalled : public testing::SettingsSandbox {};

TEST_F(EnvExampleInstalled, LoadsAsShippedAndWithTheDefaultsWrittenOut) {
    for (const std::string& text : {shippedExample(), uncommented(shippedExample())}) {
        writeEnvFile(text);
        testing::LogCapture log;
        Config c = getDefaultConfig();
        EXPECT_TRUE(log.has("✓ Загружен файл конфигурации: " + envPath())) << log.text();
        EXPECT_FALSE(log.contains("⚠")) << log.text();
        EXPECT_EQ(c.DBName, kDefaultDBName);
        EXPECT_EQ(c.DBPort, kDefaultDBPort);
        EXPECT_EQ(c.PrimaryDBHost, kDefaultPrimaryDBHost);
        EXPECT_EQ(c.WorkerConnections, kDefaultWorkerConnections);
        EXPECT_EQ(c.DockerImage, kDefaultDockerImage);
        EXPECT_EQ(c.APIBaseURL, kDefaultAPIBaseURL);
        for (const char* v : {"WATCH_QUIET_MS", "WATCH_MAX_DELAY_MS", "WATCH_INTERVAL_SECONDS",
                              "WATCH_PASS_TIMEOUT_SECONDS", "WATCH_POLL_MS"}) {
            ::unsetenv(v);
        }
    }
}

}  // namespace
}  // namespace kvar
