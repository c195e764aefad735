#pragma once
// The device grant under which a remote extension connection was accepted by the gateway.
// Local (loopback) connections carry none: the extension link treats a connection without one
// as always active and never ended. Until the gateway is built no grant is ever issued, so
// every connection is local.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace tolva::daemon::remote {

class ConnectionAuthorization {
public:
    virtual ~ConnectionAuthorization() = default;
    // The grant's browser id, under which the remote browser is registered.
    virtual const std::string& browser_id() const = 0;
    // Never waits: false once the grant has been marked ended.
    virtual bool active() const = 0;
    // Re-checks the grant against the authorization store.
    virtual boost::asio::awaitable<bool> revalidate() = 0;
    // Completes once the connection has to end.
    virtual boost::asio::awaitable<void> ended() = 0;
};

// What the extension link is handed for a connection: empty for every local connection.
using MaybeAuthorization = std::shared_ptr<ConnectionAuthorization>;

inline bool connection_active(const MaybeAuthorization& auth) { return !auth || auth->active(); }

}  // namespace tolva::daemon::remote
