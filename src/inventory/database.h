#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace kvar {

// The rows of one query, read in PostgreSQL's text form. Readers name the column in their
// errors the way a row scan reports them.
class Rows {
  public:
    explicit Rows(PGresult* res) : res_(res, &PQclear) {}

    int count() const { return PQntuples(res_.get()); }
    int columns() const { return PQnfields(res_.get()); }
    bool isNull(int row, int col) const { return PQgetisnull(res_.get(), row, col) != 0; }
    std::string raw(int row, int col) const;

    Result<std::string> text(int row, int col) const;  // NULL fails
    std::optional<std::string> nullableText(int row, int col) const;
    Result<int64_t> int64(int row, int col) const;  // NULL fails
    Result<std::optional<int64_t>> nullableInt64(int row, int col) const;
    Result<std::optional<bool>> nullableBool(int row, int col) const;
    Result<double> float64(int row, int col) const;  // NULL fails
    Result<std::optional<double>> nullableFloat64(int row, int col) const;
    // Arrays: NULL gives an empty list; a NULL element fails.
    Result<std::vector<std::string>> textArray(int row, int col) const;
    Result<std::vector<int64_t>> int64Array(int row, int col) const;

  private:
    Error scanError(int col, const std::string& why) const;
    std::shared_ptr<PGresult> res_;
};

// What a query may take, a wait for a lock included: a locked table or a hung server must not
// hold the pass. Scaled by KVAR_TIMEOUT_SCALE.
inline constexpr std::chrono::milliseconds kQueryTimeout = std::chrono::seconds(30);

// What a new connection may take, unless its connect_timeout says otherwise: a server or a
// pooler that takes the connection and then never answers must not hold the pass. Scaled by
// KVAR_TIMEOUT_SCALE.
inline constexpr std::chrono::milliseconds kConnectTimeout = std::chrono::seconds(10);

// After a timed-out query's cancel, how long the server has to answer before the connection is
// closed.
inline constexpr std::chrono::milliseconds kQueryCancelGrace = std::chrono::seconds(5);

// The inventory database handle: one libpq connection, closed when the handle goes. A handle
// given a way to reconnect survives a dropped connection (a database restart, a fail-over, an
// idle-connection killer): see query().
class Database {
  public:
    using Params = std::vector<std::pair<std::string, std::string>>;
    // Makes a new connected handle, or says why it could not.
    using Reconnect = std::function<Result<Database>()>;

    Database() = default;
    Database(Database&&) noexcept;
    Database& operator=(Database&&) noexcept;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database();

    // Prepares a handle for the given libpq keywords and values. Values are passed to libpq
    // as they are, never spliced into a connection string, so no value can add keywords.
    // It only keeps the parameters and never fails today: nothing is checked or connected until
    // ping() or the first query(), which report a bad parameter or an unreachable server. The
    // result type keeps the callers' open-then-ping steps, each with its own error line.
    static Result<Database> open(Params params);

    // Connects (when not yet connected, within the connect time-out) and checks that the server
    // answers (within the query time-out).
    Status ping();

    // Runs a query with positional parameters ($1, $2, ...) bound as text. When it fails
    // because the connection is gone and a way to reconnect was set, this handle reconnects once
    // and runs the query again; the error of the reconnect, or of the second attempt, is
    // returned then. Every query of this program only reads, so running one again is harmless.
    // A query still unanswered at kQueryTimeout is cancelled and fails with "запрос прерван:
    // превышено время ожидания N с", never run again; the connection stays for the next query,
    // or is closed when the server did not answer the cancel (the next query connects afresh).
    Result<Rows> query(const std::string& sql, const std::vector<std::string>& params = {});

    // How query() reconnects after a dropped connection; without one it does not.
    void setReconnect(Reconnect reconnect) { reconnect_ = std::move(reconnect); }

    void close();
    bool isOpen() const { return conn_ != nullptr; }

    // Asynchronous notifications, for a connection that only waits: LISTEN on the channel (the
    // name quoted as an identifier), the socket to wait on (-1 when not connected), and the
    // payloads of the notifications that arrived since the last call. An error means the
    // connection is gone; the handle is closed then.
    Status listen(const std::string& channel);
    int socket() const;
    Result<std::vector<std::string>> takeNotifications();

  private:
    Result<Rows> runQuery(const std::string& sql, const std::vector<std::string>& params);
    // The answer to what was just sent, within the query time-out.
    Result<Rows> answer();
    // Whether the server connection is gone (the query failed on a broken connection).
    bool connectionLost() const;

    Params params_;
    PGconn* conn_ = nullptr;
    Reconnect reconnect_;
};

// The "no rows" error of single-row reads.
Error noRowsError();

}  // namespace kvar
