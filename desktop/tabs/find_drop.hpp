#pragma once
// Two bridges from native input to the front end: the menu's find request, broadcast as
// "quillary-page-find", and files dragged onto the window, broadcast as "quillary-file-drop".
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "desktop/framework/core/app.hpp"

namespace desktop::tabs {

inline constexpr std::string_view kFileDropEvent = "quillary-file-drop";
inline constexpr std::string_view kPageFindEvent = "quillary-page-find";

// Asks the pages to open their find bar when a tab is active.
fw::Result<void> open_active_page_find(fw::App& app);

// {"eventType", "paths", "position": {"x", "y"} or null}; logs the enter, drop and leave steps.
nlohmann::json file_drop_payload_from_drag_event(std::string_view channel, const fw::DragDropEvent& event);
void log_file_drop_emit_result(std::string_view channel, std::string_view event_type, const fw::Result<void>& outcome);

// The whole handling of one drag step of a channel ("window" or "webview"): payload, broadcast, log.
void forward_file_drag(fw::App& app, std::string_view channel, const fw::DragDropEvent& event);

}  // namespace desktop::tabs
