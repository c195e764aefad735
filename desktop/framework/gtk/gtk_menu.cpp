// The menu bar of a window and message dialogs on GTK. The bar sits at the top
// of the window's box, above the area the webviews are laid out in.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cctype>
#include <string>

#include "desktop/framework/gtk/gtk_backend.hpp"

namespace fw::gtk {
namespace {

struct Pick {
  GtkRuntime* runtime;
  std::string id;
};

// "CmdOrCtrl+Alt+I" -> key and modifiers; Ctrl stands for Cmd on Linux.
bool parse_accelerator(const std::string& text, guint* key, GdkModifierType* mods) {
  *key = 0;
  *mods = static_cast<GdkModifierType>(0);
  size_t start = 0;
  while (start <= text.size()) {
    size_t plus = text.find('+', start);
    // A trailing "+" after a separator is the plus key itself.
    if (plus == start && plus + 1 == text.size()) plus = std::string::npos;
    std::string part = text.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
    std::string lower;
    for (char c : part) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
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
      return false;
    }
    start = plus + 1;
  }
  return false;
}

void add_accelerator(GtkWidget* item, GtkAccelGroup* group, const std::string& accelerator) {
  guint key = 0;
  GdkModifierType mods{};
  if (!accelerator.empty() && parse_accelerator(accelerator, &key, &mods)) {
    gtk_widget_add_accelerator(item, "activate", group, key, mods, GTK_ACCEL_VISIBLE);
  }
}

// Clipboard and selection items act on the webview that has the keyboard focus.
void run_editing_command(GtkWidget* toplevel, const char* command) {
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(toplevel));
  if (focus && WEBKIT_IS_WEB_VIEW(focus)) {
    webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(focus), command);
  } else if (focus && GTK_IS_EDITABLE(focus)) {
    if (std::string(command) == WEBKIT_EDITING_COMMAND_CUT) gtk_editable_cut_clipboard(GTK_EDITABLE(focus));
    if (std::string(command) == WEBKIT_EDITING_COMMAND_COPY) gtk_editable_copy_clipboard(GTK_EDITABLE(focus));
    if (std::string(command) == WEBKIT_EDITING_COMMAND_PASTE) gtk_editable_paste_clipboard(GTK_EDITABLE(focus));
    if (std::string(command) == WEBKIT_EDITING_COMMAND_SELECT_ALL) gtk_editable_select_region(GTK_EDITABLE(focus), 0, -1);
  }
}

struct Editing {
  const char* command;
  const char* label;
  const char* accelerator;
};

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
void fill_menu(GtkRuntime* runtime, GtkWidget* toplevel, GtkWidget* menu, GtkAccelGroup* group, const Submenu& sub) {
  bool last_was_separator = true;  // no separator at the top
  GtkWidget* pending_separator = nullptr;
  for (const auto& entry : sub.entries) {
    GtkWidget* item = nullptr;
    switch (entry.kind) {
      case MenuEntry::Kind::Separator:
        if (!last_was_separator) {
          pending_separator = gtk_separator_menu_item_new();
          last_was_separator = true;
        }
        continue;
      case MenuEntry::Kind::Item: {
        item = gtk_menu_item_new_with_label(entry.label.c_str());
        gtk_widget_set_name(item, entry.id.c_str());
        add_accelerator(item, group, entry.accelerator);
        auto* pick = new Pick{runtime, entry.id};
        g_signal_connect_data(
            item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
              auto* p = static_cast<Pick*>(data);
              if (auto* events = p->runtime->events()) events->on_menu_event(p->id);
            }),
            pick, [](gpointer data, GClosure*) { delete static_cast<Pick*>(data); }, static_cast<GConnectFlags>(0));
        break;
      }
      case MenuEntry::Kind::Predefined: {
        if (entry.predefined == PredefinedItem::About) {
          std::string label = entry.label.empty() ? "About " + entry.about.name : entry.label;
          item = gtk_menu_item_new_with_label(label.c_str());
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
    if (pending_separator) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), pending_separator);
      pending_separator = nullptr;
    }
    gtk_widget_set_sensitive(item, entry.enabled);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    last_was_separator = false;
  }
  if (pending_separator) gtk_widget_destroy(pending_separator);
}

}  // namespace

Result<void> GtkRuntime::set_menu_bar(const std::shared_ptr<Window>& window, const MenuBar& bar) {
  if (!on_main_thread()) return fail("not on the main thread");
  GtkWidget* toplevel = native_window(*window);
  GtkWidget* box = native_content(*window);
  if (!toplevel || !box) return fail("the window has no native form");
  if (auto* old = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(toplevel), "fw-menubar"))) {
    gtk_widget_destroy(old);
    if (auto* old_group = static_cast<GtkAccelGroup*>(g_object_get_data(G_OBJECT(toplevel), "fw-accels"))) {
      gtk_window_remove_accel_group(GTK_WINDOW(toplevel), old_group);
    }
  }
  GtkAccelGroup* group = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(toplevel), group);
  g_object_set_data_full(G_OBJECT(toplevel), "fw-accels", group, g_object_unref);
  GtkWidget* menubar = gtk_menu_bar_new();
  gtk_widget_set_name(menubar, "fw-menubar");
  for (const auto& sub : bar.menus) {
    GtkWidget* top = gtk_menu_item_new_with_label(sub.title.c_str());
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), group);
    fill_menu(this, toplevel, menu, group, sub);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(menubar), top);
  }
  gtk_box_pack_start(GTK_BOX(box), menubar, FALSE, FALSE, 0);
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

Result<void> GtkRuntime::open_url(const std::string& url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    std::string message = error ? error->message : "no application opens this URL";
    if (error) g_error_free(error);
    return fail(message);
  }
  return {};
}

}  // namespace fw::gtk
