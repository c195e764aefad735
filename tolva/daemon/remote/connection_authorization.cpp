#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "common/log/log.hpp"
#include "tolva/daemon/remote/authorization.hpp"
#include "tolva/daemon/remote/gateway.hpp"

namespace tolva::daemon::remote {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

asio::awaitable<void> wait_changed(EndListener listener) { co_await listener.changed(); }

// Re-checks the grant once per period, the first check at once; a late tick moves the schedule
// rather than bursting. Ends when the connection must end.
asio::awaitable<void> recheck_loop(const ConnectionAuthorization* self, std::chrono::milliseconds period) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        if (!self->active()) co_return;
        if (!co_await self->revalidate()) co_return;
        timer.expires_after(period);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
    }
}

}  // namespace

ConnectionAuthorization::ConnectionAuthorization(std::string device_id, std::string browser_id,
                                                 std::shared_ptr<Gateway> gateway, std::unique_ptr<EndListener> end_signal)
    : device_id_(std::move(device_id)),
      browser_id_(std::move(browser_id)),
      gateway_(std::move(gateway)),
      end_signal_(std::move(end_signal)) {}

ConnectionAuthorization::~ConnectionAuthorization() {
    // The entry is removed only while it still belongs to this connection: a replaced
    // connection reads its own signal true and leaves its successor's entry alone.
    std::optional<ActiveConnection> removed;
    {
        std::lock_guard lock(gateway_->active_mutex);
        auto it = gateway_->active_connections.find(device_id_);
        if (it != gateway_->active_connections.end() && it->second.end_signal.listener_count() == 1 &&
            !it->second.end_signal.value() && !end_signal_->value()) {
            removed.emplace(std::move(it->second));
            gateway_->active_connections.erase(it);
        }
    }
}

bool ConnectionAuthorization::active() const {
    if (gateway_->closed.load()) return false;
    return !end_signal_->value();
}

asio::awaitable<bool> ConnectionAuthorization::revalidate() const {
    if (!active()) co_return false;
    auto store = gateway_->store;
    std::string id = device_id_;
    std::expected<bool, Error> ok = false;
    try {
        auto call = [store, id] { return store.is_authorized(id); };
        ok = co_await on_blocking_pool<std::expected<bool, Error>>(*gateway_->blocking, call);
    } catch (const boost::system::system_error& e) {
        // The link ending cancels its checks.
        if (e.code() == asio::error::operation_aborted) throw;
        ok = std::unexpected(Error(fmt::format("check the grant: {}", e.what())));
    } catch (const std::exception& e) {
        ok = std::unexpected(Error(fmt::format("check the grant: {}", e.what())));
    } catch (...) {
        ok = std::unexpected(Error("check the grant: an unknown exception"));
    }
    if (!ok) {
        // The daemon could not read the store for want of its own descriptors or memory, or the
        // check failed in the daemon itself: that says nothing of the grant, which stands until
        // a check can tell.
        std::lock_guard lock(gateway_->warning_mutex);
        if (warning_due(gateway_->last_store_warning, std::chrono::steady_clock::now()))
            common::log::warn(SERVER_TARGET, "could not read the authorization store to check remote browsers' grants; "
                              "their links stay until it can be read",
                              {{"error", ok.error().chain()}});
    } else if (!*ok) {
        co_return false;
    }
    co_return active();
}

asio::awaitable<void> ConnectionAuthorization::ended() const {
    EndListener copy(*end_signal_);
    if (!active()) co_return;
    co_await (wait_changed(copy) || recheck_loop(this, gateway_->limits.recheck));
}

}  // namespace tolva::daemon::remote
