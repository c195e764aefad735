// Menus a page builds and shows: popped up, as its window's menu bar or as the application's.
// Every menu and item belongs to the document that made it, as other page resources do, and a
// pick of one of its items reaches that document alone (the "menu-event" event with the item's
// id), never the application's own menu handlers: the backend only ever sees ids of our making.
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "desktop/framework/core/app.hpp"
#include "desktop/framework/core/image_resource.hpp"

namespace fw {

using nlohmann::json;

// What a page can make. Menu and Submenu hold items; a Menu stands only at the top, and only its
// Submenu items become the columns of a menu bar.
enum class MenuKind : uint8_t { Menu, Submenu, MenuItem, Check, Icon, Predefined };

namespace {

// What one document may hold: a page cannot make the process build menus without end.
constexpr size_t kMaxMenuNodesPerDocument = 1000;
constexpr size_t kMaxMenuTextBytes = 1024;
// Counts both the menu at the top and the item at the bottom. height_of and entry_of call
// themselves for each level, so this also bounds their recursion.
constexpr size_t kMaxMenuDepth = 8;
constexpr std::string_view kPageMenuIdPrefix = "fw-page-menu:";

struct KindName {
  MenuKind kind;
  std::string_view name;
};
constexpr KindName kKindNames[] = {{MenuKind::Menu, "Menu"},   {MenuKind::Submenu, "Submenu"},
                                   {MenuKind::MenuItem, "MenuItem"}, {MenuKind::Check, "Check"},
                                   {MenuKind::Icon, "Icon"},   {MenuKind::Predefined, "Predefined"}};

std::string_view kind_name(MenuKind kind) {
  for (const auto& k : kKindNames) {
    if (k.kind == kind) return k.name;
  }
  // Not reached while kKindNames lists each MenuKind; a new kind needs its row there, or it would
  // be reported to pages under this name.
  return "MenuItem";
}
std::optional<MenuKind> kind_from(std::string_view name) {
  for (const auto& k : kKindNames) {
    if (k.name == name) return k.kind;
  }
  return std::nullopt;
}

}  // namespace

// One menu or item of a page. The resource table, the items list of the menu it sits in and
// page_window_menus_ share ownership, while parent and the registry hold plain pointers that the
// destructor clears.
struct MenuNode final : Resource {
  MenuKind kind = MenuKind::MenuItem;
  ResourceOwner owner;
  ResourceId rid = 0;
  // Handed out by counting up, so it names one node in the process, unlike id, which the page
  // picks and may repeat.
  uint64_t serial = 0;
  std::string id;
  std::string text;
  std::string accelerator;
  bool enabled = true;
  bool checked = false;
  std::optional<PredefinedItem> predefined;  // Predefined: none is a separator
  std::shared_ptr<Image> icon;
  std::vector<std::shared_ptr<MenuNode>> items;
  MenuNode* parent = nullptr;  // main thread only; an item sits in one menu at a time

  ~MenuNode() override;
  bool is_container() const { return kind == MenuKind::Menu || kind == MenuKind::Submenu; }
};

namespace {

// Every live node by serial, so a pick finds its item and owner; and how many nodes each
// document holds. Nodes may be released on any thread (the resource table drops them).
struct MenuRegistry {
  // Guards the other members. The destructor of a node takes it too, so a node found in nodes
  // cannot go away while it is held.
  std::mutex mutex;
  uint64_t next_serial = 1;
  std::map<uint64_t, MenuNode*> nodes;
  std::map<std::pair<std::string, uint64_t>, size_t> per_document;
};
MenuRegistry& registry() {
  static MenuRegistry r;
  return r;
}

}  // namespace

MenuNode::~MenuNode() {
  // Frees the items for use in another menu: an item may outlive its menu through the resource
  // table, and attach refuses one that still has a parent.
  for (auto& item : items) {
    if (item->parent == this) item->parent = nullptr;
  }
  auto& r = registry();
  // The lock ends with this body, before the items member is destroyed. That matters because
  // dropping the last reference to an item runs this destructor again, and the mutex is not
  // recursive.
  std::lock_guard lock(r.mutex);
  r.nodes.erase(serial);
  auto key = std::make_pair(owner.webview, owner.document);
  // The entry goes with the document's last node, so the map does not grow with each page load.
  if (auto it = r.per_document.find(key); it != r.per_document.end() && --it->second == 0) r.per_document.erase(it);
}

namespace {

Result<std::shared_ptr<MenuNode>> new_node(const ResourceOwner& owner, MenuKind kind) {
  // Made before the lock is taken and so destroyed after it is released: on the refusal below, the
  // node's destructor locks the same mutex.
  auto node = std::make_shared<MenuNode>();
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto& count = r.per_document[{owner.webview, owner.document}];
  if (count >= kMaxMenuNodesPerDocument) {
    if (count == 0) r.per_document.erase({owner.webview, owner.document});
    return fail(fmt::format("a page may hold at most {} menus and menu items", kMaxMenuNodesPerDocument));
  }
  // Raised here and lowered in the node's destructor, so the count follows the nodes' lives and
  // not the page's resource ids: a node whose resource was closed but which still sits in a menu
  // counts.
  ++count;
  node->kind = kind;
  node->owner = owner;
  node->serial = r.next_serial++;
  r.nodes[node->serial] = node.get();
  return node;
}

Result<std::string> bounded_text(const json& v, std::string_view what) {
  if (!v.is_string()) return fail(fmt::format("the menu {} must be text", what));
  auto text = v.get<std::string>();
  if (text.size() > kMaxMenuTextBytes) return fail(fmt::format("the menu {} is longer than {} bytes", what, kMaxMenuTextBytes));
  return text;
}

// Takes "Copy" as well as an object with one member such as {"About": null}, of which just the key
// is read. Success with an empty optional means a separator; an unknown name is an error, cut to
// 64 bytes for the message.
Result<std::optional<PredefinedItem>> predefined_from(const json& item) {
  std::string name;
  if (item.is_string()) {
    name = item.get<std::string>();
  } else if (item.is_object() && item.size() == 1) {
    name = item.begin().key();
  } else {
    return fail("a predefined menu item needs its `item`");
  }
  static const std::map<std::string_view, std::optional<PredefinedItem>> known = {
      {"Separator", std::nullopt},
      {"About", PredefinedItem::About},
      {"Hide", PredefinedItem::Hide},
      {"HideOthers", PredefinedItem::HideOthers},
      {"ShowAll", PredefinedItem::ShowAll},
      {"Cut", PredefinedItem::Cut},
      {"Copy", PredefinedItem::Copy},
      {"Paste", PredefinedItem::Paste},
      {"SelectAll", PredefinedItem::SelectAll},
  };
  if (auto it = known.find(name); it != known.end()) return it->second;
  return fail(fmt::format("the predefined menu item `{}` is {}", name.substr(0, 64), kNotSupportedHere));
}

std::string predefined_label(const MenuNode& node, const AppContext& context) {
  // A text the page gave wins over the built-in label; a separator has no label of its own, and
  // its text is returned as it is.
  if (!node.text.empty() || !node.predefined) return node.text;
  switch (*node.predefined) {
    case PredefinedItem::About: return "About " + context.package_info.name;
    case PredefinedItem::Hide: return "Hide";
    case PredefinedItem::HideOthers: return "Hide Others";
    case PredefinedItem::ShowAll: return "Show All";
    case PredefinedItem::Cut: return "Cut";
    case PredefinedItem::Copy: return "Copy";
    case PredefinedItem::Paste: return "Paste";
    case PredefinedItem::SelectAll: return "Select All";
  }
  return {};
}

// Counts the node itself, so a menu without a parent has depth 1.
size_t depth_of(const MenuNode* node) {
  size_t d = 0;
  for (; node; node = node->parent) ++d;
  return d;
}
size_t height_of(const MenuNode& node) {
  size_t h = 0;
  for (const auto& item : node.items) h = std::max(h, height_of(*item));
  return h + 1;
}

// Puts `item` into `menu` at `position` (the end when none).
Result<void> attach(MenuNode& menu, const std::shared_ptr<MenuNode>& item, std::optional<size_t> position) {
  if (!menu.is_container()) return fail("only menus and submenus hold items");
  if (item->kind == MenuKind::Menu) return fail("a menu cannot be an item of another menu");
  if (item->parent) return fail(fmt::format("the menu item `{}` is already in a menu", item->id));
  // Walks from the menu up to its root. Without this a submenu could be put below itself, and the
  // walks over parents and items would not end.
  for (const MenuNode* up = &menu; up; up = up->parent) {
    if (up == item.get()) return fail("a submenu cannot hold itself");
  }
  // A menu at depth 7 takes a plain item (7 + 1 = 8) but not a submenu that holds one (7 + 2 = 9).
  // The whole subtree counts because a submenu may be filled before it is attached.
  if (depth_of(&menu) + height_of(*item) > kMaxMenuDepth) {
    return fail(fmt::format("menus nest at most {} deep", kMaxMenuDepth));
  }
  // A position past the end means the end: 10 in a menu of 3 items inserts at 3.
  size_t at = position ? std::min(*position, menu.items.size()) : menu.items.size();
  menu.items.insert(menu.items.begin() + static_cast<std::ptrdiff_t>(at), item);
  // Goes together with the insertion; code that takes an item out must reset it, or the item could
  // not be put in a menu again.
  item->parent = &menu;
  return {};
}

// The form in which pages are told of a node: [rid, id, kind], for example [7, "menu-3", "Check"].
json reference(const MenuNode& node) { return json::array({node.rid, node.id, kind_name(node.kind)}); }

// Builds a copy of the tree as plain data for the backend, so a later change to a node shows only
// once the entries are built and handed over again.
MenuEntry entry_of(const MenuNode& node, const AppContext& context) {
  MenuEntry e;
  switch (node.kind) {
    case MenuKind::Menu:
    case MenuKind::Submenu:
      e.kind = MenuEntry::Kind::Submenu;
      e.label = node.text;
      for (const auto& item : node.items) e.children.push_back(entry_of(*item, context));
      break;
    case MenuKind::Predefined:
      if (!node.predefined) return MenuEntry::separator();
      e = MenuEntry::standard(*node.predefined, predefined_label(node, context));
      e.about = AboutInfo{context.package_info.name, context.package_info.version.to_string()};
      break;
    case MenuKind::Check:
      e.checkable = true;
      e.checked = node.checked;
      [[fallthrough]];
    case MenuKind::MenuItem:
    case MenuKind::Icon:
      // Serial 42 gives "fw-page-menu:42", which page_menu_pick turns back into the node. The
      // page's own id would not do, since two items may share it.
      e.id = fmt::format("{}{}", kPageMenuIdPrefix, node.serial);
      e.label = node.text;
      e.accelerator = node.accelerator;
      break;
  }
  e.enabled = node.enabled;
  return e;
}

// A menu bar holds submenus; items placed straight on a page's bar have no place on a GTK one.
MenuBar bar_of(const MenuNode& menu, const AppContext& context) {
  MenuBar bar;
  for (const auto& item : menu.items) {
    if (item->kind != MenuKind::Submenu) continue;
    Submenu sub;
    sub.title = item->text;
    for (const auto& inner : item->items) sub.entries.push_back(entry_of(*inner, context));
    bar.menus.push_back(std::move(sub));
  }
  return bar;
}

}  // namespace

// True says that the id carried the prefix of page items, even when the number does not parse or
// the item has gone since; false leaves the pick to the caller.
bool App::page_menu_pick(const std::string& backend_id) {
  if (!backend_id.starts_with(kPageMenuIdPrefix)) return false;
  uint64_t serial = 0;
  try {
    serial = std::stoull(backend_id.substr(kPageMenuIdPrefix.size()));
  } catch (...) {
    return true;
  }
  ResourceOwner owner;
  std::string id;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.nodes.find(serial);
    if (it == r.nodes.end()) return true;
    // Used only while the lock is held; owner and id are copied so that the delivery runs without
    // it.
    MenuNode& node = *it->second;
    // GTK flips a check item's mark on its own; the model follows it.
    if (node.kind == MenuKind::Check) node.checked = !node.checked;
    owner = node.owner;
    id = node.id;
  }
  // Addressed to the document that made the menu: a later page in the webview gets nothing.
  if (auto webview = get_webview(owner.webview)) webview->deliver_event(std::string(kMenuEventName), json(id).dump(), owner.document);
  return true;
}

std::shared_ptr<MenuNode> App::page_menu(const ResourceOwner& owner, ResourceId rid) const {
  auto node = resources_->get<MenuNode>(owner, rid);
  return node && node->is_container() ? node : nullptr;
}

std::vector<MenuEntry> App::page_menu_entries(const MenuNode& menu) const {
  std::vector<MenuEntry> entries;
  for (const auto& item : menu.items) entries.push_back(entry_of(*item, context_));
  return entries;
}

// Takes back what the documents of one webview have shown. Windows are matched by the menu's owner
// and not by their label, since set_as_app_menu puts one page's menu on other windows too.
void App::drop_page_menus(const std::string& webview_label) {
  // A pop-up the page opened would otherwise stay open, holding the pointer, after the page went.
  runtime_->close_popup_menus(webview_label);
  drop_page_trays(webview_label);
  std::vector<std::string> windows;
  for (auto it = page_window_menus_.begin(); it != page_window_menus_.end();) {
    if (it->second->owner.webview == webview_label) {
      windows.push_back(it->first);
      it = page_window_menus_.erase(it);
    } else {
      ++it;
    }
  }
  // The windows go back to the application's bar, or to an empty one when it has none; a window
  // that no longer exists is passed over.
  auto bar = app_menu().value_or(MenuBar{});
  for (const auto& label : windows) {
    if (auto window = get_window(label)) (void)runtime_->set_menu_bar(window, bar);
  }
}

// Called once a menu or item was changed. It rebuilds each bar that came from a page, whether or
// not it holds the changed node, as a node does not know in which windows it is shown. A failed
// update is not reported.
void App::refresh_page_menus() {
  for (const auto& [label, menu] : page_window_menus_) {
    if (auto window = get_window(label)) (void)runtime_->set_menu_bar(window, bar_of(*menu, context_));
  }
  refresh_page_trays();
}

// Answers one menu command of a page. False means the command is not served here and inv is
// untouched; true means the resolver is answered, here or later on the main thread. "new" and
// "create_default" make nodes, the other commands work on the node given as "rid".
bool App::menu_command(Invocation& inv, std::string_view command) {
  if (command == "set_as_help_menu_for_nsapp" || command == "set_as_windows_menu_for_nsapp") return false;
  static const std::set<std::string_view> served = {
      "append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
      "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_window_menu", "set_checked",
      "set_enabled", "set_icon", "set_text", "text"};
  if (!served.contains(command)) return false;
  if (!on_main_thread()) {
    // Menus are native widgets: built and changed on the main thread only.
    auto moved = std::make_shared<Invocation>(std::move(inv));
    std::string name(command);
    // moved is shared between the posted call and this one, so that the resolver can still be
    // rejected when posting fails. The posted call comes back through this function, now on the
    // main thread.
    if (auto r = run_on_main([this, moved, name] { menu_command(*moved, name); }); !r) {
      moved->resolver.reject(r.error().message);
    }
    return true;
  }
  const ResourceOwner owner = resource_owner(inv);
  auto reject = [&](const std::string& text) { return inv.resolver.reject(text), true; };
  std::vector<std::shared_ptr<MenuNode>> made;  // this call's new nodes, for their resource ids

  auto register_node = [&](const std::shared_ptr<MenuNode>& node) {
    node->rid = resources_->add(owner, node);
    made.push_back(node);
  };
  // Undoes a failed call's new nodes, so a refused call leaves nothing behind.
  auto discard_made = [&] {
    // Drops the table's reference; the nodes go when made does at the end of the call, and their
    // destructor frees items that existed before and had been put into them.
    for (auto& node : made) resources_->close(owner, node->rid);
  };

  auto find = [&](const json& rid_value) -> Result<std::shared_ptr<MenuNode>> {
    auto rid = ArgReader<ResourceId>::read(rid_value);
    if (!rid) return fail(rid.error());
    auto node = resources_->get<MenuNode>(owner, *rid);
    if (!node) return fail(fmt::format("resource {} is no menu or menu item of this page", *rid));
    return node;
  };

  // Declared ahead and filled further down because item_from and make call each other for nested
  // items.
  std::function<Result<std::shared_ptr<MenuNode>>(MenuKind, const json&)> make;
  // An item given as [rid, kind] (one the page made) or as the options of a new one.
  auto item_from = [&](const json& v) -> Result<std::shared_ptr<MenuNode>> {
    // Only the rid of the pair is used; the kind comes from the node itself.
    if (v.is_array() && v.size() == 2) return find(v[0]);
    if (!v.is_object()) return fail("a menu item is given as [rid, kind] or as its options");
    // The first match decides, so options with both "items" and "checked" make a submenu.
    MenuKind kind = v.contains("items")     ? MenuKind::Submenu
                    : v.contains("item")    ? MenuKind::Predefined
                    : v.contains("checked") ? MenuKind::Check
                    : v.contains("icon")    ? MenuKind::Icon
                                            : MenuKind::MenuItem;
    return make(kind, v);
  };
  auto add_items = [&](MenuNode& menu, const json& items, std::optional<size_t> position) -> Result<void> {
    if (!items.is_array()) return fail("the menu items must be a list");
    for (const auto& v : items) {
      auto item = item_from(v);
      if (!item) return std::unexpected(item.error());
      // Stops at the first failure and leaves the earlier items attached; undoing them is the
      // caller's part.
      if (auto r = attach(menu, *item, position); !r) return r;
      // Keeps the given order: prepending [A, B] to [C] puts A at 0 and B at 1, for A, B, C.
      if (position) ++*position;
    }
    return {};
  };
  auto set_icon = [&](MenuNode& node, const json& v) -> Result<void> {
    if (v.is_null()) {
      node.icon.reset();
      return {};
    }
    auto rid = ArgReader<ResourceId>::read(v);
    if (!rid) return fail("the menu icon is given as the resource id of an image");
    auto image = resources_->get<Image>(owner, *rid);
    if (!image) return fail(fmt::format("resource {} is no image of this page", *rid));
    node.icon = std::move(image);
    return {};
  };
  make = [&](MenuKind kind, const json& options) -> Result<std::shared_ptr<MenuNode>> {
    if (!options.is_null() && !options.is_object()) return fail("the menu options must be an object");
    // The node is counted before nested items are read, so the limit per document also ends the
    // recursion on deeply nested options.
    auto node = new_node(owner, kind);
    if (!node) return node;
    MenuNode& n = **node;
    // Registered before the options are read, so that each failure below is covered by
    // discard_made.
    register_node(*node);
    auto opt = [&](const char* key) -> const json* {
      if (!options.is_object()) return nullptr;
      auto it = options.find(key);
      // A member that is null counts as not given.
      return it == options.end() || it->is_null() ? nullptr : &*it;
    };
    if (auto* v = opt("id")) {
      auto id = bounded_text(*v, "id");
      if (!id) return std::unexpected(id.error());
      n.id = *id;
    } else {
      n.id = fmt::format("menu-{}", n.serial);
    }
    if (auto* v = opt("text")) {
      auto text = bounded_text(*v, "text");
      if (!text) return std::unexpected(text.error());
      n.text = *text;
    }
    if (auto* v = opt("accelerator")) {
      auto text = bounded_text(*v, "accelerator");
      if (!text) return std::unexpected(text.error());
      n.accelerator = *text;
    }
    if (auto* v = opt("enabled")) {
      if (!v->is_boolean()) return fail("`enabled` must be true or false");
      n.enabled = v->get<bool>();
    }
    if (kind == MenuKind::Check) {
      if (auto* v = opt("checked")) {
        if (!v->is_boolean()) return fail("`checked` must be true or false");
        n.checked = v->get<bool>();
      }
    }
    if (kind == MenuKind::Icon) {
      if (auto* v = opt("icon")) {
        if (auto r = set_icon(n, *v); !r) return std::unexpected(r.error());
      }
    }
    if (kind == MenuKind::Predefined) {
      const json* item = opt("item");
      auto which = predefined_from(item ? *item : json());
      if (!which) return std::unexpected(which.error());
      n.predefined = *which;
    }
    if (n.is_container()) {
      if (auto* v = opt("items")) {
        if (auto r = add_items(n, *v, std::nullopt); !r) return std::unexpected(r.error());
      }
    }
    return node;
  };

  if (command == "new" || command == "create_default") {
    std::optional<Result<std::shared_ptr<MenuNode>>> result;
    if (command == "new") {
      auto kind_text = arg<std::string>(inv, "kind");
      if (!kind_text) return reject(kind_text.error());
      auto kind = kind_from(*kind_text);
      if (!kind) return reject(fmt::format("unknown menu kind `{}`", kind_text->substr(0, 64)));
      auto options = arg<std::optional<json>>(inv, "options");
      if (!options) return reject(options.error());
      result = make(*kind, options->value_or(json()));
    } else {
      // The platform's usual menu bar, as far as this one has the items: the application's
      // submenu with About, and the editing items.
      json app_menu = {{"text", context_.package_info.name}, {"items", json::array({{{"item", "About"}}})}};
      json edit = {{"text", "Edit"},
                   {"items", json::array({{{"item", "Cut"}}, {{"item", "Copy"}}, {{"item", "Paste"}},
                                          {{"item", "Separator"}}, {{"item", "SelectAll"}}})}};
      result = make(MenuKind::Menu, json{{"items", json::array({app_menu, edit})}});
    }
    if (!*result) {
      discard_made();
      return reject(result->error().message);
    }
    return inv.resolver.resolve(json::array({(**result)->rid, (**result)->id})), true;
  }

  auto rid = arg<json>(inv, "rid");
  if (!rid) return reject(rid.error());
  auto target = find(*rid);
  if (!target) return reject(target.error().message);
  MenuNode& node = **target;
  // An unknown kind name gives an empty optional, which differs from node.kind and is refused as
  // well.
  if (auto kind = arg<std::optional<std::string>>(inv, "kind"); kind && *kind && kind_from(**kind) != node.kind) {
    return reject(fmt::format("resource {} is no {}", node.rid, (*kind)->substr(0, 64)));
  }

  if (command == "append" || command == "prepend" || command == "insert") {
    if (!node.is_container()) return reject("only menus and submenus hold items");
    // One item comes as options or as [rid, kind]; an array of two is taken for such a pair when
    // its first element is a number, so [5, "Check"] is one item and [[5, "Check"]] a list.
    auto items = arg<json>(inv, "items");
    if (!items) return reject(items.error());
    std::optional<size_t> position;
    if (command == "prepend") position = 0;
    if (command == "insert") {
      auto at = arg<uint32_t>(inv, "position");
      if (!at) return reject(at.error());
      position = *at;
    }
    // A single item stands for a list of one.
    json list = items->is_array() && !(items->size() == 2 && (*items)[0].is_number()) ? *items : json::array({*items});
    std::vector<std::shared_ptr<MenuNode>> before = node.items;
    if (auto r = add_items(node, list, position); !r) {
      // Newly attached items lose their parent again, which matters for those the page had made
      // earlier: they live on and must stay free for another menu.
      for (auto& item : node.items) {
        if (std::find(before.begin(), before.end(), item) == before.end()) item->parent = nullptr;
      }
      node.items = std::move(before);
      discard_made();
      return reject(r.error().message);
    }
    refresh_page_menus();
    return inv.resolver.resolve(nullptr), true;
  }
  if (command == "remove" || command == "remove_at") {
    if (!node.is_container()) return reject("only menus and submenus hold items");
    std::optional<size_t> index;
    if (command == "remove_at") {
      auto at = arg<uint32_t>(inv, "position");
      if (!at) return reject(at.error());
      // A position past the end leaves index empty, and the call resolves with null and changes
      // nothing.
      if (*at < node.items.size()) index = *at;
    } else {
      auto item = arg<json>(inv, "item");
      if (!item) return reject(item.error());
      if (!item->is_array() || item->size() != 2) return reject("the item to remove is given as [rid, kind]");
      auto which = find((*item)[0]);
      if (!which) return reject(which.error().message);
      auto it = std::find(node.items.begin(), node.items.end(), *which);
      if (it == node.items.end()) return reject(fmt::format("the menu item `{}` is not in this menu", (*which)->id));
      index = static_cast<size_t>(it - node.items.begin());
    }
    if (!index) return inv.resolver.resolve(nullptr), true;
    // Holds the node past the erase, which drops the menu's reference to it, for the answer below.
    auto removed = node.items[*index];
    node.items.erase(node.items.begin() + static_cast<std::ptrdiff_t>(*index));
    removed->parent = nullptr;
    refresh_page_menus();
    return inv.resolver.resolve(command == "remove_at" ? reference(*removed) : json(nullptr)), true;
  }
  if (command == "items") {
    if (!node.is_container()) return reject("only menus and submenus hold items");
    json out = json::array();
    for (const auto& item : node.items) out.push_back(reference(*item));
    return inv.resolver.resolve(out), true;
  }
  if (command == "get") {
    if (!node.is_container()) return reject("only menus and submenus hold items");
    auto id = arg<std::string>(inv, "id");
    if (!id) return reject(id.error());
    for (const auto& item : node.items) {
      if (item->id == *id) return inv.resolver.resolve(reference(*item)), true;
    }
    return inv.resolver.resolve(nullptr), true;
  }
  if (command == "popup" || command == "set_as_window_menu" || command == "set_as_app_menu") {
    if (command != "popup" && node.kind != MenuKind::Menu) return reject("only a menu can be a menu bar");
    if (!node.is_container()) return reject("only menus and submenus pop up");
    std::vector<std::string> labels;
    if (command == "set_as_app_menu") {
      // Labels are copied under the lock, and the windows are then worked on without it.
      std::lock_guard lock(mutex_);
      for (const auto& [label, window] : windows_) labels.push_back(label);
    } else {
      auto window = arg<std::optional<std::string>>(inv, "window");
      if (!window) return reject(window.error());
      // A page shows its menus in its own window only.
      if (*window && **window != inv.webview.window_label) return reject("a page's menu shows only in its own window");
      labels.push_back(inv.webview.window_label);
    }
    if (command == "popup") {
      auto window = get_window(inv.webview.window_label);
      if (!window) return reject(fmt::format("window `{}` not found", inv.webview.window_label));
      auto at = arg<std::optional<json>>(inv, "at");
      if (!at) return reject(at.error());
      Position where;
      if (*at) {
        // {"Logical": {"x", "y"}} or {"Physical": {...}}: where in the window, as pages give it.
        const json& a = **at;
        const json* point = &a;
        // Applies to Logical alone: with a scale factor of 2, {"x": 10, "y": 20} becomes 20, 40.
        // Physical and a bare {"x", "y"} are taken as they are, as is Logical if the factor cannot
        // be had.
        double scale = 1.0;
        if (a.is_object() && a.size() == 1 && (a.contains("Logical") || a.contains("Physical"))) {
          point = &a.begin().value();
          if (a.contains("Logical")) scale = window->scale_factor().value_or(1.0);
        }
        if (!point->is_object() || !point->contains("x") || !point->contains("y") || !(*point)["x"].is_number() ||
            !(*point)["y"].is_number()) {
          return reject("`at` is a position with `x` and `y`");
        }
        where = {(*point)["x"].get<double>() * scale, (*point)["y"].get<double>() * scale};
      } else {
        // Where the pointer is, when it is over the window.
        auto cursor = runtime_->cursor_position();
        auto origin = window->inner_position();
        // Screen position less the window's inner origin: pointer at 500, 300 and window at 400,
        // 250 give 100, 50. If either is unknown, where keeps its default.
        if (cursor && origin) where = {static_cast<double>(cursor->x - origin->x), static_cast<double>(cursor->y - origin->y)};
      }
      if (auto r = window->popup_menu(page_menu_entries(node), where, inv.webview.label); !r) {
        return reject(r.error().message);
      }
      return inv.resolver.resolve(nullptr), true;
    }
    // The menu that the same document set before on its own window, or null; a rid of another
    // document would mean nothing to the caller.
    json previous = nullptr;
    if (auto it = page_window_menus_.find(inv.webview.window_label);
        it != page_window_menus_.end() && it->second->owner == owner) {
      previous = reference(*it->second);
    }
    // Built once for all windows; page_window_menus_ then keeps the node so that
    // refresh_page_menus can build the bar anew after a change.
    auto bar = bar_of(node, context_);
    for (const auto& label : labels) {
      auto window = get_window(label);
      if (!window) return reject(fmt::format("window `{}` not found", label));
      if (auto r = runtime_->set_menu_bar(window, bar); !r) return reject(r.error().message);
      page_window_menus_[label] = *target;
    }
    return inv.resolver.resolve(previous), true;
  }

  // One item's own state.
  if (command == "text") {
    return inv.resolver.resolve(node.kind == MenuKind::Predefined ? predefined_label(node, context_) : node.text), true;
  }
  if (command == "is_enabled") return inv.resolver.resolve(node.enabled), true;
  if (command == "is_checked") {
    if (node.kind != MenuKind::Check) return reject("only check items are checked");
    return inv.resolver.resolve(node.checked), true;
  }
  if (command == "set_text" || command == "set_accelerator") {
    auto value = arg<std::optional<json>>(inv, command == "set_text" ? "text" : "accelerator");
    if (!value) return reject(value.error());
    // An absent or null value clears the field; a predefined item without text shows its built-in
    // label again.
    auto text = *value ? bounded_text(**value, command == "set_text" ? "text" : "accelerator") : Result<std::string>();
    if (!text) return reject(text.error().message);
    (command == "set_text" ? node.text : node.accelerator) = *text;
  } else if (command == "set_enabled") {
    auto enabled = arg<bool>(inv, "enabled");
    if (!enabled) return reject(enabled.error());
    node.enabled = *enabled;
  } else if (command == "set_checked") {
    if (node.kind != MenuKind::Check) return reject("only check items are checked");
    auto checked = arg<bool>(inv, "checked");
    if (!checked) return reject(checked.error());
    node.checked = *checked;
  } else if (command == "set_icon") {
    if (node.kind != MenuKind::Icon) return reject("only icon items have an icon");
    auto icon = arg<std::optional<json>>(inv, "icon");
    if (!icon) return reject(icon.error());
    if (auto r = set_icon(node, icon->value_or(json())); !r) return reject(r.error().message);
  } else {
    return false;
  }
  refresh_page_menus();
  return inv.resolver.resolve(nullptr), true;
}

}  // namespace fw
