#pragma once
// The application's menu bar and the handler of every menu pick.
#include <string>
#include <string_view>

#include "desktop/framework/core/app.hpp"

namespace desktop::app {

// The edition's display name, trimmed; "Quillary" when that leaves nothing.
std::string desktop_product_name(std::string_view edition_name = "Orvan");
fw::MenuBar build_menu_bar(std::string_view product_name, std::string_view version);
void handle_menu_event(fw::App& app, const fw::MenuEvent& event);

}  // namespace desktop::app
