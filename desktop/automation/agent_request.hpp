#pragma once
// What reaches the agent feature from outside: the front end's agent-control request, the
// identifier and reference rules every id obeys, and one remote call of the service with the
// per-session table that admits each call id once.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/automation/error.hpp"

namespace desktop::automation::agent {

// 1..128 bytes of ASCII letters, digits, "_" and "-".
bool valid_id(std::string_view id);
// Not blank after trimming Unicode white space, at most 256 characters, no control character.
bool valid_file_reference(std::string_view text);

// A JSON integer of zero or more, whichever way the value was built (parsed text gives
// unsigned numbers, values built in code signed ones).
std::optional<std::uint64_t> as_u64(const nlohmann::json& value);

// The words a decoding error uses for an offending JSON value ("null", "integer `5`", "map").
std::string found_text(const nlohmann::json& value);

struct AgentRequest {
    std::string action;  // one of the seven words
    std::optional<std::string> account_id, api_origin, task_id, run_id, activation_id, profile_id, access_token, canary,
        reason, connection_id;
    std::optional<std::uint64_t> revision;
};

inline constexpr std::array<std::string_view, 7> kAgentActions = {"environment", "prepare", "enable",     "status",
                                                                  "preview",     "disable", "disable_all"};

// Decodes the value of the `request` argument; the error is the reason text alone (the caller
// wraps it in "invalid args `request` for command `...`: ").
std::expected<AgentRequest, std::string> decode_agent_request(const nlohmann::json& value);

// ---- remote calls ----

struct Call {
    std::string call_id;
    std::string run_id;
    std::vector<std::string> argv;
    std::string deadline_at;

    // SHA-256 of the compact JSON array of argv.
    std::array<unsigned char, 32> argv_hash() const;
};
// Members of exactly their JSON types; other members are ignored.
std::optional<Call> decode_call(const nlohmann::json& message);
// The compact JSON array text that argv_hash digests.
std::string argv_json(const std::vector<std::string>& argv);

struct CallEntry {
    std::string run_id;
    // The result message as it was sent, kept for resending until it is acknowledged.
    std::shared_ptr<const std::string> result;
    std::array<unsigned char, 32> argv_hash{};
    bool settled = false;
};

inline constexpr std::size_t kMaxCalls = 4096;

struct Calls {
    std::optional<std::string> bound_run;
    std::map<std::string, CallEntry> table;

    // true: new and admitted; false: a repeat of an admitted call.
    std::expected<bool, SkillError> accept(const Call& call);
};

// Time left until the deadline, at most 300 s.
std::expected<std::chrono::milliseconds, SkillError> remaining(const Call& call,
                                                               std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// Seconds since the epoch and the millisecond fraction of an RFC 3339 time with an offset.
std::optional<std::pair<std::int64_t, std::int64_t>> parse_rfc3339(std::string_view text);

inline constexpr std::size_t kMaxMessageBytes = 8388608;
std::expected<std::string, SkillError> wire(const nlohmann::json& message);
nlohmann::json result_error(std::string_view call_id, std::string_view status, std::string_view code, std::string_view message);

}  // namespace desktop::automation::agent
