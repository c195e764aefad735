#include "desktop/library/items.hpp"

#include "common/json/codec.hpp"

#include <algorithm>
#include <cstring>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include "desktop/library/query_cache.hpp"
#include "desktop/library/files.hpp"
#include "desktop/library/companion.hpp"
#include "desktop/library/listing_support.hpp"
#include "desktop/library/text.hpp"

namespace desktop::library::items {

const char* const kItemColumns =
    "id, account_id, library_id, server_id, zotero_library_key, zotero_item_key, title, authors_json, year, doi, "
    "abstract_text, item_type, origin, sync_status, local_version, is_deleted, created_at, updated_at, "
    "server_updated_at, raw_zotero_json, raw_server_json";

Result<LocalItemRecord> map_item_row(const db::Statement& r) {
    LocalItemRecord i;
    i.id = LIB_TRY(r.text(0));
    i.account_id = LIB_TRY(r.text(1));
    i.library_id = LIB_TRY(r.text(2));
    i.server_id = LIB_TRY(r.optional_text(3));
    i.zotero_library_key = LIB_TRY(r.optional_text(4));
    i.zotero_item_key = LIB_TRY(r.optional_text(5));
    i.title = LIB_TRY(r.optional_text(6));
    i.authors_json = LIB_TRY(r.optional_text(7));
    i.year = LIB_TRY(r.optional_text(8));
    i.doi = LIB_TRY(r.optional_text(9));
    i.abstract_text = LIB_TRY(r.optional_text(10));
    i.item_type = LIB_TRY(r.optional_text(11));
    i.origin = LIB_TRY(r.text(12));
    i.sync_status = LIB_TRY(r.text(13));
    i.local_version = LIB_TRY(r.integer(14));
    i.is_deleted = LIB_TRY(r.integer(15)) != 0;
    i.created_at = LIB_TRY(r.optional_text(16));
    i.updated_at = LIB_TRY(r.optional_text(17));
    i.server_updated_at = LIB_TRY(r.optional_text(18));
    i.raw_zotero_json = LIB_TRY(r.optional_text(19));
    i.raw_server_json = LIB_TRY(r.optional_text(20));
    return i;
}

namespace {

// Columns that a Zotero re-import must not take from the incoming row once the stored
// row is synced with the server.
constexpr const char* kKeepServerState =
    "items.origin='zotero' AND excluded.origin='zotero' AND items.server_id IS NOT NULL AND "
    "items.sync_status='synced' AND excluded.server_id IS NULL";

std::string upsert_sql() {
    auto keep = [](const char* col) {
        return fmt::format("{0}=CASE WHEN {1} THEN items.{0} ELSE excluded.{0} END", col, kKeepServerState);
    };
    return fmt::format(
        "INSERT INTO items ({}) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19,?20,?21) "
        "ON CONFLICT(id) DO UPDATE SET account_id=excluded.account_id, library_id=excluded.library_id, {}, "
        "zotero_library_key=excluded.zotero_library_key, zotero_item_key=excluded.zotero_item_key, "
        "title=excluded.title, authors_json=excluded.authors_json, year=excluded.year, doi=excluded.doi, "
        "abstract_text=excluded.abstract_text, item_type=excluded.item_type, origin=excluded.origin, {}, "
        "local_version=excluded.local_version, is_deleted=excluded.is_deleted, created_at=excluded.created_at, "
        "updated_at=excluded.updated_at, {}, raw_zotero_json=excluded.raw_zotero_json, {}",
        kItemColumns, keep("server_id"), keep("sync_status"), keep("server_updated_at"), keep("raw_server_json"));
}

Result<void> bind_item(db::Statement& s, std::string_view account_id, const LocalItemRecord& r) {
    LIB_TRY_V(s.bind_all(r.id, account_id, r.library_id, r.server_id, r.zotero_library_key, r.zotero_item_key,
                         r.title, r.authors_json, r.year, r.doi, r.abstract_text, r.item_type, r.origin,
                         r.sync_status, r.local_version, r.is_deleted, r.created_at, r.updated_at,
                         r.server_updated_at, r.raw_zotero_json, r.raw_server_json));
    return {};
}

// A character's full lower-case form (İ gives two), from the Unicode data alone: the process
// locale plays no part, so a Turkish locale does not turn I into ı. Each character is taken on
// its own, so a word-final Σ becomes σ like any other.
void append_lower(std::string& out, UChar32 cp) {
    UChar in[2];
    int32_t in_len = 0;
    U16_APPEND_UNSAFE(in, in_len, cp);
    UChar lower[8];
    UErrorCode error = U_ZERO_ERROR;
    const int32_t n = u_strToLower(lower, 8, in, in_len, "", &error);
    const UChar* from = U_SUCCESS(error) ? lower : in;
    const int32_t length = U_SUCCESS(error) ? n : in_len;
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U16_NEXT_UNSAFE(from, i, c);
        char bytes[4];
        int32_t used = 0;
        U8_APPEND_UNSAFE(bytes, used, c);
        out.append(bytes, static_cast<std::size_t>(used));
    }
}

bool alphanumeric(UChar32 cp) {
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(cp);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace

Result<void> upsert_items_in_transaction(db::Connection& connection, std::string_view account_id,
                                         const std::vector<LocalItemRecord>& records) {
    if (records.empty()) return {};
    // The server-id index is named: without statistics the planner takes an index on account and
    // liveness instead, which visits every document of the account for each record written.
    auto find_local_sql = [](std::string_view indexed) {
        return fmt::format(
            "SELECT {} FROM items{} WHERE account_id=?1 AND server_id=?2 AND origin!='server' AND is_deleted=0 "
            "ORDER BY id LIMIT 1",
            kItemColumns, indexed);
    };
    auto pinned = connection.prepare(find_local_sql(" INDEXED BY idx_items_account_server"));
    auto find_local = pinned ? std::move(*pinned) : LIB_TRY(connection.prepare(find_local_sql("")));
    auto exists = LIB_TRY(connection.prepare("SELECT EXISTS(SELECT 1 FROM items WHERE account_id=?1 AND id=?2)"));
    auto upsert = LIB_TRY(connection.prepare(upsert_sql()));
    auto membership = LIB_TRY(connection.prepare(
        "INSERT INTO item_collections(account_id,item_id,collection_id,sync_status) VALUES (?1,?2,?3,?4) "
        "ON CONFLICT(account_id,item_id,collection_id) DO UPDATE SET sync_status=CASE WHEN "
        "excluded.sync_status='synced' THEN 'synced' ELSE item_collections.sync_status END"));

    for (const auto& record : records) {
        if (record.account_id != account_id)
            return std::unexpected(std::string("item account_id does not match request accountId"));
        const bool server = record.origin == "server";
        LocalItemRecord row = record;
        if (server) {
            find_local.reset();
            LIB_TRY_V(find_local.bind_all(account_id, record.server_id ? *record.server_id : record.id));
            if (LIB_TRY(find_local.step())) {
                LocalItemRecord local = LIB_TRY(map_item_row(find_local));
                row.id = local.id;
                row.library_id = local.library_id;
                row.origin = local.origin;
                row.sync_status = local.sync_status;
                row.zotero_library_key = local.zotero_library_key;
                row.zotero_item_key = local.zotero_item_key;
                row.raw_zotero_json = local.raw_zotero_json;
            }
        }
        exists.reset();
        LIB_TRY_V(exists.bind_all(account_id, row.id));
        LIB_TRY_V(exists.step());
        const bool existed = LIB_TRY(exists.integer(0)) != 0;

        upsert.reset();
        LIB_TRY_V(bind_item(upsert, account_id, row));
        LIB_TRY_V(upsert.run());

        if (record.library_id != kRootFolderId && (!existed || server)) {
            membership.reset();
            LIB_TRY_V(membership.bind_all(account_id, row.id, record.library_id,
                                          std::string_view(server ? "synced" : "pending")));
            LIB_TRY_V(membership.run());
        }
    }
    return {};
}

Result<void> upsert_items(db::Connection& connection, std::string_view account_id,
                          const std::vector<LocalItemRecord>& records) {
    auto gate = LIB_TRY(query_cache::lock());
    auto tx = LIB_TRY(db::Transaction::begin(connection, db::Begin::Immediate));
    LIB_TRY_V(upsert_items_in_transaction(connection, account_id, records));
    if (!records.empty()) LIB_TRY_V(query_cache::invalidate_in_transaction(connection, account_id));
    LIB_TRY_V(tx.commit());
    return {};
}

Result<std::int64_t> count_items(db::Connection& connection, std::string_view account_id) {
    auto stmt = LIB_TRY(connection.prepare("SELECT COUNT(*) FROM items WHERE account_id = ?1 AND is_deleted = 0"));
    LIB_TRY_V(stmt.bind(1, account_id));
    LIB_TRY_V(stmt.step());
    return LIB_TRY(stmt.integer(0));
}

Result<std::optional<LocalItemRecord>> get_item_by_id(db::Connection& connection, std::string_view account_id,
                                                      std::string_view item_id) {
    static const std::string sql = fmt::format("SELECT {} FROM items WHERE account_id = ?1 AND id = ?2", kItemColumns);
    auto stmt = LIB_TRY(connection.prepare_cached(sql));
    LIB_TRY_V(stmt.bind_all(account_id, item_id));
    if (!LIB_TRY(stmt.step())) return std::optional<LocalItemRecord>{};
    return LIB_TRY(map_item_row(stmt));
}

std::string normalize_doi(std::string_view doi) {
    static constexpr std::string_view prefixes[] = {"https://doi.org/", "http://doi.org/", "https://dx.doi.org/",
                                                    "http://dx.doi.org/", "doi:"};
    std::string_view s = text::trim(doi);
    for (auto prefix : prefixes) {
        while (text::starts_with(s, prefix)) s.remove_prefix(prefix.size());
    }
    return text::ascii_lower(text::trim(s));
}

std::string normalize_title(std::string_view title) {
    std::string mapped;
    mapped.reserve(title.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(title.data());
    const auto length = static_cast<int32_t>(title.size());
    for (int32_t i = 0; i < length;) {
        UChar32 cp;
        U8_NEXT(bytes, i, length, cp);
        // A byte that starts no character is neither alphabetic nor numeric.
        if (cp >= 0 && alphanumeric(cp)) append_lower(mapped, cp);
        else mapped.push_back(' ');
    }
    std::string out;
    std::size_t i = 0;
    while (i < mapped.size()) {
        while (i < mapped.size() && mapped[i] == ' ') ++i;
        std::size_t start = i;
        while (i < mapped.size() && mapped[i] != ' ') ++i;
        if (i > start) {
            if (!out.empty()) out.push_back(' ');
            out.append(mapped, start, i - start);
        }
    }
    return out;
}

Result<RemoteMatches> RemoteMatches::load(db::Connection& connection, std::string_view account_id,
                                          std::string_view library_id) {
    // Named for the same reason as the server-id index of the upsert.
    auto sql = [](std::string_view indexed) {
        return fmt::format(
            "SELECT {} FROM items{} WHERE account_id = ?1 AND library_id = ?2 AND origin = 'server' AND is_deleted = 0",
            kItemColumns, indexed);
    };
    auto pinned = connection.prepare(sql(" INDEXED BY idx_items_account_library"));
    auto stmt = pinned ? std::move(*pinned) : LIB_TRY(connection.prepare(sql("")));
    LIB_TRY_V(stmt.bind_all(account_id, library_id));
    RemoteMatches out;
    while (LIB_TRY(stmt.step())) out.candidates_.push_back(LIB_TRY(map_item_row(stmt)));
    for (std::size_t i = 0; i < out.candidates_.size(); ++i) {
        const LocalItemRecord& c = out.candidates_[i];
        if (c.doi) out.by_doi_.emplace(normalize_doi(*c.doi), i);
        if (c.title) out.by_title_.emplace(normalize_title(*c.title), i);
    }
    return out;
}

std::optional<LocalItemRecord> RemoteMatches::find(const std::optional<std::string>& doi,
                                                   const std::optional<std::string>& title,
                                                   const std::optional<std::string>& year) const {
    // A match counts only when it is the only one.
    if (doi) {
        std::string wanted = normalize_doi(*doi);
        if (!wanted.empty()) {
            auto [begin, end] = by_doi_.equal_range(wanted);
            if (begin != end && std::next(begin) == end) return candidates_[begin->second];
        }
    }
    if (title) {
        std::string wanted = normalize_title(*title);
        if (!wanted.empty()) {
            auto [begin, end] = by_title_.equal_range(wanted);
            const LocalItemRecord* match = nullptr;
            int count = 0;
            for (auto it = begin; it != end; ++it) {
                const LocalItemRecord& c = candidates_[it->second];
                if (year && (!c.year || *c.year != *year)) continue;
                match = &c;
                ++count;
            }
            if (count == 1) return *match;
        }
    }
    return std::nullopt;
}

Result<std::optional<LocalItemRecord>> find_existing_remote_item_for_zotero(
    db::Connection& connection, std::string_view account_id, std::string_view library_id,
    const std::optional<std::string>& doi, const std::optional<std::string>& title,
    const std::optional<std::string>& year) {
    return LIB_TRY(RemoteMatches::load(connection, account_id, library_id)).find(doi, title, year);
}

Result<void> delete_items_in_transaction(db::Connection& connection, std::string_view account_id,
                                         const std::vector<std::string>& ids) {
    if (ids.empty()) return {};
    // Each alternative of "this id or this server id" is its own index probe: asked as one OR,
    // the planner walks every document (and file) of the account for each id deleted.
    constexpr const char* kDocuments =
        "SELECT id FROM items WHERE id=?2 AND account_id=?1 UNION ALL SELECT id FROM items INDEXED BY "
        "idx_items_account_server WHERE account_id=?1 AND server_id=?2";
    auto files = LIB_TRY(connection.prepare(fmt::format(
        "DELETE FROM item_files WHERE rowid IN(SELECT rowid FROM item_files WHERE id=?2 AND account_id=?1 UNION ALL "
        "SELECT rowid FROM item_files WHERE account_id=?1 AND remote_attachment_id=?2 UNION ALL SELECT rowid FROM "
        "item_files WHERE account_id=?1 AND item_id IN({}))",
        kDocuments)));
    auto memberships = LIB_TRY(connection.prepare(
        fmt::format("DELETE FROM item_collections WHERE account_id=?1 AND item_id IN({})", kDocuments)));
    auto rows = LIB_TRY(connection.prepare(
        "DELETE FROM items WHERE rowid IN(SELECT rowid FROM items WHERE id=?2 AND account_id=?1 UNION ALL SELECT rowid "
        "FROM items INDEXED BY idx_items_account_server WHERE account_id=?1 AND server_id=?2)"));
    for (const auto& id : ids) {
        for (auto* stmt : {&files, &memberships, &rows}) {
            stmt->reset();
            LIB_TRY_V(stmt->bind_all(account_id, id));
            LIB_TRY_V(stmt->run());
        }
    }
    return {};
}

Result<void> mark_items_deleted(db::Connection& connection, std::string_view account_id,
                                const std::vector<std::string>& ids) {
    auto gate = LIB_TRY(query_cache::lock());
    auto tx = LIB_TRY(db::Transaction::begin(connection, db::Begin::Deferred));
    std::int64_t before = connection.total_changes();
    LIB_TRY_V(delete_items_in_transaction(connection, account_id, ids));
    if (connection.total_changes() != before)
        LIB_TRY_V(query_cache::invalidate_in_transaction(connection, account_id));
    LIB_TRY_V(tx.commit());
    return {};
}

Result<std::vector<std::string>> resolve_remote_item_ids(db::Connection& connection, std::string_view account_id,
                                                         const std::vector<std::string>& ids) {
    if (ids.empty()) return std::vector<std::string>{};
    std::string marks;
    for (std::size_t i = 0; i < ids.size(); ++i) marks += fmt::format("{}?{}", i ? "," : "", i + 2);
    std::set<std::string> out;
    const std::string queries[] = {
        fmt::format("SELECT server_id FROM items WHERE account_id = ?1 AND server_id IS NOT NULL AND id IN ({})",
                    marks),
        fmt::format("SELECT remote_attachment_id FROM item_files WHERE account_id = ?1 AND remote_attachment_id IS "
                    "NOT NULL AND (id IN ({0}) OR item_id IN ({0}))",
                    marks),
    };
    for (const auto& sql : queries) {
        auto stmt = LIB_TRY(connection.prepare(sql));
        LIB_TRY_V(stmt.bind(1, account_id));
        for (std::size_t i = 0; i < ids.size(); ++i) LIB_TRY_V(stmt.bind(static_cast<int>(i + 2), ids[i]));
        while (LIB_TRY(stmt.step())) out.insert(LIB_TRY(stmt.text(0)));
    }
    return std::vector<std::string>(out.begin(), out.end());
}

// ---- listing ----
//
// The listing shows one row per document identity (the server id, or the local id when the
// server id is empty): per identity the non-server row before the server row, then the
// smallest id. The literal form ranks the whole scope with a window function for each of the
// page, the total and the pending flag. The kept form reads the companion's figures
// (listing_support.hpp): the whole library is read in sort order from an index of its rows and
// the page stops after its last row, a row is its identity's listed row unless it is one of the
// few hidden rows, and a folder's scope is read from its member identities. Only the page's
// own rows are read from the account file.

namespace {

constexpr const char* kIdentity = "COALESCE(NULLIF(i.server_id,''),i.id)";

std::string literal_sort(const std::optional<std::string>& sort_by) {
    const std::string key = sort_by.value_or("");
    if (key == "year" || key == "publish_date") return "year";
    if (key == "title") return "title COLLATE NOCASE";
    if (key == "authors") return "authors_json COLLATE NOCASE";
    if (key == "updated_at") return "updated_at";
    if (key == "attachment_count") {
        constexpr const char* server = "(CASE WHEN json_valid(raw_server_json) THEN raw_server_json ELSE '{}' END)";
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

// The scope, with one row per document identity. The root needs no membership test, so it gets
// a statement of its own that the planner can run as a plain scan.
std::string literal_scope(bool root) {
    std::string scope =
        root ? std::string()
             : fmt::format(
                   " AND {} IN (SELECT COALESCE(NULLIF(member.server_id,''),member.id) FROM item_collections m JOIN "
                   "items member ON member.id=m.item_id AND member.account_id=m.account_id WHERE m.account_id=?1 "
                   "AND member.is_deleted=0 AND (m.collection_id=?2 OR m.collection_id IN (SELECT id FROM "
                   "libraries WHERE account_id=?1 AND server_id=?2)))",
                   kIdentity);
    return fmt::format(
        "WITH ranked AS (SELECT i.id, i.account_id, i.library_id, i.server_id, i.zotero_library_key, "
        "i.zotero_item_key, i.title, i.authors_json, i.year, i.doi, i.abstract_text, i.item_type, i.origin, "
        "i.sync_status, i.local_version, i.is_deleted, i.created_at, i.updated_at, i.server_updated_at, "
        "i.raw_zotero_json, i.raw_server_json, ROW_NUMBER() OVER (PARTITION BY {0} ORDER BY CASE WHEN "
        "i.origin='server' THEN 1 ELSE 0 END,i.id) AS identity_rank FROM items i WHERE i.account_id=?1 AND "
        "i.is_deleted=0{1}), canonical AS (SELECT * FROM ranked WHERE identity_rank=1)",
        kIdentity, scope);
}

constexpr const char* kLiteralFilter =
    " WHERE (?3='' OR instr(lower(COALESCE(title,'')||' '||COALESCE(authors_json,'')||' '||COALESCE(year,'')),"
    "lower(?3))>0) AND (?4 IS NULL OR server_id IN (SELECT value FROM json_each(?4)))";

struct Arguments {
    std::int64_t size = 0, offset = 0;
    bool ascending = false;
    const char* direction = "DESC";
    std::string q;
    std::optional<std::string> ids_json;
    bool root = false;
};

Arguments arguments(std::string_view library_id, std::uint32_t page, std::uint32_t page_size,
                    const std::optional<std::string>& query, const std::optional<std::string>& sort_order,
                    const std::optional<std::vector<std::string>>& server_item_ids) {
    Arguments a;
    a.size = page_size == 0 ? 1 : std::min<std::int64_t>(page_size, 1000);
    a.offset = (static_cast<std::int64_t>(page == 0 ? 1 : page) - 1) * a.size;
    a.ascending = sort_order && *sort_order == "asc";
    a.direction = a.ascending ? "ASC" : "DESC";
    a.q = std::string(query ? text::trim(*query) : std::string_view());
    // Our own writer keeps the ids' bytes as given and never throws.
    if (server_item_ids) a.ids_json = common::json::to_text(*server_item_ids);
    a.root = library_id == kRootFolderId;
    return a;
}

// The folder, by its local or its server id, and its member identities, read from the
// companion's members of each folder.
constexpr const char* kFolderScopeCte =
    "WITH folders(id) AS (SELECT ?2 UNION SELECT id FROM libraries WHERE account_id=?1 AND server_id=?2), "
    "scope(identity) AS (SELECT DISTINCT f.identity FROM folders d CROSS JOIN support.ls_folder_members f WHERE "
    "f.account_id=?1 AND f.collection_id=d.id) ";

// A folder's page is found either by sorting its members or by walking the whole library's
// sort index and keeping the members, which reads about (offset + size) × library / folder
// index entries, each far cheaper than sorting a member (whose key is read from its row).
// The walk is taken when it reads fewer than this many entries per member.
constexpr std::int64_t kFolderWalkEntriesPerMember = 8;

// The test of the text query: `instr(lower(COALESCE(title,'')||' '||COALESCE(authors_json,'')||' '||
// COALESCE(year,'')),lower(?3))>0`, without building two new strings per row. SQLite's lower()
// folds ASCII letters only, and instr() tries only positions where a character starts.
constexpr const char* kTextMatchFunction = "listing_text_match";

void text_match(sqlite3_context* context, int, sqlite3_value** argv) {
    thread_local std::string haystack;
    haystack.clear();
    for (int k = 1; k <= 3; ++k) {
        if (k > 1) haystack.push_back(' ');
        const auto* text = sqlite3_value_text(argv[k]);
        if (text) haystack.append(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_value_bytes(argv[k])));
    }
    for (char& c : haystack)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    const auto* needle_text = sqlite3_value_text(argv[0]);
    const std::string_view needle(needle_text ? reinterpret_cast<const char*>(needle_text) : "",
                                  needle_text ? static_cast<std::size_t>(sqlite3_value_bytes(argv[0])) : 0);
    bool found = needle.empty();
    for (std::size_t at = haystack.find(needle); !found && at != std::string::npos; at = haystack.find(needle, at + 1))
        found = at == 0 || (static_cast<unsigned char>(haystack[at]) & 0xC0) != 0x80;
    sqlite3_result_int(context, found ? 1 : 0);
}

// Installed once per connection: SQLite refuses to replace a function while any statement
// of the connection is running, which the caller's own statements may be. `probe` calls it.
Result<void> install_function(db::Connection& connection, const char* name, int arguments, int flags,
                              void (*body)(sqlite3_context*, int, sqlite3_value**), const std::string& probe) {
    if (connection.prepare(probe)) return {};
    int rc = sqlite3_create_function_v2(connection.handle(), name, arguments, SQLITE_UTF8 | flags, nullptr, body,
                                        nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(std::string(sqlite3_errmsg(connection.handle())));
    return {};
}

Result<void> install_text_match(db::Connection& connection) {
    return install_function(connection, kTextMatchFunction, 4, SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, text_match,
                            fmt::format("SELECT {}('','','','')", kTextMatchFunction));
}

// The listed-row test of a page walk: true unless the row id is one of the account's hidden
// rows, which the call reads once into a sorted list and hands to its statement as a pointer.
// The walk to a deep page tests every row it skips, and a probe of the hidden rows' table
// costs several times the walk itself.
constexpr const char* kListedFunction = "listing_listed";
constexpr const char* kHiddenRowsPointer = "quillary_listing_hidden_rows";

void listed_row(sqlite3_context* context, int, sqlite3_value** argv) {
    const auto* hidden = static_cast<const std::vector<std::int64_t>*>(sqlite3_value_pointer(argv[0], kHiddenRowsPointer));
    if (!hidden) {
        sqlite3_result_error(context, "listing_listed: no hidden rows given", -1);
        return;
    }
    sqlite3_result_int(context, std::binary_search(hidden->begin(), hidden->end(), sqlite3_value_int64(argv[1])) ? 0 : 1);
}

Result<void> install_listed(db::Connection& connection) {
    return install_function(connection, kListedFunction, 2, SQLITE_DIRECTONLY, listed_row,
                            fmt::format("SELECT {}(NULL,0)", kListedFunction));
}

std::size_t character_count(std::string_view text) {
    std::size_t n = 0;
    for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

// True when the file holds documents of no other account.
bool is_only_account(db::Connection& connection, std::string_view account_id) {
    auto s = connection.prepare(
        "SELECT NOT EXISTS(SELECT 1 FROM items WHERE account_id<?1) AND NOT EXISTS(SELECT 1 FROM items WHERE "
        "account_id>?1)");
    if (!s || !s->bind(1, account_id) || !s->step()) return false;
    auto only = s->integer(0);
    return only && *only != 0;
}

struct SortSpec {
    std::string expression;  // over the rows `i` of the companion
    std::string outer;       // the same order over the page, read from the account file's rows `i`
    const char* index;       // the index in the default order
    const char* asc_index;   // the one in ascending order
};

SortSpec sort_spec(const std::optional<std::string>& sort_by, const char* direction) {
    const std::string key = sort_by.value_or("");
    auto by_column = [&](std::string expression, const char* index, const char* asc_index) {
        return SortSpec{expression, fmt::format("{} {},i.id ASC", expression, direction), index, asc_index};
    };
    if (key == "year" || key == "publish_date") return by_column("i.year", "ls_rows_year_desc", "ls_rows_year_asc");
    if (key == "title") return by_column("i.title COLLATE NOCASE", "ls_rows_title_desc", "ls_rows_title_asc");
    if (key == "authors")
        return by_column("i.authors_json COLLATE NOCASE", "ls_rows_authors_desc", "ls_rows_authors_asc");
    if (key == "updated_at") return by_column("i.updated_at", "ls_rows_updated_desc", "ls_rows_updated_asc");
    // The attachment count is kept with each row; the page carries it out of the walk.
    if (key == "attachment_count")
        return SortSpec{"i.attachment_key", fmt::format("p.page_key {},p.page_id ASC", direction),
                        listing_support::kAttachmentDescIndex, listing_support::kAttachmentAscIndex};
    return by_column("i.created_at", "ls_rows_created_desc", "ls_rows_created_asc");
}

// Binds ?1..?6 as far as the statement uses them.
Result<void> bind_listing(db::Statement& s, std::string_view account_id, std::string_view library_id,
                          const Arguments& a) {
    const int used = sqlite3_bind_parameter_count(s.handle());
    if (used >= 1) LIB_TRY_V(s.bind(1, account_id));
    if (used >= 2) LIB_TRY_V(s.bind(2, library_id));
    if (used >= 3) LIB_TRY_V(s.bind(3, std::string_view(a.q)));
    if (used >= 4) LIB_TRY_V(s.bind(4, a.ids_json));
    if (used >= 5) LIB_TRY_V(s.bind(5, a.size));
    if (used >= 6) LIB_TRY_V(s.bind(6, a.offset));
    return {};
}

Result<LocalItemsPageOutput> literal_page(db::Connection& connection, std::string_view account_id,
                                          std::string_view library_id, const Arguments& a,
                                          const std::optional<std::string>& sort_by) {
    const std::string cte = literal_scope(a.root);
    LocalItemsPageOutput out;
    {
        auto stmt = LIB_TRY(connection.prepare(fmt::format("{} SELECT {} FROM canonical {} ORDER BY {} {},id ASC "
                                                           "LIMIT ?5 OFFSET ?6",
                                                           cte, kItemColumns, kLiteralFilter, literal_sort(sort_by),
                                                           a.direction)));
        LIB_TRY_V(bind_listing(stmt, account_id, library_id, a));
        while (LIB_TRY(stmt.step())) out.items.push_back(LIB_TRY(map_item_row(stmt)));
    }
    {
        auto stmt = LIB_TRY(connection.prepare(fmt::format("{} SELECT COUNT(*) FROM canonical {}", cte, kLiteralFilter)));
        LIB_TRY_V(bind_listing(stmt, account_id, library_id, a));
        LIB_TRY_V(stmt.step());
        out.total = LIB_TRY(stmt.integer(0));
    }
    {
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
    LIB_TRY_V(complete_items_page(connection, account_id, library_id, out));
    return out;
}

Result<LocalItemsPageOutput> kept_page(db::Connection& connection, std::string_view account_id,
                                       std::string_view library_id, const Arguments& a,
                                       const std::optional<std::string>& sort_by) {
    const bool root = a.root;
    const auto& ids_json = a.ids_json;
    const std::string& q = a.q;
    const std::int64_t size = a.size, offset = a.offset;
    const SortSpec sort = sort_spec(sort_by, a.direction);
    const std::string with = root ? std::string() : std::string(kFolderScopeCte);
    const std::string hidden_rows = "SELECT item_rowid FROM support.ls_hidden WHERE account_id=?1";
    // The test for a row being its identity's listed row, as a subquery.
    const std::string listed = fmt::format("i.rowid NOT IN ({})", hidden_rows);
    // Set when a folder's page walks the whole library's sort index, keeping its members.
    bool folder_walk = false;
    auto scope_rows = [&](std::string_view source) {
        if (folder_walk)
            return fmt::format(
                "FROM support.ls_rows i{} WHERE i.account_id=?1 AND i.is_deleted=0 AND EXISTS(SELECT 1 FROM "
                "support.ls_folder_members f WHERE f.account_id=?1 AND f.identity=i.identity AND f.collection_id IN "
                "folders)",
                source);
        return root ? fmt::format("FROM support.ls_rows i{} WHERE i.account_id=?1 AND i.is_deleted=0", source)
                    : fmt::format("FROM scope s CROSS JOIN support.ls_rows i{} WHERE i.account_id=?1 AND "
                                  "i.is_deleted=0 AND i.identity=s.identity",
                                  source);
    };
    std::string filter;
    if (!q.empty()) {
        LIB_TRY_V(install_text_match(connection));
        filter += fmt::format(" AND {}(lower(?3),i.title,i.authors_json,i.year)", kTextMatchFunction);
    }
    if (ids_json) filter += " AND i.server_id IN (SELECT value FROM json_each(?4))";

    // The account's hidden rows, for the listed-row test of a text query's matches and of a page
    // walk.
    std::vector<std::int64_t> hidden;
    const bool hidden_list = install_listed(connection).has_value();
    if (hidden_list) {
        auto rows = LIB_TRY(connection.prepare(hidden_rows));
        LIB_TRY_V(rows.bind(1, account_id));
        while (LIB_TRY(rows.step())) hidden.push_back(LIB_TRY(rows.integer(0)));
        std::sort(hidden.begin(), hidden.end());
    }
    auto bind_hidden = [&](db::Statement& st) -> Result<void> {
        if (hidden_list && sqlite3_bind_parameter_count(st.handle()) >= 8 &&
            sqlite3_bind_pointer(st.handle(), 8, &hidden, kHiddenRowsPointer, nullptr) != SQLITE_OK)
            return std::unexpected(std::string(sqlite3_errmsg(connection.handle())));
        return {};
    };
    const std::string canonical = hidden_list ? fmt::format("{}(?8,i.rowid)", kListedFunction) : listed;

    LocalItemsPageOutput out;
    std::optional<std::string> matching_rows;  // JSON array of row ids, for the text query
    std::int64_t library_identities = 0;       // for a folder's or a text query's page
    {
        std::optional<db::Statement> stmt;
        bool counted_matches = false;
        if (root && filter.empty()) {
            // The number of identities of the account is kept.
            stmt.emplace(LIB_TRY(connection.prepare(
                "SELECT COALESCE((SELECT identities FROM support.ls_totals WHERE account_id=?1),0)")));
        } else if (!root && filter.empty()) {
            // A folder addressed by its server id may stand for more than one collection; only
            // then are the identities of the collections counted together.
            stmt.emplace(LIB_TRY(connection.prepare(fmt::format(
                "{0}SELECT CASE WHEN (SELECT COUNT(*) FROM folders d CROSS JOIN support.ls_folder_totals t WHERE "
                "t.account_id=?1 AND t.collection_id=d.id AND t.identities>0)<=1 THEN (SELECT "
                "COALESCE(SUM(t.identities),0) FROM folders d CROSS JOIN support.ls_folder_totals t WHERE "
                "t.account_id=?1 AND t.collection_id=d.id) ELSE (SELECT COUNT(*) FROM scope) END,"
                "COALESCE((SELECT identities FROM support.ls_totals WHERE account_id=?1),0)",
                with))));
        } else if (root && !ids_json && character_count(q) >= 3) {
            // A text of three or more characters is looked up in the trigram index of the live
            // documents' folded text: as one phrase of the index it finds exactly the documents
            // whose text holds it, without reading them. Only a file that holds other accounts
            // too reads each match's account. The same pass names the matching rows: when they
            // are few, the page is sorted from them rather than found by walking a sort index.
            const bool other_accounts = !is_only_account(connection, account_id);
            const std::string phrase = "'\"'||replace(lower(?3),'\"','\"\"')||'\"'";
            const std::string identities = "(SELECT identities FROM support.ls_totals WHERE account_id=?1)";
            const std::string row = other_accounts ? "i.rowid" : "ls_text.rowid";
            const std::string listed_match =
                hidden_list ? fmt::format("{}(?8,{})", kListedFunction, row)
                            : fmt::format("{} NOT IN ({})", row, hidden_rows);
            stmt.emplace(LIB_TRY(connection.prepare(
                other_accounts
                    ? fmt::format("SELECT COUNT(*),json_group_array(i.rowid),{1} FROM support.ls_text CROSS JOIN "
                                  "support.ls_rows i ON i.rowid=ls_text.rowid WHERE ls_text MATCH {0} AND "
                                  "i.account_id=?1 AND {2}",
                                  phrase, identities, listed_match)
                    : fmt::format("SELECT COUNT(*),json_group_array(ls_text.rowid),{1} FROM support.ls_text WHERE "
                                  "ls_text MATCH {0} AND {2}",
                                  phrase, identities, listed_match))));
            counted_matches = true;
        } else if (root && !q.empty() && !ids_json) {
            // A shorter text: the title index holds what the query tests.
            stmt.emplace(LIB_TRY(connection.prepare(fmt::format(
                "SELECT COUNT(*),json_group_array(i.rowid),(SELECT identities FROM support.ls_totals WHERE "
                "account_id=?1) FROM support.ls_rows i INDEXED BY ls_rows_title_desc WHERE i.account_id=?1 AND "
                "i.is_deleted=0{} AND {}",
                filter, canonical))));
            counted_matches = true;
        } else {
            stmt.emplace(LIB_TRY(connection.prepare(
                fmt::format("{}SELECT COUNT(*) {}{} AND {}", with, scope_rows(""), filter, canonical))));
        }
        LIB_TRY_V(bind_listing(*stmt, account_id, library_id, a));
        LIB_TRY_V(bind_hidden(*stmt));
        LIB_TRY_V(stmt->step());
        out.total = LIB_TRY(stmt->integer(0));
        if (counted_matches) {
            matching_rows = LIB_TRY(stmt->text(1));
            library_identities = LIB_TRY(stmt->optional_integer(2)).value_or(0);
        } else if (!root && filter.empty()) {
            library_identities = LIB_TRY(stmt->integer(1));
        }
    }
    folder_walk = !root && filter.empty() && out.total > 0 &&
                  out.total * out.total * kFolderWalkEntriesPerMember >= library_identities * (offset + size);
    {
        // Walking the sort index reads about (offset + size) × library / matches rows to find the
        // page, sorting the matches reads each match once: the matches are sorted when they are
        // fewer than the rows the walk would read.
        const bool few_matches = matching_rows && (out.total <= (offset + size) * 8 ||
                                                   out.total * out.total <= library_identities * (offset + size));
        std::string page_filter = filter;
        if (few_matches) page_filter += " AND i.rowid IN (SELECT value FROM json_each(?7))";
        // The page's rows are chosen by their row ids alone and read from the account file
        // afterwards, in the page's order.
        auto page_sql = [&](std::string_view source) {
            return fmt::format(
                "{0}SELECT {1} FROM (SELECT i.rowid AS page_rowid,{5} AS page_key,i.id AS page_id {2}{3} AND {4} "
                "ORDER BY {5} {6},i.id ASC LIMIT ?5 OFFSET ?6) p CROSS JOIN main.items i ON i.rowid=p.page_rowid "
                "ORDER BY {7}",
                with, kItemColumns, scope_rows(source), page_filter, canonical, sort.expression, a.direction,
                sort.outer);
        };
        std::optional<db::Statement> stmt;
        if (few_matches) {
            stmt.emplace(LIB_TRY(connection.prepare(page_sql(""))));
        } else if ((root && !ids_json) || folder_walk) {
            // The whole library is walked in sort order and the walk ends with the page. The
            // index is named: the planner would rather sort a full scan once statistics show
            // that every row is the account's. Ascending, the index in that order: the default
            // one walked backwards gives ties in the wrong order, which the walk would then sort.
            stmt.emplace(LIB_TRY(
                connection.prepare(page_sql(fmt::format(" INDEXED BY {}", a.ascending ? sort.asc_index : sort.index)))));
        } else if (!root) {
            // A folder's rows found by their identities: left to itself, the planner walks a sort
            // index (which holds every row) once per member.
            stmt.emplace(LIB_TRY(
                connection.prepare(page_sql(fmt::format(" INDEXED BY {}", listing_support::kIdentityIndex)))));
        } else {
            stmt.emplace(LIB_TRY(connection.prepare(page_sql(""))));
        }
        LIB_TRY_V(bind_listing(*stmt, account_id, library_id, a));
        if (few_matches && sqlite3_bind_parameter_count(stmt->handle()) >= 7) LIB_TRY_V(stmt->bind(7, *matching_rows));
        LIB_TRY_V(bind_hidden(*stmt));
        while (LIB_TRY(stmt->step())) out.items.push_back(LIB_TRY(map_item_row(*stmt)));
    }
    {
        // A canonical row of the scope that has no server id or is not synced, or a membership
        // change not yet sent of a canonical row (by its own id; in the folder, or anywhere for
        // the root). A row whose membership is in the folder is in the folder's scope. The root
        // reads the few unsent rows from their index, a folder its members by identity.
        folder_walk = false;
        const char* memberships = root ? "" : " AND m.collection_id IN folders";
        auto stmt = LIB_TRY(connection.prepare(fmt::format(
            "{0}SELECT EXISTS(SELECT 1 {1} AND i.unsent=1 AND {2}) OR EXISTS(SELECT 1 FROM support.ls_unsent m WHERE "
            "m.account_id=?1{3} AND EXISTS(SELECT 1 FROM main.items i WHERE i.id=m.item_id AND i.account_id=?1 AND "
            "i.is_deleted=0 AND {2}))",
            with,
            scope_rows(fmt::format(" INDEXED BY {}",
                                   root ? listing_support::kUnsentIndex : listing_support::kIdentityIndex)),
            listed, memberships)));
        LIB_TRY_V(bind_listing(stmt, account_id, library_id, a));
        LIB_TRY_V(stmt.step());
        out.has_pending_changes = LIB_TRY(stmt.integer(0)) != 0;
    }
    LIB_TRY_V(complete_items_page(connection, account_id, library_id, out));
    return out;
}

}  // namespace

Result<LocalItemsPageOutput> list_items_page_with_query(
    db::Connection& connection, std::string_view account_id, std::string_view library_id, std::uint32_t page,
    std::uint32_t page_size, const std::optional<std::string>& query, const std::optional<std::string>& sort_by,
    const std::optional<std::string>& sort_order, const std::optional<std::vector<std::string>>& server_item_ids) {
    const Arguments a = arguments(library_id, page, page_size, query, sort_order, server_item_ids);
    // The companion's figures only while they describe the account file this read sees.
    if (LIB_TRY(companion::current_in_transaction(connection)))
        return kept_page(connection, account_id, library_id, a, sort_by);
    return literal_page(connection, account_id, library_id, a, sort_by);
}

Result<LocalItemsPageOutput> list_items_page_literal(
    db::Connection& connection, std::string_view account_id, std::string_view library_id, std::uint32_t page,
    std::uint32_t page_size, const std::optional<std::string>& query, const std::optional<std::string>& sort_by,
    const std::optional<std::string>& sort_order, const std::optional<std::vector<std::string>>& server_item_ids) {
    return literal_page(connection, account_id, library_id,
                        arguments(library_id, page, page_size, query, sort_order, server_item_ids), sort_by);
}

Result<void> complete_items_page(db::Connection& connection, std::string_view account_id,
                                 std::string_view library_id, LocalItemsPageOutput& out) {
    if (library_id != kRootFolderId) {
        auto stmt = LIB_TRY(connection.prepare(
            "SELECT CASE WHEN origin='server' THEN COALESCE(server_id,id) ELSE server_id END, origin!='server' AND "
            "server_id IS NULL FROM libraries WHERE account_id=?1 AND (id=?2 OR server_id=?2) ORDER BY CASE WHEN "
            "id=?2 THEN 0 ELSE 1 END LIMIT 1"));
        LIB_TRY_V(stmt.bind_all(account_id, library_id));
        if (LIB_TRY(stmt.step())) {
            out.server_library_id = LIB_TRY(stmt.optional_text(0));
            out.local_only_scope = LIB_TRY(stmt.integer(1)) != 0;
        } else {
            out.server_library_id = std::string(library_id);
            out.local_only_scope = false;
        }
    }
    if (!out.items.empty()) {
        std::vector<std::string> ids;
        ids.reserve(out.items.size());
        for (const auto& item : out.items) ids.push_back(item.id);
        out.files = LIB_TRY(files::list_files_by_item_ids(connection, account_id, ids));
    }
    out.cache_revision = 0;
    return {};
}

}  // namespace desktop::library::items
