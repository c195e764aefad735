#pragma once
// The gate between a remote agent task and tolva: an argument list the service sends is
// reduced to its canonical command, parsed into options, refused unless every part is on the
// remote allow-list, tied to a session the task owns, and its export destinations are moved
// into a directory the application controls. Pure text work: nothing runs here.
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "desktop/automation/error.hpp"

namespace desktop::automation::agent {

// Limits of one remote argument list.
inline constexpr std::size_t kMaxArgs = 256;
inline constexpr std::size_t kMaxArgBytes = 262144;

struct ParsedOption {
    std::optional<std::size_t> value_index;  // set when the value is the next word
    std::size_t index = 0;                    // the option word itself
    std::string value;
};
using OptionMap = std::unordered_map<std::string, ParsedOption>;

struct Checked {
    std::string command;
    std::vector<std::string> argv;
    std::optional<std::string> session;
    std::optional<std::string> request;
    std::optional<std::string> export_path;
    bool help = false;
};

// Answers whether (canonical command, session id) belongs to the current task and run.
using OwnsSession = std::function<bool(std::string_view command, std::string_view session)>;

std::expected<std::size_t, SkillError> skip_globals(const std::vector<std::string>& argv, std::size_t start);
// The canonical command ("tab.list") and the index just after its last word.
std::expected<std::pair<std::string, std::size_t>, SkillError> canonical_command(const std::vector<std::string>& argv);
std::expected<OptionMap, SkillError> options(const std::vector<std::string>& argv, std::size_t start);
// Indices from `next` on that are neither options nor option values.
std::vector<std::size_t> positional_indices(const std::vector<std::string>& argv, std::size_t next, const OptionMap& map);

bool invalid_session_name(std::string_view name);
bool is_remote_command(std::string_view command);
// The canonical names a remote task may use.
std::span<const std::string_view> remote_commands();
// Whether tolva reads the word after this long option (written without "=") as its value, for
// the canonical command.
bool takes_value(std::string_view command, std::string_view option);
// Whether the list only asks for help: "-h", or tolva's bare "--help" flag.
bool asks_help(const std::vector<std::string>& argv, const OptionMap& map);

// Whether an argument list can be handed to execve at all: Linux refuses any single word of
// MAX_ARG_STRLEN (32 pages) or more, and the whole of argv plus the environment past ARG_MAX.
bool fits_exec_limits(const std::vector<std::string>& argv, std::size_t extra_bytes = 0);

std::expected<Checked, SkillError> check_argv(const std::vector<std::string>& argv, const OwnsSession& owns_session,
                                              std::string_view browser_id, const std::string& export_dir);

}  // namespace desktop::automation::agent
