#include "text/domains.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvar {
namespace {

using Names = std::vector<std::string>;

// The name becomes the suffix of the test name, so it must be unique in the table and hold only
// letters, digits and underscores.
struct WWWCase {
    const char* name;
    Names in;
    Names want;
};

// gtest prints a case by its name instead of a byte dump.
void PrintTo(const WWWCase& c, std::ostream* os) {
    *os << c.name;
}

class WWWTest : public ::testing::TestWithParam<WWWCase> {};

TEST_P(WWWTest, Output) {
    EXPECT_EQ(processDomainsWithWWW(GetParam().in), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Domains, WWWTest,
    ::testing::Values(
        WWWCase{"WorkedExample",
                {"a.tld", "b.tld", "www.b.tld", "*.c.tld", "www.d.tld", "d.tld"},
                {"a.tld", "www.a.tld", "b.tld", "www.b.tld", "*.c.tld", "www.d.tld", "d.tld"}},
        WWWCase{"Empty", {}, {}}, WWWCase{"SinglePlain", {"a.tld"}, {"a.tld", "www.a.tld"}},
        WWWCase{"WwwAlone", {"www.a.tld"}, {"www.a.tld"}},
        WWWCase{"WildcardAlone", {"*.a.tld"}, {"*.a.tld"}},
        WWWCase{"UpperCaseWwwIsPlain", {"WWW.a.tld"}, {"WWW.a.tld", "www.WWW.a.tld"}},
        WWWCase{"UpperCaseLettersKept", {"A.tld"}, {"A.tld", "www.A.tld"}},
        WWWCase{"DuplicatePlain", {"a.tld", "a.tld"}, {"a.tld", "www.a.tld", "a.tld"}},
        WWWCase{"WwwFormLaterInInput",
                {"a.tld", "x.tld", "www.a.tld"},
                {"a.tld", "x.tld", "www.x.tld", "www.a.tld"}},
        WWWCase{"EmptyDomain", {""}, {"", "www."}},
        WWWCase{"EmptyDomainTwice", {"", ""}, {"", "www.", ""}},
        WWWCase{"WwwWithoutDotIsPlain", {"wwwa.tld"}, {"wwwa.tld", "www.wwwa.tld"}},
        WWWCase{"StarWithoutDotIsPlain", {"*a.tld"}, {"*a.tld", "www.*a.tld"}},
        WWWCase{"NoTrimming", {" a.tld"}, {" a.tld", "www. a.tld"}}),
    [](const ::testing::TestParamInfo<WWWCase>& info) { return info.param.name; });

TEST(ProcessDomainsWithWWW, AtMostTwiceTheInput) {
    Names in;
    for (int i = 0; i < 1000; ++i) in.push_back("d" + std::to_string(i % 700) + ".tld");
    Names out = processDomainsWithWWW(in);
    EXPECT_LE(out.size(), 2 * in.size());
    EXPECT_EQ(out.size(), in.size() + 700);
}

TEST(SanitizeDomainForNginx, Underscores) {
    EXPECT_EQ(sanitizeDomainForNginx("my_site_.tld"), "my-site-.tld");
    EXPECT_EQ(sanitizeDomainForNginx("a.tld"), "a.tld");
    EXPECT_EQ(sanitizeDomainForNginx(""), "");
    EXPECT_EQ(sanitizeDomainForNginx("My_Site"), "My-Site");
}

TEST(SanitizeDomainsForNginx, SameLengthAndOrder) {
    EXPECT_EQ(sanitizeDomainsForNginx({}), Names{});
    EXPECT_EQ(sanitizeDomainsForNginx({"b.tld", "a.tld", "b.tld"}),
              (Names{"b.tld", "a.tld", "b.tld"}));
    // Two names that become equal are both kept, so each result still belongs to the input at the
    // same position.
    EXPECT_EQ(sanitizeDomainsForNginx({"a_b.tld", "a-b.tld", "c"}),
              (Names{"a-b.tld", "a-b.tld", "c"}));
}

TEST(SanitizeServerName, Rules) {
    EXPECT_EQ(sanitizeServerName("*.a.tld"), "wildcard_a_tld");
    EXPECT_EQ(sanitizeServerName("shop.a.tld"), "shop_a_tld");
    EXPECT_EQ(sanitizeServerName("localhost"), "localhost");
    EXPECT_EQ(sanitizeServerName("a_b"), "a_b");
    // Different names can give the same identifier, so the result alone cannot serve as a unique
    // key.
    EXPECT_EQ(sanitizeServerName("a.b"), sanitizeServerName("a_b"));
    EXPECT_EQ(sanitizeServerName("**"), "wildcardwildcard");
    EXPECT_EQ(sanitizeServerName(""), "");
}

}  // namespace
}  // namespace kvar
