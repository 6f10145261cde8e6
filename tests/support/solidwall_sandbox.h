#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/exec.h"

namespace kvar::testing {

// A sandbox root (a fresh temporary directory, removed at the end) laid out by
// tests/support/solidwall_sandbox.sh for the solidwall-nginx stand-in: the main configuration,
// site-available and site-enabled, ssl/, user/server.conf, conf/templates and the Lua modules.
//
// While it lives, KVAR_ROOT names the root and the stand-in directory stands first on PATH, so
// both kvar-main's code and the stand-in work under it; both are restored when it goes. A master
// started with startMaster() is stopped when it goes.
class SolidwallSandbox {
  public:
    SolidwallSandbox();
    ~SolidwallSandbox();
    SolidwallSandbox(const SolidwallSandbox&) = delete;
    SolidwallSandbox& operator=(const SolidwallSandbox&) = delete;

    // The directory that holds the stand-ins (tests/support/standins of the source tree).
    static std::string standinDir();
    // The setup script; run it as "solidwall_sandbox.sh ROOT" from a demo or an e2e script.
    static std::string setupScript();

    const std::string& root() const { return root_; }
    // root/etc/solidwall-nginx
    std::string confDir() const;
    // Path of a host file under the root, e.g. path("/etc/solidwall-nginx/static/waf.conf").
    std::string path(const std::string& hostFile) const;

    // Every recorded call of the stand-in, in order, e.g. "solidwall-nginx -t".
    std::vector<std::string> calls() const;
    // How many recorded calls equal `line` exactly.
    int countCalls(const std::string& line) const;
    void clearCalls();

    // "solidwall-nginx -t" through the stand-in.
    CommandResult testConfig() const;

    // Starts a real nginx master on the sandbox configuration and waits until it runs. Every
    // site file listens on 127.0.0.1:8000 and 127.0.0.1:9000, so masters of different tests
    // (also in other processes) are serialised by a lock held until stopMaster(). Returns an
    // empty text on success, else what went wrong.
    std::string startMaster();
    // Stops the master started here and waits until it has exited; releases the lock.
    void stopMaster();
    // The master's pid, or 0 when none runs.
    pid_t masterPid() const;

  private:
    std::string root_;
    std::string oldRoot_, oldPath_;
    bool hadRoot_ = false, hadPath_ = false;
    int lockFd_ = -1;
    pid_t master_ = 0;
};

// A TCP port on which nothing listens right now.
int pickFreePort();

}  // namespace kvar::testing
