#pragma once

#include <span>
#include <string_view>
#include <vector>

namespace kvar {

// The lines that a shortest edit script turns from one text into another: `deleted[i]` for
// line i of the old text, `inserted[j]` for line j of the new one. Every other line is kept,
// and kept lines pair up in order.
struct LineChanges {
    std::vector<bool> deleted;
    std::vector<bool> inserted;
};

// A shortest edit script between two lists of lines (compared byte for byte, line ends
// included, so a last line without its newline differs from the same line with one). Of the
// scripts of that length it picks the one GNU diff shows: each run of changes slid as far down
// as equal lines allow, unless that parts it from the change facing it in the other text.
// Memory grows with the number of lines, not with their product.
LineChanges diffLines(std::span<const std::string_view> before,
                      std::span<const std::string_view> after);

// One place where the texts differ: `deletedCount` lines from old line `oldStart` (0-based)
// make way for `insertedCount` lines from new line `newStart`.
struct ChangeBlock {
    size_t oldStart = 0;
    size_t deletedCount = 0;
    size_t newStart = 0;
    size_t insertedCount = 0;
};

// The changes grouped into blocks, in text order: a block is each longest stretch where
// deleted or inserted lines follow each other with no kept line between them.
std::vector<ChangeBlock> changeBlocks(const LineChanges& changes);

}  // namespace kvar
