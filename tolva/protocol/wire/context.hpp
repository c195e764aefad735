#pragma once
// The process-wide context keys a command adds to its encoded parameters before sending.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolva::protocol {

struct CallContext {
    std::optional<std::string> context_id;
    std::vector<std::string> depends_on;  // only sent together with a context
    std::optional<std::string> observation_id;
    std::optional<nlohmann::json> expect;
};

// Adds `context_id`, `depends_on`, `observation_id` and `expect` to the parameter object.
// A record that carries its own `observation_id` keeps it only when it is the same string as
// the global one; otherwise the call fails before anything is sent.
std::expected<void, std::string> insert_context_keys(nlohmann::json& params, const CallContext& context);

}  // namespace tolva::protocol
