#pragma once
// The answer of a command whose subsystem is not part of this build yet.

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "tolva/cli/error.hpp"

namespace tolva::cli {

inline std::string not_available_text(std::string_view command) {
    return fmt::format("`tolva {}` is not available yet in this build", command);
}

inline LocalError not_available_local(std::string_view command) {
    return ipc_client::local_error(not_available_text(command));
}

// As a locally built error of the daemon's shape: code unsupported, exit code 1.
inline CliError not_available(std::string_view command) {
    return CliError::Rpc{ErrorCode::Unsupported, not_available_text(command), std::nullopt, std::nullopt};
}

}  // namespace tolva::cli
