#pragma once
// The structured error of every automation command: a code for programs, a sentence for people,
// and the operating system's error number, a child's exit code and its JSON output when known.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

namespace desktop::automation {

struct SkillError {
    std::string code;
    std::string message;
    std::optional<std::int32_t> raw_os_error;
    std::optional<std::int32_t> exit_code;
    std::optional<nlohmann::json> details;

    static SkillError make(std::string code, std::string message);
    // message = context + ": " + the error's text; raw_os_error = its number when it has one.
    static SkillError io(std::string code, std::string_view context, const std::error_code& error);

    // {"code", "message", then "raw_os_error", "exit_code", "details" when set}, in that order.
    std::string to_json_text() const;
    nlohmann::ordered_json to_ordered() const;
    nlohmann::json to_json() const;
};

// Where the desktop log lines of the runtime go (the desktop log writer in the application;
// standard error alone by default).
void set_backend_log_writer(void (*writer)(const std::string& line));
// Control characters in the line are written as escapes.
void write_backend_log_line(const std::string& line);
std::string log_safe(std::string_view text);

// Writes the launch-failure line and returns SkillError::io with code "launch_failed".
SkillError launch_failed(std::string_view context, const std::string& program, const std::error_code& error);

// The short upper-camel-case name of an error's kind, as the launch line reports it.
std::string error_kind_name(const std::error_code& error);

}  // namespace desktop::automation
