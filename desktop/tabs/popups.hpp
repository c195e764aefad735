#pragma once
// Popup tabs: windows a page opened, shown as pending tabs until their page shows, and the
// source tab that a finished capture closes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/framework/core/app.hpp"
#include "desktop/tabs/model.hpp"

namespace desktop::tabs {

// In the strip and not pending (caller holds the lock).
bool has_visible_tab(const TabsState& state, std::string_view label);
// The tab a download or capture came from, when it is to be closed now: only with an explicit
// yes, never the workspace, only a visible tab the application opened whose page never
// started loading (caller holds the lock).
std::optional<uint32_t> pdf_source_tab_to_close(const TabsState& state, std::string_view label,
                                                std::optional<bool> close);
// Takes a pending popup's tab out of the strip; nothing for a label that is not pending.
void remove_pending_popup_tab(fw::App& app, std::string_view label);

// The label of a window a page is about to open ("ext" and the next tab id); the id is used up
// even when the window never opens.
fw::Result<std::string> reserve_popup_tab_label(fw::App& app);
// Whether the opener is a tab in the strip that is not itself pending.
bool popup_opener_is_live(fw::App& app, std::string_view opener_label);
// Shows the popup as the active, pending tab (titled after the URL's host) while its page is
// still hidden in its own window (main thread).
fw::Result<void> show_pending_popup_tab(fw::App& app, std::string_view popup_label, std::string_view opener_label,
                                        const std::string& url);
// Makes a pending popup an ordinary tab (caller holds the lock).
void publish_popup_tab(TabsState& state, const TabSummary& summary);
// Moves the popup's webview into the main window as an ordinary tab and drops the popup's own
// window (main thread).
fw::Result<void> adopt_popup_tab(fw::App& app, fw::Webview& popup, std::optional<std::string> url);
// The title or URL of an adopted popup's page, into its tab.
void update_popup_tab_metadata(fw::App& app, const fw::Webview& popup, std::optional<std::string> title,
                               std::optional<std::string> url);

}  // namespace desktop::tabs
