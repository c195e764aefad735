#pragma once
// The application's own plugin "ferrule" and the part of the automation
// runtime's state that the exit handling relies on: its cleanup decides first
// on every exit request and may hold the exit until it is done.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "desktop/framework/core/app.hpp"

namespace desktop::app {

inline constexpr std::string_view kFerrulePlugin = "ferrule";

struct FerruleShared {
  std::atomic<bool> shutdown_started{false};
  std::atomic<bool> shutdown_finished{false};
  std::atomic<bool> exit_requested{false};
  // The runtime's exit cleanup; runs off the main thread. Empty: nothing to clean up.
  std::function<void(fw::App&)> cleanup;
};

// Managed state; copies share one runtime.
struct FerruleState {
  std::shared_ptr<FerruleShared> shared = std::make_shared<FerruleShared>();
};

// True when the runtime holds the exit; it asks again when its cleanup is done.
bool ferrule_request_exit(fw::App& app, fw::PreventHandle* handle, std::optional<int> code);

// The four command names of the plugin, compared byte for byte.
bool dispatch_ferrule_command(fw::Invocation& inv);
std::unique_ptr<fw::Plugin> build_ferrule_plugin();

}  // namespace desktop::app
