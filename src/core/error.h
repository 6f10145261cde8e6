#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/format_string.h"

namespace kvar {

// An error value: its text names the failed step and, when it wraps a cause, carries the cause's
// text too. Operations return these instead of throwing.
class Error {
  public:
    explicit Error(std::string text) : text_(std::move(text)) {}

    // "message: cause".
    Error(std::string_view message, const Error& cause);

    // The full text, cause included.
    const std::string& text() const { return text_; }
    // The wrapped cause, or nullptr.
    const Error* cause() const { return cause_.get(); }

    // Builds an error from a template with the formatter's verbs in which "%w" prints the
    // cause's text and its Error argument becomes the wrapped cause, e.g.
    // wrap("ошибка структуры таблицы %s: %w (возможно изменилась схема БД)", table, e).
    // Values (paths, names, output) go in as arguments, never into the template.
    template <typename... A>
    static Error wrap(WrapFormat<std::type_identity_t<A>...> templ, const A&... args);

    // The error for a failed system call: Go-style lower-case text of errno, e.g.
    // "open /x: no such file or directory".
    static Error fromErrno(std::string_view op, std::string_view path, int err);
    // The same for an operation on two paths: "rename /a /b: file exists".
    static Error fromErrno(std::string_view op, std::string_view from, std::string_view to,
                           int err);

  private:
    static Error withCause(std::string text, const Error& cause);

    std::string text_;
    std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;

// No value on success, an Error on failure.
using Status = std::optional<Error>;

// The lower-case text of an errno value ("no such file or directory").
std::string errnoText(int err);

}  // namespace kvar

// Error::wrap's body needs the formatter, which itself prints Errors; it is defined there.
#include "core/format.h"
