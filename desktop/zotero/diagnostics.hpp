#pragma once
// How failures on the Zotero side reach the front end: a plain upper-case code, the JSON text of
// a configuration error (discovery.hpp), or the JSON text of an import diagnostic made here. The
// front end gets codes, words and numbers; the full detail (texts, paths, SQL) goes only to the
// desktop log, under the same random diagnostic id.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/library/db/sqlite.hpp"

namespace desktop::zotero {

inline constexpr std::string_view kDatabaseBusy = "ZOTERO_DATABASE_BUSY";
inline constexpr std::string_view kImportFailed = "ZOTERO_IMPORT_FAILED";

// True when the text reads as a configuration error whose code is one of the three
// configuration codes.
bool is_config_diagnostic(std::string_view text);
// The plain code of a database failure; a failure that did not come from SQLite itself (code 0)
// is a read failure.
std::string sqlite_error(const desktop::library::db::Error& error);

namespace diagnostics {

class Failure {
public:
    // Codes outside the known codes and fixed public messages become ZOTERO_IMPORT_FAILED.
    static Failure make(std::string_view code, std::string_view stage, std::string_view reason,
                        std::string_view error_text, nlohmann::json context, std::optional<std::int32_t> os_error,
                        std::optional<std::int32_t> sqlite_code);
    // Logs the full object and answers the public one.
    std::string report() const;
    const nlohmann::json& public_object() const { return public_; }

private:
    nlohmann::json public_;
    nlohmann::json log_;
};

// Passes an existing configuration or import diagnostic through unchanged (logged once, when it
// was made); wraps any other text.
std::string report(std::string_view text, std::string_view stage, std::string_view reason,
                   const nlohmann::json& context);
std::string io(int error_number, std::string_view stage, const std::filesystem::path& path);
std::expected<std::filesystem::path, std::string> canonical_file(const std::filesystem::path& path);
std::string sqlite(const desktop::library::db::Error& error, std::string_view stage,
                   const std::optional<std::filesystem::path>& path, std::string_view sql);
std::string creation(std::string_view text, std::string_view stage, const nlohmann::json& context);
// Path as display text, invalid UTF-8 replaced.
std::string display(const std::filesystem::path& path);

}  // namespace diagnostics
}  // namespace desktop::zotero
