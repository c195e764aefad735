// snapshot and observe: the real tolva binary against a scripted daemon.

#include <pty.h>
#include <termios.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "run_tolva.hpp"
#include "scripted_daemon.hpp"

namespace {

using nlohmann::json;
using tolva_test::response;
using tolva_test::ScriptedDaemon;

using tolva_test::answering;

// Returns the whole request, not its params member, so callers can check the method and id too. It
// counts what the daemon has received so far and must be called before a second command uses the
// same daemon.
json only_params(ScriptedDaemon& d) {
    auto r = d.requests();
    EXPECT_EQ(r.size(), 1u);
    return r.empty() ? json() : json::parse(r.front());
}

using tolva_test::alert;

}  // namespace

TEST(Snapshot, SendsOnlyTheGivenOptions) {
    struct Case {
        std::vector<std::string> args;
        // The exact params expected. Comparing the whole object shows that options not given are
        // absent, while a given zero or negative value is still sent.
        json params;
    } cases[] = {
        {{"snapshot", "--session", "S"}, {{"session_id", "S"}}},
        {{"snapshot", "--session", "S", "--tab-id=-1", "--max-depth", "0", "--max-tokens", "0"},
         {{"session_id", "S"}, {"tab_id", -1}, {"max_depth", 0}, {"max_tokens", 0}}},
        {{"snapshot", "--session", "S", "--max-depth", "4294967295"}, {{"session_id", "S"}, {"max_depth", 4294967295u}}},
    };
    // A new daemon for each case keeps the request count at one, as only_params requires.
    for (const auto& c : cases) {
        auto d = answering({{"text", "- button \"Go\" [ref=e1]"}, {"ref_count", 1}, {"tab_id", 3}});
        auto o = tolva_test::run_tolva(c.args, d.home());
        EXPECT_EQ(o.code, 0) << o.err;
        EXPECT_EQ(o.out, "- button \"Go\" [ref=e1]\n");
        auto req = only_params(d);
        EXPECT_EQ(req["method"], "tool.snapshot");
        EXPECT_TRUE(req["id"].get<std::string>().starts_with("snapshot-")) << req["id"];
        EXPECT_EQ(req["params"], c.params);
    }
    auto d = answering({});
    // 4294967295 is the largest unsigned 32-bit value and was accepted above. One more,
    // 4294967296, must be refused locally.
    auto o = tolva_test::run_tolva({"snapshot", "--session", "S", "--max-depth", "4294967296"}, d.home());
    EXPECT_EQ(o.code, 1);
    o = tolva_test::run_tolva({"snapshot"}, d.home());
    EXPECT_EQ(o.code, 1);
    // Covers both refused runs: neither the oversized depth nor the missing session led to a
    // request.
    EXPECT_TRUE(d.requests().empty());
}

TEST(Snapshot, TextModeWarnsAndListsDialogsAfterThePlaceholder) {
    // The text is empty while ref_count, truncated and dialogs are set, so one run covers the
    // placeholder, the warning and the dialog list together.
    auto d = answering({{"text", ""}, {"ref_count", 4}, {"tab_id", 9}, {"truncated", true}, {"dialogs", {alert}},
                        {"observation_id", "obs-1"}});
    auto o = tolva_test::run_tolva({"snapshot", "--session", "S"}, d.home());
    EXPECT_EQ(o.code, 0) << o.err;
    // starts_with fixes the placeholder as the first line, which puts the dialog text found by the
    // next check after it.
    EXPECT_TRUE(o.out.starts_with("(empty snapshot \u2014 page may still be loading)\n")) << o.out;
    EXPECT_NE(o.out.find("hi"), std::string::npos) << o.out;
    // Text mode does not show the observation id. It appears in the JSON document instead.
    EXPECT_EQ(o.out.find("obs-1"), std::string::npos);
    // The numbers come from the reply: ref_count 4 and tab_id 9. The warning goes to standard
    // error, so the text on standard output can be piped on its own.
    EXPECT_EQ(o.err, "warning: snapshot truncated (refs=4, tab=9). Increase --max-depth / --max-tokens if needed.\n");
}

TEST(Snapshot, JsonDocumentKeepsItsKeyOrder) {
    auto d = answering({{"text", "t"}, {"ref_count", 2}, {"tab_id", 5}, {"truncated", true}, {"observation_id", "o"},
                        {"dialogs", {alert}}});
    auto o = tolva_test::run_tolva({"--json", "snapshot", "--session", "S"}, d.home());
    EXPECT_EQ(o.code, 0) << o.err;
    // The reply is truncated, but in JSON mode that is told by the truncated member and no warning
    // is printed.
    EXPECT_EQ(o.err, "");
    // observation_id comes first here although the reply was built with it after truncated, so the
    // printed order belongs to the command and not to the reply.
    EXPECT_TRUE(o.out.starts_with("{\n  \"observation_id\": \"o\",\n  \"text\": \"t\",\n  \"ref_count\": 2,\n  \"tab_id\": 5,\n"
                                  "  \"truncated\": true,\n  \"dialogs\": ["))
        << o.out;
    auto d2 = answering({{"text", "t"}, {"ref_count", 0}, {"tab_id", 5}});
    o = tolva_test::run_tolva({"snapshot", "--session", "S", "--json"}, d2.home());
    // A reply without truncated is printed as false, whereas a missing observation_id or dialogs
    // is left out. The flag also works after the command name.
    EXPECT_EQ(o.out, "{\n  \"text\": \"t\",\n  \"ref_count\": 0,\n  \"tab_id\": 5,\n  \"truncated\": false\n}\n");
}

TEST(Snapshot, ReplyWithoutRequiredFieldsIsADecodeError) {
    // ref_count is missing. The text is present, but nothing of it may be printed once decoding
    // has failed.
    auto d = answering({{"text", "t"}, {"tab_id", 5}});
    auto o = tolva_test::run_tolva({"snapshot", "--session", "S"}, d.home());
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find("missing field `ref_count`"), std::string::npos) << o.err;
}

TEST(Observe, ParamsCarryBothFlagsAndTheCursorRules) {
    auto d = answering({{"text", "x"}, {"ref_count", 0}, {"tab_id", 1}});
    auto o = tolva_test::run_tolva({"observe", "--session", "S"}, d.home());
    EXPECT_EQ(o.code, 0) << o.err;
    // Unlike the options of snapshot, these two flags are sent as false even when they are not
    // given.
    EXPECT_EQ(only_params(d)["params"], json({{"session_id", "S"}, {"debug_surfaces", false}, {"probe_hover", false}}));

    // A second daemon gives a fresh request count. It is also used for the refused runs below, so
    // its count must still be one at the end.
    auto d2 = answering({{"text", "x"}, {"ref_count", 0}, {"tab_id", 1}});
    o = tolva_test::run_tolva({"observe", "--session", "S", "--cursor", "c1", "--tab-id", "4", "--max-tokens", "50"}, d2.home());
    EXPECT_EQ(o.code, 0) << o.err;
    auto req = only_params(d2);
    EXPECT_EQ(req["method"], "tool.observe");
    // A cursor may be combined with the tab and the token limit, and the two flags still go along
    // as false.
    EXPECT_EQ(req["params"], json({{"cursor", "c1"}, {"session_id", "S"}, {"tab_id", 4}, {"max_tokens", 50},
                                   {"debug_surfaces", false}, {"probe_hover", false}}));

    for (const char* refused : {"--max-depth", "--probe-hover", "--debug-surfaces"}) {
        std::vector<std::string> args{"observe", "--session", "S", "--cursor", "c1", refused};
        // Of the three options, --max-depth alone takes a value. Without the 3 the run could fail
        // for the missing value and would prove nothing about the cursor.
        if (std::string(refused) == "--max-depth") args.push_back("3");
        o = tolva_test::run_tolva(args, d2.home());
        EXPECT_EQ(o.code, 1) << refused;
    }
    // The one request is the accepted run above, so none of the three refusals reached the daemon.
    EXPECT_EQ(d2.requests().size(), 1u);
}

TEST(Observe, TruncationWarnsOnlyWithoutACursor) {
    // The cursor in question is next_cursor in the reply, not the --cursor option. Both replies
    // are truncated. The first has no next_cursor and warns, the second offers one and stays
    // quiet.
    auto d = answering({{"text", "a"}, {"ref_count", 2}, {"tab_id", 1}, {"truncated", true}});
    auto o = tolva_test::run_tolva({"observe", "--session", "S", "--debug-surfaces"}, d.home());
    EXPECT_EQ(o.out, "a\n");
    EXPECT_EQ(o.err, "warning: observation truncated (refs=2, tab=1). Increase --max-depth / --max-tokens if needed.\n");
    auto d2 = answering({{"text", ""}, {"ref_count", 2}, {"tab_id", 1}, {"truncated", true}, {"next_cursor", "n"}});
    o = tolva_test::run_tolva({"observe", "--session", "S"}, d2.home());
    // The placeholder names an observation here, where snapshot names a snapshot.
    EXPECT_EQ(o.out, "(empty observation \u2014 page may still be loading)\n");
    EXPECT_EQ(o.err, "");
}

TEST(Observe, JsonCarriesProbesAndDiagnostics) {
    // The first probe has each optional member, while the second lacks trigger_point and
    // confidence and has a negative node id and an empty list. Together they show what is left out
    // and what is kept.
    json probes = json::parse(R"({"surface_probes":[
        {"trigger_backend_node_id": 7, "trigger_point": {"x": 1.5, "y": 2}, "trigger_action": "hover",
         "sub_items": ["a", "b"], "confidence": "high"},
        {"trigger_backend_node_id": -1, "trigger_action": "click", "sub_items": []}]})");
    auto d = answering({{"text", "t"}, {"ref_count", 1}, {"tab_id", 2}, {"next_cursor", "n"}, {"observation_id", "o"},
                        {"hover_probe", {{"performed", true}, {"revealed_content", false}}}, {"debug", probes}});
    auto o = tolva_test::run_tolva({"observe", "--session", "S", "--json"}, d.home());
    EXPECT_EQ(o.code, 0) << o.err;
    // The y coordinate arrives as the integer 2 and is printed as 2.0, so coordinates pass through
    // a floating-point type. An empty sub_items stays as [], while members absent from the reply
    // do not appear.
    EXPECT_EQ(o.out, R"({
  "observation_id": "o",
  "next_cursor": "n",
  "text": "t",
  "ref_count": 1,
  "tab_id": 2,
  "truncated": false,
  "hover_probe": {
    "performed": true,
    "revealed_content": false
  },
  "debug": {
    "surface_probes": [
      {
        "trigger_backend_node_id": 7,
        "trigger_point": {
          "x": 1.5,
          "y": 2.0
        },
        "trigger_action": "hover",
        "sub_items": [
          "a",
          "b"
        ],
        "confidence": "high"
      },
      {
        "trigger_backend_node_id": -1,
        "trigger_action": "click",
        "sub_items": []
      }
    ]
  }
}
)");
    // An empty debug object is kept as {}, which differs from leaving debug out. With neither an
    // id nor a cursor in the reply, text becomes the first member.
    auto d2 = answering({{"text", "t"}, {"ref_count", 1}, {"tab_id", 2}, {"debug", json::object()}});
    o = tolva_test::run_tolva({"observe", "--session", "S", "--json"}, d2.home());
    EXPECT_NE(o.out.find("\"debug\": {}"), std::string::npos) << o.out;
    EXPECT_TRUE(o.out.starts_with("{\n  \"text\"")) << o.out;

    // hover_probe may be absent, but if it is there it must be complete. The missing member fails
    // the whole reply even in text mode.
    auto d3 = answering({{"text", "t"}, {"ref_count", 1}, {"tab_id", 2}, {"hover_probe", {{"performed", true}}}});
    o = tolva_test::run_tolva({"observe", "--session", "S"}, d3.home());
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find("missing field `revealed_content`"), std::string::npos) << o.err;
}

namespace {

// Runs tolva with its standard output and error on a pseudo-terminal and returns what the
// terminal received.
std::string on_terminal(const std::vector<std::string>& args, const std::filesystem::path& home) {
    const char* bin = std::getenv("TOLVA_BIN");
    // The first element is also the path given to execve, which does not search PATH. Without
    // TOLVA_BIN the name is therefore taken relative to the current directory.
    std::vector<std::string> argv_s{bin ? bin : "tolva"};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    // These pointers refer to the strings in argv_s, which must not grow or be destroyed until
    // execve has run. The array ends with a null pointer, as execve requires.
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    // This list replaces the whole environment of the child. A variable of the test process
    // reaches it just when it is named here or returned by sanitizer_env.
    std::vector<std::string> env_s{"HOME=" + home.string(), "TOLVA_HOME=" + (home / "tolva").string(), "PATH=/usr/bin:/bin",
                                   "TOLVA_AUTO_START=0", "NO_COLOR=1", "TERM=dumb"};
    for (auto& setting : common::testing::sanitizer_env()) env_s.push_back(std::move(setting));
    // Collected after env_s is complete, because a later push_back could move the strings and
    // leave these pointers dangling.
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    int master = -1;
    // Everything the child needs is prepared before the fork: it only replaces itself.
    // Raw mode: the terminal passes the bytes through without turning line feeds into CR LF.
    termios raw{};
    ::cfmakeraw(&raw);
    // forkpty gives the child the terminal as standard input, output and error, and gives the
    // parent the other end in master. The null arguments skip the device name and the window size.
    pid_t pid = ::forkpty(&master, nullptr, &raw, nullptr);
    // The child runs nothing but execve. If that fails, _exit leaves at once without running the
    // exit handlers or flushing the stream buffers copied from the test process.
    if (pid == 0) {
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    // The marker lacks the text both callers search for, so a failed fork shows up as a failed
    // expectation with this message in it.
    if (pid < 0) return "<forkpty failed>";
    std::string seen;
    char chunk[4096];
    // The terminal reports EIO once the child has closed its side.
    for (ssize_t n; (n = ::read(master, chunk, sizeof chunk)) > 0;) seen.append(chunk, static_cast<std::size_t>(n));
    ::close(master);
    // The wait comes after the reading has ended. Waiting first could hang, since a child with
    // much output blocks until somebody empties the terminal's buffer. The call reaps the child,
    // and its exit status is not examined.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return seen;
}

}  // namespace

// A page controls the text of its tree; on a terminal it must not get to drive the terminal
// (title changes, screen clears, hidden text), while a pipe still gets the bytes unchanged.
TEST(PageTextOnATerminal, ControlCharactersAreReplaced) {
    // The bytes hold a title change (ESC ] up to BEL), a screen clear (ESC [2J) and U+009B, the
    // one-character form of ESC [, written in UTF-8 as C2 9B. The literal is split after \x9b
    // because a hex escape would otherwise take in the digits 31 too. The line feed and the tab
    // are legitimate text.
    const std::string hostile = "- heading \"\x1b]0;owned\x07Title\x1b[2J\" [ref=e1]\n\xc2\x9b" "31m- link [ref=e2]\tend";
    for (const char* command : {"snapshot", "observe"}) {
        auto d = answering({{"text", hostile}, {"ref_count", 2}, {"tab_id", 1}});
        std::string seen = on_terminal({command, "--session", "S"}, d.home());
        EXPECT_EQ(seen.find('\x1b'), std::string::npos) << command << ": " << seen;
        EXPECT_EQ(seen.find('\x07'), std::string::npos) << command;
        EXPECT_EQ(seen.find("\xc2\x9b"), std::string::npos) << command;
        // Each control character becomes U+FFFD, whose UTF-8 bytes are EF BF BD. The printable
        // rest of the sequence, such as ]0;owned, stays readable.
        EXPECT_NE(seen.find("\xEF\xBF\xBD]0;owned\xEF\xBF\xBDTitle"), std::string::npos) << command << ": " << seen;
        // A tab is a control character as well but must survive, since it only lays out text.
        EXPECT_NE(seen.find("[ref=e2]\tend"), std::string::npos) << command;

        auto piped = tolva_test::run_tolva({command, "--session", "S"}, d.home());
        // The same reply through a pipe is compared in full, so replacing even one byte there
        // would fail the test.
        EXPECT_EQ(piped.out, hostile + "\n") << command;
    }
}

TEST(PageTextOnATerminal, ExtractedCsvKeepsItsRecordEnds) {
    // A table of one column and one row whose cell contains a screen clear. The key a and the name
    // A differ in case, which lets the header check tell them apart.
    json result = {{"schema_version", 1},
                   {"kind", "table"},
                   {"tab_id", 1},
                   {"source", {{"page_url", "u"}, {"frame_url", "u"}, {"frame_id", "0"}, {"title", "t"}, {"captured_at", "c"}}},
                   {"columns", {{{"key", "a"}, {"name", "A"}, {"header_path", json::array()}, {"name_source", "header"}}}},
                   {"rows", {{{"a", "x\x1b[2Jy"}}}},
                   {"row_sources", {{{"row", 0}, {"source_row", 1}, {"row_kind", "data"}, {"locator", "tr"}}}},
                   {"spans", json::array()},
                   {"coverage", {{"scope", "loaded_dom"}, {"rows_returned", 1}, {"truncated", false}, {"dataset_complete", "unknown"}}},
                   {"warnings", json::array()}};
    auto d = answering(result);
    std::string seen = on_terminal({"extract", "table", "--session", "S", "--format", "csv"}, d.home());
    EXPECT_EQ(seen.find('\x1b'), std::string::npos) << seen;
    // The carriage return is itself a control character, so the replacement must spare the record
    // ends while changing the cell. The terminal is in raw mode and adds none, so the CR seen here
    // was written by the command. After the cell come the page address, the frame address and
    // source_row.
    EXPECT_NE(seen.find("x\xEF\xBF\xBD[2Jy,u,u,1\r\n"), std::string::npos) << seen;
    // The header uses the column's name, not its key, followed by the three added source columns.
    EXPECT_NE(seen.find("A,_source_url,_source_frame_url,_source_row\r\n"), std::string::npos) << seen;
    auto piped = tolva_test::run_tolva({"extract", "table", "--session", "S", "--format", "csv"}, d.home());
    // Through a pipe the escape byte stays in the cell, just as for the page text above.
    EXPECT_NE(piped.out.find("x\x1b[2Jy,u,u,1\r\n"), std::string::npos) << piped.out;
}
