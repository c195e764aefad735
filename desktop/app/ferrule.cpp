#include "desktop/app/ferrule.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "browser_host/registration.hpp"
#include "desktop/log/desktop_log.hpp"
#include "desktop/automation/agent_commands.hpp"
#include "desktop/automation/agent_control.hpp"
#include "desktop/automation/exit.hpp"
#include "desktop/automation/pairing.hpp"
#include "desktop/automation/panel.hpp"
#include "desktop/automation/preview.hpp"
#include "desktop/automation/supervise.hpp"
#include "desktop/framework/core/invoke.hpp"
#include "desktop/library/app_data_dir.hpp"
#include "desktop/tabs/routes.hpp"

namespace fw {
template <>
struct ArgReader<desktop::automation::Request> {
    static std::expected<desktop::automation::Request, std::string> read(const nlohmann::json& v) {
        return desktop::automation::parse_request(v);
    }
};
}  // namespace fw

namespace desktop::app {

namespace asio = boost::asio;
namespace am = desktop::automation;

automation::Host automation_host(std::shared_ptr<FerruleState::Shared> shared) {
    am::Host h;
    h.current_exe = []() -> std::expected<std::filesystem::path, std::error_code> {
        std::error_code ec;
        auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) return std::unexpected(ec);
        return p;
    };
    h.data_dir = [] { return library::app_data_dir(); };
    h.cache_dir = [] { return library::app_cache_dir(); };
    h.asset_scheme = std::string(tabs::kAssetScheme);
    std::weak_ptr<FerruleState::Shared> weak = shared;
    h.exit_app = [weak](int code) {
        if (auto s = weak.lock())
            if (auto* app = s->app.load()) app->request_exit(code);
    };
    h.register_host = [] { return bridge::browser_host_registration::register_host(); };
    return h;
}

FerruleState::FerruleState() : shared(std::make_shared<Shared>()) {
    shared->runtime = std::make_unique<am::FerruleState>(automation_host(shared));
    // Frames a crashed run left behind; those of this run are deleted as they are dropped.
    if (auto cache = library::app_cache_dir()) am::preview::prune_cache(*cache);
}

bool ferrule_request_exit(fw::App& app, fw::PreventHandle* handle, std::optional<int> code) {
    auto state = app.state<FerruleState>();
    if (!state) return false;
    state->get().shared->app.store(&app);
    auto& rt = state->get().runtime();
    return am::request_exit(rt, [handle] { if (handle) handle->prevent(); }, code);
}

namespace {

void reject(const fw::Resolver& r, const am::SkillError& e) { r.reject(e.to_json()); }

asio::awaitable<void> info_task(am::FerruleState* state, fw::CallerInfo caller, fw::Resolver resolver) {
    if (auto a = am::authorize(caller.label, caller.url, state->host.asset_scheme); !a) co_return reject(resolver, a.error());
    auto info = co_await am::ferrule_info(*state);
    if (!info) co_return reject(resolver, info.error());
    resolver.resolve_json_text(*info);
}

asio::awaitable<void> execute_task(am::FerruleState* state, fw::CallerInfo caller, am::Request request, fw::Resolver resolver) {
    if (auto a = am::authorize(caller.label, caller.url, state->host.asset_scheme); !a) co_return reject(resolver, a.error());
    if (request.action == "disconnect") co_await am::agent::stop_all(*state);
    if (state->exiting.load()) co_return reject(resolver, am::SkillError::make("closing", "Quillary is closing."));
    auto paths = state->paths();
    if (!paths) co_return reject(resolver, paths.error());
    if ((request.action == "profiles" || request.action == "auto_connect") && state->host.register_host) {
        if (auto r = state->host.register_host(); !r)
            co_return reject(resolver, am::SkillError::make("host_registration_failed", r.error()));
    }
    auto action = request.action;
    auto result = co_await am::execute(*state, *paths, std::move(request));
    if (action == "auto_connect" || action == "restore") am::start_recovery(*state);
    if (!result) co_return reject(resolver, result.error());
    nlohmann::ordered_json reply;
    reply["action"] = action;
    reply["data"] = nlohmann::ordered_json::parse(result->dump());
    reply["state"] = state->snapshot(*paths).to_ordered();
    resolver.resolve_json_text(reply.dump());
}

asio::awaitable<void> agent_task(am::FerruleState* state, fw::CallerInfo caller, am::agent::AgentRequest request,
                                 fw::Resolver resolver) {
    auto result = co_await am::browser_agent_control(*state, caller.label, caller.url, std::move(request));
    if (!result) co_return reject(resolver, result.error());
    resolver.resolve_json_text(result->dump());
}

asio::awaitable<void> files_task(am::FerruleState* state, fw::CallerInfo caller, am::agent::files::FilesRequest request,
                                 fw::Resolver resolver) {
    auto result = co_await am::browser_agent_files(*state, caller.label, caller.url, std::move(request));
    if (!result) co_return reject(resolver, result.error());
    resolver.resolve_json_text(result->dump());
}

}  // namespace

bool dispatch_ferrule_command(fw::Invocation& inv) {
    const std::string& c = inv.command;
    if (c != "ferrule_execute" && c != "ferrule_info" && c != "browser_agent_control" && c != "browser_agent_files") return false;
    auto held = inv.app ? inv.app->state<FerruleState>() : fw::Result<std::reference_wrapper<FerruleState>>(fw::fail("no state"));
    if (!held) {
        inv.resolver.reject("the automation runtime is not set up");
        return true;
    }
    held->get().shared->app.store(inv.app);
    am::FerruleState* state = &held->get().runtime();
    if (c == "ferrule_info") {
        asio::co_spawn(state->executor(), info_task(state, inv.webview, inv.resolver), asio::detached);
    } else if (c == "ferrule_execute") {
        auto request = fw::arg<am::Request>(inv, "request");
        if (!request) {
            inv.resolver.reject(request.error());
            return true;
        }
        asio::co_spawn(state->executor(), execute_task(state, inv.webview, std::move(*request), inv.resolver), asio::detached);
    } else {
        // Requests are decoded before anything runs; a malformed one changes nothing.
        auto request = fw::arg<nlohmann::json>(inv, "request");
        if (!request) {
            inv.resolver.reject(request.error());
            return true;
        }
        if (c == "browser_agent_files") {
            auto decoded = am::agent::files::decode_files_request(*request);
            if (!decoded) {
                inv.resolver.reject(fmt::format("invalid args `request` for command `{}`: {}", c, decoded.error()));
                return true;
            }
            asio::co_spawn(state->executor(), files_task(state, inv.webview, std::move(*decoded), inv.resolver), asio::detached);
            return true;
        }
        auto decoded = am::agent::decode_agent_request(*request);
        if (!decoded) {
            inv.resolver.reject(fmt::format("invalid args `request` for command `{}`: {}", c, decoded.error()));
            return true;
        }
        asio::co_spawn(state->executor(), agent_task(state, inv.webview, std::move(*decoded), inv.resolver), asio::detached);
    }
    return true;
}

std::unique_ptr<fw::Plugin> build_ferrule_plugin() {
    auto plugin = fw::PluginBuilder(std::string(kFerrulePlugin))
                      .invoke_handler(dispatch_ferrule_command)
                      .setup([](fw::App& app, const nlohmann::json&) -> fw::Result<void> {
                          if (auto s = app.state<FerruleState>()) s->get().shared->app.store(&app);
                          am::set_backend_log_writer([](const std::string& line) { write_backend_log_line(line); });
                          return {};
                      })
                      .build();
    if (!plugin) {
        std::fprintf(stderr, "valid plugin: %s\n", plugin.error().message.c_str());
        std::exit(101);
    }
    return std::move(*plugin);
}

}  // namespace desktop::app
