// Route and tab-model rules: pure functions, table by table.
#include <gtest/gtest.h>

#include "desktop/tabs/model.hpp"
#include "desktop/tabs/routes.hpp"

namespace desktop::tabs {
namespace {

// A page route becomes a page file plus the whole route, percent-encoded, in one parameter:
// "/app/search?q=a b#x" turns its "?" into %3F, the space into %20 and "#" into %23. A static file
// such as "/assets/app.js?v=3" only loses its leading slash and keeps its query. An extension
// alone does not decide: "/search/anything.pdf" is still a page route. "/logout" drops its query
// and trailing slash, while "/logout/x" falls through to a page named after its path.
TEST(Routes, PackagedPaths) {
  struct Case {
    const char* route;
    const char* path;
  } cases[] = {
      {"/app/search?q=a b#x", "index.html?__quillary_route=%2Fapp%2Fsearch%3Fq%3Da%20b%23x"},
      {"/", "index.html?__quillary_route=%2F"},
      {"/search/anything.pdf", "index.html?__quillary_route=%2Fsearch%2Fanything.pdf"},
      {"/institutions", "institutions.html?__quillary_route=%2Finstitutions"},
      {"/logout?next=1", "base/index.html?__quillary_route=%2Flogout"},
      {"/logout/", "base/index.html?__quillary_route=%2Flogout"},
      {"/logout/x", "logout/x.html?__quillary_route=%2Flogout%2Fx"},
      {"/base/help", "base/index.html?__quillary_route=%2Fbase%2Fhelp"},
      {"/base/logo.svg", "base/logo.svg"},
      {"/_next/static/a.js?v=1#h", "_next/static/a.js?v=1#h"},
      {"/assets/app.js?v=3", "assets/app.js?v=3"},
      {"/report.pdf", "report.pdf"},
      {"/settings", "settings.html?__quillary_route=%2Fsettings"},
      {"/caf\xC3\xA9", "caf\xC3\xA9.html?__quillary_route=%2Fcaf%C3%A9"},
  };
  // The last row shows the two encodings side by side: the file name keeps its raw UTF-8 bytes,
  // and the parameter carries them as %C3%A9.
  for (const auto& c : cases) EXPECT_EQ(packaged_route_to_app_path(c.route), c.path) << c.route;
}

// Query and fragment are optional so that "/a?" and "/a" stay distinguishable.
TEST(Routes, SplitKeepsEmptyQueryApartFromNone) {
  auto a = split_path_query_fragment("/a?");
  EXPECT_EQ(a.path, "/a");
  // An absent optional never equals a string, so this passes only for a query that is present and
  // empty.
  EXPECT_EQ(a.query, "");
  EXPECT_FALSE(a.fragment);
  auto b = split_path_query_fragment("/a#f?x");
  // The "#" ends the part where a query may start, so the later "?" belongs to the fragment.
  EXPECT_FALSE(b.query);
  EXPECT_EQ(b.fragment, "f?x");
}

// On the application's own origin the route parameter is decoded and returned in place of the URL.
// A decoded value that could name another host is refused: "%2F%2Fevil.example" gives
// "//evil.example", and "%2F%5Cevil" gives a backslash that browsers treat as a slash. Those rows
// fall back to the URL's own path and query, still encoded. URLs with a port, user information or
// a foreign host come back unchanged.
TEST(Routes, NormalizeOnlyOwnOrigin) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"app://localhost/index.html?__quillary_route=%2Fapp%2Fsearch%3Fq%3D1", "/app/search?q=1"},
      {"  https://app.localhost/?__quillary_route=%2Fx  ", "/x"},
      {"app://localhost/index.html?__quillary_route=%2F%2Fevil.example", "/index.html?__quillary_route=%2F%2Fevil.example"},
      {"app://localhost/index.html?__quillary_route=%2F%5Cevil", "/index.html?__quillary_route=%2F%5Cevil"},
      {"app://localhost:8080/index.html?__quillary_route=%2Fx", "app://localhost:8080/index.html?__quillary_route=%2Fx"},
      {"http://app.localhost:80/?__quillary_route=%2Fx", "http://app.localhost:80/?__quillary_route=%2Fx"},
      // Browsers read special schemes without "//" too: a port written there still counts.
      {"https:app.localhost:443/?__quillary_route=%2Fx", "https:app.localhost:443/?__quillary_route=%2Fx"},
      {"http:\\\\app.localhost:80/?__quillary_route=%2Fx", "http:\\\\app.localhost:80/?__quillary_route=%2Fx"},
      {"https:app.localhost/?__quillary_route=%2Fx", "/x"},
      {"app://user@localhost/?__quillary_route=%2Fx", "app://user@localhost/?__quillary_route=%2Fx"},
      {"app://localhost/assets/a.js?v=1#h", "/assets/a.js?v=1#h"},
      {"https://example.org/?__quillary_route=%2Fx", "https://example.org/?__quillary_route=%2Fx"},
      {"/app/search", "/app/search"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_desktop_app_url(c.in), c.out) << c.in;
}

// A tab key identifies what a tab shows, so spellings of one address must meet in one key.
TEST(Routes, CanonicalKeysAndResolution) {
  // The host is lower-cased and the fragment dropped, but the query stays because it selects
  // different content.
  EXPECT_EQ(*canonical_tab_key_for_runtime("https://EXAMPLE.org/a?b=1#frag", false), "https://example.org/a?b=1");
  EXPECT_EQ(*canonical_tab_key_for_runtime("app/search?q=1#x", false), "/app/search?q=1");
  // With the development origin allowed, this loopback address counts as the application and its
  // route is unpacked. The same text with the flag off is an ordinary external URL and keeps its
  // full form.
  EXPECT_EQ(*canonical_tab_key_for_runtime("http://127.0.0.1:9090/index.html?__quillary_route=%2Fapp", true), "/app");
  EXPECT_EQ(*canonical_tab_key_for_runtime("http://127.0.0.1:9090/index.html?__quillary_route=%2Fapp", false),
            "http://127.0.0.1:9090/index.html?__quillary_route=%2Fapp");
  EXPECT_EQ(canonical_tab_key_for_runtime("   ", false).error(), "Empty URL");
  EXPECT_EQ(resolve_webview_url(" \t").error(), "Empty URL");
  // The prefix separates a parser failure from blank input, which is caught earlier with its own
  // message.
  EXPECT_TRUE(resolve_webview_url("http://").error().starts_with("Invalid URL: "));
  EXPECT_EQ(*resolve_webview_url("app/search?q=1"),
            (WebviewTarget{WebviewTarget::Kind::AppPath, "index.html?__quillary_route=%2Fapp%2Fsearch%3Fq%3D1"}));
  EXPECT_EQ(resolve_webview_url("https://example.org/x")->kind, WebviewTarget::Kind::External);
  // Only the origin of the current URL is reused; its path, query and fragment give way to the
  // asset's.
  EXPECT_EQ(*app_asset_absolute_url(std::string("app://localhost/index.html?__quillary_route=%2F#top"),
                                    "/settings.html?__quillary_route=%2Fsettings"),
            "app://localhost/settings.html?__quillary_route=%2Fsettings");
  EXPECT_EQ(workspace_navigation_url(std::nullopt, "/x").error(), "failed to resolve packaged app origin");
}

// "callback" may stand as the host or, after three slashes, as the first path segment. What
// follows it becomes the route, and with no path left the route is /app/search with the query or
// fragment kept.
TEST(Routes, DeepLinkCallbacks) {
  using V = std::vector<std::string>;
  EXPECT_EQ(first_auth_callback_route(V{"orvan://callback/logout"}), "/logout");
  EXPECT_EQ(first_auth_callback_route(V{"orvan:///callback?x=1"}), "/app/search?x=1");
  EXPECT_EQ(first_auth_callback_route(V{"orvan://callback?code=1"}), "/app/search?code=1");
  // The scheme argument is left at its default, so a link with another scheme is ignored.
  EXPECT_EQ(first_auth_callback_route(V{"quillary://callback?code=1"}), std::nullopt);
  // The first matching link wins: "other" is skipped, "#a" is taken, and "?b" is not reached.
  EXPECT_EQ(first_auth_callback_route(V{"orvan://other/path", "orvan://callback#a", "orvan://callback?b"}),
            "/app/search#a");
  EXPECT_EQ(first_auth_callback_route(V{}), std::nullopt);
}

// The main label maps to tab 1 and the others carry their number after "ext".
TEST(TabModel, LabelsTitlesAndBootstrapPages) {
  EXPECT_EQ(tab_id_from_webview_label("app"), 1u);
  EXPECT_EQ(tab_id_from_webview_label("ext+5"), 5u);
  EXPECT_EQ(tab_id_from_webview_label("ext0"), 0u);
  // 4294967296 is one more than a 32-bit unsigned id can hold, so it must be refused and not wrap
  // to 0.
  for (const char* none : {"ext", "ext-1", "ext+", "ext4294967296", "tabbar", "ext1a"}) {
    EXPECT_EQ(tab_id_from_webview_label(none), std::nullopt) << none;
  }
  // The address contains both "search" and "paper"; the search title takes precedence.
  EXPECT_EQ(default_title_for_url("https://x/scholar-search/paper"), "Search");
  EXPECT_EQ(default_title_for_url("/paper/1"), "Paper");
  EXPECT_EQ(default_title_for_url("about:blank"), "New Tab");
  EXPECT_EQ(default_title_for_url("https://www.www.example.org:8080/a"), "example.org");
  EXPECT_EQ(default_title_for_url("file:///tmp/a.pdf"), "");
  EXPECT_TRUE(is_tab_bootstrap_url(" about:blank ", false));
  EXPECT_TRUE(is_tab_bootstrap_url("app://localhost/appshell/blank.html", false));
  // The blank page's path counts only on the application's own origin.
  EXPECT_FALSE(is_tab_bootstrap_url("https://example.org/appshell/blank.html", false));
}

// A webview without a summary still gets an entry with a numbered title and an empty URL.
TEST(TabModel, SnapshotFallbacksAndPendingTabs) {
  TabsState s;
  s.webviews[3] = nullptr;
  auto p = snapshot_payload(s);
  ASSERT_EQ(p.tabs.size(), 1u);
  EXPECT_EQ(p.tabs[0], (TabSummary{3, "Tab 3", ""}));
  EXPECT_EQ(p.to_json()["activeTabId"], nullptr);
  // The zoom must serialise as a floating-point number, so the text is compared and not just the
  // value.
  EXPECT_EQ(p.to_json()["pageZoom"].dump(), "1.0");

  TabsState t;
  t.order = {1, 4, 2};
  t.summaries = {{1, {1, "workspace", "/"}}, {2, {2, "b", "u"}}, {4, {4, "d", "v"}}};
  t.pending_popup_tabs = {{2, 1}, {4, 1}};
  t.active_tab_id = 4;
  // Pending ids follow the tab order {1, 4, 2} and not the map's key order, hence 4 before 2.
  EXPECT_EQ(snapshot_payload(t).pending_tab_ids, (std::vector<uint32_t>{4, 2}));
  EXPECT_EQ(snapshot_payload(t).page_zoom, 1.0);
}

// The steps build on one summary, so their order matters. The starting title equals the one
// derived from the URL, which marks it as replaceable.
TEST(TabModel, MetadataUpdates) {
  TabSummary s{2, "example.org", "https://example.org/"};
  EXPECT_TRUE(update_tab_metadata(s, {"ext2", std::string("https://other.org/x"), std::nullopt}, false));
  EXPECT_EQ(s.title, "other.org");  // a derived title follows the URL
  EXPECT_TRUE(update_tab_metadata(s, {"ext2", std::nullopt, std::string(" Own ")}, false));
  EXPECT_EQ(s.title, "Own");
  EXPECT_TRUE(update_tab_metadata(s, {"ext2", std::string("https://third.org/"), std::nullopt}, false));
  EXPECT_EQ(s.title, "Own");  // the page's own title stays
  // The derived title comes from the URL stored by the previous step.
  EXPECT_TRUE(update_tab_metadata(s, {"ext2", std::nullopt, std::string("  ")}, false));
  EXPECT_EQ(s.title, "third.org");  // a blank title resets to the derived one
  // A bootstrap URL rejects the whole update, including the title sent with it.
  EXPECT_FALSE(update_tab_metadata(s, {"ext2", std::string("about:blank"), std::string("X")}, false));
  // The label is required, whereas a null URL is accepted.
  EXPECT_FALSE(TabMetaPayload::from_json({{"title", "x"}}));
  EXPECT_TRUE(TabMetaPayload::from_json({{"label", "x"}, {"url", nullptr}}));
}

}  // namespace
}  // namespace desktop::tabs
