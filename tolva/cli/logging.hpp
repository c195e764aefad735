#pragma once
// Command-line logging: one human-readable line per event on standard error.
//
// Filter variable TOLVA_LOG: comma-separated directives, each "LEVEL" (every target) or
// "TARGET=LEVEL" (that target and the ones below it, "tolva::cli" for example), LEVEL one of
// off, error, warn, info, debug, trace. When it is unset or any directive is invalid, the single
// directive "tolva=<level>" chosen from --quiet and -v applies.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolva::cli::logging {

enum class Level : std::uint8_t { Off, Error, Warn, Info, Debug, Trace };

struct Directive {
    std::string target;  // empty: every target
    Level level = Level::Info;
};

inline constexpr std::string_view filter_variable = "TOLVA_LOG";

std::optional<std::vector<Directive>> parse_filter(std::string_view text);
std::string_view level_word(bool quiet, std::uint8_t verbose);

// Installs the process-wide filter and sink; a second call changes nothing.
void init(bool quiet, std::uint8_t verbose);
bool enabled(std::string_view target, Level level);
void log(std::string_view target, Level level, std::string_view message);

}  // namespace tolva::cli::logging
