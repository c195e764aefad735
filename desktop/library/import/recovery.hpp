#pragma once
// Settling a document's attachment by hand: the recovery context of an unsettled attachment
// creation and its confirmation, the manual retry of the attachment under a permission, the
// re-import of a document that failed in a finished job, and the canonical local identity of a
// document named by whatever ids the caller holds.
//
// A context carries a revision (a digest of the operation and its file row); confirmation and
// manual retry refuse a context whose revision no longer matches, so a context read before any
// later change is never applied.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/library/db/sqlite.hpp"
#include "desktop/library/import/records.hpp"
#include "desktop/library/result.hpp"

namespace desktop::library::import {

// ---- attachment recovery ----
Result<std::optional<std::string>> preferred_item_job(db::Connection& c, std::string_view account_id,
                                                      std::string_view item_id);
Result<std::string> attachment_revision(db::Connection& c, std::string_view account_id, std::string_view operation_id);
Result<std::optional<AttachmentRecovery>> get_attachment_recovery(db::Connection& c, std::string_view account_id,
                                                                  std::string_view item_id);
// Takes the library gate and its own immediate transaction.
Result<JobSnapshot> confirm_attachment_recovery(db::Connection& c, std::string_view account_id,
                                                const AttachmentRecovery& recovery,
                                                std::string_view remote_attachment_id);
// Inside the caller's transaction.
Result<void> apply_attachment_recovery_success(db::Connection& c, std::string_view account_id,
                                               const AttachmentRecovery& recovery,
                                               std::string_view remote_attachment_id);
Result<void> finalize_manual_attachment_retry(db::Connection& c, std::string_view account_id,
                                              const AttachmentRecovery& recovery, const nlohmann::json& payload);

// ---- manual attachment retry ----
Result<std::string> manual_attachment_identity(db::Connection& c, std::string_view account_id,
                                               std::string_view file_id);
// Each takes the library gate and its own immediate transaction.
Result<ManualAttachmentRetry> begin_manual_attachment_retry(db::Connection& c, std::string_view account_id,
                                                            const AttachmentRecovery& recovery,
                                                            std::string_view attempt_id,
                                                            const std::filesystem::path& files_dir);
Result<JobSnapshot> finish_manual_attachment_retry(db::Connection& c, std::string_view account_id,
                                                   std::string_view operation_id, std::string_view attempt_id,
                                                   std::string_view lease_token, const StepOutcome& outcome);

// ---- re-import and identity ----
// Reopens the finished job that holds a failed document for that document; none when no import
// job of the account holds it. Runs in the caller's transaction or in its own.
Result<std::optional<JobSnapshot>> retry_existing_local_item(db::Connection& c, std::string_view account_id,
                                                             std::string_view item_id);
Result<ItemIdentity> resolve_identity(db::Connection& c, std::string_view account_id,
                                      const std::optional<std::string>& item_id,
                                      const std::optional<std::string>& file_id,
                                      const std::optional<std::string>& server_item_id,
                                      const std::optional<std::string>& remote_attachment_id);

}  // namespace desktop::library::import
