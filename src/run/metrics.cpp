/*
 * Turns the outcome of a run into a text file of gauges for a metrics collector. beginRunMetrics
 * restarts the run's clock; at the end writeRunMetrics joins the times, the process-wide counters
 * and the drain markers into a RunReport, which renderMetrics prints through Writer. The file is
 * also the memory between runs: after a failed run, lastSuccessFrom takes the time of the last
 * success from the old file, so that file must be read before it is replaced.
 */
#include "run/metrics.h"

#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <cstdio>

#include "core/clock.h"
#include "core/fs.h"
#include "core/host_paths.h"
#include "drain/markers.h"
#include "run/version.h"
#include "settings/settings.h"

namespace kvar {

namespace {

// Shared by the rendering and by the parser that reads the value back. After a change of this
// name, a file written under the old one yields no last success.
constexpr std::string_view kLastSuccessName = "kvar_main_last_success_timestamp_seconds";

// For example, 12 prints as "12" and 0.25 as "0.250"; a duration of 0.0004 prints as "0.000".
std::string number(double v) {
    char buf[64];
    // Whole numbers print without a fraction; times keep milliseconds.
    if (v == static_cast<double>(static_cast<int64_t>(v)))
        std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
    else
        std::snprintf(buf, sizeof buf, "%.3f", v);
    return buf;
}

// Builds the text in call order. family() sets the name that the following samples carry, so it
// must come before them, and a family's samples must all be written before the next family() call.
class Writer {
  public:
    void family(std::string_view name, std::string_view help) {
        name_ = name;
        out_ += "# HELP " + name_ + " " + std::string(help) + "\n";
        out_ += "# TYPE " + name_ + " gauge\n";
    }
    void sample(double value) { out_ += name_ + " " + number(value) + "\n"; }
    void sample(std::string_view label, std::string_view labelValue, double value) {
        out_ += name_ + "{" + std::string(label) + "=\"" + escaped(labelValue) + "\"} " +
                number(value) + "\n";
    }
    void sample(std::string_view l1, std::string_view v1, std::string_view l2, std::string_view v2,
                double value) {
        out_ += name_ + "{" + std::string(l1) + "=\"" + escaped(v1) + "\"," + std::string(l2) +
                "=\"" + escaped(v2) + "\"} " + number(value) + "\n";
    }
    std::string text() const { return out_; }

  private:
    // Backslash, quote and newline are the characters the text format wants escaped in a label
    // value. A newline becomes the two characters \n, and the continue keeps the raw one from
    // being added and breaking the line.
    static std::string escaped(std::string_view v) {
        std::string out;
        for (char c : v) {
            if (c == '\\' || c == '"') out += '\\';
            if (c == '\n') {
                out += "\\n";
                continue;
            }
            out += c;
        }
        return out;
    }
    std::string name_;
    std::string out_;
};

// The switch has no default, so compilers that check enum switches can point at a kind added later
// without a label.
std::string_view proxyLabel(ProxyKind k) {
    switch (k) {
        case ProxyKind::LuaWAF:
            return "lua_waf";
        case ProxyKind::Container:
            return "container";
        case ProxyKind::Front:
            return "front";
    }
    return "unknown";
}

// A duration counted in double keeps the fraction that a cast to whole seconds would drop.
double unixSeconds(Clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// The steady clock measures the duration, so a change of the system time during a run does not
// distort it. Constructing the object takes the time.
struct RunStart {
    std::chrono::steady_clock::time_point steady = std::chrono::steady_clock::now();
};

// Created at first use: without beginRunMetrics, the duration would count from the first call,
// which is the one in writeRunMetrics.
RunStart& runStart() {
    static RunStart start;
    return start;
}

}  // namespace

std::string renderMetrics(const RunReport& r) {
    Writer w;
    w.family("kvar_main_last_run_timestamp_seconds", "Time the last run ended.");
    w.sample(r.FinishedAt);
    // Zero when no successful run is known, so an alert on its age fires instead of going
    // silent on a missing series.
    w.family(kLastSuccessName, "Time the last successful run ended.");
    w.sample(r.LastSuccessAt.value_or(0));
    w.family("kvar_main_last_run_duration_seconds", "Duration of the last run.");
    w.sample(r.DurationSeconds);
    w.family("kvar_main_last_run_success",
             "1 when the last run completed, 0 when it stopped on a fatal error.");
    w.sample(r.Success ? 1 : 0);

    // kvar and sw always appear, so their series exist on a host that serves neither yet.
    std::map<std::string, ClientCounts> clients = r.Counters.Clients;
    // The map is a copy, so the report stays as it was. try_emplace adds zero counts only where
    // the vendor is missing; "unknown" gets a series only when such a client was counted.
    clients.try_emplace("kvar");
    clients.try_emplace("sw");
    w.family("kvar_main_clients_found", "Clients of this host's instances in the last run.");
    for (const auto& [vendor, c] : clients) w.sample("vendor", vendor, c.Found);
    w.family("kvar_main_clients_processed", "Clients processed without error in the last run.");
    for (const auto& [vendor, c] : clients) w.sample("vendor", vendor, c.Processed);
    w.family("kvar_main_clients_failed", "Clients skipped or failed in the last run.");
    for (const auto& [vendor, c] : clients) w.sample("vendor", vendor, c.Failed);
    std::map<std::string, int64_t> resources = r.Counters.ResourcesFailed;
    resources.try_emplace("kvar");
    resources.try_emplace("sw");
    w.family("kvar_main_resources_failed", "Resources that failed in the last run.");
    for (const auto& [vendor, n] : resources) w.sample("vendor", vendor, n);

    w.family("kvar_main_files_changed", "Configuration files written with new content.");
    // Looping over the kinds instead of over recorded counts gives a kind with nothing to report
    // its zero sample too.
    for (ProxyKind k : kProxyKinds) w.sample("proxy", proxyLabel(k), r.Counters.of(k).FilesChanged);
    w.family("kvar_main_config_tests", "Configuration tests run, by result.");
    for (ProxyKind k : kProxyKinds) {
        w.sample("proxy", proxyLabel(k), "result", "passed", r.Counters.of(k).TestsPassed);
        w.sample("proxy", proxyLabel(k), "result", "failed", r.Counters.of(k).TestsFailed);
    }
    w.family("kvar_main_reloads", "Proxy reloads run, by result.");
    for (ProxyKind k : kProxyKinds) {
        w.sample("proxy", proxyLabel(k), "result", "succeeded", r.Counters.of(k).ReloadsSucceeded);
        w.sample("proxy", proxyLabel(k), "result", "failed", r.Counters.of(k).ReloadsFailed);
    }
    w.family("kvar_main_front_reloads_deferred",
             "Front proxy reloads left for a later run because a local port was not ready.");
    w.sample(r.Counters.FrontReloadsDeferred);
    w.family("kvar_main_containers_not_running",
             "Containers of this host's clients that did not run when their client's stage ended.");
    w.sample(r.Counters.ContainersNotRunning);
    w.family("kvar_main_engine_unreachable",
             "1 when the last run found the Docker Engine unreachable and left its containers as "
             "they were.");
    w.sample(r.Counters.EngineUnreachable ? 1 : 0);

    w.family("kvar_main_containers_draining", "Containers in a drain at the end of the run.");
    w.sample("drain", "scaling", r.Drains.Scaling);
    w.sample("drain", "migration", r.Drains.Migration);
    w.family("kvar_main_front_files_draining",
             "Front proxy files in a migration drain at the end of the run.");
    w.sample(r.Drains.FrontFiles);
    // Which build wrote the file, the node exporter's own build_info habit: a fleet's versions
    // are one query away.
    w.family("kvar_main_build_info", "The version of the kvar-main that wrote this file.");
    // The value is a constant 1; the information is in the label.
    w.sample("version", programVersion(), 1);
    return w.text();
}

// A line with the metric's name followed by "1700000000.250" gives that number. A stored 0, which
// stands for no known success, gives nullopt and is rendered as 0 again.
std::optional<double> lastSuccessFrom(std::string_view text) {
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // The space right after the name rules out longer names with the same beginning and
        // samples with labels; the size test must precede the index. HELP and TYPE lines start
        // with '#' and never match.
        if (!line.starts_with(kLastSuccessName) || line.size() <= kLastSuccessName.size() ||
            line[kLastSuccessName.size()] != ' ')
            continue;
        std::string_view v = line.substr(kLastSuccessName.size() + 1);
        double out = 0;
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
        // The rest of the line must be one positive number, with nothing after it. The first
        // matching line decides: if it does not parse, later lines are not tried.
        if (ec != std::errc() || p != v.data() + v.size() || out <= 0) return std::nullopt;
        return out;
    }
    return std::nullopt;
}

DrainCounts countDrains() {
    DrainCounts out;
    // Each marker is counted once, and Front is tested first: a marker with both Front and
    // Migration set counts as a front file only.
    for (const DrainMarkerEntry& m : listDrainMarkers())
        ++(m.Front ? out.FrontFiles : m.Migration ? out.Migration : out.Scaling);
    return out;
}

void beginRunMetrics() {
    runStart() = RunStart{};
}

Status writeRunMetrics(bool success) {
    std::string dir = hostPath(metricsDirSetting());
    struct stat sb {};
    // Without the directory there is nothing to write to, and nullopt, the status for no error,
    // keeps the caller from logging a warning.
    if (::stat(dir.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) return std::nullopt;
    std::string path = dir + "/" + std::string(kMetricsFileName);

    RunReport r;
    r.FinishedAt = unixSeconds(clock().now());
    r.DurationSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - runStart().steady).count();
    r.Success = success;
    // A failed run carries the earlier success time forward, so its age keeps growing over
    // repeated failures. If the old file cannot be read, the field stays empty and 0 is written.
    if (success)
        r.LastSuccessAt = r.FinishedAt;
    else if (Result<std::string> previous = readFile(path))
        r.LastSuccessAt = lastSuccessFrom(*previous);
    r.Counters = runCounters();
    r.Drains = countDrains();
    // Mode 0644 lets a collector that runs as another user read the file.
    return writeFileAtomic(path, renderMetrics(r), 0644);
}

}  // namespace kvar
