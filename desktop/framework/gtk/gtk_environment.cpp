#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "desktop/framework/gtk/gtk_backend.hpp"

namespace fw::gtk {
namespace {

bool has_render_node(const std::filesystem::path& dri) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("renderD") && ::access(it->path().c_str(), R_OK | W_OK) == 0) {
      return true;
    }
  }
  return false;
}

// GTK takes Wayland when a compositor is there, unless GDK_BACKEND puts X11 first.
bool gtk_uses_x11() {
  const char* backend = std::getenv("GDK_BACKEND");
  if (backend && *backend) return std::string_view(backend).starts_with("x11");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return !(wayland && *wayland);
}

// Xvfb and other X servers without DRI3 cannot take the GPU buffers the renderer hands over.
bool x_server_without_dri3() {
  if (!gtk_uses_x11()) return false;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  int opcode = 0, event = 0, error = 0;
  const bool dri3 = XQueryExtension(display, "DRI3", &opcode, &event, &error);
  XCloseDisplay(display);
  return !dri3;
}

}  // namespace

void prepare_web_engine_environment() {
  // WebKit's DMA-BUF renderer draws through the GPU's buffers. Without a GPU, or on an X server
  // that cannot show them, it leaves areas unpainted (a closed menu's rectangle stays grey, a
  // view stays blank until something forces a redraw); its shared-memory path paints them.
  if (std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER")) return;
  if (!has_render_node("/dev/dri") || x_server_without_dri3()) ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
}

}  // namespace fw::gtk
