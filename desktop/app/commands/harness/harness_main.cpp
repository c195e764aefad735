// A headless host for the command dispatcher: the framework's in-memory backend, the real
// application context and the full command table, driven by JSON lines.
//
// Standard input, one object per line:
//   {"id": any, "webview": "app", "url": "...", "cmd": "name", "args": {...}}   a command call
//   {"id": any, "webview": "app", "cmd": "name", "bytes": [0, 1, ...]}          with a raw byte body
//   {"id": any, "op": "page_load", "webview": "app", "url": "..."}              a page starts and finishes
//   {"id": any, "op": "close_tab", "webview": "tab-1"}                          a tab's webview goes away
//   {"id": any, "op": "exit"}                                                   shutdown (also at end of input)
// Standard output, one line per call or operation, in the order the answers arrive:
//   {"id": any, "ok": true|false, "value": <the answer's JSON>}
// Webviews are created on first use in the window "main"; "url" defaults to the application's
// own start page. The automation plugin "ferrule" is installed as in the application, its home
// below $XDG_DATA_HOME/quillary, and so is the updater plugin ("plugin:updater|check" ...). Owner-cleanup lines go to standard error, as in the application.
// The distribution channel's record is kept in the data folder, as the application keeps it.
//
//   --test-commands   adds commands that only tests use (a body that throws while holding the
//                     library gate; a body that holds the gate for a while, or until the test
//                     releases it; pointing the Zotero connector check at a test server's port)
//   --blocking-threads N   the size of the blocking pool (default: the machine's)
//   --async-threads N      the size of the pool where command handlers run (default 2)
//   --range-timeout-ms N   the request time limit of PDF range reads
//   --tabs            sets the tab model up as the application does (window "main", the tab bar,
//                     the workspace "app" as tab 1), so commands can open tabs
//   --net-fixture CA CONNECT_TO   trusts a test CA file and sends host names to loopback ports
//                     ("host:port:addr:port", comma-separated) for every outbound request
//   --publisher-hosts A,SIGNIN,B  the publishers whose PDFs are read by ranges
//   --stall-seconds N  the low-speed limit of remote downloads
//   --environment-window-ms N  how long the agent control's environment action looks for browsers
//   --desktop-log SUFFIX  sets the desktop log up in the data folder; object-storage endpoint
//                     hosts must end with SUFFIX
//   --updater KEY ENDPOINTS ROOT EXE   the update settings: the verification key, the feed, the
//                     install root and the executable inside it, which a successful install
//                     runs in place of this process
//   --updater-limits FEED_MS STALL_SECONDS   the feed request's whole limit and the low-speed
//                     window of the feed and artifact transfers
// Call lines may carry "headers": {...}, the request headers of the call. With --test-commands,
// "test_capture_pdf" {url | file, filename} opens a captured PDF in a reader tab,
// "test_native_drop" {paths} records a drop onto the window, "test_range_fetch_fault" makes the
// next PDF range request throw std::bad_alloc once its answer is in, "test_arm_support_crash"
// arms a preloaded write shim that ends the process between the two files' commits of the next
// transaction that writes both the library file and its support file, and "test_settle" answers
// once the work of the calls before it is done: no task of the command layer queued or running,
// and nothing left that the event loop had been handed.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <variant>

#include <dlfcn.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/json/writer.hpp"
#include "common/http/http.hpp"
#include "desktop/app/commands/answer.hpp"
#include "desktop/app/ferrule.hpp"
#include "desktop/automation/runner.hpp"
#include "desktop/app/commands/args.hpp"
#include "desktop/app/commands/dispatcher.hpp"
#include "desktop/app/commands/library_commands.hpp"
#include "desktop/app/context/app_context.hpp"
#include "desktop/app/distribution.hpp"
#include "desktop/downloads/captured_pdf.hpp"
#include "desktop/downloads/remote_file.hpp"
#include "desktop/log/desktop_log.hpp"
#include "desktop/app/log_upload.hpp"
#include "desktop/app/updater/updater.hpp"
#include "desktop/app/updater/updater_plugin.hpp"
#include "desktop/tabs/model.hpp"
#include "desktop/framework/core/app.hpp"
#include "desktop/framework/headless/headless.hpp"
#include "desktop/library/app_data_dir.hpp"
#include "desktop/library/query_cache.hpp"
#include "desktop/zotero/probe.hpp"

namespace {

using nlohmann::json;
namespace cmd = desktop::app::commands;

// The value goes out as it stands: an answer may be hundreds of megabytes, and a copy of it
// would count twice in the harness's memory.
void write_line(const std::string& id, bool ok, std::string_view value) {
    std::string head = fmt::format("{{\"id\":{},\"ok\":{},\"value\":", id, ok ? "true" : "false");
    std::fwrite(head.data(), 1, head.size(), stdout);
    std::fwrite(value.data(), 1, value.size(), stdout);
    std::fwrite("}\n", 1, 2, stdout);
    std::fflush(stdout);
}

// A raw byte answer is written as an array of byte values.
void write_answer(const std::string& id, const fw::IpcResponse& response) {
    if (!response.bytes) return write_line(id, response.ok, response.json);
    std::string out;
    common::json::Writer w(out);
    w.begin_array();
    w.byte_values(*response.bytes);
    w.end_array();
    write_line(id, response.ok, out);
}

// What "test_release_gate" tells a "test_hold_gate_until_released" body.
struct GateRelease {
    std::mutex mutex;
    std::condition_variable changed;
    bool asked = false;
};

GateRelease& gate_release() {
    static GateRelease r;
    return r;
}

// Holds the library gate on the blocking pool while `hold` runs, and says on standard error
// once it has it, which is what the tests wait for.
template <class Hold>
void hold_gate(fw::Invocation& inv, cmd::Services& services, Hold hold) {
    cmd::run_blocking(services, inv.resolver, [hold = std::move(hold)]() mutable -> desktop::library::Result<void> {
        auto gate = desktop::library::query_cache::lock();
        if (!gate) return std::unexpected(gate.error());
        std::fputs("[test] library gate held\n", stderr);
        std::fflush(stderr);
        return hold();
    });
}

void add_test_commands(cmd::CommandTable& table) {
    table.add("test_capture_pdf", cmd::Mode::Blocking, [](fw::Invocation& inv, cmd::Services& services) {
        auto args = cmd::decode<std::optional<std::string>, std::optional<std::string>, std::string>(
            inv, {"url", "file", "filename"});
        if (!args) return void(inv.resolver.reject(args.error()));
        auto [url, file, filename] = std::move(*args);
        auto dir = services.library.data_dir();
        if (!dir) return void(inv.resolver.reject(dir.error()));
        auto target = desktop::downloads::CaptureTarget::create(*dir, filename);
        if (!target) return void(inv.resolver.reject(target.error()));
        std::expected<void, std::string> opened;
        if (url) {
            auto source = desktop::downloads::RangeSource::open(*url);
            if (!source) return void(inv.resolver.reject(source.error()));
            (*target)->range_source = *source;
            opened = desktop::downloads::open_reader(*target, *inv.app, true);
        } else {
            std::error_code ec;
            std::filesystem::copy_file(file.value_or(""), (*target)->document(), ec);
            if (ec) return void(inv.resolver.reject(ec.message()));
            opened = desktop::downloads::handoff(*target, *inv.app, true);
        }
        cmd::answer<void>(inv.resolver, std::move(opened));
    });
    table.add("test_range_fetch_fault", cmd::Mode::Sync, [](fw::Invocation& inv, cmd::Services&) {
        auto armed = std::make_shared<std::atomic<bool>>(true);
        desktop::downloads::set_range_fetch_fault([armed] {
            if (armed->exchange(false)) throw std::bad_alloc();
        });
        inv.resolver.resolve_json_text("null");
    });
    table.add("test_arm_support_crash", cmd::Mode::Sync, [](fw::Invocation& inv, cmd::Services&) {
        auto arm = reinterpret_cast<void (*)()>(dlsym(RTLD_DEFAULT, "support_crash_arm"));
        if (!arm) return void(inv.resolver.reject(std::string("the write shim is not preloaded")));
        arm();
        inv.resolver.resolve_json_text("null");
    });
    table.add("test_settle", cmd::Mode::Sync, [](fw::Invocation& inv, cmd::Services& services) {
        // On a thread of its own: a task it waits for may need the event loop, or a pool thread.
        std::thread([app = inv.app, tasks = services.tasks, resolver = inv.resolver]() mutable {
            // A round of the loop may spawn tasks, and a task may hand the loop more work: settled
            // once a round spawned nothing.
            for (std::uint64_t spawned = tasks->wait_until_idle();;) {
                auto looped = app->call_on_main([]() -> fw::Result<void> { return {}; });
                if (!looped) return void(resolver.reject(looped.error().message));
                const std::uint64_t now = tasks->wait_until_idle();
                if (now == spawned) break;
                spawned = now;
            }
            resolver.resolve_json_text("null");
        }).detach();
    });
    table.add("test_native_drop", cmd::Mode::Sync, [](fw::Invocation& inv, cmd::Services&) {
        auto args = cmd::decode<std::vector<std::string>>(inv, {"paths"});
        if (!args) return void(inv.resolver.reject(args.error()));
        desktop::downloads::note_native_drop(std::get<0>(*args));
        inv.resolver.resolve_json_text("null");
    });
    table.add("test_panic_in_gate", cmd::Mode::Async, [](fw::Invocation& inv, cmd::Services& services) {
        auto args = cmd::decode<std::string>(inv, {"message"});
        if (!args) return void(inv.resolver.reject(args.error()));
        cmd::run_blocking(services, inv.resolver,
                          [message = std::get<0>(*args)]() -> desktop::library::Result<void> {
                              auto gate = desktop::library::query_cache::lock();
                              if (!gate) return std::unexpected(gate.error());
                              throw std::runtime_error(message);
                          });
    });
    table.add("test_zotero_connector_port", cmd::Mode::Sync, [](fw::Invocation& inv, cmd::Services&) {
        auto args = cmd::decode<std::uint16_t>(inv, {"port"});
        if (!args) return void(inv.resolver.reject(args.error()));
        desktop::zotero::ConnectorOptions options;
        options.port = std::get<0>(*args);
        desktop::zotero::testing::set_connector_options(options);
        inv.resolver.resolve_json_text("null");
    });
    table.add("test_hold_gate", cmd::Mode::Async, [](fw::Invocation& inv, cmd::Services& services) {
        auto args = cmd::decode<std::uint32_t>(inv, {"ms"});
        if (!args) return void(inv.resolver.reject(args.error()));
        hold_gate(inv, services, [ms = std::get<0>(*args)]() -> desktop::library::Result<void> {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            return {};
        });
    });
    // Holds the gate until the test asks for it back and `waiters` other calls queue for it, so
    // a test sees what went on while the gate was held without guessing how long that takes.
    table.add("test_hold_gate_until_released", cmd::Mode::Async, [](fw::Invocation& inv, cmd::Services& services) {
        auto args = cmd::decode<int>(inv, {"waiters"});
        if (!args) return void(inv.resolver.reject(args.error()));
        hold_gate(inv, services, [waiters = std::get<0>(*args)]() -> desktop::library::Result<void> {
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            std::unique_lock<std::mutex> l(gate_release().mutex);
            while (!gate_release().asked || desktop::library::query_cache::gate_waiters() < waiters) {
                if (std::chrono::steady_clock::now() > limit)
                    return std::unexpected(fmt::format("the gate was held for 120 s: released={} waiters={}",
                                                       gate_release().asked,
                                                       desktop::library::query_cache::gate_waiters()));
                gate_release().changed.wait_for(l, std::chrono::milliseconds(5));
            }
            gate_release().asked = false;
            return {};
        });
    });
    table.add("test_release_gate", cmd::Mode::Sync, [](fw::Invocation& inv, cmd::Services&) {
        {
            std::lock_guard<std::mutex> l(gate_release().mutex);
            gate_release().asked = true;
        }
        gate_release().changed.notify_all();
        inv.resolver.resolve_json_text("null");
    });
}

// The tab bar and the workspace as tab 1, as the application's start-up leaves them.
fw::Result<void> set_up_tabs(fw::App& app, const std::shared_ptr<fw::Window>& window) {
    namespace tabs = desktop::tabs;
    auto bar = app.add_child_webview("main", {.label = std::string(tabs::kTabbarLabel),
                                              .url = fw::WebviewUrl::app("appshell/tabs.html")});
    if (!bar) return std::unexpected(bar.error());
    auto workspace = app.add_child_webview("main", {.label = std::string(tabs::kWorkspaceLabel),
                                                    .url = fw::WebviewUrl::app("index.html")});
    if (!workspace) return std::unexpected(workspace.error());
    auto state = app.state<tabs::SharedTabs>();
    if (!state) return std::unexpected(state.error());
    state->get().with([&](tabs::TabsState& s) {
        s.window = window;
        s.tabbar = *bar;
        s.webviews[tabs::kWorkspaceTabId] = *workspace;
        s.summaries[tabs::kWorkspaceTabId] = tabs::TabSummary{tabs::kWorkspaceTabId, "workspace", "/"};
        s.order = {tabs::kWorkspaceTabId};
        s.active_tab_id = tabs::kWorkspaceTabId;
        s.next_tab_id = 2;
        s.tabbar_visible = true;
    });
    return {};
}

struct Harness {
    fw::headless::HeadlessRuntime* runtime = nullptr;
    std::unique_ptr<fw::App> app;
    cmd::Dispatcher* dispatcher = nullptr;
    std::map<std::uint64_t, std::string> pending;  // (webview, callback) -> request id
    std::map<std::uint64_t, fw::IpcResponse> answered_early;
    std::map<std::string, std::uint32_t> webview_index;
    bool done = false;

    std::uint64_t key(const std::string& label, std::uint32_t callback) {
        auto [it, fresh] = webview_index.try_emplace(label, static_cast<std::uint32_t>(webview_index.size()));
        return (static_cast<std::uint64_t>(it->second) << 32) | callback;
    }

    bool ensure_webview(const std::string& label, const std::string& url) {
        if (app->get_webview(label)) return true;
        fw::WebviewAttributes attributes{.label = label, .url = fw::WebviewUrl::app("/")};
        if (!url.empty()) attributes.url = fw::WebviewUrl::external(url);
        return app->add_child_webview("main", std::move(attributes)).has_value();
    }

    void handle(const std::string& text) {
        auto line = json::parse(text, nullptr, false);
        if (line.is_discarded() || !line.is_object()) {
            write_line("null", false, json("harness: a line must be one JSON object").dump());
            return;
        }
        std::string id = line.contains("id") ? line["id"].dump() : "null";
        std::string label = line.value("webview", "app");
        std::string url = line.contains("url") && line["url"].is_string() ? line["url"].get<std::string>() : "";
        if (auto op = line.find("op"); op != line.end()) {
            std::string name = op->is_string() ? op->get<std::string>() : "";
            if (name == "exit") {
                finish(id);
                return;
            }
            if (name == "page_load") {
                if (!ensure_webview(label, url)) return write_line(id, false, json("harness: no webview").dump());
                std::string page = url.empty() ? app->app_url("/") : url;
                runtime->page_load(label, page, fw::PageLoadEvent::Started);
                runtime->page_load(label, page, fw::PageLoadEvent::Finished);
                return write_line(id, true, "null");
            }
            if (name == "webview_url") {
                auto webview = app->get_webview(label);
                auto current = webview ? webview->url() : fw::Result<std::string>(fw::fail("no webview"));
                if (!current) return write_line(id, false, json(current.error().message).dump());
                return write_line(id, true, json(*current).dump());
            }
            if (name == "close_tab") {
                cmd::retire_library_cache_owner(dispatcher->services(), label);
                desktop::downloads::invalidate(label);
                if (auto webview = app->get_webview(label)) (void)webview->close();
                return write_line(id, true, "null");
            }
            return write_line(id, false, json("harness: unknown op").dump());
        }
        if (!line.contains("cmd") || !line["cmd"].is_string()) {
            return write_line(id, false, json("harness: `cmd` must be a string").dump());
        }
        if (!ensure_webview(label, url)) return write_line(id, false, json("harness: no webview").dump());
        std::uint32_t callback;
        if (auto bytes = line.find("bytes"); bytes != line.end()) {
            callback = runtime->invoke_bytes(label, line["cmd"].get<std::string>(), bytes->get<std::vector<std::uint8_t>>());
        } else {
            json args = line.contains("args") ? line["args"] : json::object();
            json headers = line.contains("headers") ? line["headers"] : json::object();
            callback = runtime->invoke(label, line["cmd"].get<std::string>(), args,
                                       url.empty() ? std::optional<std::string>() : std::optional<std::string>(url),
                                       headers);
        }
        // A call answered before invoke returned (a synchronous arm, an unknown name) was
        // delivered on this thread already.
        auto k = key(label, callback);
        if (auto early = answered_early.find(k); early != answered_early.end()) {
            write_answer(id, early->second);
            answered_early.erase(early);
        } else {
            pending[k] = id;
        }
    }

    void on_response(const std::string& label, const fw::IpcResponse& response) {
        auto it = pending.find(key(label, response.callback));
        if (it == pending.end()) {
            answered_early[key(label, response.callback)] = response;
            return;
        }
        write_answer(it->second, response);
        pending.erase(it);
        // As a page does once it has read an answer; the headless webview keeps every one.
        (void)runtime->post([this, label] {
            if (auto webview = runtime->webview(label)) webview->clear_responses();
        });
    }

    void finish(const std::string& id) {
        // As the application's exit: transfers in flight end at once instead of holding it,
        // running bodies finish, and queued ones answer "task N was cancelled".
        common::http::cancel_all_transfers();
        dispatcher->services().tasks->shutdown();
        desktop::downloads::shutdown();
        runtime->pump();
        write_line(id, true, "null");
        done = true;
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    bool test_commands = false;
    unsigned blocking_threads = 0;
    unsigned async_threads = 2;
    bool with_tabs = false;
    std::optional<std::string> storage_suffix;
    std::optional<std::pair<std::chrono::milliseconds, std::chrono::seconds>> updater_limits;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--test-commands") {
            test_commands = true;
        } else if (a == "--blocking-threads" && i + 1 < argc) {
            blocking_threads = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else if (a == "--async-threads" && i + 1 < argc) {
            async_threads = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else if (a == "--range-timeout-ms" && i + 1 < argc) {
            desktop::downloads::RangeTimeouts timeouts;
            timeouts.request = std::chrono::milliseconds(std::strtoul(argv[++i], nullptr, 10));
            desktop::downloads::set_range_timeouts(timeouts);
        } else if (a == "--tabs") {
            with_tabs = true;
        } else if (a == "--net-fixture" && i + 2 < argc) {
            common::http::TestOverrides overrides{argv[i + 1], {}};
            std::string_view list = argv[i + 2];
            while (!list.empty()) {
                auto comma = list.find(',');
                overrides.connect_to.emplace_back(list.substr(0, comma));
                list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
            }
            common::http::set_test_overrides(std::move(overrides));
            i += 2;
        } else if (a == "--publisher-hosts" && i + 1 < argc) {
            std::string_view list = argv[++i];
            std::vector<std::string> hosts;
            while (!list.empty()) {
                auto comma = list.find(',');
                hosts.emplace_back(list.substr(0, comma));
                list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
            }
            if (hosts.size() == 3) desktop::downloads::set_publisher_hosts({hosts[0], hosts[1], hosts[2]});
        } else if (a == "--updater" && i + 4 < argc) {
            namespace up = desktop::app::updater;
            up::Settings settings;
            settings.public_key = argv[i + 1];
            settings.endpoints = argv[i + 2];
            settings.install_root = argv[i + 3];
            settings.executable = settings.install_root / argv[i + 4];
            i += 4;
            up::remove_previous_install_trees(settings.install_root);
            up::set_settings(settings);
            up::set_hooks({.retry_distribution = [] { std::fputs("[test] distribution retried\n", stderr); },
                           .shutdown_automation = [] { std::fputs("[test] automation shut down\n", stderr); },
                           .clear_exit_flags = [] { std::fputs("[test] exit flags cleared\n", stderr); },
                           // As the application's: the restart is asked for and happens a
                           // moment later, while the command's task goes on to its end.
                           .restart = [exe = settings.executable] {
                               std::thread([path = exe.string()]() mutable {
                                   std::this_thread::sleep_for(std::chrono::milliseconds(500));
                                   std::fflush(stdout);
                                   std::fflush(stderr);
                                   char* args[] = {path.data(), nullptr};
                                   ::execv(path.c_str(), args);
                               }).detach();
                           }});
        } else if (a == "--updater-limits" && i + 2 < argc) {
            updater_limits = {std::chrono::milliseconds(std::strtoul(argv[i + 1], nullptr, 10)),
                              std::chrono::seconds(std::strtoul(argv[i + 2], nullptr, 10))};
            i += 2;
        } else if (a == "--desktop-log" && i + 1 < argc) {
            storage_suffix = argv[++i];
        } else if (a == "--environment-window-ms" && i + 1 < argc) {
            desktop::automation::timings().environment_window = std::chrono::milliseconds(std::strtoul(argv[++i], nullptr, 10));
        } else if (a == "--stall-seconds" && i + 1 < argc) {
            auto limits = desktop::downloads::transfer_limits();
            limits.low_speed_time = std::chrono::seconds(std::strtoul(argv[++i], nullptr, 10));
            desktop::downloads::set_transfer_limits(limits);
        } else {
            std::fprintf(stderr, "harness: unknown argument %s\n", argv[i]);
            return 2;
        }
    }

    fw::AppContext context = desktop::app::context::build_app_context_or_exit();
    if (storage_suffix) {
        auto dir = desktop::library::App::system().data_dir();
        if (!dir || !desktop::init_desktop_file_logger(*dir)) {
            std::fprintf(stderr, "harness: cannot set the desktop log up\n");
            return 1;
        }
        desktop::app::log_upload::set_settings({*storage_suffix, context.package_info.version.to_string()});
    }
    if (auto s = desktop::app::updater::settings(); !s.install_root.empty()) {
        s.current_version = context.package_info.version.to_string();
        if (updater_limits) std::tie(s.feed_timeout, s.low_speed_time) = *updater_limits;
        desktop::app::updater::set_settings(std::move(s));
    }
    cmd::TaskRuntime tasks(blocking_threads, async_threads);
    auto table = cmd::command_table();
    if (test_commands) add_test_commands(table);
    cmd::Dispatcher dispatcher(cmd::Services{&tasks, desktop::library::App::system()}, std::move(table));

    auto runtime = std::make_unique<fw::headless::HeadlessRuntime>(true);
    Harness harness;
    harness.runtime = runtime.get();
    harness.dispatcher = &dispatcher;
    runtime->on_response([&harness](const std::string& label, const fw::IpcResponse& r) { harness.on_response(label, r); });

    fw::Builder builder;
    if (with_tabs) builder.manage(desktop::tabs::SharedTabs{});
    // As the application's start-up: the channel record in the data folder, or the failure to
    // find it.
    {
        std::variant<std::filesystem::path, std::string> dist_dir = std::string();
        if (auto dir = desktop::library::app_data_dir()) dist_dir = *dir;
        else dist_dir = dir.error();
        builder.manage(std::make_shared<desktop::app::DistributionState>(std::move(dist_dir)));
    }
    auto built = builder
                     .invoke_handler(dispatcher.handler())
                     .app_commands_open_to_any_origin({desktop::app::context::kAppCommandsOpenToAnyOrigin.begin(),
                                                       desktop::app::context::kAppCommandsOpenToAnyOrigin.end()})
                     .byte_array_arguments({desktop::app::context::kByteArrayArguments.begin(),
                                            desktop::app::context::kByteArrayArguments.end()})
                     .on_page_load([&dispatcher](fw::App&, fw::Webview& webview, const fw::PageLoadPayload& payload) {
                         if (payload.event == fw::PageLoadEvent::Started) {
                             cmd::retire_library_cache_owner(dispatcher.services(), webview.label());
                         }
                     })
                     .manage(desktop::app::FerruleState{})
                     .plugin(desktop::app::build_ferrule_plugin())
                     .plugin(desktop::app::updater::build_updater_plugin(
                         [&tasks](std::function<void()> work) { tasks.spawn_blocking(std::move(work)); }))
                     .setup([with_tabs](fw::App& app) -> fw::Result<void> {
                         auto window = app.create_window({"main", "Quillary"});
                         if (!window) return std::unexpected(window.error());
                         if (with_tabs) return set_up_tabs(app, *window);
                         return {};
                     })
                     .build(std::move(context), std::move(runtime));
    if (!built) {
        std::fprintf(stderr, "harness: %s\n", built.error().message.c_str());
        return 1;
    }
    harness.app = std::move(*built);
    harness.app->run();

    std::thread reader([&harness] {
        std::string text;
        while (std::getline(std::cin, text)) {
            if (text.empty()) continue;
            bool last = false;
            auto line = json::parse(text, nullptr, false);
            if (line.is_object() && line.value("op", json()).is_string() && line["op"] == "exit") last = true;
            if (!harness.runtime->post([&harness, text] { harness.handle(text); })) return;
            if (last) return;
        }
        (void)harness.runtime->post([&harness] {
            if (!harness.done) harness.finish("null");
        });
    });
    while (!harness.done) harness.runtime->pump_until([&harness] { return harness.done; }, std::chrono::hours(24));
    reader.join();
    // Commands still running are dropped with the application and answer as they go: the
    // harness that writes those answers must still be there.
    harness.app.reset();
    return 0;
}
