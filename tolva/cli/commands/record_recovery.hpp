#pragma once
// The recorded trace kept in `record-recovery.json` in the tolva home while its bundle is being
// written, so a failed export can be repeated with `record stop --output <dir>`.

#include <expected>
#include <optional>

#include "common/fs/fs.hpp"
#include "tolva/cli/error.hpp"
#include "tolva/protocol/tools/record.hpp"

namespace tolva::cli::record_recovery {

inline constexpr std::string_view recovery_file = "record-recovery.json";
inline constexpr std::string_view lock_file = "record-recovery.lock";

// Held from the save through the export to the clear, so two exports never delete each
// other's saved trace.
std::expected<common::fs::FileLock, LocalError> lock();

std::expected<void, LocalError> save(const protocol::tools::RecordedTrace& trace);
std::expected<std::optional<protocol::tools::RecordedTrace>, LocalError> load();
void clear();
bool exists();

}  // namespace tolva::cli::record_recovery
