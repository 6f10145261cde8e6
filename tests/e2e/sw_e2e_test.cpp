// Whole runs of kvar-main for Lua WAF clients: the real binary in a sandbox root, the test
// database, the HTTPS API stub and the solidwall-nginx stand-in on the real nginx.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/api_stub.h"
#include "support/binary_run.h"
#include "support/pg_sandbox.h"
#include "support/solidwall_sandbox.h"
#include "support/text_files.h"

namespace kvar {
namespace {

namespace fs = std::filesystem;
using testing::ApiStub;
using testing::BinaryRun;
using testing::PgSandbox;
using testing::readText;
using testing::SolidwallSandbox;

std::string apiResult(const std::string& result) {
    return R"({"data":{"result":)" + result + "}}";
}

class SWBinaryE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!PgSandbox::available()) GTEST_SKIP() << "no test database";
        pg_ = std::make_unique<PgSandbox>();
        sw_ = std::make_unique<SolidwallSandbox>();
        api_ = std::make_unique<ApiStub>();
        host_ = testing::currentHostname();
        fs::create_directories(sw_->path("/var/lock"));
        // One client with an API resource (501) and a manual one (502) with a public HTTPS
        // port; the title holds characters that may not stand in a file name.
        pg_->exec(
            "INSERT INTO instances_new VALUES ('" + host_ +
            "', 'i1');"
            "INSERT INTO ips VALUES (1, '{198.51.100.0/24}', '{192.0.2.0/24}');"
            "INSERT INTO client_info VALUES (1, NULL, 'a/b:c', NULL, 'i1');"
            "INSERT INTO apps_settings (l7resourceid, waf_enabled, waf_vendor, client_title, mode,"
            " custom_input_http_ports, custom_input_https_ports) VALUES"
            " (501, true, 'sw', 'a/b:c', 'auto', '{" +
            std::to_string(testing::pickFreePort()) +
            "}', NULL),"
            " (502, true, 'sw', 'a/b:c', 'manual', '{" +
            std::to_string(testing::pickFreePort()) + "}', '{" +
            std::to_string(testing::pickFreePort()) +
            "}');"
            "INSERT INTO manual_info VALUES (502, 'manual.example', '[\"www.manual.example\"]',"
            " '[{\"ip\": \"198.51.100.7\", \"weight\": 1, \"mode\": \"\"}, {\"ip\": "
            "\"192.0.2.9\"}]');");
        routeAPI("api.example");
    }

    void routeAPI(const std::string& alias) {
        api_->route("/api/v1/l7/resource/501/global",
                    {{200, apiResult(R"({"l7ResourceName":"shop.example"})")}});
        api_->route("/api/v1/l7/alias/global?limit=1000&l7ResourceId=501",
                    {{200, apiResult(R"({"items":[{"domain":")" + alias + R"("}]})")}});
        api_->route(
            "/api/v1/l7/origin/global?limit=1000&l7ResourceId=501",
            {{200,
              apiResult(R"({"items":[{"ip":"198.51.100.20","weight":3,"mode":"primary"}]})")}});
    }

    BinaryRun run(std::vector<std::pair<std::string, std::string>> extra = {}) {
        auto env = pg_->env();
        env.insert(env.end(), extra.begin(), extra.end());
        env.emplace_back("API_BASE_URL", api_->baseURL());
        env.emplace_back("API_CA_FILE", ApiStub::caFile());
        env.emplace_back("API_TOKEN", "e2e-secret-token");
        sw_->clearCalls();
        return testing::runKvarMain(sw_->root(), env, SolidwallSandbox::standinDir());
    }

    std::string site(int id) const {
        return sw_->path("/etc/solidwall-nginx/site-available/solidwall-a_b_c-" +
                         std::to_string(id) + ".conf");
    }
    std::string link(int id) const {
        return sw_->path("/etc/solidwall-nginx/site-enabled/solidwall-a_b_c-" + std::to_string(id) +
                         ".conf");
    }

    std::unique_ptr<PgSandbox> pg_;
    std::unique_ptr<SolidwallSandbox> sw_;
    std::unique_ptr<ApiStub> api_;
    std::string host_;
};

TEST_F(SWBinaryE2E, FirstRunInstallsSecondRunIsQuietChangedAliasReloads) {
    ASSERT_EQ(sw_->startMaster(), "");

    BinaryRun first = run();
    ASSERT_EQ(first.exitCode, 0) << first.stderrText;
    for (int id : {501, 502}) {
        ASSERT_TRUE(fs::exists(site(id))) << id;
        ASSERT_TRUE(fs::is_symlink(link(id))) << id;
        EXPECT_EQ(fs::read_symlink(link(id)).string(),
                  "../site-available/solidwall-a_b_c-" + std::to_string(id) + ".conf");
    }
    EXPECT_TRUE(fs::exists(sw_->path("/etc/solidwall-nginx/static/waf.conf")));
    EXPECT_TRUE(fs::exists(sw_->path("/etc/solidwall-nginx/static/server.conf")));
    EXPECT_EQ(sw_->calls(),
              (std::vector<std::string>{"solidwall-nginx -t", "solidwall-nginx -s reload"}));
    std::string api = readText(site(501));
    EXPECT_NE(api.find("server_name shop.example www.shop.example api.example www.api.example;"),
              std::string::npos)
        << api;
    EXPECT_NE(api.find("198.51.100.20"), std::string::npos);
    // The origin inside the WAF networks is dropped.
    EXPECT_EQ(readText(site(502)).find("192.0.2.9"), std::string::npos);
    // The API token goes to the API, never to the log.
    EXPECT_EQ(first.stderrText.find("e2e-secret-token"), std::string::npos);
    bool sawBearer = false;
    for (const auto& req : api_->requests())
        for (const auto& [k, v] : req.headers)
            if (v == "Bearer e2e-secret-token") sawBearer = true;
    EXPECT_TRUE(sawBearer);
    // The stand-in's -t really loaded both site files: the master now serves them.
    EXPECT_EQ(sw_->testConfig().error, std::nullopt);

    struct stat before {};
    ::stat(site(502).c_str(), &before);
    BinaryRun second = run();
    ASSERT_EQ(second.exitCode, 0) << second.stderrText;
    EXPECT_TRUE(sw_->calls().empty()) << second.stderrText;
    EXPECT_TRUE(second.has("ℹ Конфиги SW не изменились, reload не требуется")) << second.stderrText;

    routeAPI("api2.example");
    BinaryRun third = run();
    ASSERT_EQ(third.exitCode, 0) << third.stderrText;
    EXPECT_EQ(sw_->calls(),
              (std::vector<std::string>{"solidwall-nginx -t", "solidwall-nginx -s reload"}));
    EXPECT_NE(readText(site(501)).find(
                  "server_name shop.example www.shop.example api2.example www.api2.example;"),
              std::string::npos);
    sw_->stopMaster();
}

// A pass killed after it wrote a changed site file and before the server loaded it: the next
// pass finds the files unchanged and still tests and reloads, once.
TEST_F(SWBinaryE2E, PassKilledBeforeTheReloadIsFinishedByTheNextPass) {
    ASSERT_EQ(sw_->startMaster(), "");
    BinaryRun first = run();
    ASSERT_EQ(first.exitCode, 0) << first.stderrText;

    routeAPI("api2.example");
    BinaryRun killed = run({{"KVAR_STANDIN_KILL_CALLER_AT", "solidwall-nginx -t"}});
    ASSERT_EQ(killed.exitCode, 128 + SIGKILL) << killed.stderrText;
    EXPECT_EQ(sw_->calls(), std::vector<std::string>{"solidwall-nginx -t"});
    EXPECT_NE(readText(site(501)).find("api2.example"), std::string::npos);
    const std::string pending =
        sw_->path("/etc/solidwall-nginx/site-available/solidwall-a_b_c.pending");
    EXPECT_TRUE(fs::is_regular_file(pending));
    // The killed pass's lock file is left; the kernel's lock died with it.
    ASSERT_TRUE(fs::exists(sw_->path("/var/lock/kvar-main.lock")));

    BinaryRun next = run();
    ASSERT_EQ(next.exitCode, 0) << next.stderrText;
    EXPECT_TRUE(next.lines.at(0).starts_with("⚠ Lock файл ")) << next.stderrText;
    EXPECT_TRUE(next.has("  ℹ Конфиг solidwall-a_b_c-501.conf не изменился")) << next.stderrText;
    EXPECT_TRUE(next.has("→ Изменения SW ещё не загружены сервером, выполняю проверку и reload"));
    EXPECT_TRUE(next.has("✓ Клиент a/b:c (SW) успешно обработан"));
    EXPECT_EQ(sw_->calls(),
              (std::vector<std::string>{"solidwall-nginx -t", "solidwall-nginx -s reload"}));
    EXPECT_FALSE(fs::exists(pending));

    BinaryRun idle = run();
    ASSERT_EQ(idle.exitCode, 0) << idle.stderrText;
    EXPECT_TRUE(sw_->calls().empty()) << idle.stderrText;
    sw_->stopMaster();
}

// A refused text is taken back whole (both site files were new, so they and their links go),
// and every later run tries it again and is refused again.
TEST_F(SWBinaryE2E, RejectedCustomTextIsTakenBackAndRetestedEveryRun) {
    pg_->exec(
        "UPDATE apps_settings SET location_nginx_custom = 'no_such_directive on;' WHERE "
        "l7resourceid = 502");
    for (int n = 1; n <= 2; ++n) {
        SCOPED_TRACE(n);
        BinaryRun r = run();
        ASSERT_EQ(r.exitCode, 0) << r.stderrText;
        EXPECT_EQ(sw_->calls(), std::vector<std::string>{"solidwall-nginx -t"});
        EXPECT_FALSE(r.has("✓ Клиент a/b:c (SW) успешно обработан")) << r.stderrText;
        EXPECT_TRUE(
            r.has("  ↩ Конфигурация клиента a/b:c отклонена тестом, восстановлены файлы: [" +
                  site(501) + " " + link(501) + " " + site(502) + " " + link(502) + "]"))
            << r.stderrText;
        for (int id : {501, 502}) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(site(id)))) << id;
            EXPECT_FALSE(fs::exists(fs::symlink_status(link(id)))) << id;
        }
    }
}

TEST_F(SWBinaryE2E, ClientMovedToAnotherHostKeepsItsFiles) {
    BinaryRun first = run();
    ASSERT_EQ(first.exitCode, 0) << first.stderrText;
    ASSERT_TRUE(fs::exists(site(501)));
    std::string content = readText(site(501));
    // The client moves to an instance of another host: this host no longer reaches it, and
    // its site files and links stay (nothing removes them for this vendor).
    pg_->exec(
        "INSERT INTO instances_new VALUES ('elsewhere', 'i2');"
        "DELETE FROM instances_new WHERE instance = 'i1';"
        "INSERT INTO instances_new VALUES ('" +
        host_ +
        "', 'i0');"
        "UPDATE client_info SET waf_instance = 'i2'");
    BinaryRun second = run();
    ASSERT_EQ(second.exitCode, 0) << second.stderrText;
    EXPECT_TRUE(sw_->calls().empty());
    EXPECT_EQ(readText(site(501)), content);
    EXPECT_TRUE(fs::is_symlink(link(501)));
}

// A port value the inventory gives outside 1..65535 fails its own resource only: its site file
// stays as it was, byte for byte, and enabled, while the client's other site is rewritten and
// loaded; the failed resource is counted.
TEST_F(SWBinaryE2E, RefusedPortKeepsThatSiteAndWritesTheOthers) {
    ASSERT_EQ(sw_->startMaster(), "");
    BinaryRun first = run();
    ASSERT_EQ(first.exitCode, 0) << first.stderrText;
    const std::string kept = readText(site(502));
    ASSERT_FALSE(kept.empty());

    pg_->exec(
        "UPDATE apps_settings SET custom_input_https_ports = '{443, 70000}' WHERE "
        "l7resourceid = 502");
    routeAPI("api2.example");
    fs::create_directories(sw_->path("/metrics"));
    BinaryRun second = run({{"METRICS_DIR", "/metrics"}});
    ASSERT_EQ(second.exitCode, 0) << second.stderrText;
    EXPECT_TRUE(
        second.has("⚠ Клиент a/b:c, l7ResourceID 502: недопустимое значение 70000 в "
                   "custom_input_https_ports (допустимо 1..65535)"))
        << second.stderrText;
    EXPECT_TRUE(
        second.has("  └─ Конфиг solidwall-a_b_c-502.conf не записан, прежний файл оставлен"));
    EXPECT_FALSE(second.has("  → Генерация конфига SW: solidwall-a_b_c-502.conf"));
    EXPECT_EQ(readText(site(502)), kept);
    EXPECT_TRUE(fs::is_symlink(link(502)));
    EXPECT_NE(readText(site(501)).find("api2.example"), std::string::npos);
    EXPECT_EQ(sw_->calls(),
              (std::vector<std::string>{"solidwall-nginx -t", "solidwall-nginx -s reload"}));
    // The failed resource does not change the client's own result.
    EXPECT_TRUE(second.has("✓ Клиент a/b:c (SW) успешно обработан")) << second.stderrText;
    std::string metrics = readText(sw_->path("/metrics/kvar_main.prom"));
    EXPECT_NE(metrics.find("kvar_main_resources_failed{vendor=\"sw\"} 1\n"), std::string::npos)
        << metrics;
    EXPECT_NE(metrics.find("kvar_main_resources_failed{vendor=\"kvar\"} 0\n"), std::string::npos);
    sw_->stopMaster();
}

// A plan of a pass in which a resource would fail lists the failure and exits 1, even when
// nothing else would change.
TEST_F(SWBinaryE2E, PlanWithARefusedPortListsItsErrorAndExitsOne) {
    ASSERT_EQ(sw_->startMaster(), "");
    BinaryRun first = run();
    ASSERT_EQ(first.exitCode, 0) << first.stderrText;
    pg_->exec("UPDATE apps_settings SET custom_input_http_ports = '{0}' WHERE l7resourceid = 501");
    const std::string error =
        "⚠ Клиент a/b:c, l7ResourceID 501: недопустимое значение 0 в custom_input_http_ports "
        "(допустимо 1..65535)";
    BinaryRun plan = run({{"KVAR_PLAN", "1"}});
    EXPECT_EQ(plan.exitCode, 1) << plan.stderrText;
    EXPECT_EQ(plan.stdoutText, "errors:\n  " + error + "\nplan: nothing would change, 1 errors\n")
        << plan.stderrText;
    BinaryRun json = run({{"KVAR_PLAN", "json"}});
    EXPECT_EQ(json.exitCode, 1) << json.stderrText;
    EXPECT_NE(json.stdoutText.find("\"errors\": [\n    \"" + error + "\"\n  ]"), std::string::npos)
        << json.stdoutText;
    EXPECT_NE(json.stdoutText.find("\"exitStatus\": 1"), std::string::npos);
    EXPECT_TRUE(sw_->calls().empty());
    sw_->stopMaster();
}

}  // namespace
}  // namespace kvar
