/*
 * Describes a library edit as plain data and declares the calls that resolve its ids, work out its
 * reach and carry it through. A Mutation and its owner go into prepare_owned, and the token in the
 * returned PreparedMutation is what the caller later hands to a finish call with an outcome. Each
 * function works on the connection and account id it is given; the header keeps no state between
 * calls.
 */
#pragma once
// Library edits made in two phases around the front end's cloud request (prepare, then
// finish with apply, unknown or cancel), what an edit touches locally, and scope caching.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/library/db/sqlite.hpp"
#include "desktop/library/models.hpp"
#include "desktop/library/query_cache.hpp"
#include "desktop/library/result.hpp"

namespace desktop::library::library_mutations {

inline constexpr const char* kTaskFormat = "zotero-selective-v1";
inline constexpr const char* kChangedError = "Selected destination or membership was changed";

struct Mutation {
    std::string kind;
    std::optional<std::string> collection_id;
    std::optional<std::string> destination_id;
    // A key mapped to nullopt is not the same as an absent key: {"a": nullopt} and {} compare
    // unequal.
    std::map<std::string, std::optional<std::string>> items;
    // Has three states, so testing the optional itself asks whether a value was given; an explicit
    // false still passes that test.
    std::optional<bool> with_items;
    // Compares all the members, so a new field joins the comparison by itself. An unset with_items
    // differs from false, and an unset collection_id from an empty string.
    bool operator==(const Mutation&) const = default;
};

// Carries neither kind nor with_items, so a caller that needs them later must keep its own
// Mutation.
struct PreparedMutation {
    std::string token;
    std::optional<std::string> collection_id;
    std::optional<std::string> destination_id;
    std::map<std::string, std::optional<std::string>> items;
};

struct PendingMutation {
    std::string token;
    std::string account;
    Mutation request;
    std::vector<std::string> operations;
    // May be empty although prepare_owned demands an owner, so test it before dereferencing.
    std::optional<query_cache::MutationOwner> owner;
};

// ---- targets and effects ----

struct FolderRef {
    std::string local_id;
    std::optional<std::string> server_id;
};
struct DocumentRef {
    // Several local rows can share one server id, so work on a document has to cover the whole
    // set.
    std::set<std::string> local_ids;
    std::optional<std::string> server_id;
};

Result<FolderRef> folder(db::Connection& connection, std::string_view account_id,
                         const std::optional<std::string>& folder_id);
Result<DocumentRef> document(db::Connection& connection, std::string_view account_id, std::string_view document_id);
Result<std::set<std::string>> folder_scope(db::Connection& connection, std::string_view account_id,
                                           std::string_view folder_id);
Result<std::vector<std::optional<std::string>>> resolve_collection_ids(
    db::Connection& connection, std::string_view account_id, const std::vector<std::optional<std::string>>& ids);
Result<std::vector<std::string>> affected(db::Connection& connection, std::string_view account_id,
                                          const Mutation& mutation);
Result<void> apply(db::Connection& connection, std::string_view account_id, const Mutation& mutation);
Result<void> invalidate(db::Connection& connection, std::string_view account_id,
                        const std::vector<std::string>& operation_ids);

// ---- life cycle ----

Result<PreparedMutation> prepare_owned(db::Connection& connection, std::string_view account_id,
                                       const Mutation& mutation, const query_cache::MutationOwner& owner);
// The outcome is plain text, so the compiler cannot catch a misspelled one.
Result<void> finish(db::Connection& connection, std::string_view account_id, std::string_view token,
                    std::string_view outcome);
Result<void> finish_in_transaction(db::Connection& connection, std::string_view account_id, std::string_view token,
                                   std::string_view outcome);
// Takes no token, and neither does the next call: the caller picks the account, not the edit.
Result<void> recover_interrupted_mutation(db::Connection& connection, std::string_view account_id);
Result<void> recover_departed_mutations(db::Connection& connection, std::string_view account_id);

// ---- scope caching ----

Result<bool> cache_scope_with_snapshot(db::Connection& connection, std::string_view account_id,
                                       std::int64_t expected_revision,
                                       const std::vector<LocalLibraryRecord>& libraries,
                                       const std::vector<LocalItemRecord>& items,
                                       const std::optional<query_cache::LibraryQuerySnapshot>& snapshot,
                                       bool invalidate);

}  // namespace desktop::library::library_mutations
