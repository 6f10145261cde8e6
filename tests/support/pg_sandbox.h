#pragma once

#include <string>
#include <vector>

#include "inventory/database.h"
#include "settings/settings.h"

namespace kvar::testing {

// A fresh database on the test run's PostgreSQL cluster (started by scripts/test, reached
// through KVAR_TEST_PG* variables), with the inventory schema loaded. Dropped when it goes.
class PgSandbox {
  public:
    // withSchema=false gives an empty database (for missing-table cases).
    explicit PgSandbox(bool withSchema = true);
    ~PgSandbox();
    PgSandbox(const PgSandbox&) = delete;
    PgSandbox& operator=(const PgSandbox&) = delete;

    // Whether the cluster variables are set; tests skip (GTEST_SKIP) otherwise.
    static bool available();

    const std::string& name() const { return name_; }
    // Settings that reach this database on both hosts (primary and secondary = 127.0.0.1).
    Config config() const;
    // A connected handle.
    Database connect() const;
    // A connected handle of its own that holds the table's strongest lock (ACCESS EXCLUSIVE, in
    // an open transaction) until it goes: every other session's query of the table waits.
    Database lockTable(const std::string& table) const;
    // Runs SQL statements (several allowed); fails the test on error.
    void exec(const std::string& sql) const;
    // The environment variables the binary needs to reach this database.
    std::vector<std::pair<std::string, std::string>> env() const;

    static std::string host();
    static std::string port();
    static std::string user();
    static std::string password();

  private:
    std::string name_;
};

}  // namespace kvar::testing
