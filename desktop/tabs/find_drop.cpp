/*
 * Checks and broadcasts for the find request, and turns native drag steps into JSON for the pages.
 * A drag step goes through one path: build the payload, emit it, log the outcome, with the step's
 * name shared by payload and log.
 */
#include "desktop/tabs/find_drop.hpp"

#include <fmt/format.h>

#include "desktop/log/desktop_log.hpp"
#include "desktop/tabs/model.hpp"

namespace desktop::tabs {

fw::Result<void> open_active_page_find(fw::App& app) {
  auto tabs = app.state<SharedTabs>();
  if (!tabs) return fw::fail("state poisoned");
  // The lambda hands back an error text, empty when the active tab has a webview, so the broadcast
  // runs after the lock is released.
  std::string error = tabs->get().with([](TabsState& s) -> std::string {
    if (!s.active_tab_id) return "No active tab";
    if (!s.webviews.contains(*s.active_tab_id)) return "Active tab webview missing";
    return {};
  });
  if (!error.empty()) return fw::fail(error);
  // Every page hears it; which one opens its find bar is the front end's choice.
  app.emit(std::string(kPageFindEvent), nullptr);
  return {};
}

namespace {

std::string_view kind_name(fw::DragDropKind kind) {
  switch (kind) {
    case fw::DragDropKind::Enter: return "enter";
    case fw::DragDropKind::Over: return "over";
    case fw::DragDropKind::Drop: return "drop";
    case fw::DragDropKind::Leave: return "leave";
  }
  // Reached only by a value outside the enumerators; it is then named as the end of a drag.
  return "leave";
}

}  // namespace

// Only enter and drop carry paths; over has an empty array and a position, leave an empty array
// and a null position. A drop of /a.txt at (10, 20) gives eventType "drop", paths ["/a.txt"] and
// position {"x": 10, "y": 20}. Over steps write no log line here, since they repeat while the
// pointer moves.
nlohmann::json file_drop_payload_from_drag_event(std::string_view channel, const fw::DragDropEvent& event) {
  auto type = kind_name(event.kind);
  const auto& pos = event.position;
  bool has_paths = event.kind == fw::DragDropKind::Enter || event.kind == fw::DragDropKind::Drop;
  if (has_paths) {
    desktop::write_backend_log_line(fmt::format("[dnd/native] channel={} event={} paths={} position=({}, {})", channel, type,
                                            event.paths.size(), pos.x, pos.y));
  } else if (event.kind == fw::DragDropKind::Leave) {
    desktop::write_backend_log_line(fmt::format("[dnd/native] channel={} event=leave", channel));
  }
  nlohmann::json payload = nlohmann::json::object();
  payload["eventType"] = type;
  payload["paths"] = has_paths ? nlohmann::json(event.paths) : nlohmann::json::array();
  payload["position"] = event.kind == fw::DragDropKind::Leave ? nlohmann::json(nullptr)
                                                                : nlohmann::json{{"x", pos.x}, {"y", pos.y}};
  return payload;
}

// A failure is logged for every kind of step, over included; a success is logged for all but over.
void log_file_drop_emit_result(std::string_view channel, std::string_view event_type, const fw::Result<void>& outcome) {
  if (!outcome) {
    desktop::write_backend_log_line(fmt::format("[dnd/native] channel={} event_type={} emit_failed event={} error={}", channel,
                                            event_type, kFileDropEvent, outcome.error().message));
  } else if (event_type != "over") {
    desktop::write_backend_log_line(
        fmt::format("[dnd/native] channel={} event_type={} emit_ok event={}", channel, event_type, kFileDropEvent));
  }
}

void forward_file_drag(fw::App& app, std::string_view channel, const fw::DragDropEvent& event) {
  // Building the payload also writes the native log line, so that line comes before the one about
  // the emit.
  auto payload = file_drop_payload_from_drag_event(channel, event);
  app.emit(std::string(kFileDropEvent), payload);
  log_file_drop_emit_result(channel, kind_name(event.kind), {});
}

}  // namespace desktop::tabs
