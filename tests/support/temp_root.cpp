/*
 * Points KVAR_ROOT at a new temporary directory for the life of one object and lists what the
 * tested code left there.
 */
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace kvar::testing {

TempRoot::TempRoot() {
    // mkdtemp fills in the X's in place, so this has to be a writable array.
    char tmpl[] = "/tmp/kvar-root.XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    if (dir == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
        return;
    }
    root_ = dir;
    if (const char* old = std::getenv("KVAR_ROOT")) {
        hadRoot_ = true;
        oldRoot_ = old;
    }
    ::setenv("KVAR_ROOT", root_.c_str(), 1);
}

TempRoot::~TempRoot() {
    if (hadRoot_)
        ::setenv("KVAR_ROOT", oldRoot_.c_str(), 1);
    else
        ::unsetenv("KVAR_ROOT");
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
}

std::string TempRoot::path(const std::string& hostFile) const {
    return root_ + hostFile;
}

// Cutting root_.size() characters leaves the leading slash: "/tmp/kvar-root.Ab12Cd/home" becomes
// "/home". Links are listed but not entered, and an error ends the walk with what was found so
// far.
std::vector<std::string> TempRoot::entries() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        out.push_back(it->path().string().substr(root_.size()));
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace kvar::testing
