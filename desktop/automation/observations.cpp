/*
 * Gives each call a private output folder below the home and lets commands refer to saved
 * observations by name. Before a command runs, rewrite replaces those names in its argv with real
 * paths and returns the new name when the command is to save one; retain then files the output
 * folder under that name. The map shares ownership of the folders, so a retained folder stays at
 * least as long as its entry. Folders left on disk are found again by their name pattern alone.
 */
#include "desktop/automation/observations.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "common/random/random.hpp"
#include "desktop/automation/runner.hpp"
#include "desktop/library/text.hpp"

namespace desktop::automation::agent {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "agent-output-";
constexpr std::string_view kFile = "observation.json";

SkillError invalid(std::string m) { return SkillError::make("INVALID_BROWSER_COMMAND", std::move(m)); }

// Each byte picks a character by its remainder, so 64 gives index 2, 'C'. Uniqueness does not rest
// on this: mkdir in create settles collisions.
std::string random_suffix() {
    static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    auto bytes = common::random::random_bytes(6);
    std::string out;
    for (auto b : bytes) out += kChars[b % 62];
    return out;
}

bool bad_name(const std::string& name) { return name.size() > 4096 || library::text::is_blank(name); }

// Sets an option's value where the option map found it: the next word, or the option word.
void set_option(std::vector<std::string>& argv, const ParsedOption& o, std::string_view name, const std::string& value) {
    // Either way one word replaces one word, so indices taken from argv earlier stay valid.
    if (o.value_index) argv[*o.value_index] = value;
    else argv[o.index] = std::string(name) + "=" + value;
}

}  // namespace

std::expected<std::shared_ptr<OutputDir>, SkillError> OutputDir::create(const fs::path& home) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        fs::path p = home / (std::string(kPrefix) + random_suffix());
        // mkdir fails on any existing entry, a link included, so success means a new folder. Only
        // a name clash earns another try.
        if (::mkdir(p.c_str(), 0700) == 0) return std::make_shared<OutputDir>(p);
        if (errno != EEXIST)
            return std::unexpected(SkillError::io("write_failed", "Cannot create the call's output folder",
                                                  std::error_code(errno, std::system_category())));
    }
    return std::unexpected(SkillError::make("write_failed", "Cannot create the call's output folder."));
}

OutputDir::~OutputDir() {
    if (!owned_) return;
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
}

// Matches by name only and cannot tell a folder in use from a leftover, so it must run while no
// call holds one in this home.
void remove_orphaned_outputs(const fs::path& home) {
    std::error_code ec;
    for (fs::directory_iterator it(home, ec), end; !ec && it != end; it.increment(ec)) {
        auto name = it->path().filename().string();
        if (name.size() != kPrefix.size() + 6 || !name.starts_with(kPrefix)) continue;
        // remove_all does not follow a link: a planted link is removed, never its target.
        std::error_code rm;
        // Has its own error code: a folder that cannot be removed must not end the loop, which
        // stops on ec.
        fs::remove_all(it->path(), rm);
    }
}

// lstat does not follow links, so a link in place of the folder or the file fails the type check.
std::expected<std::uint64_t, SkillError> observation_size(const fs::path& directory) {
    struct stat d {}, f {};
    if (::lstat(directory.c_str(), &d) != 0) return std::unexpected(invalid("Saved observation directory is unavailable."));
    if (::lstat((directory / kFile).c_str(), &f) != 0) return std::unexpected(invalid("Saved observation file is unavailable."));
    if (!S_ISDIR(d.st_mode) || !S_ISREG(f.st_mode) || static_cast<std::uint64_t>(f.st_size) > kObservationFileMax)
        return std::unexpected(invalid("Saved observation must be a regular file of at most 32 MiB."));
    return static_cast<std::uint64_t>(f.st_size);
}

std::shared_ptr<OutputDir> ObservationFiles::find(const std::string& name) const {
    if (files.empty()) return nullptr;
    if (auto it = files.find(name); it != files.end()) return it->second;
    for (const auto& [key, handle] : files) {
        auto p = (handle->path() / kFile).string();
        // A full path is accepted as well as the saved name; one that is not valid UTF-8 is
        // reachable by name only.
        if (valid_utf8(p) && p == name) return handle;
    }
    return nullptr;
}

std::expected<fs::path, SkillError> ObservationFiles::resolve(const std::string& name) const {
    auto handle = find(name);
    if (!handle) return std::unexpected(SkillError::make("CALL_OWNER_MISMATCH", "Use an observation saved by this task and run."));
    // Checked again at each use, as the file may have changed since it was retained.
    if (auto s = observation_size(handle->path()); !s) return std::unexpected(s.error());
    return handle->path() / kFile;
}

// An empty result means there is nothing to retain. On an error argv may already be partly
// rewritten, so it should not be run.
std::expected<std::optional<std::string>, SkillError> ObservationFiles::rewrite(Checked& checked, const OutputDir& output) const {
    if (checked.help) return std::nullopt;
    auto map = options(checked.argv, 0);
    if (!map) return std::unexpected(map.error());
    if (auto it = map->find("--baseline"); it != map->end()) {
        auto path = resolve(it->second.value);
        if (!path) return std::unexpected(path.error());
        set_option(checked.argv, it->second, "--baseline", utf8_lossy(path->string()));
    }
    if (checked.command == "view") {
        auto canon = canonical_command(checked.argv);
        if (!canon) return std::unexpected(canon.error());
        auto positional = positional_indices(checked.argv, canon->second, *map);
        if (!positional.empty()) {
            auto path = resolve(checked.argv[positional[0]]);
            if (!path) return std::unexpected(path.error());
            checked.argv[positional[0]] = utf8_lossy(path->string());
        }
    }
    if (auto it = map->find("--save-full"); it != map->end()) {
        const std::string& name = it->second.value;
        if (bad_name(name) || find(name)) return std::unexpected(invalid("Choose a new, nonempty observation file name."));
        // The size is not known yet, so room for a file of the full limit is required; retain
        // later counts only the real size.
        if (files.size() >= kObservationNamesMax || total + kObservationFileMax > kObservationTotalMax)
            return std::unexpected(invalid("This task has reached its saved observation limit."));
        set_option(checked.argv, it->second, "--save-full", utf8_lossy((output.path() / kFile).string()));
        return name;
    }
    return std::nullopt;
}

std::expected<void, SkillError> ObservationFiles::retain(std::string name, std::shared_ptr<OutputDir> handle) {
    struct stat st {};
    // A command that wrote no file is no error: nothing is counted and the name stays free.
    if (::lstat((handle->path() / kFile).c_str(), &st) != 0 && errno == ENOENT) return {};
    auto size = observation_size(handle->path());
    if (!size) return std::unexpected(size.error());
    // Name and limits are tested again, since other observations may have been retained after
    // rewrite.
    if (bad_name(name) || find(name)) return std::unexpected(invalid("Choose a new, nonempty observation file name."));
    if (files.size() >= kObservationNamesMax || total + *size > kObservationTotalMax)
        return std::unexpected(invalid("This task has reached its saved observation limit."));
    // Changed only after every check, so a refusal leaves the total and the map as they were.
    total += *size;
    files.emplace(std::move(name), std::move(handle));
    return {};
}

}  // namespace desktop::automation::agent
