// The custom directive markup on any operator text: tagged server blocks (both name modes), the
// block stripper, indented lines and custom location blocks. Properties:
// - parsing is stable: the same text gives the same blocks twice;
// - the sanitising mode finds exactly the blocks of the plain mode and differs only in "_" of
//   the names, so the container side never drops a block the front side keeps;
// - every block is well formed: trimmed names without ':' or ']', no empty alias, HTTPS
//   exactly for port 443 or above 8442, trimmed content;
// - the stripper's result is trimmed;
// - indented lines keep every non-blank line, each behind at least eight spaces;
// - a custom location block never passes to any target but the forced one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "text/domains.h"
#include "text/markup.h"
#include "text/strings.h"

namespace {

constexpr std::string_view kTarget = "http://secure1_443_a.tld";

bool trimmed(std::string_view s) {
    return kvar::trimSpace(s) == s;
}

void checkBlock(const kvar::CustomServerBlock& b) {
    FUZZ_CHECK(b.Port >= 0);
    FUZZ_CHECK(b.IsHTTPS == (b.Port == 443 || b.Port > 8442));
    FUZZ_CHECK(trimmed(b.ServerName));
    FUZZ_CHECK(b.ServerName.find_first_of(":]") == std::string::npos);
    for (const std::string& a : b.Aliases) {
        FUZZ_CHECK(!a.empty());
        FUZZ_CHECK(trimmed(a));
        FUZZ_CHECK(a.find_first_of(":]") == std::string::npos);
    }
    FUZZ_CHECK(trimmed(b.Content));
}

void checkBlocks(std::string_view text) {
    auto plain = kvar::parseCustomServerBlocks(text, false);
    FUZZ_CHECK(plain == kvar::parseCustomServerBlocks(text, false));
    auto sanitized = kvar::parseCustomServerBlocks(text, true);
    FUZZ_CHECK(sanitized.size() == plain.size());
    for (size_t i = 0; i < plain.size(); ++i) {
        checkBlock(plain[i]);
        kvar::CustomServerBlock expect = plain[i];
        expect.ServerName = kvar::sanitizeDomainForNginx(expect.ServerName);
        expect.Aliases = kvar::sanitizeDomainsForNginx(expect.Aliases);
        FUZZ_CHECK(sanitized[i] == expect);
    }
    FUZZ_CHECK(trimmed(kvar::stripServerBlocks(text)));
}

// The pieces of `text` between "\n" separators.
std::vector<std::string_view> pieces(std::string_view text) {
    std::vector<std::string_view> out;
    for (;;) {
        size_t nl = text.find('\n');
        out.push_back(text.substr(0, nl));
        if (nl == std::string_view::npos) return out;
        text.remove_prefix(nl + 1);
    }
}

void checkIndentedLines(std::string_view text) {
    kvar::StringBufferWriter w;
    kvar::writeIndentedLines(w, text);
    std::vector<std::string_view> want;
    for (std::string_view p : pieces(text))
        if (!kvar::trimSpace(p).empty()) want.push_back(p);
    std::string_view out = w.str();
    for (std::string_view line : want) {
        size_t nl = out.find('\n');
        FUZZ_CHECK(nl != std::string_view::npos);
        std::string_view got = out.substr(0, nl);
        FUZZ_CHECK(got.starts_with("        "));
        FUZZ_CHECK(got.ends_with(line));
        FUZZ_CHECK(got.size() - line.size() <= 8);
        out.remove_prefix(nl + 1);
    }
    FUZZ_CHECK(out.empty());
}

void checkLocationBlock(std::string_view text) {
    kvar::StringBufferWriter w;
    kvar::writeCustomLocationBlock(w, text, kTarget);
    const std::string forced = "proxy_pass " + std::string(kTarget) + ";";
    std::string_view out = w.str();
    FUZZ_CHECK(out.ends_with("\n"));
    out.remove_suffix(1);  // the blank line after the block
    if (out.empty()) return;
    FUZZ_CHECK(out.ends_with("\n"));
    out.remove_suffix(1);
    for (std::string_view line : pieces(out)) {
        FUZZ_CHECK(line.starts_with("    ") || line.starts_with("\t"));
        FUZZ_CHECK(!kvar::trimSpace(line).empty());
        if (line.find("proxy_pass") != std::string_view::npos)
            FUZZ_CHECK(line.substr(line.find_first_not_of(" \t")) == forced);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kvar::fuzz::quietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    checkBlocks(text);
    checkIndentedLines(text);
    checkLocationBlock(text);
    return 0;
}
