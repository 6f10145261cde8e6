/*
 * Runs a private pgbouncer process for one object: the constructor writes its configuration,
 * starts it as another user and waits for the port, and the destructor stops it and deletes the
 * files. A failed step ends the constructor early without a report, so callers must ask ready
 * before they rely on the port.
 */
#include "support/pgbouncer.h"

#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/loopback.h"
#include "support/pg_sandbox.h"
#include "support/solidwall_sandbox.h"
#include "support/text_files.h"

extern char** environ;

namespace kvar::testing {

namespace fs = std::filesystem;

PgBouncer::PgBouncer(const std::string& poolMode) {
    char dirTemplate[] = "/tmp/kvar-pgbouncer.XXXXXX";
    if (::mkdtemp(dirTemplate) == nullptr) return;
    dir_ = dirTemplate;
    port_ = pickFreePort();
    writeText(dir_ + "/userlist.txt",
              "\"" + PgSandbox::user() + "\" \"" + PgSandbox::password() + "\"\n");
    // The * entry forwards any database name to the cluster, so a sandbox's freshly named database
    // needs no entry of its own.
    writeText(dir_ + "/pgbouncer.ini",
              "[databases]\n* = host=" + PgSandbox::host() + " port=" + PgSandbox::port() +
                  "\n[pgbouncer]\nlisten_addr = 127.0.0.1\nlisten_port = " + std::to_string(port_) +
                  "\nunix_socket_dir =\n"
                  "auth_type = scram-sha-256\nauth_file = " +
                  dir_ + "/userlist.txt\npool_mode = " + poolMode +
                  "\ndefault_pool_size = 1\nmax_client_conn = 20\n"
                  "logfile = " +
                  dir_ + "/pgbouncer.log\n");
    passwd* pw = ::getpwnam("postgres");
    if (pw == nullptr) return;
    // mkdtemp opens the directory to its creator only, so without the new owner pgbouncer could
    // neither read its files nor write its log.
    for (const auto& e : fs::recursive_directory_iterator(dir_))
        (void)!::chown(e.path().c_str(), pw->pw_uid, pw->pw_gid);
    (void)!::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid);
    std::string ini = dir_ + "/pgbouncer.ini";
    std::vector<std::string> args{"setpriv",       "--reuid=postgres", "--regid=postgres",
                                  "--init-groups", "pgbouncer",        ini};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // setpriv replaces itself with pgbouncer, so pid_ is the pooler's own process and can be
    // signalled directly.
    if (::posix_spawnp(&pid_, "setpriv", nullptr, nullptr, argv.data(), environ) != 0) {
        pid_ = -1;
        return;
    }
    // Up to 100 pauses of 50 ms, about 5 seconds in all.
    for (int i = 0; i < 100 && !acceptsOnLoopback(port_); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

PgBouncer::~PgBouncer() {
    // kill with -1 would signal every process it may reach, so a pooler that was not started is
    // skipped. The wait comes before the directory is removed, so nothing still writes the log
    // there.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
}

bool PgBouncer::installed() {
    return fs::exists("/usr/sbin/pgbouncer");
}

bool PgBouncer::ready() const {
    return pid_ > 0 && acceptsOnLoopback(port_);
}

std::string PgBouncer::log() const {
    return readText(dir_ + "/pgbouncer.log");
}

std::vector<std::pair<std::string, std::string>> PgBouncer::through(
    std::vector<std::pair<std::string, std::string>> env) const {
    for (auto& [k, v] : env) {
        if (k == "DB_PORT") v = std::to_string(port_);
        if (k == "PRIMARY_DB_HOST" || k == "SECONDARY_DB_HOST") v = "127.0.0.1";
    }
    return env;
}

}  // namespace kvar::testing
