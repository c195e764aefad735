// `tolva install-skill` end to end: the real binary in a temporary home.
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "run_tolva.hpp"
#include "tolva/skill_install/harness.hpp"

namespace fs = std::filesystem;
using tolva_test::run_tolva;

namespace {

// Runs the install-skill command of the real binary in a throwaway home and checks exit codes,
// printed lines and installed files. Each test owns one Home, which creates its directory on
// construction and removes it on destruction. Runs within a test therefore share state, and a
// later run sees what an earlier one installed. Tool folders such as .claude must be created
// before a run that relies on detection.
struct Home {
    fs::path dir = tolva_test::make_temp_dir("install-skill");
    ~Home() {
        // Passing ec makes a failed removal report through it instead of throwing out of the
        // destructor.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

}  // namespace

TEST(InstallSkillCommand, ListIgnoresOtherOptions) {
    Home h;
    fs::create_directories(h.dir / ".claude");
    // The unknown harness name would end an installing run with exit code 2; with --list it is not
    // even looked at.
    auto o = run_tolva({"install-skill", "--list", "--harness", "bogus"}, h.dir);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_NE(o.err.find("  3. [detected ] Claude Code            claude-code         → " +
                         (h.dir / ".claude" / "skills").string() + "\n       (~/.claude)\n"),
              std::string::npos)
        << o.err;
    // Every line names the id that `--harness` takes for that tool.
    std::vector<std::string> ids;
    std::istringstream lines(o.err);
    for (std::string line; std::getline(lines, line);) {
        auto arrow = line.find(" → ");
        // Numbers are right-aligned, so the third character is a digit for both "  3." and " 10.".
        // The length is tested before indexing, and the cast matters because isdigit is undefined
        // for negative char values.
        if (line.size() < 5 || !std::isdigit(static_cast<unsigned char>(line[2])) || arrow == std::string::npos) continue;
        std::istringstream words(line.substr(0, arrow));
        std::string id;
        // The empty body is intended: a failed read at the end leaves id unchanged, so it holds
        // the last word before the arrow, for example claude-code.
        while (words >> id) {
        }
        ids.push_back(id);
    }
    ASSERT_EQ(ids.size(), 12u) << o.err;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        auto parsed = tolva::skill_install::harness::parse_harness_id(ids[i]);
        ASSERT_TRUE(parsed) << ids[i];
        // The printed order must equal the enum order: the entry numbered 3 is index 2 and parses
        // to value 2.
        EXPECT_EQ(static_cast<std::size_t>(*parsed), i) << ids[i];
    }
    auto installed = run_tolva({"install-skill", "--harness", ids[2], "--harness", ids[9]}, h.dir);
    EXPECT_EQ(installed.code, 0) << installed.err;
    // With --json the list goes to standard output, while the plain list above was read from
    // standard error.
    auto j = run_tolva({"--json", "install-skill", "--list"}, h.dir);
    auto doc = nlohmann::json::parse(j.out);
    EXPECT_EQ(doc["harnesses"].size(), 12u);
    EXPECT_EQ(doc["harnesses"][9]["id"], "pi-agent");
    EXPECT_TRUE(doc["harnesses"][0]["detection"].is_null());
}

TEST(InstallSkillCommand, TargetsAndRepeatedRuns) {
    Home h;
    fs::create_directories(h.dir / ".cursor");
    fs::create_directories(h.dir / ".claude");
    // Without --harness or --yes the command refuses and writes nothing, even though two tools are
    // present.
    auto none = run_tolva({"install-skill"}, h.dir);
    EXPECT_EQ(none.code, 2);
    EXPECT_NE(none.err.find("error: non-interactive mode requires --harness"), std::string::npos) << none.err;
    EXPECT_FALSE(fs::exists(h.dir / ".claude" / "skills"));

    auto yes = run_tolva({"install-skill", "--yes"}, h.dir);
    EXPECT_EQ(yes.code, 0) << yes.err;
    EXPECT_EQ(yes.err, "✓ claude-code → " + (h.dir / ".claude/skills/ferrule/SKILL.md").string() +
                           " (installed)\n✓ cursor → " + (h.dir / ".cursor/skills/ferrule/SKILL.md").string() +
                           " (installed)\n");
    // A named harness takes precedence over --all, so only codex is installed.
    auto only = run_tolva({"install-skill", "--harness", "codex", "--all"}, h.dir);
    EXPECT_EQ(only.code, 0) << only.err;
    EXPECT_EQ(only.err, "✓ codex → " + (h.dir / ".agents/skills/ferrule/SKILL.md").string() + " (installed)\n");

    auto again = run_tolva({"install-skill", "--yes"}, h.dir);
    EXPECT_NE(again.err.find("(skipped (already exists; use --force))"), std::string::npos) << again.err;
    // Both cc and claude mean claude-code, and the two collapse into one installation. The named
    // harness also keeps -y from adding cursor, and --force turns the skip into an update.
    auto forced = run_tolva({"install-skill", "-y", "--force", "--harness", "cc", "--harness", "claude"}, h.dir);
    EXPECT_EQ(forced.err, "✓ claude-code → " + (h.dir / ".claude/skills/ferrule/SKILL.md").string() + " (updated)\n");

    auto bogus = run_tolva({"install-skill", "--harness", "nope"}, h.dir);
    EXPECT_EQ(bogus.code, 2);
    EXPECT_NE(bogus.err.find("unknown harness 'nope'; expected one of: codex, "), std::string::npos);
}

TEST(InstallSkillCommand, OneFailingToolDoesNotStopTheOthers) {
    Home h;
    // A file where Cursor's skills folder belongs makes that one tool fail.
    fs::create_directories(h.dir / ".cursor");
    std::ofstream(h.dir / ".cursor" / "skills") << "in the way";
    // The failing tool is named first, so the success of codex proves that the loop went on after
    // the error.
    auto text = run_tolva({"install-skill", "--harness", "cursor", "--harness", "codex"}, h.dir);
    EXPECT_EQ(text.code, 2);
    EXPECT_NE(text.err.find("✓ codex → "), std::string::npos) << text.err;
    EXPECT_NE(text.err.find("× cursor — create " + (h.dir / ".cursor/skills/ferrule").string() + ": "), std::string::npos)
        << text.err;
    EXPECT_NE(text.err.find("error: failed to install skill for 1 harness(es)"), std::string::npos) << text.err;

    auto json = run_tolva({"--json", "install-skill", "--harness", "cursor", "--harness", "codex"}, h.dir);
    // The same failure exits with 1 under --json but with 2 in text mode.
    EXPECT_EQ(json.code, 1);
    auto doc = nlohmann::json::parse(json.out);
    EXPECT_EQ(doc["success"], false);
    EXPECT_EQ(doc["exit_code"], 1);
    // Codex was installed by the text run above, so it is skipped here. It is entry 0 because the
    // failed cursor is listed under errors.
    EXPECT_EQ(doc["results"][0]["status"], "skipped");
    EXPECT_EQ(doc["errors"][0]["harness"], "cursor");
    EXPECT_EQ(json.err, "");
}

TEST(InstallSkillCommand, CustomSource) {
    Home h;
    std::ofstream(h.dir / "mine.md") << "# my skill\n";
    auto o = run_tolva({"install-skill", "--harness", "kimi", "--source", (h.dir / "mine.md").string()}, h.dir);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(tolva_test::slurp(h.dir / ".kimi-code/skills/ferrule/SKILL.md"), "# my skill\n");
    // A marker file beside the skill records that its content came from --source.
    EXPECT_EQ(tolva_test::slurp(h.dir / ".kimi-code/skills/ferrule/.tolva-source"), "custom\n");
    // The skill is already installed and --force is absent, yet the missing source is reported
    // instead of a skip.
    auto missing = run_tolva({"install-skill", "--harness", "kimi", "--source", (h.dir / "nothing").string()}, h.dir);
    EXPECT_EQ(missing.code, 2);
    EXPECT_NE(missing.err.find("read skill source " + (h.dir / "nothing").string()), std::string::npos);
}
