#include "inventory/pg_array.h"

#include <gtest/gtest.h>

namespace kvar {
namespace {

TEST(PgArray, TextArraysTable) {
    struct Case {
        std::string text;
        std::vector<std::string> want;
        bool ok;
    };
    const Case cases[] = {
        {"{}", {}, true},
        {"{10.0.0.0/8,192.0.2.0/24}", {"10.0.0.0/8", "192.0.2.0/24"}, true},
        {R"({"a b","c,d","e\"f","g\\h",i})", {"a b", "c,d", "e\"f", "g\\h", "i"}, true},
        {R"({"NULL"})", {"NULL"}, true},
        {"{a,NULL}", {}, false},
        {"{a", {}, false},
        {"a,b", {}, false},
        {R"({"open})", {}, false},
        {"{{1,2},{3,4}}", {}, false},
    };
    for (const auto& c : cases) {
        auto got = parsePgTextArray(c.text);
        EXPECT_EQ(got.has_value(), c.ok) << c.text;
        if (got && c.ok) {
            EXPECT_EQ(*got, c.want) << c.text;
        }
    }
}

TEST(PgArray, Int64ArraysTable) {
    struct Case {
        std::string text;
        std::vector<int64_t> want;
        bool ok;
    };
    const Case cases[] = {
        {"{80,8080}", {80, 8080}, true},
        {"{-1,9223372036854775807}", {-1, 9223372036854775807LL}, true},
        {"{}", {}, true},
        {"{80,NULL}", {}, false},
        {"{80,x}", {}, false},
        {"{9223372036854775808}", {}, false},
    };
    for (const auto& c : cases) {
        auto got = parsePgInt64Array(c.text);
        EXPECT_EQ(got.has_value(), c.ok) << c.text;
        if (got && c.ok) {
            EXPECT_EQ(*got, c.want) << c.text;
        }
    }
}

// A bound text[] parameter: whatever the names hold, they come back as they went in, one
// element each.
TEST(PgArray, TextArrayLiteralKeepsEveryElementWhole) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"instance:i1", "host:web-1", "*"},
        {"a,b", "}{", "\"quoted\"", "back\\slash", "NULL", "", " blank "},
    };
    for (const auto& items : cases) {
        std::string literal = pgTextArrayLiteral(items);
        auto back = parsePgTextArray(literal);
        ASSERT_TRUE(back.has_value()) << literal;
        EXPECT_EQ(*back, items) << literal;
    }
    EXPECT_EQ(pgTextArrayLiteral({"a\"b", "c\\"}), "{\"a\\\"b\",\"c\\\\\"}");
}

}  // namespace
}  // namespace kvar
