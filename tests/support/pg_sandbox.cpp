/*
 * Gives each object a database of its own, created in the constructor and dropped in the
 * destructor. The server's coordinates are read from the environment at each use. Administrative
 * SQL goes through run, which opens a raw libpq connection per call, while connect and lockTable
 * hand out Database handles.
 */
#include "support/pg_sandbox.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace kvar::testing {

namespace {

// A variable that is set but empty counts as unset.
std::string envOr(const char* name, const char* def) {
    const char* v = std::getenv(name);
    return v && *v ? v : def;
}

// Runs SQL on the named database over libpq directly, so the harness does not depend on the
// code under test.
void run(const std::string& db, const std::string& sql) {
    const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
    std::string h = PgSandbox::host(), p = PgSandbox::port(), u = PgSandbox::user(),
                pw = PgSandbox::password();
    const char* vals[] = {h.c_str(), p.c_str(), u.c_str(), pw.c_str(), db.c_str(), nullptr};
    PGconn* c = PQconnectdbParams(keys, vals, 0);
    // A fatal assertion returns only from run itself, so the caller carries on after a failed
    // connection.
    ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
    // PQexec takes several statements at once, runs them as one transaction unless they hold their
    // own BEGIN or COMMIT, and returns the last result.
    PGresult* r = PQexec(c, sql.c_str());
    ExecStatusType st = PQresultStatus(r);
    EXPECT_TRUE(st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK)
        << PQresultErrorMessage(r) << " in: " << sql;
    PQclear(r);
    PQfinish(c);
}

std::string schemaSql() {
    std::ifstream in(std::string(KVAR_SOURCE_DIR) + "/tests/support/schema.sql");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

bool PgSandbox::available() {
    return std::getenv("KVAR_TEST_PGPORT") != nullptr;
}
std::string PgSandbox::host() {
    return envOr("KVAR_TEST_PGHOST", "127.0.0.1");
}
std::string PgSandbox::port() {
    return envOr("KVAR_TEST_PGPORT", "5432");
}
std::string PgSandbox::user() {
    return envOr("KVAR_TEST_PGUSER", "kvar");
}
std::string PgSandbox::password() {
    return envOr("KVAR_TEST_PGPASSWORD", "");
}

PgSandbox::PgSandbox(bool withSchema) {
    static std::atomic<int> counter{0};
    std::random_device rd;
    // The pid separates test processes, the counter objects within one, and the random part a
    // leftover of an earlier run with the same pid, as in t_4711_0_52817.
    name_ = "t_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" +
            std::to_string(rd() % 100000);
    run("postgres", "CREATE DATABASE " + name_);
    if (withSchema) run(name_, schemaSql());
}

PgSandbox::~PgSandbox() {
    // A session cannot drop the database it is connected to, hence the postgres one; FORCE ends
    // sessions still open, which would otherwise make the drop fail.
    run("postgres", "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
}

Config PgSandbox::config() const {
    Config c;
    c.DBUser = user();
    c.DBPassword = password();
    c.DBName = name_;
    c.DBPort = std::stoll(port());
    c.PrimaryDBHost = host();
    c.SecondaryDBHost = host();
    c.DockerImage = std::string(kDefaultDockerImage);
    c.AntibotNetworks = defaultAntibotNetworks();
    c.WAFNetworks = defaultWAFNetworks();
    return c;
}

Database PgSandbox::lockTable(const std::string& table) const {
    Database holder = connect();
    // LOCK TABLE is an error outside a transaction, and the lock lasts as long as the one opened
    // here, which is still open on return.
    for (const std::string& sql :
         {std::string("BEGIN"), "LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE"}) {
        auto done = holder.query(sql);
        EXPECT_TRUE(done.has_value()) << done.error().text();
    }
    return holder;
}

Database PgSandbox::connect() const {
    auto db = Database::open({{"host", host()},
                              {"port", port()},
                              {"user", user()},
                              {"password", password()},
                              {"dbname", name_},
                              {"sslmode", "disable"}});
    EXPECT_TRUE(db.has_value());
    // Status carries an error when it has a value, the reverse of the check above.
    Status st = db->ping();
    EXPECT_FALSE(st.has_value()) << (st ? st->text() : "");
    return std::move(*db);
}

void PgSandbox::exec(const std::string& sql) const {
    run(name_, sql);
}

std::vector<std::pair<std::string, std::string>> PgSandbox::env() const {
    return {{"DB_USER", user()}, {"DB_PASSWORD", password()}, {"DB_NAME", name_},
            {"DB_PORT", port()}, {"PRIMARY_DB_HOST", host()}, {"SECONDARY_DB_HOST", host()}};
}

}  // namespace kvar::testing
