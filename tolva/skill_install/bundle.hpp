#pragma once
// The agent skill as data: relative path -> bytes, the thirteen files built into tolva, and
// the loading of a replacement skill named by `install-skill --source`.
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "tolva/skill_install/error.hpp"

namespace tolva::skill_install {

inline constexpr std::string_view skill_name = "ferrule";
inline constexpr std::string_view skill_main_file = "SKILL.md";

// The relative-path rule every path entering a bundle, a marker or a skill folder passes:
// non-empty, "/"-separated components that are non-empty, not hidden (no leading "."), and
// free of NUL, ":" and backslash.
bool is_safe_resource_path(std::string_view relative);

std::string sha256_hex(std::string_view content);

using DigestMap = std::map<std::string, std::string>;

struct SkillBundle {
    std::map<std::string, std::string> files;  // ascending byte order of the path

    static SkillBundle bundled();
    static std::expected<SkillBundle, Error> load(const std::filesystem::path& source);
    DigestMap hashes() const;
};

namespace bundle {
// Collects the regular files under `folder` (hidden entries skipped) into `out`, keyed by the
// path relative to `root`.
std::expected<void, Error> collect_dir(const std::filesystem::path& root, const std::filesystem::path& folder,
                                       std::map<std::string, std::string>& out);
}  // namespace bundle

// The built-in texts, in table order.
struct BuiltInFile {
    std::string_view path;
    std::string_view content;
};
extern const BuiltInFile built_in_files[13];

}  // namespace tolva::skill_install
