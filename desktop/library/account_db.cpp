#include "desktop/library/account_db.hpp"

#include <mutex>
#include <set>
#include <string>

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

std::mutex& restore_mutex() {
    static std::mutex m;
    return m;
}

RestoreImportJobs& restore_hook() {
    static RestoreImportJobs hook;
    return hook;
}

// Indexes the listing and the folder lookups rely on at scale. They change no result, so
// they stay outside the numbered schema steps; a file that cannot take them still opens.
// - one per sort key, so the whole library is read in page order and the page stops early;
// - the title one also holds what the text query reads and what ranks a row within its
//   identity, so counting a text query's matches reads no table row;
// - the identity with the columns that rank rows of one identity, so the test for the
//   listed row of an identity and the count of identities read no table row;
// - the attachment count's part that the server record alone decides, in the listing's
//   descending order, and the largest number of children, which bound what file rows can add;
// - the few rows and memberships with changes not yet sent, for the pending flag.
constexpr const char* kSupportIndexes =
    "CREATE INDEX IF NOT EXISTS idx_item_collections_account_collection ON item_collections(account_id, collection_id);"
    "CREATE INDEX IF NOT EXISTS idx_items_listing_identity ON items(account_id, is_deleted, "
    "COALESCE(NULLIF(server_id,''),id), origin, id, server_id);"
    "CREATE INDEX IF NOT EXISTS idx_items_listing_created ON items(account_id, is_deleted, created_at);"
    "CREATE INDEX IF NOT EXISTS idx_items_listing_updated ON items(account_id, is_deleted, updated_at);"
    "CREATE INDEX IF NOT EXISTS idx_items_listing_year ON items(account_id, is_deleted, year);"
    "CREATE INDEX IF NOT EXISTS idx_items_listing_title ON items(account_id, is_deleted, title COLLATE NOCASE, "
    "authors_json, year, server_id, origin, id);"
    "CREATE INDEX IF NOT EXISTS idx_items_listing_authors ON items(account_id, is_deleted, authors_json COLLATE NOCASE);"
    "CREATE INDEX IF NOT EXISTS idx_items_listing_attachments ON items(account_id, is_deleted, "
    "MAX(COALESCE(json_extract((CASE WHEN json_valid(raw_server_json) THEN raw_server_json ELSE '{}' END),"
    "'$.attachment_count'),0),COALESCE(json_array_length((CASE WHEN json_valid(raw_server_json) THEN raw_server_json "
    "ELSE '{}' END),'$.children'),0)) DESC, id);"
    "CREATE INDEX IF NOT EXISTS idx_items_listing_children ON items(account_id, is_deleted, "
    "COALESCE(json_array_length((CASE WHEN json_valid(raw_server_json) THEN raw_server_json ELSE '{}' END),"
    "'$.children'),0));"
    "CREATE INDEX IF NOT EXISTS idx_items_listing_unsent ON items(account_id, is_deleted, "
    "(NULLIF(server_id,'') IS NULL OR sync_status!='synced'));"
    "CREATE INDEX IF NOT EXISTS idx_item_collections_unsent ON item_collections(account_id, item_id) WHERE "
    "sync_status!='synced';";

void ensure_support_indexes(db::Connection& connection) {
    if (auto r = connection.exec(kSupportIndexes); !r)
        log_line("[library] could not create support indexes: " + r.error().message);
}

Result<void> first_open_work(db::Connection& connection, std::string_view account_id,
                             const std::filesystem::path& files_dir) {
    RestoreImportJobs restore;
    {
        std::lock_guard<std::mutex> l(restore_mutex());
        restore = restore_hook();
    }
    ensure_support_indexes(connection);
    if (restore) LIB_TRY_V(restore(connection));
    LIB_TRY_V(library_mutations::recover_interrupted_mutation(connection, account_id));
    LIB_TRY_V(file_store::clean_abandoned_copies(files_dir));
    return {};
}

}  // namespace

void set_restore_import_jobs(RestoreImportJobs restore) {
    std::lock_guard<std::mutex> l(restore_mutex());
    restore_hook() = std::move(restore);
}

void poison_ready_for_test() { ready().poison(); }

Result<db::Connection> open_account_db(const App& app, std::string_view account_id) {
    AccountPaths paths = LIB_TRY(ensure_account_dirs(app, account_id));
    auto ready_set = LIB_TRY(ready().lock());
    db::Connection connection = LIB_TRY(db::Connection::open(paths.db_path));
    LIB_TRY_V(connection.busy_timeout(kBusyTimeoutMs));
    LIB_TRY_V(connection.exec(kPragmas));
    // Reads straight from the operating system's page cache instead of copying every page
    // into a fresh connection's small cache: every command opens its own connection.
    LIB_TRY_V(connection.exec(kMmapPragma));
    LIB_TRY_V(migrations::migrate(connection));
    std::string key = paths.db_path.string();
    if (ready_set->count(key)) return connection;
    LIB_TRY_V(first_open_work(connection, text::trim(account_id), paths.files_dir));
    ready_set->insert(std::move(key));
    return connection;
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
