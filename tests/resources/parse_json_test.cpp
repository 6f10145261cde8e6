/*
 * Feeds JSON texts to parseAliasesJSON and parseOriginsJSON and compares the outcome with a table
 * of expected lists or failures. Both parsers return either a list or an error, so each loop first
 * looks at has_value() and reads the list only on success. An absent, empty or null text counts as
 * an empty list, while a wrong type anywhere fails the whole text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "resources/cache_tables.h"

namespace kvar {
namespace {

TEST(ParseAliasesJSON, Cases) {
    struct Case {
        std::string text;
        // With false, even a valid one-name array comes back as an empty list and not as an error.
        bool set;
        std::vector<std::string> aliases;
        bool fails;
    };
    // A null element turns into an empty name, so ["a.example", null] gives two entries, while a
    // number or a nested array in the same place is an error.
    const std::vector<Case> cases = {
        {"", false, {}, false},
        {"[\"ignored.example\"]", false, {}, false},
        {"", true, {}, false},
        {"null", true, {}, false},
        {"[]", true, {}, false},
        // Names come back unchanged: no check, no trimming, no removal of duplicates.
        {R"(["b.example", " A.example ", "b.example", ""])",
         true,
         {"b.example", " A.example ", "b.example", ""},
         false},
        {R"(["a.example", null])", true, {"a.example", ""}, false},
        {R"(["a.example", 5])", true, {}, true},
        {R"(["a.example", ["b"]])", true, {}, true},
        {R"({"a": "b"})", true, {}, true},
        {R"("a.example")", true, {}, true},
        {R"(["a.example")", true, {}, true},
        {"not json", true, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = parseAliasesJSON(c.text, c.set);
        if (c.fails) {
            EXPECT_FALSE(got.has_value());
        } else {
            // Has to be an ASSERT, because the next line dereferences got; it ends the whole test,
            // so later cases do not run.
            ASSERT_TRUE(got.has_value()) << got.error().text();
            EXPECT_EQ(*got, c.aliases);
        }
    }
}

// A comparable copy of the three checked OriginItem fields; the defaulted operator== is what lets
// EXPECT_EQ compare whole vectors.
struct Origin {
    std::string ip;
    int64_t weight;
    std::string mode;
    bool operator==(const Origin&) const = default;
};

// Keeps the order and the number of items, so a dropped or moved origin shows up in the
// comparison.
std::vector<Origin> plain(const std::vector<OriginItem>& items) {
    std::vector<Origin> out;
    for (const auto& o : items) out.push_back({o.IP, o.Weight, o.Mode});
    return out;
}

TEST(ParseOriginsJSON, Cases) {
    struct Case {
        std::string text;
        bool set;
        std::vector<Origin> origins;
        bool fails;
    };
    // Weight has to be a whole JSON number: null gives 0, but 1.5, true and "3" are errors.
    const std::vector<Case> cases = {
        {"", false, {}, false},
        {"", true, {}, false},
        {"null", true, {}, false},
        {"[]", true, {}, false},
        {R"([{"ip":"192.0.2.1","weight":3,"mode":"backup"}])",
         true,
         {{"192.0.2.1", 3, "backup"}},
         false},
        // Keys without letter case; unknown keys ignored; missing or null gives empty or 0.
        {R"([{"IP":"192.0.2.1","Weight":2,"MODE":"primary","comment":{"x":1}}])",
         true,
         {{"192.0.2.1", 2, "primary"}},
         false},
        {R"([{"ip":"192.0.2.1","weight":null,"mode":null}, {}, null])",
         true,
         {{"192.0.2.1", 0, ""}, {"", 0, ""}, {"", 0, ""}},
         false},
        // Origins inside the WAF networks (10.0.0.0/8 here) are dropped, the order kept.
        {R"([{"ip":"10.1.2.3"},{"ip":"192.0.2.10"},{"ip":"origin.example"}])",
         true,
         {{"192.0.2.10", 0, ""}, {"origin.example", 0, ""}},
         false},
        {R"([{"ip":"10.1.2.3"},{"ip":"10.9.9.9"}])", true, {}, false},
        // A value of another type fails the whole text, even next to good entries.
        {R"([{"ip":"192.0.2.1"},{"ip":"192.0.2.2","weight":"3"}])", true, {}, true},
        {R"([{"ip":"192.0.2.1","weight":1.5}])", true, {}, true},
        {R"([{"ip":"192.0.2.1","weight":true}])", true, {}, true},
        {R"([{"ip":3232235777}])", true, {}, true},
        {R"([{"ip":"192.0.2.1","mode":1}])", true, {}, true},
        {R"(["192.0.2.1"])", true, {}, true},
        {R"({"ip":"192.0.2.1"})", true, {}, true},
        {"[{", true, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = parseOriginsJSON(c.text, c.set, {"10.0.0.0/8"});
        if (c.fails) {
            EXPECT_FALSE(got.has_value());
        } else {
            ASSERT_TRUE(got.has_value()) << got.error().text();
            EXPECT_EQ(plain(*got), c.origins);
        }
    }
}

}  // namespace
}  // namespace kvar
