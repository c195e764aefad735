#include "tolva/cli/commands/declarations.hpp"

#include <initializer_list>
#include <string>

namespace tolva::cli::commands {

using args::Arg;
using args::Command;

namespace {

struct Nested {
    const char* name;
    const char* about;
    void (*declare)(Command&);
};

void wrapper(Command& c, std::initializer_list<Nested> subs) {
    c.subcommand_required = true;
    c.help_when_empty = true;
    for (const auto& s : subs) {
        Command sub(s.name, s.about);
        if (s.declare) s.declare(sub);
        c.subcommand(std::move(sub));
    }
}

}  // namespace

void declare_quillary_tool(Command&) {}
void declare_dialog(Command& c) { wrapper(c, {{"status", "", nullptr}, {"accept", "", nullptr}, {"dismiss", "", nullptr}}); }
void declare_operation(Command& c) { wrapper(c, {{"await", "", nullptr}, {"cancel", "", nullptr}}); }
void declare_cooperate(Command&) {}
void declare_step(Command&) {}
void declare_view(Command&) {}
void declare_install_skill(Command&) {}
void declare_update(Command&) {}
void declare_session(Command& c) {
    wrapper(c, {{"start", "", nullptr}, {"stop", "", nullptr}, {"list", "", nullptr}, {"request", "", nullptr}});
}
void declare_tab(Command& c) {
    wrapper(c, {{"list", "", nullptr},
                {"create", "", nullptr},
                {"close", "", nullptr},
                {"select", "", nullptr},
                {"borrow", "", nullptr},
                {"return", "", nullptr}});
}
void declare_window(Command& c) { wrapper(c, {{"resize", "", nullptr}}); }
void declare_emulate(Command&) {}
void declare_screenshot(Command&) {}
void declare_snapshot(Command&) {}
void declare_observe(Command&) {}
void declare_console(Command&) {}
void declare_network(Command&) {}
void declare_debug(Command&) {}
void declare_get_html(Command&) {}
void declare_extract(Command&) {}
void declare_navigate(Command&) {}
void declare_navigate_history(Command&) {}
void declare_reload(Command&) {}
void declare_click(Command&) {}
void declare_hover(Command&) {}
void declare_wheel(Command&) {}
void declare_drag(Command&) {}
void declare_scroll_to(Command&) {}
void declare_focus(Command&) {}
void declare_fill(Command&) {}
void declare_press(Command&) {}
void declare_select(Command&) {}
void declare_upload(Command&) {}
void declare_download(Command&) {}
void declare_evaluate(Command&) {}
void declare_wait_for_navigation(Command&) {}
void declare_wait_for_element(Command&) {}
void declare_wait_ms(Command&) {}
void declare_request_help(Command&) {}
void declare_record(Command& c) { wrapper(c, {{"start", "", nullptr}, {"stop", "", nullptr}}); }
void declare_video(Command& c) {
    wrapper(c, {{"start", "", nullptr},
                {"status", "", nullptr},
                {"stop", "", nullptr},
                {"save", "", nullptr},
                {"list", "", nullptr},
                {"discard", "", nullptr}});
}

}  // namespace tolva::cli::commands
