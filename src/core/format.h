#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/format_string.h"

namespace kvar {

// One argument of a printf-style message. Messages of this system use the verbs
// %d %s %q %v %t %f %x %w with optional flags, width and precision ("%03d", "%.1f", "%-10s").
struct FormatArg {
    enum class Kind { Int, Uint, Float, Bool, Str, Err, List, Map };
    Kind kind = Kind::Str;
    int64_t i = 0;
    uint64_t u = 0;
    double f = 0;
    bool b = false;
    std::string s;                 // Str, Err
    std::vector<FormatArg> items;  // List; Map keys and values alternate
};

FormatArg toFormatArg(bool v);
FormatArg toFormatArg(std::string_view v);
FormatArg toFormatArg(const char* v);
FormatArg toFormatArg(const std::string& v);
FormatArg toFormatArg(const Error& v);
FormatArg toFormatArg(const Status& v);

template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) FormatArg toFormatArg(T v) {
    FormatArg a;
    if constexpr (std::is_signed_v<T>) {
        a.kind = FormatArg::Kind::Int;
        a.i = v;
    } else {
        a.kind = FormatArg::Kind::Uint;
        a.u = v;
    }
    return a;
}

template <std::floating_point T>
FormatArg toFormatArg(T v) {
    FormatArg a;
    a.kind = FormatArg::Kind::Float;
    a.f = static_cast<double>(v);
    return a;
}

template <typename T>
FormatArg toFormatArg(const std::vector<T>& v) {
    FormatArg a;
    a.kind = FormatArg::Kind::List;
    for (const auto& e : v) a.items.push_back(toFormatArg(e));
    return a;
}

// Maps print in ascending key order, which std::map already keeps.
template <typename K, typename V>
FormatArg toFormatArg(const std::map<K, V>& m) {
    FormatArg a;
    a.kind = FormatArg::Kind::Map;
    for (const auto& [k, v] : m) {
        a.items.push_back(toFormatArg(k));
        a.items.push_back(toFormatArg(v));
    }
    return a;
}

std::string formatArgs(std::string_view fmt, std::span<const FormatArg> args);

// printf-style formatting with the system's verbs (see FormatArg); the template is checked at
// compile time (see FormatString).
template <typename... A>
std::string strf(FormatString<std::type_identity_t<A>...> fmt, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
        return formatArgs(fmt.text(), {});
    } else {
        const FormatArg arr[] = {toFormatArg(args)...};
        return formatArgs(fmt.text(), arr);
    }
}

template <typename... A>
Error Error::wrap(WrapFormat<std::type_identity_t<A>...> templ, const A&... args) {
    const FormatArg arr[] = {toFormatArg(args)...};
    const Error* cause = nullptr;
    size_t k = 0;
    auto pick = [&](const auto& arg) {
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(arg)>, Error>) {
            if (k == templ.causeIndex()) cause = &arg;
        }
        ++k;
    };
    (pick(args), ...);
    return withCause(formatArgs(templ.text(), arr), *cause);
}

// A text in double quotes with escapes: control characters, quotes and backslashes escaped,
// printable Unicode kept, invalid UTF-8 bytes as \xNN.
std::string quote(std::string_view s);

}  // namespace kvar
