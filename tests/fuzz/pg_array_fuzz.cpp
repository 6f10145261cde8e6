// The database's array text on any input. Properties: what parses, written back with every
// element quoted the way the server quotes (NULL bare, others in double quotes with '"' and '\'
// escaped), parses to the same elements; the text[] and bigint[] readers accept exactly the
// arrays without NULL whose elements suit them, with the same elements.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "inventory/pg_array.h"

namespace {

std::string quote(const std::optional<std::string>& e) {
    if (!e) return "NULL";
    std::string out = "\"";
    for (char c : *e) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::optional<int64_t> wholeInt64(const std::string& s) {
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto got = kvar::parsePgArray(text);
    auto texts = kvar::parsePgTextArray(text);
    auto ints = kvar::parsePgInt64Array(text);
    if (!got) {
        FUZZ_CHECK(!texts && !ints);
        return 0;
    }
    std::string requoted = "{";
    bool anyNull = false, allInts = true;
    for (size_t i = 0; i < got->size(); ++i) {
        const auto& e = (*got)[i];
        if (i > 0) requoted += ',';
        requoted += quote(e);
        anyNull = anyNull || !e;
        allInts = allInts && e && wholeInt64(*e);
    }
    requoted += '}';
    auto back = kvar::parsePgArray(requoted);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(*back == *got);

    FUZZ_CHECK(texts.has_value() == !anyNull);
    if (texts) {
        FUZZ_CHECK(texts->size() == got->size());
        for (size_t i = 0; i < got->size(); ++i) FUZZ_CHECK((*texts)[i] == *(*got)[i]);
    }
    FUZZ_CHECK(ints.has_value() == allInts);
    if (ints) {
        for (size_t i = 0; i < got->size(); ++i) FUZZ_CHECK((*ints)[i] == *wholeInt64(*(*got)[i]));
    }
    return 0;
}
