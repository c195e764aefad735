#pragma once
// The session idle reaper: every tick it sweeps the prepared start requests, then stops the
// sessions that nobody has used for the configured idle time.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "tolva/daemon/state.hpp"

namespace tolva::daemon::sessions {

inline constexpr auto IDLE_END_REASON = "session_idle_timeout";

// The live sessions idle for at least `idle` at `now`: not protected by their extension and not
// touched for that long. A zero `idle` finds none; a session without an idle clock is never idle.
std::vector<SessionId> idle_ids_at(DaemonState& state, Duration idle, SteadyTime now);

// One tick: the start-request sweep, then each idle session stopped in turn.
boost::asio::awaitable<void> reap_idle_sessions(std::shared_ptr<DaemonState> state);

// Ticks with the period `session_idle_period`, the first at once; a late tick pushes the next
// one a full period after it. Runs until the runtime stops.
boost::asio::awaitable<void> run_session_idle_reaper(std::shared_ptr<DaemonState> state, Duration period);

}  // namespace tolva::daemon::sessions
