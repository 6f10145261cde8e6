/*
 * Tests the functions that parse and strip server blocks in operator-written nginx text, rewrite
 * certificate paths, and write directives and location blocks with fixed indentation. The
 * table-driven parts share one shape: a case struct, a list of cases, a parameterised suite that
 * compares the output with the expected text, and a generator for the test name. The parse and
 * strip tables belong together, because both functions look for the same tags but differ on a
 * block written on one line. The writing functions go into a StringBufferWriter first and later
 * into a real file, and the last tests feed in megabyte texts and thousands of tags.
 */
#include "text/markup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/file_writer.h"
#include "support/log_capture.h"

namespace kvar {

// gtest prints blocks through this (found by argument-dependent lookup).
inline void PrintTo(const CustomServerBlock& b, std::ostream* os) {
    *os << "{Port=" << b.Port << " ServerName=\"" << b.ServerName << "\" Aliases=[";
    for (const auto& a : b.Aliases) *os << "\"" << a << "\" ";
    *os << "] Content=\"" << b.Content << "\" IsHTTPS=" << b.IsHTTPS << "}";
}

namespace {

using testing::LogCapture;

CustomServerBlock block(int64_t port, std::string name, std::vector<std::string> aliases,
                        std::string content, bool https) {
    return CustomServerBlock{port, std::move(name), std::move(aliases), std::move(content), https};
}

// ---- parseCustomServerBlocks ----------------------------------------------------------------

struct ParseCase {
    const char* name;
    std::string text;
    // When set, underscores in names become hyphens: my_site.tld gives my-site.tld. Content such
    // as $my_var stays as written.
    bool sanitize;
    // Blocks in the order of the text; they are neither sorted nor merged by port, so port 80 may
    // appear twice.
    std::vector<CustomServerBlock> want;
};

// gtest prints a case by its name instead of a byte dump.
void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.name;
}

// The first name piece becomes the server name even when empty, so 80::a.tld gives an empty name
// with the alias a.tld, while later pieces that are empty or blank are dropped. Names lose the
// white space around them, Unicode blanks included. After the opening tag only white space with a
// line break may follow; the content then runs to the first closing tag and is trimmed.
std::vector<ParseCase> parseCases() {
    // The HTTPS flag follows the port: these cases expect it for 443, 8443 and 9000, but not for
    // 80, 444, 8080 or 8442. The port is read as a decimal number, so 00443 is 443, and a run of
    // nines too long for 64 bits stops at INT64_MAX instead of wrapping.
    return {
        {"empty text", "", false, {}},
        {"no tag", "client_max_body_size 10m;\n", false, {}},
        {"schematic example",
         "client_max_body_size 10m;\n"
         "[SERVER_BLOCK:443:api.a.tld:www.api.a.tld]\n"
         "    location /api/ { return 404; }\n"
         "[/SERVER_BLOCK]\n",
         false,
         {block(443, "api.a.tld", {"www.api.a.tld"}, "location /api/ { return 404; }", true)}},
        {"blocks in text order, same port twice",
         "[SERVER_BLOCK:80:b.tld]\nreturn 301;\n[/SERVER_BLOCK]\n"
         "mid;\n"
         "[SERVER_BLOCK:80:a.tld]\nreturn 302;\n[/SERVER_BLOCK]\n"
         "[SERVER_BLOCK:8080:c.tld]\nreturn 303;\n[/SERVER_BLOCK]",
         false,
         {block(80, "b.tld", {}, "return 301;", false),
          block(80, "a.tld", {}, "return 302;", false),
          block(8080, "c.tld", {}, "return 303;", false)}},
        {"blank piece among names",
         "[SERVER_BLOCK:80:a.tld:  :www.a.tld]\nx;\n[/SERVER_BLOCK]",
         false,
         {block(80, "a.tld", {"www.a.tld"}, "x;", false)}},
        {"empty piece among names",
         "[SERVER_BLOCK:80:a.tld::www.a.tld]\nx;\n[/SERVER_BLOCK]",
         false,
         {block(80, "a.tld", {"www.a.tld"}, "x;", false)}},
        {"leading colon gives an empty server name",
         "[SERVER_BLOCK:80::a.tld]\nx;\n[/SERVER_BLOCK]",
         false,
         {block(80, "", {"a.tld"}, "x;", false)}},
        {"names trimmed",
         "[SERVER_BLOCK:80:  a.tld : b.tld  ]\nx;\n[/SERVER_BLOCK]",
         false,
         {block(80, "a.tld", {"b.tld"}, "x;", false)}},
        {"sanitised names",
         "[SERVER_BLOCK:80:my_site.tld:www.my_site.tld]\nx;\n[/SERVER_BLOCK]",
         true,
         {block(80, "my-site.tld", {"www.my-site.tld"}, "x;", false)}},
        {"names kept without sanitising",
         "[SERVER_BLOCK:80:my_site.tld:www.my_site.tld]\nx;\n[/SERVER_BLOCK]",
         false,
         {block(80, "my_site.tld", {"www.my_site.tld"}, "x;", false)}},
        {"content underscores never sanitised",
         "[SERVER_BLOCK:80:a_b]\nset $my_var 1;\n[/SERVER_BLOCK]",
         true,
         {block(80, "a-b", {}, "set $my_var 1;", false)}},
        {"port 443 is HTTPS",
         "[SERVER_BLOCK:443:a]\nx\n[/SERVER_BLOCK]",
         false,
         {block(443, "a", {}, "x", true)}},
        {"port 8443 is HTTPS",
         "[SERVER_BLOCK:8443:a]\nx\n[/SERVER_BLOCK]",
         false,
         {block(8443, "a", {}, "x", true)}},
        {"port 9000 is HTTPS",
         "[SERVER_BLOCK:9000:a]\nx\n[/SERVER_BLOCK]",
         false,
         {block(9000, "a", {}, "x", true)}},
        {"port 80 is HTTP",
         "[SERVER_BLOCK:80:a]\nx\n[/SERVER_BLOCK]",
         false,
         {block(80, "a", {}, "x", false)}},
        {"port 444 is HTTP",
         "[SERVER_BLOCK:444:a]\nx\n[/SERVER_BLOCK]",
         false,
         {block(444, "a", {}, "x", false)}},
        {"port 8442 is HTTP",
         "[SERVER_BLOCK:8442:a]\nx\n[/SERVER_BLOCK]",
         false,
         {block(8442, "a", {}, "x", false)}},
        {"leading zeros in the port",
         "[SERVER_BLOCK:00443:a]\nx\n[/SERVER_BLOCK]",
         false,
         {block(443, "a", {}, "x", true)}},
        {"port beyond 64 bits saturates",
         "[SERVER_BLOCK:99999999999999999999:a]\nx\n[/SERVER_BLOCK]",
         false,
         {block(INT64_MAX, "a", {}, "x", true)}},
        {"block on one line is not parsed",
         "[SERVER_BLOCK:80:a.tld] return 404; [/SERVER_BLOCK]",
         false,
         {}},
        {"missing closing tag", "[SERVER_BLOCK:80:a.tld]\nreturn 404;\n", false, {}},
        {"white space before the line break",
         "[SERVER_BLOCK:80:a]  \t\r\n\n  x;\n[/SERVER_BLOCK]",
         false,
         {block(80, "a", {}, "x;", false)}},
        {"content up to the first closing tag",
         "[SERVER_BLOCK:80:a]\none\n[/SERVER_BLOCK]\ntwo\n[/SERVER_BLOCK]",
         false,
         {block(80, "a", {}, "one", false)}},
        {"empty content",
         "[SERVER_BLOCK:80:a]\n[/SERVER_BLOCK]",
         false,
         {block(80, "a", {}, "", false)}},
        {"mTLS paths rewritten in content",
         "[SERVER_BLOCK:443:a]\nssl_client_certificate /etc/ssl/certs/ca.pem;\n"
         "ssl_certificate_key /etc/ssl/private/key.pem;\n[/SERVER_BLOCK]",
         false,
         {block(443, "a", {},
                "ssl_client_certificate /opt/kvar/conf/main/ca.pem;\n"
                "ssl_certificate_key /opt/kvar/conf/main/key.pem;",
                true)}},
        {"opening tag without names is no tag",
         "[SERVER_BLOCK:80:]\nx\n[/SERVER_BLOCK]",
         false,
         {}},
        {"unclosed one-line tag then a real block",
         "[SERVER_BLOCK:80:a] x\n[SERVER_BLOCK:81:b]\ny\n[/SERVER_BLOCK]",
         false,
         // The first tag is followed by white space ending in a line break only after " x", so
         // the match starts at the second tag.
         {block(81, "b", {}, "y", false)}},
        {"first tag alone on a line swallows the next",
         "[SERVER_BLOCK:80:a]\n[SERVER_BLOCK:81:b]\ny\n[/SERVER_BLOCK]",
         false,
         {block(80, "a", {}, "[SERVER_BLOCK:81:b]\ny", false)}},
        {"UTF-8 and invalid bytes in content",
         "[SERVER_BLOCK:80:пример.рф]\n# комментарий \xff\xfe\n[/SERVER_BLOCK]",
         false,
         {block(80, "пример.рф", {}, "# комментарий \xff\xfe", false)}},
        {"Unicode white space trimmed around names",
         "[SERVER_BLOCK:80:\xC2\xA0"
         "a.tld\xE3\x80\x80]\nx\n[/SERVER_BLOCK]",
         false,
         {block(80, "a.tld", {}, "x", false)}},
    };
}

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, Blocks) {
    const ParseCase& c = GetParam();
    // Traced on the case with a tag alone on its line: port 80 opens the block, the search goes on
    // to the first closing tag, and the line with port 81 ends up as content, so one block is
    // expected and not two.
    EXPECT_EQ(parseCustomServerBlocks(c.text, c.sanitize), c.want);
}

INSTANTIATE_TEST_SUITE_P(Markup, ParseTest, ::testing::ValuesIn(parseCases()),
                         [](const ::testing::TestParamInfo<ParseCase>& info) {
                             std::string n;
                             // gtest takes only letters, digits and underscores in a test name, so
                             // "port 443 is HTTPS" becomes port_443_is_HTTPS. Two descriptions
                             // that differ only in punctuation would clash, as names must be
                             // unique in the suite.
                             for (char ch : std::string(info.param.name)) {
                                 // isalnum is undefined for negative values other than EOF, which
                                 // a plain char can hold for bytes above 0x7F.
                                 n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             }
                             return n;
                         });

// ---- stripServerBlocks ----------------------------------------------------------------------

struct StripCase {
    // Used as the test name as it is, so only letters, digits and underscores are allowed.
    const char* name;
    std::string text;
    std::string want;
};

// gtest prints a case by its name instead of a byte dump.
void PrintTo(const StripCase& c, std::ostream* os) {
    *os << c.name;
}

class StripTest : public ::testing::TestWithParam<StripCase> {};

TEST_P(StripTest, Text) {
    // The white space after a closing tag goes with its block, while the line break before the
    // opening tag stays to separate the neighbours, so "a;" and "b;" remain on two lines. The ends
    // of the result are trimmed.
    EXPECT_EQ(stripServerBlocks(GetParam().text), GetParam().want);
}

// Unlike the parser, stripping does not need a line break after the opening tag, so a block on one
// line goes too. An opening tag without a closing one stays in the text, and once a block has
// ended, a second closing tag is ordinary text.
INSTANTIATE_TEST_SUITE_P(
    Markup, StripTest,
    ::testing::Values(
        StripCase{"NoTag", "  \n client_max_body_size 10m;\n  gzip on;\n\n",
                  "client_max_body_size 10m;\n  gzip on;"},
        StripCase{"Empty", "", ""},
        StripCase{"Example",
                  "client_max_body_size 10m;\n[SERVER_BLOCK:443:api.a.tld:www.api.a.tld]\n"
                  "    location /api/ { return 404; }\n[/SERVER_BLOCK]\n",
                  "client_max_body_size 10m;"},
        StripCase{"WhiteSpaceAfterClosingTagGoes",
                  "a;\n[SERVER_BLOCK:80:x]\ny\n[/SERVER_BLOCK]\n\n   \nb;\n", "a;\nb;"},
        StripCase{"OneLineBlockStripped",
                  "a;\n[SERVER_BLOCK:80:a.tld] return 404; [/SERVER_BLOCK] b;", "a;\nb;"},
        StripCase{"MissingClosingTagKept", "a;\n[SERVER_BLOCK:80:a.tld]\nreturn 404;\n",
                  "a;\n[SERVER_BLOCK:80:a.tld]\nreturn 404;"},
        StripCase{"TwoBlocks",
                  "[SERVER_BLOCK:80:a]\n1\n[/SERVER_BLOCK]\nmid;\n[SERVER_BLOCK:443:b]\n2\n[/"
                  "SERVER_BLOCK]",
                  "mid;"},
        StripCase{"StopsAtFirstClosingTag",
                  "[SERVER_BLOCK:80:a]\n1\n[/SERVER_BLOCK]\nleft;\n[/SERVER_BLOCK]",
                  "left;\n[/SERVER_BLOCK]"}),
    [](const ::testing::TestParamInfo<StripCase>& info) { return info.param.name; });

// ---- replaceMTLSPaths, getCustomServerDirectives --------------------------------------------

TEST(ReplaceMTLSPaths, BothDirectoriesAndNothingElse) {
    // Both directories map to the same one, so only the file name tells ca.pem and key.pem apart
    // afterwards.
    EXPECT_EQ(replaceMTLSPaths("a /etc/ssl/certs/ca.pem b /etc/ssl/private/key.pem c"),
              "a /opt/kvar/conf/main/ca.pem b /opt/kvar/conf/main/key.pem c");
    // A match needs the trailing slash: certsX and a bare /etc/ssl/private stay.
    EXPECT_EQ(replaceMTLSPaths("/etc/ssl/certsX/ca.pem /etc/ssl/private"),
              "/etc/ssl/certsX/ca.pem /etc/ssl/private");
    // Occurrences that touch are both replaced: the first takes its own slash and the second
    // starts with the next one.
    EXPECT_EQ(replaceMTLSPaths("/etc/ssl/certs//etc/ssl/certs/"),
              "/opt/kvar/conf/main//opt/kvar/conf/main/");
    EXPECT_EQ(replaceMTLSPaths(""), "");
}

TEST(GetCustomServerDirectives, TrimmedOrEmpty) {
    // No value, an empty one and a blank one give the same empty text, so a caller need not tell
    // them apart.
    EXPECT_EQ(getCustomServerDirectives(std::nullopt), "");
    EXPECT_EQ(getCustomServerDirectives(std::string("")), "");
    EXPECT_EQ(getCustomServerDirectives(std::string(" \t\n\r\n ")), "");
    // Only the outer ends are trimmed; the two spaces before x; inside the text stay.
    EXPECT_EQ(getCustomServerDirectives(std::string("\n  proxy_read_timeout 5s;\n  x;  \n")),
              "proxy_read_timeout 5s;\n  x;");
}

// ---- writeIndentedLines ---------------------------------------------------------------------

struct IndentCase {
    const char* name;
    std::string text;
    std::string want;
};

// gtest prints a case by its name instead of a byte dump.
void PrintTo(const IndentCase& c, std::ostream* os) {
    *os << c.name;
}

class IndentTest : public ::testing::TestWithParam<IndentCase> {};

TEST_P(IndentTest, Output) {
    StringBufferWriter w;
    // Adds spaces by the line's own indentation: in these cases 8 for none, two spaces or a tab, 4
    // for four or six spaces, and nothing for eight or twelve. Six spaces therefore end at ten,
    // not eight. Blank lines disappear, and each written line ends in a line break even if the
    // text did not.
    writeIndentedLines(w, GetParam().text);
    EXPECT_EQ(w.str(), GetParam().want);
}

// A carriage return is kept with the line's trailing blanks, but a line holding nothing else
// counts as blank.
INSTANTIATE_TEST_SUITE_P(
    Markup, IndentTest,
    ::testing::Values(IndentCase{"Empty", "", ""},
                      IndentCase{"OnlyBlankLines", "\n   \n\t\n\r\n", ""},
                      IndentCase{"Column0", "a;\nb;", "        a;\n        b;\n"},
                      IndentCase{"FourSpaces", "    a;", "        a;\n"},
                      IndentCase{"EightSpacesUnchanged", "        a;", "        a;\n"},
                      IndentCase{"TwelveSpacesUnchanged", "            a;", "            a;\n"},
                      IndentCase{"SixSpacesGetFour", "      a;", "          a;\n"},
                      IndentCase{"TwoSpacesGetEight", "  a;", "          a;\n"},
                      IndentCase{"TabGetsEight", "\ta;", "        \ta;\n"},
                      IndentCase{"TrailingBlanksKept", "a;  \r", "        a;  \r\n"},
                      IndentCase{"BlankLinesDropped", "a;\n\n  \nb;\n",
                                 "        a;\n        b;\n"}),
    [](const ::testing::TestParamInfo<IndentCase>& info) { return info.param.name; });

// ---- writeCustomLocationBlock ---------------------------------------------------------------

struct LocationCase {
    const char* name;
    std::string text;
    std::string want;
    // One entry per proxy_pass added or replaced, in text order; a text without a location leaves
    // it empty.
    std::vector<std::string> logs;
};

// gtest prints a case by its name instead of a byte dump.
void PrintTo(const LocationCase& c, std::ostream* os) {
    *os << c.name;
}

// The wanted texts repeat this address as a literal, so a change here has to be made in the table
// too.
constexpr const char* kTarget = "http://secure1_443_a.tld";
const std::string kAdded =
    std::string("    └─ Добавлен proxy_pass в кастомный location: ") + kTarget;
const std::string kReplaced =
    std::string("    └─ Заменен proxy_pass в кастомном location: ") + kTarget;

// A line with proxy_pass in it is replaced whole, keeping its leading white space and losing a
// trailing comment. Without such a line, the directive goes before the first line that closes a
// brace after the location, which in NestedBraces is the brace of the if. Each location line
// starts afresh, so /a and /b get one directive each.
std::vector<LocationCase> locationCases() {
    // Indentation differs from writeIndentedLines: a line starting with four spaces or a tab
    // stays, others get four spaces in front, so a proxy_pass line indented by two ends at six.
    // Blank lines go, and one empty line closes the output even for an empty text.
    return {
        {"ProxyPassAdded",
         "location /api/ {\n    proxy_set_header X-A 1;\n}",
         "    location /api/ {\n"
         "    proxy_set_header X-A 1;\n"
         "        proxy_pass http://secure1_443_a.tld;\n"
         "    }\n"
         "\n",
         {kAdded}},
        {"ProxyPassReplaced",
         "location /api/ {\n\tproxy_pass http://old;  # x\n}",
         "    location /api/ {\n"
         "\tproxy_pass http://secure1_443_a.tld;\n"
         "    }\n"
         "\n",
         {kReplaced}},
        {"CommentMentioningProxyPass",
         "location /x {\n        # no proxy_pass here\n        return 200;\n}",
         "    location /x {\n"
         "        proxy_pass http://secure1_443_a.tld;\n"
         "        return 200;\n"
         "    }\n"
         "\n",
         {kReplaced}},
        {"NestedBraces",
         "location /x {\n    if ($a) {\n        return 403;\n    }\n}",
         "    location /x {\n"
         "    if ($a) {\n"
         "        return 403;\n"
         "        proxy_pass http://secure1_443_a.tld;\n"
         "    }\n"
         "    }\n"
         "\n",
         {kAdded}},
        {"BlankLinesDropped",
         "\n\nlocation /x {\n\n   \n    return 200;\n\n}\n\n",
         "    location /x {\n"
         "    return 200;\n"
         "        proxy_pass http://secure1_443_a.tld;\n"
         "    }\n"
         "\n",
         {kAdded}},
        {"TwoLocations",
         "location /a {\n}\nlocation /b {\n}",
         "    location /a {\n"
         "        proxy_pass http://secure1_443_a.tld;\n"
         "    }\n"
         "    location /b {\n"
         "        proxy_pass http://secure1_443_a.tld;\n"
         "    }\n"
         "\n",
         {kAdded, kAdded}},
        {"TwoProxyPassLines",
         "location /a {\n  proxy_pass x;\n}\nlocation /b {\n proxy_pass y;\n}",
         "    location /a {\n"
         "      proxy_pass http://secure1_443_a.tld;\n"
         "    }\n"
         "    location /b {\n"
         "     proxy_pass http://secure1_443_a.tld;\n"
         "    }\n"
         "\n",
         {kReplaced, kReplaced}},
        {"ClosingBraceWithoutLocation",
         "return 200;\n}",
         "    return 200;\n"
         "    }\n"
         "\n",
         {}},
        {"IndentedLocationKept",
         "    location = /x {\n        return 204;\n    }",
         "    location = /x {\n"
         "        return 204;\n"
         "        proxy_pass http://secure1_443_a.tld;\n"
         "    }\n"
         "\n",
         {kAdded}},
        {"BareLocationWordIsNoLocation", "location\n}", "    location\n    }\n\n", {}},
        {"Empty", "", "\n", {}},
    };
}

class LocationTest : public ::testing::TestWithParam<LocationCase> {};

TEST_P(LocationTest, OutputAndLog) {
    LogCapture logs;
    StringBufferWriter w;
    writeCustomLocationBlock(w, GetParam().text, kTarget);
    EXPECT_EQ(w.str(), GetParam().want);
    EXPECT_EQ(logs.lines(), GetParam().logs);
}

INSTANTIATE_TEST_SUITE_P(Markup, LocationTest, ::testing::ValuesIn(locationCases()),
                         [](const ::testing::TestParamInfo<LocationCase>& info) {
                             return info.param.name;
                         });

// ---- writers --------------------------------------------------------------------------------

TEST(FileStringWriter, WritesAndReportsErrors) {
    // mkdtemp writes the real name over the XXXXXX, so this must be a writable array and not a
    // pointer to a literal.
    char dirTemplate[] = "/tmp/kvar-markup-XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    std::string dir = dirTemplate;
    std::string path = dir + "/out.conf";
    LogCapture logs;
    {
        auto w = FileStringWriter::open(path);
        ASSERT_TRUE(w.has_value()) << w.error().text();
        writeIndentedLines(*w, "a;");
        writeCustomLocationBlock(*w, "location / {\n}", "http://u");
        auto n = w->WriteString("tail\n");
        ASSERT_TRUE(n.has_value());
        EXPECT_EQ(*n, 5u);
        // close returns a value only on failure, so no value means success, and closing again is
        // no error either.
        EXPECT_FALSE(w->close().has_value());
        EXPECT_FALSE(w->close().has_value());
        // After close the writer refuses the text with the error a closed descriptor would give;
        // the comparison below shows that no x was appended.
        auto after = w->WriteString("x");
        ASSERT_FALSE(after.has_value());
        EXPECT_EQ(after.error().text(), "write " + path + ": bad file descriptor");
    }
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char buf[256] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    // The single directive got eight spaces, the empty location got its proxy_pass and the closing
    // empty line, and tail follows as given.
    EXPECT_EQ(std::string(buf, n),
              "        a;\n    location / {\n        proxy_pass http://u;\n    }\n\ntail\n");

    auto missing = FileStringWriter::open(dir + "/no/such/file");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text(), "open " + dir + "/no/such/file: no such file or directory");
    // rmdir removes only an empty directory, so the file goes first.
    std::remove(path.c_str());
    rmdir(dir.c_str());
}

// ---- large operator texts -------------------------------------------------------------------

TEST(LargeText, MegabyteTextParsesAndStrips) {
    std::string text;
    while (text.size() < (1u << 20)) text += "proxy_set_header X-Forwarded-For $remote_addr;\n";
    // 22311 lines of 47 bytes make 1048617 bytes, the first total at or above 1 MiB. The copy is
    // taken before the tags go around the text.
    std::string body = text;
    text = "[SERVER_BLOCK:443:big.tld]\n" + text + "[/SERVER_BLOCK]\n" + "tail;";
    auto blocks = parseCustomServerBlocks(text, true);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].Content.size() + 1, body.size());  // trimmed final line break
    EXPECT_EQ(stripServerBlocks(text), "tail;");

    // A megabyte with an opening tag and no closing tag, and one without any tag.
    std::string unclosed = "[SERVER_BLOCK:80:a]\n" + body;
    EXPECT_TRUE(parseCustomServerBlocks(unclosed, false).empty());
    // Nothing is stripped but the final line break, which trimming takes, hence the difference of
    // one.
    EXPECT_EQ(stripServerBlocks(unclosed).size() + 1, unclosed.size());
    EXPECT_TRUE(parseCustomServerBlocks(body, false).empty());
}

TEST(LargeText, ThousandsOfTags) {
    std::string text;
    for (int i = 0; i < 5000; ++i) {
        text += "[SERVER_BLOCK:" + std::to_string(8000 + i) + ":s" + std::to_string(i) +
                ".tld:www.s" + std::to_string(i) + ".tld]\n    return 204;\n[/SERVER_BLOCK]\n";
    }
    auto blocks = parseCustomServerBlocks(text, false);
    ASSERT_EQ(blocks.size(), 5000u);
    EXPECT_EQ(blocks[4999].Port, 12999);
    EXPECT_EQ(blocks[4999].Aliases, std::vector<std::string>{"www.s4999.tld"});
    // The line break after each closing tag goes with its block, so nothing remains between them.
    EXPECT_EQ(stripServerBlocks(text), "");

    // Thousands of opening tags and no closing tag at all: nothing parsed, nothing stripped.
    std::string open;
    for (int i = 0; i < 20000; ++i) open += "[SERVER_BLOCK:80:a" + std::to_string(i) + "]\n";
    // A search that looked for the closing tag anew from each opening tag would go over the rest
    // of the text 20000 times, so this input also makes quadratic time noticeable.
    EXPECT_TRUE(parseCustomServerBlocks(open, false).empty());
    EXPECT_EQ(stripServerBlocks(open).size() + 1, open.size());

    // Thousands of opening tags and a single closing tag at the end: one block.
    EXPECT_EQ(parseCustomServerBlocks(open + "[/SERVER_BLOCK]", false).size(), 1u);
    // The first opening tag pairs with the only closing tag and the other 19999 opening tags lie
    // between them, so they are removed as its content.
    EXPECT_EQ(stripServerBlocks(open + "[/SERVER_BLOCK]"), "");
}

}  // namespace
}  // namespace kvar
