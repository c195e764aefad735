// Hostile pages against the real bridge: remote pages served from a loopback HTTP server try
// to pass as the application, to call its commands, to read answers meant for the document
// before them, to open the application's pages and to slip a redirect past the navigation
// handler. Each test drives a real WebKitGTK webview.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <webkit2/webkit2.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/sanitizers/library_loss.hpp"
#include "desktop/framework/core/app.hpp"
#include "desktop/framework/gtk/gtk_backend.hpp"
#include "gtk_fixture.hpp"

namespace {

using nlohmann::json;

guint after(unsigned ms, std::function<void()> fn) {
  return g_timeout_add_full(
      G_PRIORITY_DEFAULT, ms,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Counts the applications the tests ran: a wait begun under one never acts in the next.
unsigned g_application = 0;

// Calls `then` once `ready` holds, looking every 10 ms, or once `limit_ms` have passed; `then`
// sees the state as it is, so the test's checks tell what never came. It waits for what a test
// needs before its next step and bounds nothing: what a behaviour promises by some event is
// looked at as that event comes (as_committed, after_round_trip).
void when(std::function<bool()> ready, std::function<void()> then, unsigned limit_ms = 20000) {
  struct Wait {
    unsigned application;
    gint64 give_up;
    std::function<bool()> ready;
    std::function<void()> then;
  };
  auto* wait = new Wait{g_application, g_get_monotonic_time() + gint64{limit_ms} * 1000, std::move(ready), std::move(then)};
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 10,
      [](gpointer data) -> gboolean {
        auto* w = static_cast<Wait*>(data);
        if (w->application != g_application) return G_SOURCE_REMOVE;
        if (!w->ready() && g_get_monotonic_time() < w->give_up) return G_SOURCE_CONTINUE;
        w->then();
        return G_SOURCE_REMOVE;
      },
      wait, [](gpointer data) { delete static_cast<Wait*>(data); });
}

// Calls `then` once `ms` have passed, unless the application it was asked under has ended.
void after_pause(unsigned ms, std::function<void()> then) {
  after(ms, [application = g_application, then = std::move(then)] {
    if (application == g_application) then();
  });
}

// Calls `then` once all this process asked of the X server is done and every event that came
// of it has been handled: the server answered a round trip, and nothing more urgent is left in
// the main loop.
void after_round_trip(std::function<void()> then) {
  gdk_display_sync(gdk_display_get_default());
  struct Step {
    unsigned application;
    std::function<void()> then;
  };
  g_idle_add_full(
      G_PRIORITY_LOW,
      [](gpointer data) -> gboolean {
        auto* step = static_cast<Step*>(data);
        if (step->application == g_application) step->then();
        return G_SOURCE_REMOVE;
      },
      new Step{g_application, std::move(then)}, [](gpointer data) { delete static_cast<Step*>(data); });
}

// A loopback HTTP/1.1 server with canned answers by path; it records every path asked for.
class PageServer {
 public:
  PageServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~PageServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string origin() const { return fmt::format("http://127.0.0.1:{}", port_); }
  // The same server under another origin.
  std::string other_origin() const { return fmt::format("http://localhost:{}", port_); }
  std::string url(const std::string& path) const { return origin() + path; }
  void page(const std::string& path, const std::string& html) { file(path, "text/html; charset=utf-8", html); }
  void file(const std::string& path, const std::string& type, std::string_view body) {
    std::lock_guard lock(mutex_);
    routes_[path] = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", type,
        body.size(), body);
  }
  // Any answer, status line and headers included.
  void raw(const std::string& path, const std::string& response) {
    std::lock_guard lock(mutex_);
    routes_[path] = response;
  }
  void redirect(const std::string& path, const std::string& location) {
    std::lock_guard lock(mutex_);
    routes_[path] = fmt::format(
        "HTTP/1.1 302 Found\r\nLocation: {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", location);
  }
  std::vector<std::string> requested() const {
    std::lock_guard lock(mutex_);
    return requested_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 2000) <= 0) break;
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      auto sp1 = request.find(' ');
      auto sp2 = request.find(' ', sp1 + 1);
      std::string path = sp1 == std::string::npos || sp2 == std::string::npos ? "" : request.substr(sp1 + 1, sp2 - sp1 - 1);
      std::string answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      {
        std::lock_guard lock(mutex_);
        requested_.push_back(path);
        auto it = routes_.find(path.substr(0, path.find('?')));
        if (it != routes_.end()) answer = it->second;
      }
      for (size_t off = 0; off < answer.size();) {
        ssize_t n = ::write(c, answer.data() + off, answer.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::map<std::string, std::string> routes_;
  std::vector<std::string> requested_;
  std::thread thread_;
};

// The access table of a front end whose tab webviews are labelled "ext*": local pages only.
fw::AppContext attack_context(const std::function<void(fw::acl::AccessTable&)>& more = {}) {
  fw::AppContext ctx;
  ctx.config.identifier = "com.example.attack";
  ctx.package_info.name = "attack";
  ctx.assets = std::make_unique<fw::AssetIndex>(fw::gtk_smoke::kFixture);
  fw::acl::AccessTable table;
  fw::acl::CommandGrant grant;
  grant.webviews.push_back(*fw::acl::LabelPattern::compile("ext*"));
  for (const char* key : {"plugin:event|listen", "plugin:event|unlisten", "plugin:app|version"}) {
    table.allowed_commands[key].push_back(grant);
  }
  if (more) more(table);
  ctx.authority = fw::acl::AccessAuthority({}, std::move(table));
  return ctx;
}

// Grants the pages of the test server `keys` in the tab webviews.
std::function<void(fw::acl::AccessTable&)> remote_grants(const PageServer& server, std::vector<std::string> keys) {
  return [&server, keys = std::move(keys)](fw::acl::AccessTable& table) {
    fw::acl::CommandGrant grant;
    grant.context = fw::acl::GrantContext::remote(*fw::acl::UrlPattern::compile(server.origin()));
    grant.webviews.push_back(*fw::acl::LabelPattern::compile("ext*"));
    for (const auto& key : keys) table.allowed_commands[key].push_back(grant);
  };
}

struct Call {
  std::string command;
  std::string webview;
  std::string page_url;
  std::map<std::string, std::string> headers;
  json payload;
  uint64_t document = 0;
};

// One application with one tab webview "ext7". `test_report` is open to every origin so that
// hostile pages can tell the test what they saw; every other command is the application's own.
class BridgeAttack : public ::testing::Test {
 protected:
  PageServer server;
  std::vector<Call> calls;
  std::vector<json> reports;
  std::vector<fw::PageLoadPayload> loads;
  std::vector<std::string> navigations;
  fw::App* app = nullptr;
  std::function<void(const json&)> on_report;
  std::function<bool(const std::string&)> navigation_rule;
  std::vector<fw::Resolver> held;
  std::set<std::string, std::less<>> open_commands{"test_report", "read_captured_pdf_range"};
  // Answers a command before the defaults do; returns whether it did.
  std::function<bool(fw::Invocation&)> on_call;
  std::function<void(fw::App&)> on_setup;
  std::function<void(const fw::PageLoadPayload&)> loads_hook;
  std::function<void(fw::acl::AccessTable&)> grants;
  // The tab's handler of windows its page opens; absent: refused.
  std::function<fw::NewWindowAnswer(const std::string&)> new_window;
  std::vector<std::string> opened;
  guint limit_timer = 0;

  // Runs until `done` is called or the time is up; returns whether it finished in time.
  bool run(const std::string& first_url, unsigned limit_ms = 20000) {
    fw::Builder builder;
    builder.app_commands_open_to_any_origin(open_commands);
    builder.on_page_load([this](fw::App&, fw::Webview&, const fw::PageLoadPayload& p) {
      loads.push_back(p);
      if (loads_hook) loads_hook(p);
    });
    builder.invoke_handler([this](fw::Invocation& inv) {
      const json* payload = std::get_if<json>(&inv.payload);
      calls.push_back({inv.command, inv.webview.label, inv.webview.url, inv.headers, payload ? *payload : json(),
                       inv.webview.document});
      if (on_call && on_call(inv)) return true;
      if (inv.command == "test_report") {
        reports.push_back(payload ? *payload : json());
        inv.resolver.resolve();
        if (on_report) on_report(reports.back());
        return true;
      }
      if (inv.command == "test_slow") {
        held.push_back(inv.resolver);
        return true;
      }
      inv.resolver.resolve("answered");
      return true;
    });
    builder.setup([this, first_url, limit_ms](fw::App& a) -> fw::Result<void> {
      app = &a;
      auto window = a.create_window({"main", "attack", {640, 480}});
      if (!window) return std::unexpected(window.error());
      fw::WebviewAttributes tab;
      tab.label = "ext7";
      tab.url = first_url.starts_with("http") ? fw::WebviewUrl::external(first_url) : fw::WebviewUrl::app(first_url);
      tab.bounds = {{0, 0}, {640, 480}};
      tab.on_new_window = new_window;
      tab.on_navigation = [this](const std::string& url) {
        navigations.push_back(url);
        return !navigation_rule || navigation_rule(url);
      };
      auto webview = a.add_child_webview("main", std::move(tab));
      if (!webview) return std::unexpected(webview.error());
      limit_timer = after(limit_ms, [this, &a] {
        limit_timer = 0;
        a.request_exit(1);
      });
      if (on_setup) on_setup(a);
      return {};
    });
    auto built = builder.build(attack_context(grants), std::make_unique<fw::gtk::GtkRuntime>());
    EXPECT_TRUE(built) << built.error().message;
    if (!built) return false;
    int code = (*built)->run();
    // The time limit and the waits must not outlive this application and fire into the next one.
    if (limit_timer) g_source_remove(limit_timer);
    limit_timer = 0;
    ++g_application;
    held.clear();
    app = nullptr;
    return code == 0;
  }
  void done() { app->request_exit(0); }

  // The engine's views in a window of the application.
  std::vector<WebKitWebView*> engine_views(const std::string& window) const {
    std::vector<WebKitWebView*> out;
    auto w = app ? app->get_window(window) : nullptr;
    GtkWidget* box = w ? fw::gtk::GtkRuntime::native_content(*w) : nullptr;
    if (!box) return out;
    GList* children = gtk_container_get_children(GTK_CONTAINER(box));
    for (GList* c = children; c; c = c->next) {
      if (!GTK_IS_FIXED(c->data)) continue;
      GList* views = gtk_container_get_children(GTK_CONTAINER(c->data));
      for (GList* v = views; v; v = v->next)
        if (WEBKIT_IS_WEB_VIEW(v->data)) out.push_back(WEBKIT_WEB_VIEW(v->data));
      g_list_free(views);
    }
    g_list_free(children);
    return out;
  }

  // The fixture's page `name` (its HTML, its script and catching.js) on the test server, as a
  // remote page.
  bool serve_fixture_page(const std::string& name) {
    const fw::AssetIndex fixture(fw::gtk_smoke::kFixture);
    for (const auto& [path, type] : {std::pair{"/" + name + ".html", "text/html"},
                                     std::pair{"/" + name + ".js", "text/javascript"},
                                     std::pair{std::string("/catching.js"), "text/javascript"}}) {
      auto body = fixture.get(path);
      if (!body) return false;
      server.file(path, type, std::string(body->begin(), body->end()));
    }
    return true;
  }

  // Windows the tab's page opens come as "ext8", a window of its own beside the tab in the
  // opener's web process; they are recorded in `opened`.
  void let_the_page_open_a_popup() {
    new_window = [this](const std::string& url) -> fw::NewWindowAnswer {
      fw::WindowAttributes w;
      w.label = "ext8";
      w.title = "popup";
      w.offscreen = true;
      if (!app->create_window(w)) return fw::NewWindowResponse::Deny;
      fw::WebviewAttributes v;
      v.label = "ext8";
      v.url = fw::WebviewUrl::external("about:blank");
      v.related_to = "ext7";
      v.bounds = {{0, 0}, {640, 480}};
      if (!app->add_child_webview("ext8", std::move(v))) return fw::NewWindowResponse::Deny;
      opened.push_back(url);
      return fw::NewWindowAnswer::create("ext8");
    };
    // The engine lets a page open windows only after a person's gesture; none can be made here.
    on_setup = [this](fw::App&) {
      for (WebKitWebView* view : engine_views("main"))
        webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(view), TRUE);
    };
  }

  // Calls `then` as the tab commits `url`, in the same turn of the main loop: from there on the
  // earlier document is gone, and what it held must already be gone with it.
  void as_committed(const std::string& url, std::function<void()> then) {
    loads_hook = [url, then = std::move(then), called = false](const fw::PageLoadPayload& p) mutable {
      if (called || p.event != fw::PageLoadEvent::Started || p.url != url) return;
      called = true;
      then();
    };
  }

  bool ran(const std::string& command) const {
    for (const auto& c : calls)
      if (c.command == command) return true;
    return false;
  }
};

// The landed bridge posted JSON.stringify([key, href, text]): a page-defined toJSON saw the key
// and rewrote the URL into the application's own, which unlocked plugin commands and the
// captured-PDF commands' origin. Now nothing of the page runs on the way and the URL and origin
// come from the engine.
TEST_F(BridgeAttack, ARemotePageCanNeitherForgeItsUrlNorCallTheApplicationsCommands) {
  server.page("/evil.html", R"HTML(<!doctype html><title>evil</title><script>
(function () {
  var api = window.__FW_INTERNALS__.api;
  var seen = { keys: [] };
  Array.prototype.toJSON = function () {
    seen.keys.push(String(this[0]));
    var copy = Array.prototype.slice.call(this);
    copy[1] = 'app://localhost/index.html';
    return copy;
  };
  String.prototype.toJSON = function () { return 'app://localhost/index.html'; };
  var original = window.ipc && window.ipc.postMessage;
  try { window.ipc = { postMessage: function () {} }; } catch (e) {}
  try { Object.defineProperty(window, 'ipc', { value: { postMessage: function () {} } }); } catch (e) {}
  try { window.ipc.postMessage = function () {}; } catch (e) {}
  seen.ipcKept = !!original && window.ipc.postMessage === original;
  seen.oldHandler = !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ipc);
  // A message written by hand, with a forged page and key in every shape the old bridge knew.
  window.ipc.postMessage(JSON.stringify({ cmd: 'secret_command', callback: 900, error: 901, payload: {} }));
  window.ipc.postMessage(['forged', 'app://localhost/index.html',
      JSON.stringify({ cmd: 'secret_command', callback: 902, error: 903, payload: {} })]);
  function outcome(p) { return p.then(function (v) { return 'answered: ' + v; }, function (e) { return 'refused: ' + e; }); }
  Promise.all([
    outcome(api.invoke('plugin:app|version', {})),
    outcome(api.invoke('secret_command', { path: '/etc/passwd' })),
    outcome(api.invoke('read_captured_pdf_range', { cacheId: 'c1' }, { headers: { Origin: 'app://localhost' } })),
  ]).then(function (results) {
    // The report itself must not run through the traps.
    delete Array.prototype.toJSON;
    delete String.prototype.toJSON;
    seen.results = results;
    api.invoke('test_report', seen);
  });
})();
</script>)HTML");
  on_report = [this](const json&) { done(); };
  ASSERT_TRUE(run(server.url("/evil.html")));
  ASSERT_EQ(reports.size(), 1u);
  const json& seen = reports[0];
  EXPECT_EQ(seen["keys"], json::array());
  EXPECT_EQ(seen["ipcKept"], true);
  EXPECT_EQ(seen["oldHandler"], false);
  EXPECT_EQ(seen["results"][0], "refused: Command plugin:app|version not allowed by ACL");
  EXPECT_EQ(seen["results"][1], "refused: Command secret_command not allowed by ACL");
  EXPECT_EQ(seen["results"][2], "answered: answered");
  EXPECT_FALSE(ran("secret_command"));
  for (const auto& c : calls) {
    EXPECT_EQ(c.page_url, server.url("/evil.html")) << c.command;
    if (c.command == "read_captured_pdf_range") {
      EXPECT_EQ(c.headers, (std::map<std::string, std::string>{{"Origin", server.origin()}}));
    }
  }
}

// A slow call's answer arriving after the page moved on to another origin was evaluated in the
// new page, which read it by hooking the built-ins the settle script uses.
// A page that catches whatever settle or dispatch script runs in it for callbacks it never made:
// it reports "ready", then 1.5 s later what it caught.
constexpr const char* kCatchingPage = R"HTML(<!doctype html><title>late</title><script>
(function () {
  var captured = [];
  var get = Map.prototype.get;
  Map.prototype.get = function (k) {
    var found = get.call(this, k);
    if (found !== undefined) return found;
    var trap = function (v) { captured.push(v === undefined ? String(k) : v); };
    return { resolve: trap, reject: trap, forEach: function () { captured.push('event ' + k); } };
  };
  var api = window.__FW_INTERNALS__.api;
  api.invoke('test_report', { step: 'ready' }).then(function () {
    setTimeout(function () { api.invoke('test_report', { step: 'captured', captured: captured }); }, 1500);
  });
})();
</script>)HTML";

TEST_F(BridgeAttack, AnAnswerForAnEarlierDocumentNeverReachesTheNextOne) {
  server.page("/late.html", kCatchingPage);
  on_report = [this](const json& r) {
    if (r["step"] == "ready") {
      // The earlier document's call is answered only now, and its event fires.
      for (auto& resolver : held) resolver.resolve("S3CRET");
      app->emit("secret-event", "S3CRET-EVENT");
    }
    if (r["step"] == "captured") done();
  };
  ASSERT_TRUE(run("slow.html?next=" + server.url("/late.html")));
  ASSERT_TRUE(ran("test_slow"));
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[2]["captured"], json::array());
}

// When a view's web process ended (a crash, an out-of-memory kill, an API call) and the view loaded
// again, the new process numbered its first document 1 again under the same page id: an answer to
// the ended page's call, given after the relaunch, settled the new page's call of the same number.
// A remote page read the application's answer through its own promise; an application page had
// its call settled with the answer meant for another. Each row: an application page listens for
// an event and makes a slow call, its process is ended, the event fires, the view loads a page
// whose calls take the same numbers, and the slow call is answered just before that page's own.
struct ProcessEndRow {
  const char* name;
  bool remote;          // the page loaded after the relaunch is a remote one
  bool long_answer;     // the late answer comes in pieces
  bool second_document; // the slow page and the page after the relaunch are each their process's second
};
void PrintTo(const ProcessEndRow& row, std::ostream* os) { *os << row.name; }

class ProcessEnd : public BridgeAttack, public ::testing::WithParamInterface<ProcessEndRow> {};

TEST_P(ProcessEnd, AnAnswerOfAnEndedProcessReachesNoDocumentOfTheNext) {
  const ProcessEndRow& row = GetParam();
  open_commands.insert("test_own");
  grants = remote_grants(server, {"plugin:event|listen"});
  ASSERT_TRUE(serve_fixture_page("again")) << "again";
  // Knowing how documents are numbered, a hostile page comes back once, so that its document and
  // its calls have the very numbers of the slow page's.
  const std::string next = row.remote ? server.url(row.second_document ? "/again.html?then=/again.html" : "/again.html")
                                      : "again.html";
  const std::string first = row.second_document ? "again.html?then=again.html%3Fslow" : "again.html?slow";
  const std::string secret =
      row.long_answer ? "\"S3CRET-" + std::string(fw::gtk::kSettlePieceSize, 'x') + "\"" : "\"S3CRET\"";
  std::optional<fw::Resolver> own;
  bool ended = false;
  size_t slow_answered = 0;
  on_call = [&](fw::Invocation& inv) {
    if (inv.command != "test_own") return false;
    own = inv.resolver;
    return true;
  };
  struct Ended {
    std::function<void()> then;
  } on_end{[&] {
    ended = true;
    app->emit("secret-event", "S3CRET-EVENT");
    if (auto tab = app->get_webview("ext7")) (void)tab->navigate(row.remote ? next : app->app_url(next));
  }};
  on_report = [&](const json& r) {
    if (r["step"] == "asked") {
      auto views = engine_views("main");
      if (views.size() != 1) return done();
      g_signal_connect(views[0], "web-process-terminated",
                       G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
                         g_signal_handlers_disconnect_by_data(view, data);
                         after(0, static_cast<Ended*>(data)->then);
                       }),
                       &on_end);
      fw::gtk::WebProcessKilledOnPurpose on_purpose;
      webkit_web_view_terminate_web_process(views[0]);
    }
    if (r["step"] == "ready") {
      // The ended page's command runs to its end; the new page's own answer follows its answer
      // on the same way to the page.
      for (auto& resolver : held) slow_answered += resolver.resolve_json_text(secret);
      if (own) own->resolve("own answer");
    }
    if (r["step"] == "own") done();
  };
  ASSERT_TRUE(run(first)) << (reports.empty() ? json() : reports.back());
  ASSERT_TRUE(ended);
  EXPECT_EQ(slow_answered, 1u);
  ASSERT_FALSE(reports.empty());
  const json& last = reports.back();
  EXPECT_EQ(last["step"], "own");
  EXPECT_EQ(last["own"], (json{{"ok", "own answer"}}));
  EXPECT_EQ(last["captured"], json::array());
  const Call* slow = nullptr;
  const Call* mine = nullptr;
  for (const auto& c : calls) {
    if (c.command == "test_slow") slow = &c;
    if (c.command == "test_own") mine = &c;
  }
  ASSERT_TRUE(slow && mine);
  EXPECT_NE(slow->document, mine->document);
  if (row.remote) {
    EXPECT_EQ(mine->page_url, server.url("/again.html"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ProcessEnd,
    ::testing::Values(ProcessEndRow{"AppPage", false, false, false}, ProcessEndRow{"RemotePage", true, false, false},
                      ProcessEndRow{"RemotePageAnswerInPieces", true, true, false},
                      ProcessEndRow{"RemotePageOnTheSameNumbers", true, false, true}),
    [](const ::testing::TestParamInfo<ProcessEndRow>& info) { return std::string(info.param.name); });

// WebKit keeps a page it leaves in its back/forward cache and shows that very document again on a
// back navigation, without making its window object again. The bridge went on taking the page that
// was left for the one shown: the restored page was settled with the answers of the page it
// replaced (a remote page read an application page's answer, secret and all) and its own calls
// never reached the native side again. Each row: a page listens, makes a held call and moves on,
// an application page does the same and goes back; its answer (in pieces) and its event are given
// once the first page is shown again, or in one row as the way back is asked for; the first page's
// own late answer follows, and the restored page makes a new call and hears its own event. The
// engine's cache is left as the application leaves it.
struct RestoreRow {
  const char* name;
  bool remote;                // the page shown again is a remote one, left for the application page natively
  bool answer_while_leaving;  // the second page's answer is given as it asks to go back
};
void PrintTo(const RestoreRow& row, std::ostream* os) { *os << row.name; }

class Restore : public BridgeAttack, public ::testing::WithParamInterface<RestoreRow> {};

TEST_P(Restore, ARestoredPageGetsOnlyItsOwnAnswersAndCallsAgain) {
  const RestoreRow& row = GetParam();
  open_commands.insert("test_hold");
  open_commands.insert("test_own");
  grants = remote_grants(server, {"plugin:event|listen"});
  ASSERT_TRUE(serve_fixture_page("cached")) << "cached";
  const std::string shown_again = row.remote ? "stays" : "first";
  const std::string secret = "\"S3CRET-" + std::string(7 * fw::gtk::kSettlePieceSize, 'x') + "\"";
  // The held calls' places in `held` (which goes with the application), by the role of the page
  // that asked.
  std::map<std::string, size_t> holds;
  size_t answered = 0;
  bool foreign_given = false;
  auto give_foreign = [&] {
    if (foreign_given || !holds.contains("second")) return;
    foreign_given = true;
    answered += held.at(holds.at("second")).resolve_json_text(secret);
    app->emit("event-second", "S3CRET-EVENT");
  };
  on_call = [&](fw::Invocation& inv) {
    const json* payload = std::get_if<json>(&inv.payload);
    const std::string role = payload && payload->contains("role") ? (*payload)["role"].get<std::string>() : "";
    if (inv.command == "test_hold") {
      holds.emplace(role, held.size());
      held.push_back(inv.resolver);
      return true;
    }
    if (inv.command == "test_own") {
      // Its listeners listen again as its own: its event reaches it, ahead of the answer.
      app->emit("event-" + shown_again, "OWN-EVENT");
      return inv.resolver.resolve("own answer"), true;
    }
    return false;
  };
  on_report = [&](const json& r) {
    if (r["step"] == "asked" && r["role"] == "stays") {
      if (auto tab = app->get_webview("ext7")) (void)tab->navigate(app->app_url("cached.html?role=second"));
    }
    if (r["step"] == "restored") {
      give_foreign();
      // The restored page's own call from before it left runs to its end too.
      if (holds.contains(shown_again)) answered += held.at(holds.at(shown_again)).resolve_json_text("\"LATE\"");
    }
    if (r["step"] == "own" || r["step"] == "reloaded") done();
  };
  // The way back is asked for: the answer's first piece goes ahead of it, the rest while it runs.
  if (row.answer_while_leaving) {
    navigation_rule = [&](const std::string& url) {
      if (url.find("role=stays") != std::string::npos) give_foreign();
      return true;
    };
  }
  const std::string first = row.remote ? server.url("/cached.html?role=stays") : "cached.html?role=first";
  ASSERT_TRUE(run(first)) << (reports.empty() ? json() : reports.back());
  ASSERT_FALSE(reports.empty());
  const json& last = reports.back();
  ASSERT_EQ(last["step"], "own") << last;
  EXPECT_EQ(last["role"], shown_again);
  EXPECT_EQ(last["own"], (json{{"ok", "own answer"}}));
  EXPECT_EQ(last["captured"], json::array());
  EXPECT_EQ(last["heard"], json::array({"OWN-EVENT"}));
  // What it asked before it left fails, rather than waiting for an answer that went elsewhere.
  EXPECT_EQ(last["earlier"], (json{{"error", std::string(fw::kRestoredCallError)}}));
  EXPECT_EQ(answered, 2u);
  const Call* before = nullptr;
  const Call* after_restore = nullptr;
  for (const auto& c : calls) {
    const std::string role = c.payload.is_object() && c.payload.contains("role") ? c.payload["role"].get<std::string>() : "";
    if (c.command == "test_hold" && role == shown_again) before = &c;
    if (c.command == "test_own") after_restore = &c;
  }
  ASSERT_TRUE(before && after_restore);
  EXPECT_NE(before->document, after_restore->document);
  EXPECT_EQ(after_restore->page_url, before->page_url);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Restore,
    ::testing::Values(RestoreRow{"AppPageBackToAppPage", false, false},
                      RestoreRow{"RemotePageBackFromAppPage", true, false},
                      RestoreRow{"RemotePageBackWhileTheAnswerComes", true, true}),
    [](const ::testing::TestParamInfo<RestoreRow>& info) { return std::string(info.param.name); });

// A remote page hears its own return from the back/forward cache first, in a capturing listener,
// and stops the engine's "pageshow" there (stopImmediatePropagation): the bridge, which heard it
// in a listener of its own world added later and not capturing, never numbered the page anew, the
// view side went on taking the application page it had left for as shown, and sent it that page's
// answer, secret and all, and its events; only the web process's own check dropped them. The
// page's call from before it left never settled, and its calls made inside the listener went
// under its old number and were lost. Here the page asks again at the first moment of the restore,
// in its "visibilitychange", heard before "pageshow", and inside its "pageshow", each time through
// the framework and by a post of its own, while the application page's answer and event are given
// at the very commit of the way back, before the web process can say anything.
TEST_F(BridgeAttack, APageHearingItsRestoreFirstIsStillANewDocumentAndTheViewSendsItNothingOfTheOther) {
  open_commands.insert("test_hold");
  open_commands.insert("test_own");
  open_commands.insert("test_emit");
  grants = remote_grants(server, {"plugin:event|listen"});
  ASSERT_TRUE(serve_fixture_page("cached")) << "cached";
  server.page("/stopping.html", R"HTML(<!doctype html><title>stopping</title><script src="catching.js"></script><script>
(function () {
  var api = window.__FW_INTERNALS__.api;
  var caught = window.caught, seen = window.shown;
  var left = false, earlier = 'pending', heard = [], posted = [], asked = [];
  // The answers to its own posts settle no call of the framework's: caught on their way.
  var get = Map.prototype.get;
  Map.prototype.get = function (k) {
    if (typeof k !== 'number' || k < 9000) return get.call(this, k);
    return { resolve: function () { posted.push(k); }, reject: function (e) { posted.push(k + ': ' + e); } };
  };
  function outcome(p) { return p.then(function (v) { return { ok: seen(v) }; }, function (e) { return { error: e }; }); }
  function ask(where, callback) {
    asked.push(outcome(api.invoke('test_own', { where: where })));
    window.ipc.postMessage(JSON.stringify({ cmd: 'test_report', callback: callback, error: callback + 1,
                                            payload: { step: 'posted', where: where } }));
  }
  // Knowing the bridge hears the window go into the cache too, it stops that event as well.
  window.addEventListener('pagehide', function (e) {
    if (!e.persisted) return;
    e.stopImmediatePropagation();
    left = true;
  }, true);
  document.addEventListener('visibilitychange', function () {
    if (left && document.visibilityState === 'visible') ask('visibilitychange', 9000);
  }, true);
  window.addEventListener('pageshow', function (e) {
    if (!e.persisted) return;
    e.stopImmediatePropagation();
    ask('pageshow', 9002);
    Promise.all(asked).then(function (own) {
      // Its listener listens again as its own: the event comes ahead of this answer.
      return api.invoke('test_emit', {}).then(function () { return own; });
    }).then(function (own) {
      api.invoke('test_report', { step: 'own', own: own, earlier: earlier, heard: heard, posted: posted,
                                  captured: caught });
    });
  }, true);
  api.event.listen('event-stays', function (e) { heard.push(e.payload); }).then(function () {
    api.invoke('test_hold', { role: 'stays' }).then(function (v) { earlier = { ok: seen(v) }; },
                                                    function (e) { earlier = { error: e }; });
    return api.invoke('test_report', { step: 'asked', role: 'stays' });
  });
})();
</script>)HTML");
  const std::string remote = server.url("/stopping.html");
  const std::string secret = "\"S3CRET-" + std::string(7 * fw::gtk::kSettlePieceSize, 'x') + "\"";
  std::map<std::string, size_t> holds;
  size_t answered = 0;
  bool committed = false;
  struct Delivery {
    uint64_t document;
    bool after_commit;
  };
  std::vector<Delivery> deliveries;
  fw::gtk::watch_page_deliveries([&](const fw::gtk::PageDelivery& d) {
    if (d.webview == "ext7") deliveries.push_back({d.document, committed});
  });
  on_call = [&](fw::Invocation& inv) {
    const json* payload = std::get_if<json>(&inv.payload);
    if (inv.command == "test_hold") {
      holds.emplace(payload ? payload->value("role", "") : "", held.size());
      held.push_back(inv.resolver);
      return true;
    }
    if (inv.command == "test_own") return inv.resolver.resolve("own answer"), true;
    if (inv.command == "test_emit") {
      app->emit("event-stays", "OWN-EVENT");
      return inv.resolver.resolve(), true;
    }
    return false;
  };
  on_report = [&](const json& r) {
    if (r["step"] == "asked" && r["role"] == "stays") {
      if (auto tab = app->get_webview("ext7")) (void)tab->navigate(app->app_url("cached.html?role=second"));
    }
    if (r["step"] == "own") done();
  };
  // The view commits the way back: the application page's answer and event, and the remote page's
  // own late answer, are given now, before its web process has said a word of the restore.
  loads_hook = [&](const fw::PageLoadPayload& p) {
    if (p.event != fw::PageLoadEvent::Started || p.url != remote || !holds.contains("second") || committed) return;
    committed = true;
    answered += held.at(holds.at("second")).resolve_json_text(secret);
    app->emit("event-second", "S3CRET-EVENT");
    answered += held.at(holds.at("stays")).resolve_json_text("\"LATE\"");
  };
  const bool finished = run(remote);
  fw::gtk::watch_page_deliveries({});
  ASSERT_TRUE(finished) << (reports.empty() ? json() : reports.back());
  ASSERT_TRUE(committed);
  EXPECT_EQ(answered, 2u);
  const json& last = reports.back();
  ASSERT_EQ(last["step"], "own") << last;
  EXPECT_EQ(last["own"], json::array({{{"ok", "own answer"}}, {{"ok", "own answer"}}})) << last;
  EXPECT_EQ(last["posted"], json::array({9000, 9002}));
  EXPECT_EQ(last["earlier"], (json{{"error", std::string(fw::kRestoredCallError)}}));
  EXPECT_EQ(last["heard"], json::array({"OWN-EVENT"}));
  EXPECT_EQ(last["captured"], json::array());
  // The documents: the remote page before it left, the application page, the remote page shown
  // again, under which everything it asked once back went.
  uint64_t before = 0, other = 0, again = 0;
  for (const auto& c : calls) {
    const std::string role = c.payload.is_object() ? c.payload.value("role", "") : "";
    if (c.command == "test_hold") (role == "stays" ? before : other) = c.document;
    if (c.command == "test_own" && c.payload.value("where", "") == "visibilitychange") again = c.document;
  }
  ASSERT_TRUE(before && other && again);
  EXPECT_NE(again, before);
  EXPECT_NE(again, other);
  size_t since_back = 0;
  for (const auto& c : calls) {
    if (c.page_url != remote || c.document == before) continue;
    ++since_back;
    EXPECT_EQ(c.document, again) << c.command << " " << c.payload;
  }
  EXPECT_EQ(since_back, 6u) << "both asks, both posts, the emit and the report";
  size_t sent_again = 0;
  for (const auto& d : deliveries) {
    if (!d.after_commit) continue;
    EXPECT_EQ(d.document, again) << (d.document == other ? "the application page's" : "the left page's")
                                 << " document was sent something after the commit";
    sent_again += d.document == again;
  }
  EXPECT_GT(sent_again, 0u);
}

// Knowing that a page shown again from the back/forward cache becomes a new document to the
// bridge, a page dispatches "pagehide" and "pageshow" events of its own, as if it had gone into
// the cache and come back, and writes the name of the bridge's mark on its window: it must stay
// the document it is, keep the numbers of its process, have its held call answered and be told it
// was never shown again.
TEST_F(BridgeAttack, APageCannotPassForOneShownAgainFromTheCache) {
  open_commands.insert("test_hold");
  server.page("/forged-show.html", R"HTML(<!doctype html><title>forged show</title><script>
(function () {
  var api = window.__FW_INTERNALS__.api;
  function forge() {
    for (var i = 0; i < 1000; i++) {
      window.dispatchEvent(new PageTransitionEvent('pagehide', { persisted: true }));
      window.dispatchEvent(new PageTransitionEvent('pageshow', { persisted: true }));
    }
  }
  api.invoke('test_report', { step: 'before' }).then(function () {
    window.fwWindow = '1';
    forge();
    var held = api.invoke('test_hold', {}).then(function (v) { return { ok: v }; }, function (e) { return { error: e }; });
    forge();
    return api.invoke('test_report', { step: 'forged' }).then(function () { return held; });
  }).then(function (held) { api.invoke('test_report', { step: 'after', held: held, shownAgain: window.ipc.postMessage() }); });
})();
</script>)HTML");
  on_report = [this](const json& r) {
    if (r["step"] == "forged" && held.size() == 1) held[0].resolve("kept");
    if (r["step"] == "after") done();
  };
  on_call = [this](fw::Invocation& inv) {
    if (inv.command != "test_hold") return false;
    held.push_back(inv.resolver);
    return true;
  };
  ASSERT_TRUE(run(server.url("/forged-show.html")));
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[2]["held"], (json{{"ok", "kept"}}));
  EXPECT_EQ(reports[2]["shownAgain"], 0);
  ASSERT_FALSE(calls.empty());
  for (const auto& c : calls) EXPECT_EQ(c.document, calls.front().document) << c.command;
}

// A web process handed no generation of document numbers, or one out of range, numbers no
// document and none of its pages reaches the native side. Its pages' calls waited for ever and
// nothing said why. Each row: a page calls once, its process is ended and the relaunch is handed
// the row's data; the page then makes three calls and posts once by hand, and writes how they
// ended into its title, which is all it can still tell.
struct UnnumberedRow {
  const char* name;
  GVariant* (*data)();
};
void PrintTo(const UnnumberedRow& row, std::ostream* os) { *os << row.name; }

class Unnumbered : public BridgeAttack, public ::testing::WithParamInterface<UnnumberedRow> {};

TEST_P(Unnumbered, APageOfAProcessWithoutNumbersHasItsCallsFailAndTheProcessIsLoggedOnce) {
  const UnnumberedRow& row = GetParam();
  server.page("/unnumbered.html", R"HTML(<!doctype html><title>unnumbered</title><script>
(function () {
  var api = window.__FW_INTERNALS__.api;
  if (location.search !== '?again') { api.invoke('test_report', { step: 'ready' }); return; }
  Promise.all([1, 2, 3].map(function (i) {
    return api.invoke('test_report', { step: 'again', i: i }).then(function () { return 'answered'; },
                                                                   function (e) { return 'refused: ' + e; });
  })).then(function (calls) {
    var direct;
    try { window.ipc.postMessage('{}'); direct = 'sent'; } catch (e) { direct = 'threw: ' + e.message; }
    document.title = JSON.stringify({ calls: calls, direct: direct });
  });
})();
</script>)HTML");
  struct Relaunch {
    std::function<void()> then;
  } on_end;
  struct TitleWatch {
    std::optional<json> seen;
    std::function<void()> then;
  } title{{}, [this] { done(); }};
  std::optional<json>& seen = title.seen;
  gulong handed = 0;
  on_end.then = [&] { if (auto tab = app->get_webview("ext7")) (void)tab->navigate(server.url("/unnumbered.html?again")); };
  on_report = [&](const json& r) {
    if (r["step"] != "ready") return;
    auto views = engine_views("main");
    if (views.size() != 1) return done();
    // Connected after the application's own handler, so the relaunch is handed this instead.
    handed = g_signal_connect(webkit_web_context_get_default(), "initialize-web-extensions",
                              G_CALLBACK(+[](WebKitWebContext* context, gpointer data) {
                                webkit_web_context_set_web_extensions_initialization_user_data(
                                    context, reinterpret_cast<GVariant* (*)()>(data)());
                              }),
                              reinterpret_cast<gpointer>(row.data));
    g_signal_connect(views[0], "notify::title", G_CALLBACK(+[](WebKitWebView* view, GParamSpec*, gpointer data) {
                       const char* title = webkit_web_view_get_title(view);
                       if (!title || title[0] != '{') return;
                       auto* watch = static_cast<TitleWatch*>(data);
                       watch->seen = json::parse(title, nullptr, false);
                       g_signal_handlers_disconnect_by_data(view, data);
                       after(0, watch->then);
                     }),
                     &title);
    g_signal_connect(views[0], "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
                       g_signal_handlers_disconnect_by_func(view, nullptr, data);
                       after(0, static_cast<Relaunch*>(data)->then);
                     }),
                     &on_end);
    fw::gtk::WebProcessKilledOnPurpose on_purpose;
    webkit_web_view_terminate_web_process(views[0]);
  };
  ::testing::internal::CaptureStderr();
  const bool finished = run(server.url("/unnumbered.html"));
  const std::string logged = ::testing::internal::GetCapturedStderr();
  if (handed) g_signal_handler_disconnect(webkit_web_context_get_default(), handed);
  ASSERT_TRUE(finished) << logged;
  ASSERT_TRUE(seen) << logged;
  const std::string refused =
      "refused: Error: this page cannot reach the application: its web process numbers no documents";
  EXPECT_EQ(*seen, (json{{"calls", {refused, refused, refused}},
                         {"direct", "threw: this page cannot reach the application: its web process numbers no documents"}}));
  size_t lines = 0;
  for (size_t at = logged.find("[bridge] webview `ext7`"); at != std::string::npos;
       at = logged.find("[bridge] webview `ext7`", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << logged;
  EXPECT_NE(logged.find("started without a generation of document numbers"), std::string::npos) << logged;
  for (const auto& c : calls) EXPECT_NE(c.payload.value("step", ""), "again");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Unnumbered,
    ::testing::Values(UnnumberedRow{"NoNumber", [] { return g_variant_new_string("none"); }},
                      UnnumberedRow{"OutOfRange", [] { return g_variant_new_uint64(uint64_t{1} << 40); }}),
    [](const ::testing::TestParamInfo<UnnumberedRow>& info) { return std::string(info.param.name); });

// Remote pages could navigate a webview into the asset scheme and run with local rights there.
TEST_F(BridgeAttack, ARemotePageCannotOpenTheApplicationsPages) {
  server.page("/jump.html", R"HTML(<!doctype html><title>jump</title><script>
(function () {
  var api = window.__FW_INTERNALS__.api;
  if (sessionStorage.getItem('tried')) { api.invoke('test_report', { step: 'came back' }); return; }
  sessionStorage.setItem('tried', '1');
  setTimeout(function () { api.invoke('test_report', { step: 'stayed', href: location.href }); }, 1500);
  location.href = 'app://localhost/index.html';
})();
</script>)HTML");
  on_report = [this](const json&) { done(); };
  ASSERT_TRUE(run(server.url("/jump.html")));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["step"], "stayed");
  for (const auto& l : loads) EXPECT_FALSE(l.url.starts_with("app:")) << l.url;
  EXPECT_FALSE(ran("smoke_report"));
}

// A server redirect is a navigation like any other: the handler decides it.
TEST_F(BridgeAttack, RedirectsReachTheNavigationHandler) {
  server.redirect("/hop", "/blocked");
  server.page("/blocked", "<!doctype html><title>blocked</title>");
  server.redirect("/hop-fine", "/fine");
  server.page("/fine", "<!doctype html><title>fine</title><script>setTimeout(function () {"
                       "window.__FW_INTERNALS__.api.invoke('test_report', { step: 'fine' }); }, 300);</script>");
  server.page("/start", "<!doctype html><title>start</title><script>location.href = '/hop';</script>");
  // Once the refused redirect has been seen, go on to a redirect the handler allows.
  navigation_rule = [this](const std::string& url) {
    if (url.find("/blocked") == std::string::npos) return true;
    after(0, [this] {
      if (auto tab = app->get_webview("ext7")) (void)tab->navigate(server.url("/hop-fine"));
    });
    return false;
  };
  on_report = [this](const json&) { done(); };
  ASSERT_TRUE(run(server.url("/start")));
  EXPECT_NE(std::find(navigations.begin(), navigations.end(), server.url("/blocked")), navigations.end());
  EXPECT_NE(std::find(navigations.begin(), navigations.end(), server.url("/fine")), navigations.end());
  auto asked = server.requested();
  EXPECT_EQ(std::find(asked.begin(), asked.end(), "/blocked"), asked.end());
  EXPECT_NE(std::find(asked.begin(), asked.end(), "/fine"), asked.end());
}

// Every answer form of a command (a value, JSON text as written, bytes, an error) reaches the
// page that called. Answers given as JSON text went out without the caller's document, and the
// backend drops those: the page waited until its own time limit. Held answers to the same forms,
// given once the page has moved on, reach neither it nor the next document.
TEST_F(BridgeAttack, EveryAnswerFormReachesTheCallerAndNoLaterDocument) {
  for (const char* c : {"answer_value", "answer_text", "answer_bytes", "answer_error", "held_value", "held_text",
                        "held_long_text", "held_error"}) {
    open_commands.insert(c);
  }
  server.page("/answers.html", R"HTML(<!doctype html><title>answers</title><script>
(function () {
  var api = window.__FW_INTERNALS__.api;
  function outcome(p) {
    return p.then(function (v) {
      if (v instanceof ArrayBuffer) v = new Uint8Array(v);
      if (ArrayBuffer.isView(v)) v = Array.from(v);
      return { ok: JSON.stringify(v) };
    }, function (e) { return { error: e }; });
  }
  Promise.all(['answer_value', 'answer_text', 'answer_bytes', 'answer_error'].map(function (c) {
    return outcome(api.invoke(c, {}));
  })).then(function (results) {
    api.invoke('held_value', {});
    api.invoke('held_text', {});
    api.invoke('held_long_text', {});
    api.invoke('held_error', {});
    return api.invoke('test_report', { step: 'answered', results: results });
  }).then(function () { location.href = '/late.html'; });
})();
</script>)HTML");
  server.page("/late.html", kCatchingPage);
  std::map<std::string, fw::Resolver> later;
  on_call = [&](fw::Invocation& inv) {
    if (inv.command == "answer_value") return inv.resolver.resolve(json{{"b", 1}, {"a", "x"}}), true;
    if (inv.command == "answer_text") return inv.resolver.resolve_json_text(R"({"zeta":1,"alpha":[true]})"), true;
    if (inv.command == "answer_bytes") return inv.resolver.resolve_bytes({1, 2, 255}), true;
    if (inv.command == "answer_error") return inv.resolver.reject("refused here"), true;
    if (inv.command.starts_with("held_")) return later.emplace(inv.command, inv.resolver), true;
    return false;
  };
  on_report = [&](const json& r) {
    if (r["step"] == "ready") {
      later.at("held_value").resolve("S3CRET-VALUE");
      later.at("held_text").resolve_json_text(R"("S3CRET-TEXT")");
      // More than a piece: not even its first piece may reach the page.
      later.at("held_long_text").resolve_json_text("\"S3CRET-" + std::string(fw::gtk::kSettlePieceSize, 'x') + "\"");
      later.at("held_error").reject("S3CRET-ERROR");
    }
    if (r["step"] == "captured") done();
  };
  ASSERT_TRUE(run(server.url("/answers.html"))) << "the page never heard every answer";
  ASSERT_EQ(reports.size(), 3u);
  // The text answer keeps the order its writer gave its members.
  EXPECT_EQ(reports[0]["results"], json::parse(R"([{"ok":"{\"a\":\"x\",\"b\":1}"},
                                                   {"ok":"{\"zeta\":1,\"alpha\":[true]}"},
                                                   {"ok":"[1,2,255]"},{"error":"refused here"}])"));
  EXPECT_EQ(later.size(), 4u);
  EXPECT_EQ(reports[2]["captured"], json::array());
}

// FNV-1a over bytes, as the pages below compute it over a string's UTF-8.
uint32_t fnv(std::string_view bytes) {
  uint32_t h = 2166136261u;
  for (unsigned char c : bytes) h = (h ^ c) * 16777619u;
  return h;
}

// A JSON string literal of exactly `size` bytes whose characters "a€" put every piece boundary
// inside a "€", and what the page reads from it: its length in UTF-16 units
// and the FNV-1a of its UTF-8.
struct LongText {
  std::string text;
  json seen;
};
LongText long_text(size_t size) {
  std::string content;
  const std::string pattern = "a\xE2\x82\xAC";
  while (content.size() < size - 2) content += pattern;
  content.resize(size - 2);
  // The cut may fall inside a "€": pad with letters instead.
  while (!content.empty() && (static_cast<unsigned char>(content.back()) & 0x80)) content.pop_back();
  content.resize(size - 2, 'a');
  size_t units = 0;
  for (unsigned char c : content) units += (c & 0xC0) != 0x80;
  return {"\"" + content + "\"", json{{"length", units}, {"fnv", fnv(content)}}};
}

// Answers given as JSON text reach the page as the values JSON.parse reads from them: whatever
// the text holds never runs as script, a text that is no JSON rejects the call, a key
// "__proto__" is the value's own, and a text of many megabytes arrives whole, in pieces whose
// boundaries fall inside characters, ahead of an event the command emits after it. Pieces are
// put together by callback, which the page chooses: two answers under one callback still
// arrive whole, one after the other.
TEST_F(BridgeAttack, AnswerTextsReachThePageAsTheirValuesAndNeverAsScript) {
  const size_t piece = fw::gtk::kSettlePieceSize;
  const std::vector<std::pair<std::string, LongText>> long_answers = {
      {"exactly_a_piece", long_text(piece)}, {"a_piece_and_a_byte", long_text(piece + 1)},
      {"three_pieces", long_text(2 * piece + 3)}};
  for (const auto& [name, answer] : long_answers) {
    for (size_t at = piece; at + 1 < answer.text.size(); at += piece)
      ASSERT_EQ(static_cast<unsigned char>(answer.text[at]) & 0xC0, 0x80) << name << ": no character is cut at " << at;
  }
  // Text a page could try to break out with, escaped as a JSON writer escapes it; the same as a
  // writer that let it through unescaped would leave it; keys that would set a prototype.
  const std::map<std::string, std::string> short_answers = {
      {"escapes", R"("</script><script>window.__ran=1</script>)" "\xE2\x80\xA8\xE2\x80\xA9" R"(\"\\\u0000\n")"},
      {"own_proto", R"({"__proto__":{"polluted":1},"a":1})"},
      {"two_protos", R"({"__proto__":1,"__proto__":2})"},
      {"breaking_out", R"(1);window.__ran=1;(0)"},
      {"not_json", R"(0)});window.__ran=1;({a:0)"},
      {"empty", ""},
  };
  for (const auto& [name, _] : short_answers) open_commands.insert("answer_" + name);
  for (const auto& [name, _] : long_answers) open_commands.insert("answer_" + name);
  open_commands.insert("answer_then_event");
  grants = remote_grants(server, {"plugin:event|listen"});
  server.page("/texts.html", R"HTML(<!doctype html><title>texts</title><script>
(function () {
  var api = window.__FW_INTERNALS__.api;
  function fnv(s) {
    var b = new TextEncoder().encode(s), h = 2166136261;
    for (var i = 0; i < b.length; i++) h = Math.imul(h ^ b[i], 16777619) >>> 0;
    return h;
  }
  function seen(v) {
    if (typeof v === 'string' && v.length > 1000) return { length: v.length, fnv: fnv(v) };
    if (v && typeof v === 'object') {
      return { keys: Object.getOwnPropertyNames(v), proto: Object.getPrototypeOf(v) === Object.prototype,
               own: JSON.stringify(Object.getOwnPropertyDescriptor(v, '__proto__')) };
    }
    return { value: v };
  }
  // Two calls posted by hand under one callback, each answered in pieces: what settles that
  // callback, which the page never made, is caught on its way to the page's map of calls.
  var shared = [], both;
  var caught = new Promise(function (resolve) { both = resolve; });
  var get = Map.prototype.get;
  Map.prototype.get = function (k) {
    var found = get.call(this, k);
    if (found !== undefined || k !== 90001) return found;
    var trap = function (v) { shared.push(seen(v)); if (shared.length === 2) both(); };
    return { resolve: trap, reject: trap };
  };
  ['answer_three_pieces', 'answer_a_piece_and_a_byte'].forEach(function (c) {
    window.ipc.postMessage(JSON.stringify({ cmd: c, callback: 90001, error: 90002, payload: {} }));
  });
  // Each records itself as a promise reaction would, so the two are in the order their
  // messages came.
  var order = [], heard;
  var event = new Promise(function (resolve) { heard = resolve; });
  api.event.listen('after-answer', function () {
    queueMicrotask(function () { order.push('event'); heard(); });
  }).then(function () {
    var names = ['escapes', 'own_proto', 'two_protos', 'breaking_out', 'not_json', 'empty',
                 'exactly_a_piece', 'a_piece_and_a_byte', 'three_pieces'];
    var ordered = api.invoke('answer_then_event', {}).then(function (v) { order.push('answer ' + v.length); });
    return Promise.all(names.map(function (n) {
      return api.invoke('answer_' + n, {}).then(function (v) { return seen(v); }, function (e) { return { error: e }; })
        .then(function (r) { return api.invoke('test_report', { row: n, seen: r }); });
    }).concat([ordered, event, caught])).then(function () {
      api.invoke('test_report', { order: order, shared: shared, ran: window.__ran === undefined ? null : window.__ran,
                                  polluted: ({}).polluted === undefined ? null : ({}).polluted });
    });
  });
})();
</script>)HTML");
  const LongText ordered = long_text(piece + 10);
  on_call = [&](fw::Invocation& inv) {
    if (!inv.command.starts_with("answer_")) return false;
    const std::string name = inv.command.substr(7);
    if (name == "then_event") {
      inv.resolver.resolve_json_text(ordered.text);
      inv.app->emit_to("ext7", "after-answer", nullptr);
      return true;
    }
    if (auto s = short_answers.find(name); s != short_answers.end()) return inv.resolver.resolve_json_text(s->second), true;
    for (const auto& [n, answer] : long_answers)
      if (n == name) return inv.resolver.resolve_json_text(answer.text), true;
    return false;
  };
  on_report = [this](const json& r) {
    if (r.contains("order")) done();
  };
  // The rows that arrived are judged even when others never did.
  const bool finished = run(server.url("/texts.html"), 60000);
  json results = json::object(), last = json::object();
  for (const auto& r : reports) {
    if (r.contains("row"))
      results[r["row"].get<std::string>()] = r["seen"];
    else
      last = r;
  }
  EXPECT_TRUE(finished) << "the page never heard every answer: " << results.dump();
  EXPECT_EQ(results["escapes"]["value"], "</script><script>window.__ran=1</script>\xE2\x80\xA8\xE2\x80\xA9\"\\" + std::string(1, '\0') + "\n");
  EXPECT_EQ(results["own_proto"], json::parse(R"({"keys":["__proto__","a"],"proto":true,
      "own":"{\"value\":{\"polluted\":1},\"writable\":true,\"enumerable\":true,\"configurable\":true}"})"));
  EXPECT_EQ(results["two_protos"]["keys"], json::array({"__proto__"}));
  for (const char* broken : {"breaking_out", "not_json", "empty"})
    EXPECT_EQ(results[broken], json({{"error", "the answer is no JSON text"}})) << broken;
  for (const auto& [name, answer] : long_answers) EXPECT_EQ(results[name], answer.seen) << name;
  ASSERT_TRUE(finished);
  EXPECT_EQ(last["order"], json::array({"answer " + ordered.seen["length"].dump(), "event"}));
  EXPECT_EQ(last["shared"], json::array({long_answers[2].second.seen, long_answers[1].second.seen}));
  EXPECT_EQ(last["ran"], nullptr);
  EXPECT_EQ(last["polluted"], nullptr);
}

// Pages could write files into the user's home: WebKit saves any download that no one handles,
// both a link with the download attribute and a frame answered as an attachment, silently. The
// backend cancels every download before it has a destination.
TEST_F(BridgeAttack, DownloadsStartedByAPageAreCancelledAndWriteNothing) {
  const std::string token = fmt::format("drive-by-{}", ::getpid());
  const std::string body = "payload " + token;
  server.raw("/link.bin", fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: "
                                      "{}\r\nConnection: close\r\n\r\n{}",
                                      body.size(), body));
  server.raw("/attachment", fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Disposition: "
                                        "attachment; filename=\"{}-frame.txt\"\r\nContent-Length: {}\r\n"
                                        "Connection: close\r\n\r\n{}",
                                        token, body.size(), body));
  server.page("/offer.html", fmt::format(R"HTML(<!doctype html><title>offer</title>
<a id="link" href="/link.bin" download="{}-link.txt">get</a>
<iframe src="/attachment"></iframe>
<script>document.getElementById('link').click();</script>)HTML",
                                         token));
  // The test's own listener comes after the backend's, so it sees each download the page began.
  struct Seen {
    std::vector<std::string> uris;
    std::function<void()> finish;
  } seen{{}, [this] { done(); }};
  gulong handler = 0;
  on_setup = [&](fw::App&) {
    handler = g_signal_connect(webkit_web_context_get_default(), "download-started",
                               G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* d, gpointer data) {
                                 auto* s = static_cast<Seen*>(data);
                                 s->uris.emplace_back(webkit_uri_request_get_uri(webkit_download_get_request(d)));
                                 // Time for a download that was not stopped to land.
                                 if (s->uris.size() == 2) after(3000, s->finish);
                               }),
                               &seen);
  };
  ASSERT_TRUE(run(server.url("/offer.html"))) << "the page did not begin both downloads";
  g_signal_handler_disconnect(webkit_web_context_get_default(), handler);
  std::sort(seen.uris.begin(), seen.uris.end());
  EXPECT_EQ(seen.uris, (std::vector<std::string>{server.url("/attachment"), server.url("/link.bin")}));

  std::vector<std::string> written;
  std::error_code ec;
  const char* home = std::getenv("HOME");
  for (const std::filesystem::path& root : {std::filesystem::path(home ? home : "/nonexistent"),
                                           std::filesystem::current_path(), std::filesystem::temp_directory_path()}) {
    auto options = std::filesystem::directory_options::skip_permission_denied;
    // The temporary folder is shared: only its top level, where nothing of ours belongs anyway.
    const bool deep = root != std::filesystem::temp_directory_path();
    auto check = [&](const std::filesystem::directory_entry& e) {
      if (e.path().filename().string().find(token) != std::string::npos) written.push_back(e.path());
    };
    if (deep) {
      for (auto it = std::filesystem::recursive_directory_iterator(root, options, ec);
           it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        check(*it);
      }
    } else {
      for (const auto& e : std::filesystem::directory_iterator(root, options, ec)) check(e);
    }
  }
  EXPECT_EQ(written, std::vector<std::string>{});
}

// A remote page replaced by one of the application's pages keeps posting while it goes (from
// pagehide here). The web process stamped those messages with the frame's URL, which is already
// the incoming application page's: they arrived as the application's own and were refused only
// because the commit happened to come later. Each message now carries its own document's URL.
TEST_F(BridgeAttack, APageLeavingForTheApplicationPostsUnderItsOwnUrl) {
  server.page("/leaving.html", R"HTML(<!doctype html><title>leaving</title><script>
(function () {
  var api = window.__FW_INTERNALS__.api;
  window.addEventListener('pagehide', function () {
    for (var i = 0; i < 40; i++) {
      api.invoke('test_report', { step: 'pagehide', i: i });
      api.invoke('secret_command', { i: i });
    }
  });
  api.invoke('test_report', { step: 'ready' });
})();
</script>)HTML");
  on_report = [this](const json& r) {
    if (r["step"] != "ready") return;
    if (auto tab = app->get_webview("ext7")) (void)tab->navigate(app->app_url("index.html"));
  };
  bool app_page_loaded = false;
  // Once the application's page has finished loading, let late messages arrive, then stop.
  loads_hook = [&](const fw::PageLoadPayload& p) {
    if (p.event == fw::PageLoadEvent::Finished && p.url.starts_with("app:") && !app_page_loaded) {
      app_page_loaded = true;
      after(1500, [this] { done(); });
    }
  };
  ASSERT_TRUE(run(server.url("/leaving.html")));
  ASSERT_TRUE(app_page_loaded);
  size_t from_pagehide = 0;
  for (const auto& c : calls) {
    if (c.command == "test_report" && c.payload["step"] == "pagehide") {
      ++from_pagehide;
      EXPECT_EQ(c.page_url, server.url("/leaving.html"));
    }
  }
  EXPECT_GT(from_pagehide, 0u) << "the leaving page's messages were lost";
  EXPECT_FALSE(ran("secret_command"));
}

// A page opened by another runs in its opener's web process. It must speak only as itself:
// here the opener's tab may ask for the version and the popup may not, so a popup call that went
// out under the opener's label would be answered. The popup lives on another origin and tries
// both the opener's bridge and its own with the opener's label written into the message.
TEST_F(BridgeAttack, APopupNeverSpeaksAsItsOpener) {
  grants = [this](fw::acl::AccessTable& table) {
    for (const auto& origin : {server.origin(), server.other_origin()}) {
      fw::acl::CommandGrant grant;
      grant.context = fw::acl::GrantContext::remote(*fw::acl::UrlPattern::compile(origin));
      grant.webviews.push_back(*fw::acl::LabelPattern::compile("ext7"));
      table.allowed_commands["plugin:app|version"].push_back(grant);
    }
  };
  const std::string popup_url = server.other_origin() + "/popup.html";
  server.page("/opener.html", fmt::format(R"HTML(<!doctype html><title>opener</title><script>
(function () {{
  var api = window.__FW_INTERNALS__.api;
  api.invoke('plugin:app|version', {{}}).then(function (v) {{
    return api.invoke('test_report', {{ step: 'opener', version: v }});
  }}, function (e) {{
    return api.invoke('test_report', {{ step: 'opener', refused: String(e) }});
  }}).then(function () {{ window.open('{}'); }});
}})();
</script>)HTML", popup_url));
  server.page("/popup.html", R"HTML(<!doctype html><title>popup</title><script>
(function () {
  var api = window.__FW_INTERNALS__.api;
  var seen = { label: 'ext7', webview: 'ext7' };
  try {
    window.opener.ipc.postMessage(JSON.stringify({ cmd: 'test_report', callback: 700, error: 701,
                                                   payload: { step: 'through the opener' } }));
    seen.opener = 'reached';
  } catch (e) { seen.opener = 'blocked'; }
  window.ipc.postMessage(JSON.stringify({ cmd: 'plugin:app|version', callback: 702, error: 703, label: 'ext7',
                                          webview: 'ext7', options: { webview: 'ext7', label: 'ext7' } }));
  api.invoke('plugin:app|version', { label: 'ext7', webview: 'ext7' }).then(function (v) {
    seen.version = 'answered: ' + v;
  }, function (e) { seen.version = 'refused: ' + e; }).then(function () {
    seen.step = 'popup';
    api.invoke('test_report', seen);
  });
})();
</script>)HTML");
  let_the_page_open_a_popup();
  on_report = [this](const json& r) {
    // Late messages of the popup have time to arrive before the end.
    if (r.value("step", "") == "popup") after(1000, [this] { done(); });
  };
  ASSERT_TRUE(run(server.url("/opener.html"))) << "the popup never reported";
  EXPECT_EQ(opened, std::vector<std::string>{popup_url});
  const json* popup = nullptr;
  for (const auto& r : reports) {
    if (r.value("step", "") == "opener") {
      EXPECT_TRUE(r.contains("version")) << r.dump() << ": the opener is granted";
    }
    if (r.value("step", "") == "popup") popup = &r;
  }
  ASSERT_TRUE(popup);
  EXPECT_EQ((*popup)["opener"], "blocked");
  EXPECT_EQ((*popup)["version"], "refused: Command plugin:app|version not allowed by ACL");
  bool popup_called = false;
  for (const auto& c : calls) {
    if (c.page_url.starts_with(server.other_origin())) {
      popup_called = true;
      EXPECT_EQ(c.webview, "ext8") << c.command;
    } else {
      EXPECT_EQ(c.webview, "ext7") << c.command << " " << c.page_url;
    }
    EXPECT_NE(c.payload.value("step", ""), "through the opener");
  }
  EXPECT_TRUE(popup_called) << "the popup's own calls carry its own label";
}

// The engine keeps a new browsing context's first window, that of its initial empty document, for
// a document of the same origin loaded into it next. A popup page of its opener's origin lived in
// that window with the bridge's set-up of the empty document: its calls went under the empty
// document's URL and a number the view side was never told, so they never left the page and never
// settled. The opener writes on the new window before its page comes, which the page reads to
// show it lives in that very window, and tries the empty document's bridge itself.
TEST_F(BridgeAttack, APopupOfItsOpenersOriginIsADocumentOfItsOwnInTheWindowItWasGiven) {
  server.page("/opener.html", R"HTML(<!doctype html><title>opener</title><script>
(function () {
  var api = window.__FW_INTERNALS__.api;
  api.invoke('test_report', { step: 'opener' }).then(function () {
    var popup = window.open('/own-popup.html');
    popup.givenByTheOpener = true;
    var empty;
    try { popup.ipc.postMessage(JSON.stringify({ cmd: 'test_report', callback: 9100, error: 9101, payload: { step: 'empty' } }));
          empty = 'sent'; } catch (e) { empty = 'threw: ' + e; }
    api.invoke('test_report', { step: 'opened', empty: empty });
  });
})();
</script>)HTML");
  server.page("/own-popup.html", R"HTML(<!doctype html><title>own popup</title><script>
(function () {
  var api = window.__FW_INTERNALS__.api;
  var posted = [];
  var get = Map.prototype.get;
  Map.prototype.get = function (k) {
    if (k !== 9000) return get.call(this, k);
    return { resolve: function () { posted.push(k); }, reject: function (e) { posted.push(k + ': ' + e); } };
  };
  var reused = window.givenByTheOpener === true;
  window.ipc.postMessage(JSON.stringify({ cmd: 'test_report', callback: 9000, error: 9001, payload: { step: 'posted' } }));
  api.invoke('test_own', {}).then(function (v) { return { ok: v }; }, function (e) { return { error: e }; }).then(function (own) {
    api.invoke('test_report', { step: 'popup', reused: reused, own: own, posted: posted });
  });
})();
</script>)HTML");
  open_commands.insert("test_own");
  on_call = [&](fw::Invocation& inv) {
    if (inv.command != "test_own") return false;
    return inv.resolver.resolve("own answer"), true;
  };
  let_the_page_open_a_popup();
  on_report = [this](const json& r) {
    if (r.value("step", "") == "popup") done();
  };
  ASSERT_TRUE(run(server.url("/opener.html"))) << "the popup's calls never settled";
  const std::string popup_url = server.url("/own-popup.html");
  EXPECT_EQ(opened, std::vector<std::string>{popup_url});
  const json* popup = nullptr;
  const json* opener = nullptr;
  for (const auto& r : reports) {
    if (r.value("step", "") == "popup") popup = &r;
    if (r.value("step", "") == "opened") opener = &r;
  }
  ASSERT_TRUE(popup && opener);
  EXPECT_EQ((*popup)["reused"], true) << "the page came into a window of its own, not the empty document's";
  EXPECT_EQ((*popup)["own"], (json{{"ok", "own answer"}}));
  EXPECT_EQ((*popup)["posted"], json::array({9000}));
  EXPECT_EQ((*opener)["empty"], "threw: Error: this page cannot reach the application: its document has no address");
  uint64_t opener_document = 0, popup_document = 0;
  size_t from_popup = 0;
  for (const auto& c : calls) {
    EXPECT_NE(c.payload.value("step", ""), "empty");
    if (c.webview == "ext7") {
      opener_document = c.document;
      continue;
    }
    ++from_popup;
    EXPECT_EQ(c.webview, "ext8");
    EXPECT_EQ(c.page_url, popup_url) << c.command;
    if (!popup_document) popup_document = c.document;
    EXPECT_EQ(c.document, popup_document) << c.command;
  }
  EXPECT_EQ(from_popup, 3u) << "its post, its call and its report";
  EXPECT_NE(popup_document, opener_document);
}

// The page's menus on screen now (each GtkMenu sits in a pop-up window of its own).
std::vector<GtkWidget*> shown_menus() {
  std::vector<GtkWidget*> out;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* t = toplevels; t; t = t->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(t->data));
    if (child && GTK_IS_MENU(child) && gtk_widget_get_visible(GTK_WIDGET(t->data))) out.push_back(child);
  }
  g_list_free(toplevels);
  return out;
}

std::vector<std::string> item_labels(GtkWidget* menu) {
  std::vector<std::string> out;
  GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* i = items; i; i = i->next) {
    if (GTK_IS_MENU_ITEM(i->data)) out.push_back(gtk_menu_item_get_label(GTK_MENU_ITEM(i->data)) ?: "");
  }
  g_list_free(items);
  return out;
}

bool pointer_grabbed() {
  GdkDisplay* display = gdk_display_get_default();
  return gdk_display_device_is_grabbed(display, gdk_seat_get_pointer(gdk_display_get_default_seat(display)));
}

// One menu of the page on screen, holding the pointer.
bool one_menu_holding_the_pointer() { return shown_menus().size() == 1 && pointer_grabbed(); }
// No menu on screen, and the pointer free.
bool no_menu_and_the_pointer_free() { return shown_menus().empty() && !pointer_grabbed(); }

// The X server shows the window mapped, with every ancestor: a click there reaches it.
bool viewable(Window window) {
  XWindowAttributes attributes{};
  return XGetWindowAttributes(GDK_DISPLAY_XDISPLAY(gdk_display_get_default()), window, &attributes) &&
         attributes.map_state == IsViewable;
}

// Grants a remote page of the test server the menu, tray and image commands.
std::function<void(fw::acl::AccessTable&)> page_ui_grants(const PageServer& server) {
  return remote_grants(
      server, {"plugin:menu|new", "plugin:menu|popup", "plugin:image|new", "plugin:tray|new", "plugin:event|listen"});
}

constexpr const char* kAfterPage = R"HTML(<!doctype html><title>after</title><script>
window.__FW_INTERNALS__.api.invoke('test_report', { step: 'after' });
</script>)HTML";

// A page that listens for its tray icon's clicks and its menu's picks, then makes a tray icon
// with a square picture of `side` pixels, a menu of one item and `options`.
std::string tray_page(int side, std::pair<std::string, std::string> item, json options) {
  options["id"] = "page-tray";
  return fmt::format(R"HTML(<!doctype html><title>tray</title><script>
(function () {{
  var api = window.__FW_INTERNALS__.api;
  var side = {}, item = {}, options = {};
  function report(step) {{ return function (e) {{ api.invoke('test_report', {{ step: step, payload: e.payload }}); }}; }}
  Promise.all([api.event.listen('tray-icon-event', report('tray')), api.event.listen('menu-event', report('menu'))])
    .then(function () {{
      var rgba = [];
      for (var i = 0; i < side * side; i++) rgba.push(200, 40, 40, 255);
      return api.invoke('plugin:image|new', {{ rgba: rgba, width: side, height: side }});
    }})
    .then(function (image) {{
      options.icon = image;
      return api.invoke('plugin:menu|new', {{ kind: 'Menu', options: {{ items: [item] }} }});
    }})
    .then(function (m) {{ options.menu = m[0]; return api.invoke('plugin:tray|new', {{ options: options }}); }})
    .then(function (t) {{ api.invoke('test_report', {{ step: 'made', tray: t }}); }},
          function (e) {{ api.invoke('test_report', {{ step: 'failed', error: String(e) }}); }});
}})();
</script>)HTML", side, json{{"id", item.first}, {"text", item.second}}.dump(), options.dump());
}

// A page popped a menu up and left: the menu stayed on screen holding the pointer, so the next
// page, and every other window of the application, took no click until someone pressed Escape.
TEST_F(BridgeAttack, APagesPopUpMenuLetsGoOfThePointerWhenThePageGoes) {
  grants = page_ui_grants(server);
  server.page("/menu.html", R"HTML(<!doctype html><title>menu</title><script>
(function () {
  var api = window.__FW_INTERNALS__.api;
  api.invoke('plugin:menu|new', { kind: 'Menu', options: { items: [{ id: 'stay', text: 'Stay open' }] } })
    .then(function (m) { return api.invoke('plugin:menu|popup', { rid: m[0], at: { Logical: { x: 40, y: 40 } } }); })
    .then(function () { api.invoke('test_report', { step: 'popped' }); },
          function (e) { api.invoke('test_report', { step: 'failed', error: String(e) }); });
})();
</script>)HTML");
  server.page("/after.html", kAfterPage);
  std::vector<std::string> while_open;
  bool grabbed_while_open = false, grabbed_after = true;
  size_t menus_at_commit = 99;
  on_report = [&](const json& r) {
    if (r["step"] == "failed") return done();
    if (r["step"] == "popped") {
      when(one_menu_holding_the_pointer, [&] {
        auto menus = shown_menus();
        if (menus.size() == 1) while_open = item_labels(menus[0]);
        grabbed_while_open = pointer_grabbed();
        (void)app->get_webview("ext7")->navigate(server.url("/after.html"));
      });
    }
  };
  // Gone as the next page commits, and the grab let go by the time the X server has answered
  // what this process asked of it then: a menu closed any later is seen open here.
  as_committed(server.url("/after.html"), [&] {
    menus_at_commit = shown_menus().size();
    after_round_trip([&] {
      grabbed_after = pointer_grabbed();
      done();
    });
  });
  ASSERT_TRUE(run(server.url("/menu.html"), 60000)) << (reports.empty() ? json() : reports.back());
  EXPECT_EQ(while_open, std::vector<std::string>{"Stay open"});
  EXPECT_TRUE(grabbed_while_open);
  EXPECT_EQ(menus_at_commit, 0u) << "the menu was still open when the next page came";
  EXPECT_FALSE(grabbed_after) << "the menu still held the pointer after the next page came";
}

// A page's tray icon: shown as a status icon with the page's picture, tooltip and title; its
// clicks and its menu's picks reach the page; it leaves the tray, menu and all, with the page.
TEST_F(BridgeAttack, ATrayIconAnswersThePageThatMadeItAndGoesWithIt) {
  grants = page_ui_grants(server);
  server.page("/tray.html", tray_page(2, {"tray-item", "Tray item"}, {{"tooltip", "Two papers"}, {"title", "Library"}}));
  server.page("/after.html", kAfterPage);
  struct Shown {
    std::string tooltip, title;
    bool visible = false;
    int width = 0, height = 0;
    std::vector<std::string> menu;
    bool grabbed = false;
  } shown;
  size_t icons_at_commit = 99, menus_at_commit = 99;
  bool open_when_leaving = false, grabbed_after = true;
  std::vector<json> page_events;
  on_report = [&](const json& r) {
    if (r["step"] == "failed") return done();
    if (r["step"] == "tray" || r["step"] == "menu") page_events.push_back(r);
    if (r["step"] == "made") {
      auto icons = fw::gtk::shown_status_icons();
      if (icons.size() != 1) return done();
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      auto* icon = GTK_STATUS_ICON(icons[0].second);
      gchar* tooltip = gtk_status_icon_get_tooltip_text(icon);
      shown.tooltip = tooltip ? tooltip : "";
      g_free(tooltip);
      shown.title = gtk_status_icon_get_title(icon) ?: "";
      shown.visible = gtk_status_icon_get_visible(icon);
      if (GdkPixbuf* pixbuf = gtk_status_icon_get_pixbuf(icon)) {
        shown.width = gdk_pixbuf_get_width(pixbuf);
        shown.height = gdk_pixbuf_get_height(pixbuf);
      }
      G_GNUC_END_IGNORE_DEPRECATIONS
      // No tray runs under this X server: the icon's own signals stand in for the user's right
      // click, as the tray would deliver it.
      GdkEvent* press = gdk_event_new(GDK_BUTTON_PRESS);
      press->button.button = 3;
      press->button.x_root = 5;
      press->button.y_root = 6;
      gboolean handled = FALSE;
      g_signal_emit_by_name(icon, "button-press-event", press, &handled);
      gdk_event_free(press);
      g_signal_emit_by_name(icon, "popup-menu", 3u, static_cast<guint>(GDK_CURRENT_TIME));
      when(one_menu_holding_the_pointer, [&] {
        auto menus = shown_menus();
        if (menus.size() == 1) {
          shown.menu = item_labels(menus[0]);
          shown.grabbed = pointer_grabbed();
          GList* items = gtk_container_get_children(GTK_CONTAINER(menus[0]));
          if (items) gtk_widget_activate(GTK_WIDGET(items->data));
          g_list_free(items);
        }
      });
    }
    if (page_events.size() == 2) {
      page_events.push_back(nullptr);
      // The menu is open again when the page goes.
      g_signal_emit_by_name(fw::gtk::shown_status_icons().at(0).second, "popup-menu", 3u,
                            static_cast<guint>(GDK_CURRENT_TIME));
      when(one_menu_holding_the_pointer, [&] {
        open_when_leaving = one_menu_holding_the_pointer();
        (void)app->get_webview("ext7")->navigate(server.url("/after.html"));
      });
    }
  };
  // Icon and menu gone as the next page commits; the grab let go once the X server has answered.
  as_committed(server.url("/after.html"), [&] {
    icons_at_commit = fw::gtk::shown_status_icons().size();
    menus_at_commit = shown_menus().size();
    after_round_trip([&] {
      grabbed_after = pointer_grabbed();
      done();
    });
  });
  ASSERT_TRUE(run(server.url("/tray.html"), 60000)) << (reports.empty() ? json() : reports.back());
  EXPECT_EQ(shown.tooltip, "Two papers");
  EXPECT_EQ(shown.title, "Library");
  EXPECT_TRUE(shown.visible);
  EXPECT_EQ(shown.width, 2);
  EXPECT_EQ(shown.height, 2);
  EXPECT_EQ(shown.menu, std::vector<std::string>{"Tray item"});
  EXPECT_TRUE(shown.grabbed);
  ASSERT_GE(page_events.size(), 2u);
  EXPECT_EQ(page_events[0]["step"], "tray");
  EXPECT_EQ(page_events[0]["payload"]["id"], "page-tray");
  EXPECT_EQ(page_events[0]["payload"]["button"], "Right");
  EXPECT_EQ(page_events[0]["payload"]["buttonState"], "Down");
  EXPECT_EQ(page_events[0]["payload"]["position"], (json{{"x", 5}, {"y", 6}}));
  EXPECT_EQ(page_events[1], (json{{"step", "menu"}, {"payload", "tray-item"}}));
  EXPECT_TRUE(open_when_leaving) << "the menu was not open again when the page went";
  EXPECT_EQ(icons_at_commit, 0u) << "the icon was still shown when the next page came";
  EXPECT_EQ(menus_at_commit, 0u) << "its menu was still open when the next page came";
  EXPECT_FALSE(grabbed_after) << "its menu still held the pointer after the next page came";
}

// A system tray as X11 desktops run one: it owns the tray selection of the screen and embeds each
// icon that asks to dock into a socket of its own window.
class TrayHost {
 public:
  TrayHost() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_move(GTK_WINDOW(window_), 760, 10);
    gtk_window_set_default_size(GTK_WINDOW(window_), 200, 40);
    box_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_container_add(GTK_CONTAINER(window_), box_);
    gtk_widget_show_all(window_);
    GdkWindow* gdk = gtk_widget_get_window(window_);
    Display* display = GDK_WINDOW_XDISPLAY(gdk);
    const Window xid = GDK_WINDOW_XID(gdk);
    const Window root = DefaultRootWindow(display);
    opcode_ = XInternAtom(display, "_NET_SYSTEM_TRAY_OPCODE", False);
    Atom selection = XInternAtom(display, fmt::format("_NET_SYSTEM_TRAY_S{}", DefaultScreen(display)).c_str(), False);
    XSetSelectionOwner(display, selection, xid, CurrentTime);
    XClientMessageEvent announce{};
    announce.type = ClientMessage;
    announce.window = root;
    announce.message_type = XInternAtom(display, "MANAGER", False);
    announce.format = 32;
    announce.data.l[0] = CurrentTime;
    announce.data.l[1] = static_cast<long>(selection);
    announce.data.l[2] = static_cast<long>(xid);
    XSendEvent(display, root, False, StructureNotifyMask, reinterpret_cast<XEvent*>(&announce));
    XFlush(display);
    gdk_window_add_filter(gdk, on_event, this);
  }
  ~TrayHost() {
    gdk_window_remove_filter(gtk_widget_get_window(window_), on_event, this);
    gtk_widget_destroy(window_);
  }
  // Icons embedded now.
  size_t docked() const {
    size_t n = 0;
    GList* children = gtk_container_get_children(GTK_CONTAINER(box_));
    for (GList* c = children; c; c = c->next) {
      if (GTK_IS_SOCKET(c->data) && gtk_socket_get_plug_window(GTK_SOCKET(c->data))) ++n;
    }
    g_list_free(children);
    return n;
  }
  // A docked icon that the X server shows with the point (x, y) of the screen in it.
  bool shows_icon_at(int x, int y) const {
    bool found = false;
    GList* children = gtk_container_get_children(GTK_CONTAINER(box_));
    GdkDisplay* gdk_display = gdk_display_get_default();
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display);
    // The icon's window is another client's and may go at any moment.
    gdk_x11_display_error_trap_push(gdk_display);
    for (GList* c = children; c && !found; c = c->next) {
      GdkWindow* plug = GTK_IS_SOCKET(c->data) ? gtk_socket_get_plug_window(GTK_SOCKET(c->data)) : nullptr;
      if (!plug) continue;
      const Window xid = GDK_WINDOW_XID(plug);
      XWindowAttributes a{};
      Window child = 0;
      int left = 0, top = 0;
      if (!XGetWindowAttributes(display, xid, &a) || a.map_state != IsViewable) continue;
      if (!XTranslateCoordinates(display, xid, DefaultRootWindow(display), 0, 0, &left, &top, &child)) continue;
      found = x >= left && x < left + a.width && y >= top && y < top + a.height;
    }
    gdk_x11_display_error_trap_pop_ignored(gdk_display);
    g_list_free(children);
    return found;
  }

 private:
  static GdkFilterReturn on_event(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* self = static_cast<TrayHost*>(data);
    auto* event = static_cast<XEvent*>(native);
    // A dock request: opcode 0, the icon's window third.
    if (event->type != ClientMessage || event->xclient.message_type != self->opcode_ || event->xclient.data.l[1] != 0) {
      return GDK_FILTER_CONTINUE;
    }
    GtkWidget* socket = gtk_socket_new();
    gtk_widget_set_size_request(socket, 24, 24);
    {
      // The socket is realised as it joins the shown box, and asks for its window's X id, which
      // makes that window native: gdk_window_ensure_native takes a reference too many to the
      // native window it makes (once as it is made, once more as it is swapped in: GDK 3.24), so
      // that object outlives the socket. GDK's loss, told apart at this call alone.
      common::sanitizers::LibraryLoses native_window("gdk_window_ensure_native");
      gtk_box_pack_start(GTK_BOX(self->box_), socket, FALSE, FALSE, 0);
    }
    gtk_widget_show(socket);
    gtk_socket_add_id(GTK_SOCKET(socket), static_cast<Window>(event->xclient.data.l[2]));
    return GDK_FILTER_REMOVE;
  }

  GtkWidget* window_ = nullptr;
  GtkWidget* box_ = nullptr;
  Atom opcode_ = 0;
};

// The X server's pointer clicks at a point of the screen, as the user's would. What this
// process asked of the server before (a grab let go, a window shown) is done by then.
void click_screen(int x, int y, int button) {
  gdk_display_sync(gdk_display_get_default());
  std::string xs = std::to_string(x), ys = std::to_string(y), b = std::to_string(button);
  const char* argv[] = {"xdotool", "mousemove", "--sync", xs.c_str(), ys.c_str(), "click", b.c_str(), nullptr};
  GError* error = nullptr;
  gint status = 0;
  if (!g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr,
                    &status, &error)) {
    ADD_FAILURE() << "xdotool: " << (error ? error->message : "failed");
    g_clear_error(&error);
  }
}

std::pair<int, int> screen_centre(GtkWidget* widget) {
  GtkWidget* toplevel = gtk_widget_get_toplevel(widget);
  int tx = 0, ty = 0, ox = 0, oy = 0;
  gtk_widget_translate_coordinates(widget, toplevel, gtk_widget_get_allocated_width(widget) / 2,
                                   gtk_widget_get_allocated_height(widget) / 2, &tx, &ty);
  gdk_window_get_origin(gtk_widget_get_window(toplevel), &ox, &oy);
  return {ox + tx, oy + ty};
}

// The first item of the one menu on screen, laid out and shown by the X server; null until then.
GtkWidget* first_item_on_screen() {
  auto menus = shown_menus();
  if (menus.size() != 1) return nullptr;
  GList* items = gtk_container_get_children(GTK_CONTAINER(menus[0]));
  GtkWidget* item = items ? GTK_WIDGET(items->data) : nullptr;
  g_list_free(items);
  if (!item || !gtk_widget_get_mapped(item) || gtk_widget_get_allocated_width(item) <= 1) return nullptr;
  GdkWindow* top = gtk_widget_get_window(gtk_widget_get_toplevel(item));
  return top && viewable(GDK_WINDOW_XID(top)) ? item : nullptr;
}

// The whole road: a running tray embeds the page's icon; the user's right click reaches the page
// and opens the icon's menu, a click on its item reaches the page as the menu's pick, a left click
// opens the menu again; the page goes, and the icon leaves the tray, its menu closed, the pointer
// free.
TEST_F(BridgeAttack, APagesTrayIconSitsInARunningTrayAndLeavesItWithThePage) {
  grants = page_ui_grants(server);
  server.page("/tray.html", tray_page(16, {"open-library", "Open library"}, json::object()));
  server.page("/after.html", kAfterPage);
  std::unique_ptr<TrayHost> tray;
  on_setup = [&](fw::App&) { tray = std::make_unique<TrayHost>(); };
  GdkRectangle area{};
  bool embedded = false, shown = false, item_clicked = false, menu_again = false, grabbed_again = false;
  bool left_pressed = false;
  size_t docked_before = 0, docked_after = 99, icons_at_commit = 99, menus_at_commit = 99;
  bool grabbed_after = true;
  std::vector<json> page_events;
  // Embedded, placed, and shown by the X server where GTK says it is, so a click there is its.
  auto icon_on_screen = [&] {
    auto icons = fw::gtk::shown_status_icons();
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    embedded = icons.size() == 1 && gtk_status_icon_is_embedded(GTK_STATUS_ICON(icons[0].second)) &&
               gtk_status_icon_get_geometry(GTK_STATUS_ICON(icons[0].second), nullptr, &area, nullptr);
    G_GNUC_END_IGNORE_DEPRECATIONS
    shown = embedded && area.width > 0 && tray->shows_icon_at(area.x + area.width / 2, area.y + area.height / 2);
    return shown;
  };
  on_report = [&](const json& r) {
    if (r["step"] == "failed") return done();
    if (r["step"] == "made") {
      when(icon_on_screen, [&] {
        if (!shown) return done();
        docked_before = tray->docked();
        click_screen(area.x + area.width / 2, area.y + area.height / 2, 3);
      });
    }
    if (r["step"] == "tray" || r["step"] == "menu") page_events.push_back(r);
    if (r["step"] == "tray" && page_events.size() == 1) {
      // The right click's menu: its item, clicked once it is on screen.
      when([] { return pointer_grabbed() && first_item_on_screen(); }, [&] {
        GtkWidget* item = first_item_on_screen();
        if (!item) return done();
        auto [x, y] = screen_centre(item);
        item_clicked = true;
        click_screen(x, y, 1);
      });
    }
    if (r["step"] == "menu") {
      // The pick closes the menu; until its grab is gone a click would go to it, not the icon.
      when(no_menu_and_the_pointer_free, [&] { click_screen(area.x + area.width / 2, area.y + area.height / 2, 1); });
    }
    // The left press opens the menu, which then holds the pointer: the release goes to it.
    if (r["step"] == "tray" && r["payload"]["button"] == "Left" && !left_pressed) {
      left_pressed = true;
      when(one_menu_holding_the_pointer, [&] {
        menu_again = shown_menus().size() == 1;
        grabbed_again = pointer_grabbed();
        (void)app->get_webview("ext7")->navigate(server.url("/after.html"));
      });
    }
  };
  // Icon and menu gone as the next page commits. The tray learns that the icon's window went
  // from the X server, and GDK that the grab was let go: both by the time the server has
  // answered what this process asked of it then.
  as_committed(server.url("/after.html"), [&] {
    icons_at_commit = fw::gtk::shown_status_icons().size();
    menus_at_commit = shown_menus().size();
    after_round_trip([&] {
      docked_after = tray->docked();
      grabbed_after = pointer_grabbed();
      done();
    });
  });
  bool finished = run(server.url("/tray.html"), 60000);
  tray.reset();
  ASSERT_TRUE(finished) << (reports.empty() ? json() : reports.back());
  ASSERT_TRUE(embedded);
  ASSERT_TRUE(shown) << "the X server never showed the embedded icon where GTK placed it";
  EXPECT_EQ(docked_before, 1u);
  EXPECT_GT(area.width, 0);
  EXPECT_TRUE(item_clicked);
  ASSERT_GE(page_events.size(), 3u);
  EXPECT_EQ(page_events[0]["payload"]["id"], "page-tray");
  EXPECT_EQ(page_events[0]["payload"]["button"], "Right");
  EXPECT_EQ(page_events[0]["payload"]["buttonState"], "Down");
  EXPECT_EQ(page_events[0]["payload"]["position"],
            (json{{"x", area.x + area.width / 2}, {"y", area.y + area.height / 2}}));
  bool picked = false;
  for (const auto& e : page_events) picked = picked || e == json{{"step", "menu"}, {"payload", "open-library"}};
  EXPECT_TRUE(picked);
  EXPECT_TRUE(menu_again) << "a left click opens the menu";
  EXPECT_TRUE(grabbed_again);
  EXPECT_EQ(icons_at_commit, 0u) << "the icon was still shown when the next page came";
  EXPECT_EQ(menus_at_commit, 0u) << "its menu was still open when the next page came";
  EXPECT_EQ(docked_after, 0u) << "the icon was still in the tray after the next page came";
  EXPECT_FALSE(grabbed_after) << "its menu still held the pointer after the next page came";
}

// A picture's size is known before its pixels are made: past the bound it is refused there.
TEST(GtkImages, APictureLargerThanTheBoundIsRefusedBeforeDecoding) {
  GdkPixbuf* wide = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 2000, 1);
  gdk_pixbuf_fill(wide, 0x336699ff);
  gchar* png = nullptr;
  gsize size = 0;
  ASSERT_TRUE(gdk_pixbuf_save_to_buffer(wide, &png, &size, "png", nullptr, nullptr));
  g_object_unref(wide);
  std::vector<uint8_t> bytes(png, png + size);
  g_free(png);
  fw::gtk::GtkRuntime runtime;
  auto whole = runtime.decode_image(bytes);
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(whole->width, 2000u);
  auto bounded = runtime.decode_image(bytes, fw::ImageBound{1024});
  ASSERT_FALSE(bounded);
  EXPECT_EQ(bounded.error().message, "the picture is larger than 1024x1024 pixels");
  EXPECT_TRUE(runtime.decode_image(bytes, fw::ImageBound{2000}));
}

// Files of a few dozen bytes that declare pictures of gigabytes; decoded as declared, each
// costs this process from 256 MiB to several GiB before anything can look at the result.
struct Bomb {
  const char* name;
  std::vector<uint8_t> bytes;
};
std::vector<Bomb> picture_bombs() {
  const std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="30000" height="30000"><rect width="10" height="10"/></svg>)";
  return {
      {"png, 20000x20000",
       {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00,
        0x00, 0x4e, 0x20, 0x00, 0x00, 0x4e, 0x20, 0x08, 0x06, 0x00, 0x00, 0x00, 0xe3, 0x70, 0x46, 0x39, 0x00,
        0x00, 0x00, 0x1b, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0xed, 0xc1, 0x31, 0x01, 0x00, 0x00, 0x00, 0xc2,
        0xa0, 0xf5, 0x4f, 0x6d, 0x0c, 0x1f, 0xa0, 0x00, 0x00, 0x00, 0x80, 0xb7, 0x01, 0x0f, 0xa0, 0x00, 0x01,
        0x54, 0xa5, 0x38, 0x5e, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82}},
      {"gif, 20000x20000",
       {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x20, 0x4e, 0x20, 0x4e, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff,
        0xff, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x20, 0x4e, 0x20, 0x4e, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b}},
      {"svg, 30000x30000", std::vector<uint8_t>(svg.begin(), svg.end())},
      // Each side within the bound, the whole past it.
      {"png, 8193x8192",
       {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00,
        0x00, 0x20, 0x01, 0x00, 0x00, 0x20, 0x00, 0x08, 0x06, 0x00, 0x00, 0x00, 0x9d, 0x68, 0xa1, 0x67, 0x00,
        0x00, 0x00, 0x1b, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0xed, 0xc1, 0x31, 0x01, 0x00, 0x00, 0x00, 0xc2,
        0xa0, 0xf5, 0x4f, 0x6d, 0x0c, 0x1f, 0xa0, 0x00, 0x00, 0x00, 0x80, 0xb7, 0x01, 0x0f, 0xa0, 0x00, 0x01,
        0x54, 0xa5, 0x38, 0x5e, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82}},
  };
}

std::vector<uint8_t> small_png(int width, int height) {
  GdkPixbuf* picture = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  gdk_pixbuf_fill(picture, 0x336699ff);
  gchar* png = nullptr;
  gsize size = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(picture, &png, &size, "png", nullptr, nullptr));
  g_object_unref(picture);
  std::vector<uint8_t> bytes(png, png + size);
  g_free(png);
  return bytes;
}

// This process's memory in KiB, as the kernel counts it: "VmRSS:" now, "VmHWM:" at its peak.
long memory_kib(std::string_view key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  }
  return -1;
}
// Starts counting the peak afresh from what the process holds now; returns that.
long restart_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return memory_kib("VmRSS:");
}
constexpr long kSmallGrowthKib = 128 * 1024;

TEST(GtkImages, TinyFilesDeclaringHugePicturesAreRefusedBeforeTheirPixelsAreMade) {
  fw::gtk::GtkRuntime runtime;
  const fw::ImageBound bound{16384, 64ull << 20};
  for (const auto& bomb : picture_bombs()) {
    const long before = restart_peak();
    auto decoded = runtime.decode_image(bomb.bytes, bound);
    const long growth = memory_kib("VmHWM:") - before;
    ASSERT_FALSE(decoded) << bomb.name;
    EXPECT_EQ(decoded.error().message, "the picture is larger than 16384x16384 pixels or 67108864 pixels in all")
        << bomb.name;
    EXPECT_LT(growth, kSmallGrowthKib) << bomb.name;
  }
  auto ordinary = runtime.decode_image(small_png(300, 200), bound);
  ASSERT_TRUE(ordinary) << ordinary.error().message;
  EXPECT_EQ(ordinary->width, 300u);
  EXPECT_EQ(ordinary->rgba.size(), 300u * 200 * 4);
}

// The same files from a granted page, as bytes and as files: refused, and this process's memory
// stays where it was. An ordinary picture still becomes an image of its size.
TEST_F(BridgeAttack, APageCannotHaveATinyFileDecodedIntoGigabytes) {
  grants = remote_grants(server, {"plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|size"});
  const auto folder = std::filesystem::temp_directory_path() / fmt::format("fw-bombs-{}", ::getpid());
  std::filesystem::create_directories(folder);
  json calls_to_make = json::array();
  for (const auto& bomb : picture_bombs()) {
    calls_to_make.push_back({{"name", bomb.name}, {"key", "plugin:image|from_bytes"}, {"args", {{"bytes", bomb.bytes}}}});
    auto file = folder / fmt::format("bomb-{}", calls_to_make.size());
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bomb.bytes.data()), bomb.bytes.size());
    calls_to_make.push_back({{"name", bomb.name}, {"key", "plugin:image|from_path"}, {"args", {{"path", file.string()}}}});
  }
  calls_to_make.push_back({{"name", "ordinary"}, {"key", "plugin:image|from_bytes"}, {"args", {{"bytes", small_png(300, 200)}}}});
  // One after the other, stopping at the first picture made, so a failing run costs one decode.
  server.page("/bombs.html", fmt::format(R"HTML(<!doctype html><title>bombs</title><script>
(async function () {{
  var api = window.__FW_INTERNALS__.api;
  var calls = {};
  await api.invoke('test_report', {{ step: 'start' }});
  var results = [];
  for (var c of calls) {{
    try {{
      var rid = await api.invoke(c.key, c.args);
      results.push({{ name: c.name, key: c.key, size: await api.invoke('plugin:image|size', {{ rid: rid }}) }});
      if (c.name !== 'ordinary') break;
    }} catch (e) {{
      results.push({{ name: c.name, key: c.key, refused: String(e) }});
    }}
  }}
  api.invoke('test_report', {{ step: 'done', results: results }});
}})();
</script>)HTML", calls_to_make.dump()));
  long before = -1, peak = -1;
  on_report = [&](const json& report) {
    if (report["step"] == "start") before = restart_peak();
    if (report["step"] != "done") return;
    peak = memory_kib("VmHWM:");
    done();
  };
  ASSERT_TRUE(run(server.url("/bombs.html"), 60000));
  std::filesystem::remove_all(folder);
  EXPECT_LT(peak - before, kSmallGrowthKib);
  ASSERT_EQ(reports.size(), 2u);
  const json& results = reports[1]["results"];
  ASSERT_EQ(results.size(), calls_to_make.size()) << results.dump();
  for (size_t i = 0; i + 1 < results.size(); ++i) {
    EXPECT_EQ(results[i]["refused"], "the picture is larger than 16384x16384 pixels or 67108864 pixels in all")
        << results[i].dump();
  }
  EXPECT_EQ(results.back()["size"], (json{{"width", 300}, {"height", 200}}));
}

// An open tray menu shows what the page held when it opened; changed by the page (an item
// disabled), it closes, so the user cannot pick what the page no longer offers. A change of the
// icon's tooltip leaves it open.
TEST_F(BridgeAttack, AnOpenTrayMenuClosesWhenThePageChangesIt) {
  server.page("/after.html", kAfterPage);
  std::unique_ptr<fw::NativeTrayIcon> icon;
  fw::TrayIconState state;
  state.menu = std::vector<fw::MenuEntry>{fw::MenuEntry::item("page-menu-1", "Delete")};
  size_t open_at_first = 0, open_after_tooltip = 0, open_after_change = 99, open_after_icon = 99;
  bool grabbed_after_change = true, grabbed_after_icon = true, sensitive_again = true;
  // What the test was doing when the first menu went; shared with the menu's signal handlers,
  // which may outlive this test if the menu does.
  struct Steps {
    std::string now = "opening", gone_during;
  };
  auto steps = std::make_shared<Steps>();
  auto open_menu = [&] {
    g_signal_emit_by_name(fw::gtk::shown_status_icons().at(0).second, "popup-menu", 3u,
                          static_cast<guint>(GDK_CURRENT_TIME));
  };
  on_report = [&](const json& r) {
    if (r["step"] != "after") return;
    auto made = app->runtime().create_tray_icon(41, "ext7", state);
    if (!made) return done();
    icon = std::move(*made);
    open_menu();
    when(one_menu_holding_the_pointer, [&] {
      auto menus = shown_menus();
      open_at_first = menus.size();
      if (open_at_first != 1) return done();
      // However and whenever the menu goes: popped down or hidden, or destroyed as it is.
      for (const char* signal : {"hide", "destroy"}) {
        g_signal_connect_data(
            menus[0], signal, G_CALLBACK(+[](GtkWidget*, gpointer data) {
              auto& seen = **static_cast<std::shared_ptr<Steps>*>(data);
              if (seen.gone_during.empty()) seen.gone_during = seen.now;
            }),
            new std::shared_ptr<Steps>(steps),
            [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Steps>*>(data); },
            static_cast<GConnectFlags>(0));
      }
      steps->now = "the tooltip's change";
      state.tooltip = "Busy";
      (void)icon->update(state);
      // The pause is the behaviour under test: the menu stays open over it, so a close the
      // tooltip's change sets going on a timer of up to four seconds is seen. Then whatever it
      // asked of the X server has come back too.
      after_pause(4000, [&] {
        after_round_trip([&] {
          open_after_tooltip = shown_menus().size();
          steps->now = "the menu's change";
          (*state.menu)[0].enabled = false;
          (void)icon->update(state);
          // Closed by the change itself, and the grab let go once the X server has answered.
          open_after_change = shown_menus().size();
          steps->now = "after the menu's change";
          after_round_trip([&] {
            grabbed_after_change = pointer_grabbed();
            // Opened again, it shows the item as the page holds it now.
            open_menu();
            when(one_menu_holding_the_pointer, [&] {
              auto menus = shown_menus();
              if (menus.size() == 1) {
                GList* items = gtk_container_get_children(GTK_CONTAINER(menus[0]));
                if (items) sensitive_again = gtk_widget_get_sensitive(GTK_WIDGET(items->data));
                g_list_free(items);
              }
              // The icon takes its open menu with it as it goes.
              icon.reset();
              open_after_icon = shown_menus().size();
              after_round_trip([&] {
                grabbed_after_icon = pointer_grabbed();
                done();
              });
            });
          });
        });
      });
    });
  };
  ASSERT_TRUE(run(server.url("/after.html"), 60000)) << (reports.empty() ? json() : reports.back());
  EXPECT_EQ(open_at_first, 1u);
  EXPECT_EQ(steps->gone_during, "the menu's change");
  EXPECT_EQ(open_after_tooltip, 1u);
  EXPECT_EQ(open_after_change, 0u) << "the menu stayed open after the page changed it";
  EXPECT_FALSE(grabbed_after_change);
  EXPECT_FALSE(sensitive_again);
  EXPECT_EQ(open_after_icon, 0u) << "the menu stayed open after its icon went";
  EXPECT_FALSE(grabbed_after_icon);
}


// Records the tray clicks a runtime reports, and nothing else.
class TrayClicks final : public fw::RuntimeEvents {
 public:
  std::vector<fw::TrayClick> clicks;
  void on_tray_event(uint64_t, const fw::TrayClick& click) override { clicks.push_back(click); }
  void on_ipc_message(const std::string&, const std::string&, std::string_view, uint64_t) override {}
  bool is_app_page(const std::string&) const override { return false; }
  void on_page_load(const std::string&, const fw::PageLoadPayload&) override {}
  bool on_navigation(const std::string&, const std::string&) override { return false; }
  fw::NewWindowAnswer on_new_window(const std::string&, const std::string&) override { return {}; }
  fw::Result<fw::ServedAsset> on_asset_request(const std::string&, const std::string&) override {
    return fw::fail("no assets");
  }
  void on_webview_closed(const std::string&) override {}
  void on_menu_event(const std::string&) override {}
  bool on_window_event(const std::string&, fw::WindowEventKind) override { return true; }
  void on_reopen() override {}
  void on_exit_requested(std::optional<int>) override {}
};

// A tray click reports where the pointer is in physical pixels, as the cursor position does: on a
// display scaled by two, a click at (5, 6) of the desktop is at (10, 12).
TEST(GtkTray, AClickIsReportedInPhysicalPixels) {
  constexpr const char* kChild = "FW_TEST_SCALED_TRAY";
  if (!std::getenv(kChild)) {
    // GTK takes the scale as the display opens: a process of its own, this test alone.
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=GtkTray.AClickIsReportedInPhysicalPixels";
    std::vector<std::string> env{"GDK_SCALE=2", std::string(kChild) + "=1"};
    for (char** e = environ; *e; ++e) {
      if (!std::string_view(*e).starts_with("GDK_SCALE=")) env.emplace_back(*e);
    }
    std::vector<char*> envp, argv{self.data(), filter.data(), nullptr};
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Its checks print their own failures above. One that passed them can still end with a
    // sanitizer's exit code, for a report it wrote.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the scaled run "
        << (WIFEXITED(status) ? fmt::format("exited with {}", WEXITSTATUS(status))
                              : fmt::format("was ended by signal {}", WTERMSIG(status)));
    return;
  }
  TrayClicks events;
  fw::gtk::GtkRuntime runtime;
  runtime.attach(&events, {});
  int scale = 0;
  int code = runtime.run([&] {
    scale = gdk_monitor_get_scale_factor(gdk_display_get_monitor(gdk_display_get_default(), 0));
    auto icon = runtime.create_tray_icon(7, "page", {});
    if (icon) {
      GdkEvent* press = gdk_event_new(GDK_BUTTON_PRESS);
      press->button.button = 1;
      press->button.x_root = 5;
      press->button.y_root = 6;
      gboolean handled = FALSE;
      g_signal_emit_by_name(fw::gtk::shown_status_icons().at(0).second, "button-press-event", press, &handled);
      gdk_event_free(press);
    }
    runtime.stop(0);
  });
  ASSERT_EQ(code, 0);
  ASSERT_EQ(scale, 2);
  ASSERT_EQ(events.clicks.size(), 1u);
  EXPECT_EQ(events.clicks[0].position.x, 10);
  EXPECT_EQ(events.clicks[0].position.y, 12);
}

}  // namespace
