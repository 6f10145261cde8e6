#include "drain/drain_support.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>

#include "core/clock.h"
#include "core/fs.h"
#include "core/plan_seam.h"
#include "inventory/queries.h"

namespace kvar {

namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

int64_t saturatedDifference(int64_t a, int64_t b) {
    int64_t out = 0;
    if (!__builtin_sub_overflow(a, b, &out)) return out;
    return b < 0 ? kMax : kMin;
}

}  // namespace

int64_t unixNow() {
    auto since = clock().now().time_since_epoch();
    return std::chrono::floor<std::chrono::seconds>(since).count();
}

int64_t elapsedSeconds(int64_t now, int64_t then) {
    return saturatedDifference(now, then);
}

int64_t secondsLeft(int64_t timeout, int64_t elapsed) {
    return saturatedDifference(timeout, elapsed);
}

Result<std::string> currentHostName() {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0)
        return std::unexpected(Error::fromErrno("gethostname", "", errno));
    return std::string(buf);
}

bool belongsToHostAgain(Database& db, const std::string& hostname, const std::string& clientTitle) {
    auto client = getClientInfoByClientTitle(db, clientTitle);
    if (!client || client->WAFInstance.empty()) return false;
    auto belongs = checkHostBelongsToInstance(db, hostname, client->WAFInstance);
    return belongs && *belongs;
}

void removeMarkerFile(const std::string& path) {
    (void)removeFile(path);
}

void noteDrainStep(const std::string& text) {
    if (PlanSeam* plan = planSeam()) plan->drainStep(text);
}

}  // namespace kvar
