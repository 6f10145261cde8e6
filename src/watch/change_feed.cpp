#include "watch/change_feed.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "core/log.h"
#include "inventory/connection.h"
#include "inventory/pg_array.h"
#include "inventory/queries.h"
#include "watch/watcher.h"

namespace kvar {

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr std::string_view kInstancePrefix = "instance:";
constexpr std::string_view kHostPrefix = "host:";

int64_t wholeSeconds(std::chrono::milliseconds d) {
    return std::chrono::ceil<std::chrono::seconds>(d).count();
}

bool contains(const std::vector<std::string>& v, std::string_view s) {
    return std::ranges::find(v, s) != v.end();
}

}  // namespace

ChangeScopes parseChangePayload(std::string_view payload) {
    ChangeScopes out;
    if (payload.empty()) {
        out.All = true;
        return out;
    }
    size_t at = 0;
    while (at <= payload.size()) {
        size_t end = payload.find('\n', at);
        if (end == std::string_view::npos) end = payload.size();
        std::string_view line = payload.substr(at, end - at);
        if (line == "*")
            out.All = true;
        else if (line.starts_with(kInstancePrefix))
            out.Instances.emplace_back(line.substr(kInstancePrefix.size()));
        else if (line.starts_with(kHostPrefix))
            out.Hosts.emplace_back(line.substr(kHostPrefix.size()));
        else if (!line.empty())
            out.Others.emplace_back(line);
        at = end + 1;
    }
    return out;
}

bool HostScopes::namesHost(const ChangeScopes& s) const {
    return contains(s.Hosts, Host);
}

bool HostScopes::concerns(const ChangeScopes& s) const {
    return s.All || namesHost(s) || std::ranges::any_of(s.Instances, [&](const std::string& i) {
               return contains(Instances, i);
           });
}

std::vector<std::string> HostScopes::tableScopes() const {
    std::vector<std::string> out{"*", std::string(kHostPrefix) + Host};
    for (const std::string& i : Instances) out.push_back(std::string(kInstancePrefix) + i);
    return out;
}

bool versionsDiffer(const std::map<std::string, int64_t>& before,
                    const std::map<std::string, int64_t>& now,
                    const std::vector<std::string>& scopes) {
    auto at = [](const std::map<std::string, int64_t>& m, const std::string& s) -> int64_t {
        auto it = m.find(s);
        return it == m.end() ? 0 : it->second;
    };
    return std::ranges::any_of(scopes,
                               [&](const std::string& s) { return at(before, s) != at(now, s); });
}

ChangeFeed::ChangeFeed(std::string host, std::chrono::milliseconds pollEvery,
                       std::chrono::milliseconds interval, std::function<double()> jitter)
    : host_(std::move(host)),
      pollEvery_(pollEvery),
      interval_(interval),
      jitter_(std::move(jitter)),
      reconnectGap_(std::chrono::seconds(2), interval) {
    scopes_.Host = host_;
    // A dead peer is noticed by the keepalives, a hung one by the connect time-out, so the
    // watcher never waits on the database for long.
    extra_ = {{"connect_timeout", "10"}, {"keepalives", "1"},
              {"keepalives_idle", "30"}, {"keepalives_interval", "10"},
              {"keepalives_count", "3"}, {"application_name", "kvar-main-watch"}};
}

ChangeFeed::time_point ChangeFeed::nextWake() const {
    time_point t = time_point::max();
    if (!open()) t = retryAt_;
    if (mode_ == Mode::Checking) t = std::min(t, checkDeadline_);
    if (mode_ == Mode::Listening || mode_ == Mode::Polling) t = std::min(t, readAt_);
    if (primaryAt_ && open()) t = std::min(t, *primaryAt_);
    if (reconnectPassAt_) t = std::min(t, *reconnectPassAt_);
    return t;
}

void ChangeFeed::connect(const Config& cfg, time_point now) {
    cfg_ = cfg;
    std::string reached;
    Result<Database> db = connectWithFailover(cfg_, extra_, &reached);
    if (!db) {
        lose(now, db.error());
        return;
    }
    onHost_ = reached;
    adopt(std::move(*db), now);
}

void ChangeFeed::adopt(Database db, time_point now) {
    db_ = std::move(db);
    // On the secondary while the passes read the primary as soon as it answers: the primary is
    // tried again at each step of a back-off, and the feed moves there when it answers.
    primaryRetry_.reset();
    primaryAt_.reset();
    if (onHost_ != cfg_.PrimaryDBHost) primaryAt_ = now + primaryRetry_.step(jitter_());
    if (!readInstances()) return;
    // The table is looked for again at every connection: it may have been installed since.
    table_ = Table::Unknown;
    // Whatever was committed while no one listened is taken in by a pass, when the change table
    // says something changed since it was last read, or cannot say.
    bool back = everUp_ || lost_;
    std::optional<int> changed = readVersions(now);
    if (!changed) return;
    if (back && (table_ != Table::Present || !versions_ || *changed > 0)) wantReconnectPass(now);
    everUp_ = true;
    lost_ = false;
    retry_.reset();

    if (Status st = db_.listen(kInventoryChannel)) {
        // Refused on a live connection (a hot standby): the change table is read instead.
        if (db_.ping()) {
            lose(now, *st);
            return;
        }
        startPolling(now, strf("LISTEN %s отклонён: %s", kInventoryChannel, st->text()));
        return;
    }
    // The check comes from a second session: a notification of the listening session itself is
    // delivered with its own answer, which even a pooler in transaction pooling passes on, while
    // one of another session arrives only if LISTEN really works.
    checkToken_ = strf("check:%d:%d", ::getpid(), ++nonce_);
    Result<Database> sender = connectTo(cfg_, onHost_, extra_);
    Status sent = sender ? Status() : Status(sender.error());
    if (!sent) {
        auto r =
            sender->query("SELECT pg_catalog.pg_notify($1, $2)", {kInventoryChannel, checkToken_});
        if (!r) sent = r.error();
    }
    if (sent) {
        startPolling(now, strf("проверочное уведомление не отправлено: %s", sent->text()));
        return;
    }
    mode_ = Mode::Checking;
    checkDeadline_ = now + kCheckWait;
}

void ChangeFeed::startPolling(time_point now, const std::string& why) {
    // The session keeps listening nowhere useful: behind a pooler its server connection serves
    // other clients, which need no notifications.
    if (mode_ == Mode::Checking) (void)db_.query("UNLISTEN *");
    mode_ = Mode::Polling;
    readAt_ = now + pollEvery_;
    if (saidPolling_) return;
    saidPolling_ = true;
    klog("⚠ Уведомления канала %s не работают (%s): опрос таблицы %s каждые %d мс",
         kInventoryChannel, why, kChangeTable, pollEvery_.count());
}

void ChangeFeed::lose(time_point now, const Error& why) {
    db_.close();
    lost_ = true;
    // A connection that served is tried again at once; one that failed on its way up waits.
    if (mode_ != Mode::Down) {
        mode_ = Mode::Down;
        klog("⚠ Соединение для уведомлений %s потеряно: %v", kInventoryChannel, why);
        retryAt_ = now;
        return;
    }
    std::chrono::milliseconds wait = retry_.step(jitter_());
    klog("⚠ Нет соединения для уведомлений %s: %v; повтор через %d с", kInventoryChannel, why,
         wholeSeconds(wait));
    retryAt_ = now + wait;
}

bool ChangeFeed::readInstances() {
    Result<std::vector<std::string>> got = getInstancesByHostname(db_, host_);
    if (!got) {
        // No instance lists the host yet (a pass says so); an instances_new row of it names the
        // host and brings it in.
        if (db_.ping()) {
            lose(steady::now(), got.error());
            return false;
        }
        got = std::vector<std::string>{};
    }
    if (*got != scopes_.Instances && everUp_)
        klog(
            "ℹ Instances хоста %s теперь: %s", host_, got->empty() ? std::string("нет") : [&] {
                std::string s;
                for (const std::string& i : *got) s += (s.empty() ? "" : ", ") + i;
                return s;
            }());
    scopes_.Instances = std::move(*got);
    return true;
}

Result<std::map<std::string, int64_t>> ChangeFeed::queryVersions(
    const std::vector<std::string>& scopes) {
    auto rows = db_.query(strf("SELECT scope, version FROM %s WHERE scope = ANY($1)", kChangeTable),
                          {pgTextArrayLiteral(scopes)});
    if (!rows) return std::unexpected(rows.error());
    std::map<std::string, int64_t> read;
    for (int r = 0; r < rows->count(); ++r) {
        auto v = rows->int64(r, 1);
        if (!v) return std::unexpected(v.error());
        read[rows->raw(r, 0)] = *v;
    }
    return read;
}

std::optional<int> ChangeFeed::readVersions(time_point now) {
    readAt_ = now + (mode_ == Mode::Polling ? pollEvery_ : kKeepAlive);
    // Without the table a light query alone keeps the session from looking idle.
    if (table_ == Table::Missing) {
        if (Status st = db_.ping()) {
            lose(now, *st);
            return std::nullopt;
        }
        return 0;
    }
    std::vector<std::string> scopes = scopes_.tableScopes();
    auto read = queryVersions(scopes);
    if (!read) {
        if (Status st = db_.ping()) {
            lose(now, *st);
            return std::nullopt;
        }
        if (!saidMissing_)
            klog(
                "⚠ Таблица %s недоступна: %v; изменения приходят только уведомлениями и проходом "
                "раз в интервал",
                kChangeTable, read.error());
        saidMissing_ = true;
        table_ = Table::Missing;
        return 0;
    }
    table_ = Table::Present;
    bool differ = versions_ && versionsDiffer(*versions_, *read, scopes);
    bool hostMoved = versions_ && versionsDiffer(*versions_, *read, {scopes[1]});
    versions_ = std::move(*read);
    if (hostMoved) {
        // The instances given to the host or taken from it: their versions as they are now are
        // the ones seen.
        if (!readInstances()) return std::nullopt;
        auto again = queryVersions(scopes_.tableScopes());
        if (again) versions_ = std::move(*again);
    }
    return differ ? 1 : 0;
}

int ChangeFeed::takeIn(const std::vector<std::string>& payloads, time_point now) {
    int changes = 0;
    bool hostNamed = false;
    for (const std::string& p : payloads) {
        ChangeScopes s = parseChangePayload(p);
        if (mode_ == Mode::Checking && contains(s.Others, checkToken_)) {
            mode_ = Mode::Listening;
            saidPolling_ = false;
            readAt_ = now + kKeepAlive;
            klog("✓ Ожидание уведомлений канала %s (LISTEN)", kInventoryChannel);
        }
        if (!scopes_.concerns(s)) continue;
        ++changes;
        hostNamed = hostNamed || scopes_.namesHost(s);
    }
    if (hostNamed && !readInstances()) return changes;
    // The versions these changes bumped are taken as seen, so the next read does not count them
    // again.
    if (changes > 0 && table_ == Table::Present) (void)readVersions(now);
    return changes;
}

// Every notification there is, also those that came in while a query of the feed's own ran on
// this connection: the driver keeps them aside then, and the socket will not say so again.
int ChangeFeed::drainNotifications(time_point now) {
    int changes = 0;
    while (open()) {
        Result<std::vector<std::string>> got = db_.takeNotifications();
        if (!got) {
            lose(now, got.error());
            break;
        }
        if (got->empty()) break;
        changes += takeIn(*got, now);
    }
    return changes;
}

FeedNews ChangeFeed::onReadable(time_point now) {
    FeedNews news;
    news.Changes = drainNotifications(now);
    return news;
}

void ChangeFeed::wantReconnectPass(time_point now) {
    // Reconnects in a row (a connection dropped again and again) start passes no faster than a
    // back-off like a failed pass's; one after a calm interval starts its pass at once.
    if (!lastReconnectPass_ || now - *lastReconnectPass_ >= interval_) {
        reconnectGap_.reset();
        reconnectPassAt_ = now;
    } else if (!reconnectPassAt_) {
        reconnectPassAt_ = std::max(now, *lastReconnectPass_ + reconnectGap_.step(jitter_()));
    }
}

void ChangeFeed::tryPrimary(time_point now) {
    primaryAt_.reset();
    Result<Database> primary = connectTo(cfg_, cfg_.PrimaryDBHost, extra_);
    if (!primary) {
        primaryAt_ = now + primaryRetry_.step(jitter_());
        return;
    }
    klog("✓ Первичная БД %s снова отвечает: ожидание изменений перенесено на неё",
         cfg_.PrimaryDBHost);
    db_.close();
    mode_ = Mode::Down;
    onHost_ = cfg_.PrimaryDBHost;
    // Changes committed on the primary while the feed read the secondary count as after a
    // reconnect.
    lost_ = true;
    adopt(std::move(*primary), now);
}

FeedNews ChangeFeed::onTime(time_point now) {
    FeedNews news;
    if (reconnectPassAt_ && now >= *reconnectPassAt_) {
        reconnectPassAt_.reset();
        lastReconnectPass_ = now;
        news.Reconnect = true;
    }
    if (!open()) return news;
    // What a query of the feed's own (its connect, a read) left aside, the check's answer among it.
    news.Changes += drainNotifications(now);
    if (!open()) return news;
    if (primaryAt_ && now >= *primaryAt_) {
        tryPrimary(now);
        if (!open()) return news;
    }
    if (mode_ == Mode::Checking && now >= checkDeadline_)
        startPolling(now,
                     strf("проверочное уведомление не пришло за %d с", wholeSeconds(kCheckWait)));
    if ((mode_ == Mode::Listening || mode_ == Mode::Polling) && now >= readAt_) {
        std::optional<int> changed = readVersions(now);
        if (changed) news.Changes += *changed + drainNotifications(now);
    }
    return news;
}

}  // namespace kvar
