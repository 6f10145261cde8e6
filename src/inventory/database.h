#pragma once

#include <libpq-fe.h>

#include <cstdint>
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

// The inventory database handle: one libpq connection, closed when the handle goes.
class Database {
  public:
    using Params = std::vector<std::pair<std::string, std::string>>;

    Database() = default;
    Database(Database&&) noexcept;
    Database& operator=(Database&&) noexcept;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database();

    // Prepares a handle for the given libpq keywords and values. Values are passed to libpq
    // as they are, never spliced into a connection string, so no value can add keywords.
    static Result<Database> open(Params params);

    // Connects (when not yet connected) and checks that the server answers.
    Status ping();

    // Runs a query with positional parameters ($1, $2, ...) bound as text.
    Result<Rows> query(const std::string& sql, const std::vector<std::string>& params = {});

    void close();
    bool isOpen() const { return conn_ != nullptr; }

  private:
    Params params_;
    PGconn* conn_ = nullptr;
};

// The "no rows" error of single-row reads.
Error noRowsError();

}  // namespace kvar
