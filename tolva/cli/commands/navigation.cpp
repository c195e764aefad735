#include "tolva/cli/commands/navigation.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "common/json/writer.hpp"
#include "tolva/cli/call/bindings.hpp"
#include "tolva/cli/error.hpp"
#include "tolva/cli/call/business_rpc.hpp"
#include "tolva/cli/call/ensure_daemon.hpp"
#include "tolva/cli/commands/actions.hpp"
#include "tolva/protocol/tools/navigation.hpp"

namespace tolva::cli::navigate {

namespace pt = protocol::tools;
namespace cj = common::json;
namespace bind = business_rpc::bindings;
using protocol::Method;

namespace {

void write_out(std::FILE* f, std::string_view text) {
    (void)std::fwrite(text.data(), 1, text.size(), f);
    (void)std::fflush(f);
}

void print_json(const std::function<void(cj::Writer&)>& members) {
    std::string out;
    cj::Writer w(out, cj::Style::Pretty);
    w.begin_object();
    members(w);
    w.end_object();
    out.push_back('\n');
    write_out(stdout, out);
}

void optional_string(cj::Writer& w, std::string_view key, const std::optional<std::string>& v) {
    if (!v) return;
    w.key(key);
    w.string(*v);
}

pt::WaitUntil wait_until(const args::Matches& m) {
    auto word = m.get<std::string>("wait_until").value_or("load");
    if (word == "domcontentloaded") return pt::WaitUntil::DomContentLoaded;
    if (word == "networkidle") return pt::WaitUntil::NetworkIdle;
    if (word == "commit") return pt::WaitUntil::Commit;
    return pt::WaitUntil::Load;
}

std::uint32_t timeout_ms(const args::Matches& m, std::uint32_t fallback) {
    return m.get<std::uint32_t>("timeout").value_or(fallback);
}


// The page-controlled warning of a wait that ran out of time on standard error; the dialogs on
// standard output after the result lines.
void print_warning_and_dialogs(const std::string& reached, const std::optional<std::string>& error_text,
                               const std::vector<pt::JavaScriptDialogInfo>& list) {
    if (reached == "timeout" && error_text)
        write_out(stderr, fmt::format("warning: {}\n", output::page_text(*error_text, ::isatty(2) == 1)));
    dialogs::print_dialog_summaries(list);
}

std::expected<void, CliError> run_navigate_url(const args::Matches& m, bool json) {
    TRY_ASSIGN(socket, ensure_daemon::daemon_socket());
    auto url = m.get<std::string>("url");
    if (!url) return std::unexpected(CliError(ipc_client::local_error("navigate requires a url")));
    auto session = m.get<std::string>("session");
    if (!session) return std::unexpected(CliError(ipc_client::local_error("navigate requires --session <session-id>")));
    pt::NavigateParams p;
    p.session_id = *session;
    p.url = *url;
    p.tab_id = m.get<std::int64_t>("tab_id");
    p.wait_until = wait_until(m);
    p.timeout_ms = timeout_ms(m, 30000);
    TRY_ASSIGN(r, bind::call(bind::navigate, socket, p, *p.timeout_ms));
    if (json) {
        print_json([&](cj::Writer& w) {
            w.key("tab_id");
            w.signed_integer(r.tab_id);
            w.key("url");
            w.string(r.url);
            optional_string(w, "final_url", r.final_url);
            w.key("reached");
            w.string(r.reached);
            optional_string(w, "error_text", r.error_text);
            dialogs::write_dialogs_json(w, r.dialogs);
        });
    } else {
        bool t = ::isatty(1) == 1;
        std::string text = fmt::format("tab={} reached={}\n", r.tab_id, output::page_text(r.reached, t));
        if (r.final_url) text += fmt::format("url={}\n", output::page_text(*r.final_url, t));
        write_out(stdout, text);
        print_warning_and_dialogs(r.reached, r.error_text, r.dialogs);
    }
    if (r.reached == "timeout") return std::unexpected(CliError(CliError::RenderedExit{4}));
    return {};
}

template <class R>
std::expected<void, CliError> print_history_result(const R& r, std::string_view name, bool json) {
    if (json) {
        print_json([&](cj::Writer& w) {
            w.key("tab_id");
            w.signed_integer(r.tab_id);
            optional_string(w, "previous_url", r.previous_url);
            optional_string(w, "final_url", r.final_url);
            w.key("reached");
            w.string(r.reached);
            optional_string(w, "error_text", r.error_text);
            dialogs::write_dialogs_json(w, r.dialogs);
        });
    } else {
        bool t = ::isatty(1) == 1;
        std::string text = fmt::format("{}: tab={} reached={}\n", name, r.tab_id, output::page_text(r.reached, t));
        if (r.previous_url) text += fmt::format("previous_url={}\n", output::page_text(*r.previous_url, t));
        if (r.final_url) text += fmt::format("final_url={}\n", output::page_text(*r.final_url, t));
        write_out(stdout, text);
        print_warning_and_dialogs(r.reached, r.error_text, r.dialogs);
    }
    if (r.reached == "timeout") return std::unexpected(CliError(CliError::RenderedExit{4}));
    return {};
}

template <class R>
std::expected<void, CliError> run_history(const args::Matches& m, bool json, const bind::Row<pt::NavigateHistoryParams, R>& row,
                                          std::string_view name) {
    TRY_ASSIGN(socket, ensure_daemon::daemon_socket());
    pt::NavigateHistoryParams p;
    p.session_id = m.get<std::string>("session").value_or("");
    p.tab_id = m.get<std::int64_t>("tab_id");
    p.wait_until = wait_until(m);
    p.timeout_ms = timeout_ms(m, 15000);
    TRY_ASSIGN(r, bind::call(row, socket, p, *p.timeout_ms));
    return print_history_result(r, name, json);
}

std::expected<void, CliError> run_back(const args::Matches& m, bool json) {
    return run_history(m, json, bind::navigate_back, "navigate-back");
}

std::expected<void, CliError> run_forward(const args::Matches& m, bool json) {
    return run_history(m, json, bind::navigate_forward, "navigate-forward");
}

std::expected<void, CliError> run_navigate(const args::Matches& m, bool json) {
    if (m.sub && m.sub->name == "back") return run_back(*m.sub, json);
    if (m.sub && m.sub->name == "forward") return run_forward(*m.sub, json);
    return run_navigate_url(m, json);
}

std::expected<void, CliError> run_reload(const args::Matches& m, bool json) {
    TRY_ASSIGN(socket, ensure_daemon::daemon_socket());
    pt::ReloadParams p;
    p.session_id = m.get<std::string>("session").value_or("");
    p.tab_id = m.get<std::int64_t>("tab_id");
    p.wait_until = wait_until(m);
    p.timeout_ms = timeout_ms(m, 15000);
    if (m.flag("hard")) p.hard = true;
    TRY_ASSIGN(r, bind::call(bind::reload, socket, p, *p.timeout_ms));
    return print_history_result(r, "reload", json);
}

std::expected<void, CliError> run_wait_ms(const args::Matches& m, bool json) {
    TRY_ASSIGN(socket, ensure_daemon::daemon_socket());
    pt::WaitMsParams p;
    p.duration_ms = m.get<std::uint64_t>("duration").value_or(0);
    TRY_ASSIGN(r, bind::call(bind::wait_ms, socket, p, p.duration_ms));
    if (json) {
        print_json([&](cj::Writer& w) {
            w.key("waited_ms");
            w.unsigned_integer(r.waited_ms);
        });
    } else {
        write_out(stdout, fmt::format("waited_ms={}\n", r.waited_ms));
    }
    return {};
}

std::expected<void, CliError> run_wait_for_navigation(const args::Matches& m, bool json) {
    TRY_ASSIGN(socket, ensure_daemon::daemon_socket());
    pt::WaitForNavigationParams p;
    p.session_id = m.get<std::string>("session").value_or("");
    p.tab_id = m.get<std::int64_t>("tab_id");
    p.wait_until = wait_until(m);
    p.timeout_ms = timeout_ms(m, 30000);
    TRY_ASSIGN(r, bind::call(bind::wait_for_navigation, socket, p, *p.timeout_ms));
    std::string reached(cj::wire_name(r.reached));
    if (json) {
        print_json([&](cj::Writer& w) {
            w.key("tab_id");
            w.signed_integer(r.tab_id);
            w.key("reached");
            w.string(reached);
            optional_string(w, "error_text", r.error_text);
            dialogs::write_dialogs_json(w, r.dialogs);
        });
    } else {
        write_out(stdout, fmt::format("tab={} reached={}\n", r.tab_id, reached));
        print_warning_and_dialogs(reached, r.error_text, r.dialogs);
    }
    // A wait that ran out of time is an ordinary answer here, unlike the history commands.
    return {};
}

struct Entry {
    std::string_view name;
    std::expected<void, CliError> (*run)(const args::Matches&, bool);
};

constexpr Entry table[] = {
    {"navigate", run_navigate},
    {"navigate-back", run_back},
    {"navigate-forward", run_forward},
    {"reload", run_reload},
    {"wait-ms", run_wait_ms},
    {"wait-for-navigation", run_wait_for_navigation},
};

}  // namespace

bool is_navigation(std::string_view name) {
    for (const auto& e : table)
        if (e.name == name) return true;
    return false;
}

std::expected<void, CliError> dispatch(std::string_view name, const args::Matches& m, bool json) {
    for (const auto& e : table)
        if (e.name == name) return e.run(m, json);
    return {};
}

}  // namespace tolva::cli::navigate
