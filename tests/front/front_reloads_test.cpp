#include "front/front_reloads.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/run_counters.h"
#include "support/front_sandbox.h"
#include "support/log_capture.h"
#include "support/text_files.h"

namespace kvar {
namespace {

namespace fs = std::filesystem;
using testing::FrontSandbox;
using testing::LogCapture;
using testing::readText;

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The pass's front reload without an engine: no container runs here, so a waiting client is
// never ready; what is owed besides (a drain's removal) still gets its tested reload.
class FrontReloadsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        runCounters() = RunCounters{};
        fs::create_directories(sb_.path("/etc/angie/http.d"));
    }
    void TearDown() override { runCounters() = RunCounters{}; }
    std::string file(const std::string& title) const {
        return sb_.path("/etc/angie/http.d/angie-kvar-" + title + ".conf");
    }
    std::vector<std::string> angieCalls() const {
        return lines(readText(sb_.path("/standins/angie.calls")));
    }
    // A client's front file replaced by `now` after it held `before` (empty: there was none),
    // as the installation of a changed file leaves it.
    FrontInstall installed(const std::string& title, const std::string& before,
                           const std::string& now) {
        if (!before.empty()) testing::writeText(file(title), before);
        FrontInstall in;
        in.changed = true;
        in.previous.keep(file(title));
        testing::writeText(file(title), now);
        return in;
    }
    static std::vector<FrontPort> onePort() { return {FrontPort{18000, 80, 7, 1}}; }

    FrontSandbox sb_;
    LogCapture log_;
    FrontReloads front_;
};

TEST_F(FrontReloadsTest, NothingOwedRunsNothing) {
    FrontReloads front;
    front.finish();
    EXPECT_TRUE(angieCalls().empty());
    EXPECT_TRUE(sb_.systemctlCalls().empty());
}

TEST_F(FrontReloadsTest, OwedReloadIsTestedAndRunOnce) {
    testing::writeText(file("acme"), "upstream u { server 127.0.0.1:18000; }\n");
    FrontReloads front;
    front.owe();
    front.owe();
    front.finish();
    EXPECT_EQ(angieCalls(), std::vector<std::string>{"angie -t"});
    EXPECT_EQ(sb_.systemctlCalls(), std::vector<std::string>{"systemctl reload angie"});
    front.finish();  // paid once
    EXPECT_EQ(sb_.systemctlCalls().size(), 1u);
}

TEST_F(FrontReloadsTest, RefusedConfigurationIsNeverReloaded) {
    testing::writeText(file("zz"), "no_such_directive on;\n");
    FrontReloads front;
    front.owe();
    front.finish();
    EXPECT_EQ(angieCalls(), std::vector<std::string>{"angie -t"});
    EXPECT_TRUE(sb_.systemctlCalls().empty());
    ASSERT_EQ(runCounters().Failures.size(), 1u);
    EXPECT_EQ(runCounters().Failures[0],
              "❌ Конфигурация Angie отклонена проверкой перед reload: angie -t: exit status 1");
    EXPECT_EQ(runCounters().of(ProxyKind::Front).TestsFailed, 1);
}

// Table: what the front file and its digest look like after a refusal (test) or a client
// that is not ready (finish), for a file that Angie ran before (its digest stored), one without
// a stored digest (left by a pass that stopped), and a new one.
TEST_F(FrontReloadsTest, TakenBackFilesAreTheOnesTheFrontRan) {
    const std::string refusedText = "no_such_directive;\n";
    struct Case {
        const char* name;
        bool refused;           // the front refuses the new text; else its ports are not ready
        const char* before;     // "" for a new file
        const char* oldDigest;  // "" when none was stored
        const char* fileAfter;  // nullptr: no file
        bool digestBack;        // the digest as it was (else absent)
        size_t tests;           // angie -t runs: the refusal, the previous file when it has no
                                // digest, and the configuration once it is taken back
    };
    const std::vector<Case> cases = {
        {"refused change", true, "# old\n", "0123456789abcdef", "# old\n", true, 2},
        {"refused new file", true, "", "", nullptr, false, 2},
        {"refused over a file without digest that loads", true, "# old\n", "", "# old\n", false, 3},
        {"refused over a file without digest that is refused too", true, "other_unknown;\n", "",
         nullptr, false, 3},
        {"not ready change", false, "# old\n", "0123456789abcdef", "# old\n", false, 1},
        {"not ready new file", false, "", "", nullptr, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(file("acme"));
        fs::remove(file("acme") + ".hash");
        fs::remove(sb_.path("/standins/angie.calls"));
        FrontReloads front;
        FrontInstall in = installed("acme", c.before, c.refused ? refusedText : "# new\n");
        in.oldDigest = c.oldDigest;
        front.installed("acme", std::move(in));
        if (c.refused) {
            EXPECT_EQ(front.test(), std::set<std::string>{"acme"});
        } else {
            ASSERT_EQ(front.test(), std::set<std::string>{});
            front.add("acme", onePort());
            front.finish();
            EXPECT_EQ(runCounters().FrontReloadsDeferred, 1);
            runCounters().FrontReloadsDeferred = 0;
        }
        if (c.fileAfter) {
            EXPECT_EQ(readText(file("acme")), c.fileAfter);
        } else {
            EXPECT_FALSE(fs::exists(file("acme")));
        }
        EXPECT_EQ(fs::exists(file("acme") + ".hash"), c.digestBack);
        if (c.digestBack) {
            EXPECT_EQ(readText(file("acme") + ".hash"), c.oldDigest);
        }
        EXPECT_EQ(angieCalls().size(), c.tests);
        EXPECT_TRUE(sb_.systemctlCalls().empty()) << "nothing was ready, nothing owed";
    }
}

// A refusal that names no file (a certificate the host lacks): the new files are tried one after
// another on the configuration as it was, and only the one the front refuses goes back.
TEST_F(FrontReloadsTest, RefusalThatNamesNoFileIsFoundOneFileAtATime) {
    FrontInstall acme = installed("acme", "# old acme\n",
                                  "server {\n    listen 127.0.0.1:1443 ssl;\n"
                                  "    ssl_certificate /etc/ssl/certs/absent.crt;\n"
                                  "    ssl_certificate_key /etc/ssl/private/absent.key;\n}\n");
    acme.oldDigest = "0123456789abcdef";  // the old file is the one the front runs
    front_.installed("acme", std::move(acme));
    front_.installed("beta", installed("beta", "", "# new beta\n"));
    EXPECT_EQ(front_.test(), std::set<std::string>{"acme"});
    EXPECT_EQ(readText(file("acme")), "# old acme\n");
    EXPECT_EQ(readText(file("beta")), "# new beta\n");
    // Refused together, then the old configuration, acme's file, beta's file.
    EXPECT_EQ(angieCalls().size(), 4u);
    EXPECT_TRUE(log_.has(
        "  → Отказ не указывает на конфиг клиента, проверяем новые конфиги Angie по одному"));
}

// A client that is not ready is taken back before the reload that something else is owed, and
// the configuration is tested again as it then stands.
TEST_F(FrontReloadsTest, NotReadyClientIsLeftOutOfAnOwedReload) {
    FrontReloads front;
    front.owe();
    front.installed("acme", installed("acme", "", "# new\n"));
    ASSERT_EQ(front.test(), std::set<std::string>{});
    front.add("acme", onePort());
    front.finish();
    EXPECT_FALSE(fs::exists(file("acme")));
    EXPECT_EQ(angieCalls(), (std::vector<std::string>{"angie -t", "angie -t"}));
    EXPECT_EQ(sb_.systemctlCalls(), std::vector<std::string>{"systemctl reload angie"});
    EXPECT_TRUE(
        log_.has("⚠ Не все порты клиента acme готовы, его новый конфиг Angie не загружается"));
    EXPECT_TRUE(log_.has(
        "  ⚠ Порт 18000 (custom 80) для l7ResourceID 7: контейнер kvar_acme_001 не запущен"));
    EXPECT_FALSE(fs::exists(file("acme") + ".hash"));
}

}  // namespace
}  // namespace kvar
