#include "tolva/cli/entry.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "common/text/utf8.hpp"
#include "tolva/cli/action_context.hpp"
#include "tolva/cli/commands/actions.hpp"
#include "tolva/cli/commands/browsers.hpp"
#include "tolva/cli/commands/cooperate.hpp"
#include "tolva/cli/commands/human_loop.hpp"
#include "tolva/cli/commands/session.hpp"
#include "tolva/cli/commands/status.hpp"
#include "tolva/cli/commands/daemon.hpp"
#include "tolva/cli/commands/dialog_control.hpp"
#include "tolva/cli/commands/emulate.hpp"
#include "tolva/cli/commands/doctor.hpp"
#include "tolva/cli/commands/extract.hpp"
#include "tolva/cli/commands/install_skill.hpp"
#include "tolva/cli/commands/logs.hpp"
#include "tolva/cli/commands/navigation.hpp"
#include "tolva/cli/commands/observation.hpp"
#include "tolva/cli/commands/observation_view.hpp"
#include "tolva/cli/commands/page_reading.hpp"
#include "tolva/cli/commands/record.hpp"
#include "tolva/cli/commands/step.hpp"
#include "tolva/cli/quillary_tool/dispatch.hpp"
#include "tolva/cli/commands/screenshot.hpp"
#include "tolva/cli/commands/tabs.hpp"
#include "tolva/cli/commands/transfer.hpp"
#include "tolva/cli/commands/video.hpp"
#include "tolva/cli/commands/debug.hpp"
#include "tolva/cli/commands/wait_for_element.hpp"
#include "tolva/cli/error.hpp"
#include "tolva/cli/logging.hpp"
#include "tolva/cli/root.hpp"
#include "tolva/cli/update/update.hpp"

namespace tolva::cli {

namespace {

std::string program_name(const std::vector<std::string>& arguments) {
    if (arguments.empty()) return "tolva";
    std::string file = std::filesystem::path(arguments.front()).filename().string();
    if (file.empty() || !common::text::valid_utf8(file)) return "tolva";
    return file;
}

// The sub-command's full name for messages: "tab list", "video start".
std::string command_path(const args::Matches& root) {
    std::string out;
    for (const auto& n : root.chain()) out += (out.empty() ? "" : " ") + n;
    return out;
}

std::expected<void, CliError> dispatch(const args::Matches& root, const GlobalFlags& globals) {
    const args::Matches& sub = *root.sub;
    if (sub.name == "daemon") {
        auto r = daemon::dispatch(daemon::read_daemon_cmd(sub));
        if (!r) return std::unexpected(CliError(std::move(r.error())));
        return {};
    }
    if (sub.name == "logs") {
        auto cmd = logs::read_logs_cmd(sub);
        auto r = logs::run(cmd.lines, cmd.follow);
        if (!r) return std::unexpected(CliError(std::move(r.error())));
        return {};
    }
    if (sub.name == "session") return session::dispatch(sub, globals.json);
    if (sub.name == "status") return status::run(globals.json);
    if (sub.name == "browsers") return browsers::dispatch(globals.json);
    if (sub.name == "request-help") return human_loop::dispatch(human_loop::read_args(sub), globals.json);
    if (sub.name == "cooperate") return cooperate::dispatch(cooperate::read_args(sub));
    if (sub.name == "doctor") return doctor::dispatch(globals.json);
    if (sub.name == "update")
        return update::dispatch(update::UpdateArgs{sub.flag("check"), sub.flag("yes"), !sub.flag("no_restart_daemon")},
                                globals.json);
    if (sub.name == "install-skill") return install_skill::dispatch(install_skill::read_args(sub), globals.json);
    if (actions::is_action(sub.name)) return actions::dispatch(sub.name, sub, globals.json);
    if (sub.name == "emulate") return emulate::dispatch(emulate::read_args(sub), globals.json);
    if (sub.name == "screenshot") return screenshot::dispatch(sub, globals.json);
    if (sub.name == "snapshot") return observation::snapshot(sub, globals.json);
    if (sub.name == "observe") return observation::observe(sub, globals.json);
    if (sub.name == "view") return observation_view::dispatch(observation_view::read_view_args(sub));
    if (sub.name == "extract") return extract::dispatch(extract::read_args(sub), globals.json);
    if (sub.name == "evaluate") return page_reading::evaluate(sub, globals.json);
    if (sub.name == "wait-for-element") return waits::dispatch_wait_for_element(sub, globals.json);
    if (sub.name == "console") return page_reading::console(sub, globals.json);
    if (sub.name == "network") return page_reading::network(sub, globals.json);
    if (sub.name == "get-html") return page_reading::get_html(sub, globals.json);
    if (sub.name == "tab") return tab::dispatch(sub, globals.json);
    if (sub.name == "window") return tab::dispatch_window(sub, globals.json);
    if (sub.name == "upload") return upload::dispatch(sub, globals.json);
    if (sub.name == "download") return download::dispatch(sub, globals.json);
    if (sub.name == "dialog") return dialog_control::dispatch_dialog(sub);
    if (sub.name == "operation") return dialog_control::dispatch_operation(sub);
    if (sub.name == "video") return video::dispatch(sub, globals.json);
    if (sub.name == "debug") return debug::dispatch(debug::read_args(sub), globals.json);
    if (sub.name == "record") return record::dispatch(sub, globals.json);
    if (sub.name == "step") return step::dispatch(step::read_args(sub));
    if (sub.name == "quillary-tool") return quillary_tool::dispatch(quillary_tool::read_args(sub), globals.json);
    if (navigate::is_navigation(sub.name)) return navigate::dispatch(sub.name, sub, globals.json);
    // The parser yields only the commands of its grammar, each handled above.
    return std::unexpected(CliError(ipc_client::local_error(fmt::format("unrecognized subcommand '{}'", command_path(root)))));
}

}  // namespace

std::uint8_t run_main(const std::vector<std::string>& arguments) {
    std::vector<std::string> words(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end());
    args::Command root = root_command(words);
    auto parsed = args::parse(root, words, args::ParseOptions{program_name(arguments)});
    if (!parsed) return render_parse_error(std::move(parsed.error()), arguments, root);
    GlobalFlags globals = read_global_flags(*parsed);
    const std::string& name = parsed->sub->name;
    if (name != "daemon") logging::init(globals.quiet, globals.verbose);
    if (name == "daemon") update::install_daemon_hooks();
    else update::print_update_hint_from_cache(globals.json, globals.quiet, name);
    business_rpc::set_observation_context(globals.context);
    business_rpc::set_observation_dependencies(globals.depends_on);
    business_rpc::set_action_evidence(business_rpc::ActionEvidence{globals.observation, globals.expect});
    auto outcome = dispatch(*parsed, globals);
    if (outcome) return 0;
    return render_with_extras(outcome.error(), globals.json);
}

}  // namespace tolva::cli
