#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "text/markup.h"

namespace kvar {

// Pieces that the container resource files and the front file write alike: upstream names,
// the domain filter of the default servers, the closing directives of upstream blocks and the
// server directives.

// Passes writes on until the first one fails and keeps that error, the way a buffered file
// keeps its error state: everything after a failed write is dropped. The generators ignore
// each write's result and ask this once at the end, so a truncated file is never reported as
// written.
class FirstErrorWriter : public StringWriter {
  public:
    explicit FirstErrorWriter(StringWriter& out) : out_(out) {}
    Result<size_t> WriteString(std::string_view text) override;
    const Status& error() const { return error_; }

  private:
    StringWriter& out_;
    Status error_;
};

// The first lines of a server's standard settings, the same in the container and the front
// files (each then sets its own headers).
inline constexpr std::string_view kStandardServerHead =
    "    server_tokens off;\n"
    "    sendfile on;\n"
    "    gzip on;\n"
    "    client_max_body_size 0;\n"
    "\n"
    "    proxy_next_upstream error timeout invalid_header http_500 http_502 http_503 "
    "http_504;\n"
    "    proxy_http_version 1.1;\n"
    "\n";

// Writes each line of `text` (split at "\n") trimmed, with `indent` in front; blank lines are
// dropped, so the operator's own indentation never survives.
void writeTrimmedLines(StringWriter& w, std::string_view text, std::string_view indent);

// "secure<id>_<port>_<name>" for HTTPS, "unsecure<id>_<port>_<name>" otherwise. The server name
// goes in unchanged, so a default upstream and a block upstream of the same port and name share
// their name.
std::string upstreamName(bool https, int64_t resourceID, int64_t port, std::string_view serverName);

// The names that custom server blocks claim: per block port, and for all ports together.
struct ServerBlockDomains {
    std::map<int64_t, std::set<std::string>> perPort;
    std::set<std::string> allPorts;
};

// Every block's ServerName and Aliases, added to the set of its Port and to the all-ports set.
ServerBlockDomains collectServerBlockDomains(const std::vector<CustomServerBlock>& blocks);

// The domains of the default server on `port`, in list order: a domain is left out when a block
// on this very port claims it, or when the port is neither 80 nor 443 and a block on any port
// claims it. Exact text comparison (a generated www form is not claimed by its plain name).
std::vector<std::string> filterDomainsForPort(const std::vector<std::string>& domains, int64_t port,
                                              const ServerBlockDomains& claimed);

// The origin port behind a custom block's port: the output port at the first position where the
// input list holds `port` and the output list has an entry; else the first output port; else
// `def` when the output list is empty.
int64_t resolveOutputPort(int64_t port, const std::vector<int64_t>& input,
                          const std::vector<int64_t>& output, int64_t def);

// The directives that close an upstream block: the operator's custom text when present and not
// empty (untrimmed length counts; each line trimmed, blank lines dropped, after a comment line);
// nothing when SNI is 1; else the default keep-alive lines. Each form starts with a blank line.
void writeCustomUpstreamOrDefault(StringWriter& w, const std::optional<std::string>& custom,
                                  const std::optional<int64_t>& sni);

// The custom server directives when `directives` is not empty, else the default time-outs and
// buffers; each form starts with a blank line and ends without one.
void writeCustomOrDefaultDirectives(StringWriter& w, std::string_view directives);

}  // namespace kvar
