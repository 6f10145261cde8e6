/*
 * Stores, reads, lists and withdraws drain markers. Writes go through writeMarker and reads
 * through readMarker, and both hand distrust to the file helper as its check, so the two sides
 * refuse the same files. The text read goes to a parser that answers malformed input with a record
 * whose Valid is false, so callers test that flag instead of an error. Nothing is kept in memory:
 * paths are built from the container name or client title, and listDrainMarkers goes the other
 * way, from file name back to name.
 */
#include "drain/markers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <limits>

#include "containers/client_names.h"
#include "core/clock.h"
#include "core/format.h"
#include "core/fs.h"
#include "core/host_paths.h"
#include "core/log.h"
#include "text/strings.h"

namespace kvar {

namespace {

// A marker is a few bytes; anything far larger is not one of ours.
constexpr size_t kMaxMarkerBytes = 4096;

// Why a file at a marker path is not trusted, or empty when it is.
std::string distrust(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return "символическая ссылка";
    if (!S_ISREG(st.st_mode)) return "не обычный файл";
    // A second hard link means the same inode has another name, so truncating the marker would
    // wipe that other file too.
    if (st.st_nlink != 1) return strf("жёстких ссылок на файл: %d", int64_t(st.st_nlink));
    if (st.st_uid != ::geteuid())
        return strf("владелец uid %d, а не %d", int64_t(st.st_uid), int64_t(::geteuid()));
    return "";
}

Error refused(const std::string& path, const std::string& why) {
    return Error(strf("небезопасный маркер drain %s (%s), запись отменена", path, why));
}

// The marker's content, or nullopt when it is missing, unreadable or not trusted.
std::optional<std::string> readMarker(const std::string& path) {
    ReadOptions how;
    // O_NOFOLLOW makes the open fail on a link, and O_NONBLOCK keeps a FIFO without a writer from
    // blocking the run before the check can refuse it.
    how.flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    how.limit = kMaxMarkerBytes;
    how.check = [](const struct stat& st) -> Status {
        if (std::string why = distrust(st); !why.empty()) return Error(why);
        return std::nullopt;
    };
    Result<std::string> content = readFileWith(path, how);
    if (!content) return std::nullopt;
    return std::move(*content);
}

// Creates or truncates the marker and writes the content, never through a link or into a file
// that is not the program's own.
Status writeMarker(const std::string& path, std::string_view content) {
    return writeFileGuarded(path, content, 0644, [&path](const struct stat& st) -> Status {
        if (std::string why = distrust(st); !why.empty()) return refused(path, why);
        return std::nullopt;
    });
}

// Whether this call removed the marker; a failure leaves it for the next run.
bool removedNow(const std::string& path) {
    Result<bool> removed = removeFile(path);
    return removed && *removed;
}

int64_t nowUnixSeconds() {
    auto since = clock().now().time_since_epoch();
    return std::chrono::floor<std::chrono::seconds>(since).count();
}

// A base-10 signed 64-bit number with an optional sign and nothing else.
std::optional<int64_t> parseInt64(std::string_view s) {
    bool negative = false;
    // One sign at most: in "--5" the second dash reaches the loop and fails as a non-digit, and a
    // lone "-" leaves an empty string.
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    // Accumulate as a negative number, whose range holds the smallest value too.
    int64_t value = 0;
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        int digit = c - '0';
        // Refuses before the next step could overflow. Division rounds toward zero, so with value
        // -922337203685477580 the digit 8 gives an equal bound and passes, reaching kMin exactly,
        // while 9 gives the bound -922337203685477579 and fails.
        if (value < (kMin + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        // The smallest value has no positive counterpart: "-9223372036854775808" parses, the same
        // digits without the minus do not.
        if (value == kMin) return std::nullopt;
        value = -value;
    }
    return value;
}

}  // namespace

bool drainMarkerPresent(const std::string& path) {
    struct stat st {};
    // A failed stat reads as absent and is not logged; the warning below is for a file that stands
    // there but is refused.
    if (statPath(path, st, false) != 0) return false;
    std::string why = distrust(st);
    if (why.empty()) return true;
    klog("  ⚠ Маркер drain %q не принят (%s), считается отсутствующим", path, why);
    return false;
}

// The prefixes here and in angieDrainMarkerPath must match kContainer and kFront in
// listDrainMarkers, and the front one also kFrontMarkerPrefix in migration.cpp, or the listings
// miss the markers.
std::string containerDrainMarkerPath(std::string_view containerName) {
    return hostPath("/tmp/kvar-drain-" + std::string(containerName));
}

std::string angieDrainMarkerPath(std::string_view clientTitle) {
    return hostPath("/tmp/kvar-angie-drain-" + std::string(clientTitle));
}

ContainerDrainInfo parseContainerDrainMarker(std::string_view content) {
    std::string_view rest = trimSpace(content);
    size_t comma = rest.find(',');
    // Without a comma the whole text is the number, so "1700000000" alone is a valid scaling
    // marker. Inner spaces are not trimmed: "1700000000 ,true" is invalid, and "1700000000, true"
    // counts as scaling.
    std::optional<int64_t> ts = parseInt64(rest.substr(0, comma));
    if (!ts) return {};
    bool migration = false;
    if (comma != std::string_view::npos) {
        std::string_view second = rest.substr(comma + 1);
        migration = second.substr(0, second.find(',')) == "true";
    }
    return {*ts, migration, true};
}

AngieDrainInfo parseAngieDrainMarker(std::string_view content) {
    std::optional<int64_t> ts = parseInt64(trimSpace(content));
    if (!ts) return {};
    return {*ts, true};
}

Status markContainerForDrain(const std::string& containerName, bool migration) {
    return writeMarker(containerDrainMarkerPath(containerName),
                       strf("%d,%t", nowUnixSeconds(), migration));
}

ContainerDrainInfo getContainerDrainInfo(const std::string& containerName) {
    std::optional<std::string> content = readMarker(containerDrainMarkerPath(containerName));
    return content ? parseContainerDrainMarker(*content) : ContainerDrainInfo{};
}

Status markAngieConfigForDrain(const std::string& clientTitle) {
    return writeMarker(angieDrainMarkerPath(clientTitle), strf("%d", nowUnixSeconds()));
}

AngieDrainInfo getAngieConfigDrainTimestamp(const std::string& clientTitle) {
    std::optional<std::string> content = readMarker(angieDrainMarkerPath(clientTitle));
    return content ? parseAngieDrainMarker(*content) : AngieDrainInfo{};
}

void cleanStaleDrainMarkers(const ClientInfo& client) {
    const std::string& title = client.ClientTitle;
    klog("  → Проверка и очистка устаревших маркеров drain для %s", title);
    int removed = 0;
    for (int64_t n = 1; n <= kMaxDrainContainers; ++n) {
        std::string name = dockerContainerName(title, n);
        std::string path = containerDrainMarkerPath(name);
        if (!drainMarkerPresent(path)) continue;
        ContainerDrainInfo info = getContainerDrainInfo(name);
        if (!info.Valid) continue;
        // A scaling marker goes only when its number is within the count: with ContainersCount 3,
        // the marker of container 3 is withdrawn and that of container 4 stays, so its drain goes
        // on.
        if (info.Migration) {
            // The client is served here again: every migration drain is cancelled.
            if (removedNow(path)) {
                klog("  ✓ Удалён устаревший маркер drain для контейнера %s (миграция отменена)",
                     name);
                ++removed;
            }
        } else if (n <= client.ContainersCount) {
            // The count was raised again, so the container is needed.
            if (removedNow(path)) {
                klog(
                    "  ✓ Удалён устаревший маркер drain для контейнера %s (масштабирование "
                    "отменено)",
                    name);
                ++removed;
            }
        }
    }
    bool frontRemoved = false;
    std::string front = angieDrainMarkerPath(title);
    // The content is not parsed here, so a malformed front marker is removed too, while a
    // malformed container marker was skipped above.
    if (drainMarkerPresent(front) && removedNow(front)) {
        klog("  ✓ Удалён устаревший маркер drain для конфига Angie (миграция отменена)");
        frontRemoved = true;
    }
    if (removed > 0 || frontRemoved)
        klog("  ✓ Очищено устаревших маркеров: контейнеры=%d, конфиг Angie=%v", removed,
             frontRemoved);
    else
        klog("  ✓ Устаревших маркеров drain не найдено");
}

std::vector<DrainMarkerEntry> listDrainMarkers() {
    constexpr std::string_view kContainer = "kvar-drain-";
    constexpr std::string_view kFront = "kvar-angie-drain-";
    std::vector<DrainMarkerEntry> out;
    std::error_code ec;
    // With `ec`, a directory that cannot be opened gives an empty list instead of an exception.
    // The entries come in no particular order.
    for (const auto& entry : std::filesystem::directory_iterator(hostPath("/tmp"), ec)) {
        std::string name = entry.path().filename().string();
        // The marker readers check ownership and form, as the drains themselves do.
        if (name.starts_with(kContainer)) {
            // The reader takes a name, not a path, and puts the prefix back: "kvar-drain-web-1" is
            // read as container "web-1".
            ContainerDrainInfo info = getContainerDrainInfo(name.substr(kContainer.size()));
            if (info.Valid) out.push_back({false, info.Migration, info.Timestamp});
        } else if (name.starts_with(kFront)) {
            AngieDrainInfo info = getAngieConfigDrainTimestamp(name.substr(kFront.size()));
            if (info.Valid) out.push_back({true, false, info.Timestamp});
        }
    }
    return out;
}

}  // namespace kvar
