#include "desktop/library/listing_support.hpp"

#include <fmt/format.h>

namespace desktop::library::listing_support {

namespace {

// Trigger bodies name the companion's tables unqualified (a trigger may not qualify the table
// it writes; a TEMP trigger finds it in the attached schema) and the account file's as main.

// The identity of a row, as the listing computes it.
std::string identity(const char* row) { return fmt::format("COALESCE(NULLIF({0}.server_id,''),{0}.id)", row); }

// The exact attachment count of the items row `i`, written as the listing's literal sort key.
constexpr const char* kAttachmentKey =
    "MAX(COALESCE(json_extract((CASE WHEN json_valid(i.raw_server_json) THEN i.raw_server_json ELSE '{}' END),"
    "'$.attachment_count'),0),COALESCE(json_array_length((CASE WHEN json_valid(i.raw_server_json) THEN "
    "i.raw_server_json ELSE '{}' END),'$.children'),0)+(SELECT COUNT(*) FROM main.item_files f WHERE "
    "f.account_id=i.account_id AND f.item_id=i.id AND COALESCE(f.remote_attachment_id,f.id) NOT IN (SELECT "
    "json_extract(c.value,'$.id') FROM json_each((CASE WHEN json_valid(i.raw_server_json) THEN i.raw_server_json "
    "ELSE '{}' END),'$.children') c WHERE json_extract(c.value,'$.id') IS NOT NULL)))";

// What the text query tests of the row `row`, folded as it folds it.
std::string text_body(const char* row) {
    return fmt::format("lower(COALESCE({0}.title,'')||' '||COALESCE({0}.authors_json,'')||' '||COALESCE({0}.year,''))",
                       row);
}

// Whether the row `row` has changes not yet on the server, as the pending flag reads a row.
std::string unsent(const char* row) {
    return fmt::format("(NULLIF({0}.server_id,'') IS NULL OR {0}.sync_status!='synced')", row);
}

// The columns of ls_rows, and their values for the items row `row` with attachment key `key`.
constexpr const char* kRowColumns =
    "item_rowid,account_id,id,identity,is_deleted,server_id,origin,sync_status,unsent,created_at,updated_at,year,"
    "title,authors_json,attachment_key";
std::string row_values(const char* row, const std::string& key) {
    return fmt::format("{0}.rowid,{0}.account_id,{0}.id,{1},{0}.is_deleted,{0}.server_id,{0}.origin,{0}.sync_status,{2},"
                       "{0}.created_at,{0}.updated_at,{0}.year,{0}.title,{0}.authors_json,{3}",
                       row, identity(row), unsent(row), key);
}

// The attachment key of the items row `row` (NEW), read through `i`.
std::string key_of(const char* row) {
    return fmt::format("(SELECT {} FROM main.items i WHERE i.rowid={}.rowid)", kAttachmentKey, row);
}

// A live row of `row` (NEW or OLD) joins or leaves its identity; the account's total moves when
// the identity appears or goes. `when` guards every statement (a trigger body has no IF).
std::string join_identity(const char* row, const std::string& when) {
    const std::string id = identity(row);
    return fmt::format(
        "INSERT INTO ls_totals(account_id,identities) SELECT {0}.account_id,0 WHERE {2} "
        "ON CONFLICT(account_id) DO NOTHING;"
        "UPDATE ls_totals SET identities=identities+1 WHERE {2} AND account_id={0}.account_id AND NOT EXISTS("
        "SELECT 1 FROM ls_identities WHERE account_id={0}.account_id AND identity={1});"
        "INSERT INTO ls_identities(account_id,identity,n) SELECT {0}.account_id,{1},1 WHERE {2} "
        "ON CONFLICT(account_id,identity) DO UPDATE SET n=n+1;",
        row, id, when);
}

std::string leave_identity(const char* row, const std::string& when) {
    const std::string id = identity(row);
    return fmt::format(
        "UPDATE ls_identities SET n=n-1 WHERE {2} AND account_id={0}.account_id AND identity={1};"
        "UPDATE ls_totals SET identities=identities-1 WHERE {2} AND account_id={0}.account_id AND EXISTS("
        "SELECT 1 FROM ls_identities WHERE account_id={0}.account_id AND identity={1} AND n<=0);"
        "DELETE FROM ls_identities WHERE {2} AND account_id={0}.account_id AND identity={1} AND n<=0;",
        row, id, when);
}

// The memberships of the items row `row` (NEW or OLD) add its identity to their folders, or
// take it away; a folder's total moves when an identity appears in it or leaves it.
std::string join_folders(const char* row, const std::string& when) {
    const std::string id = identity(row);
    const std::string memberships = fmt::format(
        "FROM main.item_collections m WHERE {1} AND m.account_id={0}.account_id AND m.item_id={0}.id", row, when);
    return fmt::format(
        "INSERT INTO ls_folder_totals(account_id,collection_id,identities) SELECT m.account_id,m.collection_id,0 "
        "{1} ON CONFLICT(account_id,collection_id) DO NOTHING;"
        "UPDATE ls_folder_totals SET identities=identities+1 WHERE account_id={0}.account_id AND collection_id IN("
        "SELECT m.collection_id {1} AND NOT EXISTS(SELECT 1 FROM ls_folder_members f WHERE f.account_id=m.account_id "
        "AND f.collection_id=m.collection_id AND f.identity={2}));"
        "INSERT INTO ls_folder_members(account_id,collection_id,identity,n) SELECT m.account_id,m.collection_id,{2},1 "
        "{1} ON CONFLICT(account_id,collection_id,identity) DO UPDATE SET n=n+1;",
        row, memberships, id);
}

// Left to itself the planner finds an identity's emptied folders through the primary key by
// account alone, reading every membership of the library for each document that leaves.
std::string leave_folders(const char* row, const std::string& when) {
    const std::string id = identity(row);
    const std::string emptied = fmt::format(
        "collection_id IN(SELECT collection_id FROM ls_folder_members INDEXED BY {2} WHERE "
        "account_id={0}.account_id AND identity={1} AND n<=0)",
        row, id, kFolderMembersByIdentityIndex);
    return fmt::format(
        "UPDATE ls_folder_members SET n=n-1 WHERE {2} AND account_id={0}.account_id AND identity={1} AND "
        "collection_id IN(SELECT m.collection_id FROM main.item_collections m WHERE m.account_id={0}.account_id AND "
        "m.item_id={0}.id);"
        "UPDATE ls_folder_totals SET identities=identities-1 WHERE {2} AND account_id={0}.account_id AND {3};"
        "DELETE FROM ls_folder_members WHERE {2} AND account_id={0}.account_id AND identity={1} AND {3};",
        row, id, when, emptied);
}

// The membership `row` (NEW or OLD) adds the identity of its live document to its folder, or
// takes it away.
std::string join_membership(const char* row) {
    const std::string document = fmt::format(
        "FROM main.items r WHERE r.id={0}.item_id AND r.account_id={0}.account_id AND r.is_deleted=0", row);
    return fmt::format(
        "INSERT INTO ls_folder_totals(account_id,collection_id,identities) SELECT {0}.account_id,{0}.collection_id,"
        "0 WHERE EXISTS(SELECT 1 {1}) ON CONFLICT(account_id,collection_id) DO NOTHING;"
        "UPDATE ls_folder_totals SET identities=identities+1 WHERE account_id={0}.account_id AND "
        "collection_id={0}.collection_id AND EXISTS(SELECT 1 {1} AND NOT EXISTS(SELECT 1 FROM ls_folder_members "
        "f WHERE f.account_id={0}.account_id AND f.collection_id={0}.collection_id AND f.identity={2}));"
        "INSERT INTO ls_folder_members(account_id,collection_id,identity,n) SELECT {0}.account_id,"
        "{0}.collection_id,{2},1 {1} ON CONFLICT(account_id,collection_id,identity) DO UPDATE SET n=n+1;",
        row, document, identity("r"));
}

std::string leave_membership(const char* row) {
    const std::string member = fmt::format(
        "account_id={0}.account_id AND collection_id={0}.collection_id AND identity=(SELECT {1} FROM main.items r "
        "WHERE r.id={0}.item_id AND r.account_id={0}.account_id AND r.is_deleted=0)",
        row, identity("r"));
    return fmt::format(
        "UPDATE ls_folder_members SET n=n-1 WHERE {1};"
        "UPDATE ls_folder_totals SET identities=identities-1 WHERE account_id={0}.account_id AND "
        "collection_id={0}.collection_id AND EXISTS(SELECT 1 FROM ls_folder_members WHERE {1} AND n<=0);"
        "DELETE FROM ls_folder_members WHERE {1} AND n<=0;",
        row, member);
}

// The live rows of the identity of `row` (NEW or OLD) that another live row of it ranks before,
// computed again from the rows as they are now (ls_rows already follows the write). `when`
// guards both statements.
std::string refresh_hidden(const char* row, const std::string& when) {
    const std::string id = identity(row);
    return fmt::format(
        "DELETE FROM ls_hidden WHERE {2} AND account_id={0}.account_id AND identity={1};"
        "INSERT OR REPLACE INTO ls_hidden(item_rowid,account_id,identity) SELECT r.item_rowid,r.account_id,r.identity "
        "FROM ls_rows r INDEXED BY {3} WHERE {2} AND r.account_id={0}.account_id AND r.is_deleted=0 AND r.identity={1} "
        "AND EXISTS(SELECT 1 FROM ls_rows o INDEXED BY {3} WHERE o.account_id=r.account_id AND o.is_deleted=0 AND "
        "o.identity=r.identity AND (o.origin='server')<=(r.origin='server') AND ((o.origin='server')<(r.origin='server') "
        "OR o.id<r.id));",
        row, id, when, kIdentityIndex);
}

// The attachment key of the document whose id is `item_id`, after a change of its files.
std::string refresh_key(const std::string& item_id) {
    return fmt::format(
        "UPDATE ls_rows SET attachment_key=(SELECT {0} FROM main.items i WHERE i.rowid=ls_rows.item_rowid) WHERE "
        "item_rowid=(SELECT rowid FROM main.items WHERE id={1});",
        kAttachmentKey, item_id);
}

// What ls_rows holds of NEW, replacing any row it had.
std::string put_row() {
    return fmt::format("INSERT OR REPLACE INTO ls_rows({}) VALUES({});", kRowColumns, row_values("new", key_of("new")));
}

// The unsent membership `row` (NEW or OLD) is listed, or no longer.
std::string put_unsent(const char* row) {
    return fmt::format(
        "INSERT OR IGNORE INTO ls_unsent(account_id,item_id,collection_id) SELECT {0}.account_id,{0}.item_id,"
        "{0}.collection_id WHERE {0}.sync_status!='synced';",
        row);
}
std::string drop_unsent(const char* row) {
    return fmt::format("DELETE FROM ls_unsent WHERE account_id={0}.account_id AND item_id={0}.item_id AND "
                       "collection_id={0}.collection_id;",
                       row);
}

}  // namespace

std::string create_tables() {
    // The key column has no declared type, so a count a server record states as text or as a
    // real keeps its value and its place in SQLite's ordering, as the literal key does.
    return "CREATE TABLE IF NOT EXISTS support.ls_rows(item_rowid INTEGER PRIMARY KEY,account_id TEXT NOT NULL,id TEXT "
           "NOT NULL,identity TEXT NOT NULL,is_deleted INTEGER,server_id,origin,sync_status,unsent INTEGER,created_at,"
           "updated_at,year,title,authors_json,attachment_key);"
           "CREATE TABLE IF NOT EXISTS support.ls_identities(account_id TEXT NOT NULL,identity TEXT NOT NULL,n INTEGER "
           "NOT NULL,PRIMARY KEY(account_id,identity)) WITHOUT ROWID;"
           "CREATE TABLE IF NOT EXISTS support.ls_totals(account_id TEXT PRIMARY KEY NOT NULL,identities INTEGER NOT "
           "NULL) WITHOUT ROWID;"
           "CREATE TABLE IF NOT EXISTS support.ls_folder_members(account_id TEXT NOT NULL,collection_id TEXT NOT NULL,"
           "identity TEXT NOT NULL,n INTEGER NOT NULL,PRIMARY KEY(account_id,collection_id,identity)) WITHOUT ROWID;"
           "CREATE TABLE IF NOT EXISTS support.ls_folder_totals(account_id TEXT NOT NULL,collection_id TEXT NOT NULL,"
           "identities INTEGER NOT NULL,PRIMARY KEY(account_id,collection_id)) WITHOUT ROWID;"
           "CREATE TABLE IF NOT EXISTS support.ls_hidden(item_rowid INTEGER PRIMARY KEY,account_id TEXT NOT NULL,"
           "identity TEXT NOT NULL);"
           "CREATE TABLE IF NOT EXISTS support.ls_unsent(account_id TEXT NOT NULL,item_id TEXT NOT NULL,collection_id "
           "TEXT NOT NULL,PRIMARY KEY(account_id,item_id,collection_id)) WITHOUT ROWID;"
           "CREATE VIRTUAL TABLE IF NOT EXISTS support.ls_text USING fts5(body,tokenize='trigram case_sensitive 1');";
}

std::string create_indexes() {
    // Per sort key one index in the listing's default order (key descending, then id) and one in
    // ascending order (key, then id), which a page walks without sorting; each holds the row's
    // identity, which a folder's walk tests, and the title one also what the text query reads.
    // The identity index serves the listed-row test and a folder's rows.
    return fmt::format(
        "CREATE INDEX IF NOT EXISTS support.{0} ON ls_rows(account_id,is_deleted,identity,origin,id,server_id);"
        "CREATE INDEX IF NOT EXISTS support.ls_rows_created_desc ON ls_rows(account_id,is_deleted,created_at DESC,id,"
        "identity);"
        "CREATE INDEX IF NOT EXISTS support.ls_rows_created_asc ON ls_rows(account_id,is_deleted,created_at,id,identity);"
        "CREATE INDEX IF NOT EXISTS support.ls_rows_updated_desc ON ls_rows(account_id,is_deleted,updated_at DESC,id,"
        "identity);"
        "CREATE INDEX IF NOT EXISTS support.ls_rows_updated_asc ON ls_rows(account_id,is_deleted,updated_at,id,identity);"
        "CREATE INDEX IF NOT EXISTS support.ls_rows_year_desc ON ls_rows(account_id,is_deleted,year DESC,id,identity);"
        "CREATE INDEX IF NOT EXISTS support.ls_rows_year_asc ON ls_rows(account_id,is_deleted,year,id,identity);"
        "CREATE INDEX IF NOT EXISTS support.ls_rows_title_desc ON ls_rows(account_id,is_deleted,title COLLATE NOCASE "
        "DESC,id,authors_json,year,identity);"
        "CREATE INDEX IF NOT EXISTS support.ls_rows_title_asc ON ls_rows(account_id,is_deleted,title COLLATE NOCASE,id,"
        "identity);"
        "CREATE INDEX IF NOT EXISTS support.ls_rows_authors_desc ON ls_rows(account_id,is_deleted,authors_json COLLATE "
        "NOCASE DESC,id,identity);"
        "CREATE INDEX IF NOT EXISTS support.ls_rows_authors_asc ON ls_rows(account_id,is_deleted,authors_json COLLATE "
        "NOCASE,id,identity);"
        "CREATE INDEX IF NOT EXISTS support.{1} ON ls_rows(account_id,is_deleted,attachment_key DESC,id,identity);"
        "CREATE INDEX IF NOT EXISTS support.{2} ON ls_rows(account_id,is_deleted,attachment_key,id,identity);"
        "CREATE INDEX IF NOT EXISTS support.{3} ON ls_rows(account_id,is_deleted,unsent);"
        "CREATE INDEX IF NOT EXISTS support.{4} ON ls_rows(account_id,server_id);"
        "CREATE INDEX IF NOT EXISTS support.ls_identities_shared ON ls_identities(account_id,identity) WHERE n>1;"
        "CREATE INDEX IF NOT EXISTS support.{5} ON ls_folder_members(account_id,identity,collection_id);"
        "CREATE INDEX IF NOT EXISTS support.ls_hidden_identity ON ls_hidden(account_id,identity);",
        kIdentityIndex, kAttachmentDescIndex, kAttachmentAscIndex, kUnsentIndex, kServerIndex,
        kFolderMembersByIdentityIndex);
}

std::string drop_tables() {
    return "DROP TABLE IF EXISTS support.ls_rows;DROP TABLE IF EXISTS support.ls_identities;DROP TABLE IF EXISTS "
           "support.ls_totals;DROP TABLE IF EXISTS support.ls_folder_members;DROP TABLE IF EXISTS "
           "support.ls_folder_totals;DROP TABLE IF EXISTS support.ls_hidden;DROP TABLE IF EXISTS support.ls_unsent;"
           "DROP TABLE IF EXISTS support.ls_text;";
}

std::string recompute() {
    // The rows first, with the identity index that ranks them; then everything that follows
    // from them. The attachment key reads the server record only where there is one: without
    // it, the key is the number of file rows.
    return fmt::format(
        "INSERT INTO support.ls_rows({0}) SELECT {1} FROM main.items i ORDER BY i.rowid;"
        "CREATE INDEX IF NOT EXISTS support.{2} ON ls_rows(account_id,is_deleted,identity,origin,id,server_id);"
        "INSERT INTO support.ls_identities(account_id,identity,n) SELECT account_id,identity,COUNT(*) FROM "
        "support.ls_rows WHERE is_deleted=0 GROUP BY 1,2 ORDER BY 1,2;"
        "INSERT INTO support.ls_totals(account_id,identities) SELECT account_id,COUNT(*) FROM support.ls_identities "
        "GROUP BY 1;"
        "INSERT INTO support.ls_folder_members(account_id,collection_id,identity,n) SELECT m.account_id,"
        "m.collection_id,{3},COUNT(*) FROM main.item_collections m CROSS JOIN main.items r ON r.id=m.item_id AND "
        "r.account_id=m.account_id WHERE r.is_deleted=0 GROUP BY 1,2,3 ORDER BY 1,2,3;"
        "INSERT INTO support.ls_folder_totals(account_id,collection_id,identities) SELECT account_id,collection_id,"
        "COUNT(*) FROM support.ls_folder_members GROUP BY 1,2;"
        "INSERT INTO support.ls_hidden(item_rowid,account_id,identity) SELECT item_rowid,account_id,identity FROM "
        "(SELECT item_rowid,account_id,identity,ROW_NUMBER() OVER (PARTITION BY account_id,identity ORDER BY "
        "origin='server',id) AS rank FROM support.ls_rows WHERE is_deleted=0) WHERE rank>1 ORDER BY item_rowid;"
        "INSERT INTO support.ls_unsent(account_id,item_id,collection_id) SELECT account_id,item_id,collection_id FROM "
        "main.item_collections WHERE sync_status!='synced' ORDER BY 1,2,3;"
        "INSERT INTO support.ls_text(rowid,body) SELECT item_rowid,{4} FROM support.ls_rows r WHERE is_deleted=0 ORDER "
        "BY item_rowid;",
        kRowColumns,
        row_values("i", fmt::format("CASE WHEN i.raw_server_json IS NULL THEN (SELECT COUNT(*) FROM main.item_files f "
                                    "WHERE f.account_id=i.account_id AND f.item_id=i.id) ELSE {} END",
                                    kAttachmentKey)),
        kIdentityIndex, identity("r"), text_body("r"));
}

std::string in_step() {
    // What a write can change in place (an update, the removal of a row that is not its table's
    // last) without moving the fingerprint is a document's columns and its rows' figures, a
    // membership's state and a file's remote attachment; a commit of ours moves it as it commits
    // (companion.cpp), another program's does not. Each is compared with the account file here;
    // the tables derived from the rows within the companion's own commits (identities, folders,
    // hidden rows, the text index) then hold too, and their totals are compared as well, which
    // finds what later writes built on such an edit.
    std::string row_differs;
    for (const char* column : {"account_id", "id", "is_deleted", "server_id", "origin", "sync_status", "created_at",
                               "updated_at", "year", "title", "authors_json"})
        row_differs += fmt::format(" OR r.{0} IS NOT i.{0}", column);
    std::string out = fmt::format(
        "SELECT (SELECT count(*) FROM support.ls_rows)=(SELECT count(*) FROM main.items) AND NOT EXISTS(SELECT 1 FROM "
        "main.items i LEFT JOIN support.ls_rows r ON r.item_rowid=i.rowid WHERE r.item_rowid IS NULL OR r.identity IS "
        "NOT {0} OR r.unsent IS NOT {1}{2})",
        identity("i"), unsent("i"), row_differs);
    // A file's remote attachment changes in place only where the import confirms an upload, and
    // it moves the attachment count only of a document whose server record lists children.
    out += fmt::format(
        " AND NOT EXISTS(SELECT 1 FROM (SELECT DISTINCT item_id FROM support.ij_links) w CROSS JOIN main.items i ON "
        "i.id=w.item_id CROSS JOIN support.ls_rows r ON r.item_rowid=i.rowid WHERE i.raw_server_json IS NOT NULL AND "
        "EXISTS(SELECT 1 FROM main.item_files f WHERE f.account_id=i.account_id AND f.item_id=i.id AND "
        "f.remote_attachment_id IS NOT NULL) AND r.attachment_key IS NOT {})",
        kAttachmentKey);
    out += " AND (SELECT count(*) FROM main.item_collections WHERE sync_status!='synced')=(SELECT count(*) FROM "
           "support.ls_unsent) AND NOT EXISTS(SELECT account_id,item_id,collection_id FROM main.item_collections WHERE "
           "sync_status!='synced' EXCEPT SELECT account_id,item_id,collection_id FROM support.ls_unsent)";
    // Each live row counts once in its identity, each identity once in its account's total, and
    // every live row but its identity's listed one is hidden; the same per folder.
    out += " AND (SELECT COALESCE(sum(n),0) FROM support.ls_identities)=(SELECT count(*) FROM support.ls_rows WHERE "
           "is_deleted=0) AND (SELECT count(*) FROM support.ls_identities)=(SELECT COALESCE(sum(identities),0) FROM "
           "support.ls_totals) AND (SELECT count(*) FROM support.ls_hidden)=(SELECT count(*) FROM support.ls_rows WHERE "
           "is_deleted=0)-(SELECT count(*) FROM support.ls_identities) AND (SELECT count(*) FROM "
           "support.ls_folder_members)=(SELECT COALESCE(sum(identities),0) FROM support.ls_folder_totals) AND (SELECT "
           "COALESCE(sum(n),0) FROM support.ls_folder_members)=(SELECT count(*) FROM main.item_collections m CROSS JOIN "
           "main.items r ON r.id=m.item_id AND r.account_id=m.account_id WHERE r.is_deleted=0)";
    return out;
}

std::string triggers() {
    std::string out;
    // One trigger per event, so the rows table follows the write before what reads it runs.
    out += "CREATE TEMP TRIGGER IF NOT EXISTS ls_items_insert AFTER INSERT ON main.items BEGIN " + put_row() +
           join_identity("new", "new.is_deleted=0") + refresh_hidden("new", "new.is_deleted=0") +
           "DELETE FROM ls_text WHERE rowid=new.rowid;INSERT INTO ls_text(rowid,body) SELECT new.rowid," +
           text_body("new") + " WHERE new.is_deleted=0;" + join_folders("new", "new.is_deleted=0") + " END;";
    out += "CREATE TEMP TRIGGER IF NOT EXISTS ls_items_delete AFTER DELETE ON main.items BEGIN DELETE FROM ls_rows WHERE "
           "item_rowid=old.rowid;DELETE FROM ls_hidden WHERE item_rowid=old.rowid;" +
           leave_identity("old", "old.is_deleted=0") + refresh_hidden("old", "old.is_deleted=0") +
           "DELETE FROM ls_text WHERE rowid=old.rowid;" + leave_folders("old", "old.is_deleted=0") + " END;";
    // What the identity, its liveness and its account read; which row of an identity is listed
    // also follows origins and ids. Each part of the row is written only when it changed, so an
    // update touches only the indexes that hold what changed.
    const std::string moved = fmt::format(
        "(old.account_id IS NOT new.account_id OR old.is_deleted IS NOT new.is_deleted OR {} IS NOT {})",
        identity("old"), identity("new"));
    const std::string rowid_moved = "old.rowid IS NOT new.rowid";
    const std::string same_rowid = "old.rowid IS new.rowid";
    const std::string reranked =
        fmt::format("({} OR old.id IS NOT new.id OR old.origin IS NOT new.origin OR {})", moved, rowid_moved);
    const std::string retext = fmt::format("({} OR old.title IS NOT new.title OR old.authors_json IS NOT "
                                           "new.authors_json OR old.year IS NOT new.year OR old.is_deleted IS NOT "
                                           "new.is_deleted)",
                                           rowid_moved);
    const std::string refiled = fmt::format("({} OR old.id IS NOT new.id)", moved);
    std::string rows = fmt::format("DELETE FROM ls_rows WHERE {0} AND item_rowid=old.rowid;"
                                   "INSERT OR REPLACE INTO ls_rows({1}) SELECT {2} WHERE {0};",
                                   rowid_moved, kRowColumns, row_values("new", key_of("new")));
    rows += fmt::format(
        "UPDATE ls_rows SET account_id=new.account_id,id=new.id,identity={1},is_deleted=new.is_deleted,"
        "server_id=new.server_id,origin=new.origin WHERE {0} AND item_rowid=new.rowid AND (old.account_id IS NOT "
        "new.account_id OR old.id IS NOT new.id OR old.server_id IS NOT new.server_id OR old.is_deleted IS NOT "
        "new.is_deleted OR old.origin IS NOT new.origin);",
        same_rowid, identity("new"));
    rows += fmt::format(
        "UPDATE ls_rows SET sync_status=new.sync_status,unsent={1} WHERE {0} AND item_rowid=new.rowid AND "
        "(old.sync_status IS NOT new.sync_status OR old.server_id IS NOT new.server_id);",
        same_rowid, unsent("new"));
    rows += fmt::format("UPDATE ls_rows SET created_at=new.created_at WHERE {0} AND item_rowid=new.rowid AND "
                        "old.created_at IS NOT new.created_at;"
                        "UPDATE ls_rows SET updated_at=new.updated_at WHERE {0} AND item_rowid=new.rowid AND "
                        "old.updated_at IS NOT new.updated_at;"
                        "UPDATE ls_rows SET year=new.year WHERE {0} AND item_rowid=new.rowid AND old.year IS NOT new.year;"
                        "UPDATE ls_rows SET title=new.title WHERE {0} AND item_rowid=new.rowid AND old.title IS NOT "
                        "new.title;"
                        "UPDATE ls_rows SET authors_json=new.authors_json WHERE {0} AND item_rowid=new.rowid AND "
                        "old.authors_json IS NOT new.authors_json;"
                        "UPDATE ls_rows SET attachment_key={1} WHERE {0} AND item_rowid=new.rowid AND (old.id IS NOT "
                        "new.id OR old.account_id IS NOT new.account_id OR old.raw_server_json IS NOT "
                        "new.raw_server_json);",
                        same_rowid, key_of("new"));
    out += "CREATE TEMP TRIGGER IF NOT EXISTS ls_items_update AFTER UPDATE ON main.items BEGIN " + rows +
           leave_identity("old", fmt::format("{} AND old.is_deleted=0", moved)) +
           join_identity("new", fmt::format("{} AND new.is_deleted=0", moved)) +
           fmt::format("DELETE FROM ls_hidden WHERE {} AND item_rowid=old.rowid;", reranked) +
           refresh_hidden("old", reranked) + refresh_hidden("new", reranked) +
           fmt::format("DELETE FROM ls_text WHERE {0} AND rowid IN(old.rowid,new.rowid);INSERT INTO ls_text(rowid,body) "
                       "SELECT new.rowid,{1} WHERE {0} AND new.is_deleted=0;",
                       retext, text_body("new")) +
           leave_folders("old", fmt::format("{} AND old.is_deleted=0", refiled)) +
           join_folders("new", fmt::format("{} AND new.is_deleted=0", refiled)) + " END;";
    out += "CREATE TEMP TRIGGER IF NOT EXISTS ls_memberships_insert AFTER INSERT ON main.item_collections BEGIN " +
           join_membership("new") + put_unsent("new") + " END;";
    out += "CREATE TEMP TRIGGER IF NOT EXISTS ls_memberships_delete AFTER DELETE ON main.item_collections BEGIN " +
           leave_membership("old") + drop_unsent("old") + " END;";
    out += "CREATE TEMP TRIGGER IF NOT EXISTS ls_memberships_update AFTER UPDATE OF account_id,item_id,collection_id "
           "ON main.item_collections BEGIN " +
           leave_membership("old") + join_membership("new") + " END;";
    out += "CREATE TEMP TRIGGER IF NOT EXISTS ls_memberships_unsent AFTER UPDATE ON main.item_collections BEGIN " +
           drop_unsent("old") + put_unsent("new") + " END;";
    out += "CREATE TEMP TRIGGER IF NOT EXISTS ls_files_insert AFTER INSERT ON main.item_files BEGIN " +
           refresh_key("new.item_id") + " END;";
    out += "CREATE TEMP TRIGGER IF NOT EXISTS ls_files_delete AFTER DELETE ON main.item_files BEGIN " +
           refresh_key("old.item_id") + " END;";
    out += "CREATE TEMP TRIGGER IF NOT EXISTS ls_files_update AFTER UPDATE OF id,item_id,account_id,"
           "remote_attachment_id ON main.item_files BEGIN " +
           refresh_key("old.item_id") + refresh_key("new.item_id") + " END;";
    return out;
}

}  // namespace desktop::library::listing_support
