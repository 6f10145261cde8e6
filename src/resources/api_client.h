#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "resources/resource_data.h"
#include "settings/settings.h"

namespace kvar {

// The resource API client. All requests of the process share one HTTPS client, which keeps its
// connections open between requests. Certificates are always verified: against `caFile` when
// it names a PEM bundle, else against the system's trust store.

inline constexpr int kAPIAttempts = 3;
// The whole exchange of one attempt: connecting, redirects and reading the body.
inline constexpr std::chrono::seconds kAPIRequestTimeout{120};

// One GET with the bearer token and a JSON content type. The body on status 200; otherwise an
// error: a bad URL or one whose scheme is not https (nothing is sent then), the exchange's own
// failure (unprefixed; a redirect away from https is one), a failed body read, or a status
// other than 200 (with the URL and the body). The token never appears in an error.
Result<std::string> doAPIRequest(const std::string& url, const std::string& token,
                                 const std::string& caFile);

// doAPIRequest with up to three attempts, waiting 1 s and then 4 s between them through the
// process clock. Logs each retry and a success that needed more than one attempt.
Result<std::string> makeAPIRequest(const std::string& url, const std::string& token,
                                   const std::string& caFile);

// The three endpoint reads below refuse an API_BASE_URL that is not https at once, without
// retries: "ошибка создания запроса: схема ... не разрешена, ...".

// The resource's server name (possibly empty) from cfg.APIBaseURL.
Result<std::string> getServerName(int64_t id, const Config& cfg);

// The resource's alias names, in the API's order, unchanged (first page of 1000).
Result<std::vector<std::string>> getAliases(int64_t id, const Config& cfg);

// The resource's origins, in the API's order, without those inside cfg.WAFNetworks.
Result<std::vector<OriginItem>> getOrigins(int64_t id, const Config& cfg);

}  // namespace kvar
