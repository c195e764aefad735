// Races between the daemon's tasks, each forced into the interleaving that matters: a test hook
// holds one thread at the critical point while another thread does its part. Driven in process
// on a real runtime, with the test playing the extension's side of the outbound queue.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tolva/daemon/ipc/dispatch.hpp"
#include "tolva/daemon/queue/dialog_operations.hpp"
#include "tolva/daemon/queue/queue.hpp"
#include "tolva/daemon/queue/tools.hpp"
#include "tolva/daemon/sessions/stop.hpp"

namespace tolva::daemon {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using protocol::ErrorCode;
using protocol::Method;
using protocol::RpcError;

// Runs `work` on a thread of its own and gives it `limit` to finish; the thread is joined later.
class Bystander {
public:
    void run(std::function<void()> work, std::chrono::milliseconds limit = 300ms) {
        auto done = std::make_shared<std::promise<void>>();
        finished_ = done->get_future();
        thread_ = std::thread([work = std::move(work), done] {
            work();
            done->set_value();
        });
        finished_in_time_ = finished_.wait_for(limit) == std::future_status::ready;
    }
    bool finished_in_time() const { return finished_in_time_; }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    ~Bystander() { join(); }

private:
    std::thread thread_;
    std::future<void> finished_;
    bool finished_in_time_ = false;
};

// One session "abcd" on browser "b1", its queue on a runtime the test drives from its thread.
class Races : public ::testing::Test {
protected:
    void SetUp() override {
        state = std::make_shared<DaemonState>();
        state->audit = std::make_shared<AuditStore>(std::nullopt);
        state->browsers = std::make_shared<BrowserRegistry>();
        state->sessions = std::make_shared<SessionRegistry>(state->audit);
        state->inflight = std::make_shared<ToolInflightRegistry>();
        state->aborts = std::make_shared<AbortRegistry>();
        state->interrupts = std::make_shared<SessionInterruptRegistry>();
        state->dialog_operations = std::make_shared<DialogOperations>();
        state->tool_queues = std::make_shared<ToolQueueRegistry>(state->browsers, state->sessions);
        client = std::make_shared<BrowserClient>();
        client->id = "b1";
        state->browsers->insert(client);
        state->sessions->insert(Session{"abcd", "b1", std::nullopt, 0, std::nullopt});
        state->tool_queues->spawn("abcd", io.get_executor());
    }
    void TearDown() override {
        test_hooks::before_attach_dispatch = nullptr;
        test_hooks::between_register_and_queue = nullptr;
        test_hooks::claimed_job_gate = nullptr;
        dialog_operations::test_hooks::before_finish_store = nullptr;
    }

    // Frames the daemon queued for the browser since the last look; tool calls are answered
    // unless their method is held.
    std::vector<json> take_frames(bool answer = true) {
        AbortToken wake;
        bool closed = false;
        std::vector<json> out;
        for (auto& text : client->sink->take(wake, closed)) {
            auto frame = json::parse(text);
            seen.push_back(frame);
            out.push_back(frame);
            if (answer && !held.contains(frame.value("method", ""))) client->pending->resolve(frame["id"], json{{"ok", true}});
        }
        return out;
    }

    template <class T>
    std::optional<T> run(asio::awaitable<T> aw, std::chrono::milliseconds limit = 5000ms) {
        std::optional<T> out;
        asio::co_spawn(io, std::move(aw), [&](std::exception_ptr, T v) { out = std::move(v); });
        auto until = std::chrono::steady_clock::now() + limit;
        while (!out && std::chrono::steady_clock::now() < until) {
            io.run_for(5ms);
            take_frames();
        }
        return out;
    }

public:
    asio::io_context io;
    std::shared_ptr<DaemonState> state;
    std::shared_ptr<BrowserClient> client;
    std::vector<json> seen;
    std::set<std::string> held;
};

Races* race_fixture = nullptr;
Bystander* race_bystander = nullptr;

// A cancel request for the call arrives while the call is being put on the browser's queue.
TEST_F(Races, ACancelNeverReachesTheExtensionBeforeTheCallItCancels) {
    auto entry = state->inflight->register_call("r1", "abcd");
    ASSERT_TRUE(entry);
    Bystander canceller;
    race_fixture = this;
    race_bystander = &canceller;
    test_hooks::before_attach_dispatch = [] {
        test_hooks::before_attach_dispatch = nullptr;
        race_bystander->run([] { EXPECT_EQ(ipc::handle_cancel(race_fixture->state, json{{"rpc_id", "r1"}}).value(), (json{{"cancelled", true}})); });
    };
    auto handle = state->tool_queues->admit_call("abcd", Method::ToolHover, "r1");
    ASSERT_TRUE(handle);
    auto r = run(run_job("abcd", 2s, TOOL_CLEANUP_GRACE, json::object(), *handle, entry, nullptr, false, Method::ToolHover));
    ASSERT_TRUE(r);
    canceller.join();
    take_frames();
    // The canceller had to wait for the call to be queued, and its cancel follows the call.
    EXPECT_FALSE(canceller.finished_in_time());
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]["method"], "tool.hover");
    EXPECT_EQ(seen[1]["method"], "cancel");
    EXPECT_EQ(seen[1]["id"], "cancel-" + seen[0]["id"].get<std::string>());
    EXPECT_EQ(seen[1]["params"], (json{{"rpc_id", seen[0]["id"]}}));
}

TEST_F(Races, ACallThatWasNeverQueuedLeavesNothingForALaterCancel) {
    auto entry = state->inflight->register_call("r2", "abcd");
    ASSERT_TRUE(entry);
    client->sink->close();
    auto r = run(state->tool_queues->dispatch_unqueued("abcd", 1s, json::object(), Method::ToolDialogStatus, entry));
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ(r->error().into_rpc().message, "browser sink closed before request was queued");
    auto cancelled = state->inflight->cancel("r2");
    ASSERT_TRUE(cancelled);
    EXPECT_FALSE(cancelled->browser_id);
    EXPECT_FALSE(cancelled->call_id);
    EXPECT_EQ(ipc::handle_cancel(state, json{{"rpc_id", "r2"}}).value(), (json{{"cancelled", true}}));
    EXPECT_TRUE(seen.empty());
}

TEST_F(Races, AWaiterWhoseIdIsTakenOverIsWokenAsClosed) {
    auto first = client->dispatch_checked("same", Method::ToolHover, json::object());
    auto second = client->dispatch_checked("same", Method::ToolHover, json::object());
    ASSERT_TRUE(first && second);
    EXPECT_TRUE((*first)->done->cancelled.load());
    EXPECT_FALSE((*first)->reply);
    EXPECT_FALSE((*second)->done->cancelled.load());
    // The woken waiter's owner clears its entry, as a closed call does: its successor stays.
    client->pending->remove("same", *first);
    EXPECT_TRUE(client->pending->resolve("same", json{{"ok", 2}}));
    EXPECT_EQ((*second)->reply, (CallReply{json{{"ok", 2}}}));
}

// A reconnect replaces the client while a call is being registered and queued.
TEST_F(Races, NoFrameIsQueuedOnAClientAfterItWasReplaced) {
    Bystander replacer;
    race_fixture = this;
    race_bystander = &replacer;
    static std::vector<std::string> queued_when_replaced;
    queued_when_replaced.clear();
    test_hooks::between_register_and_queue = [] {
        test_hooks::between_register_and_queue = nullptr;
        race_bystander->run([] {
            race_fixture->client->pending->terminate(
                RpcError{ErrorCode::ProtocolError, "extension reconnected; the previous session is no longer valid",
                         json{{"reason", "extension_reconnected"}}});
            AbortToken wake;
            bool closed = false;
            for (auto& f : race_fixture->client->sink->take(wake, closed)) queued_when_replaced.push_back(f);
        });
    };
    auto call = client->dispatch_checked("tool-1", Method::ToolClick, json::object());
    replacer.join();
    AbortToken wake;
    bool closed = false;
    auto late = client->sink->take(wake, closed);
    // Either the frame went out before the replacement (and its waiter got the replacement's
    // error), or the dispatch was refused; never a frame queued after the replacement.
    EXPECT_TRUE(late.empty()) << late.front();
    ASSERT_TRUE(call);
    EXPECT_EQ(queued_when_replaced.size(), 1u);
    ASSERT_TRUE((*call)->done->cancelled.load());
    ASSERT_TRUE((*call)->reply && !*(*call)->reply);
    EXPECT_EQ((*call)->reply->error().data, (json{{"reason", "extension_reconnected"}}));
}

TEST_F(Races, ACallerWaitsNoLongerThanItsDeadlineForACallItRunsItself) {
    auto gate = std::make_shared<AbortInner>();
    test_hooks::claimed_job_gate = &gate;
    auto handle = state->tool_queues->admit_call("abcd", Method::ToolHover, "r3");
    ASSERT_TRUE(handle);
    auto t0 = std::chrono::steady_clock::now();
    auto r = run(run_job("abcd", 200ms, TOOL_CLEANUP_GRACE, json::object(), *handle, nullptr, nullptr, false, Method::ToolHover),
                 4000ms);
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(r) << "the caller waited for a stuck forwarding past its own deadline";
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().kind, DispatchError::Kind::TimedOut);
    EXPECT_GE(took, 1100ms);
    EXPECT_LT(took, 3000ms);
    // The call still runs: the session stays busy until it ends, then is idle again.
    EXPECT_EQ(state->tool_queues->admit_call("abcd", Method::ToolHover, "r4").error().kind, DispatchError::Kind::Busy);
    test_hooks::claimed_job_gate = nullptr;
    gate->fire();
    auto state_now = [&] { return std::get<protocol::tools::DebugActivity>(state->tool_queues->activity("abcd")).state; };
    for (int i = 0; i < 200 && state_now() != "idle"; ++i) {
        io.run_for(5ms);
        take_frames();
    }
    EXPECT_EQ(state_now(), "idle");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["method"], "tool.hover");
}

TEST_F(Races, AResultFinishedWhileTheCallerDetachesIsStillBounded) {
    auto op = *state->dialog_operations->register_operation("abcd", "r6", Method::ToolGetHtml);
    static std::shared_ptr<dialog_operations::DialogOperation> detaching;
    detaching = op;
    dialog_operations::test_hooks::before_finish_store = [] {
        dialog_operations::test_hooks::before_finish_store = nullptr;
        detaching->detach();
    };
    op->finish(json(std::string(dialog_operations::RESULT_BOUND + 1, 'a')));
    detaching.reset();
    auto stored = op->progress().result;
    ASSERT_TRUE(stored);
    ASSERT_FALSE(*stored) << "an unbounded result was retained";
    EXPECT_EQ(stored->error().message, "retained operation result exceeded 4 MiB; the action was dispatched and must not be replayed");
}

// The extension no longer knows the session, which another path removed meanwhile: the queue the
// stop closed goes all the same.
TEST_F(Races, AStopAnsweredNotFoundDropsTheQueueAlsoWhenTheSessionWentMeanwhile) {
    held.insert("tool.session_stop");
    std::optional<sessions::StopOutcome> out;
    asio::co_spawn(io, sessions::stop_session(2s, state, "abcd", std::nullopt),
                   [&](std::exception_ptr, sessions::StopOutcome r) { out = std::move(r); });
    std::vector<json> stops;
    for (int i = 0; i < 200 && stops.empty(); ++i) {
        io.run_for(5ms);
        stops = take_frames();
    }
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_TRUE(state->sessions->remove("abcd"));
    client->pending->resolve(stops[0]["id"], std::unexpected(RpcError{ErrorCode::NotFound, "unknown session", std::nullopt}));
    for (int i = 0; i < 200 && !out; ++i) io.run_for(5ms);
    ASSERT_TRUE(out && *out);
    EXPECT_TRUE(std::holds_alternative<NoQueue>(state->tool_queues->activity("abcd")));
    EXPECT_EQ(state->tool_queues->len(), 0u);
}

TEST_F(Races, AForwardedCancelSaysWhyItCouldNotGo) {
    EXPECT_EQ(queue::forward_cancel(*state, "gone", "tool-1").error(), "owning browser is no longer connected");
    client->sink->close();
    EXPECT_EQ(queue::forward_cancel(*state, "b1", "tool-1").error(), "browser sink closed: BrowserSinkClosed");
}

}  // namespace
}  // namespace tolva::daemon
