#pragma once
// Tool calls that a native page dialog can hold up. Each forwarded call is registered as an
// operation with a progress cell (running, suspended for a dialog decision, finished); when a
// dialog suspends it, the caller is answered at once with `dialog_pending` naming the
// operation, and the final result is kept for a later `tool.operation_await`.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tolva/daemon/state.hpp"
#include "tolva/protocol/error.hpp"
#include "tolva/protocol/method.hpp"

namespace tolva::daemon::dialog_operations {

using Outcome = std::expected<nlohmann::json, protocol::RpcError>;

inline constexpr auto RETENTION = std::chrono::seconds(300);
inline constexpr std::size_t CAPACITY = 64;
inline constexpr std::size_t RESULT_BOUND = 4194304;

struct Progress {
    enum class Kind : std::uint8_t { Running, Suspended, Finished };
    Kind kind = Kind::Running;
    nlohmann::json dialog;          // Suspended
    std::optional<Outcome> result;  // Finished
    SteadyTime finished_at{};       // Finished
};

class DialogOperation {
public:
    DialogOperation(std::string id, SessionId session, std::string request_id, protocol::Method method)
        : id(std::move(id)), session_id(std::move(session)), request_id(std::move(request_id)), method(method) {}

    const std::string id;
    const SessionId session_id;
    const std::string request_id;
    const protocol::Method method;
    std::atomic<bool> detached{false};

    // The current progress and a token that fires on the next change.
    std::pair<Progress, AbortToken> watch();
    Progress progress();
    Progress::Kind kind();
    // When it finished; nothing while it runs or waits for a dialog. Cheap: no result is copied.
    std::optional<SteadyTime> finished_at();
    // The final result moved out of an operation nobody else reads (its caller is answered
    // with it and the operation removed); nothing while it has not finished.
    std::optional<Outcome> take_result();
    // Replaces the value and wakes every reader (also when nothing changed). A finished
    // operation keeps its result.
    void set_dialog(std::optional<nlohmann::json> dialog);
    void finish(Outcome result);
    // The caller was answered with the pending error: a result stored before that moment is
    // bounded now, later ones by `finish`.
    void detach();
    protocol::RpcError pending(const nlohmann::json& dialog) const;

private:
    void publish(Progress next);
    std::mutex mutex_;
    Progress progress_;
    AbortToken changed_ = std::make_shared<AbortInner>();
};

// The result, unless its response frame would exceed 4 MiB.
Outcome bound_result(Outcome result);

namespace test_hooks {
// Inside `finish`, after it looked at `detached` and before it stores the result. Unset in the
// program.
inline void (*before_finish_store)() = nullptr;
}  // namespace test_hooks

}  // namespace tolva::daemon::dialog_operations

namespace tolva::daemon {

class DialogOperations {
public:
    using Operation = dialog_operations::DialogOperation;
    // Prunes finished operations past retention, evicts the oldest finished one at capacity,
    // then refuses when still full.
    std::expected<std::shared_ptr<Operation>, protocol::RpcError> register_operation(const SessionId& session,
                                                                                      const std::string& request_id,
                                                                                      protocol::Method method);
    std::shared_ptr<Operation> get(const SessionId& session, const std::string& operation_id);
    void remove(const std::string& operation_id);
    void remove_session(const SessionId& session);
    // A `dialog.changed` event: the named operation of that session learns the dialog state.
    void dialog_changed(const nlohmann::json& payload);
    std::size_t len();

private:
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Operation>> operations_;
};

}  // namespace tolva::daemon

namespace tolva::daemon::dialog_operations {

// `tool.operation_await` and `tool.operation_cancel`.
boost::asio::awaitable<Outcome> await_operation_result(std::string request_id, protocol::Method method, nlohmann::json params,
                                                       std::shared_ptr<DaemonState> state);

}  // namespace tolva::daemon::dialog_operations
