#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "watch/pass_schedule.h"

namespace kvar {

// The watcher's own report, beside the pass's file in the node exporter's textfile directory.
// The passes' counts live as long as the watcher; they start at zero with it, as a counter may.
inline constexpr std::string_view kWatchMetricsFileName = "kvar_main_watch.prom";

struct WatchStats {
    std::array<int64_t, kAllTriggers.size()> Passes{};  // by the trigger that opened the batch
    std::optional<double> LastTriggerToEndSeconds;
    std::optional<int> LastExitCode;
    bool Listening = false;
    bool EngineEvents = false;  // the engine's event stream is up and the engine has answered
};

std::string renderWatchMetrics(const WatchStats& stats);

// Through a temporary file and a rename; a missing metrics directory is skipped quietly.
Status writeWatchMetrics(const WatchStats& stats);

}  // namespace kvar
