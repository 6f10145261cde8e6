#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
#include "inventory/database.h"

namespace kvar {

// What the container drain, the global sweep and the front drain share: time-outs, the time
// arithmetic on marker times, the machine's host name, the ownership re-check at the end of a
// migration drain, and the refusal of titles that must not name paths.

// How long a drain lets open connections run off, counted from the marker's time.
constexpr int64_t kScalingDrainSeconds = 90;
constexpr int64_t kMigrationDrainSeconds = 3600;

// The current time (through the clock seam) in whole Unix seconds.
int64_t unixNow();

// now - then, saturated at the int64 bounds: a marker may hold any 64-bit number.
int64_t elapsedSeconds(int64_t now, int64_t then);
// timeout - elapsed, saturated the same way.
int64_t secondsLeft(int64_t timeout, int64_t elapsed);

// The machine's host name.
Result<std::string> currentHostName();

// The re-check at the end of a migration drain: true only when the client row can be read,
// its waf_instance is set and that instance lists this host. Any failure means "not here".
bool belongsToHostAgain(Database& db, const std::string& hostname, const std::string& clientTitle);

// The database of the pass that runs, for the drains while it lives: the drains ask on the
// pass's connection instead of opening their own.
class PassDatabase {
  public:
    explicit PassDatabase(Database& db);
    ~PassDatabase();
    PassDatabase(const PassDatabase&) = delete;
    PassDatabase& operator=(const PassDatabase&) = delete;

  private:
    Database* previous_;
};

// The connection a drain asks on: the pass's (PassDatabase), or, for a drain run outside a pass,
// one of its own, opened here as a pass opens its connection and closed with this handle.
class DrainDatabase {
  public:
    DrainDatabase();
    Database& get() { return *db_; }

  private:
    std::optional<Database> own_;
    Database* db_ = nullptr;
};

// Removes a marker file (a link standing there is removed, never its target); failures are
// ignored, the next run tries again.
void removeMarkerFile(const std::string& path);

// Tells a plan one step of a drain ("drain: kvar_acme_002 (scaling): 60 s left, then removed");
// nothing in a pass, whose log says it already.
void noteDrainStep(const std::string& text);

}  // namespace kvar
