// Start-up, tab commands, window behaviour, page loads, run events and menus
// of the real application on the headless backend.
#include <fmt/format.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include <thread>

#include "common/fs/fs.hpp"
#include "desktop/app/ferrule.hpp"
#include "desktop/log/desktop_log.hpp"
#include "desktop/app/menu.hpp"
#include "desktop/framework/core/local_files.hpp"
#include "desktop/library/query_cache.hpp"
#include "desktop/framework/plugins/single_instance.hpp"
#include "desktop/tabs/commands.hpp"
#include "desktop/tabs/model.hpp"
#include "desktop/tabs/window.hpp"
#include "fixture.hpp"

namespace desktop::app::testing {
namespace {

using nlohmann::json;

TEST_F(AppFixture, StartupBuildsTheWindowItsThreeWebviewsAndTabOne) {
  start();
  auto window = rt_->window("main");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->title(), "Quillary");
  EXPECT_TRUE(window->maximized());  // nothing remembered yet
  ASSERT_TRUE(window->min_inner_size());
  EXPECT_EQ(*window->min_inner_size(), (fw::Size{1024, 720}));
  EXPECT_EQ(window->z_order(), (std::vector<std::string>{"tabbar", "app", "zoom-panel"}));

  auto tabbar = rt_->webview("tabbar");
  auto workspace = rt_->webview("app");
  auto zoom = rt_->webview("zoom-panel");
  ASSERT_TRUE(tabbar && workspace && zoom);
  EXPECT_EQ(*tabbar->bounds(), (fw::Rect{{0, 0}, {1280, 44}}));
  EXPECT_EQ(*workspace->bounds(), (fw::Rect{{0, 44}, {1280, 756}}));
  EXPECT_EQ(*zoom->bounds(), (fw::Rect{{0, 0}, {96, 28}}));
  EXPECT_FALSE(*zoom->is_visible());
  EXPECT_EQ(*workspace->url(), "app://localhost/index.html?__quillary_route=%2F");
  EXPECT_THAT(*tabbar->url(), ::testing::MatchesRegex("app://localhost/appshell/tabs\\.html\\?v=[0-9]+&lang=zh"));
  EXPECT_THAT(*zoom->url(), ::testing::MatchesRegex("app://localhost/appshell/zoom-panel\\.html\\?v=[0-9]+"));

  ASSERT_EQ(tabs_changed_.size(), 1u);
  EXPECT_EQ(tabs_changed_[0],
            json::parse(R"({"tabs":[{"id":1,"title":"workspace","url":"/"}],"activeTabId":1,"pendingTabIds":[],
                            "pageZoom":1.0})"));

  auto log = slurp(desktop_log_path());
  EXPECT_THAT(log, ::testing::ContainsRegex("^\\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}\\.[0-9]{3}\\] \\[startup\\] "));
  struct stat st {};
  ASSERT_EQ(::stat(desktop_log_path().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(desktop_log_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(window->menu_bar());
  ASSERT_EQ(window->menu_bar()->menus.size(), 4u);
  EXPECT_EQ(window->menu_bar()->menus[0].title, "Orvan");
  EXPECT_EQ(window->menu_bar()->menus[0].entries.back().id, "quit");
  EXPECT_EQ(window->menu_bar()->menus[0].entries.back().accelerator, "CmdOrCtrl+Q");
  EXPECT_TRUE(window->menu_bar()->menus[3].help);
}

TEST_F(AppFixture, LaunchDeepLinkOpensItsRouteAndOtherSchemesAreIgnored) {
  start({"quillary", "quillary://callback?x=2", "orvan://callback?code=1#f", "orvan://callback/logout"});
  EXPECT_EQ(*rt_->webview("app")->url(), "app://localhost/index.html?__quillary_route=%2Fapp%2Fsearch%3Fcode%3D1%23f");
  EXPECT_EQ(tabs_changed_.at(0)["tabs"][0]["url"], "/app/search?code=1#f");
}

TEST_F(AppFixture, RememberedGeometryIsRestoredAndInvalidFilesFallBack) {
  auto dir = fresh_dir("geometry");
  ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
  std::filesystem::create_directories(dir / "quillary");
  {
    std::ofstream(dir / "quillary" / "window-size.json") << R"({"width":1440,"height":900})";
  }
  auto a = tabs::WindowSizeState::load(dir / "quillary" / "window-size.json");
  EXPECT_EQ(a.width, 1440);
  EXPECT_EQ(a.mode, tabs::WindowMode::Normal);
  for (const char* bad : {R"({"width":900,"height":900,"mode":"normal"})", R"({"width":1440,"height":900,"mode":"tiny"})",
                          "not json", R"({"width":"1440","height":900})"}) {
    std::ofstream(dir / "quillary" / "window-size.json", std::ios::trunc) << bad;
    auto s = tabs::WindowSizeState::load(dir / "quillary" / "window-size.json");
    EXPECT_EQ(s.width, 1280) << bad;
    EXPECT_EQ(s.height, 800) << bad;
    EXPECT_EQ(s.mode, tabs::WindowMode::Maximized) << bad;
  }
  EXPECT_EQ((tabs::WindowSizeState{std::nullopt, 1440, 900, tabs::WindowMode::Normal}.to_json_text()),
            R"({"width":1440.0,"height":900.0,"mode":"normal"})");
  std::filesystem::remove_all(dir);
}

// A tab whose webview cannot be made is no tab: open_tab fails with the step's error, the desktop
// log says why, nothing of the tab is recorded, and the next tab opens as usual.
TEST_F(AppFixture, OpenTabFailsWhenItsWebviewCannotBeMade) {
  start();
  fw::WebviewAttributes squatter;
  squatter.label = "ext2";
  squatter.url = fw::WebviewUrl::app("appshell/blank.html");
  ASSERT_TRUE(app_->add_child_webview("main", std::move(squatter)));
  auto events = tabs_changed_.size();
  EXPECT_EQ(call_err("app", "open_tab", {{"url", "https://example.org/a"}}), "failed to add child webview");
  EXPECT_EQ(tabs_changed_.size(), events);
  EXPECT_THAT(slurp(desktop_log_path()),
              ::testing::HasSubstr("[tabs] couldn't open tab ext2: failed to add child webview"));
  call_ok("tabbar", "get_tabs");
  for (const auto& tab : tabs_changed_.back()["tabs"]) EXPECT_NE(tab["id"], 2) << tabs_changed_.back().dump();
  EXPECT_EQ(call_ok("app", "open_tab", {{"url", "https://example.org/a"}}), 3);
}

TEST_F(AppFixture, TabsOpenSwitchReorderAndClose) {
  start();
  EXPECT_EQ(call_ok("app", "open_tab", {{"url", "https://Example.org/a#x"}}), 2);
  auto ext2 = rt_->webview("ext2");
  ASSERT_TRUE(ext2);
  EXPECT_EQ(ext2->navigations(), (std::vector<std::string>{"https://example.org/a#x"}));
  EXPECT_TRUE(*ext2->is_visible());
  EXPECT_EQ(*ext2->bounds(), (fw::Rect{{0, 44}, {1280, 756}}));
  EXPECT_FALSE(*rt_->webview("app")->is_visible());
  EXPECT_EQ(tabs_changed_.back()["activeTabId"], 2);
  EXPECT_EQ(tabs_changed_.back()["tabs"][1], json::parse(R"({"id":2,"title":"Example.org","url":"https://Example.org/a#x"})"));
  // A new zoom panel stands in front of the new tab, hidden.
  EXPECT_EQ(rt_->window("main")->z_order().back(), "zoom-panel");
  EXPECT_FALSE(*rt_->webview("zoom-panel")->is_visible());

  // The same page by its canonical key activates the open tab.
  EXPECT_EQ(call_ok("app", "open_tab", {{"url", "https://example.org/a"}}), 2);
  EXPECT_EQ(call_ok("app", "open_tab", {{"url", "/settings"}}), 3);
  EXPECT_EQ(rt_->webview("ext3")->navigations(),
            (std::vector<std::string>{"app://localhost/settings.html?__quillary_route=%2Fsettings"}));

  EXPECT_EQ(call_ok("tabbar", "switch_tab", {{"tabId", 1}}), nullptr);
  EXPECT_TRUE(*rt_->webview("app")->is_visible());
  EXPECT_FALSE(*rt_->webview("ext2")->is_visible());
  EXPECT_EQ(tabs_changed_.back()["activeTabId"], 1);

  EXPECT_EQ(call_ok("tabbar", "reorder_tab", {{"tabId", 2}, {"beforeTabId", nullptr}}), nullptr);
  EXPECT_EQ(tabs_changed_.back()["tabs"][2]["id"], 2);
  EXPECT_EQ(call_err("tabbar", "reorder_tab", {{"tabId", 2}, {"beforeTabId", 1}}), "Cannot reorder the workspace tab");
  EXPECT_EQ(call_err("tabbar", "reorder_tab", {{"tabId", 9}}), "Tab is no longer open");

  EXPECT_EQ(call_ok("tabbar", "switch_tab", {{"tabId", 3}}), nullptr);
  EXPECT_EQ(call_ok("tabbar", "close_tab", {{"tabId", 3}}), nullptr);
  EXPECT_FALSE(rt_->webview("ext3"));
  EXPECT_EQ(tabs_changed_.back()["activeTabId"], 1);  // the workspace, not a neighbour
  EXPECT_TRUE(*rt_->webview("app")->is_visible());
  EXPECT_EQ(call_err("tabbar", "close_tab", {{"tabId", 1}}), "Cannot close the workspace tab");
  EXPECT_EQ(call_ok("tabbar", "close_tab", {{"tabId", 2}}), nullptr);
  EXPECT_EQ(call_err("tabbar", "close_tab", {{"tabId", 2}}), "Cannot close the last tab");
  // Ids are never reused.
  EXPECT_EQ(call_ok("app", "open_tab", {{"url", "https://example.org/b"}}), 4);

  EXPECT_EQ(call_ok("tabbar", "get_tabs"), nullptr);
  EXPECT_EQ(tabs_changed_.back()["tabs"].size(), 2u);
  EXPECT_THAT(call_err("tabbar", "switch_tab", {{"tabId", "2"}}), ::testing::HasSubstr("tabId"));
}

// A tab whose download handling cannot be installed is still a tab: recorded, shown and
// closable, on its placeholder page, with nothing loaded that downloads could escape from.
TEST_F(AppFixture, ATabWithoutDownloadHandlingStaysOnItsPlaceholderPage) {
  start();
  auto services = app_->state<tabs::TabServices>();
  ASSERT_TRUE(services);
  services->get().install_downloads = [](fw::App&, fw::Webview&) -> fw::Result<void> { return fw::fail("no downloads"); };
  EXPECT_EQ(call_ok("app", "open_tab", {{"url", "https://example.org/a"}}), 2);
  auto ext2 = rt_->webview("ext2");
  ASSERT_TRUE(ext2);
  EXPECT_FALSE(ext2->closed());
  EXPECT_TRUE(ext2->navigations().empty());
  EXPECT_EQ(*ext2->url(), "app://localhost/appshell/blank.html");
  EXPECT_TRUE(*ext2->is_visible());
  EXPECT_EQ(tabs_changed_.back()["activeTabId"], 2);
  EXPECT_EQ(tabs_changed_.back()["tabs"].size(), 2u);
  auto shared = app_->state<tabs::SharedTabs>();
  ASSERT_TRUE(shared);
  EXPECT_TRUE(shared->get().with([](tabs::TabsState& s) { return s.webviews.contains(2) && s.opened_tab_ids.contains(2); }));
  EXPECT_EQ(call_ok("tabbar", "close_tab", {{"tabId", 2}}), nullptr);
  EXPECT_TRUE(ext2->closed());
  EXPECT_FALSE(shared->get().with([](tabs::TabsState& s) { return s.opened_tab_ids.contains(2); }));
}

// Closing a pending popup tab the downloads no longer inspect takes its pending entry away with
// the tab; an ordinary tab is never taken for a pending popup.
TEST_F(AppFixture, ClosingAPendingPopupTabLeavesNoPendingEntry) {
  start();
  EXPECT_EQ(call_ok("app", "open_tab", {{"url", "https://example.org/a"}}), 2);
  auto shared = app_->state<tabs::SharedTabs>();
  ASSERT_TRUE(shared);
  shared->get().with([](tabs::TabsState& s) {
    s.pending_popup_tabs[5] = 2;
    s.summaries[5] = tabs::TabSummary{5, "example.org", "https://example.org/popup"};
    s.order.push_back(5);
    s.next_tab_id = 6;
  });
  EXPECT_EQ(call_ok("tabbar", "close_tab", {{"tabId", 5}}), nullptr);
  auto left = shared->get().with([](tabs::TabsState& s) {
    return std::make_tuple(s.pending_popup_tabs.size(), s.summaries.contains(5), s.order);
  });
  EXPECT_EQ(std::get<0>(left), 0u);
  EXPECT_FALSE(std::get<1>(left));
  EXPECT_EQ(std::get<2>(left), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(tabs_changed_.back()["pendingTabIds"], json::array());

  // An ordinary tab still closes as one.
  EXPECT_EQ(call_ok("tabbar", "close_tab", {{"tabId", 2}}), nullptr);
  EXPECT_FALSE(rt_->webview("ext2"));
}

TEST_F(AppFixture, TabMetaSpeaksOnlyForTheEmittingWebviewsTab) {
  start();
  ASSERT_EQ(call_ok("app", "open_tab", {{"url", "https://example.org/a"}}), 2);
  size_t before = tabs_changed_.size();
  // The page of tab 2 claims to be the workspace: it still only changes tab 2.
  call_ok("ext2", "plugin:event|emit",
          {{"event", "quillary-tab-meta"}, {"payload", {{"label", "app"}, {"title", "Paper A"}, {"url", "https://example.org/b"}}}});
  ASSERT_EQ(tabs_changed_.size(), before + 1);
  EXPECT_EQ(tabs_changed_.back()["tabs"][0], json::parse(R"({"id":1,"title":"workspace","url":"/"})"));
  EXPECT_EQ(tabs_changed_.back()["tabs"][1], json::parse(R"({"id":2,"title":"Paper A","url":"https://example.org/b"})"));
  // The same report again changes nothing and emits nothing; the placeholder page is ignored.
  call_ok("ext2", "plugin:event|emit",
          {{"event", "quillary-tab-meta"}, {"payload", {{"label", "ext2"}, {"title", "Paper A"}, {"url", "https://example.org/b"}}}});
  call_ok("ext2", "plugin:event|emit",
          {{"event", "quillary-tab-meta"}, {"payload", {{"label", "ext2"}, {"url", "about:blank"}}}});
  EXPECT_EQ(tabs_changed_.size(), before + 1);
  // The workspace may change its URL, never its title.
  call_ok("app", "plugin:event|emit",
          {{"event", "quillary-tab-meta"}, {"payload", {{"label", "app"}, {"title", "X"}, {"url", "/app/search"}}}});
  EXPECT_EQ(tabs_changed_.back()["tabs"][0], json::parse(R"({"id":1,"title":"workspace","url":"/app/search"})"));
}

TEST_F(AppFixture, WindowCommandsAndHideOnClose) {
  start();
  EXPECT_EQ(call_ok("app", "get_window_maximized"), true);
  EXPECT_EQ(call_ok("app", "toggle_window_maximize"), false);
  EXPECT_EQ(call_ok("app", "toggle_window_maximize"), true);
  EXPECT_EQ(call_ok("app", "start_window_drag"), nullptr);
  EXPECT_EQ(rt_->window("main")->drags(), 1);
  EXPECT_EQ(call_ok("app", "minimize_window"), nullptr);
  EXPECT_TRUE(rt_->window("main")->minimized());
  // Closing hides the window and keeps the application running.
  EXPECT_FALSE(rt_->window("main")->request_close());
  EXPECT_FALSE(*rt_->window("main")->is_visible());
  EXPECT_FALSE(rt_->stopped());
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "window-size.json"));
  rt_->reopen();
  EXPECT_TRUE(*rt_->window("main")->is_visible());
  EXPECT_FALSE(rt_->window("main")->minimized());
  EXPECT_EQ(call_ok("app", "close_window"), nullptr);
  EXPECT_FALSE(*rt_->window("main")->is_visible());

  auto log = slurp(desktop_log_path());
  EXPECT_THAT(log, ::testing::HasSubstr("[window-controls] toggle_window_maximize current_is_maximized=true"));
  EXPECT_THAT(log, ::testing::HasSubstr("[window-controls] close_window"));
}

TEST_F(AppFixture, WindowedGeometryIsRememberedFullscreenAndMinimisedAreNot) {
  start();
  auto window = rt_->window("main");
  (void)window->unmaximize();
  window->set_physical({2880, 1800}, 2.0);
  EXPECT_EQ(call_ok("app", "close_window"), nullptr);
  EXPECT_EQ(slurp(data_dir() / "window-size.json"), R"({"width":1440.0,"height":900.0,"mode":"normal"})");
  window->set_physical({1000, 600}, 1.0);  // below the minimum: not remembered
  (void)window->minimize();
  window->set_physical({1600, 1000}, 1.0);
  (void)window->unminimize();
  (void)window->set_fullscreen(true);
  tabs::save_window_size(*app_);
  EXPECT_EQ(slurp(data_dir() / "window-size.json"), R"({"width":1440.0,"height":900.0,"mode":"fullscreen"})");
  struct stat st {};
  ASSERT_EQ(::stat((data_dir() / "window-size.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The layout follows the window.
  window->set_physical({1600, 1000}, 1.0);
  EXPECT_EQ(*rt_->webview("app")->bounds(), (fw::Rect{{0, 44}, {1600, 956}}));
  EXPECT_EQ(*rt_->webview("zoom-panel")->bounds(), (fw::Rect{{1492, 52}, {96, 28}}));
}

TEST_F(AppFixture, QuitIsHeldUntilTheAutomationCleanupEndsThenSavesGeometry) {
  start();
  // A running automation operation holds the runtime: the cleanup waits for it.
  auto& runtime = app_->state<FerruleState>()->get().runtime();
  auto operation = runtime.runtime_lock.try_lock();
  ASSERT_TRUE(operation);
  rt_->menu_pick("quit");
  rt_->pump();
  EXPECT_FALSE(rt_->stopped());  // held while the cleanup runs
  EXPECT_TRUE(runtime.exiting.load());
  rt_->menu_pick("quit");  // a second request starts no second cleanup
  operation->release();
  ASSERT_TRUE(rt_->pump_until([&] { return rt_->stopped(); }));
  EXPECT_EQ(rt_->stop_code(), 0);
  EXPECT_TRUE(runtime.exit_ready.load());
  EXPECT_EQ(slurp(data_dir() / "window-size.json"), R"({"width":1280.0,"height":800.0,"mode":"maximized"})");
}

TEST_F(AppFixture, PageLoadsDriveTheStartupScreenLogoutRouteAndLayout) {
  start();
  EXPECT_FALSE(call_ok("app", "claim_startup_screen"));
  auto owner_before = library::query_cache::owner("app");
  ASSERT_TRUE(owner_before);
  rt_->page_load("app", "app://localhost/index.html?__quillary_route=%2F", fw::PageLoadEvent::Started);
  // The page that went away lets go of its library-cache owner.
  EXPECT_GT(library::query_cache::owner("app")->generation, owner_before->generation);
  EXPECT_FALSE(call_ok("tabbar", "claim_startup_screen"));
  EXPECT_TRUE(call_ok("app", "claim_startup_screen"));
  EXPECT_FALSE(call_ok("app", "claim_startup_screen"));
  rt_->page_load("app", "app://localhost/index.html?__quillary_route=%2F", fw::PageLoadEvent::Started);
  EXPECT_FALSE(call_ok("app", "claim_startup_screen"));

  // A start-up screen webview is closed when the workspace has loaded, and "tabs-changed" follows.
  fw::WebviewAttributes splash;
  splash.label = "splash";
  splash.url = fw::WebviewUrl::app("appshell/splash.html");
  ASSERT_TRUE(app_->add_child_webview("main", splash));
  size_t before = tabs_changed_.size();
  rt_->page_load("ext9", "https://example.org/", fw::PageLoadEvent::Finished);
  EXPECT_TRUE(app_->get_webview("splash"));
  rt_->page_load("app", "app://localhost/index.html", fw::PageLoadEvent::Finished);
  EXPECT_FALSE(app_->get_webview("splash"));
  EXPECT_EQ(tabs_changed_.size(), before + 1);

  // Landing on a logout page sends the workspace to the logout route; a longer path does not.
  size_t evals = rt_->webview("app")->evals().size();
  rt_->page_load("app", "app://localhost/logout/x", fw::PageLoadEvent::Started);
  rt_->pump();
  EXPECT_EQ(rt_->webview("app")->evals().size(), evals);
  rt_->page_load("app", "app://localhost/logout/", fw::PageLoadEvent::Finished);
  rt_->pump();
  ASSERT_EQ(rt_->webview("app")->evals().size(), evals + 1);
  EXPECT_EQ(rt_->webview("app")->evals().back(),
            R"(try{location.replace("app://localhost/base/index.html?__quillary_route=%2Flogout");}catch(_){location.href="app://localhost/base/index.html?__quillary_route=%2Flogout";})");
  EXPECT_EQ(tabs_changed_.back()["tabs"][0]["url"], "/logout");
}

// A srcdoc document that became the workspace's page is replaced by the application's page; a
// popup repeating the takeover is refused while the burst lasts. The engine can drop the load
// that brings the page back when such an attempt comes while it is under way, which left the
// workspace on the empty document for good: each refused attempt asks for the page again until
// it has started, and none does after.
TEST_F(AppFixture, ATakenOverWorkspaceAsksForItsPageUntilItComes) {
  start();
  const std::string page = "app://localhost/index.html?__quillary_route=%2F";
  auto& navigations = rt_->webview("app")->navigations();
  rt_->page_load("app", "about:srcdoc", fw::PageLoadEvent::Started);
  rt_->pump();
  ASSERT_FALSE(navigations.empty());
  EXPECT_EQ(navigations.back(), page);
  const size_t asked = navigations.size();
  for (size_t attempt = 1; attempt <= 2; ++attempt) {
    EXPECT_FALSE(rt_->load_page("app", "about:srcdoc")) << "refused while the burst lasts";
    rt_->pump();
    ASSERT_EQ(navigations.size(), asked + attempt) << "asked again after refused attempt " << attempt;
    EXPECT_EQ(navigations.back(), page);
  }
  rt_->page_load("app", page, fw::PageLoadEvent::Started);
  EXPECT_FALSE(rt_->load_page("app", "about:srcdoc"));
  rt_->pump();
  EXPECT_EQ(navigations.size(), asked + 2) << "the page has come: nothing more is asked";
}

TEST_F(AppFixture, SecondLaunchBringsTheWindowBackAndRoutesItsDeepLink) {
  start();
  (void)rt_->window("main")->hide();
  (void)rt_->window("main")->minimize();
  auto socket = root_ / "run" / "com.orvan.search.prod" / "instance.sock";
  std::expected<void, std::string> sent;
  std::thread second([&] {
    sent = fw::plugins::send_to_running_instance(socket, {"quillary", "orvan://callback?x=1"},
                                                 std::chrono::seconds(5));
  });
  ASSERT_TRUE(rt_->pump_until([&] { return *rt_->window("main")->is_visible(); }));
  second.join();
  ASSERT_TRUE(sent) << sent.error();
  rt_->pump();
  EXPECT_FALSE(rt_->window("main")->minimized());
  ASSERT_FALSE(rt_->webview("app")->evals().empty());
  EXPECT_THAT(rt_->webview("app")->evals().back(),
              ::testing::HasSubstr("app://localhost/index.html?__quillary_route=%2Fapp%2Fsearch%3Fx%3D1"));
  EXPECT_EQ(tabs_changed_.back()["tabs"][0]["url"], "/app/search?x=1");

  // The log, which Send Log uploads, keeps the route's path and length, never the query that
  // carries the sign-in code, whatever its size.
  auto last_route_line = [&] {
    std::string log = slurp(desktop_log_path());
    auto at = log.rfind("[deep-link] opening route ");
    return at == std::string::npos ? std::string() : log.substr(at, log.find('\n', at) - at);
  };
  auto route_of = [&](const std::string& link) {
    std::thread second([&] {
      sent = fw::plugins::send_to_running_instance(socket, {"quillary", link}, std::chrono::seconds(5));
    });
    second.join();
    EXPECT_TRUE(sent) << sent.error();
    rt_->pump();
  };
  EXPECT_EQ(last_route_line(), "[deep-link] opening route /app/search (15 bytes)");
  std::string code(120 * 1024, 'q');
  for (const std::string& link : std::vector<std::string>{"orvan://callback?code=SECRETCODE&state=s#SECRETFRAG",
                                  "orvan://callback#SECRETFRAG?x", "orvan://callback?code=SECRETCODE" + code}) {
    route_of(link);
    std::string route = tabs_changed_.back()["tabs"][0]["url"];
    EXPECT_EQ(last_route_line(), fmt::format("[deep-link] opening route /app/search ({} bytes)", route.size()))
        << link.substr(0, 60);
  }
  EXPECT_THAT(slurp(desktop_log_path()), ::testing::Not(::testing::HasSubstr("SECRET")));

  // A workspace that shows anything but one of the application's pages gives no origin to
  // route on, and its document may not open the application's pages: the deep link loads the
  // packaged origin itself.
  for (const char* shown : {"about:blank", "about:srcdoc", "http://evil.example/x", "data:text/html,x"}) {
    rt_->webview("app")->set_current_url(shown);
    size_t evals = rt_->webview("app")->evals().size();
    route_of("orvan://callback?x=2");
    ASSERT_FALSE(rt_->webview("app")->navigations().empty()) << shown;
    EXPECT_EQ(rt_->webview("app")->navigations().back(), "app://localhost/index.html?__quillary_route=%2Fapp%2Fsearch%3Fx%3D2")
        << shown;
    EXPECT_EQ(rt_->webview("app")->evals().size(), evals) << shown;
  }
}

TEST_F(AppFixture, APageCannotPassItsOwnEventForADeepLink) {
  start();
  ASSERT_EQ(call_ok("app", "open_tab", {{"url", "https://example.org/a"}}), 2);
  auto before = tabs_changed_.back()["tabs"][0]["url"];
  for (const char* label : {"app", "ext2"}) {
    auto r = rt_->call(label, "plugin:event|emit",
                       {{"event", "deep-link://new-url"}, {"payload", json::array({"orvan://callback?code=forged"})}},
                       std::string("app://localhost/index.html"));
    ASSERT_TRUE(r.has_value());
  }
  rt_->pump();
  EXPECT_EQ(tabs_changed_.back()["tabs"][0]["url"], before);
  for (const auto& e : rt_->webview("app")->evals()) EXPECT_THAT(e, ::testing::Not(::testing::HasSubstr("forged")));
  EXPECT_THAT(slurp(desktop_log_path()), ::testing::Not(::testing::HasSubstr("code=forged")));
}

TEST_F(AppFixture, MenuPicks) {
  start();
  size_t updates = 0;
  app_->listen("quillary-check-for-updates", [&](const fw::Event& e) {
    EXPECT_TRUE(e.payload.is_null());
    ++updates;
  });
  rt_->menu_pick("check-for-updates");
  EXPECT_EQ(updates, 1u);
  for (const char* nothing : {"copy-page-url:", "copy-page-url:-1", "copy-page-url:x", "copy-page-url:4294967296",
                              "no-such-item"}) {
    rt_->menu_pick(nothing);
  }
  EXPECT_TRUE(rt_->messages().empty());
  rt_->menu_pick("copy-page-url:+7");
  ASSERT_EQ(rt_->messages().size(), 1u);
  EXPECT_EQ(rt_->messages()[0].title, "Quillary");
  EXPECT_THAT(rt_->messages()[0].message, ::testing::StartsWith("复制页面链接失败 / Couldn't copy page link\n\n"));
  rt_->menu_pick("toggle-devtools");
  EXPECT_TRUE(*rt_->webview("tabbar")->is_devtools_open());
  EXPECT_TRUE(*rt_->webview("app")->is_devtools_open());
  EXPECT_EQ(desktop_product_name(" \t"), "Quillary");
  EXPECT_EQ(desktop_product_name(" Orvan "), "Orvan");
}

TEST_F(AppFixture, FerruleCommandNamesMatchByteForByte) {
  start();
  auto r = rt_->call("app", "plugin:ferrule|ferrule_info ", json::object(), std::string("app://localhost/index.html"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ok);
  EXPECT_THAT(r->json, ::testing::Not(::testing::HasSubstr("automation runtime")));
}

}  // namespace
}  // namespace desktop::app::testing

namespace desktop::app::testing {
namespace {

// The test program has no browser host beside it, so registration fails: start-up goes on and
// the log says so once.
TEST_F(AppFixture, StartupGoesOnWhenTheBrowserHostCannotBeRegistered) {
  start();
  EXPECT_TRUE(rt_->window("main"));
  // The log outlives one test's start: read what this start wrote.
  auto all = slurp(desktop_log_path());
  auto log = all.substr(all.rfind("[startup] Quillary"));
  auto first = log.find("[browser-host] registration failed: Quillary browser host executable is missing");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("[browser-host] registration failed: ", first + 1), std::string::npos);
}

}  // namespace
}  // namespace desktop::app::testing

namespace desktop::app::testing {
namespace {

TEST_F(AppFixture, PageFindAsksThePagesOnlyWithAnActiveTab) {
  start();
  int asked = 0;
  app_->listen("quillary-page-find", [&](const fw::Event& e) {
    EXPECT_TRUE(e.payload.is_null());
    ++asked;
  });
  rt_->menu_pick("page-find");
  EXPECT_EQ(asked, 1);
  auto tabs = app_->state<tabs::SharedTabs>();
  ASSERT_TRUE(tabs);
  tabs->get().with([](tabs::TabsState& s) { s.active_tab_id.reset(); });
  rt_->menu_pick("page-find");
  EXPECT_EQ(asked, 1);
}

TEST_F(AppFixture, DraggedFilesAreBroadcastPerChannel) {
  start();
  std::vector<json> heard;
  app_->listen("quillary-file-drop", [&](const fw::Event& e) { heard.push_back(e.payload); });
  std::vector<std::string> two{"/tmp/one.pdf", "/tmp/t\xEF\xBF\xBDo.pdf"};
  rt_->drag("main", "app", {fw::DragDropKind::Enter, two, {10, 20}});
  rt_->drag("main", "app", {fw::DragDropKind::Over, {}, {11, 20}});
  rt_->drag("main", "app", {fw::DragDropKind::Drop, two, {12, 20}});
  rt_->drag("main", "tabbar", {fw::DragDropKind::Enter, {"/tmp/x"}, {1, 2}});
  rt_->drag("main", "tabbar", {fw::DragDropKind::Leave, {}, {}});
  ASSERT_EQ(heard.size(), 5u);
  EXPECT_EQ(heard[2], json::parse(R"({"eventType":"drop","paths":["/tmp/one.pdf","/tmp/t\uFFFDo.pdf"],
                                      "position":{"x":12.0,"y":20.0}})"));
  EXPECT_EQ(heard[4], json::parse(R"({"eventType":"leave","paths":[],"position":null})"));
  auto log = slurp(desktop_log_path());
  EXPECT_THAT(log, ::testing::HasSubstr("[dnd/native] channel=webview event=enter paths=2 position=(10, 20)"));
  EXPECT_THAT(log, ::testing::HasSubstr("[dnd/native] channel=webview event=drop paths=2 position=(12, 20)"));
  EXPECT_THAT(log, ::testing::HasSubstr("[dnd/native] channel=webview event_type=drop emit_ok event=quillary-file-drop"));
  EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("event_type=over")));
  EXPECT_THAT(log, ::testing::HasSubstr("[dnd/native] channel=window event=leave"));
  EXPECT_THAT(log, ::testing::HasSubstr("[dnd/native] channel=window event_type=leave emit_ok event=quillary-file-drop"));
}

}  // namespace
}  // namespace desktop::app::testing

namespace desktop::app::testing {

// The file-serving scheme gives the application's pages the files below its data folders, the
// preview cache among them; nothing outside, through a link (one that stays inside included: the
// lookup below the folder refuses every link), a "..", or to a page of the web. The answers are
// the same where the kernel has no one-call lookup below a folder and the components are walked:
// a folder link there was answered as a missing file.
TEST_F(AppFixture, LocalFilesReachOnlyTheApplicationsPagesAndOnlyFromItsFolders) {
  start();
  namespace fs = std::filesystem;
  auto encoded = [](const std::string& path) {
    std::string out = "/";
    for (unsigned char c : path) {
      if (std::isalnum(c) || std::strchr("-_.!~*'()", c)) {
        out += static_cast<char>(c);
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
    return out;
  };
  auto cache = data_dir() / "quillary" / "file-preview-cache";
  fs::create_directories(cache);
  std::ofstream(cache / "a b.pdf") << "%PDF-1.7 preview";
  std::ofstream(root_ / "outside.pdf") << "%PDF-1.7 secret";
  fs::create_symlink(root_ / "outside.pdf", cache / "link.pdf");
  fs::create_symlink(cache / "a b.pdf", cache / "inner-link.pdf");
  fs::create_directory_symlink(cache, cache.parent_path() / "cache-link");
  auto body_of = [&](const std::string& request_path) -> std::string {
    auto file = rt_->request_file("app", request_path);
    if (!file) return std::to_string(file.error().status);
    std::string out(file->size, '\0');
    EXPECT_EQ(::read(file->fd, out.data(), out.size()), static_cast<ssize_t>(out.size()));
    ::close(file->fd);
    return out;
  };
  const std::string inside = (cache / "a b.pdf").string();
  struct Case {
    std::string request_path;
    std::string answer;
  } cases[] = {
      {encoded(inside), "%PDF-1.7 preview"},
      {"/" + inside, "%PDF-1.7 preview"},
      {encoded((cache / "inner-link.pdf").string()), "403"},
      {encoded((root_ / "outside.pdf").string()), "403"},
      {encoded((cache / "link.pdf").string()), "403"},
      {encoded((cache.parent_path() / "cache-link" / "a b.pdf").string()), "403"},
      {encoded((cache / ".." / ".." / ".." / "outside.pdf").string()), "403"},
      {encoded((cache / ".." / "file-preview-cache" / "a b.pdf").string()), "403"},
      {encoded("quillary/file-preview-cache/a b.pdf"), "403"},
      {encoded((cache / "missing.pdf").string()), "404"},
      {encoded(cache.string()), "404"},
      {"/%2", "404"},
  };
  struct Walk {
    ~Walk() { common::fs::force_component_walk(false); }
  } restore;
  for (bool walk : {false, true}) {
    common::fs::force_component_walk(walk);
    for (const auto& c : cases) EXPECT_EQ(body_of(c.request_path), c.answer) << c.request_path << (walk ? " (walk)" : "");
  }

  // A page of the web in the same view gets nothing, not even what the application's page would.
  rt_->webview("app")->set_current_url("http://127.0.0.1:9/x");
  EXPECT_EQ(body_of(encoded(inside)), "403");
}

// A folder on the way to a file that another process swaps for a link to elsewhere, over and
// over: a lookup that resolves the path first and opens it afterwards reads the other folder's
// file whenever the swap falls between the two; the one lookup below the data folder's
// descriptor never does.
TEST_F(AppFixture, LocalFilesNeverFollowAFolderSwappedForALink) {
  start();
  namespace fs = std::filesystem;
  auto cache = data_dir() / "quillary" / "file-preview-cache";
  fs::create_directories(cache);
  std::ofstream(cache / "a.pdf") << "%PDF-1.7 preview";
  fs::create_directories(root_ / "elsewhere");
  std::ofstream(root_ / "elsewhere" / "a.pdf") << "%PDF-1.7 elsewhere";
  auto swap = data_dir() / "quillary" / "swap";
  fs::create_directory_symlink(root_ / "elsewhere", swap);
  std::string request = "/" + (cache / "a.pdf").string();
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop) ::renameat2(AT_FDCWD, cache.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
  });
  int served = 0, leaked = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < until && leaked == 0) {
    auto file = rt_->request_file("app", request);
    if (!file) continue;
    std::string body(file->size, '\0');
    EXPECT_EQ(::read(file->fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
    ::close(file->fd);
    if (body == "%PDF-1.7 elsewhere") ++leaked;
    else ++served;
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(leaked, 0) << "read through the swapped-in link";
  EXPECT_GT(served, 0) << "the file was served while its folder was in place";
}

// What a page may show from its data comes under its own type; anything else (a page, a script,
// a database) as bytes to save. Every answer forbids sniffing and sandboxes what is shown as a
// document, so an SVG opened in a frame runs no script; a PDF goes to the engine's viewer.
TEST(LocalFileTypes, OnlyDataIsShownAndEverythingIsSandboxed) {
  struct Case {
    std::string name;
    std::string type;
    bool attachment;
  } cases[] = {
      {"a.pdf", "application/pdf", false},      {"a.PDF", "application/pdf", false},
      {"a.png", "image/png", false},            {"a.jpeg", "image/jpeg", false},
      {"a.svg", "image/svg+xml", false},        {"a.mp3", "audio/mpeg", false},
      {"a.mp4", "video/mp4", false},            {"a.webm", "video/webm", false},
      {"a.txt", "text/plain; charset=utf-8", false},
      {"a.html", "application/octet-stream", true}, {"a.htm", "application/octet-stream", true},
      {"a.xhtml", "application/octet-stream", true}, {"a.xml", "application/octet-stream", true},
      {"a.js", "application/octet-stream", true},   {"quillary.db", "application/octet-stream", true},
      {"desktop-runtime.log.html", "application/octet-stream", true}, {"noext", "application/octet-stream", true},
  };
  for (const auto& c : cases) {
    auto type = fw::served_file_type(c.name);
    EXPECT_EQ(type.content_type, c.type) << c.name;
    EXPECT_EQ(type.attachment, c.attachment) << c.name;
    auto headers = fw::served_file_headers(type);
    auto has = [&](const std::string& name, const std::string& value) {
      return std::find(headers.begin(), headers.end(), std::pair<std::string, std::string>{name, value}) != headers.end();
    };
    EXPECT_TRUE(has("Content-Type", c.type)) << c.name;
    EXPECT_TRUE(has("X-Content-Type-Options", "nosniff")) << c.name;
    // The engine's PDF viewer needs its scripts; a PDF is never read as a page either way.
    EXPECT_EQ(has("Content-Security-Policy", "sandbox"), c.type != "application/pdf") << c.name;
    EXPECT_EQ(has("Content-Disposition", "attachment"), c.attachment) << c.name;
  }
}

}  // namespace desktop::app::testing
