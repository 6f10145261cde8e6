/*
 * Checks generated nginx files with the real nginx binary. A fresh directory gets a small main
 * configuration that includes them, a probe decides whether the log directory is covered by a bind
 * mount or the files are rewritten as copies, and the command built for that choice runs once. Its
 * outcome and output are returned after the directory is removed.
 */
#include "support/nginx_check.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/exec.h"
#include "support/text_files.h"
#include "text/strings.h"

namespace kvar::testing {

namespace {

namespace fs = std::filesystem;

using ::kvar::testing::readText;

bool writeFileChecked(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

// The probe creates a real mount namespace, because even root can be refused one inside a
// container. The directory must exist too, since a bind mount needs something to cover.
bool canMountOverLogs() {
    if (::geteuid() != 0 || !fs::is_directory("/var/log/nginx")) return false;
    return !runCommand(Command{"unshare", {"-m", "true"}, "", true}).error;
}

}  // namespace

NginxCheckResult nginxCheckHttpFiles(const std::string& httpContext,
                                     const std::vector<std::string>& files) {
    char tmpl[] = "/tmp/kvar-nginx-check.XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    if (made == nullptr) return {false, "mkdtemp failed"};
    const std::string dir = made;
    const std::string logs = dir + "/logs";
    fs::create_directories(logs);

    const bool mount = canMountOverLogs();
    std::string includes;
    for (size_t i = 0; i < files.size(); ++i) {
        std::string file = files[i];
        if (!mount) {
            // The index keeps apart files that share a name in different directories: files[0]
            // becomes copy0.conf.
            file = dir + "/copy" + std::to_string(i) + ".conf";
            writeFileChecked(file, replaceAll(readText(files[i]), "/var/log/nginx/", logs + "/"));
        }
        includes += "    include " + file + ";\n";
    }
    const std::string conf = dir + "/nginx.conf";
    writeFileChecked(conf, "error_log " + dir + "/error.log;\npid " + dir + "/nginx.pid;\n" +
                        "events {\n    worker_connections 64;\n}\nhttp {\n" +
                        "    client_body_temp_path " + dir + "/body;\n" + "    proxy_temp_path " +
                        dir + "/proxy;\n" + "    fastcgi_temp_path " + dir + "/fastcgi;\n" +
                        "    uwsgi_temp_path " + dir + "/uwsgi;\n" + "    scgi_temp_path " + dir +
                        "/scgi;\n" + "    access_log " + dir + "/access.log;\n" + httpContext +
                        "\n" + includes + "}\n");

    std::vector<std::string> nginxArgs{"-t", "-q", "-p", dir + "/",
                                       "-c", conf, "-e", dir + "/error.log"};
    Command cmd{"nginx", nginxArgs, "", true};
    if (mount) {
        // sh only joins the mount and nginx; the arguments pass as separate words.
        cmd.program = "unshare";
        // The sh after the script is its $0 and logs is $1; shift drops logs, so "$@" is exactly
        // nginxArgs. With && a failed mount stops before nginx could write to the real log
        // directory, and private propagation keeps the mount from the host.
        cmd.args = {"-m",      "--propagation",
                    "private", "sh",
                    "-c",      "mount --bind \"$1\" /var/log/nginx && shift && exec nginx \"$@\"",
                    "sh",      logs};
        cmd.args.insert(cmd.args.end(), nginxArgs.begin(), nginxArgs.end());
    }
    CommandResult r = runCommand(cmd);
    NginxCheckResult out{!r.error, r.output};
    if (r.error) out.output += "\n" + r.error->text();
    std::error_code ec;
    // The error_code form does not throw, so a failed cleanup cannot lose the result.
    fs::remove_all(dir, ec);
    return out;
}

}  // namespace kvar::testing
