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

}  // namespace desktop::tabs
