#pragma once
// Warnings that any local process can cause once per connection (a refused connection, one
// that ends before its handshake): each would otherwise cost a line in the daemon log, and a
// process that loops over connect and close fills the disk. Such a warning goes to the log at
// most once per spacing, with the number held back since the last one; the occurrences held
// back are logged at debug level, with their details.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/log/log.hpp"

namespace tolva::daemon::ws {

class PeerWarning {
public:
    using Clock = std::chrono::steady_clock;

    explicit PeerWarning(std::string_view message, Clock::duration spacing = std::chrono::seconds(60))
        : message_(message), spacing_(spacing) {}
    PeerWarning(const PeerWarning&) = delete;
    PeerWarning& operator=(const PeerWarning&) = delete;

    // The number of occurrences held back since the last warning when this one is to be
    // written, or nothing when it is held back. The instant is kept even when the log level
    // filters warnings out; a clock that reads earlier than the last warning holds it back.
    std::optional<std::uint64_t> due(Clock::time_point now);
    // Logs one occurrence: as a warning when it is due, otherwise at debug level.
    void note(std::string_view target, common::log::Fields detail);

private:
    std::string_view message_;
    Clock::duration spacing_;
    std::mutex mutex_;
    std::optional<Clock::time_point> last_;
    std::uint64_t held_back_ = 0;
};

}  // namespace tolva::daemon::ws
