// Webview settings beyond the page bridge: background colour, native file
// drops, and the media-capture policy.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "desktop/framework/core/url.hpp"
#include "desktop/framework/core/window.hpp"

namespace fw::gtk {
namespace {

// Camera and microphone only for the application's own pages; any other page
// is refused, which is also what WebKitGTK does when nobody answers.
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer scheme_ptr) {
  if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;
  const auto* scheme = static_cast<const std::string*>(scheme_ptr);
  const char* uri = webkit_web_view_get_uri(view);
  auto url = parse_url(uri ? uri : "");
  if (url && url->scheme == *scheme && url->host == "localhost" && url->port.empty() && url->username.empty()) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

}  // namespace

void apply_webview_extras(GtkWidget* view, const WebviewSpec& spec, const std::string& asset_scheme) {
  if (spec.background_color) {
    const auto& c = *spec.background_color;
    GdkRGBA rgba{c[0] / 255.0, c[1] / 255.0, c[2] / 255.0, c[3] / 255.0};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &rgba);
  }
  if (!spec.file_drop) gtk_drag_dest_unset(view);
  auto* scheme = new std::string(asset_scheme);
  g_signal_connect_data(view, "permission-request", G_CALLBACK(on_permission_request), scheme,
                        [](gpointer data, GClosure*) { delete static_cast<std::string*>(data); },
                        static_cast<GConnectFlags>(0));
}

}  // namespace fw::gtk
