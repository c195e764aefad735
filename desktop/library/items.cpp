#include "desktop/library/items.hpp"

#include <clocale>
#include <cwctype>
#include <locale.h>
#include <algorithm>
#include <cstring>
#include <set>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop/library/query_cache.hpp"
#include "desktop/library/files.hpp"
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

locale_t utf8_locale() {
    static locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        if (!l) l = newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
        return l;
    }();
    return loc;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

Result<void> upsert_items_in_transaction(db::Connection& connection, std::string_view account_id,
                                         const std::vector<LocalItemRecord>& records) {
    if (records.empty()) return {};
    auto find_local = LIB_TRY(connection.prepare(fmt::format(
        "SELECT {} FROM items WHERE account_id=?1 AND server_id=?2 AND origin!='server' AND is_deleted=0 "
        "ORDER BY id LIMIT 1",
        kItemColumns)));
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
    auto stmt = LIB_TRY(connection.prepare(
        fmt::format("SELECT {} FROM items WHERE account_id = ?1 AND id = ?2", kItemColumns)));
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
    locale_t loc = utf8_locale();
    std::string mapped;
    mapped.reserve(title.size());
    std::mbstate_t state{};
    const char* p = title.data();
    const char* end = title.data() + title.size();
    locale_t old = uselocale(loc);
    while (p < end) {
        wchar_t wc = 0;
        std::size_t n = std::mbrtowc(&wc, p, static_cast<std::size_t>(end - p), &state);
        if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2) || n == 0) {
            // Not a character: it is neither alphabetic nor numeric.
            mapped.push_back(' ');
            state = std::mbstate_t{};
            ++p;
            continue;
        }
        if (iswalnum_l(static_cast<wint_t>(wc), loc)) append_utf8(mapped, static_cast<char32_t>(towlower_l(static_cast<wint_t>(wc), loc)));
        else mapped.push_back(' ');
        p += n;
    }
    uselocale(old);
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

Result<std::optional<LocalItemRecord>> find_existing_remote_item_for_zotero(
    db::Connection& connection, std::string_view account_id, std::string_view library_id,
    const std::optional<std::string>& doi, const std::optional<std::string>& title,
    const std::optional<std::string>& year) {
    auto stmt = LIB_TRY(connection.prepare(fmt::format(
        "SELECT {} FROM items WHERE account_id = ?1 AND library_id = ?2 AND origin = 'server' AND is_deleted = 0",
        kItemColumns)));
    LIB_TRY_V(stmt.bind_all(account_id, library_id));
    std::vector<LocalItemRecord> candidates;
    while (LIB_TRY(stmt.step())) candidates.push_back(LIB_TRY(map_item_row(stmt)));

    if (doi) {
        std::string wanted = normalize_doi(*doi);
        if (!wanted.empty()) {
            const LocalItemRecord* match = nullptr;
            int count = 0;
            for (const auto& c : candidates) {
                if (c.doi && normalize_doi(*c.doi) == wanted) {
                    match = &c;
                    ++count;
                }
            }
            if (count == 1) return std::optional<LocalItemRecord>(*match);
        }
    }
    if (title) {
        std::string wanted = normalize_title(*title);
        if (!wanted.empty()) {
            const LocalItemRecord* match = nullptr;
            int count = 0;
            for (const auto& c : candidates) {
                if (!c.title || normalize_title(*c.title) != wanted) continue;
                if (year && (!c.year || *c.year != *year)) continue;
                match = &c;
                ++count;
            }
            if (count == 1) return std::optional<LocalItemRecord>(*match);
        }
    }
    return std::optional<LocalItemRecord>{};
}

Result<void> delete_items_in_transaction(db::Connection& connection, std::string_view account_id,
                                         const std::vector<std::string>& ids) {
    if (ids.empty()) return {};
    auto files = LIB_TRY(connection.prepare(
        "DELETE FROM item_files WHERE account_id=?1 AND (id=?2 OR remote_attachment_id=?2 OR item_id IN(SELECT id "
        "FROM items WHERE account_id=?1 AND (id=?2 OR server_id=?2)))"));
    auto memberships = LIB_TRY(connection.prepare(
        "DELETE FROM item_collections WHERE account_id=?1 AND item_id IN(SELECT id FROM items WHERE account_id=?1 "
        "AND (id=?2 OR server_id=?2))"));
    auto rows = LIB_TRY(connection.prepare("DELETE FROM items WHERE account_id=?1 AND (id=?2 OR server_id=?2)"));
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
// smallest id. Written as one window function this costs a sort of the whole scope for each
// of the page, the total and the pending flag. Instead one scan of the scope reads the few
// columns that decide identity, filter and order, and the rest is done here; only the rows
// of the page are then read in full.

namespace {

// A sort key as SQLite holds it, compared the way ORDER BY compares it. Text and blobs live
// in the scan's arena.
struct SortValue {
    enum class Type : std::uint8_t { Null, Number, Text, Blob } type = Type::Null;
    bool is_real = false;
    std::int64_t i = 0;
    double d = 0;
    std::uint32_t off = 0;
    std::uint32_t len = 0;
};

enum class Collation { Binary, NoCase };

int compare_numbers(const SortValue& a, const SortValue& b) {
    if (!a.is_real && !b.is_real) return a.i < b.i ? -1 : a.i > b.i ? 1 : 0;
    if (a.is_real && b.is_real) return a.d < b.d ? -1 : a.d > b.d ? 1 : 0;
    // Integer against real, exactly: long double holds every int64.
    long double x = a.is_real ? static_cast<long double>(a.d) : static_cast<long double>(a.i);
    long double y = b.is_real ? static_cast<long double>(b.d) : static_cast<long double>(b.i);
    return x < y ? -1 : x > y ? 1 : 0;
}

int compare_text(std::string_view a, std::string_view b, Collation collation) {
    std::size_t n = std::min(a.size(), b.size());
    if (collation == Collation::NoCase) {
        for (std::size_t k = 0; k < n; ++k) {
            auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
            int x = fold(static_cast<unsigned char>(a[k])), y = fold(static_cast<unsigned char>(b[k]));
            if (x != y) return x < y ? -1 : 1;
        }
    } else if (n > 0) {
        int c = std::memcmp(a.data(), b.data(), n);
        if (c != 0) return c < 0 ? -1 : 1;
    }
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

int compare_values(const SortValue& a, const SortValue& b, Collation collation, std::string_view arena) {
    if (a.type != b.type) return a.type < b.type ? -1 : 1;
    switch (a.type) {
        case SortValue::Type::Null: return 0;
        case SortValue::Type::Number: return compare_numbers(a, b);
        case SortValue::Type::Text:
            return compare_text(arena.substr(a.off, a.len), arena.substr(b.off, b.len), collation);
        case SortValue::Type::Blob:
            return compare_text(arena.substr(a.off, a.len), arena.substr(b.off, b.len), Collation::Binary);
    }
    return 0;
}

struct Span {
    std::uint32_t off = 0;
    std::uint32_t len = 0;
};

Span keep(std::string& arena, std::string_view text) {
    Span s{static_cast<std::uint32_t>(arena.size()), static_cast<std::uint32_t>(text.size())};
    arena.append(text);
    return s;
}

SortValue read_value(const db::Statement& s, int col, std::string& arena) {
    SortValue v;
    switch (s.column_type(col)) {
        case db::ColumnType::Null: break;
        case db::ColumnType::Integer:
            v.type = SortValue::Type::Number;
            v.i = s.column_int64(col);
            break;
        case db::ColumnType::Float:
            v.type = SortValue::Type::Number;
            v.is_real = true;
            v.d = s.column_double(col);
            break;
        case db::ColumnType::Text:
        case db::ColumnType::Blob: {
            v.type = s.column_type(col) == db::ColumnType::Text ? SortValue::Type::Text : SortValue::Type::Blob;
            Span span = keep(arena, s.column_view(col));
            v.off = span.off;
            v.len = span.len;
            break;
        }
    }
    return v;
}

struct SortSpec {
    std::string expression;  // over the items row `i`
    Collation collation = Collation::Binary;
};

SortSpec sort_spec(const std::optional<std::string>& sort_by) {
    const std::string key = sort_by.value_or("");
    if (key == "year" || key == "publish_date") return {"i.year"};
    if (key == "title") return {"i.title", Collation::NoCase};
    if (key == "authors") return {"i.authors_json", Collation::NoCase};
    if (key == "updated_at") return {"i.updated_at"};
    if (key == "attachment_count") {
        constexpr const char* server = "(CASE WHEN json_valid(i.raw_server_json) THEN i.raw_server_json ELSE '{}' END)";
        return {fmt::format(
            "MAX(COALESCE(json_extract({0},'$.attachment_count'),0), COALESCE(json_array_length({0},'$.children'),0) "
            "+ (SELECT COUNT(*) FROM item_files f WHERE f.account_id=i.account_id AND f.item_id=i.id AND "
            "COALESCE(f.remote_attachment_id,f.id) NOT IN (SELECT json_extract(c.value,'$.id') FROM "
            "json_each({0},'$.children') c WHERE json_extract(c.value,'$.id') IS NOT NULL)))",
            server)};
    }
    return {"i.created_at"};
}

// The identities of the folder's live members, the folder given by its local or its server
// id. Every row carrying one of them is in the folder's scope.
Result<std::string> scope_identities(db::Connection& connection, std::string_view account_id,
                                     std::string_view library_id) {
    auto stmt = LIB_TRY(connection.prepare(
        "SELECT DISTINCT COALESCE(NULLIF(member.server_id,''),member.id) FROM item_collections m JOIN items member ON "
        "member.id=m.item_id AND member.account_id=m.account_id WHERE m.account_id=?1 AND member.is_deleted=0 AND "
        "m.collection_id IN (SELECT ?2 UNION SELECT id FROM libraries WHERE account_id=?1 AND server_id=?2)"));
    LIB_TRY_V(stmt.bind_all(account_id, library_id));
    nlohmann::json ids = nlohmann::json::array();
    while (LIB_TRY(stmt.step())) ids.push_back(std::string(stmt.column_view(0)));
    try {
        return ids.dump();
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

struct ScopeRow {
    std::int64_t rowid = 0;
    Span id;
    Span identity;
    bool server = false;
    bool needs_push = false;  // no server id, or not synced
    bool matches = false;     // passes the text and server-id filters
    bool canonical = false;
    SortValue key;
};

// Open addressing from identity to the index of its canonical row; identities live in the
// arena, so the table holds only indexes.
class IdentityTable {
public:
    explicit IdentityTable(std::size_t expected) { grow(std::max<std::size_t>(64, expected * 2)); }

    // The slot of `identity`: the row index held there, or npos when free.
    std::size_t& find(std::string_view identity, std::size_t hash, const std::vector<ScopeRow>& rows,
                      const std::string& arena) {
        std::size_t mask = slots_.size() - 1;
        for (std::size_t k = hash & mask;; k = (k + 1) & mask) {
            std::size_t& slot = slots_[k];
            if (slot == npos) return slot;
            const Span& held = rows[slot].identity;
            if (hashes_[k] == hash && std::string_view(arena).substr(held.off, held.len) == identity) return slot;
        }
    }
    void claim(std::size_t& slot, std::size_t hash, std::size_t index) {
        slot = index;
        hashes_[static_cast<std::size_t>(&slot - slots_.data())] = hash;
        if (++used_ * 2 > slots_.size()) {
            std::vector<std::size_t> old_slots = std::move(slots_);
            std::vector<std::size_t> old_hashes = std::move(hashes_);
            grow(old_slots.size() * 2);
            for (std::size_t k = 0; k < old_slots.size(); ++k) {
                if (old_slots[k] == npos) continue;
                std::size_t mask = slots_.size() - 1;
                std::size_t j = old_hashes[k] & mask;
                while (slots_[j] != npos) j = (j + 1) & mask;
                slots_[j] = old_slots[k];
                hashes_[j] = old_hashes[k];
            }
        }
    }
    std::size_t size() const { return used_; }
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

private:
    void grow(std::size_t n) {
        std::size_t cap = 1;
        while (cap < n) cap <<= 1;
        slots_.assign(cap, npos);
        hashes_.assign(cap, 0);
    }
    std::vector<std::size_t> slots_;
    std::vector<std::size_t> hashes_;
    std::size_t used_ = 0;
};

void ascii_lower_in_place(std::string& s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
}

}  // namespace

Result<LocalItemsPageOutput> list_items_page_with_query(
    db::Connection& connection, std::string_view account_id, std::string_view library_id, std::uint32_t page,
    std::uint32_t page_size, const std::optional<std::string>& query, const std::optional<std::string>& sort_by,
    const std::optional<std::string>& sort_order, const std::optional<std::vector<std::string>>& server_item_ids) {
    const std::int64_t size = page_size == 0 ? 1 : std::min<std::int64_t>(page_size, 1000);
    const std::int64_t offset = (static_cast<std::int64_t>(page == 0 ? 1 : page) - 1) * size;
    const bool ascending = sort_order && *sort_order == "asc";
    const std::string q(query ? text::trim(*query) : std::string_view());
    std::optional<std::string> ids_json;
    if (server_item_ids) {
        try {
            ids_json = nlohmann::json(*server_item_ids).dump();
        } catch (const std::exception& e) {
            return std::unexpected(std::string(e.what()));
        }
    }
    const bool root = library_id == kRootFolderId;
    const SortSpec sort = sort_spec(sort_by);

    // One scan of the scope: identity inputs, the filters and the sort key of every row.
    // The filters are applied here rather than in SQL: SQLite's lower() folds ASCII letters
    // only, which is exactly what this does, without an expression per row when unused.
    std::string needle = q;
    ascii_lower_in_place(needle);
    std::unordered_set<std::string_view> wanted_ids;
    if (server_item_ids)
        for (const auto& id : *server_item_ids) wanted_ids.insert(id);
    const bool text_filter = !needle.empty();

    // The largest rowid bounds the number of rows cheaply: reserving up front spares the
    // copies of growing vectors during the scan.
    std::size_t expected = 1024;
    if (root) {
        auto max_rowid = LIB_TRY(db::query_int(connection, "SELECT COALESCE(MAX(rowid),0) FROM items"));
        expected = static_cast<std::size_t>(std::clamp<std::int64_t>(max_rowid, 1024, 1 << 21));
    }
    std::vector<ScopeRow> rows;
    rows.reserve(expected);
    std::string arena;
    arena.reserve(expected * 40);
    IdentityTable best(expected);
    {
        auto stmt = LIB_TRY(connection.prepare(fmt::format(
            "SELECT i.rowid, i.id, i.server_id, i.origin='server', NULLIF(i.server_id,'') IS NULL OR "
            "i.sync_status!='synced', {}, {} FROM items i WHERE i.account_id=?1 AND i.is_deleted=0{}",
            sort.expression,
            text_filter ? "COALESCE(i.title,'')||' '||COALESCE(i.authors_json,'')||' '||COALESCE(i.year,'')" : "NULL",
            root ? "" : " AND COALESCE(NULLIF(i.server_id,''),i.id) IN (SELECT value FROM json_each(?2))")));
        LIB_TRY_V(stmt.bind(1, account_id));
        if (!root) LIB_TRY_V(stmt.bind(2, LIB_TRY(scope_identities(connection, account_id, library_id))));
        std::string haystack;
        const std::hash<std::string_view> hasher;
        while (LIB_TRY(stmt.step())) {
            if (stmt.column_type(1) != db::ColumnType::Text) return std::unexpected(LIB_TRY(stmt.text(1)));
            ScopeRow row;
            row.rowid = stmt.column_int64(0);
            row.id = keep(arena, stmt.column_view(1));
            const bool null_server = stmt.is_null(2);
            std::string_view server_id = stmt.column_view(2);
            row.identity = !null_server && !server_id.empty() ? keep(arena, server_id) : row.id;
            row.server = stmt.column_int64(3) != 0;
            row.needs_push = stmt.column_int64(4) != 0;
            row.key = read_value(stmt, 5, arena);
            row.matches = true;
            if (text_filter) {
                haystack.assign(stmt.column_view(6));
                ascii_lower_in_place(haystack);
                row.matches = haystack.find(needle) != std::string::npos;
            }
            if (server_item_ids && (null_server || !wanted_ids.count(server_id))) row.matches = false;
            rows.push_back(row);
            const std::size_t index = rows.size() - 1;
            std::string_view identity = std::string_view(arena).substr(row.identity.off, row.identity.len);
            const std::size_t hash = hasher(identity);
            std::size_t& slot = best.find(identity, hash, rows, arena);
            if (slot == IdentityTable::npos) {
                rows[index].canonical = true;
                best.claim(slot, hash, index);
            } else {
                ScopeRow& held = rows[slot];
                ScopeRow& cand = rows[index];
                auto id_of = [&](const ScopeRow& r) { return std::string_view(arena).substr(r.id.off, r.id.len); };
                if (cand.server < held.server || (cand.server == held.server && id_of(cand) < id_of(held))) {
                    held.canonical = false;
                    cand.canonical = true;
                    slot = index;
                }
            }
        }
    }
    const std::string_view text_of(arena);
    auto id_of = [&](const ScopeRow& r) { return text_of.substr(r.id.off, r.id.len); };

    LocalItemsPageOutput out;
    std::vector<const ScopeRow*> listed;
    listed.reserve(best.size());
    bool pending = false;
    for (const auto& row : rows) {
        if (!row.canonical) continue;
        if (row.needs_push) pending = true;
        if (row.matches) listed.push_back(&row);
    }
    out.total = static_cast<std::int64_t>(listed.size());

    if (!pending && best.size() > 0) {
        // A membership change not yet sent also counts, by the canonical row's own id.
        auto stmt = LIB_TRY(connection.prepare(
            root ? "SELECT DISTINCT m.item_id FROM item_collections m WHERE m.account_id=?1 AND m.sync_status!='synced'"
                 : "SELECT DISTINCT m.item_id FROM item_collections m WHERE m.account_id=?1 AND "
                   "m.sync_status!='synced' AND m.collection_id IN (SELECT ?2 UNION SELECT id FROM libraries WHERE "
                   "account_id=?1 AND server_id=?2)"));
        LIB_TRY_V(stmt.bind(1, account_id));
        if (!root) LIB_TRY_V(stmt.bind(2, library_id));
        std::unordered_set<std::string_view> canonical_ids;
        bool loaded = false;
        while (!pending && LIB_TRY(stmt.step())) {
            if (!loaded) {
                for (const auto& row : rows)
                    if (row.canonical) canonical_ids.insert(id_of(row));
                loaded = true;
            }
            if (canonical_ids.count(stmt.column_view(0))) pending = true;
        }
    }
    out.has_pending_changes = pending;

    auto before = [&](const ScopeRow* a, const ScopeRow* b) {
        int c = compare_values(a->key, b->key, sort.collation, text_of);
        if (c != 0) return ascending ? c < 0 : c > 0;
        return id_of(*a) < id_of(*b);
    };
    const std::size_t end = static_cast<std::size_t>(std::min<std::int64_t>(offset + size, out.total));
    if (static_cast<std::int64_t>(end) > offset) {
        std::partial_sort(listed.begin(), listed.begin() + static_cast<std::ptrdiff_t>(end), listed.end(), before);
        auto fetch = LIB_TRY(connection.prepare(fmt::format("SELECT {} FROM items WHERE rowid=?1", kItemColumns)));
        for (std::size_t k = static_cast<std::size_t>(offset); k < end; ++k) {
            fetch.reset();
            LIB_TRY_V(fetch.bind(1, listed[k]->rowid));
            if (!LIB_TRY(fetch.step())) return std::unexpected(std::string("Query returned no rows"));
            out.items.push_back(LIB_TRY(map_item_row(fetch)));
        }
    }

    if (!root) {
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
    return out;
}

}  // namespace desktop::library::items
