#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "common/version.hpp"
#include "tolva/daemon/start.hpp"

namespace {

std::optional<tolva::daemon::Duration> duration(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == 0) return std::nullopt;
    auto n = std::stoull(std::string(s.substr(0, i)));
    auto unit = s.substr(i);
    if (unit.empty() || unit == "s") return std::chrono::seconds(n);
    if (unit == "ms") return std::chrono::milliseconds(n);
    if (unit == "m") return std::chrono::minutes(n);
    return std::nullopt;
}

int daemon_command(int argc, char** argv) {
    if (argc < 3) return 1;
    std::string_view action = argv[2];
    tolva::daemon::StartOptions start;
    for (int i = 3; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--foreground") start.foreground = true;
        else if (a == "--port" && i + 1 < argc) start.port = static_cast<std::uint16_t>(std::stoul(argv[++i]));
        else if (a == "--daemon-idle" && i + 1 < argc) start.daemon_idle = duration(argv[++i]);
        else if (a == "--session-idle" && i + 1 < argc) start.session_idle = duration(argv[++i]);
        else return 1;
    }
    std::expected<void, tolva::daemon::Error> r;
    if (action == "start") {
        r = tolva::daemon::run_start(start);
    } else if (action == "stop") {
        auto s = tolva::daemon::stop_local_daemon();
        if (!s) r = std::unexpected(s.error());
    } else if (action == "restart") {
        auto s = tolva::daemon::stop_local_daemon();
        if (!s) r = std::unexpected(s.error().context("restart failed during stop phase"));
        else r = tolva::daemon::run_start(start);
    } else {
        return 1;
    }
    if (!r) {
        std::fprintf(stderr, "error: %s\n", r.error().chain().c_str());
        return 2;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    if (argc >= 2 && std::strcmp(argv[1], "daemon") == 0) return daemon_command(argc, argv);
    std::printf(
        "tolva %.*s: browser automation from the command line\n\n"
        "Usage: tolva [OPTIONS] <COMMAND>\n",
        static_cast<int>(common::product_version().size()), common::product_version().data());
    return 0;
}
