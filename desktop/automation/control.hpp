#pragma once
// The control session of one agent runner: the protocol spoken on its authenticated WebSocket
// with the maker's service (hello, requirements, ready, commands, results, acks, bye), the
// admission of each remote call, and the loop that serves one connection to its end.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "desktop/automation/agent.hpp"
#include "desktop/automation/control_socket.hpp"
#include "desktop/automation/error.hpp"
#include "desktop/automation/notify.hpp"

namespace desktop::automation::agent {

inline constexpr std::string_view kSubprotocol = "quillary.browser.v1";
inline constexpr std::size_t kHandshakeMessageLimit = 65536;

// Every time limit of a session; tests shorten them.
struct SessionTimings {
    std::chrono::milliseconds tick{100};
    std::chrono::milliseconds handshake{5000};
    std::chrono::milliseconds send{5000};
    std::chrono::milliseconds resend{2000};
    std::chrono::milliseconds alive{60000};
    std::chrono::milliseconds stop_grace{5000};
    std::chrono::milliseconds close{1000};
};
SessionTimings& session_timings();

// The one-shot report of a session's readiness: success, an error, or dropped unreported.
class Readiness {
public:
    using Settled = std::optional<std::expected<void, SkillError>>;  // nothing: dropped unreported

    void report(std::expected<void, SkillError> outcome);
    void drop();
    // Nothing yet: still waiting.
    std::optional<Settled> poll();
    // Until the report or the drop, woken by it. With a deadline, the last look and the closing
    // are one step: a report either came first and is answered, or comes later and is dropped.
    // Nothing: the deadline closed it.
    boost::asio::awaitable<std::optional<Settled>> wait(std::optional<std::chrono::steady_clock::time_point> deadline);

private:
    std::mutex mutex_;
    bool settled_ = false;
    Settled outcome_;
    Notify changed_;
};

// Builds the task body of one admitted call from the call and the call generation at its start;
// the body always ends with exactly one result message.
using CallTask = std::function<boost::asio::awaitable<nlohmann::json>(Call call, std::uint64_t generation)>;

struct SessionInputs {
    std::shared_ptr<ControlSocket> socket;
    std::shared_ptr<Runner> runner;
    std::string tolva_version;
    std::shared_ptr<Readiness> readiness;
    CallTask call_task;
};

// Speaks the protocol on an open socket until the session ends; closes the socket. Run it on
// the socket's strand.
boost::asio::awaitable<std::expected<void, SkillError>> run_session(SessionInputs inputs);

}  // namespace desktop::automation::agent
