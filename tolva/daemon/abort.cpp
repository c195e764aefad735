#include "tolva/daemon/abort.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <map>
#include <optional>

namespace tolva::daemon {

namespace asio = boost::asio;

void AbortInner::fire() {
    std::vector<std::function<void()>> wake;
    {
        std::lock_guard lock(mutex);
        cancelled.store(true);
        wake.swap(waiters);
    }
    for (auto& w : wake) w();
}

void AbortInner::on_fire(std::function<void()> wake) {
    {
        std::lock_guard lock(mutex);
        // Checked under the lock that fire() takes, so a cancel in between is never missed.
        if (!cancelled.load()) {
            waiters.push_back(std::move(wake));
            return;
        }
    }
    wake();
}

AbortGuard::~AbortGuard() {
    if (registry_) registry_->unregister(key_, token_);
}

std::expected<AbortGuard, std::string> AbortRegistry::register_key(const std::string& key) {
    auto token = std::make_shared<AbortInner>();
    {
        std::lock_guard lock(mutex_);
        if (tokens_.contains(key)) return std::unexpected(fmt::format("DuplicateRpcId(\"{}\")", key));
        tokens_.emplace(key, token);
    }
    return AbortGuard(key, shared_from_this(), std::move(token));
}

bool AbortRegistry::cancel(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = tokens_.find(key);
    if (it == tokens_.end()) return false;
    it->second->fire();
    return true;
}

std::size_t AbortRegistry::len() {
    std::lock_guard lock(mutex_);
    return tokens_.size();
}

void AbortRegistry::unregister(const std::string& key, const AbortToken& token) {
    std::lock_guard lock(mutex_);
    auto it = tokens_.find(key);
    if (it != tokens_.end() && it->second == token) tokens_.erase(it);
}

namespace {

// One pending wait on a token. The firing thread hands the waiter's completion straight to its
// executor (one hand-over); a cancellation of the wait completes it the same way.
struct WaitOpBase {
    virtual ~WaitOpBase() = default;
    // Drops the waiter without completing it (the runtime is shutting down).
    virtual void abandon() = 0;
};

// Owns the waits still pending when the runtime shuts down, so their waiters go with the
// runtime rather than with whatever token outlives it.
class PendingWaits : public asio::execution_context::service {
public:
    using key_type = PendingWaits;
    static inline asio::execution_context::id id;
    explicit PendingWaits(asio::execution_context& context) : service(context) {}

    bool add(const std::shared_ptr<WaitOpBase>& op) {
        std::lock_guard lock(mutex_);
        if (down_) return false;
        ops_.emplace(op.get(), op);
        return true;
    }
    void remove(WaitOpBase* op) {
        std::lock_guard lock(mutex_);
        ops_.erase(op);
    }

private:
    void shutdown() override {
        std::map<WaitOpBase*, std::shared_ptr<WaitOpBase>> ops;
        {
            std::lock_guard lock(mutex_);
            down_ = true;
            ops.swap(ops_);
        }
        for (auto& [raw, op] : ops) op->abandon();
    }
    std::mutex mutex_;
    bool down_ = false;
    std::map<WaitOpBase*, std::shared_ptr<WaitOpBase>> ops_;
};

template <class Handler>
struct WaitOp : WaitOpBase, std::enable_shared_from_this<WaitOp<Handler>> {
    using Executor = asio::associated_executor_t<Handler, asio::any_io_executor>;
    WaitOp(Handler h, PendingWaits& w, Executor ex) : handler(std::move(h)), waits(&w), executor(std::move(ex)) {}

    std::optional<Handler> take() {
        std::lock_guard lock(mutex);
        std::optional<Handler> h;
        if (handler) {
            h.emplace(std::move(*handler));
            handler.reset();
        }
        return h;
    }
    void complete(boost::system::error_code ec) {
        auto h = take();
        if (!h) return;
        waits->remove(this);
        // Queued as a continuation of the firing thread's work: that thread runs it as soon as
        // its own handler returns, instead of waking an idle thread to take it over (a futex
        // wake and a cold cache for every hand-over on the tool path). Threads that are awake
        // still take queued work, so independent connections keep running in parallel.
        asio::prefer(asio::require(executor, asio::execution::blocking.never), asio::execution::relationship.continuation)
            .execute([handler = std::move(*h), ec]() mutable { std::move(handler)(ec); });
    }
    void abandon() override { auto h = take(); }

    std::mutex mutex;
    std::optional<Handler> handler;
    PendingWaits* waits;
    Executor executor;
};

struct InitiateWait {
    template <class Handler>
    void operator()(Handler handler, AbortToken token, asio::any_io_executor fallback) const {
        auto& waits = asio::use_service<PendingWaits>(asio::query(fallback, asio::execution::context));
        auto executor = asio::get_associated_executor(handler, fallback);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto op = std::make_shared<WaitOp<Handler>>(std::move(handler), waits, std::move(executor));
        if (!waits.add(op)) return;
        if (slot.is_connected()) {
            std::weak_ptr<WaitOp<Handler>> weak = op;
            slot.assign([weak](asio::cancellation_type) {
                if (auto o = weak.lock()) o->complete(asio::error::operation_aborted);
            });
        }
        std::weak_ptr<WaitOp<Handler>> weak = op;
        token->on_fire([weak] {
            if (auto o = weak.lock()) o->complete({});
        });
    }
};

}  // namespace

asio::awaitable<bool> fired_before(AbortToken token, std::chrono::steady_clock::time_point deadline) {
    if (token->cancelled.load()) co_return true;
    auto executor = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(executor, deadline);
    // The timer belongs to this coroutine's executor: the firing thread hands the cancel to it
    // rather than touching the timer itself.
    token->on_fire([weak = std::weak_ptr<asio::steady_timer>(timer), executor] {
        asio::prefer(asio::require(executor, asio::execution::blocking.never), asio::execution::relationship.continuation)
            .execute([weak] {
                if (auto t = weak.lock()) t->cancel();
            });
    });
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    co_return token->cancelled.load();
}

AbortToken any_fired(std::initializer_list<AbortToken> tokens) {
    auto any = std::make_shared<AbortInner>();
    // Held weakly: a long-lived token keeps no finished wait alive.
    for (const auto& t : tokens)
        t->on_fire([weak = std::weak_ptr<AbortInner>(any)] {
            if (auto a = weak.lock()) a->fire();
        });
    return any;
}

asio::awaitable<void> abort_cancelled(AbortToken token) {
    if (token->cancelled.load()) co_return;
    auto executor = co_await asio::this_coro::executor;
    // Ends when the token fires, or when the other branch of a race wins and cancels the wait.
    auto completion = asio::as_tuple(asio::use_awaitable);
    co_await asio::async_initiate<decltype(completion), void(boost::system::error_code)>(InitiateWait{}, completion, token,
                                                                                          executor);
}

}  // namespace tolva::daemon
