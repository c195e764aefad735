#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "desktop/automation/notify.hpp"

namespace desktop::automation::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> waits(const Notify* n, int rounds) {
    for (int i = 0; i < rounds; ++i) {
        auto seen = n->epoch();
        co_await n->wait(seen, std::chrono::steady_clock::now() + std::chrono::microseconds(i % 50));
    }
}

// Waits on the multi-threaded runtime whose deadlines fall as the notifications come: the
// losing side of each wait is cancelled while the winning side resumes on another thread.
TEST(Notify, WaitsWhoseDeadlineFallsAsTheyAreWokenEndSoundly) {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
    Notify n;
    std::atomic<bool> done{false};
    std::thread waker([&] {
        while (!done.load()) {
            n.notify_all();
            std::this_thread::sleep_for(20us);
        }
    });
    std::vector<std::future<void>> runs;
    for (int k = 0; k < 4; ++k) runs.push_back(asio::co_spawn(io.get_executor(), waits(&n, 5000), asio::use_future));
    for (auto& r : runs) EXPECT_NO_THROW(r.get());
    done.store(true);
    waker.join();
    work.reset();
    for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace desktop::automation::test
