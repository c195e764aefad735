#include "tolva/daemon/probe.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "tolva/ipc_client/status.hpp"

namespace tolva::daemon::probe {

namespace {

using Clock = std::chrono::steady_clock;

struct Deadline {
    std::optional<Clock::time_point> at;  // none: the limit overflows and never expires
    static Deadline after(Duration limit) {
        auto now = Clock::now();
        if (limit > std::chrono::duration_cast<Duration>(Clock::time_point::max() - now)) return {};
        return {now + std::chrono::duration_cast<Clock::duration>(limit)};
    }
    bool passed() const { return at && Clock::now() >= *at; }
    Duration left() const {
        if (!at) return Duration::max();
        auto l = *at - Clock::now();
        return l > Clock::duration::zero() ? std::chrono::duration_cast<Duration>(l) : Duration::zero();
    }
};

Error timed_out(Duration limit) {
    Error e(fmt::format("daemon IPC probe timed out after {}; existing daemon may be unresponsive", format_duration(limit)),
            ErrorKind::Elapsed);
    e.causes.push_back("deadline has elapsed");
    return e;
}

Error from_local(std::string context, const ipc_client::LocalError& local) {
    Error e(std::move(context));
    e.causes.push_back(local.message);
    for (const auto& c : local.causes) e.causes.push_back(c);
    e.os_error = local.os_error;
    return e;
}

struct Race {
    bool pid_mismatch = false;
    std::uint32_t record_pid = 0;
    std::uint32_t ipc_pid = 0;
};

struct NoListener {};
struct Answer {
    ipc_client::IpcConnection conn;
    protocol::tools::StatusResult status;
};

// One attempt: an outcome, a race to retry, or an error.
std::expected<std::variant<ProbeOutcome, Race>, Error> attempt(const Deadline& deadline, Duration limit,
                                                                std::optional<std::uint64_t> browser_wait_ms) {
    auto first = info::read();
    if (!first) return std::unexpected(std::move(first.error()).context("read daemon discovery file"));
    if (!*first) return ProbeOutcome{NotRunning{}};
    DaemonInfo r1 = std::move(**first);

    std::variant<NoListener, Answer, Error> result = NoListener{};
    auto conn = ipc_client::connect_socket(r1.sock_path);
    if (!conn) {
        auto os = conn.error().os_error;
        if (os && (*os == ENOENT || *os == ECONNREFUSED))
            result = NoListener{};
        else
            result = from_local("connect to existing daemon", conn.error());
    } else {
        if (deadline.passed()) return std::unexpected(timed_out(limit));
        auto left = deadline.left();
        protocol::tools::StatusParams params{browser_wait_ms};
        auto st = ipc_client::status(*conn, params, ipc_client::Limits(left, left));
        if (deadline.passed()) return std::unexpected(timed_out(limit));
        if (!st) {
            if (auto rpc = st.error().rpc())
                result = Error(fmt::format("daemon verification RPC failed: {} ({})", rpc->message,
                                           protocol::wire_name(rpc->code)));
            else
                result = from_local("query existing daemon status", *st.error().local());
        } else {
            result = Answer{std::move(*conn), std::move(*st)};
        }
    }

    auto second = info::read();
    if (!second) return std::unexpected(std::move(second.error()));
    bool unchanged = *second && **second == r1;

    if (auto* a = std::get_if<Answer>(&result); a && a->status.pid != r1.pid)
        return Race{true, r1.pid, a->status.pid};
    if (!unchanged) return Race{};
    if (std::holds_alternative<NoListener>(result)) return ProbeOutcome{Stale{std::move(r1)}};
    if (auto* e = std::get_if<Error>(&result)) return std::unexpected(std::move(*e));
    auto& a = std::get<Answer>(result);
    return ProbeOutcome{RunningDaemon{std::move(a.conn), std::move(r1), std::move(a.status)}};
}

}  // namespace

std::string format_duration(Duration d) {
    auto ns = static_cast<unsigned long long>(d.count() < 0 ? 0 : d.count());
    auto with_fraction = [](unsigned long long whole, unsigned long long frac, int digits, std::string_view unit) {
        std::string out = fmt::format("{}", whole);
        if (frac) {
            auto f = fmt::format("{:0{}}", frac, digits);
            while (!f.empty() && f.back() == '0') f.pop_back();
            out += "." + f;
        }
        out += unit;
        return out;
    };
    if (ns >= 1000000000ULL) return with_fraction(ns / 1000000000ULL, ns % 1000000000ULL, 9, "s");
    if (ns >= 1000000ULL) return with_fraction(ns / 1000000ULL, ns % 1000000ULL, 6, "ms");
    if (ns >= 1000ULL) return with_fraction(ns / 1000ULL, ns % 1000ULL, 3, "µs");
    return fmt::format("{}ns", ns);
}

std::string pid_mismatch_message(std::uint32_t record_pid, std::uint32_t ipc_pid) {
    return fmt::format("daemon.json pid {} does not match IPC daemon pid {}; retry after daemon startup completes",
                       record_pid, ipc_pid);
}

std::expected<ProbeOutcome, Error> probe_daemon(Duration limit, std::optional<std::uint64_t> browser_wait_ms) {
    auto deadline = Deadline::after(limit);
    for (int round = 0; round < 2; ++round) {
        if (deadline.passed()) return std::unexpected(timed_out(limit));
        auto r = attempt(deadline, limit, browser_wait_ms);
        if (!r) return std::unexpected(std::move(r.error()));
        if (auto* outcome = std::get_if<ProbeOutcome>(&*r)) return std::move(*outcome);
        auto race = std::get<Race>(*r);
        if (round == 1) {
            if (race.pid_mismatch)
                return std::unexpected(Error(pid_mismatch_message(race.record_pid, race.ipc_pid), ErrorKind::DiscoveryRace));
            return std::unexpected(Error(std::string(CHANGED_MESSAGE), ErrorKind::DiscoveryRace));
        }
        auto pause = std::min<Duration>(RACE_PAUSE, deadline.left());
        std::this_thread::sleep_for(pause);
        if (deadline.passed()) return std::unexpected(timed_out(limit));
    }
    return std::unexpected(Error(std::string(CHANGED_MESSAGE), ErrorKind::DiscoveryRace));
}

std::expected<std::optional<std::uint32_t>, Error> peer_pid(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return std::unexpected(os_err("read daemon IPC peer identity", errno));
    if (cred.pid <= 0) return std::optional<std::uint32_t>{};
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(cred.pid));
}

std::expected<std::uint32_t, Error> verify_peer_fd(int fd, std::uint32_t expected_pid) {
    auto peer = peer_pid(fd);
    if (!peer) return std::unexpected(std::move(peer.error()));
    if (expected_pid != 0 && *peer && **peer == expected_pid) return expected_pid;
    auto shown = *peer ? fmt::format("Some({})", **peer) : std::string("None");
    return std::unexpected(Error(fmt::format(
        "cannot verify local daemon process {} (IPC peer pid {}); refusing to signal it; manage the daemon from its host",
        expected_pid, shown)));
}

std::expected<std::uint32_t, Error> verify_ipc_peer(const ipc_client::IpcConnection& conn, std::uint32_t expected_pid) {
    return verify_peer_fd(conn.native_handle(), expected_pid);
}

}  // namespace tolva::daemon::probe
