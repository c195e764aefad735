#pragma once
// Ending agent sessions: the one stop operation every stopping path uses (a session.stop
// request, stop-all, the idle reaper, the clean-up of prepared starts), its error and the
// conversion of that error for clients, stop-all, and the session.stop request with its
// checkpoint stop for a session this daemon does not know.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tolva/daemon/ipc/dispatch.hpp"
#include "tolva/daemon/state.hpp"
#include "tolva/protocol/tools/session.hpp"

namespace tolva::daemon::sessions {

inline constexpr auto STOP_REQUEST_LIMIT = std::chrono::seconds(50);
inline constexpr auto STOP_REAPER_LIMIT = std::chrono::seconds(10);
inline constexpr auto CHECKPOINT_STOP_LIMIT = std::chrono::seconds(15);

struct StopSessionError {
    struct NotRegistered {};
    struct AlreadyStopping {};
    struct Busy {};
    struct BrowserDisconnected {};
    struct TimedOut {};
    struct Rejected {
        protocol::RpcError error;
    };
    struct ReturnFailed {
        protocol::tools::SessionStopResult result;
    };
    struct TransportClosed {};
    std::variant<NotRegistered, AlreadyStopping, Busy, BrowserDisconnected, TimedOut, Rejected, ReturnFailed, TransportClosed>
        kind;

    std::string display() const;
    template <class T>
    bool is() const {
        return std::holds_alternative<T>(kind);
    }
};

using StopOutcome = std::expected<protocol::tools::SessionStopResult, StopSessionError>;

// Ends a session here without asking its extension: the audit run, the remembered end reason
// (when given), the registration, its queue, interrupt mark and activity clock. True when it was
// registered. Callers release its transfers and dialog operations themselves.
bool forget_session(DaemonState& state, const SessionId& session, const std::optional<std::string>& reason);

// Runs "tool.session_stop" as the session's one job: never beside a tool call of the session.
boost::asio::awaitable<StopOutcome> stop_session(std::chrono::nanoseconds limit, std::shared_ptr<DaemonState> state,
                                                 SessionId session, std::optional<AbortToken> cancellation);

}  // namespace tolva::daemon::sessions

namespace tolva::daemon::ipc {

protocol::RpcError map_stop_error(sessions::StopSessionError error);

boost::asio::awaitable<ResponseBody> handle_session_stop_all(std::shared_ptr<DaemonState> state,
                                                             std::optional<AbortToken> cancellation,
                                                             std::chrono::nanoseconds limit = sessions::STOP_REQUEST_LIMIT);

// "session.stop" (one session, all of them, or a browser's checkpoint).
boost::asio::awaitable<ResponseBody> handle_session_stop(std::string request_id, nlohmann::json params,
                                                         std::shared_ptr<DaemonState> state);

}  // namespace tolva::daemon::ipc
