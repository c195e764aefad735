// The menu bar of a window and message dialogs on GTK. The bar sits at the top
// of the window's box, above the area the webviews are laid out in.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desktop/framework/gtk/gtk_backend.hpp"

namespace fw::gtk {
namespace {

// Data of one menu bar item's "activate" handler. It owns a copy of the id, so the MenuEntry list
// may go once the bar is built, but it only points at the runtime, which therefore has to outlive
// the menu items.
struct Pick {
  GtkRuntime* runtime;
  std::string id;
};

// "CmdOrCtrl+Alt+I" -> key and modifiers; Ctrl stands for Cmd on Linux.
bool parse_accelerator(const std::string& text, guint* key, GdkModifierType* mods) {
  *key = 0;
  *mods = static_cast<GdkModifierType>(0);
  // Each turn takes the text between start and the next "+". A part followed by "+" must be a
  // modifier, and the last part is the key. "CmdOrCtrl+Alt+I" sets the control bit, then the Alt
  // bit, and ends with the key "i".
  size_t start = 0;
  // The bound includes the end of the text, so "Ctrl+" gets one more turn with an empty key name,
  // which names no key and makes the parse fail.
  while (start <= text.size()) {
    size_t plus = text.find('+', start);
    // A trailing "+" after a separator is the plus key itself.
    if (plus == start && plus + 1 == text.size()) plus = std::string::npos;
    std::string part = text.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
    std::string lower;
    for (char c : part) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A single character is looked up in lower case, since Shift is carried by the modifiers and
    // not by the key. Longer names such as "F5" go to GDK as written, because its key names are
    // case-sensitive.
    if (plus == std::string::npos) {
      if (part.size() == 1) {
        *key = gdk_unicode_to_keyval(static_cast<guint32>(std::tolower(static_cast<unsigned char>(part[0]))));
      } else {
        *key = gdk_keyval_from_name(part.c_str());
      }
      return *key != 0 && *key != GDK_KEY_VoidSymbol;
    }
    if (lower == "cmdorctrl" || lower == "commandorcontrol" || lower == "ctrl" || lower == "control" ||
        lower == "cmd" || lower == "command") {
      *mods = static_cast<GdkModifierType>(*mods | GDK_CONTROL_MASK);
    } else if (lower == "alt" || lower == "option") {
      *mods = static_cast<GdkModifierType>(*mods | GDK_MOD1_MASK);
    } else if (lower == "shift") {
      *mods = static_cast<GdkModifierType>(*mods | GDK_SHIFT_MASK);
    } else {
      // An unknown modifier rejects the whole accelerator. Dropping just that part would bind a
      // different shortcut from the one asked for.
      return false;
    }
    start = plus + 1;
  }
  return false;
}

// An empty or unparsable accelerator leaves the item without a shortcut and reports nothing; the
// item can still be clicked. A valid one emits the same "activate" signal as a click, so both ways
// run the same handler.
void add_accelerator(GtkWidget* item, GtkAccelGroup* group, const std::string& accelerator) {
  guint key = 0;
  GdkModifierType mods{};
  if (!accelerator.empty() && parse_accelerator(accelerator, &key, &mods)) {
    gtk_widget_add_accelerator(item, "activate", group, key, mods, GTK_ACCEL_VISIBLE);
  }
}

// Clipboard and selection items act on the webview that has the keyboard focus.
void run_editing_command(GtkWidget* toplevel, const char* command) {
  // The focus is read when the item is activated, so one item serves whichever widget is focused
  // at that moment. With no focus, or with a widget that is neither a webview nor editable, the
  // command does nothing.
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(toplevel));
  if (focus && WEBKIT_IS_WEB_VIEW(focus)) {
    webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(focus), command);
  } else if (focus && GTK_IS_EDITABLE(focus)) {
    // A GTK text field does not know WebKit's command names, so each of the four that editing_item
    // can hand out is mapped to the matching call. In the last one, the end position -1 means the
    // end of the text.
    if (std::string(command) == WEBKIT_EDITING_COMMAND_CUT) gtk_editable_cut_clipboard(GTK_EDITABLE(focus));
    if (std::string(command) == WEBKIT_EDITING_COMMAND_COPY) gtk_editable_copy_clipboard(GTK_EDITABLE(focus));
    if (std::string(command) == WEBKIT_EDITING_COMMAND_PASTE) gtk_editable_paste_clipboard(GTK_EDITABLE(focus));
    if (std::string(command) == WEBKIT_EDITING_COMMAND_SELECT_ALL) gtk_editable_select_region(GTK_EDITABLE(focus), 0, -1);
  }
}

// Holds pointers to string literals only. The command pointer therefore stays valid as signal
// handler data after the Editing it came from is gone.
struct Editing {
  const char* command;
  const char* label;
  const char* accelerator;
};

// Gives the defaults for the clipboard and selection items. An empty result tells fill_menu to
// leave the entry out; About never gets here, because fill_menu handles it first.
std::optional<Editing> editing_item(PredefinedItem which) {
  switch (which) {
    case PredefinedItem::Cut: return Editing{WEBKIT_EDITING_COMMAND_CUT, "Cut", "Ctrl+X"};
    case PredefinedItem::Copy: return Editing{WEBKIT_EDITING_COMMAND_COPY, "Copy", "Ctrl+C"};
    case PredefinedItem::Paste: return Editing{WEBKIT_EDITING_COMMAND_PASTE, "Paste", "Ctrl+V"};
    case PredefinedItem::SelectAll: return Editing{WEBKIT_EDITING_COMMAND_SELECT_ALL, "Select All", "Ctrl+A"};
    default: return std::nullopt;
  }
}

// Builds one menu's items; returns false when nothing but separators would show.
void fill_menu(GtkRuntime* runtime, GtkWidget* toplevel, GtkWidget* menu, GtkAccelGroup* group,
               const std::vector<MenuEntry>& entries) {
  // Separators are held back until a real item follows, so none shows at the top, at the end or
  // twice in a row. For separator, Cut, separator, separator, Hide, only Cut is added: the first
  // is skipped, the third entry is held, the fourth is skipped, and Hide makes no item.
  bool last_was_separator = true;  // no separator at the top
  GtkWidget* pending_separator = nullptr;
  for (const auto& entry : entries) {
    GtkWidget* item = nullptr;
    switch (entry.kind) {
      case MenuEntry::Kind::Separator:
        if (!last_was_separator) {
          pending_separator = gtk_separator_menu_item_new();
          last_was_separator = true;
        }
        continue;
      case MenuEntry::Kind::Submenu: {
        item = gtk_menu_item_new_with_label(entry.label.c_str());
        GtkWidget* inner = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(inner), group);
        // Nested menus are filled by the same function with the same accelerator group, so their
        // shortcuts work in the whole window too.
        fill_menu(runtime, toplevel, inner, group, entry.children);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), inner);
        break;
      }
      case MenuEntry::Kind::Item: {
        if (entry.checkable) {
          item = gtk_check_menu_item_new_with_label(entry.label.c_str());
          // Set before the handler is connected: changing the state of a check item emits
          // "activate", which would otherwise report a pick while the menu is still being built.
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked);
        } else {
          item = gtk_menu_item_new_with_label(entry.label.c_str());
        }
        gtk_widget_set_name(item, entry.id.c_str());
        add_accelerator(item, group, entry.accelerator);
        // Owned by the signal connection: the destroy function passed below deletes it when the
        // handler goes, normally together with the item.
        auto* pick = new Pick{runtime, entry.id};
        g_signal_connect_data(
            item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
              auto* p = static_cast<Pick*>(data);
              // The event receiver is looked up at each pick, not when the menu is built. With
              // none set, the pick is dropped.
              if (auto* events = p->runtime->events()) events->on_menu_event(p->id);
            }),
            pick, [](gpointer data, GClosure*) { delete static_cast<Pick*>(data); }, static_cast<GConnectFlags>(0));
        break;
      }
      case MenuEntry::Kind::Predefined: {
        if (entry.predefined == PredefinedItem::About) {
          std::string label = entry.label.empty() ? "About " + entry.about.name : entry.label;
          item = gtk_menu_item_new_with_label(label.c_str());
          // A copy, freed together with the handler, so the dialog can be opened long after the
          // entries passed to fill_menu are gone.
          auto* about = new AboutInfo(entry.about);
          g_object_set_data(G_OBJECT(item), "fw-toplevel", toplevel);
          g_signal_connect_data(
              item, "activate", G_CALLBACK(+[](GtkMenuItem* self, gpointer data) {
                auto* info = static_cast<AboutInfo*>(data);
                auto* parent = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(self), "fw-toplevel"));
                gtk_show_about_dialog(parent ? GTK_WINDOW(parent) : nullptr, "program-name", info->name.c_str(),
                                      "version", info->version.c_str(), "title", ("About " + info->name).c_str(),
                                      nullptr);
              }),
              about, [](gpointer data, GClosure*) { delete static_cast<AboutInfo*>(data); },
              static_cast<GConnectFlags>(0));
        } else if (auto editing = editing_item(entry.predefined)) {
          // A label in the entry replaces the default one, but the accelerator always comes from
          // editing_item; entry.accelerator is not read for these items.
          item = gtk_menu_item_new_with_label(entry.label.empty() ? editing->label : entry.label.c_str());
          add_accelerator(item, group, editing->accelerator);
          g_object_set_data(G_OBJECT(item), "fw-toplevel", toplevel);
          g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* self, gpointer command) {
                             auto* parent = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(self), "fw-toplevel"));
                             if (parent) run_editing_command(parent, static_cast<const char*>(command));
                           }),
                           const_cast<char*>(editing->command));
        } else {
          // Hide, Hide Others and Show All hide and show whole applications, which
          // X11 and Wayland desktops do not offer to a program: no item on Linux.
          continue;
        }
        break;
      }
    }
    // A real item is certain at this point, as the skipped kinds have already left through
    // continue, so the separator held back can go in before it.
    if (pending_separator) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), pending_separator);
      pending_separator = nullptr;
    }
    gtk_widget_set_sensitive(item, entry.enabled);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    last_was_separator = false;
  }
  // Still held here means that no item came after it.
  if (pending_separator) gtk_widget_destroy(pending_separator);
}

// "_Open Link" -> "Open Link"; "__" stands for one underscore.
std::string without_mnemonic(const char* label) {
  // Copies everything but the markers. At "__" it adds one underscore and steps over the second,
  // so "a__b" gives "a_b". A null label gives an empty string.
  std::string out;
  for (const char* c = label ? label : ""; *c; ++c) {
    if (*c == '_') {
      if (c[1] == '_') out += '_', ++c;
      continue;
    }
    out += *c;
  }
  return out;
}

// Gives an empty string for an item without an action. The caller still adds that to its list, so
// such an item keeps its place among the titles.
std::string item_title(WebKitContextMenuItem* item) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkAction* action = webkit_context_menu_item_get_action(item);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (!action) return {};
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  const char* label = gtk_action_get_label(action);
  G_GNUC_END_IGNORE_DEPRECATIONS
  return without_mnemonic(label);
}

// Recognises the item added by on_page_context_menu by its action name, which does not depend on
// the title the hook chose.
bool is_page_menu_item(WebKitContextMenuItem* item) {
  GAction* action = webkit_context_menu_item_get_gaction(item);
  return action && std::strcmp(g_action_get_name(action), kPageMenuActionName) == 0;
}

// WebKit builds a fresh menu for every right click and emits this before showing it.
gboolean on_page_context_menu(WebKitWebView* view, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  // The hook may have been removed while the signal stayed connected; the menu is then left as
  // WebKit built it. Every path returns FALSE, which lets WebKit go on and show the menu.
  auto* hook = static_cast<PageMenuHook*>(g_object_get_data(G_OBJECT(view), "fw-page-menu"));
  if (!hook || !hook->item_title) return FALSE;
  std::vector<std::string> titles;
  GList* items = webkit_context_menu_get_items(menu);
  for (GList* i = items; i; i = i->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(i->data);
    if (is_page_menu_item(item)) return FALSE;  // one copy per menu
    if (!webkit_context_menu_item_is_separator(item)) titles.push_back(item_title(item));
  }
  // The hook sees the titles of the other items, without separators, and decides from them. No
  // title means that no item is added to this menu.
  auto title = hook->item_title(titles);
  if (!title) return FALSE;
  GSimpleAction* action = g_simple_action_new(kPageMenuActionName, nullptr);
  // Tied to the view: a pick that arrives after the view is gone does nothing. The hook is
  // looked up at the pick, so a replaced hook is the one that answers.
  g_signal_connect_object(action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer view) {
                            auto* h = static_cast<PageMenuHook*>(g_object_get_data(G_OBJECT(view), "fw-page-menu"));
                            if (h && h->on_pick) h->on_pick();
                          }),
                          view, static_cast<GConnectFlags>(0));
  if (items) webkit_context_menu_append(menu, webkit_context_menu_item_new_separator());
  webkit_context_menu_append(menu, webkit_context_menu_item_new_from_gaction(G_ACTION(action), title->c_str(), nullptr));
  // The menu item holds its own reference to the action, so the one from g_simple_action_new is
  // released here.
  g_object_unref(action);
  return FALSE;
}

}  // namespace

// Installs, replaces or, with an empty optional, removes the hook of one view. The view owns the
// hook: setting the data again deletes the previous one, and so does the end of the view.
void set_page_menu_hook(GtkWidget* view, std::optional<PageMenuHook> hook) {
  // The signal is connected once per view and stays connected after the hook is removed. Without
  // this mark, each replaced hook would add another handler to the same signal.
  if (!g_object_get_data(G_OBJECT(view), "fw-page-menu-connected")) {
    g_signal_connect(view, "context-menu", G_CALLBACK(on_page_context_menu), nullptr);
    g_object_set_data(G_OBJECT(view), "fw-page-menu-connected", GINT_TO_POINTER(1));
  }
  if (!hook) {
    g_object_set_data(G_OBJECT(view), "fw-page-menu", nullptr);
    return;
  }
  g_object_set_data_full(G_OBJECT(view), "fw-page-menu", new PageMenuHook(std::move(*hook)),
                         [](gpointer h) { delete static_cast<PageMenuHook*>(h); });
}

namespace {
// A page's menu: its own items only (platform items have no meaning there), submenus nested.
bool fill_popup(GtkWidget* root, GtkWidget* menu, const std::vector<MenuEntry>& entries) {
  // Becomes true for an item or a submenu at this level, while separators and platform items do
  // not count. page_menu_new uses it to refuse a menu that has nothing to choose.
  bool any = false;
  for (const auto& entry : entries) {
    GtkWidget* item = nullptr;
    if (entry.kind == MenuEntry::Kind::Separator) {
      item = gtk_separator_menu_item_new();
    } else if (entry.kind == MenuEntry::Kind::Submenu) {
      item = gtk_menu_item_new_with_label(entry.label.c_str());
      gtk_widget_set_sensitive(item, entry.enabled);
      GtkWidget* inner = gtk_menu_new();
      // The same root is passed down, because the pick function is stored once, on the outermost
      // menu, and nested items find it there. The inner result is not used: a submenu counts as an
      // entry whatever it holds.
      fill_popup(root, inner, entry.children);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), inner);
      any = true;
    } else if (entry.kind == MenuEntry::Kind::Item) {
      if (entry.checkable) {
        item = gtk_check_menu_item_new_with_label(entry.label.c_str());
        // Done before "activate" is connected, since setting the state emits that signal and would
        // call the pick function.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked);
      } else {
        item = gtk_menu_item_new_with_label(entry.label.c_str());
      }
      gtk_widget_set_name(item, entry.id.c_str());
      gtk_widget_set_sensitive(item, entry.enabled);
      // The item owns this copy of the id. The root below is a plain pointer without a reference,
      // which works because the item lives inside that menu.
      g_object_set_data_full(G_OBJECT(item), "fw-id", g_strdup(entry.id.c_str()), g_free);
      g_object_set_data(G_OBJECT(item), "fw-menu", root);
      g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* self, gpointer) {
                         auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(self), "fw-id"));
                         auto* m = static_cast<GObject*>(g_object_get_data(G_OBJECT(self), "fw-menu"));
                         auto* p = m ? static_cast<std::function<void(const std::string&)>*>(
                                           g_object_get_data(m, "fw-pick"))
                                     : nullptr;
                         if (id && p && *p) (*p)(id);
                       }),
                       nullptr);
      any = true;
    } else {
      continue;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  return any;
}
}  // namespace

namespace {
// Page menus on screen now, with the tag of what opened them (main thread only).
std::map<GtkWidget*, std::string>& shown_page_menus() {
  static std::map<GtkWidget*, std::string> shown;
  return shown;
}
}  // namespace

// Builds a menu that manages its own life: it destroys itself after closing, so the caller must
// not. Returns null when there is nothing to choose.
GtkWidget* page_menu_new(const std::vector<MenuEntry>& entries, const std::string& owner,
                         std::function<void(const std::string&)> pick) {
  GtkWidget* menu = gtk_menu_new();
  auto* shared_pick = new std::function<void(const std::string&)>(std::move(pick));
  // The menu owns the pick function from here on, so the early return below frees it along with
  // the menu.
  g_object_set_data_full(G_OBJECT(menu), "fw-pick", shared_pick,
                         [](gpointer p) { delete static_cast<std::function<void(const std::string&)>*>(p); });
  if (!fill_popup(menu, menu, entries)) {
    gtk_widget_destroy(menu);
    return nullptr;
  }
  gtk_widget_show_all(menu);
  shown_page_menus()[menu] = owner;
  g_signal_connect(menu, "destroy", G_CALLBACK(+[](GtkWidget* m, gpointer) { shown_page_menus().erase(m); }), nullptr);
  // The menu goes when it closes; a pick is delivered before that.
  g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* m, gpointer) {
                     shown_page_menus().erase(GTK_WIDGET(m));
                     // The destruction waits for the main loop because GTK closes a menu before it
                     // activates the chosen item; destroying it here would lose the pick. The
                     // extra reference keeps the pointer valid if close_popup_menus destroys the
                     // menu first.
                     g_idle_add([](gpointer w) -> gboolean {
                       gtk_widget_destroy(GTK_WIDGET(w));
                       g_object_unref(w);
                       return G_SOURCE_REMOVE;
                     }, g_object_ref(m));
                   }),
                   nullptr);
  return menu;
}

// Returns as soon as the menu is up; the choice arrives later through pick. Success does not mean
// that anything was chosen.
Result<void> popup_menu_at(GtkWidget* area, const std::vector<MenuEntry>& entries, Position at, const std::string& owner,
                           std::function<void(const std::string&)> pick) {
  GdkWindow* gdk_window = gtk_widget_get_window(area);
  if (!gdk_window || !gtk_widget_get_mapped(area)) return fail("the window is not shown");
  GtkWidget* menu = page_menu_new(entries, owner, std::move(pick));
  if (!menu) return fail("the menu has no items");
  gtk_menu_attach_to_widget(GTK_MENU(menu), area, nullptr);
  GtkAllocation alloc;
  gtk_widget_get_allocation(area, &alloc);
  int scale = gtk_widget_get_scale_factor(area);
  // The position is in device pixels relative to the area, while GTK wants logical units in the
  // window, so it is divided by the scale and moved by the area's origin. At scale 2, with the
  // area at (0, 30), the position (300, 100) becomes (150, 80).
  GdkRectangle rect{alloc.x + static_cast<int>(at.x / scale), alloc.y + static_cast<int>(at.y / scale), 1, 1};
  gtk_menu_popup_at_rect(GTK_MENU(menu), gdk_window, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
  return {};
}

// Closes the menus opened under this tag. An empty owner closes nothing, so menus shown without a
// tag are left alone.
void GtkRuntime::close_popup_menus(const std::string& owner) {
  if (!on_main_thread() || owner.empty()) return;
  // Collected first, because deactivating a menu runs the handler that erases it from the map,
  // which must not happen while the map is being walked.
  std::vector<GtkWidget*> closing;
  for (const auto& [menu, tag] : shown_page_menus()) {
    if (tag == owner) closing.push_back(menu);
  }
  // Popping down ends the grab; the menu then goes at once, so no late pick comes from it.
  for (GtkWidget* menu : closing) {
    // Keeps the menu valid through all three calls, whatever their handlers release.
    g_object_ref(menu);
    gtk_menu_shell_deactivate(GTK_MENU_SHELL(menu));
    gtk_menu_popdown(GTK_MENU(menu));
    gtk_widget_destroy(menu);
    g_object_unref(menu);
  }
}

Result<void> GtkRuntime::set_menu_bar(const std::shared_ptr<Window>& window, const MenuBar& bar) {
  if (!on_main_thread()) return fail("not on the main thread");
  GtkWidget* toplevel = native_window(*window);
  GtkWidget* box = native_content(*window);
  if (!toplevel || !box) return fail("the window has no native form");
  // The old bar goes together with its accelerator group; a group left on the window would keep
  // the old shortcuts beside the new ones. The group is taken off before its data entry is
  // replaced below, as that entry holds a reference to it.
  if (auto* old = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(toplevel), "fw-menubar"))) {
    gtk_widget_destroy(old);
    if (auto* old_group = static_cast<GtkAccelGroup*>(g_object_get_data(G_OBJECT(toplevel), "fw-accels"))) {
      gtk_window_remove_accel_group(GTK_WINDOW(toplevel), old_group);
    }
  }
  GtkAccelGroup* group = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(toplevel), group);
  // The window keeps the reference from gtk_accel_group_new under this name, so the next call can
  // find the group. Setting a new group releases the old one.
  g_object_set_data_full(G_OBJECT(toplevel), "fw-accels", group, g_object_unref);
  GtkWidget* menubar = gtk_menu_bar_new();
  gtk_widget_set_name(menubar, "fw-menubar");
  for (const auto& sub : bar.menus) {
    GtkWidget* top = gtk_menu_item_new_with_label(sub.title.c_str());
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), group);
    fill_menu(this, toplevel, menu, group, sub.entries);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(menubar), top);
  }
  gtk_box_pack_start(GTK_BOX(box), menubar, FALSE, FALSE, 0);
  // pack_start puts the bar after the children already in the box, so it is moved to the front to
  // sit above the webviews.
  gtk_box_reorder_child(GTK_BOX(box), menubar, 0);
  gtk_widget_show_all(menubar);
  g_object_set_data(G_OBJECT(toplevel), "fw-menubar", menubar);
  return {};
}

Result<void> GtkRuntime::show_message(const MessageDialog& dialog) {
  if (!on_main_thread()) return fail("not on the main thread");
  GtkMessageType type = dialog.kind == MessageKind::Error     ? GTK_MESSAGE_ERROR
                        : dialog.kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                              : GTK_MESSAGE_INFO;
  // The text goes through "%s" so that a percent sign in the message is shown and not read as a
  // format.
  GtkWidget* box = gtk_message_dialog_new(nullptr, static_cast<GtkDialogFlags>(0), type, GTK_BUTTONS_OK, "%s",
                                          dialog.message.c_str());
  gtk_window_set_title(GTK_WINDOW(box), dialog.title.c_str());
  // Shown without waiting: the dialog closes itself when answered.
  g_signal_connect(box, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(box);
  return {};
}

Result<void> GtkRuntime::set_clipboard_text(const std::string& text) {
  if (!on_main_thread()) return fail("not on the main thread");
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!clipboard) return fail("the clipboard is not available");
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  // Kept by the clipboard manager, where one runs, after the application exits.
  gtk_clipboard_store(clipboard);
  return {};
}

Result<void> GtkRuntime::set_clipboard_image(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba) {
  if (!on_main_thread()) return fail("not on the main thread");
  // The width limit keeps the row length in bytes within an int: 536870911 * 4 is 2147483644, just
  // below the maximum. The size must match exactly, with four bytes per pixel and no padding, so a
  // 2 by 3 image needs 24 bytes.
  if (width == 0 || height == 0 || width > static_cast<uint32_t>(G_MAXINT / 4) ||
      rgba.size() != static_cast<size_t>(width) * height * 4) {
    return fail("the image has no pixels or the wrong number of them");
  }
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!clipboard) return fail("the clipboard is not available");
  // Copies the pixels, so the caller's vector may go afterwards. The pixbuf then holds its own
  // reference to the copy, and the clipboard one to the pixbuf, which is why both are released
  // here.
  GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(width),
                                                static_cast<int>(height), static_cast<int>(width * 4));
  g_bytes_unref(bytes);
  if (!pixbuf) return fail("the image could not be prepared for the clipboard");
  // GTK offers it to other applications in every format its pixbuf savers know (PNG first).
  gtk_clipboard_set_image(clipboard, pixbuf);
  g_object_unref(pixbuf);
  gtk_clipboard_store(clipboard);
  return {};
}

Result<void> GtkRuntime::open_url(const std::string& url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    // The text is copied before the error that owns it is freed.
    std::string message = error ? error->message : "no application opens this URL";
    if (error) g_error_free(error);
    return fail(message);
  }
  return {};
}

}  // namespace fw::gtk
