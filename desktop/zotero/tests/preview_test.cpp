/*
 * Checks what a preview shows of a Zotero library and how long it can be used. Each test fills a
 * fixture database, closes it and calls preview(); page() and cached() then look the result up by
 * account and preview id in a store shared by the whole process. Documents come out twice: as page
 * items for display, and as frozen documents holding the details an import later compares against.
 * The last test covers the JSON form of a frozen document without any database.
 */
#include "desktop/zotero/preview.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/zotero/frozen.hpp"
#include "desktop/zotero/tests/zotero_fixture.hpp"

namespace desktop::zotero {
namespace {

using testing::ZoteroFixture;
namespace fs = std::filesystem;

using testing::json_of;

// The store outlives a single test, so it is emptied on both sides and no test depends on what ran
// before it.
class PreviewTest : public ::testing::Test {
protected:
    void SetUp() override { desktop::zotero::testing::clear_previews(); }
    void TearDown() override { desktop::zotero::testing::clear_previews(); }
};

// Each document covers one case of placement or PDF state, and the expectations below read the
// same preview as folders, occurrences, pages and frozen documents.
TEST_F(PreviewTest, FoldersOccurrencesAndPdfAvailability) {
    ZoteroFixture z({.custom_data_dir = true, .deleted_collections = true});
    const auto top = z.collection("COLTOP01", "Top");
    const auto sub = z.collection("COLSUB02", "Sub", top);
    const auto gone = z.collection("COLDEL03", "Deleted");
    // Neither this collection, created with 2 as its last argument, nor the deleted one may
    // appear, which leaves two folders out of four.
    z.collection("COLGRP04", "Group collection", std::nullopt, 2);
    z.exec("INSERT INTO deletedCollections VALUES(" + std::to_string(gone) + ")");

    const auto both = z.item("ITEMBOTH", {{"title", "In two"}, {"date", "2020-05-01"}});
    z.creator(both, "Ann", "Author");
    z.member(top, both);
    z.member(sub, both);
    // A membership in a deleted collection must yield no occurrence, so this document ends up with
    // two rather than three.
    z.member(gone, both);
    z.attachment(both, "ATTLINK1", "/home/someone/file.pdf", 2);  // a linked file
    const auto stored = z.item("ITEMSTOR", {{"title", "Stored"}});
    z.member(sub, stored);
    z.attachment(stored, "ATTSTOR1", "storage:paper.pdf", 1);
    z.pdf("ATTSTOR1", "paper.pdf");
    const auto lost = z.item("ITEMLOST", {{"title", "Lost file"}});
    // The attachment row exists but no file is written for it, which makes it \"missing\" rather
    // than \"none\".
    z.attachment(lost, "ATTLOST1", "storage:missing.pdf", 0);
    z.item("ITEMNONE", {{"title", "No pdf"}});
    // A title of blanks keeps the document out altogether: it has no occurrence and no frozen
    // form.
    z.item("ITEMBLNK", {{"title", "   "}});
    z.close();

    auto p = preview("acct", std::nullopt);
    ASSERT_TRUE(p) << p.error();
    // Compared in canonical form, since the temporary folder may be reached through a symbolic
    // link.
    EXPECT_EQ(p->sourcePath, fs::canonical(z.db_path()).string());
    ASSERT_EQ(p->folders.size(), 2u);
    EXPECT_EQ(p->folders[0].collectionKey, "COLTOP01");
    // Counts direct members only: Top has one, and the documents in Sub are not added to it.
    EXPECT_EQ(p->folders[0].directCount, 1u);
    EXPECT_EQ(p->folders[1].parentCollectionKey, "COLTOP01");
    EXPECT_EQ(p->folders[1].directCount, 2u);
    std::vector<std::string> occ;
    for (const auto& o : p->occurrences) occ.push_back(o.itemKey + "/" + o.collectionKey.value_or("-"));
    // The expected order is by item key and then by collection key, which puts COLSUB02 ahead of
    // COLTOP01.
    EXPECT_EQ(occ, (std::vector<std::string>{"ITEMBOTH/COLSUB02", "ITEMBOTH/COLTOP01", "ITEMLOST/-", "ITEMNONE/-",
                                             "ITEMSTOR/COLSUB02"}));

    auto sub_page = page("acct", p->previewId, "COLSUB02", 0, 10);
    ASSERT_TRUE(sub_page) << sub_page.error();
    ASSERT_EQ(sub_page->total, 2u);
    EXPECT_EQ(sub_page->items[0].title, "In two");
    EXPECT_EQ(sub_page->items[0].authors, std::vector<std::string>{"Ann Author"});
    EXPECT_EQ(sub_page->items[0].year, "2020");
    EXPECT_EQ(sub_page->items[0].pdfAvailability, "unsupported");
    EXPECT_EQ(sub_page->items[1].pdfAvailability, "available");
    // No collection key selects the documents that are in no collection, here ITEMLOST and
    // ITEMNONE.
    auto loose = page("acct", p->previewId, std::nullopt, 0, 10);
    ASSERT_EQ(loose->total, 2u);
    EXPECT_EQ(loose->items[0].pdfAvailability, "missing");
    EXPECT_EQ(loose->items[1].pdfAvailability, "none");
    // An offset past the end is not an error: the page is empty and still reports the full total.
    auto beyond = page("acct", p->previewId, std::nullopt, 5, 10);
    EXPECT_TRUE(beyond->items.empty());
    EXPECT_EQ(beyond->total, 2u);

    auto entry = cached("acct", p->previewId);
    ASSERT_TRUE(entry);
    const FrozenDocument frozen = *(*entry)->frozen("ITEMSTOR");
    EXPECT_EQ(frozen.attachment_key, "ATTSTOR1");
    EXPECT_EQ(frozen.source_path, (fs::canonical(z.data_dir()) / "storage/ATTSTOR1/paper.pdf").string());
    EXPECT_EQ(frozen.file_size, 13u);
    EXPECT_TRUE(frozen.modified);
    EXPECT_EQ(frozen.item.id, "zotero:1:ITEMSTOR");
    EXPECT_EQ((*entry)->frozen("ITEMLOST")->pdf_availability, "missing");
    // A missing file has no size, so the field stays empty instead of holding zero.
    EXPECT_FALSE((*entry)->frozen("ITEMLOST")->file_size);
    EXPECT_FALSE((*entry)->frozen("ITEMBLNK"));
}

TEST_F(PreviewTest, PagesAreCappedAndLookupsRefuseOtherAccountsAndAge) {
    ZoteroFixture z;
    // Starting at 1000 keeps the keys the same length, from K1000 to K1129.
    for (int i = 0; i < 130; ++i) z.item("K" + std::to_string(1000 + i), {{"title", "Paper " + std::to_string(i)}});
    z.close();
    auto p = preview("acct", z.db_path());
    ASSERT_TRUE(p) << p.error();
    // Asking for 500 yields 100, the page limit, while the total still says 130.
    auto big = page("acct", p->previewId, std::nullopt, 0, 500);
    EXPECT_EQ(big->items.size(), 100u);
    EXPECT_EQ(big->total, 130u);
    // From offset 120 only 10 of the 130 remain.
    EXPECT_EQ(page("acct", p->previewId, std::nullopt, 120, 500)->items.size(), 10u);

    auto other = page("someone-else", p->previewId, std::nullopt, 0, 10);
    ASSERT_FALSE(other);
    auto v = json_of(other.error());
    EXPECT_EQ(v["code"], "preview expired or belongs to another account");
    EXPECT_EQ(v["diagnostic"]["reason"], "preview_expired");
    EXPECT_EQ(v["diagnostic"]["stage"], "page_preview");
    // An unknown id gets a different code from an id that exists under another account.
    EXPECT_EQ(json_of(page("acct", "no-such-preview", std::nullopt, 0, 1).error())["code"],
              "preview expired; reopen Zotero selection");

    // Ageing adds up over the two calls: at 1800 seconds the preview is still served, and at 1801
    // it is refused.
    desktop::zotero::testing::age_preview(p->previewId, std::chrono::seconds(1800));
    EXPECT_TRUE(cached("acct", p->previewId));
    desktop::zotero::testing::age_preview(p->previewId, std::chrono::seconds(1));
    // cached() returns the bare message, whereas page() wraps it in a JSON diagnostic.
    EXPECT_EQ(cached("acct", p->previewId).error(), "preview expired or belongs to another account");
}

// Previews are kept for their thirty minutes however many there are; only a later preview
// removes those that have aged out.
TEST_F(PreviewTest, EveryPreviewLastsItsLifetimeWhateverTheirNumber) {
    ZoteroFixture z;
    z.item("AAAA1111", {{"title", "T"}});
    z.close();
    std::vector<std::string> ids;
    for (int i = 0; i < 40; ++i) {
        // Multiples of 8 go to \"b\", so it gets 5 previews and \"a\" gets 35; the lookups below
        // repeat the same rule.
        auto p = preview(i % 8 ? "a" : "b", std::nullopt);
        ASSERT_TRUE(p) << p.error();
        ids.push_back(p->previewId);
    }
    for (int i = 0; i < 40; ++i) EXPECT_TRUE(cached(i % 8 ? "a" : "b", ids[i])) << i;
    desktop::zotero::testing::age_preview(ids[0], std::chrono::seconds(1800));
    // Any account's new preview sweeps the store; this one belongs to \"c\" and removes an entry
    // of \"b\".
    ASSERT_TRUE(preview("c", std::nullopt));
    // The message is the one for an unknown id, which shows that the entry was removed and not
    // merely refused for its age.
    EXPECT_EQ(cached("b", ids[0]).error(), "preview expired; reopen Zotero selection");
    EXPECT_TRUE(cached("a", ids[1]));
}

TEST_F(PreviewTest, FailuresAreDiagnostics) {
    {
        ZoteroFixture z;
        const auto a = z.item("AAAA1111", {{"title", "T"}});
        // A stored path that leaves its folder fails the whole preview, unlike a missing file,
        // which only marks its document.
        z.attachment(a, "ATTBAD01", "storage:../escape.pdf", 0);
        z.close();
        auto p = preview("acct", std::nullopt);
        ASSERT_FALSE(p);
        auto v = json_of(p.error());
        EXPECT_EQ(v["code"], "ZOTERO_IMPORT_FAILED");
        EXPECT_EQ(v["diagnostic"]["stage"], "read_items");
        EXPECT_EQ(v["diagnostic"]["reason"], "preview_failed");
    }
    {
        // An attachment key that climbs out of the storage folder: the file it names exists,
        // and it must not become the document's PDF.
        ZoteroFixture z;
        const auto a = z.item("AAAA1111", {{"title", "T"}});
        z.attachment(a, "..", "storage:secret.pdf", 0);
        z.pdf("..", "secret.pdf");
        z.close();
        // Shows that the file really is reachable through \"..\", so the failure below cannot come
        // from its absence.
        ASSERT_TRUE(fs::exists(z.data_dir() / "secret.pdf"));
        auto p = preview("acct", std::nullopt);
        ASSERT_FALSE(p);
        EXPECT_EQ(json_of(p.error())["diagnostic"]["stage"], "read_items");
    }
    {
        ZoteroFixture z;
        z.close();
        // Removed after close(), so that no open connection is holding the file.
        std::filesystem::remove(z.db_path());
        auto p = preview("acct", std::nullopt);
        ASSERT_FALSE(p);
        auto v = json_of(p.error());
        // No database and no Zotero program on this machine.
        EXPECT_EQ(v["code"], "ZOTERO_NOT_INSTALLED");
        EXPECT_EQ(v["diagnostic"]["stage"], "resolve_source");
        EXPECT_EQ(v["diagnostic"]["reason"], "source_unavailable");
        // A path given by the caller is reported as not found, while a search without a path that
        // finds nothing reports the program as not installed.
        auto explicit_missing = json_of(preview("acct", z.data_dir() / "elsewhere.sqlite").error());
        EXPECT_EQ(explicit_missing["code"], "ZOTERO_DATABASE_NOT_FOUND");
    }
}

TEST(FrozenDocument, CodecForms) {
    FrozenDocument d;
    d.item.id = "zotero:1:K";
    d.item.account_id = "acct";
    d.item.library_id = "__root__";
    d.item.origin = "zotero";
    d.item.sync_status = "pending_upload";
    d.source_item_id = 7;
    d.source_item_key = "K";
    d.pdf_availability = "none";
    const nlohmann::json v = to_json(d);
    // Empty optional fields are written as null rather than left out, so the object has nine
    // members whatever is set.
    EXPECT_TRUE(v["attachment_key"].is_null());
    EXPECT_TRUE(v["file_size"].is_null());
    EXPECT_EQ(v.size(), 9u);
    auto back = frozen_from_json(v);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, d);

    nlohmann::json extra = v;
    extra["unknown"] = 1;
    // Unknown fields are ignored and an absent optional field reads as empty, whereas
    // pdf_availability is required.
    extra.erase("source_modified");
    EXPECT_TRUE(frozen_from_json(extra));
    nlohmann::json missing = v;
    missing.erase("pdf_availability");
    EXPECT_EQ(frozen_from_json(missing).error(), "missing field `pdf_availability`");

    // The same document is also accepted as an array in field order. With its last entry removed
    // there are eight values, and the error names the nine expected.
    nlohmann::json positional = nlohmann::json::array({v["item"], 7, "K", nullptr, nullptr, nullptr, nullptr, nullptr, "none"});
    EXPECT_EQ(*frozen_from_json(positional), d);
    positional.erase(positional.size() - 1);
    EXPECT_NE(frozen_from_json(positional).error().find("struct FrozenDocument with 9 elements"), std::string::npos);
    EXPECT_FALSE(frozen_from_json(nullptr));
}

}  // namespace
}  // namespace desktop::zotero
