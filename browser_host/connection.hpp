#pragma once
// The desktop application's layer over the bridge client: finding answering hosts, one request
// under a time limit, and turning every failure into a coded error for the automation commands.
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "browser_host/client.hpp"
#include "browser_host/records.hpp"

namespace bridge {

// A failure as the automation commands report it: a lower-snake-case code and a sentence.
struct CodedError {
    std::string code;
    std::string message;
    std::optional<int> raw_os_error;
};

namespace connection {

struct Limits {
    std::chrono::milliseconds connect_request{25000};  // "browser.connect"
    std::chrono::milliseconds other_request{12000};
    std::chrono::milliseconds probe_connect{500};
    std::chrono::milliseconds probe_info{500};
    ClientLimits client{};
};

// One request on a client used exclusively for the call; the reply's "result" or an error.
boost::asio::awaitable<std::expected<nlohmann::json, CodedError>> request(Client& client, std::string method,
                                                                          nlohmann::json params, Limits limits = {});

struct Available {
    Bridge bridge;
    Client client;  // connected, has just answered "bridge.info"
};

// Hosts that answer "bridge.info" for the profile and host their discovery file names, in
// discovery order. Discovery runs on `blocking`, a pool for file-system work.
boost::asio::awaitable<std::expected<std::vector<Available>, CodedError>> available(boost::asio::any_io_executor blocking,
                                                                                   Limits limits = {});

// One profile object per answering host; no connection stays open.
boost::asio::awaitable<std::expected<nlohmann::json, CodedError>> profiles(boost::asio::any_io_executor blocking,
                                                                           Limits limits = {});

}  // namespace connection

// Profile summaries of answering hosts, searching for up to `total` with pauses; never fails.
// `complete`, when given, tells whether the search ended normally (false after an error, or when
// the deadline cut an attempt short).
boost::asio::awaitable<nlohmann::json> environment_profiles(boost::asio::any_io_executor blocking,
                                                            std::chrono::milliseconds total = std::chrono::seconds(5),
                                                            std::chrono::milliseconds pause = std::chrono::milliseconds(500),
                                                            connection::Limits limits = {}, bool* complete = nullptr);

// Runs `attempt` until it yields a non-empty array, within `total`; an error or the deadline
// during an attempt ends the search with an empty array (and `complete` false).
boost::asio::awaitable<nlohmann::json> retry_discovery(
    std::chrono::milliseconds total, std::chrono::milliseconds pause,
    std::function<boost::asio::awaitable<std::expected<nlohmann::json, CodedError>>()> attempt, bool* complete = nullptr);

// The code a failed tolva probe should carry: "bridge_timeout" for time-outs,
// "bridge_disconnected" when no browser is connected, else `code` unchanged.
std::string browser_probe_code(std::string_view code, const nlohmann::json* details);

std::expected<std::size_t, CodedError> selected_index(const std::vector<std::string>& profile_ids,
                                                      const std::optional<std::string>& requested);

std::optional<std::string> granted_browser(const nlohmann::json& devices, std::string_view device_id);

}  // namespace bridge
