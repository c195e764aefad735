#pragma once
// Plugins: named bundles of commands and hooks. Commands of a plugin are
// called as "plugin:<name>|<command>" and pass the access check first.
#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/framework/core/error.hpp"
#include "desktop/framework/core/window.hpp"

namespace fw {

class App;
struct Invocation;
struct RunEvent;

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // Runs once when the event loop is ready, before the application's set-up hook.
  virtual Result<void> initialize(App& app, const nlohmann::json& settings);
  // Scripts added to every webview: the first to the main frame, the second to all frames.
  virtual std::optional<std::string> initialization_script() const { return std::nullopt; }
  virtual std::optional<std::string> initialization_script_all_frames() const { return std::nullopt; }
  virtual void window_created(Window&) {}
  virtual void webview_created(Webview&) {}
  virtual bool on_navigation(Webview&, const std::string& url) { return true; }
  virtual void on_page_load(Webview&, const PageLoadPayload&) {}
  virtual void on_event(App&, const RunEvent&) {}
  // Returns true when the plugin took the call; the invocation is then its to answer.
  virtual bool extend_api(Invocation&) { return false; }
};

// A plugin made from closures.
class PluginBuilder {
 public:
  explicit PluginBuilder(std::string name) : name_(std::move(name)) {}
  PluginBuilder& invoke_handler(std::function<bool(Invocation&)> handler);
  PluginBuilder& setup(std::function<Result<void>(App&, const nlohmann::json&)> hook);
  PluginBuilder& js_init_script(std::string script);
  // Fails when the name is not lower-case letters, digits and hyphens.
  Result<std::unique_ptr<Plugin>> build();

 private:
  std::string name_;
  std::function<bool(Invocation&)> handler_;
  std::function<Result<void>(App&, const nlohmann::json&)> setup_;
  std::optional<std::string> script_;
};

}  // namespace fw
