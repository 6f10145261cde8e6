/*
 * Checks the text written for one resource's part of a front configuration, plus the log lines
 * that go with it, entirely in memory: no sandbox, no nginx run, no files. Each test fills a
 * resource and the local ports its containers publish, lets the generators write into a string
 * buffer, and compares either the whole text, its start or end, or one block cut out of it. The
 * early tests call single writers directly, the middle ones go through the complete resource
 * section, and the last ones render a single custom server block. Expected strings are exact down
 * to indentation and blank lines, so a change of spacing in a generator shows up here.
 */
#include "front/front_resource.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "front/front_custom_blocks.h"
#include "support/log_capture.h"

namespace kvar {
namespace {

using testing::LogCapture;

// The id goes into both the resource and its settings, so a test need not care which one a
// generator reads. Ports, SNI and SSLEnabled are left at their defaults for the tests to override.
ResourceData resource(int64_t id, std::string name, std::vector<std::string> aliases = {}) {
    ResourceData r;
    r.L7ResourceID = id;
    r.ServerName = std::move(name);
    r.Aliases = std::move(aliases);
    r.Settings.L7ResourceID = id;
    return r;
}

// Renders the whole section of one resource; each element of maps stands for one container. With
// the default Config both network lists are empty.
std::string section(const std::vector<PortMapping>& maps, const ResourceData& r,
                    const Config& cfg = Config{}) {
    StringBufferWriter w;
    writeAngieResourceConfig(w, maps, cfg, r);
    return w.str();
}

// The block that starts with the line `first` (e.g. "upstream x {" or "    listen 80;") up to
// the next line that is exactly "}", both included; for a listen line, from its "server {".
std::string blockAt(const std::string& text, const std::string& first) {
    // The added newline makes the match run to the end of the line, so "    listen 443;" cannot
    // match a "    listen 443 ssl;" line.
    size_t at = text.find(first + "\n");
    // An empty result means the block is absent, and tests rely on it both ways: compared equal to
    // "" for a missing server, unequal for a present one.
    if (at == std::string::npos) return "";
    if (first.rfind("    listen", 0) == 0) at = text.rfind("server {\n", at);
    // Only a brace in the first column closes the block; the indented "    }" of a location does
    // not match because spaces stand between it and the newline.
    size_t end = text.find("\n}\n", at);
    // The 3 covers newline, brace and newline. With at = 10 and end = 50 the length is 43, which
    // takes positions 10 to 52.
    return end == std::string::npos ? "" : text.substr(at, end + 3 - at);
}

TEST(FrontNetworkSettings, ListsBothNetworksInOrder) {
    struct Case {
        const char* name;
        std::vector<std::string> waf, antibot;
        std::string want;
    } cases[] = {
        {"both",
         {"198.19.0.0/24", "10.0.0.0/8"},
         {"192.0.2.0/24"},
         "    # waf networks\n    set_real_ip_from 198.19.0.0/24;\n"
         "    set_real_ip_from 10.0.0.0/8;\n    # antibot networks\n"
         "    set_real_ip_from 192.0.2.0/24;\n\n    real_ip_header X-Forwarded-For;\n"
         "    real_ip_recursive on;\n\n"},
        {"empty",
         {},
         {},
         "    # waf networks\n    # antibot networks\n\n    real_ip_header X-Forwarded-For;\n"
         "    real_ip_recursive on;\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Config cfg;
        cfg.WAFNetworks = c.waf;
        cfg.AntibotNetworks = c.antibot;
        StringBufferWriter w;
        writeNetworkSettings(w, cfg);
        EXPECT_EQ(w.str(), c.want);
    }
}

// Text that trims to nothing counts as no custom text: the default certificate lines are written
// and nothing is logged. Otherwise the custom lines replace the defaults completely, without
// merging.
TEST(FrontSSLSettings, CustomTextOrDefaults) {
    const std::string defaults =
        "    ssl_certificate /etc/ssl/certs/zt.crt;\n"
        "    ssl_certificate_key /etc/ssl/private/zt.key;\n"
        "    ssl_protocols TLSv1.3 TLSv1.2;\n"
        "    ssl_prefer_server_ciphers on;\n\n";
    const std::string customLog = "    └─ Использование custom_angie_ssl (кастомные SSL настройки)";
    struct Case {
        const char* name;
        std::optional<std::string> custom;
        std::string want;
        std::vector<std::string> logs;
    } cases[] = {
        {"absent", std::nullopt, defaults, {}},
        {"empty", "", defaults, {}},
        {"white space only", " \n\t \n", defaults, {}},
        {"custom lines trimmed, blank ones dropped",
         "\n\t ssl_certificate /k/a.crt;  \n\n   ssl_certificate_key /k/a.key;\n",
         "    ssl_certificate /k/a.crt;\n    ssl_certificate_key /k/a.key;\n\n",
         {customLog}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture per case lets the whole log be compared, which is how the default cases
        // prove that they stay silent.
        LogCapture logs;
        StringBufferWriter w;
        writeAngieSSLSettings(w, c.custom);
        EXPECT_EQ(w.str(), c.want);
        EXPECT_EQ(logs.lines(), c.logs);
    }
}

// The checks pin the start, two inner runs and the end; the newline count notices a line added or
// lost between them, so a new default setting means changing that number too.
TEST(FrontStandardSettings, SeventeenLinesThenTheDirectives) {
    StringBufferWriter w;
    writeStandardServerSettings(w, "proxy_read_timeout 5s;");
    const std::string& s = w.str();
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(s.rfind("    server_tokens off;\n", 0), 0u);
    EXPECT_NE(s.find("    proxy_http_version 1.1;\n\n    js_set $safe_host main.sanitizeHost;\n"
                     "    proxy_set_header X-Real-IP $remote_addr;\n"),
              std::string::npos);
    EXPECT_NE(s.find("    proxy_set_header Host $safe_host;\n"
                     "    proxy_set_header X-Original-Host $host;\n"),
              std::string::npos);
    EXPECT_TRUE(
        s.ends_with("    proxy_pass_header Server;\n\n"
                    "    # Custom server directives (override defaults)\n"
                    "    proxy_read_timeout 5s;\n"));
    // Seventeen lines of its own, then the blank line, the comment and one directive.
    EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 20);
}

// One server line per container that publishes the port, in container order; none at all
// when no container does.
TEST(FrontResource, UpstreamsListTheContainersThatHaveThePort) {
    ResourceData r = resource(5, "a.tld");
    r.Settings.SNI = 1;  // no closing directives, so the blocks hold only server lines
    // The second container publishes 80 but not 443. The HTTPS upstream must therefore go from
    // 21000 straight to 21002, while the HTTP one lists three servers.
    std::vector<PortMapping> maps{PortMapping{{{80, 18000}}, {{443, 21000}}},
                                  PortMapping{{{80, 18001}}, {}},
                                  PortMapping{{{80, 18002}}, {{443, 21002}}}};
    std::string text = section(maps, r);
    EXPECT_EQ(blockAt(text, "upstream secure5_443_a.tld {"),
              "upstream secure5_443_a.tld {\n    server 127.0.0.1:21000 weight=50;\n"
              "    server 127.0.0.1:21002 weight=50;\n}\n");
    EXPECT_EQ(blockAt(text, "upstream unsecure5_80_a.tld {"),
              "upstream unsecure5_80_a.tld {\n    server 127.0.0.1:18000 weight=50;\n"
              "    server 127.0.0.1:18001 weight=50;\n    server 127.0.0.1:18002 weight=50;\n}\n");

    // With SNI unset the keepalive directives return, and with no containers they are the only
    // content of the upstream, which is still written.
    r.Settings.SNI.reset();
    text = section({}, r);
    EXPECT_EQ(blockAt(text, "upstream secure5_443_a.tld {"),
              "upstream secure5_443_a.tld {\n\n    # Default upstream directives\n"
              "    keepalive 60;\n    keepalive_timeout 70s;\n}\n");
}

// A location text without any location line is still written at server level, and nothing is
// added inside location /.
TEST(FrontResource, LocationTextIsAlwaysWrittenAtServerLevel) {
    ResourceData r = resource(6, "a.tld");
    r.Settings.LocationAngieCustom = "  expires 1d;\n";
    r.Settings.CustomInputHTTPSPorts = {8443};
    LogCapture logs;
    std::string text = section({PortMapping{{{80, 18000}}, {{8443, 21000}}}}, r);
    // The expected run goes from the last standard setting through the closing brace of the
    // server, so it also proves that location / holds nothing except proxy_pass.
    EXPECT_NE(text.find("    proxy_busy_buffers_size 32k;\n    expires 1d;\n\n    location / {\n"
                        "        proxy_pass http://unsecure6_80_a.tld;\n    }\n}\n\n"),
              std::string::npos)
        << text;
    // HTTPS servers proxy over http too.
    EXPECT_NE(text.find("    location / {\n        proxy_pass http://secure6_8443_a.tld;\n"),
              std::string::npos);
    EXPECT_TRUE(
        logs.has("    └─ Добавление location_angie_custom (отдельный блок) для "
                 "l7ResourceID 6 (HTTPS, порт 8443)"))
        << logs.text();
}

// Domains that custom blocks claim: a port left without domains gets no default server but
// keeps its upstream; an HTTPS block on a port that is not public falls back to the first one.
TEST(FrontResource, ClaimedDomainsAndFallbackUpstreams) {
    ResourceData r = resource(7, "a_b.tld");
    r.Settings.CustomInputHTTPPorts = {80, 8080};
    r.Settings.CustomInputHTTPSPorts = {443, 8443};
    // The block claims both the resource's name and its www form, which are the only two domains
    // here, and it does so on a port that is not public.
    r.Settings.ServerAngieCustom =
        "[SERVER_BLOCK:9443:a_b.tld:www.a_b.tld]\nadd_header X-A 1;\n[/SERVER_BLOCK]";
    // Local ports differ for each container and public port, so the server lines of an upstream
    // show which public port they were taken from.
    std::vector<PortMapping> maps{
        PortMapping{{{80, 18000}, {8080, 18001}}, {{443, 21000}, {8443, 21001}}},
        PortMapping{{{80, 18002}, {8080, 18003}}, {{443, 21002}, {8443, 21003}}}};
    LogCapture logs;
    std::string text = section(maps, r);

    EXPECT_TRUE(
        logs.has("    → Angie HTTP порт 8080: default server НЕ создан (нет доменов после "
                 "исключения SERVER_BLOCK)"))
        << logs.text();
    EXPECT_TRUE(
        logs.has("    → Angie HTTPS порт 8443: default server НЕ создан (нет доменов "
                 "после исключения SERVER_BLOCK)"));
    // Port 80 keeps its default server with both domains even though the block claims them; the
    // additional ports 8080 and 8443 lose theirs.
    EXPECT_TRUE(logs.has("    → Angie HTTP порт 80: default server с 2 доменами"));
    EXPECT_EQ(blockAt(text, "    listen 8080;"), "");
    EXPECT_EQ(blockAt(text, "    listen 8443 ssl;"), "");
    EXPECT_NE(blockAt(text, "upstream unsecure7_8080_a_b.tld {"), "");
    // Underscores stay in the server names.
    EXPECT_NE(text.find("    server_name a_b.tld www.a_b.tld;\n"), std::string::npos);

    EXPECT_TRUE(
        logs.has("      └─ SERVER_BLOCK порт 9443 не в custom_input_https_ports, "
                 "фоллбэк на 443"));
    // The upstream is named after the block's port 9443 but filled from 443: 21000 and 21002
    // appear, and 8443's 21001 and 21003 do not.
    EXPECT_EQ(blockAt(text, "upstream secure7_9443_a_b.tld {"),
              "upstream secure7_9443_a_b.tld {\n    server 127.0.0.1:21000 weight=50;\n"
              "    server 127.0.0.1:21002 weight=50;\n\n    # Default upstream directives\n"
              "    keepalive 60;\n    keepalive_timeout 70s;\n}\n");
    // The fallback concerns only the upstream; the server itself still listens on 9443.
    EXPECT_NE(blockAt(text, "    listen 9443 ssl;"), "");
}

// One block sits on public port 80 and one on 8080, which is not public, so the repeated rendering
// covers the fallback path as well.
TEST(FrontResource, SameInputGivesTheSameBytes) {
    ResourceData r = resource(8, "a.tld", {"b.tld", "c.tld"});
    r.Settings.ServerAngieCustom =
        "[SERVER_BLOCK:80:b.tld]\nx on;\n[/SERVER_BLOCK]\n[SERVER_BLOCK:8080:c.tld]\ny on;\n"
        "[/SERVER_BLOCK]";
    std::vector<PortMapping> maps{PortMapping{{{80, 18000}}, {{443, 21000}}}};
    LogCapture quiet;
    EXPECT_EQ(section(maps, r), section(maps, r));
}

// Builds a block without the parser, so the content reaches the generator exactly as given.
CustomServerBlock block(int64_t port, std::string name, std::vector<std::string> aliases,
                        std::string content) {
    CustomServerBlock b;
    b.Port = port;
    b.ServerName = std::move(name);
    b.Aliases = std::move(aliases);
    b.Content = std::move(content);
    // The generator reads this flag from the block, so it must be set here: 443, 8443 and 9000
    // give true, 8080 gives false.
    b.IsHTTPS = port == 443 || port > 8442;
    return b;
}

TEST(FrontCustomBlock, TLSOnlyForHTTPSBlocksWithSSLEnabled) {
    const std::string tlsLines =
        "    ssl_certificate /etc/ssl/certs/zt.crt;\n"
        "    ssl_certificate_key /etc/ssl/private/zt.key;\n"
        "    ssl_protocols TLSv1.3 TLSv1.2;\n"
        "    ssl_prefer_server_ciphers on;\n\n";
    struct Case {
        const char* name;
        int64_t port;
        // Unset must act like true; only an explicit false turns TLS off for an HTTPS block.
        std::optional<bool> ssl;
        std::string wantStart;
    } cases[] = {
        {"https block, ssl NULL", 443, std::nullopt,
         "server {\n    listen 443 ssl;\n" + tlsLines + "    server_name s.tld;\n\n"},
        {"https block, ssl true", 9000, true,
         "server {\n    listen 9000 ssl;\n" + tlsLines + "    server_name s.tld;\n\n"},
        {"https block, ssl false", 443, false,
         "server {\n    listen 443;\n    server_name s.tld;\n\n"},
        {"http block, ssl true", 8080, true,
         "server {\n    listen 8080;\n    server_name s.tld;\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResourceData r = resource(3, "a.tld");
        r.Settings.SSLEnabled = c.ssl;
        StringBufferWriter w;
        generateAngieCustomServerBlock(w, "", Config{}, r, block(c.port, "s.tld", {}, "x on;"));
        EXPECT_EQ(w.str().substr(0, c.wantStart.size()), c.wantStart);
        // The prefix comparison says nothing about later text. This one searches the whole output,
        // so certificate lines further down in a plain block would fail too.
        EXPECT_EQ(w.str().find("ssl_certificate") != std::string::npos,
                  c.wantStart.find("ssl_certificate") != std::string::npos);
    }
}

TEST(FrontCustomBlock, NamesContentAndLocation) {
    ResourceData r = resource(4, "a.tld");
    r.Settings.ServerDirectivesAngieCustom = "proxy_read_timeout 9s;";
    // The parser rewrites certificate paths in block contents, for the front too.
    std::vector<CustomServerBlock> parsed = parseCustomServerBlocks(
        "[SERVER_BLOCK:8080:*.w.tld:x.tld: :y.tld]\n"
        "   ssl_trusted_certificate /etc/ssl/certs/ca.pem;\n\t  if ($x) {\n return 403;\n}\n"
        "[/SERVER_BLOCK]",
        false);
    // An assertion that stops the test, because parsed[0] is used below.
    ASSERT_EQ(parsed.size(), 1u);
    // Capturing starts after the parsing, so the exact comparison at the end covers only what the
    // generation logs.
    LogCapture logs;
    StringBufferWriter w;
    generateAngieCustomServerBlock(w, "location /l/ {\n    proxy_pass http://elsewhere;\n}",
                                   Config{}, r, parsed[0]);
    const std::string& s = w.str();
    // The blank alias between the colons is dropped. The star stays in server_name but becomes
    // "wildcard" in the log file names, where dots turn into underscores: *.w.tld gives
    // wildcard_w_tld.
    EXPECT_NE(s.find("    server_name *.w.tld x.tld y.tld;\n\n"
                     "    access_log /var/log/angie/4_wildcard_w_tld_port8080_access.log waf;\n"
                     "    error_log /var/log/angie/4_wildcard_w_tld_port8080_error.log error;\n\n"
                     "    # waf networks\n"),
              std::string::npos)
        << s;
    // Lines are trimmed and indented anew without regard to nesting: four spaces for the location
    // text, eight for the block's content inside location /. The proxy_pass to elsewhere is
    // replaced by the block's own upstream, whose name keeps the star.
    EXPECT_TRUE(
        s.ends_with("    # Custom server directives (override defaults)\n"
                    "    proxy_read_timeout 9s;\n"
                    "    location /l/ {\n"
                    "    proxy_pass http://unsecure4_8080_*.w.tld;\n"
                    "    }\n\n"
                    "    location / {\n"
                    "        ssl_trusted_certificate /opt/kvar/conf/main/ca.pem;\n"
                    "        if ($x) {\n"
                    "        return 403;\n"
                    "        }\n"
                    "        proxy_pass http://unsecure4_8080_*.w.tld;\n"
                    "    }\n}\n\n"))
        << s;
    EXPECT_EQ(
        logs.lines(),
        (std::vector<std::string>{
            "    └─ Добавление location_angie_custom в SERVER_BLOCK порт 8080: *.w.tld",
            "    └─ Заменен proxy_pass в кастомном location: http://unsecure4_8080_*.w.tld"}));
}

}  // namespace
}  // namespace kvar
