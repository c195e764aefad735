#pragma once
// The application's own plugin "ferrule": the automation runtime's commands for the front end
// and its exit cleanup, which decides first on every exit request and may hold the exit until
// it is done.
#include <atomic>
#include <memory>
#include <optional>
#include <string_view>

#include "desktop/automation/state.hpp"
#include "desktop/framework/core/app.hpp"

namespace desktop::app {

inline constexpr std::string_view kFerrulePlugin = "ferrule";

// Managed state; copies share one runtime.
struct FerruleState {
    struct Shared {
        std::atomic<fw::App*> app{nullptr};
        std::unique_ptr<automation::FerruleState> runtime;
    };
    std::shared_ptr<Shared> shared;

    FerruleState();
    automation::FerruleState& runtime() const { return *shared->runtime; }
};

// True when the runtime holds the exit; it asks again when its cleanup is done.
bool ferrule_request_exit(fw::App& app, fw::PreventHandle* handle, std::optional<int> code);

// The four command names of the plugin, compared byte for byte.
bool dispatch_ferrule_command(fw::Invocation& inv);
std::unique_ptr<fw::Plugin> build_ferrule_plugin();

// The runtime's own host facts: this executable, the data folder, the asset scheme.
automation::Host automation_host(std::shared_ptr<FerruleState::Shared> shared);

}  // namespace desktop::app
