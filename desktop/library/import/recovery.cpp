/*
 * Settles attachment operations whose remote result failed or stayed uncertain, restarts an import
 * for one item, and reconciles local and remote ids into one document. A recovery record, carrying
 * a revision hash of the rows it came from, is handed to the caller and comes back either with a
 * remote id to confirm or with a request to send the file again. The second route is a lease:
 * begin marks the operation in flight and issues a token, the caller sends, and finish must
 * present that token. Both routes meet in the same success step and then close the job. Attempts,
 * outcomes and revisions are kept inside the operation's payload JSON, which is what makes
 * repeated calls recognizable.
 */
#include "desktop/library/import/recovery.hpp"

#include <set>
#include <system_error>

#include <fmt/format.h>

#include "common/random/random.hpp"
#include "desktop/library/file_store.hpp"
#include "desktop/library/import/jobs.hpp"
#include "desktop/library/import/sql.hpp"
#include "desktop/library/meta.hpp"
#include "desktop/library/query_cache.hpp"
#include "desktop/library/text.hpp"

namespace desktop::library::import {

using namespace sql;

namespace {

// The job links of a document: the companion's lookup while it is current, else the account
// file's own table.
std::string links(db::Connection& c, const char* index) {
    // Both forms use the alias w, so a caller's query text works with either table. SQLite refuses
    // a statement whose INDEXED BY index is missing or unusable, so the index named must exist on
    // the companion table and suit the caller's filter. The fallback ignores the index argument.
    return companion_current(c) ? fmt::format("support.ij_links w INDEXED BY {}", index) : std::string("zotero_job_work w");
}

// Answer for a recovery record that no longer matches the database: the caller has to fetch a new
// one before trying again.
constexpr const char* kRefresh = "attachment recovery changed; refresh before retrying";

// An empty string counts as blank too, because the search finds no character and yields npos.
bool blank(std::string_view s) { return s.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }

// The compact JSON text of an outcome and its value.
nlohmann::json outcome_value(const StepOutcome& o) { return nlohmann::json::parse(canonical_text(o)); }

// Runs a query expected to yield one text value. An empty result is reported as the no-rows error,
// not as an empty string.
Result<std::string> single_text(db::Connection& c, std::string_view sql, std::string_view a, std::string_view b,
                                std::optional<std::string_view> third = std::nullopt) {
    auto s = third ? LIB_TRY(query(c, sql, a, b, *third)) : LIB_TRY(query(c, sql, a, b));
    if (!LIB_TRY(s.step())) return std::unexpected(std::string(kNoRows));
    return LIB_TRY(s.text(0));
}

// Keeps two cases apart: a missing file row is an error, while a NULL column comes back as an
// empty optional, meaning that no remote attachment is recorded yet.
Result<std::optional<std::string>> remote_attachment_of(db::Connection& c, std::string_view account_id,
                                                        std::string_view file_id) {
    auto s = LIB_TRY(query(c, "SELECT remote_attachment_id FROM item_files WHERE account_id=?1 AND id=?2", account_id,
                           file_id));
    if (!LIB_TRY(s.step())) return std::unexpected(std::string(kNoRows));
    return LIB_TRY(s.optional_text(0));
}

// The summary a finished job stored in its error message, when it reads as one.
Result<std::optional<ImportSummary>> stored_summary(db::Connection& c, std::string_view account_id,
                                                    std::string_view job_id) {
    auto s = LIB_TRY(query(c, "SELECT error_message FROM zotero_import_jobs WHERE account_id=?1 AND id=?2", account_id,
                           job_id));
    if (!LIB_TRY(s.step())) return std::unexpected(std::string(kNoRows));
    auto text = LIB_TRY(s.optional_text(0));
    // NULL and unreadable text both come back as an empty optional instead of an error, so that
    // the caller can fall back to another source for the summary.
    if (!text) return std::nullopt;
    auto summary = read_summary_text(*text);
    if (!summary) return std::nullopt;
    return std::move(*summary);
}

// A job with 10 of 10 items is completed, one with 9 of 10 is completed_with_errors. An empty job,
// 0 of 0, counts as completed.
std::string settled_status(const ImportSummary& s) {
    return s.completed == s.total ? "completed" : "completed_with_errors";
}

}  // namespace

// ================= attachment recovery =================

Result<std::optional<std::string>> preferred_item_job(db::Connection& c, std::string_view account_id,
                                                      std::string_view item_id) {
    // Several jobs may hold the same item, so the ordering decides: active jobs first, then those
    // not dismissed, then the one covering the most distinct items, then the oldest, with the id
    // as the last tie-break. Status outranks dismissal, so a dismissed running job (0,1) is chosen
    // before a visible completed one (1,0).
    auto s = LIB_TRY(query(
        c,
        "SELECT j.id FROM zotero_import_jobs j WHERE j.account_id=?1 AND j.task_format=?2 AND json_valid(j.manifest_json) "
        "AND EXISTS(SELECT 1 FROM " + links(c, "ij_links_item") + " WHERE w.job_id=j.id AND w.item_id=?3) ORDER "
        "BY CASE WHEN j.status "
        "IN('queued','running','paused','interrupted') THEN 0 ELSE 1 END,j.dismissed, (SELECT count(DISTINCT w.item_id) "
        "FROM zotero_job_work w WHERE w.job_id=j.id) DESC,j.created_at,j.id LIMIT 1",
        account_id, kTaskFormat, item_id));
    // No job for the item is a normal answer here, not an error.
    if (!LIB_TRY(s.step())) return std::nullopt;
    return LIB_TRY(s.text(0));
}

// Hashes the operation's state together with its file's identity, so that a change of status,
// payload, result, lease, retry count or file content gives a different revision. The file's
// remote attachment id and the item's server id are not part of the hash, which is why confirming
// checks them separately.
Result<std::string> attachment_revision(db::Connection& c, std::string_view account_id, std::string_view operation_id) {
    auto s = LIB_TRY(query(c,
                           "SELECT json_array(q.id,q.status,q.payload_json,q.result_json,q.lease_token,q.lease_job_id,"
                           "q.lease_generation,q.retry_count,(SELECT json_array(f.item_id,f.sha256,f.file_size,"
                           "f.managed_rel_path,f.oss_key) FROM item_files f WHERE f.account_id=q.account_id AND "
                           "f.id=json_extract(q.payload_json,'$.file.id'))) FROM sync_queue q WHERE q.id=?1 AND "
                           "q.account_id=?2 AND q.entity_type=?3",
                           operation_id, account_id, kTaskFormat));
    if (!LIB_TRY(s.step())) return std::unexpected(std::string(kNoRows));
    return sha256_hex(LIB_TRY(s.text(0)));
}

// Describes the one attachment operation of an item that can be settled by hand. The answer is
// empty when the item has no job or when no operation passes the filter below.
Result<std::optional<AttachmentRecovery>> get_attachment_recovery(db::Connection& c, std::string_view account_id,
                                                                  std::string_view item_id) {
    auto job = LIB_TRY(preferred_item_job(c, account_id, item_id));
    if (!job) return std::nullopt;
    AttachmentRecovery r;
    {
        // The payload must still agree with the live rows on item, server id and storage key, and
        // neither remote key may be blank. A NULL server_id or oss_key fails the equality and
        // drops the row. Only operations in needs_reconcile or failed qualify, and the oldest is
        // taken if there are several.
        auto s = LIB_TRY(query(
            c,
            "SELECT q.id,f.id,i.server_id,f.oss_key,f.file_size FROM sync_queue q JOIN item_files f ON "
            "f.account_id=q.account_id AND f.id=json_extract(q.payload_json,'$.file.id') JOIN items i ON "
            "i.account_id=f.account_id AND i.id=f.item_id WHERE q.account_id=?1 AND q.entity_type=?2 AND i.id=?3 AND "
            "q.entity_id=i.id AND q.action='attachment_create' AND q.status IN('needs_reconcile','failed') AND "
            "q.resource_key='attachment_create:' || f.id AND json_extract(q.payload_json,'$.item.id')=i.id AND "
            "json_extract(q.payload_json,'$.serverItemId')=i.server_id AND "
            "json_extract(q.payload_json,'$.ossKey')=f.oss_key AND length(trim(i.server_id))>0 AND "
            "length(trim(f.oss_key))>0 AND COALESCE(json_extract(q.payload_json,'$.invalidated'),0)=0 AND "
            "i.is_deleted=0 AND i.sync_status!='deleted' ORDER BY q.created_at,q.id LIMIT 1",
            account_id, kTaskFormat, item_id));
        if (!LIB_TRY(s.step())) return std::nullopt;
        r.operationId = LIB_TRY(s.text(0));
        r.fileId = LIB_TRY(s.text(1));
        r.serverItemId = LIB_TRY(s.text(2));
        r.ossKey = LIB_TRY(s.text(3));
        // The size may be NULL and stays empty then; confirming later compares it with IS so that
        // an unknown size still matches.
        r.fileSize = LIB_TRY(s.optional_integer(4));
    }
    r.accountId = std::string(account_id);
    r.itemId = std::string(item_id);
    r.jobId = *job;
    // Computed last from the chosen operation. The caller hands this value back, and a different
    // hash at that time means the rows moved on in between.
    r.revision = LIB_TRY(attachment_revision(c, account_id, r.operationId));
    r.remoteAttachmentId = LIB_TRY(remote_attachment_of(c, account_id, r.fileId));
    return r;
}

// Records that the file is attached remotely across the queue, the file row, the item and the
// finished jobs. These writes belong together, so it must run inside the caller's transaction;
// confirm_attachment_recovery and finish_manual_attachment_retry both call it after opening one.
Result<void> apply_attachment_recovery_success(db::Connection& c, std::string_view account_id,
                                               const AttachmentRecovery& recovery,
                                               std::string_view remote_attachment_id) {
    struct Open {
        std::string id, action, payload;
    };
    // The rows are gathered before the first update, because the updates change the status column
    // that this query filters on.
    std::vector<Open> rows;
    {
        // Takes both the upload and the create operation of this file, since a known remote
        // attachment settles the two of them. The storage key must match, except for a pending
        // operation with no lease, no result and no key, which has not run yet. Operations in
        // flight are not selected, so a caller holding one has to move it to another status first.
        // The companion lookup only narrows the rows; the full conditions are applied either way.
        auto s = LIB_TRY(query(
            c,
            std::string("SELECT id,action,payload_json FROM sync_queue WHERE ") +
            (companion_current(c) ? "rowid IN(SELECT op_rowid FROM support.ij_ops INDEXED BY ij_ops_entity WHERE "
                                    "account_id=?1 AND entity_type=?2 AND entity_id=?3) AND "
                                  : "") +
            "account_id=?1 AND "
            "entity_type=?2 AND entity_id=?3 AND "
            "status IN('pending','failed','needs_reconcile') AND action IN('oss_upload','attachment_create') AND "
            "resource_key=action || ':' || ?4 AND json_extract(payload_json,'$.item.id')=?3 AND "
            "json_extract(payload_json,'$.file.id')=?4 AND COALESCE(json_extract(payload_json,'$.invalidated'),0)=0 AND "
            "COALESCE(json_extract(payload_json,'$.serverItemId'),json_extract(payload_json,'$.item.serverId'))=?5 AND "
            "(json_extract(payload_json,'$.ossKey')=?6 OR (status='pending' AND lease_token IS NULL AND result_json IS "
            "NULL AND COALESCE(json_extract(payload_json,'$.ossKey'),'')=''))",
            account_id, kTaskFormat, recovery.itemId, recovery.fileId, recovery.serverItemId, recovery.ossKey));
        while (LIB_TRY(s.step())) rows.push_back({LIB_TRY(s.text(0)), LIB_TRY(s.text(1)), LIB_TRY(s.text(2))});
    }
    for (const auto& row : rows) {
        // Parsed from the stored text, so whatever was written to the payload earlier in this
        // transaction, such as an attempt's outcome, is kept.
        nlohmann::json payload = LIB_TRY(parse_json(row.payload));
        payload["serverItemId"] = recovery.serverItemId;
        payload["ossKey"] = recovery.ossKey;
        // The row's own hash changes with this update, so the revision it was settled from is
        // stored. A repeated confirmation is recognized by comparing against it.
        payload["_attachmentRecoveryRevision"] = recovery.revision;
        outcome::Success ok;
        // Only the create operation produces a remote attachment id; the upload's result carries
        // just the storage key.
        if (row.action == "attachment_create") ok.remoteAttachmentId = std::string(remote_attachment_id);
        ok.ossKey = recovery.ossKey;
        // The lease columns are cleared along with the status, so a settled operation no longer
        // belongs to a job or token.
        LIB_TRY_V(run(c,
                      "UPDATE sync_queue SET status='succeeded',payload_json=?2,result_json=?3,last_error=NULL,"
                      "lease_token=NULL,lease_job_id=NULL,lease_generation=NULL WHERE id=?1",
                      row.id, write_json(payload), canonical_text(StepOutcome(ok))));
    }
    const std::string now = now_rfc3339();
    // One timestamp is used for both columns, so the upload time and the update time agree
    // exactly.
    LIB_TRY_V(run(c,
                  "UPDATE item_files SET remote_attachment_id=?3,upload_status='uploaded',upload_error=NULL,"
                  "uploaded_at=?4,updated_at=?4 WHERE account_id=?1 AND id=?2",
                  account_id, recovery.fileId, remote_attachment_id, now));
    LIB_TRY_V(mark_item_synced(c, account_id, recovery.itemId));
    std::vector<std::pair<std::string, std::optional<std::string>>> finished;
    {
        // Only jobs that already ended hold a final summary in error_message, so only those are
        // corrected here. DISTINCT is needed because an item can be linked to the same job through
        // several operations.
        auto s = LIB_TRY(query(c,
                               "SELECT DISTINCT j.id,j.error_message FROM " + links(c, "ij_links_document") +
                               " JOIN zotero_import_jobs j ON w.job_id=j.id WHERE j.account_id=?1 AND j.task_format=?2 AND "
                               "w.item_id=?3 AND j.status "
                               "IN('completed','completed_with_errors')",
                               account_id, kTaskFormat, recovery.itemId));
        while (LIB_TRY(s.step())) finished.emplace_back(LIB_TRY(s.text(0)), LIB_TRY(s.optional_text(1)));
    }
    for (const auto& [job, text] : finished) {
        // A finished job with no summary, or with text that does not read as one, is left as it
        // was.
        if (!text) continue;
        auto summary = read_summary_text(*text);
        if (!summary) continue;
        // The status is derived again from the updated counts. If a job at 9 of 10 comes back at
        // 10 of 10, it turns from completed_with_errors into completed.
        auto updated = LIB_TRY(update_item_summary(c, account_id, job, recovery.itemId, std::move(*summary)));
        LIB_TRY_V(run(c, "UPDATE zotero_import_jobs SET status=?3,error_message=?4 WHERE id=?1 AND account_id=?2", job,
                      account_id, settled_status(updated), common::json::to_text(updated)));
    }
    // Done within the same transaction as the writes above, so the invalidation is committed or
    // dropped together with them.
    LIB_TRY_V(query_cache::invalidate_in_transaction(c, account_id));
    return {};
}

// Closes the job that a manual attempt had set running, putting back the summary that was parked
// in the job's control text. It quietly does nothing when the payload has no current attempt or
// when the attempt belongs to something else, so it can be called after every settlement.
Result<void> finalize_manual_attachment_retry(db::Connection& c, std::string_view account_id,
                                              const AttachmentRecovery& recovery, const nlohmann::json& payload) {
    auto attempt = text_at(payload, {"_manualAttachmentAttempt"});
    if (!attempt) return {};
    // Points into the caller's payload, which must stay unchanged while this is used. It stays
    // null if a level is missing or has the wrong type.
    const nlohmann::json* r = nullptr;
    if (payload.contains("_manualAttachmentAttempts") && payload["_manualAttachmentAttempts"].is_object()) {
        const auto& attempts = payload["_manualAttachmentAttempts"];
        auto entry = attempts.find(*attempt);
        if (entry != attempts.end() && entry->is_object() && entry->contains("permission") &&
            (*entry)["permission"].is_object() && (*entry)["permission"].contains("recovery"))
            r = &(*entry)["permission"]["recovery"];
    }
    if (!r) return {};
    auto same = [&](const char* key, std::string_view want) {
        auto v = text_at(*r, {key});
        return v && *v == want;
    };
    // The permission must name the same account, job, item and operation. Otherwise the attempt
    // was made for another recovery and this job is not its to close.
    if (!same("accountId", account_id) || !same("jobId", recovery.jobId) || !same("itemId", recovery.itemId) ||
        !same("operationId", recovery.operationId))
        return {};
    // A job that has already ended keeps its summary. This makes a second call harmless, for
    // example when a confirmation is repeated.
    if (LIB_TRY(ask(c, "SELECT status IN('completed','completed_with_errors') FROM zotero_import_jobs WHERE id=?1 AND "
                       "account_id=?2",
                    recovery.jobId, account_id)))
        return {};
    // The context holds the item being retried and the summary from before the retry. If it now
    // names another item, the job is busy with that one and must not be closed here.
    auto ctx = LIB_TRY(manual_retry_context(c, account_id, recovery.jobId));
    if (!ctx || ctx->first != recovery.itemId) return {};
    auto summary = LIB_TRY(update_item_summary(c, account_id, recovery.jobId, recovery.itemId, std::move(ctx->second)));
    return run(c, "UPDATE zotero_import_jobs SET status=?3,error_message=?4 WHERE id=?1 AND account_id=?2",
               recovery.jobId, account_id, settled_status(summary), common::json::to_text(summary));
}

// Settles the operation from a remote id the caller already has, without sending anything. Calling
// it again with the same recovery and id succeeds and skips the success step.
Result<JobSnapshot> confirm_attachment_recovery(db::Connection& c, std::string_view account_id,
                                                const AttachmentRecovery& recovery,
                                                std::string_view remote_attachment_id) {
    if (account_id != recovery.accountId || blank(remote_attachment_id))
        return std::unexpected(std::string("invalid attachment recovery account or identity"));
    // The cache lock is taken before the database transaction, in the same order as when beginning
    // and finishing a retry. Reversing it in one place could leave two callers waiting on each
    // other.
    auto gate = LIB_TRY(query_cache::lock());
    // An immediate transaction takes SQLite's write lock at the start, so no other connection can
    // change the rows between the checks and the updates.
    auto tx = LIB_TRY(Tx::immediate(c));
    LIB_TRY_V(ensure_no_library_mutation(c));
    std::optional<std::string> current;
    {
        // Ties the file, the item and the job together exactly as the recovery describes them. The
        // size is compared with IS because two NULLs are not equal under the = operator, and a
        // file of unknown size would find no row.
        auto s = LIB_TRY(query(
            c,
            "SELECT f.remote_attachment_id FROM item_files f JOIN items i ON i.account_id=f.account_id AND "
            "i.id=f.item_id WHERE f.account_id=?1 AND f.id=?2 AND i.id=?3 AND i.server_id=?4 AND f.oss_key=?5 AND "
            "f.file_size IS ?8 AND i.is_deleted=0 AND i.sync_status!='deleted' AND EXISTS(SELECT 1 FROM "
            "zotero_import_jobs j JOIN " + links(c, "ij_links_item") + " ON w.job_id=j.id WHERE j.id=?6 AND "
            "j.account_id=?1 AND j.task_format=?7 AND w.item_id=i.id)",
            account_id, recovery.fileId, recovery.itemId, recovery.serverItemId, recovery.ossKey, recovery.jobId,
            kTaskFormat, recovery.fileSize));
        if (!LIB_TRY(s.step())) return std::unexpected(std::string(kNoRows));
        current = LIB_TRY(s.optional_text(0));
    }
    std::string status;
    nlohmann::json payload;
    {
        // The status is read, not filtered on, because an operation that has already succeeded
        // must still be found for the replay check.
        auto s = LIB_TRY(query(c,
                               "SELECT status,payload_json FROM sync_queue WHERE id=?1 AND account_id=?2 AND "
                               "entity_type=?3 AND action='attachment_create' AND resource_key='attachment_create:' || ?4",
                               recovery.operationId, account_id, kTaskFormat, recovery.fileId));
        if (!LIB_TRY(s.step())) return std::unexpected(std::string(kNoRows));
        status = LIB_TRY(s.text(0));
        payload = LIB_TRY(parse_json(LIB_TRY(s.text(1))));
    }
    auto same = [&](std::initializer_list<const char*> path, const std::string& want) {
        auto v = text_at(payload, path);
        return v && *v == want;
    };
    // The payload is compared as well as the rows, since it can name another item, file or key
    // than the tables do.
    if (!same({"item", "id"}, recovery.itemId) || !same({"file", "id"}, recovery.fileId) ||
        !same({"serverItemId"}, recovery.serverItemId) || !same({"ossKey"}, recovery.ossKey))
        return std::unexpected(std::string("attachment recovery identity changed"));
    // After a success the row's hash no longer equals the caller's revision, as status and payload
    // have changed. A repeat is therefore recognized by the final state plus the stored revision,
    // and all three parts must match.
    const bool replay = status == "succeeded" && current && *current == remote_attachment_id &&
                        same({"_attachmentRecoveryRevision"}, recovery.revision);
    if (!replay) {
        // An absent remote id or an equal one passes; a different one means that the file has been
        // attached as something else since.
        if (current && *current != remote_attachment_id) return std::unexpected(std::string(kRefresh));
        if (status != "failed" && status != "needs_reconcile") return std::unexpected(std::string(kRefresh));
        // Catches changes the field checks above do not cover, such as a new lease, another result
        // or a higher retry count.
        if (LIB_TRY(attachment_revision(c, account_id, recovery.operationId)) != recovery.revision)
            return std::unexpected(std::string(kRefresh));
        // Looks at operations in flight for the item and for the file's two resource keys, so that
        // a running upload is not settled from under its sender.
        if (LIB_TRY(ask(c,
                        "SELECT EXISTS(SELECT 1 FROM sync_queue WHERE account_id=?1 AND entity_type=?2 AND "
                        "status='in_flight' AND (entity_id=?3 OR resource_key IN('oss_upload:' || ?4,"
                        "'attachment_create:' || ?4)))",
                        account_id, kTaskFormat, recovery.itemId, recovery.fileId)))
            return std::unexpected(std::string("document upload is still running"));
        LIB_TRY_V(apply_attachment_recovery_success(c, account_id, recovery, remote_attachment_id));
    }
    // Runs for a replay too. The payload is the copy read before the update, which is enough
    // because only the attempt entries are used.
    LIB_TRY_V(finalize_manual_attachment_retry(c, account_id, recovery, payload));
    LIB_TRY_V(run(c, "UPDATE zotero_import_jobs SET dismissed=0 WHERE id=?1 AND account_id=?2", recovery.jobId,
                  account_id));
    // Read before the commit but on the same connection, so the snapshot already shows the changes
    // made above.
    auto snap = LIB_TRY(snapshot(c, account_id, recovery.jobId));
    LIB_TRY_V(tx.commit());
    return snap;
}

// ================= manual attachment retry =================

Result<std::string> manual_attachment_identity(db::Connection& c, std::string_view account_id,
                                               std::string_view file_id) {
    // The text is stored when an attempt begins and compared character for character when it
    // finishes. Adding, removing or reordering a column here makes attempts that are still open
    // fail that comparison. Status, upload error and remote id are left out, as they may change
    // during a retry.
    return single_text(c,
                       "SELECT json_array(f.item_id,f.sha256,f.file_size,f.managed_rel_path,f.oss_key,i.server_id,"
                       "i.is_deleted,i.sync_status='deleted') FROM item_files f JOIN items i ON i.id=f.item_id AND "
                       "i.account_id=f.account_id WHERE f.account_id=?1 AND f.id=?2",
                       account_id, file_id);
}

namespace {

// The managed PDF the attempt will send: still the prepared one, inside the files folder, of
// the recorded size and content. Answers the name to send it under.
Result<std::string> verified_managed_pdf(db::Connection& c, std::string_view account_id, const AttachmentRecovery& r,
                                         const nlohmann::json& payload, const std::filesystem::path& files_dir) {
    std::string rel, sha;
    std::optional<std::int64_t> size;
    std::optional<std::string> original;
    {
        // Only a file that is marked available and fully copied can be sent; any other state ends
        // as the no-rows error.
        auto s = LIB_TRY(query(c,
                               "SELECT managed_rel_path,sha256,file_size,original_file_name FROM item_files WHERE "
                               "account_id=?1 AND id=?2 AND availability_status='available' AND copy_status='copied'",
                               account_id, r.fileId));
        if (!LIB_TRY(s.step())) return std::unexpected(std::string(kNoRows));
        rel = LIB_TRY(s.text(0));
        sha = LIB_TRY(s.text(1));
        size = LIB_TRY(s.optional_integer(2));
        original = LIB_TRY(s.optional_text(3));
    }
    std::error_code ec;
    // Both paths are made canonical, which resolves symbolic links and dot segments and requires
    // that they exist. Without this the component comparison below could be misled by a link
    // leading out of the folder.
    auto dir = std::filesystem::canonical(files_dir, ec);
    if (ec) return std::unexpected(ec.message());
    auto file = std::filesystem::canonical(dir / rel, ec);
    if (ec) return std::unexpected(ec.message());
    // What preparation recorded in the payload must still describe the row.
    if (payload.contains("file") && payload["file"].is_object()) {
        const auto& f = payload["file"];
        constexpr const char* kIdentity = "managed PDF identity changed since attachment preparation";
        // A hash that is absent from the payload is skipped; only a recorded one that differs
        // counts as a change.
        if (auto p = text_at(f, {"sha256"}); p && *p != sha) return std::unexpected(std::string(kIdentity));
        if (f.contains("fileSize") && f["fileSize"].is_number_integer()) {
            const auto& v = f["fileSize"];
            // The JSON library keeps non-negative parsed integers as unsigned, so the upper bound
            // is checked before the cast to the signed type of the column.
            bool fits = v.is_number_unsigned() ? v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX) : true;
            if (fits) {
                std::int64_t want = v.is_number_unsigned() ? static_cast<std::int64_t>(v.get<std::uint64_t>())
                                                           : v.get<std::int64_t>();
                if (!size || *size != want) return std::unexpected(std::string(kIdentity));
            }
        }
        if (auto p = text_at(f, {"managedRelPath"}); p && *p != rel) return std::unexpected(std::string(kIdentity));
    }
    constexpr const char* kChanged = "managed PDF unavailable or changed";
    // Joining a directory with an absolute path discards the directory, so an absolute entry is
    // refused even when it points into the folder.
    if (std::filesystem::path(rel).is_absolute()) return std::unexpected(std::string(kChanged));
    auto d = dir.begin();
    auto f = file.begin();
    // Compares whole path components, not text. For the folder /data/files, the file
    // /data/files-old/a.pdf shares the text prefix but differs at the component files-old and is
    // refused.
    for (; d != dir.end(); ++d, ++f)
        if (f == file.end() || *d != *f) return std::unexpected(std::string(kChanged));
    // With all folder components matched, nothing left over means that the path is the folder
    // itself.
    if (f == file.end()) return std::unexpected(std::string(kChanged));
    auto st = std::filesystem::status(file, ec);
    // A missing, zero or negative recorded size is refused along with anything that is not a
    // regular file.
    if (ec || !std::filesystem::is_regular_file(st) || !size || *size <= 0)
        return std::unexpected(std::string(kChanged));
    auto length = std::filesystem::file_size(file, ec);
    // The length is compared before hashing, so a file of the wrong size is turned away without
    // reading its content.
    if (ec || length != static_cast<std::uintmax_t>(*size)) return std::unexpected(std::string(kChanged));
    if (LIB_TRY(file_store::compute_sha256(file)) != sha) return std::unexpected(std::string(kChanged));
    // The name the user's file had is preferred; the managed file's own name is used only when
    // that is missing or blank.
    if (original && !blank(*original)) return *original;
    auto name = file.filename().string();
    if (name.empty()) return std::unexpected(std::string("managed PDF filename missing"));
    // File names on some platforms are arbitrary bytes, while this one goes into a JSON payload
    // that needs valid UTF-8.
    return text::to_utf8_lossy(name);
}

}  // namespace

// Grants one attempt the right to send the file. It checks that nothing else is running and
// nothing has changed, moves the job to running and the operation to in_flight under a new token,
// and commits that before the caller sends. The attempt id is the caller's key for repeating the
// call without a second send.
Result<ManualAttachmentRetry> begin_manual_attachment_retry(db::Connection& c, std::string_view account_id,
                                                            const AttachmentRecovery& recovery,
                                                            std::string_view attempt_id,
                                                            const std::filesystem::path& files_dir) {
    if (account_id != recovery.accountId || blank(attempt_id))
        return std::unexpected(std::string("invalid manual attachment retry account or attempt"));
    auto gate = LIB_TRY(query_cache::lock());
    auto tx = LIB_TRY(Tx::immediate(c));
    std::string status;
    nlohmann::json payload;
    std::optional<std::string> original_result;
    {
        // No status condition here, because a repeated attempt finds its operation in flight or
        // already settled.
        auto s = LIB_TRY(query(c,
                               "SELECT status,payload_json,result_json FROM sync_queue WHERE id=?1 AND account_id=?2 AND "
                               "entity_type=?3 AND action='attachment_create'",
                               recovery.operationId, account_id, kTaskFormat));
        if (!LIB_TRY(s.step())) return std::unexpected(std::string(kNoRows));
        status = LIB_TRY(s.text(0));
        payload = LIB_TRY(parse_json(LIB_TRY(s.text(1))));
        original_result = LIB_TRY(s.optional_text(2));
    }
    const std::string attempt(attempt_id);
    if (payload.is_object() && payload.contains("_manualAttachmentAttempts") &&
        payload["_manualAttachmentAttempts"].is_object()) {
        // A known attempt is answered before the busy and freshness checks, which would reject it
        // because its own operation is in flight.
        const auto& attempts = payload["_manualAttachmentAttempts"];
        auto entry = attempts.find(attempt);
        if (entry != attempts.end() && entry->is_object() && entry->contains("permission") &&
            (*entry)["permission"].is_object()) {
            auto stored = common::json::from_value<ManualAttachmentRetry>((*entry)["permission"]);
            if (!stored) return std::unexpected(stored.error().to_string());
            // The permission was stored with canSend true. It is switched off for a repeat, so one
            // attempt id gives the right to send only once.
            stored->canSend = false;
            return std::move(*stored);
        }
    }
    LIB_TRY_V(ensure_no_library_mutation(c));
    // Busy means an import operation in flight for the account, or this job queued or running for
    // something other than this item. A NULL control text counts as busy too: the extracted item
    // id becomes the empty string, which differs from the item. A job already set aside for the
    // same item passes.
    if (LIB_TRY(ask(c,
                    "SELECT EXISTS(SELECT 1 FROM sync_queue WHERE account_id=?1 AND entity_type=?2 AND "
                    "status='in_flight') OR EXISTS(SELECT 1 FROM zotero_import_jobs WHERE account_id=?1 AND "
                    "task_format=?2 AND id=?4 AND status IN('queued','running') AND (NOT json_valid(desired_control) OR "
                    "COALESCE(json_extract(desired_control,'$.manualItemId'),'')!=?3))",
                    account_id, kTaskFormat, recovery.itemId, recovery.jobId)))
        return std::unexpected(std::string("manual_attachment_busy"));
    if (status != "failed" && status != "needs_reconcile") return std::unexpected(std::string(kRefresh));
    // The recovery is rebuilt from the database and compared with the caller's copy. It also fails
    // if the operation that would be chosen now is a different one.
    auto fresh = LIB_TRY(get_attachment_recovery(c, account_id, recovery.itemId));
    if (!fresh || !(*fresh == recovery)) return std::unexpected(std::string(kRefresh));
    // The left join keeps dependencies whose queue row is gone and counts them as incomplete; an
    // inner join would drop them and let the attempt through.
    if (LIB_TRY(ask(c,
                    "SELECT EXISTS(SELECT 1 FROM zotero_work_dependencies d LEFT JOIN sync_queue q ON "
                    "q.id=d.dependency_id WHERE d.operation_id=?1 AND (q.id IS NULL OR q.account_id!=?2 OR q.status NOT "
                    "IN('succeeded','not_applicable')))",
                    recovery.operationId, account_id)))
        return std::unexpected(std::string("attachment dependencies are incomplete"));
    // Every check that can refuse the attempt, including hashing the file, comes before the first
    // write.
    std::string filename = LIB_TRY(verified_managed_pdf(c, account_id, recovery, payload, files_dir));
    JobSnapshot before = LIB_TRY(snapshot(c, account_id, recovery.jobId));
    // Every source of the summary is read, so a failure list that cannot be built is reported
    // even when a stored summary is used.
    auto failures = LIB_TRY(collect_failures(c, account_id, recovery.jobId));
    // Must be read before the job update below, which sets error_message to NULL. The sources are
    // tried in order: the stored summary, the context of an earlier retry, and finally the job's
    // counts with the collected failures.
    std::optional<ImportSummary> summary = LIB_TRY(stored_summary(c, account_id, recovery.jobId));
    if (!summary) {
        if (auto ctx = LIB_TRY(manual_retry_context(c, account_id, recovery.jobId))) summary = std::move(ctx->second);
    }
    if (!summary) summary = ImportSummary{before.total, before.completed, std::move(failures)};
    nlohmann::json context = nlohmann::json::object();
    // Parks the summary in the job's control text for the time of the retry. The finalize step
    // reads it back and needs the item id to tell whose retry it was.
    context["manualItemId"] = recovery.itemId;
    context["summary"] = common::json::to_value(*summary);
    // The generation goes up before the lease below copies it. If it was 3, both the job and the
    // lease carry 4.
    LIB_TRY_V(run(c,
                  "UPDATE zotero_import_jobs SET status='running',desired_control=?3,dismissed=0,error_message=NULL,"
                  "run_generation=run_generation+1 WHERE id=?1 AND account_id=?2",
                  recovery.jobId, account_id, write_json(context)));
    const std::string token = common::random::uuid_v4();
    // This key names the attempt that currently owns the operation, while the map beside it keeps
    // an entry for each earlier attempt as well. Finishing requires the two to agree.
    payload["_manualAttachmentAttempt"] = attempt;
    if (!payload.contains("_manualAttachmentAttempts") || !payload["_manualAttachmentAttempts"].is_object())
        payload["_manualAttachmentAttempts"] = nlohmann::json::object();
    nlohmann::json entry = nlohmann::json::object();
    entry["identity"] = LIB_TRY(manual_attachment_identity(c, account_id, recovery.fileId));
    // Finishing overwrites result_json, so the result from before the attempt is kept in the
    // entry.
    entry["originalResult"] = original_result ? nlohmann::json(*original_result) : nlohmann::json();
    // Null marks the attempt as still open. Finishing tests for this to tell a first result from a
    // repeated one.
    entry["outcome"] = nullptr;
    payload["_manualAttachmentAttempts"][attempt] = entry;
    LIB_TRY_V(run(c,
                  "UPDATE sync_queue SET status='in_flight',lease_token=?2,lease_job_id=?3,lease_generation=(SELECT "
                  "run_generation FROM zotero_import_jobs WHERE id=?3),payload_json=?4 WHERE id=?1",
                  recovery.operationId, token, recovery.jobId, write_json(payload)));
    ManualAttachmentRetry permission;
    permission.attemptId = attempt;
    permission.operationId = recovery.operationId;
    permission.leaseToken = token;
    permission.canSend = true;
    permission.recovery = recovery;
    permission.filename = std::move(filename);
    // Taken after the job and the operation were updated, so the caller sees the job as running.
    // The permission contains this snapshot, which is why the payload has to be written a second
    // time below.
    permission.snapshot = LIB_TRY(snapshot(c, account_id, recovery.jobId));
    payload["_manualAttachmentAttempts"][attempt]["permission"] = common::json::to_value(permission);
    LIB_TRY_V(run(c, "UPDATE sync_queue SET payload_json=?2 WHERE id=?1", recovery.operationId, write_json(payload)));
    LIB_TRY_V(tx.commit());
    return permission;
}

// Takes the result of a send that was permitted earlier. The same result may be reported again and
// gets a snapshot back; a different result for the same attempt is refused.
Result<JobSnapshot> finish_manual_attachment_retry(db::Connection& c, std::string_view account_id,
                                                   std::string_view operation_id, std::string_view attempt_id,
                                                   std::string_view lease_token, const StepOutcome& outcome) {
    using T = outcome::Type;
    const T type = type_of(outcome);
    if (type != T::Success && type != T::Failure && type != T::AuthenticationFailure && type != T::Unknown &&
        type != T::Cancelled)
        return std::unexpected(std::string("invalid manual attachment retry outcome"));
    auto gate = LIB_TRY(query_cache::lock());
    auto tx = LIB_TRY(Tx::immediate(c));
    nlohmann::json payload;
    std::string status;
    std::optional<std::string> row_token;
    {
        auto s = LIB_TRY(query(c,
                               "SELECT payload_json,status,lease_token FROM sync_queue WHERE id=?1 AND account_id=?2 AND "
                               "entity_type=?3 AND action='attachment_create'",
                               operation_id, account_id, kTaskFormat));
        if (!LIB_TRY(s.step())) return std::unexpected(std::string(kNoRows));
        payload = LIB_TRY(parse_json(LIB_TRY(s.text(0))));
        status = LIB_TRY(s.text(1));
        row_token = LIB_TRY(s.optional_text(2));
    }
    const std::string attempt(attempt_id);
    // Points into the payload, so the outcome set through it further down is part of the text that
    // gets saved.
    nlohmann::json* entry = nullptr;
    std::optional<ManualAttachmentRetry> permission;
    if (payload.is_object() && payload.contains("_manualAttachmentAttempts") &&
        payload["_manualAttachmentAttempts"].is_object() && payload["_manualAttachmentAttempts"].contains(attempt)) {
        entry = &payload["_manualAttachmentAttempts"][attempt];
        if (entry->is_object() && entry->contains("permission")) {
            // A permission that cannot be read is treated like a missing attempt.
            auto p = common::json::from_value<ManualAttachmentRetry>((*entry)["permission"]);
            if (p) permission = std::move(*p);
        }
    }
    if (!permission) return std::unexpected(std::string("manual attachment retry attempt missing"));
    // Compared with the token kept in the permission, not the one on the row, because the row's
    // lease is already cleared when a result is reported again.
    if (permission->leaseToken != lease_token || permission->operationId != operation_id ||
        permission->recovery.accountId != account_id)
        return std::unexpected(std::string("stale manual attachment retry lease"));
    const AttachmentRecovery recovery = permission->recovery;
    nlohmann::json given = outcome_value(outcome);
    // An outcome is already recorded. An equal one is a repeat, and the transaction is rolled back
    // because nothing was written; the comparison is on the canonical JSON form.
    if (entry->contains("outcome") && !(*entry)["outcome"].is_null()) {
        if ((*entry)["outcome"] != given)
            return std::unexpected(std::string("contradictory manual attachment retry result"));
        auto snap = LIB_TRY(snapshot(c, account_id, recovery.jobId));
        tx.rollback();
        return snap;
    }
    // For a first result the row itself must still carry this lease and name this attempt as its
    // owner. The needs_reconcile status is accepted as well, as long as the token is still there.
    auto owner = text_at(payload, {"_manualAttachmentAttempt"});
    if (!owner || *owner != attempt || !row_token || *row_token != lease_token ||
        (status != "in_flight" && status != "needs_reconcile"))
        return std::unexpected(std::string("stale manual attachment retry result"));
    // If the file or item changed while the request was under way, the result may describe other
    // content, so it is not recorded.
    auto identity = text_at(*entry, {"identity"});
    if (!identity || *identity != LIB_TRY(manual_attachment_identity(c, account_id, recovery.fileId)) ||
        is_true(payload, "invalidated"))
        return std::unexpected(std::string("attachment identity changed while retrying"));
    auto current = LIB_TRY(remote_attachment_of(c, account_id, recovery.fileId));
    // Success starts from failed as well. The success step selects only pending, failed and
    // needs_reconcile rows, so an operation left in flight would be passed over there.
    std::string new_status = "failed";
    std::optional<std::string> last_error;
    switch (type) {
        case T::Success: {
            const auto& ok = std::get<outcome::Success>(outcome);
            // A success must name a remote attachment and the same storage key, must not
            // contradict an id already on the file, and must carry no item or collection id.
            // Failing this returns before any write, so the attempt stays open.
            if (!ok.remoteAttachmentId || blank(*ok.remoteAttachmentId) || !ok.ossKey || *ok.ossKey != recovery.ossKey ||
                (current && *current != *ok.remoteAttachmentId) || ok.serverItemId || ok.serverCollectionId)
                return std::unexpected(std::string("invalid attachment success identity"));
            break;
        }
        case T::Failure:
        case T::AuthenticationFailure:
            // The error is dereferenced without a check, so these outcome types have to supply
            // one.
            last_error = *error_of(outcome);
            break;
        case T::Unknown:
            // It is not known whether the remote side took the attachment, so the operation stays
            // open to a confirmation or another attempt.
            new_status = "needs_reconcile";
            last_error = *error_of(outcome);
            break;
        default:
            // The type check at the top leaves only Cancelled to arrive here.
            last_error = "Manual attachment request was not sent";
            break;
    }
    (*entry)["outcome"] = given;
    LIB_TRY_V(run(c,
                  "UPDATE sync_queue SET status=?2,payload_json=?3,result_json=?4,last_error=?5,lease_token=NULL,"
                  "lease_job_id=NULL,lease_generation=NULL WHERE id=?1",
                  operation_id, new_status, write_json(payload), canonical_text(outcome), last_error));
    // Has to follow the update above: it reads the payload back from the table, with the outcome
    // in it, and then turns the row to succeeded.
    if (type == T::Success)
        LIB_TRY_V(apply_attachment_recovery_success(c, account_id, recovery,
                                                    *std::get<outcome::Success>(outcome).remoteAttachmentId));
    // Every outcome ends the job's running state, not just a success.
    LIB_TRY_V(finalize_manual_attachment_retry(c, account_id, recovery, payload));
    auto snap = LIB_TRY(snapshot(c, account_id, recovery.jobId));
    LIB_TRY_V(tx.commit());
    return snap;
}

// ================= re-import =================

namespace {

// Puts a job that has ended back in the queue for a single item. An empty answer means that no job
// holds the item; a snapshot of an unchanged job means that there is nothing to restart or that a
// restart must wait.
Result<std::optional<JobSnapshot>> retry_existing_in_tx(db::Connection& c, std::string_view account_id,
                                                        std::string_view item_id) {
    LIB_TRY_V(ensure_no_library_mutation(c));
    auto job = LIB_TRY(preferred_item_job(c, account_id, item_id));
    if (!job) return std::nullopt;
    JobSnapshot s = LIB_TRY(snapshot(c, account_id, *job));
    // A job in another state has not ended, so it is reported as it stands.
    if (s.state != "stopped" && s.state != "completed" && s.state != "completed_with_errors") return s;
    // Runs before the check below, so that the check sees the queue as this leaves it.
    LIB_TRY_V(normalize_selected_unsubmitted(c, account_id, item_id));
    // An uncertain or running operation blocks the restart, since redoing the work could duplicate
    // it remotely. A failed operation with a manual attempt also blocks it, as that belongs to the
    // attachment retry. The item is matched by the entity or by the payload.
    if (LIB_TRY(ask(c,
                    "SELECT EXISTS(SELECT 1 FROM sync_queue q WHERE q.account_id=?1 AND q.entity_type=?2 AND (q.status "
                    "IN('needs_reconcile','in_flight') OR (q.status='failed' AND "
                    "json_type(q.payload_json,'$._manualAttachmentAttempt')='text')) AND (q.entity_id=?3 OR "
                    "json_extract(q.payload_json,'$.item.id')=?3))",
                    account_id, kTaskFormat, item_id)))
        return s;
    auto failures = LIB_TRY(collect_failures(c, account_id, *job));
    bool failed = false;
    for (const auto& f : failures) failed = failed || f.itemId == item_id;
    // Only an item on the job's failure list is worth restarting.
    if (!failed) return s;
    std::optional<ImportSummary> summary;
    {
        // Read now because the update below clears error_message. If it holds no readable summary,
        // the job's counts and the collected failures stand in.
        auto q = LIB_TRY(query(c, "SELECT error_message FROM zotero_import_jobs WHERE id=?1", *job));
        if (!LIB_TRY(q.step())) return std::unexpected(std::string(kNoRows));
        if (auto text = LIB_TRY(q.optional_text(0)))
            if (auto read = read_summary_text(*text)) summary = std::move(*read);
    }
    if (!summary) summary = ImportSummary{s.total, s.completed, std::move(failures)};
    LIB_TRY_V(reset_selected_safe_work(c, account_id, *job, item_id));
    // The re-import writes its context with the summary's own writer: total, completed, failures.
    const std::string context = "{\"manualItemId\":" + common::json::to_text(std::string(item_id)) +
                                ",\"summary\":" + common::json::to_text(*summary) + "}";
    // The control text has the same two keys as a manual attachment retry, so beginning such a
    // retry can see which item the job is reserved for. Raising the generation sets the new run
    // apart from leases that copied the old number.
    LIB_TRY_V(run(c,
                  "UPDATE zotero_import_jobs SET status='queued',desired_control=?2,run_generation=run_generation+1,"
                  "error_message=NULL WHERE id=?1",
                  *job, context));
    JobSnapshot s2 = LIB_TRY(snapshot(c, account_id, *job));
    // A restarted job must not stay dismissed. The snapshot is corrected by hand instead of being
    // read again.
    if (s2.state == "running" || s2.state == "queued") {
        LIB_TRY_V(run(c, "UPDATE zotero_import_jobs SET dismissed=0 WHERE id=?1 AND account_id=?2", *job, account_id));
        s2.dismissed = false;
    }
    return s2;
}

}  // namespace

// SQLite does not nest transactions, so an open one is joined and its commit or rollback stays
// with the caller. Otherwise the work gets its own transaction.
Result<std::optional<JobSnapshot>> retry_existing_local_item(db::Connection& c, std::string_view account_id,
                                                             std::string_view item_id) {
    if (c.in_transaction()) return retry_existing_in_tx(c, account_id, item_id);
    auto tx = LIB_TRY(Tx::immediate(c));
    auto out = LIB_TRY(retry_existing_in_tx(c, account_id, item_id));
    LIB_TRY_V(tx.commit());
    return out;
}

// ================= identity =================

Result<ItemIdentity> resolve_identity(db::Connection& c, std::string_view account_id,
                                      const std::optional<std::string>& item_id,
                                      const std::optional<std::string>& file_id,
                                      const std::optional<std::string>& server_item_id,
                                      const std::optional<std::string>& remote_attachment_id) {
    // Each given id is looked up on its own and adds the rows it names to these sets. The sets
    // must then describe a single document and at most one file, or the call fails as
    // contradictory. Ids that match nothing add nothing, so a result with no ids is possible.
    std::set<std::string> candidates, files, cloud_ids, without_cloud, local_made;
    // The column names come from this list only; the ids are bound.
    const std::pair<const std::optional<std::string>*, const char*> by_item[] = {{&item_id, "id"},
                                                                                  {&server_item_id, "server_id"}};
    for (const auto& [value, column] : by_item) {
        if (!*value) continue;
        auto s = LIB_TRY(query(c, std::string("SELECT id FROM items WHERE account_id=?1 AND ") + column + "=?2",
                               account_id, **value));
        while (LIB_TRY(s.step())) candidates.insert(LIB_TRY(s.text(0)));
    }
    const std::pair<const std::optional<std::string>*, const char*> by_file[] = {
        {&file_id, "id"}, {&remote_attachment_id, "remote_attachment_id"}};
    // A file also brings in the item it belongs to, so a file id alone is enough to find the
    // document.
    for (const auto& [value, column] : by_file) {
        if (!*value) continue;
        auto s = LIB_TRY(query(c, std::string("SELECT id,item_id FROM item_files WHERE account_id=?1 AND ") + column +
                                      "=?2",
                               account_id, **value));
        while (LIB_TRY(s.step())) {
            files.insert(LIB_TRY(s.text(0)));
            candidates.insert(LIB_TRY(s.text(1)));
        }
    }
    if (files.size() > 1) return std::unexpected(std::string("contradictory file identities"));
    const std::set<std::string> found = candidates;
    for (const auto& id : candidates) {
        // Sorts the candidates by whether they have a server id, and separately notes those whose
        // origin is not the server. A file pointing to an item that does not exist ends as the
        // no-rows error.
        auto s = LIB_TRY(query(c, "SELECT server_id,origin FROM items WHERE account_id=?1 AND id=?2", account_id, id));
        if (!LIB_TRY(s.step())) return std::unexpected(std::string(kNoRows));
        auto server = LIB_TRY(s.optional_text(0));
        if (server)
            cloud_ids.insert(*server);
        else
            without_cloud.insert(id);
        if (LIB_TRY(s.text(1)) != "server") local_made.insert(id);
    }
    // Several rows may stand for one document only if they all share one server id. Rows a and b,
    // both with s1, pass; a with s1 and c with no server id do not, as nothing links them.
    if (cloud_ids.size() > 1 || (!without_cloud.empty() && candidates.size() > 1))
        return std::unexpected(std::string("contradictory document identities"));
    if (cloud_ids.size() == 1) {
        // A locally made row with the same server id may exist without being named by any of the
        // inputs. It is added here so that it can be preferred below.
        auto s = LIB_TRY(query(c, "SELECT id FROM items WHERE account_id=?1 AND server_id=?2 AND origin!='server'",
                               account_id, *cloud_ids.begin()));
        while (LIB_TRY(s.step())) local_made.insert(LIB_TRY(s.text(0)));
    }
    // With two locally made rows for one document there is no rule for choosing between them.
    if (local_made.size() > 1) return std::unexpected(std::string("multiple canonical document identities"));
    ItemIdentity out;
    // A locally made row wins over one that came from the server. If a is local and b came from
    // the server, both with s1, then asking for b answers a.
    if (!local_made.empty())
        out.localItemId = *local_made.begin();
    else if (!candidates.empty())
        out.localItemId = *candidates.begin();
    if (!files.empty()) out.localFileId = *files.begin();
    // The given item id may differ from the answer if it was itself found, as b is in that case.
    // An id that matched no row while the others led to a document is a contradiction.
    if (item_id && out.localItemId && *item_id != *out.localItemId && !found.count(*item_id))
        return std::unexpected(std::string("contradictory local identities"));
    if (file_id && out.localFileId && *file_id != *out.localFileId)
        return std::unexpected(std::string("contradictory local identities"));
    // Read again because the chosen row may have been added through the shared server id and not
    // through an input.
    if (out.localItemId) {
        auto s = LIB_TRY(query(c, "SELECT server_id FROM items WHERE account_id=?1 AND id=?2", account_id,
                               *out.localItemId));
        if (LIB_TRY(s.step())) out.serverItemId = LIB_TRY(s.optional_text(0));
    }
    if (out.localFileId) {
        auto s = LIB_TRY(query(c, "SELECT remote_attachment_id FROM item_files WHERE account_id=?1 AND id=?2",
                               account_id, *out.localFileId));
        if (LIB_TRY(s.step())) out.remoteAttachmentId = LIB_TRY(s.optional_text(0));
    }
    // Compared only when both sides have a value, so a remote id the local row has not recorded
    // yet is not a conflict.
    if ((server_item_id && out.serverItemId && *server_item_id != *out.serverItemId) ||
        (remote_attachment_id && out.remoteAttachmentId && *remote_attachment_id != *out.remoteAttachmentId))
        return std::unexpected(std::string("contradictory remote identities"));
    if (out.localItemId) {
        // A job owns the document while it has not ended, or while an operation linked to the item
        // is still in flight even though the job has ended. If several qualify, there is no order
        // that decides which one is returned.
        auto s = LIB_TRY(query(c,
                               "SELECT j.id FROM " + links(c, "ij_links_document") + " JOIN zotero_import_jobs "
                               "j ON w.job_id=j.id JOIN sync_queue q ON q.id=w.operation_id WHERE j.account_id=?1 AND "
                               "j.task_format=?2 AND "
                               "w.item_id=?3 AND (j.status NOT IN('stopped','completed','completed_with_errors') OR "
                               "q.status='in_flight') LIMIT 1",
                               account_id, kTaskFormat, *out.localItemId));
        if (LIB_TRY(s.step())) out.ownerJobId = LIB_TRY(s.text(0));
    }
    return out;
}

}  // namespace desktop::library::import
