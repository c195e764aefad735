#include "desktop/app/commands/task_runtime.hpp"

#include "common/json/error.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <mutex>
#include <optional>
#include <thread>

namespace desktop::app::commands {
namespace {

std::atomic<std::uint64_t> next_task_id{1};

// The message in double quotes with quotes, backslashes and control characters escaped: the
// JSON messages' description of a string, without its leading word.
std::string quoted(std::string_view message) {
    return common::json::msg::unexpected_string(message).substr(std::string_view("string ").size());
}

// One task: its body runs at most once; a task dropped unrun reports itself cancelled.
struct Task {
    std::uint64_t id = 0;
    std::function<void()> body;
    TaskFailure on_failure;
    bool ran = false;

    ~Task() {
        if (!ran && on_failure) on_failure(cancelled_text(id));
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

class Pool {
public:
    explicit Pool(unsigned threads) { pool_.emplace(threads); }

    std::uint64_t spawn(std::function<void()> body, TaskFailure on_failure) {
        auto task = std::make_shared<Task>();
        task->id = next_task_id.fetch_add(1);
        task->body = std::move(body);
        task->on_failure = std::move(on_failure);
        std::uint64_t id = task->id;
        std::lock_guard lock(mutex_);
        if (stopped_) return id;  // dropping the task reports it cancelled
        boost::asio::post(*pool_, [task = std::move(task)] { task->run(); });
        return id;
    }

    void stop() {
        {
            std::lock_guard lock(mutex_);
            if (stopped_) return;
            stopped_ = true;
        }
        pool_->stop();
        pool_->join();
        // Destroys the tasks that never started, which answers them as cancelled.
        pool_.reset();
    }

private:
    std::mutex mutex_;
    bool stopped_ = false;
    std::optional<boost::asio::thread_pool> pool_;
};

}  // namespace

struct TaskRuntime::Impl {
    Impl(unsigned blocking, unsigned async) : async_pool(async), blocking_pool(blocking) {}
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
