// The remote agent's gate and records: the argument allow-list, the agent-control request,
// call admission, runners and the agent state, and saved observations.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "desktop/automation/agent.hpp"
#include "desktop/automation/allow_list.hpp"
#include "desktop/automation/state.hpp"
#include "desktop/automation/text_pool.hpp"
#include "desktop/automation/tests/support.hpp"

namespace desktop::automation::agent {
namespace {

using nlohmann::json;
using Words = std::vector<std::string>;

// Pins down the agent's argument checks, request decoding, call admission, runner and agent state,
// saved observations and disabled-run records by their exact results, codes and texts. The
// argument tests hand word lists to check_argv with an ownership callback built here, which knows
// a fixed set of session ids. Later groups build Runner objects, set their fields directly and
// observe what the state and record functions make of them. Within a test one object usually
// carries state from step to step, so the order of the expectations matters. The text pool is
// shared by the whole process, so the tests that count its spares clear it first, and file tests
// work in a temporary Home of their own.
OwnsSession owns(std::vector<std::string> sessions) {
    return [sessions](std::string_view, std::string_view s) {
        return std::find(sessions.begin(), sessions.end(), s) != sessions.end();
    };
}

// Turns success into "ok", so that a row which is wrongly accepted shows up as a plain mismatch;
// error() may not be read on an expected that holds a value.
std::string code_of(const std::expected<Checked, SkillError>& r) { return r ? "ok" : r.error().code; }
std::string message_of(const std::expected<Checked, SkillError>& r) { return r ? "ok" : r.error().message; }

// Each row is a command line that must be refused, with the exact code and message. The only owned
// session is s1, so a row naming s2, or no session where one is needed, reaches the ownership
// error only if the earlier syntax rules let it through.
TEST(AllowList, RefusalsAndTheirTexts) {
    struct Case {
        Words argv;
        std::string code, message;
    };
    const std::string bad = "INVALID_BROWSER_COMMAND";
    // Some rows fix where a word belongs. In "tab --json" the option does not count as the missing
    // subcommand. "-5" after a complete "--session s1" is refused as a short option, while the
    // accepted table below takes the same "-5" as the value of --delta-y.
    std::vector<Case> cases = {
        {{}, bad, "Missing tolva command."},
        {{"--context"}, bad, "Missing global option value."},
        {{"tab"}, bad, "Missing tolva subcommand."},
        {{"tab", "--json"}, bad, "Missing tolva subcommand."},
        {{"tab", "open"}, "COMMAND_NOT_AVAILABLE", "This command is not available to remote tasks."},
        {{"-h"}, "COMMAND_NOT_AVAILABLE", "This command is not available to remote tasks."},
        {{"daemon", "stop"}, "COMMAND_NOT_AVAILABLE", "This command is not available to remote tasks."},
        {{"click", "--session", "s1", "-5"}, bad, "Use documented long options."},
        {{"click", "--session", "s1", "--", "x"}, bad, "Use explicit option values; option terminators are not supported."},
        {{"click", "--session"}, bad, "Missing option value."},
        {{"click", "--session", "--json"}, bad, "Use --option=value for values beginning with --."},
        {{"status", "--json", "--json"}, bad, "Duplicate browser option."},
        {{"navigate", "--session", "s1", "--all", "x"}, bad, "This option is not available to remote tasks."},
        {{"navigate", "--session=s1", "--output=/etc/passwd"}, bad, "This option is not available to remote tasks."},
        {{"navigate", "--session", "s1", "--browser", "b2"}, bad, "Cannot select another browser."},
        {{"click", "--session", "s1", "--save-full", "x"}, bad, "Observation files require step or cooperate sync."},
        {{"cooperate", "status", "--session", "s1", "--baseline=x"}, bad, "Observation files require step or cooperate sync."},
        {{"view"}, bad, "View requires one saved observation file."},
        {{"view", "obs.json", "--session", "s1"}, bad, "Unexpected session option."},
        {{"session", "stop", "s1", "--context=x"}, bad, "Use session stop with options that do not take values."},
        {{"session", "stop", "s1", "s2"}, bad, "Use one owned session or request by its positional ID."},
        {{"session", "request", "r1", "--session", "s1"}, bad, "Use one owned session or request by its positional ID."},
        {{"session", "start", "--name", "   "}, bad,
         "Session names must be nonempty, at most 256 bytes, and contain no control characters."},
        {{"session", "start", "--name", "a\x01" "b"}, bad,
         "Session names must be nonempty, at most 256 bytes, and contain no control characters."},
        {{"click", "--session", "s2"}, "CALL_OWNER_MISMATCH", "Use a session created by this task and run."},
        {{"click"}, "CALL_OWNER_MISMATCH", "Use a session created by this task and run."},
        {{"session", "stop", "s2"}, "CALL_OWNER_MISMATCH", "Use a session created by this task and run."},
        {{"navigate", "--session", "s1", "--out", "x"}, bad, "File exports are limited to downloads and screenshots."},
        {{"navigate", "--help", "--out", "x"}, bad, "File exports are limited to downloads and screenshots."},
        // Help is tolva's bare flag only: with a value it asks for nothing, so the session is checked.
        {{"click", "e1", "--session", "s2", "--help=1"}, "CALL_OWNER_MISMATCH", "Use a session created by this task and run."},
        {{"click", "e1", "--help=", "--session=s2"}, "CALL_OWNER_MISMATCH", "Use a session created by this task and run."},
        // tolva answers a version request and ignores what follows it, so nothing may.
        {{"--version", "debug", "export", "--rule-file", "/etc/passwd"}, "COMMAND_NOT_AVAILABLE",
         "This command is not available to remote tasks."},
        {{"--json", "--version", "status"}, "COMMAND_NOT_AVAILABLE", "This command is not available to remote tasks."},
        {{"--version", "--json"}, "COMMAND_NOT_AVAILABLE", "This command is not available to remote tasks."},
    };
    for (const auto& c : cases) {
        // The arguments after the words are the ownership test, the browser id the command may
        // name, and the folder for exported files. Naming b2 is therefore refused as another
        // browser.
        auto r = check_argv(c.argv, owns({"s1"}), "b1", "/x");
        EXPECT_EQ(code_of(r), c.code) << fmt::format("{}", fmt::join(c.argv, " "));
        EXPECT_EQ(message_of(r), c.message) << fmt::format("{}", fmt::join(c.argv, " "));
    }
}

// Each row gives the expected command name and the words after rewriting. "tab list" gains
// --scope=agent unless a scope is given. An export path keeps only its last name, placed under /x:
// "../../x.pdf" becomes /x/x.pdf, ".." becomes /x/download and "/etc/cron.d/" becomes /x/cron.d. A
// help request is left as written.
TEST(AllowList, AcceptedListsAndTheirRewrites) {
    struct Case {
        Words argv;
        std::string command;
        Words out;
        bool help = false;
        // The defaults make each row strict: one that names no session or request expects none to
        // be reported.
        std::optional<std::string> session = std::nullopt, request = std::nullopt;
    };
    std::vector<Case> cases = {
        {{"--json", "--context", "c1", "status"}, "status", {"--json", "--context", "c1", "status"}},
        {{"tab", "--json", "list", "--session", "s1"}, "tab.list", {"tab", "--json", "list", "--session", "s1", "--scope=agent"}, false, "s1"},
        {{"tab", "list", "--session", "s1", "--scope", "user"}, "tab.list", {"tab", "list", "--session", "s1", "--scope", "user"}, false, "s1"},
        {{"tab", "-h"}, "tab", {"tab", "-h"}, true},
        {{"tab", "--help"}, "tab", {"tab", "--help"}, true},
        {{"--help"}, "--help", {"--help"}, true},
        {{"--version"}, "--version", {"--version"}},
        {{"--json", "--version"}, "--version", {"--json", "--version"}},
        {{"wheel", "--session", "s1", "--delta-y", "-5"}, "wheel", {"wheel", "--session", "s1", "--delta-y", "-5"}, false, "s1"},
        {{"status", "--depends-on", "a", "--depends-on", "b"}, "status", {"status", "--depends-on", "a", "--depends-on", "b"}},
        {{"status", "-v", "-v"}, "status", {"status", "-v", "-v"}},
        {{"view", "--help", "--session", "s1"}, "view", {"view", "--help", "--session", "s1"}, true, "s1"},
        {{"session", "stop", "s1", "--json"}, "session.stop", {"session", "stop", "s1", "--json"}, false, "s1"},
        {{"session", "request", "r1", "--claim"}, "session.request", {"session", "request", "r1", "--claim"}, false, std::nullopt, "r1"},
        {{"screenshot", "--session", "s1"}, "screenshot", {"screenshot", "--session", "s1", "--out=/x/screenshot.png"}, false, "s1"},
        {{"download", "--session", "s1", "--out", "../../x.pdf"}, "download", {"download", "--session", "s1", "--out", "/x/x.pdf"}, false, "s1"},
        {{"download", "--session", "s1", "--out=.."}, "download", {"download", "--session", "s1", "--out=/x/download"}, false, "s1"},
        {{"download", "--session", "s1", "--out=/etc/cron.d/"}, "download", {"download", "--session", "s1", "--out=/x/cron.d"}, false, "s1"},
        {{"operation", "await", "--session", "s1"}, "operation.await", {"operation", "await", "--session", "s1"}, false, "s1"},
        {{"screenshot", "--help", "--out", "x.png"}, "screenshot", {"screenshot", "--help", "--out", "x.png"}, true},
        {{"step", "--session", "s1", "--save-full", "a"}, "step", {"step", "--session", "s1", "--save-full", "a"}, false, "s1"},
    };
    for (const auto& c : cases) {
        auto r = check_argv(c.argv, owns({"s1"}), "b1", "/x");
        // Has to be an ASSERT, because the lines below dereference r.
        ASSERT_TRUE(r) << fmt::format("{}", fmt::join(c.argv, " ")) << ": " << r.error().message;
        EXPECT_EQ(r->command, c.command);
        EXPECT_EQ(r->argv, c.out) << fmt::format("{}", fmt::join(c.argv, " "));
        EXPECT_EQ(r->help, c.help);
        EXPECT_EQ(r->session, c.session);
        EXPECT_EQ(r->request, c.request);
    }
    // The export path is also reported on its own, so a caller can find the file without searching
    // the rewritten words.
    auto shot = check_argv({"screenshot", "--session", "s1"}, owns({"s1"}), "", "/x");
    EXPECT_EQ(shot->export_path, "/x/screenshot.png");
}

// index is the option's own word and value_index the separate word holding its value. In this list
// --ref is word 2 and @e1 word 3, while --session=s carries its value inside itself and has no
// value_index. A rewrite needs the difference to know which word to replace.
TEST(AllowList, OptionMapRecordsWhereValuesCameFrom) {
    auto m = options({"--json=1", "click", "--ref", "@e1", "--session=s"}, 0);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->at("--json").value, "1");
    EXPECT_EQ(m->at("--ref").value_index, 3u);
    EXPECT_EQ(m->at("--ref").index, 2u);
    EXPECT_FALSE(m->at("--session").value_index);
    // Returns the position of the first word after the leading global options, here 1 for
    // "status".
    EXPECT_EQ(*skip_globals({"--json=1", "status"}, 0), 1u);
    // An option name can be a flag for one command and take a value for another, as in tolva.
    auto hover = options({"hover", "e1", "--session", "s", "--settle", "300ms"}, 0);
    ASSERT_TRUE(hover);
    EXPECT_EQ(hover->at("--settle").value, "300ms");
    EXPECT_EQ(hover->at("--settle").value_index, 5u);
    // For hover, --settle takes a value, so e9 belongs to it and no positional word is left.
    // Reading --settle as a flag would make e9 a target.
    auto hovered = check_argv({"hover", "--settle", "e9", "--session", "s1"}, owns({"s1"}), "", "/x");
    ASSERT_TRUE(hovered);
    EXPECT_TRUE(positional_indices(hovered->argv, 1, *options(hovered->argv, 0)).empty());
    // For cooperate sync the same name is a flag: the "x" after it is not taken, the value stays
    // empty and there is no value position.
    auto sync = options({"cooperate", "sync", "--session", "s", "--settle", "x"}, 0);
    ASSERT_TRUE(sync);
    EXPECT_EQ(sync->at("--settle").value, "");
    EXPECT_FALSE(sync->at("--settle").value_index);
}

// Runs the real tolva with the words and "--help"; its standard output.
std::string tolva_help(const Words& words) {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal. If it fails, the empty result makes the caller's check for "Usage:"
    // fail.
    char home[] = "/tmp/allow-list-help-XXXXXX";
    if (!::mkdtemp(home)) return {};
    Words args = words;
    args.emplace_back("--help");
    auto text = desktop::automation::test::real_tolva_stdout(home, args);
    std::filesystem::remove_all(home);
    return text;
}

// The list and tolva read every option of every remote command alike: an option the list takes
// for a flag is one tolva takes for a flag, and one that takes a value there takes it here.
TEST(AllowList, EveryRemoteCommandsOptionsReadAsTheRealTolvaReadsThem) {
    // Group 1 is the long option name; group 2 is " <" when a value placeholder follows. "  -s,
    // --session <ID>" gives "--session" and " <", whereas "  --json   Print" gives "--json" and a
    // single space, which marks a flag.
    static const std::regex option_line(R"(^\s+(?:-[A-Za-z], )?(--[a-z0-9-]+)( <|\s|$))");
    // Options left out of the comparison. For --all and --output, the refusal table above shows
    // that they are turned away before it matters whether they take a value.
    static const std::set<std::string> forbidden = {"--all",    "--request-id", "--resume-session", "--file",      "--fields",
                                                    "--fields-file", "--output", "--no-confirm",       "--unattended"};
    static const std::set<std::string_view> groups = {"tab", "window", "dialog", "session", "operation"};
    int commands = 0, compared = 0;
    for (std::string_view command : remote_commands()) {
        // Bare group words and entries that are themselves options are skipped. Commands inside a
        // group have names of their own with a dot, such as tab.list, which is split below into
        // the two words tolva expects.
        if (command.starts_with("--") || groups.contains(command)) continue;
        Words words;
        std::string name(command);
        if (auto dot = name.find('.'); dot != std::string::npos) words = {name.substr(0, dot), name.substr(dot + 1)};
        else words = {name};
        auto help = tolva_help(words);
        // Stops the test if the program could not be run or printed no usage; otherwise the loop
        // would find no options and compare nothing for this command.
        ASSERT_NE(help.find("Usage:"), std::string::npos) << name;
        ++commands;
        std::istringstream lines(help);
        for (std::string line; std::getline(lines, line);) {
            std::smatch m;
            if (!std::regex_search(line, m, option_line) || forbidden.contains(m[1].str())) continue;
            const bool tolva_value = m[2].str() == " <";
            EXPECT_EQ(takes_value(name, m[1].str()), tolva_value) << name << " " << m[1].str();
            ++compared;
        }
    }
    // The exact count makes a change to the remote command list visible here and has to be updated
    // with it. The next check catches a help format the pattern no longer matches, which would
    // otherwise pass with nothing compared.
    EXPECT_EQ(commands, 49);
    EXPECT_GT(compared, commands);
}

// Checks the word count, the total size, embedded NUL bytes and the length of a single word, each
// at its edge. Only the message matters, since the padded options are refused for other reasons
// once they fit.
TEST(AllowList, SizeLimitsIncludeWhatExecRefuses) {
    auto check = [](const Words& w) { return message_of(check_argv(w, owns({"s1"}), "", "/x")); };
    const std::string too_large = "Browser arguments are too large or invalid.";
    // 256 words of exactly 262144 bytes in all pass the count and size rules; one more word or
    // byte does not. Every word stays below the kernel's per-word limit.
    Words exact = {"status"};
    // "status" uses 6 bytes, which leaves 262138 for 255 words. Each round takes an even share of
    // what remains: the first is 262138 / 255 = 1027 bytes, made of "--x1=" and 1022 letters. The
    // last word takes whatever is left, so integer division loses nothing.
    std::size_t left = 262144 - 6;
    for (int i = 1; i < 256; ++i) {
        std::size_t n = i == 255 ? left : left / (256 - i);
        exact.push_back("--x" + std::to_string(i) + "=" + std::string(n - 4 - std::to_string(i).size(), 'a'));
        left -= n;
    }
    std::size_t total = 0;
    for (auto& w : exact) total += w.size();
    // Proves the construction itself. If the list were a byte or a word short, the "one more"
    // cases below would test nothing.
    ASSERT_EQ(total, 262144u);
    ASSERT_EQ(exact.size(), 256u);
    EXPECT_NE(check(exact), too_large);
    // The first variant has 262145 bytes in the same 256 words. The second trades one long word
    // for two short ones, giving 257 words with fewer bytes, so the count rule alone must refuse
    // it.
    auto more = exact;
    more.back() += "a";
    EXPECT_EQ(check(more), too_large);
    auto many = exact;
    many.pop_back();
    many.push_back("--y=1");
    many.push_back("--z=1");
    EXPECT_EQ(check(many), too_large);
    // The explicit length keeps the NUL inside the string. Program arguments end at their first
    // NUL, so such a word could not be passed on whole.
    EXPECT_EQ(check({"status", std::string("a\0b", 3)}), too_large);
    // One word at the kernel's limit is refused although the total is within 256 KiB.
    std::size_t word_limit = 32 * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    EXPECT_EQ(check({"status", "--x=" + std::string(word_limit - 4, 'a')}), too_large);
    EXPECT_NE(check({"status", "--x=" + std::string(word_limit - 5, 'a')}), too_large);
}

TEST(AllowList, TheRefusedWordReallyCannotBeExecuted) {
    // The limit check mirrors the kernel: a word it refuses is one execve refuses with E2BIG.
    std::size_t word_limit = 32 * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    EXPECT_FALSE(fits_exec_limits({"/bin/true", std::string(word_limit, 'a')}));
    EXPECT_TRUE(fits_exec_limits({"/bin/true", std::string(word_limit - 1, 'a')}));
    // Starts a real process with the same word, so the computed limit is compared with the
    // kernel's own answer and not just with itself.
    auto spawned = spawn_process(Command{"/bin/true", {std::string(word_limit, 'a')}, {}});
    ASSERT_FALSE(spawned);
    EXPECT_EQ(spawned.error().code, "launch_failed");
    EXPECT_EQ(spawned.error().raw_os_error, E2BIG);
}

// ---- identifiers and the agent-control request ----

TEST(Identifiers, IdAndReferenceRules) {
    EXPECT_FALSE(valid_id(""));
    EXPECT_TRUE(valid_id(std::string(128, 'a')));
    EXPECT_FALSE(valid_id(std::string(129, 'a')));
    EXPECT_FALSE(valid_id("a.b"));
    EXPECT_FALSE(valid_id("a b"));
    EXPECT_FALSE(valid_id("\xc3\xa9"));
    EXPECT_TRUE(valid_id("Ab_9-z"));

    EXPECT_FALSE(valid_file_reference(""));
    EXPECT_FALSE(valid_file_reference("   "));
    EXPECT_FALSE(valid_file_reference("\xe2\x80\x83"));  // an em space is white space too
    EXPECT_TRUE(valid_file_reference(" a "));
    EXPECT_TRUE(valid_file_reference(std::string(256, 'a')));
    EXPECT_FALSE(valid_file_reference(std::string(257, 'a')));
    // 256 euro signs take 768 bytes and are still accepted, so the reference limit of 256 counts
    // characters and not bytes.
    std::string wide;
    for (int i = 0; i < 256; ++i) wide += "\xe2\x82\xac";
    EXPECT_TRUE(valid_file_reference(wide));
    EXPECT_FALSE(valid_file_reference("a\tb"));
    // C2 85 is the UTF-8 form of a control character above ASCII. The literal is split because
    // "\x85b" would be read as one longer hex escape.
    EXPECT_FALSE(valid_file_reference("a\xc2\x85" "b"));
}

// Fixes which complaint wins when a request has several faults. An unknown action comes before an
// unknown field, and an unknown field before missing ones. Among unknown fields "a" is named
// although "b" is written first, because a JSON object here keeps its keys sorted.
TEST(AgentRequestDecoding, ReasonsInOrder) {
    struct Case {
        json request;
        std::string reason;  // empty: decodes
    };
    // The placeholder receives the rejected action. fmt::runtime is needed below because this text
    // is not a compile-time format string.
    std::string actions = "unknown variant `{}`, expected one of `environment`, `prepare`, `enable`, `status`, `preview`, "
                          "`disable`, `disable_all`";
    std::vector<Case> cases = {
        {json::array(), "missing field `action`"},
        {"x", "invalid type: string \"x\", expected internally tagged enum AgentRequest"},
        {{{"action", "disable_all"}}, ""},
        {{{"action", "disable_all"}, {"taskId", "t"}}, "unknown field `taskId`, there are no fields"},
        {{{"action", "status"}}, ""},
        {{{"action", "enable"}, {"accountId", nullptr}}, "invalid type: null, expected a string"},
        {{{"action", "Enable"}}, fmt::format(fmt::runtime(actions), "Enable")},
        {{{"action", "disableAll"}}, fmt::format(fmt::runtime(actions), "disableAll")},
        {{{"action", 1}}, "invalid type: integer `1`, expected variant identifier"},
        {{{"accountId", "a"}}, "missing field `action`"},
        {{{"action", "prepare"}, {"accountId", "a"}, {"apiOrigin", "o"}, {"taskId", "t"}},
         "unknown field `taskId`, expected one of `accountId`, `apiOrigin`, `profileId`"},
        {{{"action", "enable"}, {"apiOrigin", "o"}, {"accessToken", "x"}}, "missing field `accountId`"},
        {{{"action", "enable"}, {"b", 1}, {"a", 1}},
         "unknown field `a`, expected one of `accountId`, `apiOrigin`, `taskId`, `accessToken`, `runId`, `activationId`, "
         "`canary`, `profileId`"},
        {{{"action", "nope"}, {"a", 1}}, fmt::format(fmt::runtime(actions), "nope")},
        {{{"action", "enable"}, {"accountId", "a"}, {"apiOrigin", "o"}, {"taskId", "t"}, {"accessToken", "x"}, {"canary", 5}},
         "invalid type: integer `5`, expected a string"},
        {{{"action", "enable"}, {"accountId", "a"}, {"apiOrigin", "o"}, {"taskId", "t"}, {"accessToken", "x"}, {"canary", "blue"},
          {"runId", nullptr}},
         ""},
        {{{"action", "preview"}, {"taskId", "t"}, {"accountId", "a"}, {"apiOrigin", "o"}, {"runId", "r"}, {"activationId", "x"},
          {"connectionId", "c"}, {"revision", -1}},
         "invalid value: integer `-1`, expected u64"},
        {{{"action", "preview"}, {"taskId", "t"}, {"accountId", "a"}, {"apiOrigin", "o"}, {"runId", "r"}, {"activationId", "x"},
          {"connectionId", "c"}, {"revision", 1.5}},
         "invalid type: floating point `1.5`, expected u64"},
        {{{"action", "disable"}, {"taskId", "a\n\"b"}}, ""},
        {{{"action", "disable"}, {"taskId", 1}, {"reason", "x\ny"}}, "invalid type: integer `1`, expected a string"},
        {{{"action", "disable"}, {"taskId", "\"x\\\n"}, {"reason", 2}}, "invalid type: integer `2`, expected a string"},
        {{{"action", "status"}, {"runId", "a\"\n"}, {"taskId", true}}, "invalid type: boolean `true`, expected a string"},
    };
    for (const auto& c : cases) {
        auto r = decode_agent_request(c.request);
        // An empty reason means that the request must decode, so a wrongly refused request shows
        // its error text against "".
        EXPECT_EQ(r ? "" : r.error(), c.reason) << c.request.dump();
    }
    // A null runId counts as absent because the field is optional, while the table above shows
    // null for the required accountId to be a type error.
    auto enable = decode_agent_request(json{{"action", "enable"}, {"accountId", "a"}, {"apiOrigin", "o"}, {"taskId", "t"},
                                            {"accessToken", "secret"}, {"runId", nullptr}});
    ASSERT_TRUE(enable);
    EXPECT_FALSE(enable->run_id);
    EXPECT_EQ(enable->access_token, "secret");
    EXPECT_EQ(found_text("a\"\n\x01"), "string \"a\\\"\\n\\u{1}\"");
}

// In the array form the first element is the action and the rest are its fields by position.
TEST(AgentRequestDecoding, TheArrayFormListsEveryFieldInDeclaredOrder) {
    struct Case {
        json request;
        std::string reason;  // empty: decodes
    };
    // The lengths in the messages leave out the action: "status" with two nulls is reported as
    // length 2 where 4 are needed. Optional fields cannot be dropped from the end; they must be
    // present as null.
    std::vector<Case> cases = {
        {json::array({"disable_all"}), ""},
        {json::array({"disable_all", nullptr}), "invalid length 1, expected 0 elements in sequence"},
        {json::array({"status", nullptr, nullptr, nullptr, nullptr}), ""},
        {json::array({"status", nullptr, nullptr}), "invalid length 2, expected struct variant AgentRequest::Status with 4 elements"},
        {json::array({"prepare", "a", "o", nullptr, "extra"}), "invalid length 4, expected 3 elements in sequence"},
        {json::array({"prepare", nullptr, "o", nullptr}), "invalid type: null, expected a string"},
        {json::array({"prepare", "a", 5, nullptr}), "invalid type: integer `5`, expected a string"},
        {json::array({1, "a"}), "invalid type: integer `1`, expected variant identifier"},
        {json::array({"Prepare", "a", "o", nullptr}),
         "unknown variant `Prepare`, expected one of `environment`, `prepare`, `enable`, `status`, `preview`, `disable`, "
         "`disable_all`"},
        {json::array({"preview", "t", "a", "o", "r", "x", "c", 7}), ""},
        {json::array({"preview", "t", "a", "o", "r", "x", "c", -7}), "invalid value: integer `-7`, expected u64"},
        {json::array({"preview", "t", "a", "o", "r", "x", "c"}),
         "invalid length 6, expected struct variant AgentRequest::Preview with 7 elements"},
    };
    for (const auto& c : cases) {
        auto r = decode_agent_request(c.request);
        EXPECT_EQ(r ? "" : r.error(), c.reason) << c.request.dump();
    }
    // Positions follow the declared order, whatever the field names' byte order.
    auto enable = decode_agent_request(json::array({"enable", "acct", "https://o", "task", "tok", nullptr, "act", "grey", "p1"}));
    ASSERT_TRUE(enable);
    EXPECT_EQ(enable->action, "enable");
    EXPECT_EQ(enable->account_id, "acct");
    EXPECT_EQ(enable->api_origin, "https://o");
    EXPECT_EQ(enable->task_id, "task");
    EXPECT_EQ(enable->access_token, "tok");
    EXPECT_FALSE(enable->run_id);
    EXPECT_EQ(enable->activation_id, "act");
    EXPECT_EQ(enable->canary, "grey");
    EXPECT_EQ(enable->profile_id, "p1");
    // The shortest complete preview: seven values after the action, the last of them a number,
    // shown to arrive in connection_id and revision.
    auto preview = decode_agent_request(json::array({"preview", "t", "a", "o", "r", "x", "c", 7}));
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->connection_id, "c");
    EXPECT_EQ(preview->revision, 7u);
}

// ---- calls ----

Call call(std::string id, Words argv, std::string run = "run-1", std::string deadline = "2999-01-01T00:00:00Z") {
    return Call{std::move(id), std::move(run), std::move(argv), std::move(deadline)};
}

// accept has three outcomes: true for a new call, false for an exact repeat that must not run
// twice, and an error. A repeat has to match in its words too, otherwise the id would stand for
// two different commands.
TEST(CallAdmission, IdsLimitsRepeatsAndConflicts) {
    Calls calls;
    EXPECT_EQ(*calls.accept(call(std::string(128, 'c'), {"status"})), true);
    for (auto id : {std::string(129, 'c'), std::string(), std::string("a.b")})
        EXPECT_EQ(calls.accept(call(id, {"status"})).error().message, "Invalid call or run ID.");
    EXPECT_EQ(calls.accept(call("r", {"status"}, " ")).error().message, "Invalid call or run ID.");
    EXPECT_TRUE(*calls.accept(call("w256", Words(256, "a"))));
    EXPECT_EQ(calls.accept(call("w257", Words(257, "a"))).error().message, "Browser arguments are too large.");
    // 262144 bytes in one word are still accepted and one byte more is not. Admission applies only
    // the totals here; the kernel's limit for a single word is checked separately in check_argv.
    EXPECT_TRUE(*calls.accept(call("b", {std::string(262144, 'a')})));
    EXPECT_EQ(calls.accept(call("b2", {std::string(262145, 'a')})).error().message, "Browser arguments are too large.");
    EXPECT_EQ(*calls.accept(call("b", {std::string(262144, 'a')})), false);
    // Same id, one letter fewer: this is a conflict and not a repeat, so the stored result of the
    // first call cannot be returned for other words.
    EXPECT_EQ(calls.accept(call("b", {std::string(262143, 'a')})).error().code, "RESULT_CONFLICT");
    EXPECT_EQ(calls.accept(call("z", {"status"}, "run-2")).error().message, "A new run requires a new browser connection.");

    Calls full;
    // Fills a fresh table to exactly kMaxCalls with distinct ids. These calls have not produced
    // results, so it is the number accepted that uses up the limit.
    for (std::size_t i = 0; i < kMaxCalls; ++i) ASSERT_TRUE(*full.accept(call("c" + std::to_string(i), {"status"})));
    EXPECT_EQ(full.accept(call("one-more", {"status"})).error().message, "Reconnect after this task's call limit.");
}

TEST(CallAdmission, ArgvHashInput) {
    // The hash covers the exact compact JSON text; control characters use the short escapes
    // where JSON has one and lower-case \u00xx otherwise, and other text is raw UTF-8.
    EXPECT_EQ(argv_json({}), "[]");
    EXPECT_EQ(argv_json({"a\"b\\", "\b\f\n\r\t", std::string("\x01\x1f", 2), "\xc3\xa9/"}),
              "[\"a\\\"b\\\\\",\"\\b\\f\\n\\r\\t\",\"\\u0001\\u001f\",\"\xc3\xa9/\"]");
    auto h = call("x", {"a"}).argv_hash();
    // SHA-256 of ["a"].
    std::string hex;
    // Two digits per byte are required: the first byte is 0x0e, and without the padding it would
    // print as "e" and shift the rest.
    for (auto b : h) hex += fmt::format("{:02x}", b);
    EXPECT_EQ(hex, "0eb5b8d6f81bc677da8a08567cc4fa9a06a57e9ec8da85ed73a7f62727996002");
}

TEST(CallAdmission, Deadlines) {
    using namespace std::chrono;
    // A fixed "now" of 10:00 UTC makes the remaining times below exact and independent of the
    // machine's clock.
    auto now = sys_days{year{2026} / 12 / 17} + hours(10);
    auto left = [&](std::string d) { return remaining(call("c", {}, "r", d), now); };
    // Ten minutes remain, yet the answer is 300000 ms, so a far deadline is capped at five
    // minutes. Shorter ones are exact: 1.5 s gives 1500 ms, and 11:00:30+01:00 is 10:00:30 UTC,
    // which gives 30000 ms. A deadline equal to now has already passed.
    EXPECT_EQ(*left("2026-12-17T10:10:00Z"), milliseconds(300000));
    EXPECT_EQ(*left("2026-12-17T10:00:01.5Z"), milliseconds(1500));
    EXPECT_EQ(*left("2026-12-17T11:00:30+01:00"), milliseconds(30000));
    EXPECT_EQ(left("2026-12-17T10:00:00Z").error().code, "BROWSER_DEADLINE_EXCEEDED");
    // The refused forms include a time without a zone, a thirteenth month and an offset without
    // its colon. They are reported as invalid and not as expired.
    for (auto bad : {"", "2026-12-17T10:10:00", "2026-13-01T00:00:00Z", "2026-12-17T10:10:00+0100", "tomorrow"})
        EXPECT_EQ(left(bad).error().message, "Invalid call deadline.") << bad;
}

// The encoder gives exactly nlohmann's compact text, which peers and stored results rely on.
TEST(CallAdmission, WireTextIsNlohmannsCompactDumpByteForByte) {
    // Built in a loop because the first of the 32 control characters is NUL, at which a plain
    // string literal would be cut off.
    std::string controls;
    for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
    // The values sit where a hand-written encoder could differ: both integer extremes, empty
    // containers, escapes inside keys, and a float. The smallest 64-bit integer is written as a
    // subtraction because its magnitude does not fit a signed literal.
    std::vector<json> values = {
        json{{"type", "result"}, {"callId", "c1"}, {"status", "completed"},
             {"result", {{"exitCode", 0}, {"stdout", "{\"a\":\"\\u00e9\"}\n"}, {"stderr", ""}, {"localFiles", json::array()}}}},
        json{{"s", controls + "\x7f\"\\/ \u00e9\u20ac\U0001F600 tail"}},
        json{{"n", -9223372036854775807LL - 1}, {"u", 18446744073709551615ULL}, {"z", 0}, {"b", true}, {"f", false}, {"x", nullptr}},
        json{{"nested", {{"a", {1, {{"k", "v"}}, json::array(), json::object()}}}}, {"key \"q\"\n", 1}},
        json{{"float", 1.5}, {"s", "falls back"}},  // floats keep nlohmann's own form
        json("bare string"), json(42), json::array(),
    };
    for (const auto& v : values) {
        auto text = wire(v);
        ASSERT_TRUE(text) << v.dump();
        EXPECT_EQ(*text, v.dump());
    }
    // Text nlohmann refuses is refused here too, wherever it sits.
    for (const auto& bad : {json{{"k", "\xc3"}}, json{{"\xed\xa0\x80", 1}}, json::array({"ok", "\xf4\x90\x80\x80"})})
        EXPECT_EQ(wire(bad).error().message, "Invalid browser result.");
}

// The room of large result texts goes round: small texts are left to the allocator, at most two
// spares are kept, a shared text gives its room back with its last owner, a retained message its
// output's, and a text written into room that held a longer one carries none of it.
TEST(CallAdmission, LargeResultTextsReuseTheirRoom) {
    auto& pool = text_pool();
    pool.clear();
    auto small = pool.take(1000);
    EXPECT_LT(small.capacity(), TextPool::kLarge);
    pool.give(std::move(small));
    EXPECT_EQ(pool.spares(), 0u);

    // Asks for more than, less than and exactly kRoom. Each gets at least kRoom, so any of them
    // can later serve an ordinary large request. Of the three given back only two are kept.
    std::string a = pool.take(5u << 20), b = pool.take(TextPool::kLarge), c = pool.take(TextPool::kRoom);
    for (auto* t : {&a, &b, &c}) EXPECT_GE(t->capacity(), TextPool::kRoom);
    pool.give(std::move(a));
    pool.give(std::move(b));
    pool.give(std::move(c));
    EXPECT_EQ(pool.spares(), 2u);
    pool.clear();
    EXPECT_EQ(pool.spares(), 0u);

    std::string stale = pool.take(TextPool::kRoom);
    // Fills the room with 9 MiB of Z. The message encoded next is shorter, so leftover bytes would
    // show up in the comparison with dump().
    stale.assign(9u << 20, 'Z');
    const char* room = stale.data();
    pool.give(std::move(stale));
    json message{{"type", "result"}, {"callId", "c1"}, {"status", "completed"},
                 {"result", {{"exitCode", 0}, {"stdout", std::string(3u << 20, 'q') + "\"\n\u00e9"}, {"stderr", ""},
                             {"localFiles", json::array()}}}};
    auto text = wire(message);
    ASSERT_TRUE(text);
    // Moving a long string keeps its heap block, so the same address proves that wire wrote into
    // the spare and did not allocate anew.
    EXPECT_EQ(text->data(), room);
    EXPECT_TRUE(*text == message.dump());
    EXPECT_EQ(pool.spares(), 0u);

    {
        // Two owners share the text. Dropping one must not return the room, since the other still
        // reads it; the end of the block drops the last owner and brings the count to 1.
        auto shared = share_pooled(std::move(*text));
        auto held = shared;
        shared.reset();
        EXPECT_EQ(pool.spares(), 0u);
    }
    EXPECT_EQ(pool.spares(), 1u);
    // The taken string is a temporary and frees its block when it is destroyed instead of giving
    // it back, so the pool is empty again for the next step.
    EXPECT_EQ(pool.take(TextPool::kRoom).data(), room);

    std::string out = pool.take(TextPool::kRoom);
    out.assign(2u << 20, 'o');
    const char* out_room = out.data();
    // Moving the output into the message keeps its block, which is how recycle_result can return
    // that same room to the pool later.
    message["result"]["stdout"] = std::move(out);
    recycle_result(message);
    EXPECT_EQ(pool.spares(), 1u);
    EXPECT_EQ(pool.take(TextPool::kRoom).data(), out_room);
    // A message with an error and no result has no output to recycle and must leave the pool as it
    // was.
    json other{{"type", "result"}, {"error", {{"code", "x"}}}};
    recycle_result(other);
    EXPECT_EQ(pool.spares(), 0u);
}

// Results finish on several threads at once, and a session's end empties the pool meanwhile:
// a room is never handed to two holders, and what one holder wrote is its own until it gives
// the room back.
TEST(CallAdmission, PooledRoomIsNeverHandedToTwoHoldersAtOnce) {
    auto& pool = text_pool();
    pool.clear();
    std::mutex m;
    // Addresses currently checked out by some worker. Inserting one that is already there means
    // two holders were given the same room at once.
    std::set<const char*> held;
    std::atomic<bool> clash{false}, torn{false}, stop{false};
    auto worker = [&](char mark) {
        for (int i = 0; i < 150; ++i) {
            std::string room = pool.take(TextPool::kRoom);
            if (!room.empty()) torn = true;
            {
                std::lock_guard lock(m);
                if (!held.insert(room.data()).second) clash = true;
            }
            // 4096 bytes fit in the room, so the address stays the one recorded in held. The yield
            // that follows gives another thread the chance to overwrite the text if it wrongly has
            // the same room.
            room.assign(4096, mark);
            std::this_thread::yield();
            if (room.find_first_not_of(mark) != std::string::npos) torn = true;
            {
                std::lock_guard lock(m);
                // The address must leave the set before the room goes back. Otherwise another
                // worker could take it first and report a clash that never happened.
                held.erase(room.data());
            }
            // Rounds alternate between the two ways back: odd ones drop a shared owner on another
            // thread, even ones return the room directly.
            if (i % 2) {
                auto shared = share_pooled(std::move(room));
                std::thread([s = std::move(shared)]() mutable { s.reset(); }).join();
            } else {
                pool.give(std::move(room));
            }
        }
    };
    // Keeps emptying the pool for as long as the workers run. It is stopped only after they are
    // joined, so giving and taking compete with clear() throughout.
    std::thread clearer([&] {
        while (!stop) {
            pool.clear();
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> workers;
    for (char mark : {'a', 'b', 'c', 'd'}) workers.emplace_back(worker, mark);
    for (auto& t : workers) t.join();
    stop = true;
    clearer.join();
    EXPECT_FALSE(clash);
    EXPECT_FALSE(torn);
    EXPECT_LE(pool.spares(), TextPool::kSpares);
    pool.clear();
}

// Bytes of [data, data + capacity) that are in memory.
std::size_t resident_bytes(const std::string& s) {
    // mincore works on whole pages and needs an aligned start, so the range is widened at both
    // ends. With 4096-byte pages, data at 0x1010 and a capacity of 0x2000 give 0x1000 to 0x4000,
    // three pages. The low bit of each entry says whether that page is in memory.
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    auto begin = reinterpret_cast<std::uintptr_t>(s.data()) & ~(page - 1);
    auto end = (reinterpret_cast<std::uintptr_t>(s.data()) + s.capacity() + page - 1) & ~(page - 1);
    std::vector<unsigned char> in((end - begin) / page);
    // A failure gives 0, which would satisfy the upper bounds in the next test; its check for more
    // than 8 MiB is what shows that measuring works.
    if (::mincore(reinterpret_cast<void*>(begin), end - begin, in.data()) != 0) return 0;
    std::size_t n = 0;
    for (auto v : in) n += (v & 1) ? page : 0;
    return n;
}

// Room that held a large text keeps its pages; a modest output read into it, or a modest
// message written into it, holds about its own size once it is kept, not the room's.
TEST(CallAdmission, AKeptTextHoldsAboutItsSizeWhateverRoomItWasWrittenInto) {
    auto& pool = text_pool();
    pool.clear();
    // Touches 9 MiB, gives the room back, takes it again and writes only 300 KiB. The result is a
    // short string whose block still has the earlier pages in memory.
    auto stale_room = [&] {
        std::string big = pool.take(TextPool::kRoom);
        big.assign(9u << 20, 'Z');
        pool.give(std::move(big));
        std::string out = pool.take(TextPool::kRoom);
        out.assign(300u << 10, 'o');
        return out;
    };
    std::string out = stale_room();
    EXPECT_GT(resident_bytes(out), 8u << 20);
    auto runner = std::make_shared<Runner>("t", "a", "o");
    // Without a connection id retain_result stores nothing, and the lookup by "c1" below would
    // throw.
    runner->status.connection_id = "conn-1";
    json message{{"type", "result"}, {"callId", "c1"}, {"status", "completed"},
                 {"result", {{"exitCode", 0}, {"stdout", std::move(out)}, {"stderr", ""}, {"localFiles", json::array()}}}};
    runner->retain_result("c1", "run-1", std::move(message), 1000);
    const auto& kept = runner->pending_results.at("c1").result["result"]["stdout"].get_ref<const std::string&>();
    // The bound leaves slack above the 300 KiB of text while staying far below the 9 MiB touched
    // before. The content is compared afterwards, because shrinking memory use must not lose text.
    EXPECT_LT(resident_bytes(kept), 2u << 20);
    EXPECT_TRUE(kept == std::string(300u << 10, 'o'));

    auto shared = share_pooled(stale_room());
    EXPECT_LT(resident_bytes(*shared), 2u << 20);
    EXPECT_TRUE(*shared == std::string(300u << 10, 'o'));
    // Acknowledging the retained result and dropping the shared text each send one room back,
    // hence two spares.
    runner->release_result("c1");
    shared.reset();
    EXPECT_EQ(pool.spares(), 2u);
    pool.clear();
}

TEST(CallAdmission, WireLimitAndResultErrors) {
    // The JSON quotes add two bytes, so this body encodes to exactly kMaxMessageBytes and passes;
    // one more letter goes over.
    std::string body(kMaxMessageBytes - 2, 'a');
    EXPECT_TRUE(wire(json(body)));
    EXPECT_EQ(wire(json(body + "a")).error().code, "MESSAGE_TOO_LARGE");
    EXPECT_EQ(wire(json(std::string("\xff"))).error().message, "Invalid browser result.");
    EXPECT_EQ(result_error("c1", "failed", "BROWSER_BUSY", "m").dump(),
              R"({"callId":"c1","error":{"code":"BROWSER_BUSY","message":"m"},"status":"failed","type":"result"})");
}

// immediate_result returns an answer for a call that must not start and nothing for one that may,
// shown as "run". One call is varied against cancellation, a busy flag, the enabled commands, its
// deadline, unsettled calls and retained results.
TEST(CallAdmission, ImmediateResults) {
    // The last argument is the runner's budget for retained results, set to 1000 bytes so that two
    // small results are enough to exceed it.
    auto runner = std::make_shared<Runner>("t", "a", "o", 1000);
    std::set<std::string> enabled = {"status", "download", "navigate"};
    Calls calls;
    Admission a{false, false, &enabled};
    auto code = [&](const Call& c, Admission adm) {
        auto r = immediate_result(*runner, calls, c, adm);
        return r ? (*r)["error"]["code"].get<std::string>() : std::string("run");
    };
    EXPECT_EQ(code(call("c", {"status"}), a), "run");
    EXPECT_EQ(code(call("c", {"status"}), {true, false, &enabled}), "BROWSER_CANCELLED");
    EXPECT_EQ(code(call("c", {"status"}), {false, true, &enabled}), "BROWSER_BUSY");
    EXPECT_EQ(code(call("c", {}), a), "INVALID_BROWSER_COMMAND");
    EXPECT_EQ(code(call("c", {"browsers"}), a), "COMMAND_NOT_AVAILABLE");
    // A passed deadline stops status at once but still lets a download on a session go ahead to
    // its own handling. With --help the download is an ordinary short command again and is
    // refused.
    EXPECT_EQ(code(call("c", {"status"}, "r", "2000-01-01T00:00:00Z"), a), "BROWSER_DEADLINE_EXCEEDED");
    EXPECT_EQ(code(call("c", {"download", "--session", "s"}, "r", "2000-01-01T00:00:00Z"), a), "run");
    EXPECT_EQ(code(call("c", {"download", "--help"}, "r", "2000-01-01T00:00:00Z"), a), "BROWSER_DEADLINE_EXCEEDED");
    // Four unsettled calls fill the limit. Marking one as settled frees its place although the
    // entry stays in the table for repeats.
    for (int i = 0; i < 4; ++i) calls.table["h" + std::to_string(i)] = CallEntry{"r", std::make_shared<const std::string>("{}"), {}, false};
    EXPECT_EQ(code(call("c", {"status"}), a), "BROWSER_BUSY");
    calls.table["h0"].settled = true;
    EXPECT_EQ(code(call("c", {"status"}), a), "run");

    // The retained-results budget: once unacknowledged results fill it, new commands are busy
    // until the service acknowledges one.
    runner->status.connection_id = "conn";
    // Each text takes 602 bytes with its quotes. One leaves room under 1000, two make 1204 and new
    // commands are busy until one is released.
    runner->retain_result("x1", "r", json(std::string(600, 'a')));
    EXPECT_EQ(code(call("c", {"status"}), a), "run");
    runner->retain_result("x2", "r", json(std::string(600, 'a')));
    EXPECT_EQ(code(call("c", {"status"}), a), "BROWSER_BUSY");
    runner->release_result("x1");
    EXPECT_EQ(code(call("c", {"status"}), a), "run");
    runner->request_stop_as("finished");
    EXPECT_EQ(code(call("c", {"status"}), a), "BROWSER_CANCELLED");
}

// ---- runner ----

TEST(RunnerState, AdoptRunAndStopReasons) {
    Runner r("t", "a", "o");
    EXPECT_TRUE(r.adopt_run("r1"));
    EXPECT_TRUE(r.adopt_run("r1"));
    EXPECT_EQ(r.adopt_run("r2").error().code, "RUN_NOT_ACTIVE");
    EXPECT_EQ(r.snapshot().run_id, "r1");

    struct Case {
        std::string first, second, kept;
    };
    for (const auto& c : std::vector<Case>{{"finished", "user_disabled", "user_disabled"},
                                           {"user_disabled", "run_changed", "user_disabled"},
                                           {"finished", "run_changed", "run_changed"},
                                           {"run_changed", "replaced", "run_changed"}}) {
        Runner s("t", "a", "o");
        s.request_stop_as(c.first);
        {
            std::lock_guard lock(s.preview_mutex);
            // Set between the two stops to show that the second one clears the preview again even
            // where it does not change the reason. The lock is released first because the stop
            // itself writes to the preview.
            s.preview.busy = true;
        }
        s.request_stop_as(c.second);
        EXPECT_EQ(s.snapshot().stop_reason, c.kept);
        // Each stop request raises the generation, also when the earlier reason is kept.
        EXPECT_EQ(s.call_generation.load(), 2u);
        EXPECT_TRUE(s.stop_requested.load());
        std::lock_guard lock(s.preview_mutex);
        EXPECT_FALSE(s.preview.busy);
    }
}

// Times are passed to snapshot explicitly, so the activity window is tested without waiting: 5.9 s
// after the last activity still counts and 6.0 s does not.
TEST(RunnerState, SnapshotPreviewFieldsAndJson) {
    using namespace std::chrono;
    Runner r("t", "a", "o");
    auto t0 = steady_clock::now();
    EXPECT_EQ(r.snapshot().to_json().dump(),
              R"({"activation_id":null,"connection_id":null,"error":null,"preview_activity":false,"preview_busy":false,)"
              R"("preview_revision":0,"run_id":null,"session_ids":[],"stop_reason":null,"task_id":"t","transport":"connecting"})");
    {
        std::lock_guard lock(r.preview_mutex);
        r.preview.last_activity = t0;
        // With a frame and no target, the revision reported is the frame's own, here 7.
        r.preview.frame = preview::Frame{.revision = 7};
    }
    EXPECT_TRUE(r.snapshot(t0 + milliseconds(5900)).preview_activity);
    EXPECT_FALSE(r.snapshot(t0 + milliseconds(6000)).preview_activity);
    EXPECT_TRUE(r.snapshot(t0 - seconds(1)).preview_activity);  // a clock that went back counts as 0
    EXPECT_EQ(r.snapshot().preview_revision, 7u);
    {
        std::lock_guard lock(r.preview_mutex);
        // Once a target is set, its session has to be claimed by this runner. Until s1 is claimed
        // the revision reads 0; afterwards it is the page revision, 9.
        r.preview.target = preview::Target{.session_id = "s1"};
        r.preview.page_revision = 9;
        r.preview.busy = true;
    }
    EXPECT_EQ(r.snapshot().preview_revision, 0u);
    r.session_claims["s1"] = "req";
    EXPECT_EQ(r.snapshot().preview_revision, 9u);
    // A busy preview counts as active however old the last activity is; an hour is well past the
    // six-second window.
    EXPECT_TRUE(r.snapshot(t0 + hours(1)).preview_activity);
    r.request_stop_as("finished");
    auto s = r.snapshot();
    EXPECT_EQ(s.preview_revision, 0u);
    EXPECT_FALSE(s.preview_busy);
}

// Covers how a runner ends and what it keeps. While its stop record is unsaved, cleanup leaves it
// disconnected with an error, so it still counts as unconfirmed. Once the record is saved, the
// same call closes it and removes the error.
TEST(RunnerState, CleanupReuseProfileAndRetention) {
    Runner r("t", "a", "o");
    r.stop_record_saved = false;
    r.finish_cleanup(std::nullopt);
    EXPECT_EQ(r.snapshot().transport, "disconnected");
    EXPECT_EQ((*r.snapshot().error)["code"], "BROWSER_STOP_UNCONFIRMED");
    r.stop_record_saved = true;
    r.finish_cleanup(std::nullopt);
    EXPECT_EQ(r.snapshot().transport, "closed");
    EXPECT_FALSE(r.snapshot().error);

    // The code is compared with its case: only the lower-case form means that the profile is
    // missing.
    r.fail(SkillError::make("browser_unavailable", "x"));
    EXPECT_TRUE(r.profile_missing());
    r.fail(SkillError::make("BROWSER_UNAVAILABLE", "x"));
    EXPECT_FALSE(r.profile_missing());

    Runner u("t", "a", "o");
    u.status.transport = "registered";
    // An unreported client state is an error and not false, because the caller cannot tell whether
    // the old connection is still good. A registered runner is reusable if the server sees its
    // client or has no state, and not if it reports it disconnected.
    EXPECT_EQ(u.reusable(ServerClient::Unreported).error().code, "BROWSER_CONTROL_UNAVAILABLE");
    EXPECT_EQ(*u.reusable(ServerClient::Connected), true);
    EXPECT_EQ(*u.reusable(ServerClient::NoState), true);
    EXPECT_EQ(*u.reusable(ServerClient::Disconnected), false);
    // The local connection flag outweighs what the server says: a closed bound connection makes
    // the runner unusable even when the server still lists the client.
    u.bound_connection = std::make_shared<std::atomic<bool>>(false);
    EXPECT_EQ(*u.reusable(ServerClient::Connected), false);
    // A requested stop answers false even for Unreported, so it is judged before the case that
    // gives an error.
    u.request_stop_as("finished");
    EXPECT_EQ(*u.reusable(ServerClient::Unreported), false);

    Runner k("t", "a", "o");
    // Nothing is retained while there is no connection id. After that, a second result for the
    // same call replaces the first, and the size follows it: the JSON text "2" is one byte.
    k.retain_result("c", "r", json(1));
    EXPECT_TRUE(k.pending_results.empty());
    k.status.connection_id = "conn";
    k.retain_result("c", "r", json(1));
    k.retain_result("c", "r", json(2));
    EXPECT_EQ(k.pending_results.at("c").result, json(2));
    EXPECT_EQ(k.retained_bytes(), 1u);

    // A request belongs to the runner while it is pending or once a claimed session names it.
    k.pending_requests.insert("req-1");
    k.session_claims["s"] = "req-2";
    EXPECT_TRUE(k.owns_request("req-1"));
    EXPECT_TRUE(k.owns_request("req-2"));
    EXPECT_FALSE(k.owns_request("req-3"));
}

// Builds a session of the fixed browser "b"; tests set only the ids, owner and name that ownership
// and recovery look at.
Session session(std::string request, std::optional<std::string> id, std::optional<SessionOwner> owner, std::string name = "n") {
    Session s;
    s.request_id = std::move(request);
    s.browser_id = "b";
    s.name = std::move(name);
    s.id = std::move(id);
    s.agent_owner = std::move(owner);
    return s;
}

// Claims come back only for sessions that have an id and are owned by the same task and run. Of
// the four, only q1 qualifies: q2 has no id, q3 no owner and q4 another run.
TEST(RunnerState, RestoredClaimsAndOwnership) {
    Runtime rt;
    rt.sessions = {session("q1", "s1", SessionOwner{"t", "r"}), session("q2", std::nullopt, SessionOwner{"t", "r"}),
                   session("q3", "s3", std::nullopt), session("q4", "s4", SessionOwner{"t", "other"})};
    Runner r("t", "a", "o");
    r.restore_session_claims(rt, std::nullopt);  // no checkpoint
    EXPECT_TRUE(r.session_claims.empty());
    // The checkpoint names an account, origin and profile. Until it exists, the runner has a run
    // id and the profile matches, nothing is restored; each missing condition is tried in turn.
    rt.recovery = Recovery::make("a", "o", "p");
    r.restore_session_claims(rt, std::nullopt);  // no run id yet
    EXPECT_TRUE(r.session_claims.empty());
    r.status.run_id = "r";
    r.restore_session_claims(rt, std::string("other-profile"));
    EXPECT_TRUE(r.session_claims.empty());
    r.restore_session_claims(rt, std::string("p"));
    EXPECT_EQ(r.session_claims, (std::unordered_map<std::string, std::string>{{"s1", "q1"}}));

    EXPECT_TRUE(r.owns_session(rt, "click", "s1"));
    EXPECT_FALSE(r.owns_session(rt, "click", "s3"));
    std::optional<std::size_t> at;
    // The optional output receives the session's position in rt.sessions, here 0.
    EXPECT_TRUE(r.owns_session(rt, "session.stop", "s1", &at));
    EXPECT_EQ(at, 0u);
    EXPECT_FALSE(r.owns_session(rt, "session.stop", "s4"));
    r.pending_requests.insert("q4");
    // A pending request is enough to stop the session it produced, even though s4 is recorded
    // under another run. It does not allow ordinary commands such as click, which need a claim.
    EXPECT_TRUE(r.owns_session(rt, "session.stop", "s4", &at));
    EXPECT_EQ(at, 3u);
    EXPECT_FALSE(r.owns_session(rt, "click", "s4"));
}

// ---- agent state ----

std::shared_ptr<Runner> runner_for(std::string task, std::optional<std::string> run, std::optional<std::string> activation = std::nullopt) {
    auto r = std::make_shared<Runner>(task, "a", "o");
    r->status.run_id = std::move(run);
    r->status.activation_id = std::move(activation);
    return r;
}

// track_activation returns a handle that registers the activation for as long as it lives, and
// check tells its holder whether to go on. A second handle for the same task and activation is
// refused meanwhile.
TEST(AgentStateRules, ActivationsAndCancellation) {
    AgentState st;
    auto first = st.track_activation("t", std::string("x"), runner_for("t", "r", "x"));
    ASSERT_TRUE(first);
    EXPECT_EQ(st.track_activation("t", std::string("x"), nullptr).error().message, "Browser activation is already pending.");
    EXPECT_TRUE(first->check("t"));
    // Cancelling another activation of the same task leaves this one alone; only the matching id
    // takes effect.
    st.cancel_activation("t", "y");
    EXPECT_TRUE(first->check("t"));
    st.cancel_activation("t", "x");
    EXPECT_EQ(first->check("t").error().code, "cancelled");
    { auto dropped = std::move(*first); }
    // Destroying the handle in the block above removed the registration, so the same activation
    // can be tracked anew.
    EXPECT_FALSE(st.pending("t", "x"));
    EXPECT_TRUE(st.track_activation("t", std::string("x"), nullptr));

    // An activation without an id cannot be cancelled by id. It ends with its whole task or,
    // through advance, together with those of other tasks.
    auto plain = st.track_activation("u", std::nullopt, nullptr);
    EXPECT_TRUE(plain->check("u"));
    st.cancel_task("u");
    EXPECT_EQ(plain->check("u").error().code, "cancelled");
    auto other = st.track_activation("v", std::nullopt, nullptr);
    st.advance();
    EXPECT_EQ(other->check("v").error().code, "cancelled");

    // A handle whose runner still has to save its stop record stays findable.
    auto unsaved = runner_for("w", "r", "z");
    unsaved->stop_record_saved = false;
    { auto h = st.track_activation("w", std::string("z"), unsaved); }
    EXPECT_TRUE(st.pending_released("w", "z"));
}

// Two limits apply: 32 runners that have not ended, and 256 entries overall. The table is keyed by
// the task argument, not by the runner's own task id, so all these runners can be built for "t".
TEST(AgentStateRules, InsertCurrentLimitsAndHandOver) {
    AgentState st;
    for (int i = 0; i < 31; ++i) ASSERT_TRUE(st.insert_current("t" + std::to_string(i), runner_for("t", "r"), 0, 0));
    EXPECT_TRUE(st.insert_current("t31", runner_for("t", "r"), 0, 0));
    EXPECT_EQ(st.insert_current("t32", runner_for("t", "r"), 0, 0).error().message,
              "Browser task limit reached; finish active tasks or restart Quillary.");
    // Ending all 32 frees the active limit but not their entries, and the loop below fills the
    // table to 256 with ended runners.
    for (int i = 0; i < 32; ++i) st.current("t" + std::to_string(i))->ended = true;
    for (int i = 32; i < 256; ++i) {
        auto r = runner_for("t", "r");
        r->ended = true;
        ASSERT_TRUE(st.insert_current("t" + std::to_string(i), r, 0, 0));
    }
    // A full table refuses a new task, ended runners included; a task already in it is replaced.
    EXPECT_EQ(st.insert_current("new-task", runner_for("t", "r"), 0, 0).error().message,
              "Browser task limit reached; finish active tasks or restart Quillary.");
    // The refused insertion removed nothing to make room for itself.
    EXPECT_NE(st.current("t5"), nullptr);
    ASSERT_TRUE(st.insert_current("t5", [] {
        auto r = runner_for("t", "r");
        r->ended = true;
        return r;
    }(), 0, 0));

    // An ended runner of the same run hands its state to its successor.
    auto old = st.current("t5");
    // Puts one item into each collection a successor takes over. The connection id is needed for
    // the result to be retained.
    old->session_claims["s"] = "q";
    old->pending_requests.insert("p");
    old->call_owners.insert({"r", "c"});
    old->status.connection_id = "conn";
    old->retain_result("c", "r", json(1));
    auto next = runner_for("t", "r");
    ASSERT_TRUE(st.insert_current("t5", next, 0, 0));
    EXPECT_EQ(next->session_claims.size(), 1u);
    EXPECT_EQ(next->pending_requests.size(), 1u);
    EXPECT_EQ(next->call_owners.size(), 1u);
    EXPECT_EQ(next->pending_results.size(), 1u);
    // The state is moved and not copied, so two runners never answer for the same session or send
    // the same retained result.
    EXPECT_TRUE(old->session_claims.empty());
    EXPECT_TRUE(old->pending_results.empty());
    EXPECT_EQ(st.current("t5"), next);

    // A run the user disabled is not restarted; another run of the task replaces it.
    next->request_stop_as("user_disabled");
    EXPECT_EQ(st.insert_current("t5", runner_for("t", "r"), 0, 0).error().code, "BROWSER_NOT_READY");
    EXPECT_TRUE(st.insert_current("t5", runner_for("t", "r2"), 0, 0));
    // This call passes 1 where the earlier ones pass 0, and that mismatch alone makes the
    // insertion count as cancelled.
    EXPECT_EQ(st.insert_current("t6", runner_for("t", "r"), 1, 0).error().code, "cancelled");
}

// Callers for one task must get the same lock object while any of them holds it, otherwise two
// activations of a task could run side by side. After all holders let go, asking again still gives
// a usable gate.
TEST(AgentStateRules, GatesAndSessionReconciliation) {
    AgentState st;
    auto g1 = st.activation_gate("t");
    auto g2 = st.activation_gate("t");
    EXPECT_EQ(g1, g2);
    AsyncLock* before = g1.get();
    g1.reset();
    g2.reset();
    auto g3 = st.activation_gate("t");
    EXPECT_TRUE(g3);
    (void)before;

    // A claim moves to a new request id only if the published list shows the old request with the
    // same session id and name. An empty list or a different name leaves "old" in place, so a
    // reused session id is not taken over by mistake.
    auto r = runner_for("t", "r");
    r->session_claims["s1"] = "old";
    ASSERT_TRUE(st.insert_current("t", r, 0, 0));
    std::vector<Session> now = {session("new", "s1", std::nullopt, "name")};
    st.reconcile_sessions(json::array(), now);
    EXPECT_EQ(r->session_claims["s1"], "old");
    json published = json::array({{{"request_id", "old"}, {"session_id", "s1"}, {"name", "name"}}});
    st.reconcile_sessions(published, {session("new", "s1", std::nullopt, "other")});
    EXPECT_EQ(r->session_claims["s1"], "old");
    st.reconcile_sessions(published, now);
    EXPECT_EQ(r->session_claims["s1"], "new");
}

// ---- saved observations ----

struct Home {
    std::filesystem::path path;
    Home() {
        std::string t = (std::filesystem::temp_directory_path() / "agent-obs-XXXXXX").string();
        // mkdtemp rewrites the template in place, which is why t is a mutable string and not a
        // literal.
        path = ::mkdtemp(t.data());
    }
    ~Home() { std::filesystem::remove_all(path); }
};

// Creates or replaces the file with n bytes; with n = 0 it leaves an empty file that can be
// resized.
void write_file(const std::filesystem::path& p, std::size_t n) {
    std::ofstream(p) << std::string(n, 'o');
}

// An observation takes two steps: rewrite reserves the chosen name and replaces it in the words
// with a real path, and retain records the file after the command has written it. Only retained
// files can be named later.
TEST(SavedObservations, ReserveRetainResolve) {
    Home home;
    ObservationFiles files;
    auto dir = OutputDir::create(home.path);
    ASSERT_TRUE(dir);
    struct stat st {};
    ASSERT_EQ(::stat((*dir)->path().c_str(), &st), 0);
    // Only the owner may enter the folder, since it holds page content.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    auto checked = check_argv({"step", "--session", "s1", "--save-full", "before"}, owns({"s1"}), "", "/x");
    auto reserved = files.rewrite(*checked, **dir);
    ASSERT_TRUE(reserved);
    EXPECT_EQ(*reserved, "before");
    auto saved = ((*dir)->path() / "observation.json").string();
    // The child program is told the path inside the output folder, while the table knows the file
    // by the agent's name "before".
    EXPECT_EQ(checked->argv.back(), saved);
    write_file(saved, 1000);
    ASSERT_TRUE(files.retain("before", *dir));
    EXPECT_EQ(files.total, 1000u);

    auto second = OutputDir::create(home.path);
    auto both = check_argv({"step", "--session", "s1", "--baseline", "before", "--save-full=after"}, owns({"s1"}), "", "/x");
    ASSERT_TRUE(files.rewrite(*both, **second));
    // Words 4 and 5 are the baseline value and the --save-full option. The baseline resolves to
    // the file saved earlier, and the new name is rewritten within its "=" form, so the number of
    // words does not change.
    EXPECT_EQ(both->argv[4], saved);
    EXPECT_EQ(both->argv[5], "--save-full=" + ((*second)->path() / "observation.json").string());
    // A child that wrote nothing leaves the table as it was.
    EXPECT_TRUE(files.retain("after", *second));
    EXPECT_EQ(files.files.size(), 1u);

    // A file may also be named by the path it was saved under, which then stays as it is.
    auto by_path = check_argv({"view", saved}, owns({}), "", "/x");
    ASSERT_TRUE(files.rewrite(*by_path, **second));
    EXPECT_EQ(by_path->argv[1], saved);
    auto foreign = check_argv({"view", "never-saved"}, owns({}), "", "/x");
    EXPECT_EQ(files.rewrite(*foreign, **second).error().code, "CALL_OWNER_MISMATCH");

    // A saved observation swapped for a link is refused.
    std::filesystem::remove(saved);
    std::filesystem::create_symlink("/etc/passwd", saved);
    auto swapped = check_argv({"view", "before"}, owns({}), "", "/x");
    EXPECT_EQ(files.rewrite(*swapped, **second).error().message, "Saved observation must be a regular file of at most 32 MiB.");
}

TEST(SavedObservations, NamesAndLimits) {
    Home home;
    ObservationFiles files;
    auto dir = OutputDir::create(home.path);
    // Reserves one name without writing a file. Reserving does not fill the table, so the same
    // name can be tried again in the checks below.
    auto reserve = [&](std::string name) {
        auto c = check_argv({"step", "--session", "s1", "--save-full", name}, owns({"s1"}), "", "/x");
        auto r = files.rewrite(*c, **dir);
        return r ? std::string("ok") : r.error().message;
    };
    const std::string bad_name = "Choose a new, nonempty observation file name.";
    const std::string full = "This task has reached its saved observation limit.";
    EXPECT_EQ(reserve(std::string(4096, 'n')), "ok");
    EXPECT_EQ(reserve(std::string(4097, 'n')), bad_name);
    EXPECT_EQ(reserve("   "), bad_name);
    // A total of exactly 96 MiB still allows one more file and a byte more does not. As a file may
    // have up to 32 MiB, the total stays within 128 MiB.
    files.total = 96u * 1024 * 1024;
    EXPECT_EQ(reserve("a"), "ok");
    files.total += 1;
    EXPECT_EQ(reserve("a"), full);
    files.total = 0;
    // With 63 entries one more may be reserved; at 64 the limit is reached.
    for (int i = 0; i < 63; ++i) files.files.emplace("n" + std::to_string(i), *dir);
    EXPECT_EQ(reserve("x"), "ok");
    files.files.emplace("n63", *dir);
    EXPECT_EQ(reserve("x"), full);
    // A name already in use is reported as such even when the table is full, so the name is
    // checked before the limit.
    EXPECT_EQ(reserve("n1"), bad_name);

    ObservationFiles fresh;
    auto big = OutputDir::create(home.path);
    auto path = (*big)->path() / "observation.json";
    write_file(path, 0);
    // Resizing an empty file gives it the full length without writing 32 MiB of data. The limit
    // itself is allowed and one byte over is refused.
    std::filesystem::resize_file(path, kObservationFileMax);
    EXPECT_TRUE(fresh.retain("exact", *big));
    auto bigger = OutputDir::create(home.path);
    auto path2 = (*bigger)->path() / "observation.json";
    write_file(path2, 0);
    std::filesystem::resize_file(path2, kObservationFileMax + 1);
    EXPECT_EQ(fresh.retain("over", *bigger).error().message, "Saved observation must be a regular file of at most 32 MiB.");
}

TEST(SavedObservations, OutputFoldersGoWithTheirLastHolderAndOrphansAtStart) {
    Home home;
    std::filesystem::path p;
    {
        auto dir = OutputDir::create(home.path);
        p = (*dir)->path();
        write_file(p / "observation.json", 10);
    }
    // The block held the only reference, and releasing it removed the folder together with the
    // file in it.
    EXPECT_FALSE(std::filesystem::exists(p));
    // A crash leaves folders behind; the next start removes them, and only them. A planted link
    // named like one is removed without touching what it points at.
    std::filesystem::create_directories(home.path / "agent-output-AbC123" / "deep");
    std::filesystem::create_directories(home.path / "keep");
    write_file(home.path / "keep" / "f", 1);
    std::filesystem::create_directory_symlink(home.path / "keep", home.path / "agent-output-Link01");
    // This name has eight characters after the prefix where the removed ones have six, so it does
    // not look like an output folder and stays.
    std::filesystem::create_directories(home.path / "agent-output-toolong7");
    remove_orphaned_outputs(home.path);
    EXPECT_FALSE(std::filesystem::exists(home.path / "agent-output-AbC123"));
    // symlink_status looks at the link itself. A plain exists would follow it and could not tell a
    // removed link from one whose target is gone.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(home.path / "agent-output-Link01")));
    EXPECT_TRUE(std::filesystem::exists(home.path / "keep" / "f"));
    EXPECT_TRUE(std::filesystem::exists(home.path / "agent-output-toolong7"));
}

// ---- disabled runs ----

namespace disabled_runs {

namespace dr = desktop::automation::disabled;

// A runner that the user disabled, with one claimed session and one pending request, so its record
// has something in each part of the cleanup.
std::shared_ptr<Runner> stopped(std::string run) {
    auto r = std::make_shared<Runner>("task-1", "acct", "https://api.example.test");
    r->status.run_id = std::move(run);
    r->status.activation_id = "act-1";
    r->profile = "Default";
    r->session_claims["s-1"] = "q-1";
    r->pending_requests.insert("q-2");
    r->request_stop_as("user_disabled");
    return r;
}

TEST(DisabledRuns, RecordNamesFormAndRereads) {
    EXPECT_EQ(dr::hash({"abc"}), "ce91dc5eec0139adf091900d225971d6ad246a845bad791b5693a9d0d55dd391");
    // Both lists join to "abc", yet their hashes must differ. Otherwise two different sets of ids
    // could lead to the same record name.
    EXPECT_NE(dr::hash({"ab", "c"}), dr::hash({"a", "bc"}));
    Home home;
    auto r = stopped("run-1");
    ASSERT_TRUE(dr::remember(home.path, *r));
    auto file = dr::path(home.path, "acct", "https://api.example.test", "task-1", "run-1");
    EXPECT_EQ(file.filename().string().size(), 134u);
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // Compared as text because the field order is part of the form: it is not alphabetical, as a
    // plain nlohmann object would print it.
    EXPECT_EQ(text, R"({"account_id":"acct","api_origin":"https://api.example.test","task_id":"task-1","run_id":"run-1",)"
                    R"("cleanup":{"activation_id":"act-1","profile_id":"Default","sessions":{"s-1":"q-1"},"pending_requests":["q-2"]}})");
    struct stat st {};
    ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ::stat(file.c_str(), &st);
    // Replacing the file through a new one would change its inode, so an equal number shows that
    // the unchanged record was left in place.
    auto inode = st.st_ino;
    ASSERT_TRUE(dr::remember(home.path, *r));  // the same cleanup is not rewritten
    ::stat(file.c_str(), &st);
    EXPECT_EQ(st.st_ino, inode);

    // Rebuilds a runner from the record alone. It has ended and carries an unconfirmed stop, since
    // its cleanup is known from the record but not proved done. An activation id, if given, must
    // match the recorded one.
    auto restored = dr::restore(home.path, "acct", "https://api.example.test", "task-1", "run-1", std::nullopt);
    ASSERT_TRUE(restored && *restored);
    auto snap = (*restored)->snapshot();
    EXPECT_EQ(snap.stop_reason, "user_disabled");
    EXPECT_EQ((*snap.error)["code"], "BROWSER_STOP_UNCONFIRMED");
    EXPECT_TRUE((*restored)->ended.load());
    EXPECT_EQ(dr::restore(home.path, "acct", "https://api.example.test", "task-1", "run-1", std::string("other")).error().message,
              "Browser stop belongs to another activation.");
    // A run without a record gives an empty answer and not an error, which keeps "never disabled"
    // apart from "cannot be read".
    EXPECT_FALSE(*dr::status(home.path, "acct", "https://api.example.test", "task-1", "run-2"));
}

TEST(DisabledRuns, DamagedForeignAndLinkedRecordsAreRefused) {
    Home home;
    ASSERT_TRUE(dr::remember(home.path, *stopped("run-1")));
    auto file = dr::path(home.path, "acct", "https://api.example.test", "task-1", "run-1");
    std::ifstream in(file);
    std::string good((std::istreambuf_iterator<char>(in)), {});
    // Overwrites the one record file with the given text and reports how reading it ends, so each
    // case below changes only the content under a correct name.
    auto read_with = [&](const std::string& text) {
        std::ofstream(file, std::ios::trunc) << text;
        auto r = dr::read(home.path, "acct", "https://api.example.test", "task-1", "run-1");
        return r ? std::string("ok") : r.error().code;
    };
    EXPECT_EQ(read_with(good), "ok");
    auto extra = nlohmann::json::parse(good);
    extra["x"] = 1;
    EXPECT_EQ(read_with(extra.dump()), "BROWSER_STOP_STATE_UNAVAILABLE");
    // A repeated key must be refused explicitly, because an ordinary nlohmann parse keeps one of
    // the values and hides the other.
    EXPECT_EQ(read_with(R"({"account_id":"acct","account_id":"acct","api_origin":"https://api.example.test","task_id":"task-1","run_id":"run-1"})"),
              "BROWSER_STOP_STATE_UNAVAILABLE");
    // Well-formed content for run-2 under the file name of run-1: the ids inside have to agree
    // with the ones asked for.
    EXPECT_EQ(read_with(R"({"account_id":"acct","api_origin":"https://api.example.test","task_id":"task-1","run_id":"run-2"})"),
              "BROWSER_STOP_STATE_UNAVAILABLE");
    // A session id beginning with "-" is refused; used as a command-line word it would read as an
    // option.
    EXPECT_EQ(read_with(R"({"account_id":"acct","api_origin":"https://api.example.test","task_id":"task-1","run_id":"run-1","cleanup":{"sessions":{"-s":"q"},"pending_requests":[]}})"),
              "BROWSER_STOP_STATE_UNAVAILABLE");
    // Trailing spaces are valid JSON, so only the length is tested: 262144 bytes are read and
    // 262145 are not.
    EXPECT_EQ(read_with(good + std::string(262144 - good.size(), ' ')), "ok");
    EXPECT_EQ(read_with(good + std::string(262145 - good.size(), ' ')), "BROWSER_STOP_STATE_UNAVAILABLE");
    std::filesystem::remove(file);
    std::ofstream(home.path / "elsewhere.json") << good;
    // The link leads to a perfectly good record, so the refusal can only come from its being a
    // link.
    std::filesystem::create_symlink(home.path / "elsewhere.json", file);
    EXPECT_EQ(dr::read(home.path, "acct", "https://api.example.test", "task-1", "run-1").error().code, "BROWSER_STOP_STATE_UNAVAILABLE");
    // A refused record also blocks remembering until it is removed by hand.
    EXPECT_FALSE(dr::remember(home.path, *stopped("run-1")));
}

TEST(DisabledRuns, CheckAndRememberThroughTheAgentState) {
    Home home;
    AgentState st;
    auto r = stopped("run-1");
    ASSERT_TRUE(st.insert_current("task-1", r, 0, 0));
    // The same question is asked before and after the record is written. It passes first, fails
    // once remember_disabled has saved the record, and run-2 stays free because a record covers a
    // single run.
    EXPECT_TRUE(st.check_disabled(home.path, "acct", "https://api.example.test", "task-1", "run-1"));
    ASSERT_TRUE(st.remember_disabled(home.path, r));
    EXPECT_TRUE(r->stop_record_saved.load());
    EXPECT_EQ(st.check_disabled(home.path, "acct", "https://api.example.test", "task-1", "run-1").error().code, "BROWSER_NOT_READY");
    EXPECT_TRUE(st.check_disabled(home.path, "acct", "https://api.example.test", "task-1", "run-2"));
    // Not yet recorded, but stopped by the user with its record unsaved: refused all the same.
    auto pending = stopped("run-3");
    pending->stop_record_saved = false;
    // The handle has to stay alive until the check is done, because it keeps the runner registered
    // with the state.
    auto h = st.track_activation("task-1", std::string("act-3"), pending);
    EXPECT_EQ(st.check_disabled(home.path, "acct", "https://api.example.test", "task-1", "run-3").error().code, "BROWSER_NOT_READY");
    // A runner the state does not know is not recorded.
    auto stranger = stopped("run-9");
    EXPECT_TRUE(st.remember_disabled(home.path, stranger));
    EXPECT_FALSE(std::filesystem::exists(dr::path(home.path, "acct", "https://api.example.test", "task-1", "run-9")));
}

// Sessions of a disabled run are found in three ways: the pair of session and request from its
// claims (s-1 with q-1), a pending request (q-2), or the recorded owner (q-3). q-4 matches none of
// them. The last session reuses s-1 under another request and therefore stays active.
TEST(DisabledRuns, CheckpointSessionsOfDisabledRunsAreNotResumed) {
    Home home;
    ASSERT_TRUE(dr::remember(home.path, *stopped("run-1")));
    std::vector<Session> sessions = {session("q-1", "s-1", std::nullopt), session("q-2", "s-2", std::nullopt),
                                     session("q-3", "s-3", SessionOwner{"task-1", "run-1"}), session("q-4", "s-4", std::nullopt),
                                     session("q-9", "s-1", std::nullopt)};
    for (auto& s : sessions) s.active = s.resume_pending = true;
    ASSERT_TRUE(dr::suppress_recovery(home.path, "acct", "https://api.example.test", "Default", sessions));
    std::vector<bool> active;
    for (auto& s : sessions) active.push_back(s.active);
    EXPECT_EQ(active, (std::vector<bool>{false, false, false, true, true}));
    // Another profile's checkpoint is left alone.
    for (auto& s : sessions) s.active = true;
    // The sessions are set active again first, since the previous call cleared three of them. The
    // record belongs to profile Default, so a checkpoint of Work must not change.
    ASSERT_TRUE(dr::suppress_recovery(home.path, "acct", "https://api.example.test", "Work", sessions));
    EXPECT_TRUE(sessions[0].active);
    // A record under a name its content does not produce fails the load.
    auto file = dr::path(home.path, "acct", "https://api.example.test", "task-1", "run-1");
    auto moved = dr::path(home.path, "acct", "https://api.example.test", "task-1", "run-x");
    // The content still names run-1 while the file name now belongs to run-x. The load fails as a
    // whole instead of skipping the file, so a disabled run is not resumed because its record
    // could not be matched.
    std::filesystem::rename(file, moved);
    EXPECT_EQ(dr::suppress_recovery(home.path, "acct", "https://api.example.test", "Default", sessions).error().code,
              "BROWSER_STOP_STATE_UNAVAILABLE");
}

}  // namespace disabled_runs

}  // namespace
}  // namespace desktop::automation::agent
