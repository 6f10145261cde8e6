#include "plan/unified_diff.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "plan/line_diff.h"

namespace kvar {

namespace {

constexpr size_t kContext = 3;

// The lines of a text, each with its newline; a last line without one stays without.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        size_t end = text.find('\n');
        end = end == std::string_view::npos ? text.size() : end + 1;
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end);
    }
    return lines;
}

// A hunk's range of one file as GNU diff writes it: "start,count" with start 1-based, the
// count left out when it is 1; an empty range names the line before it ("0,0" for an empty
// file), which is what patch expects.
std::string hunkRange(size_t first, size_t count) {
    if (count == 0) return std::to_string(first) + ",0";
    if (count == 1) return std::to_string(first + 1);
    return std::to_string(first + 1) + "," + std::to_string(count);
}

void appendLine(std::string& out, char mark, std::string_view line) {
    out += mark;
    out += line;
    if (!line.ends_with('\n')) out += "\n\\ No newline at end of file\n";
}

// One hunk: blocks [first, last] of `blocks` with their context.
void appendHunk(std::string& out, const std::vector<std::string_view>& before,
                const std::vector<std::string_view>& after, const ChangeBlock* first,
                const ChangeBlock* last) {
    size_t oldFrom = first->oldStart - std::min(first->oldStart, kContext);
    size_t newFrom = first->newStart - (first->oldStart - oldFrom);
    size_t lastOldEnd = last->oldStart + last->deletedCount;
    size_t oldTo = std::min(before.size(), lastOldEnd + kContext);
    size_t newTo = last->newStart + last->insertedCount + (oldTo - lastOldEnd);
    out += "@@ -" + hunkRange(oldFrom, oldTo - oldFrom) + " +" +
           hunkRange(newFrom, newTo - newFrom) + " @@\n";
    size_t line = oldFrom;
    for (const ChangeBlock* b = first; b <= last; ++b) {
        for (; line < b->oldStart; ++line) appendLine(out, ' ', before[line]);
        for (size_t i = 0; i < b->deletedCount; ++i) appendLine(out, '-', before[line + i]);
        for (size_t i = 0; i < b->insertedCount; ++i) appendLine(out, '+', after[b->newStart + i]);
        line += b->deletedCount;
    }
    for (; line < oldTo; ++line) appendLine(out, ' ', before[line]);
}

}  // namespace

std::string unifiedDiff(const std::string& path, const std::optional<std::string>& before,
                        const std::optional<std::string>& after) {
    if (before == after) return "";
    std::vector<std::string_view> oldLines = splitLines(before ? *before : std::string_view());
    std::vector<std::string_view> newLines = splitLines(after ? *after : std::string_view());
    std::vector<ChangeBlock> blocks = changeBlocks(diffLines(oldLines, newLines));
    std::string out = "--- " + path + "\n+++ " + path + "\n";
    // Blocks share a hunk while the kept lines between them are no more than both contexts.
    for (size_t first = 0; first < blocks.size();) {
        size_t last = first;
        while (last + 1 < blocks.size() &&
               blocks[last + 1].oldStart - (blocks[last].oldStart + blocks[last].deletedCount) <=
                   2 * kContext)
            ++last;
        appendHunk(out, oldLines, newLines, &blocks[first], &blocks[last]);
        first = last + 1;
    }
    return out;
}

}  // namespace kvar
