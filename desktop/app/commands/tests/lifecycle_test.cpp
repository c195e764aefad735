// The pools, the gate and the owner cleanup as seen from outside: the harness as a child
// process, killed or shut down while work is in flight.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness_process.hpp"

namespace desktop::app::commands {
namespace {

using nlohmann::json;
using testing::HarnessProcess;
using testing::TempDir;

// Starts the harness as a child process and watches how its commands behave when they overlap,
// when a page goes away, when a body throws and when the process ends. Requests that must overlap
// are posted without waiting, and their answers are collected later by id. Lines on the error
// stream tell a test that the child has reached a certain state, so the waits for them must stay
// ahead of the requests that rely on that state.
void add_account(HarnessProcess& h, const std::string& account) {
    json root = {{"id", "__root__"}, {"accountId", account}, {"name", "Library"}, {"origin", "local"},
                 {"syncStatus", "synced"}, {"localVersion", 1}};
    auto a = h.call("upsert_local_libraries", {{"accountId", account}, {"records", {root}}});
    ASSERT_TRUE(a.ok) << a.raw;
}

// Ids run from account-0 to account-(n-1), so a second call for the same account names the same
// rows again.
json items(const std::string& account, int n) {
    json out = json::array();
    for (int i = 0; i < n; ++i) {
        out.push_back({{"id", account + "-" + std::to_string(i)}, {"accountId", account}, {"libraryId", "__root__"},
                       {"title", "A study of " + std::to_string(i)}, {"origin", "server"}, {"syncStatus", "synced"},
                       {"localVersion", 1}, {"isDeleted", false}});
    }
    return out;
}

// Gives order.size() for an id that is not in the list, which the tests read as "not answered
// yet".
std::size_t position(const std::vector<json>& order, int id) {
    return static_cast<std::size_t>(std::find(order.begin(), order.end(), json(id)) - order.begin());
}

TEST(Lifecycle, WritesToTwoAccountsWaitForTheOneGateWhileAReadProceeds) {
    TempDir home;
    HarnessProcess h(home.path());
    add_account(h, "a");
    add_account(h, "b");
    // The gate stays held until the read has answered and both writes are queued for it.
    int hold = h.post("test_hold_gate_until_released", {{"waiters", 2}});
    // The writes may be posted only after this line appears; otherwise one of them could take the
    // gate before the hold does.
    ASSERT_TRUE(h.error_contains("[test] library gate held"));
    int write_a = h.post("upsert_local_items", {{"accountId", "a"}, {"records", items("a", 5)}});
    int write_b = h.post("upsert_local_items", {{"accountId", "b"}, {"records", items("b", 5)}});
    int read = h.post("get_local_items", {{"accountId", "a"}, {"libraryId", "__root__"}, {"page", 1}, {"pageSize", 5}});
    // The answer arrives while the gate is held, which shows that the read does not wait for it.
    EXPECT_TRUE(h.wait(read, std::chrono::seconds(120)).ok);
    // Every answer that came before the read's has been read by now.
    EXPECT_EQ(position(h.order(), write_a), h.order().size());
    EXPECT_EQ(position(h.order(), write_b), h.order().size());
    EXPECT_EQ(position(h.order(), hold), h.order().size());
    // Allows the hold to end but does not end it alone: it was posted with waiters 2, so both
    // writes must be queued as well.
    EXPECT_TRUE(h.call("test_release_gate").ok);
    // The hold ends only once both writes wait for the gate.
    EXPECT_TRUE(h.wait(hold, std::chrono::seconds(150)).ok) << h.wait(hold).raw;
    EXPECT_TRUE(h.wait(write_a, std::chrono::seconds(60)).ok);
    EXPECT_TRUE(h.wait(write_b, std::chrono::seconds(60)).ok);
    // Page size 1 limits the items returned, not total, which counts the five rows written to b.
    EXPECT_EQ(h.call("get_local_items", {{"accountId", "b"}, {"libraryId", "__root__"}, {"page", 1}, {"pageSize", 1}})
                  .value["total"],
              5);
}

TEST(Lifecycle, APageLoadReleasesThePagesHoldsAndLogsTheCleanup) {
    TempDir home;
    HarnessProcess h(home.path());
    add_account(h, "acc");
    // The third argument names the view making the call. Owner generations are counted per view
    // and start at 0.
    EXPECT_EQ(h.call("get_library_cache_owner", json::object(), "tab-1").value, 0);
    auto begun = h.call("begin_library_cache_mutation", {{"accountId", "acc"}, {"token", "t"}, {"ownerGeneration", 0}},
                        "tab-1");
    ASSERT_TRUE(begun.ok) << begun.raw;
    EXPECT_EQ(h.call("get_local_library_cache_revision", {{"accountId", "acc"}}).raw, "null");

    EXPECT_TRUE(h.op("page_load", "app").ok);  // holds nothing: cleans up silently
    // Loading the page again drops the hold of tab-1 without an end call and moves its generation
    // from 0 to 1; the log line gives the old one.
    EXPECT_TRUE(h.op("page_load", "tab-1").ok);
    EXPECT_TRUE(h.error_contains("[library-cache] owner cleanup view=tab-1 generation=0 accounts=1 failed=0\n"));
    // Checked after the tab-1 line has come; the app load ran earlier, so its line would stand
    // before that one.
    EXPECT_EQ(h.error_text().find("view=app"), std::string::npos);
    EXPECT_TRUE(h.call("get_local_library_cache_revision", {{"accountId", "acc"}}).value.is_number());
    EXPECT_EQ(h.call("get_library_cache_owner", json::object(), "tab-1").value, 1);
    // Generation 0 was right before the reload. A request left over from the old page is refused
    // this way even though its token is free again.
    EXPECT_EQ(h.call("begin_library_cache_mutation", {{"accountId", "acc"}, {"token", "t"}, {"ownerGeneration", 0}},
                     "tab-1")
                  .value,
              "Library mutation document changed");

    // A pending edit of a tab that closed is finished as "unknown" by the next revision read.
    auto prepared = h.call("prepare_local_library_mutation",
                           {{"accountId", "acc"}, {"request", {{"kind", "delete_items"}, {"items", {{"x", nullptr}}}}},
                            {"ownerGeneration", 0}},
                           "tab-2");
    ASSERT_TRUE(prepared.ok) << prepared.raw;
    EXPECT_EQ(h.call("get_local_library_cache_revision", {{"accountId", "acc"}}).raw, "null");
    // The edit is still pending after the tab closes. The revision read that follows settles it,
    // so it answers a number, and the late "apply" below finds nothing to finish.
    EXPECT_TRUE(h.op("close_tab", "tab-2").ok);
    EXPECT_TRUE(h.call("get_local_library_cache_revision", {{"accountId", "acc"}}).value.is_number());
    EXPECT_EQ(h.call("finish_local_library_mutation",
                     {{"accountId", "acc"}, {"token", prepared.value["token"]}, {"outcome", "apply"}})
                  .value,
              "No pending library change");
}

TEST(Lifecycle, AThrowingBodyAnswersItsPanicAndLaterUsersSeeThePoisonedGate) {
    TempDir home;
    HarnessProcess h(home.path());
    add_account(h, "acc");
    // The quotes and the newline in the message come back escaped within the answer. The task
    // number varies, hence the regular expression.
    auto panic = h.call("test_panic_in_gate", {{"message", "disk \"gone\"\n"}});
    EXPECT_FALSE(panic.ok);
    EXPECT_TRUE(std::regex_match(panic.value.get<std::string>(),
                                 std::regex(R"(task [0-9]+ panicked with message "disk \\"gone\\"\\n")")))
        << panic.raw;
    // The gate stays poisoned after the failure, so two different commands that need it give the
    // same error.
    EXPECT_EQ(h.call("invalidate_library_query_cache", {{"accountId", "acc"}}).value,
              "poisoned lock: another task failed inside");
    EXPECT_EQ(h.call("upsert_local_items", {{"accountId", "acc"}, {"records", items("acc", 1)}}).value,
              "poisoned lock: another task failed inside");
    // Plain reads take no gate and go on working.
    EXPECT_TRUE(h.call("get_local_libraries", {{"accountId", "acc"}}).ok);
    // The page load itself succeeds; the failed cleanup is reported on the error stream alone.
    EXPECT_TRUE(h.op("page_load", "app").ok);
    EXPECT_TRUE(h.error_contains("[library-cache] owner cleanup failed: poisoned lock: another task failed inside"));
}

TEST(Lifecycle, ShutdownCancelsQueuedBodiesAndLetsTheRunningOneFinish) {
    TempDir home;
    // With one blocking thread, the hold occupies it and the next body has to queue behind it.
    HarnessProcess h(home.path(), {"--test-commands", "--blocking-threads", "1"});
    // The 300 ms must outlast the posting of the next request and the exit, or the queued body
    // would get the thread and run.
    int hold = h.post("test_hold_gate", {{"ms", 300}});
    ASSERT_TRUE(h.error_contains("[test] library gate held"));
    int queued = h.post("get_local_libraries", {{"accountId", "acc"}});
    auto exit = h.op("exit");
    EXPECT_TRUE(exit.ok);
    EXPECT_TRUE(h.wait(hold).ok);
    // The queued request still gets an answer, so a caller is not left waiting at shutdown.
    auto cancelled = h.wait(queued);
    EXPECT_FALSE(cancelled.ok);
    EXPECT_TRUE(std::regex_match(cancelled.value.get<std::string>(), std::regex("task [0-9]+ was cancelled")))
        << cancelled.raw;
    EXPECT_EQ(h.finish(), 0);
}

TEST(Lifecycle, AProcessKilledDuringAWriteLeavesAllOrNothing) {
    TempDir home;
    {
        HarnessProcess h(home.path());
        add_account(h, "acc");
        h.post("upsert_local_items", {{"accountId", "acc"}, {"records", items("acc", 3000)}});
        // Nothing waits for the write, so the kill may fall before, during or after it. Both
        // totals accepted below are possible, while something like 1500 would mean that part of
        // the write had been kept.
        h.kill_now();
    }
    HarnessProcess h(home.path());
    auto page = h.call("get_local_items", {{"accountId", "acc"}, {"libraryId", "__root__"}, {"page", 1}, {"pageSize", 1}});
    ASSERT_TRUE(page.ok) << page.raw;
    auto total = page.value["total"].get<int>();
    EXPECT_TRUE(total == 0 || total == 3000) << total;
    // The database must also still take writes. If the 3000 rows survived, acc-0 and acc-1 are
    // already there and are updated.
    EXPECT_TRUE(h.call("upsert_local_items", {{"accountId", "acc"}, {"records", items("acc", 2)}}).ok);
}

TEST(Lifecycle, ACleanupLineCarriesAWebviewLabelWithItsControlCharactersEscaped) {
    TempDir home;
    HarnessProcess h(home.path());
    add_account(h, "acc");
    // The label holds a line break followed by the start of a log line. Written as it is, it would
    // look like a second cleanup entry.
    const std::string label = "tab\n[library-cache] owner cleanup view=forged";
    // The hold is needed because a view that holds nothing is cleaned up without a log line.
    ASSERT_TRUE(h.call("begin_library_cache_mutation", {{"accountId", "acc"}, {"token", "t"}, {"ownerGeneration", 0}},
                       label)
                    .ok);
    EXPECT_TRUE(h.op("page_load", label).ok);
    EXPECT_TRUE(h.error_contains(
        "[library-cache] owner cleanup view=tab\\x0a[library-cache] owner cleanup view=forged generation=0 accounts=1 "
        "failed=0\n"));
    // Searches with a real line break in front; the escaped label contains the same words, but in
    // the middle of its line.
    EXPECT_EQ(h.error_text().find("\n[library-cache] owner cleanup view=forged"), std::string::npos);
}

}  // namespace
}  // namespace desktop::app::commands
