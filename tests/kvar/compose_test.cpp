#include "kvar/compose.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/exec.h"
#include "kvar/connection_strings.h"
#include "support/log_capture.h"
#include "support/temp_root.h"
#include "support/text_files.h"

namespace kvar {
namespace {

using testing::TempRoot;

using testing::readText;

std::string goldenPath(const std::string& name) {
    return std::string(KVAR_SOURCE_DIR) + "/tests/kvar/golden/" + name;
}

// What the real docker-compose says about a compose file (it needs no engine for this). Named
// by its Debian path, so a stand-in that some test put first on PATH cannot answer instead.
CommandResult composeCheck(const std::string& path) {
    return runCommand(Command{"/usr/bin/docker-compose", {"-f", path, "config", "-q"}, "", true});
}

ResourceData resource(int64_t id, std::vector<int64_t> http = {}) {
    ResourceData r;
    r.L7ResourceID = id;
    r.Settings.L7ResourceID = id;
    r.Settings.CustomInputHTTPPorts = std::move(http);
    return r;
}

Config defaultConfig() {
    Config cfg;
    cfg.DockerImage = std::string(kDefaultDockerImage);
    cfg.WorkerProcesses = 4;
    cfg.WorkerConnections = 64000;
    return cfg;
}

struct GoldenCase {
    std::string name;
    std::string golden;
    std::string title;
    ClientInfo client;
    int64_t containerNum;
    std::vector<ResourceData> resources;
    Config cfg;
    std::vector<PortMapping> mappings;
};

// gtest prints a case by its name instead of a byte dump.
void PrintTo(const GoldenCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<GoldenCase> goldenCases() {
    std::vector<GoldenCase> cases;
    {
        // Container 2 of a client with two resources; the custom ports are out of order and
        // the local ports interleave across resources.
        GoldenCase c{
            "PlainTwoResources", "compose_plain.yml", "acme", {}, 2, {}, defaultConfig(), {}};
        c.client.ClientTitle = "acme";
        c.resources = {resource(101, {8080, 80}), resource(202)};
        c.mappings = {PortMapping{{{8080, 18004}, {80, 18005}}, {{443, 21003}}},
                      PortMapping{{{80, 18001}}, {{443, 21001}}}};
        cases.push_back(c);
    }
    {
        GoldenCase c{"FluentBitAndMTLS",
                     "compose_fluentbit_mtls.yml",
                     "shop.example",
                     {},
                     1,
                     {},
                     defaultConfig(),
                     {}};
        c.client.ClientTitle = "shop.example";
        c.client.KVARConfig = "kvar://agent:secret@kvar-hub.example.test:8443/shop";
        c.client.FluentBitPort = 24224;
        c.cfg.DockerImage = "registry.example.test/kvar-agent:4.2";
        c.cfg.WorkerProcesses = 2;
        c.cfg.WorkerConnections = 1024;
        c.cfg.EventWebUIOrigin = "https://events.example.test";
        ResourceData plain = resource(1);
        ResourceData mtls = resource(2);
        mtls.Settings.ServerNginxCustom = "proxy_ssl_certificate /opt/kvar/conf/main/c.pem;";
        c.resources = {plain, mtls};
        c.mappings = {PortMapping{{{80, 18000}}, {{443, 21000}}}};
        cases.push_back(c);
    }
    {
        // No resources: no ports at all; a Fluent Bit port of 0 still turns the sender on.
        GoldenCase c{"NoPortsFluentBitZero",
                     "compose_no_ports_fluentbit_zero.yml",
                     "z9",
                     {},
                     1000,
                     {},
                     defaultConfig(),
                     {}};
        c.client.ClientTitle = "z9";
        c.client.FluentBitPort = 0;
        cases.push_back(c);
    }
    return cases;
}

class ComposeGoldenTest : public ::testing::TestWithParam<GoldenCase> {};

// Writes exactly the golden file, and docker-compose accepts it.
TEST_P(ComposeGoldenTest, GoldenAndComposeValid) {
    const GoldenCase& c = GetParam();
    TempRoot root;
    std::string path = root.path("/docker-compose.yml");
    Result<bool> changed = generateDockerCompose(path, c.title, c.client, c.containerNum,
                                                 c.resources, c.cfg, c.mappings);
    ASSERT_TRUE(changed.has_value()) << changed.error().text();
    EXPECT_TRUE(*changed);
    EXPECT_EQ(readText(path), readText(goldenPath(c.golden)));
    CommandResult check = composeCheck(path);
    EXPECT_FALSE(check.error) << check.output;
    Result<bool> again = generateDockerCompose(path, c.title, c.client, c.containerNum, c.resources,
                                               c.cfg, c.mappings);
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(*again) << "same data, same bytes";
}

INSTANTIATE_TEST_SUITE_P(Files, ComposeGoldenTest, ::testing::ValuesIn(goldenCases()),
                         [](const ::testing::TestParamInfo<GoldenCase>& info) {
                             return info.param.name;
                         });

TEST(ComposeCheck, ComposeRefusesABrokenFile) {
    // The check above can fail: a port list left null is refused.
    TempRoot root;
    std::string path = root.path("/docker-compose.yml");
    std::string text = readText(goldenPath("compose_no_ports_fluentbit_zero.yml"));
    size_t at = text.find("    ports: []\n");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 14, "    ports:\n");
    std::ofstream(path) << text;
    EXPECT_TRUE(composeCheck(path).error);
}

// The CONNECTION_STRING that the real docker-compose reads from the file: its `config` output
// parsed as YAML, with the "$$" by which that output writes a literal "$" taken back.
std::string composeReadsBack(const std::string& path, const std::string& service) {
    CommandResult cfg =
        runCommand(Command{"/usr/bin/docker-compose", {"-f", path, "config"}, "", false});
    EXPECT_FALSE(cfg.error) << cfg.output << cfg.stderrText;
    std::string out = path + ".config";
    std::ofstream(out) << cfg.output;
    CommandResult value =
        runCommand(Command{"python3",
                           {"-c",
                            "import sys, yaml\n"
                            "doc = yaml.safe_load(open(sys.argv[1], encoding='utf-8'))\n"
                            "v = doc['services'][sys.argv[2]]['environment']['CONNECTION_STRING']\n"
                            "sys.stdout.write(str(v).replace('$$', '$'))\n",
                            out, service},
                           "",
                           false});
    EXPECT_FALSE(value.error) << value.stderrText;
    return value.output;
}

class ComposeConnectionString : public ::testing::TestWithParam<testing::ConnectionStringCase> {};

// The container gets the exact value: "$" is not interpolated, " #" is no comment, ": " no
// mapping, a final blank is kept. A value that needs none of it keeps its plain line.
TEST_P(ComposeConnectionString, ReachesTheContainerUnchanged) {
    const testing::ConnectionStringCase& c = GetParam();
    TempRoot root;
    std::string path = root.path("/docker-compose.yml");
    ClientInfo client;
    client.ClientTitle = "acme";
    client.KVARConfig = c.value;
    ASSERT_TRUE(generateDockerCompose(path, "acme", client, 1, {}, defaultConfig(), {}));
    std::string text = readText(path);
    bool plain = text.find("\n      - CONNECTION_STRING=" + c.value + "\n") != std::string::npos;
    EXPECT_EQ(plain, c.composePlain) << text;
    EXPECT_EQ(composeReadsBack(path, "kvar-acme-agent001"), c.value);
}

INSTANTIATE_TEST_SUITE_P(Values, ComposeConnectionString,
                         ::testing::ValuesIn(testing::kConnectionStrings),
                         [](const ::testing::TestParamInfo<testing::ConnectionStringCase>& i) {
                             return std::string(i.param.name);
                         });

TEST(ComposeEnvironmentItem, EscapesAsComposeAndYAMLNeed) {
    EXPECT_EQ(composeEnvironmentItem("C", "a"), "C=a");
    EXPECT_EQ(composeEnvironmentItem("C", "p$w"), "C=p$$w");
    EXPECT_EQ(composeEnvironmentItem("C", "it's $x #1"), "'C=it''s $$x #1'");
    EXPECT_EQ(composeEnvironmentItem("C", ""), "C=");
}

TEST(HasMTLSCertificates, LooksForTheDirective) {
    EXPECT_FALSE(hasMTLSCertificates(std::nullopt));
    EXPECT_FALSE(hasMTLSCertificates(std::string()));
    EXPECT_FALSE(hasMTLSCertificates(std::string("proxy_ssl_verify on;")));
    EXPECT_TRUE(hasMTLSCertificates(std::string("proxy_ssl_certificate_key k.pem;")));
    EXPECT_TRUE(hasMTLSCertificates(std::string("# proxy_ssl_certificate")));
}

TEST(ComposeDataFor, MTLSFromAnyResourceLocationOrServerText) {
    Config cfg = defaultConfig();
    ClientInfo client;
    std::vector<ResourceData> res = {resource(1), resource(2)};
    EXPECT_FALSE(composeDataFor("a", client, 1, res, cfg, {}).HasMTLS);
    res[1].Settings.LocationNginxCustom = "proxy_ssl_certificate x;";
    EXPECT_TRUE(composeDataFor("a", client, 1, res, cfg, {}).HasMTLS);
    res[1].Settings.LocationNginxCustom.reset();
    res[0].Settings.ServerAngieCustom = "proxy_ssl_certificate x;";  // the front's text: no
    EXPECT_FALSE(composeDataFor("a", client, 1, res, cfg, {}).HasMTLS);
}

TEST(ComposeDataFor, PairsSortedByLocalPort) {
    std::vector<PortMapping> maps = {PortMapping{{{80, 18009}, {81, 18002}}, {{443, 21007}}},
                                     PortMapping{{{80, 18005}}, {{443, 21001}, {8443, 21000}}}};
    ComposeData d = composeDataFor("a", ClientInfo{}, 1, {}, defaultConfig(), maps);
    std::vector<std::pair<int64_t, int64_t>> http, https;
    for (const auto& p : d.SortedHTTPPorts) http.emplace_back(p.DockerPort, p.CustomPort);
    for (const auto& p : d.SortedHTTPSPorts) https.emplace_back(p.DockerPort, p.CustomPort);
    EXPECT_EQ(http,
              (std::vector<std::pair<int64_t, int64_t>>{{18002, 81}, {18005, 80}, {18009, 80}}));
    EXPECT_EQ(https, (std::vector<std::pair<int64_t, int64_t>>{
                         {21000, 8443}, {21001, 443}, {21007, 443}}));
    EXPECT_FALSE(d.FluentBitEnabled);
    EXPECT_EQ(d.KVARConfig, "");
}

TEST(EventWebUIOrigin, ComesFromTheEnvironmentOrTheDefault) {
    TempRoot root;  // no env file in the sandbox
    testing::LogCapture log;
    ::setenv("EVENT_WEB_UI_ORIGIN", "https://ui.example.test", 1);
    Config set = getDefaultConfig();
    ::unsetenv("EVENT_WEB_UI_ORIGIN");
    Config unset = getDefaultConfig();
    EXPECT_EQ(set.EventWebUIOrigin, "https://ui.example.test");
    EXPECT_EQ(unset.EventWebUIOrigin, "https://waf-events.example.com");
}

}  // namespace
}  // namespace kvar
