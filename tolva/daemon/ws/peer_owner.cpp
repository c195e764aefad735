#include "tolva/daemon/ws/peer_owner.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolva::daemon::ws {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

struct DiagRequest {
    nlmsghdr header;
    inet_diag_req_v2 body;
};

// The address as the kernel keeps it in a sock_diag id: IPv4 in the first word, IPv6 in all four.
void put_address(__be32 (&out)[4], const asio::ip::address& a) {
    std::memset(out, 0, sizeof out);
    if (a.is_v4()) {
        auto b = a.to_v4().to_bytes();
        std::memcpy(out, b.data(), b.size());
    } else {
        auto b = a.to_v6().to_bytes();
        std::memcpy(out, b.data(), b.size());
    }
}

bool same_id(const inet_diag_sockid& got, const inet_diag_sockid& want, bool v4) {
    std::size_t bytes = v4 ? 4 : 16;
    return got.idiag_sport == want.idiag_sport && got.idiag_dport == want.idiag_dport &&
           std::memcmp(got.idiag_src, want.idiag_src, bytes) == 0 && std::memcmp(got.idiag_dst, want.idiag_dst, bytes) == 0;
}

enum class Parsed : std::uint8_t { More, Found, NotFound };

// Reads one datagram of replies; only the kernel's answer to our own request counts.
Parsed parse_reply(const char* data, std::size_t size, const DiagRequest& request, bool v4, uid_t& uid) {
    auto left = static_cast<int>(size);
    for (auto* h = reinterpret_cast<const nlmsghdr*>(data); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_seq != request.header.nlmsg_seq) continue;
        if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE) return Parsed::NotFound;
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
        const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        // The exact lookup falls back to a listener on the same address; only the connection itself
        // answers. A socket its process has closed has no inode and, once it lingers in TIME-WAIT,
        // reports uid 0, which says nothing of who sent its bytes.
        if (!same_id(m->id, request.body.id, v4) || m->idiag_state == TCP_LISTEN || m->idiag_inode == 0)
            return Parsed::NotFound;
        uid = m->idiag_uid;
        return Parsed::Found;
    }
    return Parsed::More;
}

DiagRequest request_for(const tcp::endpoint& peer, const tcp::endpoint& local, bool v4) {
    DiagRequest request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = 1;
    request.body.sdiag_family = v4 ? AF_INET : AF_INET6;
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0u;
    request.body.id.idiag_sport = htons(peer.port());
    request.body.id.idiag_dport = htons(local.port());
    put_address(request.body.id.idiag_src, peer.address());
    put_address(request.body.id.idiag_dst, local.address());
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return request;
}

// The kernel answers such a request before its sending returns, so the answer can nearly always
// be read at once, on a socket each thread keeps: opening and closing one for every lookup was
// most of a lookup's cost under a flood of connections. Within one handler, so no other lookup
// shares the socket meanwhile. Empty when the answer is not there yet: the socket, which may
// still receive it, is then given up, and the caller waits on a socket of its own.
std::optional<std::optional<uid_t>> answer_at_once(DiagRequest request, bool v4) {
    struct Kept {
        int fd = -1;
        std::uint32_t sequence = 0;
        ~Kept() {
            if (fd >= 0) ::close(fd);
        }
        void drop() {
            ::close(fd);
            fd = -1;
        }
    };
    thread_local Kept kept;
    if (kept.fd < 0) kept.fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG);
    if (kept.fd < 0) return std::nullopt;
    request.header.nlmsg_seq = ++kept.sequence;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(kept.fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof request)) {
        kept.drop();
        return std::nullopt;
    }
    alignas(nlmsghdr) char buffer[8192];
    // Datagrams of others (any local process may write to a netlink port) and answers of
    // earlier lookups are passed over, but only so many.
    for (int read = 0; read < 64; ++read) {
        sockaddr_nl from{};
        socklen_t from_size = sizeof from;
        auto n = ::recvfrom(kept.fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (from_size != sizeof from || from.nl_pid != 0) continue;
        uid_t uid = 0;
        switch (parse_reply(buffer, static_cast<std::size_t>(n), request, v4, uid)) {
            case Parsed::Found:
                return std::optional<uid_t>(uid);
            case Parsed::NotFound:
                return std::optional<uid_t>();
            case Parsed::More:
                break;
        }
    }
    kept.drop();
    return std::nullopt;
}

}  // namespace

std::optional<std::optional<uid_t>> peer_socket_owner_now(const tcp::endpoint& peer, const tcp::endpoint& local) {
    bool v4 = peer.address().is_v4();
    if (v4 != local.address().is_v4()) return std::optional<uid_t>();
    return answer_at_once(request_for(peer, local, v4), v4);
}

asio::awaitable<std::optional<uid_t>> peer_socket_owner(tcp::endpoint peer, tcp::endpoint local,
                                                        std::chrono::milliseconds limit) {
    bool v4 = peer.address().is_v4();
    if (v4 != local.address().is_v4()) co_return std::nullopt;
    auto request = request_for(peer, local, v4);
    if (auto now = answer_at_once(request, v4)) co_return *now;
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG);
    if (fd < 0) co_return std::nullopt;
    auto executor = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor descriptor(executor, fd);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof request))
        co_return std::nullopt;

    asio::steady_timer timer(executor, limit);
    alignas(nlmsghdr) char buffer[8192];
    for (;;) {
        // A stream of datagrams that are not the kernel's answer must not keep us here.
        if (timer.expiry() <= asio::steady_timer::clock_type::now()) co_return std::nullopt;
        sockaddr_nl from{};
        socklen_t from_size = sizeof from;
        auto n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_size);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            auto outcome = co_await (descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                                           asio::as_tuple(asio::use_awaitable)) ||
                                     timer.async_wait(asio::as_tuple(asio::use_awaitable)));
            if (outcome.index() == 1 || std::get<0>(std::get<0>(outcome))) co_return std::nullopt;
            continue;
        }
        if (n <= 0) co_return std::nullopt;
        // Any local process may write to a netlink port; only the kernel's word is taken.
        if (from_size != sizeof from || from.nl_pid != 0) continue;
        uid_t uid = 0;
        switch (parse_reply(buffer, static_cast<std::size_t>(n), request, v4, uid)) {
            case Parsed::Found:
                co_return uid;
            case Parsed::NotFound:
                co_return std::nullopt;
            case Parsed::More:
                break;
        }
    }
}

}  // namespace tolva::daemon::ws
