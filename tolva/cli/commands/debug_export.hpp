#pragma once
// The printed and saved text forms of the network-debug evidence: indented JSON, records in
// their declared member order, maps and generic values in ascending key order, doubles in their
// shortest form with a signed exponent. The export file is written while the records are walked,
// never built whole in memory, and saved under a new name only.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "tolva/cli/error.hpp"
#include "tolva/protocol/tools/debug.hpp"
#include "tolva/protocol/tools/debug_result.hpp"

namespace tolva::cli::debug {

using protocol::tools::DebugRecording;
using protocol::tools::DebugResult;

// The whole result as one document, without a final line feed.
std::string render_evidence(const DebugResult& result);
// The export document of a recording, without a final line feed.
std::string render_recording(const DebugRecording& recording);

// Writes the export document (no final line feed) to `fd`, a buffer at a time; the first
// failing write is returned as its error number.
std::expected<void, int> write_debug_recording(int fd, const DebugRecording& recording);

// Saves the recording as a new file at `destination` (never replacing anything there) and
// returns the file's size in bytes.
std::expected<std::uint64_t, LocalError> export_debug_recording(const DebugRecording& recording,
                                                                const std::filesystem::path& destination);

}  // namespace tolva::cli::debug
