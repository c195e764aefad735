// The real tolva binary against a table of command lines: exact standard output, standard error
// and exit codes, as text and as JSON.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tolva/cli/tests/run_tolva.hpp"

using tolva_test::run_tolva;

namespace {

class CliCases : public ::testing::Test {
protected:
    void SetUp() override { home_ = tolva_test::make_temp_dir("tolva-cli"); }
    void TearDown() override { std::filesystem::remove_all(home_); }
    tolva_test::Outcome run(const std::vector<std::string>& args) { return run_tolva(args, home_); }
    std::filesystem::path home_;
};

const std::string more = "\nFor more information, try '--help'.\n";
const std::string parse_hint = "check your command arguments; run `tolva <cmd> --help` to see the expected format";
const std::string misplaced_tip =
    "--session and --tab-id are command-specific options; place them after a subcommand that supports them, e.g. "
    "`tolva click --session <id> --tab-id <tab> --selector '#submit'`; run `tolva <cmd> --help` for supported options";

struct TextCase {
    std::vector<std::string> args;
    std::string err;
    int code;
};

}  // namespace

TEST_F(CliCases, HelpAndVersion) {
    for (auto args : std::vector<std::vector<std::string>>{{"--version"}, {"-V"}, {"--json", "--version"}}) {
        auto o = run(args);
        EXPECT_EQ(o.out, "tolva 0.4.1\n");
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.code, 0);
    }
    auto help = run({"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_TRUE(help.out.starts_with("ferrule \xE2\x80\x94 drive your browser from AI agents\n\nUsage: tolva [OPTIONS] <COMMAND>\n"));
    EXPECT_EQ(help.out.find("quillary-tool"), std::string::npos);
    auto dialog = help.out.find("\n  dialog "), video = help.out.find("\n  video "), help_cmd = help.out.find("\n  help ");
    EXPECT_LT(dialog, video);
    EXPECT_LT(video, help_cmd);
    EXPECT_NE(help.out.find("  -V, --version"), std::string::npos);
    EXPECT_EQ(run({"-h"}).out, help.out);

    auto daemon_help = run({"help", "daemon"});
    EXPECT_EQ(daemon_help.code, 0);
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
    auto revoke = run({"daemon", "help", "revoke"});
    EXPECT_EQ(revoke.code, 0);
    EXPECT_TRUE(revoke.out.starts_with("Revoke a device grant, or all grants and outstanding pairing links\n\n"
                                       "Usage: tolva daemon revoke [OPTIONS] <DEVICE_ID>\n\nArguments:\n  <DEVICE_ID>\n\n"
                                       "Options:\n      --all\n"))
        << revoke.out;
    EXPECT_NE(run({"help", "quillary-tool"}).out.find("Owned-session tools"), std::string::npos);
}

TEST_F(CliCases, HelpWhenEmptyAndMissingSubcommand) {
    auto empty = run({});
    EXPECT_EQ(empty.code, 1);
    EXPECT_EQ(empty.out, "");
    EXPECT_EQ(empty.err, run({"--help"}).out);
    auto daemon = run({"daemon"});
    EXPECT_EQ(daemon.code, 1);
    EXPECT_EQ(daemon.err, run({"help", "daemon"}).out);

    auto json = run({"--json"});
    EXPECT_EQ(json.code, 1);
    EXPECT_EQ(json.err, "");
    auto j = nlohmann::json::parse(json.out);
    EXPECT_TRUE(j["message"].get<std::string>().starts_with("'tolva' requires a subcommand but one was not provided [subcommands: dialog, operation,"));
    EXPECT_EQ(j["code"], "invalid_params");
    EXPECT_EQ(j["exit_code"], 1);
    EXPECT_EQ(j["data"]["reason"], "cli_parse_error");

    auto json_daemon = run({"daemon", "--json"});
    EXPECT_EQ(json_daemon.code, 1);
    EXPECT_TRUE(nlohmann::json::parse(json_daemon.out)["message"].get<std::string>().starts_with(
        "'tolva daemon' requires a subcommand but one was not provided [subcommands: start, stop, restart, pair, devices, revoke, help]"));
}

TEST_F(CliCases, ParseErrorsAsText) {
    std::vector<TextCase> cases = {
        {{"stauts"}, "error: unrecognized subcommand 'stauts'\n\n  tip: a similar subcommand exists: 'status'\n\nUsage: tolva [OPTIONS] <COMMAND>\n" + more, 1},
        {{"status", "--foo"}, "error: unexpected argument '--foo' found\n\nUsage: tolva status [OPTIONS]\n" + more, 1},
        {{"status", "--jsn"}, "error: unexpected argument '--jsn' found\n\n  tip: a similar argument exists: '--json'\n\nUsage: tolva status [OPTIONS]\n" + more, 1},
        {{"--json=false", "status"}, "error: unexpected value 'false' for '--json' found; no more were expected\n\nUsage: tolva [OPTIONS] <COMMAND>\n" + more, 1},
        {{"--quiet", "status", "--quiet"}, "error: the argument '--quiet' cannot be used multiple times\n\nUsage: tolva status [OPTIONS]\n" + more, 1},
        {{"logs", "--lines", "abc"}, "error: invalid value 'abc' for '--lines <LINES>': invalid digit found in string\n\nUsage: tolva logs [OPTIONS]\n" + more, 1},
        {{"logs", "--lines", "-1"}, "error: a value is required for '--lines <LINES>' but none was supplied\n\n  tip: to pass '-1' as the value, use '--lines=-1'\n\nUsage: tolva logs [OPTIONS]\n" + more, 1},
        {{"logs", "--lines=-1"}, "error: invalid value '-1' for '--lines <LINES>': invalid digit found in string\n\nUsage: tolva logs [OPTIONS]\n" + more, 1},
        {{"logs", "--lines="}, "error: a value is required for '--lines <LINES>' but none was supplied\n\nUsage: tolva logs [OPTIONS]\n" + more, 1},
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
    for (const auto& c : cases) {
        auto o = run(c.args);
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        EXPECT_EQ(o.err, c.err) << shown;
        EXPECT_EQ(o.out, "") << shown;
        EXPECT_EQ(o.code, c.code) << shown;
    }
}

TEST_F(CliCases, ParseErrorsAsJson) {
    struct JsonCase {
        std::vector<std::string> args;
        std::string message;
        std::string hint;
    };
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
        std::vector<std::string> keys;
        auto ordered = nlohmann::ordered_json::parse(o.out);
        for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"code", "message", "hint", "exit_code", "data"}));
        if (!c.message.empty()) EXPECT_EQ(j["message"], c.message);
        EXPECT_EQ(j["hint"], c.hint);
        EXPECT_EQ(j["exit_code"], 1);
        EXPECT_EQ(j["code"], "invalid_params");
        auto details = j["data"]["details"].get<std::string>();
        EXPECT_TRUE(details.starts_with("error: ")) << details;
        EXPECT_FALSE(details.ends_with("\n"));
    }
    auto expect = nlohmann::json::parse(run({"--json", "--expect", "[1]", "status"}).out);
    EXPECT_TRUE(expect["message"].get<std::string>().starts_with("invalid value '[1]' for '--expect <EXPECT>': invalid --expect JSON: "));
    // "--" ends the scan for --json: the error stays text.
    auto dashed = run({"daemon", "stop", "--", "--json"});
    EXPECT_EQ(dashed.out, "");
    EXPECT_TRUE(dashed.err.starts_with("error: "));
}

TEST_F(CliCases, CommandOutcomes) {
    auto status = run({"status"});
    EXPECT_EQ(status.code, 1);
    EXPECT_EQ(status.out, "");
    EXPECT_EQ(status.err,
              "error: this operation is not supported by the current build\n"
              "hint: check `tolva --version` and the tolva changelog to confirm whether the feature is available\n"
              "details: `tolva status` is not available yet in this build\n");
    for (auto args : std::vector<std::vector<std::string>>{{"-vv", "status"}, {"-v", "-v", "-v", "status"},
                                                           {"--depends-on", "r1", "--depends-on", "r2", "status"},
                                                           {"quillary-tool"}, {"--verbose", "status", "-v"}})
        EXPECT_EQ(run(args).code, 1);
    auto json = run({"tab", "list", "--json"});
    EXPECT_EQ(json.err, "");
    auto j = nlohmann::json::parse(json.out);
    EXPECT_EQ(j["code"], "unsupported");
    EXPECT_EQ(j["message"], "`tolva tab list` is not available yet in this build");
    EXPECT_EQ(j["exit_code"], 1);
    EXPECT_FALSE(j.contains("data"));

    auto restart = run({"daemon", "restart", "--mode", "server"});
    EXPECT_EQ(restart.code, 2);
    EXPECT_EQ(restart.err, "error: server mode requires --public-url\nhint: is the daemon running? try `tolva daemon start` or `tolva status`\n");
    auto restart_json = run({"--json", "daemon", "restart", "--mode", "local", "--listen", "127.0.0.1"});
    EXPECT_EQ(restart_json.code, 2);
    auto rj = nlohmann::json::parse(restart_json.out);
    EXPECT_TRUE(rj["code"].is_null());
    EXPECT_EQ(rj["message"], "remote endpoint flags require --mode server");
    EXPECT_EQ(rj["exit_code"], 2);

    auto logs = run({"logs", "--lines", "0010"});
    EXPECT_EQ(logs.code, 0);
    EXPECT_EQ(logs.out, "");
    EXPECT_EQ(logs.err, "no log files in " + (home_ / "tolva").string() + "\n");
}

TEST_F(CliCases, ActionGrammar) {
    // Command lines that parse reach the command, which this build answers as not available.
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
             {"extract", "table"},
             {"--json", "click", "--session", "s", "@e3", "--expect", R"([{"target":"@e3","field":"exists","equals":true}])"},
         }) {
        auto o = run(args);
        std::string shown;
        for (const auto& a : args) shown += a + " ";
        EXPECT_EQ(o.code, 1) << shown;
        EXPECT_TRUE(o.err.find("is not available yet") != std::string::npos || o.out.find("is not available yet") != std::string::npos)
            << shown << o.err << o.out;
    }
    std::vector<TextCase> cases = {
        {{"click", "--session", "s", "--tab-id", "-1"}, "error: a value is required for '--tab-id <TAB_ID>' but none was supplied\n\n  tip: to pass '-1' as the value, use '--tab-id=-1'\n\nUsage: tolva click [OPTIONS] --session <SESSION> [TARGET]\n" + more, 1},
        {{"click", "--session", "s", "--tab-id", "0x10"}, "error: invalid value '0x10' for '--tab-id <TAB_ID>': invalid digit found in string\n\nUsage: tolva click [OPTIONS] --session <SESSION> [TARGET]\n" + more, 1},
        {{"click", "@e3"}, "error: the following required arguments were not provided:\n  --session <SESSION>\n\nUsage: tolva click [OPTIONS] --session <SESSION> [TARGET]\n" + more, 1},
        {{"extract", "csv"}, "error: invalid value 'csv' for '[ACTION]'\n  [possible values: discover, table, list]\n\nUsage: tolva extract [OPTIONS] [ACTION]\n" + more, 1},
        {{"extract", "--format", "CSV"}, "error: invalid value 'CSV' for '--format <OUTPUT_FORMAT>'\n  [possible values: json, csv]\n\nUsage: tolva extract [OPTIONS] [ACTION]\n" + more, 1},
        {{"drag", "@e1", "--session", "s", "--dx", "-5", "--to", "@e2"}, "error: the argument '--to <TO>' cannot be used with '--dx <DX>'\n\nUsage: tolva drag [OPTIONS] --session <SESSION> <SOURCE>\n" + more, 1},
        {{"drag", "@e1", "--session", "s"}, "error: the following required arguments were not provided:\n  --to <TO>\n\nUsage: tolva drag [OPTIONS] --session <SESSION> <SOURCE>\n" + more, 1},
        {{"drag", "@e1", "--session", "s", "--to", "x", "--hold", "00"}, "error: invalid value '00' for '--hold <HOLD>': invalid timeout '00': must be greater than zero\n\nUsage: tolva drag [OPTIONS] --session <SESSION> <SOURCE>\n" + more, 1},
        {{"wheel", "--session", "s", "--delta-x", "inf"}, "error: invalid value 'inf' for '--delta-x <DELTA_X>': wheel deltas must be finite numbers\n\nUsage: tolva wheel [OPTIONS] --session <SESSION> [TARGET]\n" + more, 1},
        {{"click", "--session", "s", "--timeout", "0"}, "error: invalid value '0' for '--timeout <TIMEOUT>': invalid timeout '0': must be greater than zero\n\nUsage: tolva click [OPTIONS] --session <SESSION> [TARGET]\n" + more, 1},
        {{"navigate", "https://example.org/", "back"}, "error: unexpected argument 'back' found\n\nUsage: tolva navigate [OPTIONS] [URL] [COMMAND]\n" + more, 1},
        {{"tab", "list", "--tab-id", "1"}, "error: unexpected argument '--tab-id' found\n\n  tip: " + misplaced_tip + "\n\nUsage: tolva tab list [OPTIONS]\n" + more, 1},
        {{"select", "--session", "s", "--session", "t"}, "error: the argument '--session <SESSION>' cannot be used multiple times\n\nUsage: tolva select [OPTIONS] --session <SESSION> [TARGET]\n" + more, 1},
    };
    for (const auto& c : cases) {
        auto o = run(c.args);
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        EXPECT_EQ(o.err, c.err) << shown;
        EXPECT_EQ(o.code, c.code) << shown;
    }
}
