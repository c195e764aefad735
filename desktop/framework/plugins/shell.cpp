/*
 * Passes links from pages to the system's URL opener once openable_link has accepted them, and
 * rejects the commands that would start or control programs. Clicks caught by the injected script
 * and direct calls from a page arrive at the same open command, so both go through the same check.
 */
#include "desktop/framework/plugins/shell.hpp"

#include <fmt/format.h>

#include "common/url/url.hpp"

namespace fw::plugins {

std::optional<std::string> ShellPlugin::initialization_script() const {
  // The window property keeps a second run from adding a second listener. The listener runs in the
  // capture phase and looks upwards with closest, so a click on an image inside a link counts too;
  // a.href gives the absolute URL even for a relative link.
  return std::string(R"JS((function () {
  if (window.__FW_SHELL_LINKS__) return;
  Object.defineProperty(window, '__FW_SHELL_LINKS__', { value: true });
  document.addEventListener('click', function (e) {
    var a = e.target && e.target.closest ? e.target.closest('a[href]') : null;
    if (!a || a.target !== '_blank' || !window.__FW__) return;
    e.preventDefault();
    window.__FW__.invoke('plugin:shell|open', { path: a.href });
  }, true);
})();
)JS");
}

std::expected<std::string, std::string> openable_link(std::string_view link) {
  auto refused = [&] {
    return std::unexpected(fmt::format("only http, https, mailto and tel links may be opened, not `{}`", link));
  };
  auto url = common::url::parse(link);
  if (!url) return refused();
  if (url->scheme == "http" || url->scheme == "https") {
    // A web link needs a non-empty host and must carry no user name or password.
    if (!url->host || url->host->empty() || !url->username.empty() || !url->password.empty()) return refused();
  } else if (url->scheme == "mailto" || url->scheme == "tel") {
    // A bare "mailto:" or "tel:" names nobody to reach and is refused.
    if (url->path.empty()) return refused();
  } else {
    return refused();
  }
  return url->serialize();
}

bool ShellPlugin::extend_api(Invocation& inv) {
  const std::string& command = inv.command;
  if (command == "open") {
    auto path = arg<std::string>(inv, "path");
    if (!path) return inv.resolver.reject(path.error()), true;
    auto with = arg<std::optional<nlohmann::json>>(inv, "with");
    if (!with) return inv.resolver.reject(with.error()), true;
    // An explicit null counts the same as leaving `with` out.
    if (*with && !(*with)->is_null()) return inv.resolver.reject("links open with the system's default handler only"), true;
    auto link = openable_link(*path);
    if (!link) return inv.resolver.reject(link.error()), true;
    if (!inv.app) return inv.resolver.reject("no application"), true;
    // Opens the serialised form that openable_link returned, not the caller's original text.
    auto opened = inv.app->runtime().open_url(*link);
    if (!opened) return inv.resolver.reject(opened.error().message), true;
    return inv.resolver.resolve(nullptr), true;
  }
  if (command == "execute" || command == "spawn") {
    auto program = arg<std::string>(inv, "program");
    if (!program) return inv.resolver.reject(program.error()), true;
    return inv.resolver.reject(fmt::format("program not allowed on the configured shell scope: {}", *program)), true;
  }
  if (command == "stdin_write" || command == "kill") {
    auto pid = arg<uint32_t>(inv, "pid");
    if (!pid) return inv.resolver.reject(pid.error()), true;
    return inv.resolver.reject(fmt::format("no process {} was started by the shell plugin", *pid)), true;
  }
  return false;
}

}  // namespace fw::plugins
