#pragma once
// Merges the server's complete folder tree into the local folders in one transaction.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/library/db/sqlite.hpp"
#include "desktop/library/models.hpp"
#include "desktop/library/result.hpp"

namespace desktop::library::collection_tree {

struct ReconciledTree {
    bool applied = false;
    bool changed = false;
    std::int64_t cache_revision = 0;
    std::vector<std::string> unavailable_library_ids;
};

// None when some JSON text could not be read: the set is then unknown.
Result<std::optional<std::set<std::string>>> references(db::Connection& connection, std::string_view account_id);
bool referenced(const std::set<std::string>& refs, std::string_view id);
Result<ReconciledTree> reconcile(db::Connection& connection, std::string_view account_id,
                                 std::int64_t expected_revision, const std::vector<LocalLibraryRecord>& server_tree);

}  // namespace desktop::library::collection_tree
