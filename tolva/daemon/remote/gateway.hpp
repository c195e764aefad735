#pragma once
// The shared state of one running remote gateway, the online-device entries and the end signal
// that ties a device's entry to its connection. Internal to the gateway.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

// Warnings a peer can trigger repeatedly: at most once a minute by the monotonic clock; the
// instant is remembered even when the log filters the line out.
inline bool warning_due(std::optional<std::chrono::steady_clock::time_point>& last,
                        std::chrono::steady_clock::time_point now) {
    if (last && (now < *last || now - *last < std::chrono::seconds(60))) return false;
    last = now;
    return true;
}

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

// The wider prefixes a caller belongs to, widest first: an IPv6 /64's /48 and /56, an IPv4
// address's /24 (at both). Any other caller, a local user on loopback among them, is a prefix of
// its own.
inline constexpr std::size_t PREFIXES = 2;
std::array<std::string, PREFIXES> caller_prefixes(const std::string& caller);

// The places of the gateway's HTTP connections: at most `capacity` at a time, at most `share` of
// them for one caller (an address, an IPv6 /64, or a local user on loopback). A connection holds
// its place from its admission until it closes or the extension's link takes its WebSocket over.
//
// Until it has shown a whole request (its TLS handshake, its request head and, for an
// authorization request, its body) a connection is a contender, timed from when it took its
// place. Connections of one caller are served in the order they came and never let go for one
// another while each makes the progress an ordinary client makes: a newcomer that finds its
// caller's share full waits for one of them to finish. Only a contender that has had its present
// stage for longer than an ordinary client needs (silent, dribbling, bursting without finishing,
// stalling its body) gives its place to a waiting newcomer of its own caller, and only to one
// that has shown its first bytes whole (a TLS hello, or, without TLS, its first bytes), so that
// connections that stay silent wait behind a device rather than ahead of it. A newcomer waits at
// most so long and with at most so many others of its caller, of which the first that has shown
// nothing gives its turn to a newcomer.
//
// When the gateway is full, a newcomer takes a place from the callers holding the most, and only
// when they would still hold at least as many as the newcomer's caller, so a device holding a
// place or two keeps it while any caller with a contender holds more, and two callers never trade
// a place back and forth. Callers are counted by their wider prefixes too (`caller_prefixes`),
// widest first: a prefix holding at least two more than the newcomer's gives the place; failing
// that, the same is asked among the prefixes within the newcomer's own, one level down, and last
// among its callers. So many callers of one customer's prefix, each holding a place or none,
// give way to a device of another, while callers of one prefix are held against one another as
// before. Within the prefix so chosen, its narrower prefix and then its caller holding the most
// give the place; among their contenders progress decides (the bytes delivered in the present
// stage against the time the stage has had). A waiter that has shown its first bytes may also
// take the place of a full gateway's contender of another caller that has overstayed, by the
// same rule with one place less: its prefix need hold only as many as the waiter's, since an
// ordinary client's connection never overstays to be taken back. When every caller's waiting
// together fill the room, turns are taken by the same rule over the turns waited for (of the
// caller so chosen, its newest that has shown nothing first), and places that come free go first
// to the prefix, then the caller, holding the fewest, and of equals to one that has shown its
// first bytes. A connection past its request, or handed to the WebSocket, is never let go.
class Places : public std::enable_shared_from_this<Places> {
public:
    using Clock = std::chrono::steady_clock;
    struct Rules {
        std::size_t capacity = 64;
        // Of those, the most one caller may hold, so that a few slow connections from one
        // address cannot take them all.
        std::size_t share = 8;
        // Newcomers that wait for a place: of one caller, as many as its burst of handshakes lets
        // begin beside its share, so that an office reconnecting at once is served rather than
        // refused; of all callers together, a few offices' worth.
        std::size_t waiting_per_caller = 120;
        std::size_t waiting = 256;
        // The longest an ordinary client takes over one stage of its request (its hello, its TLS
        // handshake, its head, its body): a device a continent away on a slow link takes a
        // fraction of it. A contender past it may give its place to a waiting newcomer of its own
        // caller.
        std::chrono::milliseconds ordinary_stage{1000};
    };
    // What is worth a warning (at most one a minute of each).
    enum class Event : std::uint8_t {
        Full,            // a newcomer closed: the gateway full, no waiting room
        Share,           // a newcomer closed: its caller's share and waiting room full
        Waiting,         // a newcomer closed: every waiting room full
        WaitedTooLong,   // a waiting newcomer closed: no place came in time
        LetGoOwn,        // a contender past an ordinary client's time let go for its own caller
        LetGoSlow,       // a contender past an ordinary client's time let go for one of a prefix holding no more
        LetGoFull,       // a contender let go for a newcomer of a caller holding fewer places
        LetGoWaiting,    // a waiting newcomer let go: silent too long, or for a caller with fewer waiting
        Lookups,         // a newcomer closed: too many connections waiting for their caller's lookup
        Descriptors,     // a newcomer closed: the gateway holds all the descriptors it may
        HeadLines,       // a connection closed: its request head had more lines than a head may have
        HelloPast,       // a connection closed: its TLS hello held more than any client sends
        HelloMalformed,  // a connection closed: its TLS hello held a list whose lengths do not add up
        Count,
    };

private:
    struct State {
        boost::asio::any_io_executor executor;  // under the mutex
        // Closes the connection, on `executor`.
        std::function<void()> close;
        // Read under the mutex: a contender leaves before its socket closes, so this is never a
        // descriptor the kernel has handed to another socket.
        int fd = -1;
        // The present stage's start, and the bytes received before it; under the mutex.
        Clock::time_point since;
        std::uint64_t before = 0;
        // Under the mutex: the connection waits for the gateway, not its peer (its hello is in
        // and its handshake not yet begun), so its stage's time does not count against it.
        bool serving = false;
        bool finished = false;  // read and written on the connection's executor only
        bool evicted = false;   // under the mutex
    };

public:
    class Place;
    class Waiter;
    using SharedPlace = std::shared_ptr<Place>;

private:
    struct Entry {
        Place* place;  // kept alive by the entry's ticket
        std::shared_ptr<State> state;
    };
    // The places held and the turns waited for by the callers of one prefix.
    struct Group {
        std::size_t held = 0;
        std::size_t waiting = 0;
        std::size_t callers = 0;
    };
    using Groups = std::map<std::string, Group>;
    struct Caller {
        std::size_t held = 0;
        std::list<std::shared_ptr<Waiter>> waiting;  // in the order they came
        std::array<Groups::iterator, PREFIXES> prefixes;
    };
    // The levels callers are counted at: their prefixes, widest first, then each caller itself.
    static constexpr std::size_t LEVELS = PREFIXES + 1;

public:
    explicit Places(Rules rules);
    Places(const Places&) = delete;
    Places& operator=(const Places&) = delete;
    ~Places();

    // One connection's place; it returns when its last holder lets go, unless an eviction has
    // already handed it to another connection.
    class Place {
    public:
        Place(std::shared_ptr<Places> owner, std::string caller) : owner_(std::move(owner)), caller_(std::move(caller)) {}
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        ~Place() { owner_->release(*this); }
        // Whom the place counts against.
        const std::string& caller() const { return caller_; }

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
        // The next stage starts now, from no bytes, served on `executor` from now on (where an
        // eviction closes the connection). False when the connection was evicted meanwhile and
        // must end on the executor it had.
        bool next_stage(boost::asio::any_io_executor executor);
        // The connection waits for the gateway, served on `executor` once it does; false as for
        // `next_stage`.
        bool serve(boost::asio::any_io_executor executor);
        const SharedPlace& place() const { return place_; }

    private:
        std::shared_ptr<Places> owner_;
        std::list<Entry>::iterator entry_;
        std::shared_ptr<State> state_;
        SharedPlace place_;
        bool left_ = false;
    };

    // A newcomer waiting for a place; it gives its turn up when it goes.
    class Waiter {
    public:
        explicit Waiter(std::string caller, int fd = -1, bool plain = false)
            : caller_(std::move(caller)), arrived_(Clock::now()), fd_(fd), plain_(plain) {}
        Waiter(const Waiter&) = delete;
        Waiter& operator=(const Waiter&) = delete;

    private:
        friend class Places;
        std::string caller_;
        Clock::time_point arrived_;
        // Its connection's descriptor, open for as long as the waiter is queued, and whether the
        // waiting room watches it for its peer's end.
        int fd_;
        bool watched_ = false;
        // Without TLS, an end of its peer's after its whole request leaves it waiting (see
        // `waiter_gone`); then only a reset is watched for.
        bool plain_;
        // All under the owner's mutex.
        bool ready_ = false;
        bool queued_ = true;
        std::list<std::shared_ptr<Waiter>>::iterator at_;
        AbortToken wake_ = std::make_shared<AbortInner>();
        SharedPlace granted_;
    };

    // A new connection of `caller`, `shown` when its first bytes are in whole already: a place at
    // once (taken from a contender of another caller, which is closed, when the gateway is full),
    // a turn to wait for one, or neither, with why.
    struct Admission {
        SharedPlace place;
        std::shared_ptr<Waiter> waiter;
        Event refusal = Event::Full;
        bool let_go = false;          // a contender of another caller gave its place up
        bool let_go_waiting = false;  // a waiting newcomer gave its turn up
        // Whose place or turn was given up, and the prefix that was counted for it when it was
        // its prefix's count rather than its own (empty then).
        std::string let_go_caller;
        std::string let_go_prefix;
    };
    // `fd` is the newcomer's descriptor, if the waiting room is to see its peer go while it waits:
    // one whose peer went gives its turn up before any other is let go for it, and is handed no
    // place. `plain` when it comes without TLS, whose peer has not gone when it has only ended its
    // side after its whole request.
    Admission admit(const std::string& caller, bool shown = false, int fd = -1, bool plain = false);
    // What a waiter may do now: its place (handed to it, or taken from a contender past an
    // ordinary client's time: of its own caller, or of a full gateway's prefix or caller holding
    // at least as many), or, without one, what to wait for: `wake` fires when a place is handed to
    // it or its turn changes, and `until` is when it looks again, a contender it may take the
    // place of having overstayed by then.
    struct Look {
        SharedPlace place;
        AbortToken wake;
        Clock::time_point until = Clock::time_point::max();
        bool let_go = false;  // a contender that overstayed gave its place up
        // Its caller, and the prefix counted for it as in `Admission`.
        std::string let_go_caller;
        std::string let_go_prefix;
    };
    Look look(Waiter& waiter);
    // The waiter has shown its first bytes whole.
    void ready(Waiter& waiter);
    // The waiter gives its turn up (a place handed to it meanwhile goes back).
    void withdraw(Waiter& waiter);
    // Makes the holder of `place` a contender, its stage timed from now. With
    // `counts_from_accept` the stage counts every byte the connection has delivered (those it sent
    // while it waited are its progress too); without, only those from now.
    // The connection's descriptor is read under the mutex for its progress until the ticket
    // leaves, which it does before `close` or anything else closes it.
    std::unique_ptr<Ticket> enter(const SharedPlace& place, boost::asio::any_io_executor executor, int fd,
                                  std::function<void()> close, bool counts_from_accept);
    template <class Socket>
    std::unique_ptr<Ticket> enter(const SharedPlace& place, boost::asio::any_io_executor executor, Socket* socket,
                                  bool counts_from_accept) {
        return enter(
            place, std::move(executor), socket->native_handle(),
            [socket] {
                boost::system::error_code ignored;
                socket->close(ignored);
            },
            counts_from_accept);
    }
    // Counts one `event`; when a warning of it is due (at most one a minute of each), how many
    // there were since the last one, this one included.
    std::optional<std::uint64_t> warning_due(Event event);
    std::size_t held(const std::string& caller) const;
    std::size_t held() const;
    std::size_t contenders() const;
    std::size_t waiting() const;

private:
    struct Later;
    Admission admit_locked(const std::string& caller, bool shown, int fd, bool plain, Later& later);
    void look_locked(Waiter& waiter, Look& out, Later& later);
    // Under the mutex: waiters whose peer went give their turns up.
    void drop_departed(Later& later);
    void release(Place& place);
    // Under the mutex: the contender of least progress of `chosen`, or the end when it is empty.
    std::list<Entry>::iterator least_progress(const std::vector<std::list<Entry>::iterator>& chosen);
    // Under the mutex, the gateway full: of the contenders `eligible` accepts, the one whose place a
    // newcomer of `mine` takes, its prefix or caller holding at least `margin` more than the
    // newcomer's; or the end. `level` is where the count decided.
    template <class Eligible>
    std::list<Entry>::iterator displaced_by(const Caller& mine, std::size_t& level, std::size_t margin,
                                            const Eligible& eligible);
    // Under the mutex, every waiting room full: the caller whose turn a newcomer of `mine` takes,
    // or null; `level` as above.
    Caller* yielding_turn(const Caller& mine, std::size_t& level);
    // Under the mutex: `it` is no longer a contender and its place no longer its own; its
    // connection is closed on its own executor.
    void evict(std::list<Entry>::iterator it);
    // What is done once the mutex is let go: waiters woken, references dropped (a waiter's last
    // one takes the place it holds with it).
    struct Later {
        std::vector<AbortToken> wake;
        std::vector<std::shared_ptr<Waiter>> keep;
        void run() {
            for (auto& t : wake) t->fire();
        }
    };
    // Under the mutex: places free for waiting newcomers go to them.
    void hand_out(Later& later);
    // Under the mutex: `waiter` leaves the queue; the first ready waiter of its caller, when that
    // changes, is woken.
    void unqueue(Waiter& waiter, Later& later);
    // Under the mutex: the first of `caller`'s waiters to have shown its first bytes.
    Waiter* first_ready(Caller& caller);
    // Under the mutex: a stage of a contender of `caller` began, so the first of its waiters to
    // have shown its first bytes may have a contender to wait for now.
    void stage_began(const std::string& caller, Later& later);
    // Under the mutex: `caller` holds one place fewer. Just below its share, the first of its
    // waiters to have shown its first bytes may take the place of another caller's contender that
    // overstayed, which it may not at its share: it is woken to look.
    void below_share(Caller& caller, Later& later);
    // Under the mutex: the caller's entry, made with its prefixes' when it is new.
    Caller& caller_of(const std::string& caller);
    // Under the mutex: places held and turns waited for, by the caller and its prefixes.
    void count_held(Caller& caller, bool up);
    void count_waiting(Caller& caller, bool up);
    static std::size_t held_at(const Caller& caller, std::size_t level);
    static std::size_t waiting_at(const Caller& caller, std::size_t level);
    // Whether the two share their prefixes wider than `level`.
    static bool same_above(const Caller& a, const Caller& b, std::size_t level);
    // The name of the caller's prefix at `level`, empty when that is the caller itself.
    static std::string prefix_at(const std::string& key, const Caller& caller, std::size_t level);
    void forget_if_idle(const std::string& caller);
    Rules rules_;
    mutable std::mutex mutex_;
    std::size_t total_ = 0;
    std::size_t waiting_ = 0;
    std::map<std::string, Caller> callers_;
    std::array<Groups, PREFIXES> groups_;
    // Where the ends of waiting connections' peers show, and nothing else: a look costs one call,
    // whatever the number of waiters, and finds only those that went.
    int departures_ = -1;
    std::list<Entry> entries_;
    struct Warning {
        std::optional<Clock::time_point> last;
        std::uint64_t since = 0;
    };
    std::array<Warning, static_cast<std::size_t>(Event::Count)> warnings_;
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
    // Counts one refusal; when a warning is due (at most one a minute), how many there were since
    // the last one, this one included.
    std::optional<std::uint64_t> refusal_warning_due(Instant now);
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
    std::uint64_t refusals_since_ = 0;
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
    // The HTTP connections' places and who waits for them.
    Places::Rules places;
    // The longest a newcomer waits for a place.
    std::chrono::milliseconds place_wait{5000};
    // TLS handshakes one caller may begin: a device pairs and connects with two.
    double handshakes_per_second = 64;
    double handshake_burst = 128;
};

// The threads every store call runs on. A call holds the coroutine waiting for it, which holds
// the gateway, which holds the pool: `end` stops the pool, waits for the calls under way, and
// drops those not yet begun, so that none outlives the loops it would resume on.
class BlockingPool : public boost::asio::thread_pool {
public:
    using thread_pool::thread_pool;
    void end() {
        stop();
        join();
        shutdown();
    }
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
    // Under `warning_mutex`: the last warning that the store could not be read for want of the
    // daemon's own resources.
    std::optional<std::chrono::steady_clock::time_point> last_store_warning;
    std::atomic<bool> closed{false};
    // Made by `bind` from `limits`.
    std::shared_ptr<Places> places;
    std::shared_ptr<HandshakeBudget> handshakes;
    // One for each socket the gateway accepts, held until it closes, the extension's link it may
    // become included: so many below the process's limit on descriptors that the rest of the
    // daemon (the authorization store, the log, the command line's connections) always has its
    // own.
    std::shared_ptr<Permits> descriptors;
    // Where TLS connections read their hello and shake hands: threads apart from the daemon's
    // own loop, so that what an unauthenticated peer makes the gateway compute never delays the
    // links and timers that loop carries.
    boost::asio::any_io_executor connections;
    // The blocking pool: every store call runs here, never on the I/O threads.
    std::shared_ptr<BlockingPool> blocking;
    GatewayLimits limits;
};

// Runs a blocking call on the pool and resumes the caller on its own executor with its result, or
// with what it threw, rethrown there: an exception must neither end the pool's thread (and with
// it the daemon) nor leave the caller waiting for an answer that never comes. GCC 12 destroys
// non-trivial temporaries of a co_await expression twice, so callers pass a named local, which
// is copied; the pool outlives the call.
template <class T, class F>
boost::asio::awaitable<T> on_blocking_pool(boost::asio::thread_pool& pool, F fn) {
    auto outcome = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                        void(std::exception_ptr, std::optional<T>)>(
        [&pool](auto handler, const F& source) {
            F call = source;
            auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
            boost::asio::post(pool, [call = std::move(call), handler = std::move(handler), work = std::move(work)]() mutable {
                std::exception_ptr thrown;
                std::optional<T> result;
                try {
                    result.emplace(call());
                } catch (...) {
                    thrown = std::current_exception();
                }
                auto ex = work.get_executor();
                boost::asio::dispatch(ex, [handler = std::move(handler), thrown = std::move(thrown),
                                           result = std::move(result)]() mutable {
                    std::move(handler)(std::move(thrown), std::move(result));
                });
            });
        },
        boost::asio::use_awaitable, fn);
    co_return std::move(*outcome);
}

}  // namespace tolva::daemon::remote
