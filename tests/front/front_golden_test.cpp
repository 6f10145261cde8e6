#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "front/front_file.h"
#include "support/front_sandbox.h"
#include "support/log_capture.h"
#include "support/text_files.h"
#include "text/file_hash.h"

namespace kvar {
namespace {

using testing::FrontSandbox;
using testing::LogCapture;

using testing::readText;

Config networks() {
    Config cfg;
    cfg.WAFNetworks = {"198.19.0.0/24", "198.19.1.0/24"};
    cfg.AntibotNetworks = {"192.0.2.0/24", "203.0.113.0/24"};
    return cfg;
}

ResourceData resource(int64_t id, std::string name, std::vector<std::string> aliases = {}) {
    ResourceData r;
    r.L7ResourceID = id;
    r.ServerName = std::move(name);
    r.Aliases = std::move(aliases);
    r.Origins = {{"192.0.2.50", 1, ""}};  // the front never names the origins
    r.Settings.L7ResourceID = id;
    return r;
}

PortMapping ports(std::map<int64_t, int64_t> http, std::map<int64_t, int64_t> https) {
    return PortMapping{std::move(http), std::move(https)};
}

// One front file: the client's resources, its port plan, the settings, the expected file
// (tests/front/golden/<name>.conf, written by hand) and the log lines between the first line
// and the "создан" line.
struct GoldenCase {
    std::string name;
    std::string client;
    std::vector<ResourceData> resources;
    PortPlan plan;
    Config cfg;
    std::vector<std::string> logs;
};

// gtest prints a case by its name instead of a byte dump.
void PrintTo(const GoldenCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<GoldenCase> goldenCases() {
    std::vector<GoldenCase> cases;

    // Two resources with two containers each on the default ports, SSLEnabled NULL; an alias
    // with an underscore keeps it.
    cases.push_back(
        {"two_containers",
         "acme",
         {resource(101, "shop.example.test", {"my_app.example.test"}),
          resource(102, "blog.example.test")},
         {{101, {ports({{80, 18000}}, {{443, 21000}}), ports({{80, 18002}}, {{443, 21002}})}},
          {102, {ports({{80, 18001}}, {{443, 21001}}), ports({{80, 18003}}, {{443, 21003}})}}},
         networks(),
         {"    → Angie HTTP порт 80: default server с 4 доменами",
          "    → Angie HTTPS порт 443: default server с 4 доменами (SSL включен)",
          "    → Angie HTTP порт 80: default server с 2 доменами",
          "    → Angie HTTPS порт 443: default server с 2 доменами (SSL включен)"}});

    // TLS off: plain listen on the HTTPS port, and the custom SSL text is not used.
    {
        ResourceData r = resource(201, "plain.example.test");
        r.Settings.SSLEnabled = false;
        r.Settings.CustomAngieSSL = "ssl_certificate /etc/ssl/certs/custom.crt;";
        r.Settings.CustomInputHTTPPorts = {8080};
        r.Settings.CustomInputHTTPSPorts = {8443};
        cases.push_back(
            {"ssl_disabled",
             "plain",
             {r},
             {{201, {ports({{8080, 18010}}, {{8443, 21010}})}}},
             networks(),
             {"    → Angie HTTP порт 8080: default server с 2 доменами",
              "    → Angie HTTPS порт 8443: default server с 2 доменами (SSL отключен, plain "
              "HTTP)"}});
    }

    // TLS on with the operator's certificate lines on two HTTPS ports; SNI 1 drops keepalive.
    {
        ResourceData r = resource(301, "tls.example.test");
        r.Settings.SSLEnabled = true;
        r.Settings.CustomAngieSSL =
            "\n  ssl_certificate /etc/ssl/certs/custom.crt;\n\n\tssl_certificate_key "
            "/etc/ssl/private/custom.key;  \n ssl_protocols TLSv1.3;\n";
        r.Settings.CustomInputHTTPSPorts = {443, 8443};
        r.Settings.SNI = 1;
        const std::string custom =
            "    └─ Использование custom_angie_ssl (кастомные SSL настройки)";
        cases.push_back(
            {"ssl_custom",
             "tls",
             {r},
             {{301, {ports({{80, 18020}}, {{443, 21020}, {8443, 21021}})}}},
             networks(),
             {"    → Angie HTTP порт 80: default server с 2 доменами",
              "    → Angie HTTPS порт 443: default server с 2 доменами (SSL включен)", custom,
              "    → Angie HTTPS порт 8443: default server с 2 доменами (SSL включен)", custom}});
    }

    // A location block without proxy_pass (it gets the port's upstream), a server text without
    // blocks (inside location /), custom server directives and upstream text.
    {
        ResourceData r = resource(401, "loc.example.test", {"www.loc.example.test"});
        r.Settings.LocationAngieCustom = "location /static/ {\n  expires 7d;\n}\n";
        r.Settings.ServerAngieCustom = "client_body_buffer_size 16k;\n    add_header X-Front on;";
        r.Settings.ServerDirectivesAngieCustom =
            "  proxy_read_timeout 300s;\n\n proxy_send_timeout 300s;";
        r.Settings.UpstreamAngieCustom = "  keepalive 16;\n\n\tkeepalive_requests 100;  ";
        cases.push_back(
            {"location_custom",
             "loc",
             {r},
             {{401, {ports({{80, 18040}}, {{443, 21040}})}}},
             networks(),
             {"    → Angie HTTP порт 80: default server с 2 доменами",
              "    └─ Добавление location_angie_custom (отдельный блок) для l7ResourceID 401 "
              "(HTTP, "
              "порт 80)",
              "    └─ Добавлен proxy_pass в кастомный location: "
              "http://unsecure401_80_loc.example.test",
              "    └─ Добавление server_angie_custom для l7ResourceID 401 (HTTP location /)",
              "    → Angie HTTPS порт 443: default server с 2 доменами (SSL включен)",
              "    └─ Добавление location_angie_custom (отдельный блок) для l7ResourceID 401 "
              "(HTTPS, порт 443)",
              "    └─ Добавлен proxy_pass в кастомный location: "
              "http://secure401_443_loc.example.test",
              "    └─ Добавление server_angie_custom для l7ResourceID 401 (HTTPS location /)"}});
    }

    // A block on the public port 443 that claims an alias, and a block on 8081, which is not a
    // public HTTP port: its upstream falls back to port 80's local ports.
    {
        ResourceData r = resource(501, "blk.example.test", {"admin.example.test"});
        r.Settings.ServerAngieCustom =
            "client_body_buffer_size 32k;\n"
            "[SERVER_BLOCK:443:admin.example.test:www.admin.example.test]\n"
            "    location /api/ {\n        return 404;\n    }\n"
            "[/SERVER_BLOCK]\n"
            "[SERVER_BLOCK:8081:extra_site.example.test]\n"
            "  add_header X-Block extra;\n"
            "[/SERVER_BLOCK]\n";
        cases.push_back(
            {"server_blocks",
             "blk",
             {r},
             {{501, {ports({{80, 18030}}, {{443, 21030}}), ports({{80, 18031}}, {{443, 21031}})}}},
             networks(),
             {"    → Найдено 2 кастомных SERVER_BLOCK директив для Angie l7ResourceID 501",
              "    → SERVER_BLOCK для Angie порта 443: admin.example.test + 1 alias(es)",
              "    → SERVER_BLOCK для Angie порта 8081: extra_site.example.test + 0 alias(es)",
              "    → Домены в SERVER_BLOCK для ЛЮБЫХ портов Angie: [admin.example.test "
              "extra_site.example.test www.admin.example.test]",
              "    → Генерация upstream'ов для 2 кастомных SERVER_BLOCK (Angie) l7ResourceID 501",
              "      └─ Angie upstream для SERVER_BLOCK: secure501_443_admin.example.test",
              "      └─ SERVER_BLOCK порт 8081 не в custom_input_http_ports, фоллбэк на 80",
              "      └─ Angie upstream для SERVER_BLOCK: unsecure501_8081_extra_site.example.test",
              "    → Angie HTTP порт 80: default server с 4 доменами",
              "    └─ Добавление server_angie_custom для l7ResourceID 501 (HTTP location /)",
              "    → Angie HTTPS порт 443: default server с 2 доменами (SSL включен)",
              "    └─ Добавление server_angie_custom для l7ResourceID 501 (HTTPS location /)",
              "    → Генерация 2 кастомных server блоков для Angie l7ResourceID 501",
              "      └─ Angie Server блок: порт 443, server_name admin.example.test + 1 alias(es)",
              "      └─ Angie Server блок: порт 8081, server_name extra_site.example.test"}});
    }

    // No WAF and no antibot networks: the two comment lines stand alone.
    cases.push_back({"empty_networks",
                     "bare",
                     {resource(601, "bare.example.test")},
                     {{601, {ports({{80, 18050}}, {{443, 21050}})}}},
                     Config{},
                     {"    → Angie HTTP порт 80: default server с 2 доменами",
                      "    → Angie HTTPS порт 443: default server с 2 доменами (SSL включен)"}});

    // No resources: the head alone.
    cases.push_back({"head_only", "empty", {}, {}, networks(), {}});
    return cases;
}

class FrontGolden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(FrontGolden, InstallsExpectedFileNginxAccepts) {
    const GoldenCase& c = GetParam();
    FrontSandbox sandbox;
    const std::string front = sandbox.path("/etc/angie/http.d/angie-kvar-" + c.client + ".conf");
    LogCapture logs;
    Result<bool> changed = generateAngieConfigsWithoutReload(c.client, c.resources, c.plan, c.cfg);
    ASSERT_TRUE(changed) << changed.error().text();
    EXPECT_TRUE(*changed);

    const std::string want =
        readText(std::string(KVAR_SOURCE_DIR) + "/tests/front/golden/" + c.name + ".conf");
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(readText(front), want);
    // The digest comes only with a reload that took the file.
    EXPECT_FALSE(std::filesystem::exists(front + ".hash"));
    recordAngieConfigApplied(c.client);
    EXPECT_EQ(readText(front + ".hash"), getStringHash(want));

    std::vector<std::string> wantLogs{"Генерация конфигов Angie для " + c.client};
    wantLogs.insert(wantLogs.end(), c.logs.begin(), c.logs.end());
    wantLogs.push_back("  ✓ Конфиг Angie создан: " + front + " (БЕЗ reload)");
    EXPECT_EQ(logs.lines(), wantLogs);

    CommandResult t = sandbox.nginxTest();
    EXPECT_FALSE(t.error) << t.output;
    EXPECT_NE(t.output.find("test is successful"), std::string::npos) << t.output;
}

INSTANTIATE_TEST_SUITE_P(Files, FrontGolden, ::testing::ValuesIn(goldenCases()),
                         [](const ::testing::TestParamInfo<GoldenCase>& info) {
                             return info.param.name;
                         });

// The check above can fail: nginx refuses a front file that names an unknown directive.
TEST(FrontNginxCheck, RejectsABrokenFrontFile) {
    FrontSandbox sandbox;
    LogCapture quiet;
    ResourceData r = resource(9, "bad.example.test");
    r.Settings.ServerDirectivesAngieCustom = "no_such_directive on;";
    ASSERT_TRUE(generateAngieConfigsWithoutReload(
        "bad", {r}, {{9, {ports({{80, 18090}}, {{443, 21090}})}}}, networks()));
    CommandResult t = sandbox.nginxTest();
    ASSERT_TRUE(t.error);
    EXPECT_NE(t.output.find("unknown directive \"no_such_directive\""), std::string::npos)
        << t.output;
}

// A repeated public port, or a custom block that takes the resource's own name on one of its
// public ports, names an upstream twice; Angie refuses such a file, so each name is written once.
TEST(FrontNginxCheck, RepeatedUpstreamNamesAreWrittenOnce) {
    struct Case {
        const char* name;
        void (*set)(AppsSettings&);
        std::string upstream;
    } cases[] = {
        {"a public port listed twice",
         [](AppsSettings& s) {
             s.CustomInputHTTPSPorts = {443, 443};
         },
         "secure9_443_d.tld"},
        {"a block taking the resource's name on its public port",
         [](AppsSettings& s) {
             s.ServerAngieCustom = "[SERVER_BLOCK:80:d.tld]\nadd_header X-B 1;\n[/SERVER_BLOCK]";
         },
         "unsecure9_80_d.tld"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrontSandbox sandbox;
        LogCapture quiet;
        ResourceData r = resource(9, "d.tld");
        c.set(r.Settings);
        ASSERT_TRUE(generateAngieConfigsWithoutReload(
            "dup", {r}, {{9, {ports({{80, 18090}}, {{443, 21090}})}}}, networks()));
        std::string text = readText(sandbox.path("/etc/angie/http.d/angie-kvar-dup.conf"));
        size_t first = text.find("upstream " + c.upstream + " {");
        ASSERT_NE(first, std::string::npos) << text;
        EXPECT_EQ(text.find("upstream " + c.upstream + " {", first + 1), std::string::npos) << text;
        CommandResult t = sandbox.nginxTest();
        EXPECT_FALSE(t.error) << t.output;
    }
}

}  // namespace
}  // namespace kvar
