/*
 * Runs the inventory queries with bound parameters and turns their rows into records, using the
 * same row readers for the reads of one key and for those of many. Columns are read by position,
 * so the SELECT lists and the index numbers in the readers must change together. A list read for
 * one key fails as a whole on its first unreadable row, while a set read stores that failure under
 * the row's key and carries on with the other keys. Set reads create an entry for each requested
 * key before they look at the rows, so a key without rows is answered too.
 */
#include "inventory/queries.h"

#include <utility>

#include "core/format.h"
#include "inventory/pg_array.h"

namespace kvar {

namespace {

// The trailing newline separates the table name from the WHERE clause that each caller appends.
// Besides readClientInfo, the set reads rely on this order: they take their keys from position 2
// (client_title) and position 4 (waf_instance).
constexpr const char* kClientColumns =
    "SELECT containers_count, kvar_config, client_title, fluent_bit_port, waf_instance\n"
    "FROM client_info\n";

// The decision rests on the message text, which is how PostgreSQL words a missing table or column
// in English. An error worded otherwise gets the general message instead of the hint about a
// changed schema.
bool isSchemaError(const Error& e) {
    return e.text().find("does not exist") != std::string::npos;
}

Error queryError(const std::string& table, const Error& e) {
    if (isSchemaError(e))
        return Error::wrap("ошибка структуры таблицы %s: %w (возможно изменилась схема БД)", table,
                           e);
    return Error::wrap("ошибка выполнения запроса: %w", e);
}

// The errors of the read of one client by title.
Error titleReadError(const Error& e) {
    if (isSchemaError(e))
        return Error::wrap(
            "ошибка структуры таблицы client_info: %w (возможно изменилась схема БД)", e);
    return Error::wrap("ошибка получения данных из client_info: %w", e);
}

// A failed read of the count, the title or the port fails the whole row. A NULL port is not a
// failure and leaves the field empty. A NULL instance becomes an empty string, which
// clientServedHere takes as a client bound to no instance.
Result<ClientInfo> readClientInfo(const Rows& rows, int r) {
    ClientInfo c;
    auto count = rows.int64(r, 0);
    if (!count) return std::unexpected(count.error());
    c.ContainersCount = *count;
    c.KVARConfig = rows.nullableText(r, 1);
    auto title = rows.text(r, 2);
    if (!title) return std::unexpected(title.error());
    c.ClientTitle = *title;
    auto port = rows.nullableInt64(r, 3);
    if (!port) return std::unexpected(port.error());
    c.FluentBitPort = *port;
    c.WAFInstance = rows.nullableText(r, 4).value_or("");
    return c;
}

// Reads one column into a field, stopping at the first failure.
template <typename T>
bool take(Result<T> v, T& into, std::optional<Error>& err) {
    if (!v) {
        err = v.error();
        return false;
    }
    into = std::move(*v);
    return true;
}

// Positions count from 0: l7resourceid is 0, client_title is 10 and fail_timeout is 21. A column
// inserted in the middle shifts each index after it in readAppsSettings, and possibly the key
// position 10 used by getAppsSettingsByClientTitles, so a new column is easiest to add at the end.
constexpr const char* kAppsColumns = R"(SELECT
    l7resourceid, waf_enabled, waf_vendor,
    custom_input_http_ports, custom_input_https_ports,
    custom_output_http_ports, custom_output_https_ports,
    upstream_angie_custom, server_nginx_custom,
    server_angie_custom, client_title,
    upstream_nginx_custom,
    location_angie_custom, location_nginx_custom,
    server_directives_angie_custom, server_directives_nginx_custom,
    sni,
    mode,
    ssl_enabled,
    custom_angie_ssl,
    max_fails,
    fail_timeout
FROM apps_settings
)";

Result<AppsSettings> readAppsSettings(const Rows& rows, int r) {
    AppsSettings a;
    std::optional<Error> err;
    auto text = [&](int col) { return rows.nullableText(r, col); };
    // The && chain stops at the first column that fails, so err holds that column's error and the
    // later ones are not read. The plain text columns are left out of the chain because
    // nullableText gives an optional, with no error to pass on.
    bool ok = take(rows.int64(r, 0), a.L7ResourceID, err) &&
              take(rows.nullableBool(r, 1), a.WAFEnabled, err) &&
              take(rows.int64Array(r, 3), a.CustomInputHTTPPorts, err) &&
              take(rows.int64Array(r, 4), a.CustomInputHTTPSPorts, err) &&
              take(rows.int64Array(r, 5), a.CustomOutputHTTPPorts, err) &&
              take(rows.int64Array(r, 6), a.CustomOutputHTTPSPorts, err) &&
              take(rows.text(r, 10), a.ClientTitle, err) &&
              take(rows.nullableInt64(r, 16), a.SNI, err) &&
              take(rows.nullableBool(r, 18), a.SSLEnabled, err) &&
              take(rows.nullableInt64(r, 20), a.MaxFails, err) &&
              take(rows.nullableInt64(r, 21), a.FailTimeout, err);
    // take fills err whenever it returns false, so err has a value here.
    if (!ok) return std::unexpected(*err);
    a.WAFVendor = text(2);
    a.UpstreamAngieCustom = text(7);
    a.ServerNginxCustom = text(8);
    a.ServerAngieCustom = text(9);
    a.UpstreamNginxCustom = text(11);
    a.LocationAngieCustom = text(12);
    a.LocationNginxCustom = text(13);
    a.ServerDirectivesAngieCustom = text(14);
    a.ServerDirectivesNginxCustom = text(15);
    a.Mode = text(17);
    a.CustomAngieSSL = text(19);
    return a;
}

}  // namespace

Result<std::vector<std::string>> getInstancesByHostname(Database& db, const std::string& hostname) {
    auto rows = db.query("SELECT instance FROM instances_new WHERE hostname = $1 ORDER BY instance",
                         {hostname});
    if (!rows)
        return std::unexpected(
            Error::wrap("ошибка выполнения запроса для hostname %s: %w", hostname, rows.error()));
    std::vector<std::string> out;
    for (int r = 0; r < rows->count(); ++r) {
        auto v = rows->text(r, 0);
        if (!v) return std::unexpected(Error::wrap("ошибка чтения instance: %w", v.error()));
        out.push_back(*v);
    }
    if (out.empty())
        return std::unexpected(Error(strf("instances не найдены для hostname %s", hostname)));
    return out;
}

Result<bool> checkHostBelongsToInstance(Database& db, const std::string& hostname,
                                        const std::string& instance) {
    auto rows =
        db.query("SELECT COUNT(*)\nFROM instances_new\nWHERE hostname = $1 AND instance = $2",
                 {hostname, instance});
    if (!rows)
        return std::unexpected(
            Error::wrap("ошибка проверки принадлежности хоста: %w", rows.error()));
    // COUNT(*) gives one row even when nothing matches, so a result without rows is treated as a
    // failed check and not as a "no".
    if (rows->count() == 0)
        return std::unexpected(
            Error::wrap("ошибка проверки принадлежности хоста: %w", noRowsError()));
    auto n = rows->int64(0, 0);
    if (!n)
        return std::unexpected(Error::wrap("ошибка проверки принадлежности хоста: %w", n.error()));
    return *n > 0;
}

Result<std::vector<ClientInfo>> getClientInfoByInstance(Database& db, const std::string& instance) {
    auto rows = db.query(std::string(kClientColumns) + "WHERE waf_instance = $1", {instance});
    if (!rows) return std::unexpected(queryError("client_info", rows.error()));
    std::vector<ClientInfo> out;
    for (int r = 0; r < rows->count(); ++r) {
        auto c = readClientInfo(*rows, r);
        // One unreadable row discards the rows already collected; the caller gets the complete
        // list or an error.
        if (!c) return std::unexpected(Error::wrap("ошибка сканирования строки: %w", c.error()));
        out.push_back(std::move(*c));
    }
    return out;
}

Result<std::vector<AppsSettings>> getAppsSettingsByClientTitle(Database& db,
                                                               const std::string& clientTitle) {
    auto rows =
        db.query(std::string(kAppsColumns) + "WHERE client_title = $1\nORDER BY l7resourceid ASC",
                 {clientTitle});
    if (!rows) return std::unexpected(queryError("apps_settings", rows.error()));
    std::vector<AppsSettings> out;
    for (int r = 0; r < rows->count(); ++r) {
        auto a = readAppsSettings(*rows, r);
        if (!a) return std::unexpected(Error::wrap("ошибка сканирования строки: %w", a.error()));
        out.push_back(std::move(*a));
    }
    return out;
}

Result<ClientInfo> getClientInfoByClientTitle(Database& db, const std::string& clientTitle) {
    auto rows = db.query(std::string(kClientColumns) + "WHERE client_title = $1", {clientTitle});
    if (!rows) return std::unexpected(titleReadError(rows.error()));
    // Finding nothing is an error here, whereas the list reads return an empty list for it.
    if (rows->count() == 0) return std::unexpected(titleReadError(noRowsError()));
    auto c = readClientInfo(*rows, 0);
    if (!c) return std::unexpected(titleReadError(c.error()));
    return c;
}

// The set forms: one query for all the keys, the rows grouped by key. A row that cannot be read
// fails only its own key's result, the error a query for that key alone would have given.

namespace {

template <typename Row>
void addRow(ByKey<Row>& out, const std::string& key, Result<Row> row) {
    // try_emplace leaves an existing entry alone, so the empty list is used only when the key is
    // not in the map yet.
    auto [it, fresh] = out.try_emplace(key, std::vector<Row>{});
    if (!it->second) return;  // the key failed on an earlier row
    if (!row) {
        // The error replaces the rows gathered so far. If a key's rows read as good, bad, good,
        // the first is lost here and the third is dropped by the check above, leaving the error of
        // the second.
        it->second = std::unexpected(Error::wrap("ошибка сканирования строки: %w", row.error()));
        return;
    }
    it->second->push_back(std::move(*row));
}

}  // namespace

Result<ByKey<ClientInfo>> getClientInfoByInstances(Database& db,
                                                   const std::vector<std::string>& instances) {
    // All keys travel as one bound array, so the statement text is the same for any number of
    // them. An empty list is sent as {} and matches no row.
    auto rows = db.query(std::string(kClientColumns) + "WHERE waf_instance = ANY($1::text[])",
                         {pgTextArrayLiteral(instances)});
    if (!rows) return std::unexpected(queryError("client_info", rows.error()));
    ByKey<ClientInfo> out;
    for (const std::string& instance : instances)
        out.try_emplace(instance, std::vector<ClientInfo>{});
    // The key is taken from the row separately from readClientInfo, so a row that cannot be read
    // still puts its error under the right instance.
    for (int r = 0; r < rows->count(); ++r)
        addRow(out, rows->nullableText(r, 4).value_or(""), readClientInfo(*rows, r));
    return out;
}

std::map<std::string, Result<ClientInfo>> getClientInfoByClientTitles(
    Database& db, const std::vector<std::string>& titles) {
    std::map<std::string, Result<ClientInfo>> out;
    auto rows = db.query(std::string(kClientColumns) + "WHERE client_title = ANY($1::text[])",
                         {pgTextArrayLiteral(titles)});
    // Each title starts out with an error: the query's own if it failed, otherwise the one for no
    // rows. Rows found below replace it, so what is left at the end is the answer for titles that
    // matched nothing.
    for (const std::string& title : titles)
        out.try_emplace(title,
                        std::unexpected(titleReadError(rows ? noRowsError() : rows.error())));
    if (!rows) return out;
    // The first row of a title, as the read of that title alone takes it.
    std::map<std::string, bool> taken;
    for (int r = 0; r < rows->count(); ++r) {
        std::string title = rows->nullableText(r, 2).value_or("");
        if (taken[title]) continue;
        // The title is marked before its row is read. If that first row is unreadable, its error
        // stands and a later readable row does not replace it, just as getClientInfoByClientTitle
        // looks at row 0 alone.
        taken[title] = true;
        auto c = readClientInfo(*rows, r);
        // The title already holds the no-rows error from the loop above; try_emplace would keep
        // it, so the entry has to be overwritten.
        out.insert_or_assign(title, c ? Result<ClientInfo>(std::move(*c))
                                      : std::unexpected(titleReadError(c.error())));
    }
    return out;
}

Result<ByKey<AppsSettings>> getAppsSettingsByClientTitles(Database& db,
                                                          const std::vector<std::string>& titles) {
    // The map sorts the titles itself, so what the result depends on is the ascending l7resourceid
    // within a title: addRow appends rows in the order they arrive.
    auto rows = db.query(std::string(kAppsColumns) +
                             "WHERE client_title = ANY($1::text[])\n"
                             "ORDER BY client_title, l7resourceid ASC",
                         {pgTextArrayLiteral(titles)});
    if (!rows) return std::unexpected(queryError("apps_settings", rows.error()));
    ByKey<AppsSettings> out;
    for (const std::string& title : titles) out.try_emplace(title, std::vector<AppsSettings>{});
    for (int r = 0; r < rows->count(); ++r)
        addRow(out, rows->nullableText(r, 10).value_or(""), readAppsSettings(*rows, r));
    return out;
}

}  // namespace kvar
