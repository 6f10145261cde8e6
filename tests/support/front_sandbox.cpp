/*
 * Builds a throwaway root with certificates and an nginx main configuration, then tests or runs
 * nginx on rewritten copies of the front files found there. The constructor prepares the directory
 * and then points KVAR_ROOT and PATH at it, so code under test writes into the sandbox. Both
 * nginxTest() and startFront() first refresh the copies in check/http.d, which the main
 * configuration includes. A started master is tracked in front_ and through its pid file, and the
 * destructor stops it before it restores the environment and deletes the root.
 */
#include "support/front_sandbox.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/text_files.h"
#include "text/strings.h"

namespace kvar::testing {

namespace {

namespace fs = std::filesystem;

constexpr const char* kNjsModule = "/usr/lib/nginx/modules/ngx_http_js_module.so";
constexpr const char* kPidEnv = "KVAR_STANDIN_ANGIE_PID";

using ::kvar::testing::readText;

void writeFileChecked(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    EXPECT_TRUE(out.good()) << "cannot write " << path;
}

// A process that exists and is not a zombie (a daemonised master's parent may reap it late).
bool alive(pid_t pid) {
    // Signal 0 delivers nothing and merely asks whether the process exists. Zero has to be refused
    // first, because kill would take it as the caller's own process group.
    if (pid <= 0 || ::kill(pid, 0) != 0) return false;
    std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
    // The command name in parentheses may itself hold a parenthesis, so the last one counts. In
    // "42 (nginx) S 1" it is at index 9 and the state letter at 11. A stat text that is missing or
    // too short counts as alive, and a later poll settles it.
    size_t paren = stat.rfind(')');
    return paren == std::string::npos || stat.size() < paren + 3 || stat[paren + 2] != 'Z';
}

// Polls `ready` for up to five seconds; nginx starts and stops in milliseconds.
template <typename F>
bool waitFor(F ready) {
    for (int i = 0; i < 500; ++i) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One more look after the last sleep, so a change during those final 10 ms still counts.
    return ready();
}

// What the host's script module provides to the front files, shared with the demo.
constexpr const char* kMainJsPath = KVAR_SOURCE_DIR "/tests/support/front_main.js";

}  // namespace

FrontSandbox::FrontSandbox() {
    char tmpl[] = "/tmp/kvar-front-sandbox.XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    if (dir == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
        return;
    }
    root_ = dir;
    // nginx does not create missing parent directories for its logs and temporary paths, so they
    // have to exist before it starts.
    for (const char* sub : {"/check/http.d", "/check/ssl/certs", "/check/ssl/private",
                            "/check/log/angie", "/check/state", "/standins"})
        fs::create_directories(root_ + sub);

    for (const auto& name : certNames()) {
        CommandResult made = runCommand(
            Command{"openssl",
                    {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                     "-nodes", "-days", "30", "-subj", "/CN=" + name + ".front-sandbox.test",
                     "-keyout", root_ + "/check/ssl/private/" + name + ".key", "-out",
                     root_ + "/check/ssl/certs/" + name + ".crt"},
                    "",
                    true});
        // A failed expectation is recorded but does not leave the constructor, so a missing
        // certificate shows up again later as an nginx error.
        EXPECT_FALSE(made.error) << made.output;
    }

    const std::string state = root_ + "/check/state";
    const std::string mainJs = readText(kMainJsPath);
    EXPECT_FALSE(mainJs.empty()) << "cannot read " << kMainJsPath;
    writeFileChecked(root_ + "/check/main.js", mainJs);
    // The pid file, logs and temporary paths are set explicitly because nginx's built-in defaults
    // lie in system directories. The log format has to stand before the include: nginx looks the
    // name up while it parses an access_log line.
    std::string conf = std::string("# Stand-in for the host's Angie main configuration\n") +
                       "load_module " + kNjsModule + ";\n" +
                       // Workers started by root would run as nobody and not read the sandbox.
                       (::geteuid() == 0 ? "user root;\n" : "") + "worker_processes 1;\n" + "pid " +
                       state + "/nginx.pid;\n" + "error_log " + state + "/error.log notice;\n" +
                       "events {\n    worker_connections 64;\n}\n" + "http {\n" +
                       "    log_format waf '$remote_addr - $host [$time_local] \"$request\" "
                       "$status $body_bytes_sent';\n" +
                       "    js_import main from " + root_ + "/check/main.js;\n" +
                       "    access_log " + state + "/access.log;\n" + "    client_body_temp_path " +
                       state + "/body;\n" + "    proxy_temp_path " + state + "/proxy;\n" +
                       "    fastcgi_temp_path " + state + "/fastcgi;\n" + "    uwsgi_temp_path " +
                       state + "/uwsgi;\n" + "    scgi_temp_path " + state + "/scgi;\n" +
                       "    server_names_hash_bucket_size 128;\n" + "    include " + root_ +
                       "/check/http.d/*.conf;\n}\n";
    writeFileChecked(root_ + "/check/check.conf", conf);

    // The flags tell a variable that was unset from one that was empty, so the destructor can
    // restore either state.
    if (const char* v = std::getenv("KVAR_ROOT")) hadRoot_ = true, oldRoot_ = v;
    if (const char* v = std::getenv("PATH")) hadPath_ = true, oldPath_ = v;
    ::setenv("KVAR_ROOT", root_.c_str(), 1);
    std::string path =
        std::string(KVAR_SOURCE_DIR) + "/tests/support/standins" + (hadPath_ ? ":" + oldPath_ : "");
    ::setenv("PATH", path.c_str(), 1);
}

FrontSandbox::~FrontSandbox() {
    // The master keeps its logs and pid file under the root, so it has to be gone before the
    // directory is removed.
    stopFront();
    if (hadRoot_)
        ::setenv("KVAR_ROOT", oldRoot_.c_str(), 1);
    else
        ::unsetenv("KVAR_ROOT");
    if (hadPath_)
        ::setenv("PATH", oldPath_.c_str(), 1);
    else
        ::unsetenv("PATH");
    if (!root_.empty()) {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
}

std::vector<std::string> FrontSandbox::certNames() {
    return {"zt", "custom"};
}

std::string FrontSandbox::path(const std::string& hostFile) const {
    return root_ + hostFile;
}

void FrontSandbox::copyHttpFiles() {
    const std::string copies = root_ + "/check/http.d";
    std::error_code ec;
    // Old copies go first; otherwise a front file deleted since the last call would still be part
    // of the tested configuration.
    for (const auto& old : fs::directory_iterator(copies, ec)) fs::remove(old.path(), ec);
    const std::string http = path("/etc/angie/http.d");
    // A missing http.d yields no entries instead of an exception. nginx accepts the include
    // pattern even when it matches nothing.
    for (const auto& entry : fs::directory_iterator(http, ec)) {
        if (entry.path().extension() != ".conf") continue;
        std::string text = readText(entry.path());
        // These are plain text replacements over the whole file: "/etc/ssl/certs/zt.crt" becomes
        // the root followed by "/check/ssl/certs/zt.crt", the name under which the constructor
        // made that certificate.
        text = replaceAll(text, "/etc/ssl/certs/", root_ + "/check/ssl/certs/");
        text = replaceAll(text, "/etc/ssl/private/", root_ + "/check/ssl/private/");
        text = replaceAll(text, "/var/log/angie/", root_ + "/check/log/angie/");
        if (copyRewrite_) text = copyRewrite_(text);
        writeFileChecked(copies + "/" + entry.path().filename().string(), text);
    }
}

CommandResult FrontSandbox::nginxTest() {
    copyHttpFiles();
    // The -e option covers messages nginx logs before it has read error_log from the
    // configuration.
    return runCommand(Command{"nginx",
                              {"-t", "-p", root_ + "/check/", "-e",
                               root_ + "/check/state/error.log", "-c", root_ + "/check/check.conf"},
                              "",
                              true});
}

pid_t FrontSandbox::frontPid() const {
    std::string text = readText(root_ + "/check/state/nginx.pid");
    // A missing or empty pid file converts to 0, which alive() refuses, so the result is 0. A
    // stale file naming a process that has gone gives 0 as well.
    pid_t pid = static_cast<pid_t>(std::atoi(text.c_str()));
    return alive(pid) ? pid : 0;
}

std::string FrontSandbox::frontErrorLog() const {
    return readText(root_ + "/check/state/error.log");
}

std::string FrontSandbox::startFront() {
    if (front_ != 0) return "a front already runs";
    // The master reads these copies, not http.d itself. A later change there reaches it on reload
    // only after the copies have been refreshed, which nginxTest() also does.
    copyHttpFiles();
    CommandResult start =
        runCommand(Command{"nginx",
                           {"-p", root_ + "/check/", "-e", root_ + "/check/state/error.log", "-c",
                            root_ + "/check/check.conf"},
                           "",
                           true});
    if (start.error) return start.error->text() + "\n" + start.output;
    // The command returns as soon as nginx has gone to the background, which can be before the
    // master has written its pid file.
    if (!waitFor([this] { return frontPid() != 0; })) return "the front did not come up";
    front_ = frontPid();
    ::setenv(kPidEnv, (root_ + "/check/state/nginx.pid").c_str(), 1);
    return "";
}

void FrontSandbox::stopFront() {
    ::unsetenv(kPidEnv);
    if (front_ == 0) return;
    pid_t pid = front_;
    ::kill(pid, SIGQUIT);
    // SIGQUIT lets workers finish their open connections, which may take longer than the five
    // seconds given here; SIGKILL then ends the master. The second wait covers that case and
    // returns at once if the master has already gone.
    if (!waitFor([pid] { return !alive(pid); })) ::kill(pid, SIGKILL);
    waitFor([pid] { return !alive(pid); });
    front_ = 0;
}

std::vector<std::string> FrontSandbox::systemctlCalls() const {
    std::vector<std::string> out;
    std::istringstream in(readText(root_ + "/standins/systemctl.calls"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

}  // namespace kvar::testing
