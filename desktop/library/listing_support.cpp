#include "desktop/library/listing_support.hpp"

#include <string>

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
// keeps its value and its place in SQLite's ordering, as the literal key does.
std::string tables() {
    return fmt::format(
        "CREATE TABLE IF NOT EXISTS listing_identities(account_id TEXT NOT NULL,identity TEXT NOT NULL,n INTEGER NOT "
        "NULL,PRIMARY KEY(account_id,identity)) WITHOUT ROWID;"
        "CREATE INDEX IF NOT EXISTS idx_listing_identities_shared ON listing_identities(account_id,identity) WHERE n>1;"
        "CREATE TABLE IF NOT EXISTS {0}(account_id TEXT PRIMARY KEY NOT NULL,identities INTEGER NOT NULL) WITHOUT "
        "ROWID;"
        "DROP TABLE IF EXISTS listing_attachment_keys;"
        "CREATE TABLE IF NOT EXISTS {1}(item_rowid INTEGER PRIMARY KEY,account_id TEXT NOT NULL,id TEXT NOT NULL,"
        "attachment_key,is_deleted,server_id,origin);"
        "CREATE INDEX IF NOT EXISTS {2} ON {1}(account_id,attachment_key DESC,id,is_deleted,server_id,origin);"
        "CREATE INDEX IF NOT EXISTS {3} ON {1}(account_id,attachment_key,id,is_deleted,server_id,origin);",
        kTotalsTable, kAttachmentKeysTable, kAttachmentKeysDescIndex, kAttachmentKeysAscIndex);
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
    out += "CREATE TRIGGER IF NOT EXISTS listing_files_insert AFTER INSERT ON item_files BEGIN " +
           refresh_key("new.item_id") + " END;";
    out += "CREATE TRIGGER IF NOT EXISTS listing_files_delete AFTER DELETE ON item_files BEGIN " +
           refresh_key("old.item_id") + " END;";
    out += "CREATE TRIGGER IF NOT EXISTS listing_files_update AFTER UPDATE OF id,item_id,account_id,"
           "remote_attachment_id ON item_files BEGIN " +
           refresh_key("old.item_id") + refresh_key("new.item_id") + " END;";
    return out;
}

std::string recompute() {
    return fmt::format(
        "DELETE FROM listing_identities; DELETE FROM listing_totals; DELETE FROM listing_page_keys;"
        "INSERT INTO listing_identities(account_id,identity,n) SELECT account_id,{0},COUNT(*) FROM items i WHERE "
        "is_deleted=0 GROUP BY 1,2;"
        "INSERT INTO listing_totals(account_id,identities) SELECT account_id,COUNT(*) FROM listing_identities GROUP BY 1;"
        "INSERT INTO listing_page_keys(item_rowid,account_id,id,attachment_key,is_deleted,server_id,origin) SELECT "
        "i.rowid,i.account_id,i.id,{1},i.is_deleted,i.server_id,i.origin FROM items i;",
        identity("i"), kAttachmentKey);
}

}  // namespace

constexpr const char* kTriggers[] = {"listing_items_insert", "listing_items_delete", "listing_items_identity",
                                     "listing_items_key",    "listing_files_insert", "listing_files_delete",
                                     "listing_files_update"};

Result<void> ensure(db::Connection& connection) {
    // Once the triggers are in the file every writer runs them, whatever program it is, so the
    // figures only need computing when the triggers were not all there.
    std::string names;
    for (const char* name : kTriggers) names += fmt::format("{}'{}'", names.empty() ? "" : ",", name);
    auto present = LIB_TRY(db::query_int(connection, fmt::format("SELECT (SELECT COUNT(*) FROM sqlite_master WHERE "
                                                                 "type='trigger' AND name IN({}))+(SELECT COUNT(*) "
                                                                 "FROM sqlite_master WHERE type='table' AND name IN("
                                                                 "'listing_identities','{}','{}'))",
                                                                 names, kTotalsTable, kAttachmentKeysTable)));
    if (present == static_cast<std::int64_t>(std::size(kTriggers)) + 3) return {};
    std::string sql = "BEGIN IMMEDIATE;";
    for (const char* name : kTriggers) sql += fmt::format("DROP TRIGGER IF EXISTS {};", name);
    sql += tables() + triggers() + recompute() + "COMMIT;";
    if (auto r = connection.exec(sql); !r) {
        if (connection.in_transaction()) (void)connection.exec("ROLLBACK");
        return std::unexpected(r.error().message);
    }
    return {};
}

}  // namespace desktop::library::listing_support
