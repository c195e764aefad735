#pragma once
// Pairing the browser extension with the application's own server-mode daemon through the
// browser host, keeping its lease alive, and the recovery task that restores the pairing and
// the sessions from the checkpoint.
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "browser_host/connection.hpp"
#include "desktop/automation/state.hpp"

namespace desktop::automation {

SkillError from_bridge(const bridge::CodedError& e);
SkillError browser_probe_error(SkillError e);

// Tests only: awaited as the pairing's last step, once the browser is seen online and before
// the pairing hands back what it made; it may hold the pairing there past its time limit.
inline std::function<boost::asio::awaitable<void>()>& pairing_last_step_hook() {
    static std::function<boost::asio::awaitable<void>()> hook;
    return hook;
}

boost::asio::awaitable<std::expected<nlohmann::json, SkillError>> auto_connect(FerruleState& state, Runtime& rt, Paths paths,
                                                                               std::string account_id, std::string api_origin,
                                                                               std::optional<std::string> profile_id,
                                                                               Cancel cancel);
// Sends "browser.suspend" or "browser.disconnect" once, ignoring the outcome, and closes.
boost::asio::awaitable<void> finish_connection(Connection connection, std::string method);
inline boost::asio::awaitable<void> suspend_connection(Connection c) { return finish_connection(std::move(c), "browser.suspend"); }
inline boost::asio::awaitable<void> close_connection(Connection c) { return finish_connection(std::move(c), "browser.disconnect"); }

// ---- recovery ----
void start_recovery(FerruleState& state);
boost::asio::awaitable<std::expected<void, SkillError>> recover(FerruleState& state, Runtime& rt, Paths paths, Cancel cancel,
                                                                bool selected_only);
boost::asio::awaitable<std::expected<void, SkillError>> connect_recovery(FerruleState& state, Runtime& rt, Paths paths,
                                                                         Recovery recovery, Cancel cancel);
boost::asio::awaitable<std::expected<void, SkillError>> resume_sessions(Runtime& rt, Paths paths, Cancel cancel,
                                                                        bool selected_only);
boost::asio::awaitable<std::expected<void, SkillError>> resume_sessions_for(Runtime& rt, Paths paths, Cancel cancel,
                                                                            std::optional<std::string> wanted);

}  // namespace desktop::automation
