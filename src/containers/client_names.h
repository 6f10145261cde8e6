#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "inventory/records.h"

namespace kvar {

// Names and host paths of a container client's containers (host paths not yet resolved; pass
// them through hostPath before touching them). The client title goes in unchanged, which is
// why validateKVARClient must accept the client first.

std::string containerDirName(std::string_view client, int64_t n);  // acme-kvar-agent001
std::string agentName(int64_t n);                                  // kvar-agent001
std::string clientDirectory(std::string_view client);              // /home/install/kvar/acme
// containerDirectory (ports/saved_ports.h): /home/install/kvar/acme/acme-kvar-agent001
std::string composePath(std::string_view client, int64_t n);  // <container dir>/docker-compose.yml
std::string configDirectory(std::string_view client,
                            int64_t n);  // .../kvar-nginx/acme/kvar-agent001
std::string mainConfigPath(std::string_view client, int64_t n);     // <config dir>/nginx.conf
std::string mimeTypesPath(std::string_view client, int64_t n);      // <config dir>/mime.types
std::string resourceDirectory(std::string_view client, int64_t n);  // <config dir>/conf.d
// <resource dir>/acme_101.conf
std::string resourceConfigPath(std::string_view client, int64_t n, int64_t l7ResourceID);
std::string logDirectory(std::string_view client,
                         int64_t n);  // /var/log/kvar_nginx/acme/kvar-agent001
std::string dockerContainerName(std::string_view client, int64_t n);  // kvar_acme_001
std::string composeServiceName(std::string_view client, int64_t n);   // kvar-acme-agent001

// Whether the title can name the client's directories, containers and compose service: a
// docker container-name fragment, [A-Za-z0-9][A-Za-z0-9_.-]*. This rules out empty titles,
// ".", "..", slashes, blanks, quotes, semicolons, braces and line breaks.
bool isValidClientTitle(std::string_view title);

// Whether the connection string can go into the compose file and the main config as one
// value: no line break and no control character (C0, DEL, C1, and the Unicode line and
// paragraph separators that YAML also breaks lines at).
bool isSafeConnectionString(std::string_view value);

// The reason a container client must be skipped before any path or file is made from it, or
// none. The text quotes a refused title with %q and never shows the connection string; the
// caller logs it as "⚠ %v" and skips the client.
Status validateKVARClient(const ClientInfo& client);

}  // namespace kvar
