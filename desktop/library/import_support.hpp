#pragma once
// The import engine's figures in the account's companion database (companion.hpp). They hold
// nothing of their own: every row follows from the import tables of the account file, and the
// first open of an account in a process rebuilds the per-job figures.
//
// - ij_item_counts: per job and document, how many of its operations are unfinished
//   (not succeeded or not applicable), bad (failed or needs_reconcile) and retryable (failed or
//   pending);
// - ij_counts: per job, the documents, the completed, failed and retryable ones, links that may
//   not point at an operation of the job's account, and whether the manifest is a non-empty
//   JSON array;
// - ij_pending: the pending operations of each job whose document has nothing failed or
//   unresolved, in the order the claim takes them;
// - ij_header: each job's run generation, desired control and dismissed flag, which the job row
//   keeps after its manifest;
// - ij_failed: the failed operations of each job, in the order the snapshot picks the first
//   failure's reason;
// - ij_unknown: per job, how many of its operations have or wait on an unknown cloud outcome and
//   how many retryable documents that work blocks, with the blocked documents in
//   ij_unknown_item; a missing row means "compute again". Both figures hang on the account's
//   unresolved operations, which grow with the job, so they are kept rather than recomputed by
//   every commit;
// - ij_links, ij_ops, ij_dependants: the lookups the engine makes that the account file's own
//   indexes do not serve: a job's links by operation and by document, operations by resource,
//   document, uploaded file and payload file, and an operation's dependants.
//
// Triggers every connection installs on itself keep them in the same transaction as every write
// of the connection (the engine's, a library edit's, a repair's); any other change to the rows
// the per-job figures summarise drops the job's figures, which the engine then rebuilds.
#include <string>
#include <string_view>

#include "desktop/library/db/sqlite.hpp"
#include "desktop/library/result.hpp"

namespace desktop::library::import::support {

// The companion's part (companion.cpp).
std::string create_tables();
std::string create_indexes();
std::string drop_tables();
std::string recompute();
std::string triggers();

// Rebuilds every job's figures from the import tables.
Result<void> rebuild_all(db::Connection& c);
// Rebuilds one job's figures when a change dropped them; a no-op when they are present.
Result<void> ensure_job(db::Connection& c, std::string_view job_id);

}  // namespace desktop::library::import::support
