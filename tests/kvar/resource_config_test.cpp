/*
 * Builds resource records in memory, has the generator turn them into nginx configuration, and
 * checks the bytes, the captured log lines and the directory left behind. The golden cases go
 * through the whole path: write the file, compare it, write and render it again, then let a real
 * nginx parse it. Further tests call the smaller writers directly with a string buffer, and the
 * last two look at how the file reaches disk: what a failed write leaves and which events a
 * directory watch sees. Some helpers change process-wide state (umask, file size limit, a signal
 * handler) and put it back, so nothing else in the process should create files meanwhile.
 */
#include "kvar/resource_config.h"

#include <fnmatch.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "kvar/custom_server_block.h"
#include "support/log_capture.h"
#include "support/nginx_check.h"
#include "support/text_files.h"

namespace kvar {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::readText;

// What a container's main configuration gives the resource files: the log format they name and
// the two maps their standard settings read.
constexpr const char* kContainerHttpContext =
    R"(    log_format waf escape=json '{"server_name":"$server_name","app_name":"$host"}';
    map $http_upgrade $proxy_connection {
        default upgrade;
        '' '';
    }
    map $http_x_original_host $backend_host {
        "" $host;
        default $http_x_original_host;
    }
    server_names_hash_bucket_size 512;
)";

mode_t currentUmask() {
    // The umask can't be read without setting it, so it is set to 0 for a moment and put back at
    // once. A file created by another thread between the two calls would get wider permissions.
    mode_t m = ::umask(0);
    ::umask(m);
    return m;
}

// Sorted because directory_iterator gives no fixed order, while callers compare whole lists. Names
// starting with a dot are listed too, so a leftover hidden temporary file would show up.
std::vector<std::string> dirNames(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A fresh directory under /tmp, removed with everything in it when the test ends.
class TempDir {
  public:
    TempDir() {
        // mkdtemp overwrites the six X characters in place, so this must be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/kvar-resource-config.XXXXXX";
        const char* made = ::mkdtemp(tmpl);
        if (made == nullptr) ADD_FAILURE() << "mkdtemp failed";
        // ADD_FAILURE records the problem but doesn't leave the constructor, so the object still
        // needs a path. The placeholder keeps later file calls, and remove_all in the destructor,
        // away from an empty path.
        path_ = made != nullptr ? made : "/nonexistent";
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload is used so that a failed removal doesn't throw out of the
        // destructor.
        fs::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// Each origin is given as address, weight and mode. Settings not set here keep their defaults, so
// a case states just what it changes.
ResourceData resource(int64_t id, std::string name, std::vector<std::string> aliases,
                      std::vector<OriginItem> origins) {
    ResourceData r;
    r.L7ResourceID = id;
    r.ServerName = std::move(name);
    r.Aliases = std::move(aliases);
    r.Origins = std::move(origins);
    // The id is held both in the resource and in its settings; both are filled from the same
    // argument so that they can't disagree.
    r.Settings.L7ResourceID = id;
    r.Settings.ClientTitle = "acme";
    return r;
}

struct GoldenCase {
    std::string name;  // also the golden file: golden/resource_<name>.conf
    // A function and not a ready record, so the data is built inside the running test.
    std::function<ResourceData()> make;
    // Compared as a whole list: a missing, extra or reordered line fails the case.
    std::vector<std::string> logs;
};

std::vector<GoldenCase> goldenCases() {
    return {
        {"defaults",
         [] {
             return resource(1, "a.example.test", {}, {{"192.0.2.10", 0, ""}});
         },
         {"    → HTTP порт 80: default server с 2 доменами",
          "    → HTTPS порт 443: default server с 2 доменами"}},
        {"two_http_ports",
         [] {
             // Two public HTTP ports over one origin port; two HTTPS ports over two. The server
             // name's underscore becomes a hyphen in server_name lines only.
             ResourceData r =
                 resource(2, "my_shop.example.test", {"shop.example.test", "www.shop.example.test"},
                          {{"192.0.2.10", 5, "primary"}, {"192.0.2.11", 0, "Backup"}});
             r.Settings.CustomInputHTTPPorts = {80, 8080};
             r.Settings.CustomOutputHTTPPorts = {80};
             r.Settings.CustomInputHTTPSPorts = {443, 8443};
             // Public and origin ports pair up by position: 443 goes to 443 and 8443 to 9443.
             r.Settings.CustomOutputHTTPSPorts = {443, 9443};
             r.Settings.FailTimeout = 30;
             return r;
         },
         {"    → HTTP порт 80: default server с 4 доменами",
          "    → HTTP порт 8080: default server с 4 доменами",
          "    → HTTPS порт 443: default server с 4 доменами",
          "    → HTTPS порт 8443: default server с 4 доменами"}},
        {"sni",
         [] {
             // Only backups: none is marked. A stored 0 stays, a negative value is the default.
             ResourceData r = resource(3, "api.example.test", {},
                                       {{"192.0.2.20", 0, "backup"}, {"192.0.2.21", 10, "BACKUP"}});
             r.Settings.SNI = 1;
             r.Settings.MaxFails = 0;
             r.Settings.FailTimeout = -1;
             return r;
         },
         {"    → HTTP порт 80: default server с 2 доменами",
          "    → HTTPS порт 443: default server с 2 доменами"}},
        {"blank_upstream_custom",
         [] {
             ResourceData r = resource(4, "b.example.test", {}, {{"192.0.2.30", 0, ""}});
             // Not an empty string, yet it holds no directive: spaces, tabs and newlines alone.
             r.Settings.UpstreamNginxCustom = "  \n\t\n ";
             r.Settings.SNI = 1;
             r.Settings.ServerDirectivesNginxCustom =
                 "\n  proxy_read_timeout 300s;\n\n\tclient_body_timeout 30s;  \n";
             r.Settings.ServerNginxCustom =
                 "  add_header X-Frame-Options DENY;\n    set $cert_file "
                 "/etc/ssl/certs/client.pem;\n";
             return r;
         },
         {"    → HTTP порт 80: default server с 2 доменами",
          "    → HTTPS порт 443: default server с 2 доменами"}},
        {"location_block",
         [] {
             ResourceData r =
                 resource(5, "c.example.test", {"c2.example.test"}, {{"192.0.2.40", 0, ""}});
             r.Settings.UpstreamNginxCustom = "least_conn;\n  keepalive 16;";
             r.Settings.LocationNginxCustom =
                 "\nlocation /api/ {\n    proxy_set_header X-Api yes;\n\n    client_max_body_size "
                 "5m;\n}\n";
             return r;
         },
         {"    → HTTP порт 80: default server с 4 доменами",
          "    └─ Добавление location_nginx_custom (отдельный блок) для l7ResourceID 5 (HTTP, "
          "порт 80)",
          "    └─ Добавлен proxy_pass в кастомный location: http://unsecure5_80_c.example.test",
          "    → HTTPS порт 443: default server с 4 доменами",
          "    └─ Добавление location_nginx_custom (отдельный блок) для l7ResourceID 5 (HTTPS, "
          "порт 443)",
          "    └─ Добавлен proxy_pass в кастомный location: https://secure5_443_c.example.test"}},
        {"location_directives",
         [] {
             ResourceData r = resource(6, "d.example.test", {}, {{"192.0.2.50", 0, ""}});
             r.Settings.ServerNginxCustom = "client_body_buffer_size 64k;";
             // Bare directives without a location wrapper. Unlike the previous case, no log line
             // about a separate block is expected.
             r.Settings.LocationNginxCustom =
                 "proxy_set_header X-Loc one;\n    add_header X-Mode waf;\n        proxy_buffering "
                 "off;\n";
             return r;
         },
         {"    → HTTP порт 80: default server с 2 доменами",
          "    → HTTPS порт 443: default server с 2 доменами"}},
        {"blocks_443",
         [] {
             // The first block takes the resource's own name on 443: the default server of 443
             // loses it, the one of 80 keeps it, and the block's upstream is the default one.
             ResourceData r =
                 resource(7, "e.example.test", {"api.e.example.test"}, {{"192.0.2.60", 0, ""}});
             r.Settings.ServerNginxCustom =
                 "client_max_body_size 20m;\n"
                 "[SERVER_BLOCK:443:e.example.test:www.e.example.test]\n"
                 "    location /static/ {\n        root /srv/static;\n    }\n"
                 "    add_header X-Block main;\n"
                 "[/SERVER_BLOCK]\n"
                 "[SERVER_BLOCK:443:api_v2.e.example.test]\n"
                 "  add_header X-Api v2;\n"
                 "[/SERVER_BLOCK]\n";
             r.Settings.LocationNginxCustom = "proxy_set_header X-Loc 443;";
             return r;
         },
         {"    → Найдено 2 кастомных SERVER_BLOCK директив для l7ResourceID 7",
          "    → SERVER_BLOCK для порта 443: e.example.test + 1 alias(es)",
          "    → SERVER_BLOCK для порта 443: api-v2.e.example.test + 0 alias(es)",
          "    → Домены в SERVER_BLOCK для ЛЮБЫХ портов: [api-v2.e.example.test e.example.test "
          "www.e.example.test]",
          "    → Генерация upstream'ов для 2 кастомных server блоков",
          "    → HTTP порт 80: default server с 4 доменами",
          "    → HTTPS порт 443: default server с 2 доменами",
          "    → Генерация 2 кастомных server блоков для l7ResourceID 7",
          "      └─ Server блок: порт 443, server_name e.example.test + 1 alias(es)",
          "      └─ Server блок: порт 443, server_name api-v2.e.example.test"}},
        {"blocks_8443",
         [] {
             // A block on 8443 takes its names from every default server on a port other than 80
             // and 443, of both kinds; its upstream goes to the origin port paired with 8443.
             ResourceData r =
                 resource(8, "f.example.test", {"m.f.example.test"}, {{"192.0.2.70", 0, ""}});
             r.Settings.CustomInputHTTPPorts = {80, 8080};
             r.Settings.CustomInputHTTPSPorts = {443, 8443};
             r.Settings.CustomOutputHTTPSPorts = {443, 9443};
             r.Settings.ServerNginxCustom =
                 "[SERVER_BLOCK:8443:m.f.example.test:f.example.test]\n"
                 "proxy_set_header X-Block 8443;\n"
                 "[/SERVER_BLOCK]";
             // This location brings its own proxy_pass, which is replaced and not doubled. It
             // happens five times, for the default servers of 80, 8080, 443 and 8443 and for the
             // block, each time with a different upstream name.
             r.Settings.LocationNginxCustom =
                 "location /old/ {\n    proxy_pass http://198.51.100.1;\n    proxy_read_timeout "
                 "5s;\n}";
             return r;
         },
         {"    → Найдено 1 кастомных SERVER_BLOCK директив для l7ResourceID 8",
          "    → SERVER_BLOCK для порта 8443: m.f.example.test + 1 alias(es)",
          "    → Домены в SERVER_BLOCK для ЛЮБЫХ портов: [f.example.test m.f.example.test]",
          "    → Генерация upstream'ов для 1 кастомных server блоков",
          "    → HTTP порт 80: default server с 4 доменами",
          "    └─ Добавление location_nginx_custom (отдельный блок) для l7ResourceID 8 (HTTP, "
          "порт 80)",
          "    └─ Заменен proxy_pass в кастомном location: http://unsecure8_80_f.example.test",
          "    → HTTP порт 8080: default server с 2 доменами",
          "    └─ Добавление location_nginx_custom (отдельный блок) для l7ResourceID 8 (HTTP, "
          "порт 8080)",
          "    └─ Заменен proxy_pass в кастомном location: http://unsecure8_8080_f.example.test",
          "    → HTTPS порт 443: default server с 4 доменами",
          "    └─ Добавление location_nginx_custom (отдельный блок) для l7ResourceID 8 (HTTPS, "
          "порт 443)",
          "    └─ Заменен proxy_pass в кастомном location: https://secure8_443_f.example.test",
          "    → HTTPS порт 8443: default server с 2 доменами",
          "    └─ Добавление location_nginx_custom (отдельный блок) для l7ResourceID 8 (HTTPS, "
          "порт 8443)",
          "    └─ Заменен proxy_pass в кастомном location: https://secure8_8443_f.example.test",
          "    → Генерация 1 кастомных server блоков для l7ResourceID 8",
          "      └─ Server блок: порт 8443, server_name m.f.example.test + 1 alias(es)",
          "    └─ Добавление location_nginx_custom в SERVER_BLOCK порт 8443: m.f.example.test",
          "    └─ Заменен proxy_pass в кастомном location: "
          "https://secure8_8443_m.f.example.test"}},
        {"blocks_other_port",
         [] {
             // Blocks on 8000, not a public port of the resource: every domain is claimed on the
             // non-standard 8080, which gets an upstream but no default server.
             ResourceData r =
                 resource(9, "g.example.test", {}, {{"192.0.2.80", 0, ""}, {"192.0.2.81", 0, ""}});
             r.Settings.CustomInputHTTPPorts = {80, 8080};
             r.Settings.ServerNginxCustom =
                 "[SERVER_BLOCK:8000:g.example.test:www.g.example.test]\n"
                 "return 301 https://g.example.test$request_uri;\n"
                 "[/SERVER_BLOCK]\n"
                 "[SERVER_BLOCK:8000:*.g.example.test]\n"
                 "    add_header X-Wild yes;\n"
                 "[/SERVER_BLOCK]";
             return r;
         },
         {"    → Найдено 2 кастомных SERVER_BLOCK директив для l7ResourceID 9",
          "    → SERVER_BLOCK для порта 8000: g.example.test + 1 alias(es)",
          "    → SERVER_BLOCK для порта 8000: *.g.example.test + 0 alias(es)",
          "    → Домены в SERVER_BLOCK для ЛЮБЫХ портов: [*.g.example.test g.example.test "
          "www.g.example.test]",
          "    → Генерация upstream'ов для 2 кастомных server блоков",
          "    → HTTP порт 80: default server с 2 доменами",
          "    → HTTP порт 8080: default server НЕ создан (нет доменов после исключения "
          "SERVER_BLOCK)",
          "    → HTTPS порт 443: default server с 2 доменами",
          "    → Генерация 2 кастомных server блоков для l7ResourceID 9",
          "      └─ Server блок: порт 8000, server_name g.example.test + 1 alias(es)",
          "      └─ Server блок: порт 8000, server_name *.g.example.test"}},
    };
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// GoldenCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const GoldenCase& c, std::ostream* os) {
    *os << c.name;
}

class ResourceConfigGolden : public ::testing::TestWithParam<GoldenCase> {};

// Writes exactly the golden file, and nginx accepts it.
TEST_P(ResourceConfigGolden, ExactAndNginxValid) {
    const GoldenCase& c = GetParam();
    TempDir dir;
    // A directory of its own for the output, so that the listing below can be compared with
    // exactly one name.
    const std::string confd = dir.path() + "/conf.d";
    fs::create_directories(confd);
    const ResourceData res = c.make();
    const std::string name = "acme_" + std::to_string(res.L7ResourceID) + ".conf";
    const std::string path = confd + "/" + name;
    const std::string want =
        readText(std::string(KVAR_SOURCE_DIR) + "/tests/kvar/golden/resource_" + c.name + ".conf");
    // Stops on an empty golden file, which would otherwise stand for an expectation nobody wrote
    // down.
    ASSERT_FALSE(want.empty());

    {
        // The braces end this capture before the second run starts its own, so the lines of the
        // repeat are not mixed into the comparison.
        LogCapture logs;
        Status st = generateNginxResourceConfig(path, res);
        // A Status tests true when it holds an error, so ASSERT_FALSE means success and text() may
        // be read just when the assertion fails.
        ASSERT_FALSE(st) << st->text();
        EXPECT_EQ(logs.lines(), c.logs);
    }
    EXPECT_EQ(readText(path), want);
    EXPECT_EQ(dirNames(confd), std::vector<std::string>{name});
    struct stat sb {};
    ASSERT_EQ(::stat(path.c_str(), &sb), 0);
    // The mode must be what a plain open would give: with umask 022 that is 0644. A temporary file
    // made by mkstemp starts as 0600 and would fail here if it were renamed without adjusting its
    // mode, leaving the configuration unreadable to other users.
    EXPECT_EQ(sb.st_mode & 0777, 0666 & ~currentUmask());

    // The same data again gives the same bytes, and rendering alone gives them too.
    {
        LogCapture quiet;
        // This run replaces an existing file, whereas the first one created it.
        ASSERT_FALSE(generateNginxResourceConfig(path, res));
        StringBufferWriter rendered;
        writeNginxResourceConfig(rendered, res);
        EXPECT_EQ(rendered.str(), want);
    }
    EXPECT_EQ(readText(path), want);

    testing::NginxCheckResult check = testing::nginxCheckHttpFiles(kContainerHttpContext, {path});
    EXPECT_TRUE(check.ok) << check.output;
}

INSTANTIATE_TEST_SUITE_P(Kvar, ResourceConfigGolden, ::testing::ValuesIn(goldenCases()),
                         [](const ::testing::TestParamInfo<GoldenCase>& info) {
                             // Becomes part of the test's name, so case names must be unique and
                             // hold just letters, digits and underscores.
                             return info.param.name;
                         });

// The check above is live: without the log format and the maps of the container's main
// configuration, nginx refuses the very same file.
TEST(ResourceConfig, FilesRelyOnTheMainConfigDefinitions) {
    TempDir dir;
    const std::string path = dir.path() + "/acme_1.conf";
    LogCapture quiet;
    ASSERT_FALSE(generateNginxResourceConfig(
        path, resource(1, "a.example.test", {}, {{"192.0.2.10", 0, ""}})));
    testing::NginxCheckResult check = testing::nginxCheckHttpFiles("", {path});
    EXPECT_FALSE(check.ok);
    // A refusal alone could have another cause, so the message must also mention the log format
    // that the empty context leaves undefined.
    EXPECT_NE(check.output.find("waf"), std::string::npos) << check.output;
}

// An origin is marked backup when its mode equals that word in any letter case and at least one
// other origin is not a backup, since nginx needs a non-backup server in an upstream. A mode of "
// backup" with its leading blank doesn't match, so that origin counts as a primary and lets the
// second one be marked.
TEST(ResourceConfig, UpstreamServerLines) {
    struct Case {
        const char* name;
        std::vector<OriginItem> origins;
        // Absent and negative values both end as the defaults, 5 failures and 15 seconds: -1 and
        // -7 give max_fails=5 fail_timeout=15s. A stored 0 is kept and written as fail_timeout=0s.
        std::optional<int64_t> maxFails, failTimeout;
        std::string want;
    } cases[] = {
        {"no origins", {}, std::nullopt, std::nullopt, ""},
        {"defaults, weight 0 and negative weight write no weight",
         {{"192.0.2.1", 0, ""}, {"192.0.2.2", -3, ""}},
         std::nullopt,
         std::nullopt,
         "    server 192.0.2.1:8080 max_fails=5 fail_timeout=15s;\n"
         "    server 192.0.2.2:8080 max_fails=5 fail_timeout=15s;\n"},
        {"backup marked beside a primary, any letter case",
         {{"192.0.2.1", 2, "BackUp"}, {"192.0.2.2", 1, "primary"}},
         std::nullopt,
         30,
         "    server 192.0.2.1:8080 weight=2 backup max_fails=5 fail_timeout=30s;\n"
         "    server 192.0.2.2:8080 weight=1 max_fails=5 fail_timeout=30s;\n"},
        {"only backups: none marked",
         {{"192.0.2.1", 0, "backup"}, {"192.0.2.2", 0, "BACKUP"}},
         3,
         0,
         "    server 192.0.2.1:8080 max_fails=3 fail_timeout=0s;\n"
         "    server 192.0.2.2:8080 max_fails=3 fail_timeout=0s;\n"},
        {"a mode with blanks is not a backup",
         {{"192.0.2.1", 0, " backup"}, {"192.0.2.2", 0, "backup"}},
         -1,
         -7,
         "    server 192.0.2.1:8080 max_fails=5 fail_timeout=15s;\n"
         "    server 192.0.2.2:8080 backup max_fails=5 fail_timeout=15s;\n"},
    };
    for (const auto& c : cases) {
        AppsSettings s;
        s.MaxFails = c.maxFails;
        s.FailTimeout = c.failTimeout;
        StringBufferWriter w;
        writeUpstreamServers(w, c.origins, 8080, s);
        EXPECT_EQ(w.str(), c.want) << c.name;
    }
}

TEST(ResourceConfig, StandardSettingsThenDirectives) {
    StringBufferWriter custom;
    // The two lines come with no indent and with three spaces; both must leave with four, after
    // the standard settings and under their own heading.
    writeNginxStandardSettings(custom, "proxy_read_timeout 5s;\n   send_timeout 5s;");
    const std::string standard =
        "    server_tokens off;\n    sendfile on;\n    gzip on;\n    client_max_body_size 0;\n\n"
        "    proxy_next_upstream error timeout invalid_header http_500 http_502 http_503 "
        "http_504;\n    proxy_http_version 1.1;\n\n"
        "    #proxy_set_header X-Real-IP $remote_addr;\n"
        "    proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
        "    proxy_set_header Connection $proxy_connection;\n"
        "    proxy_set_header Upgrade $http_upgrade;\n"
        "    proxy_set_header Host $backend_host;\n"
        "    proxy_pass_header Date;\n    proxy_pass_header Server;\n";
    EXPECT_EQ(custom.str(), standard +
                                "\n    # Custom server directives (override defaults)\n"
                                "    proxy_read_timeout 5s;\n    send_timeout 5s;\n");
}

int countOf(const std::string& text, const std::string& part) {
    int n = 0;
    // The search resumes one character after each hit, so overlapping matches count as well: "aa"
    // is found twice in "aaa". The part must not be empty, or every position would count.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// nginx refuses a file that defines an upstream twice; such names are written once, and every
// server still passes to an upstream the file defines.
TEST(ResourceConfig, RepeatedUpstreamNamesAreWrittenOnce) {
    struct Case {
        const char* name;
        std::function<void(AppsSettings&)> set;
        std::string upstream;
        // The trailing space closes the port number, so that a search for port 80 can't also match
        // 8080.
        std::string originLine;  // the first origin's line in that upstream
    } cases[] = {
        {"a public port listed twice",
         [](AppsSettings& s) {
             s.CustomInputHTTPSPorts = {443, 443};
             // Both entries lead to the name secure11_443_h.example.test but to different origin
             // ports. The first pair wins: the line with 443 is expected once, and it would be
             // missing if the pair with 9443 had been used.
             s.CustomOutputHTTPSPorts = {443, 9443};
         },
         "secure11_443_h.example.test", "    server 192.0.2.90:443 "},
        {"a block taking the resource's name on its public port",
         [](AppsSettings& s) {
             s.ServerNginxCustom =
                 "[SERVER_BLOCK:80:h.example.test]\nadd_header X-B 1;\n"
                 "[/SERVER_BLOCK]";
         },
         "unsecure11_80_h.example.test", "    server 192.0.2.90:80 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResourceData res = resource(11, "h.example.test", {}, {{"192.0.2.90", 0, ""}});
        c.set(res.Settings);
        TempDir dir;
        const std::string path = dir.path() + "/acme_11.conf";
        LogCapture quiet;
        ASSERT_FALSE(generateNginxResourceConfig(path, res));
        const std::string text = readText(path);
        EXPECT_EQ(countOf(text, "upstream " + c.upstream + " {"), 1) << text;
        EXPECT_EQ(countOf(text, c.originLine), 1) << text;
        // Dropping a repeated upstream must not drop a server. The first case has servers for 80,
        // 443 and 443 again, the second for 80, 443 and the block, so three each time. The space
        // after the word keeps proxy_pass_header lines out of the count.
        EXPECT_EQ(countOf(text, "proxy_pass "), 3) << text;
        testing::NginxCheckResult check =
            testing::nginxCheckHttpFiles(kContainerHttpContext, {path});
        EXPECT_TRUE(check.ok) << check.output;
    }
}

TEST(ResourceConfig, CustomBlockBodyLinesSitAtTheLocationLevel) {
    ResourceData res = resource(12, "k.example.test", {}, {});
    CustomServerBlock b;
    b.Port = 9443;
    b.ServerName = "x.k.example.test";
    b.Aliases = {"y.k.example.test", "z.k.example.test"};
    // Deliberately uneven: mixed tabs and spaces, and a blank line. Each line is stripped and set
    // at eight spaces and the blank one is dropped, so the nesting of the if body is lost in the
    // output, which nginx doesn't mind.
    b.Content = "if ($x) {\n\t\t  return 403;\n }\n\n   add_header A b;";
    // Selects the https scheme and the secure prefix of the upstream name in proxy_pass. The
    // listen line stays a plain "listen 9443;".
    b.IsHTTPS = true;
    StringBufferWriter w;
    LogCapture quiet;
    generateCustomServerBlock(w, "", res, b);
    const std::string& text = w.str();
    // The log file name joins the resource id, the server name with its dots turned into
    // underscores, and the port. The aliases appear in the server_name line but not in the file
    // name.
    EXPECT_TRUE(
        text.starts_with("server {\n    listen 9443;\n"
                         "    server_name x.k.example.test y.k.example.test "
                         "z.k.example.test;\n\n"
                         "    access_log /var/log/nginx/12_x_k_example_test_port9443_"
                         "access.log waf;\n"))
        << text;
    EXPECT_TRUE(
        text.ends_with("    location / {\n        if ($x) {\n        return 403;\n"
                       "        }\n        add_header A b;\n"
                       "        proxy_pass https://secure12_9443_x.k.example.test;\n"
                       "    }\n}\n\n"))
        << text;
    EXPECT_EQ(text.find("proxy_ssl"), std::string::npos) << text;
    EXPECT_TRUE(quiet.lines().empty());
}

// Restores the file size limit and SIGXFSZ when it goes.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        // Writing past the limit raises SIGXFSZ, whose default action ends the process. With the
        // signal ignored, the write fails with EFBIG instead, which is the error the test wants to
        // see. This must come before the limit is lowered.
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lim = old_;
        // Lowers just the soft limit. A process without privileges can't raise a lowered hard
        // limit again, so the destructor could not restore it.
        lim.rlim_cur = bytes;
        ok_ = ::setrlimit(RLIMIT_FSIZE, &lim) == 0;
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        // Put back after the limit, in the reverse order of the constructor, so that at no point
        // is the small limit active while the signal can end the process.
        std::signal(SIGXFSZ, previous_);
    }
    bool ok() const { return ok_; }

  private:
    rlimit old_{};
    void (*previous_)(int) = SIG_DFL;
    bool ok_ = false;
};

TEST(ResourceConfig, AFailedWriteIsReportedAndLeavesTheOldFile) {
    struct Case {
        const char* name;
        // Runs before the directory is listed, so what it creates belongs to the state that must
        // survive the failed write.
        std::function<std::string(const std::string& dir)> prepare;  // gives the target path
        std::string errorPart;
        std::function<void(const std::string& path)> check;  // the target afterwards
        bool limitSize;
    } cases[] = {
        {"the directory is missing",
         [](const std::string& dir) { return dir + "/conf.d/acme_1.conf"; },
         ": no such file or directory",
         [](const std::string& path) { EXPECT_FALSE(fs::exists(path)); }, false},
        {"the path is a directory",
         [](const std::string& dir) {
             fs::create_directories(dir + "/acme_1.conf");
             // A file inside shows afterwards that the directory was neither replaced nor emptied.
             // The temporary stream closes at the end of the statement, so the text is on disk
             // before the path is returned.
             std::ofstream(dir + "/acme_1.conf/keep") << "kept";
             return dir + "/acme_1.conf";
         },
         ": is a directory",
         [](const std::string& path) { EXPECT_EQ(readText(path + "/keep"), "kept"); }, false},
        {"the disk takes only part of the file",
         [](const std::string& dir) {
             std::ofstream(dir + "/acme_1.conf") << "previous content\n";
             return dir + "/acme_1.conf";
         },
         ": file too large",
         [](const std::string& path) { EXPECT_EQ(readText(path), "previous content\n"); }, true},
    };
    const ResourceData res = resource(1, "a.example.test", {}, {{"192.0.2.10", 0, ""}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = c.prepare(dir.path());
        const std::vector<std::string> before = dirNames(dir.path());
        LogCapture logs;
        Status st;
        {
            // Optional because just one case needs the limit. It covers the whole process, test
            // output files included, so the block ends right after the call and the checks below
            // run without it.
            std::optional<FileSizeLimit> limit;
            if (c.limitSize) {
                limit.emplace(1000);  // the file is about 3 kB
                ASSERT_TRUE(limit->ok());
            }
            st = generateNginxResourceConfig(path, res);
        }
        ASSERT_TRUE(st);
        EXPECT_NE(st->text().find(c.errorPart), std::string::npos) << st->text();
        // The error carries no inner cause, so callers get it as it arose and not wrapped in
        // another message.
        EXPECT_EQ(st->cause(), nullptr) << "returned unwrapped";
        c.check(path);
        EXPECT_EQ(dirNames(dir.path()), before) << "no temporary file is left";
        // Nothing was logged for the file, and the log goes where it went before.
        klog("next line");
        EXPECT_EQ(logs.lines(), std::vector<std::string>{"next line"});
    }
}

// The container includes conf.d/*.conf: whatever is created there on the way must not match
// until it is the complete file under its own name.
TEST(ResourceConfig, NoHalfWrittenFileMatchesTheIncludePattern) {
    TempDir dir;
    const std::string confd = dir.path() + "/conf.d";
    fs::create_directories(confd);
    const std::string name = "acme_7.conf";
    // An old file is in place, so the test watches a replacement and not a first creation.
    std::ofstream(confd + "/" + name) << "old\n";

    // Non-blocking, so that the read loop below ends with an error once the queue is empty instead
    // of waiting for events that never come.
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Added after the old file is written and before the generator runs. Any earlier, the creation
    // and closing of the old file would be recorded and fail the checks on the target's name.
    ASSERT_GE(::inotify_add_watch(fd, confd.c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE), 0);
    {
        LogCapture quiet;
        ASSERT_FALSE(generateNginxResourceConfig(
            confd + "/" + name, resource(7, "e.example.test", {}, {{"192.0.2.60", 0, ""}})));
    }
    // IN_CLOSE_WRITE: a file opened for writing was closed (reading the old file is fine).
    std::vector<std::string> created, movedTo, written;
    // Aligned because the bytes are read through inotify_event pointers, and large enough for many
    // events at once; a read fails if the buffer can't hold the next event.
    alignas(inotify_event) char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        for (char* p = buf; p < buf + n;) {
            auto* ev = reinterpret_cast<inotify_event*>(p);
            // The name is padded with zero bytes up to len, so it is read as a C string and not by
            // its length.
            std::string evName = ev->len > 0 ? std::string(ev->name) : "";
            if (ev->mask & IN_CREATE) created.push_back(evName);
            if (ev->mask & IN_MOVED_TO) movedTo.push_back(evName);
            if (ev->mask & IN_CLOSE_WRITE) written.push_back(evName);
            // Events vary in size: len covers the name with its padding and must be added to reach
            // the next one.
            p += sizeof(inotify_event) + ev->len;
        }
    }
    ::close(fd);

    // With nothing created, the loop below would pass without checking anything.
    ASSERT_FALSE(created.empty());
    for (const auto& n : created) {
        EXPECT_NE(n, name) << "the target is never created in place";
        // fnmatch returns 0 on a match, so any other value is wanted. With no flags the star also
        // matches a leading dot, which makes this stricter than a shell-style include: a hidden
        // .tmp.conf would fail too.
        EXPECT_NE(::fnmatch("*.conf", n.c_str(), 0), 0) << n;
    }
    for (const auto& n : written) EXPECT_NE(n, name) << "the target is never opened for writing";
    // The complete file appears under its name by a single rename, so a reader of the directory
    // finds either the old content or the new.
    EXPECT_EQ(movedTo, std::vector<std::string>{name});
    EXPECT_EQ(dirNames(confd), std::vector<std::string>{name});
}

}  // namespace
}  // namespace kvar
