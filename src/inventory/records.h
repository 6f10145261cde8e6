#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kvar {

// One row of client_info. A NULL column leaves an optional empty.
struct ClientInfo {
    int64_t ContainersCount = 0;
    std::optional<std::string> KVARConfig;
    std::string ClientTitle;
    std::optional<int64_t> FluentBitPort;
    std::string WAFInstance;  // NULL reads as empty
    bool operator==(const ClientInfo&) const = default;
};

// One row of apps_settings: one protected resource of a client. Array columns read as lists;
// a NULL array is an empty list.
struct AppsSettings {
    int64_t L7ResourceID = 0;
    std::optional<bool> WAFEnabled;
    std::optional<std::string> WAFVendor;
    std::vector<int64_t> CustomInputHTTPPorts;
    std::vector<int64_t> CustomInputHTTPSPorts;
    std::vector<int64_t> CustomOutputHTTPPorts;
    std::vector<int64_t> CustomOutputHTTPSPorts;
    std::optional<std::string> UpstreamAngieCustom;
    std::optional<std::string> ServerNginxCustom;
    std::optional<std::string> ServerAngieCustom;
    std::string ClientTitle;
    std::optional<std::string> UpstreamNginxCustom;
    std::optional<std::string> LocationAngieCustom;
    std::optional<std::string> LocationNginxCustom;
    std::optional<std::string> ServerDirectivesAngieCustom;
    std::optional<std::string> ServerDirectivesNginxCustom;
    std::optional<int64_t> SNI;
    std::optional<std::string> Mode;
    std::optional<bool> SSLEnabled;
    std::optional<std::string> CustomAngieSSL;
    std::optional<int64_t> MaxFails;
    std::optional<int64_t> FailTimeout;
    bool operator==(const AppsSettings&) const = default;
};

}  // namespace kvar
