#pragma once
// The application's wrapper of the framework's shell plugin: the plugin keeps its name, its
// hooks and its commands, but its page script (a document-wide click listener) never reaches
// a page of the application.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/framework/core/app.hpp"

namespace desktop::app {

class NativeShell final : public fw::Plugin {
 public:
  explicit NativeShell(std::unique_ptr<fw::Plugin> shell) : shell_(std::move(shell)) {}
  std::string_view name() const override { return shell_->name(); }
  fw::Result<void> initialize(fw::App& app, const nlohmann::json& settings) override {
    return shell_->initialize(app, settings);
  }
  // The two page scripts stay the framework's default: none.
  void window_created(fw::Window& window) override { shell_->window_created(window); }
  void webview_created(fw::Webview& webview) override { shell_->webview_created(webview); }
  bool on_navigation(fw::Webview& webview, const std::string& url) override { return shell_->on_navigation(webview, url); }
  void on_page_load(fw::Webview& webview, const fw::PageLoadPayload& payload) override {
    shell_->on_page_load(webview, payload);
  }
  void on_event(fw::App& app, const fw::RunEvent& event) override { shell_->on_event(app, event); }
  bool extend_api(fw::Invocation& inv) override { return shell_->extend_api(inv); }

 private:
  std::unique_ptr<fw::Plugin> shell_;
};

}  // namespace desktop::app
