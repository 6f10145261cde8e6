#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/exec.h"

namespace kvar::testing {

// A sandbox root (a fresh temporary directory, removed at the end) for the front proxy files,
// checked by the distribution's nginx with its njs module in place of the host's Angie.
//
// While it lives, KVAR_ROOT names the root and the stand-in directory stands first on PATH (so
// "systemctl" is the stand-in); both are restored when it goes, and a front started with
// startFront() is stopped.
//
// The stand-in main configuration (etc/angie/check.conf under the root) loads the njs module,
// defines the log format waf, provides main.sanitizeHost through js_import and includes the
// sandbox's http.d files. It includes them as test copies: the front files name the host's
// /etc/ssl/certs/, /etc/ssl/private/ and /var/log/angie/, which a test must not touch, so the
// copies point those prefixes into the sandbox, where the constructor made a certificate and key
// with openssl for every name in certNames() (e.g. certs/zt.crt and private/zt.key).
class FrontSandbox {
  public:
    FrontSandbox();
    ~FrontSandbox();
    FrontSandbox(const FrontSandbox&) = delete;
    FrontSandbox& operator=(const FrontSandbox&) = delete;

    // The base names that get "<name>.crt" under certs/ and "<name>.key" under private/.
    static std::vector<std::string> certNames();

    const std::string& root() const { return root_; }
    // Path of a host file under the root, e.g. path("/etc/angie/http.d").
    std::string path(const std::string& hostFile) const;

    // "nginx -t" on the stand-in main configuration over test copies of every "*.conf" file in
    // the sandbox's http.d. The output holds what nginx said.
    CommandResult nginxTest();

    // Starts a real nginx master (daemon) on the stand-in configuration over test copies of the
    // http.d files as they are now, and points the systemctl stand-in at its pid file
    // (KVAR_STANDIN_ANGIE_PID). Returns an empty text on success, else what went wrong.
    std::string startFront();
    // Stops the master started here and waits until it has gone.
    void stopFront();
    // The master's pid, or 0 when none runs.
    pid_t frontPid() const;
    // The master's error log (notice level: reloads show there).
    std::string frontErrorLog() const;

    // Every recorded call of the systemctl stand-in, in order, e.g. "systemctl reload angie".
    std::vector<std::string> systemctlCalls() const;

    // A last rewrite applied to every test copy of an http.d file (after the path changes),
    // e.g. to move listeners; unset by default.
    void setCopyRewrite(std::function<std::string(const std::string&)> rewrite) {
        copyRewrite_ = std::move(rewrite);
    }

  private:
    void copyHttpFiles();

    std::string root_;
    std::string oldRoot_, oldPath_;
    bool hadRoot_ = false, hadPath_ = false;
    pid_t front_ = 0;
    std::function<std::string(const std::string&)> copyRewrite_;
};

}  // namespace kvar::testing
