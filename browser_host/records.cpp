#include "browser_host/records.hpp"

#include "common/json/codec.hpp"

template <>
struct common::json::Record<bridge::HostInfo> {
    using T = bridge::HostInfo;
    static constexpr std::string_view name = "HostInfo";
    static constexpr auto fields =
        std::tuple{required("version", &T::version), required("hostId", &T::hostId), required("profileId", &T::profileId),
                   required("browserName", &T::browserName), required("extensionVersion", &T::extensionVersion)};
};

template <>
struct common::json::Record<bridge::Bridge> {
    using T = bridge::Bridge;
    using Info = bridge::HostInfo;
    static constexpr std::string_view name = "Bridge";
    static constexpr auto fields = std::tuple{required<T, std::uint8_t>("version", &Info::version),
                                              required<T, std::string>("hostId", &Info::hostId),
                                              required<T, std::string>("profileId", &Info::profileId),
                                              required<T, std::string>("browserName", &Info::browserName),
                                              required<T, std::string>("extensionVersion", &Info::extensionVersion),
                                              required("port", &T::port),
                                              required("secret", &T::secret)};
};

namespace bridge {

nlohmann::json host_info_json(const HostInfo& info) { return common::json::to_value(info); }

nlohmann::json bridge_json(const Bridge& bridge) { return common::json::to_value(bridge); }

std::expected<Bridge, std::string> parse_bridge(std::string_view text) {
    auto record = common::json::from_text<Bridge>(text);
    if (!record) return std::unexpected(record.error().to_string());
    return std::move(*record);
}

}  // namespace bridge
