/*
 * Declares account-bound lookups of file rows, together with the column list and row mapper that
 * other queries on the table can share.
 */
#pragma once
// Managed file rows (`item_files`): read side.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/library/db/sqlite.hpp"
#include "desktop/library/models.hpp"
#include "desktop/library/result.hpp"

namespace desktop::library::files {

// Select exactly this list before calling map_item_file_row, which reads by position.
extern const char* const kFileColumns;

Result<LocalItemFileRecord> map_item_file_row(const db::Statement& row);
// Empty when the document has no file row.
Result<std::optional<LocalItemFileRecord>> get_primary_file_by_item_id(db::Connection& connection,
                                                                       std::string_view account_id,
                                                                       std::string_view item_id);
Result<std::optional<LocalItemFileRecord>> get_file_by_id(db::Connection& connection, std::string_view account_id,
                                                          std::string_view file_id);
// Rows come grouped by document, primary PDF first in each group; ids without files add nothing.
Result<std::vector<LocalItemFileRecord>> list_files_by_item_ids(db::Connection& connection,
                                                                std::string_view account_id,
                                                                const std::vector<std::string>& item_ids);

}  // namespace desktop::library::files
