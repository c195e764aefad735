#include "desktop/automation/sessions.hpp"

#include <chrono>

#include <fmt/format.h>

#include "common/random/random.hpp"
#include "desktop/automation/daemon.hpp"

namespace desktop::automation {

namespace asio = boost::asio;
using std::chrono::seconds;

bool has_control_char(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7f) return true;
        if (c == 0xC2 && i + 1 < s.size()) {
            unsigned char d = static_cast<unsigned char>(s[i + 1]);
            if (d >= 0x80 && d <= 0x9f) return true;
        }
    }
    return false;
}

namespace {

bool has_control(std::string_view s) { return has_control_char(s); }

bool blank(std::string_view s) { return s.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }

SkillError bridge_disconnected() {
    return SkillError::make("bridge_disconnected", "Quillary extension disconnected. Reconnection is pending; keep the browser open.");
}
SkillError not_connected() { return SkillError::make("not_connected", "Connect the packaged Ferrule runtime first."); }

}  // namespace

bool key_is(const nlohmann::json& v, std::string_view key, std::string_view text) {
    if (!v.is_object()) return false;
    auto it = v.find(std::string(key));
    return it != v.end() && it->is_string() && it->get_ref<const std::string&>() == text;
}

bool cleanup_clear(const nlohmann::json& v) {
    if (!v.is_object()) return true;
    auto it = v.find("cleanup_error");
    return it == v.end() || it->is_null();
}

bool valid_output_directory(std::string_view name) {
    if (name.empty() || name.size() > 120) return false;
    if (name.back() == ' ' || name.back() == '.') return false;
    if (has_control(name)) return false;
    return name.find_first_of("\"*/:<>?\\|") == std::string_view::npos;
}

std::expected<void, SkillError> validate_claim(const nlohmann::json& out, std::string_view session_id) {
    bool ok = key_is(out, "state", "active") && out.is_object() && out.contains("session") &&
              key_is(out["session"], "session_id", session_id) && cleanup_clear(out);
    if (!ok) return std::unexpected(SkillError::make("invalid_output", "Ferrule did not claim the session."));
    return {};
}

const Session* selected_session(const Runtime& rt) {
    if (!rt.selected) return nullptr;
    for (const auto& s : rt.sessions)
        if (s.request_id == *rt.selected) return &s;
    return nullptr;
}

std::expected<nlohmann::json, SkillError> select_session(Runtime& rt, const std::string& request_id) {
    if (auto r = rt.reap_daemon(); !r) return std::unexpected(r.error());
    if (!rt.daemon) return std::unexpected(not_connected());
    for (const auto& s : rt.sessions) {
        if (s.request_id == request_id) {
            rt.selected = request_id;
            return nlohmann::json{{"request_id", request_id},
                                  {"session_id", s.id ? nlohmann::json(*s.id) : nlohmann::json(nullptr)},
                                  {"browser_id", s.browser_id}};
        }
    }
    return std::unexpected(SkillError::make("no_session", "Select a session owned by Quillary."));
}

asio::awaitable<std::expected<void, SkillError>> confirm_resume(Runtime& rt, Paths paths, std::string request_id,
                                                                std::string session_id, Cancel cancel) {
    auto out = co_await tolva_json(paths, words("session", "request", request_id, "--claim"), seconds(10), cancel);
    if (!out) co_return std::unexpected(out.error());
    if (auto v = validate_claim(*out, session_id); !v) co_return std::unexpected(v.error());
    for (auto& s : rt.sessions) {
        if (s.request_id == request_id) {
            s.active = true;
            s.resume_pending = false;
            break;
        }
    }
    co_return std::expected<void, SkillError>{};
}

asio::awaitable<std::expected<nlohmann::json, SkillError>> stop_request(Runtime& rt, Paths paths, std::string request_id) {
    std::optional<SkillError> held;
    if (auto r = rt.reap_daemon(); !r) held = r.error();
    else if (!rt.daemon) held = not_connected();
    Session* record = nullptr;
    for (auto& s : rt.sessions)
        if (s.request_id == request_id) {
            record = &s;
            break;
        }
    if (!record) {
        if (held) co_return std::unexpected(*held);
        co_return nlohmann::json{{"state", "closed"}, {"already_closed", true}};
    }
    record->active = false;
    record->resume_pending = false;
    if (held) co_return std::unexpected(*held);
    std::expected<nlohmann::json, SkillError> out;
    bool by_id = false;
    std::string id;
    if (rt.recovery && record->id && !rt.connection)
        co_return std::unexpected(SkillError::make("cleanup_incomplete", "Reconnect the browser before retrying session cleanup."));
    if (record->id && rt.connection) {
        by_id = true;
        id = *record->id;
        out = co_await tolva_json(paths, words("session", "stop", id, "--browser=" + rt.connection->browser_id), seconds(40),
                                  std::nullopt);
    } else {
        out = co_await tolva_json(paths, words("session", "request", request_id, "--cancel"), seconds(25), std::nullopt);
    }
    if (!out) co_return std::unexpected(out.error());
    bool confirmed;
    if (by_id) {
        const auto& v = *out;
        bool stopped = v.is_object() && v.contains("stopped") && v["stopped"].is_array() &&
                       std::find(v["stopped"].begin(), v["stopped"].end(), nlohmann::json(id)) != v["stopped"].end();
        bool failed_ok = !v.is_object() || !v.contains("failed") || !v["failed"].is_array() || v["failed"].empty();
        confirmed = stopped && failed_ok;
    } else {
        confirmed = key_is(*out, "request_id", request_id) && key_is(*out, "state", "closed") && cleanup_clear(*out);
    }
    if (!confirmed) {
        auto e = SkillError::make("cleanup_incomplete", "Session cleanup is not confirmed; retry Stop.");
        e.details = *out;
        co_return std::unexpected(e);
    }
    std::erase_if(rt.sessions, [&](const Session& s) { return s.request_id == request_id; });
    if (rt.selected == request_id) {
        rt.selected.reset();
        for (auto it = rt.sessions.rbegin(); it != rt.sessions.rend(); ++it)
            if (it->active) {
                rt.selected = it->request_id;
                break;
            }
        if (!rt.selected && !rt.sessions.empty()) rt.selected = rt.sessions.back().request_id;
    }
    co_return out;
}

asio::awaitable<std::expected<nlohmann::json, SkillError>> stop_all(Runtime& rt, Paths paths) {
    auto reaped = rt.reap_daemon();
    if (!reaped) co_return std::unexpected(reaped.error());
    if (*reaped && rt.sessions.empty()) co_return nlohmann::json{{"state", "closed"}, {"reason", "daemon_exited"}};
    std::vector<std::string> ids;
    for (const auto& s : rt.sessions) ids.push_back(s.request_id);
    nlohmann::json failures = nlohmann::json::array();
    std::optional<SkillError> first;
    for (const auto& id : ids) {
        auto r = co_await stop_request(rt, paths, id);
        if (r) continue;
        failures.push_back({{"request_id", id}, {"error", r.error().to_json()}});
        if (!first) first = r.error();
    }
    if (!first) co_return nlohmann::json{{"state", "closed"}};
    first->details = nlohmann::json{{"cleanup_errors", failures}, {"pending_cleanup", !rt.sessions.empty()}};
    co_return std::unexpected(*first);
}

asio::awaitable<std::expected<nlohmann::json, SkillError>> start_or_resume(Runtime& rt, Paths paths, StartOptions o,
                                                                           Cancel cancel) {
    const bool reopening = o.resume.has_value();
    if (!reopening && rt.sessions.size() >= 128)
        co_return std::unexpected(SkillError::make("session_limit", "Stop an existing session before creating more than 128 sessions."));
    std::string name = o.name.value_or(std::string(kDefaultSessionName));
    if (blank(name) || name.size() > 256 || has_control(name))
        co_return std::unexpected(SkillError::make("invalid_input", "Session name must contain 1\u2013256 bytes without control characters."));
    bool size_ok = (!o.width && !o.height) ||
                   (o.width && o.height && *o.width >= 100 && *o.width <= 7680 && *o.height >= 100 && *o.height <= 7680);
    if (!size_ok)
        co_return std::unexpected(SkillError::make("invalid_input", "Window width and height must be supplied together, each in 100\u20137680 pixels."));
    if (auto r = require_daemon(rt); !r) co_return std::unexpected(r.error());
    if (rt.connection) {
        if (!rt.connection->ready || !rt.connection->ready->load()) co_return std::unexpected(bridge_disconnected());
        if (rt.connection->browser_id != o.browser_id)
            co_return std::unexpected(SkillError::make("browser_mismatch", "Choose the connected Quillary browser."));
    }
    if (o.browser_id.empty() || o.browser_id.size() > 256 || o.browser_id.front() == '-' || has_control(o.browser_id))
        co_return std::unexpected(SkillError::make("invalid_input", "Select an online browser instance."));
    auto browsers = co_await tolva_json(paths, words("browsers"), seconds(5), cancel);
    if (!browsers) co_return std::unexpected(browsers.error());
    bool listed = false;
    if (browsers->is_array())
        for (const auto& b : *browsers) listed = listed || key_is(b, "instance_id", o.browser_id);
    if (!listed)
        co_return std::unexpected(SkillError::make("browser_unavailable", "The selected browser instance is no longer connected."));
    auto now = std::chrono::system_clock::now().time_since_epoch();
    if (now.count() < 0) co_return std::unexpected(SkillError::make("clock_failed", "The system clock is before the Unix epoch."));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    std::string request_id = fmt::format("{}:{}", ms + 120000, common::random::uuid_v4());
    rt.sessions.push_back(Session{request_id, o.browser_id, name, std::nullopt, false, reopening, std::nullopt, std::nullopt});

    auto body = [&]() -> asio::awaitable<std::expected<nlohmann::json, SkillError>> {
        auto prepared = co_await tolva_json(paths, words("session", "request", request_id, "--prepare"), seconds(10), cancel);
        if (!prepared) co_return std::unexpected(prepared.error());
        if (!(key_is(*prepared, "request_id", request_id) && key_is(*prepared, "state", "prepared") && cleanup_clear(*prepared)))
            co_return std::unexpected(SkillError::make("invalid_output", "Ferrule did not prepare the session."));
        std::vector<std::string> start_words{"session", "start", "--browser=" + o.browser_id, "--request-id=" + request_id,
                                       "--name=" + name};
        if (reopening) start_words.push_back("--resume-session=" + *o.resume);
        if (o.focus.value_or(true)) start_words.push_back("--focus");
        if (o.width && o.height) {
            start_words.push_back(fmt::format("--width={}", *o.width));
            start_words.push_back(fmt::format("--height={}", *o.height));
        }
        if (reopening) rt.sessions.back().id = *o.resume;
        auto started = co_await tolva_json(paths, start_words, seconds(60), cancel);
        if (!started) co_return std::unexpected(started.error());
        const auto& v = *started;
        auto sid = v.is_object() && v.contains("session_id") ? v["session_id"] : nlohmann::json();
        if (!sid.is_string() || sid.get_ref<const std::string&>().empty() || sid.get_ref<const std::string&>().size() > 256)
            co_return std::unexpected(SkillError::make("invalid_output", "Ferrule did not return a session ID."));
        std::string session_id = sid.get<std::string>();
        if (!key_is(v, "browser_instance_id", o.browser_id))
            co_return std::unexpected(SkillError::make("invalid_output", "Ferrule selected a different browser instance."));
        if (reopening && session_id != *o.resume)
            co_return std::unexpected(SkillError::make("invalid_output", "Ferrule restored a different session."));
        for (const auto& s : rt.sessions)
            if (s.request_id != request_id && s.id == session_id)
                co_return std::unexpected(SkillError::make("invalid_output", "Ferrule returned an existing session ID."));
        rt.sessions.back().id = session_id;
        auto claim = co_await tolva_json(paths, words("session", "request", request_id, "--claim"), seconds(10), cancel);
        std::expected<void, SkillError> claimed = claim ? validate_claim(*claim, session_id)
                                                        : std::expected<void, SkillError>(std::unexpected(claim.error()));
        if (!claimed) {
            if (!reopening) co_return std::unexpected(claimed.error());
            auto confirmed = co_await confirm_resume(rt, paths, request_id, session_id, cancel);
            if (!confirmed) co_return std::unexpected(confirmed.error());
        }
        if (reopening) {
            rt.sessions.back().resume_pending = false;
            rt.sessions.back().active = true;
            rt.selected = request_id;
        }
        if (cancel && cancel->cancelled())
            co_return std::unexpected(SkillError::make("cancelled", "Ferrule session start was cancelled."));
        rt.sessions.back().active = true;
        rt.selected = request_id;
        co_return std::move(*started);
    };
    auto result = co_await body();
    if (result) co_return result;
    if (reopening) {
        std::erase_if(rt.sessions, [&](const Session& s) { return s.request_id == request_id && !s.id; });
        co_return result;
    }
    auto cleaned = co_await stop_request(rt, paths, request_id);
    if (cleaned) co_return result;
    rt.selected = rt.sessions.empty() ? std::nullopt : std::optional(rt.sessions.back().request_id);
    SkillError e = result.error();
    e.details = nlohmann::json{{"cleanup_error", cleaned.error().to_json()}, {"pending_cleanup", !rt.sessions.empty()}};
    co_return std::unexpected(std::move(e));
}

}  // namespace desktop::automation
