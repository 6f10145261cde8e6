#pragma once

#include <concepts>
#include <cstddef>
#include <map>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kvar {

class Error;

// Message templates are checked by the compiler: strf, klog, fatalf and Error::wrap take a
// FormatString whose constructor runs at compile time, so a template assembled from data (a path,
// a table name, a program's output) does not compile, and a value holding "%" can only ever be an
// argument. A template that really is data (the formatter's own tests) says so with
// runtimeFormat().

// An explicitly unchecked template.
struct RuntimeFormat {
    std::string_view text;
};

inline RuntimeFormat runtimeFormat(std::string_view text) {
    return RuntimeFormat{text};
}

namespace format_check {

// What a verb may print, by argument type.
enum class Kind { Int, Float, Bool, Text, Err, Status, List, Other };

template <typename T>
struct IsContainer : std::false_type {};
template <typename T, typename Alloc>
struct IsContainer<std::vector<T, Alloc>> : std::true_type {};
template <typename K, typename V, typename C, typename Alloc>
struct IsContainer<std::map<K, V, C, Alloc>> : std::true_type {};

template <typename T>
consteval Kind kindOf() {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::same_as<U, bool>)
        return Kind::Bool;
    else if constexpr (std::same_as<U, Error>)
        return Kind::Err;
    else if constexpr (std::same_as<U, std::optional<Error>>)
        return Kind::Status;
    else if constexpr (std::integral<U> && !std::same_as<U, char>)
        return Kind::Int;
    else if constexpr (std::floating_point<U>)
        return Kind::Float;
    else if constexpr (std::convertible_to<const U&, std::string_view>)
        return Kind::Text;
    else if constexpr (IsContainer<U>::value)
        return Kind::List;
    else
        return Kind::Other;
}

// Never defined: a failed check calls one of these, and the compiler names it in its error.
void templateEndsInsideAPlaceholder();
void unknownVerbInTemplate();
void moreVerbsThanArguments();
void moreArgumentsThanVerbs();
void verbDoesNotFitItsArgument();
void wrapTemplateNeedsExactlyOnePercentW();
void percentWNeedsAnError();

constexpr bool fits(char verb, Kind k) {
    if (k == Kind::Other) return true;  // a type the checker does not know; the formatter decides
    switch (verb) {
        case 'v':
            return true;
        case 'd':
            return k == Kind::Int;
        case 'x':
            return k == Kind::Int || k == Kind::Text;
        case 't':
            return k == Kind::Bool;
        case 'f':
            return k == Kind::Float;
        case 's':
        case 'q':
            return k == Kind::Text || k == Kind::Err || k == Kind::Status || k == Kind::List;
        case 'w':
            return k == Kind::Err || k == Kind::Status;
    }
    return false;
}

constexpr bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Walks the template as the formatter does (flags "-+0 ", width, ".precision", verb; "%%" is a
// literal percent sign) and checks every verb against its argument. With `wrap`, exactly one %w
// must stand for an Error, the wrapped cause. Returns the argument index of the last %w, or -1.
template <typename... A>
consteval int check(std::string_view t, bool wrap) {
    constexpr Kind kinds[] = {kindOf<A>()..., Kind::Other};
    size_t n = 0;
    int lastW = -1;
    int countW = 0;
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] != '%') continue;
        size_t j = i + 1;
        while (j < t.size() && (t[j] == '-' || t[j] == '+' || t[j] == '0' || t[j] == ' ')) ++j;
        while (j < t.size() && isDigit(t[j])) ++j;
        if (j < t.size() && t[j] == '.') {
            ++j;
            while (j < t.size() && isDigit(t[j])) ++j;
        }
        if (j >= t.size()) templateEndsInsideAPlaceholder();
        char verb = t[j];
        i = j;
        if (verb == '%') continue;
        if (std::string_view("dsqvtfxw").find(verb) == std::string_view::npos)
            unknownVerbInTemplate();
        if (n >= sizeof...(A)) moreVerbsThanArguments();
        if (!fits(verb, kinds[n])) verbDoesNotFitItsArgument();
        if (verb == 'w') {
            if (wrap && kinds[n] != Kind::Err) percentWNeedsAnError();
            lastW = static_cast<int>(n);
            ++countW;
        }
        ++n;
    }
    if (n < sizeof...(A)) moreArgumentsThanVerbs();
    if (wrap && countW != 1) wrapTemplateNeedsExactlyOnePercentW();
    return lastW;
}

}  // namespace format_check

// A template for strf, klog and fatalf with arguments of types A.
template <typename... A>
class FormatString {
  public:
    template <typename T>
    requires std::convertible_to<const T&, std::string_view>
    consteval FormatString(const T& text) : text_(text) { format_check::check<A...>(text_, false); }
    FormatString(RuntimeFormat text) : text_(text.text) {}

    constexpr std::string_view text() const { return text_; }

  private:
    std::string_view text_;
};

// A template for Error::wrap: like FormatString, and exactly one %w, whose argument is the
// wrapped cause (an Error).
template <typename... A>
class WrapFormat {
  public:
    template <typename T>
    requires std::convertible_to<const T&, std::string_view>
    consteval WrapFormat(const T& text)
        : text_(text), cause_(static_cast<size_t>(format_check::check<A...>(text_, true))) {}

    constexpr std::string_view text() const { return text_; }
    // The index of the argument that %w prints.
    constexpr size_t causeIndex() const { return cause_; }

  private:
    std::string_view text_;
    size_t cause_;
};

}  // namespace kvar
