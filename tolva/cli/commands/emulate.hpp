#pragma once
// `emulate`: device presets and single overrides checked here, before the daemon is involved.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tolva/cli/args/parser.hpp"
#include "tolva/cli/error.hpp"
#include "tolva/protocol/tools/emulation.hpp"

namespace tolva::cli::emulate {

struct DevicePreset {
    std::string_view name;
    std::string_view user_agent;
    double device_scale_factor;
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t max_touch_points;
    bool mobile;
};

struct EmulateArgs {
    std::string session;
    std::optional<std::int64_t> tab_id;
    std::optional<std::string> device;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<double> dpr;
    bool mobile = false;
    bool no_mobile = false;
    std::optional<std::string> ua;
    std::optional<std::string> accept_language;
    bool touch = false;
    bool no_touch = false;
    std::optional<std::uint32_t> max_touch_points;
    bool off = false;
};

EmulateArgs read_args(const args::Matches& m);
const DevicePreset* find_preset(std::string_view name);
std::string preset_names();
std::expected<protocol::tools::EmulateParams, CliError> build_params(const EmulateArgs& args);
std::expected<void, CliError> dispatch(const EmulateArgs& args, bool json);

}  // namespace tolva::cli::emulate
