/*
 * Reads and writes the folder rows of one account. One column list feeds the listing, the row
 * mapper and the upsert, so the three agree on positions, and the first failing step returns its
 * error to the caller through Result. upsert_libraries takes the query cache gate, opens a
 * transaction, writes the rows and invalidates cached queries before it commits. Code that already
 * has a transaction calls the inner upsert and looks after the cache itself.
 */
#include "desktop/library/libraries.hpp"

#include <fmt/format.h>

#include "desktop/library/query_cache.hpp"

namespace desktop::library::libraries {

// Thirteen columns whose order is a contract: map_library_row reads them by index 0 to 12 and the
// upsert binds them as ?1 to ?13. A column moved here must move in both.
const char* const kFolderColumns =
    "id, account_id, server_id, name, description, origin, sync_status, local_version, created_at, updated_at, "
    "server_updated_at, raw_server_json, parent_id";

Result<LocalLibraryRecord> map_library_row(const db::Statement& r) {
    LocalLibraryRecord l;
    l.id = LIB_TRY(r.text(0));
    l.account_id = LIB_TRY(r.text(1));
    l.server_id = LIB_TRY(r.optional_text(2));
    l.name = LIB_TRY(r.text(3));
    l.description = LIB_TRY(r.optional_text(4));
    l.origin = LIB_TRY(r.text(5));
    l.sync_status = LIB_TRY(r.text(6));
    l.local_version = LIB_TRY(r.integer(7));
    l.created_at = LIB_TRY(r.optional_text(8));
    l.updated_at = LIB_TRY(r.optional_text(9));
    l.server_updated_at = LIB_TRY(r.optional_text(10));
    l.raw_server_json = LIB_TRY(r.optional_text(11));
    l.parent_id = LIB_TRY(r.optional_text(12));
    return l;
}

Result<std::vector<LocalLibraryRecord>> list_libraries(db::Connection& connection, std::string_view account_id) {
    auto stmt = LIB_TRY(connection.prepare(
        fmt::format("SELECT {} FROM libraries WHERE account_id = ?1 ORDER BY updated_at DESC, created_at DESC, "
                    "name ASC",
                    kFolderColumns)));
    LIB_TRY_V(stmt.bind(1, account_id));
    std::vector<LocalLibraryRecord> out;
    while (LIB_TRY(stmt.step())) out.push_back(LIB_TRY(map_library_row(stmt)));
    return out;
}

Result<void> upsert_libraries_in_transaction(db::Connection& connection, std::string_view account_id,
                                             const std::vector<LocalLibraryRecord>& records) {
    if (records.empty()) return {};
    // For an id already stored, a null server_id or parent_id keeps the old value, so this
    // statement cannot clear a parent. A stored origin of 'server' may be replaced, but any other
    // stored origin stays. The remaining columns are overwritten, nulls included.
    auto stmt = LIB_TRY(connection.prepare(fmt::format(
        "INSERT INTO libraries ({}) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13) ON CONFLICT(id) DO UPDATE "
        "SET account_id=excluded.account_id, server_id=COALESCE(excluded.server_id, libraries.server_id), "
        "name=excluded.name, description=excluded.description, origin=CASE WHEN libraries.origin='server' THEN "
        "excluded.origin ELSE libraries.origin END, sync_status=excluded.sync_status, "
        "local_version=excluded.local_version, created_at=excluded.created_at, updated_at=excluded.updated_at, "
        "server_updated_at=excluded.server_updated_at, raw_server_json=excluded.raw_server_json, "
        "parent_id=COALESCE(excluded.parent_id, libraries.parent_id)",
        kFolderColumns)));
    for (const auto& r : records) {
        // Records before the mismatched one have been written by now, so the caller must not
        // commit after this error.
        if (r.account_id != account_id)
            return std::unexpected(std::string("library account_id does not match request accountId"));
        stmt.reset();
        LIB_TRY_V(stmt.bind_all(r.id, account_id, r.server_id, r.name, r.description, r.origin, r.sync_status,
                                r.local_version, r.created_at, r.updated_at, r.server_updated_at, r.raw_server_json,
                                r.parent_id));
        LIB_TRY_V(stmt.run());
    }
    return {};
}

Result<void> upsert_libraries(db::Connection& connection, std::string_view account_id,
                              const std::vector<LocalLibraryRecord>& records) {
    auto gate = LIB_TRY(query_cache::lock());
    auto tx = LIB_TRY(db::Transaction::begin(connection, db::Begin::Deferred));
    LIB_TRY_V(upsert_libraries_in_transaction(connection, account_id, records));
    // An empty list wrote nothing, so cached queries may stay.
    if (!records.empty()) LIB_TRY_V(query_cache::invalidate_in_transaction(connection, account_id));
    LIB_TRY_V(tx.commit());
    return {};
}

// Null has three causes: no such row, the root folder, or a folder without a server_id whose
// origin is not 'server'. A row of server origin without a server_id answers with its own id.
Result<std::optional<std::string>> get_server_id(db::Connection& connection, std::string_view account_id,
                                                 std::string_view library_id) {
    auto stmt = LIB_TRY(connection.prepare_cached(
        "SELECT COALESCE(server_id, CASE WHEN origin='server' THEN id END) FROM libraries WHERE account_id = ?1 AND "
        "id = ?2 AND id != '__root__'"));
    LIB_TRY_V(stmt.bind_all(account_id, library_id));
    if (!LIB_TRY(stmt.step())) return std::optional<std::string>{};
    return LIB_TRY(stmt.optional_text(0));
}

Result<std::int64_t> count_libraries(db::Connection& connection, std::string_view account_id) {
    auto stmt = LIB_TRY(connection.prepare("SELECT COUNT(*) FROM libraries WHERE account_id = ?1"));
    LIB_TRY_V(stmt.bind(1, account_id));
    // COUNT yields one row even for an account without folders, so a missing row needs no branch.
    LIB_TRY_V(stmt.step());
    return LIB_TRY(stmt.integer(0));
}

}  // namespace desktop::library::libraries
