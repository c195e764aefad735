#pragma once
// The one way to open an account database: folders, WAL and pragmas, migrations, the companion
// database of the listing's and the import engine's figures (companion.hpp), and the repairs that
// run at the first open of each database in a process.
#include <filesystem>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "desktop/library/app_data_dir.hpp"
#include "desktop/library/db/sqlite.hpp"
#include "desktop/library/models.hpp"
#include "desktop/library/result.hpp"

namespace desktop::library::account_db {

inline constexpr int kBusyTimeoutMs = 10'000;
inline constexpr const char* kPragmas =
    "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON; PRAGMA synchronous = NORMAL; PRAGMA temp_store = MEMORY;";
// Reads of a large library go through the operating system's page cache rather than a copy per
// page: a listing touches thousands of pages, and each copied read is a system call. SQLite
// caps it at what it was built for.
inline constexpr const char* kReadPragmas = "PRAGMA mmap_size = 2147418112;";

// Restores interrupted import work at the first open; the import engine installs it. Until
// then there is nothing to restore.
using RestoreImportJobs = std::function<Result<void>(db::Connection&)>;
void set_restore_import_jobs(RestoreImportJobs restore);

Result<db::Connection> open_account_db(const App& app, std::string_view account_id);

// Held around one write transaction that adds tens of thousands of rows, such as the work of
// a whole import job. Their indexes are keyed by random ids and soon outgrow the default page
// cache, so each insert would read index pages back from the write-ahead log; a cache of
// `cache_kib` keeps them. Pages are read through that cache rather than the memory map: while
// a write transaction is open, SQLite looks each page a reading statement touches up in the
// log's index before it uses the map, and that lookup grows with the log, which one
// transaction grows with every row it adds. The connection's own settings come back when this
// ends, so it returns to the idle pool as it came.
class LargeWrite {
public:
    LargeWrite(db::Connection& connection, std::int64_t cache_kib);
    ~LargeWrite();
    LargeWrite(const LargeWrite&) = delete;
    LargeWrite& operator=(const LargeWrite&) = delete;

private:
    db::Connection& connection_;
    std::optional<std::int64_t> cache_size_;
    std::optional<std::int64_t> companion_cache_size_;
    std::optional<std::int64_t> mmap_size_;
};
Result<InitAccountDbOutput> init_account_db(const App& app, std::string_view account_id);

// Called just before an open builds the account's companion again, with the account file's
// path. For tests.
void set_before_companion_rebuild_for_test(std::function<void(const std::filesystem::path&)> hook);

// Breaks the open lock as a failing holder would. For tests.
void poison_ready_for_test();

}  // namespace desktop::library::account_db
