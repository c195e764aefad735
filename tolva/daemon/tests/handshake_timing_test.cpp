// What the daemon's other parts see while something is half done: a remote extension whose grant
// ends before, in the middle of or just after its handshake, and the periodic update check while
// a session start waits for the extension. In process, on a real runtime with a real WebSocket on
// loopback.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "tolva/daemon/handover.hpp"
#include "tolva/daemon/queue/tools.hpp"
#include "tolva/daemon/remote/authorization.hpp"
#include "tolva/daemon/remote/gateway.hpp"
#include "tolva/daemon/state.hpp"
#include "tolva/daemon/tests/support.hpp"
#include "tolva/daemon/ws/link.hpp"
#include "tolva/daemon/ws/link_stream.hpp"

namespace tolva::daemon {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using nlohmann::json;
using namespace std::chrono_literals;

// A runtime on a thread of its own for the daemon's side.
struct SideRuntime {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::thread thread{[this] { io.run(); }};
    ~SideRuntime() {
        work.reset();
        io.stop();
        thread.join();
    }
};

// One paired device of a gateway in this process, the authorization of its grant, and a WebSocket
// from its extension to the daemon's side, which the extension link drives on a runtime of its
// own. What that browser id already holds in the daemon: a registration with a call waiting on
// it, and a live session.
struct GrantedLink {
    testing::TempHome home;
    std::shared_ptr<DaemonState> state;
    std::optional<remote::AuthorizationStore> store;
    remote::Authenticated who;
    std::shared_ptr<BrowserClient> owner = std::make_shared<BrowserClient>();
    std::uint64_t owner_generation = 0;
    std::shared_ptr<PendingCall> owner_call;
    std::shared_ptr<remote::Gateway> gateway;
    remote::EndOwner end;
    std::shared_ptr<remote::ConnectionAuthorization> auth;
    SideRuntime rt;
    asio::io_context client_io;
    beast::websocket::stream<tcp::socket> client{client_io};
    std::shared_ptr<ws::PlainWs> ws;
    std::promise<std::expected<void, std::string>> ended;
    std::future<std::expected<void, std::string>> result = ended.get_future();
    // How often the gateway found the grant on record: its store asks the time only then.
    std::shared_ptr<std::atomic<int>> grant_reads = std::make_shared<std::atomic<int>>(0);

    // `recheck`: how often the grant's end is looked for while the link is open.
    explicit GrantedLink(std::chrono::milliseconds recheck) {
        auto created = DaemonState::create(ForegroundOptions{});
        EXPECT_TRUE(created);
        state = *created;
        store.emplace(home.path() / "remote-authorization.json");
        std::filesystem::create_directories(home.path());
        ServerConfig config;
        config.public_url = "ws://127.0.0.1:52800/extension";
        EXPECT_TRUE(store->configure(config));
        auto link = store->pair();
        EXPECT_TRUE(link);
        std::string credential(43, 'k');
        EXPECT_TRUE(store->exchange(link->substr(link->find('#') + 1), {"pair", credential, "Here"}));
        auto found = store->authenticate(credential);
        EXPECT_TRUE(found);
        who = *found;

        owner->id = who.browser_id;
        owner_generation = state->browsers->insert(owner);
        owner_call = owner->dispatch("tool-0000beef", protocol::Method::ToolClick, json::object());
        EXPECT_TRUE(owner_call);
        state->sessions->insert(Session{"wxyz", who.browser_id, 7, 0, std::nullopt});

        gateway = std::make_shared<remote::Gateway>(*store, 60, 4);
        gateway->store.clock = [reads = grant_reads] {
            ++*reads;
            return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        };
        gateway->blocking = std::make_shared<remote::BlockingPool>(1);
        gateway->limits.recheck = recheck;
        auth = std::make_shared<remote::ConnectionAuthorization>(who.device_id, who.browser_id, gateway,
                                                                 std::make_unique<remote::EndListener>(end.state()));
        tcp::acceptor acceptor(rt.io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        client.next_layer().connect(acceptor.local_endpoint());
        ws = std::make_shared<ws::PlainWs>(acceptor.accept());
        auto accepted = ws->async_accept(asio::use_future);
        client.handshake("127.0.0.1", "/extension");
        accepted.get();
        asio::co_spawn(rt.io, ws::drive_connection(ws, state, ws::LinkLimits{}, auth),
                       [this](std::exception_ptr, std::expected<void, std::string> r) { ended.set_value(std::move(r)); });
    }
    ~GrantedLink() { gateway->blocking->join(); }

    // The connection's first look at the grant has found it on record.
    bool grant_seen() {
        return testing::eventually([&] { return grant_reads->load() > 0; });
    }
    void send_handshake() {
        client.text(true);
        client.write(asio::buffer(json{{"id", "hs-1"},
                                       {"method", "system.handshake"},
                                       {"params",
                                        {{"client", "ext"},
                                         {"version", "1.2.3"},
                                         {"protocol_version", "1.8"},
                                         {"instance_id", "inst-r"},
                                         {"browser", {{"name", "Chrome"}, {"version", "120"}}},
                                         {"label", ""}}}}
                                      .dump()));
    }
    std::expected<void, std::string> outcome() {
        EXPECT_EQ(result.wait_for(5s), std::future_status::ready);
        return result.get();
    }
    // Nothing of the link happened to the browser id: its registration, the call waiting on it
    // and its session are as they were.
    void expect_browser_untouched() {
        auto session = state->sessions->get("wxyz");
        ASSERT_TRUE(session);
        EXPECT_EQ(session->agent_window_id, 7);
        EXPECT_FALSE(state->sessions->end_info("wxyz"));
        auto registered = state->browsers->get(who.browser_id);
        ASSERT_TRUE(registered);
        EXPECT_EQ(registered->generation, owner_generation);
        EXPECT_FALSE(owner_call->done->cancelled.load()) << "the waiting call was ended";
        EXPECT_FALSE(owner->pending->terminated());
        EXPECT_FALSE(owner->pending->closed());
    }
    // The link is dropped without a word: no close frame, no reply.
    void expect_dropped_unanswered() {
        ws.reset();
        auth.reset();
        beast::flat_buffer buffer;
        boost::system::error_code ec;
        client.read(buffer, ec);
        EXPECT_TRUE(ec) << "the device was sent: " << beast::buffers_to_string(buffer.data());
        EXPECT_NE(ec, beast::websocket::error::closed) << "a close frame was written";
    }
};

TEST(RemoteHandshake, AGrantRevokedDuringTheHandshakeLeavesTheBrowsersSessionsAlone) {
    // The grant's periodic re-check stays out of the way: only the handshake's own check counts.
    GrantedLink link(60s);
    // The connection's first look at the grant passes; then the grant is revoked and the
    // extension sends its handshake.
    ASSERT_TRUE(link.grant_seen());
    ASSERT_TRUE(link.store->revoke(link.who.device_id));
    link.send_handshake();
    auto r = link.outcome();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "device authorization ended during handshake");
    link.expect_browser_untouched();
    link.expect_dropped_unanswered();
}

// The revocation lands while the handshake's audit set-up runs, after the grant's first check:
// the check right before the registration catches it.
GrantedLink* revoked_during_audit = nullptr;

TEST(RemoteHandshake, AGrantRevokedDuringTheAuditSetUpLeavesTheExistingRegistrationAndItsCallAlone) {
    GrantedLink link(60s);
    // After the connection's first look at the grant, which passes.
    ASSERT_TRUE(link.grant_seen());
    revoked_during_audit = &link;
    ws::test_hooks::during_audit_setup = [] {
        ASSERT_TRUE(revoked_during_audit->store->revoke(revoked_during_audit->who.device_id));
    };
    link.send_handshake();
    auto r = link.outcome();
    ws::test_hooks::during_audit_setup = nullptr;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "device authorization ended during handshake");
    link.expect_browser_untouched();
    link.expect_dropped_unanswered();
}

TEST(RemoteHandshake, AGrantThatEndsBeforeTheFirstFrameEndsTheLinkWithItsReasonAndNothingWritten) {
    GrantedLink link(50ms);
    ASSERT_TRUE(link.store->revoke(link.who.device_id));
    auto r = link.outcome();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "device authorization ended before handshake");
    link.expect_browser_untouched();
    link.expect_dropped_unanswered();
}

TEST(RemoteHandshake, AFrameQueuedAsTheGrantEndsIsNotWritten) {
    GrantedLink link(60s);
    link.send_handshake();
    beast::flat_buffer buffer;
    link.client.read(buffer);
    ASSERT_TRUE(json::parse(beast::buffers_to_string(buffer.data())).contains("result"));
    auto registered = link.state->browsers->get(link.who.browser_id);
    ASSERT_TRUE(registered);
    ASSERT_NE(registered, link.owner);
    // In one step of the link's own thread: a frame is queued, then a newer connection of the
    // device takes its place (the grant's end signal). The writer wakes first.
    std::promise<void> queued;
    asio::post(link.rt.io, [&] {
        registered->sink->send(R"({"id":"tool-late","method":"tool.click","params":{}})");
        link.end.set();
        queued.set_value();
    });
    queued.get_future().wait();
    ASSERT_TRUE(link.outcome());
    buffer.consume(buffer.size());
    boost::system::error_code ec;
    link.client.read(buffer, ec);
    EXPECT_TRUE(ec) << "written after the grant ended: " << beast::buffers_to_string(buffer.data());
}

// While it lives, every descriptor this process opens fails with EMFILE.
struct NoDescriptors {
    struct rlimit saved{};
    NoDescriptors() {
        ::getrlimit(RLIMIT_NOFILE, &saved);
        // The lowest free number is the next one handed out: a limit there leaves none.
        int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::close(lowest);
        struct rlimit none = saved;
        none.rlim_cur = static_cast<rlim_t>(lowest);
        ::setrlimit(RLIMIT_NOFILE, &none);
    }
    NoDescriptors(const NoDescriptors&) = delete;
    NoDescriptors& operator=(const NoDescriptors&) = delete;
    ~NoDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved); }
};

TEST(RemoteHandshake, AStoreTheDaemonCannotReadForWantOfDescriptorsEndsNoLink) {
    // Its handler is there only where UBSan checks the dynamic types of objects.
    if (::dlsym(RTLD_DEFAULT, "__ubsan_handle_dynamic_type_cache_miss") != nullptr)
        GTEST_SKIP() << "UBSan looks at an object whose dynamic type it has not seen lately through a pipe of "
                        "its own, which a process without a free descriptor cannot open: it would report each "
                        "such object as one of no type";
    GrantedLink link(50ms);
    link.send_handshake();
    beast::flat_buffer buffer;
    link.client.read(buffer);
    ASSERT_TRUE(json::parse(beast::buffers_to_string(buffer.data())).contains("result"));
    // A change of the store: the next checks read it afresh, and cannot.
    ASSERT_TRUE(link.store->pair());
    auto warned = [&] {
        std::lock_guard lock(link.gateway->warning_mutex);
        return link.gateway->last_store_warning.has_value();
    };
    {
        NoDescriptors none;
        // Until a check has failed to read it, or the link has ended for it.
        while (!warned() && link.result.wait_for(10ms) != std::future_status::ready) {
        }
    }
    EXPECT_EQ(link.result.wait_for(0s), std::future_status::timeout) << "the link ended as if its grant had";
    EXPECT_TRUE(link.state->browsers->get(link.who.browser_id));
    // Readable again, the store's word holds as ever: a revoked grant ends the link.
    ASSERT_TRUE(link.store->revoke(link.who.device_id));
    auto r = link.outcome();
    EXPECT_TRUE(r || r.error().find("authorization") != std::string::npos);
    EXPECT_FALSE(link.state->browsers->get(link.who.browser_id));
}

struct UpdateChecks {
    std::mutex mutex;
    std::condition_variable checked;
    std::optional<std::size_t> sessions;
};

TEST(UpdateCheck, ACheckWhileASessionStartWaitsCountsTheStartAndPostpones) {
    testing::TempHome home;
    auto created = DaemonState::create(ForegroundOptions{});
    ASSERT_TRUE(created);
    auto state = *created;
    auto client = std::make_shared<BrowserClient>();
    client->id = "b1";
    client->facts.extension_protocol_version = "1.8";
    state->browsers->insert(client);

    // A start that waits for the extension's answer.
    SideRuntime rt;
    std::promise<queue::Reply> started;
    auto start_result = started.get_future();
    asio::co_spawn(rt.io, queue::handle_session_start("start-1", json::object(), state, false),
                   [&started](std::exception_ptr, queue::Reply r) { started.set_value(std::move(r)); });
    bool sent = false;
    for (int i = 0; i < 200 && !sent; ++i) {
        AbortToken wake;
        bool closed = false;
        for (auto& f : client->sink->take(wake, closed)) sent |= json::parse(f)["method"] == "tool.session_start";
        if (!sent) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(sent);

    auto seen = std::make_shared<UpdateChecks>();
    handover::UpdateHooks hooks;
    hooks.cache_checked_at = [](const std::filesystem::path&) -> std::expected<std::optional<std::uint64_t>, Error> {
        return std::optional<std::uint64_t>{};
    };
    hooks.check = [seen](const handover::CheckInputs& in) -> std::expected<handover::CheckOutcome, Error> {
        handover::CheckOutcome out;
        out.latest = "9.9.9";
        out.sessions = in.sessions;
        out.kind = in.sessions > 0 ? handover::CheckOutcome::Kind::Postponed : handover::CheckOutcome::Kind::HintOnly;
        std::lock_guard lock(seen->mutex);
        seen->sessions = in.sessions;
        seen->checked.notify_all();
        return out;
    };
    hooks.record_skip = [](const std::string&, bool, const std::optional<std::string>&, const std::filesystem::path&) {};
    handover::set_update_hooks(hooks);
    auto control = handover::spawn_update_check_task(state, std::make_shared<AbortInner>(),
                                                     std::make_shared<handover::TransactionSlot>(),
                                                     std::make_shared<std::atomic<bool>>(false), 0);
    {
        std::unique_lock lock(seen->mutex);
        ASSERT_TRUE(seen->checked.wait_for(lock, 5s, [&] { return seen->sessions.has_value(); }));
        EXPECT_EQ(*seen->sessions, 1u) << "the update check did not see the start in progress";
    }
    handover::stop_update_check_task(*control);

    // The start, cancelled, leaves nothing registered.
    EXPECT_TRUE(state->aborts->cancel("start-1"));
    ASSERT_EQ(start_result.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(start_result.get().error().code, protocol::ErrorCode::Cancelled);
    EXPECT_EQ(state->sessions->len(), 0u);
}

}  // namespace
}  // namespace tolva::daemon
