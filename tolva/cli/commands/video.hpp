#pragma once
// `video`: tab recordings kept by the extension, addressed through a private per-recording
// grant cache in the tolva home, and saved to local MP4 files in checked chunks. The owned video
// tools of `quillary-tool` use the same pieces.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tolva/cli/args/parser.hpp"
#include "tolva/cli/error.hpp"
#include "tolva/protocol/tools/video.hpp"

namespace tolva::cli::video {

using protocol::tools::CachedGrant;
using protocol::tools::Listing;
using protocol::tools::VideoReadResult;
using protocol::tools::VideoRecording;

// Which recording a sub-command means.
struct Selector {
    std::optional<std::string> recording;
    std::optional<std::string> browser;
};

struct StartArgs {
    std::string session;
    std::optional<std::int64_t> tab_id;
    std::uint32_t duration_ms = 60000;
    std::string quality = "standard";
    std::optional<std::string> request_id;
};

// "vid_" and 32 lower-case hexadecimal digits.
bool valid_recording_id(std::string_view id);

// <tolva home>/video-<id>.json; "invalid recording ID" for an id that breaks the rule.
std::expected<std::filesystem::path, LocalError> cache_path(std::string_view recording_id);

// The grant as compact JSON, through an exclusive 0600 temporary file, synced, renamed over.
std::expected<void, LocalError> write_video_recording_json(const CachedGrant& grant);

// A cache file's bytes as a grant (absent optional members and nulls both accepted).
std::expected<CachedGrant, std::string> parse_cached_grant(std::string_view bytes);

// The cached grant of `recording_id`, nothing when there is no usable (present, unexpired)
// entry, or an error for a file that cannot be read or parsed or names another recording.
std::expected<std::optional<CachedGrant>, LocalError> lookup_cached_grant(std::string_view recording_id);

// Removes the cache files of expired recordings; files it cannot read or parse stay.
std::expected<void, LocalError> sweep_expired();

nlohmann::json recordings_to_value(const std::vector<VideoRecording>& recordings);

std::string new_request_id();

LocalError capability_error(const CliError& cause);
std::expected<void, CliError> require_video_protocol(const std::string& socket, const std::optional<std::string>& browser,
                                                     const std::optional<std::string>& session);
std::expected<Listing, CliError> list_grants(const std::string& socket, const std::optional<std::string>& browser);
std::expected<CachedGrant, CliError> resolve_grant(const std::string& socket, const Selector& selector);

// One "read" reply checked against the request and the expected size; the chunk's bytes.
std::expected<std::vector<std::uint8_t>, LocalError> read_chunk(const VideoReadResult& reply, std::string_view recording_id,
                                                                std::uint64_t offset, std::uint64_t byte_size);

// Saves a ready recording to `out`: chunks into a hidden ".tolva-video-XXXXXX.part" file beside
// it, synced, then renamed over (overwrite) or hard-linked (never replacing); no partial file is
// ever left at `out`.
std::expected<void, CliError> save_to_file(const std::string& socket, const CachedGrant& grant,
                                           const std::filesystem::path& out, bool overwrite);

std::expected<void, CliError> print_recording(const VideoRecording& recording,
                                              const std::optional<std::filesystem::path>& saved, bool json);
// Prints, then exits 1 (already rendered) when the recording failed or is partial.
std::expected<void, CliError> status_or_unready(const VideoRecording& recording,
                                                const std::optional<std::filesystem::path>& saved, bool json);

// Saves to `out`, marks the record exported, and reports it as `status_or_unready` does.
std::expected<void, CliError> save_and_report(const std::string& socket, CachedGrant grant,
                                              const std::filesystem::path& out, bool overwrite, bool json);

std::expected<protocol::tools::Status, CliError> status_call(const std::string& socket, const CachedGrant& grant);
std::expected<protocol::tools::Status, CliError> stop_call(const std::string& socket, const CachedGrant& grant);
std::expected<void, CliError> discard_call(const std::string& socket, const CachedGrant& grant);
std::expected<VideoReadResult, CliError> read_call(const std::string& socket, const CachedGrant& grant, std::uint64_t offset);

// Removes the cache file of a discarded recording (failures ignored) and prints the discard
// document: compact JSON, or "Deleted <id>".
std::expected<void, CliError> finish_discard(const std::string& recording_id, bool json);

// `video start` once the daemon runs: protocol check, start, cache write, print.
std::expected<void, CliError> start(const std::string& socket, const StartArgs& args, bool json);

// The `video` command: sweep, make sure the daemon runs, run the sub-command.
std::expected<void, CliError> dispatch(const args::Matches& m, bool json);

}  // namespace tolva::cli::video
