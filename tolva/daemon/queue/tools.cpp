#include "tolva/daemon/remote/background_pdf.hpp"
#include "tolva/daemon/queue/tools.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "common/log/log.hpp"
#include "tolva/daemon/queue/gates.hpp"
#include "tolva/daemon/ws/link.hpp"
#include "tolva/protocol/frame.hpp"
#include "tolva/protocol/system.hpp"

namespace tolva::daemon::queue {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using nlohmann::json;
using protocol::ErrorCode;
using protocol::Method;
using protocol::RpcError;

namespace {

constexpr std::string_view QUEUE_TARGET = "tolva::daemon::queue";

RpcError err(ErrorCode code, std::string message, std::optional<json> data = std::nullopt) {
    return RpcError{code, std::move(message), std::move(data)};
}

asio::awaitable<void> sleep_for(std::chrono::nanoseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

std::int64_t now_ms() {
    auto t = std::chrono::system_clock::now().time_since_epoch();
    return t.count() > 0 ? std::chrono::duration_cast<std::chrono::milliseconds>(t).count() : 0;
}

bool is_one_of(Method m, std::initializer_list<std::string_view> names) {
    auto n = protocol::wire_name(m);
    for (auto x : names)
        if (n == x) return true;
    return false;
}

bool deadline_cancel_method(Method m) {
    return is_one_of(m, {"tool.tab_borrow", "tool.navigate", "tool.navigate_back", "tool.navigate_forward", "tool.reload",
                         "tool.click", "tool.drag", "tool.wheel", "tool.press", "tool.upload", "tool.download",
                         "tool.screenshot_full_page", "tool.evaluate", "tool.request_help"});
}

json extension_disconnected_data() { return json{{"reason", "extension_disconnected"}}; }

std::vector<protocol::tools::BrowserStatusEntry> status_entries(DaemonState& state) {
    std::vector<protocol::tools::BrowserStatusEntry> out;
    for (const auto& b : state.browsers->snapshot()) {
        auto e = b->facts;
        e.instance_id = b->id;
        e.session_count = state.sessions->count_for_browser(b->id);
        out.push_back(std::move(e));
    }
    return out;
}

json entries_json(DaemonState& state) { return common::json::to_value(status_entries(state)); }

// The browser the caller asked for (instance id or label), or the only one connected.
asio::awaitable<std::expected<std::shared_ptr<BrowserClient>, RpcError>> wait_and_select_browser(
    std::string requested, std::chrono::nanoseconds wait, std::shared_ptr<DaemonState> state) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        auto all = state->browsers->snapshot();
        if (requested.empty()) {
            if (all.size() == 1) co_return all[0];
            if (all.size() > 1)
                co_return std::unexpected(err(ErrorCode::MultipleBrowsersOnline,
                                              "more than one browser is online — pass --browser <id-or-label>",
                                              json{{"browsers", entries_json(*state)}}));
        } else {
            for (auto& b : all)
                if (b->id == requested) co_return b;
            std::vector<std::shared_ptr<BrowserClient>> labelled;
            for (auto& b : all)
                if (b->facts.label == requested) labelled.push_back(b);
            if (labelled.size() == 1) co_return labelled[0];
            if (labelled.size() > 1) {
                json ids = json::array();
                for (auto& b : labelled) ids.push_back(b->id);
                co_return std::unexpected(err(ErrorCode::InvalidParams,
                                              fmt::format("label '{}' matches {} connected browsers", requested, labelled.size()),
                                              json{{"label", requested}, {"instance_ids", ids}}));
            }
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        co_await sleep_for(std::min<std::chrono::nanoseconds>(std::chrono::milliseconds(50), deadline - now));
    }
    if (requested.empty()) co_return std::unexpected(err(ErrorCode::NoBrowserConnected, "no browser is currently connected"));
    auto entries = entries_json(*state);
    co_return std::unexpected(err(ErrorCode::NotFound, "requested browser is not connected",
                                  entries.empty() ? std::nullopt : std::optional<json>(json{{"browsers", entries}})));
}

std::optional<CallReply> reply_of(PendingCall& call) {
    std::lock_guard lock(call.mutex);
    return call.reply;
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds d) {
    auto n = d.count();
    auto render = [](std::int64_t v, std::int64_t unit, std::string_view suffix) {
        std::string s = fmt::format("{}", v / unit);
        if (auto frac = v % unit; frac) {
            auto digits = fmt::format("{:0{}}", frac, unit == 1000 ? 3 : unit == 1000000 ? 6 : 9);
            while (!digits.empty() && digits.back() == '0') digits.pop_back();
            s += "." + digits;
        }
        return s + std::string(suffix);
    };
    if (n >= 1000000000) return render(n, 1000000000, "s");
    if (n >= 1000000) return render(n, 1000000, "ms");
    if (n >= 1000) return render(n, 1000, "µs");
    return fmt::format("{}ns", n);
}

std::expected<std::chrono::nanoseconds, RpcError> tool_dispatch_transport_timeout(Method method, const json& params) {
    using namespace std::chrono;
    auto invalid = [](std::string m) { return std::unexpected(err(ErrorCode::InvalidParams, std::move(m))); };
    auto name = protocol::wire_name(method);
    auto timeout_member = [&](bool& present) -> std::expected<nanoseconds, RpcError> {
        present = false;
        if (!params.is_object()) return nanoseconds{};
        auto it = params.find("timeout_ms");
        if (it == params.end()) return nanoseconds{};
        present = true;
        if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0))
            return invalid("timeout_ms must be a positive integer number of milliseconds");
        auto v = it->get<std::uint64_t>();
        if (v == 0) return invalid("timeout_ms must be greater than zero");
        if (v > 4294967295ull) return invalid("timeout_ms too large for u32 milliseconds");
        return milliseconds(v);
    };
    bool present = false;
    if (name == "tool.screenshot_full_page") {
        auto t = timeout_member(present);
        if (!t) return t;
        return present ? *t : nanoseconds(seconds(120));
    }
    if (name == "tool.tab_borrow") {
        std::uint64_t v = 60000;
        if (params.is_object())
            if (auto it = params.find("confirmation_timeout_ms"); it != params.end()) {
                if (!it->is_number_integer() || it->get<std::int64_t>() < 1 || it->get<std::int64_t>() > 2147000000)
                    return invalid("confirmation_timeout_ms must be a positive bounded integer");
                v = it->get<std::uint64_t>();
            }
        return milliseconds(v) + seconds(15);
    }
    if (name == "tool.cooperate") {
        if (params.is_object())
            if (auto it = params.find("timeout_ms"); it != params.end() && it->is_number() && it->get<double>() > 25000)
                return invalid("cooperation wait is bounded to 25000ms");
        return seconds(30);
    }
    auto t = timeout_member(present);
    if (!t) return t;
    nanoseconds base = present ? *t : nanoseconds(seconds(30));
    if (is_one_of(method, {"tool.navigate", "tool.navigate_back", "tool.navigate_forward", "tool.reload", "tool.upload",
                           "tool.download", "tool.wait_for_navigation", "tool.wait_for_element", "tool.request_help"}))
        base += seconds(2);
    return base;
}

bool forward_cancel(DaemonState& state, const BrowserId& browser, const std::string& call_id, std::string_view prefix) {
    auto client = state.browsers->get(browser);
    if (!client) return false;
    json frame{{"id", fmt::format("{}{}", prefix, call_id)}, {"method", "cancel"}, {"params", {{"rpc_id", call_id}}}};
    return client->sink->send(frame.dump());
}

asio::awaitable<Reply> handle_session_start(std::string request_id, json params, std::shared_ptr<DaemonState> state) {
    std::optional<std::string> task_name;
    bool resume = false;
    if (params.is_object()) {
        resume = params.contains("resume_session_id");
        if (auto it = params.find("task_name"); it != params.end() && it->is_string()) task_name = it->get<std::string>();
    }
    auto guard = state->aborts->register_key(request_id);
    if (!guard)
        co_return std::unexpected(err(ErrorCode::ProtocolError, "session.start cancellation registration failed: " + guard.error()));
    // Options: an object of optional members (unknown ones ignored) or the same values in order.
    bool incognito = false;
    std::string requested;
    std::optional<std::uint32_t> width, height;
    std::optional<bool> focused;
    {
        json obj = json::object();
        if (params.is_array()) {
            static const char* names[] = {"incognito", "browser_instance_id", "width", "height", "focused"};
            if (params.size() > 5) co_return std::unexpected(err(ErrorCode::InvalidParams, "invalid length"));
            for (std::size_t i = 0; i < params.size(); ++i) obj[names[i]] = params[i];
        } else if (params.is_object()) {
            obj = params;
        } else if (!params.is_null()) {
            co_return std::unexpected(err(ErrorCode::InvalidParams, "invalid type: expected struct CliSessionStartParams"));
        }
        auto bad = [](std::string_view m) { return std::unexpected(err(ErrorCode::InvalidParams, std::string(m))); };
        if (auto it = obj.find("incognito"); it != obj.end()) {
            if (!it->is_boolean()) co_return bad("invalid type: expected a boolean for `incognito`");
            incognito = it->get<bool>();
        }
        if (auto it = obj.find("browser_instance_id"); it != obj.end() && !it->is_null()) {
            if (!it->is_string()) co_return bad("invalid type: expected a string for `browser_instance_id`");
            requested = it->get<std::string>();
        }
        for (auto [key, slot] : {std::pair{"width", &width}, std::pair{"height", &height}})
            if (auto it = obj.find(key); it != obj.end() && !it->is_null()) {
                if (!it->is_number_unsigned() || it->get<std::uint64_t>() > 0xffffffffull)
                    co_return bad(fmt::format("invalid value: expected u32 for `{}`", key));
                *slot = it->get<std::uint32_t>();
            }
        if (auto it = obj.find("focused"); it != obj.end() && !it->is_null()) {
            if (!it->is_boolean()) co_return bad("invalid type: expected a boolean for `focused`");
            focused = it->get<bool>();
        }
    }
    if (width.has_value() != height.has_value())
        co_return std::unexpected(err(ErrorCode::InvalidParams, "width and height must be given together"));
    if (resume)
        co_return std::unexpected(err(ErrorCode::InvalidParams,
                                      "resume requires a prepared request, browser id and session id; window options are not supported"));
    auto token = guard->token();
    auto selected = co_await (wait_and_select_browser(requested, state->options.browser_wait, state) || abort_cancelled(token));
    if (selected.index() == 1) co_return std::unexpected(err(ErrorCode::Cancelled, "session creation was cancelled"));
    auto chosen = std::get<0>(std::move(selected));
    if (!chosen) co_return std::unexpected(std::move(chosen.error()));
    auto client = *chosen;
    if (incognito && !protocol::supports_incognito_sessions(client->facts.extension_protocol_version)) {
        RpcError e = err(ErrorCode::Unsupported,
                         fmt::format("Incognito sessions require extension protocol 1.4 (connected: {}); update the Ferrule "
                                     "extension and retry",
                                     client->facts.extension_protocol_version));
        co_return std::unexpected(err(e.code, "extension rejected tool.session_start: " + protocol::debug_string(e)));
    }
    auto id = state->sessions->reserve();
    if (!id)
        co_return std::unexpected(err(ErrorCode::ProtocolError, "could not allocate a fresh session id after many tries"));
    // A mark left under a recycled id must not refuse the new session's first call.
    state->interrupts->drop_session(*id);
    json start{{"session_id", *id}, {"browser_instance_id", client->id}};
    if (incognito) start["incognito"] = true;
    if (width) start["width"] = *width, start["height"] = *height;
    if (focused) start["focused"] = *focused;
    auto call_id = ws::next_rpc_id("sess-start");
    if (token->cancelled.load()) {
        state->sessions->cancel_reservation(*id);
        co_return std::unexpected(err(ErrorCode::Cancelled, "session creation was cancelled"));
    }
    auto call = client->dispatch(call_id, Method::ToolSessionStart, start);
    if (!call) {
        state->sessions->cancel_reservation(*id);
        co_return std::unexpected(err(ErrorCode::ProtocolError, "transport closed while waiting for extension response",
                                      extension_disconnected_data()));
    }
    auto outcome =
        co_await (abort_cancelled(call->done) || abort_cancelled(token) || sleep_for(SESSION_START_LIMIT));
    if (outcome.index() != 0) {
        // The extension may already have opened the window: ask it to close what it made.
        client->pending->remove(call_id);
        state->sessions->cancel_reservation(*id);
        auto rollback_id = ws::next_rpc_id("sess-start-rollback");
        client->sink->send(json{{"id", rollback_id}, {"method", "tool.session_stop"}, {"params", {{"session_id", *id}}}}.dump());
        if (outcome.index() == 1) co_return std::unexpected(err(ErrorCode::Cancelled, "session creation was cancelled"));
        co_return std::unexpected(err(ErrorCode::Timeout, "session creation timed out waiting for extension"));
    }
    auto reply = reply_of(*call);
    if (!reply) {
        state->sessions->cancel_reservation(*id);
        co_return std::unexpected(err(ErrorCode::ProtocolError, "transport closed while waiting for extension response",
                                      extension_disconnected_data()));
    }
    if (!*reply) {
        state->sessions->cancel_reservation(*id);
        auto e = reply->error();
        co_return std::unexpected(err(e.code, "extension rejected tool.session_start: " + protocol::debug_string(e), e.data));
    }
    auto result = common::json::from_value<protocol::tools::SessionStartResult>(**reply);
    if (!result) {
        state->sessions->cancel_reservation(*id);
        co_return std::unexpected(err(ErrorCode::ProtocolError, "invalid tool.session_start payload"));
    }
    Session s{*id, client->id, result->agent_window_id, now_ms(), result->interaction};
    if (!state->sessions->commit_reservation(s))
        co_return std::unexpected(err(ErrorCode::ProtocolError, "session reservation vanished before commit"));
    state->tool_queues->spawn(*id);
    common::log::info("tolva::daemon::sessions", "session started", {{"session", *id}, {"browser", client->id}});
    json out{{"session_id", *id}, {"browser_instance_id", client->id}};
    if (s.agent_window_id) out["agent_window_id"] = *s.agent_window_id;
    if (s.interaction) out["interaction"] = common::json::to_value(*s.interaction);
    (void)task_name;
    co_return out;
}

namespace {

RpcError session_ended_error(DaemonState& state, const SessionId& session) {
    std::optional<json> data;
    if (auto reason = state.sessions->end_reason(session)) data = json{{"reason", *reason}};
    return err(ErrorCode::NotFound, "session not registered or already stopped", std::move(data));
}

struct Forwarded {
    Reply reply;
};

asio::awaitable<Reply> forward_one(Method method, json params, std::chrono::nanoseconds timeout,
                                   std::shared_ptr<ToolInflightEntry> entry, std::shared_ptr<DaemonState> state) {
    auto session = state->sessions->get(entry->session_id);
    if (!session) co_return std::unexpected(session_ended_error(*state, entry->session_id));
    auto client = state->browsers->get(session->browser_id);
    if (!client) co_return std::unexpected(err(ErrorCode::ProtocolError, "transport closed mid-call", extension_disconnected_data()));
    auto call_id = ws::next_rpc_id("tool");
    {
        std::lock_guard lock(entry->mutex);
        entry->call_id = call_id;
        entry->browser_id = client->id;
    }
    if (entry->cancel->cancelled.load()) co_return std::unexpected(err(ErrorCode::Cancelled, "tool dispatch cancelled before forwarding"));
    auto call = client->dispatch(call_id, method, params);
    if (!call) co_return std::unexpected(err(ErrorCode::ProtocolError, "transport closed mid-call", extension_disconnected_data()));
    auto sent = std::chrono::steady_clock::now();
    std::optional<std::string_view> cancel_prefix;
    for (;;) {
        AbortToken dialog_changed;
        bool dialog_open;
        {
            std::lock_guard lock(entry->mutex);
            dialog_changed = entry->dialog_changed;
            dialog_open = entry->dialog_open;
        }
        // An open page dialog holds the page; the call gets a minute more while it is up.
        auto deadline = sent + timeout + (dialog_open ? std::chrono::seconds(60) : std::chrono::seconds(0));
        auto left = deadline - std::chrono::steady_clock::now();
        if (left.count() < 0) left = decltype(left)::zero();
        auto outcome = co_await (abort_cancelled(call->done) || abort_cancelled(entry->cancel) || sleep_for(left) ||
                                 abort_cancelled(dialog_changed));
        if (outcome.index() == 0) {
            auto reply = reply_of(*call);
            if (!reply)
                co_return std::unexpected(err(ErrorCode::ProtocolError, "transport closed mid-call", extension_disconnected_data()));
            co_return std::move(*reply);
        }
        if (outcome.index() == 3) continue;
        if (outcome.index() == 1) {
            cancel_prefix = "cancel-";
            break;
        }
        if (!deadline_cancel_method(method)) {
            client->pending->remove(call_id);
            co_return std::unexpected(err(ErrorCode::Timeout, "tool RPC timed out after " + format_duration(timeout)));
        }
        cancel_prefix = "deadline-cancel-";
        break;
    }
    if (!forward_cancel(*state, client->id, call_id, *cancel_prefix)) {
        client->pending->remove(call_id);
        co_return std::unexpected(err(ErrorCode::ProtocolError, "transport closed mid-call", extension_disconnected_data()));
    }
    auto grace = co_await (abort_cancelled(call->done) || sleep_for(CLEANUP_GRACE));
    auto reply = grace.index() == 0 ? reply_of(*call) : std::nullopt;
    if (!reply) {
        client->pending->remove(call_id);
        co_return std::unexpected(err(ErrorCode::Timeout,
                                      fmt::format("cancelled tool did not finish cleanup within {}", format_duration(CLEANUP_GRACE)),
                                      json{{"reason", "cancel_cleanup_timeout"}}));
    }
    if (*reply && *cancel_prefix == "deadline-cancel-") co_return std::move(*reply);
    if (*reply || reply->error().code == ErrorCode::Cancelled || protocol::wire_name(reply->error().code) == "user_aborted") {
        std::optional<CancelReason> reason;
        {
            std::lock_guard lock(entry->mutex);
            reason = entry->reason;
        }
        if (reason == CancelReason::UserInterrupt)
            co_return std::unexpected(err(ErrorCode::Cancelled, "tool dispatch interrupted by user"));
        if (reason == CancelReason::MovedTab)
            co_return std::unexpected(err(ErrorCode::Cancelled, "tool dispatch cancelled after extension cleanup",
                                          json{{"reason", "user_moved_tab"}}));
        co_return std::unexpected(err(ErrorCode::Cancelled, "tool dispatch cancelled after extension cleanup"));
    }
    co_return std::move(*reply);
}

}  // namespace

asio::awaitable<Reply> dispatch_tool_call(std::string request_id, Method method, json params, std::shared_ptr<DaemonState> state) {
    if (!params.is_object() || !params.contains("session_id") || !params["session_id"].is_string())
        co_return std::unexpected(err(ErrorCode::InvalidParams, "missing field `session_id`"));
    SessionId session = params["session_id"].get<std::string>();
    if (auto refused = remote::remote_transfer_refusal(state->options.server, protocol::wire_name(method)))
        co_return std::unexpected(std::move(*refused));
    auto timeout = tool_dispatch_transport_timeout(method, params);
    if (!timeout) co_return std::unexpected(std::move(timeout.error()));
    if (!state->sessions->get(session)) co_return std::unexpected(session_ended_error(*state, session));
    if (protocol::requires_interrupt_gate_with_params(method, params) && state->interrupts->try_consume(session))
        co_return std::unexpected(err(ErrorCode::UserAborted,
                                      "tool dispatch rejected: pending user interrupt. The user explicitly requested to stop. "
                                      "Ask the user how to proceed before issuing further actions."));
    auto entry = state->inflight->register_call(request_id, session);
    struct Unregister {
        std::shared_ptr<ToolInflightRegistry> r;
        std::shared_ptr<ToolInflightEntry> e;
        ~Unregister() { r->unregister(e); }
    } unregister{state->inflight, entry};
    if (auto refused = check_feature_gates(method, params, session, *state)) co_return std::unexpected(std::move(*refused));
    auto name = std::string(protocol::wire_name(method));
    switch (state->tool_queues->admit(session, name, request_id)) {
        case ToolQueueRegistry::Admission::NoQueue: co_return std::unexpected(session_ended_error(*state, session));
        case ToolQueueRegistry::Admission::Busy:
            co_return std::unexpected(err(ErrorCode::Timeout, "session already has an unfinished command",
                                          json{{"reason", "session_busy"},
                                               {"dispatched", false},
                                               {"activity", state->tool_queues->activity(session)}}));
        case ToolQueueRegistry::Admission::Admitted: break;
    }
    Reply reply = std::unexpected(err(ErrorCode::ProtocolError, "tool dispatch failed"));
    try {
        reply = co_await forward_one(method, std::move(params), *timeout, entry, state);
    } catch (...) {
        state->tool_queues->clear_busy(session);
        throw;
    }
    state->tool_queues->clear_busy(session);
    co_return reply;
}

}  // namespace tolva::daemon::queue
