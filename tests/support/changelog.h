#pragma once

#include <string>

#include "support/text_files.h"

namespace kvar::testing {

// The version of packaging/changelog's top entry ("kvar-main (1.2.3) ..."), read apart from the
// build's own definition of the version; empty when the line has no parenthesised version.
inline std::string changelogVersion() {
    std::string top = readText(std::string(KVAR_SOURCE_DIR) + "/packaging/changelog");
    size_t open = top.find('('), close = top.find(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return "";
    return top.substr(open + 1, close - open - 1);
}

}  // namespace kvar::testing
