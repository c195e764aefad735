#pragma once
// Figures the document listing would otherwise compute from every row of a library at each
// call. They live in the account's companion database (companion.hpp), never in the account
// file, and are kept up to date by triggers that every connection of this program installs on
// itself (TEMP triggers, so another program writing the account file runs none of them):
// - per live or deleted document, the columns the listing sorts, filters and ranks by, with its
//   identity and its attachment count, and an index per sort key in each of the listing's two
//   orders, so a page walks an index and reads from the account file only the rows it shows;
// - per account, the number of document identities and the identities held by more than one
//   live row; the live rows that another live row of their identity ranks before (every other
//   live row is its identity's listed row);
// - per folder, the identities its memberships hold (with the number of live documents that
//   bring each in) and how many they are; the memberships not yet sent;
// - per live document, the text the text query tests, folded as it folds it, in a trigram
//   index that finds exactly the documents holding a text of three or more characters.
// They change no result: the listing reads them only while they describe the account file as it
// is, and otherwise computes the page from the account file alone.
#include <string>

namespace desktop::library::listing_support {

// Tables, in the companion's schema (`support.`), and what the listing names them by.
inline constexpr const char* kRowsTable = "support.ls_rows";
inline constexpr const char* kIdentitiesTable = "support.ls_identities";
inline constexpr const char* kTotalsTable = "support.ls_totals";
inline constexpr const char* kFolderMembersTable = "support.ls_folder_members";
inline constexpr const char* kFolderTotalsTable = "support.ls_folder_totals";
inline constexpr const char* kHiddenRowsTable = "support.ls_hidden";
inline constexpr const char* kUnsentMembershipsTable = "support.ls_unsent";
inline constexpr const char* kTextTable = "support.ls_text";
// Indexes of the rows table (named unqualified, as INDEXED BY takes them).
inline constexpr const char* kIdentityIndex = "ls_rows_identity";
inline constexpr const char* kServerIndex = "ls_rows_server";
inline constexpr const char* kUnsentIndex = "ls_rows_unsent";
inline constexpr const char* kAttachmentDescIndex = "ls_rows_attachments_desc";
inline constexpr const char* kAttachmentAscIndex = "ls_rows_attachments_asc";
inline constexpr const char* kFolderMembersByIdentityIndex = "ls_folder_members_identity";

// The companion's tables, empty, without their secondary indexes.
std::string create_tables();
// Their secondary indexes; made after the tables are filled, so each is sorted once.
std::string create_indexes();
std::string drop_tables();
// Fills the empty tables from the account file.
std::string recompute();
// The triggers a connection installs on itself to keep the tables in step with its writes.
std::string triggers();
// One row, one column: 1 when every table holds what `recompute` would fill it with from the
// account file as it is (the figures a write changes in place included), else 0.
std::string in_step();

}  // namespace desktop::library::listing_support
