/*
 * Puts a sink into the logger that appends messages to a list, and gives the previous sink back at
 * the end. Meanwhile the previous sink receives nothing. Nested captures have to end in reverse
 * order, or an outdated sink is restored.
 */
#include "support/log_capture.h"

#include <algorithm>

namespace kvar::testing {

LogCapture::LogCapture() {
    previous_ = Logger::setSink([this](std::string_view m) { lines_.emplace_back(m); });
}

LogCapture::~LogCapture() {
    Logger::setSink(std::move(previous_));
}

std::string LogCapture::text() const {
    std::string out;
    for (const auto& l : lines_) {
        if (!out.empty()) out += '\n';
        out += l;
    }
    return out;
}

bool LogCapture::has(const std::string& line) const {
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
}

bool LogCapture::contains(const std::string& part) const {
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

}  // namespace kvar::testing
