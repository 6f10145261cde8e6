#pragma once

#include <string>
#include <string_view>

namespace kvar {

// The place on this host of an absolute path that the program opens, lists, renames or removes.
// With KVAR_ROOT set, the path resolves under that directory so a whole pass can run in a
// sandbox. Text written into generated files and symlink targets never go through here.
std::string hostPath(std::string_view absolutePath);

}  // namespace kvar
