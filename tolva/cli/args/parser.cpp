/*
 * Turns a tree of declared commands and arguments, plus a list of words, into a tree of matches or
 * an error. The words are walked left to right: naming a subcommand pushes a level, and other
 * words are recorded through the checks and converter of the argument they belong to. When the
 * words run out, the levels are validated from the deepest up, and defaults are filled in at that
 * point. Requests for help or the version leave by the same error path as failures, so a caller
 * has to look at the error kind. Values of global arguments live in the root's matches, wherever
 * they were typed.
 */
#include "tolva/cli/args/parser.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "common/text/utf8.hpp"

namespace tolva::cli::args {

// ---------------------------------------------------------------------------------------------
// Declarations

Arg Arg::flag(std::string id, std::string long_name, std::string help) {
    Arg a;
    a.id = std::move(id);
    a.long_name = std::move(long_name);
    a.help = std::move(help);
    a.action = Action::SetTrue;
    return a;
}

// Starts as a flag and swaps the action, so it takes no value but tallies how often it was given;
// the parser stops that tally at 255.
Arg Arg::count(std::string id, std::string long_name, char short_name, std::string help) {
    Arg a = flag(std::move(id), std::move(long_name), std::move(help));
    a.short_name = short_name;
    a.action = Action::Count;
    return a;
}

Arg Arg::option(std::string id, std::string long_name, std::string value_name, std::string help) {
    Arg a;
    a.id = std::move(id);
    a.long_name = std::move(long_name);
    a.value_name = std::move(value_name);
    a.help = std::move(help);
    a.action = Action::Set;
    return a;
}

// The positional mark is what keeps it out of find_long and find_short. Positionals have no order
// field: they are filled in the order in which they were added to the command.
Arg Arg::positional_arg(std::string id, std::string value_name, std::string help) {
    Arg a;
    a.id = std::move(id);
    a.value_name = std::move(value_name);
    a.help = std::move(help);
    a.positional = true;
    return a;
}

// Gives the form used in usage lines, help and error messages. With value_name FILE, a positional
// shows as "<FILE>" when it is or may be required, as "[FILE]" otherwise, and with "..." added
// when trailing. An option shows as "--out <FILE>", and falls back to its short name only when it
// has no long one.
std::string Arg::display() const {
    if (positional) {
        std::string s = (required || !required_unless_ids.empty()) ? fmt::format("<{}>", value_name) : fmt::format("[{}]", value_name);
        if (trailing) s += "...";
        return s;
    }
    std::string s = long_name.empty() ? fmt::format("-{}", short_name) : fmt::format("--{}", long_name);
    if (takes_value()) s += fmt::format(" <{}>", value_name);
    return s;
}

// Returns the command itself so that declarations can be chained. The order of calls matters for
// positionals, since the first one added takes the first free word.
Command& Command::arg(Arg a) {
    args.push_back(std::move(a));
    return *this;
}

Command& Command::subcommand(Command c) {
    subcommands.push_back(std::move(c));
    return *this;
}

// Names and both kinds of alias are tried command by command, so an alias of an earlier command
// wins over the name of a later one. The result points into subcommands and goes stale if that
// vector changes.
const Command* Command::find_subcommand(std::string_view n) const {
    for (const auto& c : subcommands) {
        if (c.name == n) return &c;
        if (std::find(c.aliases.begin(), c.aliases.end(), n) != c.aliases.end()) return &c;
        if (std::find(c.hidden_aliases.begin(), c.hidden_aliases.end(), n) != c.hidden_aliases.end()) return &c;
    }
    return nullptr;
}

// Expects the name without its leading dashes. Hidden aliases match just as visible ones do; they
// differ in that help lists the visible ones.
const Arg* Command::find_long(std::string_view n) const {
    for (const auto& a : args) {
        if (a.positional) continue;
        // The empty check matters for a word such as "--=x", whose name part is empty: without it,
        // that word would match the first option that has no long name.
        if (!a.long_name.empty() && a.long_name == n) return &a;
        if (std::find(a.visible_aliases.begin(), a.visible_aliases.end(), n) != a.visible_aliases.end()) return &a;
        if (std::find(a.hidden_aliases.begin(), a.hidden_aliases.end(), n) != a.hidden_aliases.end()) return &a;
    }
    return nullptr;
}

const Arg* Command::find_short(char c) const {
    for (const auto& a : args)
        if (!a.positional && a.short_name == c) return &a;
    return nullptr;
}

// Looks through positionals too, unlike the two lookups above, because conflicts and requirements
// may refer to them by id.
const Arg* Command::find_id(std::string_view id) const {
    for (const auto& a : args)
        if (a.id == id) return &a;
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Matches

bool Matches::present(std::string_view id) const {
    // Goes by the count and not by the entry's existence, since a default adds an entry with a
    // value but leaves its count at zero. An argument filled from its default is therefore not
    // present, though has_value is true for it.
    auto it = args.find(id);
    return it != args.end() && it->second.count > 0;
}

bool Matches::has_value(std::string_view id) const {
    auto it = args.find(id);
    return it != args.end() && !it->second.values.empty();
}

std::size_t Matches::occurrences(std::string_view id) const {
    auto it = args.find(id);
    return it == args.end() ? 0 : it->second.count;
}

// Gives the first value's text as typed, or as declared for a default, and null when there is
// none. The pointer is good as long as these matches are left unchanged.
const std::string* Matches::raw(std::string_view id) const {
    auto it = args.find(id);
    if (it == args.end() || it->second.values.empty()) return nullptr;
    return &it->second.values.front().raw;
}

// Lists the subcommands below this node, outermost first, without the node's own name. The parser
// stores declared names, so a subcommand typed by an alias appears here under its real name.
std::vector<std::string> Matches::chain() const {
    std::vector<std::string> out;
    for (const Matches* m = sub.get(); m; m = m->sub.get()) out.push_back(m->name);
    return out;
}

const Matches& Matches::deepest() const {
    const Matches* m = this;
    while (m->sub) m = m->sub.get();
    return *m;
}

// ---------------------------------------------------------------------------------------------
// Text helpers


std::string lossy_utf8(std::string_view s) {
    // Copies valid sequences unchanged and replaces broken ones, so that any word can be put in a
    // message. The bytes 41 C3 28 come out as "A", one replacement character and "(": C3 announces
    // one more byte, but 28 is not a continuation byte, so only C3 is dropped.
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        // The number of continuation bytes the lead byte announces; 9 marks a byte that cannot
        // start a sequence.
        std::size_t n = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 9;
        if (n == 0) {
            out += s[i++];
            continue;
        }
        // The length test comes first so that a sequence cut off at the end of the text counts as
        // broken instead of being judged on fewer bytes than it announces.
        if (n != 9 && i + n < s.size() && common::text::valid_utf8(s.substr(i, n + 1))) {
            out.append(s.substr(i, n + 1));
            i += n + 1;
            continue;
        }
        // One replacement character per broken sequence: skip the continuation bytes that follow.
        out += "\xEF\xBF\xBD";
        // Moving on by at least one byte keeps the loop going even when no continuation byte
        // follows.
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    }
    return out;
}

// Jaro similarity over bytes, from 0 for nothing in common to 1 for equal texts. For "stauts" and
// "status" all six letters match and two of them are out of order, so the result is (1 + 1 + 5/6)
// / 3, about 0.94.
double similarity(std::string_view a, std::string_view b) {
    if (a.empty() && b.empty()) return 1.0;
    if (a.empty() || b.empty()) return 0.0;
    // Letters match only within this distance of each other: half the longer length, less one. Six
    // letters give 2. The check for zero keeps the unsigned subtraction from wrapping when both
    // texts have a single byte.
    std::size_t range = std::max(a.size(), b.size()) / 2;
    range = range > 0 ? range - 1 : 0;
    std::vector<bool> am(a.size()), bm(b.size());
    std::size_t matches = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        std::size_t lo = i > range ? i - range : 0;
        std::size_t hi = std::min(b.size(), i + range + 1);
        for (std::size_t j = lo; j < hi; ++j) {
            // Each byte of b can be used once, so a repeated letter in a does not match the same
            // one twice.
            if (!bm[j] && a[i] == b[j]) {
                am[i] = bm[j] = true;
                ++matches;
                break;
            }
        }
    }
    // Leaves before the division by the number of matches below.
    if (matches == 0) return 0.0;
    // Walks the matched letters of both texts side by side and counts the positions where they
    // differ. Both sides have equally many marks, so k finds one for each marked i and stays
    // inside b.
    std::size_t t = 0, k = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!am[i]) continue;
        while (!bm[k]) ++k;
        if (a[i] != b[k]) ++t;
        ++k;
    }
    double m = static_cast<double>(matches);
    return (m / a.size() + m / b.size() + (m - t / 2.0) / m) / 3.0;
}

namespace {

// Picks the candidate closest to what was typed, for the "similar ... exists" tips. The score has
// to exceed 0.7, and on a tie the earlier candidate stays, because the comparison is strict. No
// candidate that close means no tip.
std::optional<std::string> best_match(std::string_view given, const std::vector<std::string>& candidates) {
    std::optional<std::string> best;
    double best_score = 0.7;
    for (const auto& c : candidates) {
        double s = similarity(given, c);
        if (s > best_score) {
            best_score = s;
            best = c;
        }
    }
    return best;
}

}  // namespace

// Accepts decimal digits with at most one leading '+', and leading zeros are fine. A lone "+" is
// an invalid digit, while an empty text has a message of its own.
std::expected<std::uint64_t, std::string> parse_u64(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
    if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
    std::uint64_t v = 0;
    // Overflow is remembered and not returned at once, so that a bad character further on is still
    // reported as such: thirty nines followed by "x" is an invalid digit, not a number that is too
    // large.
    bool overflow = false;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
        auto d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so that v never wraps. At v = 1844674407370955161 a final 5
        // still fits and gives the maximum, 18446744073709551615, while a 6 lowers the limit to
        // ...160 and counts as overflow.
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
        else v = v * 10 + d;
    }
    if (overflow) return std::unexpected(std::string("number too large to fit in target type"));
    return v;
}

// Strips one sign, lets parse_u64 read the magnitude, and then checks it against the signed range.
std::expected<std::int64_t, std::string> parse_i64(std::string_view text) {
    if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
    bool negative = text.front() == '-';
    std::string_view rest = text;
    if (negative || text.front() == '+') rest.remove_prefix(1);
    if (rest.empty()) return std::unexpected(std::string("invalid digit found in string"));
    // parse_u64 would accept a '+' of its own, so "-+5" has to be stopped here. A second '-' needs
    // no such check, as it fails the digit test there.
    if (rest.front() == '+') return std::unexpected(std::string("invalid digit found in string"));
    auto v = parse_u64(rest);
    if (!v) {
        // Recognises overflow by the message text, so this string must stay identical to the one
        // parse_u64 returns. For a negative number the wording changes to "too small".
        if (v.error() == "number too large to fit in target type")
            return std::unexpected(std::string(negative ? "number too small to fit in target type"
                                                        : "number too large to fit in target type"));
        return std::unexpected(v.error());
    }
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!negative && *v > max) return std::unexpected(std::string("number too large to fit in target type"));
    // The negative range reaches one further than the positive: a magnitude of 9223372036854775808
    // is allowed with a minus sign only.
    if (negative && *v > max + 1) return std::unexpected(std::string("number too small to fit in target type"));
    // The magnitude of the minimum does not fit in int64_t, so that one value is returned directly
    // instead of being cast and negated.
    if (negative) return *v == max + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(*v);
    return static_cast<std::int64_t>(*v);
}

// Both bounds are inclusive. The result holds a std::uint64_t, and std::any gives it back only to
// a cast to that very type, whatever narrower type the range would fit.
Converter u64_in(std::uint64_t min, std::uint64_t max) {
    return [min, max](std::string_view t) -> Converted {
        auto v = parse_u64(t);
        if (!v) return std::unexpected(v.error());
        if (*v < min || *v > max) return std::unexpected(fmt::format("{} is not in {}..={}", *v, min, max));
        return std::any(*v);
    };
}

// The signed counterpart: the result has to be read back as std::int64_t.
Converter i64_in(std::int64_t min, std::int64_t max) {
    return [min, max](std::string_view t) -> Converted {
        auto v = parse_i64(t);
        if (!v) return std::unexpected(v.error());
        if (*v < min || *v > max) return std::unexpected(fmt::format("{} is not in {}..={}", *v, min, max));
        return std::any(*v);
    };
}

// Stores an owned std::string, not the view, so the value does not depend on the words it came
// from. An argument without a converter ends up with the same type.
Converter text_value() {
    return [](std::string_view t) -> Converted { return std::any(std::string(t)); };
}

// Only the exact lower-case words are taken; "True", "1" and "yes" are refused.
Converter bool_value() {
    return [](std::string_view t) -> Converted {
        if (t == "true") return std::any(true);
        if (t == "false") return std::any(false);
        return std::unexpected(std::string("value was not a boolean"));
    };
}

// ---------------------------------------------------------------------------------------------
// Help and usage

namespace {

constexpr std::string_view help_command_about = "Print this message or the help of the given subcommand(s)";

struct Row {
    std::string left;
    std::string right;
};

// Lines up the right-hand texts two spaces after the longest left part. The width counts bytes,
// and rows without a right-hand text count towards it too, though they themselves get no padding
// and so no trailing spaces.
void write_rows(std::string& out, const std::vector<Row>& rows) {
    std::size_t width = 0;
    for (const auto& r : rows) width = std::max(width, r.left.size());
    for (const auto& r : rows) {
        if (r.right.empty()) {
            out += fmt::format("  {}\n", r.left);
        } else {
            out += fmt::format("  {}{}  {}\n", r.left, std::string(width - r.left.size(), ' '), r.right);
        }
    }
}

std::string option_left(const Arg& a) {
    std::string s;
    if (a.short_name) s = fmt::format("-{}", a.short_name);
    // Four spaces stand in for "-x, " when there is no short name, which keeps the long names in
    // one column: "-v, --verbose" above "    --out".
    if (!a.long_name.empty()) s += (a.short_name ? ", " : "    ") + fmt::format("--{}", a.long_name);
    if (a.takes_value()) s += fmt::format(" <{}>", a.value_name);
    if (a.action == Action::Count || a.action == Action::Append) s += "...";
    return s;
}

// Joins the help text and the bracketed notes with single spaces, for example "Log level [default:
// info]". An argument without help text starts with its first note and no leading space.
std::string option_right(const Arg& a) {
    std::string s = a.help;
    auto add = [&s](const std::string& part) {
        if (!s.empty()) s += ' ';
        s += part;
    };
    if (a.default_value) add(fmt::format("[default: {}]", *a.default_value));
    if (!a.possible_values.empty()) {
        std::string list;
        for (const auto& v : a.possible_values) list += (list.empty() ? "" : ", ") + v;
        add(fmt::format("[possible values: {}]", list));
    }
    if (!a.visible_aliases.empty()) {
        std::string list;
        for (const auto& v : a.visible_aliases) list += (list.empty() ? "--" : ", --") + v;
        add(fmt::format("[aliases: {}]", list));
    }
    return s;
}

// The path from the root to the command asked for, which is the last entry. The pointers lead into
// the declaration tree, so that tree has to outlive them.
struct Resolved {
    std::vector<const Command*> chain;  // root first
};

// Follows the names downwards; aliases work, as find_subcommand does the matching. An empty path
// gives the root alone, and one unknown name gives nothing at all.
std::optional<Resolved> resolve(const Command& root, const std::vector<std::string>& path) {
    Resolved r;
    r.chain.push_back(&root);
    for (const auto& name : path) {
        const Command* c = r.chain.back()->find_subcommand(name);
        if (!c) return std::nullopt;
        r.chain.push_back(c);
    }
    return r;
}

// Builds, for example, "Usage: app add [OPTIONS] --name <NAME> <FILE>". The root's own name is
// skipped, since bin_name takes its place, and the others are printed by declared name even if an
// alias was typed. The chain must hold at least one command.
std::string usage_of(const std::vector<const Command*>& chain, const std::string& bin_name) {
    std::string s = bin_name;
    for (std::size_t i = 1; i < chain.size(); ++i) s += " " + chain[i]->name;
    const Command& c = *chain.back();
    // Printed even for a command that declares no options, because the parser accepts -h and
    // --help at every level.
    s += " [OPTIONS]";
    for (const auto& a : c.args)
        if (!a.positional && a.required && !a.hidden) s += " " + a.display();
    for (const auto& a : c.args)
        if (a.positional && !a.hidden) s += " " + a.display();
    if (!c.subcommands.empty()) s += c.subcommand_required ? " <COMMAND>" : " [COMMAND]";
    return "Usage: " + s;
}

bool has_long_help(const Arg& a) { return !a.long_help.empty() || !a.possible_value_helps.empty(); }

// The long layout: each argument's name on a line of its own, its texts indented below it, and
// a blank line between arguments.
void write_long_rows(std::string& out, const std::vector<const Arg*>& args, const std::vector<Row>& extra) {
    // Each text line is set in by ten spaces, deeper than the two before an argument's name.
    const std::string indent(10, ' ');
    bool first = true;
    auto entry = [&](const std::string& left, const std::vector<std::string>& blocks) {
        if (!first) out += "\n";
        first = false;
        out += "  " + left + "\n";
        for (std::size_t k = 0; k < blocks.size(); ++k) {
            if (k > 0) out += "\n";
            std::size_t start = 0;
            // Cuts the block at line breaks. The "<=" lets an empty piece after a final break be
            // written as a blank line, so "a\n" gives an indented "a" followed by one empty line.
            // Empty lines get no indent.
            while (start <= blocks[k].size()) {
                std::size_t end = blocks[k].find('\n', start);
                std::string line = blocks[k].substr(start, end == std::string::npos ? std::string::npos : end - start);
                out += line.empty() ? "\n" : indent + line + "\n";
                if (end == std::string::npos) break;
                start = end + 1;
            }
        }
    };
    for (const Arg* a : args) {
        std::vector<std::string> blocks;
        std::string text = a->long_help.empty() ? a->help : a->long_help;
        if (!text.empty()) blocks.push_back(text);
        std::string specs;
        if (a->default_value) specs += fmt::format("[default: {}]", *a->default_value);
        if (!a->visible_aliases.empty()) {
            std::string list;
            for (const auto& v : a->visible_aliases) list += (list.empty() ? "--" : ", --") + v;
            specs += (specs.empty() ? "" : "\n") + fmt::format("[aliases: {}]", list);
        }
        // Values that have texts of their own are listed separately further down, so the short
        // note is left out for them.
        if (!a->possible_values.empty() && a->possible_value_helps.empty()) {
            std::string list;
            for (const auto& v : a->possible_values) list += (list.empty() ? "" : ", ") + v;
            specs += (specs.empty() ? "" : "\n") + fmt::format("[possible values: {}]", list);
        }
        if (!specs.empty()) blocks.push_back(specs);
        if (!a->possible_value_helps.empty()) {
            std::size_t width = 0;
            for (const auto& v : a->possible_values) width = std::max(width, v.size());
            std::string list = "Possible values:";
            // Values and their texts are paired by position. If there are fewer texts than values,
            // the remaining values are listed by name alone.
            for (std::size_t k = 0; k < a->possible_values.size(); ++k) {
                const std::string& v = a->possible_values[k];
                std::string h = k < a->possible_value_helps.size() ? a->possible_value_helps[k] : "";
                // The padding starts after the colon so that the texts share a column: with "on"
                // and "never" the width is 5, so "on:" is followed by four spaces and "never:" by
                // one.
                list += "\n- " + v + (h.empty() ? "" : ":" + std::string(width - v.size() + 1, ' ') + h);
            }
            blocks.push_back(list);
        }
        entry(a->positional ? a->display() : option_left(*a), blocks);
    }
    for (const auto& r : extra) entry(r.left, r.right.empty() ? std::vector<std::string>{} : std::vector<std::string>{r.right});
}

// Composes the whole help page for the last command of the chain, leaving out hidden arguments and
// subcommands. The lists hold pointers into the declarations, which are not changed meanwhile.
std::string help_of(const std::vector<const Command*>& chain, const std::string& bin_name, bool long_form = false) {
    const Command& c = *chain.back();
    const Command& root = *chain.front();
    std::vector<const Arg*> positional, options;
    for (const auto& a : c.args)
        if (!a.hidden) (a.positional ? positional : options).push_back(&a);
    // Below the root, the root's global options are listed as well, since they are accepted there.
    // For the root itself they are already among its own arguments.
    if (&c != &root)
        for (const auto& a : root.args)
            if (a.global && !a.hidden) options.push_back(&a);
    // The long layout needs both a request for it and at least one listed argument with longer
    // texts. Without such an argument, --help prints the same page as -h.
    bool long_layout = false;
    if (long_form)
        for (const auto* group : {&positional, &options})
            for (const Arg* a : *group) long_layout = long_layout || has_long_help(*a);

    std::string out;
    if (!c.about.empty()) out += c.about + "\n\n";
    out += usage_of(chain, bin_name) + "\n";
    if (!c.subcommands.empty()) {
        std::vector<Row> rows;
        for (const auto& s : c.subcommands)
            if (!s.hidden) rows.push_back({s.name, s.about});
        // Listed although nobody declares it, because the parser answers "help" itself wherever a
        // command has subcommands.
        rows.push_back({"help", std::string(help_command_about)});
        out += "\nCommands:\n";
        write_rows(out, rows);
    }
    if (long_layout) {
        if (!positional.empty()) {
            out += "\nArguments:\n";
            write_long_rows(out, positional, {});
        }
        out += "\nOptions:\n";
        write_long_rows(out, options, {{"-h, --help", "Print help (see a summary with '-h')"}});
        return out;
    }
    if (!positional.empty()) {
        std::vector<Row> rows;
        for (const Arg* a : positional) rows.push_back({a->display(), option_right(*a)});
        out += "\nArguments:\n";
        write_rows(out, rows);
    }
    std::vector<Row> rows;
    for (const Arg* a : options) rows.push_back({option_left(*a), option_right(*a)});
    rows.push_back({"-h, --help", "Print help"});
    // Shown under the same condition under which the parser accepts it: at the root, and only with
    // a version text.
    if (&c == &root && !root.version.empty()) rows.push_back({"-V, --version", "Print version"});
    out += "\nOptions:\n";
    write_rows(out, rows);
    return out;
}

}  // namespace

// An unknown name in the path gives an empty string, not an error. An empty bin_name falls back to
// the root's name.
std::string help_text(const Command& root, const std::vector<std::string>& path, const std::string& bin_name,
                      bool long_form) {
    auto r = resolve(root, path);
    if (!r) return {};
    return help_of(r->chain, bin_name.empty() ? root.name : bin_name, long_form);
}

std::string usage_text(const Command& root, const std::vector<std::string>& path, const std::string& bin_name) {
    auto r = resolve(root, path);
    if (!r) return {};
    return usage_of(r->chain, bin_name.empty() ? root.name : bin_name);
}

// For the three display kinds the prepared text is returned as it is, with no "error:" in front
// and no closing hint. For the rest, the message is followed by the tips, the usage line if there
// is one, and the pointer to --help.
std::string ParseError::render() const {
    if (kind == ErrorKind::DisplayHelp || kind == ErrorKind::DisplayVersion ||
        kind == ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand)
        return output;
    std::string out = "error: " + message + "\n";
    for (const auto& t : tips) out += "\n  tip: " + t + "\n";
    if (!usage.empty()) out += "\n" + usage + "\n";
    out += "\nFor more information, try '--help'.\n";
    return out;
}

// ---------------------------------------------------------------------------------------------
// Parsing

namespace {

// Looks only at how the word begins: "-5", "-.5" and even "-1abc" pass, while "-", "-." and "-x"
// do not. Whether it really is a number is left to the converter.
bool looks_negative_number(std::string_view w) {
    if (w.size() < 2 || w[0] != '-') return false;
    char c = w[1];
    return (c >= '0' && c <= '9') || (c == '.' && w.size() > 2 && w[2] >= '0' && w[2] <= '9');
}

// One command on the way from the root to the current subcommand. own_words counts the words spent
// on this command itself, values and "--" included but not the name of a subcommand.
// next_positional is the number of the slot that the next plain word fills.
struct Level {
    const Command* cmd;
    std::shared_ptr<Matches> m;
    std::size_t own_words = 0;
    std::size_t next_positional = 0;
};

// Holds the state of a single parse. It refers to the declarations and the words without copying
// them, so both must outlive it, and run is meant to be called once, since nothing resets the
// levels or the "--" mark.
class Parser {
public:
    Parser(const Command& root, const std::vector<std::string>& words, std::string bin)
        : root_(root), words_(words), bin_(std::move(bin)) {}

    std::expected<Matches, ParseError> run();

private:
    const Command& root_;
    const std::vector<std::string>& words_;
    std::string bin_;
    // The front is the root and the back is the command now being read. run pushes the root before
    // anything else, and the helpers below rely on the list not being empty.
    std::vector<Level> levels_;
    // Set by the first "--" and kept from then on: later words are plain even if they begin with a
    // dash, and none of them can name a subcommand.
    bool options_done_ = false;

    std::vector<const Command*> chain() const {
        std::vector<const Command*> c;
        for (const auto& l : levels_) c.push_back(l.cmd);
        return c;
    }
    std::string usage() const { return usage_of(chain(), bin_); }
    // Sends a global argument's values to the root, so that the same option typed before and after
    // a subcommand meets in one entry and the check for repeats sees both.
    Matches& store_for(const Arg& a) { return a.global ? *levels_.front().m : *levels_.back().m; }

    ParseError error(ErrorKind kind, std::string message, std::optional<std::string> argument = std::nullopt) const {
        ParseError e;
        e.kind = kind;
        e.message = std::move(message);
        e.argument = std::move(argument);
        e.usage = usage();
        return e;
    }

    // Takes the chain as a parameter because "help a b" describes a command that was not entered
    // as a level.
    ParseError help_error(const std::vector<const Command*>& chain, bool long_form) const {
        ParseError e;
        e.kind = ErrorKind::DisplayHelp;
        e.output = help_of(chain, bin_, long_form);
        return e;
    }

    std::expected<void, ParseError> record(const Arg& a, std::optional<std::string_view> value, std::string_view shown);
    std::expected<void, ParseError> long_option(std::size_t& i);
    std::expected<void, ParseError> short_cluster(std::size_t& i);
    std::expected<void, ParseError> plain_word(std::size_t& i);
    std::expected<void, ParseError> help_subcommand(std::size_t i);
    std::expected<void, ParseError> validate(Level& level);
    std::expected<std::string_view, ParseError> take_value(const Arg& a, std::size_t& i);

    // The names offered when an option is mistyped. Hidden options are left out, so a tip does not
    // give them away. At the root a global option appears twice, which changes nothing, as
    // best_match keeps the first of equal scores.
    std::vector<std::string> long_candidates() const {
        std::vector<std::string> out;
        for (const auto& a : levels_.back().cmd->args)
            if (!a.positional && !a.hidden && !a.long_name.empty()) out.push_back(a.long_name);
        for (const auto& a : root_.args)
            if (a.global && !a.hidden && !a.long_name.empty()) out.push_back(a.long_name);
        out.push_back("help");
        if (levels_.back().cmd == &root_ && !root_.version.empty()) out.push_back("version");
        return out;
    }

    // The current command comes first, so its own option hides a root option of the same name.
    // Root options that are not global are not found from inside a subcommand.
    const Arg* lookup_long(std::string_view name) const {
        if (const Arg* a = levels_.back().cmd->find_long(name)) return a;
        if (const Arg* a = root_.find_long(name); a && a->global) return a;
        return nullptr;
    }
    const Arg* lookup_short(char c) const {
        if (const Arg* a = levels_.back().cmd->find_short(c)) return a;
        if (const Arg* a = root_.find_short(c); a && a->global) return a;
        return nullptr;
    }
};

std::expected<void, ParseError> Parser::record(const Arg& a, std::optional<std::string_view> value,
                                               std::string_view shown) {
    // Every given value or flag passes through here: the check for repeats first, then encoding,
    // listed values and converter. A value is stored only after all of them succeed.
    Matches& m = store_for(a);
    ArgMatch& am = m.args[a.id];
    if (am.count > 0 && !a.may_repeat())
        return std::unexpected(
            error(ErrorKind::ArgumentConflict, fmt::format("the argument '{}' cannot be used multiple times", a.display()),
                  std::string(shown)));
    if (!a.takes_value()) {
        // Reached by "--flag=x" or "-f=x"; an empty text after the '=' counts as a value too and
        // is refused as well.
        if (value)
            return std::unexpected(error(ErrorKind::InvalidValue,
                                         fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                                     lossy_utf8(*value), a.display()),
                                         std::string(shown)));
        // Only counting arguments stop at 255; the other actions are not capped here.
        if (am.count < 255 || a.action != Action::Count) ++am.count;
        return {};
    }
    // Relies on the callers to pass a value for an argument that takes one; they fetch it with
    // take_value or report the missing value before coming here.
    std::string_view v = *value;
    if (!a.raw_bytes && !common::text::valid_utf8(v)) {
        auto e = error(ErrorKind::InvalidUtf8, "invalid UTF-8 was detected in one or more arguments", std::string(shown));
        return std::unexpected(std::move(e));
    }
    Occurrence occ;
    occ.raw = std::string(v);
    if (!a.possible_values.empty()) {
        // An exact comparison, made before the converter runs, so that a converter sees only
        // listed values when there is a list.
        if (std::find(a.possible_values.begin(), a.possible_values.end(), v) == a.possible_values.end()) {
            std::string list;
            for (const auto& p : a.possible_values) list += (list.empty() ? "" : ", ") + p;
            auto e = error(ErrorKind::InvalidValue,
                           fmt::format("invalid value '{}' for '{}'\n  [possible values: {}]", lossy_utf8(v),
                                       a.display(), list),
                           std::string(shown));
            if (auto s = best_match(lossy_utf8(v), a.possible_values)) {
                e.suggestion = *s;
                e.tips.push_back(fmt::format("a similar value exists: '{}'", *s));
            }
            return std::unexpected(std::move(e));
        }
    }
    if (a.converter) {
        auto c = a.converter(v);
        if (!c)
            return std::unexpected(error(ErrorKind::ValueValidation,
                                         fmt::format("invalid value '{}' for '{}': {}", lossy_utf8(v), a.display(),
                                                     c.error()),
                                         std::string(shown)));
        occ.value = std::move(*c);
    } else {
        occ.value = std::string(v);
    }
    am.values.push_back(std::move(occ));
    ++am.count;
    return {};
}

// Fetches the value of an option from the following word. On success i moves onto that word, so
// that run does not read it again; on failure i stays put. The view returned points into words_.
std::expected<std::string_view, ParseError> Parser::take_value(const Arg& a, std::size_t& i) {
    if (i + 1 < words_.size()) {
        const std::string& next = words_[i + 1];
        // A lone "-" and an empty word are good values. Something like "-5" is one only if the
        // argument allows negative numbers; otherwise a leading dash means that the value was
        // forgotten.
        bool is_option_word = next.size() > 1 && next[0] == '-' &&
                              !(a.allow_negative_numbers && looks_negative_number(next));
        if (!is_option_word) {
            ++i;
            // run has counted only the option word itself, so the value is counted here.
            ++levels_.back().own_words;
            return std::string_view(next);
        }
        auto e = error(ErrorKind::EmptyValue, fmt::format("a value is required for '{}' but none was supplied", a.display()),
                       a.long_name.empty() ? fmt::format("-{}", a.short_name) : "--" + a.long_name);
        // The attached form gets round the dash check: for "--name -x" the tip is "--name=-x".
        // There is none for "--", which ends the options and was hardly meant as a value, nor for
        // an option without a long name.
        if (next != "--" && !a.long_name.empty())
            e.tips.push_back(fmt::format("to pass '{}' as the value, use '--{}={}'", lossy_utf8(next), a.long_name,
                                         lossy_utf8(next)));
        return std::unexpected(std::move(e));
    }
    return std::unexpected(
        error(ErrorKind::EmptyValue, fmt::format("a value is required for '{}' but none was supplied", a.display()),
              a.long_name.empty() ? fmt::format("-{}", a.short_name) : "--" + a.long_name));
}

std::expected<void, ParseError> Parser::long_option(std::size_t& i) {
    std::string_view w = words_[i];
    std::string_view body = w.substr(2);
    std::optional<std::string_view> attached;
    // Splits at the first '=' only, so "--set=a=b" gives the name "set" and the value "a=b".
    if (auto eq = body.find('='); eq != std::string_view::npos) {
        attached = body.substr(eq + 1);
        body = body.substr(0, eq);
    }
    std::string shown = "--" + lossy_utf8(body);
    // Tested before the declared options, so plain "--help" is answered here even if a command
    // declares that name. With a value attached it is looked up like any other option.
    if (body == "help" && !attached) return std::unexpected(help_error(chain(), true));
    // At other levels, or without a version text, "--version" is an ordinary name that a command
    // may declare.
    if (body == "version" && !attached && levels_.back().cmd == &root_ && !root_.version.empty()) {
        ParseError e;
        e.kind = ErrorKind::DisplayVersion;
        e.output = fmt::format("{} {}\n", root_.name, root_.version);
        return std::unexpected(std::move(e));
    }
    const Arg* a = lookup_long(body);
    if (!a) {
        auto e = error(ErrorKind::UnknownArgument, fmt::format("unexpected argument '{}' found", shown), shown);
        if (auto s = best_match(lossy_utf8(body), long_candidates())) {
            e.suggestion = "--" + *s;
            e.tips.push_back(fmt::format("a similar argument exists: '--{}'", *s));
        }
        return std::unexpected(std::move(e));
    }
    if (a->takes_value()) {
        // "--opt=" hands the empty text to the option's own converter, which names what it expects.
        if (attached) return record(*a, attached, shown);
        auto v = take_value(*a, i);
        if (!v) return std::unexpected(v.error());
        return record(*a, *v, shown);
    }
    // The attached text is handed on although the option takes none, so that record can refuse it.
    return record(*a, attached, shown);
}

// Reads a word such as "-vn5" letter by letter: v is recorded as a flag, and n, which takes a
// value, gets the rest, "5". The first letter with a value ends the walk, whether the value is in
// the word or follows it. Flags recorded before a failing letter do not matter, as an error
// discards the matches.
std::expected<void, ParseError> Parser::short_cluster(std::size_t& i) {
    std::string_view w = words_[i];
    for (std::size_t j = 1; j < w.size(); ++j) {
        char c = w[j];
        std::string shown = fmt::format("-{}", lossy_utf8(w.substr(j, 1)));
        if (c == 'h') return std::unexpected(help_error(chain(), false));
        if (c == 'V' && levels_.back().cmd == &root_ && !root_.version.empty()) {
            ParseError e;
            e.kind = ErrorKind::DisplayVersion;
            e.output = fmt::format("{} {}\n", root_.name, root_.version);
            return std::unexpected(std::move(e));
        }
        // Short names are single ASCII characters, so a byte from 0x80 up is not looked up.
        const Arg* a = (static_cast<unsigned char>(c) < 0x80) ? lookup_short(c) : nullptr;
        if (!a) {
            // Shows the rest of the word, because one byte of a longer character would appear as a
            // replacement character.
            if (static_cast<unsigned char>(c) >= 0x80) shown = "-" + lossy_utf8(w.substr(j));
            auto e = error(ErrorKind::UnknownArgument, fmt::format("unexpected argument '{}' found", shown), shown);
            // The tip is given when the very first letter is unknown and the word looks like data,
            // such as "-5" or "-abc". For a plain "-x" a mistyped option is more likely.
            if (j == 1 && (looks_negative_number(w) || w.size() > 2))
                e.tips.push_back(fmt::format("to pass '{}' as a value, use '-- {}'", lossy_utf8(w), lossy_utf8(w)));
            return std::unexpected(std::move(e));
        }
        if (!a->takes_value()) {
            if (j + 1 < w.size() && w[j + 1] == '=')
                return record(*a, w.substr(j + 2), shown);
            auto r = record(*a, std::nullopt, shown);
            if (!r) return r;
            continue;
        }
        std::string_view rest = w.substr(j + 1);
        // Drops one '=' only: both "-n5" and "-n=5" give "5", and "-n==5" gives "=5".
        if (!rest.empty() && rest.front() == '=') rest.remove_prefix(1);
        if (!rest.empty()) return record(*a, rest, shown);
        if (j + 1 < w.size())  // "-n=" with nothing after
            return std::unexpected(error(ErrorKind::EmptyValue,
                                         fmt::format("a value is required for '{}' but none was supplied", a->display()),
                                         shown));
        auto v = take_value(*a, i);
        if (!v) return std::unexpected(v.error());
        return record(*a, *v, shown);
    }
    return {};
}

// Treats the words after "help" as a path of subcommands and ends in an error on every path, since
// the help page itself travels as one. Dashes have no special meaning here: an option after "help"
// is an unrecognized subcommand.
std::expected<void, ParseError> Parser::help_subcommand(std::size_t i) {
    std::vector<const Command*> c = chain();
    for (std::size_t k = i + 1; k < words_.size(); ++k) {
        const std::string& name = words_[k];
        const Command* sub = c.back()->find_subcommand(name);
        if (!sub) {
            // A further "help" is passed over where the command has subcommands, so "help help"
            // shows the same page as "help".
            if (name == "help" && !c.back()->subcommands.empty()) continue;
            ParseError e;
            e.kind = ErrorKind::InvalidSubcommand;
            e.message = fmt::format("unrecognized subcommand '{}'", lossy_utf8(name));
            e.argument = lossy_utf8(name);
            e.usage = usage_of(c, bin_);
            return std::unexpected(std::move(e));
        }
        c.push_back(sub);
    }
    return std::unexpected(help_error(c, true));
}

// Takes a word as the name of a subcommand if one may still come, else as the next positional,
// else as an error.
std::expected<void, ParseError> Parser::plain_word(std::size_t& i) {
    const std::string& w = words_[i];
    Level& L = levels_.back();
    const Command& cmd = *L.cmd;
    // A subcommand can no longer be named after "--" or once a positional has been filled. If the
    // command's arguments rule out subcommands, any word of its own, even an option, closes that
    // door.
    bool sub_possible = !options_done_ && !cmd.subcommands.empty() && L.next_positional == 0 &&
                        (!cmd.args_conflict_with_subcommands || L.own_words == 0);
    if (sub_possible) {
        // Tested before the declared subcommands, so the built-in help wins over one declared as
        // "help".
        if (w == "help") return help_subcommand(i);
        if (const Command* sub = cmd.find_subcommand(w)) {
            Level next{sub, std::make_shared<Matches>()};
            next.m->name = sub->name;
            // Parent and new level share one Matches, so what is recorded later through the level
            // shows up in the parent's tree.
            L.m->sub = next.m;
            // This may move the stored levels, so L must not be used after it.
            levels_.push_back(std::move(next));
            return {};
        }
    }
    ++L.own_words;
    // The next positional slot of this command.
    std::size_t index = 0;
    for (const auto& a : cmd.args) {
        if (!a.positional) continue;
        if (index == L.next_positional) {
            auto r = record(a, std::string_view(w), a.display());
            if (!r) return r;
            // A trailing positional keeps its slot and so takes all plain words from here on;
            // positionals declared after it get none.
            if (!a.trailing) ++L.next_positional;
            return {};
        }
        ++index;
    }
    std::string shown = lossy_utf8(w);
    // Reached when the command has no positional for the word. While a subcommand was still
    // possible, the word is taken for a mistyped one; otherwise it is one argument too many.
    if (sub_possible) {
        if (!common::text::valid_utf8(w))
            return std::unexpected(error(ErrorKind::InvalidUtf8, "invalid UTF-8 was detected in one or more arguments", shown));
        auto e = error(ErrorKind::InvalidSubcommand, fmt::format("unrecognized subcommand '{}'", shown), shown);
        std::vector<std::string> names;
        for (const auto& s : cmd.subcommands)
            if (!s.hidden) names.push_back(s.name);
        if (auto s = best_match(shown, names)) {
            e.suggestion = *s;
            e.tips.push_back(fmt::format("a similar subcommand exists: '{}'", *s));
        }
        return std::unexpected(std::move(e));
    }
    auto e = error(ErrorKind::UnknownArgument, fmt::format("unexpected argument '{}' found", shown), shown);
    if (!options_done_ && w.size() > 1 && w[0] == '-')
        e.tips.push_back(fmt::format("to pass '{}' as a value, use '-- {}'", shown, shown));
    return std::unexpected(std::move(e));
}

// The order decides which of several problems is reported: help for a bare command, conflicts, a
// missing subcommand, missing arguments, then defaults. The level must be the last in levels_,
// because error() takes the usage line from there.
std::expected<void, ParseError> Parser::validate(Level& level) {
    const Command& cmd = *level.cmd;
    Matches& m = *level.m;
    bool is_root = level.cmd == &root_;
    // Arguments of this level as the user gave them (globals live on the root's matches).
    auto given = [&](const std::string& id) {
        // The command's own ids come first, then the root's, so a subcommand's argument can refer
        // to a global one. An id found in neither counts as not given.
        const Arg* a = cmd.find_id(id);
        if (!a && !is_root) a = root_.find_id(id);
        if (!a) return false;
        return (a->global ? *levels_.front().m : m).present(id);
    };

    // A command that was called with nothing but needs a subcommand shows its help page instead of
    // an error, if it asks for that. A single flag is enough to get the error further down.
    if (cmd.subcommand_required && !m.sub && cmd.help_when_empty && level.own_words == 0 &&
        (!is_root || words_.empty())) {
        ParseError e;
        e.kind = ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand;
        std::vector<const Command*> c;
        for (const auto& l : levels_) {
            c.push_back(l.cmd);
            if (&l == &level) break;
        }
        e.output = help_of(c, bin_);
        e.usage = usage_of(c, bin_);
        return std::unexpected(std::move(e));
    }
    for (const auto& a : cmd.args) {
        if (!m.present(a.id)) continue;
        // It is enough for one of two arguments to name the other: each given argument has its own
        // list checked, so the pair is found from whichever side declares it.
        for (const auto& other : a.conflicts_ids) {
            if (!given(other)) continue;
            const Arg* o = cmd.find_id(other);
            std::string other_name = o ? o->display() : other;
            return std::unexpected(error(ErrorKind::ArgumentConflict,
                                         fmt::format("the argument '{}' cannot be used with '{}'", a.display(), other_name),
                                         a.positional ? a.display() : "--" + a.long_name));
        }
    }
    if (cmd.subcommand_required && !m.sub) {
        std::string names;
        for (const auto& s : cmd.subcommands)
            if (!s.hidden) names += (names.empty() ? "" : ", ") + s.name;
        names += names.empty() ? "help" : ", help";
        std::string path = bin_;
        for (std::size_t k = 1; k < levels_.size(); ++k) {
            path += " " + levels_[k].cmd->name;
            if (&levels_[k] == &level) break;
        }
        if (is_root) path = bin_;
        return std::unexpected(error(ErrorKind::MissingSubcommand,
                                     fmt::format("'{}' requires a subcommand but one was not provided\n  [subcommands: {}]",
                                                 path, names)));
    }
    std::vector<std::string> missing;
    for (const auto& a : cmd.args) {
        if (m.present(a.id)) continue;
        bool needed = a.required;
        // Having a list here overrides the plain required mark. With the ids a and b the argument
        // is needed if neither was given, and giving either one lifts the need.
        if (!a.required_unless_ids.empty()) {
            needed = true;
            for (const auto& u : a.required_unless_ids)
                if (given(u)) needed = false;
        }
        if (needed) missing.push_back(a.display());
    }
    for (const auto& a : cmd.args) {
        if (!m.present(a.id)) continue;
        for (const auto& r : a.requires_ids) {
            if (given(r)) continue;
            const Arg* o = cmd.find_id(r);
            // A required positional is named as one, even where it is optional on its own.
            std::string name = !o ? r : o->positional ? fmt::format("<{}>", o->value_name) : o->display();
            // An argument can be required by itself and be demanded by several others; it is still
            // listed once.
            if (std::find(missing.begin(), missing.end(), name) == missing.end()) missing.push_back(name);
        }
    }
    if (!missing.empty()) {
        std::string list;
        for (const auto& n : missing) list += "\n  " + n;
        return std::unexpected(error(ErrorKind::MissingRequiredArgument,
                                     "the following required arguments were not provided:" + list, missing.front()));
    }
    // Defaults pass through the converters like given values.
    for (const auto& a : cmd.args) {
        // An argument with a given value keeps it alone; the default is not added to it.
        if (!a.default_value || m.has_value(a.id) || !a.takes_value()) continue;
        Occurrence occ;
        occ.raw = *a.default_value;
        if (a.converter) {
            auto c = a.converter(*a.default_value);
            if (!c)
                return std::unexpected(error(ErrorKind::ValueValidation,
                                             fmt::format("invalid value '{}' for '{}': {}", *a.default_value,
                                                         a.display(), c.error()),
                                             a.display()));
            occ.value = std::move(*c);
        } else {
            occ.value = *a.default_value;
        }
        // The count is left at zero on purpose of the lookups: present and occurrences go on
        // reporting what the user typed, while has_value and raw see the default.
        m.args[a.id].values.push_back(std::move(occ));
    }
    return {};
}

std::expected<Matches, ParseError> Parser::run() {
    Level root{&root_, std::make_shared<Matches>()};
    root.m->name = root_.name;
    // Has to come before the loop, as error texts, lookups and storage all use the first or last
    // level.
    levels_.push_back(std::move(root));
    // The handlers get i by reference and may move it past a word they used as a value.
    for (std::size_t i = 0; i < words_.size(); ++i) {
        const std::string& w = words_[i];
        std::expected<void, ParseError> r;
        if (!options_done_ && w == "--") {
            options_done_ = true;
            // Counts as a word of the command, so with conflicting arguments it closes off
            // subcommands, and a bare command no longer shows its help.
            ++levels_.back().own_words;
            continue;
        }
        if (!options_done_ && w.size() > 2 && w.starts_with("--")) {
            ++levels_.back().own_words;
            r = long_option(i);
        } else if (!options_done_ && w.size() > 1 && w[0] == '-') {
            ++levels_.back().own_words;
            r = short_cluster(i);
        } else {
            r = plain_word(i);
        }
        if (!r) return std::unexpected(std::move(r.error()));
    }
    // Deepest first, so the error names the command the user was typing.
    for (std::size_t k = levels_.size(); k-- > 0;) {
        // Usage lines in errors of an upper level name that level.
        std::vector<Level> saved;
        // The levels are taken off deepest first and put back in reverse, which restores their
        // order. The copies share their Matches through the pointer, so defaults filled in earlier
        // are kept.
        while (levels_.size() > k + 1) {
            saved.push_back(levels_.back());
            levels_.pop_back();
        }
        auto r = validate(levels_.back());
        while (!saved.empty()) {
            levels_.push_back(saved.back());
            saved.pop_back();
        }
        if (!r) return std::unexpected(std::move(r.error()));
    }
    // Copies the root's node; the subcommand nodes stay alive through the shared pointers.
    return *levels_.front().m;
}

}  // namespace

// Uses a new Parser for each call, so nothing carries over between parses. An empty bin_name falls
// back to the root's name.
std::expected<Matches, ParseError> parse(const Command& root, const std::vector<std::string>& words,
                                         const ParseOptions& options) {
    Parser p(root, words, options.bin_name.empty() ? root.name : options.bin_name);
    return p.run();
}

// Finds which subcommands the words name without recording, checking or failing; unknown options
// are passed over. It repeats the word rules of Parser::run, so a change to how words are split
// there has to be made here too. The names are returned as typed, so an alias stays an alias,
// unlike in Matches::chain.
std::vector<std::string> partial_chain(const Command& root, const std::vector<std::string>& words) {
    std::vector<std::string> names;
    const Command* cmd = &root;
    bool done = false;
    bool own = false;
    std::size_t positionals = 0;
    auto find_long = [&](std::string_view n) -> const Arg* {
        if (const Arg* a = cmd->find_long(n)) return a;
        if (const Arg* a = root.find_long(n); a && a->global) return a;
        return nullptr;
    };
    auto find_short = [&](char c) -> const Arg* {
        if (const Arg* a = cmd->find_short(c)) return a;
        if (const Arg* a = root.find_short(c); a && a->global) return a;
        return nullptr;
    };
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (!done && w == "--") {
            done = true;
            continue;
        }
        if (!done && w.size() > 2 && w.starts_with("--")) {
            own = true;
            std::string_view body = std::string_view(w).substr(2);
            // An attached value means that the next word does not belong to this option.
            if (body.find('=') != std::string_view::npos) continue;
            const Arg* a = find_long(body);
            // Skips the value so that it is not taken for a subcommand: in "--out add", "add" is
            // the value of the option.
            if (a && a->takes_value() && i + 1 < words.size()) ++i;
            continue;
        }
        if (!done && w.size() > 1 && w[0] == '-') {
            own = true;
            for (std::size_t j = 1; j < w.size(); ++j) {
                const Arg* a = find_short(w[j]);
                if (a && a->takes_value()) {
                    // The value is in the next word only if the letter ends the cluster; in "-n5"
                    // it is already here. Either way the letters after it are not options.
                    if (j + 1 == w.size() && i + 1 < words.size()) ++i;
                    break;
                }
            }
            continue;
        }
        // The same condition as sub_possible in Parser::plain_word, with own standing in for the
        // count of the command's words.
        if (!done && positionals == 0 && (!cmd->args_conflict_with_subcommands || !own)) {
            if (const Command* sub = cmd->find_subcommand(w)) {
                names.push_back(w);
                cmd = sub;
                // The new command starts with no words of its own, so its subcommands can be named
                // again.
                own = false;
                positionals = 0;
                continue;
            }
        }
        own = true;
        ++positionals;
    }
    return names;
}

}  // namespace tolva::cli::args
