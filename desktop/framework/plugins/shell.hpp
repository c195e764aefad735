#pragma once
// The shell plugin: opening web and mail links with the system's own handlers. Running
// programs is refused: no program is in its scope.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/framework/core/app.hpp"

namespace fw::plugins {

class ShellPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "shell"; }
  // A listener that hands links opening a new window (target="_blank") to plugin:shell|open.
  std::optional<std::string> initialization_script() const override;
  // open {path, with}: an http, https, mailto or tel link, with the system's default handler
  // (`with`, a program of the caller's choosing, is refused). execute and spawn {program, args,
  // options}, stdin_write {pid, buffer} and kill {pid} are refused.
  bool extend_api(Invocation& inv) override;
};

// Whether plugin:shell|open may hand a link to the system: the link in the form it was checked
// in, or why not.
std::expected<std::string, std::string> openable_link(std::string_view link);

}  // namespace fw::plugins
