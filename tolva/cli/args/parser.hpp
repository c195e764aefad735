#pragma once
// tolva's declarative command-line parser: commands, their arguments and relations are data; one
// parse walks the words once and either fills `Matches` or returns one structured `ParseError`.
//
// The grammar it reads:
// - long options as `--opt value` or `--opt=value`; flags take no value (`--json=false` is refused);
// - short options `-h`, `-V` (root only), counted flags in clusters (`-vv`), `-n 5`, `-n5`;
// - a word that starts with "-" is never an option's value unless the option allows negative numbers
//   and the word is one (`--delta-y -120`); elsewhere the value must be attached (`--tab-id=-1`);
// - only arguments declared as repeatable may occur twice;
// - `--` ends the options: every later word is a positional value;
// - global options (declared on the root) are accepted before or after sub-command names;
// - numbers are decimal only, with an optional "+"; leading zeros never mean octal.

#include <any>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolva::cli::args {

// A converter turns the option's text, exactly as written, into the stored value or a reason.
using Converted = std::expected<std::any, std::string>;
using Converter = std::function<Converted(std::string_view)>;

enum class Action : std::uint8_t {
    SetTrue,  // a flag: present once means true
    Count,    // a counted flag: every occurrence adds one (`-vv`)
    Set,      // takes one value
    Append,   // takes one value per occurrence and may repeat
};

struct Arg {
    std::string id;
    std::string long_name;  // without the leading "--"; empty for positionals and short-only args
    char short_name = 0;
    std::vector<std::string> visible_aliases;  // further long names, shown in help
    std::vector<std::string> hidden_aliases;   // further long names, accepted but never shown
    std::string value_name;
    std::string help;
    // Shown instead of `help` by the long help (`--help`, `help <command>`), when it differs.
    std::string long_help;
    // One help text per possible value, in the same order; the long help lists them.
    std::vector<std::string> possible_value_helps;
    Action action = Action::Set;
    bool positional = false;
    bool trailing = false;  // a positional that takes every remaining value
    bool global = false;
    bool required = false;
    bool hidden = false;
    bool allow_negative_numbers = false;
    bool raw_bytes = false;  // a path: any bytes, no UTF-8 check
    std::optional<std::string> default_value;
    std::vector<std::string> possible_values;  // an enumeration, matched exactly, in this order
    Converter converter;
    std::vector<std::string> requires_ids;
    std::vector<std::string> conflicts_ids;
    std::vector<std::string> required_unless_ids;

    // Builders.
    static Arg flag(std::string id, std::string long_name, std::string help = {});
    static Arg count(std::string id, std::string long_name, char short_name, std::string help = {});
    static Arg option(std::string id, std::string long_name, std::string value_name, std::string help = {});
    static Arg positional_arg(std::string id, std::string value_name, std::string help = {});

    // On a temporary the setters below move it along, so a chain ending in `Command::arg`
    // copies nothing.
    Arg& short_(char c) & { short_name = c; return *this; }
    Arg&& short_(char c) && { return std::move(short_(c)); }
    Arg& alias(std::string name) & { visible_aliases.push_back(std::move(name)); return *this; }
    Arg&& alias(std::string name) && { return std::move(alias(std::move(name))); }
    Arg& hidden_alias(std::string name) & { hidden_aliases.push_back(std::move(name)); return *this; }
    Arg&& hidden_alias(std::string name) && { return std::move(hidden_alias(std::move(name))); }
    Arg& repeatable() & { action = Action::Append; return *this; }
    Arg&& repeatable() && { return std::move(repeatable()); }
    Arg& make_global() & { global = true; return *this; }
    Arg&& make_global() && { return std::move(make_global()); }
    Arg& make_required() & { required = true; return *this; }
    Arg&& make_required() && { return std::move(make_required()); }
    Arg& make_hidden() & { hidden = true; return *this; }
    Arg&& make_hidden() && { return std::move(make_hidden()); }
    Arg& negative_numbers() & { allow_negative_numbers = true; return *this; }
    Arg&& negative_numbers() && { return std::move(negative_numbers()); }
    Arg& path() & { raw_bytes = true; return *this; }
    Arg&& path() && { return std::move(path()); }
    Arg& take_rest() & { trailing = true; action = Action::Append; return *this; }
    Arg&& take_rest() && { return std::move(take_rest()); }
    Arg& default_text(std::string text) & { default_value = std::move(text); return *this; }
    Arg&& default_text(std::string text) && { return std::move(default_text(std::move(text))); }
    Arg& values(std::vector<std::string> words) & { possible_values = std::move(words); return *this; }
    Arg&& values(std::vector<std::string> words) && { return std::move(values(std::move(words))); }
    Arg& value_helps(std::vector<std::string> texts) & { possible_value_helps = std::move(texts); return *this; }
    Arg&& value_helps(std::vector<std::string> texts) && { return std::move(value_helps(std::move(texts))); }
    Arg& long_help_text(std::string text) & { long_help = std::move(text); return *this; }
    Arg&& long_help_text(std::string text) && { return std::move(long_help_text(std::move(text))); }
    Arg& convert(Converter c) & { converter = std::move(c); return *this; }
    Arg&& convert(Converter c) && { return std::move(convert(std::move(c))); }
    Arg& requires_arg(std::string id) & { requires_ids.push_back(std::move(id)); return *this; }
    Arg&& requires_arg(std::string id) && { return std::move(requires_arg(std::move(id))); }
    Arg& conflicts_with(std::string id) & { conflicts_ids.push_back(std::move(id)); return *this; }
    Arg&& conflicts_with(std::string id) && { return std::move(conflicts_with(std::move(id))); }
    Arg& required_unless(std::string id) & { required_unless_ids.push_back(std::move(id)); return *this; }
    Arg&& required_unless(std::string id) && { return std::move(required_unless(std::move(id))); }

    bool takes_value() const { return action == Action::Set || action == Action::Append; }
    bool may_repeat() const { return action == Action::Count || action == Action::Append; }
    // How the argument is named in messages: "--lines <LINES>", "--json", "-v", "<DEVICE_ID>".
    std::string display() const;
};

struct Command {
    std::string name;
    std::string about;
    std::string version;  // root only: enables -V/--version
    std::vector<std::string> aliases;
    std::vector<std::string> hidden_aliases;
    bool hidden = false;
    bool subcommand_required = false;
    bool help_when_empty = false;               // nothing after the command shows its help (as an error)
    bool args_conflict_with_subcommands = false;  // a sub-command is only the first word
    std::vector<Arg> args;
    std::vector<Command> subcommands;

    Command() = default;
    Command(std::string n, std::string a = {}) : name(std::move(n)), about(std::move(a)) {}
    Command& arg(Arg a);
    Command& subcommand(Command c);
    const Command* find_subcommand(std::string_view name) const;  // by name or alias
    const Arg* find_long(std::string_view name) const;
    const Arg* find_short(char c) const;
    const Arg* find_id(std::string_view id) const;
};

struct Occurrence {
    std::string raw;
    std::any value;
};

struct ArgMatch {
    std::vector<Occurrence> values;
    std::size_t count = 0;  // occurrences on the command line (0 when only the default applies)
};

struct Matches {
    std::string name;
    std::map<std::string, ArgMatch, std::less<>> args;
    std::shared_ptr<Matches> sub;

    bool present(std::string_view id) const;     // given on the command line
    bool has_value(std::string_view id) const;   // given, or filled from a default
    std::size_t occurrences(std::string_view id) const;
    bool flag(std::string_view id) const { return present(id); }
    const std::string* raw(std::string_view id) const;
    template <class T>
    std::optional<T> get(std::string_view id) const {
        auto it = args.find(id);
        if (it == args.end() || it->second.values.empty()) return std::nullopt;
        if (const T* v = std::any_cast<T>(&it->second.values.front().value)) return *v;
        return std::nullopt;
    }
    template <class T>
    std::vector<T> get_all(std::string_view id) const {
        std::vector<T> out;
        auto it = args.find(id);
        if (it == args.end()) return out;
        for (const auto& o : it->second.values)
            if (const T* v = std::any_cast<T>(&o.value)) out.push_back(*v);
        return out;
    }
    // The chain of chosen sub-command names below this level.
    std::vector<std::string> chain() const;
    const Matches& deepest() const;
};

enum class ErrorKind : std::uint8_t {
    DisplayHelp,
    DisplayVersion,
    DisplayHelpOnMissingArgumentOrSubcommand,
    UnknownArgument,
    InvalidSubcommand,
    InvalidValue,       // not one of the possible values, or a value where none may stand
    ValueValidation,    // a converter refused the value
    EmptyValue,         // an option without its value
    MissingRequiredArgument,
    MissingSubcommand,
    ArgumentConflict,
    InvalidUtf8,
};

struct ParseError {
    ErrorKind kind = ErrorKind::UnknownArgument;
    // The first paragraph of the message, without "error: " (may span lines).
    std::string message;
    // Further paragraphs before the usage (tips).
    std::vector<std::string> tips;
    // The offending argument without any "=value", when there is one.
    std::optional<std::string> argument;
    // The similar argument, sub-command or value offered as "did you mean".
    std::optional<std::string> suggestion;
    // "Usage: …" text of the deepest sub-command reached; empty for help and version.
    std::string usage;
    // For help and version: the text to print on standard output (or on standard error when the
    // help is shown because the command line held nothing).
    std::string output;

    bool is_help_or_version() const { return kind == ErrorKind::DisplayHelp || kind == ErrorKind::DisplayVersion; }
    // The whole plain text as printed: "error: …", tips, usage and the closing advice; or the help.
    std::string render() const;
};

struct ParseOptions {
    // The name shown in usage lines; the root command's own name when empty.
    std::string bin_name;
};

// Parses `words` (the program path not included) against `root`.
std::expected<Matches, ParseError> parse(const Command& root, const std::vector<std::string>& words,
                                         const ParseOptions& options = {});

// Walks `words` like `parse` but ignores every error; returns the sub-command names matched, in
// order. Used to find the command a misplaced option was typed under.
std::vector<std::string> partial_chain(const Command& root, const std::vector<std::string>& words);

// The help text of the command reached through `path` (names below the root); `long_form` is the
// text of `--help`, which differs from the one of `-h` only where an argument has a long help.
std::string help_text(const Command& root, const std::vector<std::string>& path, const std::string& bin_name,
                      bool long_form = false);
// "Usage: tolva daemon revoke [OPTIONS] [DEVICE_ID]".
std::string usage_text(const Command& root, const std::vector<std::string>& path, const std::string& bin_name);

// Decimal unsigned integer: an optional "+", then digits only; leading zeros are plain digits.
// Reasons: "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type".
std::expected<std::uint64_t, std::string> parse_u64(std::string_view text);
// Decimal signed integer with an optional sign.
std::expected<std::int64_t, std::string> parse_i64(std::string_view text);

// Converters for the common value kinds.
Converter u64_in(std::uint64_t min, std::uint64_t max);
Converter i64_in(std::int64_t min, std::int64_t max);
Converter text_value();      // stores std::string
Converter bool_value();      // "true" | "false", stores bool

std::string lossy_utf8(std::string_view text);
// Similarity used for suggestions (Jaro), 0..1.
double similarity(std::string_view a, std::string_view b);

}  // namespace tolva::cli::args
