#include "kvar/container_pending.h"

#include "core/fs.h"
#include "core/log.h"

namespace kvar {

namespace {

constexpr std::string_view kReload = "reload";
constexpr std::string_view kRecreate = "recreate";

}  // namespace

ContainerPending::ContainerPending(std::string containerDir)
    : path_(std::move(containerDir) + "/.pending") {
    Result<std::string> text = readFile(path_);
    if (!text) return;
    foundAtStart_ = true;
    // Anything unreadable in it asks for the most that could be pending.
    reload_ = text->find(kReload) != std::string::npos;
    recreate_ = text->find(kRecreate) != std::string::npos || !reload_;
}

Status ContainerPending::record(Action action) {
    bool& flag = action == Action::Reload ? reload_ : recreate_;
    if (flag) return std::nullopt;
    flag = true;
    if (Status st = save()) {
        flag = false;
        return Error::wrap("запись отметки о неприменённых изменениях: %w", *st);
    }
    return std::nullopt;
}

Status ContainerPending::save() {
    std::string text;
    if (recreate_) text += std::string(kRecreate) + "\n";
    if (reload_) text += std::string(kReload) + "\n";
    if (text.empty()) {
        Result<bool> removed = removeFile(path_);
        return removed ? Status() : Status(removed.error());
    }
    return writeFileAtomic(path_, text, 0644);
}

void ContainerPending::clearReload() {
    if (!reload_) return;
    reload_ = false;
    // Left behind, it costs the next run one more test and reload, nothing else.
    if (Status st = save()) klog("  ⚠ Не удалось обновить отметку %s: %v", path_, *st);
}

void ContainerPending::clearAll() {
    if (!reload_ && !recreate_) return;
    reload_ = recreate_ = false;
    if (Status st = save()) klog("  ⚠ Не удалось обновить отметку %s: %v", path_, *st);
}

}  // namespace kvar
