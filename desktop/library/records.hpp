/*
 * Binds the members of the library's record types to the names they carry in JSON. Each
 * specialization gives the codec a type name and a tuple of fields, where an entry pairs a JSON
 * key with a pointer to member, so renaming a C++ member leaves the JSON as it was, while changing
 * a key string breaks data already stored. The order of the tuple is the order the keys come out
 * in and the place of a member in the array form. A specialization has to be visible before the
 * codec is first used for its type, so code that converts one of these types must include this
 * header.
 */
#pragma once
// The JSON form of every record the library store exchanges or stores, declared once each.
// Absent optional members are written as null: these records write every field. Records the
// front end sends may come in the array form, which then holds every member (optional ones as null).
#include <tuple>

#include "common/json/codec.hpp"
#include "desktop/library/cloud_cache.hpp"
#include "desktop/library/collection_tree.hpp"
#include "desktop/library/library_mutations.hpp"
#include "desktop/library/models.hpp"
#include "desktop/library/query_cache.hpp"

namespace common::json {

using desktop::library::CopyFileOutput;
using desktop::library::InitAccountDbOutput;
using desktop::library::LocalItemFileRecord;
using desktop::library::LocalItemRecord;
using desktop::library::LocalItemsPageOutput;
using desktop::library::LocalLibraryRecord;

// The required members are the id and those whose columns in the items table are NOT NULL:
// account, library, origin, sync status, local version and the deleted flag. The rest may be NULL
// in the table and so may be absent here. A column that changes its nullability needs the same
// change in this list.
template <>
struct Record<LocalItemRecord> {
    using R = LocalItemRecord;
    static constexpr std::string_view name = "LocalItemRecord";
    // The array form has no keys, so a member is known by its place alone. With this flag the
    // array has to hold all 21 values, and moving or inserting an entry below changes what an
    // array written earlier means.
    static constexpr bool array_needs_all = true;
    static constexpr auto fields = std::tuple{
        required("id", &R::id),
        required("accountId", &R::account_id),
        required("libraryId", &R::library_id),
        defaulted("serverId", &R::server_id),
        defaulted("zoteroLibraryKey", &R::zotero_library_key),
        defaulted("zoteroItemKey", &R::zotero_item_key),
        defaulted("title", &R::title),
        defaulted("authorsJson", &R::authors_json),
        defaulted("year", &R::year),
        defaulted("doi", &R::doi),
        defaulted("abstractText", &R::abstract_text),
        defaulted("itemType", &R::item_type),
        required("origin", &R::origin),
        required("syncStatus", &R::sync_status),
        required("localVersion", &R::local_version),
        required("isDeleted", &R::is_deleted),
        defaulted("createdAt", &R::created_at),
        defaulted("updatedAt", &R::updated_at),
        defaulted("serverUpdatedAt", &R::server_updated_at),
        defaulted("rawZoteroJson", &R::raw_zotero_json),
        defaulted("rawServerJson", &R::raw_server_json)};
};

template <>
struct Record<LocalItemFileRecord> {
    using R = LocalItemFileRecord;
    static constexpr std::string_view name = "LocalItemFileRecord";
    // The required entries again follow the NOT NULL columns of item_files. That includes columns
    // with a default in SQL, such as file_role and upload_status: the table's default helps an
    // INSERT that leaves them out, but not a JSON object that does.
    static constexpr auto fields = std::tuple{
        required("id", &R::id),
        required("accountId", &R::account_id),
        required("itemId", &R::item_id),
        required("fileRole", &R::file_role),
        required("storageType", &R::storage_type),
        required("managedRelPath", &R::managed_rel_path),
        defaulted("originalSourcePath", &R::original_source_path),
        defaulted("originalFileName", &R::original_file_name),
        defaulted("mimeType", &R::mime_type),
        defaulted("fileSize", &R::file_size),
        required("sha256", &R::sha256),
        defaulted("md5", &R::md5),
        required("availabilityStatus", &R::availability_status),
        required("copyStatus", &R::copy_status),
        defaulted("remoteUrl", &R::remote_url),
        defaulted("ossKey", &R::oss_key),
        defaulted("createdAt", &R::created_at),
        defaulted("updatedAt", &R::updated_at),
        defaulted("importJobId", &R::import_job_id),
        required("uploadStatus", &R::upload_status),
        defaulted("remoteAttachmentId", &R::remote_attachment_id),
        defaulted("uploadError", &R::upload_error),
        required("uploadRetryCount", &R::upload_retry_count),
        defaulted("lastUploadAttemptAt", &R::last_upload_attempt_at),
        defaulted("uploadedAt", &R::uploaded_at)};
};

template <>
struct Record<LocalLibraryRecord> {
    using R = LocalLibraryRecord;
    static constexpr std::string_view name = "LocalLibraryRecord";
    static constexpr bool array_needs_all = true;
    // parentId stands first although parent_id is the last column of the libraries table, so the
    // column order cannot be used to build or read the array form. It is optional, as are the
    // server fields.
    static constexpr auto fields = std::tuple{
        defaulted("parentId", &R::parent_id),
        required("id", &R::id),
        required("accountId", &R::account_id),
        defaulted("serverId", &R::server_id),
        required("name", &R::name),
        defaulted("description", &R::description),
        required("origin", &R::origin),
        required("syncStatus", &R::sync_status),
        required("localVersion", &R::local_version),
        defaulted("createdAt", &R::created_at),
        defaulted("updatedAt", &R::updated_at),
        defaulted("serverUpdatedAt", &R::server_updated_at),
        defaulted("rawServerJson", &R::raw_server_json)};
};

template <>
struct Record<InitAccountDbOutput> {
    using R = InitAccountDbOutput;
    static constexpr std::string_view name = "InitAccountDbOutput";
    // accountId repeats the id as the caller gave it, blanks included, while dbPath and filesDir
    // are built from the trimmed id. For "  acct  " the paths contain accounts/acct. A test
    // compares the key order with this tuple.
    static constexpr auto fields = std::tuple{
        required("accountId", &R::account_id), required("dbPath", &R::db_path), required("filesDir", &R::files_dir),
        required("initialized", &R::initialized), required("schemaVersion", &R::schema_version)};
};

template <>
struct Record<CopyFileOutput> {
    using R = CopyFileOutput;
    static constexpr std::string_view name = "CopyFileOutput";
    // Carries the managed path in both its relative and its absolute form, whereas
    // LocalItemFileRecord has a member for the relative one and none for the absolute.
    static constexpr auto fields = std::tuple{
        required("managedRelPath", &R::managed_rel_path), required("absolutePath", &R::absolute_path),
        required("sha256", &R::sha256),  required("fileSize", &R::file_size),
        required("mimeType", &R::mime_type), required("alreadyExists", &R::already_exists)};
};

template <>
struct Record<LocalItemsPageOutput> {
    using R = LocalItemsPageOutput;
    static constexpr std::string_view name = "LocalItemsPageOutput";
    // serverLibraryId is the one optional member. Without a value it is written as null, so the
    // front end sees the same seven keys either way.
    static constexpr auto fields = std::tuple{
        required("cacheRevision", &R::cache_revision), required("hasPendingChanges", &R::has_pending_changes),
        defaulted("serverLibraryId", &R::server_library_id), required("localOnlyScope", &R::local_only_scope),
        required("items", &R::items), required("files", &R::files), required("total", &R::total)};
};

template <>
struct Record<desktop::library::query_cache::MutationOwner> {
    using R = desktop::library::query_cache::MutationOwner;
    static constexpr std::string_view name = "MutationOwner";
    // The array form is the pair of webview and generation: ["main",3] stands for webview "main"
    // at generation 3, and ["main"] alone is too short.
    static constexpr bool array_needs_all = true;
    static constexpr auto fields = std::tuple{required("webview", &R::webview), required("generation", &R::generation)};
};

template <>
struct Record<desktop::library::query_cache::LibraryQuerySnapshot> {
    using R = desktop::library::query_cache::LibraryQuerySnapshot;
    static constexpr std::string_view name = "LibraryQuerySnapshot";
    static constexpr bool array_needs_all = true;
    // version is required although the struct starts it at 1: a stored page without it is refused
    // rather than taken as version 1. The payload is plain JSON and is not checked by this list,
    // which is the work of valid.
    static constexpr auto fields = std::tuple{
        required("version", &R::version), required("queryKey", &R::query_key), required("fetchedAt", &R::fetched_at),
        required("cacheRevision", &R::cache_revision), required("payload", &R::payload)};
};

template <>
struct Record<desktop::library::library_mutations::Mutation> {
    using R = desktop::library::library_mutations::Mutation;
    static constexpr std::string_view name = "Mutation";
    static constexpr bool array_needs_all = true;
    // Only kind has to be named in the object form, since the other members do not apply to each
    // kind of mutation. The array form still has to fill all five places.
    static constexpr auto fields = std::tuple{
        required("kind", &R::kind), defaulted("collectionId", &R::collection_id),
        defaulted("destinationId", &R::destination_id), defaulted("items", &R::items),
        defaulted("withItems", &R::with_items)};
};

template <>
struct Record<desktop::library::library_mutations::PreparedMutation> {
    using R = desktop::library::library_mutations::PreparedMutation;
    static constexpr std::string_view name = "PreparedMutation";
    // Shares its token with the pending form below, but leaves out the account, the request, the
    // operations and the owner.
    static constexpr auto fields = std::tuple{
        required("token", &R::token), defaulted("collectionId", &R::collection_id),
        defaulted("destinationId", &R::destination_id), required("items", &R::items)};
};

template <>
struct Record<desktop::library::library_mutations::PendingMutation> {
    using R = desktop::library::library_mutations::PendingMutation;
    static constexpr std::string_view name = "PendingMutation";
    static constexpr bool array_needs_all = true;
    // owner is optional, so an entry that names no owner can still be read. The other four members
    // have to be there.
    static constexpr auto fields = std::tuple{
        required("token", &R::token), required("account", &R::account), required("request", &R::request),
        required("operations", &R::operations), defaulted("owner", &R::owner)};
};

template <>
struct Record<desktop::library::cloud_cache::Candidate> {
    using R = desktop::library::cloud_cache::Candidate;
    static constexpr std::string_view name = "Candidate";
    static constexpr auto fields =
        std::tuple{required("localItemId", &R::local_item_id), required("serverItemId", &R::server_item_id)};
};

template <>
struct Record<desktop::library::cloud_cache::Snapshot> {
    using R = desktop::library::cloud_cache::Snapshot;
    static constexpr std::string_view name = "Snapshot";
    static constexpr auto fields = std::tuple{
        required("cacheRevision", &R::cache_revision), defaulted("serverLibraryId", &R::server_library_id),
        required("localOnlyScope", &R::local_only_scope), required("candidates", &R::candidates),
        required("knownItemIds", &R::known_item_ids)};
};

template <>
struct Record<desktop::library::cloud_cache::Reconciled> {
    using R = desktop::library::cloud_cache::Reconciled;
    static constexpr std::string_view name = "Reconciled";
    // The revision and both id lists are written whether or not applied is true, so a reader looks
    // at applied first.
    static constexpr auto fields = std::tuple{
        required("applied", &R::applied), required("cacheRevision", &R::cache_revision),
        required("deletedItemIds", &R::deleted_item_ids), required("removedMembershipIds", &R::removed_membership_ids)};
};

template <>
struct Record<desktop::library::collection_tree::ReconciledTree> {
    using R = desktop::library::collection_tree::ReconciledTree;
    static constexpr std::string_view name = "ReconciledTree";
    // applied and changed are separate answers: a tree can be applied without having changed
    // anything.
    static constexpr auto fields = std::tuple{
        required("applied", &R::applied), required("changed", &R::changed),
        required("cacheRevision", &R::cache_revision),
        required("unavailableLibraryIds", &R::unavailable_library_ids)};
};

}  // namespace common::json
