#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "inventory/records.h"

namespace kvar {

// Drain markers: small files under /tmp that record when a container or a client's front file
// began to drain, so the time-out can span many short runs. A container marker holds
// "SECONDS,true" (migration) or "SECONDS,false" (scaling); a front marker holds "SECONDS".
//
// /tmp is writable by every local user and the program runs as root, so a marker is trusted
// only when it is a regular file with one link, owned by the effective user, and opened without
// following links. Anything else reads as no valid marker, and writing over it fails.

// The highest container number the drain code ever looks at.
constexpr int64_t kMaxDrainContainers = 20;

// Host paths of the markers: /tmp/kvar-drain-NAME and /tmp/kvar-angie-drain-TITLE.
std::string containerDrainMarkerPath(std::string_view containerName);
std::string angieDrainMarkerPath(std::string_view clientTitle);

struct ContainerDrainInfo {
    int64_t Timestamp = 0;  // Unix seconds of the mark
    bool Migration = false;
    bool Valid = false;
};

struct AngieDrainInfo {
    int64_t Timestamp = 0;
    bool Valid = false;
};

// Parses a container marker's content: white space trimmed, split at commas, the first piece a
// signed decimal 64-bit number, migration only when the second piece is exactly "true".
ContainerDrainInfo parseContainerDrainMarker(std::string_view content);

// Parses a front marker's content: white space trimmed, the whole rest a signed decimal 64-bit
// number.
AngieDrainInfo parseAngieDrainMarker(std::string_view content);

// Whether a marker stands at the host path `path` that the reads would trust. Anything else
// there (a link, another kind of file, a foreign file) is logged and counts as no marker, so a
// file planted by a local user never steers a drain.
bool drainMarkerPresent(const std::string& path);

// Writes the container's marker with the current time (creating or truncating it, so marking
// again restarts the time-out). Fails without writing when an untrusted file stands there.
Status markContainerForDrain(const std::string& containerName, bool migration);

// Reads the container's marker; a missing, unreadable, untrusted or malformed one is invalid.
ContainerDrainInfo getContainerDrainInfo(const std::string& containerName);

// The same two for the client's front file.
Status markAngieConfigForDrain(const std::string& clientTitle);
AngieDrainInfo getAngieConfigDrainTimestamp(const std::string& clientTitle);

// One valid marker under the host's /tmp, as the drains read it.
struct DrainMarkerEntry {
    bool Front = false;  // a client's front file, else a container
    bool Migration = false;
    int64_t Timestamp = 0;
};

// Every valid marker under the host's /tmp (untrusted and malformed ones are left out).
std::vector<DrainMarkerEntry> listDrainMarkers();

// For a client this host serves: withdraws its migration markers, its scaling markers of
// containers within ContainersCount and its front marker, and logs what it did. Touches only
// marker files; never fails.
void cleanStaleDrainMarkers(const ClientInfo& client);

}  // namespace kvar
