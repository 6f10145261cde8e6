/*
 * Pins the strings built from a client's title and an agent's number, and the checks a client must
 * pass before it is used. The naming tests compare whole paths and names, so a change of layout
 * fails here. Two tables of values then run through the title check and the connection-string
 * check, one test per row. The last tests call validateKVARClient, which applies both kinds of
 * rule to one ClientInfo, and also look at the wording of its refusals.
 */
#include "containers/client_names.h"

#include <gtest/gtest.h>

#include "ports/saved_ports.h"

namespace kvar {
namespace {

TEST(ClientNames, PathsAndNamesOfAContainer) {
    // The directory's name repeats the client's title, while agentName leaves it out; the
    // configuration and log trees use the short form, with the client as the directory above it.
    EXPECT_EQ(containerDirName("acme", 1), "acme-kvar-agent001");
    EXPECT_EQ(agentName(1), "kvar-agent001");
    EXPECT_EQ(clientDirectory("acme"), "/home/install/kvar/acme");
    EXPECT_EQ(containerDirectory("acme", 1), "/home/install/kvar/acme/acme-kvar-agent001");
    EXPECT_EQ(composePath("acme", 1),
              "/home/install/kvar/acme/acme-kvar-agent001/docker-compose.yml");
    EXPECT_EQ(configDirectory("acme", 1), "/home/install/conf/kvar-nginx/acme/kvar-agent001");
    EXPECT_EQ(mainConfigPath("acme", 1),
              "/home/install/conf/kvar-nginx/acme/kvar-agent001/nginx.conf");
    EXPECT_EQ(mimeTypesPath("acme", 1),
              "/home/install/conf/kvar-nginx/acme/kvar-agent001/mime.types");
    EXPECT_EQ(resourceDirectory("acme", 1),
              "/home/install/conf/kvar-nginx/acme/kvar-agent001/conf.d");
    EXPECT_EQ(resourceConfigPath("acme", 1, 101),
              "/home/install/conf/kvar-nginx/acme/kvar-agent001/conf.d/acme_101.conf");
    EXPECT_EQ(logDirectory("acme", 1), "/var/log/kvar_nginx/acme/kvar-agent001");
    // Neither name follows from the other by swapping separators: the container's has underscores
    // and no "agent", the service's has dashes and keeps it.
    EXPECT_EQ(dockerContainerName("acme", 1), "kvar_acme_001");
    EXPECT_EQ(composeServiceName("acme", 1), "kvar-acme-agent001");
}

// Three digits are the least width, not a limit: 42 is padded to 042, while 1000 and 12345 stay
// whole. Cutting them to three would let different agents share a name.
TEST(ClientNames, NumbersOfFourDigitsAndMore) {
    EXPECT_EQ(containerDirName("acme", 1000), "acme-kvar-agent1000");
    EXPECT_EQ(dockerContainerName("acme", 12345), "kvar_acme_12345");
    EXPECT_EQ(agentName(42), "kvar-agent042");
}

struct TitleCase {
    // Becomes the end of the test's name, so it must be unique in its table and hold only letters,
    // digits and underscores.
    std::string name;
    std::string title;
    bool valid;
};

// gtest prints a case by its name instead of a byte dump.
void PrintTo(const TitleCase& c, std::ostream* os) {
    *os << c.name;
}

class ClientTitleTest : public ::testing::TestWithParam<TitleCase> {};

TEST_P(ClientTitleTest, DockerNameFragmentsOnly) {
    EXPECT_EQ(isValidClientTitle(GetParam().title), GetParam().valid) << GetParam().title;
}

// Dot, dash and underscore pass inside a title but not as its first character, as "Acme_Shop.v2-x"
// and "_acme" show. NulByte gives its length, 3, because a string made from the bare literal would
// stop at "a" and lose the byte under test.
INSTANTIATE_TEST_SUITE_P(
    Titles, ClientTitleTest,
    ::testing::Values(TitleCase{"Plain", "acme", true}, TitleCase{"Mixed", "Acme_Shop.v2-x", true},
                      TitleCase{"Digit", "9", true}, TitleCase{"Empty", "", false},
                      TitleCase{"Dot", ".", false}, TitleCase{"DotDot", "..", false},
                      TitleCase{"LeadingDot", ".acme", false},
                      TitleCase{"LeadingDash", "-acme", false},
                      TitleCase{"LeadingUnderscore", "_acme", false},
                      TitleCase{"Slash", "a/b", false}, TitleCase{"OnlySlash", "/", false},
                      TitleCase{"Blank", "a b", false}, TitleCase{"Quote", "a\"b", false},
                      TitleCase{"SingleQuote", "a'b", false}, TitleCase{"Semicolon", "a;b", false},
                      TitleCase{"Brace", "a{b}", false}, TitleCase{"Newline", "a\nb", false},
                      TitleCase{"Colon", "a:b", false}, TitleCase{"Dollar", "a$b", false},
                      TitleCase{"Cyrillic", "клиент", false},
                      TitleCase{"NulByte", std::string("a\0b", 3), false}),
    [](const ::testing::TestParamInfo<TitleCase>& info) { return info.param.name; });

struct ConnCase {
    std::string name;
    std::string value;
    bool safe;
};

// gtest prints a case by its name instead of a byte dump.
void PrintTo(const ConnCase& c, std::ostream* os) {
    *os << c.name;
}

class ConnectionStringTest : public ::testing::TestWithParam<ConnCase> {};

// Unlike the title's test, a failure here does not print the value; the case's name identifies the
// row.
TEST_P(ConnectionStringTest, NoLineBreakOrControl) {
    EXPECT_EQ(isSafeConnectionString(GetParam().value), GetParam().safe);
}

// EnDashIsFine shares its first two bytes with both separators, so a check that looked at less
// than the whole UTF-8 sequence would fail it. Some literals are split before "b" because b is a
// hexadecimal digit and would be read into the escape.
INSTANTIATE_TEST_SUITE_P(
    Values, ConnectionStringTest,
    ::testing::Values(ConnCase{"Empty", "", true},
                      ConnCase{"Url", "kvar://agent:p@ss@hub.example.test:8443/x?a=1&b=2", true},
                      ConnCase{"Blanks", "key=a b;other=c", true},
                      ConnCase{"Cyrillic", "пароль=да", true}, ConnCase{"LineFeed", "a\nb", false},
                      ConnCase{"CarriageReturn", "a\rb", false}, ConnCase{"Tab", "a\tb", false},
                      ConnCase{"Nul", std::string("a\0b", 3), false},
                      ConnCase{"Escape", "a\x1b[31mb", false}, ConnCase{"Delete", "a\x7f", false},
                      ConnCase{"NextLine",
                               "a\xc2\x85"
                               "b",
                               false},
                      ConnCase{"LineSeparator",
                               "a\xe2\x80\xa8"
                               "b",
                               false},
                      ConnCase{"ParagraphSeparator", "a\xe2\x80\xa9", false},
                      ConnCase{"EnDashIsFine",
                               "a\xe2\x80\x93"
                               "b",
                               true}),
    [](const ::testing::TestParamInfo<ConnCase>& info) { return info.param.name; });

// An empty Status means the client is accepted, both before a connection string is set and with a
// plain one.
TEST(ValidateKVARClient, AcceptsAGoodClient) {
    ClientInfo c;
    c.ClientTitle = "acme";
    EXPECT_FALSE(validateKVARClient(c));
    c.KVARConfig = "kvar://hub.example.test/acme";
    EXPECT_FALSE(validateKVARClient(c));
}

TEST(ValidateKVARClient, QuotesARefusedTitle) {
    ClientInfo c;
    c.ClientTitle = "../etc\nx";
    Status st = validateKVARClient(c);
    ASSERT_TRUE(st.has_value());
    // The line feed must come out as a backslash and an "n", so that a refused title cannot break
    // the message in two.
    EXPECT_TRUE(st->text().starts_with("Клиент \"../etc\\nx\" пропущен: недопустимое название"))
        << st->text();
    EXPECT_EQ(st->text().find('\n'), std::string::npos);
}

TEST(ValidateKVARClient, NeverShowsTheConnectionString) {
    ClientInfo c;
    c.ClientTitle = "acme";
    // The title is valid, so the refusal comes from the value alone. After its line feed stands
    // what YAML would read as one more list item.
    c.KVARConfig = "secret-token\n    - PRIVILEGED=1";
    Status st = validateKVARClient(c);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->text(),
              "Клиент \"acme\" пропущен: KVAR Config содержит перевод строки или управляющий "
              "символ (значение скрыто для безопасности)");
    // Still guards the value if the expected wording above is ever changed.
    EXPECT_EQ(st->text().find("secret"), std::string::npos);
}

}  // namespace
}  // namespace kvar
