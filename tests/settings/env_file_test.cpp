/*
 * Feeds small texts to parseEnvFile and checks the whole outcome of each, either every assignment
 * in the result or the exact error text. The rows of one table cover quoting, comments, references
 * to earlier names and malformed lines, and a single loop judges them all. The parser gets its
 * input as a string, so no env file has to exist.
 */
#include "settings/env_file.h"

#include <gtest/gtest.h>

namespace kvar {
namespace {

// The error field decides which outcome a row expects: a success row leaves it empty, and an error
// row leaves want empty.
struct EnvCase {
    std::string name;
    std::string text;
    EnvAssignments want;  // ignored when error is set
    std::string error;    // the expected error text, empty for success
};

TEST(EnvFile, ParseTable) {
    // Two rows worth tracing: "A=x #y #z" gives "x #y", since the comment starts at the last hash
    // that follows a blank. "A=$B/${B}-$NOPE." with B=base gives "base/base-.", since an unknown
    // name expands to nothing and the dot ends the name.
    const EnvCase cases[] = {
        {"plain", "DB_USER=app\nDB_NAME=waf\n", {{"DB_USER", "app"}, {"DB_NAME", "waf"}}, ""},
        {"export and colon",
         "export DB_USER=app\nDB_NAME: waf\n",
         {{"DB_USER", "app"}, {"DB_NAME", "waf"}},
         ""},
        {"blanks around name and value", "  DB_USER  =   app  \n", {{"DB_USER", "app"}}, ""},
        {"comments and blank lines", "# c\n\n   # indented\nA=1\n", {{"A", "1"}}, ""},
        {"inline comment", "DB_USER=app # primary\n", {{"DB_USER", "app"}}, ""},
        {"hash without blank stays", "A=a#b\n", {{"A", "a#b"}}, ""},
        {"last hash after blank", "A=x #y #z\n", {{"A", "x #y"}}, ""},
        {"crlf", "A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}, ""},
        {"single quotes literal", "A='x\\ny $B'\n", {{"A", "x\\ny $B"}}, ""},
        {"double quote escapes", "A=\"x\\ny\\rz\\q\\\"\"\n", {{"A", "x\ny\rzq\""}}, ""},
        {"references", "B=base\nA=$B/${B}-$NOPE.\n", {{"B", "base"}, {"A", "base/base-."}}, ""},
        {"reference in double quotes", "B=1\nA=\"v$B\"\n", {{"B", "1"}, {"A", "v1"}}, ""},
        {"escaped reference",
         "B=1\nA=\\$B\nC=\"\\${B}\"\n",
         {{"B", "1"}, {"A", "$B"}, {"C", "${B}"}},
         ""},
        {"lower-case name is no reference", "b=1\nA=$b\n", {{"b", "1"}, {"A", "$b"}}, ""},
        {"later reference sees later value",
         "A=1\nA=2\nC=$A\n",
         {{"A", "1"}, {"A", "2"}, {"C", "2"}},
         ""},
        {"dotted name", "a.b=1\n", {{"a.b", "1"}}, ""},
        {"quoted value then comment", "A=\"x y\" # c\nB=2", {{"A", "x y"}, {"B", "2"}}, ""},
        {"empty value", "A=\nB=2\n", {{"A", ""}, {"B", "2"}}, ""},
        {"comment right after the blank behind =",
         "DB_PASSWORD= # set later\nB=2\n",
         {{"DB_PASSWORD", ""}, {"B", "2"}},
         ""},
        {"comment after a tab behind =", "A=\t# note\n", {{"A", ""}}, ""},
        {"comment behind a colon", "A: # note\n", {{"A", ""}}, ""},
        {"hash right behind = is the value", "A=#x\n", {{"A", "#x"}}, ""},
        {"value then comment after blanks", "A=  v  # note\n", {{"A", "v"}}, ""},
        {"unterminated double", "A=1\nB=\"open\nC=3\n", {}, "unterminated quoted value \"open"},
        {"unterminated single", "B='x y\n", {}, "unterminated quoted value 'x y"},
        {"bad name character",
         "A-B=1\n",
         {},
         "unexpected character \"-\" in variable name near \"A-B=1\\n\""},
        // The error quotes the faulty line only, never the secrets on the lines after it.
        {"bad name before secrets",
         "BAD-NAME=1\nDB_PASSWORD=s3cret\nAPI_TOKEN=tok\n",
         {},
         "unexpected character \"-\" in variable name near \"BAD-NAME=1\\n\""},
        {"no assignment",
         "JUSTNAME\n",
         {},
         "unexpected character \"\\n\" in variable name near \"JUSTNAME\\n\""},
    };
    for (const auto& c : cases) {
        auto got = parseEnvFile(c.text);
        if (c.error.empty()) {
            // ASSERT rather than EXPECT, because the next line dereferences the result, which
            // holds no value after a parse error.
            ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
            EXPECT_EQ(*got, c.want) << c.name;
        } else {
            ASSERT_FALSE(got.has_value()) << c.name;
            // The full text is compared, so a message that ran on into the following line, such as
            // C=3 after the unterminated "open, would fail here.
            EXPECT_EQ(got.error().text(), c.error) << c.name;
        }
    }
}

}  // namespace
}  // namespace kvar
