#pragma once
// The account database's key-value table and the library cache revision kept in it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/library/db/sqlite.hpp"
#include "desktop/library/result.hpp"

namespace desktop::library {

namespace meta_keys {
inline constexpr std::string_view kDbSchemaVersion = "db_schema_version";
inline constexpr std::string_view kDbInitializedAt = "db_initialized_at";
inline constexpr std::string_view kInitialSyncCompleted = "initial_sync_completed";
inline constexpr std::string_view kLastSyncAt = "last_sync_at";
inline constexpr std::string_view kLibraryCacheRevision = "library_cache_revision";
inline constexpr std::string_view kLibraryMutationPending = "library_mutation_pending";
inline constexpr std::string_view kQuerySnapshotsPrefix = "library_query_snapshots:";
}  // namespace meta_keys

namespace meta {
Result<std::optional<std::string>> get_meta(db::Connection& connection, std::string_view key);
Result<void> set_meta(db::Connection& connection, std::string_view key, std::string_view value);
}  // namespace meta

// Current UTC time as RFC 3339 with a +00:00 offset and 0, 3, 6 or 9 fractional digits.
std::string now_rfc3339();
// Milliseconds since the Unix epoch.
std::int64_t now_millis();

namespace library_mutations {
// The library cache revision; absent reads as 0.
Result<std::int64_t> cache_revision(db::Connection& connection);
// Adds one; only inside a write transaction.
Result<void> advance_cache_revision(db::Connection& connection);
}  // namespace library_mutations

// True when a library change is pending (the key exists).
Result<bool> mutation_pending(db::Connection& connection);

}  // namespace desktop::library
