#pragma once
// The "Copy page link" item at the end of the context menu the web engine opens inside a
// tab's page. Content webviews are registered from creation until their tab closes; the item
// appears only in registered ones, so the tab strip and the zoom panel keep the engine's menu.
#include <string>
#include <vector>

#include "desktop/framework/core/app.hpp"

namespace desktop::tabs::context_menu {

// Registers a content webview (label "app" or "ext<id>"); other labels are refused.
fw::Result<void> install(fw::App& app, fw::Webview& webview);
// Forgets a webview; a later pick of its item does nothing.
fw::Result<void> uninstall(fw::Webview& webview);

// The item's title in the language of the menu the engine built, told by the items' titles.
std::string item_title(const std::vector<std::string>& titles);

}  // namespace desktop::tabs::context_menu
