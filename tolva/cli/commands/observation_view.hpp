#pragma once
// Saved synchronization replies: reading one back from a file, stamping a live reply with the
// origin of its observation or letting it reuse an exact unchanged baseline, and `view`, which
// shows a window of a saved observation's lines without any browser.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tolva/cli/args/parser.hpp"
#include "tolva/cli/error.hpp"

namespace tolva::cli::observation_view {

// Larger files are refused after reading one byte past this.
inline constexpr std::size_t max_observation_file_bytes = 32u * 1024 * 1024;

// The synchronization reply of a saved sync or step reply (a step reply's `post`).
std::expected<nlohmann::json, LocalError> read_observation_file(const std::filesystem::path& path);

// Stamps a reply that carries an observation with its origin; otherwise, given a baseline,
// records whether the baseline's observation is reused and reuses it when it is the exact
// unchanged predecessor captured in this session.
void present_sync_reply(nlohmann::json& reply, std::string_view session_id, const std::optional<nlohmann::json>& baseline);

// SHA-256 of the compact JSON text (keys in ascending order), as 64 lower-case hex digits.
std::string payload_digest(const nlohmann::json& value);
bool context_id_matches(const nlohmann::json& value, std::string_view id);

struct ViewArgs {
    std::string file;
    std::uint32_t start_line = 1;
    std::uint32_t line_count = 120;
    std::optional<std::string> find;
};
ViewArgs read_view_args(const args::Matches& m);
// The view record of a saved reply file, as printed.
std::expected<nlohmann::json, LocalError> view_record(const ViewArgs& a);
std::expected<void, CliError> dispatch(const ViewArgs& a);

}  // namespace tolva::cli::observation_view
