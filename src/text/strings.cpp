/*
 * Text helpers that trim, lower-case, join and replace, working on bytes and with no shared state.
 * The two length functions say how many bytes of white space stand at one end, and trimSpace calls
 * them until neither finds more. trimSpace returns a view into its argument's storage, while the
 * other public functions return strings of their own.
 */
#include "text/strings.h"

namespace kvar {

namespace {

// The multi-byte UTF-8 forms of the Unicode white space characters (U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
constexpr std::string_view kWideSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

bool isAsciiSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Length of the white space character at the start (or end) of s, 0 if there is none.
size_t leadingSpaceLen(std::string_view s) {
    if (s.empty()) return 0;
    if (isAsciiSpace(s.front())) return 1;
    for (std::string_view w : kWideSpaces) {
        if (s.starts_with(w)) return w.size();
    }
    return 0;
}

size_t trailingSpaceLen(std::string_view s) {
    if (s.empty()) return 0;
    if (isAsciiSpace(s.back())) return 1;
    // A whole sequence has to match, not its last byte: Cyrillic U+0445 is D1 85 and stays, though
    // U+0085 is C2 85.
    for (std::string_view w : kWideSpaces) {
        if (s.ends_with(w)) return w.size();
    }
    return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
    for (size_t n; (n = leadingSpaceLen(s)) != 0;) s.remove_prefix(n);
    for (size_t n; (n = trailingSpaceLen(s)) != 0;) s.remove_suffix(n);
    return s;
}

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    // The search goes on behind the match in `text`, so inserted text is not searched: "aaa" with
    // "aa" replaced by "b" gives "ba". An empty `from` would never move `pos`.
    for (size_t hit; (hit = text.find(from, pos)) != std::string_view::npos;
         pos = hit + from.size()) {
        out.append(text, pos, hit - pos);
        out.append(to);
    }
    out.append(text, pos);
    return out;
}

std::string trimmedOrEmpty(const std::optional<std::string>& value) {
    if (!value) return "";
    return std::string(trimSpace(*value));
}

std::string lowerASCII(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string lowerTrimmed(std::string_view s) {
    return lowerASCII(trimSpace(s));
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (const auto& item : items) {
        // The first item is told by its address, not its value, so equal or empty items keep their
        // separators: "a", "", "a" with "," gives "a,,a".
        if (&item != &items.front()) out += separator;
        out += item;
    }
    return out;
}

}  // namespace kvar
