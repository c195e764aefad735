#include "tolva/cli/commands/session.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "common/json/codec.hpp"
#include "common/json/writer.hpp"
#include "tolva/cli/call/bindings.hpp"
#include "tolva/cli/call/ensure_daemon.hpp"
#include "tolva/cli/commands/actions.hpp"
#include "tolva/cli/commands/browsers.hpp"
#include "tolva/skill_install/sync.hpp"
#include "tolva/cli/commands/status.hpp"
#include "tolva/cli/logging.hpp"
#include "tolva/protocol/system.hpp"

namespace tolva::cli::session {

namespace pt = protocol::tools;
namespace cj = common::json;
namespace bind = business_rpc::bindings;
using nlohmann::json;

namespace {

constexpr std::string_view log_target = "tolva::cli::session";
constexpr auto start_limit = std::chrono::seconds(45);
constexpr auto list_limit = std::chrono::seconds(5);
constexpr auto waiting_notice_after = std::chrono::milliseconds(750);

void write_to(std::FILE* f, std::string_view text) {
    if (text.empty()) return;
    (void)std::fwrite(text.data(), 1, text.size(), f);
    (void)std::fflush(f);
}

bool terminal(std::FILE* f) { return ::isatty(::fileno(f)) == 1; }

std::string pretty(const json& value) {
    std::string out;
    cj::Writer w(out, cj::Style::Pretty);
    w.value(value);
    return out + "\n";
}

void warn(std::string_view message) { logging::log(log_target, logging::Level::Warn, message); }

// The skill sync before a start of one's own; a tracked start belongs to the desktop
// application, which keeps its tools itself.
void sync_skills(bool json_mode) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
        warn("skill sync skipped: cannot resolve $HOME error=could not resolve home directory");
        return;
    }
    auto report = skill_install::sync::sync_installed_skills(home);
    if (!json_mode) {
        std::string lines;
        for (const auto& h : report.synced) lines += fmt::format("\xE2\x89\x88 skill updated for {}\n", skill_install::as_str(h));
        for (const auto& [h, reason] : report.paused)
            lines += fmt::format("! skill auto-update paused for {}: {}; run `tolva doctor` for options\n", skill_install::as_str(h),
                                 skill_install::pause_reason_text(reason));
        write_to(stderr, lines);
    }
    for (const auto& [h, error] : report.failed) warn(fmt::format("skill sync failed harness={} error={}", skill_install::as_str(h), error));
}

std::string variant_name(ErrorCode code) { return std::string(protocol::debug_name(code)); }

std::expected<void, CliError> run_start(const std::string& socket, const args::Matches& m, bool json_mode) {
    StartRecord record;
    record.request_id = m.get<std::string>("request_id");
    record.resume_session = m.get<std::string>("resume_session");
    record.name = m.get<std::string>("name");
    record.browser = m.get<std::string>("browser");
    record.incognito = m.flag("incognito");
    if (auto w = m.get<std::uint32_t>("width")) record.width = *w;
    if (auto h = m.get<std::uint32_t>("height")) record.height = *h;
    record.focus = m.flag("focus");
    if (!record.request_id) sync_skills(json_mode);
    if (m.flag("unattended"))
        warn("--unattended is deprecated and has no effect; Automation settings in the browser extension control "
             "confirmation and human help");
    if (record.width.has_value() != record.height.has_value())
        return std::unexpected(CliError(ipc_client::local_error("--width and --height must be given together")));
    // The notice appears only for a start still waiting after 750 ms, and never after it ended:
    // whichever side swaps the flag first decides.
    auto decided = std::make_shared<std::atomic<bool>>(false);
    if (!json_mode)
        std::thread([decided] {
            std::this_thread::sleep_for(waiting_notice_after);
            if (!decided->exchange(true)) write_to(stderr, "waiting for browser extension to connect\xE2\x80\xA6\n");
        }).detach();
    auto reply = start_session(socket, record);
    decided->store(true);
    if (!reply) {
        const auto* rpc = std::get_if<CliError::Rpc>(&reply.error().value);
        if (json_mode || !rpc) return std::unexpected(std::move(reply.error()));
        StartExtras extras(reply.error());
        render_with_extras(reply.error(), false, &extras);
        return std::unexpected(CliError(CliError::Rendered{rpc->code, rpc->message}));
    }
    if (json_mode) {
        json out{{"agent_window_id", reply->agent_window_id ? json(*reply->agent_window_id) : json(nullptr)},
                 {"browser_instance_id", reply->browser_instance_id},
                 {"interaction", reply->interaction ? cj::to_value(*reply->interaction) : json(nullptr)},
                 {"session_id", reply->session_id}};
        write_to(stdout, pretty(out));
    } else {
        write_to(stdout, output::page_text(reply->session_id, terminal(stdout)) + "\n");
    }
    return {};
}

std::expected<void, CliError> run_stop(const std::string& socket, const args::Matches& m, bool json_mode) {
    auto session_id = m.get<std::string>("session_id");
    bool all = m.flag("all");
    if (!session_id && !all)
        return std::unexpected(CliError(ipc_client::local_error("session stop requires SESSION_ID or --all")));
    json params{{"all", all}};
    if (session_id) params["session_id"] = *session_id;
    if (auto b = m.get<std::string>("browser")) params["browser_instance_id"] = *b;
    auto reply = bind::call(bind::session_stop, socket, params);
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (json_mode) {
        json failed = json::array(), return_failures = json::array();
        for (const auto& f : reply->failed)
            failed.push_back({{"code", protocol::wire_name(f.code)}, {"message", f.message}, {"session_id", f.session_id}});
        for (const auto& f : reply->return_failures)
            return_failures.push_back({{"code", protocol::wire_name(f.code)}, {"message", f.message}, {"tab_id", f.tab_id}});
        write_to(stdout, pretty(json{{"failed", failed},
                                     {"return_failures", return_failures},
                                     {"returned_tab_ids", reply->returned_tab_ids},
                                     {"stopped", reply->stopped}}));
    } else {
        bool out_tty = terminal(stdout), err_tty = terminal(stderr);
        std::string out, err;
        for (const auto& id : reply->stopped) out += fmt::format("stopped {}\n", output::page_text(id, out_tty));
        if (!reply->returned_tab_ids.empty())
            out += fmt::format("returned borrowed tabs: [{}]\n", fmt::join(reply->returned_tab_ids, ", "));
        for (const auto& f : reply->return_failures)
            err += fmt::format("failed to return borrowed tab {}: {} - {}\n", f.tab_id, variant_name(f.code),
                               output::page_text(f.message, err_tty));
        for (const auto& f : reply->failed)
            err += fmt::format("failed to stop {}: {} - {}\n", output::page_text(f.session_id, err_tty),
                               variant_name(f.code), output::page_text(f.message, err_tty));
        write_to(stdout, out);
        write_to(stderr, err);
    }
    if (!reply->failed.empty())
        return std::unexpected(CliError(
            CliError::Rendered{reply->failed.front().code, fmt::format("failed to stop {} session(s)", reply->failed.size())}));
    return {};
}

std::expected<void, CliError> run_list(const std::string& socket, bool json_mode) {
    // No params member at all: the call path then adds no observation context either.
    auto reply = business_rpc::call_sync<ipc_client::SessionListReply>(socket, "session", protocol::Method::SessionList,
                                                                        std::nullopt, list_limit);
    if (!reply) return std::unexpected(std::move(reply.error()));
    const auto& sessions = reply->sessions;
    if (json_mode) {
        std::string text;
        cj::Writer w(text, cj::Style::Pretty);
        cj::write_any(w, sessions);
        write_to(stdout, text + "\n");
        return {};
    }
    if (sessions.empty()) {
        write_to(stdout, "(no active sessions)\n");
        return {};
    }
    bool tty = terminal(stdout);
    std::size_t w1 = 7, w2 = 7;
    std::vector<std::array<std::string, 3>> rows;
    for (const auto& s : sessions) {
        rows.push_back({output::page_text(s.session_id, tty), output::page_text(s.browser_instance_id, tty),
                        s.agent_window_id ? std::to_string(*s.agent_window_id) : std::string("-")});
        w1 = std::max(w1, rows.back()[0].size());
        w2 = std::max(w2, rows.back()[1].size());
    }
    std::string out = fmt::format("{:<{}}  {:<{}}  {}\n", "SESSION", w1, "BROWSER", w2, "AGENT WINDOW");
    for (const auto& r : rows) out += fmt::format("{:<{}}  {:<{}}  {}\n", r[0], w1, r[1], w2, r[2]);
    write_to(stdout, out);
    return {};
}

std::expected<void, CliError> run_request(const std::string& socket, const args::Matches& m) {
    std::string action = m.flag("prepare") ? "prepare" : m.flag("cancel") ? "cancel" : m.flag("claim") ? "claim" : "status";
    json params{{"action", action}, {"request_id", m.get<std::string>("request_id").value_or("")}};
    auto reply = bind::call(bind::session_request, socket, params);
    if (!reply) return std::unexpected(std::move(reply.error()));
    std::string text;
    try {
        text = pretty(*reply);
    } catch (const std::exception& e) {
        return std::unexpected(CliError(ipc_client::local_error("encode request status", {e.what()})));
    }
    write_to(stdout, text);
    return {};
}

}  // namespace

json start_params(const StartRecord& r) {
    json p = json::object();
    if (r.incognito) p["incognito"] = true;
    if (r.request_id) p["request_id"] = *r.request_id;
    if (r.resume_session) p["resume_session_id"] = *r.resume_session;
    if (r.name) p["task_name"] = *r.name;
    if (r.browser) p["browser_instance_id"] = *r.browser;
    if (r.width) p["width"] = *r.width;
    if (r.height) p["height"] = *r.height;
    p["focused"] = r.focus.value_or(false);
    return p;
}

std::expected<ipc_client::StartReply, CliError> start_session(const std::string& socket, const StartRecord& record) {
    if (record.incognito) {
        auto gate = require_daemon_protocol(socket, "session start --incognito", "1.4", protocol::supports_incognito_sessions);
        if (!gate) return std::unexpected(std::move(gate.error()));
    }
    auto method = record.request_id ? protocol::Method::SessionStartTracked : protocol::Method::SessionStart;
    return business_rpc::call_sync<ipc_client::StartReply>(socket, "session", method, start_params(record), start_limit);
}

std::expected<ipc_client::StopReply, CliError> stop_session(const std::string& socket, const std::string& session_id) {
    return bind::call(bind::session_stop, socket, json{{"all", false}, {"session_id", session_id}});
}

std::string StartExtras::text(bool tty) const {
    const auto* rpc = std::get_if<CliError::Rpc>(&error_.value);
    if (!rpc) return {};
    std::string out;
    if (rpc->code == ErrorCode::NotFound || rpc->code == ErrorCode::MultipleBrowsersOnline) {
        auto list = browsers::browsers_from_error_data(rpc->data);
        if (list.empty()) return {};
        bool not_found = rpc->code == ErrorCode::NotFound;
        out += not_found ? "no online browser matches the requested selector; connected browsers:\n" : "connected browsers:\n";
        out += browsers::connected_browser_table(list, tty);
        if (not_found)
            out += "the list shows what is connected now; it cannot tell a mistyped selector from an offline browser, so "
                   "check or reconnect the intended browser before starting on another instance\n";
    } else if (rpc->code == ErrorCode::InvalidParams && rpc->data && rpc->data->is_object()) {
        auto label = rpc->data->find("label");
        auto ids = rpc->data->find("instance_ids");
        if (label == rpc->data->end() || !label->is_string() || ids == rpc->data->end() || !ids->is_array()) return {};
        out += fmt::format("label \"{}\" matches multiple online browsers:\n", output::page_text(label->get<std::string>(), tty));
        for (const auto& id : *ids)
            if (id.is_string()) out += fmt::format("  - {}\n", output::page_text(id.get<std::string>(), tty));
    }
    return out;
}

std::expected<void, std::string> StartExtras::write_extras(std::FILE* out) {
    auto lines = text(terminal(out));
    if (lines.empty()) return {};
    if (std::fwrite(lines.data(), 1, lines.size(), out) != lines.size() || std::fflush(out) != 0)
        return std::unexpected(std::string("write to standard error failed"));
    return {};
}

std::expected<void, CliError> dispatch(const args::Matches& m, bool json_mode) {
    const args::Matches& sub = *m.sub;
    auto socket = ensure_daemon::daemon_socket();
    if (!socket) return std::unexpected(std::move(socket.error()));
    if (sub.name == "start") return run_start(*socket, sub, json_mode);
    if (sub.name == "stop") return run_stop(*socket, sub, json_mode);
    if (sub.name == "list") return run_list(*socket, json_mode);
    return run_request(*socket, sub);
}

}  // namespace tolva::cli::session
