#pragma once
// The source marker ".tolva-source" of an installed skill: where its content came from and,
// for the built-in skill, the digest of every installed file.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tolva/skill_install/bundle.hpp"
#include "tolva/skill_install/error.hpp"

namespace tolva::skill_install {

inline constexpr std::string_view marker_file_name = ".tolva-source";
inline constexpr std::string_view lock_file_name = ".tolva.lock";
inline constexpr std::string_view custom_marker_text = "custom\n";
inline constexpr std::string_view old_built_in_marker_text = "bundled\n";

using PreviousMap = std::map<std::string, std::optional<std::string>>;

enum class SkillSource { Bundled, Custom };

struct BundleMarker {
    std::uint8_t version = 2;
    SkillSource source = SkillSource::Bundled;
    DigestMap files;
    std::optional<PreviousMap> previous;

    std::string to_json_line() const;
    bool operator==(const BundleMarker&) const = default;
};

struct SourceMarker {
    struct Absent {};
    struct Custom {};
    struct LegacyBuiltIn {};
    struct LegacyHashed {
        std::string digest;
    };
    struct BuiltIn {
        BundleMarker marker;
    };
    struct Invalid {};
    std::variant<Absent, Custom, LegacyBuiltIn, LegacyHashed, BuiltIn, Invalid> value;

    template <class T>
    bool is() const { return std::holds_alternative<T>(value); }
    template <class T>
    const T* get() const { return std::get_if<T>(&value); }
};

// 64 lower-case hexadecimal characters.
bool is_digest(std::string_view s);

std::expected<SourceMarker, Error> read_skill_marker(const std::filesystem::path& marker);
// Classifies marker bytes (the reader without the file).
SourceMarker classify_marker(std::string_view content);

// Digests of the official single-file SKILL.md texts of earlier releases (LF and CRLF forms):
// comment lines beginning with "#", then one digest per line.
extern const std::string_view OFFICIAL_SKILL_HASHES;
bool is_official_skill_digest(std::string_view digest);

}  // namespace tolva::skill_install
