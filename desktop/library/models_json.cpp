/*
 * Converts library records to JSON objects and reads items and libraries back from JSON. On the
 * way out, each to_json overload assigns its keys in a fixed order, which ordered_json keeps, and
 * sends optional fields through opt. On the way in, a Reader looks up one key at a time, checks
 * its type and returns either the value or an error text. LIB_TRY hands the first error straight
 * to the caller, so a record comes back whole or not at all. Keys that a reader doesn't ask for
 * are ignored.
 */
#include "desktop/library/models_json.hpp"

#include <fmt/format.h>

namespace desktop::library {

namespace {

using oj = nlohmann::ordered_json;

// Both arms of the conditional need one type, so the null is wrapped in oj as well. An empty
// optional therefore still gives its key a value, and an object has the same keys whatever the
// record holds.
template <class T>
oj opt(const std::optional<T>& v) {
    return v ? oj(*v) : oj(nullptr);
}

// Supplies the "found" half of the type errors below. Signed and unsigned integers share one
// wording because the split only reflects how the number is stored, which means nothing to someone
// reading the message.
const char* type_name(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return "a boolean";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned: return "an integer";
        case nlohmann::json::value_t::number_float: return "a floating-point number";
        case nlohmann::json::value_t::string: return "a string";
        case nlohmann::json::value_t::array: return "a sequence";
        case nlohmann::json::value_t::object: return "a map";
        // Reached by the kinds that JSON text can't contain, such as binary values.
        default: return "a value";
    }
}

// Holds a reference, so the JSON value must outlive the reader. Callers check for an object first:
// find on any other kind returns end(), and every required key would then be reported as missing
// instead of the real type error.
struct Reader {
    const nlohmann::json& v;

    // Absent and null are different failures here: {} gives "missing field `id`", while {"id":
    // null} gives "invalid type: null, expected a string". An empty string passes.
    Result<std::string> req_string(const char* key) const {
        auto it = v.find(key);
        if (it == v.end()) return std::unexpected(fmt::format("missing field `{}`", key));
        if (!it->is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string", type_name(*it)));
        return it->get<std::string>();
    }
    // Absent and null both become an empty optional, so the nulls that to_json writes read back
    // unchanged. Any other type is still an error: a year of 2020 without quotes fails with
    // "invalid type: an integer, expected a string".
    Result<std::optional<std::string>> opt_string(const char* key) const {
        auto it = v.find(key);
        if (it == v.end() || it->is_null()) return std::optional<std::string>{};
        if (!it->is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string", type_name(*it)));
        return std::optional<std::string>(it->get<std::string>());
    }
    Result<std::int64_t> req_i64(const char* key) const {
        auto it = v.find(key);
        if (it == v.end()) return std::unexpected(fmt::format("missing field `{}`", key));
        // This test has to come first, because is_number_integer is also true for unsigned values.
        // The parser stores integers without a minus sign as unsigned, so ordinary versions take
        // this branch.
        if (it->is_number_unsigned()) {
            auto u = it->get<std::uint64_t>();
            // The cast would turn larger values negative. 9223372036854775807 passes and
            // 9223372036854775808 is refused.
            if (u > static_cast<std::uint64_t>(INT64_MAX))
                return std::unexpected(fmt::format("invalid value: integer `{}`, expected i64", u));
            return static_cast<std::int64_t>(u);
        }
        // Only signed storage is left here, so negative numbers pass through as they are. Floats
        // fall to the error below, even 3.0.
        if (it->is_number_integer()) return it->get<std::int64_t>();
        return std::unexpected(fmt::format("invalid type: {}, expected i64", type_name(*it)));
    }
    // There is no conversion from numbers or strings: 0, 1 and "true" are all type errors.
    Result<bool> req_bool(const char* key) const {
        auto it = v.find(key);
        if (it == v.end()) return std::unexpected(fmt::format("missing field `{}`", key));
        if (!it->is_boolean()) return std::unexpected(fmt::format("invalid type: {}, expected a boolean", type_name(*it)));
        return it->get<bool>();
    }
};

}  // namespace

// The keys must match those in item_from_json, which reads this object back. The fields ending in
// Json carry JSON text as plain strings; they are not parsed or nested.
oj to_json(const LocalItemRecord& r) {
    oj j;
    j["id"] = r.id;
    j["accountId"] = r.account_id;
    j["libraryId"] = r.library_id;
    j["serverId"] = opt(r.server_id);
    j["zoteroLibraryKey"] = opt(r.zotero_library_key);
    j["zoteroItemKey"] = opt(r.zotero_item_key);
    j["title"] = opt(r.title);
    j["authorsJson"] = opt(r.authors_json);
    j["year"] = opt(r.year);
    j["doi"] = opt(r.doi);
    j["abstractText"] = opt(r.abstract_text);
    j["itemType"] = opt(r.item_type);
    j["origin"] = r.origin;
    j["syncStatus"] = r.sync_status;
    j["localVersion"] = r.local_version;
    j["isDeleted"] = r.is_deleted;
    j["createdAt"] = opt(r.created_at);
    j["updatedAt"] = opt(r.updated_at);
    j["serverUpdatedAt"] = opt(r.server_updated_at);
    j["rawZoteroJson"] = opt(r.raw_zotero_json);
    j["rawServerJson"] = opt(r.raw_server_json);
    return j;
}

// Here fileSize and mimeType can be null, whereas CopyFileOutput writes both without opt.
oj to_json(const LocalItemFileRecord& r) {
    oj j;
    j["id"] = r.id;
    j["accountId"] = r.account_id;
    j["itemId"] = r.item_id;
    j["fileRole"] = r.file_role;
    j["storageType"] = r.storage_type;
    j["managedRelPath"] = r.managed_rel_path;
    j["originalSourcePath"] = opt(r.original_source_path);
    j["originalFileName"] = opt(r.original_file_name);
    j["mimeType"] = opt(r.mime_type);
    j["fileSize"] = opt(r.file_size);
    j["sha256"] = r.sha256;
    j["md5"] = opt(r.md5);
    j["availabilityStatus"] = r.availability_status;
    j["copyStatus"] = r.copy_status;
    j["remoteUrl"] = opt(r.remote_url);
    j["ossKey"] = opt(r.oss_key);
    j["createdAt"] = opt(r.created_at);
    j["updatedAt"] = opt(r.updated_at);
    j["importJobId"] = opt(r.import_job_id);
    j["uploadStatus"] = r.upload_status;
    j["remoteAttachmentId"] = opt(r.remote_attachment_id);
    j["uploadError"] = opt(r.upload_error);
    j["uploadRetryCount"] = r.upload_retry_count;
    j["lastUploadAttemptAt"] = opt(r.last_upload_attempt_at);
    j["uploadedAt"] = opt(r.uploaded_at);
    return j;
}

// The order of assignments is the order of keys in the output, so moving a line changes the text.
oj to_json(const LocalLibraryRecord& r) {
    oj j;
    j["parentId"] = opt(r.parent_id);
    j["id"] = r.id;
    j["accountId"] = r.account_id;
    j["serverId"] = opt(r.server_id);
    j["name"] = r.name;
    j["description"] = opt(r.description);
    j["origin"] = r.origin;
    j["syncStatus"] = r.sync_status;
    j["localVersion"] = r.local_version;
    j["createdAt"] = opt(r.created_at);
    j["updatedAt"] = opt(r.updated_at);
    j["serverUpdatedAt"] = opt(r.server_updated_at);
    j["rawServerJson"] = opt(r.raw_server_json);
    return j;
}

oj to_json(const InitAccountDbOutput& r) {
    oj j;
    j["accountId"] = r.account_id;
    j["dbPath"] = r.db_path;
    j["filesDir"] = r.files_dir;
    j["initialized"] = r.initialized;
    j["schemaVersion"] = r.schema_version;
    return j;
}

oj to_json(const CopyFileOutput& r) {
    oj j;
    j["managedRelPath"] = r.managed_rel_path;
    j["absolutePath"] = r.absolute_path;
    j["sha256"] = r.sha256;
    j["fileSize"] = r.file_size;
    j["mimeType"] = r.mime_type;
    j["alreadyExists"] = r.already_exists;
    return j;
}

// Elements are converted one by one through the overloads above, which take a single argument and
// so are not the two-argument hook nlohmann calls by itself.
oj to_json(const LocalItemsPageOutput& r) {
    oj j;
    j["cacheRevision"] = r.cache_revision;
    j["hasPendingChanges"] = r.has_pending_changes;
    j["serverLibraryId"] = opt(r.server_library_id);
    j["localOnlyScope"] = r.local_only_scope;
    // Starts as an explicit array so that a page with no items writes []. A default oj is null and
    // would stay null if the loop never ran.
    oj items = oj::array();
    for (const auto& i : r.items) items.push_back(to_json(i));
    j["items"] = std::move(items);
    oj files = oj::array();
    for (const auto& f : r.files) files.push_back(to_json(f));
    j["files"] = std::move(files);
    j["total"] = r.total;
    return j;
}

// Fields are read in the order below, so with several bad ones the error names the first: a
// missing id hides a numeric title. Only presence and type are checked; origin and syncStatus
// accept any string.
Result<LocalItemRecord> item_from_json(const nlohmann::json& v) {
    if (!v.is_object()) return std::unexpected(fmt::format("invalid type: {}, expected struct LocalItemRecord", type_name(v)));
    Reader in{v};
    LocalItemRecord r;
    r.id = LIB_TRY(in.req_string("id"));
    r.account_id = LIB_TRY(in.req_string("accountId"));
    r.library_id = LIB_TRY(in.req_string("libraryId"));
    r.server_id = LIB_TRY(in.opt_string("serverId"));
    r.zotero_library_key = LIB_TRY(in.opt_string("zoteroLibraryKey"));
    r.zotero_item_key = LIB_TRY(in.opt_string("zoteroItemKey"));
    r.title = LIB_TRY(in.opt_string("title"));
    r.authors_json = LIB_TRY(in.opt_string("authorsJson"));
    r.year = LIB_TRY(in.opt_string("year"));
    r.doi = LIB_TRY(in.opt_string("doi"));
    r.abstract_text = LIB_TRY(in.opt_string("abstractText"));
    r.item_type = LIB_TRY(in.opt_string("itemType"));
    r.origin = LIB_TRY(in.req_string("origin"));
    r.sync_status = LIB_TRY(in.req_string("syncStatus"));
    r.local_version = LIB_TRY(in.req_i64("localVersion"));
    r.is_deleted = LIB_TRY(in.req_bool("isDeleted"));
    r.created_at = LIB_TRY(in.opt_string("createdAt"));
    r.updated_at = LIB_TRY(in.opt_string("updatedAt"));
    r.server_updated_at = LIB_TRY(in.opt_string("serverUpdatedAt"));
    r.raw_zotero_json = LIB_TRY(in.opt_string("rawZoteroJson"));
    r.raw_server_json = LIB_TRY(in.opt_string("rawServerJson"));
    return r;
}

// Works like item_from_json, but parentId is read first, so a parentId of the wrong type is
// reported ahead of a missing id.
Result<LocalLibraryRecord> library_from_json(const nlohmann::json& v) {
    if (!v.is_object()) return std::unexpected(fmt::format("invalid type: {}, expected struct LocalLibraryRecord", type_name(v)));
    Reader in{v};
    LocalLibraryRecord r;
    r.parent_id = LIB_TRY(in.opt_string("parentId"));
    r.id = LIB_TRY(in.req_string("id"));
    r.account_id = LIB_TRY(in.req_string("accountId"));
    r.server_id = LIB_TRY(in.opt_string("serverId"));
    r.name = LIB_TRY(in.req_string("name"));
    r.description = LIB_TRY(in.opt_string("description"));
    r.origin = LIB_TRY(in.req_string("origin"));
    r.sync_status = LIB_TRY(in.req_string("syncStatus"));
    r.local_version = LIB_TRY(in.req_i64("localVersion"));
    r.created_at = LIB_TRY(in.opt_string("createdAt"));
    r.updated_at = LIB_TRY(in.opt_string("updatedAt"));
    r.server_updated_at = LIB_TRY(in.opt_string("serverUpdatedAt"));
    r.raw_server_json = LIB_TRY(in.opt_string("rawServerJson"));
    return r;
}

}  // namespace desktop::library
