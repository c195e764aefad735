/*
 * Brings an account database up to the latest schema by running numbered SQL scripts one after
 * another. The loop in migrate reads the stored version, takes the write lock, reads the version
 * again, then runs the next script and records its number in the same transaction. Later scripts
 * alter tables that earlier ones create, so they work only in order. Databases already in use hold
 * the results of these scripts, so a schema change belongs in a new step, not in an edit to an old
 * one.
 */
#include "desktop/library/migrations.hpp"

#include <fmt/format.h>

namespace desktop::library::migrations {

namespace {

// IF NOT EXISTS lets this step run on a file at version 0 that already has some of these tables.
// Such a table is kept with the columns it has; nothing here adds any that differ.
constexpr std::string_view kStep1 = R"sql(
CREATE TABLE IF NOT EXISTS app_meta (
  key TEXT PRIMARY KEY,
  value TEXT,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS libraries (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL,
  server_id TEXT,
  name TEXT NOT NULL,
  description TEXT,
  origin TEXT NOT NULL,
  sync_status TEXT NOT NULL,
  local_version INTEGER NOT NULL DEFAULT 1,
  created_at TEXT,
  updated_at TEXT,
  server_updated_at TEXT,
  raw_server_json TEXT
);
CREATE INDEX IF NOT EXISTS idx_libraries_account_id ON libraries(account_id);
CREATE INDEX IF NOT EXISTS idx_libraries_account_server_id ON libraries(account_id, server_id);
CREATE TABLE IF NOT EXISTS items (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL,
  library_id TEXT NOT NULL REFERENCES libraries(id),
  server_id TEXT,
  zotero_library_key TEXT,
  zotero_item_key TEXT,
  title TEXT,
  authors_json TEXT,
  year TEXT,
  doi TEXT,
  abstract_text TEXT,
  item_type TEXT,
  origin TEXT NOT NULL,
  sync_status TEXT NOT NULL,
  local_version INTEGER NOT NULL DEFAULT 1,
  is_deleted INTEGER NOT NULL DEFAULT 0,
  created_at TEXT,
  updated_at TEXT,
  server_updated_at TEXT,
  raw_zotero_json TEXT,
  raw_server_json TEXT
);
CREATE INDEX IF NOT EXISTS idx_items_account_library ON items(account_id, library_id);
CREATE INDEX IF NOT EXISTS idx_items_account_server ON items(account_id, server_id);
CREATE INDEX IF NOT EXISTS idx_items_account_zotero ON items(account_id, zotero_library_key, zotero_item_key);
CREATE INDEX IF NOT EXISTS idx_items_account_doi ON items(account_id, doi);
CREATE TABLE IF NOT EXISTS item_files (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL,
  item_id TEXT NOT NULL REFERENCES items(id),
  file_role TEXT NOT NULL DEFAULT 'primary_pdf',
  storage_type TEXT NOT NULL DEFAULT 'managed_local',
  managed_rel_path TEXT NOT NULL,
  original_source_path TEXT,
  original_file_name TEXT,
  mime_type TEXT,
  file_size INTEGER,
  sha256 TEXT NOT NULL,
  md5 TEXT,
  availability_status TEXT NOT NULL,
  copy_status TEXT NOT NULL,
  remote_url TEXT,
  oss_key TEXT,
  created_at TEXT,
  updated_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_item_files_account_item ON item_files(account_id, item_id);
CREATE INDEX IF NOT EXISTS idx_item_files_account_sha256 ON item_files(account_id, sha256);
CREATE TABLE IF NOT EXISTS sync_queue (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL,
  entity_type TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  action TEXT NOT NULL,
  payload_json TEXT,
  status TEXT NOT NULL,
  retry_count INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  created_at TEXT,
  updated_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_sync_queue_account_status ON sync_queue(account_id, status);
CREATE TABLE IF NOT EXISTS zotero_import_jobs (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL,
  source_type TEXT NOT NULL,
  source_path TEXT,
  status TEXT NOT NULL,
  imported_count INTEGER NOT NULL DEFAULT 0,
  skipped_count INTEGER NOT NULL DEFAULT 0,
  failed_count INTEGER NOT NULL DEFAULT 0,
  error_message TEXT,
  created_at TEXT,
  finished_at TEXT
);
)sql";

// SQLite's ADD COLUMN has no IF NOT EXISTS, so a second run would fail on the first line. Existing
// rows take the column default 'pending_upload'; the UPDATE then marks as 'uploaded' those with an
// oss_key or a remote_url. Their uploaded_at is updated_at, or created_at when that is NULL, and
// stays NULL when both are.
constexpr std::string_view kStep2 = R"sql(
ALTER TABLE item_files ADD COLUMN import_job_id TEXT;
ALTER TABLE item_files ADD COLUMN upload_status TEXT NOT NULL DEFAULT 'pending_upload';
ALTER TABLE item_files ADD COLUMN remote_attachment_id TEXT;
ALTER TABLE item_files ADD COLUMN upload_error TEXT;
ALTER TABLE item_files ADD COLUMN upload_retry_count INTEGER NOT NULL DEFAULT 0;
ALTER TABLE item_files ADD COLUMN last_upload_attempt_at TEXT;
ALTER TABLE item_files ADD COLUMN uploaded_at TEXT;
UPDATE item_files SET upload_status = 'uploaded', uploaded_at = COALESCE(updated_at, created_at)
  WHERE oss_key IS NOT NULL OR remote_url IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_item_files_account_upload_status ON item_files(account_id, upload_status);
CREATE INDEX IF NOT EXISTS idx_item_files_import_job ON item_files(import_job_id);
)sql";

// Folder membership moves from the single library_id of an item to rows of item_collections, so an
// item can be in several folders. Each existing item outside '__root__' gets one membership,
// deleted items included; it is 'synced' only if the item was, and otherwise 'pending'. The two
// unique indexes are partial: request_id and operation_key may not repeat within an account, while
// any number of rows may leave them NULL.
constexpr std::string_view kStep3 = R"sql(
ALTER TABLE libraries ADD COLUMN parent_id TEXT;
ALTER TABLE zotero_import_jobs ADD COLUMN task_format TEXT;
ALTER TABLE zotero_import_jobs ADD COLUMN target_library_id TEXT;
ALTER TABLE zotero_import_jobs ADD COLUMN request_id TEXT;
ALTER TABLE zotero_import_jobs ADD COLUMN manifest_json TEXT;
ALTER TABLE zotero_import_jobs ADD COLUMN run_generation INTEGER NOT NULL DEFAULT 0;
ALTER TABLE zotero_import_jobs ADD COLUMN desired_control TEXT;
ALTER TABLE zotero_import_jobs ADD COLUMN dismissed INTEGER NOT NULL DEFAULT 0;
CREATE UNIQUE INDEX idx_zotero_request ON zotero_import_jobs(account_id,request_id) WHERE request_id IS NOT NULL;
CREATE TABLE item_collections (
  account_id TEXT NOT NULL,
  item_id TEXT NOT NULL,
  collection_id TEXT NOT NULL,
  sync_status TEXT NOT NULL DEFAULT 'pending',
  PRIMARY KEY (account_id, item_id, collection_id)
);
INSERT OR IGNORE INTO item_collections(account_id, item_id, collection_id, sync_status)
  SELECT account_id, id, library_id, CASE WHEN sync_status = 'synced' THEN 'synced' ELSE 'pending' END
  FROM items WHERE library_id != '__root__';
CREATE TABLE zotero_collection_mappings (
  account_id TEXT NOT NULL,
  source_library_id INTEGER NOT NULL,
  collection_key TEXT NOT NULL,
  destination_root TEXT NOT NULL,
  local_collection_id TEXT NOT NULL,
  PRIMARY KEY (account_id, source_library_id, collection_key, destination_root)
);
ALTER TABLE sync_queue ADD COLUMN operation_key TEXT;
ALTER TABLE sync_queue ADD COLUMN resource_key TEXT;
ALTER TABLE sync_queue ADD COLUMN result_json TEXT;
ALTER TABLE sync_queue ADD COLUMN lease_token TEXT;
ALTER TABLE sync_queue ADD COLUMN lease_job_id TEXT;
ALTER TABLE sync_queue ADD COLUMN lease_generation INTEGER;
CREATE UNIQUE INDEX idx_zotero_operation ON sync_queue(account_id,operation_key) WHERE operation_key IS NOT NULL;
CREATE TABLE zotero_job_work (
  job_id TEXT NOT NULL,
  operation_id TEXT NOT NULL,
  item_id TEXT NOT NULL,
  ordinal INTEGER NOT NULL,
  PRIMARY KEY (job_id, operation_id, item_id)
);
CREATE TABLE zotero_work_dependencies (
  operation_id TEXT NOT NULL,
  dependency_id TEXT NOT NULL,
  PRIMARY KEY (operation_id, dependency_id)
);
)sql";

// Indexes the identity of an item: its server_id, or its id when server_id is NULL or empty.
// SQLite uses an expression index only for queries that write the same expression, so a change to
// its form here or in a query loses the index. It is not unique, so several rows may share an
// identity.
constexpr std::string_view kStep4 = R"sql(
CREATE INDEX idx_items_account_canonical ON items(account_id, COALESCE(NULLIF(server_id, ''), id));
)sql";

// Rows leave this index once their status becomes 'succeeded', so it does not grow with finished
// work. SQLite can use it only for a query whose WHERE clause implies status!='succeeded'. The
// resource_key column comes from step 3.
constexpr std::string_view kStep5 = R"sql(
CREATE INDEX idx_sync_queue_pending_resource ON sync_queue(account_id, entity_type, resource_key) WHERE status!='succeeded';
)sql";

}  // namespace

// The views point at constants, so they stay valid for the whole run. A number without a case
// gives empty text, so this switch and kLatestVersion must grow together, or a version would be
// recorded with no schema change behind it.
std::string_view step_sql(int step) {
    switch (step) {
        case 1: return kStep1;
        case 2: return kStep2;
        case 3: return kStep3;
        case 4: return kStep4;
        case 5: return kStep5;
        default: return {};
    }
}

// SQLite keeps user_version as a 32-bit signed integer, so the cast to int loses nothing; a new
// database reads 0.
Result<int> current_schema_version(db::Connection& connection) {
    auto v = LIB_TRY(db::query_int(connection, "PRAGMA user_version"));
    return static_cast<int>(v);
}

// A database at version 3 runs step 4, then step 5, and returns on the third round. If step 5
// fails, step 4 stays committed and a later call resumes at step 5. A version above kLatestVersion
// counts as success and the file is left untouched.
Result<void> migrate(db::Connection& connection) {
    for (;;) {
        int version = LIB_TRY(current_schema_version(connection));
        if (version >= kLatestVersion) return {};
        const long long step = static_cast<long long>(version) + 1;
        // Only a negative stored version gets here: -1 would give step 0, which has no script.
        if (step < 1) return std::unexpected(fmt::format("unsupported schema version: {}", step));
        // Another process may be migrating the same new file: the write lock is taken before
        // the version is trusted, and a step that someone else committed meanwhile is not run
        // again (its statements would fail, or worse, lower the version over a newer schema).
        auto tx = LIB_TRY(db::Transaction::begin(connection, db::Begin::Immediate));
        // Starting over rereads the version: if 2 was read before the lock and 4 is found under
        // it, the next round goes on with step 5.
        if (LIB_TRY(current_schema_version(connection)) != version) continue;
        LIB_TRY_V(connection.exec(step_sql(static_cast<int>(step))));
        LIB_TRY_V(connection.exec(fmt::format("PRAGMA user_version = {}", step)));
        LIB_TRY_V(tx.commit());
    }
}

}  // namespace desktop::library::migrations
