#pragma once
// The authorization endpoint's rate limit: fixed 60-second windows per peer address, a shared
// overflow window once 1024 peers are tracked, and a global ceiling of 16 times the limit.
// Not synchronized: the gateway keeps it behind its own lock.

#include <chrono>
#include <cstdint>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>

namespace tolva::daemon::remote {

class AuthorizationRateLimit {
public:
    using Instant = std::chrono::steady_clock::time_point;
    static constexpr std::size_t PEER_CAPACITY = 1024;
    static constexpr std::chrono::seconds WINDOW{60};

    AuthorizationRateLimit(std::uint32_t limit, Instant now) : overflow_{now, 0}, global_{now, 0}, limit_(limit) {}

    bool allow(const boost::asio::ip::address& peer, Instant now);

    std::size_t tracked() const { return peers_.size(); }

private:
    struct Bucket {
        Instant start;
        std::uint32_t count = 0;
    };
    struct AddressHash {
        std::size_t operator()(const boost::asio::ip::address& a) const;
    };
    static bool expired(const Bucket& b, Instant now);

    Bucket overflow_;
    Bucket global_;
    std::unordered_map<boost::asio::ip::address, Bucket, AddressHash> peers_;
    std::uint32_t limit_;
};

}  // namespace tolva::daemon::remote
