// The long waits' thread pool as the agent's coroutines use it: a wait whose thread cannot be
// started, and a wait posted while or after the pool joins, each resume their coroutine exactly
// once, on its own executor, and never unwind the runtime's thread.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <system_error>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "desktop/automation/wait_pool.hpp"

namespace desktop::automation::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// One runtime thread, as the application's; what escapes its run is kept, not thrown.
class RuntimeThread {
public:
    RuntimeThread() : work_(asio::make_work_guard(io)), thread_([this] {
        try {
            io.run();
        } catch (...) {
            escaped = true;
        }
    }) {}
    ~RuntimeThread() {
        work_.reset();
        io.stop();
        thread_.join();
    }
    asio::io_context io;
    std::atomic<bool> escaped{false};

private:
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

// What one awaiting coroutine saw: its value or the exception's text, and how often it resumed.
struct Seen {
    std::atomic<int> resumed{0};
    std::atomic<int> value{-1};
    std::string error;  // written before `resumed`
};

asio::awaitable<void> await_value(WaitPool* pool, std::function<int()> job, std::shared_ptr<Seen> seen) {
    try {
        int v = co_await offload(*pool, std::move(job));
        seen->value = v;
    } catch (const std::exception& e) {
        seen->error = e.what();
    }
    seen->resumed.fetch_add(1);
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

// Starts `allowed` threads, then fails as a machine out of threads does.
WaitPool::ThreadStart limited(std::shared_ptr<std::atomic<int>> allowed) {
    return [allowed](std::function<void()> body) {
        if (allowed->fetch_sub(1) <= 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        return std::thread(std::move(body));
    };
}

TEST(WaitPool, AWaitWhoseThreadCannotStartResumesOnce) {
    RuntimeThread rt;
    std::promise<void> release;
    auto released = release.get_future().share();
    {
        // One thread runs, the second cannot start: the second wait queues for the first thread.
        WaitPool pool(8, limited(std::make_shared<std::atomic<int>>(1)));
        auto first = std::make_shared<Seen>(), second = std::make_shared<Seen>();
        asio::co_spawn(rt.io, await_value(&pool, [released] { released.wait(); return 1; }, first), asio::detached);
        ASSERT_TRUE(eventually([&] { return pool.threads() == 1; }));
        asio::co_spawn(rt.io, await_value(&pool, [] { return 2; }, second), asio::detached);
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(second->resumed.load(), 0);
        release.set_value();
        ASSERT_TRUE(eventually([&] { return first->resumed == 1 && second->resumed == 1; }));
        EXPECT_EQ(first->value.load(), 1);
        EXPECT_EQ(second->value.load(), 2) << second->error;
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(second->resumed.load(), 1);
        EXPECT_EQ(pool.threads(), 1u);
    }
    EXPECT_FALSE(rt.escaped.load());

    // No thread at all: the wait is refused, once, and the runtime thread goes on.
    WaitPool none(8, limited(std::make_shared<std::atomic<int>>(0)));
    auto refused = std::make_shared<Seen>();
    asio::co_spawn(rt.io, await_value(&none, [] { return 3; }, refused), asio::detached);
    ASSERT_TRUE(eventually([&] { return refused->resumed == 1; }));
    EXPECT_EQ(refused->error, WaitRefused().what());
    EXPECT_EQ(refused->value.load(), -1);
    EXPECT_EQ(none.threads(), 0u);
    EXPECT_FALSE(rt.escaped.load());
}

TEST(WaitPool, WaitsTheJoinDropsOrThatComeAfterItAreRefused) {
    RuntimeThread rt;
    WaitPool pool(1);
    std::promise<void> release;
    auto released = release.get_future().share();
    auto running = std::make_shared<Seen>(), queued = std::make_shared<Seen>(), late = std::make_shared<Seen>();
    asio::co_spawn(rt.io, await_value(&pool, [released] { released.wait(); return 1; }, running), asio::detached);
    ASSERT_TRUE(eventually([&] { return pool.threads() == 1; }));
    // The only thread is busy: this one waits in the queue.
    asio::co_spawn(rt.io, await_value(&pool, [] { return 2; }, queued), asio::detached);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(queued->resumed.load(), 0);

    // The join refuses the queued wait at once and waits for the running one.
    std::thread joining([&] { pool.join(); });
    EXPECT_TRUE(eventually([&] { return queued->resumed == 1; }));
    EXPECT_EQ(queued->error, WaitRefused().what());
    asio::co_spawn(rt.io, await_value(&pool, [] { return 3; }, late), asio::detached);
    EXPECT_TRUE(eventually([&] { return late->resumed == 1; }));
    EXPECT_EQ(late->error, WaitRefused().what());
    release.set_value();
    joining.join();
    EXPECT_TRUE(eventually([&] { return running->resumed == 1; }));
    EXPECT_EQ(running->value.load(), 1);

    // After the join as well.
    auto after = std::make_shared<Seen>();
    asio::co_spawn(rt.io, await_value(&pool, [] { return 4; }, after), asio::detached);
    ASSERT_TRUE(eventually([&] { return after->resumed == 1; }));
    EXPECT_EQ(after->error, WaitRefused().what());
    EXPECT_FALSE(rt.escaped.load());
}

}  // namespace
}  // namespace desktop::automation::test
