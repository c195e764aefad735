#pragma once
// Where an account's library lives under the application data folder:
// accounts/<accountId>/{db/quillary.db, files/, tmp/}.
#include <filesystem>
#include <string_view>

#include "desktop/library/app_data_dir.hpp"
#include "desktop/library/result.hpp"

namespace desktop::library {

struct AccountPaths {
    std::filesystem::path root;
    std::filesystem::path db_dir;
    std::filesystem::path db_path;
    std::filesystem::path files_dir;
    std::filesystem::path tmp_dir;
};

Result<std::filesystem::path> account_root_dir(const App& app, std::string_view account_id);
Result<std::filesystem::path> account_files_dir(const App& app, std::string_view account_id);
// Computes the paths; creates nothing.
Result<AccountPaths> account_paths(const App& app, std::string_view account_id);
// Creates db/, files/ and tmp/ (with missing parents).
Result<AccountPaths> ensure_account_dirs(const App& app, std::string_view account_id);

}  // namespace desktop::library
