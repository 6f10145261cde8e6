#include "inventory/database.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>

#include "core/clock.h"
#include "core/format.h"
#include "core/log.h"
#include "inventory/pg_array.h"

namespace kvar {

namespace {

// libpq's messages span lines ("...failed: Connection refused\n\tIs the server running...");
// a log line must stay one line, so inner line breaks become blanks.
std::string oneLine(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\n') {
            out += s[i];
            continue;
        }
        while (i + 1 < s.size() && (s[i + 1] == '\t' || s[i + 1] == ' ')) ++i;
        out += ' ';
    }
    return out;
}

using steady = std::chrono::steady_clock;

// Waits until the answer to what was sent on `conn` has arrived or `until` has passed; returns
// whether it arrived. The wait is a poll of at most a second at a time: when a second passes
// without an answer (a lost connection, a locked table), the lines logged so far go out, so the
// log shows what the pass waits for. An answer within the second costs the same system calls as
// PQexecParams.
bool awaitAnswer(PGconn* conn, steady::time_point until) {
    constexpr int64_t kFlushMs = 1000;
    while (PQisBusy(conn)) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(until - steady::now()).count();
        if (left <= 0) return false;
        pollfd pfd{PQsocket(conn), POLLIN, 0};
        int n = ::poll(&pfd, 1, static_cast<int>(std::min(left, kFlushMs)));
        if (n == 0) {
            flushLog();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A failed poll or read: PQgetResult finds the connection's state and reports it.
        if (n < 0 || !PQconsumeInput(conn)) break;
    }
    return true;
}

// The last result of what was sent, as PQexecParams would give it.
PGresult* lastResult(PGconn* conn) {
    PGresult* last = nullptr;
    while (PGresult* res = PQgetResult(conn)) {
        PQclear(last);
        last = res;
    }
    return last;
}

bool succeeded(PGresult* res) {
    return PQresultStatus(res) == PGRES_TUPLES_OK || PQresultStatus(res) == PGRES_COMMAND_OK;
}

// The answer to the query just sent on `conn`, within `timeout` (scaled by KVAR_TIMEOUT_SCALE).
// Past it the server is asked to cancel the query and its answer is waited for a few seconds
// more; a server that does not give one then has the connection closed, so that nothing waits
// on it. A query stopped this way fails with the time-out whatever the server said after the
// cancel, unless the query itself had succeeded meanwhile. The cancel goes to the server's
// address on a connection of its own, which a pooler in transaction mode passes on too.
Result<PGresult*> awaitResult(PGconn* conn, std::chrono::milliseconds timeout, bool& closeIt) {
    const std::chrono::milliseconds limit = scaledTimeout(timeout);
    if (awaitAnswer(conn, steady::now() + limit)) return lastResult(conn);
    if (PGcancel* cancel = PQgetCancel(conn)) {
        char why[256] = {};
        (void)PQcancel(cancel, why, sizeof why);
        PQfreeCancel(cancel);
    }
    Error timedOut("запрос прерван: превышено время ожидания " + secondsText(limit) + " с");
    if (!awaitAnswer(conn, steady::now() + scaledTimeout(kQueryCancelGrace))) {
        closeIt = true;
        return std::unexpected(timedOut);
    }
    PGresult* res = lastResult(conn);
    if (succeeded(res)) return res;
    PQclear(res);
    // Lost in the meantime: closed here, so that the query is not run again on a new one.
    closeIt = PQstatus(conn) == CONNECTION_BAD;
    return std::unexpected(timedOut);
}

// How long a connection may take: the handle's connect_timeout when it names a positive number
// of seconds, else kConnectTimeout; never for ever (libpq's own wait without one), since a
// server or pooler that takes the connection and then says nothing would hold the pass.
std::chrono::milliseconds connectTimeout(const Database::Params& params) {
    std::chrono::milliseconds t = kConnectTimeout;
    for (const auto& [k, v] : params) {
        int64_t seconds = 0;
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
        if (k == "connect_timeout" && ec == std::errc() && p == v.data() + v.size() &&
            seconds > 0 && seconds <= 86400)
            t = std::chrono::seconds(seconds);
    }
    return scaledTimeout(t);
}

// Carries a connection started with PQconnectStartParams through, as PQconnectdbParams would,
// but for no longer than `timeout`; the error is libpq's or the time-out's.
Status awaitConnection(PGconn* conn, std::chrono::milliseconds timeout) {
    const steady::time_point until = steady::now() + timeout;
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (PQstatus(conn) != CONNECTION_BAD && state != PGRES_POLLING_OK &&
           state != PGRES_POLLING_FAILED) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(until - steady::now()).count();
        if (left <= 0)
            return Error("подключение прервано: превышено время ожидания " + secondsText(timeout) +
                         " с");
        pollfd pfd{PQsocket(conn),
                   static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
        int n = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left, 3600000)));
        // libpq takes its next step only on a ready socket (or a failed poll, whose error it
        // finds): before, a connect still under way would read as done.
        if (n == 0 || (n < 0 && errno == EINTR)) continue;
        state = PQconnectPoll(conn);
    }
    if (PQstatus(conn) != CONNECTION_OK) return Error(oneLine(PQerrorMessage(conn)));
    return std::nullopt;
}

Error resultError(PGresult* res, PGconn* conn) {
    const char* severity = res ? PQresultErrorField(res, PG_DIAG_SEVERITY) : nullptr;
    const char* primary = res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
    if (primary != nullptr) {
        std::string text = std::string(severity ? severity : "ERROR") + ": " + primary;
        if (state != nullptr) text += std::string(" (SQLSTATE ") + state + ")";
        return Error(text);
    }
    return Error(oneLine(conn ? PQerrorMessage(conn) : "нет соединения с БД"));
}

}  // namespace

Error noRowsError() {
    return Error("sql: no rows in result set");
}

std::string Rows::raw(int row, int col) const {
    return std::string(PQgetvalue(res_.get(), row, col),
                       static_cast<size_t>(PQgetlength(res_.get(), row, col)));
}

Error Rows::scanError(int col, const std::string& why) const {
    return Error(strf("sql: Scan error on column index %d, name %q: %s", col,
                      std::string(PQfname(res_.get(), col)), why));
}

Result<std::string> Rows::text(int row, int col) const {
    if (isNull(row, col))
        return std::unexpected(scanError(col, "converting NULL to string is unsupported"));
    return raw(row, col);
}

std::optional<std::string> Rows::nullableText(int row, int col) const {
    if (isNull(row, col)) return std::nullopt;
    return raw(row, col);
}

Result<int64_t> Rows::int64(int row, int col) const {
    if (isNull(row, col))
        return std::unexpected(scanError(col, "converting NULL to int64 is unsupported"));
    std::string s = raw(row, col);
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty())
        return std::unexpected(scanError(col, strf("converting %q to int64: invalid syntax", s)));
    return v;
}

Result<std::optional<int64_t>> Rows::nullableInt64(int row, int col) const {
    if (isNull(row, col)) return std::optional<int64_t>();
    auto v = int64(row, col);
    if (!v) return std::unexpected(v.error());
    return std::optional<int64_t>(*v);
}

Result<std::optional<bool>> Rows::nullableBool(int row, int col) const {
    if (isNull(row, col)) return std::optional<bool>();
    std::string s = raw(row, col);
    if (s == "t" || s == "true") return std::optional<bool>(true);
    if (s == "f" || s == "false") return std::optional<bool>(false);
    return std::unexpected(scanError(col, strf("converting %q to bool: invalid syntax", s)));
}

Result<double> Rows::float64(int row, int col) const {
    if (isNull(row, col))
        return std::unexpected(scanError(col, "converting NULL to float64 is unsupported"));
    std::string s = raw(row, col);
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    if (s.empty() || end != s.c_str() + s.size())
        return std::unexpected(scanError(col, strf("converting %q to float64: invalid syntax", s)));
    return v;
}

Result<std::optional<double>> Rows::nullableFloat64(int row, int col) const {
    if (isNull(row, col)) return std::optional<double>();
    auto v = float64(row, col);
    if (!v) return std::unexpected(v.error());
    return std::optional<double>(*v);
}

Result<std::vector<std::string>> Rows::textArray(int row, int col) const {
    if (isNull(row, col)) return std::vector<std::string>();
    auto v = parsePgTextArray(raw(row, col));
    if (!v) return std::unexpected(scanError(col, v.error().text()));
    return v;
}

Result<std::vector<int64_t>> Rows::int64Array(int row, int col) const {
    if (isNull(row, col)) return std::vector<int64_t>();
    auto v = parsePgInt64Array(raw(row, col));
    if (!v) return std::unexpected(scanError(col, v.error().text()));
    return v;
}

Database::Database(Database&& o) noexcept
    : params_(std::move(o.params_)), conn_(o.conn_), reconnect_(std::move(o.reconnect_)) {
    o.conn_ = nullptr;
}

Database& Database::operator=(Database&& o) noexcept {
    if (this != &o) {
        close();
        params_ = std::move(o.params_);
        conn_ = o.conn_;
        o.conn_ = nullptr;
        reconnect_ = std::move(o.reconnect_);
    }
    return *this;
}

Database::~Database() {
    close();
}

Result<Database> Database::open(Params params) {
    Database db;
    db.params_ = std::move(params);
    return db;
}

Status Database::ping() {
    if (conn_ == nullptr) {
        // A host that does not answer keeps the pass waiting until the connection times out.
        flushLog();
        std::vector<const char*> keys, values;
        for (const auto& [k, v] : params_) {
            keys.push_back(k.c_str());
            values.push_back(v.c_str());
        }
        keys.push_back(nullptr);
        values.push_back(nullptr);
        conn_ = PQconnectStartParams(keys.data(), values.data(), 0);
        if (conn_ == nullptr) return Error("не удалось выделить память для соединения");
        if (Status st = awaitConnection(conn_, connectTimeout(params_))) {
            close();
            return st;
        }
    }
    if (!PQsendQuery(conn_, "SELECT 1")) return resultError(nullptr, conn_);
    Result<Rows> rows = answer();
    if (!rows) return rows.error();
    return std::nullopt;
}

Result<Rows> Database::query(const std::string& sql, const std::vector<std::string>& params) {
    Result<Rows> rows = runQuery(sql, params);
    if (rows || !reconnect_ || !connectionLost()) return rows;
    Result<Database> fresh = reconnect_();
    if (!fresh) return std::unexpected(fresh.error());
    // The new connection replaces the broken one; the way to reconnect stays for later drops.
    close();
    params_ = std::move(fresh->params_);
    conn_ = fresh->conn_;
    fresh->conn_ = nullptr;
    return runQuery(sql, params);
}

Status Database::listen(const std::string& channel) {
    if (conn_ == nullptr) {
        if (Status st = ping()) return st;
    }
    char* quoted = PQescapeIdentifier(conn_, channel.c_str(), channel.size());
    if (quoted == nullptr) return Error(oneLine(PQerrorMessage(conn_)));
    std::string sql = std::string("LISTEN ") + quoted;
    PQfreemem(quoted);
    PGresult* res = PQexec(conn_, sql.c_str());
    Status st;
    if (PQresultStatus(res) != PGRES_COMMAND_OK) st = resultError(res, conn_);
    PQclear(res);
    return st;
}

int Database::socket() const {
    return conn_ == nullptr ? -1 : PQsocket(conn_);
}

Result<std::vector<std::string>> Database::takeNotifications() {
    if (conn_ == nullptr) return std::unexpected(Error("соединение закрыто"));
    if (PQconsumeInput(conn_) == 0 || PQstatus(conn_) == CONNECTION_BAD) {
        Error e(oneLine(PQerrorMessage(conn_)));
        close();
        return std::unexpected(e);
    }
    std::vector<std::string> payloads;
    while (PGnotify* note = PQnotifies(conn_)) {
        payloads.emplace_back(note->extra ? note->extra : "");
        PQfreemem(note);
    }
    return payloads;
}

bool Database::connectionLost() const {
    return conn_ != nullptr && PQstatus(conn_) == CONNECTION_BAD;
}

Result<Rows> Database::runQuery(const std::string& sql, const std::vector<std::string>& params) {
    if (conn_ == nullptr) {
        if (Status st = ping()) return std::unexpected(*st);
    }
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p.c_str());
    if (!PQsendQueryParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                           values.data(), nullptr, nullptr, 0))
        return std::unexpected(resultError(nullptr, conn_));
    return answer();
}

Result<Rows> Database::answer() {
    bool closeIt = false;
    Result<PGresult*> res = awaitResult(conn_, kQueryTimeout, closeIt);
    if (!res) {
        if (closeIt) close();
        return std::unexpected(res.error());
    }
    if (!succeeded(*res)) {
        Error e = resultError(*res, conn_);
        PQclear(*res);
        return std::unexpected(e);
    }
    return Rows(*res);
}

void Database::close() {
    if (conn_ != nullptr) {
        PQfinish(conn_);
        conn_ = nullptr;
    }
}

}  // namespace kvar
