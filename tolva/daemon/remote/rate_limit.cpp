/*
 * Charges each request to two counters in turn, the peer's own or the overflow one, then the
 * global one. A refusal at the first leaves the global count alone, so one peer's refused requests
 * don't use up the ceiling.
 */
#include "tolva/daemon/remote/rate_limit.hpp"

#include <functional>
#include <string_view>

namespace tolva::daemon::remote {

std::size_t AuthorizationRateLimit::AddressHash::operator()(const boost::asio::ip::address& a) const {
    if (a.is_v4()) return std::hash<std::uint32_t>{}(a.to_v4().to_uint());
    auto bytes = a.to_v6().to_bytes();
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())) ^
           a.to_v6().scope_id();
}

bool AuthorizationRateLimit::expired(const Bucket& b, Instant now) {
    if (now < b.start) return false;
    return std::chrono::duration_cast<std::chrono::seconds>(now - b.start) >= WINDOW;
}

bool AuthorizationRateLimit::allow(const boost::asio::ip::address& peer, Instant now) {
    // Sweeping first frees the places of expired peers before the capacity test below.
    std::erase_if(peers_, [now](const auto& e) { return expired(e.second, now); });
    auto charge = [&](Bucket& b) {
        if (expired(b, now)) b = Bucket{now, 0};
        if (b.count >= limit_) return false;
        ++b.count;
        return true;
    };
    auto it = peers_.find(peer);
    // A peer already tracked keeps its own window even when the map is full.
    if (it == peers_.end() && peers_.size() >= PEER_CAPACITY) {
        if (!charge(overflow_)) return false;
    } else {
        if (it == peers_.end()) it = peers_.emplace(peer, Bucket{now, 0}).first;
        if (!charge(it->second)) return false;
    }
    // 268435455 * 16 is 4294967280, which still fits; one more would wrap to 0.
    std::uint32_t ceiling = limit_ > 268435455u ? 4294967295u : limit_ * 16u;
    if (expired(global_, now)) global_ = Bucket{now, 0};
    // The peer's charge stands even when the ceiling refuses.
    if (global_.count >= ceiling) return false;
    ++global_.count;
    return true;
}

}  // namespace tolva::daemon::remote
