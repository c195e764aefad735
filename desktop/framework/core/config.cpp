#include "desktop/framework/core/config.hpp"

#include <fmt/format.h>

#include "common/semver/semver.hpp"

namespace fw {

// The one version reader lives in common; the framework keeps its record type.
Result<SemVer> SemVer::parse(std::string_view text) {
  auto v = common::semver::parse(text);
  if (!v) return fail(v.error());
  return SemVer{v->major, v->minor, v->patch, std::move(v->pre), std::move(v->build)};
}

std::string SemVer::to_string() const {
  return common::semver::Version{major, minor, patch, pre, build}.to_string();
}

}  // namespace fw
