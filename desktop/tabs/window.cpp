/*
 * Remembers the main window's size and mode across runs, and carries out the window commands and
 * events that affect them. Resize, focus and blur events refresh a shared size state, which is
 * written as JSON when the window is hidden and checked in full when it is loaded again. A close
 * request on the main window is turned into save and hide. Shared state is looked up through the
 * application and may be absent, in which case the functions leave it alone and return.
 */
#include "desktop/tabs/window.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>

#include "common/fs/fs.hpp"
#include "desktop/log/desktop_log.hpp"
#include "desktop/tabs/layout.hpp"
#include "desktop/tabs/model.hpp"

namespace desktop::tabs {
namespace {

// An upper bound of 2^32 - 1, so that an absurd but finite number in the file is rejected.
constexpr double kMaxSize = 4294967295.0;

// These words must stay in step with the ones load() accepts, or a saved file would be ignored on
// the next start.
std::string_view mode_text(WindowMode m) {
  switch (m) {
    case WindowMode::Normal: return "normal";
    case WindowMode::Maximized: return "maximized";
    case WindowMode::Fullscreen: return "fullscreen";
  }
  return "normal";
}

}  // namespace

// Both limits are inclusive: 1024 by 720 passes and 1023.5 by 720 does not. The check guards both
// directions, the file being read and the window being measured.
bool valid_window_size(double width, double height) {
  return std::isfinite(width) && std::isfinite(height) && width >= 1024 && width <= kMaxSize && height >= 720 &&
         height <= kMaxSize;
}

// All or nothing: the fields are assigned only after every check has passed, so a damaged file
// leaves the default size and mode. The path is set first and survives a failed load, which lets a
// later save replace the bad file.
WindowSizeState WindowSizeState::load(std::optional<std::filesystem::path> path) {
  WindowSizeState state;
  state.path = path;
  if (!path) return state;
  auto text = common::fs::read_file(*path);
  if (!text) return state;
  // With exceptions turned off, a syntax error yields a discarded value, which the object test
  // below rejects.
  auto value = nlohmann::json::parse(*text, nullptr, false);
  if (!value.is_object()) return state;
  auto width = value.find("width");
  auto height = value.find("height");
  if (width == value.end() || height == value.end() || !width->is_number() || !height->is_number()) return state;
  WindowMode mode = WindowMode::Normal;
  // A missing mode means normal, but one that is present and unknown discards the size as well.
  if (auto m = value.find("mode"); m != value.end()) {
    if (!m->is_string()) return state;
    const auto& t = m->get_ref<const std::string&>();
    if (t == "normal") {
      mode = WindowMode::Normal;
    } else if (t == "maximized") {
      mode = WindowMode::Maximized;
    } else if (t == "fullscreen") {
      mode = WindowMode::Fullscreen;
    } else {
      return state;
    }
  }
  double w = width->get<double>(), h = height->get<double>();
  if (!valid_window_size(w, h)) return state;
  state.width = w;
  state.height = h;
  state.mode = mode;
  return state;
}

std::string WindowSizeState::to_json_text() const {
  // Written as floating-point numbers, as the file has always held them.
  auto number = [](double v) {
    std::string s = nlohmann::json(v).dump();
    // A text without a point or exponent, such as "1280", gets ".0"; "1280.5" is left as it is.
    if (s.find_first_of(".eE") == std::string::npos) s += ".0";
    return s;
  };
  // Doubled braces are how fmt writes literal ones.
  return fmt::format("{{\"width\":{},\"height\":{},\"mode\":\"{}\"}}", number(width), number(height), mode_text(mode));
}

// The window is queried before the shared state is entered, and one failed query leaves the
// remembered values untouched.
void remember_window_size(fw::App& app, const fw::Window& window) {
  auto minimized = window.is_minimized();
  auto maximized = window.is_maximized();
  auto fullscreen = window.is_fullscreen();
  if (!minimized || !maximized || !fullscreen) return;
  auto size = window.inner_size();
  auto scale = window.scale_factor();
  if (!size || !scale) return;
  auto state = app.state<SharedWindowSize>();
  if (!state) return;
  state->get().with([&](WindowSizeState& s) {
    if (*minimized) return;
    // Fullscreen is tested before maximized, so a window reporting both is stored as fullscreen.
    // Neither branch touches width and height, which keeps the last normal size.
    if (*fullscreen) {
      s.mode = WindowMode::Fullscreen;
      return;
    }
    if (*maximized) {
      s.mode = WindowMode::Maximized;
      return;
    }
    // isnormal also refuses zero, NaN and infinity, so the division below cannot produce them from
    // a bad scale.
    if (!std::isnormal(*scale) || *scale <= 0) return;
    // The size is stored independent of display scaling: 2560 by 1600 at scale 2 becomes 1280 by
    // 800.
    double w = size->width / *scale, h = size->height / *scale;
    // A size out of range changes nothing, not even the mode.
    if (!valid_window_size(w, h)) return;
    s.width = w;
    s.height = h;
    s.mode = WindowMode::Normal;
  });
}

// Takes a last measurement first, so the file reflects the window as it is now. Failures are
// printed and not returned, so callers carry on.
void save_window_size(fw::App& app) {
  if (auto window = app.get_window(kMainWindowLabel)) remember_window_size(app, *window);
  auto state = app.state<SharedWindowSize>();
  if (!state) return;
  // Path and text are copied out here so that the disk work happens outside the state's callback.
  auto job = state->get().with([](WindowSizeState& s) -> std::optional<std::pair<std::filesystem::path, std::string>> {
    if (!s.path) return std::nullopt;
    return std::pair{*s.path, s.to_json_text()};
  });
  if (!job) return;
  // Replaced atomically: a crash while saving must not leave a torn file that
  // would cost the user the remembered geometry.
  auto dir = common::fs::ensure_private_dir(job->first.parent_path());
  if (!dir) {
    std::fprintf(stderr, "[window-size] failed to save: %s\n", dir.error().message.c_str());
    return;
  }
  // Mode 0600 lets only the owner read and write the file.
  if (auto r = common::fs::atomic_write(job->first, job->second, 0600); !r) {
    std::fprintf(stderr, "[window-size] failed to save: %s\n", r.error().message.c_str());
  }
}

fw::Result<void> start_window_drag(fw::Window& window) { return window.start_dragging(); }

fw::Result<void> minimize_window(fw::Window& window) {
  desktop::write_backend_log_line("[window-controls] minimize_window");
  return window.minimize();
}

// Returns the state after the toggle. If the current state cannot be read, nothing is changed and
// the error is passed on.
fw::Result<bool> toggle_window_maximize(fw::Window& window) {
  auto maximized = window.is_maximized();
  if (!maximized) return std::unexpected(maximized.error());
  desktop::write_backend_log_line(fmt::format("[window-controls] toggle_window_maximize current_is_maximized={}", *maximized));
  if (*maximized) {
    if (auto r = window.unmaximize(); !r) return std::unexpected(r.error());
    return false;
  }
  if (auto r = window.maximize(); !r) return std::unexpected(r.error());
  return true;
}

fw::Result<bool> get_window_maximized(fw::Window& window) {
  desktop::write_backend_log_line("[window-controls] get_window_maximized");
  return window.is_maximized();
}

fw::Result<void> close_window(fw::App& app, fw::Window& window) {
  desktop::write_backend_log_line("[window-controls] close_window");
  // The same path as the user's close click: the main window hides.
  if (window.label() == kMainWindowLabel) return hide_on_close(app, window);
  return window.close();
}

// Grants the startup screen at most once for each time the flag is set. The label is checked
// before the flag is cleared, so a call from another webview does not use up the claim.
bool claim_startup_screen(fw::App& app, const std::string& caller_label) {
  auto state = app.state<SharedStartupScreen>();
  if (!state) return false;
  return state->get().with([&](StartupScreen& s) {
    if (caller_label != kWorkspaceLabel) return false;
    bool claimable = s.claimable;
    s.claimable = false;
    return claimable;
  });
}

fw::Result<void> hide_on_close(fw::App& app, fw::Window& window) {
  save_window_size(app);
  return window.hide();
}

void cancel_pending_hide(fw::App&) {}

void handle_main_window_event(fw::App& app, const fw::RunEvent& event) {
  if (event.kind != fw::RunEventKind::WindowEvent || event.window_label != kMainWindowLabel) return;
  auto window = app.get_window(kMainWindowLabel);
  if (!window) return;
  switch (event.window_event) {
    case fw::WindowEventKind::Resized: {
      remember_window_size(app, *window);
      auto tabs = app.state<SharedTabs>();
      if (!tabs) return;
      struct Copy {
        std::shared_ptr<fw::Webview> tabbar, zoom_panel;
        std::vector<std::shared_ptr<fw::Webview>> content;
        bool visible = false;
      };
      // The shared pointers are copied so that the webviews stay alive while layout runs after the
      // callback has returned.
      auto c = tabs->get().with([](TabsState& s) {
        Copy c{s.tabbar, s.zoom_panel, {}, s.tabbar_visible};
        for (const auto& [id, w] : s.webviews) c.content.push_back(w);
        // The splash is laid out like a tab's content.
        if (s.splash) c.content.push_back(s.splash);
        return c;
      });
      if (c.tabbar) (void)apply_layout(app, window, c.tabbar, c.content, c.visible);
      if (c.zoom_panel) {
        if (auto bounds = compute_zoom_panel_layout(*window, c.visible)) (void)c.zoom_panel->set_bounds(*bounds);
      }
      break;
    }
    case fw::WindowEventKind::Focused:
    case fw::WindowEventKind::Blurred:
      remember_window_size(app, *window);
      break;
    case fw::WindowEventKind::CloseRequested:
      // The default close is stopped before hiding is tried, so a failed hide is logged and the
      // close still does not go through.
      if (event.prevent) event.prevent->prevent();
      if (auto r = hide_on_close(app, *window); !r) {
        desktop::write_backend_log_line("[window-controls] failed to hide application: " + r.error().message);
      }
      break;
    case fw::WindowEventKind::Destroyed:
      break;
  }
}

}  // namespace desktop::tabs
