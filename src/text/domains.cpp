#include "text/domains.h"

#include <unordered_set>

#include "text/strings.h"

namespace kvar {

namespace {}  // namespace

std::vector<std::string> processDomainsWithWWW(const std::vector<std::string>& domains) {
    std::vector<std::string> out;
    // Reserved at twice the input, so the output never reallocates and views of its elements
    // stay valid while the seen set holds them.
    out.reserve(domains.size() * 2);
    std::unordered_set<std::string_view> seen(domains.begin(), domains.end());
    for (const std::string& domain : domains) {
        out.push_back(domain);
        if (domain.starts_with("*.") || domain.starts_with("www.")) continue;
        std::string www = "www." + domain;
        if (seen.contains(www)) continue;
        out.push_back(std::move(www));
        seen.insert(out.back());
    }
    return out;
}

std::string sanitizeDomainForNginx(std::string_view domain) {
    std::string out(domain);
    for (char& c : out) {
        if (c == '_') c = '-';
    }
    return out;
}

std::vector<std::string> sanitizeDomainsForNginx(const std::vector<std::string>& domains) {
    std::vector<std::string> out;
    out.reserve(domains.size());
    for (const std::string& d : domains) out.push_back(sanitizeDomainForNginx(d));
    return out;
}

std::string sanitizeServerName(std::string_view name) {
    return replaceAll(replaceAll(name, ".", "_"), "*", "wildcard");
}

}  // namespace kvar
