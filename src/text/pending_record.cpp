/*
 * Holds the owed action words in a sorted set and mirrors that set to a file. The constructor
 * loads it; record(), clear() and clearAll() change the set first and then call save(), which
 * rewrites the whole file or removes it once nothing is owed.
 */
#include "text/pending_record.h"

#include "core/fs.h"
#include "core/log.h"
#include "text/strings.h"

namespace kvar {

PendingRecord::PendingRecord(std::string path, std::string_view whenUnreadable)
    : path_(std::move(path)) {
    Result<std::string> text = readFile(path_);
    // A file that exists but fails to read still counts as found; it yields no words, so the
    // fallback below applies.
    foundAtStart_ = text.has_value() || pathExists(path_, false);
    if (!foundAtStart_) return;
    for (std::string_view rest = text ? std::string_view(*text) : std::string_view();
         !rest.empty();) {
        size_t eol = rest.find('\n');
        std::string_view word = trimSpace(rest.substr(0, eol));
        rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
        if (!word.empty()) owed_.emplace(word);
    }
    if (owed_.empty()) owed_.emplace(whenUnreadable);
}

Status PendingRecord::record(std::string_view action) {
    if (owes(action)) return std::nullopt;
    owed_.emplace(action);
    if (Status st = save()) {
        // Without this rollback owes() would report a word that was not saved, and a repeated
        // record() would return early as if it had succeeded.
        owed_.erase(owed_.find(action));
        return Error::wrap("запись отметки о неприменённых изменениях: %w", *st);
    }
    return std::nullopt;
}

void PendingRecord::clear(std::string_view action) {
    auto it = owed_.find(action);
    if (it == owed_.end()) return;
    owed_.erase(it);
    if (Status st = save()) klog("  ⚠ Не удалось обновить отметку %s: %v", path_, *st);
}

void PendingRecord::clearAll() {
    if (owed_.empty()) return;
    owed_.clear();
    if (Status st = save()) klog("  ⚠ Не удалось обновить отметку %s: %v", path_, *st);
}

Status PendingRecord::save() {
    if (owed_.empty()) {
        Result<bool> removed = removeFile(path_);
        return removed ? Status() : Status(removed.error());
    }
    std::string text;
    for (const std::string& action : owed_) text += action + "\n";
    return writeFileAtomic(path_, text, 0644);
}

}  // namespace kvar
