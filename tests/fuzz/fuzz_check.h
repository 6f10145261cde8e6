#pragma once

// Shared by the fuzz targets: a failed property stops the run like a crash, so libFuzzer saves
// the input; the program's log lines are dropped, since millions of runs would flood the
// terminal and slow the search.

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/log.h"

namespace kvar::fuzz {

[[noreturn]] inline void propertyFailed(const char* what, const char* file, int line) {
    std::fprintf(stderr, "property failed: %s (%s:%d)\n", what, file, line);
    std::abort();
}

inline void quietLog() {
    Logger::setSink([](std::string_view) {});
}

}  // namespace kvar::fuzz

#define FUZZ_CHECK(cond) \
    ((cond) ? (void)0 : ::kvar::fuzz::propertyFailed(#cond, __FILE__, __LINE__))
