#pragma once
// The account database's schema, built by five forward-only steps tracked in user_version.
#include <string_view>

#include "desktop/library/db/sqlite.hpp"
#include "desktop/library/result.hpp"

namespace desktop::library::migrations {

inline constexpr int kLatestVersion = 5;

Result<int> current_schema_version(db::Connection& connection);
// The statements of step 1..5.
std::string_view step_sql(int step);
// Applies every step above the stored version, each in its own transaction.
Result<void> migrate(db::Connection& connection);

}  // namespace desktop::library::migrations
