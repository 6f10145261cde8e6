/*
 * Builds the names, domain lists and directive text that go into proxy configuration. Domains
 * claimed by custom blocks are first collected into per-port and all-port sets, which the filter
 * then checks for a default server. The directive writers choose between operator text and fixed
 * defaults and ignore write results, so a caller that needs to know of a failure can pass a
 * FirstErrorWriter and read its error() afterwards.
 */
#include "text/proxy_shared.h"

#include "core/format.h"
#include "text/strings.h"

namespace kvar {

Result<size_t> FirstErrorWriter::WriteString(std::string_view text) {
    // Once a write has failed, out_ is not called again and later calls return the same first
    // error.
    if (error_) return std::unexpected(*error_);
    Result<size_t> r = out_.WriteString(text);
    if (!r) error_ = r.error();
    return r;
}

void writeTrimmedLines(StringWriter& w, std::string_view text, std::string_view indent) {
    while (true) {
        size_t nl = text.find('\n');
        std::string_view line = trimSpace(text.substr(0, nl));
        if (!line.empty()) {
            std::string out(indent);
            out += line;
            out += '\n';
            w.WriteString(out);
        }
        // The last piece has no newline after it, so the loop ends here, after that piece was
        // written.
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
}

std::string upstreamName(bool https, int64_t resourceID, int64_t port,
                         std::string_view serverName) {
    // For example, true, 1, 443 and "a.tld" give "secure1_443_a.tld".
    return strf("%s%d_%d_%s", https ? "secure" : "unsecure", resourceID, port,
                std::string(serverName));
}

ServerBlockDomains collectServerBlockDomains(const std::vector<CustomServerBlock>& blocks) {
    ServerBlockDomains d;
    for (const auto& b : blocks) {
        std::set<std::string>& port = d.perPort[b.Port];
        port.insert(b.ServerName);
        d.allPorts.insert(b.ServerName);
        for (const auto& alias : b.Aliases) {
            port.insert(alias);
            d.allPorts.insert(alias);
        }
    }
    return d;
}

std::vector<std::string> filterDomainsForPort(const std::vector<std::string>& domains, int64_t port,
                                              const ServerBlockDomains& claimed) {
    auto it = claimed.perPort.find(port);
    bool standard = port == 80 || port == 443;
    std::vector<std::string> out;
    for (const auto& d : domains) {
        if (it != claimed.perPort.end() && it->second.count(d) != 0) continue;
        // If a block on 8443 claims a.tld, the default server on 443 keeps that domain, while
        // those on 8443 and 8080 drop it.
        if (!standard && claimed.allPorts.count(d) != 0) continue;
        out.push_back(d);
    }
    return out;
}

int64_t resolveOutputPort(int64_t port, const std::vector<int64_t>& input,
                          const std::vector<int64_t>& output, int64_t def) {
    // The lists pair by position and may differ in length: with input {80, 443} and output {8080},
    // port 443 has no partner and falls back to 8080.
    for (size_t i = 0; i < input.size() && i < output.size(); ++i)
        if (input[i] == port) return output[i];
    return output.empty() ? def : output.front();
}

void writeCustomUpstreamOrDefault(StringWriter& w, const std::optional<std::string>& custom,
                                  const std::optional<int64_t>& sni) {
    // Text of blanks alone still counts as custom: the heading is written, no directive follows
    // and the defaults are left out.
    if (custom && !custom->empty()) {
        w.WriteString("\n    # Custom upstream directives (replace defaults)\n");
        writeTrimmedLines(w, trimSpace(*custom), "    ");
        return;
    }
    // Tested after the custom text, so an sni of 1 suppresses only the defaults.
    if (sni && *sni == 1) return;
    w.WriteString(
        "\n    # Default upstream directives\n    keepalive 60;\n"
        "    keepalive_timeout 70s;\n");
}

void writeCustomOrDefaultDirectives(StringWriter& w, std::string_view directives) {
    if (!directives.empty()) {
        w.WriteString("\n    # Custom server directives (override defaults)\n");
        writeTrimmedLines(w, trimSpace(directives), "    ");
        return;
    }
    w.WriteString(
        "\n    # Default timeouts and buffers\n"
        "    proxy_connect_timeout 60s;\n"
        "    proxy_read_timeout 120s;\n"
        "    proxy_send_timeout 120s;\n"
        "    send_timeout 60s;\n"
        "    keepalive_timeout 80s;\n"
        "    keepalive_requests 1000;\n"
        "    resolver_timeout 30s;\n"
        "    large_client_header_buffers 4 128k;\n"
        "    proxy_buffers 4 32k;\n"
        "    proxy_buffer_size 16k;\n"
        "    proxy_busy_buffers_size 32k;\n");
}

}  // namespace kvar
