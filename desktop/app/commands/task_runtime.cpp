#include "desktop/app/commands/task_runtime.hpp"

#include "common/json/error.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace desktop::app::commands {
namespace {

std::atomic<std::uint64_t> next_task_id{1};

// The message in double quotes with quotes, backslashes and control characters escaped: the
// JSON messages' description of a string, without its leading word.
std::string quoted(std::string_view message) {
    return common::json::msg::unexpected_string(message).substr(std::string_view("string ").size());
}

// The tasks of a runtime from their spawn until they are done or dropped, both pools together:
// a task of one pool may spawn into the other.
class Outstanding {
public:
    void add() {
        std::lock_guard lock(mutex_);
        ++count_;
        ++spawned_;
    }
    void done() {
        std::lock_guard lock(mutex_);
        if (--count_ == 0) none_.notify_all();
    }
    std::uint64_t wait_for_none() {
        std::unique_lock lock(mutex_);
        none_.wait(lock, [&] { return count_ == 0; });
        return spawned_;
    }

private:
    std::mutex mutex_;
    std::condition_variable none_;
    std::size_t count_ = 0;
    std::uint64_t spawned_ = 0;
};

// One task: its body runs at most once; a task dropped unrun reports itself cancelled.
struct Task {
    std::uint64_t id = 0;
    std::function<void()> body;
    TaskFailure on_failure;
    bool ran = false;
    Outstanding* outstanding = nullptr;

    ~Task() {
        if (!ran && on_failure) on_failure(cancelled_text(id));
        if (outstanding) outstanding->done();
    }

    void run() {
        ran = true;
        try {
            body();
        } catch (...) {
            if (on_failure) on_failure(panic_text(id, std::current_exception()));
        }
        // Free what the body captured (connections, answers) on this thread, now.
        body = nullptr;
        on_failure = nullptr;
    }
};

// A fixed set of threads sharing one queue. A task goes to the thread that went idle last:
// commands come one after another, and the thread that ran the previous one still has the
// database connection's pages, the allocator's arena and the code in its caches, where the
// longest-idle thread (what a shared condition variable wakes) has none of them.
class Pool {
public:
    Pool(unsigned threads, Outstanding& outstanding) : outstanding_(outstanding) {
        workers_.reserve(threads);
        for (unsigned i = 0; i < threads; ++i) workers_.push_back(std::make_unique<Worker>());
        for (auto& w : workers_) w->thread = std::thread([this, w = w.get()] { work(*w); });
    }
    ~Pool() { stop(); }

    std::uint64_t spawn(std::function<void()> body, TaskFailure on_failure) {
        auto task = std::make_unique<Task>();
        outstanding_.add();
        task->outstanding = &outstanding_;
        task->id = next_task_id.fetch_add(1);
        task->body = std::move(body);
        task->on_failure = std::move(on_failure);
        std::uint64_t id = task->id;
        Worker* woken = nullptr;
        {
            std::lock_guard lock(mutex_);
            if (stopped_) return id;  // dropping the task (after the lock) reports it cancelled
            queue_.push_back(std::move(task));
            if (!idle_.empty()) {
                woken = idle_.back();
                idle_.pop_back();
                woken->woken = true;
            }
        }
        // Outside the lock, so the thread does not wake only to wait for it. Workers live as
        // long as the pool.
        if (woken) woken->wake.notify_one();
        return id;
    }

    void stop() {
        std::deque<std::unique_ptr<Task>> unstarted;
        {
            std::lock_guard lock(mutex_);
            if (stopped_) return;
            stopped_ = true;
            for (auto& w : workers_) w->wake.notify_one();
        }
        for (auto& w : workers_) {
            if (w->thread.get_id() == std::this_thread::get_id()) {
                w->thread.detach();
            } else if (w->thread.joinable()) {
                w->thread.join();
            }
        }
        {
            std::lock_guard lock(mutex_);
            unstarted.swap(queue_);
        }
        // Destroys the tasks that never started, which answers them as cancelled.
        unstarted.clear();
    }

private:
    struct Worker {
        std::thread thread;
        std::condition_variable wake;
        bool woken = false;
    };

    void work(Worker& self) {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (stopped_) return;
            if (!queue_.empty()) {
                auto task = std::move(queue_.front());
                queue_.pop_front();
                lock.unlock();
                task->run();
                task.reset();
                lock.lock();
                continue;
            }
            self.woken = false;
            idle_.push_back(&self);
            self.wake.wait(lock, [&] { return self.woken || stopped_; });
        }
    }

    Outstanding& outstanding_;
    std::mutex mutex_;
    bool stopped_ = false;
    std::deque<std::unique_ptr<Task>> queue_;
    std::vector<Worker*> idle_;  // the thread that went idle last at the back
    std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace

struct TaskRuntime::Impl {
    Impl(unsigned blocking, unsigned async) : async_pool(async, outstanding), blocking_pool(blocking, outstanding) {}
    Outstanding outstanding;  // before the pools, which it outlives
    Pool async_pool;
    Pool blocking_pool;
};

TaskRuntime::TaskRuntime(unsigned blocking_threads, unsigned async_threads) {
    if (blocking_threads == 0) blocking_threads = std::max(8u, 2 * std::thread::hardware_concurrency());
    if (async_threads == 0) async_threads = 1;
    impl_ = std::make_unique<Impl>(blocking_threads, async_threads);
}

TaskRuntime::~TaskRuntime() { shutdown(); }

std::uint64_t TaskRuntime::spawn_async(std::function<void()> body, TaskFailure on_failure) {
    return impl_->async_pool.spawn(std::move(body), std::move(on_failure));
}

std::uint64_t TaskRuntime::spawn_blocking(std::function<void()> body, TaskFailure on_failure) {
    return impl_->blocking_pool.spawn(std::move(body), std::move(on_failure));
}

void TaskRuntime::shutdown() {
    // Handlers first: once they are stopped, nothing new reaches the blocking pool.
    impl_->async_pool.stop();
    impl_->blocking_pool.stop();
}

std::uint64_t TaskRuntime::wait_until_idle() { return impl_->outstanding.wait_for_none(); }

std::string panic_text(std::uint64_t id, std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return fmt::format("task {} panicked with message {}", id, quoted(e.what()));
    } catch (...) {
    }
    return fmt::format("task {} panicked", id);
}

std::string cancelled_text(std::uint64_t id) { return fmt::format("task {} was cancelled", id); }

}  // namespace desktop::app::commands
