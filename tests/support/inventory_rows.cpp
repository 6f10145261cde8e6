/*
 * Builds the SQL text that seeds the test database with one host and two clients. The host row
 * ties the current host name to instance i1, and both clients name i1, so their rows belong to
 * this host.
 */
#include "support/inventory_rows.h"

#include "support/binary_run.h"

namespace kvar::testing {

std::string thisHostRows() {
    return "INSERT INTO instances_new VALUES ('" + currentHostname() +
           "', 'i1');"
           "INSERT INTO ips VALUES (1, '{198.51.100.0/24}', '{192.0.2.0/24}');";
}

std::string acmeClientRows(const std::string& connection) {
    // The connection text goes between single quotes as it is, so it must not contain one.
    return "INSERT INTO client_info VALUES (2, '" + connection +
           "', 'acme', NULL, 'i1');"
           "INSERT INTO apps_settings (l7resourceid, waf_enabled, waf_vendor, client_title, mode,"
           " custom_input_http_ports) VALUES"
           " (101, true, 'kvar', 'acme', 'manual', NULL),"
           " (102, true, 'kvar', 'acme', 'manual', '{8080}');"
           "INSERT INTO manual_info VALUES"
           " (101, 'shop.example', '[\"www.shop.example\"]',"
           "  '[{\"ip\": \"198.51.100.7\", \"weight\": 1, \"mode\": \"\"}]'),"
           " (102, 'api.example', '[]', '[{\"ip\": \"198.51.100.8\", \"weight\": 2}]');";
}

std::string betaClientRows() {
    // The first column is 1 here and 2 for acme, the reverse of insertion order.
    // custom_input_http_ports is not listed and takes the table's default.
    return "INSERT INTO client_info VALUES (1, NULL, 'beta', NULL, 'i1');"
           "INSERT INTO apps_settings (l7resourceid, waf_enabled, waf_vendor, client_title, mode)"
           " VALUES (201, true, 'kvar', 'beta', 'manual');"
           "INSERT INTO manual_info VALUES"
           " (201, 'beta.example', '[]', '[{\"ip\": \"198.51.100.9\", \"weight\": 1}]');";
}

}  // namespace kvar::testing
