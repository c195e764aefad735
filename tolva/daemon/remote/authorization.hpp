#pragma once
// The device grant under which a remote extension connection was accepted by the gateway.
// Local (loopback) connections carry none: the extension link treats a connection without one
// as always active and never ended. Until the gateway is built no grant is ever issued, so
// every connection is local.

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace tolva::daemon::remote {

// The gateway fills the operations when it admits a connection.
struct ConnectionAuthorization {
    std::string device_id;
    // The grant's browser id, under which the remote browser is registered.
    std::string browser_id;
    // Never waits: false once the grant has been marked ended.
    std::function<bool()> active;
    // Re-checks the grant against the authorization store.
    std::function<boost::asio::awaitable<bool>()> revalidate;
    // Completes once the connection has to end.
    std::function<boost::asio::awaitable<void>()> ended;
};

// What the extension link is handed for a connection: empty for every local connection.
using MaybeAuthorization = std::shared_ptr<ConnectionAuthorization>;

inline bool connection_active(const MaybeAuthorization& auth) { return !auth || !auth->active || auth->active(); }

}  // namespace tolva::daemon::remote
