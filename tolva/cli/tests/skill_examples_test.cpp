// Every command line the built-in agent skill shows must parse with tolva's own parser: the
// lines in its shell code blocks, and the code spans that name a command with an option, a
// placeholder or an element reference. An example that stops parsing fails here, not in an
// agent's hands.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolva/cli/args/parser.hpp"
#include "tolva/cli/root.hpp"
#include "tolva/skill_install/bundle.hpp"

namespace {

namespace args = tolva::cli::args;

// The placeholders the skill may use, with a value of the right shape for each.
const std::map<std::string, std::string, std::less<>> placeholder_values{
    {"session-id", "s-4f2a"},
    {"context-id", "ctx-81"},
    {"observation-id", "obs-12"},
    {"dialog-id", "dlg-3"},
    {"operation-id", "op-7"},
    {"request-id", "1766000000000:0b6f3c8e-2f1d-4c55-9a57-3c1f7e2d9a10"},
    {"rule-id", "rule-2"},
    {"recording-id", "rec-5"},
    {"target-id", "t-4"},
    {"capture-id", "cap-9"},
    {"tab-id", "1742"},
    {"browser", "work-profile"},
    {"url", "https://example.com/"},
    {"file", "./saved.json"},
    {"cursor", "c-2"},
};

// One command line split into words as a POSIX shell would: quotes, backslashes, a comment
// after white space, and the end of the command at an unquoted `|`, `;` or `&&`.
std::vector<std::string> shell_words(std::string_view line, std::string& problem) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == '\'') {
            auto end = line.find('\'', i + 1);
            if (end == std::string_view::npos) {
                problem = "unterminated single quote";
                return {};
            }
            word.append(line.substr(i + 1, end - i - 1));
            in_word = true;
            i = end;
        } else if (c == '"') {
            std::size_t j = i + 1;
            for (; j < line.size() && line[j] != '"'; ++j) {
                if (line[j] == '\\' && j + 1 < line.size() && std::string_view("\"\\$`").find(line[j + 1]) != std::string_view::npos)
                    ++j;
                word.push_back(line[j]);
            }
            if (j >= line.size()) {
                problem = "unterminated double quote";
                return {};
            }
            in_word = true;
            i = j;
        } else if (c == '\\' && i + 1 < line.size()) {
            word.push_back(line[++i]);
            in_word = true;
        } else if (c == ' ' || c == '\t') {
            if (in_word) words.push_back(std::move(word));
            word.clear();
            in_word = false;
        } else if (!in_word && c == '#') {
            break;
        } else if (c == '|' || c == ';' || (c == '&' && i + 1 < line.size() && line[i + 1] == '&')) {
            break;
        } else {
            word.push_back(c);
            in_word = true;
        }
    }
    if (in_word) words.push_back(std::move(word));
    return words;
}

// Replaces every <name> by its value; false (with the name) for one the table lacks.
bool fill(std::string& word, std::string& unknown) {
    for (std::size_t at = word.find('<'); at != std::string::npos; at = word.find('<', at)) {
        auto end = word.find('>', at);
        if (end == std::string::npos) return true;
        std::string name = word.substr(at + 1, end - at - 1);
        auto it = placeholder_values.find(name);
        if (it == placeholder_values.end()) {
            unknown = name;
            return false;
        }
        word.replace(at, end - at + 1, it->second);
        at += it->second.size();
    }
    return true;
}

struct Example {
    std::string file;
    std::string text;  // as the skill shows it
    // A code span that names a command without options: it may leave out what the command
    // needs, but every word of it must be a real command path.
    bool partial = false;
    // For an option shown alone: the command named before it in its sentence or table row.
    const args::Command* context = nullptr;
};

bool is_subcommand(std::string_view word) {
    for (const auto& s : tolva::cli::subcommand_table())
        if (s.name == word) return true;
    return false;
}

// The command a span names (`tolva tab borrow <tab-id>`, `debug stop`, `fill`), or none.
const args::Command* named_command(const args::Command& root, const std::string& span) {
    std::string problem;
    auto words = shell_words(span, problem);
    std::size_t i = 0;
    while (i < words.size() && words[i].find('=') != std::string::npos && !words[i].starts_with("-")) ++i;
    if (i < words.size() && words[i] == "tolva") ++i;
    if (i >= words.size() || !is_subcommand(words[i])) return nullptr;
    const args::Command* at = root.find_subcommand(words[i]);
    for (++i; at && i < words.size(); ++i) {
        const args::Command* next = at->find_subcommand(words[i]);
        if (!next) break;
        at = next;
    }
    return at;
}

// The spans of one stretch of prose, split into sentences (at ". " outside code spans).
void prose_examples(const args::Command& root, const std::string& file, const std::string& block, std::vector<Example>& out) {
    std::vector<std::string> sentences(1);
    bool in_code = false;
    for (std::size_t i = 0; i < block.size(); ++i) {
        char c = block[i];
        sentences.back().push_back(c);
        if (c == '`') in_code = !in_code;
        if (!in_code && (c == '.' || c == '?' || c == '!') && i + 1 < block.size() && block[i + 1] == ' ')
            sentences.emplace_back();
    }
    for (const auto& sentence : sentences) {
        std::vector<std::string> spans;
        for (std::size_t at = sentence.find('`'); at != std::string::npos;) {
            auto end = sentence.find('`', at + 1);
            if (end == std::string::npos) break;
            spans.push_back(sentence.substr(at + 1, end - at - 1));
            at = sentence.find('`', end + 1);
        }
        // An option belongs to the command named last before it in its sentence or row.
        const args::Command* named = nullptr;
        for (const auto& span : spans) {
            std::string first = span.substr(0, span.find(' '));
            bool names_something = span.find("--") != std::string::npos || span.find('<') != std::string::npos ||
                                   span.find("@e") != std::string::npos;
            bool assignment = first.find('=') != std::string::npos && !first.starts_with("-");
            if (names_something && (first == "tolva" || assignment || is_subcommand(first)))
                out.push_back({file, span});
            else if (first == "tolva")
                out.push_back({file, span, true});
            else if (span.starts_with("--"))
                out.push_back({file, "--option " + span.substr(2, span.find_first_of(" =") - 2), false, named});
            if (const auto* c = named_command(root, span)) named = c;
        }
    }
}

// The command lines of one skill file.
std::vector<Example> examples(const args::Command& root, const std::string& file, std::string_view content) {
    std::vector<Example> out;
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < content.size();) {
        auto nl = content.find('\n', start);
        lines.emplace_back(content.substr(start, nl == std::string_view::npos ? nl : nl - start));
        start = nl == std::string_view::npos ? content.size() : nl + 1;
    }
    // Prose is read a paragraph, list item, heading or table row at a time: code spans may run
    // across a line break inside one.
    std::string block;
    auto flush = [&] {
        if (!block.empty()) prose_examples(root, file, block, out);
        block.clear();
    };
    std::optional<std::string> fence;  // the open block's language
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string line = lines[i];
        if (line.starts_with("```")) {
            flush();
            if (fence) fence.reset();
            else fence = line.substr(3);
            continue;
        }
        if (!fence) {
            std::string_view t = line;
            while (t.starts_with(" ")) t.remove_prefix(1);
            bool item = t.starts_with("- ") || t.starts_with("* ") ||
                        (!t.empty() && t.front() >= '0' && t.front() <= '9' && t.find(". ") != std::string_view::npos &&
                         t.find(". ") < 4);
            if (t.empty() || item || t.starts_with("#") || t.starts_with("|")) flush();
            block += line + " ";
            if (t.starts_with("#") || t.starts_with("|")) flush();
            continue;
        }
        if (*fence != "" && *fence != "sh" && *fence != "bash" && *fence != "shell") continue;
        while (line.ends_with("\\") && i + 1 < lines.size()) line = line.substr(0, line.size() - 1) + " " + lines[++i];
        out.push_back({file, line});
    }
    flush();
    return out;
}

bool declares_long(const args::Command& c, std::string_view name) {
    for (const auto& a : c.args) {
        if (a.long_name == name) return true;
        for (const auto& alias : a.visible_aliases)
            if (alias == name) return true;
    }
    for (const auto& s : c.subcommands)
        if (declares_long(s, name)) return true;
    return false;
}

// Empty when the example parses; otherwise why not.
std::string check(const args::Command& root, const Example& e) {
    if (e.text.starts_with("--option ")) {
        std::string name = e.text.substr(9);
        if (!e.context) return declares_long(root, name) ? "" : "no command has the option --" + name;
        // A global option, or one of the command the sentence names.
        if (root.find_long(name) || declares_long(*e.context, name)) return "";
        return "--" + name + " is not an option of `" + e.context->name + "`, the command its sentence names";
    }
    std::string problem;
    auto words = shell_words(e.text, problem);
    if (!problem.empty()) return problem;
    std::size_t first = 0;
    while (first < words.size() && words[first].find('=') != std::string::npos && !words[first].starts_with("-")) ++first;
    words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(first));
    if (words.empty() || (words[0] != "tolva" && !is_subcommand(words[0]))) {
        // A span that begins with tolva names a command.
        if (e.partial && words.size() > 1) return "no command `" + words[1] + "`";
        return "";  // not a tolva command line
    }
    if (words[0] == "tolva") words.erase(words.begin());
    for (auto& w : words) {
        std::string unknown;
        if (!fill(w, unknown)) return "unknown placeholder <" + unknown + ">: add it to the table of values";
    }
    auto parsed = args::parse(root, words);
    if (parsed) return "";
    auto kind = parsed.error().kind;
    if (kind == args::ErrorKind::DisplayHelp || kind == args::ErrorKind::DisplayVersion) return "";
    if (e.partial && (kind == args::ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand ||
                      kind == args::ErrorKind::MissingRequiredArgument || kind == args::ErrorKind::MissingSubcommand))
        return "";
    auto text = parsed.error().render();
    return text.substr(0, text.find("\n\n"));
}

}  // namespace

TEST(SkillExamples, EveryCommandLineParses) {
    const auto root = tolva::cli::root_command();
    const auto bundle = tolva::skill_install::SkillBundle::bundled();
    std::size_t parsed_commands = 0;
    for (const auto& [path, content] : bundle.files) {
        std::size_t in_file = 0;
        for (const auto& e : examples(root, path, content)) {
            auto why = check(root, e);
            EXPECT_EQ(why, "") << path << ": " << e.text;
            if (!e.text.starts_with("--option ")) ++in_file;
        }
        // Every file teaches by example; a file without any means the reading above broke.
        EXPECT_GT(in_file, 0u) << path;
        parsed_commands += in_file;
    }
    EXPECT_GT(parsed_commands, 0u);
}

// The checker itself refuses the command lines that agents were once taught and that do not
// parse, in a code block and in a code span alike.
TEST(SkillExamples, CheckerRefusesWhatDoesNotParse) {
    const auto root = tolva::cli::root_command();
    const std::string bad_file = "---\nname: x\n---\n\n```sh\ntolva navigate --session <session-id> --url <url>\n```\n\n"
                                 "Stop it: `tolva session stop --session <session-id>`. Then `debug stop --sesion <session-id>`.\n"
                                 "Use `--no-such-option` and `tolva click @e3 --session <no-such-placeholder>`.\n"
                                 "List them with `tolva session lst`.\n\n"
                                 "`snapshot` waits up to `--timeout`. Reading is fast.\n"
                                 "| `observe` | `--settle` |\n";
    auto found = examples(root, "bad.md", bad_file);
    ASSERT_EQ(found.size(), 8u);
    for (const auto& e : found) EXPECT_NE(check(root, e), "") << e.text;
    // The same lines written correctly pass.
    for (std::string good : {"tolva navigate <url> --session <session-id>", "tolva session stop <session-id>",
                             "debug stop --session <session-id>", "TOLVA_AUTO_START=0 tolva --json status  # check",
                             "tolva --expect '[{\"target\":\"@e1\",\"field\":\"text\",\"equals\":\"Save\"}]' click @e1 --session <session-id>"})
        EXPECT_EQ(check(root, {"good.md", good}), "") << good;
    // A bare command span, and an option that a command of its sentence or row has.
    const std::string good_file = "Run `tolva session list` or `tolva debug`. `click` takes `--timeout`.\n"
                                  "| `wait-for-element` | `--state` |\n\nEvery output can be `--json`: `snapshot`.\n";
    found = examples(root, "good.md", good_file);
    ASSERT_EQ(found.size(), 5u);
    for (const auto& e : found) EXPECT_EQ(check(root, e), "") << e.text;
}
