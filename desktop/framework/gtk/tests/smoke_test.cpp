// Runs the GTK backend for real: one window, one child webview served from an
// embedded asset index, a command round trip from the page, an event to the
// page, a refused plugin call, and a screenshot of the window.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "desktop/framework/core/app.hpp"
#include "desktop/framework/gtk/gtk_backend.hpp"
#include "gtk_fixture.hpp"

namespace {

std::string g_screenshot_path = "smoke-window.png";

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

fw::AppContext smoke_context() {
  fw::AppContext ctx;
  ctx.config.identifier = "com.example.smoke";
  ctx.package_info.name = "smoke";
  ctx.assets = std::make_unique<fw::AssetIndex>(fw::gtk_smoke::kFixture);
  fw::acl::AccessTable table;
  fw::acl::CommandGrant grant;
  grant.webviews.push_back(*fw::acl::LabelPattern::compile("page"));
  table.allowed_commands["plugin:event|listen"].push_back(grant);
  ctx.authority = fw::acl::AccessAuthority({}, std::move(table));
  return ctx;
}

struct Seen {
  std::optional<int64_t> echo;
  std::optional<json> event;
  std::optional<json> refused;
  bool ready = false;
  bool forged = false;
  std::optional<std::string> failure;
  bool done() const { return echo && event && refused && ready; }
};

TEST(GtkSmoke, RoundTripEventRefusalAndScreenshot) {
  Seen seen;
  bool shot_taken = false;
  std::array<int, 3> pixel{-1, -1, -1};
  fw::App* app_ptr = nullptr;
  guint limit_timer = 0;

  auto finish = [&] {
    auto window = app_ptr->get_window("main");
    GdkWindow* gdk = gtk_widget_get_window(fw::gtk::GtkRuntime::native_window(*window));
    int w = gdk_window_get_width(gdk), h = gdk_window_get_height(gdk);
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk, 0, 0, w, h);
    if (shot) {
      GError* error = nullptr;
      shot_taken = gdk_pixbuf_save(shot, g_screenshot_path.c_str(), "png", &error, nullptr);
      if (error) g_error_free(error);
      const guchar* px = gdk_pixbuf_get_pixels(shot);
      int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
      // Well below the status text, inside the page.
      const guchar* p = px + (h * 3 / 4) * stride + (w / 2) * channels;
      pixel = {p[0], p[1], p[2]};
      g_object_unref(shot);
    }
    app_ptr->request_exit(0);
  };

  std::vector<std::pair<fw::PageLoadEvent, std::string>> loads;
  fw::Builder builder;
  builder.on_page_load([&](fw::App&, fw::Webview&, const fw::PageLoadPayload& p) { loads.emplace_back(p.event, p.url); });
  builder.invoke_handler([&](fw::Invocation& inv) {
    if (inv.command == "smoke_echo") {
      auto v = fw::arg<int64_t>(inv, "value");
      if (!v) return inv.resolver.reject(v.error()), true;
      inv.resolver.resolve(json{{"value", *v + 1}});
      return true;
    }
    if (inv.command == "smoke_report") {
      const auto& p = std::get<json>(inv.payload);
      if (p.contains("echo")) {
        seen.echo = p["echo"].get<int64_t>();
        inv.app->emit_to("page", "native-hello", json{{"greeting", "hi"}});
      }
      if (p.contains("event")) seen.event = p["event"];
      if (p.contains("refused")) seen.refused = p["refused"];
      if (p.contains("ready")) seen.ready = true;
      if (p.contains("forged")) seen.forged = true;
      if (p.contains("failure")) seen.failure = p["failure"].get<std::string>();
      inv.resolver.resolve();
      // Give the page a moment to paint its last state before the screenshot.
      if (seen.done() && !shot_taken) after(500, finish);
      return true;
    }
    return false;
  });
  builder.setup([&](fw::App& app) -> fw::Result<void> {
    app_ptr = &app;
    auto window = app.create_window({"main", "smoke", {640, 480}});
    if (!window) return std::unexpected(window.error());
    fw::WebviewAttributes page;
    page.label = "page";
    page.url = fw::WebviewUrl::app("index.html");
    page.bounds = {{0, 0}, {640, 480}};
    auto webview = app.add_child_webview("main", std::move(page));
    if (!webview) return std::unexpected(webview.error());
    // Never hang: give up after a bounded time.
    limit_timer = after(60000, [&app] { app.request_exit(1); });
    return {};
  });
  auto app = builder.build(smoke_context(), std::make_unique<fw::gtk::GtkRuntime>());
  ASSERT_TRUE(app) << app.error().message;
  int code = (*app)->run();
  // The time limit must not outlive this application and fire into a later test's.
  if (limit_timer) g_source_remove(limit_timer);

  EXPECT_EQ(code, 0) << "timed out; failure=" << seen.failure.value_or("");
  EXPECT_FALSE(seen.failure) << *seen.failure;
  EXPECT_EQ(seen.echo, 42);
  ASSERT_TRUE(seen.event);
  EXPECT_EQ((*seen.event)["greeting"], "hi");
  ASSERT_TRUE(seen.refused);
  EXPECT_EQ(*seen.refused, "Command plugin:dialog|open not allowed by ACL");
  EXPECT_FALSE(seen.forged);
  // One committed start, then the finish, for the one page.
  ASSERT_EQ(loads.size(), 2u);
  EXPECT_EQ(loads[0], std::make_pair(fw::PageLoadEvent::Started, std::string("app://localhost/index.html")));
  EXPECT_EQ(loads[1], std::make_pair(fw::PageLoadEvent::Finished, std::string("app://localhost/index.html")));
  EXPECT_TRUE(shot_taken);
  // The page's own background colour fills the webview.
  EXPECT_NEAR(pixel[0], 32, 8);
  EXPECT_NEAR(pixel[1], 160, 8);
  EXPECT_NEAR(pixel[2], 96, 8);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--screenshot=", 13) == 0) g_screenshot_path = argv[i] + 13;
  }
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  // WebKit keeps its storage, and would keep any download, under the home folder: a fresh private
  // one for this process (a test may start another of this program) in the test's own folder,
  // which CTest gives and empties before each run. Run by hand, the program makes one beside
  // itself, emptied as it starts, for the processes it starts too: WebKit's own processes may
  // still write there as they end, and a run stopped early leaves what it wrote.
  std::error_code ec;
  std::filesystem::path own;
  if (!std::getenv("FW_TEST_FOLDER")) {
    own = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / "smoke-home";
    std::filesystem::remove_all(own, ec);
    std::filesystem::create_directories(own, ec);
    ::setenv("FW_TEST_FOLDER", own.c_str(), 1);
  }
  auto folder = (std::filesystem::path(std::getenv("FW_TEST_FOLDER")) / "home-XXXXXX").string();
  if (!::mkdtemp(folder.data())) {
    std::perror("no private home folder for the tests");
    return 1;
  }
  const std::filesystem::path home = folder;
  for (const char* var : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
    auto dir = std::strcmp(var, "HOME") == 0 ? home : home / var;
    ::setenv(var, dir.c_str(), 1);
  }
  int status = RUN_ALL_TESTS();
  std::filesystem::remove_all(own.empty() ? home : own, ec);
  return status;
}
