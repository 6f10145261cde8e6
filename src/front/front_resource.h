#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ports/port_allocator.h"
#include "resources/resource_data.h"
#include "settings/settings.h"
#include "text/markup.h"

namespace kvar {

// The section of one resource in a client's front file: upstreams over the containers' local
// ports, one default server per public HTTP and HTTPS port, and the resource's custom server
// blocks. The front is the twin of the container resource file (kvar/resource_config) and takes
// the upstream names, the domain filter and the upstream and server directives from
// text/proxy_shared. Where the two differ, all in one place:
//
//   point                container file                     front file
//   -------------------  ---------------------------------  -------------------------------------
//   upstream servers     one per origin, weight/backup/     one per container:
//                        max_fails/fail_timeout             "server 127.0.0.1:<local> weight=50;"
//   block upstream port  resolveOutputPort over outputs     the block's port if public of its
//                                                           kind, else the first public port
//   HTTPS listen         "listen N;"                        "listen N ssl;" unless SSLEnabled
//                                                           is false
//   TLS lines            proxy_ssl_server_name/_name        writeAngieSSLSettings when TLS is on
//   real IP              172.16.0.0/12 only                 WAF and antibot networks
//   log directory        /var/log/nginx                     /var/log/angie
//   server text          in location /, mTLS paths          in location /, unchanged
//                        rewritten
//   location text        full block only with "location "   always a full block at server level
//   proxy scheme         http or https by port kind         http always: TLS ends here
//   HTTPS server end     "}" without a blank line           "}" and a blank line
//   domains              "_" becomes "-"                    unchanged
//   standard settings    Host $backend_host                 Host $safe_host (js_set), X-Real-IP,
//                                                           X-Original-Host

// Writes the section of `res` to `w`. `maps` holds one PortMapping per container, container 1
// first. The results of the writes are ignored here: the caller wraps `w` in a FirstErrorWriter.
void writeAngieResourceConfig(StringWriter& w, const std::vector<PortMapping>& maps,
                              const Config& cfg, const ResourceData& res);

// The real-IP block: WAF networks, antibot networks, then the header lines. An empty list leaves
// its comment line alone.
void writeNetworkSettings(StringWriter& w, const Config& cfg);

// The TLS lines of a front server: the operator's text (each line trimmed, four spaces in front)
// when present and not blank, else the default certificate and protocol lines; a blank line
// after either.
void writeAngieSSLSettings(StringWriter& w, const std::optional<std::string>& customSSL);

// The front's standard server settings, then the custom or default server directives
// (`directives` empty selects the defaults).
void writeStandardServerSettings(StringWriter& w, std::string_view directives);

// Whether the resource's HTTPS servers terminate TLS: SSLEnabled true or NULL.
bool angieTLSEnabled(const AppsSettings& s);

}  // namespace kvar
