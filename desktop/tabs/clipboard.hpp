#pragma once
// The system clipboard and browser as the front end reaches them.
#include <string>

#include "desktop/framework/core/app.hpp"

namespace desktop::tabs {

fw::Result<void> copy_text_to_clipboard(fw::App& app, const std::string& text);
// Only http(s) addresses go to the system's browser: anything else could start a local
// program through a scheme handler.
fw::Result<void> open_system_url(fw::App& app, const std::string& url);

}  // namespace desktop::tabs
