#pragma once
// Support tables of the import engine, outside the numbered schema steps. They hold nothing of
// their own: every row follows from the import tables, and the first open of a database in a
// process rebuilds them.
//
// - zotero_job_item_counts: per job and document, how many of its operations are unfinished
//   (not succeeded or not applicable), bad (failed or needs_reconcile) and retryable (failed or
//   pending);
// - zotero_job_counts: per job, the documents, the completed, failed and retryable ones, links
//   that may not point at an operation of the job's account, and whether the manifest is a
//   non-empty JSON array;
// - zotero_job_pending: the pending operations of each job whose document has nothing failed or
//   unresolved, in the order the claim takes them;
// - zotero_job_header: each job's run generation, desired control and dismissed flag, which the
//   job row keeps after its manifest;
// - zotero_job_failed: the failed operations of each job, in the order the snapshot picks the
//   first failure's reason;
// - zotero_job_unknown: per job, how many of its operations have or wait on an unknown cloud
//   outcome and how many retryable documents that work blocks, with the blocked documents in
//   zotero_job_unknown_item; a missing row means "compute again". Both figures hang on the
//   account's unresolved operations, which grow with the job, so they are kept rather than
//   recomputed by every commit.
//
// Triggers on sync_queue and zotero_job_work keep them in the same transaction as every status
// write, whoever makes it (the engine, a library edit, a repair); any other change to the rows
// they summarise drops the job's counters, which the engine then rebuilds from the tables.
#include <string_view>

#include "desktop/library/db/sqlite.hpp"
#include "desktop/library/result.hpp"

namespace desktop::library::import::support {

Result<void> create(db::Connection& c);
// Rebuilds every job's counters and pending work from the import tables.
Result<void> rebuild_all(db::Connection& c);
// Rebuilds one job's counters when a change dropped them; a no-op when they are present.
Result<void> ensure_job(db::Connection& c, std::string_view job_id);

}  // namespace desktop::library::import::support
