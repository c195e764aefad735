/*
 * Exercises three layers that decide whether a cached library page may be shown: a revision
 * counter kept in app_meta, a process-wide gate that records which document holds which mutation
 * token, and the cached pages themselves, stored as one JSON list per account. Beginning and
 * ending a mutation each move the revision on, and a page is served only while its own revision
 * equals the current one. Documents are named by a label and a generation, and owners from older
 * generations count as departed. The gate tests hold the lock and call its methods directly, while
 * SnapshotTest adds helpers that build valid pages and store them under the lock.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include <thread>

#include "desktop/library/meta.hpp"
#include "desktop/library/query_cache.hpp"
#include "fixture.hpp"

namespace desktop::library {
namespace {

using query_cache::LibraryQuerySnapshot;
using query_cache::MutationOwner;
using testing::exec;
using testing::scalar;
using testing::StoreTest;
using testing::text_of;

// Answers -1 after recording a failure. No stored revision can read as that, since negative values
// are refused.
std::int64_t revision(db::Connection& c) {
    auto r = library_mutations::cache_revision(c);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : -1;
}

TEST_F(StoreTest, RevisionParsingAndAdvancing) {
    auto c = open();
    // A fresh account starts at 0 without the test storing anything.
    EXPECT_EQ(revision(c), 0);
    struct Case {
        const char* stored;
        std::optional<std::int64_t> value;
        const char* error;
    };
    // "-1" is a well-formed number that is then refused for its sign, so its message differs from
    // that of "abc". The last entry has twenty digits and is beyond a 64-bit integer, which holds
    // nineteen.
    for (const Case& k : std::vector<Case>{{"+7", 7, ""},
                                           {"12", 12, ""},
                                           {"-1", std::nullopt, "Invalid library cache revision"},
                                           {"abc", std::nullopt, "invalid digit found in string"},
                                           {"", std::nullopt, "cannot parse integer from empty string"},
                                           {"99999999999999999999", std::nullopt, "number too large to fit in target type"}}) {
        // set_meta stores the text unchecked, so bad values surface when the revision is read.
        ASSERT_TRUE(meta::set_meta(c, meta_keys::kLibraryCacheRevision, k.stored));
        auto r = library_mutations::cache_revision(c);
        if (k.value) {
            ASSERT_TRUE(r) << k.stored;
            EXPECT_EQ(*r, *k.value);
        } else {
            ASSERT_FALSE(r) << k.stored;
            EXPECT_EQ(r.error(), k.error);
        }
    }
    // This is the largest signed 64-bit value. Adding one has no valid result, so the advance must
    // fail and leave the stored text as it was.
    ASSERT_TRUE(meta::set_meta(c, meta_keys::kLibraryCacheRevision, "9223372036854775807"));
    auto over = library_mutations::advance_cache_revision(c);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "Library cache revision overflow");
    EXPECT_EQ(text_of(c, "SELECT value FROM app_meta WHERE key='library_cache_revision'"), "9223372036854775807");
}

TEST_F(StoreTest, AnEmptyViewBindsTheEmptyTextNotNull) {
    auto c = open();
    auto s = c.prepare("SELECT typeof(?1) || ':' || length(?1)");
    ASSERT_TRUE(s);
    // A default string_view has a null data pointer, and SQLite binds NULL when given a null text
    // pointer. The concatenation would then be NULL as a whole, instead of type "text", a colon
    // and length 0.
    ASSERT_TRUE(s->bind(1, std::string_view{}));
    ASSERT_TRUE(*s->step());
    EXPECT_EQ(*s->text(0), "text:0");
}

TEST_F(StoreTest, SetMetaReplacesValueAndStamp) {
    auto c = open();
    ASSERT_TRUE(meta::set_meta(c, "k", "one"));
    // Plants a stamp that no clock would produce. Comparing two real stamps could fail when both
    // writes fall in the same instant.
    exec(c, "UPDATE app_meta SET updated_at='old' WHERE key='k'");
    ASSERT_TRUE(meta::set_meta(c, "k", "two"));
    EXPECT_EQ(text_of(c, "SELECT value FROM app_meta WHERE key='k'"), "two");
    EXPECT_NE(text_of(c, "SELECT updated_at FROM app_meta WHERE key='k'"), "old");
    auto missing = meta::get_meta(c, "nope");
    // An absent key is a success holding no value, so callers must check both levels.
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());
}

TEST_F(StoreTest, InvalidationRolledBackLeavesRevisionAndSnapshots) {
    auto c = open();
    // Plants a list for the invalidation to delete. The key is the one spelled out in the SQL
    // below.
    ASSERT_TRUE(meta::set_meta(c, query_cache::key(account), "[]"));
    {
        // Nothing commits this transaction, so leaving the braces undoes both effects of the
        // invalidation, the new revision and the deleted list. A cache that lost just one of them
        // could serve pages for the wrong state.
        auto tx = db::Transaction::begin(c, db::Begin::Immediate);
        ASSERT_TRUE(tx);
        auto r = query_cache::invalidate_in_transaction(c, account);
        ASSERT_TRUE(r);
        // The caller sees the new number, 0 + 1, before anything is committed.
        EXPECT_EQ(*r, 1);
    }  // rolled back
    EXPECT_EQ(revision(c), 0);
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM app_meta WHERE key='library_query_snapshots:acct'"), 1);
    auto r = query_cache::invalidate(c, account);
    ASSERT_TRUE(r);
    // The answer is 1 again, because the rollback gave that number back.
    EXPECT_EQ(*r, 1);
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM app_meta WHERE key='library_query_snapshots:acct'"), 0);
}

// ---- owners and tokens ----

TEST_F(StoreTest, DocumentGenerations) {
    const std::string label = "gen-test-" + std::to_string(::getpid());
    // A label seen for the first time is at generation 0 without being registered.
    EXPECT_EQ(query_cache::owner(label)->generation, 0u);
    for (std::uint64_t g = 0; g < 3; ++g) {
        // Returns the owner left behind, not the new one: three calls answer 0, 1 and 2 and leave
        // generation 3 current.
        auto departed = query_cache::advance_owner(label);
        ASSERT_TRUE(departed);
        EXPECT_EQ(departed->generation, g);
    }
    EXPECT_EQ(query_cache::owner(label)->generation, 3u);
    EXPECT_TRUE(query_cache::ensure_current({label, 3}));
    EXPECT_EQ(query_cache::ensure_current({label, 2}).error(), "Library mutation document changed");
    // A blank label is refused even at generation 0, which would be current for any other unseen
    // label.
    EXPECT_EQ(query_cache::ensure_current({"   ", 0}).error(), "Library mutation document changed");
    {
        // The braces release the registry before advance_owner needs it.
        auto d = query_cache::documents();
        (**d)[label + "-max"] = UINT64_MAX;
    }
    // One step past the largest value would wrap to 0 and make the oldest owner current again, so
    // the advance is refused and the generation stays put.
    auto overflow = query_cache::advance_owner(label + "-max");
    ASSERT_FALSE(overflow);
    EXPECT_EQ(overflow.error(), "Document generation overflow");
    EXPECT_EQ(query_cache::owner(label + "-max")->generation, UINT64_MAX);
}

TEST_F(StoreTest, BeginAndEndOwnedMutations) {
    auto c = open();
    // Neither label has been advanced, so generation 0 is current for both.
    const MutationOwner me{"tab-a", 0};
    const MutationOwner other{"tab-b", 0};
    // The lock stays held to the end of the test, and the begin and end calls are methods of what
    // it guards.
    auto gate = query_cache::lock();
    ASSERT_TRUE(gate);
    auto first = (*gate)->begin_owned(c, account, "t1", me);
    ASSERT_TRUE(first) << first.error();
    // Opening a new token invalidates, taking the revision from 0 to 1.
    EXPECT_EQ(*first, 1);
    auto again = (*gate)->begin_owned(c, account, "t1", me);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 1) << "a repeated begin does not invalidate";
    // The token already belongs to tab-a, so another document can neither join it here nor end it
    // further down.
    EXPECT_EQ((*gate)->begin_owned(c, account, "t1", other).error(), "Library mutation owner does not match");
    EXPECT_EQ((*gate)->begin_owned(c, " ", "t2", me).error(), "Account and mutation token are required");
    EXPECT_EQ((*gate)->begin_owned(c, account, "", me).error(), "Account and mutation token are required");
    EXPECT_TRUE((*gate)->has_open_tokens(account));

    EXPECT_EQ((*gate)->end_owned(c, account, "t1", other).error(), "Library mutation owner does not match");
    // With a current owner, a token that was never opened gets the same answer as one that belongs
    // to somebody else.
    EXPECT_EQ((*gate)->end_owned(c, account, "unknown", me).error(), "Library mutation owner does not match");
    auto end = (*gate)->end_owned(c, account, "t1", me);
    ASSERT_TRUE(end);
    // Ending invalidates once more, 1 to 2, so a page fetched while the mutation was open does not
    // count as current afterwards.
    EXPECT_EQ(*end, 2);
    EXPECT_FALSE((*gate)->has_open_tokens(account));
}

TEST_F(StoreTest, DepartedOwnersAreRetiredUpToTheirGeneration) {
    auto c = open();
    const std::string label = "departing";
    auto gate = query_cache::lock();
    ASSERT_TRUE(gate);
    // Tokens opened at generations 0..5 of the same document.
    for (std::uint64_t g = 0; g <= 5; ++g) {
        // Advancing before each begin except the first keeps the owner current when it opens its
        // token: for g = 1 the label moves from 0 to 1, then tok1 is opened.
        if (g > 0) ASSERT_TRUE(query_cache::advance_owner(label));
        ASSERT_TRUE((*gate)->begin_owned(c, account, "tok" + std::to_string(g), {label, g}));
    }
    // An owner at generation 4 stands for all its earlier generations too. Five tokens match, yet
    // the account is listed once.
    EXPECT_EQ((*gate)->departed_accounts({label, 4}), std::vector<std::string>{account});
    EXPECT_TRUE((*gate)->departed_accounts({"someone-else", 9}).empty());
    // Takes no owner: it compares the open tokens with the registry, where generation 5 is
    // current.
    auto departed = (*gate)->departed_owners(account);
    ASSERT_TRUE(departed);
    EXPECT_EQ(departed->size(), 5u);  // generations 0..4 are no longer current
    std::int64_t before = revision(c);
    ASSERT_TRUE((*gate)->retire_owner(c, account, {label, 4}));
    // Five tokens are retired with one invalidation, so the revision moves by one and not by five.
    EXPECT_EQ(revision(c), before + 1);
    // Generation 5 stays open; ending a retired token with its departed owner answers the revision.
    EXPECT_TRUE((*gate)->has_open_tokens(account));
    // tok2 is already gone, but its owner has departed, so a late end is a harmless repeat: it
    // succeeds and does not move the revision.
    auto late = (*gate)->end_owned(c, account, "tok2", {label, 2});
    ASSERT_TRUE(late);
    EXPECT_EQ(*late, before + 1);
    ASSERT_TRUE((*gate)->end_owned(c, account, "tok5", {label, 5}));
    EXPECT_FALSE((*gate)->has_open_tokens(account));
    // fail_end_owned: a departed owner succeeds, a current owner of an unknown token does not.
    EXPECT_TRUE((*gate)->fail_end_owned(account, "tok1", {label, 1}));
    // Generation 5 is still current, so here a missing token is an error.
    EXPECT_EQ((*gate)->fail_end_owned(account, "none", {label, 5}).error(), "Library mutation owner does not match");
}

TEST_F(StoreTest, EndStillRetiresWhenInvalidationFails) {
    auto c = open();
    auto gate = query_cache::lock();
    ASSERT_TRUE(gate);
    ASSERT_TRUE((*gate)->begin_owned(c, account, "t", {"w", 0}));
    // Planted after the begin, which needs a readable revision, so that the invalidation inside
    // end_owned is the step that fails.
    ASSERT_TRUE(meta::set_meta(c, meta_keys::kLibraryCacheRevision, "-3"));
    auto end = (*gate)->end_owned(c, account, "t", {"w", 0});
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error(), "Invalid library cache revision");
    // The token goes even though the call reports an error. Left behind, it would keep the account
    // marked as having an open mutation.
    EXPECT_FALSE((*gate)->has_open_tokens(account));
}

// Poisoning is process-wide and permanent, so each case runs in a child process of its own.
TEST(GatePoison, EveryLaterUseFails) {
    EXPECT_EXIT(
        {
            query_cache::poison_gate_for_test();
            bool ok = true;
            for (int i = 0; i < 2; ++i) {
                // The second round shows that a failed attempt to lock does not clear the poisoned
                // state. The child reports through its exit code, since gtest failures recorded
                // there do not reach the parent.
                auto g = query_cache::lock();
                ok = ok && !g && g.error() == "poisoned lock: another task failed inside";
            }
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(GatePoison, AHolderLeavingByExceptionPoisons) {
    EXPECT_EXIT(
        {
            try {
                auto g = query_cache::documents();
                // Exit code 2 tells a lock that could not be taken apart from a wrong message
                // afterwards, which gives 1.
                if (!g) std::exit(2);
                // Must be thrown while g is alive: unwinding destroys the holder, and that is what
                // poisons. Leaving a scope normally, as DocumentGenerations does, keeps the
                // registry usable.
                throw std::runtime_error("fault inside");
            } catch (const std::runtime_error&) {
            }
            std::exit(query_cache::owner("x").error() == "poisoned lock: another task failed inside" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---- query snapshots ----

class SnapshotTest : public StoreTest {
protected:
    // A key is the compact JSON text of account, scope and paging, for example
    // ["acct","__root__",{"page":1,"page_size":3}].
    static std::string query_key(const std::string& acct = "acct", const std::string& scope = "__root__", int page = 1,
                                 int size = 3) {
        return nlohmann::json::array({acct, scope, {{"page", page}, {"page_size", size}}}).dump();
    }
    // Builds a page that passes every check: its page and page_size agree with the default key. A
    // test that passes a key for another page must change payload["page"] as well.
    static LibraryQuerySnapshot snap(std::int64_t fetched_at, std::int64_t rev = 0, std::string key = query_key()) {
        LibraryQuerySnapshot s;
        s.query_key = std::move(key);
        s.fetched_at = fetched_at;
        s.cache_revision = rev;
        s.payload = {{"total", 10}, {"page", 1}, {"page_size", 3}, {"items", nlohmann::json::array({{{"id", "a"}}})}};
        return s;
    }
    // Takes the gate before the transaction, and the locals unwind in reverse, so the transaction
    // closes before the gate opens. An error leaves it uncommitted; a refusal, which is a false
    // value, still commits. The now argument lets the caller fix the clock.
    Result<bool> put(db::Connection& c, const LibraryQuerySnapshot& s, std::int64_t now) {
        auto gate = query_cache::lock();
        if (!gate) return std::unexpected(gate.error());
        auto tx = db::Transaction::begin(c, db::Begin::Immediate);
        auto r = query_cache::put(c, account, s, now);
        if (r) (void)tx->commit();
        return r;
    }
};

TEST_F(SnapshotTest, ValidityRules) {
    // A fixed time, handed to valid() with each call, makes the age limits testable to the
    // millisecond.
    const std::int64_t now = 1'700'000'000'000;
    const std::string k = query_key();
    auto base = snap(now - 1000);
    EXPECT_TRUE(query_cache::valid(base, account, k, 0, now));
    struct Case {
        const char* what;
        std::function<void(LibraryQuerySnapshot&)> change;
        bool valid;
    };
    // Each case alters the valid base in one respect. The age limit is 86,400,000 ms inclusive. A
    // total of 10 at 3 per page needs 4 pages, as three hold only 9, while an empty result may
    // claim 0 or 1. Paging numbers must be JSON integers, so 3.0 is refused although it equals 3.
    // Item ids are checked at every depth, and null children count as none.
    std::vector<Case> cases = {
        {"exactly 24 h old", [&](auto& s) { s.fetched_at = now - 86'400'000; }, true},
        {"24 h and 1 ms", [&](auto& s) { s.fetched_at = now - 86'400'001; }, false},
        {"fetchedAt 0", [](auto& s) { s.fetched_at = 0; }, false},
        {"1 ms in the future", [&](auto& s) { s.fetched_at = now + 1; }, false},
        {"version 2", [](auto& s) { s.version = 2; }, false},
        {"other revision", [](auto& s) { s.cache_revision = 1; }, false},
        {"total 0, total_pages 0", [](auto& s) { s.payload["total"] = 0; s.payload["total_pages"] = 0; }, true},
        {"total 0, total_pages 1", [](auto& s) { s.payload["total"] = 0; s.payload["total_pages"] = 1; }, true},
        {"total 0, total_pages 2", [](auto& s) { s.payload["total"] = 0; s.payload["total_pages"] = 2; }, false},
        {"total 10 size 3 needs 4", [](auto& s) { s.payload["total_pages"] = 4; }, true},
        {"total 10 size 3 not 3", [](auto& s) { s.payload["total_pages"] = 3; }, false},
        {"page_size 3.0", [](auto& s) { s.payload["page_size"] = 3.0; }, false},
        {"negative total", [](auto& s) { s.payload["total"] = -1; }, false},
        {"page differs", [](auto& s) { s.payload["page"] = 2; }, false},
        {"page 1.0", [](auto& s) { s.payload["page"] = 1.0; }, false},
        {"blank item id", [](auto& s) { s.payload["items"] = nlohmann::json::array({{{"id", "  "}}}); }, false},
        {"nested child without id",
         [](auto& s) { s.payload["items"] = nlohmann::json::array({{{"id", "a"}, {"children", {{{"x", 1}}}}}}); }, false},
        {"null children", [](auto& s) { s.payload["items"] = nlohmann::json::array({{{"id", "a"}, {"children", nullptr}}}); }, true},
    };
    for (const auto& k2 : cases) {
        // A fresh copy per case keeps one change from leaking into the next.
        auto s = base;
        k2.change(s);
        EXPECT_EQ(query_cache::valid(s, account, k, 0, now), k2.valid) << k2.what;
    }
    // The same text serves as the page's key and as the requested key, so a mismatch between the
    // two cannot be the reason for refusal. The key itself is at fault: another account, no paging
    // object, or no JSON.
    for (const std::string& key : {query_key("other"), std::string("[\"acct\",\"__root__\"]"), std::string("not json")}) {
        auto s = snap(now - 1, 0, key);
        EXPECT_FALSE(query_cache::valid(s, account, key, 0, now)) << key;
    }
}

TEST_F(SnapshotTest, PutKeepsNewestFiftyAndGetServesOnlyCurrentPages) {
    auto c = open();
    // Uses the real clock, because get() takes no time argument and judges the page's age itself.
    const std::int64_t now = now_millis();
    // The inner value says whether the page was stored. An unsuccessful call would have none to
    // read.
    ASSERT_TRUE(*put(c, snap(now - 10), now));
    auto older = put(c, snap(now - 20), now);
    ASSERT_TRUE(older);
    EXPECT_FALSE(*older) << "an older page loses to a valid newer one";
    ASSERT_TRUE(*put(c, snap(now - 10), now)) << "an equal fetchedAt replaces";

    auto got = query_cache::get(c, account, query_key());
    ASSERT_TRUE(got);
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->fetched_at, now - 10);

    // 50 more distinct pages: the oldest entries fall out.
    for (int p = 2; p <= 51; ++p) {
        auto s = snap(now - 1000 + p, 0, query_key("acct", "__root__", p));
        // Must follow the key, or the page would be refused as invalid.
        s.payload["page"] = p;
        ASSERT_TRUE(*put(c, s, now));
    }
    auto list = query_cache::pages(c, account);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 50u);
    // A page older than all 50 is dropped at once, yet reported as stored.
    auto oldest = snap(now - 5000, 0, query_key("acct", "__root__", 99));
    oldest.payload["page"] = 99;
    // True therefore means that the page was accepted, not that it can be read back.
    ASSERT_TRUE(*put(c, oldest, now));
    list = query_cache::pages(c, account);
    for (const auto& s : *list) EXPECT_NE(s.fetched_at, now - 5000);

    // Any library write makes every stored page unusable.
    {
        auto gate = query_cache::lock();
        ASSERT_TRUE(query_cache::invalidate(c, account));
    }
    got = query_cache::get(c, account, query_key());
    ASSERT_TRUE(got);
    // The miss is an empty value and not an error.
    EXPECT_FALSE(got->has_value());
}

TEST_F(SnapshotTest, StoredJsonKeepsRecordOrderAndSortsPayloadMembers) {
    auto c = open();
    const std::int64_t now = now_millis();
    auto s = snap(now - 1);
    // Added out of alphabetical order on purpose: nlohmann::json keeps object members sorted by
    // name, while the surrounding record keeps its field order.
    s.payload["zeta"] = 1;
    s.payload["alpha"] = {{"b", 1}, {"a", 2}};
    ASSERT_TRUE(*put(c, s, now));
    std::string stored = text_of(c, "SELECT value FROM app_meta WHERE key='library_query_snapshots:acct'");
    // Position 1, because position 0 is the bracket that opens the list.
    EXPECT_EQ(stored.find("{\"version\":1,\"queryKey\":"), 1u) << stored;
    EXPECT_NE(stored.find("\"payload\":{\"alpha\":{\"a\":2,\"b\":1},\"items\""), std::string::npos) << stored;
    // A damaged list reads as empty.
    ASSERT_TRUE(meta::set_meta(c, query_cache::key(account), "[{\"version\":1}]"));
    // One entry without its required fields is enough to empty the list, and the read still
    // succeeds.
    EXPECT_TRUE(query_cache::pages(c, account)->empty());
}

TEST_F(SnapshotTest, PatchStatuses) {
    auto c = open();
    const std::int64_t now = now_millis();
    auto s = snap(now - 1);
    // Item b appears twice, directly under a and again under c, so a patch has to reach both
    // copies.
    s.payload["items"] = nlohmann::json::parse(
        R"([{"id":"a","status":"new","children":[{"id":"b"},{"id":"c","children":[{"id":"b"}]}]}])");
    ASSERT_TRUE(*put(c, s, now));

    // Wraps one patch in the list that the call expects.
    auto p = [](nlohmann::json j) { return std::vector<nlohmann::json>{std::move(j)}; };
    EXPECT_EQ(query_cache::patch_statuses(c, " ", 0, {}, false).error(), "Account is required");
    EXPECT_EQ(query_cache::patch_statuses(c, account, 0, p({{"id", " "}}), false).error(), "Invalid status item ID");
    // Two patches for one id are refused even though the first carries no field to apply.
    EXPECT_EQ(query_cache::patch_statuses(c, account, 0, {{{"id", "a"}}, {{"id", "a"}, {"status", "x"}}}, false).error(),
              "Duplicate status item ID");
    // indexed takes a boolean, so the text "yes" is refused and the field is named in the message.
    EXPECT_EQ(query_cache::patch_statuses(c, account, 0, p({{"id", "a"}, {"indexed", "yes"}}), false).error(),
              "Invalid status field: indexed");

    // Only an id: nothing to do, current revision.
    auto none = query_cache::patch_statuses(c, account, 0, p({{"id", "a"}}), false);
    ASSERT_TRUE(none);
    // The answer has two layers: an error for bad input, then an empty value for a stale
    // expectation. The number inside is the revision after the call.
    EXPECT_EQ(**none, 0);
    // Same status: no change, unless forced.
    auto same = query_cache::patch_statuses(c, account, 0, p({{"id", "a"}, {"status", "new"}}), false);
    EXPECT_EQ(**same, 0);
    // Stale expectation: refused.
    auto stale = query_cache::patch_statuses(c, account, 5, p({{"id", "b"}, {"indexed", true}}), false);
    ASSERT_TRUE(stale);
    EXPECT_FALSE(stale->has_value());
    // A real change patches every item with that id at any depth and moves the revision.
    auto changed = query_cache::patch_statuses(
        c, account, 0, p(nlohmann::json::parse(R"({"id":"b","indexed":true,"status_message":null})")), false);
    ASSERT_TRUE(changed);
    // The revision goes from 0 to 1. Unlike an invalidation, this keeps the stored page and
    // restamps it with the new number, so get() below still serves it.
    EXPECT_EQ(**changed, 1);
    auto got = query_cache::get(c, account, query_key());
    ASSERT_TRUE(got && got->has_value());
    const auto& items = (*got)->payload["items"];
    EXPECT_EQ(items[0]["children"][0]["indexed"], true);
    EXPECT_EQ(items[0]["children"][1]["children"][0]["indexed"], true);
    // A null in a patch is written as a null and does not count as a missing field.
    EXPECT_TRUE(items[0]["children"][0]["status_message"].is_null());
    EXPECT_EQ((*got)->cache_revision, 1);
    // Item a already has this status, so only the force flag moves the revision, 1 to 2.
    auto forced = query_cache::patch_statuses(c, account, 1, p({{"id", "a"}, {"status", "new"}}), true);
    EXPECT_EQ(**forced, 2);
    // Forced with patches that carry no field: the revision still moves, and the stored result
    // moves with it; an empty list answers the revision as it is.
    auto forced_bare = query_cache::patch_statuses(c, account, 2, p({{"id", "a"}}), true);
    EXPECT_EQ(**forced_bare, 3);
    EXPECT_EQ((*query_cache::get(c, account, query_key()))->cache_revision, 3);
    EXPECT_EQ(**query_cache::patch_statuses(c, account, 3, {}, true), 3);
}

TEST_F(SnapshotTest, OpenMutationOrPendingChangeHidesPages) {
    auto c = open();
    const std::int64_t now = now_millis();
    ASSERT_TRUE(*put(c, snap(now - 1), now));
    // Marks a library change as pending. The stored page stays in place but is no longer served.
    ASSERT_TRUE(meta::set_meta(c, meta_keys::kLibraryMutationPending, "{}"));
    EXPECT_FALSE(query_cache::get(c, account, query_key())->has_value());
    // Storing is refused too, with false and not with an error.
    auto refused = put(c, snap(now), now);
    EXPECT_FALSE(*refused);
    // Answers whether at least one of the scopes has a stored page. It still finds the page that
    // get() is hiding.
    auto has = [&](std::vector<std::string> scopes) { return *query_cache::has_scope_snapshot(c, account, scopes); };
    EXPECT_TRUE(has({"x", "__root__"}));
    EXPECT_FALSE(has({"other"}));
    // With no scope to match, the answer is no.
    EXPECT_FALSE(has({}));
}

}  // namespace
}  // namespace desktop::library
