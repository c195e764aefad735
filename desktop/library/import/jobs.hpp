#pragma once
// The durable import job engine: jobs kept as graphs of operations in the account database,
// leased one operation at a time, settled by step outcomes, retried, controlled, restored after
// a crash, and reported as snapshots.
//
// Every function answers its value or one error text (the database's or the JSON reader's own
// message, or a fixed sentence). The claim and the snapshot read per-job counters and a table of
// pending work that triggers keep in step with every status write (see support.hpp), so their
// cost follows the work that can run, not the size of the job.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/library/db/sqlite.hpp"
#include "desktop/library/import/records.hpp"
#include "desktop/library/result.hpp"

namespace desktop::library::import {

// ---- graph ----
Result<std::string> add_operation(db::Connection& c, std::string_view account_id, std::string_view job_id,
                                  std::string_view item_id, std::int64_t ordinal, std::string_view action,
                                  std::string_view target, const nlohmann::json& payload,
                                  const std::vector<std::string>& dependencies, bool done);
// Lower-case hexadecimal SHA-256 of action ":" target ":" compact payload.
std::string operation_key(std::string_view action, std::string_view target, const nlohmann::json& payload);
Result<bool> has_library_mutation(db::Connection& c);
Result<void> ensure_no_library_mutation(db::Connection& c);

// ---- lease and commit ----
Result<std::optional<WorkLease>> claim(db::Connection& c, std::string_view account_id, std::string_view job_id,
                                       std::int64_t run_token);
Result<JobSnapshot> commit(db::Connection& c, std::string_view account_id, std::string_view job_id,
                           std::string_view operation_id, std::string_view lease_token, const StepOutcome& outcome);
Result<void> schedule_retry(db::Connection& c, std::string_view operation_id, nlohmann::json& payload);
Result<std::string> required_id(const std::optional<std::string>& value);
Result<void> record_item_mapping(db::Connection& c, std::string_view account_id,
                                 const std::optional<std::string>& item_id, std::string_view server_item_id);
Result<void> mark_item_synced(db::Connection& c, std::string_view account_id, std::string_view item_id);

// ---- restore ----
Result<void> restore(db::Connection& c);

// ---- snapshot and lists ----
Result<JobSnapshot> snapshot(db::Connection& c, std::string_view account_id, std::string_view job_id);
Result<JobSnapshot> validated_job_header(db::Connection& c, std::string_view account_id, std::string_view job_id);
Result<std::vector<ImportFailure>> collect_failures(db::Connection& c, std::string_view account_id,
                                                    std::string_view job_id);
Result<ImportSummary> update_item_summary(db::Connection& c, std::string_view account_id, std::string_view job_id,
                                          std::string_view item_id, ImportSummary summary);
Result<std::optional<std::pair<std::string, ImportSummary>>> manual_retry_context(db::Connection& c,
                                                                                   std::string_view account_id,
                                                                                   std::string_view job_id);
Result<std::vector<JobSnapshot>> list(db::Connection& c, std::string_view account_id);
Result<std::vector<ImportFailure>> list_failures(db::Connection& c, std::string_view account_id,
                                                 std::string_view job_id);

// ---- control ----
Result<JobSnapshot> control(db::Connection& c, std::string_view account_id, std::string_view job_id,
                            std::string_view action);
Result<void> retry_failed_work(db::Connection& c, std::string_view account_id, std::string_view job_id);
Result<void> reset_selected_safe_work(db::Connection& c, std::string_view account_id, std::string_view job_id,
                                      std::string_view item_id);
Result<void> normalize_selected_unsubmitted(db::Connection& c, std::string_view account_id, std::string_view item_id);

// ---- runnable work and checks ----
// The runnable-operation query (?1 job, ?2 account, ?3 task format) without an ordering.
std::string runnable_query_sql(bool with_retry_time = true);
// The future-work predicate, a boolean expression over the same parameters.
std::string future_work_sql();
Result<bool> has_future_work(db::Connection& c, std::string_view account_id, std::string_view job_id);
Result<bool> membership_matches_frozen_destination(db::Connection& c, std::string_view account_id,
                                                   std::string_view item_id, const nlohmann::json& payload);
struct RetryableMembership {
    std::string operation_id;
    std::string stored_payload;
    nlohmann::json payload;
};
Result<std::vector<RetryableMembership>> retryable_memberships(db::Connection& c, std::string_view account_id,
                                                               std::string_view job_id);
Result<std::vector<std::pair<std::string, std::string>>> unsubmitted_attachment_uploads(db::Connection& c,
                                                                                         std::string_view account_id,
                                                                                         std::string_view job_id);

// ---- set-up ----
// Creates the support tables, triggers and indexes, rebuilds the counters, and restores
// interrupted work: the step the account database runs at its first open in a process.
Result<void> first_open(db::Connection& c);
// Registers `first_open` with the account database opener. Called at start-up and by every
// test fixture that opens account databases.
void install();

namespace testing {
// Makes the engine evaluate the runnable work, the future work, the job header, the counts and
// the failure list with the literal queries instead of the counters, so a test can run the same
// steps both ways and compare every answer and every row.
void use_literal_forms(bool literal);
bool literal_forms();
}  // namespace testing

}  // namespace desktop::library::import
