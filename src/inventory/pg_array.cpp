/*
 * Converts between PostgreSQL's array text form and C++ vectors. One parser walks the text with a
 * single index, and the typed parsers run on its result and refuse NULL elements. A parse is all
 * or nothing: the first error ends it and no partial list is returned. The writer goes the other
 * way, producing quoted elements that the parser's quoted branch reads back.
 */
#include "inventory/pg_array.h"

#include <charconv>

namespace kvar {

namespace {

Error arrayError(std::string_view text, std::string_view why) {
    return Error("неверный формат массива " + std::string(text) + ": " + std::string(why));
}

bool isArraySpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

Result<std::vector<std::optional<std::string>>> parsePgArray(std::string_view text) {
    std::vector<std::optional<std::string>> out;
    size_t i = 0;
    // An explicit dimension decoration ("[1:2]={...}") is skipped.
    if (!text.empty() && text[0] == '[') {
        // The bounds themselves are not compared with the number of elements. For [1:2]={5,6} the
        // '=' is at index 5, so parsing goes on at index 6, the opening brace.
        size_t eq = text.find('=');
        if (eq == std::string_view::npos) return std::unexpected(arrayError(text, "нет '='"));
        i = eq + 1;
    }
    if (i >= text.size() || text[i] != '{') return std::unexpected(arrayError(text, "нет '{'"));
    ++i;
    while (i < text.size() && isArraySpace(text[i])) ++i;
    // The empty array has to be caught before the loop, which appends an element on each round and
    // would turn {} into a list of one empty string.
    if (i < text.size() && text[i] == '}') {
        if (i + 1 != text.size()) return std::unexpected(arrayError(text, "лишние символы"));
        return out;
    }
    for (;;) {
        while (i < text.size() && isArraySpace(text[i])) ++i;
        if (i >= text.size()) return std::unexpected(arrayError(text, "нет '}'"));
        if (text[i] == '{') return std::unexpected(arrayError(text, "многомерный массив"));
        std::string elem;
        bool quoted = false;
        if (text[i] == '"') {
            quoted = true;
            ++i;
            while (i < text.size() && text[i] != '"') {
                // The backslash is dropped and the next character taken as it is, so an escaped
                // quote does not end the element. If the backslash is the last character, i
                // reaches the end and the text is reported as an unclosed quote.
                if (text[i] == '\\') ++i;
                if (i >= text.size()) break;
                elem += text[i++];
            }
            if (i >= text.size()) return std::unexpected(arrayError(text, "незакрытая кавычка"));
            ++i;
        } else {
            while (i < text.size() && text[i] != ',' && text[i] != '}') {
                if (text[i] == '\\' && i + 1 < text.size()) ++i;
                elem += text[i++];
            }
            while (!elem.empty() && isArraySpace(elem.back())) elem.pop_back();
        }
        while (i < text.size() && isArraySpace(text[i])) ++i;
        // Only a bare NULL is a null; the same word in quotes stays a four-letter string, which is
        // why the quoting is remembered.
        if (!quoted && elem == "NULL")
            out.emplace_back(std::nullopt);
        else
            out.emplace_back(std::move(elem));
        if (i >= text.size()) return std::unexpected(arrayError(text, "нет '}'"));
        if (text[i] == ',') {
            ++i;
            continue;
        }
        if (text[i] == '}') {
            // The closing brace must be the last character: {1}x is refused.
            if (i + 1 != text.size()) return std::unexpected(arrayError(text, "лишние символы"));
            return out;
        }
        return std::unexpected(arrayError(text, "неожиданный символ"));
    }
}

Result<std::vector<std::string>> parsePgTextArray(std::string_view text) {
    auto parsed = parsePgArray(text);
    if (!parsed) return std::unexpected(parsed.error());
    std::vector<std::string> out;
    for (auto& e : *parsed) {
        if (!e) return std::unexpected(Error("элемент массива равен NULL"));
        out.push_back(std::move(*e));
    }
    return out;
}

Result<std::vector<int64_t>> parsePgInt64Array(std::string_view text) {
    auto parsed = parsePgArray(text);
    if (!parsed) return std::unexpected(parsed.error());
    std::vector<int64_t> out;
    for (auto& e : *parsed) {
        if (!e) return std::unexpected(Error("элемент массива равен NULL"));
        int64_t v = 0;
        auto [p, ec] = std::from_chars(e->data(), e->data() + e->size(), v);
        // from_chars stops at the first character it cannot use, so for 12x it succeeds with 12
        // and only the end pointer shows the leftover. A number too large for int64_t is reported
        // through ec.
        if (ec != std::errc() || p != e->data() + e->size() || e->empty())
            return std::unexpected(Error("неверное целое в массиве: " + *e));
        out.push_back(v);
    }
    return out;
}

std::string pgTextArrayLiteral(const std::vector<std::string>& items) {
    std::string out = "{";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ',';
        out += '"';
        for (char c : items[i]) {
            // An item a"b is written as "a\"b". Since each item is quoted, an empty string becomes
            // "" and stays distinct from the empty list {}.
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    return out + "}";
}

}  // namespace kvar
