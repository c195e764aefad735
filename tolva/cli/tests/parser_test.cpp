#include <gtest/gtest.h>

#include "tolva/cli/args/parser.hpp"

TEST(ParserSmoke, EmptyRoot) {
    tolva::cli::args::Command root("x");
    auto r = tolva::cli::args::parse(root, {});
    EXPECT_TRUE(r.has_value());
}

#include "tolva/cli/root.hpp"

namespace {

// What a parse came to, in a form two parses can be compared by.
std::string outcome(const std::expected<tolva::cli::args::Matches, tolva::cli::args::ParseError>& r) {
    if (!r) return "error " + std::to_string(static_cast<int>(r.error().kind)) + "\n" + r.error().render();
    std::string out = "ok";
    for (const auto& n : r->chain()) out += " " + n;
    for (const tolva::cli::args::Matches* m = &*r; m; m = m->sub.get())
        for (const auto& [id, match] : m->args)
            for (const auto& o : match.values) out += "\n" + id + "=" + o.raw;
    return out;
}

}  // namespace

// The entry declares only the sub-commands a command line names; every outcome must equal the
// one of the whole tree.
TEST(RootCommand, NamedSubcommandsParseLikeTheWholeTree) {
    const auto whole = tolva::cli::root_command();
    for (std::vector<std::string> words : std::vector<std::vector<std::string>>{
             {}, {"--version"}, {"--help"}, {"help", "tab", "borrow"}, {"tab"}, {"tab", "help"}, {"tab", "lst"},
             {"stauts"}, {"--json"}, {"--session", "s", "click"}, {"daemon", "revoke", "a", "--all"},
             {"navigate", "back", "--session", "s"}, {"tab", "close", "--session", "s", "--", "-5"},
             {"video", "start", "--session", "s", "--max-duration", "11m"}, {"quillary-tool", "--help"},
             {"debug", "status", "--tab-id", "-5"}, {"--context", "tab", "status"}, {"status", "tab"}}) {
        auto lean = tolva::cli::root_command(words);
        EXPECT_EQ(outcome(tolva::cli::args::parse(lean, words)), outcome(tolva::cli::args::parse(whole, words)))
            << (words.empty() ? "" : words[0]);
        EXPECT_EQ(tolva::cli::args::partial_chain(lean, words), tolva::cli::args::partial_chain(whole, words));
    }
}
