#pragma once
// A recorded trace leaves tolva as a bundle directory: `<dir>/trace.json` and, for version 3,
// one text file per page state under `<dir>/states/`. The bundle is written into a staging
// directory inside `<dir>` and moved into place file by file, each replaced file kept as a
// backup until the whole bundle stands, so a failed export leaves the previous bundle as it was.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolva/cli/error.hpp"
#include "tolva/protocol/tools/record.hpp"

namespace tolva::cli::record {

// Refuses an --output that cannot become a bundle directory (a symbolic link, an existing
// non-directory, a new name ending in ".json"), before any recording work starts. Reads only.
std::expected<void, LocalError> check_output_dir(const std::filesystem::path& path);
LocalError output_path_error(const std::filesystem::path& path);
// The last component is a plain name whose extension, after a "." that does not start the
// name, is "json" in any letter case.
bool has_json_extension(const std::filesystem::path& path);

namespace bundle {

inline constexpr std::string_view lock_name = ".tolva-record-export.lock";
inline constexpr std::string_view stage_prefix = ".tolva-record-stage-";

struct ExportedBundle {
    std::optional<std::filesystem::path> states_dir;  // absent for version 2
    std::uint32_t version = 3;
    bool no_state_files = false;
};

// s1, s2, … s10: "s" and a decimal number without leading zeros.
bool is_canonical_state_id(std::string_view id);

std::expected<ExportedBundle, LocalError> export_trace_bundle(const std::filesystem::path& dir,
                                                              const protocol::tools::RecordedTrace& trace);

// Saves the trace as the recovery file, exports it, and clears the recovery file after a
// successful export; a failed export says how to recover the saved trace.
std::expected<ExportedBundle, LocalError> export_with_recovery(const std::filesystem::path& dir,
                                                               const protocol::tools::RecordedTrace& trace);

struct RecoveredExport {
    protocol::tools::RecordedTrace trace;
    ExportedBundle bundle;
};

// Exports the trace an earlier failed export kept in the recovery file, as
// `export_with_recovery` does; the file goes once the bundle stands, even when saving the trace
// there again failed. Absent when no trace is kept.
std::expected<std::optional<RecoveredExport>, LocalError> export_kept_trace(const std::filesystem::path& dir);

// The trace document of a version-3 bundle: the state bodies replaced by their file names.
std::string bundle_document(const protocol::tools::TraceV3& trace);

// Writes every state body to `<states_dir>/<name>`, then `trace_text` and one line feed to
// `<staging_dir>/trace.json`; the first failed write ends it.
std::expected<void, LocalError> write_staged_bundle(const std::vector<std::pair<std::string, std::string_view>>& state_files,
                                                    const std::filesystem::path& states_dir,
                                                    const std::filesystem::path& staging_dir, std::string_view trace_text);

}  // namespace bundle

}  // namespace tolva::cli::record
