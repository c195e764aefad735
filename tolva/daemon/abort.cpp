#include "tolva/daemon/abort.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

namespace tolva::daemon {

namespace asio = boost::asio;

AbortInner::~AbortInner() {
    for (auto& [source, waiter] : sources_)
        if (auto s = source.lock()) s->forget(waiter);
}

void AbortInner::fire() {
    std::vector<std::pair<std::uint64_t, std::function<void()>>> wake;
    {
        std::lock_guard lock(mutex_);
        cancelled.store(true);
        wake.swap(waiters_);
    }
    for (auto& [_, w] : wake) w();
}

std::uint64_t AbortInner::on_fire(std::function<void()> wake) {
    {
        std::lock_guard lock(mutex_);
        // Checked under the lock that fire() takes, so a cancel in between is never missed.
        if (!cancelled.load()) {
            auto id = next_waiter_++;
            waiters_.emplace_back(id, std::move(wake));
            return id;
        }
    }
    wake();
    return 0;
}

void AbortInner::forget(std::uint64_t waiter) {
    if (waiter == 0) return;
    std::function<void()> gone;
    {
        std::lock_guard lock(mutex_);
        auto it = std::lower_bound(waiters_.begin(), waiters_.end(), waiter,
                                   [](const auto& entry, std::uint64_t id) { return entry.first < id; });
        if (it == waiters_.end() || it->first != waiter) return;
        gone = std::move(it->second);
        waiters_.erase(it);
    }
    // Destroyed outside the lock: what the waiter holds may take other tokens' locks as it goes.
}

std::size_t AbortInner::waiter_count() {
    std::lock_guard lock(mutex_);
    return waiters_.size();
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
    // The waiter this wait left on its token, withdrawn once the wait is over any other way
    // than the token firing (which drops every waiter itself).
    void registered(const AbortToken& t, std::uint64_t id) {
        bool over;
        {
            std::lock_guard lock(mutex);
            over = !handler;
            if (!over) {
                token = t;
                waiter = id;
            }
        }
        if (over) t->forget(id);
    }
    void withdraw() {
        std::weak_ptr<AbortInner> t;
        std::uint64_t id = 0;
        {
            std::lock_guard lock(mutex);
            t = std::exchange(token, {});
            id = std::exchange(waiter, 0);
        }
        if (auto held = t.lock()) held->forget(id);
    }
    void complete(boost::system::error_code ec) {
        auto h = take();
        if (!h) return;
        withdraw();
        waits->remove(this);
        // Queued as a continuation of the firing thread's work: that thread runs it as soon as
        // its own handler returns, instead of waking an idle thread to take it over (a futex
        // wake and a cold cache for every hand-over on the tool path). Threads that are awake
        // still take queued work, so independent connections keep running in parallel.
        auto run = [handler = std::move(*h), ec]() mutable { std::move(handler)(ec); };
        // A coroutine's strand, asked for by its own type: through the type-erased executor each
        // property makes a new erased copy on the heap.
        if constexpr (std::is_same_v<Executor, asio::any_io_executor>) {
            using IoStrand = asio::strand<asio::io_context::executor_type>;
            if (auto* strand = executor.template target<IoStrand>()) {
                continue_on(*strand, std::move(run));
                return;
            }
        }
        continue_on(executor, std::move(run));
    }
    template <class Ex, class Fn>
    static void continue_on(const Ex& ex, Fn&& fn) {
        asio::prefer(asio::require(ex, asio::execution::blocking.never), asio::execution::relationship.continuation)
            .execute(std::forward<Fn>(fn));
    }
    void abandon() override {
        auto h = take();
        withdraw();
    }

    std::mutex mutex;
    std::optional<Handler> handler;
    PendingWaits* waits;
    Executor executor;
    std::weak_ptr<AbortInner> token;
    std::uint64_t waiter = 0;
};

// The event loop's own executor under a coroutine's strand (or the loop itself); nothing for
// any other kind.
std::optional<asio::io_context::executor_type> runtime_of(const asio::any_io_executor& executor) {
    using IoExecutor = asio::io_context::executor_type;
    if (auto* s = executor.target<asio::strand<IoExecutor>>()) return s->get_inner_executor();
    // The inner executor comes back by value: what `target` points into must outlive the read.
    if (auto* s = executor.target<asio::strand<asio::any_io_executor>>()) {
        auto inner = s->get_inner_executor();
        if (auto* io = inner.target<IoExecutor>()) return *io;
    }
    if (auto* io = executor.target<IoExecutor>()) return *io;
    return std::nullopt;
}

struct InitiateWait {
    template <class Handler>
    void operator()(Handler handler, AbortToken token, asio::any_io_executor fallback) const {
        auto& waits = asio::use_service<PendingWaits>(asio::query(fallback, asio::execution::context));
        auto executor = asio::get_associated_executor(handler, fallback);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto op = std::make_shared<WaitOp<Handler>>(std::move(handler), waits, std::move(executor));
        if (!waits.add(op)) return;
        std::weak_ptr<WaitOp<Handler>> weak = op;
        // The slot before the waiter: whoever sees the waiter on the token (the other branch
        // of a race, on any thread) finds the slot there to cancel, and once the token can fire
        // the handler may already have run, taking its slot with it.
        if (slot.is_connected())
            slot.assign([weak](asio::cancellation_type) {
                if (auto o = weak.lock()) o->complete(asio::error::operation_aborted);
            });
        auto id = token->on_fire([weak] {
            if (auto o = weak.lock()) o->complete({});
        });
        if (id != 0) op->registered(token, id);
    }
};

// The deadlines of every pending `fired_before` of one runtime, behind one timer. A wait of
// its own per call would be cancelled on nearly every call (the answer comes first), and a
// cancelled wait's completion is handed to another thread; here an answered call only
// removes its entry, and the timer is moved only for a deadline earlier than all others.
class Deadlines : public asio::execution_context::service {
public:
    using key_type = Deadlines;
    static inline asio::execution_context::id id;
    using Key = std::pair<std::chrono::steady_clock::time_point, std::uint64_t>;

    explicit Deadlines(asio::execution_context& context) : service(context) {}

    // `passed` fires once the deadline has passed (unless the entry is removed before).
    Key add(const asio::io_context::executor_type& runtime, std::chrono::steady_clock::time_point when,
            const AbortToken& passed) {
        Key key;
        std::optional<asio::strand<asio::io_context::executor_type>> rearm;
        {
            std::lock_guard lock(mutex_);
            key = Key{when, next_++};
            if (down_) return key;
            entries_.emplace(key, passed);
            if (!strand_) strand_.emplace(asio::make_strand(runtime));
            if (!armed_ || when < armed_at_) {
                armed_ = true;
                armed_at_ = when;
                rearm = *strand_;
            }
        }
        if (rearm) asio::post(*rearm, [this] { arm(); });
        return key;
    }

    void remove(const Key& key) {
        std::lock_guard lock(mutex_);
        entries_.erase(key);
    }

private:
    // On the strand: the timer waits for the earliest entry.
    void arm() {
        std::chrono::steady_clock::time_point next;
        {
            std::lock_guard lock(mutex_);
            if (down_) return;
            if (entries_.empty()) {
                armed_ = false;
                return;
            }
            next = entries_.begin()->first.first;
            armed_ = true;
            armed_at_ = next;
        }
        if (!timer_) timer_.emplace(*strand_);
        timer_->expires_at(next);
        timer_->async_wait([this](boost::system::error_code ec) {
            if (ec != asio::error::operation_aborted) expire();
        });
    }

    void expire() {
        std::vector<AbortToken> due;
        {
            std::lock_guard lock(mutex_);
            if (down_) return;
            auto now = std::chrono::steady_clock::now();
            while (!entries_.empty() && entries_.begin()->first.first <= now) {
                if (auto t = entries_.begin()->second.lock()) due.push_back(std::move(t));
                entries_.erase(entries_.begin());
            }
            armed_ = false;
        }
        for (auto& t : due) t->fire();
        arm();
    }

    // The strand goes here with the timer. Services are destroyed newest first, and the strand
    // service is the newer one when the first `add` made the runtime's first strand: a strand
    // kept until this service is destroyed would then reach into the freed strand service.
    void shutdown() override {
        std::optional<asio::steady_timer> timer;
        std::optional<asio::strand<asio::io_context::executor_type>> strand;
        {
            std::lock_guard lock(mutex_);
            down_ = true;
            entries_.clear();
            timer.swap(timer_);
            strand.swap(strand_);
        }
    }

    std::mutex mutex_;
    bool down_ = false;
    bool armed_ = false;
    std::chrono::steady_clock::time_point armed_at_{};
    std::uint64_t next_ = 0;
    std::map<Key, std::weak_ptr<AbortInner>> entries_;
    std::optional<asio::strand<asio::io_context::executor_type>> strand_;
    std::optional<asio::steady_timer> timer_;
};

}  // namespace

asio::awaitable<bool> fired_before(AbortToken token, std::chrono::steady_clock::time_point deadline) {
    if (token->cancelled.load()) co_return true;
    if (deadline == std::chrono::steady_clock::time_point::max()) {
        co_await abort_cancelled(token);
        co_return token->cancelled.load();
    }
    auto executor = co_await asio::this_coro::executor;
    auto runtime = runtime_of(executor);
    if (!runtime) {
        auto timer = std::make_shared<asio::steady_timer>(executor, deadline);
        auto waiter = token->on_fire([weak = std::weak_ptr<asio::steady_timer>(timer), executor] {
            asio::post(executor, [weak] {
                if (auto t = weak.lock()) t->cancel();
            });
        });
        co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
        token->forget(waiter);
        co_return token->cancelled.load();
    }
    auto& deadlines = asio::use_service<Deadlines>(asio::query(executor, asio::execution::context));
    auto passed = std::make_shared<AbortInner>();
    auto key = deadlines.add(*runtime, deadline, passed);
    auto either = any_fired({token, passed});
    co_await abort_cancelled(std::move(either));
    deadlines.remove(key);
    co_return token->cancelled.load();
}

asio::any_io_executor new_strand(const asio::any_io_executor& executor) {
    if (auto io = runtime_of(executor)) return asio::make_strand(*io);
    return asio::make_strand(executor);
}

AbortToken any_fired(std::initializer_list<AbortToken> tokens) {
    auto any = std::make_shared<AbortInner>();
    // Held weakly, and withdrawn when `any` goes: a long-lived token keeps nothing of a
    // finished wait.
    for (const auto& t : tokens) {
        auto id = t->on_fire([weak = std::weak_ptr<AbortInner>(any)] {
            if (auto a = weak.lock()) a->fire();
        });
        if (id != 0) any->sources_.emplace_back(t, id);
    }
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
