// Whole runs of the kvar-main binary in a sandbox root against the test database.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/binary_run.h"
#include "support/docker_standins.h"
#include "support/inventory_rows.h"
#include "support/pg_sandbox.h"
#include "support/text_files.h"

namespace kvar {
namespace {

namespace fs = std::filesystem;
using testing::BinaryRun;
using testing::PgSandbox;
using testing::readText;
using testing::SandboxRoot;

class DriverE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!PgSandbox::available()) GTEST_SKIP() << "no test database";
        pg_ = std::make_unique<PgSandbox>();
        host_ = testing::currentHostname();
    }
    BinaryRun run() {
        return testing::runKvarMain(root_.path(), testing::withClosedAPI(pg_->env()));
    }
    std::string lockPath() const { return root_.at("/var/lock/kvar-main.lock"); }
    // Holds the kernel's lock on the lock file as a live pass does, until the descriptor closes.
    int holdLock() const {
        int fd = ::open(lockPath().c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        return fd;
    }

    SandboxRoot root_;
    std::unique_ptr<PgSandbox> pg_;
    std::string host_;
};

// A live pass holds the kernel's lock on the file: the next start stops and leaves it alone.
TEST_F(DriverE2E, LockHeldByALivePassStopsTheRunUntouched) {
    std::ofstream(lockPath()) << "12345\n";
    fs::last_write_time(lockPath(), fs::file_time_type::clock::now() - std::chrono::hours(1));
    auto before = fs::last_write_time(lockPath());
    int held = holdLock();
    BinaryRun r = run();
    ::close(held);
    EXPECT_EQ(r.exitCode, 1);
    ASSERT_EQ(r.lines.size(), 1u) << r.stderrText;
    EXPECT_EQ(r.lines[0], "❌ Программа уже запущена! Lock файл существует: " + lockPath());
    EXPECT_EQ(readText(lockPath()), "12345\n");
    EXPECT_EQ(fs::last_write_time(lockPath()), before);
}

// A lock file that no process holds was left by a dead one (killed, or a fatal stop): the next
// pass takes it over, says whose it was, and runs.
TEST_F(DriverE2E, LockFileOfADeadProcessIsTakenOver) {
    pg_->exec("INSERT INTO instances_new VALUES ('" + host_ + "', 'i1')");
    struct Case {
        const char* name;
        std::string content;
        std::string wantPid;
    };
    const std::vector<Case> cases = {
        {"identifier", "12345\n", "12345"},
        {"empty file", "", "неизвестен"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(lockPath()) << c.content;
        BinaryRun r = run();
        EXPECT_EQ(r.exitCode, 0) << r.stderrText;
        ASSERT_GE(r.lines.size(), 2u) << r.stderrText;
        EXPECT_EQ(r.lines[0], "⚠ Lock файл " + lockPath() +
                                  " оставлен завершившимся процессом (PID: " + c.wantPid +
                                  "), захватываю его");
        EXPECT_TRUE(r.lines[1].starts_with("✓ Lock файл создан: " + lockPath() + " (PID: "))
            << r.lines[1];
        EXPECT_EQ(r.lines.back(), "✓ Lock файл удален");
        EXPECT_FALSE(fs::exists(lockPath()));
    }
}

TEST_F(DriverE2E, HostWithoutInstanceStopsAfterConnecting) {
    pg_->exec("INSERT INTO instances_new VALUES ('some-other-host', 'i1')");
    BinaryRun r = run();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.has("Успешное подключение к первичной БД: " + PgSandbox::host())) << r.stderrText;
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines.back(), "Ошибка получения instances для hostname " + host_ +
                                  ": instances не найдены для hostname " + host_);
    // The lock stays behind with the dead run's identifier.
    ASSERT_TRUE(fs::exists(lockPath()));
    std::string pid = readText(lockPath());
    EXPECT_FALSE(pid.empty());
    EXPECT_EQ(pid.back(), '\n');
    EXPECT_EQ(fs::status(lockPath()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(DriverE2E, NoDatabaseStopsTheRunAndTheNextTakesItsLockOver) {
    auto env = pg_->env();
    for (auto& [k, v] : env)
        if (k == "PRIMARY_DB_HOST" || k == "SECONDARY_DB_HOST") v = "127.0.0.2";
    BinaryRun r = testing::runKvarMain(root_.path(), testing::withClosedAPI(env));
    EXPECT_EQ(r.exitCode, 1);
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines.back().rfind("Ошибка подключения к вторичной БД: ", 0), 0u) << r.stderrText;
    ASSERT_TRUE(fs::exists(lockPath()));
    std::string deadPid = readText(lockPath());
    ASSERT_TRUE(deadPid.ends_with("\n"));
    deadPid.pop_back();
    // The next start, with the database back, takes the dead run's lock over.
    pg_->exec("INSERT INTO instances_new VALUES ('" + host_ + "', 'i1')");
    BinaryRun again = run();
    EXPECT_EQ(again.exitCode, 0) << again.stderrText;
    ASSERT_FALSE(again.lines.empty());
    EXPECT_EQ(again.lines[0], "⚠ Lock файл " + lockPath() +
                                  " оставлен завершившимся процессом (PID: " + deadPid +
                                  "), захватываю его");
    EXPECT_FALSE(fs::exists(lockPath()));
}

TEST_F(DriverE2E, FinishedRunCountsClientsAndRemovesTheLock) {
    // Three clients that all count: no resource rows, an unknown vendor, and an "sw" client
    // decided by its second row (the first has no vendor). One client of another instance.
    pg_->exec(
        "INSERT INTO instances_new VALUES ('" + host_ + "', 'i1'), ('" + host_ +
        "', 'i2');"
        "INSERT INTO client_info VALUES (1, NULL, 'empty', NULL, 'i1'), (1, NULL, 'odd', NULL, "
        "'i1'),"
        " (1, NULL, 'mixed', NULL, 'i1');"
        "INSERT INTO apps_settings (l7resourceid, waf_enabled, waf_vendor, client_title) VALUES"
        " (1, true, 'kvar-2', 'odd'), (2, true, NULL, 'mixed'), (3, true, '  SW ', 'mixed'),"
        " (4, true, 'kvar', 'mixed');"
        "INSERT INTO ips VALUES (1, '{}', '{}');");
    BinaryRun r = run();
    EXPECT_EQ(r.exitCode, 0) << r.stderrText;
    EXPECT_TRUE(r.has("Instances для хоста (2): i1, i2"));
    EXPECT_TRUE(r.has("Найдено клиентов для instance i1: 3"));
    EXPECT_TRUE(r.has("Нет активных клиентов для instance i2"));
    EXPECT_TRUE(r.has("⚠ Нет apps_settings для клиента empty, пропускаем"));
    int odd = r.indexOf("⚠ Неизвестный или не указан waf_vendor для клиента odd, пропускаем");
    ASSERT_GE(odd, 1);
    EXPECT_EQ(r.lines[odd - 1], "WAF Vendor: ");
    EXPECT_EQ(r.lines[odd + 1],
              "  Ожидается: 'kvar' или 'sw' в поле waf_vendor таблицы apps_settings");
    int mixed = r.indexOf("--- Обработка клиента: mixed (instance: i1) ---");
    ASSERT_GE(mixed, 0);
    EXPECT_EQ(r.lines[mixed + 1], "WAF Vendor: sw");
    int total = r.indexOf("Всего обработано клиентов: 3 (на 2 instance)");
    ASSERT_GE(total, 1);
    EXPECT_EQ(r.lines[total - 1], "");
    ASSERT_GE(r.lines.size(), 3u);
    EXPECT_EQ(r.lines[r.lines.size() - 3], "");
    EXPECT_EQ(r.lines[r.lines.size() - 2], "=== Программа завершена успешно ===");
    EXPECT_EQ(r.lines.back(), "✓ Lock файл удален");
    EXPECT_FALSE(fs::exists(lockPath()));
    // The front drain check reads the settings and connects again.
    int drain = r.indexOf("--- Проверка отложенных удалений Angie конфигов ---");
    EXPECT_GT(drain, total);
}

TEST_F(DriverE2E, NoClientsAnywhere) {
    pg_->exec("INSERT INTO instances_new VALUES ('" + host_ + "', 'solo')");
    BinaryRun r = run();
    EXPECT_EQ(r.exitCode, 0) << r.stderrText;
    EXPECT_TRUE(r.has("Instance для хоста: solo"));
    // ips has no row 1: default networks, with the env file line once more.
    EXPECT_TRUE(r.has("  Используются значения по умолчанию"));
    EXPECT_TRUE(r.has("Нет активных клиентов для обработки на текущем хосте"));
    EXPECT_FALSE(fs::exists(lockPath()));
}

TEST_F(DriverE2E, SettingsComeFromTheEnvFileWhenTheEnvironmentLacksThem) {
    pg_->exec("INSERT INTO instances_new VALUES ('" + host_ +
              "', 'solo'); INSERT INTO ips VALUES (1, NULL, NULL)");
    std::string file;
    for (const auto& [k, v] : pg_->env()) file += "export " + k + "=\"" + v + "\"\n";
    file += "API_TOKEN: 'secret-token-value'\n";
    file += "API_BASE_URL=" + std::string(testing::kClosedLocalAPIURL) + "\n";
    std::ofstream(root_.at("/etc/tirel/tirel.env")) << file;
    BinaryRun r = testing::runKvarMain(root_.path(), {{"KVAR_TIME_SCALE", "0.001"}});
    EXPECT_EQ(r.exitCode, 0) << r.stderrText;
    EXPECT_TRUE(r.has("✓ Загружен файл конфигурации: " + root_.at("/etc/tirel/tirel.env")));
    EXPECT_TRUE(r.has("  - WAF Networks: 0 сетей"));
    EXPECT_FALSE(r.has("⚠ API_TOKEN не установлен в " + root_.at("/etc/tirel/tirel.env")));
    EXPECT_EQ(r.stderrText.find("secret-token-value"), std::string::npos);
    EXPECT_EQ(r.stderrText.find(PgSandbox::password()), std::string::npos);
}

// The only argument is --plan; anything else, and a KVAR_PLAN other than 1 or 0, is refused
// with the usage text and status 64 (EX_USAGE, neither a pass's 0 or 1 nor a plan's 2) before
// anything runs, in a pass and in a plan alike: no lock, no log, nothing on stdout.
TEST_F(DriverE2E, AnythingButPlanIsRefusedBeforeTheRun) {
    struct Case {
        std::vector<std::string> args;
        std::string plan;  // KVAR_PLAN, empty for none
    } cases[] = {
        {{"--dry-run"}, ""},
        {{"plan"}, ""},
        {{"--plan", "--plan"}, ""},
        {{"--plan", "x"}, ""},
        {{"-p"}, ""},
        {{}, "yes"},
        {{"--plan"}, "true"},
        {{}, "true"},
        {{"stray"}, "1"},
        {{"--plan"}, "0 "},
        {{"--json"}, ""},
        {{"--json"}, "0"},
        {{"--plan", "--json", "--json"}, ""},
        {{}, "JSON"},
        {{"--watch", "--watch"}, ""},
        {{"--watch", "--plan"}, ""},
        {{"--watch"}, "1"},
        {{"--watch", "--json"}, ""},
    };
    for (const Case& c : cases) {
        auto env = testing::withClosedAPI(pg_->env());
        if (!c.plan.empty()) env.emplace_back("KVAR_PLAN", c.plan);
        BinaryRun r = testing::runKvarMain(root_.path(), env, "", c.args);
        std::string what = ::testing::PrintToString(c.args) + " KVAR_PLAN=" + c.plan;
        EXPECT_EQ(r.exitCode, 64) << what;
        EXPECT_EQ(r.stderrText.rfind("usage: kvar-main [--plan [--json] | --watch]\n", 0), 0u)
            << what << r.stderrText;
        EXPECT_EQ(r.stderrText.find("Lock"), std::string::npos) << what;
        EXPECT_EQ(r.stdoutText, "") << what;
        EXPECT_FALSE(fs::exists(lockPath())) << what;
    }
}

// A plan neither takes nor minds the host lock, so it never holds back a pass and runs while
// one does; it writes no metrics. Both ways of asking for it.
TEST_F(DriverE2E, PlanRunsBesideAPassWithoutLockOrMetrics) {
    pg_->exec("INSERT INTO instances_new VALUES ('" + host_ + "', 'solo')");
    fs::create_directories(root_.at("/metrics"));
    std::ofstream(lockPath()) << "12345\n";
    auto stamp = fs::last_write_time(lockPath());
    int held = holdLock();
    auto env = testing::withClosedAPI(pg_->env());
    env.emplace_back("METRICS_DIR", "/metrics");
    for (bool byEnv : {false, true}) {
        auto withPlan = env;
        if (byEnv) withPlan.emplace_back("KVAR_PLAN", "1");
        BinaryRun r = testing::runKvarMain(
            root_.path(), withPlan, "",
            byEnv ? std::vector<std::string>{} : std::vector<std::string>{"--plan"});
        EXPECT_EQ(r.exitCode, 0) << r.stderrText;
        EXPECT_EQ(r.stdoutText, "plan: nothing would change\n");
        // Every line says it is a plan's.
        ASSERT_FALSE(r.lines.empty());
        EXPECT_EQ(
            r.lines.front(),
            "[план] ℹ Lock не берётся: файлы и команды записываются в план, хост не меняется");
        EXPECT_TRUE(r.has("[план] === Программа завершена успешно ===")) << r.stderrText;
        for (const std::string& line : r.lines) {
            if (!line.empty()) {
                EXPECT_EQ(line.rfind("[план] ", 0), 0u) << line;
            }
        }
        EXPECT_FALSE(r.has("[план] ✓ Lock файл удален"));
        EXPECT_EQ(readText(lockPath()), "12345\n");
        EXPECT_EQ(fs::last_write_time(lockPath()), stamp);
        EXPECT_TRUE(fs::is_empty(root_.at("/metrics")));
    }
    // KVAR_PLAN=0 is a pass, which the lock stops.
    env.emplace_back("KVAR_PLAN", "0");
    EXPECT_EQ(testing::runKvarMain(root_.path(), env).exitCode, 1);
    ::close(held);
}

// Every way of asking for the JSON plan prints the same document, here of a plan with nothing
// to do, with the text plan's status.
TEST_F(DriverE2E, PlanAsJSONEveryWay) {
    pg_->exec("INSERT INTO instances_new VALUES ('" + host_ + "', 'solo')");
    struct Case {
        std::vector<std::string> args;
        std::string plan;
    } cases[] = {{{"--plan", "--json"}, ""},
                 {{"--json", "--plan"}, ""},
                 {{}, "json"},
                 {{"--json"}, "1"},
                 {{"--plan", "--json"}, "0"}};
    for (const Case& c : cases) {
        auto env = testing::withClosedAPI(pg_->env());
        if (!c.plan.empty()) env.emplace_back("KVAR_PLAN", c.plan);
        BinaryRun r = testing::runKvarMain(root_.path(), env, "", c.args);
        std::string what = ::testing::PrintToString(c.args) + " KVAR_PLAN=" + c.plan;
        EXPECT_EQ(r.exitCode, 0) << what << r.stderrText;
        EXPECT_EQ(
            r.stdoutText,
            "{\n  \"files\": [],\n  \"commands\": [],\n  \"drainSteps\": [],\n  \"errors\": [],\n"
            "  \"counts\": {\n    \"files\": 0,\n    \"commands\": 0\n  },\n"
            "  \"summary\": \"plan: nothing would change\",\n  \"exitStatus\": 0\n}\n")
            << what;
    }
}

// A plan that fails where a pass would (no database) exits 1, prints no plan and leaves no
// lock behind.
TEST_F(DriverE2E, PlanFailingAsAPassWouldExitsOne) {
    auto env = pg_->env();
    for (auto& [k, v] : env)
        if (k == "PRIMARY_DB_HOST" || k == "SECONDARY_DB_HOST") v = "127.0.0.2";
    BinaryRun r = testing::runKvarMain(root_.path(), testing::withClosedAPI(env), "", {"--plan"});
    EXPECT_EQ(r.exitCode, 1);
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines.back().rfind("[план] Ошибка подключения к вторичной БД: ", 0), 0u)
        << r.stderrText;
    EXPECT_EQ(r.stdoutText, "");
    EXPECT_FALSE(fs::exists(lockPath()));
}

// A hung engine holds the pass for one command's time-out, not for as long as it hangs: the
// `docker ps` that never answers is stopped (the stand-in sleeps an hour), the log says so, the
// engine is not asked again in the pass, and the pass goes on as after a failed listing.
TEST_F(DriverE2E, HungDockerIsStoppedAtItsTimeout) {
    pg_->exec(testing::thisHostRows() +
              testing::acmeClientRows("kvar://agent:e2e-secret@hub.example.test/acme"));
    testing::DockerStandins standins(root_.path());
    auto env = testing::withClosedAPI(pg_->env());
    env.emplace_back("KVAR_TIMEOUT_SCALE", "0.02");  // a minute is 1.2 s
    env.emplace_back("KVAR_STANDIN_HANG", "ps-a:*");
    auto start = std::chrono::steady_clock::now();
    BinaryRun r = testing::runKvarMain(root_.path(), env, testing::DockerStandins::standinDir());
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    EXPECT_EQ(r.exitCode, 0) << r.stderrText;
    int stopped = r.indexOf(
        "⚠ Команда не завершилась за 1.2 с, останавливаю её (SIGTERM): docker ps -a --format "
        "'{{.Names}}\t{{.State}}'");
    ASSERT_GE(stopped, 0) << r.stderrText;
    EXPECT_EQ(r.lines[stopped + 1],
              "⚠ Docker Engine не ответил на docker ps: до конца прохода контейнеры не "
              "запрашиваются");
    EXPECT_EQ(standins.countCalls(testing::kStatusListing), 1);
    EXPECT_EQ(r.lines.back(), "✓ Lock файл удален");
    // One time-out and the rest of the pass, nowhere near the stand-in's hour.
    EXPECT_LT(took, 60) << r.stderrText;
}

// A locked inventory table holds the pass for one query's time-out (30 s, scaled to 1.5 s), not
// until the lock goes (here only after the run): the query fails with the time-out and the pass
// goes on as after any failed query.
TEST_F(DriverE2E, LockedInventoryTableHoldsThePassOneQueryTimeout) {
    pg_->exec(testing::thisHostRows() +
              testing::acmeClientRows("kvar://agent:e2e-secret@hub.example.test/acme"));
    Database holder = pg_->lockTable("client_info");
    auto env = testing::withClosedAPI(pg_->env());
    env.emplace_back("KVAR_TIMEOUT_SCALE", "0.05");
    auto start = std::chrono::steady_clock::now();
    BinaryRun r = testing::runKvarMain(root_.path(), env, testing::DockerStandins::standinDir());
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    EXPECT_EQ(r.exitCode, 0) << r.stderrText;
    EXPECT_TRUE(
        r.has("⚠ Ошибка получения клиентов для instance i1: ошибка выполнения запроса: "
              "запрос прерван: превышено время ожидания 1.5 с"))
        << r.stderrText;
    EXPECT_EQ(r.lines.back(), "✓ Lock файл удален");
    EXPECT_LT(took, 60) << r.stderrText;
}

}  // namespace
}  // namespace kvar
