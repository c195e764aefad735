#pragma once
// A one-permit asynchronous lock: holders keep it across their waits; others either try it
// without waiting or queue for it without blocking a thread.
//
// The lock's state lives in a shared core: a guard keeps the core it was granted alive, so a
// grant that reaches a waiter after everyone else dropped the lock object can still be given
// back. A queued waiter whose operation is cancelled (terminal cancellation on its slot) leaves
// the queue and completes with `operation_aborted`, so an abandoned wait never takes the permit.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace desktop::automation {

class AsyncLock {
    struct Core;
    // Resumes one waiter: with the core when it was granted the permit, with `operation_aborted`
    // and no core when its cancellation took it out of the queue.
    using Resume = std::move_only_function<void(boost::system::error_code, std::shared_ptr<Core>)>;

    struct Core {
        std::mutex mutex;
        bool held = false;
        std::uint64_t next_id = 0;
        std::deque<std::pair<std::uint64_t, Resume>> waiters;

        static void unlock(std::shared_ptr<Core> self) {
            std::unique_lock g(self->mutex);
            if (self->waiters.empty()) {
                self->held = false;
                return;
            }
            auto next = std::move(self->waiters.front().second);
            self->waiters.pop_front();
            g.unlock();
            next({}, std::move(self));  // the permit passes straight to the next waiter
        }
        void cancel(std::uint64_t id) {
            std::unique_lock g(mutex);
            for (auto it = waiters.begin(); it != waiters.end(); ++it) {
                if (it->first != id) continue;
                auto resume = std::move(it->second);
                waiters.erase(it);
                g.unlock();
                resume(boost::asio::error::operation_aborted, nullptr);
                return;
            }
        }
    };

public:
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& o) noexcept : core_(std::move(o.core_)) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                release();
                core_ = std::move(o.core_);
            }
            return *this;
        }
        ~Guard() { release(); }
        void release() {
            if (auto core = std::exchange(core_, nullptr)) Core::unlock(std::move(core));
        }
        bool held() const { return core_ != nullptr; }

    private:
        friend class AsyncLock;
        explicit Guard(std::shared_ptr<Core> core) : core_(std::move(core)) {}
        std::shared_ptr<Core> core_;
    };

    std::optional<Guard> try_lock() {
        std::lock_guard g(core_->mutex);
        if (core_->held) return std::nullopt;
        core_->held = true;
        return Guard(core_);
    }

    // Throws `operation_aborted` (as a system error) when the wait was cancelled while queued.
    // A queued waiter holds no reference to the lock: dropping the lock drops its queue.
    boost::asio::awaitable<Guard> lock() { return acquire(core_); }

    bool locked() {
        std::lock_guard g(core_->mutex);
        return core_->held;
    }
    // Waiters still queued.
    std::size_t queued() {
        std::lock_guard g(core_->mutex);
        return core_->waiters.size();
    }

private:
    // The core is taken when the wait is made, not when it first runs. The initiation reaches
    // it through a plain pointer: GCC 12 destroys what a co_await's initiation holds twice, so
    // it may hold nothing with a destructor.
    static boost::asio::awaitable<Guard> acquire(std::weak_ptr<Core> weak) {
        auto core = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>,
                                                         void(boost::system::error_code, std::shared_ptr<Core>)>(
            [w = &weak](auto handler) {
                std::weak_ptr<Core> weak = *w;
                auto slot = boost::asio::get_associated_cancellation_slot(handler);
                // Completion always goes through the waiter's own executor; the slot is let go
                // there, where the canceller runs too.
                Resume resume = [h = std::move(handler), slot](boost::system::error_code ec, std::shared_ptr<Core> granted) mutable {
                    auto ex = boost::asio::get_associated_executor(h);
                    boost::asio::post(ex, [h = std::move(h), slot, ec, granted = std::move(granted)]() mutable {
                        if (slot.is_connected()) slot.clear();
                        std::move(h)(ec, std::move(granted));
                    });
                };
                auto c = weak.lock();
                if (!c) return resume(boost::asio::error::operation_aborted, nullptr);
                std::unique_lock g(c->mutex);
                if (!c->held) {
                    c->held = true;
                    g.unlock();
                    resume({}, std::move(c));
                    return;
                }
                const auto id = ++c->next_id;
                // Installed before the waiter can be granted, so its completion (which lets the
                // slot go) always comes after.
                if (slot.is_connected()) {
                    slot.assign([weak, id](boost::asio::cancellation_type type) {
                        if (!(type & boost::asio::cancellation_type::terminal)) return;
                        if (auto live = weak.lock()) live->cancel(id);
                    });
                }
                c->waiters.emplace_back(id, std::move(resume));
            },
            boost::asio::use_awaitable);
        co_return Guard(std::move(core));
    }

    std::shared_ptr<Core> core_ = std::make_shared<Core>();
};

}  // namespace desktop::automation
