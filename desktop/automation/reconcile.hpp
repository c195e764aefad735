#pragma once
// Settling results the service never acknowledged: each retained result is looked up on the
// service, and forgotten only when the service holds exactly what was sent.
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace desktop::automation {
struct FerruleState;
}

namespace desktop::automation::agent {

class Runner;

// JSON equality with the kinds kept apart: an integer never equals a number with a fraction.
bool same_json(const nlohmann::json& a, const nlohmann::json& b);

// Asks once about every result retained when it starts, one request at a time; never fails.
// Once `stop` is set no further request starts, and one in flight is abandoned.
void reconcile_results_blocking(Runner& runner, const std::string& access_token, const std::optional<std::string>& canary,
                                std::shared_ptr<const std::atomic<bool>> stop = nullptr);
// The same on the waits' pool.
boost::asio::awaitable<void> reconcile_results(FerruleState& state, std::shared_ptr<Runner> runner, std::string access_token,
                                               std::optional<std::string> canary, std::shared_ptr<const std::atomic<bool>> stop = nullptr);

}  // namespace desktop::automation::agent
