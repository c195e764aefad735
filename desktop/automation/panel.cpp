/*
 * Decodes JSON requests from the test panel and runs them against the shared daemon runtime. A
 * request is checked against one table of actions and fields, then execute takes the runtime lock,
 * records the running action's name in the shared info and lets runtime_execute dispatch it. Stop
 * and disconnect invalidate diagnostics and then wait for the lock, while other actions get a busy
 * error when it is held, except a record_stop that ends a running record_await. The catalogue and
 * the debug tools run without the lock. Afterwards the new runtime state is published and, for
 * actions that alter the pairing or the sessions, saved as the recovery checkpoint.
 */
#include "desktop/automation/panel.hpp"

#include <fmt/format.h>

#include "desktop/automation/daemon.hpp"
#include "desktop/automation/pairing.hpp"
#include "desktop/automation/sessions.hpp"

namespace desktop::automation {

namespace asio = boost::asio;
using std::chrono::seconds;

namespace {

enum class Type { Text, Any, U32, Bool };
// Describes one field by its wire name. The parser reads the type only to decide whether a null
// counts as a value, which it does for Any; the real type checks sit in assign and go by key, so a
// new field needs an entry in both places.
struct FieldSpec {
    std::string_view key;
    Type type;
    bool required;
};
// The order of the fields is part of the wire format, because an array request fills them by
// position: ["fill", "r1", "hello"] sets ref to r1 and value to hello.
struct ActionSpec {
    std::string_view action;
    std::vector<FieldSpec> fields;
};

const std::vector<ActionSpec>& specs() {
    static const std::vector<ActionSpec> s = {
        {"tools", {}},
        {"tool", {{"name", Type::Text, true}, {"params", Type::Any, true}}},
        {"connect", {}},
        {"profiles", {}},
        {"auto_connect", {{"accountId", Type::Text, true}, {"apiOrigin", Type::Text, true}, {"profileId", Type::Text, false}}},
        {"restore", {{"accountId", Type::Text, true}, {"apiOrigin", Type::Text, true}}},
        {"browsers", {}},
        {"start",
         {{"browserId", Type::Text, true}, {"name", Type::Text, false}, {"width", Type::U32, false}, {"height", Type::U32, false},
          {"focus", Type::Bool, false}}},
        {"select_session", {{"requestId", Type::Text, true}}},
        {"navigate", {{"url", Type::Text, true}}},
        {"observe", {}},
        {"fill", {{"ref", Type::Text, true}, {"value", Type::Text, true}}},
        {"click", {{"ref", Type::Text, true}}},
        {"press", {{"ref", Type::Text, true}, {"key", Type::Text, true}}},
        {"stop", {}},
        {"disconnect", {}},
    };
    return s;
}

// Words the offending value for an error message. Floats are tested before is_number, which is
// true for them as well and would call 1.5 an integer.
std::string type_word(const nlohmann::json& v) {
    if (v.is_string()) return fmt::format("string {}", v.dump());
    if (v.is_boolean()) return fmt::format("boolean `{}`", v.dump());
    if (v.is_number_float()) return fmt::format("floating point `{}`", v.dump());
    if (v.is_number()) return fmt::format("integer `{}`", v.dump());
    if (v.is_null()) return "null";
    if (v.is_array()) return "sequence";
    return "map";
}

// Stores one value in the member that belongs to the key, or explains why its type is wrong. The
// key must already have been checked against the table: whatever matches no branch ends up in the
// width and height code at the bottom, so a new key needs its own branch above that.
std::expected<void, std::string> assign(Request& r, std::string_view key, const nlohmann::json& v) {
    auto text = [&](std::optional<std::string>& into) -> std::expected<void, std::string> {
        if (!v.is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string for `{}`", type_word(v), key));
        into = v.get<std::string>();
        return {};
    };
    if (key == "name") return text(r.name);
    if (key == "params") {
        r.params = v;
        return {};
    }
    if (key == "accountId") return text(r.account_id);
    if (key == "apiOrigin") return text(r.api_origin);
    if (key == "profileId") return text(r.profile_id);
    if (key == "browserId") return text(r.browser_id);
    if (key == "requestId") return text(r.request_id);
    if (key == "url") return text(r.url);
    if (key == "ref") return text(r.ref);
    if (key == "value") return text(r.value);
    if (key == "key") return text(r.key);
    if (key == "focus") {
        if (!v.is_boolean()) return std::unexpected(fmt::format("invalid type: {}, expected a boolean for `{}`", type_word(v), key));
        r.focus = v.get<bool>();
        return {};
    }
    auto& slot = key == "width" ? r.width : r.height;
    // The JSON library keeps integers as signed or unsigned, so both forms are tested. 4294967295
    // passes, while 4294967296, -1 and the float 800.0 are refused.
    bool in_range = v.is_number_unsigned() ? v.get<std::uint64_t>() <= 4294967295ULL
                    : v.is_number_integer() ? v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 4294967295LL
                                            : false;
    if (!in_range)
        return std::unexpected(fmt::format("invalid value: {}, expected u32 for `{}`", type_word(v), key));
    // Reading as unsigned is sound for both storage forms here, since negative numbers were turned
    // away above.
    slot = static_cast<std::uint32_t>(v.get<std::uint64_t>());
    return {};
}

SkillError busy() { return SkillError::make("busy", "Another Ferrule operation is running; use Stop to cancel it."); }
SkillError closing() { return SkillError::make("closing", "Quillary is closing."); }

bool is_debug(const Request& r) { return r.action == "tool" && (r.name == "debug_wait" || r.name == "debug_activity"); }

// Clears the running action's name from the snapshot on every way out.
struct Busy {
    FerruleState* state;
    // In execute this object is declared after the lock guard and so is destroyed before it. The
    // name is therefore cleared while the runtime lock is still held, and cannot wipe out the name
    // set by the next action.
    ~Busy() {
        std::lock_guard lock(state->info_mutex);
        state->info.active_operation.reset();
        state->info.active_output.reset();
    }
};

}  // namespace

// Built once from the table, in table order, so the list cannot drift from what the parser
// accepts.
const std::vector<std::string>& request_actions() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> n;
        for (const auto& s : specs()) n.emplace_back(s.action);
        return n;
    }();
    return names;
}

// Accepts an array with the action first and its fields by position, or an object with an "action"
// key. Both are reduced to the same key-to-value object, so the checks for unknown, missing and
// mistyped fields below are shared. Unknown keys are reported before missing ones.
std::expected<Request, std::string> parse_request(const nlohmann::json& value) {
    std::string action;
    nlohmann::json fields = nlohmann::json::object();
    const ActionSpec* spec = nullptr;
    auto find = [&](const std::string& a) -> std::expected<void, std::string> {
        for (const auto& s : specs())
            if (s.action == a) spec = &s;
        if (spec) return {};
        std::string list;
        for (std::size_t i = 0; i < specs().size(); ++i) list += fmt::format("{}`{}`", i ? ", " : "", specs()[i].action);
        return std::unexpected(fmt::format("unknown variant `{}`, expected one of {}", a, list));
    };
    if (value.is_array()) {
        if (value.empty() || !value[0].is_string()) return std::unexpected(std::string("invalid type: expected the action name"));
        action = value[0];
        if (auto f = find(action); !f) return std::unexpected(f.error());
        // Only too many elements are refused here; too few show up later as a missing field.
        // "press" has two fields, so an array of four gives "invalid length 4, expected at most 3
        // elements", the action itself being counted.
        if (value.size() - 1 > spec->fields.size())
            return std::unexpected(fmt::format("invalid length {}, expected at most {} elements", value.size(), spec->fields.size() + 1));
        for (std::size_t i = 1; i < value.size(); ++i) fields[std::string(spec->fields[i - 1].key)] = value[i];
    } else if (value.is_object()) {
        if (!value.contains("action")) return std::unexpected(std::string("missing field `action`"));
        if (!value["action"].is_string())
            return std::unexpected(fmt::format("invalid type: {}, expected a string for `action`", type_word(value["action"])));
        action = value["action"];
        if (auto f = find(action); !f) return std::unexpected(f.error());
        for (const auto& [k, v] : value.items())
            if (k != "action") fields[k] = v;
    } else {
        return std::unexpected(fmt::format("invalid type: {}, expected a test-panel request", type_word(value)));
    }
    Request r;
    r.action = action;
    for (const auto& [k, v] : fields.items()) {
        bool known = false;
        for (const auto& f : spec->fields) known = known || f.key == k;
        if (!known) {
            std::string expected;
            for (std::size_t i = 0; i < spec->fields.size(); ++i) expected += fmt::format("{}`{}`", i ? ", " : "", spec->fields[i].key);
            return std::unexpected(spec->fields.empty() ? fmt::format("unknown field `{}`, there are no fields", k)
                                                        : fmt::format("unknown field `{}`, expected one of {}", k, expected));
        }
    }
    for (const auto& f : spec->fields) {
        std::string key(f.key);
        // A null in an optional field means the same as leaving it out, and in a required one it
        // is reported as missing. For an Any field null is a real value, so "params": null passes.
        bool present = fields.contains(key) && (f.type == Type::Any || !fields[key].is_null());
        if (!present) {
            if (f.required) return std::unexpected(fmt::format("missing field `{}`", f.key));
            continue;
        }
        if (auto a = assign(r, f.key, fields[key]); !a) return std::unexpected(a.error());
    }
    return r;
}

// Tells execute whether the request may take over from a running action. A record_stop yields
// false, but its parameters are checked here with a placeholder session id, so that a malformed
// one is refused before any lock is taken or anything is cancelled.
std::expected<bool, SkillError> interrupts_current(const Request& r) {
    if (r.action == "stop" || r.action == "disconnect") return true;
    if (r.action == "tool" && r.name == "record_stop") {
        auto op = browser_tools::operation("record_stop", r.params, "validation");
        if (!op) return std::unexpected(op.error());
    }
    return false;
}

// Turns a page action into command arguments for the given session. The optionals are dereferenced
// without a test, relying on parse_request having insisted on the required fields. Actions outside
// the five handled here end in the same invalid_input error.
std::expected<std::vector<std::string>, SkillError> operation_args(const Request& r, std::string_view session_id) {
    static const std::vector<std::string_view> keys = {"Tab",    "End",     "Home",     "Enter",     "Space",     "Escape",   "Delete",
                                                       "PageUp", "ArrowUp", "PageDown", "Backspace", "ArrowDown", "ArrowLeft", "ArrowRight"};
    auto unsupported = [] {
        return std::unexpected(SkillError::make("invalid_input", "Unsupported shortcut, key, or fill value exceeds 16384 bytes."));
    };
    std::string tool;
    nlohmann::json params;
    if (r.action == "navigate") {
        tool = "navigate";
        params = {{"url", *r.url}, {"wait_until", "load"}, {"timeout_ms", 15000}};
    } else if (r.action == "observe") {
        tool = "observe";
        params = {{"max_tokens", 2000}};
    } else if (r.action == "fill") {
        // The limit counts bytes, not characters: 16384 bytes pass and 16385 do not, so text with
        // accents reaches it sooner.
        if (r.value->size() > 16384) return unsupported();
        tool = "fill";
        params = {{"ref", *r.ref}, {"value", *r.value}, {"timeout_ms", 15000}};
    } else if (r.action == "click") {
        tool = "click";
        params = {{"ref", *r.ref}, {"timeout_ms", 15000}};
    } else if (r.action == "press") {
        // Key names must match the list exactly, including case; "enter" is refused.
        if (std::find(keys.begin(), keys.end(), *r.key) == keys.end()) return unsupported();
        tool = "press";
        params = {{"ref", *r.ref}, {"key", *r.key}, {"timeout_ms", 15000}};
    } else {
        return unsupported();
    }
    auto op = browser_tools::operation(tool, params, session_id);
    if (!op) return std::unexpected(op.error());
    return op->args;
}

namespace {

// Runs a debug tool on a copy of the stored diagnostic session without taking the runtime lock,
// which is what lets it look at a session while another action is still running.
asio::awaitable<std::expected<nlohmann::json, SkillError>> diagnostic(FerruleState& state, Paths paths, Request r) {
    std::optional<DiagnosticSession> copy;
    {
        // The mutex covers only the copy. It must be released before the co_await below, because a
        // suspended coroutine would keep it locked and might resume on another thread.
        std::lock_guard lock(state.diagnostics_mutex);
        copy = state.diagnostics;
    }
    if (!copy) co_return std::unexpected(SkillError::make("no_session", "Start a test session first."));
    // The session is still the same one only while the shared generation equals the number stored
    // with it. A session without a ready flag passes the second test.
    auto check = [&]() -> std::expected<void, SkillError> {
        if (state.exiting.load() || state.generation.load() != copy->generation)
            return std::unexpected(SkillError::make("cancelled", "The browser session changed during diagnostics."));
        if (copy->ready && !copy->ready->load())
            return std::unexpected(SkillError::make("bridge_disconnected", "The owned browser connection is no longer ready."));
        return {};
    };
    if (auto c = check(); !c) co_return std::unexpected(c.error());
    auto op = browser_tools::operation(*r.name, r.params, copy->session_id);
    if (!op) co_return std::unexpected(op.error());
    // Built from the copied generation rather than the current one, so a change that slips in
    // between the check and the call still counts as a cancellation.
    Cancel token = CancelToken{&state.generation, copy->generation};
    auto out = co_await tolva_json(paths, op->args, seconds(op->timeout), token);
    // Checked again after the wait: output from a session that changed meanwhile is dropped, and
    // this error takes precedence over the tool's own.
    if (auto c = check(); !c) co_return std::unexpected(c.error());
    co_return out;
}

// Dispatches one action; execute calls it with the runtime lock held. Each control action returns
// from its own branch, and whatever gets past "disconnect" is treated as a page action or
// catalogue tool that needs a live session.
asio::awaitable<std::expected<nlohmann::json, SkillError>> runtime_execute(FerruleState& state, Runtime& rt, Paths paths,
                                                                           Request r, CancelToken token) {
    const auto& a = r.action;
    if (a == "connect") co_return co_await connect_at(rt, paths, kDefaultPort, false, token);
    if (a == "profiles") {
        auto p = co_await bridge::connection::profiles(state.blocking.get_executor());
        if (!p) co_return std::unexpected(from_bridge(p.error()));
        co_return *p;
    }
    if (a == "auto_connect") {
        auto c = co_await auto_connect(state, rt, paths, *r.account_id, *r.api_origin, r.profile_id, token);
        if (!c) co_return c;
        // Reached only once pairing has succeeded. The flag is raised before this side drops its
        // reference, so another holder of the flag can see it; after a failed pairing the hold
        // stays in place.
        if (rt.agent_hold) {
            rt.agent_hold->store(true);
            rt.agent_hold.reset();
        }
        if (auto res = co_await resume_sessions(rt, paths, token, false); !res) co_return std::unexpected(res.error());
        co_return c;
    }
    if (a == "restore") {
        // Only loads the checkpoint and reports whether one is pending. The reconnecting is left
        // to later actions, such as the recover call ahead of the page actions.
        auto l = load_recovery(rt, paths, *r.account_id, *r.api_origin);
        if (!l) co_return std::unexpected(l.error());
        co_return *l ? nlohmann::json{{"pending", true}} : nlohmann::json{{"restored", false}};
    }
    if (a == "browsers") {
        if (auto d = require_daemon(rt); !d) co_return std::unexpected(d.error());
        co_return co_await tolva_json(paths, words("browsers"), seconds(5), token);
    }
    if (a == "start") {
        // A named argument: GCC 12 destroys a braced temporary passed to a coroutine twice.
        StartOptions options{*r.browser_id, r.name, std::nullopt, r.focus, r.width, r.height};
        co_return co_await start_or_resume(rt, paths, std::move(options), token);
    }
    if (a == "select_session") co_return select_session(rt, *r.request_id);
    if (a == "stop") {
        // Sessions are on record but their pairing still waits to be recovered, so it is restored
        // first. If that fails, the stop ends here and the sessions stay on record.
        if (!rt.sessions.empty() && rt.recovery) {
            if (auto c = co_await connect_recovery(state, rt, paths, *rt.recovery, token); !c) co_return std::unexpected(c.error());
        }
        auto reaped = rt.reap_daemon();
        if (!reaped) co_return std::unexpected(reaped.error());
        std::expected<nlohmann::json, SkillError> result;
        if (*reaped && rt.sessions.empty()) result = nlohmann::json{{"reason", "daemon_exited"}, {"state", "closed"}};
        else if (!rt.selected) result = nlohmann::json{{"already_closed", true}, {"state", "closed"}};
        else result = co_await stop_request(rt, paths, *rt.selected);
        // Teardown waits for the last session. With two sessions, stopping one returns here and
        // leaves the connection and the checkpoint for the other.
        if (!result || !rt.sessions.empty()) co_return result;
        if (rt.connection) {
            // The connection is moved out and the slot emptied before the wait, so the runtime
            // does not show a connection that is already closing.
            Connection c = std::move(*rt.connection);
            rt.connection.reset();
            co_await close_connection(std::move(c));
        }
        if (auto cl = clear_recovery(rt, paths); !cl) co_return std::unexpected(cl.error());
        co_return result;
    }
    if (a == "disconnect") {
        // Disconnect carries on past a failed step and collects the errors. The loop at the end
        // reports one of them in order of weight: stopping sessions, killing the daemon, pairing,
        // then clearing the checkpoint.
        std::optional<SkillError> f0, f1, f2, f3;
        // With neither connection nor daemon, the remembered sessions are reached by pairing once
        // more. No cancel token is passed, so this cleanup is not cut short by a generation
        // change.
        if (!rt.connection && !rt.daemon && rt.recovery) {
            auto rec = *rt.recovery;
            auto c = co_await auto_connect(state, rt, paths, rec.account_id, rec.api_origin, rec.profile_id, std::nullopt);
            if (!c) f1 = c.error();
        }
        if (auto cl = clear_recovery(rt, paths); !cl) f2 = cl.error();
        auto v = co_await stop_all(rt, paths);
        if (!v) f0 = v.error();
        if (rt.connection) {
            Connection c = std::move(*rt.connection);
            rt.connection.reset();
            co_await close_connection(std::move(c));
        }
        // The daemon is killed only after its sessions were stopped; otherwise it is left running
        // together with whatever could not be stopped.
        if (v) {
            if (auto k = co_await kill_daemon(rt); !k) f3 = k.error();
        }
        for (auto* f : {&f0, &f3, &f1, &f2})
            if (*f) co_return std::unexpected(**f);
        // Past the loop f0 is empty, which means stop_all succeeded and the value can be read.
        co_return *v;
    }
    // Page actions and catalogue tools.
    if (auto rec = co_await recover(state, rt, paths, token, true); !rec) co_return std::unexpected(rec.error());
    if (auto d = require_daemon(rt); !d) co_return std::unexpected(d.error());
    if (rt.connection && rt.connection->ready && !rt.connection->ready->load())
        co_return std::unexpected(SkillError::make("bridge_disconnected",
                                                   "Quillary extension disconnected. Reconnection is pending; keep the browser open."));
    const Session* sel = selected_session(rt);
    if (!sel || !sel->active || !sel->id) co_return std::unexpected(SkillError::make("no_session", "Start a test session first."));
    std::vector<std::string> args;
    // Page actions get 40 seconds, well above the 15000 ms most of them pass to the command, so
    // the command's own timeout comes first. Catalogue tools use the limit from their operation.
    std::chrono::seconds limit(40);
    if (a == "tool") {
        auto op = browser_tools::operation(*r.name, r.params, *sel->id);
        if (!op) co_return std::unexpected(op.error());
        args = op->args;
        limit = seconds(op->timeout);
    } else {
        auto built = operation_args(r, *sel->id);
        if (!built) co_return std::unexpected(built.error());
        args = *built;
    }
    auto out = co_await tolva_json(paths, args, limit, token);
    if (!out) co_return out;
    static const std::vector<std::string_view> navigating = {"reload", "navigate", "navigate_back", "navigate_forward",
                                                             "wait_for_navigation"};
    // A navigation command can succeed as a process and still report in its JSON that the page did
    // not load. Such a result becomes navigation_failed, with the full output kept in the details.
    // An error_text that is null or empty counts as no error.
    bool nav = a == "navigate" || (a == "tool" && std::find(navigating.begin(), navigating.end(), *r.name) != navigating.end());
    if (nav && out->is_object()) {
        bool timed_out = key_is(*out, "reached", "timeout");
        bool error_text = out->contains("error_text") && !(*out)["error_text"].is_null() && (*out)["error_text"] != "";
        if (timed_out || error_text) {
            auto e = SkillError::make("navigation_failed", "Ferrule could not finish navigation.");
            e.details = *out;
            co_return std::unexpected(e);
        }
    }
    co_return out;
}

}  // namespace

// Entry point for a parsed request. The catalogue is answered before the instance is claimed,
// since it needs neither the daemon nor a session.
asio::awaitable<std::expected<nlohmann::json, SkillError>> execute(FerruleState& state, Paths paths, Request request) {
    if (state.exiting.load()) co_return std::unexpected(closing());
    if (request.action == "tools") co_return browser_tools::catalog();
    if (auto owned = state.claim_instance(); !owned) co_return std::unexpected(owned.error());
    if (is_debug(request)) co_return co_await diagnostic(state, paths, request);
    std::optional<std::string> remembered;
    if (request.action == "stop") {
        std::lock_guard lock(state.info_mutex);
        // A stop that arrives during a start is meant to cancel the start. The session id
        // published at that moment is remembered to tell, once the lock is free, whether that
        // session is still there. Test and invalidation share one hold of the mutex, so the start
        // cannot clear its name in between.
        if (state.info.active_operation == "start") {
            state.invalidate_diagnostics();
            remembered = state.info.session_id;
        }
    }
    auto interrupts = interrupts_current(request);
    if (!interrupts) co_return std::unexpected(interrupts.error());
    AsyncLock::Guard guard;
    if (*interrupts) {
        // Invalidation must come before the wait: the action holding the lock gets its signal to
        // give up first, otherwise the stop would sit until that action finished by itself.
        state.invalidate_diagnostics();
        guard = co_await state.runtime_lock.lock();
    } else if (auto g = state.runtime_lock.try_lock()) {
        guard = std::move(*g);
    } else {
        std::unique_lock info_lock(state.info_mutex);
        if (!(request.action == "tool" && request.name == "record_stop" && state.info.active_operation == "record_await"))
            co_return std::unexpected(busy());
        nlohmann::json copy = request.params;
        // A record_stop without an output takes the one the running record_await was given, while
        // an explicit output is left alone.
        if (state.info.active_output && copy.is_object() && !copy.contains("output")) copy["output"] = *state.info.active_output;
        // Validated again because the output may just have been added, and before the
        // invalidation, so that a bad request leaves the running record_await undisturbed.
        if (auto op = browser_tools::operation("record_stop", copy, "validation"); !op) co_return std::unexpected(op.error());
        state.invalidate_diagnostics();
        auto before = state.info.selected_request_id;
        // This must be released before waiting. The running action locks info_mutex in its Busy
        // destructor before it gives up the runtime lock, so holding it here would deadlock both.
        info_lock.unlock();
        guard = co_await state.runtime_lock.lock();
        // Another action may have had the runtime lock first and selected a different session,
        // whose recording must not be stopped by this request.
        if (state.runtime.selected != before)
            co_return std::unexpected(SkillError::make("cancelled", "The recording session changed before stopping."));
        request.params = copy;
    }
    // Asked a second time because the wait for the lock may have been long enough for shutdown to
    // begin.
    if (state.exiting.load()) co_return std::unexpected(closing());
    {
        std::lock_guard lock(state.info_mutex);
        // For a tool its own name is published, not "tool"; the record_await test above depends on
        // that.
        state.info.active_operation = request.action == "tool" ? *request.name : request.action;
        state.info.active_output.reset();
        if (request.action == "tool" && request.name == "record_await" && request.params.is_object() &&
            request.params.contains("output") && request.params["output"].is_string())
            state.info.active_output = request.params["output"].get<std::string>();
    }
    Busy busy_guard{&state};
    static const std::vector<std::string_view> invalidating = {"connect", "auto_connect", "start", "select_session", "stop", "disconnect"};
    if (std::find(invalidating.begin(), invalidating.end(), request.action) != invalidating.end()) state.invalidate_diagnostics();
    // Taken after the invalidation above, so the token belongs to the state this action has just
    // established.
    CancelToken token = state.token();
    Runtime& rt = state.runtime;
    std::expected<nlohmann::json, SkillError> result;
    const Session* sel = remembered ? selected_session(rt) : nullptr;
    // The remembered session is still selected and active, so cancelling the start was all this
    // stop had to do, and the session is not closed.
    if (remembered && sel && sel->active && sel->id == remembered) {
        result = nlohmann::json{{"cancelled_start", true}, {"state", "closed"}};
    } else {
        result = co_await runtime_execute(state, rt, paths, request, token);
    }
    if (request.action == "connect" && result) {
        std::lock_guard lock(state.info_mutex);
        state.info.version = std::string(kRequiredVersion);
    }
    // Published after failures too, since an action that failed halfway may still have changed the
    // runtime.
    state.publish(rt);
    static const std::vector<std::string_view> saving = {"auto_connect", "restore", "start", "select_session", "stop", "disconnect"};
    if (std::find(saving.begin(), saving.end(), request.action) != saving.end()) {
        auto saved = save_recovery(rt, paths);
        // A failed save replaces only a success; if the action itself failed, its own error is the
        // one reported.
        if (!saved && result) result = std::unexpected(saved.error());
    }
    co_return result;
}

}  // namespace desktop::automation
