#pragma once
// The five tab commands and the navigation of the workspace to a route. Each
// takes the model's lock only to read or change it and does its webview work
// on the main thread with the lock released.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/framework/core/app.hpp"
#include "desktop/tabs/model.hpp"

namespace desktop::tabs {

// What the tab host asks of other parts of the application when a tab's page
// goes away; either may be empty.
struct TabServices {
  std::function<void(fw::App&, const std::string& label)> retire_library_cache_owner;
  std::function<void(fw::App&, const std::string& label)> cancel_downloads_for_view;
  // Takes over the downloads of a new tab's webview before its first page loads.
  std::function<fw::Result<void>(fw::App&, fw::Webview&)> install_downloads;
  // The new-window handler of every tab: windows its page opens.
  std::function<fw::NewWindowAnswer(fw::App&, const std::string& opener, const std::string& url)> new_window;
  // Closes the popup `label` if it is still pending; false when it is not.
  std::function<bool(fw::App&, const std::string& label)> close_pending_popup;
};

fw::Result<void> get_tabs(fw::App& app);
fw::Result<uint32_t> open_tab_with_activation(fw::App& app, const std::shared_ptr<fw::Window>& caller_window,
                                              const std::string& url, bool activate);
// A tab showing the web address `address` (http or https) exactly: never read as one of the
// application's own pages, whatever host it names. Fails with "Unsupported URL" for anything else.
fw::Result<uint32_t> open_web_address_tab(fw::App& app, const std::shared_ptr<fw::Window>& caller_window,
                                          const std::string& address, bool activate);
fw::Result<void> switch_tab(fw::App& app, const std::shared_ptr<fw::Window>& caller_window, uint32_t id);
fw::Result<void> reorder_tab(fw::App& app, uint32_t id, std::optional<uint32_t> before);
fw::Result<void> close_tab(fw::App& app, const std::shared_ptr<fw::Window>& caller_window, uint32_t id);
fw::Result<void> navigate_workspace_to_route(fw::App& app, const std::string& route);

}  // namespace desktop::tabs
