/*
 * Produces the two inputs from which build_app_context resolves the access table: the permission
 * manifests and the groups that grant them. A static table lists each manifest's commands and
 * default set, and build_manifests expands every row into allow and deny permissions. grant_groups
 * then refers to those permissions by name and ties them to labels and origins. The parts are
 * linked only by strings, so renaming a command means changing the table's command list, any
 * default set that names it and any grant that names it.
 */
#include <fmt/format.h>

#include "desktop/app/context/app_context.hpp"

namespace desktop::app::context {
namespace {

// One row of the table below. It holds views only, which works because they refer to string
// literals and a constant that live as long as the program.
struct ManifestData {
  std::string_view name;
  // Spelled with underscores, as the commands themselves are. In byte order an underscore sorts
  // before lower-case letters, so "set_as_window_menu" comes before
  // "set_as_windows_menu_for_nsapp". make_manifest does not depend on the order.
  std::vector<std::string_view> commands;  // byte order
  // No value means that the manifest gets no default set at all, as for ferrule, whose permissions
  // are therefore granted one by one. That differs from an empty list, which would still create a
  // set named "default" with nothing in it.
  std::optional<std::vector<std::string_view>> default_set;
};

// Every command has exactly an allow- and a deny- permission, named after the
// command with underscores turned into hyphens.
fw::acl::PermissionManifest make_manifest(const ManifestData& data) {
  fw::acl::PermissionManifest m;
  // Members are copied exactly as the row spells them, and nothing here checks that a member
  // exists. A row for a single module uses its own identifiers such as "allow-close", while the
  // "core" row uses names that carry the manifest, such as "core:path:default".
  if (data.default_set) {
    fw::acl::PermissionSetDef set;
    set.identifier = "default";
    set.description = "";
    for (auto member : *data.default_set) set.permissions.emplace_back(member);
    m.default_set = std::move(set);
  }
  for (auto command : data.commands) {
    // Works on a copy, because the permission needs the hyphenated form in its identifier and the
    // original spelling in its command list. From "get_by_id" come "allow-get-by-id" and
    // "deny-get-by-id", and both list the command "get_by_id". Two commands in one row that
    // differed only in underscore against hyphen would end up with the same identifiers.
    std::string hyphenated(command);
    for (auto& c : hyphenated) {
      if (c == '_') c = '-';
    }
    fw::acl::AccessPermission allow;
    allow.identifier = "allow-" + hyphenated;
    allow.commands_allow.emplace_back(command);
    fw::acl::AccessPermission deny;
    deny.identifier = "deny-" + hyphenated;
    // The deny permission fills the other list, commands_deny, and leaves commands_allow alone.
    // Both are generated for each command whether or not the default set mentions it.
    deny.commands_deny.emplace_back(command);
    m.permissions.emplace(allow.identifier, std::move(allow));
    m.permissions.emplace(deny.identifier, std::move(deny));
  }
  return m;
}

// The table is built on the first call and kept until the program ends, so the returned reference
// stays valid. The language guarantees that a local static is initialised once even when several
// threads arrive together.
const std::vector<ManifestData>& manifest_data() {
  // Each row gives the manifest name, its commands and its default set. A command left out of the
  // default set still gets its two permissions, but has to be granted by name: "start_dragging" is
  // absent from the core:window defaults and is granted separately in grant_groups. The "core" row
  // has no commands and only bundles the default sets of the nine core modules, so a new core
  // module must be added there to be covered by "core:default". Adding a name to a default set
  // widens every grant that uses that set.
  static const std::vector<ManifestData> data = {
      {"core",
       {},
       {{"core:path:default", "core:event:default", "core:window:default", "core:webview:default", "core:app:default",
         "core:image:default", "core:resources:default", "core:menu:default", "core:tray:default"}}},
      {"core:app",
       {"app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers",
        std::string_view(kFrameworkVersionCommand), "identifier", "name", "register_listener", "remove_data_store",
        "remove_listener", "set_app_theme", "set_dock_visibility", "version"},
       {{"allow-version", "allow-name", "allow-framework-version", "allow-identifier", "allow-bundle-type",
         "allow-register-listener", "allow-remove-listener"}}},
      {"core:event",
       {"emit", "emit_to", "listen", "unlisten"},
       {{"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}}},
      {"core:image",
       {"from_bytes", "from_path", "new", "rgba", "size"},
       {{"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}}},
      {"core:menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
        "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
        "text"},
       {{"allow-new", "allow-append", "allow-prepend", "allow-insert", "allow-remove", "allow-remove-at",
         "allow-items", "allow-get", "allow-popup", "allow-create-default", "allow-set-as-app-menu",
         "allow-set-as-window-menu", "allow-text", "allow-set-text", "allow-is-enabled", "allow-set-enabled",
         "allow-set-accelerator", "allow-set-as-windows-menu-for-nsapp", "allow-set-as-help-menu-for-nsapp",
         "allow-is-checked", "allow-set-checked", "allow-set-icon"}}},
      {"core:path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
       {{"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join", "allow-dirname",
         "allow-extname", "allow-basename", "allow-is-absolute"}}},
      {"core:resources", {"close"}, {{"allow-close"}}},
      {"core:tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
       {{"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu",
         "allow-set-tooltip", "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path",
         "allow-set-icon-as-template", "allow-set-show-menu-on-left-click"}}},
      {"core:webview",
       {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
        "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize", "set_webview_background_color",
        "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
        "webview_hide", "webview_position", "webview_show", "webview_size"},
       {{"allow-get-all-webviews", "allow-webview-position", "allow-webview-size", "allow-internal-toggle-devtools"}}},
      {"core:window",
       {"available_monitors",
        "center",
        "close",
        "create",
        "current_monitor",
        "cursor_position",
        "destroy",
        "get_all_windows",
        "hide",
        "inner_position",
        "inner_size",
        "internal_toggle_maximize",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "maximize",
        "minimize",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "request_user_attention",
        "scale_factor",
        "set_always_on_bottom",
        "set_always_on_top",
        "set_background_color",
        "set_badge_count",
        "set_badge_label",
        "set_closable",
        "set_content_protected",
        "set_cursor_grab",
        "set_cursor_icon",
        "set_cursor_position",
        "set_cursor_visible",
        "set_decorations",
        "set_effects",
        "set_enabled",
        "set_focus",
        "set_focusable",
        "set_fullscreen",
        "set_icon",
        "set_ignore_cursor_events",
        "set_max_size",
        "set_maximizable",
        "set_min_size",
        "set_minimizable",
        "set_overlay_icon",
        "set_position",
        "set_progress_bar",
        "set_resizable",
        "set_shadow",
        "set_simple_fullscreen",
        "set_size",
        "set_size_constraints",
        "set_skip_taskbar",
        "set_theme",
        "set_title",
        "set_title_bar_style",
        "set_visible_on_all_workspaces",
        "show",
        "start_dragging",
        "start_resize_dragging",
        "theme",
        "title",
        "toggle_maximize",
        "unmaximize",
        "unminimize"},
       {{"allow-get-all-windows", "allow-scale-factor", "allow-inner-position", "allow-outer-position",
         "allow-inner-size", "allow-outer-size", "allow-is-fullscreen", "allow-is-minimized", "allow-is-maximized",
         "allow-is-focused", "allow-is-decorated", "allow-is-resizable", "allow-is-maximizable",
         "allow-is-minimizable", "allow-is-closable", "allow-is-visible", "allow-is-enabled", "allow-title",
         "allow-current-monitor", "allow-primary-monitor", "allow-monitor-from-point", "allow-available-monitors",
         "allow-cursor-position", "allow-theme", "allow-is-always-on-top", "allow-internal-toggle-maximize"}}},
      {"deep-link", {"get_current", "is_registered", "register", "unregister"}, {{"allow-get-current"}}},
      {"dialog",
       {"ask", "confirm", "message", "open", "save"},
       {{"allow-ask", "allow-confirm", "allow-message", "allow-save", "allow-open"}}},
      {"ferrule", {"browser_agent_control", "browser_agent_files", "ferrule_execute", "ferrule_info"}, std::nullopt},
      {"shell", {"execute", "kill", "open", "spawn", "stdin_write"}, {{"allow-open"}}},
      {"updater",
       {"check", "download", "download_and_install", "install"},
       {{"allow-check", "allow-download", "allow-install", "allow-download-and-install"}}},
  };
  return data;
}

}  // namespace

// Builds a fresh map on each call, so the caller may move it away, as build_app_context does when
// it creates the authority.
fw::acl::ManifestMap build_manifests() {
  fw::acl::ManifestMap manifests;
  // The row name becomes the map key and is the part before the last colon in a grant such as
  // "core:window:default". Names must be unique, because a second row with the same name would
  // replace the first.
  for (const auto& data : manifest_data()) manifests.insert_or_assign(std::string(data.name), make_manifest(data));
  return manifests;
}

// The names used in the groups must match what build_manifests generates from the table, since
// both results are passed to the same resolve step.
std::vector<fw::acl::GrantGroup> grant_groups(const ContextValues& v) {
  // Whoever serves these loopback origins would hold the front end's rights (events included):
  // they belong to development, where the developer runs the server.
  const std::vector<std::string> remote = v.development ? v.remote_origins : std::vector<std::string>{};
  // The first two groups cover the front-end labels and take the remote list: with development off
  // it is empty, with it on it holds the origins from the values. The third group always gets an
  // empty origin list, so the ferrule permissions are not extended to the development servers even
  // in development mode. From the dialog manifest only "allow-save" is granted, not its default
  // set, which would also bring in ask, confirm, message and open.
  return {
      {true,
       remote,
       v.front_end_labels,
       {},
       {"core:default", "core:webview:allow-set-webview-zoom", "core:window:allow-start-dragging", "dialog:allow-save",
        "updater:default"}},
      {true, remote, v.front_end_labels, {}, {"core:window:default"}},
      {true,
       {},
       v.automation_labels,
       {},
       {"ferrule:allow-browser-agent-control", "ferrule:allow-browser-agent-files", "ferrule:allow-ferrule-execute",
        "ferrule:allow-ferrule-info"}},
  };
}

}  // namespace desktop::app::context
