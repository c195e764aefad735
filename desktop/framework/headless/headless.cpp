/*
 * Plays a desktop backend in memory: windows and webviews are plain records of state, and scripts
 * handed to them are logged rather than run. The runtime finds both by label through weak pointers
 * and keeps a mutex-guarded task queue that run, pump and pump_until drain. Calls from the
 * application change members or queue tasks. Calls that stand for the page, the user or the
 * system, such as invoke, tray_click and request_close, go out through the RuntimeEvents given to
 * attach, so attach comes first. Answers return through deliver_ipc_response and are looked up by
 * callback id.
 */
#include "desktop/framework/headless/headless.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/base64/base64.hpp"

namespace fw::headless {

// --- webview -------------------------------------------------------------------

HeadlessWebview::HeadlessWebview(HeadlessRuntime* runtime, std::string window_label, const WebviewSpec& spec)
    : runtime_(runtime),
      label_(spec.label),
      window_label_(std::move(window_label)),
      url_(spec.url),
      init_scripts_(spec.init_scripts),
      bounds_(spec.bounds),
      visible_(spec.visible),
      devtools_allowed_(spec.devtools),
      related_to_(spec.related_to) {}

// Closing does not destroy the object while someone still holds a pointer to it, so the operations
// below ask this first and hand its error back instead of acting on a closed webview.
Result<void> HeadlessWebview::alive() const {
  if (closed_) return fail(fmt::format("webview `{}` is closed", label_));
  return {};
}

Result<std::string> HeadlessWebview::url() const {
  if (auto a = alive(); !a) return std::unexpected(a.error());
  return url_;
}

// Only records the target and makes it the current URL. No navigation question and no load event
// goes out from here; load_page and page_load send those.
Result<void> HeadlessWebview::navigate(const std::string& url) {
  if (auto a = alive(); !a) return a;
  navigations_.push_back(url);
  url_ = url;
  return {};
}

Result<void> HeadlessWebview::eval(const std::string& script) {
  if (auto a = alive(); !a) return a;
  evals_.push_back(script);
  return {};
}

Result<Rect> HeadlessWebview::bounds() const {
  if (auto a = alive(); !a) return std::unexpected(a.error());
  return bounds_;
}

Result<void> HeadlessWebview::set_bounds(const Rect& bounds) {
  if (auto a = alive(); !a) return a;
  bounds_ = bounds;
  return {};
}

Result<void> HeadlessWebview::show() {
  if (auto a = alive(); !a) return a;
  visible_ = true;
  return {};
}

Result<void> HeadlessWebview::hide() {
  if (auto a = alive(); !a) return a;
  visible_ = false;
  return {};
}

Result<bool> HeadlessWebview::is_visible() const {
  if (auto a = alive(); !a) return std::unexpected(a.error());
  return visible_;
}

// Focus is exclusive across the whole runtime, not per window. The loop clears this webview's own
// flag too, so the flag has to be set after it.
Result<void> HeadlessWebview::set_focus() {
  if (auto a = alive(); !a) return a;
  for (auto& [label, weak] : runtime_->webviews_) {
    if (auto w = weak.lock()) w->focused_ = false;
  }
  focused_ = true;
  return {};
}

Result<void> HeadlessWebview::close() {
  if (auto a = alive(); !a) return a;
  closed_ = true;
  // The window may already be gone, in which case there is no z-order left to clean.
  if (auto window = runtime_->window(window_label_)) std::erase(window->z_order_mut(), label_);
  // Copied to locals, with the events pointer, because the callback below needs them after this
  // object may have been destroyed.
  std::string label = label_;
  RuntimeEvents* events = runtime_->events_;
  // The registry may drop the last owner of this object: touch no member after this.
  if (events) events->on_webview_closed(label);
  return {};
}

// The back of the z-order is the front of the window: with [a, b, c], raising a erases it and
// appends it, giving [b, c, a].
Result<void> HeadlessWebview::reparent_to_front() {
  if (auto a = alive(); !a) return a;
  auto window = runtime_->window(window_label_);
  if (!window) return fail(fmt::format("window `{}` not found", window_label_));
  auto& z = window->z_order_mut();
  std::erase(z, label_);
  z.push_back(label_);
  return {};
}

// Looks the target up by label to reach the runtime's own window type. The target is checked
// before the old z-order is touched, so a failed move changes nothing. Moving to the window it is
// already in just brings the webview to the front.
Result<void> HeadlessWebview::move_to_window(const std::shared_ptr<Window>& window) {
  if (auto a = alive(); !a) return a;
  auto target = window ? runtime_->window(window->label()) : nullptr;
  if (!target || target->destroyed()) return fail("window not found");
  if (auto old = runtime_->window(window_label_)) std::erase(old->z_order_mut(), label_);
  window_label_ = target->label();
  target->z_order_mut().push_back(label_);
  return {};
}

// The answer is worked out now but handed over by a queued task, so `done` does not run inside
// this call. The task captures no member, so it can still run after the webview is gone. Once the
// loop has stopped, post fails, that error is returned and `done` is not called.
Result<void> HeadlessWebview::evaluate(const std::string& script, std::function<void(Result<std::string>)> done) {
  if (auto a = alive(); !a) return a;
  evals_.push_back(script);
  auto answer = evaluation_answer_ ? evaluation_answer_(script) : std::nullopt;
  // Answers come later, as the engine's do.
  return runtime_->post([answer, done = std::move(done)] {
    if (answer) {
      done(*answer);
    } else {
      done(fail("the script failed"));
    }
  });
}

Result<void> HeadlessWebview::set_zoom(double factor) {
  if (auto a = alive(); !a) return a;
  zoom_ = factor;
  return {};
}

Result<void> HeadlessWebview::open_devtools() {
  if (auto a = alive(); !a) return a;
  // Fails without touching the open flag, so a refused request cannot be mistaken for an opened
  // inspector when is_devtools_open is asked.
  if (!devtools_allowed_) return fail("developer tools are not enabled for this webview");
  devtools_open_ = true;
  return {};
}

Result<void> HeadlessWebview::close_devtools() {
  if (auto a = alive(); !a) return a;
  devtools_open_ = false;
  return {};
}

Result<bool> HeadlessWebview::is_devtools_open() const {
  if (auto a = alive(); !a) return std::unexpected(a.error());
  return devtools_open_;
}

void HeadlessWebview::deliver_ipc_response(IpcResponse response) {
  // Stored before the observer is told, so an observer that calls response_for already finds this
  // answer. There is no alive() test: an answer arriving after the close is still kept.
  responses_.push_back(std::move(response));
  if (runtime_->response_observer_) runtime_->response_observer_(label_, responses_.back());
}

// Both lists grow together, so the same index gives an event and the document it was addressed to.
// Parsing runs with exceptions off: a payload that is not JSON is stored as a discarded value
// instead of throwing.
void HeadlessWebview::deliver_event(const std::string& event, const std::string& payload_json, uint64_t document) {
  event_documents_.push_back(document);
  events_.emplace_back(event, nlohmann::json::parse(payload_json, nullptr, false));
}

// Matches on the callback id alone and returns a copy of the oldest match, so a second answer to
// the same id stays hidden here.
std::optional<IpcResponse> HeadlessWebview::response_for(uint32_t callback) const {
  for (const auto& r : responses_) {
    if (r.callback == callback) return r;
  }
  return std::nullopt;
}

// --- window --------------------------------------------------------------------

HeadlessWindow::HeadlessWindow(HeadlessRuntime* runtime, const WindowAttributes& a)
    : runtime_(runtime),
      label_(a.label),
      title_(a.title),
      size_{static_cast<uint32_t>(a.inner_size.width), static_cast<uint32_t>(a.inner_size.height)},
      decorated_(a.decorations),
      resizable_(a.resizable),
      visible_(a.visible),
      maximized_(a.maximized),
      fullscreen_(a.fullscreen),
      min_inner_size_(a.min_inner_size) {
  // Without a requested position the member keeps its default. The cast cuts any fraction toward
  // zero.
  if (a.position) position_ = {static_cast<int32_t>(a.position->x), static_cast<int32_t>(a.position->y)};
}

// Same guard as the webview's: a destroyed window may still be held by a caller, and its
// operations then report an error.
Result<void> HeadlessWindow::alive() const {
  if (destroyed_) return fail(fmt::format("window `{}` is closed", label_));
  return {};
}

Result<PhysicalSize> HeadlessWindow::inner_size() const {
  if (auto a = alive(); !a) return std::unexpected(a.error());
  return size_;
}
Result<double> HeadlessWindow::scale_factor() const {
  if (auto a = alive(); !a) return std::unexpected(a.error());
  return scale_;
}
Result<void> HeadlessWindow::set_title(const std::string& title) {
  if (auto a = alive(); !a) return a;
  title_ = title;
  return {};
}
// Takes a logical size and stores physical pixels, cutting fractions: 101 by 80 at scale 1.25 is
// 126.25 by 100 and is stored as 126 by 100. Unlike set_physical, it sends no Resized event.
Result<void> HeadlessWindow::set_size(const Size& size) {
  if (auto a = alive(); !a) return a;
  size_ = {static_cast<uint32_t>(size.width * scale_), static_cast<uint32_t>(size.height * scale_)};
  return {};
}
Result<void> HeadlessWindow::show() {
  if (auto a = alive(); !a) return a;
  visible_ = true;
  return {};
}
Result<void> HeadlessWindow::hide() {
  if (auto a = alive(); !a) return a;
  visible_ = false;
  return {};
}
Result<bool> HeadlessWindow::is_visible() const {
  if (auto a = alive(); !a) return std::unexpected(a.error());
  return visible_;
}
Result<void> HeadlessWindow::set_focus() {
  if (auto a = alive(); !a) return a;
  focused_ = true;
  return {};
}
Result<void> HeadlessWindow::minimize() {
  if (auto a = alive(); !a) return a;
  minimized_ = true;
  return {};
}
Result<void> HeadlessWindow::unminimize() {
  if (auto a = alive(); !a) return a;
  minimized_ = false;
  return {};
}
Result<void> HeadlessWindow::maximize() {
  if (auto a = alive(); !a) return a;
  maximized_ = true;
  return {};
}
Result<void> HeadlessWindow::unmaximize() {
  if (auto a = alive(); !a) return a;
  maximized_ = false;
  return {};
}
Result<bool> HeadlessWindow::is_maximized() const {
  if (auto a = alive(); !a) return std::unexpected(a.error());
  return maximized_;
}

// Closes without asking the application; request_close is the path that asks. A configured refusal
// makes it fail before any state changes.
Result<void> HeadlessWindow::close() {
  if (auto a = alive(); !a) return a;
  if (close_refusal_) return fail(*close_refusal_);
  destroyed_ = true;
  for (const auto& label : z_order_) {
    // Sets the flag directly: HeadlessWebview::close would erase the label from the very z-order
    // this loop walks, and would send a separate closed event for each webview. Here the single
    // Destroyed event stands for them all.
    if (auto w = runtime_->webview(label)) w->closed_ = true;
  }
  // The callback gets a local copy of the label, so it does not depend on this window outliving
  // the call.
  std::string label = label_;
  RuntimeEvents* events = runtime_->events_;
  if (events) events->on_window_event(label, WindowEventKind::Destroyed);
  return {};
}

Result<bool> HeadlessWindow::is_minimized() const {
  if (auto a = alive(); !a) return std::unexpected(a.error());
  return minimized_;
}
Result<bool> HeadlessWindow::is_fullscreen() const {
  if (auto a = alive(); !a) return std::unexpected(a.error());
  return fullscreen_;
}
Result<void> HeadlessWindow::set_fullscreen(bool on) {
  if (auto a = alive(); !a) return a;
  fullscreen_ = on;
  return {};
}
Result<bool> HeadlessWindow::is_focused() const {
  if (auto a = alive(); !a) return std::unexpected(a.error());
  return focused_;
}
// position_ is the outer corner. Decorations push the content right by the frame and down by the
// title bar; without them both corners coincide.
Result<PhysicalPosition> HeadlessWindow::inner_position() const {
  if (auto a = alive(); !a) return std::unexpected(a.error());
  if (!decorated_) return position_;
  return PhysicalPosition{position_.x + kFrame, position_.y + kTitleBar};
}
Result<PhysicalPosition> HeadlessWindow::outer_position() const {
  if (auto a = alive(); !a) return std::unexpected(a.error());
  return position_;
}
// The frame counts on the left, right and bottom, while the top has only the title bar, which
// matches the offsets of inner_position. A destroyed window's error from inner_size passes through
// unchanged.
Result<PhysicalSize> HeadlessWindow::outer_size() const {
  auto inner = inner_size();
  if (!inner || !decorated_) return inner;
  return PhysicalSize{inner->width + 2 * kFrame, inner->height + kTitleBar + kFrame};
}
Result<Theme> HeadlessWindow::theme() const {
  if (auto a = alive(); !a) return std::unexpected(a.error());
  return Theme::Light;
}
// Decided by the outer top-left corner alone, even if most of the window lies elsewhere. The
// ranges are half open: a monitor at x 0 with width 1920 holds 0 to 1919, and 1920 belongs to a
// neighbour starting there. The first match in the list wins, and a corner outside every monitor
// gives an empty optional, not an error.
Result<std::optional<Monitor>> HeadlessWindow::current_monitor() const {
  if (auto a = alive(); !a) return std::unexpected(a.error());
  auto all = runtime_->monitors();
  for (const auto& m : *all) {
    if (position_.x >= m.position.x && position_.x < m.position.x + static_cast<int32_t>(m.size.width) &&
        position_.y >= m.position.y && position_.y < m.position.y + static_cast<int32_t>(m.size.height)) {
      return std::optional<Monitor>(m);
    }
  }
  return std::optional<Monitor>{};
}
Result<void> HeadlessWindow::start_dragging() {
  if (auto a = alive(); !a) return a;
  ++drags_;
  return {};
}

// Size and scale are both written before the event goes out, so a handler that reads them back
// sees the new pair.
void HeadlessWindow::set_physical(PhysicalSize size, double scale) {
  size_ = size;
  scale_ = scale;
  if (runtime_->events_) runtime_->events_->on_window_event(label_, WindowEventKind::Resized);
}

// Plays the user pressing the close button. The question goes out before anything changes, so a
// handler answering false leaves the window as it was; with no events attached there is nobody to
// ask and the close goes ahead.
bool HeadlessWindow::request_close() {
  if (destroyed_) return false;
  if (runtime_->events_ && !runtime_->events_->on_window_event(label_, WindowEventKind::CloseRequested)) return false;
  (void)close();
  return true;
}

// --- runtime -------------------------------------------------------------------

Result<void> HeadlessRuntime::set_menu_bar(const std::shared_ptr<Window>& window, const MenuBar& bar) {
  // The lookup by label turns the interface pointer into this runtime's own window, which can
  // store the bar.
  auto own = this->window(window->label());
  if (!own) return fail(fmt::format("window `{}` not found", window->label()));
  own->set_menu_bar(bar);
  return {};
}

Result<void> HeadlessRuntime::show_message(const MessageDialog& dialog) {
  messages_.push_back(dialog);
  return {};
}

// Keeps a raw pointer, so the events object must stay alive as long as the runtime may call it.
// Several of the calls further down use it without a null test, which is why this has to run
// before them.
void HeadlessRuntime::attach(RuntimeEvents* events, const RuntimeSettings& settings) {
  events_ = events;
  settings_ = settings;
}

int HeadlessRuntime::run(std::function<void()> on_ready) {
  // Set before on_ready, so that on_main_thread already answers true inside it.
  main_thread_ = std::this_thread::get_id();
  on_ready();
  // In this mode run returns right after on_ready and the caller drains the queue with pump. The
  // result is -1 unless on_ready, or another thread, has already stopped the loop.
  if (drive_from_caller_) {
    std::lock_guard lock(mutex_);
    return stopped_ ? code_ : -1;
  }
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
      // Stopping is tested before a task is taken, so nothing further starts once stop has been
      // called.
      if (stopped_) return code_;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs with the mutex released, because a task may itself call post or stop, which take it.
    task();
  }
}

// The first call decides the exit code; later ones are ignored. Tasks still queued are dropped
// without running, while one already running finishes.
void HeadlessRuntime::stop(int code) {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  stopped_ = true;
  code_ = code;
  queue_.clear();
  cv_.notify_all();
}

bool HeadlessRuntime::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

// May be called from any thread; the notification wakes a run or pump_until that is waiting. After
// stop the task is refused rather than queued, since nothing would run it.
Result<void> HeadlessRuntime::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (stopped_) return fail("the event loop has ended");
  queue_.push_back(std::move(task));
  cv_.notify_all();
  return {};
}

bool HeadlessRuntime::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

std::optional<int> HeadlessRuntime::stop_code() const {
  std::lock_guard lock(mutex_);
  return stopped_ ? std::optional<int>(code_) : std::nullopt;
}

// Runs tasks on the calling thread until the queue is empty, including those the tasks add on the
// way, so a task that keeps posting itself keeps this from returning.
void HeadlessRuntime::pump() {
  while (true) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

// Drains the queue, asks `done`, then sleeps until another thread posts something. `done` is asked
// only with the mutex released, so it may call functions that lock it. The limit applies to the
// waiting: a task that is running is not interrupted.
bool HeadlessRuntime::pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    pump();
    if (done()) return true;
    std::unique_lock lock(mutex_);
    if (!cv_.wait_until(lock, deadline, [&] { return !queue_.empty() || stopped_; })) {
      // pump takes the same mutex, so it must be released first. The last pump catches a task
      // queued just as the wait ran out, and `done` then gives the final answer.
      lock.unlock();
      pump();
      return done();
    }
  }
}

Result<std::shared_ptr<Window>> HeadlessRuntime::create_window(const WindowAttributes& attributes) {
  auto window = std::make_shared<HeadlessWindow>(this, attributes);
  // The registry holds only a weak pointer: the returned one is what keeps the window alive, and
  // once its owners drop it the label finds nothing. A reused label points to the newest window.
  windows_[attributes.label] = window;
  return std::shared_ptr<Window>(window);
}

Result<std::shared_ptr<Webview>> HeadlessRuntime::add_child_webview(const std::shared_ptr<Window>& window,
                                                                    const WebviewSpec& spec) {
  auto own = this->window(window->label());
  if (!own) return fail(fmt::format("window `{}` not found", window->label()));
  auto webview = std::make_shared<HeadlessWebview>(this, window->label(), spec);
  webviews_[spec.label] = webview;
  // Appended at the back of the z-order, so a new webview starts in front of its siblings.
  own->z_order_mut().push_back(spec.label);
  return std::shared_ptr<Webview>(webview);
}

// Null both for a label that was never used and for a window whose owners have let go of it. A
// closed window that is still held is returned, so callers who care must check destroyed().
std::shared_ptr<HeadlessWindow> HeadlessRuntime::window(const std::string& label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.lock();
}

std::shared_ptr<HeadlessWebview> HeadlessRuntime::webview(const std::string& label) const {
  auto it = webviews_.find(label);
  return it == webviews_.end() ? nullptr : it->second.lock();
}

void HeadlessRuntime::page_load(const std::string& label, const std::string& url, PageLoadEvent event) {
  // The URL changes at Started and before the event is sent, so a handler asking the webview
  // already gets the new page. Finished leaves it alone.
  if (auto w = webview(label); w && event == PageLoadEvent::Started) w->set_current_url(url);
  events_->on_page_load(label, PageLoadPayload{url, event});
}

// Runs a whole page load in the order the application expects: permission to navigate, then the
// new top document, then Started and Finished. If either question is answered false, the second is
// skipped or ends it, no load event is sent and the current URL stays.
bool HeadlessRuntime::load_page(const std::string& label, const std::string& url) {
  if (!events_->on_navigation(label, url) || !events_->on_top_document(label, url)) return false;
  page_load(label, url, PageLoadEvent::Started);
  page_load(label, url, PageLoadEvent::Finished);
  return true;
}

std::expected<LocalFile, FileRefusal> HeadlessRuntime::request_file(const std::string& label,
                                                                    std::string_view request_path) {
  auto w = webview(label);
  if (!w) return std::unexpected(FileRefusal{403, "no such webview"});
  // The file request is judged against the page currently shown; a closed webview has no readable
  // URL and passes an empty one.
  return events_->on_file_request(label, w->url().value_or(""), request_path);
}

void HeadlessRuntime::post_message(const std::string& label, const std::string& page_url, std::string_view message,
                                   uint64_t document) {
  events_->on_ipc_message(label, page_url, message, document);
}

// Sends a command as the page's script would and returns at once; the answer is found later under
// the returned id. Ids are taken in pairs, one for success and one for error: if the counter is at
// 7, this call uses 7 and 8 and the next starts at 9.
uint32_t HeadlessRuntime::invoke(const std::string& label, const std::string& command, const nlohmann::json& payload,
                                 std::optional<std::string> page_url, const nlohmann::json& headers) {
  uint32_t id = next_callback_;
  next_callback_ += 2;
  nlohmann::json msg = {{"cmd", command},
                        {"callback", id},
                        {"error", id + 1},
                        {"payload", payload},
                        {"options", {{"headers", headers}}}};
  // A caller may name another sender URL; otherwise the webview's current one is used, or an empty
  // string if it is unknown or closed.
  std::string url = page_url ? *page_url : (webview(label) ? webview(label)->url().value_or("") : "");
  post_message(label, url, msg.dump());
  return id;
}

uint32_t HeadlessRuntime::invoke_bytes(const std::string& label, const std::string& command,
                                       const std::vector<uint8_t>& bytes) {
  uint32_t id = next_callback_;
  next_callback_ += 2;
  // Binary content travels as base64 text under "bytes", in place of the "payload" and "options"
  // that invoke sends.
  nlohmann::json msg = {{"cmd", command}, {"callback", id}, {"error", id + 1}, {"bytes", common::base64::encode(bytes)}};
  post_message(label, webview(label) ? webview(label)->url().value_or("") : "", msg.dump());
  return id;
}

// Turns the asynchronous round trip into one call by running queued tasks on this thread until the
// answer is stored. Holding `w` keeps the responses readable even if the command closes its own
// webview. Empty means there was no such webview or no answer came in time.
std::optional<IpcResponse> HeadlessRuntime::call(const std::string& label, const std::string& command,
                                                 const nlohmann::json& payload, std::optional<std::string> page_url) {
  auto w = webview(label);
  if (!w) return std::nullopt;
  uint32_t id = invoke(label, command, payload, std::move(page_url));
  pump_until([&] { return w->response_for(id).has_value(); });
  return w->response_for(id);
}

NewWindowAnswer HeadlessRuntime::new_window_request(const std::string& label, const std::string& url) {
  return events_->on_new_window(label, url);
}

void HeadlessRuntime::menu_pick(const std::string& id) { events_->on_menu_event(id); }

// Menus are marked closed rather than removed, so their records can still be inspected. Both
// window popups and tray menus of this owner are covered, in every window still alive.
void HeadlessRuntime::close_popup_menus(const std::string& owner) {
  for (const auto& [label, weak] : windows_) {
    if (auto window = weak.lock()) {
      for (auto& popup : window->popups_mut()) {
        if (popup.owner == owner) popup.open = false;
      }
    }
  }
  for (auto& [id, tray] : trays_) {
    if (tray.owner == owner) tray.menu_open = false;
  }
}

namespace {
// The handle owns its entry in the runtime's tray map: destroying it removes the icon. It points
// straight into that map, so the runtime must outlive it.
class HeadlessTrayIcon final : public NativeTrayIcon {
 public:
  HeadlessTrayIcon(std::map<uint64_t, HeadlessRuntime::ShownTray>* trays, uint64_t id) : trays_(trays), id_(id) {}
  ~HeadlessTrayIcon() override { trays_->erase(id_); }
  Result<void> update(const TrayIconState& state) override {
    auto& shown = (*trays_)[id_];
    // As on the desktop: an open menu closes once the page changes or takes away what it shows.
    if (state.menu != shown.state.menu) shown.menu_open = false;
    // Replaced only after the comparison above, which needs the previous menu.
    shown.state = state;
    return {};
  }

 private:
  std::map<uint64_t, HeadlessRuntime::ShownTray>* trays_;
  uint64_t id_;
};
}  // namespace

// The entry is made before the handle, so the icon can be clicked as soon as this returns. An id
// used again overwrites the earlier entry.
Result<std::unique_ptr<NativeTrayIcon>> HeadlessRuntime::create_tray_icon(uint64_t tray, const std::string& owner,
                                                                          const TrayIconState& state) {
  trays_[tray] = ShownTray{owner, state};
  return std::make_unique<HeadlessTrayIcon>(&trays_, tray);
}

void HeadlessRuntime::tray_click(uint64_t tray, const TrayClick& click) {
  auto it = trays_.find(tray);
  // A hidden icon is not in the tray, and nobody can click it there.
  if (it == trays_.end() || !it->second.state.visible) return;
  const auto& state = it->second.state;
  // A menu opens on the press, not the release, and only if it has entries: a right press always
  // qualifies, a left press only when the icon asks for it. The click event is sent in either
  // case.
  if (click.pressed && state.menu && !state.menu->empty() &&
      (click.button == TrayButton::Right || (click.button == TrayButton::Left && state.show_menu_on_left_click))) {
    it->second.menu_open = true;
  }
  events_->on_tray_event(tray, click);
}
// From here on the calls only pass a simulated system event or request to the application; the
// runtime keeps no record of them.
void HeadlessRuntime::drag(const std::string& window_label, const std::string& webview_label,
                           const DragDropEvent& event) {
  events_->on_drag_drop(window_label, webview_label, event);
}
void HeadlessRuntime::reopen() { events_->on_reopen(); }
void HeadlessRuntime::exit_request(std::optional<int> code) { events_->on_exit_requested(code); }

Result<ServedAsset> HeadlessRuntime::request_asset(const std::string& label, const std::string& path) {
  return events_->on_asset_request(label, path);
}

}  // namespace fw::headless
