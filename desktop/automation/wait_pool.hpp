#pragma once
// Threads for work that blocks on the maker's service for a long time (the task record's
// polling, the activity stream, result lookups, workspace uploads). It has a thread for every
// such wait in flight, up to a cap far above what the runners can have at once, so one slow
// upload never delays another wait, and none of them delays the short file work of the
// blocking pool. Threads are kept once made: their number is the peak of concurrent waits.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace desktop::automation {

class WaitPool {
public:
    explicit WaitPool(std::size_t max_threads = 128) : max_threads_(max_threads) {}
    WaitPool(const WaitPool&) = delete;
    ~WaitPool() { join(); }

    void post(std::move_only_function<void()> job) {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        if (idle_ >= jobs_.size() || threads_.size() >= max_threads_ || stopping_) {
            ready_.notify_one();
            return;
        }
        threads_.emplace_back([this] { work(); });
    }

    // Drops what has not started and waits for what runs (every wait here has a time limit or
    // a stop check of its own).
    void join() {
        std::deque<std::move_only_function<void()>> dropped;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            dropped.swap(jobs_);
        }
        ready_.notify_all();
        for (auto& t : threads_)
            if (t.joinable()) t.join();
        threads_.clear();
    }

    std::size_t threads() {
        std::lock_guard lock(mutex_);
        return threads_.size();
    }

private:
    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            ready_.wait(lock, [this] { return !jobs_.empty() || stopping_; });
            --idle_;
            if (jobs_.empty()) return;
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::move_only_function<void()>> jobs_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    std::size_t max_threads_;
    bool stopping_ = false;
};

namespace detail {

// Holds only plain pointers: GCC 12 destroys what a co_await's initiation holds twice. The job
// is owned through `job` from `offload` until the initiation takes it.
template <class T, class F>
struct OffloadInit {
    WaitPool* pool;
    F* job;
    template <class Handler>
    void operator()(Handler handler) const {
        pool->post([h = std::move(handler), f = std::unique_ptr<F>(job)]() mutable {
            std::exception_ptr error;
            if constexpr (std::is_void_v<T>) {
                try {
                    (*f)();
                } catch (...) {
                    error = std::current_exception();
                }
                f.reset();
                auto ex = boost::asio::get_associated_executor(h);
                boost::asio::post(ex, [h = std::move(h), error]() mutable { std::move(h)(error); });
            } else {
                T value{};
                try {
                    value = (*f)();
                } catch (...) {
                    error = std::current_exception();
                }
                f.reset();
                auto ex = boost::asio::get_associated_executor(h);
                boost::asio::post(ex, [h = std::move(h), error, value = std::move(value)]() mutable { std::move(h)(error, std::move(value)); });
            }
        });
    }
};

}  // namespace detail

// Runs `f` on the pool and resumes the awaiting coroutine on its own executor with the result
// (or f's exception). The returned wait must be awaited: the job starts only then.
template <class F>
auto offload(WaitPool& pool, F f) {
    using T = std::invoke_result_t<F&>;
    auto* job = new F(std::move(f));
    if constexpr (std::is_void_v<T>) {
        return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(std::exception_ptr)>(
            detail::OffloadInit<T, F>{&pool, job}, boost::asio::use_awaitable);
    } else {
        static_assert(std::is_default_constructible_v<T>, "the result stands in when the job throws");
        return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(std::exception_ptr, T)>(
            detail::OffloadInit<T, F>{&pool, job}, boost::asio::use_awaitable);
    }
}

}  // namespace desktop::automation
