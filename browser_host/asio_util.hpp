#pragma once
// Small Asio helpers shared by the client and the host: time limits and descriptor flags.
#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bridge {

// Completes after `d`; used as the losing side of a race with `||`.
inline boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

// Asio opens sockets without close-on-exec; no descriptor of ours may leak into a child.
void set_cloexec(int fd);

}  // namespace bridge
