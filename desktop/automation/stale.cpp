// Removing a daemon that an earlier run of the application left behind. Every test must prove
// it is this application's own orphaned server-mode daemon, idle; anything else is foreign.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include "common/json/bounded.hpp"
#include "desktop/automation/daemon.hpp"
#include "desktop/automation/on_strand.hpp"

namespace desktop::automation {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using local_socket = asio::local::stream_protocol::socket;

namespace {

SkillError mismatch() { return SkillError::make("daemon_mismatch", "The Ferrule daemon does not belong to this app process."); }
SkillError connection_cancelled() { return SkillError::make("cancelled", "Ferrule connection was cancelled."); }

long sys_pidfd_open(pid_t pid) { return ::syscall(SYS_pidfd_open, pid, 0); }
long sys_pidfd_send_signal(int fd, int sig) { return ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0); }

asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

std::optional<std::string> read_small(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::optional<int> parent_of(int pid) {
    auto stat = read_small(fmt::format("/proc/{}/stat", pid));
    if (!stat) return std::nullopt;
    auto close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(stat->substr(close + 1));
    std::string state;
    int ppid = 0;
    if (!(rest >> state >> ppid)) return std::nullopt;
    return ppid;
}

struct Status {
    std::uint16_t port = 0;
    bool idle = false;
};

}  // namespace

DaemonPeer::DaemonPeer(DaemonPeer&& o) noexcept : pid(o.pid), pidfd(std::exchange(o.pidfd, -1)) {}
DaemonPeer::~DaemonPeer() {
    if (pidfd >= 0) ::close(pidfd);
}

std::expected<DaemonPeer, SkillError> DaemonPeer::inspect(int socket_fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred || cred.pid < 2)
        return std::unexpected(mismatch());
    long fd = sys_pidfd_open(cred.pid);
    if (fd < 0) return std::unexpected(mismatch());
    DaemonPeer peer;
    peer.pid = cred.pid;
    peer.pidfd = static_cast<int>(fd);
    ::fcntl(peer.pidfd, F_SETFD, FD_CLOEXEC);
    // The pid could have been reused between the credential read and pidfd_open only if the
    // peer had died; its end of the socket would then be closed.
    pollfd p{socket_fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) < 0 || (p.revents & (POLLHUP | POLLRDHUP | POLLERR))) return std::unexpected(mismatch());
    ucred again{};
    len = sizeof again;
    if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &again, &len) != 0 || again.pid != cred.pid)
        return std::unexpected(mismatch());
    return peer;
}

bool DaemonPeer::matches_executable(const std::string& path) const {
    char buf[4096] = {};
    ssize_t n = ::readlink(fmt::format("/proc/{}/exe", pid).c_str(), buf, sizeof buf);
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof buf)) return false;
    // The process must still be the one the pidfd holds.
    if (sys_pidfd_send_signal(pidfd, 0) != 0) return false;
    return std::string(buf, static_cast<std::size_t>(n)) == path;
}

std::expected<void, SkillError> DaemonPeer::terminate() const {
    if (sys_pidfd_send_signal(pidfd, SIGTERM) == 0 || errno == ESRCH) return {};
    return std::unexpected(SkillError::io("stop_failed", "Cannot stop the stale Ferrule daemon", {errno, std::system_category()}));
}

namespace {

std::vector<std::string> split_nul(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::optional<uid_t> owner_of(int pid) {
    struct stat st {};
    if (::stat(fmt::format("/proc/{}", pid).c_str(), &st) != 0) return std::nullopt;
    return st.st_uid;
}

}  // namespace

// On a Linux desktop an orphan is adopted by the user's own service manager (a subreaper), not
// by pid 1. It is recognised by what it is: the service manager's executable, started as the
// user instance, owned by this user. A shell or any other ancestor that launched the daemon is
// never taken for it.
bool is_user_service_manager(int pid) {
    if (pid <= 1) return false;
    auto owner = owner_of(pid);
    if (!owner || *owner != ::getuid()) return false;
    char buf[4096] = {};
    ssize_t n = ::readlink(fmt::format("/proc/{}/exe", pid).c_str(), buf, sizeof buf);
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof buf)) return false;
    if (std::filesystem::path(std::string(buf, static_cast<std::size_t>(n))).filename() != "systemd") return false;
    auto cmdline = read_small(fmt::format("/proc/{}/cmdline", pid));
    if (!cmdline) return false;
    auto argv = split_nul(*cmdline);
    return argv.size() >= 2 && std::find(argv.begin() + 1, argv.end(), "--user") != argv.end();
}

std::expected<ProcessListing, SkillError> read_process_listing(int pid) {
    auto ppid = parent_of(pid);
    auto cmdline = read_small(fmt::format("/proc/{}/cmdline", pid));
    if (!ppid || !cmdline) return std::unexpected(mismatch());
    ProcessListing l;
    l.ppid = *ppid;
    l.parent_is_service_manager = is_user_service_manager(*ppid);
    l.argv = split_nul(*cmdline);
    return l;
}

bool packaged_orphan(const ProcessListing& listing, const std::string& executable, std::uint16_t port) {
    if (listing.ppid == ::getpid()) return false;
    if (listing.ppid != 1 && !listing.parent_is_service_manager) return false;
    // The command line this application itself would have used, word for word: the packaged
    // executable as its canonical path, never a link that only resolves to it.
    if (listing.argv.empty() || listing.argv[0] != executable) return false;
    std::vector<std::string> rest(listing.argv.begin() + 1, listing.argv.end());
    return rest == daemon_start_args(port, true);
}

namespace {

asio::awaitable<std::expected<Status, SkillError>> exchange(local_socket& sock, asio::streambuf& buf, int pid) {
    static const std::string request = "{\"id\":\"qui-reap\",\"method\":\"system.status\",\"params\":{}}\n";
    auto [wec, written] = co_await asio::async_write(sock, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
    if (wec || written == 0) co_return std::unexpected(mismatch());
    auto [rec, n] = co_await asio::async_read_until(sock, buf, '\n', asio::as_tuple(asio::use_awaitable));
    if (rec || n == 0) co_return std::unexpected(mismatch());
    std::string line(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<std::ptrdiff_t>(n));
    buf.consume(n);
    nlohmann::json v = common::json::parse_bounded(line);
    if (v.is_discarded()) co_return std::unexpected(mismatch());
    if (!v.is_object() || v.value("id", nlohmann::json()) != "qui-reap" || v.contains("error") || !v.contains("result") ||
        !v["result"].is_object())
        co_return std::unexpected(mismatch());
    const auto& r = v["result"];
    auto int_in = [&](const char* k, std::int64_t lo, std::int64_t hi) -> std::optional<std::int64_t> {
        if (!r.contains(k) || !r[k].is_number_integer()) return std::nullopt;
        auto x = r[k].get<std::int64_t>();
        if (r[k].is_number_unsigned() && r[k].get<std::uint64_t>() > static_cast<std::uint64_t>(hi)) return std::nullopt;
        if (x < lo || x > hi) return std::nullopt;
        return x;
    };
    auto port = int_in("ws_port", 1, 65535);
    auto rpid = int_in("pid", 0, std::numeric_limits<std::int64_t>::max());
    if (!port || !rpid || *rpid != pid || r.value("daemon_version", nlohmann::json()) != std::string(kRequiredVersion) ||
        !r.contains("browsers") || !r["browsers"].is_array() || !r.contains("sessions") || !r["sessions"].is_array())
        co_return std::unexpected(mismatch());
    co_return Status{static_cast<std::uint16_t>(*port), r["browsers"].empty() && r["sessions"].empty()};
}

asio::awaitable<std::expected<Status, SkillError>> stale_status(local_socket& sock, asio::streambuf& buf, int pid) {
    auto r = co_await (exchange(sock, buf, pid) || pause(timings().stale_exchange));
    if (r.index() == 0) co_return std::get<0>(std::move(r));
    co_return std::unexpected(mismatch());
}

asio::awaitable<std::expected<void, SkillError>> wait_idle(local_socket& sock, asio::streambuf& buf, int pid,
                                                           std::uint16_t port, Cancel cancel) {
    for (;;) {
        if (cancel && cancel->cancelled()) co_return std::unexpected(connection_cancelled());
        auto s = co_await stale_status(sock, buf, pid);
        if (!s) co_return std::unexpected(s.error());
        if (s->port != port) co_return std::unexpected(mismatch());
        if (s->idle) co_return std::expected<void, SkillError>{};
        co_await pause(timings().stale_poll);
    }
}

asio::awaitable<boost::system::error_code> connect_socket(local_socket& sock, std::string path) {
    auto [ec] = co_await sock.async_connect(asio::local::stream_protocol::endpoint(path), asio::as_tuple(asio::use_awaitable));
    co_return ec;
}

// Runs on a strand of its own: each of its races cancels its losing side from the thread the
// winner ended on.
asio::awaitable<std::expected<void, SkillError>> recover_on_strand(Paths paths, Cancel cancel) {
    std::error_code fec;
    if (!std::filesystem::is_regular_file(paths.home / "daemon.json", fec)) co_return std::expected<void, SkillError>{};
    auto ex = co_await asio::this_coro::executor;
    local_socket sock(ex);
    auto connected = co_await (connect_socket(sock, (paths.home / "run" / "daemon.sock").string()) ||
                               pause(timings().stale_connect));
    if (connected.index() != 0) co_return std::unexpected(mismatch());
    auto ec = std::get<0>(connected);
    if (ec == asio::error::not_found || ec.value() == ENOENT || ec == asio::error::connection_refused)
        co_return std::expected<void, SkillError>{};
    if (ec) co_return std::unexpected(mismatch());
    ::fcntl(sock.native_handle(), F_SETFD, FD_CLOEXEC);
    auto peer = DaemonPeer::inspect(sock.native_handle());
    if (!peer) co_return std::unexpected(peer.error());
    auto exe = paths.canonical_executable();
    if (!exe) co_return std::unexpected(mismatch());
    const std::string exe_text = exe->string();
    if (!valid_utf8(exe_text) || !peer->matches_executable(exe_text)) co_return std::unexpected(mismatch());
    asio::streambuf buf(262144);
    auto status = co_await stale_status(sock, buf, peer->pid);
    if (!status) co_return std::unexpected(status.error());
    auto listing = read_process_listing(peer->pid);
    if (!listing || !packaged_orphan(*listing, exe_text, status->port)) co_return std::unexpected(mismatch());
    auto idle = co_await (wait_idle(sock, buf, peer->pid, status->port, cancel) || pause(timings().stale_idle));
    if (idle.index() != 0) co_return std::unexpected(mismatch());
    if (auto r = std::get<0>(idle); !r) co_return std::unexpected(r.error());
    if (cancel && cancel->cancelled()) co_return std::unexpected(connection_cancelled());
    if (!peer->matches_executable(exe_text)) co_return std::unexpected(mismatch());
    if (auto r = peer->terminate(); !r) co_return std::unexpected(r.error());
    sock.close();
    auto deadline = std::chrono::steady_clock::now() + timings().stale_lock_wait;
    for (;;) {
        if (cancel && cancel->cancelled()) co_return std::unexpected(connection_cancelled());
        auto lock = lock_daemon_home(paths);
        if (lock) break;
        if (lock.error().code != "daemon_mismatch") co_return std::unexpected(lock.error());
        if (std::chrono::steady_clock::now() >= deadline)
            co_return std::unexpected(SkillError::make("stop_failed", "The stale Ferrule daemon did not release its lock."));
        co_await pause(timings().stale_poll);
    }
    std::fprintf(stderr, "[ferrule] reaped stale daemon pid=%d\n", peer->pid);
    co_return std::expected<void, SkillError>{};
}

}  // namespace

asio::awaitable<std::expected<void, SkillError>> recover_stale_daemon(Paths paths, Cancel cancel) {
    co_return co_await on_own_strand(recover_on_strand(std::move(paths), std::move(cancel)));
}

}  // namespace desktop::automation
