/*
 * Turns the watcher's counters and states into Prometheus text and writes it to the metrics
 * directory. Each family's HELP and TYPE lines come before its samples, and the whole text is
 * built before the file is written.
 */
#include "watch/watch_metrics.h"

#include <sys/stat.h>

#include "core/format.h"
#include "core/fs.h"
#include "core/host_paths.h"
#include "settings/settings.h"

namespace kvar {

std::string renderWatchMetrics(const WatchStats& stats) {
    std::string out;
    auto family = [&](std::string_view name, std::string_view type, std::string_view help) {
        out += strf("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
    };
    family("kvar_main_watch_passes_total", "counter",
           "Passes the watcher started, by the trigger that opened each pass's batch.");
    // Triggers that never opened a batch get a line as well, so their series exist before the
    // first such pass.
    for (Trigger t : kAllTriggers)
        out += strf("kvar_main_watch_passes_total{trigger=\"%s\"} %d\n", triggerName(t),
                    stats.Passes[static_cast<size_t>(t)]);
    // Until a value exists the whole family is left out: a zero would read as a real measurement,
    // and for the exit code below as a success.
    if (stats.LastTriggerToEndSeconds) {
        family("kvar_main_watch_last_trigger_to_pass_end_seconds", "gauge",
               "From the first trigger of the last finished pass's batch to that pass's end.");
        out += strf("kvar_main_watch_last_trigger_to_pass_end_seconds %.3f\n",
                    *stats.LastTriggerToEndSeconds);
    }
    if (stats.LastExitCode) {
        family("kvar_main_watch_last_pass_exit_code", "gauge",
               "Exit status of the last finished pass (128+N for a pass ended by signal N).");
        out += strf("kvar_main_watch_last_pass_exit_code %d\n", *stats.LastExitCode);
    }
    family("kvar_main_watch_listening", "gauge",
           "1 while the watcher's LISTEN connection to the inventory database is up.");
    out += strf("kvar_main_watch_listening %d\n", stats.Listening ? 1 : 0);
    family(
        "kvar_main_watch_engine_events", "gauge",
        "1 while the watcher follows the engine's container events and the engine has answered.");
    out += strf("kvar_main_watch_engine_events %d\n", stats.EngineEvents ? 1 : 0);
    return out;
}

Status writeWatchMetrics(const WatchStats& stats) {
    std::string dir = hostPath(metricsDirSetting());
    struct stat sb {};
    // Without a metrics directory nothing is written and no directory is made; stat() follows
    // links, so a link to a directory will do.
    if (::stat(dir.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) return std::nullopt;
    // Mode 0644 lets a collector under another user read the file.
    return writeFileAtomic(dir + "/" + std::string(kWatchMetricsFileName),
                           renderWatchMetrics(stats), 0644);
}

}  // namespace kvar
