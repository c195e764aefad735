#include "tolva/daemon/remote/tcp_progress.hpp"

#include <sys/socket.h>

#include <cstddef>

#if defined(__linux__)
#include <netinet/in.h>
// The kernel's own tcp_info: the C library's lags behind it and has no byte counts.
#include <linux/tcp.h>
#endif

namespace tolva::daemon::remote {

std::optional<std::uint64_t> tcp_bytes_received(int fd) {
#if defined(__linux__)
    struct tcp_info info {};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
    // Kernels before 4.1 fill a shorter record.
    if (size < offsetof(struct tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) return std::nullopt;
    return info.tcpi_bytes_received;
#else
    (void)fd;
    return std::nullopt;
#endif
}

}  // namespace tolva::daemon::remote
