#pragma once
// The device grant under which a remote extension connection was accepted by the gateway. It
// ties the connection to the grant for its whole life: `active` says whether it may still act,
// `revalidate` re-reads the grant, `ended` completes when the connection has to end (grant
// revoked or expired, a newer connection of the device, or the gateway stopping), and its
// destruction releases the device's place among the online devices. Local (loopback)
// connections carry none: the extension link treats them as always active and never ended.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace tolva::daemon::remote {

struct Gateway;
class EndListener;

class ConnectionAuthorization {
public:
    ConnectionAuthorization(std::string device_id, std::string browser_id, std::shared_ptr<Gateway> gateway,
                            std::unique_ptr<EndListener> end_signal);
    ConnectionAuthorization(const ConnectionAuthorization&) = delete;
    ConnectionAuthorization& operator=(const ConnectionAuthorization&) = delete;
    ~ConnectionAuthorization();

    const std::string& device_id() const { return device_id_; }
    const std::string& browser_id() const { return browser_id_; }

    // Never waits and never reads the store.
    bool active() const;
    // Active, still authorized by the store, and still active after that check.
    boost::asio::awaitable<bool> revalidate() const;
    // Completes once the connection has to end; re-checks the grant about once a second.
    boost::asio::awaitable<void> ended() const;

private:
    std::string device_id_;
    std::string browser_id_;
    std::shared_ptr<Gateway> gateway_;
    std::unique_ptr<EndListener> end_signal_;
};

// What the extension link is handed for a connection: empty for every local connection.
using MaybeAuthorization = std::shared_ptr<ConnectionAuthorization>;

}  // namespace tolva::daemon::remote
