/*
 * Maps each harness id to its names and its skills folder under a home directory, and probes the
 * machine for signs that the harness is present. Names come from one table indexed by the enum
 * value, while folders and probes are chosen by switches over the same enum, so a new harness has
 * to be added in each of these places. A full report run resolves the home directory once, then
 * builds one report per harness from folder checks and PATH lookups. Nothing is cached:
 * environment variables and the file system are read again on each call.
 */
#include "tolva/skill_install/harness.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

namespace tolva::skill_install {

namespace fs = std::filesystem;

namespace {

// The three spellings of one harness; `id` and `serialized` differ for some rows, such as "pi" and
// "pi-agent", so they are not interchangeable.
struct Row {
    std::string_view id, serialized, display;
};

// Indexed by the numeric value of HarnessId, so the row order must match the enumerator order. A
// row out of place would give a harness another one's names without any error.
constexpr Row rows[12] = {
    {"codex", "codex", "Codex"},
    {"codex-internal", "codex-internal", "Codex (internal)"},
    {"claude-code", "claude-code", "Claude Code"},
    {"claudecode-internal", "claude-code-internal", "Claude Code (internal)"},
    {"cursor", "cursor", "Cursor"},
    {"openclaw", "openclaw", "OpenClaw"},
    {"openclaw-internal", "openclaw-internal", "OpenClaw (internal)"},
    {"kelvane", "kelvane", "Kelvane"},
    {"quennet", "quennet", "Quennet"},
    {"pi", "pi-agent", "Pi"},
    {"hermes", "hermes", "Hermes Agent"},
    {"kimi-code", "kimi-code", "Kimi Code"},
};

// The result is a view into `s` and lives no longer than its text. For "  pi " the first kept
// index is 2 and the last is 3, so the length is 3 - 2 + 1 = 2. Blank input gives an empty view.
std::string_view trim(std::string_view s) {
    const char* ws = " \t\n\r\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == s.npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The folder an environment variable names, when it is set and not blank.
std::optional<fs::path> env_home(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    std::string_view t = trim(v);
    if (t.empty()) return std::nullopt;
    return fs::path(std::string(t));
}

// Follows symlinks, so a link to a folder counts. The error code overload keeps a missing or
// unreadable path from throwing; it simply yields false.
bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(fs::status(p, ec));
}

}  // namespace

std::string_view as_str(HarnessId id) { return rows[static_cast<int>(id)].id; }
std::string_view serialized_id(HarnessId id) { return rows[static_cast<int>(id)].serialized; }
std::string_view display_name(HarnessId id) { return rows[static_cast<int>(id)].display; }

// For Hermes and KimiCode a non-blank environment variable replaces the whole harness folder and
// `home` is ignored; "skills" is still appended. With HERMES_HOME=/opt/h the result is
// /opt/h/skills.
fs::path skills_dir_for_home(HarnessId id, const fs::path& home) {
    switch (id) {
        case HarnessId::Codex: return home / ".agents" / "skills";
        case HarnessId::CodexInternal: return home / ".codex-internal" / "skills";
        case HarnessId::ClaudeCode: return home / ".claude" / "skills";
        case HarnessId::ClaudeCodeInternal: return home / ".claude-internal" / "skills";
        case HarnessId::Cursor: return home / ".cursor" / "skills";
        case HarnessId::Openclaw: return home / ".openclaw" / "skills";
        case HarnessId::OpenclawInternal: return home / ".openclaw-internal" / "skills";
        case HarnessId::Kelvane: return home / ".kelvane" / "skills";
        case HarnessId::Quennet: return home / ".quennet" / "skills";
        case HarnessId::PiAgent: return home / ".pi" / "agent" / "skills";
        case HarnessId::Hermes: return env_home("HERMES_HOME").value_or(home / ".hermes") / "skills";
        case HarnessId::KimiCode: return env_home("KIMI_CODE_HOME").value_or(home / ".kimi-code") / "skills";
    }
    // Reached only for a value that matches none of the cases.
    return home;
}

// Each probe that succeeds adds a short text to `signals`, and one signal is enough to count as
// detected. Probe order is the order of the texts in `detection`, for example "~/.codex, `codex`
// on PATH".
HarnessReport report_for_home(HarnessId id, const fs::path& home) {
    HarnessReport r{id, skills_dir_for_home(id, home)};
    std::vector<std::string> signals;
    auto folder = [&](const fs::path& p, std::string text) {
        if (is_dir(p)) signals.push_back(std::move(text));
    };
    auto command = [&](std::string_view name) {
        if (harness::command_on_path(name)) signals.push_back(fmt::format("`{}` on PATH", name));
    };
    // A set variable wins outright: if the folder it names does not exist, the default folder
    // under home is not tried. This matches the choice made in skills_dir_for_home.
    auto env_folder = [&](const char* var, const char* fallback_dir, const char* fallback_text) {
        if (auto p = env_home(var)) folder(*p, fmt::format("${} ({})", var, p->string()));
        else folder(home / fallback_dir, fallback_text);
    };
    switch (id) {
        case HarnessId::Codex:
            folder(home / ".codex", "~/.codex");
            folder(home / ".agents" / "skills", "~/.agents/skills");
            command("codex");
            break;
        case HarnessId::CodexInternal:
            folder(home / ".codex-internal", "~/.codex-internal");
            command("codex-internal");
            break;
        case HarnessId::ClaudeCode:
            folder(home / ".claude", "~/.claude");
            command("claude");
            break;
        case HarnessId::ClaudeCodeInternal:
            folder(home / ".claude-internal", "~/.claude-internal");
            command("claude-internal");
            command("claudecode-internal");
            command("claude-code-internal");
            break;
        case HarnessId::Cursor:
            folder(home / ".cursor", "~/.cursor");
            command("cursor");
            break;
        case HarnessId::Openclaw:
            folder(home / ".openclaw", "~/.openclaw");
            command("openclaw");
            break;
        case HarnessId::OpenclawInternal:
            folder(home / ".openclaw-internal", "~/.openclaw-internal");
            command("openclaw-internal");
            break;
        case HarnessId::Kelvane:
            folder(home / ".kelvane", "~/.kelvane");
            command("kelvane");
            break;
        case HarnessId::Quennet:
            folder(home / ".quennet", "~/.quennet");
            command("quennet");
            break;
        case HarnessId::PiAgent:
            // Reports only the deeper folder when it exists, since ~/.pi then exists too and would
            // be listed twice over.
            if (is_dir(home / ".pi" / "agent")) signals.push_back("~/.pi/agent");
            else folder(home / ".pi", "~/.pi");
            command("pi");
            break;
        case HarnessId::Hermes:
            env_folder("HERMES_HOME", ".hermes", "~/.hermes");
            command("hermes");
            break;
        case HarnessId::KimiCode:
            env_folder("KIMI_CODE_HOME", ".kimi-code", "~/.kimi-code");
            command("kimi");
            break;
    }
    // `detection` is assigned only when there is at least one signal.
    r.detected = !signals.empty();
    if (r.detected) {
        std::string joined;
        for (const auto& s : signals) joined += (joined.empty() ? "" : ", ") + s;
        r.detection = std::move(joined);
    }
    std::error_code ec;
    // Independent of detection: the skill file may be present while no signal was found, and the
    // reverse. A failed status call counts as not installed.
    r.installed = fs::is_regular_file(fs::status(r.skills_dir / "ferrule" / "SKILL.md", ec));
    return r;
}

namespace harness {

// Matching is exact after trimming and lowercasing, so " Claude_Code " becomes "claude_code" and
// gives ClaudeCode. The error text quotes this normalized form, not the raw input.
std::expected<HarnessId, Error> parse_harness_id(std::string_view text) {
    std::string s(trim(text));
    // Changes ASCII letters only, so the result does not depend on the locale.
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    struct Alias {
        std::string_view name;
        HarnessId id;
    };
    // Contains both the `id` and the `serialized` spelling of each row in `rows`, so either can be
    // parsed back. Names must be lowercase, or the lowercased input could never equal them.
    static constexpr Alias aliases[] = {
        {"codex", HarnessId::Codex},
        {"codex-internal", HarnessId::CodexInternal}, {"codex_internal", HarnessId::CodexInternal},
        {"codexinternal", HarnessId::CodexInternal},
        {"claude-code", HarnessId::ClaudeCode}, {"claude_code", HarnessId::ClaudeCode},
        {"claudecode", HarnessId::ClaudeCode}, {"claude", HarnessId::ClaudeCode}, {"cc", HarnessId::ClaudeCode},
        {"claudecode-internal", HarnessId::ClaudeCodeInternal}, {"claude-code-internal", HarnessId::ClaudeCodeInternal},
        {"claude_code_internal", HarnessId::ClaudeCodeInternal}, {"claude-internal", HarnessId::ClaudeCodeInternal},
        {"claude_internal", HarnessId::ClaudeCodeInternal},
        {"cursor", HarnessId::Cursor},
        {"openclaw", HarnessId::Openclaw}, {"open-claw", HarnessId::Openclaw},
        {"openclaw-internal", HarnessId::OpenclawInternal}, {"openclaw_internal", HarnessId::OpenclawInternal},
        {"open-claw-internal", HarnessId::OpenclawInternal},
        {"kelvane", HarnessId::Kelvane}, {"kel-vane", HarnessId::Kelvane},
        {"quennet", HarnessId::Quennet}, {"quen-net", HarnessId::Quennet},
        {"pi", HarnessId::PiAgent}, {"pi-agent", HarnessId::PiAgent}, {"pi_agent", HarnessId::PiAgent},
        {"piagent", HarnessId::PiAgent},
        {"hermes", HarnessId::Hermes}, {"hermes-agent", HarnessId::Hermes}, {"hermes_agent", HarnessId::Hermes},
        {"hermesagent", HarnessId::Hermes},
        {"kimi-code", HarnessId::KimiCode}, {"kimicode", HarnessId::KimiCode}, {"kimi", HarnessId::KimiCode},
        {"kimi-cli", HarnessId::KimiCode}, {"kimi_cli", HarnessId::KimiCode},
    };
    for (const auto& a : aliases)
        if (a.name == s) return a.id;
    std::string ids;
    for (auto h : all_harnesses) ids += (ids.empty() ? "" : ", ") + std::string(as_str(h));
    return std::unexpected(error(fmt::format("unknown harness '{}'; expected one of: {}", s, ids)));
}

// Walks PATH entry by entry without running anything. A name containing a slash is refused,
// because it would be a path rather than a command to look up.
bool command_on_path(std::string_view name) {
    const char* path = std::getenv("PATH");
    if (!path || name.empty() || name.find('/') != name.npos) return false;
    std::string_view rest(path);
    while (true) {
        auto colon = rest.find(':');
        // With no colon left, `colon` is npos and substr takes the whole rest. "/bin::/usr/bin"
        // yields "/bin", then an empty entry, then "/usr/bin".
        std::string_view dir = rest.substr(0, colon);
        // An empty entry means the current folder, as the shell reads it.
        fs::path candidate = fs::path(dir.empty() ? "." : std::string(dir)) / std::string(name);
        struct stat st {};
        // The regular file test is needed because folders usually carry the execute bit as well
        // and would pass access().
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return true;
        // Tested after the entry is checked, so the last one is not skipped; a trailing colon
        // leaves an empty `rest` that gets one more pass.
        if (colon == rest.npos) return false;
        rest.remove_prefix(colon + 1);
    }
}

// An unset or empty HOME falls back to the user database entry of the real user id. The path
// copies the text, as getpwuid returns storage that later calls may overwrite.
std::optional<fs::path> home_dir() {
    if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
    return std::nullopt;
}

// Gives one report per harness in the order of `all_harnesses`, including those not detected. The
// only error returned is an unresolved home directory, which stops the run before any probe.
std::expected<std::vector<HarnessReport>, Error> all_harness_reports() {
    auto home = home_dir();
    if (!home) return std::unexpected(error("could not resolve home directory"));
    std::vector<HarnessReport> out;
    for (auto id : all_harnesses) out.push_back(report_for_home(id, *home));
    return out;
}

}  // namespace harness

}  // namespace tolva::skill_install
