#pragma once
// Semantic versions: parsing with exact error texts, writing, and ordering by major, minor,
// patch, then pre-release (a release sorts above its pre-releases), then build metadata (none
// sorts first), each dotted part compared numerically when both are digits.
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace common::semver {

struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre;    // empty when none
    std::string build;  // empty when none
    std::string to_string() const;
    bool operator==(const Version&) const = default;
};

std::expected<Version, std::string> parse(std::string_view text);
// As `parse`, after dropping leading "v" characters (how release feeds often write them).
std::expected<Version, std::string> parse_lenient(std::string_view text);

std::strong_ordering compare(const Version& a, const Version& b);
inline bool operator<(const Version& a, const Version& b) { return compare(a, b) < 0; }
inline bool operator>(const Version& a, const Version& b) { return compare(a, b) > 0; }

}  // namespace common::semver
