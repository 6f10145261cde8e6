#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kvar {

// Domain name rules. Pure functions on exact bytes: case-sensitive, no
// trimming, no state, no I/O, no log lines, no failures.

// The domains in input order, each plain domain followed right after by "www." + domain unless
// that name already occurs anywhere in the input or was generated before. Domains starting with
// "*." or "www." (case-sensitive) are copied alone; input duplicates pass through. The result
// holds at most twice as many names as the input.
// Example: a.tld, b.tld, www.b.tld, *.c.tld, www.d.tld, d.tld
//       -> a.tld, www.a.tld, b.tld, www.b.tld, *.c.tld, www.d.tld, d.tld
std::vector<std::string> processDomainsWithWWW(const std::vector<std::string>& domains);

// `domain` with every "_" replaced by "-" (container side only).
std::string sanitizeDomainForNginx(std::string_view domain);

// A new list of the same length and order, each element through sanitizeDomainForNginx.
std::vector<std::string> sanitizeDomainsForNginx(const std::vector<std::string>& domains);

// A token safe inside a file name: every "." replaced by "_", then every "*" by "wildcard"
// ("*.a.tld" -> "wildcard_a_tld").
std::string sanitizeServerName(std::string_view name);

}  // namespace kvar
