#pragma once
// Every plugin command the access table grants the front end, with arguments to call it with
// from the workspace page and what it answers: shared by the headless test and the one in the
// real window.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace desktop::app::testing {

enum class Expect {
  Served,       // answers a value
  Unsupported,  // answers that this platform does not support it
  Refused,      // answers an error of its own (the arguments, the network, a missing resource)
};

struct Call {
  nlohmann::json args;
  Expect expect;
};

enum class GrantedCallsOn { Headless, Gtk };

// The arguments each granted key is called with, and what it answers; a key of the access table
// missing here fails the test. `image_rid`: an image the page made (for rgba, size and close). On GTK images decode; the
// image file and bytes given are then real pictures.
inline std::map<std::string, Call> granted_calls(uint32_t image_rid, GrantedCallsOn on,
                                                 const nlohmann::json& picture_bytes = {137, 80, 78, 71},
                                                 const std::string& picture_path = "/nonexistent/picture.png") {
  using nlohmann::json;
  std::map<std::string, Call> calls = {
      {"plugin:app|bundle_type", {{}, Expect::Served}},
      {"plugin:app|framework_version", {{}, Expect::Served}},
      {"plugin:app|identifier", {{}, Expect::Served}},
      {"plugin:app|name", {{}, Expect::Served}},
      {"plugin:app|register_listener", {{{"event", "back-button"}, {"handler", 1}}, Expect::Unsupported}},
      {"plugin:app|remove_listener", {{{"event", "back-button"}, {"channelId", 1}}, Expect::Unsupported}},
      {"plugin:app|version", {{}, Expect::Served}},
      {"plugin:dialog|save", {{{"options", {{"defaultPath", "/tmp/report.pdf"}}}}, Expect::Served}},
      {"plugin:event|emit", {{{"event", "probe"}, {"payload", 1}}, Expect::Served}},
      {"plugin:event|emit_to", {{{"event", "probe"}, {"target", "tabbar"}}, Expect::Served}},
      {"plugin:event|listen", {{{"event", "probe"}, {"handler", 4}}, Expect::Served}},
      {"plugin:event|unlisten", {{{"event", "probe"}, {"eventId", 4}}, Expect::Served}},
      {"plugin:ferrule|browser_agent_control", {{{"request", json::object()}}, Expect::Refused}},
      {"plugin:ferrule|browser_agent_files", {{{"request", json::object()}}, Expect::Refused}},
      {"plugin:ferrule|ferrule_execute", {{{"request", json::object()}}, Expect::Refused}},
      {"plugin:ferrule|ferrule_info", {{}, Expect::Served}},
      {"plugin:image|from_bytes",
       {{{"bytes", picture_bytes}}, on == GrantedCallsOn::Gtk ? Expect::Served : Expect::Unsupported}},
      {"plugin:image|from_path", {{{"path", picture_path}}, on == GrantedCallsOn::Gtk ? Expect::Served : Expect::Refused}},
      {"plugin:image|new", {{{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}}, Expect::Served}},
      {"plugin:image|rgba", {{{"rid", image_rid}}, Expect::Served}},
      {"plugin:image|size", {{{"rid", image_rid}}, Expect::Served}},
      {"plugin:path|basename", {{{"path", "/a/b.txt"}}, Expect::Served}},
      {"plugin:path|dirname", {{{"path", "/a/b.txt"}}, Expect::Served}},
      {"plugin:path|extname", {{{"path", "/a/b.txt"}}, Expect::Served}},
      {"plugin:path|is_absolute", {{{"path", "a/b"}}, Expect::Served}},
      {"plugin:path|join", {{{"paths", {"a", "b"}}}, Expect::Served}},
      {"plugin:path|normalize", {{{"path", "a/../b"}}, Expect::Served}},
      {"plugin:path|resolve", {{{"paths", {"/x", "y"}}}, Expect::Served}},
      {"plugin:path|resolve_directory", {{{"directory", "appData"}}, Expect::Served}},
      {"plugin:resources|close", {{{"rid", image_rid}}, Expect::Served}},
      {"plugin:updater|check", {{}, Expect::Refused}},
      {"plugin:updater|download", {{{"rid", 9999}}, Expect::Refused}},
      {"plugin:updater|download_and_install", {{{"rid", 9999}}, Expect::Refused}},
      {"plugin:updater|install", {{{"rid", 9999}}, Expect::Refused}},
      {"plugin:webview|get_all_webviews", {{}, Expect::Served}},
      // In the real window a named webview that is not there, so no inspector window opens.
      {"plugin:webview|internal_toggle_devtools",
       {on == GrantedCallsOn::Gtk ? json{{"label", "no-such-view"}} : json::object(),
        on == GrantedCallsOn::Gtk ? Expect::Refused : Expect::Served}},
      {"plugin:webview|set_webview_zoom", {{{"value", 1.25}}, Expect::Served}},
      {"plugin:webview|webview_position", {{}, Expect::Served}},
      {"plugin:webview|webview_size", {{}, Expect::Served}},
      {"plugin:window|monitor_from_point", {{{"x", 10}, {"y", 10}}, Expect::Served}},
  };
  for (const char* c : {"available_monitors", "current_monitor", "cursor_position", "get_all_windows", "inner_position",
                        "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated",
                        "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable",
                        "is_minimized", "is_resizable", "is_visible", "outer_position", "outer_size", "primary_monitor",
                        "scale_factor", "start_dragging", "theme", "title"}) {
    calls[std::string("plugin:window|") + c] = {{}, Expect::Served};
  }
  // Menu calls act on what menu_probe_script made: "$menu" holds "$submenu", which holds "$item",
  // "$check" and "$icon".
  const std::map<std::string, Call> menu = {
      {"append", {{{"rid", "$submenu"}, {"items", {{{"text", "Appended"}}}}}, Expect::Served}},
      {"create_default", {json::object(), Expect::Served}},
      {"get", {{{"rid", "$submenu"}, {"id", "probe-item"}}, Expect::Served}},
      {"insert", {{{"rid", "$submenu"}, {"items", {{{"text", "Inserted"}}}}, {"position", 0}}, Expect::Served}},
      {"is_checked", {{{"rid", "$check"}}, Expect::Served}},
      {"is_enabled", {{{"rid", "$item"}}, Expect::Served}},
      {"items", {{{"rid", "$menu"}}, Expect::Served}},
      {"new", {{{"kind", "MenuItem"}, {"options", {{"text", "New"}}}}, Expect::Served}},
      {"popup", {{{"rid", "$submenu"}, {"at", {{"Logical", {{"x", 40}, {"y", 40}}}}}}, Expect::Served}},
      {"prepend", {{{"rid", "$submenu"}, {"items", {{{"text", "Prepended"}}}}}, Expect::Served}},
      {"remove", {{{"rid", "$submenu"}, {"item", {"$item", "MenuItem"}}}, Expect::Served}},
      {"remove_at", {{{"rid", "$submenu"}, {"position", 0}}, Expect::Served}},
      {"set_accelerator", {{{"rid", "$item"}, {"accelerator", "CmdOrCtrl+Shift+P"}}, Expect::Served}},
      {"set_as_app_menu", {{{"rid", "$menu"}}, Expect::Served}},
      {"set_as_help_menu_for_nsapp", {{{"rid", "$submenu"}}, Expect::Unsupported}},
      {"set_as_window_menu", {{{"rid", "$menu"}}, Expect::Served}},
      {"set_as_windows_menu_for_nsapp", {{{"rid", "$submenu"}}, Expect::Unsupported}},
      {"set_checked", {{{"rid", "$check"}, {"checked", false}}, Expect::Served}},
      {"set_enabled", {{{"rid", "$item"}, {"enabled", true}}, Expect::Served}},
      {"set_icon", {{{"rid", "$icon"}, {"icon", nullptr}}, Expect::Served}},
      {"set_text", {{{"rid", "$item"}, {"text", "Renamed"}}, Expect::Served}},
      {"text", {{{"rid", "$item"}}, Expect::Served}},
  };
  for (const auto& [command, call] : menu) calls["plugin:menu|" + command] = call;
  // Tray calls act on "$tray", which the page made first with "$menu" as its menu; `new` makes
  // the icon that `remove_by_id` removes. On GTK the new icon's picture is decoded from bytes.
  json made_by_new = {{"id", "made-by-new"}, {"tooltip", "New"}};
  if (on == GrantedCallsOn::Gtk) made_by_new["icon"] = picture_bytes;
  const std::map<std::string, Call> tray = {
      {"get_by_id", {{{"id", "probe-tray"}}, Expect::Served}},
      {"new", {{{"options", made_by_new}}, Expect::Served}},
      {"remove_by_id", {{{"id", "made-by-new"}}, Expect::Served}},
      {"set_icon", {{{"rid", "$tray"}, {"icon", nullptr}}, Expect::Served}},
      {"set_icon_as_template", {{{"rid", "$tray"}, {"asTemplate", false}}, Expect::Served}},
      {"set_menu", {{{"rid", "$tray"}, {"menu", "$menu"}}, Expect::Served}},
      {"set_show_menu_on_left_click", {{{"rid", "$tray"}, {"onLeft", false}}, Expect::Served}},
      {"set_temp_dir_path", {{{"rid", "$tray"}, {"path", "/tmp"}}, Expect::Served}},
      {"set_title", {{{"rid", "$tray"}, {"title", "Probe"}}, Expect::Served}},
      {"set_tooltip", {{{"rid", "$tray"}, {"tooltip", "Probe tray"}}, Expect::Served}},
      {"set_visible", {{{"rid", "$tray"}, {"visible", true}}, Expect::Served}},
  };
  for (const auto& [command, call] : tray) calls["plugin:tray|" + command] = call;
  return calls;
}

// The menu the menu calls act on, as the page builds it first.
inline const nlohmann::json& menu_probe_options() {
  static const nlohmann::json options = {
      {"items",
       {{{"text", "Probe"},
         {"items",
          {{{"id", "probe-item"}, {"text", "Probe item"}},
           {{"id", "probe-check"}, {"text", "Probe check"}, {"checked", true}},
           {{"id", "probe-icon"}, {"text", "Probe icon"}, {"icon", nullptr}}}}}}}};
  return options;
}

// Puts the page's resource ids in place of "$menu" and the like, wherever they stand.
inline nlohmann::json with_rids(nlohmann::json args, const std::map<std::string, nlohmann::json>& rids) {
  if (args.is_string()) {
    auto it = rids.find(args.get<std::string>());
    return it == rids.end() ? args : it->second;
  }
  if (args.is_structured()) {
    for (auto& v : args) v = with_rids(v, rids);
  }
  return args;
}

// What one call answered: never the framework's "not found" or an access refusal; a value when
// served; "not supported on this platform" when the backend lacks it; another error otherwise.
inline void expect_answer(const std::string& key, Expect expect, bool ok, const std::string& text) {
  EXPECT_EQ(text.find("command " + key + " not found"), std::string::npos) << key << ": " << text;
  EXPECT_EQ(text.find("not allowed by ACL"), std::string::npos) << key << ": " << text;
  switch (expect) {
    case Expect::Served:
      EXPECT_TRUE(ok) << key << ": " << text;
      break;
    case Expect::Unsupported:
      EXPECT_FALSE(ok) << key << ": " << text;
      EXPECT_NE(text.find("not supported on this platform"), std::string::npos) << key << ": " << text;
      break;
    case Expect::Refused:
      EXPECT_FALSE(ok) << key << ": " << text;
      EXPECT_EQ(text.find("not supported on this platform"), std::string::npos) << key << ": " << text;
      break;
  }
}

}  // namespace desktop::app::testing
