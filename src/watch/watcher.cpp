#include "watch/watcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/fs.h"
#include "core/fs_entries.h"
#include "core/host_paths.h"
#include "core/log.h"
#include "drain/drain_support.h"
#include "drain/markers.h"
#include "inventory/connection.h"
#include "settings/settings.h"
#include "watch/change_feed.h"
#include "watch/engine_events.h"
#include "watch/pass_schedule.h"
#include "watch/watch_metrics.h"

extern char** environ;

namespace kvar {

namespace {

using steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kFirstRetry = 1s;
constexpr auto kMaxEventsRetry = 60s;

// The signals reach the loop through this pipe, so that no work happens in a handler.
int g_signalPipe[2] = {-1, -1};

void onSignal(int sig) {
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = ::write(g_signalPipe[1], &b, 1);
    errno = saved;
}

Status installSignals() {
    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return Error::fromErrno("pipe", "", errno);
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGCHLD}) ::sigaction(sig, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    return std::nullopt;
}

// The environment the watcher was started with. Every pass gets it as it was, and the settings
// are read from it and the env file again at every reconnect, so that an edited env file
// reaches the passes and the watcher's own connection without a restart.
std::vector<std::string>& startEnvironment() {
    static std::vector<std::string> env;
    return env;
}

void snapshotEnvironment() {
    for (char** e = environ; e && *e; ++e) startEnvironment().emplace_back(*e);
}

void restoreEnvironment() {
    ::clearenv();
    for (const std::string& e : startEnvironment()) {
        size_t eq = e.find('=');
        if (eq == std::string::npos) continue;
        ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
}

Config readSettings() {
    restoreEnvironment();
    return getDefaultConfig();
}

// A timing setting within [min, max]: below it the default (as before), above it the bound, so
// that no setting can overflow the clock's arithmetic or wait for ever.
int64_t boundedSetting(std::string_view name, int64_t def, int64_t min, int64_t max) {
    int64_t v = getEnvIntInRange(name, def, min, std::numeric_limits<int64_t>::max());
    if (v > max) {
        klog("⚠ Значение %s=%d больше допустимого, используется %d", std::string(name), v, max);
        return max;
    }
    return v;
}

WatchTiming readTiming() {
    constexpr int64_t kHourMs = 3600 * 1000, kDaySeconds = 86400;
    WatchTiming t;
    t.Quiet = std::chrono::milliseconds(boundedSetting("WATCH_QUIET_MS", 1000, 0, kHourMs));
    t.MaxDelay = std::chrono::milliseconds(boundedSetting("WATCH_MAX_DELAY_MS", 5000, 0, kHourMs));
    t.Interval = std::chrono::seconds(boundedSetting("WATCH_INTERVAL_SECONDS", 60, 1, kDaySeconds));
    return t;
}

// How often the change table is read when notifications do not reach the watcher.
std::chrono::milliseconds readPollEvery() {
    return std::chrono::milliseconds(boundedSetting("WATCH_POLL_MS", 1000, 100, 60000));
}

// The earliest time a drain ends after `after` (the start of the last pass), from the markers
// as the drains read them; a little after the second it ends, so that the pass finds it over.
// An end that the last pass started after has had its pass: a marker that pass could not remove
// (its client's directory gone, the database down) waits for the safety net, not for a pass
// after every pass.
std::optional<steady::time_point> drainDeadline(steady::time_point after) {
    const double wallNow =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const steady::time_point now = steady::now();
    std::optional<steady::time_point> earliest;
    for (const DrainMarkerEntry& m : listDrainMarkers()) {
        int64_t timeout = m.Front || m.Migration ? kMigrationDrainSeconds : kScalingDrainSeconds;
        int64_t end = m.Timestamp > std::numeric_limits<int64_t>::max() - timeout
                          ? std::numeric_limits<int64_t>::max()
                          : m.Timestamp + timeout;
        // Within a year either way, so the clock's arithmetic cannot overflow.
        double in = std::clamp(static_cast<double>(end) - wallNow, -366.0 * 86400, 366.0 * 86400);
        steady::time_point at = now + std::chrono::duration_cast<steady::duration>(
                                          std::chrono::duration<double>(in) + 200ms);
        if (at <= after) continue;
        earliest = earliest ? std::min(*earliest, at) : at;
    }
    return earliest;
}

std::string signalName(int sig) {
    const char* abbrev = ::sigabbrev_np(sig);
    return abbrev ? std::string("SIG") + abbrev : std::to_string(sig);
}

int exitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

double secondsBetween(steady::time_point a, steady::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

class Watcher {
  public:
    Watcher(Config cfg, WatchTiming timing, std::string host, std::chrono::milliseconds pollEvery)
        : cfg_(std::move(cfg)),
          schedule_(timing),
          interval_(timing.Interval),
          feed_(std::move(host), pollEvery, timing.Interval, [this] { return jitter(); }) {}

    int run();

  private:
    void takeNews(const FeedNews& news);
    void startEvents();
    void readEvents();
    void startPass(const PassBatch& batch);
    void reapPass();
    void onSignal(int sig);
    void publish();
    steady::time_point nextWake() const;
    // A fraction in [0, 1) for a back-off's stretch, different on every host.
    double jitter() { return std::uniform_real_distribution<double>(0.0, 1.0)(random_); }

    Config cfg_;
    std::mt19937_64 random_{std::random_device{}()};
    PassSchedule schedule_;
    std::chrono::milliseconds interval_;
    WatchStats stats_;

    ChangeFeed feed_;

    EngineEventStream events_;
    bool eventsConfirmed_ = false;
    bool eventsLost_ = false;
    steady::time_point eventsRetryAt_ = steady::now();
    steady::duration eventsBackoff_ = kFirstRetry;
    std::string lastEventsError_;

    pid_t pass_ = -1;
    int passNumber_ = 0;
    PassBatch running_;
    steady::time_point passStartedAt_{};
    bool stopping_ = false;
};

void Watcher::publish() {
    stats_.Listening = feed_.listening();
    if (Status st = writeWatchMetrics(stats_)) klog("⚠ Не удалось записать метрики: %v", *st);
}

void Watcher::takeNews(const FeedNews& news) {
    auto now = steady::now();
    for (int i = 0; i < news.Changes; ++i) schedule_.add(Trigger::Inventory, now);
    if (news.Reconnect) schedule_.add(Trigger::Reconnect, now);
    if (feed_.listening() != stats_.Listening) publish();
}

void Watcher::startEvents() {
    eventsConfirmed_ = false;
    if (Status st = events_.start()) {
        if (st->text() != lastEventsError_)
            klog("⚠ События Docker недоступны: %v; повтор через %d с", *st,
                 std::chrono::duration_cast<std::chrono::seconds>(eventsBackoff_).count());
        lastEventsError_ = st->text();
        eventsRetryAt_ = steady::now() + eventsBackoff_;
        eventsBackoff_ = std::min<steady::duration>(eventsBackoff_ * 2, kMaxEventsRetry);
        eventsLost_ = true;
    }
}

void Watcher::readEvents() {
    std::vector<EngineEvent> got;
    Status st = events_.read(got);
    auto now = steady::now();
    for (const EngineEvent& e : got)
        schedule_.add(Trigger::Container, now, e.Container + " " + e.Action);
    if (!st) return;
    if (st->text() != lastEventsError_)
        klog("⚠ Поток событий Docker прерван: %v; повтор через %d с", *st,
             std::chrono::duration_cast<std::chrono::seconds>(eventsBackoff_).count());
    lastEventsError_ = st->text();
    eventsRetryAt_ = now + eventsBackoff_;
    eventsBackoff_ = std::min<steady::duration>(eventsBackoff_ * 2, kMaxEventsRetry);
    eventsLost_ = true;
    eventsConfirmed_ = false;
}

void Watcher::startPass(const PassBatch& batch) {
    ++passNumber_;
    if (batch.HeldBack.count() > 0)
        klog(
            "⚠ Контейнеры завершаются снова и снова (проходов по их событиям подряд: %d): "
            "проход по ним не раньше чем через %d с после предыдущего",
            batch.ContainerStreak,
            std::chrono::duration_cast<std::chrono::seconds>(batch.HeldBack).count());
    klog("▶ Проход %d запущен: %s", passNumber_, batch.describe());
    flushLog();
    std::vector<std::string>& env = startEnvironment();
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char name[] = "kvar-main";
    char* argv[] = {name, nullptr};
    pid_t pid = ::fork();
    if (pid == 0) {
        // The pass starts as a scheduler's start would: default signal actions, nothing blocked.
        for (int sig : {SIGTERM, SIGINT, SIGCHLD, SIGPIPE}) ::signal(sig, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve("/proc/self/exe", argv, envp.data());
        std::string msg = strf("exec /proc/self/exe: %s\n", std::string(std::strerror(errno)));
        [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, msg.data(), msg.size());
        ::_exit(127);
    }
    auto now = steady::now();
    if (pid < 0) {
        Error why = Error::fromErrno("fork", "", errno);
        schedule_.passStarted(now);
        schedule_.passEnded(now, true, jitter());
        klog("⚠ Не удалось запустить проход: %v; повтор через %d с", why,
             std::chrono::ceil<std::chrono::seconds>(schedule_.failureBackoff()).count());
        return;
    }
    pass_ = pid;
    running_ = batch;
    passStartedAt_ = now;
    schedule_.passStarted(now);
    ++stats_.Passes[static_cast<size_t>(batch.First)];
}

void Watcher::reapPass() {
    if (pass_ < 0) return;
    int status = 0;
    pid_t r = ::waitpid(pass_, &status, WNOHANG);
    if (r != pass_) return;
    pass_ = -1;
    auto now = steady::now();
    int code = exitCodeOf(status);
    double took = secondsBetween(passStartedAt_, now);
    double latency = secondsBetween(running_.FirstAt, now);
    klog("■ Проход %d завершён: код %d за %.1f с; от первого события %.1f с", passNumber_, code,
         took, latency);
    schedule_.passEnded(now, code != 0, jitter());
    if (code != 0)
        klog("⚠ Проход %d не удался (код %d): повтор через %.1f с", passNumber_, code,
             std::chrono::duration<double>(schedule_.failureBackoff()).count());
    schedule_.setDrainDeadline(drainDeadline(passStartedAt_));
    stats_.LastExitCode = code;
    stats_.LastTriggerToEndSeconds = latency;
    publish();
}

void Watcher::onSignal(int sig) {
    if (sig == SIGCHLD) {
        reapPass();
        return;
    }
    if (stopping_) {
        if (pass_ > 0) {
            klog("Повторный сигнал %s: останавливаю проход %d (PID %d)", signalName(sig),
                 passNumber_, pass_);
            ::kill(pass_, SIGTERM);
        }
        return;
    }
    stopping_ = true;
    if (pass_ > 0)
        klog("Получен сигнал %s: новых проходов не будет, жду завершения прохода %d (PID %d)",
             signalName(sig), passNumber_, pass_);
    else
        klog("Получен сигнал %s: завершаю наблюдение", signalName(sig));
}

steady::time_point Watcher::nextWake() const {
    steady::time_point t = steady::time_point::max();
    if (stopping_) return t;
    if (pass_ < 0) t = schedule_.nextStart();
    t = std::min(t, feed_.nextWake());
    if (!events_.running())
        t = std::min(t, eventsRetryAt_);
    else if (!eventsConfirmed_)
        t = std::min(t, steady::now() + 200ms);
    return t;
}

int Watcher::run() {
    klog(
        "=== Режим наблюдения kvar-main (PID %d): проход при изменении инвентаря, событии "
        "контейнера, окончании drain и не реже раза в %d с ===",
        ::getpid(), std::chrono::duration_cast<std::chrono::seconds>(interval_).count());
    schedule_.add(Trigger::Start, steady::now());
    for (;;) {
        auto now = steady::now();
        if (!stopping_ && feed_.connectDue(now)) {
            // An edited env file reaches the watcher's own connection at its next attempt.
            if (feed_.lost()) cfg_ = readSettings();
            feed_.connect(cfg_, now);
            publish();
        }
        if (!stopping_) takeNews(feed_.onTime(steady::now()));
        if (!stopping_ && !events_.running() && steady::now() >= eventsRetryAt_) startEvents();
        if (events_.running() && !eventsConfirmed_ && events_.confirmed()) {
            eventsConfirmed_ = true;
            eventsBackoff_ = kFirstRetry;
            if (!lastEventsError_.empty()) klog("✓ События Docker снова доступны");
            lastEventsError_.clear();
            // Events lost while the stream was down are taken in by a pass.
            if (eventsLost_) schedule_.add(Trigger::Reconnect, steady::now());
            eventsLost_ = false;
        }
        if (pass_ < 0) {
            if (stopping_) break;
            if (std::optional<PassBatch> batch = schedule_.take(steady::now())) {
                startPass(*batch);
                continue;
            }
        }

        std::vector<pollfd> fds;
        fds.push_back({g_signalPipe[0], POLLIN, 0});
        int listenAt = -1, eventsAt = -1;
        if (feed_.open()) {
            listenAt = static_cast<int>(fds.size());
            fds.push_back({feed_.socket(), POLLIN, 0});
        }
        if (events_.running()) {
            eventsAt = static_cast<int>(fds.size());
            fds.push_back({events_.fd(), POLLIN, 0});
        }
        auto wake = nextWake();
        int timeoutMs = -1;
        if (wake != steady::time_point::max()) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - steady::now());
            timeoutMs = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 3600000));
        }
        flushLog();
        int n = ::poll(fds.data(), fds.size(), timeoutMs);
        if (n < 0 && errno != EINTR) {
            klog("❌ poll: %s", std::string(std::strerror(errno)));
            return 1;
        }
        if (n <= 0) continue;
        if (fds[0].revents & POLLIN) {
            unsigned char sigs[64];
            ssize_t got = ::read(g_signalPipe[0], sigs, sizeof sigs);
            for (ssize_t i = 0; i < got; ++i) onSignal(sigs[i]);
        }
        if (listenAt >= 0 && fds[static_cast<size_t>(listenAt)].revents)
            takeNews(feed_.onReadable(steady::now()));
        if (eventsAt >= 0 && fds[static_cast<size_t>(eventsAt)].revents) readEvents();
    }
    events_.stop();
    feed_.close();
    publish();
    klog("=== Режим наблюдения завершён ===");
    flushLog();
    return 0;
}

}  // namespace

namespace {

constexpr std::string_view kWatchLockPath = "/var/lock/kvar-main-watch.lock";

// One watcher per host: a second would start passes beside the first's, each waiting on the
// other's lock, and double every load on the database. The kernel's lock on the file ends with
// its process however that ends, so a leftover file never stops the next watcher. The
// descriptor is closed on exec: a pass does not hold it. Returns the descriptor, or -1 after
// the refusal's line.
int takeWatchLock() {
    const std::string path = hostPath(std::string(kWatchLockPath));
    std::expected<int, int> fd = createExclusive(path, 0600);
    if (!fd && fd.error() == EEXIST) fd = openExisting(path);
    if (!fd) {
        klog("❌ Не удалось открыть lock файл режима наблюдения %s: %s", path,
             std::string(std::strerror(fd.error())));
        return -1;
    }
    if (::flock(*fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        ::close(*fd);
        if (err == EWOULDBLOCK)
            klog("❌ Режим наблюдения уже запущен на этом хосте: lock файл %s занят", path);
        else
            klog("❌ Не удалось захватить lock файл режима наблюдения %s: %s", path,
                 std::string(std::strerror(err)));
        return -1;
    }
    (void)::ftruncate(*fd, 0);
    (void)writeAll(*fd, std::to_string(::getpid()) + "\n", path);
    return *fd;
}

}  // namespace

int runWatch() {
    snapshotEnvironment();
    int lock = takeWatchLock();
    if (lock < 0) {
        flushLog();
        return 1;
    }
    Config cfg = readSettings();
    WatchTiming timing = readTiming();
    std::chrono::milliseconds pollEvery = readPollEvery();
    // The host name a pass finds its instances by.
    Result<std::string> host = currentHostName();
    if (!host) {
        klog("❌ Ошибка получения hostname: %v", host.error());
        return 1;
    }
    if (Status st = installSignals()) {
        klog("❌ %v", *st);
        return 1;
    }
    Watcher w(std::move(cfg), timing, *host, pollEvery);
    return w.run();
}

}  // namespace kvar
