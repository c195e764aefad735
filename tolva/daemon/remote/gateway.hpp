#pragma once
// The shared state of one running remote gateway, the online-device entries and the end signal
// that ties a device's entry to its connection. Internal to the gateway.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tolva/daemon/abort.hpp"
#include "tolva/daemon/remote/authorization_store.hpp"
#include "tolva/daemon/remote/rate_limit.hpp"

namespace tolva::daemon {
struct DaemonState;
}

namespace tolva::daemon::remote {

inline constexpr std::string_view SERVER_TARGET = "tolva::daemon::remote::server";

// A counting semaphore whose permits are taken without waiting and return when released.
class Permits : public std::enable_shared_from_this<Permits> {
public:
    explicit Permits(std::size_t count) : available_(count) {}
    class Permit {
    public:
        explicit Permit(std::shared_ptr<Permits> owner) : owner_(std::move(owner)) {}
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        ~Permit() { owner_->available_.fetch_add(1); }

    private:
        std::shared_ptr<Permits> owner_;
    };
    std::shared_ptr<Permit> try_acquire();
    std::size_t available() const { return available_.load(); }

private:
    std::atomic<std::size_t> available_;
};
using SharedPermit = std::shared_ptr<Permits::Permit>;

// The places of the gateway's HTTP connections: at most `capacity` at a time, at most `share` of
// them for one caller (an address, an IPv6 /64, or a local user on loopback). A connection holds
// its place from its admission until it closes or the extension's link takes its WebSocket over.
//
// Until it has shown a whole request (its TLS handshake, its request head and, for an
// authorization request, its body) a connection is a contender: it may be closed to give its
// place to a newcomer. Who gives way is decided first by the places callers hold, which bytes
// never finished cannot raise: a caller at its share only ever replaces one of its own
// connections, and a newcomer of another caller takes a place only from the callers holding the
// most, and only when they would still hold at least as many as the newcomer's caller. So a device
// holding a place or two keeps it while any caller with a contender holds more, and two callers
// never trade a place back and forth. Only among the callers so chosen does progress count (the
// bytes delivered in the present stage against the time the stage has had), so that a device
// sharing its caller with connections that stay silent or send a byte now and then keeps its
// place. A connection past its request, or handed to the WebSocket, is never let go.
class Places : public std::enable_shared_from_this<Places> {
    struct State {
        boost::asio::any_io_executor executor;  // under the mutex
        boost::asio::ip::tcp::socket* socket = nullptr;
        // Read under the mutex: a contender leaves before its socket closes, so this is never a
        // descriptor the kernel has handed to another socket.
        int fd = -1;
        // The present stage's start, and the bytes received before it; under the mutex.
        std::chrono::steady_clock::time_point since;
        std::uint64_t before = 0;
        bool finished = false;  // read and written on the connection's executor only
        bool evicted = false;   // under the mutex
    };

public:
    class Place;
    using SharedPlace = std::shared_ptr<Place>;

private:
    struct Entry {
        Place* place;  // kept alive by the entry's ticket
        std::shared_ptr<State> state;
    };

public:
    Places(std::size_t capacity, std::size_t share) : capacity_(capacity), share_(share) {}

    // One connection's place; it returns when its last holder lets go, unless an eviction has
    // already handed it to another connection.
    class Place {
    public:
        Place(std::shared_ptr<Places> owner, std::string caller) : owner_(std::move(owner)), caller_(std::move(caller)) {}
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        ~Place() { owner_->release(*this); }

    private:
        friend class Places;
        std::shared_ptr<Places> owner_;
        std::string caller_;
        bool held_ = true;  // under the owner's mutex
    };

    // A contender's stay; created and destroyed on the connection's executor, before its socket
    // goes.
    class Ticket {
    public:
        Ticket(std::shared_ptr<Places> owner, std::list<Entry>::iterator entry, std::shared_ptr<State> state,
               SharedPlace place)
            : owner_(std::move(owner)), entry_(entry), state_(std::move(state)), place_(std::move(place)) {}
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket() { (void)leave(); }
        // No longer a contender; true when the connection was evicted meanwhile and must end.
        bool leave();
        // The TLS handshake is done: the request head's stage starts, from no bytes, served on
        // `executor` from now on (where an eviction closes the connection). False when the
        // connection was evicted meanwhile and must end on the executor it had.
        bool next_stage(boost::asio::any_io_executor executor);

    private:
        std::shared_ptr<Places> owner_;
        std::list<Entry>::iterator entry_;
        std::shared_ptr<State> state_;
        SharedPlace place_;
        bool left_ = false;
    };

    // A place for a new connection of `caller`, taken from a contender (which is closed) when the
    // caller is at its share or the gateway is full; null when the newcomer must be closed at once.
    SharedPlace admit(const std::string& caller);
    // Makes the holder of `place` a contender. Its first stage counts the bytes received since
    // the connection was accepted at `accepted`; without it, a stage starts now.
    std::unique_ptr<Ticket> enter(const SharedPlace& place, boost::asio::any_io_executor executor,
                                  boost::asio::ip::tcp::socket* socket,
                                  std::optional<std::chrono::steady_clock::time_point> accepted);
    // Whether a refusal is worth a warning: at most one a minute.
    bool refusal_warning_due();
    std::size_t held(const std::string& caller) const;
    std::size_t held() const;
    std::size_t contenders() const;

private:
    void release(Place& place);
    // Under the mutex: the contender of least progress among those `chosen` accepts.
    template <class Chosen>
    std::list<Entry>::iterator least_progress(const Chosen& chosen);
    // Under the mutex: `it` is no longer a contender and its place no longer its own; its
    // connection is closed on its own executor.
    void evict(std::list<Entry>::iterator it);
    std::size_t capacity_;
    std::size_t share_;
    mutable std::mutex mutex_;
    std::size_t total_ = 0;
    std::map<std::string, std::size_t> held_;
    std::list<Entry> entries_;
    std::optional<std::chrono::steady_clock::time_point> last_refusal_warning_;
};

// The TLS handshakes each caller (as `Places` keys them) may begin: a bucket of `burst` that
// refills at `per_second`, taken when a connection's hello is all in and before any TLS work is
// done. A handshake costs the server a signature with its key however little the client
// computes, so without it one caller replaying hellos spends as much of the gateway's threads as
// it likes; a connection that sends nothing, or too little to be worked on, takes nothing.
// Refills are computed on use; a bucket that has refilled is dropped, so the map holds only
// callers seen in the last few seconds.
class HandshakeBudget {
public:
    using Instant = std::chrono::steady_clock::time_point;
    HandshakeBudget(double per_second, double burst) : per_second_(per_second), burst_(burst) {}
    // Takes one handshake of `caller`'s budget; false when none is left.
    bool take(const std::string& caller, Instant now);
    // Whether `caller` has none left now: its new connections are closed before they cost more
    // than their accept.
    bool spent(const std::string& caller, Instant now) const;
    bool refusal_warning_due(Instant now);
    std::size_t tracked() const;

private:
    struct Bucket {
        double tokens;
        Instant at;
    };
    double refilled(const Bucket& b, Instant now) const;
    double per_second_;
    double burst_;
    mutable std::mutex mutex_;
    std::map<std::string, Bucket> buckets_;
    std::size_t prune_at_ = 64;
    std::optional<Instant> last_refusal_warning_;
};

// One boolean that only ever turns true; the owner sets it, listeners read it or wait for a change
// (the owner's destruction also counts as one).
struct EndSignalState {
    std::atomic<bool> value{false};
    std::atomic<int> listeners{0};
    AbortToken changed = std::make_shared<AbortInner>();
};

class EndOwner {
public:
    EndOwner() : state_(std::make_shared<EndSignalState>()) {}
    EndOwner(EndOwner&&) noexcept = default;
    EndOwner& operator=(EndOwner&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~EndOwner() { release(); }
    void set() {
        state_->value.store(true);
        state_->changed->fire();
    }
    bool value() const { return state_->value.load(); }
    int listener_count() const { return state_->listeners.load(); }
    const std::shared_ptr<EndSignalState>& state() const { return state_; }

private:
    void release() {
        if (state_) state_->changed->fire();
        state_.reset();
    }
    std::shared_ptr<EndSignalState> state_;
};

class EndListener {
public:
    explicit EndListener(std::shared_ptr<EndSignalState> s) : state_(std::move(s)) { state_->listeners.fetch_add(1); }
    EndListener(const EndListener& o) : state_(o.state_) { state_->listeners.fetch_add(1); }
    EndListener& operator=(const EndListener&) = delete;
    ~EndListener() { state_->listeners.fetch_sub(1); }
    bool value() const { return state_->value.load(); }
    // Completes when the value changes or the owner is gone.
    boost::asio::awaitable<void> changed() const { co_await abort_cancelled(state_->changed); }

private:
    std::shared_ptr<EndSignalState> state_;
};

struct ActiveConnection {
    EndOwner end_signal;
    SharedPermit slot;
};

// Time limits, fixed in production and shortened by tests.
struct GatewayLimits {
    std::chrono::milliseconds tls_handshake{5000};
    std::chrono::milliseconds head_read{5000};
    std::chrono::milliseconds body_read{5000};
    std::chrono::milliseconds upgrade{5000};
    std::chrono::milliseconds recheck{1000};
    std::size_t http_connections = 64;
    // Of those, the most one caller may hold, so that a few slow connections from one address
    // cannot take them all.
    std::size_t http_connections_per_caller = 8;
    // TLS handshakes one caller may begin: a device pairs and connects with two, and a whole
    // office behind one address reconnecting after a restart stays far below either figure.
    double handshakes_per_second = 64;
    double handshake_burst = 128;
};

struct Gateway {
    Gateway(AuthorizationStore s, std::uint32_t rate, std::size_t slots)
        : store(std::move(s)),
          connection_slots(std::make_shared<Permits>(slots)),
          rate_limit(rate, std::chrono::steady_clock::now()) {}

    AuthorizationStore store;
    std::string ws_path;
    std::string authorize_path;
    std::shared_ptr<DaemonState> daemon_state;
    std::shared_ptr<Permits> connection_slots;
    std::mutex active_mutex;
    std::map<std::string, ActiveConnection> active_connections;
    std::mutex rate_mutex;
    AuthorizationRateLimit rate_limit;
    std::mutex warning_mutex;
    std::optional<std::chrono::steady_clock::time_point> last_capacity_warning;
    std::atomic<bool> closed{false};
    // Made by `bind` from `limits`.
    std::shared_ptr<Places> places;
    std::shared_ptr<HandshakeBudget> handshakes;
    // Where TLS connections read their hello and shake hands: threads apart from the daemon's
    // own loop, so that what an unauthenticated peer makes the gateway compute never delays the
    // links and timers that loop carries.
    boost::asio::any_io_executor connections;
    // The blocking pool: every store call runs here, never on the I/O threads.
    std::shared_ptr<boost::asio::thread_pool> blocking;
    GatewayLimits limits;
};

// Runs a blocking call on the pool and resumes the caller on its own executor. The callable is
// taken by reference and copied: GCC 12 destroys non-trivial temporaries of a co_await
// expression twice, so callers pass a named local.
template <class T, class F>
auto on_blocking_pool(boost::asio::thread_pool& pool, const F& fn) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(T)>(
        [&pool](auto handler, const F& source) {
            F call = source;
            auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
            boost::asio::post(pool, [call = std::move(call), handler = std::move(handler), work = std::move(work)]() mutable {
                T result = call();
                auto ex = work.get_executor();
                boost::asio::dispatch(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
                    std::move(handler)(std::move(result));
                });
            });
        },
        boost::asio::use_awaitable, fn);
}

}  // namespace tolva::daemon::remote
