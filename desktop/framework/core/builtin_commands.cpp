// The framework's own plugins as pages call them: events, the application's identity, paths,
// windows, webviews, images and the resources pages hold. Commands a backend cannot carry out
// answer that they are not supported on this platform; names no built-in plugin has are not
// found.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <fmt/format.h>

#include "desktop/framework/core/app.hpp"
#include "desktop/framework/core/image_resource.hpp"
#include "desktop/framework/core/local_files.hpp"

namespace fw {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Every command of the built-in plugins, as the access table's manifests know them.
const std::map<std::string_view, std::set<std::string_view>>& builtin_commands() {
  // Built once, on the first call; the views point at string literals, so they stay valid for the
  // whole run. builtin_command looks here only after no handler took the command, to tell a known
  // but unserved name from an unknown one.
  static const std::map<std::string_view, std::set<std::string_view>> commands = {
      {"app",
       {"app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers", "framework_version",
        "identifier", "name", "register_listener", "remove_data_store", "remove_listener", "set_app_theme",
        "set_dock_visibility", "version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
        "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu",
        "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text", "text"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu", "set_show_menu_on_left_click",
        "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"webview",
       {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews", "internal_toggle_devtools",
        "print", "reparent", "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus",
        "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide",
        "webview_position", "webview_show", "webview_size"}},
      {"window",
       {"available_monitors", "center", "close", "create", "current_monitor", "cursor_position", "destroy",
        "get_all_windows", "hide", "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top",
        "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
        "is_minimizable", "is_minimized", "is_resizable", "is_visible", "maximize", "minimize", "monitor_from_point",
        "outer_position", "outer_size", "primary_monitor", "request_user_attention", "scale_factor",
        "set_always_on_bottom", "set_always_on_top", "set_background_color", "set_badge_count", "set_badge_label",
        "set_closable", "set_content_protected", "set_cursor_grab", "set_cursor_icon", "set_cursor_position",
        "set_cursor_visible", "set_decorations", "set_effects", "set_enabled", "set_focus", "set_focusable",
        "set_fullscreen", "set_icon", "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size",
        "set_minimizable", "set_overlay_icon", "set_position", "set_progress_bar", "set_resizable", "set_shadow",
        "set_simple_fullscreen", "set_size", "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title",
        "set_title_bar_style", "set_visible_on_all_workspaces", "show", "start_dragging", "start_resize_dragging",
        "theme", "title", "toggle_maximize", "unmaximize", "unminimize"}},
  };
  return commands;
}

// At least one character, and only letters, digits and - / : _ are let through: "file:saved"
// passes, "file saved" does not. The cast to unsigned char matters because isalnum is undefined
// for the negative values a plain char can hold for non-ASCII bytes.
bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '/' && c != ':' && c != '_') return false;
  }
  return true;
}

json size_json(PhysicalSize s) { return {{"width", s.width}, {"height", s.height}}; }
json position_json(PhysicalPosition p) { return {{"x", p.x}, {"y", p.y}}; }
// A monitor without a name still gets the "name" key, holding null, so the shape of the answer is
// the same for every monitor.
json monitor_json(const Monitor& m) {
  return {{"name", m.name ? json(*m.name) : json(nullptr)},
          {"position", position_json(m.position)},
          {"size", size_json(m.size)},
          {"workArea", {{"position", position_json(m.work_position)}, {"size", size_json(m.work_size)}}},
          {"scaleFactor", m.scale_factor}};
}

// Answers a backend's result, or its failure as text.
template <class T, class F>
bool answer(Invocation& inv, const Result<T>& r, F&& to_json) {
  // The comma operator makes the returned value true whether the answer was a result or a refusal.
  // True means "answered"; with false here builtin_command would go on to answer the same call a
  // second time. The handlers below use the same form throughout.
  if (!r) return inv.resolver.reject(r.error().message), true;
  return inv.resolver.resolve(to_json(*r)), true;
}
// For actions without a value: success is answered with null, failure with the backend's message.
bool answer_done(Invocation& inv, const Result<void>& r) {
  if (!r) return inv.resolver.reject(r.error().message), true;
  return inv.resolver.resolve(nullptr), true;
}

// --- paths ----------------------------------------------------------------------

std::string home_dir() {
  // An unset or empty HOME falls back to the user's entry in the password database. An empty
  // string means that neither source knew the folder; xdg and the "home" directory turn that into
  // a failure.
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

// An XDG base folder: the variable when it holds an absolute path, else the fallback under home.
Result<fs::path> xdg(const char* variable, const char* under_home) {
  // An empty variable fails the test too, as its first character is then the terminator. A
  // relative value is ignored rather than refused, so the fallback under home applies.
  const char* value = std::getenv(variable);
  if (value && value[0] == '/') return fs::path(value);
  auto home = home_dir();
  if (home.empty()) return fail("the home folder is unknown");
  return fs::path(home) / under_home;
}

// A user folder named in the user's "user-dirs.dirs" (XDG_DOCUMENTS_DIR="$HOME/Documents").
Result<fs::path> user_folder(std::string_view key) {
  auto config = xdg("XDG_CONFIG_HOME", ".config");
  if (!config) return std::unexpected(config.error());
  // A file that cannot be opened yields no lines, so a missing one ends the same way as one
  // without the key: at the fallback below the loop.
  std::ifstream in(*config / "user-dirs.dirs");
  std::string line;
  const std::string prefix = fmt::format("XDG_{}_DIR=\"", key);
  while (std::getline(in, line)) {
    // The prefix must stand at the very start, which leaves out commented lines, and it includes
    // the opening quote. The length test makes sure the closing quote is a second one: a line that
    // is just the prefix also ends in a quote, and the length computed for substr would wrap below
    // zero.
    if (!line.starts_with(prefix) || line.size() < prefix.size() + 1 || line.back() != '"') continue;
    std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
    // For the key MUSIC and the home /home/ann, the line XDG_MUSIC_DIR="$HOME/Music" gives
    // "$HOME/Music"; dropping the five characters of "$HOME" and putting the home folder in front
    // gives /home/ann/Music.
    if (value.starts_with("$HOME")) value = home_dir() + value.substr(5);
    // The first absolute value wins; a relative one is passed over and the search goes on.
    if (value.starts_with('/')) return fs::path(value);
  }
  // Only the desktop has a default, the "Desktop" folder under home. Any other key without a
  // usable line is a failure.
  if (key == "DESKTOP" && !home_dir().empty()) return fs::path(home_dir()) / "Desktop";
  return fail(fmt::format("the user's {} folder is not set", key));
}

// Maps a directory name as pages write it to a path. Only the path is worked out: nothing here
// creates the folder or checks that it exists. Failure means an unknown name or a place the
// environment does not tell.
Result<fs::path> base_directory(const App& app, std::string_view name) {
  const std::string& folder = app.folder_name();
  if (name == "home") {
    auto home = home_dir();
    if (home.empty()) return fail("the home folder is unknown");
    return fs::path(home);
  }
  if (name == "temp") {
    // This name cannot fail: a missing or relative TMPDIR gives /tmp.
    const char* tmp = std::getenv("TMPDIR");
    return fs::path(tmp && tmp[0] == '/' ? tmp : "/tmp");
  }
  if (name == "cache") return xdg("XDG_CACHE_HOME", ".cache");
  if (name == "config") return xdg("XDG_CONFIG_HOME", ".config");
  if (name == "data" || name == "localData") return xdg("XDG_DATA_HOME", ".local/share");
  if (name == "executable") return xdg("XDG_BIN_HOME", ".local/bin");
  if (name == "font") {
    auto data = xdg("XDG_DATA_HOME", ".local/share");
    if (!data) return data;
    return *data / "fonts";
  }
  if (name == "runtime") {
    // Unlike the other XDG names this one has no fallback under home, so an unset or relative
    // variable is a failure.
    const char* run = std::getenv("XDG_RUNTIME_DIR");
    if (!run || run[0] != '/') return fail("the runtime folder is not set");
    return fs::path(run);
  }
  if (name == "appCache" || name == "appConfig" || name == "appData" || name == "appLocalData" || name == "appLog") {
    // Three of the five names share the data folder: appData, appLocalData and appLog, the last
    // with "logs" added. With no XDG variable set, the home /home/ann and the folder name "notes",
    // appLog is /home/ann/.local/share/notes/logs and appCache is /home/ann/.cache/notes.
    auto base = name == "appCache"    ? xdg("XDG_CACHE_HOME", ".cache")
                : name == "appConfig" ? xdg("XDG_CONFIG_HOME", ".config")
                                      : xdg("XDG_DATA_HOME", ".local/share");
    if (!base) return base;
    if (name == "appLog") return *base / folder / "logs";
    return *base / folder;
  }
  if (name == "resource") {
    std::error_code ec;
    // The link names the running executable whatever the working folder or the way it was started,
    // so resources are looked for in the folder that holds the binary.
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("the executable's folder is unknown: " + ec.message());
    return exe.parent_path();
  }
  // From the page's names to the keys of user-dirs.dirs: "document" becomes DOCUMENTS, which
  // user_folder looks up as XDG_DOCUMENTS_DIR. A name not found here either is unknown.
  static const std::map<std::string_view, std::string_view> user = {
      {"audio", "MUSIC"},        {"desktop", "DESKTOP"},   {"document", "DOCUMENTS"}, {"download", "DOWNLOAD"},
      {"picture", "PICTURES"},   {"public", "PUBLICSHARE"}, {"template", "TEMPLATES"}, {"video", "VIDEOS"},
  };
  if (auto it = user.find(name); it != user.end()) return user_folder(it->second);
  return fail(fmt::format("unknown base directory `{}`", name));
}

// Lexical form: "." and ".." folded, repeated and trailing separators dropped ("." for nothing).
std::string normalized(const fs::path& p) {
  // "a/./b/../c/" becomes "a/c/" and then "a/c". The disk is not consulted, so a ".." after a
  // symbolic link removes the link's name and does not follow its target. The length test of the
  // trimming loop keeps "/" whole.
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.ends_with('/')) s.pop_back();
  return s.empty() ? "." : s;
}

// Unlike normalized, this leaves "." and ".." alone. Without it the file name of "a/b/" would be
// empty instead of "b", because a trailing separator ends the path in an empty last part.
std::string trimmed_separators(std::string s) {
  while (s.size() > 1 && s.ends_with('/')) s.pop_back();
  return s;
}

// Answers the path plugin's commands. Most of them only work on the text; resolve also needs the
// working folder, and resolve_directory the environment and the user's folder settings. False
// comes back only for a command no branch knows, with nothing answered.
bool path_command(const App& app, Invocation& inv, std::string_view command) {
  if (command == "resolve_directory") {
    auto directory = arg<std::string>(inv, "directory");
    if (!directory) return inv.resolver.reject(directory.error()), true;
    // Two layers: the outer one tells whether the argument could be read, the inner one whether a
    // path was given at all. A path left out or empty means the directory itself.
    auto path = arg<std::optional<std::string>>(inv, "path");
    if (!path) return inv.resolver.reject(path.error()), true;
    auto base = base_directory(app, *directory);
    if (!base) return inv.resolver.reject(base.error().message), true;
    if (!*path || (*path)->empty()) return inv.resolver.resolve(normalized(*base)), true;
    // Joining with an absolute path discards the left side: /home/ann/Music joined with /etc would
    // be /etc, and the directory asked for would count for nothing.
    if (fs::path(**path).is_absolute()) return inv.resolver.reject("the path must be relative to the directory"), true;
    return inv.resolver.resolve(normalized(*base / **path)), true;
  }
  if (command == "resolve" || command == "join") {
    auto paths = arg<std::vector<std::string>>(inv, "paths");
    if (!paths) return inv.resolver.reject(paths.error()), true;
    if (command == "join") {
      // Pieces are glued together as text, so a later absolute one does not start over: "a" and
      // "/b" make "a//b", normalized to "a/b". Empty pieces are skipped, since an empty first one
      // would otherwise turn a relative path into an absolute one.
      std::string joined;
      for (const auto& p : *paths) {
        if (p.empty()) continue;
        joined += joined.empty() ? p : "/" + p;
      }
      return inv.resolver.resolve(joined.empty() ? std::string(".") : normalized(joined)), true;
    }
    std::error_code ec;
    // Starting from the working folder makes the result absolute even when every piece is relative
    // or the list is empty.
    fs::path out = fs::current_path(ec);
    if (ec) return inv.resolver.reject("the working folder is unknown: " + ec.message()), true;
    for (const auto& p : *paths) {
      // Here an absolute piece does replace what came before, as a change of folder would: "/a",
      // "b", "/c", "d" resolve to "/c/d", where join gives "/a/b/c/d".
      if (!p.empty()) out = fs::path(p).is_absolute() ? fs::path(p) : out / p;
    }
    return inv.resolver.resolve(normalized(out)), true;
  }
  // The commands from here on share one argument, so it is read before their names are told apart.
  auto path = arg<std::string>(inv, "path");
  if (!path) return inv.resolver.reject(path.error()), true;
  if (command == "normalize") return inv.resolver.resolve(path->empty() ? std::string(".") : normalized(*path)), true;
  if (command == "is_absolute") return inv.resolver.resolve(fs::path(*path).is_absolute()), true;
  fs::path p = trimmed_separators(*path);
  if (command == "dirname") {
    if (p == "/") return inv.resolver.resolve("/"), true;
    auto parent = p.parent_path().string();
    // A bare name such as "note.txt" has an empty parent, which is answered as ".".
    return inv.resolver.resolve(parent.empty() ? std::string(".") : trimmed_separators(parent)), true;
  }
  if (command == "basename") {
    auto ext = arg<std::optional<std::string>>(inv, "ext");
    if (!ext) return inv.resolver.reject(ext.error()), true;
    std::string name = p == "/" ? std::string() : p.filename().string();
    // The ending goes only when something remains before it: "notes.txt" without ".txt" is
    // "notes", but a file named just ".txt" keeps its name. The ending is compared as plain text
    // and needs no dot.
    if (*ext && !(*ext)->empty() && name.size() > (*ext)->size() && name.ends_with(**ext)) {
      name.resize(name.size() - (*ext)->size());
    }
    return inv.resolver.resolve(name), true;
  }
  if (command == "extname") {
    // Without its dot; "" for a name without one (".profile" has none).
    auto ext = p.filename().extension().string();
    // Only the last ending counts: "a.tar.gz" gives "gz". A name ending in a dot has the extension
    // ".", which leaves "" once the dot is cut.
    return inv.resolver.resolve(ext.empty() ? std::string() : ext.substr(1)), true;
  }
  return false;
}

// --- images ---------------------------------------------------------------------

// Image files read for a page: regular files only. The file is first reached by path alone
// (O_PATH), which opens no device and waits on no pipe; only a regular file is then opened for
// reading, through that same handle, so nothing can be swapped in between. Every refusal reads
// the same, so a page learns nothing of what lies at a path it may not read.
constexpr uint64_t kImageFileLimit = 64ull << 20;

// What a page may have decoded or made: at most 256 MiB of RGBA, whatever the file declares.
constexpr ImageBound kPageImageBound{16384, 64ull << 20};

Result<std::vector<uint8_t>> read_image_file(const std::string& path) {
  // A relative path would be taken from the process's working folder, which a page does not
  // choose.
  if (!fs::path(path).is_absolute()) return fail("the image path must be absolute");
  const auto refused = [&] { return fail(fmt::format("cannot read the image file {}", path)); };
  int handle = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (handle < 0) return refused();
  struct stat st {};
  // A file of exactly the limit still passes. The type is checked on the handle, not on the path,
  // so the answer holds for the very file opened next.
  if (::fstat(handle, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kImageFileLimit) {
    ::close(handle);
    return refused();
  }
  // A handle opened with O_PATH cannot be read from, so a second one is needed. Opening it through
  // /proc/self/fd reaches the file the first handle holds, even if the path has been pointed
  // elsewhere since; once that is done the first handle can be closed.
  int fd = ::open(fmt::format("/proc/self/fd/{}", handle).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  ::close(handle);
  if (fd < 0) return refused();
  struct stat opened {};
  // Device and inode together identify a file, so this confirms that both handles mean the same
  // one. The size is tested again because the file may have grown between the two looks, and this
  // second size sets the buffer below.
  if (::fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino ||
      !S_ISREG(opened.st_mode) || static_cast<uint64_t>(opened.st_size) > kImageFileLimit) {
    ::close(fd);
    return refused();
  }
  // The buffer's size is fixed here, so a file that keeps growing is read no further than the size
  // that was checked.
  std::vector<uint8_t> bytes(static_cast<size_t>(opened.st_size));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    // An interrupted read has delivered nothing and is repeated. The end of the file or another
    // error leaves the loop, and the resize below then cuts off the part that was not filled, as
    // when the file shrank meanwhile.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  bytes.resize(done);
  return bytes;
}

}  // namespace

// Sends a call to the handler of its plugin, by name. True means that the call has its answer, be
// it a result or a refusal; false means that nothing was answered and the name belongs to no
// built-in command, which is left to the caller. Handlers return false for what they do not serve,
// so that the table lookup at the end can decide between the two.
bool App::builtin_command(Invocation& inv, std::string_view plugin, std::string_view command) {
  bool handled = false;
  if (plugin == "event") {
    handled = event_command(inv, command);
  } else if (plugin == "app") {
    if (command == "version") return inv.resolver.resolve(context_.package_info.version.to_string()), true;
    if (command == "name") return inv.resolver.resolve(context_.package_info.name), true;
    if (command == "identifier") return inv.resolver.resolve(context_.config.identifier), true;
    if (command == "framework_version") return inv.resolver.resolve(std::string(kFrameworkVersion)), true;
    // Not installed from a package: no bundle type.
    if (command == "bundle_type") return inv.resolver.resolve(nullptr), true;
  } else if (plugin == "path") {
    handled = path_command(*this, inv, command);
  } else if (plugin == "resources") {
    if (command == "close") {
      auto rid = arg<ResourceId>(inv, "rid");
      if (!rid) return inv.resolver.reject(rid.error()), true;
      // The id is looked up together with the calling page's owner, so an id alone does not name a
      // resource.
      if (!resources_->close(resource_owner(inv), *rid)) return inv.resolver.reject(fmt::format("resource {} does not exist", *rid)), true;
      return inv.resolver.resolve(nullptr), true;
    }
  } else if (plugin == "image") {
    handled = image_command(inv, command);
  } else if (plugin == "menu") {
    handled = menu_command(inv, command);
  } else if (plugin == "tray") {
    handled = tray_command(inv, command);
  } else if (plugin == "window") {
    handled = window_command(inv, command);
  } else if (plugin == "webview") {
    handled = webview_command(inv, command);
  }
  if (handled) return true;
  const auto& known = builtin_commands();
  // The window command "center", for instance, is in the table but not served by window_command,
  // so it ends here with the "not supported" text. A command missing from the table is reported as
  // unhandled instead, so new commands need an entry there too.
  if (auto it = known.find(plugin); it != known.end() && it->second.contains(command)) {
    inv.resolver.reject(fmt::format("command plugin:{}|{} is {}", plugin, command, kNotSupportedHere));
    return true;
  }
  return false;
}

// Registers and removes a page's listeners and sends events on. The event name is read and checked
// first because all four commands carry one.
bool App::event_command(Invocation& inv, std::string_view command) {
  auto event = arg<std::string>(inv, "event");
  if (!event) return inv.resolver.reject(event.error()), true;
  if (!valid_event_name(*event)) return inv.resolver.reject(fmt::format("invalid event name `{}`", *event)), true;
  if (command == "listen") {
    auto handler = arg<uint32_t>(inv, "handler");
    if (!handler) return inv.resolver.reject(handler.error()), true;
    {
      // The lock guards the webviews and their listeners; the inner block releases it before the
      // answer is sent.
      std::lock_guard lock(mutex_);
      auto it = webviews_.find(inv.webview.label);
      if (it != webviews_.end()) {
        // Listeners belong to the document that registered them; a newer one starts afresh.
        if (it->second.listeners_document != inv.webview.document) {
          it->second.page_listeners.clear();
          it->second.listeners_document = inv.webview.document;
        }
        // The same handler registered twice is stored twice.
        it->second.page_listeners[*event].push_back(*handler);
      }
    }
    // The handler's number doubles as the listener's id: the page gives it back to unlisten as
    // "eventId". It is answered even when the webview is no longer in the map and nothing was
    // stored.
    inv.resolver.resolve(*handler);
    return true;
  }
  if (command == "unlisten") {
    auto id = arg<uint32_t>(inv, "eventId");
    if (!id) return inv.resolver.reject(id.error()), true;
    {
      std::lock_guard lock(mutex_);
      auto it = webviews_.find(inv.webview.label);
      // Removes every entry with this id under the event name, so one call undoes repeated
      // registrations. An id that is not there changes nothing and is still answered as done.
      if (it != webviews_.end()) std::erase(it->second.page_listeners[*event], *id);
    }
    inv.resolver.resolve();
    return true;
  }
  // What a page hears under these names must come from its own icons and menus: another page
  // sending them could pick an item of its tray menu for the user.
  if ((command == "emit" || command == "emit_to") && (*event == kMenuEventName || *event == kTrayEventName)) {
    return inv.resolver.reject(fmt::format("the event `{}` is sent by the framework only", *event)), true;
  }
  auto payload = arg<json>(inv, "payload");
  // A payload that is missing or cannot be read is sent as null; it does not stop the event.
  json value = payload ? *payload : json();
  if (command == "emit") {
    // The third field stays empty for an event without a target, while emit_to fills it with the
    // target's label. The last one names the sending webview.
    deliver_event(Event{*event, value, std::nullopt, inv.webview.label});
    inv.resolver.resolve();
    return true;
  }
  if (command == "emit_to") {
    auto target = arg<std::string>(inv, "target");
    if (!target) return inv.resolver.reject(target.error()), true;
    deliver_event(Event{*event, value, *target, inv.webview.label});
    inv.resolver.resolve();
    return true;
  }
  return false;
}

// Makes images for a page and reads them back. "new" takes finished pixels and answers at once;
// "from_path" and "from_bytes" hand a way to get encoded bytes to decode_for_page, which answers
// later. In each case the page receives a resource id, which "rgba" and "size" take.
bool App::image_command(Invocation& inv, std::string_view command) {
  if (command == "new") {
    auto rgba = arg<Bytes>(inv, "rgba");
    if (!rgba) return inv.resolver.reject(rgba.error()), true;
    auto width = arg<uint32_t>(inv, "width");
    if (!width) return inv.resolver.reject(width.error()), true;
    auto height = arg<uint32_t>(inv, "height");
    if (!height) return inv.resolver.reject(height.error()), true;
    if (!kPageImageBound.admits(*width, *height)) return inv.resolver.reject(kPageImageBound.refusal()), true;
    // Four bytes per pixel, so 2x3 needs exactly 24 bytes. The cast makes the product 64 bits
    // wide: 32768 x 32768 x 4 would wrap to 0 in 32 bits. The bound is tested first, so refused
    // dimensions never reach this product.
    if (static_cast<uint64_t>(*width) * *height * 4 != rgba->size()) {
      return inv.resolver.reject(fmt::format("{} bytes are no {}x{} RGBA image", rgba->size(), *width, *height)), true;
    }
    auto image = std::make_shared<Image>(*width, *height, std::move(*rgba));
    return inv.resolver.resolve(resources_->add(resource_owner(inv), std::move(image))), true;
  }
  if (command == "from_path") {
    auto path = arg<std::string>(inv, "path");
    if (!path) return inv.resolver.reject(path.error()), true;
    // The path moves into the function because the reading happens on the worker, after this call
    // has returned.
    return decode_for_page(inv, [path = std::move(*path)] { return read_image_file(path); }), true;
  }
  if (command == "from_bytes") {
    auto given = arg<Bytes>(inv, "bytes");
    if (!given) return inv.resolver.reject(given.error()), true;
    // "mutable" lets the function move its bytes out instead of copying them. That leaves it empty
    // afterwards, so it serves for one call, which is all decode_for_page makes.
    auto read = [bytes = std::move(*given)]() mutable -> Result<Bytes> { return std::move(bytes); };
    return decode_for_page(inv, std::move(read)), true;
  }
  if (command == "rgba" || command == "size") {
    auto rid = arg<ResourceId>(inv, "rid");
    if (!rid) return inv.resolver.reject(rid.error()), true;
    auto image = resources_->get<Image>(resource_owner(inv), *rid);
    if (!image) return inv.resolver.reject(fmt::format("resource {} is no image", *rid)), true;
    if (command == "size") return inv.resolver.resolve(json{{"width", image->width}, {"height", image->height}}), true;
    return inv.resolver.resolve_bytes(image->rgba), true;
  }
  return false;
}

// Reading and decoding take a while: not on the thread that draws. The answer comes when the
// picture is ready, and makes an image only for a page still there.
void App::decode_for_page(const Invocation& inv, std::function<Result<Bytes>()> read) {
  // Everything the task needs is captured by value, since the invocation may be gone when the
  // worker gets to it. The resolver is copied, which keeps the caller's own usable if the task is
  // refused. The page's drop count is taken now, to be compared once the picture is ready.
  auto work = [this, resolver = inv.resolver, owner = resource_owner(inv), drops = page_drops(inv.webview.label),
               read = std::move(read)] {
    auto bytes = read();
    if (!bytes) return (void)resolver.reject(bytes.error().message);
    auto decoded = runtime_->decode_image(*bytes, kPageImageBound);
    if (!decoded) return (void)resolver.reject(decoded.error().message);
    // A backend that could not tell the size beforehand.
    if (!kPageImageBound.admits(decoded->width, decoded->height)) {
      return (void)resolver.reject(kPageImageBound.refusal());
    }
    auto image = std::make_shared<Image>(decoded->width, decoded->height, std::move(decoded->rgba));
    // The resource is added on the main thread, in the same task as the check for the page, not on
    // the worker.
    auto r = run_on_main([this, resolver, owner, drops, image = std::move(image)] {
      // If the count was 3 at the request and is 4 now, the page was dropped in between, and no
      // image is stored for an owner that will not come back for it.
      if (page_drops(owner.webview) != drops) return (void)resolver.reject("the page that asked for the image has gone");
      resolver.resolve(resources_->add(owner, image));
    });
    // When the main thread cannot take the task, the answer inside it will not be sent, so the
    // refusal comes from here.
    if (!r) resolver.reject(r.error().message);
  };
  // A refused task is dropped without running, and none of the answers inside it would be given;
  // the page would wait for good without this one.
  if (!image_worker_->post(std::move(work))) inv.resolver.reject("too many images are being read; try again");
}

// Works in two stages: questions about the application or the screen are answered first and need
// no window, then come the commands on one window, named by the call or taken from the calling
// page. Window commands outside both groups return false before any window is looked up.
bool App::window_command(Invocation& inv, std::string_view command) {
  if (command == "get_all_windows") {
    json labels = json::array();
    {
      // The labels are copied under the lock and answered after it is released.
      std::lock_guard lock(mutex_);
      for (const auto& [label, window] : windows_) labels.push_back(label);
    }
    return inv.resolver.resolve(labels), true;
  }
  if (command == "available_monitors") {
    return answer(inv, runtime_->monitors(), [](const std::vector<Monitor>& all) {
      json out = json::array();
      for (const auto& m : all) out.push_back(monitor_json(m));
      return out;
    });
  }
  // Having no monitor is a valid answer, null, and not a failure.
  auto maybe_monitor = [](const std::optional<Monitor>& m) { return m ? monitor_json(*m) : json(nullptr); };
  if (command == "primary_monitor") return answer(inv, runtime_->primary_monitor(), maybe_monitor);
  if (command == "cursor_position") return answer(inv, runtime_->cursor_position(), position_json);
  if (command == "monitor_from_point") {
    auto x = arg<double>(inv, "x");
    if (!x) return inv.resolver.reject(x.error()), true;
    auto y = arg<double>(inv, "y");
    if (!y) return inv.resolver.reject(y.error()), true;
    auto all = runtime_->monitors();
    if (!all) return inv.resolver.reject(all.error().message), true;
    for (const auto& m : *all) {
      // The right and lower edges are outside: a monitor at x 0 and 1920 wide holds 1919.5 but not
      // 1920, which belongs to a neighbour starting there. The casts matter for monitors left of
      // or above the origin: -1920 + 1280 in mixed signed and unsigned arithmetic would be
      // 4294966656.
      if (*x >= m.position.x && *x < static_cast<double>(m.position.x) + m.size.width && *y >= m.position.y &&
          *y < static_cast<double>(m.position.y) + m.size.height) {
        return inv.resolver.resolve(monitor_json(m)), true;
      }
    }
    // A point in a gap between monitors or beyond them all is answered with null.
    return inv.resolver.resolve(nullptr), true;
  }

  // Names let through to the window lookup. A command added here also needs its own branch below:
  // whatever passes this list without one falls through to the maximize toggle at the end.
  static const std::set<std::string_view> served = {
      "current_monitor", "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
      "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable",
      "is_minimized", "is_resizable", "is_visible", "outer_position", "outer_size", "scale_factor", "start_dragging",
      "theme", "title"};
  if (!served.contains(command)) return false;
  auto label = arg<std::optional<std::string>>(inv, "label");
  if (!label) return inv.resolver.reject(label.error()), true;
  // Without a label the command means the window that holds the calling webview.
  std::string name = label->value_or(inv.webview.window_label);
  auto window = get_window(name);
  if (!window) return inv.resolver.reject(fmt::format("window `{}` not found", name)), true;
  const Window& w = *window;
  // For values whose JSON form needs no shaping, such as flags, numbers and text.
  auto same = [](auto v) { return json(v); };
  if (command == "current_monitor") return answer(inv, w.current_monitor(), maybe_monitor);
  if (command == "inner_position") return answer(inv, w.inner_position(), position_json);
  if (command == "outer_position") return answer(inv, w.outer_position(), position_json);
  if (command == "inner_size") return answer(inv, w.inner_size(), size_json);
  if (command == "outer_size") return answer(inv, w.outer_size(), size_json);
  if (command == "scale_factor") return answer(inv, w.scale_factor(), same);
  if (command == "title") return answer(inv, w.title(), same);
  if (command == "theme") {
    return answer(inv, w.theme(), [](Theme t) { return json(t == Theme::Dark ? "dark" : "light"); });
  }
  if (command == "is_always_on_top") return answer(inv, w.is_always_on_top(), same);
  if (command == "is_closable") return answer(inv, w.is_closable(), same);
  if (command == "is_decorated") return answer(inv, w.is_decorated(), same);
  if (command == "is_enabled") return answer(inv, w.is_enabled(), same);
  if (command == "is_focused") return answer(inv, w.is_focused(), same);
  if (command == "is_fullscreen") return answer(inv, w.is_fullscreen(), same);
  if (command == "is_maximizable") return answer(inv, w.is_maximizable(), same);
  if (command == "is_maximized") return answer(inv, w.is_maximized(), same);
  if (command == "is_minimizable") return answer(inv, w.is_minimizable(), same);
  if (command == "is_minimized") return answer(inv, w.is_minimized(), same);
  if (command == "is_resizable") return answer(inv, w.is_resizable(), same);
  if (command == "is_visible") return answer(inv, w.is_visible(), same);
  if (command == "start_dragging") return answer_done(inv, window->start_dragging());
  // internal_toggle_maximize: as the title bar's double click, for windows that may be resized.
  auto resizable = w.is_resizable();
  // A window known to be of fixed size is left alone, and the page is told it went well. If the
  // question itself fails, the toggle still goes ahead.
  if (resizable && !*resizable) return inv.resolver.resolve(nullptr), true;
  // This failure does stop the command, since without the present state there is no telling which
  // way to toggle.
  auto maximized = w.is_maximized();
  if (!maximized) return inv.resolver.reject(maximized.error().message), true;
  return answer_done(inv, *maximized ? window->unmaximize() : window->maximize());
}

// Lists the webviews or acts on one of them. Everything but the list and the four names tested
// below returns false, before any argument is read.
bool App::webview_command(Invocation& inv, std::string_view command) {
  if (command == "get_all_webviews") {
    json out = json::array();
    {
      std::lock_guard lock(mutex_);
      for (const auto& [label, entry] : webviews_) {
        out.push_back({{"label", label}, {"windowLabel", entry.webview->window_label()}});
      }
    }
    return inv.resolver.resolve(out), true;
  }
  if (command != "webview_position" && command != "webview_size" && command != "set_webview_zoom" &&
      command != "internal_toggle_devtools") {
    return false;
  }
  auto label = arg<std::optional<std::string>>(inv, "label");
  if (!label) return inv.resolver.reject(label.error()), true;
  // The default is the calling webview itself, not its window as in window_command.
  std::string name = label->value_or(inv.webview.label);
  auto webview = get_webview(name);
  if (!webview) return inv.resolver.reject(fmt::format("webview `{}` not found", name)), true;
  if (command == "set_webview_zoom") {
    auto value = arg<double>(inv, "value");
    if (!value) return inv.resolver.reject(value.error()), true;
    // The finite test is needed beside the comparison: NaN <= 0 is false, so NaN would pass the
    // second test alone.
    if (!std::isfinite(*value) || *value <= 0) return inv.resolver.reject("the zoom must be a positive number"), true;
    return answer_done(inv, webview->set_zoom(*value));
  }
  if (command == "internal_toggle_devtools") {
    // If the state cannot be read, the tools count as closed and are opened.
    auto open = webview->is_devtools_open();
    return answer_done(inv, open && *open ? webview->close_devtools() : webview->open_devtools());
  }
  auto bounds = webview->bounds();
  if (!bounds) return inv.resolver.reject(bounds.error().message), true;
  // The bounds are multiplied by the window's scale factor to give physical pixels. If the window
  // or its factor cannot be had, 1.0 stays and the bounds are answered unscaled, only rounded.
  double scale = 1.0;
  if (auto window = get_window(webview->window_label())) {
    if (auto s = window->scale_factor()) scale = *s;
  }
  if (command == "webview_position") {
    // Rounds to the nearest whole pixel: x 10.5 at scale 1.5 is 15.75 and is answered as 16. A
    // plain cast would cut it to 15.
    return inv.resolver.resolve(position_json({static_cast<int32_t>(std::lround(bounds->position.x * scale)),
                                               static_cast<int32_t>(std::lround(bounds->position.y * scale))})), true;
  }
  return inv.resolver.resolve(size_json({static_cast<uint32_t>(std::lround(bounds->size.width * scale)),
                                         static_cast<uint32_t>(std::lround(bounds->size.height * scale))})), true;
}

// base_directory is local to this source file through its unnamed namespace; this gives other
// sources the same lookup, so their directory names mean what they mean to pages.
Result<std::filesystem::path> app_base_directory(const App& app, std::string_view name) {
  return base_directory(app, name);
}

}  // namespace fw
