#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kvar {

// Whether the address (plain IPv4 dotted decimal or IPv6, no port, no prefix) lies in one of
// the networks (CIDR texts). An address that does not parse is in no network; a network that
// does not parse is passed over. IPv4 addresses and networks never match IPv6 ones, except in
// their IPv4-mapped form (::ffff:a.b.c.d).
bool isIPInWAFNetworks(std::string_view address, const std::vector<std::string>& networks);

// Whether the text is a plain IPv4 or IPv6 address literal.
bool isIPLiteral(std::string_view text);

}  // namespace kvar
