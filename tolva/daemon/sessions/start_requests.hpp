#pragma once
// Prepared start requests: a caller prepares a request under an id of its own making that
// carries the request's admission deadline, starts the session through it (a repeated start with
// the same id and params joins the first instead of starting a second session) and finally
// claims the session. A request neither claimed nor cancelled by its deadline is cancelled by
// the daemon, and the session it may have produced is stopped.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tolva/daemon/ipc/dispatch.hpp"
#include "tolva/daemon/state.hpp"

namespace tolva::daemon {

inline constexpr std::uint64_t ADMISSION_WINDOW_MS = 600000;
inline constexpr std::size_t MAX_START_REQUESTS = 8192;
inline constexpr auto CANCEL_START_WAIT = std::chrono::seconds(5);
inline constexpr std::string_view START_REQUEST_KEY_PREFIX = "session-request:";

// One waiter at a time, handed on in arrival order; held across awaits. A release hands the
// lock straight to the first queued waiter. A waiter whose wait is cancelled leaves the queue,
// or, when the lock was handed to it meanwhile, hands it on in turn: it never holds the lock,
// and the next waiter is not left behind a turn nobody waits for.
class AsyncLock {
public:
    // Throws `operation_aborted` (as a system error) when the wait is cancelled.
    boost::asio::awaitable<void> acquire();
    void release();
    // Waiters still queued.
    std::size_t queued();

private:
    struct Turn {
        AbortToken wake = std::make_shared<AbortInner>();
        bool granted = false;  // under the lock's mutex
    };
    // A queued wait that ended without taking its turn.
    void leave(const std::shared_ptr<Turn>& turn);

    std::mutex mutex_;
    bool locked_ = false;
    std::deque<std::shared_ptr<Turn>> waiters_;
};

struct StartRequestState {
    struct None {};
    std::optional<Session> session;
    std::optional<std::string> cleanup_error;
    std::variant<None, nlohmann::json, protocol::RpcError> outcome;
    bool cancel_requested = false;
    bool claimed = false;
    bool closed = false;
};

struct StartRequest {
    StartRequest(std::string id, std::uint64_t deadline, bool cancelled);

    std::string request_id;
    std::uint64_t deadline_ms = 0;
    // Fires once the start has finished or will never run.
    AbortToken done = std::make_shared<AbortInner>();
    std::mutex params_mutex;
    nlohmann::json params;
    std::mutex state_mutex;
    StartRequestState state;
    AsyncLock cleanup_lock;
    std::atomic<bool> started{false};
    std::atomic<bool> cleanup_running{false};

    void mark_done() { done->fire(); }
};

namespace sessions {

// The admission deadline of "<expiry-unix-ms>:<UUID>", or nothing when the text has another form.
std::optional<std::uint64_t> token_expiry(std::string_view request_id);

std::uint64_t now_ms();

// The recorded session is still the one registered under its id.
bool same_session(DaemonState& state, const Session& recorded);

nlohmann::json snapshot(StartRequest& request, DaemonState& state);

boost::asio::awaitable<void> run_start_request(std::shared_ptr<DaemonState> state, std::shared_ptr<StartRequest> request,
                                               nlohmann::json params);
boost::asio::awaitable<void> cancel_start_request(std::shared_ptr<DaemonState> state, std::shared_ptr<StartRequest> request);
boost::asio::awaitable<void> close_start_request(std::shared_ptr<DaemonState> state, std::shared_ptr<StartRequest> request);

// The expiry sweep the idle reaper runs on every tick; cleanups run as their own tasks.
void sweep_start_requests(const boost::asio::any_io_executor& executor, const std::shared_ptr<DaemonState>& state);

}  // namespace sessions

namespace ipc {

boost::asio::awaitable<ResponseBody> handle_session_request(nlohmann::json params, std::shared_ptr<DaemonState> state);
boost::asio::awaitable<ResponseBody> handle_session_start_tracked(std::string request_id, nlohmann::json params,
                                                                  std::shared_ptr<DaemonState> state);

}  // namespace ipc

}  // namespace tolva::daemon
