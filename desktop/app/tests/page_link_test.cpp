// Copying a tab's link on the real application with the headless backend: the popup menu the
// front end asks for, the application menu's "copy-page-url:" items, the item in a page's own
// context menu, and images a page puts on the clipboard.
#include "desktop/log/desktop_log.hpp"
#include "desktop/tabs/context_menu.hpp"
#include "desktop/tabs/model.hpp"
#include "desktop/tabs/page_link.hpp"
#include "fixture.hpp"

namespace desktop::app::testing {
namespace {

using nlohmann::json;

std::string workspace_link() { return std::string(tabs::public_web_origin()) + "/"; }

class PageLinkFixture : public AppFixture {
 protected:
  // Opens a tab, leaves it active and makes its page report `url`.
  uint32_t open_tab_showing(const std::string& url) {
    auto id = call_ok("tabbar", "open_tab", {{"url", "https://example.com/start"}}).get<uint32_t>();
    rt_->webview(tabs::tab_label(id))->set_current_url(url);
    return id;
  }
  json menu_args(double x, double y, double w, double h) {
    return {{"x", x}, {"y", y}, {"viewportWidth", w}, {"viewportHeight", h}};
  }
};

TEST_F(PageLinkFixture, ApplicationMenuItemCopiesTheTabsLinkOrSaysWhyNot) {
  start();
  rt_->menu_pick("copy-page-url:1");
  EXPECT_EQ(rt_->clipboard(), workspace_link());
  auto web = open_tab_showing("  https://example.com/a?b=1#c \n");
  rt_->menu_pick("copy-page-url:" + std::to_string(web));
  EXPECT_EQ(rt_->clipboard(), "https://example.com/a?b=1#c");
  EXPECT_TRUE(rt_->messages().empty());

  auto blank = open_tab_showing("about:blank");
  rt_->menu_pick("copy-page-url:" + std::to_string(blank));
  rt_->menu_pick("copy-page-url:99");
  ASSERT_EQ(rt_->messages().size(), 2u);
  EXPECT_EQ(rt_->messages()[0].title, "Quillary");
  EXPECT_EQ(rt_->messages()[0].kind, fw::MessageKind::Error);
  EXPECT_EQ(rt_->messages()[0].message, "复制页面链接失败 / Couldn't copy page link\n\nUnsupported page URL");
  EXPECT_EQ(rt_->messages()[1].message, "复制页面链接失败 / Couldn't copy page link\n\nTab is no longer open");
  EXPECT_EQ(rt_->clipboard(), "https://example.com/a?b=1#c");
  auto log = slurp(desktop_log_path());
  EXPECT_THAT(log, ::testing::HasSubstr("[page-url-menu] copy failed: Unsupported page URL"));
  EXPECT_THAT(log, ::testing::HasSubstr("[page-url-menu] copy failed: Tab is no longer open"));
}

TEST_F(PageLinkFixture, PopupMenuTargetsTheRightTabAtThePointThePageMeant) {
  start();
  auto main = rt_->window("main");
  main->set_physical({2560, 1600}, 2.0);
  rt_->pump();
  auto web = open_tab_showing("https://example.com/page");

  // The tab strip names any tab, active or not; its page may be zoomed, so CSS pixels scale.
  auto strip = *rt_->webview("tabbar")->bounds();
  call_ok("tabbar", "show_copy_page_url_menu",
          {{"tabId", 1}, {"language", "zh"}, {"x", 100}, {"y", 22}, {"viewportWidth", strip.size.width / 2},
           {"viewportHeight", 44}});
  ASSERT_EQ(main->popups().size(), 1u);
  const auto& first = main->popups()[0];
  ASSERT_EQ(first.entries.size(), 1u);
  EXPECT_EQ(first.entries[0].id, "copy-page-url:1");
  EXPECT_EQ(first.entries[0].label, "复制页面链接");
  EXPECT_TRUE(first.entries[0].accelerator.empty());
  EXPECT_EQ(first.at.x, 400);  // 100 CSS px on a page half as wide as the view, at scale 2
  EXPECT_EQ(first.at.y, 44);
  // Choosing the item computes the link afresh.
  rt_->menu_pick(first.entries[0].id);
  EXPECT_EQ(rt_->clipboard(), workspace_link());

  // A page opens the menu for itself; the bottom-right corner is inside.
  auto page = *rt_->webview(tabs::tab_label(web))->bounds();
  call_ok(tabs::tab_label(web), "show_copy_page_url_menu",
          menu_args(page.size.width, page.size.height, page.size.width, page.size.height));
  ASSERT_EQ(main->popups().size(), 2u);
  EXPECT_EQ(main->popups()[1].entries[0].id, "copy-page-url:" + std::to_string(web));
  EXPECT_EQ(main->popups()[1].entries[0].label, "Copy page link");
  EXPECT_EQ(main->popups()[1].at.x, page.size.width * 2);
  EXPECT_EQ(main->popups()[1].at.y, (page.position.y + page.size.height) * 2);

  struct Refusal {
    std::string caller;
    json args;
    const char* error;
  } refusals[] = {
      {"tabbar", menu_args(1, 1, 10, 10), "Tab ID required"},
      {tabs::tab_label(web), [&] { auto a = menu_args(1, 1, 10, 10); a["tabId"] = web; return a; }(),
       "Page cannot target another tab"},
      {"zoom-panel", menu_args(1, 1, 10, 10), "Unsupported webview"},
      {"app", menu_args(1, 1, 10, 10), "Page tab is not active"},
      {"app", menu_args(-1, 1, 10, 10), "Invalid menu position"},
      {"app", menu_args(1, 1, 0, 10), "Invalid menu position"},
      {"app", menu_args(11, 1, 10, 10), "Invalid menu position"},
      {"app", menu_args(1, 10.5, 10, 10), "Invalid menu position"},
      {"tabbar", [&] { auto a = menu_args(1, 1, 10, 10); a["tabId"] = 77; return a; }(), "Tab is no longer open"},
  };
  for (const auto& r : refusals) EXPECT_EQ(call_err(r.caller, "show_copy_page_url_menu", r.args), r.error) << r.error;
  // No menu for a page whose link cannot be copied.
  rt_->webview(tabs::tab_label(web))->set_current_url("file:///tmp/x.pdf");
  EXPECT_EQ(call_err(tabs::tab_label(web), "show_copy_page_url_menu", menu_args(1, 1, 10, 10)), "Unsupported page URL");
  EXPECT_EQ(main->popups().size(), 2u);
}

TEST_F(PageLinkFixture, PageContextMenuItemBelongsToOpenTabsOnly) {
  start();
  auto workspace = rt_->webview("app");
  EXPECT_EQ(workspace->open_page_menu({"Back", "Reload", "Inspect Element"}), "Copy page link");
  EXPECT_EQ(workspace->open_page_menu({"打开链接"}), "复制页面链接");
  workspace->pick_page_menu_item();
  EXPECT_EQ(rt_->clipboard(), workspace_link());
  // The tab strip and the zoom panel keep the engine's menu.
  EXPECT_FALSE(rt_->webview("tabbar")->open_page_menu({"Reload"}));
  EXPECT_FALSE(rt_->webview("zoom-panel")->open_page_menu({"Reload"}));
  auto refused = tabs::context_menu::install(*app_, *rt_->webview("tabbar"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Unsupported page webview");

  auto blank = open_tab_showing("about:blank");
  auto view = rt_->webview(tabs::tab_label(blank));
  ASSERT_TRUE(view->open_page_menu({}));
  ::testing::internal::CaptureStderr();
  view->pick_page_menu_item();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[page-url-menu] copy failed: Unsupported page URL\n");
  ASSERT_EQ(rt_->messages().size(), 1u);
  EXPECT_EQ(rt_->messages()[0].message, "复制页面链接失败 / Couldn't copy page link\n\nUnsupported page URL");

  // A closed tab's webview no longer offers the item, and a late pick does nothing.
  view->set_current_url("https://example.com/late");
  call_ok("tabbar", "close_tab", {{"tabId", blank}});
  EXPECT_FALSE(view->open_page_menu({"Reload"}));
  view->pick_page_menu_item();
  EXPECT_EQ(rt_->clipboard(), workspace_link());
  EXPECT_EQ(rt_->messages().size(), 1u);
  EXPECT_THAT(slurp(desktop_log_path()), ::testing::Not(::testing::HasSubstr("couldn't extend")));
}

TEST_F(PageLinkFixture, ImagesAreCheckedThenDecodedOntoTheClipboard) {
  start();
  // A 1 × 1 BMP whose one pixel is red 0x10, green 0x20, blue 0x30.
  std::vector<int> bmp = {'B', 'M', 58, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0,
                          1,   0,   24, 0, 0, 0, 0, 0, 4, 0, 0, 0,  0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 0, 0,
                          0,   0,   0x30, 0x20, 0x10, 0};
  call_ok("app", "copy_image_to_clipboard", {{"imageBytes", bmp}});
  ASSERT_TRUE(rt_->clipboard_image());
  EXPECT_EQ(rt_->clipboard_image()->width, 1u);
  EXPECT_EQ(rt_->clipboard_image()->rgba, (std::vector<uint8_t>{0x10, 0x20, 0x30, 0xFF}));

  EXPECT_EQ(call_err("app", "copy_image_to_clipboard", {{"imageBytes", {'h', 'i'}}}), "Unrecognized image file format");
  // Ten bytes that claim 65535 × 65535 pixels are refused before anything is decoded.
  std::vector<int> huge = {'G', 'I', 'F', '8', '9', 'a', 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(call_err("app", "copy_image_to_clipboard", {{"imageBytes", huge}}),
            "The image is too large to copy (65535 × 65535 pixels)");
  EXPECT_EQ(rt_->clipboard_image()->rgba, (std::vector<uint8_t>{0x10, 0x20, 0x30, 0xFF}));
}

}  // namespace
}  // namespace desktop::app::testing
