#pragma once
// A Zotero-shaped data folder built by hand for the tests: the tables and columns the import
// reads (nothing more), the profile registry and preferences under a temporary HOME, and PDFs
// under storage/<attachment key>/. The HOME variable points at the fixture while it lives.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "desktop/library/db/sqlite.hpp"
#include "desktop/zotero/tests/zotero_schema.hpp"

namespace desktop::zotero::testing {

namespace fs = std::filesystem;
namespace db = desktop::library::db;


inline fs::path make_temp_dir(const char* stem) {
    std::string tmpl = (fs::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    return tmpl;
}

// Every entry under a folder with its size, modification time and a digest of its bytes, to
// show that nothing was written or created there.
inline std::map<std::string, std::string> listing(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        std::error_code ec;
        const auto size = e.is_regular_file() ? e.file_size(ec) : 0;
        const auto time = fs::last_write_time(e.path(), ec).time_since_epoch().count();
        std::string bytes;
        if (e.is_regular_file()) {
            std::ifstream in(e.path(), std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), {});
        }
        out[fs::relative(e.path(), dir).string()] = std::to_string(size) + "@" + std::to_string(time) + "#" +
                                                    std::to_string(std::hash<std::string>()(bytes));
    }
    return out;
}

// Dates every entry under a folder (the folder too) back to one instant long past: a file
// written afterwards shows a new time however coarse the file system's clock.
inline void date_back(const fs::path& dir) {
    const auto past = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
    for (const auto& e : fs::recursive_directory_iterator(dir)) fs::last_write_time(e.path(), past);
    fs::last_write_time(dir, past);
}

class ZoteroFixture {
public:
    struct Options {
        bool custom_data_dir = false;  // the database in a folder named by prefs.js
        bool deleted_collections = false;
        bool base_field_mappings = false;  // Zotero's own table of the fields each type names otherwise
        std::string drop_column;       // "itemAttachments.contentType": the table is made without it
    };

    ZoteroFixture() : ZoteroFixture(Options()) {}
    explicit ZoteroFixture(Options options) : options_(options) {
        home_ = make_temp_dir("zotero-fixture-home");
        if (const char* old = std::getenv("HOME")) old_home_ = old;
        ::setenv("HOME", home_.c_str(), 1);
        const fs::path registry = home_ / ".zotero/zotero";
        fs::create_directories(registry / "p1.default");
        write(registry / "profiles.ini",
              "[General]\nStartWithLastProfile=1\n\n[Profile0]\nName=default\nIsRelative=1\nPath=p1.default\nDefault=1\n");
        data_ = options.custom_data_dir ? home_ / "Documents/Zotero Data" : home_ / "Zotero";
        std::string prefs = "user_pref(\"browser.startup.homepage\", \"about:blank\");\n";
        if (options.custom_data_dir)
            prefs += "user_pref(\"extensions.zotero.dataDir\", \"" + data_.string() +
                     "\");\nuser_pref(\"extensions.zotero.useDataDir\", true);\n";
        write(registry / "p1.default/prefs.js", prefs);
        fs::create_directories(data_);
        auto c = db::Connection::open(db_path());
        if (!c) std::abort();
        std::string ddl = kZoteroDdl;
        if (options.drop_column == "itemAttachments.contentType") {
            const auto at = ddl.find(", contentType TEXT");
            ddl.erase(at, std::string(", contentType TEXT").size());
        }
        if (options.deleted_collections) ddl += "CREATE TABLE deletedCollections(collectionID INTEGER PRIMARY KEY);";
        if (options.base_field_mappings) ddl += kZoteroBaseFieldMappingsDdl;
        if (!c->exec("PRAGMA synchronous=OFF;" + ddl)) std::abort();
        c_ = std::move(*c);
    }
    ~ZoteroFixture() {
        c_ = db::Connection();
        if (old_home_)
            ::setenv("HOME", old_home_->c_str(), 1);
        else
            ::unsetenv("HOME");
        std::error_code ec;
        fs::remove_all(home_, ec);
    }

    const fs::path& home() const { return home_; }
    const fs::path& data_dir() const { return data_; }
    fs::path db_path() const { return data_ / "zotero.sqlite"; }
    db::Connection& connection() { return c_; }

    void exec(const std::string& sql) {
        auto r = c_.exec(sql);
        if (!r) ADD_FAILURE() << sql << ": " << r.error().message;
    }

    std::int64_t item(const std::string& key, const std::map<std::string, std::string>& fields,
                      const std::string& type = "journalArticle", int library = 1,
                      std::optional<std::string> modified = "2024-03-01 10:00:00") {
        const std::int64_t id = ++next_item_;
        run("INSERT INTO items VALUES(?1,?2,?3,(SELECT itemTypeID FROM itemTypes WHERE typeName=?4),?5,?6)", id, library,
            key, type, std::string("2024-01-01 09:00:00"), modified);
        for (const auto& [name, value] : fields) set_field(id, name, value);
        return id;
    }
    void set_field(std::int64_t item, const std::string& name, const std::string& value) {
        run("INSERT OR IGNORE INTO fields(fieldName) SELECT ?1 WHERE NOT EXISTS(SELECT 1 FROM fields WHERE fieldName=?1)",
            name);
        run("INSERT INTO itemDataValues(value) VALUES(?1)", value);
        run("INSERT OR REPLACE INTO itemData VALUES(?1,(SELECT fieldID FROM fields WHERE fieldName=?2),"
            "(SELECT max(valueID) FROM itemDataValues))",
            item, name);
    }
    void creator(std::int64_t item, std::optional<std::string> first, std::optional<std::string> last,
                 const std::string& type = "author") {
        run("INSERT INTO creators(firstName,lastName) VALUES(?1,?2)", first, last);
        run("INSERT INTO itemCreators VALUES(?1,(SELECT max(creatorID) FROM creators),(SELECT creatorTypeID FROM "
            "creatorTypes WHERE creatorType=?2),(SELECT count(*) FROM itemCreators WHERE itemID=?1))",
            item, type);
    }
    std::int64_t collection(const std::string& key, const std::string& name, std::optional<std::int64_t> parent = {},
                            int library = 1) {
        const std::int64_t id = ++next_collection_;
        run("INSERT INTO collections VALUES(?1,?2,?3,?4,?5)", id, parent, library, key, name);
        return id;
    }
    void member(std::int64_t collection, std::int64_t item) {
        run("INSERT INTO collectionItems VALUES(?1,?2)", collection, item);
    }
    // An attachment item under `parent`; with `file`, writes storage/<key>/<file>.
    std::int64_t attachment(std::int64_t parent, const std::string& key, std::optional<std::string> path, int link_mode = 0,
                            const std::string& content_type = "application/pdf") {
        const std::int64_t id = item(key, {}, "attachment");
        run("INSERT INTO itemAttachments VALUES(?1,?2,?3,?4,?5)", id, parent, path, link_mode, content_type);
        return id;
    }
    fs::path pdf(const std::string& attachment_key, const std::string& name, const std::string& body = "%PDF-1.4 body") {
        const fs::path p = data_ / "storage" / attachment_key / name;
        fs::create_directories(p.parent_path());
        write(p, body);
        return p;
    }
    void trash(std::int64_t item) { run("INSERT INTO deletedItems VALUES(?1)", item); }

    // Switches the file to WAL and closes it, so the -wal and -shm files are gone: a WAL database
    // whose program is not running.
    void make_wal() {
        exec("PRAGMA journal_mode=WAL");
        c_ = db::Connection();
    }
    void close() { c_ = db::Connection(); }
    void reopen() {
        auto c = db::Connection::open(db_path());
        if (!c) std::abort();
        c_ = std::move(*c);
    }
    // From here on the file is in WAL mode and writes stay in its -wal: closing leaves the -wal
    // and -shm behind, as a Zotero that crashed does.
    void keep_writes_in_wal() {
        exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0");
        int on = 0;
        if (sqlite3_db_config(c_.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &on) != SQLITE_OK || !on)
            ADD_FAILURE() << "cannot keep the log on close";
    }

    // The database cut to its first `size` bytes in place, as a copy or a sync still writing it
    // leaves it.
    void cut_database(std::size_t size) {
        close();
        fs::resize_file(db_path(), size);
    }
    // What a running or crashed Zotero leaves beside its database: a 100-byte log, shared memory
    // and a hot rollback journal (its header's first byte is not zero).
    void leave_side_files() {
        auto bytes = [](std::string head, std::size_t size, char fill) {
            head.resize(size, fill);
            return head;
        };
        write(db_path().string() + "-wal", bytes(std::string("\x37\x7f\x06\x82\x00\x2d\xe2\x18", 8), 100, 'w'));
        write(db_path().string() + "-shm", bytes("", 128, 's'));
        write(db_path().string() + "-journal",
              bytes(std::string("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8), 128, 'j'));
    }
    // The name and bytes of every file beside the database.
    std::map<std::string, std::string> side_files() const {
        std::map<std::string, std::string> out;
        for (const char* suffix : {"-wal", "-shm", "-journal"}) {
            std::ifstream in(db_path().string() + suffix, std::ios::binary);
            if (in) out[suffix] = std::string(std::istreambuf_iterator<char>(in), {});
        }
        return out;
    }

    // A child process that opens the database and holds an exclusive lock until the fixture
    // releases it, as a running Zotero does.
    void lock_in_child() {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(release_), 0);
        const std::string path = db_path().string();
        child_ = ::fork();
        ASSERT_GE(child_, 0);
        if (child_ == 0) {
            ::close(ready[0]);
            ::close(release_[1]);
            auto c = db::Connection::open(path);
            const bool ok = c && c->exec("PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; "
                                         "UPDATE items SET dateModified=dateModified WHERE 0;");
            const char byte = ok ? '1' : '0';
            (void)!::write(ready[1], &byte, 1);
            char wait;
            (void)!::read(release_[0], &wait, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release_[0]);
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        ASSERT_EQ(byte, '1');
    }
    void unlock_child() {
        if (child_ <= 0) return;
        ::close(release_[1]);
        int status = 0;
        ::waitpid(child_, &status, 0);
        child_ = -1;
    }

private:
    template <class... A>
    void run(const std::string& sql, const A&... args) {
        auto s = c_.prepare(sql);
        if (!s) {
            ADD_FAILURE() << sql << ": " << s.error().message;
            return;
        }
        if (auto b = s->bind_all(args...); !b) ADD_FAILURE() << sql << ": " << b.error().message;
        if (auto r = s->run(); !r) ADD_FAILURE() << sql << ": " << r.error().message;
    }
    static void write(const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }

    Options options_;
    fs::path home_, data_;
    std::optional<std::string> old_home_;
    db::Connection c_;
    std::int64_t next_item_ = 0, next_collection_ = 0;
    pid_t child_ = -1;
    int release_[2] = {-1, -1};
};

inline nlohmann::json json_of(const std::string& text) { return nlohmann::json::parse(text); }

}  // namespace desktop::zotero::testing
