// The JSON texts of the cache and manual tables (aliases and origins columns) and the network
// filter applied to the origins. The first line of an input is a comma-separated network list
// (as table ips would give it), the rest the column text. Properties:
// - decoding is stable, and what decodes, written back as JSON, decodes to the same values;
// - the filtered origins are exactly the unfiltered ones outside the networks, in order;
// - every address literal lies in its own single-address network and in the whole space, and
//   nothing else lies in the whole space;
// - after the tenant screen, the names and origins left hold nothing but name and address
//   characters, so none of them can end a directive or start another one in a proxy file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "resources/cache_tables.h"
#include "resources/ip_networks.h"
#include "resources/json_decode.h"
#include "resources/tenant_input.h"

namespace {

std::vector<std::string> splitNetworks(std::string_view line) {
    std::vector<std::string> out;
    for (;;) {
        size_t comma = line.find(',');
        out.emplace_back(line.substr(0, comma));
        if (comma == std::string_view::npos) return out;
        line.remove_prefix(comma + 1);
    }
}

bool sameOrigins(const std::vector<kvar::OriginItem>& a, const std::vector<kvar::OriginItem>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].IP != b[i].IP || a[i].Weight != b[i].Weight || a[i].Mode != b[i].Mode)
            return false;
    return true;
}

void checkAliases(std::string_view text) {
    auto got = kvar::parseAliasesJSON(text, true);
    auto again = kvar::parseAliasesJSON(text, true);
    FUZZ_CHECK(got.has_value() == again.has_value());
    if (!got) return;
    FUZZ_CHECK(*got == *again);
    kvar::Json arr = kvar::Json::array();
    for (const std::string& a : *got) arr.push_back(a);
    auto back = kvar::parseAliasesJSON(arr.dump(), true);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(*back == *got);
}

// Letters, digits, '.', '-', '_', a leading "*." for names; ':' and brackets for IPv6 origins.
bool plainChars(std::string_view s, std::string_view extra) {
    for (char c : s) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '-' || c == '_' || extra.find(c) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

void checkScreen(const std::vector<std::string>& aliases,
                 const std::vector<kvar::OriginItem>& origins) {
    kvar::SourceData d;
    d.ServerName = aliases.empty() ? "" : aliases.front();
    d.Aliases = aliases;
    d.Origins = origins;
    if (!kvar::screenTenantInput(101, d)) return;  // the resource is left out
    FUZZ_CHECK(plainChars(d.ServerName, "*"));
    for (const std::string& a : d.Aliases) FUZZ_CHECK(plainChars(a, "*"));
    for (const kvar::OriginItem& o : d.Origins) FUZZ_CHECK(plainChars(o.IP, ":[]"));
}

void checkAddress(const std::string& ip) {
    static const std::vector<std::string> everything = {"0.0.0.0/0", "::/0"};
    bool literal = kvar::isIPLiteral(ip);
    FUZZ_CHECK(kvar::isIPInWAFNetworks(ip, everything) == literal);
    if (!literal) return;
    std::string own = ip + (ip.find(':') == std::string::npos ? "/32" : "/128");
    FUZZ_CHECK(kvar::isIPInWAFNetworks(ip, {own}));
}

void checkOrigins(std::string_view text, const std::vector<std::string>& networks) {
    auto all = kvar::parseOriginsJSON(text, true, {});
    auto kept = kvar::parseOriginsJSON(text, true, networks);
    FUZZ_CHECK(all.has_value() == kept.has_value());
    if (!all) return;
    std::vector<kvar::OriginItem> outside;
    for (const kvar::OriginItem& o : *all) {
        checkAddress(o.IP);
        if (!kvar::isIPInWAFNetworks(o.IP, networks)) outside.push_back(o);
    }
    FUZZ_CHECK(sameOrigins(*kept, outside));
    kvar::Json arr = kvar::Json::array();
    for (const kvar::OriginItem& o : *all)
        arr.push_back({{"ip", o.IP}, {"weight", o.Weight}, {"mode", o.Mode}});
    auto back = kvar::parseOriginsJSON(arr.dump(), true, {});
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(sameOrigins(*back, *all));
    auto aliases = kvar::parseAliasesJSON(text, true);
    checkScreen(aliases ? *aliases : std::vector<std::string>{}, *all);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kvar::fuzz::quietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    size_t nl = input.find('\n');
    std::vector<std::string> networks;
    std::string_view text = input;
    if (nl != std::string_view::npos) {
        networks = splitNetworks(input.substr(0, nl));
        text = input.substr(nl + 1);
    }
    checkAliases(text);
    checkOrigins(text, networks);
    for (const std::string& n : networks) {
        // A network text is also worth reading as an address: both parsers share the address
        // reader.
        checkAddress(n);
    }
    return 0;
}
