/*
 * Turns the page commands ask, confirm, message, open and save into native dialog calls. The
 * options, and the message where one is needed, are checked before a dialog opens, so a wrong type
 * rejects the call without showing anything. The answer comes later through a callback that holds
 * its own copy of the resolver, while extend_api has already reported the command as handled.
 */
#include "desktop/framework/plugins/dialog.hpp"

#include <filesystem>

#include <fmt/format.h>

namespace fw::plugins {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string invalid_option(std::string_view command, std::string_view key, std::string_view expected) {
  return invalid_args_text(command, "options", fmt::format("`{}` must be {}", key, expected));
}

// The options object's members, each checked for its type; a missing one is absent.
struct Options {
  std::optional<std::string> title, default_path, kind, ok_label, cancel_label;
  std::vector<FileFilter> filters;
  bool multiple = false, directory = false;
};

// Missing or null options give the defaults, and so does a missing or null member. A member of the
// wrong type fails the whole call with a text naming that member; members not looked up here are
// ignored.
std::expected<Options, std::string> read_options(const Invocation& inv) {
  auto raw = arg<std::optional<json>>(inv, "options");
  if (!raw) return std::unexpected(raw.error());
  Options o;
  if (!*raw || (*raw)->is_null()) return o;
  const json& v = **raw;
  if (!v.is_object()) return std::unexpected(invalid_args_text(inv.command, "options", "expected an object"));
  // Returns the error text, so nullopt means success, including the case where the member is
  // absent and `into` keeps its default.
  auto text = [&](const char* key, std::optional<std::string>& into) -> std::optional<std::string> {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) return invalid_option(inv.command, key, "a string");
    into = it->get<std::string>();
    return std::nullopt;
  };
  auto flag = [&](const char* key, bool& into) -> std::optional<std::string> {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return std::nullopt;
    if (!it->is_boolean()) return invalid_option(inv.command, key, "a boolean");
    into = it->get<bool>();
    return std::nullopt;
  };
  // The list is built in full before the loop starts, so all seven members are read and the first
  // error in this order is the one reported.
  for (auto e : {text("title", o.title), text("defaultPath", o.default_path), text("kind", o.kind),
                 text("okLabel", o.ok_label), text("cancelLabel", o.cancel_label), flag("multiple", o.multiple),
                 flag("directory", o.directory)}) {
    if (e) return std::unexpected(*e);
  }
  if (auto it = v.find("filters"); it != v.end() && !it->is_null()) {
    const std::string expected = "a list of {name, extensions} objects";
    if (!it->is_array()) return std::unexpected(invalid_option(inv.command, "filters", expected));
    for (const auto& f : *it) {
      // One malformed entry rejects the whole list. {"name": "Images", "extensions": ["png",
      // "jpg"]} becomes one filter with two extensions, and an empty extensions list is accepted.
      if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("extensions") ||
          !f["extensions"].is_array()) {
        return std::unexpected(invalid_option(inv.command, "filters", expected));
      }
      FileFilter filter{f["name"].get<std::string>(), {}};
      for (const auto& ext : f["extensions"]) {
        if (!ext.is_string()) return std::unexpected(invalid_option(inv.command, "filters", expected));
        filter.extensions.push_back(ext.get<std::string>());
      }
      o.filters.push_back(std::move(filter));
    }
  }
  // Checked for every command that reads options, so an unknown kind also rejects open and save,
  // which do not use it.
  if (o.kind && *o.kind != "info" && *o.kind != "warning" && *o.kind != "error") {
    return std::unexpected(invalid_option(inv.command, "kind", "\"info\", \"warning\" or \"error\""));
  }
  return o;
}

// An absent kind compares unequal to both strings and so ends as Info. Other spellings were
// refused in read_options.
MessageKind kind_of(const Options& o) {
  if (o.kind == "warning") return MessageKind::Warning;
  if (o.kind == "error") return MessageKind::Error;
  return MessageKind::Info;
}

// A default path names the folder to open in (an existing folder, or an absolute file path's
// folder) and, for a file, the name to offer.
void place(const std::optional<std::string>& default_path, std::optional<std::string>& folder, std::string* file_name) {
  // Without a default path both outputs stay as the caller set them.
  if (!default_path || default_path->empty()) return;
  fs::path p(*default_path);
  std::error_code ec;
  // An existing folder such as /home/u/docs becomes the folder and offers no name. The error_code
  // overload makes an unreadable path count as "not a folder" instead of throwing.
  if (p.is_absolute() && fs::is_directory(p, ec)) {
    folder = p.string();
    return;
  }
  // For /home/u/a.txt, with /home/u existing, the folder is /home/u and the name a.txt. If the
  // parent is missing, or the path is relative like a.txt, the folder stays unset and the name is
  // still offered.
  if (p.is_absolute() && p.has_parent_path() && fs::is_directory(p.parent_path(), ec)) folder = p.parent_path().string();
  if (file_name) *file_name = p.filename().string();
}

}  // namespace

bool DialogPlugin::extend_api(Invocation& inv) {
  const std::string& command = inv.command;
  // Unknown commands leave before the resolver is touched, so no answer is given for them here.
  if (command != "ask" && command != "confirm" && command != "message" && command != "open" && command != "save") return false;
  auto dialogs = inv.app ? inv.app->runtime().dialogs() : nullptr;
  if (!dialogs) return inv.resolver.reject(fmt::format("native dialogs are {}", kNotSupportedHere)), true;
  auto options = read_options(inv);
  if (!options) return inv.resolver.reject(options.error()), true;
  std::optional<std::string> parent;
  if (!inv.webview.window_label.empty()) parent = inv.webview.window_label;
  // The callbacks can run after this function has returned, so they capture a copy of the resolver
  // and not the reference `inv`.
  Resolver resolver = inv.resolver;

  if (command == "save") {
    SaveDialog d;
    d.parent_window = parent;
    d.title = options->title.value_or("");
    d.filters = options->filters;
    d.local_paths = true;
    place(options->default_path, d.folder, &d.file_name);
    dialogs->save_file(d, [resolver](std::optional<std::string> path) {
      // No path, as when the user cancels, resolves to null and is not an error.
      resolver.resolve(path ? json(*path) : json(nullptr));
    });
    return true;
  }
  if (command == "open") {
    OpenDialog d;
    d.parent_window = parent;
    d.title = options->title.value_or("");
    d.filters = options->filters;
    d.multiple = options->multiple;
    d.directory = options->directory;
    // The null pointer drops the file name: an open dialog takes just the folder from the default
    // path.
    place(options->default_path, d.folder, nullptr);
    dialogs->open_files(d, [resolver, multiple = d.multiple](std::optional<std::vector<std::string>> paths) {
      if (!paths || paths->empty()) return (void)resolver.resolve(nullptr);
      // The shape follows the request, not the number of files: with multiple set, one chosen file
      // still gives a one-element list; without it, the first path is sent as a plain string.
      resolver.resolve(multiple ? json(*paths) : json(paths->front()));
    });
    return true;
  }
  // Read after save and open have returned, since those two take no message.
  auto message = arg<std::string>(inv, "message");
  if (!message) return inv.resolver.reject(message.error()), true;
  if (command == "message") {
    dialogs->message(MessageDialog{options->title.value_or(""), *message, kind_of(*options)}, parent,
                     [resolver] { resolver.resolve(nullptr); });
    return true;
  }
  QuestionDialog d;
  d.title = options->title.value_or("");
  d.message = *message;
  d.kind = kind_of(*options);
  // Just ask and confirm get this far; they differ in their buttons alone, and both resolve to a
  // boolean.
  d.buttons = command == "ask" ? QuestionDialog::Buttons::YesNo : QuestionDialog::Buttons::OkCancel;
  d.ok_label = options->ok_label.value_or("");
  d.cancel_label = options->cancel_label.value_or("");
  dialogs->ask(d, parent, [resolver](bool yes) { resolver.resolve(yes); });
  return true;
}

}  // namespace fw::plugins
