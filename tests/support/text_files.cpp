/*
 * Small file helpers for tests: whole-file reads and writes as text, and a sorted listing of a
 * directory.
 */
#include "support/text_files.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kvar::testing {

std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeText(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
}

// Throws when the directory is missing or unreadable, unlike readText, which gives an empty text.
// The iterator has no fixed order, hence the sort.
std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename() != ".filler") out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace kvar::testing
