#pragma once
// A small RAII layer over the SQLite C API: connections, prepared statements with typed
// bindings and column reads, and transactions that roll back unless committed. Nothing here
// throws; every failure is a value carrying SQLite's own message.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace desktop::library::db {

struct Error {
    int code = 0;          // SQLite result code (extended where available); 0 for wrapper errors
    std::string message;   // the text shown to callers
};

template <class T>
using Expected = std::expected<T, Error>;

class Statement;
struct StatementCache;
struct CommitWatch;

// Open flags beyond read-write-create.
struct OpenOptions {
    bool create = true;
    bool read_only = false;
    bool uri = true;
    bool no_mutex = true;  // one connection, one thread at a time
    const char* vfs = nullptr;  // a registered SQLite file system by name; null for the default
};

class Connection {
public:
    Connection() = default;
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    static Expected<Connection> open(const std::filesystem::path& path, OpenOptions options = {});

    // Runs a batch of statements; stops at the first failing one.
    Expected<void> exec(std::string_view sql);
    Expected<Statement> prepare(std::string_view sql);
    // The same, from the connection's idle statements of that text when there is one: a
    // statement that is run for every operation of a job is compiled once. It comes reset and
    // without bindings, as a freshly prepared one, and goes back when it is destroyed.
    Expected<Statement> prepare_cached(std::string_view sql);
    Expected<void> busy_timeout(int milliseconds);

    // Ends the open transaction. The files attached in write-ahead-log mode commit one by one,
    // the main file first, so a commit can fail after the main file's part landed: that
    // transaction stands, is answered as committed, and the handler is told (with the error the
    // other files' part met) so that it can record what they missed. A change made outside a
    // transaction commits by itself and is answered the same way, whether run by `exec` or by a
    // `Statement`.
    Expected<void> commit();
    using PartialCommitHandler = std::function<void(Connection&, const Error&)>;
    void set_partial_commit_handler(PartialCommitHandler handler);
    // Told as a statement (BEGIN) opens a transaction, once it has; a statement that writes by
    // itself opens none.
    using AfterBegin = std::function<void(Connection&)>;
    void set_after_begin(AfterBegin handler);
    // Runs inside the open transaction as `commit` ends it; a failure is the commit's answer, and
    // the transaction stays open for the caller to roll back.
    using BeforeCommit = std::function<Expected<void>(Connection&)>;
    void set_before_commit(BeforeCommit handler);

    // A read run before each statement is compiled, so that the statement is compiled against
    // the attached files' schemas as they are now. SQLite notices another connection's schema
    // change only when a statement runs; if the first to notice is one a virtual table runs while
    // it is connected in the middle of a compile, the schemas (TEMP triggers included) are
    // reloaded under that compile, which then goes on without some of the triggers and runs as if
    // they did not exist. The read must name a table of each file whose schema may change;
    // `version_sql` reads that file's schema version, so that a change landing between the read
    // and the end of a compile is seen and the statement compiled again.
    void set_schema_check(std::string sql, std::string version_sql);

    // Where the handle goes when this object lets go of it: closed, unless a recycler takes it
    // (a pool of idle connections). The recycler receives the connection without one.
    using Recycler = std::function<void(Connection&&)>;
    void set_recycler(Recycler recycler) { recycler_ = std::move(recycler); }
    // Statements of this connection still in someone's hands (idle cached ones not counted).
    int held_statements() const;
    // Drops what a user may have hung on the handle (hooks, authorizer, progress handler,
    // tracing) and forgets the last inserted row id, as a freshly opened handle has none.
    void clear_callbacks();

    bool is_open() const { return db_ != nullptr; }
    // True while a transaction is open (the connection is not in autocommit mode).
    bool in_transaction() const;
    std::int64_t total_changes() const;
    int changes() const;
    sqlite3* handle() const { return db_; }
    // The connection's current error as a value.
    Error last_error() const;

private:
    friend class Statement;
    explicit Connection(sqlite3* db);
    void close();
    // After a statement failed: true when it ended a commit whose main file's part landed
    // (the handler has then been told), so that the failure is no failure of the change.
    bool landed_in_part(const Error& error, bool was_in_transaction, bool writes);
    // After a statement succeeded that ran outside a transaction: tells the begin handler when
    // the statement opened one.
    void note_begin(bool was_in_transaction);
    // Runs the schema check, when there is one, and answers the schema version it read before;
    // its failures are left to the statement that follows.
    std::optional<std::int64_t> check_schema();
    std::optional<std::int64_t> schema_version_now();
    // Compiles one statement after the schema check (see set_schema_check).
    int compile(const char* sql, int bytes, sqlite3_stmt** stmt, const char** tail);
    void drop_schema_check();
    sqlite3* db_ = nullptr;
    std::shared_ptr<StatementCache> cache_;
    std::shared_ptr<CommitWatch> watch_;
    Recycler recycler_;
    std::string schema_check_sql_;
    std::string schema_version_sql_;
    sqlite3_stmt* schema_check_ = nullptr;
    sqlite3_stmt* schema_version_ = nullptr;
};

enum class ColumnType { Integer, Float, Text, Blob, Null };

class Statement {
public:
    Statement() = default;
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters are numbered from 1.
    Expected<void> bind(int index, std::string_view value);
    Expected<void> bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    Expected<void> bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
    Expected<void> bind(int index, std::int64_t value);
    Expected<void> bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Expected<void> bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
    Expected<void> bind(int index, double value);
    Expected<void> bind(int index, std::nullptr_t);
    Expected<void> bind(int index, std::nullopt_t) { return bind(index, nullptr); }
    template <class T>
    Expected<void> bind(int index, const std::optional<T>& value) {
        if (!value) return bind(index, nullptr);
        return bind(index, *value);
    }

    // Binds each argument to ?1, ?2, ... in order.
    template <class... Args>
    Expected<void> bind_all(const Args&... args) {
        int index = 0;
        Expected<void> result{};
        ((result ? (result = bind(++index, args), 0) : 0), ...);
        return result;
    }

    // Advances: true when a row is available, false when done.
    Expected<bool> step();
    // Steps until done, ignoring rows.
    Expected<void> run();
    void reset();

    int column_count() const;
    ColumnType column_type(int index) const;
    std::string column_name(int index) const;
    bool is_null(int index) const { return column_type(index) == ColumnType::Null; }

    // Typed reads (index from 0). The required forms fail on NULL or a wrong storage class
    // with a message naming the column.
    Expected<std::string> text(int index) const;
    // Text that must also be valid UTF-8, as a reader that hands it on as a string needs.
    Expected<std::string> utf8_text(int index) const;
    Expected<std::optional<std::string>> optional_text(int index) const;
    Expected<std::int64_t> integer(int index) const;
    Expected<std::optional<std::int64_t>> optional_integer(int index) const;
    // Reads whatever is stored as text (numbers are converted), NULL as empty optional.
    std::optional<std::string> raw_text(int index) const;
    // Unchecked reads for hot loops; the view lives until the next step or reset.
    std::int64_t column_int64(int index) const;
    double column_double(int index) const;
    std::string_view column_view(int index) const;

    sqlite3_stmt* handle() const { return stmt_; }

private:
    friend class Connection;
    Statement(sqlite3_stmt* stmt, sqlite3* db, std::weak_ptr<CommitWatch> watch,
              std::weak_ptr<StatementCache> cache = {})
        : stmt_(stmt), db_(db), watch_(std::move(watch)), cache_(std::move(cache)) {}
    void release();
    Error bind_error(int rc) const;
    Error type_error(int index, const char* wanted) const;
    sqlite3_stmt* stmt_ = nullptr;
    sqlite3* db_ = nullptr;
    std::weak_ptr<CommitWatch> watch_;     // the connection's
    std::weak_ptr<StatementCache> cache_;  // where a cached statement goes back to
};

enum class Begin { Deferred, Immediate, Exclusive };

// A transaction that rolls back on destruction unless committed.
class Transaction {
public:
    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    static Expected<Transaction> begin(Connection& connection, Begin mode = Begin::Deferred);
    Expected<void> commit();
    // Rolls back when the connection is still inside a transaction; a failing rollback is
    // ignored (the caller reports the failure that caused it).
    void rollback();
    bool active() const { return active_; }

private:
    explicit Transaction(Connection& connection) : connection_(&connection), active_(true) {}
    Connection* connection_ = nullptr;
    bool active_ = false;
};

// Convenience for one-row queries: the first row's first column as integer.
Expected<std::int64_t> query_int(Connection& connection, std::string_view sql);

// The storage-class name used in read errors ("Null", "Integer", ...).
const char* column_type_name(ColumnType type);

}  // namespace desktop::library::db
