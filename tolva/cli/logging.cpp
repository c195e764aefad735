#include "tolva/cli/logging.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

namespace tolva::cli::logging {

namespace {

struct State {
    std::once_flag once;
    std::vector<Directive> directives;
    bool colour = true;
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

std::string_view level_name(Level l) {
    switch (l) {
        case Level::Error: return "ERROR";
        case Level::Warn: return " WARN";
        case Level::Info: return " INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
        default: return "";
    }
}

std::string_view level_colour(Level l) {
    switch (l) {
        case Level::Error: return "\x1b[31m";
        case Level::Warn: return "\x1b[33m";
        case Level::Info: return "\x1b[32m";
        case Level::Debug: return "\x1b[34m";
        default: return "\x1b[35m";
    }
}

bool target_matches(std::string_view target, std::string_view prefix) {
    if (prefix.empty()) return true;
    if (!target.starts_with(prefix)) return false;
    return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

}  // namespace

std::optional<std::vector<Directive>> parse_filter(std::string_view text) {
    std::vector<Directive> out;
    while (true) {
        auto comma = text.find(',');
        std::string_view part = text.substr(0, comma);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
        if (part.empty()) return std::nullopt;
        Directive d;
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

void init(bool quiet, std::uint8_t verbose) {
    State& s = state();
    std::call_once(s.once, [&] {
        std::optional<std::vector<Directive>> parsed;
        if (const char* v = std::getenv(std::string(filter_variable).c_str())) parsed = parse_filter(v);
        if (parsed) {
            s.directives = std::move(*parsed);
        } else {
            s.directives = {Directive{"tolva", *parse_level(level_word(quiet, verbose))}};
        }
        const char* no_colour = std::getenv("NO_COLOR");
        s.colour = !(no_colour && *no_colour);
        s.installed = true;
    });
}

bool enabled(std::string_view target, Level level) {
    State& s = state();
    if (!s.installed || level == Level::Off) return false;
    // The most specific matching directive decides.
    const Directive* best = nullptr;
    for (const auto& d : s.directives)
        if (target_matches(target, d.target) && (!best || d.target.size() >= best->target.size())) best = &d;
    return best && level <= best->level;
}

void log(std::string_view target, Level level, std::string_view message) {
    if (!enabled(target, level)) return;
    auto now = std::chrono::system_clock::now();
    auto secs = std::chrono::system_clock::to_time_t(now);
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    std::tm tm{};
    gmtime_r(&secs, &tm);
    std::string stamp = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                                    tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
    std::string line;
    if (state().colour)
        line = fmt::format("\x1b[2m{}\x1b[0m {}{}\x1b[0m \x1b[2m{}:\x1b[0m {}\n", stamp, level_colour(level),
                           level_name(level), target, message);
    else
        line = fmt::format("{} {} {}: {}\n", stamp, level_name(level), target, message);
    (void)std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace tolva::cli::logging
