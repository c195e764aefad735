#pragma once
// The command layer's two thread pools: the asynchronous runtime, where command handlers
// decode their arguments, and the blocking pool, where bodies wait on the database and the
// disk. Every task gets a process-wide number; a task that throws or that shutdown drops
// before it ran is reported by that number, the way the front end sees it.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace desktop::app::commands {

// Receives "task N panicked…" or "task N was cancelled".
using TaskFailure = std::function<void(std::string text)>;

class TaskRuntime {
public:
    // 0 threads: the default size for the machine.
    explicit TaskRuntime(unsigned blocking_threads = 0, unsigned async_threads = 2);
    ~TaskRuntime();
    TaskRuntime(const TaskRuntime&) = delete;
    TaskRuntime& operator=(const TaskRuntime&) = delete;

    std::uint64_t spawn_async(std::function<void()> body, TaskFailure on_failure = {});
    std::uint64_t spawn_blocking(std::function<void()> body, TaskFailure on_failure = {});

    // Lets running tasks finish and cancels every task that has not started; tasks spawned
    // afterwards are cancelled at once. Idempotent.
    void shutdown();

    // Waits until no task of either pool is queued or running; answers how many were spawned
    // by then, so that a caller who saw the same count before knows none came in between. Not
    // for a task of this runtime, which would wait for itself.
    std::uint64_t wait_until_idle();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// "task N panicked with message \"…\"" for an exception with a message, "task N panicked"
// otherwise; the message is quoted with quotes, backslashes and control characters escaped.
std::string panic_text(std::uint64_t id, std::exception_ptr error);
std::string cancelled_text(std::uint64_t id);

}  // namespace desktop::app::commands
