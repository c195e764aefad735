// The per-session tool queue, its jobs and errors, and the dialog operations, driven on a real
// runtime against a browser whose outbound frames the test answers itself.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/json/codec.hpp"
#include "tolva/daemon/queue/dialog_operations.hpp"
#include "tolva/daemon/queue/queue.hpp"
#include "tolva/daemon/queue/tools.hpp"
#include "tolva/protocol/frame.hpp"

namespace tolva::daemon {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using protocol::ErrorCode;
using protocol::Method;
using protocol::RpcError;
using Kind = DispatchError::Kind;

TEST(DispatchErrors, EachKindReachesTheClientWithItsCodeMessageAndData) {
    struct Case {
        DispatchError e;
        ErrorCode code;
        std::string message;
        std::optional<json> data;
    };
    std::vector<Case> cases{
        {DispatchError::session_ended(SessionEnd{"session_idle_timeout", 42}), ErrorCode::NotFound,
         "session not registered or already stopped", json{{"reason", "session_idle_timeout"}, {"ended_unix_ms", 42}}},
        {DispatchError::session_ended(std::nullopt), ErrorCode::NotFound, "session not registered or already stopped", std::nullopt},
        {DispatchError::of(Kind::Stopping), ErrorCode::Timeout, "session is stopping", std::nullopt},
        {DispatchError::of(Kind::Busy), ErrorCode::Timeout, "session already has an unfinished command", json{{"reason", "session_busy"}}},
        {DispatchError::of(Kind::QueueFull), ErrorCode::ProtocolError, "per-session queue overflow; retry shortly", std::nullopt},
        {DispatchError::of(Kind::QueueClosed), ErrorCode::ProtocolError, "session queue closed mid-call", std::nullopt},
        {DispatchError::of(Kind::TimedOut), ErrorCode::Timeout, "tool dispatch timed out", std::nullopt},
        {DispatchError::from_rpc(RpcError{ErrorCode::CdpFailed, "x", json(1)}), ErrorCode::CdpFailed, "x", json(1)},
    };
    for (const auto& c : cases) {
        auto r = c.e.into_rpc();
        EXPECT_EQ(r.code, c.code) << c.message;
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(r.data, c.data) << c.message;
    }
}

TEST(DispatchErrors, AMovedTabAddsItsReasonToWhateverDataThereWas) {
    auto moved = std::make_shared<ToolInflightEntry>();
    moved->reason = CancelReason::MovedTab;
    auto text = DispatchError::from_rpc(RpcError{ErrorCode::Timeout, "t", json("x")}).with_session_end_reason(moved).into_rpc();
    EXPECT_EQ(text.data, (json{{"details", "x"}, {"reason", "user_moved_tab"}}));
    auto object = DispatchError::from_rpc(RpcError{ErrorCode::Timeout, "t", json{{"reason", "y"}}}).with_session_end_reason(moved).into_rpc();
    EXPECT_EQ(object.data, (json{{"reason", "user_moved_tab"}}));
    auto busy = DispatchError::of(Kind::Busy).with_session_end_reason(moved).into_rpc();
    EXPECT_EQ(busy.message, "session already has an unfinished command");
    EXPECT_EQ(busy.data, (json{{"reason", "user_moved_tab"}}));
    // Any other cause leaves the error alone.
    auto requested = std::make_shared<ToolInflightEntry>();
    requested->reason = CancelReason::Requested;
    EXPECT_EQ(DispatchError::of(Kind::Stopping).with_session_end_reason(requested).into_rpc().data, std::nullopt);
}

TEST(DispatchErrors, EffectAndTransferBuilders) {
    auto unknown = json{{"reason", "input_outcome_unknown"}, {"effect_state", "unknown"}};
    auto answer = [](std::optional<json> data) {
        return std::optional<JobOutcome>(std::unexpected(RpcError{ErrorCode::Timeout, "m", std::move(data)}));
    };
    EXPECT_EQ(input_effect_data(answer(json{{"effect_state", "none"}, {"hint", 1}})), (json{{"effect_state", "none"}, {"hint", 1}}));
    EXPECT_EQ(input_effect_data(answer(json{{"effect_state", "applied"}})), unknown);
    EXPECT_EQ(input_effect_data(answer(std::nullopt)), unknown);
    EXPECT_EQ(input_effect_data(std::optional<JobOutcome>(json{{"ok", true}})), unknown);
    EXPECT_EQ(input_effect_data(std::nullopt), unknown);

    EXPECT_EQ(timed_out_transfer_error(RpcError{ErrorCode::Cancelled, "c", std::nullopt}).data,
              (json{{"reason", "transfer_timeout"}, {"effect_state", "unknown"}, {"phase", "cleanup"}, {"cleanup_state", "complete"}}));
    EXPECT_EQ(timed_out_transfer_error(RpcError{ErrorCode::Cancelled, "c", json{{"effect_state", "none"}, {"phase", 3}}}).data,
              (json{{"reason", "transfer_timeout"}, {"effect_state", "none"}, {"phase", "cleanup"}, {"cleanup_state", "complete"}}));
    EXPECT_EQ(transfer_effect(json{{"effect_state", "none"}}), "none");
    EXPECT_EQ(transfer_effect(json{{"effect_state", 1}}), std::nullopt);

    JobOutcome reconnected = std::unexpected(RpcError{ErrorCode::ProtocolError, "extension reconnected; the previous session is no longer valid",
                                                      json{{"reason", "extension_reconnected"}}});
    EXPECT_EQ(reconnected_outcome_error(Method::ToolHover, reconnected), reconnected);
    auto click = reconnected_outcome_error(Method::ToolClick, reconnected);
    EXPECT_EQ(click.error().message, reconnected.error().message);
    EXPECT_EQ(click.error().data, unknown);
    EXPECT_EQ(reconnected_outcome_error(Method::ToolTabBorrow, reconnected).error().data->value("reason", ""), "borrow_outcome_unknown");
    auto upload = reconnected_outcome_error(Method::ToolUpload, reconnected).error();
    EXPECT_EQ(upload.message, "extension reconnected; file transfer outcome is unknown");
    EXPECT_EQ(upload.data, (json{{"reason", "transfer_outcome_unknown"}, {"effect_state", "unknown"}, {"phase", "transport"}}));
}

TEST(TransportTimeout, EachMethodGetsItsLimitOrTheDecodersMessage) {
    struct Case {
        Method method;
        json params;
        std::chrono::nanoseconds limit;  // zero: refused with `error`
        std::string error;
    };
    std::vector<Case> cases{
        {Method::ToolClick, nullptr, 30s, ""},
        {Method::ToolClick, json{{"timeout_ms", 1500}}, 1500ms, ""},
        {Method::ToolClick, json{{"timeout_ms", 0}}, 0s, "timeout_ms must be greater than zero"},
        {Method::ToolClick, json{{"timeout_ms", 4294967296ull}}, 0s, "timeout_ms too large for u32 milliseconds"},
        {Method::ToolClick, json{{"timeout_ms", "10"}}, 0s, "timeout_ms must be a positive integer number of milliseconds"},
        {Method::ToolNavigate, json{{"timeout_ms", 10000}}, 12s, ""},
        {Method::ToolNavigate, json::object(), 32s, ""},
        {Method::ToolTabBorrow, json::object(), 75s, ""},
        {Method::ToolTabBorrow, json{{"confirmation_timeout_ms", 2147000001}}, 0s,
         "confirmation_timeout_ms must be a positive bounded integer"},
        {Method::ToolScreenshotFullPage, nullptr, 120s, ""},
        {Method::ToolScreenshotFullPage, json{{"timeout_ms", 5000}}, 5s, ""},
        {Method::ToolCooperate, json{{"session_id", "abcd"}, {"action", "wait"}, {"timeout_ms", 25000}}, 30s, ""},
        {Method::ToolCooperate, json{{"session_id", "abcd"}, {"action", "wait"}, {"timeout_ms", 25001}}, 0s,
         "cooperation wait is bounded to 25000ms"},
        // The cooperate params are decoded: what the decoder refuses never gets the 30 s.
        {Method::ToolCooperate, json{{"session_id", "abcd"}, {"action", "wait"}, {"timeout_ms", "10"}}, 0s,
         "invalid type: string \"10\", expected u64"},
        {Method::ToolCooperate, json{{"session_id", "abcd"}, {"action", "sync"}, {"control_policy", {{"auto", 1}}}}, 0s,
         "invalid type: integer `1`, expected unit"},
        {Method::ToolCooperate, json{{"session_id", "abcd"}, {"action", "sync"}, {"control_policy", "manual"}}, 0s,
         "unknown variant `manual`, expected one of `auto`, `strict`, `target`"},
        {Method::ToolCooperate, json{{"session_id", "abcd"}}, 0s, "missing field `action`"},
    };
    for (const auto& c : cases) {
        auto r = queue::tool_dispatch_transport_timeout(c.method, c.params);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.params.dump() << ": " << r.error().message;
            EXPECT_EQ(*r, c.limit) << c.params.dump();
        } else {
            ASSERT_FALSE(r) << c.params.dump();
            EXPECT_EQ(r.error().code, ErrorCode::InvalidParams);
            EXPECT_EQ(r.error().message, c.error) << c.params.dump();
            EXPECT_FALSE(r.error().data);
        }
    }
}

// A runtime with one session on one browser; the test plays the extension.
class Queue : public ::testing::Test {
protected:
    void SetUp() override {
        browsers = std::make_shared<BrowserRegistry>();
        sessions = std::make_shared<SessionRegistry>(std::make_shared<AuditStore>(std::nullopt));
        queues = std::make_shared<ToolQueueRegistry>(browsers, sessions);
        client = std::make_shared<BrowserClient>();
        client->id = "b1";
        browsers->insert(client);
        sessions->insert(Session{"abcd", "b1", std::nullopt, 0, std::nullopt});
        queues->spawn("abcd", io.get_executor());
    }

    // Answers every frame the daemon sends with {"echo": method} unless the method is silent.
    void answer_frames() {
        AbortToken wake;
        bool closed = false;
        for (auto& text : client->sink->take(wake, closed)) {
            auto frame = json::parse(text);
            seen.push_back(frame);
            auto method = frame.value("method", "");
            if (silent.contains(method)) continue;
            client->pending->resolve(frame["id"], json{{"echo", method}});
        }
    }

    template <class T>
    T run(asio::awaitable<T> aw, std::chrono::milliseconds limit = 5000ms) {
        std::optional<T> out;
        asio::co_spawn(io, std::move(aw), [&](std::exception_ptr, T v) { out = std::move(v); });
        auto until = std::chrono::steady_clock::now() + limit;
        while (!out && std::chrono::steady_clock::now() < until) {
            io.run_for(5ms);
            answer_frames();
        }
        if (!out) ADD_FAILURE() << "did not finish";
        return out ? std::move(*out) : T{};
    }

    JobResult call(Method method, std::chrono::nanoseconds timeout = 1s) {
        auto handle = queues->admit_call("abcd", method, "cmd-1");
        if (!handle) return std::unexpected(handle.error());
        return run(run_job("abcd", timeout, TOOL_CLEANUP_GRACE, json::object(), *handle, nullptr, nullptr, false, method));
    }

    asio::io_context io;
    std::shared_ptr<BrowserRegistry> browsers;
    std::shared_ptr<SessionRegistry> sessions;
    std::shared_ptr<ToolQueueRegistry> queues;
    std::shared_ptr<BrowserClient> client;
    std::set<std::string> silent;
    std::vector<json> seen;
};

TEST_F(Queue, ACallRunsOnTheWorkerAndTheSessionIsIdleAfterwards) {
    auto r = call(Method::ToolHover);
    ASSERT_TRUE(r) << r.error().into_rpc().message;
    EXPECT_EQ(*r, (json{{"echo", "tool.hover"}}));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0]["id"].get<std::string>().starts_with("tool-"));
    auto idle = std::get<protocol::tools::DebugActivity>(queues->activity("abcd"));
    EXPECT_EQ(idle, protocol::tools::DebugActivity{.state = "idle"});
}

TEST_F(Queue, CallsQueuedBehindACallerRunCallGoOutAfterItInOrder) {
    silent.insert("tool.snapshot");
    auto handle = queues->admit_call("abcd", Method::ToolSnapshot, "c1");
    ASSERT_TRUE(handle);
    // The first call finds the session idle and goes out from its caller; two more wait.
    std::vector<std::string> order;
    auto record = [&](std::string name) {
        return [&order, name](std::exception_ptr, JobResult r) {
            if (r) order.push_back(name);
        };
    };
    asio::co_spawn(io,
                   run_job("abcd", 5s, TOOL_CLEANUP_GRACE, json::object(), *handle, nullptr,
                           nullptr, false, Method::ToolSnapshot),
                   record("snapshot"));
    io.run_for(5ms);
    asio::co_spawn(io,
                   run_job("abcd", 5s, TOOL_CLEANUP_GRACE, json::object(), *handle, nullptr,
                           nullptr, false, Method::ToolHover),
                   record("hover"));
    asio::co_spawn(io,
                   run_job("abcd", 5s, TOOL_CLEANUP_GRACE, json::object(), *handle, nullptr,
                           nullptr, false, Method::ToolScrollTo),
                   record("scroll"));
    for (int i = 0; i < 20; ++i) {
        io.run_for(5ms);
        answer_frames();
    }
    // Nothing behind the running call went out.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(order.empty());
    client->pending->resolve(seen[0]["id"], json{{"done", true}});
    for (int i = 0; i < 100 && order.size() < 3; ++i) {
        io.run_for(5ms);
        answer_frames();
    }
    EXPECT_EQ(order, (std::vector<std::string>{"snapshot", "hover", "scroll"}));
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1]["method"], "tool.hover");
    EXPECT_EQ(seen[2]["method"], "tool.scroll_to");
}

TEST_F(Queue, ActivityAndAdmissionFollowTheQueueStates) {
    auto first = queues->admit_call("abcd", Method::ToolClick, "c1");
    ASSERT_TRUE(first);
    auto running = std::get<protocol::tools::DebugActivity>(queues->activity("abcd"));
    EXPECT_EQ(running.state, "running");
    EXPECT_EQ(running.method, "tool.click");
    EXPECT_EQ(running.command_id, "c1");
    EXPECT_TRUE(running.started_at && running.elapsed_ms);
    EXPECT_EQ(queues->admit_call("abcd", Method::ToolHover, "c2").error().kind, Kind::Busy);
    EXPECT_EQ(queues->admit_stop("abcd").error().kind, Kind::Busy);
    clear_busy(*first->state);
    auto stop = queues->admit_stop("abcd");
    ASSERT_TRUE(stop);
    EXPECT_EQ(std::get<protocol::tools::DebugActivity>(queues->activity("abcd")).state, "stopping");
    EXPECT_EQ(queues->admit_call("abcd", Method::ToolHover, "c3").error().kind, Kind::Stopping);
    // A failed stop reopens the queue; busy stays until the stop's job is cleared.
    EXPECT_TRUE(queues->reopen("abcd"));
    EXPECT_EQ(queues->admit_call("abcd", Method::ToolHover, "c4").error().kind, Kind::Busy);
    clear_busy(*stop->state);
    EXPECT_TRUE(queues->admit_call("abcd", Method::ToolHover, "c5"));
    // Without a queue: the remembered end.
    EXPECT_FALSE(queues->reopen("nope"));
    sessions->remember_end("gone", "session_idle_timeout");
    auto none = std::get<NoQueue>(queues->activity("gone"));
    ASSERT_TRUE(none.end);
    EXPECT_EQ(none.end->reason, "session_idle_timeout");
    auto refused = queues->admit_call("gone", Method::ToolHover, std::nullopt).error().into_rpc();
    EXPECT_EQ(refused.data->value("reason", ""), "session_idle_timeout");
}

TEST_F(Queue, ARemovedQueueStillDeliversItsRunningJobThenRefuses) {
    silent.insert("tool.snapshot");
    auto handle = queues->admit_call("abcd", Method::ToolSnapshot, "c1");
    ASSERT_TRUE(handle);
    std::optional<JobResult> out;
    asio::co_spawn(io,
                   run_job("abcd", 2s, TOOL_CLEANUP_GRACE, json::object(), std::move(*handle), nullptr, nullptr, false,
                           Method::ToolSnapshot),
                   [&](std::exception_ptr, JobResult r) { out = std::move(r); });
    for (int i = 0; i < 20 && seen.empty(); ++i) {
        io.run_for(5ms);
        answer_frames();
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(queues->remove("abcd"));
    client->pending->resolve(seen[0]["id"], json{{"late", true}});
    for (int i = 0; i < 200 && !out; ++i) io.run_for(5ms);
    ASSERT_TRUE(out && *out);
    EXPECT_EQ(**out, (json{{"late", true}}));
    EXPECT_EQ(queues->admit_call("abcd", Method::ToolHover, std::nullopt).error().kind, Kind::SessionEnded);
}

TEST_F(Queue, AFullQueueRefusesAtOnceAndAStuckWorkerEndsTheCallerAtItsDeadline) {
    silent.insert("tool.snapshot");
    auto handle = queues->admit_call("abcd", Method::ToolSnapshot, "c1");
    ASSERT_TRUE(handle);
    // One job on the worker and 64 waiting fill the queue.
    int finished = 0;
    for (int i = 0; i < 65; ++i) {
        asio::co_spawn(io, run_job("abcd", 30s, TOOL_CLEANUP_GRACE, json::object(), *handle, nullptr, nullptr, false, Method::ToolSnapshot),
                       [&](std::exception_ptr, JobResult) { ++finished; });
        io.run_for(2ms);
    }
    answer_frames();
    EXPECT_EQ(seen.size(), 1u);
    auto full = run(run_job("abcd", 1s, TOOL_CLEANUP_GRACE, json::object(), *handle, nullptr, nullptr, false, Method::ToolSnapshot));
    EXPECT_EQ(full.error().kind, Kind::QueueFull);
    EXPECT_EQ(std::get<protocol::tools::DebugActivity>(queues->activity("abcd")).state, "idle");
    EXPECT_EQ(finished, 0);

    // A direct call is not held by the worker's job.
    auto direct = run(queues->dispatch_unqueued("abcd", 1s, json::object(), Method::ToolDialogStatus, nullptr));
    EXPECT_EQ(*direct, (json{{"echo", "tool.dialog_status"}}));
}

TEST_F(Queue, ACallerGivesUpAtItsOwnDeadlineAndTheSessionStaysBusyUntilTheWorkerEnds) {
    silent.insert("tool.snapshot");
    auto handle = queues->admit_call("abcd", Method::ToolSnapshot, "c1");
    ASSERT_TRUE(handle);
    asio::co_spawn(io, run_job("abcd", 3s, TOOL_CLEANUP_GRACE, json::object(), *handle, nullptr, nullptr, false, Method::ToolSnapshot),
                   asio::detached);
    auto t0 = std::chrono::steady_clock::now();
    auto behind = run(run_job("abcd", 100ms, TOOL_CLEANUP_GRACE, json::object(), *handle, nullptr, nullptr, false, Method::ToolHover));
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(behind.error().kind, Kind::TimedOut);
    EXPECT_GE(took, 1100ms);
    EXPECT_LT(took, 2500ms);
    EXPECT_EQ(queues->admit_call("abcd", Method::ToolHover, "c3").error().kind, Kind::Busy);
}

asio::awaitable<bool> deadline_within(std::chrono::nanoseconds limit, std::shared_ptr<ToolInflightEntry> entry,
                                      std::chrono::milliseconds window) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer t(co_await asio::this_coro::executor, window);
    auto never = std::make_shared<AbortInner>();
    auto r = co_await (dispatch_deadline(limit, entry, never) || t.async_wait(asio::use_awaitable));
    co_return r.index() == 0;
}

asio::awaitable<void> flash_dialog(std::shared_ptr<ToolInflightEntry> entry) {
    asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
    co_await t.async_wait(asio::use_awaitable);
    entry->set_dialog(true);
    t.expires_after(10ms);
    co_await t.async_wait(asio::use_awaitable);
    entry->set_dialog(false);
}

TEST_F(Queue, AnOpenDialogStretchesTheDeadlineOnceAndForAll) {
    auto entry = std::make_shared<ToolInflightEntry>();
    EXPECT_TRUE(run(deadline_within(50ms, entry, 500ms)));
    // A dialog that opens and closes again before the deadline still buys the minute.
    asio::co_spawn(io, flash_dialog(entry), asio::detached);
    EXPECT_FALSE(run(deadline_within(50ms, entry, 300ms)));
    entry->set_dialog(true);
    EXPECT_FALSE(run(deadline_within(50ms, entry, 300ms)));
}

// ---- dialog operations ----

TEST(DialogOperationsRegistry, CapacityEvictsOnlyFinishedOperations) {
    DialogOperations ops;
    std::vector<std::shared_ptr<DialogOperations::Operation>> held;
    for (int i = 0; i < 64; ++i) {
        auto op = ops.register_operation("abcd", "r" + std::to_string(i), Method::ToolClick);
        ASSERT_TRUE(op);
        EXPECT_TRUE((*op)->id.starts_with("op-"));
        EXPECT_EQ((*op)->id.size(), 39u);
        held.push_back(*op);
    }
    auto full = ops.register_operation("abcd", "r64", Method::ToolClick);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().message, "dialog operation capacity reached; action was not dispatched");
    EXPECT_EQ(full.error().data, (json{{"dispatched", false}}));
    held[5]->finish(json{{"ok", true}});
    ASSERT_TRUE(ops.register_operation("abcd", "r65", Method::ToolClick));
    EXPECT_EQ(ops.get("abcd", held[5]->id), nullptr);
    EXPECT_EQ(ops.len(), 64u);
    // Another session's id never reaches the operation; removing a session leaves the others.
    EXPECT_EQ(ops.get("wxyz", held[0]->id), nullptr);
    ops.remove_session("abcd");
    EXPECT_EQ(ops.len(), 0u);
    ASSERT_TRUE(ops.register_operation("wxyz", "other", Method::ToolHover));
    ops.remove_session("abcd");
    EXPECT_EQ(ops.len(), 1u);
}

TEST(DialogOperationsRegistry, DialogChangesMoveTheProgressUntilItFinishes) {
    DialogOperations ops;
    auto op = *ops.register_operation("abcd", "r1", Method::ToolClick);
    using K = dialog_operations::Progress::Kind;
    ops.dialog_changed(json{{"session_id", "abcd"}, {"operation_id", op->id}, {"dialog", {{"type", "confirm"}}}});
    EXPECT_EQ(op->progress().kind, K::Suspended);
    EXPECT_EQ(op->progress().dialog, (json{{"type", "confirm"}}));
    ops.dialog_changed(json{{"session_id", "abcd"}, {"operation_id", op->id}, {"dialog", nullptr}});
    EXPECT_EQ(op->progress().kind, K::Running);
    ops.dialog_changed(json{{"session_id", "wxyz"}, {"operation_id", op->id}, {"dialog", {{"type", "alert"}}}});
    EXPECT_EQ(op->progress().kind, K::Running);
    op->finish(json{{"done", 1}});
    ops.dialog_changed(json{{"session_id", "abcd"}, {"operation_id", op->id}, {"dialog", {{"type", "alert"}}}});
    EXPECT_EQ(op->progress().kind, K::Finished);
    auto pending = op->pending(json{{"type", "alert"}});
    EXPECT_EQ(pending.code, ErrorCode::DialogPending);
    EXPECT_EQ(common::json::write(*pending.data),
              R"({"dialog":{"type":"alert"},"dispatched":true,"method":"tool.click","operation_id":")" + op->id +
                  R"(","reason":"dialog_pending","session_id":"abcd","state":"waiting_for_dialog"})");
}

TEST(DialogOperationsRegistry, RetainedResultsAreBoundedAtFourMebibytesOfResponseFrame) {
    auto size_of = [](const std::string& s) {
        return protocol::ResponseFrame::serialize(protocol::ResponseFrame{"", json(s)}).size();
    };
    auto overhead = size_of("");
    std::string fits(dialog_operations::RESULT_BOUND - overhead, 'a');
    ASSERT_EQ(size_of(fits), dialog_operations::RESULT_BOUND);
    EXPECT_EQ(dialog_operations::bound_result(json(fits)), json(fits));
    auto over = dialog_operations::bound_result(json(fits + "a"));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "retained operation result exceeded 4 MiB; the action was dispatched and must not be replayed");

    // Never detached: stored as it is; detached afterwards: bounded then.
    DialogOperations ops;
    auto op = *ops.register_operation("abcd", "r1", Method::ToolGetHtml);
    op->finish(json(fits + "a"));
    EXPECT_TRUE(*op->progress().result);
    op->detach();
    EXPECT_FALSE(*op->progress().result);
}

}  // namespace
}  // namespace tolva::daemon
