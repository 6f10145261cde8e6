#include "text/markup.h"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include "core/log.h"
#include "text/domains.h"
#include "text/strings.h"

namespace kvar {

namespace {

// ---- patterns -------------------------------------------------------------------------------

// Latin-1 makes every byte one character: the patterns are ASCII, so the matches are those of
// the patterns on UTF-8 text, and bytes that are not valid UTF-8 are matched like any other.
RE2::Options patternOptions() {
    RE2::Options o;
    o.set_dot_nl(true);
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_longest_match(false);  // leftmost-first, so ".*?" is the shortest text
    o.set_log_errors(false);
    return o;
}

const RE2& compiled(const RE2& re) {
    if (!re.ok()) {
        std::fprintf(stderr, "markup pattern: %s\n", re.error().c_str());
        std::abort();
    }
    return re;
}

// A block as the parser reads it: port, names, line break, content, closing tag.
const RE2& blockPattern() {
    static const RE2 re(R"(\[SERVER_BLOCK:(\d+):([^\]]+)\]\s*\n(.*?)\[/SERVER_BLOCK\])",
                        patternOptions());
    return compiled(re);
}

// A block as the stripper removes it, with the white space after its closing tag.
const RE2& stripPattern() {
    static const RE2 re(R"(\[SERVER_BLOCK:\d+:[^\]]+\].*?\[/SERVER_BLOCK\]\s*)", patternOptions());
    return compiled(re);
}

std::string_view view(const re2::StringPiece& p) {
    return {p.data(), p.size()};
}

// ---- small text helpers ---------------------------------------------------------------------

// Calls f for every piece of text between separators (an empty text is one empty piece).
template <typename F>
void forEachPiece(std::string_view text, char sep, F&& f) {
    for (;;) {
        size_t end = text.find(sep);
        f(text.substr(0, end));
        if (end == std::string_view::npos) return;
        text.remove_prefix(end + 1);
    }
}

// Decimal digits as a number; a value beyond 64 bits reads as the largest 64-bit value.
int64_t parsePort(std::string_view digits) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    int64_t v = 0;
    for (char c : digits) {
        int d = c - '0';
        if (v > (kMax - d) / 10) return kMax;
        v = v * 10 + d;
    }
    return v;
}

CustomServerBlock makeBlock(std::string_view port, std::string_view names, std::string_view content,
                            bool sanitize) {
    CustomServerBlock b;
    b.Port = parsePort(port);
    bool first = true;
    forEachPiece(trimSpace(names), ':', [&](std::string_view piece) {
        std::string name(trimSpace(piece));
        if (sanitize) name = sanitizeDomainForNginx(name);
        if (first) {
            b.ServerName = std::move(name);
            first = false;
        } else if (!name.empty()) {
            b.Aliases.push_back(std::move(name));
        }
    });
    b.Content = replaceMTLSPaths(trimSpace(content));
    b.IsHTTPS = b.Port == 443 || b.Port > 8442;
    return b;
}

// The line's leading run of spaces and tabs.
std::string_view leadingBlanks(std::string_view line) {
    return line.substr(0, std::min(line.find_first_not_of(" \t"), line.size()));
}

}  // namespace

// ---- writers --------------------------------------------------------------------------------

Result<size_t> StringBufferWriter::WriteString(std::string_view text) {
    buffer_.append(text);
    return text.size();
}

// ---- markup ---------------------------------------------------------------------------------

std::vector<CustomServerBlock> parseCustomServerBlocks(std::string_view text, bool sanitize) {
    std::vector<CustomServerBlock> blocks;
    if (text.empty()) return blocks;
    const RE2& re = blockPattern();
    const re2::StringPiece input(text.data(), text.size());
    re2::StringPiece m[4];
    size_t pos = 0;
    while (pos < input.size() && re.Match(input, pos, input.size(), RE2::UNANCHORED, m, 4)) {
        blocks.push_back(makeBlock(view(m[1]), view(m[2]), view(m[3]), sanitize));
        pos = static_cast<size_t>(m[0].data() - input.data()) + m[0].size();
    }
    return blocks;
}

std::string stripServerBlocks(std::string_view text) {
    std::string out(text);
    RE2::GlobalReplace(&out, stripPattern(), "");
    return std::string(trimSpace(out));
}

std::string replaceMTLSPaths(std::string_view text) {
    constexpr std::string_view kMounted = "/opt/kvar/conf/main/";
    return replaceAll(replaceAll(text, "/etc/ssl/certs/", kMounted), "/etc/ssl/private/", kMounted);
}

std::string getCustomServerDirectives(const std::optional<std::string>& value) {
    return trimmedOrEmpty(value);
}

void writeIndentedLines(StringWriter& w, std::string_view text) {
    forEachPiece(text, '\n', [&](std::string_view line) {
        if (trimSpace(line).empty()) return;
        std::string out;
        if (line.starts_with("        ")) {
            out = line;
        } else if (line.starts_with("    ")) {
            out = "    " + std::string(line);
        } else {
            out = "        " + std::string(line);
        }
        out += '\n';
        (void)w.WriteString(out);
    });
}

void writeCustomLocationBlock(StringWriter& w, std::string_view locationText,
                              std::string_view proxyTarget) {
    const bool hasProxyPass = locationText.find("proxy_pass") != std::string_view::npos;
    const std::string proxyLine = "proxy_pass " + std::string(proxyTarget) + ";";

    // Every line, with each proxy_pass line replaced by the forced target at its own indent.
    std::vector<std::string> lines;
    forEachPiece(locationText, '\n', [&](std::string_view line) {
        if (hasProxyPass && line.find("proxy_pass") != std::string_view::npos) {
            lines.push_back(std::string(leadingBlanks(line)) + proxyLine);
            klog("    └─ Заменен proxy_pass в кастомном location: %s", proxyTarget);
        } else {
            lines.emplace_back(line);
        }
    });

    bool inLocation = false;
    for (const std::string& line : lines) {
        std::string_view trimmed = trimSpace(line);
        if (trimmed.empty()) continue;
        if (trimmed.size() >= 9 && trimmed.starts_with("location ")) inLocation = true;
        if (trimmed == "}") {
            if (!hasProxyPass && inLocation) {
                (void)w.WriteString("        " + proxyLine + "\n");
                klog("    └─ Добавлен proxy_pass в кастомный location: %s", proxyTarget);
            }
            inLocation = false;
        }
        if (line.starts_with("    ") || line.starts_with("\t")) {
            (void)w.WriteString(line + "\n");
        } else {
            (void)w.WriteString("    " + line + "\n");
        }
    }
    (void)w.WriteString("\n");
}

}  // namespace kvar
