/*
 * Exercises library changes as a two-step protocol against an account database. prepare_owned
 * validates a mutation, pauses import jobs it touches and stores one pending record; finish needs
 * that record's token and an outcome of "apply", "cancel" or "unknown". Both steps raise the cache
 * revision, and while a record is stored another prepare is refused. The tests drive these steps
 * in order and read the tables back with plain SQL. The later ones cover import work, owners that
 * have gone, and a process killed between the two steps.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "desktop/library/items.hpp"
#include "desktop/library/library_mutations.hpp"
#include "desktop/library/meta.hpp"
#include "fixture.hpp"

namespace desktop::library {
namespace {

using library_mutations::Mutation;
using query_cache::MutationOwner;
using testing::exec;
using testing::scalar;
using testing::StoreTest;
using testing::text_of;

// Zero before the first change. A successful prepare adds one and a successful finish adds one, so
// tests can tell from the number how far a change got.
std::int64_t revision(db::Connection& c) { return *library_mutations::cache_revision(c); }

// Holds the common library and the builders for import work and mutations. Seeding is an explicit
// call, so a test can add its own rows before it prepares a change.
class MutationTest : public StoreTest {
protected:
    // A library with synced server folders, a local unsynced folder, and documents.
    void seed(db::Connection& c) {
        // Arguments run id, origin, server id. F1 has the same id on both sides, L2 is known to
        // the server as S2, and L3 has no server id, which gives the lookups three distinct cases.
        add_folder(c, "F1", "server");                     // server folder, id = server id
        add_folder(c, "L2", "local", "S2");                // uploaded local folder
        add_folder(c, "L3", "local");                      // never uploaded
        // F1, child and grandchild form a chain three deep, used to check folder scope and the
        // refusal to move a folder into its own subtree.
        add_folder(c, "child", "server", std::nullopt, "synced", "F1");
        add_folder(c, "grandchild", "server", std::nullopt, "synced", "child");
        add_folder(c, "zotero-collection:1", "zotero");
        add_item(c, "d1", "F1", "server", "d1");
        // The row id d2 differs from the server id SD2, so a test can see which of the two a
        // result carries.
        add_item(c, "d2", kRootFolderId, "local", "SD2");
        add_item(c, "zotero:3", kRootFolderId, "zotero");  // not yet synced
        add_member(c, "d1", "F1");
        add_member(c, "d2", "child");
    }
    // An import job with one operation touching document `item`.
    void add_operation(db::Connection& c, const std::string& op, const std::string& action, const std::string& item,
                       const std::string& payload, const std::string& status = "pending", const std::string& job = "job1") {
        // OR IGNORE lets several operations share one job. The generation starts at 1, so a later
        // 2 or 3 shows how many times the job was stopped. Values are pasted into the SQL, so
        // arguments must not contain single quotes.
        exec(c, "INSERT OR IGNORE INTO zotero_import_jobs(id,account_id,source_type,status,task_format,manifest_json,run_generation) "
                "VALUES ('" + job + "','acct','zotero','running','zotero-selective-v1','[1]',1)");
        exec(c, "INSERT INTO sync_queue(id,account_id,entity_type,entity_id,action,payload_json,status) VALUES ('" + op +
                    "','acct','zotero-selective-v1','" + item + "','" + action + "','" + payload + "','" + status + "')");
        // This row ties the queued operation to its job; the operation's own row names only the
        // document.
        exec(c, "INSERT INTO zotero_job_work(job_id,operation_id,item_id,ordinal) VALUES ('" + job + "','" + op + "','" + item + "',0)");
    }
    // The owner is looked up by label without a connection, so it is not tied to the test's
    // database. Putting the test name in the label keeps tests in one process from sharing an
    // owner.
    MutationOwner me() {
        auto o = query_cache::owner("tab-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        return *o;
    }
    // Each key in items is a document id and its value the folder it comes from, or null when no
    // source folder is given. Thus {"d2", "child"} in a move means take d2 out of child.
    static Mutation m(std::string kind, std::optional<std::string> collection = std::nullopt,
                      std::optional<std::string> destination = std::nullopt,
                      std::map<std::string, std::optional<std::string>> items = {}, std::optional<bool> with = std::nullopt) {
        return Mutation{std::move(kind), std::move(collection), std::move(destination), std::move(items), with};
    }
};

// Both lookups accept a local or a server id and return the local side together with the server
// side, which is empty for something not uploaded.
TEST_F(MutationTest, Lookups) {
    auto c = open();
    seed(c);
    struct Case { std::optional<std::string> in; std::string local; std::optional<std::string> server; };
    // A null input means the root, and the root has no server id. An id that matches no row, such
    // as remote-only, is taken as a server id and returned on both sides.
    for (const auto& k : std::vector<Case>{{std::nullopt, "__root__", std::nullopt},
                                           {"__root__", "__root__", std::nullopt},
                                           {"F1", "F1", "F1"},
                                           {"S2", "L2", "S2"},
                                           {"L3", "L3", std::nullopt},
                                           {"remote-only", "remote-only", "remote-only"}}) {
        auto f = library_mutations::folder(c, account, k.in);
        ASSERT_TRUE(f) << k.in.value_or("-");
        EXPECT_EQ(f->local_id, k.local);
        EXPECT_EQ(f->server_id, k.server) << k.in.value_or("-");
    }
    // Unlike remote-only, an id with this prefix must exist locally, so a missing one is an error
    // rather than a passed-through server id.
    EXPECT_EQ(library_mutations::folder(c, account, "zotero-collection:gone").error(), "Selected folder no longer exists");
    add_folder(c, "a-server-twin", "server", "S2");
    EXPECT_EQ(library_mutations::folder(c, account, "S2")->local_id, "L2") << "non-server rows win";

    EXPECT_EQ(library_mutations::document(c, account, "zotero-file:9").error(), "Folder membership requires a document ID");
    // The trailing 1 marks the row deleted. The lookup still lists it among the local ids, along
    // with d2 and the server id SD2 itself, although no row has SD2 as its id.
    add_item(c, "twin-deleted", kRootFolderId, "local", "SD2", "synced", 1);
    auto d = library_mutations::document(c, account, "SD2");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->server_id, "SD2");
    EXPECT_EQ(d->local_ids, (std::set<std::string>{"SD2", "d2", "twin-deleted"}));
    EXPECT_FALSE(library_mutations::document(c, account, "zotero:3")->server_id.has_value());
    EXPECT_EQ(library_mutations::document(c, account, "plain")->server_id, "plain");

    EXPECT_EQ(*library_mutations::folder_scope(c, account, "F1"),
              (std::set<std::string>{"F1", "child", "grandchild"}));
    // Null stays null and the input order is kept. In the next check one folder without a server
    // id fails the whole list, even though F1 alone would resolve.
    auto ids = library_mutations::resolve_collection_ids(c, account, {std::nullopt, "F1", "S2"});
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids, (std::vector<std::optional<std::string>>{std::nullopt, "F1", "S2"}));
    EXPECT_EQ(library_mutations::resolve_collection_ids(c, account, {"F1", "L3"}).error(),
              "Wait for the folder to finish syncing");
}

// Each mutation breaks one precondition, and the error text is compared exactly.
TEST_F(MutationTest, PrepareRefusals) {
    auto c = open();
    seed(c);
    struct Case { Mutation mutation; const char* error; };
    std::vector<Case> cases = {
        {m("rename"), "Invalid library mutation"},
        {m("remove"), "A non-root folder is required"},
        {m("delete_collection", "__root__"), "A non-root folder is required"},
        {m("move_collection"), "A non-root folder is required"},
        {m("add", std::nullopt, "L3", {{"d1", std::nullopt}}), "Wait for the destination folder to finish syncing"},
        {m("add", std::nullopt, "F1", {{"zotero:3", std::nullopt}}), "Wait for the document to finish syncing"},
        {m("move_collection", "F1", "grandchild"), "Cannot move a folder inside itself"},
        {m("add", std::nullopt, "zotero-collection:gone"), "Selected folder no longer exists"},
    };
    for (const auto& k : cases) {
        auto r = library_mutations::prepare_owned(c, account, k.mutation, me());
        ASSERT_FALSE(r) << k.mutation.kind;
        EXPECT_EQ(r.error(), k.error) << k.mutation.kind;
    }
    // The owner must match the current one for its label; 99 does not match for tab-x, so the
    // request is refused before anything is stored.
    EXPECT_EQ(library_mutations::prepare_owned(c, account, m("add"), {"tab-x", 99}).error(),
              "Library mutation document changed");
    EXPECT_EQ(revision(c), 0) << "refusals write nothing";
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM app_meta WHERE key='library_mutation_pending'"), 0);
}

// Follows document d2 through each kind of membership change, so every step depends on the rows
// left by the one before it.
TEST_F(MutationTest, AddMoveRemoveRoundTrip) {
    auto c = open();
    seed(c);
    // add to root: nothing to sync, destination null in the answer.
    auto add_root = library_mutations::prepare_owned(c, account, m("add", std::nullopt, std::nullopt, {{"d2", std::nullopt}}), me());
    ASSERT_TRUE(add_root) << add_root.error();
    EXPECT_FALSE(add_root->destination_id.has_value());
    EXPECT_EQ(revision(c), 1);
    // The stored record blocks a second prepare, even from the same owner and with no documents in
    // the request.
    auto again = library_mutations::prepare_owned(c, account, m("add"), me());
    EXPECT_EQ(again.error(), "Another library change is still settling");
    // ordered_json keeps keys in the order they were written, so the check below pins the layout
    // of the stored text as well as its fields.
    auto stored = nlohmann::ordered_json::parse(text_of(c, "SELECT value FROM app_meta WHERE key='library_mutation_pending'"));
    std::vector<std::string> keys;
    for (auto& [k, v] : stored.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"token", "account", "request", "operations", "owner"}));
    // A wrong token and an unknown outcome both leave the record in place, which is why the real
    // finish right after them still succeeds.
    EXPECT_EQ(library_mutations::finish(c, account, "not-the-token", "apply").error(), "Library change identity does not match");
    EXPECT_EQ(library_mutations::finish(c, account, add_root->token, "maybe").error(), "Invalid mutation outcome");
    ASSERT_TRUE(library_mutations::finish(c, account, add_root->token, "apply"));
    EXPECT_EQ(revision(c), 2);
    EXPECT_EQ(library_mutations::finish(c, account, add_root->token, "apply").error(), "No pending library change");

    // move d2 from child into S2 (addressed by server id).
    auto move = library_mutations::prepare_owned(c, account, m("move", std::nullopt, "S2", {{"d2", "child"}}), me());
    ASSERT_TRUE(move) << move.error();
    EXPECT_EQ(move->destination_id, "S2");
    // The answer names the document by its server id, so d2 comes back as SD2, while child, the
    // source folder, stays as it was.
    EXPECT_EQ(move->items, (std::map<std::string, std::optional<std::string>>{{"SD2", "child"}}));
    ASSERT_TRUE(library_mutations::finish(c, account, move->token, "apply"));
    // The request said S2 but the row holds L2: memberships are stored under the local folder id.
    // The old row for child is gone.
    EXPECT_EQ(text_of(c, "SELECT group_concat(collection_id||':'||sync_status) FROM item_collections WHERE item_id='d2'"),
              "L2:synced");
    // Added again to the folder that holds it: the membership is written over, and the folder
    // still counts the document once (and none once it is removed, below).
    auto add_again = library_mutations::prepare_owned(c, account, m("add", std::nullopt, "S2", {{"d2", std::nullopt}}), me());
    ASSERT_TRUE(add_again) << add_again.error();
    ASSERT_TRUE(library_mutations::finish(c, account, add_again->token, "apply"));
    auto folder = items::list_items_page_with_query(c, account, "L2", 1, 50, std::nullopt, std::nullopt, std::nullopt,
                                                    std::nullopt);
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(folder->total, 1);
    EXPECT_EQ(folder->items.size(), 1u);

    // remove: an unsynced document is skipped in the answer.
    auto remove = library_mutations::prepare_owned(c, account, m("remove", "S2", std::nullopt, {{"d2", std::nullopt}, {"zotero:3", std::nullopt}}), me());
    ASSERT_TRUE(remove) << remove.error();
    EXPECT_EQ(remove->collection_id, "S2");
    // Two documents went in and one comes out. zotero:3 has no server id, yet it does not fail the
    // removal, whereas an add with it is refused.
    EXPECT_EQ(remove->items.size(), 1u);
    ASSERT_TRUE(library_mutations::finish(c, account, remove->token, "apply"));
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM item_collections WHERE item_id='d2'"), 0);
    auto emptied = items::list_items_page_with_query(c, account, "L2", 1, 50, std::nullopt, std::nullopt, std::nullopt,
                                                     std::nullopt);
    ASSERT_TRUE(emptied) << emptied.error();
    EXPECT_EQ(emptied->total, 0);
    EXPECT_TRUE(emptied->items.empty());

    // cancel changes no rows but still clears the record and moves the revision.
    std::int64_t before = revision(c);
    auto cancelled = library_mutations::prepare_owned(c, account, m("add", std::nullopt, "F1", {{"d2", std::nullopt}}), me());
    ASSERT_TRUE(cancelled);
    ASSERT_TRUE(library_mutations::finish(c, account, cancelled->token, "cancel"));
    // One step for prepare and one for finish, so a cancelled change moves the revision just as
    // far as an applied one.
    EXPECT_EQ(revision(c), before + 2);
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM item_collections WHERE item_id='d2'"), 0);
}

// The answer for zotero:7 holds two ids, its server id SRV7 and its file's remote id ATT7. The
// unknown id plain passes through unchanged.
TEST_F(MutationTest, DeleteItemsTranslatesZoteroIds) {
    auto c = open();
    seed(c);
    add_item(c, "zotero:7", kRootFolderId, "zotero", "SRV7");
    add_file(c, "zotero-file:7", "zotero:7", "primary_pdf", std::nullopt, "ATT7");
    auto p = library_mutations::prepare_owned(c, account, m("delete_items", std::nullopt, std::nullopt,
                                                            {{"zotero:7", std::nullopt}, {"plain", std::nullopt}}), me());
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->items, (std::map<std::string, std::optional<std::string>>{
                            {"ATT7", std::nullopt}, {"SRV7", std::nullopt}, {"plain", std::nullopt}}));
    ASSERT_TRUE(library_mutations::finish(c, account, p->token, "apply"));
    // Here applying the delete removes the item row and its file row outright; no row is left
    // behind with is_deleted set.
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM items WHERE id='zotero:7'"), 0);
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM item_files"), 0);
}

TEST_F(MutationTest, CollectionMovesAndDeletes) {
    auto c = open();
    seed(c);
    // Two mappings are seeded so that the move can be seen to drop the one pointing at child and
    // leave the one pointing at L2.
    exec(c, "INSERT INTO zotero_collection_mappings VALUES ('acct',1,'K1','__root__','child'),('acct',1,'K2','__root__','L2')");
    // No destination means the root. The move also takes child and grandchild out of F1, so the
    // later delete of F1 does not concern them.
    auto move = library_mutations::prepare_owned(c, account, m("move_collection", "child"), me());
    ASSERT_TRUE(move) << move.error();
    ASSERT_TRUE(library_mutations::finish(c, account, move->token, "apply"));
    EXPECT_EQ(text_of(c, "SELECT parent_id FROM libraries WHERE id='child'"), "__root__");
    EXPECT_EQ(text_of(c, "SELECT group_concat(local_collection_id) FROM zotero_collection_mappings"), "L2");

    // Without items: documents stay, memberships go, folders are marked deleted.
    add_item(c, "d3", "grandchild", "server", "d3");
    add_member(c, "d3", "grandchild");
    // Only child is named, but grandchild goes with it. d3 survives with its home folder reset to
    // the root, so no document is left in a deleted folder.
    auto del = library_mutations::prepare_owned(c, account, m("delete_collection", "child"), me());
    ASSERT_TRUE(del);
    ASSERT_TRUE(library_mutations::finish(c, account, del->token, "apply"));
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM items WHERE is_deleted=1"), 0);
    EXPECT_EQ(text_of(c, "SELECT library_id FROM items WHERE id='d3'"), "__root__");
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM item_collections WHERE collection_id IN ('child','grandchild')"), 0);
    // The folder rows stay in the table and are told apart by their status alone.
    EXPECT_EQ(text_of(c, "SELECT group_concat(sync_status) FROM libraries WHERE id IN ('child','grandchild')"), "deleted,deleted");

    // With items: every member document is soft-deleted.
    auto with = library_mutations::prepare_owned(c, account, m("delete_collection", "F1", std::nullopt, {}, true), me());
    ASSERT_TRUE(with);
    ASSERT_TRUE(library_mutations::finish(c, account, with->token, "apply"));
    EXPECT_EQ(scalar(c, "SELECT is_deleted FROM items WHERE id='d1'"), 1);
}

// Four operations differ in one respect each from the move of d2 out of child: the matching one,
// another action, a finished one, and another document.
TEST_F(MutationTest, TouchedImportWorkIsPausedThenInvalidated) {
    auto c = open();
    seed(c);
    add_operation(c, "op-member", "membership_add", "d2", R"({"localCollectionId":"child"})");
    add_operation(c, "op-create", "item_create", "d2", R"({})");
    add_operation(c, "op-done", "membership_add", "d2", R"({"localCollectionId":"child"})", "succeeded", "job2");
    add_operation(c, "op-other", "membership_add", "d1", R"({"localCollectionId":"F1"})", "pending", "job3");

    auto p = library_mutations::prepare_owned(c, account, m("move", std::nullopt, "F1", {{"d2", "child"}}), me());
    ASSERT_TRUE(p) << p.error();
    auto pending = common::json::from_text<library_mutations::PendingMutation>(
        text_of(c, "SELECT value FROM app_meta WHERE key='library_mutation_pending'"));
    ASSERT_TRUE(pending);
    // The finished operation is listed too, so it can be marked later. The ids come out sorted, as
    // op-member was inserted before op-done.
    EXPECT_EQ(pending->operations, (std::vector<std::string>{"op-done", "op-member"}));
    // Preparing pauses the job and raises its generation from 1 to 2; job3, which concerns d1,
    // keeps running.
    EXPECT_EQ(text_of(c, "SELECT status||' '||desired_control||' '||run_generation FROM zotero_import_jobs WHERE id='job1'"),
              "paused pause 2");
    EXPECT_EQ(text_of(c, "SELECT status FROM zotero_import_jobs WHERE id='job3'"), "running");

    ASSERT_TRUE(library_mutations::finish(c, account, p->token, "unknown"));
    EXPECT_EQ(text_of(c, "SELECT status||'|'||last_error||'|'||json_extract(payload_json,'$.invalidated') FROM sync_queue WHERE id='op-member'"),
              "failed|Selected destination or membership was changed|1");
    // A finished operation keeps its status and gains just the invalidated mark, while the pending
    // one above is turned into a failure.
    EXPECT_EQ(text_of(c, "SELECT status||'|'||json_extract(payload_json,'$.invalidated') FROM sync_queue WHERE id='op-done'"),
              "succeeded|1");
    // Creating the document does not depend on the folder it was moved from, so this operation
    // stays pending although its job is interrupted.
    EXPECT_EQ(text_of(c, "SELECT status FROM sync_queue WHERE id='op-create'"), "pending");
    EXPECT_EQ(text_of(c, "SELECT status||' '||desired_control||' '||run_generation||' '||error_message FROM zotero_import_jobs WHERE id='job1'"),
              "interrupted interrupt 3 Selected destination or membership was changed");
    // "unknown" changes no library rows.
    EXPECT_EQ(text_of(c, "SELECT group_concat(collection_id) FROM item_collections WHERE item_id='d2'"), "child");
}

// Import work another program added to the account file is not in the companion's links yet:
// a move that touches it still pauses and then interrupts its job.
TEST_F(MutationTest, ImportWorkAnotherProgramAddedIsPausedThenInvalidated) {
    auto c = open();
    seed(c);
    {
        // The second connection is closed at the end of the block, so its rows are committed and
        // it holds no lock when prepare runs on the first one.
        auto other = db::Connection::open(dir.path() / "data/accounts/acct/db/quillary.db");
        ASSERT_TRUE(other);
        add_operation(*other, "op-member", "membership_add", "d2", R"({"localCollectionId":"child"})");
    }
    auto p = library_mutations::prepare_owned(c, account, m("move", std::nullopt, "F1", {{"d2", "child"}}), me());
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(text_of(c, "SELECT status||' '||desired_control||' '||run_generation FROM zotero_import_jobs WHERE id='job1'"),
              "paused pause 2");
    ASSERT_TRUE(library_mutations::finish(c, account, p->token, "unknown"));
    EXPECT_EQ(text_of(c, "SELECT status||' '||desired_control||' '||run_generation FROM zotero_import_jobs WHERE id='job1'"),
              "interrupted interrupt 3");
}

// An operation in flight may still write, so the change is refused, but the pause is kept so that
// the import can come to rest before a retry.
TEST_F(MutationTest, SettlingImportWritesRefuseButKeepThePause) {
    auto c = open();
    seed(c);
    add_operation(c, "op", "membership_add", "d2", R"({"localCollectionId":"child"})", "in_flight");
    for (int attempt = 1; attempt <= 2; ++attempt) {
        auto r = library_mutations::prepare_owned(c, account, m("remove", "child", std::nullopt, {{"d2", std::nullopt}}), me());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Import writes are still settling; retry after they finish");
        // Each refused attempt raises the generation again, to 2 and then 3. The pause is
        // therefore stored even though no pending record is written and the revision stays 0.
        EXPECT_EQ(scalar(c, "SELECT run_generation FROM zotero_import_jobs WHERE id='job1'"), 1 + attempt);
        EXPECT_EQ(text_of(c, "SELECT status FROM zotero_import_jobs WHERE id='job1'"), "paused");
    }
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM app_meta WHERE key='library_mutation_pending'"), 0);
    EXPECT_EQ(revision(c), 0);
}

TEST_F(MutationTest, DeletingAFileAffectsOnlyItsUploadWork) {
    auto c = open();
    seed(c);
    add_file(c, "file-1", "d2", "primary_pdf", std::nullopt, "att-1");
    // All five operations belong to d2. Deleting its file by the remote id att-1 selects the three
    // that deal with the file and leaves document creation and membership alone.
    for (const char* action : {"oss_upload", "attachment_create", "local_prepare", "item_create", "membership_add"})
        add_operation(c, std::string("op-") + action, action, "d2", "{}");
    auto ops = library_mutations::affected(c, account, m("delete_items", std::nullopt, std::nullopt, {{"att-1", std::nullopt}}));
    ASSERT_TRUE(ops);
    EXPECT_EQ(*ops, (std::vector<std::string>{"op-attachment_create", "op-local_prepare", "op-oss_upload"}));
    auto bad = library_mutations::affected(c, account, m("delete_items", std::nullopt, std::nullopt, {{"zotero-file:x", std::nullopt}}));
    EXPECT_EQ(bad.error(), "Folder membership requires a document ID");
    // Adding d2 to a folder selects nothing, although a membership operation for d2 is queued;
    // that operation's payload names no folder.
    auto none = library_mutations::affected(c, account, m("add", std::nullopt, "F1", {{"d2", "child"}}));
    EXPECT_TRUE(none->empty());
}

// Recovery compares the owner stored in the record with the current owner for that label, and
// finishes the change only once the two differ.
TEST_F(MutationTest, DepartedOwnerRecovery) {
    auto c = open();
    seed(c);
    const std::string label = "departing-tab";
    MutationOwner owner = *query_cache::owner(label);
    auto p = library_mutations::prepare_owned(c, account, m("add", std::nullopt, "F1", {{"d2", std::nullopt}}), owner);
    ASSERT_TRUE(p);
    ASSERT_TRUE(library_mutations::recover_departed_mutations(c, account));
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM app_meta WHERE key='library_mutation_pending'"), 1) << "owner still current";
    // Advancing the label makes the stored owner out of date, which stands for a tab that has gone
    // away. The same recovery call that did nothing before now clears the record.
    ASSERT_TRUE(query_cache::advance_owner(label));
    ASSERT_TRUE(library_mutations::recover_departed_mutations(c, account));
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM app_meta WHERE key='library_mutation_pending'"), 0);
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM item_collections WHERE item_id='d2' AND collection_id='F1'"), 0)
        << "finished as unknown, not applied";

    // A record without owner stays until the next process opens the database.
    exec(c, "INSERT INTO app_meta(key,value,updated_at) VALUES ('library_mutation_pending','{\"token\":\"t\",\"account\":\"acct\",\"request\":{\"kind\":\"add\"},\"operations\":[],\"owner\":null}','now')");
    ASSERT_TRUE(library_mutations::recover_departed_mutations(c, account));
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM app_meta WHERE key='library_mutation_pending'"), 1);
    exec(c, "UPDATE app_meta SET value='{broken' WHERE key='library_mutation_pending'");
    // A record that cannot be parsed is reported as an error. The check looks just for the
    // position in the message, not its full wording.
    auto broken = library_mutations::recover_interrupted_mutation(c, account);
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().find("line 1"), std::string::npos) << broken.error();
}

TEST_F(MutationTest, APreparedChangeLeftByACrashIsFinishedAtTheNextOpen) {
    // The writer prepares a change and dies before finishing it.
    const App child_app = app;
    // The pipe tells the parent when the child has reached the state to be interrupted, so the
    // test needs no guessed delay.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The parent has opened no database yet, and the child opens its own after the fork, because
    // an SQLite connection must not be carried across a fork.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        auto c = account_db::open_account_db(child_app, "acct");
        if (!c) _exit(2);
        (void)c->exec("INSERT OR IGNORE INTO libraries(id,account_id,name,origin,sync_status) VALUES ('__root__','acct','My Library','local','synced')");
        (void)c->exec("INSERT INTO libraries(id,account_id,name,origin,sync_status) VALUES ('F1','acct','F','server','synced')");
        (void)c->exec("INSERT INTO items(id,account_id,library_id,server_id,origin,sync_status) VALUES ('d','acct','__root__','d','server','synced')");
        (void)c->exec("INSERT INTO zotero_import_jobs(id,account_id,source_type,status,task_format,manifest_json) VALUES ('j','acct','zotero','running','zotero-selective-v1','[1]')");
        (void)c->exec("INSERT INTO sync_queue(id,account_id,entity_type,entity_id,action,payload_json,status) VALUES ('op','acct','zotero-selective-v1','d','membership_add','{\"localCollectionId\":\"x\"}','pending')");
        (void)c->exec("INSERT INTO zotero_job_work VALUES ('j','op','d',0)");
        // Deleting d touches the membership operation queued for d, so recovery has import work to
        // settle as well as a record to clear.
        auto p = library_mutations::prepare_owned(*c, "acct", Mutation{"delete_items", {}, {}, {{"d", std::nullopt}}, {}}, {"tab", 0});
        if (!p) _exit(3);
        // Hold an open write as well, so the crash also interrupts a transaction.
        (void)c->exec("BEGIN IMMEDIATE; DELETE FROM items;");
        // The byte is sent after the delete, so the kill arrives while the transaction is still
        // open.
        char b = 'x';
        if (write(fds[1], &b, 1) != 1) _exit(4);
        // pause returns when a signal handler has run, so the loop keeps the process and its
        // transaction in place until it is killed.
        for (;;) pause();
    }
    // With the parent's copy of the write end closed, a child that exits early hangs up the pipe
    // and poll returns at once instead of waiting 20 seconds.
    close(fds[1]);
    pollfd pf{fds[0], POLLIN, 0};
    ASSERT_EQ(poll(&pf, 1, 20'000), 1);
    // SIGKILL cannot be caught, so no destructor, rollback or finish runs in the child.
    kill(pid, SIGKILL);
    int status = 0;
    // Waiting here ensures that the child is gone and its file locks are released before the
    // database is opened again.
    waitpid(pid, &status, 0);
    close(fds[0]);

    // The test calls no recovery function itself; opening the account database is what finishes
    // the change left behind.
    auto c = account_db::open_account_db(app, account);
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(scalar(*c, "SELECT COUNT(*) FROM app_meta WHERE key='library_mutation_pending'"), 0);
    EXPECT_EQ(revision(*c), 2) << "prepare and the recovery finish";
    EXPECT_EQ(scalar(*c, "SELECT COUNT(*) FROM items"), 1) << "the uncommitted delete is gone; unknown does not apply";
    // The recovery settles import work the same way as an explicit finish with "unknown": the
    // operation fails and its job is interrupted.
    EXPECT_EQ(text_of(*c, "SELECT status FROM sync_queue WHERE id='op'"), "failed");
    EXPECT_EQ(text_of(*c, "SELECT status FROM zotero_import_jobs WHERE id='j'"), "interrupted");
}

}  // namespace
}  // namespace desktop::library
