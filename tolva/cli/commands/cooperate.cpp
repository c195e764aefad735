/*
 * Turns parsed cooperate options into daemon requests and prints the final reply as JSON. dispatch
 * refuses bad option combinations first, prepares the baseline and full-output inputs, obtains the
 * socket, and then sends either one request or the sync and wait loop of settle_sync. The reply is
 * one JSON value that later steps change in place, so their order matters: policy check, sync
 * view, saving, folding, then the output path. Errors travel back as CliError, and standard output
 * is written only after the whole text has been rendered.
 */
#include "tolva/cli/commands/cooperate.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "common/json/codec.hpp"
#include "common/json/writer.hpp"
#include "tolva/cli/call/bindings.hpp"
#include "tolva/cli/call/ensure_daemon.hpp"
#include "tolva/cli/commands/full_observation.hpp"
#include "tolva/cli/commands/observation_view.hpp"

namespace tolva::cli::cooperate {

namespace pt = protocol::tools;
namespace cj = common::json;
namespace bind = business_rpc::bindings;
using nlohmann::json;

namespace {

constexpr std::uint64_t default_hand_back_wait_ms = 1000;
// Lines kept on each side of a match when the option is absent: a match at index 20 keeps 8
// through 32.
constexpr std::uint32_t default_context_lines = 12;

std::expected<void, CliError> local(std::string message) {
    return std::unexpected(CliError(ipc_client::local_error(std::move(message))));
}

// Missing or non-boolean members read as false, so a reply must state readiness explicitly. A true
// "stopped" outweighs a true "ready".
bool wait_ready(const json& reply) {
    if (!reply.is_object()) return false;
    auto ready = reply.find("ready");
    auto stopped = reply.find("stopped");
    bool is_ready = ready != reply.end() && ready->is_boolean() && ready->get<bool>();
    bool is_stopped = stopped != reply.end() && stopped->is_boolean() && stopped->get<bool>();
    return is_ready && !is_stopped;
}

// A null reply becomes an object so that the outcome can still be recorded. Any other non-object
// is left alone, because indexing it by key would throw.
void set_settle(json& reply, std::uint64_t attempts, std::string_view outcome) {
    if (reply.is_null()) reply = json::object();
    if (!reply.is_object()) return;
    reply["settle"] = json{{"outcome", outcome}, {"sync_attempts", attempts}};
}

}  // namespace

// An action that is absent or not recognised falls back to Status. An unrecognised policy leaves
// the field empty, which dispatch treats the same as no policy given.
CooperateArgs read_args(const args::Matches& m) {
    CooperateArgs a;
    a.action = cj::enum_from_wire<pt::CooperateAction>(m.get<std::string>("action").value_or("status"))
                   .value_or(pt::CooperateAction::Status);
    a.session = m.get<std::string>("session").value_or("");
    if (auto p = m.get<std::string>("policy")) a.policy = cj::enum_from_wire<pt::ControlPolicy>(*p);
    a.tab_id = m.get<std::int64_t>("tab_id");
    a.timeout_ms = m.get<std::uint64_t>("timeout_ms");
    if (auto t = m.get<std::uint64_t>("max_tokens")) a.max_tokens = static_cast<std::uint32_t>(*t);
    a.match_text = m.get_all<std::string>("match_text");
    if (auto c = m.get<std::uint64_t>("context_lines")) a.context_lines = static_cast<std::uint32_t>(*c);
    a.save_full = m.get<std::string>("save_full");
    a.baseline = m.get<std::string>("baseline");
    a.settle = m.flag("settle");
    return a;
}

std::expected<json, CliError> call_action(const pt::CooperateParams& params, pt::CooperateAction action,
                                          std::optional<std::uint64_t> hand_back_wait_ms, const std::string& socket,
                                          std::string_view label) {
    pt::CooperateParams p = params;
    p.action = action;
    if (action == pt::CooperateAction::Wait) {
        p.control_policy.reset();
        p.timeout_ms = hand_back_wait_ms.value_or(default_hand_back_wait_ms);
    }
    // The binding is rebuilt for each call so that the request carries the caller's label while
    // keeping the limit of the ordinary cooperate binding.
    return bind::call<json>(bind::Binding{protocol::Method::ToolCooperate, label, bind::cooperate.bind().limit}, socket, p);
}

std::expected<void, CliError> check_policy_acknowledged(const json& reply, std::optional<pt::ControlPolicy> policy) {
    if (!policy || *policy == pt::ControlPolicy::Strict) return {};
    if (!reply.is_object() || !reply.contains("context_id")) return {};
    auto ack = reply.find("control_policy");
    std::string acknowledged = ack != reply.end() && ack->is_string() ? ack->get<std::string>() : "";
    // Target must come back as exactly "target"; Auto accepts either concrete policy. A missing or
    // non-string acknowledgement became an empty string above and matches neither.
    bool accepted = *policy == pt::ControlPolicy::Target ? acknowledged == "target"
                                                          : (acknowledged == "strict" || acknowledged == "target");
    if (accepted) return {};
    return std::unexpected(CliError(CliError::Rpc{
        ErrorCode::Unsupported,
        "Control policy was not acknowledged; update the CLI, restart its daemon and update the extension. With a "
        "current CLI and an older extension, pass --policy strict on every sync/enable and step to retain legacy "
        "behavior; expect conditions still require protocol 1.8",
        json{{"effect_state", "none"},
             {"phase", "negotiate"},
             {"reason", "unsupported_feature"},
             {"requested_policy", cj::wire_name(*policy)},
             {"required_protocol", "1.8"}},
        std::nullopt}));
}

// Counts every request in calls before sending it, so failed ones count too. Two refused syncs,
// each followed by a ready wait, and then a good sync give calls + 5 and sync_attempts 3.
std::expected<json, CliError> settle_sync(const pt::CooperateParams& params, std::optional<std::uint64_t> wait_ms,
                                          const std::string& socket, std::string_view label, unsigned& calls) {
    for (std::uint64_t attempt = 1;; ++attempt) {
        ++calls;
        auto synced = call_action(params, pt::CooperateAction::Sync, wait_ms, socket, label);
        if (synced) {
            set_settle(*synced, attempt, "synchronized");
            return synced;
        }
        // The third refusal, or an error of any other kind, goes back to the caller unchanged.
        // This test is also what bounds the loop, which has no condition of its own.
        if (attempt == 3 || !is_transient_sync_refusal(synced.error())) return synced;
        ++calls;
        auto waited = call_action(params, pt::CooperateAction::Wait, wait_ms, socket, label);
        if (!waited) return waited;
        if (!wait_ready(*waited)) {
            // A person's hold hands out no usable context.
            if (waited->is_object()) waited->erase("context_id");
            // The attempt number counts syncs, not waits: one refused sync and a wait that is not
            // ready report sync_attempts 1. This is returned as a reply, not as an error.
            set_settle(*waited, attempt, "not_ready");
            return waited;
        }
    }
}

bool is_transient_sync_refusal(const CliError& error) {
    const auto* rpc = std::get_if<CliError::Rpc>(&error.value);
    // The object check must come before the lookups below, since value() throws on other JSON
    // types. With a null default, a missing member simply compares unequal.
    if (!rpc || rpc->code != ErrorCode::PermissionDenied || !rpc->data || !rpc->data->is_object()) return false;
    return rpc->data->value("reason", json()) == "cooperation_sync_required" && rpc->data->value("effect_state", json()) == "none";
}

std::expected<void, CliError> dispatch(const CooperateArgs& a) {
    bool sync = a.action == pt::CooperateAction::Sync;
    bool takes_policy = sync || a.action == pt::CooperateAction::Enable;
    if (a.policy && !takes_policy) return local("--policy requires cooperate sync or enable");
    if (!sync && (!a.match_text.empty() || a.save_full || a.settle || a.baseline))
        return local("--match-text, --save-full, --baseline and --settle require cooperate sync");
    // Done before the socket is requested, so a baseline or output path that cannot be prepared
    // ends the command before any request is sent.
    auto inputs = observation::prepare_observed_inputs(a.baseline, a.save_full);
    if (!inputs) return std::unexpected(CliError(std::move(inputs.error())));
    auto& [baseline, staged] = *inputs;
    // Set before daemon_socket runs, so the choice is already in place by then. Only an explicit
    // Target does this; the Auto default below does not.
    if (a.policy == pt::ControlPolicy::Target) ensure_daemon::set_target_policy();
    auto socket = ensure_daemon::daemon_socket();
    if (!socket) return std::unexpected(std::move(socket.error()));
    pt::CooperateParams params;
    params.session_id = a.session;
    params.action = a.action;
    std::optional<pt::ControlPolicy> effective;
    // Sync and enable send Auto when no policy was typed, while other actions send none. The same
    // value is later compared with the acknowledgement.
    if (takes_policy) effective = a.policy.value_or(pt::ControlPolicy::Auto);
    params.control_policy = effective;
    params.tab_id = a.tab_id;
    params.timeout_ms = a.timeout_ms;
    params.max_tokens = a.max_tokens;
    unsigned calls = 0;
    auto reply = a.settle ? settle_sync(params, a.timeout_ms, *socket, bind::cooperate.label, calls)
                          : bind::call(bind::cooperate, *socket, params);
    if (!reply) return std::unexpected(std::move(reply.error()));
    // Checked before anything is saved or printed, so a control context under an unacknowledged
    // policy never reaches the output.
    if (auto ack = check_policy_acknowledged(*reply, effective); !ack) return ack;
    observation_view::present_sync_reply(*reply, a.session, baseline);
    // Must stay ahead of build_presentation, which overwrites the observation text; otherwise the
    // saved copy would hold the folded text.
    if (staged)
        if (auto saved = observation::publish_full_observation(std::move(*staged), *reply); !saved)
            return std::unexpected(CliError(std::move(saved.error())));
    if (!a.match_text.empty())
        presentation::build_presentation(*reply, a.match_text, a.context_lines.value_or(default_context_lines));
    // Added only once publishing has succeeded, so the printed path refers to a completed save.
    if (a.save_full && reply->is_object()) (*reply)["full_output_path"] = *a.save_full;
    // Rendered into a string first, so an exception from the writer leaves standard output empty
    // instead of holding half a document.
    std::string text;
    try {
        cj::Writer w(text, cj::Style::Pretty);
        w.value(*reply);
    } catch (const std::exception& e) {
        return std::unexpected(CliError(ipc_client::local_error("render cooperation result", {e.what()})));
    }
    text.push_back('\n');
    (void)std::fwrite(text.data(), 1, text.size(), stdout);
    (void)std::fflush(stdout);
    return {};
}

}  // namespace tolva::cli::cooperate
