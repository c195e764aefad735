// The item detail lookup against a real account database: which document and file each kind of
// id opens, and the cloud-id lookup through the registered identity resolution.
#include <gtest/gtest.h>

#include "desktop/app/commands/item_detail.hpp"
#include "desktop/app/commands/tests/harness_process.hpp"
#include "desktop/library/account_db.hpp"

namespace desktop::app::commands {
namespace {

namespace lib = desktop::library;

// Calls the lookup directly in this process, without the harness, on a fresh database per test.
// The registered resolver is shared state, so SetUp and TearDown have to stay paired.
class ItemDetailTest : public ::testing::Test {
protected:
    testing::TempDir dir;
    lib::App app = lib::App::at(dir.path() / "data");

    void SetUp() override {
        auto c = lib::account_db::open_account_db(app, "acc");
        ASSERT_TRUE(c) << c.error();
        // local-1 and srv-1 share the server id S1, so picking by that id alone would be
        // ambiguous. Of the two files of local-1 the supplement has the later update time, so
        // choosing the main file by recency instead of role would give the wrong one.
        ASSERT_TRUE(c->exec(
            "INSERT OR IGNORE INTO libraries(id,account_id,name,origin,sync_status) VALUES('__root__','acc','My "
            "Library','local','synced');"
            "INSERT INTO items(id,account_id,library_id,server_id,origin,sync_status,title) VALUES"
            "('local-1','acc','__root__','S1','local','synced','Local one'),"
            "('srv-1','acc','__root__','S1','server','synced','Server copy'),"
            "('bare','acc','__root__',NULL,'local','pending_upload','No files');"
            "INSERT INTO item_files(id,account_id,item_id,file_role,managed_rel_path,sha256,availability_status,"
            "copy_status,upload_status,remote_attachment_id,created_at,updated_at) VALUES"
            "('f-other','acc','local-1','supplement','b.pdf','b','available','copied','pending_upload',NULL,'t','2024-02-01'),"
            "('f-main','acc','local-1','primary_pdf','a.pdf','a','available','copied','uploaded','R1','t','2024-01-01')"));
        // Stands in for the engine's resolution: cloud ids name the local-made document.
        set_identity_resolver([](lib::db::Connection&, std::string_view, const std::optional<std::string>& item,
                                 const std::optional<std::string>& file, const std::optional<std::string>& server,
                                 const std::optional<std::string>& remote) -> lib::Result<DetailIdentity> {
            // The conditions are tried in order, and an id that matches none gives an empty
            // identity, which leaves the lookup to the rows themselves or to its not-found error.
            if (server == "S1" || item == "srv-1") return DetailIdentity{"local-1", std::nullopt};
            if (remote == "R1") return DetailIdentity{"local-1", "f-main"};
            if (item == "boom" || file == "boom") return std::unexpected(std::string("contradictory local identities"));
            return DetailIdentity{};
        });
    }
    // The resolver would outlive the fixture, so it is cleared before other tests in the same
    // program run.
    void TearDown() override { set_identity_resolver({}); }
};

TEST_F(ItemDetailTest, EachKindOfIdOpensTheRightDocumentAndFile) {
    struct Case {
        const char* id;
        std::string item, file;  // file "" for none; item "!" + error
    };
    // A file id opens exactly that file, even a supplement, while a document id opens its primary
    // PDF. srv-1 has a row of its own and still opens local-1, because the resolver's answer takes
    // precedence.
    for (const Case& k : std::vector<Case>{{"f-other", "local-1", "f-other"},
                                           {"local-1", "local-1", "f-main"},
                                           {"bare", "bare", ""},
                                           {"srv-1", "local-1", "f-main"},
                                           {"S1", "local-1", "f-main"},
                                           {"R1", "local-1", "f-main"},
                                           {"nothing", "!local item detail not found", ""},
                                           {"boom", "!contradictory local identities", ""}}) {
        auto d = get_local_item_detail(app, "acc", k.id);
        // The exclamation mark keeps errors and ids apart: an unexpected error cannot equal a
        // plain id, and an unexpected success cannot equal an expected error.
        if (!d) {
            EXPECT_EQ("!" + d.error(), k.item) << k.id;
            continue;
        }
        EXPECT_EQ(d->item.id, k.item) << k.id;
        EXPECT_EQ(d->primaryFile ? d->primaryFile->id : "", k.file) << k.id;
        // The path must be present exactly when there is a file, so bare has neither.
        EXPECT_EQ(d->primaryFileAbsolutePath.has_value(), d->primaryFile.has_value()) << k.id;
        if (d->primaryFile)
            EXPECT_EQ(*d->primaryFileAbsolutePath, (dir.path() / "data/accounts/acc/files" / d->primaryFile->managed_rel_path).string());
    }
    // A document without files still writes both file fields as null at the end of its text, so a
    // reader can count on them being there.
    auto text = common::json::to_text(*get_local_item_detail(app, "acc", "bare"));
    EXPECT_NE(text.find(R"("primaryFile":null,"primaryFileAbsolutePath":null})"), std::string::npos) << text;
}

}  // namespace
}  // namespace desktop::app::commands
