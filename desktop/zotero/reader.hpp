#pragma once
// Reads a local Zotero database strictly read-only and maps its items to local document records.
//
// Zotero's database belongs to another program: nothing is ever written to it, or created or
// removed beside it. A file shorter than SQLite's header (a copy or sync still writing it) is not
// a database, and never reaches SQLite. The journal mode comes from the file header, or is WAL
// whenever a -wal lies beside the file, since SQLite then reads that log. A rollback-journal
// database is opened read-only. A WAL database whose -wal and -shm files both exist while
// another process holds a lock on it belongs to a running program in normal locking mode: it is
// opened read-only, holding the lock a reader of it holds from before its files are checked, so
// that the program quitting meanwhile cannot remove them under the first read; they are left as
// they are. Any other WAL database is read without SQLite's shared memory, which a plain
// read-only open would create, or rebuild when a crashed program left it: without a -wal the
// file alone is read (immutable); with a -wal (Zotero crashed, the folder was copied or put
// together from two copies, a program in normal locking mode crashed, or Zotero holds it
// exclusively) the log is read into private memory, unless another process holds a lock on the
// file, which is the busy database. Such a read takes no lock, so a Zotero starting meanwhile is
// never kept out; `ZoteroDb::verify` afterwards checks that no file changed, no -wal or -shm
// appeared or went and nobody took a lock while it was read, and a read that raced Zotero
// answers busy. No file beside the database is ever opened unless it exists.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "desktop/library/db/sqlite.hpp"
#include "desktop/library/models.hpp"

namespace desktop::zotero {

enum class JournalMode { Rollback, Wal };

// What tells one state of a file from another without reading it.
struct FileIdentity {
    bool exists = false;
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const FileIdentity&) const = default;
};

class ZoteroDb {
public:
    ZoteroDb(ZoteroDb&& other) noexcept;
    ZoteroDb& operator=(ZoteroDb&&) = delete;
    ~ZoteroDb();

    desktop::library::db::Connection& connection() { return connection_; }
    const std::filesystem::path& path() const { return path_; }
    JournalMode journal_mode() const { return mode_; }
    bool immutable() const { return access_ == Access::Immutable; }
    // True when the -wal was read into private memory.
    bool private_log() const { return access_ == Access::PrivateLog; }
    // For a read without SQLite's locks: fails (busy, in the open's failure form) when the
    // database's, its -wal's or its -shm's identity, size or modification time changed,
    // one of them appeared or went, or another process took a lock on the database, since the open. Call it after
    // the last read and before trusting what was read.
    std::expected<void, std::string> verify() const;

private:
    friend std::expected<ZoteroDb, std::string> open_zotero_db(const std::filesystem::path& path, bool diagnostics);
    ZoteroDb() = default;
    desktop::library::db::Connection connection_;
    std::filesystem::path path_;
    int fd_ = -1;  // held for reading until the operation ends
    enum class Access { Shared, Immutable, PrivateLog };
    JournalMode mode_ = JournalMode::Rollback;
    Access access_ = Access::Shared;
    bool diagnostics_ = false;
    FileIdentity file_, log_, shared_memory_;
};

// `diagnostics` chooses the failure form: import diagnostics (true) or plain codes (false).
std::expected<ZoteroDb, std::string> open_zotero_db(const std::filesystem::path& path, bool diagnostics);

namespace testing {
// Called in every open after the files were checked and before the first read.
void set_before_first_read(std::function<void()> hook);
}  // namespace testing

struct ZoteroItemBuilder {
    std::string item_key;
    std::string item_type;
    std::vector<std::string> creators;
    std::optional<std::string> date_added;
    std::optional<std::string> date_modified;
    std::map<std::string, std::string> fields;  // byte order, as rawZoteroJson writes them
    std::int64_t item_id = 0;
    std::int64_t library_id = 0;
    // Where an item without a `title` (a `date`) field keeps it: the field its type stores it
    // under by the database's own base-field mapping (a case's `caseName`, a patent's
    // `issueDate`); empty when the item has its own, or none of the mapped fields.
    std::string title_field, date_field;
};

// The item's title and date texts as stored: its `title` (`date`) field, else the field its
// type keeps it in; null when it has neither.
const std::string* title_of(const ZoteroItemBuilder& b);
const std::string* date_of(const ZoteroItemBuilder& b);

using ItemBuilders = std::unordered_map<std::int64_t, ZoteroItemBuilder>;

// Every regular, non-deleted item of the personal library (libraryID 1). Failures are import
// diagnostics; `path` only goes into their context. A database without a base-field mapping
// table maps no field.
std::expected<ItemBuilders, std::string> load_zotero_preview_items(desktop::library::db::Connection& connection,
                                                                   const std::filesystem::path& path);

std::expected<desktop::library::LocalItemRecord, std::string> build_zotero_item_record(
    const ZoteroItemBuilder& builder, std::string_view id, std::string_view account_id, std::string_view library_id,
    std::string_view now);

// Text read from Zotero's database. Zotero stores whatever bytes it was handed; invalid UTF-8
// becomes U+FFFD here, where it enters this program, so the preview, the job's stored JSON and
// the prepare step's re-read all carry the same valid text.
desktop::library::db::Expected<std::string> source_text(const desktop::library::db::Statement& s, int index);
desktop::library::db::Expected<std::optional<std::string>> source_optional_text(
    const desktop::library::db::Statement& s, int index);

std::string source_sqlite_error(const desktop::library::db::Error& error);
std::string map_user_facing_error(std::string_view stage, std::string_view detail);

// Helpers shared with the preview.
std::string trim_unicode(std::string_view text);
std::optional<std::string> year_of(std::string_view date);
// The display name of a creator, empty when both names are blank.
std::string creator_name(const std::optional<std::string>& first, const std::optional<std::string>& last);
// "file:" URI of an absolute path with everything but unreserved characters percent-encoded.
std::string file_uri(const std::filesystem::path& path);

}  // namespace desktop::zotero
