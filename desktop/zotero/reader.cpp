#include "desktop/zotero/reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "common/json/writer.hpp"
#include "desktop/library/text.hpp"

#include "desktop/zotero/config_readers.hpp"
#include "desktop/zotero/diagnostics.hpp"
#include "desktop/zotero/discovery.hpp"

namespace desktop::zotero {

namespace fs = std::filesystem;
namespace db = desktop::library::db;

namespace {

constexpr std::array<std::string_view, 12> kSchemaChecks{
    "SELECT itemID,libraryID,key,itemTypeID,dateAdded,dateModified FROM items LIMIT 0",
    "SELECT itemTypeID,typeName FROM itemTypes LIMIT 0",
    "SELECT itemID,fieldID,valueID FROM itemData LIMIT 0",
    "SELECT fieldID,fieldName FROM fields LIMIT 0",
    "SELECT valueID,value FROM itemDataValues LIMIT 0",
    "SELECT itemID FROM deletedItems LIMIT 0",
    "SELECT itemID,creatorID,creatorTypeID,orderIndex FROM itemCreators LIMIT 0",
    "SELECT creatorID,firstName,lastName FROM creators LIMIT 0",
    "SELECT creatorTypeID,creatorType FROM creatorTypes LIMIT 0",
    "SELECT collectionID,parentCollectionID,libraryID,key,collectionName FROM collections LIMIT 0",
    "SELECT collectionID,itemID FROM collectionItems LIMIT 0",
    "SELECT itemID,parentItemID,path,linkMode,contentType FROM itemAttachments LIMIT 0"};

constexpr std::string_view kItemsSql =
    "SELECT i.itemID,i.libraryID,i.key,it.typeName,i.dateAdded,i.dateModified,f.fieldName,idv.value "
    "FROM items i JOIN itemTypes it USING (itemTypeID) JOIN itemData id USING (itemID) "
    "JOIN fields f USING (fieldID) JOIN itemDataValues idv USING (valueID) "
    "LEFT JOIN deletedItems di USING (itemID) "
    "WHERE i.libraryID = 1 AND di.itemID IS NULL AND i.itemTypeID NOT IN "
    "(SELECT itemTypeID FROM itemTypes WHERE typeName IN ('attachment', 'note')) "
    "ORDER BY i.itemID, f.fieldName";

constexpr std::string_view kCreatorsSql =
    "SELECT ic.itemID,ct.creatorType,ic.orderIndex,c.firstName,c.lastName "
    "FROM itemCreators ic JOIN creators c USING (creatorID) JOIN creatorTypes ct USING (creatorTypeID) "
    "JOIN items i ON ic.itemID = i.itemID LEFT JOIN deletedItems di ON i.itemID = di.itemID "
    "WHERE i.libraryID = 1 AND di.itemID IS NULL ORDER BY ic.itemID, ic.orderIndex";

// The fields each item type keeps its title and date in, when it names them otherwise. Zotero
// keeps one per type and base field; several are tried in field order.
constexpr std::string_view kBaseFieldsSql =
    "SELECT t.typeName,b.fieldName,f.fieldName FROM baseFieldMappings m JOIN itemTypes t ON t.itemTypeID=m.itemTypeID "
    "JOIN fields b ON b.fieldID=m.baseFieldID JOIN fields f ON f.fieldID=m.fieldID WHERE b.fieldName IN (?1,?2) "
    "ORDER BY m.fieldID";

// A JSON string literal; bytes that are not UTF-8 become U+FFFD, as every JSON reader needs.
void append_string(std::string& out, std::string_view s) {
    if (!first_invalid_utf8(s)) return common::json::append_escaped(out, s);
    common::json::append_escaped(out, desktop::library::text::to_utf8_lossy(s));
}

void append_names(std::string& out, const std::vector<std::string>& names) {
    out += '[';
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ',';
        append_string(out, names[i]);
    }
    out += ']';
}

// SQLite's file header: every database file holds at least this much.
constexpr ssize_t kHeaderSize = 100;

// Reads the journal mode from the header; `whole` tells whether the file holds a whole header.
int read_header_mode(int fd, JournalMode& mode, bool& whole) {
    unsigned char header[kHeaderSize];
    ssize_t got = 0;
    while (got < static_cast<ssize_t>(sizeof header)) {
        const ssize_t n = ::pread(fd, header + got, sizeof header - got, got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) break;
        got += n;
    }
    // Bytes 18 and 19 are the write and read format versions: 2 means WAL.
    whole = got == kHeaderSize;
    mode = whole && std::memcmp(header, "SQLite format 3", 16) == 0 && (header[18] == 2 || header[19] == 2)
               ? JournalMode::Wal
               : JournalMode::Rollback;
    return 0;
}

std::int64_t mtime_ns(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// SQLite's lock bytes: the pending byte, the reserved byte and the shared range after them.
constexpr off_t kLockBytesStart = 0x40000000;
constexpr off_t kLockBytesLength = 2 + 510;

// True when another process holds any of SQLite's locks on the open file: it has the database
// open (a WAL connection keeps a shared lock while it is open) or is writing it.
bool locked_elsewhere(int fd) {
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = kLockBytesStart;
    probe.l_len = kLockBytesLength;
    if (::fcntl(fd, F_GETLK, &probe) != 0) return true;  // unknown: not safe to read without locks
    return probe.l_type != F_UNLCK;
}

// Takes the lock every reader of a WAL database holds on it while it has it open. The last of
// Zotero's connections to close removes the -wal and -shm only when nobody holds it: from here
// on Zotero cannot take away the files the first read will use, so that read creates none.
bool hold_reader_lock(int fd) {
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = kLockBytesStart + 2;  // the shared range, after the pending and reserved bytes
    lock.l_len = kLockBytesLength - 2;
    return ::fcntl(fd, F_SETLK, &lock) == 0;
}

// SQLite removes a -wal or a -journal it takes for a leftover: the one beside a database file
// without pages, read-only connection or not. Zotero's files are not ours to remove, and a file
// cut short by a copy after it was checked would lose its log: Zotero's database is read through
// SQLite's own file systems, less removal.
int keep_file(sqlite3_vfs*, const char*, int) { return SQLITE_IOERR_DELETE; }

struct KeepingVfs {
    sqlite3_vfs vfs{};
    bool ready = false;
};

// SQLite makes a new, empty -wal when it finds a WAL file's log gone (another program
// checkpointed it and quit after the files were checked): the database file and the files
// beside it are opened only if they exist. Temporary files (no name beside the database) are
// SQLite's own, in the temporary folder.
constexpr int kBesideTheDatabase =
    SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL | SQLITE_OPEN_SUPER_JOURNAL;

template <int Base>
int open_existing(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    static_assert(Base == 0 || Base == 1);
    static sqlite3_vfs* const base[] = {sqlite3_vfs_find("unix"), sqlite3_vfs_find("unix-none")};
    if (name && (flags & kBesideTheDatabase)) flags &= ~SQLITE_OPEN_CREATE;
    return base[Base]->xOpen(vfs, name, file, flags, out_flags);
}

template <int Base>
void register_keeping(KeepingVfs& out, const char* base, const char* name) {
    const sqlite3_vfs* found = sqlite3_vfs_find(base);
    if (!found) return;
    out.vfs = *found;
    out.vfs.zName = name;
    out.vfs.pNext = nullptr;
    out.vfs.xDelete = keep_file;
    out.vfs.xOpen = open_existing<Base>;
    out.ready = sqlite3_vfs_register(&out.vfs, 0) == SQLITE_OK;
}

// The file system that never removes or creates a file beside the database, with SQLite's locks
// or without any ("unix-none"); null when SQLite has no such base to copy.
const char* keeping_vfs(bool locks) {
    static KeepingVfs with_locks, without_locks;
    static std::once_flag once;
    std::call_once(once, [] {
        register_keeping<0>(with_locks, "unix", "zotero-reader");
        register_keeping<1>(without_locks, "unix-none", "zotero-reader-none");
    });
    const KeepingVfs& k = locks ? with_locks : without_locks;
    return k.ready ? k.vfs.zName : nullptr;
}

std::mutex& first_read_hook_mutex() {
    static std::mutex m;
    return m;
}

std::function<void()>& first_read_hook() {
    static std::function<void()> hook;
    return hook;
}

// Unicode White_Space code points.
bool is_space(std::int32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

}  // namespace

std::string file_uri(const fs::path& path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "file:";
    for (unsigned char c : path.native()) {
        if (std::isalnum(c) || c == '/' || c == '.' || c == '_' || c == '-' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

ZoteroDb::ZoteroDb(ZoteroDb&& o) noexcept
    : connection_(std::move(o.connection_)),
      path_(std::move(o.path_)),
      fd_(std::exchange(o.fd_, -1)),
      mode_(o.mode_),
      access_(o.access_),
      diagnostics_(o.diagnostics_),
      file_(o.file_),
      log_(o.log_),
      shared_memory_(o.shared_memory_) {}

ZoteroDb::~ZoteroDb() {
    // The connection goes before the handle that stood for the file while it was read.
    connection_ = db::Connection();
    if (fd_ >= 0) ::close(fd_);
}

namespace {

FileIdentity identity_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return {true, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::uint64_t>(st.st_size), mtime_ns(st)};
}

bool same_file(const FileIdentity& a, const FileIdentity& b) {
    return a.exists && b.exists && a.device == b.device && a.inode == b.inode;
}

}  // namespace

std::expected<void, std::string> ZoteroDb::verify() const {
    // With Zotero running its log and shared memory change under locks, which made the read
    // consistent. If Zotero quit meanwhile, they are gone, or ours now: the read is not trusted.
    if (access_ == Access::Shared && mode_ != JournalMode::Wal) return {};
    const bool same = access_ == Access::Shared
                          ? same_file(identity_of(path_.native() + "-wal"), log_) &&
                                same_file(identity_of(path_.native() + "-shm"), shared_memory_)
                          : identity_of(path_.native()) == file_ && identity_of(path_.native() + "-wal") == log_ &&
                      identity_of(path_.native() + "-shm") == shared_memory_ && !locked_elsewhere(fd_);
    if (same) return {};
    if (!diagnostics_) return std::unexpected(std::string(kDatabaseBusy));
    return std::unexpected(diagnostics::Failure::make(kDatabaseBusy, "verify_source", "source_changed",
                                                      "database changed while it was read",
                                                      nlohmann::json{{"path", diagnostics::display(path_)}},
                                                      std::nullopt, std::nullopt)
                               .report());
}

std::expected<ZoteroDb, std::string> open_zotero_db(const fs::path& requested, bool diagnostics) {
    fs::path path;
    if (diagnostics) {
        auto canonical = diagnostics::canonical_file(requested);
        if (!canonical) return std::unexpected(canonical.error());
        path = std::move(*canonical);
    } else {
        RealIo io;
        auto file = io.file(requested);
        if (!file) return std::unexpected(file.error());
        if (!*file) return std::unexpected(std::string(kDatabaseNotFound));
        path = std::move(**file);
    }

    ZoteroDb out;
    out.path_ = path;
    out.diagnostics_ = diagnostics;
    auto io_failure = [&](int error_number) {
        return std::unexpected(diagnostics ? diagnostics::io(error_number, "open_source", path) : io_error(error_number));
    };
    auto sql_failure = [&](const db::Error& e, std::string_view stage, std::string_view sql) {
        return std::unexpected(diagnostics ? diagnostics::sqlite(e, stage, path, sql) : source_sqlite_error(e));
    };
    out.fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (out.fd_ < 0) return io_failure(errno);
    struct stat st {};
    if (::fstat(out.fd_, &st) != 0) return io_failure(errno);
    // A file shorter than SQLite's header (Zotero's folder mid-copy or mid-sync) is not a
    // database, and answers as a file SQLite finds no database in. It never reaches SQLite,
    // which would take it for an empty database and remove the -wal and -journal beside it.
    auto not_a_database = [&] {
        return sql_failure(db::Error{SQLITE_NOTADB, "file is not a database"}, "validate_source_schema", "");
    };
    // The same file cut short since it was checked, through the handle kept open on it.
    auto cut_short = [&] {
        struct stat now {};
        return ::fstat(out.fd_, &now) == 0 && now.st_size < kHeaderSize;
    };
    bool whole = false;
    if (int e = read_header_mode(out.fd_, out.mode_, whole)) return io_failure(e);
    if (st.st_size < kHeaderSize || !whole) return not_a_database();
    out.file_ = {true, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                 static_cast<std::uint64_t>(st.st_size), mtime_ns(st)};
    out.log_ = identity_of(path.native() + "-wal");
    out.shared_memory_ = identity_of(path.native() + "-shm");
    // SQLite reads a log it finds beside the file whatever the header says, and opens its shared
    // memory to do so: a folder put together from two copies can hold a rollback file with a log.
    if (out.log_.exists) out.mode_ = JournalMode::Wal;
    // Shared memory is live only while a program in normal locking mode has the database open,
    // and such a program holds a lock on it from its first read to its close. With nobody
    // holding one, the -shm is what a crashed program left: the first program to open it
    // rebuilds it, so it is left alone and the log read into private memory.
    const bool held = locked_elsewhere(out.fd_);
    if (out.mode_ == JournalMode::Wal && !(out.log_.exists && out.shared_memory_.exists && held))
        out.access_ = out.log_.exists ? ZoteroDb::Access::PrivateLog : ZoteroDb::Access::Immutable;

    // Zotero may be closing at this moment (its close holds the file exclusively): busy.
    if (out.access_ == ZoteroDb::Access::Shared && out.mode_ == JournalMode::Wal && !hold_reader_lock(out.fd_))
        return sql_failure(db::Error{SQLITE_BUSY, "database is locked"}, "open_source", "");
    // A program holding the file while its log has no shared memory keeps it to itself
    // (exclusive locking): the database is busy, as the locked open of the other forms reports.
    if (out.access_ == ZoteroDb::Access::PrivateLog && held)
        return sql_failure(db::Error{SQLITE_BUSY, "database is locked"}, "open_source", "");
    const char* vfs = keeping_vfs(out.access_ != ZoteroDb::Access::PrivateLog);
    if (!vfs) return sql_failure(db::Error{SQLITE_CANTOPEN, "no file system that keeps Zotero's files"}, "open_source", "");
    const db::OpenOptions uri{.create = false, .read_only = true, .uri = true, .vfs = vfs};

    // Without locks ("unix-none") SQLite reads a WAL only in exclusive locking mode, which keeps
    // the log's index in private memory instead of a -shm beside the file.
    std::expected<db::Connection, db::Error> connection =
        out.access_ == ZoteroDb::Access::Immutable  ? db::Connection::open(file_uri(path) + "?immutable=1", uri)
        : out.access_ == ZoteroDb::Access::PrivateLog ? db::Connection::open(file_uri(path), uri)
            : db::Connection::open(path, {.create = false, .read_only = true, .uri = false, .vfs = vfs});
    if (connection && out.access_ == ZoteroDb::Access::PrivateLog) {
        if (auto r = connection->exec("PRAGMA locking_mode=EXCLUSIVE"); !r)
            return sql_failure(r.error(), "configure_source", "");
    }
    if (!connection) return sql_failure(connection.error(), "open_source", "");
    // The mode was chosen before the lock was taken: if Zotero quit in between, the first read
    // of the locked form would make a new -wal and -shm beside its database.
    if (out.access_ == ZoteroDb::Access::Shared && out.mode_ == JournalMode::Wal &&
        !(same_file(identity_of(path.native() + "-wal"), out.log_) &&
          same_file(identity_of(path.native() + "-shm"), out.shared_memory_)))
        return sql_failure(db::Error{SQLITE_BUSY, "database is locked"}, "open_source", "");
    // Closing the last connection to a WAL database checkpoints it and unlinks its -wal. Without
    // locks that close cannot know whether Zotero has the log open: it would delete the log a
    // running Zotero commits to. We only read, so close leaves every file as it found it.
    if (int on = 0; sqlite3_db_config(connection->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &on) != SQLITE_OK ||
                    !on)
        return sql_failure(db::Error{SQLITE_ERROR, "cannot keep the log on close"}, "configure_source", "");
    out.connection_ = std::move(*connection);
    if (auto r = out.connection_.busy_timeout(0); !r) return sql_failure(r.error(), "configure_source", "");
    if (std::function<void()> hook = [] {
            std::lock_guard<std::mutex> l(first_read_hook_mutex());
            return first_read_hook();
        }())
        hook();
    for (std::string_view sql : kSchemaChecks) {
        auto s = out.connection_.prepare(sql);
        if (!s) {
            if (cut_short()) return not_a_database();
            // A read without locks that raced another program answers as the change.
            if (auto verified = out.verify(); !verified) return std::unexpected(verified.error());
            return sql_failure(s.error(), "validate_source_schema", sql);
        }
    }
    return out;
}

namespace testing {
void set_before_first_read(std::function<void()> hook) {
    std::lock_guard<std::mutex> l(first_read_hook_mutex());
    first_read_hook() = std::move(hook);
}
}  // namespace testing

std::string trim_unicode(std::string_view text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end) {
        const Utf8Step step = utf8_step(text, begin);
        if (!is_space(step.code_point)) break;
        begin += step.length;
    }
    // Walk forward and remember where the last non-space ends.
    std::size_t last = begin;
    for (std::size_t i = begin; i < end;) {
        const Utf8Step step = utf8_step(text, i);
        i += step.length;
        if (!is_space(step.code_point)) last = i;
    }
    return std::string(text.substr(begin, last - begin));
}

std::optional<std::string> year_of(std::string_view date) {
    const std::string trimmed = trim_unicode(date);
    std::size_t run = 0;
    for (std::size_t i = 0; i < trimmed.size(); ++i) {
        if (trimmed[i] >= '0' && trimmed[i] <= '9') {
            // Zotero writes a date it could not read as "0000-00-00 <the text>": 0000 is no year.
            if (++run == 4 && trimmed.compare(i - 3, 4, "0000") != 0) return trimmed.substr(i - 3, 4);
        } else {
            run = 0;
        }
    }
    return std::nullopt;
}

std::string creator_name(const std::optional<std::string>& first, const std::optional<std::string>& last) {
    return trim_unicode(trim_unicode(first.value_or("")) + " " + trim_unicode(last.value_or("")));
}

namespace {

// Names, for every item without a `title` (a `date`) field, the field its type keeps it in.
std::expected<void, std::string> map_base_fields(db::Connection& connection, ItemBuilders& builders,
                                                 const fs::path& path) {
    auto failure = [&](const db::Error& e) {
        return std::unexpected(diagnostics::sqlite(e, "read_items", path, kBaseFieldsSql));
    };
    auto s = connection.prepare(kBaseFieldsSql);
    // Without the table (or its columns) no field is mapped.
    if (!s) return (s.error().code & 0xff) == SQLITE_ERROR ? std::expected<void, std::string>() : failure(s.error());
    if (auto b = s->bind_all(std::string_view("title"), std::string_view("date")); !b) return failure(b.error());
    struct Mapped {
        std::vector<std::string> title, date;
    };
    std::unordered_map<std::string, Mapped> by_type;
    for (;;) {
        auto row = s->step();
        if (!row) return failure(row.error());
        if (!*row) break;
        auto type = source_text(*s, 0);
        if (!type) return failure(type.error());
        auto base = source_text(*s, 1);
        if (!base) return failure(base.error());
        auto field = source_text(*s, 2);
        if (!field) return failure(field.error());
        Mapped& m = by_type[std::move(*type)];
        (*base == "title" ? m.title : m.date).push_back(std::move(*field));
    }
    if (by_type.empty()) return {};
    auto first_present = [](const ZoteroItemBuilder& b, const std::vector<std::string>& names) {
        for (const std::string& name : names)
            if (b.fields.contains(name)) return name;
        return std::string();
    };
    for (auto& [id, b] : builders) {
        auto it = by_type.find(b.item_type);
        if (it == by_type.end()) continue;
        if (!b.fields.contains("title")) b.title_field = first_present(b, it->second.title);
        if (!b.fields.contains("date")) b.date_field = first_present(b, it->second.date);
    }
    return {};
}

const std::string* field_or_mapped(const ZoteroItemBuilder& b, const char* name, const std::string& mapped) {
    if (auto it = b.fields.find(name); it != b.fields.end()) return &it->second;
    if (mapped.empty()) return nullptr;
    auto it = b.fields.find(mapped);
    return it == b.fields.end() ? nullptr : &it->second;
}

}  // namespace

const std::string* title_of(const ZoteroItemBuilder& b) { return field_or_mapped(b, "title", b.title_field); }
const std::string* date_of(const ZoteroItemBuilder& b) { return field_or_mapped(b, "date", b.date_field); }

std::expected<ItemBuilders, std::string> load_zotero_preview_items(db::Connection& connection, const fs::path& path) {
    ItemBuilders builders;
    auto failure = [&](const db::Error& e, std::string_view stage, std::string_view sql) {
        return std::unexpected(diagnostics::sqlite(e, stage, path, sql));
    };
    {
        auto s = connection.prepare(kItemsSql);
        if (!s) return failure(s.error(), "read_items", kItemsSql);
        // Rows come ordered by item: the item's own columns are read (and their types checked)
        // on its first row, since every later row of the item repeats them.
        ZoteroItemBuilder* current = nullptr;
        for (;;) {
            auto row = s->step();
            if (!row) return failure(row.error(), "read_items", kItemsSql);
            if (!*row) break;
            auto item_id = s->integer(0);
            if (!item_id) return failure(item_id.error(), "read_items", kItemsSql);
            if (!current || current->item_id != *item_id) {
                auto library_id = s->integer(1);
                auto key = source_text(*s, 2);
                auto type = source_text(*s, 3);
                auto added = source_optional_text(*s, 4);
                auto modified = source_optional_text(*s, 5);
                for (const db::Error* e : {library_id ? nullptr : &library_id.error(), key ? nullptr : &key.error(),
                                           type ? nullptr : &type.error(), added ? nullptr : &added.error(),
                                           modified ? nullptr : &modified.error()})
                    if (e) return failure(*e, "read_items", kItemsSql);
                auto [it, fresh] = builders.try_emplace(*item_id);
                current = &it->second;
                if (fresh) {
                    current->item_key = std::move(*key);
                    current->item_type = std::move(*type);
                    current->date_added = std::move(*added);
                    current->date_modified = std::move(*modified);
                    current->item_id = *item_id;
                    current->library_id = *library_id;
                }
            }
            auto name = source_text(*s, 6);
            if (!name) return failure(name.error(), "read_items", kItemsSql);
            auto value = source_text(*s, 7);
            if (!value) return failure(value.error(), "read_items", kItemsSql);
            current->fields.insert_or_assign(std::move(*name), std::move(*value));
        }
    }
    if (auto mapped = map_base_fields(connection, builders, path); !mapped) return std::unexpected(mapped.error());
    std::unordered_map<std::int64_t, std::vector<std::string>> fallback;
    {
        auto s = connection.prepare(kCreatorsSql);
        if (!s) return failure(s.error(), "read_creators", kCreatorsSql);
        for (;;) {
            auto row = s->step();
            if (!row) return failure(row.error(), "read_creators", kCreatorsSql);
            if (!*row) break;
            auto item_id = s->integer(0);
            auto type = source_text(*s, 1);
            auto first = source_optional_text(*s, 3);
            auto last = source_optional_text(*s, 4);
            for (const db::Error* e : {item_id ? nullptr : &item_id.error(), type ? nullptr : &type.error(),
                                       first ? nullptr : &first.error(), last ? nullptr : &last.error()})
                if (e) return failure(*e, "read_creators", kCreatorsSql);
            std::string name = creator_name(*first, *last);
            if (name.empty()) continue;
            if (*type == "author") {
                if (auto it = builders.find(*item_id); it != builders.end()) it->second.creators.push_back(std::move(name));
            } else {
                fallback[*item_id].push_back(std::move(name));
            }
        }
    }
    for (auto& [item_id, names] : fallback) {
        auto it = builders.find(item_id);
        if (it != builders.end() && it->second.creators.empty()) it->second.creators = std::move(names);
    }
    return builders;
}

std::expected<desktop::library::LocalItemRecord, std::string> build_zotero_item_record(
    const ZoteroItemBuilder& b, std::string_view id, std::string_view account_id, std::string_view library_id,
    std::string_view now) {
    desktop::library::LocalItemRecord r;
    r.id = id;
    r.account_id = account_id;
    r.library_id = library_id;
    r.zotero_library_key = std::to_string(b.library_id);
    r.zotero_item_key = b.item_key;
    auto field = [&](const char* name) -> std::optional<std::string> {
        auto it = b.fields.find(name);
        if (it == b.fields.end()) return std::nullopt;
        return it->second;
    };
    if (const std::string* title = title_of(b)) r.title = *title;
    if (!b.creators.empty()) {
        std::string names;
        append_names(names, b.creators);
        r.authors_json = std::move(names);
    }
    if (const std::string* date = date_of(b)) r.year = year_of(*date);
    r.doi = field("DOI");
    r.abstract_text = field("abstractNote");
    r.item_type = b.item_type;
    r.origin = "zotero";
    r.sync_status = "pending_upload";
    r.local_version = 1;
    r.is_deleted = false;
    r.created_at = b.date_added ? *b.date_added : std::string(now);
    r.updated_at = b.date_modified ? *b.date_modified : std::string(now);
    // Written directly (keys in byte order, compact): the preview makes one per document, and
    // going through a JSON value would copy every field value twice.
    std::string raw;
    raw.reserve(256);
    raw += "{\"authors\":";
    append_names(raw, b.creators);
    raw += ",\"fields\":{";
    bool first = true;
    for (const auto& [name, value] : b.fields) {
        if (!first) raw += ',';
        first = false;
        append_string(raw, name);
        raw += ':';
        append_string(raw, value);
    }
    raw += "},\"itemID\":" + std::to_string(b.item_id) + ",\"itemType\":";
    append_string(raw, b.item_type);
    raw += ",\"key\":";
    append_string(raw, b.item_key);
    raw += ",\"libraryID\":" + std::to_string(b.library_id) + "}";
    r.raw_zotero_json = std::move(raw);
    return r;
}

namespace {
std::string repaired(std::string text) {
    if (desktop::library::text::is_valid_utf8(text)) return text;
    return desktop::library::text::to_utf8_lossy(text);
}
}  // namespace

db::Expected<std::string> source_text(const db::Statement& s, int index) {
    auto text = s.text(index);
    if (!text) return text;
    return repaired(std::move(*text));
}

db::Expected<std::optional<std::string>> source_optional_text(const db::Statement& s, int index) {
    auto text = s.optional_text(index);
    if (!text || !*text) return text;
    return std::optional<std::string>(repaired(std::move(**text)));
}

std::string source_sqlite_error(const db::Error& error) { return sqlite_error(error); }

std::string map_user_facing_error(std::string_view stage, std::string_view detail) {
    static constexpr std::array<std::string_view, 5> kStages{"load_zotero_items", "read_zotero_source",
                                                             "resolve_zotero_db_path", "load_zotero_attachments",
                                                             "open_zotero_db_read_only"};
    static constexpr std::array<std::string_view, 8> kCodes{
        "ZOTERO_READ_FAILED",       "ZOTERO_NOT_INSTALLED",     "ZOTERO_DATABASE_BUSY",      "ZOTERO_CONFIG_INVALID",
        "ZOTERO_DATABASE_INVALID", "ZOTERO_PERMISSION_DENIED", "ZOTERO_DATABASE_NOT_FOUND", "ZOTERO_DATABASE_AMBIGUOUS"};
    bool known_stage = false;
    for (auto s : kStages) known_stage |= s == stage;
    if (!known_stage || is_config_diagnostic(detail)) return std::string(detail);
    for (auto c : kCodes)
        if (c == detail) return std::string(detail);
    if (detail.find("database is locked") != std::string_view::npos ||
        detail.find("database table is locked") != std::string_view::npos)
        return std::string(kDatabaseBusy);
    return std::string(kReadFailed);
}

}  // namespace desktop::zotero
