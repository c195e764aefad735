/*
 * Declares what passes between looking at a folder's cached documents and dropping them. A Scope
 * is the folder selection that eligible and known_item_ids work on. A Snapshot pairs its
 * candidates with a cache revision, and reconcile takes a revision back as expected_revision along
 * with the ids to delete or detach.
 */
#pragma once
// Local copies of server documents that can be dropped without losing local work, per
// folder scope, and their reconciliation under the library cache revision.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/library/db/sqlite.hpp"
#include "desktop/library/result.hpp"

namespace desktop::library::cloud_cache {

struct Scope {
    std::optional<std::string> server_library_id;
    std::set<std::string> library_ids;
    bool local_only = false;
    bool root = false;
};

struct Candidate {
    // The two ids can differ, so both are carried: the folder tree merge checks protection by
    // server_item_id but removes memberships by local_item_id.
    std::string local_item_id;
    std::string server_item_id;
    bool operator==(const Candidate&) const = default;
};

struct Snapshot {
    std::int64_t cache_revision = 0;
    std::optional<std::string> server_library_id;
    bool local_only_scope = false;
    std::vector<Candidate> candidates;
    std::vector<std::string> known_item_ids;
};

struct Reconciled {
    bool applied = false;
    std::int64_t cache_revision = 0;
    std::vector<std::string> deleted_item_ids;
    std::vector<std::string> removed_membership_ids;
};

Result<Scope> scope(db::Connection& connection, std::string_view account_id, std::string_view library_id);
Result<std::vector<Candidate>> eligible(db::Connection& connection, std::string_view account_id, const Scope& scope);
Result<std::vector<Candidate>> pure_cache_candidates(db::Connection& connection, std::string_view account_id);
Result<std::vector<std::string>> known_item_ids(db::Connection& connection, std::string_view account_id,
                                                const Scope& scope);
// Results go into the caller's set rather than a new one. collection_tree::references passes one
// set for many JSON texts, so clearing it here would lose ids found earlier.
void json_references(const nlohmann::json& value, std::set<std::string>& out);
Result<Snapshot> snapshot(db::Connection& connection, std::string_view account_id, std::string_view library_id);
Result<Reconciled> reconcile(db::Connection& connection, std::string_view account_id, std::string_view library_id,
                             std::int64_t expected_revision, const std::vector<std::string>& deleted_item_ids,
                             const std::vector<std::string>& removed_membership_ids);

}  // namespace desktop::library::cloud_cache
