/*
 * Turns the quiet and verbose flags, or a filter taken from the environment, into one process-wide
 * logging setup, then gates and forwards events to it. init must run first: until it has set the
 * shared installed flag, enabled returns false and log drops its message. Only the first init call
 * has an effect; later ones keep the first settings.
 */
#include "tolva/cli/logging.hpp"

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "common/log/log.hpp"

namespace tolva::cli::logging {

namespace {

struct State {
    std::once_flag once;
    bool installed = false;
};

State& state() {
    static State s;
    return s;
}

std::optional<Level> parse_level(std::string_view w) {
    if (w == "off") return Level::Off;
    if (w == "error") return Level::Error;
    if (w == "warn") return Level::Warn;
    if (w == "info") return Level::Info;
    if (w == "debug") return Level::Debug;
    if (w == "trace") return Level::Trace;
    return std::nullopt;
}

}  // namespace

// Accepts the whole list or nothing: one bad item, including the empty one after a trailing comma,
// yields nullopt. "tolva=debug, warn" gives tolva at Debug, then a directive with no target set at
// Warn.
std::optional<std::vector<Directive>> parse_filter(std::string_view text) {
    std::vector<Directive> out;
    while (true) {
        auto comma = text.find(',');
        std::string_view part = text.substr(0, comma);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
        if (part.empty()) return std::nullopt;
        Directive d;
        // Splits at the first '=', so "a=b=info" fails because "b=info" is no level. Spaces are
        // trimmed only around the whole item, so "tolva = info" fails too.
        if (auto eq = part.find('='); eq != std::string_view::npos) {
            d.target = std::string(part.substr(0, eq));
            auto l = parse_level(part.substr(eq + 1));
            if (!l || d.target.empty()) return std::nullopt;
            for (char c : d.target)
                if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-')) return std::nullopt;
            d.level = *l;
        } else {
            auto l = parse_level(part);
            if (!l) return std::nullopt;
            d.level = *l;
        }
        out.push_back(std::move(d));
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return out;
}

std::string_view level_word(bool quiet, std::uint8_t verbose) {
    if (quiet) return "warn";
    if (verbose == 0) return "info";
    if (verbose == 1) return "debug";
    return "trace";
}

namespace {

std::optional<common::log::Level> shared_level(Level level) {
    switch (level) {
        case Level::Error: return common::log::Level::Error;
        case Level::Warn: return common::log::Level::Warn;
        case Level::Info: return common::log::Level::Info;
        case Level::Debug: return common::log::Level::Debug;
        case Level::Trace: return common::log::Level::Trace;
        // Off has no counterpart as an event level, so enabled rejects it.
        default: return std::nullopt;
    }
}

}  // namespace

// The command line logs through the shared pipeline, so events of the libraries it calls (the
// daemon's start and stop paths among them) reach standard error under the same filter.
void init(bool quiet, std::uint8_t verbose) {
    State& s = state();
    std::call_once(s.once, [&] {
        std::string text = fmt::format("tolva={}", level_word(quiet, verbose));
        // A filter from the environment replaces the flags' choice entirely, but only if
        // parse_filter accepts it; otherwise the flags still decide.
        if (const char* v = std::getenv(std::string(filter_variable).c_str()); v && parse_filter(v)) text = v;
        common::log::Config config;
        config.filter = common::log::Filter::parse(text).value_or(common::log::Filter::level(common::log::Level::Info));
        const char* no_colour = std::getenv("NO_COLOR");
        // An empty NO_COLOR counts as unset and leaves colour on.
        config.ansi = !(no_colour && *no_colour);
        (void)common::log::install(std::move(config));
        s.installed = true;
    });
}

bool enabled(std::string_view target, Level level) {
    auto l = shared_level(level);
    return state().installed && l && common::log::enabled(*l, target);
}

void log(std::string_view target, Level level, std::string_view message) {
    if (!enabled(target, level)) return;
    // The dereference relies on the enabled check above, which fails for levels that shared_level
    // cannot map.
    common::log::event(*shared_level(level), target, message);
}

}  // namespace tolva::cli::logging
