/*
 * Declares the reads and upserts for an account's folder rows, with failures returned as Result.
 */
#pragma once
// Folders of an account (rows of `libraries`).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/library/db/sqlite.hpp"
#include "desktop/library/models.hpp"
#include "desktop/library/result.hpp"

namespace desktop::library::libraries {

extern const char* const kFolderColumns;

// Expects a row selected with kFolderColumns, because fields are read by position.
Result<LocalLibraryRecord> map_library_row(const db::Statement& row);
Result<std::vector<LocalLibraryRecord>> list_libraries(db::Connection& connection, std::string_view account_id);
Result<void> upsert_libraries(db::Connection& connection, std::string_view account_id,
                              const std::vector<LocalLibraryRecord>& records);
// Needs the caller's transaction and leaves cached queries alone; upsert_libraries adds the
// transaction, the gate and the invalidation.
Result<void> upsert_libraries_in_transaction(db::Connection& connection, std::string_view account_id,
                                             const std::vector<LocalLibraryRecord>& records);
// Null when the folder has no known server identity, which is not an error.
Result<std::optional<std::string>> get_server_id(db::Connection& connection, std::string_view account_id,
                                                 std::string_view library_id);
Result<std::int64_t> count_libraries(db::Connection& connection, std::string_view account_id);

}  // namespace desktop::library::libraries
