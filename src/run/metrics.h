#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/run_counters.h"

namespace kvar {

// The run's report for the host's monitoring: one file in the node exporter's textfile format,
// replaced at the end of every run (a fatal stop included), which the exporter serves. The file
// holds the values of the last run only, so every series is a gauge and none ends in _total.

inline constexpr std::string_view kMetricsFileName = "kvar_main.prom";

// Containers and front files in a drain, read from their markers.
struct DrainCounts {
    int64_t Scaling = 0;
    int64_t Migration = 0;
    int64_t FrontFiles = 0;
};

struct RunReport {
    double FinishedAt = 0;  // Unix seconds
    double DurationSeconds = 0;
    bool Success = false;
    // The end of the last successful run, this one or an earlier one; none when never known.
    std::optional<double> LastSuccessAt;
    RunCounters Counters;
    DrainCounts Drains;
};

// The file's text.
std::string renderMetrics(const RunReport& report);

// The last-success time recorded in an earlier file's text, if any.
std::optional<double> lastSuccessFrom(std::string_view previousFile);

// Counts the valid drain markers under the host's /tmp.
DrainCounts countDrains();

// Notes the start of the run; the duration counts from here.
void beginRunMetrics();

// Writes the file for the run that ends now with the counters gathered so far, through a
// temporary file and a rename so the exporter never reads half a file. A missing metrics
// directory (no node exporter on this host) is skipped quietly.
Status writeRunMetrics(bool success);

}  // namespace kvar
