// Downloads that real WebKit pages start, in the real application under an X server: a PDF
// opened in a tab is captured, opens the reader and closes its empty source tab; an attachment
// goes through the (scripted) save dialog and replaces its destination only at the end; a link
// with the download attribute reaches the save dialog; a PDF over the shortened size limit,
// announced or streamed, ends in one "Download failed"; a page's link reaches the desktop's
// default browser (a fixture handler).
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "desktop/app/context/app_context.hpp"
#include "desktop/app/startup.hpp"
#include "desktop/downloads/website_download.hpp"
#include "desktop/framework/core/dialogs.hpp"
#include "desktop/framework/gtk/gtk_backend.hpp"
#include "desktop/framework/gtk/gtk_downloads.hpp"
#include "gtk_steps.hpp"
#include "desktop/tabs/commands.hpp"
#include "desktop/tabs/model.hpp"

namespace {

namespace dl = desktop::downloads;
using nlohmann::json;

const std::string kPdf = "%PDF-1.4\n1 0 obj << >> endobj\ntrailer << >>\n%%EOF\n";

struct Route {
  std::string head;  // status line and headers, without the blank line
  std::string body;
  bool stall = false;  // sends the head and part of the body, then holds on until the client or the server goes
};

// A loopback HTTP server with fixed routes; one thread per connection so a stalled answer
// holds up nothing else.
class Server {
 public:
  explicit Server(std::map<std::string, Route> routes) : routes_(std::move(routes)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 16);
    accept_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        ++active_;
        std::thread([this, c] {
          serve(c);
          --active_;
        }).detach();
      }
    });
  }
  ~Server() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    accept_.join();
    // The connection threads use this object: wait until each has let go.
    for (int i = 0; i < 200 && active_ > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // When the first held-back answer had sent all it sends.
  std::optional<std::chrono::steady_clock::time_point> stalled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stalled_;
  }

 private:
  void serve(int c) {
    char buf[4096];
    ssize_t n = ::read(c, buf, sizeof buf);
    std::string request(buf, n > 0 ? static_cast<size_t>(n) : 0);
    auto start = request.find(' ');
    auto end = request.find(' ', start + 1);
    std::string path = start == std::string::npos ? "" : request.substr(start + 1, end - start - 1);
    auto it = routes_.find(path);
    Route r = it == routes_.end() ? Route{"HTTP/1.1 404 Not Found\r\nContent-Length: 0", ""} : it->second;
    std::string reply = r.head + "\r\nConnection: close\r\n\r\n" + r.body;
    (void)!::write(c, reply.data(), reply.size());
    if (r.stall) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stalled_) stalled_ = std::chrono::steady_clock::now();
      }
      // The rest of the body never comes.
      while (!stop_) {
        pollfd p{c, POLLRDHUP, 0};
        if (::poll(&p, 1, 50) != 0) break;
      }
    }
    ::close(c);
  }
  std::map<std::string, Route> routes_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> active_{0};
  mutable std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> stalled_;
  std::thread accept_;
};

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string pdf_head(std::optional<size_t> length) {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/pdf; charset=binary";
  if (length) head += "\r\nContent-Length: " + std::to_string(*length);
  return head;
}

// The real application on the GTK backend; null when it cannot be built.
std::unique_ptr<fw::App> assemble_app(desktop::app::CommandLayer& layer) {
  auto builder = desktop::app::assemble({"quillary"}, layer);
  auto context = desktop::app::context::build_on_context_thread({});
  EXPECT_TRUE(context) << context.error();
  if (!context) return nullptr;
  auto built = builder.build(std::move(*context), std::make_unique<fw::gtk::GtkRuntime>());
  EXPECT_TRUE(built) << built.error().message;
  return built ? std::move(*built) : nullptr;
}

// The user's side of the dialogs, answering as a person would: later, on the main thread.
std::shared_ptr<fw::ScriptedDialogs> scripted_dialogs(fw::App& app) {
  auto dialogs = std::make_shared<fw::ScriptedDialogs>([&app](std::function<void()> f) { (void)app.post_to_main(std::move(f)); });
  app.runtime().set_dialogs(dialogs);
  return dialogs;
}

TEST(DownloadsGtk, CapturesAttachmentsLinksAndLimits) {
  auto root = quillary_gtk_test::private_root("quillary-gtk-dl");
  std::filesystem::create_directories(root / "Downloads");
  // The desktop's default browser, as the fixture's own handler: it writes the URL it was given.
  auto opened = root / "opened.txt";
  {
    auto script = root / "fixture-browser.sh";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << opened.string() << ".tmp' && mv '" << opened.string()
                          << ".tmp' '" << opened.string() << "'\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    std::filesystem::create_directories(root / "data" / "applications");
    std::ofstream(root / "data" / "applications" / "fixture-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Fixture Browser\nExec=" << script.string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
    std::filesystem::create_directories(root / "config");
    std::ofstream(root / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=fixture-browser.desktop\n"
           "x-scheme-handler/https=fixture-browser.desktop\n";
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  }
  auto destination = root / "Downloads" / "attach.bin";
  std::ofstream(destination) << "old";

  std::string big(4096, 'x');
  Server server({
      {"/paper.pdf", {pdf_head(kPdf.size()), kPdf}},
      {"/attach.bin",
       {"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; "
        "filename=\"attach.bin\"\r\nContent-Length: 9",
        "new-bytes"}},
      {"/offer.html",
       {"HTTP/1.1 200 OK\r\nContent-Type: text/html",
        "<!doctype html><title>offer</title><a id=l href=\"/note.txt\" download=\"../note?.txt\">get</a>"
        "<script>document.getElementById('l').click()</script>"}},
      {"/note.txt", {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 4", "note"}},
      {"/announced.pdf", {pdf_head(big.size()), big}},
      {"/stream.pdf", {pdf_head(std::nullopt), "%PDF-1.4\n" + big, true}},
  });

  desktop::app::CommandLayer layer;
  auto built = assemble_app(layer);
  ASSERT_TRUE(built);
  fw::App& app = *built;
  auto dialogs = scripted_dialogs(app);
  dialogs->push_save_answer("file://" + destination.string());
  std::vector<json> changes;
  app.listen("tabs-changed", [&](const fw::Event& e) { changes.push_back(e.payload); });
  auto last = [&]() -> json { return changes.empty() ? json() : changes.back(); };
  auto open = [&](const std::string& path) {
    if (auto w = app.get_webview("app")) {
      (void)w->eval("window.__FW__.invoke('open_tab'," + json({{"url", server.url(path)}}).dump() + ")");
    }
  };
  auto has_tab_url = [&](std::string_view needle) {
    for (const auto& t : last().value("tabs", json::array())) {
      if (t.value("url", "").find(needle) != std::string::npos) return true;
    }
    return false;
  };
  auto& settings = app.state<dl::DownloadSettings>()->get();

  int stage = 0;
  bool timed_out = false;
  std::string note;
  quillary_gtk_test::Timers timers;
  int code = app.run([&](fw::App& a, const fw::RunEvent& e) {
    desktop::app::handle_run_event(a, e);
    if (e.kind != fw::RunEventKind::Ready) return;
    timers.quit_after(100, &timed_out);
    timers.every(50, [&]() -> bool {
      switch (stage) {
        case 0:
          if (changes.size() < 2) return true;
          open("/paper.pdf");
          stage = 1;
          return true;
        case 1:  // the reader opened, and the empty tab the PDF came from went away
          if (!has_tab_url("external-pdf") || app.get_webview("ext2")) return true;
          open("/attach.bin");
          stage = 2;
          return true;
        case 2:
          if (slurp(destination) != "new-bytes") return true;
          open("/offer.html");
          stage = 3;
          return true;
        case 3: {
          bool asked = false;
          for (const auto& s : dialogs->shown()) asked |= s.kind == "save" && s.text.find("note") != std::string::npos;
          if (!asked) return true;
          settings.size_limit = 1000;
          open("/announced.pdf");
          open("/stream.pdf");
          stage = 4;
          return true;
        }
        case 4:
          if (dialogs->messages().size() < 2) return true;
          if (auto w = app.get_webview("app")) {
            (void)w->eval("window.__FW__.invoke('open_system_url'," + json({{"url", server.url("/elsewhere")}}).dump() + ")");
          }
          stage = 5;
          return true;
        case 5:  // the system's URL handler received the page's address
          if (!std::filesystem::exists(opened)) return true;
          stage = 6;
          a.request_exit(0);
          return false;
      }
      return false;
    });
  });
  std::string shown;
  for (const auto& s : dialogs->shown()) shown += s.kind + ":" + s.text + "; ";
  ASSERT_FALSE(timed_out) << "stopped at stage " << stage << "; last tabs-changed " << last().dump() << "; dialogs "
                          << shown;
  EXPECT_EQ(code, 0);
  auto messages = dialogs->messages();
  ASSERT_EQ(messages.size(), 2u);
  // Announced and streamed sizes over the limit: one message each.
  EXPECT_EQ(messages[0], dl::kSizeLimitMessage);
  EXPECT_EQ(messages[1], dl::kSizeLimitMessage);
  for (const auto& s : dialogs->shown()) {
    if (s.kind == "message") EXPECT_EQ(s.title, "Download failed");
  }
  EXPECT_EQ(slurp(destination), "new-bytes");
  EXPECT_EQ(slurp(opened), server.url("/elsewhere"));
  for (auto& entry : std::filesystem::directory_iterator(root / "Downloads")) {
    EXPECT_EQ(entry.path().filename(), "attach.bin") << "nothing else lands in the folder";
  }
  std::filesystem::remove_all(root);
}

// The reader's commands, called by the reader page itself while that tab navigates without
// pause (fragment changes): each reads its caller's address on the main thread, where the
// engine's views live, and answers as the capture allows. They used to read it from a pool
// thread, racing the navigations; the engine now refuses a read from any other thread.
TEST(DownloadsGtk, ReaderCommandsAnswerDuringANavigationStorm) {
  auto root = quillary_gtk_test::private_root("quillary-gtk-reader");
  Server server({{"/paper.pdf", {pdf_head(kPdf.size()), kPdf}}});
  desktop::app::CommandLayer layer;
  auto built = assemble_app(layer);
  ASSERT_TRUE(built);
  fw::App& app = *built;
  std::vector<json> changes;
  app.listen("tabs-changed", [&](const fw::Event& e) { changes.push_back(e.payload); });
  std::optional<json> report;
  app.listen("test-reader", [&](const fw::Event& e) { report = e.payload; });
  auto export_path = root / "exported.pdf";
  std::string reader_label, cache_id;
  auto find_reader = [&] {
    if (changes.empty()) return false;
    for (const auto& t : changes.back().value("tabs", json::array())) {
      std::string url = t.value("url", "");
      auto at = url.find("external-pdf?cacheId=");
      if (at == std::string::npos) continue;
      cache_id = url.substr(at + 21);
      reader_label = desktop::tabs::tab_label(t["id"].get<uint32_t>());
      return true;
    }
    return false;
  };

  int stage = 0;
  bool timed_out = false;
  int code = quillary_gtk_test::run_steps(app, 60, &timed_out, [&]() -> bool {
    switch (stage) {
      case 0:
        if (changes.size() < 2) return true;
        if (auto w = app.get_webview("app")) {
          (void)w->eval("window.__FW__.invoke('open_tab'," + json({{"url", server.url("/paper.pdf")}}).dump() + ")");
        }
        stage = 1;
        return true;
      case 1: {
        if (!find_reader()) return true;
        auto reader = app.get_webview(reader_label);
        if (!reader || reader->url().value_or("").find("external-pdf") == std::string::npos) return true;
        stage = 2;
        (void)reader->evaluate("document.readyState + ':' + typeof window.__FW_INTERNALS__",
                               [&](fw::Result<std::string> r) { stage = r && *r == "\"complete:object\"" ? 3 : 1; });
        return true;
      }
      case 2:
        return true;
      case 3: {
        auto reader = app.get_webview(reader_label);
        if (!reader) return true;
        (void)reader->eval(R"JS((function () {
var api = window.__FW_INTERNALS__.api;
var id = )JS" + json(cache_id).dump() + R"JS(, n = 0, calls = [];
var storm = setInterval(function () { for (var k = 0; k < 5; k++) location.hash = 'n' + (++n); }, 0);
function settle(p) { return p.then(function (v) { return { ok: v }; }, function (e) { return { error: String(e) }; }); }
for (var i = 0; i < 12; i++) {
  calls.push(settle(api.invoke('get_captured_pdf_preview', { cacheId: id })));
  calls.push(settle(api.invoke('read_captured_pdf_range', { cacheId: id, begin: 0, end: 5 })));
}
calls.push(settle(api.invoke('save_external_pdf_preview', { cacheId: id, destinationPath: )JS" +
                           json(export_path.string()).dump() + R"JS( })));
Promise.all(calls).then(function (results) {
  clearInterval(storm);
  api.invoke('plugin:event|emit', { event: 'test-reader', payload: { results: results, navigations: n } });
});
})();)JS");
        stage = 4;
        return true;
      }
      case 4:
        if (!report) return true;
        stage = 5;
        app.request_exit(0);
        return false;
    }
    return false;
  });
  ASSERT_FALSE(timed_out) << "stopped at stage " << stage << "; reader " << reader_label;
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(report);
  EXPECT_GT((*report)["navigations"].get<int>(), 0);
  const auto& results = (*report)["results"];
  ASSERT_EQ(results.size(), 25u);
  for (std::size_t i = 0; i < 24; i += 2) {
    ASSERT_TRUE(results[i].contains("ok")) << results[i].dump();
    EXPECT_EQ(results[i]["ok"]["filename"], "paper.pdf");
    EXPECT_TRUE(results[i]["ok"]["path"].get<std::string>().ends_with("/document.pdf")) << results[i].dump();
    EXPECT_EQ(results[i + 1], json({{"error", "PDF does not use range loading"}}));
  }
  EXPECT_EQ(results[24], json({{"ok", nullptr}}));
  EXPECT_EQ(slurp(export_path), kPdf);
  std::filesystem::remove_all(root);
}

// A PDF that announces 100 MiB + 1 byte, sends the start of its body and then holds the
// connection is refused at once on its announced size, with the real limit: the rest of its body
// never comes, so nothing else can refuse it, and the refusal comes within moments of what the
// server sent, not at a time limit of the transfer's. The engine hands a response on only once it
// has sniffed 512 bytes of the body (or the body has ended): a server that sends fewer and holds
// the connection is never seen as a response at all.
TEST(DownloadsGtk, AnOversizedAnnouncedPdfIsRefusedAtOnce) {
  auto root = quillary_gtk_test::private_root("quillary-gtk-oversized");
  std::string start = "%PDF-1.4\n" + std::string(600, 'x');
  Server server({{"/huge.pdf", {pdf_head(104857601), start, true}}});
  desktop::app::CommandLayer layer;
  auto built = assemble_app(layer);
  ASSERT_TRUE(built);
  fw::App& app = *built;
  auto dialogs = scripted_dialogs(app);
  std::vector<json> changes;
  app.listen("tabs-changed", [&](const fw::Event& e) { changes.push_back(e.payload); });
  int stage = 0;
  bool timed_out = false;
  std::chrono::steady_clock::time_point refused;
  int code = quillary_gtk_test::run_steps(app, 40, &timed_out, [&]() -> bool {
    switch (stage) {
      case 0:
        if (changes.size() < 2) return true;
        if (auto w = app.get_webview("app")) {
          (void)w->eval("window.__FW__.invoke('open_tab'," + json({{"url", server.url("/huge.pdf")}}).dump() + ")");
        }
        stage = 1;
        return true;
      case 1:
        if (dialogs->messages().empty()) return true;
        refused = std::chrono::steady_clock::now();
        stage = 2;
        app.request_exit(0);
        return false;
    }
    return false;
  });
  ASSERT_FALSE(timed_out) << "stopped at stage " << stage << ": no refusal while the body was held back";
  EXPECT_EQ(code, 0);
  EXPECT_EQ(dialogs->messages(), (std::vector<std::string>{std::string(dl::kSizeLimitMessage)}));
  const auto stalled = server.stalled();
  ASSERT_TRUE(stalled) << "the server never held an answer back";
  const double after = std::chrono::duration<double>(refused - *stalled).count();
  EXPECT_LT(after, 5.0 * quillary_gtk_test::kSanitizerScale)
      << "refused " << after << " s after the server held the body back: the refusal waited for something else";
  std::filesystem::remove_all(root);
}

// A PDF reached through a redirect is captured. A sandboxed frame's PDF is decided a capture
// but may not download, so its download never comes; a later download of the same address that
// the page starts with a link, once the frame's was decided, is an ordinary one. The left-over
// capture used to claim it.
TEST(DownloadsGtk, CapturesAreMatchedToTheirOwnDownloads) {
  auto root = quillary_gtk_test::private_root("quillary-gtk-match");
  std::filesystem::create_directories(root / "Downloads");
  auto destination = root / "Downloads" / "saved.pdf";
  Server server({
      {"/redirect", {"HTTP/1.1 302 Found\r\nLocation: /doc.pdf\r\nContent-Length: 0", ""}},
      {"/doc.pdf", {pdf_head(kPdf.size()), kPdf}},
      {"/links.html",
       {"HTTP/1.1 200 OK\r\nContent-Type: text/html",
        "<!doctype html><title>links</title><iframe sandbox src=\"/doc.pdf\"></iframe>"
        "<a id=l href=\"/doc.pdf\" download=\"saved.pdf\">save</a>"}},
  });
  // The frame's answer, decided the moment it is asked. A capture claims a download of its
  // address only for a short window after its decision: the link is clicked once that has passed,
  // so that only the left-over capture, not the window, could claim its download.
  std::optional<std::chrono::steady_clock::time_point> frame_pdf_asked;
  quillary_gtk_test::AskedDecisions decisions([&](const quillary_gtk_test::AskedDecisions::Asked& a) {
    if (a.type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE && !a.page_response && a.uri == server.url("/doc.pdf")) {
      frame_pdf_asked = a.at;
    }
  });
  decisions.watch_every_view();
  desktop::app::CommandLayer layer;
  auto built = assemble_app(layer);
  ASSERT_TRUE(built);
  fw::App& app = *built;
  auto dialogs = scripted_dialogs(app);
  dialogs->push_save_answer("file://" + destination.string());
  std::vector<json> changes;
  app.listen("tabs-changed", [&](const fw::Event& e) { changes.push_back(e.payload); });
  auto readers = [&] {
    int n = 0;
    if (changes.empty()) return n;
    for (const auto& t : changes.back()["tabs"]) n += t.value("url", "").find("external-pdf") != std::string::npos;
    return n;
  };
  auto open = [&](const std::string& path) {
    if (auto w = app.get_webview("app")) {
      (void)w->eval("window.__FW__.invoke('open_tab'," + json({{"url", server.url(path)}}).dump() + ")");
    }
  };
  int stage = 0;
  bool timed_out = false, clicking = false;
  int code = quillary_gtk_test::run_steps(app, 60, &timed_out, [&]() -> bool {
    switch (stage) {
      case 0:
        if (changes.size() < 2) return true;
        open("/redirect");
        stage = 1;
        return true;
      case 1:  // the redirected PDF opened the reader
        if (readers() != 1) return true;
        open("/links.html");
        stage = 2;
        return true;
      case 2: {  // the frame's PDF was decided a capture and its claim window has passed: the link downloads
        std::string label;
        for (const auto& t : changes.empty() ? json::array() : changes.back()["tabs"]) {
          if (t.value("url", "") == server.url("/links.html")) label = desktop::tabs::tab_label(t["id"].get<uint32_t>());
        }
        auto view = label.empty() ? nullptr : app.get_webview(label);
        if (!frame_pdf_asked || !view || view->url().value_or("") != server.url("/links.html") || clicking) return true;
        if (std::chrono::steady_clock::now() - *frame_pdf_asked <=
            fw::gtk::DownloadRoute::kClaimWindow + std::chrono::milliseconds(500)) {
          return true;
        }
        clicking = true;
        (void)view->evaluate("(function () { var l = document.getElementById('l'); if (l) l.click(); return !!l; })()",
                             [&](fw::Result<std::string> r) {
                               clicking = false;
                               if (r && *r == "true") stage = 3;
                             });
        return true;
      }
      case 3:  // the link's file went to the save dialog and its destination
        if (slurp(destination) != kPdf) return true;
        stage = 4;
        app.request_exit(0);
        return false;
    }
    return false;
  });
  std::string shown;
  for (const auto& s : dialogs->shown()) shown += s.kind + ":" + s.text + "; ";
  ASSERT_FALSE(timed_out) << "stopped at stage " << stage << "; frame's PDF asked " << frame_pdf_asked.has_value() << "; readers "
                          << readers() << "; dialogs " << shown
                          << "; tabs " << (changes.empty() ? json() : changes.back()).dump();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(readers(), 1) << "the link's download opened no reader";
  EXPECT_TRUE(dialogs->messages().empty());
  std::filesystem::remove_all(root);
}

// The label of the adopted tab showing `url`, if there is one.
std::string adopted_tab(fw::App& app, const std::string& url) {
  auto t = app.state<desktop::tabs::SharedTabs>()->get().with([](desktop::tabs::TabsState& s) { return s; });
  for (const auto& [id, summary] : t.summaries) {
    if (summary.url == url && t.webviews.contains(id) && !t.pending_popup_tabs.contains(id)) {
      return desktop::tabs::tab_label(id);
    }
  }
  return {};
}

// The engine opens windows for scripts only after a person's gesture, which cannot be made here:
// the native view of the tab `label` lets its page open them at any time. False while it is not
// there.
bool let_page_open_windows(fw::App& app, const std::string& label) {
  auto main = app.get_window("main");
  GtkWidget* box = main ? fw::gtk::GtkRuntime::native_content(*main) : nullptr;
  bool found = false;
  GList* children = box ? gtk_container_get_children(GTK_CONTAINER(box)) : nullptr;
  for (GList* c = children; c; c = c->next) {
    if (!GTK_IS_FIXED(c->data)) continue;
    GList* views = gtk_container_get_children(GTK_CONTAINER(c->data));
    for (GList* v = views; v; v = v->next) {
      const char* own = static_cast<const char*>(g_object_get_data(G_OBJECT(v->data), "fw-label"));
      if (!own || label != own) continue;
      webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(v->data)),
                                                                    TRUE);
      found = true;
    }
    g_list_free(views);
  }
  g_list_free(children);
  return found;
}

// Windows that pages open, on real WebKit: a script's window and a link's new window become
// tabs with their page alive; a window that only carried a download closes blank; one whose
// document shows nothing times out with a message.
TEST(DownloadsGtk, PopupsBecomeTabsOrGo) {
  auto root = quillary_gtk_test::private_root("quillary-gtk-popups");
  std::filesystem::create_directories(root / "Downloads");
  auto destination = root / "Downloads" / "popup.bin";
  Server server({
      {"/opener.html",
       {"HTTP/1.1 200 OK\r\nContent-Type: text/html",
        "<!doctype html><title>opener</title><a id=link href=\"/target.html\" target=\"_blank\">target</a>"}},
      {"/popup.html",
       {"HTTP/1.1 200 OK\r\nContent-Type: text/html",
        "<!doctype html><title>Popup Page</title><p>popup</p><script>window.alive = 42;</script>"}},
      {"/target.html", {"HTTP/1.1 200 OK\r\nContent-Type: text/html", "<!doctype html><title>Target Page</title><p>t"}},
      {"/popup.bin",
       {"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; "
        "filename=\"popup.bin\"\r\nContent-Length: 5",
        "bytes"}},
  });

  desktop::app::CommandLayer layer;
  auto built = assemble_app(layer);
  ASSERT_TRUE(built);
  fw::App& app = *built;
  auto dialogs = scripted_dialogs(app);
  dialogs->push_save_answer(destination.string());
  auto& settings = app.state<dl::DownloadSettings>()->get();
  std::vector<json> changes;
  app.listen("tabs-changed", [&](const fw::Event& e) { changes.push_back(e.payload); });
  auto model = [&] {
    return app.state<desktop::tabs::SharedTabs>()->get().with([](desktop::tabs::TabsState& t) { return t; });
  };
  auto adopted = [&](const std::string& path) { return adopted_tab(app, server.url(path)); };
  auto allow_script_windows = [&] { return let_page_open_windows(app, "ext2"); };
  auto in_opener = [&](const std::string& script) {
    if (auto w = app.get_webview("ext2")) (void)w->eval(script);
    return true;
  };
  auto no_popups = [&] {
    auto t = model();
    if (!t.pending_popup_tabs.empty()) return false;
    for (auto& w : app.webviews()) {
      if (w->window_label() != "main") return false;
    }
    return true;
  };

  int stage = 0;
  bool timed_out = false;
  std::string page_seen;
  std::string popup_window;
  quillary_gtk_test::Timers timers;
  int code = app.run([&](fw::App& a, const fw::RunEvent& e) {
    desktop::app::handle_run_event(a, e);
    if (e.kind != fw::RunEventKind::Ready) return;
    timers.quit_after(100, &timed_out);
    timers.every(50, [&]() -> bool {
      switch (stage) {
        case 0:
          if (changes.size() < 2) return true;
          if (auto w = app.get_webview("app")) {
            (void)w->eval("window.__FW__.invoke('open_tab'," + json({{"url", server.url("/opener.html")}}).dump() + ")");
          }
          stage = 1;
          return true;
        case 1: {
          auto w = app.get_webview("ext2");
          if (!w || w->url().value_or("") != server.url("/opener.html") || !allow_script_windows()) return true;
          // Scripts evaluated from outside have no document of their own to resolve against.
          in_opener("window.open('" + server.url("/popup.html") + "')");
          stage = 2;
          return true;
        }
        case 2: {  // adopted into the main window with its page and its script's state alive
          auto label = adopted("/popup.html");
          if (label.empty()) return true;
          auto view = app.get_webview(label);
          if (!view || view->window_label() != "main") return true;
          stage = 3;
          (void)view->evaluate("window.alive + ':' + document.title + ':' + (window.opener !== null)",
                               [&](fw::Result<std::string> r) {
                                 page_seen = r ? *r : "error: " + r.error().message;
                                 stage = 4;
                               });
          return true;
        }
        case 3:
          return true;
        case 4:
          in_opener("document.getElementById('link').click()");
          stage = 5;
          return true;
        case 5:
          if (adopted("/target.html").empty()) return true;
          in_opener("window.open('" + server.url("/popup.bin") + "')");
          stage = 6;
          return true;
        case 6:  // the download landed and its blank window went, tab and all
          if (slurp(destination) != "bytes" || !no_popups()) return true;
          // Shortened only now: until here the default limit leaves a popup that shows its page all
          // the time it needs to become a tab, and no popup is left waiting that could run out of it.
          settings.popup_time_limit = std::chrono::milliseconds(3000);
          in_opener("var w = window.open(''); w.document.write('<div style=\"display:none\">hidden</div>');"
                    "w.document.close();");
          stage = 7;
          return true;
        case 7:
          for (auto& w : app.webviews()) {
            if (w->window_label() != "main") popup_window = w->window_label();
          }
          if (popup_window.empty()) return true;
          stage = 8;
          return true;
        case 8:
          if (dialogs->messages().empty() || !no_popups()) return true;
          a.request_exit(0);
          stage = 9;
          return false;
      }
      return false;
    });
  });
  ASSERT_FALSE(timed_out) << "stopped at stage " << stage << "; last tabs-changed "
                          << (changes.empty() ? json() : changes.back()).dump();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(page_seen, "\"42:Popup Page:true\"");
  auto t = model();
  EXPECT_TRUE(t.webviews.contains(3) && t.webviews.contains(4)) << "both adopted popups stay as tabs";
  EXPECT_EQ(dialogs->messages(), (std::vector<std::string>{std::string(dl::kPopupTimedOutMessage)}));
  EXPECT_FALSE(app.get_window(popup_window));
  std::filesystem::remove_all(root);
}

// A page's popup of its own origin, through the workspace's popup handling: the engine keeps the
// popup's first window, that of its empty document, for the page, which lived there with the empty
// document's bridge and whose calls never settled. Once adopted as a tab, it calls the application
// through the framework and by a post of its own and is answered (here refused, as a remote page
// is), and reads what its opener wrote on the window before it came.
TEST(DownloadsGtk, APopupOfItsOpenersOriginIsAnsweredAsItself) {
  auto root = quillary_gtk_test::private_root("quillary-gtk-own-popup");
  Server server({
      {"/opener.html",
       {"HTTP/1.1 200 OK\r\nContent-Type: text/html",
        "<!doctype html><title>opener</title><p>opener</p><script>function openOwn() {"
        " var w = window.open(location.origin + '/own.html'); w.givenByTheOpener = true; }</script>"}},
      {"/own.html",
       {"HTTP/1.1 200 OK\r\nContent-Type: text/html",
        R"HTML(<!doctype html><title>Own Popup</title><p>own popup</p><script>
(function () {
  var api = window.__FW__;
  var seen = { reused: window.givenByTheOpener === true };
  var get = Map.prototype.get;
  var posted = new Promise(function (resolve) {
    Map.prototype.get = function (k) {
      if (k !== 9000) return get.call(this, k);
      return { resolve: function () { resolve('answered'); }, reject: function (e) { resolve('refused: ' + e); } };
    };
  });
  try {
    window.ipc.postMessage(JSON.stringify({ cmd: 'plugin:app|version', callback: 9000, error: 9001, payload: {} }));
  } catch (e) { posted = Promise.resolve('threw: ' + e); }
  function outcome(p) { return p.then(function (v) { return 'answered'; }, function (e) { return 'refused: ' + e; }); }
  Promise.all([outcome(api.invoke('plugin:app|version', {})), posted]).then(function (r) {
    seen.call = r[0];
    seen.posted = r[1];
    window.outcome = JSON.stringify(seen);
  });
})();
</script>)HTML"}},
  });

  desktop::app::CommandLayer layer;
  auto built = assemble_app(layer);
  ASSERT_TRUE(built);
  fw::App& app = *built;
  std::vector<json> changes;
  app.listen("tabs-changed", [&](const fw::Event& e) { changes.push_back(e.payload); });
  int stage = 0;
  bool timed_out = false;
  std::string seen;
  quillary_gtk_test::Timers timers;
  int code = app.run([&](fw::App& a, const fw::RunEvent& e) {
    desktop::app::handle_run_event(a, e);
    if (e.kind != fw::RunEventKind::Ready) return;
    timers.quit_after(60, &timed_out);
    timers.every(50, [&]() -> bool {
      switch (stage) {
        case 0:
          if (changes.size() < 2) return true;
          if (auto w = app.get_webview("app")) {
            (void)w->eval("window.__FW__.invoke('open_tab'," + json({{"url", server.url("/opener.html")}}).dump() + ")");
          }
          stage = 1;
          return true;
        case 1: {
          auto w = app.get_webview("ext2");
          if (!w || w->url().value_or("") != server.url("/opener.html")) return true;
          if (!let_page_open_windows(app, "ext2")) return true;
          // The address changes before the page comes: its own function, once it is there, opens the
          // popup, whose first document then has the page's origin.
          stage = 2;
          (void)w->evaluate("window.openOwn ? (openOwn(), 'opened') : 'not yet'",
                            [&](fw::Result<std::string> r) { stage = r && *r == "\"opened\"" ? 3 : 1; });
          return true;
        }
        case 3: {  // adopted as a tab, its calls settled
          auto label = adopted_tab(app, server.url("/own.html"));
          auto view = label.empty() ? nullptr : app.get_webview(label);
          if (!view || view->window_label() != "main") return true;
          stage = 4;
          (void)view->evaluate("window.outcome || null", [&](fw::Result<std::string> r) {
            if (!r || *r == "null") return void(stage = 3);
            seen = *r;
            stage = 5;
            a.request_exit(0);
          });
          return true;
        }
        default:  // waiting for an evaluation, or done
          return stage != 5;
      }
    });
  });
  ASSERT_FALSE(timed_out) << "stopped at stage " << stage << "; last tabs-changed "
                          << (changes.empty() ? json() : changes.back()).dump();
  EXPECT_EQ(code, 0);
  auto outcome = json::parse(json::parse(seen).get<std::string>());
  const std::string refused = "refused: Command plugin:app|version not allowed by ACL";
  EXPECT_EQ(outcome, (json{{"reused", true}, {"call", refused}, {"posted", refused}}));
  std::filesystem::remove_all(root);
}

}  // namespace

int main(int argc, char** argv) {
  return quillary_gtk_test::run_then_remove_roots(
      [](int argc, char** argv) {
        ::testing::InitGoogleTest(&argc, argv);
        return RUN_ALL_TESTS();
      },
      argc, argv);
}
