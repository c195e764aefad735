/*
 * Hands the downloads of a WebKitGTK view to the handlers attached to that view, and decides which
 * responses become downloads at all. attach_download_route stores the route on the view;
 * decide_response turns a response into a download and, for a captured PDF, leaves a note in the
 * route; route_download then claims that note and connects the download's signals. From there a
 * shared State links the signal handlers with the GtkDownload handle given to `started`. The
 * download waits for that handle's answer, then progress and one end are reported. The route must
 * be attached first, since a view without one has its downloads cancelled.
 */
#include "desktop/framework/gtk/gtk_downloads.hpp"

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>

namespace fw::gtk {
namespace {

constexpr const char* kRouteKey = "fw-download-route";

// The pointer is borrowed from the view's holder and lasts only while that holder stays attached.
// A null view or one without a route gives null.
DownloadRoute* route_of(WebKitWebView* view) {
  if (!view) return nullptr;
  auto* holder = static_cast<std::shared_ptr<DownloadRoute>*>(g_object_get_data(G_OBJECT(view), kRouteKey));
  return holder ? holder->get() : nullptr;
}

// One download from the moment a view took it until the engine reports its end, which
// reaches the handlers exactly once.
struct State {
  // Set to null by GObject when the download goes away, so it is tested before each use through
  // the handle.
  WebKitDownload* download = nullptr;
  DownloadHandlers handlers;
  // Unset for an ordinary download, -1 for a capture whose length is unknown, otherwise the length
  // in bytes.
  std::optional<int64_t> expected_length;  // set for captures
  bool main_frame = false;
  // Set when "decide-destination" first arrives. Before that the handlers know of no download, so
  // neither progress nor an end is reported.
  bool handed_over = false;
  bool answered = false;  // destination given or refused
  bool ended = false;
  bool failed = false;

  // Weak: the engine keeps the download while it runs, and a handle may outlive it.
  ~State() {
    // Without this GObject would later write null into the freed State.
    if (download) g_object_remove_weak_pointer(G_OBJECT(download), reinterpret_cast<gpointer*>(&download));
  }
  // The download's address kept as a plain number, so handlers can still be told which download
  // ended after the object is gone. It is never turned back into a pointer.
  uintptr_t identity_ = 0;
  uintptr_t identity() const { return identity_; }
  // `ended` is set before the handler runs, so a second end, even one caused from inside the
  // handler, is dropped.
  void end(bool success) {
    if (ended || !handed_over) return;
    ended = true;
    if (handlers.finished) handlers.finished(identity(), success);
  }
};

// The application's handle on one download. It must be answered once, by destination() or
// cancel(); dropping it unanswered cancels the download, which would otherwise stay paused.
class GtkDownload final : public Download {
 public:
  explicit GtkDownload(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~GtkDownload() override {
    if (!state_->answered) refuse();
  }
  void destination(const std::string& path) override {
    if (state_->answered || !state_->download) return;
    state_->answered = true;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    // The conversion fails for a path that is not absolute, such as "files/a.pdf". The download is
    // then cancelled, since it has been marked answered and no later call could give it a
    // destination.
    if (!uri) {
      webkit_download_cancel(state_->download);
      return;
    }
    webkit_download_set_destination(state_->download, uri);
    g_free(uri);
  }
  void cancel() override {
    // Before an answer, cancelling is the refusal, which also makes a later destination() do
    // nothing. After it, this stops the running transfer.
    if (!state_->answered) return refuse();
    if (state_->download) webkit_download_cancel(state_->download);
  }
  std::optional<PublicRequest> original_public_request() const override {
    WebKitURIRequest* request = state_->download ? webkit_download_get_request(state_->download) : nullptr;
    if (!request) return std::nullopt;
    const char* uri = webkit_uri_request_get_uri(request);
    const char* method = webkit_uri_request_get_http_method(request);
    if (!uri || !*uri) return std::nullopt;
    SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
    // A request that carried an Authorization header is withheld, as are one without a URI and one
    // whose download is gone.
    if (headers && soup_message_headers_get_one(headers, "Authorization")) return std::nullopt;
    // WebKit leaves the method unset for a plain GET.
    return PublicRequest{uri, method && *method ? method : "GET"};
  }
  uint64_t received_bytes() const override {
    return state_->download ? webkit_download_get_received_data_length(state_->download) : 0;
  }
  bool main_frame() const override { return state_->main_frame; }
  uintptr_t identity() const override { return state_->identity(); }

 private:
  void refuse() {
    state_->answered = true;
    if (state_->download) webkit_download_cancel(state_->download);
  }
  std::shared_ptr<State> state_;
};

// Returns -1 when there is no response, no HTTP headers, or a body not framed by Content-Length.
// "Content-Length: 2048" gives 2048, a chunked body gives -1.
std::optional<int64_t> content_length(WebKitURIResponse* response) {
  if (!response) return -1;
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  if (!headers || soup_message_headers_get_encoding(headers) != SOUP_ENCODING_CONTENT_LENGTH) return -1;
  return static_cast<int64_t>(soup_message_headers_get_content_length(headers));
}

gboolean on_decide_destination(WebKitDownload*, gchar* suggested, gpointer data) {
  // A copy rather than a reference, so the State outlives anything the `started` handler does to
  // the download.
  auto state = *static_cast<std::shared_ptr<State>*>(data);
  // A repeated signal must not create a second handle, whose destructor could refuse the download.
  if (state->handed_over) return TRUE;
  state->handed_over = true;
  if (state->expected_length && state->download) {
    // Replaces the -1 set when the capture was claimed, now that the response is there to read.
    state->expected_length = content_length(webkit_download_get_response(state->download));
  }
  // With no `started` handler the handle dies at the end of this function and so refuses the
  // download.
  auto download = std::make_unique<GtkDownload>(state);
  // Answered later, through the handle: WebKit holds the download paused until then.
  if (state->handlers.started) {
    state->handlers.started(std::move(download), suggested ? suggested : "", state->expected_length);
  }
  return TRUE;
}

}  // namespace

void attach_download_route(WebKitWebView* view, std::shared_ptr<DownloadRoute> route) {
  // The view owns this heap holder: GObject deletes it when the view goes or when another route is
  // attached under the same key.
  g_object_set_data_full(G_OBJECT(view), kRouteKey, new std::shared_ptr<DownloadRoute>(std::move(route)),
                         [](gpointer p) { delete static_cast<std::shared_ptr<DownloadRoute>*>(p); });
}

void route_download(WebKitDownload* download) {
  DownloadRoute* route = route_of(webkit_download_get_web_view(download));
  // A view that takes no downloads refuses them: left alone WebKit would save the file
  // silently into the user's folders.
  if (!route || !route->handlers) {
    webkit_download_cancel(download);
    return;
  }
  auto state = std::make_shared<State>();
  state->download = download;
  // GObject keeps the address of this field, so the State must stay where it was allocated; it is
  // shared by pointer and not copied.
  g_object_add_weak_pointer(G_OBJECT(download), reinterpret_cast<gpointer*>(&state->download));
  state->identity_ = reinterpret_cast<uintptr_t>(download);
  // A copy, so replacing the view's handlers later does not touch a download already under way.
  state->handlers = *route->handlers;
  WebKitURIRequest* request = webkit_download_get_request(download);
  std::string uri = request && webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
  const auto now = std::chrono::steady_clock::now();
  // Old notes go before the search, so a capture whose download never came cannot be claimed by a
  // later download of the same address.
  std::erase_if(route->captures,
                [&](const DownloadRoute::Capture& c) { return now - c.decided > DownloadRoute::kClaimWindow; });
  // Either address may match, because a redirect can make the request's and the response's differ.
  // The oldest matching note wins, as notes are appended in order.
  auto capture = std::find_if(route->captures.begin(), route->captures.end(), [&](const DownloadRoute::Capture& c) {
    return c.request_uri == uri || c.response_uri == uri;
  });
  if (capture != route->captures.end()) {
    state->expected_length = -1;
    state->main_frame = capture->main_frame;
    // One note serves one download. Erasing invalidates `capture`, so main_frame is read first.
    route->captures.erase(capture);
  }
  // All four handlers share this holder, but only the "decide-destination" connection frees it.
  // Disconnecting that one alone would leave the others with a dangling pointer.
  auto* holder = new std::shared_ptr<State>(state);
  g_signal_connect_data(download, "decide-destination", G_CALLBACK(on_decide_destination), holder,
                        [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<State>*>(p); },
                        static_cast<GConnectFlags>(0));
  g_signal_connect(download, "received-data", G_CALLBACK(+[](WebKitDownload* d, guint64, gpointer p) {
                     auto& s = *static_cast<std::shared_ptr<State>*>(p);
                     if (s->handed_over && !s->ended && s->handlers.received) {
                       // Reports the total so far, not the size of the piece that arrived: pieces
                       // of 100 and 50 bytes give 100, then 150.
                       s->handlers.received(s->identity(), webkit_download_get_received_data_length(d));
                     }
                   }),
                   holder);
  g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload*, GError*, gpointer p) {
                     auto s = *static_cast<std::shared_ptr<State>*>(p);
                     // WebKit emits "finished" after a failure too, and this flag keeps that from
                     // counting as success.
                     s->failed = true;
                     s->end(false);
                   }),
                   holder);
  g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload*, gpointer p) {
                     auto s = *static_cast<std::shared_ptr<State>*>(p);
                     s->end(!s->failed);
                   }),
                   holder);
}

// Returns TRUE once the response has been turned into a download, FALSE when the decision is left
// open. `decision` must be a response decision, as the cast below assumes.
int decide_response(WebKitWebView* view, WebKitPolicyDecision* decision) {
  DownloadRoute* route = route_of(view);
  if (!route || !route->handlers) return FALSE;
  auto* d = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(d);
  WebKitURIRequest* request = webkit_response_policy_decision_get_request(d);
  const char* mime = webkit_uri_response_get_mime_type(response);
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  // Responses from other schemes have no HTTP headers; they then get no status and no disposition.
  const bool http = headers != nullptr;
  const char* disposition = headers ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
  std::optional<std::string_view> mime_v = mime ? std::optional<std::string_view>(mime) : std::nullopt;
  std::optional<std::string_view> disp_v =
      disposition ? std::optional<std::string_view>(disposition) : std::nullopt;
  std::optional<int> status = http ? std::optional<int>(static_cast<int>(webkit_uri_response_get_status_code(response)))
                                   : std::nullopt;
  const bool main_frame = webkit_response_policy_decision_is_main_frame_main_resource(d);
  const char* response_uri = webkit_uri_response_get_uri(response);
  if (inline_pdf_requires_capture(mime_v, disp_v, http, status)) {
    // A PDF may stay in the page only if the engine can show the type, it loads in a subframe, and
    // its address is a known preview asset. A PDF opened in the main frame is therefore captured.
    const bool preview = webkit_response_policy_decision_is_mime_type_supported(d) && !main_frame && response_uri &&
                         is_inline_pdf_preview_asset(response_uri);
    if (!preview) {
      // The note is left before the conversion, so that route_download finds it by address and can
      // tell this download from an ordinary one.
      route->captures.push_back({request && webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "",
                                 response_uri ? response_uri : "", main_frame, std::chrono::steady_clock::now()});
      webkit_policy_decision_download(decision);
      return TRUE;
    }
  }
  // Attachments and types the engine cannot show leave no note, so their `started` call gets no
  // expected length.
  if (attachment_requires_download(disp_v)) {
    webkit_policy_decision_download(decision);
    return TRUE;
  }
  if (!webkit_response_policy_decision_is_mime_type_supported(d)) {
    webkit_policy_decision_download(decision);
    return TRUE;
  }
  return FALSE;
}

}  // namespace fw::gtk
