#include "desktop/automation/notify.hpp"

#include "desktop/automation/on_strand.hpp"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace desktop::automation {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// A channel of one slot: the notifier's send is thread-safe and is kept when it comes before
// the receive starts.
struct Notify::Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : channel(ex, 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

namespace {

asio::awaitable<void> woken(std::shared_ptr<Notify::Waiter> waiter) {
    boost::system::error_code ec;
    co_await waiter->channel.async_receive(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> until(std::chrono::steady_clock::time_point deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// On a strand of its own: the side that ends first cancels the other from the thread it ended
// on, and the other must not be running on another thread meanwhile.
asio::awaitable<void> woken_or_until(std::shared_ptr<Notify::Waiter> waiter, std::chrono::steady_clock::time_point deadline) {
    co_await (woken(std::move(waiter)) || until(deadline));
}

}  // namespace

void Notify::wake() {
    std::vector<std::shared_ptr<Waiter>> woken;
    {
        std::lock_guard lock(mutex_);
        epoch_.fetch_add(1);
        woken.swap(waiters_);
    }
    for (auto& w : woken) w->channel.try_send(boost::system::error_code{});
}

asio::awaitable<void> Notify::wait(std::uint64_t seen, std::optional<std::chrono::steady_clock::time_point> deadline) const {
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    {
        // Registered and checked under the notifiers' lock: a notification either finds the
        // waiter or has already moved the epoch.
        std::lock_guard lock(mutex_);
        if (epoch_.load() != seen) co_return;
        waiters_.push_back(waiter);
    }
    // Leaves the list however the wait ends, also when its frame is destroyed unresumed with a
    // stopped context: a waiter left on the list outlived that context, whose channel service its
    // channel then went back to. The notifier outlives the waits on it, as it does while they
    // wait.
    struct Leave {
        const Notify& notify;
        const std::shared_ptr<Waiter>& waiter;
        ~Leave() {
            std::lock_guard lock(notify.mutex_);
            std::erase(notify.waiters_, waiter);
        }
    } leave{*this, waiter};
    if (deadline) co_await on_own_strand(woken_or_until(waiter, *deadline));
    else co_await woken(waiter);
}

}  // namespace desktop::automation
