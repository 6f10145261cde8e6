#pragma once

#include <string>

namespace kvar::testing {

// Rows of the test database that several whole-run tests start from, as SQL statements.

// This host on instance i1, and the networks row: antibot 198.51.100.0/24, WAF 192.0.2.0/24.
std::string thisHostRows();

// Client acme on instance i1 with two containers and the given connection string, and two
// manual resources: 101 (shop.example, alias www.shop.example, origin 198.51.100.7) and 102
// (api.example, origin 198.51.100.8 weight 2, which listens on 8080 too).
std::string acmeClientRows(const std::string& connection);

// Client beta on instance i1 with one container and one manual resource: 201 (beta.example,
// origin 198.51.100.9). Its rows come after acme's, so a pass processes it second.
std::string betaClientRows();

}  // namespace kvar::testing
