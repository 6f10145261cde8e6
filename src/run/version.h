#pragma once

#include <string_view>

namespace kvar {

// The program's version, set once by the build (the CMake project version, which the package
// and the changelog carry too).
std::string_view programVersion();

}  // namespace kvar
