/*
 * Exercises the opening of an account database from the outside: the paths, the five schema steps,
 * the first-open work, and the companion file attached as "support" that holds the listing's
 * figures. Most tests prepare a file by hand with make_at_version or a plain connection, open the
 * account, and then read the result back with scalar, text_of and schema_of. Where a test needs
 * another process, a crash or a disk limit, it forks a child and talks to it through pipes and
 * exit codes. The log sink and the companion's rebuild hooks are shared by the process, so tests
 * that set them put them back to null. The listing is checked against the account file, which
 * stays the authority when the companion is stale or absent.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "desktop/library/companion.hpp"
#include "desktop/library/file_store.hpp"
#include "desktop/library/items.hpp"
#include "desktop/library/library_mutations.hpp"
#include "desktop/library/log.hpp"
#include "desktop/library/meta.hpp"
#include "desktop/library/migrations.hpp"
#include "desktop/library/paths.hpp"
#include "desktop/library/text.hpp"
#include "fixture.hpp"

namespace desktop::library {
namespace {

using testing::exec;
using testing::scalar;
using testing::StoreTest;
using testing::text_of;

// Gives the schema as one text, so two files can be compared with a single equality. The rows are
// sorted, which keeps the order of creation out of the comparison. The indexes SQLite makes for
// primary keys have a NULL sql, and joining NULL would turn the whole row into NULL, hence the
// COALESCE. The unqualified sqlite_master is the account file's own, so objects in the attached
// companion do not appear.
std::string schema_of(db::Connection& c) {
    auto s = c.prepare("SELECT type||' '||name||': '||COALESCE(sql,'') FROM sqlite_master ORDER BY type, name");
    std::string out;
    while (s && *s->step()) out += *s->raw_text(0) + "\n";
    return out;
}

// A database file built by the first `version` steps, as an older release left it.
db::Connection make_at_version(const std::filesystem::path& path, int version) {
    // SQLite creates a database file but not the folders above it.
    std::filesystem::create_directories(path.parent_path());
    auto c = db::Connection::open(path);
    // EXPECT rather than ASSERT: a fatal assertion returns without a value, which a function with
    // a result cannot do.
    EXPECT_TRUE(c);
    // Version 0 runs no step and leaves a file without tables. Version 2 runs steps 1 and 2.
    for (int step = 1; step <= version; ++step) {
        auto r = c->exec(migrations::step_sql(step));
        EXPECT_TRUE(r) << r.error().message;
    }
    // The steps are run directly and not through the account open, so the version is stored by
    // hand. The next open reads this number to decide which steps are still to run.
    EXPECT_TRUE(c->exec("PRAGMA user_version = " + std::to_string(version)));
    return std::move(*c);
}

// The id becomes a folder name, so it is trimmed first and must then be exactly one path
// component. "  abc  " gives accounts/abc both from the path function and from the real open,
// which also creates db, files and tmp below it.
TEST_F(StoreTest, AccountPathsTrimTheIdAndRefuseEverythingButOneComponent) {
    auto root = account_root_dir(app, "  abc  ");
    ASSERT_TRUE(root) << root.error();
    EXPECT_EQ(*root, dir.path() / "data" / "accounts" / "abc");
    auto c = account_db::open_account_db(app, "  abc  ");
    ASSERT_TRUE(c) << c.error();
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "data/accounts/abc/db/quillary.db"));
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "data/accounts/abc/files"));
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "data/accounts/abc/tmp"));

    // An id that is blank after trimming has its own message, separate from the one for an id that
    // is not a single component.
    for (const char* bad : {"", "   ", "\t\n"}) {
        auto r = account_db::open_account_db(app, bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "accountId is required");
    }
    // The last value needs its length spelled out: built from the bare literal, the string would
    // end at the zero byte and be the valid id "a".
    for (const std::string& bad : std::vector<std::string>{"..", ".", "a/b", "../escape", std::string("a\0b", 3)}) {
        auto r = account_db::open_account_db(app, bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_NE(r.error().find("single path component"), std::string::npos) << r.error();
    }
    // Nothing was created for the refused ids.
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(dir.path() / "data/accounts")) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"abc"});
    // This is where "../escape" would land when joined to data/accounts.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "data" / "escape"));
}

TEST_F(StoreTest, OpenSetsWalPragmasAndMigratesToFive) {
    auto c = open();
    EXPECT_EQ(text_of(c, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(scalar(c, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(scalar(c, "PRAGMA synchronous"), 1);  // NORMAL
    EXPECT_EQ(scalar(c, "PRAGMA temp_store"), 2);   // MEMORY
    // In milliseconds. Tests that must see a held lock at once set it to 0 on their own
    // connection.
    EXPECT_EQ(scalar(c, "PRAGMA busy_timeout"), 10000);
    EXPECT_EQ(scalar(c, "PRAGMA user_version"), 5);
    // The account file holds the format's ten tables and fifteen indexes, and nothing else: no
    // trigger, view or full-text table. What the program keeps beside it is in its companion.
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM main.sqlite_master WHERE type='table'"), 10);
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM main.sqlite_master WHERE type IN('trigger','view')"), 0);
    // Indexes that SQLite creates itself for primary keys have no sql text and are left out of the
    // count.
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM main.sqlite_master WHERE type='index' AND sql IS NOT NULL"), 15);
    // Together with the total above this pins the set: there are fifteen indexes, and fifteen of
    // these names exist, so none is extra and none was renamed.
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name IN ("
                        "'idx_libraries_account_id','idx_libraries_account_server_id','idx_items_account_library',"
                        "'idx_items_account_server','idx_items_account_zotero','idx_items_account_doi',"
                        "'idx_item_files_account_item','idx_item_files_account_sha256','idx_sync_queue_account_status',"
                        "'idx_item_files_account_upload_status','idx_item_files_import_job','idx_zotero_request',"
                        "'idx_zotero_operation','idx_items_account_canonical','idx_sync_queue_pending_resource')"),
              15);
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM item_collections"), 0);
    // Foreign keys are enforced.
    auto bad = c.exec("INSERT INTO items(id,account_id,library_id,origin,sync_status) VALUES ('i','acct','nope','local','pending')");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "FOREIGN KEY constraint failed");
}

// Every column as "name type notnull default pk", and every index as "table(key) unique
// where", written from the file format rather than read back from the steps.
TEST_F(StoreTest, FreshSchemaHasTheAgreedColumnsAndIndexes) {
    auto c = open();
    // Reads one table's columns as a single line. In the expected text "local_version INTEGER 1 1
    // 0" means NOT NULL, default 1 and outside the primary key, and a "-" stands for no default.
    // The last number is the place in the primary key, so item_collections counts 1, 2, 3 over its
    // first three columns. The name notnull is quoted because it is also an SQL keyword.
    auto columns = [&](const std::string& table) {
        auto s = c.prepare("SELECT group_concat(name||' '||type||' '||\"notnull\"||' '||COALESCE(dflt_value,'-')||' '||pk, "
                           "', ') FROM (SELECT * FROM pragma_table_info(?1) ORDER BY cid)");
        EXPECT_TRUE(s);
        EXPECT_TRUE(s->bind(1, table));
        EXPECT_TRUE(*s->step());
        return s->raw_text(0).value_or("<none>");
    };
    struct Table {
        const char* name;
        const char* columns;
    };
    // The text is compared whole, so a column added, moved or given another default fails here.
    // Such a change needs a new schema step and a new expectation together.
    for (const auto& t : std::vector<Table>{
             {"app_meta", "key TEXT 0 - 1, value TEXT 0 - 0, updated_at TEXT 1 - 0"},
             {"libraries",
              "id TEXT 0 - 1, account_id TEXT 1 - 0, server_id TEXT 0 - 0, name TEXT 1 - 0, description TEXT 0 - 0, "
              "origin TEXT 1 - 0, sync_status TEXT 1 - 0, local_version INTEGER 1 1 0, created_at TEXT 0 - 0, "
              "updated_at TEXT 0 - 0, server_updated_at TEXT 0 - 0, raw_server_json TEXT 0 - 0, parent_id TEXT 0 - 0"},
             {"items",
              "id TEXT 0 - 1, account_id TEXT 1 - 0, library_id TEXT 1 - 0, server_id TEXT 0 - 0, "
              "zotero_library_key TEXT 0 - 0, zotero_item_key TEXT 0 - 0, title TEXT 0 - 0, authors_json TEXT 0 - 0, "
              "year TEXT 0 - 0, doi TEXT 0 - 0, abstract_text TEXT 0 - 0, item_type TEXT 0 - 0, origin TEXT 1 - 0, "
              "sync_status TEXT 1 - 0, local_version INTEGER 1 1 0, is_deleted INTEGER 1 0 0, created_at TEXT 0 - 0, "
              "updated_at TEXT 0 - 0, server_updated_at TEXT 0 - 0, raw_zotero_json TEXT 0 - 0, "
              "raw_server_json TEXT 0 - 0"},
             {"item_files",
              "id TEXT 0 - 1, account_id TEXT 1 - 0, item_id TEXT 1 - 0, file_role TEXT 1 'primary_pdf' 0, "
              "storage_type TEXT 1 'managed_local' 0, managed_rel_path TEXT 1 - 0, original_source_path TEXT 0 - 0, "
              "original_file_name TEXT 0 - 0, mime_type TEXT 0 - 0, file_size INTEGER 0 - 0, sha256 TEXT 1 - 0, "
              "md5 TEXT 0 - 0, availability_status TEXT 1 - 0, copy_status TEXT 1 - 0, remote_url TEXT 0 - 0, "
              "oss_key TEXT 0 - 0, created_at TEXT 0 - 0, updated_at TEXT 0 - 0, import_job_id TEXT 0 - 0, "
              "upload_status TEXT 1 'pending_upload' 0, remote_attachment_id TEXT 0 - 0, upload_error TEXT 0 - 0, "
              "upload_retry_count INTEGER 1 0 0, last_upload_attempt_at TEXT 0 - 0, uploaded_at TEXT 0 - 0"},
             {"sync_queue",
              "id TEXT 0 - 1, account_id TEXT 1 - 0, entity_type TEXT 1 - 0, entity_id TEXT 1 - 0, action TEXT 1 - 0, "
              "payload_json TEXT 0 - 0, status TEXT 1 - 0, retry_count INTEGER 1 0 0, last_error TEXT 0 - 0, "
              "created_at TEXT 0 - 0, updated_at TEXT 0 - 0, operation_key TEXT 0 - 0, resource_key TEXT 0 - 0, "
              "result_json TEXT 0 - 0, lease_token TEXT 0 - 0, lease_job_id TEXT 0 - 0, lease_generation INTEGER 0 - 0"},
             {"zotero_import_jobs",
              "id TEXT 0 - 1, account_id TEXT 1 - 0, source_type TEXT 1 - 0, source_path TEXT 0 - 0, status TEXT 1 - 0, "
              "imported_count INTEGER 1 0 0, skipped_count INTEGER 1 0 0, failed_count INTEGER 1 0 0, "
              "error_message TEXT 0 - 0, created_at TEXT 0 - 0, finished_at TEXT 0 - 0, task_format TEXT 0 - 0, "
              "target_library_id TEXT 0 - 0, request_id TEXT 0 - 0, manifest_json TEXT 0 - 0, "
              "run_generation INTEGER 1 0 0, desired_control TEXT 0 - 0, dismissed INTEGER 1 0 0"},
             {"item_collections",
              "account_id TEXT 1 - 1, item_id TEXT 1 - 2, collection_id TEXT 1 - 3, sync_status TEXT 1 'pending' 0"},
             {"zotero_collection_mappings",
              "account_id TEXT 1 - 1, source_library_id INTEGER 1 - 2, collection_key TEXT 1 - 3, "
              "destination_root TEXT 1 - 4, local_collection_id TEXT 1 - 0"},
             {"zotero_job_work", "job_id TEXT 1 - 1, operation_id TEXT 1 - 2, item_id TEXT 1 - 3, ordinal INTEGER 1 - 0"},
             {"zotero_work_dependencies", "operation_id TEXT 1 - 1, dependency_id TEXT 1 - 2"}}) {
        EXPECT_EQ(columns(t.name), t.columns) << t.name;
    }
    // The column lines do not show foreign keys, so the two references are checked on their own.
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM pragma_foreign_key_list('items') WHERE \"table\"='libraries' AND "
                        "\"from\"='library_id' AND \"to\"='id'"),
              1);
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM pragma_foreign_key_list('item_files') WHERE \"table\"='items' AND "
                        "\"from\"='item_id' AND \"to\"='id'"),
              1);

    // Describes an index as its table and key, then whether it is unique, then whether it is
    // partial. "zotero_import_jobs(account_id,request_id) 1 1" is unique and covers just the rows
    // its WHERE clause selects. SQLite reports no name for a key part that is an expression, which
    // is shown as "<expr>", and an unknown index gives no row and becomes "<missing>".
    auto index = [&](const std::string& name) {
        auto s = c.prepare("SELECT m.tbl_name||'('||(SELECT group_concat(COALESCE(name,'<expr>'),',') FROM "
                           "pragma_index_info(?1))||') '||(SELECT \"unique\" FROM pragma_index_list(m.tbl_name) "
                           "WHERE name=?1)||' '||(SELECT partial FROM pragma_index_list(m.tbl_name) WHERE name=?1) "
                           "FROM sqlite_master m WHERE m.type='index' AND m.name=?1");
        EXPECT_TRUE(s);
        EXPECT_TRUE(s->bind(1, name));
        auto row = s->step();
        return row && *row ? s->raw_text(0).value_or("<null>") : std::string("<missing>");
    };
    struct Index {
        const char* name;
        const char* shape;
    };
    for (const auto& i : std::vector<Index>{
             {"idx_libraries_account_id", "libraries(account_id) 0 0"},
             {"idx_libraries_account_server_id", "libraries(account_id,server_id) 0 0"},
             {"idx_items_account_library", "items(account_id,library_id) 0 0"},
             {"idx_items_account_server", "items(account_id,server_id) 0 0"},
             {"idx_items_account_zotero", "items(account_id,zotero_library_key,zotero_item_key) 0 0"},
             {"idx_items_account_doi", "items(account_id,doi) 0 0"},
             {"idx_item_files_account_item", "item_files(account_id,item_id) 0 0"},
             {"idx_item_files_account_sha256", "item_files(account_id,sha256) 0 0"},
             {"idx_sync_queue_account_status", "sync_queue(account_id,status) 0 0"},
             {"idx_item_files_account_upload_status", "item_files(account_id,upload_status) 0 0"},
             {"idx_item_files_import_job", "item_files(import_job_id) 0 0"},
             {"idx_zotero_request", "zotero_import_jobs(account_id,request_id) 1 1"},
             {"idx_zotero_operation", "sync_queue(account_id,operation_key) 1 1"},
             {"idx_items_account_canonical", "items(account_id,<expr>) 0 0"},
             {"idx_sync_queue_pending_resource", "sync_queue(account_id,entity_type,resource_key) 0 1"}}) {
        EXPECT_EQ(index(i.name), i.shape) << i.name;
    }

    // The unique request index leaves rows without a request id alone.
    exec(c, "INSERT INTO zotero_import_jobs(id,account_id,source_type,status) VALUES ('j1','acct','zotero','queued'),"
            "('j2','acct','zotero','queued')");
    // The first row with request id 'r' goes in. The second one for the same account must fail,
    // although the two rows above without a request id could stand side by side.
    exec(c, "INSERT INTO zotero_import_jobs(id,account_id,source_type,status,request_id) VALUES "
            "('j3','acct','zotero','queued','r')");
    auto dup = c.exec("INSERT INTO zotero_import_jobs(id,account_id,source_type,status,request_id) VALUES "
                      "('j4','acct','zotero','queued','r')");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message, "UNIQUE constraint failed: zotero_import_jobs.account_id, zotero_import_jobs.request_id");
}

// Opens one file for each starting version from 0 to 4 and compares its schema with that of a new
// account. The stored SQL text is compared and not just the names, so a step that reaches the same
// columns by another wording would also be noticed.
TEST_F(StoreTest, MigratingFromEveryEarlierVersionGivesTheFreshSchema) {
    std::string fresh;
    {
        auto c = open();
        fresh = schema_of(c);
    }
    for (int version = 0; version <= 4; ++version) {
        // A separate account for each version, so that each open finds its own file and does its
        // own first-open work. The prepared connection is closed before the open, by the braces
        // around it.
        std::string id = "v" + std::to_string(version);
        auto paths = account_paths(app, id);
        ASSERT_TRUE(paths);
        { auto c = make_at_version(paths->db_path, version); }
        auto c = account_db::open_account_db(app, id);
        ASSERT_TRUE(c) << "from " << version << ": " << c.error();
        EXPECT_EQ(scalar(*c, "PRAGMA user_version"), 5) << version;
        EXPECT_EQ(schema_of(*c), fresh) << "from version " << version;
    }
}

// Starts from data at version 1 and lets the remaining steps run over it, since their data changes
// cannot be seen on an empty file.
TEST_F(StoreTest, StepTwoMarksUploadedFilesAndStepThreeBuildsMemberships) {
    auto paths = account_paths(app, account);
    ASSERT_TRUE(paths);
    {
        auto c = make_at_version(paths->db_path, 1);
        // One ordinary folder and the root. Documents a and b lie in the folder, r lies in the
        // root.
        exec(c, "INSERT INTO libraries(id,account_id,name,origin,sync_status) VALUES ('f','acct','F','local','synced'),"
                "('__root__','acct','My Library','local','synced')");
        exec(c, "INSERT INTO items(id,account_id,library_id,origin,sync_status) VALUES "
                "('a','acct','f','local','synced'),('b','acct','f','local','pending'),('r','acct','__root__','local','pending')");
        // The file 'up' has an oss_key and 'plain' has none, which is what tells an uploaded file
        // from one still to upload.
        exec(c, "INSERT INTO item_files(id,account_id,item_id,managed_rel_path,sha256,availability_status,copy_status,"
                "oss_key,created_at,updated_at) VALUES ('up','acct','a','x','0','available','copied','k','2020',NULL),"
                "('plain','acct','a','x','0','available','copied',NULL,'2020','2021')");
    }
    auto c = open();
    // 'up' has no updated_at, so its upload time falls back to its created_at and the text is
    // "uploaded 2020".
    EXPECT_EQ(text_of(c, "SELECT upload_status||' '||uploaded_at FROM item_files WHERE id='up'"), "uploaded 2020");
    // Without an oss_key the file stays pending and its upload time stays NULL, even though it has
    // an updated_at of 2021.
    EXPECT_EQ(text_of(c, "SELECT upload_status||' '||COALESCE(uploaded_at,'-') FROM item_files WHERE id='plain'"),
              "pending_upload -");
    // Memberships take over the sync status of their document, giving a:f:synced and b:f:pending.
    // The document r yields no row, because lying in the root is not a membership.
    EXPECT_EQ(text_of(c, "SELECT group_concat(item_id||':'||collection_id||':'||sync_status, ' ') FROM "
                         "(SELECT * FROM item_collections ORDER BY item_id)"),
              "a:f:synced b:f:pending");
}

// A version above the latest is accepted and left as it is, while a negative one is refused before
// anything is written.
TEST_F(StoreTest, SchemaVersionRules) {
    auto paths = account_paths(app, account);
    ASSERT_TRUE(paths);
    {
        auto c = make_at_version(paths->db_path, 5);
        // The tables are those of version 5 and just the number is raised, to look like a file
        // from a newer release.
        exec(c, "PRAGMA user_version = 7");
    }
    {
        auto c = account_db::open_account_db(app, account);
        ASSERT_TRUE(c) << c.error();
        EXPECT_EQ(scalar(*c, "PRAGMA user_version"), 7);
    }
    // The error names the first step that would have run, which is the stored version plus one: -1
    // asks for step 0, and -5 asks for step -4. Neither exists.
    for (auto [stored, step] : std::vector<std::pair<int, int>>{{-1, 0}, {-5, -4}}) {
        std::string id = "neg" + std::to_string(-stored);
        auto p = account_paths(app, id);
        ASSERT_TRUE(p);
        { auto c = make_at_version(p->db_path, 0); exec(c, "PRAGMA user_version = " + std::to_string(stored)); }
        auto c = account_db::open_account_db(app, id);
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error(), "unsupported schema version: " + std::to_string(step));
        auto raw = db::Connection::open(p->db_path);
        // Read through a plain connection, which runs no steps, so the file is seen as the refused
        // open left it: the same version and no objects.
        EXPECT_EQ(scalar(*raw, "PRAGMA user_version"), stored);
        EXPECT_EQ(scalar(*raw, "SELECT COUNT(*) FROM sqlite_master"), 0);
    }
}

// A step and its version number stand or fall together, so a failing step must leave the file at
// the version before it.
TEST_F(StoreTest, AFailingStepLeavesThePreviousVersionAndIsRetried) {
    auto paths = account_paths(app, account);
    ASSERT_TRUE(paths);
    {
        auto c = make_at_version(paths->db_path, 2);
        // A hand-edited file that already has a column step 3 adds.
        exec(c, "ALTER TABLE libraries ADD COLUMN parent_id TEXT");
    }
    auto failed = account_db::open_account_db(app, account);
    ASSERT_FALSE(failed);
    // The message of SQLite reaches the caller unchanged.
    EXPECT_EQ(failed.error(), "duplicate column name: parent_id");
    auto raw = db::Connection::open(paths->db_path);
    EXPECT_EQ(scalar(*raw, "PRAGMA user_version"), 2);
    // item_collections comes with step 3. Its absence, with the version still 2, shows that no
    // part of the failed step stayed behind.
    EXPECT_EQ(scalar(*raw, "SELECT COUNT(*) FROM sqlite_master WHERE name='item_collections'"), 0);
}

// Covers a file that is no database at all and a database that belongs to something else. Both
// opens must fail, and the second file must come out with its contents as they were.
TEST_F(StoreTest, CorruptOrForeignFilesFailWithoutDamage) {
    auto paths = account_paths(app, account);
    ASSERT_TRUE(paths);
    std::filesystem::create_directories(paths->db_dir);
    {
        std::ofstream f(paths->db_path, std::ios::binary);
        // 4096 bytes of 'Z' do not begin with the header SQLite looks for, so the first real
        // access fails.
        f << std::string(4096, 'Z');
    }
    auto r = account_db::open_account_db(app, account);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "file is not a database");

    auto other = account_paths(app, "foreign");
    ASSERT_TRUE(other);
    std::filesystem::create_directories(other->db_dir);
    {
        auto c = db::Connection::open(other->db_path);
        // This file has user_version 0 like a new one, so the steps start on it. They fail on its
        // items table, which has no account_id.
        exec(*c, "CREATE TABLE items (name TEXT); INSERT INTO items VALUES ('kept');");
    }
    auto f = account_db::open_account_db(app, "foreign");
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error(), "no such column: account_id");
    auto raw = db::Connection::open(other->db_path);
    EXPECT_EQ(scalar(*raw, "PRAGMA user_version"), 0);
    EXPECT_EQ(text_of(*raw, "SELECT name FROM items"), "kept");
    // One object, the original table: whatever the steps created before failing was rolled back.
    EXPECT_EQ(scalar(*raw, "SELECT COUNT(*) FROM sqlite_master"), 1);
}

// The account folders are to be created under "data", which is a plain file here, so the operating
// system's own error text is expected.
TEST_F(StoreTest, UnusableDataFolderGivesTheSystemText) {
    std::filesystem::create_directories(dir.path());
    { std::ofstream f(dir.path() / "data"); f << "a file, not a folder"; }
    auto r = account_db::open_account_db(app, account);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Not a directory");
    // An App whose data folder cannot be determined. Its error has to come through as it is.
    App broken{[]() -> std::expected<std::filesystem::path, std::string> { return std::unexpected(std::string("no data dir")); }};
    auto b = account_db::open_account_db(broken, account);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), "no data dir");
}

// Follows the first-open work through a failure, a success and a later open, using the restore
// hook as a counter and a leftover copy file as a sign that the later clean-up ran.
TEST_F(StoreTest, FirstOpenWorkRunsOncePerProcessAndRetriesAfterFailure) {
    int restores = 0;
    bool fail = true;
    account_db::set_restore_import_jobs([&](db::Connection&) -> Result<void> {
        ++restores;
        if (fail) return std::unexpected(std::string("restore failed"));
        return {};
    });
    // The folders are made before the first open so that the leftover can be planted in time.
    auto paths = ensure_account_dirs(app, account);
    ASSERT_TRUE(paths);
    auto copy = paths->files_dir / ".zotero-copy-abcdef";
    { std::ofstream f(copy); f << "partial"; }

    auto first = account_db::open_account_db(app, account);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "restore failed");
    // The restore comes before the clean-up. After it fails the leftover is still there, and the
    // account does not count as opened.
    EXPECT_TRUE(std::filesystem::exists(copy)) << "later steps must not run after a failure";

    fail = false;
    auto second = account_db::open_account_db(app, account);
    ASSERT_TRUE(second) << second.error();
    // The failed open did not mark the work as done, so the hook ran again: once failing and once
    // succeeding.
    EXPECT_EQ(restores, 2);
    EXPECT_FALSE(std::filesystem::exists(copy));

    { std::ofstream f(paths->files_dir / ".zotero-copy-later1"); f << "x"; }
    auto third = account_db::open_account_db(app, account);
    ASSERT_TRUE(third);
    // The third open skips the first-open work: the counter stays at 2 and a copy file made
    // meanwhile is kept. Such a file could belong to an import still running in this process.
    EXPECT_EQ(restores, 2);
    EXPECT_TRUE(std::filesystem::exists(paths->files_dir / ".zotero-copy-later1"));
    // The hook refers to local variables of this test and must be gone before they are.
    account_db::set_restore_import_jobs(nullptr);
}

TEST_F(StoreTest, InitAccountDbRecordsVersionAndTime) {
    auto out = account_db::init_account_db(app, "  acct  ");
    ASSERT_TRUE(out) << out.error();
    // The id comes back with its blanks, while the paths below use the trimmed form.
    EXPECT_EQ(out->account_id, "  acct  ");
    EXPECT_EQ(out->schema_version, 5);
    EXPECT_TRUE(out->initialized);
    EXPECT_EQ(out->db_path, (dir.path() / "data/accounts/acct/db/quillary.db").string());
    EXPECT_EQ(out->files_dir, (dir.path() / "data/accounts/acct/files").string());
    // The ordered form keeps the keys as the record writes them, so the comparison also fixes
    // their order.
    auto j = testing::as_ordered(*out);
    std::vector<std::string> keys;
    for (auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"accountId", "dbPath", "filesDir", "initialized", "schemaVersion"}));
    auto c = open();
    EXPECT_EQ(text_of(c, "SELECT value FROM app_meta WHERE key='db_schema_version'"), "5");
    std::string at = text_of(c, "SELECT value FROM app_meta WHERE key='db_initialized_at'");
    // A time such as 2024-01-02T03:04:05+00:00 has 25 characters: 10 for the date, 1 for the T, 8
    // for the time and 6 for the offset. Fractions of a second may make it longer.
    EXPECT_TRUE(at.size() >= 25 && at.substr(at.size() - 6) == "+00:00") << at;
}

// Checks how many replacement characters a broken sequence gives, and then that such a path is
// usable on disk while its text form is valid UTF-8.
TEST_F(StoreTest, PathsThatAreNotUtf8AreShownWithOneReplacementPerBrokenSequence) {
    // The replacement character U+FFFD in UTF-8.
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    };
    // A cut-off sequence whose bytes so far are a valid beginning counts as one break, so E2 82
    // gives one mark. After E0 the byte 80 is not allowed, so both bytes count alone and give two,
    // and the surrogate ED A0 80 gives three. Literals such as "a\xFF" "b" are split because the b
    // would otherwise be read as another hex digit.
    for (const auto& [in, out] : std::vector<Case>{{"plain", "plain"},
                                                   {"a\xFF" "b", "a" + r + "b"},
                                                   {"a\xE2\x82" "b", "a" + r + "b"},        // cut-off euro sign
                                                   {"\xF0\x9F\x98", r},                    // cut-off four-byte
                                                   {"\xE0\x80" "x", r + r + "x"},          // overlong start
                                                   {"\xED\xA0\x80", r + r + r},           // surrogate
                                                   {"\xC3\xA9\x80", "\xC3\xA9" + r}}) {    // stray continuation
        EXPECT_EQ(text::to_utf8_lossy(in), out) << in;
    }
    // E2 82 begins a three-byte character that the following t does not complete, so the folder is
    // shown with one mark between d and ta. The files are created under the real bytes.
    App odd = App::at(dir.path() / "d\xE2\x82ta");
    auto out = account_db::init_account_db(odd, account);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->db_path, (dir.path() / ("d" + r + "ta/accounts/acct/db/quillary.db")).string());
}

// ---- crash safety: a child process holding a write transaction is killed ----

// Runs `body` in a child process; the child writes one byte to the pipe when it reaches
// the point where it should be killed, then waits for ever.
void crash_child_at_signal(const std::function<void()>& body) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child does not read from the pipe. It writes its one byte after the body has
        // returned.
        close(fds[0]);
        body();
        char b = 'x';
        if (write(fds[1], &b, 1) != 1) _exit(3);
        // Keeps the connections and transactions of the body open until the kill arrives.
        for (;;) pause();
    }
    // With its own write end closed, the parent sees the end of the pipe if the child exits early.
    // The poll then returns at once and the read gives 0 bytes, so reached is false without
    // waiting out the 20 seconds.
    close(fds[1]);
    pollfd p{fds[0], POLLIN, 0};
    int ready = poll(&p, 1, 20'000);
    char b = 0;
    bool reached = ready == 1 && read(fds[0], &b, 1) == 1;
    // SIGKILL cannot be handled, so no destructor, rollback or closing of the database runs in the
    // child. It is sent even when the child did not get that far, so that none is left waiting.
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(fds[0]);
    ASSERT_TRUE(reached) << "child did not reach the crash point";
    // A child that left through _exit fails here or on the line above. A fatal assertion in this
    // helper returns to the test but does not end it.
    ASSERT_TRUE(WIFSIGNALED(status));
}

// The child commits 50 rows one by one, then writes 2000 more in a transaction that is open when
// it dies. The next open must find the first group whole and nothing of the second.
TEST_F(StoreTest, KilledWriterLosesNothingCommittedAndLeavesNothingHalfWritten) {
    auto paths = account_paths(app, account);
    ASSERT_TRUE(paths);
    const App child_app = app;
    crash_child_at_signal([&] {
        auto c = account_db::open_account_db(child_app, "acct");
        if (!c) _exit(2);
        // Committed before the crash.
        for (int i = 0; i < 50; ++i) {
            // Outside a transaction each insert commits on its own, so these rows are in the file
            // before the kill.
            if (!c->exec("INSERT INTO libraries(id,account_id,name,origin,sync_status) VALUES ('kept" +
                         std::to_string(i) + "','acct','n','local','synced')"))
                _exit(2);
        }
        // Open, large and never committed.
        if (!c->exec("BEGIN IMMEDIATE")) _exit(2);
        // 200 characters in each of 2000 rows make about 400,000 bytes, enough to have a sizeable
        // change under way.
        for (int i = 0; i < 2000; ++i) {
            if (!c->exec("INSERT INTO libraries(id,account_id,name,origin,sync_status) VALUES ('lost" +
                         std::to_string(i) + "','acct','" + std::string(200, 'x') + "','local','synced')"))
                _exit(2);
        }
    });
    auto c = account_db::open_account_db(app, account);
    ASSERT_TRUE(c) << c.error();
    // Opening replays the log the killed process left, and this asks SQLite to check the structure
    // of the result.
    EXPECT_EQ(text_of(*c, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(scalar(*c, "SELECT COUNT(*) FROM libraries WHERE id LIKE 'kept%'"), 50);
    EXPECT_EQ(scalar(*c, "SELECT COUNT(*) FROM libraries WHERE id LIKE 'lost%'"), 0);
    // The lock died with the writer: a new write goes through at once.
    ASSERT_TRUE(c->exec("BEGIN IMMEDIATE; INSERT INTO libraries(id,account_id,name,origin,sync_status) VALUES "
                        "('after','acct','n','local','synced'); COMMIT;"));
}

// ---- several processes opening one new account at the same instant ----

struct ChildOpen {
    // The default of -1 marks a child that could not be started, which the caller checks.
    pid_t pid = -1;
    int out = -1;  // the child's error text, empty on success
};

// Forks a child that waits for the start pipe to close, opens the account once and reports.
ChildOpen fork_opener(const App& app, const std::string& account, const int start[2]) {
    // A pipe of its own for each child, separate from the shared start pipe.
    int fds[2];
    if (pipe(fds) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // The fork copied the write end of the start pipe. If the child kept it, the read below
        // would not end, as the pipe would still have a writer.
        close(start[1]);
        char b;
        // Nothing is written to this pipe. The read blocks until the last write end is closed and
        // then returns 0, which releases the children at nearly the same moment.
        while (read(start[0], &b, 1) > 0) {
        }
        auto c = account_db::open_account_db(app, account);
        std::string text = c ? std::string() : c.error();
        if (!text.empty() && write(fds[1], text.data(), text.size()) < 0) _exit(3);
        _exit(c ? 0 : 1);
    }
    // The child then holds the write end, so collect sees the end of the text when the child
    // exits.
    close(fds[1]);
    // If the fork failed, pid is -1 here and the caller's check stops the test.
    return {pid, fds[0]};
}

// Answers the child's error text, or an empty string when it opened the account. The pipe is read
// to its end before waiting, so a child with a long message cannot block on a full pipe while the
// parent waits for its exit.
std::string collect(ChildOpen child) {
    std::string text;
    char buf[256];
    for (ssize_t n; (n = read(child.out, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    close(child.out);
    int status = 0;
    waitpid(child.pid, &status, 0);
    // A child that crashed or failed without text still gives a non-empty answer, so it is counted
    // as a failure.
    if (!WIFEXITED(status)) return "child ended by signal " + std::to_string(WTERMSIG(status));
    if (WEXITSTATUS(status) != 0 && text.empty()) return "child exit " + std::to_string(WEXITSTATUS(status));
    return text;
}

// Four processes race to create and migrate the same new account, eight times over with a new
// account each time. An open that loses the race must wait or find the work done, and not fail on
// a table that is already there.
TEST_F(StoreTest, ProcessesOpeningOneNewAccountTogetherAllSucceedAndLeaveItAtTheLatestVersion) {
    std::string fresh;
    {
        auto c = account_db::open_account_db(app, "reference");
        ASSERT_TRUE(c) << c.error();
        // The schema of an account opened without competition is the standard for the others.
        fresh = schema_of(*c);
    }
    constexpr int kRounds = 8;
    constexpr int kProcesses = 4;
    std::vector<std::string> failures;
    for (int round = 0; round < kRounds; ++round) {
        const std::string id = "race" + std::to_string(round);
        int start[2];
        ASSERT_EQ(pipe(start), 0);
        std::vector<ChildOpen> children;
        for (int p = 0; p < kProcesses; ++p) {
            children.push_back(fork_opener(app, id, start));
            ASSERT_GE(children.back().pid, 0);
        }
        // The parent closes both ends once the four children exist. Closing the write end before
        // the last fork would let the first ones run ahead.
        close(start[0]);
        close(start[1]);  // every child starts now
        for (auto& child : children)
            if (auto text = collect(child); !text.empty()) failures.push_back(id + ": " + text);

        auto c = account_db::open_account_db(app, id);
        ASSERT_TRUE(c) << id << ": " << c.error();
        EXPECT_EQ(scalar(*c, "PRAGMA user_version"), 5) << id;
        EXPECT_EQ(schema_of(*c), fresh) << id;
    }
    // The failures of all the rounds are gathered and printed together, each with its account,
    // since a race may show in just a few of them.
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}

}  // namespace
}  // namespace desktop::library

namespace desktop::library {
namespace {

// The first open of a library without its companion builds it; opens of other accounts must
// not wait for that.
TEST_F(StoreTest, BuildingOneAccountsCompanionHoldsUpNoOtherAccount) {
    // Holds the build for one account in its middle with a hook, and opens a second account
    // meanwhile. If the build were done under a lock shared by the accounts, the second open would
    // wait.
    auto slow = account_paths(app, "slow");
    ASSERT_TRUE(slow);
    {
        // A complete account file without a companion, so its open has to build one.
        auto c = make_at_version(slow->db_path, 5);
        exec(c, "PRAGMA journal_mode = WAL");
    }
    // The slow account's build is held in its middle until the other account has opened.
    std::promise<void> building;
    // The future is shared so that the hook can wait on a copy of it.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::mutex slow_thread_mutex;
    std::thread::id slow_thread;
    // The hook inside the build is not told which account it is working on. This earlier one gets
    // the path, so it notes the thread that builds the slow account, and the later one recognises
    // it.
    account_db::set_before_companion_rebuild_for_test([&](const std::filesystem::path& p) {
        std::lock_guard<std::mutex> l(slow_thread_mutex);
        if (p == slow->db_path) slow_thread = std::this_thread::get_id();
    });
    companion::set_during_rebuild_for_test([&] {
        {
            std::lock_guard<std::mutex> l(slow_thread_mutex);
            if (std::this_thread::get_id() != slow_thread) return;
            // Cleared after the first match, so a second build on the same thread returns at once.
            // Setting the promise twice would throw.
            slow_thread = {};
        }
        building.set_value();
        released.wait();
    });
    auto slow_open = std::async(std::launch::async, [&] { return account_db::open_account_db(app, "slow"); });
    // From here on the slow build is known to be inside the hook.
    ASSERT_EQ(building.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);

    auto other = std::async(std::launch::async, [&] { return account_db::open_account_db(app, "other"); });
    // Kept in a variable and judged after the release. A fatal check here would leave the slow
    // thread waiting, and the future of std::async waits in its destructor for that thread.
    const bool other_done = other.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // The slow open must still be running, or the other open would have proved nothing.
    EXPECT_EQ(slow_open.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
        << "the slow account's companion was to be still building";
    release.set_value();
    EXPECT_TRUE(other_done) << "another account's open waited for this account's companion";
    auto o = other.get();
    EXPECT_TRUE(o) << o.error();
    auto s = slow_open.get();
    ASSERT_TRUE(s) << s.error();
    account_db::set_before_companion_rebuild_for_test(nullptr);
    companion::set_during_rebuild_for_test(nullptr);
    // The index and the cleared stale flag show that the held build went on to finish after its
    // release.
    EXPECT_EQ(scalar(*s, "SELECT COUNT(*) FROM support.sqlite_master WHERE name='ls_rows_title_desc'"), 1);
    EXPECT_EQ(scalar(*s, "SELECT stale FROM support.companion_state"), 0);
}

// A file an earlier release kept its support data in (tables, a full-text table, triggers and
// indexes) goes back to exactly the format's schema at its first open, its documents untouched,
// and the listing reads the figures the companion now keeps.
TEST_F(StoreTest, AnEarlierReleasesSupportDataIsTakenOutOfTheAccountFile) {
    // A new account's schema is what the cleaned file has to come back to.
    std::string fresh;
    {
        auto c = account_db::open_account_db(app, "fresh");
        ASSERT_TRUE(c) << c.error();
        fresh = schema_of(*c);
    }
    auto paths = account_paths(app, account);
    ASSERT_TRUE(paths);
    {
        auto c = make_at_version(paths->db_path, 5);
        exec(c, "PRAGMA journal_mode = WAL");
        exec(c, "INSERT INTO libraries(id,account_id,name,origin,sync_status) VALUES ('__root__','acct','My Library',"
                "'local','synced')");
        // Nine objects: the tables listing_totals and zotero_job_counts, the full-text table,
        // three triggers and three indexes. The tables FTS5 keeps behind listing_text go with it
        // and are not counted on their own.
        exec(c, "CREATE TABLE listing_totals(account_id TEXT PRIMARY KEY NOT NULL,identities INTEGER NOT NULL) WITHOUT "
                "ROWID;"
                "CREATE VIRTUAL TABLE listing_text USING fts5(body,tokenize='trigram case_sensitive 1');"
                "CREATE TRIGGER listing_text_insert AFTER INSERT ON items BEGIN INSERT INTO listing_text(rowid,body) "
                "VALUES(new.rowid,lower(COALESCE(new.title,''))); END;"
                "CREATE TRIGGER listing_items_insert AFTER INSERT ON items BEGIN INSERT INTO listing_totals VALUES("
                "new.account_id,1) ON CONFLICT(account_id) DO UPDATE SET identities=identities+1; END;"
                "CREATE INDEX idx_items_page_title ON items(account_id,is_deleted,title COLLATE NOCASE DESC,id);"
                "CREATE INDEX idx_item_collections_account_collection ON item_collections(account_id,collection_id);"
                "CREATE TABLE zotero_job_counts(job_id TEXT PRIMARY KEY NOT NULL,total INTEGER) WITHOUT ROWID;"
                "CREATE TRIGGER zotero_import_status AFTER UPDATE OF status ON sync_queue BEGIN DELETE FROM "
                "zotero_job_counts; END;"
                "CREATE INDEX idx_sync_queue_import_resource ON sync_queue(account_id,entity_type,resource_key);");
        // Inserted after the triggers exist, so the old support tables hold rows when the open
        // removes them.
        exec(c, "INSERT INTO items(id,account_id,library_id,origin,sync_status,title,created_at) VALUES "
                "('a','acct','__root__','local','pending','Alpha','2024-01'),('b','acct','__root__','local','pending',"
                "'Beta','2024-02')");
    }
    std::vector<std::string> lines;
    set_log_sink([&](std::string_view line) { lines.emplace_back(line); });
    auto c = account_db::open_account_db(app, account);
    set_log_sink(nullptr);
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(schema_of(*c), fresh);
    ASSERT_FALSE(lines.empty());
    // The figure matches the nine objects created above.
    EXPECT_EQ(lines[0], "[library] removed 9 objects an earlier release kept in the account file");
    EXPECT_EQ(scalar(*c, "SELECT count(*) FROM items"), 2);
    // One read transaction around the listing and the check, so that both speak of the same state
    // of the two files.
    exec(*c, "BEGIN");
    auto page = items::list_items_page_with_query(*c, account, kRootFolderId, 1, 10, "alp", std::nullopt, std::nullopt,
                                                  std::nullopt);
    auto kept = companion::current_in_transaction(*c);
    exec(*c, "COMMIT");
    ASSERT_TRUE(page) << page.error();
    // "alp" finds Alpha in spite of the capital letter and does not find Beta.
    EXPECT_EQ(page->total, 1);
    ASSERT_TRUE(kept && *kept);
}

// Names read from the account file are identifiers, never SQL: a crafted trigger name is dropped
// as a name, and the statement it carries is not run.
TEST_F(StoreTest, ACraftedSupportObjectNameRunsNoSql) {
    // The trigger's name starts like those of the old support data, so the open wants to drop it,
    // and the name itself contains quotes and statements.
    auto paths = account_paths(app, account);
    ASSERT_TRUE(paths);
    {
        auto c = make_at_version(paths->db_path, 5);
        // Doubled quotes inside a quoted name stand for one, so the name is listing_x"; UPDATE
        // items SET title=NULL; SELECT " in full. Put between quotes without doubling them again,
        // it would end the DROP after listing_x and the UPDATE would run as a statement of its
        // own.
        exec(c, "INSERT INTO libraries(id,account_id,name,origin,sync_status) VALUES ('__root__','acct','My Library',"
                "'local','synced');"
                "INSERT INTO items(id,account_id,library_id,origin,sync_status,title) VALUES "
                "('a','acct','__root__','local','pending','Alpha');"
                "CREATE TRIGGER \"listing_x\"\"; UPDATE items SET title=NULL; SELECT \"\"\" AFTER INSERT ON items "
                "BEGIN SELECT 1; END;");
    }
    auto c = account_db::open_account_db(app, account);
    ASSERT_TRUE(c) << c.error();
    // The title would be NULL had the UPDATE inside the name been run.
    EXPECT_EQ(text_of(*c, "SELECT title FROM items WHERE id='a'"), "Alpha");
    EXPECT_EQ(scalar(*c, "SELECT count(*) FROM sqlite_master WHERE type='trigger'"), 0);
}

// The support file is ours alone: a link planted at its name is replaced, and what it pointed at
// is not written.
TEST_F(StoreTest, APlantedLinkAtTheSupportFileIsReplaced) {
    auto paths = account_paths(app, account);
    ASSERT_TRUE(paths);
    std::filesystem::create_directories(paths->db_dir);
    // Outside the db folder, so nothing else in the open touches it.
    const auto target = paths->db_dir.parent_path() / "elsewhere.db";
    std::ofstream(target) << "";
    const auto planted = paths->db_dir / companion::kFileName;
    std::filesystem::create_symlink(target, planted);
    {
        auto c = open();
        ASSERT_TRUE(items::upsert_items(c, account, {item("a")}));
        // The companion is in working order and received the row, so the check of the empty target
        // below is not met merely because nothing was written.
        EXPECT_EQ(scalar(c, "SELECT count(*) FROM support.ls_rows"), 1);
    }
    EXPECT_EQ(std::filesystem::file_size(target), 0u);
    // lstat looks at the name itself. A plain stat would follow a link and report on its target.
    struct stat st {};
    ASSERT_EQ(::lstat(planted.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Readable and writable by the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A table in the account file named like one of the support file's would receive the writes of
// the listing's triggers: such a file is refused, and that table is not written.
TEST_F(StoreTest, AnAccountFileTableNamedLikeTheSupportDataGetsNoWrites) {
    auto paths = account_paths(app, account);
    ASSERT_TRUE(paths);
    {
        // A normal open first, so that a real ls_rows exists to copy the shape from.
        auto c = open();
        ASSERT_TRUE(items::upsert_items(c, account, {item("a")}));
    }
    {
        auto other = db::Connection::open(paths->db_path);
        ASSERT_TRUE(other);
        // WHERE 0 selects no rows, so the copy in the account file has the same columns and is
        // empty.
        exec(*other, "ATTACH '" + (paths->db_dir / companion::kFileName).string() +
                         "' AS s; CREATE TABLE main.ls_rows AS SELECT * FROM s.ls_rows WHERE 0");
        std::vector<std::string> indexes;
        // CREATE TABLE AS copies no indexes, so they are fetched and created one by one. Their
        // stored text names no schema, and the unqualified table name is looked up in the account
        // file before the attached one.
        auto q = other->prepare("SELECT sql FROM s.sqlite_master WHERE type='index' AND tbl_name='ls_rows' AND sql "
                                "NOT NULL");
        ASSERT_TRUE(q);
        while (*q->step()) indexes.push_back(*q->text(0));
        for (const auto& sql : indexes) exec(*other, sql);
        exec(*other, "DETACH s");
    }
    auto c = account_db::open_account_db(app, account);
    // Whether the open answers an error is not checked. If it does give a connection, a write is
    // tried, because that is when a trigger would reach the wrong table.
    if (c) (void)items::upsert_items(*c, account, {item("b")});
    auto other = db::Connection::open(paths->db_path);
    ASSERT_TRUE(other);
    EXPECT_EQ(scalar(*other, "SELECT count(*) FROM main.ls_rows"), 0);
}

// Writes another program makes to the account file run none of this program's triggers. The
// listing does not read figures that miss them, and the next open builds the figures again.
TEST_F(StoreTest, AnotherProgramsWritesAreFoundAtTheNextOpen) {
    auto paths = account_paths(app, account);
    ASSERT_TRUE(paths);
    {
        auto c = open();
        // Two documents in the root. The cases below start from a total of 2.
        ASSERT_TRUE(items::upsert_items(c, account, {item("a", kRootFolderId, "local"), item("b", kRootFolderId, "local")}));
    }
    struct Case {
        const char* name;
        const char* sql;  // as the other program writes it
        std::int64_t total;
        const char* first_title;
    };
    // The cases build on one another in the same file: the first adds c for a total of 3, the
    // second renames a to Zeta, which then leads the list in place of Gamma, and the third removes
    // c and comes back to 2.
    const Case cases[] = {
        {"a new document", "INSERT INTO items(id,account_id,library_id,origin,sync_status,title) VALUES "
                           "('c','acct','__root__','local','pending','Gamma')", 3, "Gamma"},
        {"a changed title with the revision moved", "UPDATE items SET title='Zeta' WHERE id='a'; INSERT INTO "
                           "app_meta(key,value,updated_at) VALUES('library_cache_revision','1','now') ON CONFLICT(key) DO "
                           "UPDATE SET value=value+1", 3, "Zeta"},
        {"a removed document", "DELETE FROM items WHERE id='c'", 2, "Zeta"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        {
            auto other = db::Connection::open(paths->db_path);
            ASSERT_TRUE(other);
            exec(*other, k.sql);
        }
        // Lists by title and checks both the answer and whether the companion counted as current.
        // The answer must be right in either case, since stale figures are passed over and the
        // account file is read.
        auto listed = [&](db::Connection& c, bool expect_current) {
            exec(c, "BEGIN");
            auto current = companion::current_in_transaction(c);
            auto page = items::list_items_page_with_query(c, account, kRootFolderId, 1, 10, std::nullopt, "title",
                                                          std::nullopt, std::nullopt);
            exec(c, "COMMIT");
            ASSERT_TRUE(current);
            EXPECT_EQ(*current, expect_current);
            ASSERT_TRUE(page) << page.error();
            EXPECT_EQ(page->total, k.total);
            ASSERT_FALSE(page->items.empty());
            EXPECT_EQ(page->items[0].title.value_or("-"), k.first_title);
        };
        {
            // A connection opened before the other program wrote: the figures are not read.
            auto c = db::Connection::open(paths->db_path);
            // Connected and attached by hand, which skips the account open and with it the new
            // build of the figures. The companion therefore still misses the case's write.
            ASSERT_TRUE(c && companion::attach(*c, paths->db_path));
            listed(*c, false);
        }
        auto c = open();
        // The account open noticed the difference and built the figures again, so the same answer
        // now comes with a current companion.
        listed(c, true);
    }
}

// Building the support data only reads the account file: another program commits to it at once
// while a build runs, and the build starts again from the newer file.
TEST_F(StoreTest, TheAccountFileIsWrittenWhileItsSupportDataIsBuilt) {
    auto paths = account_paths(app, account);
    ASSERT_TRUE(paths);
    {
        auto c = open();
        ASSERT_TRUE(items::upsert_items(c, account, {item("a"), item("b")}));
    }
    // A plain connection with the companion attached, so that the rebuild happens where the test
    // calls it and not during the open.
    auto c = db::Connection::open(paths->db_path);
    ASSERT_TRUE(c && companion::attach(*c, paths->db_path));
    ASSERT_TRUE(companion::mark_stale(*c));
    int builds = 0;
    std::string written = "not tried";
    companion::set_during_rebuild_for_test([&] {
        // Just the first build is disturbed. Writing during each of them would make each one miss
        // something.
        if (builds++ != 0) return;
        auto other = db::Connection::open(paths->db_path);
        if (!other) return;
        (void)other->busy_timeout(0);
        // With a waiting time of 0 a lock held by the build would come back at once as an error
        // and be seen in written. The insert also adds a row after the last one, which the build
        // can recognise afterwards.
        auto r = other->exec("INSERT INTO items(id,account_id,library_id,origin,sync_status,title) VALUES "
                             "('c','acct','__root__','local','pending','Gamma')");
        written = r ? "ok" : r.error().message;
    });
    auto built = companion::rebuild(*c, paths->db_path);
    companion::set_during_rebuild_for_test(nullptr);
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(written, "ok");
    // The first build had read the file before the insert and was thrown away. The second contains
    // it.
    EXPECT_EQ(builds, 2);
    auto current = companion::current(*c, paths->db_path);
    ASSERT_TRUE(current && *current);
    // Documents a and b and the one written during the first build.
    EXPECT_EQ(scalar(*c, "SELECT count(*) FROM support.ls_rows"), 3);
}

// While the figures are built again, this program's own writers are not held up: an import
// step's write through another connection of ours commits at once (it would fail on a busy
// companion, since it may not wait here), and the build that missed it is made again, so the
// companion ends current with the write in it. An edit alone moves no fingerprint; it is still
// not lost.
TEST_F(StoreTest, OurWritersCommitWhileTheSupportDataIsBuilt) {
    auto paths = account_paths(app, account);
    ASSERT_TRUE(paths);
    // Enough documents for the build to have real work to do while the writer commits.
    constexpr int kDocuments = 3000;
    {
        auto c = open();
        std::vector<LocalItemRecord> items;
        for (int i = 0; i < kDocuments; ++i) items.push_back(item(fmt::format("d{:05}", i)));
        ASSERT_TRUE(items::upsert_items(c, account, items));
    }
    struct Case {
        const char* name;
        const char* sql;  // the write, through our own connection, while the build runs
        std::int64_t rows;
    };
    // The second case starts from the result of the first, so it expects the same 3001 rows: it
    // edits a title and adds none.
    const Case cases[] = {
        {"a new document, an edit and a queued operation",
         "INSERT INTO items(id,account_id,library_id,origin,sync_status,title) VALUES ('new','acct','__root__','local',"
         "'pending','Written meanwhile');UPDATE items SET title='Edited meanwhile' WHERE id='d00007';"
         "INSERT INTO sync_queue(id,account_id,entity_type,entity_id,action,payload_json,status,created_at) VALUES "
         "('op-1','acct','item','new','create','{}','pending','now')",
         kDocuments + 1},
        {"an edit alone", "UPDATE items SET title='Edited again' WHERE id='d00009'", kDocuments + 1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto c = open();
        // Both connections come from the account open, so the writer carries this program's
        // triggers, unlike the plain connection in the test before.
        auto writer = open();
        ASSERT_TRUE(writer.busy_timeout(0));
        ASSERT_TRUE(companion::mark_stale(c));
        int builds = 0;
        std::string written = "not tried";
        std::chrono::duration<double> took{};
        companion::set_during_rebuild_for_test([&] {
            if (builds++ != 0) return;
            const auto started = std::chrono::steady_clock::now();
            // One explicit transaction with BEGIN IMMEDIATE, which asks for the write lock at the
            // start.
            auto r = writer.exec(std::string("BEGIN IMMEDIATE;") + k.sql + ";COMMIT");
            took = std::chrono::steady_clock::now() - started;
            written = r ? "ok" : r.error().message;
            // A script that stops in the middle leaves its transaction open, and this would hold
            // up the rebuild that is still going on.
            if (!r && writer.in_transaction()) (void)writer.exec("ROLLBACK");
        });
        auto built = companion::rebuild(c, paths->db_path);
        companion::set_during_rebuild_for_test(nullptr);
        ASSERT_TRUE(built) << built.error();
        EXPECT_EQ(written, "ok");
        // Generous for one small write, but short of the normal ten second wait for a lock.
        EXPECT_LT(took.count(), 2.0);
        EXPECT_EQ(builds, 2) << "the build that missed the write was to be made again";
        auto current = companion::current(c, paths->db_path);
        ASSERT_TRUE(current && *current);
        EXPECT_EQ(scalar(c, "SELECT count(*) FROM support.ls_rows"), k.rows);
        // After the first case two titles match, the new document and d00007. The second case
        // edits d00009 as well, which makes three.
        EXPECT_EQ(scalar(c, "SELECT count(*) FROM support.ls_rows WHERE title IN ('Written meanwhile','Edited meanwhile',"
                            "'Edited again')"),
                  std::string_view(k.name) == "an edit alone" ? 3 : 2);
        // The operation queued in the first case is also in the figures for imports, and it is
        // still the one row there after the second build.
        EXPECT_EQ(scalar(c, "SELECT count(*) FROM support.ij_ops"), 1);
        // The finished build takes the place of the companion's contents, and the companion must
        // still be in WAL mode afterwards, so that readers and a writer can go on side by side.
        EXPECT_EQ(text_of(c, "PRAGMA support.journal_mode"), "wal");
        // The swapped-in figures go on following this program's writes.
        exec(writer, "UPDATE items SET title='Edited after' WHERE id='d00011'");
        exec(c, "BEGIN");
        auto still = companion::current_in_transaction(c);
        // Finds the title just written through the other connection, together with the check that
        // the companion is still current.
        auto page = items::list_items_page_with_query(c, account, kRootFolderId, 1, 5, std::string("Edited after"),
                                                      std::nullopt, std::nullopt, std::nullopt);
        exec(c, "COMMIT");
        ASSERT_TRUE(still && *still);
        ASSERT_TRUE(page) << page.error();
        EXPECT_EQ(page->total, 1);
    }
    // No scratch database is left beside the companion.
    for (const auto& entry : std::filesystem::directory_iterator(paths->db_dir))
        EXPECT_EQ(entry.path().filename().string().find(".build-"), std::string::npos) << entry.path();
}

// A connection that writes after another one changed the companion's shape (a build swapped in,
// a table made or dropped, here or in another process) still keeps the companion in step: the edit
// is counted and reaches the listing's figures, however the write reaches the connection.
TEST_F(StoreTest, AnEditRightAfterTheCompanionChangedShapeReachesIt) {
    // Tries three ways of changing the companion's schema against four ways of writing, twelve
    // pairs in all. A connection that had the old schema in its memory must not write past the
    // triggers or the figures.
    auto paths = account_paths(app, account);
    ASSERT_TRUE(paths);
    {
        auto c = open();
        ASSERT_TRUE(items::upsert_items(c, account, {item("a"), item("b")}));
    }
    const auto companion_path = paths->db_dir / companion::kFileName;
    struct Change {
        const char* name;
        std::function<void(db::Connection&)> run;
    };
    const Change changes[] = {
        {"a build swapped in",
         [&](db::Connection& c) {
             ASSERT_TRUE(companion::mark_stale(c));
             auto built = companion::rebuild(c, paths->db_path);
             ASSERT_TRUE(built) << built.error();
         }},
        {"a table made and dropped",
         [](db::Connection& c) { exec(c, "CREATE TABLE support.pad(b);DROP TABLE support.pad"); }},
        {"a table made and dropped by another process",
         [&](db::Connection&) {
             // A real second process, so SQLite in this one learns of the change from the file and
             // not from memory it shares. The test needs python3 with its sqlite3 module on the
             // path.
             const std::string command = fmt::format(
                 "python3 -c \"import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); c.execute('CREATE TABLE pad(b)'); "
                 "c.execute('DROP TABLE pad'); c.commit()\" '{}'",
                 companion_path.string());
             ASSERT_EQ(std::system(command.c_str()), 0);
         }},
    };
    enum class Path { statement, transaction, compiled_before, from_the_pool };
    const std::pair<Path, const char*> ways[] = {{Path::statement, "a statement of its own"},
                                                 {Path::transaction, "a write transaction"},
                                                 {Path::compiled_before, "a statement compiled before the change"},
                                                 {Path::from_the_pool, "a connection taken back from the pool"}};
    int edit = 0;
    for (const auto& change : changes) {
        for (const auto& [way, way_name] : ways) {
            SCOPED_TRACE(fmt::format("{}, then {}", change.name, way_name));
            auto c = open();
            // Optional so that it can be given back before the change and taken again after it.
            std::optional<db::Connection> w(open());
            // A new title for each pair, so the count of 1 below cannot be met by an earlier edit.
            const std::string title = fmt::format("Edited {}", ++edit);
            const std::string update = fmt::format("UPDATE items SET title='{}' WHERE id='a'", title);
            std::optional<db::Statement> compiled;
            // Compiled against the old schema and run after the change.
            if (way == Path::compiled_before) {
                auto s = w->prepare_cached(update);
                ASSERT_TRUE(s) << s.error().message;
                compiled.emplace(std::move(*s));
            }
            // Letting go of the connection here returns it before the companion changes, so what
            // is taken back later may still know the old shape.
            if (way == Path::from_the_pool) w.reset();
            change.run(c);
            // Read after the change, because the change itself may move the counter.
            const std::int64_t before = scalar(c, "SELECT writes FROM support.companion_state");
            switch (way) {
                case Path::statement: exec(*w, update); break;
                case Path::transaction: {
                    auto tx = db::Transaction::begin(*w, db::Begin::Immediate);
                    ASSERT_TRUE(tx);
                    exec(*w, update);
                    ASSERT_TRUE(tx->commit());
                    break;
                }
                case Path::compiled_before: ASSERT_TRUE(compiled->run()); break;
                case Path::from_the_pool:
                    // Opens the account again, which is the ordinary way back to a kept
                    // connection.
                    w.emplace(open());
                    exec(*w, update);
                    break;
            }
            // The caller sees its one edited row. The rows the triggers write into the companion
            // are not part of this number.
            EXPECT_EQ(w->changes(), 1);
            // Three signs that the write got through: the counter moved, the listing row has the
            // new title, and the companion still counts as current.
            EXPECT_GT(scalar(c, "SELECT writes FROM support.companion_state"), before);
            EXPECT_EQ(scalar(c, fmt::format("SELECT count(*) FROM support.ls_rows WHERE title='{}'", title)), 1);
            auto current = companion::current(c, paths->db_path);
            ASSERT_TRUE(current);
            EXPECT_TRUE(*current);
        }
    }
}

// The same change landing while the write is being compiled, after the connection looked at the
// companion's schema: the write is compiled again against the new one.
TEST_F(StoreTest, AnEditCompiledWhileTheCompanionChangesShapeReachesIt) {
    {
        auto c = open();
        ASSERT_TRUE(items::upsert_items(c, account, {item("a"), item("b")}));
    }
    auto c = open();
    auto w = open();
    // Handed to the callback as a plain pointer, so it must outlive the authorizer set below.
    struct Race {
        db::Connection* other;
        int changes = 0;
    } race{&c};
    // The authorizer is asked while a statement is compiled: the change lands in the middle of it.
    sqlite3_set_authorizer(
        w.handle(),
        [](void* arg, int action, const char*, const char*, const char*, const char*) {
            auto* r = static_cast<Race*>(arg);
            // The counter goes up before the other connection acts, so the second compilation
            // finds it at 1 and changes nothing more. The change is made through the other
            // connection, as an authorizer must not touch the one it was called for.
            if (action == SQLITE_UPDATE && r->changes == 0) {
                ++r->changes;
                (void)r->other->exec("CREATE TABLE support.pad(b);DROP TABLE support.pad");
            }
            return SQLITE_OK;
        },
        &race);
    const std::int64_t before = scalar(c, "SELECT writes FROM support.companion_state");
    exec(w, "UPDATE items SET title='Edited meanwhile' WHERE id='a'");
    // Taken off before race goes out of scope and before the connection is used again.
    sqlite3_set_authorizer(w.handle(), nullptr, nullptr);
    // Shows that the change did land during the compilation.
    EXPECT_EQ(race.changes, 1);
    EXPECT_EQ(w.changes(), 1);
    EXPECT_GT(scalar(c, "SELECT writes FROM support.companion_state"), before);
    EXPECT_EQ(scalar(c, "SELECT count(*) FROM support.ls_rows WHERE title='Edited meanwhile'"), 1);
}

// A scratch database is claimed by the lock its builder holds, not by the process id in its
// name: at the next first open, one left by an ended build, or named with a live process that
// is not building, is removed; one whose builder still runs (a real build, held up) is kept.
TEST_F(StoreTest, AScratchNoBuildHoldsIsRemovedAndARunningBuildsIsKept) {
    // Sets up a real build held in the middle by a child, plants four files with scratch names
    // beside its scratch, and lets an open in this process decide which to remove.
    auto paths = account_paths(app, account);
    ASSERT_TRUE(paths);
    // The builder reports on ready that it is inside the build, and waits on go until the test
    // lets it finish.
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t builder = ::fork();
    ASSERT_GE(builder, 0);
    if (builder == 0) {
        // This process's own first open and build; the build waits inside until told to go on.
        auto c = account_db::open_account_db(app, account);
        if (!c || !companion::mark_stale(*c)) ::_exit(2);
        companion::set_during_rebuild_for_test([&] {
            char byte = 1;
            (void)!::write(ready[1], &byte, 1);
            (void)!::read(go[0], &byte, 1);
        });
        ::_exit(companion::rebuild(*c, paths->db_path) ? 0 : 3);
    }
    char byte = 0;
    // Blocks until the builder's hook runs. If the builder ends early the read can still wait, as
    // this process holds the write end too, so a byte is the sign to go on.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    // A child that ends at once and is waited for gives a process id that belonged to a process
    // that has ended.
    const pid_t ended = ::fork();
    ASSERT_GE(ended, 0);
    if (ended == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
    struct Case {
        std::filesystem::path path;
        bool kept;
    };
    std::vector<Case> cases;
    for (const auto& entry : std::filesystem::directory_iterator(paths->db_dir))
        if (entry.path().filename().string().starts_with(std::string(companion::kFileName) + ".build-"))
            cases.push_back({entry.path(), true});  // the running build's
    // Nothing else has been planted yet, so the one scratch found belongs to the running build.
    ASSERT_EQ(cases.size(), 1u);
    // One name with an ended process, one with this live process that is not building, one with
    // the builder's own id but another number, and the log file of the first. None of the four is
    // locked, so all are to go, and the third shows that the id of a running builder protects
    // nothing.
    for (const auto& name : {fmt::format("build-{}-0", ended), fmt::format("build-{}-7", ::getpid()),
                             fmt::format("build-{}-3", builder), fmt::format("build-{}-0-wal", ended)}) {
        cases.push_back({paths->db_dir / (std::string(companion::kFileName) + "." + name), false});
        std::ofstream(cases.back().path) << "left";
    }
    {
        // This process has not opened the account before, so the open does its first-open
        // clean-up.
        auto c = open();
        for (const auto& k : cases) EXPECT_EQ(std::filesystem::exists(k.path), k.kept) << k.path;
    }
    ASSERT_EQ(::write(go[1], &byte, 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(builder, &status, 0), builder);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Once the builder has finished, its own scratch is gone as well.
    EXPECT_FALSE(std::filesystem::exists(cases.front().path));
    for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
}

// A write of ours that changes a listing figure in place (it moves neither the library cache
// revision nor a table's last row) and that the support file missed, here written by a
// connection without it, is found by the next process's first open, which builds the figures
// again; an untouched library is not built again.
TEST_F(StoreTest, AnInPlaceChangeTheSupportFileMissedIsFoundAtTheFirstOpen) {
    // Each case lays out an account in a child, changes it behind the companion's back, and then
    // opens it for the first time in this process.
    struct Case {
        const char* name;
        const char* edit;  // empty: nothing changes
    };
    // The edits leave the cache revision and the last row ids as they were. The last case removes
    // d1 and its membership, which come before those of d3.
    const Case cases[] = {
        {"nothing", ""},
        {"a document marked synced", "UPDATE items SET sync_status='synced' WHERE id='d1'"},
        {"a document given its server id", "UPDATE items SET server_id='S1' WHERE id='d2'"},
        {"a title edited", "UPDATE items SET title='Zeta' WHERE id='d1'"},
        {"a document deleted", "UPDATE items SET is_deleted=1 WHERE id='d2'"},
        {"a membership sent", "UPDATE item_collections SET sync_status='synced' WHERE item_id='d1'"},
        {"a document removed before the last", "DELETE FROM item_collections WHERE item_id='d1'; DELETE FROM items WHERE "
                                                "id='d1'"},
    };
    int n = 0;
    for (const auto& k : cases) {
        const std::string id = fmt::format("acct{}", n++);
        auto paths = account_paths(app, id);
        ASSERT_TRUE(paths);
        // Laid out by another process, so that the open below is this process's first.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child's writes go through the account open, so its companion is in step with the
        // file before the edit.
        if (child == 0) {
            auto c = account_db::open_account_db(app, id);
            const std::string rows = fmt::format(
                "INSERT INTO libraries(id,account_id,name,origin,sync_status) VALUES('__root__','{0}','My Library',"
                "'local','synced'),('f1','{0}','Folder','local','synced');"
                "INSERT INTO items(id,account_id,library_id,server_id,title,origin,sync_status,created_at) VALUES"
                "('d1','{0}','f1',NULL,'Alpha','local','pending','2024-01-01'),('d2','{0}','f1',NULL,'Beta','zotero',"
                "'pending','2024-01-02'),('d3','{0}','f1','S3','Gamma','server','synced','2024-01-03');"
                "INSERT INTO item_collections(account_id,item_id,collection_id,sync_status) VALUES('{0}','d1','f1',"
                "'pending'),('{0}','d3','f1','synced');",
                id);
            ::_exit(c && c->exec(rows) ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << k.name;
        if (*k.edit) {
            // A plain connection has no companion attached, so the edit does not reach the
            // figures.
            auto other = db::Connection::open(paths->db_path);
            ASSERT_TRUE(other);
            exec(*other, k.edit);
        }
        std::vector<std::string> lines;
        set_log_sink([&](std::string_view line) { lines.emplace_back(line); });
        auto c = testing::open_account(app, id);
        set_log_sink(nullptr);
        // The message in the log is the sign that a difference was found. Reading the figures
        // alone would not tell a new build from figures that were right before.
        const bool built = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
            return l.starts_with("[library] the listing's support data missed a change");
        });
        // The first case has an empty edit and must not cause a build. The others must.
        EXPECT_EQ(built, *k.edit != '\0') << k.name;
        auto current = companion::current(c, paths->db_path);
        ASSERT_TRUE(current);
        EXPECT_TRUE(*current) << k.name;
        for (const char* folder : {kRootFolderId, "f1"})
            for (const char* sort : {"created_at", "title"}) {
                auto fast = items::list_items_page_with_query(c, id, folder, 1, 10, std::nullopt, std::string(sort),
                                                              std::nullopt, std::nullopt);
                // The literal listing serves as the reference that the quick one has to equal.
                auto ref = items::list_items_page_literal(c, id, folder, 1, 10, std::nullopt, std::string(sort),
                                                          std::nullopt, std::nullopt);
                ASSERT_TRUE(fast && ref) << k.name;
                // Comparing the JSON text covers the fields the record writes, the totals and the
                // order of the rows in one step.
                EXPECT_EQ(common::json::to_text(*fast), common::json::to_text(*ref)) << k.name << " " << folder;
            }
    }
}

// An edit in place of ours (no revision, no new row) moves what each open compares as it commits,
// and the figures follow it: the support data stays current and lists as the account file does.
// A read, a rolled-back edit and an operation's status (whose figures every first open builds
// again) move nothing.
TEST_F(StoreTest, AnEditInPlaceOfOursMovesTheFingerprintAndTheFiguresFollow) {
    // moves says whether the edit must change the fingerprint, and commit is false for the one
    // case that is rolled back.
    struct Case {
        const char* name;
        const char* edit;
        bool moves;
        bool commit = true;
    };
    const Case cases[] = {
        {"nothing but a read", "SELECT count(*) FROM items", false},
        {"a document marked synced", "UPDATE items SET sync_status='synced' WHERE id='d1'", true},
        {"a server record rewritten", "UPDATE items SET raw_server_json='{\"attachment_count\":9}' WHERE id='d3'", true},
        {"a title edited", "UPDATE items SET title='Zeta' WHERE id='d1'", true},
        {"a membership sent", "UPDATE item_collections SET sync_status='synced' WHERE item_id='d1'", true},
        {"a file's attachment confirmed", "UPDATE item_files SET remote_attachment_id='att-1' WHERE id='file-1'", true},
        {"a document removed before the last",
         "DELETE FROM item_collections WHERE item_id='d1'; DELETE FROM items WHERE id='d1'", true},
        {"an operation's status", "UPDATE sync_queue SET status='failed' WHERE id='op-1'", false},
        {"an edit rolled back", "UPDATE items SET title='Zeta' WHERE id='d1'", false, false},
    };
    // Puts the cache revision and the last row ids of four tables into one text, with "-" where no
    // revision is stored. An edit in place changes no row id by itself, so a difference after it
    // shows that the commit recorded the change.
    const std::string fingerprint =
        "SELECT COALESCE((SELECT value FROM app_meta WHERE key='library_cache_revision'),'-')||' '||(SELECT "
        "group_concat(m) FROM (SELECT max(rowid) AS m FROM items UNION ALL SELECT max(rowid) FROM item_collections "
        "UNION ALL SELECT max(rowid) FROM item_files UNION ALL SELECT max(rowid) FROM sync_queue))";
    int n = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string id = fmt::format("acct{}", n++);
        auto paths = account_paths(app, id);
        ASSERT_TRUE(paths);
        auto c = testing::open_account(app, id);
        // Doubled braces come out as single ones, because the text passes through fmt. The second
        // argument stands in for a sha256 of 64 characters.
        exec(c, fmt::format(
                    "INSERT INTO libraries(id,account_id,name,origin,sync_status) VALUES('f1','{0}','Folder','local',"
                    "'synced');"
                    "INSERT INTO items(id,account_id,library_id,server_id,title,origin,sync_status,created_at,"
                    "raw_server_json) VALUES('d1','{0}','f1',NULL,'Alpha','local','pending','2024-01-01',NULL),('d2',"
                    "'{0}','f1',NULL,'Beta','zotero','pending','2024-01-02',NULL),('d3','{0}','f1','S3','Gamma','server',"
                    "'synced','2024-01-03','{{\"attachment_count\":1}}');"
                    "INSERT INTO item_collections(account_id,item_id,collection_id,sync_status) VALUES('{0}','d1','f1',"
                    "'pending'),('{0}','d3','f1','synced');"
                    "INSERT INTO item_files(id,account_id,item_id,file_role,managed_rel_path,sha256,availability_status,"
                    "copy_status) VALUES('file-1','{0}','d3','primary_pdf','a.pdf','{1}','available','copied');"
                    "INSERT INTO sync_queue(id,account_id,entity_type,entity_id,action,payload_json,status) VALUES"
                    "('op-1','{0}','zotero-selective-v1','d2','item_create','{{}}','pending');",
                    id, std::string(64, 'a')));
        const std::string before = text_of(c, fingerprint);
        exec(c, "BEGIN IMMEDIATE");
        exec(c, k.edit);
        if (k.commit) {
            // Commits through the connection's own method, so a failure comes back with its
            // message. The rolled-back case goes the other way and must leave the fingerprint
            // alone.
            auto committed = c.commit();
            ASSERT_TRUE(committed) << committed.error().message;
        } else {
            exec(c, "ROLLBACK");
        }
        // Holds in both directions: an edit that should move it must, and a read, a rollback or an
        // operation's status must not.
        EXPECT_EQ(text_of(c, fingerprint) != before, k.moves) << before << " -> " << text_of(c, fingerprint);
        auto current = companion::current(c, paths->db_path);
        ASSERT_TRUE(current);
        EXPECT_TRUE(*current);
        // Being current is a claim the companion makes about itself. This compares the listing's
        // figures as well.
        auto in_step = companion::check_listing(c);
        ASSERT_TRUE(in_step);
        EXPECT_TRUE(*in_step);
        for (const char* folder : {kRootFolderId, "f1"})
            for (const char* sort : {"created_at", "title", "attachment_count"}) {
                auto fast = items::list_items_page_with_query(c, id, folder, 1, 10, std::nullopt, std::string(sort),
                                                              std::nullopt, std::nullopt);
                auto ref = items::list_items_page_literal(c, id, folder, 1, 10, std::nullopt, std::string(sort),
                                                          std::nullopt, std::nullopt);
                ASSERT_TRUE(fast && ref);
                EXPECT_EQ(common::json::to_text(*fast), common::json::to_text(*ref)) << folder << " " << sort;
            }
    }
}

// A process that works without the support file (it could not be attached) rewrites a server
// record in place; the support file, once it can be attached again, is found to have missed it.
TEST_F(StoreTest, AnEditInPlaceWithoutTheSupportFileIsFoundOnceItIsBack) {
    auto paths = account_paths(app, account);
    ASSERT_TRUE(paths);
    // Runs a body in a process of its own, with its own first open, and expects it to answer true.
    // The forked child gets the test's variables as copies.
    auto in_child = [&](const std::function<bool()>& body) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) ::_exit(body() ? 0 : 1);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    };
    // A synced server document whose attachment count is in its raw server record, the value the
    // listing later sorts by.
    auto server_doc = [&](const char* id, const char* record) {
        auto r = item(id, kRootFolderId, "server", std::string("S-") + id, "synced");
        r.title = std::string("Paper ") + id;
        r.created_at = "2024-01-01T00:00:00Z";
        r.raw_server_json = record;
        return r;
    };
    // The first process works with the companion and stores counts of 1 for a and 2 for b.
    in_child([&] {
        auto c = account_db::open_account_db(app, account);
        return c && companion::is_attached(*c) &&
               c->exec("INSERT INTO libraries(id,account_id,name,origin,sync_status) VALUES('__root__','acct','My "
                       "Library','local','synced')") &&
               items::upsert_items(*c, account, {server_doc("a", R"({"attachment_count":1})"),
                                                 server_doc("b", R"({"attachment_count":2})")});
    });
    const auto support = paths->db_dir / companion::kFileName;
    std::filesystem::rename(support, support.string() + ".aside");
    // A folder with something in it at the companion's name, so it can be neither opened as a
    // database nor removed as an empty folder.
    std::filesystem::create_directories(support / "in-the-way");
    // The second process works without the companion and raises the count of a from 1 to 9. Its
    // body answers false if the companion was attached after all, so the test cannot pass by
    // accident.
    in_child([&] {
        auto c = account_db::open_account_db(app, account);
        return c && !companion::is_attached(*c) &&
               library_mutations::cache_scope_with_snapshot(*c, account, *library_mutations::cache_revision(*c), {},
                                                            {server_doc("a", R"({"attachment_count":9})")},
                                                            std::nullopt, false)
                   .value_or(false);
    });
    // Brings back the old companion, which still has the count of 1 for a.
    std::filesystem::remove_all(support);
    std::filesystem::rename(support.string() + ".aside", support);

    auto c = open();
    ASSERT_TRUE(companion::is_attached(c));
    // The old figures would put b with 2 before a with 1 in descending order. With the new count
    // of 9 the order is a, then b, so stale figures would show in either direction.
    for (const char* order : {"desc", "asc"}) {
        auto fast = items::list_items_page_with_query(c, account, kRootFolderId, 1, 10, std::nullopt,
                                                      std::string("attachment_count"), std::string(order), std::nullopt);
        auto ref = items::list_items_page_literal(c, account, kRootFolderId, 1, 10, std::nullopt,
                                                  std::string("attachment_count"), std::string(order), std::nullopt);
        ASSERT_TRUE(fast && ref);
        EXPECT_EQ(common::json::to_text(*fast), common::json::to_text(*ref)) << order;
    }
}

// A file that never stops changing is not chased for ever: after a few builds the figures are
// left stale, and the listing computes from the account file.
TEST_F(StoreTest, AnAccountFileThatKeepsChangingLeavesTheSupportDataStale) {
    // The hook adds a document during each build, so no build can match the file when it is
    // finished.
    auto paths = account_paths(app, account);
    ASSERT_TRUE(paths);
    {
        auto c = open();
        ASSERT_TRUE(items::upsert_items(c, account, {item("a")}));
    }
    auto c = db::Connection::open(paths->db_path);
    ASSERT_TRUE(c && companion::attach(*c, paths->db_path));
    ASSERT_TRUE(companion::mark_stale(*c));
    int builds = 0;
    companion::set_during_rebuild_for_test([&] {
        auto other = db::Connection::open(paths->db_path);
        if (!other) return;
        (void)other->exec(fmt::format("INSERT INTO items(id,account_id,library_id,origin,sync_status,title) VALUES "
                                      "('n{}','acct','__root__','local','pending','New')", builds++));
    });
    auto built = companion::rebuild(*c, paths->db_path);
    companion::set_during_rebuild_for_test(nullptr);
    ASSERT_TRUE(built) << built.error();
    // The rebuild gives up after three attempts and still answers success, because the listing can
    // do without the figures.
    EXPECT_EQ(builds, 3);
    EXPECT_EQ(scalar(*c, "SELECT stale FROM support.companion_state"), 1);
    exec(*c, "BEGIN");
    auto page = items::list_items_page_with_query(*c, account, kRootFolderId, 1, 10, std::nullopt, std::nullopt,
                                                  std::nullopt, std::nullopt);
    exec(*c, "COMMIT");
    ASSERT_TRUE(page) << page.error();
    // Document a and the three that were added, n0 to n2, counted from the account file.
    EXPECT_EQ(page->total, 4);
}

// The companion holds nothing the account file does not: one that is not a database any more
// is made again, and the account opens.
TEST_F(StoreTest, ADamagedCompanionIsMadeAgain) {
    auto paths = account_paths(app, account);
    ASSERT_TRUE(paths);
    std::filesystem::create_directories(paths->db_dir);
    // Neither an SQLite header nor a valid page, so attaching it cannot give a usable database.
    std::ofstream(paths->db_dir / companion::kFileName, std::ios::binary) << std::string(8192, 'x');
    auto c = open();
    // A write right after the open, to show that the new companion takes part in writes and is not
    // merely present.
    auto upserted = items::upsert_items(c, account, {item("a")});
    ASSERT_TRUE(upserted) << upserted.error();
    exec(c, "BEGIN");
    auto current = companion::current_in_transaction(c);
    exec(c, "COMMIT");
    ASSERT_TRUE(current && *current);
    EXPECT_EQ(scalar(c, "SELECT count(*) FROM support.ls_rows"), 1);
}

// The companion only speeds things up: when it cannot be attached (here a folder of other files
// stands at its name), the account still opens, its writes and its listing work from the account
// file, and the next open that can attach a companion builds it.
TEST_F(StoreTest, AnAccountWhoseCompanionCannotBeAttachedStillOpens) {
    auto paths = account_paths(app, account);
    ASSERT_TRUE(paths);
    // The folder is not empty and holds something that is not ours, which the open must leave
    // alone.
    std::filesystem::create_directories(paths->db_dir / companion::kFileName / "kept");
    std::vector<std::string> lines;
    set_log_sink([&](std::string_view line) { lines.emplace_back(line); });
    {
        auto c = account_db::open_account_db(app, account);
        ASSERT_TRUE(c) << c.error();
        // The schema steps concern the account file and have run in full without the companion.
        EXPECT_EQ(migrations::current_schema_version(*c).value_or(0), migrations::kLatestVersion);
        EXPECT_FALSE(companion::is_attached(*c));
        exec(*c, "INSERT INTO libraries(id,account_id,name,origin,sync_status) VALUES ('__root__','acct','My Library',"
                 "'local','synced')");
        auto upserted = items::upsert_items(*c, account, {item("a"), item("b")});
        ASSERT_TRUE(upserted) << upserted.error();
        auto page = items::list_items_page_with_query(*c, account, kRootFolderId, 1, 10, std::nullopt, std::nullopt,
                                                      std::nullopt, std::nullopt);
        ASSERT_TRUE(page) << page.error();
        // Both the write and the listing worked with no companion attached.
        EXPECT_EQ(page->total, 2);
    }
    set_log_sink(nullptr);
    // The log is the one place where the lack of the companion is reported, since the open itself
    // succeeds.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.starts_with("[library] working without the listing's support data: ");
    }));
    EXPECT_TRUE(std::filesystem::exists(paths->db_dir / companion::kFileName / "kept"));

    std::filesystem::remove_all(paths->db_dir / companion::kFileName);
    auto c = open();
    ASSERT_TRUE(companion::is_attached(c));
    auto current = companion::current(c, paths->db_path);
    ASSERT_TRUE(current && *current);
    // The two documents written while no companion was there are in the one built now.
    EXPECT_EQ(scalar(c, "SELECT count(*) FROM support.ls_rows"), 2);
}

// Another process building the same companion holds it longer than a write waits: the open
// does not fail, the figures stay stale and the listing reads the account file.
TEST_F(StoreTest, ACompanionBuildThatCannotRunLeavesTheAccountOpen) {
    auto paths = account_paths(app, account);
    ASSERT_TRUE(paths);
    {
        auto c = open();
        ASSERT_TRUE(items::upsert_items(c, account, {item("a"), item("b")}));
    }
    {
        auto other = db::Connection::open(paths->db_path);
        ASSERT_TRUE(other);
        // Written by a plain connection, so the next open finds the figures behind and wants to
        // build them.
        exec(*other, "INSERT INTO items(id,account_id,library_id,origin,sync_status,title) VALUES "
                     "('c','acct','__root__','local','pending','Gamma')");
    }
    std::optional<db::Connection> holder;
    // Called just before the build. It takes the write lock of the companion file and keeps it in
    // holder, which lives outside the hook, so the lock is held for as long as the open runs.
    account_db::set_before_companion_rebuild_for_test([&](const std::filesystem::path&) {
        auto h = db::Connection::open(paths->db_dir / companion::kFileName);
        if (h && h->exec("BEGIN IMMEDIATE")) holder = std::move(*h);
    });
    auto c = account_db::open_account_db(app, account);
    account_db::set_before_companion_rebuild_for_test(nullptr);
    // Empty if the build was not tried or the lock was not taken, in which case the rest would
    // prove nothing.
    ASSERT_TRUE(holder);
    (void)holder->exec("ROLLBACK");
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(scalar(*c, "SELECT stale FROM support.companion_state"), 1);
    exec(*c, "BEGIN");
    auto page = items::list_items_page_with_query(*c, account, kRootFolderId, 1, 10, std::nullopt, std::nullopt,
                                                  std::nullopt, std::nullopt);
    exec(*c, "COMMIT");
    ASSERT_TRUE(page) << page.error();
    // The total includes the document the stale figures lack.
    EXPECT_EQ(page->total, 3);
}

// The account file and the companion each commit on their own, the account file first. When
// the companion's part fails after the account file's landed (here the companion's log may not
// grow: the process may not write past the end it has reached, as on a full disk), the change is
// saved: the commit answers success, the listing shows the change from the account file, and
// the next open builds the figures again with it.
// These children end with _exit, their connections still open: no exit handler runs, a leak
// checker's among them, which would otherwise change the exit code the test reads.
TEST_F(StoreTest, ACommitTheCompanionMissedStandsAndItsFiguresAreBuiltAgain) {
    // The whole attempt runs in a child, since the limit on file size applies to the process. Exit
    // codes from 10 up mean the set-up failed. Of the others, 1 means the commit was refused, 2
    // the account file lacks the edit, 3 the companion still claims to be current, 4 the listing
    // lacks the edit, and 5 and 6 that the next open did not build it in.
    auto paths = account_paths(app, account);
    ASSERT_TRUE(paths);
    {
        auto c = open();
        ASSERT_TRUE(items::upsert_items(c, account, {item("a"), item("b")}));
    }
    // A blob of 4,000,000 bytes makes the companion's log long, and the limit is then set to
    // exactly that length. The account file's log must be at least 65,536 bytes shorter, so it
    // still has room for the edit while the next write at the end of the companion's log fails.
    // SIGXFSZ is ignored so that the write returns an error and does not end the process.
    const auto companion_path = paths->db_dir / companion::kFileName;
    EXPECT_EXIT(
        {
            auto c = account_db::open_account_db(app, account);
            if (!c) ::_exit(10);
            // A reader keeps the companion's log from starting over, so each write goes to its end.
            auto reader = db::Connection::open(companion_path);
            if (!reader || !reader->exec("BEGIN") || !db::query_int(*reader, "SELECT count(*) FROM companion_state"))
                ::_exit(11);
            if (!c->exec("CREATE TABLE support.pad(b);INSERT INTO support.pad VALUES(zeroblob(4000000));DROP TABLE "
                         "support.pad"))
                ::_exit(12);
            const auto limit = std::filesystem::file_size(companion_path.string() + "-wal");
            if (std::filesystem::file_size(paths->db_path.string() + "-wal") + 65536 > limit) ::_exit(13);
            ::signal(SIGXFSZ, SIG_IGN);
            struct rlimit rl {};
            ::getrlimit(RLIMIT_FSIZE, &rl);
            const rlim_t unlimited = rl.rlim_cur;
            rl.rlim_cur = limit;
            ::setrlimit(RLIMIT_FSIZE, &rl);

            auto tx = db::Transaction::begin(*c, db::Begin::Immediate);
            if (!tx || !c->exec("UPDATE items SET title='Saved anyway' WHERE id='a'")) ::_exit(14);
            auto committed = tx->commit();
            if (!committed) {
                // Goes to the child's error output, as an exit code alone does not tell why the
                // commit was refused.
                std::fprintf(stderr, "commit: %s\n", committed.error().message.c_str());
                ::_exit(1);
            }
            auto other = db::Connection::open(paths->db_path);
            if (!other || db::query_int(*other, "SELECT count(*) FROM items WHERE title='Saved anyway'").value_or(0) != 1)
                ::_exit(2);
            if (!c->exec("BEGIN")) ::_exit(15);
            auto current = companion::current_in_transaction(*c);
            auto page = items::list_items_page_with_query(*c, account, kRootFolderId, 1, 5, std::string("Saved anyway"),
                                                          std::nullopt, std::nullopt, std::nullopt);
            (void)c->exec("COMMIT");
            if (!current || *current) ::_exit(3);
            if (!page || page->total != 1) ::_exit(4);

            rl.rlim_cur = unlimited;
            ::setrlimit(RLIMIT_FSIZE, &rl);
            (void)reader->exec("COMMIT");
            auto again = account_db::open_account_db(app, account);
            if (!again) ::_exit(16);
            auto built = companion::current(*again, paths->db_path);
            if (!built || !*built) ::_exit(5);
            if (db::query_int(*again, "SELECT count(*) FROM support.ls_rows WHERE title='Saved anyway'").value_or(0) != 1)
                ::_exit(6);
            ::_exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A statement run outside a transaction commits the same way, one file after the other. When
// the companion's part fails after the account file's landed, that change is saved too: it
// answers success, and the companion, which missed it (an edit moves no fingerprint), is read
// no more.
TEST_F(StoreTest, AChangeOutsideATransactionTheCompanionMissedStands) {
    // Writes once through a prepared statement and once as a script. Both commit on their own,
    // without a Transaction object that could deal with the companion's failure.
    struct Case {
        const char* name;
        std::function<bool(db::Connection&)> write;
    };
    const char* kUpdate = "UPDATE items SET title='Saved anyway' WHERE id='a'";
    const Case cases[] = {
        {"a prepared statement", [&](db::Connection& c) {
             auto s = c.prepare(kUpdate);
             // A failure to compile is turned into the same kind of result as a failure to run, so
             // one check handles both.
             auto r = s ? s->run() : std::unexpected(s.error());
             if (!r) std::fprintf(stderr, "run: %s\n", r.error().message.c_str());
             return r.has_value();
         }},
        {"a statement run as a script", [&](db::Connection& c) {
             auto r = c.exec(kUpdate);
             if (!r) std::fprintf(stderr, "exec: %s\n", r.error().message.c_str());
             return r.has_value();
         }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // The distance from the start of the array is the number of the case, so the two work
        // under data-0 and data-1 and neither sees the other's files.
        const App own = App::at(dir.path() / fmt::format("data-{}", &k - cases));
        auto paths = account_paths(own, account);
        ASSERT_TRUE(paths);
        {
            auto c = testing::open_account(own, account);
            ASSERT_TRUE(items::upsert_items(c, account, {item("a"), item("b")}));
        }
        // The log is padded and the limit set as in the test before, and exit codes 1 to 4 mean
        // the same. The limit is not lifted again, since this child does not go on to a new build.
        const auto companion_path = paths->db_dir / companion::kFileName;
        EXPECT_EXIT(
            {
                auto c = account_db::open_account_db(own, account);
                if (!c) ::_exit(10);
                // A reader keeps the companion's log from starting over, so each write goes to its end.
                auto reader = db::Connection::open(companion_path);
                if (!reader || !reader->exec("BEGIN") ||
                    !db::query_int(*reader, "SELECT count(*) FROM companion_state"))
                    ::_exit(11);
                if (!c->exec("CREATE TABLE support.pad(b);INSERT INTO support.pad VALUES(zeroblob(4000000));DROP "
                             "TABLE support.pad"))
                    ::_exit(12);
                const auto limit = std::filesystem::file_size(companion_path.string() + "-wal");
                if (std::filesystem::file_size(paths->db_path.string() + "-wal") + 65536 > limit) ::_exit(13);
                ::signal(SIGXFSZ, SIG_IGN);
                struct rlimit rl {};
                ::getrlimit(RLIMIT_FSIZE, &rl);
                rl.rlim_cur = limit;
                ::setrlimit(RLIMIT_FSIZE, &rl);

                if (!k.write(*c)) ::_exit(1);
                auto other = db::Connection::open(paths->db_path);
                if (!other ||
                    db::query_int(*other, "SELECT count(*) FROM items WHERE title='Saved anyway'").value_or(0) != 1)
                    ::_exit(2);
                if (!c->exec("BEGIN")) ::_exit(15);
                auto current = companion::current_in_transaction(*c);
                auto page = items::list_items_page_with_query(*c, account, kRootFolderId, 1, 5,
                                                              std::string("Saved anyway"), std::nullopt,
                                                              std::nullopt, std::nullopt);
                (void)c->exec("COMMIT");
                if (!current || *current) ::_exit(3);
                if (!page || page->total != 1) ::_exit(4);
                ::_exit(0);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

// A change the companion missed while its figures were being built (the companion's part of
// the commit failed, and so did marking it stale) leaves that build behind: it is not trusted,
// even when its own checks, which the missed change moved nothing of, find no fault in it.
TEST_F(StoreTest, ABuildThatMissedAChangeTheCompanionMissedIsNotTrusted) {
    // One connection builds and a second one writes during the first build, at a moment when the
    // companion's log cannot grow. The account file keeps the edit, and the listing must show it
    // whatever became of the build.
    auto paths = account_paths(app, account);
    ASSERT_TRUE(paths);
    {
        auto c = open();
        ASSERT_TRUE(items::upsert_items(c, account, {item("a"), item("b")}));
    }
    const auto companion_path = paths->db_dir / companion::kFileName;
    EXPECT_EXIT(
        {
            auto c = account_db::open_account_db(app, account);
            auto w = account_db::open_account_db(app, account);
            if (!c || !w) ::_exit(10);
            if (!companion::mark_stale(*c)) ::_exit(13);
            // A reader of the companion's log keeps it from starting over, so each write goes to its end.
            auto reader = db::Connection::open(companion_path);
            if (!reader || !reader->exec("BEGIN") || !db::query_int(*reader, "SELECT count(*) FROM companion_state"))
                ::_exit(11);
            if (!c->exec("CREATE TABLE support.pad(b);INSERT INTO support.pad VALUES(zeroblob(4000000));DROP TABLE "
                         "support.pad"))
                ::_exit(12);
            // The writer has read the companion since it was last written, as a connection that
            // has just listed documents has.
            if (!db::query_int(*w, "SELECT writes FROM support.companion_state")) ::_exit(16);
            ::signal(SIGXFSZ, SIG_IGN);
            int builds = 0;
            int written = 0;
            companion::set_during_rebuild_for_test([&] {
                // Later builds run undisturbed.
                if (builds++ != 0) return;
                struct rlimit rl {};
                ::getrlimit(RLIMIT_FSIZE, &rl);
                const rlim_t unlimited = rl.rlim_cur;
                // The limit is taken now and not before the build, because the log may have grown
                // since.
                rl.rlim_cur = std::filesystem::file_size(companion_path.string() + "-wal");
                // With too little room for the account file's own log the edit is not tried.
                // written then stays 0 and the child ends with code 20, while a refused write ends
                // with 22.
                if (std::filesystem::file_size(paths->db_path.string() + "-wal") + 65536 > rl.rlim_cur) return;
                ::setrlimit(RLIMIT_FSIZE, &rl);
                written = w->exec("UPDATE items SET title='Saved anyway' WHERE id='a'") ? 1 : 2;
                // Lifted at once, so that the failure touches the one edit and the build can go on
                // writing its own data.
                rl.rlim_cur = unlimited;
                ::setrlimit(RLIMIT_FSIZE, &rl);
            });
            auto built = companion::rebuild(*c, paths->db_path);
            companion::set_during_rebuild_for_test(nullptr);
            if (written != 1) ::_exit(20 + written);
            if (!built) ::_exit(14);
            if (!c->exec("BEGIN")) ::_exit(15);
            auto page = items::list_items_page_with_query(*c, account, kRootFolderId, 1, 5, std::string("Saved anyway"),
                                                          std::nullopt, std::nullopt, std::nullopt);
            (void)c->exec("COMMIT");
            if (!page || page->total != 1) ::_exit(4);
            ::_exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(StoreTest, ABrokenOpenLockRefusesEveryLaterOpen) {
    // Poisoning is process-wide and permanent: keep it in a child process.
    EXPECT_EXIT(
        {
            account_db::poison_ready_for_test();
            bool ok = true;
            for (int i = 0; i < 2; ++i) {
                // Asked twice, as the first refusal must not clear the broken state. The text is
                // the one every Guarded lock gives once it is poisoned.
                auto r = account_db::open_account_db(app, account);
                ok = ok && !r && r.error() == "poisoned lock: another task failed inside";
            }
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A file from a later release need not have the tables the companion is built from. The open must
// neither run steps on it nor fail.
TEST_F(StoreTest, ANewerFileOpensAsItIsAndTheMissingSupportDataIsOnlyLogged) {
    auto paths = account_paths(app, account);
    ASSERT_TRUE(paths);
    std::filesystem::create_directories(paths->db_dir);
    {
        auto c = db::Connection::open(paths->db_path);
        // Version 9 is above the latest known one, and app_meta is the only table.
        ASSERT_TRUE(c->exec("CREATE TABLE app_meta (key TEXT PRIMARY KEY, value TEXT, updated_at TEXT NOT NULL); "
                            "PRAGMA user_version = 9;"));
    }
    std::vector<std::string> lines;
    set_log_sink([&](std::string_view line) { lines.emplace_back(line); });
    auto c = account_db::open_account_db(app, account);
    set_log_sink(nullptr);
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(scalar(*c, "PRAGMA user_version"), 9);
    // One line and no more: the companion's build stops at the first table it cannot find,
    // main.items, and the account is opened without its figures.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[library] could not read the listing's support data: no such table: main.items");
}

}  // namespace
}  // namespace desktop::library
