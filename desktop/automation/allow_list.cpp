/*
 * Decides whether one argument list may go to tolva for a remote task, and rewrites the parts that
 * may not stay as sent. check_argv drives the rest: canonical_command finds the command, options
 * maps each option name to its value and position, and positional_indices collects the words
 * neither of them consumed. Positions refer to the caller's list, which lets the export step
 * replace words in a copy of it. The split into words and values has to match tolva's own, because
 * the checks look at the map while the words themselves are what is handed on. The first failed
 * check ends the call with an error, and nothing is kept between calls.
 */
#include "desktop/automation/allow_list.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include "desktop/automation/runner.hpp"
#include "desktop/automation/sessions.hpp"
#include "desktop/library/text.hpp"

// POSIX leaves this declaration to the program. fits_exec_limits walks it because the environment
// shares the ARG_MAX budget with the arguments.
extern char** environ;

namespace desktop::automation::agent {

namespace {

SkillError invalid(std::string message) { return SkillError::make("INVALID_BROWSER_COMMAND", std::move(message)); }

constexpr std::array<std::string_view, 5> kGlobalFlags = {"-v", "-vv", "--json", "--quiet", "--verbose"};
// Each of these consumes the following word unless written with "=", so skip_globals must step
// over two words or it would take the value for the command.
constexpr std::array<std::string_view, 4> kGlobalValues = {"--expect", "--context", "--depends-on", "--observation"};
// Words that are only half a command: the next non-global word completes them, as "tab" and "list"
// become "tab.list".
constexpr std::array<std::string_view, 5> kGroups = {"tab", "window", "dialog", "session", "operation"};

// Long options that never take a following word. tolva gives one of these names, for one
// command, to an option that does take one (`hover --settle <SETTLE>`); that command is named
// beside it, so the list reads every argument list the way tolva will.
struct FlagOption {
    std::string_view name;
    std::string_view takes_value_in = {};
};
// A long option missing from this table counts as taking a value. A new tolva flag therefore has
// to be added here, or options would swallow the word after it and hide that word from the
// positional checks.
constexpr std::array<FlagOption, 26> kFlagOptions = {{
    {"--json"},      {"--help"},     {"--hard"},      {"--quiet"},          {"--focus"},         {"--touch"},
    {"--verbose"},   {"--version"},  {"--prepare"},   {"--claim"},          {"--no-focus"},      {"--no-clear"},
    {"--no-touch"},  {"--csv-safe"}, {"--mobile"},    {"--settle", "hover"}, {"--cancel"},       {"--full-page"},
    {"--no-active"}, {"--no-mobile"}, {"--overwrite"}, {"--incognito"},     {"--off"},           {"--debug-surfaces"},
    {"--include-stack"}, {"--probe-hover"}}};

// Entries are canonical names, so a subcommand is listed with its dot. The bare group names are
// here because canonical_command returns them for help requests such as "tab --help".
constexpr std::array<std::string_view, 56> kRemoteCommands = {
    "--version",        "--help",           "browsers",       "status",          "session.list",   "session.start",
    "session.stop",     "session.request",  "navigate",       "navigate-back",   "navigate-forward", "reload",
    "observe",          "snapshot",         "click",          "hover",           "wheel",          "drag",
    "step",             "view",             "scroll-to",      "focus",           "blur",           "fill",
    "press",            "select",           "download",       "screenshot",      "get-html",       "evaluate",
    "console",          "network",          "emulate",        "wait-for-navigation", "wait-for-element", "wait-ms",
    "request-help",     "cooperate",        "dialog",         "operation",       "dialog.status",  "dialog.accept",
    "dialog.dismiss",   "operation.await",  "operation.cancel", "session",       "tab",            "window",
    "tab.list",         "tab.create",       "tab.select",     "tab.close",       "tab.borrow",     "tab.return",
    "window.resize",    "extract"};

// Compared with parsed option names, so "--file x" and "--file=x" are both caught. Asking for help
// does not lift this ban.
constexpr std::array<std::string_view, 9> kForbidden = {"--all",    "--request-id",  "--resume-session",
                                                        "--file",   "--fields",      "--fields-file",
                                                        "--output", "--no-confirm",  "--unattended"};

// Commands that skip the ownership test in check_argv. Outside a help request they must not carry
// "--session" at all.
constexpr std::array<std::string_view, 9> kNoSession = {"--version",    "--help",        "browsers",
                                                        "status",       "session.list",  "session.start",
                                                        "session.request", "view",       "wait-ms"};

template <std::size_t N>
bool in(const std::array<std::string_view, N>& list, std::string_view word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

// Without "=", find returns npos and substr yields the whole word; "--expect=3" yields "--expect".
// The result is a view into the argument and lives no longer than it.
std::string_view name_of(std::string_view word) { return word.substr(0, word.find('=')); }

// The last component of a path that is a real name: root, "." and ".." never name a file.
std::optional<std::string> last_component(const std::string& value) {
    std::filesystem::path p(value);
    std::optional<std::string> last;
    // Skipped parts do not reset the name found so far: "shots/a.png" gives "a.png", "shots/" and
    // "shots/.." both give "shots", and "/" gives nothing.
    for (const auto& part : p) {
        auto s = part.string();
        if (s.empty() || s == "/" || s == "." || s == "..") continue;
        last = s;
    }
    return last;
}

}  // namespace

bool is_remote_command(std::string_view command) { return in(kRemoteCommands, command); }

std::span<const std::string_view> remote_commands() { return kRemoteCommands; }

bool takes_value(std::string_view command, std::string_view option) {
    if (!option.starts_with("--")) return false;
    // The emptiness test matters when options passes an empty command: without it, an empty
    // takes_value_in would equal that command and every plain flag would claim the next word.
    // "--settle" is true for "hover" and false for other commands.
    for (const auto& f : kFlagOptions)
        if (f.name == option) return !f.takes_value_in.empty() && f.takes_value_in == command;
    return true;
}

bool asks_help(const std::vector<std::string>& argv, const OptionMap& map) {
    if (map.contains("-h")) return true;
    // Only tolva's bare flag: "--help=1" is no help request to tolva, which refuses it.
    auto it = map.find("--help");
    // The map files "--help" and "--help=1" under the same key, so the original word has to be
    // looked up through its index to tell them apart.
    return it != map.end() && it->second.index < argv.size() && argv[it->second.index] == "--help";
}

bool fits_exec_limits(const std::vector<std::string>& argv, std::size_t extra_bytes) {
    // MAX_ARG_STRLEN counts the terminating zero byte.
    const std::size_t word_limit = 32 * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // sysconf gives -1 when there is no fixed limit, which the final test accepts as unlimited.
    long arg_max = ::sysconf(_SC_ARG_MAX);
    std::size_t total = extra_bytes;
    for (const auto& w : argv) {
        // With 4096-byte pages the limit is 131072, so a word of 131071 bytes passes and one of
        // 131072 does not.
        if (w.size() + 1 > word_limit) return false;
        // Each word costs its bytes, a terminating zero and a pointer: "abc" costs 12 bytes where
        // pointers take 8.
        total += w.size() + 1 + sizeof(char*);
    }
    for (char** e = environ; e && *e; ++e) total += std::char_traits<char>::length(*e) + 1 + sizeof(char*);
    return arg_max <= 0 || total <= static_cast<std::size_t>(arg_max);
}

// Returns the index of the first word that is not a global option or its value, which may be
// argv.size(). From 0, {"--json", "--expect", "x", "tab"} gives 3.
std::expected<std::size_t, SkillError> skip_globals(const std::vector<std::string>& argv, std::size_t start) {
    std::size_t i = start;
    while (i < argv.size()) {
        std::string_view name = name_of(argv[i]);
        if (in(kGlobalFlags, name)) {
            ++i;
        } else if (in(kGlobalValues, name)) {
            if (argv[i].find('=') != std::string::npos) {
                ++i;
            } else {
                if (i + 1 >= argv.size()) return std::unexpected(invalid("Missing global option value."));
                i += 2;
            }
        } else {
            break;
        }
    }
    return i;
}

std::expected<std::pair<std::string, std::size_t>, SkillError> canonical_command(const std::vector<std::string>& argv) {
    auto i = skip_globals(argv, 0);
    if (!i) return std::unexpected(i.error());
    if (*i >= argv.size()) return std::unexpected(invalid("Missing tolva command."));
    const std::string& word = argv[*i];
    // Globals may also stand between a group and its subcommand: {"--json", "tab", "-v", "list"}
    // has i = 1 and j = 3 and returns "tab.list" with 4. A global lacking its value is an error
    // here even after a plain command.
    auto j = skip_globals(argv, *i + 1);
    if (!j) return std::unexpected(j.error());
    // Returns the index after the command word, not j, so globals behind it still count as
    // following words. check_argv relies on this to refuse "--version --json".
    if (!in(kGroups, word)) return std::pair{word, *i + 1};
    if (*j >= argv.size()) return std::unexpected(invalid("Missing tolva subcommand."));
    if (argv[*j] == "-h" || argv[*j] == "--help") return std::pair{word, *i + 1};
    return std::pair{word + "." + argv[*j], *j + 1};
}

std::expected<OptionMap, SkillError> options(const std::vector<std::string>& argv, std::size_t start) {
    OptionMap map;
    // Whether an option takes the next word can depend on the command; without one, none does.
    auto canon = canonical_command(argv);
    const std::string command = canon ? canon->first : std::string();
    auto insert = [&](std::string name, ParsedOption option) -> std::expected<void, SkillError> {
        auto [it, fresh] = map.insert_or_assign(name, std::move(option));
        // Three options may repeat, and the map then holds the last occurrence. Any other repeat
        // is refused, since a second "--session" would leave the checks judging one value while
        // the list carries two.
        if (!fresh && name != "--verbose" && name != "--depends-on" && name != "--match-text")
            return std::unexpected(invalid("Duplicate browser option."));
        return {};
    };
    for (std::size_t i = start; i < argv.size();) {
        const std::string& w = argv[i];
        if (w.empty() || w[0] != '-') {
            ++i;
            continue;
        }
        if (w == "--") return std::unexpected(invalid("Use explicit option values; option terminators are not supported."));
        if (w == "-h" || w == "-v" || w == "-vv") {
            // Stored directly rather than through insert, so repeating a short flag is no error.
            map.insert_or_assign(w, ParsedOption{std::nullopt, i, ""});
            ++i;
            continue;
        }
        if (w.size() < 2 || w[1] != '-') return std::unexpected(invalid("Use documented long options."));
        // Splits at the first "=", so "--a=b=c" has the value "b=c". value_index stays empty,
        // which later tells check_argv that the name and value share one word.
        if (auto eq = w.find('='); eq != std::string::npos) {
            if (auto r = insert(w.substr(0, eq), ParsedOption{std::nullopt, i, w.substr(eq + 1)}); !r) return std::unexpected(r.error());
            ++i;
            continue;
        }
        if (!takes_value(command, w)) {
            if (auto r = insert(w, ParsedOption{std::nullopt, i, ""}); !r) return std::unexpected(r.error());
            ++i;
            continue;
        }
        if (i + 1 >= argv.size()) return std::unexpected(invalid("Missing option value."));
        const std::string& next = argv[i + 1];
        // A single leading dash is still accepted as a value: "--x -5" stores "-5", while "--x
        // --y" is refused as ambiguous.
        if (next.size() >= 2 && next.starts_with("--"))
            return std::unexpected(invalid("Use --option=value for values beginning with --."));
        if (auto r = insert(w, ParsedOption{i + 1, i, next}); !r) return std::unexpected(r.error());
        i += 2;
    }
    return map;
}

std::vector<std::size_t> positional_indices(const std::vector<std::string>& argv, std::size_t next, const OptionMap& map) {
    std::vector<bool> taken(argv.size(), false);
    // Values written as separate words look just like positionals, so they are marked through the
    // map. The map must come from the same argv, or the indices would point at other words.
    for (const auto& [name, o] : map) {
        if (o.index < taken.size()) taken[o.index] = true;
        if (o.value_index && *o.value_index < taken.size()) taken[*o.value_index] = true;
    }
    std::vector<std::size_t> out;
    for (std::size_t i = next; i < argv.size(); ++i)
        if ((argv[i].empty() || argv[i][0] != '-') && !taken[i]) out.push_back(i);
    return out;
}

bool invalid_session_name(std::string_view name) {
    return library::text::is_blank(name) || name.size() > 256 || has_control_char(name);
}

std::expected<Checked, SkillError> check_argv(const std::vector<std::string>& argv, const OwnsSession& owns_session,
                                              std::string_view browser_id, const std::string& export_dir) {
    // 1. Limits, including what execve itself would refuse, so nothing runs that cannot start.
    {
        std::size_t total = 0;
        bool zero = false;
        for (const auto& w : argv) {
            total += w.size();
            // execve takes zero-terminated strings, so a word with an embedded zero would be cut
            // short and differ from the text checked here.
            zero = zero || w.find('\0') != std::string::npos;
        }
        if (argv.size() > kMaxArgs || total > kMaxArgBytes || zero || !fits_exec_limits(argv))
            return std::unexpected(invalid("Browser arguments are too large or invalid."));
    }
    // 2-3.
    auto canon = canonical_command(argv);
    if (!canon) return std::unexpected(canon.error());
    auto [command, next] = std::move(*canon);
    // Nothing may follow a version request: tolva answers it and ignores every later word, which
    // would otherwise pass unchecked.
    if (!is_remote_command(command) || (command == "--version" && next != argv.size()))
        return std::unexpected(SkillError::make("COMMAND_NOT_AVAILABLE", "This command is not available to remote tasks."));
    // 4.
    auto parsed = options(argv, 0);
    // Parsing starts at 0 so that globals placed before the command are in the map too.
    if (!parsed) return std::unexpected(parsed.error());
    const OptionMap& map = *parsed;
    auto has = [&](std::string_view n) { return map.contains(std::string(n)); };
    // 5.
    bool help = asks_help(argv, map) || command == "--help";
    if (!help) {
        if (in(kGroups, command)) return std::unexpected(invalid("Specify a supported browser subcommand."));
        if (command == "session.start") {
            if (auto it = map.find("--name"); it != map.end() && invalid_session_name(it->second.value))
                return std::unexpected(
                    invalid("Session names must be nonempty, at most 256 bytes, and contain no control characters."));
        }
    }
    // 6-7.
    for (auto f : kForbidden)
        if (has(f)) return std::unexpected(invalid("This option is not available to remote tasks."));
    // Naming the current browser is allowed, and so is leaving the option out.
    if (auto it = map.find("--browser"); it != map.end() && it->second.value != browser_id)
        return std::unexpected(invalid("Cannot select another browser."));
    // 8-9.
    Checked out;
    out.command = command;
    out.help = help;
    if (auto it = map.find("--session"); it != map.end()) out.session = it->second.value;
    auto positional = positional_indices(argv, next, map);
    // 10.
    if (has("--save-full") || has("--baseline")) {
        bool ok = command == "step" || (command == "cooperate" && positional.size() == 1 && argv[positional[0]] == "sync");
        if (!ok) return std::unexpected(invalid("Observation files require step or cooperate sync."));
    }
    // 11.
    if (command == "view" && !help && positional.size() != 1)
        return std::unexpected(invalid("View requires one saved observation file."));
    if (command == "session.stop") {
        for (const auto& w : argv)
            if (w.starts_with("--") && w.find('=') != std::string::npos)
                return std::unexpected(invalid("Use session stop with options that do not take values."));
    }
    if (command == "session.stop" || command == "session.request") {
        static constexpr std::array<std::string_view, 7> base = {"-h", "-v", "-vv", "--json", "--help", "--quiet", "--verbose"};
        static constexpr std::array<std::string_view, 3> request_extra = {"--prepare", "--claim", "--cancel"};
        // The only accepted form is one positional ID plus the listed flags. A "--session" option
        // breaks it, so the ID cannot be given twice. Help requests may deviate, and then no ID is
        // taken from the positionals.
        bool shape = positional.size() == 1;
        for (const auto& [name, o] : map)
            shape = shape && (in(base, name) || (command == "session.request" && in(request_extra, name)));
        if (!shape) {
            if (!help) return std::unexpected(invalid("Use one owned session or request by its positional ID."));
        } else if (command == "session.stop") {
            // Placed in out.session so that the ownership test below covers the session being
            // stopped.
            out.session = argv[positional[0]];
        } else {
            out.request = argv[positional[0]];
        }
    }
    // 12.
    if (in(kNoSession, command)) {
        if (out.session && !help) return std::unexpected(invalid("Unexpected session option."));
    } else if (!help) {
        // An empty owns_session counts as not owned, which also avoids the exception that calling
        // an empty std::function throws.
        if (!out.session || !owns_session || !owns_session(command, *out.session))
            return std::unexpected(SkillError::make("CALL_OWNER_MISMATCH", "Use a session created by this task and run."));
    }
    // 13-14.
    out.argv = argv;
    // Appended at the end, so the indices held in the map still fit out.argv.
    if (!help && command == "tab.list" && !has("--scope")) out.argv.emplace_back("--scope=agent");
    // 15.
    auto out_opt = map.find("--out");
    bool exporting = command == "download" || command == "screenshot" || command == "operation.await";
    if (out_opt != map.end() && !exporting)
        return std::unexpected(invalid("File exports are limited to downloads and screenshots."));
    // 16-17.
    if (!help && (command == "download" || command == "screenshot" || (command == "operation.await" && out_opt != map.end()))) {
        std::optional<std::string> name;
        if (out_opt != map.end()) {
            // Only the file name survives: with export_dir "/tmp/e", "../x/a.png" becomes
            // "/tmp/e/a.png". A name that is missing, not UTF-8 or over 128 bytes falls back to
            // the default below.
            if (auto last = last_component(out_opt->second.value);
                last && valid_utf8(*last) && !last->empty() && last->size() <= 128)
                name = *last;
        }
        if (!name) name = command == "screenshot" ? "screenshot.png" : "download";
        std::string dest = utf8_lossy((std::filesystem::path(export_dir) / *name).string());
        // Downloads and screenshots get a destination even when none was sent. Otherwise the sent
        // one is overwritten in place, as the separate value word or as the whole "--out=" word,
        // so the original path does not remain in that option.
        if (out_opt == map.end()) {
            out.argv.push_back("--out=" + dest);
        } else if (out_opt->second.value_index) {
            out.argv[*out_opt->second.value_index] = dest;
        } else {
            out.argv[out_opt->second.index] = "--out=" + dest;
        }
        out.export_path = dest;
    }
    return out;
}

}  // namespace desktop::automation::agent
