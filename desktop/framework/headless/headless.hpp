#pragma once
// An in-memory backend. It keeps windows and webviews as plain records and
// offers hooks that stand in for the platform: page loads, messages posted by
// pages, navigation and new-window requests, menu picks, window closes, exit
// requests. Tests of application code drive the framework through it.
#include <condition_variable>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/framework/core/runtime.hpp"

namespace fw::headless {

class HeadlessRuntime;

class HeadlessWebview final : public Webview {
 public:
  HeadlessWebview(HeadlessRuntime* runtime, std::string window_label, const WebviewSpec& spec);

  const std::string& label() const override { return label_; }
  std::string window_label() const override { return window_label_; }
  Result<std::string> url() const override;
  Result<void> navigate(const std::string& url) override;
  Result<void> eval(const std::string& script) override;
  Result<Rect> bounds() const override;
  Result<void> set_bounds(const Rect& bounds) override;
  Result<void> show() override;
  Result<void> hide() override;
  Result<bool> is_visible() const override;
  Result<void> set_focus() override;
  Result<void> close() override;
  Result<void> reparent_to_front() override;
  Result<void> set_zoom(double factor) override;
  Result<void> open_devtools() override;
  Result<void> close_devtools() override;
  Result<bool> is_devtools_open() const override;
  void deliver_ipc_response(IpcResponse response) override;
  void deliver_event(const std::string& event, const std::string& payload_json, uint64_t document = 0) override;

  // What tests look at.
  const std::vector<InitScript>& init_scripts() const { return init_scripts_; }
  const std::vector<std::string>& evals() const { return evals_; }
  const std::vector<IpcResponse>& responses() const { return responses_; }
  std::optional<IpcResponse> response_for(uint32_t callback) const;
  // For callers that post large calls one after another (benchmarks).
  void clear_responses() { responses_.clear(); }
  const std::vector<std::pair<std::string, nlohmann::json>>& events() const { return events_; }
  const std::vector<uint64_t>& event_documents() const { return event_documents_; }
  const std::vector<std::string>& navigations() const { return navigations_; }
  double zoom() const { return zoom_; }
  bool focused() const { return focused_; }
  bool closed() const { return closed_; }
  void set_current_url(std::string url) { url_ = std::move(url); }
  Result<void> move_to_window(const std::shared_ptr<Window>& window) override;
  Result<void> evaluate(const std::string& script, std::function<void(Result<std::string>)> done) override;
  Result<void> stop_loading() override {
    ++stops_;
    return alive();
  }
  int stops() const { return stops_; }
  // The webview whose page opened this one; empty for the application's own.
  const std::string& related_to() const { return related_to_; }
  // What scripts evaluated for a result answer (JSON text); absent: the evaluation fails.
  void answer_evaluations(std::function<std::optional<std::string>(const std::string& script)> answer) {
    evaluation_answer_ = std::move(answer);
  }
  Result<void> install_download_handlers(DownloadHandlers handlers) override {
    if (closed_) return fail("webview `" + label_ + "` is closed");
    download_handlers_ = std::move(handlers);
    return {};
  }
  Result<void> set_page_menu_hook(std::optional<PageMenuHook> hook) override {
    if (closed_) return fail("webview `" + label_ + "` is closed");
    page_menu_hook_ = std::move(hook);
    return {};
  }
  // The user right-clicks the page and the engine's menu holds `titles`: the title of the item
  // the application adds, if any. pick_page_menu_item() then chooses it.
  std::optional<std::string> open_page_menu(const std::vector<std::string>& titles) const {
    if (closed_ || !page_menu_hook_ || !page_menu_hook_->item_title) return std::nullopt;
    return page_menu_hook_->item_title(titles);
  }
  void pick_page_menu_item() const {
    if (page_menu_hook_ && page_menu_hook_->on_pick) page_menu_hook_->on_pick();
  }
  // What the engine would call for this webview's downloads; empty until installed.
  const std::optional<DownloadHandlers>& download_handlers() const { return download_handlers_; }

 private:
  friend class HeadlessWindow;
  Result<void> alive() const;
  HeadlessRuntime* runtime_;
  std::string label_;
  std::string window_label_;
  std::string url_;
  std::vector<InitScript> init_scripts_;
  Rect bounds_;
  bool visible_ = true;
  bool devtools_allowed_ = false;
  bool devtools_open_ = false;
  bool focused_ = false;
  bool closed_ = false;
  double zoom_ = 1.0;
  std::vector<std::string> evals_;
  std::vector<IpcResponse> responses_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
  std::vector<uint64_t> event_documents_;
  std::vector<std::string> navigations_;
  std::optional<DownloadHandlers> download_handlers_;
  std::optional<PageMenuHook> page_menu_hook_;
  std::string related_to_;
  int stops_ = 0;
  std::function<std::optional<std::string>(const std::string&)> evaluation_answer_;
};

class HeadlessWindow final : public Window {
 public:
  HeadlessWindow(HeadlessRuntime* runtime, const WindowAttributes& attributes);

  const std::string& label() const override { return label_; }
  Result<PhysicalSize> inner_size() const override;
  Result<double> scale_factor() const override;
  Result<void> set_title(const std::string& title) override;
  Result<void> set_size(const Size& size) override;
  Result<void> show() override;
  Result<void> hide() override;
  Result<bool> is_visible() const override;
  Result<void> set_focus() override;
  Result<void> minimize() override;
  Result<void> unminimize() override;
  Result<void> maximize() override;
  Result<void> unmaximize() override;
  Result<bool> is_maximized() const override;
  Result<void> close() override;
  Result<bool> is_minimized() const override;
  Result<bool> is_fullscreen() const override;
  Result<void> set_fullscreen(bool on) override;
  Result<bool> is_focused() const override;
  Result<void> start_dragging() override;
  // A frame of kFrame pixels around the client area, the title bar above it.
  static constexpr int32_t kFrame = 1, kTitleBar = 30;
  Result<PhysicalPosition> inner_position() const override;
  Result<PhysicalPosition> outer_position() const override;
  Result<PhysicalSize> outer_size() const override;
  Result<bool> is_decorated() const override { return answer(decorated_); }
  Result<bool> is_resizable() const override { return answer(resizable_); }
  Result<bool> is_closable() const override { return answer(true); }
  Result<bool> is_minimizable() const override { return answer(true); }
  Result<bool> is_maximizable() const override { return answer(resizable_); }
  Result<bool> is_enabled() const override { return answer(true); }
  Result<bool> is_always_on_top() const override { return answer(false); }
  Result<Theme> theme() const override;
  Result<std::optional<Monitor>> current_monitor() const override;
  Result<void> popup_menu(const std::vector<MenuEntry>& entries, Position at, const std::string& owner = {}) override {
    if (auto a = alive(); !a) return a;
    popups_.push_back({entries, at, owner});
    return {};
  }
  struct Popup {
    std::vector<MenuEntry> entries;
    Position at;
    std::string owner;
    bool open = true;  // until closed by Runtime::close_popup_menus
  };
  // Menus popped up in this window, oldest first; a test picks an item with menu_pick(id).
  const std::vector<Popup>& popups() const { return popups_; }
  std::vector<Popup>& popups_mut() { return popups_; }

  Result<std::string> title() const override { return title_; }
  bool maximized() const { return maximized_; }
  bool fullscreen() const { return fullscreen_; }
  int drags() const { return drags_; }
  const std::optional<Size>& min_inner_size() const { return min_inner_size_; }
  const std::optional<MenuBar>& menu_bar() const { return menu_bar_; }
  void set_menu_bar(MenuBar bar) { menu_bar_ = std::move(bar); }
  // Simulates the user moving focus to or away from the window.
  void set_focused(bool on) { focused_ = on; }
  bool minimized() const { return minimized_; }
  bool focused() const { return focused_; }
  bool destroyed() const { return destroyed_; }
  // Child webview labels, back to front.
  const std::vector<std::string>& z_order() const { return z_order_; }
  std::vector<std::string>& z_order_mut() { return z_order_; }
  // Simulates the platform: a new inner size in physical pixels and a scale factor.
  void set_physical(PhysicalSize size, double scale);
  // The user asks to close the window; returns whether it closed.
  bool request_close();
  // Simulates a platform that fails to close the window, with this error text.
  void refuse_close(std::string reason) { close_refusal_ = std::move(reason); }

 private:
  Result<void> alive() const;
  template <class T>
  Result<T> answer(T value) const {
    if (auto a = alive(); !a) return std::unexpected(a.error());
    return value;
  }
  HeadlessRuntime* runtime_;
  std::string label_;
  std::string title_;
  PhysicalSize size_;
  PhysicalPosition position_{100, 100};  // of the frame
  bool decorated_ = true;
  bool resizable_ = true;
  double scale_ = 1.0;
  bool visible_ = true;
  bool minimized_ = false;
  bool maximized_ = false;
  bool focused_ = false;
  bool destroyed_ = false;
  bool fullscreen_ = false;
  int drags_ = 0;
  std::optional<Size> min_inner_size_;
  std::optional<MenuBar> menu_bar_;
  std::vector<std::string> z_order_;
  std::vector<Popup> popups_;
  std::optional<std::string> close_refusal_;
};

class HeadlessRuntime final : public Runtime {
 public:
  // With `drive_from_caller`, run() returns right after the ready step and the
  // test drives the loop with pump() on the same thread.
  explicit HeadlessRuntime(bool drive_from_caller = true) : drive_from_caller_(drive_from_caller) {}

  void attach(RuntimeEvents* events, const RuntimeSettings& settings) override;
  int run(std::function<void()> on_ready) override;
  void stop(int code) override;
  bool on_main_thread() const override;
  Result<void> post(std::function<void()> task) override;
  Result<std::shared_ptr<Window>> create_window(const WindowAttributes& attributes) override;
  Result<std::shared_ptr<Webview>> add_child_webview(const std::shared_ptr<Window>& window,
                                                     const WebviewSpec& spec) override;
  void restart_process() override { restart_requested_ = true; }
  Result<void> set_menu_bar(const std::shared_ptr<Window>& window, const MenuBar& bar) override;
  Result<void> show_message(const MessageDialog& dialog) override;
  const std::vector<MessageDialog>& messages() const { return messages_; }
  Result<void> set_clipboard_text(const std::string& text) override {
    clipboard_ = text;
    return {};
  }
  Result<void> open_url(const std::string& url) override {
    opened_urls_.push_back(url);
    return {};
  }
  Result<void> set_clipboard_image(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba) override {
    clipboard_image_ = ClipboardImage{width, height, rgba};
    return {};
  }
  struct ClipboardImage {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgba;
  };
  const std::optional<ClipboardImage>& clipboard_image() const { return clipboard_image_; }
  const std::string& clipboard() const { return clipboard_; }
  const std::vector<std::string>& opened_urls() const { return opened_urls_; }
  // One display of 1920x1080 unless a test sets others; the first is the primary one.
  Result<std::vector<Monitor>> monitors() const override { return monitors_; }
  Result<std::optional<Monitor>> primary_monitor() const override {
    return monitors_.empty() ? std::nullopt : std::optional<Monitor>(monitors_.front());
  }
  Result<PhysicalPosition> cursor_position() const override { return cursor_; }
  void set_monitors(std::vector<Monitor> monitors) { monitors_ = std::move(monitors); }
  // Picture decoding stands in for the platform's once a test gives a decoder; it may run on any
  // thread.
  using ImageDecoder = std::function<Result<DecodedImage>(const std::vector<uint8_t>& bytes, ImageBound bound)>;
  void set_image_decoder(ImageDecoder decoder) { decoder_ = std::move(decoder); }
  Result<DecodedImage> decode_image(const std::vector<uint8_t>& bytes, ImageBound bound = {}) const override {
    if (!decoder_) return unsupported("decode_image");
    return decoder_(bytes, bound);
  }
  void set_cursor(PhysicalPosition at) { cursor_ = at; }

  void close_popup_menus(const std::string& owner) override;
  Result<std::unique_ptr<NativeTrayIcon>> create_tray_icon(uint64_t tray, const std::string& owner,
                                                           const TrayIconState& state) override;
  // The tray icons shown now, by the number the core gave each, with their owner's tag.
  struct ShownTray {
    std::string owner;
    TrayIconState state;
    bool menu_open = false;  // tray_click opened it
  };
  const std::map<uint64_t, ShownTray>& trays() const { return trays_; }
  // The user clicks a tray icon: reported, and its menu opens as the platform would open it;
  // a hidden icon takes no clicks.
  void tray_click(uint64_t tray, const TrayClick& click);

  // --- loop control (main thread) ---
  // Runs queued tasks until none is left.
  void pump();
  // Runs queued tasks until `done` holds or the time is up; returns whether it holds.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5));
  bool stopped() const;
  std::optional<int> stop_code() const;
  bool restart_requested() const { return restart_requested_; }

  // --- the platform, simulated (main thread) ---
  void page_load(const std::string& label, const std::string& url, PageLoadEvent event);
  // A navigation the page asks for: checked, then started and finished. Returns whether it was allowed.
  bool load_page(const std::string& label, const std::string& url);
  // A request of the file-serving scheme from the page the webview shows; the caller owns the
  // answer's descriptor.
  std::expected<LocalFile, FileRefusal> request_file(const std::string& label, std::string_view request_path);
  void post_message(const std::string& label, const std::string& page_url, std::string_view message,
                    uint64_t document = 0);
  // Posts a command call as the page's script would; returns its callback id.
  uint32_t invoke(const std::string& label, const std::string& command, const nlohmann::json& payload,
                  std::optional<std::string> page_url = std::nullopt,
                  const nlohmann::json& headers = nlohmann::json::object());
  uint32_t invoke_bytes(const std::string& label, const std::string& command, const std::vector<uint8_t>& bytes);
  // Posts a call and pumps until its answer arrives (bounded).
  std::optional<IpcResponse> call(const std::string& label, const std::string& command, const nlohmann::json& payload,
                                  std::optional<std::string> page_url = std::nullopt);
  NewWindowAnswer new_window_request(const std::string& label, const std::string& url);
  void menu_pick(const std::string& id);
  // Files dragged over a webview of a window.
  void drag(const std::string& window_label, const std::string& webview_label, const DragDropEvent& event);
  void reopen();
  void exit_request(std::optional<int> code = std::nullopt);
  Result<ServedAsset> request_asset(const std::string& label, const std::string& path);

  // Called on the main thread with every answer a webview receives, after it is recorded.
  void on_response(std::function<void(const std::string& label, const IpcResponse& response)> observer) {
    response_observer_ = std::move(observer);
  }

  std::shared_ptr<HeadlessWindow> window(const std::string& label) const;
  std::shared_ptr<HeadlessWebview> webview(const std::string& label) const;
  RuntimeEvents* events() const { return events_; }

 private:
  friend class HeadlessWebview;
  friend class HeadlessWindow;

  bool drive_from_caller_;
  RuntimeEvents* events_ = nullptr;
  RuntimeSettings settings_;
  std::thread::id main_thread_{};
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopped_ = false;
  int code_ = 0;
  bool restart_requested_ = false;
  std::vector<MessageDialog> messages_;
  std::string clipboard_;
  std::optional<ClipboardImage> clipboard_image_;
  std::vector<std::string> opened_urls_;
  std::vector<Monitor> monitors_{Monitor{"Headless", {0, 0}, {1920, 1080}, {0, 0}, {1920, 1040}, 1.0}};
  PhysicalPosition cursor_{0, 0};
  uint32_t next_callback_ = 1;
  std::map<std::string, std::weak_ptr<HeadlessWindow>> windows_;
  std::map<std::string, std::weak_ptr<HeadlessWebview>> webviews_;
  std::map<uint64_t, ShownTray> trays_;
  ImageDecoder decoder_;
  std::function<void(const std::string&, const IpcResponse&)> response_observer_;
};

}  // namespace fw::headless
