/*
 * Builds error values whose text reads from the failed step down to its cause, and keeps a shared
 * copy of that cause for callers that walk the chain.
 */
#include "core/error.h"

#include <cctype>
#include <cstring>

namespace kvar {

Error::Error(std::string_view message, const Error& cause)
    : text_(std::string(message) + ": " + cause.text()),
      cause_(std::make_shared<const Error>(cause)) {}

// Unlike the constructor, adds nothing to `text`: it must already contain the cause's text.
Error Error::withCause(std::string text, const Error& cause) {
    Error e(std::move(text));
    e.cause_ = std::make_shared<const Error>(cause);
    return e;
}

std::string errnoText(int err) {
    std::string s = std::strerror(err);
    // std::tolower is undefined for a negative char, hence the cast.
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

Error Error::fromErrno(std::string_view op, std::string_view path, int err) {
    std::string text(op);
    // An empty path leaves no stray space: "pipe: ..." and not "pipe : ...".
    if (!path.empty()) {
        text += " ";
        text += path;
    }
    text += ": " + errnoText(err);
    return Error(std::move(text));
}

Error Error::fromErrno(std::string_view op, std::string_view from, std::string_view to, int err) {
    return fromErrno(op, std::string(from) + " " + std::string(to), err);
}

}  // namespace kvar
