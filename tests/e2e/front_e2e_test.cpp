// The front proxy is every container client's: whole runs of kvar-main with two clients on one
// host, the front's own test (the angie stand-in: Debian's nginx -t over every front file) before
// the pass's one reload, on the real engine.
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <sstream>

#include "e2e/kvar_binary_fixture.h"
#include "support/inventory_rows.h"

namespace kvar {
namespace {

class FrontE2E : public KvarBinaryE2E {
  protected:
    void SetUp() override {
        KvarBinaryE2E::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        pg_->exec(testing::betaClientRows());
        fs::create_directories(at("/metrics"));
    }
    BinaryRun pass() { return run({{"METRICS_DIR", "/metrics"}}); }
    std::map<std::string, double> metrics() const {
        return metricsOf(at("/metrics/kvar_main.prom"));
    }
    std::string betaFront() const { return at("/etc/angie/http.d/angie-kvar-beta.conf"); }
    std::vector<std::string> angieCalls() const {
        std::vector<std::string> out;
        std::istringstream in(readText(at("/standins/angie.calls")));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // The front's verdict on the files as they are now.
    bool frontAccepts() const {
        std::string saved = getenv("KVAR_ROOT") ? getenv("KVAR_ROOT") : "";
        ::setenv("KVAR_ROOT", root_.path().c_str(), 1);
        CommandResult r =
            runCommand(Command{DockerStandins::standinDir() + "/angie", {"-t"}, "", true});
        if (saved.empty())
            ::unsetenv("KVAR_ROOT");
        else
            ::setenv("KVAR_ROOT", saved.c_str(), 1);
        return !r.error;
    }
    void refuseAcme() {
        pg_->exec(
            "UPDATE apps_settings SET server_directives_angie_custom = 'no_such_directive on;' "
            "WHERE l7resourceid = 101");
    }
    static constexpr const char* kRefused =
        "❌ Конфиг Angie для acme отклонён проверкой: angie -t: exit status 1";
};

// acme comes first: the front's words name its file, which goes back, and the test of what
// then stands passes with beta's. beta is served, acme fails before its containers, and the
// front is reloaded once.
TEST_F(FrontE2E, RefusedNewFrontFileIsTakenBackAndTheNextClientServed) {
    refuseAcme();
    BinaryRun first = pass();
    EXPECT_TRUE(first.has(kRefused)) << first.stderrText;
    bool named = false;
    for (const std::string& l : first.lines)
        named |= l.starts_with("    └─ nginx: [emerg] unknown directive \"no_such_directive\"");
    EXPECT_TRUE(named) << "the front's own words are logged";
    EXPECT_TRUE(first.has("  → Новый конфиг Angie убран: " + front()));
    EXPECT_FALSE(first.has("Клиент acme успешно обработан"));
    EXPECT_TRUE(first.has("Клиент beta успешно обработан")) << first.stderrText;
    EXPECT_FALSE(fs::exists(front()));
    EXPECT_FALSE(fs::exists(frontDigest()));
    EXPECT_TRUE(fs::exists(betaFront() + ".hash"));
    EXPECT_EQ(frontReloads(), 1);
    EXPECT_EQ(angieCalls(), (std::vector<std::string>{"angie -t", "angie -t"}));
    // acme's containers were never touched: its front refusal stops it before them.
    for (const std::string& a : actions()) EXPECT_EQ(a.find("acme"), std::string::npos) << a;
    EXPECT_TRUE(frontAccepts());
    std::map<std::string, double> m = metrics();
    EXPECT_EQ(m["kvar_main_clients_failed{vendor=\"kvar\"}"], 1);
    EXPECT_EQ(m["kvar_main_clients_processed{vendor=\"kvar\"}"], 1);
    EXPECT_EQ(m["kvar_main_config_tests{proxy=\"front\",result=\"failed\"}"], 1);
    EXPECT_EQ(m["kvar_main_config_tests{proxy=\"front\",result=\"passed\"}"], 1);

    // Mended, the text goes in.
    pg_->exec("UPDATE apps_settings SET server_directives_angie_custom = NULL");
    BinaryRun mended = pass();
    EXPECT_TRUE(mended.has("Клиент acme успешно обработан")) << mended.stderrText;
    EXPECT_TRUE(fs::exists(frontDigest()));
    EXPECT_EQ(frontReloads(), 1);
    EXPECT_TRUE(frontAccepts());
}

// A refused change of a file the front runs: the file and its digest stay byte for byte, no
// reload, and every pass tests the same text again until it is mended. beta's change of the same
// pass goes in.
TEST_F(FrontE2E, RefusedChangeKeepsTheRunningFileAndIsTestedEveryPass) {
    BinaryRun first = pass();
    ASSERT_TRUE(first.has("Клиент acme успешно обработан")) << first.stderrText;
    const std::string acmeFront = readText(front()), acmeDigest = readText(frontDigest());
    refuseAcme();
    pg_->exec("UPDATE manual_info SET aliases = '[\"more.beta.example\"]' WHERE sid = 201");
    BinaryRun refused = pass();
    EXPECT_TRUE(refused.has(kRefused)) << refused.stderrText;
    EXPECT_TRUE(refused.has("  → Возвращён прежний конфиг Angie: " + front()));
    EXPECT_EQ(readText(front()), acmeFront);
    EXPECT_EQ(readText(frontDigest()), acmeDigest);
    EXPECT_NE(readText(betaFront()).find("more.beta.example"), std::string::npos);
    EXPECT_EQ(frontReloads(), 1) << refused.stderrText;
    EXPECT_TRUE(frontAccepts());

    BinaryRun again = pass();
    EXPECT_TRUE(again.has(kRefused)) << again.stderrText;
    EXPECT_EQ(readText(front()), acmeFront);
    EXPECT_EQ(frontReloads(), 0);
    EXPECT_EQ(metrics()["kvar_main_config_tests{proxy=\"front\",result=\"failed\"}"], 1);
}

// Both clients' front files change in one pass: the front tests them together, their ports are
// checked together, and the front is reloaded once for both.
TEST_F(FrontE2E, ChangedFrontFilesOfSeveralClientsShareOneReload) {
    pass();
    pg_->exec("UPDATE manual_info SET aliases = '[\"more.example.test\"]'");
    BinaryRun changed = pass();
    EXPECT_EQ(frontReloads(), 1) << changed.stderrText;
    EXPECT_EQ(countLines(changed, "  Перезагрузка Angie..."), 1);
    EXPECT_TRUE(changed.has("--- Готовность контейнеров перед reload Angie (клиентов: 2) ---"))
        << changed.stderrText;
    EXPECT_TRUE(changed.has("  ✓ Все порты слушают у клиентов: 2, один reload Angie для всех"));
    // The reload comes after the last client.
    EXPECT_GT(changed.indexOf("  Перезагрузка Angie..."),
              changed.indexOf("Клиент beta успешно обработан"));
    for (const std::string& f : {front(), betaFront()}) {
        EXPECT_NE(readText(f).find("more.example.test"), std::string::npos) << f;
        EXPECT_TRUE(fs::exists(f + ".hash")) << f;
    }
    // One test of the front for both new files.
    EXPECT_EQ(angieCalls(), std::vector<std::string>{"angie -t"});
    EXPECT_EQ(metrics()["kvar_main_config_tests{proxy=\"front\",result=\"passed\"}"], 1);
    BinaryRun idle = pass();
    EXPECT_EQ(frontReloads(), 0) << idle.stderrText;
    EXPECT_TRUE(angieCalls().empty());
}

// One client's containers do not run when the reload comes: its new front file is taken back
// (the one the front runs is put back, no digest), the other client's is loaded by the pass's
// one reload; the next pass loads the first one's once its container serves.
TEST_F(FrontE2E, ClientNotReadyIsTakenBackWhileTheOtherIsLoaded) {
    pass();
    const std::string betaBefore = readText(betaFront());
    ASSERT_FALSE(engine_->docker({"stop", "-t", "1", "kvar_beta_001"}).error);
    pg_->exec("UPDATE manual_info SET aliases = '[\"more.example.test\"]'");
    BinaryRun mixed = run({{"METRICS_DIR", "/metrics"}, {"KVAR_STANDIN_FAIL", "up:kvar_beta_001"}});
    EXPECT_EQ(frontReloads(), 1) << mixed.stderrText;
    EXPECT_TRUE(
        mixed.has("⚠ Не все порты клиента beta готовы, его новый конфиг Angie не загружается"))
        << mixed.stderrText;
    EXPECT_TRUE(mixed.has("  → Возвращён прежний конфиг Angie: " + betaFront()));
    EXPECT_EQ(readText(betaFront()), betaBefore);
    EXPECT_FALSE(fs::exists(betaFront() + ".hash"));
    EXPECT_NE(readText(front()).find("more.example.test"), std::string::npos);
    EXPECT_TRUE(fs::exists(frontDigest()));
    EXPECT_EQ(metrics()["kvar_main_front_reloads_deferred"], 1);
    EXPECT_TRUE(frontAccepts());

    BinaryRun healed = pass();
    EXPECT_EQ(frontReloads(), 1) << healed.stderrText;
    EXPECT_NE(readText(betaFront()).find("more.example.test"), std::string::npos);
    EXPECT_TRUE(fs::exists(betaFront() + ".hash"));
}

// A pass killed while the front tests acme's refused text leaves that text installed with no
// digest. The next pass must not keep it: it would refuse every later test, beta's included.
TEST_F(FrontE2E, PassKilledDuringARefusedTestLeavesNoFileThatBlocksTheOthers) {
    refuseAcme();
    run({{"KVAR_STANDIN_KILL", "angie-t"}}, 128 + SIGKILL);
    ASSERT_TRUE(fs::exists(front())) << "killed after the install, before the take-back";
    EXPECT_FALSE(frontAccepts());

    BinaryRun next = pass();
    EXPECT_TRUE(next.has(kRefused)) << next.stderrText;
    EXPECT_TRUE(next.has("  → Прежний конфиг Angie без сохранённого хеша тоже отклонён, удалён: " +
                         front()))
        << next.stderrText;
    EXPECT_FALSE(fs::exists(front()));
    EXPECT_TRUE(next.has("Клиент beta успешно обработан")) << next.stderrText;
    EXPECT_TRUE(fs::exists(betaFront() + ".hash"));
    EXPECT_TRUE(frontAccepts());
}

}  // namespace
}  // namespace kvar
