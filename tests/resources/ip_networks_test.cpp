#include "resources/ip_networks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvar {
namespace {

TEST(IsIPInWAFNetworks, Cases) {
    struct Case {
        std::string address;
        std::vector<std::string> networks;
        bool inside;
    };
    const std::vector<std::string> v4 = {"10.0.0.0/8", "192.0.2.0/24"};
    const std::vector<Case> cases = {
        {"10.1.2.3", v4, true},
        {"192.0.2.255", v4, true},
        {"192.0.3.1", v4, false},
        {"11.0.0.1", v4, false},
        // Only plain addresses count; anything else is never inside.
        {"origin.example", v4, false},
        {"10.1.2.3:8080", v4, false},
        {"10.1.2.3/32", v4, false},
        {"", v4, false},
        {" 10.1.2.3", v4, false},
        {"010.1.2.3", v4, false},
        // A network that does not parse is passed over; the others still count.
        {"10.1.2.3", {"not-a-network", "10.0.0.0/33", "10.0.0.0", "10.0.0.0/8"}, true},
        {"10.1.2.3", {"garbage", "10.0.0.0/x"}, false},
        // A signed prefix is no prefix: "/-0" must not turn into a network of every address.
        {"10.1.2.3", {"192.0.2.0/-0", "192.0.2.0/+8", "192.0.2.0/ 8"}, false},
        // Host bits in the network text do not matter.
        {"10.200.0.1", {"10.1.2.3/8"}, true},
        {"203.0.113.7", {"0.0.0.0/0"}, true},
        {"203.0.113.7", {"203.0.113.7/32"}, true},
        {"203.0.113.8", {"203.0.113.7/32"}, false},
        {"2001:db8::1", {"2001:db8::/32"}, true},
        {"2001:db9::1", {"2001:db8::/32"}, false},
        {"2001:db8::1", v4, false},
        // IPv4 and IPv6 networks never cover each other, except the IPv4-mapped form.
        {"10.1.2.3", {"::/0"}, false},
        {"2001:db8::1", {"0.0.0.0/0"}, false},
        {"::ffff:10.1.2.3", {"10.0.0.0/8"}, true},
        {"10.1.2.3", {"::ffff:10.0.0.0/104"}, true},
        {"10.1.2.3", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("address " + c.address);
        EXPECT_EQ(isIPInWAFNetworks(c.address, c.networks), c.inside);
    }
}

}  // namespace
}  // namespace kvar
