/*
 * Pins down the application context that build_app_context produces: its configuration, package
 * identity, icon, scripts, permission manifests, resolved access table and embedded assets. Most
 * tests read one shared development-mode context, while those that need other values or must give
 * the context away build their own. The access tests go from the manifests, to the grants stored
 * for each command, to the decisions resolve_access makes from those grants. The last tests cover
 * failed builds, the thread that construction runs on, and a headless application whose pages call
 * commands through the same table.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <set>

#include "desktop/app/context/app_context.hpp"
#include "desktop/app/context/icon.hpp"
#include "desktop/framework/core/app.hpp"
#include "desktop/framework/headless/headless.hpp"

namespace desktop::app::context {
namespace {

using nlohmann::json;

// Only the development flag is overridden, so the result does not depend on the mode the test
// binary was built in. The record is built inside the optional and then moved out to the caller.
fw::AppContext context_for(bool development) {
  auto values = ContextValues::defaults();
  values.development = development;
  std::optional<fw::AppContext> place;
  auto r = build_app_context(place, values);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return std::move(*place);
}

// The full table, as a development build has it.
const fw::AppContext& shared_context() {
  // Built once, on first use, and handed out as const because the tests share it. A test that has
  // to move the context into an application must build its own.
  static fw::AppContext ctx = context_for(true);
  return ctx;
}

// The development servers' loopback origins could be served by any local user, and any website
// can send a tab there: outside development mode they get no grant at all, not even the events.
TEST(AccessTable, OutsideDevelopmentModeTheDevelopmentOriginsGetNothing) {
  // The default flag follows the build mode, which is why context_for sets it explicitly.
  EXPECT_EQ(ContextValues::defaults().development, development_build());
  auto release = context_for(false);
  const auto& table = release.authority.table();
  // The key count is the same as in development mode: leaving out the remote grants shortens each
  // list but removes no command, since every key also has a local grant.
  ASSERT_EQ(table.allowed_commands.size(), 99u);
  for (const auto& [key, list] : table.allowed_commands) {
    for (const auto& g : list) EXPECT_EQ(g.context.kind, fw::acl::GrantContext::Kind::Local) << key;
  }
  auto development = context_for(true);
  // The rows vary one thing at a time. Path and query do not matter to an origin's grant, but the
  // port does: 9091 is refused even in development mode.
  struct Case {
    const char* command;
    const char* webview;
    const char* page;  // "" for the application's own pages
    bool development;  // admitted in development mode
    bool release;      // admitted otherwise
  } cases[] = {
      {"plugin:event|emit", "app", "http://127.0.0.1:9090/", true, false},
      {"plugin:event|emit_to", "ext3", "http://127.0.0.1:9090/forged", true, false},
      {"plugin:event|listen", "tabbar", "http://localhost:9090/?x=1", true, false},
      {"plugin:window|title", "zoom-panel", "http://localhost:9090/", true, false},
      {"plugin:event|emit", "app", "", true, true},
      {"plugin:event|listen", "ext3", "", true, true},
      {"plugin:event|listen", "ext3", "http://127.0.0.1:9091/", false, false},
  };
  for (const auto& c : cases) {
    // The first character decides: a row without a page becomes a local call, the others a remote
    // call from that address.
    auto origin = *c.page ? fw::acl::CallOrigin::make_remote(c.page) : fw::acl::CallOrigin::make_local();
    // The same call is put to both tables, so a difference between the two results can come only
    // from the development flag.
    EXPECT_EQ(bool(development.authority.resolve_access(c.command, "main", c.webview, origin)), c.development)
        << c.command << " " << c.page;
    EXPECT_EQ(bool(release.authority.resolve_access(c.command, "main", c.webview, origin)), c.release)
        << c.command << " " << c.page;
  }
}

TEST(AppConfig, CarriesTheBuiltInValues) {
  const auto& c = shared_context().config;
  EXPECT_EQ(c.product_name, "Orvan");
  EXPECT_EQ(c.version, "0.1.136");
  EXPECT_EQ(c.identifier, "com.orvan.search.prod");
  // These fields are optional, and a false result means the value is absent, not that it is
  // present and switched off.
  EXPECT_FALSE(c.schema);
  EXPECT_FALSE(c.main_binary_name);
  EXPECT_TRUE(c.app.windows.empty());
  EXPECT_FALSE(c.app.tray_icon);
  EXPECT_FALSE(c.app.security.csp);
  EXPECT_FALSE(c.app.security.dev_csp);
  // The configuration lists no capabilities although the same context resolves to 99 commands.
  // Look for grants in the authority, not here.
  EXPECT_TRUE(c.app.security.capabilities.empty());
  EXPECT_FALSE(c.app.security.headers);
  // The scope is filled in while the protocol itself is disabled on the next line; the two
  // settings are independent and both are pinned.
  EXPECT_EQ(c.app.security.asset_protocol.scope, (std::vector<std::string>{"$APPDATA/**", "$APPLOCALDATA/**"}));
  EXPECT_FALSE(c.app.security.asset_protocol.enable);
  EXPECT_TRUE(c.app.macos_private_api);
  EXPECT_TRUE(c.app.with_global_api);
  EXPECT_FALSE(c.app.enable_gtk_app_id);
  ASSERT_TRUE(c.build.dev_url);
  EXPECT_EQ(c.build.dev_url->host, "127.0.0.1");
  EXPECT_EQ(c.build.dev_url->port, 4002);
  EXPECT_TRUE(c.bundle.active);
  EXPECT_EQ(c.bundle.icon.size(), 3u);
  EXPECT_FALSE(c.bundle.resources);
  EXPECT_EQ(c.bundle.external_bin, (std::vector<std::string>{"resources/ferrule/tolva",
                                                             "resources/browser-host/quillary-browser-host"}));

  // Collecting the names into a set makes an unexpected extra plugin fail the test as well as a
  // missing one.
  std::set<std::string> keys;
  for (const auto& [k, v] : c.plugins) keys.insert(k);
  EXPECT_EQ(keys, (std::set<std::string>{"updater", "deep-link"}));
  const auto& updater = c.plugins.at("updater");
  EXPECT_EQ(updater.at("createUpdaterArtifacts"), true);
  // Fatal on mismatch, because the next checks index the first endpoint.
  ASSERT_EQ(updater.at("endpoints").size(), 1u);
  // Only the scheme and the tail of the address are fixed; the part between them may change
  // without touching this test.
  EXPECT_TRUE(updater.at("endpoints")[0].get<std::string>().starts_with("https://"));
  EXPECT_TRUE(updater.at("endpoints")[0].get<std::string>().ends_with("/packages/orvan/prod/latest.json"));
  // Only the length is compared, so this notices a truncated key but not a different one of the
  // same size.
  EXPECT_EQ(updater.at("pubkey").get<std::string>().size(), 152u);
  // The nested braces build an object holding an object holding a one-element array:
  // {"desktop":{"schemes":["orvan"]}}.
  EXPECT_EQ(c.plugins.at("deep-link"), (json{{"desktop", {{"schemes", {"orvan"}}}}}));
}

TEST(AppContextRecord, IdentityIconAndScripts) {
  const auto& ctx = shared_context();
  ASSERT_TRUE(ctx.default_window_icon);
  EXPECT_EQ(ctx.default_window_icon->width, 512u);
  EXPECT_EQ(ctx.default_window_icon->height, 512u);
  // Four bytes per pixel: 512 * 512 * 4 = 1048576.
  EXPECT_EQ(ctx.default_window_icon->rgba.size(), 1048576u);
  EXPECT_EQ(ctx.default_window_icon->rgba[3], 0);  // transparent corner
  // Byte offset of the alpha value of the pixel at row 256, column 256: (row * width + column) * 4
  // + 3 = 525315. The middle of the icon must be opaque.
  EXPECT_EQ(ctx.default_window_icon->rgba[(256 * 512 + 256) * 4 + 3], 255);
  // Referred to in place: two looks give the same bytes at the same address.
  EXPECT_EQ(default_window_icon().rgba.data(), ctx.default_window_icon->rgba.data());
  EXPECT_FALSE(ctx.app_icon);
  EXPECT_EQ(ctx.package_info.name, *ctx.config.product_name);
  // The same text as config.version, parsed into numbers, with the two trailing string parts
  // empty.
  EXPECT_EQ(ctx.package_info.version, (fw::SemVer{0, 1, 136, "", ""}));
  EXPECT_EQ(ctx.package_info.authors.size(), 11u);
  EXPECT_EQ(ctx.package_info.description.size(), 45u);
  EXPECT_EQ(ctx.package_info.package_name, "desktop_new");
  ASSERT_TRUE(ctx.plugin_global_scripts);
  const auto& scripts = *ctx.plugin_global_scripts;
  ASSERT_EQ(scripts.size(), 5u);
  // Listed in the order the scripts must have, since each name is searched for only in the script
  // at its own index. The single quotes in the first entry are part of the text searched for.
  const char* globals[] = {"'__FW__'", "__FW_DEEP_LINK__", "__FW_DIALOG__", "__FW_SHELL__", "__FW_UPDATER__"};
  for (size_t i = 0; i < 5; ++i) EXPECT_NE(scripts[i].find(globals[i]), std::string_view::npos) << i;
  // Starts at 1 because the guard on the framework object is expected in the plugin scripts; the
  // first script is not checked for it.
  for (size_t i = 1; i < 5; ++i) EXPECT_NE(scripts[i].find("if (!fw ||"), std::string_view::npos) << i;
}

// Expected size of one manifest. The number of commands is half the number of permissions, because
// each command has an allow and a deny entry.
struct ManifestCounts {
  const char* name;
  size_t commands;
  // Empty means that the manifest has no default set at all, which differs from a set with no
  // members.
  std::optional<size_t> default_members;
};

// Checks the rule that ties identifiers to commands: command remove_at must give exactly
// allow-remove-at and deny-remove-at, each naming that one command on its own side only.
TEST(Manifests, FifteenManifestsFollowTheNamingRule) {
  const auto& manifests = shared_context().authority.manifests();
  const ManifestCounts expected[] = {
      {"core", 0, 9},           {"core:app", 14, 7},     {"core:event", 4, 4},   {"core:image", 5, 5},
      {"core:menu", 22, 22},    {"core:path", 8, 8},     {"core:resources", 1, 1}, {"core:tray", 11, 11},
      {"core:webview", 18, 4},  {"core:window", 76, 26}, {"deep-link", 4, 1},    {"dialog", 5, 5},
      {"ferrule", 4, std::nullopt}, {"shell", 5, 1},     {"updater", 4, 4},
  };
  ASSERT_EQ(manifests.size(), 15u);
  size_t total = 0;
  auto it = manifests.begin();
  for (const auto& e : expected) {
    // The expected rows and the map are walked in step, so a mismatch stops the test; going on
    // would compare every later row with the wrong manifest.
    ASSERT_EQ(it->first, e.name);  // the map's byte order
    const auto& m = it->second;
    ++it;
    // For core:window, 76 commands make 152 permissions.
    EXPECT_EQ(m.permissions.size(), 2 * e.commands) << e.name;
    total += m.permissions.size();
    EXPECT_EQ(m.default_set.has_value(), e.default_members.has_value()) << e.name;
    if (m.default_set) {
      EXPECT_EQ(m.default_set->permissions.size(), *e.default_members) << e.name;
      EXPECT_EQ(m.default_set->identifier, "default");
      EXPECT_EQ(m.default_set->description, "");
    }
    EXPECT_TRUE(m.permission_sets.empty());
    EXPECT_FALSE(m.global_scope_schema);
    // Once a deny entry has been seen no allow entry may follow, so each manifest lists its allow
    // entries first.
    bool seen_deny = false;
    for (const auto& [id, p] : m.permissions) {
      EXPECT_EQ(id, p.identifier);
      EXPECT_FALSE(p.description || p.scope_allow || p.scope_deny || p.platforms || p.version) << id;
      bool allow = id.starts_with("allow-");
      seen_deny = seen_deny || !allow;
      EXPECT_FALSE(allow && seen_deny) << "allow after deny: " << id;
      // Picks the side the identifier's prefix promises; the opposite list must be empty, or an
      // allow entry could also deny something.
      const auto& commands = allow ? p.commands_allow : p.commands_deny;
      ASSERT_EQ(commands.size(), 1u) << id;
      EXPECT_TRUE((allow ? p.commands_deny : p.commands_allow).empty()) << id;
      // Identifiers use hyphens where command names use underscores, so the identifier is rebuilt
      // from the command and compared. The same hyphenated form then finds the opposite entry.
      std::string hyphenated = commands[0];
      for (auto& c : hyphenated) c = c == '_' ? '-' : c;
      EXPECT_EQ(id, (allow ? "allow-" : "deny-") + hyphenated);
      auto twin = m.permissions.find((allow ? "deny-" : "allow-") + hyphenated);
      EXPECT_NE(twin, m.permissions.end()) << id;
    }
    if (m.default_set) {
      for (const auto& member : m.default_set->permissions) {
        // The core manifest has no permissions of its own, so its nine default members cannot be
        // found in it. The std::string makes this compare text instead of pointers.
        if (e.name == std::string("core")) continue;
        EXPECT_TRUE(member.starts_with("allow-") && m.permissions.contains(member)) << e.name << " " << member;
      }
    }
  }
  // The command column above adds up to 181, and two permissions for each give 362.
  EXPECT_EQ(total, 362u);
}

TEST(Manifests, LookupsMatchWholeIdentifiersInTheirOwnManifest) {
  const auto& m = shared_context().authority.manifests();
  using fw::acl::lookup;
  // The identifier is hyphenated but the command it yields has underscores; the next line shows
  // that the underscore spelling is not accepted as an identifier.
  EXPECT_EQ(lookup(m, "ferrule:allow-browser-agent-control").permission->commands_allow[0], "browser_agent_control");
  EXPECT_FALSE(lookup(m, "ferrule:allow-browser_agent_control").permission);
  EXPECT_FALSE(lookup(m, "ferrule:default").set);
  // The command new exists in three manifests, so the prefix has to select the right one. These
  // prefixes contain a colon themselves, so the manifest name does not end at the first colon.
  for (const char* plugin : {"core:image", "core:menu", "core:tray"}) {
    EXPECT_EQ(lookup(m, std::string(plugin) + ":allow-new").permission->commands_allow[0], "new");
  }
  // allow-remove is a prefix of allow-remove-at. Together these two checks fail if a lookup ever
  // settles for a partial match.
  EXPECT_EQ(lookup(m, "core:menu:allow-remove").permission->commands_allow[0], "remove");
  EXPECT_EQ(lookup(m, "core:menu:allow-remove-at").permission->commands_allow[0], "remove_at");
  EXPECT_EQ(lookup(m, "updater:allow-download-and-install").permission->commands_allow[0], "download_and_install");
  EXPECT_EQ(lookup(m, "shell:allow-stdin-write").permission->commands_allow[0], "stdin_write");
  EXPECT_TRUE(lookup(m, "core:event:deny-emit").permission->commands_allow.empty());
  EXPECT_EQ(lookup(m, "core:event:deny-emit").permission->commands_deny[0], "emit");
  // An unknown name in an existing manifest yields neither a permission nor a set.
  EXPECT_FALSE(lookup(m, "core:window:other").permission || lookup(m, "core:window:other").set);
  EXPECT_FALSE(lookup(m, "core:app:allow-missing").permission);
  const auto& dialog = *m.at("dialog").default_set;
  // Save comes before open, which is not alphabetical: a default set keeps its members in listed
  // order.
  EXPECT_EQ(dialog.permissions[3], "allow-save");
  EXPECT_EQ(dialog.permissions[4], "allow-open");
  EXPECT_EQ(m.at("core:app").default_set->permissions[2], "allow-framework-version");
}

TEST(AccessTable, ResolvesToNinetyNineKeysAnd367Grants) {
  const auto& table = shared_context().authority.table();
  EXPECT_TRUE(table.denied_commands.empty());
  EXPECT_TRUE(table.command_scopes.empty());
  EXPECT_TRUE(table.global_scopes.empty());
  EXPECT_FALSE(table.app_command_check);
  ASSERT_EQ(table.allowed_commands.size(), 99u);
  // Maps a grant-list length to the number of keys with that length. The expected result is
  // consistent both ways: 4 + 69 + 26 = 99 keys, and 4 * 1 + 69 * 3 + 26 * 6 = 367 grants.
  std::map<size_t, size_t> by_count;
  size_t grants = 0;
  for (const auto& [key, list] : table.allowed_commands) {
    by_count[list.size()]++;
    grants += list.size();
    for (const auto& g : list) {
      // No grant names a window; access is tied to webview labels alone.
      EXPECT_TRUE(g.windows.empty());
      EXPECT_FALSE(g.scope);
    }
  }
  EXPECT_EQ(grants, 367u);
  EXPECT_EQ(by_count, (std::map<size_t, size_t>{{1, 4}, {3, 69}, {6, 26}}));

  const auto& title = table.allowed_commands.at("plugin:window|title");
  const char* origins[] = {"", "http://127.0.0.1:9090", "http://localhost:9090"};
  for (size_t i = 0; i < 6; ++i) {
    const auto& g = title[i];
    EXPECT_EQ(g.context.url ? g.context.url->text() : "", origins[i % 3]);
    ASSERT_EQ(g.webviews.size(), 4u);
    EXPECT_EQ(g.webviews[1].text(), "ext*");
  }
  // Unlike title, start_dragging is granted only once per origin, hence three grants and not six.
  EXPECT_EQ(table.allowed_commands.at("plugin:window|start_dragging").size(), 3u);
  EXPECT_EQ(table.allowed_commands.at("plugin:webview|set_webview_zoom").size(), 3u);
  EXPECT_EQ(table.allowed_commands.at("plugin:dialog|save").size(), 3u);
  const auto& ferrule = table.allowed_commands.at("plugin:ferrule|ferrule_execute");
  // One local grant only: the development origins never receive the ferrule commands, even in
  // development mode.
  ASSERT_EQ(ferrule.size(), 1u);
  EXPECT_EQ(ferrule[0].webviews.size(), 2u);
  // Having a manifest entry is not enough to be callable. The dialog default set contains
  // allow-open, for example, yet the table has no key for that command.
  for (const char* absent : {"plugin:dialog|open", "plugin:app|app_hide", "plugin:window|set_title",
                             "plugin:webview|set_webview_size", "plugin:shell|open", "plugin:deep-link|get_current"}) {
    EXPECT_FALSE(table.allowed_commands.contains(absent)) << absent;
  }
  EXPECT_TRUE(table.allowed_commands.contains("plugin:app|framework_version"));
}

// Compares the whole table with a hand-written list, so adding, removing or widening a grant fails
// here until the list is changed too.
TEST(AccessTable, EveryKeyHoldsExactlyItsGrantLists) {
  const char* const keys[] = {
      "plugin:app|bundle_type", "plugin:app|framework_version", "plugin:app|identifier", "plugin:app|name",
      "plugin:app|register_listener", "plugin:app|remove_listener", "plugin:app|version", "plugin:dialog|save",
      "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
      "plugin:ferrule|browser_agent_control", "plugin:ferrule|browser_agent_files", "plugin:ferrule|ferrule_execute",
      "plugin:ferrule|ferrule_info", "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|new",
      "plugin:image|rgba", "plugin:image|size", "plugin:menu|append", "plugin:menu|create_default", "plugin:menu|get",
      "plugin:menu|insert", "plugin:menu|is_checked", "plugin:menu|is_enabled", "plugin:menu|items",
      "plugin:menu|new", "plugin:menu|popup", "plugin:menu|prepend", "plugin:menu|remove", "plugin:menu|remove_at",
      "plugin:menu|set_accelerator", "plugin:menu|set_as_app_menu", "plugin:menu|set_as_help_menu_for_nsapp",
      "plugin:menu|set_as_window_menu", "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_checked",
      "plugin:menu|set_enabled", "plugin:menu|set_icon", "plugin:menu|set_text", "plugin:menu|text",
      "plugin:path|basename", "plugin:path|dirname", "plugin:path|extname", "plugin:path|is_absolute",
      "plugin:path|join", "plugin:path|normalize", "plugin:path|resolve", "plugin:path|resolve_directory",
      "plugin:resources|close", "plugin:tray|get_by_id", "plugin:tray|new", "plugin:tray|remove_by_id",
      "plugin:tray|set_icon", "plugin:tray|set_icon_as_template", "plugin:tray|set_menu",
      "plugin:tray|set_show_menu_on_left_click", "plugin:tray|set_temp_dir_path", "plugin:tray|set_title",
      "plugin:tray|set_tooltip", "plugin:tray|set_visible", "plugin:updater|check", "plugin:updater|download",
      "plugin:updater|download_and_install", "plugin:updater|install", "plugin:webview|get_all_webviews",
      "plugin:webview|internal_toggle_devtools", "plugin:webview|set_webview_zoom", "plugin:webview|webview_position",
      "plugin:webview|webview_size", "plugin:window|available_monitors", "plugin:window|current_monitor",
      "plugin:window|cursor_position", "plugin:window|get_all_windows", "plugin:window|inner_position",
      "plugin:window|inner_size", "plugin:window|internal_toggle_maximize", "plugin:window|is_always_on_top",
      "plugin:window|is_closable", "plugin:window|is_decorated", "plugin:window|is_enabled",
      "plugin:window|is_focused", "plugin:window|is_fullscreen", "plugin:window|is_maximizable",
      "plugin:window|is_maximized", "plugin:window|is_minimizable", "plugin:window|is_minimized",
      "plugin:window|is_resizable", "plugin:window|is_visible", "plugin:window|monitor_from_point",
      "plugin:window|outer_position", "plugin:window|outer_size", "plugin:window|primary_monitor",
      "plugin:window|scale_factor", "plugin:window|start_dragging", "plugin:window|theme", "plugin:window|title",
  };
  // What one grant should look like: where the call may come from and which webview label patterns
  // it covers.
  struct Shape {
    const char* origin;  // "" for local
    std::vector<std::string> webviews;
  };
  // Order matters in both levels, because grants and their patterns are compared position by
  // position.
  const std::vector<Shape> front_end = {{"", {"app", "ext*", "tabbar", "zoom-panel"}},
                                        {"http://127.0.0.1:9090", {"app", "ext*", "tabbar", "zoom-panel"}},
                                        {"http://localhost:9090", {"app", "ext*", "tabbar", "zoom-panel"}}};
  const std::vector<Shape> automation = {{"", {"app", "ext*"}}};
  const auto& table = shared_context().authority.table();
  std::set<std::string> expected_keys(std::begin(keys), std::end(keys));
  std::set<std::string> actual_keys;
  for (const auto& [key, list] : table.allowed_commands) actual_keys.insert(key);
  EXPECT_EQ(actual_keys, expected_keys);
  for (std::string key : keys) {
    // Three cases: ferrule commands get the single local grant, window commands other than
    // start_dragging get the front-end trio twice, and the rest get it once.
    std::vector<Shape> expected = front_end;
    if (key.starts_with("plugin:ferrule|")) {
      expected = automation;
    } else if (key.starts_with("plugin:window|") && key != "plugin:window|start_dragging") {
      // Appends from front_end and not from expected itself, whose iterators could be invalidated
      // as it grows.
      expected.insert(expected.end(), front_end.begin(), front_end.end());
    }
    auto it = table.allowed_commands.find(key);
    ASSERT_NE(it, table.allowed_commands.end()) << key;
    // Equal sizes must be established first, since the loop indexes both lists with the same
    // counter.
    ASSERT_EQ(it->second.size(), expected.size()) << key;
    for (size_t i = 0; i < expected.size(); ++i) {
      const auto& g = it->second[i];
      const bool local = std::string_view(expected[i].origin).empty();
      // Kind and address are checked separately: a local grant must be marked as local and also
      // carry no URL.
      EXPECT_EQ(g.context.kind == fw::acl::GrantContext::Kind::Local, local) << key << " #" << i;
      EXPECT_EQ(g.context.url ? g.context.url->text() : "", expected[i].origin) << key << " #" << i;
      std::vector<std::string> webviews;
      for (const auto& p : g.webviews) webviews.push_back(p.text());
      EXPECT_EQ(webviews, expected[i].webviews) << key << " #" << i;
      EXPECT_TRUE(g.windows.empty()) << key;
      EXPECT_FALSE(g.scope) << key;
    }
  }
}

TEST(AccessTable, DecisionsForWebviewsAndOrigins) {
  const auto& authority = shared_context().authority;
  auto local = fw::acl::CallOrigin::make_local();
  auto remote = [](const char* url) { return fw::acl::CallOrigin::make_remote(url); };
  struct Case {
    const char* command;
    const char* webview;
    fw::acl::CallOrigin origin;
    // Number of matching grants returned, not merely yes or no. Most window commands give 2 for a
    // permitted caller because both of their grant groups match.
    size_t admitted;  // 0: refused
  } cases[] = {
      {"plugin:app|version", "app", local, 1},
      {"plugin:app|version", "ext-7", local, 1},
      {"plugin:app|version", "extension", local, 1},
      {"plugin:app|version", "Ext-7", local, 0},
      {"plugin:app|version", "main", local, 0},
      {"plugin:app|version", "splash", local, 0},
      {"plugin:image|size", "tabbar", remote("http://localhost:9090/reader?id=3#top"), 1},
      {"plugin:image|size", "tabbar", remote("http://localhost:9091/reader"), 0},
      {"plugin:image|size", "tabbar", remote("https://localhost:9090/"), 0},
      {"plugin:event|listen", "zoom-panel", remote("http://127.0.0.1:9090/"), 1},
      {"plugin:ferrule|ferrule_execute", "app", local, 1},
      {"plugin:ferrule|ferrule_execute", "ext3", local, 1},
      {"plugin:ferrule|ferrule_execute", "tabbar", local, 0},
      {"plugin:ferrule|ferrule_execute", "app", remote("http://localhost:9090/"), 0},
      {"plugin:window|inner_size", "app", local, 2},
      {"plugin:window|inner_size", "tabbar2", local, 0},
      {"plugin:window|inner_size", "next-1", local, 0},
      {"plugin:window|inner_size", "tabbar", remote("http://127.0.0.1:9090/x"), 2},
      {"plugin:window|start_dragging", "app", local, 1},
      {"plugin:updater|check", "app", remote("http://localhost:9090/"), 1},
      {"plugin:tray|set_icon", "tabbar", local, 1},
      {"plugin:dialog|open", "app", local, 0},
      {"plugin:app|app_hide", "app", local, 0},
      {"plugin:shell|execute", "app", local, 0},
  };
  // The rows show that ext* accepts extension as well as ext-7 but is case-sensitive, that tabbar
  // does not cover tabbar2, and that scheme and port of a remote page must both match.
  for (const auto& c : cases) {
    auto r = authority.resolve_access(c.command, "main", c.webview, c.origin);
    if (c.admitted == 0) {
      ASSERT_FALSE(r) << c.command << " " << c.webview;
      // The message names the command only; it does not tell the caller whether the label or the
      // origin was the reason.
      EXPECT_EQ(r.error().message, std::string("Command ") + c.command + " not allowed by ACL");
    } else {
      ASSERT_TRUE(r) << c.command << " " << c.webview;
      EXPECT_EQ(r->size(), c.admitted) << c.command << " " << c.webview;
    }
  }
  // A webview labelled panel inside a window labelled app is still refused.
  EXPECT_FALSE(authority.resolve_access("plugin:window|inner_size", "app", "panel", local));
}

TEST(AssetIndex, ServesTheDistFoldersThroughTheIndex) {
  const auto& assets = *shared_context().assets;
  auto root = fw::serve_asset(assets, "/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->key, "/index.html");
  EXPECT_NE(std::string(root->body.begin(), root->body.end()).find("<title>Orvan</title>"), std::string::npos);
  for (const char* shell : {"splash.html", "splash.css", "tabs.html", "tabs.css", "tabs.js", "zoom-panel.html",
                            "zoom-panel.css", "zoom-panel.js", "proxy-port-warning.html", "blank.html"}) {
    // Looked up by exact key, without the fallbacks of serve_asset, so each file must really be in
    // the index.
    auto key = std::string("/") + std::string(kShellFolder) + "/" + shell;
    EXPECT_TRUE(assets.get(key)) << key;
  }
  // Three outcomes of a path with no exact match: a page is found by adding .html, an unknown
  // route falls back to the index page, and an encoded climb out of the root yields nothing, not
  // even that fallback.
  EXPECT_EQ(fw::serve_asset(assets, "/appshell/tabs")->key, "/appshell/tabs.html");
  EXPECT_EQ(fw::serve_asset(assets, "/library/some/route")->key, "/index.html");
  EXPECT_FALSE(fw::serve_asset(assets, "/appshell/%2e%2e/%2e%2e/etc/passwd"));
  size_t scripts = 0;
  // Every key the iteration reports must also be retrievable. The loop counts the script files,
  // and the index page must have one hash for each of them.
  for (const auto& [key, stream] : assets.iter()) {
    EXPECT_TRUE(assets.get(key)) << key;
    scripts += key.ends_with(".js") || key.ends_with(".mjs");
  }
  EXPECT_EQ(assets.csp_hashes("/index.html").size(), scripts);
}

// Each row spoils one value of an otherwise good set, so the failure can only come from that
// value.
TEST(Construction, ABuiltInValueThatDoesNotParseLeavesNoRecord) {
  struct Case {
    const char* what;
    std::function<void(ContextValues&)> spoil;
  } cases[] = {
      {"development address", [](ContextValues& v) { v.dev_url = "not a url"; }},
      {"version", [](ContextValues& v) { v.version = "0.1"; }},
      {"label pattern", [](ContextValues& v) { v.front_end_labels[1] = "ext[*"; }},
      {"remote URL pattern",
       [](ContextValues& v) {
         // Development mode is switched on explicitly because remote origins receive grants only
         // there; without it the outcome of this row would depend on the build mode. The spoiled
         // origin has no scheme.
         v.development = true;
         v.remote_origins[0] = "127.0.0.1:9090";
       }},
  };
  for (const auto& c : cases) {
    auto values = ContextValues::defaults();
    c.spoil(values);
    std::optional<fw::AppContext> place;
    auto r = build_app_context(place, values);
    ASSERT_FALSE(r) << c.what;
    // A failed build must leave the optional empty, so callers never see a partly filled context.
    EXPECT_FALSE(place) << c.what;
    // The error text carries the source file where construction failed.
    EXPECT_NE(r.error().find("desktop/app/context/app_context.cpp"), std::string::npos) << r.error();
  }
}

TEST(Construction, RunsOnAThreadWithAnEightMebibyteStack) {
  size_t stack = 0;
  // The callable measures the stack of whatever thread runs it, then builds as usual. The captured
  // size is read after the call returns, so the callable must have finished by then.
  auto ctx = build_on_context_thread([&](std::optional<fw::AppContext>& place) {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    return build_app_context(place);
  });
  ASSERT_TRUE(ctx);
  // 0x800000 is 8388608 bytes, or 8 MiB. The check is a lower bound, so a larger stack also
  // passes.
  EXPECT_GE(stack, 0x800000u);
  EXPECT_EQ(ctx->authority.table().allowed_commands.size(), 99u);
}

// GoogleTest runs suites whose names end in DeathTest ahead of the others, before other tests have
// started threads.
TEST(ConstructionDeathTest, FailureEndsTheProcessWith101) {
  auto spoiled = [](std::optional<fw::AppContext>& place) {
    auto v = ContextValues::defaults();
    v.dev_url = "::";
    return build_app_context(place, v);
  };
  // The statement runs in a child process. Both the exit code and the text on standard error must
  // match, and that text has to name the value that failed.
  EXPECT_EXIT(build_app_context_or_exit(spoiled), ::testing::ExitedWithCode(101),
              "the generated application context failed during its creation: .*development address");
}

TEST(WithFramework, PagesCallThroughTheContextsAccessTable) {
  // Built locally because the builder takes the context by move, which the shared one must not
  // undergo.
  std::optional<fw::AppContext> place;
  ASSERT_TRUE(build_app_context(place));
  auto rt = std::make_unique<fw::headless::HeadlessRuntime>();
  // Ownership of the runtime passes to the builder below; this plain pointer is kept to drive the
  // pages afterwards and is usable only while the application lives.
  auto* raw = rt.get();
  auto app = fw::Builder()
                 .setup([](fw::App& a) -> fw::Result<void> {
                   // The window has to exist first, since the child webviews are attached to it by
                   // its label. An error is returned from setup instead of being ignored.
                   auto w = a.create_window({"main", "Orvan"});
                   if (!w) return std::unexpected(w.error());
                   // One label that the grants cover and one that they do not, both showing the
                   // same page, so only the label can explain different answers.
                   for (const char* label : {"app", "splash"}) {
                     auto v = a.add_child_webview("main", {.label = label, .url = fw::WebviewUrl::app("/")});
                     if (!v) return std::unexpected(v.error());
                   }
                   return {};
                 })
                 .build(std::move(*place), std::move(rt));
  ASSERT_TRUE(app);
  (*app)->run();
  // Replies are JSON text, which is why the expected version includes its quotation marks.
  EXPECT_EQ(raw->call("app", "plugin:app|version", json::object())->json, "\"0.1.136\"");
  EXPECT_EQ(raw->call("app", "plugin:app|framework_version", json::object())->json,
            json(std::string(fw::kFrameworkVersion)).dump());
  auto refused = raw->call("splash", "plugin:app|version", json::object());
  // A refusal also arrives as a JSON string, so it is parsed before comparing.
  EXPECT_EQ(json::parse(refused->json), "Command plugin:app|version not allowed by ACL");
  // This webview was just allowed another command; here the command itself has no key in the
  // table.
  auto dialog = raw->call("app", "plugin:dialog|open", json::object());
  EXPECT_EQ(json::parse(dialog->json), "Command plugin:dialog|open not allowed by ACL");
  auto served = raw->request_asset("app", "/appshell/blank.html");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->mime_type, "text/html");
  EXPECT_FALSE(served->csp);  // no policy configured
  // Every webview gets the framework plumbing then the five plugin scripts.
  EXPECT_EQ(raw->webview("app")->init_scripts().size(), 6u);
}

}  // namespace
}  // namespace desktop::app::context
