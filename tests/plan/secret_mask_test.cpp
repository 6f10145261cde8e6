#include "plan/secret_mask.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kvar/compose.h"
#include "kvar/connection_strings.h"
#include "kvar/nginx_conf.h"
#include "plan/unified_diff.h"

namespace kvar {
namespace {

struct SecretCase {
    std::string name;
    std::string value;
};

void PrintTo(const SecretCase& c, std::ostream* os) {
    *os << c.name;
}

std::string longValue() {
    std::string v;
    for (int i = 0; i < 300; ++i) v += "k" + std::to_string(i) + ";\"'\\$ #: {}";
    return v;
}

// Values that try every escape of both files, and values that look like the lines around them.
std::vector<SecretCase> secretCases() {
    std::vector<SecretCase> cases = {
        {"Semicolon", "a;b"},
        {"QuoteAndBackslash", "x\"y\\z"},
        {"Apostrophe", "it's"},
        {"ColonHashTrailingBlank", "p@ss: w#rd "},
        {"Dollar", "$HOME"},
        {"DoubledDollars", "$$x$"},
        {"Empty", ""},
        {"Long", longValue()},
        {"LooksLikeTheDirective", "kvar_config x;"},
        {"LooksLikeTheItem", "CONNECTION_STRING=y"},
        {"LooksLikeAQuotedItem", "'CONNECTION_STRING=z': '"},
        {"EndsWithEscapedQuote", "ab\\\""},
        {"EndsWithBackslash", "abc\\"},
        {"DoubledApostrophes", "'' x: ''"},
        {"Tab", "a\tb c"},
    };
    for (const auto& c : testing::kConnectionStrings) cases.push_back({c.name, c.value});
    return cases;
}

std::string mainConfig(const std::string& connectionString) {
    return renderNginxConf(2, "135.1.2.3", "waf-host", 1024, "acme", connectionString);
}

// An environment list with the connection string between other items, as in a compose file.
std::string composeEnvironment(const std::string& connectionString) {
    return "    environment:\n      - TZ=UTC\n      - " +
           composeEnvironmentItem("CONNECTION_STRING", connectionString) +
           "\n      - EVENT_WEB_UI=https://ui.example.test\n";
}

// The environment list as it reads once masked: the item's quotes, if any, stay.
std::string maskedComposeEnvironment(const std::string& connectionString) {
    bool quoted = composeEnvironmentItem("CONNECTION_STRING", connectionString).starts_with('\'');
    return "    environment:\n      - TZ=UTC\n      - " +
           std::string(quoted ? "'CONNECTION_STRING=****'" : "CONNECTION_STRING=****") +
           "\n      - EVENT_WEB_UI=https://ui.example.test\n";
}

// The first piece of four bytes of `value` that `masked` shows although the same text with
// "****" in place of the value does not; empty when there is none.
std::string leakedPiece(const std::string& masked, const std::string& value,
                        const std::string& withoutValue) {
    for (size_t i = 0; i + 4 <= value.size(); ++i) {
        std::string piece = value.substr(i, 4);
        if (masked.find(piece) != std::string::npos &&
            withoutValue.find(piece) == std::string::npos)
            return piece;
    }
    return "";
}

class SecretMask : public ::testing::TestWithParam<SecretCase> {};

TEST_P(SecretMask, MainConfigKeepsAllButTheValue) {
    const std::string& value = GetParam().value;
    EXPECT_EQ(maskSecrets(mainConfig(value)), mainConfig("****"));
}

TEST_P(SecretMask, ComposeItemKeepsAllButTheValue) {
    const std::string& value = GetParam().value;
    EXPECT_EQ(maskSecrets(composeEnvironment(value)), maskedComposeEnvironment(value));
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t end = std::min(text.find('\n', at), text.size());
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// In a diff each line carries its mark; the value goes from both sides of a change, and the
// lines that hold none come through unchanged.
TEST_P(SecretMask, DiffOfAChangedValueShowsNeither) {
    const std::string& value = GetParam().value;
    const std::string other = "kvar://other:s3cr3t@hub.example.test/x";
    struct File {
        std::string (*render)(const std::string&);
        std::string (*masked)(const std::string&);
    };
    const File files[] = {{mainConfig, [](const std::string&) { return mainConfig("****"); }},
                          {composeEnvironment, maskedComposeEnvironment}};
    for (const File& file : files) {
        std::string diff = unifiedDiff("/opt/kvar/f", file.render(value), file.render(other));
        std::string masked = maskSecrets(diff);
        // What the masked diff may show: its path and the masked texts.
        std::string allowed = "/opt/kvar/f\n" + file.masked(value) + file.masked(other);
        EXPECT_EQ(leakedPiece(masked, value, allowed), "") << masked;
        EXPECT_EQ(leakedPiece(masked, other, allowed), "") << masked;
        std::vector<std::string> lines = linesOf(diff), maskedLines = linesOf(masked);
        ASSERT_EQ(lines.size(), maskedLines.size()) << masked;
        for (size_t i = 0; i < lines.size(); ++i) {
            bool holdsValue = lines[i].find("kvar_config ") != std::string::npos ||
                              lines[i].find("CONNECTION_STRING=") != std::string::npos;
            if (holdsValue)
                EXPECT_NE(maskedLines[i].find("****"), std::string::npos) << maskedLines[i];
            else
                EXPECT_EQ(maskedLines[i], lines[i]);
        }
    }
}

// A file made or removed shows every line with its mark: masked, it reads as the diff of the
// file that holds "****".
TEST_P(SecretMask, DiffOfAWholeFileHidesTheValue) {
    const std::string& value = GetParam().value;
    EXPECT_EQ(maskSecrets(unifiedDiff("/f", std::nullopt, composeEnvironment(value))),
              unifiedDiff("/f", std::nullopt, maskedComposeEnvironment(value)));
    EXPECT_EQ(maskSecrets(unifiedDiff("/g", mainConfig(value), std::nullopt)),
              unifiedDiff("/g", mainConfig("****"), std::nullopt));
}

INSTANTIATE_TEST_SUITE_P(Values, SecretMask, ::testing::ValuesIn(secretCases()),
                         [](const ::testing::TestParamInfo<SecretCase>& info) {
                             return info.param.name;
                         });

TEST(SecretMaskLines, LinesThatOnlyMentionTheNamesStay) {
    const std::string text =
        "# kvar_config is set below\n"
        "    kvar_configuration on;\n"
        "    set $kvar_config 1;\n"
        "    # kvar_config \"old\";\n"
        "      - CONNECTION_STRINGS=x\n"
        "      - OTHER=CONNECTION_STRING=x\n"
        "    # - CONNECTION_STRING=x\n"
        "      -CONNECTION_STRING=x\n"
        "CONNECTION_STRING=x\n"
        "--- /opt/kvar/conf/nginx.conf\n"
        "+++ /opt/kvar/conf/nginx.conf\n"
        "@@ -1,3 +1,3 @@\n"
        "\\ No newline at end of file\n"
        "last line without newline";
    EXPECT_EQ(maskSecrets(text), text);
}

TEST(SecretMaskLines, LineFormsTable) {
    struct Case {
        const char* line;
        const char* masked;
    };
    const Case cases[] = {
        {"    kvar_config abc;\n", "    kvar_config ****;\n"},
        {"kvar_config abc;", "kvar_config ****;"},
        {"+    kvar_config \"a b\";\n", "+    kvar_config ****;\n"},
        {"-\tkvar_config\t\"a\\\";b\";  # note\n", "-\tkvar_config\t****;  # note\n"},
        {"    kvar_config 'x y';\r\n", "    kvar_config ****;\r\n"},
        // Cut short: everything after the name goes.
        {"    kvar_config \"a b\n", "    kvar_config ****\n"},
        {"    kvar_config abc\n", "    kvar_config ****\n"},
        {"      - CONNECTION_STRING=abc\n", "      - CONNECTION_STRING=****\n"},
        {"- CONNECTION_STRING=abc", "- CONNECTION_STRING=****"},
        {"-- CONNECTION_STRING=abc\n", "-- CONNECTION_STRING=****\n"},
        {"+      - 'CONNECTION_STRING=a: b''c'\n", "+      - 'CONNECTION_STRING=****'\n"},
        {"       - \"CONNECTION_STRING=a\\\"b\"\n", "       - \"CONNECTION_STRING=****\"\n"},
        {"      - 'CONNECTION_STRING=a: b\n", "      - 'CONNECTION_STRING=****\n"},
        {"      - CONNECTION_STRING=\n", "      - CONNECTION_STRING=****\n"},
        // Written as it stands by releases before the quoted forms: masked to the end of the
        // directive, the last ";" of the line, and to the end of the item.
        {"-    kvar_config pw=a;bSECRET;\n", "-    kvar_config ****;\n"},
        {"    kvar_config a;b c{d}#e;\n", "    kvar_config ****;\n"},
        {"    kvar_config \"a\";bSECRET;\n", "    kvar_config ****;\n"},
        {"    kvar_config 'a'b;SECRET'\n", "    kvar_config ****\n"},
        {"-      - CONNECTION_STRING=a #bSECRET\n", "-      - CONNECTION_STRING=****\n"},
        {"      - 'CONNECTION_STRING=a'bSECRET'\n", "      - 'CONNECTION_STRING=****'\n"},
        {"      - \"CONNECTION_STRING=a\"bSECRET\n", "      - \"CONNECTION_STRING=****\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(maskSecrets(c.line), c.masked) << c.line;
}

}  // namespace
}  // namespace kvar
