#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvar {

// What a run did, counted where it happens, so the end of the run can report it to the host's
// monitoring. One process is one run, so the counts are process-wide and start at zero.

// The proxies whose files change and which are tested and reloaded.
enum class ProxyKind { LuaWAF, Container, Front };
inline constexpr std::array<ProxyKind, 3> kProxyKinds = {ProxyKind::LuaWAF, ProxyKind::Container,
                                                         ProxyKind::Front};

struct ProxyCounts {
    int64_t FilesChanged = 0;
    int64_t TestsPassed = 0;
    int64_t TestsFailed = 0;
    int64_t ReloadsSucceeded = 0;
    int64_t ReloadsFailed = 0;
};

struct ClientCounts {
    int64_t Found = 0;
    int64_t Processed = 0;
    int64_t Failed = 0;
};

struct RunCounters {
    std::array<ProxyCounts, kProxyKinds.size()> Proxies{};
    // Front reloads left for a later run because a local port did not listen yet.
    int64_t FrontReloadsDeferred = 0;
    // Containers that this host's clients should run and that did not run when their client's
    // run stage ended.
    int64_t ContainersNotRunning = 0;
    // The container stage found the Docker Engine unreachable (its listing failed): no container
    // was started, recreated or reloaded after that.
    bool EngineUnreachable = false;
    // Per vendor ("kvar", "sw", "unknown").
    std::map<std::string, ClientCounts> Clients;
    // Per vendor ("kvar", "sw"): resources that failed (their data could not be had, their file
    // could not be written, a value the inventory gave was refused).
    std::map<std::string, int64_t> ResourcesFailed;
    // Why clients or resources failed, in the order it happened: a plan lists them as errors.
    std::vector<std::string> Failures;

    ProxyCounts& of(ProxyKind k) { return Proxies[static_cast<size_t>(k)]; }
    const ProxyCounts& of(ProxyKind k) const { return Proxies[static_cast<size_t>(k)]; }
};

RunCounters& runCounters();

inline void countFileChanged(ProxyKind k) {
    ++runCounters().of(k).FilesChanged;
}
inline void countTest(ProxyKind k, bool passed) {
    ++(passed ? runCounters().of(k).TestsPassed : runCounters().of(k).TestsFailed);
}
inline void countResourceFailed(std::string_view vendor) {
    ++runCounters().ResourcesFailed[std::string(vendor)];
}
// A client counted as processed when its vendor's first step ended fails in a later step of
// the pass.
inline void recountClientFailed(const std::string& vendor) {
    ClientCounts& c = runCounters().Clients[vendor];
    --c.Processed;
    ++c.Failed;
}
inline void noteFailure(std::string text) {
    runCounters().Failures.push_back(std::move(text));
}
inline void countReload(ProxyKind k, bool succeeded) {
    ++(succeeded ? runCounters().of(k).ReloadsSucceeded : runCounters().of(k).ReloadsFailed);
}

}  // namespace kvar
