#pragma once
// The bridge's records: what a host says about itself and the discovery record it publishes.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace bridge {

struct HostInfo {
    std::uint8_t version = 1;
    std::string hostId;
    std::string profileId;
    std::string browserName;
    std::string extensionVersion;

    bool operator==(const HostInfo&) const = default;
};

// Discovery record of one running host: the HostInfo members at the top level (it is a
// HostInfo) plus the loopback port and the secret every request must carry.
struct Bridge : HostInfo {
    std::uint16_t port = 0;
    std::string secret;

    const HostInfo& info() const { return *this; }
};

nlohmann::json host_info_json(const HostInfo& info);
nlohmann::json bridge_json(const Bridge& bridge);

// Strict reading of a discovery record: every member required, duplicates refused, unknown
// members ignored, numbers within their types' ranges. The error is the reader's text.
std::expected<Bridge, std::string> parse_bridge(std::string_view text);

}  // namespace bridge
