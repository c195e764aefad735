#pragma once
// Assembly of the desktop application, its start-up sequence, and the hooks
// for page loads, run events, menu picks and second launches.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "desktop/app/commands/dispatcher.hpp"
#include "desktop/app/commands/task_runtime.hpp"
#include "desktop/framework/core/app.hpp"

namespace desktop::app {

inline constexpr std::string_view kWindowTitle = "Quillary";

// Refusals of the workspace's navigations that follow each other within this time are one burst,
// and only its first one acts: a page repeating the navigation (a popup setting opener.location in
// a loop) opens one tab, or costs the workspace one reload, not one per attempt.
inline constexpr std::chrono::seconds kRefusalQuiet{3};

// The task pools and the command dispatcher; they outlive the application.
struct CommandLayer {
  CommandLayer();
  ~CommandLayer();
  std::unique_ptr<commands::TaskRuntime> tasks;
  std::unique_ptr<commands::Dispatcher> dispatcher;
};

// Steps 2 to 15 of the start: state, plugins and hooks, in their fixed order,
// with the command layer's dispatcher as the application's command handler.
fw::Builder assemble(const std::vector<std::string>& argv, CommandLayer& layer);
// Assembles, builds and runs; returns the exit status.
int desktop_main(const std::vector<std::string>& argv, std::unique_ptr<fw::Runtime> runtime);

fw::Result<void> setup_app(fw::App& app);
void handle_page_load(fw::App& app, fw::Webview& webview, const fw::PageLoadPayload& payload);
void handle_run_event(fw::App& app, const fw::RunEvent& event);
// Files dragged over the main window: the workspace's on channel "webview", the other webviews'
// as the window's own on channel "window". A drop also names the only files the pages may read.
void handle_file_drag(fw::App& app, const std::string& window_label, const std::string& webview_label,
                      const fw::DragDropEvent& event);
void handle_second_instance(fw::App& app, const std::vector<std::string>& argv, const std::string& cwd);
void handle_opened_url(fw::App& app, const fw::Event& event);

}  // namespace desktop::app
