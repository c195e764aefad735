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
  for (const char* c : {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                        "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
                        "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
                        "set_checked", "set_enabled", "set_icon", "set_text", "text"}) {
    calls[std::string("plugin:menu|") + c] = {{}, Expect::Unsupported};
  }
  for (const char* c : {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
                        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}) {
    calls[std::string("plugin:tray|") + c] = {{}, Expect::Unsupported};
  }
  return calls;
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
