#pragma once
// The front end's two agent commands as the runtime serves them: the caller check, the closing
// and stop checks around the work, and the work itself on the blocking pool.
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "desktop/automation/error.hpp"
#include "desktop/automation/files.hpp"

namespace desktop::automation {

struct FerruleState;

boost::asio::awaitable<std::expected<nlohmann::json, SkillError>> browser_agent_files(FerruleState& state, std::string label,
                                                                                       std::string url,
                                                                                       agent::files::FilesRequest request);

}  // namespace desktop::automation
