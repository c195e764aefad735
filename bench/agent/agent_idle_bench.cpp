// What enabled runners cost while nothing happens: the application's automation runtime enables
// N runners (4 by default) against the fake maker service, each through the enable action to a
// ready session, and then sits idle. Over the window (60 s by default) it reads the process's
// processor time (user + system, /proc/self/stat) and its threads' context switches, and
// compares them with the same runtime idle without runners, measured just before in the same
// run. An idle runner should cost next to nothing: its session's tick, and no timer beside it
// that wakes while the session is quiet.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "../support.hpp"
#include "desktop/automation/agent_control.hpp"
#include "desktop/automation/state.hpp"
#include "desktop/automation/supervise.hpp"
#include "desktop/automation/tests/maker_fixture.hpp"

namespace {

namespace am = desktop::automation;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

void must(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "bench setup failed: %s\n", what.c_str());
        std::exit(1);
    }
}

// The process's processor time so far, in milliseconds, and its threads' context switches.
struct Usage {
    double cpu_ms = 0;
    long switches = 0;
};

Usage usage() {
    Usage u;
    std::ifstream in("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the command name, which may hold spaces, start after its ")".
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    u.cpu_ms = static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (auto* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream status(std::string("/proc/self/task/") + e->d_name + "/status");
            std::string line;
            while (std::getline(status, line)) {
                if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
                    u.switches += std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10);
            }
        }
        ::closedir(d);
    }
    return u;
}

// Processor milliseconds and context switches per second over `window`.
std::pair<double, double> idle_rates(std::chrono::seconds window) {
    auto a = usage();
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(window);
    auto b = usage();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return {(b.cpu_ms - a.cpu_ms) / s, static_cast<double>(b.switches - a.switches) / s};
}

asio::awaitable<std::expected<std::string, am::SkillError>> version() { co_return std::string(am::kRequiredVersion); }
asio::awaitable<std::expected<json, am::SkillError>> paired(std::optional<std::string>, std::shared_ptr<am::agent::Runner>,
                                                            std::uint64_t) {
    co_return json{{"profile_id", "Default"}};
}
asio::awaitable<json> refuse(am::agent::Call call, std::shared_ptr<am::agent::Runner>, am::agent::Credentials, std::uint64_t) {
    co_return am::agent::result_error(call.call_id, "failed", "COMMAND_NOT_AVAILABLE", "Command is not enabled by this connection.");
}

}  // namespace

int main(int argc, char** argv) {
    bench::answer_help(argc, argv,
                       "usage: agent_idle_bench [--seconds N] [--runners N] [--smoke]\n"
                       "  Processor time and context switches of the automation runtime with N enabled, idle\n"
                       "  runners (default 4) over N seconds (default 60), against the same runtime without\n"
                       "  runners just before.\n"
                       "  --smoke  one runner, 2 s (CI)");
    int seconds = 60, runners = 4;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--smoke") {
            seconds = 2;
            runners = 1;
        } else if (a == "--seconds" && i + 1 < argc) {
            seconds = std::atoi(argv[++i]);
        } else if (a == "--runners" && i + 1 < argc) {
            runners = std::atoi(argv[++i]);
        }
    }
    must(seconds > 0 && runners > 0, "--seconds and --runners take a positive number");

    fs::path root = fs::canonical(bench::scratch_dir("agent-idle-bench"));
    fs::create_directories(root / "app");
    fs::create_directories(root / "data");
    am::Host host;
    host.current_exe = [root]() -> std::expected<fs::path, std::error_code> { return root / "app" / "quillary"; };
    host.data_dir = [root]() -> std::expected<fs::path, std::string> { return root / "data"; };
    host.cache_dir = [root]() -> std::expected<fs::path, std::string> { return root / "cache"; };
    host.asset_scheme = "quillary";

    desktop::automation::test::FakeMaker fake;
    fake.call({{"op", "handshake"}, {"commands", {"status"}}, {"connection", "conn-idle"}});
    am::FerruleState state(host);

    // The runtime alone first: its own background work is the baseline.
    const auto baseline_window = std::chrono::seconds(std::min(seconds, 10));
    auto [base_cpu, base_switches] = idle_rates(baseline_window);

    am::agent::AttemptSteps steps;
    steps.tolva_version = [] { return version(); };
    steps.connect_extension = [](std::optional<std::string> p, std::shared_ptr<am::agent::Runner> r, std::uint64_t g) {
        return paired(p, r, g);
    };
    steps.connection_serves = [](const am::agent::Runner&) { return true; };
    steps.execute = [](am::agent::Call c, std::shared_ptr<am::agent::Runner> r, am::agent::Credentials k, std::uint64_t g) {
        return refuse(c, r, k, g);
    };
    for (int i = 0; i < runners; ++i) {
        am::agent::AgentRequest r;
        r.action = "enable";
        r.account_id = "acct";
        r.api_origin = fake.origin();
        r.task_id = "task-idle-" + std::to_string(i);
        r.access_token = "tok";
        auto enabled = asio::co_spawn(state.executor(), am::agent_control(state, r, steps), asio::use_future).get();
        must(enabled.has_value(), "enable " + *r.task_id + ": " + (enabled ? "" : enabled.error().message));
    }
    // Past the enables' own settling.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto [cpu, switches] = idle_rates(std::chrono::seconds(seconds));

    std::printf("idle runtime without runners (%llds): %.3f ms of processor time per second, %.1f context switches per second\n",
                static_cast<long long>(baseline_window.count()), base_cpu, base_switches);
    std::printf("idle runtime with %d enabled runners (%ds): %.3f ms of processor time per second (%.1f ms in all), "
                "%.1f context switches per second\n",
                runners, seconds, cpu, cpu * seconds, switches);
    const double per_runner_cpu = std::max(0.0, cpu - base_cpu) / runners;
    const double per_runner_switches = std::max(0.0, switches - base_switches) / runners;
    std::printf("per idle runner: %.3f ms of processor time per second, %.1f context switches per second\n", per_runner_cpu,
                per_runner_switches);

    auto stopped = asio::co_spawn(state.executor(), am::agent::stop_all(state), asio::use_future);
    stopped.wait_for(std::chrono::seconds(30));
    state.stop();
    bench::Targets targets;
    // A quiet session wakes only for its own tick (ten times a second, each a hand-off between the
    // runtime's threads) and for what the service sends; nothing polls beside it.
    targets.at_most("processor time per idle runner, ms per second", per_runner_cpu, 2.5);
    targets.at_most("context switches per idle runner, per second", per_runner_switches, 60);
    targets.print();
    return 0;
}
