/*
 * Turns JSON text into a tree and the tree into typed fields. decodeObject walks an object's
 * members and calls the decoder of the matching field with a longer path; decodeString and
 * decodeInt64 store the values at the leaves. The first error ends the walk and is passed up
 * unchanged. Values written before it stay in the target, so a caller must discard the target on
 * failure.
 */
#include "resources/json_decode.h"

#include <limits>

#include "core/format.h"

namespace kvar {

namespace {

std::string kindOf(const Json& v) {
    switch (v.type()) {
        case Json::value_t::string:
            return "string";
        case Json::value_t::boolean:
            return "bool";
        case Json::value_t::object:
            return "object";
        case Json::value_t::array:
            return "array";
        case Json::value_t::null:
            return "null";
        default:
            // What remains is a number, shown with its value: 1.5 reads "number 1.5".
            return "number " + v.dump();
    }
}

bool sameFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // Folds ASCII letters only; other bytes must match exactly.
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string join(const std::string& path, std::string_view key) {
    return path.empty() ? std::string(key) : path + "." + std::string(key);
}

}  // namespace

std::string typeMismatch(const Json& v, const std::string& path, std::string_view want) {
    return strf("json: cannot unmarshal %s into %s of type %s", kindOf(v),
                path.empty() ? std::string("value") : path, want);
}

Result<Json> parseJSON(std::string_view text) {
    try {
        return Json::parse(text);
    } catch (const Json::exception& e) {
        // The library's texts start with an internal tag such as "[json.exception.parse_error.101]
        // ".
        std::string what = e.what();
        if (size_t p = what.find("] "); !what.empty() && what[0] == '[' && p != std::string::npos)
            what.erase(0, p + 2);
        return std::unexpected(Error("json: " + what));
    }
}

Status decodeString(const Json& v, const std::string& path, std::string& out) {
    // Null leaves `out` as it was instead of clearing it: {"ip":"a","IP":null} ends with "a".
    if (v.is_null()) return std::nullopt;
    if (!v.is_string()) return Error(typeMismatch(v, path, "string"));
    out = v.get<std::string>();
    return std::nullopt;
}

Status decodeInt64(const Json& v, const std::string& path, int64_t& out) {
    if (v.is_null()) return std::nullopt;
    // The library's parser stores non-negative integers as unsigned, and is_number_integer() is
    // true for both kinds, so -5 takes this branch and 42 the next. 1.0 and 1e3 are stored as
    // floats and reach the error.
    if (v.is_number_integer() && !v.is_number_unsigned()) {
        out = v.get<int64_t>();
        return std::nullopt;
    }
    // The limit is tested before the cast: 9223372036854775808 is one too many and fails instead
    // of wrapping to a negative number.
    if (v.is_number_unsigned() &&
        v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        out = static_cast<int64_t>(v.get<uint64_t>());
        return std::nullopt;
    }
    return Error(typeMismatch(v, path, "int64"));
}

Status decodeObject(const Json& v, const std::string& path,
                    std::initializer_list<JsonField> fields) {
    if (v.is_null()) return std::nullopt;
    if (!v.is_object()) return Error(typeMismatch(v, path, "object"));
    for (auto it = v.begin(); it != v.end(); ++it) {
        for (const auto& f : fields) {
            if (!sameFold(it.key(), f.key)) continue;
            // The path takes the field's own spelling of the key, so errors read the same whatever
            // letter case the text used.
            if (Status st = f.decode(it.value(), join(path, f.key))) return st;
            break;
        }
    }
    return std::nullopt;
}

}  // namespace kvar
