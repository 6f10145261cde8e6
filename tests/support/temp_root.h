#pragma once

#include <string>
#include <vector>

namespace kvar::testing {

// A fresh temporary directory set as KVAR_ROOT while it lives (the previous value comes back
// and the directory is removed when it goes), so host paths of the code under test resolve
// inside it.
class TempRoot {
  public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const std::string& root() const { return root_; }
    // Where a host path lies inside the root, e.g. path("/home/install/kvar").
    std::string path(const std::string& hostFile) const;
    // Every file, directory and link below the root, as host paths ("/home/install"), sorted.
    std::vector<std::string> entries() const;

  private:
    std::string root_;
    std::string oldRoot_;
    bool hadRoot_ = false;
};

}  // namespace kvar::testing
