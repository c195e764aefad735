#include "desktop/framework/gtk/gtk_backend.hpp"

#include "common/url/url.hpp"
#include "desktop/framework/gtk/gtk_downloads.hpp"
#include "desktop/log/desktop_log.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <gio/gunixinputstream.h>
#include <libsoup/soup.h>
#include <linux/close_range.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

namespace fw::gtk {

// Settings of a new webview beyond the page bridge (gtk_webview_extras.cpp).
void apply_webview_extras(GtkWidget* view, const WebviewSpec& spec, const std::string& asset_scheme,
                          std::function<void(const DragDropEvent&)> on_drag);
// Context menus (gtk_menu.cpp): the page's own, and one popped up over a window's webview area.
void set_page_menu_hook(GtkWidget* view, std::optional<PageMenuHook> hook);
Result<void> popup_menu_at(GtkWidget* area, const std::vector<MenuEntry>& entries, Position at, const std::string& owner,
                           std::function<void(const std::string&)> pick);

class GtkWindowImpl;
class GtkWebviewImpl;

namespace {
std::function<void(const PageDelivery&)> g_delivery_watcher;
}  // namespace

void watch_page_deliveries(std::function<void(const PageDelivery&)> watcher) { g_delivery_watcher = std::move(watcher); }

struct GtkRuntime::Impl {
  RuntimeEvents* events = nullptr;
  RuntimeSettings settings;
  std::thread::id main_thread{};
  std::atomic<bool> stopped{false};
  std::atomic<bool> running{false};
  int code = 0;
  std::map<std::string, std::weak_ptr<GtkWindowImpl>> windows;
  std::map<std::string, std::weak_ptr<GtkWebviewImpl>> webviews;
};

namespace {

struct Task {
  std::function<void()> fn;
};

// A task posted from another thread reaches the main loop through GLib's own locks, which a
// ThreadSanitizer build does not see (GLib is not built with it): the hand-over is told to it.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
void handed_over(Task* task) { __tsan_release(task); }
void taken_over(Task* task) { __tsan_acquire(task); }
#else
void handed_over(Task*) {}
void taken_over(Task*) {}
#endif

gboolean run_task(gpointer data) {
  std::unique_ptr<Task> task(static_cast<Task*>(data));
  taken_over(task.get());
  task->fn();
  return G_SOURCE_REMOVE;
}

}  // namespace

class GtkWindowImpl final : public Window {
 public:
  GtkWindowImpl(GtkRuntime::Impl* rt, const WindowAttributes& a) : rt_(rt), label_(a.label) {
    window_ = a.offscreen ? gtk_offscreen_window_new() : gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref_sink(window_);
    gtk_window_set_title(GTK_WINDOW(window_), a.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<int>(a.inner_size.width),
                                static_cast<int>(a.inner_size.height));
    gtk_window_set_resizable(GTK_WINDOW(window_), a.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window_), a.decorations);
    if (a.position) gtk_window_move(GTK_WINDOW(window_), static_cast<int>(a.position->x), static_cast<int>(a.position->y));
    if (a.min_inner_size) {
      GdkGeometry hints{};
      hints.min_width = static_cast<int>(a.min_inner_size->width);
      hints.min_height = static_cast<int>(a.min_inner_size->height);
      gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (a.maximized) gtk_window_maximize(GTK_WINDOW(window_));
    if (a.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window_));
    // A vertical box, so native parts such as a menu bar can sit above the webviews' area.
    box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(window_), box_);
    gtk_widget_show(box_);
    fixed_ = gtk_fixed_new();
    gtk_box_pack_end(GTK_BOX(box_), fixed_, TRUE, TRUE, 0);
    g_signal_connect(window_, "window-state-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer self) -> gboolean {
                       static_cast<GtkWindowImpl*>(self)->state_ = e->new_window_state;
                       return FALSE;
                     }),
                     this);
    // The webviews' area changes size without a configure event when a menu bar arrives.
    g_signal_connect(fixed_, "size-allocate", G_CALLBACK(+[](GtkWidget*, GdkRectangle* r, gpointer self) {
                       auto* w = static_cast<GtkWindowImpl*>(self);
                       if (r->width == w->allocated_.first && r->height == w->allocated_.second) return;
                       w->allocated_ = std::make_pair(r->width, r->height);
                       if (w->rt_->events) w->rt_->events->on_window_event(w->label_, WindowEventKind::Resized);
                     }),
                     this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       auto* w = static_cast<GtkWindowImpl*>(self);
                       bool close = !w->rt_->events ||
                                    w->rt_->events->on_window_event(w->label_, WindowEventKind::CloseRequested);
                       return close ? FALSE : TRUE;
                     }),
                     this);
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       auto* w = static_cast<GtkWindowImpl*>(self);
                       w->destroyed_ = true;
                       if (w->rt_->events) w->rt_->events->on_window_event(w->label_, WindowEventKind::Destroyed);
                     }),
                     this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       auto* w = static_cast<GtkWindowImpl*>(self);
                       if (w->rt_->events) w->rt_->events->on_window_event(w->label_, WindowEventKind::Resized);
                       return FALSE;
                     }),
                     this);
    gtk_widget_show(fixed_);
    // An offscreen window takes its size from what it holds, and only renders while shown.
    if (a.offscreen) {
      gtk_widget_set_size_request(fixed_, static_cast<int>(a.inner_size.width), static_cast<int>(a.inner_size.height));
      gtk_widget_show(window_);
    } else if (a.visible) {
      gtk_widget_show(window_);
    }
  }

  ~GtkWindowImpl() override {
    if (!destroyed_) {
      g_signal_handlers_disconnect_by_data(window_, this);
      g_signal_handlers_disconnect_by_data(fixed_, this);
      gtk_widget_destroy(window_);
    }
    g_object_unref(window_);
  }

  const std::string& label() const override { return label_; }

  Result<void> alive() const {
    if (destroyed_) return fail(fmt::format("window `{}` is closed", label_));
    return {};
  }

  Result<PhysicalSize> inner_size() const override {
    if (auto a = alive(); !a) return std::unexpected(a.error());
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    int scale = gtk_widget_get_scale_factor(window_);
    return PhysicalSize{static_cast<uint32_t>(w * scale), static_cast<uint32_t>(h * scale)};
  }
  Result<double> scale_factor() const override {
    if (auto a = alive(); !a) return std::unexpected(a.error());
    return static_cast<double>(gtk_widget_get_scale_factor(window_));
  }
  Result<void> set_title(const std::string& title) override {
    if (auto a = alive(); !a) return a;
    gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
    return {};
  }
  Result<std::string> title() const override {
    if (auto a = alive(); !a) return std::unexpected(a.error());
    const char* t = gtk_window_get_title(GTK_WINDOW(window_));
    return std::string(t ? t : "");
  }
  Result<void> set_size(const Size& size) override {
    if (auto a = alive(); !a) return a;
    gtk_window_resize(GTK_WINDOW(window_), static_cast<int>(size.width), static_cast<int>(size.height));
    return {};
  }
  Result<void> show() override {
    if (auto a = alive(); !a) return a;
    gtk_widget_show(window_);
    return {};
  }
  Result<void> hide() override {
    if (auto a = alive(); !a) return a;
    gtk_widget_hide(window_);
    return {};
  }
  Result<bool> is_visible() const override {
    if (auto a = alive(); !a) return std::unexpected(a.error());
    return static_cast<bool>(gtk_widget_get_visible(window_));
  }
  Result<void> set_focus() override {
    if (auto a = alive(); !a) return a;
    gtk_window_present(GTK_WINDOW(window_));
    return {};
  }
  Result<void> minimize() override {
    if (auto a = alive(); !a) return a;
    gtk_window_iconify(GTK_WINDOW(window_));
    return {};
  }
  Result<void> unminimize() override {
    if (auto a = alive(); !a) return a;
    gtk_window_deiconify(GTK_WINDOW(window_));
    return {};
  }
  Result<void> maximize() override {
    if (auto a = alive(); !a) return a;
    gtk_window_maximize(GTK_WINDOW(window_));
    return {};
  }
  Result<void> unmaximize() override {
    if (auto a = alive(); !a) return a;
    gtk_window_unmaximize(GTK_WINDOW(window_));
    return {};
  }
  Result<bool> is_maximized() const override {
    if (auto a = alive(); !a) return std::unexpected(a.error());
    return static_cast<bool>(gtk_window_is_maximized(GTK_WINDOW(window_)));
  }
  Result<void> close() override {
    if (auto a = alive(); !a) return a;
    gtk_widget_destroy(window_);
    return {};
  }
  Result<PhysicalSize> content_size() const override {
    if (auto a = alive(); !a) return std::unexpected(a.error());
    // The window's size less what its other native parts (a menu bar) ask for;
    // this holds before the first allocation as well as after it.
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    GList* children = gtk_container_get_children(GTK_CONTAINER(box_));
    for (GList* c = children; c; c = c->next) {
      auto* child = static_cast<GtkWidget*>(c->data);
      if (child == fixed_ || !gtk_widget_get_visible(child)) continue;
      int minimum = 0, natural = 0;
      gtk_widget_get_preferred_height(child, &minimum, &natural);
      h -= natural;
    }
    g_list_free(children);
    int scale = gtk_widget_get_scale_factor(window_);
    return PhysicalSize{static_cast<uint32_t>(std::max(w, 0) * scale), static_cast<uint32_t>(std::max(h, 0) * scale)};
  }
  Result<bool> is_minimized() const override {
    if (auto a = alive(); !a) return std::unexpected(a.error());
    return (state_ & GDK_WINDOW_STATE_ICONIFIED) != 0;
  }
  Result<bool> is_fullscreen() const override {
    if (auto a = alive(); !a) return std::unexpected(a.error());
    return (state_ & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  }
  Result<void> set_fullscreen(bool on) override {
    if (auto a = alive(); !a) return a;
    if (on) {
      gtk_window_fullscreen(GTK_WINDOW(window_));
    } else {
      gtk_window_unfullscreen(GTK_WINDOW(window_));
    }
    return {};
  }
  Result<bool> is_focused() const override {
    if (auto a = alive(); !a) return std::unexpected(a.error());
    return static_cast<bool>(gtk_window_is_active(GTK_WINDOW(window_)));
  }
  Result<void> start_dragging() override {
    if (auto a = alive(); !a) return a;
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return fail("no pointer device to drag the window with");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, GDK_CURRENT_TIME);
    return {};
  }

  Result<PhysicalPosition> inner_position() const override {
    if (auto a = alive(); !a) return std::unexpected(a.error());
    GdkWindow* gw = gtk_widget_get_window(window_);
    if (!gw) return fail(fmt::format("window `{}` is not on screen", label_));
    int x = 0, y = 0;
    gdk_window_get_origin(gw, &x, &y);
    int scale = gtk_widget_get_scale_factor(window_);
    return PhysicalPosition{x * scale, y * scale};
  }
  Result<PhysicalPosition> outer_position() const override {
    auto frame = frame_extents();
    if (!frame) return std::unexpected(frame.error());
    int scale = gtk_widget_get_scale_factor(window_);
    return PhysicalPosition{frame->x * scale, frame->y * scale};
  }
  Result<PhysicalSize> outer_size() const override {
    auto frame = frame_extents();
    if (!frame) return std::unexpected(frame.error());
    int scale = gtk_widget_get_scale_factor(window_);
    return PhysicalSize{static_cast<uint32_t>(std::max(frame->width, 0) * scale),
                        static_cast<uint32_t>(std::max(frame->height, 0) * scale)};
  }
  Result<bool> is_decorated() const override { return flag(gtk_window_get_decorated(GTK_WINDOW(window_))); }
  Result<bool> is_resizable() const override { return flag(gtk_window_get_resizable(GTK_WINDOW(window_))); }
  Result<bool> is_closable() const override { return flag(gtk_window_get_deletable(GTK_WINDOW(window_))); }
  // A GTK toplevel can always be iconified, and maximized whenever it may be resized.
  Result<bool> is_minimizable() const override { return flag(TRUE); }
  Result<bool> is_maximizable() const override { return flag(gtk_window_get_resizable(GTK_WINDOW(window_))); }
  Result<bool> is_enabled() const override { return flag(gtk_widget_get_sensitive(window_)); }
  Result<bool> is_always_on_top() const override { return flag((state_ & GDK_WINDOW_STATE_ABOVE) != 0); }
  Result<Theme> theme() const override {
    if (auto a = alive(); !a) return std::unexpected(a.error());
    return desktop_theme();
  }
  Result<std::optional<Monitor>> current_monitor() const override {
    if (auto a = alive(); !a) return std::unexpected(a.error());
    GdkWindow* gw = gtk_widget_get_window(window_);
    if (!gw) return std::optional<Monitor>{};
    GdkMonitor* m = gdk_display_get_monitor_at_window(gtk_widget_get_display(window_), gw);
    if (!m) return std::optional<Monitor>{};
    return std::optional<Monitor>(describe_monitor(m));
  }

  Result<void> popup_menu(const std::vector<MenuEntry>& entries, Position at, const std::string& owner) override {
    if (auto a = alive(); !a) return a;
    return popup_menu_at(fixed_, entries, at, owner, [rt = rt_](const std::string& id) {
      if (rt->events) rt->events->on_menu_event(id);
    });
  }

  GtkWidget* widget() const { return window_; }
  GtkWidget* box() const { return box_; }
  GtkWidget* fixed() const { return fixed_; }

 private:
  Result<bool> flag(gboolean value) const {
    if (auto a = alive(); !a) return std::unexpected(a.error());
    return value != FALSE;
  }
  Result<GdkRectangle> frame_extents() const {
    if (auto a = alive(); !a) return std::unexpected(a.error());
    GdkWindow* gw = gtk_widget_get_window(window_);
    if (!gw) return fail(fmt::format("window `{}` is not on screen", label_));
    GdkRectangle r{};
    gdk_window_get_frame_extents(gw, &r);
    return r;
  }
  GtkRuntime::Impl* rt_;
  std::string label_;
  GtkWidget* window_ = nullptr;
  GtkWidget* fixed_ = nullptr;
  GtkWidget* box_ = nullptr;
  GdkWindowState state_ = static_cast<GdkWindowState>(0);
  std::pair<int, int> allocated_{-1, -1};
  bool destroyed_ = false;
};

class GtkWebviewImpl final : public Webview {
 public:
  // `opener` is the view whose page asked for this one as a new window (null for others).
  GtkWebviewImpl(GtkRuntime::Impl* rt, std::shared_ptr<GtkWindowImpl> window, const WebviewSpec& spec,
                 GtkWidget* opener = nullptr)
      : rt_(rt), window_(std::move(window)), label_(spec.label), related_to_(spec.related_to), bounds_(spec.bounds) {
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    auto add = [&](const std::string& source, bool main_frame_only) {
      WebKitUserScript* s = webkit_user_script_new(
          source.c_str(), main_frame_only ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(manager, s);
      webkit_user_script_unref(s);
    };
    // window.ipc itself comes from the web-process extension, before any of these run.
    for (const auto& s : spec.init_scripts) add(s.source, s.main_frame_only);
    if (opener) {
      // WebKit aborts when a page-opened view does not share its opener's process. The view keeps
      // scripts and settings of its own all the same: the opener's would speak for the opener.
      WebKitSettings* own = webkit_settings_new();
      webkit_settings_set_enable_javascript(own, TRUE);
      view_ = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", opener, "user-content-manager", manager,
                                      "settings", own, nullptr));
      g_object_unref(own);
    } else {
      view_ = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", manager, nullptr));
    }
    g_object_unref(manager);
    g_object_ref_sink(view_);
    g_signal_connect(view_, "user-message-received",
                     G_CALLBACK(+[](WebKitWebView*, WebKitUserMessage* message, gpointer self) -> gboolean {
                       return static_cast<GtkWebviewImpl*>(self)->on_message(message);
                     }),
                     this);
    g_object_set_data(G_OBJECT(view_), "fw-label", const_cast<char*>(label_.c_str()));
    attach_download_route(WEBKIT_WEB_VIEW(view_), downloads_);
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view_));
    webkit_settings_set_enable_developer_extras(settings, spec.devtools);
    apply_webview_extras(view_, spec, rt_->settings.asset_scheme, [this](const DragDropEvent& e) {
      if (rt_->events) rt_->events->on_drag_drop(window_->label(), label_, e);
    });
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer self) {
                       auto* w = static_cast<GtkWebviewImpl*>(self);
                       // A committed navigation, a page shown again from the back/forward cache
                       // included, ends the document shown: nothing more goes to it, whatever its
                       // web process says or leaves unsaid, until that process names the new one.
                       if (e == WEBKIT_LOAD_COMMITTED) w->end_shown_document();
                       const char* uri = webkit_web_view_get_uri(v);
                       if (!w->rt_->events || !uri) return;
                       // A page starts when its document is committed: a provisional load
                       // may still end as a download or fail and leave the old page in place.
                       if (e == WEBKIT_LOAD_COMMITTED) {
                         w->committed_uri_ = uri;
                         w->rt_->events->on_page_load(w->label_, PageLoadPayload{uri, PageLoadEvent::Started});
                       } else if (e == WEBKIT_LOAD_FINISHED) {
                         w->rt_->events->on_page_load(w->label_, PageLoadPayload{uri, PageLoadEvent::Finished});
                       }
                     }),
                     this);
    g_signal_connect(view_, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                    gpointer self) -> gboolean {
                       return static_cast<GtkWebviewImpl*>(self)->decide(d, type);
                     }),
                     this);
    // Page-opened windows never get a native window of their own here: the application's
    // new-window handler either builds a webview related to this one or refuses.
    g_signal_connect(view_, "create",
                     G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction* action, gpointer self) -> GtkWidget* {
                       return static_cast<GtkWebviewImpl*>(self)->create_related(action);
                     }),
                     this);
    // A process that ended shows nothing: what waits goes nowhere, and the next process says
    // which of its documents it shows.
    g_signal_connect(view_, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
                       auto* w = static_cast<GtkWebviewImpl*>(self);
                       w->told_unnumbered_ = false;
                       w->end_shown_document();
                     }),
                     this);
    g_signal_connect(view_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       auto* w = static_cast<GtkWebviewImpl*>(self);
                       if (w->closed_) return;
                       w->closed_ = true;
                       if (w->rt_->events) w->rt_->events->on_webview_closed(w->label_);
                     }),
                     this);
    gtk_widget_set_size_request(view_, static_cast<int>(bounds_.size.width), static_cast<int>(bounds_.size.height));
    gtk_fixed_put(GTK_FIXED(window_->fixed()), view_, static_cast<int>(bounds_.position.x),
                  static_cast<int>(bounds_.position.y));
    if (spec.visible) gtk_widget_show(view_);
    // The engine loads a page-opened view's request itself once the view is handed back.
    if (!opener) load(spec.url);
  }

  GtkWidget* create_related(WebKitNavigationAction* action) {
    if (closed_ || !rt_->events) return nullptr;
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    auto answer = rt_->events->on_new_window(label_, uri && *uri ? uri : "about:blank");
    if (answer.response != NewWindowResponse::Create) return nullptr;
    auto it = rt_->webviews.find(answer.webview);
    auto created = it == rt_->webviews.end() ? nullptr : it->second.lock();
    // Only a view built for this opener can carry its page.
    if (!created || created->closed_ || created->related_to_ != label_) return nullptr;
    return created->view_;
  }

  // A load the application itself asks for; the only way into the asset scheme for a webview
  // that does not show one of the application's pages.
  void load(const std::string& url) {
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view_), url.c_str());
    const char* active = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view_));
    native_loads_ = {url, active ? active : url};
  }

  ~GtkWebviewImpl() override {
    outbox_.clear();
    g_signal_handlers_disconnect_by_data(view_, this);
    // The drag follower reports through this object and may still wait for a leave.
    g_object_set_data(G_OBJECT(view_), "fw-drag", nullptr);
    if (!closed_) gtk_widget_destroy(view_);
    g_object_unref(view_);
  }

  // From the web-process extension: "fw-ipc" (page, document, its URL, main frame, text), a
  // page's message; "fw-document" (page, document), the document the page shows from now on,
  // told before anything it sends; "fw-unnumbered" (page, why), once per process whose pages
  // cannot call.
  gboolean on_message(WebKitUserMessage* message) {
    const char* name = webkit_user_message_get_name(message);
    GVariant* params = webkit_user_message_get_parameters(message);
    const guint64 own_page = webkit_web_view_get_page_id(WEBKIT_WEB_VIEW(view_));
    if (g_strcmp0(name, "fw-document") == 0) {
      if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(tt)"))) return TRUE;
      guint64 page = 0, document = 0;
      g_variant_get(params, "(tt)", &page, &document);
      if (page != own_page) return TRUE;
      shown_ = document;
      // What waits for another document goes nowhere.
      send_outbox();
      return TRUE;
    }
    if (g_strcmp0(name, "fw-unnumbered") == 0) {
      if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(tu)"))) return TRUE;
      guint64 page = 0;
      guint32 why = 0;
      g_variant_get(params, "(tu)", &page, &why);
      // Once for each process the view has, however often a process says it.
      if (page != own_page || told_unnumbered_) return TRUE;
      told_unnumbered_ = true;
      desktop::write_backend_log_line(fmt::format(
          "[bridge] webview `{}`: {}; the calls of the pages it shows fail", label_,
          why == 1 ? "its web process was started without a generation of document numbers"
                   : "its web process has given every document number it had"));
      return TRUE;
    }
    if (g_strcmp0(name, "fw-ipc") != 0) return FALSE;
    if (!rt_->events || !params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ttsbs)"))) return TRUE;
    guint64 page = 0;
    guint64 document = 0;
    const char* uri = nullptr;
    gboolean main_frame = FALSE;
    const char* text = nullptr;
    g_variant_get(params, "(tt&sb&s)", &page, &document, &uri, &main_frame, &text);
    // The web process names the page that sent it; a page opened by another shares that one's
    // process and must never speak as its opener, nor the opener as it.
    if (page != own_page) return TRUE;
    if (!main_frame || document == 0 || document != shown_ || !same_origin(uri, committed_uri_)) return TRUE;
    rt_->events->on_ipc_message(label_, uri, text, document);
    return TRUE;
  }

  // The web process reports the sender's URL; it must lie in the origin of the document this
  // side saw committed (a page may change its path, never its origin).
  static bool same_origin(const std::string& a, const std::string& b) {
    auto ua = common::url::parse(a), ub = common::url::parse(b);
    if (!ua || !ub) return a == b;
    return ua->scheme == ub->scheme && ua->host == ub->host && ua->port == ub->port;
  }

  bool is_asset_url(const std::string& uri) const {
    auto parsed = common::url::parse(uri);
    return parsed && parsed->scheme == rt_->settings.asset_scheme;
  }

  gboolean decide(WebKitPolicyDecision* d, WebKitPolicyDecisionType type) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      if (decide_response(WEBKIT_WEB_VIEW(view_), d)) return TRUE;
      // Only here does the engine say whether a document is the page's own rather than a
      // frame's: the navigation before it does not tell.
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(d);
      const char* uri = webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response));
      if (rt_->events && webkit_response_policy_decision_is_main_frame_main_resource(response) &&
          !rt_->events->on_top_document(label_, uri ? uri : "")) {
        webkit_policy_decision_ignore(d);
        return TRUE;
      }
      return FALSE;
    }
    if (!rt_->events) return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      std::string uri = webkit_uri_request_get_uri(request);
      // A link's new window goes on to the create signal, where the handler decides.
      if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_use(d);
        return TRUE;
      }
      const bool native = !webkit_navigation_action_is_redirect(action) &&
                          (uri == native_loads_.first || uri == native_loads_.second);
      if (native) native_loads_ = {};
      // Pages of the asset scheme are local and carry the application's rights: only the
      // application, or one of its own pages, may open them. Redirects never lead there.
      if (is_asset_url(uri) && !native &&
          (webkit_navigation_action_is_redirect(action) || !rt_->events->is_app_page(committed_uri_))) {
        webkit_policy_decision_ignore(d);
        return TRUE;
      }
      if (webkit_navigation_action_get_frame_name(action) == nullptr && !rt_->events->on_navigation(label_, uri)) {
        webkit_policy_decision_ignore(d);
        return TRUE;
      }
    }
    return FALSE;
  }

  void end_shown_document() {
    shown_ = 0;
    // What waits goes nowhere.
    send_outbox();
  }

  // Answers and events go to the document that called or listened, only while it is the one
  // the web process says its page shows, and the web process runs them only while that document
  // is still shown.
  void send_to_document(uint64_t document, std::string script) {
    if (closed_ || document == 0 || document != shown_) return;
    outbox_.emplace_back(Script{document, std::move(script)});
    send_outbox();
  }
  // A JSON text goes as data, read in the page by JSON.parse and never run, in pieces: the
  // engine copies each message whole on its way, so an answer of hundreds of megabytes sent at
  // once would be held twice.
  void deliver_ipc_response(IpcResponse response) override {
    if (closed_ || response.document == 0 || response.document != shown_) return;
    if (response.bytes) return send_to_document(response.document, ipc_response_script(response));
    outbox_.emplace_back(Pieces{std::move(response), 0});
    send_outbox();
  }
  void deliver_event(const std::string& event, const std::string& payload_json, uint64_t document) override {
    send_to_document(document, event_script(event, payload_json));
  }

  struct Script {
    uint64_t document;
    std::string script;
  };
  // An answer still going to the page, and how much of its text has gone.
  struct Pieces {
    IpcResponse response;
    size_t sent = 0;
  };
  // Sends what waits, in order, up to the next piece of an answer that is not its last: what
  // follows it waits until the page has taken that piece, so the engine never holds more than
  // a piece of it, and the page sees answers and events in the order they were sent. What waits
  // for a document the page no longer shows is dropped, the rest of an answer under way included.
  void send_outbox() {
    while (!awaiting_piece_ && !outbox_.empty() && !closed_) {
      auto& next = outbox_.front();
      if (auto* script = std::get_if<Script>(&next)) {
        if (script->document == shown_) {
          delivered(script->document, script->script);
          GVariant* params = g_variant_new("(ts)", static_cast<guint64>(script->document), script->script.c_str());
          webkit_web_view_send_message_to_page(WEBKIT_WEB_VIEW(view_), webkit_user_message_new("fw-eval", params),
                                               nullptr, nullptr, nullptr);
        }
        outbox_.pop_front();
        continue;
      }
      auto& p = std::get<Pieces>(next);
      if (p.response.document != shown_) {
        outbox_.pop_front();
        continue;
      }
      const std::string& text = p.response.json;
      const size_t size = std::min(kSettlePieceSize, text.size() - p.sent);
      GVariant* piece = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, text.data() + p.sent, size, 1);
      GVariant* params = g_variant_new("(tubtt@ay)", static_cast<guint64>(p.response.document),
                                       static_cast<guint32>(p.response.callback), p.response.ok ? TRUE : FALSE,
                                       static_cast<guint64>(text.size()), static_cast<guint64>(p.sent), piece);
      delivered(p.response.document, std::string_view(text).substr(p.sent, size));
      p.sent += size;
      WebKitUserMessage* message = webkit_user_message_new("fw-settle", params);
      if (p.sent == text.size()) {
        webkit_web_view_send_message_to_page(WEBKIT_WEB_VIEW(view_), message, nullptr, nullptr, nullptr);
        outbox_.pop_front();
        continue;
      }
      awaiting_piece_ = true;
      webkit_web_view_send_message_to_page(WEBKIT_WEB_VIEW(view_), message, nullptr, piece_taken,
                                           new std::weak_ptr<GtkWebviewImpl*>(self_));
    }
    if (closed_) outbox_.clear();
  }
  void delivered(uint64_t document, std::string_view text) const {
    if (g_delivery_watcher) g_delivery_watcher(PageDelivery{label_, document, text});
  }
  // The page took a piece, or will take no more of that answer (its document went, the web
  // process ended): the next piece goes, or what comes after the answer.
  static void piece_taken(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::weak_ptr<GtkWebviewImpl*>> self(static_cast<std::weak_ptr<GtkWebviewImpl*>*>(data));
    GError* error = nullptr;
    WebKitUserMessage* reply = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (reply) g_object_unref(reply);
    if (error) g_error_free(error);
    auto alive = self->lock();
    if (!alive) return;
    GtkWebviewImpl* w = *alive;
    w->awaiting_piece_ = false;
    if (!reply && !w->outbox_.empty() && std::holds_alternative<Pieces>(w->outbox_.front())) w->outbox_.pop_front();
    w->send_outbox();
  }
  const std::string& label() const override { return label_; }
  std::string window_label() const override { return window_->label(); }

  Result<void> alive() const {
    if (closed_) return fail(fmt::format("webview `{}` is closed", label_));
    return {};
  }
  Result<std::string> url() const override {
    if (auto a = alive(); !a) return std::unexpected(a.error());
    // The engine's views are not thread-safe: read from another thread, the address races the
    // page's own navigations.
    if (std::this_thread::get_id() != rt_->main_thread) return fail("not on the main thread");
    const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view_));
    return std::string(uri ? uri : "");
  }
  Result<void> navigate(const std::string& url) override {
    if (auto a = alive(); !a) return a;
    load(url);
    return {};
  }
  Result<void> eval(const std::string& script) override {
    if (auto a = alive(); !a) return a;
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view_), script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
    return {};
  }
  Result<Rect> bounds() const override {
    if (auto a = alive(); !a) return std::unexpected(a.error());
    return bounds_;
  }
  Result<void> set_bounds(const Rect& b) override {
    if (auto a = alive(); !a) return a;
    bounds_ = b;
    gtk_fixed_move(GTK_FIXED(window_->fixed()), view_, static_cast<int>(b.position.x), static_cast<int>(b.position.y));
    gtk_widget_set_size_request(view_, static_cast<int>(b.size.width), static_cast<int>(b.size.height));
    return {};
  }
  Result<void> show() override {
    if (auto a = alive(); !a) return a;
    gtk_widget_show(view_);
    return {};
  }
  Result<void> hide() override {
    if (auto a = alive(); !a) return a;
    gtk_widget_hide(view_);
    return {};
  }
  Result<bool> is_visible() const override {
    if (auto a = alive(); !a) return std::unexpected(a.error());
    return static_cast<bool>(gtk_widget_get_visible(view_));
  }
  Result<void> set_focus() override {
    if (auto a = alive(); !a) return a;
    gtk_widget_grab_focus(view_);
    return {};
  }
  Result<void> close() override {
    if (auto a = alive(); !a) return a;
    gtk_widget_destroy(view_);
    return {};
  }
  Result<void> reparent_to_front() override {
    if (auto a = alive(); !a) return a;
    // A fixed container paints its children in insertion order: re-adding puts this one on top.
    bool visible = gtk_widget_get_visible(view_);
    GtkWidget* fixed = window_->fixed();
    g_object_ref(view_);
    g_signal_handlers_block_matched(view_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    gtk_container_remove(GTK_CONTAINER(fixed), view_);
    gtk_fixed_put(GTK_FIXED(fixed), view_, static_cast<int>(bounds_.position.x), static_cast<int>(bounds_.position.y));
    g_signal_handlers_unblock_matched(view_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    g_object_unref(view_);
    if (visible) gtk_widget_show(view_);
    return {};
  }
  Result<void> set_zoom(double factor) override {
    if (auto a = alive(); !a) return a;
    webkit_web_view_set_zoom_level(WEBKIT_WEB_VIEW(view_), factor);
    return {};
  }
  Result<void> open_devtools() override {
    if (auto a = alive(); !a) return a;
    webkit_web_inspector_show(webkit_web_view_get_inspector(WEBKIT_WEB_VIEW(view_)));
    devtools_open_ = true;
    return {};
  }
  Result<void> close_devtools() override {
    if (auto a = alive(); !a) return a;
    webkit_web_inspector_close(webkit_web_view_get_inspector(WEBKIT_WEB_VIEW(view_)));
    devtools_open_ = false;
    return {};
  }
  Result<bool> is_devtools_open() const override {
    if (auto a = alive(); !a) return std::unexpected(a.error());
    return devtools_open_;
  }
  Result<void> install_download_handlers(DownloadHandlers handlers) override {
    if (auto a = alive(); !a) return a;
    downloads_->handlers = std::move(handlers);
    return {};
  }
  Result<void> set_page_menu_hook(std::optional<PageMenuHook> hook) override {
    if (auto a = alive(); !a) return a;
    fw::gtk::set_page_menu_hook(view_, std::move(hook));
    return {};
  }
  Result<void> move_to_window(const std::shared_ptr<Window>& window) override {
    if (auto a = alive(); !a) return a;
    auto it = window ? rt_->windows.find(window->label()) : rt_->windows.end();
    auto target = it == rt_->windows.end() ? nullptr : it->second.lock();
    if (!target) return fail("window not found");
    if (auto a = target->alive(); !a) return a;
    if (target == window_) return {};
    bool visible = gtk_widget_get_visible(view_);
    g_object_ref(view_);
    g_signal_handlers_block_matched(view_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    if (GtkWidget* parent = gtk_widget_get_parent(view_)) gtk_container_remove(GTK_CONTAINER(parent), view_);
    gtk_fixed_put(GTK_FIXED(target->fixed()), view_, static_cast<int>(bounds_.position.x),
                  static_cast<int>(bounds_.position.y));
    g_signal_handlers_unblock_matched(view_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    g_object_unref(view_);
    if (visible) gtk_widget_show(view_);
    window_ = std::move(target);
    return {};
  }
  Result<void> evaluate(const std::string& script, std::function<void(Result<std::string>)> done) override {
    if (auto a = alive(); !a) return a;
    webkit_web_view_evaluate_javascript(
        WEBKIT_WEB_VIEW(view_), script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(Result<std::string>)>> done(
              static_cast<std::function<void(Result<std::string>)>*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (!value) {
            std::string message = error ? error->message : "the script failed";
            if (error) g_error_free(error);
            (*done)(fail(message));
            return;
          }
          char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
          std::string text = json ? json : "null";
          g_free(json);
          g_object_unref(value);
          (*done)(text);
        },
        new std::function<void(Result<std::string>)>(std::move(done)));
    return {};
  }
  Result<void> stop_loading() override {
    if (auto a = alive(); !a) return a;
    webkit_web_view_stop_loading(WEBKIT_WEB_VIEW(view_));
    return {};
  }
  const std::string& related_to() const { return related_to_; }
  GtkWidget* widget() const { return view_; }

 private:
  GtkRuntime::Impl* rt_;
  std::shared_ptr<GtkWindowImpl> window_;
  std::string label_;
  std::string related_to_;
  Rect bounds_;
  GtkWidget* view_ = nullptr;
  std::string committed_uri_;
  std::pair<std::string, std::string> native_loads_;  // as given, and as WebKit wrote it
  bool closed_ = false;
  std::deque<std::variant<Script, Pieces>> outbox_;
  // The document the web process last said the page shows; 0 while it shows none of ours.
  uint64_t shown_ = 0;
  bool told_unnumbered_ = false;  // whether the present web process's "fw-unnumbered" was logged
  bool awaiting_piece_ = false;
  // What a piece's receipt finds this webview by; gone with it.
  std::shared_ptr<GtkWebviewImpl*> self_ = std::make_shared<GtkWebviewImpl*>(this);
  bool devtools_open_ = false;
  std::shared_ptr<DownloadRoute> downloads_ = std::make_shared<DownloadRoute>();
};

namespace {

// WebKit keeps one scheme handler per process for the default context; it serves the runtime
// that runs now.
GtkRuntime::Impl* g_scheme_owner = nullptr;
bool g_scheme_registered = false;

void serve_scheme(WebKitURISchemeRequest* request, gpointer) {
  auto* impl = g_scheme_owner;
  auto finish_not_found = [&](const std::string& message) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  };
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto parsed = common::url::parse(uri ? uri : "");
  // Only the one host of the scheme serves the assets; anything else is not ours.
  if (!impl || !impl->events || !parsed || parsed->host != "localhost") {
    finish_not_found(fmt::format("asset not found: {}", path ? path : ""));
    return;
  }
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const char* label = view ? static_cast<const char*>(g_object_get_data(G_OBJECT(view), "fw-label")) : nullptr;
  auto served = impl->events->on_asset_request(label ? label : "", path ? path : "/");
  if (!served) {
    finish_not_found(served.error().message);
    return;
  }
  auto* body = new std::vector<uint8_t>(std::move(served->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::vector<uint8_t>*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, served->mime_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (served->csp) soup_message_headers_append(headers, "Content-Security-Policy", served->csp->c_str());
  soup_message_headers_append(headers, "Content-Type", served->mime_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void finish_with_status(WebKitURISchemeRequest* request, int status, const std::string& message) {
  GInputStream* stream = g_memory_input_stream_new_from_data(g_strdup(message.c_str()), static_cast<gssize>(message.size()), g_free);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(message.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, "text/plain");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// The file-serving scheme: the application decides, from the page the requesting view shows,
// whether and which file it gets.
void serve_files(WebKitURISchemeRequest* request, gpointer) {
  auto* impl = g_scheme_owner;
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto parsed = common::url::parse(uri ? uri : "");
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const char* label = view ? static_cast<const char*>(g_object_get_data(G_OBJECT(view), "fw-label")) : nullptr;
  const char* page = view ? webkit_web_view_get_uri(view) : nullptr;
  if (!impl || !impl->events || !parsed || parsed->host != "localhost" || !label || !page) {
    finish_with_status(request, 403, "forbidden");
    return;
  }
  auto file = impl->events->on_file_request(label, page, path ? path : "/");
  if (!file) {
    finish_with_status(request, file.error().status, file.error().message);
    return;
  }
  GInputStream* stream = g_unix_input_stream_new(file->fd, TRUE);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->size));
  webkit_uri_scheme_response_set_content_type(response, file->type.content_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : served_file_headers(file->type)) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  // The page's scripts (a PDF reader) fetch the file: only the application's origin may read it.
  if (auto origin = common::url::parse(page); origin && origin->host) {
    std::string allowed = origin->scheme + "://" + *origin->host + (origin->port ? ":" + std::to_string(*origin->port) : "");
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", allowed.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// The folder that holds only the bridge's web-process extension: beside the executable when
// installed, else where the build put it.
std::string web_extension_dir() {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    std::string dir(exe, static_cast<size_t>(n));
    dir = dir.substr(0, dir.rfind('/')) + "/" FW_WEBEXT_FOLDER;
    if (g_file_test((dir + "/" FW_WEBEXT_FILE).c_str(), G_FILE_TEST_IS_REGULAR)) return dir;
  }
  return FW_WEBEXT_BUILD_DIR;
}

}  // namespace

std::shared_ptr<Dialogs> make_gtk_dialogs(std::function<GtkWidget*(const std::string&)> window_of);

GtkRuntime::GtkRuntime() : impl_(std::make_unique<Impl>()) {
  prepare_web_engine_environment();
  dialogs_ = make_gtk_dialogs([impl = impl_.get()](const std::string& label) -> GtkWidget* {
    auto it = impl->windows.find(label);
    auto window = it == impl->windows.end() ? nullptr : it->second.lock();
    return window && !window->alive().has_value() ? nullptr : window ? window->widget() : nullptr;
  });
}
GtkRuntime::~GtkRuntime() = default;

void GtkRuntime::attach(RuntimeEvents* events, const RuntimeSettings& settings) {
  impl_->events = events;
  impl_->settings = settings;
}

int GtkRuntime::run(std::function<void()> on_ready) {
  impl_->main_thread = std::this_thread::get_id();
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "cannot open a display for the application window\n");
    return 1;
  }
  g_scheme_owner = impl_.get();
  // Every window and the About dialog show it; without one GTK shows its missing-image icon.
  if (const auto& icon = impl_->settings.icon; icon && icon->width && icon->height &&
                                              icon->rgba.size() == size_t{icon->width} * icon->height * 4) {
    GBytes* pixels = g_bytes_new(icon->rgba.data(), icon->rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon->width),
                                                  static_cast<int>(icon->height), static_cast<int>(icon->width * 4));
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(pixels);
  }
  if (!g_scheme_registered) {
    WebKitWebContext* context = webkit_web_context_get_default();
    // The page half of the bridge; without it no page can reach the native side at all.
    webkit_web_context_set_web_extensions_directory(context, web_extension_dir().c_str());
    // Each web process gets a generation of its own as it launches, which the numbers of its
    // documents carry: a document of a process started later, for whatever reason, never has
    // the number of one that called before, so a late answer reaches no page but its caller.
    // Counted here, where no page reaches, and per launch rather than per end of a process: the
    // engine may start a process before the one it replaces has ended.
    g_signal_connect(context, "initialize-web-extensions", G_CALLBACK(+[](WebKitWebContext* c, gpointer) {
                       static uint64_t launched = 0;
                       webkit_web_context_set_web_extensions_initialization_user_data(c,
                                                                                      g_variant_new_uint64(++launched));
                     }),
                     nullptr);
    webkit_web_context_register_uri_scheme(context, impl_->settings.asset_scheme.c_str(), serve_scheme, nullptr,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, impl_->settings.asset_scheme.c_str());
    // Local as well: pages of other origins can neither embed nor open the application's pages.
    webkit_security_manager_register_uri_scheme_as_local(security, impl_->settings.asset_scheme.c_str());
    // Local files for the application's pages. Local too, so no page of the web embeds, opens
    // or fetches them; the handler still serves only the application's pages.
    const std::string files(kFileScheme);
    webkit_web_context_register_uri_scheme(context, files.c_str(), serve_files, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, files.c_str());
    webkit_security_manager_register_uri_scheme_as_local(security, files.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, files.c_str());
    // Left alone, WebKit saves every download silently into the user's folders: a page's
    // <a download> or an attachment response would write files with no one asking. Each goes to
    // the handlers of the view it came from, and is cancelled before it picks a destination when
    // that view has none. Connected before any webview exists, so not even the first page's load
    // escapes it.
    g_signal_connect(context, "download-started", G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download) {
                       route_download(download);
                     }),
                     nullptr);
    g_scheme_registered = true;
  }
  impl_->running = true;
  on_ready();
  if (!impl_->stopped) gtk_main();
  impl_->running = false;
  impl_->stopped = true;
  if (g_scheme_owner == impl_.get()) g_scheme_owner = nullptr;
  return impl_->code;
}

void GtkRuntime::stop(int code) {
  if (impl_->stopped.exchange(true)) return;
  impl_->code = code;
  if (gtk_main_level() > 0) gtk_main_quit();
}

bool GtkRuntime::on_main_thread() const { return std::this_thread::get_id() == impl_->main_thread; }

Result<void> GtkRuntime::post(std::function<void()> task) {
  if (impl_->stopped) return fail("the event loop has ended");
  auto* handed = new Task{std::move(task)};
  handed_over(handed);
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, handed, nullptr);
  return {};
}

Result<std::shared_ptr<Window>> GtkRuntime::create_window(const WindowAttributes& attributes) {
  if (!on_main_thread()) return fail("not on the main thread");
  auto window = std::make_shared<GtkWindowImpl>(impl_.get(), attributes);
  impl_->windows[attributes.label] = window;
  return std::shared_ptr<Window>(window);
}

Result<std::shared_ptr<Webview>> GtkRuntime::add_child_webview(const std::shared_ptr<Window>& window,
                                                               const WebviewSpec& spec) {
  if (!on_main_thread()) return fail("not on the main thread");
  auto it = impl_->windows.find(window->label());
  auto own = it == impl_->windows.end() ? nullptr : it->second.lock();
  if (!own) return fail(fmt::format("window `{}` not found", window->label()));
  GtkWidget* opener = nullptr;
  if (!spec.related_to.empty()) {
    auto found = impl_->webviews.find(spec.related_to);
    auto related = found == impl_->webviews.end() ? nullptr : found->second.lock();
    if (!related || !related->alive()) return fail(fmt::format("webview `{}` not found", spec.related_to));
    opener = related->widget();
  }
  auto webview = std::make_shared<GtkWebviewImpl>(impl_.get(), own, spec, opener);
  impl_->webviews[spec.label] = webview;
  return std::shared_ptr<Webview>(webview);
}

// The executable as it was found at start. A self-update swaps the install folder, after
// which /proc/self/exe names the old program in its new place; the restart runs the path the
// user started instead.
static const std::string& launch_executable() {
  static const std::string path = [] {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("/proc/self/exe") : p.string();
  }();
  return path;
}
static const bool kLaunchRecorded = !launch_executable().empty();

void GtkRuntime::restart_process() {
  (void)kLaunchRecorded;
  // Re-run the same executable with the same arguments.
  std::string all;
  {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    all.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::vector<std::string> args;
  for (size_t start = 0; start < all.size();) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The fresh process must not inherit this one's descriptors.
  close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  execv(launch_executable().c_str(), argv.data());
  std::fprintf(stderr, "cannot restart the application\n");
}

RuntimeEvents* GtkRuntime::events() const { return impl_->events; }

GtkWidget* GtkRuntime::native_content(const Window& window) {
  auto* impl = dynamic_cast<const GtkWindowImpl*>(&window);
  return impl ? impl->box() : nullptr;
}

GtkWidget* GtkRuntime::native_window(const Window& window) {
  auto* impl = dynamic_cast<const GtkWindowImpl*>(&window);
  return impl ? impl->widget() : nullptr;
}

}  // namespace fw::gtk
