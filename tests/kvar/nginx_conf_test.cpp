#include "kvar/nginx_conf.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "core/exec.h"
#include "kvar/connection_strings.h"
#include "kvar/mime_types.h"
#include "support/log_capture.h"
#include "support/temp_root.h"
#include "support/text_files.h"
#include "text/strings.h"

namespace kvar {
namespace {

using testing::LogCapture;
using testing::TempRoot;

using testing::readText;

std::string golden(const std::string& name) {
    return readText(std::string(KVAR_SOURCE_DIR) + "/tests/kvar/golden/" + name);
}

using testing::writeText;

size_t countLines(std::string_view s) {
    return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
}

// Whether an address is 135.a.b.c with every number in 1..254.
bool isDrawnPodIP(const std::string& ip) {
    if (!ip.starts_with("135.")) return false;
    std::istringstream in(ip.substr(4));
    int parts = 0;
    std::string piece;
    while (std::getline(in, piece, '.')) {
        if (piece.empty() || piece.size() > 3 ||
            piece.find_first_not_of("0123456789") != std::string::npos)
            return false;
        int v = std::stoi(piece);
        if (v < 1 || v > 254) return false;
        ++parts;
    }
    return parts == 3;
}

// The text with the POD_IP line's value replaced by MASKED.
std::string maskPodIP(std::string text) {
    std::string ip = podIPFromText(text);
    return replaceAll(text, "env POD_IP=" + ip + ";", "env POD_IP=MASKED;");
}

Config sampleConfig() {
    Config cfg;
    cfg.WorkerProcesses = 4;
    cfg.WorkerConnections = 64000;
    return cfg;
}

TEST(MainConfigTemplate, HasItsFixedSize) {
    EXPECT_EQ(mainConfigTemplate().size(), 2986u);
    EXPECT_EQ(countLines(mainConfigTemplate()), 99u);
    EXPECT_TRUE(mainConfigTemplate().ends_with("}\n"));
}

TEST(MimeTypes, MatchesTheTable) {
    std::string text = generateMimeTypes();
    EXPECT_EQ(text.size(), 4343u);
    EXPECT_EQ(countLines(text), 95u);
    EXPECT_EQ(text, golden("mime.types"));
}

TEST(GenerateNginxConf, NewFileMatchesGoldenWithADrawnPodIP) {
    TempRoot root;
    LogCapture log;
    std::string path = root.path("/home/install/conf/kvar-nginx/acme/kvar-agent001/nginx.conf");
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    Result<bool> changed = generateNginxConf(
        path, "kvar://agent:secret@kvar-hub.example.test:8443/acme", "", sampleConfig());
    ASSERT_TRUE(changed.has_value()) << changed.error().text();
    EXPECT_TRUE(*changed);
    std::string text = readText(path);
    std::string ip = podIPFromText(text);
    EXPECT_TRUE(isDrawnPodIP(ip)) << ip;
    EXPECT_EQ(maskPodIP(text), golden("nginx.conf"));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"    → Сгенерирован новый POD_IP: " + ip,
                                                     "    → clientTitle=acme, containerNum=001, "
                                                     "hostname=kvar-acme-agent001"}));
}

TEST(GenerateNginxConf, KeepsAnExistingPodIPAndReportsNoChange) {
    TempRoot root;
    std::string path = root.path("/home/install/conf/kvar-nginx/acme/kvar-agent002/nginx.conf");
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ASSERT_TRUE(generateNginxConf(path, "", "135.1.2.3", sampleConfig()).value_or(false));
    EXPECT_EQ(extractPodIPFromConfig(path), "135.1.2.3");
    LogCapture log;
    Result<bool> again = generateNginxConf(path, "", "135.1.2.3", sampleConfig());
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(*again);
    EXPECT_TRUE(log.has("    → Используется существующий POD_IP: 135.1.2.3"));
    std::string text = readText(path);
    EXPECT_NE(text.find("env HOSTNAME=kvar-acme-agent002;\n"), std::string::npos);
    // No connection string: the directive name, a blank and the semicolon.
    EXPECT_NE(text.find("\n    kvar_config ;\n"), std::string::npos);
}

TEST(GenerateNginxConf, WriteErrorComesBack) {
    TempRoot root;
    std::string path = root.path("/missing/dir/nginx.conf");
    Result<bool> r = generateNginxConf(path, "", "135.1.1.1", sampleConfig());
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().text().find("no such file or directory"), std::string::npos)
        << r.error().text();
}

TEST(RandomPodIP, StaysInRangeAndVaries) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string ip = randomPodIP();
        EXPECT_TRUE(isDrawnPodIP(ip)) << ip;
        seen.insert(ip);
    }
    EXPECT_GT(seen.size(), 150u);
}

struct PodIPCase {
    std::string name;
    std::string text;
    std::string want;
};

// gtest prints a case by its name instead of a byte dump.
void PrintTo(const PodIPCase& c, std::ostream* os) {
    *os << c.name;
}

class PodIPTest : public ::testing::TestWithParam<PodIPCase> {};

TEST_P(PodIPTest, ReadsTheFirstMatchingLine) {
    EXPECT_EQ(podIPFromText(GetParam().text), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, PodIPTest,
    ::testing::Values(PodIPCase{"Plain", "x;\nenv POD_IP=135.4.5.6;\n", "135.4.5.6"},
                      PodIPCase{"Spaces", "env POD_IP=  135.4.5.6  ;", "135.4.5.6"},
                      PodIPCase{"NoSemicolon", "env POD_IP=10.0.0.1\n", "10.0.0.1"},
                      PodIPCase{"Empty", "env POD_IP=;\n", ""},
                      PodIPCase{"Missing", "env HOSTNAME=x;\n", ""},
                      PodIPCase{"FirstWins", "env POD_IP=1.1.1.1;\nenv POD_IP=2.2.2.2;\n",
                                "1.1.1.1"},
                      PodIPCase{"SecondPieceOnly", "env POD_IP=a=b;\n", "a"},
                      PodIPCase{"NotValidated", "   env POD_IP=not-an-ip;", "not-an-ip"},
                      PodIPCase{"EmptyText", "", ""}),
    [](const ::testing::TestParamInfo<PodIPCase>& info) { return info.param.name; });

TEST(ExtractPodIPFromConfig, UnreadableFileGivesEmpty) {
    EXPECT_EQ(extractPodIPFromConfig("/nonexistent/kvar/nginx.conf"), "");
}

struct PathCase {
    std::string name;
    std::string path;
    std::string title, num;
};

// gtest prints a case by its name instead of a byte dump.
void PrintTo(const PathCase& c, std::ostream* os) {
    *os << c.name;
}

class ConfPathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(ConfPathTest, TitleAndNumberFromThePath) {
    ConfPathNames n = namesFromConfPath(GetParam().path);
    EXPECT_EQ(n.clientTitle, GetParam().title);
    EXPECT_EQ(n.containerNum, GetParam().num);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ConfPathTest,
    ::testing::Values(
        PathCase{"Standard", "/home/install/conf/kvar-nginx/acme/kvar-agent001/nginx.conf", "acme",
                 "001"},
        PathCase{"UnderASandbox",
                 "/tmp/kvar-root.x/home/install/conf/kvar-nginx/acme/kvar-agent1000/nginx.conf",
                 "acme", "1000"},
        PathCase{"Defaults", "/etc/nginx/nginx.conf", "", "001"},
        PathCase{"KvarNginxLast", "/x/kvar-nginx", "", "001"},
        PathCase{"LaterComponentsWin", "/kvar-nginx/a/kvar-agent002/kvar-nginx/b/kvar-agent003/f",
                 "b", "003"}),
    [](const ::testing::TestParamInfo<PathCase>& info) { return info.param.name; });

// The real nginx loads the container main config. The vendor's own pieces are left out of the
// test copy, since the distribution's nginx lacks them: the wrapper module, kvar_fallback and
// kvar_config; the container's paths point into a scratch directory.
// `nginx -t` of a configuration text, with its prefix and logs in `scratch`.
CommandResult nginxTest(const std::string& scratch, const std::string& text) {
    std::filesystem::create_directories(scratch + "/logs");
    writeText(scratch + "/nginx.conf", text);
    return runCommand(Command{"nginx",
                              {"-e", scratch + "/logs/error.log", "-c", scratch + "/nginx.conf",
                               "-p", scratch + "/", "-t"},
                              "",
                              true});
}

// The main config of container 1 of acme with the connection string, as the distribution's
// nginx can load it: the wrapper module and kvar_fallback left out, kvar_config turned into
// ssl_ecdh_curve (one plain text argument of the http context, not looked at without a TLS
// server), the container's paths pointing into `scratch`.
std::string testableMainConfig(const std::string& scratch, const std::string& connection) {
    std::string path = scratch + "/home/install/conf/kvar-nginx/acme/kvar-agent001/nginx.conf";
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    EXPECT_TRUE(generateNginxConf(path, connection, "", sampleConfig()).value_or(false));
    std::string text = readText(path);
    std::filesystem::create_directories(scratch + "/conf/conf.d");
    writeText(scratch + "/conf/mime.types", generateMimeTypes());
    for (std::string_view vendorOnly :
         {"load_module /opt/kvar/lib/ngx_wrapper.so;\n", "    kvar_fallback 503;\n"}) {
        EXPECT_NE(text.find(vendorOnly), std::string::npos) << vendorOnly;
        text = replaceAll(text, vendorOnly, "");
    }
    EXPECT_NE(text.find("\n    kvar_config "), std::string::npos);
    text = replaceAll(text, "\n    kvar_config ", "\n    ssl_ecdh_curve ");
    text = replaceAll(text, "/opt/kvar/conf/", scratch + "/conf/");
    text = replaceAll(text, "/opt/kvar/logs/", scratch + "/logs/");
    return replaceAll(text, "/var/log/nginx/", scratch + "/logs/");
}

TEST(GenerateNginxConf, RealNginxAcceptsTheMainConfig) {
    TempRoot root;
    std::string scratch = root.path("/scratch");
    std::string text = testableMainConfig(scratch, "kvar://hub.example.test/acme");
    EXPECT_NE(text.find("\n    ssl_ecdh_curve kvar://hub.example.test/acme;\n"), std::string::npos);
    CommandResult r = nginxTest(scratch, text);
    EXPECT_FALSE(r.error) << r.output;
    EXPECT_NE(r.output.find("test is successful"), std::string::npos) << r.output;
}

class MainConfigConnectionString : public ::testing::TestWithParam<testing::ConnectionStringCase> {
};

// The connection string is one argument that nginx reads back exactly: no blank, ";", "{", "#"
// or quote ends it early or starts a comment, block or escape. A value that needs none of it
// keeps its plain line.
TEST_P(MainConfigConnectionString, IsOneArgumentReadBackExactly) {
    const testing::ConnectionStringCase& c = GetParam();
    TempRoot root;
    std::string scratch = root.path("/scratch");
    std::string text = testableMainConfig(scratch, c.value);
    bool plain = text.find("\n    ssl_ecdh_curve " + c.value + ";\n") != std::string::npos;
    EXPECT_EQ(plain, c.nginxPlain) << text;
    CommandResult whole = nginxTest(scratch, text);
    EXPECT_FALSE(whole.error) << whole.output;

    // What nginx makes of the argument shows in the path that error_log fails to open (the
    // directory "missing" does not exist).
    std::string arg = nginxConfigArgument("missing/" + c.value);
    CommandResult r = nginxTest(scratch, "error_log " + arg + ";\nevents {}\n");
    std::string want = "open() \"" + scratch + "/missing/" + c.value + "\" failed";
    EXPECT_NE(r.output.find(want), std::string::npos) << arg << "\n" << r.output;
}

INSTANTIATE_TEST_SUITE_P(Values, MainConfigConnectionString,
                         ::testing::ValuesIn(testing::kConnectionStrings),
                         [](const ::testing::TestParamInfo<testing::ConnectionStringCase>& i) {
                             return std::string(i.param.name);
                         });

}  // namespace
}  // namespace kvar
