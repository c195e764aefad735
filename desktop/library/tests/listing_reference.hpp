/*
 * Builds one page of a folder's documents, the total across pages and the pending flag, using
 * three SQL statements over one shared table expression. scope_cte picks the rows in the folder
 * and keeps one per identity. kFilter then narrows the page and the count but not the flag. The
 * caller's text reaches SQLite only through bound parameters ?1 to ?6, while sort key and
 * direction are chosen from fixed strings.
 */
#pragma once
// The listing written the plain way: one window function over the scope, recomputed for the
// page, the count and the pending flag. Slow on large libraries, obviously faithful to the
// rules, so the fast listing is checked against it on random libraries.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop/library/files.hpp"
#include "desktop/library/items.hpp"
#include "desktop/library/text.hpp"

namespace desktop::library::items::reference {

namespace detail {

// An empty server_id counts as missing, so the row id stands in: server_id 'S' with id 'a' gives
// 'S', and server_id '' gives 'a'. The text uses the alias i, so the query around it must name
// items as i.
constexpr const char* kIdentity = "COALESCE(NULLIF(i.server_id,''),i.id)";

// An absent or unknown key falls through to created_at, and the key itself never enters the SQL.
inline std::string sort_expression(const std::optional<std::string>& sort_by) {
    const std::string key = sort_by.value_or("");
    if (key == "year" || key == "publish_date") return "year";
    if (key == "title") return "title COLLATE NOCASE";
    if (key == "authors") return "authors_json COLLATE NOCASE";
    if (key == "updated_at") return "updated_at";
    if (key == "attachment_count") {
        // json_valid yields NULL for a NULL column, so both missing and malformed JSON end up as
        // '{}' and json_extract cannot raise an error.
        constexpr const char* server = "(CASE WHEN json_valid(raw_server_json) THEN raw_server_json ELSE '{}' END)";
        // Takes the larger of the server's own count and children plus local files not among them:
        // a count of 2, three children and one extra file give MAX(2, 3+1) = 4. The IS NOT NULL
        // filter matters because NOT IN over a list holding NULL is never true, which would drop
        // the extra files.
        return fmt::format(
            "MAX(COALESCE(json_extract({0},'$.attachment_count'),0), COALESCE(json_array_length({0},'$.children'),0) "
            "+ (SELECT COUNT(*) FROM item_files f WHERE f.account_id=canonical.account_id AND "
            "f.item_id=canonical.id AND COALESCE(f.remote_attachment_id,f.id) NOT IN (SELECT "
            "json_extract(c.value,'$.id') FROM json_each({0},'$.children') c WHERE json_extract(c.value,'$.id') IS "
            "NOT NULL)))",
            server);
    }
    return "created_at";
}

// The scope, with one row per document identity: per identity a non-server row before a
// server row, then the smallest id. The root needs no membership test, so it gets a
// statement of its own that the planner can run as a plain scan.
inline std::string scope_cte(bool root) {
    // Membership is compared by identity, not row id, so a membership held by any live twin brings
    // the document in. ?2 may be a folder's local id or its server id.
    std::string scope =
        root ? std::string()
             : fmt::format(
                   " AND {} IN (SELECT COALESCE(NULLIF(member.server_id,''),member.id) FROM item_collections m JOIN "
                   "items member ON member.id=m.item_id AND member.account_id=m.account_id WHERE m.account_id=?1 "
                   "AND member.is_deleted=0 AND (m.collection_id=?2 OR m.collection_id IN (SELECT id FROM "
                   "libraries WHERE account_id=?1 AND server_id=?2)))",
                   kIdentity);
    // Deleted rows are removed before ranking, so a deleted row cannot take rank 1 and hide a live
    // twin.
    return fmt::format(
        "WITH ranked AS (SELECT i.id, i.account_id, i.library_id, i.server_id, i.zotero_library_key, "
        "i.zotero_item_key, i.title, i.authors_json, i.year, i.doi, i.abstract_text, i.item_type, i.origin, "
        "i.sync_status, i.local_version, i.is_deleted, i.created_at, i.updated_at, i.server_updated_at, "
        "i.raw_zotero_json, i.raw_server_json, ROW_NUMBER() OVER (PARTITION BY {0} ORDER BY CASE WHEN "
        "i.origin='server' THEN 1 ELSE 0 END,i.id) AS identity_rank FROM items i WHERE i.account_id=?1 AND "
        "i.is_deleted=0{1}), canonical AS (SELECT * FROM ranked WHERE identity_rank=1)",
        kIdentity, scope);
}

// An empty ?3 or a NULL ?4 switches its test off, while an empty JSON array matches nothing. instr
// treats % and _ as plain characters, and COALESCE keeps one NULL column from making the whole
// text NULL.
constexpr const char* kFilter =
    " WHERE (?3='' OR instr(lower(COALESCE(title,'')||' '||COALESCE(authors_json,'')||' '||COALESCE(year,'')),"
    "lower(?3))>0) AND (?4 IS NULL OR server_id IN (SELECT value FROM json_each(?4)))";

}  // namespace detail
using namespace detail;

inline Result<LocalItemsPageOutput> list_items_page_with_query(
    db::Connection& connection, std::string_view account_id, std::string_view library_id, std::uint32_t page,
    std::uint32_t page_size, const std::optional<std::string>& query, const std::optional<std::string>& sort_by,
    const std::optional<std::string>& sort_order, const std::optional<std::vector<std::string>>& server_item_ids) {
    const std::int64_t size = page_size == 0 ? 1 : std::min<std::int64_t>(page_size, 1000);
    // Pages count from 1 and page 0 reads as page 1. Page 3 of size 50 skips 100 rows; the
    // widening to 64 bits comes before the multiplication so large pages do not wrap.
    const std::int64_t offset = (static_cast<std::int64_t>(page == 0 ? 1 : page) - 1) * size;
    const std::string direction = sort_order && *sort_order == "asc" ? "ASC" : "DESC";
    const std::string q(query ? text::trim(*query) : std::string_view());
    std::optional<std::string> ids_json;
    if (server_item_ids) {
        try {
            // dump throws on invalid UTF-8, which becomes an ordinary error result here.
            ids_json = nlohmann::json(*server_item_ids).dump();
        } catch (const std::exception& e) {
            return std::unexpected(std::string(e.what()));
        }
    }
    const bool root = library_id == kRootFolderId;
    const std::string cte = scope_cte(root);

    auto bind_common = [&](db::Statement& s) -> Result<void> {
        LIB_TRY_V(s.bind_all(account_id, library_id, q, ids_json));
        return {};
    };

    LocalItemsPageOutput out;
    {
        // Rows with equal sort keys fall back to ascending id in both directions, so neighbouring
        // pages split ties the same way.
        auto stmt = LIB_TRY(connection.prepare(fmt::format("{} SELECT {} FROM canonical {} ORDER BY {} {},id ASC "
                                                           "LIMIT ?5 OFFSET ?6",
                                                           cte, kItemColumns, kFilter, sort_expression(sort_by),
                                                           direction)));
        LIB_TRY_V(bind_common(stmt));
        LIB_TRY_V(stmt.bind(5, size));
        LIB_TRY_V(stmt.bind(6, offset));
        while (LIB_TRY(stmt.step())) out.items.push_back(LIB_TRY(map_item_row(stmt)));
    }
    {
        auto stmt = LIB_TRY(connection.prepare(fmt::format("{} SELECT COUNT(*) FROM canonical {}", cte, kFilter)));
        LIB_TRY_V(bind_common(stmt));
        LIB_TRY_V(stmt.step());
        out.total = LIB_TRY(stmt.integer(0));
    }
    {
        // Pending means no server id, an unsynced row, or an unsynced membership in this folder;
        // at the root a membership in any folder counts. Search text and the id list play no part.
        auto stmt = LIB_TRY(connection.prepare(fmt::format(
            "{} SELECT EXISTS(SELECT 1 FROM canonical i WHERE NULLIF(i.server_id,'') IS NULL OR "
            "i.sync_status!='synced' OR EXISTS(SELECT 1 FROM item_collections m WHERE m.account_id=?1 AND "
            "m.item_id=i.id AND m.sync_status!='synced' AND (?2='__root__' OR m.collection_id=?2 OR m.collection_id "
            "IN(SELECT id FROM libraries WHERE account_id=?1 AND server_id=?2))))",
            cte)));
        LIB_TRY_V(stmt.bind_all(account_id, library_id));
        LIB_TRY_V(stmt.step());
        out.has_pending_changes = LIB_TRY(stmt.integer(0)) != 0;
    }
    // The scope identity and the page's files are not part of the ranking under test.
    LIB_TRY_V(complete_items_page(connection, account_id, library_id, out));
    return out;
}

}  // namespace desktop::library::items::reference
