// Stand-in for the remote call execution until it is built: every call is refused without any
// effect on the browser.
#include "desktop/automation/remote_call.hpp"

namespace desktop::automation::agent {

boost::asio::awaitable<nlohmann::json> execute_call(Call call, std::shared_ptr<Runner>, FerruleState&, std::string,
                                                    std::uint64_t, std::optional<std::string>) {
    co_return result_error(call.call_id, "failed", "COMMAND_NOT_AVAILABLE", "Command is not enabled by this connection.");
}

}  // namespace desktop::automation::agent
