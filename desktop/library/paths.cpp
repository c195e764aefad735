/*
 * Builds an account's folder paths below the application data directory. Every function reaches
 * account_root_dir, which checks the id before it asks for the data directory, so a refused id
 * never becomes part of a path.
 */
#include "desktop/library/paths.hpp"

#include <system_error>

#include "desktop/library/text.hpp"

namespace desktop::library {

namespace {

// Trims before checking and returns the trimmed copy, so " a1 " and "a1" lead to the same folder.
Result<std::string> checked_account_id(std::string_view account_id) {
    std::string_view id = text::trim(account_id);
    if (id.empty()) return std::unexpected(std::string("accountId is required"));
    // The id names one folder under accounts/; anything that could climb out of it or
    // reach another folder is refused before a path is built.
    if (id == "." || id == ".." || id.find('/') != std::string_view::npos ||
        id.find('\0') != std::string_view::npos) {
        // A NUL is written as a backslash and a zero, since a raw one could cut the message short.
        std::string shown;
        for (char c : id) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
        return std::unexpected("accountId is not a single path component: " + shown);
    }
    return std::string(id);
}

}  // namespace

Result<std::filesystem::path> account_root_dir(const App& app, std::string_view account_id) {
    std::string id = LIB_TRY(checked_account_id(account_id));
    if (!app.data_dir) return std::unexpected(std::string("application data directory is not available"));
    std::filesystem::path base = LIB_TRY(app.data_dir());
    return base / "accounts" / id;
}

Result<std::filesystem::path> account_files_dir(const App& app, std::string_view account_id) {
    auto root = LIB_TRY(account_root_dir(app, account_id));
    return root / "files";
}

Result<AccountPaths> account_paths(const App& app, std::string_view account_id) {
    AccountPaths p;
    p.root = LIB_TRY(account_root_dir(app, account_id));
    p.db_dir = p.root / "db";
    p.db_path = p.db_dir / "quillary.db";
    p.files_dir = p.root / "files";
    p.tmp_dir = p.root / "tmp";
    return p;
}

Result<AccountPaths> ensure_account_dirs(const App& app, std::string_view account_id) {
    AccountPaths p = LIB_TRY(account_paths(app, account_id));
    // The root folder appears as the parent of these three. Folders that already exist are no
    // error, so the call can be repeated; a failure leaves those made before it in place.
    for (const auto* dir : {&p.db_dir, &p.files_dir, &p.tmp_dir}) {
        std::error_code ec;
        std::filesystem::create_directories(*dir, ec);
        if (ec) return std::unexpected(ec.message());
    }
    return p;
}

}  // namespace desktop::library
