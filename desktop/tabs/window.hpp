#pragma once
// The main window's behaviour: the window commands of the front end, the
// remembered geometry in window-size.json, hide-on-close, and the start-up
// screen hand-over.
#include <filesystem>
#include <optional>
#include <string>

#include "desktop/framework/core/app.hpp"
#include "desktop/tabs/guarded.hpp"

namespace desktop::tabs {

enum class WindowMode : uint8_t { Normal, Maximized, Fullscreen };

struct WindowSizeState {
  std::optional<std::filesystem::path> path;
  double width = 1280;
  double height = 800;
  WindowMode mode = WindowMode::Maximized;

  static WindowSizeState load(std::optional<std::filesystem::path> path);
  std::string to_json_text() const;
};
using SharedWindowSize = Guarded<WindowSizeState>;

bool valid_window_size(double width, double height);

struct StartupScreen {
  bool loaded_once = false;
  bool claimable = false;
};
using SharedStartupScreen = Guarded<StartupScreen>;

// Remembers the window's current size and mode (nothing while minimised).
void remember_window_size(fw::App& app, const fw::Window& window);
// Writes the main window's geometry; failures go to standard error.
void save_window_size(fw::App& app);

fw::Result<void> start_window_drag(fw::Window& window);
fw::Result<void> minimize_window(fw::Window& window);
fw::Result<bool> toggle_window_maximize(fw::Window& window);
fw::Result<bool> get_window_maximized(fw::Window& window);
fw::Result<void> close_window(fw::App& app, fw::Window& window);
bool claim_startup_screen(fw::App& app, const std::string& caller_label);

// Closing the main window hides it; a reopen, a second launch or a workspace
// navigation shows it again. Linux hides at once, so no hide is ever pending.
fw::Result<void> hide_on_close(fw::App& app, fw::Window& window);
void cancel_pending_hide(fw::App& app);

// The main window's handler: lays out again on resize, remembers the geometry
// on focus changes, hides instead of closing.
void handle_main_window_event(fw::App& app, const fw::RunEvent& event);

}  // namespace desktop::tabs
