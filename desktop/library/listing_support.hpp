#pragma once
// Figures the document listing would otherwise compute from every row of a library at each
// call, kept up to date by triggers in the writer's own transaction and computed at the first
// open that finds the triggers missing:
// - per account, the number of document identities (what the whole library's listing counts)
//   and the identities held by more than one live row;
// - per folder, the identities its memberships hold (with the number of live documents that
//   bring each in) and how many they are;
// - the live rows that another live row of their identity ranks before (every other live row
//   is its identity's listed row), by row id;
// - per live document, the text the text query tests, folded as it folds it, in a trigram
//   index that finds exactly the documents holding a text of three or more characters;
// - per document, its attachment count, the key of the listing's attachment sort, with an
//   index in each of the listing's two orders.
// They change no result: the listing reads them when they exist and computes the same
// figures itself when they do not.
#include "desktop/library/db/sqlite.hpp"
#include "desktop/library/result.hpp"

namespace desktop::library::listing_support {

// The number of identities of an account.
inline constexpr const char* kTotalsTable = "listing_totals";
// The attachment key of each document, by its row id, with what the listed-row test reads, so
// a page walks the key's index without reading the documents it skips.
inline constexpr const char* kAttachmentKeysTable = "listing_page_keys";
inline constexpr const char* kAttachmentKeysDescIndex = "idx_listing_page_keys_desc";
inline constexpr const char* kAttachmentKeysAscIndex = "idx_listing_page_keys_asc";
// The identities of each folder, and their number.
inline constexpr const char* kFolderMembersTable = "listing_folder_members";
inline constexpr const char* kFolderMembersByIdentityIndex = "idx_listing_folder_members_identity";
inline constexpr const char* kFolderTotalsTable = "listing_folder_totals";
// The rows of the identities held by more than one live row that are not listed.
inline constexpr const char* kHiddenRowsTable = "listing_hidden_rows";
// The text query's text of each document, by its row id.
inline constexpr const char* kTextTable = "listing_text";

// True when the file holds every table, and every trigger as this release writes it.
Result<bool> present(db::Connection& connection);
// Builds the tables, their indexes and triggers afresh from the documents, in a transaction of
// its own, unless the file holds them all already.
Result<void> ensure(db::Connection& connection);

}  // namespace desktop::library::listing_support
