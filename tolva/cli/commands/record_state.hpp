#pragma once
// The recording in progress: `record-session.json` in the tolva home names the session that
// records, so a `record stop` in another process finds it, and its presence allows one recording
// at a time. Every access holds `record-session.lock`.

#include <expected>
#include <string>

#include "tolva/cli/error.hpp"

namespace tolva::cli::record_state {

inline constexpr std::string_view state_file = "record-session.json";
inline constexpr std::string_view lock_file = "record-session.lock";
inline constexpr std::string_view no_recording_message = "no recording in progress; run `tolva record start` first";
inline constexpr std::string_view already_recording_message =
    "a recording is already in progress; run `tolva record stop` first";

struct RecordSessionState {
    std::string session_id;
    std::string started_at;  // decimal milliseconds since the Unix epoch
    bool operator==(const RecordSessionState&) const = default;
};

struct ReadError {
    LocalError error;
    // No state file at all, as opposed to one that cannot be read or decoded.
    bool absent = false;
};

// Under the lock.
std::expected<RecordSessionState, ReadError> read();
// Creates the state for `session_id`; refuses while any entry of that name exists.
std::expected<void, LocalError> write(const std::string& session_id);
// Removes the state when it still names `session_id`; never fails.
void clear_session(const std::string& session_id);

// The file's text form: two-space indentation and one line feed.
std::string serialize(const RecordSessionState& state);
std::expected<RecordSessionState, std::string> deserialize(std::string_view text);

}  // namespace tolva::cli::record_state
