#include "tolva/daemon/sessions/stop.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "common/json/codec.hpp"
#include "common/log/log.hpp"
#include "tolva/daemon/queue/dialog_operations.hpp"
#include "tolva/daemon/queue/queue.hpp"
#include "tolva/daemon/queue/tools.hpp"
#include "tolva/daemon/ws/link.hpp"
#include "tolva/protocol/wire/session.hpp"

namespace tolva::daemon::sessions {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using nlohmann::json;
using protocol::ErrorCode;
using protocol::Method;
using protocol::RpcError;
using protocol::tools::SessionStopResult;

namespace {

constexpr std::string_view SESSIONS_TARGET = "tolva::daemon::sessions";

StopSessionError stop_error(auto kind) { return StopSessionError{std::move(kind)}; }

// A closed queue means a stop already holds it; no queue at all means the session is gone.
StopSessionError refused_claim(DaemonState& state, const SessionId& session, const DispatchError& e) {
    if (e.kind == DispatchError::Kind::Busy) return stop_error(StopSessionError::Busy{});
    auto a = state.tool_queues->activity(session);
    if (auto* d = std::get_if<protocol::tools::DebugActivity>(&a); d && d->state == "stopping")
        return stop_error(StopSessionError::AlreadyStopping{});
    return stop_error(StopSessionError::NotRegistered{});
}

// Forgets a session locally: its queue, interrupt mark and activity clock.
void drop_session_local(DaemonState& state, const SessionId& session) {
    state.tool_queues->remove(session);
    state.interrupts->drop_session(session);
}

}  // namespace

bool forget_session(DaemonState& state, const SessionId& session, const std::optional<std::string>& reason) {
    // Through the writer, behind the records of the session's last calls still queued there.
    state.audit->post_session_ended(session, "interrupted");
    if (reason) state.sessions->remember_end(session, *reason);
    bool removed = state.sessions->remove(session);
    if (removed) drop_session_local(state, session);
    return removed;
}

std::string StopSessionError::display() const {
    return std::visit(
        [](const auto& k) -> std::string {
            using T = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<T, NotRegistered>) return "session is not registered";
            else if constexpr (std::is_same_v<T, AlreadyStopping>) return "session stop is already in progress";
            else if constexpr (std::is_same_v<T, Busy>) return "session already has an unfinished command";
            else if constexpr (std::is_same_v<T, BrowserDisconnected>) return "owning browser is no longer connected";
            else if constexpr (std::is_same_v<T, TimedOut>) return "session stop timed out waiting for extension";
            else if constexpr (std::is_same_v<T, Rejected>)
                return "extension rejected tool.session_stop: " + protocol::debug_string(k.error);
            else if constexpr (std::is_same_v<T, ReturnFailed>) return "failed to return borrowed tabs during session stop";
            else return "transport closed while waiting for extension response";
        },
        kind);
}

asio::awaitable<StopOutcome> stop_session(std::chrono::nanoseconds limit, std::shared_ptr<DaemonState> state,
                                          SessionId session, std::optional<AbortToken> cancellation) {
    using E = StopSessionError;
    // A start whose extension has not confirmed it yet is not raced: it ends first.
    if (state->sessions->is_prepared_start(session)) co_return std::unexpected(stop_error(E::Busy{}));
    auto s = state->sessions->get(session);
    if (!s) co_return std::unexpected(stop_error(E::NotRegistered{}));
    if (!state->browsers->get(s->browser_id)) co_return std::unexpected(stop_error(E::BrowserDisconnected{}));
    json params{{"session_id", session}};
    auto token = cancellation.value_or(std::make_shared<AbortInner>());
    auto handle = state->tool_queues->admit_stop(session);
    if (!handle) co_return std::unexpected(refused_claim(*state, session, handle.error()));
    auto job = co_await run_job(session, limit, limit, std::move(params), std::move(*handle), nullptr, token, true,
                                Method::ToolSessionStop);
    auto reopen = [&] { state->tool_queues->reopen(session); };
    if (!job) {
        using K = DispatchError::Kind;
        auto& e = job.error();
        switch (e.kind) {
            case K::SessionEnded: co_return std::unexpected(stop_error(E::NotRegistered{}));
            case K::Stopping: co_return std::unexpected(stop_error(E::AlreadyStopping{}));
            case K::Busy: co_return std::unexpected(stop_error(E::Busy{}));
            case K::QueueFull:
            case K::QueueClosed: reopen(); co_return std::unexpected(stop_error(E::TransportClosed{}));
            case K::TimedOut: reopen(); co_return std::unexpected(stop_error(E::TimedOut{}));
            case K::Rpc: break;
        }
        if (e.rpc.code == ErrorCode::NotFound) {
            // The extension no longer knows the session (its background worker restarted):
            // the session is over here too. Its queue and mark go even when another path
            // removed the session meanwhile, so the queue this stop closed is never left behind.
            state->audit->post_session_ended(session, "interrupted");
            if (state->sessions->remove(session))
                common::log::info(SESSIONS_TARGET, "session forgotten locally; extension reported not_found (likely SW restart)",
                                  {{"session", session}});
            drop_session_local(*state, session);
            co_return SessionStopResult{};
        }
        reopen();
        if (e.rpc.code == ErrorCode::Timeout) co_return std::unexpected(stop_error(E::TimedOut{}));
        co_return std::unexpected(stop_error(E::Rejected{std::move(e.rpc)}));
    }
    auto decoded = common::json::from_value<SessionStopResult>(*job);
    if (!decoded) {
        // Left claimed, the session would refuse every call as stopping for ever and keep the
        // daemon from its idle exit; it goes on working as after any other refused stop.
        reopen();
        co_return std::unexpected(
            stop_error(E::Rejected{RpcError{ErrorCode::ProtocolError, "invalid tool.session_stop payload", std::nullopt}}));
    }
    if (!decoded->return_failures.empty()) {
        reopen();
        co_return std::unexpected(stop_error(E::ReturnFailed{std::move(*decoded)}));
    }
    state->sessions->remove(session);
    drop_session_local(*state, session);
    co_return std::move(*decoded);
}

}  // namespace tolva::daemon::sessions

namespace tolva::daemon::ipc {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using nlohmann::json;
using protocol::ErrorCode;
using protocol::RpcError;
using protocol::tools::SessionStopResult;
using protocol::tools::StopFailure;
using protocol::tools::StopReply;
using sessions::StopSessionError;

namespace {

constexpr std::string_view IPC_TARGET = "tolva::daemon::ipc";

RpcError rpc(ErrorCode code, std::string message, std::optional<json> data = std::nullopt) {
    return RpcError{code, std::move(message), std::move(data)};
}

std::string return_failure_message(std::size_t n) {
    return fmt::format("failed to return borrowed tabs during session stop ({} failure(s)); session left running", n);
}

void append_result(StopReply& reply, const SessionStopResult& r) {
    reply.returned_tab_ids.insert(reply.returned_tab_ids.end(), r.returned_tab_ids.begin(), r.returned_tab_ids.end());
    reply.return_failures.insert(reply.return_failures.end(), r.return_failures.begin(), r.return_failures.end());
}

void release_session_resources(DaemonState& state, const SessionId& session) {
    state.transfers->release_session(session);
    state.dialog_operations->remove_session(session);
}

ResponseBody stop_reply(const StopReply& r) { return protocol::tools::serialize(r); }

asio::awaitable<void> sleep_for(std::chrono::nanoseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

bool four_letter_id(const std::string& id) {
    return id.size() == 4 && std::all_of(id.begin(), id.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// A stop sent straight to a named browser for a session this daemon does not know, so the
// browser can clean up what it remembered from an earlier daemon run.
asio::awaitable<sessions::StopOutcome> checkpoint_stop(std::shared_ptr<DaemonState> state, SessionId session,
                                                        BrowserId browser, AbortToken token, RpcError& early) {
    using E = StopSessionError;
    auto client = state->browsers->get(browser);
    if (!client) co_return std::unexpected(E{E::BrowserDisconnected{}});
    if (token->cancelled.load()) {
        early = rpc(ErrorCode::Cancelled, "session stop cancelled");
        co_return std::unexpected(E{E::TransportClosed{}});
    }
    auto call_id = ws::next_rpc_id("checkpoint-stop");
    auto call = client->dispatch(call_id, protocol::Method::ToolSessionStop, json{{"session_id", session}});
    if (!call) co_return std::unexpected(E{E::TransportClosed{}});
    auto outcome = co_await (abort_cancelled(call->done) || abort_cancelled(token) || sleep_for(sessions::CHECKPOINT_STOP_LIMIT));
    client->pending->remove(call_id, call);
    if (outcome.index() == 1) {
        early = rpc(ErrorCode::Cancelled, "session stop cancelled");
        co_return std::unexpected(E{E::TransportClosed{}});
    }
    if (outcome.index() == 2) co_return std::unexpected(E{E::TimedOut{}});
    std::optional<CallReply> reply;
    {
        std::lock_guard lock(call->mutex);
        reply = call->reply;
    }
    if (!reply) co_return std::unexpected(E{E::TransportClosed{}});
    if (!*reply) co_return std::unexpected(E{E::Rejected{std::move(reply->error())}});
    auto decoded = common::json::from_value<SessionStopResult>(**reply);
    if (!decoded) {
        early = rpc(ErrorCode::InvalidParams, "invalid checkpoint stop response");
        co_return std::unexpected(E{E::TransportClosed{}});
    }
    if (!decoded->return_failures.empty()) co_return std::unexpected(E{E::ReturnFailed{std::move(*decoded)}});
    co_return std::move(*decoded);
}

struct CliSessionStopParams {
    std::optional<std::string> session_id;
    bool all = false;
};

}  // namespace

}  // namespace tolva::daemon::ipc

template <>
struct common::json::Record<tolva::daemon::ipc::CliSessionStopParams> {
    using R = tolva::daemon::ipc::CliSessionStopParams;
    static constexpr std::string_view name = "CliSessionStopParams";
    static constexpr auto fields = std::tuple{optional("session_id", &R::session_id), defaulted("all", &R::all)};
};

namespace tolva::daemon::ipc {

RpcError map_stop_error(StopSessionError error) {
    using E = StopSessionError;
    auto text = error.display();
    return std::visit(
        [&](auto& k) -> RpcError {
            using T = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<T, E::NotRegistered> || std::is_same_v<T, E::BrowserDisconnected>)
                return rpc(ErrorCode::NotFound, text);
            else if constexpr (std::is_same_v<T, E::AlreadyStopping> || std::is_same_v<T, E::TimedOut>)
                return rpc(ErrorCode::Timeout, text);
            else if constexpr (std::is_same_v<T, E::Busy>)
                return rpc(ErrorCode::Timeout, "session already has an unfinished command", json{{"reason", "session_busy"}});
            else if constexpr (std::is_same_v<T, E::Rejected>) return rpc(k.error.code, text);
            else if constexpr (std::is_same_v<T, E::ReturnFailed>) return rpc(ErrorCode::CdpFailed, text);
            else return rpc(ErrorCode::ProtocolError, text, json{{"reason", "extension_disconnected"}});
        },
        error.kind);
}

asio::awaitable<ResponseBody> handle_session_stop_all(std::shared_ptr<DaemonState> state, std::optional<AbortToken> cancellation,
                                                      std::chrono::nanoseconds limit) {
    std::vector<SessionId> ids;
    for (const auto& s : state->sessions->snapshot()) ids.push_back(s.session_id);
    StopReply reply;
    for (const auto& id : ids) {
        if (cancellation && (*cancellation)->cancelled.load())
            co_return std::unexpected(rpc(ErrorCode::Cancelled, "session.stop_all was cancelled"));
        auto outcome = co_await sessions::stop_session(limit, state, id, cancellation);
        if (outcome) {
            release_session_resources(*state, id);
            reply.stopped.push_back(id);
            append_result(reply, *outcome);
            continue;
        }
        auto& e = outcome.error();
        if (auto* rf = std::get_if<StopSessionError::ReturnFailed>(&e.kind)) {
            auto n = rf->result.return_failures.size();
            common::log::debug(IPC_TARGET, "session.stop_all: borrowed tab return failure (leaving session running)",
                               {{"session", id}, {"failures", static_cast<std::uint64_t>(n)}});
            reply.failed.push_back(StopFailure{id, ErrorCode::CdpFailed, return_failure_message(n)});
            append_result(reply, rf->result);
            continue;
        }
        if (auto* rj = std::get_if<StopSessionError::Rejected>(&e.kind); rj && rj->error.code == ErrorCode::Cancelled)
            co_return std::unexpected(map_stop_error(std::move(e)));
        common::log::debug(IPC_TARGET, "session.stop_all: failure (continuing)", {{"session", id}, {"err", e.display()}});
        auto mapped = map_stop_error(std::move(e));
        reply.failed.push_back(StopFailure{id, mapped.code, mapped.message});
    }
    co_return stop_reply(reply);
}

asio::awaitable<ResponseBody> handle_session_stop(std::string request_id, json params, std::shared_ptr<DaemonState> state) {
    std::optional<json> browser_instance_id;
    if (params.is_object())
        if (auto it = params.find("browser_instance_id"); it != params.end()) browser_instance_id = *it;
    auto guard = state->aborts->register_key(request_id);
    if (!guard) co_return std::unexpected(rpc(ErrorCode::ProtocolError, "session.stop cancellation registration failed: " + guard.error()));
    auto p = common::json::from_value<CliSessionStopParams>(params);
    if (!p) co_return std::unexpected(rpc(ErrorCode::InvalidParams, p.error().to_string()));
    if (p->all) {
        if (browser_instance_id)
            co_return std::unexpected(rpc(ErrorCode::InvalidParams, "browser checkpoint cleanup requires one session_id"));
        co_return co_await handle_session_stop_all(state, guard->token());
    }
    if (!p->session_id) co_return std::unexpected(rpc(ErrorCode::InvalidParams, "session.stop requires session_id or all=true"));
    const auto session = *p->session_id;
    sessions::StopOutcome outcome = std::unexpected(StopSessionError{StopSessionError::NotRegistered{}});
    bool checkpoint = false;
    if (browser_instance_id) {
        if (!browser_instance_id->is_string())
            co_return std::unexpected(rpc(ErrorCode::InvalidParams, "browser_instance_id must be a string"));
        auto browser = browser_instance_id->get<std::string>();
        if (auto known = state->sessions->get(session)) {
            if (known->browser_id != browser)
                co_return std::unexpected(rpc(ErrorCode::InvalidParams, "session belongs to a different browser"));
        } else {
            if (!four_letter_id(session))
                co_return std::unexpected(rpc(ErrorCode::InvalidParams, "session_id must be a four-letter session id"));
            checkpoint = true;
            RpcError early{ErrorCode::ProtocolError, "", std::nullopt};
            outcome = co_await checkpoint_stop(state, session, browser, guard->token(), early);
            if (!early.message.empty()) co_return std::unexpected(std::move(early));
        }
    }
    if (!checkpoint) outcome = co_await sessions::stop_session(sessions::STOP_REQUEST_LIMIT, state, session, guard->token());
    if (outcome) {
        release_session_resources(*state, session);
        StopReply reply;
        reply.stopped.push_back(session);
        append_result(reply, *outcome);
        co_return stop_reply(reply);
    }
    if (auto* rf = std::get_if<StopSessionError::ReturnFailed>(&outcome.error().kind)) {
        StopReply reply;
        reply.failed.push_back(StopFailure{session, ErrorCode::CdpFailed, return_failure_message(rf->result.return_failures.size())});
        append_result(reply, rf->result);
        co_return stop_reply(reply);
    }
    co_return std::unexpected(map_stop_error(std::move(outcome.error())));
}

}  // namespace tolva::daemon::ipc
