/*
 * Checks the access rules from the smallest part up: label and URL patterns, the expansion of
 * grant groups into a table of commands, and the decision for a single call. Permission manifests
 * and groups go through resolve_grant_groups, whose table an AccessAuthority takes over.
 * resolve_access then gives the grants that matched or the refusal shown to the page.
 */
#include <gtest/gtest.h>

#include "desktop/framework/core/acl.hpp"

namespace fw::acl {
namespace {

// A pattern has to cover the whole label and respects case. Unlike file name matching in a shell,
// "*" also matches a slash, a leading dot and the empty label.
TEST(LabelPattern, ShellWildcardsOverTheWholeLabel) {
  struct Case {
    const char* pattern;
    const char* label;
    bool match;
  } cases[] = {
      {"app", "app", true},        {"app", "app2", false},        {"app", "App", false},
      {"ext*", "ext", true},       {"ext*", "ext-7", true},       {"ext*", "extension", true},
      {"ext*", "Ext-7", false},    {"ext*", "next-1", false},     {"tabbar", "tabbar2", false},
      {"a?c", "abc", true},        {"a?c", "ac", false},          {"[ab]x", "bx", true},
      {"[!ab]x", "bx", false},     {"[a-c]*", "c/d", true},       {"*", "", true},
      {"*.log", ".hidden.log", true}, {"a*b*c", "aXbYbZc", true}, {"a*b*c", "aXbYbZ", false},
  };
  for (const auto& c : cases) {
    auto p = LabelPattern::compile(c.pattern);
    // Stops before a pattern that did not compile is dereferenced.
    ASSERT_TRUE(p) << c.pattern;
    EXPECT_EQ(p->matches(c.label), c.match) << c.pattern << " vs " << c.label;
  }
}

TEST(LabelPattern, RejectsMalformedClasses) {
  // Two classes that are not closed and a range that runs backwards. They fail to compile and do
  // not become patterns that match nothing.
  for (const char* bad : {"[abc", "a[", "[z-a]"}) EXPECT_FALSE(LabelPattern::compile(bad)) << bad;
}

TEST(UrlPattern, OriginPatternAdmitsAnyPathQueryAndFragment) {
  auto p = UrlPattern::compile("http://localhost:9090");
  ASSERT_TRUE(p);
  struct Case {
    const char* url;
    bool match;
  } cases[] = {
      {"http://localhost:9090", true},
      {"http://localhost:9090/", true},
      {"http://localhost:9090/reader?id=3#top", true},
      {"http://LOCALHOST:9090/x", true},  // hosts are case-insensitive in URLs
      {"https://localhost:9090/", false},
      {"http://localhost:9091/", false},
      {"http://127.0.0.1:9090/", false},
      {"http://localhost/", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(p->matches(c.url), c.match) << c.url;
  EXPECT_FALSE(UrlPattern::compile("localhost:9090"));
  EXPECT_FALSE(UrlPattern::compile("http://(a|b)"));
}

// Three manifests for the tests below: "core:window" with a default set, "core" whose default set
// points to that of "core:window", and "auto" with no default set at all.
ManifestMap small_manifests() {
  ManifestMap m;
  auto perm = [](std::string id, std::string cmd, bool allow) {
    AccessPermission p;
    p.identifier = std::move(id);
    (allow ? p.commands_allow : p.commands_deny).push_back(std::move(cmd));
    return p;
  };
  PermissionManifest window;
  // Names a permission of its own manifest without a prefix; the set of "core" below needs the
  // full "core:window:default".
  window.default_set = PermissionSetDef{"default", "", {"allow-title"}};
  window.permissions["allow-title"] = perm("allow-title", "title", true);
  window.permissions["deny-title"] = perm("deny-title", "title", false);
  window.permissions["allow-start-dragging"] = perm("allow-start-dragging", "start_dragging", true);
  m["core:window"] = window;
  PermissionManifest core;
  core.default_set = PermissionSetDef{"default", "", {"core:window:default"}};
  m["core"] = core;
  PermissionManifest auto_;
  auto_.permissions["allow-run"] = perm("allow-run", "run_it", true);
  m["auto"] = auto_;
  return m;
}

// Follows three groups into the table and counts the grants per command. Groups that overlap add
// entries side by side and are not merged.
TEST(GrantGroups, ResolveInGroupOrderWithoutMerging) {
  auto manifests = small_manifests();
  std::vector<GrantGroup> groups = {
      {true, {"http://localhost:9090"}, {"app", "ext*"}, {}, {"core:default", "core:window:allow-start-dragging"}},
      {true, {}, {"app"}, {}, {"core:window:default"}},
      {true, {}, {"app"}, {}, {"auto:allow-run"}},
  };
  // "core:default" leads to "core:window:default" and from there to "allow-title", so the first
  // group grants title without naming it.
  auto table = resolve_grant_groups(manifests, groups);
  ASSERT_TRUE(table) << table.error().message;
  // The commands are title, start_dragging and run_it.
  ASSERT_EQ(table->allowed_commands.size(), 3u);
  const auto& title = table->allowed_commands.at("plugin:window|title");
  // The first group is local and has one URL, which makes two grants; the second is local only and
  // adds one.
  ASSERT_EQ(title.size(), 3u);
  EXPECT_EQ(title[0].context.kind, GrantContext::Kind::Local);
  EXPECT_EQ(title[1].context.url->text(), "http://localhost:9090");
  // The second group lists one webview pattern where the first lists two, so this entry is
  // recognisably the second group's.
  EXPECT_EQ(title[2].webviews.size(), 1u);
  // One local and one remote grant, both from the first group.
  EXPECT_EQ(table->allowed_commands.at("plugin:window|start_dragging").size(), 2u);
  EXPECT_EQ(table->allowed_commands.at("plugin:auto|run_it").size(), 1u);
  EXPECT_TRUE(table->denied_commands.empty());
}

TEST(GrantGroups, UnknownIdentifiersAndBadPatternsFail) {
  auto manifests = small_manifests();
  // In turn: an underscore where the permission has a dash, a default set that "auto" lacks, a
  // label pattern that is not closed, and a URL that is no origin. One bad entry fails the whole
  // call.
  EXPECT_FALSE(resolve_grant_groups(manifests, {{true, {}, {"app"}, {}, {"core:window:allow_title"}}}));
  EXPECT_FALSE(resolve_grant_groups(manifests, {{true, {}, {"app"}, {}, {"auto:default"}}}));
  EXPECT_FALSE(resolve_grant_groups(manifests, {{true, {}, {"[app"}, {}, {"core:window:allow-title"}}}));
  EXPECT_FALSE(resolve_grant_groups(manifests, {{false, {"nope"}, {"app"}, {}, {"core:window:allow-title"}}}));
}

// The window's label is passed along but does not admit a call; the webview's label and the origin
// decide.
TEST(Authority, DecidesByContextAndWebviewLabelOnly) {
  auto manifests = small_manifests();
  // The same group twice, so title has four grants: two local and two for the URL.
  auto table = resolve_grant_groups(
      manifests, {{true, {"http://localhost:9090"}, {"app", "ext*"}, {}, {"core:window:allow-title"}},
                  {true, {"http://localhost:9090"}, {"app", "ext*"}, {}, {"core:window:allow-title"}}});
  ASSERT_TRUE(table);
  AccessAuthority authority(manifests, std::move(*table));
  auto local = CallOrigin::make_local();
  auto ok = authority.resolve_access("plugin:window|title", "main", "app", local);
  ASSERT_TRUE(ok);
  // Of the four grants, the two local ones match a local call.
  EXPECT_EQ(ok->size(), 2u);  // a repeated grant admits twice and decides the same
  EXPECT_TRUE(authority.resolve_access("plugin:window|title", "main", "ext-7", local));
  // The window "x" appears in no group, and the call is still admitted.
  EXPECT_TRUE(authority.resolve_access("plugin:window|title", "x", "app",
                                       CallOrigin::make_remote("http://localhost:9090/reader?id=3#top")));
  // Besides wrong labels and origins, this holds a command nobody granted and a granted name with
  // a trailing space: names are compared exactly.
  struct Refused {
    const char* command;
    const char* window;
    const char* webview;
    CallOrigin origin;
  } refused[] = {
      {"plugin:window|title", "app", "panel", local},  // the window's label never admits
      {"plugin:window|title", "main", "main", local},
      {"plugin:window|title", "main", "app", CallOrigin::make_remote("https://localhost:9090/")},
      {"plugin:window|title", "main", "app", CallOrigin::make_remote("http://localhost:9091/")},
      {"plugin:window|set_title", "main", "app", local},
      {"plugin:window|title ", "main", "app", local},
  };
  for (const auto& r : refused) {
    auto d = authority.resolve_access(r.command, r.window, r.webview, r.origin);
    // Fatal, because the next line reads error(), which exists only for a refusal.
    ASSERT_FALSE(d) << r.command << " " << r.webview;
    EXPECT_EQ(d.error().message, std::string("Command ") + r.command + " not allowed by ACL");
  }
}

TEST(Authority, DeniedCommandsWinOverGrants) {
  AccessTable table;
  // Admits the command for any webview label on local pages, so without the denial below the call
  // would pass.
  table.allowed_commands["plugin:x|y"].push_back(CommandGrant{GrantContext::local(), {}, {*LabelPattern::compile("*")}, {}});
  // The denying entry lists no webview, and it still wins over the grant.
  table.denied_commands["plugin:x|y"].push_back(CommandGrant{});
  AccessAuthority authority({}, std::move(table));
  EXPECT_FALSE(authority.resolve_access("plugin:x|y", "w", "app", CallOrigin::make_local()));
}

}  // namespace
}  // namespace fw::acl
