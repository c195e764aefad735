/*
 * Exercises three parts of the local library cache against a real account database: evicting
 * cached cloud items, storing a fetched scope, and merging the server's folder tree. Tests put
 * rows in place with the fixture helpers or raw SQL, call the library, then check both the
 * returned value and the rows left behind. The cache revision ties the parts together: a caller
 * passes the revision it expects, a mismatch comes back as a successful result that was not
 * applied, and an accepted change moves the counter up by one. Refused input is different, since
 * it comes back as an error with a fixed message.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "desktop/library/cloud_cache.hpp"
#include "desktop/library/collection_tree.hpp"
#include "desktop/library/library_mutations.hpp"
#include "desktop/library/meta.hpp"
#include "fixture.hpp"

namespace desktop::library {
namespace {

using testing::exec;
using testing::scalar;
using testing::StoreTest;
using testing::text_of;

// Reads the counter that the reconcile and store calls compare with the revision their caller
// expects.
std::int64_t revision(db::Connection& c) { return *library_mutations::cache_revision(c); }

// Keeps the order of the candidates, so comparisons against a literal list also pin the order in
// which the library returns them.
std::vector<std::string> local_ids(const std::vector<cloud_cache::Candidate>& cs) {
    std::vector<std::string> out;
    for (auto& c : cs) out.push_back(c.local_item_id);
    return out;
}

// ---- cloud cache ----

class CloudCacheTest : public StoreTest {
protected:
    // Builds folder F with seven server items. p1 and p2 have nothing but their membership, while
    // the other five each get one extra reference that must protect them from eviction.
    void seed(db::Connection& c) {
        add_folder(c, "F", "server");
        add_folder(c, "L", "local", "F");       // another local id for the same server folder
        // A server folder already marked deleted, which must resolve like a folder the server does
        // not have.
        add_folder(c, "gone", "server", std::nullopt, "deleted");
        add_folder(c, "loc", "local");
        for (const char* id : {"p1", "p2", "copied", "filed", "unsent", "queued", "work"}) {
            add_item(c, id, kRootFolderId, "server", id);
            add_member(c, id, "F");
        }
        add_item(c, "mine", kRootFolderId, "local", "copied");     // a local copy of "copied"
        add_file(c, "f", "filed");
        // A membership that is still waiting to be sent protects its item, even though the item
        // itself came from the server.
        exec(c, "UPDATE item_collections SET sync_status='pending' WHERE item_id='unsent'");
        // The first key names queued as a whole part after the colon. In the second the same
        // letters are just the tail of a longer word.
        exec(c, "INSERT INTO sync_queue(id,account_id,entity_type,entity_id,action,status,resource_key) VALUES "
                "('q1','acct','x','e','a','pending','doc:queued'),('q2','acct','x','e2','a','pending','docqueued:x')");
        exec(c, "INSERT INTO zotero_job_work VALUES ('j','op','work',0)");
    }
};

TEST_F(CloudCacheTest, ScopesResolveLocalAndServerIds) {
    auto c = open();
    seed(c);
    auto s = cloud_cache::scope(c, account, "F");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->server_library_id, "F");
    // F and L share the server id F, so asking for one of them yields both local ids.
    EXPECT_EQ(s->library_ids, (std::set<std::string>{"F", "L"}));
    EXPECT_FALSE(s->local_only);
    // A deleted server folder, a purely local folder and an unknown id all give a usable scope
    // rather than an error. Such a scope has no candidates and no known items, so nothing can be
    // evicted through it.
    for (const char* local_only : {"gone", "loc", "missing"}) {
        auto l = cloud_cache::scope(c, account, local_only);
        EXPECT_TRUE(l->local_only) << local_only;
        EXPECT_TRUE(cloud_cache::eligible(c, account, *l)->empty());
        EXPECT_TRUE(cloud_cache::known_item_ids(c, account, *l)->empty());
    }
}

TEST_F(CloudCacheTest, OnlyUnreferencedServerCopiesArePureCache) {
    auto c = open();
    seed(c);
    auto s = cloud_cache::scope(c, account, "F");
    auto e = cloud_cache::eligible(c, account, *s);
    ASSERT_TRUE(e) << e.error();
    // Five of the seven members drop out: copied through the local item mine, filed through its
    // file row, unsent through its pending membership, queued through the sync queue and work
    // through the job row.
    EXPECT_EQ(local_ids(*e), (std::vector<std::string>{"p1", "p2"}));
    // An unreadable queue payload protects everything.
    exec(c, "INSERT INTO sync_queue(id,account_id,entity_type,entity_id,action,status,payload_json) VALUES "
            "('bad','acct','x','e3','a','pending','{oops')");
    EXPECT_TRUE(cloud_cache::eligible(c, account, *s)->empty());
}

TEST_F(CloudCacheTest, SnapshotAndReconcile) {
    auto c = open();
    seed(c);
    // Makes p2 a child of p1 in the stored server data. The snapshot below still offers p2 as a
    // candidate but leaves it out of the known item ids.
    exec(c, "UPDATE items SET raw_server_json='{\"parent_item_id\":\"p1\"}' WHERE id='p2'");
    auto snap = cloud_cache::snapshot(c, account, "F");
    ASSERT_TRUE(snap) << snap.error();
    EXPECT_EQ(snap->cache_revision, 0);
    EXPECT_EQ(local_ids(snap->candidates), (std::vector<std::string>{"p1", "p2"}));
    EXPECT_EQ(snap->known_item_ids, (std::vector<std::string>{"copied", "filed", "p1", "queued", "unsent", "work"}));
    auto json = testing::as_ordered(*snap);
    EXPECT_EQ(json.begin().key(), "cacheRevision");

    // Asking to remove a membership from the root is an error, unlike a stale revision, which is
    // reported through the applied flag.
    EXPECT_EQ(cloud_cache::reconcile(c, account, "__root__", 0, {}, {"p1"}).error(),
              "Root scope has no removable folder membership");
    // The stored revision is 0, so 7 does not match. The call still succeeds, which is why a
    // caller has to look at applied and not just at the result.
    auto stale = cloud_cache::reconcile(c, account, "F", 7, {"p1"}, {});
    ASSERT_TRUE(stale);
    EXPECT_FALSE(stale->applied);
    // One id is protected and the other does not exist. Both are skipped without an error, and
    // because nothing was removed the revision stays at 0 although applied is true.
    auto ignored = cloud_cache::reconcile(c, account, "F", 0, {"copied", "nope"}, {});
    ASSERT_TRUE(ignored);
    EXPECT_TRUE(ignored->applied);
    EXPECT_TRUE(ignored->deleted_item_ids.empty());
    EXPECT_EQ(ignored->cache_revision, 0);

    // p1 is in both lists and deletion wins: it is reported as deleted and not again as a removed
    // membership. Both removals together move the revision once, from 0 to 1.
    auto done = cloud_cache::reconcile(c, account, "F", 0, {"p1"}, {"p1", "p2"});
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->applied);
    EXPECT_EQ(done->deleted_item_ids, std::vector<std::string>{"p1"});
    EXPECT_EQ(done->removed_membership_ids, std::vector<std::string>{"p2"});
    EXPECT_EQ(done->cache_revision, 1);
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM items WHERE id='p1'"), 0);
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM item_collections WHERE item_id='p2'"), 0);

    // With this marker set, a snapshot fails outright, while reconcile returns unapplied even
    // though the expected revision 1 is the current one.
    ASSERT_TRUE(meta::set_meta(c, meta_keys::kLibraryMutationPending, "{}"));
    EXPECT_EQ(cloud_cache::snapshot(c, account, "F").error(), "Another library change is still settling");
    EXPECT_FALSE(cloud_cache::reconcile(c, account, "F", 1, {"p2"}, {})->applied);
}

TEST_F(CloudCacheTest, AFolderIdThatIsNotUtf8StillScopesItsMembers) {
    auto c = open();
    seed(c);
    // A second local folder of server folder F whose id holds a byte that is not UTF-8.
    exec(c, "INSERT INTO libraries(id,account_id,server_id,name,origin,sync_status) VALUES "
            "(CAST(X'4cff' AS TEXT),'acct','F','odd','local','synced')");
    // This item belongs to no folder except the one with the odd id, so it can appear among the
    // known ids only if that id's bytes survive the scope lookup unchanged.
    add_item(c, "odd-member", kRootFolderId, "server", "odd-member");
    exec(c, "INSERT INTO item_collections(account_id,item_id,collection_id,sync_status) VALUES "
            "('acct','odd-member',CAST(X'4cff' AS TEXT),'synced')");
    auto snap = cloud_cache::snapshot(c, account, "F");
    ASSERT_TRUE(snap) << snap.error();
    EXPECT_NE(std::find(snap->known_item_ids.begin(), snap->known_item_ids.end(), "odd-member"),
              snap->known_item_ids.end());
    // The gate is still usable afterwards.
    EXPECT_TRUE(query_cache::lock());
}

// ---- scope caching ----

TEST_F(StoreTest, ScopeCachingStoresOnlyAgainstTheCurrentRevision) {
    auto c = open();
    std::vector<LocalLibraryRecord> folders{folder("sf", "server", "sf")};
    std::vector<LocalItemRecord> docs{item("sd", "sf", "server", "sd", "synced")};
    // A snapshot is tied to the revision it was taken at and invalidating moves that revision, so
    // the two requests are refused together.
    EXPECT_EQ(library_mutations::cache_scope_with_snapshot(c, account, 0, folders, docs, query_cache::LibraryQuerySnapshot{}, true).error(),
              "Cannot save and invalidate query snapshots together");
    auto stored = library_mutations::cache_scope_with_snapshot(c, account, 0, folders, docs, std::nullopt, false);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_TRUE(*stored);
    EXPECT_EQ(revision(c), 0);
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM items WHERE id='sd'"), 1);

    // Invalidating moves the revision from 0 to 1 even with no folders or documents to store.
    auto invalidating = library_mutations::cache_scope_with_snapshot(c, account, 0, {}, {}, std::nullopt, true);
    EXPECT_TRUE(*invalidating);
    EXPECT_EQ(revision(c), 1);
    // Revision 0 was valid a moment ago but is stale now, so the call returns false and the folder
    // is not written.
    auto stale = library_mutations::cache_scope_with_snapshot(c, account, 0, {folder("other")}, {}, std::nullopt, false);
    EXPECT_FALSE(*stale);
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM libraries WHERE id='other'"), 0);

    query_cache::LibraryQuerySnapshot snap;
    // The key is a JSON array of account, scope id and paging, serialised to text.
    snap.query_key = nlohmann::json::array({"acct", "sf", {{"page", 1}, {"page_size", 1}}}).dump();
    snap.fetched_at = now_millis();
    snap.cache_revision = 0;  // not the expected revision
    snap.payload = nlohmann::json::parse(R"({"total":0,"page":1,"page_size":1,"items":[]})");
    auto wrong_rev = library_mutations::cache_scope_with_snapshot(c, account, 1, {folder("other")}, {}, snap, false);
    EXPECT_FALSE(*wrong_rev);
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM libraries WHERE id='other'"), 0) << "upserts are discarded too";
    // With the snapshot's revision equal to the expected one, the same call stores the folder and
    // the snapshot together.
    snap.cache_revision = 1;
    EXPECT_TRUE(*library_mutations::cache_scope_with_snapshot(c, account, 1, {folder("other")}, {}, snap, false));
    EXPECT_TRUE(query_cache::get(c, account, snap.query_key)->has_value());

    {
        // The gate is held just for this block, so it is released before the store call that
        // follows.
        auto gate = query_cache::lock();
        ASSERT_TRUE((*gate)->begin_owned(c, account, "tok", *query_cache::owner("scope-tab")));
    }
    EXPECT_FALSE(*library_mutations::cache_scope_with_snapshot(c, account, 2, {}, {}, std::nullopt, false));
}

// ---- folder tree ----

class TreeTest : public StoreTest {
protected:
    // Builds a folder as the server would send it, already synced. The default name is the id with
    // a prefix, so server("A") is called "S A".
    static LocalLibraryRecord server(std::string id, std::optional<std::string> parent = std::nullopt, std::string name = "") {
        auto r = folder(id, "server", std::nullopt, "synced", std::move(parent));
        r.name = name.empty() ? "S " + r.id : name;
        return r;
    }
    // A negative revision stands for the current one, so a test passes a number only when it wants
    // a mismatch.
    Result<collection_tree::ReconciledTree> run(db::Connection& c, std::vector<LocalLibraryRecord> tree, std::int64_t rev = -1) {
        return collection_tree::reconcile(c, account, rev < 0 ? revision(c) : rev, tree);
    }
};

TEST_F(TreeTest, ValidationAndSkipping) {
    auto c = open();
    // The tree is invalid too, since it contains the root, yet the call succeeds unapplied. The
    // revision is therefore compared before the tree is validated.
    auto stale = run(c, {server("__root__")}, 5);
    ASSERT_TRUE(stale);
    EXPECT_FALSE(stale->applied);
    EXPECT_FALSE(stale->changed);
    EXPECT_TRUE(stale->unavailable_library_ids.empty());

    auto other_account = server("x");
    other_account.account_id = "someone";
    auto mismatched = server("y");
    mismatched.server_id = "z";
    auto pending = server("p");
    pending.sync_status = "pending";
    struct Case { std::vector<LocalLibraryRecord> tree; const char* error; };
    // The first five trees break the identity rules: the root itself, a foreign account, a server
    // id that differs from the id, an unsynced status and a duplicate id. The next two break the
    // structure, with a and b as each other's parent and then a parent absent from the tree.
    for (const auto& k : std::vector<Case>{
             {{server("__root__")}, "Invalid authoritative collection tree identity"},
             {{other_account}, "Invalid authoritative collection tree identity"},
             {{mismatched}, "Invalid authoritative collection tree identity"},
             {{pending}, "Invalid authoritative collection tree identity"},
             {{server("a"), server("a")}, "Invalid authoritative collection tree identity"},
             {{server("a", "b"), server("b", "a")}, "Collection tree contains a cycle"},
             {{server("a", "missing")}, "Collection tree is incomplete: missing parent"},
             {{server("L1")}, "Collection tree ID conflicts with an existing local/account folder"}}) {
        // The conflict needs a folder that already exists under the incoming id, so it is added
        // just before the last case.
        if (k.error == std::string("Collection tree ID conflicts with an existing local/account folder")) add_folder(c, "L1");
        auto r = run(c, k.tree);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), k.error);
    }
    // None of the rejected trees moved the revision.
    EXPECT_EQ(revision(c), 0);
}

TEST_F(TreeTest, MergesAddsRenamesAndKeepsLocalEdits) {
    auto c = open();
    add_folder(c, "up", "local", "S-up");          // uploaded local folder
    add_folder(c, "edit", "server", std::nullopt, "pending");
    auto r = run(c, {server("A"), server("B", "A"), server("S-up", "A", "Server name"), server("edit", std::nullopt, "Renamed")});
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->applied);
    EXPECT_TRUE(r->changed);
    EXPECT_EQ(r->cache_revision, 1);
    EXPECT_EQ(text_of(c, "SELECT parent_id||' '||server_id FROM libraries WHERE id='B'"), "A B");
    // The uploaded folder ends up as two rows: a new server row under the server id, and the local
    // row, which keeps its id and origin but takes the server's name and parent.
    EXPECT_EQ(text_of(c, "SELECT group_concat(id||':'||name||':'||parent_id||':'||origin, ' ') FROM (SELECT * FROM libraries WHERE server_id='S-up' OR id='S-up' ORDER BY id)"),
              "S-up:Server name:A:server up:Server name:A:local");
    EXPECT_EQ(text_of(c, "SELECT name FROM libraries WHERE id='edit'"), "Folder edit") << "local changes win";

    // The incoming name for edit still differs from the stored one, but a difference held back by
    // a pending edit does not count as a change, so the revision stays at 1.
    auto same = run(c, {server("A"), server("B", "A"), server("S-up", "A", "Server name"), server("edit", std::nullopt, "Renamed")});
    ASSERT_TRUE(same);
    EXPECT_FALSE(same->changed);
    EXPECT_EQ(same->cache_revision, 1);
}

TEST_F(TreeTest, DepartedFoldersAreReportedAndDeletedWhenNothingRefersToThem) {
    auto c = open();
    // After the setup below, keep-ref is named in a queue payload, keep-doc holds a local document
    // and parent has keep-doc as its child. leaf has nothing, and cache-only holds just a cached
    // server item.
    for (const char* id : {"keep-ref", "keep-doc", "parent", "leaf", "cache-only"}) add_folder(c, id, "server");
    exec(c, "UPDATE libraries SET parent_id='parent' WHERE id='keep-doc'");
    add_item(c, "doc", "keep-doc", "local");
    add_item(c, "cached", kRootFolderId, "server", "cached");
    add_member(c, "cached", "cache-only");
    exec(c, "INSERT INTO sync_queue(id,account_id,entity_type,entity_id,action,status,payload_json) VALUES "
            "('q','acct','x','e','a','pending','{\"target\":\"folder:keep-ref\"}')");
    // An empty tree means that all five server folders have departed. All are reported, but just
    // leaf and cache-only are deleted.
    auto r = run(c, {});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->unavailable_library_ids,
              (std::vector<std::string>{"cache-only", "keep-doc", "keep-ref", "leaf", "parent"}));
    EXPECT_TRUE(r->changed);
    std::string left = text_of(c, "SELECT group_concat(id) FROM (SELECT id FROM libraries WHERE id!='__root__' ORDER BY id)");
    EXPECT_EQ(left, "keep-doc,keep-ref,parent") << "a folder holding a document keeps its departed parent";
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM item_collections"), 0) << "pure cache membership removed with its folder";

    // An unreadable queue row blocks every deletion but still reports.
    exec(c, "INSERT INTO sync_queue(id,account_id,entity_type,entity_id,action,status,payload_json) VALUES "
            "('bad','acct','x','e','a','pending','nope')");
    // Without the document nothing holds keep-doc or its parent any more, so their survival below
    // is due to the unreadable row.
    exec(c, "DELETE FROM items WHERE id='doc'");
    auto blocked = run(c, {});
    ASSERT_TRUE(blocked);
    EXPECT_EQ(blocked->unavailable_library_ids, (std::vector<std::string>{"keep-doc", "keep-ref", "parent"}));
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM libraries WHERE id!='__root__'"), 3);
    // An id matches a whole part between colons: b is found in "a:b:c" but not in "ab:c".
    EXPECT_TRUE(collection_tree::referenced({"a:b:c"}, "b"));
    EXPECT_FALSE(collection_tree::referenced({"ab:c"}, "b"));
}

TEST_F(TreeTest, ASnapshotOfADepartedScopeCountsAsAChange) {
    auto c = open();
    add_folder(c, "gone", "server");
    add_item(c, "d", "gone", "local");  // keeps the folder
    query_cache::LibraryQuerySnapshot snap;
    // The key names gone as its scope, which links this cached page to the folder about to depart.
    snap.query_key = nlohmann::json::array({"acct", "gone", {{"page", 1}, {"page_size", 1}}}).dump();
    snap.fetched_at = now_millis();
    snap.payload = nlohmann::json::parse(R"({"total":0,"page":1,"page_size":1,"items":[]})");
    ASSERT_TRUE(*library_mutations::cache_scope_with_snapshot(c, account, 0, {}, {}, snap, false));
    auto r = run(c, {});
    ASSERT_TRUE(r);
    // The document keeps the folder in place, so the cached page of the departed scope is what
    // makes this a change and moves the revision to 1.
    EXPECT_TRUE(r->changed);
    EXPECT_EQ(r->cache_revision, 1);
    EXPECT_EQ(r->unavailable_library_ids, std::vector<std::string>{"gone"});
}

}  // namespace
}  // namespace desktop::library
