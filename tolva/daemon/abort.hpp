#pragma once
// Cancellation tokens by text key: a request that makes the daemon wait registers under its
// own request id; a "cancel" request fires the token by that id; the guard unregisters it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tolva::daemon {

struct AbortInner;
using AbortToken = std::shared_ptr<AbortInner>;
AbortToken any_fired(std::initializer_list<AbortToken> tokens);

struct AbortInner {
    AbortInner() = default;
    AbortInner(const AbortInner&) = delete;
    AbortInner& operator=(const AbortInner&) = delete;
    ~AbortInner();

    std::atomic<bool> cancelled{false};
    // Fires once; wakes every current waiter.
    void fire();
    // Calls `wake` once the token has fired (at once if it already has). Returns the waiter's
    // number for `forget`, or 0 when `wake` has already run.
    std::uint64_t on_fire(std::function<void()> wake);
    // Withdraws a waiter that has not run yet. A wait that ends another way must withdraw its
    // waiter: a long-lived token (the daemon's shutdown) would otherwise keep one per wait.
    void forget(std::uint64_t waiter);
    std::size_t waiter_count();

private:
    friend AbortToken any_fired(std::initializer_list<std::shared_ptr<AbortInner>> tokens);
    std::mutex mutex_;
    // By number, ascending: numbers are handed out in order.
    std::vector<std::pair<std::uint64_t, std::function<void()>>> waiters_;
    std::uint64_t next_waiter_ = 1;
    // What this token waits on, when it stands for several: withdrawn when it goes.
    std::vector<std::pair<std::weak_ptr<AbortInner>, std::uint64_t>> sources_;
};

class AbortRegistry;

class AbortGuard {
public:
    AbortGuard(std::string key, std::shared_ptr<AbortRegistry> registry, AbortToken token)
        : key_(std::move(key)), registry_(std::move(registry)), token_(std::move(token)) {}
    AbortGuard(AbortGuard&&) noexcept = default;
    AbortGuard& operator=(AbortGuard&&) = delete;
    AbortGuard(const AbortGuard&) = delete;
    ~AbortGuard();

    const AbortToken& token() const { return token_; }
    bool fired() const { return token_->cancelled.load(); }

private:
    std::string key_;
    std::shared_ptr<AbortRegistry> registry_;
    AbortToken token_;
};

class AbortRegistry : public std::enable_shared_from_this<AbortRegistry> {
public:
    // Fails with the debug text DuplicateRpcId("key") while the key is registered.
    std::expected<AbortGuard, std::string> register_key(const std::string& key);
    // True when a token was registered under the key; it has fired now.
    bool cancel(const std::string& key);
    std::size_t len();

private:
    friend class AbortGuard;
    void unregister(const std::string& key, const AbortToken& token);
    std::mutex mutex_;
    std::unordered_map<std::string, AbortToken> tokens_;
};

// Completes once the token has fired.
boost::asio::awaitable<void> abort_cancelled(AbortToken token);

// Waits until the token fires or the deadline passes, whichever comes first; true when the
// token fired. The deadline is one entry behind the runtime's shared deadline timer: no
// coroutine per branch as a race of two waits would spawn, and no timer of its own to cancel
// when the token fires first. A cancelled wait ends it early, as a passed deadline.
boost::asio::awaitable<bool> fired_before(AbortToken token, std::chrono::steady_clock::time_point deadline);

// A new strand on the event loop under `executor` (itself a loop, or a strand of one), held
// by its own type: waking a coroutine on it then makes no type-erased copies of the executor,
// each of which is a heap allocation.
boost::asio::any_io_executor new_strand(const boost::asio::any_io_executor& executor);

// A token that fires once any of `tokens` has. One wait on it stands for a race of waits on
// each, which would spawn a coroutine per branch on every call.
AbortToken any_fired(std::initializer_list<AbortToken> tokens);

}  // namespace tolva::daemon
