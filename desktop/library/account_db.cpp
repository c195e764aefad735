#include "desktop/library/account_db.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <list>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include "desktop/library/companion.hpp"
#include "desktop/library/file_store.hpp"
#include "desktop/library/log.hpp"
#include "desktop/library/library_mutations.hpp"
#include "desktop/library/meta.hpp"
#include "desktop/library/migrations.hpp"
#include "desktop/library/paths.hpp"
#include "desktop/library/text.hpp"

namespace desktop::library::account_db {

namespace {

Guarded<std::set<std::string>>& ready() {
    static Guarded<std::set<std::string>> r;
    return r;
}

// The lock of one database file, held for the whole of an open: building its companion again
// holds up opens of that account only.
struct AccountState {};

using AccountLock = std::shared_ptr<Guarded<AccountState>>;

AccountLock account_lock(const std::string& db_path) {
    static std::mutex m;
    static std::map<std::string, AccountLock> locks;
    std::lock_guard<std::mutex> l(m);
    auto& entry = locks[db_path];
    if (!entry) entry = std::make_shared<Guarded<AccountState>>();
    return entry;
}

std::mutex& hooks_mutex() {
    static std::mutex m;
    return m;
}

RestoreImportJobs& restore_hook() {
    static RestoreImportJobs hook;
    return hook;
}

std::function<void(const std::filesystem::path&)>& before_companion_rebuild_hook() {
    static std::function<void(const std::filesystem::path&)> hook;
    return hook;
}

// Builds the companion again, under the account's own lock only: on a large library that takes
// seconds, during which opens of other accounts go on. The start and the end go to the log.
Result<void> rebuild_companion(db::Connection& connection, const std::filesystem::path& db_path) {
    std::function<void(const std::filesystem::path&)> hook;
    {
        std::lock_guard<std::mutex> l(hooks_mutex());
        hook = before_companion_rebuild_hook();
    }
    if (hook) hook(db_path);
    auto built = companion::rebuild(connection, db_path);
    if (!built) log_line(fmt::format("[library] could not build the listing's support data: {}", built.error()));
    return built;
}

Result<void> restore_import_jobs(db::Connection& connection, std::string_view, const AccountPaths&) {
    RestoreImportJobs restore;
    {
        std::lock_guard<std::mutex> l(hooks_mutex());
        restore = restore_hook();
    }
    if (restore) LIB_TRY_V(restore(connection));
    return {};
}

Result<void> recover_interrupted_mutation(db::Connection& connection, std::string_view account_id,
                                         const AccountPaths&) {
    return library_mutations::recover_interrupted_mutation(connection, account_id);
}

Result<void> clean_abandoned_copies(db::Connection&, std::string_view, const AccountPaths& paths) {
    return file_store::clean_abandoned_copies(paths.files_dir);
}

Result<void> clean_abandoned_builds(db::Connection&, std::string_view, const AccountPaths& paths) {
    companion::remove_abandoned_builds(paths.db_path);
    return {};
}

// The repairs a previous run may have left for the first open of a file, in order; the first
// failure ends the work, and the next open starts again from the first.
using FirstOpenStep = Result<void> (*)(db::Connection&, std::string_view account_id, const AccountPaths&);
constexpr FirstOpenStep kFirstOpenSteps[] = {
    restore_import_jobs,
    recover_interrupted_mutation,
    clean_abandoned_copies,
    clean_abandoned_builds,
};

Result<void> first_open_work(db::Connection& connection, std::string_view account_id, const AccountPaths& paths) {
    for (FirstOpenStep step : kFirstOpenSteps) LIB_TRY_V(step(connection, account_id, paths));
    return {};
}

// Switching a new file to WAL needs every other connection out of it, and while another
// process is switching the same file SQLite answers busy at once instead of waiting. The
// pragmas change nothing when repeated, so they are retried for as long as a statement
// would wait.
Result<void> set_pragmas(db::Connection& connection) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
    for (;;) {
        auto r = connection.exec(kPragmas);
        if (r) return {};
        if ((r.error().code & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline)
            return std::unexpected(r.error().message);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Opens, sets the pragmas and migrates; the caller holds the open lock.
Result<db::Connection> open_and_migrate(const AccountPaths& paths) {
    db::Connection connection = LIB_TRY(db::Connection::open(paths.db_path));
    LIB_TRY_V(connection.busy_timeout(kBusyTimeoutMs));
    LIB_TRY_V(set_pragmas(connection));
    LIB_TRY_V(connection.exec(kReadPragmas));
    LIB_TRY_V(migrations::migrate(connection));
    return connection;
}

// ---- idle connections ----
//
// A command's connection goes back to a small pool when the command lets go of it, so the
// next command skips the open, the pragmas and the schema check, and the write-ahead log is
// not removed and recreated by every command that happens to be the last one out. A pooled
// connection must be indistinguishable from a fresh one: it is taken back only with no
// transaction open, no statement held, nothing hung on its handle, and the same settings,
// temporary schema and attached databases it had when it was first handed out; anything
// else and it is closed, as it would have been without the pool.

constexpr std::size_t kIdlePerAccount = 4;
constexpr std::size_t kIdleTotal = 8;

// One row of everything a command could change on a connection and a fresh one would not
// have: settings, case-sensitive LIKE, temporary objects and attached databases. The
// pragma table functions read their values when run, so the statement can be kept.
constexpr const char* kStateQuery =
    "SELECT * FROM pragma_foreign_keys, pragma_synchronous, pragma_temp_store, pragma_journal_mode, "
    "pragma_busy_timeout, pragma_recursive_triggers, pragma_query_only, pragma_cache_size, "
    "pragma_defer_foreign_keys, pragma_automatic_index, pragma_reverse_unordered_selects, "
    "pragma_ignore_check_constraints, pragma_secure_delete, pragma_cache_spill, pragma_locking_mode, "
    "pragma_trusted_schema, pragma_cell_size_check, pragma_legacy_alter_table, pragma_read_uncommitted, "
    "pragma_fullfsync, pragma_checkpoint_fullfsync, pragma_analysis_limit, pragma_max_page_count, "
    "pragma_count_changes, pragma_full_column_names, pragma_short_column_names, pragma_empty_result_callbacks, "
    "pragma_writable_schema, pragma_journal_size_limit, "
    "(SELECT 'a' LIKE 'A'), (SELECT count(*) FROM temp.sqlite_schema), "
    "(SELECT group_concat(name) FROM pragma_database_list)";
// These two compile their current value into the statement, so they are prepared each time.
constexpr const char* kStatePragmas[] = {"PRAGMA mmap_size", "PRAGMA wal_autocheckpoint"};

std::optional<std::string> observed_state(db::Connection& connection) {
    std::string out;
    auto read_row = [&](db::Statement& s) {
        auto row = s.step();
        if (!row || !*row) return false;
        for (int i = 0; i < s.column_count(); ++i) {
            out += s.raw_text(i).value_or("null");
            out += '|';
        }
        return true;
    };
    auto s = connection.prepare_cached(kStateQuery);
    if (!s || !read_row(*s)) return std::nullopt;
    for (const char* sql : kStatePragmas) {
        auto p = connection.prepare(sql);
        if (!p || !read_row(*p)) return std::nullopt;
    }
    return out;
}

struct IdleConnection {
    std::string key;    // the database file's path
    std::string state;  // observed_state when it was first handed out
    db::Connection connection;
};

struct Pool {
    std::mutex mutex;
    pid_t owner = getpid();
    bool closed = false;             // the process is ending
    std::list<IdleConnection> idle;  // most recently returned first
};

void close_idle_at_exit();

Pool& pool() {
    // Never destroyed: a command on another thread may still return its connection while
    // the process ends. The idle ones are closed at exit, which also folds the log back.
    static Pool* p = [] {
        auto* made = new Pool;
        std::atexit(close_idle_at_exit);
        return made;
    }();
    return *p;
}

// A child made by fork has its parent's idle connections, which it must neither use nor
// close (closing could remove files the parent still uses): it forgets them.
void forget_parents_connections(Pool& p) {
    if (p.owner == getpid()) return;
    new std::list<IdleConnection>(std::move(p.idle));  // deliberately leaked
    p.idle.clear();
    p.owner = getpid();
}

void close_idle_at_exit() {
    std::list<IdleConnection> closing;
    Pool& p = pool();
    {
        std::lock_guard<std::mutex> l(p.mutex);
        forget_parents_connections(p);
        p.closed = true;
        closing.swap(p.idle);
    }
}

void give_back(std::string key, std::string state, db::Connection connection);

db::Connection recyclable(db::Connection connection, std::string key, std::string state) {
    connection.set_recycler([key = std::move(key), state = std::move(state)](db::Connection&& c) {
        give_back(key, state, std::move(c));
    });
    return connection;
}

// A connection handed out for the first time, with what it looks like fresh.
db::Connection first_hand_out(db::Connection connection, const std::string& key) {
    auto state = observed_state(connection);
    if (!state) return connection;
    return recyclable(std::move(connection), key, std::move(*state));
}

void give_back(std::string key, std::string state, db::Connection connection) {
    if (connection.in_transaction() || connection.held_statements() != 0) return;
    connection.clear_callbacks();
    if (observed_state(connection) != state) return;
    std::list<IdleConnection> evicted;  // closed after the lock is released
    Pool& p = pool();
    std::lock_guard<std::mutex> l(p.mutex);
    forget_parents_connections(p);
    if (p.closed) return;
    p.idle.push_front(IdleConnection{std::move(key), std::move(state), std::move(connection)});
    const std::string& returned = p.idle.front().key;
    std::size_t same = 0;
    for (auto it = p.idle.begin(); it != p.idle.end();) {
        auto next = std::next(it);
        if (it->key == returned && ++same > kIdlePerAccount) evicted.splice(evicted.end(), p.idle, it);
        it = next;
    }
    while (p.idle.size() > kIdleTotal) evicted.splice(evicted.end(), p.idle, std::prev(p.idle.end()));
}

// An idle connection to the file, when one is still good: the files it has open are still the
// ones at their paths, and its schema is current (another process may have migrated it).
std::optional<db::Connection> take_idle(const std::string& key) {
    for (;;) {
        IdleConnection taken;
        {
            Pool& p = pool();
            std::lock_guard<std::mutex> l(p.mutex);
            forget_parents_connections(p);
            auto it = std::find_if(p.idle.begin(), p.idle.end(), [&](const IdleConnection& e) { return e.key == key; });
            if (it == p.idle.end()) return std::nullopt;
            taken = std::move(*it);
            p.idle.erase(it);
        }
        // Its account file and its companion must both still be the files at their paths.
        int moved = 1, companion_moved = 1;
        if (sqlite3_file_control(taken.connection.handle(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK ||
            moved ||
            sqlite3_file_control(taken.connection.handle(), companion::kSchema, SQLITE_FCNTL_HAS_MOVED,
                                 &companion_moved) != SQLITE_OK ||
            companion_moved)
            continue;
        if (!migrations::migrate(taken.connection)) continue;
        return recyclable(std::move(taken.connection), std::move(taken.key), std::move(taken.state));
    }
}

}  // namespace

void set_restore_import_jobs(RestoreImportJobs restore) {
    std::lock_guard<std::mutex> l(hooks_mutex());
    restore_hook() = std::move(restore);
}

void set_before_companion_rebuild_for_test(std::function<void(const std::filesystem::path&)> hook) {
    std::lock_guard<std::mutex> l(hooks_mutex());
    before_companion_rebuild_hook() = std::move(hook);
}

void poison_ready_for_test() { ready().poison(); }

// Lock order: the account's own lock, then the open lock (never the other way round), then
// the library gate that the first-open work takes. The open lock is held from the open through
// the first-open work; the companion is built again, when it has to be, after it is released.
Result<db::Connection> open_account_db(const App& app, std::string_view account_id) {
    AccountPaths paths = LIB_TRY(ensure_account_dirs(app, account_id));
    const std::string key = paths.db_path.string();
    AccountLock entry = account_lock(key);
    auto account = LIB_TRY(entry->lock());
    db::Connection connection;
    bool fresh = false;
    bool stale = false;
    bool newer = false;
    {
        auto ready_set = LIB_TRY(ready().lock());
        const bool ready_before = ready_set->count(key) != 0;
        if (ready_before) {
            if (auto idle = take_idle(key)) connection = std::move(*idle);
        }
        bool without_companion = false;
        if (!connection.handle()) {
            connection = LIB_TRY(open_and_migrate(paths));
            // The companion only speeds the listing and the import up: an account whose companion
            // cannot be attached opens without it, and every figure comes from the account file.
            if (auto attached = companion::attach(connection, paths.db_path); !attached) {
                log_line("[library] working without the listing's support data: " + attached.error());
                companion::detach(connection);
                companion::keep_fingerprint_moving_alone(connection);
                without_companion = true;
            }
            fresh = true;
        }
        if (!ready_before) LIB_TRY_V(companion::clean_account_file(connection));
        // Checked before this connection writes anything, so a write of another program is
        // never taken for one of ours.
        newer = LIB_TRY(migrations::current_schema_version(connection)) > migrations::kLatestVersion;
        auto current = without_companion ? Result<bool>(true) : companion::current(connection, paths.db_path);
        if (current && !*current) {
            auto marked = companion::mark_stale(connection);
            if (!marked) current = std::unexpected(marked.error());
            stale = true;
        }
        // A file of a newer release opens as it is even when its figures cannot be kept: the
        // listing then reads the file alone. A file of this schema must have them, since the
        // import engine works from them.
        if (!current) {
            if (!newer) return std::unexpected(current.error());
            log_line("[library] could not read the listing's support data: " + current.error());
            stale = false;
        }
        // The fingerprint misses what another program changed in place; the first open in each
        // process looks for it.
        if (!ready_before && !without_companion && !newer && current && *current)
            stale = !LIB_TRY(companion::check_listing(connection));
        if (!ready_before) {
            LIB_TRY_V(first_open_work(connection, text::trim(account_id), paths));
            ready_set->insert(key);
        }
    }
    // A build that fails (another process holding the companion for its own build, a full disk)
    // leaves it marked stale: the listing and the import then compute from the account file, and
    // the next open tries again.
    if (stale) (void)rebuild_companion(connection, paths.db_path);
    if (fresh) return first_hand_out(std::move(connection), key);
    return connection;
}

LargeWrite::LargeWrite(db::Connection& connection, std::int64_t cache_kib) : connection_(connection) {
    // A setting that cannot be read is left alone: the transaction is only slower.
    if (auto v = db::query_int(connection_, "PRAGMA cache_size");
        v && connection_.exec(fmt::format("PRAGMA cache_size = -{}", cache_kib)))
        cache_size_ = *v;
    // The companion takes the write's rows too (its figures and lookups of the import tables).
    if (auto v = db::query_int(connection_, "PRAGMA support.cache_size");
        v && connection_.exec(fmt::format("PRAGMA support.cache_size = -{}", cache_kib)))
        companion_cache_size_ = *v;
    if (auto v = db::query_int(connection_, "PRAGMA mmap_size"); v && connection_.exec("PRAGMA mmap_size = 0"))
        mmap_size_ = *v;
}

LargeWrite::~LargeWrite() {
    if (cache_size_) (void)connection_.exec(fmt::format("PRAGMA cache_size = {}", *cache_size_));
    if (companion_cache_size_)
        (void)connection_.exec(fmt::format("PRAGMA support.cache_size = {}", *companion_cache_size_));
    if (mmap_size_) (void)connection_.exec(fmt::format("PRAGMA mmap_size = {}", *mmap_size_));
}

Result<InitAccountDbOutput> init_account_db(const App& app, std::string_view account_id) {
    AccountPaths paths = LIB_TRY(ensure_account_dirs(app, account_id));
    db::Connection connection = LIB_TRY(open_account_db(app, account_id));
    std::string now = now_rfc3339();
    int version = LIB_TRY(migrations::current_schema_version(connection));
    LIB_TRY_V(meta::set_meta(connection, meta_keys::kDbSchemaVersion, std::to_string(version)));
    LIB_TRY_V(meta::set_meta(connection, meta_keys::kDbInitializedAt, now));
    InitAccountDbOutput out;
    out.account_id = std::string(account_id);
    out.db_path = text::to_utf8_lossy(paths.db_path.string());
    out.files_dir = text::to_utf8_lossy(paths.files_dir.string());
    out.initialized = true;
    out.schema_version = LIB_TRY(migrations::current_schema_version(connection));
    return out;
}

}  // namespace desktop::library::account_db
