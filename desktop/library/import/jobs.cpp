/*
 * Runs import jobs as a queue of operations in the account database. add_operation builds the
 * graph, claim leases one runnable operation at a time, the caller performs it, and commit records
 * the outcome with the local changes it implies. Snapshots repair and settle a job while reading
 * it, so even a read may write and needs an immediate transaction. Many queries have a literal
 * form over the main tables and a fast one over the companion's counters, and the two have to
 * agree. The run generation, raised by control, restore and hard failures, makes older run tokens
 * stale.
 */
#include "desktop/library/import/jobs.hpp"

#include <atomic>
#include <chrono>
#include <set>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "common/random/random.hpp"
#include "desktop/library/account_db.hpp"
#include "desktop/library/companion.hpp"
#include "desktop/library/files.hpp"
#include "desktop/library/import/sql.hpp"
#include "desktop/library/import_support.hpp"
#include "desktop/library/items.hpp"
#include "desktop/library/libraries.hpp"
#include "desktop/library/query_cache.hpp"
#include "desktop/library/records.hpp"

namespace desktop::library::import {

using namespace sql;

namespace {

std::atomic<bool> g_literal{false};

// Chooses between the two forms of a query. The fast forms read tables kept beside the account's
// own, so they are used only while companion_current confirms them for this connection; otherwise
// every figure is worked out from the main tables.
bool literal(db::Connection& c) { return g_literal.load(std::memory_order_relaxed) || !companion_current(c); }

constexpr const char* kChanged = "Selected destination or membership was changed";
// Becomes part of the Unknown outcome built in settle_in_flight. The SQL there repeats the same
// words as last_error, so a change of wording has to be made in both places.
constexpr const char* kInterrupted = "Process interrupted; explicit recovery required";
constexpr const char* kMissingDependency = "missing attachment dependency";
constexpr const char* kUploadAwaitsReconciliation = "Attachment outcome needs reconciliation before another transfer";

// Wall-clock time, because the value is stored as _retryAt and compared with SQLite's clock,
// possibly after a restart. SQL sees whole seconds: a retry due at 10500 ms is not due at second
// 10 (10000) and becomes due at second 11 (11000).
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// 'paused' and 'interrupted' belong to none of these three groups: such a job is neither settled
// by a snapshot nor barred from being resumed.
bool is_active_state(std::string_view s) { return s == "running" || s == "queued"; }
bool is_settled_state(std::string_view s) { return s == "completed" || s == "completed_with_errors"; }
bool is_terminal_state(std::string_view s) { return s == "stopped" || is_settled_state(s); }

// ---- the literal conditions of runnable work ----

constexpr const char* kManualItem =
    "COALESCE((SELECT CASE WHEN json_valid(desired_control) THEN json_extract(desired_control,'$.manualItemId') END "
    "FROM zotero_import_jobs WHERE id=?1),{0})";
// The same, read from the copy of the job's columns that the counters keep.
constexpr const char* kFastManualItem =
    "COALESCE((SELECT CASE WHEN json_valid(desired_control) THEN json_extract(desired_control,'$.manualItemId') END "
    "FROM ij_header WHERE job_id=?1),{0})";
// Holds an operation back while a manual attachment attempt on the same resource has not
// succeeded. The row m may be q itself, so a pending operation that carries the manual marker is
// not handed out by the ordinary claim either.
constexpr const char* kNoManualOwner =
    "NOT EXISTS(SELECT 1 FROM sync_queue m WHERE m.account_id=q.account_id AND m.entity_type=q.entity_type AND "
    "m.resource_key=q.resource_key AND m.status!='succeeded' AND "
    "json_type(m.payload_json,'$._manualAttachmentAttempt')='text')";
// _retryAt is in milliseconds while strftime('%s') gives seconds, hence the factor 1000. An
// operation without _retryAt reads as 0 and is due at once.
constexpr const char* kRetryTimePassed =
    "COALESCE(json_extract(q.payload_json,'$._retryAt'),0)<=CAST(strftime('%s','now') AS INTEGER)*1000";
// Reads as 'no dependency that is not done'. A dependency whose queue row is gone also blocks,
// because the inner search then finds nothing that succeeded.
constexpr const char* kDependenciesDone =
    "NOT EXISTS(SELECT 1 FROM zotero_work_dependencies d WHERE d.operation_id=q.id AND NOT EXISTS(SELECT 1 FROM "
    "sync_queue dep WHERE dep.id=d.dependency_id AND dep.status IN('succeeded','not_applicable')))";
// An upload whose attachment awaits reconciliation is not held back here: the claim fails it
// with its reason, rather than leaving it pending for as long as nobody reconciles.
constexpr const char* kResourceFree =
    "NOT EXISTS(SELECT 1 FROM sync_queue busy WHERE busy.account_id=q.account_id AND "
    "busy.entity_type=q.entity_type AND busy.resource_key=q.resource_key AND busy.id!=q.id AND "
    "busy.status IN('in_flight','needs_reconcile'))";
// The blocked upload query.
constexpr const char* kUploadBlocked =
    "SELECT EXISTS(SELECT 1 FROM sync_queue blocked JOIN sync_queue current ON current.id=?1 WHERE "
    "blocked.account_id=current.account_id AND blocked.entity_type=current.entity_type AND "
    "blocked.resource_key='attachment_create:' || substr(current.resource_key,12) AND "
    "blocked.status='needs_reconcile')";

// Takes ?1 job, ?2 account and ?3 entity type, the numbering the other builders share so that
// their texts can be joined. The manual-item term falls back to w.item_id: without a manualItemId
// in the job's control it compares a column with itself and lets every document through, with one
// it admits that document alone. A failed or unresolved operation holds back the rest of its
// document, while other documents go on.
std::string literal_runnable(bool with_retry_time) {
    return fmt::format(
        "SELECT q.id,q.action,q.entity_id,q.payload_json FROM sync_queue q JOIN zotero_job_work w ON "
        "w.operation_id=q.id WHERE w.job_id=?1 AND q.account_id=?2 AND q.entity_type=?3 AND q.status='pending' "
        "AND {} AND w.item_id={} AND NOT EXISTS(SELECT 1 FROM zotero_job_work fw JOIN sync_queue f ON "
        "f.id=fw.operation_id WHERE fw.job_id=?1 AND fw.item_id=w.item_id AND f.status IN('failed','needs_reconcile'))"
        "{} AND {} AND {}",
        kNoManualOwner, fmt::format(kManualItem, "w.item_id"),
        with_retry_time ? std::string(" AND ") + kRetryTimePassed : std::string(), kDependenciesDone, kResourceFree);
}

// The same conditions read from the job's pending work, in claim order, so the first match
// ends the search.
std::string fast_runnable(bool with_retry_time) {
    // CROSS JOIN makes SQLite keep ij_pending as the outer loop. The queue row is still tested for
    // status, account and type, and ic.bad stands in for the literal form's search for failed
    // siblings. With with_retry_time false, work that only waits for its _retryAt matches too,
    // which is how has_future_work keeps such a job open.
    return fmt::format(
        "SELECT q.id,q.action,q.entity_id,q.payload_json FROM ij_pending p CROSS JOIN sync_queue q WHERE "
        "p.job_id=?1 AND q.id=p.operation_id AND q.account_id=?2 AND q.entity_type=?3 AND q.status='pending' AND "
        "{} AND p.item_id={} AND NOT EXISTS(SELECT 1 FROM ij_item_counts ic WHERE ic.job_id=?1 AND "
        "ic.item_id=p.item_id AND ic.bad>0){} AND {} AND {} ORDER BY p.ordinal,p.created_at,p.seq LIMIT 1",
        kNoManualOwner, fmt::format(kFastManualItem, "p.item_id"),
        with_retry_time ? std::string(" AND ") + kRetryTimePassed : std::string(), kDependenciesDone, kResourceFree);
}

// True while an operation of this job is out on a lease. The fast form starts from the account's
// in-flight rows, a short list because claim gives out nothing while one exists; the literal form
// walks the job's links instead.
std::string in_flight_in_job_sql(bool fast) {
    if (fast)
        return "EXISTS(SELECT 1 FROM sync_queue q INDEXED BY idx_sync_queue_account_status CROSS JOIN zotero_job_work "
               "w WHERE q.account_id=?2 AND q.status='in_flight' AND q.entity_type=?3 AND w.job_id=?1 AND "
               "w.operation_id=q.id)";
    return "EXISTS(SELECT 1 FROM zotero_job_work w JOIN sync_queue q ON q.id=w.operation_id WHERE w.job_id=?1 AND "
           "q.account_id=?2 AND q.entity_type=?3 AND q.status='in_flight')";
}

// The fast form names the format's index of unfinished work by resource; the term that index is
// restricted to is spelled out, since SQLite does not infer it from the pending status.
std::string waits_for_busy_sql(bool fast) {
    // Finds pending work whose resource another operation has in flight. kResourceFree keeps such
    // work out of the runnable query, so without this test a job could settle while its work
    // merely waits its turn. A resource held by 'needs_reconcile' does not count, since nothing
    // says when that ends.
    if (fast)
        return fmt::format(
            "EXISTS(SELECT 1 FROM sync_queue busy INDEXED BY idx_sync_queue_account_status CROSS JOIN sync_queue q "
            "INDEXED BY idx_sync_queue_pending_resource CROSS JOIN zotero_job_work w WHERE busy.account_id=?2 AND "
            "busy.status='in_flight' AND busy.entity_type=?3 AND q.account_id=?2 AND q.entity_type=?3 AND "
            "q.resource_key=busy.resource_key AND q.status!='succeeded' AND q.status='pending' AND w.job_id=?1 AND "
            "w.operation_id=q.id AND w.item_id={})",
            fmt::format(kFastManualItem, "w.item_id"));
    return fmt::format(
        "EXISTS(SELECT 1 FROM zotero_job_work w JOIN sync_queue q ON q.id=w.operation_id JOIN sync_queue busy ON "
        "busy.account_id=q.account_id AND busy.entity_type=q.entity_type AND busy.resource_key=q.resource_key AND "
        "busy.status='in_flight' WHERE w.job_id=?1 AND q.account_id=?2 AND q.entity_type=?3 AND q.status='pending' "
        "AND w.item_id={})",
        fmt::format(kManualItem, "w.item_id"));
}

// ---- job header and counts ----

struct Header {
    JobSnapshot snap;
};

// Both header queries select these columns in this order; fast_header puts its counters behind
// them, from index 7, so one reader serves both.
Result<JobSnapshot> read_header_row(db::Statement& s) {
    JobSnapshot h;
    h.jobId = LIB_TRY(s.text(0));
    h.accountId = LIB_TRY(s.text(1));
    h.state = LIB_TRY(s.text(2));
    h.runToken = LIB_TRY(s.integer(3));
    h.targetLibraryId = LIB_TRY(s.text(4));
    h.interruptionReason = LIB_TRY(s.optional_text(5));
    h.dismissed = LIB_TRY(s.integer(6)) != 0;
    return h;
}

// Returns the job only if it is whole: a non-empty manifest array, at least one work link, and
// every link leading to an operation of the same account and type. The LEFT JOIN with q.id IS NULL
// catches a link whose queue row is gone. A job that fails a test answers kNoRows, just like one
// that does not exist.
Result<JobSnapshot> literal_header(db::Connection& c, std::string_view account_id, std::string_view job_id) {
    auto s = LIB_TRY(query(
        c,
        "SELECT id,account_id,status,run_generation,target_library_id,error_message,dismissed FROM zotero_import_jobs "
        "j WHERE id=?1 AND account_id=?2 AND task_format=?3 AND json_valid(manifest_json) AND "
        "json_array_length(manifest_json)>0 AND EXISTS(SELECT 1 FROM zotero_job_work w WHERE w.job_id=j.id) AND NOT "
        "EXISTS(SELECT 1 FROM zotero_job_work w LEFT JOIN sync_queue q ON q.id=w.operation_id WHERE w.job_id=j.id AND "
        "(q.id IS NULL OR q.account_id!=j.account_id OR q.entity_type!=?3))",
        job_id, account_id, kTaskFormat));
    if (!LIB_TRY(s.step())) return std::unexpected(std::string(kNoRows));
    return read_header_row(s);
}

// The header from the job row and its counters: the manifest test is kept with the counters, and
// the test of every work link runs only when a link was ever written that might not point at an
// operation of the job's account.
Result<JobSnapshot> fast_header(db::Connection& c, std::string_view account_id, std::string_view job_id) {
    LIB_TRY_V(support::ensure_job(c, job_id));
    // The first pass may find manifest_ok unset, compute it and go round again; the second reads
    // the stored result. A null manifest_json makes json_valid null, so the value stays unset and
    // the literal check below the loop decides.
    for (int pass = 0; pass < 2; ++pass) {
        auto s = LIB_TRY(query(c,
                               "SELECT j.id,j.account_id,j.status,h.run_generation,j.target_library_id,"
                               "j.error_message,h.dismissed,k.total,k.suspect,k.manifest_ok FROM zotero_import_jobs j "
                               "JOIN ij_counts k ON k.job_id=j.id JOIN ij_header h ON h.job_id=j.id "
                               "WHERE j.id=?1 AND j.account_id=?2 AND j.task_format=?3",
                               job_id, account_id, kTaskFormat));
        if (!LIB_TRY(s.step())) {
            // A job row without counters (a link never made one) is checked the long way.
            return literal_header(c, account_id, job_id);
        }
        if (s.is_null(9)) {
            LIB_TRY_V(run(c,
                          "UPDATE ij_counts SET manifest_ok=(SELECT json_valid(manifest_json) AND "
                          "json_array_length(manifest_json)>0 FROM zotero_import_jobs WHERE id=?1) WHERE job_id=?1",
                          job_id));
            continue;
        }
        if (s.column_int64(9) == 0) return std::unexpected(std::string(kNoRows));
        if (s.column_int64(8) != 0) return literal_header(c, account_id, job_id);
        if (s.column_int64(7) <= 0) return std::unexpected(std::string(kNoRows));
        return read_header_row(s);
    }
    return literal_header(c, account_id, job_id);
}

Result<JobSnapshot> header(db::Connection& c, std::string_view account_id, std::string_view job_id) {
    return literal(c) ? literal_header(c, account_id, job_id) : fast_header(c, account_id, job_id);
}

// Counted in documents, not operations. The groups overlap: a document with a failed operation
// that can be tried again is in both failed and retryable, so the figures need not add up to
// total.
struct Counts {
    std::int64_t total = 0, completed = 0, failed = 0, retryable = 0;
};

// Groups the job's operations by document and judges each group. One succeeded, one failed and one
// pending operation give pending 2, failed 1 and retryable 2: the document counts as failed and,
// if not blocked, as retryable, but not as completed. blocked starts from unknown outcomes and
// follows the dependencies to whatever relies on them. 'oss_upload:' has 11 characters, so substr
// from 12 turns 'oss_upload:f1' into 'f1', which names 'attachment_create:f1'.
Result<Counts> literal_counts(db::Connection& c, std::string_view account_id, std::string_view job_id) {
    auto s = LIB_TRY(query(
        c,
        "WITH RECURSIVE blocked(id) AS (SELECT q.id FROM zotero_job_work w JOIN sync_queue q ON q.id=w.operation_id "
        "WHERE w.job_id=?1 AND q.account_id=?2 AND (q.status='needs_reconcile' OR EXISTS(SELECT 1 FROM sync_queue b "
        "WHERE b.account_id=q.account_id AND b.entity_type=q.entity_type AND b.status='needs_reconcile' AND "
        "(b.resource_key=q.resource_key OR (q.action='oss_upload' AND "
        "b.resource_key='attachment_create:'||substr(q.resource_key,12))))) UNION SELECT d.operation_id FROM "
        "zotero_work_dependencies d JOIN blocked ON d.dependency_id=blocked.id), per AS (SELECT w.item_id,"
        "sum(q.status NOT IN('succeeded','not_applicable')) pending,sum(q.status IN('failed','needs_reconcile')) "
        "failed,sum(q.id IN(SELECT id FROM blocked)) blocked,sum(q.status IN('failed','pending')) retryable FROM "
        "zotero_job_work w JOIN sync_queue q ON q.id=w.operation_id WHERE w.job_id=?1 AND q.account_id=?2 GROUP BY "
        "w.item_id) SELECT count(*),COALESCE(sum(pending=0),0),COALESCE(sum(failed>0),0),"
        "COALESCE(sum(retryable>0 AND blocked=0),0) FROM per",
        job_id, account_id));
    LIB_TRY_V(s.step());
    return Counts{s.column_int64(0), s.column_int64(1), s.column_int64(2), s.column_int64(3)};
}

// The operations of the job whose own outcome or whose resource's outcome is unknown, found
// from the account's unresolved operations (the seed); and the job's documents that such work
// blocks, directly or through dependencies.
constexpr const char* kFastBlocked =
    "WITH RECURSIVE nr AS (SELECT id,resource_key FROM sync_queue INDEXED BY idx_sync_queue_account_status WHERE "
    "account_id=?2 AND status='needs_reconcile' AND entity_type=?3),"
    "cand(id) AS (SELECT id FROM nr UNION SELECT k.id FROM nr CROSS JOIN support.ij_ops k INDEXED BY ij_ops_resource "
    "WHERE k.account_id=?2 AND k.entity_type=?3 AND k.resource_key=nr.resource_key "
    "UNION SELECT k.id FROM nr CROSS JOIN support.ij_ops k INDEXED BY ij_ops_upload_file WHERE "
    "substr(nr.resource_key,1,18)='attachment_create:' AND k.account_id=?2 AND k.entity_type=?3 AND "
    "k.upload_file=substr(nr.resource_key,19)),"
    "seed(id) AS (SELECT DISTINCT cand.id FROM cand CROSS JOIN zotero_job_work w WHERE w.job_id=?1 AND "
    "w.operation_id=cand.id),"
    "blocked(id) AS (SELECT id FROM seed UNION SELECT d.operation_id FROM blocked b CROSS JOIN support.ij_dependants "
    "d WHERE d.dependency_id=b.id) ";

struct Unknown {
    // A value above 0 is what makes a full snapshot report requiresReconciliation.
    std::int64_t seed = 0;
    // Documents the counters call retryable that unknown outcomes block.
    std::int64_t blocked_retryable = 0;
};

// Read from the kept figures; computed and kept again when a change dropped them (see
// support.hpp), which happens when an operation's outcome becomes or stops being unknown, not
// at every commit.
Result<Unknown> unknown_outcomes(db::Connection& c, std::string_view account_id, std::string_view job_id) {
    {
        // Finding the row is enough; its age is not tested here, so whatever changes an unknown
        // outcome has to drop it.
        auto s = LIB_TRY(query(c, "SELECT seed,blocked_retryable FROM ij_unknown WHERE job_id=?1 AND account_id=?2",
                               job_id, account_id));
        if (LIB_TRY(s.step())) return Unknown{s.column_int64(0), s.column_int64(1)};
    }
    static const std::string seed = std::string(kFastBlocked) + "SELECT count(*) FROM seed";
    static const std::string items = std::string("INSERT INTO ij_unknown_item(job_id,item_id) ") + kFastBlocked +
                                     "SELECT DISTINCT ?1,w.item_id FROM blocked b CROSS JOIN zotero_job_work w WHERE "
                                     "w.job_id=?1 AND w.operation_id=b.id";
    Unknown u;
    {
        auto s = LIB_TRY(query(c, seed, job_id, account_id, kTaskFormat));
        LIB_TRY_V(s.step());
        u.seed = s.column_int64(0);
    }
    LIB_TRY_V(run(c, "DELETE FROM ij_unknown_item WHERE job_id=?1", job_id));
    LIB_TRY_V(run(c, items, job_id, account_id, kTaskFormat));
    {
        // The counters' retryable figure includes documents that unknown outcomes block. With 5
        // retryable and 2 of them blocked this yields 2, and the snapshot reports 3.
        auto s = LIB_TRY(query(c,
                               "SELECT count(*) FROM ij_unknown_item u CROSS JOIN ij_item_counts ic WHERE "
                               "u.job_id=?1 AND ic.job_id=?1 AND ic.item_id=u.item_id AND ic.retry>0",
                               job_id));
        LIB_TRY_V(s.step());
        u.blocked_retryable = s.column_int64(0);
    }
    // Written last, because the presence of this row is what lets the next call skip the work
    // above.
    LIB_TRY_V(run(c, "INSERT OR REPLACE INTO ij_unknown(job_id,account_id,seed,blocked_retryable) VALUES(?1,?2,?3,?4)",
                  job_id, account_id, u.seed, u.blocked_retryable));
    return u;
}

// A job without a counter row gives zeros. A total of 0 keeps snapshot_in_tx from settling the job
// and makes its progress 0.
Result<Counts> fast_counts(db::Connection& c, std::string_view job_id) {
    auto s = LIB_TRY(query(c, "SELECT total,completed,failed,retryable FROM ij_counts WHERE job_id=?1", job_id));
    if (!LIB_TRY(s.step())) return Counts{};
    return Counts{s.column_int64(0), s.column_int64(1), s.column_int64(2), s.column_int64(3)};
}

constexpr const char* kUnknownOutcome =
    "EXISTS(SELECT 1 FROM zotero_job_work w JOIN sync_queue q ON q.id=w.operation_id WHERE w.job_id=?1 AND "
    "q.account_id=?2 AND (q.status='needs_reconcile' OR EXISTS(SELECT 1 FROM sync_queue blocked WHERE "
    "blocked.account_id=q.account_id AND blocked.entity_type=q.entity_type AND blocked.status='needs_reconcile' AND "
    "(blocked.resource_key=q.resource_key OR (q.action='oss_upload' AND blocked.resource_key='attachment_create:' "
    "|| substr(q.resource_key,12))))))";

// ---- failures ----

std::string reason_for(const std::optional<std::string>& status, const std::optional<std::string>& action,
                       const std::optional<std::string>& last_error) {
    // The first match decides. An unknown outcome comes before any error text, because it needs
    // confirmation whatever the message says, and a failed local_prepare concerns the file
    // whatever its text. No status at all means that nothing failed or unresolved was found and
    // the document is merely unfinished.
    if (!status) return "incomplete";
    if (*status == "needs_reconcile") return "unconfirmed";
    if (action && *action == "local_prepare") return "file_unavailable";
    if (!last_error) return "incomplete";
    const std::string& e = *last_error;
    // Matches the text that claim stores in last_error for a rejected candidate; rewording that
    // message would turn the reason into 'incomplete'.
    if (e.find("destination") != std::string::npos || e.find("membership was changed") != std::string::npos)
        return "destination_changed";
    if (e.find("Load failed") != std::string::npos || e.find("Failed to fetch") != std::string::npos) return "network";
    // Folds ASCII letters only, which leaves the bytes of UTF-8 characters as they are: 'Request
    // Timeout' becomes 'request timeout' and is reported as 'network'.
    std::string lower = e;
    for (auto& ch : lower)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (lower.find("network") != std::string::npos || lower.find("timeout") != std::string::npos) return "network";
    return "incomplete";
}

// ---- snapshot ----

enum class Depth { Full, Settle };

// Moves on work whose unknown outcome can be decided from local records. An attachment creation
// that stopped for want of its upload becomes 'failed', a state that a retry accepts. An
// unresolved membership is scheduled again, but only while the job is not terminal, and it carries
// _retryUnknownMembership so that later steps check its destination again.
Result<void> repair(db::Connection& c, std::string_view account_id, std::string_view job_id, std::string_view state) {
    for (const auto& [attachment, upload] : LIB_TRY(unsubmitted_attachment_uploads(c, account_id, job_id)))
        LIB_TRY_V(run(c, "UPDATE sync_queue SET status='failed' WHERE id=?1 AND status='needs_reconcile'", attachment));
    if (state == "interrupted" || state == "running" || state == "queued" || state == "paused") {
        for (auto& m : LIB_TRY(retryable_memberships(c, account_id, job_id))) {
            m.payload["_retryUnknownMembership"] = true;
            LIB_TRY_V(schedule_retry(c, m.operation_id, m.payload));
        }
    }
    return {};
}

Result<std::string> summary_text(const ImportSummary& s) { return common::json::to_text(s); }

// Whether the job's control may hold a manual retry's context. Without one, the figures of a
// manual attempt cannot apply, so the test that reads every leased or unresolved payload of the
// job (their number grows with the job) is not needed. The parsed control can only hold the key
// if its name stands in the text or an escape spells it.
Result<bool> may_name_manual_item(db::Connection& c, std::string_view job_id) {
    // Errs towards true: a job without a header row, or a backslash anywhere in the control,
    // answers true and only costs the longer test. A plain 'pause' answers false, a text with
    // 'manualItemId' true.
    return ask(c,
               "SELECT NOT EXISTS(SELECT 1 FROM ij_header WHERE job_id=?1 AND (desired_control IS NULL OR "
               "(instr(desired_control,'manualItemId')=0 AND instr(desired_control,'\\')=0)))",
               job_id);
}

// The one place where a job is repaired, counted, settled and reported. The caller must hold an
// immediate transaction, because the steps write on the strength of what they have read.
// Depth::Full adds the reasons, the unknown outcomes and the settling flag; claim and commit first
// ask for Depth::Settle, as they need only the repairs and the resulting state. With Settle the
// fast form's retryable figure still includes blocked documents.
Result<JobSnapshot> snapshot_in_tx(db::Connection& c, std::string_view account_id, std::string_view job_id,
                                   Depth depth) {
    const bool lit = literal(c);
    for (int attempt = 0;; ++attempt) {
        JobSnapshot snap = LIB_TRY(header(c, account_id, job_id));
        std::int64_t generation = snap.runToken;
        // Comes before the counts, because it changes the statuses they are made from.
        LIB_TRY_V(repair(c, account_id, job_id, snap.state));
        Counts counts = lit ? LIB_TRY(literal_counts(c, account_id, job_id)) : LIB_TRY(fast_counts(c, job_id));
        bool unknown = false;
        if (lit) {
            if (depth == Depth::Full) unknown = LIB_TRY(ask(c, std::string("SELECT ") + kUnknownOutcome, job_id, account_id));
        } else if (depth == Depth::Full) {
            Unknown u = LIB_TRY(unknown_outcomes(c, account_id, job_id));
            unknown = u.seed > 0;
            counts.retryable -= u.blocked_retryable;
        }
        snap.total = counts.total;
        snap.completed = counts.completed;
        snap.failed = counts.failed;
        snap.retryableCount = counts.retryable;
        if (depth == Depth::Full) {
            // commit writes these two reasons when it interrupts a job. They say what must be put
            // right first, so neither a failed operation's message nor an unknown outcome replaces
            // them.
            auto hard = [&] {
                return snap.interruptionReason &&
                       (*snap.interruptionReason == "system_failure" || *snap.interruptionReason == "authentication_required");
            };
            if (snap.failed > 0 && !hard()) {
                auto s = LIB_TRY(query(c,
                                       lit ? "SELECT q.last_error FROM zotero_job_work w JOIN sync_queue q ON "
                                             "q.id=w.operation_id WHERE w.job_id=?1 AND q.account_id=?2 AND "
                                             "q.status='failed' AND q.last_error IS NOT NULL ORDER BY "
                                             "w.ordinal,q.created_at,q.id LIMIT 1"
                                           : "SELECT q.last_error FROM ij_failed f CROSS JOIN sync_queue q "
                                             "WHERE f.job_id=?1 AND q.id=f.operation_id AND q.account_id=?2 AND "
                                             "q.status='failed' AND q.last_error IS NOT NULL ORDER BY f.ordinal,"
                                             "f.created_at,f.operation_id LIMIT 1",
                                       job_id, account_id));
                if (LIB_TRY(s.step())) snap.interruptionReason = LIB_TRY(s.optional_text(0));
            }
            snap.requiresReconciliation = unknown;
            if (unknown && !hard()) snap.interruptionReason = "needs_reconcile: unknown cloud outcome";
            // Looks at the lease rather than the job's state: a job stopped while an operation is
            // out keeps settling true until that operation is committed, and control refuses to
            // dismiss it meanwhile.
            snap.settling = LIB_TRY(ask(c,
                                        "SELECT EXISTS(SELECT 1 FROM sync_queue WHERE account_id=?1 AND lease_job_id=?2 "
                                        "AND status='in_flight')",
                                        account_id, job_id));
        }
        if (snap.total > 0 && is_active_state(snap.state)) {
            // Nothing settles during a library change or while work can still come, which includes
            // work waiting for its retry time or for a busy resource. A job whose remaining
            // documents are all held back by failures has no such work and settles with errors.
            bool skip = LIB_TRY(has_library_mutation(c)) || LIB_TRY(has_future_work(c, account_id, job_id));
            if (!skip) {
                ImportSummary summary;
                // A manual retry concerns one document. Its result is merged into the summary kept
                // in the job's control rather than counted afresh over the whole job.
                if (auto ctx = LIB_TRY(manual_retry_context(c, account_id, job_id))) {
                    summary = LIB_TRY(update_item_summary(c, account_id, job_id, ctx->first, std::move(ctx->second)));
                } else {
                    summary.total = snap.total;
                    summary.completed = snap.completed;
                    summary.failures = LIB_TRY(collect_failures(c, account_id, job_id));
                }
                // 5 of 5 completed gives 'completed', 4 of 5 'completed_with_errors'. The summary
                // goes into error_message, the column from which list_failures and later snapshots
                // read it.
                std::string status = summary.completed == summary.total ? "completed" : "completed_with_errors";
                std::string text = LIB_TRY(summary_text(summary));
                // Inside the caller's immediate transaction the future-work test just made still
                // holds, so the fast form leaves it out of the conditional update.
                std::string sql =
                    "UPDATE zotero_import_jobs SET status=?4,error_message=?5 WHERE id=?1 AND account_id=?2 AND "
                    "task_format=?3 AND status IN ('queued','running') AND run_generation=?6";
                // The pasted text uses ?1 to ?3 for job, account and type, the same numbers as the
                // update, so one set of bindings fills both.
                if (lit) sql += " AND NOT (" + future_work_sql() + ")";
                int changed = LIB_TRY(run_changes(c, sql, job_id, account_id, kTaskFormat, status, text, generation));
                // A settle that changed no row is computed again from the header, in the same
                // transaction, and that result stands. Inside one immediate transaction the
                // second pass settles; should it not, its figures are answered unsettled rather
                // than computed again without end.
                if (changed != 1 && attempt == 0) continue;
                if (changed == 1) snap.state = status;
            }
        }
        // A settled job reports the summary saved when it settled. add_operation can link an
        // existing operation to a further job, so live counts may move afterwards. If the text
        // does not parse, the live counts stay.
        if (is_settled_state(snap.state)) {
            if (depth == Depth::Full || lit) {
                auto s = LIB_TRY(query(c, "SELECT error_message FROM zotero_import_jobs WHERE id=?1 AND account_id=?2",
                                       job_id, account_id));
                if (!LIB_TRY(s.step())) return std::unexpected(std::string(kNoRows));
                if (auto text = LIB_TRY(s.optional_text(0))) {
                    if (auto summary = read_summary_text(*text)) {
                        snap.total = summary->total;
                        snap.completed = summary->completed;
                    }
                }
            }
            // Whatever was not completed counts as failed here, including documents whose work
            // never ran. Nothing is retryable, as control refuses to restart a terminal job.
            snap.failed = snap.total - snap.completed;
            snap.retryableCount = 0;
            snap.interruptionReason = std::nullopt;
        } else if (lit || LIB_TRY(may_name_manual_item(c, job_id))) {
            // While a manual attempt leased to this job is out or unresolved, total and completed
            // come from the summary in the control instead of the live counts.
            bool manual = LIB_TRY(ask(c,
                                      "SELECT EXISTS(SELECT 1 FROM sync_queue WHERE account_id=?1 AND lease_job_id=?2 AND "
                                      "json_type(payload_json,'$._manualAttachmentAttempt')='text' AND "
                                      "status IN('in_flight','needs_reconcile'))",
                                      account_id, job_id));
            if (manual) {
                if (auto ctx = LIB_TRY(manual_retry_context(c, account_id, job_id))) {
                    snap.total = ctx->second.total;
                    snap.completed = ctx->second.completed;
                    snap.failed = snap.total - snap.completed;
                }
            }
        }
        // 3 of 4 gives 75.0; a job without documents gives 0 instead of dividing by zero.
        snap.progress = snap.total > 0 ? static_cast<double>(snap.completed) / static_cast<double>(snap.total) * 100.0
                                       : 0.0;
        return snap;
    }
}

// Joins a transaction that is already open and leaves its commit to the caller. Otherwise it opens
// an immediate one, since a snapshot may write, and commits it so that repairs and settling last.
Result<JobSnapshot> snapshot_own_tx(db::Connection& c, std::string_view account_id, std::string_view job_id) {
    if (c.in_transaction()) return snapshot_in_tx(c, account_id, job_id, Depth::Full);
    auto tx = LIB_TRY(Tx::immediate(c));
    auto snap = LIB_TRY(snapshot_in_tx(c, account_id, job_id, Depth::Full));
    LIB_TRY_V(tx.commit());
    return snap;
}

// ---- claim helpers ----

struct Candidate {
    std::string id, action, entity_id, payload_json;
};

// Returns the first operation that may run now, or nothing. Both texts are built once and take the
// same bindings. They sort by ordinal, then creation time, then a tie-breaker, so the lowest
// ordinal that is runnable goes first.
Result<std::optional<Candidate>> next_runnable(db::Connection& c, std::string_view account_id, std::string_view job_id) {
    static const std::string fast = fast_runnable(true);
    static const std::string lit = literal_runnable(true) + " ORDER BY w.ordinal,q.created_at,q.rowid LIMIT 1";
    auto s = LIB_TRY(query(c, literal(c) ? lit : fast, job_id, account_id, kTaskFormat));
    if (!LIB_TRY(s.step())) return std::nullopt;
    Candidate cand;
    cand.id = LIB_TRY(s.text(0));
    cand.action = LIB_TRY(s.text(1));
    cand.entity_id = LIB_TRY(s.text(2));
    cand.payload_json = LIB_TRY(s.text(3));
    return cand;
}

// A folder that has no row counts as gone, the same as one marked deleted.
Result<bool> folder_alive(db::Connection& c, std::string_view account_id, const std::string& id) {
    return ask(c, "SELECT EXISTS(SELECT 1 FROM libraries WHERE id=?1 AND account_id=?2 AND sync_status!='deleted')", id,
               account_id);
}

// Asks whether the chosen destination still holds for work that was planned earlier. True makes
// claim fail the operation and set invalidated in its payload, after which add_operation starts a
// new one for the same request. The tests go from that flag to the folders and then to what the
// action itself needs.
Result<bool> candidate_invalidated(db::Connection& c, std::string_view account_id, const Candidate& cand,
                                   const nlohmann::json& payload) {
    if (is_true(payload, "invalidated")) return true;
    for (const char* key : {"localCollectionId", "parentLocalCollectionId"}) {
        auto folder = text_at(payload, {key});
        if (folder && *folder != "__root__" && !LIB_TRY(folder_alive(c, account_id, *folder))) return true;
    }
    if (cand.action == "collection_create") {
        auto s = LIB_TRY(query(c, "SELECT parent_id FROM libraries WHERE id=?1 AND account_id=?2",
                               opt_text(payload, {"localCollectionId"}), account_id));
        std::optional<std::string> parent;
        if (LIB_TRY(s.step())) parent = s.raw_text(0);
        auto expected = opt_text(payload, {"parentLocalCollectionId"});
        // A folder that has moved to another parent since planning must not be created in the old
        // place. A null parent_id and an absent payload value are both empty and compare equal.
        if (parent != expected) return true;
    }
    if (cand.action == "membership_add") {
        bool present = LIB_TRY(ask(c,
                                   "SELECT EXISTS(SELECT 1 FROM item_collections WHERE account_id=?1 AND item_id=?2 AND "
                                   "collection_id=?3)",
                                   account_id, opt_text(payload, {"item", "id"}), opt_text(payload, {"localCollectionId"})));
        if (!present) return true;
        // A first attempt needs only the link itself; a repeat after an unknown outcome also has
        // to match the server ids in the payload, so that it asks for the same thing again.
        if (is_true(payload, "_retryUnknownMembership") &&
            !LIB_TRY(membership_matches_frozen_destination(c, account_id, cand.entity_id, payload)))
            return true;
    }
    return false;
}

// An absent value becomes JSON null, so the key stays in the payload and an older id under it is
// overwritten.
nlohmann::json opt_json(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }

// Copies into the payload what has been learned since it was written, such as server ids that
// earlier stages obtained. claim calls it before candidate_done, which reads these keys, and then
// stores the result with the lease. An item or file without a row leaves its part as it was.
Result<void> refresh_payload(db::Connection& c, std::string_view account_id, nlohmann::json& payload) {
    if (auto item_id = opt_text(payload, {"item", "id"})) {
        if (auto item = LIB_TRY(items::get_item_by_id(c, account_id, *item_id))) {
            payload["serverItemId"] = opt_json(item->server_id);
            payload["item"]["serverId"] = opt_json(item->server_id);
        }
    }
    if (auto file_id = opt_text(payload, {"file", "id"})) {
        if (auto file = LIB_TRY(files::get_file_by_id(c, account_id, *file_id))) {
            payload["ossKey"] = opt_json(file->oss_key);
            payload["remoteAttachmentId"] = opt_json(file->remote_attachment_id);
            payload["file"] = common::json::to_value(*file);
        }
    }
    if (auto folder = opt_text(payload, {"localCollectionId"}))
        payload["serverCollectionId"] = opt_json(LIB_TRY(libraries::get_server_id(c, account_id, *folder)));
    if (auto parent = opt_text(payload, {"parentLocalCollectionId"}))
        payload["serverParentCollectionId"] = opt_json(LIB_TRY(libraries::get_server_id(c, account_id, *parent)));
    return {};
}

// Spots work whose result already exists, so that claim can mark it succeeded without handing it
// out. It relies on the keys set by refresh_payload: a creation is done as soon as its server id
// is known. Actions not named here, such as local_prepare and metadata_update, answer false.
Result<bool> candidate_done(db::Connection& c, std::string_view account_id, const Candidate& cand,
                            const nlohmann::json& payload) {
    const std::string& a = cand.action;
    if (a == "oss_upload") {
        if (text_at(payload, {"remoteAttachmentId"})) return true;
        // An earlier upload counts only if it succeeded for the same file, the same server
        // document and the key that the file row still holds. A null in a compared field makes the
        // comparison null, so that row does not match and the upload runs.
        return ask(c,
                   "SELECT EXISTS(SELECT 1 FROM sync_queue cur JOIN sync_queue prior ON prior.account_id=cur.account_id "
                   "AND prior.entity_type=cur.entity_type AND prior.resource_key=cur.resource_key AND prior.id!=cur.id "
                   "JOIN items i ON i.account_id=cur.account_id AND i.id=?3 JOIN item_files f ON "
                   "f.account_id=cur.account_id AND f.id=?2 WHERE cur.id=?1 AND prior.action='oss_upload' AND "
                   "prior.status='succeeded' AND i.is_deleted=0 AND i.sync_status!='deleted' AND "
                   "length(trim(COALESCE(i.server_id,'')))>0 AND length(trim(COALESCE(f.oss_key,'')))>0 AND "
                   "json_valid(prior.payload_json) AND json_valid(prior.result_json) AND "
                   "json_extract(prior.payload_json,'$.file.id')=f.id AND "
                   "json_extract(prior.payload_json,'$.serverItemId')=i.server_id AND "
                   "json_extract(prior.payload_json,'$.ossKey')=f.oss_key AND "
                   "json_extract(prior.result_json,'$.type')='success' AND "
                   "json_extract(prior.result_json,'$.ossKey')=f.oss_key)",
                   cand.id, opt_text(payload, {"file", "id"}), opt_text(payload, {"item", "id"}));
    }
    if (a == "attachment_create") return text_at(payload, {"remoteAttachmentId"}) != nullptr;
    if (a == "item_create") return text_at(payload, {"serverItemId"}) != nullptr;
    if (a == "collection_create") return text_at(payload, {"serverCollectionId"}) != nullptr;
    if (a == "membership_add")
        return ask(c,
                   "SELECT EXISTS(SELECT 1 FROM item_collections WHERE account_id=?1 AND item_id=?2 AND collection_id=?3 "
                   "AND sync_status='synced')",
                   account_id, opt_text(payload, {"item", "id"}), opt_text(payload, {"localCollectionId"}));
    return false;
}

// ---- checkpoint ----

Result<JobSnapshot> checkpoint(db::Connection& c, Tx& tx, std::string_view account_id, std::string_view job_id,
                               std::string_view operation_id, const std::string& action, const std::string& status,
                               nlohmann::json& payload, const outcome::Checkpoint& cp) {
    // Records the OSS key while the upload is still in flight, so that the key outlives a crash.
    // The operation stays leased, and a later Success is accepted only with the same key. Each
    // check up to the update returns its error without committing. A key of nothing but white
    // space is refused at once.
    auto blank = [](const std::string& s) { return s.find_first_not_of(" \t\n\r\f\v") == std::string::npos; };
    if (action != "oss_upload" || status != "in_flight" || blank(cp.ossKey))
        return std::unexpected(std::string("invalid checkpoint"));
    // The lease is live only while the job is queued or running in the generation that claimed it:
    // a lease from generation 4 is refused once a pause has made it 5. Other outcomes are not held
    // to this, so the result of a paused job's last operation can still be recorded.
    bool live = LIB_TRY(ask(c,
                            literal(c) ? "SELECT EXISTS(SELECT 1 FROM sync_queue q JOIN zotero_import_jobs j ON "
                                        "j.id=q.lease_job_id AND j.account_id=q.account_id JOIN zotero_job_work w ON "
                                        "w.job_id=j.id AND w.operation_id=q.id WHERE q.id=?1 AND j.status IN "
                                        "('queued','running') AND j.run_generation=q.lease_generation)"
                                      : "SELECT EXISTS(SELECT 1 FROM sync_queue q JOIN zotero_import_jobs j ON "
                                        "j.id=q.lease_job_id AND j.account_id=q.account_id JOIN ij_header h ON "
                                        "h.job_id=j.id JOIN zotero_job_work w ON w.job_id=j.id AND w.operation_id=q.id "
                                        "WHERE q.id=?1 AND j.status IN ('queued','running') AND "
                                        "h.run_generation=q.lease_generation)",
                            operation_id));
    if (!live) return std::unexpected(std::string("upload checkpoint lease is no longer active"));
    auto file_id = opt_text(payload, {"file", "id"});
    auto item_id = opt_text(payload, {"item", "id"});
    if (!file_id) return std::unexpected(std::string("upload checkpoint file missing"));
    auto nonempty = [](std::optional<std::string> v) { return v && !v->empty() ? v : std::nullopt; };
    std::optional<std::string> current, server;
    bool attached = false;
    {
        auto s = LIB_TRY(query(c,
                               "SELECT f.oss_key,f.remote_attachment_id,i.server_id FROM item_files f CROSS JOIN items i "
                               "ON i.account_id=f.account_id AND i.id=f.item_id WHERE f.account_id=?1 AND f.id=?2 AND "
                               "f.item_id=?3",
                               account_id, file_id, item_id));
        if (!LIB_TRY(s.step())) return std::unexpected(std::string("upload checkpoint file missing"));
        current = nonempty(s.raw_text(0));
        attached = nonempty(s.raw_text(1)).has_value();
        server = s.raw_text(2);
    }
    auto previous = nonempty(opt_text(payload, {"ossKey"}));
    const std::string& key = cp.ossKey;
    // Asks whether another operation on this file may already rely on a key: an upload that is
    // out, done or unresolved, or an attachment creation that is more than freshly queued. With f
    // true two cases are let through: finished work for a different server document, and this
    // job's own pending attachment creation that stopped for want of exactly this upload. With f
    // false every hit counts.
    auto shared = [&](bool f) -> Result<bool> {
        // The rowid list finds candidates by resource key and by the file id in the payload. The
        // unary plus on account_id keeps SQLite from using an index on that column, so the lookup
        // stays with the list.
        return ask(
            c,
            std::string(literal(c) ? "SELECT EXISTS(SELECT 1 FROM sync_queue q WHERE q.rowid IN(SELECT rowid FROM "
                                    "sync_queue WHERE account_id=?1 AND resource_key IN('oss_upload:' || ?3,"
                                    "'attachment_create:' || ?3) UNION SELECT rowid FROM sync_queue WHERE "
                                    "json_valid(payload_json) AND json_extract(payload_json,'$.file.id')=?3) AND "
                                  : "SELECT EXISTS(SELECT 1 FROM sync_queue q WHERE q.rowid IN(SELECT op_rowid FROM "
                                    "support.ij_ops WHERE account_id=?1 AND resource_key IN('oss_upload:' || ?3,"
                                    "'attachment_create:' || ?3) UNION SELECT op_rowid FROM support.ij_ops WHERE "
                                    "file_id=?3) AND ") +
            "+q.account_id=?1 AND q.id!=?2 AND "
            "((q.action='oss_upload' AND (q.status IN "
            "('in_flight','succeeded','needs_reconcile') OR (json_valid(q.result_json) AND "
            "json_extract(q.result_json,'$.type')='success'))) OR (q.action='attachment_create' AND (q.status!='pending' OR "
            "q.lease_token IS NOT NULL OR q.lease_job_id IS NOT NULL OR q.result_json IS NOT NULL))) AND NOT COALESCE((?4 "
            "AND q.status='succeeded' AND json_valid(q.payload_json) AND json_type(q.payload_json,'$.serverItemId')='text' "
            "AND length(trim(json_extract(q.payload_json,'$.serverItemId')))>0 AND "
            "json_extract(q.payload_json,'$.serverItemId')!=?5 AND (q.action='oss_upload' OR (q.action='attachment_create' "
            "AND json_valid(q.result_json) AND json_extract(q.result_json,'$.type')='success' AND "
            "json_type(q.result_json,'$.remoteAttachmentId')='text' AND "
            "length(trim(json_extract(q.result_json,'$.remoteAttachmentId')))>0))) OR (?4 AND q.action='attachment_create' "
            "AND q.status='pending' AND q.lease_job_id=?6 AND q.resource_key='attachment_create:' || ?3 AND "
            "json_valid(q.payload_json) AND json_valid(q.result_json) AND json_extract(q.payload_json,'$.item.id')=?7 AND "
            "json_extract(q.payload_json,'$.file.id')=?3 AND json_extract(q.payload_json,'$.serverItemId')=?5 AND "
            "COALESCE(json_extract(q.payload_json,'$.ossKey'),'')='' AND "
            "COALESCE(json_extract(q.payload_json,'$.invalidated'),0)=0 AND json_extract(q.result_json,'$.type')='unknown' "
            "AND json_extract(q.result_json,'$.error')='missing attachment dependency' AND EXISTS(SELECT 1 FROM "
            "zotero_job_work w JOIN zotero_work_dependencies d ON d.operation_id=w.operation_id WHERE w.job_id=?6 AND "
            "w.operation_id=q.id AND d.dependency_id=?2)),0))",
            account_id, operation_id, *file_id, f, server, job_id, item_id);
    };
    constexpr const char* kChangedByOther = "upload checkpoint changed by another operation";
    constexpr const char* kAttached = "attachment already exists; upload checkpoint cannot change";
    constexpr const char* kShared = "attachment or shared upload requires reconciliation before changing OSS key";
    // First key for this operation: the file must have neither key nor attachment, and no other
    // operation may have a share in it. The exceptions in shared apply only if the payload's
    // server document is the item's present, non-empty one.
    if (!previous) {
        if (current) return std::unexpected(std::string(kChangedByOther));
        if (attached) return std::unexpected(std::string(kAttached));
        auto payload_server = text_at(payload, {"serverItemId"});
        bool f = server && !server->empty() && payload_server && *payload_server == *server;
        if (LIB_TRY(shared(f))) return std::unexpected(std::string(kShared));
    } else if (!current || *current != *previous) {
        // The file row and the payload have to agree on the old key before a change is considered.
        // If the new key equals it too, no branch applies and the update writes the same value
        // again.
        return std::unexpected(std::string(kChangedByOther));
    } else if (key != *previous) {
        if (attached) return std::unexpected(std::string(kAttached));
        // Replacing k1 with k2 requires the caller to name k1 as the key it expects to replace;
        // another value, or none, is refused. Even then no other operation may rely on the file's
        // key.
        if (cp.expectedPreviousOssKey && *cp.expectedPreviousOssKey == *previous) {
            if (LIB_TRY(shared(false))) return std::unexpected(std::string(kShared));
        } else {
            return std::unexpected(std::string("OSS key cannot change without the expected checkpoint"));
        }
    }
    // Writes only if the row still has the key read above, with null and '' taken as equal;
    // otherwise no row changes and the call fails.
    int changed = LIB_TRY(run_changes(c,
                                      "UPDATE item_files SET oss_key=?3 WHERE account_id=?1 AND id=?2 AND item_id=?4 AND "
                                      "COALESCE(oss_key,'')=COALESCE(?5,'')",
                                      account_id, *file_id, key, item_id, current));
    if (changed != 1) return std::unexpected(std::string(kChangedByOther));
    // File row and payload get the key in one transaction, because the success step compares the
    // payload with the reported key. The commit comes before the snapshot, so a failing snapshot
    // cannot undo the checkpoint.
    payload["ossKey"] = key;
    LIB_TRY_V(run(c, "UPDATE sync_queue SET payload_json=?2 WHERE id=?1", operation_id, write_json(payload)));
    LIB_TRY_V(tx.commit());
    return snapshot_own_tx(c, account_id, job_id);
}

}  // namespace

// ================= graph =================

std::string operation_key(std::string_view action, std::string_view target, const nlohmann::json& payload) {
    // Equal action, target and payload give the same digest, which is how add_operation recognises
    // a request that is already queued. A change to a single payload field makes a different
    // operation.
    std::string text;
    text.append(action).append(":").append(target).append(":").append(write_json(payload));
    return sha256_hex(text);
}

// The test names no account, so one marker row holds up every account in the database.
Result<bool> has_library_mutation(db::Connection& c) {
    return ask(c, "SELECT EXISTS(SELECT 1 FROM app_meta WHERE key='library_mutation_pending')");
}

Result<void> ensure_no_library_mutation(db::Connection& c) {
    if (LIB_TRY(has_library_mutation(c))) return std::unexpected(std::string("Library change is still settling"));
    return {};
}

// Queues an operation, or finds the one already queued for the same request, and links it to the
// job and its dependencies. Returns the id of the row that is used. done sets the status of a new
// row only; an existing row keeps its own. It opens no transaction, so a caller that builds a
// graph has to provide one to keep it whole.
Result<std::string> add_operation(db::Connection& c, std::string_view account_id, std::string_view job_id,
                                  std::string_view item_id, std::int64_t ordinal, std::string_view action,
                                  std::string_view target, const nlohmann::json& payload,
                                  const std::vector<std::string>& dependencies, bool done) {
    std::string resource_key = std::string(action) + ":" + std::string(target);
    std::optional<std::string> id;
    // An unconfirmed creation of the same document is taken over even if the payload has changed,
    // because a second create could produce the document twice on the server. With two or more of
    // them there is no telling which to use, so the call fails.
    if (action == "item_create" && !done) {
        auto s = LIB_TRY(query(c,
                               "SELECT id FROM sync_queue WHERE account_id=?1 AND entity_type=?2 AND entity_id=?3 AND "
                               "action='item_create' AND resource_key=?4 AND status='needs_reconcile'",
                               account_id, kTaskFormat, item_id, resource_key));
        std::vector<std::string> found;
        while (LIB_TRY(s.step())) found.push_back(LIB_TRY(s.text(0)));
        if (found.size() >= 2)
            return std::unexpected(std::string("multiple unconfirmed item create operations require reconciliation"));
        if (found.size() == 1) id = found[0];
    }
    if (!id) {
        std::string key = operation_key(action, target, payload);
        // An invalidated operation keeps its key and would be found again by the insert below. The
        // random suffix gives this request a row of its own.
        if (LIB_TRY(ask(c,
                        "SELECT EXISTS(SELECT 1 FROM sync_queue WHERE account_id=?1 AND operation_key=?2 AND "
                        "json_extract(payload_json,'$.invalidated')=1)",
                        account_id, key)))
            key += ":" + common::random::uuid_v4();
        // The insert is skipped if the key exists, and the select after it then returns the older
        // row's id. The lookup goes by key for that reason, not by the new uuid.
        LIB_TRY_V(run(c,
                      "INSERT OR IGNORE INTO sync_queue(id,account_id,entity_type,entity_id,action,payload_json,status,"
                      "operation_key,resource_key,created_at) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,datetime('now'))",
                      common::random::uuid_v4(), account_id, kTaskFormat, item_id, action, write_json(payload),
                      done ? "succeeded" : "pending", key, resource_key));
        auto s = LIB_TRY(query(c, "SELECT id FROM sync_queue WHERE account_id=?1 AND operation_key=?2", account_id, key));
        if (!LIB_TRY(s.step())) return std::unexpected(std::string(kNoRows));
        id = LIB_TRY(s.utf8_text(0));
    }
    LIB_TRY_V(run(c, "INSERT OR IGNORE INTO zotero_job_work VALUES(?1,?2,?3,?4)", job_id, *id, item_id, ordinal));
    for (const auto& dep : dependencies) {
        // An operation that depended on itself could never become runnable.
        if (dep == *id) continue;
        LIB_TRY_V(run(c, "INSERT OR IGNORE INTO zotero_work_dependencies VALUES(?1,?2)", *id, dep));
    }
    return *id;
}

// ================= runnable work =================

std::string runnable_query_sql(bool with_retry_time) { return literal_runnable(with_retry_time); }

// True if the job can still make progress: work that could run now or after its retry time, work
// that is out, or work waiting for a busy resource. snapshot_in_tx pastes the text into its
// update, so the parameter numbers must not change on one side only.
std::string future_work_sql() {
    return "EXISTS(" + literal_runnable(false) + ") OR " + in_flight_in_job_sql(false) + " OR " +
           waits_for_busy_sql(false);
}

// Decides whether a job may settle. The fast path first asks about work that is out or waiting and
// searches for runnable work only if there is none; there, finding a row is the whole answer.
Result<bool> has_future_work(db::Connection& c, std::string_view account_id, std::string_view job_id) {
    if (literal(c)) {
        static const std::string sql = "SELECT " + future_work_sql();
        return ask(c, sql, job_id, account_id, kTaskFormat);
    }
    static const std::string in_flight = "SELECT " + in_flight_in_job_sql(true) + " OR " + waits_for_busy_sql(true);
    // Asked as the claim asks it rather than inside EXISTS, where the planner drops the ordering
    // and walks the pending work by document, testing work that waits before reaching any that can run.
    static const std::string runnable = fast_runnable(false);
    LIB_TRY_V(support::ensure_job(c, job_id));
    if (LIB_TRY(ask(c, in_flight, job_id, account_id, kTaskFormat))) return true;
    auto s = LIB_TRY(query(c, runnable, job_id, account_id, kTaskFormat));
    return LIB_TRY(s.step());
}

// Confirms that a membership still means what its payload says: document, link and folder exist
// undeleted, and both server ids are the same as now. This is what permits a repeat after an
// unknown outcome, because the repeated request then names the same pair.
Result<bool> membership_matches_frozen_destination(db::Connection& c, std::string_view account_id,
                                                   std::string_view item_id, const nlohmann::json& payload) {
    auto item = text_at(payload, {"item", "id"});
    if (!item || *item != item_id) return false;
    if (payload.is_object()) {
        // Only an absent key or a JSON false passes; null, 0 or a text counts as invalidated.
        auto inv = payload.find("invalidated");
        if (inv != payload.end() && !(inv->is_boolean() && !inv->get<bool>())) return false;
    }
    // Accepts a positive decimal id that fits a signed 64-bit integer: '42' passes, while '0',
    // '042' and '9223372036854775808' do not. Comparing strings works for the limit because both
    // then have 19 digits.
    auto canonical_id = [](const std::string* v) {
        if (!v || v->empty() || v->size() > 19) return false;
        if ((*v)[0] == '0') return false;
        for (char ch : *v)
            if (ch < '0' || ch > '9') return false;
        if (v->size() == 19 && *v > "9223372036854775807") return false;
        return true;
    };
    auto server_item = text_at(payload, {"serverItemId"});
    auto server_collection = text_at(payload, {"serverCollectionId"});
    if (!canonical_id(server_item) || !canonical_id(server_collection)) return false;
    // A folder that came from the server may lack a server_id, in which case its local id is
    // compared instead; a local folder without one gives null and does not match.
    return ask(c,
               "SELECT EXISTS(SELECT 1 FROM items i JOIN item_collections m ON m.account_id=i.account_id AND "
               "m.item_id=i.id JOIN libraries l ON l.account_id=m.account_id AND l.id=m.collection_id WHERE "
               "i.account_id=?1 AND i.id=?2 AND i.server_id=?3 AND i.is_deleted=0 AND i.sync_status!='deleted' AND "
               "m.sync_status!='deleted' AND l.id=?4 AND l.id!='__root__' AND l.sync_status!='deleted' AND "
               "COALESCE(l.server_id,CASE WHEN l.origin='server' THEN l.id END)=?5)",
               account_id, item_id, *server_item, opt_text(payload, {"localCollectionId"}), *server_collection);
}

// Picks the unresolved memberships that may be sent again. Rows whose payload is absent or not
// JSON, whose resource key does not fit or whose destination has changed are passed over without
// an error and stay unresolved.
Result<std::vector<RetryableMembership>> retryable_memberships(db::Connection& c, std::string_view account_id,
                                                               std::string_view job_id) {
    // The fast form starts from the account's unresolved memberships, which are few.
    static const std::string lit =
        "SELECT DISTINCT q.id,q.entity_id,q.resource_key,q.payload_json FROM sync_queue q JOIN zotero_job_work w ON "
        "w.operation_id=q.id AND w.item_id=q.entity_id WHERE w.job_id=?1 AND q.account_id=?2 AND q.entity_type=?3 AND "
        "q.action='membership_add' AND q.status=?4 AND w.item_id=" +
        fmt::format(kManualItem, "w.item_id");
    static const std::string fast =
        "SELECT DISTINCT q.id,q.entity_id,q.resource_key,q.payload_json FROM sync_queue q INDEXED BY "
        "idx_sync_queue_account_status CROSS JOIN zotero_job_work w WHERE q.account_id=?2 AND q.entity_type=?3 AND "
        "q.action='membership_add' AND q.status='needs_reconcile' AND q.status=?4 AND w.job_id=?1 AND "
        "w.operation_id=q.id AND w.item_id=q.entity_id AND w.item_id=" +
        fmt::format(kFastManualItem, "w.item_id");
    auto s = LIB_TRY(query(c, literal(c) ? lit : fast, job_id, account_id, kTaskFormat, "needs_reconcile"));
    std::vector<RetryableMembership> out;
    while (LIB_TRY(s.step())) {
        std::string id = LIB_TRY(s.text(0));
        std::string entity = LIB_TRY(s.text(1));
        auto resource = s.raw_text(2);
        auto stored = s.raw_text(3);
        if (!stored) continue;
        auto payload = common::json::parse(*stored);
        if (!payload) continue;
        auto folder = text_at(*payload, {"localCollectionId"});
        // The resource key has to name the same pair as the payload: item i1 in folder f1 is
        // 'membership_add:i1:f1'. Without a folder in the payload, only a row without a resource
        // key goes on to the destination test.
        if (folder) {
            if (!resource || *resource != "membership_add:" + entity + ":" + *folder) continue;
        } else if (resource) {
            continue;
        }
        if (!LIB_TRY(membership_matches_frozen_destination(c, account_id, entity, *payload))) continue;
        out.push_back({std::move(id), std::move(*stored), std::move(*payload)});
    }
    return out;
}

// Finds pairs where an attachment creation stopped because its upload had left nothing behind: the
// upload is marked succeeded but has no result and no lease, and neither the file row nor the
// attachment's payload has a key. The first id is the attachment operation, the second the upload.
// repair and the retry functions use the pairs to get such work moving again.
Result<std::vector<std::pair<std::string, std::string>>> unsubmitted_attachment_uploads(db::Connection& c,
                                                                                         std::string_view account_id,
                                                                                         std::string_view job_id) {
    // Payloads are read only once they are known to be JSON.
    constexpr const char* kConditions =
        "q.account_id=?2 AND q.entity_type=?3 AND q.action='attachment_create' AND "
        "q.status IN('needs_reconcile','failed') AND q.last_error='missing attachment dependency' AND "
        "json_valid(q.result_json) AND json_extract(q.result_json,'$.type')='unknown' AND "
        "json_extract(q.result_json,'$.error')='missing attachment dependency' AND json_valid(q.payload_json) AND "
        "COALESCE(json_extract(q.payload_json,'$.ossKey'),'')='' AND "
        "COALESCE(json_extract(q.payload_json,'$.invalidated'),0)=0 AND "
        "f.account_id=q.account_id AND f.id=json_extract(q.payload_json,'$.file.id') AND "
        "f.item_id=json_extract(q.payload_json,'$.item.id') AND f.item_id=q.entity_id AND "
        "i.account_id=q.account_id AND i.id=q.entity_id AND json_extract(q.payload_json,'$.serverItemId')=i.server_id AND "
        "i.is_deleted=0 AND i.sync_status!='deleted' AND length(trim(COALESCE(i.server_id,'')))>0 AND "
        "COALESCE(f.oss_key,'')='' AND COALESCE(f.remote_attachment_id,'')='' AND "
        "d.operation_id=q.id AND u.id=d.dependency_id AND uw.job_id=?1 AND uw.operation_id=u.id AND "
        "u.account_id=q.account_id AND u.entity_type=q.entity_type AND u.entity_id=q.entity_id AND "
        "u.action='oss_upload' AND u.status='succeeded' AND json_valid(u.payload_json) AND "
        "json_extract(u.payload_json,'$.file.id')=f.id AND u.lease_token IS NULL AND u.lease_job_id IS NULL AND "
        "u.result_json IS NULL AND u.resource_key='oss_upload:'||f.id AND q.resource_key='attachment_create:'||f.id";
    // Both operations must be linked to the job, the attachment through w and the upload through
    // uw; a pair that spans two jobs is not returned.
    static const std::string lit = std::string(
                                       "SELECT q.id,u.id FROM zotero_job_work w JOIN sync_queue q ON q.id=w.operation_id, "
                                       "item_files f, items i, zotero_work_dependencies d, sync_queue u, zotero_job_work uw "
                                       "WHERE w.job_id=?1 AND ") +
                                   kConditions;
    // The unsubmitted mark only narrows the search; kConditions is applied in full in both forms,
    // so a stale mark cannot add a pair.
    static const std::string fast =
        std::string("SELECT q.id,u.id FROM support.ij_ops k INDEXED BY ij_ops_unsubmitted CROSS JOIN sync_queue q "
                    "CROSS JOIN zotero_job_work w CROSS JOIN item_files f CROSS JOIN items i CROSS JOIN zotero_work_dependencies d "
                    "CROSS JOIN sync_queue u CROSS JOIN zotero_job_work uw WHERE k.account_id=?2 AND k.unsubmitted=1 AND "
                    "q.rowid=k.op_rowid AND w.job_id=?1 AND w.operation_id=q.id AND ") +
        kConditions;
    auto s = LIB_TRY(query(c, literal(c) ? lit : fast, job_id, account_id, kTaskFormat));
    std::vector<std::pair<std::string, std::string>> out;
    while (LIB_TRY(s.step())) out.emplace_back(LIB_TRY(s.text(0)), LIB_TRY(s.text(1)));
    return out;
}

// ================= claim =================

Result<std::optional<WorkLease>> claim(db::Connection& c, std::string_view account_id, std::string_view job_id,
                                       std::int64_t run_token) {
    // Hands out at most one operation. Each pass is a transaction of its own: a candidate that
    // turns out to be invalid, already done or blocked is marked and committed, and the next one
    // is tried. The loop comes to an end because each such pass moves an operation out of
    // 'pending'.
    for (;;) {
        auto tx = LIB_TRY(Tx::immediate(c));
        if (LIB_TRY(has_library_mutation(c))) return std::nullopt;
        // The snapshot's repairs and settling; its figures are not needed here.
        JobSnapshot snap = LIB_TRY(snapshot_in_tx(c, account_id, job_id, Depth::Settle));
        // A caller that started before a pause, resume or interruption holds an older generation
        // and gets nothing, even if the job is running again.
        if (snap.runToken != run_token || !is_active_state(snap.state)) return std::nullopt;
        // Looks at the in-flight work of the whole account, not just this job, so an operation of
        // one job holds up the claims of the others.
        if (LIB_TRY(ask(c,
                        "SELECT EXISTS(SELECT 1 FROM sync_queue INDEXED BY idx_sync_queue_account_status WHERE "
                        "account_id=?1 AND entity_type=?2 AND status='in_flight')",
                        account_id, kTaskFormat)))
            return std::nullopt;
        auto cand = LIB_TRY(next_runnable(c, account_id, job_id));
        if (!cand) {
            // Commits even without a candidate, to keep repairs that the snapshot may have made.
            LIB_TRY_V(tx.commit());
            return std::nullopt;
        }
        nlohmann::json payload = LIB_TRY(parse_json(cand->payload_json));
        if (LIB_TRY(candidate_invalidated(c, account_id, *cand, payload))) {
            // Goes into the payload as well, so that the verdict holds if a retry sets the row
            // back to 'pending', and so that add_operation does not reuse the row.
            payload["invalidated"] = true;
            LIB_TRY_V(run(c,
                          "UPDATE sync_queue SET status='failed',last_error='Selected destination or membership was "
                          "changed',payload_json=?2 WHERE id=?1",
                          cand->id, write_json(payload)));
            LIB_TRY_V(tx.commit());
            continue;
        }
        LIB_TRY_V(refresh_payload(c, account_id, payload));
        if (LIB_TRY(candidate_done(c, account_id, *cand, payload))) {
            // Dependants are released by the status alone; result_json is left as it was, since
            // nothing was performed.
            LIB_TRY_V(run(c, "UPDATE sync_queue SET status='succeeded' WHERE id=?1", cand->id));
            LIB_TRY_V(tx.commit());
            continue;
        }
        // An attachment creation of unknown outcome may already use an earlier upload of this
        // file, so another transfer must not start. The operation fails with a reason, which lets
        // the job settle and shows why.
        if (cand->action == "oss_upload" && LIB_TRY(ask(c, kUploadBlocked, cand->id))) {
            LIB_TRY_V(run(c, "UPDATE sync_queue SET status='failed',last_error=?2 WHERE id=?1", cand->id,
                          kUploadAwaitsReconciliation));
            LIB_TRY_V(tx.commit());
            continue;
        }
        WorkLease lease;
        lease.accountId = std::string(account_id);
        lease.jobId = std::string(job_id);
        lease.operationId = cand->id;
        lease.leaseToken = common::random::uuid_v4();
        lease.runToken = run_token;
        lease.stage = cand->action;
        lease.itemId = opt_text(payload, {"item", "id"});
        lease.fileId = opt_text(payload, {"file", "id"});
        // The refreshed payload is stored together with the lease, so commit later works from what
        // the caller was given. lease_generation keeps the run token, which a checkpoint compares
        // with the job's generation.
        LIB_TRY_V(run(c,
                      "UPDATE sync_queue SET status='in_flight',lease_token=?2,lease_job_id=?3,lease_generation=?4,"
                      "payload_json=?5 WHERE id=?1 AND status='pending'",
                      cand->id, lease.leaseToken, job_id, run_token, write_json(payload)));
        // The job row carries the whole manifest, which an update rewrites or at least reads
        // again; a job that already runs is left as it is.
        LIB_TRY_V(run(c, "UPDATE zotero_import_jobs SET status='running' WHERE id=?1 AND status!='running'", job_id));
        lease.payload = std::move(payload);
        LIB_TRY_V(tx.commit());
        return lease;
    }
}

// ================= commit =================

Result<std::string> required_id(const std::optional<std::string>& value) {
    // White space alone counts as no id; a usable value is returned as it came, without trimming.
    if (value && value->find_first_not_of(" \t\n\r\f\v") != std::string::npos) return *value;
    return std::unexpected(std::string("successful stage requires a resource ID/key"));
}

// A server id is set once. From null to '7' and from '7' to '7' each change one row, so a repeated
// report passes; from '8' to '7' matches no row and is an error, as is an item that does not
// exist.
Result<void> record_item_mapping(db::Connection& c, std::string_view account_id,
                                 const std::optional<std::string>& item_id, std::string_view server_item_id) {
    int changed = LIB_TRY(run_changes(c,
                                      "UPDATE items SET server_id=?3 WHERE account_id=?1 AND id=?2 AND (server_id IS NULL "
                                      "OR server_id=?3)",
                                      account_id, item_id, server_item_id));
    if (changed != 1) return std::unexpected(std::string("document mapping missing or contradictory"));
    return {};
}

// Marks a document only when it has a server id and none of its operations, in whatever job, is
// unfinished. No changed row is the normal result while work remains, so it is not an error.
Result<void> mark_item_synced(db::Connection& c, std::string_view account_id, std::string_view item_id) {
    // The document's links come from the links by document: the work rows' own key starts with
    // the job.
    return run(c,
               literal(c) ? "UPDATE items SET sync_status='synced' WHERE account_id=?1 AND id=?2 AND server_id IS NOT NULL "
                           "AND NOT EXISTS(SELECT 1 FROM zotero_job_work w JOIN sync_queue q ON q.id=w.operation_id "
                           "WHERE w.item_id=?2 AND q.account_id=?1 AND q.status NOT IN ('succeeded','not_applicable'))"
                         : "UPDATE items SET sync_status='synced' WHERE account_id=?1 AND id=?2 AND server_id IS NOT NULL "
                           "AND NOT EXISTS(SELECT 1 FROM support.ij_links w INDEXED BY ij_links_document JOIN "
                           "sync_queue q ON q.id=w.operation_id WHERE w.item_id=?2 AND q.account_id=?1 AND q.status "
                           "NOT IN ('succeeded','not_applicable'))",
               account_id, item_id);
}

namespace {

// Applies what a successful operation means for the local tables, inside commit's transaction and
// before the status is changed. An error returned here leaves the operation as it was, because
// commit then returns without committing.
Result<void> success_effect(db::Connection& c, std::string_view account_id, const std::string& action,
                            const std::optional<std::string>& item_id, const std::optional<std::string>& file_id,
                            const nlohmann::json& payload, const outcome::Success& ok) {
    if (action == "local_prepare") return {};
    if (action == "item_create") {
        std::string server = LIB_TRY(required_id(ok.serverItemId));
        return record_item_mapping(c, account_id, item_id, server);
    }
    if (action == "collection_create") {
        std::string server = LIB_TRY(required_id(ok.serverCollectionId));
        auto folder = text_at(payload, {"localCollectionId"});
        if (!folder) return std::unexpected(std::string("folder mapping missing"));
        auto known = LIB_TRY(libraries::get_server_id(c, account_id, *folder));
        // A folder already mapped to another server id is a contradiction, not an update. The
        // WHERE clause below repeats the condition and also turns a folder without a row into an
        // error.
        if (known && *known != server) return std::unexpected(std::string("folder mapping missing or contradictory"));
        int changed = LIB_TRY(run_changes(c,
                                          "UPDATE libraries SET server_id=?3,sync_status='synced' WHERE account_id=?1 AND "
                                          "id=?2 AND (server_id IS NULL OR server_id=?3)",
                                          account_id, *folder, server));
        if (changed != 1) return std::unexpected(std::string("folder mapping missing or contradictory"));
        return {};
    }
    if (action == "attachment_create") {
        std::string attachment = LIB_TRY(required_id(ok.remoteAttachmentId));
        std::string key = LIB_TRY(required_id(ok.ossKey));
        // An attachment belongs to a server document, so the item must have its server id before
        // the result is accepted.
        auto s = LIB_TRY(query(c, "SELECT server_id FROM items WHERE account_id=?1 AND id=?2", account_id, item_id));
        if (!LIB_TRY(s.step()) || s.is_null(0))
            return std::unexpected(std::string("attachment success requires a confirmed parent document"));
        return run(c,
                   "UPDATE item_files SET remote_attachment_id=?3,oss_key=?4,upload_status='uploaded' WHERE "
                   "account_id=?1 AND id=?2",
                   account_id, file_id, attachment, key);
    }
    if (action == "membership_add")
        return run(c,
                   "UPDATE item_collections SET sync_status='synced' WHERE account_id=?1 AND item_id=?2 AND "
                   "collection_id=?3",
                   account_id, item_id, opt_text(payload, {"localCollectionId"}));
    // The values come from the claimed payload, not from the outcome, so the item row receives
    // what the operation was given to send.
    if (action == "metadata_update")
        return run(c,
                   "UPDATE items SET title=?3,authors_json=?4,year=?5,doi=?6,abstract_text=?7,item_type=?8,"
                   "raw_zotero_json=?9 WHERE account_id=?1 AND id=?2",
                   account_id, item_id, opt_text(payload, {"item", "title"}), opt_text(payload, {"item", "authorsJson"}),
                   opt_text(payload, {"item", "year"}), opt_text(payload, {"item", "doi"}),
                   opt_text(payload, {"item", "abstractText"}), opt_text(payload, {"item", "itemType"}),
                   opt_text(payload, {"item", "rawZoteroJson"}));
    if (action == "oss_upload") {
        std::string key = LIB_TRY(required_id(ok.ossKey));
        auto stored = text_at(payload, {"ossKey"});
        // The key reaches the payload through an earlier Checkpoint or from the file row at claim
        // time. A success without it is refused, since the key would not be on record.
        if (!stored || *stored != key) return std::unexpected(std::string("OSS success must match durable checkpoint"));
        return {};
    }
    return std::unexpected(std::string("unknown stage"));
}

}  // namespace

// Takes the caller's report on a leased operation and makes it durable. A repeat with the same
// content is answered with a snapshot, so a caller that lost the reply can send it again; a
// different report on finished work is an error. The status, the local effects and the job's state
// change in one transaction, so an error on the way leaves none of them half done.
Result<JobSnapshot> commit(db::Connection& c, std::string_view account_id, std::string_view job_id,
                           std::string_view operation_id, std::string_view lease_token, const StepOutcome& outcome) {
    using T = outcome::Type;
    // Taken before the transaction and, being declared first, released after it. Code that took
    // the two in the other order could leave two callers waiting for each other.
    auto gate = LIB_TRY(query_cache::lock());
    auto tx = LIB_TRY(Tx::immediate(c));
    // The snapshot's repairs and settling belong to this transaction; its figures are not used.
    LIB_TRY_V(snapshot_in_tx(c, account_id, job_id, Depth::Settle));
    // The lease token stays on the row after an outcome is stored, so a repeat still finds it
    // here. Once the operation has been claimed again the token is new, and the earlier holder
    // gets kNoRows.
    auto s = LIB_TRY(query(c,
                           "SELECT action,payload_json,result_json,status FROM sync_queue WHERE id=?1 AND account_id=?2 "
                           "AND lease_token=?3 AND lease_job_id=?4 AND entity_type=?5",
                           operation_id, account_id, lease_token, job_id, kTaskFormat));
    if (!LIB_TRY(s.step())) return std::unexpected(std::string(kNoRows));
    std::string action = LIB_TRY(s.text(0));
    auto payload_text = s.raw_text(1);
    auto stored = s.raw_text(2);
    std::string status = LIB_TRY(s.text(3));
    // Lets go of the read on sync_queue before the same row is updated and the transaction
    // committed.
    s = db::Statement();
    nlohmann::json payload = LIB_TRY(parse_json(payload_text ? *payload_text : std::string("null")));
    if (text_at(payload, {"_manualAttachmentAttempt"}))
        return std::unexpected(std::string("manual attachment requires its dedicated finish command"));
    const std::string n = canonical_text(outcome);
    const T type = type_of(outcome);
    // The answer is read in the step's own transaction: it shows the step and nothing after it,
    // and the step costs one transaction rather than two.
    auto finish_unchanged = [&]() -> Result<JobSnapshot> {
        // Also the normal end of a step, after its changes. The full snapshot repairs once more: a
        // membership just stored as 'needs_reconcile' can come back from here as 'pending' with a
        // retry time, if its destination still matches.
        auto snap = LIB_TRY(snapshot_in_tx(c, account_id, job_id, Depth::Full));
        LIB_TRY_V(tx.commit());
        return snap;
    };
    // A preparation already recorded as succeeded with the bare result '{}' ignores a late failure
    // or cancellation. Without this the block below would report a contradiction, because the
    // texts differ.
    if (action == "local_prepare" && status == "succeeded" && stored && *stored == "{}" &&
        (type == T::Failure || type == T::SystemFailure || type == T::Cancelled))
        return finish_unchanged();
    if (status == "succeeded" || status == "not_applicable") {
        // Finished work accepts only the very same result. The rollback keeps this a pure
        // question: what the snapshot repaired or settled on the way is left for a later call.
        if (stored && *stored == n) {
            auto snap = LIB_TRY(snapshot_in_tx(c, account_id, job_id, Depth::Full));
            tx.rollback();
            return snap;
        }
        return std::unexpected(std::string("contradictory operation result"));
    }
    // Covers repeats on work that is no longer out, such as a 'failed' operation reported with the
    // same failure again.
    if (status != "in_flight" && stored && *stored == n) return finish_unchanged();
    // Only a confirmed success ends an unknown outcome here; a late failure proves nothing about
    // an earlier request that may have gone through.
    if (status == "needs_reconcile" && type != T::Success)
        return std::unexpected(std::string("unknown cloud outcome requires a confirmed result"));
    bool retry_membership_checked = false;
    // The destination is checked again at the end, because item or folder may have changed while
    // the repeated request was out.
    if (action == "membership_add" && is_true(payload, "_retryUnknownMembership")) {
        auto item = opt_text(payload, {"item", "id"});
        if (!LIB_TRY(membership_matches_frozen_destination(c, account_id, item.value_or(""), payload)))
            return std::unexpected(std::string("Membership destination changed after unknown result"));
        if ((status == "pending" || status == "failed") && stored && *stored == n) return finish_unchanged();
        if (type != T::Success && status != "in_flight")
            return std::unexpected(std::string("unknown membership requires explicit retry or confirmed success"));
        retry_membership_checked = true;
    }
    (void)retry_membership_checked;
    // An automatic retry is allowed only for a membership, an upload or a metadata update.
    // Repeating a creation might produce a second object, so it is refused. The flag makes claim
    // and commit check the membership's destination from now on.
    if (type == T::RetryableFailure) {
        if (action == "membership_add") {
            auto item = opt_text(payload, {"item", "id"});
            if (!LIB_TRY(membership_matches_frozen_destination(c, account_id, item.value_or(""), payload)))
                return std::unexpected(std::string("membership retry destination changed"));
            payload["_retryUnknownMembership"] = true;
        } else if (action != "oss_upload" && action != "metadata_update") {
            return std::unexpected(std::string("non-idempotent creation cannot be automatically retried"));
        }
        // The outcome is stored along with the retry, so a repeat of this report matches
        // result_json and does not use up another try.
        LIB_TRY_V(run(c, "UPDATE sync_queue SET result_json=?2,last_error=?3 WHERE id=?1", operation_id, n,
                      *error_of(outcome)));
        LIB_TRY_V(schedule_retry(c, operation_id, payload));
        return finish_unchanged();
    }
    auto item_id = opt_text(payload, {"item", "id"});
    auto file_id = opt_text(payload, {"file", "id"});
    std::string new_status;
    std::optional<std::string> last_error;
    switch (type) {
        case T::Success:
            LIB_TRY_V(success_effect(c, account_id, action, item_id, file_id, payload, std::get<outcome::Success>(outcome)));
            new_status = "succeeded";
            break;
        // A checkpoint is not an end state: it leaves the status 'in_flight', stores no result and
        // commits the transaction itself.
        case T::Checkpoint:
            return checkpoint(c, tx, account_id, job_id, operation_id, action, status, payload,
                              std::get<outcome::Checkpoint>(outcome));
        case T::Failure:
        case T::AuthenticationFailure:
        case T::SystemFailure:
            new_status = "failed";
            last_error = *error_of(outcome);
            break;
        case T::Unknown:
            // The request may or may not have taken effect, so the operation counts neither as
            // done nor as free to repeat. Memberships are the exception, since repair may schedule
            // them again.
            new_status = "needs_reconcile";
            last_error = *error_of(outcome);
            break;
        case T::NotApplicable: {
            // Skipping is allowed only for the two file stages, and only when the payload names
            // neither a file nor a source path, so a document that should have a PDF cannot lose
            // it this way.
            bool has_file = payload.is_object() && payload.contains("file") && !payload["file"].is_null();
            if (has_file || text_at(payload, {"_source", "source_path"}))
                return std::unexpected(std::string("expected PDF cannot be skipped"));
            if (action != "attachment_create" && action != "oss_upload")
                return std::unexpected(std::string("stage is required"));
            new_status = "not_applicable";
            break;
        }
        case T::Cancelled:
            // Goes back to the queue without a new retry time and without counting as a retry. The
            // old lease token stays on the row until the next claim replaces it.
            new_status = "pending";
            break;
        case T::RetryableFailure:
            break;
    }
    LIB_TRY_V(run(c, "UPDATE sync_queue SET status=?2,result_json=?3,last_error=?4 WHERE id=?1", operation_id,
                  new_status, n, last_error));
    // Interrupts every queued, running or paused job that shares the operation, not only the
    // reporting one, and raises the generation so that their run tokens become stale. A control
    // text that is valid JSON, as a manual retry's context is, survives; a plain word or null
    // becomes 'interrupt'.
    if (type == T::AuthenticationFailure || type == T::SystemFailure) {
        LIB_TRY_V(run(c,
                      "UPDATE zotero_import_jobs SET status='interrupted',desired_control=CASE WHEN "
                      "json_valid(desired_control) THEN desired_control ELSE 'interrupt' END,error_message=?4,"
                      "run_generation=run_generation+1 WHERE account_id=?1 AND task_format=?2 AND status IN "
                      "('queued','running','paused') AND id IN(SELECT job_id FROM " +
                          std::string(literal(c) ? "zotero_job_work" : "support.ij_links") + " WHERE operation_id=?3)",
                      account_id, kTaskFormat, operation_id,
                      type == T::AuthenticationFailure ? "authentication_required" : "system_failure"));
    }
    if (item_id) LIB_TRY_V(mark_item_synced(c, account_id, *item_id));
    // success_effect writes nothing for the two actions left out, so cached queries are not
    // dropped on their account.
    if (type == T::Success && action != "local_prepare" && action != "oss_upload")
        LIB_TRY_V(query_cache::invalidate_in_transaction(c, account_id));
    return finish_unchanged();
}

// Puts an operation back with a growing delay or, once three retries are used up, fails it. With
// count 1 at time 1000000 the payload gets _retryAt 1005000 and the count becomes 2; with count 3
// the status is 'failed' and the time is removed. The payload is changed in place, so the caller
// sees the new value as well.
Result<void> schedule_retry(db::Connection& c, std::string_view operation_id, nlohmann::json& payload) {
    auto s = LIB_TRY(query(c, "SELECT retry_count,status FROM sync_queue WHERE id=?1", operation_id));
    if (!LIB_TRY(s.step())) return std::unexpected(std::string(kNoRows));
    std::int64_t count = LIB_TRY(s.integer(0));
    std::string status = LIB_TRY(s.text(1));
    static constexpr std::int64_t kDelays[] = {2000, 5000, 15000};
    std::string new_status;
    std::int64_t new_count = count;
    // kDelays has entries for 0 to 2 only, so a negative count takes the failing branch just like
    // 3 and above.
    if (count >= 0 && count <= 2) {
        if (payload.is_null()) payload = nlohmann::json::object();
        if (!payload.is_object()) return std::unexpected(std::string("invalid retry payload"));
        payload["_retryAt"] = now_ms() + kDelays[count];
        new_status = "pending";
        new_count = count + 1;
    } else {
        if (!payload.is_object()) return std::unexpected(std::string("invalid retry payload"));
        payload.erase("_retryAt");
        new_status = "failed";
    }
    // The count and status read above are part of the condition, so a row that has changed in
    // between is left alone, without an error.
    return run(c,
               "UPDATE sync_queue SET status=?2,payload_json=?3,retry_count=?4 WHERE id=?1 AND retry_count=?5 AND "
               "status=?6",
               operation_id, new_status, write_json(payload), new_count, count, status);
}

// ================= restore =================

namespace {

// Restore's settling of one in-flight operation.
Result<void> settle_in_flight(db::Connection& c, const std::string& id, const std::string& action) {
    const std::string stamp = canonical_text(outcome::Unknown{kInterrupted});
    // These actions add something on the server, and an interruption hides whether they did, so
    // their outcome has to be reconciled. Uploads, local preparation and metadata updates are
    // marked failed instead, which a retry can pick up.
    bool unsure = action == "item_create" || action == "collection_create" || action == "attachment_create" ||
                  action == "membership_add";
    LIB_TRY_V(run(c,
                  "UPDATE sync_queue SET result_json=?2 WHERE id=?1 AND "
                  "json_type(payload_json,'$._manualAttachmentAttempt')='text'",
                  id, stamp));
    return run(c,
               "UPDATE sync_queue SET status=?2,last_error='Process interrupted; explicit recovery required' "
               "WHERE id=?1 AND status='in_flight'",
               id, unsure ? "needs_reconcile" : "failed");
}

}  // namespace

// Assumes that no caller still holds a lease. In-flight work is settled first, then jobs with
// failed or unresolved work are interrupted and the remaining active ones paused, so nothing goes
// on by itself. It covers all accounts in the database, and the higher generation makes earlier
// run tokens useless.
Result<void> restore(db::Connection& c) {
    auto tx = LIB_TRY(Tx::immediate(c));
    // Read to the end first, since the loop below changes the status that this query selects by.
    std::vector<std::pair<std::string, std::string>> in_flight;
    {
        auto s = LIB_TRY(query(c, "SELECT id,action FROM sync_queue WHERE entity_type=?1 AND status='in_flight'",
                               kTaskFormat));
        while (LIB_TRY(s.step())) in_flight.emplace_back(LIB_TRY(s.text(0)), LIB_TRY(s.text(1)));
    }
    for (const auto& [id, action] : in_flight) LIB_TRY_V(settle_in_flight(c, id, action));
    // Comes after the loop, because it picks jobs by the 'failed' and 'needs_reconcile' marks the
    // loop may just have set, and before the pause below. In the other order a job could pass
    // through both updates and its generation would rise twice.
    LIB_TRY_V(run(c,
                  "UPDATE zotero_import_jobs SET status='interrupted',desired_control=CASE WHEN json_valid(desired_control) "
                  "THEN desired_control ELSE 'interrupt' END,run_generation=run_generation+1 WHERE task_format=?1 AND "
                  "status IN ('queued','running','paused') AND EXISTS(SELECT 1 FROM zotero_job_work w JOIN sync_queue q ON "
                  "q.id=w.operation_id WHERE w.job_id=zotero_import_jobs.id AND q.account_id=zotero_import_jobs.account_id "
                  "AND q.entity_type=?1 AND q.status IN ('failed','needs_reconcile'))",
                  kTaskFormat));
    LIB_TRY_V(run(c,
                  "UPDATE zotero_import_jobs SET status='paused',desired_control=CASE WHEN json_valid(desired_control) "
                  "THEN desired_control ELSE 'pause' END,run_generation=run_generation+1 WHERE task_format=?1 AND status "
                  "IN ('queued','running')",
                  kTaskFormat));
    LIB_TRY_V(tx.commit());
    return {};
}

// ================= snapshot and lists =================

Result<JobSnapshot> snapshot(db::Connection& c, std::string_view account_id, std::string_view job_id) {
    return snapshot_own_tx(c, account_id, job_id);
}

// Validates the job without repairing, counting or settling it. control uses it for pause,
// interrupt and stop, which apply to the job as it stands.
Result<JobSnapshot> validated_job_header(db::Connection& c, std::string_view account_id, std::string_view job_id) {
    return header(c, account_id, job_id);
}

// Lists each document that still has unfinished work, sorted by id, with a reason drawn from its
// operations or anything they depend on. Unfinished is wider than failed: a document whose work is
// only pending is listed as 'incomplete'.
Result<std::vector<ImportFailure>> collect_failures(db::Connection& c, std::string_view account_id,
                                                    std::string_view job_id) {
    std::vector<ImportFailure> out;
    {
        std::string sql;
        if (literal(c)) {
            sql = "SELECT w.item_id,COALESCE(i.title,'') FROM zotero_job_work w JOIN sync_queue q ON "
                  "q.id=w.operation_id LEFT JOIN items i ON i.id=w.item_id AND i.account_id=?2 WHERE w.job_id=?1 AND "
                  "q.account_id=?2 GROUP BY w.item_id HAVING sum(q.status NOT IN('succeeded','not_applicable'))>0 "
                  "ORDER BY w.item_id";
        } else {
            LIB_TRY_V(support::ensure_job(c, job_id));
            sql = "SELECT ic.item_id,COALESCE(i.title,'') FROM ij_item_counts ic INDEXED BY "
                  "ij_item_counts_unfinished LEFT JOIN items i ON i.id=ic.item_id AND i.account_id=?2 "
                  "WHERE ic.job_id=?1 AND ic.unfinished>0 ORDER BY ic.item_id";
        }
        auto s = LIB_TRY(query(c, sql, job_id, account_id));
        while (LIB_TRY(s.step())) out.push_back({LIB_TRY(s.text(0)), LIB_TRY(s.text(1)), {}});
    }
    // The job's operations of the document come from the links by document: the primary key of
    // the work rows would read every work row of the job for each listed document.
    auto first = LIB_TRY(c.prepare(std::string(
        literal(c) ? "WITH RECURSIVE deps(id) AS (SELECT operation_id FROM zotero_job_work "
                  : "WITH RECURSIVE deps(id) AS (SELECT operation_id FROM support.ij_links INDEXED BY ij_links_item ") +
        "WHERE job_id=?1 AND item_id=?3 UNION "
        "SELECT d.dependency_id FROM zotero_work_dependencies d JOIN deps ON deps.id=d.operation_id) SELECT "
        "q.status,q.action,q.last_error FROM deps JOIN sync_queue q ON q.id=deps.id WHERE q.account_id=?2 AND "
        "q.status IN('failed','needs_reconcile') ORDER BY CASE q.status WHEN 'needs_reconcile' THEN 0 ELSE 1 END,q.id "
        "LIMIT 1"));
    // One prepared statement serves every document, so it is reset and bound afresh each time.
    // Among the failed or unresolved operations it finds, an unresolved one comes first, then the
    // lowest id.
    for (auto& f : out) {
        first.reset();
        LIB_TRY_V(first.bind_all(job_id, account_id, f.itemId));
        if (LIB_TRY(first.step()))
            f.reason = reason_for(first.raw_text(0), first.raw_text(1), first.raw_text(2));
        else
            f.reason = reason_for(std::nullopt, std::nullopt, std::nullopt);
    }
    return out;
}

// Replaces one document's entry in a saved summary and shifts completed to match. With 3 completed
// and failures a and b, a success of a gives 4 and leaves b; another failure of a keeps 3 and
// takes the new reason. total does not change.
Result<ImportSummary> update_item_summary(db::Connection& c, std::string_view account_id, std::string_view job_id,
                                          std::string_view item_id, ImportSummary summary) {
    bool listed = false;
    for (const auto& f : summary.failures) listed = listed || f.itemId == item_id;
    auto now = LIB_TRY(collect_failures(c, account_id, job_id));
    std::erase_if(summary.failures, [&](const ImportFailure& f) { return f.itemId == item_id; });
    auto it = std::find_if(now.begin(), now.end(), [&](const ImportFailure& f) { return f.itemId == item_id; });
    if (it != now.end()) {
        if (!listed) summary.completed -= 1;
        summary.failures.push_back(*it);
    } else if (listed) {
        summary.completed += 1;
    }
    return summary;
}

// Reads the context that a manual retry keeps in desired_control: the document and a summary. A
// null control, a plain word such as 'pause' or JSON without manualItemId means there is none. A
// manualItemId with an unreadable summary is an error, so the job is not settled on made-up
// figures.
Result<std::optional<std::pair<std::string, ImportSummary>>> manual_retry_context(db::Connection& c,
                                                                                   std::string_view account_id,
                                                                                   std::string_view job_id) {
    auto s = LIB_TRY(query(c, "SELECT desired_control FROM zotero_import_jobs WHERE id=?1 AND account_id=?2", job_id,
                           account_id));
    if (!LIB_TRY(s.step())) return std::unexpected(std::string(kNoRows));
    auto text = s.raw_text(0);
    if (!text) return std::nullopt;
    auto value = nlohmann::json::parse(*text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    auto item = text_at(value, {"manualItemId"});
    if (!item) return std::nullopt;
    nlohmann::json summary_value = value.is_object() && value.contains("summary") ? value["summary"] : nlohmann::json();
    auto summary = common::json::from_value<ImportSummary>(summary_value);
    if (!summary) return std::unexpected(summary.error().to_string());
    return std::optional<std::pair<std::string, ImportSummary>>(std::in_place, *item, std::move(*summary));
}

// Newest first, without dismissed jobs. The ids are collected before the snapshots, which may
// write to the table being listed. One job that cannot be read fails the whole list.
Result<std::vector<JobSnapshot>> list(db::Connection& c, std::string_view account_id) {
    std::vector<std::string> ids;
    {
        auto s = LIB_TRY(query(c,
                               "SELECT id FROM zotero_import_jobs WHERE account_id=?1 AND task_format=?2 AND dismissed=0 "
                               "ORDER BY created_at DESC",
                               account_id, kTaskFormat));
        while (LIB_TRY(s.step())) ids.push_back(LIB_TRY(s.text(0)));
    }
    std::vector<JobSnapshot> out;
    for (const auto& id : ids) out.push_back(LIB_TRY(snapshot_own_tx(c, account_id, id)));
    return out;
}

// Answers from the summary saved when the job settled, so the reasons do not change with later
// work on the same documents. Any other status, 'completed' included, gives kNoRows.
Result<std::vector<ImportFailure>> list_failures(db::Connection& c, std::string_view account_id,
                                                 std::string_view job_id) {
    auto s = LIB_TRY(query(c,
                           "SELECT error_message FROM zotero_import_jobs WHERE id=?1 AND account_id=?2 AND task_format=?3 "
                           "AND status='completed_with_errors'",
                           job_id, account_id, kTaskFormat));
    if (!LIB_TRY(s.step())) return std::unexpected(std::string(kNoRows));
    auto text = LIB_TRY(s.optional_text(0));
    if (!text) return std::unexpected(std::string("missing import summary"));
    auto summary = read_summary_text(*text);
    if (!summary) return std::unexpected(summary.error());
    return std::move(summary->failures);
}

// ================= control =================

Result<JobSnapshot> control(db::Connection& c, std::string_view account_id, std::string_view job_id,
                            std::string_view action) {
    // Checks the request and changes the state in one transaction, then reads the answer in
    // another. Resume and retry lead to new work, so they are refused during a library change;
    // pause, interrupt and stop stay possible.
    auto tx = LIB_TRY(Tx::immediate(c));
    if ((action == "resume" || action == "retry") && LIB_TRY(has_library_mutation(c)))
        return std::unexpected(std::string("Library change is still settling"));
    // The full snapshot may settle a job that has just run out of work, and the terminal test
    // below then refuses to restart it. The header alone does not trigger that.
    JobSnapshot job = (action == "pause" || action == "interrupt" || action == "stop")
                          ? LIB_TRY(validated_job_header(c, account_id, job_id))
                          : LIB_TRY(snapshot_in_tx(c, account_id, job_id, Depth::Full));
    if (action == "dismiss") {
        // A stopped job may still have an operation out; dismissing it has to wait until that
        // outcome has been committed.
        if (!is_terminal_state(job.state) || job.settling)
            return std::unexpected(std::string("only settled terminal jobs may be dismissed"));
        LIB_TRY_V(run(c, "UPDATE zotero_import_jobs SET dismissed=1 WHERE id=?1", job_id));
    } else {
        if (is_terminal_state(job.state)) return std::unexpected(std::string("terminal job cannot be restarted"));
        std::string status;
        if (action == "pause")
            status = "paused";
        else if (action == "interrupt")
            status = "interrupted";
        else if (action == "stop")
            status = "stopped";
        else if (action == "resume" || action == "retry")
            status = "queued";
        else
            return std::unexpected(std::string("invalid action"));
        if (action == "retry") {
            // With a manual context only the chosen document is reset, otherwise the failed work
            // of the whole job.
            if (auto ctx = LIB_TRY(manual_retry_context(c, account_id, job_id)))
                LIB_TRY_V(reset_selected_safe_work(c, account_id, job_id, ctx->first));
            else
                LIB_TRY_V(retry_failed_work(c, account_id, job_id));
        }
        // Every action but dismiss raises the generation: after 4 becomes 5, a claim with token 4
        // gets nothing and a checkpoint from that lease is refused. Other outcomes of an operation
        // already out can still be committed.
        LIB_TRY_V(run(c,
                      "UPDATE zotero_import_jobs SET status=?2,desired_control=CASE WHEN json_valid(desired_control) THEN "
                      "desired_control ELSE ?3 END,run_generation=run_generation+1 WHERE id=?1",
                      job_id, status, action));
    }
    LIB_TRY_V(tx.commit());
    return snapshot_own_tx(c, account_id, job_id);
}

// The order of the updates matters. Authentication and system failures come back first, whatever
// their retry count. The uploads behind unsubmitted attachments are reopened next, before the last
// update, because the pairs are found by the attachment's 'failed' status and that update makes it
// 'pending'. The last one takes other failures with fewer than three retries, but no manual
// attempts and no memberships marked _retryUnknownMembership.
Result<void> retry_failed_work(db::Connection& c, std::string_view account_id, std::string_view job_id) {
    LIB_TRY_V(ensure_no_library_mutation(c));
    // Both start from the account's failed operations, which are few. Left to the planner they
    // walk every import operation of the account by its entity index, reading each row's status
    // past its payload: at job creation, tens of thousands of rows read back from the log.
    LIB_TRY_V(run(c,
                  "UPDATE sync_queue INDEXED BY idx_sync_queue_account_status SET status='pending',last_error=NULL "
                  "WHERE account_id=?1 AND entity_type=?3 AND "
                  "status='failed' AND json_type(payload_json,'$._manualAttachmentAttempt') IS NULL AND "
                  "json_valid(result_json) AND json_extract(result_json,'$.type') "
                  "IN('authentication_failure','system_failure') AND id IN(SELECT operation_id FROM zotero_job_work WHERE "
                  "job_id=?2)",
                  account_id, job_id, kTaskFormat));
    for (const auto& [attachment, upload] : LIB_TRY(unsubmitted_attachment_uploads(c, account_id, job_id)))
        LIB_TRY_V(run(c, "UPDATE sync_queue SET status='pending' WHERE id=?1", upload));
    LIB_TRY_V(run(c,
                  "UPDATE sync_queue INDEXED BY idx_sync_queue_account_status SET status='pending',last_error=NULL "
                  "WHERE account_id=?1 AND entity_type=?3 AND "
                  "status='failed' AND json_type(payload_json,'$._manualAttachmentAttempt') IS NULL AND retry_count<3 AND "
                  "COALESCE(CASE WHEN json_valid(payload_json) THEN json_extract(payload_json,'$._retryUnknownMembership') "
                  "END,0)!=1 AND id IN(SELECT w.operation_id FROM zotero_job_work w JOIN zotero_import_jobs j ON "
                  "j.id=w.job_id WHERE w.job_id=?2 AND j.account_id=?1 AND j.task_format=?3)",
                  account_id, job_id, kTaskFormat));
    return {};
}

// Reopens the unsubmitted attachments of one document in every job that includes it, not only in
// the job being retried.
Result<void> normalize_selected_unsubmitted(db::Connection& c, std::string_view account_id, std::string_view item_id) {
    std::vector<std::string> jobs;
    {
        auto s = LIB_TRY(query(c,
                               literal(c) ? "SELECT DISTINCT j.id FROM zotero_job_work w JOIN zotero_import_jobs j ON j.id=w.job_id WHERE "
                                           "j.account_id=?1 AND j.task_format=?2 AND w.item_id=?3"
                                         : "SELECT DISTINCT j.id FROM support.ij_links w INDEXED BY ij_links_document "
                                           "JOIN zotero_import_jobs j ON j.id=w.job_id WHERE j.account_id=?1 AND "
                                           "j.task_format=?2 AND w.item_id=?3",
                               account_id, kTaskFormat, item_id));
        while (LIB_TRY(s.step())) jobs.push_back(LIB_TRY(s.text(0)));
    }
    for (const auto& job : jobs) {
        for (const auto& [attachment, upload] : LIB_TRY(unsubmitted_attachment_uploads(c, account_id, job))) {
            // The pairs cover all documents of the job, so those of other documents are passed
            // over.
            if (!LIB_TRY(ask(c, "SELECT entity_id=?2 FROM sync_queue WHERE id=?1", attachment, item_id))) continue;
            // Both operations start afresh, without result or lease; the dependency between them
            // makes the attachment wait for the upload.
            LIB_TRY_V(run(c,
                          "UPDATE sync_queue SET status='pending',result_json=NULL,lease_token=NULL,lease_job_id=NULL,"
                          "lease_generation=NULL,last_error=NULL WHERE id IN(?1,?2)",
                          attachment, upload));
        }
    }
    return {};
}

// Prepares one document for a manual retry by returning to 'pending' only what may be repeated.
// Rows that do not qualify keep their state without an error. Unsubmitted attachments are reopened
// first: they then reach the loop as pending without a result, which qualifies.
Result<void> reset_selected_safe_work(db::Connection& c, std::string_view account_id, std::string_view job_id,
                                      std::string_view item_id) {
    LIB_TRY_V(normalize_selected_unsubmitted(c, account_id, item_id));
    struct Row {
        std::string id, action, status, payload;
        std::optional<std::string> result;
    };
    std::vector<Row> rows;
    {
        auto s = LIB_TRY(query(c,
                               std::string(literal(c) ? "SELECT q.id,q.action,q.status,q.payload_json,q.result_json FROM zotero_job_work w "
                                                       "JOIN sync_queue q ON w.operation_id=q.id "
                                                     : "SELECT q.id,q.action,q.status,q.payload_json,q.result_json FROM "
                                                       "support.ij_links w INDEXED BY ij_links_item JOIN sync_queue q ON "
                                                       "w.operation_id=q.id ") +
                                   "WHERE w.job_id=?1 AND w.item_id=?3 AND q.account_id=?2 AND q.status IN('failed','pending')",
                               job_id, account_id, item_id));
        while (LIB_TRY(s.step()))
            rows.push_back({LIB_TRY(s.text(0)), LIB_TRY(s.text(1)), LIB_TRY(s.text(2)), LIB_TRY(s.text(3)),
                            LIB_TRY(s.optional_text(4))});
    }
    for (auto& row : rows) {
        nlohmann::json payload = LIB_TRY(parse_json(row.payload));
        if (is_true(payload, "invalidated") || text_at(payload, {"_manualAttachmentAttempt"})) continue;
        std::optional<nlohmann::json> result;
        if (row.result) {
            auto r = nlohmann::json::parse(*row.result, nullptr, false);
            if (!r.is_discarded()) result = std::move(r);
        }
        auto result_type = result ? text_at(*result, {"type"}) : nullptr;
        // These two results are taken to mean that the request was turned down. 'system_failure'
        // is not among them, so a creation that ended that way is left as it is.
        bool definite = result_type && (*result_type == "failure" || *result_type == "authentication_failure");
        bool safe = false;
        // The first three actions qualify in any case, a membership while its destination matches,
        // and a creation if it was turned down or has no result yet. Other actions,
        // collection_create among them, are left alone.
        if (row.action == "local_prepare" || row.action == "oss_upload" || row.action == "metadata_update")
            safe = true;
        else if (row.action == "membership_add")
            safe = LIB_TRY(membership_matches_frozen_destination(c, account_id, item_id, payload));
        else if (row.action == "item_create" || row.action == "attachment_create")
            safe = definite || (row.status == "pending" && !result);
        if (!safe) continue;
        if (!payload.is_object()) return std::unexpected(std::string("invalid retry payload"));
        payload.erase("_retryAt");
        // The count is raised to the highest on the same resource, so a newer operation does not
        // bring fresh automatic retries: with 1 here and 3 on an older one it becomes 3, and the
        // next retryable failure is final.
        LIB_TRY_V(run(c,
                      "UPDATE sync_queue SET status='pending',last_error=NULL,payload_json=?2,lease_token=NULL,"
                      "lease_job_id=NULL,lease_generation=NULL,retry_count=max(retry_count,COALESCE((SELECT "
                      "max(old.retry_count) FROM sync_queue old WHERE old.account_id=?3 AND old.entity_type=?4 AND "
                      "old.resource_key=sync_queue.resource_key),retry_count)) WHERE id=?1",
                      row.id, write_json(payload), account_id, kTaskFormat));
    }
    return {};
}

// ================= set-up =================

Result<void> first_open(db::Connection& c) {
    // Without its companion the connection computes every figure from the account file.
    if (companion::is_attached(c)) {
        // Committed before restore runs, because restore opens an immediate transaction of its own
        // and SQLite does not nest those.
        auto tx = LIB_TRY(Tx::immediate(c));
        LIB_TRY_V(support::rebuild_all(c));
        LIB_TRY_V(tx.commit());
    }
    return restore(c);
}

void install() { account_db::set_restore_import_jobs([](db::Connection& c) { return first_open(c); }); }

namespace testing {
// Affects every connection in the process, so a test has to switch it back afterwards.
void use_literal_forms(bool lit) { g_literal.store(lit); }
bool literal_forms() { return g_literal.load(); }
}  // namespace testing

}  // namespace desktop::library::import
