#pragma once
// A one-permit asynchronous lock: holders keep it across their waits; others either try it
// without waiting or queue for it without blocking a thread.
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace desktop::automation {

class AsyncLock {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncLock* lock) : lock_(lock) {}
        Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                release();
                lock_ = std::exchange(o.lock_, nullptr);
            }
            return *this;
        }
        ~Guard() { release(); }
        void release() {
            if (lock_) std::exchange(lock_, nullptr)->unlock();
        }
        bool held() const { return lock_ != nullptr; }

    private:
        AsyncLock* lock_ = nullptr;
    };

    std::optional<Guard> try_lock() {
        std::lock_guard g(mutex_);
        if (held_) return std::nullopt;
        held_ = true;
        return Guard(this);
    }

    boost::asio::awaitable<Guard> lock() {
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(
            [this](auto handler) {
                std::unique_lock g(mutex_);
                auto resume = [h = std::move(handler)]() mutable {
                    auto ex = boost::asio::get_associated_executor(h);
                    boost::asio::post(ex, std::move(h));
                };
                if (!held_) {
                    held_ = true;
                    g.unlock();
                    resume();
                    return;
                }
                waiters_.emplace_back(std::move(resume));
            },
            boost::asio::use_awaitable);
        co_return Guard(this);
    }

    bool locked() {
        std::lock_guard g(mutex_);
        return held_;
    }

private:
    void unlock() {
        std::unique_lock g(mutex_);
        if (waiters_.empty()) {
            held_ = false;
            return;
        }
        auto next = std::move(waiters_.front());
        waiters_.pop_front();
        g.unlock();
        next();  // the permit passes straight to the next waiter
    }

    std::mutex mutex_;
    bool held_ = false;
    std::deque<std::move_only_function<void()>> waiters_;
};

}  // namespace desktop::automation
