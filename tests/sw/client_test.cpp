#include "sw/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "inventory/queries.h"
#include "ports/port_allocator.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/pg_sandbox.h"
#include "support/solidwall_sandbox.h"
#include "support/text_files.h"

namespace kvar {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::PgSandbox;
using testing::SolidwallSandbox;

// Equals the host name that freshInventory gives inst-a, so clients of that instance belong to
// this host.
constexpr const char* kHost = "waf-1";

using testing::readText;

// Quotes a text as an SQL literal by doubling each single quote: it's becomes 'it''s'. Titles,
// domains and custom nginx text go through here.
std::string sqlText(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

// A reload takes effect shortly after the signal; waits up to five seconds.
bool eventuallyAccepts(int port) {
    for (int i = 0; i < 500; ++i) {
        if (testing::acceptsOnLoopback(port)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Moves the process clock ahead for the scope.
class LaterClock : public Clock {
  public:
    // Installs itself as the process clock and keeps the one it replaces, which now() still reads,
    // so time goes on running at the given distance. Scopes have to nest, since the destructor
    // puts back the clock found here.
    explicit LaterClock(duration ahead) : ahead_(ahead), previous_(setClock(this)) {}
    ~LaterClock() override { setClock(previous_); }
    time_point now() override { return previous_->now() + ahead_; }
    void sleep(duration) override {}

  private:
    duration ahead_;
    Clock* previous_;
};

// An inventory with the host waf-1 serving inst-a and another host serving inst-b, a sandbox
// root for the server's files, and the run's settings.
class SWClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp and gtest then leaves out the test body, so pg_ is not
        // used while null.
        if (!PgSandbox::available()) GTEST_SKIP() << "no test PostgreSQL";
        freshInventory();
    }

    // A new database with only the two instance rows.
    void freshInventory() {
        // The connection belongs to the old sandbox, which the next assignment destroys, so it is
        // closed first.
        db_.close();
        pg_ = std::make_unique<PgSandbox>();
        db_ = pg_->connect();
        pg_->exec(
            "INSERT INTO instances_new (hostname, instance) VALUES ('waf-1', 'inst-a'), "
            "('waf-2', 'inst-b');");
        cfg_ = pg_->config();
        cfg_.AntibotNetworks = {"203.0.113.0/24"};
    }

    // Inserts the row and returns a ClientInfo with the same title and instance. An empty instance
    // is stored as NULL, the form of a client bound to no instance.
    ClientInfo addClient(const std::string& title, const std::string& instance) {
        pg_->exec(
            "INSERT INTO client_info (containers_count, client_title, waf_instance) VALUES (0, " +
            sqlText(title) + ", " + (instance.empty() ? "NULL" : sqlText(instance)) + ");");
        ClientInfo c;
        c.ClientTitle = title;
        c.WAFInstance = instance;
        return c;
    }

    // A manual-mode sw resource on free public ports, with one origin on 127.0.0.1.
    void addResource(const std::string& title, int64_t id, const std::string& domain,
                     const std::string& serverCustom = "") {
        // Ports chosen by the kernel keep tests off each other's listeners; only the HTTP one is
        // remembered, for the check that the reloaded server accepts connections.
        int http = testing::pickFreePort(), https = testing::pickFreePort();
        pg_->exec(
            "INSERT INTO apps_settings (l7resourceid, waf_enabled, waf_vendor, "
            "custom_input_http_ports, custom_input_https_ports, client_title, mode, "
            "server_nginx_custom) VALUES (" +
            std::to_string(id) + ", true, 'sw', '{" + std::to_string(http) + "}', '{" +
            std::to_string(https) + "}', " + sqlText(title) + ", 'manual', " +
            (serverCustom.empty() ? "NULL" : sqlText(serverCustom)) + ");");
        // The manual entry belongs to the settings row whose l7resourceid equals its sid; a
        // resource without one counts as having no data, which SkippedBeforeAnyFileIsWritten
        // relies on.
        pg_->exec("INSERT INTO manual_info (sid, domain_name, aliases, origins) VALUES (" +
                  std::to_string(id) + ", " + sqlText(domain) +
                  ", '[]', '[{\"ip\": \"127.0.0.1\", \"weight\": 1, \"mode\": \"primary\"}]');");
        publicPorts_.push_back(http);
    }

    // Reads the rows and instances as they stand now, so a test changes the input of its next run
    // with plain SQL. A failed read of the rows fails the test but goes on with an empty list; the
    // error text is fetched only in that case, since gtest evaluates the streamed part on failure.
    bool run(const ClientInfo& client) {
        Result<std::vector<AppsSettings>> rows =
            getAppsSettingsByClientTitle(db_, client.ClientTitle);
        EXPECT_TRUE(rows) << rows.error().text();
        // A new allocator each time, so no port choice is remembered in memory from an earlier
        // run.
        PortAllocator allocator;
        auto instances = getInstancesByHostname(db_, kHost);
        // The pass's inventory with this client in it, as if found among the instances' clients.
        PassInventory inv = PassInventory::readFor(
            db_, kHost, instances ? *instances : std::vector<std::string>{}, {client});
        return processSWClient(inv, client.WAFInstance, rows ? *rows : std::vector<AppsSettings>{},
                               allocator, cfg_, client);
    }

    std::string site(const std::string& name) const {
        return sw_.confDir() + "/site-available/" + name;
    }
    std::string link(const std::string& name) const {
        return sw_.confDir() + "/site-enabled/" + name;
    }
    // The record of a change not yet loaded by the server.
    std::string pendingMark(const std::string& title) const {
        return sw_.confDir() + "/site-available/solidwall-" + title + ".pending";
    }

    SolidwallSandbox sw_;
    std::unique_ptr<PgSandbox> pg_;
    // Declared after pg_ and so destroyed before it: the connection goes before its database.
    Database db_;
    Config cfg_;
    std::vector<int> publicPorts_;
};

const std::string kRule = [] {
    // The character takes three bytes in UTF-8, so it is appended as a string; 59 of them make a
    // banner line of 177 bytes.
    std::string s;
    for (int i = 0; i < 59; ++i) s += "═";
    return s;
}();

// Three runs over the same two resources: the first writes both sites, the second comes an hour
// later with the same data, the third follows a change to one alias.
TEST_F(SWClientTest, FirstRunReloadsSecondRunDoesNothingChangedAliasReloads) {
    ClientInfo client = addClient("acme", "inst-a");
    addResource("acme", 11, "one.example.test");
    addResource("acme", 12, "two.example.test");
    // The reload signals a running master, so one has to be up before the first run.
    ASSERT_EQ(sw_.startMaster(), "");
    // Drops the call that started the master, so that calls() holds only what the run itself made.
    sw_.clearCalls();

    {
        LogCapture logs;
        EXPECT_TRUE(run(client));
        const auto& l = logs.lines();
        // Guards the fixed indexes below: an ASSERT ends the test, where EXPECT would go on and
        // read past the end.
        ASSERT_GE(l.size(), 4u);
        EXPECT_EQ(l[0], kRule);
        EXPECT_EQ(l[1], "SW VENDOR: обработка клиента acme");
        EXPECT_EQ(l[2], kRule);
        EXPECT_EQ(l[3], "✓ Клиент acme принадлежит instance 'inst-a', обрабатываю");
        for (const char* line :
             {"✓ Получено ресурсов для SW: 2", "  ✓ Конфиг solidwall-acme-11.conf изменён",
              "  ✓ Конфиг solidwall-acme-12.conf изменён",
              "→ Конфиги SW изменились, выполняю проверку и reload",
              "✓ SW nginx успешно перезагружен"})
            EXPECT_TRUE(logs.has(line)) << line << "\n" << logs.text();
        EXPECT_EQ(l.back(), "✓ Клиент acme (SW) успешно обработан");
        // Two changed files still give one test and one reload, in that order: a configuration is
        // tested before the server is told to load it.
        EXPECT_EQ(sw_.calls(),
                  (std::vector<std::string>{"solidwall-nginx -t", "solidwall-nginx -s reload"}));
    }
    for (const char* name : {"solidwall-acme-11.conf", "solidwall-acme-12.conf"}) {
        EXPECT_TRUE(fs::is_regular_file(site(name))) << name;
        // read_symlink gives the target as stored, so this checks that the link is relative and
        // has no sandbox root in it.
        EXPECT_EQ(fs::read_symlink(link(name)).string(), std::string("../site-available/") + name);
    }
    EXPECT_TRUE(fs::is_regular_file(sw_.confDir() + "/static/waf.conf"));
    EXPECT_TRUE(fs::is_regular_file(sw_.confDir() + "/static/server.conf"));
    EXPECT_FALSE(fs::exists(pendingMark("acme")));
    // The reloaded master serves the new public servers.
    for (int port : publicPorts_) EXPECT_TRUE(eventuallyAccepts(port)) << port;

    sw_.clearCalls();
    {
        // An hour later: the files carry a new time line, which alone is no change.
        LaterClock later(std::chrono::hours(1));
        LogCapture logs;
        EXPECT_TRUE(run(client));
        EXPECT_TRUE(logs.has("  ℹ Конфиг solidwall-acme-11.conf не изменился")) << logs.text();
        EXPECT_TRUE(logs.has("  ℹ Конфиг solidwall-acme-12.conf не изменился"));
        EXPECT_TRUE(logs.has("ℹ Конфиги SW не изменились, reload не требуется"));
        // Covers links and static files at once, as the messages for writing either of them
        // contain this word.
        EXPECT_FALSE(logs.contains("Создан"));
        EXPECT_EQ(sw_.calls(), std::vector<std::string>{});
    }

    // Only resource 12 changes, so 11 must be reported unchanged while the shared server is still
    // reloaded once.
    pg_->exec("UPDATE manual_info SET aliases = '[\"alias.example.test\"]' WHERE sid = 12;");
    {
        LogCapture logs;
        EXPECT_TRUE(run(client));
        EXPECT_TRUE(logs.has("  ℹ Конфиг solidwall-acme-11.conf не изменился")) << logs.text();
        EXPECT_TRUE(logs.has("  ✓ Конфиг solidwall-acme-12.conf изменён"));
        EXPECT_TRUE(logs.has("✓ SW nginx успешно перезагружен"));
        EXPECT_EQ(sw_.calls(),
                  (std::vector<std::string>{"solidwall-nginx -t", "solidwall-nginx -s reload"}));
        // Each name is followed by its www form, the alias after the main domain. The closing
        // semicolon is part of the search, so an extra name at the end would fail it.
        EXPECT_NE(readText(site("solidwall-acme-12.conf"))
                      .find("server_name two.example.test www.two.example.test alias.example.test "
                            "www.alias.example.test;"),
                  std::string::npos);
    }
}

// A new site file that the server rejects is taken back with the link this run made, so the
// files on disk stay the ones the server runs; the next run sees the change again and is refused
// again, visibly.
TEST_F(SWClientTest, RejectedNewSiteIsRemovedAndRefusedAgainEveryRun) {
    ClientInfo client = addClient("acme", "inst-a");
    // The custom text ends up in the site file, where nginx -t stops at the unknown directive.
    addResource("acme", 21, "bad.example.test", "no_such_directive on;");
    const std::string name = "solidwall-acme-21.conf";
    // The second round has to pass the same checks: had the refused file stayed, it would compare
    // unchanged there and the refusal would go unseen.
    for (int runNo = 1; runNo <= 2; ++runNo) {
        SCOPED_TRACE(runNo);
        sw_.clearCalls();
        LogCapture logs;
        EXPECT_FALSE(run(client));
        // No reload follows a refused test, which is why this case needs no master.
        EXPECT_EQ(sw_.calls(), std::vector<std::string>{"solidwall-nginx -t"});
        EXPECT_TRUE(logs.has("  ✓ Конфиг " + name + " изменён")) << logs.text();
        EXPECT_TRUE(logs.contains("unknown directive \"no_such_directive\""));
        ASSERT_GE(logs.lines().size(), 2u);
        const auto& l = logs.lines();
        EXPECT_EQ(l[l.size() - 2], "⚠ Ошибка reload SW nginx: nginx -t failed: exit status 1");
        EXPECT_EQ(l.back(),
                  "  ↩ Конфигурация клиента acme отклонена тестом, восстановлены файлы: [" +
                      site(name) + " " + link(name) + "]");
        EXPECT_FALSE(logs.contains("успешно обработан"));
        // symlink_status looks at the path itself; plain exists follows links and would miss a
        // dangling one.
        EXPECT_FALSE(fs::exists(fs::symlink_status(site(name))));
        EXPECT_FALSE(fs::exists(fs::symlink_status(link(name))));
        EXPECT_FALSE(fs::exists(site(name) + ".tmp"));
        // Taken back, the change waits for nothing.
        EXPECT_FALSE(fs::exists(pendingMark("acme")));
    }
    // Run directly, the test shows that what is left on disk is a configuration the server
    // accepts.
    EXPECT_FALSE(sw_.testConfig().error);
}

// A changed site file that the server rejects gets its previous bytes back; its link stays.
TEST_F(SWClientTest, RejectedChangeOfAnExistingSitePutsTheOldFileBack) {
    ClientInfo client = addClient("acme", "inst-a");
    addResource("acme", 71, "kept.example.test");
    const std::string name = "solidwall-acme-71.conf";
    ASSERT_EQ(sw_.startMaster(), "");
    ASSERT_TRUE(run(client));
    // Kept whole, time line included, for the comparison with the restored file.
    const std::string before = readText(site(name));
    ::chmod(site(name).c_str(), 0640);

    pg_->exec(
        "UPDATE apps_settings SET server_nginx_custom = 'no_such_directive on;' WHERE "
        "l7resourceid = 71;");
    sw_.clearCalls();
    {
        LogCapture logs;
        EXPECT_FALSE(run(client));
        // The link existed before this run, so only the site file was put back.
        EXPECT_EQ(logs.lines().back(),
                  "  ↩ Конфигурация клиента acme отклонена тестом, восстановлены файлы: [" +
                      site(name) + "]");
    }
    EXPECT_EQ(sw_.calls(), std::vector<std::string>{"solidwall-nginx -t"});
    EXPECT_EQ(readText(site(name)), before);
    struct stat sb {};
    ASSERT_EQ(::stat(site(name).c_str(), &sb), 0);
    // The mode was changed by hand to 0640 before the refused run, so a restore that made the file
    // anew with default rights would show here. The mask 07777 removes the file type bits from
    // st_mode.
    EXPECT_EQ(sb.st_mode & 07777, 0640u);
    EXPECT_EQ(fs::read_symlink(link(name)).string(), "../site-available/" + name);
    EXPECT_FALSE(sw_.testConfig().error);

    // Nothing stays pending: with the operator's text taken back, the next run has nothing to do.
    EXPECT_FALSE(fs::exists(pendingMark("acme")));
    // Taking the text back renders the site as first installed, so the restored file compares
    // unchanged and no test or reload is due.
    pg_->exec("UPDATE apps_settings SET server_nginx_custom = NULL WHERE l7resourceid = 71;");
    sw_.clearCalls();
    {
        LogCapture logs;
        EXPECT_TRUE(run(client));
        EXPECT_TRUE(logs.has("ℹ Конфиги SW не изменились, reload не требуется")) << logs.text();
    }
    EXPECT_EQ(sw_.calls(), std::vector<std::string>{});
}

// A change whose reload failed is loaded by the next run, although its files then compare
// unchanged; a refused test in between takes back only its own change and leaves the earlier
// one pending.
TEST_F(SWClientTest, ChangeLeftUnloadedIsTestedAndReloadedByTheNextRun) {
    ClientInfo client = addClient("acme", "inst-a");
    addResource("acme", 81, "late.example.test");
    const std::string name = "solidwall-acme-81.conf";
    const std::string pendingLine =
        "→ Изменения SW ещё не загружены сервером, выполняю проверку и reload";
    {
        // No master runs: the reload fails.
        LogCapture logs;
        EXPECT_FALSE(run(client));
        EXPECT_TRUE(logs.has("⚠ Ошибка reload SW nginx: nginx -s reload failed: exit status 1"))
            << logs.text();
    }
    // The test passed and only the reload failed, so the new files stay in place and the mark
    // records that they wait.
    EXPECT_TRUE(fs::is_regular_file(pendingMark("acme")));
    const std::string installed = readText(site(name));
    ASSERT_EQ(sw_.startMaster(), "");

    // A second, broken resource is added while 81 is still pending. The refused run may take back
    // only the files of 82; 81 and its mark stay for the next run.
    addResource("acme", 82, "broken.example.test", "no_such_directive on;");
    sw_.clearCalls();
    {
        LogCapture logs;
        EXPECT_FALSE(run(client));
        EXPECT_EQ(logs.lines().back(),
                  "  ↩ Конфигурация клиента acme отклонена тестом, восстановлены файлы: [" +
                      site("solidwall-acme-82.conf") + " " + link("solidwall-acme-82.conf") + "]")
            << logs.text();
    }
    EXPECT_EQ(sw_.calls(), std::vector<std::string>{"solidwall-nginx -t"});
    EXPECT_TRUE(fs::is_regular_file(pendingMark("acme")));

    // With the broken resource gone, site 81 compares unchanged, so the mark alone has to bring
    // about the test and the reload.
    pg_->exec("DELETE FROM apps_settings WHERE l7resourceid = 82;");
    sw_.clearCalls();
    {
        LogCapture logs;
        EXPECT_TRUE(run(client));
        EXPECT_TRUE(logs.has("  ℹ Конфиг " + name + " не изменился")) << logs.text();
        EXPECT_TRUE(logs.has(pendingLine));
        EXPECT_FALSE(logs.has("→ Конфиги SW изменились, выполняю проверку и reload"));
        EXPECT_TRUE(logs.has("✓ SW nginx успешно перезагружен"));
    }
    EXPECT_EQ(sw_.calls(),
              (std::vector<std::string>{"solidwall-nginx -t", "solidwall-nginx -s reload"}));
    EXPECT_FALSE(fs::exists(pendingMark("acme")));
    EXPECT_EQ(readText(site(name)).substr(0, 20), installed.substr(0, 20));

    // Loaded: the next run is idle again.
    sw_.clearCalls();
    {
        LogCapture logs;
        EXPECT_TRUE(run(client));
        EXPECT_TRUE(logs.has("ℹ Конфиги SW не изменились, reload не требуется")) << logs.text();
        EXPECT_FALSE(logs.has(pendingLine));
    }
    EXPECT_EQ(sw_.calls(), std::vector<std::string>{});
}

// A link or a static include written again takes effect only at a reload: the run that writes
// it tests and reloads, and the run after it is idle.
TEST_F(SWClientTest, RewrittenLinkOrStaticFileIsReloaded) {
    // One file to delete and the log line expected when the next run writes it again.
    struct Case {
        const char* name;
        std::string victim;
        std::string wantLine;
    };
    const std::string waf = sw_.confDir() + "/static/waf.conf";
    const std::string server = sw_.confDir() + "/static/server.conf";
    const std::vector<Case> cases = {
        {"link", link("solidwall-acme-91.conf"), "  ✓ Создан симлинк в site-enabled"},
        {"waf.conf", waf, "✓ Создан файл: " + waf},
        {"server.conf", server, "✓ Создан файл: " + server},
    };
    ClientInfo client = addClient("acme", "inst-a");
    addResource("acme", 91, "again.example.test");
    ASSERT_EQ(sw_.startMaster(), "");
    ASSERT_TRUE(run(client));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string& victim = c.victim;
        // fs::remove deletes a link and not its target, and its true result shows that the file
        // was there to delete.
        ASSERT_TRUE(fs::remove(victim));
        sw_.clearCalls();
        {
            LogCapture logs;
            EXPECT_TRUE(run(client));
            EXPECT_TRUE(logs.has(c.wantLine)) << logs.text();
            // The site file itself compares unchanged, so the run reports an unloaded change and
            // not a changed config.
            EXPECT_TRUE(
                logs.has("→ Изменения SW ещё не загружены сервером, выполняю проверку и reload"));
        }
        EXPECT_TRUE(fs::exists(fs::symlink_status(victim)));
        EXPECT_EQ(sw_.calls(),
                  (std::vector<std::string>{"solidwall-nginx -t", "solidwall-nginx -s reload"}));
        EXPECT_FALSE(fs::exists(pendingMark("acme")));
        // Each case ends with an idle run, so the next one starts from a fully loaded state.
        sw_.clearCalls();
        EXPECT_TRUE(run(client));
        EXPECT_EQ(sw_.calls(), std::vector<std::string>{});
    }
}

// All sw clients share one server: one client's refused text must not block the others.
TEST_F(SWClientTest, OneClientsRefusedTextDoesNotBlockAnother) {
    ClientInfo alpha = addClient("alpha", "inst-a");
    ClientInfo beta = addClient("beta", "inst-a");
    addResource("beta", 62, "beta.example.test");
    ASSERT_EQ(sw_.startMaster(), "");
    ASSERT_TRUE(run(beta));

    addResource("alpha", 61, "alpha.example.test", "no_such_directive on;");
    pg_->exec("UPDATE manual_info SET aliases = '[\"more.beta.example.test\"]' WHERE sid = 62;");
    sw_.clearCalls();
    {
        LogCapture logs;
        // Alpha goes first: were its refused file left in place, beta's nginx -t, which tests the
        // whole configuration, would fail as well.
        EXPECT_FALSE(run(alpha));
        EXPECT_TRUE(logs.lines().back().starts_with(
            "  ↩ Конфигурация клиента alpha отклонена тестом, восстановлены файлы: ["))
            << logs.text();
    }
    EXPECT_FALSE(fs::exists(site("solidwall-alpha-61.conf")));
    {
        LogCapture logs;
        EXPECT_TRUE(run(beta));
        EXPECT_TRUE(logs.has("✓ SW nginx успешно перезагружен")) << logs.text();
    }
    // Alpha's refused test, then beta's test and reload.
    EXPECT_EQ(sw_.calls(), (std::vector<std::string>{"solidwall-nginx -t", "solidwall-nginx -t",
                                                     "solidwall-nginx -s reload"}));
    EXPECT_NE(readText(site("solidwall-beta-62.conf")).find("more.beta.example.test"),
              std::string::npos);

    // The next run: alpha is refused again, beta has nothing to do.
    sw_.clearCalls();
    {
        LogCapture logs;
        EXPECT_FALSE(run(alpha));
        EXPECT_TRUE(logs.contains("отклонена тестом")) << logs.text();
    }
    {
        LogCapture logs;
        EXPECT_TRUE(run(beta));
        EXPECT_TRUE(logs.has("ℹ Конфиги SW не изменились, reload не требуется")) << logs.text();
    }
    EXPECT_EQ(sw_.calls(), std::vector<std::string>{"solidwall-nginx -t"});
    EXPECT_FALSE(sw_.testConfig().error);
}

TEST_F(SWClientTest, ClientOfAnotherHostIsSkippedAndKeepsItsFiles) {
    // inst-b belongs to waf-2, while run works as waf-1.
    ClientInfo client = addClient("moved", "inst-b");
    addResource("moved", 31, "moved.example.test");
    const std::string name = "solidwall-moved-31.conf";
    // Made by hand, since a run for this client writes nothing. The short text differs from a
    // rendered site, so a rewrite would be noticed.
    std::ofstream(site(name)) << "# from an earlier run\n";
    fs::create_symlink("../site-available/" + name, link(name));

    LogCapture logs;
    EXPECT_FALSE(run(client));
    // The whole log is compared, so nothing else may be reported after the client is skipped.
    EXPECT_EQ(logs.lines(),
              (std::vector<std::string>{
                  kRule, "SW VENDOR: обработка клиента moved", kRule,
                  "⚠ Клиент moved должен быть на instance 'inst-b', текущий хост 'waf-1' не "
                  "принадлежит этому instance",
                  "  SW не поддерживает автоматическую миграцию, пропускаем"}));
    EXPECT_EQ(readText(site(name)), "# from an earlier run\n");
    EXPECT_EQ(fs::read_symlink(link(name)).string(), "../site-available/" + name);
    EXPECT_FALSE(fs::exists(sw_.confDir() + "/static"));
    EXPECT_EQ(sw_.calls(), std::vector<std::string>{});
}

// A client bound to no instance is processed on any host; its unsafe title characters become
// underscores in the file name. With no master running, the reload fails and the client counts
// as not processed.
TEST_F(SWClientTest, UnboundClientWithUnsafeTitleAndFailedReload) {
    ClientInfo client = addClient("a/b:c", "");
    addResource("a/b:c", 12, "abc.example.test");
    LogCapture logs;
    EXPECT_FALSE(run(client));
    EXPECT_TRUE(logs.has("ℹ Клиент a/b:c не привязан к конкретному instance, обрабатываю"))
        << logs.text();
    // Both '/' and ':' are replaced; a slash left in would make the name a path into another
    // directory.
    EXPECT_TRUE(fs::is_regular_file(site("solidwall-a_b_c-12.conf")));
    EXPECT_EQ(fs::read_symlink(link("solidwall-a_b_c-12.conf")).string(),
              "../site-available/solidwall-a_b_c-12.conf");
    EXPECT_TRUE(logs.has("⚠ Ошибка reload SW nginx: nginx -s reload failed: exit status 1"));
    EXPECT_TRUE(logs.contains("  ✗ Ошибка reload:\n"));
    // One word rules out both success lines, that of the reload and that of the client.
    EXPECT_FALSE(logs.contains("успешно"));
    EXPECT_EQ(sw_.calls(),
              (std::vector<std::string>{"solidwall-nginx -t", "solidwall-nginx -s reload"}));
}

TEST_F(SWClientTest, SkippedBeforeAnyFileIsWritten) {
    // prepare spoils one condition after the usual rows are in place; wantLast is the beginning of
    // the last log line.
    struct Case {
        const char* name;
        std::function<void(PgSandbox&)> prepare;
        std::string wantLast;
    };
    std::vector<Case> cases = {
        {"instance of another host", [](PgSandbox& pg) { pg.exec("DELETE FROM instances_new;"); },
         "  SW не поддерживает автоматическую миграцию, пропускаем"},
        {"no resource with data",
         [](PgSandbox& pg) { pg.exec("UPDATE apps_settings SET waf_enabled = false;"); },
         "⚠ Нет ресурсов с данными для клиента acme, пропускаем"},
        {"manual entry missing", [](PgSandbox& pg) { pg.exec("DELETE FROM manual_info;"); },
         "⚠ Нет ресурсов с данными для клиента acme, пропускаем"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases alter whole tables and add the same client and id again, so each needs a
        // database of its own.
        freshInventory();
        ClientInfo client = addClient("acme", "inst-a");
        addResource("acme", 41, "skip.example.test");
        c.prepare(*pg_);
        LogCapture logs;
        EXPECT_FALSE(run(client));
        ASSERT_FALSE(logs.lines().empty());
        EXPECT_TRUE(logs.lines().back().starts_with(c.wantLast)) << logs.text();
        EXPECT_FALSE(fs::exists(site("solidwall-acme-41.conf")));
        EXPECT_FALSE(fs::exists(sw_.confDir() + "/static"));
        EXPECT_EQ(sw_.calls(), std::vector<std::string>{});
    }
}

// One resource that cannot be written does not stop the others, nor the reload.
TEST_F(SWClientTest, FailedResourceLeavesTheOthersAndTheResult) {
    ClientInfo client = addClient("acme", "inst-a");
    addResource("acme", 51, "first.example.test");
    addResource("acme", 52, "second.example.test");
    addResource("acme", 53, "third.example.test");
    // A directory in the place of the site file: renaming the finished .tmp file over it fails
    // with EISDIR, while writing the .tmp itself works.
    fs::create_directories(site("solidwall-acme-52.conf") + "/in-the-way");
    ASSERT_EQ(sw_.startMaster(), "");
    sw_.clearCalls();

    LogCapture logs;
    // The result stays true although one resource failed, as the others were written and loaded.
    EXPECT_TRUE(run(client));
    const std::string path = site("solidwall-acme-52.conf");
    EXPECT_TRUE(logs.has("⚠ Ошибка генерации конфига для l7ResourceID 52: замена конфига: rename " +
                         path + ".tmp " + path + ": is a directory"))
        << logs.text();
    // One resource before the failed one and one after it, so the work is shown to go on past the
    // error.
    EXPECT_TRUE(fs::is_regular_file(site("solidwall-acme-51.conf")));
    EXPECT_TRUE(fs::is_regular_file(site("solidwall-acme-53.conf")));
    EXPECT_TRUE(logs.has("✓ SW nginx успешно перезагружен"));
    EXPECT_EQ(logs.lines().back(), "✓ Клиент acme (SW) успешно обработан");
    EXPECT_EQ(sw_.calls(),
              (std::vector<std::string>{"solidwall-nginx -t", "solidwall-nginx -s reload"}));
}

}  // namespace
}  // namespace kvar
