#include "desktop/library/companion.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <chrono>
#include <optional>
#include <set>
#include <vector>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <sqlite3.h>

#include "desktop/library/import_support.hpp"
#include "desktop/library/listing_support.hpp"
#include "desktop/library/log.hpp"
#include "desktop/library/migrations.hpp"

namespace desktop::library::companion {

namespace {

// Raised whenever the companion's tables change shape, so a companion written by another
// release is built again rather than read.
constexpr int kLayout = 2;

// The account file's tables whose last row id the fingerprint holds, with its column for each,
// and whether an update of one of their rows changes figures of the companion that every open
// keeps (the listing's, the engine's lookups). The engine's per-job figures are built again at
// each first open; of an operation, only the columns the lookups hold count, which the import
// part's triggers note themselves.
struct Followed {
    const char* table;
    const char* column;
    bool kept_on_update;
};
constexpr Followed kFollowed[] = {
    {"items", "items", true},
    {"item_collections", "memberships", true},
    {"item_files", "files", true},
    {"sync_queue", "operations", false},
    {"zotero_job_work", "links", true},
    {"zotero_work_dependencies", "dependencies", true},
    {"zotero_import_jobs", "jobs", false},
};

// Per connection, a count of the changes its writes made, in place, to figures every open keeps:
// the transaction that moves it and not the fingerprint moves the fingerprint as it commits (see
// move_fingerprint). An insert needs no count: it moves its table's last row id.
constexpr const char* kKeptChanges = "companion_kept";
constexpr const char* kNoteKeptChange = "UPDATE companion_kept SET changes=changes+1;";

// Without a row id, so that making its row leaves the connection's last inserted row id as a
// fresh connection has it.
std::string kept_changes_table() {
    return fmt::format("CREATE TEMP TABLE IF NOT EXISTS {0}(id INTEGER PRIMARY KEY CHECK(id=1),changes INTEGER NOT "
                       "NULL) WITHOUT ROWID;INSERT OR IGNORE INTO temp.{0}(id,changes) VALUES(1,0);",
                       kKeptChanges);
}

constexpr const char* kRevisionKey = "library_cache_revision";

// Whether the account file holds every table the triggers follow.
Result<bool> holds_followed_tables(db::Connection& connection) {
    static const std::string sql = [] {
        std::string names;
        for (const auto& table : followed_tables()) names += fmt::format("{}'{}'", names.empty() ? "" : ",", table);
        return fmt::format("SELECT COUNT(*) FROM main.sqlite_master WHERE type='table' AND name IN({})", names);
    }();
    return LIB_TRY(db::query_int(connection, sql)) == static_cast<std::int64_t>(followed_tables().size());
}

std::string state_table() {
    std::string columns;
    for (const auto& f : kFollowed) columns += fmt::format(",{} INTEGER", f.column);
    return fmt::format(
        "CREATE TABLE IF NOT EXISTS support.companion_state(id INTEGER PRIMARY KEY CHECK(id=1),layout INTEGER NOT NULL,"
        "file TEXT,schema_version INTEGER,revision TEXT{},stale INTEGER NOT NULL,writes INTEGER NOT NULL DEFAULT 0);",
        columns);
}

// The fingerprint's columns as the account file has them now.
std::string fingerprint_now() {
    std::string out = fmt::format("revision=(SELECT value FROM main.app_meta WHERE key='{}')", kRevisionKey);
    for (const auto& f : kFollowed)
        out += fmt::format(",{}=(SELECT COALESCE(max(rowid),0) FROM main.{})", f.column, f.table);
    return out;
}

// The test that the stored fingerprint describes the account file as it is now.
// The columns are read from `state`, the companion_state table of the companion tested.
std::string fingerprint_matches(std::string_view state = "companion_state") {
    std::string out = fmt::format(
        "{0}.stale=0 AND {0}.layout={1} AND {0}.revision IS (SELECT value FROM main.app_meta WHERE key='{2}')", state,
        kLayout, kRevisionKey);
    for (const auto& f : kFollowed)
        out += fmt::format(" AND {}.{}=(SELECT COALESCE(max(rowid),0) FROM main.{})", state, f.column, f.table);
    return out;
}

// Each of this connection's writes moves the fingerprint with the account file, but only from
// the value it had just before the write: when that was not the stored one, someone else wrote
// in between, and the companion is stale until it is built again. Every row this program writes
// to a followed table also counts in `writes`, updates included, which move no fingerprint: a
// build computed from an older snapshot is swapped in only while the count is still the one it
// saw. A row given another row id (see move_fingerprint) moves its table's last row id.
std::string fingerprint_triggers() {
    std::string out;
    for (const auto& f : kFollowed) {
        out += fmt::format(
            "CREATE TEMP TRIGGER IF NOT EXISTS companion_{0}_insert AFTER INSERT ON main.{0} BEGIN UPDATE "
            "companion_state SET stale=stale OR {1} IS NOT COALESCE((SELECT rowid FROM main.{0} WHERE rowid<>new.rowid "
            "ORDER BY rowid DESC LIMIT 1),0),{1}=(SELECT COALESCE(max(rowid),0) FROM main.{0}),writes=writes+1; END;",
            f.table, f.column);
        out += fmt::format(
            "CREATE TEMP TRIGGER IF NOT EXISTS companion_{0}_delete AFTER DELETE ON main.{0} BEGIN {2}UPDATE "
            "companion_state SET stale=stale OR {1} IS NOT max(old.rowid,(SELECT COALESCE(max(rowid),0) FROM "
            "main.{0})),{1}=(SELECT COALESCE(max(rowid),0) FROM main.{0}),writes=writes+1; END;",
            f.table, f.column, kNoteKeptChange);
        out += fmt::format(
            "CREATE TEMP TRIGGER IF NOT EXISTS companion_{0}_update AFTER UPDATE ON main.{0} BEGIN {1}UPDATE "
            "companion_state SET writes=writes+1; END;",
            f.table, f.kept_on_update ? kNoteKeptChange : "");
        out += fmt::format(
            "CREATE TEMP TRIGGER IF NOT EXISTS companion_{0}_move AFTER UPDATE ON main.{0} WHEN old.rowid IS NOT "
            "new.rowid BEGIN UPDATE companion_state SET stale=stale OR {1} IS NOT max(old.rowid,COALESCE((SELECT "
            "rowid FROM main.{0} WHERE rowid<>new.rowid ORDER BY rowid DESC LIMIT 1),0)),{1}=(SELECT "
            "COALESCE(max(rowid),0) FROM main.{0}); END;",
            f.table, f.column);
    }
    out += fmt::format(
        "CREATE TEMP TRIGGER IF NOT EXISTS companion_revision_insert AFTER INSERT ON main.app_meta WHEN new.key='{0}' "
        "BEGIN UPDATE companion_state SET stale=stale OR revision IS NOT NULL,revision=new.value,writes=writes+1; END;"
        "CREATE TEMP TRIGGER IF NOT EXISTS companion_revision_update AFTER UPDATE ON main.app_meta WHEN new.key='{0}' OR "
        "old.key='{0}' BEGIN UPDATE companion_state SET stale=stale OR revision IS NOT (CASE WHEN old.key='{0}' THEN "
        "old.value END),revision=(SELECT value FROM main.app_meta WHERE key='{0}'),writes=writes+1; END;"
        "CREATE TEMP TRIGGER IF NOT EXISTS companion_revision_delete AFTER DELETE ON main.app_meta WHEN old.key='{0}' "
        "BEGIN UPDATE companion_state SET stale=stale OR revision IS NOT old.value,revision=NULL,writes=writes+1; END;",
        kRevisionKey);
    return out;
}

// ---- every commit of ours that changes kept figures moves the fingerprint ----
//
// A transaction of this connection that changes figures every open keeps but leaves the
// fingerprint as it found it (an edit in place: a server record rewritten, a document marked
// synced, a membership sent) would be lost unseen if the companion's part of its commit were:
// the next open would find the stored fingerprint still matching the account file. So before
// such a transaction commits, it moves the last row of a followed table to the next row id,
// which moves that table's column of the fingerprint past the value both files held. The
// account file then carries the evidence of each such commit of ours in its own part of the
// commit, whichever part a crash keeps.

// The connection's count of kept changes and the fingerprint, as the companion holds it.
std::string kept_changes_and_fingerprint_sql() {
    std::string fingerprint = "quote(s.revision)";
    for (const auto& f : kFollowed) fingerprint += fmt::format("||' '||quote(s.{})", f.column);
    return fmt::format("SELECT k.changes,{} FROM temp.{} k CROSS JOIN support.companion_state s WHERE s.id=1", fingerprint,
                       kKeptChanges);
}

// What the open transaction found as it began.
struct TransactionStart {
    bool known = false;
    std::int64_t kept_changes = 0;
    std::string fingerprint;
};

bool read_start(db::Connection& connection, TransactionStart& out) {
    static const std::string sql = kept_changes_and_fingerprint_sql();
    auto s = connection.prepare_cached(sql);
    if (!s) return false;
    auto row = s->step();
    if (!row || !*row) return false;
    out.kept_changes = s->column_int64(0);
    out.fingerprint = std::string(s->column_view(1));
    return true;
}

// Tables whose last row can take the next row id without changing what anything reads from it:
// the companion's figures follow such a row to its new row id (the operations' lookups would
// not: the trigger that keeps them watches named columns only), and the row keeps its contents
// and its place in its table's order. The cheapest to move first: a document's row carries its
// sort keys and its text into the companion's indexes again, an import's rows drop figures of
// their job that are then computed again.
constexpr const char* kMovable[] = {"item_files", "item_collections", "items", "zotero_work_dependencies",
                                    "zotero_job_work", "zotero_import_jobs"};

// Moves the last row of the first followed table that has one to the next row id.
db::Expected<void> move_a_last_row(db::Connection& connection) {
    static const auto moves = [] {
        std::vector<std::string> out;
        for (const char* table : kMovable)
            out.push_back(fmt::format("UPDATE main.{0} SET rowid=rowid+1 WHERE rowid=(SELECT max(rowid) FROM "
                                      "main.{0}) AND rowid<9223372036854775807",
                                      table));
        return out;
    }();
    for (const auto& sql : moves) {
        auto s = connection.prepare_cached(sql);
        if (!s) return std::unexpected(s.error());
        if (auto done = s->run(); !done) return done;
        if (connection.changes() != 0) break;
    }
    return {};
}

// The fingerprint as the account file has it now, as one text; for a connection without the
// companion, which has no count of kept changes.
bool read_file_fingerprint(db::Connection& connection, TransactionStart& out) {
    static const std::string sql = [] {
        std::string text = fmt::format("quote((SELECT value FROM main.app_meta WHERE key='{}'))", kRevisionKey);
        for (const auto& f : kFollowed) text += fmt::format("||' '||(SELECT COALESCE(max(rowid),0) FROM main.{})", f.table);
        return "SELECT " + text;
    }();
    auto s = connection.prepare_cached(sql);
    if (!s) return false;
    auto row = s->step();
    if (!row || !*row) return false;
    out.fingerprint = std::string(s->column_view(0));
    return true;
}

using ReadStart = bool (*)(db::Connection&, TransactionStart&);

// Moves the fingerprint when the write transaction about to commit left it as it began, and
// changed kept figures (or wrote at all, for `every_write`).
db::Expected<void> move_fingerprint(db::Connection& connection, TransactionStart& start, ReadStart read, bool every_write) {
    const bool known = std::exchange(start.known, false);
    if (!known || sqlite3_txn_state(connection.handle(), "main") != SQLITE_TXN_WRITE) return {};
    TransactionStart now;
    if (!read(connection, now) || now.fingerprint != start.fingerprint) return {};
    if (!every_write && now.kept_changes == start.kept_changes) return {};
    return move_a_last_row(connection);
}

// The connection remembers, at each begin, what the commit compares with.
void keep_fingerprint_moving(db::Connection& connection, ReadStart read, bool every_write) {
    auto start = std::make_shared<TransactionStart>();
    connection.set_after_begin([start, read](db::Connection& c) { start->known = read(c, *start); });
    connection.set_before_commit(
        [start, read, every_write](db::Connection& c) { return move_fingerprint(c, *start, read, every_write); });
}

struct PartSql {
    std::string (*create_tables)();
    std::string (*create_indexes)();
    std::string (*drop_tables)();
    std::string (*recompute)();
    std::string (*triggers)();
};
constexpr PartSql kParts[] = {
    {listing_support::create_tables, listing_support::create_indexes, listing_support::drop_tables,
     listing_support::recompute, listing_support::triggers},
    {import::support::create_tables, import::support::create_indexes, import::support::drop_tables,
     import::support::recompute, import::support::triggers},
};

Result<std::string> file_identity(const std::filesystem::path& db_path) {
    struct stat st {};
    if (::stat(db_path.c_str(), &st) != 0) return std::unexpected(fmt::format("cannot read {}", db_path.string()));
    return fmt::format("{}:{}", static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino));
}

Result<std::int64_t> main_schema_version(db::Connection& connection) {
    return LIB_TRY(db::query_int(connection, "PRAGMA main.schema_version"));
}

bool attached(db::Connection& connection) {
    auto s = connection.prepare("SELECT 1 FROM pragma_database_list WHERE name='support'");
    return s && s->step().value_or(false);
}

// Switching a new file to WAL needs every other connection out of it; while another process
// does it SQLite answers busy at once instead of waiting.
Result<void> exec_retrying_busy(db::Connection& connection, const std::string& sql) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        auto r = connection.exec(sql);
        if (r) return {};
        if ((r.error().code & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline)
            return std::unexpected(r.error().message);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Runs `body` in a transaction (`begin`); rolls back on failure.
template <class Body>
Result<void> in_transaction(db::Connection& connection, const char* begin, Body body) {
    LIB_TRY_V(connection.exec(begin));
    Result<void> done = body();
    if (done) {
        if (auto r = connection.commit(); !r) done = std::unexpected(r.error().message);
    }
    if (!done && connection.in_transaction()) (void)connection.exec("ROLLBACK");
    return done;
}

Result<std::optional<std::int64_t>> stored_layout(db::Connection& connection) {
    auto s = connection.prepare("SELECT layout FROM support.companion_state WHERE id=1");
    if (!s) return std::optional<std::int64_t>{};  // no state table yet
    if (!LIB_TRY(s->step())) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>(s->column_int64(0));
}

// Drops whatever the companion holds and makes its tables afresh, empty and stale.
Result<void> lay_out(db::Connection& connection) {
    std::string sql = "DROP TABLE IF EXISTS support.companion_state;";
    for (const auto& p : kParts) sql += p.drop_tables();
    sql += state_table();
    for (const auto& p : kParts) sql += p.create_tables() + p.create_indexes();
    sql += fmt::format("INSERT INTO support.companion_state(id,layout,stale) VALUES(1,{},1);", kLayout);
    LIB_TRY_V(connection.exec(sql));
    return {};
}

}  // namespace

namespace {

// Companions this process does not read until they are built again: a commit of ours reached
// the account file but not them. Their own stale mark says so to every process; this covers the
// time until it could be written (the companion may be what failed). Keyed by the companion's
// file name as SQLite holds it.
struct Distrusted {
    std::mutex mutex;
    std::set<std::string> files;
    std::atomic<bool> any{false};
    // Commits the companions missed so far: a build whose snapshot came before one of them
    // may lack it (an edit moves no fingerprint, and a companion that failed could not count it).
    std::uint64_t missed = 0;
};

Distrusted& distrusted_companions() {
    static Distrusted d;
    return d;
}

std::string companion_file(db::Connection& connection) {
    const char* name = sqlite3_db_filename(connection.handle(), kSchema);
    return name ? name : "";
}

bool distrusted(db::Connection& connection) {
    auto& d = distrusted_companions();
    if (!d.any.load(std::memory_order_acquire)) return false;
    const std::string file = companion_file(connection);
    std::lock_guard<std::mutex> l(d.mutex);
    return d.files.count(file) != 0;
}

void distrust(db::Connection& connection) {
    auto& d = distrusted_companions();
    const std::string file = companion_file(connection);
    if (file.empty()) return;
    std::lock_guard<std::mutex> l(d.mutex);
    d.files.insert(file);
    ++d.missed;
    d.any.store(true, std::memory_order_release);
}

std::uint64_t missed_so_far() {
    auto& d = distrusted_companions();
    std::lock_guard<std::mutex> l(d.mutex);
    return d.missed;
}

// After a build from a snapshot taken when `missed_before` commits had been missed: trusted
// again only when none was missed since.
void trust_again(db::Connection& connection, std::uint64_t missed_before) {
    auto& d = distrusted_companions();
    const std::string file = companion_file(connection);
    std::lock_guard<std::mutex> l(d.mutex);
    if (d.missed != missed_before) return;
    d.files.erase(file);
    d.any.store(!d.files.empty(), std::memory_order_release);
}

}  // namespace

namespace {

// The triggers name the companion's tables unqualified, and SQLite finds the account file's
// objects first: one there with such a name would receive their writes.
Result<void> refuse_shadowed(db::Connection& connection) {
    auto shadow = LIB_TRY(db::query_int(
        connection, "SELECT count(*) FROM main.sqlite_master WHERE name IN (SELECT name FROM support.sqlite_master "
                    "WHERE name NOT LIKE 'sqlite\\_%' ESCAPE '\\')"));
    if (shadow == 0) return {};
    log_line("[library] the account file has objects named like the listing's support data; it is not used");
    return std::unexpected(std::string("the account file has objects named like the listing's support data"));
}

// The companion is ours alone: anything else at its name (a link, a folder, another user's file)
// is put aside and a new one is made that only this user can reach.
Result<void> own_companion(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) return {};
        log_line("[library] the listing's support data is not a file of this user and is made again");
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return std::unexpected(fmt::format("cannot replace {}: {}", path.string(), std::strerror(errno)));
    } else if (errno != ENOENT) {
        return std::unexpected(fmt::format("cannot read {}: {}", path.string(), std::strerror(errno)));
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Another process of ours making it at the same moment is no harm; anything else is refused.
    if (fd < 0 && errno == EEXIST && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid())
        return {};
    if (fd < 0) return std::unexpected(fmt::format("cannot create {}: {}", path.string(), std::strerror(errno)));
    ::close(fd);
    return {};
}

Result<void> attach_once(db::Connection& connection, const std::filesystem::path& db_path) {
    if (!attached(connection)) {
        const std::filesystem::path path = db_path.parent_path() / kFileName;
        LIB_TRY_V(own_companion(path));
        auto s = LIB_TRY(connection.prepare("ATTACH DATABASE ?1 AS support"));
        LIB_TRY_V(s.bind(1, path.string()));
        LIB_TRY_V(s.run());
        LIB_TRY_V(exec_retrying_busy(connection, "PRAGMA support.journal_mode = WAL"));
        LIB_TRY_V(connection.exec("PRAGMA support.synchronous = NORMAL; PRAGMA support.mmap_size = 2147418112;"));
    }
    // Only the companion is written, so the account file's write lock is not taken (another
    // connection may hold it for long). Two processes laying out a new companion together: the
    // one whose read the other's write made stale is answered busy at once, and tries again.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (LIB_TRY(stored_layout(connection)) != kLayout) {
        auto laid = in_transaction(connection, "BEGIN", [&]() -> Result<void> {
            if (LIB_TRY(stored_layout(connection)) == kLayout) return {};  // another connection laid it out
            return lay_out(connection);
        });
        if (laid) break;
        if (laid.error().find("database is locked") == std::string::npos || std::chrono::steady_clock::now() >= deadline)
            return laid;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A file without the format's tables (a newer release's) gets no triggers: nothing writes
    // the tables they would follow.
    if (!LIB_TRY(holds_followed_tables(connection))) return {};
    LIB_TRY_V(refuse_shadowed(connection));
    std::string triggers = kept_changes_table() + fingerprint_triggers();
    for (const auto& p : kParts) triggers += p.triggers();
    LIB_TRY_V(connection.exec(triggers));
    keep_fingerprint_moving(connection, read_start, false);
    // Another connection may change the companion's schema (a build swapped in, a new layout);
    // a statement compiled before this one notices would lose triggers to the reload (see
    // set_schema_check), and a write would then miss the companion.
    connection.set_schema_check("SELECT 1 FROM support.companion_state WHERE id=1", "PRAGMA support.schema_version");
    // A commit whose account part landed while the companion's failed (a full disk, an I/O
    // error on the companion alone) stands; the companion missed it and is stale from then on.
    connection.set_partial_commit_handler([](db::Connection& c, const db::Error& error) {
        distrust(c);
        log_line("[library] a change was saved to the account file but not to the listing's support data, which is "
                 "built again: " + error.message);
        if (auto marked = mark_stale(c); !marked)
            log_line("[library] could not mark the listing's support data stale: " + marked.error());
    });
    return {};
}

bool damaged(const std::string& error) {
    return error.find("file is not a database") != std::string::npos ||
           error.find("database disk image is malformed") != std::string::npos;
}

}  // namespace

Result<void> attach(db::Connection& connection, const std::filesystem::path& db_path) {
    auto done = attach_once(connection, db_path);
    if (done || !damaged(done.error())) return done;
    // The companion holds nothing that cannot be computed again: a damaged one is replaced.
    log_line("[library] the listing's support data is damaged and is made again: " + done.error());
    if (attached(connection)) LIB_TRY_V(connection.exec("DETACH DATABASE support"));
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm"})
        std::filesystem::remove(db_path.parent_path() / (std::string(kFileName) + suffix), ec);
    return attach_once(connection, db_path);
}

bool is_attached(db::Connection& connection) { return attached(connection); }

std::string note_kept_change() { return kNoteKeptChange; }

const std::vector<std::string_view>& followed_tables() {
    static const std::vector<std::string_view> tables = [] {
        std::vector<std::string_view> out;
        for (const auto& f : kFollowed) out.push_back(f.table);
        out.push_back("app_meta");
        return out;
    }();
    return tables;
}

void keep_fingerprint_moving_alone(db::Connection& connection) {
    if (!holds_followed_tables(connection).value_or(false)) return;
    keep_fingerprint_moving(connection, read_file_fingerprint, true);
}

void detach(db::Connection& connection) {
    connection.set_schema_check({}, {});
    connection.set_after_begin({});
    connection.set_before_commit({});
    // The triggers name the companion's tables: left behind, they would fail every write.
    std::vector<std::string> triggers;
    if (auto s = connection.prepare("SELECT name FROM temp.sqlite_master WHERE type='trigger'")) {
        while (s->step().value_or(false))
            if (auto name = s->text(0)) triggers.push_back(*name);
    }
    for (const auto& name : triggers) {
        std::string quoted;
        for (char ch : name) {
            if (ch == '"') quoted += '"';
            quoted += ch;
        }
        (void)connection.exec(fmt::format("DROP TRIGGER IF EXISTS temp.\"{}\"", quoted));
    }
    (void)connection.exec(fmt::format("DROP TABLE IF EXISTS temp.{}", kKeptChanges));
    if (attached(connection)) (void)connection.exec("DETACH DATABASE support");
}

Result<bool> current_in_transaction(db::Connection& connection) {
    if (distrusted(connection)) return false;
    static const std::string sql =
        fmt::format("SELECT {} FROM support.companion_state WHERE id=1", fingerprint_matches());
    auto s = connection.prepare_cached(sql);
    if (!s) return false;  // no companion on this connection
    if (!LIB_TRY(s->step())) return false;
    return s->column_int64(0) != 0;
}

Result<bool> current(db::Connection& connection, const std::filesystem::path& db_path) {
    if (distrusted(connection)) return false;
    static const std::string sql = fmt::format(
        "SELECT {} AND file IS ?1 AND schema_version IS ?2 FROM support.companion_state WHERE id=1", fingerprint_matches());
    LIB_TRY_V(refuse_shadowed(connection));
    const std::string file = LIB_TRY(file_identity(db_path));
    const std::int64_t schema = LIB_TRY(main_schema_version(connection));
    auto s = LIB_TRY(connection.prepare_cached(sql));
    LIB_TRY_V(s.bind_all(file, schema));
    if (!LIB_TRY(s.step())) return false;
    return s.column_int64(0) != 0;
}

namespace {

// The count of writes moves too: a build that read it earlier is not swapped in.
constexpr const char* kMarkStale = "UPDATE support.companion_state SET stale=1,writes=writes+1 WHERE id=1";

}  // namespace

Result<bool> check_listing(db::Connection& connection) {
    static const std::string sql = listing_support::in_step();
    // Both write locks: a commit of another connection is then either wholly seen or not at all
    // (its files commit one by one, and a read could see the account file's part alone).
    bool in_step = true;
    LIB_TRY_V(in_transaction(connection, "BEGIN IMMEDIATE", [&]() -> Result<void> {
        if (!LIB_TRY(current_in_transaction(connection))) return {};  // built again anyway
        in_step = LIB_TRY(db::query_int(connection, sql)) != 0;
        if (!in_step) LIB_TRY_V(connection.exec(kMarkStale));
        return {};
    }));
    if (!in_step)
        log_line("[library] the listing's support data missed a change saved to the account file and is built again");
    return in_step;
}

Result<void> mark_stale(db::Connection& connection) {
    LIB_TRY_V(exec_retrying_busy(connection, kMarkStale));
    return {};
}

namespace {

std::mutex& rebuild_hook_mutex() {
    static std::mutex m;
    return m;
}

std::function<void()>& rebuild_hook() {
    static std::function<void()> hook;
    return hook;
}

// How many times a rebuild starts again when the account file was written while it ran.
constexpr int kRebuildAttempts = 3;

}  // namespace

void set_during_rebuild_for_test(std::function<void()> hook) {
    std::lock_guard<std::mutex> l(rebuild_hook_mutex());
    rebuild_hook() = std::move(hook);
}

namespace {

// A build's scratch database, beside the companion: "<companion>.build-<pid>-<n>".
constexpr std::string_view kScratchInfix = ".build-";

// A larger page cache while the figures are built: the index sorts and the trigram index's
// merges then stay in memory.
constexpr int kBuildCacheKiB = 256 * 1024;

constexpr int kBuildBusyMs = 10'000;

// The files SQLite may make beside a scratch database.
constexpr const char* kScratchSiblings[] = {"-journal", "-wal", "-shm"};

// A scratch database and what SQLite made beside it, the scratch itself last.
void remove_scratch(const std::filesystem::path& path) {
    std::error_code ec;
    for (const char* suffix : kScratchSiblings) std::filesystem::remove(path.string() + suffix, ec);
    std::filesystem::remove(path, ec);
}

bool names_file(int fd, const std::filesystem::path& path) {
    struct stat held {}, named {};
    return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

// A new scratch database that only this user can reach, locked (flock) by its builder from its
// creation until it is removed: the lock, not the process id in its name, tells a build that
// still runs from one that ended, since a process id is reused.
struct Scratch {
    std::filesystem::path path;
    int fd = -1;
    Scratch() = default;
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch() {
        if (!path.empty()) remove_scratch(path);
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

// Scratch databases whose lock nobody holds are left from a build that ended; the others belong
// to a build that still runs. Each is locked before it is removed, and removed only while its
// name still leads to the file locked, so a build that made a new file at that name meanwhile
// keeps it.
void remove_abandoned_builds(const std::filesystem::path& db_path) {
    const std::filesystem::path dir = db_path.parent_path();
    const std::string prefix = std::string(kFileName) + std::string(kScratchInfix);
    std::error_code ec;
    std::vector<std::filesystem::path> scratches, siblings;
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix)) continue;
        const bool sibling = std::any_of(std::begin(kScratchSiblings), std::end(kScratchSiblings),
                                         [&](const char* suffix) { return name.ends_with(suffix); });
        (sibling ? siblings : scratches).push_back(it->path());
    }
    for (const auto& path : scratches) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && names_file(fd, path)) remove_scratch(path);
        ::close(fd);
    }
    // What SQLite left beside a scratch that is gone: a build removes its scratch last.
    for (const auto& path : siblings) {
        std::string base = path.string();
        for (const char* suffix : kScratchSiblings)
            if (base.ends_with(suffix)) base.resize(base.size() - std::strlen(suffix));
        struct stat st {};
        if (::lstat(base.c_str(), &st) != 0 && errno == ENOENT) std::filesystem::remove(path, ec);
    }
}

namespace {

Result<void> make_scratch(Scratch& scratch, const std::filesystem::path& dir) {
    static std::atomic<unsigned> sequence{0};
    for (int tries = 0; tries < 16; ++tries) {
        const auto path = dir / fmt::format("{}{}{}-{}", kFileName, kScratchInfix, ::getpid(), sequence++);
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return std::unexpected(fmt::format("cannot create {}: {}", path.string(), std::strerror(errno)));
        }
        // A remover may lock the new file before its builder does, and then removes it: the
        // builder keeps a file only once it holds its lock and the name still leads to it.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && names_file(fd, path)) {
            scratch.path = path;
            scratch.fd = fd;
            return {};
        }
        ::close(fd);
    }
    return std::unexpected(std::string("cannot name a scratch database for the listing's support data"));
}

Result<void> attach_as(db::Connection& connection, const std::filesystem::path& path, const char* schema) {
    auto s = LIB_TRY(connection.prepare(fmt::format("ATTACH DATABASE ?1 AS {}", schema)));
    LIB_TRY_V(s.bind(1, path.string()));
    LIB_TRY_V(s.run());
    return {};
}

// What one build computed: a connection of its own to the account file with the scratch
// database attached as the companion is elsewhere (so every part's statements run unchanged) and
// the companion itself attached read-only in intent as `live`, and the companion's count of
// this program's writes just before the account file's snapshot was taken.
struct Build {
    db::Connection builder;
    std::int64_t writes = 0;
};

Result<Build> build_scratch(const std::filesystem::path& db_path, const std::filesystem::path& companion_path,
                            const Scratch& scratch, std::int64_t page_size, const std::string& file,
                            const std::function<void()>& hook, bool& logged) {
    db::OpenOptions options;
    options.create = false;
    auto opened = db::Connection::open(db_path, options);
    if (!opened) return std::unexpected(opened.error().message);
    Build out{std::move(*opened), 0};
    db::Connection& b = out.builder;
    LIB_TRY_V(b.busy_timeout(kBuildBusyMs));
    LIB_TRY_V(attach_as(b, scratch.path, kSchema));
    LIB_TRY_V(attach_as(b, companion_path, "live"));
    // The scratch is thrown away unless complete, so it needs neither a journal nor syncs; its
    // pages are copied as they are, so they have the companion's size.
    LIB_TRY_V(b.exec(fmt::format("PRAGMA support.page_size = {}; PRAGMA support.journal_mode = OFF; PRAGMA "
                                 "support.synchronous = OFF; PRAGMA support.cache_size = -{};",
                                 page_size, kBuildCacheKiB)));
    std::string tables = state_table();
    for (const auto& p : kParts) tables += p.create_tables();
    tables += fmt::format("INSERT INTO support.companion_state(id,layout,stale) VALUES(1,{},1);", kLayout);
    LIB_TRY_V(b.exec(tables));
    LIB_TRY_V(in_transaction(b, "BEGIN", [&]() -> Result<void> {
        // The companion is read before the account file, so that any write of ours the
        // snapshot misses has moved the count read here.
        out.writes = LIB_TRY(db::query_int(b, "SELECT writes FROM live.companion_state WHERE id=1"));
        const auto documents = db::query_int(b, "SELECT COUNT(*) FROM main.items");
        if (!logged) {
            logged = !documents || *documents != 0;
            if (logged)
                log_line(documents
                             ? fmt::format("[library] building the listing's support data for {} documents", *documents)
                             : std::string("[library] building the listing's support data"));
        }
        for (const auto& p : kParts) {
            LIB_TRY_V(b.exec(p.recompute()));
            LIB_TRY_V(b.exec(p.create_indexes()));
        }
        if (hook) hook();
        // The fingerprint of the snapshot the figures were computed from, not of the file now.
        const std::int64_t schema = LIB_TRY(main_schema_version(b));
        auto s = LIB_TRY(b.prepare(fmt::format(
            "UPDATE support.companion_state SET stale=0,file=?1,schema_version=?2,writes=?3,{} WHERE id=1",
            fingerprint_now())));
        LIB_TRY_V(s.bind_all(file, schema, out.writes));
        LIB_TRY_V(s.run());
        return {};
    }));
    return out;
}

enum class Swap { done, moved, current_already };

// Puts the scratch's figures in the companion's place in one short write of the companion:
// its pages are copied over the companion's while its write lock is held, and only when,
// with the lock taken, nothing was written since the snapshot (this program's writes all wait
// for that lock; another program's move the fingerprint).
Result<Swap> swap_in(db::Connection& connection, Build& build, const std::string& file, std::uint64_t missed_before) {
    sqlite3_backup* copy = sqlite3_backup_init(connection.handle(), kSchema, build.builder.handle(), kSchema);
    if (!copy) return std::unexpected(connection.last_error().message);
    int rc = sqlite3_backup_step(copy, 0);  // takes the companion's write lock, copies nothing
    auto finish = [&](int step_rc) -> Result<void> {
        const int done = sqlite3_backup_finish(copy);
        if (step_rc != SQLITE_OK && step_rc != SQLITE_DONE)
            return std::unexpected(fmt::format("cannot write the listing's support data: {}", sqlite3_errstr(step_rc)));
        if (done != SQLITE_OK) return std::unexpected(connection.last_error().message);
        return {};
    };
    if (rc != SQLITE_OK) {
        LIB_TRY_V(finish(rc));
        return std::unexpected(std::string("cannot write the listing's support data"));
    }
    static const std::string check = fmt::format(
        "SELECT (SELECT {0} AND live.companion_state.file IS ?2 AND live.companion_state.schema_version IS ?3 FROM "
        "live.companion_state WHERE id=1),(SELECT writes IS ?1 FROM live.companion_state WHERE id=1) AND (SELECT {1} "
        "FROM support.companion_state WHERE id=1)",
        fingerprint_matches("live.companion_state"), fingerprint_matches("support.companion_state"));
    auto checked = [&]() -> Result<Swap> {
        if (missed_so_far() != missed_before) return Swap::moved;
        const std::int64_t schema = LIB_TRY(main_schema_version(build.builder));
        auto s = LIB_TRY(build.builder.prepare(check));
        LIB_TRY_V(s.bind_all(build.writes, file, schema));
        if (!LIB_TRY(s.step())) return Swap::moved;
        if (s.column_int64(0) != 0) return Swap::current_already;  // another build swapped in meanwhile
        return s.column_int64(1) != 0 ? Swap::done : Swap::moved;
    }();
    if (!checked || *checked != Swap::done) {
        LIB_TRY_V(finish(SQLITE_OK));
        return checked;
    }
    rc = sqlite3_backup_step(copy, -1);
    LIB_TRY_V(finish(rc));
    return Swap::done;
}

}  // namespace

Result<void> rebuild(db::Connection& connection, const std::filesystem::path& db_path) {
    const std::string file = LIB_TRY(file_identity(db_path));
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> l(rebuild_hook_mutex());
        hook = rebuild_hook();
    }
    if (LIB_TRY(current(connection, db_path))) return {};  // built meanwhile by another connection
    // Recorded first, so that no build that started before the commit it missed is swapped in.
    if (distrusted(connection)) LIB_TRY_V(mark_stale(connection));
    const std::filesystem::path dir = db_path.parent_path();
    remove_abandoned_builds(db_path);
    const std::int64_t page_size = LIB_TRY(db::query_int(connection, "PRAGMA support.page_size"));
    const auto started = std::chrono::steady_clock::now();
    bool built = false;
    double swap_seconds = 0;
    std::uint64_t missed_before = 0;
    // A new, empty account file is not worth a line in the log.
    bool logged = false;
    for (int attempt = 0; attempt < kRebuildAttempts && !built; ++attempt) {
        // The figures are computed into a scratch database from one snapshot of the account
        // file, holding no lock of the account file or of the companion: this program's writers
        // and any other go on meanwhile. Only the swap holds the companion's write lock.
        Scratch scratch;
        LIB_TRY_V(make_scratch(scratch, dir));
        missed_before = missed_so_far();
        Build build =
            LIB_TRY(build_scratch(db_path, dir / kFileName, scratch, page_size, file, hook, logged));
        // A write to the account file after the snapshot leaves the figures behind it.
        const auto swap_started = std::chrono::steady_clock::now();
        built = LIB_TRY(swap_in(connection, build, file, missed_before)) != Swap::moved;
        swap_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - swap_started).count();
    }
    if (!built) {
        // Still stale: the listing and the import compute from the account file until the next
        // open builds the figures again.
        LIB_TRY_V(mark_stale(connection));
        log_line("[library] the account file kept changing while its support data was built; it is left stale");
        return {};
    }
    trust_again(connection, missed_before);
    // The copy went to the companion's write-ahead log; moving it into the file now spares the
    // next writer that work. It waits for no writer and holds none up.
    (void)connection.exec("PRAGMA support.wal_checkpoint(PASSIVE)");
    if (logged) {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        log_line(fmt::format("[library] built the listing's support data in {:.1f} s ({:.2f} s of it writing the companion)",
                             seconds, swap_seconds));
    }
    return {};
}

Result<bool> clean_account_file(db::Connection& connection) {
    if (LIB_TRY(migrations::current_schema_version(connection)) != migrations::kLatestVersion) return false;
    // Every name an earlier release gave its support data in the account file.
    static constexpr std::string_view kTables[] = {
        "listing_identities",   "listing_totals",         "listing_page_keys",      "listing_attachment_keys",
        "listing_folder_members", "listing_folder_totals", "listing_hidden_rows",   "listing_text",
        "zotero_job_counts",    "zotero_job_item_counts", "zotero_job_pending",     "zotero_job_header",
        "zotero_job_failed",    "zotero_job_unknown",     "zotero_job_unknown_item"};
    static constexpr std::string_view kIndexes[] = {
        "idx_item_collections_account_collection", "idx_items_listing_identity", "idx_items_listing_created",
        "idx_items_listing_updated", "idx_items_listing_year", "idx_items_listing_authors", "idx_items_sort_created",
        "idx_items_sort_updated", "idx_items_sort_year", "idx_items_sort_authors", "idx_items_listing_title",
        "idx_items_page_created", "idx_items_page_updated", "idx_items_page_year", "idx_items_page_title",
        "idx_items_page_authors", "idx_items_page_created_asc", "idx_items_page_updated_asc", "idx_items_page_year_asc",
        "idx_items_page_title_asc", "idx_items_page_authors_asc", "idx_items_listing_attachments",
        "idx_items_listing_children", "idx_items_listing_unsent", "idx_item_collections_unsent",
        "idx_item_files_remote_attachment", "idx_zotero_job_work_operation", "idx_zotero_job_work_item",
        "idx_zotero_job_work_document", "idx_sync_queue_import_resource_any", "idx_sync_queue_import_file",
        "idx_zotero_work_dependencies_dependency", "idx_sync_queue_import_resource", "idx_sync_queue_import_entity",
        "idx_sync_queue_import_upload_file", "idx_sync_queue_import_leased", "idx_sync_queue_import_unresolved",
        "idx_sync_queue_import_missing_dependency", "idx_zotero_import_jobs_account_created"};
    std::string names;
    for (auto n : kTables) names += fmt::format("{}'{}'", names.empty() ? "" : ",", n);
    std::string indexes;
    for (auto n : kIndexes) indexes += fmt::format("{}'{}'", indexes.empty() ? "" : ",", n);
    const std::string find = fmt::format(
        "SELECT type,name FROM main.sqlite_master WHERE (type='trigger' AND (name LIKE 'listing\\_%' ESCAPE '\\' OR "
        "name LIKE 'zotero\\_import\\_%' ESCAPE '\\')) OR (type='table' AND name IN({})) OR (type='index' AND name "
        "IN({}))",
        names, indexes);
    // The names come from the file, which another program may have written: each is quoted as an
    // identifier and dropped by a statement of its own, so no name can add SQL.
    std::vector<std::string> drops;
    {
        auto s = LIB_TRY(connection.prepare(find));
        while (LIB_TRY(s.step())) {
            const std::string type = LIB_TRY(s.text(0));
            std::string quoted;
            for (char ch : LIB_TRY(s.text(1))) {
                if (ch == '"') quoted += '"';
                quoted += ch;
            }
            const std::string_view kind = type == "trigger" ? "TRIGGER" : type == "index" ? "INDEX" : "TABLE";
            drops.push_back(fmt::format("DROP {} IF EXISTS main.\"{}\"", kind, quoted));
        }
    }
    if (drops.empty()) return false;
    // Triggers first: a table dropped before them would leave them naming nothing.
    std::stable_partition(drops.begin(), drops.end(), [](const std::string& d) { return d.starts_with("DROP TRIGGER"); });
    // What is dropped is derived from the documents the file keeps: its pages go to the free list
    // as they are rather than being overwritten first, which on a large library would write the
    // whole of them once more.
    const auto secure = db::query_int(connection, "PRAGMA main.secure_delete");
    if (secure && *secure) (void)connection.exec("PRAGMA main.secure_delete = OFF");
    auto dropped = in_transaction(connection, "BEGIN IMMEDIATE", [&]() -> Result<void> {
        for (const auto& d : drops) {
            auto drop = LIB_TRY(connection.prepare(d));
            LIB_TRY(drop.step());
        }
        return {};
    });
    if (secure && *secure) (void)connection.exec("PRAGMA main.secure_delete = ON");
    LIB_TRY_V(std::move(dropped));
    log_line(fmt::format("[library] removed {} objects an earlier release kept in the account file", drops.size()));
    return true;
}

}  // namespace desktop::library::companion
