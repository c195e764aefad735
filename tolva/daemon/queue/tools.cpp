#include "tolva/daemon/remote/background_pdf.hpp"
#include "tolva/daemon/queue/tools.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "common/log/log.hpp"
#include "tolva/daemon/operations/debug_wait.hpp"
#include "tolva/daemon/queue/gates.hpp"
#include "tolva/daemon/transfer/staging.hpp"
#include "tolva/daemon/queue/queue.hpp"
#include "tolva/daemon/ws/link.hpp"
#include "tolva/protocol/frame.hpp"
#include "tolva/protocol/tools/cooperate.hpp"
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


json entries_json(DaemonState& state) { return common::json::to_value(snapshot_status_entries(*state.browsers, *state.sessions)); }

// The browser the caller asked for (instance id or label), or the only one connected.
asio::awaitable<std::expected<std::shared_ptr<BrowserClient>, RpcError>> wait_and_select_browser(
    std::string requested, std::chrono::nanoseconds wait, std::shared_ptr<DaemonState> state) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        auto chosen = select_browser(requested, *state);
        if (chosen) co_return chosen;
        auto code = chosen.error().code;
        if (code == ErrorCode::MultipleBrowsersOnline || code == ErrorCode::InvalidParams) co_return chosen;
        // Another browser is connected: the one asked for is not, and waiting cannot tell why.
        if (code == ErrorCode::NotFound && chosen.error().data) co_return chosen;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) co_return chosen;
        co_await sleep_for(std::min<std::chrono::nanoseconds>(std::chrono::milliseconds(50), deadline - now));
    }
}

std::optional<CallReply> reply_of(PendingCall& call) {
    std::lock_guard lock(call.mutex);
    return call.reply;
}

RpcError rejected(const RpcError& e) {
    return err(e.code, "extension rejected tool.session_start: " + protocol::debug_string(e), e.data);
}

RpcError transport_closed_start() {
    return err(ErrorCode::ProtocolError, "transport closed while waiting for extension response", extension_disconnected_data());
}

RpcError cleanup_failed_error(const SessionId& session, const std::string& text, std::optional<std::int64_t> window) {
    return err(ErrorCode::ProtocolError, fmt::format("session creation cancellation cleanup failed for {}: {}", session, text),
               json{{"reason", "cleanup_failed"}, {"session_id", session}, {"agent_window_id", window ? json(*window) : json(nullptr)}});
}

bool four_letters(const std::string& s) {
    return s.size() == 4 && std::all_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

RpcError resume_rejected(ErrorCode code, std::string message) {
    return rejected(err(code, std::move(message)));
}

// Takes over a session the extension still holds: nothing is reserved and nothing rolled back.
asio::awaitable<Reply> resume_session(std::string resume_id, std::string browser, AbortToken token,
                                      std::shared_ptr<DaemonState> state) {
    if (!four_letters(resume_id))
        co_return std::unexpected(resume_rejected(ErrorCode::InvalidParams, "resume_session_id must be a four-letter session id"));
    if (state->sessions->get(resume_id))
        co_return std::unexpected(resume_rejected(ErrorCode::InvalidParams, "session is already registered; use its existing owner"));
    auto client = state->browsers->get(browser);
    if (!client) {
        auto entries = entries_json(*state);
        co_return std::unexpected(err(ErrorCode::NotFound, "requested browser is not connected",
                                      entries.empty() ? std::nullopt : std::optional<json>(json{{"browsers", entries}})));
    }
    if (client->is_unresponsive()) co_return std::unexpected(extension_unresponsive_error());
    if (token->cancelled.load()) co_return std::unexpected(err(ErrorCode::Cancelled, "session creation was cancelled"));
    auto generation = client->generation;
    auto call_id = ws::next_rpc_id("sess-resume");
    auto dispatched = client->dispatch_checked(call_id, Method::ToolSessionResume, json{{"session_id", resume_id}});
    if (!dispatched) {
        if (dispatched.error()) co_return std::unexpected(rejected(*dispatched.error()));
        co_return std::unexpected(transport_closed_start());
    }
    auto call = *dispatched;
    auto outcome = co_await (abort_cancelled(call->done) || abort_cancelled(token) || sleep_for(state->options.session_start_limit));
    auto reply = outcome.index() == 0 ? reply_of(*call) : std::nullopt;
    client->pending->remove(call_id, call);
    if (outcome.index() == 1) co_return std::unexpected(err(ErrorCode::Cancelled, "session creation was cancelled"));
    if (outcome.index() == 2) co_return std::unexpected(err(ErrorCode::Timeout, "session creation timed out waiting for extension"));
    if (!reply) co_return std::unexpected(transport_closed_start());
    if (!*reply) co_return std::unexpected(rejected(reply->error()));
    auto result = common::json::from_value<protocol::tools::SessionStartResult>(**reply);
    if (!result) co_return std::unexpected(resume_rejected(ErrorCode::InvalidParams, "invalid session resume response"));
    if (!result->agent_window_id || *result->agent_window_id < 0)
        co_return std::unexpected(resume_rejected(ErrorCode::InvalidParams, "resumed session must have an existing agent window"));
    if (token->cancelled.load()) co_return std::unexpected(err(ErrorCode::Cancelled, "session creation was cancelled"));
    auto now = state->browsers->get(browser);
    if (!now || now->generation != generation) co_return std::unexpected(transport_closed_start());
    Session s{resume_id, browser, result->agent_window_id, now_ms(), result->interaction};
    if (!state->sessions->insert_resumed(s))
        co_return std::unexpected(resume_rejected(ErrorCode::InvalidParams, "session is already registered; use its existing owner"));
    state->interrupts->drop_session(resume_id);
    state->tool_queues->spawn(resume_id, co_await asio::this_coro::executor);
    common::log::info("tolva::daemon::sessions", "session resumed", {{"session", resume_id}, {"browser", browser}});
    json out{{"session_id", resume_id}, {"browser_instance_id", browser}, {"agent_window_id", *s.agent_window_id}};
    if (s.interaction) out["interaction"] = common::json::to_value(*s.interaction);
    co_return out;
}

}  // namespace

std::expected<std::shared_ptr<BrowserClient>, RpcError> select_browser(const std::string& requested, DaemonState& state) {
    auto all = state.browsers->snapshot();
    if (requested.empty()) {
        if (all.size() == 1) return all[0];
        if (all.size() > 1)
            return std::unexpected(err(ErrorCode::MultipleBrowsersOnline, "more than one browser is online — pass --browser <id-or-label>",
                                       json{{"browsers", entries_json(state)}}));
        return std::unexpected(err(ErrorCode::NoBrowserConnected, "no browser is currently connected"));
    }
    for (auto& b : all)
        if (b->id == requested) return b;
    std::vector<std::shared_ptr<BrowserClient>> labelled;
    for (auto& b : all)
        if (b->facts.label == requested) labelled.push_back(b);
    if (labelled.size() == 1) return labelled[0];
    if (labelled.size() > 1) {
        json ids = json::array();
        for (auto& b : labelled) ids.push_back(b->id);
        return std::unexpected(err(ErrorCode::InvalidParams,
                                   fmt::format("label '{}' matches {} connected browsers", requested, labelled.size()),
                                   json{{"label", requested}, {"instance_ids", ids}}));
    }
    auto entries = entries_json(state);
    return std::unexpected(err(ErrorCode::NotFound, "requested browser is not connected",
                               entries.empty() ? std::nullopt : std::optional<json>(json{{"browsers", entries}})));
}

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
        // The record's own check refuses a wait above 25000 ms; any wait allowed gets 30 s.
        auto decoded = common::json::from_value<protocol::tools::CooperateParams>(params);
        if (!decoded) return invalid(decoded.error().to_string());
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

std::expected<void, std::string> forward_cancel(DaemonState& state, const BrowserId& browser, const std::string& call_id,
                                                std::string_view prefix) {
    auto client = state.browsers->get(browser);
    if (!client) return std::unexpected(std::string("owning browser is no longer connected"));
    json frame{{"id", fmt::format("{}{}", prefix, call_id)}, {"method", "cancel"}, {"params", {{"rpc_id", call_id}}}};
    if (!client->sink->send(frame.dump())) return std::unexpected(std::string("browser sink closed: BrowserSinkClosed"));
    return {};
}

namespace {

asio::awaitable<SessionStartOutcome> start_session(std::string request_id, json params, std::shared_ptr<DaemonState> state,
                                                  bool prepared);

}  // namespace

asio::awaitable<SessionStartOutcome> run_session_start(std::string request_id, json params, std::shared_ptr<DaemonState> state,
                                                       bool prepared) {
    std::optional<std::string> task_name;
    if (params.is_object())
        if (auto it = params.find("task_name"); it != params.end() && it->is_string()) task_name = it->get<std::string>();
    auto outcome = co_await start_session(std::move(request_id), std::move(params), state, prepared);
    if (outcome.reply) {
        if (task_name && outcome.session) state->audit->post_set_name(*outcome.session, *task_name);
    } else if (prepared && outcome.cleanup_failed && outcome.session) {
        // The extension may still hold the session: give it a queue so it can be driven and stopped.
        // Only for a session still registered: a reservation its browser took away when it
        // disconnected leaves nothing behind. The purge drops the session before its queue, so
        // checking after the spawn leaves no queue without a session whatever the order. A queue
        // already there belongs to a live session and keeps its marks.
        const auto& session = *outcome.session;
        if (state->tool_queues->spawn_if_absent(session, co_await asio::this_coro::executor)) {
            auto live = state->sessions->get(session);
            if (!live || live->browser_id != outcome.browser) state->tool_queues->remove(session);
        }
    }
    co_return outcome;
}

asio::awaitable<Reply> handle_session_start(std::string request_id, json params, std::shared_ptr<DaemonState> state,
                                            bool prepared) {
    co_return (co_await run_session_start(std::move(request_id), std::move(params), std::move(state), prepared)).reply;
}

namespace {

asio::awaitable<SessionStartOutcome> start_session(std::string request_id, json params, std::shared_ptr<DaemonState> state,
                                                  bool prepared) {
    std::optional<json> resume;
    if (params.is_object()) {
        if (auto it = params.find("resume_session_id"); it != params.end()) resume = *it;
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
    if (resume) {
        if (!prepared || width || height || requested.empty() || !resume->is_string() || incognito || focused == true)
            co_return std::unexpected(err(ErrorCode::InvalidParams,
                                          "resume requires a prepared request, browser id and session id; window options are not supported"));
        auto resume_id = resume->get<std::string>();
        SessionStartOutcome resumed = co_await resume_session(resume_id, requested, guard->token(), state);
        if (resumed.reply) resumed.session = resume_id, resumed.browser = requested;
        co_return resumed;
    }
    auto token = guard->token();
    auto selected = co_await (wait_and_select_browser(requested, state->options.browser_wait, state) || abort_cancelled(token));
    if (selected.index() == 1) co_return std::unexpected(err(ErrorCode::Cancelled, "session creation was cancelled"));
    auto chosen = std::get<0>(std::move(selected));
    if (!chosen) co_return std::unexpected(std::move(chosen.error()));
    auto client = *chosen;
    if (client->is_unresponsive()) co_return std::unexpected(extension_unresponsive_error());
    if (incognito && !protocol::supports_incognito_sessions(client->facts.extension_protocol_version)) {
        RpcError e = err(ErrorCode::Unsupported,
                         fmt::format("Incognito sessions require extension protocol 1.4 (connected: {}); update the Ferrule "
                                     "extension and retry",
                                     client->facts.extension_protocol_version),
                         json{{"reason", "unsupported_feature"},
                              {"operation", "session start --incognito"},
                              {"component", "extension"},
                              {"required_protocol", "1.4"},
                              {"actual_protocol", client->facts.extension_protocol_version}});
        co_return std::unexpected(rejected(e));
    }
    auto id = state->sessions->reserve(client->id, prepared);
    if (!id)
        co_return std::unexpected(err(ErrorCode::ProtocolError, "could not allocate a fresh session id after many tries"));
    // Whatever the extension answers, the session at stake is the one reserved here.
    auto ours = [&](SessionStartOutcome o, bool cleanup_failed) {
        o.session = *id;
        o.browser = client->id;
        o.cleanup_failed = cleanup_failed;
        return o;
    };
    auto cleanup_failed = [&](std::string text, std::optional<std::int64_t> window) {
        return ours(std::unexpected(cleanup_failed_error(*id, text, window)), true);
    };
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
    auto dispatched = client->dispatch_checked(call_id, Method::ToolSessionStart, start);
    if (!dispatched) {
        state->sessions->cancel_reservation(*id);
        if (dispatched.error()) co_return std::unexpected(rejected(*dispatched.error()));
        co_return std::unexpected(transport_closed_start());
    }
    auto call = *dispatched;
    auto outcome = co_await (abort_cancelled(call->done) || abort_cancelled(token) || sleep_for(state->options.session_start_limit));
    if (outcome.index() != 0) {
        bool timed_out = outcome.index() == 2;
        auto failure = co_await rollback_session_start(call, client, state->sessions, *id, call_id, timed_out, prepared);
        auto& e = failure.error;
        if (timed_out && e.code == ErrorCode::Timeout && !e.data &&
            client->note_unresponsive_if_silent(state->options.unresponsive_after))
            co_return std::unexpected(extension_unresponsive_error());
        co_return ours(std::unexpected(std::move(e)), failure.cleanup_failed);
    }
    auto reply = reply_of(*call);
    // A prepared start keeps what the extension may hold: the reservation stays (browser gone)
    // or becomes a session (the extension says it could not clean up) for the request to stop.
    auto commit_for_cleanup = [&](std::optional<std::int64_t> window) {
        state->sessions->commit_reservation(*id, window, std::nullopt);
    };
    if (!reply) {
        client->pending->remove(call_id, call);
        if (prepared) co_return cleanup_failed("browser disconnected during start", std::nullopt);
        state->sessions->cancel_reservation(*id);
        co_return std::unexpected(transport_closed_start());
    }
    if (!*reply) {
        const auto& e = reply->error();
        if (prepared && e.data && e.data->is_object() && e.data->value("reason", json()) == "cleanup_failed") {
            std::optional<std::int64_t> window;
            if (auto w = e.data->find("resource_id"); w != e.data->end() && w->is_number_integer() &&
                                                       (w->is_number_unsigned() ? w->get<std::uint64_t>() <= INT64_MAX : true))
                window = w->get<std::int64_t>();
            commit_for_cleanup(window);
            co_return cleanup_failed(e.message, window);
        }
        state->sessions->cancel_reservation(*id);
        co_return std::unexpected(rejected(e));
    }
    auto result = common::json::from_value<protocol::tools::SessionStartResult>(**reply);
    if (!result) {
        if (prepared) {
            commit_for_cleanup(std::nullopt);
            co_return cleanup_failed("invalid tool.session_start payload; cleanup required", std::nullopt);
        }
        state->sessions->cancel_reservation(*id);
        co_return std::unexpected(rejected(err(ErrorCode::ProtocolError, "invalid tool.session_start payload")));
    }
    auto committed = state->sessions->commit_reservation(*id, result->agent_window_id, result->interaction);
    if (!committed)
        co_return std::unexpected(rejected(err(ErrorCode::ProtocolError, "session reservation vanished before commit")));
    const Session& s = *committed;
    state->tool_queues->spawn(*id, co_await asio::this_coro::executor);
    // A purge of its browser between the commit and the spawn found no queue to drop.
    if (!state->sessions->get(*id)) state->tool_queues->remove(*id);
    common::log::info("tolva::daemon::sessions", "session started", {{"session", *id}, {"browser", client->id}});
    json out{{"session_id", *id}, {"browser_instance_id", client->id}};
    if (s.agent_window_id) out["agent_window_id"] = *s.agent_window_id;
    if (s.interaction) out["interaction"] = common::json::to_value(*s.interaction);
    co_return ours(std::move(out), false);
}

}  // namespace

asio::awaitable<StartFailure> rollback_session_start(std::shared_ptr<PendingCall> waiter, std::shared_ptr<BrowserClient> client,
                                                 std::shared_ptr<SessionRegistry> sessions, SessionId session,
                                                 std::string start_id, bool timed_out, bool prepared) {
    auto plain = [&] {
        return StartFailure{timed_out ? err(ErrorCode::Timeout, "session creation timed out waiting for extension")
                                      : err(ErrorCode::Cancelled, "session creation was cancelled")};
    };
    auto cleanup_failed = [&](std::string text, std::optional<std::int64_t> window) {
        return StartFailure{cleanup_failed_error(session, text, window), true};
    };
    // Settles the reservation of a prepared start by the outcome.
    auto settle = [&](StartFailure e, std::optional<std::int64_t> window) {
        if (prepared) {
            if (e.cleanup_failed) {
                // A reservation is not a session yet: commit it as one the request can stop.
                sessions->commit_reservation(session, window, std::nullopt);
            } else {
                sessions->cancel_reservation(session);
            }
        }
        return e;
    };
    // A plain start keeps no trace of the id, whatever happens next.
    if (!prepared) sessions->cancel_reservation(session);
    json cancel{{"id", "cancel-" + start_id}, {"method", "cancel"}, {"params", {{"rpc_id", start_id}}}};
    if (!client->sink->send(cancel.dump())) {
        client->pending->remove(start_id, waiter);
        if (prepared) co_return cleanup_failed("browser disconnected before cancellation", std::nullopt);
        co_return StartFailure{transport_closed_start()};
    }
    if (prepared)
        co_await abort_cancelled(waiter->done);
    else if ((co_await (abort_cancelled(waiter->done) || sleep_for(CLEANUP_GRACE))).index() == 1) {
        client->pending->remove(start_id, waiter);
        co_return settle(plain(), std::nullopt);
    }
    auto reply = reply_of(*waiter);
    if (!reply) {
        client->pending->remove(start_id, waiter);
        if (prepared) co_return settle(cleanup_failed("browser disconnected during cancellation", std::nullopt), std::nullopt);
        co_return StartFailure{transport_closed_start()};
    }
    if (!*reply) {
        auto& e = reply->error();
        if (e.code == ErrorCode::Cancelled || e.code == ErrorCode::UserAborted) co_return settle(plain(), std::nullopt);
        if (prepared) co_return settle(cleanup_failed(e.message, std::nullopt), std::nullopt);
        co_return StartFailure{rejected(e)};
    }
    std::optional<std::int64_t> window;
    if (auto r = common::json::from_value<protocol::tools::SessionStartResult>(**reply)) window = r->agent_window_id;
    // The extension opened the session after all: close it again.
    auto rollback_id = ws::next_rpc_id("sess-start-rollback");
    auto stop = client->dispatch_checked(rollback_id, Method::ToolSessionStop, json{{"session_id", session}});
    std::optional<std::string> failure;
    if (!stop) {
        failure = stop.error() ? "rollback was not queued: " + stop.error()->message
                               : std::string("browser disconnected before rollback was queued");
    } else {
        auto answered = co_await (abort_cancelled((*stop)->done) || sleep_for(CLEANUP_GRACE));
        if (answered.index() == 1) {
            client->pending->remove(rollback_id, *stop);
            failure = "extension did not finish rollback within 2s";
        } else if (auto r = reply_of(**stop); !r) {
            failure = "browser disconnected during rollback";
        } else if (!*r) {
            if (r->error().code != ErrorCode::NotFound)
                failure = fmt::format("rollback failed: {} ({})", r->error().message, protocol::debug_name(r->error().code));
        } else {
            auto stopped = common::json::from_value<protocol::tools::SessionStopResult>(**r);
            if (!stopped)
                failure = "invalid rollback response: " + stopped.error().to_string();
            else if (!stopped->return_failures.empty())
                failure = "rollback reported borrowed-tab return failures";
        }
    }
    if (failure) co_return settle(cleanup_failed(*failure, window), window);
    co_return settle(plain(), std::nullopt);
}

namespace {

bool direct_method(Method method, const json& params) {
    switch (method) {
        case Method::ToolDialogStatus:
        case Method::ToolDialogAccept:
        case Method::ToolDialogDismiss:
        case Method::ToolRecordStop: return true;
        case Method::ToolCooperate: {
            auto it = params.find("action");
            return it == params.end() || !it->is_string() || *it != "enable";
        }
        default: return false;
    }
}

// A request of the daemon's own to the session's browser, beside the queue; the release of a
// background PDF is sent without the call's in-flight entry, so a cancel no longer reaches it.
asio::awaitable<std::expected<json, RpcError>> send_direct(std::shared_ptr<DaemonState> state, SessionId session,
                                                           std::shared_ptr<ToolInflightEntry> inflight, std::string name,
                                                           json params, std::chrono::nanoseconds limit) {
    auto method = protocol::parse_method(name);
    if (!method) co_return std::unexpected(err(ErrorCode::ProtocolError, "unknown extension method " + name));
    if (*method == Method::ToolDownloadRelease) inflight.reset();
    auto r = co_await state->tool_queues->dispatch_unqueued(std::move(session), limit, std::move(params), *method,
                                                           std::move(inflight));
    if (r) co_return std::move(*r);
    co_return std::unexpected(r.error().into_rpc());
}

constexpr const char* CONTEXT_MEMBERS[] = {"_audit_id", "context_id", "depends_on", "expect", "observation_id"};

}  // namespace

asio::awaitable<Reply> dispatch_tool_call(std::string request_id, Method method, json params, std::shared_ptr<DaemonState> state) {
    if (!params.is_object() || !params.contains("session_id") || !params["session_id"].is_string() ||
        params["session_id"].get_ref<const std::string&>().empty())
        co_return std::unexpected(err(ErrorCode::InvalidParams, "tool.* RPC requires non-empty session_id"));
    SessionId session = params["session_id"].get<std::string>();
    if (auto refused = remote::remote_transfer_refusal(state->options.server, protocol::wire_name(method)))
        co_return std::unexpected(std::move(*refused));
    if (protocol::requires_interrupt_gate_with_params(method, params) && state->interrupts->try_consume(session))
        co_return std::unexpected(err(ErrorCode::UserAborted,
                                      "tool dispatch rejected: pending user interrupt. The user explicitly requested to stop. "
                                      "Ask the user how to proceed before issuing further actions."));
    auto timeout = tool_dispatch_transport_timeout(method, params);
    if (!timeout) co_return std::unexpected(std::move(timeout.error()));
    auto entry = state->inflight->register_call(request_id, session);
    if (!entry)
        co_return std::unexpected(
            err(ErrorCode::ProtocolError, "inflight registration rejected: duplicate cli_rpc_id: " + request_id));
    struct Unregister {
        std::shared_ptr<ToolInflightRegistry> r;
        std::shared_ptr<ToolInflightEntry> e;
        ~Unregister() { r->unregister(e); }
    } unregister{state->inflight, entry};
    if (operations::answered_by_daemon(method, params))
        co_return co_await operations::answer_debug(std::move(params), entry->cancel, state);
    std::vector<std::pair<std::string, json>> captured;
    for (auto key : CONTEXT_MEMBERS)
        if (auto it = params.find(key); it != params.end()) captured.emplace_back(key, *it);
    std::optional<json> operation_id;
    if (auto it = params.find("_operation_id"); it != params.end()) operation_id = *it;
    if (auto refused = check_feature_gates(method, params, session, *state)) co_return std::unexpected(std::move(*refused));
    transfer::BackgroundImport background{
        [state, session, entry](std::string name, json p, std::chrono::nanoseconds limit) {
            return send_direct(state, session, entry, std::move(name), std::move(p), limit);
        },
        session, std::chrono::steady_clock::now() + *timeout, entry->cancel};
    if (method == Method::ToolDownload && remote::local_transfer_flag(state->options.server))
        if (auto refused = co_await transfer::probe_background_pdf(background)) co_return std::unexpected(std::move(*refused));
    auto staged = transfer::stage_tool_call(method, params, session, *state);
    if (!staged) co_return std::unexpected(std::move(staged.error()));
    params = std::move(staged->params);
    if (params.is_object()) {
        for (auto& [key, value] : captured) params[key] = value;
        if (operation_id) params["_operation_id"] = *operation_id;
    }
    auto finish = [&](Reply reply) { return transfer::finish_staged(method, *staged, std::move(reply), *state, background); };
    // A download that probed the extension first gets what is left of its time, and a cancel
    // that came in meanwhile ends it here.
    auto job_limit = *timeout;
    if (method == Method::ToolDownload && remote::local_transfer_flag(state->options.server)) {
        auto left = remote::background_pdf::remaining(background.deadline, background.cancelled);
        if (!left) co_return co_await finish(std::unexpected(std::move(left.error())));
        job_limit = *left;
    }
    JobResult result = std::unexpected(DispatchError::of(DispatchError::Kind::QueueClosed));
    if (direct_method(method, params)) {
        // A call beside the queue counts as activity too, so the idle reaper does not take the
        // session from under a cooperation wait or a dialog decision.
        state->sessions->touch(session);
        result = co_await state->tool_queues->dispatch_unqueued(session, job_limit, std::move(params), method, entry);
        state->sessions->touch(session);
    } else {
        auto handle = state->tool_queues->admit_call(session, method, request_id);
        if (!handle) {
            if (handle.error().kind == DispatchError::Kind::Busy) {
                auto e = handle.error().into_rpc();
                e.data = json{{"reason", "session_busy"},
                              {"dispatched", false},
                              {"activity", state->tool_queues->activity_json(session)},
                              {"wait", {{"action", "wait"}, {"session_id", session}, {"wait_ms", 10000}}}};
                co_return co_await finish(std::unexpected(std::move(e)));
            }
            co_return co_await finish(std::unexpected(handle.error().into_rpc()));
        }
        state->sessions->touch(session);
        result = co_await run_job(session, job_limit, TOOL_CLEANUP_GRACE, std::move(params), std::move(*handle), entry, nullptr,
                                  false, method);
        state->sessions->touch(session);
        if (!result) result = std::unexpected(result.error().with_session_end_reason(entry));
    }
    if (result) co_return co_await finish(std::move(*result));
    co_return co_await finish(std::unexpected(result.error().into_rpc()));
}

}  // namespace tolva::daemon::queue
