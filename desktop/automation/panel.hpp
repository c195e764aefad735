#pragma once
// The diagnostic test panel's actions: one request at a time on the runtime.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "desktop/automation/state.hpp"

namespace desktop::automation {

struct Request {
    std::string action;
    std::optional<std::string> name;
    nlohmann::json params;
    std::optional<std::string> account_id, api_origin, profile_id, browser_id, request_id, url, ref, value, key;
    std::optional<std::uint32_t> width, height;
    std::optional<bool> focus;
};

const std::vector<std::string>& request_actions();
// Strict decoding; the error names the offending key or value.
std::expected<Request, std::string> parse_request(const nlohmann::json& value);

std::expected<bool, SkillError> interrupts_current(const Request& r);
std::expected<std::vector<std::string>, SkillError> operation_args(const Request& r, std::string_view session_id);

boost::asio::awaitable<std::expected<nlohmann::json, SkillError>> execute(FerruleState& state, Paths paths, Request request);

}  // namespace desktop::automation
