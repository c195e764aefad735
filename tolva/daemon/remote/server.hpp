#pragma once
// The remote gateway of server mode: binds the listener (with TLS when configured), brings the
// authorization store in line with the configuration and serves pairing, renewal and
// authenticated extension WebSockets until it is told to stop.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "tolva/daemon/abort.hpp"
#include "tolva/daemon/error.hpp"
#include "tolva/daemon/remote/gateway.hpp"

namespace boost::asio::ssl {
class context;
}

namespace tolva::daemon::remote {

// The gateway's TLS: the certificate chain and the key of the two PEM files, and what a client
// may make each handshake cost.
std::expected<std::shared_ptr<boost::asio::ssl::context>, Error> build_tls(const std::string& cert_path,
                                                                          const std::string& key_path);

struct GatewayHandle {
    boost::asio::ip::tcp::endpoint local_addr;
    // Fired by the daemon to stop the gateway.
    AbortToken shutdown;
    // Fired once the accept loop has finished its stop sequence.
    AbortToken accept_done;
    std::shared_ptr<Gateway> gateway;
};

// Binds the gateway for the daemon state's server configuration; nothing stays running on failure.
// TLS handshakes run on `connections` (the caller's own executor when empty); everything else,
// the extension links included, on the executor the listener accepts on.
boost::asio::awaitable<std::expected<GatewayHandle, Error>> bind(boost::asio::ip::tcp::endpoint address,
                                                                 std::shared_ptr<DaemonState> state,
                                                                 boost::asio::any_io_executor connections = {},
                                                                 GatewayLimits limits = {});

// The JSON reply of every refusal and of a grant: status, the fixed headers (plus retry-after
// when given), content length and date, then the compact body.
std::string json_response(unsigned status, std::string_view body, std::optional<unsigned> retry_after = std::nullopt);

// The value of a header that occurs exactly once with only visible ASCII and tabs.
std::optional<std::string> one_header(const std::vector<std::pair<std::string, std::string>>& headers,
                                      std::string_view name);

// The caller a remote address counts as for the per-caller cap: an IPv4 address (an IPv4-mapped
// one included) or a link-local IPv6 address as it is, any other IPv6 address by its /64.
std::string caller_address_key(const boost::asio::ip::address& address);

namespace test_hooks {
// Called with the handle of every gateway bound, so a test can watch its stop token. Unset in
// the program.
inline void (*gateway_bound)(const GatewayHandle&) = nullptr;
}  // namespace test_hooks

// Why an accept failed, and what the accept loop does about it.
enum class AcceptErrorAction : std::uint8_t { RetryNow, Pause };
AcceptErrorAction classify_accept_error(int err);

}  // namespace tolva::daemon::remote
