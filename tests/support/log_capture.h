#pragma once

#include <string>
#include <vector>

#include "core/log.h"

namespace kvar::testing {

// Captures every logged message (without time stamps) while in scope.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const std::vector<std::string>& lines() const { return lines_; }
    // All messages joined with "\n".
    std::string text() const;
    // Whether some message equals the text exactly.
    bool has(const std::string& line) const;
    // Whether some message contains the text.
    bool contains(const std::string& part) const;
    void clear() { lines_.clear(); }

  private:
    std::vector<std::string> lines_;
    Logger::Sink previous_;
};

}  // namespace kvar::testing
