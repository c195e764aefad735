/*
 * Carries a request line to the daemon and brings back its reply, while a wake pipe lets a signal
 * handler and a standard input watcher interrupt the wait. call_line builds the JSON request for
 * call_with_line, which drives a RequestStep until the reply is complete or a cancellation flag is
 * found set. On cancellation the same step is driven once more under a grace deadline, so a late
 * reply can still win. The flags, the pipe and the handler are shared by the whole process, and no
 * flag is ever reset. release_transfer stands apart: it ignores the flags and keeps its own
 * deadlines.
 */
#include "tolva/cli/call/business_rpc.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "tolva/cli/call/ensure_daemon.hpp"
#include "tolva/cli/logging.hpp"
#include "tolva/ipc_client/client.hpp"
#include "tolva/protocol/tools/status.hpp"
#include "tolva/protocol/tools/transfer.hpp"

namespace tolva::cli::business_rpc {

namespace {

using Clock = std::chrono::steady_clock;
using ipc_client::Deadline;
using ipc_client::IpcConnection;
using ipc_client::Progress;

constexpr std::string_view log_target = "tolva::cli::business_rpc";

// Process-wide cancellation state. The flags are lock-free atomics because the SIGINT handler
// writes them; the wake pipe turns a signal or the end of standard input into a readable
// descriptor that the blocked call's poll watches next to its socket.
std::atomic<bool> g_cancel_requested{false};
// Lets the waiting loop tell a real Ctrl-C from a stray byte in the pipe.
std::atomic<bool> g_sigint_seen{false};
// Set by the watcher thread; it counts as a cancellation only for a call that finds the
// environment switch on.
std::atomic<bool> g_stdin_closed{false};
// Stays -1 until the pipe exists, which poke_wake takes as nothing to wake.
std::atomic<int> g_wake_write{-1};
int g_wake_read = -1;
std::once_flag g_wake_once;
// Keeps the errno of the single attempt, so later calls report the same failure instead of trying
// again.
int g_wake_errno = 0;
std::once_flag g_sigint_once;
int g_sigint_errno = 0;
std::once_flag g_watcher_once;

// Plain data read without a lock, so it must be set before calls run on other threads.
CancelTimings g_cancel_timings;

// Runs inside the signal handler too, so it may use only async-signal-safe operations: a lock-free
// load and write(2).
void poke_wake() {
    int fd = g_wake_write.load();
    if (fd < 0) return;
    char byte = 1;
    // A full pipe is already readable; nothing more to do then.
    ssize_t ignored = ::write(fd, &byte, 1);
    (void)ignored;
}

extern "C" void on_sigint(int) {
    // The write may change errno, and the interrupted code could be about to read its own value.
    int saved = errno;
    g_sigint_seen.store(true);
    // Also between two calls: the next call then refuses before it dispatches.
    g_cancel_requested.store(true);
    // Comes after both stores, so the loop it wakes finds the flags already set.
    poke_wake();
    errno = saved;
}

std::expected<int, LocalError> wake_descriptor() {
    std::call_once(g_wake_once, [] {
        int fds[2];
        // Both ends are non-blocking: drain_wake relies on an empty pipe ending its loop, and
        // poke_wake must not block in a handler when the pipe is full.
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            g_wake_errno = errno;
            return;
        }
        g_wake_read = fds[0];
        g_wake_write.store(fds[1]);
    });
    if (g_wake_read < 0)
        return std::unexpected(ipc_client::os_error("build the event loop for the daemon call", g_wake_errno));
    return g_wake_read;
}

// Without emptying the pipe, every later poll would return at once on the old byte.
void drain_wake() {
    char buf[64];
    while (::read(g_wake_read, buf, sizeof buf) > 0) {
    }
}

std::expected<void, LocalError> listen_for_sigint() {
    std::call_once(g_sigint_once, [] {
        struct sigaction sa {};
        sa.sa_handler = on_sigint;
        sigemptyset(&sa.sa_mask);
        // Restarts system calls such as the watcher's read after the handler returns. poll is not
        // restarted by this flag; the pipe covers that case.
        sa.sa_flags = SA_RESTART;
        if (::sigaction(SIGINT, &sa, nullptr) != 0) g_sigint_errno = errno;
    });
    if (g_sigint_errno != 0) {
        auto e = ipc_client::os_error("listen for SIGINT", g_sigint_errno);
        return std::unexpected(with_context(std::move(e), "wait for cancellation"));
    }
    return {};
}

// Reads and discards the input until it ends. An error other than EINTR counts as the end too.
void stdin_watcher() {
    char buf[64];
    for (;;) {
        ssize_t n = ::read(0, buf, sizeof buf);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    g_stdin_closed.store(true);
    poke_wake();
}

// Whether the end of standard input cancels calls: only for the exact value "1". The first
// such call starts the watcher thread; it lives until the input ends.
bool stdin_cancellation() {
    // getenv needs a terminated string, which a string_view does not promise, hence the temporary.
    const char* v = std::getenv(std::string(env_cancel_on_stdin_close).c_str());
    if (v == nullptr || std::string_view(v) != "1") return false;
    // Detached because a thread blocked in read could not be joined before the input ends.
    std::call_once(g_watcher_once, [] { std::thread(stdin_watcher).detach(); });
    return true;
}

// An empty deadline means no limit, so the result is empty only when both are.
Deadline earlier(const Deadline& a, const Deadline& b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

bool passed(const Deadline& d) { return d && Clock::now() >= *d; }

void debug(std::string_view message, std::string_view rpc_id) {
    if (!logging::enabled(log_target, logging::Level::Debug)) return;
    logging::log(log_target, logging::Level::Debug, fmt::format("{} rpc_id={}", message, rpc_id));
}

// One request line out, one reply line in, resumable around a wake-up. The write limit runs
// from the start of the write; the read limit afresh from the start of the read.
class RequestStep {
public:
    // The write limit starts here, at construction, so build the step right before driving it.
    RequestStep(IpcConnection conn, std::string wire, Duration limit, std::function<void()> once_sent = {})
        : conn_(std::move(conn)),
          wire_(std::move(wire)),
          limit_(limit),
          own_(ipc_client::deadline_after(limit)),
          once_sent_(std::move(once_sent)) {
        ipc_client::make_room_for(conn_, wire_.size());
    }

    // After Woken or OuterDeadline the step can be driven again; after Done only take_line is left
    // to call.
    enum class Stop : unsigned char { Done, Woken, OuterDeadline };

    // Progress lives in members, not locals, so a second call continues where the first stopped,
    // whether that was halfway through the request or halfway through the reply.
    std::expected<Stop, LocalError> drive(const Deadline& outer, int wake_fd) {
        for (;;) {
            Deadline effective = earlier(own_, outer);
            if (!reading_) {
                auto r = conn_.write_until(wire_, written_, effective, wake_fd);
                if (!r) return std::unexpected(std::move(r.error()));
                if (*r == Progress::Woken) return Stop::Woken;
                if (*r == Progress::TimedOut) {
                    // The wait ended at the earlier of two deadlines. The step's own limit is a
                    // failure of the call, while the outer one is handed back for the caller to
                    // judge.
                    if (passed(own_)) return std::unexpected(ipc_client::local_error("IPC write timed out"));
                    return Stop::OuterDeadline;
                }
                reading_ = true;
                // The callback is taken out before it runs, so it runs at most once. Its running
                // time is not charged to the read limit, which starts on the next line.
                if (once_sent_) std::exchange(once_sent_, nullptr)();
                own_ = ipc_client::deadline_after(limit_);
                continue;
            }
            auto r = conn_.read_line_until(line_, effective, wake_fd);
            if (!r) return std::unexpected(std::move(r.error()));
            if (*r == Progress::Woken) return Stop::Woken;
            if (*r == Progress::TimedOut) {
                if (passed(own_)) return std::unexpected(ipc_client::local_error("IPC read timed out"));
                return Stop::OuterDeadline;
            }
            line_.resize(ipc_client::trim_trailing_whitespace(line_).size());
            return Stop::Done;
        }
    }

    std::string take_line() { return std::move(line_); }

private:
    IpcConnection conn_;
    std::string wire_;
    Duration limit_;
    Deadline own_;
    std::function<void()> once_sent_;
    bool reading_ = false;
    std::size_t written_ = 0;
    std::string line_;
};

// Tells the daemon to cancel `rpc_id` on a connection of its own; every outcome is dropped.
void forward_cancel(std::string_view socket_path, std::string_view rpc_id) {
    // The call's own connection may hold a half-written request, and the next line on it has to be
    // that call's reply, so the cancel cannot share it.
    auto conn = ipc_client::connect(socket_path);
    if (!conn) return;
    std::string id = "cancel-" + random_short_id();
    auto line = ipc_client::exchange_optional(*conn, id, protocol::Method::Cancel,
                                              nlohmann::json{{"rpc_id", std::string(rpc_id)}},
                                              ipc_client::Limits(g_cancel_timings.cancel_limit));
    if (!line) return;
    (void)ipc_client::decode_response<protocol::tools::CancelResult>(*line, id);
}

// Has the shape of an error sent by the daemon, so callers handle local and remote cancellation
// alike.
CliError cancelled(std::string_view message, std::optional<nlohmann::json> data) {
    return CliError::Rpc{ErrorCode::Cancelled, std::string(message), std::move(data), std::nullopt};
}

}  // namespace

void set_cancel_timings(CancelTimings timings) { g_cancel_timings = timings; }

bool cancel_requested() { return g_cancel_requested.load(); }

std::string random_short_id() { return ipc_client::random_hex_id(8); }

std::string call_id(std::string_view label) { return fmt::format("{}-{}", label, random_short_id()); }

std::expected<ReplyLine, CliError> call_line(std::string_view socket_path, std::string_view label,
                                             protocol::Method method, std::optional<nlohmann::json> params,
                                             Duration limit) {
    return call_with_line(
        socket_path, call_id(label),
        [&](const std::string& id) -> std::expected<std::string, std::string> {
            // The params are moved out of the captured optional, so this writer is good for one
            // run; call_with_line invokes it once.
            if (params) {
                auto applied = apply_action_context(std::move(*params));
                if (!applied) return std::unexpected(std::move(applied.error()));
                params = std::move(*applied);
            }
            return ipc_client::encode_request_line(id, method, std::move(params));
        },
        limit);
}

std::expected<ReplyLine, CliError> call_with_line(std::string_view socket_path, std::string id,
                                                  const LineWriter& write_line, Duration limit,
                                                  std::function<void()> once_sent) {
    // The pipe comes before the watcher, whose only poke would otherwise find no descriptor and be
    // lost.
    auto wake = wake_descriptor();
    if (!wake) return std::unexpected(CliError(std::move(wake.error())));
    bool watch_stdin = stdin_cancellation();
    if (g_cancel_requested.load() || (watch_stdin && g_stdin_closed.load())) {
        // The end of input sets only its own flag; this makes cancel_requested() report it as
        // well.
        g_cancel_requested.store(true);
        return std::unexpected(
            cancelled(cancelled_before_dispatch_message, nlohmann::json{{"reason", "cancelled_before_dispatch"}}));
    }
    // Built before connecting, so a writer's error does not use up the kept probe connection.
    auto wire = write_line(id);
    if (!wire) return std::unexpected(CliError(ipc_client::local_error(std::move(wire.error()))));
    auto conn = ensure_daemon::connect_for_call(socket_path);
    if (!conn) return std::unexpected(CliError(std::move(conn.error())));
    RequestStep step(std::move(*conn), std::move(*wire), limit, std::move(once_sent));
    if (auto l = listen_for_sigint(); !l) return std::unexpected(CliError(std::move(l.error())));

    for (;;) {
        // With no outer deadline the step can only finish, fail or be woken.
        auto r = step.drive(std::nullopt, *wake);
        if (!r) return std::unexpected(CliError(std::move(r.error())));
        if (*r == RequestStep::Stop::Done) return ReplyLine{std::move(id), step.take_line()};
        // Drain first, then look at the flags. A signal landing in between leaves its byte in the
        // pipe and wakes the next round; in the other order that byte could be swallowed with the
        // flag unseen.
        drain_wake();
        if (g_sigint_seen.load() || (watch_stdin && g_stdin_closed.load())) break;
    }

    g_cancel_requested.store(true);
    debug("forwarding cancel to daemon", id);
    forward_cancel(socket_path, id);
    // Passing -1 means further signals cannot shorten the grace period. The step's own limit still
    // holds: with 1 s of read time left and 2 s of grace, the call ends after 1 s with the read
    // timeout error.
    auto r = step.drive(ipc_client::deadline_after(g_cancel_timings.grace), -1);
    if (!r) return std::unexpected(CliError(std::move(r.error())));
    if (*r == RequestStep::Stop::Done) return ReplyLine{std::move(id), step.take_line()};
    debug("cancel grace elapsed; synthesising cancelled error", id);
    return std::unexpected(cancelled(cancel_grace_message, std::nullopt));
}

// Ids are released in order and the first failure ends the job, leaving the later ones unreleased.
// An empty list still opens a connection.
std::expected<void, CliError> release_transfer(std::string_view socket_path, std::span<const std::string> transfer_ids,
                                               ReleaseTimings timings) {
    Deadline total = ipc_client::deadline_after(timings.total);
    auto budget_error = [] { return CliError(ipc_client::local_error("transfer cleanup exceeded its total time budget")); };
    auto conn = ipc_client::connect(socket_path);
    if (!conn) return std::unexpected(CliError(std::move(conn.error())));
    for (const auto& transfer_id : transfer_ids) {
        if (passed(total)) return std::unexpected(budget_error());
        std::string id = ipc_client::random_id();
        std::string wire = ipc_client::encode_request_line(id, protocol::Method::TransferRelease,
                                                           nlohmann::json{{"transfer_id", transfer_id}});
        std::size_t written = 0;
        Deadline own = ipc_client::deadline_after(timings.request);
        auto w = conn->write_until(wire, written, earlier(own, total), -1);
        if (!w) return std::unexpected(CliError(std::move(w.error())));
        // No wake descriptor is passed, so anything but Done is a timeout. With both limits at 5 s
        // the total started slightly earlier and expires first, so the budget error is the usual
        // one.
        if (*w != Progress::Done) {
            if (passed(own)) return std::unexpected(CliError(ipc_client::local_error("IPC write timed out")));
            return std::unexpected(budget_error());
        }
        own = ipc_client::deadline_after(timings.request);
        std::string line;
        auto rd = conn->read_line_until(line, earlier(own, total), -1);
        if (!rd) return std::unexpected(CliError(std::move(rd.error())));
        if (*rd != Progress::Done) {
            if (passed(own)) return std::unexpected(CliError(ipc_client::local_error("IPC read timed out")));
            return std::unexpected(budget_error());
        }
        line.resize(ipc_client::trim_trailing_whitespace(line).size());
        auto decoded = ipc_client::decode_response<protocol::tools::TransferReleaseResult>(line, id);
        if (!decoded) {
            if (const auto* rpc = decoded.error().rpc()) return std::unexpected(CliError(*rpc));
            return std::unexpected(CliError(*decoded.error().local()));
        }
    }
    return {};
}

}  // namespace tolva::cli::business_rpc
