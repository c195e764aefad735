#pragma once
// The link of the page a tab shows, as a person can paste it elsewhere: a web page's own
// address, or for a page of the embedded front end the same route on the public web origin.
// It is copied from a popup menu the front end asks for, from the application menu's
// "copy-page-url:" items and from the item added to a page's own context menu.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/framework/core/app.hpp"

namespace desktop::tabs {

inline constexpr std::string_view kCopyPageUrlMenuPrefix = "copy-page-url:";

// The public web origin this build copies application-page links onto.
std::string_view public_web_origin();

// The rule behind every copy: the URL a webview reports, and the public origin.
std::expected<std::string, std::string> copyable_url(std::string_view reported_url, std::string_view public_origin);
fw::Result<std::string> current_copyable_tab_url(fw::App& app, uint32_t tab_id);

// "Copy page link", or its Chinese form for a language beginning with "zh".
std::string copy_page_link_title(const std::optional<std::string>& language);

// Pops the one-item menu up at a point the caller gives in its page's CSS pixels.
fw::Result<void> show_copy_page_url_menu(fw::App& app, const std::string& caller_label, std::optional<uint32_t> tab_id,
                                         const std::optional<std::string>& language, double x, double y,
                                         double viewport_width, double viewport_height);

// Computes the tab's link afresh and puts it on the clipboard.
fw::Result<void> copy_tab_link(fw::App& app, uint32_t tab_id);
// Tells the user a copy failed, without waiting for the dialog to be dismissed.
void show_copy_failure(fw::App& app, const std::string& message);

}  // namespace desktop::tabs
