#pragma once
// `upload` and `download`: local files cross to the browser only through the daemon's staging
// area, in chunks on fresh connections, and a downloaded file appears at its path complete or
// not at all.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tolva/cli/args/parser.hpp"
#include "tolva/cli/error.hpp"

namespace tolva::cli {

namespace upload {

inline constexpr std::size_t max_files = 20;

// One staged file: the daemon's transfer id and the name it was staged under.
struct StagedEntry {
    std::string transfer_id;
    std::string name;
};

// The final component of the path as given ("a/b/" gives "b"); none for a root, ".", ".." or
// a name that is not UTF-8.
std::optional<std::string> upload_basename(std::string_view path);

// Stages one local file: open, check, transfer.begin, chunks at the daemon's offsets, finish.
// The entry is added as soon as the transfer exists, so a later failure still releases it.
std::expected<void, CliError> stage_file(std::string_view path, const std::string& session_id,
                                         const std::string& socket, std::vector<StagedEntry>& staged);

// Releases every staged transfer; its own failures are dropped.
void release_staged(const std::string& socket, const std::vector<StagedEntry>& staged);

std::expected<void, CliError> dispatch(const args::Matches& m, bool json);

}  // namespace upload

namespace download {

// The `--out` value made absolute against the current folder without touching the file
// system: "." components and doubled separators go, ".." stays. The value itself when the
// current folder cannot be read or the value is empty.
std::filesystem::path absolute_output_path(const std::string& out);

// The data of a `dialog_pending` refusal amended with `download_output` (path, overwrite,
// saved false, resume_argv); false when the data names no operation.
bool amend_dialog_pending(nlohmann::json& data, std::string& message, const std::string& session,
                          const std::string& out, bool overwrite);

// Pulls a transfer the daemon retains into `out_path`: a 0600 staged file beside it, synced,
// then renamed (with `overwrite`) or linked so that an existing file is never replaced; the
// folder is synced after. A failure leaves neither a partial output nor the staged file.
std::expected<void, CliError> save_retained_download(const std::string& socket_path, const std::string& transfer_id,
                                                     const std::string& out_path, bool overwrite);

std::expected<void, CliError> dispatch(const args::Matches& m, bool json);

}  // namespace download

}  // namespace tolva::cli
