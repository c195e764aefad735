#include "desktop/app/ferrule.hpp"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "desktop/framework/core/invoke.hpp"

namespace desktop::app {
namespace {

void run_cleanup(fw::App& app, FerruleShared& s) {
  s.shutdown_started.exchange(true);
  if (s.cleanup) s.cleanup(app);
  s.shutdown_finished.exchange(true);
}

}  // namespace

bool ferrule_request_exit(fw::App& app, fw::PreventHandle* handle, std::optional<int> code) {
  auto state = app.state<FerruleState>();
  if (!state) return false;
  auto shared = state->get().shared;
  if (shared->shutdown_finished) return false;
  if (code == fw::kRestartExitCode) {
    shared->exit_requested = true;
    run_cleanup(app, *shared);
    return false;
  }
  if (handle) handle->prevent();
  if (!shared->exit_requested.exchange(true)) {
    int exit_code = code.value_or(0);
    std::thread([&app, shared, exit_code] {
      run_cleanup(app, *shared);
      app.request_exit(exit_code);
    }).detach();
  }
  return true;
}

bool dispatch_ferrule_command(fw::Invocation& inv) {
  static constexpr std::string_view kCommands[] = {"ferrule_execute", "ferrule_info", "browser_agent_control",
                                                   "browser_agent_files"};
  for (auto name : kCommands) {
    if (inv.command == name) {
      // The automation runtime is not part of this build yet.
      inv.resolver.reject("the automation runtime is not available in this build");
      return true;
    }
  }
  return false;
}

std::unique_ptr<fw::Plugin> build_ferrule_plugin() {
  auto plugin = fw::PluginBuilder(std::string(kFerrulePlugin))
                    .invoke_handler(dispatch_ferrule_command)
                    .setup([](fw::App&, const nlohmann::json&) -> fw::Result<void> { return {}; })
                    .build();
  if (!plugin) {
    std::fprintf(stderr, "valid plugin: %s\n", plugin.error().message.c_str());
    std::exit(101);
  }
  return std::move(*plugin);
}

}  // namespace desktop::app
