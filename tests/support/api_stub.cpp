/*
 * Runs a scripted HTTPS server as a child Python process and talks to it through two files in a
 * temporary directory. The constructor makes the certificates on first use, writes an empty script
 * and an empty log, spawns the server and waits for it to print its port. After that route()
 * rewrites the script and requests() reads the log back. A failed spawn or a missing port is
 * recorded as a gtest failure and leaves the stub with port 0. The destructor ends the child
 * before it removes the directory.
 */
#include "support/api_stub.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/exec.h"

extern char** environ;

namespace kvar::testing {

namespace {

namespace fs = std::filesystem;

// mkdtemp replaces the six X in place, so the template must be a writable string, which then holds
// the real path. The caller owns the directory and has to remove it.
std::string makeTempDir(const char* prefix) {
    std::string templ = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    if (mkdtemp(templ.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed for " << templ;
    return templ;
}

void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
    if (!out) ADD_FAILURE() << "cannot write " << path;
}

void openssl(const std::vector<std::string>& args) {
    // The real runner, whatever runner a test may have installed.
    CommandResult r = SpawnRunner().run({"openssl", args, "", true});
    // The failure is recorded but does not throw, so the steps after it still run and may report
    // failures of their own that stem from this one.
    if (r.error) ADD_FAILURE() << "openssl failed: " << r.error->text() << "\n" << r.output;
}

// With -nodes the private keys are stored unencrypted, so nothing that loads them asks for a
// passphrase.
const std::vector<std::string> kECKey = {"-newkey", "ec", "-pkeyopt",
                                         "ec_paramgen_curve:prime256v1", "-nodes"};

// The test CA, a server certificate it signed and a self-signed one, made once per process
// and removed at its end.
struct Certificates {
    // Must stay the first member: members are initialised in declaration order, and the paths
    // below are built from it.
    std::string dir = makeTempDir("kvar-api-ca-");
    std::string ca = dir + "/ca.pem";
    std::string serverCert = dir + "/server.pem";
    std::string serverKey = dir + "/server.key";
    std::string rogueCert = dir + "/rogue.pem";
    std::string rogueKey = dir + "/rogue.key";

    // The order counts: signing the server certificate needs the CA's key and certificate, the
    // server's request and the extension file, so all of these are made first. The rogue pair
    // depends on none of them.
    Certificates() {
        auto req = [](std::vector<std::string> extra) {
            std::vector<std::string> args = {"req"};
            args.insert(args.end(), kECKey.begin(), kECKey.end());
            args.insert(args.end(), extra.begin(), extra.end());
            openssl(args);
        };
        req({"-x509", "-days", "3", "-keyout", dir + "/ca.key", "-out", ca, "-subj",
             "/CN=kvar test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
             "keyUsage=critical,keyCertSign,cRLSign"});
        req({"-keyout", serverKey, "-out", dir + "/server.csr", "-subj", "/CN=127.0.0.1"});
        // The request carries no extensions, so the names a client checks are supplied here, at
        // signing.
        writeText(dir + "/server.ext",
                  "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                  "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n");
        openssl({"x509", "-req", "-in", dir + "/server.csr", "-CA", ca, "-CAkey", dir + "/ca.key",
                 "-CAcreateserial", "-days", "3", "-extfile", dir + "/server.ext", "-out",
                 serverCert});
        // The names match those of the server certificate, so a client that trusts only the CA
        // rejects this one for its issuer and not for its host name.
        req({"-x509", "-days", "3", "-keyout", rogueKey, "-out", rogueCert, "-subj",
             "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"});
    }
    ~Certificates() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// The static is built on the first call and destroyed at normal process exit, which is when the
// files go.
const Certificates& certificates() {
    static Certificates certs;
    return certs;
}

nlohmann::json replyJSON(const StubReply& r) {
    nlohmann::json j = {{"status", r.status}, {"body", r.body}, {"headers", r.headers}};
    // The test is on the optional and not on its value, so an announced length of 0 is written
    // too.
    if (r.contentLength) j["content_length"] = *r.contentLength;
    return j;
}

// Reads the stub's first line ("PORT n") within the time limit; 0 when it does not come.
int readPort(int fd) {
    std::string line;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The 20 seconds bound each wait for a byte, not the whole line. A timeout and a poll
        // error both end in 0.
        if (poll(&p, 1, 20000) <= 0) return 0;
        char c;
        // End of file lands here, so a child that dies before it prints its port ends the wait at
        // once.
        if (read(fd, &c, 1) != 1) return 0;
        if (c == '\n') break;
        line += c;
    }
    // "PORT 8443" gives 8443; a line with another start, or without a number after the prefix,
    // gives 0.
    return line.starts_with("PORT ") ? std::atoi(line.c_str() + 5) : 0;
}

}  // namespace

ApiStub::ApiStub(Cert cert) {
    const Certificates& certs = certificates();
    dir_ = makeTempDir("kvar-api-stub-");
    scriptPath_ = dir_ + "/script.json";
    logPath_ = dir_ + "/requests.jsonl";
    writeScript();
    writeText(logPath_, "");

    bool trusted = cert == Cert::Trusted;
    std::vector<std::string> args = {"/usr/bin/python3",
                                     std::string(KVAR_SOURCE_DIR) + "/tests/support/api_stub.py",
                                     "--cert",
                                     trusted ? certs.serverCert : certs.rogueCert,
                                     "--key",
                                     trusted ? certs.serverKey : certs.rogueKey,
                                     "--script",
                                     scriptPath_,
                                     "--log",
                                     logPath_};
    // These pointers lead into the strings of args, which must stay unchanged until the spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    if (pipe(out) != 0) {
        ADD_FAILURE() << "pipe failed";
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe; both original descriptors are then closed in
    // the child, as only the copy is needed.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end has to go before readPort(), or a dead child would never show as end
    // of file.
    close(out[1]);
    if (rc != 0) {
        pid_ = -1;
        ADD_FAILURE() << "cannot start the API stub: " << rc;
    } else {
        port_ = readPort(out[0]);
        if (port_ == 0) ADD_FAILURE() << "the API stub did not report its port";
    }
    close(out[0]);
}

ApiStub::~ApiStub() {
    // The guard matters: kill with -1 would signal every process this user may signal.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

// Replaces the list of this path only; the other routes are kept and written out again.
void ApiStub::route(const std::string& pathAndQuery, std::vector<StubReply> replies) {
    routes_[pathAndQuery] = std::move(replies);
    writeScript();
}

void ApiStub::writeScript() {
    nlohmann::json routes = nlohmann::json::object();
    for (const auto& [path, replies] : routes_) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& r : replies) list.push_back(replyJSON(r));
        routes[path] = list;
    }
    // Written aside and renamed, so the stub never reads half a script.
    std::string tmp = scriptPath_ + ".tmp";
    // The version grows with every write, the constructor's included, so even a script with
    // unchanged routes differs from the one before.
    writeText(tmp, nlohmann::json{{"version", ++version_}, {"routes", routes}}.dump());
    fs::rename(tmp, scriptPath_);
}

std::string ApiStub::baseURL() const {
    return "https://127.0.0.1:" + std::to_string(port_);
}

std::string ApiStub::caFile() {
    return certificates().ca;
}

Config ApiStub::config(Config base) const {
    base.APIBaseURL = baseURL();
    base.APICAFile = caFile();
    return base;
}

std::vector<StubRequest> ApiStub::requests() const {
    std::vector<StubRequest> out;
    std::ifstream in(logPath_);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        // The log holds one JSON object per line. A malformed line or a missing key throws here,
        // so it cannot pass as a request with empty fields.
        auto j = nlohmann::json::parse(line);
        StubRequest r;
        r.method = j.at("method").get<std::string>();
        r.path = j.at("path").get<std::string>();
        r.headers = j.at("headers").get<std::map<std::string, std::string>>();
        r.clientPort = j.at("client_port").get<int>();
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace kvar::testing
