/*
 * Plain value types that carry items, their files and folders, and the results of opening an
 * account database, copying a file and listing a page. The three record types mirror the columns
 * of items, item_files and libraries as the migrations leave them. A field is optional where its
 * column may be NULL, so NULL and an empty string stay distinct.
 */
#pragma once
// Rows of the account database as they travel to and from the front end.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace desktop::library {

// Step 3 of the migrations spells out the same value when it skips root items, and stored rows
// hold it, so it can't be changed here alone.
inline constexpr const char* kRootFolderId = "__root__";

// Equality compares every field, timestamps and raw JSON included, so two records that differ only
// in updated_at are unequal.
struct LocalItemRecord {
    std::string id;
    std::string account_id;
    std::string library_id;
    std::optional<std::string> server_id;
    std::optional<std::string> zotero_library_key;
    std::optional<std::string> zotero_item_key;
    std::optional<std::string> title;
    std::optional<std::string> authors_json;
    std::optional<std::string> year;
    std::optional<std::string> doi;
    std::optional<std::string> abstract_text;
    std::optional<std::string> item_type;
    std::string origin;
    std::string sync_status;
    std::int64_t local_version = 1;
    bool is_deleted = false;
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;
    std::optional<std::string> server_updated_at;
    std::optional<std::string> raw_zotero_json;
    std::optional<std::string> raw_server_json;

    bool operator==(const LocalItemRecord&) const = default;
};

// The text fields start empty: the column defaults, such as 'pending_upload' for upload_status,
// apply only when an INSERT leaves the column out, so code that writes a whole record must set
// them.
struct LocalItemFileRecord {
    std::string id;
    std::string account_id;
    std::string item_id;
    std::string file_role;
    std::string storage_type;
    std::string managed_rel_path;
    std::optional<std::string> original_source_path;
    std::optional<std::string> original_file_name;
    std::optional<std::string> mime_type;
    // No value means the size is not recorded, which differs from a file of 0 bytes.
    std::optional<std::int64_t> file_size;
    std::string sha256;
    std::optional<std::string> md5;
    std::string availability_status;
    std::string copy_status;
    std::optional<std::string> remote_url;
    std::optional<std::string> oss_key;
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;
    std::optional<std::string> import_job_id;
    std::string upload_status;
    std::optional<std::string> remote_attachment_id;
    std::optional<std::string> upload_error;
    std::int64_t upload_retry_count = 0;
    std::optional<std::string> last_upload_attempt_at;
    std::optional<std::string> uploaded_at;

    bool operator==(const LocalItemFileRecord&) const = default;
};

struct LocalLibraryRecord {
    // The column has no foreign key, so the database does not check that the parent exists or that
    // folders form no cycle.
    std::optional<std::string> parent_id;
    std::string id;
    std::string account_id;
    std::optional<std::string> server_id;
    std::string name;
    std::optional<std::string> description;
    std::string origin;
    std::string sync_status;
    std::int64_t local_version = 1;
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;
    std::optional<std::string> server_updated_at;
    std::optional<std::string> raw_server_json;

    bool operator==(const LocalLibraryRecord&) const = default;
};

// initialized starts out true, so code reporting otherwise must clear it; schema_version stays 0
// until it is set.
struct InitAccountDbOutput {
    std::string account_id;
    std::string db_path;
    std::string files_dir;
    bool initialized = true;
    std::int32_t schema_version = 0;
};

struct CopyFileOutput {
    std::string managed_rel_path;
    std::string absolute_path;
    std::string sha256;
    std::int64_t file_size = 0;
    std::string mime_type;
    bool already_exists = false;
};

// Items hold no list of their files: files is a flat list, and each entry is matched to its item
// through item_id. The total is carried on its own, not derived from the size of items.
struct LocalItemsPageOutput {
    std::int64_t cache_revision = 0;
    bool has_pending_changes = false;
    std::optional<std::string> server_library_id;
    bool local_only_scope = false;
    std::vector<LocalItemRecord> items;
    std::vector<LocalItemFileRecord> files;
    std::int64_t total = 0;
};

}  // namespace desktop::library
