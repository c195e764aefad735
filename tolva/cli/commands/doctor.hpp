#pragma once
// `tolva doctor`: eight checks of an installation, as text lines or a JSON array.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "tolva/cli/error.hpp"

namespace tolva::cli::doctor {

enum class CheckStatus { Ok, Fail, Warn, Na };

struct DoctorCheck {
    std::string name;
    CheckStatus status = CheckStatus::Ok;
    std::string detail;
    std::optional<std::string> hint;
};

std::string format_age(std::uint64_t seconds);
std::expected<std::vector<DoctorCheck>, CliError> run(bool json);
// The command: exit 1 (nothing more printed) when any check fails.
std::expected<void, CliError> dispatch(bool json);

}  // namespace tolva::cli::doctor
