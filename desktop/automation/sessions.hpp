#pragma once
// The browser sessions the application owns in its daemon: start or reopen, claim, select,
// stop; and the checkpoint that keeps them and the pairing across restarts.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "desktop/automation/state.hpp"

namespace desktop::automation {

inline constexpr std::string_view kDefaultSessionName = "Quillary Browser Test";

bool valid_output_directory(std::string_view name);
// A character of the Unicode general category Cc (U+0000-U+001F, U+007F-U+009F).
bool has_control_char(std::string_view s);
// Lower snake: a key equals a text only when it holds exactly that JSON string.
bool key_is(const nlohmann::json& v, std::string_view key, std::string_view text);
bool cleanup_clear(const nlohmann::json& v);

struct StartOptions {
    std::string browser_id;
    std::optional<std::string> name;
    std::optional<std::string> resume;  // the session to reopen
    std::optional<bool> focus;
    std::optional<std::uint32_t> width, height;
};

boost::asio::awaitable<std::expected<nlohmann::json, SkillError>> start_or_resume(Runtime& rt, Paths paths,
                                                                                  StartOptions options, Cancel cancel);
std::expected<void, SkillError> validate_claim(const nlohmann::json& output, std::string_view session_id);
boost::asio::awaitable<std::expected<void, SkillError>> confirm_resume(Runtime& rt, Paths paths, std::string request_id,
                                                                       std::string session_id, Cancel cancel);
boost::asio::awaitable<std::expected<nlohmann::json, SkillError>> stop_request(Runtime& rt, Paths paths,
                                                                               std::string request_id);
boost::asio::awaitable<std::expected<nlohmann::json, SkillError>> stop_all(Runtime& rt, Paths paths);
std::expected<nlohmann::json, SkillError> select_session(Runtime& rt, const std::string& request_id);
const Session* selected_session(const Runtime& rt);

// ---- checkpoint ----

inline constexpr std::string_view kCheckpointFile = "quillary-sessions.json";
SkillError checkpoint_error(std::string_view text);
std::string recovery_text(const Recovery& r);
std::expected<void, SkillError> save_recovery(const Runtime& rt, const Paths& paths);
std::expected<bool, SkillError> load_recovery(Runtime& rt, const Paths& paths, const std::string& account,
                                              const std::string& origin);
std::expected<void, SkillError> clear_recovery(Runtime& rt, const Paths& paths);
std::expected<Recovery, std::string> parse_recovery(std::string_view text);

}  // namespace desktop::automation
