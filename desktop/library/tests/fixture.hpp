/*
 * Binds a scratch folder, an App rooted in it and one account name to each test, so that
 * connections opened by the same test reach the same database. A test calls open(), hands the
 * connection to the static add_ helpers to plant rows, runs the store function under test, then
 * reads back with scalar or text_of. The add_ helpers write plain SQL, so they move no cache
 * revision and write no side rows, which leaves the effects a test counts to the code under test.
 * The item and folder helpers build records in memory for the upsert functions instead.
 */
#pragma once
// Shared set-up for the library store tests: a temporary application data folder, an
// account database in it, and small helpers to seed and inspect rows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "desktop/library/account_db.hpp"
#include "desktop/library/db/sqlite.hpp"
#include "desktop/library/models.hpp"
#include "desktop/library/query_cache.hpp"
#include "desktop/library/records.hpp"

namespace desktop::library::testing {

// Owns one folder from construction to destruction. As the first member of StoreTest it is
// destroyed after the App that points into it.
class TempDir {
public:
    TempDir() {
        // mkdtemp overwrites the six X characters in place, so it needs a writable string and not
        // a literal.
        std::string tmpl = (std::filesystem::temp_directory_path() / "quillary-lib-XXXXXX").string();
        char* made = mkdtemp(tmpl.data());
        if (!made) std::abort();
        path_ = made;
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload reports a failed removal instead of throwing, and an exception
        // leaving a destructor would end the process.
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A record's JSON text read back with its key order kept.
template <class T>
nlohmann::ordered_json as_ordered(const T& v) {
    return nlohmann::ordered_json::parse(common::json::to_text(v));
}

// ASSERT_TRUE returns from this helper only. The calling test is marked failed but runs on.
inline void exec(db::Connection& c, const std::string& sql) {
    auto r = c.exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message;
}

// On a failed query it records the failure and answers -999, a number that no count can match.
inline std::int64_t scalar(db::Connection& c, const std::string& sql) {
    auto v = db::query_int(c, sql);
    EXPECT_TRUE(v) << sql << ": " << v.error().message;
    return v ? *v : -999;
}

// Failures come back as bracketed words in place of the value, so a mismatch in the caller's
// EXPECT_EQ shows which step went wrong.
inline std::string text_of(db::Connection& c, const std::string& sql) {
    auto s = c.prepare(sql);
    if (!s) return "<prepare failed: " + s.error().message + ">";
    auto row = s->step();
    if (!row || !*row) return "<no row>";
    auto v = s->raw_text(0);
    return v ? *v : "<null>";
}

// An account database opened the way commands open it, with the root folder row the Zotero import
// creates and documents refer to. Every store, engine and import test opens its accounts here.
inline db::Connection open_account(const App& app, const std::string& account) {
    auto c = account_db::open_account_db(app, account);
    if (!c) {
        ADD_FAILURE() << c.error();
        // With no connection to return, the helper cannot go on to the next line and ends the
        // process.
        std::abort();
    }
    // OR IGNORE lets a test open the same account twice. Items default to this folder, and a
    // library id without a folder row fails the foreign key.
    auto root = c->prepare("INSERT OR IGNORE INTO libraries(id,account_id,name,origin,sync_status) VALUES "
                           "('__root__',?1,'My Library','local','synced')");
    if (!root || !root->bind(1, account) || !root->run()) ADD_FAILURE() << "cannot add the root folder";
    return std::move(*c);
}

class StoreTest : public ::testing::Test {
protected:
    // The gate and the document registry are the process's: each test starts as a new process would.
    StoreTest() {
        // Runs after the members below are built, since the constructor body follows member
        // initialisation.
        query_cache::reset_for_test();
        account_db::set_restore_import_jobs(nullptr);
        account_db::set_before_companion_rebuild_for_test(nullptr);
    }

    // Must stay above app, whose initialiser reads dir.path(); members are initialised in
    // declaration order.
    TempDir dir;
    App app = App::at(dir.path() / "data");
    // The static helpers spell out the same name as a literal, so a change here alone would leave
    // seeded rows under another account.
    std::string account = "acct";

    db::Connection open() { return open_account(app, account); }

    // Defaults to "pending", as a fresh local edit would be, while add_item below defaults to
    // "synced".
    static LocalItemRecord item(std::string id, std::string library = kRootFolderId, std::string origin = "local",
                                std::optional<std::string> server_id = std::nullopt,
                                std::string sync_status = "pending") {
        LocalItemRecord r;
        r.id = std::move(id);
        r.account_id = "acct";
        r.library_id = std::move(library);
        r.server_id = std::move(server_id);
        r.origin = std::move(origin);
        r.sync_status = std::move(sync_status);
        return r;
    }

    static LocalLibraryRecord folder(std::string id, std::string origin = "local",
                                     std::optional<std::string> server_id = std::nullopt,
                                     std::string sync_status = "synced",
                                     std::optional<std::string> parent = std::nullopt) {
        LocalLibraryRecord r;
        r.id = std::move(id);
        r.account_id = "acct";
        // Reads r.id because id has already been moved from.
        r.name = "Folder " + r.id;
        r.origin = std::move(origin);
        r.server_id = std::move(server_id);
        r.sync_status = std::move(sync_status);
        r.parent_id = std::move(parent);
        return r;
    }

    // Inserts a folder row directly.
    static void add_folder(db::Connection& c, const std::string& id, const std::string& origin = "local",
                           const std::optional<std::string>& server_id = std::nullopt,
                           const std::string& sync_status = "synced",
                           const std::optional<std::string>& parent = std::nullopt) {
        auto s = c.prepare(
            "INSERT INTO libraries(id,account_id,server_id,name,origin,sync_status,parent_id) VALUES (?1,'acct',?2,?3,?4,?5,?6)");
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->bind_all(id, server_id, "Folder " + id, origin, sync_status, parent));
        auto r = s->run();
        ASSERT_TRUE(r) << r.error().message;
    }

    // Title and creation time both take the id, so rows sort by id under either: m1 and m2 list as
    // m2,m1 when the newest come first. No membership is written; add_member does that.
    static void add_item(db::Connection& c, const std::string& id, const std::string& library = kRootFolderId,
                         const std::string& origin = "local", const std::optional<std::string>& server_id = std::nullopt,
                         const std::string& sync_status = "synced", int deleted = 0) {
        auto s = c.prepare(
            "INSERT INTO items(id,account_id,library_id,server_id,origin,sync_status,is_deleted,title,created_at) "
            "VALUES (?1,'acct',?2,?3,?4,?5,?6,?1,?1)");
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->bind_all(id, library, server_id, origin, sync_status, deleted));
        auto r = s->run();
        ASSERT_TRUE(r) << r.error().message;
    }

    // The item row need not exist yet: MembershipRules adds a membership for b before it stores b.
    static void add_member(db::Connection& c, const std::string& item_id, const std::string& folder_id,
                           const std::string& sync_status = "synced") {
        auto s = c.prepare("INSERT INTO item_collections(account_id,item_id,collection_id,sync_status) VALUES ('acct',?1,?2,?3)");
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->bind_all(item_id, folder_id, sync_status));
        auto r = s->run();
        ASSERT_TRUE(r) << r.error().message;
    }

    // Path and hash are fixed fillers, and no file is put on disk although the row says
    // "available".
    static void add_file(db::Connection& c, const std::string& id, const std::string& item_id,
                         const std::string& role = "primary_pdf", const std::optional<std::string>& updated_at = std::nullopt,
                         const std::optional<std::string>& remote_attachment_id = std::nullopt) {
        auto s = c.prepare(
            "INSERT INTO item_files(id,account_id,item_id,file_role,managed_rel_path,sha256,availability_status,"
            "copy_status,updated_at,remote_attachment_id) VALUES (?1,'acct',?2,?3,'x.pdf','00','available','copied',?4,?5)");
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->bind_all(id, item_id, role, updated_at, remote_attachment_id));
        auto r = s->run();
        ASSERT_TRUE(r) << r.error().message;
    }
};

}  // namespace desktop::library::testing
