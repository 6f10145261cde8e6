#include "inventory/tenant_values.h"

#include <gtest/gtest.h>

#include <string>

namespace kvar {
namespace {

TEST(TenantValues, PortsTable) {
    struct Case {
        std::vector<int64_t> AppsSettings::*column;
        std::vector<int64_t> ports;
        std::string want;  // empty: accepted
    };
    using A = AppsSettings;
    const std::string prefix = "Клиент acme, l7ResourceID 12: недопустимое значение ";
    const Case cases[] = {
        {&A::CustomInputHTTPPorts, {}, ""},
        {&A::CustomInputHTTPPorts, {1, 80, 65535}, ""},
        {&A::CustomInputHTTPPorts,
         {80, 0},
         prefix + "0 в custom_input_http_ports (допустимо 1..65535)"},
        {&A::CustomInputHTTPSPorts,
         {65536},
         prefix + "65536 в custom_input_https_ports (допустимо 1..65535)"},
        {&A::CustomOutputHTTPPorts,
         {-80},
         prefix + "-80 в custom_output_http_ports (допустимо 1..65535)"},
        {&A::CustomOutputHTTPSPorts,
         {443, 4294967739},
         prefix + "4294967739 в custom_output_https_ports (допустимо 1..65535)"},
    };
    for (const Case& c : cases) {
        AppsSettings row;
        row.L7ResourceID = 12;
        row.*c.column = c.ports;
        Status got = checkResourcePorts("acme", row);
        EXPECT_EQ(got ? got->text() : "", c.want) << ::testing::PrintToString(c.ports);
    }
}

TEST(TenantValues, FirstRefusedColumnInColumnOrderIsNamed) {
    AppsSettings row;
    row.L7ResourceID = 7;
    row.CustomInputHTTPPorts = {80};
    row.CustomInputHTTPSPorts = {443, 70000};
    row.CustomOutputHTTPPorts = {0};
    Status got = checkResourcePorts("b", row);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->text(),
              "Клиент b, l7ResourceID 7: недопустимое значение 70000 в custom_input_https_ports "
              "(допустимо 1..65535)");
}

TEST(TenantValues, ContainersCountTable) {
    struct Case {
        int64_t count;
        bool ok;
    };
    const Case cases[] = {{0, false}, {1, true}, {20, true}, {21, false}, {-3, false}};
    for (const Case& c : cases) {
        ClientInfo client;
        client.ClientTitle = "acme";
        client.ContainersCount = c.count;
        Status got = checkContainersCount(client);
        EXPECT_EQ(!got, c.ok) << c.count;
        if (got) {
            EXPECT_EQ(got->text(), "Клиент acme: недопустимое значение " + std::to_string(c.count) +
                                       " в containers_count (допустимо 1..20)");
        }
    }
}

}  // namespace
}  // namespace kvar
