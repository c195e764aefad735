#pragma once
// Session start and the forwarding of browser tool calls through a session's queue.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tolva/daemon/state.hpp"
#include "tolva/protocol/error.hpp"
#include "tolva/protocol/method.hpp"

namespace tolva::daemon::queue {

using Reply = std::expected<nlohmann::json, protocol::RpcError>;

inline constexpr auto SESSION_START_LIMIT = std::chrono::seconds(15);
inline constexpr auto CLEANUP_GRACE = std::chrono::seconds(2);

std::expected<std::chrono::nanoseconds, protocol::RpcError> tool_dispatch_transport_timeout(protocol::Method method,
                                                                                             const nlohmann::json& params);

// "30s", "1.5s", "250ms": the largest unit that fits, fraction kept, trailing zeros dropped.
std::string format_duration(std::chrono::nanoseconds d);

// The browser named by instance id or label, or the only one connected; no waiting.
std::expected<std::shared_ptr<BrowserClient>, protocol::RpcError> select_browser(const std::string& requested,
                                                                                 DaemonState& state);

// What a start answers, and the session it leaves for its caller to settle. The session is the
// id the start reserved or resumed in its own browser, never one a peer named in its answer.
struct SessionStartOutcome {
    SessionStartOutcome(Reply r) : reply(std::move(r)) {}
    SessionStartOutcome(std::unexpected<protocol::RpcError> e) : reply(std::move(e)) {}
    SessionStartOutcome(nlohmann::json v) : reply(std::move(v)) {}

    Reply reply;
    std::optional<SessionId> session;
    BrowserId browser;
    // The extension may still hold the session although the start failed.
    bool cleanup_failed = false;
};

// `prepared`: the start of a prepared start request. Only such a start may resume a session the
// extension still holds, and a session it cannot clean up is committed and reported rather
// than forgotten, so the request can stop it later.
boost::asio::awaitable<SessionStartOutcome> run_session_start(std::string request_id, nlohmann::json params,
                                                              std::shared_ptr<DaemonState> state, bool prepared);
boost::asio::awaitable<Reply> handle_session_start(std::string request_id, nlohmann::json params,
                                                   std::shared_ptr<DaemonState> state, bool prepared = false);

// A failed start; `cleanup_failed` when the extension may still hold the session.
struct StartFailure {
    protocol::RpcError error;
    bool cleanup_failed = false;
};

// Settles a start that was cancelled or timed out after `tool.session_start` went out: asks the
// extension to abandon it, closes a session it opened anyway and settles the reservation; the
// error is what the start reports.
boost::asio::awaitable<StartFailure> rollback_session_start(std::shared_ptr<PendingCall> waiter,
                                                                  std::shared_ptr<BrowserClient> client,
                                                                  std::shared_ptr<SessionRegistry> sessions, SessionId session,
                                                                  std::string start_id, bool timed_out, bool prepared);

boost::asio::awaitable<Reply> dispatch_tool_call(std::string request_id, protocol::Method method, nlohmann::json params,
                                                 std::shared_ptr<DaemonState> state);

// Queues "cancel" for a call already sent; the error says whether the browser is gone or its
// connection's queue has closed.
std::expected<void, std::string> forward_cancel(DaemonState& state, const BrowserId& browser, const std::string& call_id,
                                                std::string_view prefix = "cancel-");

}  // namespace tolva::daemon::queue
