#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "desktop/app/commands/task_runtime.hpp"

namespace desktop::app::commands {
namespace {

struct Outcomes {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> texts;
    void add(std::string t) {
        std::lock_guard lock(mutex);
        texts.push_back(std::move(t));
        cv.notify_all();
    }
    bool wait_for(std::size_t n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return texts.size() >= n; });
    }
};

TEST(PanicText, QuotesTheMessageWithEscapes) {
    auto error = std::make_exception_ptr(std::runtime_error("say \"hi\"\\\n\t\x01"));
    EXPECT_EQ(panic_text(7, error), R"(task 7 panicked with message "say \"hi\"\\\n\t\u{1}")");
    EXPECT_EQ(panic_text(8, std::make_exception_ptr(42)), "task 8 panicked");
    EXPECT_EQ(cancelled_text(9), "task 9 was cancelled");
}

TEST(TaskRuntime, NumbersTasksAndReportsAThrowingBodyByItsNumber) {
    TaskRuntime tasks(2, 1);
    Outcomes out;
    auto first = tasks.spawn_blocking([] {}, [&](std::string t) { out.add(t); });
    auto second = tasks.spawn_blocking([] { throw std::logic_error("broken"); }, [&](std::string t) { out.add(t); });
    EXPECT_GT(second, first);
    ASSERT_TRUE(out.wait_for(1));
    EXPECT_EQ(out.texts[0], "task " + std::to_string(second) + " panicked with message \"broken\"");
}

TEST(TaskRuntime, ShutdownLetsRunningTasksFinishAndCancelsQueuedOnes) {
    TaskRuntime tasks(1, 1);
    Outcomes out;
    std::atomic<bool> started{false}, finished{false};
    tasks.spawn_blocking(
        [&] {
            started = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            finished = true;
        },
        [&](std::string t) { out.add(t); });
    while (!started) std::this_thread::yield();
    auto queued = tasks.spawn_blocking([] { FAIL() << "a queued task ran after shutdown"; },
                                       [&](std::string t) { out.add(t); });
    tasks.shutdown();
    EXPECT_TRUE(finished);
    auto late = tasks.spawn_async([] { FAIL() << "a task ran after shutdown"; }, [&](std::string t) { out.add(t); });
    ASSERT_TRUE(out.wait_for(2));
    EXPECT_EQ(out.texts[0], "task " + std::to_string(queued) + " was cancelled");
    EXPECT_EQ(out.texts[1], "task " + std::to_string(late) + " was cancelled");
}

// Commands come one at a time; each should find the caches of the one before it, so an idle
// pool gives the next task to the thread that ran the last one rather than to the thread idle
// longest.
TEST(TaskRuntime, AnIdlePoolRunsTheNextTaskOnTheThreadThatRanTheLastOne) {
    TaskRuntime tasks(8, 1);
    std::vector<std::thread::id> threads;
    for (int i = 0; i < 24; ++i) {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        tasks.spawn_blocking([&] {
            std::lock_guard lock(m);
            threads.push_back(std::this_thread::get_id());
            done = true;
            cv.notify_all();
        });
        {
            std::unique_lock lock(m);
            ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return done; }));
        }
        // Time for the thread to go back to waiting before the next task comes (on a loaded
        // machine it may not always have, hence the margin below).
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    int same = 0;
    for (std::size_t i = 1; i < threads.size(); ++i) same += threads[i] == threads[i - 1];
    EXPECT_GE(same, 18);
}

// Every call is answered exactly once, whichever way shutdown catches it: run, queued, or
// spawned by a running task (into either pool) while the pools stop. Several callers spawn at
// once, so the idle stack and the queue are contended when shutdown comes in between.
TEST(TaskRuntime, ShutdownUnderLoadAnswersEveryTaskOnce) {
    for (int round = 0; round < 20; ++round) {
        TaskRuntime tasks(4, 2);
        std::mutex m;
        std::vector<std::shared_ptr<std::atomic<int>>> answers;  // per task: runs plus failures
        std::function<void(int)> spawn_one = [&](int depth) {
            auto count = std::make_shared<std::atomic<int>>(0);
            {
                std::lock_guard lock(m);
                answers.push_back(count);
            }
            auto body = [&, count, depth] {
                count->fetch_add(1);
                if (depth < 2) {
                    spawn_one(depth + 1);
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                    spawn_one(depth + 1);
                }
            };
            auto failed = [count](std::string) { count->fetch_add(1); };
            if (depth % 2) tasks.spawn_async(body, failed);
            else tasks.spawn_blocking(body, failed);
        };
        std::vector<std::thread> callers;
        for (int c = 0; c < 4; ++c)
            callers.emplace_back([&] {
                for (int i = 0; i < 25; ++i) spawn_one(0);
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
        tasks.shutdown();
        for (auto& t : callers) t.join();
        tasks.shutdown();
        std::lock_guard lock(m);
        ASSERT_GE(answers.size(), 100u);
        for (std::size_t i = 0; i < answers.size(); ++i) ASSERT_EQ(answers[i]->load(), 1) << "task " << i << " round " << round;
    }
}

// A blocking task that spawns into the async pool, which spawns back: the wait ends only with
// the last of them, whenever it starts, and counts all three. Tasks dropped by shutdown count
// as done.
TEST(TaskRuntime, WaitingUntilIdleOutlastsTasksThatSpawnIntoTheOtherPool) {
    TaskRuntime tasks(2, 1);
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    std::atomic<bool> last_done{false};
    tasks.spawn_blocking([&] {
        {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return released; });
        }
        tasks.spawn_async([&] { tasks.spawn_blocking([&] { last_done = true; }); });
    });
    std::atomic<bool> done_when_idle{false};
    std::uint64_t spawned = 0;
    std::thread waiter([&] {
        spawned = tasks.wait_until_idle();
        done_when_idle = last_done.load();
    });
    {
        std::lock_guard lock(m);
        released = true;
    }
    cv.notify_all();
    waiter.join();
    EXPECT_TRUE(done_when_idle);
    EXPECT_EQ(spawned, 3u);

    TaskRuntime stopped(1, 1);
    stopped.shutdown();
    stopped.spawn_blocking([] {});
    EXPECT_EQ(stopped.wait_until_idle(), 1u);
}

TEST(TaskRuntime, EveryTaskRunsWhenMoreComeThanThereAreThreads) {
    TaskRuntime tasks(3, 1);
    std::atomic<int> ran{0};
    Outcomes out;
    for (int i = 0; i < 200; ++i) {
        tasks.spawn_blocking([&] {
            if (++ran == 200) out.add("all");
        });
    }
    ASSERT_TRUE(out.wait_for(1));
    EXPECT_EQ(ran, 200);
}

}  // namespace
}  // namespace desktop::app::commands
