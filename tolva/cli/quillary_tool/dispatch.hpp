#pragma once
// `tolva quillary-tool <name> --session <id> --params <json>`: the desktop application's bounded
// JSON tool-call surface. The parameter object is checked strictly per tool before the daemon is
// contacted; screenshot and record tools are forwarded as one request, video tools run here.

#include <expected>
#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tolva/cli/commands/quillary_tool_args.hpp"
#include "tolva/cli/error.hpp"

namespace tolva::cli::quillary_tool {

std::expected<void, CliError> dispatch(const QuillaryToolArgs& args, bool json);

// The path rule of `output` and `out`: an absolute path without a ".." component, used as given.
std::expected<std::filesystem::path, LocalError> absolute_output_path(const nlohmann::json& value);

// `output` of record_stop and record_await: a new bundle directory in a writable parent,
// checked before the recording is touched.
std::expected<std::filesystem::path, LocalError> check_record_output(const nlohmann::json& value);

// Writes the completed recording in `result` as a bundle at `output`; when that fails, keeps
// the whole trace in a private recovery file and says so in `result`.
std::expected<void, LocalError> export_recording(nlohmann::json& result, const std::filesystem::path& output);

bool valid_recording_id(std::string_view text);
bool valid_quality(std::string_view text);
bool valid_request_id(std::string_view text);

}  // namespace tolva::cli::quillary_tool
