/*
 * Hands text to the runtime's clipboard on the main thread, and a trimmed URL to the system opener
 * once its prefix, matched in lower case only, is http or https.
 */
#include "desktop/tabs/clipboard.hpp"

#include "desktop/tabs/routes.hpp"

namespace desktop::tabs {

fw::Result<void> copy_text_to_clipboard(fw::App& app, const std::string& text) {
  return app.call_on_main([&app, text] { return app.runtime().set_clipboard_text(text); });
}

fw::Result<void> open_system_url(fw::App& app, const std::string& url) {
  std::string text(trim_space(url));
  if (!text.starts_with("http://") && !text.starts_with("https://")) return fw::fail("Only http(s) URLs are supported");
  return app.runtime().open_url(text);
}

}  // namespace desktop::tabs
