#pragma once
// Running tolva: where it is, the fixed environment every child gets, and the runner that
// starts a child, reads both output streams under one shared budget, races it against a time
// limit and a cancellation counter, and stops it gently (closing its input) or by force.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/text/utf8.hpp"
#include "desktop/automation/error.hpp"

namespace desktop::automation {

inline constexpr std::string_view kRequiredVersion = "0.4.1";
inline constexpr std::size_t kOutputLimit = 16 * 1024 * 1024;

// Every time limit of the runtime; tests shorten them.
struct Timings {
    std::chrono::milliseconds cancel_poll{25};
    std::chrono::milliseconds kill_grace{5000};
    std::chrono::milliseconds version_limit{5000};
    std::chrono::milliseconds revoke_limit{5000};
    std::chrono::milliseconds readiness{10000};
    std::chrono::milliseconds readiness_pause{100};
    std::chrono::milliseconds readiness_attempt{2000};
    std::chrono::milliseconds held_status{5000};
    std::chrono::milliseconds stale_connect{2000};
    std::chrono::milliseconds stale_exchange{2000};
    std::chrono::milliseconds stale_idle{3000};
    std::chrono::milliseconds stale_poll{100};
    std::chrono::milliseconds stale_lock_wait{5000};
    std::chrono::milliseconds pairing_limit{45000};
    std::chrono::milliseconds host_window{30000};
    std::chrono::milliseconds host_pause{500};
    std::chrono::milliseconds browser_pause{200};
    std::chrono::milliseconds lease_period{30000};
    std::chrono::milliseconds recovery_period{5000};
    std::chrono::milliseconds health_limit{3000};
    std::chrono::milliseconds environment_window{5000};  // browser discovery of the environment action
    std::chrono::milliseconds environment_pause{500};  // the daemon's browser list in a health check
    std::chrono::milliseconds exit_budget{60000};
};
Timings& timings();

// The operation counts as cancelled once the counter differs from `expected`.
struct CancelToken {
    const std::atomic<std::uint64_t>* counter = nullptr;
    std::uint64_t expected = 0;
    bool cancelled() const { return counter && counter->load() != expected; }
};
using Cancel = std::optional<CancelToken>;

// Where tolva is and where its home is for this application.
struct Paths {
    std::filesystem::path executable;
    std::filesystem::path home;

    // `exe` is the running desktop executable, `data_dir` the application data directory.
    static std::expected<Paths, SkillError> from(std::expected<std::filesystem::path, std::error_code> exe,
                                                 std::expected<std::filesystem::path, std::string> data_dir);
    std::expected<std::filesystem::path, SkillError> canonical_executable() const;
};

// A command not yet started: program, arguments and the variables set on top of the
// inherited environment.
struct Command {
    std::string program;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
};
Command command(const Paths& paths, std::vector<std::string> args);

// An argument list built outside brace initialisation, which GCC 12 miscompiles inside coroutines.
template <class... T>
std::vector<std::string> words(T&&... w) {
    std::vector<std::string> out;
    out.reserve(sizeof...(T));
    (out.emplace_back(std::forward<T>(w)), ...);
    return out;
}

// One running child. Dropping it before it was reaped kills and reaps it.
class Child {
public:
    Child() = default;
    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    ~Child();

    pid_t pid() const { return pid_; }
    int pidfd() const { return pidfd_; }
    int take_stdin();
    int take_stdout();
    int take_stderr();
    // Non-blocking exit check: the raw wait status once exited.
    std::expected<std::optional<int>, std::error_code> try_wait();
    // Waits for the exit without blocking the runtime's threads. A cancellation during the wait
    // ends it with `operation_canceled`; the caller's own setting decides whether one that came
    // before throws.
    boost::asio::awaitable<std::expected<int, std::error_code>> wait(boost::asio::any_io_executor ex);
    std::error_code kill();
    std::optional<int> status() const { return status_; }

private:
    friend std::expected<Child, std::error_code> spawn_child(const Command&, bool, bool);
    void reset();
    pid_t pid_ = -1;
    int pidfd_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::optional<int> status_;
};

// Starts a child from the one long-lived spawning thread, so the parent-death signal
// (SIGKILL) stays armed for the application's whole life; a child with piped input and output
// asked for on a thread marked by `runs_until_runtime_stops` is started on that thread and dies
// with it. Without `piped_io` standard input and output are the null device and only standard
// error is a pipe.
std::expected<Child, std::error_code> spawn_child(const Command& cmd, bool piped_io, bool kill_on_parent_death = true);

// Marks the calling thread as one of the automation runtime's, which end only when it stops.
void runs_until_runtime_stops();

// Last resort of the exit budget: SIGKILL to every daemon child still running, through the
// process descriptors kept when they were spawned.
void kill_owned_daemons();

struct ProcessOutput {
    std::string stdout_bytes;
    std::string stderr_bytes;
    int status = 0;  // raw wait status
    bool exited() const;
    int code() const;
};
std::string status_text(int status);

std::expected<Child, SkillError> spawn_process(const Command& cmd);
boost::asio::awaitable<std::expected<ProcessOutput, SkillError>> wait_process(Child child,
                                                                              std::chrono::milliseconds limit,
                                                                              Cancel cancel);
boost::asio::awaitable<std::expected<ProcessOutput, SkillError>> run_process(Command cmd,
                                                                             std::chrono::milliseconds limit,
                                                                             Cancel cancel);
SkillError process_error(const ProcessOutput& output);

boost::asio::awaitable<std::expected<nlohmann::json, SkillError>> tolva_json(Paths paths, std::vector<std::string> args,
                                                                             std::chrono::milliseconds limit,
                                                                             Cancel cancel);
boost::asio::awaitable<std::expected<std::string, SkillError>> tolva_version(Paths paths);
boost::asio::awaitable<std::expected<void, SkillError>> revoke_grants(Paths paths, Cancel cancel);

std::expected<void, SkillError> validate_command_line(const Command& cmd, bool enforce);

using common::text::utf8_lossy;
using common::text::valid_utf8;

}  // namespace desktop::automation
