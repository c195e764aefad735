#pragma once
// Downloads of the GTK webviews: each goes to the handlers installed on the view it came
// from, or is refused when that view has none.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/framework/core/download.hpp"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitDownload WebKitDownload;
typedef struct _WebKitPolicyDecision WebKitPolicyDecision;

namespace fw::gtk {

// One webview's side: its handlers, and the responses it turned into captures that have not
// reached their download yet.
//
// The engine names no link between a response it was told to download and the download that
// then starts: the capture is claimed by the first download of its address that starts within
// moments of the decision, once. A decision whose download never came (a sandboxed frame may
// not download; a load can be stopped) lapses, and a later download of that address that the
// page starts itself stays an ordinary one.
struct DownloadRoute {
  std::optional<DownloadHandlers> handlers;
  struct Capture {
    std::string request_uri;
    std::string response_uri;
    bool main_frame = false;
    std::chrono::steady_clock::time_point decided;
  };
  std::vector<Capture> captures;
  // The engine starts a decided download within a turn or two of its loop.
  static constexpr std::chrono::milliseconds kClaimWindow{2000};
};

// Binds the route to the view, for as long as the view lives.
void attach_download_route(WebKitWebView* view, std::shared_ptr<DownloadRoute> route);
// The context's "download-started": hands the download to its view's handlers, else cancels.
void route_download(WebKitDownload* download);
// A response policy decision; TRUE when decided here.
int decide_response(WebKitWebView* view, WebKitPolicyDecision* decision);

}  // namespace fw::gtk
