/*
 * Exercises the Zotero reading path end to end, from error reports to finished records, against
 * databases that a fixture builds on disk. In the reader tests open_zotero_db opens and checks a
 * file, load_zotero_preview_items turns its rows into builders keyed by item id,
 * build_zotero_item_record makes a library record from one, and verify says whether the files
 * changed during the read. Errors come in two forms chosen by the flag given to open_zotero_db: a
 * bare code, or a JSON text with a code and a diagnostic. The tests on locks and side files list
 * the data folder before and after, because reading must leave no trace beside the database. Races
 * are staged with a hook that runs inside the open, just before the first read; it is set right
 * before the call and cleared right after it.
 */
#include "desktop/zotero/reader.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "desktop/library/records.hpp"
#include "desktop/zotero/diagnostics.hpp"
#include "desktop/zotero/preview.hpp"
#include "desktop/zotero/tests/zotero_fixture.hpp"

namespace desktop::zotero {
namespace {

using testing::ZoteroFixture;
namespace fs = std::filesystem;
namespace db = desktop::library::db;

using testing::json_of;

TEST(ZoteroDiagnostics, ReportWrapsOnceAndKeepsKnownTexts) {
    // The text is not one that report knows, so it is replaced by the general code
    // ZOTERO_IMPORT_FAILED, and the stage, the reason and the path context are passed separately.
    const std::string first = diagnostics::report("database disk image is malformed", "read_items", "preview_failed",
                                                  nlohmann::json{{"path", "/x"}});
    auto v = json_of(first);
    EXPECT_EQ(v["code"], "ZOTERO_IMPORT_FAILED");
    EXPECT_EQ(v["diagnostic"]["kind"], "import");
    EXPECT_EQ(v["diagnostic"]["reason"], "preview_failed");
    EXPECT_TRUE(v["diagnostic"]["osErrorCode"].is_null());
    // Compact, keys ascending, no detail for the front end.
    EXPECT_EQ(first, v.dump());
    EXPECT_EQ(first.find("malformed"), std::string::npos);
    // A second layer passes it through with the same id.
    EXPECT_EQ(diagnostics::report(first, "create_job", "create_failed", nullptr), first);
    // A known text becomes the code itself instead of ZOTERO_IMPORT_FAILED, so callers can still
    // tell it apart.
    EXPECT_EQ(json_of(diagnostics::report("Library change is still settling", "s", "r", nullptr))["code"],
              "Library change is still settling");
    // An import report is valid JSON with a code and a diagnostic, yet it must not be taken for a
    // configuration error.
    EXPECT_FALSE(is_config_diagnostic(first));
    EXPECT_FALSE(is_config_diagnostic("plain text"));
}

// A failure text counts as a configuration error only when it reads strictly as one: members
// in the order they stand, no key twice, nothing after the value; the array forms read too.
TEST(ZoteroDiagnostics, ConfigDiagnosticIsReadStrictly) {
    // A complete diagnostic with all eight members, shared by the cases that vary only what
    // surrounds it.
    const std::string diag =
        R"("diagnostic":{"byteOffset":3,"column":2,"diagnosticId":"d","fileKind":"prefs.js","line":1,)"
        R"("osErrorCode":null,"reason":"bad_syntax","stage":"parse_prefs"})";
    // Unknown extra members are accepted as long as they are valid JSON, while a repeated key is
    // refused even when both values agree. The array form goes by position and needs all eight
    // elements of the diagnostic, so the one with seven fails. The number limits are tested one
    // step outside: 2147483648 is one more than a signed 32-bit integer holds, and a line cannot
    // be -1.
    const std::pair<std::string, bool> cases[] = {
        {R"({"code":"ZOTERO_CONFIG_INVALID",)" + diag + "}", true},
        {R"({"code":"ZOTERO_READ_FAILED",)" + diag + R"(,"extra":[1,{"x":null}]})", true},
        {R"({"code":"ZOTERO_DATABASE_INVALID",)" + diag + "}", false},
        {R"({"code":"ZOTERO_CONFIG_INVALID","code":"ZOTERO_CONFIG_INVALID",)" + diag + "}", false},
        {R"({"code":"ZOTERO_CONFIG_INVALID","diagnostic":{"diagnosticId":"d","stage":"a","stage":"b","fileKind":"f",)"
         R"("reason":"r"}})", false},
        {R"({"code":"ZOTERO_CONFIG_INVALID",)" + diag + "} x", false},
        {R"({"code":"ZOTERO_CONFIG_INVALID",)" + diag + R"(,"extra":[1,}})", false},
        {R"(["ZOTERO_CONFIG_INVALID",["d","environment","environment",null,null,null,"r",2]])", true},
        {R"(["ZOTERO_CONFIG_INVALID",["d","environment","environment",null,null,null,"r"]])", false},
        {R"(["ZOTERO_CONFIG_INVALID"])", false},
        {R"({"code":"ZOTERO_CONFIG_INVALID","diagnostic":{"diagnosticId":"d","stage":"s","reason":"r"}})", false},
        {R"({"code":"ZOTERO_CONFIG_INVALID","diagnostic":{"diagnosticId":"d","stage":"s","fileKind":"f","reason":"r",)"
         R"("osErrorCode":2147483648}})", false},
        {R"({"code":"ZOTERO_CONFIG_INVALID","diagnostic":{"diagnosticId":"d","stage":"s","fileKind":"f","reason":"r",)"
         R"("line":-1}})", false},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(is_config_diagnostic(text), expected) << text;
}

// The reason depends on both text and stage. A recognised text has its own reason and stays as the
// code; "something else" falls back to the stage's general reason, preview_failed for page_preview
// and create_failed for create_job, under ZOTERO_IMPORT_FAILED.
TEST(ZoteroDiagnostics, CreationReasons) {
    struct Case {
        const char* text;
        const char* stage;
        const char* reason;
        const char* code;
    };
    for (const Case& c : std::vector<Case>{
             {"request ID required", "create_job", "invalid_selection", "request ID required"},
             {"destination folder cycle", "create_job", "destination_unavailable", "destination folder cycle"},
             {"preview expired; reopen Zotero selection", "page_preview", "preview_expired",
              "preview expired; reopen Zotero selection"},
             {"something else", "page_preview", "preview_failed", "ZOTERO_IMPORT_FAILED"},
             {"something else", "create_job", "create_failed", "ZOTERO_IMPORT_FAILED"}}) {
        auto v = json_of(diagnostics::creation(c.text, c.stage, nlohmann::json::object()));
        EXPECT_EQ(v["diagnostic"]["reason"], c.reason) << c.text;
        EXPECT_EQ(v["code"], c.code) << c.text;
        EXPECT_EQ(v["diagnostic"]["stage"], c.stage);
    }
}

TEST(ZoteroDiagnostics, CanonicalFileAndSqliteCodes) {
    // The path does not exist, so resolving it fails with ENOENT. That number is kept in
    // osErrorCode, while the code already says that the database was not found.
    auto missing = diagnostics::canonical_file("/nonexistent/zotero.sqlite");
    ASSERT_FALSE(missing);
    auto v = json_of(missing.error());
    EXPECT_EQ(v["code"], "ZOTERO_DATABASE_NOT_FOUND");
    EXPECT_EQ(v["diagnostic"]["reason"], "io_error");
    EXPECT_EQ(v["diagnostic"]["stage"], "canonicalize_source");
    EXPECT_EQ(v["diagnostic"]["osErrorCode"], ENOENT);

    // The statement text is handed in as well, but must not show up in the public object, which
    // the size check below makes sure of.
    auto busy = json_of(diagnostics::sqlite({SQLITE_BUSY, "database is locked"}, "read_items", std::nullopt, "SELECT 1"));
    EXPECT_EQ(busy["code"], "ZOTERO_DATABASE_BUSY");
    EXPECT_EQ(busy["diagnostic"]["sqliteCode"], SQLITE_BUSY);
    // The public object is the code and the diagnostic alone: the front end words the message.
    EXPECT_EQ(busy.size(), 2u) << busy;
    // SQLITE_IOERR_READ is an extended code, 10 | (1 << 8) = 266, so a comparison with the primary
    // code SQLITE_IOERR (10) alone would miss it.
    EXPECT_EQ(sqlite_error({SQLITE_IOERR_READ, "disk I/O error"}), "ZOTERO_READ_FAILED");
    EXPECT_EQ(sqlite_error({SQLITE_ERROR, "no such column"}), "ZOTERO_DATABASE_INVALID");
    EXPECT_EQ(sqlite_error({SQLITE_READONLY, "readonly"}), "ZOTERO_PERMISSION_DENIED");
    // Code 0 is SQLITE_OK: an error that does not come from SQLite itself, such as a value of the
    // wrong type, still counts as a failed read.
    EXPECT_EQ(sqlite_error({0, "wrong type"}), "ZOTERO_READ_FAILED");
}

// The first argument names the operation, and the same disk error is translated for
// read_zotero_source but passed through for "other". SQLite's words are found behind a prefix too,
// and a text that already is a code stays as it is.
TEST(ZoteroReader, MapUserFacingError) {
    EXPECT_EQ(map_user_facing_error("read_zotero_source", "x: database is locked"), "ZOTERO_DATABASE_BUSY");
    EXPECT_EQ(map_user_facing_error("read_zotero_source", "disk I/O error"), "ZOTERO_READ_FAILED");
    EXPECT_EQ(map_user_facing_error("read_zotero_source", "ZOTERO_DATABASE_AMBIGUOUS"), "ZOTERO_DATABASE_AMBIGUOUS");
    EXPECT_EQ(map_user_facing_error("other", "disk I/O error"), "disk I/O error");
}

TEST(ZoteroReader, MissingColumnFailsSchemaCheckInBothForms) {
    // The schema is checked while opening, so a single absent column fails the open itself and no
    // item is ever read from a database with an unexpected layout.
    ZoteroFixture z({.drop_column = "itemAttachments.contentType"});
    z.close();
    auto plain = open_zotero_db(z.db_path(), false);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error(), "ZOTERO_DATABASE_INVALID");
    auto diag = open_zotero_db(z.db_path(), true);
    ASSERT_FALSE(diag);
    auto v = json_of(diag.error());
    EXPECT_EQ(v["code"], "ZOTERO_DATABASE_INVALID");
    EXPECT_EQ(v["diagnostic"]["stage"], "validate_source_schema");

    // A text file in place of the database.
    std::ofstream(z.db_path(), std::ios::trunc) << "not a database at all, just some words in a file";
    auto text = open_zotero_db(z.db_path(), false);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), "ZOTERO_DATABASE_INVALID");
    EXPECT_EQ(open_zotero_db(z.data_dir() / "none.sqlite", false).error(), "ZOTERO_DATABASE_NOT_FOUND");
}

// Each item stands for one rule of the selection. Only three of the seven come through: the note,
// the item in library 2, the trashed one and the one without fields are left out.
TEST(ZoteroReader, ReadsOnlyRegularItemsOfThePersonalLibrary) {
    ZoteroFixture z;
    const auto a = z.item("AAAA1111", {{"title", "  Spaced Title "}, {"date", "ca. 1850"}, {"DOI", "10.1/x"},
                                       {"abstractNote", "Abstract"}});
    // Once an item has a creator in the author role, its editor is left out. Names are trimmed, a
    // missing first name leaves no gap, and a creator of blanks only is dropped, so four creators
    // give "Ann Author" and "Institute".
    z.creator(a, "Ann", "Author");
    z.creator(a, "Ed", "Editor", "editor");
    z.creator(a, std::nullopt, "  Institute  ");
    z.creator(a, " ", " ");
    const auto e = z.item("EEEE2222", {{"title", "Edited"}, {"date", "12345"}}, "book");
    // With no author at all, the other roles stand in, in the order they were added.
    z.creator(e, "Ed", "Itor", "editor");
    z.creator(e, "Con", "Tributor", "contributor");
    z.item("NOYEAR33", {{"date", "85"}});  // no title, still a builder
    const auto note = z.item("NOTE4444", {{"title", "A note"}}, "note");
    z.creator(note, "Nobody", "Here");
    z.item("GROUP555", {{"title", "In a group"}}, "journalArticle", 2);
    z.trash(z.item("TRASH666", {{"title", "Trashed"}}));
    // No field values at all, so no builder; NOYEAR33 above shows that a single date is enough for
    // one.
    z.item("EMPTY777", {});
    z.close();

    auto source = open_zotero_db(z.db_path(), true);
    ASSERT_TRUE(source) << source.error();
    EXPECT_EQ(source->journal_mode(), JournalMode::Rollback);
    auto builders = load_zotero_preview_items(source->connection(), source->path());
    ASSERT_TRUE(builders) << builders.error();
    std::set<std::string> keys;
    for (const auto& [id, b] : *builders) keys.insert(b.item_key);
    EXPECT_EQ(keys, (std::set<std::string>{"AAAA1111", "EEEE2222", "NOYEAR33"}));

    // Returns a copy, and an empty builder for an unknown key, so a missing item shows up as a
    // failed expectation rather than a crash.
    auto by_key = [&](const std::string& key) {
        for (const auto& [id, b] : *builders)
            if (b.item_key == key) return b;
        return ZoteroItemBuilder{};
    };
    EXPECT_EQ(by_key("AAAA1111").creators, (std::vector<std::string>{"Ann Author", "Institute"}));
    EXPECT_EQ(by_key("EEEE2222").creators, (std::vector<std::string>{"Ed Itor", "Con Tributor"}));

    auto record = build_zotero_item_record(by_key("AAAA1111"), "zotero:1:AAAA1111", "acct", "__root__", "NOW");
    ASSERT_TRUE(record);
    // Unlike creator names, the title keeps its outer spaces.
    EXPECT_EQ(record->title, "  Spaced Title ");
    // The year is the first run of four digits anywhere in the date: "ca. 1850" gives 1850,
    // "12345" gives 1234 further down, and "85" is too short to give one.
    EXPECT_EQ(record->year, "1850");
    EXPECT_EQ(record->authors_json, R"(["Ann Author","Institute"])");
    EXPECT_EQ(record->doi, "10.1/x");
    EXPECT_EQ(record->zotero_library_key, "1");
    // The item's own time is used here, not the "NOW" passed in.
    EXPECT_EQ(record->created_at, "2024-01-01 09:00:00");
    EXPECT_EQ(record->origin, "zotero");
    EXPECT_EQ(record->sync_status, "pending_upload");
    auto raw = json_of(*record->raw_zotero_json);
    EXPECT_EQ(raw["authors"].size(), 2u);
    EXPECT_EQ(raw["fields"]["abstractNote"], "Abstract");
    EXPECT_EQ(raw["key"], "AAAA1111");
    EXPECT_EQ(raw["libraryID"], 1);

    auto edited = build_zotero_item_record(by_key("EEEE2222"), "id", "acct", "__root__", "NOW");
    EXPECT_EQ(edited->year, "1234");
    EXPECT_EQ(edited->item_type, "book");
    auto untitled = build_zotero_item_record(by_key("NOYEAR33"), "id", "acct", "__root__", "NOW");
    // Absent values stay unset in the record rather than becoming empty strings, whereas the raw
    // JSON keeps its authors member as an empty array.
    EXPECT_FALSE(untitled->title);
    EXPECT_FALSE(untitled->year);
    EXPECT_FALSE(untitled->authors_json);
    EXPECT_EQ(json_of(*untitled->raw_zotero_json)["authors"], nlohmann::json::array());
}

TEST(ZoteroReader, RecordJsonIsValidWhateverTheText) {
    // The builder is filled by hand, so the text can hold bytes and control characters without
    // having to pass through a database first.
    ZoteroItemBuilder b;
    b.item_key = "K\"1";
    b.item_type = "book";
    b.item_id = 3;
    b.library_id = 1;
    // 0xFF never occurs in valid UTF-8. The space after it also ends the hex escape, which would
    // otherwise swallow the B of "Byte".
    b.creators = {"Zoë \"Q\" Writer", "Bad\xff Byte"};
    b.fields = {{"title", "Line\nbreak\ttab \\ slash"}, {"abstractNote", "ctl\x01"}};
    auto r = build_zotero_item_record(b, "id", "acct", "__root__", "NOW");
    ASSERT_TRUE(r);
    auto raw = json_of(*r->raw_zotero_json);
    EXPECT_EQ(raw["fields"]["title"], "Line\nbreak\ttab \\ slash");
    EXPECT_EQ(raw["fields"]["abstractNote"], "ctl\x01");
    // The bad byte is replaced by U+FFFD, which is EF BF BD in UTF-8, and the text around it
    // survives; the record is still built.
    EXPECT_EQ(raw["authors"][1], "Bad\xEF\xBF\xBD Byte");
    EXPECT_EQ(raw["key"], "K\"1");
    EXPECT_EQ(json_of(*r->authors_json)[0], "Zoë \"Q\" Writer");
    // Parsing and writing again gives the same bytes, so the stored text is compact, has its keys
    // in ascending order and leaves non-ASCII letters unescaped.
    EXPECT_EQ(raw.dump(), *r->raw_zotero_json);
}

TEST(ZoteroReader, ValueOfTheWrongTypeFailsTheWholeRead) {
    ZoteroFixture z;
    const auto a = z.item("AAAA1111", {{"title", "T"}});
    // Stores the integer 42 where text is expected and ties it to the item as its "pages" field.
    z.exec("INSERT INTO fields(fieldName) VALUES('pages'); INSERT INTO itemDataValues VALUES(999, 42); "
           "INSERT INTO itemData VALUES(" + std::to_string(a) + ",(SELECT fieldID FROM fields WHERE fieldName='pages'),999)");
    z.close();
    // The schema is intact, so opening succeeds; the wrong type only shows when the rows are read,
    // and then no partial result is returned.
    auto source = open_zotero_db(z.db_path(), true);
    ASSERT_TRUE(source);
    auto builders = load_zotero_preview_items(source->connection(), source->path());
    ASSERT_FALSE(builders);
    auto v = json_of(builders.error());
    EXPECT_EQ(v["code"], "ZOTERO_READ_FAILED");
    EXPECT_EQ(v["diagnostic"]["stage"], "read_items");
}

TEST(ZoteroReader, LockedDatabaseIsBusyAtOnce) {
    ZoteroFixture z;
    z.item("AAAA1111", {{"title", "T"}});
    z.close();
    z.lock_in_child();
    const auto began = std::chrono::steady_clock::now();
    auto plain = open_zotero_db(z.db_path(), false);
    auto diag = open_zotero_db(z.db_path(), true);
    // Taken before the child is released, so the time covers just the two opens. A limit of 100 ms
    // for both leaves no room for waiting on the lock with a busy timeout.
    const auto took = std::chrono::steady_clock::now() - began;
    // The child is released before the assertions, because a failing ASSERT leaves the test at
    // once and would skip this call.
    z.unlock_child();
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error(), "ZOTERO_DATABASE_BUSY");
    ASSERT_FALSE(diag);
    auto v = json_of(diag.error());
    EXPECT_EQ(v["code"], "ZOTERO_DATABASE_BUSY");
    EXPECT_FALSE(v.contains("message"));
    EXPECT_LT(took, std::chrono::milliseconds(100));
}

TEST(ZoteroReader, RunningProgramWithWalIsBusyAndItsFilesStay) {
    ZoteroFixture z;
    z.item("AAAA1111", {{"title", "T"}});
    z.make_wal();
    z.lock_in_child();
    const auto before = testing::listing(z.data_dir());
    EXPECT_TRUE(before.contains("zotero.sqlite-wal"));
    auto plain = open_zotero_db(z.db_path(), false);
    auto diag = open_zotero_db(z.db_path(), true);
    // Listed while the child still holds the database: when the last connection to a WAL database
    // closes, SQLite may remove the -wal and -shm, and that change would be blamed on the reader.
    const auto after = testing::listing(z.data_dir());
    z.unlock_child();
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error(), "ZOTERO_DATABASE_BUSY");
    ASSERT_FALSE(diag);
    EXPECT_EQ(json_of(diag.error())["code"], "ZOTERO_DATABASE_BUSY") << diag.error();
    EXPECT_EQ(after, before);
}

TEST(ZoteroReader, WalDatabaseIsReadImmutableAndNothingAppearsBesideIt) {
    ZoteroFixture z;
    z.item("AAAA1111", {{"title", "T"}});
    z.make_wal();
    const auto before = testing::listing(z.data_dir());
    {
        auto source = open_zotero_db(z.db_path(), true);
        ASSERT_TRUE(source) << source.error();
        EXPECT_EQ(source->journal_mode(), JournalMode::Wal);
        // With no log beside the file there is nothing else to read, and an immutable open lets
        // SQLite read a WAL database without creating a -wal or -shm.
        EXPECT_TRUE(source->immutable());
        auto builders = load_zotero_preview_items(source->connection(), source->path());
        ASSERT_TRUE(builders) << builders.error();
        EXPECT_EQ(builders->size(), 1u);
        EXPECT_TRUE(source->verify());
        // A running program's -wal appearing while the file was read makes the read untrusted.
        std::ofstream(z.db_path().string() + "-wal") << "";
        // The new -wal is empty, so its mere appearance is enough for verify to fail.
        auto changed = source->verify();
        ASSERT_FALSE(changed);
        EXPECT_EQ(json_of(changed.error())["code"], "ZOTERO_DATABASE_BUSY");
        fs::remove(z.db_path().string() + "-wal");
    }
    // The source is closed by now, so files made or removed on closing would be noticed too.
    EXPECT_EQ(testing::listing(z.data_dir()), before);
}

// A WAL database missing one of its companion files: a plain read-only open would create the
// missing one beside Zotero's database.
TEST(ZoteroReader, WalWithoutItsSharedMemoryOrItsLogIsReadWithoutWritingBesideIt) {
    struct Case {
        const char* removed;
        bool private_log;
        std::size_t items;  // the log holds the second item
    };
    // Without -shm the log is still there and is read through an index in private memory, giving
    // both items. Without -wal only the main file is left, so the open is immutable and finds the
    // first item alone.
    for (const Case& c : {Case{"-shm", true, 2}, Case{"-wal", false, 1}}) {
        SCOPED_TRACE(c.removed);
        ZoteroFixture z;
        z.item("AAAA1111", {{"title", "In the file"}});
        z.keep_writes_in_wal();
        z.item("BBBB2222", {{"title", "Only in the log"}});
        z.close();
        // Guards the setup: had closing moved the log into the database, both cases would pass or
        // fail for the wrong reason.
        ASSERT_TRUE(fs::exists(z.db_path().string() + "-wal"));
        fs::remove(z.db_path().string() + c.removed);
        const auto before = testing::listing(z.data_dir());
        for (bool diagnostics : {true, false}) {
            auto source = open_zotero_db(z.db_path(), diagnostics);
            ASSERT_TRUE(source) << source.error();
            EXPECT_EQ(source->private_log(), c.private_log);
            EXPECT_EQ(source->immutable(), !c.private_log);
            auto builders = load_zotero_preview_items(source->connection(), source->path());
            ASSERT_TRUE(builders) << builders.error();
            EXPECT_EQ(builders->size(), c.items);
            EXPECT_TRUE(source->verify());
        }
        EXPECT_EQ(testing::listing(z.data_dir()), before);
        // The preview opens the file on its own, so it has to find the same items and leave the
        // folder just as untouched.
        auto page = preview("acc", z.db_path());
        ASSERT_TRUE(page) << page.error();
        EXPECT_EQ(page->occurrences.size(), c.items);
        EXPECT_EQ(testing::listing(z.data_dir()), before);
    }
}

TEST(ZoteroReader, LogReadInPrivateMemoryIsUntrustedOnceAnotherProgramTouchesIt) {
    // Without shared memory (Zotero crashed), and with what a crashed program in normal locking
    // mode left: the next program to open the database rebuilds it.
    for (bool shared_memory_left : {false, true}) {
        SCOPED_TRACE(shared_memory_left);
        ZoteroFixture z;
        z.item("AAAA1111", {{"title", "T"}});
        z.keep_writes_in_wal();
        z.item("BBBB2222", {{"title", "U"}});
        z.close();
        fs::remove(z.db_path().string() + "-shm");
        {
            // Another program holding the file keeps it to itself: busy at once, nothing read.
            z.lock_in_child();
            auto plain = open_zotero_db(z.db_path(), false);
            z.unlock_child();
            ASSERT_FALSE(plain);
            EXPECT_EQ(plain.error(), "ZOTERO_DATABASE_BUSY");
        }
        fs::remove(z.db_path().string() + "-shm");  // the child's open made one
        // The content is junk rather than a valid index, so finding both items below shows that
        // the read does not rely on a -shm left behind.
        if (shared_memory_left) std::ofstream(z.db_path().string() + "-shm") << std::string(32768, 's');
        for (const char* touched : {"-wal", "-shm"}) {
            // Appending to a -shm that is not there would create it, so this round only makes
            // sense when one was left. The std::string makes the comparison look at the characters
            // and not at the pointers.
            if (!shared_memory_left && touched == std::string("-shm")) continue;
            SCOPED_TRACE(touched);
            // In a later round the -wal already ends in the stray byte of the round before. It is
            // no complete frame, so both items are still found, and verify compares with the files
            // as they were at this open.
            auto source = open_zotero_db(z.db_path(), true);
            ASSERT_TRUE(source) << source.error();
            ASSERT_TRUE(source->private_log());
            auto builders = load_zotero_preview_items(source->connection(), source->path());
            ASSERT_TRUE(builders);
            EXPECT_EQ(builders->size(), 2u);
            EXPECT_TRUE(source->verify());
            // What was read may be a mix of two states.
            std::ofstream(z.db_path().string() + touched, std::ios::app) << "x";
            auto changed = source->verify();
            ASSERT_FALSE(changed);
            EXPECT_EQ(json_of(changed.error())["code"], "ZOTERO_DATABASE_BUSY");
        }
    }
}

// Zotero quitting between the check of its files and the first read: its last connection finds
// a reader holding the file and leaves its -wal (with what it holds) and -shm, so the read
// creates nothing beside its database and sees what Zotero committed.
TEST(ZoteroReader, ZoteroQuittingAsTheReadBeginsLeavesItsFilesToTheReader) {
    ZoteroFixture z;
    z.item("AAAA1111", {{"title", "T"}});
    z.make_wal();
    // The two processes take turns over these pipes: the child sends '1' once its commit is in the
    // log, the parent's 'q' makes it close its connection, it answers 'c', and one last byte lets
    // it exit.
    int to_child[2], from_child[2];
    ASSERT_EQ(::pipe(to_child), 0);
    ASSERT_EQ(::pipe(from_child), 0);
    const std::string path = z.db_path().string();
    const pid_t zotero = ::fork();
    ASSERT_GE(zotero, 0);
    if (zotero == 0) {
        // A running Zotero: a commit left in its log, then it quits when told.
        auto c = db::Connection::open(path);
        // Automatic checkpoints are turned off so that the new date stays in the log and does not
        // reach the main file while the child runs.
        const bool ok = c && c->exec("PRAGMA wal_autocheckpoint=0; UPDATE items SET dateModified='2024-01-02' WHERE 1");
        char byte = ok ? '1' : '0';
        (void)!::write(from_child[1], &byte, 1);
        (void)!::read(to_child[0], &byte, 1);
        // Replacing the connection closes it, so 'c' is sent only after SQLite has finished its
        // clean-up for that connection.
        c = db::Connection();
        byte = 'c';
        (void)!::write(from_child[1], &byte, 1);
        (void)!::read(to_child[0], &byte, 1);
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(from_child[0], &byte, 1), 1);
    ASSERT_EQ(byte, '1');
    const auto wal_size = fs::file_size(path + "-wal");
    ASSERT_GT(wal_size, 0u);
    // Only names are compared, without the state that the listing carries for each file; the size
    // of the log is checked separately.
    auto names = [&] {
        std::vector<std::string> out;
        for (const auto& [name, state] : testing::listing(z.data_dir())) out.push_back(name);
        return out;
    };
    const auto before = names();
    // Runs inside the open. Waiting for the child's answer keeps the first read from starting
    // before the child's connection is fully closed.
    testing::set_before_first_read([&] {
        char quit = 'q', closed = 0;
        (void)!::write(to_child[1], &quit, 1);
        (void)!::read(from_child[0], &closed, 1);
    });
    {
        auto source = open_zotero_db(z.db_path(), true);
        // Cleared before the assertions, since the hook refers to locals of this test and must not
        // outlive an early return.
        testing::set_before_first_read(nullptr);
        ASSERT_TRUE(source) << source.error();
        auto builders = load_zotero_preview_items(source->connection(), source->path());
        ASSERT_TRUE(builders) << builders.error();
        ASSERT_EQ(builders->size(), 1u);
        // This date was committed to the log only, so seeing it proves that the log was read.
        EXPECT_EQ(builders->begin()->second.date_modified.value_or(""), "2024-01-02");
        EXPECT_TRUE(source->verify());
        EXPECT_EQ(fs::file_size(path + "-wal"), wal_size);
    }
    EXPECT_EQ(names(), before);
    (void)!::write(to_child[1], &byte, 1);
    int status = 0;
    ::waitpid(zotero, &status, 0);
    for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) ::close(fd);
}

// A program that opens the database after its files were checked, checkpoints and quits takes
// the log (and its shared memory) away before the first read: SQLite would make a new, empty
// -wal beside a WAL file. The read answers busy, and nothing is made.
TEST(ZoteroReader, LogGoneBeforeTheFirstReadIsNotMadeAgain) {
    for (bool shared_memory_left : {false, true}) {
        SCOPED_TRACE(shared_memory_left);
        ZoteroFixture z;
        z.item("AAAA1111", {{"title", "In the file"}});
        z.keep_writes_in_wal();
        z.item("BBBB2222", {{"title", "Only in the log"}});
        z.close();
        if (!shared_memory_left) fs::remove(z.db_path().string() + "-shm");
        for (bool diagnostics : {false, true}) {
            SCOPED_TRACE(diagnostics);
            const fs::path log = z.db_path().string() + "-wal", shm = z.db_path().string() + "-shm";
            // The hook deletes the log, so its bytes are kept here and written back at the end of
            // the round for the next one.
            const std::string saved = [&] {
                std::ifstream in(log, std::ios::binary);
                return std::string(std::istreambuf_iterator<char>(in), {});
            }();
            testing::set_before_first_read([&] {
                fs::remove(log);
                fs::remove(shm);
            });
            auto source = open_zotero_db(z.db_path(), diagnostics);
            testing::set_before_first_read(nullptr);
            EXPECT_FALSE(fs::exists(log));
            EXPECT_FALSE(fs::exists(shm));
            ASSERT_FALSE(source);
            EXPECT_EQ(diagnostics ? json_of(source.error())["code"].get<std::string>() : source.error(),
                      "ZOTERO_DATABASE_BUSY")
                << source.error();
            std::ofstream(log, std::ios::binary) << saved;
        }
    }
}

// The answer of an open or a preview, without the diagnostic's random id.
std::string answer_of(const std::expected<void, std::string>& r) {
    if (r) return "read";
    // A bare code is not JSON and is returned as it is. The emptiness check has to come first
    // because front() needs at least one character.
    if (r.error().empty() || r.error().front() != '{') return r.error();
    auto v = json_of(r.error());
    v["diagnostic"].erase("diagnosticId");
    return v.dump();
}
std::string open_answer(const fs::path& path, bool diagnostics) {
    auto r = open_zotero_db(path, diagnostics);
    // Only success or the error is passed on. The opened source is closed on return, so callers
    // can compare the files straight afterwards.
    return answer_of(r ? std::expected<void, std::string>() : std::unexpected(r.error()));
}
std::string preview_answer(const fs::path& path) {
    auto r = preview("acc", path);
    return answer_of(r ? std::expected<void, std::string>() : std::unexpected(r.error()));
}

// Zotero's folder mid-copy or mid-sync: a database shorter than SQLite's header is a file SQLite
// cannot read, and answers as one. SQLite would take it for an empty database, and its pager
// removes the log beside a database without pages, read-only connection or not.
TEST(ZoteroReader, DatabaseShorterThanItsHeaderAnswersAsUnreadableAndKeepsTheFilesBesideIt) {
    // The reference is a file of full length that has no SQLite header. Its answers are what the
    // shortened databases must give, so the two kinds cannot drift apart.
    ZoteroFixture unreadable;
    unreadable.close();
    std::ofstream(unreadable.db_path(), std::ios::trunc) << std::string(4096, 'x');
    const std::string plain = open_answer(unreadable.db_path(), false);
    const std::string diagnostic = open_answer(unreadable.db_path(), true);
    const std::string previewed = preview_answer(unreadable.db_path());
    EXPECT_EQ(plain, "ZOTERO_DATABASE_INVALID");
    EXPECT_EQ(json_of(diagnostic)["code"], "ZOTERO_DATABASE_INVALID");

    // SQLite's header is 100 bytes long: 0 is an empty file, 50 is cut halfway, and 99 is the
    // longest that is still too short.
    for (std::size_t size : {0, 50, 99}) {
        SCOPED_TRACE(size);
        ZoteroFixture z;
        z.item("AAAA1111", {{"title", "T"}});
        z.cut_database(size);
        z.leave_side_files();
        const auto before = z.side_files();
        // Makes sure that there is something to lose, as comparing two empty sets would prove
        // nothing.
        ASSERT_EQ(before.size(), 3u);
        EXPECT_EQ(open_answer(z.db_path(), false), plain);
        // Compared after every call, so a failure shows which way of opening removed a file.
        EXPECT_EQ(z.side_files(), before);
        EXPECT_EQ(open_answer(z.db_path(), true), diagnostic);
        EXPECT_EQ(z.side_files(), before);
        EXPECT_EQ(preview_answer(z.db_path()), previewed);
        EXPECT_EQ(z.side_files(), before);
    }
}

// A copy or sync cutting the file after it was checked and before SQLite's first read: still
// nothing beside it is removed, and the answer is that of an unreadable database.
TEST(ZoteroReader, DatabaseCutAfterItsCheckKeepsTheFilesBesideIt) {
    ZoteroFixture unreadable;
    unreadable.close();
    std::ofstream(unreadable.db_path(), std::ios::trunc) << std::string(4096, 'x');
    for (bool diagnostics : {false, true}) {
        SCOPED_TRACE(diagnostics);
        ZoteroFixture z;
        z.item("AAAA1111", {{"title", "T"}});
        z.close();
        z.leave_side_files();
        const auto before = z.side_files();
        // The file has its full length when it is checked and is empty when SQLite first reads it,
        // so a length check made beforehand cannot catch this case.
        testing::set_before_first_read([&] { fs::resize_file(z.db_path(), 0); });
        const std::string answer = open_answer(z.db_path(), diagnostics);
        testing::set_before_first_read(nullptr);
        EXPECT_EQ(answer, open_answer(unreadable.db_path(), diagnostics));
        EXPECT_EQ(z.side_files(), before);
    }
}

TEST(ZoteroReader, FileUriEscapesEverythingButPlainCharacters) {
    // A bare ? or # would end the path and start the query or fragment, and a bare % would start
    // an escape, so they become %3F, %23 and %25. Slashes stay, as they separate the folders.
    EXPECT_EQ(file_uri("/a b/c?d#e%f/zotero.sqlite"), "file:/a%20b/c%3Fd%23e%25f/zotero.sqlite");
}

}  // namespace
}  // namespace desktop::zotero
