#pragma once
// Test fixtures: an application folder whose "tolva" is the fake or the real program, a data
// folder, the automation state built on them, and a way to run one coroutine to its end.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "browser_host/tests/support.hpp"
#include "desktop/automation/state.hpp"

namespace desktop::automation::test {

// Runs the real tolva with the arguments and a private home (its "tolva" folder, the XDG
// folders below it), no daemon start and no update check; its standard output.
std::string real_tolva_stdout(const std::filesystem::path& home, const std::vector<std::string>& args);

class AppDir {
public:
    explicit AppDir(const std::string& tolva_exe);
    ~AppDir();
    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path exe() const { return root_ / "app" / "quillary"; }
    std::filesystem::path data() const { return root_ / "data"; }
    std::filesystem::path home() const { return data() / "ferrule"; }
    Paths paths() const { return Paths{root_ / "app" / "tolva", home()}; }
    Host host() const;
    // Writes the fake's script and points FAKE_TOLVA_SCRIPT at it.
    void script(const nlohmann::json& s) const;

private:
    std::filesystem::path root_;
};

template <class T>
T run(FerruleState& state, boost::asio::awaitable<T> op) {
    return boost::asio::co_spawn(state.executor(), std::move(op), boost::asio::use_future).get();
}

inline constexpr const char* kDevice = "0123456789abcdef0123456789ABCDEF";

// Plays the browser extension on the real host's standard streams: answers every request (a
// connect with kDevice) and records what it was asked.
class BridgeExtension {
public:
    // Requests of the `unanswered` methods are recorded and never answered.
    explicit BridgeExtension(bridge::test::HostProcess& host, std::set<std::string> unanswered = {},
                             std::set<std::string> refused = {});
    ~BridgeExtension();
    std::vector<nlohmann::json> calls(const std::string& method);

private:
    void serve();
    bridge::test::HostProcess& host_;
    std::set<std::string> unanswered_;
    std::set<std::string> refused_;  // answered with an error
    // Written once to end the serving thread, which alone writes to the host's input while it
    // runs: the input is closed only once that thread has gone, so no answer can reach a
    // descriptor that closing freed for another file.
    int stop_[2] = {-1, -1};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<nlohmann::json> frames_;
};

// A PNG of that size with varied RGBA pixels.
std::string png_of(std::uint32_t width, std::uint32_t height);

// A deadline as the service writes it ("2026-01-02T03:04:05Z"); bytes as lower-case hex.
std::string rfc3339(std::chrono::system_clock::time_point t);
std::string hex(std::string_view bytes);
// A loopback port kept for a daemon that this test starts and that binds the port it is given
// (the application hands it a number and checks that the daemon reports it back). The port is
// bound here with SO_REUSEADDR and never listened on: the kernel then gives it to no outgoing
// connection and to no bind to port 0 elsewhere, while the application's probe and the daemon,
// which set SO_REUSEADDR too, may still bind it and listen. Kept until the object goes: hold it
// for as long as the daemon runs (a temporary lasts to the end of its full expression).
class ReservedPort {
public:
    ReservedPort();
    ~ReservedPort();
    ReservedPort(ReservedPort&& other) noexcept;
    ReservedPort& operator=(ReservedPort&&) = delete;
    std::uint16_t number() const { return port_; }
    operator std::uint16_t() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};
ReservedPort free_port();

int count_fds();
int count_children();
// Short time limits for the tests; restored by the destructor.
struct ShortTimings {
    Timings saved = timings();
    ShortTimings();
    ~ShortTimings() { timings() = saved; }
};

}  // namespace desktop::automation::test
