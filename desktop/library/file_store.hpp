#pragma once
// The managed PDF store of an account: files/<sha256>.pdf, written only through a synced,
// verified temporary copy that is renamed into place.
#include <filesystem>
#include <string>
#include <string_view>

#include "desktop/library/app_data_dir.hpp"
#include "desktop/library/models.hpp"
#include "desktop/library/result.hpp"

namespace desktop::library::file_store {

inline constexpr std::string_view kTempPrefix = ".zotero-copy-";

Result<std::string> compute_sha256(const std::filesystem::path& path);
Result<void> ensure_pdf_source(const std::filesystem::path& source);
Result<CopyFileOutput> copy_pdf_to_managed_store(const App& app, std::string_view account_id,
                                                 const std::filesystem::path& source);
Result<void> clean_abandoned_copies(const std::filesystem::path& dir);

// Called between the hash and the copy; lets tests change the source at the worst moment.
void set_before_copy_hook_for_test(void (*hook)(const std::filesystem::path& source));

}  // namespace desktop::library::file_store
