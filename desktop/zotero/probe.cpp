/*
 * Finds out whether Zotero is present on this machine by pinging its local connector, looking for
 * an installation and searching for a database. probe goes through a process-wide cache, which
 * returns a recent answer, joins a run in progress or starts one on a detached thread. That run
 * performs the three checks on parallel threads, joins them and merges their results. The
 * connector options, the cache pointer and the cache's inner state are shared, each behind its own
 * lock. Waiting for a run happens outside these locks.
 */
#include "desktop/zotero/probe.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "desktop/log/desktop_log.hpp"
#include "desktop/library/meta.hpp"
#include "desktop/library/result.hpp"
#include "desktop/zotero/config_readers.hpp"
#include "desktop/zotero/diagnostics.hpp"
#include "desktop/zotero/discovery.hpp"

namespace desktop::zotero {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Outcome = std::expected<ZoteroAvailabilityOutput, std::string>;

namespace {

std::mutex& options_mutex() {
    static std::mutex m;
    return m;
}
// Read and replaced with options_mutex held; the checks work from a copy.
ConnectorOptions& connector_options() {
    static ConnectorOptions options;
    return options;
}

// Closes the descriptor on each way out of the ping. A negative one, from a failed socket call, is
// left alone.
class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

// Waits for `events` until the earlier of the step limit and the overall deadline.
bool wait_for(int fd, short events, std::chrono::milliseconds step, Clock::time_point deadline) {
    const auto now = Clock::now();
    if (now >= deadline) return false;
    // Rounded down, so less than a millisecond left becomes 0 and poll returns at once.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    pollfd p{fd, events, 0};
    for (;;) {
        const int n = ::poll(&p, 1, static_cast<int>(std::min(step, left).count()));
        if (n < 0 && errno == EINTR) continue;
        // Hang-up and error count as ready, so the send, recv or getsockopt that follows meets the
        // real cause. A timeout, where n is 0, gives false.
        return n > 0 && (p.revents & (events | POLLHUP | POLLERR));
    }
}

// Bytes of a trailing sequence cut off by the read limit, which are not a fault of the reply.
std::size_t cut_tail(std::string_view bytes) {
    // Steps back to the lead byte of the last sequence. For E2 82, the start of a three-byte
    // character, back reaches 2 at E2, need is 3, and 2 bytes are cut. With E2 82 AC complete,
    // need equals back and nothing is cut.
    for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
        const unsigned char c = static_cast<unsigned char>(bytes[bytes.size() - back]);
        if ((c & 0xC0) == 0x80) continue;  // continuation byte: keep looking for the lead
        const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return need > back ? back : 0;
    }
    return 0;
}

}  // namespace

// Sends one HTTP ping and judges the reply; a failure at any step counts as not running. Each wait
// has its own limit, and the deadline set here is shared by them all.
bool detect_zotero_running(const ConnectorOptions& o) {
    const auto deadline = Clock::now() + o.deadline;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(o.port);
    // Only a numeric IPv4 address converts; a host name counts as not running.
    if (::inet_pton(AF_INET, o.host.c_str(), &address.sin_addr) != 1) return false;
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (s.fd() < 0) return false;
    if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // On a non-blocking socket, EINPROGRESS means the connection is still being made.
        if (errno != EINPROGRESS) return false;
        if (!wait_for(s.fd(), POLLOUT, o.connect_timeout, deadline)) return false;
        int error = 0;
        socklen_t len = sizeof error;
        // Writable says only that the attempt has ended; SO_ERROR tells whether it succeeded.
        if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) return false;
    }
    const std::string request = "GET /connector/ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(o.port) +
                                "\r\nConnection: close\r\n\r\n";
    for (std::size_t sent = 0; sent < request.size();) {
        if (!wait_for(s.fd(), POLLOUT, o.io_timeout, deadline)) return false;
        // send may take only part of the request, so the loop goes on from sent. MSG_NOSIGNAL
        // turns a write to a closed connection into an error instead of a SIGPIPE, which by
        // default ends the process.
        const ssize_t n = ::send(s.fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    std::string reply;
    bool truncated = false;
    char buffer[4096];
    for (;;) {
        if (reply.size() >= o.max_reply) {
            truncated = true;
            break;
        }
        if (!wait_for(s.fd(), POLLIN, o.io_timeout, deadline)) return false;
        // Asks for no more than the space left, so the reply cannot grow past max_reply.
        const ssize_t n = ::recv(s.fd(), buffer, std::min(sizeof buffer, o.max_reply - reply.size()), 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        // The server closing the connection marks the end of the reply, which is why the request
        // asks for Connection: close.
        if (n == 0) break;
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    std::string_view checked = reply;
    if (truncated) checked.remove_suffix(cut_tail(checked));
    if (first_invalid_utf8(checked)) return false;
    // HTTP/1.1 200 is 12 characters long. A 200 status is enough by itself; with any other status
    // one of the two phrases must appear.
    if (reply.size() >= 12 && (reply.starts_with("HTTP/1.1 200") || reply.starts_with("HTTP/1.0 200"))) return true;
    return reply.find("Zotero is running") != std::string::npos ||
           reply.find("Zotero Connector Server is Available") != std::string::npos;
}

std::expected<fs::path, std::string> detect_zotero_database() { return discover(context_from_environment(), std::nullopt); }

// The closure keeps its own copy of the options, so a later change does not reach checks already
// made.
ProbeChecks default_checks() {
    ConnectorOptions options;
    {
        std::lock_guard<std::mutex> l(options_mutex());
        options = connector_options();
    }
    return ProbeChecks{[options] { return detect_zotero_running(options); },
                       [] { return detect_zotero_installed(); }, [] { return detect_zotero_database(); }};
}

Outcome probe_zotero_availability(const ProbeChecks& checks) {
    ZoteroAvailabilityOutput out;
    out.lastCheckedAt = desktop::library::now_rfc3339();
    bool running = false, installed = false;
    // Stands as the discovery error if the database check throws.
    std::expected<fs::path, std::string> database = std::unexpected(std::string(kReadFailed));
    // A check that throws counts as false, or as a failed discovery.
    const std::function<void()> bodies[] = {
        [&] {
            try {
                running = checks.running();
            } catch (...) {
            }
        },
        [&] {
            try {
                installed = checks.installed();
            } catch (...) {
            }
        },
        [&] {
            try {
                database = checks.database();
            } catch (...) {
            }
        },
    };
    // Every thread that started is joined before this returns, also when a later one cannot
    // start: a joinable thread left to its destructor would end the process.
    std::vector<std::thread> threads;
    std::optional<std::string> start_failure;
    // Each body writes its own local by reference, so no lock is needed, but the results may be
    // read only after the joins.
    for (const auto& body : bodies) {
        try {
            threads.push_back(checks.start_thread ? checks.start_thread(body) : std::thread(body));
        } catch (const std::exception& e) {
            // Later checks are not started, and this text becomes the result once the earlier
            // threads have ended.
            start_failure = e.what();
            break;
        }
    }
    for (auto& t : threads)
        if (t.joinable()) t.join();
    if (start_failure) return std::unexpected(std::move(*start_failure));
    desktop::write_backend_log_line(std::string("[zotero-import] probe is_running=") + (running ? "true" : "false") +
                                    " is_installed=" + (installed ? "true" : "false") +
                                    " has_database=" + (database ? "true" : "false"));
    out.isRunning = running;
    out.isInstalled = installed;
    out.hasDatabase = database.has_value();
    out.isAvailable = running || installed || out.hasDatabase;
    if (database)
        out.resolvedDbPath = diagnostics::display(*database);
    else
        out.discoveryError = database.error();
    return out;
}

// generation numbers the runs, so a waiter can tell whether the run it waited for is still the
// latest. Only successful outcomes are kept in cached.
struct ProbeCache::State {
    struct Inner {
        std::optional<std::shared_future<Outcome>> in_flight;
        std::optional<std::pair<Clock::time_point, ZoteroAvailabilityOutput>> cached;
        std::uint64_t generation = 0;
    };
    desktop::library::Guarded<Inner> guarded;
};

ProbeCache::ProbeCache() : state_(std::make_shared<State>()) {}
ProbeCache::~ProbeCache() = default;

namespace {

// The worker shares ownership of the promise, so it can still deliver its result after a caller
// has given up waiting. Errors and exceptions from the probe both become error outcomes with the
// same prefix.
std::shared_future<Outcome> start(ProbeCache::Probe probe) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    std::shared_future<Outcome> future = promise->get_future().share();
    try {
        std::thread([promise, probe = std::move(probe)] {
            try {
                auto r = probe();
                if (!r) r = std::unexpected("Zotero probe worker failed: " + r.error());
                promise->set_value(std::move(r));
            } catch (const std::exception& e) {
                promise->set_value(std::unexpected(std::string("Zotero probe worker failed: ") + e.what()));
            } catch (...) {
                promise->set_value(std::unexpected(std::string("Zotero probe worker failed: unknown failure")));
            }
        }).detach();
    } catch (const std::system_error& e) {
        // No worker exists in this case, so the promise is fulfilled here and waiters get the
        // error at once.
        promise->set_value(std::unexpected(std::string("Zotero probe worker failed: ") + e.what()));
    }
    return future;
}

}  // namespace

// Callers that arrive during a run share it, and their own probe is not used. The lock is held to
// look up or start a run and again to record the outcome, but not while waiting.
Outcome ProbeCache::get_or_probe(const ProbeTimes& times, Probe probe) {
    const auto began = Clock::now();
    auto finish = [&](Outcome outcome) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
        const std::string discovery = outcome && outcome->discoveryError ? *outcome->discoveryError : "none";
        desktop::write_backend_log_line("[zotero-probe] finished duration_ms=" + std::to_string(ms) +
                                             " success=" + (outcome ? "true" : "false") +
                                             " error=" + (outcome ? std::string("none") : outcome.error()) +
                                             " discovery_error=" + discovery);
        return outcome;
    };
    std::shared_future<Outcome> run;
    std::uint64_t generation = 0;
    {
        auto inner = state_->guarded.lock();
        if (!inner) return finish(std::unexpected(std::string("Zotero probe state poisoned")));
        auto& s = **inner;
        const auto now = Clock::now();
        // Age counts from when the outcome was recorded, not from when its run began.
        if (s.cached && now - s.cached->first < times.reuse) return finish(s.cached->second);
        if (s.in_flight) {
            run = *s.in_flight;
        } else {
            ++s.generation;
            run = start(std::move(probe));
            s.in_flight = run;
        }
        generation = s.generation;
    }
    // A timeout leaves in_flight set, so the next caller joins the same run instead of starting a
    // second one beside it.
    if (run.wait_for(times.wait) != std::future_status::ready)
        return finish(std::unexpected(std::string("Zotero probe timed out")));
    Outcome outcome = run.get();
    {
        auto inner = state_->guarded.lock();
        if (!inner) return finish(std::unexpected(std::string("Zotero probe state poisoned")));
        auto& s = **inner;
        // Suppose two callers wait on run 1 and it fails. The first clears it, and a new caller
        // starts run 2. The second, still holding generation 1, must not clear run 2 and so skips
        // this block.
        if (s.generation == generation) {
            s.in_flight.reset();
            if (outcome)
                s.cached.emplace(Clock::now(), *outcome);
            else
                s.cached.reset();
        }
    }
    return finish(std::move(outcome));
}

namespace {
// Returns a reference to the pointer so that a reset can swap the cache; access needs cache_mutex.
ProbeCache*& cache_slot() {
    static ProbeCache* cache = new ProbeCache();
    return cache;
}
std::mutex& cache_mutex() {
    static std::mutex m;
    return m;
}
}  // namespace

Outcome probe() {
    ProbeCache* cache;
    {
        std::lock_guard<std::mutex> l(cache_mutex());
        // Only the pointer is read under the lock. It stays valid during the probe because a
        // replaced cache is not deleted.
        cache = cache_slot();
    }
    return cache->get_or_probe(ProbeTimes{}, [] { return probe_zotero_availability(default_checks()); });
}

namespace testing {

void set_connector_options(ConnectorOptions options) {
    std::lock_guard<std::mutex> l(options_mutex());
    connector_options() = std::move(options);
}

void reset_probe_cache() {
    std::lock_guard<std::mutex> l(cache_mutex());
    // The old cache may still be awaited by a request in progress; it is left to the process.
    cache_slot() = new ProbeCache();
}

}  // namespace testing
}  // namespace desktop::zotero
