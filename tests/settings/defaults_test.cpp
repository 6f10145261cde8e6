// Every built-in default, compared by value: a wrong default (a secondary database host equal to
// the primary, a wrong network) must fail here, not only a wrong count.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "core/clock.h"
#include "resources/api_client.h"
#include "resources/cache_tables.h"
#include "settings/settings.h"
#include "settings_sandbox.h"
#include "support/log_capture.h"

namespace kvar {
namespace {

namespace fs = std::filesystem;

// Every variable the program reads for its settings.
std::string joined(const std::vector<std::string>& list) {
    std::string out;
    for (const auto& s : list) out += (out.empty() ? "" : " ") + s;
    return out;
}

// One default: how to read it from the settings (all variables unset, no env file) and the
// value it must have, as text.
struct DefaultCase {
    const char* name;
    std::function<std::string(const Config&)> read;
    std::string want;
};

void PrintTo(const DefaultCase& c, std::ostream* os) {
    *os << c.name;
}

const std::vector<DefaultCase> kDefaults = {
    {"DBUser", [](const Config& c) { return c.DBUser; }, ""},
    {"DBPassword", [](const Config& c) { return c.DBPassword; }, ""},
    {"DBName", [](const Config& c) { return c.DBName; }, "waf_info"},
    {"DBPort", [](const Config& c) { return std::to_string(c.DBPort); }, "5432"},
    // The operator's two database hosts, documentation addresses in this build; two hosts, so
    // the fail-over has somewhere else to go.
    {"PrimaryDBHost", [](const Config& c) { return c.PrimaryDBHost; }, "192.0.2.10"},
    {"SecondaryDBHost", [](const Config& c) { return c.SecondaryDBHost; }, "192.0.2.11"},
    {"APIToken", [](const Config& c) { return c.APIToken; }, ""},
    {"AntibotNetworks", [](const Config& c) { return joined(c.AntibotNetworks); },
     "192.0.2.0/24 198.51.100.0/24 203.0.113.0/24 198.18.0.0/24 198.18.1.0/24"},
    // Chosen apart from every antibot network on purpose: a network in both lists would make
    // one range both trusted proxy and dropped origin.
    {"WAFNetworks", [](const Config& c) { return joined(c.WAFNetworks); },
     "198.19.0.0/24 198.19.1.0/24"},
    {"WorkerProcesses", [](const Config& c) { return std::to_string(c.WorkerProcesses); }, "4"},
    {"WorkerConnections", [](const Config& c) { return std::to_string(c.WorkerConnections); },
     "64000"},
    {"DockerImage", [](const Config& c) { return c.DockerImage; },
     "kvar-core-nginx-agent:release-4.1.6.409465"},
    // https only: the bearer token travels in a header.
    {"APIBaseURL", [](const Config& c) { return c.APIBaseURL; }, "https://waf-api.example.com"},
    // Empty: the system's trust store verifies the API.
    {"APICAFile", [](const Config& c) { return c.APICAFile; }, ""},
    {"EventWebUIOrigin", [](const Config& c) { return c.EventWebUIOrigin; },
     "https://waf-events.example.com"},
    {"MetricsDir", [](const Config&) { return metricsDirSetting(); },
     "/var/lib/prometheus/node-exporter"},
    {"TimeScale", [](const Config&) { return std::to_string(SystemClock::timeScale()); },
     std::to_string(1.0)},
};

// No variable set, and a sandbox root without an env file.
using NoSettings = testing::SettingsSandbox;

class Defaults : public NoSettings, public ::testing::WithParamInterface<DefaultCase> {};

TEST_P(Defaults, HasItsValue) {
    testing::LogCapture quiet;
    EXPECT_EQ(GetParam().read(getDefaultConfig()), GetParam().want);
}

// An empty variable counts as unset; an env file that sets nothing changes nothing either.
TEST_P(Defaults, EmptyVariablesAndFileKeepIt) {
    for (const char* v : testing::kSettingsVars) ::setenv(v, "", 1);
    writeEnvFile("# nothing set here\n");
    testing::LogCapture quiet;
    EXPECT_EQ(GetParam().read(getDefaultConfig()), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Settings, Defaults, ::testing::ValuesIn(kDefaults),
                         [](const ::testing::TestParamInfo<DefaultCase>& info) {
                             return std::string(info.param.name);
                         });

// Built-in values that no variable changes.
TEST(BuiltIn, LimitsAndPaths) {
    struct Case {
        const char* name;
        std::string value;
        std::string want;
    };
    const Case cases[] = {
        {"env file", std::string(kEnvFilePath), "/etc/tirel/tirel.env"},
        {"API attempts", std::to_string(kAPIAttempts), "3"},
        {"API request timeout (s)", std::to_string(kAPIRequestTimeout.count()), "120"},
        {"cache freshness (min)", std::to_string(kCacheFreshMinutes), std::to_string(10.0)},
    };
    for (const Case& c : cases) EXPECT_EQ(c.value, c.want) << c.name;
}

// The settings built after reading the networks from the database take every other default the
// same way.
TEST_F(NoSettings, DefaultsAfterNetworksMatchTheFirstReading) {
    testing::LogCapture quiet;
    Config first = getDefaultConfig();
    Config again = configWithNetworks({"203.0.113.0/24"}, {});
    for (const DefaultCase& c : kDefaults) {
        if (std::string(c.name).ends_with("Networks")) continue;
        EXPECT_EQ(c.read(again), c.read(first)) << c.name;
    }
    EXPECT_EQ(again.AntibotNetworks, std::vector<std::string>{"203.0.113.0/24"});
    EXPECT_TRUE(again.WAFNetworks.empty());
}

}  // namespace
}  // namespace kvar
