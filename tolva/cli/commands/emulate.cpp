#include "tolva/cli/commands/emulate.hpp"

#include <array>
#include <cstdio>

#include <fmt/format.h>

#include "common/json/codec.hpp"
#include "common/json/writer.hpp"
#include "tolva/cli/call/bindings.hpp"
#include "tolva/cli/call/business_rpc.hpp"
#include "tolva/cli/call/ensure_daemon.hpp"
#include "tolva/cli/commands/actions.hpp"

namespace tolva::cli::emulate {

namespace pt = protocol::tools;
namespace cj = common::json;

namespace {

constexpr std::string_view ios_ua =
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 "
    "Mobile/15E148 Safari/604.1";

constexpr std::array<DevicePreset, 7> presets{{
    {"iphone-14", ios_ua, 3.0, 390, 844, 5, true},
    {"iphone-14-pro-max", ios_ua, 3.0, 430, 932, 5, true},
    {"iphone-se", ios_ua, 2.0, 375, 667, 5, true},
    {"pixel-7",
     "Mozilla/5.0 (Linux; Android 14; Pixel 7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.6099.43 Mobile "
     "Safari/537.36",
     2.625, 412, 915, 5, true},
    {"galaxy-s23",
     "Mozilla/5.0 (Linux; Android 14; SM-S911B) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.6099.43 Mobile "
     "Safari/537.36",
     3.0, 360, 780, 5, true},
    {"ipad-mini",
     "Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 "
     "Mobile/15E148 Safari/604.1",
     2.0, 744, 1133, 5, true},
    {"galaxy-tab-s8",
     "Mozilla/5.0 (Linux; Android 14; SM-X700) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.6099.43 "
     "Safari/537.36",
     2.0, 800, 1280, 5, true},
}};

CliError invalid(std::string message) {
    return CliError(CliError::Rpc{ErrorCode::InvalidParams, std::move(message), std::nullopt, std::nullopt});
}

void write_out(std::string_view text) {
    (void)std::fwrite(text.data(), 1, text.size(), stdout);
    (void)std::fflush(stdout);
}

}  // namespace

EmulateArgs read_args(const args::Matches& m) {
    EmulateArgs a;
    a.session = m.get<std::string>("session").value_or("");
    a.tab_id = m.get<std::int64_t>("tab_id");
    a.device = m.get<std::string>("device");
    a.width = m.get<std::uint32_t>("width");
    a.height = m.get<std::uint32_t>("height");
    a.dpr = m.get<double>("dpr");
    a.mobile = m.flag("mobile");
    a.no_mobile = m.flag("no_mobile");
    a.ua = m.get<std::string>("ua");
    a.accept_language = m.get<std::string>("accept_language");
    a.touch = m.flag("touch");
    a.no_touch = m.flag("no_touch");
    a.max_touch_points = m.get<std::uint32_t>("max_touch_points");
    a.off = m.flag("off");
    return a;
}

const DevicePreset* find_preset(std::string_view name) {
    for (const auto& p : presets)
        if (p.name == name) return &p;
    return nullptr;
}

std::string preset_names() {
    std::string out;
    for (const auto& p : presets) out += (out.empty() ? "" : ", ") + std::string(p.name);
    return out;
}

std::expected<pt::EmulateParams, CliError> build_params(const EmulateArgs& a) {
    constexpr std::string_view off_conflict = "--off cannot be combined with --device or manual emulation options";
    bool manual = a.width || a.height || a.dpr || a.mobile || a.no_mobile || a.ua || a.accept_language || a.touch ||
                  a.no_touch;
    if (manual && a.off) return std::unexpected(invalid(std::string(off_conflict)));
    pt::EmulateParams p;
    p.session_id = a.session;
    p.tab_id = a.tab_id;
    if (!manual) {
        if (a.off) {
            if (a.device || a.max_touch_points) return std::unexpected(invalid(std::string(off_conflict)));
            p.off = true;
            return p;
        }
        if (!a.device && !a.max_touch_points)
            return std::unexpected(invalid(fmt::format(
                "nothing to do: pass --device <preset> ({}), manual options (--width/--height/--dpr/--mobile/--ua/--touch), or --off",
                preset_names())));
    }
    pt::EmulateOverrides o;
    if (a.device) {
        const DevicePreset* preset = find_preset(*a.device);
        if (!preset) {
            std::string quoted;
            cj::append_escaped(quoted, *a.device);
            return std::unexpected(invalid(fmt::format("unknown device preset {} (available: {})", quoted, preset_names())));
        }
        o.width = preset->width;
        o.height = preset->height;
        o.device_scale_factor = preset->device_scale_factor;
        o.mobile = preset->mobile;
        o.user_agent = std::string(preset->user_agent);
        o.max_touch_points = preset->max_touch_points;
        o.touch = true;
    }
    if (a.width) o.width = a.width;
    if (a.height) o.height = a.height;
    if (a.dpr) o.device_scale_factor = a.dpr;
    if (a.mobile) o.mobile = true;
    if (a.no_mobile) o.mobile = false;
    if (a.ua) o.user_agent = a.ua;
    if (a.accept_language) o.accept_language = a.accept_language;
    if (a.touch || a.max_touch_points) o.touch = true;
    if (a.no_touch) o.touch = false;
    if (a.max_touch_points) o.max_touch_points = a.max_touch_points;
    if (o.width.has_value() != o.height.has_value())
        return std::unexpected(invalid("--width and --height must be provided together"));
    if (!o.width && (o.device_scale_factor || o.mobile))
        return std::unexpected(invalid("--dpr/--mobile/--no-mobile require --width/--height (viewport metrics need dimensions)"));
    if (o.accept_language && !o.user_agent) return std::unexpected(invalid("--accept-language requires --ua"));
    p.overrides = std::move(o);
    return p;
}

std::expected<void, CliError> dispatch(const EmulateArgs& a, bool json) {
    auto params = build_params(a);
    if (!params) return std::unexpected(std::move(params.error()));
    auto socket = ensure_daemon::daemon_socket();
    if (!socket) return std::unexpected(std::move(socket.error()));
    auto r = business_rpc::bindings::call(business_rpc::bindings::emulate, *socket, *params);
    if (!r) return std::unexpected(std::move(r.error()));
    if (json) {
        std::string out = cj::to_text(*r, cj::Style::Pretty);
        out.push_back('\n');
        write_out(out);
        return {};
    }
    std::string line;
    if (r->cleared) {
        line = fmt::format("tab={} emulation cleared\n", r->tab_id);
    } else {
        line = fmt::format("tab={} emulation applied", r->tab_id);
        if (a.device) line += fmt::format(" device={}", *a.device);
        if (const auto& ap = r->applied) {
            if (ap->width && ap->height) {
                line += fmt::format(" viewport={}x{}", *ap->width, *ap->height);
                if (ap->device_scale_factor) line += "@" + output::plain_number(*ap->device_scale_factor) + "x";
                if (ap->mobile.value_or(false)) line += " mobile";
            }
            if (ap->user_agent) line += " ua";
            if (ap->touch.value_or(false)) line += " touch";
        }
        line += '\n';
    }
    if (r->note) line += fmt::format("note: {}\n", output::page_text(*r->note, ::isatty(1) == 1));
    write_out(line);
    return {};
}

}  // namespace tolva::cli::emulate
