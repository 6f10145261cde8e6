// Whole runs of kvar-main for a container-vendor client: the real binary in a sandbox root, the
// test database with manual resource rows, a private Docker Engine with the test image (Debian's
// nginx standing for the vendor's proxy), the recording docker and docker-compose and the
// systemctl stand-in first on PATH. What the engine did is read from the engine itself. Waits
// of the program are scaled down to milliseconds; the engine's own are real.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "core/format.h"
#include "e2e/kvar_binary_fixture.h"
#include "ports/saved_ports.h"
#include "support/binary_run.h"
#include "support/docker_engine.h"
#include "support/docker_standins.h"
#include "support/inventory_rows.h"
#include "support/loopback.h"
#include "support/pg_sandbox.h"
#include "support/text_files.h"
#include "support/tree_snapshot.h"

namespace kvar {
namespace {

INSTANTIATE_TEST_SUITE_P(StatusWays, KvarBothWays, ::testing::ValuesIn(testing::kStatusWays),
                         testing::statusWayName);

TEST_P(KvarBothWays, NewClientStartsBothProbesPortsReloadsOnceThenIdles) {
    BinaryRun first = run();
    EXPECT_TRUE(first.has("Клиент acme успешно обработан")) << first.stderrText;
    // The connection string goes into the container files, never into the log.
    EXPECT_EQ(first.stderrText.find("e2e-secret"), std::string::npos);
    EXPECT_TRUE(first.has("KVAR Config: установлен (скрыт для безопасности)"));
    EXPECT_TRUE(first.has("✓ Клиент acme принадлежит instance 'i1', обрабатываю"));
    for (int n = 1; n <= 2; ++n) {
        EXPECT_TRUE(fs::is_regular_file(compose(n)));
        EXPECT_TRUE(fs::is_regular_file(resourceFile(n, 101)));
        EXPECT_TRUE(fs::is_regular_file(resourceFile(n, 102)));
        EXPECT_TRUE(first.has(strf("  Запуск нового контейнера acme-kvar-agent%03d", n)));
        EXPECT_TRUE(first.has(strf("  ✓ Контейнер acme-kvar-agent%03d успешно запущен", n)));
        EXPECT_EQ(engine_->containerState(name(n)), "running");
        // The container runs the files the program wrote.
        EXPECT_EQ(engine_->fileInContainer(name(n), "/opt/kvar/conf/conf.d/acme_101.conf"),
                  readText(resourceFile(n, 101)));
    }
    EXPECT_EQ(actions(), (std::vector<std::string>{"docker-compose -f " + compose(1) + " up -d",
                                                   "docker-compose -f " + compose(2) + " up -d"}));
    std::vector<LocalPort> ports = localPorts();
    ASSERT_EQ(ports.size(), 8u);
    for (const LocalPort& p : ports) EXPECT_TRUE(testing::acceptsOnLoopback(p.local)) << p.local;
    int probeLine = first.indexOf(
        "  → Конфиг Angie изменился, проверяем готовность контейнеров "
        "перед reload");
    ASSERT_GE(probeLine, 0) << first.stderrText;
    EXPECT_GT(probeLine, first.indexOf("  Проверка лишних контейнеров для acme"));
    EXPECT_TRUE(first.has("  → Портов готово: 8/8"));
    EXPECT_TRUE(first.has("  ✓ Все порты слушают, безопасно перезагрузить Angie"));
    EXPECT_EQ(frontReloads(), 1);
    EXPECT_TRUE(fs::exists(frontDigest()));

    std::string frontBefore = readText(front()), composeBefore = readText(compose(2)),
                resourceBefore = readText(resourceFile(1, 102));
    std::string identity1 = identity(1), identity2 = identity(2);
    BinaryRun second = run();
    EXPECT_TRUE(second.has("Клиент acme успешно обработан")) << second.stderrText;
    EXPECT_TRUE(actions().empty()) << second.stderrText;
    if (way_ == StatusWay::Commands) {
        EXPECT_FALSE(standins_->calls().empty()) << "the status queries still run";
    }
    EXPECT_EQ(frontReloads(), 0);
    EXPECT_TRUE(second.has("  ℹ Конфиг Angie не изменился, reload не требуется"));
    for (int n = 1; n <= 2; ++n)
        EXPECT_TRUE(
            second.has(strf("  ○ Конфигурация не изменилась, проверка и перезагрузка не "
                            "требуются для kvar_acme_%03d",
                            n)));
    EXPECT_EQ(readText(front()), frontBefore);
    EXPECT_EQ(readText(compose(2)), composeBefore);
    EXPECT_EQ(readText(resourceFile(1, 102)), resourceBefore);
    EXPECT_EQ(localPorts().size(), 8u);
    for (const LocalPort& p : localPorts())
        EXPECT_TRUE(testing::acceptsOnLoopback(p.local)) << p.local;
    // Neither restarted nor reloaded.
    EXPECT_EQ(identity(1), identity1);
    EXPECT_EQ(identity(2), identity2);
    EXPECT_EQ(engine_->reloads(name(1)) + engine_->reloads(name(2)), 0);
}

// With DOCKER_STATUS_SOCKET the status questions go to the engine's socket: an idle pass says
// and does the same, without starting docker once.
TEST_F(KvarBinaryE2E, IdlePassAsksTheEngineSocketWithTheSameOutcome) {
    run();
    BinaryRun byCommands = run();
    EXPECT_FALSE(standins_->calls().empty()) << "the commands way asks docker";
    way_ = StatusWay::EngineSocket;
    BinaryRun bySocket = run();
    EXPECT_EQ(standins_->calls(), std::vector<std::string>{}) << bySocket.stderrText;
    // Each run has a process of its own.
    auto withoutPid = [](std::vector<std::string> lines) {
        for (std::string& l : lines)
            l = std::regex_replace(l, std::regex(R"(\(PID: \d+\))"), "(PID)");
        return lines;
    };
    EXPECT_EQ(withoutPid(bySocket.lines), withoutPid(byCommands.lines));
    EXPECT_TRUE(bySocket.has("Клиент acme успешно обработан")) << bySocket.stderrText;
    for (int n = 1; n <= 2; ++n) EXPECT_EQ(engine_->containerState(name(n)), "running");
}

// Docker's port proxy accepts on a published port as long as the container runs, server or
// not: only a server behind it keeps the connection open. Containers that run without a server
// hold the front reload back until they serve.
TEST_P(KvarBothWays, ContainersWithoutServerDeferFrontReloadUntilTheyServe) {
    BinaryRun first = run({{"DOCKER_IMAGE", DockerEngine::kNoServerImage}});
    for (int n = 1; n <= 2; ++n) EXPECT_EQ(engine_->containerState(name(n)), "running");
    std::vector<LocalPort> ports = localPorts();
    ASSERT_EQ(ports.size(), 8u);
    // The proxy accepts, so a bare connect would take the ports for ready.
    EXPECT_TRUE(testing::acceptsOnLoopback(ports.front().local));
    for (const LocalPort& p : ports) {
        std::string line = strf("  ⚠ Порт %d (custom %d) для l7ResourceID %d не слушает!", p.local,
                                p.custom, p.resource);
        EXPECT_TRUE(first.has(line)) << line << "\n" << first.stderrText;
    }
    EXPECT_TRUE(first.has("  → Портов готово: 0/8")) << first.stderrText;
    int deferred = first.indexOf("⚠ Не все порты готовы, пропускаем reload Angie для безопасности");
    ASSERT_GE(deferred, 0) << first.stderrText;
    EXPECT_EQ(first.lines[deferred + 1], "  → Angie продолжит работать со старой конфигурацией");
    EXPECT_EQ(first.lines[deferred + 2],
              "  → При следующем запуске программы будет повторена попытка");
    // The new front file is taken back, so no reload of the front loads it before its
    // containers serve.
    EXPECT_EQ(first.lines[deferred + 3], "  → Новый конфиг Angie убран: " + front());
    EXPECT_TRUE(first.has("Клиент acme успешно обработан")) << "a deferred reload is no failure";
    EXPECT_EQ(frontReloads(), 0);
    EXPECT_FALSE(fs::exists(frontDigest()));
    EXPECT_FALSE(fs::exists(front()));

    // With a serving image the containers are recreated, and the front reloads at once.
    BinaryRun second = run();
    for (int n = 1; n <= 2; ++n)
        EXPECT_TRUE(second.has("  ✓ Контейнер " + name(n) + " пересоздан с новыми портами"))
            << second.stderrText;
    EXPECT_TRUE(second.has("  → Портов готово: 8/8")) << second.stderrText;
    EXPECT_TRUE(second.has("  ✓ Все порты слушают, безопасно перезагрузить Angie"));
    EXPECT_EQ(countLines(second, "  ⚠ Порт "), 0);
    EXPECT_EQ(frontReloads(), 1);
    EXPECT_TRUE(fs::exists(frontDigest()));
    EXPECT_TRUE(second.has("  ✓ Конфиг Angie создан: " + front() + " (БЕЗ reload)"));
}

TEST_P(KvarBothWays, ContainerStoppedByHandIsStartedAgain) {
    run();
    ASSERT_FALSE(engine_->docker({"stop", "-t", "1", name(2)}).error);
    ASSERT_EQ(engine_->containerState(name(2)), "exited");
    std::string identity1 = identity(1), id2 = engine_->inspect(name(2), "{{.Id}}");
    BinaryRun second = run();
    EXPECT_TRUE(second.has("  Контейнер kvar_acme_002 остановлен, запускаем..."))
        << second.stderrText;
    EXPECT_TRUE(second.has("  ✓ Контейнер kvar_acme_002 запущен"));
    EXPECT_EQ(engine_->containerState(name(2)), "running");
    EXPECT_EQ(engine_->inspect(name(2), "{{.Id}}"), id2) << "started, not recreated";
    EXPECT_EQ(identity(1), identity1);
    EXPECT_EQ(actions(), std::vector<std::string>{"docker-compose -f " + compose(2) + " up -d"});
    for (const LocalPort& p : localPorts())
        EXPECT_TRUE(testing::acceptsOnLoopback(p.local)) << p.local;
}

// A container keeps the file or directory that was bind-mounted when it started, even once it
// is deleted on the host. When the program has to make one anew, only a new container sees it.
TEST_P(KvarBothWays, MountSourceMadeAnewRecreatesTheContainer) {
    run();
    std::string dir = at("/home/install/conf/kvar-nginx/acme/kvar-agent001");
    const std::vector<std::string> sources = {dir + "/nginx.conf", dir + "/mime.types",
                                              dir + "/conf.d",
                                              at("/var/log/kvar_nginx/acme/kvar-agent001")};
    for (const std::string& source : sources) {
        SCOPED_TRACE(source);
        std::string before1 = engine_->inspect(name(1), "{{.Id}}"), identity2 = identity(2);
        std::string mainBefore = readText(dir + "/nginx.conf");
        fs::remove_all(source);
        BinaryRun r = run();
        EXPECT_TRUE(r.has("  Смонтированные в контейнер файлы созданы заново (" + source +
                          "), пересоздаём контейнер kvar_acme_001..."))
            << r.stderrText;
        EXPECT_TRUE(r.has("  ✓ Контейнер kvar_acme_001 пересоздан с новыми портами"));
        EXPECT_EQ(countLines(r, "  Конфигурация изменилась"), 0) << "no test of stale files";
        EXPECT_NE(engine_->inspect(name(1), "{{.Id}}"), before1);
        EXPECT_EQ(engine_->containerState(name(1)), "running");
        EXPECT_EQ(identity(2), identity2) << "the other container is left alone";
        // What the container reads is what the host holds (a new main config has a new pod
        // address).
        if (source.ends_with("nginx.conf")) {
            EXPECT_NE(readText(dir + "/nginx.conf"), mainBefore);
        }
        EXPECT_EQ(engine_->fileInContainer(name(1), "/opt/kvar/conf/nginx.conf"),
                  readText(dir + "/nginx.conf"));
        EXPECT_EQ(engine_->fileInContainer(name(1), "/opt/kvar/conf/mime.types"),
                  readText(dir + "/mime.types"));
        EXPECT_EQ(engine_->fileInContainer(name(1), "/opt/kvar/conf/conf.d/acme_101.conf"),
                  readText(resourceFile(1, 101)));
    }
    for (const LocalPort& p : localPorts())
        EXPECT_TRUE(testing::acceptsOnLoopback(p.local)) << p.local;
}

TEST_P(KvarBothWays, ChangedFileTestedAndReloadedARefusedOneTakenBack) {
    run();
    // New origins: the container resource files change, the front file does not.
    pg_->exec(
        "UPDATE manual_info SET origins = '[{\"ip\": \"198.51.100.9\", \"weight\": 1}]' WHERE "
        "sid = 101");
    BinaryRun changed = run();
    for (int n = 1; n <= 2; ++n) {
        std::string name = strf("kvar_acme_%03d", n);
        EXPECT_TRUE(changed.has("    ✓ Конфиг ресурса изменен: " + resourceFile(n, 101)));
        EXPECT_TRUE(changed.has("  ✓ Nginx успешно перезагружен в контейнере " + name))
            << changed.stderrText;
        EXPECT_EQ(engine_->reloads(name), 1);
    }
    EXPECT_NE(readText(resourceFile(1, 101)).find("198.51.100.9"), std::string::npos);
    EXPECT_TRUE(changed.has("  ℹ Конфиг Angie не изменился, reload не требуется"));
    EXPECT_EQ(frontReloads(), 0);

    // A text the container's proxy refuses: no reload, the previous files are back on disk.
    std::string good = readText(resourceFile(1, 101));
    pg_->exec(
        "UPDATE apps_settings SET location_nginx_custom = 'no_such_directive on;' WHERE "
        "l7resourceid = 101");
    BinaryRun refused = run();
    for (int n = 1; n <= 2; ++n) {
        std::string name = strf("kvar_acme_%03d", n);
        EXPECT_EQ(countLines(refused, "  ⚠ Ошибка проверки конфигурации в " + name +
                                          ": конфигурация невалидна: exit status 1"),
                  1)
            << refused.stderrText;
        EXPECT_TRUE(refused.has("  ⚠ Новая конфигурация отклонена, восстановлены прежние файлы в " +
                                name + ": " + resourceFile(n, 101)))
            << refused.stderrText;
        EXPECT_EQ(readText(resourceFile(n, 101)), good);
        EXPECT_EQ(engine_->reloads(name), 1);
    }
    EXPECT_TRUE(refused.has("Клиент acme успешно обработан"));

    // Every later run tests the refused text again, visibly.
    BinaryRun again = run();
    EXPECT_EQ(countLines(again, "  ⚠ Новая конфигурация отклонена"), 2) << again.stderrText;

    // A fixed text is picked up.
    pg_->exec(
        "UPDATE apps_settings SET location_nginx_custom = 'proxy_buffering off;' WHERE "
        "l7resourceid = 101");
    BinaryRun fixed = run();
    for (int n = 1; n <= 2; ++n) {
        EXPECT_EQ(engine_->reloads(strf("kvar_acme_%03d", n)), 2) << fixed.stderrText;
        EXPECT_NE(readText(resourceFile(n, 101)).find("proxy_buffering off;"), std::string::npos);
    }
}

TEST_P(KvarBothWays, ComposeChangeRecreatesEachContainerOnceItsPortsFree) {
    run();
    std::vector<LocalPort> before = localPorts();
    std::string id1 = engine_->inspect(name(1), "{{.Id}}");
    BinaryRun r = run({{"WORKER_PROCESSES", "2"}});
    for (int n = 1; n <= 2; ++n) {
        std::string name = strf("kvar_acme_%03d", n);
        int start =
            r.indexOf("  docker-compose.yml изменился, пересоздаём контейнер " + name + "...");
        ASSERT_GE(start, 0) << r.stderrText;
        std::vector<std::string> want = {
            "  → Останавливаем старый контейнер...", "  → Ожидаем остановки контейнера...",
            "  → Ожидаем освобождения 4 портов...", "  ✓ Все порты освобождены (попытка 1)",
            "  → Запускаем новый контейнер..."};
        for (size_t i = 0; i < want.size(); ++i) {
            ASSERT_LT(start + 1 + i, r.lines.size());
            EXPECT_EQ(r.lines[start + 1 + i], want[i]);
        }
        EXPECT_TRUE(r.has("  ✓ Контейнер " + name + " пересоздан с новыми портами"));
        EXPECT_NE(readText(compose(n)).find("WORKER_PROCESSES=2"), std::string::npos);
        EXPECT_EQ(engine_->containerState(name), "running");
    }
    EXPECT_EQ(actions(), (std::vector<std::string>{"docker-compose -f " + compose(1) + " down",
                                                   "docker-compose -f " + compose(1) + " up -d",
                                                   "docker-compose -f " + compose(2) + " down",
                                                   "docker-compose -f " + compose(2) + " up -d"}));
    EXPECT_EQ(countLines(r, "  Конфигурация изменилась"), 0);
    // The ports stay the client's, and listen again.
    std::vector<LocalPort> after = localPorts();
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].local, before[i].local);
        EXPECT_TRUE(testing::acceptsOnLoopback(after[i].local)) << after[i].local;
    }
    EXPECT_TRUE(r.has("  ℹ Конфиг Angie не изменился, reload не требуется"));
    EXPECT_EQ(frontReloads(), 0);
    EXPECT_NE(engine_->inspect(name(1), "{{.Id}}"), id1) << "a new container";
}

struct ClientCase {
    std::string name;
    std::string sql;  // applied to the fixture's inventory
    std::string line;
    bool processed;
};

// gtest prints a case by its name instead of a byte dump.
void PrintTo(const ClientCase& c, std::ostream* os) {
    *os << c.name;
}

class KvarClientCases : public KvarBinaryE2E, public ::testing::WithParamInterface<ClientCase> {};

// Each case decides what is made for the client.
TEST_P(KvarClientCases, Decide) {
    pg_->exec(GetParam().sql);
    BinaryRun r = run();
    EXPECT_TRUE(r.has(GetParam().line)) << r.stderrText;
    bool done = false;
    for (const std::string& l : r.lines) done = done || l.ends_with("успешно обработан");
    EXPECT_EQ(done, GetParam().processed) << r.stderrText;
    EXPECT_EQ(fs::exists(at("/home/install/kvar")), GetParam().processed);
    EXPECT_EQ(fs::exists(at("/etc/angie/http.d")) && !fs::is_empty(at("/etc/angie/http.d")),
              GetParam().processed);
    EXPECT_EQ(actions().empty(), !GetParam().processed);
}

INSTANTIATE_TEST_SUITE_P(
    Clients, KvarClientCases,
    ::testing::Values(
        ClientCase{"WithoutResourceDataIsSkipped", "DELETE FROM manual_info",
                   "⚠ Нет ресурсов с данными для клиента acme, пропускаем", false},
        ClientCase{"TitleLeavingItsDirectoriesIsRefused",
                   "UPDATE client_info SET client_title = '../acme';"
                   "UPDATE apps_settings SET client_title = '../acme'",
                   "⚠ Клиент \"../acme\" пропущен: недопустимое название клиента (допустимы "
                   "латинские буквы, цифры, '_', '.' и '-', первый символ — буква или цифра)",
                   false}),
    [](const ::testing::TestParamInfo<ClientCase>& info) { return info.param.name; });

// A refused inventory value fails the whole container client before anything is written or
// run: the front file and the compose files hold all its resources together. Only rows that
// would be configured are looked at (103 is off).
TEST_F(KvarBinaryE2E, RefusedValueFailsTheClientBeforeAnyFileOrCommand) {
    pg_->exec(
        "INSERT INTO apps_settings (l7resourceid, waf_enabled, waf_vendor, client_title, mode,"
        " custom_input_http_ports) VALUES (103, false, 'kvar', 'acme', 'manual', '{0}')");
    BinaryRun first = run();
    ASSERT_TRUE(first.has("Клиент acme успешно обработан")) << first.stderrText;

    auto written = [&] {
        testing::Tree all;
        for (const char* dir : {"/home/install", "/etc/angie", "/var/log/kvar_nginx", "/tmp"})
            all.merge(testing::snapshotTree(at(dir)));
        return all;
    };
    testing::Tree before = written();
    pg_->exec(
        "UPDATE apps_settings SET custom_output_https_ports = '{443, 65536}' WHERE "
        "l7resourceid = 102;"
        "UPDATE client_info SET containers_count = 21 WHERE client_title = 'acme'");
    fs::create_directories(at("/metrics"));
    BinaryRun refused = run({{"METRICS_DIR", "/metrics"}});
    EXPECT_TRUE(
        refused.has("⚠ Клиент acme: недопустимое значение 21 в containers_count "
                    "(допустимо 1..20)"))
        << refused.stderrText;
    EXPECT_TRUE(
        refused.has("⚠ Клиент acme, l7ResourceID 102: недопустимое значение 65536 в "
                    "custom_output_https_ports (допустимо 1..65535)"));
    EXPECT_TRUE(refused.has("  └─ Клиент acme пропущен, его файлы не изменены"));
    EXPECT_EQ(refused.stderrText.find("l7ResourceID 103: недопустимое"), std::string::npos);
    EXPECT_FALSE(refused.has("Клиент acme успешно обработан"));
    EXPECT_EQ(testing::treeDifference(before, written()), "");
    EXPECT_EQ(actions(), std::vector<std::string>{}) << refused.stderrText;
    EXPECT_EQ(frontReloads(), 0);
    std::string metrics = readText(at("/metrics/kvar_main.prom"));
    EXPECT_NE(metrics.find("kvar_main_clients_failed{vendor=\"kvar\"} 1\n"), std::string::npos)
        << metrics;
    EXPECT_NE(metrics.find("kvar_main_resources_failed{vendor=\"kvar\"} 1\n"), std::string::npos)
        << metrics;
    for (int n = 1; n <= 2; ++n) EXPECT_EQ(engine_->containerState(name(n)), "running");
}

}  // namespace
}  // namespace kvar
