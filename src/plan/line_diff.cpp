#include "plan/line_diff.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <string_view>
#include <unordered_map>

namespace kvar {

namespace {

constexpr long kUnreached = -1;

// How many lines of the texts' common start and end stay in the comparison.
constexpr size_t kHorizon = 3;

// The lines that take part: GNU diff leaves out the common start and end of the two texts but
// for kHorizon lines beside the first and last difference. That is not only for speed: a run
// of changes slides no further than those lines, and only lines inside count as having an
// equal in the other text, so the same window gives the same output. The common start is
// [0, from) in both texts; what follows `beforeTo` and `afterTo` is their common end.
struct Window {
    size_t from = 0;
    size_t beforeTo = 0;
    size_t afterTo = 0;
};

Window comparedWindow(std::span<const std::string_view> before,
                      std::span<const std::string_view> after) {
    const size_t n = before.size(), m = after.size();
    size_t prefix = 0;
    while (prefix < n && prefix < m && before[prefix] == after[prefix]) ++prefix;
    size_t from = prefix - std::min(prefix, kHorizon);
    // The common end may reach back into the kept lines of the common start, not beyond.
    size_t suffix = 0;
    while (suffix < std::min(n, m) - from && before[n - 1 - suffix] == after[m - 1 - suffix])
        ++suffix;
    size_t dropped = suffix - std::min(suffix, kHorizon);
    return {from, n - dropped, m - dropped};
}

// Equal lines get equal numbers, so the search compares integers instead of texts.
struct NumberedLines {
    std::vector<int> before;
    std::vector<int> after;
};

NumberedLines numberLines(std::span<const std::string_view> before,
                          std::span<const std::string_view> after) {
    std::unordered_map<std::string_view, int> numbers;
    auto numberOf = [&](std::string_view line) {
        return numbers.try_emplace(line, static_cast<int>(numbers.size())).first->second;
    };
    NumberedLines out;
    out.before.reserve(before.size());
    out.after.reserve(after.size());
    for (std::string_view line : before) out.before.push_back(numberOf(line));
    for (std::string_view line : after) out.after.push_back(numberOf(line));
    return out;
}

// Change flags of one text, with an unchanged line before the first and after the last, so
// that scans over runs of changes stop at either end without bounds checks. Line i is at i + 1.
using Flags = std::vector<char>;

// The lines of one text that have an equal in the other, with their positions. A line without
// one is changed whatever the script, so it is marked in `changed` at once and left out
// of the search: the search gets shorter, and among equally short scripts it then picks the one
// GNU diff picks.
struct Candidates {
    std::vector<int> lines;
    std::vector<size_t> positions;
};

Candidates candidates(const std::vector<int>& lines, const std::vector<int>& other,
                      Flags& changed) {
    std::vector<char> inOther;
    for (int n : other) {
        if (static_cast<size_t>(n) >= inOther.size()) inOther.resize(n + 1, 0);
        inOther[n] = 1;
    }
    Candidates out;
    for (size_t i = 0; i < lines.size(); ++i) {
        int n = lines[i];
        if (static_cast<size_t>(n) < inOther.size() && inOther[n]) {
            out.lines.push_back(n);
            out.positions.push_back(i);
        } else {
            changed[i + 1] = 1;
        }
    }
    return out;
}

// Myers' O(ND) search in linear space: each step finds a point where a forward search from the
// start and a backward search from the end meet, and the two halves are solved on their own.
// Points are (x, y) = (old line, new line); a diagonal k holds the points with x - y = k.
class ShortestScript {
  public:
    // `deleted` and `inserted` hold one flag per line of `a` and `b`.
    ShortestScript(const std::vector<int>& a, const std::vector<int>& b, std::vector<char>& deleted,
                   std::vector<char>& inserted)
        : a_(a),
          b_(b),
          deleted_(deleted),
          inserted_(inserted),
          offset_(static_cast<long>(b_.size()) + 1),
          forward_(a_.size() + b_.size() + 3, kUnreached),
          backward_(a_.size() + b_.size() + 3, kUnreached) {}

    // Marks the lines that the script for a[x0, x1) -> b[y0, y1) deletes and inserts.
    void solve(long x0, long x1, long y0, long y1) {
        while (x0 < x1 && y0 < y1 && a_[x0] == b_[y0]) ++x0, ++y0;
        while (x0 < x1 && y0 < y1 && a_[x1 - 1] == b_[y1 - 1]) --x1, --y1;
        if (x0 == x1 || y0 == y1) {
            for (long x = x0; x < x1; ++x) deleted_[x] = 1;
            for (long y = y0; y < y1; ++y) inserted_[y] = 1;
            return;
        }
        auto [x, y] = meetingPoint(x0, x1, y0, y1);
        // Both texts are non-empty and differ at both ends, so neither half is the whole.
        assert((x > x0 || y > y0) && (x < x1 || y < y1));
        solve(x0, x, y0, y);
        solve(x, x1, y, y1);
    }

  private:
    struct Point {
        long x;
        long y;
    };

    long& fwd(long k) { return forward_[k + offset_]; }
    long& bwd(long k) { return backward_[k + offset_]; }

    // Whether the search that began on diagonal `start` set diagonal k at step d of this
    // subproblem (other subproblems leave their values in the same arrays).
    bool setAt(long k, long d, long start) const {
        return k >= kMin_ && k <= kMax_ && d >= 0 && std::abs(k - start) <= d &&
               ((k - start - d) & 1) == 0;
    }

    // A point on a shortest path from (x0, y0) to (x1, y1). At step d the forward search holds,
    // per diagonal, the furthest x that d edits reach from the start; the backward search the
    // least x from which d edits reach the end. Once the two cross on a diagonal, the crossing
    // point is as cheap from either end as the searches say, and their sum is the shortest.
    Point meetingPoint(long x0, long x1, long y0, long y1) {
        kMin_ = x0 - y1;
        kMax_ = x1 - y0;
        const long fStart = x0 - y0, bStart = x1 - y1;
        const bool oddDelta = ((fStart - bStart) & 1) != 0;
        for (long d = 0;; ++d) {
            for (long k = std::min(fStart + d, kMax_); k >= std::max(fStart - d, kMin_); --k) {
                if (!setAt(k, d, fStart)) continue;
                long x = forwardStep(k, d, fStart, x1, y1, x0);
                if (x == kUnreached) continue;
                if (oddDelta && setAt(k, d - 1, bStart) && bwd(k) != kUnreached && bwd(k) <= x)
                    return {x, x - k};
            }
            for (long k = std::min(bStart + d, kMax_); k >= std::max(bStart - d, kMin_); --k) {
                if (!setAt(k, d, bStart)) continue;
                long x = backwardStep(k, d, bStart, x0, y0, x1);
                if (x == kUnreached) continue;
                if (!oddDelta && setAt(k, d, fStart) && fwd(k) != kUnreached && x <= fwd(k))
                    return {x, x - k};
            }
        }
    }

    // The furthest x on diagonal k after d edits from the start, its snake of equal lines
    // followed; kUnreached when both ways onto it would leave the grid (a cheaper point on a
    // neighbouring diagonal then makes it useless).
    long forwardStep(long k, long d, long start, long x1, long y1, long x0) {
        long x = kUnreached;
        if (d == 0) {
            x = x0;
        } else {
            if (setAt(k - 1, d - 1, start) && fwd(k - 1) != kUnreached && fwd(k - 1) < x1)
                x = fwd(k - 1) + 1;  // one old line deleted
            if (setAt(k + 1, d - 1, start) && fwd(k + 1) != kUnreached && fwd(k + 1) - k <= y1)
                x = std::max(x, fwd(k + 1));  // one new line inserted
        }
        if (x != kUnreached) {
            while (x < x1 && x - k < y1 && a_[x] == b_[x - k]) ++x;
        }
        fwd(k) = x;
        return x;
    }

    // The same backwards: the least x on diagonal k from which d edits reach the end.
    long backwardStep(long k, long d, long start, long x0, long y0, long x1) {
        long x = kUnreached;
        if (d == 0) {
            x = x1;
        } else {
            if (setAt(k + 1, d - 1, start) && bwd(k + 1) != kUnreached && bwd(k + 1) > x0)
                x = bwd(k + 1) - 1;
            if (setAt(k - 1, d - 1, start) && bwd(k - 1) != kUnreached && bwd(k - 1) - k >= y0)
                x = x == kUnreached ? bwd(k - 1) : std::min(x, bwd(k - 1));
        }
        if (x != kUnreached) {
            while (x > x0 && x - k > y0 && a_[x - 1] == b_[x - k - 1]) --x;
        }
        bwd(k) = x;
        return x;
    }

    const std::vector<int>& a_;
    const std::vector<int>& b_;
    std::vector<char>& deleted_;
    std::vector<char>& inserted_;
    long offset_;
    long kMin_ = 0;
    long kMax_ = 0;
    std::vector<long> forward_;
    std::vector<long> backward_;
};

// Moves every run of changed lines of one text to where GNU diff shows it. A run can slide by
// one line whenever the line beside one end equals the line at the other end; sliding may make
// it touch and swallow a neighbouring run. Each run goes as far up as it can (merging), then as
// far down as it can (merging), again until it stops growing; finally it comes back up to the
// last place on the way down where its end faced a run of changes in the other text, if any.
// `mine` and `other` are Flags; `lines` numbers this text's lines, line i at i + 1.
void slideRuns(Flags& mine, const Flags& other, const std::vector<int>& lines) {
    const size_t n = mine.size() - 2;
    constexpr size_t kNone = static_cast<size_t>(-1);
    // i walks this text; j is the other text's kept line that pairs with line i.
    size_t i = 1, j = 1;
    while (true) {
        for (; i <= n && !mine[i]; ++i, ++j) {
            while (other[j]) ++j;
        }
        if (i > n) return;
        size_t start = i;
        while (mine[i]) ++i;
        while (other[j]) ++j;
        size_t length = 0, facing = kNone;
        do {
            length = i - start;
            while (start > 1 && lines[start - 1] == lines[i - 1]) {
                mine[--start] = 1;
                mine[--i] = 0;
                while (mine[start - 1]) --start;
                do --j;
                while (other[j]);
            }
            facing = other[j - 1] ? i : kNone;
            while (i <= n && lines[start] == lines[i]) {
                mine[start++] = 0;
                mine[i++] = 1;
                while (mine[i]) ++i;
                for (++j; other[j]; ++j) facing = i;
            }
        } while (length != i - start);
        while (facing != kNone && facing < i) {
            mine[--start] = 1;
            mine[--i] = 0;
            do --j;
            while (other[j]);
        }
    }
}

}  // namespace

LineChanges diffLines(std::span<const std::string_view> before,
                      std::span<const std::string_view> after) {
    Window w = comparedWindow(before, after);
    NumberedLines lines = numberLines(before.subspan(w.from, w.beforeTo - w.from),
                                      after.subspan(w.from, w.afterTo - w.from));
    const size_t n = lines.before.size(), m = lines.after.size();
    Flags deleted(n + 2, 0), inserted(m + 2, 0);
    Candidates a = candidates(lines.before, lines.after, deleted);
    Candidates b = candidates(lines.after, lines.before, inserted);
    std::vector<char> aChanged(a.lines.size(), 0), bChanged(b.lines.size(), 0);
    ShortestScript(a.lines, b.lines, aChanged, bChanged)
        .solve(0, static_cast<long>(a.lines.size()), 0, static_cast<long>(b.lines.size()));
    for (size_t i = 0; i < aChanged.size(); ++i) deleted[a.positions[i] + 1] = aChanged[i];
    for (size_t j = 0; j < bChanged.size(); ++j) inserted[b.positions[j] + 1] = bChanged[j];
    // Numbered from 1 like the Flags; the two ends are never compared, only skipped.
    lines.before.insert(lines.before.begin(), -1);
    lines.before.push_back(-2);
    lines.after.insert(lines.after.begin(), -1);
    lines.after.push_back(-2);
    slideRuns(deleted, inserted, lines.before);
    slideRuns(inserted, deleted, lines.after);
    LineChanges out{std::vector<bool>(before.size(), false),
                    std::vector<bool>(after.size(), false)};
    for (size_t i = 0; i < n; ++i) out.deleted[w.from + i] = deleted[i + 1] != 0;
    for (size_t j = 0; j < m; ++j) out.inserted[w.from + j] = inserted[j + 1] != 0;
    return out;
}

std::vector<ChangeBlock> changeBlocks(const LineChanges& changes) {
    std::vector<ChangeBlock> blocks;
    const size_t n = changes.deleted.size(), m = changes.inserted.size();
    size_t i = 0, j = 0;
    while (i < n || j < m) {
        bool del = i < n && changes.deleted[i], ins = j < m && changes.inserted[j];
        if (!del && !ins) {
            ++i, ++j;
            continue;
        }
        ChangeBlock block{i, 0, j, 0};
        while (i < n && changes.deleted[i]) ++i, ++block.deletedCount;
        while (j < m && changes.inserted[j]) ++j, ++block.insertedCount;
        blocks.push_back(block);
    }
    return blocks;
}

}  // namespace kvar
