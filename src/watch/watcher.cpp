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
#include "run/host_lock.h"
#include "settings/settings.h"
#include "watch/backoff.h"
#include "watch/change_feed.h"
#include "watch/engine_events.h"
#include "watch/own_executable.h"
#include "watch/own_takedowns.h"
#include "watch/pass_process.h"
#include "watch/pass_schedule.h"
#include "watch/watch_metrics.h"

extern char** environ;

namespace kvar {

namespace {

using steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kFirstRetry = 1s;
constexpr auto kMaxEventsRetry = 60s;
// A pass told to stop (its time-out, a second signal) gets this long before SIGKILL.
constexpr auto kStopGrace = 10s;
// How often an idle watcher looks whether its program file was replaced: one stat.
constexpr auto kFileCheck = 5s;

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

std::chrono::seconds readPassTimeout() {
    constexpr int64_t kDaySeconds = 86400;
    return std::chrono::seconds(boundedSetting("WATCH_PASS_TIMEOUT_SECONDS", 900, 10, kDaySeconds));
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
    Watcher(Config cfg, WatchTiming timing, std::chrono::seconds passTimeout, OwnExecutable self,
            std::string host, std::chrono::milliseconds pollEvery)
        : cfg_(std::move(cfg)),
          schedule_(timing),
          interval_(timing.Interval),
          passTimeout_(passTimeout),
          self_(std::move(self)),
          feed_(std::move(host), pollEvery, timing.Interval, [this] { return jitter(); }) {}

    int run();

  private:
    void takeNews(const FeedNews& news);
    void startEvents();
    void retryEventsLater(steady::time_point now, const char* what, const Error& why);
    void readEvents();
    void startPass(const PassBatch& batch);
    void reapPass();
    void readTakeDowns();
    // SIGTERM to the pass's group now, SIGKILL after the grace if it has not ended by then.
    void stopPass();
    void enforcePassLimits();
    void replaceSelf();
    void onSignal(int sig);
    void publish();
    steady::time_point nextWake() const;
    // A fraction in [0, 1) for a back-off's stretch, different on every host.
    double jitter() { return std::uniform_real_distribution<double>(0.0, 1.0)(random_); }

    Config cfg_;
    std::mt19937_64 random_{std::random_device{}()};
    PassSchedule schedule_;
    std::chrono::milliseconds interval_;
    std::chrono::seconds passTimeout_;
    OwnExecutable self_;
    WatchStats stats_;

    ChangeFeed feed_;

    EngineEventStream events_;
    bool eventsConfirmed_ = false;
    bool eventsLost_ = false;
    steady::time_point eventsRetryAt_ = steady::now();
    // Stretched at random like every other retry, so the hosts of a fleet whose engines came back
    // together do not subscribe in the same second.
    Backoff eventsRetry_{kFirstRetry, kMaxEventsRetry};
    std::string lastEventsError_;

    pid_t pass_ = -1;
    int passNotes_ = -1;  // the running pass's take-down channel
    OwnTakeDowns ownTakeDowns_;
    int passNumber_ = 0;
    PassBatch running_;
    steady::time_point passStartedAt_{};
    bool passTimedOut_ = false;
    std::optional<steady::time_point> passKillAt_;
    steady::time_point nextFileCheck_ = steady::now() + kFileCheck;
    bool stopping_ = false;
};

void Watcher::publish() {
    stats_.Listening = feed_.listening();
    stats_.EngineEvents = eventsConfirmed_;
    if (Status st = writeWatchMetrics(stats_)) klog("⚠ Не удалось записать метрики: %v", *st);
}

void Watcher::takeNews(const FeedNews& news) {
    auto now = steady::now();
    for (int i = 0; i < news.Changes; ++i) schedule_.add(Trigger::Inventory, now);
    if (news.Reconnect) schedule_.add(Trigger::Reconnect, now);
    if (feed_.listening() != stats_.Listening) publish();
}

// The stream is down for `why`: the next subscription after the back-off's step, and one line
// per new reason (`what` says which way it went down).
void Watcher::retryEventsLater(steady::time_point now, const char* what, const Error& why) {
    const std::chrono::milliseconds wait = eventsRetry_.step(jitter());
    if (why.text() != lastEventsError_)
        klog("⚠ %s: %v; повтор через %d с", what, why,
             std::chrono::ceil<std::chrono::seconds>(wait).count());
    lastEventsError_ = why.text();
    eventsRetryAt_ = now + wait;
    eventsLost_ = true;
}

void Watcher::startEvents() {
    eventsConfirmed_ = false;
    if (Status st = events_.start())
        retryEventsLater(steady::now(), "События Docker недоступны", *st);
}

void Watcher::readEvents() {
    std::vector<EngineEvent> got;
    Status st = events_.read(got);
    auto now = steady::now();
    // What the pass said it takes down is in before its events: the note is written before the
    // command runs.
    if (passNotes_ >= 0) readTakeDowns();
    for (const EngineEvent& e : got) {
        if (ownTakeDowns_.owns(e.Container, now)) continue;
        schedule_.add(Trigger::Container, now, e.Container + " " + e.Action);
    }
    if (!st) return;
    retryEventsLater(now, "Поток событий Docker прерван", *st);
    eventsConfirmed_ = false;
    publish();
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
    Result<PassProcess> child = spawnPass(self_.path(), startEnvironment());
    auto now = steady::now();
    if (!child) {
        schedule_.passStarted(now);
        schedule_.passEnded(now, true, jitter());
        klog("⚠ Не удалось запустить проход: %v; повтор через %d с", child.error(),
             std::chrono::ceil<std::chrono::seconds>(schedule_.failureBackoff()).count());
        return;
    }
    pass_ = child->pid;
    passNotes_ = child->notes;
    passTimedOut_ = false;
    passKillAt_.reset();
    running_ = batch;
    passStartedAt_ = now;
    schedule_.passStarted(now);
    ++stats_.Passes[static_cast<size_t>(batch.First)];
}

void Watcher::reapPass() {
    if (pass_ < 0) return;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pass_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != pass_)
        return;
    // Whatever of its group is left once the pass has ended is an orphan of it: a command it
    // did not wait for, one that ignored its SIGTERM. The pass, not yet reaped, keeps the group's
    // number from being reused meanwhile.
    signalPassGroup(pass_, SIGKILL);
    int status = 0;
    while (::waitpid(pass_, &status, 0) < 0 && errno == EINTR) {
    }
    pass_ = -1;
    passKillAt_.reset();
    auto now = steady::now();
    if (passNotes_ >= 0) {
        readTakeDowns();
        if (passNotes_ >= 0) ::close(passNotes_);
        passNotes_ = -1;
    }
    ownTakeDowns_.passEnded(now);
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

void Watcher::readTakeDowns() {
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(passNotes_, buf, sizeof buf);
        if (n > 0) {
            ownTakeDowns_.take(std::string_view(buf, static_cast<size_t>(n)));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // The pass has ended: nothing more comes, and a closed end would wake every poll.
        if (n == 0) {
            ::close(passNotes_);
            passNotes_ = -1;
        }
        return;
    }
}

void Watcher::stopPass() {
    signalPassGroup(pass_, SIGTERM);
    if (!passKillAt_) passKillAt_ = steady::now() + kStopGrace;
}

void Watcher::enforcePassLimits() {
    if (pass_ < 0) return;
    auto now = steady::now();
    if (!passTimedOut_ && now - passStartedAt_ >= passTimeout_) {
        passTimedOut_ = true;
        klog(
            "⏱ Проход %d идёт дольше %d с (WATCH_PASS_TIMEOUT_SECONDS): SIGTERM его группе "
            "процессов (PID %d)",
            passNumber_, passTimeout_.count(), pass_);
        stopPass();
    }
    if (passKillAt_ && now >= *passKillAt_) {
        klog(
            "⚠ Проход %d не завершился за %d с после SIGTERM: SIGKILL его группе процессов "
            "(PID %d)",
            passNumber_, std::chrono::duration_cast<std::chrono::seconds>(kStopGrace).count(),
            pass_);
        signalPassGroup(pass_, SIGKILL);
        passKillAt_ = steady::time_point::max();
    }
}

// Once no pass runs: the new file at the watcher's own path takes the watcher's place, with the
// same process, command line and start environment. The watch lock is closed on exec and taken
// again first thing by the new image, as at any start: that works with any release at the path,
// and should another watcher take the lock in between, the new image refuses, so there is still
// one watcher on the host.
void Watcher::replaceSelf() {
    klog("↻ Файл программы %s заменён: наблюдение продолжается новым файлом (exec, PID %d)",
         self_.path(), ::getpid());
    events_.stop();
    feed_.close();
    eventsConfirmed_ = false;
    publish();
    flushLog();
    std::vector<std::string> args = self_.argv();
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string>& env = startEnvironment();
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(self_.path().c_str(), argv.data(), envp.data());
    int err = errno;
    self_.execFailed();
    klog("⚠ Не удалось запустить новый файл программы %s: %s; наблюдение продолжается прежним",
         self_.path(), std::string(std::strerror(err)));
    // The connections closed for the exec come back as after any loss (the feed reconnects as
    // soon as it is closed).
    eventsLost_ = true;
    eventsRetryAt_ = steady::now();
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
            stopPass();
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
    if (pass_ > 0) {
        if (!passTimedOut_) t = passStartedAt_ + passTimeout_;
        if (passKillAt_) t = std::min(t, *passKillAt_);
    }
    if (stopping_) return t;
    if (pass_ < 0) t = std::min({t, schedule_.nextStart(), nextFileCheck_});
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
        if (events_.running() && !eventsConfirmed_) events_.checkEngine();
        if (events_.running() && !eventsConfirmed_ && events_.confirmed()) {
            eventsConfirmed_ = true;
            eventsRetry_.reset();
            if (!lastEventsError_.empty()) klog("✓ События Docker снова доступны");
            lastEventsError_.clear();
            // Events lost while the stream was down are taken in by a pass.
            if (eventsLost_) schedule_.add(Trigger::Reconnect, steady::now());
            eventsLost_ = false;
            publish();
        }
        enforcePassLimits();
        if (pass_ < 0) {
            if (stopping_) break;
            if (std::optional<PassBatch> batch = schedule_.take(steady::now())) {
                // The new image's first pass stands for this one.
                if (self_.replaced()) replaceSelf();
                startPass(*batch);
                continue;
            }
            // Idle: an upgrade need not wait for the next trigger, the new image's first pass
            // runs at once.
            if (steady::now() >= nextFileCheck_) {
                nextFileCheck_ = steady::now() + kFileCheck;
                if (self_.replaced()) replaceSelf();
            }
        }

        std::vector<pollfd> fds;
        fds.push_back({g_signalPipe[0], POLLIN, 0});
        int listenAt = -1, eventsAt = -1, notesAt = -1;
        if (passNotes_ >= 0) {
            notesAt = static_cast<int>(fds.size());
            fds.push_back({passNotes_, POLLIN, 0});
        }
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
        if (notesAt >= 0 && fds[static_cast<size_t>(notesAt)].revents && passNotes_ >= 0)
            readTakeDowns();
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
    LockFile lock = takeLockFile(path);
    switch (lock.outcome) {
        case LockOutcome::Locked:
            return lock.fd;
        case LockOutcome::Held:
            klog("❌ Режим наблюдения уже запущен на этом хосте: lock файл %s занят", path);
            return -1;
        case LockOutcome::Failed:
            if (lock.step == "flock")
                klog("❌ Не удалось захватить lock файл режима наблюдения %s: %s", path,
                     std::string(std::strerror(lock.err)));
            else
                klog("❌ Не удалось открыть lock файл режима наблюдения %s: %s", path,
                     lock.step.empty() ? std::string("не обычный файл")
                                       : std::string(std::strerror(lock.err)));
            return -1;
        case LockOutcome::Replaced:
            break;
    }
    klog(
        "❌ Не удалось открыть lock файл режима наблюдения %s: файл снова и снова заменяется "
        "другим процессом",
        path);
    return -1;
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
    std::chrono::seconds passTimeout = readPassTimeout();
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
    Watcher w(std::move(cfg), timing, passTimeout, OwnExecutable::resolve(), *host, pollEvery);
    return w.run();
}

}  // namespace kvar
