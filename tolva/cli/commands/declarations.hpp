/*
 * Gives the sub-command families one common shape for describing themselves: a free function that
 * takes a mutable args::Command and returns nothing. Its result is whatever it leaves in the
 * caller's object, so the command has to exist before the call and be kept afterwards.
 */
#pragma once
// The options records of the sub-commands whose runs live in other command families: each adds
// its arguments and nested sub-commands to the freshly named sub-command.

#include "tolva/cli/args/parser.hpp"

namespace tolva::cli::commands {

// Every function in this list has the type void(args::Command&), so a pointer to one can be used
// wherever a pointer to another fits. Giving one of them an extra parameter or a return value
// would end that, even where direct calls still compile.
void declare_quillary_tool(args::Command& c);
void declare_dialog(args::Command& c);
void declare_operation(args::Command& c);
void declare_cooperate(args::Command& c);
void declare_step(args::Command& c);
void declare_view(args::Command& c);
void declare_install_skill(args::Command& c);
void declare_update(args::Command& c);
void declare_session(args::Command& c);
void declare_tab(args::Command& c);
void declare_window(args::Command& c);
void declare_emulate(args::Command& c);
void declare_screenshot(args::Command& c);
void declare_snapshot(args::Command& c);
void declare_observe(args::Command& c);
void declare_console(args::Command& c);
void declare_network(args::Command& c);
void declare_debug(args::Command& c);
void declare_get_html(args::Command& c);
void declare_extract(args::Command& c);
void declare_navigate(args::Command& c);
void declare_navigate_history(args::Command& c);
void declare_reload(args::Command& c);
void declare_click(args::Command& c);
void declare_hover(args::Command& c);
void declare_wheel(args::Command& c);
void declare_drag(args::Command& c);
void declare_scroll_to(args::Command& c);
void declare_focus(args::Command& c);
void declare_fill(args::Command& c);
void declare_press(args::Command& c);
void declare_select(args::Command& c);
void declare_upload(args::Command& c);
void declare_download(args::Command& c);
void declare_evaluate(args::Command& c);
void declare_wait_for_navigation(args::Command& c);
void declare_wait_for_element(args::Command& c);
void declare_wait_ms(args::Command& c);
void declare_request_help(args::Command& c);
void declare_record(args::Command& c);
void declare_video(args::Command& c);

}  // namespace tolva::cli::commands
