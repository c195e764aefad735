#pragma once
// The Zotero side of the import job service: job creation from a cached preview (idempotent per
// request id), the destination folder and the mirrored collection folders, and the prepare step
// that verifies a confirmed document against Zotero and copies its PDF into the managed store.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/library/app_data_dir.hpp"
#include "desktop/library/db/sqlite.hpp"
#include "desktop/library/import/records.hpp"
#include "desktop/library/models.hpp"
#include "desktop/library/result.hpp"
#include "desktop/zotero/preview.hpp"

namespace desktop::zotero {

namespace lib = desktop::library;
using desktop::library::Result;
using desktop::library::import::JobSnapshot;

// ---- creation ----
// Failures are import diagnostics.
std::expected<JobSnapshot, std::string> create(const lib::App& app, std::string_view account_id,
                                               std::string_view preview_id, std::string_view target_library_id,
                                               const std::vector<Occurrence>& selected, std::string_view request_id);
Result<JobSnapshot> create_from_preview_inner(lib::db::Connection& c, std::string_view account_id,
                                              const CachedPreview& preview, std::string_view target_library_id,
                                              const std::vector<Occurrence>& selected, std::string_view request_id);
Result<void> insert_item(lib::db::Connection& c, const lib::LocalItemRecord& record);
// Eleven keys, every one null.
nlohmann::json blank_payload();
// The creation time of the file in nanoseconds since the epoch, as decimal text; absent when the
// file system does not keep one.
std::optional<std::string> source_identity(const std::filesystem::path& path);
Result<void> block_unconfirmed_legacy_create(lib::db::Connection& c, std::string_view account_id,
                                             const lib::LocalItemRecord& record, std::string_view item_create_id);

// ---- destinations ----
Result<std::string> resolve_target(lib::db::Connection& c, std::string_view account_id,
                                   std::string_view target_library_id);
Result<std::pair<std::string, std::vector<std::string>>> ensure_folder(
    lib::db::Connection& c, std::string_view account_id, std::string_view job_id, std::string_view document_id,
    const std::vector<PreviewFolder>& folders, std::string_view collection_key, std::string_view destination_root,
    std::set<std::string>& visited);
Result<std::vector<std::string>> ensure_destination(lib::db::Connection& c, std::string_view account_id,
                                                    std::string_view job_id, std::string_view document_id,
                                                    std::string_view folder_id, std::set<std::string>& visited);

// ---- prepare ----
inline constexpr std::string_view kDocumentErrorPrefix = "zotero_document_error:";
std::string document_error(std::string_view reason);
Result<std::pair<nlohmann::json, std::int64_t>> leased_prepare(lib::db::Connection& c, std::string_view account_id,
                                                               std::string_view job_id, std::string_view operation_id,
                                                               std::string_view lease_token);
Result<nlohmann::json> prepare(const lib::App& app, std::string_view account_id, std::string_view job_id,
                               std::string_view operation_id, std::string_view lease_token);

}  // namespace desktop::zotero
