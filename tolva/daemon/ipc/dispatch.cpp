#include "tolva/daemon/ipc/dispatch.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "common/json/codec.hpp"
#include "common/log/log.hpp"
#include "common/text/utf8.hpp"
#include "tolva/daemon/ipc/extra_routes.hpp"
#include "common/random/random.hpp"
#include "tolva/daemon/queue/dialog_operations.hpp"
#include "tolva/daemon/queue/tools.hpp"
#include "tolva/protocol/tools/video.hpp"
#include "tolva/protocol/tools/navigation.hpp"

namespace tolva::daemon::ipc {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using nlohmann::json;
using protocol::ErrorCode;
using protocol::Method;
using protocol::RpcError;

namespace {

constexpr std::string_view IPC_TARGET = "tolva::daemon::ipc";
constexpr auto VIDEO_LIMIT = std::chrono::seconds(32);

RpcError rpc_error(ErrorCode code, std::string message) { return RpcError{code, std::move(message), std::nullopt}; }

RpcError invalid_params(const common::json::Error& e) { return rpc_error(ErrorCode::InvalidParams, e.to_string()); }

// Params that are null stand for "no members" where every member is optional.
template <class T>
std::expected<T, common::json::Error> decode_optional_members(const json& params) {
    if (params.is_null()) return T{};
    return common::json::from_value<T>(params);
}

asio::awaitable<void> sleep_for(std::chrono::nanoseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Returns at once without a wait; otherwise polls until a browser is connected or the wait,
// capped at a minute, has passed.
asio::awaitable<void> wait_for_any_browser(std::optional<std::uint64_t> wait_ms, std::shared_ptr<BrowserRegistry> browsers) {
    if (!wait_ms || *wait_ms == 0) co_return;
    auto capped = std::min<std::uint64_t>(*wait_ms, BROWSER_WAIT_CAP_MS);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(capped);
    while (browsers->len() == 0) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        co_await sleep_for(std::min<std::chrono::nanoseconds>(BROWSER_POLL, deadline - now));
    }
}

bool refused(Method m) {
    switch (m) {
        case Method::AuditRequest:
        case Method::SystemHandshake:
        case Method::ToolSessionStart:
        case Method::ToolSessionResume:
        case Method::ToolSessionStop:
        case Method::ToolDownloadCapabilities:
        case Method::ToolDownloadRead:
        case Method::ToolDownloadRelease: return true;
        default: return false;
    }
}

asio::awaitable<ResponseBody> wait_ms(std::string request_id, json params, std::shared_ptr<DaemonState> state) {
    auto decoded = common::json::from_value<protocol::tools::WaitMsParams>(params);
    if (!decoded) co_return std::unexpected(invalid_params(decoded.error()));
    auto ms = decoded->duration_ms;
    if (ms > WAIT_MS_LIMIT)
        co_return std::unexpected(rpc_error(ErrorCode::InvalidParams, fmt::format("wait_ms duration {} exceeds limit 300000ms", ms)));
    if (ms == 0) co_return common::json::to_value(protocol::tools::WaitMsResult{0});
    auto guard = state->aborts->register_key(request_id);
    if (!guard)
        co_return std::unexpected(
            rpc_error(ErrorCode::ProtocolError, fmt::format("cannot register wait_ms cancellation token: {}", guard.error())));
    auto outcome = co_await (sleep_for(std::chrono::milliseconds(ms)) || abort_cancelled(guard->token()));
    if (outcome.index() == 1) co_return std::unexpected(rpc_error(ErrorCode::Cancelled, "wait_ms cancelled"));
    co_return common::json::to_value(protocol::tools::WaitMsResult{ms});
}

ResponseBody status_reply(const DaemonStatus& status, DaemonState& state) {
    return common::json::to_value(snapshot_with(status, state));
}

ResponseBody session_list(DaemonState& state) {
    protocol::tools::SessionListResult r;
    for (const auto& s : state.sessions->snapshot()) r.sessions.push_back(status_entry(s));
    return common::json::to_value(r);
}

std::string selection_error_name(const RpcError& e) {
    switch (e.code) {
        case ErrorCode::NoBrowserConnected: return "NoBrowserConnected";
        case ErrorCode::MultipleBrowsersOnline: return "MultipleBrowsersOnline";
        case ErrorCode::InvalidParams: {
            std::string ids;
            if (e.data && e.data->contains("instance_ids"))
                for (const auto& id : (*e.data)["instance_ids"]) ids += (ids.empty() ? "" : ", ") + json(id).dump();
            std::string label = e.data ? e.data->value("label", "") : "";
            return fmt::format("AmbiguousLabel {{ label: {}, instance_ids: [{}] }}", json(label).dump(), ids);
        }
        default: return "NotFound";
    }
}

// Recordings live in the browser: starting one is a session tool call, everything else goes
// straight to the browser that holds them.
asio::awaitable<ResponseBody> video(std::string request_id, json params, std::shared_ptr<DaemonState> state) {
    auto decoded = common::json::from_value<protocol::tools::VideoParams>(params);
    if (!decoded) co_return std::unexpected(invalid_params(decoded.error()));
    std::shared_ptr<BrowserClient> client;
    if (auto it = params.find("session_id"); it != params.end() && it->is_string()) {
        auto session = state->sessions->get(it->get<std::string>());
        if (!session) co_return std::unexpected(rpc_error(ErrorCode::InvalidParams, "Video task session is no longer active"));
        client = state->browsers->get(session->browser_id);
        if (!client)
            co_return std::unexpected(
                rpc_error(ErrorCode::InvalidParams, "Recording browser is disconnected; reconnect it to retrieve the video"));
    } else {
        std::string requested;
        if (auto b = params.find("browser"); b != params.end() && b->is_string()) requested = b->get<std::string>();
        auto chosen = queue::select_browser(requested, *state);
        if (!chosen)
            co_return std::unexpected(rpc_error(ErrorCode::InvalidParams,
                                                "Select a connected browser with --browser: " + selection_error_name(chosen.error())));
        client = *chosen;
    }
    ResponseBody reply = std::unexpected(rpc_error(ErrorCode::ProtocolError, "video call failed"));
    if (params.value("action", "") == "start") {
        reply = co_await queue::dispatch_tool_call(std::move(request_id), Method::ToolVideo, std::move(params), state);
    } else {
        auto call_id = "video-" + common::random::uuid_v4();
        auto dispatched = client->dispatch_checked(call_id, Method::ToolVideo, params);
        if (!dispatched) {
            if (dispatched.error()) co_return std::unexpected(*dispatched.error());
            co_return std::unexpected(rpc_error(ErrorCode::InvalidParams, "Recording browser disconnected"));
        }
        auto call = *dispatched;
        auto r = co_await (abort_cancelled(call->done) || sleep_for(VIDEO_LIMIT));
        client->pending->remove(call_id, call);
        if (r.index() == 1)
            co_return std::unexpected(
                rpc_error(ErrorCode::Timeout, "Video service timed out; use video list/status before retrying"));
        std::optional<CallReply> answer;
        {
            std::lock_guard lock(call->mutex);
            answer = call->reply;
        }
        if (!answer) co_return std::unexpected(rpc_error(ErrorCode::InvalidParams, "Recording browser disconnected"));
        reply = std::move(*answer);
    }
    if (!reply) co_return reply;
    if (reply->is_null()) *reply = json::object();
    // A result that is not an object cannot carry the browser: it goes back as it came.
    if (reply->is_object()) (*reply)["browser"] = client->id;
    co_return reply;
}

bool direct_tool_call(Method m) {
    switch (m) {
        case Method::ToolDebug:
        case Method::ToolDialogStatus:
        case Method::ToolDialogAccept:
        case Method::ToolDialogDismiss:
        case Method::ToolRecordStop: return true;
        default: return false;
    }
}

bool operation_tracked(Method m) {
    switch (m) {
        case Method::ToolOperationAwait:
        case Method::ToolOperationCancel:
        case Method::ToolWaitMs:
        case Method::ToolVideo: return false;
        default: return protocol::wire_name(m).starts_with("tool.") && !refused(m) && !direct_tool_call(m);
    }
}

// Carries an operation-tracked call to its end, whatever happens to the request that started it.
asio::awaitable<void> run_tracked_operation(std::shared_ptr<DaemonState> state,
                                            std::shared_ptr<dialog_operations::DialogOperation> operation,
                                            std::string request_id, Method method, json params,
                                            std::optional<AuditTicket> ticket) {
    ResponseBody reply = std::unexpected(
        rpc_error(ErrorCode::ProtocolError, "operation task failed; browser effect is unknown"));
    try {
        reply = co_await queue::dispatch_tool_call(std::move(request_id), method, std::move(params), state);
    } catch (const std::exception& e) {
        common::log::warn(IPC_TARGET, "operation task failed", {{"operation_id", operation->id}, {"err", e.what()}});
    }
    // Through the writer, behind any page context the extension sent for this call before its
    // answer: finishing directly would close the ticket ahead of that queued context.
    if (ticket) state->audit->post_finish(std::move(*ticket), reply);
    operation->finish(std::move(reply));
}

asio::awaitable<ResponseBody> tracked_call(std::string request_id, Method method, json params, std::shared_ptr<DaemonState> state,
                                           std::optional<AuditTicket> ticket) {
    std::string session;
    if (params.is_object())
        if (auto it = params.find("session_id"); it != params.end() && it->is_string()) session = it->get<std::string>();
    auto registered = state->dialog_operations->register_operation(session, request_id, method);
    if (!registered) co_return std::unexpected(std::move(registered.error()));
    auto operation = *registered;
    if (params.is_object()) params["_operation_id"] = operation->id;
    asio::co_spawn(co_await asio::this_coro::executor,
                   run_tracked_operation(state, operation, request_id, method, std::move(params), std::move(ticket)),
                   asio::detached);
    using Kind = dialog_operations::Progress::Kind;
    for (;;) {
        if (auto result = operation->take_result()) {
            state->dialog_operations->remove(operation->id);
            co_return std::move(*result);
        }
        auto [progress, changed] = operation->watch();
        if (progress.kind == Kind::Running) {
            co_await abort_cancelled(changed);
            continue;
        }
        if (progress.kind == Kind::Suspended) {
            // The action keeps running; its result is kept for the operation await.
            operation->detach();
            co_return std::unexpected(operation->pending(progress.dialog));
        }
    }
}

asio::awaitable<ResponseBody> route(DaemonStatus status, std::string request_id, Method method, json params,
                                    std::shared_ptr<DaemonState> state) {
    if (auto extra = co_await route_extra(request_id, method, params, state)) co_return std::move(*extra);
    switch (method) {
        case Method::SystemStatus: {
            auto p = decode_optional_members<protocol::tools::StatusParams>(params);
            if (!p) co_return std::unexpected(invalid_params(p.error()));
            co_await wait_for_any_browser(p->wait_for_browser_ms, state->browsers);
            co_return status_reply(status, *state);
        }
        case Method::BrowserList: {
            auto p = decode_optional_members<protocol::tools::BrowserListParams>(params);
            if (!p) co_return std::unexpected(invalid_params(p.error()));
            co_await wait_for_any_browser(p->wait_for_browser_ms, state->browsers);
            protocol::tools::BrowserListResult r{snapshot_status_entries(*state->browsers, *state->sessions)};
            co_return common::json::to_value(r);
        }
        case Method::SessionList: co_return session_list(*state);
        case Method::SystemPing: co_return json{{"pong", true}};
        case Method::ToolWaitMs: co_return co_await wait_ms(std::move(request_id), std::move(params), state);
        case Method::Cancel: co_return handle_cancel(state, params);
        case Method::SessionStart:
            co_return co_await queue::handle_session_start(std::move(request_id), std::move(params), state);
        case Method::ToolOperationAwait:
        case Method::ToolOperationCancel:
            co_return co_await dialog_operations::await_operation_result(std::move(request_id), method, std::move(params), state);
        case Method::ToolVideo: co_return co_await video(std::move(request_id), std::move(params), state);
        default: break;
    }
    if (!refused(method) && protocol::wire_name(method).starts_with("tool."))
        co_return co_await queue::dispatch_tool_call(std::move(request_id), method, std::move(params), state);
    // Every other method has its case above; what is left are the ones this daemon refuses.
    co_return std::unexpected(
        rpc_error(ErrorCode::UnknownMethod, fmt::format("method not implemented yet: {}", protocol::debug_name(method))));
}

}  // namespace

protocol::tools::StatusResult snapshot_with(const DaemonStatus& status, DaemonState& state) {
    protocol::tools::StatusResult r;
    for (const auto& b : state.browsers->snapshot()) {
        auto e = b->facts;
        e.instance_id = b->id;
        e.session_count = state.sessions->count_for_browser(b->id);
        e.unresponsive = b->is_unresponsive();
        if (e.version_skew)
            r.version_skew_browsers.push_back({b->id, e.browser_name, e.label, status.daemon_version,
                                               e.extension_version, status.protocol_version,
                                               e.extension_protocol_version});
        r.browsers.push_back(std::move(e));
    }
    for (const auto& s : state.sessions->snapshot()) r.sessions.push_back(status_entry(s));
    r.daemon_version = status.daemon_version;
    r.protocol_version = status.protocol_version;
    r.pid = static_cast<std::uint32_t>(::getpid());
    auto up = std::chrono::steady_clock::now() - status.started;
    r.uptime_secs = up.count() > 0 ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(up).count()) : 0;
    r.ws_port = status.ws_port;
    // A home whose path is not UTF-8 must not make the reply invalid JSON text.
    r.sock_path = common::text::utf8_lossy(status.sock_path);
    return r;
}

ResponseBody handle_cancel(const std::shared_ptr<DaemonState>& state, const json& params) {
    auto p = common::json::from_value<protocol::tools::CancelParams>(params);
    if (!p) return std::unexpected(invalid_params(p.error()));
    if (state->aborts->cancel(p->rpc_id)) return json{{"cancelled", true}};
    auto outcome = state->inflight->cancel(p->rpc_id);
    if (!outcome) return json{{"cancelled", false}};
    if (outcome->browser_id && outcome->call_id) {
        if (auto sent = queue::forward_cancel(*state, *outcome->browser_id, *outcome->call_id); !sent)
            common::log::warn(IPC_TARGET, "failed to forward cancel to extension",
                              {{"cli_rpc_id", p->rpc_id},
                               {"browser", *outcome->browser_id},
                               {"ws_rpc_id", *outcome->call_id},
                               {"err", sent.error()}});
    }
    return json{{"cancelled", true}};
}

asio::awaitable<ResponseBody> dispatch_ipc_request(DaemonStatus status, std::string request_id, Method method,
                                                   json params, std::shared_ptr<DaemonState> state) {
    // A caller can never supply the daemon's own operation keys.
    if (params.is_object()) {
        params.erase("_audit_id");
        params.erase("_operation_id");
    }
    std::optional<AuditTicket> ticket;
    auto name = protocol::wire_name(method);
    if (name.size() >= 5 && name.starts_with("tool.") && state->audit->may_record_calls()) {
        std::optional<std::string> session;
        if (params.is_object())
            if (auto it = params.find("session_id"); it != params.end() && it->is_string()) session = it->get<std::string>();
        auto begun = co_await state->audit->begin_async(session, method, params);
        if (!begun)
            co_return std::unexpected(rpc_error(ErrorCode::ProtocolError,
                                                "Operation audit could not be saved; action was not dispatched. Check "
                                                "the audit page or turn recording off."));
        ticket = std::move(*begun);
        if (ticket && params.is_object()) params["_audit_id"] = ticket->operation_id;
    }
    if (operation_tracked(method)) co_return co_await tracked_call(std::move(request_id), method, std::move(params), state, std::move(ticket));
    auto reply = co_await route(std::move(status), std::move(request_id), method, std::move(params), state);
    if (ticket) state->audit->post_finish(std::move(*ticket), reply);
    co_return reply;
}

RequestHandler full_handler(DaemonStatus status, std::shared_ptr<DaemonState> state) {
    return [status = std::move(status), state = std::move(state)](std::string id, Method method, json params) {
        return dispatch_ipc_request(status, std::move(id), method, std::move(params), state);
    };
}

}  // namespace tolva::daemon::ipc
