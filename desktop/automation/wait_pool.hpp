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
#include <stdexcept>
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

// What a job is told instead of running when the pool cannot run it.
struct WaitRefused : std::runtime_error {
    WaitRefused() : std::runtime_error("the wait could not be started") {}
};

class WaitPool {
public:
    // Runs once, always: with true on a thread of the pool, or with false where the pool refuses
    // it (after `join`, or with no thread of its own and none that can be started), so whoever
    // waits for a job is answered either way.
    using Job = std::move_only_function<void(bool run)>;
    using ThreadStart = std::function<std::thread(std::function<void()>)>;

    // `start` makes the pool's threads; tests make it fail.
    explicit WaitPool(std::size_t max_threads = 128, ThreadStart start = {})
        : max_threads_(max_threads), start_(start ? std::move(start) : [](std::function<void()> body) { return std::thread(std::move(body)); }) {}
    WaitPool(const WaitPool&) = delete;
    ~WaitPool() { join(); }

    // Never throws: a job that cannot be queued, or that no thread will ever take, is refused
    // here and now, on the caller's thread.
    void post(Job job) {
        std::unique_lock lock(mutex_);
        if (stopping_) {
            lock.unlock();
            job(false);
            return;
        }
        try {
            jobs_.push_back(std::move(job));
        } catch (...) {
            lock.unlock();
            job(false);
            return;
        }
        if (idle_ >= jobs_.size() || threads_.size() >= max_threads_) {
            ready_.notify_one();
            return;
        }
        try {
            threads_.reserve(threads_.size() + 1);
            threads_.push_back(start_([this] { work(); }));
        } catch (...) {
            // The job stays queued for a thread that exists: each one takes the next job once its
            // own wait, which has a time limit, is over. Without any, nothing would ever take it.
            if (!threads_.empty()) {
                ready_.notify_one();
                return;
            }
            Job refused = std::move(jobs_.back());
            jobs_.pop_back();
            lock.unlock();
            refused(false);
        }
    }

    // Refuses what has not started and waits for what runs (every wait here has a time limit
    // or a stop check of its own); later jobs are refused at once.
    void join() {
        std::deque<Job> dropped;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            dropped.swap(jobs_);
        }
        ready_.notify_all();
        for (auto& job : dropped) job(false);
        dropped.clear();
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            threads.swap(threads_);
        }
        for (auto& t : threads)
            if (t.joinable()) t.join();
    }

    std::size_t threads() {
        std::lock_guard lock(mutex_);
        return threads_.size();
    }

    bool running_in_this_thread() const { return current() == this; }

private:
    static const WaitPool*& current() {
        static thread_local const WaitPool* pool = nullptr;
        return pool;
    }

    void work() {
        current() = this;
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            ready_.wait(lock, [this] { return !jobs_.empty() || stopping_; });
            --idle_;
            if (jobs_.empty()) return;
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job(true);
            job = nullptr;
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Job> jobs_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    std::size_t max_threads_;
    ThreadStart start_;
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
        // The handler lives in the job alone: the pool runs or refuses the job exactly once, so
        // the waiting coroutine resumes exactly once, on its own executor.
        pool->post([h = std::move(handler), f = std::unique_ptr<F>(job)](bool run) mutable {
            std::exception_ptr error;
            if constexpr (std::is_void_v<T>) {
                if (run) {
                    try {
                        (*f)();
                    } catch (...) {
                        error = std::current_exception();
                    }
                } else {
                    error = std::make_exception_ptr(WaitRefused());
                }
                f.reset();
                auto ex = boost::asio::get_associated_executor(h);
                boost::asio::post(ex, [h = std::move(h), error]() mutable { std::move(h)(error); });
            } else {
                T value{};
                if (run) {
                    try {
                        value = (*f)();
                    } catch (...) {
                        error = std::current_exception();
                    }
                } else {
                    error = std::make_exception_ptr(WaitRefused());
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
// (or f's exception, or WaitRefused when the pool could not run it). The returned wait must be awaited: the job starts only then.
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
