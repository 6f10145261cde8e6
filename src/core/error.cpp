#include "core/error.h"

#include <cctype>
#include <cstring>

namespace kvar {

Error::Error(std::string_view message, const Error& cause)
    : text_(std::string(message) + ": " + cause.text()),
      cause_(std::make_shared<const Error>(cause)) {}

Error Error::wrap(std::string_view templ, const Error& cause) {
    std::string text;
    size_t pos = templ.find("%w");
    if (pos == std::string_view::npos) {
        text = std::string(templ) + ": " + cause.text();
    } else {
        text =
            std::string(templ.substr(0, pos)) + cause.text() + std::string(templ.substr(pos + 2));
    }
    Error e(std::move(text));
    e.cause_ = std::make_shared<const Error>(cause);
    return e;
}

std::string errnoText(int err) {
    std::string s = std::strerror(err);
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

Error Error::fromErrno(std::string_view op, std::string_view path, int err) {
    std::string text(op);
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
