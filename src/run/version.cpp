#include "run/version.h"

// Given to this file alone by the build, so that a new version recompiles one file.
#ifndef KVAR_VERSION
#error "KVAR_VERSION is set by CMakeLists.txt"
#endif

namespace kvar {

std::string_view programVersion() {
    return KVAR_VERSION;
}

}  // namespace kvar
