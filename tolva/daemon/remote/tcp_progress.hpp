#pragma once
// How many bytes a TCP connection's peer has delivered so far, as the kernel counts them: what the
// gateway weighs a connection's progress by, whatever layer (TLS, HTTP) has read them yet.

#include <cstdint>
#include <optional>

namespace tolva::daemon::remote {

// None when the descriptor is no TCP socket or the kernel keeps no such count.
std::optional<std::uint64_t> tcp_bytes_received(int fd);

}  // namespace tolva::daemon::remote
