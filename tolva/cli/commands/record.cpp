/*
 * Runs a user-action recording from the command line and saves its trace. `dispatch` picks start
 * or stop: start opens a session and blocks until the trace arrives, while stop asks the daemon to
 * end that recording and gets the trace itself. From there both take the same path: export with a
 * recovery copy, print the summary, stop the session, clear the state file, and merge the
 * outcomes. The state file written by start is how stop finds the session; without one, stop tries
 * to export a trace kept from an earlier failed export.
 */
#include "tolva/cli/commands/record.hpp"

#include <cstdio>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json/codec.hpp"
#include "common/text/utf8.hpp"
#include "tolva/cli/call/bindings.hpp"
#include "tolva/cli/call/ensure_daemon.hpp"
#include "tolva/cli/commands/record_recovery.hpp"
#include "tolva/cli/commands/record_state.hpp"
#include "tolva/cli/commands/session.hpp"
#include "tolva/protocol/tools/record.hpp"

namespace tolva::cli::record {

namespace fs = std::filesystem;
namespace cj = common::json;
namespace pt = protocol::tools;
namespace bind = business_rpc::bindings;
using nlohmann::json;

namespace {

CliError local(std::string message) { return CliError(ipc_client::local_error(std::move(message))); }

// A path may hold bytes that are not UTF-8; the lossy form keeps the printed line and the JSON
// document valid text.
std::string shown(const fs::path& p) { return common::text::utf8_lossy(p.string()); }

// Flushes even after a short write and succeeds only if both steps did: output is buffered, so a
// full disk or closed pipe may show only at the flush.
bool write_out(std::FILE* f, const std::string& text) {
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fflush(f) == 0 && ok;
}

// Without --url the recorder opens its default page; these failures mean that page did not load.
bool start_page_unreachable(const CliError& error) {
    const auto* rpc = std::get_if<CliError::Rpc>(&error.value);
    if (!rpc) return false;
    if (rpc->code == ErrorCode::Timeout || rpc->code == ErrorCode::CdpFailed) return true;
    // This code alone is not enough to blame the page, so the message must also name a restricted
    // URL or about:blank.
    return rpc->code == ErrorCode::InvalidParams &&
           (rpc->message.find("restricted URL") != std::string::npos || rpc->message.find("about:blank") != std::string::npos);
}

// The summary is printed only after the export succeeded, so an error from it means the bundle is
// already on disk.
std::expected<void, CliError> finish_recording(const fs::path& output, const pt::RecordedTrace& trace, bool json_mode) {
    auto exported = bundle::export_with_recovery(output, trace);
    if (!exported) return std::unexpected(CliError(std::move(exported.error())));
    return render_saved_trace(trace, output, *exported, json_mode);
}

// `record start` and `record stop` both end the recording's session when the recording ends;
// whichever comes second finds it gone or being stopped by the other, which is the end both
// wanted, not a failure.
bool already_gone(const CliError& error) {
    // The timeout is matched by its exact message, because another timeout does not tell whether
    // the session is ending.
    const auto* rpc = std::get_if<CliError::Rpc>(&error.value);
    return rpc && (rpc->code == ErrorCode::NotFound ||
                   (rpc->code == ErrorCode::Timeout && rpc->message == "session stop is already in progress"));
}

// The outcome of a recording whose session was stopped after its export: the export's failure
// first, else the stop's.
std::expected<void, CliError> after_stop(std::expected<void, CliError> outcome,
                                         const std::expected<ipc_client::StopReply, CliError>& stopped) {
    if (!outcome) return outcome;
    if (!stopped && !already_gone(stopped.error())) return std::unexpected(stopped.error());
    return {};
}

// All local checks come before the daemon is contacted, so a refused start opens no session. Once
// the session exists, each failing path below stops it again.
std::expected<void, CliError> run_start(const args::Matches& m, bool json_mode) {
    fs::path output = m.get<std::string>("output").value_or("trace");
    auto state = record_state::read();
    if (state) return std::unexpected(local(std::string(record_state::already_recording_message)));
    // A state file that is there but unreadable would start a recording `record stop` cannot find.
    if (!state.error().absent) return std::unexpected(CliError(std::move(state.error().error)));
    // The next export saves its own trace to the same recovery place, so a trace still waiting
    // there has to be exported first.
    if (record_recovery::exists())
        return std::unexpected(local("a previous recording was not exported; run `tolva record stop --output <dir>` to recover it first"));
    // Checked now so that a bad path is reported before the user has recorded anything; the export
    // inspects it again, as it may change meanwhile.
    if (auto checked = check_output_dir(output); !checked) return std::unexpected(CliError(std::move(checked.error())));
    TRY_ASSIGN(socket, ensure_daemon::daemon_socket());

    session::StartRecord start;
    start.browser = m.get<std::string>("browser");
    start.focus = true;
    TRY_ASSIGN(session, session::start_session(socket, start));
    const std::string& session_id = session.session_id;

    pt::RecordStartParams params;
    params.session_id = session_id;
    params.tab_id = m.get<std::int64_t>("tab_id");
    auto url = m.get<std::string>("url");
    params.url = url;
    params.purpose = m.get<std::string>("purpose");
    if (auto t = m.get<std::uint64_t>("max_page_tokens")) params.max_page_tokens = static_cast<std::uint32_t>(*t);
    params.redact_values = m.flag("redact_values");
    // Version 3 is asked for, but the reply may still hold a version 2 trace, which the export and
    // the summary both handle.
    params.trace_version = 3;
    params.supports_tab_switch_steps = true;
    auto started = bind::call(bind::record_start, socket, params);
    if (!started) {
        (void)session::stop_session(socket, session_id);
        CliError error = std::move(started.error());
        // The reason is added only when no --url was given. The `std::get` cannot throw, because
        // `start_page_unreachable` is true only for an Rpc error.
        if (!url && start_page_unreachable(error))
            std::get<CliError::Rpc>(error.value).data = json{{"reason", "record_start_page_unreachable"}};
        return std::unexpected(std::move(error));
    }
    // The session id is stored only once the recording runs. If that fails the session is stopped,
    // since `record stop` would have no way to find it.
    if (auto written = record_state::write(session_id); !written) {
        (void)session::stop_session(socket, session_id);
        return std::unexpected(CliError(std::move(written.error())));
    }
    // Left out in JSON mode, where stdout carries one document. A failed write is ignored, as the
    // recording itself is not affected.
    if (!json_mode) (void)write_out(stdout, fmt::format("recording on tab={} — click 结束 in the browser when done\n", started->tab_id));

    std::expected<void, CliError> outcome;
    // Blocks until the recording ends or the call fails. A failure is kept in `outcome` instead of
    // returned, so that the cleanup below still runs.
    auto awaited = bind::call(bind::record_await, socket, pt::RecordAwaitParams{session_id, bind::record_await_timeout_ms});
    if (!awaited) outcome = std::unexpected(std::move(awaited.error()));
    else outcome = finish_recording(output, awaited->trace, json_mode);
    auto stopped = session::stop_session(socket, session_id);
    record_state::clear_session(session_id);
    return after_stop(std::move(outcome), stopped);
}

std::expected<void, CliError> run_stop(const args::Matches& m, bool json_mode) {
    fs::path output = m.get<std::string>("output").value_or("trace");
    // Comes before the daemon is asked to stop, so a bad path leaves the recording running and the
    // command can be repeated with another one.
    if (auto checked = check_output_dir(output); !checked) return std::unexpected(CliError(std::move(checked.error())));
    auto state = record_state::read();
    if (!state) {
        // No recording under way: export a trace an earlier export failed to write, daemon or not.
        auto recovered = bundle::export_kept_trace(output);
        if (!recovered) return std::unexpected(CliError(std::move(recovered.error())));
        // A successful result holding an empty optional means no trace was kept, so there is
        // nothing to stop and nothing to recover.
        if (!*recovered) return std::unexpected(local(std::string(record_state::no_recording_message)));
        return render_saved_trace((*recovered)->trace, output, (*recovered)->bundle, json_mode);
    }
    const std::string session_id = state->session_id;
    TRY_ASSIGN(socket, ensure_daemon::daemon_socket());
    auto stopped_recording = bind::call(bind::record_stop, socket, pt::RecordStopParams{session_id});
    if (!stopped_recording) {
        CliError error = std::move(stopped_recording.error());
        // The daemon does not know this recording, so the state entry is dropped; otherwise
        // `run_start` would keep refusing. Other errors leave the entry, and stop can be tried
        // again.
        if (auto* rpc = std::get_if<CliError::Rpc>(&error.value); rpc && rpc->code == ErrorCode::NotFound) {
            record_state::clear_session(session_id);
            rpc->message = fmt::format("{}; cleared the stale recording state for session {}, so `tolva record start` can run again",
                                       rpc->message, session_id);
        }
        return std::unexpected(std::move(error));
    }
    auto outcome = finish_recording(output, stopped_recording->trace, json_mode);
    auto stopped = session::stop_session(socket, session_id);
    record_state::clear_session(session_id);
    return after_stop(std::move(outcome), stopped);
}

}  // namespace

// In JSON mode both trace versions share one document, with `states_dir` null when the export
// names no states folder. Text mode has its own line for each version.
std::expected<void, CliError> render_saved_trace(const pt::RecordedTrace& trace, const fs::path& output,
                                                 const bundle::ExportedBundle& outcome, bool json_mode) {
    fs::path trace_path = output / "trace.json";
    fs::path states_dir = outcome.states_dir.value_or(output / "states");
    const auto* v3 = std::get_if<pt::TraceV3>(&trace.value);
    bool written = true;
    if (json_mode) {
        json doc{{"output", shown(output)},
                 {"states_dir", outcome.states_dir ? json(shown(*outcome.states_dir)) : json(nullptr)},
                 {"trace", cj::to_value(trace)},
                 {"trace_json", shown(trace_path)},
                 {"trace_version", outcome.version},
                 {"window_closed", true}};
        written = write_out(stdout, cj::write(doc) + "\n");
    } else if (v3) {
        written = write_out(stdout, fmt::format("saved {} steps to {} and {} states to {}\n", v3->steps.size(), shown(trace_path),
                                                v3->states.size(), shown(states_dir)));
    } else {
        const auto& v2 = std::get<pt::TraceV2>(trace.value);
        // Goes to stderr, so a script reading stdout does not meet it.
        if (outcome.no_state_files)
            (void)write_out(stderr,
                            "note: extension returned trace v2 (no page observations); update the Ferrule extension for v3 bundles\n");
        written = write_out(stdout, fmt::format("saved {} steps to {} (trace v2)\n", v2.steps.size(), shown(trace_path)));
    }
    if (!written) return std::unexpected(local("write record summary"));
    return {};
}

// Needs `m.sub` to be set. A name other than `start` runs stop, so the parser must already have
// limited the names.
std::expected<void, CliError> dispatch(const args::Matches& m, bool json_mode) {
    const args::Matches& sub = *m.sub;
    if (sub.name == "start") return run_start(sub, json_mode);
    return run_stop(sub, json_mode);
}

}  // namespace tolva::cli::record
