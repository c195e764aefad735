#include "tolva/daemon/abort.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

namespace tolva::daemon {

namespace asio = boost::asio;

void AbortInner::fire() {
    std::vector<std::function<void()>> wake;
    {
        std::lock_guard lock(mutex);
        cancelled.store(true);
        wake.swap(waiters);
    }
    for (auto& w : wake) w();
}

void AbortInner::on_fire(std::function<void()> wake) {
    {
        std::lock_guard lock(mutex);
        // Checked under the lock that fire() takes, so a cancel in between is never missed.
        if (!cancelled.load()) {
            waiters.push_back(std::move(wake));
            return;
        }
    }
    wake();
}

AbortGuard::~AbortGuard() {
    if (registry_) registry_->unregister(key_, token_);
}

std::expected<AbortGuard, std::string> AbortRegistry::register_key(const std::string& key) {
    auto token = std::make_shared<AbortInner>();
    {
        std::lock_guard lock(mutex_);
        if (tokens_.contains(key)) return std::unexpected(fmt::format("DuplicateRpcId(\"{}\")", key));
        tokens_.emplace(key, token);
    }
    return AbortGuard(key, shared_from_this(), std::move(token));
}

bool AbortRegistry::cancel(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = tokens_.find(key);
    if (it == tokens_.end()) return false;
    it->second->fire();
    return true;
}

std::size_t AbortRegistry::len() {
    std::lock_guard lock(mutex_);
    return tokens_.size();
}

void AbortRegistry::unregister(const std::string& key, const AbortToken& token) {
    std::lock_guard lock(mutex_);
    auto it = tokens_.find(key);
    if (it != tokens_.end() && it->second == token) tokens_.erase(it);
}

asio::awaitable<void> abort_cancelled(AbortToken token) {
    if (token->cancelled.load()) co_return;
    // The caller runs on a strand, so the posted wake-up never races the wait below.
    auto executor = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    std::weak_ptr<asio::steady_timer> weak = timer;
    token->on_fire([weak, executor] {
        asio::post(executor, [weak] {
            // An expiry in the past also ends a wait that has not started yet.
            if (auto t = weak.lock()) t->expires_at(asio::steady_timer::time_point::min());
        });
    });
    while (!token->cancelled.load()) {
        auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) {
            // Cancelled from outside (the other branch of a race won): end the wait.
            auto cs = co_await asio::this_coro::cancellation_state;
            if (cs.cancelled() != asio::cancellation_type::none) co_return;
        }
    }
}

}  // namespace tolva::daemon
