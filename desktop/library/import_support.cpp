/*
 * Builds the SQL that keeps the ij_ tables of the attached support database in step with the
 * import tables in main, and runs the recount of the per-job figures. The counts per document in
 * ij_item_counts are the base: job totals and the pending list derive from them, both in the
 * triggers and in a recount. A new link or a status change moves the figures in place by a
 * difference, while harder changes delete the job's ij_counts row. ensure_job takes the absence of
 * that row as its signal to recount. The tables must exist before recompute fills them, and both
 * the tables and the indexes before a trigger fires.
 */
#include "desktop/library/import_support.hpp"

#include "desktop/library/companion.hpp"

#include <string>

#include <fmt/format.h>
#include <sqlite3.h>

namespace desktop::library::import::support {

namespace {

// Per-status contributions to a document's three counts.
std::string unfinished(std::string_view s) { return fmt::format("({} NOT IN('succeeded','not_applicable'))", s); }
// The three status lists overlap on purpose: 'failed' is unfinished, bad and retryable, 'pending'
// is unfinished and retryable, and 'needs_reconcile' is unfinished and bad. A document with one
// failed, one pending and one succeeded operation therefore has unfinished 2, bad 1, retry 2.
std::string bad(std::string_view s) { return fmt::format("({} IN('failed','needs_reconcile'))", s); }
// Like its two siblings this yields 0 or 1 for a status, so results can be summed and subtracted,
// but NULL for a NULL status. Callers that may look up a missing operation have to wrap it in
// COALESCE.
std::string retry(std::string_view s) { return fmt::format("({} IN('failed','pending'))", s); }

// The primary keys of ij_pending and ij_failed double as their reading order: within one job, a
// range read already comes sorted by ordinal, then created_at, so neither needs a separate sort.
// created_at is part of a NOT NULL key, which is why the writers store '' for a missing one. In
// ij_pending, seq is the operation's row id and settles ties between equal times.
constexpr const char* kTables =
    "CREATE TABLE IF NOT EXISTS support.ij_counts(job_id TEXT PRIMARY KEY NOT NULL,total INTEGER NOT NULL DEFAULT 0,"
    "completed INTEGER NOT NULL DEFAULT 0,failed INTEGER NOT NULL DEFAULT 0,retryable INTEGER NOT NULL DEFAULT 0,"
    "suspect INTEGER NOT NULL DEFAULT 0,manifest_ok INTEGER) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS support.ij_item_counts(job_id TEXT NOT NULL,item_id TEXT NOT NULL,"
    "unfinished INTEGER NOT NULL DEFAULT 0,bad INTEGER NOT NULL DEFAULT 0,retry INTEGER NOT NULL DEFAULT 0,"
    "PRIMARY KEY(job_id,item_id)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS support.ij_pending(job_id TEXT NOT NULL,ordinal INTEGER NOT NULL,created_at TEXT "
    "NOT NULL,seq INTEGER NOT NULL,operation_id TEXT NOT NULL,item_id TEXT NOT NULL,"
    "PRIMARY KEY(job_id,ordinal,created_at,seq,operation_id,item_id)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS support.ij_header(job_id TEXT PRIMARY KEY NOT NULL,run_generation INTEGER,"
    "desired_control TEXT,dismissed INTEGER) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS support.ij_failed(job_id TEXT NOT NULL,ordinal INTEGER NOT NULL,created_at TEXT NOT "
    "NULL,operation_id TEXT NOT NULL,PRIMARY KEY(job_id,ordinal,created_at,operation_id)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS support.ij_unknown(job_id TEXT PRIMARY KEY NOT NULL,account_id TEXT NOT NULL,"
    "seed INTEGER NOT NULL,blocked_retryable INTEGER NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS support.ij_unknown_item(job_id TEXT NOT NULL,item_id TEXT NOT NULL,"
    "PRIMARY KEY(job_id,item_id)) WITHOUT ROWID;"
    // The account file's links of jobs to operations and documents, by operation.
    "CREATE TABLE IF NOT EXISTS support.ij_links(operation_id TEXT NOT NULL,job_id TEXT NOT NULL,item_id TEXT NOT "
    "NULL,ordinal INTEGER NOT NULL,PRIMARY KEY(operation_id,job_id,item_id)) WITHOUT ROWID;"
    // The keys of the account file's operations, by row id: what they are looked up by.
    "CREATE TABLE IF NOT EXISTS support.ij_ops(op_rowid INTEGER PRIMARY KEY,id TEXT,account_id TEXT,entity_type TEXT,"
    "entity_id TEXT,action TEXT,resource_key TEXT,upload_file TEXT,file_id,unsubmitted INTEGER);"
    "CREATE TABLE IF NOT EXISTS support.ij_dependants(dependency_id TEXT NOT NULL,operation_id TEXT NOT NULL,"
    "PRIMARY KEY(dependency_id,operation_id)) WITHOUT ROWID;";

// The triggers find rows by operation or by (job, document), which the primary keys of ij_pending
// and ij_failed do not start with, so without these indexes a status write would scan those
// tables. The partial ones stay small but serve only queries whose condition implies theirs.
// ij_links_item is named by an INDEXED BY in the triggers, so renaming or dropping it makes the
// writes that fire them fail.
constexpr const char* kIndexes =
    "CREATE INDEX IF NOT EXISTS support.ij_item_counts_unfinished ON ij_item_counts(job_id,item_id) WHERE unfinished>0;"
    "CREATE INDEX IF NOT EXISTS support.ij_pending_operation ON ij_pending(operation_id);"
    "CREATE INDEX IF NOT EXISTS support.ij_pending_item ON ij_pending(job_id,item_id);"
    "CREATE INDEX IF NOT EXISTS support.ij_failed_operation ON ij_failed(operation_id);"
    "CREATE INDEX IF NOT EXISTS support.ij_links_item ON ij_links(job_id,item_id);"
    "CREATE INDEX IF NOT EXISTS support.ij_links_document ON ij_links(item_id);"
    "CREATE INDEX IF NOT EXISTS support.ij_ops_resource ON ij_ops(account_id,entity_type,resource_key);"
    "CREATE INDEX IF NOT EXISTS support.ij_ops_resource_any ON ij_ops(account_id,resource_key);"
    "CREATE INDEX IF NOT EXISTS support.ij_ops_entity ON ij_ops(account_id,entity_type,entity_id);"
    "CREATE INDEX IF NOT EXISTS support.ij_ops_upload_file ON ij_ops(account_id,entity_type,upload_file) WHERE "
    "upload_file IS NOT NULL;"
    "CREATE INDEX IF NOT EXISTS support.ij_ops_file ON ij_ops(file_id) WHERE file_id IS NOT NULL;"
    "CREATE INDEX IF NOT EXISTS support.ij_ops_unsubmitted ON ij_ops(account_id) WHERE unsubmitted=1;";

// The columns of ij_ops, and their values for the sync_queue row `row`.
constexpr const char* kOpColumns =
    "op_rowid,id,account_id,entity_type,entity_id,action,resource_key,upload_file,file_id,unsubmitted";
// An attachment creation left waiting for an upload that was counted as done but never sent
// carries the error the snapshot looks for.
std::string unsubmitted_of(const char* row) {
    // IS, unlike =, gives 0 rather than NULL when last_error is NULL, so the flag is 0 or 1 and
    // the partial index on unsubmitted=1 can rely on it.
    return fmt::format("({}.last_error IS 'missing attachment dependency')", row);
}
// upload_file is the resource key from its twelfth character on, and is NULL for actions other
// than 'oss_upload'. json_extract raises an error on malformed JSON, so json_valid guards it;
// otherwise one bad payload would fail the whole write. The order of the values must match
// kOpColumns.
std::string op_values(const char* row) {
    return fmt::format("{0}.rowid,{0}.id,{0}.account_id,{0}.entity_type,{0}.entity_id,{0}.action,{0}.resource_key,CASE "
                       "WHEN {0}.action='oss_upload' THEN substr({0}.resource_key,12) END,CASE WHEN "
                       "json_valid({0}.payload_json) THEN json_extract({0}.payload_json,'$.file.id') END,{1}",
                       row, unsubmitted_of(row));
}

// The pending rows of the documents (job, item) selected by `docs`, which yields job_id, item_id.
std::string insert_pending_of(std::string_view docs) {
    // It offers every pending operation of the chosen documents, not just the one being written,
    // and OR IGNORE passes over those already listed. That makes it fit to restore a document's
    // whole set after its bad work has cleared. The aliases end in 2 so that they stay apart from
    // the w and ic used inside `docs`.
    return fmt::format(
        "INSERT OR IGNORE INTO ij_pending(job_id,ordinal,created_at,seq,operation_id,item_id) "
        "SELECT w2.job_id,w2.ordinal,COALESCE(q2.created_at,''),q2.rowid,q2.id,w2.item_id FROM ({}) d "
        "JOIN ij_links w2 INDEXED BY ij_links_item ON w2.job_id=d.job_id AND w2.item_id=d.item_id "
        "JOIN main.sync_queue q2 ON q2.id=w2.operation_id AND q2.status='pending';",
        docs);
}

// Job aggregates move by how each touched document's predicates change when its counts move by
// (du, db, dr); `where` picks the touched (job, item) links and names the item counts `ic`.
std::string move_job_counts(std::string_view from_links, std::string_view du, std::string_view db_,
                            std::string_view dr) {
    // `from_links` has to end inside a WHERE clause, because a further AND is appended here to
    // narrow the sum to the job being updated. The sum is NULL when no link of that job matches,
    // or when the operation's status is unknown; COALESCE turns that into no change.
    auto delta = [&](std::string_view expr) {
        return fmt::format("COALESCE((SELECT sum({}) {} AND w.job_id=ij_counts.job_id),0)", expr, from_links);
    };
    // Each term is the predicate after the move minus the predicate before it, so it must run
    // while ij_item_counts still holds the old values. If a document's only unfinished operation
    // succeeds, du is -1 and unfinished is 1: (1-1=0)-(1=0) is 1, so completed rises by one. With
    // two unfinished operations the same write gives 0-0, and completed stays.
    return fmt::format(
        "UPDATE ij_counts SET completed=completed+{},failed=failed+{},retryable=retryable+{} "
        "WHERE job_id IN(SELECT w.job_id {});",
        delta(fmt::format("(ic.unfinished+{0}=0)-(ic.unfinished=0)", du)),
        delta(fmt::format("(ic.bad+{0}>0)-(ic.bad>0)", db_)), delta(fmt::format("(ic.retry+{0}>0)-(ic.retry>0)", dr)),
        from_links);
}

// The jobs whose figures a change of the operation `id` (an SQL expression) drops.
std::string jobs_of_operation(const std::string& id) {
    // The lookup goes through the mirror ij_links, whose key starts with operation_id, and gives
    // no job for an operation without links, so writes to such operations drop no counts.
    return fmt::format("SELECT job_id FROM ij_links WHERE operation_id={}", id);
}

}  // namespace

// The triggers are TEMP because a trigger stored in main cannot refer to tables of another
// attached database. SQLite also forbids a schema name on the target of an INSERT, UPDATE or
// DELETE inside a trigger, so the ij_ tables are written unqualified here; a table of the same
// name in temp or main would be picked before the one in support.
std::string triggers() {
    std::string out;
    // The links mirror first, so everything after it finds the new link by operation.
    // A new link: a new document counts as completed until one of its operations is not.
    {
        // A link may name an operation that has no sync_queue row. Such a link does not make its
        // item a document of the job, which agrees with the inner join rebuild_sql uses for
        // ij_item_counts; it shows up in suspect instead.
        std::string exists_op = "EXISTS(SELECT 1 FROM main.sync_queue WHERE id=NEW.operation_id)";
        std::string status = "(SELECT status FROM main.sync_queue WHERE id=NEW.operation_id)";
        std::string links =
            "FROM ij_links w JOIN ij_item_counts ic ON ic.job_id=w.job_id AND ic.item_id=w.item_id "
            "WHERE w.job_id=NEW.job_id AND w.operation_id=NEW.operation_id AND w.item_id=NEW.item_id";
        out += "CREATE TEMP TRIGGER IF NOT EXISTS ij_link_insert AFTER INSERT ON main.zotero_job_work BEGIN ";
        out += "INSERT OR REPLACE INTO ij_links(operation_id,job_id,item_id,ordinal) VALUES(NEW.operation_id,NEW.job_id,"
               "NEW.item_id,NEW.ordinal);";
        out += "DELETE FROM ij_unknown;";
        out += "INSERT OR IGNORE INTO ij_counts(job_id) VALUES(NEW.job_id);";
        // The status trigger lists an operation as failed at the moment it fails, for the links
        // that exist then. A link added to an operation that has already failed has to be entered
        // here.
        out += "INSERT OR IGNORE INTO ij_failed(job_id,ordinal,created_at,operation_id) SELECT NEW.job_id,"
               "NEW.ordinal,COALESCE(q.created_at,''),q.id FROM main.sync_queue q WHERE q.id=NEW.operation_id AND "
               "q.status='failed';";
        // A link is suspect when its operation or its job has no row, when their accounts differ,
        // or when the operation is of another entity type. The single NOT EXISTS over the join
        // covers all of these cases.
        out += "UPDATE ij_counts SET suspect=suspect+1 WHERE job_id=NEW.job_id AND NOT EXISTS(SELECT 1 FROM "
               "main.sync_queue q JOIN main.zotero_import_jobs j ON j.id=NEW.job_id WHERE q.id=NEW.operation_id AND "
               "q.account_id=j.account_id AND q.entity_type='zotero-selective-v1');";
        // This has to precede the insert into ij_item_counts below, whose missing row is what
        // marks the document as new. For a first operation that is pending, total and completed
        // both go from 0 to 1; move_job_counts then sees unfinished go from 0 to 1 and takes
        // completed back to 0, while retryable becomes 1.
        out += fmt::format(
            "UPDATE ij_counts SET total=total+1,completed=completed+1 WHERE job_id=NEW.job_id AND {} AND NOT "
            "EXISTS(SELECT 1 FROM ij_item_counts WHERE job_id=NEW.job_id AND item_id=NEW.item_id);",
            exists_op);
        // The row starts with zeros, which is the state in which the document was just counted as
        // completed. It must be there before move_job_counts, whose links join ij_item_counts and
        // would otherwise find nothing to move.
        out += fmt::format(
            "INSERT OR IGNORE INTO ij_item_counts(job_id,item_id) SELECT NEW.job_id,NEW.item_id WHERE {};",
            exists_op);
        out += move_job_counts(links, unfinished(status), bad(status), retry(status));
        // Runs after the job totals have moved, since they were worked out from the values this
        // changes. The COALESCE keeps the NOT NULL counts intact when the linked operation does
        // not exist and its status is NULL.
        out += fmt::format(
            "UPDATE ij_item_counts SET unfinished=unfinished+COALESCE({},0),bad=bad+COALESCE({},0),"
            "retry=retry+COALESCE({},0) WHERE job_id=NEW.job_id AND item_id=NEW.item_id;",
            unfinished(status), bad(status), retry(status));
        // One bad operation withholds the whole document: if the new link brings the first one,
        // operations of the document that were already listed as pending have to leave the list
        // too.
        out += "DELETE FROM ij_pending WHERE job_id=NEW.job_id AND item_id=NEW.item_id AND EXISTS(SELECT 1 "
               "FROM ij_item_counts WHERE job_id=NEW.job_id AND item_id=NEW.item_id AND bad>0);";
        out += insert_pending_of(
            "SELECT job_id,item_id FROM ij_item_counts WHERE job_id=NEW.job_id AND item_id=NEW.item_id AND "
            "bad=0");
        out += "END;";
    }
    // Anything else that changes what the counters summarise drops them; the engine rebuilds.
    out += "CREATE TEMP TRIGGER IF NOT EXISTS ij_link_delete AFTER DELETE ON main.zotero_job_work BEGIN DELETE FROM "
           "ij_links WHERE operation_id=OLD.operation_id AND job_id=OLD.job_id AND item_id=OLD.item_id;DELETE FROM "
           "ij_counts WHERE job_id=OLD.job_id;DELETE FROM ij_unknown; END;";
    // An update may move a link to another job, document or operation, so the old mirror row is
    // removed by its old key before the new one is written, and the figures of both jobs are
    // dropped.
    out += "CREATE TEMP TRIGGER IF NOT EXISTS ij_link_update AFTER UPDATE ON main.zotero_job_work BEGIN DELETE FROM "
           "ij_links WHERE operation_id=OLD.operation_id AND job_id=OLD.job_id AND item_id=OLD.item_id;INSERT OR "
           "REPLACE INTO ij_links(operation_id,job_id,item_id,ordinal) VALUES(NEW.operation_id,NEW.job_id,NEW.item_id,"
           "NEW.ordinal);DELETE FROM ij_counts WHERE job_id IN(OLD.job_id,NEW.job_id);DELETE FROM ij_unknown; END;";
    // A status write: move the counts of every (job, document) that links the operation, then
    // keep the pending table to pending operations of documents without bad work.
    {
        // The differences are new minus old, each between -1 and 1. Going from 'failed' to
        // 'pending' gives du 0, db_ -1 and dr 0: the document is still unfinished and retryable,
        // and only its bad count falls.
        std::string du = fmt::format("({}-{})", unfinished("NEW.status"), unfinished("OLD.status"));
        std::string db_ = fmt::format("({}-{})", bad("NEW.status"), bad("OLD.status"));
        std::string dr = fmt::format("({}-{})", retry("NEW.status"), retry("OLD.status"));
        std::string links =
            "FROM ij_links w JOIN ij_item_counts ic ON ic.job_id=w.job_id AND ic.item_id=w.item_id "
            "WHERE w.operation_id=NEW.id";
        // An UPDATE OF trigger fires whenever the column is named in the SET list, even if its
        // value stays the same, so the WHEN skips writes that repeat the status.
        out += "CREATE TEMP TRIGGER IF NOT EXISTS ij_op_status AFTER UPDATE OF status ON main.sync_queue "
               "WHEN OLD.status IS NOT NEW.status BEGIN ";
        // The order matters from here on: job totals are computed from the old document counts,
        // then the document counts move, and the pending statements further down test the new
        // ic.bad.
        out += move_job_counts(links, du, db_, dr);
        out += fmt::format(
            "UPDATE ij_item_counts SET unfinished=unfinished+{},bad=bad+{},retry=retry+{} "
            "WHERE (job_id,item_id) IN(SELECT job_id,item_id FROM ij_links WHERE operation_id=NEW.id);",
            du, db_, dr);
        // The unknown-outcome figures hang on the account's unresolved operations and on the
        // retry state of the documents they block.
        out += "DELETE FROM ij_unknown WHERE OLD.status='needs_reconcile' OR NEW.status='needs_reconcile' OR "
               "job_id IN(SELECT w.job_id FROM ij_links w CROSS JOIN ij_unknown_item u WHERE "
               "w.operation_id=NEW.id AND u.job_id=w.job_id AND u.item_id=w.item_id);";
        out += "DELETE FROM ij_pending WHERE OLD.status='pending' AND operation_id=NEW.id;";
        out += "DELETE FROM ij_failed WHERE OLD.status='failed' AND operation_id=NEW.id;";
        out += "INSERT OR IGNORE INTO ij_failed(job_id,ordinal,created_at,operation_id) SELECT w.job_id,"
               "w.ordinal,COALESCE(NEW.created_at,''),NEW.id FROM ij_links w WHERE NEW.status='failed' AND "
               "w.operation_id=NEW.id;";
        // When this write made a document bad, its other pending operations are withdrawn as well,
        // not only the one that changed.
        out += "DELETE FROM ij_pending WHERE (job_id,item_id) IN(SELECT w.job_id,w.item_id " + links +
               " AND ic.bad>0);";
        // Rows need adding in just two cases: the operation itself became pending, or it stopped
        // being bad and may have released its document. Say A has failed and B is pending for the
        // same document, so B is not listed. When A succeeds, bad falls from 1 to 0 and B is
        // listed again.
        out += insert_pending_of("SELECT w.job_id,w.item_id " + links + " AND ic.bad=0 AND (" +
                                 bad("OLD.status") + " OR NEW.status='pending')");
        out += "END;";
    }
    // An operation can be stored after a link that already names it. That link was counted as
    // suspect and perhaps not as a document, so the linked jobs are recounted instead of adjusted.
    out += fmt::format("CREATE TEMP TRIGGER IF NOT EXISTS ij_op_insert AFTER INSERT ON main.sync_queue BEGIN INSERT OR "
                       "REPLACE INTO ij_ops({0}) VALUES({1});DELETE FROM ij_counts WHERE job_id IN({2});DELETE FROM "
                       "ij_unknown; END;",
                       kOpColumns, op_values("NEW"), jobs_of_operation("NEW.id"));
    out += fmt::format("CREATE TEMP TRIGGER IF NOT EXISTS ij_op_delete AFTER DELETE ON main.sync_queue BEGIN DELETE FROM "
                       "ij_ops WHERE op_rowid=OLD.rowid;DELETE FROM ij_counts WHERE job_id IN({});DELETE FROM ij_unknown; "
                       "END;",
                       jobs_of_operation("OLD.id"));
    // The WHEN compares payloads only by the file id taken from them, so a payload rewrite that
    // keeps this id leaves ij_ops alone. REPLACE overwrites the row under the new row id only; if
    // the row id itself changed, the entry under the old one has to be deleted first.
    out += fmt::format(
        "CREATE TEMP TRIGGER IF NOT EXISTS ij_op_keys AFTER UPDATE OF id,account_id,entity_type,entity_id,action,"
        "resource_key,payload_json ON main.sync_queue WHEN OLD.rowid IS NOT NEW.rowid OR OLD.id IS NOT NEW.id OR "
        "OLD.account_id IS NOT NEW.account_id OR OLD.entity_type IS NOT NEW.entity_type OR OLD.entity_id IS NOT "
        "NEW.entity_id OR OLD.action IS NOT NEW.action OR OLD.resource_key IS NOT NEW.resource_key OR (CASE WHEN "
        "json_valid(OLD.payload_json) THEN json_extract(OLD.payload_json,'$.file.id') END) IS NOT (CASE WHEN "
        "json_valid(NEW.payload_json) THEN json_extract(NEW.payload_json,'$.file.id') END) BEGIN {}DELETE FROM ij_ops WHERE OLD.rowid IS NOT NEW.rowid AND "
        "op_rowid=OLD.rowid;INSERT OR REPLACE INTO ij_ops({}) VALUES({}); END;",
        companion::note_kept_change(), kOpColumns, op_values("NEW"));
    // created_at is watched because it is part of the keys of ij_pending and ij_failed, and
    // account_id and entity_type because suspect depends on them. Both the old and the new id are
    // looked up, as links may name either.
    out += fmt::format(
        "CREATE TEMP TRIGGER IF NOT EXISTS ij_op_identity AFTER UPDATE OF id,account_id,entity_type,created_at ON "
        "main.sync_queue BEGIN DELETE FROM ij_counts WHERE job_id IN({}) OR job_id IN({}); END;",
        jobs_of_operation("OLD.id"), jobs_of_operation("NEW.id"));
    out += fmt::format("CREATE TEMP TRIGGER IF NOT EXISTS ij_op_error AFTER UPDATE OF last_error ON main.sync_queue WHEN "
                       "OLD.last_error IS NOT NEW.last_error BEGIN {}UPDATE ij_ops SET unsubmitted={} WHERE "
                       "op_rowid=NEW.rowid; END;",
                       companion::note_kept_change(), unsubmitted_of("NEW"));
    out += "CREATE TEMP TRIGGER IF NOT EXISTS ij_op_unknown AFTER UPDATE OF id,account_id,entity_type,action,"
           "resource_key ON main.sync_queue BEGIN DELETE FROM ij_unknown; END;";
    // The mirror is keyed with the dependency first, so all operations waiting on a given one are
    // found by a range read of its key.
    out += "CREATE TEMP TRIGGER IF NOT EXISTS ij_dependency_insert AFTER INSERT ON main.zotero_work_dependencies BEGIN "
           "INSERT OR IGNORE INTO ij_dependants(dependency_id,operation_id) VALUES(NEW.dependency_id,NEW.operation_id);"
           "DELETE FROM ij_unknown; END;";
    out += "CREATE TEMP TRIGGER IF NOT EXISTS ij_dependency_delete AFTER DELETE ON main.zotero_work_dependencies BEGIN "
           "DELETE FROM ij_dependants WHERE dependency_id=OLD.dependency_id AND operation_id=OLD.operation_id;DELETE "
           "FROM ij_unknown; END;";
    out += "CREATE TEMP TRIGGER IF NOT EXISTS ij_dependency_update AFTER UPDATE ON main.zotero_work_dependencies BEGIN "
           "DELETE FROM ij_dependants WHERE dependency_id=OLD.dependency_id AND operation_id=OLD.operation_id;INSERT OR "
           "IGNORE INTO ij_dependants(dependency_id,operation_id) VALUES(NEW.dependency_id,NEW.operation_id);DELETE "
           "FROM ij_unknown; END;";
    // The job row's columns that lie after its manifest, copied so that reading them does not walk
    // the manifest's overflow pages.
    out += "CREATE TEMP TRIGGER IF NOT EXISTS ij_job_header AFTER UPDATE OF run_generation,desired_control,"
           "dismissed ON main.zotero_import_jobs BEGIN INSERT OR REPLACE INTO ij_header(job_id,run_generation,"
           "desired_control,dismissed) VALUES(NEW.id,NEW.run_generation,NEW.desired_control,NEW.dismissed); END;";
    // Links counted before their job row existed were all suspect, because that test joins the
    // job. Dropping the counts lets ensure_job judge them against the new row.
    out += "CREATE TEMP TRIGGER IF NOT EXISTS ij_job_insert AFTER INSERT ON main.zotero_import_jobs BEGIN "
           "INSERT OR REPLACE INTO ij_header(job_id,run_generation,desired_control,dismissed) VALUES(NEW.id,"
           "NEW.run_generation,NEW.desired_control,NEW.dismissed);DELETE FROM ij_counts WHERE job_id=NEW.id; END;";
    // suspect compares each operation's account with the job's, and manifest_ok is derived from
    // the manifest, so a change to either column makes the kept row stale.
    out += "CREATE TEMP TRIGGER IF NOT EXISTS ij_job_identity AFTER UPDATE OF id,account_id,manifest_json ON "
           "main.zotero_import_jobs BEGIN DELETE FROM ij_counts WHERE job_id IN(OLD.id,NEW.id); END;";
    out += "CREATE TEMP TRIGGER IF NOT EXISTS ij_job_delete AFTER DELETE ON main.zotero_import_jobs BEGIN DELETE FROM "
           "ij_counts WHERE job_id=OLD.id; END;";
    return out;
}

namespace {

// The filters pick the jobs to rebuild: over work rows `w`, over the support tables, over jobs `j`.
std::string rebuild_sql(std::string_view job_filter_w, std::string_view job_filter, std::string_view job_filter_j) {
    // ij_item_counts is filled before ij_counts and ij_pending, as both read it. A job with one
    // finished document and one with counts 2, 1, 2 gets total 2, completed 1, failed 1, retryable
    // 1. A job without documents still gets a row of zeros through the LEFT JOIN, so it counts as
    // present. ij_unknown is only emptied here, not refilled. ensure_job splits this text at
    // semicolons, so no literal in it may contain one.
    return fmt::format(
        "DELETE FROM ij_item_counts WHERE {1};"
        "DELETE FROM ij_pending WHERE {1};"
        "DELETE FROM ij_counts WHERE {1};"
        "DELETE FROM ij_failed WHERE {1};"
        "DELETE FROM ij_header WHERE {1};"
        "DELETE FROM ij_unknown WHERE {1};"
        "DELETE FROM ij_unknown_item WHERE {1};"
        "INSERT OR REPLACE INTO ij_header(job_id,run_generation,desired_control,dismissed) SELECT j.id,"
        "j.run_generation,j.desired_control,j.dismissed FROM main.zotero_import_jobs j WHERE {5};"
        "INSERT OR IGNORE INTO ij_failed(job_id,ordinal,created_at,operation_id) SELECT w.job_id,w.ordinal,"
        "COALESCE(q.created_at,''),q.id FROM main.zotero_job_work w JOIN main.sync_queue q ON q.id=w.operation_id WHERE {0} AND "
        "q.status='failed';"
        "INSERT INTO ij_item_counts(job_id,item_id,unfinished,bad,retry) SELECT w.job_id,w.item_id,"
        "sum({2}),sum({3}),sum({4}) FROM main.zotero_job_work w JOIN main.sync_queue q ON q.id=w.operation_id WHERE {0} "
        "GROUP BY w.job_id,w.item_id;"
        "INSERT INTO ij_counts(job_id,total,completed,failed,retryable,suspect,manifest_ok) "
        "SELECT j.id,COALESCE(c.total,0),COALESCE(c.completed,0),COALESCE(c.failed,0),COALESCE(c.retryable,0),"
        "(SELECT count(*) FROM main.zotero_job_work w LEFT JOIN main.sync_queue q ON q.id=w.operation_id WHERE w.job_id=j.id "
        "AND (q.id IS NULL OR q.account_id!=j.account_id OR q.entity_type!='zotero-selective-v1')),"
        "json_valid(j.manifest_json) AND json_array_length(j.manifest_json)>0 "
        "FROM main.zotero_import_jobs j LEFT JOIN (SELECT job_id,count(*) total,sum(unfinished=0) completed,"
        "sum(bad>0) failed,sum(retry>0) retryable FROM ij_item_counts GROUP BY job_id) c ON c.job_id=j.id "
        "WHERE {5};"
        "INSERT OR IGNORE INTO ij_pending(job_id,ordinal,created_at,seq,operation_id,item_id) "
        "SELECT w.job_id,w.ordinal,COALESCE(q.created_at,''),q.rowid,q.id,w.item_id FROM main.zotero_job_work w "
        "JOIN main.sync_queue q ON q.id=w.operation_id JOIN ij_item_counts ic ON ic.job_id=w.job_id AND "
        "ic.item_id=w.item_id WHERE {0} AND q.status='pending' AND ic.bad=0;",
        job_filter_w, job_filter, unfinished("q.status"), bad("q.status"), retry("q.status"), job_filter_j);
}

}  // namespace

std::string create_tables() { return kTables; }

std::string create_indexes() { return kIndexes; }

// The list has to name every table of kTables. One left out would keep its rows through CREATE
// TABLE IF NOT EXISTS, and recompute would then add to old contents. Dropping a table also removes
// its indexes.
std::string drop_tables() {
    std::string out;
    for (const char* t : {"ij_counts", "ij_item_counts", "ij_pending", "ij_header", "ij_failed", "ij_unknown",
                          "ij_unknown_item", "ij_links", "ij_ops", "ij_dependants"})
        out += fmt::format("DROP TABLE IF EXISTS support.{};", t);
    return out;
}

// The first three inserts have no conflict clause, so they expect empty tables and fail on a key
// that is already there. Each is ordered by its table's primary key, which lets the rows be
// appended rather than inserted at scattered places. The filter "1" is true for every row, so the
// figures of all jobs follow.
std::string recompute() {
    return fmt::format(
        "INSERT INTO support.ij_links(operation_id,job_id,item_id,ordinal) SELECT operation_id,job_id,item_id,ordinal "
        "FROM main.zotero_job_work ORDER BY operation_id,job_id,item_id;"
        "INSERT INTO support.ij_ops({0}) SELECT {1} FROM main.sync_queue q ORDER BY q.rowid;"
        "INSERT INTO support.ij_dependants(dependency_id,operation_id) SELECT dependency_id,operation_id FROM "
        "main.zotero_work_dependencies ORDER BY 1,2;",
        kOpColumns, op_values("q")) + rebuild_sql("1", "1", "1");
}

// Recounts the figures only: ij_links, ij_ops and ij_dependants are left as they are.
Result<void> rebuild_all(db::Connection& c) {
    static const std::string sql = rebuild_sql("1", "1", "1");
    LIB_TRY_V(c.exec(sql));
    return {};
}

// The ij_counts row alone decides whether the job is recounted. No transaction is opened here, and
// ij_pending is filled after ij_counts, so the caller needs one around the call: stopping between
// the two would otherwise leave figures that look present but lack their pending rows. An id
// without a job row gets no ij_counts row, so each call for it runs the statements again.
Result<void> ensure_job(db::Connection& c, std::string_view job_id) {
    {
        auto present = LIB_TRY(c.prepare_cached("SELECT EXISTS(SELECT 1 FROM ij_counts WHERE job_id=?1)"));
        LIB_TRY_V(present.bind(1, job_id));
        LIB_TRY_V(present.step());
        if (present.column_int64(0)) return {};
    }
    static const std::string sql = rebuild_sql("w.job_id=?1", "job_id=?1", "j.id=?1");
    // exec cannot bind, so run the statements one by one.
    std::string_view rest = sql;
    while (!rest.empty()) {
        // Cuts off one statement at a time: "A;B;" gives A, then B, and then an empty rest that
        // ends the loop. Text without a final semicolon is taken whole, since substr accepts npos
        // as a length.
        auto end = rest.find(";");
        std::string one(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (one.find_first_not_of(" \n") == std::string::npos) continue;
        auto s = LIB_TRY(c.prepare(one));
        // The parameter count is the highest index in use, so a statement that repeats ?1 still
        // needs a single bind. Binding in a statement without parameters would be a range error.
        if (sqlite3_bind_parameter_count(s.handle()) > 0) LIB_TRY_V(s.bind(1, job_id));
        LIB_TRY_V(s.run());
    }
    return {};
}

}  // namespace desktop::library::import::support
