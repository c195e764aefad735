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

// At most `per_key` permits per key (a caller's address), taken without waiting; a key with none
// held is forgotten, so the table never outgrows the connections that hold permits.
class KeyedPermits : public std::enable_shared_from_this<KeyedPermits> {
public:
    explicit KeyedPermits(std::size_t per_key) : per_key_(per_key) {}
    class Permit {
    public:
        Permit(std::shared_ptr<KeyedPermits> owner, std::string key) : owner_(std::move(owner)), key_(std::move(key)) {}
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        ~Permit() { owner_->release(key_); }

    private:
        std::shared_ptr<KeyedPermits> owner_;
        std::string key_;
    };
    std::shared_ptr<Permit> try_acquire(const std::string& key);
    std::size_t held(const std::string& key) const;

private:
    void release(const std::string& key);
    std::size_t per_key_;
    mutable std::mutex mutex_;
    std::map<std::string, std::size_t> held_;
};

// What an HTTP connection holds while it is served: one of the gateway's permits and one of its
// caller's, given back together.
struct HttpPermit {
    SharedPermit capacity;
    std::shared_ptr<KeyedPermits::Permit> caller;
    std::string caller_key;
};
using SharedHttpPermit = std::shared_ptr<HttpPermit>;

// The connections that have yet to show a whole request: those in their TLS handshake or reading
// their request head, and authorization requests whose body has not begun. When a new connection
// finds the gateway's capacity or its caller's share taken, the contender making the least
// progress gives up its permit to it and is closed. Progress is what the peer has delivered in
// the present stage (the TLS handshake, the request head) against the time the stage has had: a
// handshake done at network speed earns nothing for a head that then comes a byte at a time. A
// request waiting for its body has shown no credential the store accepted and counts as having
// sent nothing since its head. So connections that send nothing, or a byte now and then, go
// before a device whose handshake and request arrive at network speed, however many of them come
// and go, and all of one user behind a reverse proxy or of a local process on any 127.x address
// can never keep a device out. A connection whose request head is complete is never a contender.
class Contenders : public std::enable_shared_from_this<Contenders> {
    struct State {
        boost::asio::any_io_executor executor;
        boost::asio::ip::tcp::socket* socket = nullptr;
        // Read under the registry's mutex: a contender leaves the registry before its socket
        // closes, so this is never a descriptor the kernel has handed to another socket.
        int fd = -1;
        // The present stage's start, and the bytes received before it; under the mutex.
        std::chrono::steady_clock::time_point since;
        std::uint64_t before = 0;
        bool counts_bytes = true;
        bool finished = false;  // read and written on the connection's executor only
        bool evicted = false;   // under the registry's mutex
    };
    struct Entry {
        SharedHttpPermit permit;
        std::shared_ptr<State> state;
    };

public:
    // What a contender's progress is weighed by: the bytes its peer has delivered in the stage,
    // or none at all (a body that has not begun).
    enum class Progress : std::uint8_t { Bytes, Nothing };

    // A connection's stay in the registry; created and destroyed on the connection's executor,
    // before its socket goes.
    class Ticket {
    public:
        Ticket(std::shared_ptr<Contenders> owner, std::list<Entry>::iterator entry, std::shared_ptr<State> state)
            : owner_(std::move(owner)), entry_(entry), state_(std::move(state)) {}
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket() { (void)leave(); }
        // Leaves the registry; true when the connection was evicted meanwhile and must end.
        bool leave();
        // The TLS handshake is done: the request head's stage starts, from no bytes.
        void next_stage();

    private:
        std::shared_ptr<Contenders> owner_;
        std::list<Entry>::iterator entry_;
        std::shared_ptr<State> state_;
        bool left_ = false;
    };

    // `since` starts the first stage: when the connection was accepted, for `Progress::Bytes`.
    std::unique_ptr<Ticket> enter(const SharedHttpPermit& permit, boost::asio::any_io_executor executor,
                                  boost::asio::ip::tcp::socket* socket, Progress progress,
                                  std::chrono::steady_clock::time_point since);
    // The capacity permit of the contender making the least progress, which is closed; null when
    // there is none.
    SharedPermit take_capacity();
    // The same among the contenders of caller `key`, for a permit of the caller's share.
    std::shared_ptr<KeyedPermits::Permit> take_caller(const std::string& key);
    std::size_t size() const;

private:
    // Under the mutex: the contender of least progress that holds a capacity permit, or one of
    // caller `*caller`'s share when that is given.
    std::list<Entry>::iterator least_progress(const std::string* caller);
    // Unlinks `it` and closes its connection on the connection's own executor; under the mutex.
    void evict(std::list<Entry>::iterator it);
    mutable std::mutex mutex_;
    std::list<Entry> entries_;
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
    std::shared_ptr<Contenders> contenders = std::make_shared<Contenders>();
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
