/*
 * Gathers an application's parts in a builder, then runs them as one object between the runtime
 * backend and the plugins, hooks and pages. `build` moves everything into an `App` and attaches it
 * to the runtime, which calls back into it for start-up, windows, page loads, navigation, files
 * and page messages. Window, webview and listener tables are guarded by `mutex_`; methods copy
 * what they need under the lock and call hooks, plugins or the runtime after releasing it. A page
 * message goes from `on_ipc_message` through `origin_of` and `invoke` to a command, and its answer
 * returns to the page on the main thread.
 */
#include "desktop/framework/core/app.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <future>

#include "desktop/framework/core/ipc_origin.hpp"
#include "common/url/url.hpp"

namespace fw {
namespace {

// Used on both the plugin path and the application path of `invoke`, so an unclaimed command reads
// the same to the page either way.
std::string not_found_text(std::string_view command) { return fmt::format("command {} not found", command); }

// Values produced natively may hold bytes that are not UTF-8; the page gets
// U+FFFD for them rather than the process ending on a throwing dump.
std::string dump_for_page(const nlohmann::json& value) {
  // -1 keeps the text on one line and `false` leaves non-ASCII characters unescaped. Both are
  // spelled out only because the error handler is the last parameter.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// --- Builder -----------------------------------------------------------------

Builder::Builder() : state_(std::make_unique<StateRegistry>()) {}

// Takes ownership. The order of these calls is the order in which plugins are later initialized,
// told of events and asked about navigations. Names are checked only in `build`.
Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}
// There is one slot, so a second call replaces the first handler; `on_menu_event` and `plugin`, by
// contrast, add to a list.
Builder& Builder::invoke_handler(InvokeHandler handler) {
  invoke_handler_ = std::move(handler);
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
Builder& Builder::on_page_load(PageLoadHook hook) {
  page_load_ = std::move(hook);
  return *this;
}
Builder& Builder::on_menu_event(MenuEventHandler handler) {
  menu_handlers_.push_back(std::move(handler));
  return *this;
}
Builder& Builder::on_drag_drop(DragDropHandler handler) {
  drag_drop_ = std::move(handler);
  return *this;
}
Builder& Builder::asset_scheme(std::string scheme) {
  asset_scheme_ = std::move(scheme);
  return *this;
}
// An empty name, or no call at all, makes `build` fall back to the identifier in the
// configuration.
Builder& Builder::folder_name(std::string name) {
  folder_name_ = std::move(name);
  return *this;
}
Builder& Builder::development_mode(bool on) {
  development_mode_ = on;
  return *this;
}
// Replaces the whole set rather than adding to it. `invoke` reads it to decide which application
// commands a remote page may call.
Builder& Builder::app_commands_open_to_any_origin(std::set<std::string, std::less<>> commands) {
  open_app_commands_ = std::move(commands);
  return *this;
}
// Repeated calls add up: {"save", "data"} and {"save", "thumb"} leave "save" with both arguments,
// and a repeated pair changes nothing.
Builder& Builder::byte_array_arguments(const std::vector<std::pair<std::string, std::string>>& arguments) {
  for (const auto& [command, argument] : arguments) byte_array_arguments_[command].insert(argument);
  return *this;
}

// The checks come before any member is moved, so a failed build leaves the builder's own settings
// in place, though the context and runtime passed in are gone. A successful build empties the
// plugin list and the hooks into the new `App`.
Result<std::unique_ptr<App>> Builder::build(AppContext context, std::unique_ptr<Runtime> runtime) {
  if (!runtime) return fail("no runtime backend was given");
  // Compares each plugin with those added before it, so every pair is met once: with three
  // plugins, 1-0, then 2-0 and 2-1.
  for (size_t i = 0; i < plugins_.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (plugins_[i]->name() == plugins_[j]->name()) {
        return fail(fmt::format("plugin `{}` was added twice", plugins_[i]->name()));
      }
    }
    // `invoke` offers plugin calls to `builtin_command` before it searches `plugins_`, so a plugin
    // under one of these names would compete with the framework's own commands.
    if (plugins_[i]->name() == "event" || plugins_[i]->name() == "app") {
      return fail(fmt::format("plugin name `{}` is reserved by the framework", plugins_[i]->name()));
    }
  }
  std::unique_ptr<App> app(new App());
  app->context_ = std::move(context);
  app->runtime_ = std::move(runtime);
  app->state_ = std::move(state_);
  app->plugins_ = std::move(plugins_);
  app->invoke_handler_ = std::move(invoke_handler_);
  app->setup_ = std::move(setup_);
  app->page_load_ = std::move(page_load_);
  app->menu_handlers_ = std::move(menu_handlers_);
  app->drag_drop_ = std::move(drag_drop_);
  app->asset_scheme_ = std::move(asset_scheme_);
  // Reads the identifier from `app->context_`, not from the parameter, which has already been
  // moved from; the context must therefore be assigned first.
  app->folder_name_ = folder_name_.empty() ? app->context_.config.identifier : std::move(folder_name_);
  app->development_mode_ = development_mode_;
  app->open_app_commands_ = std::move(open_app_commands_);
  app->byte_array_arguments_ = std::move(byte_array_arguments_);
  if (app->context_.assets) app->context_.assets->setup();
  // The runtime receives a raw pointer to the App. It stays valid when the `unique_ptr` is handed
  // to the caller, because the object itself does not move. Attaching comes after the fields are
  // filled and the assets set up, so a callback finds them ready.
  app->runtime_->attach(app.get(), RuntimeSettings{app->asset_scheme_, app->context_.default_window_icon});
  // The old registry went to the App and left a null pointer here; a new one keeps the builder
  // usable.
  state_ = std::make_unique<StateRegistry>();
  return app;
}

// --- life cycle --------------------------------------------------------------

App::~App() {
  // Plugins and managed state own work that may still be running, and a command it never
  // answered answers through this App as it is dropped: they go while the webviews, the
  // registries and the runtime that answer goes through still exist.
  image_worker_->stop();
  resources_->clear();
  // Plugins are destroyed before the managed state is cleared, so a plugin's destructor can still
  // reach that state.
  plugins_.clear();
  state_->clear();
}

// Does not return until the runtime's loop ends. The restart is made only then, once the Exit
// event has gone through `exit_now`, and it is chosen by the exit code alone.
int App::run(RunEventHandler handler) {
  run_handler_ = std::move(handler);
  int code = runtime_->run([this] { ready(); });
  if (code == kRestartExitCode) runtime_->restart_process();
  return code;
}

// Start-up order is plugins, setup hook, then the Ready event. The first failure ends the
// application with code 101: later plugins are not initialized and Ready is not sent. `exit_now`
// still sends Exit to every plugin, so `on_event` can be called on one that was never initialized.
void App::ready() {
  for (auto& plugin : plugins_) {
    static const nlohmann::json kNone;
    auto it = context_.config.plugins.find(std::string(plugin->name()));
    // A plugin without a configuration section gets JSON null, not an empty object. `kNone` is
    // static, so the reference passed here does not point at a temporary.
    auto r = plugin->initialize(*this, it == context_.config.plugins.end() ? kNone : it->second);
    if (!r) {
      std::fprintf(stderr, "plugin %s failed to initialize: %s\n", std::string(plugin->name()).c_str(),
                   r.error().message.c_str());
      exit_now(101);
      return;
    }
  }
  if (setup_) {
    auto r = setup_(*this);
    if (!r) {
      std::fprintf(stderr, "Failed to setup app: %s\n", r.error().message.c_str());
      exit_now(101);
      return;
    }
  }
  dispatch_run_event(RunEvent{RunEventKind::Ready});
}

// Plugins hear an event before the application's handler. Nobody can stop it from reaching the
// rest: a prevented exit or close is still seen by all.
void App::dispatch_run_event(const RunEvent& event) {
  for (auto& plugin : plugins_) plugin->on_event(*this, event);
  if (run_handler_) run_handler_(*this, event);
}

// May be called from any thread, since the step is run on the main one. Listeners can veto through
// `handle`, which lives on this stack frame, so `event.prevent` must not be kept after the
// dispatch. Without a veto, code 3 ends with 3 and no code ends with 0.
void App::request_exit(std::optional<int> code) {
  auto step = [this, code] {
    // Tested inside the step rather than before posting, so a request queued behind one that
    // succeeded does nothing.
    if (exiting_) return;
    PreventHandle handle;
    RunEvent event{RunEventKind::ExitRequested, code, &handle};
    dispatch_run_event(event);
    if (!handle.prevented()) exit_now(code.value_or(0));
  };
  (void)run_on_main(step);
}

// Ends without asking for a veto. The flag is set before Exit is dispatched, so a handler that
// asks to exit again returns at once instead of recursing.
void App::exit_now(int code) {
  if (exiting_) return;
  exiting_ = true;
  dispatch_run_event(RunEvent{RunEventKind::Exit});
  exit_code_ = code;
  runtime_->stop(code);
  // Releases threads waiting in `call_on_main` for a task the loop will no longer run.
  loop_stopped_ = true;
}

void App::on_exit_requested(std::optional<int> code) { request_exit(code); }

void App::on_reopen() { dispatch_run_event(RunEvent{RunEventKind::Reopen}); }

// Returns whether the runtime may go on. Only a close request carries the handle, so only that
// kind can give false.
bool App::on_window_event(const std::string& window_label, WindowEventKind kind) {
  PreventHandle handle;
  RunEvent event{RunEventKind::WindowEvent};
  event.window_label = window_label;
  event.window_event = kind;
  if (kind == WindowEventKind::CloseRequested) event.prevent = &handle;
  dispatch_run_event(event);
  // The tables are changed after the dispatch, so handlers of Destroyed can still find the window
  // by its label. Its webviews leave the table with it.
  if (kind == WindowEventKind::Destroyed) {
    bool last = false;
    {
      std::lock_guard lock(mutex_);
      windows_.erase(window_label);
      for (auto it = webviews_.begin(); it != webviews_.end();) {
        it = it->second.webview->window_label() == window_label ? webviews_.erase(it) : std::next(it);
      }
      // Decided under the lock but acted on after it, because `request_exit` may run handlers
      // immediately, and these may call methods that take `mutex_`.
      last = windows_.empty();
    }
    if (last && !exiting_) request_exit(std::nullopt);
  }
  return !handle.prevented();
}

// On the main thread the task has finished when this returns; from another thread it has only been
// queued. Callers must not hold `mutex_` if the task needs it.
Result<void> App::run_on_main(std::function<void()> task) {
  if (runtime_->on_main_thread()) {
    task();
    return {};
  }
  return runtime_->post(std::move(task));
}

// Hands the task to the runtime's queue even when called on the main thread, where `run_on_main`
// would run it inside the caller.
Result<void> App::post_to_main(std::function<void()> task) { return runtime_->post(std::move(task)); }

// Blocks the calling thread until the work has been done and returns its result. On the main
// thread the work is called directly, since waiting there for the loop to run it would never end.
Result<void> App::call_on_main(std::function<Result<void>()> work) {
  if (runtime_->on_main_thread()) return work();
  // Shared with the task: a task the loop drops breaks the promise, one it never runs is
  // noticed through the stop flag.
  auto answer = std::make_shared<std::promise<Result<void>>>();
  auto result = answer->get_future();
  if (auto posted = runtime_->post([answer, work = std::move(work)] { answer->set_value(work()); }); !posted) {
    return posted;
  }
  // The future is checked before the flag, so an answer that has arrived wins over a stopped loop.
  // If the loop stops 10 ms into a wait, the caller notices when the 50 ms run out.
  while (result.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    if (loop_stopped_) return fail("the event loop has ended");
  }
  try {
    return result.get();
  } catch (const std::future_error&) {
    return fail("the event loop has ended");
  }
}

// --- windows and webviews ----------------------------------------------------

std::string App::app_url(std::string_view path) const {
  while (path.starts_with('/')) path.remove_prefix(1);
  return fmt::format("{}://localhost/{}", asset_scheme_, path);
}

// The label is checked and later inserted under separate locks, with the runtime call unlocked in
// between. Requiring the main thread keeps another thread from creating the same label in that
// gap.
Result<std::shared_ptr<Window>> App::create_window(const WindowAttributes& attributes) {
  if (!runtime_->on_main_thread()) return fail("not on the main thread");
  {
    std::lock_guard lock(mutex_);
    if (windows_.contains(attributes.label)) {
      return fail(fmt::format("a window labelled `{}` already exists", attributes.label));
    }
  }
  auto window = runtime_->create_window(attributes);
  if (!window) return window;
  std::optional<MenuBar> menu;
  {
    std::lock_guard lock(mutex_);
    // Registered before plugins are told, so `get_window` already finds it from `window_created`.
    // The menu is copied under the same lock, so a concurrent `set_app_menu` either sees this
    // window or has already stored its bar.
    windows_[attributes.label] = *window;
    menu = app_menu_;
  }
  // A menu that cannot be set does not undo the window; the result is dropped on purpose.
  if (menu) (void)runtime_->set_menu_bar(*window, *menu);
  for (auto& plugin : plugins_) plugin->window_created(**window);
  return window;
}

// Turns the attributes into a spec for the runtime, then registers the webview and tells the
// plugins. Both labels are checked first, and the window is held by a shared pointer so that it
// outlives the lock.
Result<std::shared_ptr<Webview>> App::add_child_webview(const std::string& window_label, WebviewAttributes attributes) {
  if (!runtime_->on_main_thread()) return fail("not on the main thread");
  std::shared_ptr<Window> window;
  {
    std::lock_guard lock(mutex_);
    if (webviews_.contains(attributes.label)) {
      return fail(fmt::format("a webview labelled `{}` already exists", attributes.label));
    }
    auto it = windows_.find(window_label);
    if (it == windows_.end()) return fail(fmt::format("window `{}` not found", window_label));
    window = it->second;
  }
  WebviewSpec spec;
  spec.label = attributes.label;
  if (attributes.url.kind == WebviewUrl::Kind::App) {
    spec.url = app_url(attributes.url.value);
  } else {
    if (!common::url::parse(attributes.url.value)) return fail(fmt::format("invalid webview URL `{}`", attributes.url.value));
    spec.url = attributes.url.value;
  }
  spec.bounds = attributes.bounds;
  spec.visible = attributes.visible;
  spec.devtools = attributes.devtools;
  spec.background_color = attributes.background_color;
  spec.file_drop = attributes.file_drop;
  spec.related_to = attributes.related_to;
  // The list order is internals, global API scripts, plugin scripts, then the caller's own. The
  // flag is true for scripts meant for the main frame and false for those meant for all frames.
  spec.init_scripts.push_back({internals_script(), true});
  if (context_.config.app.with_global_api && context_.plugin_global_scripts) {
    for (auto script : *context_.plugin_global_scripts) spec.init_scripts.push_back({std::string(script), true});
  }
  for (auto& plugin : plugins_) {
    if (auto s = plugin->initialization_script()) spec.init_scripts.push_back({*s, true});
    if (auto s = plugin->initialization_script_all_frames()) spec.init_scripts.push_back({*s, false});
  }
  for (const auto& s : attributes.init_scripts) spec.init_scripts.push_back(s);

  auto webview = runtime_->add_child_webview(window, spec);
  if (!webview) return webview;
  {
    std::lock_guard lock(mutex_);
    // Copied because `attributes` is moved on the next line. The right side of an assignment is
    // evaluated first, so using `attributes.label` as the key would read a moved-from string.
    std::string label = attributes.label;
    webviews_[label] = WebviewEntry{*webview, std::move(attributes), {}};
  }
  for (auto& plugin : plugins_) plugin->webview_created(**webview);
  return webview;
}

// The bar is stored before it is applied, so windows created later pick it up in `create_window`.
// The first window that refuses it ends the loop: earlier windows keep the new bar, and so does
// `app_menu_`.
Result<void> App::set_app_menu(MenuBar bar) {
  std::vector<std::shared_ptr<Window>> windows;
  {
    std::lock_guard lock(mutex_);
    app_menu_ = bar;
    for (const auto& [label, window] : windows_) windows.push_back(window);
  }
  for (auto& window : windows) {
    if (auto r = runtime_->set_menu_bar(window, bar); !r) return r;
  }
  return {};
}

std::optional<MenuBar> App::app_menu() const {
  std::lock_guard lock(mutex_);
  return app_menu_;
}

std::shared_ptr<Window> App::get_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::shared_ptr<Webview> App::get_webview(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = webviews_.find(label);
  return it == webviews_.end() ? nullptr : it->second.webview;
}

// Returns a snapshot whose shared pointers keep the webviews alive, even if one is closed while
// the caller walks the list.
std::vector<std::shared_ptr<Webview>> App::webviews() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Webview>> out;
  for (const auto& [label, entry] : webviews_) out.push_back(entry.webview);
  return out;
}

void App::on_webview_closed(const std::string& webview_label) {
  {
    std::lock_guard lock(mutex_);
    // Does nothing if the window's Destroyed event has already removed the entry; resources and
    // page menus are dropped in either case.
    webviews_.erase(webview_label);
  }
  resources_->drop_webview(webview_label);
  drop_page_menus(webview_label);
}

// --- page events ---------------------------------------------------------------

void App::on_page_load(const std::string& webview_label, const PageLoadPayload& payload) {
  std::shared_ptr<Webview> webview;
  {
    std::lock_guard lock(mutex_);
    auto it = webviews_.find(webview_label);
    if (it == webviews_.end()) return;
    webview = it->second.webview;
    // A new document starts without listeners.
    if (payload.event == PageLoadEvent::Started) it->second.page_listeners.clear();
  }
  // Nor does it inherit what the earlier document held.
  if (payload.event == PageLoadEvent::Started) {
    resources_->drop_webview(webview_label);
    drop_page_menus(webview_label);
  }
  // Hooks run after the clean-up, so what they set up for the new document is not swept away with
  // the old one's. Page load events other than Started clear nothing.
  for (auto& plugin : plugins_) plugin->on_page_load(*webview, payload);
  if (page_load_) page_load_(*this, *webview, payload);
}

// The webview's own hook is asked first, then the plugins in order; the first refusal decides and
// the rest are not asked. An unknown label is allowed. The hook is a copy, so it can run unlocked
// even if the webview is closed meanwhile.
bool App::on_navigation(const std::string& webview_label, const std::string& url) {
  std::shared_ptr<Webview> webview;
  std::function<bool(const std::string&)> hook;
  {
    std::lock_guard lock(mutex_);
    auto it = webviews_.find(webview_label);
    if (it == webviews_.end()) return true;
    webview = it->second.webview;
    hook = it->second.attributes.on_navigation;
  }
  if (hook && !hook(url)) return false;
  for (auto& plugin : plugins_) {
    if (!plugin->on_navigation(*webview, url)) return false;
  }
  return true;
}

// Only the webview's own hook is consulted here, not the plugins; without a hook or an entry the
// answer is yes.
bool App::on_top_document(const std::string& webview_label, const std::string& url) {
  std::function<bool(const std::string&)> hook;
  {
    std::lock_guard lock(mutex_);
    auto it = webviews_.find(webview_label);
    if (it == webviews_.end()) return true;
    hook = it->second.attributes.on_top_document;
  }
  return !hook || hook(url);
}

// The default is the reverse of navigation: with no entry or no hook, the new window is denied.
NewWindowAnswer App::on_new_window(const std::string& webview_label, const std::string& url) {
  std::function<NewWindowAnswer(const std::string&)> hook;
  {
    std::lock_guard lock(mutex_);
    auto it = webviews_.find(webview_label);
    if (it == webviews_.end()) return NewWindowResponse::Deny;
    hook = it->second.attributes.on_new_window;
  }
  return hook ? hook(url) : NewWindowResponse::Deny;
}

Result<ServedAsset> App::on_asset_request(const std::string&, const std::string& path) {
  if (!context_.assets) return fail(fmt::format("asset not found: {}", path));
  CspSettings csp;
  csp.policy = context_.config.app.security.csp;
  csp.freeze_policy = context_.config.app.security.dangerous_disable_asset_csp_modification;
  return serve_asset(*context_.assets, path, csp);
}

// The scope covers the user's whole library: only the application's own pages read it, never a
// page of the web in a tab, whatever the engine would let it load.
std::expected<LocalFile, FileRefusal> App::on_file_request(const std::string&, const std::string& page_url,
                                                           std::string_view request_path) {
  // Comes before the path is looked at, so a refused page gets the same 403 whether or not the
  // file exists.
  if (!is_app_page(page_url)) return std::unexpected(FileRefusal{403, "files are served only to the application's pages"});
  return open_scoped_file(request_path, scope_roots(*this, context_.config.app.security.asset_protocol.scope));
}

void App::on_menu_event(const std::string& id) {
  // An id claimed by a page's menu stops here. Otherwise every application handler gets the id and
  // has to pick out its own.
  if (page_menu_pick(id)) return;
  MenuEvent event{id};
  for (auto& handler : menu_handlers_) handler(*this, event);
}

void App::on_drag_drop(const std::string& window_label, const std::string& webview_label, const DragDropEvent& event) {
  if (drag_drop_) drag_drop_(*this, window_label, webview_label, event);
}

// --- events ----------------------------------------------------------------------

ListenerId App::listen(std::string event, EventHandler handler) {
  std::lock_guard lock(mutex_);
  // The counter only rises, so a stale id passed to `unlisten` cannot remove a later listener.
  ListenerId id = next_listener_++;
  listeners_[id] = {std::move(event), std::move(handler)};
  return id;
}

// An unknown id is ignored. A delivery already under way works on copied handlers, so the handler
// may still be called after this returns.
void App::unlisten(ListenerId id) {
  std::lock_guard lock(mutex_);
  listeners_.erase(id);
}

void App::emit(const std::string& event, const nlohmann::json& payload) {
  deliver_event(Event{event, payload, std::nullopt});
}

void App::emit_json_text(const std::string& event, std::string payload) {
  // Exceptions are switched off, so malformed text gives a discarded JSON value instead of a
  // throw. Parsing must precede the move below. Pages are sent the original text, which saves
  // serializing it again.
  Event e{event, nlohmann::json::parse(payload, nullptr, false), std::nullopt};
  e.payload_text = std::move(payload);
  deliver_event(e);
}

// The label narrows only the pages: native handlers registered with `listen` receive the event
// whatever its target.
void App::emit_to(const std::string& label, const std::string& event, const nlohmann::json& payload) {
  deliver_event(Event{event, payload, label});
}

// Collects native handlers and listening webviews under the lock, then calls them without it, so a
// handler may itself listen, unlisten or emit.
void App::deliver_event(const Event& event) {
  std::vector<EventHandler> handlers;
  std::vector<std::pair<std::string, uint64_t>> targets;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, entry] : listeners_) {
      if (entry.first == event.name) handlers.push_back(entry.second);
    }
    for (const auto& [label, entry] : webviews_) {
      if (event.target && *event.target != label) continue;
      auto it = entry.page_listeners.find(event.name);
      // The document number is noted with the label, so the message is addressed to the document
      // whose listeners were found, not to one loaded since.
      if (it != entry.page_listeners.end() && !it->second.empty()) targets.emplace_back(label, entry.listeners_document);
    }
  }
  // Native handlers run on the emitting thread and finish before anything is sent to pages. The
  // payload is then serialized once for all targets, or not at all when no page listens.
  for (auto& h : handlers) h(event);
  if (targets.empty()) return;
  std::string payload = event.payload_text ? *event.payload_text : dump_for_page(event.payload);
  for (auto& [label, document] : targets) {
    (void)run_on_main([this, label, document, name = event.name, payload] {
      // Looked up again by label because the task may run later, when the webview could be gone.
      if (auto webview = get_webview(label)) webview->deliver_event(name, payload, document);
    });
  }
}

// --- command calls -----------------------------------------------------------------

acl::CallOrigin App::origin_of(const std::string& page_url) const {
  auto url = common::url::parse(page_url);
  if (url) {
    // The whole origin counts, user information included: the application's pages never carry
    // a port or a user name, and a page that did is not one of them.
    const bool bare = url->username.empty() && url->password.empty();
    if (bare && url->scheme == asset_scheme_ && url->host == "localhost" && !url->port) {
      return acl::CallOrigin::make_local();
    }
    // During development the front end is served from its development address.
    const auto& dev = context_.config.build.dev_url;
    if (bare && development_mode_ && dev && url->scheme == dev->scheme && url->host == dev->host &&
        url->port == dev->port && url->path.starts_with(dev->path)) {
      return acl::CallOrigin::make_local();
    }
  }
  return acl::CallOrigin::make_remote(page_url);
}

Result<std::vector<const acl::CommandGrant*>> App::check_access(const std::string& command,
                                                                const std::string& webview_label,
                                                                const std::string& window_label,
                                                                const std::string& page_url) const {
  // The labels change places: this method takes the webview first, `resolve_access` the window
  // first. Both are strings, so a mix-up would compile.
  return context_.authority.resolve_access(command, window_label, webview_label, origin_of(page_url));
}

bool App::is_app_page(const std::string& url) const { return origin_of(url).local; }

void App::on_ipc_message(const std::string& webview_label, const std::string& page_url, std::string_view message,
                         uint64_t document) {
  auto body = read_ipc_message(message, byte_array_arguments_);
  // Without a readable body there is no callback id to answer to, so the message is dropped in
  // silence. Faults found further down are rejected to the page instead.
  if (!body) return;
  // Both bridges deliver only what the top frame of the page at page_url sent.
  if (body->command) apply_native_origin(*body->command, body->headers, page_url, true);
  uint32_t callback_id = body->callback;
  uint32_t error_id = body->error;

  std::string window_label;
  {
    std::lock_guard lock(mutex_);
    auto it = webviews_.find(webview_label);
    if (it == webviews_.end()) return;
    window_label = it->second.webview->window_label();
  }

  // Shared with the resolver, so the answer can be given after this method has returned and from
  // another thread. The callbacks therefore capture copies of the label, document and ids, none of
  // the local references.
  auto state = std::make_shared<detail::ResponderState>();
  // Every answer form leaves through here, addressed to the document that called: the backends
  // deliver nothing without one, and a later document must never settle an earlier one's call.
  auto post = [this, webview_label, document, callback_id, error_id](bool ok, IpcResponse response) {
    response.document = document;
    response.callback = callback_id;
    response.error = error_id;
    response.ok = ok;
    (void)run_on_main([this, webview_label, response = std::move(response)]() mutable {
      if (auto webview = get_webview(webview_label)) webview->deliver_ipc_response(std::move(response));
    });
  };
  state->deliver = [post](bool ok, std::variant<nlohmann::json, Bytes> value) {
    IpcResponse response;
    if (auto* bytes = std::get_if<Bytes>(&value)) {
      response.bytes = std::move(*bytes);
      // A byte answer travels in `bytes`; the JSON field still holds valid text.
      response.json = "null";
    } else {
      response.json = dump_for_page(std::get<nlohmann::json>(value));
    }
    post(ok, std::move(response));
  };
  // For answers that are already JSON text: they are passed on as they are, without parsing or
  // checking.
  state->deliver_text = [post](bool ok, std::string text) {
    IpcResponse response;
    response.json = std::move(text);
    post(ok, std::move(response));
  };

  Invocation inv;
  inv.webview = CallerInfo{webview_label, window_label, page_url, document};
  inv.origin = origin_of(page_url);
  inv.app = this;
  // Set before the command is checked and later moved out, so even a message without one has a
  // working resolver to reject it.
  state->command = body->command.value_or(std::string());
  inv.resolver = Resolver(state);
  if (!body->command) {
    inv.resolver.reject("invalid IPC message: `cmd` must be a string");
    return;
  }
  inv.command = std::move(*body->command);
  if (body->bad_bytes) {
    inv.resolver.reject("invalid IPC message: `bytes` must be base64 text");
    return;
  }
  inv.payload = std::move(body->payload);
  inv.byte_arguments = std::move(body->byte_arguments);
  inv.headers = std::move(body->headers);
  invoke(std::move(inv));
}

// Settles who may call before looking for who answers. Plugin commands must be admitted by the
// access table; application commands depend on the page's origin, and on the table only when it
// asks for that. Whatever nobody claims is rejected as not found, so the page's call does not stay
// open.
void App::invoke(Invocation inv) {
  // Kept as a copy because `inv.command` is shortened for plugins, while the refusal texts need
  // the full name.
  const std::string full = inv.command;
  if (full.starts_with("plugin:")) {
    // Access is decided before the name is split or the plugin sought, so a refused caller is not
    // told whether the command exists.
    auto access = context_.authority.resolve_access(full, inv.webview.window_label, inv.webview.label, inv.origin);
    if (!access) {
      inv.resolver.reject(access.error().message);
      return;
    }
    inv.acl = std::move(*access);
    auto bar = full.find('|');
    if (bar == std::string::npos) {
      inv.resolver.reject(not_found_text(full));
      return;
    }
    // "plugin:" has 7 characters. In "plugin:fs|read" the bar is at 9, so the name is the 2
    // characters from 7, "fs", and the command is "read".
    std::string plugin_name = full.substr(7, bar - 7);
    inv.command = full.substr(bar + 1);
    if (builtin_command(inv, plugin_name, inv.command)) return;
    for (auto& plugin : plugins_) {
      if (plugin->name() == plugin_name) {
        // False means the plugin does not know the command, and the call is rejected below.
        // `build` keeps names unique, so no other plugin needs to be tried.
        if (plugin->extend_api(inv)) return;
        break;
      }
    }
    inv.resolver.reject(not_found_text(full));
    return;
  }
  // Any page a tab shows can post messages, so the application's own commands, which reach
  // files, the library and the network, answer only its own pages unless listed as open.
  if (!inv.origin.local && !open_app_commands_.contains(full)) {
    inv.resolver.reject(acl::AccessAuthority::refusal_text(full));
    return;
  }
  // Applies to local pages and to commands listed as open as well. When the flag is off, `inv.acl`
  // is not filled for application commands.
  if (context_.authority.table().app_command_check) {
    auto access = context_.authority.resolve_access(full, inv.webview.window_label, inv.webview.label, inv.origin);
    if (!access) {
      inv.resolver.reject(access.error().message);
      return;
    }
    inv.acl = std::move(*access);
  }
  // True means the handler has taken the call, even if it answers later; after that nothing here
  // may touch the resolver.
  if (invoke_handler_ && invoke_handler_(inv)) return;
  inv.resolver.reject(not_found_text(full));
}

}  // namespace fw
