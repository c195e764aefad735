// Tab, window, zoom and clipboard commands. They run on the main thread, where the tab model
// and the windows live.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app/commands/pending.hpp"

namespace desktop::app::commands {

using Text = std::string;
template <class T>
using Opt = std::optional<T>;

void register_tab_commands(CommandTable& t) {
    add_pending<>(t, "get_tabs", Mode::Sync);
    add_pending<Text>(t, "open_tab", Mode::Sync, {"url"});
    add_pending<std::uint32_t>(t, "switch_tab", Mode::Sync, {"tabId"});
    add_pending<std::uint32_t, Opt<std::uint32_t>>(t, "reorder_tab", Mode::Sync, {"tabId", "beforeTabId"});
    add_pending<std::uint32_t>(t, "close_tab", Mode::Sync, {"tabId"});
    add_pending<Text>(t, "open_system_url", Mode::Sync, {"url"});
    add_pending<std::vector<std::uint8_t>>(t, "copy_image_to_clipboard", Mode::Sync, {"imageBytes"});
    add_pending<Text>(t, "copy_text_to_clipboard", Mode::Sync, {"text"});
    add_pending<Opt<std::uint32_t>, Opt<Text>, double, double, double, double>(
        t, "show_copy_page_url_menu", Mode::Sync, {"tabId", "language", "x", "y", "viewportWidth", "viewportHeight"});
    add_pending<std::int8_t>(t, "change_page_zoom", Mode::Sync, {"direction"});
    add_pending<>(t, "reset_active_page_zoom", Mode::Sync);
    add_pending<>(t, "hide_page_zoom_panel", Mode::Sync);
    add_pending<>(t, "start_window_drag", Mode::Sync);
    add_pending<>(t, "minimize_window", Mode::Sync);
    add_pending<>(t, "toggle_window_maximize", Mode::Sync);
    add_pending<>(t, "get_window_maximized", Mode::Sync);
    add_pending<>(t, "close_window", Mode::Sync);
    add_pending<>(t, "claim_startup_screen", Mode::Sync);
}

}  // namespace desktop::app::commands
