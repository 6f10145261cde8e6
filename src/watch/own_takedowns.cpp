/*
 * Keeps the names that passes noted, each without an end while its pass runs and with a deadline
 * afterwards, so owns() can match late events to them.
 */
#include "watch/own_takedowns.h"

namespace kvar {

void OwnTakeDowns::take(std::string_view bytes) {
    partial_.append(bytes);
    size_t start = 0;
    for (size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1) {
        if (nl > start) until_[partial_.substr(start, nl - start)] = std::nullopt;
    }
    partial_.erase(0, start);
    // No container name is this long: whatever it is, it is no note.
    if (partial_.size() > 4096) partial_.clear();
}

void OwnTakeDowns::passEnded(time_point at) {
    partial_.clear();
    for (auto it = until_.begin(); it != until_.end();) {
        // Only names without a deadline get one here; a name noted again during its grace was
        // reset to nullopt by take(), so its time starts afresh.
        if (!it->second) {
            it->second = at + kGrace;
            ++it;
        } else if (*it->second <= at) {
            it = until_.erase(it);
        } else {
            ++it;
        }
    }
}

bool OwnTakeDowns::owns(const std::string& container, time_point now) const {
    auto it = until_.find(container);
    if (it == until_.end()) return false;
    return !it->second || now < *it->second;
}

}  // namespace kvar
