// Page zoom per tab, the clipboard and the system browser on the real application with the
// headless backend.
#include <atomic>
#include <thread>

#include "desktop/tabs/clipboard.hpp"
#include "desktop/tabs/model.hpp"
#include "desktop/tabs/zoom.hpp"
#include "fixture.hpp"

namespace desktop::app::testing {
namespace {

using nlohmann::json;

TEST(PageZoom, StepsAreClampedAndNeverDrift) {
  double z = 1.0;
  EXPECT_EQ(tabs::next_page_zoom(z, 1), 1.2);
  EXPECT_EQ(tabs::next_page_zoom(z, -1), 0.8);
  for (int i = 0; i < 4; ++i) z = tabs::next_page_zoom(z, -1);
  EXPECT_EQ(z, 0.2);
  EXPECT_EQ(tabs::next_page_zoom(z, -1), 0.2);
  for (int i = 0; i < 100; ++i) z = tabs::next_page_zoom(z, 1);
  EXPECT_EQ(z, 10.0);
  for (int i = 0; i < 37; ++i) z = tabs::next_page_zoom(z, -1);
  EXPECT_EQ(z, 2.6) << "the nearest double to a whole number of tenths";
}

TEST_F(AppFixture, ZoomChangesTheActiveTabAndShowsThePanel) {
  start();
  std::vector<json> panel_events;
  app_->listen("page-zoom-changed", [&](const fw::Event& e) { panel_events.push_back(e.payload); });
  for (int d : {0, 2, -2}) {
    EXPECT_EQ(call_err("zoom-panel", "change_page_zoom", {{"direction", d}}), "Zoom direction must be -1 or 1");
  }
  call_ok("zoom-panel", "change_page_zoom", {{"direction", 1}});
  EXPECT_EQ(rt_->webview("app")->zoom(), 1.2);
  EXPECT_TRUE(*rt_->webview("zoom-panel")->is_visible());
  ASSERT_FALSE(panel_events.empty());
  EXPECT_EQ(panel_events.back().dump(), R"({"pageZoom":1.2})");
  EXPECT_EQ(tabs_changed_.back()["pageZoom"], 1.2);

  // The factor belongs to the tab: a new tab starts at 1.0, and the menu zooms the active one.
  call_ok("tabbar", "open_tab", {{"url", "https://example.com/"}});
  rt_->menu_pick("zoom-out");
  auto tab = app_->state<tabs::SharedTabs>()->get().with([](tabs::TabsState& s) { return *s.active_tab_id; });
  EXPECT_EQ(rt_->webview(tabs::tab_label(tab))->zoom(), 0.8);
  EXPECT_EQ(rt_->webview("app")->zoom(), 1.2);
  rt_->menu_pick("reset-zoom");
  EXPECT_EQ(rt_->webview(tabs::tab_label(tab))->zoom(), 1.0);
  EXPECT_EQ(panel_events.back().dump(), R"({"pageZoom":1.0})");

  call_ok("zoom-panel", "hide_page_zoom_panel");
  EXPECT_FALSE(*rt_->webview("zoom-panel")->is_visible());
}

}  // namespace
}  // namespace desktop::app::testing

namespace desktop::app::testing {
namespace {

TEST_F(AppFixture, ClipboardTextAndSystemBrowserTakeOnlyWhatTheyShould) {
  start();
  call_ok("app", "copy_text_to_clipboard", {{"text", "https://example.com/a"}});
  EXPECT_EQ(rt_->clipboard(), "https://example.com/a");
  call_ok("app", "open_system_url", {{"url", "  https://example.com/x \n"}});
  for (const char* refused : {"file:///etc/passwd", "HTTPS://example.com/", "javascript:alert(1)", "mailto:a@b.c",
                              "ssh://host", ""}) {
    EXPECT_EQ(call_err("app", "open_system_url", {{"url", refused}}), "Only http(s) URLs are supported") << refused;
  }
  EXPECT_EQ(rt_->opened_urls(), std::vector<std::string>{"https://example.com/x"});
}

// Commands run off the main thread: the text they hand over dies with the caller's frame, so the
// copy must own it and the caller must learn the result only once the main thread has run it.
TEST_F(AppFixture, ClipboardAndZoomPanelFromAWorkerThread) {
  start();
  const std::string link = "https://example.com/" + std::string(300, 'p') + "?worker=1";
  std::atomic<bool> done{false};
  bool copied_on_return = false;
  fw::Result<void> copied = fw::fail("not run");
  fw::Result<void> hidden = fw::fail("not run");
  std::thread worker([&] {
    copied = tabs::copy_text_to_clipboard(*app_, std::string(link));  // a temporary, gone on return
    // The answer is the main thread's: the text is there when the call returns.
    copied_on_return = rt_->clipboard() == link;
    hidden = tabs::hide_page_zoom_panel(*app_);
    done = true;
  });
  // Give a caller that does not wait the time to return and free its text before the main
  // thread runs the work; a waiting caller stays blocked here.
  for (int i = 0; i < 20 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The worker's own step after the work wakes no loop: pump in short rounds.
  for (int i = 0; i < 3000 && !done; ++i) rt_->pump_until([&] { return done.load(); }, std::chrono::milliseconds(10));
  EXPECT_TRUE(done);
  worker.join();
  EXPECT_TRUE(copied) << copied.error().message;
  EXPECT_TRUE(copied_on_return);
  EXPECT_TRUE(hidden) << hidden.error().message;
  EXPECT_EQ(rt_->clipboard(), link);
}

}  // namespace
}  // namespace desktop::app::testing
