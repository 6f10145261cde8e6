/*
 * Gives the drains saturating time arithmetic, the host name, the ownership check and a connection
 * to ask on. PassDatabase publishes a pass's database through one file-wide pointer; DrainDatabase
 * reads it once, when constructed, and connects by itself if it is null. A borrowed database must
 * therefore outlive the DrainDatabase that uses it.
 */
#include "drain/drain_support.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>

#include "core/clock.h"
#include "core/fs.h"
#include "core/plan_seam.h"
#include "inventory/connection.h"
#include "inventory/queries.h"
#include "settings/settings.h"

namespace kvar {

namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

int64_t saturatedDifference(int64_t a, int64_t b) {
    int64_t out = 0;
    if (!__builtin_sub_overflow(a, b, &out)) return out;
    // Overflow upward needs a negative b, downward a positive one: 0 - kMin gives kMax, kMin - 1
    // gives kMin.
    return b < 0 ? kMax : kMin;
}

Database* passDatabase = nullptr;

}  // namespace

PassDatabase::PassDatabase(Database& db) : previous_(passDatabase) {
    passDatabase = &db;
}

PassDatabase::~PassDatabase() {
    // Puts the earlier pointer back instead of null, so nested passes work when they end in
    // reverse order.
    passDatabase = previous_;
}

DrainDatabase::DrainDatabase() {
    if (passDatabase != nullptr) {
        db_ = passDatabase;
        return;
    }
    own_.emplace(connectToDB(getDefaultConfig()));
    db_ = &*own_;
}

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
    // One byte is held back so the zeroed buffer stays terminated even when the name fills it.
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
