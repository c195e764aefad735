/*
 * Starts, checks and stops the one daemon process that a Runtime owns. A call to connect_at either
 * asks a daemon already held for its status, or checks the tolva version, probes the port and
 * prepares the home before it spawns a child; server mode also clears a stale daemon and revokes
 * grants first. The new child is stored in rt.daemon, and readiness polls its status until pid,
 * port and version all match. If that fails, kill_daemon takes the child down and the error
 * carries what it wrote to standard error. Cancellation is looked at between steps, so a cancelled
 * call returns at the next check.
 */
#include "desktop/automation/daemon.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace desktop::automation {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Serves two cases under one code: the home lock is held elsewhere, or a status reply names
// another pid, port or version.
SkillError mismatch() { return SkillError::make("daemon_mismatch", "The Ferrule daemon does not belong to this app process."); }
SkillError connection_cancelled() { return SkillError::make("cancelled", "Ferrule connection was cancelled."); }
SkillError not_connected() { return SkillError::make("not_connected", "Connect the packaged Ferrule runtime first."); }

// The timer runs on the calling coroutine's own executor, so waiting suspends that coroutine
// without blocking a thread.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// Drains the daemon's standard error, keeping its first 16 KiB.
asio::awaitable<void> capture_stderr(int fd, std::shared_ptr<std::pair<std::mutex, std::string>> buf) {
    // The descriptor takes ownership of fd and closes it when this coroutine ends, so the caller
    // must not close it too.
    asio::posix::stream_descriptor d(co_await asio::this_coro::executor, fd);
    char chunk[4096];
    for (;;) {
        auto [ec, n] = co_await d.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        if (ec || n == 0) co_return;
        std::lock_guard lock(buf->first);
        // With 16000 bytes kept, room is 384, so a full 4096-byte chunk adds only 384. Once room
        // is 0 the loop still reads and discards, because a pipe nobody empties would fill up and
        // block the daemon's writes. The lock is taken after the read and ends with the pass, so
        // it is not held across a suspension.
        std::size_t room = 16384 - std::min<std::size_t>(16384, buf->second.size());
        buf->second.append(chunk, std::min(n, room));
    }
}

// Accepts 7 whether it is stored as signed or unsigned; -1, 7.0, "7" and null all give nullopt, so
// a malformed status field reads as missing instead of throwing.
std::optional<std::uint64_t> non_negative(const nlohmann::json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

SkillError daemon_timed_out() {
    return SkillError::make("daemon_timeout", "Ferrule daemon did not become ready within 10 seconds.");
}

// Indexing a const json object with a missing key is undefined behaviour, hence the contains test.
// A missing key, or a value that is no object, gives null, which non_negative turns into nullopt.
nlohmann::json member(const nlohmann::json& v, const std::string& k) {
    return v.is_object() && v.contains(k) ? v[k] : nlohmann::json();
}

}  // namespace

// Without server the result is just the first five words; the rest is added for server mode only.
std::vector<std::string> daemon_start_args(std::uint16_t port, bool server) {
    std::vector<std::string> a{"daemon", "start", "--foreground", "--port", std::to_string(port)};
    if (server) {
        for (std::string w : {"--mode", "server", "--allow-local-file-transfers", "--listen", "127.0.0.1", "--public-url"})
            a.push_back(w);
        a.push_back(fmt::format("ws://127.0.0.1:{}/extension", port));
        for (std::string w : {"--pairing-ttl", "60s", "--session-idle", "0s"}) a.push_back(w);
    }
    return a;
}

std::expected<common::fs::FileLock, SkillError> lock_daemon_home(const Paths& paths) {
    auto file = paths.home / "daemon.lock";
    // Creates the lock file readable by its owner only, if it is not there yet, and fails when the
    // name is a symbolic link. The descriptor is closed at once; the lock itself is taken by path
    // below.
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(SkillError::io("home_failed", "Cannot open Ferrule daemon lock", {errno, std::system_category()}));
    ::close(fd);
    auto lock = common::fs::FileLock::try_acquire(file);
    if (!lock) return std::unexpected(SkillError::io("home_failed", "Cannot check Ferrule daemon lock", lock.error().code));
    // A lock held elsewhere is not an error from try_acquire; it comes back as a lock that is not
    // held, and that is reported as a foreign daemon.
    if (!lock->held()) return std::unexpected(mismatch());
    return std::move(*lock);
}

std::expected<void, SkillError> require_daemon(Runtime& rt) {
    // Reaping comes first so that the test below looks at the state after any exit has been
    // noticed.
    if (auto r = rt.reap_daemon(); !r) return std::unexpected(r.error());
    if (!rt.daemon) return std::unexpected(not_connected());
    return {};
}

asio::awaitable<std::expected<void, SkillError>> kill_daemon(Runtime& rt) {
    // The connection goes first, before anything that can fail, so it is dropped even when the
    // child cannot be stopped.
    rt.connection.reset();
    if (rt.daemon) {
        if (auto ec = rt.daemon->child.kill()) co_return std::unexpected(SkillError::io("stop_failed", "Cannot stop the owned Ferrule daemon", ec));
        auto ex = co_await asio::this_coro::executor;
        auto waited = co_await rt.daemon->child.wait(ex);
        if (!waited) co_return std::unexpected(SkillError::io("stop_failed", "Cannot stop the owned Ferrule daemon", waited.error()));
        // The record goes only once the child is known reaped; a failure to confirm that keeps
        // it, so a later call can try again rather than forget a process still there.
        auto reaped = co_await rt.daemon->child.wait(ex);
        if (!reaped) co_return std::unexpected(SkillError::io("wait_failed", "Cannot reap the owned Ferrule daemon", reaped.error()));
        rt.daemon.reset();
    }
    // While a recovery is recorded, the sessions and the selection are kept for it; otherwise they
    // end with the daemon.
    if (!rt.recovery) {
        rt.sessions.clear();
        rt.selected.reset();
    }
    co_return std::expected<void, SkillError>{};
}

namespace {

// One loop under the readiness limit; each status run gets at most what is left of it, so no
// run is ever abandoned half-way.
asio::awaitable<std::expected<nlohmann::json, SkillError>> readiness(Runtime& rt, Paths paths, std::uint16_t port,
                                                                     std::optional<int> pid, Cancel cancel) {
    // One fixed deadline covers every attempt and pause, so retries cannot stretch the total wait.
    const auto deadline = std::chrono::steady_clock::now() + timings().readiness;
    for (;;) {
        if (auto r = rt.reap_daemon(); !r) co_return std::unexpected(r.error());
        if (!rt.daemon) co_return std::unexpected(not_connected());
        if (cancel && cancel->cancelled()) co_return std::unexpected(connection_cancelled());
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) co_return std::unexpected(daemon_timed_out());
        // With 300 ms left and an attempt limit of 2 s, this run would get 300 ms. A failed run is
        // not final: the daemon may still be starting, so the loop pauses and asks again.
        auto status = co_await tolva_json(paths, words("status"), std::min(left, timings().readiness_attempt), cancel);
        if (status) {
            const auto& v = *status;
            auto vpid = non_negative(member(v, "pid"));
            // When the child's pid is known the reply must name that same pid; when it is not, the
            // reply must name none. A reply that parses but differs in pid, port or version ends
            // the loop at once, since asking again would reach the same wrong daemon.
            bool pid_ok = pid ? (vpid && *vpid == static_cast<std::uint64_t>(*pid)) : !vpid;
            auto vport = non_negative(member(v, "ws_port"));
            bool port_ok = vport && *vport == port;
            bool version_ok = member(v, "daemon_version") == nlohmann::json(std::string(kRequiredVersion));
            if (pid_ok && port_ok && version_ok) co_return v;
            co_return std::unexpected(mismatch());
        }
        // The status run used up time, so what is left is worked out anew before the pause is cut
        // to fit it.
        left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) co_return std::unexpected(daemon_timed_out());
        co_await pause(std::min(left, timings().readiness_pause));
    }
}

}  // namespace

asio::awaitable<std::expected<nlohmann::json, SkillError>> connect_at(Runtime& rt, Paths paths, std::uint16_t port,
                                                                      bool server, Cancel cancel) {
    if (auto r = rt.reap_daemon(); !r) co_return std::unexpected(r.error());
    // A held daemon is reused, not restarted. Its mode must match the request, and its status is
    // asked for once, without the readiness loop.
    if (rt.daemon) {
        if (rt.daemon->server != server)
            co_return std::unexpected(SkillError::make("mode_conflict", "Disconnect the current runtime before changing connection mode."));
        if (auto r = require_daemon(rt); !r) co_return std::unexpected(r.error());
        co_return co_await tolva_json(paths, words("status"), timings().held_status, cancel);
    }
    auto version = co_await tolva_version(paths);
    if (!version) co_return std::unexpected(version.error());
    if (*version != kRequiredVersion)
        co_return std::unexpected(SkillError::make("version_mismatch", fmt::format("Expected tolva {}, found {}.", kRequiredVersion, *version)));
    if (cancel && cancel->cancelled()) co_return std::unexpected(connection_cancelled());
    {
        auto ex = co_await asio::this_coro::executor;
        // Binding and listening here shows that the port is free before anything is changed on
        // disk or launched. The acceptor closes at the end of this block, which must come before
        // the spawn or the daemon could not bind the port itself.
        asio::ip::tcp::acceptor probe(ex);
        boost::system::error_code ec;
        asio::ip::tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
        probe.open(ep.protocol(), ec);
        if (!ec) probe.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) probe.bind(ep, ec);
        if (!ec) probe.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) co_return std::unexpected(SkillError::io("port_unavailable", "Browser connection port is unavailable.",
                                                         std::error_code(ec.value(), std::system_category())));
    }
    std::error_code ec;
    std::filesystem::create_directories(paths.home, ec);
    if (ec) co_return std::unexpected(SkillError::io("home_failed", "Cannot create Ferrule data directory", ec));
    // Replaces the whole mode with 0700, also on a directory that was there before.
    std::filesystem::permissions(paths.home, std::filesystem::perms::owner_all, ec);
    if (ec) co_return std::unexpected(SkillError::io("home_failed", "Cannot secure Ferrule data directory", ec));
    if (server) {
        // Runs before the home lock is tried below, because a lock still held by a leftover daemon
        // would make that step fail.
        if (auto r = co_await recover_stale_daemon(paths, cancel); !r) co_return std::unexpected(r.error());
    }
    if (cancel && cancel->cancelled()) co_return std::unexpected(connection_cancelled());
    if (server) {
        auto lock = lock_daemon_home(paths);
        if (!lock) co_return std::unexpected(lock.error());
        // Grants are revoked while this process holds the lock. The release comes before the
        // result is tested, so both outcomes free it, and a launch never starts with the lock
        // still held here.
        auto revoked = co_await revoke_grants(paths, cancel);
        lock->release();
        if (!revoked) co_return std::unexpected(revoked.error());
    }
    auto cmd = command(paths, daemon_start_args(port, server));
    if (auto v = validate_command_line(cmd, false); !v) co_return std::unexpected(v.error());
    auto child = spawn_child(cmd, false, true);
    if (!child) co_return std::unexpected(launch_failed("Cannot launch Ferrule daemon", cmd.program, child.error()));
    // The pid and the standard error descriptor are both taken from the child before it is moved
    // into rt.daemon.
    std::optional<int> pid = child->pid() > 0 ? std::optional<int>(child->pid()) : std::nullopt;
    auto buf = std::make_shared<std::pair<std::mutex, std::string>>();
    int err_fd = child->take_stderr();
    // The reader is detached and shares ownership of the buffer, so it may go on draining after
    // the daemon record is gone.
    asio::co_spawn(co_await asio::this_coro::executor, capture_stderr(err_fd, buf), asio::detached);
    rt.daemon = Daemon{std::move(*child), buf, port, server};

    auto ready = co_await readiness(rt, paths, port, pid, cancel);
    if (ready) co_return ready;
    SkillError e = ready.error();
    // Readiness can fail with no daemon held any more. The captured text is copied now because
    // kill_daemon drops the record that leads to it, and the lock ends with this block, before the
    // next suspension.
    if (rt.daemon) {
        std::lock_guard lock(rt.daemon->stderr_buf->first);
        if (!rt.daemon->stderr_buf->second.empty())
            e.details = nlohmann::json{{"stderr", utf8_lossy(rt.daemon->stderr_buf->second)}};
    }
    // If stopping the child fails as well, the details hold both: the earlier ones under
    // daemon_error, or null, and the failed stop under cleanup_error. The code and message remain
    // those of the readiness failure.
    if (auto k = co_await kill_daemon(rt); !k) {
        e.details = nlohmann::json{{"daemon_error", e.details ? *e.details : nlohmann::json(nullptr)},
                                   {"cleanup_error", k.error().to_json()}};
    }
    co_return std::unexpected(std::move(e));
}

}  // namespace desktop::automation
