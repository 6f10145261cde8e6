#pragma once

#include <string_view>

#include "text/markup.h"

namespace kvar::sw {

// Small text pieces shared by the site file writers.

// Writes each line of `text` (split at "\n") trimmed, with `indent` in front; blank lines are
// dropped, so the operator's own indentation never survives.
void writeTrimmedLines(StringWriter& w, std::string_view text, std::string_view indent);

// The certificate and protocol lines of a TLS listener, then an empty line. The paths are
// relative: the server resolves them against its configuration directory.
void writeSWTLSLines(StringWriter& w);

}  // namespace kvar::sw
