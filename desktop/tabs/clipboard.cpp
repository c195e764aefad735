#include "desktop/tabs/clipboard.hpp"

namespace desktop::tabs {
namespace {

std::string trimmed(const std::string& s) {
  const char* space = " \t\n\r\f\v";
  auto first = s.find_first_not_of(space);
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

}  // namespace

fw::Result<void> copy_text_to_clipboard(fw::App& app, const std::string& text) {
  fw::Result<void> copied;
  auto step = app.run_on_main([&] { copied = app.runtime().set_clipboard_text(text); });
  if (!step) return step;
  return copied;
}

fw::Result<void> open_system_url(fw::App& app, const std::string& url) {
  auto text = trimmed(url);
  if (!text.starts_with("http://") && !text.starts_with("https://")) return fw::fail("Only http(s) URLs are supported");
  return app.runtime().open_url(text);
}

}  // namespace desktop::tabs
