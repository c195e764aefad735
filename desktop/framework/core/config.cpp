#include "desktop/framework/core/config.hpp"

#include <fmt/format.h>

#include <charconv>

namespace fw {
namespace {

Result<uint64_t> number(std::string_view part, std::string_view text, std::string_view what) {
  if (part.empty()) return fail(fmt::format("invalid version `{}`: empty {} number", text, what));
  if (part.size() > 1 && part[0] == '0') {
    return fail(fmt::format("invalid version `{}`: {} number has a leading zero", text, what));
  }
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
  if (ec != std::errc() || p != part.data() + part.size()) {
    return fail(fmt::format("invalid version `{}`: {} number is not a number", text, what));
  }
  return v;
}

bool valid_identifiers(std::string_view s, bool numeric_rule) {
  if (s.empty()) return false;
  size_t start = 0;
  while (true) {
    auto end = s.find('.', start);
    std::string_view id = s.substr(start, end == std::string_view::npos ? s.npos : end - start);
    if (id.empty()) return false;
    bool all_digits = true;
    for (char c : id) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
      all_digits = all_digits && std::isdigit(static_cast<unsigned char>(c));
    }
    if (numeric_rule && all_digits && id.size() > 1 && id[0] == '0') return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    if (!valid_identifiers(v.build, false)) return fail(fmt::format("invalid version `{}`: bad build metadata", text));
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    if (!valid_identifiers(v.pre, true)) return fail(fmt::format("invalid version `{}`: bad pre-release", text));
  }
  auto d1 = core.find('.');
  auto d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
  if (d1 == std::string_view::npos || d2 == std::string_view::npos || core.find('.', d2 + 1) != std::string_view::npos) {
    return fail(fmt::format("invalid version `{}`: expected major.minor.patch", text));
  }
  auto major = number(core.substr(0, d1), text, "major");
  if (!major) return std::unexpected(major.error());
  auto minor = number(core.substr(d1 + 1, d2 - d1 - 1), text, "minor");
  if (!minor) return std::unexpected(minor.error());
  auto patch = number(core.substr(d2 + 1), text, "patch");
  if (!patch) return std::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::string SemVer::to_string() const {
  std::string s = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

}  // namespace fw
