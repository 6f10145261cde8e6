#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kvar {

// Strict, typed decoding of JSON replies and table texts. The rules: object keys match field
// names without regard to letter case, unknown keys are ignored, a missing key or null leaves
// the field empty or 0, and a value of another JSON type fails the whole text. An integer is
// a number without fraction or exponent that fits 64 bits.

// Members keep their document order, so a key given twice (in any letter case) ends with the
// later value.
using Json = nlohmann::ordered_json;

// The error text for a value of the wrong JSON type.
std::string typeMismatch(const Json& v, const std::string& path, std::string_view want);

// Parses a whole text; trailing data fails it.
Result<Json> parseJSON(std::string_view text);

// `path` names the value in error texts ("weight", "data.result.items[2].id").
Status decodeString(const Json& v, const std::string& path, std::string& out);
Status decodeInt64(const Json& v, const std::string& path, int64_t& out);

// One field of an object: its key and how to decode its value.
struct JsonField {
    std::string_view key;
    std::function<Status(const Json& v, const std::string& path)> decode;
};

// An object (null decodes nothing); each member goes to the field whose key matches.
Status decodeObject(const Json& v, const std::string& path,
                    std::initializer_list<JsonField> fields);

// An array (null gives an empty list); each element decoded by `element` into a fresh T.
template <typename T, typename F>
Status decodeArray(const Json& v, const std::string& path, std::vector<T>& out, F element) {
    out.clear();
    if (v.is_null()) return std::nullopt;
    if (!v.is_array()) return Error(typeMismatch(v, path, "array"));
    for (size_t i = 0; i < v.size(); ++i) {
        T item{};
        if (Status st = element(v[i], path + "[" + std::to_string(i) + "]", item)) return st;
        out.push_back(std::move(item));
    }
    return std::nullopt;
}

}  // namespace kvar
