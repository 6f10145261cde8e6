/*
 * Screens one resource's tenant-supplied strings by character set and address form.
 * screenTenantInput checks the server name first and returns on failure with the aliases and
 * origins untouched; otherwise it filters both lists in place.
 */
#include "resources/tenant_input.h"

#include <algorithm>

#include "core/log.h"
#include "resources/ip_networks.h"

namespace kvar {

namespace {

bool isHostChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
}

bool isHostName(std::string_view s) {
    return std::all_of(s.begin(), s.end(), isHostChar);
}

}  // namespace

bool isSafeDomainName(std::string_view name) {
    // One leading "*." is cut, so "*.a.com" is checked as "a.com", while "*.*.a.com" and "a.*"
    // fail on the '*' that remains.
    if (name.starts_with("*.")) name.remove_prefix(2);
    return isHostName(name);
}

bool isSafeOriginAddress(std::string_view address) {
    if (isHostName(address) || isIPLiteral(address)) return true;
    return address.size() > 2 && address.front() == '[' && address.back() == ']' &&
           address.find(':') != std::string_view::npos &&
           isIPLiteral(address.substr(1, address.size() - 2));
}

bool screenTenantInput(int64_t id, SourceData& data) {
    if (!isSafeDomainName(data.ServerName)) {
        klogFailure("  ⚠ Пропускаем l7ResourceID %d: недопустимый server_name %q", id,
                    data.ServerName);
        return false;
    }
    std::erase_if(data.Aliases, [id](const std::string& alias) {
        if (isSafeDomainName(alias)) return false;
        klog("  ⚠ l7ResourceID %d: alias %q отброшен (недопустимые символы)", id, alias);
        return true;
    });
    std::erase_if(data.Origins, [id](const OriginItem& origin) {
        if (isSafeOriginAddress(origin.IP)) return false;
        klog("  ⚠ l7ResourceID %d: origin %q отброшен (недопустимый адрес)", id, origin.IP);
        return true;
    });
    return true;
}

}  // namespace kvar
