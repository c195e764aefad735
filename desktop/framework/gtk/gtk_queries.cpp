// What pages may ask of the desktop through the framework's own plugins: the displays, the
// pointer, the theme, and images decoded from their files' bytes.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <string>

#include "desktop/framework/gtk/gtk_backend.hpp"

namespace fw::gtk {

// GDK reports both rectangles in its scaled units, so each coordinate and length is multiplied by
// the monitor's scale to give physical pixels: at scale 2, a 1920x1080 monitor at x 1920 becomes
// 3840x2160 at x 3840. The name keeps its default when GDK knows no model.
Monitor describe_monitor(GdkMonitor* monitor) {
  Monitor m;
  if (const char* model = gdk_monitor_get_model(monitor)) m.name = model;
  int scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle geometry{}, work{};
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  m.position = {geometry.x * scale, geometry.y * scale};
  // Clamped before the cast, since a negative width would wrap to a huge unsigned number.
  m.size = {static_cast<uint32_t>(std::max(geometry.width, 0) * scale), static_cast<uint32_t>(std::max(geometry.height, 0) * scale)};
  m.work_position = {work.x * scale, work.y * scale};
  m.work_size = {static_cast<uint32_t>(std::max(work.width, 0) * scale), static_cast<uint32_t>(std::max(work.height, 0) * scale)};
  m.scale_factor = scale;
  return m;
}

// Dark when either the preference flag is set or the theme's name ends in a dark suffix; without
// GTK settings the answer is Light.
Theme desktop_theme() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return Theme::Light;
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  // The string comes back as a copy the caller owns, hence the g_free below, which accepts null.
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
  std::string theme = name ? name : "";
  g_free(name);
  // Lowercased so that "Adwaita-Dark" matches too; the unsigned char parameter matters because
  // tolower is undefined for negative values.
  std::transform(theme.begin(), theme.end(), theme.begin(), [](unsigned char c) { return std::tolower(c); });
  return prefer_dark || theme.ends_with("-dark") || theme.ends_with(":dark") ? Theme::Dark : Theme::Light;
}

namespace {
GdkDisplay* display() { return gdk_display_get_default(); }
}  // namespace

Result<std::vector<Monitor>> GtkRuntime::monitors() const {
  GdkDisplay* d = display();
  if (!d) return fail("no display is open");
  std::vector<Monitor> out;
  for (int i = 0, n = gdk_display_get_n_monitors(d); i < n; ++i) {
    if (GdkMonitor* m = gdk_display_get_monitor(d, i)) out.push_back(describe_monitor(m));
  }
  return out;
}

// Three outcomes: an error without a display, an empty optional when the display has no monitor,
// otherwise the monitor.
Result<std::optional<Monitor>> GtkRuntime::primary_monitor() const {
  GdkDisplay* d = display();
  if (!d) return fail("no display is open");
  GdkMonitor* m = gdk_display_get_primary_monitor(d);
  // Without a display server that names one, the first display stands for it.
  if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
  if (!m) return std::optional<Monitor>{};
  return std::optional<Monitor>(describe_monitor(m));
}

Result<PhysicalPosition> GtkRuntime::cursor_position() const {
  GdkDisplay* d = display();
  if (!d) return fail("no display is open");
  GdkSeat* seat = gdk_display_get_default_seat(d);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return fail("no pointer device");
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  int scale = 1;
  // The scale is that of the monitor under the pointer: (5, 6) at scale 2 is reported as (10, 12).
  if (GdkMonitor* m = gdk_display_get_monitor_at_point(d, x, y)) scale = gdk_monitor_get_scale_factor(m);
  return PhysicalPosition{x * scale, y * scale};
}

// Feeds all the bytes to a loader, closes it, then copies the picture into tightly packed RGBA
// rows. Each exit must release the loader, any error and any pixbuf reference held by then.
Result<Runtime::DecodedImage> GtkRuntime::decode_image(const std::vector<uint8_t>& bytes, ImageBound bound) const {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  struct Watch {
    ImageBound bound;
    bool exceeded = false;
  } watch{bound};
  if (bound.max_side || bound.max_pixels) {
    // Told the size before any pixel is made: a size of nothing stops the loader there, so a
    // small file that declares a huge picture costs nothing.
    g_signal_connect(loader, "size-prepared", G_CALLBACK(+[](GdkPixbufLoader* l, int w, int h, gpointer data) {
                       auto* watch = static_cast<Watch*>(data);
                       if (w > 0 && h > 0 && watch->bound.admits(static_cast<uint32_t>(w), static_cast<uint32_t>(h))) {
                         return;
                       }
                       // Remembered because stopping the loader may also look like a plain
                       // decoding failure; the flag selects the refusal message.
                       watch->exceeded = true;
                       gdk_pixbuf_loader_set_size(l, 0, 0);
                     }),
                     &watch);
  }
  GError* error = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error) != FALSE;
  // Closing also reports an image that ended early.
  GError* close_error = nullptr;
  // The loader must be closed even after a failed write. In that case the close error is not
  // collected, so the first cause is kept, and the trailing "&& ok" keeps the result a failure.
  ok = gdk_pixbuf_loader_close(loader, ok ? &close_error : nullptr) != FALSE && ok;
  if (!error) error = close_error;
  else if (close_error) g_error_free(close_error);
  GdkPixbuf* pixbuf = ok && !watch.exceeded ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  // A loader that never tells the size is still held to the bound, before the copy below.
  if (pixbuf && !bound.admits(static_cast<uint32_t>(gdk_pixbuf_get_width(pixbuf)),
                              static_cast<uint32_t>(gdk_pixbuf_get_height(pixbuf)))) {
    watch.exceeded = true;
  }
  // Tested before the missing pixbuf, which a stopped loader also leaves behind.
  if (watch.exceeded) {
    if (error) g_error_free(error);
    g_object_unref(loader);
    return fail(bound.refusal());
  }
  if (!pixbuf) {
    // Copied out before the error that owns the message is freed.
    std::string reason = error ? error->message : "not an image";
    if (error) g_error_free(error);
    g_object_unref(loader);
    return fail("cannot decode the image: " + reason);
  }
  if (error) g_error_free(error);
  // The loader owns its pixbuf, so both branches take a reference of their own: it outlives the
  // loader and needs exactly one unref. Pictures without alpha become opaque.
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? GDK_PIXBUF(g_object_ref(pixbuf))
                                                     : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  g_object_unref(loader);
  if (!rgba) return fail("cannot decode the image: out of memory");
  DecodedImage out;
  out.width = static_cast<uint32_t>(gdk_pixbuf_get_width(rgba));
  out.height = static_cast<uint32_t>(gdk_pixbuf_get_height(rgba));
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guint8* pixels = gdk_pixbuf_read_pixels(rgba);
  const size_t row = static_cast<size_t>(out.width) * 4;
  // The row copy below assumes four bytes a pixel, so any other layout is refused first.
  if (gdk_pixbuf_get_n_channels(rgba) != 4 || gdk_pixbuf_get_bits_per_sample(rgba) != 8) {
    g_object_unref(rgba);
    return fail("cannot decode the image: unexpected pixel layout");
  }
  out.rgba.resize(row * out.height);
  for (uint32_t y = 0; y < out.height; ++y) {
    // Copied row by row because the stride may include padding that the output leaves out; a
    // 300-pixel row is 1200 bytes whatever the stride.
    std::copy_n(pixels + static_cast<size_t>(y) * stride, row, out.rgba.data() + y * row);
  }
  g_object_unref(rgba);
  return out;
}

}  // namespace fw::gtk
