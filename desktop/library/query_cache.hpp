#pragma once
// The process-wide library gate with its mutation-owner bookkeeping, the invalidation every
// library write runs, and the cached query pages of each account.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/library/db/sqlite.hpp"
#include "desktop/library/result.hpp"

namespace desktop::library::query_cache {

struct MutationOwner {
    std::string webview;
    std::uint64_t generation = 0;
    bool operator==(const MutationOwner&) const = default;
    auto operator<=>(const MutationOwner&) const = default;
};

// Open cache-mutation tokens per account and who opened each. Lives behind the gate.
class MutationGate {
public:
    bool has_open_tokens(std::string_view account_id) const;

    Result<std::int64_t> begin_owned(db::Connection& connection, std::string_view account_id,
                                     std::string_view token, const MutationOwner& owner);
    Result<std::int64_t> end_owned(db::Connection& connection, std::string_view account_id,
                                   std::string_view token, const MutationOwner& owner);
    Result<void> fail_end_owned(std::string_view account_id, std::string_view token, const MutationOwner& owner);
    Result<void> retire_owner(db::Connection& connection, std::string_view account_id, const MutationOwner& departed);
    void retire(std::string_view account_id, std::string_view token);
    std::vector<std::string> departed_accounts(const MutationOwner& departed) const;
    Result<std::vector<MutationOwner>> departed_owners(std::string_view account_id) const;

private:
    std::map<std::string, std::set<std::string>, std::less<>> tokens_;
    std::map<std::pair<std::string, std::string>, MutationOwner> owners_;
};

using GateGuard = Guarded<MutationGate>::Guard;
using DocumentsGuard = Guarded<std::map<std::string, std::uint64_t, std::less<>>>::Guard;

// The one library gate of the process, for every account.
Result<GateGuard> lock();
Result<DocumentsGuard> documents();
// How many callers wait for the gate. For tests that hold it until others queue up.
int gate_waiters();
// Breaks the gate or the documents registry as a failing holder would. For tests.
void poison_gate_for_test();
void poison_documents_for_test();
// Forgets every open token, owner and document generation, as a new process starts. For tests
// that share one process.
void reset_for_test();

Result<MutationOwner> owner(std::string_view label);
Result<void> ensure_current(const MutationOwner& owner);
Result<MutationOwner> advance_owner(std::string_view label);

// "library_query_snapshots:" + account id.
std::string key(std::string_view account_id);
// Inside the caller's write transaction, under the gate: advances the revision and drops the
// account's cached pages; answers the new revision.
Result<std::int64_t> invalidate_in_transaction(db::Connection& connection, std::string_view account_id);
// The same in its own immediate transaction; the caller holds the gate.
Result<std::int64_t> invalidate(db::Connection& connection, std::string_view account_id);

struct LibraryQuerySnapshot {
    std::uint32_t version = 1;
    std::string query_key;
    std::int64_t fetched_at = 0;
    std::int64_t cache_revision = 0;
    nlohmann::json payload;
};

Result<std::vector<LibraryQuerySnapshot>> pages(db::Connection& connection, std::string_view account_id);
bool valid_item(const nlohmann::json& item);
bool valid(const LibraryQuerySnapshot& snapshot, std::string_view account_id, std::string_view query_key,
           std::int64_t revision, std::int64_t now_ms);
// Takes the gate.
Result<std::optional<LibraryQuerySnapshot>> get(db::Connection& connection, std::string_view account_id,
                                                std::string_view query_key);
// Inside the caller's write transaction, under the gate.
Result<bool> put(db::Connection& connection, std::string_view account_id, const LibraryQuerySnapshot& snapshot,
                 std::int64_t now_ms);
Result<bool> has_scope_snapshot(db::Connection& connection, std::string_view account_id,
                                const std::vector<std::string>& scopes);
// Takes the gate. Answers the new revision, or none when refused.
Result<std::optional<std::int64_t>> patch_statuses(db::Connection& connection, std::string_view account_id,
                                                   std::int64_t expected_revision,
                                                   const std::vector<nlohmann::json>& patches, bool force);

}  // namespace desktop::library::query_cache
