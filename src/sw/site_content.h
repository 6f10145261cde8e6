#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "inventory/records.h"
#include "resources/resource_data.h"
#include "settings/settings.h"
#include "text/markup.h"

namespace kvar {

// The site file of one resource of the Lua WAF vendor: upstreams over the origins, public servers
// that run requests through the WAF and hand them to a loopback backend, and the two internal
// servers on 127.0.0.1:8000 (plain) and 127.0.0.1:9000 (TLS towards the origin) that proxy to
// the upstreams. Every writer appends at the current end of `w`.

// The loopback ports of the internal servers, the same in every site file.
inline constexpr int64_t kSWInternalHTTPPort = 8000;
inline constexpr int64_t kSWInternalHTTPSPort = 9000;

// Writes the whole site file of `res` to `w`. Returns the error of the first write that failed;
// nothing is written after it. Returns no error when every write succeeded.
Status writeSWConfigContent(StringWriter& w, const Config& cfg, const ResourceData& res);

// One "server <ip>:<port>[ weight=N]  max_fails=N fail_timeout=Ns[ backup];" line per origin.
// An origin is marked backup only when some origin of the list is not a backup.
void writeSWUpstreamServers(StringWriter& w, const std::vector<OriginItem>& origins, int64_t port,
                            const AppsSettings& settings);

// The operator's upstream text (each line trimmed, four spaces in front) when it is set and not
// blank; otherwise what writeSWDefaultUpstreamSettings writes.
void writeSWCustomUpstreamOrDefault(StringWriter& w, const AppsSettings& settings);

// The keepalive lines, or nothing when sni is 1.
void writeSWDefaultUpstreamSettings(StringWriter& w, const AppsSettings& settings);

// A public server on `port` that runs requests through the WAF and hands them to the plain
// (writeSWPublicHTTPServer) or TLS (writeSWPublicHTTPSServer) internal server. `serverCustom` and
// `locationCustom` are the prepared custom texts (empty when none); `locationIsBlock` tells that
// the location text is a whole location block of its own.
void writeSWPublicHTTPServer(StringWriter& w, int64_t port, std::string_view domains,
                             std::string_view serverCustom, std::string_view locationCustom,
                             bool locationIsBlock, const Config& cfg, const ResourceData& res);
void writeSWPublicHTTPSServer(StringWriter& w, int64_t port, std::string_view domains,
                              std::string_view serverCustom, std::string_view locationCustom,
                              bool locationIsBlock, const Config& cfg, const ResourceData& res);

// The internal server on 127.0.0.1:8000 (plain to the origin) or 127.0.0.1:9000 (TLS to the
// origin, with the client's host name as SNI), proxying to `upstream`.
void writeSWInternalHTTPServer(StringWriter& w, std::string_view domains, std::string_view upstream,
                               const ResourceData& res);
void writeSWInternalHTTPSServer(StringWriter& w, std::string_view domains,
                                std::string_view upstream, const ResourceData& res);

// Trusts X-Forwarded-For from the antibot networks.
void writeSWRealIPConfig(StringWriter& w, const Config& cfg);

// The standard server settings; the operator's server directives, when set and not blank,
// replace the size, time-out, buffer, keepalive and resolver lines.
void writeSWStandardSettings(StringWriter& w, const AppsSettings& settings);

}  // namespace kvar
