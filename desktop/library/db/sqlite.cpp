#include "desktop/library/db/sqlite.hpp"

#include "common/text/utf8.hpp"

#include <cstring>

#include <sqlite3.h>

#include <fmt/format.h>

#include <unordered_map>

namespace desktop::library::db {

namespace {

Error error_of(sqlite3* db, int rc) {
    Error e;
    e.code = db ? sqlite3_extended_errcode(db) : rc;
    const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    e.message = msg ? msg : sqlite3_errstr(rc);
    return e;
}

}  // namespace

const char* column_type_name(ColumnType type) {
    switch (type) {
        case ColumnType::Integer: return "Integer";
        case ColumnType::Float: return "Real";
        case ColumnType::Text: return "Text";
        case ColumnType::Blob: return "Blob";
        case ColumnType::Null: return "Null";
    }
    return "Unknown";
}

// ---- Connection ----

// Idle prepared statements by their text. Bounded, so a caller that builds texts on the fly
// cannot grow it without end.
struct StatementCache {
    static constexpr std::size_t kCapacity = 128;
    std::unordered_multimap<std::string, sqlite3_stmt*> idle;
    ~StatementCache() {
        for (auto& [sql, stmt] : idle) sqlite3_finalize(stmt);
    }
};

// What the write-ahead log reported of the connection's last commit, and who is told when the
// main file's part of a commit landed but the commit as a whole failed.
struct CommitWatch {
    // SQLite's own default: a passive checkpoint once a log holds this many frames.
    static constexpr int kAutoCheckpointFrames = 1000;
    bool main_landed = false;
    Connection::PartialCommitHandler handler;
    Connection::AfterBegin after_begin;
    Connection::BeforeCommit before_commit;
    Connection* owner = nullptr;  // follows the connection object when it moves
};

namespace {

// Called for each file in write-ahead-log mode whose commit landed, once the statement that
// committed it (or, after a failed commit, the next one) completes. It does what SQLite's
// default hook does besides noting the main file's commit.
int wal_committed(void* arg, sqlite3* db, const char* schema, int frames) {
    auto* watch = static_cast<CommitWatch*>(arg);
    if (std::strcmp(schema, "main") == 0) watch->main_landed = true;
    if (frames >= CommitWatch::kAutoCheckpointFrames) (void)sqlite3_wal_checkpoint(db, schema);
    return SQLITE_OK;
}

}  // namespace

Connection::Connection(sqlite3* db)
    : db_(db), cache_(std::make_shared<StatementCache>()), watch_(std::make_shared<CommitWatch>()) {
    sqlite3_wal_hook(db_, wal_committed, watch_.get());
    watch_->owner = this;
}

void Connection::set_partial_commit_handler(PartialCommitHandler handler) {
    if (watch_) watch_->handler = std::move(handler);
}

void Connection::set_after_begin(AfterBegin handler) {
    if (watch_) watch_->after_begin = std::move(handler);
}

void Connection::set_before_commit(BeforeCommit handler) {
    if (watch_) watch_->before_commit = std::move(handler);
}

void Connection::note_begin(bool was_in_transaction) {
    if (was_in_transaction || !watch_ || !watch_->after_begin || !in_transaction()) return;
    // A copy: the handler may replace itself.
    AfterBegin after = watch_->after_begin;
    after(*this);
}

Expected<void> Connection::commit() {
    if (watch_ && watch_->before_commit && in_transaction()) {
        BeforeCommit before = watch_->before_commit;
        if (auto ready = before(*this); !ready) return ready;
    }
    return exec("COMMIT");
}

bool Connection::landed_in_part(const Error& error, bool was_in_transaction, bool writes) {
    // Only a statement that ended a transaction, or wrote by itself, commits; a busy commit
    // leaves the transaction open with nothing committed.
    if (!watch_ || !db_ || in_transaction() || !(was_in_transaction || writes)) return false;
    // Each file in write-ahead-log mode commits on its own, the main file first; SQLite reports
    // the files whose commit landed at the next completed statement.
    sqlite3_stmt* flush = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT 1", -1, &flush, nullptr) == SQLITE_OK && flush)
        while (sqlite3_step(flush) == SQLITE_ROW) {
        }
    sqlite3_finalize(flush);
    if (!std::exchange(watch_->main_landed, false)) return false;
    // The main file's readers see the change: it is not undone, and must not be reported as
    // failed. What the other files missed is for the handler to record.
    if (watch_->handler) watch_->handler(*this, error);
    return true;
}

void Connection::set_schema_check(std::string sql, std::string version_sql) {
    drop_schema_check();
    schema_check_sql_ = std::move(sql);
    schema_version_sql_ = std::move(version_sql);
}

void Connection::drop_schema_check() {
    for (sqlite3_stmt** s : {&schema_check_, &schema_version_}) {
        if (*s) sqlite3_finalize(*s);
        *s = nullptr;
    }
    schema_check_sql_.clear();
    schema_version_sql_.clear();
}

namespace {

// Steps a statement of the connection's own to its end; the first column of its first row.
std::optional<std::int64_t> run_own(sqlite3* db, const std::string& sql, sqlite3_stmt*& stmt) {
    if (!stmt && sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        stmt = nullptr;
        return std::nullopt;
    }
    std::optional<std::int64_t> first;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
        if (!first) first = sqlite3_column_int64(stmt, 0);
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) return std::nullopt;
    return first;
}

}  // namespace

std::optional<std::int64_t> Connection::schema_version_now() {
    if (!db_ || schema_version_sql_.empty()) return std::nullopt;
    return run_own(db_, schema_version_sql_, schema_version_);
}

std::optional<std::int64_t> Connection::check_schema() {
    if (!db_ || schema_check_sql_.empty()) return std::nullopt;
    // Read first: a change after it shows as a different version once the compile is done.
    const auto version = schema_version_now();
    // A changed schema is reloaded by SQLite itself while this read runs (it is compiled again),
    // outside of any other compile.
    (void)run_own(db_, schema_check_sql_, schema_check_);
    return version;
}

int Connection::compile(const char* sql, int bytes, sqlite3_stmt** stmt, const char** tail) {
    // Inside a transaction that has read the file, no change can land meanwhile; outside one,
    // another connection's change may land between the check and the compile, which is then
    // made again. Only a statement that writes is at stake: a read runs no trigger.
    constexpr int kAttempts = 5;
    for (int attempt = 1;; ++attempt) {
        const auto before = check_schema();
        const int rc = sqlite3_prepare_v2(db_, sql, bytes, stmt, tail);
        if (rc != SQLITE_OK || !*stmt || !before || sqlite3_stmt_readonly(*stmt) || attempt == kAttempts) return rc;
        if (schema_version_now() == before) return rc;
        sqlite3_finalize(*stmt);
        *stmt = nullptr;
    }
}

void Connection::close() {
    if (db_ && recycler_) {
        Recycler recycler = std::exchange(recycler_, nullptr);
        recycler(std::move(*this));
        return;
    }
    recycler_ = nullptr;
    drop_schema_check();
    // Idle statements go first: a statement still in someone's hands finds the cache gone and
    // finalizes itself, and close_v2 keeps the handle until it has.
    cache_.reset();
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)), watch_(std::move(other.watch_)),
      recycler_(std::exchange(other.recycler_, nullptr)), schema_check_sql_(std::exchange(other.schema_check_sql_, {})),
      schema_version_sql_(std::exchange(other.schema_version_sql_, {})),
      schema_check_(std::exchange(other.schema_check_, nullptr)),
      schema_version_(std::exchange(other.schema_version_, nullptr)) {
    if (watch_) watch_->owner = this;
}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
        cache_ = std::move(other.cache_);
        watch_ = std::move(other.watch_);
        if (watch_) watch_->owner = this;
        recycler_ = std::exchange(other.recycler_, nullptr);
        schema_check_sql_ = std::exchange(other.schema_check_sql_, {});
        schema_version_sql_ = std::exchange(other.schema_version_sql_, {});
        schema_check_ = std::exchange(other.schema_check_, nullptr);
        schema_version_ = std::exchange(other.schema_version_, nullptr);
    }
    return *this;
}

Connection::~Connection() { close(); }

int Connection::held_statements() const {
    if (!db_) return 0;
    int all = 0;
    // A full-text table keeps statements on its shadow tables for as long as the connection is
    // open, reset between uses; it names the schema quoted ('main', 'support'), which no
    // statement of ours does.
    for (sqlite3_stmt* s = sqlite3_next_stmt(db_, nullptr); s; s = sqlite3_next_stmt(db_, s)) {
        if (s == schema_check_ || s == schema_version_) continue;
        const char* sql = sqlite3_sql(s);
        if (sql && (std::strstr(sql, "'main'.") || std::strstr(sql, "'support'.")) && !sqlite3_stmt_busy(s)) continue;
        ++all;
    }
    return all - (cache_ ? static_cast<int>(cache_->idle.size()) : 0);
}

void Connection::clear_callbacks() {
    if (!db_) return;
    sqlite3_commit_hook(db_, nullptr, nullptr);
    sqlite3_rollback_hook(db_, nullptr, nullptr);
    sqlite3_update_hook(db_, nullptr, nullptr);
    sqlite3_set_authorizer(db_, nullptr, nullptr);
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    sqlite3_trace_v2(db_, 0, nullptr, nullptr);
    sqlite3_set_last_insert_rowid(db_, 0);
}

Expected<Connection> Connection::open(const std::filesystem::path& path, OpenOptions options) {
    int flags = options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
    if (options.create && !options.read_only) flags |= SQLITE_OPEN_CREATE;
    if (options.uri) flags |= SQLITE_OPEN_URI;
    flags |= options.no_mutex ? SQLITE_OPEN_NOMUTEX : SQLITE_OPEN_FULLMUTEX;
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, options.vfs);
    if (rc != SQLITE_OK) {
        Error e = error_of(db, rc);
        if (db) sqlite3_close_v2(db);
        return std::unexpected(std::move(e));
    }
    sqlite3_extended_result_codes(db, 1);
    return Connection(db);
}

// Runs each statement of `sql` to its end in turn, stopping at the first failure, as
// sqlite3_exec does; one by one, so that a statement whose commit landed in part is told apart.
Expected<void> Connection::exec(std::string_view sql) {
    const char* tail = sql.data();
    const char* const end = sql.data() + sql.size();
    while (tail < end) {
        sqlite3_stmt* stmt = nullptr;
        const char* next = nullptr;
        int rc = compile(tail, static_cast<int>(end - tail), &stmt, &next);
        if (rc != SQLITE_OK) {
            Error e{sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)};
            sqlite3_finalize(stmt);
            return std::unexpected(std::move(e));
        }
        if (!next || next <= tail) next = end;
        tail = next;
        if (!stmt) continue;  // only blanks or a comment
        const bool was_in_transaction = in_transaction();
        const bool writes = sqlite3_stmt_readonly(stmt) == 0;
        if (watch_) watch_->main_landed = false;
        do rc = sqlite3_step(stmt);
        while (rc == SQLITE_ROW);
        if (rc != SQLITE_DONE) {
            Error e{sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)};
            sqlite3_finalize(stmt);
            if (landed_in_part(e, was_in_transaction, writes)) continue;
            return std::unexpected(std::move(e));
        }
        sqlite3_finalize(stmt);
        note_begin(was_in_transaction);
    }
    return {};
}

Expected<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    int rc = compile(sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        Error e = error_of(db_, rc);
        sqlite3_finalize(stmt);
        return std::unexpected(std::move(e));
    }
    if (!stmt) return std::unexpected(Error{0, "empty statement"});
    return Statement(stmt, db_, watch_);
}

Expected<Statement> Connection::prepare_cached(std::string_view sql) {
    if (!cache_) return prepare(sql);
    auto found = cache_->idle.find(std::string(sql));
    if (found == cache_->idle.end()) {
        auto fresh = prepare(sql);
        if (fresh) fresh->cache_ = cache_;
        return fresh;
    }
    sqlite3_stmt* stmt = found->second;
    cache_->idle.erase(found);
    return Statement(stmt, db_, watch_, cache_);
}

Expected<void> Connection::busy_timeout(int milliseconds) {
    int rc = sqlite3_busy_timeout(db_, milliseconds);
    if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
    return {};
}

bool Connection::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

std::int64_t Connection::total_changes() const { return sqlite3_total_changes64(db_); }

int Connection::changes() const { return sqlite3_changes(db_); }

Error Connection::last_error() const { return error_of(db_, sqlite3_errcode(db_)); }

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), db_(std::exchange(other.db_, nullptr)),
      watch_(std::move(other.watch_)), cache_(std::move(other.cache_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        release();
        stmt_ = std::exchange(other.stmt_, nullptr);
        db_ = std::exchange(other.db_, nullptr);
        watch_ = std::move(other.watch_);
        cache_ = std::move(other.cache_);
    }
    return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
    if (!stmt_) return;
    sqlite3_stmt* stmt = std::exchange(stmt_, nullptr);
    auto cache = cache_.lock();
    cache_.reset();
    // Reset, it holds no read lock and no result; without bindings, its next user starts from
    // nothing this one left.
    if (cache && cache->idle.size() < StatementCache::kCapacity) {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        if (const char* sql = sqlite3_sql(stmt)) {
            cache->idle.emplace(sql, stmt);
            return;
        }
    }
    sqlite3_finalize(stmt);
}

Error Statement::bind_error(int rc) const {
    if (rc == SQLITE_RANGE) {
        return Error{rc, fmt::format("Invalid parameter index: statement has {} parameters",
                                     sqlite3_bind_parameter_count(stmt_))};
    }
    return error_of(db_, rc);
}

Expected<void> Statement::bind(int index, std::string_view value) {
    // SQLite binds NULL for a null pointer; an empty view is still the empty text.
    const char* data = value.data() ? value.data() : "";
    int rc = sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) return std::unexpected(bind_error(rc));
    return {};
}

Expected<void> Statement::bind(int index, std::int64_t value) {
    int rc = sqlite3_bind_int64(stmt_, index, value);
    if (rc != SQLITE_OK) return std::unexpected(bind_error(rc));
    return {};
}

Expected<void> Statement::bind(int index, double value) {
    int rc = sqlite3_bind_double(stmt_, index, value);
    if (rc != SQLITE_OK) return std::unexpected(bind_error(rc));
    return {};
}

Expected<void> Statement::bind(int index, std::nullptr_t) {
    int rc = sqlite3_bind_null(stmt_, index);
    if (rc != SQLITE_OK) return std::unexpected(bind_error(rc));
    return {};
}

Expected<bool> Statement::step() {
    const bool was_in_transaction = sqlite3_get_autocommit(db_) == 0;
    if (sqlite3_stmt_busy(stmt_) == 0)
        if (auto watch = watch_.lock()) watch->main_landed = false;
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) {
        // A statement that opens a transaction (BEGIN) is done at its first step.
        if (!was_in_transaction)
            if (auto watch = watch_.lock(); watch && watch->owner) watch->owner->note_begin(false);
        return false;
    }
    Error e = error_of(db_, rc);
    // Its change stands: the statement is done.
    if (auto watch = watch_.lock(); watch && watch->owner &&
                                    watch->owner->landed_in_part(e, was_in_transaction, sqlite3_stmt_readonly(stmt_) == 0))
        return false;
    return std::unexpected(std::move(e));
}

Expected<void> Statement::run() {
    for (;;) {
        auto more = step();
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
    }
}

void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

ColumnType Statement::column_type(int index) const {
    switch (sqlite3_column_type(stmt_, index)) {
        case SQLITE_INTEGER: return ColumnType::Integer;
        case SQLITE_FLOAT: return ColumnType::Float;
        case SQLITE_TEXT: return ColumnType::Text;
        case SQLITE_BLOB: return ColumnType::Blob;
        default: return ColumnType::Null;
    }
}

std::string Statement::column_name(int index) const {
    const char* name = sqlite3_column_name(stmt_, index);
    return name ? name : "";
}

Error Statement::type_error(int index, const char* wanted) const {
    (void)wanted;
    return Error{0, fmt::format("Invalid column type {} at index: {}, name: {}",
                                column_type_name(column_type(index)), index, column_name(index))};
}

Expected<std::string> Statement::text(int index) const {
    if (column_type(index) != ColumnType::Text) return std::unexpected(type_error(index, "Text"));
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
}

Expected<std::string> Statement::utf8_text(int index) const {
    auto t = text(index);
    if (t && !common::text::valid_utf8(*t))
        return std::unexpected(Error{0, fmt::format("Conversion error from type Text at index: {}, name: {}: not valid "
                                                    "UTF-8",
                                                    index, column_name(index))});
    return t;
}

Expected<std::optional<std::string>> Statement::optional_text(int index) const {
    if (column_type(index) == ColumnType::Null) return std::optional<std::string>{};
    auto t = text(index);
    if (!t) return std::unexpected(t.error());
    return std::optional<std::string>(std::move(*t));
}

Expected<std::int64_t> Statement::integer(int index) const {
    if (column_type(index) != ColumnType::Integer) return std::unexpected(type_error(index, "Integer"));
    return sqlite3_column_int64(stmt_, index);
}

Expected<std::optional<std::int64_t>> Statement::optional_integer(int index) const {
    if (column_type(index) == ColumnType::Null) return std::optional<std::int64_t>{};
    auto v = integer(index);
    if (!v) return std::unexpected(v.error());
    return std::optional<std::int64_t>(*v);
}

std::optional<std::string> Statement::raw_text(int index) const {
    if (column_type(index) == ColumnType::Null) return std::nullopt;
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
}

std::int64_t Statement::column_int64(int index) const { return sqlite3_column_int64(stmt_, index); }

double Statement::column_double(int index) const { return sqlite3_column_double(stmt_, index); }

std::string_view Statement::column_view(int index) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    if (!p) return {};
    return std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
}

// ---- Transaction ----

Transaction::Transaction(Transaction&& other) noexcept
    : connection_(other.connection_), active_(std::exchange(other.active_, false)) {}

Transaction::~Transaction() {
    if (active_) rollback();
}

Expected<Transaction> Transaction::begin(Connection& connection, Begin mode) {
    const char* sql = mode == Begin::Immediate   ? "BEGIN IMMEDIATE"
                      : mode == Begin::Exclusive ? "BEGIN EXCLUSIVE"
                                                 : "BEGIN DEFERRED";
    auto r = connection.exec(sql);
    if (!r) return std::unexpected(r.error());
    return Transaction(connection);
}

Expected<void> Transaction::commit() {
    if (!active_) return std::unexpected(Error{0, "transaction is not active"});
    auto r = connection_->commit();
    if (!r) return r;  // still active: the destructor rolls back
    active_ = false;
    return {};
}

void Transaction::rollback() {
    if (!active_) return;
    active_ = false;
    if (connection_->in_transaction()) (void)connection_->exec("ROLLBACK");
}

Expected<std::int64_t> query_int(Connection& connection, std::string_view sql) {
    auto stmt = connection.prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(Error{0, "Query returned no rows"});
    return stmt->integer(0);
}

}  // namespace desktop::library::db
