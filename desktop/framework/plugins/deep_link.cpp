/*
 * Filters command lines down to the URLs whose scheme the configuration lists, and keeps the
 * latest batch for pages to fetch. Startup stores the schemes first, then the URLs of the launch
 * arguments; later, handle_cli_arguments replaces that batch and emits an event. Both lists sit
 * behind one mutex in a DeepLinks object that the plugin shares with the application as managed
 * state.
 */
#include "desktop/framework/plugins/deep_link.hpp"

#include "common/url/url.hpp"

namespace fw::plugins {

std::vector<std::string> DeepLinks::schemes() const {
  std::lock_guard lock(mutex_);
  return schemes_;
}

std::vector<std::string> DeepLinks::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

std::vector<std::string> DeepLinks::scheme_urls(const std::vector<std::string>& argv) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& arg : argv) {
    auto url = common::url::parse(arg);
    if (!url) continue;
    for (const auto& scheme : schemes_) {
      if (url->scheme == scheme) {
        // The argument is kept as typed, not as parsed; leaving the loop here keeps a scheme
        // listed twice from adding it twice.
        out.push_back(arg);
        break;
      }
    }
  }
  return out;
}

void DeepLinks::handle_cli_arguments(App& app, const std::vector<std::string>& argv) {
  auto urls = scheme_urls(argv);
  if (urls.empty()) return;
  {
    // The lock covers the assignment alone, so a listener that calls current() while the event is
    // emitted does not deadlock.
    std::lock_guard lock(mutex_);
    current_ = urls;
  }
  app.emit(std::string(kDeepLinkEvent), urls);
}

DeepLinkPlugin::DeepLinkPlugin(std::vector<std::string> launch_argv) : launch_argv_(std::move(launch_argv)) {}

Result<void> DeepLinkPlugin::initialize(App& app, const nlohmann::json&) {
  // The schemes come from the application's configuration of this plugin.
  std::vector<std::string> schemes;
  auto it = app.config().plugins.find("deep-link");
  if (it != app.config().plugins.end()) {
    const auto& cfg = it->second;
    if (cfg.contains("desktop") && cfg["desktop"].is_object() && cfg["desktop"].contains("schemes") &&
        cfg["desktop"]["schemes"].is_array()) {
      for (const auto& s : cfg["desktop"]["schemes"]) {
        if (s.is_string()) schemes.push_back(s.get<std::string>());
      }
    }
  }
  {
    // scheme_urls below reads these schemes and takes the same non-recursive mutex, so they must
    // be stored and the lock released first.
    std::lock_guard lock(links_->mutex_);
    links_->schemes_ = std::move(schemes);
  }
  auto urls = links_->scheme_urls(launch_argv_);
  {
    std::lock_guard lock(links_->mutex_);
    links_->current_ = std::move(urls);
  }
  app.manage(links_);
  return {};
}

bool DeepLinkPlugin::extend_api(Invocation& inv) {
  if (inv.command == "get_current") {
    auto urls = links_->current();
    // With no URLs the page gets null, not an empty list.
    if (urls.empty()) return inv.resolver.resolve(nullptr), true;
    return inv.resolver.resolve(urls), true;
  }
  if (inv.command == "is_registered" || inv.command == "register" || inv.command == "unregister") {
    // On Linux a desktop entry registers the scheme; the application does not
    // rewrite the user's MIME associations itself.
    inv.resolver.reject("scheme registration is done by installing the desktop entry (scripts/install-desktop-entry.sh)");
    return true;
  }
  return false;
}

}  // namespace fw::plugins
