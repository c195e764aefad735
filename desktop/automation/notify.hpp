#pragma once
// A wake-up for waiters that re-check a condition: every notification moves an epoch, and a
// waiter that read the epoch before its check sleeps only while the epoch is unchanged, so no
// notification between the check and the wait is lost. Waits poll briefly: they are few, rare
// and short-lived, and a poll needs no cancellation support from whoever holds them.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace desktop::automation {

class Notify {
public:
    std::uint64_t epoch() const { return epoch_.load(); }
    void notify_all() { epoch_.fetch_add(1); }
    // Leaves one permit for one waiter (kept when nobody waits yet).
    void notify_one() {
        permits_.fetch_add(1);
        epoch_.fetch_add(1);
    }
    bool take_permit() {
        auto p = permits_.load();
        while (p > 0)
            if (permits_.compare_exchange_weak(p, p - 1)) return true;
        return false;
    }

    // Until the epoch differs from `seen` or the deadline passes.
    boost::asio::awaitable<void> wait(std::uint64_t seen,
                                      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) const {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        while (epoch_.load() == seen) {
            auto now = std::chrono::steady_clock::now();
            if (deadline && now >= *deadline) co_return;
            auto step = std::chrono::steady_clock::duration(std::chrono::milliseconds(10));
            if (deadline && *deadline - now < step) step = *deadline - now;
            timer.expires_after(step);
            boost::system::error_code ec;
            co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        }
    }

private:
    std::atomic<std::uint64_t> epoch_{0};
    std::atomic<std::uint64_t> permits_{0};
};

}  // namespace desktop::automation
