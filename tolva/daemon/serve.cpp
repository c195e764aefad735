// The asynchronous body of the daemon: bind, publish, serve, and take everything down in order.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "common/heap/heap.hpp"
#include "common/log/log.hpp"
#include "tolva/daemon/handover.hpp"
#include "tolva/daemon/ipc/server.hpp"
#include "tolva/daemon/paths.hpp"
#include "tolva/daemon/remote/server.hpp"
#include "tolva/daemon/start.hpp"
#include "tolva/daemon/tasks.hpp"
#include "tolva/daemon/transfer/handlers.hpp"
#include "tolva/daemon/ws/link.hpp"
#include "tolva/ipc_client/connection.hpp"
#include "tolva/protocol/system.hpp"
#include "tolva/protocol/version.hpp"

namespace tolva::daemon {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
using stream = asio::local::stream_protocol;

namespace {

constexpr std::string_view START_TARGET = "tolva::daemon::start";
constexpr unsigned MAX_RUNTIME_THREADS = 4;

void set_cloexec(int fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

std::uint64_t epoch_secs() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    return now.count() > 0 ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count()) : 0;
}

// A task the shutdown can stop and then wait for.
struct TaskHandle {
    AbortToken stop = std::make_shared<AbortInner>();
    AbortToken done = std::make_shared<AbortInner>();
};

asio::awaitable<void> run_until_stopped(asio::awaitable<void> body, AbortToken stop, AbortToken done) {
    try {
        co_await (std::move(body) || abort_cancelled(stop));
    } catch (...) {
    }
    done->fire();
}

asio::awaitable<void> run_then_fire(asio::awaitable<void> body, AbortToken done) {
    try {
        co_await std::move(body);
    } catch (...) {
    }
    done->fire();
}

TaskHandle spawn_task(asio::any_io_executor io, asio::awaitable<void> body) {
    TaskHandle h;
    asio::co_spawn(new_strand(io), run_until_stopped(std::move(body), h.stop, h.done), asio::detached);
    return h;
}

asio::awaitable<void> stop_and_wait(TaskHandle h) {
    h.stop->fire();
    co_await abort_cancelled(h.done);
}

std::expected<stream::acceptor, Error> bind_ipc_socket(asio::any_io_executor io, const std::filesystem::path& path) {
    auto text = path.string();
    auto outer = fmt::format("bind IPC endpoint {}", text);
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) (void)::unlink(path.c_str());
    std::error_code ec;
    auto parent = path.parent_path();
    if (!parent.empty()) {
        std::filesystem::create_directories(parent, ec);
        if (ec && !std::filesystem::is_directory(parent))
            return std::unexpected(os_err(fmt::format("create {}", parent.string()), ec.value()).context(outer));
    }
    auto bind_error = fmt::format("bind UDS {}", text);
    // Kept at the portable limit (104 bytes with the NUL), though Linux itself takes 107.
    if (text.size() > ipc_client::max_socket_path || text.find('\0') != std::string::npos) {
        Error e(bind_error);
        e.causes.push_back("path must be shorter than SUN_LEN");
        return std::unexpected(std::move(e).context(outer));
    }
    stream::acceptor acceptor(io);
    boost::system::error_code bec;
    acceptor.open(stream(), bec);
    if (!bec) set_cloexec(acceptor.native_handle());
    if (!bec) acceptor.bind(stream::endpoint(text), bec);
    if (!bec) acceptor.listen(asio::socket_base::max_listen_connections, bec);
    if (bec) return std::unexpected(os_err(bind_error, bec.value()).context(outer));
    (void)::chmod(path.c_str(), 0600);
    return acceptor;
}

struct ServeResult {
    std::expected<StopReason, Error> value = StopReason::Signal;
    // Joined before the runtime returns: the process's exit handlers (OpenSSL's among them)
    // must not run while the sync still hashes and writes skill files.
    std::thread skill_sync;
    // The gateway's store calls: ended once the loops have stopped, before any of them goes.
    std::shared_ptr<remote::BlockingPool> store_pool;
};

// `signals` were taken by the caller, which keeps them; `failed` when taking them failed.
asio::awaitable<StopReason> wait_for_signal(asio::signal_set* signals, boost::system::error_code failed) {
    if (failed) co_return StopReason::Signal;
    co_await signals->async_wait(asio::use_awaitable);
    common::log::info(START_TARGET, "tolva daemon shutting down (signal)");
    co_return StopReason::Signal;
}

asio::awaitable<StopReason> wait_for_idle(Duration daemon_idle, std::shared_ptr<DaemonState> state,
                                          std::shared_ptr<IpcActivityState> activity) {
    bool idle = false;
    try {
        idle = co_await tasks::idle_exit(daemon_idle, state, activity);
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;
    } catch (...) {
    }
    if (idle) common::log::info(START_TARGET, "tolva daemon shutting down (idle)");
    co_return StopReason::Idle;
}

asio::awaitable<StopReason> wait_for_handover(AbortToken notify) {
    co_await abort_cancelled(notify);
    // Another branch won and cancelled this wait: that is no hand-over.
    if (!notify->cancelled.load()) co_return StopReason::Handover;
    common::log::info(START_TARGET, "tolva daemon releasing its endpoints to the replacement (auto-update)");
    co_return StopReason::Handover;
}

asio::awaitable<void> serve(ForegroundOptions options, std::shared_ptr<std::atomic<bool>> stopping,
                            std::shared_ptr<ServeResult> out, std::vector<asio::io_context::executor_type> lanes,
                            asio::any_io_executor gateway_connections, std::shared_ptr<handover::TransactionSlot> slot,
                            handover::PendingUpdate* resume) {
    auto io = co_await asio::this_coro::executor;
    auto sock = paths::sock_path();
    if (!sock) {
        out->value = std::unexpected(std::move(sock.error()).context("resolve socket path"));
        co_return;
    }
    auto acceptor = bind_ipc_socket(io, *sock);
    if (!acceptor) {
        out->value = std::unexpected(std::move(acceptor.error()));
        co_return;
    }
    auto created = DaemonState::create(options);
    if (!created) {
        out->value = std::unexpected(std::move(created.error()));
        co_return;
    }
    auto state = std::move(*created);
    if (auto r = state->transfers->ensure_staging_dir(); !r) {
        out->value = std::unexpected(std::move(r.error()));
        co_return;
    }
    auto session_reaper = spawn_task(io, tasks::session_idle_reaper(state));
    auto liveness_reaper = spawn_task(io, tasks::browser_liveness_reaper(state));

    std::string listen = options.server ? options.server->listen : std::string("127.0.0.1");
    auto address_text = [&](std::uint16_t port) {
        return listen.find(':') != std::string::npos ? fmt::format("[{}]:{}", listen, port) : fmt::format("{}:{}", listen, port);
    };
    auto ws_outer = fmt::format("bind WS server on {}", address_text(options.ws_port));
    boost::system::error_code bec;
    auto address = asio::ip::make_address(listen, bec);
    tcp::endpoint endpoint(address, options.ws_port);
    std::optional<remote::GatewayHandle> gateway;
    TaskHandle listener;
    std::uint16_t ws_port = options.ws_port;
    if (options.server) {
        if (bec) {
            out->value = std::unexpected(os_error(bec.value()).context(ws_outer));
            co_return;
        }
        auto bound = co_await remote::bind(endpoint, state, gateway_connections);
        if (!bound) {
            // A certificate or key error is about its file, which it names; the listener has
            // not been touched.
            auto e = std::move(bound.error());
            out->value = std::unexpected(e.is(ErrorKind::TlsFile) ? std::move(e) : std::move(e).context(ws_outer));
            co_return;
        }
        gateway = std::move(*bound);
        out->store_pool = gateway->gateway->blocking;
        ws_port = gateway->local_addr.port();
        listener.done->fire();
    } else {
    tcp::acceptor ws(io);
    if (!bec) ws.open(endpoint.protocol(), bec);
    if (!bec) set_cloexec(ws.native_handle());
    if (!bec) ws.set_option(tcp::acceptor::reuse_address(true), bec);
    if (!bec) ws.bind(endpoint, bec);
    if (!bec) ws.listen(asio::socket_base::max_listen_connections, bec);
    if (bec) {
        out->value = std::unexpected(listener_bind_error(bec.value(), options.ws_port, false).context(ws_outer));
        co_return;
    }
    auto bound = ws.local_endpoint(bec);
    if (bec) {
        out->value = std::unexpected(os_err("failed to read WS server local addr", bec.value()).context(ws_outer));
        co_return;
    }
    ws_port = bound.port();
    ws::LinkLimits limits;
    limits.upgrade = options.ws_upgrade_limit;
    limits.handshake = options.ws_handshake_limit;
    listener = spawn_task(io, ws::run_accept_loop(std::move(ws), state, limits));
    }

    auto handover_notify = std::make_shared<AbortInner>();
    auto update_task = handover::spawn_update_check_task(state, handover_notify, slot, stopping, ws_port);
    // The stop signals are taken before the record names this process: from then on a `daemon
    // stop`, or a user's kill, ends the daemon through the shutdown below, never through the
    // signal's default action, which would leave the record and the socket behind.
    asio::signal_set signals(io);
    boost::system::error_code signals_failed;
    signals.add(SIGINT, signals_failed);
    if (!signals_failed) signals.add(SIGTERM, signals_failed);
    DaemonInfo record{static_cast<std::uint32_t>(::getpid()), sock->string(), ws_port, std::string(protocol::TOLVA_VERSION),
                      epoch_secs(), options.daemonized ? std::nullopt : std::optional<bool>(true)};
    if (auto r = info::write(record); !r) {
        out->value = std::unexpected(std::move(r.error()).context("write daemon.json"));
        co_return;
    }
    common::log::info(START_TARGET, "daemon ready",
                      {{"pid", static_cast<std::uint64_t>(::getpid())}, {"ws_port", ws_port}, {"sock", sock->string()}});
    if (resume) resume->mark_daemon_serving();
    tasks::spawn_update_leftover_cleanup(options.replaces_pid);
    out->skill_sync = tasks::spawn_skill_sync_task();

    auto activity = std::make_shared<IpcActivityState>();
    ipc::DaemonStatus status{sock->string(), std::chrono::steady_clock::now(), std::string(protocol::TOLVA_VERSION),
                             std::string(protocol::PROTOCOL_VERSION), ws_port};
    auto handler = ipc::full_handler(std::move(status), state);
    // The first lane accepts every connection and serves it itself while it has few open, so
    // a lone request is taken, read and answered by one thread that alone woke for it; beside
    // more, a connection goes to the lane with the fewest open. Every lane listening on the
    // socket would wake them all for each connection, and all but one would find nothing.
    // The daemon's loop releases its own descriptor from its poller before closing it: closing
    // alone would leave the socket there, held open by the lane's, waking this thread for every
    // connection.
    stream::acceptor requests = std::move(*acceptor);
    asio::any_io_executor serve_on = new_strand(io);
    ipc::ConnectionExecutor place;
    std::optional<ipc::LinkLoop> link;
    if (!lanes.empty()) {
        int fd = ::fcntl(requests.native_handle(), F_DUPFD_CLOEXEC, 0);
        boost::system::error_code aec;
        stream::acceptor on_lane(lanes.front());
        if (fd >= 0) on_lane.assign(stream(), fd, aec);
        if (fd < 0 || aec) {
            if (fd >= 0) ::close(fd);
            common::log::warn(START_TARGET, "ipc requests served on the daemon's own loop",
                              {{"err", fd < 0 ? std::strerror(errno) : aec.message()}});
        } else {
            boost::system::error_code ignored;
            int original = requests.release(ignored);
            if (original >= 0) ::close(original);
            requests = std::move(on_lane);
            serve_on = asio::make_strand(lanes.front());
            link = ipc::LinkLoop{io};
            struct LaneLoad {
                asio::io_context::executor_type executor;
                std::shared_ptr<std::atomic<std::size_t>> open = std::make_shared<std::atomic<std::size_t>>(0);
            };
            std::vector<LaneLoad> loads;
            for (const auto& lane : lanes) loads.push_back(LaneLoad{lane});
            place = [loads]() -> ipc::Placement {
                // Two: the connection a client has just finished with is often still counted when
                // its next one arrives.
                constexpr std::size_t KEEP_BELOW = 2;
                const LaneLoad* at = &loads.front();
                if (at->open->load() >= KEEP_BELOW)
                    for (const auto& l : loads)
                        if (l.open->load() < at->open->load()) at = &l;
                return ipc::Placement{asio::make_strand(at->executor), at->open};
            };
        }
    }
    TaskHandle request_server;
    asio::co_spawn(serve_on,
                   run_then_fire(ipc::serve_unix(std::move(requests), handler, activity, request_server.stop,
                                                 ipc::MAX_LINE_BYTES, std::move(place), ipc::transfer_in_place_handler(state),
                                                 std::move(link)),
                                 request_server.done),
                   asio::detached);

    auto reason = co_await (wait_for_signal(&signals, signals_failed) ||
                            wait_for_idle(options.daemon_idle, state, activity) || wait_for_handover(handover_notify));
    out->value = reason.index() == 0 ? std::get<0>(reason) : reason.index() == 1 ? std::get<1>(reason) : std::get<2>(reason);
    // A signal during the shutdown has its default action again: a second Ctrl-C ends a
    // shutdown that hangs.
    boost::system::error_code ignored;
    signals.clear(ignored);

    stopping->store(true);
    co_await stop_and_wait(request_server);
    co_await stop_and_wait(session_reaper);
    co_await stop_and_wait(liveness_reaper);
    handover::stop_update_check_task(*update_task);
    co_await abort_cancelled(update_task->done);
    co_await stop_and_wait(listener);
    if (gateway) {
        gateway->shutdown->fire();
        co_await abort_cancelled(gateway->accept_done);
    }
    // Audit records still queued reach their files before the daemon says it has stopped.
    state->audit->drain();
    (void)info::remove();
    (void)::unlink(sock->c_str());
}

}  // namespace

namespace {

// An event loop whose pending work can be dropped before the loop itself goes: the daemon's
// loop and its lanes hold each other's strands and sockets, so every loop drops its work
// while all of them still exist.
struct Loop : asio::io_context {
    using asio::io_context::io_context;
    using asio::execution_context::shutdown;
};

// Event loops of one thread each for request connections.
class Lanes {
public:
    explicit Lanes(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            auto& lane = lanes_.emplace_back(std::make_unique<Lane>());
            lane->thread = std::thread([io = &lane->io] { io->run(); });
        }
    }
    Lanes(const Lanes&) = delete;
    Lanes& operator=(const Lanes&) = delete;
    ~Lanes() { stop(); }

    std::vector<asio::io_context::executor_type> executors() {
        std::vector<asio::io_context::executor_type> out;
        for (auto& lane : lanes_) out.push_back(lane->io.get_executor());
        return out;
    }

    // Drops what is still pending on every lane (after `stop`).
    void shutdown() {
        for (auto& lane : lanes_) lane->io.shutdown();
    }

    // Ends every lane's loop and waits for its thread.
    void stop() {
        for (auto& lane : lanes_) {
            lane->guard.reset();
            lane->io.stop();
        }
        for (auto& lane : lanes_)
            if (lane->thread.joinable()) lane->thread.join();
    }

private:
    struct Lane {
        Loop io{1};
        std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{io.get_executor()};
        std::thread thread;
    };
    std::vector<std::unique_ptr<Lane>> lanes_;
};

// One event loop run by several threads: the gateway's TLS handshakes, which a peer can make
// cost a signature each, wait here for a free thread of their own, never in front of the
// daemon's loop.
class SharedLoop {
public:
    explicit SharedLoop(std::size_t threads) : io_(static_cast<int>(threads)) {
        for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    SharedLoop(const SharedLoop&) = delete;
    SharedLoop& operator=(const SharedLoop&) = delete;
    ~SharedLoop() { stop(); }
    asio::any_io_executor executor() { return io_.get_executor(); }
    void stop() {
        guard_.reset();
        io_.stop();
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }
    void shutdown() { io_.shutdown(); }

private:
    Loop io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_{io_.get_executor()};
    std::vector<std::thread> threads_;
};

std::expected<StopReason, Error> run_runtime(ForegroundOptions options, std::size_t threads,
                                             std::shared_ptr<handover::TransactionSlot> slot,
                                             std::shared_ptr<std::atomic<bool>> stopping, handover::PendingUpdate* resume) {
    // Every link, request and gateway connection holds a descriptor: use all the system allows.
    struct rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &files);
    }
    // A transfer chunk passes through buffers of several hundred KiB (the request line, the
    // decoded bytes).
    common::heap::keep_large_buffers();
    if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, MAX_RUNTIME_THREADS);
    // One thread runs the daemon's own loop (the extension links, the listeners, the reapers);
    // each further thread runs a lane of its own that serves request connections.
    // Threads sharing one loop hand work to each other through it: Asio wakes an idle thread
    // for nearly every handler it queues, and whichever thread polls takes most of the work,
    // so at sixteen parallel sessions one thread ran at its limit beside three mostly idle. A
    // lane keeps a connection's request and its reply on one thread.
    Lanes lanes(threads - 1);
    // Server mode only: a handshake flood then has these threads to itself, and at most them.
    std::optional<SharedLoop> gateway;
    if (options.server) gateway.emplace(std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 2));
    Loop io(1);
    auto result = std::make_shared<ServeResult>();
    asio::co_spawn(io, serve(std::move(options), stopping, result, lanes.executors(),
                             gateway ? gateway->executor() : asio::any_io_executor(), std::move(slot), resume),
                   [&io, result](std::exception_ptr e) {
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                result->value = std::unexpected(Error(ex.what()).context("serve the daemon"));
            }
        }
        // Every task still running ends with the runtime.
        io.stop();
    });
    io.run();
    io.stop();
    lanes.stop();
    if (gateway) gateway->stop();
    // A store call under way finishes and hands its result to a loop that no longer runs; those
    // not begun are dropped, and their coroutines with them, while every loop still exists. Past
    // this no thread of the runtime runs, so none is left for the process's exit to race.
    if (result->store_pool) result->store_pool->end();
    io.shutdown();
    lanes.shutdown();
    if (gateway) gateway->shutdown();
    if (result->skill_sync.joinable()) result->skill_sync.join();
    return std::move(result->value);
}

}  // namespace

std::expected<StopReason, Error> run_serve_blocking(ForegroundOptions options, std::size_t threads) {
    auto slot = std::make_shared<handover::TransactionSlot>();
    auto result = run_runtime(std::move(options), threads, slot, std::make_shared<std::atomic<bool>>(false), nullptr);
    std::optional<handover::Transaction> left;
    {
        std::lock_guard lock(slot->mutex);
        left = std::move(slot->transaction);
        slot->transaction.reset();
    }
    if (left) handover::abandon_transaction(std::move(*left));
    return result;
}

handover::RunOutcome handover::run_in_runtime(const ForegroundOptions& options, PendingUpdate* resume) {
    auto slot = std::make_shared<TransactionSlot>();
    RunOutcome outcome;
    outcome.result = run_runtime(options, 0, slot, std::make_shared<std::atomic<bool>>(false), resume);
    // The runtime is gone; a check still finishing on its own thread may yet touch the slot.
    std::optional<Transaction> left;
    {
        std::lock_guard lock(slot->mutex);
        left = std::move(slot->transaction);
        slot->transaction.reset();
    }
    if (!left) return outcome;
    if (outcome.result && *outcome.result == StopReason::Handover && left->child) {
        outcome.handover = std::move(left);
        return outcome;
    }
    abandon_transaction(std::move(*left));
    return outcome;
}

}  // namespace tolva::daemon
