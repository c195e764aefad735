#pragma once
// The authority over pairing links and device grants of the remote gateway. All of its state is
// remote-authorization.json in the tolva home; every operation reads the file afresh and every
// change rewrites it whole under an exclusive lock on remote-authorization.lock, so the daemon
// and the `daemon pair|devices|revoke` processes can share it without talking to each other.
// Every operation may block (file I/O, up to half a second of lock waiting).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tolva/daemon/error.hpp"
#include "tolva/daemon/options.hpp"

namespace tolva::daemon::remote {

inline constexpr std::string_view AUTHORIZATION_FILE = "remote-authorization.json";
inline constexpr std::string_view SERVICE_NAME = "Ferrule";

struct Device {
    std::string browser_id;
    std::string token_hash;
    std::optional<std::string> previous_hash;
    std::string label;
    std::int64_t expires_at = 0;
    std::int64_t renew_after = 0;
    bool operator==(const Device&) const = default;
};

struct State {
    std::uint32_t version = 0;
    std::string public_url;
    std::uint64_t pairing_ttl = 0;
    std::uint64_t device_ttl = 0;
    std::uint64_t renew_after = 0;
    std::map<std::string, std::int64_t> pairings;
    std::map<std::string, Device> devices;
};

// The compact JSON document, members in their fixed order.
std::string write_state(const State& state);
// A missing file is the unconfigured state.
std::expected<State, Error> read_state(const std::filesystem::path& path);

struct AuthorizationRequest {
    std::string action;
    std::string next_token;
    std::string label;
};
// One JSON object with exactly the known members; an absent label is "".
std::expected<AuthorizationRequest, std::string> parse_authorization_request(std::string_view body);

struct AuthorizationGrant {
    std::string device_id;
    std::string expires_at;
    std::string renew_after;
    std::string service_name;
};

struct DeviceSummary {
    std::string device_id;
    std::string browser_id;
    std::string label;
    std::string expires_at;
};

struct Authenticated {
    std::string device_id;
    std::string browser_id;
};

// RFC 3339 UTC with whole seconds.
std::string timestamp_text(std::int64_t unix_seconds);
// base64url without padding of SHA-256 of the text's bytes.
std::string token_hash(std::string_view token);
// 32 to 256 bytes of ASCII letters, digits, "-" and "_".
bool token_well_formed(std::string_view token);

class AuthorizationStore {
public:
    explicit AuthorizationStore(std::filesystem::path state_file) : path_(std::move(state_file)) {}

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path lock_path() const;

    std::expected<void, Error> configure(const ServerConfig& config) const;
    std::expected<std::string, Error> pair() const;
    std::expected<AuthorizationGrant, Error> exchange(std::string_view credential, const AuthorizationRequest& request) const;
    std::expected<Authenticated, Error> authenticate(std::string_view credential) const;
    // Whether the device's grant is on record and unexpired. An unreadable or invalid file counts
    // as not, with a warning; a read this process could not make for want of its own resources
    // (descriptors, memory) tells nothing of the grant and is the error.
    std::expected<bool, Error> is_authorized(std::string_view device_id) const;
    std::expected<std::vector<DeviceSummary>, Error> devices() const;
    std::expected<bool, Error> revoke(std::string_view device_id) const;
    std::expected<void, Error> revoke_all() const;

    // Unix seconds now; tests move the clock.
    std::function<std::int64_t()> clock;
    // How long a change waits for the lock before it reports the store busy.
    std::chrono::milliseconds lock_wait{500};

private:
    std::int64_t now() const;
    // Lock, read, apply `change`, write a temporary file, sync, rename, sync the directory.
    std::expected<void, Error> locked_update(const std::function<std::expected<void, Error>(State&, std::int64_t)>& change) const;

    std::filesystem::path path_;
};

}  // namespace tolva::daemon::remote
