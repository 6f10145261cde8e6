// Debian's PgBouncer in front of the test cluster, for tests of the program behind a pooler.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace kvar::testing {

// Run as the postgres user (it refuses root), with one server connection per database and
// user, in a directory of its own that the postgres user can reach (removed when it goes).
class PgBouncer {
  public:
    explicit PgBouncer(const std::string& poolMode);
    ~PgBouncer();
    PgBouncer(const PgBouncer&) = delete;
    PgBouncer& operator=(const PgBouncer&) = delete;

    static bool installed();
    bool ready() const;
    int port() const { return port_; }
    std::string log() const;
    // `env` (a PgSandbox's) with both database hosts reached through the pooler.
    std::vector<std::pair<std::string, std::string>> through(
        std::vector<std::pair<std::string, std::string>> env) const;

  private:
    std::string dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace kvar::testing
