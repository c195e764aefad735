// Webview settings beyond the page bridge: background colour, native file
// drops, and the media-capture policy.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <vector>

#include "common/text/utf8.hpp"
#include "common/url/url.hpp"
#include "desktop/framework/gtk/gtk_backend.hpp"

#include "desktop/framework/core/window.hpp"

namespace fw::gtk {
namespace {

// Camera and microphone only for the application's own pages; any other page
// is refused, which is also what WebKitGTK does when nobody answers.
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer scheme_ptr) {
  if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;
  const auto* scheme = static_cast<const std::string*>(scheme_ptr);
  const char* uri = webkit_web_view_get_uri(view);
  auto url = common::url::parse(uri ? uri : "");
  if (url && url->scheme == *scheme && url->host == "localhost" && !url->port && url->username.empty()) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

// Follows one drag of files over a view and reports enter, over, drop and leave. It only
// watches: WebKit's own handlers still run, so the page receives its drag events too.
// GTK sends a leave right before every drop, so a leave is reported only once the main loop
// is idle again and no drop came.
struct DragTracker {
  std::function<void(const DragDropEvent&)> report;
  GtkWidget* view = nullptr;
  bool entered = false;
  bool dropping = false;
  std::vector<std::string> paths;
  Position position;
  guint leave_source = 0;

  ~DragTracker() { cancel_leave(); }

  void cancel_leave() {
    if (leave_source) g_source_remove(leave_source);
    leave_source = 0;
  }
  void reset() {
    entered = dropping = false;
    paths.clear();
  }
  void send(DragDropKind kind) {
    DragDropEvent e;
    e.kind = kind;
    if (kind == DragDropKind::Enter || kind == DragDropKind::Drop) e.paths = paths;
    e.position = position;
    if (report) report(e);
  }

  void motion(double x, double y) {
    cancel_leave();
    double scale = view ? gtk_widget_get_scale_factor(view) : 1;
    position = {x * scale, y * scale};
    if (entered) send(DragDropKind::Over);
  }
  // The dragged data, which WebKit asks for on the first motion and, at the latest, on the drop.
  void data(const char* const* uris) {
    if (entered && !dropping) return;
    std::vector<std::string> found;
    for (auto* u = uris; u && *u; ++u) {
      gchar* file = g_filename_from_uri(*u, nullptr, nullptr);
      if (!file) continue;
      found.push_back(common::text::utf8_lossy(file));
      g_free(file);
    }
    if (found.empty()) {  // not files: nothing to follow
      reset();
      return;
    }
    paths = std::move(found);
    if (dropping) {
      send(DragDropKind::Drop);
      reset();
      return;
    }
    entered = true;
    send(DragDropKind::Enter);
  }
  void drop() {
    cancel_leave();
    if (entered) {
      send(DragDropKind::Drop);
      reset();
    } else {
      dropping = true;
    }
  }
  void leave() {
    if (!entered) return;
    cancel_leave();
    leave_source = g_idle_add(
        [](gpointer self) -> gboolean {
          auto* t = static_cast<DragTracker*>(self);
          t->leave_source = 0;
          if (t->entered && !t->dropping) {
            t->send(DragDropKind::Leave);
            t->reset();
          }
          return G_SOURCE_REMOVE;
        },
        this);
  }
};

DragTracker* tracker_of(GtkWidget* view) {
  return static_cast<DragTracker*>(g_object_get_data(G_OBJECT(view), "fw-drag"));
}

// Every handler answers FALSE so that WebKit's own drag handling goes on.
void watch_file_drags(GtkWidget* view, std::function<void(const DragDropEvent&)> report) {
  auto* tracker = new DragTracker{std::move(report), view};
  g_object_set_data_full(G_OBJECT(view), "fw-drag", tracker,
                         [](gpointer t) { delete static_cast<DragTracker*>(t); });
  g_signal_connect(view, "drag-motion", G_CALLBACK(+[](GtkWidget* w, GdkDragContext*, gint x, gint y, guint) -> gboolean {
                     drag_step(w, DragStep::Motion, x, y);
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(view, "drag-leave", G_CALLBACK(+[](GtkWidget* w, GdkDragContext*, guint) {
                     drag_step(w, DragStep::Leave);
                   }),
                   nullptr);
  g_signal_connect(view, "drag-drop", G_CALLBACK(+[](GtkWidget* w, GdkDragContext*, gint x, gint y, guint) -> gboolean {
                     drag_step(w, DragStep::Motion, x, y);
                     drag_step(w, DragStep::Drop);
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(view, "drag-data-received",
                   G_CALLBACK(+[](GtkWidget* w, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint) {
                     gchar** uris = gtk_selection_data_get_uris(data);
                     drag_uris(w, uris);
                     g_strfreev(uris);
                   }),
                   nullptr);
}

}  // namespace

void drag_step(GtkWidget* view, DragStep step, double x, double y) {
  DragTracker* t = tracker_of(view);
  if (!t) return;
  switch (step) {
    case DragStep::Motion: t->motion(x, y); break;
    case DragStep::Leave: t->leave(); break;
    case DragStep::Drop: t->drop(); break;
  }
}

void drag_uris(GtkWidget* view, const char* const* uris) {
  if (DragTracker* t = tracker_of(view)) t->data(uris);
}

void drop_file(GtkWidget* view, const std::string& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  const char* uris[] = {uri, nullptr};
  drag_step(view, DragStep::Motion, 10, 20);
  drag_uris(view, uris);
  drag_step(view, DragStep::Leave);
  drag_step(view, DragStep::Drop);
  g_free(uri);
}

void apply_webview_extras(GtkWidget* view, const WebviewSpec& spec, const std::string& asset_scheme,
                          std::function<void(const DragDropEvent&)> on_drag) {
  if (spec.background_color) {
    const auto& c = *spec.background_color;
    GdkRGBA rgba{c[0] / 255.0, c[1] / 255.0, c[2] / 255.0, c[3] / 255.0};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &rgba);
  }
  if (!spec.file_drop) gtk_drag_dest_unset(view);
  else watch_file_drags(view, std::move(on_drag));
  auto* scheme = new std::string(asset_scheme);
  g_signal_connect_data(view, "permission-request", G_CALLBACK(on_permission_request), scheme,
                        [](gpointer data, GClosure*) { delete static_cast<std::string*>(data); },
                        static_cast<GConnectFlags>(0));
}

}  // namespace fw::gtk
