#pragma once
// The application: builder, managed state, plugins, commands, events, run
// events, main-thread scheduling, and the registry of windows and webviews.
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/framework/core/background.hpp"
#include "desktop/framework/core/config.hpp"
#include "desktop/framework/core/error.hpp"
#include "desktop/framework/core/invoke.hpp"
#include "desktop/framework/core/ipc_message.hpp"
#include "desktop/framework/core/plugin.hpp"
#include "desktop/framework/core/resources.hpp"
#include "desktop/framework/core/runtime.hpp"
#include "desktop/framework/core/state.hpp"
#include "desktop/framework/core/window.hpp"

namespace fw {

// Exit code with which an exit request asks for a restart.
inline constexpr int kRestartExitCode = 2147483647;
inline constexpr int kLoopDrivenElsewhere = -1;

// Version of this framework, reported by the app plugin's version query.
inline constexpr std::string_view kFrameworkVersion = "0.1.0";

// What a call still waiting when its page was left fails with once the engine shows that page
// again from its back/forward cache: its answer may have come while the page was away, and the
// bridge delivers nothing to a page that is not shown.
inline constexpr std::string_view kRestoredCallError =
    "the page was left before this call was answered; it was shown again from the back/forward cache";

enum class RunEventKind : uint8_t { Ready, Reopen, ExitRequested, Exit, WindowEvent };

// Handed with an exit request or a window's close request; prevent() holds it.
class PreventHandle {
 public:
  void prevent() { prevented_ = true; }
  bool prevented() const { return prevented_; }

 private:
  bool prevented_ = false;
};

struct RunEvent {
  RunEventKind kind = RunEventKind::Ready;
  std::optional<int> code;              // ExitRequested
  PreventHandle* prevent = nullptr;     // ExitRequested, WindowEvent CloseRequested
  std::string window_label;             // WindowEvent
  WindowEventKind window_event = WindowEventKind::Resized;
};

struct Event {
  std::string name;
  nlohmann::json payload;
  std::optional<std::string> target;  // webview label for emit_to
  // Label of the webview whose page emitted the event; empty for native emits.
  std::optional<std::string> source;
  // The payload as written by its sender, when it was sent as text: pages receive it as it
  // stands, so an object keeps the member order its writer gave it.
  std::optional<std::string> payload_text;
};

struct MenuEvent {
  std::string id;
};

using ListenerId = uint64_t;
using InvokeHandler = std::function<bool(Invocation&)>;
using SetupHook = std::function<Result<void>(App&)>;
using PageLoadHook = std::function<void(App&, Webview&, const PageLoadPayload&)>;
using MenuEventHandler = std::function<void(App&, const MenuEvent&)>;
using RunEventHandler = std::function<void(App&, const RunEvent&)>;
using EventHandler = std::function<void(const Event&)>;
// Called on the main thread with the window and the webview the files are dragged over.
using DragDropHandler = std::function<void(App&, const std::string& window_label, const std::string& webview_label,
                                           const DragDropEvent&)>;

class Builder;
struct MenuNode;

// The document a call came from, which owns what the call makes.
inline ResourceOwner resource_owner(const Invocation& inv) { return {inv.webview.label, inv.webview.document}; }

class App final : private RuntimeEvents {
 public:
  ~App() override;

  const AppContext& context() const { return context_; }
  // What pages hold by number; each entry belongs to the webview whose page made it.
  ResourceTable& resources() { return *resources_; }
  // The same table, for work that may answer after the application is gone.
  std::shared_ptr<ResourceTable> resource_table() const { return resources_; }
  // The folder name under the platform's data, config, cache and log folders that holds this
  // application's own files.
  const std::string& folder_name() const { return folder_name_; }
  const AppConfig& config() const { return context_.config; }
  const PackageIdentity& package_info() const { return context_.package_info; }
  Runtime& runtime() { return *runtime_; }

  template <class T>
  Result<std::reference_wrapper<T>> state() const {
    return state_->get<T>();
  }
  // State may also be added after the build (the set-up hook does so).
  template <class T>
  bool manage(T value) {
    return state_->manage(std::move(value));
  }

  // --- windows and webviews (main thread) ---
  Result<std::shared_ptr<Window>> create_window(const WindowAttributes& attributes);
  Result<std::shared_ptr<Webview>> add_child_webview(const std::string& window_label, WebviewAttributes attributes);
  std::shared_ptr<Window> get_window(std::string_view label) const;
  std::shared_ptr<Webview> get_webview(std::string_view label) const;
  std::vector<std::shared_ptr<Webview>> webviews() const;
  // The menu bar of every window, present and later ones.
  Result<void> set_app_menu(MenuBar bar);
  std::optional<MenuBar> app_menu() const;
  // A message dialog that does not wait for the user.
  Result<void> show_message(const MessageDialog& dialog) { return runtime_->show_message(dialog); }
  // "<scheme>://localhost/<path>" for a path inside the embedded assets.
  std::string app_url(std::string_view path) const;

  // --- events (any thread) ---
  void emit(const std::string& event, const nlohmann::json& payload);
  // A payload written as JSON text (one well-formed value); native listeners get it as a value.
  void emit_json_text(const std::string& event, std::string payload);
  void emit_to(const std::string& label, const std::string& event, const nlohmann::json& payload);
  ListenerId listen(std::string event, EventHandler handler);
  void unlisten(ListenerId id);

  // --- main thread ---
  bool on_main_thread() const { return runtime_->on_main_thread(); }
  // Runs at once on the main thread, otherwise queues; fails once the loop has ended.
  Result<void> run_on_main(std::function<void()> task);
  // Always queues, also from the main thread.
  Result<void> post_to_main(std::function<void()> task);
  // Runs `work` on the main thread and waits for its result (at once when already there). The
  // work must own what it reads: when the loop ends before running it, the caller gets an error
  // without waiting further and the work may still be dropped or run later.
  Result<void> call_on_main(std::function<Result<void>()> work);

  // --- life cycle ---
  // Asks to exit; handlers may hold the request. The default code is 0.
  void request_exit(std::optional<int> code = std::nullopt);
  void restart() { request_exit(kRestartExitCode); }
  // Runs the event loop until exit and returns the exit code. A backend whose
  // loop is driven from outside (the headless one in tests) returns at once
  // after the ready step with kLoopDrivenElsewhere.
  int run(RunEventHandler handler = {});
  bool exited() const { return exit_code_.has_value(); }
  std::optional<int> exit_code() const { return exit_code_; }

  // Decides a call of a command by the access table (exposed for diagnostics and tests).
  Result<std::vector<const acl::CommandGrant*>> check_access(const std::string& command, const std::string& webview_label,
                                                             const std::string& window_label,
                                                             const std::string& page_url) const;
  acl::CallOrigin origin_of(const std::string& page_url) const;

  // The framework's own page script, added to every webview: the call and
  // event plumbing. The page global itself is published by the first of the
  // plugin global scripts when the configuration turns the global API on.
  static std::string internals_script();

 private:
  friend class Builder;
  App() = default;

  // RuntimeEvents
  void on_ipc_message(const std::string& webview_label, const std::string& page_url, std::string_view message,
                      uint64_t document) override;
  bool is_app_page(const std::string& url) const override;
  void on_page_load(const std::string& webview_label, const PageLoadPayload& payload) override;
  bool on_navigation(const std::string& webview_label, const std::string& url) override;
  bool on_top_document(const std::string& webview_label, const std::string& url) override;
  NewWindowAnswer on_new_window(const std::string& webview_label, const std::string& url) override;
  Result<ServedAsset> on_asset_request(const std::string& webview_label, const std::string& path) override;
  std::expected<LocalFile, FileRefusal> on_file_request(const std::string& webview_label, const std::string& page_url,
                                                        std::string_view request_path) override;
  void on_webview_closed(const std::string& webview_label) override;
  void on_menu_event(const std::string& id) override;
  bool on_window_event(const std::string& window_label, WindowEventKind kind) override;
  void on_drag_drop(const std::string& window_label, const std::string& webview_label,
                    const DragDropEvent& event) override;
  void on_reopen() override;
  void on_exit_requested(std::optional<int> code) override;

  void ready();
  void dispatch_run_event(const RunEvent& event);
  void invoke(Invocation invocation);
  bool builtin_command(Invocation& invocation, std::string_view plugin, std::string_view command);
  bool event_command(Invocation& invocation, std::string_view command);
  bool window_command(Invocation& invocation, std::string_view command);
  bool webview_command(Invocation& invocation, std::string_view command);
  bool image_command(Invocation& invocation, std::string_view command);
  // Reads a picture's bytes and decodes them on the image thread, then makes the calling page an
  // image of them.
  void decode_for_page(const Invocation& invocation, std::function<Result<Bytes>()> read);
  bool menu_command(Invocation& invocation, std::string_view command);
  // A pick of an item of a page's menu, by the id the backend was given for it.
  bool page_menu_pick(const std::string& backend_id);
  // The menus a page made and showed as window menus go with the page: the windows get the
  // application's menu back.
  void drop_page_menus(const std::string& webview_label);
  // Shows the menus again after one of them changed.
  void refresh_page_menus();
  // A menu or submenu the document holds as `rid`; none when it holds no such thing.
  std::shared_ptr<MenuNode> page_menu(const ResourceOwner& owner, ResourceId rid) const;
  // A page's menu as the backend shows it: its items.
  std::vector<MenuEntry> page_menu_entries(const MenuNode& menu) const;
  bool tray_command(Invocation& invocation, std::string_view command);
  void on_tray_event(uint64_t tray, const TrayClick& click) override;
  // The document's tray icons went with its resources; work still under way for it makes none.
  void drop_page_trays(const std::string& webview_label);
  // How many times the webview's documents lost what they held; a change while work was under
  // way for a page means that page has gone.
  static uint64_t page_drops(const std::string& webview_label);
  // Shows the tray icons' menus again after one of them changed.
  void refresh_page_trays();
  void deliver_event(const Event& event);
  void exit_now(int code);

  struct WebviewEntry {
    std::shared_ptr<Webview> webview;
    WebviewAttributes attributes;
    std::map<std::string, std::vector<uint32_t>> page_listeners;  // event -> page handler ids
    uint64_t listeners_document = 0;  // the document that registered them
  };

  AppContext context_;
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<StateRegistry> state_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  std::shared_ptr<ResourceTable> resources_ = std::make_shared<ResourceTable>();
  // Reads and decodes image files for pages; stopped first when the application goes.
  std::unique_ptr<BackgroundWorker> image_worker_ = std::make_unique<BackgroundWorker>(8);
  std::string folder_name_;
  InvokeHandler invoke_handler_;
  SetupHook setup_;
  PageLoadHook page_load_;
  std::vector<MenuEventHandler> menu_handlers_;
  DragDropHandler drag_drop_;
  RunEventHandler run_handler_;
  std::string asset_scheme_;
  bool development_mode_ = false;
  std::set<std::string, std::less<>> open_app_commands_;
  ByteArrayArguments byte_array_arguments_;

  mutable std::mutex mutex_;  // guards the registries below
  std::map<std::string, std::shared_ptr<Window>, std::less<>> windows_;
  std::map<std::string, WebviewEntry, std::less<>> webviews_;
  std::map<ListenerId, std::pair<std::string, EventHandler>> listeners_;
  ListenerId next_listener_ = 1;
  std::optional<int> exit_code_;
  bool exiting_ = false;
  std::atomic<bool> loop_stopped_{false};
  std::optional<MenuBar> app_menu_;
  // Windows whose menu bar is a page's menu (main thread only).
  std::map<std::string, std::shared_ptr<MenuNode>, std::less<>> page_window_menus_;
};

class Builder {
 public:
  Builder();
  template <class T>
  Builder& manage(T value) {
    state_->manage(std::move(value));
    return *this;
  }
  Builder& plugin(std::unique_ptr<Plugin> plugin);
  Builder& invoke_handler(InvokeHandler handler);
  Builder& setup(SetupHook hook);
  Builder& on_page_load(PageLoadHook hook);
  Builder& on_menu_event(MenuEventHandler handler);
  Builder& on_drag_drop(DragDropHandler handler);
  Builder& asset_scheme(std::string scheme);
  // The name of the application's own folders (see App::folder_name); the identifier when unset.
  Builder& folder_name(std::string name);
  // Pages under the configured development address count as the application's own.
  Builder& development_mode(bool on);
  // The application's own commands answer only pages of the application's own origin; these
  // named commands answer pages of any origin (they check the caller themselves, or pages of
  // other origins are meant to call them). The application gives the whole list in one place.
  Builder& app_commands_open_to_any_origin(std::set<std::string, std::less<>> commands);
  // Named arguments of the application's commands that carry byte arrays (command, argument):
  // they are read from the message text straight into bytes (Invocation::byte_arguments), so a
  // file of many megabytes never becomes a generic value of one element per byte.
  Builder& byte_array_arguments(const std::vector<std::pair<std::string, std::string>>& arguments);
  Result<std::unique_ptr<App>> build(AppContext context, std::unique_ptr<Runtime> runtime);

 private:
  std::unique_ptr<StateRegistry> state_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  InvokeHandler invoke_handler_;
  SetupHook setup_;
  PageLoadHook page_load_;
  std::vector<MenuEventHandler> menu_handlers_;
  DragDropHandler drag_drop_;
  std::string asset_scheme_ = "app";
  std::string folder_name_;
  bool development_mode_ = false;
  std::set<std::string, std::less<>> open_app_commands_;
  ByteArrayArguments byte_array_arguments_;
};

}  // namespace fw
