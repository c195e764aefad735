#include "desktop/automation/agent_commands.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "desktop/automation/on_strand.hpp"
#include "desktop/automation/state.hpp"

namespace desktop::automation {

namespace asio = boost::asio;

namespace {

asio::awaitable<std::expected<nlohmann::json, SkillError>> files_task(std::filesystem::path home, agent::files::FilesRequest request) {
    co_return agent::files::execute(home, request);
}

}  // namespace

asio::awaitable<std::expected<nlohmann::json, SkillError>> browser_agent_files(FerruleState& state, std::string label, std::string url,
                                                                                agent::files::FilesRequest request) {
    if (auto a = authorize(label, url, state.host.asset_scheme); !a) co_return std::unexpected(a.error());
    // A stop of all runners (an account switch, a disconnect) while the action runs voids its
    // answer: it may describe files of the previous account context.
    std::uint64_t epoch = state.agent.stop_epoch();
    if (state.exiting.load()) co_return std::unexpected(SkillError::make("INVALID_BROWSER_COMMAND", "Quillary is closing."));
    auto paths = state.paths();
    if (!paths) co_return std::unexpected(paths.error());
    std::expected<nlohmann::json, SkillError> result;
    try {
        auto strand = asio::make_strand(asio::any_io_executor(state.blocking.get_executor()));
        result = co_await on_strand(strand, files_task(paths->home, std::move(request)));
    } catch (...) {
        result = std::unexpected(agent::files::file_error());
    }
    if (state.agent.stop_epoch() != epoch)
        co_return std::unexpected(SkillError::make("cancelled", "The account context changed."));
    co_return result;
}

}  // namespace desktop::automation
