#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "settings/settings.h"

namespace kvar::testing {

// One scripted reply of the API stub.
struct StubReply {
    StubReply(int status, std::string body, std::map<std::string, std::string> headers = {},
              std::optional<size_t> contentLength = std::nullopt)
        : status(status),
          body(std::move(body)),
          headers(std::move(headers)),
          contentLength(contentLength) {}

    int status = 200;
    std::string body;
    std::map<std::string, std::string> headers;
    // When set, the Content-Length announced instead of the body's own length (a reply that
    // ends short of it tests a failed body read).
    std::optional<size_t> contentLength;
};

// One request as the stub received it.
struct StubRequest {
    std::string method;
    std::string path;  // query included
    std::map<std::string, std::string> headers;
    int clientPort = 0;
};

// A local HTTPS server standing in for the resource API (tests/support/api_stub.py), on a free
// port of 127.0.0.1, with a certificate of a CA made for this test process. Stopped when it
// goes.
class ApiStub {
  public:
    // Trusted: a certificate for 127.0.0.1 and localhost signed by caFile(). Untrusted: a
    // self-signed certificate for the same names, which caFile() does not vouch for.
    enum class Cert { Trusted, Untrusted };

    explicit ApiStub(Cert cert = Cert::Trusted);
    ~ApiStub();
    ApiStub(const ApiStub&) = delete;
    ApiStub& operator=(const ApiStub&) = delete;

    // The replies for a path (query included), in order; the last one repeats. Replaces the
    // whole script's counters, so every list starts again from its first reply.
    void route(const std::string& pathAndQuery, std::vector<StubReply> replies);

    // "https://127.0.0.1:PORT".
    std::string baseURL() const;
    // The CA bundle (PEM) that vouches for trusted stubs.
    static std::string caFile();
    // `base` with APIBaseURL and APICAFile pointing at this stub.
    Config config(Config base = {}) const;

    // Every request received so far, in order.
    std::vector<StubRequest> requests() const;

  private:
    void writeScript();

    std::string dir_;
    std::string scriptPath_;
    std::string logPath_;
    std::map<std::string, std::vector<StubReply>> routes_;
    int version_ = 0;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace kvar::testing
