#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "desktop/automation/on_strand.hpp"

namespace desktop::automation::test {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// The runtime's shape: one io_context run by several threads, no strand of its own.
struct Pool {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    explicit Pool(int n) {
        for (int i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
    }
    ~Pool() {
        work.reset();
        io.stop();
        for (auto& t : threads) t.join();
    }
};

asio::awaitable<int> at_once(int v) { co_return v; }

asio::awaitable<int> after_a_turn(int v) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return v;
}

asio::awaitable<void> a_turn() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// Work on a strand that ends at about the moment its caller is cancelled, over and over: the
// cancellation then reaches the work's strand after the caller has resumed and let its slot go.
// The caller's race runs on a strand of its own, as every race on the runtime does.
asio::awaitable<int> rounds(asio::any_io_executor pool, int n) {
    int total = 0;
    for (int i = 0; i < n; ++i) {
        auto strand = asio::make_strand(pool);
        auto work = (i % 2) ? on_strand(strand, at_once(1)) : on_strand(strand, after_a_turn(1));
        try {
            auto r = co_await (std::move(work) || a_turn());
            if (r.index() == 0) total += std::get<0>(r);
        } catch (const boost::system::system_error&) {
        }
    }
    co_return total;
}

TEST(OnStrand, WorkEndingAsItsCallerIsCancelledLeavesNothingBehind) {
    Pool pool(4);
    std::vector<std::future<int>> runs;
    asio::any_io_executor ex = pool.io.get_executor();
    for (int k = 0; k < 4; ++k) runs.push_back(asio::co_spawn(asio::make_strand(ex), rounds(ex, 5000), asio::use_future));
    for (auto& r : runs) EXPECT_LE(r.get(), 5000);
}

asio::awaitable<int> sleeps_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
    co_return 1;
}

// Caught inside the work, so the caller learns whether the cancellation reached it.
asio::awaitable<int> sleeps_unless_cancelled(std::chrono::milliseconds d) {
    try {
        co_return co_await sleeps_for(d);
    } catch (const boost::system::system_error& e) {
        co_return e.code() == asio::error::operation_aborted ? -1 : -2;
    }
}

// A cancellation emitted from another thread at once after the wait began reaches the work,
// even when the work has not yet started on its strand; and the work's answer comes back.
TEST(OnStrand, ACancellationReachesTheWorkAndItsAnswerComesBack) {
    Pool pool(4);
    auto ex = pool.io.get_executor();
    for (int i = 0; i < 200; ++i) {
        asio::cancellation_signal signal;
        auto strand = asio::make_strand(asio::any_io_executor(ex));
        auto caller = [](Strand s) -> asio::awaitable<int> { co_return co_await on_strand(s, sleeps_unless_cancelled(600s)); };
        auto f = asio::co_spawn(strand, caller(asio::make_strand(asio::any_io_executor(ex))), asio::bind_cancellation_slot(signal.slot(), asio::use_future));
        asio::post(strand, [&signal] { signal.emit(asio::cancellation_type::terminal); });
        ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
        EXPECT_EQ(f.get(), -1);
    }
    auto quick = [](Strand s) -> asio::awaitable<int> { co_return co_await on_strand(s, sleeps_for(1ms)); };
    auto f = asio::co_spawn(ex, quick(asio::make_strand(asio::any_io_executor(ex))), asio::use_future);
    EXPECT_EQ(f.get(), 1);
}

}  // namespace
}  // namespace desktop::automation::test
