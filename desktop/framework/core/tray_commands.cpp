// Tray icons a page puts in the platform's tray. Each belongs to the document that made it, as
// its menus do: it leaves the tray with that document, and its clicks reach that document alone
// (the "tray-icon-event" event), never the application's own handlers. Its menu is one of the
// same document's menus, whose picks arrive as that menu's "menu-event".
#include <fmt/format.h>

#include <map>
#include <mutex>
#include <set>

#include "desktop/framework/core/app.hpp"
#include "desktop/framework/core/image_resource.hpp"
#include "desktop/framework/core/tray.hpp"

namespace fw {

using nlohmann::json;

namespace {

constexpr size_t kMaxTraysPerDocument = 16;
constexpr size_t kMaxTrayTextBytes = 1024;
constexpr size_t kMaxTrayPathBytes = 4096;
// A tray shows a few dozen pixels; a larger picture only costs memory, and a picture file that
// declares a huge size is refused before its pixels are decoded.
constexpr uint32_t kMaxTrayIconSide = 1024;
// 16 MiB, or 16,777,216 bytes, compared with the element count of the JSON array, which has one
// element per byte.
constexpr size_t kMaxTrayIconFileBytes = 16u << 20;

}  // namespace

// The resource table shares ownership of a node, while the registry holds only a plain pointer
// that the destructor takes out again. Changing `state` alone does not reach the screen; it has to
// be passed to `native`.
struct TrayNode final : Resource {
  ResourceOwner owner;
  ResourceId rid = 0;
  // Stays 0 until `new` assigns one. Real serials start at 1, so destroying a node that was turned
  // down early erases nothing from the registry.
  uint64_t serial = 0;
  std::string id;
  TrayIconState state;
  // The source of `state.menu`, which is a list of entries worked out from it. Whoever changes
  // this pointer or the menu behind it has to work the entries out again.
  std::shared_ptr<MenuNode> menu;
  // Kept for the platforms that have these notions; nothing here reads them, and the folder is
  // never written to.
  bool icon_as_template = false;
  std::string temp_dir_path;
  std::unique_ptr<NativeTrayIcon> native;

  ~TrayNode() override;
};

namespace {

// Every live tray icon by serial, so a click finds its owner; and, per webview, how many times
// its documents' icons were dropped, so work that finishes after its page went makes nothing.
struct TrayRegistry {
  // Guards the other members. It is not recursive, so code that holds it must not call `drops_of`
  // or release the last reference to a node.
  std::mutex mutex;
  uint64_t next_serial = 1;
  std::map<uint64_t, TrayNode*> nodes;
  std::map<std::string, uint64_t, std::less<>> drops;
};
TrayRegistry& registry() {
  static TrayRegistry r;
  return r;
}

// A webview with no entry yet counts as 0. The number means something only when compared with an
// earlier reading for the same webview.
uint64_t drops_of(const std::string& webview) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.drops.find(webview);
  return it == r.drops.end() ? 0 : it->second;
}

// The limit counts bytes, not characters, so text outside ASCII reaches it with fewer characters.
Result<std::string> bounded_text(const json& v, std::string_view what, size_t limit = kMaxTrayTextBytes) {
  if (!v.is_string()) return fail(fmt::format("the tray icon's {} must be text", what));
  auto text = v.get<std::string>();
  if (text.size() > limit) return fail(fmt::format("the tray icon's {} is longer than {} bytes", what, limit));
  return text;
}

Result<bool> flag(const json& v, std::string_view what) {
  if (!v.is_boolean()) return fail(fmt::format("`{}` must be true or false", what));
  return v.get<bool>();
}

// `image` must not be null, as it is read without a check. A side of exactly 1024 pixels still
// passes.
Result<std::shared_ptr<const Image>> bounded_image(std::shared_ptr<const Image> image) {
  if (image->width == 0 || image->height == 0) return fail("the tray icon's image has no pixels");
  if (image->width > kMaxTrayIconSide || image->height > kMaxTrayIconSide) {
    return fail(fmt::format("the tray icon's image is larger than {0}x{0} pixels", kMaxTrayIconSide));
  }
  return image;
}

// How a page gives an icon: none, an image it holds (its resource id), or a picture file's bytes.
struct IconSource {
  std::shared_ptr<const Image> image;
  std::optional<Bytes> bytes;
};

// The JSON type picks the form: null gives an empty source (no picture), a number is a resource id
// looked up among the owner's images, and an array is a file's bytes. Bytes are only copied here;
// `with_icon` decodes them later.
Result<IconSource> icon_source(const ResourceTable& resources, const ResourceOwner& owner, const json& v) {
  IconSource source;
  if (v.is_null()) return source;
  if (v.is_number()) {
    auto rid = ArgReader<ResourceId>::read(v);
    if (!rid) return fail(rid.error());
    auto image = resources.get<Image>(owner, *rid);
    if (!image) return fail(fmt::format("resource {} is no image of this page", *rid));
    auto bounded = bounded_image(std::move(image));
    if (!bounded) return std::unexpected(bounded.error());
    source.image = std::move(*bounded);
    return source;
  }
  if (v.is_array()) {
    // Tested before the conversion, so an oversized array is refused without building a second
    // copy of it.
    if (v.size() > kMaxTrayIconFileBytes) return fail("the tray icon's picture is too large");
    auto bytes = ArgReader<Bytes>::read(v);
    if (!bytes) return fail("the tray icon is given as the resource id of an image or as a picture's bytes");
    source.bytes = std::move(*bytes);
    return source;
  }
  return fail("the tray icon is given as the resource id of an image or as a picture's bytes");
}

const char* button_name(TrayButton b) {
  switch (b) {
    case TrayButton::Left: return "Left";
    case TrayButton::Right: return "Right";
    case TrayButton::Middle: return "Middle";
  }
  return "Left";
}

}  // namespace

// Takes the registry lock itself, so a node must not be destroyed while that lock is held.
// `native` is destroyed after this body, so by the time the icon leaves the tray a late click no
// longer finds the node.
TrayNode::~TrayNode() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.nodes.erase(serial);
}

namespace {
// Hands the backend the icon's new state and answers the call.
void show(TrayNode& node, const Resolver& resolver) {
  // A node without a native icon counts as updated.
  auto r = node.native ? node.native->update(node.state) : Result<void>();
  if (!r) return (void)resolver.reject(r.error().message);
  resolver.resolve(nullptr);
}
}  // namespace

uint64_t App::page_drops(const std::string& webview_label) { return drops_of(webview_label); }

// Removes no icon itself; it only moves the counter. A picture whose decoding began at count 0
// finds 1 when it returns to the main thread, and its call is rejected instead of making an icon
// for a page that has gone.
void App::drop_page_trays(const std::string& webview_label) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  ++r.drops[webview_label];
}

void App::refresh_page_trays() {
  // The pointers are gathered under the lock and used after it is released, so the lock is not
  // held while menu entries are built and the backend is called.
  std::vector<TrayNode*> shown;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    for (const auto& [serial, node] : r.nodes) {
      if (node->menu) shown.push_back(node);
    }
  }
  // Main thread: the nodes stay while it runs, as only this thread drops them.
  for (TrayNode* node : shown) {
    node->state.menu = page_menu_entries(*node->menu);
    // No page call is waiting for this update, so there is nobody to report a failure to.
    if (node->native) (void)node->native->update(node->state);
  }
}

// The backend knows an icon only by its serial; the owner, id and resource id come from the
// registry. A click on an icon that has already gone is dropped.
void App::on_tray_event(uint64_t tray, const TrayClick& click) {
  ResourceOwner owner;
  json payload;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.nodes.find(tray);
    if (it == r.nodes.end()) return;
    owner = it->second->owner;
    payload = {{"id", it->second->id},
               {"rid", it->second->rid},
               {"type", click.kind == TrayClickKind::DoubleClick ? "DoubleClick" : "Click"},
               {"button", button_name(click.button)},
               {"buttonState", click.pressed ? "Down" : "Up"},
               {"position", {{"x", click.position.x}, {"y", click.position.y}}}};
  }
  // Sent after the lock is released, from copies made under it, so delivery does not depend on the
  // node still existing. The document goes along because a webview's label alone does not tell
  // which of its documents made the icon.
  if (auto webview = get_webview(owner.webview)) webview->deliver_event(std::string(kTrayEventName), payload.dump(), owner.document);
}

// Returns false only for a name that is not served here. True means that the call was taken, even
// if it was rejected or will be answered later.
bool App::tray_command(Invocation& inv, std::string_view command) {
  static const std::set<std::string_view> served = {
      "get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu", "set_show_menu_on_left_click",
      "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"};
  if (!served.contains(command)) return false;
  if (!on_main_thread()) {
    // Tray icons are native objects: made and changed on the main thread only.
    auto moved = std::make_shared<Invocation>(std::move(inv));
    std::string name(command);
    if (auto r = run_on_main([this, moved, name] { tray_command(*moved, name); }); !r) moved->resolver.reject(r.error().message);
    return true;
  }
  const ResourceOwner owner = resource_owner(inv);
  const Resolver resolver = inv.resolver;
  // Answers the call and yields true, so that `return reject(...)` both reports the error and
  // marks the command as taken.
  auto reject = [&](const std::string& text) { return resolver.reject(text), true; };

  // Ids are unique per document, not overall, so two pages may both have a tray icon `main`. The
  // pointer returned is used after the lock is released, which holds only on the main thread,
  // where nodes are dropped.
  auto find_by_id = [owner](const std::string& id) -> TrayNode* {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    for (const auto& [serial, node] : r.nodes) {
      if (node->owner == owner && node->id == id) return node;
    }
    return nullptr;
  };
  // Null is a success with an empty pointer, meaning no menu. A two-element array stands for its
  // first element, so `[7, "file"]` is read as menu 7.
  auto menu_of = [&](const json& v) -> Result<std::shared_ptr<MenuNode>> {
    if (v.is_null()) return std::shared_ptr<MenuNode>();
    const json& rid_value = v.is_array() && v.size() == 2 ? v[0] : v;
    auto rid = ArgReader<ResourceId>::read(rid_value);
    if (!rid) return fail("the tray icon's menu is given as the resource id of a menu");
    auto menu = page_menu(owner, *rid);
    if (!menu) return fail(fmt::format("resource {} is no menu of this page", *rid));
    return menu;
  };
  // Gets the icon, decoding a picture on the image thread; `then` runs on the main thread, and
  // only while the document that asked is still the webview's.
  auto with_icon = [this, owner, resolver](IconSource source, std::function<void(std::shared_ptr<const Image>)> then) {
    // Without bytes to decode, `then` runs right here, before `with_icon` returns; callers must
    // not rely on either timing.
    if (!source.bytes) return then(std::move(source.image));
    // Read before the work is queued, so a page that goes while the picture waits or is decoded is
    // noticed below.
    const uint64_t drops = drops_of(owner.webview);
    auto work = [this, owner, resolver, drops, bytes = std::move(*source.bytes), then = std::move(then)]() mutable {
      auto decoded = runtime_->decode_image(bytes, ImageBound{kMaxTrayIconSide});
      if (!decoded) return (void)resolver.reject(decoded.error().message);
      auto image = std::make_shared<const Image>(decoded->width, decoded->height, std::move(decoded->rgba));
      auto r = run_on_main([owner, resolver, drops, image = std::move(image), then = std::move(then)] {
        if (drops_of(owner.webview) != drops) return (void)resolver.reject("the page that asked for the tray icon has gone");
        // The picture is checked again after decoding, which also catches one with no pixels.
        auto bounded = bounded_image(image);
        if (!bounded) return (void)resolver.reject(bounded.error().message);
        then(std::move(*bounded));
      });
      if (!r) resolver.reject(r.error().message);
    };
    if (!image_worker_->post(std::move(work))) resolver.reject("too many images are being read; try again");
  };

  if (command == "new") {
    auto options_arg = arg<std::optional<json>>(inv, "options");
    if (!options_arg) return reject(options_arg.error());
    json options = options_arg->value_or(json::object());
    if (options.is_null()) options = json::object();
    if (!options.is_object()) return reject("the tray icon's options must be an object");
    // An option set to null is treated like one left out, so the defaults of `TrayIconState` stay.
    auto opt = [&](const char* key) -> const json* {
      auto it = options.find(key);
      return it == options.end() || it->is_null() ? nullptr : &*it;
    };
    auto node = std::make_shared<TrayNode>();
    node->owner = owner;
    std::optional<std::string> id;
    if (auto* v = opt("id")) {
      auto text = bounded_text(*v, "id");
      if (!text) return reject(text.error().message);
      id = std::move(*text);
    }
    for (auto [key, field] : {std::pair{"tooltip", &node->state.tooltip}, std::pair{"title", &node->state.title}}) {
      if (auto* v = opt(key)) {
        auto text = bounded_text(*v, key);
        if (!text) return reject(text.error().message);
        *field = std::move(*text);
      }
    }
    if (auto* v = opt("tempDirPath")) {
      auto text = bounded_text(*v, "temporary folder", kMaxTrayPathBytes);
      if (!text) return reject(text.error().message);
      node->temp_dir_path = std::move(*text);
    }
    for (auto [key, field] : {std::pair{"visible", &node->state.visible},
                              std::pair{"showMenuOnLeftClick", &node->state.show_menu_on_left_click},
                              std::pair{"iconAsTemplate", &node->icon_as_template}}) {
      if (auto* v = opt(key)) {
        auto on = flag(*v, key);
        if (!on) return reject(on.error().message);
        *field = *on;
      }
    }
    if (auto* v = opt("menu")) {
      auto menu = menu_of(*v);
      if (!menu) return reject(menu.error().message);
      node->menu = std::move(*menu);
    }
    auto source = icon_source(*resources_, owner, opt("icon") ? *opt("icon") : json());
    if (!source) return reject(source.error().message);
    // The limit and the duplicate id are checked here, not before decoding, because other calls of
    // the same page may have added icons while this picture was being read.
    with_icon(std::move(*source), [this, node, id, owner, resolver, find_by_id](std::shared_ptr<const Image> icon) {
      auto& r = registry();
      {
        std::lock_guard lock(r.mutex);
        size_t held = 0;
        for (const auto& [serial, other] : r.nodes) held += other->owner == owner ? 1 : 0;
        // With 16 icons held, 16 >= 16 rejects the seventeenth. The new node is not in the
        // registry yet, so it does not count itself.
        if (held >= kMaxTraysPerDocument) {
          return (void)resolver.reject(fmt::format("a page may hold at most {} tray icons", kMaxTraysPerDocument));
        }
        // Taken even if a later step fails; serials are not handed out again, so a late click
        // cannot reach a newer icon.
        node->serial = r.next_serial++;
      }
      node->id = id ? *id : fmt::format("tray-{}", node->serial);
      // Follows the block above because `find_by_id` takes the same lock. It covers generated ids
      // too: a page may already have named an icon `tray-3` when serial 3 comes up.
      if (find_by_id(node->id)) return (void)resolver.reject(fmt::format("this page already has a tray icon `{}`", node->id));
      node->state.icon = std::move(icon);
      if (node->menu) node->state.menu = page_menu_entries(*node->menu);
      auto native = runtime_->create_tray_icon(node->serial, owner.webview, node->state);
      if (!native) return (void)resolver.reject(native.error().message);
      // Registered only once the native icon exists, so a failed creation leaves no entry behind.
      node->native = std::move(*native);
      {
        std::lock_guard lock(r.mutex);
        r.nodes[node->serial] = node.get();
      }
      // The table's share keeps the icon in the tray after this callback is gone. The page gets
      // both the resource id, which the setters take, and the id it can search by.
      node->rid = resources_->add(owner, node);
      resolver.resolve(json::array({node->rid, node->id}));
    });
    return true;
  }

  if (command == "get_by_id" || command == "remove_by_id") {
    auto id = arg<std::string>(inv, "id");
    if (!id) return reject(id.error());
    TrayNode* node = find_by_id(*id);
    if (command == "get_by_id") return resolver.resolve(node ? json(node->rid) : json(nullptr)), true;
    // Closing the resource is what removes the icon. An id that is not found is no error: removal
    // still resolves with null.
    if (node) resources_->close(owner, node->rid);
    return resolver.resolve(nullptr), true;
  }

  // The commands from here on change an existing icon, named by its resource id and looked up
  // among the caller's own resources.
  auto rid = arg<ResourceId>(inv, "rid");
  if (!rid) return reject(rid.error());
  auto node = resources_->get<TrayNode>(owner, *rid);
  if (!node) return reject(fmt::format("resource {} is no tray icon of this page", *rid));

  if (command == "set_icon") {
    auto icon = arg<std::optional<json>>(inv, "icon");
    if (!icon) return reject(icon.error());
    // A missing or null icon gives an empty source, which clears the picture.
    auto source = icon_source(*resources_, owner, icon->value_or(json()));
    if (!source) return reject(source.error().message);
    // Found again once the picture is ready: the page may have removed the icon meanwhile, and
    // holding it here would keep it in the tray, and could let it go on the image thread.
    with_icon(std::move(*source), [this, owner, rid = *rid, resolver](std::shared_ptr<const Image> image) {
      auto node = resources_->get<TrayNode>(owner, rid);
      if (!node) return (void)resolver.reject(fmt::format("resource {} is no tray icon of this page", rid));
      node->state.icon = std::move(image);
      show(*node, resolver);
    });
    return true;
  }
  if (command == "set_menu") {
    auto menu_arg = arg<std::optional<json>>(inv, "menu");
    if (!menu_arg) return reject(menu_arg.error());
    auto menu = menu_of(menu_arg->value_or(json()));
    if (!menu) return reject(menu.error().message);
    node->menu = std::move(*menu);
    // An empty optional, not an empty list, is what tells the backend that the icon has no menu.
    node->state.menu = node->menu ? std::optional(page_menu_entries(*node->menu)) : std::nullopt;
    return show(*node, resolver), true;
  }
  if (command == "set_tooltip" || command == "set_title" || command == "set_temp_dir_path") {
    const char* key = command == "set_tooltip" ? "tooltip" : command == "set_title" ? "title" : "path";
    auto value = arg<std::optional<json>>(inv, key);
    if (!value) return reject(value.error());
    // Stays empty if the argument is missing or null, which clears the text.
    std::string text;
    if (*value) {
      auto bounded = command == "set_temp_dir_path" ? bounded_text(**value, "temporary folder", kMaxTrayPathBytes)
                                                    : bounded_text(**value, key);
      if (!bounded) return reject(bounded.error().message);
      text = std::move(*bounded);
    }
    // The folder is not part of the state the backend sees, so the call is answered without an
    // update.
    if (command == "set_temp_dir_path") {
      node->temp_dir_path = std::move(text);
      return resolver.resolve(nullptr), true;
    }
    (command == "set_tooltip" ? node->state.tooltip : node->state.title) = std::move(text);
    return show(*node, resolver), true;
  }
  // Three commands are left here, and the last one is chosen by default. A name added to `served`
  // without its own branch would end up reading `onLeft` and changing the left-click setting.
  const char* key = command == "set_visible" ? "visible" : command == "set_icon_as_template" ? "asTemplate" : "onLeft";
  auto on = arg<bool>(inv, key);
  if (!on) return reject(on.error());
  if (command == "set_icon_as_template") {
    node->icon_as_template = *on;
    return resolver.resolve(nullptr), true;
  }
  (command == "set_visible" ? node->state.visible : node->state.show_menu_on_left_click) = *on;
  return show(*node, resolver), true;
}

}  // namespace fw
