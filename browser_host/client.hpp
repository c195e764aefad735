#pragma once
// The desktop side of one loopback TCP connection to a running host. A Client serves one
// request at a time; a failed, timed-out or abandoned request closes it for good.
#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "browser_host/error.hpp"
#include "browser_host/records.hpp"

namespace bridge {

struct ClientLimits {
    std::chrono::milliseconds connect{3000};
    std::chrono::milliseconds request{35000};
};

class Client {
public:
    Client();
    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;
    ~Client();

    // Connects to 127.0.0.1 at the record's port.
    static boost::asio::awaitable<std::expected<Client, IoError>> connect(Bridge bridge, ClientLimits limits = {});

    // Sends {version, id, secret, method, params} and returns the whole reply object, which may
    // carry "error": the caller interprets it.
    static boost::asio::awaitable<std::expected<nlohmann::json, IoError>> request(Client& client, std::string method,
                                                                                  nlohmann::json params);

    bool connected() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace bridge
