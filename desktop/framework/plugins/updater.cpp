/*
 * Turns a page's update commands into blocking work for the application's facility and answers
 * from within that work. A check stores the release it finds in the resource table under the
 * calling page, and the other commands look it up by the same owner before their work starts. A
 * page therefore has to check first and can name only releases of its own.
 */
#include "desktop/framework/plugins/updater.hpp"

#include <fmt/format.h>

namespace fw::plugins {

// Returns false for a foreign command; true means handled, even if the answer is a refusal.
bool UpdaterPlugin::extend_api(Invocation& inv) {
  const std::string& command = inv.command;
  if (command != "check" && command != "download" && command != "install" && command != "download_and_install") {
    return false;
  }
  if (!inv.app || !facility_.check || !facility_.run_blocking) {
    return inv.resolver.reject(fmt::format("updates are {}", kNotSupportedHere)), true;
  }
  Resolver resolver = inv.resolver;
  if (command == "check") {
    // The work can outlive this call, so it captures its own resolver, table and owner and not the
    // invocation.
    facility_.run_blocking([resolver, check = facility_.check, table = inv.app->resource_table(), owner = resource_owner(inv)] {
      auto found = check();
      if (!found) return (void)resolver.reject_json_text(found.error());
      if (!*found) return (void)resolver.resolve(nullptr);
      auto answer = (*found)->metadata();
      answer["rid"] = table->add(owner, *found);
      resolver.resolve(answer);
    });
    return true;
  }
  auto rid = arg<ResourceId>(inv, "rid");
  if (!rid) return inv.resolver.reject(rid.error()), true;
  auto update = inv.app->resources().get<AvailableUpdate>(resource_owner(inv), *rid);
  if (!update) return inv.resolver.reject(fmt::format("resource {} is no update", *rid)), true;
  // download_and_install sets both flags; a failed download then ends the work before the install.
  const bool fetch = command != "install", apply = command != "download";
  facility_.run_blocking([resolver, update, fetch, apply] {
    if (fetch) {
      if (auto r = update->download(); !r) return (void)resolver.reject_json_text(r.error());
    }
    if (apply) {
      if (auto r = update->install(); !r) return (void)resolver.reject_json_text(r.error());
    }
    resolver.resolve(nullptr);
  });
  return true;
}

}  // namespace fw::plugins
