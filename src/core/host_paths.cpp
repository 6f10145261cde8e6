/*
 * Prepends the KVAR_ROOT directory, read at each call, to a path.
 */
#include "core/host_paths.h"

#include <cstdlib>

namespace kvar {

std::string hostPath(std::string_view absolutePath) {
    const char* root = std::getenv("KVAR_ROOT");
    if (root == nullptr || *root == '\0') return std::string(absolutePath);
    std::string out(root);
    while (!out.empty() && out.back() == '/') out.pop_back();
    // Root "/s/" with "etc/x" gives "/s/etc/x"; root "/" with "/etc/x" gives "/etc/x".
    if (absolutePath.empty() || absolutePath.front() != '/') out += '/';
    out += absolutePath;
    return out;
}

}  // namespace kvar
