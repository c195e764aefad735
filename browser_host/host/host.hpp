#pragma once
// The host half of the bridge: the quillary-browser-host program's checks, records and its
// request server. The browser starts the program for the extension; the desktop application
// reaches it over loopback TCP through the discovery file.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "browser_host/error.hpp"

namespace bridge::host {

struct HostLimits {
    std::chrono::milliseconds hello{10000};
    std::chrono::milliseconds authenticate{3000};
    std::chrono::milliseconds native_write{3000};
    std::chrono::milliseconds reply_write{2000};
    std::chrono::milliseconds extension_answer{30000};
    std::chrono::milliseconds lease{90000};
};

inline constexpr std::size_t kMaxConnections = 16;
inline constexpr std::size_t kEventCapacity = 32;
inline constexpr std::int64_t kLeaseTtlMs = 90000;

// Byte-for-byte one of the configured extension origins ("chrome-extension://<id>/").
bool trusted_origin(std::string_view origin);

// version is the integer 1, id passes valid_id, params is an object.
bool request_valid(const nlohmann::json& request);

nlohmann::json response(const nlohmann::json& id, nlohmann::json result);
nlohmann::json failure(const nlohmann::json& id, std::string_view code, std::string_view message);

// 1 to `max_bytes` bytes of UTF-8 with no control character (general category Cc).
bool bounded_text(const nlohmann::json& value, std::size_t max_bytes);

bool valid_pairing_url(std::string_view url);
bool valid_connect(const nlohmann::json& params, std::string_view host_profile_id);

bool is_loopback(std::string_view address_text);

struct Owner {
    std::string ownerId;
    std::string accountId;
    std::string profileId;
    std::chrono::steady_clock::time_point expiry;
    std::uint64_t connection = 0;

    bool matches(std::uint64_t connection_id, const nlohmann::json& params) const;
    // The request telling the extension to let go, under a fresh id.
    nlohmann::json release(std::string_view method) const;
};

// Makes `path` a private (0700) real directory, creating it when missing.
std::expected<void, IoError> secure_dir(const std::filesystem::path& path);

// Runs the whole host on the given descriptors (standard input and output in the program):
// origin check, hello, discovery file, then the request server until the extension leaves.
// Success means the extension closed its side.
std::expected<void, IoError> serve(std::string origin, int in_fd, int out_fd, HostLimits limits = {});

}  // namespace bridge::host
