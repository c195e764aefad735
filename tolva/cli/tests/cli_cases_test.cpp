/*
 * Each test starts the tolva program as a separate process with a temporary home directory, then
 * inspects the Outcome that comes back: its out, err and code. The exit code tells the stages
 * apart throughout: 1 means the command line was refused or lacked a subcommand, 2 means it parsed
 * and the command itself then failed. Tables of argument lists drive most tests; refused lines are
 * compared with literal messages, while accepted ones are recognised by the failure their command
 * reports afterwards, since no daemon runs here. Under --json the error moves from standard error
 * to a JSON object on standard output. The expected help and error texts are literals, so a change
 * to an option, a description or a column width has to be made here as well.
 */
#include <algorithm>
// The real tolva binary against a table of command lines: exact standard output, standard error
// and exit codes, as text and as JSON.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tolva/cli/tests/run_tolva.hpp"

using tolva_test::run_tolva;

namespace {

// GoogleTest builds a new fixture object for every TEST_F, so each test has its own home
// directory. Runs inside one test share it, and whatever an earlier run leaves there is visible to
// the later ones.
class CliCases : public ::testing::Test {
protected:
    // The directory has to exist before the first run call, because run passes home_ to each
    // process it starts.
    void SetUp() override { home_ = tolva_test::make_temp_dir("tolva-cli"); }
    // Removes the directory with everything the started programs wrote into it. This also happens
    // after a failed ASSERT, since GoogleTest calls TearDown whenever SetUp finished without a
    // fatal failure.
    void TearDown() override { std::filesystem::remove_all(home_); }
    // Shorthand for runs that need no extra environment. The tests that set LD_DEBUG call
    // run_tolva directly, because the variables go in as a third argument.
    tolva_test::Outcome run(const std::vector<std::string>& args) { return run_tolva(args, home_); }
    // Also used to build expected text: CommandOutcomes expects the logs command to name the
    // directory tolva below this path.
    std::filesystem::path home_;
};

// Closing lines of a text parse error. The leading newline follows a usage line that already ends
// in one, and together they give the blank line between the two. The refusals in CommandGrammar
// leave this footer out of their comparison.
const std::string more = "\nFor more information, try '--help'.\n";
// Expected hint field of a JSON parse error that has no more specific advice. The text form of the
// same error does not print it, so only ParseErrorsAsJson uses it.
const std::string parse_hint = "check your command arguments; run `tolva <cmd> --help` to see the expected format";
// Advice given when --session or --tab-id stands where no such option is declared, either before
// the subcommand or after one that lacks it. The same words appear as the "tip:" paragraph of a
// text error and as the hint field of a JSON error, so both tables share this constant.
const std::string misplaced_tip =
    "--session and --tab-id are command-specific options; place them after a subcommand that supports them, e.g. "
    "`tolva click --session <id> --tab-id <tab> --selector '#submit'`; run `tolva <cmd> --help` for supported options";

struct TextCase {
    // Arguments after the program name, one element per argument. No shell is involved in the
    // table, so an empty string or a lone "\xff" byte can stand as an argument of its own.
    std::vector<std::string> args;
    // The whole of standard error, compared for equality, so the blank lines and the final newline
    // count.
    std::string err;
    int code;
};

}  // namespace

// Every command pays the program's start: TLS, hashing and IDNA load only where they are used.
TEST_F(CliCases, StartingLoadsNoTlsHashingOrIdnaLibrary) {
    // LD_DEBUG=libs makes the glibc loader print each library it searches for and initialises.
    // That trace goes to standard error, so o.err holds library paths here rather than messages of
    // the program.
    auto o = run_tolva({"--version"}, home_, {"LD_DEBUG=libs"});
    EXPECT_EQ(o.code, 0);
    // The checks below look for the absence of names, and an empty trace would satisfy them all.
    // Finding libc.so first proves that the trace was really written; ASSERT ends the test at this
    // point if it was not.
    ASSERT_NE(o.err.find("libc.so"), std::string::npos) << "the loader reported nothing: " << o.err;
    // Name prefixes without a version suffix, so any release of the library matches. libssl stands
    // for TLS, libcrypto for hashing, and the two ICU libraries for IDNA.
    for (const char* lib : {"libssl", "libcrypto", "libicuuc", "libicudata"})
        EXPECT_EQ(o.err.find(lib), std::string::npos) << lib << " is loaded at start";
#ifdef TOLVA_RELEASE_BUILD
    // Only where the optimiser inlines the math functions an unoptimised build calls.
    EXPECT_EQ(o.err.find("libm.so"), std::string::npos) << "the math library is loaded at start";
#endif
}

// The first internationalised host a command reads loads IDNA then, and reads it as browsers do.
TEST_F(CliCases, AnInternationalHostLoadsIdnaWhenFirstRead) {
    // Common front of the three command lines below. The URL has to come last because it is the
    // value of the final --public-url.
    const std::vector<std::string> start{"daemon", "start", "--mode", "server", "--public-url"};
    // Copies the common arguments before appending, so one call does not leave its URL in the list
    // for the next.
    auto with = [&](const char* url) {
        auto args = start;
        args.push_back(url);
        return args;
    };
    // The escaped bytes are the UTF-8 form of U+2764, a character outside ASCII, which makes the
    // host an international one. This run serves only to look for the ICU library in the loader
    // trace.
    auto traced = run_tolva(with("ws://i\xE2\x9D\xA4.ws/x"), home_, {"LD_DEBUG=libs"});
    EXPECT_NE(traced.err.find("libicuuc"), std::string::npos) << traced.err;
    // The same command again without LD_DEBUG. The trace shares standard error with the program's
    // own message, so the exact comparison below needs a run that has no trace.
    auto o = run(with("ws://i\xE2\x9D\xA4.ws/x"));
    EXPECT_EQ(o.code, 2);
    // The complaint is about WS on a host that is not loopback, not about the name. The host was
    // therefore accepted as a domain, and the refusal comes from the rule on schemes that follows.
    EXPECT_EQ(o.err, "error: public URL requires WSS (WS is allowed only on loopback)\n");
    // The prefix "xn--" marks a label already in encoded form, and this one does not stand for a
    // permitted name. The scheme is again ws, yet the message concerns the domain, so the host is
    // judged before the WSS rule.
    auto bad = run(with("ws://xn--a/x"));
    EXPECT_EQ(bad.code, 2);
    EXPECT_EQ(bad.err, "error: invalid international domain name\n");
}

TEST_F(CliCases, HelpAndVersion) {
    // The third entry shows that --json leaves the version as plain text: all three must print the
    // same line on standard output.
    for (auto args : std::vector<std::vector<std::string>>{{"--version"}, {"-V"}, {"--json", "--version"}}) {
        auto o = run(args);
        EXPECT_EQ(o.out, "tolva 0.4.1\n");
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.code, 0);
    }
    auto help = run({"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.err, "");
    // Only the opening is pinned, so commands can be added without touching this line. The three
    // escaped bytes are the UTF-8 form of an em dash.
    EXPECT_TRUE(help.out.starts_with("ferrule \xE2\x80\x94 drive your browser from AI agents\n\nUsage: tolva [OPTIONS] <COMMAND>\n"));
    // This command stays out of the general listing, although asking for its help by name works,
    // as the last check of this test shows.
    EXPECT_EQ(help.out.find("quillary-tool"), std::string::npos);
    // Each pattern begins with a newline and two spaces, so it matches the start of a row in the
    // command list and not a mention of the word inside some description.
    auto dialog = help.out.find("\n  dialog "), video = help.out.find("\n  video "), help_cmd = help.out.find("\n  help ");
    // Compares offsets to check the order of the rows. A row that is not found gives npos, the
    // largest value of its type, so a lost dialog or video row fails one of these two comparisons
    // as well.
    EXPECT_LT(dialog, video);
    EXPECT_LT(video, help_cmd);
    EXPECT_NE(help.out.find("  -V, --version"), std::string::npos);
    // At the top level the short and the long form agree. They can differ for a subcommand whose
    // options have long descriptions, which NestedCommandHelp checks with "tab list".
    EXPECT_EQ(run({"-h"}).out, help.out);

    // The full text is compared once, and the two other ways to ask for it are then compared with
    // this result, so the literal is needed only here.
    auto daemon_help = run({"help", "daemon"});
    EXPECT_EQ(daemon_help.code, 0);
    // Pins the order of subcommands and options and the padding between the columns too. The
    // description column begins two spaces after the longest entry, here --depends-on with its
    // value, so a longer option would shift every row.
    EXPECT_EQ(daemon_help.out,
              "Manage the local `tolva` daemon process\n\nUsage: tolva daemon [OPTIONS] <COMMAND>\n\nCommands:\n"
              "  start    Start the daemon (server mode stays in the foreground)\n"
              "  stop     Stop a running daemon by reading `~/.tolva/daemon.json`\n"
              "  restart  Stop then start the daemon\n"
              "  pair     Generate a one-use remote browser pairing link\n"
              "  devices  List paired remote browsers (no credentials are displayed)\n"
              "  revoke   Revoke a device grant, or all grants and outstanding pairing links\n"
              "  help     Print this message or the help of the given subcommand(s)\n\nOptions:\n"
              "      --context <CONTEXT>           Control context returned by cooperate sync. Required for shared-tab actions\n"
              "      --depends-on <DEPENDS_ON>...  Legacy strict-policy decision regions. Target policy uses --expect instead\n"
              "      --observation <OBSERVATION>   Explicit observation ID for visual or untargeted actions; never inferred from cached state\n"
              "      --expect <EXPECT>             JSON array of target facts to check before input: [{\"target\":\"@e1\",\"field\":\"text\",\"equals\":\"Save\"}]\n"
              "      --json                        Emit machine-readable JSON output (when meaningful)\n"
              "      --quiet                       Suppress informational output\n"
              "  -v, --verbose...                  Increase log verbosity (`-v` debug, `-vv` trace)\n"
              "  -h, --help                        Print help\n");
    EXPECT_EQ(run({"daemon", "--help"}).out, daemon_help.out);
    EXPECT_EQ(run({"daemon", "help"}).out, daemon_help.out);
    // "help" inside a command group takes the name of a member, and the page is headed by the full
    // path "tolva daemon revoke". The option --all has no description, so its row ends right after
    // the name.
    auto revoke = run({"daemon", "help", "revoke"});
    EXPECT_EQ(revoke.code, 0);
    EXPECT_TRUE(revoke.out.starts_with("Revoke a device grant, or all grants and outstanding pairing links\n\n"
                                       "Usage: tolva daemon revoke [OPTIONS] <DEVICE_ID>\n\nArguments:\n  <DEVICE_ID>\n\n"
                                       "Options:\n      --all\n"))
        << revoke.out;
    EXPECT_NE(run({"help", "quillary-tool"}).out.find("Owned-session tools"), std::string::npos);
}

TEST_F(CliCases, HelpWhenEmptyAndMissingSubcommand) {
    // With no arguments the program prints its help as an error: the text of --help, but on
    // standard error and with exit code 1, so a script does not take it for a success.
    auto empty = run({});
    EXPECT_EQ(empty.code, 1);
    EXPECT_EQ(empty.out, "");
    EXPECT_EQ(empty.err, run({"--help"}).out);
    // A command group without a subcommand behaves the same way, with the help of that group in
    // place of the general one.
    auto daemon = run({"daemon"});
    EXPECT_EQ(daemon.code, 1);
    EXPECT_EQ(daemon.err, run({"help", "daemon"}).out);

    // With --json the missing subcommand is reported as an error object on standard output, and no
    // help text is printed at all. Standard error has to stay empty so that a caller can parse the
    // one stream.
    auto json = run({"--json"});
    EXPECT_EQ(json.code, 1);
    EXPECT_EQ(json.err, "");
    // Malformed output makes parse throw, which GoogleTest reports as a failure of this test. A
    // missing key that is only compared reads as null and fails its own check, because operator[]
    // on a non-const object inserts a null for it.
    auto j = nlohmann::json::parse(json.out);
    // The message carries the list of subcommands in declared order. The comparison stops after
    // the first two, so this line does not depend on the rest of the list.
    EXPECT_TRUE(j["message"].get<std::string>().starts_with("'tolva' requires a subcommand but one was not provided [subcommands: dialog, operation,"));
    EXPECT_EQ(j["code"], "invalid_params");
    EXPECT_EQ(j["exit_code"], 1);
    EXPECT_EQ(j["data"]["reason"], "cli_parse_error");

    // The flag may also follow the group name. Here the list of subcommands is short enough to be
    // pinned up to its closing bracket, the built-in help included.
    auto json_daemon = run({"daemon", "--json"});
    EXPECT_EQ(json_daemon.code, 1);
    EXPECT_TRUE(nlohmann::json::parse(json_daemon.out)["message"].get<std::string>().starts_with(
        "'tolva daemon' requires a subcommand but one was not provided [subcommands: start, stop, restart, pair, devices, revoke, help]"));
}

TEST_F(CliCases, ParseErrorsAsText) {
    // The usage line names the deepest command recognised before the error: "--json=false" fails
    // ahead of the subcommand and gets the general usage, "status --foo" gets that of status. A
    // value that begins with a dash must be attached. "--lines -1" counts as a missing value,
    // while "--lines=-1" reaches the number reader and fails there as an invalid digit.
    // 18446744073709551616 is 2^64, one more than an unsigned 64-bit number can hold. Short forms
    // are reported by their long name, so "-f -f" complains about --follow, and "--quiet" counts
    // as repeated even across the command name.
    std::vector<TextCase> cases = {
        {{"stauts"}, "error: unrecognized subcommand 'stauts'\n\n  tip: a similar subcommand exists: 'status'\n\nUsage: tolva [OPTIONS] <COMMAND>\n" + more, 1},
        {{"status", "--foo"}, "error: unexpected argument '--foo' found\n\nUsage: tolva status [OPTIONS]\n" + more, 1},
        {{"status", "--jsn"}, "error: unexpected argument '--jsn' found\n\n  tip: a similar argument exists: '--json'\n\nUsage: tolva status [OPTIONS]\n" + more, 1},
        {{"--json=false", "status"}, "error: unexpected value 'false' for '--json' found; no more were expected\n\nUsage: tolva [OPTIONS] <COMMAND>\n" + more, 1},
        {{"--quiet", "status", "--quiet"}, "error: the argument '--quiet' cannot be used multiple times\n\nUsage: tolva status [OPTIONS]\n" + more, 1},
        {{"logs", "--lines", "abc"}, "error: invalid value 'abc' for '--lines <LINES>': invalid digit found in string\n\nUsage: tolva logs [OPTIONS]\n" + more, 1},
        {{"logs", "--lines", "-1"}, "error: a value is required for '--lines <LINES>' but none was supplied\n\n  tip: to pass '-1' as the value, use '--lines=-1'\n\nUsage: tolva logs [OPTIONS]\n" + more, 1},
        {{"logs", "--lines=-1"}, "error: invalid value '-1' for '--lines <LINES>': invalid digit found in string\n\nUsage: tolva logs [OPTIONS]\n" + more, 1},
        {{"logs", "--lines="}, "error: invalid value '' for '--lines <LINES>': cannot parse integer from empty string\n\nUsage: tolva logs [OPTIONS]\n" + more, 1},
        {{"logs", "-n"}, "error: a value is required for '--lines <LINES>' but none was supplied\n\nUsage: tolva logs [OPTIONS]\n" + more, 1},
        {{"logs", "--lines", ""}, "error: invalid value '' for '--lines <LINES>': cannot parse integer from empty string\n\nUsage: tolva logs [OPTIONS]\n" + more, 1},
        {{"logs", "--lines", "18446744073709551616"}, "error: invalid value '18446744073709551616' for '--lines <LINES>': number too large to fit in target type\n\nUsage: tolva logs [OPTIONS]\n" + more, 1},
        {{"logs", "-f", "-f"}, "error: the argument '--follow' cannot be used multiple times\n\nUsage: tolva logs [OPTIONS]\n" + more, 1},
        {{"daemon", "start", "--port", "70000"}, "error: invalid value '70000' for '--port <PORT>': 70000 is not in 0..=65535\n\nUsage: tolva daemon start [OPTIONS]\n" + more, 1},
        {{"daemon", "start", "--mode", "Server"}, "error: invalid value 'Server' for '--mode <MODE>'\n  [possible values: local, server]\n\n  tip: a similar value exists: 'server'\n\nUsage: tolva daemon start [OPTIONS]\n" + more, 1},
        {{"daemon", "restart", "--mode", "remote"}, "error: invalid value 'remote' for '--mode <MODE>'\n  [possible values: local, server]\n\nUsage: tolva daemon restart [OPTIONS]\n" + more, 1},
        {{"daemon", "start", "--listen", "localhost"}, "error: invalid value 'localhost' for '--listen <LISTEN>': invalid IP address syntax\n\nUsage: tolva daemon start [OPTIONS]\n" + more, 1},
        {{"daemon", "start", "--pairing-ttl", "10min"}, "error: invalid value '10min' for '--pairing-ttl <PAIRING_TTL>': unknown duration unit `min`\n\nUsage: tolva daemon start [OPTIONS]\n" + more, 1},
        {{"daemon", "start", "--tls-cert", "/c"}, "error: the following required arguments were not provided:\n  --tls-key <TLS_KEY>\n\nUsage: tolva daemon start [OPTIONS]\n" + more, 1},
        {{"daemon", "revoke", "abc", "--all"}, "error: the argument '<DEVICE_ID>' cannot be used with '--all'\n\nUsage: tolva daemon revoke [OPTIONS] <DEVICE_ID>\n" + more, 1},
        {{"daemon", "revoke"}, "error: the following required arguments were not provided:\n  <DEVICE_ID>\n\nUsage: tolva daemon revoke [OPTIONS] <DEVICE_ID>\n" + more, 1},
        {{"daemon", "revoke", "a", "b"}, "error: unexpected argument 'b' found\n\nUsage: tolva daemon revoke [OPTIONS] <DEVICE_ID>\n" + more, 1},
        {{"daemon", "stop", "x"}, "error: unexpected argument 'x' found\n\nUsage: tolva daemon stop [OPTIONS]\n" + more, 1},
        {{"daemon", "stop", "--", "--json"}, "error: unexpected argument '--json' found\n\nUsage: tolva daemon stop [OPTIONS]\n" + more, 1},
        {{"status", "-1"}, "error: unexpected argument '-1' found\n\n  tip: to pass '-1' as a value, use '-- -1'\n\nUsage: tolva status [OPTIONS]\n" + more, 1},
        {{"status", "--version"}, "error: unexpected argument '--version' found\n\n  tip: a similar argument exists: '--verbose'\n\nUsage: tolva status [OPTIONS]\n" + more, 1},
        {{"--context", "\xff", "status"}, "error: invalid UTF-8 was detected in one or more arguments\n\nUsage: tolva [OPTIONS] <COMMAND>\n" + more, 1},
        {{"help", "nosuch"}, "error: unrecognized subcommand 'nosuch'\n\nUsage: tolva [OPTIONS] <COMMAND>\n" + more, 1},
        {{"--session", "s1", "click"}, "error: unexpected argument '--session' found\n\n  tip: " + misplaced_tip + "\n\nUsage: tolva [OPTIONS] <COMMAND>\n" + more, 1},
        {{"--session=s1", "click"}, "error: unexpected argument '--session' found\n\n  tip: " + misplaced_tip + "\n\nUsage: tolva [OPTIONS] <COMMAND>\n" + more, 1},
        {{"daemon", "stop", "--tab-id", "1"}, "error: unexpected argument '--tab-id' found\n\n  tip: " + misplaced_tip + "\n\nUsage: tolva daemon stop [OPTIONS]\n" + more, 1},
    };
    // All rows run in the same home directory. The checks are EXPECT, so one row that differs does
    // not hide the result of those after it.
    for (const auto& c : cases) {
        auto o = run(c.args);
        // The command line joined with spaces, printed with a failed check to tell which row it
        // came from.
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        EXPECT_EQ(o.err, c.err) << shown;
        // A text error must leave standard output empty, so a pipeline that reads the result gets
        // nothing instead of a message.
        EXPECT_EQ(o.out, "") << shown;
        EXPECT_EQ(o.code, c.code) << shown;
    }
}

TEST_F(CliCases, ParseErrorsAsJson) {
    struct JsonCase {
        std::vector<std::string> args;
        // Expected message field without the "error: " prefix. An empty string means that the
        // table does not compare it; the one such row is checked by its beginning after the loop.
        std::string message;
        // Expected hint: either the general parse_hint or, for a misplaced option, the tip that a
        // text error would show.
        std::string hint;
    };
    // In the third row --json comes after the argument that stops the parser, and the error is
    // JSON all the same, so the flag is looked for separately from parsing. Repeating --json is
    // itself an error and is still reported as JSON. The message is a single line: the possible
    // values of --mode follow in brackets after a space, where the text form puts them on a line
    // of their own.
    std::vector<JsonCase> cases = {
        {{"--json", "status", "--foo"}, "unexpected argument '--foo' found", parse_hint},
        {{"--json", "status", "--json"}, "the argument '--json' cannot be used multiple times", parse_hint},
        {{"status", "--foo", "--json"}, "unexpected argument '--foo' found", parse_hint},
        {{"--json", "daemon", "start", "--mode", "x"}, "invalid value 'x' for '--mode <MODE>' [possible values: local, server]", parse_hint},
        {{"--json", "--session", "s1", "click"}, "unexpected argument '--session' found", misplaced_tip},
        {{"--json", "--expect", "[1]", "status"}, "", parse_hint},
    };
    for (const auto& c : cases) {
        auto o = run(c.args);
        EXPECT_EQ(o.code, 1);
        EXPECT_EQ(o.err, "");
        auto j = nlohmann::json::parse(o.out);
        // Field names in the order the program wrote them, collected because that order is part of
        // the expected output.
        std::vector<std::string> keys;
        // Parsed a second time because nlohmann::json sorts its keys and would give code, data,
        // exit_code, hint, message whatever was printed. ordered_json keeps the order of the text.
        auto ordered = nlohmann::ordered_json::parse(o.out);
        for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"code", "message", "hint", "exit_code", "data"}));
        // Skips the row whose message ends in the words of the JSON checker, which are not pinned.
        if (!c.message.empty()) EXPECT_EQ(j["message"], c.message);
        EXPECT_EQ(j["hint"], c.hint);
        EXPECT_EQ(j["exit_code"], 1);
        EXPECT_EQ(j["code"], "invalid_params");
        // The details field keeps the error in its text form, so the "error: " prefix that message
        // drops is present here.
        auto details = j["data"]["details"].get<std::string>();
        EXPECT_TRUE(details.starts_with("error: ")) << details;
        // The text form ends in a newline; inside the JSON string it has to be trimmed.
        EXPECT_FALSE(details.ends_with("\n"));
    }
    // "[1]" is well-formed JSON, but its element is a number where a target fact is an object, so
    // the option's own reader refuses it. Only the part up to that reader's explanation is
    // compared.
    auto expect = nlohmann::json::parse(run({"--json", "--expect", "[1]", "status"}).out);
    EXPECT_TRUE(expect["message"].get<std::string>().starts_with("invalid value '[1]' for '--expect <EXPECT>': invalid --expect JSON: "));
    // "--" ends the scan for --json: the error stays text.
    auto dashed = run({"daemon", "stop", "--", "--json"});
    EXPECT_EQ(dashed.out, "");
    EXPECT_TRUE(dashed.err.starts_with("error: "));
}

TEST_F(CliCases, CommandOutcomes) {
    // This line parses, since --public-url is not a required option of the grammar. The command
    // itself refuses the combination, hence exit code 2 and a message without usage or footer.
    auto restart = run({"daemon", "restart", "--mode", "server"});
    EXPECT_EQ(restart.code, 2);
    // A bad option value is no failure to reach the daemon: no hint pointing at it.
    EXPECT_EQ(restart.err, "error: server mode requires --public-url\n");
    // The opposite combination: an endpoint option together with local mode. The reply goes to
    // standard output as JSON, because --json covers failures of a command as well as those of the
    // parser.
    auto restart_json = run({"--json", "daemon", "restart", "--mode", "local", "--listen", "127.0.0.1"});
    EXPECT_EQ(restart_json.code, 2);
    auto rj = nlohmann::json::parse(restart_json.out);
    // A failure of this kind has no code such as "invalid_params". The check holds both for an
    // explicit null and for a field that is left out, because operator[] supplies a null for an
    // absent key.
    EXPECT_TRUE(rj["code"].is_null());
    EXPECT_EQ(rj["message"], "remote endpoint flags require --mode server");
    EXPECT_EQ(rj["exit_code"], 2);

    // Leading zeros are accepted, so "0010" passes the number reader. Finding no logs is not an
    // error: the exit code is 0, and the notice goes to standard error so that standard output
    // holds nothing but log lines. The two refused restarts above used the same home directory, so
    // neither may have left a log file there.
    auto logs = run({"logs", "--lines", "0010"});
    EXPECT_EQ(logs.code, 0);
    EXPECT_EQ(logs.out, "");
    EXPECT_EQ(logs.err, "no log files in " + (home_ / "tolva").string() + "\n");
}

TEST_F(CliCases, ActionGrammar) {
    // Command lines that parse reach the command, which then looks for its daemon (none here, and
    // no automatic start).
    for (auto args : std::vector<std::vector<std::string>>{
             {"wheel", "--session", "s", "--delta-y", "-120"},
             {"wheel", "--session", "s", "--delta-y=-1e2", "--delta-x", "-.5"},
             {"click", "--session", "s", "--tab-id=-1", "@e3"},
             {"click", "@e3", "--session", "s", "--tab-id", "+007", "--count", "2"},
             {"click", "--session", "s", "--", "-1"},
             {"select", "--session", "s", "--value", "a", "--value", "b"},
             {"drag", "@e1", "--session", "s", "--dx", "-5", "--from-offset-x", "-3"},
             {"drag", "@e1", "--session", "s", "--to", "@e2", "--hold", "0"},
             {"navigate", "back", "--session", "s"},
             {"navigate", "https://example.org/", "--session", "s", "--wait-until", "commit"},
             {"extract", "table", "--session", "s"},
             {"--json", "click", "--session", "s", "@e3", "--expect", R"([{"target":"@e3","field":"exists","equals":true}])"},
         }) {
        // The rows mark edges of the accepted forms. Wheel deltas and drag offsets take a detached
        // negative number such as "-120", while a negative --tab-id must be attached as
        // "--tab-id=-1". "+007" is a valid integer, and after "--" the text "-1" is a plain
        // positional argument. "--hold 0" passes, although "--hold 00" is refused in the table
        // below.
        auto o = run(args);
        std::string shown;
        for (const auto& a : args) shown += a + " ";
        // Exit code 2 already rules out a parse error, and the message then shows that the command
        // got as far as looking for its daemon. Standard output is searched too because the row
        // with --json reports there.
        bool reached_daemon = o.code == 2 && (o.err.find("ensure daemon is running") != std::string::npos ||
                                               o.out.find("ensure daemon is running") != std::string::npos ||
                                               o.err.starts_with("error: automatic daemon startup is disabled"));
        EXPECT_TRUE(reached_daemon) << shown << o.err << o.out;
    }
    // Values are read before completeness is judged: "extract --format CSV" also lacks --session
    // and the action, yet the bad value is what gets reported. "drag" needs a destination: without
    // --to or an offset it asks for --to, and with both it reports a conflict. "inf" is refused
    // because a wheel delta must be finite. Once "navigate" has its URL, a following "back" is an
    // unexpected argument and no longer a subcommand.
    std::vector<TextCase> cases = {
        {{"click", "--session", "s", "--tab-id", "-1"}, "error: a value is required for '--tab-id <TAB_ID>' but none was supplied\n\n  tip: to pass '-1' as the value, use '--tab-id=-1'\n\nUsage: tolva click [OPTIONS] --session <SESSION> [TARGET]\n" + more, 1},
        {{"click", "--session", "s", "--tab-id", "0x10"}, "error: invalid value '0x10' for '--tab-id <TAB_ID>': invalid digit found in string\n\nUsage: tolva click [OPTIONS] --session <SESSION> [TARGET]\n" + more, 1},
        {{"click", "@e3"}, "error: the following required arguments were not provided:\n  --session <SESSION>\n\nUsage: tolva click [OPTIONS] --session <SESSION> [TARGET]\n" + more, 1},
        {{"extract", "csv"}, "error: invalid value 'csv' for '<ACTION>'\n  [possible values: discover, table, list]\n\nUsage: tolva extract [OPTIONS] --session <SESSION> <ACTION>\n" + more, 1},
        {{"extract", "--format", "CSV"}, "error: invalid value 'CSV' for '--format <OUTPUT_FORMAT>'\n  [possible values: json, csv]\n\nUsage: tolva extract [OPTIONS] --session <SESSION> <ACTION>\n" + more, 1},
        {{"drag", "@e1", "--session", "s", "--dx", "-5", "--to", "@e2"}, "error: the argument '--to <TO>' cannot be used with '--dx <DX>'\n\nUsage: tolva drag [OPTIONS] --session <SESSION> <SOURCE>\n" + more, 1},
        {{"drag", "@e1", "--session", "s"}, "error: the following required arguments were not provided:\n  --to <TO>\n\nUsage: tolva drag [OPTIONS] --session <SESSION> <SOURCE>\n" + more, 1},
        {{"drag", "@e1", "--session", "s", "--to", "x", "--hold", "00"}, "error: invalid value '00' for '--hold <HOLD>': invalid timeout '00': must be greater than zero\n\nUsage: tolva drag [OPTIONS] --session <SESSION> <SOURCE>\n" + more, 1},
        {{"wheel", "--session", "s", "--delta-x", "inf"}, "error: invalid value 'inf' for '--delta-x <DELTA_X>': wheel deltas must be finite numbers\n\nUsage: tolva wheel [OPTIONS] --session <SESSION> [TARGET]\n" + more, 1},
        {{"click", "--session", "s", "--timeout", "0"}, "error: invalid value '0' for '--timeout <TIMEOUT>': invalid timeout '0': must be greater than zero\n\nUsage: tolva click [OPTIONS] --session <SESSION> [TARGET]\n" + more, 1},
        {{"navigate", "https://example.org/", "back"}, "error: unexpected argument 'back' found\n\nUsage: tolva navigate [OPTIONS] [URL] [COMMAND]\n" + more, 1},
        {{"tab", "list", "--tab-id", "1"}, "error: unexpected argument '--tab-id' found\n\n  tip: " + misplaced_tip + "\n\nUsage: tolva tab list [OPTIONS] --session <SESSION>\n" + more, 1},
        {{"select", "--session", "s", "--session", "t"}, "error: the argument '--session <SESSION>' cannot be used multiple times\n\nUsage: tolva select [OPTIONS] --session <SESSION> [TARGET]\n" + more, 1},
    };
    // The whole error is compared, usage line included. That line shows required options outside
    // the brackets, such as "--session <SESSION>", and optional positionals inside them, such as
    // "[TARGET]".
    for (const auto& c : cases) {
        auto o = run(c.args);
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        EXPECT_EQ(o.err, c.err) << shown;
        EXPECT_EQ(o.code, c.code) << shown;
    }
}

TEST_F(CliCases, NestedCommandHelp) {
    // Options accepted by every command, which end each help page. The padding fits pages whose
    // own options are no longer than --depends-on with its value; a page with a longer option,
    // such as "record start", needs a wider column and cannot reuse this text.
    const std::string globals =
        "      --context <CONTEXT>           Control context returned by cooperate sync. Required for shared-tab actions\n"
        "      --depends-on <DEPENDS_ON>...  Legacy strict-policy decision regions. Target policy uses --expect instead\n"
        "      --observation <OBSERVATION>   Explicit observation ID for visual or untargeted actions; never inferred from cached state\n"
        "      --expect <EXPECT>             JSON array of target facts to check before input: [{\"target\":\"@e1\",\"field\":\"text\",\"equals\":\"Save\"}]\n"
        "      --json                        Emit machine-readable JSON output (when meaningful)\n"
        "      --quiet                       Suppress informational output\n"
        "  -v, --verbose...                  Increase log verbosity (`-v` debug, `-vv` trace)\n"
        "  -h, --help                        Print help\n";
    // The command's own options come first and the shared ones follow in the same list. The usage
    // line spells out the required options in the order they are declared.
    const std::string resize =
        "Resize the session's Agent Window\n\n"
        "Usage: tolva window resize [OPTIONS] --session <SESSION> --width <WIDTH> --height <HEIGHT>\n\nOptions:\n"
        "      --session <SESSION>           Session id (must be active)\n"
        "      --width <WIDTH>               New Agent Window outer width in CSS pixels (100..=7680)\n"
        "      --height <HEIGHT>             New Agent Window outer height in CSS pixels (100..=7680)\n" + globals;
    // Four ways to ask for one page. Here -h and --help agree because no option of this command
    // has a longer description, and --json does not turn help into JSON.
    for (auto args : std::vector<std::vector<std::string>>{
             {"window", "resize", "-h"}, {"window", "help", "resize"}, {"help", "window", "resize"}, {"window", "resize", "--json", "--help"}}) {
        auto o = run(args);
        // The second argument is enough to label a failure, together with the text that is
        // printed.
        EXPECT_EQ(o.out, resize) << args[1];
        EXPECT_EQ(o.code, 0);
    }

    // A wrapper given alone shows its help, nested descriptions in declaration order, on standard error.
    struct Wrapper {
        // Command group that is run without a subcommand, and also the name looked for in its
        // usage line.
        std::string name;
        // The complete block of subcommand rows, each ending in a newline, with the built-in help
        // last.
        std::string commands;
    };
    // Names are padded to the longest one in their own group, so the column differs between
    // entries: a new, longer subcommand changes every row of its block.
    std::vector<Wrapper> wrappers = {
        {"dialog",
         "  status   Read pending native JS dialogs without querying the blocked renderer\n"
         "  accept   Confirm a dialog; --text supplies prompt input, including an empty string\n"
         "  dismiss  Cancel a dialog (beforeunload stays on the page)\n"
         "  help     Print this message or the help of the given subcommand(s)\n"},
        {"operation",
         "  await   Retrieve the ORIGINAL result; never repeats its browser action\n"
         "  cancel  Cancel an outstanding operation and reject its pending modal\n"
         "  help    Print this message or the help of the given subcommand(s)\n"},
        {"session",
         "  start    Start a browser session with automatic human collaboration\n"
         "  stop     Stop a single session, or all sessions with `--all`\n"
         "  list     List active sessions\n"
         "  request  Inspect, claim, or cancel a recoverable start request\n"
         "  help     Print this message or the help of the given subcommand(s)\n"},
        {"tab",
         "  list    List tabs visible to the session, filtered by scope\n"
         "  create  Open a new tab inside the session's Agent Window\n"
         "  close   Close a tab in the session's Agent Window\n"
         "  select  Activate (focus) a tab in the session's Agent Window\n"
         "  borrow  Borrow a user tab into the session's Agent Window\n"
         "  return  Return a previously borrowed tab to its origin window\n"
         "  help    Print this message or the help of the given subcommand(s)\n"},
        {"window",
         "  resize  Resize the session's Agent Window\n"
         "  help    Print this message or the help of the given subcommand(s)\n"},
        {"record",
         "  start  Open the Agent Window, record user actions, and block until finished in the browser\n"
         "  stop   Stop recording from the terminal (fallback), write trace JSON, and close the window. Works even while "
         "`record start` is blocked in `record_await` (daemon forwards `tool.record_stop` without the per-session busy gate)\n"
         "  help   Print this message or the help of the given subcommand(s)\n"},
        {"video",
         "  start    Record a fixed task tab as H.264 MP4 (no audio), then return immediately\n"
         "  status   Read state, including an automatically stopped recording\n"
         "  stop     Stop idempotently. Optionally export to an explicit path\n"
         "  save     Save an already finished recording on this CLI's compute\n"
         "  list     List this connection's browser-owned recordings (retained for 24 hours)\n"
         "  discard  Delete a stopped browser copy; files already saved are unaffected\n"
         "  help     Print this message or the help of the given subcommand(s)\n"},
    };
    // Each group runs twice, once bare and once through "help", so that the two can be compared.
    for (const auto& w : wrappers) {
        auto o = run({w.name});
        EXPECT_EQ(o.code, 1) << w.name;
        EXPECT_EQ(o.out, "") << w.name;
        // The headings before and after the rows are part of the searched text. That pins the
        // whole list: a row added at either end, or between two others, would break the match.
        EXPECT_NE(o.err.find("Usage: tolva " + w.name + " [OPTIONS] <COMMAND>\n\nCommands:\n" + w.commands + "\nOptions:\n"),
                  std::string::npos)
            << o.err;
        // The page is the same in both cases; only the stream and the exit code tell an incomplete
        // command from a request for help.
        EXPECT_EQ(o.err, run({"help", w.name}).out);
    }

    // Help rows that carry defaults, enumerations, repetition and positional arguments.
    struct Row {
        // Full command line that asks for the help page, so a row can choose between -h, --help
        // and "help".
        std::vector<std::string> args;
        // Text that must appear somewhere in the page. It may span several lines, and then it pins
        // that these follow one another directly.
        std::string line;
    };
    // With -h, defaults and possible values follow the description in brackets on the same line,
    // or stand alone where an option has none, as with --max-duration. An option that can be
    // repeated has "..." after its value. The wider padding in the rows for "record start" and
    // "cooperate" comes from longer options on those pages.
    std::vector<Row> rows = {
        {{"tab", "list", "-h"}, "      --scope <SCOPE>               View scope (defaults to `all`) [default: all] [possible values: user, agent, all]\n"},
        {{"tab", "close", "-h"}, "Usage: tolva tab close [OPTIONS] --session <SESSION> <TAB_ID>\n\nArguments:\n  <TAB_ID>  Tab id to close (must be in the session's Agent Window)\n"},
        {{"video", "start", "-h"}, "      --max-duration <DURATION>     [default: 60s]\n      --quality <QUALITY>           [default: standard] [possible values: standard, clear]\n"},
        {{"upload", "-h"}, "      --file <FILES>...             Local file to upload. Repeat for a multiple-file input\n"},
        {{"install-skill", "-h"}, "  -y, --yes                         Non-interactive mode (required for scripts when not specifying harnesses explicitly)\n"},
        {{"record", "start", "-h"}, "      --url <URL>                          Navigate to this http(s) URL before recording. When omitted, defaults to `https://example.com/`. If that page does not load, pass `--url` with a site you can open in this browser\n"},
        {{"wait-ms", "-h"}, "Usage: tolva wait-ms [OPTIONS] <DURATION>\n"},
        {{"navigate-back", "-h"}, "      --wait-until <WAIT_UNTIL>     [default: load] [possible values: load, domcontentloaded, networkidle, commit]\n      --timeout <TIMEOUT>           [default: 15s]\n"},
        // --help shows long help texts and the help of each possible value; -h does not.
        {{"tab", "list", "--help"}, "      --scope <SCOPE>\n          View scope (defaults to `all`)\n\n          [default: all]\n\n"
                                    "          Possible values:\n"
                                    "          - user:  Tabs owned by the user (any window that is not an Agent Window)\n"
                                    "          - agent: Tabs in this session's Agent Window only\n"
                                    "          - all:   Union of `user` + this session's `agent` tabs\n\n"},
        {{"help", "step"}, "      --match-text <MATCH_TEXT>...\n"
                           "          Fold only plain numbered fallback buttons outside literal-match windows (repeatable).\n\n"
                           "          Only stateless `button \"item N\"` lines may be omitted. Keeps business text, named/stateful "
                           "controls and complete forms/dialogs. Use `tolva view <saved.json> --find <text>` for text search. "
                           "A requested full reply is saved before folding.\n\n"},
        {{"cooperate", "-h"}, "      --match-text <MATCH_TEXT>...     Fold only plain numbered fallback buttons outside literal-match windows (repeatable, sync only)\n"},
        {{"quillary-tool", "-h"}, "      --params <PARAMS>             Bounded JSON object without session_id. The caller supplies typed tool fields [default: {}]\n"},
    };
    for (const auto& r : rows) {
        auto o = run(r.args);
        EXPECT_EQ(o.code, 0);
        // A search rather than a full comparison, so other options of the same command can change
        // without touching these rows. The page is printed on failure because the fragment alone
        // would not show what differs.
        EXPECT_NE(o.out.find(r.line), std::string::npos) << r.args[0] << "\n" << o.out;
    }
    // Counterpart to the --help row above: the section that explains each value must be missing
    // from the short page. The search is case-sensitive, so the bracketed "[possible values: ...]"
    // that the short page does show is not matched.
    EXPECT_EQ(run({"tab", "list", "-h"}).out.find("Possible values"), std::string::npos);
    // The second paragraph of the --match-text description belongs to the long help only; the
    // short page stops after the first.
    EXPECT_EQ(run({"cooperate", "-h"}).out.find("Only stateless"), std::string::npos);
}

TEST_F(CliCases, CommandGrammar) {
    // Command lines the grammar accepts reach their command.
    for (auto args : std::vector<std::vector<std::string>>{
             {"dialog", "accept", "d1", "--session", "s", "--text", ""},
             {"operation", "await", "op", "--session", "s", "--wait-ms", "0", "--out", "f", "--overwrite"},
             {"cooperate", "sync", "--session", "s", "--match-text", " Save ", "--match-text", "x", "--context-lines", "200"},
             {"step", "--session", "s", "--action", "scroll-to", "--params", "{}", "--tab-id=-3"},
             {"view", "saved.json", "--line-count", "2000"},
             {"install-skill", "-y", "--harness", "a", "-H", "b", "-Hc"},
             {"update", "--check", "-y", "--no-restart-daemon"},
             {"session", "start", "--resume-session=s1", "--request-id=r", "--browser=b", "--name=n"},
             {"session", "stop"},
             {"session", "stop", "s1", "--all"},
             {"session", "request", "r"},
             {"tab", "close", "--session", "s", "--", "-5"},
             {"tab", "create", "--session", "s", "--index=-2147483648", "--no-active"},
             {"tab", "borrow", "12", "--session", "s", "--no-confirm", "--timeout", "1500ms"},
             {"window", "resize", "--session", "s", "--width", "100", "--height", "+7680"},
             {"emulate", "--session", "s", "--device", "pixel-7", "--no-touch", "--dpr", ".5"},
             {"screenshot", "--session", "s", "--full-page", "--scope", "follow", "--timeout", "5m"},
             {"snapshot", "--session", "s", "--max-depth", "0"},
             {"observe", "--session", "s", "--cursor", "c", "--max-tokens", "10", "--tab-id", "4"},
             {"console", "--session", "s", "--since", "18446744073709551615", "--include-stack"},
             {"network", "--session", "s", "--limit", "4294967295"},
             {"debug", "requests", "12", "--session", "s", "--fields", "a,b", "--fields", "c", "--tab-id=-5", "--status", "599"},
             {"get-html", "--session", "s", "--max-bytes", "0"},
             {"reload", "--session", "s", "--hard", "--wait-until", "networkidle"},
             {"evaluate", "1+1", "--session", "s", "--await-promise", "false"},
             {"wait-for-navigation", "--session", "s", "--timeout", "1m"},
             {"wait-for-element", "@e3", "--session", "s", "--state", "detached", "--poll-ms", "2000"},
             {"wait-ms", "0"},
             {"request-help", "--session", "s", "--prompt", "p", "--target", "@e3", "--target", "#login"},
             {"upload", "@e3", "--session", "s", "--file", "a", "--file", "b", "--mode", "drop"},
             {"download", "@e3", "--session", "s", "--out", "f"},
             {"record", "stop", "--output", "dir"},
             {"video", "start", "--session", "s", "--max-duration", "10m", "--quality", "clear"},
             {"video", "start", "--session", "s", "--duration", "1s"},
             {"video", "list", "--browser", "b"},
             {"quillary-tool", "video_discard", "--session", "s"},
         }) {
        // Several rows sit exactly on a limit: 18446744073709551615 is 2^64-1 for --since,
        // 4294967295 is 2^32-1 for --limit and -2147483648 is -2^31 for --index. "-Hc" attaches a
        // value to a short option, and an empty --text is a real value. "session stop" parses with
        // no id at all and also with an id next to --all, whereas "daemon revoke" refuses both.
        auto o = run(args);
        std::string shown;
        for (const auto& a : args) shown += a + " ";
        // `dialog` reports the refused start without the usual context.
        bool reached_daemon = o.code == 2 && (o.err.find("ensure daemon is running") != std::string::npos ||
                                               o.out.find("ensure daemon is running") != std::string::npos ||
                                               o.err.starts_with("error: automatic daemon startup is disabled"));
        // `view` reads its file without any daemon; the grammar case names none that exists.
        bool read_file = args[0] == "view" && o.code == 2 && o.err.find("open observation file") != std::string::npos;
        // `install-skill` judges harness ids after parsing; the grammar case names none that exists.
        bool judged_ids = args[0] == "install-skill" && o.code == 2 && o.err.find("unknown harness 'a'") != std::string::npos;
        // `update` goes to its release manifest first; the test's address resolves nowhere.
        bool fetched_manifest = args[0] == "update" && o.code == 2 && o.err.find("error: download ") != std::string::npos;
        // `step`, `record stop` and `quillary-tool` judge their values before any daemon: the
        // grammar cases name no element, no recording and no recording id.
        bool judged_values = o.code == 2 && (o.err.find("pass exactly one ref or selector") != std::string::npos ||
                                             o.err.find("no recording in progress") != std::string::npos ||
                                             o.err.find("recording_id must be vid_") != std::string::npos);
        // Any one of these outcomes proves that parsing succeeded, for each of them requires exit
        // code 2 and words that the command prints later. A row the parser refused would exit with
        // 1 and match none. The exit code and both streams are printed, because a failure here may
        // mean a new message as well as a changed grammar.
        EXPECT_TRUE(reached_daemon || read_file || judged_ids || fetched_manifest || judged_values)
            << shown << o.code << o.err << o.out;
    }

    // A few refusals of every kind; the first paragraph is the whole check.
    struct Refusal {
        // Command line that the parser must refuse.
        std::vector<std::string> args;
        // First paragraph of the error without its "error: " prefix. It can span lines, as a list
        // of missing arguments or possible values does.
        std::string first;
    };
    // An option can demand others: --resume-session alone asks for --request-id and --browser,
    // listed together. The --duration rows are reported as --max-duration, the declared name of
    // the same option. The limits are tried from outside: 2147483648 is 2^31, one above the
    // largest --index, and 999ms falls just short of the shortest video. "0s" fails earlier, in
    // the general rule that a timeout must exceed zero, so its message differs from that for
    // 999ms.
    std::vector<Refusal> refusals = {
        // missing required arguments, also through requires
        {{"tab", "close", "--session", "s"}, "the following required arguments were not provided:\n  <TAB_ID>"},
        {{"session", "stop", "--browser", "b"}, "the following required arguments were not provided:\n  <SESSION_ID>"},
        {{"session", "start", "--resume-session", "s1"}, "the following required arguments were not provided:\n  --request-id <REQUEST_ID>\n  --browser <BROWSER>"},
        {{"video", "stop", "--overwrite"}, "the following required arguments were not provided:\n  --out <OUT>"},
        {{"screenshot", "--session", "s", "--timeout", "5s"}, "the following required arguments were not provided:\n  --full-page"},
        {{"cooperate", "sync", "--session", "s", "--context-lines", "3"}, "the following required arguments were not provided:\n  --match-text <MATCH_TEXT>"},
        {{"quillary-tool", "--session", "s"}, "the following required arguments were not provided:\n  <NAME>"},
        {{"upload", "@e3", "--session", "s"}, "the following required arguments were not provided:\n  --file <FILES>"},
        // conflicts
        {{"session", "stop", "s1", "--all", "--browser", "b"}, "the argument '--browser <BROWSER>' cannot be used with '--all'"},
        {{"session", "start", "--resume-session", "s", "--request-id", "r", "--browser", "b", "--width", "800"}, "the argument '--resume-session <RESUME_SESSION>' cannot be used with '--width <WIDTH>'"},
        {{"session", "request", "r", "--claim", "--cancel"}, "the argument '--cancel' cannot be used with '--claim'"},
        {{"emulate", "--session", "s", "--mobile", "--no-mobile"}, "the argument '--no-mobile' cannot be used with '--mobile'"},
        {{"observe", "--session", "s", "--cursor", "c", "--max-depth", "2"}, "the argument '--cursor <CURSOR>' cannot be used with '--max-depth <MAX_DEPTH>'"},
        {{"debug", "rules", "--rule-file", "f", "--rule", "{}"}, "the argument '--rule <RULE>' cannot be used with '--rule-file <RULE_FILE>'"},
        {{"extract", "table", "--session", "s", "--fields", "f", "--fields-json", "{}"}, "the argument '--fields <FIELDS>' cannot be used with '--fields-json <FIELDS_JSON>'"},
        // enumerations, case-sensitive, in declared order
        {{"tab", "list", "--session", "s", "--scope", "All"}, "invalid value 'All' for '--scope <SCOPE>'\n  [possible values: user, agent, all]"},
        {{"debug", "rule-add"}, "invalid value 'rule-add' for '<ACTION>'\n  [possible values: performance, aggregate, duplicates, start, stop, status, requests, request, operations, operation, console, pages, export, rules, rule_add, rule_enable, rule_disable, rule_remove, replay, capabilities, activity, wait, pin, unpin]"},
        {{"upload", "--session", "s", "--file", "a", "--mode", "paste"}, "invalid value 'paste' for '--mode <MODE>'\n  [possible values: input, drop]"},
        {{"quillary-tool", "screenshot-full-page", "--session", "s"}, "invalid value 'screenshot-full-page' for '<NAME>'\n  [possible values: screenshot, screenshot_full_page, screenshot_read, screenshot_release, record_start, record_stop, record_await, video_start, video_capabilities, video_list, video_status, video_stop, video_read, video_save, video_discard]"},
        // ranges and converters
        {{"debug", "status", "--limit", "101"}, "invalid value '101' for '--limit <LIMIT>': 101 is not in 1..=100"},
        {{"debug", "status", "--status", "99"}, "invalid value '99' for '--status <STATUS>': 99 is not in 100..=599"},
        {{"console", "--session", "s", "--limit", "0"}, "invalid value '0' for '--limit <LIMIT>': 0 is not in 1..=4294967295"},
        {{"tab", "create", "--session", "s", "--index=2147483648"}, "invalid value '2147483648' for '--index <INDEX>': 2147483648 is not in -2147483648..=2147483647"},
        {{"emulate", "--session", "s", "--width", "0"}, "invalid value '0' for '--width <WIDTH>': viewport dimension 0 out of range (1..=7680)"},
        {{"emulate", "--session", "s", "--max-touch-points", "0"}, "invalid value '0' for '--max-touch-points <MAX_TOUCH_POINTS>': max touch points must be at least 1"},
        {{"session", "start", "--width", "abc"}, "invalid value 'abc' for '--width <WIDTH>': invalid window dimension \"abc\": expected a positive integer"},
        {{"video", "start", "--session", "s", "--max-duration", "11m"}, "invalid value '11m' for '--max-duration <DURATION>': video duration must be 1s..10m"},
        {{"video", "start", "--session", "s", "--duration", "999ms"}, "invalid value '999ms' for '--max-duration <DURATION>': video duration must be 1s..10m"},
        {{"video", "start", "--session", "s", "--duration", "0s"}, "invalid value '0s' for '--max-duration <DURATION>': invalid timeout '0s': must be greater than zero"},
        // "--opt=" hands the empty text to the option's own reader.
        {{"emulate", "--session", "s", "--dpr="}, "invalid value '' for '--dpr <DPR>': invalid device pixel ratio \"\": expected a number"},
        {{"wait-ms", "1.5s"}, "invalid value '1.5s' for '<DURATION>': invalid duration '1.5s': expected non-negative integer"},
        {{"wait-ms", "  "}, "invalid value '  ' for '<DURATION>': empty duration"},
        {{"step", "--session", "s", "--action", "click", "--params", "{}", "--match-text", "a\nb"}, "invalid value 'a\nb' for '--match-text <MATCH_TEXT>': match text must be a nonempty single-line literal"},
        {{"evaluate", "x", "--session", "s", "--tab-id=-1"}, "invalid value '-1' for '--tab-id <TAB_ID>': invalid digit found in string"},
        {{"evaluate", "x", "--session", "s", "--return-by-value", "yes"}, "invalid value 'yes' for '--return-by-value <RETURN_BY_VALUE>': value was not a boolean"},
        {{"request-help", "--session", "s", "--prompt", "p", "--timeout", "0"}, "invalid value '0' for '--timeout <TIMEOUT>': invalid timeout '0': must be greater than zero"},
        // negative numbers stay attached; repetition only where declared; flags take no value
        {{"debug", "status", "--tab-id", "-5"}, "a value is required for '--tab-id <TAB_ID>' but none was supplied"},
        {{"tab", "select", "-5", "--session", "s"}, "unexpected argument '-5' found"},
        {{"request-help", "--session", "s", "--prompt", "p", "--title", "a", "--title", "b"}, "the argument '--title <TITLE>' cannot be used multiple times"},
        {{"debug", "status", "--include-controlled=true"}, "unexpected value 'true' for '--include-controlled' found; no more were expected"},
        {{"debug", "request", "12", "extra"}, "unexpected argument 'extra' found"},
        {{"session", "list", "--all"}, "unexpected argument '--all' found"},
    };
    // These rows cover many commands, so tips, full usage and footer are left out of the
    // comparison; ParseErrorsAsText and ActionGrammar pin those for a smaller set.
    for (const auto& r : refusals) {
        auto o = run(r.args);
        std::string shown;
        for (const auto& a : r.args) shown += a + " ";
        EXPECT_EQ(o.code, 1) << shown;
        // The blank line after the expected text is part of the comparison. Without it, a list of
        // missing arguments with one entry too many would still pass.
        EXPECT_TRUE(o.err.starts_with("error: " + r.first + "\n\n")) << shown << "\n" << o.err;
        // Only the first word of the command is required after "tolva". For "tab close" the
        // pattern is "Usage: tolva tab", which also holds for the longer line that names the
        // subcommand and its options.
        auto usage = "\nUsage: tolva " + r.args[0];
        EXPECT_NE(o.err.find(usage), std::string::npos) << shown;
    }
}
