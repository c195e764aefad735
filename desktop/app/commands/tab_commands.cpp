// Tab, window, zoom and clipboard commands. They run on the main thread, where the tab model
// and the windows live.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app/commands/args.hpp"
#include "desktop/app/commands/dispatcher.hpp"
#include "desktop/framework/core/app.hpp"
#include "desktop/tabs/clipboard.hpp"
#include "desktop/tabs/clipboard_image.hpp"
#include "desktop/tabs/page_link.hpp"
#include "desktop/tabs/commands.hpp"
#include "desktop/tabs/window.hpp"
#include "desktop/tabs/zoom.hpp"

namespace desktop::app::commands {

using Text = std::string;
template <class T>
using Opt = std::optional<T>;

namespace {

template <class T>
void answer_result(const fw::Resolver& resolver, const fw::Result<T>& r) {
    // The error test is made at run time, the other two at compile time: a void result has no
    // value to pass on, so its success is answered with null. Only the message of an error reaches
    // the page.
    if (!r) {
        resolver.reject(r.error().message);
    } else if constexpr (std::is_void_v<T>) {
        resolver.resolve(nullptr);
    } else {
        resolver.resolve(*r);
    }
}

// A command that acts on the caller's window: calls from a webview without one are refused.
template <class... T, class Body>
void add_windowed(CommandTable& table, std::string name, std::array<std::string_view, sizeof...(T)> keys, Body body) {
    table.add(std::move(name), Mode::Sync, [keys, body](fw::Invocation& inv, Services&) {
        auto args = decode<T...>(inv, keys);
        // The comma with void() gives the return expression type void whatever reject returns, so
        // it agrees with the lambda's other exits.
        if (!args) return inv.resolver.reject(std::move(args.error())), void();
        // Arguments are decoded first, so a bad argument is reported even when the window is
        // missing too. A missing application and a missing window end in the same refusal.
        auto window = inv.app ? inv.app->get_window(inv.webview.window_label) : nullptr;
        if (!window) return inv.resolver.reject("the calling webview has no window"), void();
        // The window has been checked by now, so bodies may dereference it. They receive the
        // invocation, the application, the window and then the decoded values in key order.
        std::apply([&](auto&&... a) { body(inv, *inv.app, window, a...); }, *args);
    });
}

}  // namespace

void register_tab_commands(CommandTable& t) {
    // The body ignores its window, as several below do, yet add_windowed still refuses a caller
    // without one. Registering such a command directly with the table would lift that condition.
    add_windowed<>(t, "get_tabs", {}, [](fw::Invocation& inv, fw::App& app, auto&) {
        answer_result(inv.resolver, tabs::get_tabs(app));
    });
    add_windowed<Text>(t, "open_tab", {"url"}, [](fw::Invocation& inv, fw::App& app, auto& w, const Text& url) {
        answer_result(inv.resolver, tabs::open_tab_with_activation(app, w, url, true));
    });
    add_windowed<std::uint32_t>(t, "switch_tab", {"tabId"},
                                [](fw::Invocation& inv, fw::App& app, auto& w, std::uint32_t id) {
                                    answer_result(inv.resolver, tabs::switch_tab(app, w, id));
                                });
    // An absent beforeTabId is passed on as an empty optional, so its meaning is settled in
    // tabs::reorder_tab and not here.
    add_windowed<std::uint32_t, Opt<std::uint32_t>>(
        t, "reorder_tab", {"tabId", "beforeTabId"},
        [](fw::Invocation& inv, fw::App& app, auto&, std::uint32_t id, const Opt<std::uint32_t>& before) {
            answer_result(inv.resolver, tabs::reorder_tab(app, id, before));
        });
    add_windowed<std::uint32_t>(t, "close_tab", {"tabId"},
                                [](fw::Invocation& inv, fw::App& app, auto& w, std::uint32_t id) {
                                    answer_result(inv.resolver, tabs::close_tab(app, w, id));
                                });
    add_windowed<Text>(t, "open_system_url", {"url"}, [](fw::Invocation& inv, fw::App& app, auto&, const Text& url) {
        answer_result(inv.resolver, tabs::open_system_url(app, url));
    });
    // Added to the table directly, so unlike the commands above it also serves a webview that has
    // no window.
    t.add("copy_image_to_clipboard", Mode::Sync, [](fw::Invocation& inv, Services&) {
        auto args = decode<std::vector<std::uint8_t>>(inv, {"imageBytes"});
        if (!args) return inv.resolver.reject(std::move(args.error())), void();
        // decode gives a tuple even for a single argument, hence std::get<0>.
        answer_result(inv.resolver, tabs::copy_image_to_clipboard(*inv.app, std::get<0>(*args)));
    });
    t.add("copy_text_to_clipboard", Mode::Sync, [](fw::Invocation& inv, Services&) {
        auto args = decode<Text>(inv, {"text"});
        if (!args) return inv.resolver.reject(std::move(args.error())), void();
        answer_result(inv.resolver, tabs::copy_text_to_clipboard(*inv.app, std::get<0>(*args)));
    });
    t.add("show_copy_page_url_menu", Mode::Sync, [](fw::Invocation& inv, Services&) {
        // The four coordinates share one type, so only the order of the keys tells them apart.
        // Types, keys and the names bound below must keep the same order; swapping x and y would
        // still compile.
        auto args = decode<Opt<std::uint32_t>, Opt<Text>, double, double, double, double>(
            inv, {"tabId", "language", "x", "y", "viewportWidth", "viewportHeight"});
        if (!args) return inv.resolver.reject(std::move(args.error())), void();
        auto& [tab, language, x, y, width, height] = *args;
        // The menu is given the calling webview's label, not a window, which is why this command
        // needs no window lookup.
        answer_result(inv.resolver,
                      tabs::show_copy_page_url_menu(*inv.app, inv.webview.label, tab, language, x, y, width, height));
    });
    // Only the direction and the application are passed on; the page to zoom is picked by
    // tabs::change_active_page_zoom.
    add_windowed<std::int8_t>(t, "change_page_zoom", {"direction"},
                              [](fw::Invocation& inv, fw::App& app, auto&, std::int8_t direction) {
                                  answer_result(inv.resolver, tabs::change_active_page_zoom(app, direction));
                              });
    add_windowed<>(t, "reset_active_page_zoom", {}, [](fw::Invocation& inv, fw::App& app, auto&) {
        answer_result(inv.resolver, tabs::reset_active_page_zoom(app));
    });
    add_windowed<>(t, "hide_page_zoom_panel", {}, [](fw::Invocation& inv, fw::App& app, auto&) {
        answer_result(inv.resolver, tabs::hide_page_zoom_panel(app));
    });
    // From here on the window commands act on the caller's own window, taken from the lookup, so
    // the page sends no window id and cannot address another one.
    add_windowed<>(t, "start_window_drag", {}, [](fw::Invocation& inv, fw::App&, auto& w) {
        answer_result(inv.resolver, tabs::start_window_drag(*w));
    });
    add_windowed<>(t, "minimize_window", {}, [](fw::Invocation& inv, fw::App&, auto& w) {
        answer_result(inv.resolver, tabs::minimize_window(*w));
    });
    add_windowed<>(t, "toggle_window_maximize", {}, [](fw::Invocation& inv, fw::App&, auto& w) {
        answer_result(inv.resolver, tabs::toggle_window_maximize(*w));
    });
    add_windowed<>(t, "get_window_maximized", {}, [](fw::Invocation& inv, fw::App&, auto& w) {
        answer_result(inv.resolver, tabs::get_window_maximized(*w));
    });
    // The answer is sent only after tabs::close_window has returned, so a refusal to close can
    // still be reported.
    add_windowed<>(t, "close_window", {}, [](fw::Invocation& inv, fw::App& app, auto& w) {
        answer_result(inv.resolver, tabs::close_window(app, *w));
    });
    // This always resolves with a bool and never rejects. Without an application the short circuit
    // answers false and the claim is not attempted; otherwise the answer is the result of the
    // claim made under the caller's label.
    t.add("claim_startup_screen", Mode::Sync, [](fw::Invocation& inv, Services&) {
        inv.resolver.resolve(inv.app && tabs::claim_startup_screen(*inv.app, inv.webview.label));
    });
}

}  // namespace desktop::app::commands
