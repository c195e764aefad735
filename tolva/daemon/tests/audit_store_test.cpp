// The audit log on its own: redaction, run files byte for byte, the writing side's rules, the
// reading side and the extension's audit requests, on a private temporary folder.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tolva/daemon/audit/redact.hpp"
#include "tolva/daemon/audit/request.hpp"
#include "tolva/daemon/audit/store.hpp"
#include "tolva/daemon/tests/support.hpp"

namespace tolva::daemon::audit {
namespace {

using nlohmann::json;
using protocol::ErrorCode;
using protocol::Method;
namespace fs = std::filesystem;

// Works upwards through the layers: first the pure functions that redact texts, urls, parameters
// and outcomes, then AuditRun, which folds events into a summary, then AuditStore with its files,
// and last the extension's requests on top of it. The usual path is configure to switch a browser
// on, session_started to open a run file, begin for a ticket, finish to hand it back, and
// session_ended. Many tests check both ends, the lines in the file and the answers of list and
// get. Direct calls return their result at once, while the post_ and submit functions queue work
// for a writer thread, so those tests must drain or destroy the store before they look.
TEST(AuditRedaction, SafeTextKeepsWordsAndRedactsWhatLooksSecret) {
    struct Case {
        std::string in, out;
    };
    // Letters only, so no other rule interferes: a word of 64 characters stays and one of 65 is
    // redacted.
    std::string w64(64, 'a'), w65(65, 'a');
    // 40 characters in 80 bytes. The word is kept, so the limit of 64 counts characters and not
    // bytes.
    std::string accented;
    for (int i = 0; i < 40; ++i) accented += "\xC3\xA9";
    // Near misses stand beside hits: A1B2C3D4E5 has five digits and stays, A1B2C3D4E5F6 has six
    // and goes, and "tokens" stays where "TOKEN=abc" goes. Some literals are split in two because
    // a hex escape takes every hex digit that follows: "\x07c" would be the single character 0x7C.
    const Case cases[] = {
        {"", ""},
        {" \t\n ", ""},
        {"Order  42\tshipped", "Order 42 shipped"},
        {"mail me@example.com now", "mail [redacted] now"},
        {"@", "[redacted]"},
        {w64, w64},
        {w65, "[redacted]"},
        {accented, accented},
        {"A1B2C3D4E5", "A1B2C3D4E5"},
        {"A1B2C3D4E5F6", "[redacted]"},
        {"123456", "[redacted]"},
        {"order-12345", "order-12345"},
        {"TOKEN=abc x-Password=1 Bearer api_secret=", "[redacted] [redacted] [redacted] [redacted]"},
        {"tokens passwords secretly", "tokens passwords secretly"},
        {"key sk-abc and ghp_xyz SK-abc", "key [redacted] and [redacted] [redacted]"},
        {"ab\x07" "c", "abc"},
        {"a\tb", "a b"},
        {"a\xC2\x85" "b", "a b"},
        {"x \x01\x02 y", "x  y"},
        {"Caf\xC3\xA9 \xE2\x80\x83ok", "Caf\xC3\xA9 ok"},
    };
    // Control characters are dropped after the split into words. So "x \x01\x02 y" keeps an empty
    // word in the middle and comes out with two spaces, while plain runs of white space shrink to
    // one.
    for (const auto& c : cases) EXPECT_EQ(safe_text(c.in), c.out) << c.in;

    // 30 words of two characters. 24 of them with 23 spaces make 71 characters, far below the
    // length limit, so here only the word limit cuts.
    std::string thirty;
    for (int i = 0; i < 30; ++i) thirty += "w" + std::to_string(i % 10) + " ";
    auto cut = safe_text(thirty);
    EXPECT_EQ(std::count(cut.begin(), cut.end(), ' '), 23);
    // 24 words pass the word limit, but joined they have 24 * 10 + 23 = 263 characters, so here
    // the limit of 160 cuts, in the middle of the 15th word.
    std::string long_words;
    for (int i = 0; i < 24; ++i) long_words += "abcdefghij ";
    auto joined = safe_text(long_words);
    EXPECT_EQ(joined.size(), 160u);
    EXPECT_EQ(joined, (long_words.substr(0, 160)));
    // The cut counts characters, so it never splits an encoded character.
    std::string e10;
    for (int i = 0; i < 10; ++i) e10 += "\xC3\xA9";
    std::string wide;
    for (int i = 0; i < 24; ++i) wide += e10 + " ";
    auto w = safe_text(wide);
    std::string expected;
    // 14 words with their spaces take 14 * 11 = 154 characters. The 6 left are 12 bytes of
    // two-byte characters, hence the substr of 12 below.
    for (int i = 0; i < 14; ++i) expected += e10 + " ";
    expected += e10.substr(0, 12);
    EXPECT_EQ(w, expected);
}

TEST(AuditRedaction, SafeUrlGivesTheOriginOfHttpUrlsOnly) {
    struct Case {
        std::string in;
        std::optional<std::string> out;
    };
    const Case cases[] = {
        {"https://user:pw@Example.COM:443/a/b?q=1#f", "https://example.com"},
        {"http://127.0.0.1:8080/x", "http://127.0.0.1:8080"},
        {"http://[::1]:9000/", "http://[::1]:9000"},
        {"HTTP://EXAMPLE.org", "http://example.org"},
        {"http://0x7f.1/", "http://127.0.0.1"},
        {"http://[0:0:0:0:0:ffff:7f00:1]/", "http://[::ffff:7f00:1]"},
        {"https://b\xC3\xBC" "cher.example/x", "https://xn--bcher-kva.example"},
        {"  https://ex%41mple.com/  ", "https://example.com"},
        {"http:\\\\host\\path", "http://host"},
        {"http://host:80/", "http://host"},
        {"https://host:8443", "https://host:8443"},
        {"file:///etc/hosts", std::nullopt},
        {"about:blank", std::nullopt},
        {"data:text/plain,x", std::nullopt},
        {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/x.html", std::nullopt},
        {"/a/b", std::nullopt},
        {"", std::nullopt},
        {"http://", std::nullopt},
        {"http://host:99999/", std::nullopt},
        {"http://a b/", std::nullopt},
        {"http://1.2.3.256/", std::nullopt},
    };
    // No value comes back for other schemes, relative paths and broken hosts, such as a port above
    // 65535, a space in the name or an address part of 256.
    for (const auto& c : cases) EXPECT_EQ(safe_url(c.in), c.out) << c.in;
}

TEST(AuditRecords, ApplyFoldsRecordsIntoTheSummary) {
    AuditRun run;
    run.status = "running";
    // Each event carries the time 7, which is what updated_at must show after the first apply.
    auto ev = [](std::string kind, json data) { return AuditEvent{7, std::move(kind), std::nullopt, std::move(data)}; };
    run.apply(ev("ended", json{{"status", "ended"}}));
    EXPECT_EQ(run.status, "ended");
    EXPECT_EQ(run.updated_at, 7u);
    // An "ended" record without a status counts as an interruption and replaces the status set
    // before it. Data that is null instead of an object is tolerated in the same way.
    run.apply(ev("ended", json::object()));
    EXPECT_EQ(run.status, "interrupted");
    run.apply(ev("ended", nullptr));
    EXPECT_EQ(run.status, "interrupted");
    run.apply(ev("named", json{{"name", "n"}}));
    EXPECT_EQ(run.name, "n");
    // A null name is not ignored: it clears the one already set.
    run.apply(ev("named", json{{"name", nullptr}}));
    EXPECT_FALSE(run.name);
    // A url that is present but unusable leaves the site empty; page_url does not step in for it.
    // It is used in the next event, which has no url.
    run.apply(ev("context", json{{"url", "not a url"}, {"page_url", "http://a.example"}}));
    EXPECT_FALSE(run.site);
    run.apply(ev("context", json{{"page_url", "http://10.1.2.3:8080"}}));
    // The site is the host alone, so the port 8080 is dropped.
    EXPECT_EQ(run.site, "10.1.2.3");
    // The first site found stays; a later page does not change it.
    run.apply(ev("context", json{{"url", "http://other.example"}}));
    EXPECT_EQ(run.site, "10.1.2.3");
    // The comparison is exact, so of these three only "error" counts and "ERROR" does not.
    for (auto s : {"error", "ok", "ERROR"}) run.apply(ev("operation_finished", json{{"status", s}}));
    EXPECT_EQ(run.errors, 1u);
    run.apply(ev("operation_started", json::object()));
    EXPECT_EQ(run.operations, 1u);
    EXPECT_FALSE(run.partial);
    run.apply(ev("paused", json::object()));
    EXPECT_TRUE(run.partial);
    AuditRun v6;
    v6.apply(ev("context", json{{"url", "http://[::1]:9/x"}}));
    // An IPv6 host keeps its brackets while the port 9 goes.
    EXPECT_EQ(v6.site, "[::1]");
}

TEST(AuditRecords, LinesAreCompactWithSortedDataAndRawUtf8) {
    AuditEvent paused{12, "paused", std::nullopt, json::object()};
    // A missing operation id leaves its key out instead of writing null.
    EXPECT_EQ(paused.serialize(), R"({"at":12,"kind":"paused","data":{}})");
    AuditEvent click{5, "operation_started", "op", parameter_summary(Method::ToolClick, json{{"ref", "e12"}})};
    // The outer keys keep the fixed order at, kind, operation_id, data; only the keys inside data
    // are sorted.
    EXPECT_EQ(click.serialize(), R"({"at":5,"kind":"operation_started","operation_id":"op","data":{"method":"tool.click","target":"e12"}})");
    AuditEvent text{1, "named", std::nullopt, json{{"name", "a\tb\"c\xC3\xA9/\x7f\x01"}}};
    // Tab, quote and 0x01 are escaped, while the accented letter, the slash and 0x7F are written
    // as they are. No raw line feed may appear, since a record is one line.
    EXPECT_EQ(text.serialize(), "{\"at\":1,\"kind\":\"named\",\"data\":{\"name\":\"a\\tb\\\"c\xC3\xA9/\x7f\\u0001\"}}");
    AuditEvent numbers{1, "x", std::nullopt, json{{"b", 1.5}, {"a", 2}}};
    EXPECT_EQ(numbers.serialize(), R"({"at":1,"kind":"x","data":{"a":2,"b":1.5}})");
}

TEST(AuditRecords, ParameterAndOutcomeSummariesRecordNoTexts) {
    EXPECT_EQ(parameter_summary(Method::ToolFill, json{{"selector", "#pw"}, {"text", "hunter2"}}),
              (json{{"input_redacted", true}, {"method", "tool.fill"}, {"selector_redacted", true}}));
    // A ref is kept when, after any leading @ signs, it is a lower-case e with at most 14 digits,
    // none included. So 14 digits pass even behind "@@", and 15 do not. Everything else might be
    // free text and is left out.
    for (auto [ref, kept] : std::vector<std::pair<std::string, bool>>{{"e12", true},
                                                                      {"@e7", true},
                                                                      {"e12345678901234", true},
                                                                      {"@@e12345678901234", true},
                                                                      {"e", true},
                                                                      {"e123456789012345", false},
                                                                      {"button", false},
                                                                      {"e12a", false},
                                                                      {"E12", false}})
        EXPECT_EQ(parameter_summary(Method::ToolClick, json{{"ref", ref}}).contains("target"), kept) << ref;
    EXPECT_EQ(parameter_summary(Method::ToolNavigate, json{{"url", "https://u:p@Site.example:443/p?q"}})["url"], "https://site.example");
    EXPECT_FALSE(parameter_summary(Method::ToolNavigate, json{{"url", "file:///etc"}}).contains("url"));
    EXPECT_FALSE(parameter_summary(Method::ToolNavigate, json{{"url", "about:blank"}}).contains("url"));
    // Fields of the wrong type are dropped: tab_id is the string "3" here and disappears, while
    // the number x stays. Of the files only the count of 3 is recorded, never a name.
    auto s = parameter_summary(Method::ToolUpload, json{{"tab_id", "3"}, {"x", 1.5}, {"files", {"a", "b", "c"}}, {"prompt", 1}});
    EXPECT_EQ(s, (json{{"file_count", 3}, {"input_redacted", true}, {"method", "tool.upload"}, {"x", 1.5}}));
    // Parameters that are no object are not an error; the method is recorded alone.
    EXPECT_EQ(parameter_summary(Method::ToolClick, json::array({1, 2})), (json{{"method", "tool.click"}}));
    EXPECT_EQ(parameter_summary(Method::ToolClick, nullptr), (json{{"method", "tool.click"}}));

    EXPECT_EQ(outcome_summary(json{{"ok", false}}), (json{{"status", "error"}}));
    EXPECT_EQ(outcome_summary(json{{"ok", true}}), (json{{"status", "completed"}}));
    // Only an explicit ok of false makes an error; a result without "ok" counts as completed.
    EXPECT_EQ(outcome_summary(json::array()), (json{{"status", "completed"}}));
    // Numbers and the outcome "done" pass, the dialogs shrink to a count of 2, and the text and
    // the non-numeric tab_id vanish. The outcome "pending" in the next check is not let through.
    EXPECT_EQ(outcome_summary(json{{"outcome", "done"}, {"dialogs", {1, 2}}, {"bytes", 10}, {"tab_id", "x"}, {"text", "secret"}}),
              (json{{"bytes", 10}, {"dialogs_handled", 2}, {"outcome", "done"}, {"status", "completed"}}));
    EXPECT_FALSE(outcome_summary(json{{"outcome", "pending"}}).contains("outcome"));
    // Message and data are filled in to show that neither is recorded; only the code is.
    auto error = [](ErrorCode c) { return outcome_summary(std::unexpected(protocol::RpcError{c, "secret message", json{{"k", 1}}})); };
    // After a timeout the action may or may not have happened, so the status is "unknown" and not
    // "error". A protocol error is treated the same way.
    EXPECT_EQ(error(ErrorCode::Timeout), (json{{"error_code", "timeout"}, {"status", "unknown"}}));
    EXPECT_EQ(error(ErrorCode::ProtocolError)["status"], "unknown");
    EXPECT_EQ(error(ErrorCode::UserAborted), (json{{"error_code", "user_aborted"}, {"status", "cancelled"}}));
    EXPECT_EQ(error(ErrorCode::Cancelled)["status"], "cancelled");
    EXPECT_EQ(error(ErrorCode::NotFound), (json{{"error_code", "not_found"}, {"status", "error"}}));
}

// json::parse throws on an incomplete line, so this suits only files that end in a whole record.
// Tests with damaged files compare bytes_of instead.
std::vector<json> lines_of(const fs::path& p) {
    std::ifstream in(p);
    std::vector<json> out;
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
}

std::string bytes_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class AuditStoreTest : public ::testing::Test {
protected:
    // Only names the folder. Nothing creates it here, so a test can check that it is absent until
    // the store itself writes.
    fs::path dir() const { return home_.root() / "audit"; }
    std::unique_ptr<AuditStore> make() { return std::make_unique<AuditStore>(dir()); }
    // For tests with a single session. Without a run it returns an empty path, so that runs[0] is
    // never read from an empty vector.
    static fs::path only_run(const fs::path& d) {
        std::vector<fs::path> runs;
        for (const auto& e : fs::directory_iterator(d))
            if (e.path().extension() == ".jsonl") runs.push_back(e.path());
        EXPECT_EQ(runs.size(), 1u);
        return runs.empty() ? fs::path() : runs[0];
    }
    testing::TempHome home_;
};

TEST_F(AuditStoreTest, AnAuditedClickWritesItsRunThenStartFinishAndEnd) {
    auto store = make();
    // Switching on before the session starts gives a complete run; the other order gives one
    // marked partial.
    ASSERT_TRUE(store->configure("b1", true));
    // Only the owner may enter the folder or read a run file, as the mode 0600 below shows for the
    // file.
    EXPECT_EQ(testing::mode_of(dir()), 0700u);
    store->session_started({"abcd", "b1", 1000});
    auto path = only_run(dir());
    EXPECT_EQ(testing::mode_of(path), 0600u);
    store->set_name("abcd", "Pay invoice 1234567 for me@x.org");
    auto ticket = store->begin("abcd", Method::ToolClick, json{{"ref", "e3"}, {"selector", "#s"}, {"session_id", "abcd"}});
    // The two levels mean different things. The outer one fails when the record could not be
    // written and the call must be refused; an empty inner one means the call is not audited and
    // may go ahead.
    ASSERT_TRUE(ticket && *ticket);
    EXPECT_EQ((*ticket)->operation_id.size(), 36u);
    // The operation id is right but the browser is not its owner, so this context must be dropped.
    // The word "evil" is searched for in the file below.
    store->context("b2", json{{"operation_id", (*ticket)->operation_id}, {"url", "https://evil.example"}});
    store->context("b1", json{{"operation_id", (*ticket)->operation_id}, {"url", "https://shop.example/cart?id=9"},
                              {"target", "Button 'Pay' token=abc"}, {"tab_id", -4}});
    store->finish(**ticket, json{{"ok", true}, {"text", "hidden"}});
    store->marker("abcd", "user_interrupt");
    store->session_ended("abcd", "ended");
    // Ending twice is harmless: the second call finds no open run and writes nothing.
    store->session_ended("abcd", "ended");

    auto lines = lines_of(path);
    // Eleven store calls since the switch would be too many: the other browser's context and the
    // second end add no line, which leaves seven.
    ASSERT_EQ(lines.size(), 7u);
    std::vector<std::string> kinds;
    for (auto& l : lines) kinds.push_back(l["kind"]);
    EXPECT_EQ(kinds, (std::vector<std::string>{"started", "named", "operation_started", "context", "operation_finished",
                                               "user_interrupt", "ended"}));
    auto started = lines[0]["data"];
    // The id in the header and the file name must agree, because loading rejects a file where they
    // differ.
    EXPECT_EQ(started["id"].get<std::string>() + ".jsonl", path.filename().string());
    EXPECT_EQ(started["status"], "running");
    EXPECT_EQ(started["partial"], false);
    EXPECT_EQ(started["started_at"], 1000);
    // The header is never rewritten. A name set later arrives as a record of its own, and the
    // reader folds it in.
    EXPECT_TRUE(started["name"].is_null());
    EXPECT_FALSE(lines[0].contains("operation_id"));
    EXPECT_EQ(lines[1]["data"]["name"], "Pay invoice [redacted] for [redacted]");
    EXPECT_EQ(lines[2]["data"], (json{{"method", "tool.click"}, {"selector_redacted", true}, {"target", "e3"}}));
    EXPECT_EQ(lines[3]["data"], (json{{"page_url", "https://shop.example"}, {"tab_id", -4}, {"target", "Button 'Pay' [redacted]"}}));
    EXPECT_EQ(lines[4]["data"], (json{{"status", "completed"}}));
    EXPECT_EQ(lines[4]["operation_id"], lines[2]["operation_id"]);
    EXPECT_EQ(lines[6]["data"], (json{{"status", "ended"}}));
    auto text = bytes_of(path);
    for (auto secret : {"1234567", "me@x.org", "=abc", "#s", "hidden", "cart", "evil"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;

    auto list = store->list("b1", 0, 100);
    ASSERT_TRUE(list);
    // The summary here has the name, the site and the count from the later records, which the
    // header line does not contain.
    EXPECT_EQ((*list)["total"], 1);
    auto run = (*list)["runs"][0];
    EXPECT_EQ(run["status"], "ended");
    EXPECT_EQ(run["operations"], 1);
    EXPECT_EQ(run["site"], "shop.example");
    EXPECT_EQ(run["name"], "Pay invoice [redacted] for [redacted]");
    EXPECT_EQ((*list)["retention_days"], 30);
    EXPECT_EQ((*list)["enabled"], true);
    EXPECT_TRUE((*list)["error"].is_null());
}

TEST_F(AuditStoreTest, SessionsOfBrowsersWithAuditingOffAreNotAudited) {
    auto store = make();
    store->session_started({"aaaa", "b1", 1});
    // With auditing off not even the folder is created.
    EXPECT_FALSE(fs::exists(dir()));
    auto none = store->begin("aaaa", Method::ToolClick, json::object());
    // The call may proceed, but without a ticket. A call with no session and one with an unknown
    // session get the same answer below.
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_FALSE(*store->begin(std::nullopt, Method::ToolClick, json::object()));
    EXPECT_FALSE(*store->begin("zzzz", Method::ToolClick, json::object()));
    // Switching on opens a partial run for the live session; a second session gets its own.
    store->session_started({"bbbb", "b1", 2});
    ASSERT_TRUE(store->configure("b1", true));
    auto listed = *store->list("b1", 0, 100);
    ASSERT_EQ(listed["total"], 2);
    for (auto& r : listed["runs"]) EXPECT_EQ(r["partial"], true);
    // Newest first: bbbb started at 2 and aaaa at 1.
    EXPECT_EQ(listed["runs"][0]["session_id"], "bbbb");
    // On again: no "resumed", nothing new.
    ASSERT_TRUE(store->configure("b1", true));
    ASSERT_TRUE(store->configure("b1", false));
    ASSERT_TRUE(store->configure("b1", true));
    auto relisted = *store->list("b1", 0, 100);
    for (auto& r : relisted["runs"]) {
        auto lines = lines_of(dir() / (r["id"].get<std::string>() + ".jsonl"));
        // The header, one pause and one resume. The repeated switch-on would have shown up as a
        // fourth line.
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[1]["kind"], "paused");
        EXPECT_EQ(lines[2]["kind"], "resumed");
    }
}

TEST_F(AuditStoreTest, ASwitchDuringACallDropsItsOutcomeAndContext) {
    auto store = make();
    ASSERT_TRUE(store->configure("b1", true));
    store->session_started({"abcd", "b1", 1});
    // Dereferences the expected and then the optional without a check, so it relies on the switch
    // and the session above being in place.
    auto t = **store->begin("abcd", Method::ToolClick, json::object());
    auto run = *(*store->get("b1", t.run_id, 0, 100)).find("run");
    // An operation is pending from its begin until its finish, which lets a reader tell a call in
    // progress from a finished one.
    EXPECT_EQ((*store->get("b1", t.run_id, 0, 100))["pending_operations"], json::array({t.operation_id}));
    ASSERT_TRUE(store->configure("b1", false));
    ASSERT_TRUE(store->configure("b1", true));
    // Recording is on again by now, but the ticket dates from before the pause. Its context and
    // its outcome must both be dropped, so the operation stays without an end in the file.
    store->context("b1", json{{"operation_id", t.operation_id}, {"url", "https://x.example"}});
    store->finish(t, json{{"ok", true}});
    auto lines = lines_of(dir() / (t.run_id + ".jsonl"));
    std::vector<std::string> kinds;
    for (auto& l : lines) kinds.push_back(l["kind"]);
    EXPECT_EQ(kinds, (std::vector<std::string>{"started", "operation_started", "paused", "resumed"}));
}

TEST_F(AuditStoreTest, BeginFailsClosedWhenTheRunCannotBeAppendedTo) {
    auto store = make();
    ASSERT_TRUE(store->configure("b1", true));
    store->session_started({"abcd", "b1", 1});
    auto path = only_run(dir());
    // Exactly 16 MiB (ending in a line feed) still takes one record; one byte more does not.
    ASSERT_EQ(::truncate(path.c_str(), APPEND_LIMIT - 1), 0);
    {
        std::ofstream out(path, std::ios::app | std::ios::binary);
        out << '\n';
    }
    ASSERT_EQ(fs::file_size(path), APPEND_LIMIT);
    // The size is checked before the write, so a file of exactly the limit takes this record and
    // is then beyond it. The next begin fails.
    EXPECT_TRUE(store->begin("abcd", Method::ToolClick, json::object()));
    auto refused = store->begin("abcd", Method::ToolClick, json::object());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), BEGIN_FAILED);
    EXPECT_EQ(store->last_error("b1"), "write_failed");
    // Switching auditing off lets the calls through unaudited.
    EXPECT_FALSE(store->configure("b1", false));
    auto passed = store->begin("abcd", Method::ToolClick, json::object());
    ASSERT_TRUE(passed);
    EXPECT_FALSE(*passed);
}

TEST_F(AuditStoreTest, APartialLastLineStopsTheRunAndIsNotReadBack) {
    auto store = make();
    ASSERT_TRUE(store->configure("b1", true));
    store->session_started({"abcd", "b1", 1});
    auto path = only_run(dir());
    {
        std::ofstream out(path, std::ios::app | std::ios::binary);
        // The start of a record without a line feed, as an interrupted write leaves it.
        out << R"({"at":1,"kind":"con)";
    }
    auto before = bytes_of(path);
    EXPECT_FALSE(store->begin("abcd", Method::ToolClick, json::object()));
    store->session_ended("abcd", "ended");
    // Even the end of the session is not appended, since it would be glued to the fragment and
    // spoil both.
    EXPECT_EQ(bytes_of(path), before);
    auto list = *store->list("b1", 0, 10);
    // The session ended normally, but the end could not be recorded, so the run counts as
    // interrupted.
    EXPECT_EQ(list["runs"][0]["status"], "interrupted");
    EXPECT_EQ(list["error"], "write_failed");
    auto id = list["runs"][0]["id"].get<std::string>();
    auto got = *store->get("b1", id, 0, 10);
    // Only the header is an event; the unfinished line is skipped on reading instead of failing
    // the file.
    EXPECT_EQ(got["total"], 1);
}

TEST_F(AuditStoreTest, SymlinksDirectoriesAndDeletedFilesRefuseAppends) {
    auto store = make();
    ASSERT_TRUE(store->configure("b1", true));
    store->session_started({"abcd", "b1", 1});
    auto path = only_run(dir());
    // The target ends in a line feed and would be a valid place to append, so the refusal below is
    // due to the link itself.
    auto target = home_.root() / "elsewhere";
    { std::ofstream(target) << "x\n"; }
    fs::remove(path);
    // A deleted run file is not created again: without its header, what follows would be
    // unreadable.
    EXPECT_FALSE(store->begin("abcd", Method::ToolClick, json::object()));
    fs::create_symlink(target, path);
    EXPECT_FALSE(store->begin("abcd", Method::ToolClick, json::object()));
    EXPECT_EQ(bytes_of(target), "x\n");
    fs::remove(path);
    fs::create_directory(path);
    EXPECT_FALSE(store->begin("abcd", Method::ToolClick, json::object()));
}

TEST_F(AuditStoreTest, RunIdsStayInsideTheDirectory) {
    auto store = make();
    // 80 characters is the longest id. Lower-case letters, digits and hyphens are allowed.
    EXPECT_TRUE(store->run_path(std::string(80, 'a')));
    EXPECT_TRUE(store->run_path("0-9a-z"));
    // Dots and slashes are excluded, so an id can neither climb out of the folder nor change the
    // file's extension.
    for (std::string bad : {std::string(81, 'a'), std::string("Abc"), std::string("a.b"), std::string("a/b"),
                            std::string("a_b"), std::string("a b"), std::string("../x")}) {
        auto r = store->run_path(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), "Invalid audit ID");
    }
    AuditStore none(std::nullopt);
    EXPECT_EQ(none.run_path("x").error(), "Audit directory is unavailable");
    // The id is checked before the folder, so a bad id gets the same message with or without one.
    EXPECT_EQ(none.run_path("X").error(), "Invalid audit ID");
}

// A run file as an earlier daemon left it.
void write_run(const fs::path& dir, const std::string& id, const std::string& browser, std::uint64_t started,
               std::uint64_t updated, std::vector<std::string> more = {}) {
    fs::create_directories(dir);
    // The status is "running" and no end follows unless the caller passes one in "more", so by
    // default this is the file of a daemon that died.
    AuditRun run{id, browser, "sess", started, started, updated, "running", std::nullopt, std::nullopt, 0, 0, false};
    std::ofstream out(dir / (id + ".jsonl"), std::ios::binary);
    // The first line has to be a "started" record whose data is the whole summary; loading rejects
    // a file with any other header.
    out << AuditEvent{updated, "started", std::nullopt, run.to_json()}.serialize() << "\n";
    for (auto& m : more) out << m << "\n";
}

TEST_F(AuditStoreTest, ALoadMarksOpenRunsInterruptedAndListsNewestFirst) {
    // The files carry the current time because loading prunes old runs; with a small fixed time
    // they would be gone before the first check.
    auto now = wall_clock_ms();
    auto at = std::to_string(now);
    write_run(dir(), "100-a", "b1", 5, now, {R"({"at":)" + at + R"(,"kind":"operation_started","operation_id":"o","data":{}})"});
    // This record is an array in the order at, kind, operation id, data. The reader accepts this
    // form as well as the object.
    write_run(dir(), "100-b", "b1", 5, now, {"[" + at + R"(,"ended",null,{"status":"ended"}])"});
    write_run(dir(), "100-c", "b1", 9, now);
    write_run(dir(), "100-d", "b2", 9, now);
    { std::ofstream(dir() / "empty.jsonl"); }
    { std::ofstream(dir() / "notes.txt") << "x"; }
    // Neither a directory nor a symlink counts as a run, whatever its extension; nor does the
    // empty file or the text file above. That leaves b1's three runs.
    fs::create_directory(dir() / "folder.jsonl");
    fs::create_symlink(dir() / "100-a.jsonl", dir() / "link.jsonl");
    auto store = make();
    auto list = *store->list("b1", 0, 100);
    EXPECT_EQ(list["total"], 3);
    std::vector<std::string> ids;
    for (auto& r : list["runs"]) ids.push_back(r["id"]);
    // 100-c started at 9 and comes first. The other two both started at 5, so the id decides, the
    // higher one first.
    EXPECT_EQ(ids, (std::vector<std::string>{"100-c", "100-b", "100-a"}));
    EXPECT_EQ(list["runs"][2]["status"], "interrupted");
    EXPECT_EQ(list["runs"][2]["operations"], 1);
    EXPECT_EQ(list["runs"][1]["status"], "ended");
    // A limit of 0 is raised to 1.
    EXPECT_EQ((*store->list("b1", 0, 0))["runs"].size(), 1u);
    // An offset past the end is no error: the page is empty and the total stays 3.
    auto past = *store->list("b1", 7, 5);
    EXPECT_TRUE(past["runs"].empty());
    EXPECT_EQ(past["total"], 3);
    // Another browser's runs are invisible to get and delete.
    EXPECT_EQ(store->get("b1", "100-d", 0, 1).error(), "Audit task not found");
    EXPECT_EQ(store->remove("b1", "100-d").error(), "Audit task not found");
    // Offset 1 skips the header and limit 0 counts as 1, so the page holds just the second event.
    auto got = *store->get("b1", "100-a", 1, 0);
    EXPECT_EQ(got["total"], 2);
    ASSERT_EQ(got["events"].size(), 1u);
    EXPECT_EQ(got["events"][0], (json{{"at", now}, {"kind", "operation_started"}, {"operation_id", "o"}, {"data", json::object()}}));
    EXPECT_TRUE((*store->get("b1", "100-a", 9, 10))["events"].empty());
    EXPECT_EQ(*store->remove("b1", "100-a"), (json{{"deleted", true}}));
    EXPECT_FALSE(fs::exists(dir() / "100-a.jsonl"));
    EXPECT_EQ(store->remove("b1", "100-a").error(), "Audit task not found");
}

TEST_F(AuditStoreTest, RunningAndOpenRunsAreNeitherDeletedNorPruned) {
    auto store = make();
    ASSERT_TRUE(store->configure("b1", true));
    store->session_started({"abcd", "b1", 1});
    auto id = (*store->list("b1", 0, 1))["runs"][0]["id"].get<std::string>();
    EXPECT_EQ(store->remove("b1", id).error(), "Cannot delete an active audit task");
    // So far ahead that age alone would remove each run; whatever remains is protected by its
    // state.
    auto far = static_cast<std::int64_t>(wall_clock_ms()) + 100 * RETENTION_MS;
    ASSERT_TRUE(store->prune_expired_now(far));
    EXPECT_TRUE(fs::exists(dir() / (id + ".jsonl")));
    // The operation is still open when the session ends, which must keep the file in place for its
    // outcome.
    auto t = **store->begin("abcd", Method::ToolClick, json::object());
    store->session_ended("abcd", "ended");
    EXPECT_EQ(store->remove("b1", id).error(), "Cannot delete an active audit task");
    ASSERT_TRUE(store->prune_expired_now(far));
    EXPECT_TRUE(fs::exists(dir() / (id + ".jsonl")));
    // With the last operation finished, nothing protects the run any longer, and the same prune
    // now deletes it.
    store->finish(t, json::object());
    ASSERT_TRUE(store->prune_expired_now(far));
    EXPECT_FALSE(fs::exists(dir() / (id + ".jsonl")));
}

TEST_F(AuditStoreTest, PruningCutsAtExactlyThirtyDays) {
    // A moment ahead of the clock, so the load's own pruning keeps both runs.
    std::uint64_t now = wall_clock_ms() + 3'600'000;
    // One run was last updated exactly the retention time before now and stays; the other is a
    // single millisecond older and goes. Both have an end record, so they are not kept for being
    // open.
    for (auto [id, at] : {std::pair{"1-keep", now - RETENTION_MS}, std::pair{"1-drop", now - RETENTION_MS - 1}})
        write_run(dir(), id, "b1", 1, at, {AuditEvent{at, "ended", std::nullopt, json{{"status", "ended"}}}.serialize()});
    auto store = make();
    // At time 0 the cutoff lies below zero. If the subtraction wrapped around, each run would look
    // expired and both files would be lost.
    ASSERT_TRUE(store->prune_expired_now(0));
    EXPECT_TRUE(fs::exists(dir() / "1-drop.jsonl"));
    ASSERT_TRUE(store->prune_expired_now(static_cast<std::int64_t>(now)));
    EXPECT_TRUE(fs::exists(dir() / "1-keep.jsonl"));
    EXPECT_FALSE(fs::exists(dir() / "1-drop.jsonl"));
}

TEST_F(AuditStoreTest, ABadRunFileFailsEveryReadUntilItIsRemoved) {
    write_run(dir(), "1-good", "b1", 1, wall_clock_ms());
    write_run(dir(), "1-name", "b1", 1, wall_clock_ms());
    // The header still says 1-name while the file is now called 1-other.
    fs::rename(dir() / "1-name.jsonl", dir() / "1-other.jsonl");
    auto store = make();
    EXPECT_EQ(store->list("b1", 0, 10).error(), "Invalid audit file identity");
    // The good run cannot be read either, because the load covers the whole folder.
    EXPECT_FALSE(store->get("b1", "1-good", 0, 10));
    fs::remove(dir() / "1-other.jsonl");
    // The same store recovers by itself, so a failed load is tried again at the next read and not
    // remembered.
    EXPECT_EQ((*store->list("b1", 0, 10))["total"], 1);

    // The cases go from the outside in: a header of the wrong kind, lines that are no valid
    // record, such as a negative time, a repeated key or trailing text, and at last a sound record
    // whose summary repeats or lacks a field.
    for (auto [content, message] : std::vector<std::pair<std::string, std::string>>{
             {"{\"at\":1,\"kind\":\"x\",\"data\":{}}\n", "Invalid audit file header"},
             {"\n", "Audit record is damaged"},
             {"{\"at\":-1,\"kind\":\"started\",\"data\":{}}\n", "Audit record is damaged"},
             {"{\"at\":1,\"at\":2,\"kind\":\"started\",\"data\":{}}\n", "Audit record is damaged"},
             {"{\"at\":1,\"kind\":\"started\",\"data\":{}} x\n", "Audit record is damaged"},
             {"{\"at\":1,\"kind\":\"started\",\"data\":{\"id\":\"2-bad\",\"id\":\"2-bad\"}}\n", "duplicate field `id`"},
             {"{\"at\":1,\"kind\":\"started\",\"data\":{\"id\":\"2-bad\"}}\n", "missing field `browser_id`"}}) {
        { std::ofstream(dir() / "2-bad.jsonl", std::ios::binary) << content; }
        // A new store for each case, so that nothing loaded earlier can influence the result.
        AuditStore fresh(dir());
        auto r = fresh.list("b1", 0, 10);
        ASSERT_FALSE(r) << content;
        // Only the beginning is compared, since the message may go on with details of the
        // position.
        EXPECT_TRUE(r.error().starts_with(message)) << r.error();
    }
    fs::remove(dir() / "2-bad.jsonl");
    // The read limit: 16 MiB and 16 KiB loads, one byte more does not.
    write_run(dir(), "3-big", "b1", 1, wall_clock_ms());
    auto big = dir() / "3-big.jsonl";
    // Keeps the header and adds one record whose filler brings the file to exactly the given size.
    // The header must be read before the stream below opens, because opening it empties the file.
    auto pad = [&](std::uint64_t size) {
        auto head = bytes_of(big).substr(0, bytes_of(big).find('\n') + 1);
        std::ofstream out(big, std::ios::binary | std::ios::trunc);
        std::string open = R"({"at":)" + std::to_string(wall_clock_ms()) + R"(,"kind":"pad","data":")", close = "\"}\n";
        out << head << open << std::string(size - head.size() - open.size() - close.size(), 'x') << close;
    };
    pad(READ_LIMIT);
    // The read limit lies above APPEND_LIMIT, which leaves room for the record that a file of
    // exactly that size still takes.
    EXPECT_TRUE(AuditStore(dir()).list("b1", 0, 10));
    pad(READ_LIMIT + 1);
    EXPECT_EQ(AuditStore(dir()).list("b1", 0, 10).error(), "Invalid audit file");
}

TEST_F(AuditStoreTest, WithoutADirectoryConfigureFailsButTheSwitchHolds) {
    AuditStore store(std::nullopt);
    store.session_started({"abcd", "b1", 1});
    auto r = store.configure("b1", true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Audit directory is unavailable");
    // The switch is on but there is nowhere to write, so the call is refused and not let through
    // unaudited.
    EXPECT_FALSE(store.begin("abcd", Method::ToolClick, json::object()));
    EXPECT_FALSE(store.list("b1", 0, 1));
}

TEST_F(AuditStoreTest, TheExtensionsRequestsDecodeTheirParameters) {
    auto store = make();
    const std::string failed(REQUEST_FAILED);
    // Each failure must look the same to the extension: one code, one fixed text and no data, so
    // the cause does not leave the daemon.
    auto fail = [&](json params, bool remote = false) {
        auto r = handle_audit_request(*store, "b1", params, remote);
        return !r && r.error().code == ErrorCode::ProtocolError && r.error().message == failed && !r.error().data;
    };
    EXPECT_TRUE(fail(json{{"action", "rename"}}));
    EXPECT_TRUE(fail(nullptr));
    EXPECT_TRUE(fail(json{{"action", "configure"}}));
    // The string "true" is not taken for a boolean.
    EXPECT_TRUE(fail(json{{"action", "configure"}, {"enabled", "true"}}));
    auto on = handle_audit_request(*store, "b1", json{{"action", "configure"}, {"enabled", true}}, false);
    ASSERT_TRUE(on);
    EXPECT_EQ(*on, (json{{"directory", dir().string()}, {"enabled", true}, {"retention_days", 30}}));
    for (int i = 0; i < 3; ++i) store->session_started({std::string(4, static_cast<char>('a' + i)), "b1", static_cast<std::uint64_t>(i)});
    auto count = [&](json params) {
        params["action"] = "list";
        return (*handle_audit_request(*store, "b1", params, false))["runs"].size();
    };
    // A negative limit is no number in range and falls back to the default, which shows all three
    // runs; it is not raised to 1 as a 0 is.
    EXPECT_EQ(count(json{{"limit", -5}}), 3u);
    // 2.0 is a floating-point value, so it is ignored, while the integer 2 below is obeyed.
    EXPECT_EQ(count(json{{"limit", 2.0}}), 3u);
    EXPECT_EQ(count(json{{"limit", 2}}), 2u);
    EXPECT_EQ(count(json{{"offset", 2000000}}), 0u);
    EXPECT_EQ(count(json{{"offset", -1}, {"limit", "x"}}), 3u);

    // The folder opener, and its refusal for a browser on another machine.
    auto bin = home_.root() / "bin";
    fs::create_directories(bin);
    auto marker = home_.root() / "opened";
    {
        std::ofstream s(bin / FOLDER_OPENER);
        // Stands in for the system's folder opener and writes its first argument to the marker
        // without a line feed, so the path can be compared exactly.
        s << "#!/bin/sh\nprintf '%s' \"$1\" > " << marker.string() << "\n";
    }
    fs::permissions(bin / FOLDER_OPENER, fs::perms::owner_all);
    std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    // The last argument marks the browser as remote. The marker must not exist afterwards, so the
    // opener was not even started.
    EXPECT_TRUE(fail(json{{"action", "open_directory"}}, true));
    EXPECT_FALSE(fs::exists(marker));
    auto opened = handle_audit_request(*store, "b1", json{{"action", "open_directory"}}, false);
    ::setenv("PATH", old_path.c_str(), 1);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, (json{{"opened", true}}));
    // The opener is a process of its own and may finish after the answer. The wait is at most 200
    // * 10 ms, or 2 seconds; a missing marker reads as empty.
    for (int i = 0; i < 200 && bytes_of(marker).empty(); ++i) ::usleep(10000);
    EXPECT_EQ(bytes_of(marker), dir().string());
    AuditStore none(std::nullopt);
    EXPECT_FALSE(handle_audit_request(none, "b1", json{{"action", "open_directory"}}, false));
}

TEST_F(AuditStoreTest, AFloodOfRequestsIsBoundedWhileTheWriterIsBusy) {
    auto store = std::shared_ptr<AuditStore>(make());
    std::mutex m;
    std::condition_variable cv;
    bool release = false, entered = false;
    // A slow disk: the writer is stuck in one job.
    store->submit([&](AuditStore&) {
        std::unique_lock lock(m);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
    });
    {
        std::unique_lock lock(m);
        // The requests may be sent only once the writer is stuck. Otherwise it could answer some
        // of them early and the counts below would vary.
        cv.wait(lock, [&] { return entered; });
    }
    std::atomic<int> answered{0}, refused{0};
    for (std::size_t i = 0; i < REQUEST_BACKLOG + 20; ++i)
        submit_audit_request(store, "b1", json{{"action", "list"}}, false, [&](std::expected<json, protocol::RpcError> r) {
            (r ? answered : refused)++;
        });
    // The backlog is full after REQUEST_BACKLOG requests, so exactly the 20 beyond it are refused,
    // and at once, while the writer is still blocked.
    EXPECT_EQ(refused.load(), 20);
    EXPECT_EQ(answered.load(), 0);
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    // The writer must be released before this, or drain would wait forever for the stuck job.
    store->drain();
    EXPECT_EQ(answered.load() + refused.load(), static_cast<int>(REQUEST_BACKLOG + 20));
    EXPECT_EQ(answered.load(), static_cast<int>(REQUEST_BACKLOG));
}

TEST_F(AuditStoreTest, QueuedOperationsRunInOrderAndDrainBeforeTheStoreGoes) {
    auto store = make();
    ASSERT_TRUE(store->configure("b1", true));
    store->post_session_started({"abcd", "b1", 1});
    store->post_marker("abcd", "user_interrupt");
    store->post_session_ended("abcd", "interrupted");
    // Destroying the store runs what is still queued, so the file may be read right after this
    // line without a drain.
    store.reset();
    auto lines = lines_of(only_run(dir()));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2]["data"]["status"], "interrupted");
}

// A tool call consults the writer only when recording may be on: while any browser records, or
// while a job that could switch it on still waits its turn, so a call never overtakes it.
TEST_F(AuditStoreTest, CallsSkipTheWriterOnlyWhileNothingRecordsOrWaits) {
    auto store = std::shared_ptr<AuditStore>(make());
    EXPECT_FALSE(store->may_record_calls());
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    // Holds the writer so that the configure request below stays in the queue.
    store->submit([&](AuditStore&) {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return release; });
    });
    std::atomic<bool> configured{false};
    submit_audit_request(store, "b1", json{{"action", "configure"}, {"enabled", true}}, false,
                         [&](std::expected<json, protocol::RpcError>) { configured = true; });
    // Auditing is not on yet, but the waiting request could switch it on, so a call made now must
    // already go through the writer.
    EXPECT_TRUE(store->may_record_calls());
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    store->drain();
    EXPECT_TRUE(configured.load());
    // The queue is done, and now the recording browser itself is the reason for the answer.
    EXPECT_TRUE(store->may_record_calls());
    ASSERT_TRUE(store->configure("b1", false));
    // The writer counts a job done just after running it, so drain() may return a moment early.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls up to 30 seconds for the job count to fall; the loop ends as soon as it does, so the
    // long limit costs time only on failure.
    while (store->may_record_calls() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(store->may_record_calls());
}

}  // namespace
}  // namespace tolva::daemon::audit
