// Tray icons on GTK: a GtkStatusIcon each (the system-tray protocol of X11 desktops). GTK 3 keeps
// it deprecated but whole, and no other tray library is a dependency here; the deprecation is
// silenced in this file only.
#include <gtk/gtk.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/sanitizers/library_loss.hpp"
#include "desktop/framework/gtk/gtk_backend.hpp"

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace fw::gtk {
namespace {

class GtkTrayIcon;

// Icons shown now (main thread only).
std::map<uint64_t, GtkTrayIcon*>& shown() {
  static std::map<uint64_t, GtkTrayIcon*> icons;
  return icons;
}

class GtkTrayIcon final : public NativeTrayIcon {
 public:
  GtkTrayIcon(GtkRuntime* runtime, uint64_t id, std::string owner)
      : runtime_(runtime), id_(id), owner_(std::move(owner)), icon_(new_status_icon()) {
    g_signal_connect(icon_, "button-press-event", G_CALLBACK(on_button), this);
    g_signal_connect(icon_, "button-release-event", G_CALLBACK(on_button), this);
    g_signal_connect(icon_, "activate", G_CALLBACK(on_activate), this);
    g_signal_connect(icon_, "popup-menu", G_CALLBACK(on_popup_menu), this);
    shown()[id_] = this;
  }
  ~GtkTrayIcon() override {
    shown().erase(id_);
    g_signal_handlers_disconnect_by_data(icon_, this);
    // Its open menu goes with it, and with the menu its pointer grab.
    close_menu();
    g_object_unref(icon_);
  }

  // GTK's status icon reads the error, warning and success colours of its tray icon as they are
  // set while it is made, each with g_object_get into a colour of its own stack: the copy of the
  // colour that call hands out is never freed (gtk_status_icon_color_changed, GTK 3.24). That loss
  // is GTK's, of 32 bytes a colour, told apart here alone; the status icon itself is ours, and
  // checked.
  static GtkStatusIcon* new_status_icon() {
    common::sanitizers::LibraryLoses colours("g_object_get");
    return gtk_status_icon_new();
  }

  Result<void> update(const TrayIconState& state) override {
    // An open menu shows what the page held when it opened: once the page changes it (an item
    // disabled or taken away), it closes rather than offer picks the page no longer offers.
    if (state.menu != state_.menu) close_menu();
    state_ = state;
    if (state.icon && !state.icon->rgba.empty()) {
      GBytes* bytes = g_bytes_new(state.icon->rgba.data(), state.icon->rgba.size());
      GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(state.icon->width),
                                                    static_cast<int>(state.icon->height),
                                                    static_cast<int>(state.icon->width * 4));
      g_bytes_unref(bytes);
      if (!pixbuf) return fail("the tray icon's image could not be prepared");
      gtk_status_icon_set_from_pixbuf(icon_, pixbuf);
      g_object_unref(pixbuf);
    } else {
      gtk_status_icon_set_from_pixbuf(icon_, nullptr);
    }
    gtk_status_icon_set_tooltip_text(icon_, state.tooltip.empty() ? nullptr : state.tooltip.c_str());
    gtk_status_icon_set_title(icon_, state.title.c_str());
    gtk_status_icon_set_visible(icon_, state.visible);
    return {};
  }

  GtkStatusIcon* native() const { return icon_; }

 private:
  static gboolean on_button(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<GtkTrayIcon*>(data);
    TrayClick click;
    click.kind = event->type == GDK_2BUTTON_PRESS ? TrayClickKind::DoubleClick : TrayClickKind::Click;
    if (event->type == GDK_3BUTTON_PRESS) return FALSE;
    click.button = event->button == 3 ? TrayButton::Right : event->button == 2 ? TrayButton::Middle : TrayButton::Left;
    click.pressed = event->type != GDK_BUTTON_RELEASE;
    // GTK gives the desktop point in its scaled units; the page is told physical pixels, as the
    // cursor's position is.
    const int x = static_cast<int>(event->x_root), y = static_cast<int>(event->y_root);
    int scale = 1;
    GdkDisplay* display = gdk_screen_get_display(gtk_status_icon_get_screen(self->icon_));
    if (GdkMonitor* m = gdk_display_get_monitor_at_point(display, x, y)) {
      scale = gdk_monitor_get_scale_factor(m);
    }
    click.position = {x * scale, y * scale};
    if (auto* events = self->runtime_->events()) events->on_tray_event(self->id_, click);
    return FALSE;  // GTK goes on to "activate" or "popup-menu"
  }
  static void on_activate(GtkStatusIcon*, gpointer data) {
    auto* self = static_cast<GtkTrayIcon*>(data);
    if (self->state_.show_menu_on_left_click) self->open_menu(1, gtk_get_current_event_time());
  }
  static void on_popup_menu(GtkStatusIcon*, guint button, guint time, gpointer data) {
    static_cast<GtkTrayIcon*>(data)->open_menu(button, time);
  }

  void open_menu(guint button, guint32 time) {
    close_menu();
    if (!state_.menu) return;
    GtkWidget* menu = page_menu_new(*state_.menu, owner_, [rt = runtime_](const std::string& id) {
      if (auto* events = rt->events()) events->on_menu_event(id);
    });
    if (!menu) return;
    menu_ = menu;
    g_object_add_weak_pointer(G_OBJECT(menu_), reinterpret_cast<gpointer*>(&menu_));
    // Beside the icon where a tray holds it; else where the pointer is. The newer pop-up calls
    // need a window of ours under the pointer, which the tray's own window is not.
    const bool embedded = gtk_status_icon_is_embedded(icon_);
    gtk_menu_popup(GTK_MENU(menu_), nullptr, nullptr, embedded ? gtk_status_icon_position_menu : nullptr,
                   embedded ? icon_ : nullptr, button, time);
  }
  void close_menu() {
    if (!menu_) return;
    GtkWidget* menu = menu_;
    g_object_remove_weak_pointer(G_OBJECT(menu), reinterpret_cast<gpointer*>(&menu_));
    menu_ = nullptr;
    g_object_ref(menu);
    gtk_menu_shell_deactivate(GTK_MENU_SHELL(menu));
    gtk_menu_popdown(GTK_MENU(menu));
    gtk_widget_destroy(menu);
    g_object_unref(menu);
  }

  GtkRuntime* runtime_;
  uint64_t id_;
  std::string owner_;
  GtkStatusIcon* icon_;
  GtkWidget* menu_ = nullptr;
  TrayIconState state_;
};

}  // namespace

Result<std::unique_ptr<NativeTrayIcon>> GtkRuntime::create_tray_icon(uint64_t tray, const std::string& owner,
                                                                     const TrayIconState& state) {
  if (!on_main_thread()) return fail("not on the main thread");
  auto icon = std::make_unique<GtkTrayIcon>(this, tray, owner);
  if (auto r = icon->update(state); !r) return std::unexpected(r.error());
  return icon;
}

std::vector<std::pair<uint64_t, GObject*>> shown_status_icons() {
  std::vector<std::pair<uint64_t, GObject*>> out;
  for (const auto& [id, icon] : shown()) out.emplace_back(id, G_OBJECT(icon->native()));
  return out;
}

}  // namespace fw::gtk

G_GNUC_END_IGNORE_DEPRECATIONS
