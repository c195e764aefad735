#pragma once
// Documents of an account (rows of `items`): upserts with the server-copy and re-import
// rules, reads, matching, deletion, id resolution and the paged listing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "desktop/library/db/sqlite.hpp"
#include "desktop/library/models.hpp"
#include "desktop/library/result.hpp"

namespace desktop::library::items {

// The item column list, in record order.
extern const char* const kItemColumns;

Result<LocalItemRecord> map_item_row(const db::Statement& row);

Result<void> upsert_items(db::Connection& connection, std::string_view account_id,
                          const std::vector<LocalItemRecord>& records);
Result<void> upsert_items_in_transaction(db::Connection& connection, std::string_view account_id,
                                         const std::vector<LocalItemRecord>& records);
Result<std::int64_t> count_items(db::Connection& connection, std::string_view account_id);
Result<std::optional<LocalItemRecord>> get_item_by_id(db::Connection& connection, std::string_view account_id,
                                                      std::string_view item_id);
Result<std::optional<LocalItemRecord>> find_existing_remote_item_for_zotero(
    db::Connection& connection, std::string_view account_id, std::string_view library_id,
    const std::optional<std::string>& doi, const std::optional<std::string>& title,
    const std::optional<std::string>& year);

// The server documents of one folder that a Zotero document may already be, read once: job
// creation asks for each of its documents, and nothing it writes is a server document, so one
// read serves the whole job and each question is a lookup. Answers as
// `find_existing_remote_item_for_zotero` does.
class RemoteMatches {
public:
    static Result<RemoteMatches> load(db::Connection& connection, std::string_view account_id,
                                      std::string_view library_id);
    std::optional<LocalItemRecord> find(const std::optional<std::string>& doi, const std::optional<std::string>& title,
                                        const std::optional<std::string>& year) const;

private:
    std::vector<LocalItemRecord> candidates_;
    std::unordered_multimap<std::string, std::size_t> by_doi_, by_title_;
};

std::string normalize_doi(std::string_view doi);
std::string normalize_title(std::string_view title);
Result<void> mark_items_deleted(db::Connection& connection, std::string_view account_id,
                                const std::vector<std::string>& ids);
Result<void> delete_items_in_transaction(db::Connection& connection, std::string_view account_id,
                                         const std::vector<std::string>& ids);
Result<std::vector<std::string>> resolve_remote_item_ids(db::Connection& connection, std::string_view account_id,
                                                         const std::vector<std::string>& ids);

Result<LocalItemsPageOutput> list_items_page_with_query(
    db::Connection& connection, std::string_view account_id, std::string_view library_id, std::uint32_t page,
    std::uint32_t page_size, const std::optional<std::string>& query, const std::optional<std::string>& sort_by,
    const std::optional<std::string>& sort_order, const std::optional<std::vector<std::string>>& server_item_ids);
// The same page computed from the account file alone, one window function over the scope: what
// the listing answers while the companion does not describe the file.
Result<LocalItemsPageOutput> list_items_page_literal(
    db::Connection& connection, std::string_view account_id, std::string_view library_id, std::uint32_t page,
    std::uint32_t page_size, const std::optional<std::string>& query, const std::optional<std::string>& sort_by,
    const std::optional<std::string>& sort_order, const std::optional<std::vector<std::string>>& server_item_ids);

// Fills what a listing page carries besides its ranked rows: the scope's server identity and
// the managed files of the page's documents.
Result<void> complete_items_page(db::Connection& connection, std::string_view account_id, std::string_view library_id,
                                 LocalItemsPageOutput& out);

}  // namespace desktop::library::items
