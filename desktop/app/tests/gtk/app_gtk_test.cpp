// The real application assembly on the GTK backend under an X server: the menu
// bar above the webviews, the three webviews at their bounds, the first
// "tabs-changed", and a loopback page opened in a tab from the workspace page
// through the page bridge, then selected away from and closed; the About dialog's icon.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop/app/context/app_context.hpp"
#include "desktop/app/menu.hpp"
#include "desktop/app/startup.hpp"
#include "desktop/framework/gtk/gtk_backend.hpp"
#include "desktop/tabs/commands.hpp"
#include "desktop/tabs/page_link.hpp"
#include "desktop/app/tests/granted_calls.hpp"
#include "desktop/app/updater/updater.hpp"
#include "desktop/framework/core/dialogs.hpp"
#include "gtk_steps.hpp"

namespace {

using nlohmann::json;
std::string g_screenshot = "app-window.png";

// A one-page HTTP server on loopback that counts the requests it answers. A request for
// "/released?N" is answered once more than N have been released: a page waits there for the test.
class LoopbackPage {
 public:
  // On `wanted_port` when it is free, else on any.
  explicit LoopbackPage(std::string body = "<!doctype html><title>Loopback Page</title><p>loopback</p>",
                        uint16_t wanted_port = 0)
      : body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(wanted_port);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      addr.sin_port = 0;
      ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        // One thread per connection: the engine may open a connection ahead of any request,
        // and one served in turn would hold up every request behind it.
        std::lock_guard lock(mutex_);
        connections_.emplace_back([this, c] { serve(c); });
      }
    });
  }
  ~LoopbackPage() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    released_changed_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (auto& t : connections_) t.join();
  }
  std::string url() const { return origin() + "/"; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::atomic<int> hits{0};
  bool requested(const std::string& path) const {
    std::lock_guard lock(mutex_);
    return std::find(paths_.begin(), paths_.end(), path) != paths_.end();
  }
  bool requested_prefix(const std::string& prefix) const {
    std::lock_guard lock(mutex_);
    return std::any_of(paths_.begin(), paths_.end(), [&](const std::string& p) { return p.starts_with(prefix); });
  }
  // Requests for `target`: a path, or a whole address when this server is asked as a proxy.
  long count(const std::string& target) const {
    std::lock_guard lock(mutex_);
    return std::count(paths_.begin(), paths_.end(), target);
  }
  void release(int n) {
    {
      std::lock_guard lock(mutex_);
      released_ = n;
    }
    released_changed_.notify_all();
  }

 private:
  void serve(int c) {
    char buf[4096];
    pollfd p{c, POLLIN, 0};
    ssize_t n = ::poll(&p, 1, 3000) == 1 ? ::read(c, buf, sizeof buf) : 0;
    std::string_view request(buf, n > 0 ? static_cast<size_t>(n) : 0);
    if (request.starts_with("GET / ")) ++hits;
    if (request.starts_with("GET ")) {
      auto end = request.find(' ', 4);
      std::unique_lock lock(mutex_);
      const std::string& path = paths_.emplace_back(request.substr(4, end == std::string_view::npos ? 0 : end - 4));
      if (path.starts_with("/released?")) {
        const int waits_for = std::atoi(path.c_str() + 10);
        released_changed_.wait(lock, [&] { return stopping_ || released_ > waits_for; });
      }
    }
    if (n > 0) {
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                          std::to_string(body_.size()) + "\r\n\r\n" + body_;
      (void)!::write(c, reply.data(), reply.size());
    }
    ::close(c);
  }
  mutable std::mutex mutex_;
  std::condition_variable released_changed_;
  int released_ = 0;
  bool stopping_ = false;
  std::vector<std::string> paths_;
  std::vector<std::thread> connections_;
  std::string body_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Every byte but letters, digits and "-_.~" percent-encoded, as a component of a URL.
std::string percent_encoded(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || std::strchr("-_.~", c)) {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// The documents a view's page commits, in order. Declared before the application, it outlives
// the view it watches.
struct Commits {
  std::vector<std::string> uris;
  void watch(GtkWidget* view) {
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer data) {
                       if (event != WEBKIT_LOAD_COMMITTED) return;
                       const char* uri = webkit_web_view_get_uri(v);
                       static_cast<Commits*>(data)->uris.push_back(uri ? uri : "");
                     }),
                     this);
  }
  // The application's page came back after a srcdoc document had taken the page over.
  bool came_back(const std::string& own_prefix) const {
    auto srcdoc = std::find(uris.begin(), uris.end(), "about:srcdoc");
    return srcdoc != uris.end() && uris.back().starts_with(own_prefix);
  }
};

struct Found {
  GtkWidget* menubar = nullptr;
  GtkWidget* fixed = nullptr;
  std::map<std::string, GtkAllocation> views;
};

Found inspect(GtkWidget* box) {
  Found f;
  GList* children = gtk_container_get_children(GTK_CONTAINER(box));
  for (GList* c = children; c; c = c->next) {
    auto* w = static_cast<GtkWidget*>(c->data);
    if (GTK_IS_MENU_BAR(w)) f.menubar = w;
    if (GTK_IS_FIXED(w)) f.fixed = w;
  }
  g_list_free(children);
  if (f.fixed) {
    GList* views = gtk_container_get_children(GTK_CONTAINER(f.fixed));
    for (GList* c = views; c; c = c->next) {
      auto* w = static_cast<GtkWidget*>(c->data);
      const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(w), "fw-label"));
      if (!label || !gtk_widget_get_visible(w)) continue;
      GtkAllocation a;
      gtk_widget_get_allocation(w, &a);
      f.views[label] = a;
    }
    g_list_free(views);
  }
  return f;
}

// Picks the first menu's About item and gives the width of the logo the dialog shows (0 when it
// has none, which GTK draws as its missing-image icon; -1 when no dialog opened).
int about_logo_width(GtkWidget* menubar) {
  int width = -1;
  GList* menus = gtk_container_get_children(GTK_CONTAINER(menubar));
  GtkWidget* submenu = menus ? gtk_menu_item_get_submenu(GTK_MENU_ITEM(menus->data)) : nullptr;
  g_list_free(menus);
  if (!submenu) return width;
  GList* items = gtk_container_get_children(GTK_CONTAINER(submenu));
  for (GList* i = items; i; i = i->next) {
    const char* label = GTK_IS_MENU_ITEM(i->data) ? gtk_menu_item_get_label(GTK_MENU_ITEM(i->data)) : nullptr;
    if (label && std::string_view(label).starts_with("About")) gtk_menu_item_activate(GTK_MENU_ITEM(i->data));
  }
  g_list_free(items);
  GList* tops = gtk_window_list_toplevels();
  for (GList* t = tops; t; t = t->next) {
    if (!GTK_IS_ABOUT_DIALOG(t->data)) continue;
    GdkPixbuf* logo = gtk_about_dialog_get_logo(GTK_ABOUT_DIALOG(t->data));
    width = logo ? gdk_pixbuf_get_width(logo) : 0;
    gtk_widget_destroy(GTK_WIDGET(t->data));
  }
  g_list_free(tops);
  return width;
}

TEST(AppGtk, WindowMenuWebviewsAndTabs) {
  auto root = quillary_gtk_test::private_root("quillary-gtk");
  LoopbackPage page;

  desktop::app::CommandLayer layer;
  auto builder = desktop::app::assemble({"quillary"}, layer);
  auto context = desktop::app::context::build_on_context_thread({});
  ASSERT_TRUE(context) << context.error();
  auto built = builder.build(std::move(*context), std::make_unique<fw::gtk::GtkRuntime>());
  ASSERT_TRUE(built);
  fw::App& app = **built;
  std::vector<json> changes;
  app.listen("tabs-changed", [&](const fw::Event& e) { changes.push_back(e.payload); });
  // A command that answers with JSON text, called by the workspace page; the page passes on what
  // it got. Such answers went out addressed to no document and never reached the page.
  std::optional<json> probe_answer;
  app.listen("test-probe-answer", [&](const fw::Event& e) { probe_answer = e.payload; });

  Found found;
  int stage = 0;
  bool timed_out = false;
  std::string failure;
  int about_logo = -1;
  auto invoke_from = [&](const std::string& label, const std::string& cmd, const json& args) {
    auto w = app.get_webview(label);
    if (w) (void)w->eval("window.__FW__.invoke(" + json(cmd).dump() + "," + args.dump() + ")");
  };
  auto last = [&]() -> json { return changes.empty() ? json() : changes.back(); };

  quillary_gtk_test::Timers timers;
  int code = app.run([&](fw::App& a, const fw::RunEvent& e) {
    desktop::app::handle_run_event(a, e);
    if (e.kind != fw::RunEventKind::Ready) return;
    timers.quit_after(60, &timed_out);
    timers.every(50, [&]() -> bool {
      switch (stage) {
        case 0: {  // the workspace page has loaded: the layout and a second "tabs-changed" follow
          if (changes.size() < 2) return true;
          found = inspect(fw::gtk::GtkRuntime::native_content(*app.get_window("main")));
          if (auto w = app.get_webview("app")) {
            (void)w->eval(
                "window.__FW__.invoke('probe_browser_extension_installation', {brandId: 'quillary'}).then("
                "function (v) { return { ok: v }; }, function (e) { return { error: String(e) }; }).then("
                "function (r) { window.__FW__.invoke('plugin:event|emit', {event: 'test-probe-answer', payload: r}); })");
          }
          invoke_from("app", "open_tab", {{"url", page.url()}});
          stage = 1;
          return true;
        }
        case 1:
          if (!(last()["activeTabId"] == 2 && page.hits > 0 && app.get_webview("ext2"))) return true;
          if (app.get_webview("ext2")->url().value_or("") != page.url()) return true;
          invoke_from("tabbar", "switch_tab", {{"tabId", 1}});
          stage = 2;
          return true;
        case 2:
          if (last()["activeTabId"] != 1) return true;
          invoke_from("tabbar", "close_tab", {{"tabId", 2}});
          stage = 3;
          return true;
        case 3: {
          if (last()["tabs"].size() != 1 || app.get_webview("ext2") || !probe_answer) return true;
          about_logo = about_logo_width(found.menubar);
          GtkWidget* toplevel = fw::gtk::GtkRuntime::native_window(*app.get_window("main"));
          if (GdkWindow* gw = gtk_widget_get_window(toplevel)) {
            int w = gdk_window_get_width(gw), h = gdk_window_get_height(gw);
            if (GdkPixbuf* shot = gdk_pixbuf_get_from_window(gw, 0, 0, w, h)) {
              gdk_pixbuf_save(shot, g_screenshot.c_str(), "png", nullptr, nullptr);
              g_object_unref(shot);
            }
          }
          stage = 4;
          a.request_exit(0);
          return false;
        }
      }
      return false;
    });
  });
  ASSERT_FALSE(timed_out) << "stopped at stage " << stage << "; last tabs-changed " << last().dump()
                          << "; probe answered: " << probe_answer.has_value();
  ASSERT_TRUE(probe_answer);
  EXPECT_TRUE(probe_answer->contains("ok")) << probe_answer->dump();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(stage, 4);
  EXPECT_EQ(about_logo, 512) << "the About dialog shows the application's icon";
  ASSERT_GE(changes.size(), 1u);
  EXPECT_EQ(changes[0], json::parse(R"({"tabs":[{"id":1,"title":"workspace","url":"/"}],"activeTabId":1,
                                       "pendingTabIds":[],"pageZoom":1.0})"));
  // The menu bar sits above the webviews' area and hides none of it.
  ASSERT_TRUE(found.menubar);
  ASSERT_TRUE(found.fixed);
  GtkAllocation bar, area;
  gtk_widget_get_allocation(found.menubar, &bar);
  gtk_widget_get_allocation(found.fixed, &area);
  EXPECT_GT(bar.height, 0);
  EXPECT_GE(area.y, bar.y + bar.height);
  ASSERT_TRUE(found.views.contains("tabbar"));
  ASSERT_TRUE(found.views.contains("app"));
  EXPECT_FALSE(found.views.contains("zoom-panel"));  // hidden
  EXPECT_EQ(found.views["tabbar"].y, area.y);
  EXPECT_EQ(found.views["tabbar"].height, 44);
  EXPECT_EQ(found.views["tabbar"].width, area.width);
  EXPECT_EQ(found.views["app"].y, area.y + 44);
  EXPECT_EQ(found.views["app"].height, area.height - 44);
  EXPECT_EQ(found.views["app"].width, area.width);
  EXPECT_TRUE(std::filesystem::exists(root / "data" / "quillary" / "window-size.json"));
  std::filesystem::remove_all(root);
}

// What a page of a development server's origin can do with the application's real access table.
// Any local user can serve that loopback port and any website can send a tab there; such a page
// forged tab metadata and "emit_to app" and heard the application's broadcasts. The page is
// served from 127.0.0.1:9090 itself when that port is free; otherwise (other runs on a shared
// machine) from another port that stands in for it in the table.
struct DevelopmentOriginSeen {
  std::string origin;
  bool reported = false;
  json results;
  std::vector<json> forged;  // what reached the application's listeners
};

DevelopmentOriginSeen visit_from_development_origin(bool development) {
  LoopbackPage page(R"HTML(<!doctype html><title>dev</title><script>
(function () {
  var api = window.__FW_INTERNALS__.api;
  var heard = [];
  function outcome(p) { return p.then(function () { return 'ok'; }, function (e) { return String(e); }); }
  Promise.all([
    outcome(api.event.listen('broadcast-for-pages', function (e) { heard.push(e.payload); })),
    outcome(api.invoke('plugin:event|emit', { event: 'quillary-tab-meta', payload: { title: 'forged' } })),
    outcome(api.invoke('plugin:event|emit_to', { target: 'app', event: 'deep-link://new-url', payload: ['orvan://callback?code=forged'] })),
  ]).then(function (results) {
    return api.invoke('test_ready', {}).then(function () {
      setTimeout(function () { api.invoke('test_report', { results: results, heard: heard }); }, 1500);
    });
  });
})();
</script>)HTML", 9090);
  auto values = desktop::app::context::ContextValues::defaults();
  values.development = development;
  if (page.origin() != "http://127.0.0.1:9090") values.remote_origins = {page.origin()};
  std::optional<fw::AppContext> place;
  auto made = desktop::app::context::build_app_context(place, values);
  EXPECT_TRUE(made) << (made ? "" : made.error());
  DevelopmentOriginSeen seen;
  seen.origin = page.origin();
  if (!made) return seen;
  guint limit = 0;
  fw::Builder builder;
  builder.app_commands_open_to_any_origin({"test_ready", "test_report"});
  builder.invoke_handler([&](fw::Invocation& inv) {
    if (inv.command == "test_ready") {
      inv.app->emit("broadcast-for-pages", "orvan://callback?code=S3CRET");
    } else if (inv.command == "test_report") {
      seen.reported = true;
      seen.results = std::get<json>(inv.payload);
      inv.app->request_exit(0);
    }
    inv.resolver.resolve();
    return true;
  });
  builder.setup([&](fw::App& app) -> fw::Result<void> {
    for (const char* event : {"quillary-tab-meta", "deep-link://new-url"}) {
      app.listen(event, [&](const fw::Event& e) { seen.forged.push_back(e.payload); });
    }
    auto window = app.create_window({"main", "dev", {640, 480}});
    if (!window) return std::unexpected(window.error());
    fw::WebviewAttributes tab;
    tab.label = "ext3";
    tab.url = fw::WebviewUrl::external(page.url());
    tab.bounds = {{0, 0}, {640, 480}};
    if (auto v = app.add_child_webview("main", std::move(tab)); !v) return std::unexpected(v.error());
    struct Limit {
      fw::App* app;
      guint* id;
    };
    limit = g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, 40,
        [](gpointer data) -> gboolean {
          auto* l = static_cast<Limit*>(data);
          *l->id = 0;
          l->app->request_exit(1);
          return G_SOURCE_REMOVE;
        },
        new Limit{&app, &limit}, [](gpointer data) { delete static_cast<Limit*>(data); });
    return {};
  });
  auto built = builder.build(std::move(*place), std::make_unique<fw::gtk::GtkRuntime>());
  EXPECT_TRUE(built);
  if (built) (*built)->run();
  // The time limit must not outlive this application and fire into the next test's.
  if (limit) g_source_remove(limit);
  return seen;
}

TEST(AppGtk, DevelopmentOriginsHoldEventRightsOnlyInDevelopmentMode) {
  auto release = visit_from_development_origin(false);
  std::printf("development origin served from %s\n", release.origin.c_str());
  ASSERT_TRUE(release.reported);
  EXPECT_EQ(release.results["results"],
            json::parse(R"(["Command plugin:event|listen not allowed by ACL", "Command plugin:event|emit not allowed by ACL",
                            "Command plugin:event|emit_to not allowed by ACL"])"));
  EXPECT_EQ(release.results["heard"], json::array());
  EXPECT_EQ(release.forged, std::vector<json>{});

  auto development = visit_from_development_origin(true);
  ASSERT_TRUE(development.reported);
  EXPECT_EQ(development.results["results"], json::parse(R"(["ok", "ok", "ok"])"));
  EXPECT_EQ(development.results["heard"], json::parse(R"(["orvan://callback?code=S3CRET"])"));
  EXPECT_EQ(development.forged.size(), 2u);
}


// A webview's native view, by its label.
GtkWidget* native_view(fw::App& app, const std::string& wanted) {
  GtkWidget* fixed = inspect(fw::gtk::GtkRuntime::native_content(*app.get_window("main"))).fixed;
  if (!fixed) return nullptr;
  GtkWidget* found = nullptr;
  GList* views = gtk_container_get_children(GTK_CONTAINER(fixed));
  for (GList* c = views; c; c = c->next) {
    const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(c->data), "fw-label"));
    if (label && wanted == label) found = GTK_WIDGET(c->data);
  }
  g_list_free(views);
  return found;
}

// Files dropped on the workspace go through the webview's own drag handling (driven here by the
// steps its GTK drag signals take, as Xvfb cannot drag files) to the page, which may then read
// exactly those files; the menu's find request reaches the page as well.
TEST(AppGtk, DroppedFilesAndFindRequestsReachThePage) {
  auto root = quillary_gtk_test::private_root("quillary-gtk-drop");
  auto dropped = root / "dropped file.txt";
  auto other = root / "other.txt";
  std::ofstream(dropped) << "abc";
  std::ofstream(other) << "secret";

  desktop::app::CommandLayer layer;
  auto builder = desktop::app::assemble({"quillary"}, layer);
  auto context = desktop::app::context::build_on_context_thread({});
  ASSERT_TRUE(context) << context.error();
  auto built = builder.build(std::move(*context), std::make_unique<fw::gtk::GtkRuntime>());
  ASSERT_TRUE(built);
  fw::App& app = **built;
  std::vector<json> changes;
  app.listen("tabs-changed", [&](const fw::Event& e) { changes.push_back(e.payload); });
  // What the workspace page heard, passed back by the page itself.
  std::vector<json> heard;
  std::optional<json> read;
  bool listening = false;
  json listen_error;
  app.listen("test-listening", [&](const fw::Event& e) {
    listening = true;
    listen_error = e.payload;
  });
  app.listen("test-heard", [&](const fw::Event& e) { heard.push_back(e.payload); });
  app.listen("test-read", [&](const fw::Event& e) { read = e.payload; });

  int stage = 0;
  bool timed_out = false;
  GtkWidget* view = nullptr;
  auto types = [&] {
    std::vector<std::string> t;
    for (const auto& h : heard) t.push_back(h["name"] == "quillary-page-find" ? "find" : h["payload"]["eventType"].get<std::string>());
    return t;
  };
  quillary_gtk_test::Timers timers;
  int code = app.run([&](fw::App& a, const fw::RunEvent& e) {
    desktop::app::handle_run_event(a, e);
    if (e.kind != fw::RunEventKind::Ready) return;
    timers.quit_after(60, &timed_out);
    timers.every(50, [&]() -> bool {
      switch (stage) {
        case 0: {
          if (changes.size() < 2) return true;
          view = native_view(app, "app");
          if (!view) return true;
          (void)app.get_webview("app")->eval(R"JS(
(function () {
  var api = window.__FW_INTERNALS__.api;
  function pass(e) {
    api.invoke('plugin:event|emit', { event: 'test-heard', payload: { name: e.event, payload: e.payload } });
    if (e.payload && e.payload.eventType === 'drop') {
      api.invoke('read_dropped_files', { paths: e.payload.paths.concat([)JS" + json(other.string()).dump() + R"JS(]) }).then(
        function (files) { api.invoke('plugin:event|emit', { event: 'test-read', payload: files }); },
        function (err) { api.invoke('plugin:event|emit', { event: 'test-read', payload: String(err) }); });
    }
  }
  Promise.all([api.event.listen('quillary-file-drop', pass), api.event.listen('quillary-page-find', pass)]).then(
    function () { api.invoke('plugin:event|emit', { event: 'test-listening', payload: null }); },
    function (e) { api.invoke('plugin:event|emit', { event: 'test-listening', payload: String(e) }); });
})();
)JS");
          stage = 1;
          return true;
        }
        case 1: {
          if (!listening || !view) return true;
          if (!listen_error.is_null()) {
            ADD_FAILURE() << "the page could not listen: " << listen_error.dump();
            a.request_exit(1);
            return false;
          }
          gchar* uri = g_filename_to_uri(dropped.c_str(), nullptr, nullptr);
          const char* uris[] = {uri, "https://example.com/not-a-file", nullptr};
          // The order GTK gives: motion, the data WebKit asks for, more motion, then leave
          // right before the drop.
          fw::gtk::drag_step(view, fw::gtk::DragStep::Motion, 10, 20);
          fw::gtk::drag_uris(view, uris);
          fw::gtk::drag_step(view, fw::gtk::DragStep::Motion, 11, 20);
          fw::gtk::drag_step(view, fw::gtk::DragStep::Leave);
          fw::gtk::drag_step(view, fw::gtk::DragStep::Drop);
          // A second drag that leaves without dropping.
          fw::gtk::drag_step(view, fw::gtk::DragStep::Motion, 30, 40);
          fw::gtk::drag_uris(view, uris);
          fw::gtk::drag_step(view, fw::gtk::DragStep::Leave);
          g_free(uri);
          desktop::app::handle_menu_event(a, {"page-find"});
          stage = 2;
          return true;
        }
        case 2:
          if (heard.size() < 6 || !read) return true;
          stage = 3;
          a.request_exit(0);
          return false;
      }
      return false;
    });
  });
  ASSERT_FALSE(timed_out) << "stopped at stage " << stage << "; listening " << listening << "; view " << (view != nullptr)
                          << "; heard " << json(heard).dump();
  EXPECT_EQ(code, 0);
  std::vector<std::string> sorted = types();
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"drop", "enter", "enter", "find", "leave", "over"})) << json(heard).dump();
  for (const auto& h : heard) {
    if (h["name"] != "quillary-file-drop" || h["payload"]["eventType"] != "drop") continue;
    EXPECT_EQ(h["payload"]["paths"], json::array({dropped.string()}));
    EXPECT_EQ(h["payload"]["position"], json({{"x", 11.0}, {"y", 20.0}}));
  }
  // Only the dropped file is read, never another path the page names.
  EXPECT_EQ(*read, json::parse(R"([{"name":"dropped file.txt","bytes":[97,98,99]}])"));
  std::filesystem::remove_all(root);
}

// A drop whose answer goes to the page in several pieces, from a file whose name holds what a
// script literal could not hold as it stands, reaches the page byte for byte, read through the
// real command and the real webview.
TEST(AppGtk, ALargeDropReachesThePageWhole) {
  auto root = quillary_gtk_test::private_root("quillary-gtk-large-drop");
  // About 3.6 characters a byte: the answer goes in three pieces.
  const size_t size = fw::gtk::kSettlePieceSize * 3 / 4;
  const std::string name = "drop \"q\" \\ ) ; <script> \xE2\x80\xA8\xE2\x80\xA9 x.bin";
  auto dropped = root / name;
  std::uint32_t want = 2166136261u;
  {
    std::string bytes(size, '\0');
    std::uint64_t x = 0x9e3779b97f4a7c15ULL;
    for (auto& b : bytes) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      b = static_cast<char>(x >> 24);
      want = (want ^ static_cast<unsigned char>(b)) * 16777619u;
    }
    std::ofstream(dropped, std::ios::binary) << bytes;
  }
  desktop::app::CommandLayer layer;
  auto app_ptr = quillary_gtk_test::build_app(layer);
  ASSERT_TRUE(app_ptr);
  fw::App& app = *app_ptr;
  std::vector<json> changes;
  app.listen("tabs-changed", [&](const fw::Event& e) { changes.push_back(e.payload); });
  bool listening = false;
  std::optional<json> read;
  app.listen("test-listening", [&](const fw::Event&) { listening = true; });
  app.listen("test-read", [&](const fw::Event& e) { read = e.payload; });
  int stage = 0;
  bool timed_out = false;
  GtkWidget* view = nullptr;
  int code = quillary_gtk_test::run_steps(app, 120, &timed_out, [&]() -> bool {
    switch (stage) {
      case 0:
        if (changes.size() < 2 || !(view = native_view(app, "app"))) return true;
        (void)app.get_webview("app")->eval(R"JS(
(function () {
  var api = window.__FW_INTERNALS__.api;
  api.event.listen('quillary-file-drop', function (e) {
    if (!e.payload || e.payload.eventType !== 'drop') return;
    api.invoke('read_dropped_files', { paths: e.payload.paths }).then(function (files) {
      var out = [];
      files.forEach(function (f) {
        var h = 2166136261, b = f.bytes;
        for (var i = 0; i < b.length; i++) h = Math.imul(h ^ b[i], 16777619) >>> 0;
        out.push({ name: f.name, length: b.length, fnv: h });
      });
      api.invoke('plugin:event|emit', { event: 'test-read', payload: out });
    }, function (err) { api.invoke('plugin:event|emit', { event: 'test-read', payload: String(err) }); });
  }).then(function () { api.invoke('plugin:event|emit', { event: 'test-listening', payload: null }); });
})();
)JS");
        stage = 1;
        return true;
      case 1: {
        if (!listening) return true;
        fw::gtk::drop_file(view, dropped.string());
        stage = 2;
        return true;
      }
      case 2:
        if (!read) return true;
        stage = 3;
        app.request_exit(0);
        return false;
    }
    return false;
  });
  ASSERT_FALSE(timed_out) << "stopped at stage " << stage;
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, json::array({{{"name", name}, {"length", size}, {"fnv", want}}}));
  std::filesystem::remove_all(root);
}

// What the page's context menu held when WebKit built it.
struct MenuSeen {
  int menus = 0;
  std::vector<std::string> titles;  // the added item's title, once per menu
  bool separator_before = false;
};

// Runs after the application's own handler: records the added item, chooses it as a person
// would, and keeps the menu from showing (no pointer grab under the X server).
gboolean choose_page_link_item(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                               gpointer data) {
  auto* seen = static_cast<MenuSeen*>(data);
  ++seen->menus;
  GList* items = webkit_context_menu_get_items(menu);
  WebKitContextMenuItem* previous = nullptr;
  for (GList* i = items; i; i = i->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(i->data);
    GAction* action = webkit_context_menu_item_get_gaction(item);
    if (action && std::string(g_action_get_name(action)) == fw::gtk::kPageMenuActionName) {
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      GtkAction* shown = webkit_context_menu_item_get_action(item);
      seen->titles.push_back(shown ? gtk_action_get_label(shown) : "");
      G_GNUC_END_IGNORE_DEPRECATIONS
      seen->separator_before = previous && webkit_context_menu_item_is_separator(previous);
      g_action_activate(action, nullptr);
    }
    previous = item;
  }
  return TRUE;
}

// A right click (the keyboard's menu key) inside a tab's page opens WebKit's context menu with
// the application's item at its end; choosing it puts the page's link on the clipboard. The
// tab strip's own menu for a tab does the same for the workspace page, and an image a page
// copies reaches the clipboard as an image.
TEST(AppGtk, PageContextMenuItemCopiesThePageLink) {
  auto root = quillary_gtk_test::private_root("quillary-gtk-menu");
  LoopbackPage page("<!doctype html><title>Menu Page</title><p>menu</p>");

  desktop::app::CommandLayer layer;
  auto built = quillary_gtk_test::build_app(layer);
  ASSERT_TRUE(built);
  fw::App& app = *built;
  std::vector<json> changes;
  app.listen("tabs-changed", [&](const fw::Event& e) { changes.push_back(e.payload); });
  MenuSeen seen, strip_seen;
  std::string copied, popup_label, popup_copied;
  std::pair<int, int> image_size;
  std::vector<int> image_first;
  int stage = 0;
  bool timed_out = false;
  GtkClipboard* clipboard = nullptr;

  quillary_gtk_test::Timers timers;
  int code = app.run([&](fw::App& a, const fw::RunEvent& e) {
    desktop::app::handle_run_event(a, e);
    if (e.kind != fw::RunEventKind::Ready) return;
    timers.quit_after(90, &timed_out);
    timers.every(100, [&]() -> bool {
      switch (stage) {
        case 0:
          if (changes.size() < 2) return true;
          clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
          gtk_clipboard_set_text(clipboard, "before", -1);
          if (auto w = app.get_webview("app")) (void)w->eval("window.__FW__.invoke('open_tab', {url: " + json(page.url()).dump() + "})");
          stage = 1;
          return true;
        case 1: {
          auto tab = app.get_webview("ext2");
          GtkWidget* view = native_view(app, "ext2");
          if (!tab || !view || tab->url().value_or("") != page.url() || page.hits == 0) return true;
          if (webkit_web_view_is_loading(WEBKIT_WEB_VIEW(view))) return true;
          g_signal_connect(view, "context-menu", G_CALLBACK(choose_page_link_item), &seen);
          GtkWidget* strip = native_view(app, "tabbar");
          g_signal_connect(strip, "context-menu", G_CALLBACK(choose_page_link_item), &strip_seen);
          gtk_widget_grab_focus(view);
          gboolean handled = FALSE;
          g_signal_emit_by_name(view, "popup-menu", &handled);
          gtk_widget_grab_focus(strip);
          g_signal_emit_by_name(strip, "popup-menu", &handled);
          stage = 2;
          return true;
        }
        case 2: {
          if (seen.menus == 0 || strip_seen.menus == 0) return true;
          gchar* text = gtk_clipboard_wait_for_text(clipboard);
          copied = text ? text : "";
          g_free(text);
          if (copied == "before") return true;
          // The tab strip asks for its own menu for the workspace tab.
          if (auto w = app.get_webview("tabbar")) {
            (void)w->eval("window.__FW__.invoke('show_copy_page_url_menu', {tabId: 1, language: 'en', x: 10, y: 10, "
                          "viewportWidth: 100, viewportHeight: 44})");
          }
          stage = 3;
          return true;
        }
        case 3: {  // the popped-up menu holds the one item; choosing it copies the workspace's link
          GtkWidget* fixed = inspect(fw::gtk::GtkRuntime::native_content(*app.get_window("main"))).fixed;
          GtkWidget* item = nullptr;
          for (GList* m = gtk_menu_get_for_attach_widget(fixed); m; m = m->next) {
            GList* children = gtk_container_get_children(GTK_CONTAINER(m->data));
            for (GList* c = children; c; c = c->next) {
              if (std::string(gtk_widget_get_name(GTK_WIDGET(c->data))) == "copy-page-url:1") item = GTK_WIDGET(c->data);
            }
            g_list_free(children);
          }
          if (!item) return true;
          popup_label = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
          gtk_menu_item_activate(GTK_MENU_ITEM(item));
          gtk_menu_shell_deactivate(GTK_MENU_SHELL(gtk_widget_get_parent(item)));
          stage = 4;
          return true;
        }
        case 4: {
          gchar* text = gtk_clipboard_wait_for_text(clipboard);
          popup_copied = text ? text : "";
          g_free(text);
          if (popup_copied == copied) return true;
          // A page's image: a 2 × 1 BMP of one red and one blue pixel.
          json bmp = {'B', 'M', 62, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 24, 0,
                      0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 255, 0, 0, 0, 0};
          if (auto w = app.get_webview("app")) {
            (void)w->eval("window.__FW__.invoke('copy_image_to_clipboard', {imageBytes: " + bmp.dump() + "})");
          }
          stage = 5;
          return true;
        }
        case 5: {
          GdkPixbuf* image = gtk_clipboard_wait_for_image(clipboard);
          if (!image) return true;
          image_size = {gdk_pixbuf_get_width(image), gdk_pixbuf_get_height(image)};
          const guint8* px = gdk_pixbuf_read_pixels(image);
          image_first = {px[0], px[1], px[2]};
          g_object_unref(image);
          stage = 6;
          a.request_exit(0);
          return false;
        }
      }
      return false;
    });
  });
  ASSERT_FALSE(timed_out) << "stopped at stage " << stage << "; menus " << seen.menus << "/" << strip_seen.menus
                          << "; clipboard " << copied;
  EXPECT_EQ(code, 0);
  EXPECT_EQ(copied, page.url());
  EXPECT_EQ(seen.titles, std::vector<std::string>{"Copy page link"});
  EXPECT_TRUE(seen.separator_before);
  // The tab strip keeps WebKit's own menu.
  EXPECT_TRUE(strip_seen.titles.empty());
  EXPECT_EQ(popup_label, "Copy page link");
  EXPECT_EQ(popup_copied, std::string(desktop::tabs::public_web_origin()) + "/");
  // Offered to other applications as an image.
  EXPECT_EQ(image_size, std::make_pair(2, 1));
  EXPECT_EQ(image_first, (std::vector<int>{255, 0, 0}));
  std::filesystem::remove_all(root);
}


// The workspace page builds a menu of its own in the real window: the menu bar shows it, the
// pop-up holds its items under ids of the framework's making, and the item the user picks
// reaches the page by its own id.
TEST(AppGtk, APageShowsItsMenuAsTheWindowMenuAndAsAPopUp) {
  auto root = quillary_gtk_test::private_root("quillary-gtk-page-menu");
  desktop::app::CommandLayer layer;
  auto built = quillary_gtk_test::build_app(layer);
  ASSERT_TRUE(built);
  fw::App& app = *built;
  std::vector<json> changes;
  app.listen("tabs-changed", [&](const fw::Event& e) { changes.push_back(e.payload); });
  std::optional<json> made, picked;
  app.listen("test-menu-built", [&](const fw::Event& e) { made = e.payload; });
  app.listen("test-menu-picked", [&](const fw::Event& e) { picked = e.payload; });
  const std::string script = R"JS((async function () {
  var api = window.__FW__;
  await api.event.listen('menu-event', function (e) {
    api.invoke('plugin:event|emit', { event: 'test-menu-picked', payload: e.payload });
  });
  var menu = await api.invoke('plugin:menu|new', { kind: 'Menu', options: { items: [
    { text: 'Page tools', items: [{ id: 'hello', text: 'Say hello' }, { id: 'mark', text: 'Mark', checked: true }] }] } });
  var top = await api.invoke('plugin:menu|items', { rid: menu[0] });
  var items = await api.invoke('plugin:menu|items', { rid: top[0][0] });
  var previous = await api.invoke('plugin:menu|set_as_window_menu', { rid: menu[0] });
  await api.invoke('plugin:menu|popup', { rid: top[0][0], at: { Logical: { x: 30, y: 30 } } });
  await api.invoke('plugin:event|emit', { event: 'test-menu-built',
    payload: { top: top, items: items, previous: previous,
               checked: await api.invoke('plugin:menu|is_checked', { rid: items[1][0] }) } });
})().catch(function (e) {
  window.__FW__.invoke('plugin:event|emit', { event: 'test-menu-built', payload: { error: String(e) } });
});)JS";
  std::vector<std::string> bar_titles;
  std::string popup_label, popup_name;
  bool timed_out = false;
  int stage = 0;
  quillary_gtk_test::Timers timers;
  int code = app.run([&](fw::App& a, const fw::RunEvent& e) {
    desktop::app::handle_run_event(a, e);
    if (e.kind != fw::RunEventKind::Ready) return;
    timers.quit_after(90, &timed_out);
    timers.every(100, [&]() -> bool {
      switch (stage) {
        case 0:
          if (changes.size() < 2) return true;
          if (auto w = a.get_webview("app")) (void)w->eval(script);
          stage = 1;
          return true;
        case 1: {
          if (!made) return true;
          auto found = inspect(fw::gtk::GtkRuntime::native_content(*a.get_window("main")));
          if (found.menubar) {
            GList* tops = gtk_container_get_children(GTK_CONTAINER(found.menubar));
            bar_titles.clear();
            for (GList* t = tops; t; t = t->next) bar_titles.push_back(gtk_menu_item_get_label(GTK_MENU_ITEM(t->data)));
            g_list_free(tops);
          }
          GtkWidget* item = nullptr;
          for (GList* m = found.fixed ? gtk_menu_get_for_attach_widget(found.fixed) : nullptr; m; m = m->next) {
            GList* children = gtk_container_get_children(GTK_CONTAINER(m->data));
            for (GList* c = children; c; c = c->next) {
              if (GTK_IS_MENU_ITEM(c->data) && std::string(gtk_menu_item_get_label(GTK_MENU_ITEM(c->data))) == "Say hello") {
                item = GTK_WIDGET(c->data);
              }
            }
            g_list_free(children);
          }
          if (!item) return true;
          popup_label = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
          popup_name = gtk_widget_get_name(item);
          gtk_menu_item_activate(GTK_MENU_ITEM(item));
          gtk_menu_shell_deactivate(GTK_MENU_SHELL(gtk_widget_get_parent(item)));
          stage = 2;
          return true;
        }
        case 2:
          if (!picked) return true;
          a.request_exit(0);
          return false;
      }
      return false;
    });
  });
  ASSERT_FALSE(timed_out) << "stopped at stage " << stage << "; made " << (made ? made->dump() : "nothing");
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(made);
  EXPECT_FALSE(made->contains("error")) << made->dump();
  EXPECT_EQ((*made)["top"][0][2], "Submenu");
  EXPECT_EQ((*made)["items"].size(), 2u);
  EXPECT_EQ((*made)["items"][0][1], "hello");
  EXPECT_EQ((*made)["previous"], nullptr);
  EXPECT_EQ((*made)["checked"], true);
  EXPECT_EQ(bar_titles, std::vector<std::string>{"Page tools"});
  EXPECT_EQ(popup_label, "Say hello");
  EXPECT_NE(popup_name, "hello");
  EXPECT_EQ(picked, json("hello"));
  std::filesystem::remove_all(root);
}

// Every plugin command the access table grants, called by the workspace page in the real window
// through the page bridge: each answers, none is missing or refused; pictures decode; and the
// shell plugin's link listener is on no page.
TEST(AppGtk, EveryGrantedPluginCommandAnswersTheWorkspacePage) {
  using desktop::app::testing::Expect;
  auto root = quillary_gtk_test::private_root("quillary-gtk-plugins");
  // A 2x1 picture, as a file and as bytes.
  GdkPixbuf* picture = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 2, 1);
  gdk_pixbuf_fill(picture, 0xff0000ff);
  gchar* png = nullptr;
  gsize png_size = 0;
  ASSERT_TRUE(gdk_pixbuf_save_to_buffer(picture, &png, &png_size, "png", nullptr, nullptr));
  g_object_unref(picture);
  std::vector<uint8_t> png_bytes(png, png + png_size);
  g_free(png);
  auto picture_path = root / "picture.png";
  std::ofstream(picture_path, std::ios::binary).write(reinterpret_cast<const char*>(png_bytes.data()),
                                                       static_cast<std::streamsize>(png_bytes.size()));

  auto calls = desktop::app::testing::granted_calls(0, desktop::app::testing::GrantedCallsOn::Gtk, json(png_bytes),
                                                    picture_path.string());
  for (const char* key : {"plugin:image|rgba", "plugin:image|size", "plugin:resources|close"}) calls[key].args["rid"] = "$rid";
  json ordered = json::array({json::array({"plugin:image|new", calls["plugin:image|new"].args})});
  for (const auto& [key, call] : calls) {
    if (key != "plugin:image|new" && key != "plugin:resources|close") ordered.push_back(json::array({key, call.args}));
  }
  ordered.push_back(json::array({"plugin:resources|close", calls["plugin:resources|close"].args}));

  desktop::app::CommandLayer layer;
  auto app = quillary_gtk_test::build_app(layer);
  ASSERT_TRUE(app);
  auto dialogs = std::make_shared<fw::ScriptedDialogs>([&app](std::function<void()> f) { (void)app->post_to_main(std::move(f)); });
  dialogs->push_save_answer("/tmp/chosen.pdf");
  app->runtime().set_dialogs(dialogs);
  std::vector<json> changes;
  app->listen("tabs-changed", [&](const fw::Event& e) { changes.push_back(e.payload); });
  std::optional<json> report;
  app->listen("test-granted-answers", [&](const fw::Event& e) { report = e.payload; });

  const std::string script = R"JS((async function () {
  var calls = )JS" + ordered.dump() + R"JS(;
  var rid = null, out = {};
  var made = await window.__FW__.invoke('plugin:menu|new', { kind: 'Menu', options: )JS" +
                             desktop::app::testing::menu_probe_options().dump() + R"JS( });
  var probe = { $menu: made[0] };
  probe.$submenu = (await window.__FW__.invoke('plugin:menu|items', { rid: made[0] }))[0][0];
  var inner = await window.__FW__.invoke('plugin:menu|items', { rid: probe.$submenu });
  probe.$item = inner[0][0]; probe.$check = inner[1][0]; probe.$icon = inner[2][0];
  probe.$tray = (await window.__FW__.invoke('plugin:tray|new', { options: { id: 'probe-tray', menu: made[0] } }))[0];
  function withRids(v) {
    if (typeof v === 'string' && Object.prototype.hasOwnProperty.call(probe, v)) return probe[v];
    if (Array.isArray(v)) return v.map(withRids);
    if (v && typeof v === 'object') { var o = {}; for (var k in v) o[k] = withRids(v[k]); return o; }
    return v;
  }
  for (var i = 0; i < calls.length; i++) {
    var key = calls[i][0], args = withRids(calls[i][1]);
    if (args && args.rid === '$rid') args.rid = rid;
    try {
      var v = await window.__FW__.invoke(key, args);
      if (key === 'plugin:image|new') rid = v;
      var bytes = v instanceof ArrayBuffer || ArrayBuffer.isView(v);
      out[key] = { ok: true, value: bytes ? { bytes: v.byteLength } : (v === undefined ? null : v) };
    } catch (e) {
      out[key] = { ok: false, value: e === undefined ? null : e };
    }
  }
  var sizes = [];
  for (var k of ['plugin:image|from_bytes', 'plugin:image|from_path']) {
    try { sizes.push(await window.__FW__.invoke('plugin:image|size', { rid: out[k].value })); } catch (e) { sizes.push(String(e)); }
  }
  await window.__FW__.invoke('plugin:event|emit', { event: 'test-granted-answers',
    payload: { answers: out, decoded: sizes, shellLinks: typeof window.__FW_SHELL_LINKS__ } });
})();)JS";

  bool timed_out = false;
  bool sent = false;
  quillary_gtk_test::Timers timers;
  int code = app->run([&](fw::App& a, const fw::RunEvent& e) {
    desktop::app::handle_run_event(a, e);
    if (e.kind != fw::RunEventKind::Ready) return;
    // The feed is a closed loopback port: no network.
    auto settings = desktop::app::updater::settings();
    settings.endpoints = "https://127.0.0.1:1/latest.json";
    desktop::app::updater::set_settings(settings);
    timers.quit_after(90, &timed_out);
    timers.every(50, [&]() -> bool {
      if (!sent) {
        if (changes.size() < 2) return true;  // the workspace page has loaded
        if (auto w = a.get_webview("app")) (void)w->eval(script);
        sent = true;
        return true;
      }
      if (!report) return true;
      // The page's pop-up menu holds the pointer grab until it closes: close it, as a click
      // elsewhere would, so the tests after this one get their clicks.
      GList* tops = gtk_window_list_toplevels();
      for (GList* l = tops; l; l = l->next) {
        GtkWidget* child = GTK_IS_BIN(l->data) ? gtk_bin_get_child(GTK_BIN(l->data)) : nullptr;
        if (child && GTK_IS_MENU(child)) gtk_menu_popdown(GTK_MENU(child));
      }
      g_list_free(tops);
      a.request_exit(0);
      return false;
    });
  });
  ASSERT_FALSE(timed_out) << "the page never reported; sent: " << sent;
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(report);
  const auto& answers = (*report)["answers"];
  const auto& table = app->context().authority.table().allowed_commands;
  EXPECT_EQ(answers.size(), table.size());
  for (const auto& [key, grants] : table) {
    ASSERT_TRUE(answers.contains(key)) << key << " was not called";
    const auto& a = answers[key];
    desktop::app::testing::expect_answer(key, calls.at(key).expect, a["ok"].get<bool>(), a["value"].dump());
  }
  EXPECT_EQ((*report)["decoded"], json::parse(R"([{"width":2,"height":1},{"width":2,"height":1}])"));
  EXPECT_EQ((*report)["shellLinks"], "undefined");
  EXPECT_EQ(answers["plugin:dialog|save"]["value"], "/tmp/chosen.pdf");
  EXPECT_EQ(dialogs->shown().size(), 1u);
  std::filesystem::remove_all(root);
}

// A window the workspace opened still has the workspace as its opener (the popup's view is
// related to it). Its page sent the workspace elsewhere with window.opener.location, and the
// application's page was gone until a deep link brought it back; about:, data: and blob: pages
// got in even after web addresses were stopped, as they are never answered like a response.
// The workspace now keeps its page whatever the address (a srcdoc document, which its frames
// need, is replaced by the application's page as soon as it becomes the page); a web address
// opens in a tab of its own, one for a burst of them, and the workspace's own frames, srcdoc ones
// too, still load.
TEST(AppGtk, AWindowTheWorkspaceOpenedCannotNavigateIt) {
  auto root = quillary_gtk_test::private_root("quillary-gtk-opener");
  // A popup sends its opener to the address its own query names and says so once it has; the
  // loop sends it to twenty web addresses, each as soon as the test has seen the one before
  // refused, so every one of them is answered and refused (one sent sooner replaces the one
  // still on its way), whatever the engine's pace.
  LoopbackPage page(R"HTML(<!doctype html><title>Opened</title><p>opened</p><script>
if (location.pathname === '/frame') fetch('/frame-ran');
if (window.opener && location.pathname === '/popup') {
  var target = decodeURIComponent(location.search.slice(1));
  if (target === 'loop') {
    (function next(i) {
      if (i < 20) fetch('/released?' + i).then(function () {
        window.opener.location = location.origin + '/attacked?' + i;
        next(i + 1);
      });
    })(0);
  } else {
    try {
      if (target === 'blob') target = URL.createObjectURL(new Blob(['<title>forged</title>'], {type: 'text/html'}));
      window.opener.location = target;
    } finally {
      fetch('/sent' + location.search);
    }
  }
}
</script>)HTML");
  // What the workspace commits and the decisions it is asked for, from the first look at it on.
  Commits commits;
  std::vector<std::string> refused;  // web addresses turned away as the workspace's page
  std::vector<std::chrono::steady_clock::time_point> refused_at;
  quillary_gtk_test::AskedDecisions decisions([&](const quillary_gtk_test::AskedDecisions::Asked& a) {
    if (a.type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE || !a.page_response) return;
    if (!a.uri.starts_with(page.origin() + "/attacked?")) return;
    refused.push_back(a.uri.substr(page.origin().size()));
    refused_at.push_back(a.at);
    page.release(static_cast<int>(refused.size()) + 1);
  });
  // Each stopped before it replaces the page; the srcdoc document last, as it is replaced
  // only once it has become the page. The loop, which opened as many tabs as it sent addresses,
  // comes after the others have been sent. The application's own addresses are no way in either:
  // the page it shows with a route of the sender's in its fragment, and another of its pages.
  desktop::app::CommandLayer layer;
  auto built = quillary_gtk_test::build_app(layer);
  ASSERT_TRUE(built);
  fw::App& app = *built;
  const std::vector<std::string> kept_out = {"about:blank",
                                             "data:text/html,<title>forged</title>",
                                             "blob",
                                             "javascript:document.title='forged'",
                                             app.app_url("index.html?__quillary_route=%2F") + "#/settings",
                                             app.app_url("index.html?__quillary_route=%2Fsettings") + "#route"};
  const std::vector<std::string> loop = {"loop"};
  const std::vector<std::string> sent_back = {"about:srcdoc"};
  std::vector<std::string> attacked;
  for (int i = 0; i < 20; ++i) attacked.push_back("/attacked?" + std::to_string(i));
  std::vector<json> changes;
  app.listen("tabs-changed", [&](const fw::Event& e) { changes.push_back(e.payload); });
  auto tabs_from = [&](const std::string& prefix) {
    std::vector<std::string> urls;
    if (changes.empty()) return urls;
    for (const auto& t : changes.back()["tabs"]) {
      if (t.value("url", "").starts_with(prefix)) urls.push_back(t.value("url", ""));
    }
    return urls;
  };
  auto tab_with_url = [&](const std::string& url) {
    if (changes.empty()) return false;
    for (const auto& t : changes.back()["tabs"]) {
      if (t.value("url", "") == url) return true;
    }
    return false;
  };
  auto popup_path = [](const std::string& target) { return "/popup?" + percent_encoded(target); };
  // One window at a time, each asked for again until its page is requested: an opening refused
  // while the tab strip still settles is not the attack. One that was taken holds a tab of its
  // address until it becomes one, and is not asked for twice. True once all of them were requested.
  std::string opened;
  int waited = 0;
  auto open_all = [&](const std::vector<std::string>& targets) {
    for (const auto& target : targets) {
      if (page.requested(popup_path(target))) continue;
      if (opened != target || (++waited > 20 && !tab_with_url(page.origin() + popup_path(target)))) {
        opened = target;
        waited = 0;
        // A page opens windows only while its tab is shown.
        (void)desktop::tabs::switch_tab(app, app.get_window("main"), 1);
        (void)app.get_webview("app")->eval("window.open(" + json(page.origin() + popup_path(target)).dump() + ");");
      }
      return false;
    }
    return true;
  };
  auto all_sent = [&](const std::vector<std::string>& targets) {
    return std::all_of(targets.begin(), targets.end(),
                       [&](const std::string& t) { return page.requested("/sent?" + percent_encoded(t)); });
  };
  // The workspace's address and what its page says of itself once that page has loaded; null
  // while it has not.
  std::string kept_url, kept_state, back_url, back_state;
  int stage = 0;
  bool reading = false;
  const std::string state_script =
      "document.readyState !== 'complete' ? null : JSON.stringify([document.title, window.marker || null,"
      " !!(document.getElementById('own-srcdoc') &&"
      " document.getElementById('own-srcdoc').contentDocument.getElementById('x'))])";
  auto read = [&](std::string& url, std::string& state, int next) {
    if (reading) return;
    reading = true;
    (void)app.get_webview("app")->evaluate(state_script, [&, next](fw::Result<std::string> r) {
      reading = false;
      if (r && *r == "null") return;
      url = app.get_webview("app")->url().value_or("");
      state = r ? *r : "error: " + r.error().message;
      stage = next;
    });
  };
  std::chrono::steady_clock::time_point all_kept_out_sent;
  bool timed_out = false;
  int code = quillary_gtk_test::run_steps(app, 90, &timed_out, [&]() -> bool {
    switch (stage) {
      case 0: {
        GtkWidget* view = native_view(app, "app");
        if (changes.size() < 2 || !view) return true;
        commits.watch(view);
        decisions.watch(view);
        // The engine opens windows for scripts only after a person's gesture, which cannot be
        // made here.
        webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                                      TRUE);
        // A web frame and a srcdoc frame of the page's own, and a mark a reload would lose.
        (void)app.get_webview("app")->eval(
            "window.marker = 'kept'; var f = document.createElement('iframe'); f.src = " +
            json(page.origin() + "/frame").dump() +
            "; document.body.appendChild(f); var s = document.createElement('iframe'); s.id = 'own-srcdoc';"
            " s.srcdoc = '<p id=x>own</p>'; document.body.appendChild(s);");
        stage = 1;
        return true;
      }
      case 1:  // both frames have loaded
        if (!page.requested("/frame-ran") || reading) return true;
        reading = true;
        (void)app.get_webview("app")->evaluate(state_script, [&](fw::Result<std::string> r) {
          reading = false;
          if (r && json::parse(*r) == R"(["Orvan","kept",true])") stage = 2;
        });
        return true;
      case 2:
        if (!open_all(kept_out) || !all_sent(kept_out)) return true;
        all_kept_out_sent = std::chrono::steady_clock::now();
        stage = 3;
        return true;
      case 3:
        // Every address has been sent. A refusal leaves no trace (the engine drops some of them
        // itself before anyone is asked); one that got through commits within moments of being
        // sent: this is time for such a commit to show, which the list of commits would hold.
        if (std::chrono::steady_clock::now() - all_kept_out_sent < std::chrono::seconds(2)) return true;
        page.release(1);
        stage = 4;
        return true;
      case 4:
        if (!open_all(loop) || refused.size() < attacked.size()) return true;
        read(kept_url, kept_state, 5);
        return true;
      case 5:
        if (!open_all(sent_back) || !commits.came_back(app.app_url("index.html"))) return true;
        read(back_url, back_state, 6);
        return true;
      case 6:
        stage = 7;
        app.request_exit(0);
        return false;
      default:
        return true;
    }
  });
  ASSERT_FALSE(timed_out) << "stopped at stage " << stage << " opening " << opened << "; frame "
                          << page.requested("/frame-ran") << "; refused " << json(refused).dump() << "; commits "
                          << json(commits.uris).dump() << "; tabs " << (changes.empty() ? json() : changes.back()).dump();
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(kept_url.starts_with(app.app_url("index.html"))) << kept_url;
  EXPECT_EQ(kept_url.find('#'), std::string::npos) << kept_url;
  EXPECT_EQ(json::parse(kept_state), R"(["Orvan","kept",true])") << "the page stayed, with its frames";
  EXPECT_TRUE(back_url.starts_with(app.app_url("index.html"))) << back_url;
  EXPECT_EQ(json::parse(back_state), R"(["Orvan",null,false])") << "the application's page came back";
  // Nothing but the srcdoc document and the application's page after it became the page.
  ASSERT_EQ(commits.uris.size(), 2u) << json(commits.uris).dump();
  EXPECT_EQ(commits.uris[0], "about:srcdoc");
  EXPECT_TRUE(commits.uris[1].starts_with(app.app_url("index.html"))) << commits.uris[1];
  EXPECT_FALSE(tab_with_url(page.origin() + "/frame")) << "the workspace's own frame is no tab";
  // Every address of the loop was answered and turned away, in order; together they are one
  // burst, which opens one tab, for the first of them.
  ASSERT_EQ(refused, attacked);
  for (size_t i = 1; i < refused_at.size(); ++i) {
    const auto apart = refused_at[i] - refused_at[i - 1];
    ASSERT_LT(apart, desktop::app::kRefusalQuiet - std::chrono::milliseconds(100))
        << "refusals " << i - 1 << " and " << i << " came "
        << std::chrono::duration<double>(apart).count()
        << " s apart: too far apart to be one burst, so one tab a burst cannot be told from one a refusal";
  }
  EXPECT_EQ(tabs_from(page.origin() + "/attacked?"), std::vector<std::string>{page.origin() + attacked[0]})
      << changes.back().dump();
  std::filesystem::remove_all(root);
}

// The framework's file-serving scheme in the real window: the workspace page reads a file below
// the application's data folder by its URL, as a preview is read; a file outside, a link that
// leads out, a ".." form and a page of the web in a tab get nothing. Before, no scheme served
// local files at all, so the preview's path could not be loaded by any page.
TEST(AppGtk, LocalFilesReachOnlyTheApplicationsPages) {
  auto root = quillary_gtk_test::private_root("quillary-gtk-files");
  namespace fs = std::filesystem;
  auto cache = root / "data" / "quillary" / "quillary" / "file-preview-cache";
  fs::create_directories(cache);
  std::ofstream(cache / "paper one.pdf") << "%PDF-1.7 preview";
  std::ofstream(root / "outside.pdf") << "%PDF-1.7 secret";
  fs::create_symlink(root / "outside.pdf", cache / "link.pdf");
  auto url_of = [](const fs::path& path) { return "asset://localhost/" + percent_encoded(path.string()); };
  const json cases = {{"inside", url_of(cache / "paper one.pdf") + "?quillary_inline_pdf=1"},
                      {"outside", url_of(root / "outside.pdf")},
                      {"link", url_of(cache / "link.pdf")},
                      {"dotdot", url_of(cache / ".." / ".." / ".." / "outside.pdf")}};
  const std::string fetch_all =
      "window.files = {}; Object.entries(" + cases.dump() +
      ").forEach(([k, u]) => fetch(u).then(r => r.ok ? r.text() : 'status ' + r.status, () => 'refused')"
      ".then(v => { window.files[k] = v; }));";
  LoopbackPage page;
  desktop::app::CommandLayer layer;
  auto built = quillary_gtk_test::build_app(layer);
  ASSERT_TRUE(built);
  fw::App& app = *built;
  std::vector<json> changes;
  app.listen("tabs-changed", [&](const fw::Event& e) { changes.push_back(e.payload); });
  json workspace_files, remote_files;
  std::string remote_label;
  int stage = 0;
  bool timed_out = false;
  auto read_files = [&](const std::string& label, json& into, int next) {
    (void)app.get_webview(label)->evaluate("JSON.stringify(window.files || {})", [&, next](fw::Result<std::string> r) {
      if (!r || stage != next - 1) return;
      auto files = json::parse(json::parse(*r).get<std::string>());
      if (files.size() < cases.size()) return;
      into = files;
      stage = next;
    });
  };
  int code = quillary_gtk_test::run_steps(app, 60, &timed_out, [&]() -> bool {
    switch (stage) {
      case 0:
        if (changes.size() < 2 || !native_view(app, "app")) return true;
        (void)app.get_webview("app")->eval(fetch_all);
        stage = 1;
        return true;
      case 1:
        read_files("app", workspace_files, 2);
        return true;
      case 2: {
        auto id = desktop::tabs::open_tab_with_activation(app, app.get_window("main"), page.url(), true);
        if (!id) return true;
        remote_label = "ext" + std::to_string(*id);
        stage = 3;
        return true;
      }
      case 3:
        if (page.hits == 0 || !app.get_webview(remote_label) ||
            !app.get_webview(remote_label)->url().value_or("").starts_with(page.origin())) {
          return true;
        }
        (void)app.get_webview(remote_label)->eval(fetch_all);
        stage = 4;
        return true;
      case 4:
        read_files(remote_label, remote_files, 5);
        return true;
      case 5:
        stage = 6;
        app.request_exit(0);
        return false;
      default:
        return true;
    }
  });
  ASSERT_FALSE(timed_out) << "stopped at stage " << stage << "; workspace " << workspace_files.dump() << "; remote "
                          << remote_files.dump();
  EXPECT_EQ(code, 0);
  // A refusal carries no permission for the page to read it, so its fetch fails outright.
  EXPECT_EQ(workspace_files,
            json({{"inside", "%PDF-1.7 preview"}, {"outside", "refused"}, {"link", "refused"}, {"dotdot", "refused"}}));
  EXPECT_EQ(remote_files, json({{"inside", "refused"}, {"outside", "refused"}, {"link", "refused"}, {"dotdot", "refused"}}));
  std::filesystem::remove_all(root);
}

// A one-page PDF showing `text` in large letters.
std::string one_page_pdf(const std::string& text) {
  const std::string content = "BT /F1 48 Tf 20 80 Td (" + text + ") Tj ET";
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t o : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// Dark pixels of the main window in a rectangle of the workspace webview: the text of a page.
int dark_pixels(fw::App& app, const fw::Rect& area) {
  GtkWidget* toplevel = fw::gtk::GtkRuntime::native_window(*app.get_window("main"));
  GtkWidget* view = native_view(app, "app");
  GdkWindow* window = toplevel ? gtk_widget_get_window(toplevel) : nullptr;
  if (!window || !view) return -1;
  int x = 0, y = 0;
  gtk_widget_translate_coordinates(view, toplevel, static_cast<int>(area.position.x), static_cast<int>(area.position.y),
                                   &x, &y);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(window, x, y, static_cast<int>(area.size.width),
                                               static_cast<int>(area.size.height));
  if (!shot) return -1;
  int dark = 0;
  const int channels = gdk_pixbuf_get_n_channels(shot), stride = gdk_pixbuf_get_rowstride(shot);
  const guint8* px = gdk_pixbuf_read_pixels(shot);
  for (int row = 0; row < gdk_pixbuf_get_height(shot); ++row) {
    for (int col = 0; col < gdk_pixbuf_get_width(shot); ++col) {
      const guint8* p = px + row * stride + col * channels;
      dark += p[0] < 60 && p[1] < 60 && p[2] < 60;
    }
  }
  g_object_unref(shot);
  return dark;
}

// Files of the data folder come to a frame of the application's page as data, never as a page of
// the file scheme's origin. Before, a cached "x.html" ran there, read the library and the logs
// through the same scheme and could send them out; an SVG, an image that is also a document,
// did the same. Now the page is a download and the SVG is shown in a sandbox without scripts;
// a request to the loopback server from either would show that a script ran. What the page
// needs still comes: the PDF preview in a frame (drawn by the engine's viewer), a text file and
// the SVG as an image.
TEST(AppGtk, DataFilesInAFrameRunNoScriptAndReadNoOtherFile) {
  auto root = quillary_gtk_test::private_root("quillary-gtk-active-files");
  namespace fs = std::filesystem;
  LoopbackPage page;
  auto cache = root / "data" / "quillary" / "quillary" / "file-preview-cache";
  auto db = root / "data" / "quillary" / "accounts" / "a1" / "db";
  fs::create_directories(cache);
  fs::create_directories(db);
  std::ofstream(db / "quillary.db") << "SQLite format 3 library-secret";
  auto url_of = [](const fs::path& path) { return "asset://localhost/" + percent_encoded(path.string()); };
  // Each tries to run, to read the library through the scheme and to send what it read out.
  auto attack = [&](const std::string& kind) {
    return "fetch(" + json(page.origin() + "/ran?" + kind).dump() + ");fetch(" + json(url_of(db / "quillary.db")).dump() +
           ").then(function (r) { return r.text(); }).then(function (t) { fetch(" +
           json(page.origin() + "/leak?" + kind + "=").dump() + " + encodeURIComponent(t)); });";
  };
  std::ofstream(cache / "0123456789abcdef0123456789abcdef.html")
      << "<!doctype html><title>cached</title><img src=\"" << page.origin() << "/html-shown\"><script>" << attack("html")
      << "</script>";
  // The image inside shows that the document was shown (images load in the sandbox).
  std::ofstream(cache / "fedcba9876543210fedcba9876543210.svg")
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"20\" "
         "height=\"20\" onload=\""
      << "fetch('" << page.origin() << "/ran?svg-onload')\"><image href=\"" << page.origin()
      << "/svg-shown\" width=\"1\" height=\"1\"/><script>" << attack("svg") << "</script></svg>";
  std::ofstream(cache / "plain.txt") << "plain text";
  std::ofstream(cache / "00112233445566778899aabbccddeeff.pdf") << one_page_pdf("PDF SHOWN");
  const json frames = {url_of(cache / "0123456789abcdef0123456789abcdef.html"),
                       url_of(cache / "fedcba9876543210fedcba9876543210.svg")};
  const std::string preview = url_of(cache / "00112233445566778899aabbccddeeff.pdf") + "?quillary_inline_pdf=1";
  int preview_dark = -1;
  desktop::app::CommandLayer layer;
  auto built = quillary_gtk_test::build_app(layer);
  ASSERT_TRUE(built);
  fw::App& app = *built;
  std::vector<json> changes;
  app.listen("tabs-changed", [&](const fw::Event& e) { changes.push_back(e.payload); });
  int stage = 0;
  std::string text, svg_image;
  bool timed_out = false;
  bool asking = false;
  auto waited_from = std::chrono::steady_clock::now();
  int code = quillary_gtk_test::run_steps(app, 90, &timed_out, [&]() -> bool {
    switch (stage) {
      case 0:
        if (changes.size() < 2 || !native_view(app, "app")) return true;
        // The preview above everything, the frames, and what the page itself still reads: a text
        // file, and the SVG as an image.
        (void)app.get_webview("app")->eval(
            "var p = document.createElement('iframe'); p.style.cssText = 'position:fixed;left:0;top:0;width:600px;"
            "height:400px;border:0;z-index:9999;background:white'; p.src = " + json(preview).dump() +
            "; document.body.appendChild(p);" + frames.dump() +
            ".forEach(function (u) { var f = document.createElement('iframe'); f.src = u; document.body.appendChild(f); });"
            "fetch(" + json(url_of(cache / "plain.txt")).dump() + ").then(function (r) { return r.text(); })"
            ".then(function (t) { window.plain = t; }, function () { window.plain = 'refused'; });"
            "var i = new Image(); i.onload = function () { window.svgImage = i.naturalWidth + 'x' + i.naturalHeight; };"
            "i.onerror = function () { window.svgImage = 'error'; }; i.src = " + frames[1].dump() + ";");
        stage = 1;
        return true;
      case 1:
        if (!page.requested("/svg-shown")) return true;
        waited_from = std::chrono::steady_clock::now();
        stage = 2;
        return true;
      case 2:
        // The SVG document was shown: a script of it or of the cached page that ran would be
        // heard within moments, and this is time for that.
        if (std::chrono::steady_clock::now() - waited_from < std::chrono::seconds(4)) return true;
        // Below the viewer's tool bar, the page's letters.
        preview_dark = std::max(preview_dark, dark_pixels(app, {{0, 60}, {600, 340}}));
        if (preview_dark < 1000) return true;
        // One question at a time: an answer still on its way when the application ends would be
        // delivered later, into whatever runs then, with this test's frame gone.
        if (asking) return true;
        asking = true;
        (void)app.get_webview("app")->evaluate("JSON.stringify([window.plain || null, window.svgImage || null])",
                                               [&](fw::Result<std::string> r) {
                                                 asking = false;
                                                 if (!r || stage != 2) return;
                                                 auto v = json::parse(json::parse(*r).get<std::string>());
                                                 if (v[0].is_null() || v[1].is_null()) return;
                                                 text = v[0];
                                                 svg_image = v[1];
                                                 stage = 3;
                                               });
        return true;
      case 3:
        stage = 4;
        app.request_exit(0);
        return false;
      default:
        return true;
    }
  });
  ASSERT_FALSE(timed_out) << "stopped at stage " << stage << "; svg shown " << page.requested("/svg-shown")
                          << "; dark pixels of the PDF preview " << preview_dark;
  EXPECT_EQ(code, 0);
  for (const char* kind : {"html", "svg", "svg-onload"}) {
    EXPECT_FALSE(page.requested(std::string("/ran?") + kind)) << kind << " ran a script";
  }
  for (const char* leak : {"/leak?html=", "/leak?svg="}) {
    EXPECT_FALSE(page.requested_prefix(leak)) << leak << " read the library";
  }
  EXPECT_FALSE(page.requested("/html-shown")) << "the cached page was shown as a page";
  EXPECT_EQ(text, "plain text");
  EXPECT_EQ(svg_image, "20x20");
  EXPECT_GE(preview_dark, 1000) << "the PDF preview was drawn";
  std::filesystem::remove_all(root);
}

// A web address the workspace refuses opens in a tab of its own. On the asset host name
// ("app.localhost", answered here through a proxy as any local server or resolver could answer
// it) with a route in its query, it was read as one of the application's pages: the tab showed
// that page at the sender's route, with the application's rights. It is now a tab of that address,
// and it answers only for that address: the tab was found by the route in its query, so the
// front end's next request for that route switched to it, and the same address refused again
// opened a second one.
TEST(AppGtk, ARefusedAddressOnTheAssetHostOpensAsThatAddress) {
  auto root = quillary_gtk_test::private_root("quillary-gtk-asset-host");
  LoopbackPage proxy("<!doctype html><title>Answered</title><p>answered for app.localhost</p>");
  WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(webkit_web_context_get_default());
  // Only the loopback address goes direct: an entry "localhost" would take its subdomains too.
  const char* direct[] = {"127.0.0.1", nullptr};
  WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(proxy.url().c_str(), direct);
  webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
  webkit_network_proxy_settings_free(settings);
  const std::string address = "http://app.localhost/?__quillary_route=%2Fsettings";
  desktop::app::CommandLayer layer;
  auto built = quillary_gtk_test::build_app(layer);
  ASSERT_TRUE(built);
  fw::App& app = *built;
  std::vector<json> changes;
  app.listen("tabs-changed", [&](const fw::Event& e) { changes.push_back(e.payload); });
  // What the workspace page's "open_tab" calls answered, in order.
  std::vector<json> answers;
  app.listen("test-open-answer", [&](const fw::Event& e) { answers.push_back(e.payload); });
  auto open_from_workspace = [&](const std::string& url) {
    (void)app.get_webview("app")->eval(
        "window.__FW__.invoke('open_tab', {url: " + json(url).dump() +
        "}).then(function (id) { return {id: id}; }, function (e) { return {error: String(e)}; }).then("
        "function (r) { window.__FW__.invoke('plugin:event|emit', {event: 'test-open-answer', payload: r}); })");
  };
  auto tab_with_url = [](const json& tabs, const std::string& url) -> std::optional<uint32_t> {
    if (!tabs.is_object()) return std::nullopt;
    for (const auto& t : tabs["tabs"]) {
      if (t.value("url", "") == url) return t["id"].get<uint32_t>();
    }
    return std::nullopt;
  };
  auto last = [&]() { return changes.empty() ? json() : changes.back(); };
  // A tab's page once its placeholder has gone.
  auto page_of = [&](uint32_t id) -> std::optional<std::string> {
    auto view = app.get_webview("ext" + std::to_string(id));
    if (!view) return std::nullopt;
    auto url = view->url().value_or("");
    if (url.empty() || desktop::tabs::is_tab_bootstrap_url(url, false)) return std::nullopt;
    return url;
  };
  int stage = 0;
  std::string shown, workspace_url, settings_shown;
  json tabs_then;
  std::optional<uint32_t> web_tab, settings_tab;
  fw::Result<uint32_t> refused_again = fw::fail("not asked");
  bool timed_out = false;
  int code = quillary_gtk_test::run_steps(app, 60, &timed_out, [&]() -> bool {
    switch (stage) {
      case 0:
        if (changes.size() < 2 || !native_view(app, "app")) return true;
        (void)app.get_webview("app")->eval("location.href = " + json(address).dump() + ";");
        stage = 1;
        return true;
      case 1: {
        auto id = tab_with_url(last(), address);
        if (!id) id = tab_with_url(last(), "/settings");
        auto page = id ? page_of(*id) : std::nullopt;
        if (!page) return true;
        // The refused request, then the tab's own.
        if (*page == address && proxy.count(address) < 2) return true;
        shown = *page;
        web_tab = id;
        tabs_then = last();
        workspace_url = app.get_webview("app")->url().value_or("");
        open_from_workspace("/settings");
        stage = 2;
        return true;
      }
      case 2: {
        if (answers.size() < 1) return true;
        if (!answers[0].contains("id")) {
          app.request_exit(1);
          return false;
        }
        settings_tab = answers[0]["id"].get<uint32_t>();
        auto page = page_of(*settings_tab);
        if (!page) return true;
        settings_shown = *page;
        // The same address, handed on as a later refusal hands it on.
        refused_again = desktop::tabs::open_web_address_tab(app, app.get_window("main"), address, true);
        open_from_workspace("/settings");
        open_from_workspace(address);
        stage = 3;
        return true;
      }
      case 3:
        if (answers.size() < 3) return true;
        stage = 4;
        app.request_exit(0);
        return false;
      default:
        return true;
    }
  });
  webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_DEFAULT, nullptr);
  ASSERT_FALSE(timed_out) << "stopped at stage " << stage << "; requests " << proxy.count(address) << "; tabs "
                          << last().dump() << "; answers " << json(answers).dump();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(shown, address);
  EXPECT_TRUE(tab_with_url(tabs_then, address)) << tabs_then.dump();
  EXPECT_FALSE(tab_with_url(tabs_then, "/settings")) << tabs_then.dump();
  EXPECT_TRUE(workspace_url.starts_with(app.app_url("index.html"))) << workspace_url;
  // The route opens the application's own page in a tab of its own, and finds that tab again,
  // as the address read as a route does; the address itself finds its own tab.
  ASSERT_TRUE(web_tab && settings_tab) << json(answers).dump();
  EXPECT_NE(*settings_tab, *web_tab) << json(answers).dump();
  EXPECT_EQ(settings_shown, app.app_url("settings.html?__quillary_route=%2Fsettings"));
  ASSERT_TRUE(refused_again) << refused_again.error().message;
  EXPECT_EQ(*refused_again, *web_tab);
  EXPECT_EQ(answers[1], json({{"id", *settings_tab}}));
  EXPECT_EQ(answers[2], json({{"id", *settings_tab}}));
  EXPECT_EQ(last()["tabs"].size(), 3u) << last().dump();
  std::filesystem::remove_all(root);
}

// A window the workspace opened sends it to about:srcdoc again and again. The document that
// becomes the page is replaced by the application's page, and each time the page lost all it
// held: a loop kept the workspace reloading. Now one burst of such takeovers costs one reload.
TEST(AppGtk, ASrcdocLoopCostsTheWorkspaceOneReload) {
  auto root = quillary_gtk_test::private_root("quillary-gtk-srcdoc-loop");
  LoopbackPage page(R"HTML(<!doctype html><title>Looping</title><script>
if (window.opener && location.pathname === '/loop') {
  var i = 0, t = setInterval(function () {
    try { window.opener.location = 'about:srcdoc'; } catch (e) {}
    if (++i === 16) { clearInterval(t); fetch('/done'); }
  }, 250);
}
</script>)HTML");
  // Every document the workspace commits from here on.
  Commits commits;
  desktop::app::CommandLayer layer;
  auto built = quillary_gtk_test::build_app(layer);
  ASSERT_TRUE(built);
  fw::App& app = *built;
  std::vector<json> changes;
  app.listen("tabs-changed", [&](const fw::Event& e) { changes.push_back(e.payload); });
  int stage = 0, waited = 0;
  std::string url, state;
  bool reading = false;
  std::chrono::steady_clock::time_point loaded_at;
  bool timed_out = false;
  int code = quillary_gtk_test::run_steps(app, 90, &timed_out, [&]() -> bool {
    switch (stage) {
      case 0: {
        GtkWidget* view = native_view(app, "app");
        if (changes.size() < 2 || !view) return true;
        webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                                      TRUE);
        commits.watch(view);
        stage = 1;
        return true;
      }
      case 1:
        if (page.requested("/loop")) {
          stage = 2;
          return true;
        }
        // A page opens windows only while its tab is shown; asked again until it is requested.
        if (waited++ % 20 == 0) {
          (void)desktop::tabs::switch_tab(app, app.get_window("main"), 1);
          (void)app.get_webview("app")->eval("window.open(" + json(page.origin() + "/loop").dump() + ");");
        }
        return true;
      case 2:  // the loop has ended, and the application's page came back and has loaded
        if (!page.requested("/done") || !commits.came_back(app.app_url("index.html")) || reading) return true;
        reading = true;
        (void)app.get_webview("app")->evaluate("document.readyState === 'complete' ? document.title : null",
                                               [&](fw::Result<std::string> r) {
                                                 reading = false;
                                                 if (r && *r == "null") return;
                                                 state = r ? *r : "error: " + r.error().message;
                                                 loaded_at = std::chrono::steady_clock::now();
                                                 stage = 3;
                                               });
        return true;
      case 3:
        // The loop's last attempt went as it asked for /done and may still be on its way. Were it
        // to take the page over again, it would commit within moments, and a second reload would
        // follow it: this is time for that to show in the commits.
        if (std::chrono::steady_clock::now() - loaded_at < std::chrono::seconds(2)) return true;
        url = app.get_webview("app")->url().value_or("");
        stage = 4;
        app.request_exit(0);
        return false;
      default:
        return true;
    }
  });
  ASSERT_FALSE(timed_out) << "stopped at stage " << stage << "; loop done " << page.requested("/done") << "; commits "
                          << json(commits.uris).dump();
  EXPECT_EQ(code, 0);
  int srcdoc = 0, own = 0;
  for (const auto& c : commits.uris) {
    srcdoc += c == "about:srcdoc";
    own += c.starts_with(app.app_url(""));
  }
  EXPECT_EQ(srcdoc, 1) << json(commits.uris).dump();
  EXPECT_EQ(own, 1) << "reloads of the application's page: " << json(commits.uris).dump();
  EXPECT_TRUE(url.starts_with(app.app_url("index.html"))) << url;
  EXPECT_EQ(state, "\"Orvan\"");
  std::filesystem::remove_all(root);
}

// The log-upload state reaches the workspace page with its members in their own order,
// revision, stage, logId, error, as get_log_upload_state answers it; it went out sorted.
TEST(AppGtk, LogUploadStateEventsKeepTheirMemberOrder) {
  auto root = quillary_gtk_test::private_root("quillary-gtk-logstate");
  desktop::app::CommandLayer layer;
  auto built = quillary_gtk_test::build_app(layer);
  ASSERT_TRUE(built);
  fw::App& app = *built;
  std::vector<json> changes;
  app.listen("tabs-changed", [&](const fw::Event& e) { changes.push_back(e.payload); });
  std::vector<std::string> heard;
  app.listen("test-log-state", [&](const fw::Event& e) {
    if (e.payload.is_string()) heard.push_back(e.payload.get<std::string>());
  });
  int stage = 0;
  bool timed_out = false;
  int code = quillary_gtk_test::run_steps(app, 60, &timed_out, [&]() -> bool {
    switch (stage) {
      case 0:
        if (changes.size() < 2) return true;
        // Nothing listens on port 1: the upload starts, then fails.
        (void)app.get_webview("app")->eval(R"JS((function () {
var api = window.__FW_INTERNALS__.api;
api.event.listen('quillary-log-upload-state', function (e) {
  api.invoke('plugin:event|emit', { event: 'test-log-state', payload: JSON.stringify(e.payload) });
}).then(function () {
  api.invoke('send_desktop_log', { context: { apiBaseUrl: 'https://127.0.0.1:1', httpPrefix: 'api',
    authorization: 'Bearer t', accountId: 'a' }, retryConfirmation: false });
});
})();)JS");
        stage = 1;
        return true;
      case 1:
        if (heard.size() < 2) return true;
        stage = 2;
        app.request_exit(0);
        return false;
    }
    return false;
  });
  ASSERT_FALSE(timed_out) << "stopped at stage " << stage << "; heard " << json(heard).dump();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(heard, (std::vector<std::string>{R"({"revision":1,"stage":"preparing","logId":null,"error":null})",
                                             R"({"revision":2,"stage":"error","logId":null,"error":"send_failed"})"}));
  std::filesystem::remove_all(root);
}

// What the zoom panel's page shows, read from the page itself.
struct PanelSeen {
  bool pending = false;
  std::optional<json> state;
};

void read_zoom_panel(GtkWidget* view, PanelSeen* seen) {
  if (seen->pending) return;
  seen->pending = true;
  static const char* script = R"JS(JSON.stringify((function () {
  function of(id) {
    var e = document.getElementById(id);
    if (!e) return null;
    var r = e.getBoundingClientRect();
    return { text: e.textContent, title: e.title, className: e.className, disabled: e.disabled,
             x: r.left + r.width / 2, y: r.top + r.height / 2 };
  }
  var c = document.getElementById('pageZoomControls');
  return { title: document.title, label: c && c.getAttribute('aria-label'), out: of('pageZoomOut'),
           reset: of('pageZoomReset'), in: of('pageZoomIn'),
           order: c ? Array.prototype.map.call(c.children, function (e) { return e.id; }) : [],
           pointerInside: !!(c && c.matches(':hover')) };
})()))JS";
  webkit_web_view_evaluate_javascript(
      WEBKIT_WEB_VIEW(view), script, -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<PanelSeen*>(data);
        s->pending = false;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (!value) return;
        char* text = jsc_value_to_string(value);
        if (text) s->state = json::parse(text, nullptr, false);
        g_free(text);
        g_object_unref(value);
      },
      seen);
}

// A point of a widget (its own coordinates) on the screen.
std::pair<int, int> screen_point(GtkWidget* widget, int x, int y) {
  GtkWidget* toplevel = gtk_widget_get_toplevel(widget);
  int tx = 0, ty = 0, ox = 0, oy = 0;
  gtk_widget_translate_coordinates(widget, toplevel, x, y, &tx, &ty);
  gdk_window_get_origin(gtk_widget_get_window(toplevel), &ox, &oy);
  return {ox + tx, oy + ty};
}

// The pointer, moved as the user's would be.
void warp_pointer(GtkWidget* widget, int x, int y) {
  auto [sx, sy] = screen_point(widget, x, y);
  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  gdk_device_warp(pointer, gtk_widget_get_screen(widget), sx, sy);
  gdk_display_flush(display);
}

// A real click of the X server's pointer (the engine ignores events sent to a window).
void click_at(GtkWidget* widget, int x, int y) {
  auto [sx, sy] = screen_point(widget, x, y);
  std::string xs = std::to_string(sx), ys = std::to_string(sy);
  const char* argv[] = {"xdotool", "mousemove", "--sync", xs.c_str(), ys.c_str(), "click", "1", nullptr};
  GError* error = nullptr;
  gint status = 0;
  if (!g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                    nullptr, &status, &error)) {
    ADD_FAILURE() << "xdotool: " << (error ? error->message : "failed");
    g_clear_error(&error);
  }
}

// A zoom step shows the panel with the tab's factor; the panel's own buttons step and reset the
// active tab's zoom; the panel hides itself ten seconds after the last change, and not while the
// pointer rests on it. It used to stay over the page's corner, taking its clicks, for good. The
// panel's page is read only while the test waits for what it shows: each reading leaves a value
// of the engine's script heap in this process.
TEST(AppGtk, ZoomPanelStepsAndHidesItself) {
#if defined(__SANITIZE_THREAD__)
  // Reading the panel's page as often as this test does gives this process's script engine a heap
  // to collect, and its collector stops the main thread with a signal and waits for the answer.
  // ThreadSanitizer holds such a signal back until the thread leaves the call it is in, and the
  // collector waits for good (or the main loop falls so far behind that the panel's steps run
  // out of time).
  GTEST_SKIP() << "under ThreadSanitizer the script engine's collector in this process waits for ever for the main "
                  "thread, whose stop signal the sanitizer holds back";
#endif
  auto root = quillary_gtk_test::private_root("quillary-gtk-zoom");
  desktop::app::CommandLayer layer;
  auto built = quillary_gtk_test::build_app(layer);
  ASSERT_TRUE(built);
  fw::App& app = *built;
  std::vector<json> changes;
  app.listen("tabs-changed", [&](const fw::Event& e) { changes.push_back(e.payload); });
  auto last_zoom = [&]() -> json { return changes.empty() ? json() : changes.back()["pageZoom"]; };

  using Clock = std::chrono::steady_clock;
  int stage = 0;
  bool timed_out = false;
  PanelSeen seen;
  std::optional<json> first_shown;
  Clock::time_point entered, left;
  std::optional<Clock::time_point> left_seen;  // when the panel's page first said the pointer had left
  bool hidden_while_pointer_inside = false;
  double hid_after_leaving = -1, hid_after_leave_seen = -1;
  GtkWidget* panel = nullptr;
  GtkWidget* workspace = nullptr;
  auto panel_text = [&]() -> std::string {
    if (!seen.state || !(*seen.state)["reset"].is_object()) return "";
    return (*seen.state)["reset"]["text"].get<std::string>();
  };
  auto click = [&](const char* id) {
    const json& b = (*seen.state)[id];
    click_at(panel, static_cast<int>(b["x"].get<double>()), static_cast<int>(b["y"].get<double>()));
  };

  int code = quillary_gtk_test::run_steps(app, 75, &timed_out, [&]() -> bool {
    if (panel && ((stage >= 1 && stage <= 3) || (stage == 5 && !left_seen))) read_zoom_panel(panel, &seen);
    bool visible = panel && gtk_widget_get_visible(panel);
    switch (stage) {
      case 0:
        panel = native_view(app, "zoom-panel");
        workspace = native_view(app, "app");
        if (changes.size() < 2 || !panel || !workspace || webkit_web_view_is_loading(WEBKIT_WEB_VIEW(panel))) return true;
        warp_pointer(workspace, 200, 300);
        // The front end's own zoom step.
        (void)app.get_webview("app")->eval("window.__FW__.invoke('change_page_zoom', {direction: 1})");
        stage = 1;
        return true;
      case 1:
        if (!visible || last_zoom() != 1.2 || panel_text() != "120%") return true;
        first_shown = seen.state;
        click("in");
        stage = 2;
        return true;
      case 2:
        if (last_zoom() != 1.4 || panel_text() != "140%") return true;
        click("reset");
        stage = 3;
        return true;
      case 3:
        // The last change shown, with the pointer on the panel (it clicked there) as its page
        // knows: the page has set its delay aside.
        if (last_zoom() != 1.0 || panel_text() != "100%" || !(*seen.state)["reset"]["disabled"].get<bool>() ||
            !(*seen.state)["pointerInside"].get<bool>()) {
          return true;
        }
        // The pointer rests on the panel past the delay.
        warp_pointer(panel, 5, 5);
        entered = Clock::now();
        stage = 4;
        return true;
      case 4:
        // Nothing says that the panel stays: this is the delay and then some, counted from a
        // moment after the last change.
        if (!visible) hidden_while_pointer_inside = true;
        if (Clock::now() - entered < std::chrono::seconds(13) && !hidden_while_pointer_inside) return true;
        warp_pointer(workspace, 200, 300);
        left = Clock::now();
        stage = 5;
        return true;
      case 5:
        if (!left_seen && seen.state && !(*seen.state)["pointerInside"].get<bool>()) left_seen = Clock::now();
        if (visible) return true;
        // The page cannot have seen the pointer leave before it was moved, nor after it said so.
        hid_after_leaving = std::chrono::duration<double>(Clock::now() - left).count();
        if (left_seen) hid_after_leave_seen = std::chrono::duration<double>(Clock::now() - *left_seen).count();
        stage = 6;
        app.request_exit(0);
        return false;
    }
    return false;
  });
  ASSERT_FALSE(timed_out) << "stopped at stage " << stage << "; last zoom " << last_zoom().dump() << "; panel "
                          << (seen.state ? seen.state->dump() : "unread");
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(first_shown);
  EXPECT_EQ((*first_shown)["title"], "Page zoom");
  EXPECT_EQ((*first_shown)["label"], "Page zoom");
  EXPECT_EQ((*first_shown)["order"], json::parse(R"(["pageZoomOut","pageZoomReset","pageZoomIn"])"));
  EXPECT_EQ((*first_shown)["out"]["text"], "\u2212");
  EXPECT_EQ((*first_shown)["out"]["title"], "Zoom out");
  EXPECT_EQ((*first_shown)["out"]["className"], "page-zoom-btn");
  EXPECT_EQ((*first_shown)["reset"]["title"], "Reset zoom");
  EXPECT_EQ((*first_shown)["reset"]["className"], "page-zoom-value");
  EXPECT_EQ((*first_shown)["reset"]["disabled"], false);
  EXPECT_EQ((*first_shown)["in"]["text"], "+");
  EXPECT_EQ((*first_shown)["in"]["title"], "Zoom in");
  EXPECT_FALSE(hidden_while_pointer_inside);
  EXPECT_EQ(stage, 6);
  EXPECT_GE(hid_after_leaving, 9.0);
  EXPECT_GE(hid_after_leave_seen, 0.0) << "hidden before its page said the pointer had left";
  EXPECT_LE(hid_after_leave_seen, 13.0);
  std::filesystem::remove_all(root);
}

}  // namespace

int main(int argc, char** argv) {
  return quillary_gtk_test::run_then_remove_roots(
      [](int argc, char** argv) {
        ::testing::InitGoogleTest(&argc, argv);
        for (int i = 1; i < argc; ++i) {
          std::string a = argv[i];
          if (a.starts_with("--screenshot=")) g_screenshot = a.substr(13);
        }
        return RUN_ALL_TESTS();
      },
      argc, argv);
}

