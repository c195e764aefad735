#include "desktop/app/startup.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <variant>

#include "common/fs/fs.hpp"
#include "common/http/http.hpp"
#include "common/url/url.hpp"
#include "desktop/app/context/app_context.hpp"
#include "desktop/app/commands/library_commands.hpp"
#include "desktop/app/distribution.hpp"
#include "desktop/app/ferrule.hpp"
#include "desktop/log/desktop_log.hpp"
#include "desktop/app/menu.hpp"
#include "desktop/app/log_upload.hpp"
#include "desktop/app/updater/updater.hpp"
#include "desktop/automation/exit.hpp"
#include "desktop/downloads/captured_pdf.hpp"
#include "desktop/downloads/remote_file.hpp"
#include "desktop/downloads/website_download.hpp"
#include "browser_host/registration.hpp"
#include "desktop/app/native_shell.hpp"
#include "desktop/app/updater/updater_plugin.hpp"
#include "desktop/framework/plugins/deep_link.hpp"
#include "desktop/framework/plugins/dialog.hpp"
#include "desktop/framework/plugins/shell.hpp"
#include "desktop/framework/plugins/single_instance.hpp"
#include "desktop/library/app_data_dir.hpp"
#include "desktop/library/log.hpp"
#include "desktop/tabs/commands.hpp"
#include "desktop/tabs/context_menu.hpp"
#include "desktop/tabs/find_drop.hpp"
#include "desktop/tabs/layout.hpp"
#include "desktop/tabs/model.hpp"
#include "desktop/tabs/routes.hpp"
#include "desktop/tabs/window.hpp"

namespace desktop::app {
namespace {

using namespace desktop::tabs;

constexpr std::array<uint8_t, 4> kBackground{247, 250, 255, 255};

std::string page_stamp() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return std::to_string(ms < 0 ? 0 : ms);
}

void bring_main_window_back(fw::App& app) {
  auto window = app.get_window(kMainWindowLabel);
  if (!window) return;
  cancel_pending_hide(app);
  (void)window->unminimize();
  (void)window->show();
  (void)window->set_focus();
}

// One of the application's own documents: its pages, or a blob one of them made.
bool own_document(fw::App& app, const std::string& url) {
  if (app.origin_of(url).local) return true;
  return url.starts_with("blob:") && app.origin_of(url.substr(5)).local;
}

struct RefusalBurst {
  std::optional<std::chrono::steady_clock::time_point> last;
  bool active(std::chrono::steady_clock::time_point now) const { return last && now - *last < kRefusalQuiet; }
  // Notes a refusal; true when it starts a new burst.
  bool note(std::chrono::steady_clock::time_point now) {
    const bool first = !active(now);
    last = now;
    return first;
  }
};

// The workspace's two kinds of refusal, each with its own bursts: a web address turned away as
// the page, and a document that still became the page (a srcdoc one) and was replaced.
struct WorkspaceRefusals {
  RefusalBurst web_addresses;
  RefusalBurst takeovers;
  // The application's page was asked back after a takeover and has not started since.
  bool page_asked_back = false;
};
using SharedWorkspaceRefusals = Guarded<WorkspaceRefusals>;

// What `f` answers of the refusals; `otherwise` when they are not kept.
template <class F>
bool with_refusals(fw::App& app, bool otherwise, F&& f) {
  auto refusals = app.state<SharedWorkspaceRefusals>();
  return refusals ? refusals->get().with(std::forward<F>(f)) : otherwise;
}

// The workspace shows the application's own pages and nothing else. A window it opened keeps
// its opener (the popup runs in a view related to the workspace), and its page could otherwise
// send the workspace anywhere with window.opener.location; an address of the web opens in a
// tab of its own instead, one per burst of refusals. That tab shows the address as it is: read
// as a route, an address on the asset host name (whoever answers for it) would become one of
// the application's pages at a route of the sender's choosing.
bool workspace_may_show(fw::App& app, const std::string& url) {
  if (own_document(app, url)) return true;
  auto parsed = common::url::parse(url);
  if (parsed && (parsed->scheme == "http" || parsed->scheme == "https")) {
    const auto now = std::chrono::steady_clock::now();
    if (!with_refusals(app, true, [&](WorkspaceRefusals& r) { return r.web_addresses.note(now); })) return false;
    // Decided inside the engine's policy call: the tab opens once that call has returned.
    (void)app.post_to_main([&app, target = parsed->serialize()] {
      if (auto window = app.get_window(kMainWindowLabel)) (void)open_web_address_tab(app, window, target, true);
    });
  }
  return false;
}

// Navigations of the workspace's page and of its frames alike: the engine does not say here
// which one a navigation is for. about:, data:, javascript: and a foreign blob never reach the
// response decision above, so they stop here, or a window the workspace opened could replace
// its page with an empty or forged one. Web addresses and local files are decided above, once
// the engine tells the page's document from a frame's; a frame's srcdoc document passes, and
// should one ever become the page itself, handle_page_load sends the workspace back. While such
// takeovers come in a burst, no srcdoc document loads at all (a frame's neither, for those few
// seconds): each would otherwise cost the page another reload and everything it held.
//
// The engine may drop the load that brings the application's page back when the next attempt
// of such a loop comes while that load is under way, refused though the attempt is: the workspace
// then keeps the empty document. Until the page has started, each refused attempt asks for it
// again, once the refusal has been given, so the attempt that ends the loop is followed by a load.
bool workspace_may_navigate(fw::App& app, const std::string& url) {
  if (own_document(app, url)) return true;
  if (url == "about:srcdoc") {
    const auto now = std::chrono::steady_clock::now();
    bool ask_again = false;
    const bool refused = with_refusals(app, false, [&](WorkspaceRefusals& r) {
      if (!r.takeovers.active(now)) return false;
      r.takeovers.note(now);
      ask_again = r.page_asked_back;
      return true;
    });
    if (ask_again) {
      (void)app.post_to_main([&app] {
        if (!with_refusals(app, false, [](WorkspaceRefusals& r) { return r.page_asked_back; })) return;
        if (auto workspace = app.get_webview(kWorkspaceLabel)) {
          if (auto back = workspace_navigation_url(app.app_url(""), "/")) (void)workspace->navigate(*back);
        }
      });
    }
    return !refused;
  }
  auto parsed = common::url::parse(url);
  // Local files (a PDF preview in a frame) pass on to the response decision like web addresses.
  return parsed && (parsed->scheme == "http" || parsed->scheme == "https" || parsed->scheme == fw::kFileScheme);
}

std::optional<std::string> path_of(std::string_view url) {
  auto parsed = common::url::parse(url);
  if (!parsed) return std::nullopt;
  return parsed->path;
}

}  // namespace

CommandLayer::CommandLayer()
    : tasks(std::make_unique<commands::TaskRuntime>()),
      dispatcher(std::make_unique<commands::Dispatcher>(
          commands::Services{tasks.get(), library::App::system()})) {}

CommandLayer::~CommandLayer() { tasks->shutdown(); }

fw::Builder assemble(const std::vector<std::string>& argv, CommandLayer& layer) {
  fw::Builder builder;
  builder.manage(SharedTabs{});
  builder.manage(SharedWorkspaceRefusals{});
  builder.manage(FerruleState{});
  builder.plugin(build_ferrule_plugin());
  builder.manage(SharedStartupScreen{});
  builder.on_page_load(handle_page_load);
  builder.on_menu_event(handle_menu_event);
  builder.on_drag_drop(handle_file_drag);
  fw::plugins::SingleInstanceOptions single;
  single.argv = argv;
  builder.plugin(std::make_unique<fw::plugins::SingleInstancePlugin>(handle_second_instance, std::move(single)));
  builder.plugin(std::make_unique<fw::plugins::DeepLinkPlugin>(argv));
  builder.plugin(std::make_unique<fw::plugins::DialogPlugin>());
  builder.plugin(std::make_unique<NativeShell>(std::make_unique<fw::plugins::ShellPlugin>()));
  builder.plugin(updater::build_updater_plugin(
      [tasks = layer.tasks.get()](std::function<void()> work) { tasks->spawn_blocking(std::move(work)); }));
  builder.folder_name(std::string(library::kAppDirName));
  builder.asset_scheme(std::string(kAssetScheme));
  builder.development_mode(context::development_build());
  builder.setup(setup_app);
  builder.invoke_handler(layer.dispatcher->handler());
  builder.app_commands_open_to_any_origin({context::kAppCommandsOpenToAnyOrigin.begin(), context::kAppCommandsOpenToAnyOrigin.end()});
  builder.byte_array_arguments({context::kByteArrayArguments.begin(), context::kByteArrayArguments.end()});
  // Page starts and closed tabs let go of what the page held in the library cache.
  builder.manage(TabServices{[services = &layer.dispatcher->services()](fw::App&, const std::string& label) {
                               commands::retire_library_cache_owner(*services, label);
                             },
                             [](fw::App& app, const std::string& label) { downloads::cancel_for_view(app, label); },
                             [](fw::App& app, fw::Webview& view) { return downloads::install(app, view); },
                             downloads::popup, downloads::close_pending_popup});
  builder.manage(downloads::DownloadSettings{
      .local_data_dir = [services = &layer.dispatcher->services()]() -> std::optional<std::filesystem::path> {
        auto dir = services->library.data_dir();
        return dir ? std::optional(*dir) : std::nullopt;
      }});
  return builder;
}

int desktop_main(const std::vector<std::string>& argv, std::unique_ptr<fw::Runtime> runtime) {
  // The web engine writes its stores (HSTS, cookies, local storage, caches) into these folders as
  // soon as the first view exists, so they are made private before anything else runs.
  for (auto dir : {library::app_data_dir(), library::app_cache_dir()}) {
    if (!dir) continue;
    if (auto r = common::fs::ensure_private_dir(*dir); !r) std::fprintf(stderr, "warning: %s\n", r.error().message.c_str());
  }
  // The command layer outlives the application that calls into it.
  CommandLayer layer;
  auto builder = assemble(argv, layer);
  auto context = context::build_app_context_or_exit();
  auto app = builder.build(std::move(context), std::move(runtime));
  if (!app) {
    std::fprintf(stderr, "error while building the application: %s\n", app.error().message.c_str());
    return 101;
  }
  int status = (*app)->run(handle_run_event);
  // Commands still running, and those queued that are answered as cancelled, answer through the
  // application: the pools end while it is whole, not after it is gone.
  layer.tasks->shutdown();
  return status;
}

fw::Result<void> setup_app(fw::App& app) {
  // 1. The desktop log.
  auto data_dir = library::app_data_dir();
  if (!data_dir) return fw::fail(data_dir.error());
  if (auto r = init_desktop_file_logger(*data_dir); !r) return fw::fail(r.error());
  // The store's own lines (such as a long first open of a large library) belong in the same log.
  library::set_log_sink([](std::string_view line) { write_backend_log_line(line); });
  write_backend_log_line(fmt::format("[startup] {} {} starting", kWindowTitle, app.package_info().version.to_string()));
  // 2. The native-messaging host, so a browser finds it from the first start; a failure is
  // only logged.
  if (auto r = bridge::browser_host_registration::register_host(); !r) {
    write_backend_log_line("[browser-host] registration failed: " + r.error());
  }
  // Capture folders a crash left behind. The single-instance lock is held by now, so no other
  // running instance owns any of them.
  downloads::remove_stale_captures(*data_dir);

  // 3. The distribution channel state.
  std::variant<std::filesystem::path, std::string> dist_dir = *data_dir;
  app.manage(std::make_shared<DistributionState>(std::move(dist_dir)));

  // The updater: this installation's folder and the executable a restart runs, recorded now,
  // before an install can move the running tree away.
  {
    updater::Settings settings;
    settings.public_key = QUILLARY_UPDATER_PUBLIC_KEY;
    settings.endpoints = QUILLARY_UPDATER_ENDPOINTS;
    settings.current_version = app.package_info().version.to_string();
    std::error_code ec;
    settings.executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    settings.install_root = settings.executable.parent_path();
    if (!ec) updater::remove_previous_install_trees(settings.install_root);
    updater::set_settings(std::move(settings));
    updater::set_hooks({
        .retry_distribution =
            [&app] {
              if (auto d = app.state<std::shared_ptr<DistributionState>>()) d->get()->retry_persist();
            },
        .shutdown_automation =
            [&app] {
              auto state = app.state<FerruleState>();
              if (!state) return;
              std::promise<void> done;
              automation::shutdown_with_budget(state->get().runtime(), [&done] { done.set_value(); });
              done.get_future().wait();
            },
        .clear_exit_flags =
            [&app] {
              if (auto state = app.state<FerruleState>()) {
                state->get().runtime().exiting.store(false);
                state->get().runtime().exit_ready.store(false);
              }
            },
        .restart = [&app] { app.restart(); },
    });
  }

  log_upload::set_settings({.app_version = app.package_info().version.to_string()});

  // 4. The route a launching deep link asks for.
  std::string route = "/";
  auto links = app.state<std::shared_ptr<fw::plugins::DeepLinks>>();
  if (!links) return fw::fail("the deep-link plugin is not set up");
  if (auto r = first_auth_callback_route(links->get()->current())) route = *r;

  // 5. The menu bar; installing it may fail without ending start-up.
  (void)app.set_app_menu(build_menu_bar(desktop_product_name(), app.package_info().version.to_string()));

  // 6, 7. The remembered geometry.
  WindowSizeState geometry = WindowSizeState::load(*data_dir / "window-size.json");
  app.manage(SharedWindowSize{geometry});

  // 8. The main window.
  fw::WindowAttributes wa;
  wa.label = std::string(kMainWindowLabel);
  wa.title = std::string(kWindowTitle);
  wa.inner_size = {geometry.width, geometry.height};
  wa.min_inner_size = fw::Size{1024, 720};
  wa.maximized = geometry.mode == WindowMode::Maximized;
  wa.fullscreen = geometry.mode == WindowMode::Fullscreen;
  auto window = app.create_window(wa);
  if (!window) return std::unexpected(window.error());

  // 10, 11. Layout and page addresses.
  auto layout = compute_layout(**window, true);
  if (!layout) return std::unexpected(layout.error());
  std::string stamp = page_stamp();

  // 12. The tab bar.
  fw::WebviewAttributes bar;
  bar.label = std::string(kTabbarLabel);
  bar.url = fw::WebviewUrl::app(fmt::format("appshell/tabs.html?v={}&lang=zh", stamp));
  bar.init_scripts.push_back({base_init_script(), true});
  bar.bounds = layout->tabbar;
  bar.devtools = true;
  auto tabbar = app.add_child_webview(wa.label, std::move(bar));
  if (!tabbar) return std::unexpected(tabbar.error());

  // 13. The workspace.
  fw::WebviewAttributes ws;
  ws.label = std::string(kWorkspaceLabel);
  ws.url = fw::WebviewUrl::app(app_asset_with_route("index.html", route));
  ws.init_scripts.push_back({make_content_init_script(kWorkspaceLabel), true});
  ws.bounds = layout->content;
  ws.devtools = true;
  ws.background_color = kBackground;
  ws.on_new_window = [&app](const std::string& url) { return downloads::popup(app, std::string(kWorkspaceLabel), url); };
  ws.on_navigation = [&app](const std::string& url) { return workspace_may_navigate(app, url); };
  ws.on_top_document = [&app](const std::string& url) { return workspace_may_show(app, url); };
  auto workspace = app.add_child_webview(wa.label, std::move(ws));
  if (!workspace) return std::unexpected(workspace.error());
  // 14. "Copy page link" in the page's own context menu; without it the page keeps the
  // engine's menu.
  if (auto r = context_menu::install(app, **workspace); !r) {
    write_backend_log_line("[page-url-menu] couldn't extend macOS menu: " + r.error().message);
  }
  // 15. Its downloads are taken over before its first page can start one; a failure is shown
  // and ends the start: the engine would otherwise save the workspace's downloads unasked.
  if (auto r = downloads::install(app, **workspace); !r) return r;
  // 16. Its file drops reach the pages through handle_file_drag, attached when assembling.

  // 17. Tab 1.
  auto tabs = app.state<SharedTabs>();
  if (!tabs) return fw::fail("state poisoned");
  tabs->get().with([&](TabsState& s) {
    s.window = *window;
    s.tabbar = *tabbar;
    s.splash = nullptr;
    s.webviews[kWorkspaceTabId] = *workspace;
    s.page_zoom[kWorkspaceTabId] = 1.0;
    s.summaries[kWorkspaceTabId] = TabSummary{kWorkspaceTabId, "workspace", route};
    s.order = {kWorkspaceTabId};
    s.active_tab_id = kWorkspaceTabId;
    s.next_tab_id = 2;
    s.tabbar_visible = true;
  });

  // 18-20. The zoom panel, hidden.
  fw::WebviewAttributes zp;
  zp.label = std::string(kZoomPanelLabel);
  zp.url = fw::WebviewUrl::app(fmt::format("appshell/zoom-panel.html?v={}", stamp));
  zp.init_scripts.push_back({base_init_script(), true});
  zp.bounds = {{0, 0}, {kZoomPanelWidth, kZoomPanelHeight}};
  auto zoom = app.add_child_webview(wa.label, std::move(zp));
  if (!zoom) return std::unexpected(zoom.error());
  (void)app.post_to_main([panel = *zoom] { (void)panel->hide(); });
  tabs->get().with([&](TabsState& s) { s.zoom_panel = *zoom; });

  // 22. Pages report their title and URL.
  app.listen(std::string(kTabMetaEvent), [&app](const fw::Event& e) { handle_tab_meta(app, e); });

  // 23. The first tab list.
  emit_tabs_changed(app, tabs->get().with([](TabsState& s) { return snapshot_payload(s); }));

  // 24. Deep links that arrive while the application runs.
  app.listen(std::string(fw::plugins::kDeepLinkEvent), [&app](const fw::Event& e) { handle_opened_url(app, e); });
  write_backend_log_line("[startup] window ready");
  return {};
}

void handle_opened_url(fw::App& app, const fw::Event& event) {
  // Only links the system hands over count: a page that emits the same event name would
  // otherwise steer the workspace to a sign-in callback of its choosing.
  if (event.source) return;
  if (!event.payload.is_array()) return;
  std::vector<std::string> urls;
  for (const auto& u : event.payload) {
    if (!u.is_string()) return;
    urls.push_back(u.get<std::string>());
  }
  auto route = first_auth_callback_route(urls);
  if (!route) return;
  // A sign-in callback's query carries its code, and the log leaves the machine with Send Log:
  // only the route's path is written, and how long the whole route was.
  std::string_view path(*route);
  path = path.substr(0, path.find_first_of("?#"));
  write_backend_log_line(fmt::format("[deep-link] opening route {} ({} bytes)", path, route->size()));
  (void)navigate_workspace_to_route(app, *route);
}

void handle_file_drag(fw::App& app, const std::string& window_label, const std::string& webview_label,
                      const fw::DragDropEvent& event) {
  if (window_label != kMainWindowLabel) return;
  if (event.kind == fw::DragDropKind::Drop) downloads::note_native_drop(event.paths);
  tabs::forward_file_drag(app, webview_label == kWorkspaceLabel ? "webview" : "window", event);
}

void handle_page_load(fw::App& app, fw::Webview& webview, const fw::PageLoadPayload& payload) {
  downloads::popup_page_loaded(app, webview, payload);
  const std::string& label = webview.label();
  const bool started = payload.event == fw::PageLoadEvent::Started;
  auto tabs = app.state<SharedTabs>();
  if (started) {
    if (auto services = app.state<TabServices>(); services && services->get().retire_library_cache_owner) {
      services->get().retire_library_cache_owner(app, label);
    }
    if (tabs && !is_tab_bootstrap_url(payload.url, false)) {
      if (auto id = tab_id_from_webview_label(label)) {
        tabs->get().with([&](TabsState& s) { s.opened_tab_ids.erase(*id); });
      }
    }
    if (label != kWorkspaceLabel) return;
    // A document the navigation checks could not tell from a frame's got in as the page itself:
    // the application's page comes back at once.
    if (!own_document(app, payload.url)) {
      const auto now = std::chrono::steady_clock::now();
      (void)with_refusals(app, false, [&](WorkspaceRefusals& r) {
        r.page_asked_back = true;
        return r.takeovers.note(now);
      });
      (void)navigate_workspace_to_route(app, "/");
      return;
    }
    (void)with_refusals(app, false, [](WorkspaceRefusals& r) {
      r.page_asked_back = false;
      return true;
    });
    if (auto screen = app.state<SharedStartupScreen>()) {
      screen->get().with([](StartupScreen& s) {
        s.claimable = !s.loaded_once;
        s.loaded_once = true;
      });
    }
  } else if (label != kWorkspaceLabel) {
    return;
  } else {
    // The start-up benchmark measures to this line, the same end point as a bare webview's.
    static std::atomic<bool> first_load_logged{false};
    if (!first_load_logged.exchange(true)) write_backend_log_line("[startup] first page loaded");
  }
  if (auto path = path_of(payload.url); path && (*path == "/logout" || *path == "/logout/")) {
    (void)navigate_workspace_to_route(app, "/logout");
    return;
  }
  if (started || !tabs) return;
  struct Copy {
    std::shared_ptr<fw::Window> window;
    std::shared_ptr<fw::Webview> tabbar, splash;
    std::vector<std::shared_ptr<fw::Webview>> content;
  };
  auto c = tabs->get().with([](TabsState& s) {
    s.tabbar_visible = true;
    Copy c{s.window, s.tabbar, std::move(s.splash), {}};
    s.splash = nullptr;
    for (const auto& [id, w] : s.webviews) c.content.push_back(w);
    return c;
  });
  if (c.splash) {
    (void)c.splash->close();
  } else if (auto splash = app.get_webview(kSplashLabel)) {
    (void)splash->close();
  }
  if (!c.tabbar) return;
  (void)apply_layout(app, c.window, c.tabbar, c.content, true);
  emit_tabs_changed(app, tabs->get().with([](TabsState& s) { return snapshot_payload(s); }));
}

void handle_run_event(fw::App& app, const fw::RunEvent& event) {
  switch (event.kind) {
    case fw::RunEventKind::Reopen:
      bring_main_window_back(app);
      break;
    case fw::RunEventKind::ExitRequested:
      if (ferrule_request_exit(app, event.prevent, event.code)) return;
      save_window_size(app);
      break;
    case fw::RunEventKind::Exit:
      // Nothing the exit waits for below (the capture probes, the blocking workers) may wait on
      // a server: every transfer in flight ends now and answers as cancelled.
      common::http::cancel_all_transfers();
      downloads::shutdown_downloads();
      save_window_size(app);
      break;
    case fw::RunEventKind::WindowEvent:
      handle_main_window_event(app, event);
      break;
    case fw::RunEventKind::Ready:
      break;
  }
}

void handle_second_instance(fw::App& app, const std::vector<std::string>&, const std::string&) {
  bring_main_window_back(app);
}

}  // namespace desktop::app
