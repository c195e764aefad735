#include "tolva/daemon/operations/debug_wait.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/json/codec.hpp"
#include "tolva/daemon/queue/queue.hpp"
#include "tolva/protocol/tools/debug.hpp"
#include "tolva/protocol/tools/debug_rule.hpp"

namespace tolva::daemon::operations {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using nlohmann::json;
using protocol::ErrorCode;
using protocol::RpcError;
namespace tools = protocol::tools;

namespace {

using Reply = std::expected<json, RpcError>;

asio::awaitable<void> sleep_for(std::chrono::nanoseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

std::expected<tools::DebugActivity, RpcError> read_activity(DaemonState& state, const SessionId& session) {
    auto a = state.tool_queues->activity(session);
    if (auto* d = std::get_if<tools::DebugActivity>(&a)) return *d;
    return std::unexpected(DispatchError::session_ended(std::get<NoQueue>(a).end).into_rpc());
}

json answer(const tools::DebugActivity& a, const SessionId& session) {
    return json{{"activity", common::json::to_value(a)}, {"session_id", session}};
}

}  // namespace

bool answered_by_daemon(protocol::Method method, const json& params) {
    if (method != protocol::Method::ToolDebug || !params.is_object()) return false;
    auto it = params.find("action");
    return it != params.end() && it->is_string() && (*it == "wait" || *it == "activity");
}

asio::awaitable<Reply> answer_debug(json params, AbortToken cancelled, std::shared_ptr<DaemonState> state) {
    auto p = common::json::from_value<tools::DebugParams>(params);
    if (!p) co_return std::unexpected(RpcError{ErrorCode::InvalidParams, p.error().to_string(), std::nullopt});
    if ((p->wait_ms && *p->wait_ms > MAX_DEBUG_WAIT_MS) || (p->command_id && p->command_id->size() > MAX_COMMAND_ID_BYTES))
        co_return std::unexpected(RpcError{ErrorCode::InvalidParams,
                                           "wait_ms must be 0..60000; command_id up to 200 characters", std::nullopt});
    if (p->action == tools::DebugAction::Activity) {
        auto a = read_activity(*state, p->session_id);
        if (!a) co_return std::unexpected(std::move(a.error()));
        co_return answer(*a, p->session_id);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(p->wait_ms.value_or(DEFAULT_DEBUG_WAIT_MS));
    for (;;) {
        auto a = read_activity(*state, p->session_id);
        if (!a) co_return std::unexpected(std::move(a.error()));
        bool complete = a->state == "idle" || (p->command_id && a->command_id != p->command_id);
        auto now = std::chrono::steady_clock::now();
        if (complete || now >= deadline) {
            a->wait_complete = complete;
            a->wait_timed_out = !complete;
            co_return answer(*a, p->session_id);
        }
        auto nap = std::min<std::chrono::nanoseconds>(DEBUG_WAIT_POLL, deadline - now);
        auto woke = co_await (sleep_for(nap) || abort_cancelled(cancelled));
        if (woke.index() == 1)
            co_return std::unexpected(
                RpcError{ErrorCode::Cancelled, "execution wait cancelled; original command unchanged", std::nullopt});
    }
}

}  // namespace tolva::daemon::operations
