#pragma once

#include <string>
#include <vector>

namespace kvar::testing {

struct NginxCheckResult {
    bool ok = false;
    std::string output;  // what nginx said (stdout and stderr)
};

// Runs the distribution's `nginx -t` on a main configuration made for the check, as a stand-in
// for the real host's or container's: its http context holds `httpContext` (what the files rely
// on: log formats, maps) and then one include line per file of `files` (absolute paths). Error
// log, pid and temp paths live in a fresh temporary directory that is removed afterwards.
//
// Generated files write their logs under /var/log/nginx; so that the check leaves nothing there,
// nginx runs (as root) in a private mount namespace with a temporary directory mounted over
// /var/log/nginx. Where that cannot be made, the files are checked through copies whose
// "/var/log/nginx/" paths point into the temporary directory instead.
NginxCheckResult nginxCheckHttpFiles(const std::string& httpContext,
                                     const std::vector<std::string>& files);

}  // namespace kvar::testing
