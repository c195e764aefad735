/*
 * Checks the item, file and folder stores against a real account database, seeding it with the
 * fixture's SQL helpers or the upsert calls and reading back by id or with plain SQL. One document
 * can have several rows, such as a local, an imported and a server copy that share a server id,
 * and much of the testing is about those: upserts fold them, listings show one, and deletion and
 * id lookup reach them through any of their ids. The cache revision serves as a probe, as a write
 * that changes something moves it once per call and a write that changes nothing leaves it alone.
 * ListingTest wraps the page query, whose filters, ordering and paging it checks by comparing
 * joined ids.
 */
#include <clocale>
#include <gtest/gtest.h>

#include "desktop/library/files.hpp"
#include "desktop/library/items.hpp"
#include "desktop/library/libraries.hpp"
#include "desktop/library/meta.hpp"
#include "desktop/library/query_cache.hpp"
#include "fixture.hpp"

namespace desktop::library {
namespace {

using testing::exec;
using testing::scalar;
using testing::StoreTest;
using testing::text_of;

std::int64_t revision(db::Connection& c) { return *library_mutations::cache_revision(c); }

// Falls back to an empty record after noting the failure, so the checks that follow compare
// against blanks and do not read a missing value.
LocalItemRecord fetch(db::Connection& c, const std::string& id) {
    auto r = items::get_item_by_id(c, "acct", id);
    EXPECT_TRUE(r && r->has_value()) << id;
    return r && *r ? **r : LocalItemRecord{};
}

TEST_F(StoreTest, UpsertRoundTripsEveryFieldAndWritesMembership) {
    auto c = open();
    add_folder(c, "f");
    LocalItemRecord r = item("i1", "f");
    r.title = "T";
    r.authors_json = "[\"A\"]";
    r.year = "2020";
    r.doi = "10.1/X";
    r.abstract_text = "abs";
    r.item_type = "article";
    r.zotero_library_key = "zl";
    r.zotero_item_key = "zk";
    r.local_version = 7;
    r.is_deleted = true;
    r.created_at = "c";
    r.updated_at = "u";
    r.server_updated_at = "s";
    r.raw_zotero_json = "{}";
    r.raw_server_json = "{\"a\":1}";
    ASSERT_TRUE(items::upsert_items(c, account, {r}));
    // Whole-record equality catches a field set above that the write or the read drops, without
    // naming each one.
    EXPECT_EQ(fetch(c, "i1"), r);
    // The upsert also writes a membership for the item's folder, which takes over the item's own
    // sync status.
    EXPECT_EQ(text_of(c, "SELECT collection_id||':'||sync_status FROM item_collections"), "f:pending");
    // One call makes one invalidation.
    EXPECT_EQ(revision(c), 1);
    auto count = items::count_items(c, account);
    EXPECT_EQ(*count, 0) << "soft-deleted rows are not counted";

    // JSON form: 21 keys in order, nulls written.
    auto j = testing::as_ordered(item("x"));
    EXPECT_EQ(j.size(), 21u);
    EXPECT_EQ(j.begin().key(), "id");
    EXPECT_TRUE(j["serverId"].is_null());
    auto back = common::json::from_text<LocalItemRecord>(common::json::to_text(r));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, r);
    // The error names isDeleted. Neither the null title, nor the absent optional fields, nor the
    // unknown key "extra" is what it complains of.
    auto missing = common::json::from_value<LocalItemRecord>(nlohmann::json::parse(
        R"({"id":"x","accountId":"a","libraryId":"l","origin":"o","syncStatus":"s","localVersion":1,"title":null,"extra":1})"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "missing field `isDeleted`");
}

TEST_F(StoreTest, UpsertFailuresRollBackWholeBatch) {
    auto c = open();
    // The good item comes first in the batch, so the zero count below proves that its row was
    // undone and not merely never reached.
    auto other = item("b");
    other.account_id = "someone";
    auto r = items::upsert_items(c, account, {item("a"), other});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "item account_id does not match request accountId");
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM items"), 0);
    // The revision rolls back with the rows, so cached pages stay usable.
    EXPECT_EQ(revision(c), 0);
    // The folder must exist before its items are stored. SQLite's own message is passed on
    // unchanged.
    auto fk = items::upsert_items(c, account, {item("a", "no-such-folder")});
    ASSERT_FALSE(fk);
    EXPECT_EQ(fk.error(), "FOREIGN KEY constraint failed");
    ASSERT_TRUE(items::upsert_items(c, account, {}));
    EXPECT_EQ(revision(c), 0) << "an empty upsert leaves the caches valid";
}

TEST_F(StoreTest, ServerRecordFoldsIntoTheLocalCopy) {
    auto c = open();
    add_folder(c, "lf");
    add_folder(c, "sf", "server");
    // L and M both carry server id S1, so the incoming server record has two possible targets.
    auto local = item("L", "lf", "zotero", "S1", "pending");
    local.zotero_item_key = "ZK";
    local.raw_zotero_json = "{\"z\":1}";
    auto twin = item("M", "lf", "local", "S1", "pending");
    ASSERT_TRUE(items::upsert_items(c, account, {local, twin}));

    // Like other server rows here, its own id equals its server id. Folder, origin and status
    // differ from L's, to show which side wins each field.
    auto server = item("S1", "sf", "server", "S1", "synced");
    server.title = "Server title";
    server.local_version = 9;
    server.is_deleted = true;
    server.raw_server_json = "{\"s\":1}";
    ASSERT_TRUE(items::upsert_items(c, account, {server}));

    // The record was merged into L and got no row of its own.
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM items WHERE origin='server'"), 0);
    auto got = fetch(c, "L");
    // What ties the row to this machine stays as it was: folder, origin, sync status and the
    // Zotero fields. Title, version, deletion flag and raw server JSON come from the server
    // record.
    EXPECT_EQ(got.library_id, "lf");
    EXPECT_EQ(got.origin, "zotero");
    EXPECT_EQ(got.sync_status, "pending");
    EXPECT_EQ(got.zotero_item_key, "ZK");
    EXPECT_EQ(got.raw_zotero_json, "{\"z\":1}");
    EXPECT_EQ(got.title, "Server title");
    EXPECT_EQ(got.local_version, 9);
    // The row is still found by id, so get_item_by_id does not filter out soft-deleted items.
    EXPECT_TRUE(got.is_deleted);
    EXPECT_EQ(got.raw_server_json, "{\"s\":1}");
    // The server's folder is recorded as an extra synced membership, while library_id keeps naming
    // the local folder.
    EXPECT_EQ(text_of(c, "SELECT sync_status FROM item_collections WHERE item_id='L' AND collection_id='sf'"), "synced");
    EXPECT_FALSE(fetch(c, "M").title.has_value()) << "the smallest id receives the record";

    // Without serverId the record's own id is matched.
    add_item(c, "L2", kRootFolderId, "local", "S2", "pending");
    // Carries no server id, so S2 itself is looked up among the stored server ids and finds L2.
    auto bare = item("S2", kRootFolderId, "server", std::nullopt, "synced");
    bare.title = "by id";
    ASSERT_TRUE(items::upsert_items(c, account, {bare}));
    EXPECT_EQ(fetch(c, "L2").title, "by id");
}

TEST_F(StoreTest, ZoteroReimportKeepsTheSyncedServerState) {
    auto c = open();
    // A Zotero row that is already linked to the server.
    auto stored = item("z", kRootFolderId, "zotero", "S", "synced");
    stored.server_updated_at = "srv";
    stored.raw_server_json = "{}";
    ASSERT_TRUE(items::upsert_items(c, account, {stored}));
    // A fresh import knows nothing of the server: no server id, status "pending". Copied over
    // blindly, it would cut the link and queue the item again.
    auto again = item("z", kRootFolderId, "zotero", std::nullopt, "pending");
    again.title = "new title";
    ASSERT_TRUE(items::upsert_items(c, account, {again}));
    auto got = fetch(c, "z");
    EXPECT_EQ(got.server_id, "S");
    EXPECT_EQ(got.sync_status, "synced");
    EXPECT_EQ(got.server_updated_at, "srv");
    EXPECT_EQ(got.raw_server_json, "{}");
    // The bibliographic fields still come from the new import.
    EXPECT_EQ(got.title, "new title");
}

TEST_F(StoreTest, MembershipRules) {
    auto c = open();
    add_folder(c, "f1");
    add_folder(c, "f2");
    ASSERT_TRUE(items::upsert_items(c, account, {item("a", "f1")}));
    // The first upsert created the row and its membership in f1. This one finds the row and
    // changes library_id alone.
    ASSERT_TRUE(items::upsert_items(c, account, {item("a", "f2")}));
    EXPECT_EQ(fetch(c, "a").library_id, "f2");
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM item_collections"), 1) << "an existing local row gains no membership";
    // A synced membership never returns to pending through an upsert.
    add_member(c, "b", "f1", "synced");
    // Item b is new and pending, so its upsert wants to write a pending membership, but meets the
    // synced one planted above.
    ASSERT_TRUE(items::upsert_items(c, account, {item("b", "f1")}));
    EXPECT_EQ(text_of(c, "SELECT sync_status FROM item_collections WHERE item_id='b'"), "synced");
}

TEST_F(StoreTest, Normalisation) {
    struct Case { const char* in; const char* doi; };
    // Prefixes are cut before lower-casing and match by case, so "DOI:" survives as "doi:" while
    // "doi:doi:" goes entirely. A resolver address is likewise cut as often as it repeats. Blank
    // input gives an empty text.
    for (auto [in, out] : std::vector<Case>{{"  https://doi.org/10.1000/ABC  ", "10.1000/abc"},
                                            {"DOI:10.1000/X", "doi:10.1000/x"},
                                            {"doi:doi:10.1/x", "10.1/x"},
                                            {"http://dx.doi.org/http://dx.doi.org/10.2/Y", "10.2/y"},
                                            {"   ", ""}}) {
        EXPECT_EQ(items::normalize_doi(in), out) << in;
    }
    // Punctuation acts as a word break, runs of breaks shrink to one space, and the ends are
    // trimmed.
    EXPECT_EQ(items::normalize_title("  The Quick-Brown: Fox!  "), "the quick brown fox");
    // A title of punctuation alone becomes empty, which the matching further down must not treat
    // as a title.
    EXPECT_EQ(items::normalize_title("?!..."), "");
    EXPECT_EQ(items::normalize_title("Ärger  über  ÉCOLE 2"), "ärger über école 2");
}

TEST(TitleNormalisation, FullUnicodeLowerCaseWhateverTheLocale) {
    // The last literal is split in two because b is a hex digit and would otherwise be read as
    // part of the \xFE escape. Its two stray bytes act as one word break.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"神经网络 量子", "神经网络 量子"},                // letters of scripts without case stay
        {"İstanbul", "i\u0307stanbul"},                   // one capital, two lower-case characters
        {"ΟΔΟΣ ΣΟΦΊΑ", "οδοσ σοφία"},                       // each character alone: no final form
        {"Straẞe IX", "straße ix"},
        {"\u2160\u216B ½ ²", "\u2170\u217B ½ ²"},        // letter numbers and other numbers
        {"\u24B6\u24B7-test", "\u24D0\u24D1 test"},      // circled letters are alphabetic
        {"हिन्दी", "हिन दी"},                              // vowel signs are alphabetic, the virama is not
        {"a\xFF\xFE" "b", "a b"},                         // bytes that start no character
    };
    for (const char* locale : {"C", "C.UTF-8", "tr_TR.UTF-8"}) {
        // Copied into a string because a later setlocale call may overwrite the buffer it
        // returned.
        const std::string before = std::setlocale(LC_ALL, nullptr);
        // For a locale that is not installed, setlocale returns null and keeps the current one, so
        // that round just repeats the checks under it.
        std::setlocale(LC_ALL, locale);
        for (const auto& [in, out] : cases) EXPECT_EQ(items::normalize_title(in), out) << in << " in " << locale;
        // The locale belongs to the whole process, so it is put back for the tests that follow.
        std::setlocale(LC_ALL, before.c_str());
    }
}

TEST_F(StoreTest, FindingTheServerTwinOfAZoteroDocument) {
    auto c = open();
    // s1 and s2 have the same DOI once normalised, 10.1/a. Their years differ by one trailing
    // space, and s3 has neither DOI nor year.
    add_folder(c, "f");
    auto s1 = item("s1", "f", "server", "s1", "synced");
    s1.doi = "10.1/A";
    s1.title = "Same Title";
    s1.year = "2020";
    auto s2 = item("s2", "f", "server", "s2", "synced");
    s2.doi = "https://doi.org/10.1/a";
    s2.title = "Other";
    s2.year = "2020 ";
    auto s3 = item("s3", "f", "server", "s3", "synced");
    s3.title = "Unique, title!";
    ASSERT_TRUE(items::upsert_items(c, account, {s1, s2, s3}));
    // Shortens the call to the wanted DOI, title and year, and shows "-" for no match.
    auto find = [&](std::optional<std::string> doi, std::optional<std::string> title, std::optional<std::string> year) {
        auto r = items::find_existing_remote_item_for_zotero(c, account, "f", doi, title, year);
        EXPECT_TRUE(r);
        return r && *r ? (*r)->id : std::string("-");
    };
    EXPECT_EQ(find("doi:10.1/a", std::nullopt, std::nullopt), "-") << "two DOI matches decide nothing";
    // The DOI again finds two rows, so the search moves on to title and year, where only s1 fits.
    EXPECT_EQ(find("doi:10.1/a", "same title", "2020"), "s1") << "the title step decides";
    // s2 holds "2020 " with a trailing space, so its title matches but its year does not.
    EXPECT_EQ(find(std::nullopt, "Other", "2020"), "-") << "year compared byte for byte";
    // Both titles normalise to "unique title", and neither side has a year.
    EXPECT_EQ(find(std::nullopt, "unique title", std::nullopt), "s3");
    // This title normalises to nothing, and an empty title matches no row.
    EXPECT_EQ(find(std::nullopt, "!!!", std::nullopt), "-");
}

TEST_F(StoreTest, DeletingByAnyIdRemovesRowsMembershipsAndFiles) {
    auto c = open();
    add_folder(c, "f");
    // Rows a and b share server id S, so one id must remove both.
    add_item(c, "a", "f", "local", "S");
    add_item(c, "b", "f", "zotero", "S");
    add_item(c, "c", "f");
    add_member(c, "a", "f");
    add_file(c, "fa", "a");
    // R1 names only this file and not its item.
    add_file(c, "fc1", "c", "primary_pdf", std::nullopt, "R1");
    add_file(c, "fc2", "c");
    // S matches a and b, and file fa goes with its item. R1 removes fc1 alone, so item c and its
    // other file fc2 stay.
    ASSERT_TRUE(items::mark_items_deleted(c, account, {"S", "R1"}));
    // Counts without looking at is_deleted, so the rows are really gone and not just flagged.
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM items"), 1);
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM item_collections"), 0);
    EXPECT_EQ(text_of(c, "SELECT group_concat(id) FROM item_files"), "fc2");
    EXPECT_EQ(revision(c), 1);
    ASSERT_TRUE(items::mark_items_deleted(c, account, {"nothing"}));
    EXPECT_EQ(revision(c), 1) << "no change, no invalidation";
}

TEST_F(StoreTest, ResolvingServerSideIds) {
    auto c = open();
    add_item(c, "a", kRootFolderId, "local", "SA");
    add_item(c, "b");
    add_file(c, "fa", "a", "primary_pdf", std::nullopt, "RA");
    add_file(c, "fb", "b", "primary_pdf", std::nullopt, "RB");
    // Carries SA, which is also the server id of item a, so the same id could be reached by two
    // routes.
    add_file(c, "fb2", "b", "other", std::nullopt, "SA");
    auto r = items::resolve_remote_item_ids(c, account, {"a", "fb", "zzz"});
    ASSERT_TRUE(r);
    // Item a gives its server id SA and its file's RA, file fb gives its own RB, and zzz gives
    // nothing. The result is sorted and holds SA once.
    EXPECT_EQ(*r, (std::vector<std::string>{"RA", "RB", "SA"}));
    EXPECT_TRUE(items::resolve_remote_item_ids(c, account, {})->empty());
}

TEST_F(StoreTest, FileRowsAndPrimaryFile) {
    auto c = open();
    add_item(c, "A");
    add_item(c, "B");
    add_file(c, "old-primary", "A", "primary_pdf", "2020");
    add_file(c, "new-other", "A", "supplement", "2024");
    add_file(c, "p1", "B", "primary_pdf", std::nullopt);
    add_file(c, "p2", "B", "primary_pdf", "2021");
    // The role outranks the date: the primary file from 2020 wins over the supplement from 2024.
    EXPECT_EQ((*files::get_primary_file_by_item_id(c, account, "A"))->id, "old-primary");
    // Among several primary files the newest wins, and one without a date comes after a dated one.
    EXPECT_EQ((*files::get_primary_file_by_item_id(c, account, "B"))->id, "p2");
    EXPECT_FALSE(files::get_primary_file_by_item_id(c, account, "none")->has_value());
    // The file exists but belongs to another account, so it is not found.
    EXPECT_FALSE(files::get_file_by_id(c, "other-account", "p1")->has_value());
    // Asks for B twice and before A. The repeat adds no rows, and the result follows neither the
    // order asked for: files are grouped by item, primary role first, then newest first.
    auto list = files::list_files_by_item_ids(c, account, {"B", "A", "B"});
    ASSERT_TRUE(list);
    std::vector<std::string> ids;
    for (auto& f : *list) ids.push_back(f.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"old-primary", "new-other", "p2", "p1"}));
    auto f = files::get_file_by_id(c, account, "p1");
    auto j = testing::as_ordered(**f);
    EXPECT_EQ(j.size(), 25u);
    EXPECT_TRUE(j["fileSize"].is_null());
    // add_file does not set this column, so the value shown is its default.
    EXPECT_EQ(j["uploadStatus"], "pending_upload");
}

// ---- listing ----

class ListingTest : public StoreTest {
protected:
    // Spares the tests the long argument list and fills in page 1, 50 rows and no filter. A failed
    // query is recorded and gives an empty page.
    LocalItemsPageOutput list(db::Connection& c, const std::string& folder, std::uint32_t page = 1, std::uint32_t size = 50,
                              std::optional<std::string> q = std::nullopt, std::optional<std::string> sort = std::nullopt,
                              std::optional<std::string> order = std::nullopt,
                              std::optional<std::vector<std::string>> ids = std::nullopt) {
        auto r = items::list_items_page_with_query(c, account, folder, page, size, q, sort, order, ids);
        // gtest evaluates the streamed message only when the check fails, so error() is not read
        // on success.
        EXPECT_TRUE(r) << r.error();
        return r ? *r : LocalItemsPageOutput{};
    }
    // Joins the ids with commas in page order, so one comparison checks both the selection and the
    // sorting.
    static std::string ids(const LocalItemsPageOutput& p) {
        std::string out;
        for (auto& i : p.items) out += (out.empty() ? "" : ",") + i.id;
        return out;
    }
};

TEST_F(ListingTest, OneRowPerIdentity) {
    auto c = open();
    // Of the two rows with server id X, the Zotero row is shown and the server row hidden. Of the
    // two local rows with Y, the smaller id is shown.
    add_item(c, "srv", kRootFolderId, "server", "X");
    add_item(c, "zot", kRootFolderId, "zotero", "X");
    add_item(c, "b-local", kRootFolderId, "local", "Y");
    add_item(c, "a-local", kRootFolderId, "local", "Y");
    // An empty server id is no shared identity, so these two rows are both listed.
    add_item(c, "empty-srv", kRootFolderId, "server", "");
    add_item(c, "empty-loc", kRootFolderId, "local", "");
    auto p = list(c, kRootFolderId, 1, 50, std::nullopt, "title", "asc");
    EXPECT_EQ(ids(p), "a-local,empty-loc,empty-srv,zot");
    // One row for X, one for Y and two for the empty ids. The total counts identities and not
    // table rows.
    EXPECT_EQ(p.total, 4);
    EXPECT_TRUE(p.has_pending_changes) << "rows with empty server ids are local-only";
    // The root folder has no server id to report, yet it does not count as local-only either.
    EXPECT_FALSE(p.server_library_id.has_value());
    EXPECT_FALSE(p.local_only_scope);
}

TEST_F(ListingTest, FiltersSortingAndPaging) {
    auto c = open();
    // Creation and update times run in opposite directions, so sorting by the wrong one would
    // show. Only b lacks a year, and only c lacks a server id.
    exec(c, "INSERT INTO items(id,account_id,library_id,server_id,origin,sync_status,title,authors_json,year,created_at,updated_at) VALUES "
            "('a','acct','__root__','s-a','server','synced','Alpha study','[\"Zed\"]','2019','3','1'),"
            "('b','acct','__root__','s-b','server','synced','beta','[\"Young\"]',NULL,'2','2'),"
            "('c','acct','__root__',NULL,'local','pending','Gamma','[\"Xu\"]','2021','1','3')");
    EXPECT_EQ(ids(list(c, kRootFolderId)), "a,b,c") << "created_at descending by default";
    // The missing year of b sorts before 2019 and 2021.
    EXPECT_EQ(ids(list(c, kRootFolderId, 1, 50, std::nullopt, "year", "asc")), "b,a,c");
    // publish_date sorts by the same year, and in descending order the missing one comes last.
    EXPECT_EQ(ids(list(c, kRootFolderId, 1, 50, std::nullopt, "publish_date", "desc")), "c,a,b");
    // Also shows that title order ignores case: byte by byte, lower-case "beta" would come ahead
    // of "Gamma" here.
    EXPECT_EQ(ids(list(c, kRootFolderId, 1, 50, std::nullopt, "title", "ASC")), "c,b,a") << "upper-case ASC sorts descending";
    EXPECT_EQ(ids(list(c, kRootFolderId, 1, 50, std::nullopt, "authors", "asc")), "c,b,a");
    // An unknown sort name falls back to the creation time but keeps the direction asked for.
    EXPECT_EQ(ids(list(c, kRootFolderId, 1, 50, std::nullopt, "bogus", "asc")), "c,b,a");
    // The search text, matched without regard to case, runs from the end of the title into the
    // start of the stored author list.
    EXPECT_EQ(ids(list(c, kRootFolderId, 1, 50, "STUDY [\"z")), "a") << "matches across joined fields";
    // A query of blanks is no filter.
    EXPECT_EQ(list(c, kRootFolderId, 1, 50, "   ").total, 3);
    // The id list also matches server ids, so s-b finds row b, and the unknown zz is passed over.
    EXPECT_EQ(ids(list(c, kRootFolderId, 1, 50, std::nullopt, std::nullopt, std::nullopt, std::vector<std::string>{"s-b", "zz"})), "b");
    // An empty id list selects nothing, whereas leaving the list out selects everything.
    auto none = list(c, kRootFolderId, 1, 50, std::nullopt, std::nullopt, std::nullopt, std::vector<std::string>{});
    EXPECT_EQ(none.total, 0);
    EXPECT_TRUE(none.items.empty());
    // Page 0 is treated as page 1, and on the next line a size of 0 as a size of 1.
    EXPECT_EQ(ids(list(c, kRootFolderId, 0, 1)), ids(list(c, kRootFolderId, 1, 1)));
    EXPECT_EQ(list(c, kRootFolderId, 1, 0).items.size(), 1u);
    // With two rows to a page, the second page holds the third row.
    EXPECT_EQ(ids(list(c, kRootFolderId, 2, 2)), "c");
    auto json = testing::as_ordered(list(c, kRootFolderId, 1, 1));
    std::vector<std::string> keys;
    for (auto& [k, v] : json.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"cacheRevision", "hasPendingChanges", "serverLibraryId", "localOnlyScope", "items", "files", "total"}));
}

TEST_F(ListingTest, AttachmentCountSort) {
    auto c = open();
    // Gives each row another source for its count: a number stated by the server, a list of
    // children, and text that is not JSON and so adds nothing.
    exec(c, "INSERT INTO items(id,account_id,library_id,server_id,origin,sync_status,raw_server_json,created_at) VALUES "
            "('a','acct','__root__','a','server','synced','{\"attachment_count\":5}','1'),"
            "('b','acct','__root__','b','server','synced','{\"children\":[{\"id\":\"r1\"},{\"id\":\"r2\"}]}','2'),"
            "('c','acct','__root__','c','server','synced','not json','3')");
    add_file(c, "f1", "b", "primary_pdf", std::nullopt, "r1");  // already a child: not counted again
    add_file(c, "f2", "b", "other");
    add_file(c, "f3", "c");
    // a = 5, b = 2 + 1 = 3, c = 0 + 1 = 1
    EXPECT_EQ(ids(list(c, kRootFolderId, 1, 50, std::nullopt, "attachment_count", "desc")), "a,b,c");
    auto p = list(c, kRootFolderId, 1, 50, std::nullopt, "attachment_count", "asc");
    EXPECT_EQ(ids(p), "c,b,a");
    // The page brings along the file rows of its items, whatever their role: two for b and one for
    // c.
    EXPECT_EQ(p.files.size(), 3u);
}

TEST_F(ListingTest, FolderScopeIdentityAndPendingFlag) {
    auto c = open();
    add_folder(c, "lf", "local", "SF");
    add_folder(c, "loc-only");
    add_folder(c, "srv", "server");
    // Shares server id X1 with a row in the root folder, which must not hide it when its own
    // folder is listed.
    add_item(c, "m1", "lf", "local", "X1");
    add_item(c, "twin", kRootFolderId, "server", "X1");
    add_item(c, "m2", "lf", "server", "X2");
    add_item(c, "out");
    add_member(c, "m1", "lf");
    add_member(c, "m2", "lf", "pending");
    // By local id and by server id.
    for (const char* f : {"lf", "SF"}) {
        auto p = list(c, f);
        // Newest first, and add_item uses the id as the creation time, so m2 precedes m1. The root
        // rows stay out.
        EXPECT_EQ(ids(p), "m2,m1") << f;
        EXPECT_EQ(p.server_library_id, "SF");
        EXPECT_FALSE(p.local_only_scope);
        EXPECT_TRUE(p.has_pending_changes) << "a pending membership counts";
    }
    auto local = list(c, "loc-only");
    // A local folder without a server id is known to this machine alone.
    EXPECT_TRUE(local.local_only_scope);
    EXPECT_FALSE(local.server_library_id.has_value());
    // A server folder with no server id stored answers with its own id.
    EXPECT_EQ(list(c, "srv").server_library_id, "srv");
    auto unknown = list(c, "ghost");
    // An id with no folder row is passed back as if it were a server id, and the page is empty
    // without an error.
    EXPECT_EQ(unknown.server_library_id, "ghost");
    EXPECT_FALSE(unknown.local_only_scope);
    EXPECT_EQ(unknown.total, 0);
}

TEST_F(StoreTest, FolderRepository) {
    auto c = open();
    // Starts out with server id, parent and description, so that the sparser upsert below shows
    // which of them survive.
    auto a = folder("a", "zotero", "SA");
    a.parent_id = "p";
    a.description = "d";
    a.updated_at = "2024";
    auto b = folder("b", "server");
    b.updated_at = "2024";
    auto n = folder("n");
    ASSERT_TRUE(libraries::upsert_libraries(c, account, {a, b, n}));
    EXPECT_EQ(revision(c), 1);

    auto again = folder("a", "server");  // no server id, no parent, no description
    ASSERT_TRUE(libraries::upsert_libraries(c, account, {again}));
    auto list = libraries::list_libraries(c, account);
    ASSERT_TRUE(list);
    std::vector<std::string> order;
    for (auto& l : *list) order.push_back(l.id);
    EXPECT_EQ(order, (std::vector<std::string>{"b", "a", "n", "__root__"}));
    // Index 1 is folder a, as the order check above expects.
    const auto& stored = (*list)[1];
    // A missing server id or parent keeps the stored one, but a missing description clears it. The
    // origin stays "zotero" although the new record says "server".
    EXPECT_EQ(stored.server_id, "SA");
    EXPECT_EQ(stored.parent_id, "p");
    EXPECT_FALSE(stored.description.has_value());
    EXPECT_EQ(stored.origin, "zotero");
    // The other direction is allowed: a folder known from the server becomes a Zotero folder.
    ASSERT_TRUE(libraries::upsert_libraries(c, account, {folder("b", "zotero")}));
    EXPECT_EQ(text_of(c, "SELECT origin FROM libraries WHERE id='b'"), "zotero");

    auto bad = folder("x");
    bad.account_id = "other";
    // The valid folder goes first, so its absence afterwards shows that the whole batch was rolled
    // back.
    auto fail = libraries::upsert_libraries(c, account, {folder("first"), bad});
    ASSERT_FALSE(fail);
    EXPECT_EQ(fail.error(), "library account_id does not match request accountId");
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM libraries WHERE id='first'"), 0);
    std::int64_t before = revision(c);
    ASSERT_TRUE(libraries::upsert_libraries(c, account, {}));
    EXPECT_EQ(revision(c), before);

    // Even with a server id stored, the root folder reports none.
    exec(c, "UPDATE libraries SET server_id='R' WHERE id='__root__'");
    add_folder(c, "srvnull", "server");
    EXPECT_FALSE(libraries::get_server_id(c, account, "__root__")->has_value());
    // The row has no server id, but its origin is the server, so its own id serves.
    EXPECT_EQ(*libraries::get_server_id(c, account, "srvnull"), "srvnull");
    EXPECT_FALSE(libraries::get_server_id(c, account, "n")->has_value());
    // An unknown folder gives no id here, unlike in the page listing, which passes the id back.
    EXPECT_FALSE(libraries::get_server_id(c, account, "ghost")->has_value());
    // The five are __root__, a, b, n and srvnull; nothing of the failed batch is among them.
    EXPECT_EQ(*libraries::count_libraries(c, account), 5);
    auto j = testing::as_ordered(folder("z"));
    EXPECT_EQ(j.begin().key(), "parentId");
    // The absent parent is written as an explicit null, so the key is present in the JSON.
    EXPECT_TRUE(j.begin().value().is_null());
}

}  // namespace
}  // namespace desktop::library
