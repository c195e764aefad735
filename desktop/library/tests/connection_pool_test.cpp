// Commands get their account connection from open_account_db and let go of it at the end; the
// next command must find it exactly as a freshly opened one, whatever the last one did to it.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "desktop/library/companion.hpp"
#include "desktop/library/items.hpp"
#include "desktop/library/paths.hpp"
#include "fixture.hpp"

namespace desktop::library {
namespace {

using testing::exec;
using testing::scalar;
using testing::StoreTest;
using testing::text_of;

// What a command can observe of its connection; equal for a fresh one and a reused one.
std::string observable(db::Connection& c) {
    std::string out;
    out += "transaction=" + std::to_string(c.in_transaction());
    out += " last_rowid=" + std::to_string(sqlite3_last_insert_rowid(c.handle()));
    for (const char* sql : {"PRAGMA foreign_keys", "PRAGMA synchronous", "PRAGMA temp_store", "PRAGMA journal_mode",
                            "PRAGMA busy_timeout", "PRAGMA query_only", "PRAGMA recursive_triggers",
                            "PRAGMA cache_size", "PRAGMA defer_foreign_keys", "PRAGMA mmap_size",
                            "SELECT 'a' LIKE 'A'", "SELECT count(*) FROM temp.sqlite_schema",
                            "SELECT group_concat(name) FROM pragma_database_list WHERE name!='temp'",
                            "SELECT count(*) FROM libraries WHERE id='left-over'"})
        out += std::string(" ") + sql + "=" + text_of(c, sql);
    // A cached statement comes without the bindings its last user gave it.
    auto s = c.prepare_cached("SELECT ?1");
    out += " binding=" + std::string(s && *s->step() && s->is_null(0) ? "none" : "kept");
    return out;
}

// Another connection can take the write lock at once: nothing of the last command holds it.
bool writable_by_another(const App& app, const std::string& account) {
    auto paths = account_paths(app, account);
    auto other = db::Connection::open(paths->db_path);
    return other && other->exec("BEGIN IMMEDIATE; COMMIT;").has_value();
}

struct Leftover {
    const char* name;
    std::function<void(db::Connection&)> leave;
};

// What every command got before connections were kept: its own, opened as the store opens one,
// with the companion and its triggers.
std::string fresh_observable(const App& app, const std::string& account) {
    auto paths = account_paths(app, account);
    auto c = db::Connection::open(paths->db_path);
    if (!c || !c->busy_timeout(account_db::kBusyTimeoutMs) || !c->exec(account_db::kPragmas) ||
        !c->exec(account_db::kReadPragmas) || !companion::attach(*c, paths->db_path))
        return "could not open";
    return observable(*c);
}

TEST_F(StoreTest, TheNextCommandFindsItsConnectionAsFreshWhateverTheLastOneLeft) {
    (void)open();
    const std::string fresh = fresh_observable(app, account);
    int hook_calls = 0;
    std::vector<db::Statement> held;
    const std::vector<Leftover> leftovers = {
        {"an open write", [](db::Connection& c) {
             exec(c, "BEGIN IMMEDIATE; INSERT INTO libraries(id,account_id,name,origin,sync_status) VALUES "
                     "('left-over','acct','n','local','synced')");
         }},
        {"an open read", [](db::Connection& c) { exec(c, "BEGIN; SELECT count(*) FROM items"); }},
        {"a temporary table", [](db::Connection& c) { exec(c, "CREATE TEMP TABLE scratch(x)"); }},
        {"a temporary trigger on a main table", [](db::Connection& c) {
             exec(c, "CREATE TEMP TRIGGER t AFTER INSERT ON libraries BEGIN SELECT 1; END");
         }},
        {"an attached database", [](db::Connection& c) { exec(c, "ATTACH ':memory:' AS other"); }},
        {"foreign keys off", [](db::Connection& c) { exec(c, "PRAGMA foreign_keys = OFF"); }},
        {"no busy wait", [](db::Connection& c) { exec(c, "PRAGMA busy_timeout = 0"); }},
        {"read only", [](db::Connection& c) { exec(c, "PRAGMA query_only = ON"); }},
        {"recursive triggers", [](db::Connection& c) { exec(c, "PRAGMA recursive_triggers = ON"); }},
        {"a small cache", [](db::Connection& c) { exec(c, "PRAGMA cache_size = 5"); }},
        {"case-sensitive LIKE", [](db::Connection& c) { exec(c, "PRAGMA case_sensitive_like = ON"); }},
        {"full sync", [](db::Connection& c) { exec(c, "PRAGMA synchronous = FULL"); }},
        {"a commit hook", [&](db::Connection& c) {
             sqlite3_commit_hook(
                 c.handle(), [](void* n) { return ++*static_cast<int*>(n), 0; }, &hook_calls);
         }},
        {"a last inserted row", [](db::Connection& c) {
             exec(c, "INSERT INTO libraries(id,account_id,name,origin,sync_status) VALUES "
                     "('row','acct','n','local','synced'); DELETE FROM libraries WHERE id='row'");
         }},
        {"a bound cached statement", [](db::Connection& c) {
             auto s = c.prepare_cached("SELECT ?1");
             ASSERT_TRUE(s && s->bind(1, 7) && *s->step());
         }},
        {"a statement still held mid-read", [&](db::Connection& c) {
             auto s = c.prepare("SELECT id FROM libraries");
             ASSERT_TRUE(s && *s->step());
             held.push_back(std::move(*s));
         }},
    };
    for (const auto& leftover : leftovers) {
        SCOPED_TRACE(leftover.name);
        {
            auto c = *account_db::open_account_db(app, account);
            leftover.leave(c);
        }
        EXPECT_TRUE(writable_by_another(app, account));
        auto c = *account_db::open_account_db(app, account);
        EXPECT_EQ(observable(c), fresh);
        for (auto& s : held) EXPECT_NE(sqlite3_db_handle(s.handle()), c.handle()) << "a held statement shares it";
        // A write through the next command reaches no hook of the last one.
        const int calls = hook_calls;
        exec(c, "INSERT INTO libraries(id,account_id,name,origin,sync_status) VALUES "
                "('probe','acct','n','local','synced'); DELETE FROM libraries WHERE id='probe'");
        EXPECT_EQ(hook_calls, calls);
    }
}

// What a command changes through SQLite's functions rather than a statement, behind an
// authorizer of its own, or through a statement an earlier command left compiled, is found too.
TEST_F(StoreTest, ChangesNoStatementOfTheCommandShowsAreFoundToo) {
    struct Case {
        const char* name;
        std::function<void(db::Connection&)> first, then;
    };
    const std::vector<Case> cases = {
        {"no busy wait through the C interface", [](db::Connection& c) { sqlite3_busy_timeout(c.handle(), 0); }, {}},
        {"foreign keys off through the C interface",
         [](db::Connection& c) {
             int was = -1;
             sqlite3_db_config(c.handle(), SQLITE_DBCONFIG_ENABLE_FKEY, 0, &was);
         },
         {}},
        {"an authorizer of its own",
         [](db::Connection& c) {
             sqlite3_set_authorizer(
                 c.handle(), [](void*, int, const char*, const char*, const char*, const char*) { return SQLITE_OK; },
                 nullptr);
             exec(c, "PRAGMA cache_size = 7");
         },
         {}},
        {"a setting run again from the statement cache",
         [](db::Connection& c) {
             const std::string was = text_of(c, "PRAGMA cache_size");
             auto s = c.prepare_cached("PRAGMA cache_size = 7");
             ASSERT_TRUE(s && s->run());
             exec(c, "PRAGMA cache_size = " + was);
         },
         [](db::Connection& c) {
             auto s = c.prepare_cached("PRAGMA cache_size = 7");
             ASSERT_TRUE(s && s->run());
         }},
    };
    int n = 0;
    for (const auto& one : cases) {
        SCOPED_TRACE(one.name);
        // An account of its own: its connection has run nothing but this case.
        const std::string acct = "acct-" + std::to_string(++n);
        {
            auto c = *account_db::open_account_db(app, acct);
            exec(c, "SELECT count(*) FROM items");
        }
        const std::string fresh = fresh_observable(app, acct);
        {
            auto c = *account_db::open_account_db(app, acct);
            one.first(c);
        }
        if (one.then) {
            auto c = *account_db::open_account_db(app, acct);
            one.then(c);
        }
        auto c = *account_db::open_account_db(app, acct);
        EXPECT_EQ(observable(c), fresh);
    }
}

TEST_F(StoreTest, TheLogStaysBetweenCommandsAndTheConnectionIsReused) {
    auto paths = account_paths(app, account);
    ASSERT_TRUE(paths);
    sqlite3* first = nullptr;
    {
        auto c = open();
        first = c.handle();
        exec(c, "INSERT INTO libraries(id,account_id,name,origin,sync_status) VALUES "
                "('kept','acct','n','local','synced')");
    }
    EXPECT_TRUE(std::filesystem::exists(paths->db_path.string() + "-wal"))
        << "the last command out removed the write-ahead log";
    auto c = open();
    EXPECT_EQ(c.handle(), first);
    EXPECT_EQ(scalar(c, "SELECT count(*) FROM libraries WHERE id='kept'"), 1);
}

TEST_F(StoreTest, AConnectionToARemovedDatabaseIsNotHandedOutAgain) {
    auto paths = account_paths(app, account);
    ASSERT_TRUE(paths);
    {
        auto c = open();
        exec(c, "INSERT INTO libraries(id,account_id,name,origin,sync_status) VALUES "
                "('gone','acct','n','local','synced')");
    }
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(paths->db_path.string() + suffix);
    auto c = open();
    EXPECT_TRUE(std::filesystem::exists(paths->db_path));
    EXPECT_EQ(scalar(c, "SELECT count(*) FROM libraries WHERE id='gone'"), 0);
    EXPECT_EQ(scalar(c, "SELECT count(*) FROM libraries WHERE id='__root__'"), 1);
}

// A companion removed while a connection to it is idle: the next command gets a connection to
// the companion built anew, not to the removed one, so its writes reach the file the listing reads.
TEST_F(StoreTest, AConnectionToARemovedCompanionIsNotHandedOutAgain) {
    auto paths = account_paths(app, account);
    ASSERT_TRUE(paths);
    { auto c = open(); }
    for (const char* suffix : {"", "-wal", "-shm"})
        std::filesystem::remove(paths->db_dir / (std::string(companion::kFileName) + suffix));
    auto c = open();
    ASSERT_TRUE(items::upsert_items(c, account, {item("late")}));
    auto fresh = db::Connection::open(paths->db_path);
    ASSERT_TRUE(fresh && companion::attach(*fresh, paths->db_path));
    EXPECT_EQ(scalar(*fresh, "SELECT count(*) FROM support.ls_rows WHERE id='late'"), 1);
}

// A large write changes the connection's cache and memory map only while it lasts: whether its
// transaction commits or rolls back, the next command gets the same connection, as fresh.
TEST_F(StoreTest, ALargeWriteHandsTheConnectionBackAsItFoundIt) {
    (void)open();
    const std::string fresh = fresh_observable(app, account);
    for (const char* end : {"COMMIT", "ROLLBACK"}) {
        SCOPED_TRACE(end);
        sqlite3* used = nullptr;
        {
            auto c = *account_db::open_account_db(app, account);
            used = c.handle();
            account_db::LargeWrite large(c, 64 * 1024);
            EXPECT_EQ(scalar(c, "PRAGMA mmap_size"), 0);
            exec(c, "BEGIN IMMEDIATE; INSERT INTO libraries(id,account_id,name,origin,sync_status) VALUES "
                    "('large-" + std::string(end) + "','acct','n','local','synced')");
            exec(c, end);
        }
        auto c = *account_db::open_account_db(app, account);
        EXPECT_EQ(c.handle(), used);
        EXPECT_EQ(observable(c), fresh);
    }
}

}  // namespace
}  // namespace desktop::library
