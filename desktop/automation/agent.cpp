// Stand-ins for the agent runner, agent control and the tool catalogue, with their final
// interfaces. The catalogue holds the tools the test panel's page actions use.
#include "desktop/automation/agent.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "desktop/automation/sessions.hpp"
#include "desktop/automation/state.hpp"

namespace desktop::automation {

void AgentState::reconcile_sessions(const nlohmann::json& published, const std::vector<Session>&) {
    // No runner entries exist to move to new request ids.
    std::lock_guard lock(mutex_);
    (void)published;
}

std::uint64_t AgentState::advance() {
    std::lock_guard lock(mutex_);
    return ++counter_;
}

namespace agent {

void stop_all(FerruleState& state) {
    state.agent.advance();
    ++state.generation;
}

void check_health(FerruleState&) {}

bool valid_file_reference(std::string_view text) {
    auto b = text.find_first_not_of(" \t\n\r\f\v");
    if (b == std::string_view::npos) return false;
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        ++count;
    }
    return count <= 256 && !has_control_char(text);
}

}  // namespace agent

namespace browser_tools {

namespace {

struct Param {
    std::string_view name;
    std::string_view type;  // "string", "integer", "boolean"
    bool required;
};
struct Tool {
    std::string_view name;
    std::string_view category;
    std::string_view description;
    std::string_view command;  // tolva words before the session
    std::vector<Param> params;
    bool mutates;
    std::uint64_t timeout_ms;
    std::string_view example;
};

const std::vector<Tool>& tools() {
    static const std::vector<Tool> t = {
        {"navigate", "navigation", "Open a URL in the session's tab.", "navigate",
         {{"url", "string", true}, {"wait_until", "string", false}, {"timeout_ms", "integer", false}}, true, 30000,
         R"({"url":"https://example.com"})"},
        {"reload", "navigation", "Reload the page.", "reload", {{"timeout_ms", "integer", false}}, true, 30000, "{}"},
        {"navigate_back", "navigation", "Go back in history.", "back", {{"timeout_ms", "integer", false}}, true, 30000, "{}"},
        {"navigate_forward", "navigation", "Go forward in history.", "forward", {{"timeout_ms", "integer", false}}, true,
         30000, "{}"},
        {"wait_for_navigation", "navigation", "Wait for the next navigation.", "wait-for-navigation",
         {{"timeout_ms", "integer", false}}, false, 30000, "{}"},
        {"observe", "page", "Describe the page's interactive elements.", "observe", {{"max_tokens", "integer", false}}, false,
         30000, "{}"},
        {"click", "input", "Click an element.", "click", {{"ref", "string", true}, {"timeout_ms", "integer", false}}, true,
         15000, R"({"ref":"e1"})"},
        {"fill", "input", "Fill a field.", "fill",
         {{"ref", "string", true}, {"value", "string", true}, {"timeout_ms", "integer", false}}, true, 15000,
         R"({"ref":"e1","value":"text"})"},
        {"press", "input", "Press a key on an element.", "press",
         {{"ref", "string", true}, {"key", "string", true}, {"timeout_ms", "integer", false}}, true, 15000,
         R"({"ref":"e1","key":"Enter"})"},
        {"record_await", "recording", "Wait for a recording to finish.", "record await",
         {{"output", "string", false}, {"timeout_ms", "integer", false}}, false, 600000, "{}"},
        {"record_stop", "recording", "Stop a recording.", "record stop", {{"output", "string", false}}, true, 30000, "{}"},
        {"debug_wait", "debug", "Wait in the session without acting.", "wait", {{"duration_ms", "integer", false}}, false,
         5000, R"({"duration_ms":100})"},
        {"debug_activity", "debug", "Report the session's activity.", "session activity", {}, false, 5000, "{}"},
        {"wait_ms", "debug", "Sleep for a while.", "wait", {{"duration_ms", "integer", true}}, false, 5000,
         R"({"duration_ms":100})"},
    };
    return t;
}

}  // namespace

nlohmann::json catalog() {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& t : tools()) {
        nlohmann::json fields = nlohmann::json::array();
        for (const auto& p : t.params) fields.push_back({{"name", p.name}, {"type", p.type}, {"required", p.required}});
        out.push_back({{"name", t.name},
                       {"category", t.category},
                       {"description", t.description},
                       {"params", nlohmann::json::parse(t.example)},
                       {"mutates", t.mutates},
                       {"fields", fields},
                       {"timeoutSeconds", (t.timeout_ms + 999) / 1000}});
    }
    return out;
}

std::expected<Operation, SkillError> operation(std::string_view name, const nlohmann::json& params, std::string_view session) {
    auto invalid = [](std::string m) { return std::unexpected(SkillError::make("invalid_input", std::move(m))); };
    if (params.dump().size() > 131072) return invalid("Tool parameters exceed 128 KiB.");
    const Tool* tool = nullptr;
    for (const auto& t : tools())
        if (t.name == name) tool = &t;
    if (!tool) return invalid("Unknown browser tool.");
    if (!params.is_object()) return invalid("Expected a JSON object.");
    for (const auto& [key, value] : params.items()) {
        const Param* p = nullptr;
        for (const auto& q : tool->params)
            if (q.name == key) p = &q;
        if (!p) return invalid("Unknown parameter: " + key);
        bool ok = p->type == "string" ? value.is_string() : p->type == "boolean" ? value.is_boolean() : value.is_number_integer();
        if (!ok) return invalid(fmt::format("Parameter {} must be a {}.", key, p->type));
    }
    for (const auto& p : tool->params)
        if (p.required && !params.contains(std::string(p.name))) return invalid(fmt::format("Missing parameter: {}", p.name));
    Operation op;
    std::string_view words = tool->command;
    while (!words.empty()) {
        auto sp = words.find(' ');
        op.args.emplace_back(words.substr(0, sp));
        words = sp == std::string_view::npos ? std::string_view{} : words.substr(sp + 1);
    }
    if (name != "wait_ms") op.args.push_back(fmt::format("--session={}", session));
    for (const auto& p : tool->params) {
        if (!params.contains(std::string(p.name))) continue;
        const auto& v = params[std::string(p.name)];
        std::string text = v.is_string() ? v.get<std::string>() : v.dump();
        op.args.push_back(fmt::format("--{}={}", p.name, text));
    }
    std::uint64_t limit = tool->timeout_ms;
    const nlohmann::json* chosen = params.contains("timeout_ms") ? &params["timeout_ms"]
                                   : params.contains("duration_ms") ? &params["duration_ms"] : nullptr;
    if (chosen && chosen->is_number_integer() && chosen->get<std::int64_t>() >= 0) limit = chosen->get<std::uint64_t>();
    op.timeout = (limit + 999) / 1000 + 10;
    return op;
}

}  // namespace browser_tools

namespace disabled {

std::expected<void, SkillError> suppress_recovery(const std::filesystem::path& home, std::string_view, std::string_view,
                                                  std::string_view, std::vector<Session>&) {
    std::error_code ec;
    auto dir = home / "disabled-runs";
    auto st = std::filesystem::symlink_status(dir, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        return std::unexpected(SkillError::make("BROWSER_STOP_STATE_UNAVAILABLE", "The saved browser stop state could not be verified."));
    if (!std::filesystem::exists(st)) return {};
    if (!std::filesystem::is_directory(st))
        return std::unexpected(SkillError::make("BROWSER_STOP_STATE_UNAVAILABLE", "The saved browser stop state could not be verified."));
    return {};
}

}  // namespace disabled

}  // namespace desktop::automation
