#pragma once

#include <string_view>

#include "text/markup.h"

namespace kvar::sw {

// Small text pieces shared by the site file writers.

// The certificate and protocol lines of a TLS listener, then an empty line. The paths are
// relative: the server resolves them against its configuration directory.
void writeSWTLSLines(StringWriter& w);

}  // namespace kvar::sw
