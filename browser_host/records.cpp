#include "browser_host/records.hpp"

#include <optional>
#include <set>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace bridge {

nlohmann::json host_info_json(const HostInfo& info) {
    return nlohmann::json{{"version", info.version},
                          {"hostId", info.hostId},
                          {"profileId", info.profileId},
                          {"browserName", info.browserName},
                          {"extensionVersion", info.extensionVersion}};
}

nlohmann::json bridge_json(const Bridge& bridge) {
    auto out = host_info_json(bridge.info);
    out["port"] = bridge.port;
    out["secret"] = bridge.secret;
    return out;
}

namespace {

// Parses while refusing repeated member names, which the generic parser would silently merge.
std::expected<nlohmann::json, std::string> parse_no_duplicates(std::string_view text) {
    std::vector<std::set<std::string>> seen;
    std::optional<std::string> duplicate;
    auto cb = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        switch (event) {
        case nlohmann::json::parse_event_t::object_start: seen.emplace_back(); break;
        case nlohmann::json::parse_event_t::object_end:
            if (!seen.empty()) seen.pop_back();
            break;
        case nlohmann::json::parse_event_t::key:
            if (!seen.empty() && parsed.is_string() && !seen.back().insert(parsed.get<std::string>()).second &&
                !duplicate) {
                duplicate = parsed.get<std::string>();
            }
            break;
        default: break;
        }
        return true;
    };
    auto value = nlohmann::json::parse(text.begin(), text.end(), cb, false);
    if (value.is_discarded()) return std::unexpected(std::string("invalid JSON"));
    if (duplicate) return std::unexpected(fmt::format("duplicate field `{}`", *duplicate));
    return value;
}

std::expected<std::string, std::string> text_member(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return std::unexpected(fmt::format("missing field `{}`", key));
    if (!it->is_string()) return std::unexpected(fmt::format("invalid type for `{}`, expected a string", key));
    return it->get<std::string>();
}

std::expected<std::uint64_t, std::string> unsigned_member(const nlohmann::json& obj, const char* key,
                                                          std::uint64_t max) {
    auto it = obj.find(key);
    if (it == obj.end()) return std::unexpected(fmt::format("missing field `{}`", key));
    if (it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        if (v <= max) return v;
        return std::unexpected(fmt::format("invalid value for `{}`, expected at most {}", key, max));
    }
    if (it->is_number_integer()) return std::unexpected(fmt::format("invalid value for `{}`, expected unsigned", key));
    return std::unexpected(fmt::format("invalid type for `{}`, expected an integer", key));
}

}  // namespace

std::expected<Bridge, std::string> parse_bridge(std::string_view text) {
    auto value = parse_no_duplicates(text);
    if (!value) return std::unexpected(value.error());
    if (!value->is_object()) return std::unexpected(std::string("invalid type, expected an object"));
    Bridge out;
    auto version = unsigned_member(*value, "version", 255);
    if (!version) return std::unexpected(version.error());
    out.info.version = static_cast<std::uint8_t>(*version);
    for (auto [key, field] : {std::pair{"hostId", &out.info.hostId}, std::pair{"profileId", &out.info.profileId},
                              std::pair{"browserName", &out.info.browserName},
                              std::pair{"extensionVersion", &out.info.extensionVersion},
                              std::pair{"secret", &out.secret}}) {
        auto v = text_member(*value, key);
        if (!v) return std::unexpected(v.error());
        *field = std::move(*v);
    }
    auto port = unsigned_member(*value, "port", 65535);
    if (!port) return std::unexpected(port.error());
    out.port = static_cast<std::uint16_t>(*port);
    return out;
}

}  // namespace bridge
