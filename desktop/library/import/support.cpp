/*
 * Keeps per-job progress figures for imports inside SQLite, so they can be read without scanning a
 * job's operations. SQL triggers move the figures whenever an operation's status changes or an
 * operation is linked to a job, in the same transaction as that write. Other changes that would
 * make the figures wrong delete the job's row in zotero_job_counts instead. That row is the
 * validity mark: ensure_job rebuilds the job's support rows from the source tables when it is
 * absent and returns at once when it is present. The trigger path and the rebuild path share the
 * same status predicates and must give the same results, so a rule changed in one has to change in
 * the other.
 */
#include "desktop/library/import/support.hpp"

#include <string>

#include <fmt/format.h>
#include <sqlite3.h>

namespace desktop::library::import::support {

namespace {

// Per-status contributions to a document's three counts.
std::string unfinished(std::string_view s) { return fmt::format("({} NOT IN('succeeded','not_applicable'))", s); }
// Each of these returns a parenthesised SQL expression worth 1 or 0, so callers can sum it or
// subtract one from another. A failed operation counts in all three, needs_reconcile in unfinished
// and bad but not in retry, and in_flight in unfinished alone. One bad operation keeps all pending
// operations of its document out of zotero_job_pending.
std::string bad(std::string_view s) { return fmt::format("({} IN('failed','needs_reconcile'))", s); }
// Pending counts as retryable without being bad, so a document that has merely not run yet raises
// retryable but not failed.
std::string retry(std::string_view s) { return fmt::format("({} IN('failed','pending'))", s); }

// Every statement uses IF NOT EXISTS, so editing a definition here does not alter a table or index
// a database already has. The primary keys of zotero_job_pending and zotero_job_failed put a job's
// rows in ordinal, then creation order, and WITHOUT ROWID stores them that way. The index on the
// payload's file id is limited to valid JSON because json_extract raises an error on malformed
// text, which would make the write of such a row fail. SQLite uses a partial index only for
// queries whose conditions imply its WHERE clause.
constexpr const char* kTables =
    "CREATE TABLE IF NOT EXISTS zotero_job_counts(job_id TEXT PRIMARY KEY NOT NULL,total INTEGER NOT NULL DEFAULT 0,"
    "completed INTEGER NOT NULL DEFAULT 0,failed INTEGER NOT NULL DEFAULT 0,retryable INTEGER NOT NULL DEFAULT 0,"
    "suspect INTEGER NOT NULL DEFAULT 0,manifest_ok INTEGER) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS zotero_job_item_counts(job_id TEXT NOT NULL,item_id TEXT NOT NULL,"
    "unfinished INTEGER NOT NULL DEFAULT 0,bad INTEGER NOT NULL DEFAULT 0,retry INTEGER NOT NULL DEFAULT 0,"
    "PRIMARY KEY(job_id,item_id)) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS idx_zotero_job_item_counts_unfinished ON zotero_job_item_counts(job_id,item_id) "
    "WHERE unfinished>0;"
    "CREATE TABLE IF NOT EXISTS zotero_job_pending(job_id TEXT NOT NULL,ordinal INTEGER NOT NULL,created_at TEXT "
    "NOT NULL,seq INTEGER NOT NULL,operation_id TEXT NOT NULL,item_id TEXT NOT NULL,"
    "PRIMARY KEY(job_id,ordinal,created_at,seq,operation_id,item_id)) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS idx_zotero_job_pending_operation ON zotero_job_pending(operation_id);"
    "CREATE INDEX IF NOT EXISTS idx_zotero_job_pending_item ON zotero_job_pending(job_id,item_id);"
    "CREATE TABLE IF NOT EXISTS zotero_job_header(job_id TEXT PRIMARY KEY NOT NULL,run_generation INTEGER,"
    "desired_control TEXT,dismissed INTEGER) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS zotero_job_failed(job_id TEXT NOT NULL,ordinal INTEGER NOT NULL,created_at TEXT NOT "
    "NULL,operation_id TEXT NOT NULL,PRIMARY KEY(job_id,ordinal,created_at,operation_id)) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS idx_zotero_job_failed_operation ON zotero_job_failed(operation_id);"
    "CREATE TABLE IF NOT EXISTS zotero_job_unknown(job_id TEXT PRIMARY KEY NOT NULL,account_id TEXT NOT NULL,"
    "seed INTEGER NOT NULL,blocked_retryable INTEGER NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS zotero_job_unknown_item(job_id TEXT NOT NULL,item_id TEXT NOT NULL,"
    "PRIMARY KEY(job_id,item_id)) WITHOUT ROWID;"
    // Lookups the engine makes by operation, document, dependant, resource and lease.
    "CREATE INDEX IF NOT EXISTS idx_zotero_job_work_operation ON zotero_job_work(operation_id);"
    "CREATE INDEX IF NOT EXISTS idx_zotero_job_work_item ON zotero_job_work(job_id,item_id);"
    "CREATE INDEX IF NOT EXISTS idx_zotero_job_work_document ON zotero_job_work(item_id);"
    "CREATE INDEX IF NOT EXISTS idx_sync_queue_import_resource_any ON sync_queue(account_id,resource_key);"
    "CREATE INDEX IF NOT EXISTS idx_sync_queue_import_file ON sync_queue(json_extract(payload_json,'$.file.id')) "
    "WHERE json_valid(payload_json);"
    "CREATE INDEX IF NOT EXISTS idx_zotero_work_dependencies_dependency ON zotero_work_dependencies(dependency_id);"
    "CREATE INDEX IF NOT EXISTS idx_sync_queue_import_resource ON sync_queue(account_id,entity_type,resource_key);"
    // A document's own operations: the prepare step rewrites them under the library gate, and
    // without the document in the index it would visit every operation of the account.
    "CREATE INDEX IF NOT EXISTS idx_sync_queue_import_entity ON sync_queue(account_id,entity_type,entity_id);"
    "CREATE INDEX IF NOT EXISTS idx_sync_queue_import_upload_file ON sync_queue(account_id,entity_type,"
    "substr(resource_key,12)) WHERE action='oss_upload';"
    "CREATE INDEX IF NOT EXISTS idx_sync_queue_import_leased ON sync_queue(account_id,lease_job_id) WHERE "
    "status IN('in_flight','needs_reconcile');"
    // The account's operations of unknown outcome, by stage: few, and read by every snapshot.
    "CREATE INDEX IF NOT EXISTS idx_sync_queue_import_unresolved ON sync_queue(account_id,entity_type,action) WHERE "
    "status='needs_reconcile';"
    "CREATE INDEX IF NOT EXISTS idx_sync_queue_import_missing_dependency ON sync_queue(account_id) WHERE "
    "last_error='missing attachment dependency';"
    "CREATE INDEX IF NOT EXISTS idx_zotero_import_jobs_account_created ON zotero_import_jobs(account_id,created_at);";

// The pending rows of the documents (job, item) selected by `docs`, which yields job_id, item_id.
std::string insert_pending_of(std::string_view docs) {
    // The caller must pass only documents whose bad count is 0, since nothing here checks it. Rows
    // already present are ignored, so a whole document can be offered again. created_at falls back
    // to an empty string because the column is NOT NULL and OR IGNORE would otherwise skip the
    // operation silently. The queue's rowid goes into seq and settles the order of operations
    // created at the same time.
    return fmt::format(
        "INSERT OR IGNORE INTO zotero_job_pending(job_id,ordinal,created_at,seq,operation_id,item_id) "
        "SELECT w2.job_id,w2.ordinal,COALESCE(q2.created_at,''),q2.rowid,q2.id,w2.item_id FROM ({}) d "
        "JOIN zotero_job_work w2 ON w2.job_id=d.job_id AND w2.item_id=d.item_id "
        "JOIN sync_queue q2 ON q2.id=w2.operation_id AND q2.status='pending';",
        docs);
}

// Job aggregates move by how each touched document's predicates change when its counts move by
// (du, db, dr); `where` picks the touched (job, item) links and names the item counts `ic`.
std::string move_job_counts(std::string_view from_links, std::string_view du, std::string_view db_,
                            std::string_view dr) {
    // The link text has to end in a WHERE condition, because another AND is appended to it.
    // COALESCE covers a sum that comes out NULL, as when a document already counted is linked to
    // an operation that does not exist; the job's figures then stay put.
    auto delta = [&](std::string_view expr) {
        return fmt::format("COALESCE((SELECT sum({}) {} AND w.job_id=zotero_job_counts.job_id),0)", expr, from_links);
    };
    // Must run before the item counts are updated, since it compares the stored count with the
    // count it is about to become. Take a document whose last unfinished operation succeeds:
    // unfinished is 1 and du is -1, so (1-1=0)-(1=0) gives 1 and completed rises by one. With two
    // unfinished operations the result is 0, as the document is still not done.
    return fmt::format(
        "UPDATE zotero_job_counts SET completed=completed+{},failed=failed+{},retryable=retryable+{} "
        "WHERE job_id IN(SELECT w.job_id {});",
        delta(fmt::format("(ic.unfinished+{0}=0)-(ic.unfinished=0)", du)),
        delta(fmt::format("(ic.bad+{0}>0)-(ic.bad>0)", db_)), delta(fmt::format("(ic.retry+{0}>0)-(ic.retry>0)", dr)),
        from_links);
}

// SQLite runs the statements of a trigger body in the order they are appended here, and several
// read what an earlier one wrote, so the order is part of the logic.
std::string triggers() {
    std::string out;
    // A status write: move the counts of every (job, document) that links the operation, then
    // keep the pending table to pending operations of documents without bad work.
    {
        // Each difference is -1, 0 or 1. For failed to pending, du is 1-1=0, db_ is 0-1=-1 and dr
        // is 1-1=0: the document stays unfinished and retryable, and leaves the failed count if
        // this was its only bad operation.
        std::string du = fmt::format("({}-{})", unfinished("NEW.status"), unfinished("OLD.status"));
        std::string db_ = fmt::format("({}-{})", bad("NEW.status"), bad("OLD.status"));
        std::string dr = fmt::format("({}-{})", retry("NEW.status"), retry("OLD.status"));
        // One operation may be linked to several jobs and documents, and each link moves its own
        // counts. The join reads the item counts as they stand when the statement runs: old values
        // in move_job_counts, new ones in the pending statements further down.
        std::string links =
            "FROM zotero_job_work w JOIN zotero_job_item_counts ic ON ic.job_id=w.job_id AND ic.item_id=w.item_id "
            "WHERE w.operation_id=NEW.id";
        // IS NOT also compares NULLs, and the condition keeps a write of the same status from
        // doing any work.
        out += "CREATE TRIGGER IF NOT EXISTS zotero_import_status AFTER UPDATE OF status ON sync_queue "
               "WHEN OLD.status IS NOT NEW.status BEGIN ";
        // The job totals go first, while the item counts still hold the values from before this
        // write. Reversing the two steps would apply the change twice when testing whether a
        // document crossed zero.
        out += move_job_counts(links, du, db_, dr);
        out += fmt::format(
            "UPDATE zotero_job_item_counts SET unfinished=unfinished+{},bad=bad+{},retry=retry+{} "
            "WHERE (job_id,item_id) IN(SELECT job_id,item_id FROM zotero_job_work WHERE operation_id=NEW.id);",
            du, db_, dr);
        // The unknown-outcome figures hang on the account's unresolved operations and on the
        // retry state of the documents they block.
        out += "DELETE FROM zotero_job_unknown WHERE OLD.status='needs_reconcile' OR NEW.status='needs_reconcile' OR "
               "job_id IN(SELECT w.job_id FROM zotero_job_work w CROSS JOIN zotero_job_unknown_item u WHERE "
               "w.operation_id=NEW.id AND u.job_id=w.job_id AND u.item_id=w.item_id);";
        out += "DELETE FROM zotero_job_pending WHERE OLD.status='pending' AND operation_id=NEW.id;";
        out += "DELETE FROM zotero_job_failed WHERE OLD.status='failed' AND operation_id=NEW.id;";
        out += "INSERT OR IGNORE INTO zotero_job_failed(job_id,ordinal,created_at,operation_id) SELECT w.job_id,"
               "w.ordinal,COALESCE(NEW.created_at,''),NEW.id FROM zotero_job_work w WHERE NEW.status='failed' AND "
               "w.operation_id=NEW.id;";
        // The item counts are already updated here, so ic.bad tells whether the document is
        // blocked now. If it is, its pending operations leave the table, including those this
        // write did not touch.
        out += "DELETE FROM zotero_job_pending WHERE (job_id,item_id) IN(SELECT w.job_id,w.item_id " + links +
               " AND ic.bad>0);";
        // When an operation stops being bad, the whole document is offered again, because its
        // other pending operations were removed while it was blocked. With A failed and B pending,
        // neither is listed; once A goes back to pending, bad falls to 0 and both A and B are
        // inserted.
        out += insert_pending_of("SELECT w.job_id,w.item_id " + links + " AND ic.bad=0 AND (" +
                                 bad("OLD.status") + " OR NEW.status='pending')");
        out += "END;";
    }
    // A new link: a new document counts as completed until one of its operations is not.
    {
        // A link to an operation that does not exist adds to suspect but creates no document and
        // no total, matching the inner join that builds the item counts in rebuild_sql.
        std::string exists_op = "EXISTS(SELECT 1 FROM sync_queue WHERE id=NEW.operation_id)";
        std::string status = "(SELECT status FROM sync_queue WHERE id=NEW.operation_id)";
        std::string links =
            "FROM zotero_job_work w JOIN zotero_job_item_counts ic ON ic.job_id=w.job_id AND ic.item_id=w.item_id "
            "WHERE w.job_id=NEW.job_id AND w.operation_id=NEW.operation_id AND w.item_id=NEW.item_id";
        out += "CREATE TRIGGER IF NOT EXISTS zotero_import_link AFTER INSERT ON zotero_job_work BEGIN ";
        // The updates below need a row to act on. manifest_ok stays NULL in a row created here;
        // only the rebuild computes it.
        out += "INSERT OR IGNORE INTO zotero_job_counts(job_id) VALUES(NEW.job_id);";
        out += "INSERT OR IGNORE INTO zotero_job_failed(job_id,ordinal,created_at,operation_id) SELECT NEW.job_id,"
               "NEW.ordinal,COALESCE(q.created_at,''),q.id FROM sync_queue q WHERE q.id=NEW.operation_id AND "
               "q.status='failed';";
        // A link is suspect when its operation or its job does not exist, when the two belong to
        // different accounts, or when the operation has another entity type.
        out += fmt::format(
            "UPDATE zotero_job_counts SET suspect=suspect+1 WHERE job_id=NEW.job_id AND NOT EXISTS(SELECT 1 FROM "
            "sync_queue q JOIN zotero_import_jobs j ON j.id=NEW.job_id WHERE q.id=NEW.operation_id AND "
            "q.account_id=j.account_id AND q.entity_type='zotero-selective-v1');");
        // Has to come before the item row is inserted, because the absence of that row is what
        // marks the document as new. Later links of the same document leave total alone.
        out += fmt::format(
            "UPDATE zotero_job_counts SET total=total+1,completed=completed+1 WHERE job_id=NEW.job_id AND {} AND NOT "
            "EXISTS(SELECT 1 FROM zotero_job_item_counts WHERE job_id=NEW.job_id AND item_id=NEW.item_id);",
            exists_op);
        out += fmt::format(
            "INSERT OR IGNORE INTO zotero_job_item_counts(job_id,item_id) SELECT NEW.job_id,NEW.item_id WHERE {};",
            exists_op);
        // Takes back the provisional completion where needed. For a new document with a pending
        // operation the stored counts are 0, so completed moves by (0+1=0)-(0=0) = -1, undoing the
        // +1 above, and retryable moves by (0+1>0)-(0>0) = 1. A first operation that already
        // succeeded moves nothing and the document stays completed.
        out += move_job_counts(links, unfinished(status), bad(status), retry(status));
        // For an absent operation the status is NULL and so is each predicate; without COALESCE
        // the sum would be NULL and break the NOT NULL columns.
        out += fmt::format(
            "UPDATE zotero_job_item_counts SET unfinished=unfinished+COALESCE({},0),bad=bad+COALESCE({},0),"
            "retry=retry+COALESCE({},0) WHERE job_id=NEW.job_id AND item_id=NEW.item_id;",
            unfinished(status), bad(status), retry(status));
        // A bad operation joining a document blocks the pending ones linked earlier, so the check
        // looks at the document's count and not only at the new operation.
        out += "DELETE FROM zotero_job_pending WHERE job_id=NEW.job_id AND item_id=NEW.item_id AND EXISTS(SELECT 1 "
               "FROM zotero_job_item_counts WHERE job_id=NEW.job_id AND item_id=NEW.item_id AND bad>0);";
        out += insert_pending_of(
            "SELECT job_id,item_id FROM zotero_job_item_counts WHERE job_id=NEW.job_id AND item_id=NEW.item_id AND "
            "bad=0");
        out += "END;";
    }
    // The job row's columns that lie after its manifest, copied so that reading them does not walk
    // the manifest's overflow pages.
    out += "CREATE TRIGGER IF NOT EXISTS zotero_import_job_header AFTER UPDATE OF run_generation,desired_control,"
           "dismissed ON zotero_import_jobs BEGIN INSERT OR REPLACE INTO zotero_job_header(job_id,run_generation,"
           "desired_control,dismissed) VALUES(NEW.id,NEW.run_generation,NEW.desired_control,NEW.dismissed); END;";
    out += "CREATE TRIGGER IF NOT EXISTS zotero_import_job_header_insert AFTER INSERT ON zotero_import_jobs BEGIN "
           "INSERT OR REPLACE INTO zotero_job_header(job_id,run_generation,desired_control,dismissed) VALUES(NEW.id,"
           "NEW.run_generation,NEW.desired_control,NEW.dismissed); END;";
    // Anything else that changes what the counters summarise drops them; the engine rebuilds.
    auto drop = [&](std::string_view name, std::string_view event, std::string_view jobs) {
        // Only the counts row goes. The job's item, pending and failed rows may be out of date
        // from then on, until ensure_job finds the row gone and rebuilds them.
        out += fmt::format("CREATE TRIGGER IF NOT EXISTS {} {} BEGIN DELETE FROM zotero_job_counts WHERE job_id IN({}); "
                           "END;",
                           name, event, jobs);
    };
    // A link can exist before its operation. It was counted as suspect then, and the arrival of
    // the operation makes that figure wrong.
    drop("zotero_import_op_insert", "AFTER INSERT ON sync_queue",
         "SELECT job_id FROM zotero_job_work WHERE operation_id=NEW.id");
    drop("zotero_import_op_delete", "AFTER DELETE ON sync_queue",
         "SELECT job_id FROM zotero_job_work WHERE operation_id=OLD.id");
    // created_at is listed because the pending and failed tables copy it into their keys;
    // account_id and entity_type decide whether a link is suspect.
    drop("zotero_import_op_identity", "AFTER UPDATE OF id,account_id,entity_type,created_at ON sync_queue",
         "SELECT job_id FROM zotero_job_work WHERE operation_id IN(OLD.id,NEW.id)");
    drop("zotero_import_link_delete", "AFTER DELETE ON zotero_job_work", "OLD.job_id");
    drop("zotero_import_link_update", "AFTER UPDATE ON zotero_job_work", "OLD.job_id,NEW.job_id");
    // A new manifest can change manifest_ok, and a new account can change which links are suspect.
    drop("zotero_import_job_identity", "AFTER UPDATE OF id,account_id,manifest_json ON zotero_import_jobs",
         "OLD.id,NEW.id");
    drop("zotero_import_job_insert", "AFTER INSERT ON zotero_import_jobs", "NEW.id");
    drop("zotero_import_job_delete", "AFTER DELETE ON zotero_import_jobs", "OLD.id");
    // Which operations share a resource with an unresolved one, which belong to a job and which
    // depend on them: any change to these drops every job's unknown-outcome figures.
    auto forget = [&](std::string_view name, std::string_view event) {
        out += fmt::format("CREATE TRIGGER IF NOT EXISTS {} {} BEGIN DELETE FROM zotero_job_unknown; END;", name, event);
    };
    forget("zotero_import_unknown_op_insert", "AFTER INSERT ON sync_queue");
    forget("zotero_import_unknown_op_delete", "AFTER DELETE ON sync_queue");
    // status is left out on purpose of this list's scope: the status trigger clears these figures
    // itself, and only when the change can affect them.
    forget("zotero_import_unknown_op_identity",
           "AFTER UPDATE OF id,account_id,entity_type,action,resource_key ON sync_queue");
    forget("zotero_import_unknown_link_insert", "AFTER INSERT ON zotero_job_work");
    forget("zotero_import_unknown_link_delete", "AFTER DELETE ON zotero_job_work");
    forget("zotero_import_unknown_link_update", "AFTER UPDATE ON zotero_job_work");
    forget("zotero_import_unknown_dependency_insert", "AFTER INSERT ON zotero_work_dependencies");
    forget("zotero_import_unknown_dependency_delete", "AFTER DELETE ON zotero_work_dependencies");
    forget("zotero_import_unknown_dependency_update", "AFTER UPDATE ON zotero_work_dependencies");
    return out;
}

// The filters pick the jobs to rebuild: over work rows `w`, over the support tables, over jobs `j`.
std::string rebuild_sql(std::string_view job_filter_w, std::string_view job_filter, std::string_view job_filter_j) {
    // The deletes come first because leftover rows would collide with the plain INSERT into the
    // item counts. Those must be filled before the job counts and pending rows, which read them. A
    // document with one succeeded, one failed and one pending operation gets unfinished 2, bad 1
    // and retry 2: its job counts it as failed and retryable, not completed, and gets no pending
    // row. A job without links still receives a row of zeros, while an empty manifest array gives
    // manifest_ok 0. No string literal here may contain a semicolon, since ensure_job splits the
    // text there.
    return fmt::format(
        "DELETE FROM zotero_job_item_counts WHERE {1};"
        "DELETE FROM zotero_job_pending WHERE {1};"
        "DELETE FROM zotero_job_counts WHERE {1};"
        "DELETE FROM zotero_job_failed WHERE {1};"
        "DELETE FROM zotero_job_header WHERE {1};"
        "DELETE FROM zotero_job_unknown WHERE {1};"
        "DELETE FROM zotero_job_unknown_item WHERE {1};"
        "INSERT OR REPLACE INTO zotero_job_header(job_id,run_generation,desired_control,dismissed) SELECT j.id,"
        "j.run_generation,j.desired_control,j.dismissed FROM zotero_import_jobs j WHERE {5};"
        "INSERT OR IGNORE INTO zotero_job_failed(job_id,ordinal,created_at,operation_id) SELECT w.job_id,w.ordinal,"
        "COALESCE(q.created_at,''),q.id FROM zotero_job_work w JOIN sync_queue q ON q.id=w.operation_id WHERE {0} AND "
        "q.status='failed';"
        "INSERT INTO zotero_job_item_counts(job_id,item_id,unfinished,bad,retry) SELECT w.job_id,w.item_id,"
        "sum({2}),sum({3}),sum({4}) FROM zotero_job_work w JOIN sync_queue q ON q.id=w.operation_id WHERE {0} "
        "GROUP BY w.job_id,w.item_id;"
        "INSERT INTO zotero_job_counts(job_id,total,completed,failed,retryable,suspect,manifest_ok) "
        "SELECT j.id,COALESCE(c.total,0),COALESCE(c.completed,0),COALESCE(c.failed,0),COALESCE(c.retryable,0),"
        "(SELECT count(*) FROM zotero_job_work w LEFT JOIN sync_queue q ON q.id=w.operation_id WHERE w.job_id=j.id "
        "AND (q.id IS NULL OR q.account_id!=j.account_id OR q.entity_type!='zotero-selective-v1')),"
        "json_valid(j.manifest_json) AND json_array_length(j.manifest_json)>0 "
        "FROM zotero_import_jobs j LEFT JOIN (SELECT job_id,count(*) total,sum(unfinished=0) completed,"
        "sum(bad>0) failed,sum(retry>0) retryable FROM zotero_job_item_counts GROUP BY job_id) c ON c.job_id=j.id "
        "WHERE {5};"
        "INSERT OR IGNORE INTO zotero_job_pending(job_id,ordinal,created_at,seq,operation_id,item_id) "
        "SELECT w.job_id,w.ordinal,COALESCE(q.created_at,''),q.rowid,q.id,w.item_id FROM zotero_job_work w "
        "JOIN sync_queue q ON q.id=w.operation_id JOIN zotero_job_item_counts ic ON ic.job_id=w.job_id AND "
        "ic.item_id=w.item_id WHERE {0} AND q.status='pending' AND ic.bad=0;",
        job_filter_w, job_filter, unfinished("q.status"), bad("q.status"), retry("q.status"), job_filter_j);
}

}  // namespace

// The queue, job, work and dependency tables must exist already, as the indexes and triggers are
// placed on them. No transaction is opened and no figures are built here; a status write between
// dropping and recreating a trigger would go uncounted unless the caller holds a transaction
// around the call.
Result<void> create(db::Connection& c) {
    LIB_TRY_V(c.exec(kTables));
    // A database written by an earlier release may hold older bodies of these triggers.
    for (const char* name : {"zotero_import_status", "zotero_import_link"})
        LIB_TRY_V(c.exec(fmt::format("DROP TRIGGER IF EXISTS {};", name)));
    // Apart from the two dropped above, a trigger that already exists keeps its old body, so
    // changing another one means adding its name to that list.
    LIB_TRY_V(c.exec(triggers()));
    return {};
}

// With "1" as each filter every row matches, which also clears support rows left behind by deleted
// jobs. The text has no parameters, so exec can run it whole.
Result<void> rebuild_all(db::Connection& c) {
    static const std::string sql = rebuild_sql("1", "1", "1");
    LIB_TRY_V(c.exec(sql));
    return {};
}

// Call it before reading a job's support tables. It opens no transaction: if a statement fails
// midway, the earlier ones stay applied unless the caller rolls back, and a counts row already
// written would make the next call return early.
Result<void> ensure_job(db::Connection& c, std::string_view job_id) {
    {
        // The inner block ends this statement's lifetime before the rebuild deletes from the table
        // it reads.
        auto present = LIB_TRY(c.prepare_cached("SELECT EXISTS(SELECT 1 FROM zotero_job_counts WHERE job_id=?1)"));
        LIB_TRY_V(present.bind(1, job_id));
        LIB_TRY_V(present.step());
        if (present.column_int64(0)) return {};
    }
    // The job id stays a parameter, so the text is built once and serves every job.
    static const std::string sql = rebuild_sql("w.job_id=?1", "job_id=?1", "j.id=?1");
    // exec cannot bind, so run the statements one by one.
    std::string_view rest = sql;
    // Takes one statement per pass, up to the next semicolon; a final piece without one is taken
    // whole.
    while (!rest.empty()) {
        auto end = rest.find(";");
        std::string one(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (one.find_first_not_of(" \n") == std::string::npos) continue;
        auto s = LIB_TRY(c.prepare(one));
        // Repeated uses of ?1 within a statement share one binding, and SQLite rejects a bind to a
        // parameter the statement does not have.
        if (sqlite3_bind_parameter_count(s.handle()) > 0) LIB_TRY_V(s.bind(1, job_id));
        LIB_TRY_V(s.run());
    }
    return {};
}

}  // namespace desktop::library::import::support
