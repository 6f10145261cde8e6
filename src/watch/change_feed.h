#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inventory/database.h"
#include "settings/settings.h"
#include "watch/backoff.h"

namespace kvar {

// The change table of the inventory triggers: a version per scope.
inline constexpr const char* kChangeTable = "kvar_inventory_changes";

// What a notification's payload names: one scope a line, "instance:NAME", "host:NAME" or "*"
// (every host). An empty payload comes from triggers that name nothing: it means every host.
// Lines of other kinds (a watcher's own check) name no host.
struct ChangeScopes {
    bool All = false;
    std::vector<std::string> Instances;
    std::vector<std::string> Hosts;
    std::vector<std::string> Others;
};
ChangeScopes parseChangePayload(std::string_view payload);

// The host's own part of the inventory: its name and the instances that list it.
struct HostScopes {
    std::string Host;
    std::vector<std::string> Instances;

    bool concerns(const ChangeScopes& s) const;
    bool namesHost(const ChangeScopes& s) const;
    // Its rows of the change table: "*", "host:NAME" and one "instance:NAME" each.
    std::vector<std::string> tableScopes() const;
};

// Whether versions read now differ from the ones seen before, scope by scope; a scope with no
// row is version 0.
bool versionsDiffer(const std::map<std::string, int64_t>& before,
                    const std::map<std::string, int64_t>& now,
                    const std::vector<std::string>& scopes);

// What the feed heard in one step.
struct FeedNews {
    int Changes = 0;         // changes of this host's part of the inventory
    bool Reconnect = false;  // back after a loss, and something may have changed meanwhile
};

// The watcher's view of the inventory: LISTEN on the channel where it works, checked by a
// notification of its own; where it does not (a pooler in transaction pooling drops them, a hot
// standby refuses LISTEN), a poll of the change table. Either way only changes that name this
// host, one of its instances or every host count. The connection is kept from looking idle by a
// light read every few seconds, follows the passes' fail-over, and goes back to the primary
// once it answers again.
class ChangeFeed {
  public:
    using time_point = std::chrono::steady_clock::time_point;
    static constexpr std::chrono::milliseconds kCheckWait{3000};
    static constexpr std::chrono::milliseconds kKeepAlive{2000};

    // `interval`: the safety net's, the longest wait between passes a reconnect may cause.
    ChangeFeed(std::string host, std::chrono::milliseconds pollEvery,
               std::chrono::milliseconds interval, std::function<double()> jitter);

    bool open() const { return db_.isOpen(); }
    // LISTEN works here: its check came back.
    bool listening() const { return mode_ == Mode::Listening; }
    // Whether the connection was lost (or never came up) since the last success: the watcher
    // reads its settings again before the next attempt.
    bool lost() const { return lost_; }
    bool connectDue(time_point now) const { return !open() && now >= retryAt_; }
    int socket() const { return db_.socket(); }
    time_point nextWake() const;

    void connect(const Config& cfg, time_point now);
    FeedNews onReadable(time_point now);
    // The check's deadline, the poll or keep-alive read, the primary's retry, a reconnect's pass.
    FeedNews onTime(time_point now);
    // Closed for good or for a moment (the watcher's exec): a later connectDue() opens it again.
    void close() {
        db_.close();
        mode_ = Mode::Down;
    }

  private:
    enum class Mode { Down, Checking, Listening, Polling };
    enum class Table { Unknown, Present, Missing };

    // Takes a connected handle in: LISTEN, its check, the host's instances, the versions.
    void adopt(Database db, time_point now);
    void startPolling(time_point now, const std::string& why);
    void lose(time_point now, const Error& why);
    // Reads the versions; the number of changes seen (0 or 1), or nothing when the connection
    // is gone (the feed is down then).
    std::optional<int> readVersions(time_point now);
    Result<std::map<std::string, int64_t>> queryVersions(const std::vector<std::string>& scopes);
    // The host's instances again; false when the connection is gone.
    bool readInstances();
    int takeIn(const std::vector<std::string>& payloads, time_point now);
    int drainNotifications(time_point now);
    void wantReconnectPass(time_point now);
    void tryPrimary(time_point now);

    std::string host_;
    std::chrono::milliseconds pollEvery_, interval_;
    std::function<double()> jitter_;
    Config cfg_;
    Database::Params extra_;

    Database db_;
    Mode mode_ = Mode::Down;
    Table table_ = Table::Unknown;
    bool everUp_ = false;
    bool lost_ = false;
    bool saidPolling_ = false;
    bool saidMissing_ = false;
    std::string onHost_;  // the host the connection reached
    HostScopes scopes_;
    std::optional<std::map<std::string, int64_t>> versions_;
    std::string checkToken_;
    time_point checkDeadline_{};
    time_point readAt_{};
    time_point retryAt_{};
    Backoff retry_{std::chrono::seconds(1), std::chrono::seconds(30)};
    std::optional<time_point> primaryAt_;
    Backoff primaryRetry_{std::chrono::seconds(1), std::chrono::seconds(30)};
    std::optional<time_point> reconnectPassAt_;
    std::optional<time_point> lastReconnectPass_;
    Backoff reconnectGap_;
    uint64_t nonce_ = 0;
};

}  // namespace kvar
