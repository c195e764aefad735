#include "desktop/library/listing_support.hpp"

#include <set>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace desktop::library::listing_support {

namespace {

// The identity of a row, as the listing computes it.
std::string identity(const char* row) { return fmt::format("COALESCE(NULLIF({0}.server_id,''),{0}.id)", row); }

// The exact attachment count of the items row `i`, written as the listing's literal sort key.
constexpr const char* kAttachmentKey =
    "MAX(COALESCE(json_extract((CASE WHEN json_valid(i.raw_server_json) THEN i.raw_server_json ELSE '{}' END),"
    "'$.attachment_count'),0),COALESCE(json_array_length((CASE WHEN json_valid(i.raw_server_json) THEN "
    "i.raw_server_json ELSE '{}' END),'$.children'),0)+(SELECT COUNT(*) FROM item_files f WHERE "
    "f.account_id=i.account_id AND f.item_id=i.id AND COALESCE(f.remote_attachment_id,f.id) NOT IN (SELECT "
    "json_extract(c.value,'$.id') FROM json_each((CASE WHEN json_valid(i.raw_server_json) THEN i.raw_server_json "
    "ELSE '{}' END),'$.children') c WHERE json_extract(c.value,'$.id') IS NOT NULL)))";

// The key column has no declared type, so a count a server record states as text or as a real
// keeps its value and its place in SQLite's ordering, as the literal key does. Their secondary
// indexes come apart (indexes()): a rebuild fills the tables first and sorts each index once,
// rather than inserting every row into every index in key order.
std::string tables() {
    return fmt::format(
        "CREATE TABLE listing_identities(account_id TEXT NOT NULL,identity TEXT NOT NULL,n INTEGER NOT "
        "NULL,PRIMARY KEY(account_id,identity)) WITHOUT ROWID;"
        "CREATE TABLE {0}(account_id TEXT PRIMARY KEY NOT NULL,identities INTEGER NOT NULL) WITHOUT ROWID;"
        "CREATE TABLE {1}(item_rowid INTEGER PRIMARY KEY,account_id TEXT NOT NULL,id TEXT NOT NULL,"
        "attachment_key,is_deleted,server_id,origin);"
        "CREATE TABLE {2}(account_id TEXT NOT NULL,collection_id TEXT NOT NULL,identity TEXT NOT NULL,"
        "n INTEGER NOT NULL,PRIMARY KEY(account_id,collection_id,identity)) WITHOUT ROWID;"
        "CREATE TABLE {3}(account_id TEXT NOT NULL,collection_id TEXT NOT NULL,identities INTEGER NOT "
        "NULL,PRIMARY KEY(account_id,collection_id)) WITHOUT ROWID;"
        "CREATE TABLE {4}(item_rowid INTEGER PRIMARY KEY,account_id TEXT NOT NULL,identity TEXT NOT NULL);"
        "CREATE VIRTUAL TABLE {5} USING fts5(body,tokenize='trigram case_sensitive 1');",
        kTotalsTable, kAttachmentKeysTable, kFolderMembersTable, kFolderTotalsTable, kHiddenRowsTable, kTextTable);
}

std::string indexes() {
    return fmt::format(
        "CREATE INDEX idx_listing_identities_shared ON listing_identities(account_id,identity) WHERE n>1;"
        "CREATE INDEX {1} ON {0}(account_id,attachment_key DESC,id,is_deleted,server_id,origin);"
        "CREATE INDEX {2} ON {0}(account_id,attachment_key,id,is_deleted,server_id,origin);"
        "CREATE INDEX {4} ON {3}(account_id,identity,collection_id);"
        "CREATE INDEX idx_listing_hidden_rows_identity ON {5}(account_id,identity);",
        kAttachmentKeysTable, kAttachmentKeysDescIndex, kAttachmentKeysAscIndex, kFolderMembersTable,
        kFolderMembersByIdentityIndex, kHiddenRowsTable);
}

// Whatever an earlier release or an interrupted build left of the tables; the legacy key table
// went when the key table took its place.
std::string drop_tables() {
    return fmt::format(
        "DROP TABLE IF EXISTS listing_attachment_keys;DROP TABLE IF EXISTS listing_identities;"
        "DROP TABLE IF EXISTS {};DROP TABLE IF EXISTS {};DROP TABLE IF EXISTS {};DROP TABLE IF EXISTS {};"
        "DROP TABLE IF EXISTS {};DROP TABLE IF EXISTS {};",
        kTotalsTable, kAttachmentKeysTable, kFolderMembersTable, kFolderTotalsTable, kHiddenRowsTable, kTextTable);
}

// A live row of `row` (NEW or OLD) joins or leaves its identity; the account's total moves when
// the identity appears or goes. `when` guards every statement (a trigger body has no IF).
std::string join_identity(const char* row, const std::string& when) {
    const std::string id = identity(row);
    return fmt::format(
        "INSERT INTO listing_totals(account_id,identities) SELECT {0}.account_id,0 WHERE {2} "
        "ON CONFLICT(account_id) DO NOTHING;"
        "UPDATE listing_totals SET identities=identities+1 WHERE {2} AND account_id={0}.account_id AND NOT EXISTS("
        "SELECT 1 FROM listing_identities WHERE account_id={0}.account_id AND identity={1});"
        "INSERT INTO listing_identities(account_id,identity,n) SELECT {0}.account_id,{1},1 WHERE {2} "
        "ON CONFLICT(account_id,identity) DO UPDATE SET n=n+1;",
        row, id, when);
}

std::string leave_identity(const char* row, const std::string& when) {
    const std::string id = identity(row);
    return fmt::format(
        "UPDATE listing_identities SET n=n-1 WHERE {2} AND account_id={0}.account_id AND identity={1};"
        "UPDATE listing_totals SET identities=identities-1 WHERE {2} AND account_id={0}.account_id AND EXISTS("
        "SELECT 1 FROM listing_identities WHERE account_id={0}.account_id AND identity={1} AND n<=0);"
        "DELETE FROM listing_identities WHERE {2} AND account_id={0}.account_id AND identity={1} AND n<=0;",
        row, id, when);
}

// The memberships of the items row `row` (NEW or OLD) add its identity to their folders, or
// take it away; a folder's total moves when an identity appears in it or leaves it.
std::string join_folders(const char* row, const std::string& when) {
    const std::string id = identity(row);
    const std::string memberships =
        fmt::format("FROM item_collections m WHERE {1} AND m.account_id={0}.account_id AND m.item_id={0}.id", row, when);
    return fmt::format(
        "INSERT INTO listing_folder_totals(account_id,collection_id,identities) SELECT m.account_id,m.collection_id,0 "
        "{1} ON CONFLICT(account_id,collection_id) DO NOTHING;"
        "UPDATE listing_folder_totals SET identities=identities+1 WHERE account_id={0}.account_id AND collection_id IN("
        "SELECT m.collection_id {1} AND NOT EXISTS(SELECT 1 FROM listing_folder_members f WHERE f.account_id=m.account_id "
        "AND f.collection_id=m.collection_id AND f.identity={2}));"
        "INSERT INTO listing_folder_members(account_id,collection_id,identity,n) SELECT m.account_id,m.collection_id,{2},1 "
        "{1} ON CONFLICT(account_id,collection_id,identity) DO UPDATE SET n=n+1;",
        row, memberships, id);
}

// Left to itself the planner finds an identity's emptied folders through the primary key by
// account alone, reading every membership of the library for each document that leaves.
std::string leave_folders(const char* row, const std::string& when) {
    const std::string id = identity(row);
    const std::string emptied = fmt::format(
        "collection_id IN(SELECT collection_id FROM listing_folder_members INDEXED BY {2} WHERE "
        "account_id={0}.account_id AND identity={1} AND n<=0)",
        row, id, kFolderMembersByIdentityIndex);
    return fmt::format(
        "UPDATE listing_folder_members SET n=n-1 WHERE {2} AND account_id={0}.account_id AND identity={1} AND "
        "collection_id IN(SELECT m.collection_id FROM item_collections m WHERE m.account_id={0}.account_id AND "
        "m.item_id={0}.id);"
        "UPDATE listing_folder_totals SET identities=identities-1 WHERE {2} AND account_id={0}.account_id AND {3};"
        "DELETE FROM listing_folder_members WHERE {2} AND account_id={0}.account_id AND identity={1} AND {3};",
        row, id, when, emptied);
}

// The membership `row` (NEW or OLD) adds the identity of its live document to its folder, or
// takes it away.
std::string join_membership(const char* row) {
    const std::string document = fmt::format(
        "FROM items r WHERE r.id={0}.item_id AND r.account_id={0}.account_id AND r.is_deleted=0", row);
    return fmt::format(
        "INSERT INTO listing_folder_totals(account_id,collection_id,identities) SELECT {0}.account_id,{0}.collection_id,"
        "0 WHERE EXISTS(SELECT 1 {1}) ON CONFLICT(account_id,collection_id) DO NOTHING;"
        "UPDATE listing_folder_totals SET identities=identities+1 WHERE account_id={0}.account_id AND "
        "collection_id={0}.collection_id AND EXISTS(SELECT 1 {1} AND NOT EXISTS(SELECT 1 FROM listing_folder_members "
        "f WHERE f.account_id={0}.account_id AND f.collection_id={0}.collection_id AND f.identity={2}));"
        "INSERT INTO listing_folder_members(account_id,collection_id,identity,n) SELECT {0}.account_id,"
        "{0}.collection_id,{2},1 {1} ON CONFLICT(account_id,collection_id,identity) DO UPDATE SET n=n+1;",
        row, document, identity("r"));
}

std::string leave_membership(const char* row) {
    const std::string member = fmt::format(
        "account_id={0}.account_id AND collection_id={0}.collection_id AND identity=(SELECT {1} FROM items r WHERE "
        "r.id={0}.item_id AND r.account_id={0}.account_id AND r.is_deleted=0)",
        row, identity("r"));
    return fmt::format(
        "UPDATE listing_folder_members SET n=n-1 WHERE {1};"
        "UPDATE listing_folder_totals SET identities=identities-1 WHERE account_id={0}.account_id AND "
        "collection_id={0}.collection_id AND EXISTS(SELECT 1 FROM listing_folder_members WHERE {1} AND n<=0);"
        "DELETE FROM listing_folder_members WHERE {1} AND n<=0;",
        row, member);
}

// The live rows of the identity of `row` (NEW or OLD) that another live row of it ranks before,
// computed again from the rows as they are now.
std::string refresh_hidden(const char* row) {
    const std::string id = identity(row);
    return fmt::format(
        "DELETE FROM listing_hidden_rows WHERE account_id={0}.account_id AND identity={1};"
        "INSERT OR REPLACE INTO listing_hidden_rows(item_rowid,account_id,identity) SELECT i.rowid,i.account_id,{1} "
        "FROM items i WHERE i.account_id={0}.account_id AND i.is_deleted=0 AND {2}={1} AND EXISTS(SELECT 1 FROM items "
        "o WHERE o.account_id=i.account_id AND o.is_deleted=0 AND {3}={1} AND (o.origin='server')<=(i.origin='server') "
        "AND ((o.origin='server')<(i.origin='server') OR o.id<i.id));",
        row, id, identity("i"), identity("o"));
}

// What the text query tests of the items row `row`, folded as it folds it.
std::string text_body(const char* row) {
    return fmt::format("lower(COALESCE({0}.title,'')||' '||COALESCE({0}.authors_json,'')||' '||COALESCE({0}.year,''))",
                       row);
}

// The attachment key of the items rows whose id is `item_id`.
std::string refresh_key(const std::string& item_id) {
    return fmt::format(
        "INSERT OR REPLACE INTO listing_page_keys(item_rowid,account_id,id,attachment_key,is_deleted,server_id,origin) "
        "SELECT i.rowid,i.account_id,i.id,{},i.is_deleted,i.server_id,i.origin FROM items i WHERE i.id={};",
        kAttachmentKey, item_id);
}

std::string triggers() {
    std::string out;
    out += "CREATE TRIGGER IF NOT EXISTS listing_items_insert AFTER INSERT ON items BEGIN " +
           join_identity("new", "new.is_deleted=0") + refresh_key("new.id") + " END;";
    out += "CREATE TRIGGER IF NOT EXISTS listing_items_delete AFTER DELETE ON items BEGIN " +
           leave_identity("old", "old.is_deleted=0") + "DELETE FROM listing_page_keys WHERE item_rowid=old.rowid; END;";
    // Only a change of what the identity, its liveness or its account reads moves the counts.
    out += fmt::format(
        "CREATE TRIGGER IF NOT EXISTS listing_items_identity AFTER UPDATE OF id,account_id,server_id,is_deleted ON "
        "items WHEN old.account_id IS NOT new.account_id OR old.is_deleted IS NOT new.is_deleted OR {} IS NOT {} "
        "BEGIN {}{} END;",
        identity("old"), identity("new"), leave_identity("old", "old.is_deleted=0"),
        join_identity("new", "new.is_deleted=0"));
    out += "CREATE TRIGGER IF NOT EXISTS listing_items_key AFTER UPDATE OF id,account_id,raw_server_json,is_deleted,server_id,origin ON items "
           "BEGIN DELETE FROM listing_page_keys WHERE item_rowid=old.rowid; " +
           refresh_key("new.id") + " END;";
    // Which row of an identity is listed follows the identity's rows, their liveness, origins and
    // ids.
    // A row that joins an identity no other live row holds, or leaves one without hidden rows
    // (it was the only one), changes nothing: most writes are such.
    out += fmt::format(
        "CREATE TRIGGER IF NOT EXISTS listing_hidden_items_insert AFTER INSERT ON items WHEN new.is_deleted=0 AND "
        "EXISTS(SELECT 1 FROM items o WHERE o.account_id=new.account_id AND o.is_deleted=0 AND {}={} AND "
        "o.rowid!=new.rowid) BEGIN {} END;",
        identity("o"), identity("new"), refresh_hidden("new"));
    out += fmt::format(
        "CREATE TRIGGER IF NOT EXISTS listing_hidden_items_delete AFTER DELETE ON items WHEN old.is_deleted=0 AND "
        "EXISTS(SELECT 1 FROM listing_hidden_rows WHERE account_id=old.account_id AND identity={}) BEGIN {} END;",
        identity("old"), refresh_hidden("old"));
    out += fmt::format(
        "CREATE TRIGGER IF NOT EXISTS listing_hidden_items_update AFTER UPDATE OF id,account_id,server_id,is_deleted,"
        "origin ON items WHEN old.id IS NOT new.id OR old.account_id IS NOT new.account_id OR old.is_deleted IS NOT "
        "new.is_deleted OR old.origin IS NOT new.origin OR {} IS NOT {} BEGIN {}{} END;",
        identity("old"), identity("new"), refresh_hidden("old"), refresh_hidden("new"));
    // The text the text query reads, by row id.
    out += "CREATE TRIGGER IF NOT EXISTS listing_text_insert AFTER INSERT ON items WHEN new.is_deleted=0 BEGIN INSERT "
           "INTO listing_text(rowid,body) VALUES(new.rowid," + text_body("new") + "); END;";
    out += "CREATE TRIGGER IF NOT EXISTS listing_text_delete AFTER DELETE ON items BEGIN DELETE FROM listing_text WHERE "
           "rowid=old.rowid; END;";
    out += "CREATE TRIGGER IF NOT EXISTS listing_text_update AFTER UPDATE OF title,authors_json,year,is_deleted ON "
           "items WHEN old.title IS NOT new.title OR old.authors_json IS NOT new.authors_json OR old.year IS NOT "
           "new.year OR old.is_deleted IS NOT new.is_deleted BEGIN DELETE FROM listing_text WHERE rowid=old.rowid; "
           "INSERT INTO listing_text(rowid,body) SELECT new.rowid," + text_body("new") + " WHERE new.is_deleted=0; END;";
    // A document's folders follow its id, account, identity and liveness.
    out += "CREATE TRIGGER IF NOT EXISTS listing_folders_items_insert AFTER INSERT ON items WHEN new.is_deleted=0 "
           "BEGIN " + join_folders("new", "1") + " END;";
    out += "CREATE TRIGGER IF NOT EXISTS listing_folders_items_delete AFTER DELETE ON items WHEN old.is_deleted=0 "
           "BEGIN " + leave_folders("old", "1") + " END;";
    out += fmt::format(
        "CREATE TRIGGER IF NOT EXISTS listing_folders_items_update AFTER UPDATE OF id,account_id,server_id,is_deleted "
        "ON items WHEN old.id IS NOT new.id OR old.account_id IS NOT new.account_id OR old.is_deleted IS NOT "
        "new.is_deleted OR {} IS NOT {} BEGIN {}{} END;",
        identity("old"), identity("new"), leave_folders("old", "old.is_deleted=0"),
        join_folders("new", "new.is_deleted=0"));
    out += "CREATE TRIGGER IF NOT EXISTS listing_folders_members_insert AFTER INSERT ON item_collections BEGIN " +
           join_membership("new") + " END;";
    out += "CREATE TRIGGER IF NOT EXISTS listing_folders_members_delete AFTER DELETE ON item_collections BEGIN " +
           leave_membership("old") + " END;";
    out += "CREATE TRIGGER IF NOT EXISTS listing_folders_members_update AFTER UPDATE OF account_id,item_id,"
           "collection_id ON item_collections BEGIN " + leave_membership("old") + join_membership("new") + " END;";
    out += "CREATE TRIGGER IF NOT EXISTS listing_files_insert AFTER INSERT ON item_files BEGIN " +
           refresh_key("new.item_id") + " END;";
    out += "CREATE TRIGGER IF NOT EXISTS listing_files_delete AFTER DELETE ON item_files BEGIN " +
           refresh_key("old.item_id") + " END;";
    out += "CREATE TRIGGER IF NOT EXISTS listing_files_update AFTER UPDATE OF id,item_id,account_id,"
           "remote_attachment_id ON item_files BEGIN " +
           refresh_key("old.item_id") + refresh_key("new.item_id") + " END;";
    return out;
}

// Fills the empty tables from the documents, each in the order of its key where one INSERT
// can give it. The attachment key reads the server record only where there is one: without
// it, the key is the number of file rows.
std::string recompute() {
    return fmt::format(
        "INSERT INTO listing_identities(account_id,identity,n) SELECT account_id,{0},COUNT(*) FROM items i WHERE "
        "is_deleted=0 GROUP BY 1,2 ORDER BY 1,2;"
        "INSERT INTO listing_totals(account_id,identities) SELECT account_id,COUNT(*) FROM listing_identities GROUP BY 1;"
        "INSERT INTO listing_page_keys(item_rowid,account_id,id,attachment_key,is_deleted,server_id,origin) SELECT "
        "i.rowid,i.account_id,i.id,CASE WHEN i.raw_server_json IS NULL THEN (SELECT COUNT(*) FROM item_files f WHERE "
        "f.account_id=i.account_id AND f.item_id=i.id) ELSE {1} END,i.is_deleted,i.server_id,i.origin FROM items i "
        "ORDER BY i.rowid;"
        "INSERT INTO listing_folder_members(account_id,collection_id,identity,n) SELECT m.account_id,m.collection_id,"
        "{2},COUNT(*) FROM item_collections m CROSS JOIN items r ON r.id=m.item_id AND r.account_id=m.account_id WHERE "
        "r.is_deleted=0 GROUP BY 1,2,3 ORDER BY 1,2,3;"
        "INSERT INTO listing_folder_totals(account_id,collection_id,identities) SELECT account_id,collection_id,COUNT(*) "
        "FROM listing_folder_members GROUP BY 1,2;"
        "INSERT INTO listing_hidden_rows(item_rowid,account_id,identity) SELECT i.rowid,i.account_id,{0} FROM items i "
        "WHERE i.is_deleted=0 AND EXISTS(SELECT 1 FROM items o WHERE o.account_id=i.account_id AND o.is_deleted=0 AND "
        "{3}={0} AND (o.origin='server')<=(i.origin='server') AND ((o.origin='server')<(i.origin='server') OR "
        "o.id<i.id)) ORDER BY i.rowid;"
        "INSERT INTO listing_text(rowid,body) SELECT i.rowid,{4} FROM items i WHERE i.is_deleted=0 ORDER BY i.rowid;",
        identity("i"), kAttachmentKey, identity("r"), identity("o"), text_body("i"));
}

}  // namespace

constexpr const char* kTriggers[] = {"listing_items_insert", "listing_items_delete", "listing_items_identity",
                                     "listing_items_key",    "listing_files_insert", "listing_files_delete",
                                     "listing_files_update", "listing_folders_items_insert",
                                     "listing_folders_items_delete", "listing_folders_items_update",
                                     "listing_folders_members_insert", "listing_folders_members_delete",
                                     "listing_folders_members_update", "listing_hidden_items_insert",
                                     "listing_hidden_items_delete", "listing_hidden_items_update",
                                     "listing_text_insert", "listing_text_delete", "listing_text_update"};

namespace {

// The triggers as the file keeps their text: SQLite drops "IF NOT EXISTS" and the closing
// semicolon.
std::set<std::string> stored_trigger_texts() {
    std::set<std::string> out;
    const std::string all = triggers();
    constexpr std::string_view kHead = "CREATE TRIGGER IF NOT EXISTS ";
    for (std::size_t at = all.find(kHead); at != std::string::npos;) {
        std::size_t next = all.find(kHead, at + kHead.size());
        std::string one = all.substr(at + kHead.size(), (next == std::string::npos ? all.size() : next) - at - kHead.size());
        while (!one.empty() && (one.back() == ';' || one.back() == ' ')) one.pop_back();
        out.insert("CREATE TRIGGER " + one);
        at = next;
    }
    return out;
}

}  // namespace

Result<bool> present(db::Connection& connection) {
    // Once the triggers are in the file every writer runs them, whatever program it is, so the
    // figures only need computing when the triggers were not all there, or not as this release
    // writes them (an earlier release's may have kept them otherwise).
    std::string names;
    for (const char* name : kTriggers) names += fmt::format("{}'{}'", names.empty() ? "" : ",", name);
    auto tables = LIB_TRY(db::query_int(connection, fmt::format("SELECT COUNT(*) FROM sqlite_master WHERE type='table' "
                                                                "AND name IN('listing_identities','{}','{}','{}','{}',"
                                                                "'{}','{}')",
                                                                kTotalsTable, kAttachmentKeysTable, kFolderMembersTable,
                                                                kFolderTotalsTable, kHiddenRowsTable, kTextTable)));
    // A trigger stored otherwise than this release writes it counts as missing.
    std::size_t current = 0;
    {
        static const std::set<std::string> expected = stored_trigger_texts();
        auto s = LIB_TRY(connection.prepare(
            fmt::format("SELECT sql FROM sqlite_master WHERE type='trigger' AND name IN({})", names)));
        while (LIB_TRY(s.step()))
            if (auto text = s.raw_text(0); text && expected.count(*text)) ++current;
    }
    return tables == 7 && current == std::size(kTriggers);
}

namespace {

Result<void> build_in_transaction(db::Connection& connection) {
    std::string sql;
    for (const char* name : kTriggers) sql += fmt::format("DROP TRIGGER IF EXISTS {};", name);
    sql += drop_tables() + tables() + recompute() + indexes() + triggers();
    if (auto r = connection.exec(sql); !r) return std::unexpected(r.error().message);
    return {};
}

}  // namespace

Result<void> ensure(db::Connection& connection) {
    if (LIB_TRY(present(connection))) return {};
    LIB_TRY_V(connection.exec("BEGIN IMMEDIATE"));
    auto built = build_in_transaction(connection);
    if (built) {
        if (auto r = connection.exec("COMMIT"); !r) built = std::unexpected(r.error().message);
    }
    if (!built && connection.in_transaction()) (void)connection.exec("ROLLBACK");
    return built;
}

}  // namespace desktop::library::listing_support
