/*
 * Checks the two predicates that decide whether a domain name or an origin address from a tenant
 * may be used, one table of accepted and refused texts for each. Both accept an empty text and
 * refuse blanks, line breaks, semicolons, braces and dollar signs.
 */
#include "resources/tenant_input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvar {
namespace {

TEST(TenantInput, DomainNames) {
    // A star is accepted only once, as the whole first label with a name after it. The NUL case
    // passes its length of 6, since a plain literal would end at "shop" and be accepted.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"shop.example", true},
        {"Shop-1_a.EXAMPLE", true},
        {"*.shop.example", true},
        {"xn--e1afmkfd.xn--p1ai", true},
        {"", true},
        {"*", false},
        {"a.*.example", false},
        {"*.*.example", false},
        {"shop.example;", false},
        {"shop.example include", false},
        {"shop.example\n", false},
        {"shop.example\r", false},
        {"shop.example\t", false},
        {"shop{", false},
        {"shop}", false},
        {"sh\"op", false},
        {"sh'op", false},
        {"shop#x", false},
        {"$host", false},
        {"shop/../x", false},
        {"shop\\x", false},
        {"shop:80", false},
        {std::string("shop\0x", 6), false},
        {"пример.рф", false},
    };
    for (const auto& [name, safe] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(isSafeDomainName(name), safe);
    }
}

TEST(TenantInput, OriginAddresses) {
    // Square brackets are accepted around an IPv6 address only. Ports, zone suffixes and wildcards
    // are refused.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"192.0.2.10", true},
        {"2001:db8::1", true},
        {"[2001:db8::1]", true},
        {"::ffff:192.0.2.1", true},
        {"backend-1.internal", true},
        {"backend_1", true},
        {"", true},
        {"*.backend.internal", false},
        {"[192.0.2.10]", false},
        {"[backend]", false},
        {"192.0.2.10:8080", false},
        {"192.0.2.10 down", false},
        {"192.0.2.10;", false},
        {"192.0.2.10\nserver 198.51.100.1", false},
        {"2001:db8::1%eth0", false},
        {"{x}", false},
        {"$upstream", false},
    };
    for (const auto& [address, safe] : cases) {
        SCOPED_TRACE(address);
        EXPECT_EQ(isSafeOriginAddress(address), safe);
    }
}

}  // namespace
}  // namespace kvar
