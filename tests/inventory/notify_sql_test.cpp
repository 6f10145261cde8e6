// The optional inventory triggers of examples/notify.sql and their removal, on the real
// PostgreSQL of the test run: what a watcher listening on kvar_inventory receives.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/fs.h"
#include "support/pg_sandbox.h"

namespace kvar {
namespace {

using namespace std::chrono_literals;

std::string exampleSql(const std::string& name) {
    auto text = readFile(std::string(KVAR_SOURCE_DIR) + "/examples/" + name);
    EXPECT_TRUE(text.has_value()) << name;
    return text ? *text : std::string();
}

struct Notification {
    std::string channel, payload;
    int pid = 0;
};

// A libpq session of its own: the watcher's listening side, or a writer.
class Session {
  public:
    explicit Session(const testing::PgSandbox& pg) {
        const std::string h = pg.host(), p = pg.port(), u = pg.user(), pw = pg.password();
        const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
        const char* vals[] = {h.c_str(),  p.c_str(),         u.c_str(),
                              pw.c_str(), pg.name().c_str(), nullptr};
        conn_.reset(PQconnectdbParams(keys, vals, 0));
        EXPECT_EQ(PQstatus(conn_.get()), CONNECTION_OK) << PQerrorMessage(conn_.get());
    }

    // Runs `sql`; returns the first column of its rows.
    std::vector<std::string> exec(const std::string& sql) {
        PGresult* r = PQexec(conn_.get(), sql.c_str());
        ExecStatusType st = PQresultStatus(r);
        EXPECT_TRUE(st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK)
            << PQresultErrorMessage(r) << " in: " << sql;
        std::vector<std::string> rows;
        for (int i = 0; i < PQntuples(r); ++i) rows.emplace_back(PQgetvalue(r, i, 0));
        PQclear(r);
        return rows;
    }

    int pid() const { return PQbackendPID(conn_.get()); }

    // The next notification, or none within `timeout`.
    std::optional<Notification> next(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (PQconsumeInput(conn_.get()) == 0) {
                ADD_FAILURE() << PQerrorMessage(conn_.get());
                return std::nullopt;
            }
            if (PGnotify* n = PQnotifies(conn_.get())) {
                Notification out{n->relname, n->extra, n->be_pid};
                PQfreemem(n);
                return out;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd pfd{PQsocket(conn_.get()), POLLIN, 0};
            ::poll(&pfd, 1, static_cast<int>(left.count()));
        }
    }

  private:
    struct Finish {
        void operator()(PGconn* c) const { PQfinish(c); }
    };
    std::unique_ptr<PGconn, Finish> conn_;
};

// Notifications arrive in commit order, so a marker committed after a change that must not
// notify is the first thing the listener sees: no waiting on a silence.
void expectMarkerNext(Session& listener, Session& writer) {
    writer.exec("NOTIFY kvar_inventory, 'marker'");
    auto n = listener.next(10s);
    ASSERT_TRUE(n.has_value()) << "the marker did not arrive";
    EXPECT_EQ(n->payload, "marker") << "a notification came before the marker";
}

// The one notification that a committed change of `writer` sends, naming `payload`.
void expectInventoryNotification(Session& listener, const Session& writer,
                                 const std::string& payload) {
    auto n = listener.next(10s);
    ASSERT_TRUE(n.has_value()) << "no notification after the commit";
    EXPECT_EQ(n->channel, "kvar_inventory");
    EXPECT_EQ(n->payload, payload);
    EXPECT_EQ(n->pid, writer.pid());
}

// The change table as "scope=version" lines.
std::string changeVersions(Session& s) {
    auto rows = s.exec(
        "SELECT coalesce(string_agg(scope || '=' || version, E'\\n' ORDER BY scope), '') "
        "FROM kvar_inventory_changes");
    return rows.empty() ? "?" : rows.front();
}

// One instance on one host with one client, its two resources and their rows: every table
// has a row that leads to instance i1.
constexpr const char* kSeed =
    "INSERT INTO instances_new VALUES ('h1', 'i1');"
    "INSERT INTO client_info (client_title, waf_instance) VALUES ('c1', 'i1');"
    "INSERT INTO apps_settings (l7resourceid, client_title) VALUES (1, 'c1'), (2, 'c1');"
    "INSERT INTO ips (id) VALUES (1);"
    "INSERT INTO zt_info (sid) VALUES (1);"
    "INSERT INTO manual_info (sid) VALUES (1);";

struct TableCase {
    const char* table;
    const char* key;            // a column an UPDATE can set to itself
    const char* insert;         // another row
    const char* insertPayload;  // what the insert names
    const char* seedPayload;    // what an update or delete of the seeded rows names
};

const TableCase kTables[] = {
    {"instances_new", "hostname", "INSERT INTO instances_new VALUES ('h2', 'i2')",
     "host:h2\ninstance:i2", "host:h1\ninstance:i1"},
    {"client_info", "client_title",
     "INSERT INTO client_info (client_title, waf_instance) VALUES ('c2', 'i2')", "instance:i2",
     "instance:i1"},
    {"apps_settings", "client_title",
     "INSERT INTO apps_settings (l7resourceid, client_title) VALUES (3, 'c1')", "instance:i1",
     "instance:i1"},
    {"ips", "id", "INSERT INTO ips (id) VALUES (2)", "*", "*"},
    {"zt_info", "sid", "INSERT INTO zt_info (sid) VALUES (2)", "instance:i1", "instance:i1"},
    {"manual_info", "sid", "INSERT INTO manual_info (sid) VALUES (2)", "instance:i1",
     "instance:i1"},
};

enum class Change { Insert, Update, Delete, Truncate };

std::string changeSql(const TableCase& t, Change c) {
    const std::string table = t.table;
    switch (c) {
        case Change::Insert:
            return t.insert;
        case Change::Update:
            return "UPDATE " + table + " SET " + t.key + " = " + t.key;
        case Change::Delete:
            return "DELETE FROM " + table;
        case Change::Truncate:
            return "TRUNCATE " + table;
    }
    return {};
}

const char* changeName(Change c) {
    switch (c) {
        case Change::Insert:
            return "Insert";
        case Change::Update:
            return "Update";
        case Change::Delete:
            return "Delete";
        case Change::Truncate:
            return "Truncate";
    }
    return "";
}

// A fresh database with the triggers loaded twice: loading again must change nothing.
class NotifySql {
  protected:
    void load() {
        if (!testing::PgSandbox::available()) GTEST_SKIP() << "no test database";
        pg_.emplace();
        pg_->exec(exampleSql("notify.sql"));
        pg_->exec(exampleSql("notify.sql"));
        pg_->exec(kSeed);
        // The seed's own versions are no part of any case.
        pg_->exec("DELETE FROM kvar_inventory_changes");
    }
    std::optional<testing::PgSandbox> pg_;
};

class NotifySqlTest : public NotifySql, public ::testing::Test {
  protected:
    void SetUp() override { load(); }
};

class NotifySqlChangeTest : public NotifySql,
                            public ::testing::TestWithParam<std::tuple<TableCase, Change>> {
  protected:
    void SetUp() override { load(); }
};

TEST_P(NotifySqlChangeTest, CommitNotifiesItsScopesRollbackDoesNot) {
    const auto& [table, change] = GetParam();
    const std::string sql = changeSql(table, change);
    Session listener(*pg_), writer(*pg_);
    listener.exec("LISTEN kvar_inventory");

    writer.exec("BEGIN");
    writer.exec(sql);
    writer.exec("ROLLBACK");
    expectMarkerNext(listener, writer);
    EXPECT_EQ(changeVersions(writer), "");

    writer.exec(sql);
    const std::string payload = change == Change::Truncate ? "*"
                                : change == Change::Insert ? table.insertPayload
                                                           : table.seedPayload;
    expectInventoryNotification(listener, writer, payload);
    // Each scope named has its row in the change table, bumped once.
    std::string versions = payload;
    for (size_t at = versions.find('\n'); at != std::string::npos; at = versions.find('\n', at + 3))
        versions.insert(at, "=1");
    EXPECT_EQ(changeVersions(writer), versions + "=1");
}

INSTANTIATE_TEST_SUITE_P(Tables, NotifySqlChangeTest,
                         ::testing::Combine(::testing::ValuesIn(kTables),
                                            ::testing::Values(Change::Insert, Change::Update,
                                                              Change::Delete, Change::Truncate)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).table) + "_" +
                                    changeName(std::get<1>(info.param));
                         });

// Every table of the inventory schema carries one trigger per kind of change, after the
// statement; and the cases above cover every table.
TEST_F(NotifySqlTest, EveryInventoryTableOnEveryChange) {
    Session s(*pg_);
    auto tables = s.exec(
        "SELECT relname FROM pg_class WHERE relkind = 'r' "
        "AND relnamespace = 'public'::regnamespace AND relname <> 'kvar_inventory_changes' "
        "ORDER BY 1");
    std::vector<std::string> covered;
    for (const auto& t : kTables) covered.emplace_back(t.table);
    std::sort(covered.begin(), covered.end());
    EXPECT_EQ(tables, covered);

    // tgtype: statement level, after, on INSERT (4), DELETE (8), UPDATE (16) or TRUNCATE (32).
    auto triggers = s.exec(
        "SELECT concat_ws(' ', c.relname, t.tgname, t.tgtype, t.tgenabled, p.proname) "
        "FROM pg_trigger t JOIN pg_class c ON c.oid = t.tgrelid "
        "JOIN pg_proc p ON p.oid = t.tgfoid WHERE NOT t.tgisinternal ORDER BY 1");
    std::vector<std::string> expected;
    for (const auto& t : covered)
        for (const char* kind : {"kvar_inventory_delete 8", "kvar_inventory_insert 4",
                                 "kvar_inventory_truncate 32", "kvar_inventory_update 16"})
            expected.push_back(t + " " + kind + " O kvar_inventory_notify");
    EXPECT_EQ(triggers, expected);
    EXPECT_EQ(s.exec("SELECT count(*)::text FROM pg_proc WHERE proname LIKE 'kvar%'"),
              std::vector<std::string>{"1"});
}

// A transaction that rewrites the rows of one instance statement after statement folds into
// one notification, one pass; the version counts the statements.
TEST_F(NotifySqlTest, OneTransactionOfOneInstanceNotifiesOnce) {
    Session listener(*pg_), writer(*pg_);
    listener.exec("LISTEN kvar_inventory");
    writer.exec("BEGIN");
    writer.exec("UPDATE client_info SET containers_count = 2");
    writer.exec("UPDATE apps_settings SET waf_enabled = true");
    writer.exec("UPDATE manual_info SET aliases = '[]'");
    writer.exec("COMMIT");
    expectInventoryNotification(listener, writer, "instance:i1");
    expectMarkerNext(listener, writer);
    EXPECT_EQ(changeVersions(writer), "instance:i1=3");
}

// What no host reads notifies no one; what may be on any host, or does not fit, names all.
TEST_F(NotifySqlTest, ScopesNoneOrAll) {
    struct Case {
        std::string name, sql, payload;  // an empty payload: no notification
    };
    std::string longNames =
        "INSERT INTO instances_new SELECT 'h9', repeat('x', 100) || n FROM "
        "generate_series(1, 100) n";
    const std::vector<Case> cases = {
        {"update of no row", "UPDATE client_info SET containers_count = 1 WHERE false", ""},
        {"settings of no client",
         "INSERT INTO apps_settings (l7resourceid, client_title) VALUES (7, 'nobody')", ""},
        {"resource of no settings row", "INSERT INTO manual_info (sid) VALUES (7)", ""},
        {"client of no instance", "INSERT INTO client_info (client_title) VALUES ('c0')", ""},
        {"client of an empty instance",
         "INSERT INTO client_info (client_title, waf_instance) VALUES ('c3', '')", "*"},
        {"a name with a line break", "INSERT INTO instances_new VALUES ('h3', E'a\\nb')", "*"},
        {"more than a notification holds", longNames, "*"},
    };
    Session listener(*pg_), writer(*pg_);
    listener.exec("LISTEN kvar_inventory");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writer.exec("DELETE FROM kvar_inventory_changes");
        writer.exec(c.sql);
        if (!c.payload.empty()) expectInventoryNotification(listener, writer, c.payload);
        expectMarkerNext(listener, writer);
        EXPECT_EQ(changeVersions(writer), c.payload.empty() ? "" : c.payload + "=1");
    }
}

// A writer with rights on the inventory only: the triggers bump the change table for it.
TEST_F(NotifySqlTest, WriterNeedsNoRightOnTheChangeTable) {
    Session writer(*pg_);
    const std::string role = "kvar_writer_" + pg_->name();
    writer.exec("CREATE ROLE " + role);
    writer.exec("GRANT UPDATE, SELECT ON client_info TO " + role);
    writer.exec("SET ROLE " + role);
    writer.exec("UPDATE client_info SET containers_count = 3");
    writer.exec("RESET ROLE");
    EXPECT_EQ(changeVersions(writer), "instance:i1=1");
    writer.exec("REVOKE ALL ON client_info FROM " + role);
    writer.exec("DROP ROLE " + role);
}

TEST_F(NotifySqlTest, RemovalLeavesNothingAndStopsTheNotifications) {
    pg_->exec(exampleSql("notify-remove.sql"));
    pg_->exec(exampleSql("notify-remove.sql"));
    Session listener(*pg_), writer(*pg_);
    EXPECT_EQ(writer.exec("SELECT tgname::text FROM pg_trigger WHERE NOT tgisinternal"),
              std::vector<std::string>{});
    EXPECT_EQ(writer.exec("SELECT proname::text FROM pg_proc WHERE proname LIKE 'kvar%'"),
              std::vector<std::string>{});
    EXPECT_EQ(writer.exec("SELECT relname::text FROM pg_class WHERE relname LIKE 'kvar%'"),
              std::vector<std::string>{});

    listener.exec("LISTEN kvar_inventory");
    for (const auto& t : kTables) writer.exec(t.insert);
    expectMarkerNext(listener, writer);

    // On a database that never had the triggers it succeeds as well.
    testing::PgSandbox fresh;
    fresh.exec(exampleSql("notify-remove.sql"));
}

}  // namespace
}  // namespace kvar
