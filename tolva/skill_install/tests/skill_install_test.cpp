// The skill bundle, marker, per-folder transaction and sync, against real temporary homes.
#include <fcntl.h>
#include <stdio.h>
#include <pty.h>
#include <termios.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tolva/skill_install/bundle.hpp"
#include "tolva/skill_install/harness.hpp"
#include "tolva/skill_install/listing.hpp"
#include "tolva/skill_install/marker.hpp"
#include "tolva/skill_install/storage.hpp"
#include "tolva/skill_install/sync.hpp"
#include "tolva/skill_install/transaction.hpp"

namespace fs = std::filesystem;
using namespace tolva::skill_install;

namespace {

// A fresh home folder for one test, deleted with its content when the test leaves scope, also
// after a failed ASSERT. remove_all deletes links themselves and does not enter what they point
// to.
struct TempHome {
    fs::path dir;
    TempHome() {
        // mkdtemp writes the chosen name over the six X characters, so this must be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/skill-home-XXXXXX";
        dir = ::mkdtemp(tmpl);
    }
    ~TempHome() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// Creates missing parents and replaces the old content. The stream is a temporary that closes at
// the end of the statement, so the bytes can be read back once this returns. Binary mode keeps
// line endings as given, which the digests depend on.
void write(const fs::path& p, std::string_view content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

// A missing file reads as an empty string, so a comparison with expected text fails in the test
// instead of throwing.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A well-formed digest that belongs to no particular content: `digest('a')` is 64 times the letter
// a. It passes the format check only for a lower-case hexadecimal character.
std::string digest(char c) { return std::string(64, c); }

// The folder name is written out here and not taken from `skill_name`, so changing that constant
// makes the tests fail until this is changed too.
fs::path skill_dir(const fs::path& home, HarnessId id) { return skills_dir_for_home(id, home) / "ferrule"; }

// The fields are filled by position: the fourth says whether the source is custom and the fifth
// whether to force. By default this asks for an unforced install of the built-in skill.
InstallRequest request(std::vector<HarnessId> ids, bool force = false) {
    return InstallRequest{std::nullopt, std::move(ids), SkillBundle::bundled(), false, force};
}

// Finds staged files left behind at any depth. The prefix is the one `PendingWrite::prepare_in`
// gives its temporary names; if the two drift apart, this finds nothing and the tests using it
// pass emptily.
std::vector<std::string> temp_files(const fs::path& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(dir))
        if (e.path().filename().string().starts_with(".tolva-tmp-")) out.push_back(e.path());
    return out;
}

}  // namespace

// The count is exact, so adding or dropping a skill file means changing it. SKILL.md comes first
// because capital S (0x53) sorts before the small r (0x72) of `references/`.
TEST(SkillBundle, BuiltInSkillIsWellFormed) {
    auto b = SkillBundle::bundled();
    ASSERT_EQ(b.files.size(), 13u);
    EXPECT_EQ(b.files.begin()->first, "SKILL.md");
    EXPECT_TRUE(b.files.at("SKILL.md").starts_with("---\nname: ferrule\ndescription: |\n"));
    for (const auto& [path, content] : b.files) {
        EXPECT_TRUE(is_safe_resource_path(path)) << path;
        EXPECT_EQ(content.back(), '\n') << path;
        EXPECT_EQ(content.find('\r'), std::string::npos) << path;
        // Every reference file is linked from the entry point.
        if (path != "SKILL.md") EXPECT_NE(b.files.at("SKILL.md").find("(" + path + ")"), std::string::npos) << path;
    }
    EXPECT_EQ(b.hashes().at("SKILL.md"), sha256_hex(b.files.at("SKILL.md")));
}

// The refused paths cover an empty string, a slash at the start, at the end or doubled, components
// that begin with a dot, a colon, a backslash and a NUL byte. The NUL case passes its length of 3,
// since a view made from the literal alone would stop at `a`, which is an acceptable path.
TEST(SkillBundle, ResourcePathRule) {
    struct Case {
        std::string_view path;
        bool safe;
    };
    for (auto [path, safe] : std::vector<Case>{{"references/video.md", true}, {"SKILL.md", true}, {"", false},
                                              {"/abs", false}, {"a/", false}, {"a//b", false}, {".hidden", false},
                                              {"a/../b", false}, {"./a", false}, {"c:d", false}, {"a\\b", false},
                                              {std::string_view("a\0b", 3), false}})
        EXPECT_EQ(is_safe_resource_path(path), safe) << path;
}

// Covers both kinds of source. A single file becomes SKILL.md whatever its own name is, so
// `single.txt` is found under that key.
TEST(SkillBundle, LoadFromSource) {
    TempHome t;
    write(t.dir / "single.txt", "# mine\n");
    auto one = SkillBundle::load(t.dir / "single.txt");
    ASSERT_TRUE(one);
    EXPECT_EQ(one->files.size(), 1u);
    EXPECT_EQ(one->files.at("SKILL.md"), "# mine\n");

    // The byte 0xFF cannot occur in UTF-8, so this file is refused as skill text.
    write(t.dir / "bad.md", "\xff\xfe");
    EXPECT_FALSE(SkillBundle::load(t.dir / "bad.md"));

    fs::path d = t.dir / "skill";
    write(d / "SKILL.md", "x\n");
    // The same kind of bytes is accepted here, as only SKILL.md has to be text. The explicit
    // length 2 keeps the NUL byte in the string.
    write(d / "references" / "a.bin", std::string("\xff\x00", 2));
    write(d / ".git" / "config", "hidden");
    write(d / "references" / ".DS_Store", "hidden");
    auto folder = SkillBundle::load(d);
    ASSERT_TRUE(folder) << folder.error().chain();
    // Four files were written, but the one under `.git` and the one named `.DS_Store` are skipped,
    // which leaves SKILL.md and `references/a.bin`.
    EXPECT_EQ(folder->files.size(), 2u);
    EXPECT_TRUE(folder->files.contains("references/a.bin"));

    // One link makes the whole load fail, even though it leads to a regular file in the same
    // folder. It is an error and not a skip, unlike the hidden files above.
    fs::create_symlink(d / "SKILL.md", d / "link.md");
    auto linked = SkillBundle::load(d);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().chain(), "skill resources must be regular files: " + (d / "link.md").string());
    fs::remove(d / "link.md");

    fs::path lower = t.dir / "lower";
    // The name must match in case, so `skill.md` alone does not make a skill folder.
    write(lower / "skill.md", "x\n");
    EXPECT_EQ(SkillBundle::load(lower).error().chain(), "skill directory must contain SKILL.md: " + lower.string());
    // 0xC3 opens a two-byte UTF-8 sequence and needs a byte from 0x80 to 0xBF after it; 0x28 is
    // outside that range, so the text is invalid.
    write(lower / "SKILL.md", "\xc3\x28");
    EXPECT_EQ(SkillBundle::load(lower).error().message, "SKILL.md must be UTF-8 text");
    EXPECT_TRUE(SkillBundle::load(t.dir / "missing").error().chain().starts_with("read skill source "));
}

// Parsing ignores outer spaces and letter case, takes an underscore for a hyphen and knows
// aliases. A space inside the name is not turned into a hyphen, so `claude code` fails, and the
// message lists the accepted names in full.
TEST(Harness, ParseAndDetect) {
    EXPECT_EQ(harness::parse_harness_id(" Claude ").value(), HarnessId::ClaudeCode);
    EXPECT_EQ(harness::parse_harness_id("CLAUDE_CODE").value(), HarnessId::ClaudeCode);
    EXPECT_EQ(harness::parse_harness_id("pi-agent").value(), HarnessId::PiAgent);
    EXPECT_EQ(harness::parse_harness_id("claude-code-internal").value(), HarnessId::ClaudeCodeInternal);
    EXPECT_EQ(harness::parse_harness_id("claude code").error().message,
              "unknown harness 'claude code'; expected one of: codex, codex-internal, claude-code, "
              "claudecode-internal, cursor, openclaw, openclaw-internal, kelvane, quennet, pi, hermes, kimi-code");

    // PATH is replaced, not extended, so commands installed on the machine that runs the test
    // cannot change what is detected. The stub gets its execute bit from owner_all. A HERMES_HOME
    // of spaces alone must count as unset, which the fallback to `.hermes` below shows.
    TempHome t;
    fs::create_directories(t.dir / ".claude");
    fs::create_directories(t.dir / ".pi" / "agent");
    fs::create_directories(t.dir / "bin");
    write(t.dir / "bin" / "claude", "#!/bin/sh\n");
    fs::permissions(t.dir / "bin" / "claude", fs::perms::owner_all);
    ::setenv("PATH", (t.dir / "bin").c_str(), 1);
    ::setenv("HERMES_HOME", "   ", 1);
    auto claude = report_for_home(HarnessId::ClaudeCode, t.dir);
    EXPECT_TRUE(claude.detected);
    // Two signs were found, the folder and the command, and the text joins them with a comma. The
    // next harness has only its folder and so gets one entry.
    EXPECT_EQ(claude.detection.value(), "~/.claude, `claude` on PATH");
    EXPECT_EQ(report_for_home(HarnessId::PiAgent, t.dir).detection.value(), "~/.pi/agent");
    EXPECT_EQ(skills_dir_for_home(HarnessId::Hermes, t.dir), t.dir / ".hermes" / "skills");
    ::setenv("HERMES_HOME", (t.dir / ".claude").c_str(), 1);
    // With the variable set to a real folder, the text names the variable and its value instead of
    // a path under the home.
    EXPECT_EQ(report_for_home(HarnessId::Hermes, t.dir).detection.value(),
              "$HERMES_HOME (" + (t.dir / ".claude").string() + ")");
    ::unsetenv("HERMES_HOME");
    auto cursor = report_for_home(HarnessId::Cursor, t.dir);
    EXPECT_FALSE(cursor.detected);
    EXPECT_FALSE(cursor.detection);
    // A folder named SKILL.md is not an installation; a link to a file is.
    fs::create_directories(skill_dir(t.dir, HarnessId::Cursor) / "SKILL.md");
    EXPECT_FALSE(report_for_home(HarnessId::Cursor, t.dir).installed);
    write(t.dir / "real.md", "x");
    fs::create_directories(skill_dir(t.dir, HarnessId::Codex));
    fs::create_symlink(t.dir / "real.md", skill_dir(t.dir, HarnessId::Codex) / "SKILL.md");
    EXPECT_TRUE(report_for_home(HarnessId::Codex, t.dir).installed);
}

// Runs marker texts through the classifier, then checks that what is written reads back the same,
// and last the cases that involve a real path.
TEST(Marker, Classification) {
    const std::string d = digest('a');
    struct Case {
        std::string text;
        int kind;  // index of the SourceMarker alternative
    };
    // The values must follow the order of the alternatives in `SourceMarker::value`, because the
    // loop compares them with `index()`. Reordering the variant without this list would make rows
    // fail or pass for the wrong kind.
    enum { Absent, Custom, LegacyBuiltIn, LegacyHashed, BuiltIn, Invalid };
    const std::string files = "{\"SKILL.md\":\"" + d + "\"}";
    // The two plain texts must match to the byte, so `bundled` without its newline and `custom`
    // with CRLF are invalid, while JSON may have space around it or be a positional array. A null
    // `previous` equals an absent one, but an empty map is refused. Version 2 needs `files` with
    // SKILL.md and lower-case digests of 64 characters; version 1 bears a single `sha256` or the
    // custom source.
    std::vector<Case> cases = {
        {"", Invalid},
        {"  \n", Invalid},
        {"bundled\n", LegacyBuiltIn},
        {"bundled", Invalid},
        {"custom\n", Custom},
        {"custom\r\n", Invalid},
        {"{\"version\":2,\"source\":\"bundled\",\"files\":" + files + "}", BuiltIn},
        {" {\"version\":2,\"source\":\"bundled\",\"files\":" + files + ",\"previous\":null}\n", BuiltIn},
        {"[2,\"bundled\"," + files + "]", BuiltIn},
        {"{\"version\":2,\"source\":\"bundled\",\"files\":" + files + ",\"extra\":1}", Invalid},
        {"{\"version\":2,\"version\":2,\"source\":\"bundled\",\"files\":" + files + "}", Invalid},
        {"{\"version\":2,\"source\":\"bundled\",\"files\":{\"a.md\":\"" + d + "\"}}", Invalid},
        {"{\"version\":2,\"source\":\"bundled\",\"files\":{\"SKILL.md\":\"" + d + "\",\"a//b\":\"" + d + "\"}}", Invalid},
        {"{\"version\":2,\"source\":\"bundled\",\"files\":{\"SKILL.md\":\"" + std::string(64, 'A') + "\"}}", Invalid},
        {"{\"version\":2,\"source\":\"bundled\",\"files\":{\"SKILL.md\":\"" + std::string(63, 'a') + "\"}}", Invalid},
        {"{\"version\":2,\"source\":\"bundled\",\"files\":" + files + ",\"previous\":{}}", Invalid},
        {"{\"version\":2,\"source\":\"bundled\",\"files\":" + files + ",\"previous\":{\"SKILL.md\":null,\"old.md\":\"" + d + "\"}}", BuiltIn},
        {"{\"version\":1,\"source\":\"bundled\",\"files\":" + files + "}", Invalid},
        {"{\"version\":2,\"source\":\"custom\",\"files\":" + files + "}", Invalid},
        {"{\"version\":1,\"source\":\"custom\"}", Custom},
        {"{\"version\":1,\"source\":\"bundled\"}", Invalid},
        {"{\"version\":1,\"source\":\"bundled\",\"sha256\":\"" + std::string(64, 'B') + "\"}", LegacyHashed},
        {"{\"version\":2,\"source\":\"bundled\",\"sha256\":\"" + d + "\"}", Invalid},
        {"{\"version\":2,\"source\":\"bundled\",\"files\":" + files + "} x", Invalid},
    };
    for (const auto& c : cases) EXPECT_EQ(static_cast<int>(classify_marker(c.text).value.index()), c.kind) << c.text;
    // Row 21, counted from 0, is the version 1 marker with 64 times B. Its digest comes back in
    // lower case, whereas upper case inside `files` makes a marker invalid. A row inserted before
    // it shifts this index.
    EXPECT_EQ(classify_marker(cases[21].text).get<SourceMarker::LegacyHashed>()->digest, std::string(64, 'b'));

    // The files are given in the wrong order on purpose: the line must come out sorted, and
    // without a `previous` key when there is none.
    BundleMarker m{2, SkillSource::Bundled, {{"references/video.md", digest('2')}, {"SKILL.md", digest('1')}}, std::nullopt};
    EXPECT_EQ(m.to_json_line(), "{\"version\":2,\"source\":\"bundled\",\"files\":{\"SKILL.md\":\"" + digest('1') +
                                    "\",\"references/video.md\":\"" + digest('2') + "\"}}\n");
    // Round trip of a pending marker. The nullopt for SKILL.md, meaning that it did not exist
    // before, must survive as well as the digest beside it.
    m.previous = PreviousMap{{"SKILL.md", std::nullopt}, {"references/video.md", digest('3')}};
    EXPECT_EQ(classify_marker(m.to_json_line()).get<SourceMarker::BuiltIn>()->marker, m);

    TempHome t;
    // A missing marker is an ordinary state with its own alternative, while one that exists but
    // cannot be read is an error. Callers would otherwise take an unreadable folder for an
    // untracked one.
    EXPECT_TRUE(read_skill_marker(t.dir / "none").value().is<SourceMarker::Absent>());
    fs::create_directories(t.dir / "folder");
    EXPECT_TRUE(read_skill_marker(t.dir / "folder").error().chain().starts_with("read " + (t.dir / "folder").string()));
}

// Follows one folder through a first install, a repeat without force and a repeat with force.
TEST(Install, FirstInstallSkipAndForce) {
    TempHome t;
    auto out = install_to_harnesses_at_home(t.dir, request({HarnessId::Codex}));
    // gtest evaluates the streamed text only when the check fails, so `errors[0]` is not touched
    // while the list is empty. Other checks here rely on the same.
    ASSERT_TRUE(out.errors.empty()) << out.errors[0].message;
    ASSERT_EQ(out.results.size(), 1u);
    EXPECT_EQ(out.results[0].status, InstallStatus::Installed);
    const fs::path d = skill_dir(t.dir, HarnessId::Codex);
    EXPECT_EQ(out.results[0].path, d / "SKILL.md");
    EXPECT_TRUE(fs::exists(d / ".tolva.lock"));
    EXPECT_TRUE(temp_files(d).empty());
    struct stat st {};
    ASSERT_EQ(::stat((d / "references" / "video.md").c_str(), &st), 0);
    // The mode is the one `PendingWrite` gives its temporary file, which the rename carries over
    // to the final name.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto marker = read_skill_marker(d / ".tolva-source").value();
    ASSERT_TRUE(marker.is<SourceMarker::BuiltIn>());
    EXPECT_EQ(marker.get<SourceMarker::BuiltIn>()->marker.files, SkillBundle::bundled().hashes());

    // Without force, an existing installation is skipped, though its content is the same as the
    // bundle's.
    auto again = install_to_harnesses_at_home(t.dir, request({HarnessId::Codex}));
    EXPECT_EQ(again.results.at(0).status, InstallStatus::Skipped);
    // A forced install of the same content rewrites only the marker. The file is dated back first:
    // a rewrite then shows a new time however coarse the file system's clock. The date is the one
    // read back, for a file system keeps its own grain of time, not every nanosecond it is given.
    fs::last_write_time(d / "references" / "video.md", fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
    const auto dated = fs::last_write_time(d / "references" / "video.md");
    auto forced = install_to_harnesses_at_home(t.dir, request({HarnessId::Codex}, true));
    EXPECT_EQ(forced.results.at(0).status, InstallStatus::Updated);
    EXPECT_EQ(fs::last_write_time(d / "references" / "video.md"), dated);
}

// Three ways an unforced install is refused, with the content kept in each: a foreign file in the
// way, a damaged marker, and a link where a folder belongs.
TEST(Install, Conflicts) {
    TempHome t;
    const fs::path d = skill_dir(t.dir, HarnessId::Cursor);
    // Only a resource is there, with no SKILL.md and no marker, so the folder does not count as
    // installed and the run gets as far as the conflict check.
    write(d / "references" / "video.md", "mine\n");
    auto out = install_to_harnesses_at_home(t.dir, request({HarnessId::Cursor}));
    ASSERT_EQ(out.errors.size(), 1u);
    EXPECT_EQ(out.errors[0].message, "skill installation conflicts; content preserved:\n" +
                                         (d / "references" / "video.md").string() +
                                         ": new resource conflicts with an existing file\n"
                                         "Use --force to replace conflicting skill files.");
    EXPECT_EQ(read(d / "references" / "video.md"), "mine\n");

    // Invalid marker with SKILL.md missing is refused; with SKILL.md present it is skipped.
    write(d / ".tolva-source", "garbage");
    out = install_to_harnesses_at_home(t.dir, request({HarnessId::Cursor}));
    EXPECT_EQ(out.errors.at(0).message, (d / ".tolva-source").string() + ": invalid source marker; use --force to replace it");
    // SKILL.md alone turns the error above into a skip; the damaged marker is still there.
    write(d / "SKILL.md", "x");
    EXPECT_EQ(install_to_harnesses_at_home(t.dir, request({HarnessId::Cursor})).results.at(0).status, InstallStatus::Skipped);

    // A link in place of a folder is never followed.
    const fs::path e = skill_dir(t.dir, HarnessId::Kelvane);
    fs::create_directories(e);
    fs::create_directories(t.dir / "elsewhere");
    fs::create_directory_symlink(t.dir / "elsewhere", e / "references");
    out = install_to_harnesses_at_home(t.dir, request({HarnessId::Kelvane}));
    // The message names the link and not the file that was to be written below it, since the walk
    // stops at that component.
    EXPECT_EQ(out.errors.at(0).message,
              "skill resource is not a regular file or has an unsafe parent: " + (e / "references").string());
    EXPECT_TRUE(fs::is_empty(t.dir / "elsewhere"));
}

// First a custom bundle, whose marker is the plain text and records no digests, then the removal
// of files the built-in skill no longer has.
TEST(Install, CustomSourceAndRetiredFiles) {
    TempHome t;
    const fs::path d = skill_dir(t.dir, HarnessId::Quennet);
    auto custom = request({HarnessId::Quennet});
    custom.bundle = SkillBundle{{{"SKILL.md", "custom\n"}}};
    custom.custom = true;
    EXPECT_EQ(install_to_harnesses_at_home(t.dir, custom).results.at(0).status, InstallStatus::Installed);
    EXPECT_EQ(read(d / ".tolva-source"), "custom\n");

    // The built-in skill forced over a complete marker that recorded a file no longer shipped:
    // the unchanged file goes, a changed one stays.
    auto bundle = SkillBundle::bundled();
    auto with_old = bundle;
    with_old.files["references/old.md"] = "old\n";
    with_old.files["references/edited.md"] = "edited\n";
    // Clears the custom copy with its marker, so the next write starts from nothing and records
    // digests for the two extra files.
    fs::remove_all(d);
    ASSERT_TRUE(transaction::write_bundle(d, with_old, {}));
    // The marker still holds the digest of `edited\n`. The differing content is what tells a
    // user's file from a leftover, and it is kept even under force.
    write(d / "references" / "edited.md", "the user's\n");
    auto out = install_to_harnesses_at_home(t.dir, request({HarnessId::Quennet}, true));
    ASSERT_TRUE(out.errors.empty()) << out.errors[0].message;
    EXPECT_FALSE(fs::exists(d / "references" / "old.md"));
    EXPECT_EQ(read(d / "references" / "edited.md"), "the user's\n");
}

// An unfinished update is completed without force when the marker's target is this bundle, and
// refused when it is another.
TEST(Install, InterruptedUpdateIsFinishedOnlyForTheSamePackage) {
    TempHome t;
    const fs::path d = skill_dir(t.dir, HarnessId::Openclaw);
    auto bundle = SkillBundle::bundled();
    auto n = bundle.hashes();
    // Simulate a crash after the pending marker and one renamed file.
    PreviousMap previous;
    // A nullopt for each path says that none of the files existed before the update. SKILL.md then
    // matches the target and the others are merely not written yet, so none of them is a conflict.
    for (const auto& [p, dg] : n) previous[p] = std::nullopt;
    write(d / "SKILL.md", bundle.files.at("SKILL.md"));
    write(d / ".tolva-source", BundleMarker{2, SkillSource::Bundled, n, previous}.to_json_line());
    auto out = install_to_harnesses_at_home(t.dir, request({HarnessId::Openclaw}));
    ASSERT_TRUE(out.errors.empty()) << out.errors[0].message;
    EXPECT_EQ(out.results.at(0).status, InstallStatus::Updated);
    EXPECT_EQ(read(d / "references" / "video.md"), bundle.files.at("references/video.md"));
    // The finished update must leave a marker without `previous`, or the next run would take the
    // folder for interrupted again.
    EXPECT_FALSE(read_skill_marker(d / ".tolva-source")->get<SourceMarker::BuiltIn>()->marker.previous);

    auto other = n;
    // One changed digest is enough to make it another package. The files on disk are complete at
    // this point, so the refusal comes from the marker alone.
    other["SKILL.md"] = digest('f');
    PreviousMap prev2;
    for (const auto& [p, dg] : other) prev2[p] = std::nullopt;
    write(d / ".tolva-source", BundleMarker{2, SkillSource::Bundled, other, prev2}.to_json_line());
    out = install_to_harnesses_at_home(t.dir, request({HarnessId::Openclaw}));
    EXPECT_EQ(out.errors.at(0).message, (d / ".tolva-source").string() +
                                            ": unfinished update targets another skill package; use --force to replace it");
}

// Also guards the order of steps in `visit`: a lock taken before the look at SKILL.md and the
// marker could leave folders or lock files in a home that has no skill.
TEST(Sync, EmptyHomeCreatesNothing) {
    TempHome t;
    auto r = sync::sync_installed_skills(t.dir);
    EXPECT_TRUE(r.empty());
    EXPECT_TRUE(fs::is_empty(t.dir));
}

// Sets up eight folders in different states and syncs them in one run, so it also shows that a
// paused folder does not hold up the others.
TEST(Sync, DecisionsPerTool) {
    TempHome t;
    auto bundle = SkillBundle::bundled();
    const std::string main = bundle.files.at("SKILL.md");
    // Codex: files equal the built-in ones, marker of the old text -> up_to_date after a marker rewrite.
    ASSERT_TRUE(transaction::write_bundle(skill_dir(t.dir, HarnessId::Codex), bundle, {}));
    // The old text has no digests, so SKILL.md is recognised by equality with the bundled one. The
    // other files are checked as new, found equal, and only the marker is left to replace.
    write(skill_dir(t.dir, HarnessId::Codex) / ".tolva-source", "bundled\n");
    // Claude Code: unmarked single SKILL.md that is not a known text -> UntrackedDiffers.
    write(skill_dir(t.dir, HarnessId::ClaudeCode) / "SKILL.md", "my own\n");
    // Cursor: custom marker over built-in files.
    ASSERT_TRUE(transaction::write_bundle(skill_dir(t.dir, HarnessId::Cursor), bundle, {}));
    write(skill_dir(t.dir, HarnessId::Cursor) / ".tolva-source", "custom\n");
    // OpenClaw: current marker, SKILL.md deleted -> LocalChanges.
    ASSERT_TRUE(transaction::write_bundle(skill_dir(t.dir, HarnessId::Openclaw), bundle, {}));
    fs::remove(skill_dir(t.dir, HarnessId::Openclaw) / "SKILL.md");
    // Kelvane: an older version of the skill with a file the new one no longer ships -> synced.
    auto older = bundle;
    older.files["SKILL.md"] = "older\n";
    older.files["references/gone.md"] = "gone\n";
    // The marker records the older digests and the disk matches them, so nothing counts as a
    // user's change. The new SKILL.md may replace the old one and `gone.md` may be removed.
    ASSERT_TRUE(transaction::write_bundle(skill_dir(t.dir, HarnessId::Kelvane), older, {}));
    // Quennet: unmarked copy of exactly the built-in SKILL.md -> known, synced with all files.
    write(skill_dir(t.dir, HarnessId::Quennet) / "SKILL.md", main);
    // Pi: invalid marker.
    write(skill_dir(t.dir, HarnessId::PiAgent) / "SKILL.md", main);
    // An empty object is valid JSON but no valid marker. SKILL.md equals the bundled text here,
    // which does not help, as the marker is judged first.
    write(skill_dir(t.dir, HarnessId::PiAgent) / ".tolva-source", "{}");
    // Hermes: current marker, a recorded file edited.
    ASSERT_TRUE(transaction::write_bundle(skill_dir(t.dir, HarnessId::Hermes), older, {}));
    // This copy is older too, so an update is due, but one edited file pauses the whole folder.
    write(skill_dir(t.dir, HarnessId::Hermes) / "references" / "video.md", "edited\n");

    auto r = sync::sync_installed_skills(t.dir);
    // The expected lists follow the order of `all_harnesses` and not the order of the set-up
    // above.
    EXPECT_EQ(r.synced, (std::vector{HarnessId::Kelvane, HarnessId::Quennet}));
    EXPECT_EQ(r.up_to_date, (std::vector{HarnessId::Codex}));
    EXPECT_EQ(r.custom, (std::vector{HarnessId::Cursor}));
    ASSERT_EQ(r.paused.size(), 4u);
    EXPECT_EQ(r.paused[0], std::pair(HarnessId::ClaudeCode, PauseReason::UntrackedDiffers));
    EXPECT_EQ(r.pause_details[0].second,
              std::vector<std::string>{(skill_dir(t.dir, HarnessId::ClaudeCode) / "SKILL.md").string() +
                                       ": untracked installation differs from the bundled skill"});
    EXPECT_EQ(r.paused[1], std::pair(HarnessId::Openclaw, PauseReason::LocalChanges));
    EXPECT_EQ(r.pause_details[1].second,
              std::vector<std::string>{(skill_dir(t.dir, HarnessId::Openclaw) / "SKILL.md").string() + ": deleted"});
    EXPECT_EQ(r.paused[2], std::pair(HarnessId::PiAgent, PauseReason::InvalidMarker));
    EXPECT_EQ(r.paused[3], std::pair(HarnessId::Hermes, PauseReason::LocalChanges));
    EXPECT_EQ(r.pause_details[3].second,
              std::vector<std::string>{(skill_dir(t.dir, HarnessId::Hermes) / "references" / "video.md").string() +
                                       ": modified"});
    EXPECT_TRUE(r.busy.empty());
    EXPECT_TRUE(r.failed.empty()) << r.failed[0].second;

    EXPECT_FALSE(fs::exists(skill_dir(t.dir, HarnessId::Kelvane) / "references" / "gone.md"));
    EXPECT_EQ(read(skill_dir(t.dir, HarnessId::Kelvane) / "SKILL.md"), main);
    EXPECT_EQ(read(skill_dir(t.dir, HarnessId::Quennet) / "references" / "video.md"), bundle.files.at("references/video.md"));
    EXPECT_EQ(read(skill_dir(t.dir, HarnessId::ClaudeCode) / "SKILL.md"), "my own\n");

    // A second run finds nothing left to do: the two folders synced before now count as up to
    // date, together with the one whose marker was rewritten.
    auto second = sync::sync_installed_skills(t.dir);
    EXPECT_TRUE(second.synced.empty());
    EXPECT_EQ(second.up_to_date, (std::vector{HarnessId::Codex, HarnessId::Kelvane, HarnessId::Quennet}));
}

// Both folders hold an older copy that could be updated. One is locked by a child process and must
// be reported as busy, while the other is still synced.
TEST(Sync, FolderLockedByAnotherProcessIsBusy) {
    TempHome t;
    auto bundle = SkillBundle::bundled();
    for (auto id : {HarnessId::Codex, HarnessId::ClaudeCode}) {
        auto older = bundle;
        older.files["SKILL.md"] = "older\n";
        ASSERT_TRUE(transaction::write_bundle(skill_dir(t.dir, id), older, {}));
    }
    // The child writes one byte only after it has the lock, and the read below blocks until then.
    // Without this the sync could run first and find the folder free.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
        // The child then sleeps with the descriptor open, which keeps the lock until it is killed
        // after the sync.
        int fd = ::open((skill_dir(t.dir, HarnessId::Codex) / ".tolva.lock").c_str(), O_RDWR | O_CREAT, 0600);
        ::flock(fd, LOCK_EX);
        (void)::write(ready[1], "x", 1);
        ::pause();
        ::_exit(0);
    }
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    auto r = sync::sync_installed_skills(t.dir);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(r.busy, (std::vector{HarnessId::Codex}));
    EXPECT_EQ(r.synced, (std::vector{HarnessId::ClaudeCode}));
}

// A lock file planted as a link never makes the installer or the sync create the file it
// points to.
TEST(Attack, LockFileLinkIsNotFollowed) {
    TempHome t;
    // Nothing exists at this path, so both links dangle, and opening one with creation allowed and
    // links followed would make the file appear.
    const fs::path planted = t.dir / "planted";
    for (auto id : {HarnessId::Codex, HarnessId::Cursor}) {
        fs::create_directories(skill_dir(t.dir, id));
        fs::create_symlink(planted, skill_dir(t.dir, id) / ".tolva.lock");
    }
    // Cursor has a copy for the sync to visit.
    write(skill_dir(t.dir, HarnessId::Cursor) / "SKILL.md", "older\n");
    auto out = install_to_harnesses_at_home(t.dir, request({HarnessId::Codex}));
    ASSERT_EQ(out.errors.size(), 1u);
    EXPECT_TRUE(out.errors[0].message.starts_with("lock " + skill_dir(t.dir, HarnessId::Codex).string())) << out.errors[0].message;
    auto synced = sync::sync_installed_skills(t.dir);
    ASSERT_EQ(synced.failed.size(), 1u);
    EXPECT_EQ(synced.failed[0].first, HarnessId::Cursor);
    // symlink_status looks at the path itself, so this is true only if nothing at all was created
    // there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(planted)));
    EXPECT_FALSE(fs::exists(skill_dir(t.dir, HarnessId::Codex) / "SKILL.md"));
}

// Resources are written from the skill folder down, one component at a time: a link on the
// way, at any depth, is refused and nothing lands where it points.
TEST(Attack, ResourceWritesDoNotFollowLinks) {
    TempHome t;
    const fs::path d = t.dir / "skill", outside = t.dir / "outside";
    fs::create_directories(d / "a");
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, d / "references");
    fs::create_directory_symlink(outside, d / "a" / "b");
    // The first path meets the link at the first component, the second only below a real folder.
    // In both cases the link is the file's direct parent, so the expected message is built from
    // `parent_path()`.
    for (const char* rel : {"references/video.md", "a/b/c.md"}) {
        auto w = PendingWrite::prepare_resource(d, rel, "x\n");
        ASSERT_FALSE(w) << rel;
        EXPECT_EQ(w.error().chain(), "skill resource is not a regular file or has an unsafe parent: " +
                                         (d / std::string(rel)).parent_path().string());
        EXPECT_FALSE(remove_resource(d, rel)) << rel;
    }
    EXPECT_TRUE(fs::is_empty(outside));
    // Missing folders are made on the way, and the write lands inside.
    auto w = PendingWrite::prepare_resource(d, "new/deeper/x.md", "x\n");
    ASSERT_TRUE(w) << w.error().chain();
    ASSERT_TRUE(PendingWrite::commit(std::move(*w)));
    EXPECT_EQ(read(d / "new/deeper/x.md"), "x\n");
    EXPECT_TRUE(remove_resource(d, "new/deeper/x.md"));
    EXPECT_FALSE(fs::exists(d / "new/deeper/x.md"));
    // The folder `gone` does not exist, which counts as already removed, and the call does not
    // create it.
    EXPECT_TRUE(remove_resource(d, "gone/x.md"));
}

// The folder of the references is swapped for a link to another folder again and again while
// the skill is written: whatever the timing, nothing is ever written into that other folder.
TEST(Attack, SwappedResourceFolderDuringInstall) {
    TempHome t;
    const fs::path d = skill_dir(t.dir, HarnessId::Codex), outside = t.dir / "outside";
    fs::create_directories(outside);
    // A first install makes `references` a real folder, which the exchange below needs, as both
    // names must exist.
    ASSERT_TRUE(install_to_harnesses_at_home(t.dir, request({HarnessId::Codex})).errors.empty());
    // The folder and a link to the other folder trade names atomically, over and over: at any
    // moment "references" is one or the other, never missing.
    const fs::path refs = d / "references", link = d / "references-link";
    fs::create_directory_symlink(outside, link);
    std::atomic<bool> done{false};
    // No ASSERT stands between here and the join: returning early would destroy a thread that is
    // still joinable and end the whole test program.
    std::thread swapper([&] {
        while (!done) (void)::renameat2(AT_FDCWD, refs.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
    });
    // A custom source is rewritten whole on every run, so every run writes the references.
    InstallRequest custom{std::nullopt, {HarnessId::Codex}, SkillBundle::bundled(), true, true};
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int runs = 0;
    // Runs for two seconds or until something turns up outside. The result of a run is ignored,
    // since one that meets the link is expected to fail; what counts is where files land.
    while (std::chrono::steady_clock::now() < until && fs::is_empty(outside)) {
        (void)install_to_harnesses_at_home(t.dir, custom);
        ++runs;
    }
    done = true;
    // The swapping must have stopped before the results are read and before the home is deleted.
    swapper.join();
    std::vector<std::string> found;
    for (auto& e : fs::directory_iterator(outside)) found.push_back(e.path().filename().string());
    EXPECT_TRUE(found.empty()) << "after " << runs << " runs: " << found.front();
}

// The same swap while installed digests are read: a digest is always of a file inside the
// skill folder, never of the file the link leads to.
TEST(Attack, SwappedResourceFolderDuringDigestReads) {
    TempHome t;
    const fs::path d = t.dir / "skill", outside = t.dir / "outside";
    fs::create_directories(d / "references");
    fs::create_directories(outside);
    // The two files share a name but not their content, so the digest tells which of them was
    // read.
    write(d / "references" / "video.md", "inside\n");
    write(outside / "video.md", "outside\n");
    const fs::path refs = d / "references", link = d / "references-link";
    fs::create_directory_symlink(outside, link);
    std::atomic<bool> done{false};
    std::thread swapper([&] {
        while (!done) (void)::renameat2(AT_FDCWD, refs.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
    });
    const std::string outside_digest = sha256_hex("outside\n"), inside_digest = sha256_hex("inside\n");
    int reads = 0, inside = 0, outside_reads = 0;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1); std::chrono::steady_clock::now() < until;) {
        auto got = installed_digest(d, "references/video.md");
        ++reads;
        // A read that meets the link returns an error and raises neither counter, which is why the
        // two need not add up to `reads`.
        if (got && *got == std::optional<std::string>(outside_digest)) ++outside_reads;
        if (got && *got == std::optional<std::string>(inside_digest)) ++inside;
    }
    done = true;
    swapper.join();
    EXPECT_EQ(outside_reads, 0) << "of " << reads << " reads";
    // Guards against an empty pass: if the reads had all failed, the check above would hold
    // without showing anything.
    EXPECT_GT(inside, 0) << "of " << reads << " reads";
}

// The checklist on a real pseudo-terminal: an empty confirmation asks again, Esc does
// nothing, and the terminal's mode is restored on every way out.
TEST(Prompt, ChecklistOnPseudoTerminal) {
    // The prompt reads its keys from the slave side, and the test types by writing to the master
    // side.
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    std::vector<HarnessReport> reports;
    // Just two harnesses are marked as detected, and the key sequence below counts on those two
    // being the rows to move between.
    for (auto id : all_harnesses) reports.push_back(HarnessReport{id, "/x", id == HarnessId::Cursor || id == HarnessId::Codex});
    // Keys written ahead must reach the prompt as bytes, so the line discipline neither holds
    // lines nor turns Ctrl-C into a signal; echo stays on so its restoration can be seen.
    termios before{};
    ::tcgetattr(slave, &before);
    before.c_lflag &= ~static_cast<tcflag_t>(ICANON | ISIG);
    before.c_lflag |= ECHO;
    ::tcsetattr(slave, TCSANOW, &before);
    ::tcgetattr(slave, &before);
    ::alarm(120);  // a lost key must fail the test, not hang it
    // The drawing goes to a file of its own and not to the terminal, so it can be searched
    // afterwards.
    std::FILE* out = std::tmpfile();

    std::string keys = "\r\x1b \x1b[B \r";  // confirm nothing, Esc, toggle Codex, down, toggle Cursor, confirm
    // All eight bytes are queued before the prompt starts. Esc comes directly before a space, so
    // the prompt must tell a lone Esc from the start of an arrow sequence such as the one that
    // follows.
    ASSERT_EQ(::write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    auto picked = run_interactive_prompt_on(reports, slave, out);
    ASSERT_TRUE(picked) << picked.error().chain();
    EXPECT_EQ(*picked, (std::vector{HarnessId::Codex, HarnessId::Cursor}));
    std::rewind(out);
    // A buffer of 65536 bytes, cut down to what was actually read, so the search does not run over
    // unused NUL bytes.
    std::string drawn(1 << 16, '\0');
    drawn.resize(std::fread(drawn.data(), 1, drawn.size(), out));
    EXPECT_NE(drawn.find("nothing selected — use Space to check a harness, then press Enter"), std::string::npos);
    termios after{};
    ::tcgetattr(slave, &after);
    // Compared with the mode read back after it was set, so the test does not depend on the
    // terminal's defaults.
    EXPECT_EQ(after.c_lflag, before.c_lflag);

    // With ISIG off, Ctrl-C arrives as the byte 0x03 and the prompt has to recognise it. The mode
    // must be restored on this way out as well.
    ASSERT_EQ(::write(master, "\x03", 1), 1);
    auto cancelled = run_interactive_prompt_on(reports, slave, out);
    EXPECT_EQ(cancelled.error().message, "cancelled");
    ::tcgetattr(slave, &after);
    EXPECT_EQ(after.c_lflag, before.c_lflag);

    // This report leaves the detected flag at its default. No keys are waiting now, so the prompt
    // has to give up before it reads, or the alarm would end the test.
    std::vector<HarnessReport> none{HarnessReport{HarnessId::Codex, "/x"}};
    EXPECT_TRUE(run_interactive_prompt_on(none, slave, out).error().message.starts_with("no Agent harness detected"));
    ::alarm(0);
    std::fclose(out);
    ::close(master);
    ::close(slave);
}
