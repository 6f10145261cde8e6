#include "plan/secret_mask.h"

#include <algorithm>
#include <optional>

namespace kvar {

namespace {

constexpr std::string_view kMask = "****";

// Where a value lies in a line: [begin, end).
struct Span {
    size_t begin;
    size_t end;
};

size_t skipBlanks(std::string_view line, size_t at) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    return at;
}

// The end of a line's content: before its newline, and before a carriage return that ends it.
size_t contentEnd(std::string_view line) {
    size_t end = line.size();
    if (end > 0 && line[end - 1] == '\n') --end;
    if (end > 0 && line[end - 1] == '\r') --end;
    return end;
}

// The argument of a "kvar_config" directive that opens the line at `at`: everything up to the
// last ";" of the line, which ends the directive (the writers put it alone on its line). Not
// the first ";": releases before the quoted form wrote the value as it stands, so
// "kvar_config pw=a;b;" holds "pw=a;b"; a quoted value may hold ";" too. A line that does not
// end in ";" (or ";" and a comment) is masked to its end.
std::optional<Span> mainConfigValue(std::string_view line, size_t at) {
    constexpr std::string_view kName = "kvar_config";
    at = skipBlanks(line, at);
    if (line.substr(at, kName.size()) != kName) return std::nullopt;
    size_t begin = at + kName.size();
    if (begin >= line.size() || (line[begin] != ' ' && line[begin] != '\t')) return std::nullopt;
    begin = skipBlanks(line, begin);
    const size_t end = std::max(begin, contentEnd(line));
    size_t last = line.substr(0, end).rfind(';');
    if (last == std::string_view::npos || last < begin) return Span{begin, end};
    // Only blanks or a comment may follow the directive; anything else is masked with it.
    size_t after = skipBlanks(line, last + 1);
    if (after < end && line[after] != '#') return Span{begin, end};
    return Span{begin, last};
}

// The value of a "CONNECTION_STRING=" item of a YAML list that opens the line at `at`: the rest
// of the line, less the closing quote of a quoted item. Not up to the first closing quote: a
// value written unescaped by an earlier release may hold the quote itself.
std::optional<Span> composeValue(std::string_view line, size_t at) {
    constexpr std::string_view kKey = "CONNECTION_STRING=";
    at = skipBlanks(line, at);
    if (at >= line.size() || line[at] != '-') return std::nullopt;
    size_t item = skipBlanks(line, at + 1);
    if (item == at + 1) return std::nullopt;
    const char open = item < line.size() ? line[item] : '\0';
    const bool quoted = open == '\'' || open == '"';
    size_t begin = item + (quoted ? 1 : 0);
    if (line.substr(begin, kKey.size()) != kKey) return std::nullopt;
    begin += kKey.size();
    size_t end = std::max(begin, contentEnd(line));
    // The closing quote stays; an item left open is masked to the end of the line.
    if (quoted && end > begin && line[end - 1] == open) --end;
    return Span{begin, end};
}

std::optional<Span> secretIn(std::string_view line) {
    // A diff line carries one mark before the file's own line; a file line may itself begin
    // with "-" (a YAML item), so both readings are tried.
    for (size_t at : {size_t{0}, size_t{1}}) {
        if (at == 1 && !(line.starts_with('+') || line.starts_with('-'))) break;
        if (auto span = mainConfigValue(line, at)) return span;
        if (auto span = composeValue(line, at)) return span;
    }
    return std::nullopt;
}

}  // namespace

std::string maskSecrets(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        size_t next = text.find('\n');
        next = next == std::string_view::npos ? text.size() : next + 1;
        std::string_view line = text.substr(0, next);
        text.remove_prefix(next);
        std::optional<Span> secret = secretIn(line);
        if (!secret) {
            out += line;
            continue;
        }
        out += line.substr(0, secret->begin);
        out += kMask;
        out += line.substr(secret->end);
    }
    return out;
}

}  // namespace kvar
