/*
 * Checks the nginx configuration text written for a resource, from the whole document down to
 * origin lines, upstream settings and custom server blocks. One set of golden cases feeds two
 * tests: the first compares text and log lines with stored files, the second has nginx load the
 * same text in a sandbox. The table tests below call the part writers directly and compare exact
 * text, blanks and indents included. Output goes to a string buffer, or to a writer that starts
 * failing after a set number of writes. A status that tests true carries an error, so EXPECT_FALSE
 * around a write call means success.
 */
#include "sw/site_content.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/clock.h"
#include "support/log_capture.h"
#include "support/solidwall_sandbox.h"
#include "sw/client.h"
#include "sw/site_custom_blocks.h"

namespace kvar {
namespace {

using testing::LogCapture;
using testing::SolidwallSandbox;

// Both networks are documentation ranges. Tests that write a whole document share this config,
// except the header test, which passes an empty one.
Config antibotConfig() {
    Config cfg;
    cfg.AntibotNetworks = {"203.0.113.0/24", "198.51.100.0/24"};
    return cfg;
}

// Settings not set here keep their defaults, and a case changes just the ones it is about. The id
// goes into both the resource and its settings, so the two agree whichever one is read.
ResourceData resource(int64_t id, std::string name, std::vector<std::string> aliases,
                      std::vector<OriginItem> origins) {
    ResourceData r;
    r.L7ResourceID = id;
    r.ServerName = std::move(name);
    r.Aliases = std::move(aliases);
    r.Origins = std::move(origins);
    r.Settings.L7ResourceID = id;
    return r;
}

// A missing or unreadable file gives an empty string, not an error, so the caller has to check for
// empty before it compares.
std::string readGolden(const std::string& name) {
    std::ifstream in(std::string(KVAR_SOURCE_DIR) + "/tests/sw/golden/" + name + ".conf");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Where the time of the "# Generated: " header line starts, or npos when the third line is not
// such a line with a time in the form YYYY-MM-DD HH:MM:SS.
size_t generatedTimeAt(const std::string& text) {
    // The leading newline ties the match to the end of the second line, so the same words further
    // along a line or on a later line do not count.
    const std::string head = "\n# Generated: ";
    // With no newline at all, the inner find gives npos, adding 1 wraps it to 0, and the outer
    // find fails as well. Texts with fewer than two newlines therefore end in npos.
    size_t second = text.find('\n', text.find('\n') + 1);
    if (second == std::string::npos || text.compare(second, head.size(), head) != 0)
        return std::string::npos;
    size_t at = second + head.size();
    // A 'd' stands for one digit and the other characters for themselves. The closing newline is
    // part of the shape, so a time with something after it, such as a zone or fractions of a
    // second, is refused.
    const std::string shape = "dddd-dd-dd dd:dd:dd\n";
    if (text.size() < at + shape.size()) return std::string::npos;
    for (size_t i = 0; i < shape.size(); ++i) {
        char c = text[at + i];
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : c != shape[i])
            return std::string::npos;
    }
    return at;
}

// The text with its time replaced by the placeholder the golden files carry.
std::string maskGenerated(std::string text) {
    // 19 is the length of the time without its newline, and the placeholder has the same length. A
    // text without a valid time comes back unchanged, so the golden test checks for the time
    // first.
    size_t at = generatedTimeAt(text);
    if (at != std::string::npos) text.replace(at, 19, "YYYY-MM-DD HH:MM:SS");
    return text;
}

// One resource with its expected log lines, in order. The name picks the golden file and also
// becomes part of the site file name in the nginx test, so it must be usable in a file name.
struct GoldenCase {
    std::string name;
    ResourceData res;
    std::vector<std::string> logs;
};

// Builds the cases anew on each call. A new case needs a golden file of the same name, and its
// text must also load in nginx, because both golden tests walk this list.
std::vector<GoldenCase> goldenCases() {
    std::vector<GoldenCase> cases;

    // No custom ports, no custom texts; a primary and a weighted backup origin; an alias that is
    // the www form of the server name gets no second www form.
    cases.push_back(
        {"defaults",
         resource(101, "shop.example.test", {"www.shop.example.test", "api.example.test"},
                  {{"192.0.2.10", 0, "primary"}, {"192.0.2.11", 3, "Backup"}}),
         {}});

    // Two TLS output ports, a custom upstream text, sni = 1; both origins are backups, so none is
    // marked; max_fails 0 stays 0 and a negative fail_timeout gives 15.
    {
        // The modes differ in letter case to show that case is ignored. nginx refuses an upstream
        // in which every server is marked backup, which is why the mark is dropped here.
        ResourceData r = resource(202, "tls.example.test", {},
                                  {{"192.0.2.20", 2, "backup"}, {"192.0.2.21", 0, "BACKUP"}});
        r.Settings.CustomOutputHTTPSPorts = {443, 444};
        // Blank lines, a tab, uneven indents and trailing blanks are there on purpose: the text is
        // tidied line by line before it is written, as the UpstreamSettings table shows on smaller
        // input.
        r.Settings.UpstreamNginxCustom = "\n  keepalive 16;\n\n\tkeepalive_requests 100;  \n";
        r.Settings.SNI = 1;
        r.Settings.MaxFails = 0;
        r.Settings.FailTimeout = -1;
        // With a custom text set, the keepalive message can come only from the writer that ignores
        // that text. The log order thus shows one upstream with default settings between two that
        // take the custom text.
        cases.push_back(
            {"tls_ports_sni",
             r,
             {"    └─ Использование upstream_nginx_custom", "    └─ Keepalive отключен (sni = 1)",
              "    └─ Использование upstream_nginx_custom"}});
    }

    // A full custom location block, custom server directives, custom input and output ports, a
    // wildcard server name.
    {
        ResourceData r =
            resource(303, "*.loc.example.test", {"loc.example.test"}, {{"192.0.2.30", 0, ""}});
        r.Settings.CustomInputHTTPPorts = {8081, 8082};
        r.Settings.CustomInputHTTPSPorts = {8444};
        r.Settings.CustomOutputHTTPPorts = {8080};
        r.Settings.CustomOutputHTTPSPorts = {8443};
        r.Settings.MaxFails = 2;
        r.Settings.FailTimeout = 0;
        // The text is a whole location block with braces, so it is logged as a full block and
        // added as a separate one, not merged into location /.
        r.Settings.LocationNginxCustom = "  location /static/ {\n            expires 7d;\n}\n";
        r.Settings.ServerDirectivesNginxCustom =
            "\n  client_max_body_size 10m;\n\n\tproxy_read_timeout 120s;  \n";
        // This message is expected five times: before each of the three location messages for
        // input ports 8081, 8082 and 8444, and twice more at the end.
        const std::string custom =
            "    └─ Использование server_directives_nginx_custom (замена дефолтных настроек)";
        cases.push_back(
            {"location_block",
             r,
             {"  → Обнаружен location_nginx_custom (полный блок: true)", custom,
              "    └─ Добавление location_nginx_custom (отдельный блок) для HTTP порт 8081", custom,
              "    └─ Добавление location_nginx_custom (отдельный блок) для HTTP порт 8082", custom,
              "    └─ Добавление location_nginx_custom (отдельный блок) для HTTPS порт "
              "8444",
              custom, custom}});
    }

    // A server custom text with a directive and two tagged blocks (TLS on 8443, plain on 8081,
    // whose name keeps its underscore), and location directives.
    {
        ResourceData r = resource(404, "blocks.example.test", {}, {{"192.0.2.40", 0, "primary"}});
        // The blanks around the second name in the first tag are deliberate; the log below still
        // counts it as one alias. The directive outside the tags goes into location / of the
        // ordinary servers, while the log shows the two tagged blocks being generated after those
        // servers.
        r.Settings.ServerNginxCustom =
            "client_max_body_size 20m;\n"
            "[SERVER_BLOCK:8443:admin.example.test: www.admin.example.test ]\n"
            "    add_header X-Block tls;\n"
            "    proxy_set_header X-Block tls;\n"
            "[/SERVER_BLOCK]\n"
            "[SERVER_BLOCK:8081:plain_name.example.test]\n"
            "\t\tadd_header X-Block plain;\n"
            "[/SERVER_BLOCK]\n";
        // There is no location wrapper here, so the text is logged as not being a full block and
        // is placed inside location / as bare directives.
        r.Settings.LocationNginxCustom = "add_header X-Frame-Options DENY;";
        cases.push_back(
            {"server_blocks",
             r,
             {"  → Найдено 2 кастомных SERVER_BLOCK директив для SW",
              "  → Обнаружен location_nginx_custom (полный блок: false)",
              "    └─ Добавление server_nginx_custom в location / (HTTP порт 80)",
              "    └─ Добавление location_nginx_custom (директивы) в location / (HTTP порт 80)",
              "    └─ Добавление server_nginx_custom в location / (HTTPS порт 443)",
              "    └─ Добавление location_nginx_custom (директивы) в location / (HTTPS порт 443)",
              "  → Генерация 2 кастомных SERVER_BLOCK для SW",
              "    └─ SW SERVER_BLOCK: порт 8443, server_name admin.example.test + 1 alias(es)",
              "    └─ SW SERVER_BLOCK: порт 8081, server_name plain_name.example.test"}});
    }
    return cases;
}

TEST(SWSiteContent, MatchesGoldenFilesAndLogs) {
    for (const auto& c : goldenCases()) {
        SCOPED_TRACE(c.name);
        // The capture lives for one pass of the loop, so the lines compared below belong to this
        // case.
        LogCapture logs;
        StringBufferWriter out;
        EXPECT_FALSE(writeSWConfigContent(out, antibotConfig(), c.res));
        // Checked before masking because a bad time would otherwise appear only as a difference
        // from the golden text. A failed ASSERT also leaves the whole test, so later cases do not
        // run.
        ASSERT_NE(generatedTimeAt(out.str()), std::string::npos) << out.str().substr(0, 200);
        std::string want = readGolden(c.name);
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(maskGenerated(out.str()), want);
        EXPECT_EQ(logs.lines(), c.logs);
    }
}

// The generated files must load in the real nginx with the Lua module, next to the static
// include files that the program writes itself.
TEST(SWSiteContent, GoldenContentPassesNginxTest) {
    for (const auto& c : goldenCases()) {
        SCOPED_TRACE(c.name);
        SolidwallSandbox sandbox;
        LogCapture quiet;
        // The generated text includes files such as static/server.conf and static/waf.conf, so
        // these must be in place before nginx reads the site.
        ASSERT_FALSE(ensureSWStaticFiles());
        std::string name = "solidwall-golden-" + c.name + ".conf";
        StringBufferWriter out;
        ASSERT_FALSE(writeSWConfigContent(out, antibotConfig(), c.res));
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before nginx opens it.
        std::ofstream(sandbox.confDir() + "/site-available/" + name) << out.str();
        // A relative link target is resolved from the directory that holds the link, here
        // site-enabled, hence the leading "..".
        ASSERT_EQ(::symlink(("../site-available/" + name).c_str(),
                            (sandbox.confDir() + "/site-enabled/" + name).c_str()),
                  0);
        CommandResult t = sandbox.testConfig();
        EXPECT_FALSE(t.error) << t.output;
        EXPECT_NE(t.output.find("test is successful"), std::string::npos) << t.output;
    }
}

// The sanity check of the check above: a file the server cannot load is rejected.
TEST(SWSiteContent, NginxTestRejectsUnknownDirective) {
    SolidwallSandbox sandbox;
    LogCapture quiet;
    ASSERT_FALSE(ensureSWStaticFiles());
    ResourceData r = resource(1, "bad.example.test", {}, {{"192.0.2.1", 0, ""}});
    r.Settings.ServerNginxCustom = "no_such_directive on;";
    StringBufferWriter out;
    // The generator passes custom directives through without judging them, so the write succeeds
    // and the refusal has to come from nginx.
    ASSERT_FALSE(writeSWConfigContent(out, antibotConfig(), r));
    std::ofstream(sandbox.confDir() + "/site-enabled/bad.conf") << out.str();
    CommandResult t = sandbox.testConfig();
    // An ASSERT, because the next line dereferences the error.
    ASSERT_TRUE(t.error);
    EXPECT_EQ(t.error->text(), "exit status 1");
    EXPECT_NE(t.output.find("unknown directive \"no_such_directive\""), std::string::npos)
        << t.output;
}

// Stands still at the time it was given, so text that contains the current time can be compared
// exactly. Its sleep returns at once and does not move the time forward.
class FixedClock : public Clock {
  public:
    explicit FixedClock(time_point t) : t_(t) {}
    time_point now() override { return t_; }
    void sleep(duration) override {}

  private:
    time_point t_;
};

// The header shows the resource's server name (not the client title) and the local time.
TEST(SWSiteContent, EmptyServerNameKeepsItsPlaceInTheDomainList) {
    // The domain list is joined with single blanks, the empty name and its bare "www." included.
    StringBufferWriter out;
    ASSERT_FALSE(writeSWConfigContent(out, antibotConfig(), resource(5, "", {"a.tld"}, {})));
    EXPECT_NE(out.str().find("    server_name  www. a.tld www.a.tld;\n"), std::string::npos)
        << out.str();
}

// In a POSIX TZ value the sign counts westward, so "XYZ-7" is UTC plus seven hours and 13:05:09
// UTC must appear as 20:05:09. Clock and time zone belong to the whole process, so both are put
// back at the end.
TEST(SWSiteContent, HeaderCarriesServerNameAndLocalTime) {
    const char* oldTZ = std::getenv("TZ");
    // Copied before setenv runs, since changing the variable may invalidate the string getenv
    // returned. Afterwards oldTZ serves only to tell whether the variable was set.
    std::string savedTZ = oldTZ ? oldTZ : "";
    ::setenv("TZ", "XYZ-7", 1);  // seven hours east of UTC
    ::tzset();
    // 2024-02-29 13:05:09 UTC
    FixedClock fixed(Clock::time_point(std::chrono::seconds(1709211909)));
    Clock* previous = setClock(&fixed);

    ResourceData r = resource(77, "name.example.test", {}, {});
    r.Settings.ClientTitle = "client-title";
    StringBufferWriter out;
    // The checks from here on are EXPECT, not ASSERT: an early return would skip the restoring
    // steps below.
    EXPECT_FALSE(writeSWConfigContent(out, Config{}, r));
    EXPECT_TRUE(
        out.str().starts_with("# SolidWall WAF configuration\n"
                              "# Client: name.example.test, Resource ID: 77\n"
                              "# Generated: 2024-02-29 20:05:09\n"
                              "\n"
                              "upstream secure77 {\n"
                              "    keepalive 60;\n"))
        << out.str().substr(0, 300);

    // The fixed clock is a local object, so the global pointer must stop referring to it before
    // the test returns.
    setClock(previous);
    // An unset TZ and an empty one mean different things to the C library, so a variable that was
    // not set is removed instead of being set to "".
    if (oldTZ)
        ::setenv("TZ", savedTZ.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

// An empty optional stands for a setting with no stored value, which is not the same as a stored
// 0.
struct OriginCase {
    const char* name;
    std::vector<OriginItem> origins;
    std::optional<int64_t> maxFails, failTimeout;
    std::string want;
};

TEST(SWSiteContent, OriginLines) {
    // A missing or negative value gives max_fails=5 and fail_timeout=15s, while a stored max_fails
    // of 0 is kept. For example, -3 and 7 give max_fails=5 fail_timeout=7s. Two blanks stand
    // before max_fails with or without a weight, and the comparison is exact.
    std::vector<OriginCase> cases = {
        {"no origins", {}, {}, {}, ""},
        {"weight 0 has no weight part, weight 3 has one",
         {{"192.0.2.1", 0, ""}, {"192.0.2.2", 3, ""}},
         {},
         {},
         "    server 192.0.2.1:8080  max_fails=5 fail_timeout=15s;\n"
         "    server 192.0.2.2:8080 weight=3  max_fails=5 fail_timeout=15s;\n"},
        {"backup before primary: only the backup is marked",
         {{"192.0.2.1", 0, "backup"}, {"192.0.2.2", 0, "primary"}},
         {},
         {},
         "    server 192.0.2.1:8080  max_fails=5 fail_timeout=15s backup;\n"
         "    server 192.0.2.2:8080  max_fails=5 fail_timeout=15s;\n"},
        {"a mode that only starts with backup is not a backup",
         {{"192.0.2.1", 0, "backups"}, {"192.0.2.2", 0, "Backup"}},
         {},
         {},
         "    server 192.0.2.1:8080  max_fails=5 fail_timeout=15s;\n"
         "    server 192.0.2.2:8080  max_fails=5 fail_timeout=15s backup;\n"},
        {"max_fails NULL and fail_timeout -1 give the defaults",
         {{"192.0.2.1", 1, ""}},
         std::nullopt,
         -1,
         "    server 192.0.2.1:8080 weight=1  max_fails=5 fail_timeout=15s;\n"},
        {"stored values, 0 included",
         {{"origin.example.test", 0, ""}},
         0,
         30,
         "    server origin.example.test:8080  max_fails=0 fail_timeout=30s;\n"},
        {"negative max_fails gives the default",
         {{"192.0.2.1", 0, ""}},
         -3,
         7,
         "    server 192.0.2.1:8080  max_fails=5 fail_timeout=7s;\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppsSettings s;
        s.MaxFails = c.maxFails;
        s.FailTimeout = c.failTimeout;
        StringBufferWriter out;
        writeSWUpstreamServers(out, c.origins, 8080, s);
        EXPECT_EQ(out.str(), c.want);
    }
}

TEST(SWSiteContent, UpstreamSettings) {
    // Each case runs through two writers: one prefers the custom text and falls back to the
    // defaults, the other ignores it. The expected logs hold the lines of both, in call order.
    struct Case {
        const char* name;
        std::optional<std::string> custom;
        std::optional<int64_t> sni;
        std::string wantCustomOrDefault;
        std::string wantDefault;
        std::vector<std::string> wantLogs;
    };
    const std::string noKeepalive = "    └─ Keepalive отключен (sni = 1)";
    const std::string keepalive = "    keepalive 60;\n    keepalive_timeout 70s;\n";
    // With sni 1 and no custom text both writers drop keepalive, so the message is expected twice.
    // With a custom text just the default writer logs it, and the first writer keeps even a
    // keepalive line from that text. Custom lines are trimmed and indented by four blanks: "
    // keepalive 8; " becomes "    keepalive 8;".
    std::vector<Case> cases = {
        {"nothing set", std::nullopt, std::nullopt, keepalive, keepalive, {}},
        {"sni 0 keeps keepalive", std::nullopt, 0, keepalive, keepalive, {}},
        {"sni 1 drops keepalive", std::nullopt, 1, "", "", {noKeepalive, noKeepalive}},
        {"blank custom text counts as none", " \n\t ", std::nullopt, keepalive, keepalive, {}},
        {"no-break spaces are blank too",
         "\xC2\xA0\n\xE3\x80\x80",
         std::nullopt,
         keepalive,
         keepalive,
         {}},
        {"custom line loses a trailing no-break space",
         "least_conn;\xC2\xA0",
         std::nullopt,
         "    least_conn;\n",
         keepalive,
         {"    └─ Использование upstream_nginx_custom"}},
        {"custom text replaces keepalive, also with sni 1",
         "least_conn;\n   keepalive 8; ",
         1,
         "    least_conn;\n    keepalive 8;\n",
         "",
         {"    └─ Использование upstream_nginx_custom", noKeepalive}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppsSettings s;
        s.UpstreamNginxCustom = c.custom;
        s.SNI = c.sni;
        LogCapture logs;
        StringBufferWriter a, b;
        // Both calls share one log capture, so swapping them would break the expected order of the
        // messages.
        writeSWCustomUpstreamOrDefault(a, s);
        writeSWDefaultUpstreamSettings(b, s);
        EXPECT_EQ(a.str(), c.wantCustomOrDefault);
        EXPECT_EQ(b.str(), c.wantDefault);
        EXPECT_EQ(logs.lines(), c.wantLogs);
    }
}

// Describes the start and the end of the expected block. What lies between, from the antibot
// networks to the proxy_pass_header line, is not compared.
struct BlockCase {
    const char* name;
    CustomServerBlock block;
    std::string location;
    std::string wantHead;  // from "server {" to the server_name line and the line after it
    std::string wantTail;  // from the backend line to the end
    std::vector<std::string> wantLogs;
};

TEST(SWSiteCustomBlocks, ServerBlockShapes) {
    // Expected right after the listen line of a TLS block. A plain block goes straight from listen
    // to server_name.
    const std::string tls =
        "    ssl_certificate ssl/cert.pem;\n"
        "    ssl_certificate_key ssl/key.pem;\n"
        "    ssl_protocols TLSv1.3 TLSv1.2;\n"
        "    ssl_prefer_server_ciphers on;\n"
        "\n";
    // TLS blocks use backend port 9000 and plain ones 8000. Content lines lose their own indent
    // and get eight blanks, so "\t\treturn 204;" and "    add_header X y;" line up inside location
    // /. Bare location directives follow the content without a log line of their own, whereas a
    // full location block is logged and written ahead of location /.
    std::vector<BlockCase> cases = {
        {"port 443 is TLS with backend 9000",
         {443, "a.tld", {}, "return 204;", true},
         "",
         "server {\n    include static/server.conf;\n    listen 443 ssl;\n" + tls +
             "    server_name a.tld;\n\n",
         "    set $BACKEND http://127.0.0.1:9000;\n"
         "    location / {\n        return 204;\n        include static/waf.conf;\n    }\n}\n\n",
         {"    └─ SW SERVER_BLOCK: порт 443, server_name a.tld"}},
        {"port 8442 is plain: server_name right under listen, backend 8000",
         {8442, "a.tld", {"b.tld", "c.tld"}, "\t\treturn 204;\n    add_header X y;", false},
         "",
         "server {\n    include static/server.conf;\n    listen 8442;\n"
         "    server_name a.tld b.tld c.tld;\n\n",
         "    set $BACKEND http://127.0.0.1:8000;\n"
         "    location / {\n        return 204;\n        add_header X y;\n"
         "        include static/waf.conf;\n    }\n}\n\n",
         {"    └─ SW SERVER_BLOCK: порт 8442, server_name a.tld + 2 alias(es)"}},
        {"location directives come after the content",
         {80, "a.tld", {}, "return 204;", false},
         "add_header X-Loc 1;",
         "server {\n    include static/server.conf;\n    listen 80;\n    server_name a.tld;\n\n",
         "    set $BACKEND http://127.0.0.1:8000;\n"
         "    location / {\n        return 204;\n        add_header X-Loc 1;\n"
         "        include static/waf.conf;\n    }\n}\n\n",
         {"    └─ SW SERVER_BLOCK: порт 80, server_name a.tld"}},
        {"a full location block stands before location /",
         {9443, "a.tld", {}, "return 204;", true},
         "location /x {\n    return 403;\n}",
         "server {\n    include static/server.conf;\n    listen 9443 ssl;\n" + tls +
             "    server_name a.tld;\n\n",
         "    set $BACKEND http://127.0.0.1:9000;\n"
         "        location /x {\n        return 403;\n        }\n\n"
         "    location / {\n        return 204;\n        include static/waf.conf;\n    }\n}\n\n",
         {"    └─ SW SERVER_BLOCK: порт 9443, server_name a.tld",
          "      └─ Добавление location_nginx_custom в SERVER_BLOCK"}},
    };
    ResourceData res = resource(5, "r.tld", {}, {});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        StringBufferWriter out;
        generateSWCustomServerBlock(out, c.location, antibotConfig(), res, c.block);
        const std::string& s = out.str();
        EXPECT_TRUE(s.starts_with("# Custom SERVER_BLOCK for SW\n" + c.wantHead +
                                  "    # antibot "
                                  "networks\n"))
            << s;
        // The tail must reach the very end of the output, so text added after the closing brace
        // and its blank line fails here too.
        EXPECT_TRUE(s.ends_with("    proxy_pass_header Server;\n\n" + c.wantTail)) << s;
        EXPECT_EQ(logs.lines(), c.wantLogs);
    }
}

// A writer that accepts a number of writes and then fails every write, counting the attempts.
class FailingWriter : public StringWriter {
  public:
    explicit FailingWriter(int okWrites) : left_(okWrites) {}
    Result<size_t> WriteString(std::string_view text) override {
        // The budget never grows again, so once one write has failed the later ones fail as well.
        if (left_ > 0) {
            --left_;
            ++okCalls;
            text_ += text;
            return text.size();
        }
        // Counting goes on after the first failure, which exposes a caller that keeps writing
        // after an error.
        ++failedCalls;
        return std::unexpected(Error("write /x.tmp: no space left on device"));
    }
    int okCalls = 0;
    int failedCalls = 0;
    // Holds only the accepted text, so after a failure it is what had been written up to that
    // point.
    std::string text_;

  private:
    int left_;
};

TEST(SWSiteContent, FirstFailedWriteIsReturnedAndNothingFollows) {
    LogCapture quiet;
    ResourceData r = resource(9, "a.tld", {"b.tld"}, {{"192.0.2.1", 0, ""}});
    // The tagged block brings the custom block generator into the run, so its writes are counted
    // too.
    r.Settings.ServerNginxCustom = "[SERVER_BLOCK:8443:c.tld]\nreturn 204;\n[/SERVER_BLOCK]";
    // The budget is far larger than the document needs, so this run succeeds and gives both the
    // full text and the number of writes.
    FailingWriter whole(1 << 30);
    ASSERT_FALSE(writeSWConfigContent(whole, antibotConfig(), r));
    int writes = whole.okCalls;
    ASSERT_GT(writes, 10);
    // The budgets fail the first write, the second, one in the middle and the last but one. With
    // 40 writes they would be 0, 1, 20 and 38: write 39 fails, and write 40 would show up as a
    // second failed call if the generator went on. Failing just the last write could not reveal
    // that.
    for (int ok : {0, 1, writes / 2, writes - 2}) {
        SCOPED_TRACE(ok);
        FailingWriter w(ok);
        Status st = writeSWConfigContent(w, antibotConfig(), r);
        ASSERT_TRUE(st);
        // The writer's error has to come back with its text unchanged, with nothing put before or
        // after it.
        EXPECT_EQ(st->text(), "write /x.tmp: no space left on device");
        EXPECT_EQ(w.failedCalls, 1);
        EXPECT_TRUE(whole.text_.starts_with(w.text_));
        EXPECT_LT(w.text_.size(), whole.text_.size());
    }
}

}  // namespace
}  // namespace kvar
