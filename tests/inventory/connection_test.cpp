#include "inventory/connection.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/log_capture.h"
#include "support/pg_sandbox.h"

namespace kvar {
namespace {

class ConnectionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!testing::PgSandbox::available()) GTEST_SKIP() << "no test database";
    }
};

// 127.0.0.2 port 1: nothing listens there, so the connection is refused at once.
constexpr const char* kDeadHost = "127.0.0.2";

TEST_F(ConnectionTest, PrimaryReachable) {
    testing::PgSandbox pg;
    testing::LogCapture cap;
    Database db = connectToDB(pg.config());
    EXPECT_TRUE(db.isOpen());
    EXPECT_EQ(cap.lines(),
              (std::vector<std::string>{"Попытка подключения к первичной БД...",
                                        "Успешное подключение к первичной БД: " + pg.host()}));
}

TEST_F(ConnectionTest, FallsBackToSecondary) {
    testing::PgSandbox pg;
    const char* socketDir = std::getenv("KVAR_TEST_PGSOCKET");
    if (socketDir == nullptr) GTEST_SKIP() << "no socket directory";
    struct Case {
        std::string name;
        Config cfg;
        std::string cause;
    };
    Config dead = pg.config();
    dead.PrimaryDBHost = kDeadHost;
    // The cluster checks passwords over TCP and trusts its socket: a wrong password fails on
    // the primary (TCP) and passes on the secondary (the socket directory). The password has
    // a blank and a quote, which must reach the server intact rather than add settings.
    Config wrongPassword = pg.config();
    wrongPassword.DBPassword = "wrong pass' dbname=postgres";
    wrongPassword.SecondaryDBHost = socketDir;
    const Case cases[] = {
        {"nothing listens", dead, "connection to server at \"127.0.0.2\""},
        {"wrong password", wrongPassword, "password authentication failed for user"},
    };
    for (const auto& c : cases) {
        testing::LogCapture cap;
        Database db = connectToDB(c.cfg);
        EXPECT_TRUE(db.isOpen()) << c.name;
        ASSERT_EQ(cap.lines().size(), 4u) << cap.text();
        EXPECT_EQ(cap.lines()[0], "Попытка подключения к первичной БД...");
        EXPECT_EQ(cap.lines()[1].rfind("Не удалось подключиться к первичной БД: ", 0), 0u);
        EXPECT_NE(cap.lines()[1].find(c.cause), std::string::npos) << cap.lines()[1];
        EXPECT_EQ(cap.lines()[1].find('\n'), std::string::npos);
        EXPECT_EQ(cap.text().find("wrong pass"), std::string::npos);
        EXPECT_EQ(cap.lines()[2], "Попытка подключения к вторичной БД...");
        EXPECT_EQ(cap.lines()[3], "Успешное подключение к вторичной БД: " + c.cfg.SecondaryDBHost);
        // The handle really reaches the sandbox database.
        auto rows = db.query("SELECT current_database()");
        ASSERT_TRUE(rows.has_value());
        EXPECT_EQ(rows->raw(0, 0), pg.name()) << c.name;
    }
}

TEST_F(ConnectionTest, BothDownStopsTheProcess) {
    testing::PgSandbox pg;
    Config cfg = pg.config();
    cfg.PrimaryDBHost = kDeadHost;
    cfg.SecondaryDBHost = kDeadHost;
    EXPECT_EXIT(connectToDB(cfg), ::testing::ExitedWithCode(1),
                "Ошибка подключения к вторичной БД: ");
}

}  // namespace
}  // namespace kvar
