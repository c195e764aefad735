#include "tolva/cli/commands/step.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "common/json/codec.hpp"
#include "common/json/writer.hpp"
#include "common/text/utf8.hpp"
#include "tolva/cli/call/bindings.hpp"
#include "tolva/cli/call/ensure_daemon.hpp"
#include "tolva/cli/commands/actions.hpp"
#include "tolva/cli/commands/cooperate.hpp"
#include "tolva/cli/commands/full_observation.hpp"
#include "tolva/cli/commands/observation_view.hpp"
#include "tolva/cli/values.hpp"
#include "tolva/protocol/tools/interaction.hpp"
#include "tolva/protocol/tools/navigation.hpp"

namespace tolva::cli::step {

namespace cj = common::json;
namespace pt = protocol::tools;
namespace bind = business_rpc::bindings;
using nlohmann::json;
using protocol::Method;

namespace {

constexpr std::array<std::string_view, 9> action_words{"click", "press", "fill", "hover", "select",
                                                       "drag",  "scroll-to", "wheel", "navigate"};

LocalError fail(std::string message) { return ipc_client::local_error(std::move(message)); }

template <class P>
std::expected<json, LocalError> reencoded(const json& raw) {
    auto record = cj::from_value<P>(raw);
    if (!record) return std::unexpected(ipc_client::local_error("invalid action parameters", {record.error().message}));
    return cj::to_value(*record);
}

bool element_action(StepAction a) {
    return a != StepAction::Drag && a != StepAction::Navigate;
}

// The action's record read from the raw object and written back by its writer.
std::expected<json, LocalError> read_record(StepAction action, const json& raw) {
    json input = raw;
    // The element records also read `ref_` as a second spelling of `ref`; the unknown-key check
    // afterwards still refuses it, since the writer only ever writes `ref`.
    if (element_action(action) && input.contains("ref_")) {
        if (input.contains("ref"))
            return std::unexpected(ipc_client::local_error("invalid action parameters", {cj::msg::duplicate_field("ref")}));
        input["ref"] = input["ref_"];
        input.erase("ref_");
    }
    switch (action) {
        case StepAction::Click: return reencoded<pt::ClickParams>(input);
        case StepAction::Press: return reencoded<pt::PressParams>(input);
        case StepAction::Fill: return reencoded<pt::FillParams>(input);
        case StepAction::Hover: return reencoded<pt::HoverParams>(input);
        case StepAction::Select: return reencoded<pt::SelectParams>(input);
        case StepAction::Drag: return reencoded<pt::DragParams>(input);
        case StepAction::ScrollTo: return reencoded<pt::ScrollToParams>(input);
        case StepAction::Wheel: return reencoded<pt::WheelParams>(input);
        case StepAction::Navigate: return reencoded<pt::NavigateParams>(input);
    }
    return std::unexpected(fail("unknown action"));
}

Method method_of(StepAction a) {
    switch (a) {
        case StepAction::Click: return Method::ToolClick;
        case StepAction::Press: return Method::ToolPress;
        case StepAction::Fill: return Method::ToolFill;
        case StepAction::Hover: return Method::ToolHover;
        case StepAction::Select: return Method::ToolSelect;
        case StepAction::Drag: return Method::ToolDrag;
        case StepAction::ScrollTo: return Method::ToolScrollTo;
        case StepAction::Wheel: return Method::ToolWheel;
        case StepAction::Navigate: return Method::ToolNavigate;
    }
    return Method::ToolClick;
}

bool nonblank_string(const json& v) { return v.is_string() && !trim_unicode(v.get_ref<const std::string&>()).empty(); }

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
    auto d = std::chrono::steady_clock::now() - start;
    return d.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

const CliError::Rpc* rpc_of(const CliError& e) { return std::get_if<CliError::Rpc>(&e.value); }

bool cancelled_code(const CliError& e) {
    const auto* rpc = rpc_of(e);
    return rpc && (rpc->code == ErrorCode::Cancelled || rpc->code == ErrorCode::UserAborted);
}


}  // namespace

StepArgs read_args(const args::Matches& m) {
    StepArgs a;
    a.session = m.get<std::string>("session").value_or("");
    a.tab_id = m.get<std::int64_t>("tab_id");
    auto word = m.get<std::string>("action").value_or("click");
    for (std::size_t i = 0; i < action_words.size(); ++i)
        if (action_words[i] == word) a.action = static_cast<StepAction>(i);
    a.params = m.get<std::string>("params").value_or("");
    if (auto p = m.get<std::string>("policy")) a.policy = cj::enum_from_wire<pt::ControlPolicy>(*p).value_or(pt::ControlPolicy::Auto);
    a.until_visible = m.get<std::string>("until_visible");
    a.wait_timeout_ms = static_cast<std::uint32_t>(m.get<std::uint64_t>("wait_timeout_ms").value_or(5000));
    a.save_full = m.get<std::string>("save_full");
    a.baseline = m.get<std::string>("baseline");
    a.match_text = m.get_all<std::string>("match_text");
    a.context_lines = static_cast<std::uint32_t>(m.get<std::uint64_t>("context_lines").value_or(12));
    return a;
}

std::expected<void, LocalError> reject_unknown_params(const json& raw, const json& encoded) {
    if (!raw.is_object() || raw.empty()) return {};
    if (!encoded.is_object() || encoded.empty())
        return std::unexpected(fail(fmt::format("unknown or null action parameter: {}", raw.begin().key())));
    for (const auto& [key, value] : raw.items()) {
        auto it = encoded.find(key);
        if (it == encoded.end()) return std::unexpected(fail(fmt::format("unknown or null action parameter: {}", key)));
        if (auto r = reject_unknown_params(value, *it); !r) return r;
    }
    return {};
}

std::expected<void, LocalError> require_one_locator_per_target(const json& value, bool required) {
    bool has_ref = value.is_object() && value.contains("ref");
    bool has_selector = value.is_object() && value.contains("selector");
    if ((has_ref && has_selector) || (!has_ref && !has_selector && required))
        return std::unexpected(fail("pass exactly one ref or selector for each required target"));
    if (has_ref && !nonblank_string(value["ref"])) return std::unexpected(fail("empty ref"));
    if (has_selector && !nonblank_string(value["selector"])) return std::unexpected(fail("empty selector"));
    return {};
}

std::expected<std::pair<Method, json>, LocalError> build_action(const StepArgs& a) {
    for (const auto& text : a.match_text)
        if (trim_unicode(text).empty() || text.find_first_of("\n\r") != std::string::npos)
            return std::unexpected(fail("match text must be a nonempty single-line literal"));
    if (a.until_visible && trim_unicode(*a.until_visible).empty()) return std::unexpected(fail("empty readiness selector"));
    auto parsed = cj::parse(a.params);
    if (!parsed) return std::unexpected(ipc_client::local_error("parse --params JSON", {parsed.error().to_string()}));
    json raw = std::move(*parsed);
    if (!raw.is_object()) return std::unexpected(fail("--params must be a JSON object"));
    for (const char* reserved : {"session_id", "tab_id", "context_id", "depends_on", "expect", "observation_id"})
        if (raw.contains(reserved)) return std::unexpected(fail(fmt::format("{} must be supplied with CLI flags", reserved)));
    raw["session_id"] = a.session;
    if (a.tab_id) raw["tab_id"] = *a.tab_id;
    if (raw.contains("timeout_ms")) {
        const auto& t = raw["timeout_ms"];
        if (!t.is_number_unsigned() || t.get<std::uint64_t>() < 1 || t.get<std::uint64_t>() > 30000)
            return std::unexpected(fail("action timeout_ms must be 1..=30000"));
    }
    TRY_ASSIGN(encoded, read_record(a.action, raw));
    if (auto r = reject_unknown_params(raw, encoded); !r) return std::unexpected(std::move(r.error()));
    switch (a.action) {
        case StepAction::Click:
        case StepAction::Fill:
        case StepAction::Hover:
        case StepAction::Select:
        case StepAction::ScrollTo:
            if (auto r = require_one_locator_per_target(encoded, true); !r) return std::unexpected(std::move(r.error()));
            break;
        case StepAction::Press:
        case StepAction::Wheel:
            if (auto r = require_one_locator_per_target(encoded, false); !r) return std::unexpected(std::move(r.error()));
            break;
        case StepAction::Drag: {
            if (auto r = require_one_locator_per_target(encoded.value("source", json()), true); !r)
                return std::unexpected(std::move(r.error()));
            if (encoded.contains("target") == encoded.contains("delta"))
                return std::unexpected(fail("drag requires exactly one target or delta"));
            if (encoded.contains("target"))
                if (auto r = require_one_locator_per_target(encoded["target"], true); !r) return std::unexpected(std::move(r.error()));
            break;
        }
        case StepAction::Navigate: break;
    }
    return std::pair{method_of(a.action), std::move(encoded)};
}

json error_value(const CliError& error) {
    json code = nullptr, data = nullptr;
    if (const auto* rpc = rpc_of(error)) {
        code = protocol::wire_name(rpc->code);
        if (rpc->data) data = *rpc->data;
    } else if (const auto* rendered = std::get_if<CliError::Rendered>(&error.value)) {
        code = protocol::wire_name(rendered->code);
    }
    return json{{"code", code}, {"data", data}, {"exit_code", error.exit_code()}, {"message", error.message()}};
}

StepReport render_step_result(const StepArgs& a, Method method, const json& params, const std::string& socket) {
    auto start = std::chrono::steady_clock::now();
    auto action = bind::call<json>(bind::step_action(method), socket, params);
    if (!action) {
        return {json{{"action", {{"error", error_value(action.error())}}},
                     {"action_replayed", false},
                     {"elapsed_ms", elapsed_ms(start)},
                     {"ok", false},
                     {"phase", "action"},
                     {"rpc_calls", 1}},
                action.error().exit_code()};
    }
    std::uint64_t action_ms = elapsed_ms(start);
    std::optional<std::int64_t> tab_id = a.tab_id;
    if (action->is_object()) {
        auto t = action->find("tab_id");
        if (t != action->end() && t->is_number_integer() && !(t->is_number_unsigned() && t->get<std::uint64_t>() > INT64_MAX))
            tab_id = t->get<std::int64_t>();
    }
    std::uint8_t exit_code = 0;
    auto raise = [&](std::uint8_t code) { exit_code = std::max(exit_code, code); };
    if (a.action == StepAction::Navigate && action->is_object() && action->value("reached", json()) == "timeout") raise(4);
    json report{{"ok", false}, {"action", {{"result", *action}}}, {"action_replayed", false}};
    unsigned calls = 1;

    if (a.until_visible) {
        calls = 2;
        json wait{{"session_id", a.session},
                  {"tab_id", tab_id ? json(*tab_id) : json(nullptr)},
                  {"selector", *a.until_visible},
                  {"state", "visible"},
                  {"timeout_ms", a.wait_timeout_ms},
                  {"poll_ms", 100}};
        auto ready = bind::call<json>(bind::step_wait(a.wait_timeout_ms), socket, wait);
        if (ready) {
            if (!(ready->is_object() && ready->value("satisfied", json()) == true)) raise(1);
            report["readiness"] = *ready;
        } else {
            report["readiness"] = json{{"error", error_value(ready.error())}};
            raise(ready.error().exit_code());
            if (cancelled_code(ready.error())) {
                report["phase"] = "readiness";
                report["rpc_calls"] = 2;
                report["elapsed_ms"] = elapsed_ms(start);
                return {std::move(report), exit_code};
            }
        }
    } else {
        report["readiness"] = json{{"requested", false}};
    }

    std::uint64_t settle_start = elapsed_ms(start);
    pt::CooperateParams sync;
    sync.session_id = a.session;
    sync.tab_id = tab_id;
    sync.timeout_ms = 1000;
    sync.control_policy = a.policy;
    auto settled = cooperate::settle_sync(sync, 1000, socket, bind::step_cooperate.label, calls);
    if (settled) {
        if (auto ack = cooperate::check_policy_acknowledged(*settled, a.policy); !ack) {
            report["post_error"] = error_value(ack.error());
            raise(ack.error().exit_code());
        } else {
            if (!(settled->is_object() && settled->value("context_id", json()).is_string())) raise(1);
            report["post"] = std::move(*settled);
        }
    } else {
        report["post_error"] = error_value(settled.error());
        raise(settled.error().exit_code());
    }
    std::uint64_t sync_end = elapsed_ms(start);
    report["phase"] = exit_code == 0 ? "observed" : "needs_attention";
    report["ok"] = exit_code == 0;
    report["rpc_calls"] = calls;
    report["timing_ms"] = json{{"action", action_ms},
                               {"readiness", settle_start - action_ms},
                               {"sync", sync_end - settle_start},
                               {"total", elapsed_ms(start)}};
    return {std::move(report), exit_code};
}

std::expected<void, CliError> dispatch(const StepArgs& a) {
    auto built = build_action(a);
    if (!built) return std::unexpected(CliError(std::move(built.error())));
    auto& [method, params] = *built;
    auto inputs = observation::prepare_observed_inputs(a.baseline, a.save_full);
    if (!inputs) return std::unexpected(CliError(std::move(inputs.error())));
    auto& [baseline, staged] = *inputs;
    if (a.policy == pt::ControlPolicy::Target) ensure_daemon::set_target_policy();
    TRY_ASSIGN(socket, ensure_daemon::daemon_socket());
    if (a.action == StepAction::Drag && params.value("mode", json()) == "click-move-click")
        if (auto r = actions::require_click_move_click_support(socket); !r) return r;

    auto [report, exit_code] = render_step_result(a, method, params, socket);
    if (business_rpc::cancel_requested()) {
        report["ok"] = false;
        report["cancelled"] = true;
        report["phase"] = "cancelled";
        exit_code = 2;
    }
    if (report.contains("post")) observation_view::present_sync_reply(report["post"], a.session, baseline);
    if (staged) {
        if (auto saved = observation::publish_full_observation(std::move(*staged), report); !saved) {
            report["storage_error"] = saved.error().chain();
            report["ok"] = false;
            if (exit_code < 3) exit_code = 2;
        } else {
            report["full_output_path"] = common::text::utf8_lossy(*a.save_full);
        }
    }
    if (report.contains("post") && !a.match_text.empty())
        cooperate::presentation::build_presentation(report["post"], a.match_text, a.context_lines);
    std::string text;
    try {
        cj::Writer w(text, cj::Style::Pretty);
        w.value(report);
    } catch (const std::exception& e) {
        return std::unexpected(CliError(ipc_client::local_error("render step result", {e.what()})));
    }
    text.push_back('\n');
    (void)std::fwrite(text.data(), 1, text.size(), stdout);
    (void)std::fflush(stdout);
    if (exit_code != 0) return std::unexpected(CliError(CliError::RenderedExit{exit_code}));
    return {};
}

}  // namespace tolva::cli::step
