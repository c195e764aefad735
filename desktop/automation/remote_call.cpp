#include "desktop/automation/remote_call.hpp"

#include <algorithm>
#include <atomic>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/json/bounded.hpp"
#include "common/random/random.hpp"
#include "desktop/automation/daemon.hpp"
#include "desktop/automation/on_strand.hpp"
#include "desktop/automation/pairing.hpp"
#include "desktop/automation/sessions.hpp"
#include "desktop/automation/state.hpp"
#include "desktop/automation/upload.hpp"

namespace desktop::automation::agent {

namespace asio = boost::asio;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

constexpr std::size_t kMaxRunnerSessions = 8;
constexpr std::size_t kMaxRuntimeSessions = 128;

SkillError cancelled_before() { return SkillError::make("BROWSER_CANCELLED", "Command cancelled before execution."); }
SkillError expired_before() { return SkillError::make("BROWSER_DEADLINE_EXCEEDED", "Command expired before execution."); }
SkillError session_gone() { return SkillError::make("CALL_OWNER_MISMATCH", "Task browser session is no longer active."); }
SkillError disconnected() { return SkillError::make("BROWSER_NOT_READY", "Quillary extension is disconnected."); }
SkillError reconnecting() {
    return SkillError::make("bridge_disconnected", "Quillary extension disconnected. Reconnection is pending; keep the browser open.");
}
SkillError checkpoint_unsaved() {
    return SkillError::make("BROWSER_EFFECT_UNCONFIRMED", "The native command finished but its recovery checkpoint could not be saved.");
}
SkillError unconfirmed(std::string_view what, const SkillError& e) {
    return SkillError::make("BROWSER_EFFECT_UNCONFIRMED",
                            std::string("Command finished but its ") + std::string(what) + " could not be " +
                                (what == "observation" ? "retained: " : "saved: ") + e.message + " Do not replay the action.");
}

// Values built outside the coroutines below: GCC 12 destroys temporaries of a braced
// initialiser twice inside a coroutine.
Session new_session(const std::string& request, const std::string& browser_id, const std::string& name) {
    Session s;
    s.request_id = request;
    s.browser_id = browser_id;
    s.name = name;
    return s;
}
SessionOwner owner(std::string task, std::string run) { return SessionOwner{std::move(task), std::move(run)}; }
std::expected<ProcessOutput, SkillError> not_run() { return std::unexpected(SkillError{}); }
LiveOutput live_output(ProcessOutput out, std::optional<outputs::RecordedFile> file) { return LiveOutput{std::move(out), std::move(file)}; }

bool call_cancelled(FerruleState& state, Runner& runner, std::uint64_t generation) {
    return runner.stop_requested.load() || runner.call_generation.load() != generation || state.exiting.load();
}

std::string task_id_of(Runner& runner) {
    std::lock_guard lock(runner.status_mutex);
    return runner.status.task_id;
}

asio::awaitable<void> sleep_for(milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

unsigned pick_one_of_three() {
    thread_local std::minstd_rand pick{std::random_device{}()};
    return static_cast<unsigned>(pick() % 3);
}

// The resume and the race run on one strand (every resumption of both happens there): the resume
// wakes the race the moment it ends, so a call does not sit out the rest of a 25 ms poll after its
// session is ready.
struct ResumeSlot {
    explicit ResumeSlot(asio::strand<asio::any_io_executor> s) : strand(s), wake(s) {}
    asio::strand<asio::any_io_executor> strand;
    asio::steady_timer wake;
    std::atomic<std::uint64_t> counter{0};
    bool done = false;
    std::expected<void, SkillError> result;
};

asio::awaitable<void> resume_into(Runtime* runtime, Paths paths, std::shared_ptr<ResumeSlot> slot, std::string session) {
    std::expected<void, SkillError> r;
    try {
        r = co_await resume_sessions_for(*runtime, paths, CancelToken{&slot->counter, 0}, session);
    } catch (const std::exception& e) {
        r = std::unexpected(SkillError::make("recovery_failed", e.what()));
    }
    slot->result = std::move(r);
    slot->done = true;
    slot->wake.cancel();
}

// Sleeps on the slot's strand until `d` passes or the resume ends, whichever is first.
asio::awaitable<void> nap(ResumeSlot* slot, milliseconds d) {
    if (slot->done) co_return;
    slot->wake.expires_after(d);
    (void)co_await slot->wake.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Runs on the slot's strand, so `done` and the timer are only touched there.
asio::awaitable<std::optional<SkillError>> race_on(ResumeSlot* slot, FerruleState* state, Runner* runner,
                                                   std::uint64_t generation, milliseconds left) {
    const auto deadline = steady_clock::now() + left;
    std::optional<SkillError> lost;
    for (bool settled = false; !settled;) {
        unsigned first = pick_one_of_three();
        for (unsigned k = 0; k < 3 && !settled; ++k) {
            switch ((first + k) % 3) {
                case 0: settled = slot->done; break;
                case 1:
                    if (steady_clock::now() >= deadline) lost = expired_before(), settled = true;
                    break;
                case 2:
                    if (call_cancelled(*state, *runner, generation)) lost = cancelled_before(), settled = true;
                    break;
            }
        }
        if (settled) break;
        auto until = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
        const auto pause = std::clamp(until, milliseconds(1), timings().cancel_poll);
        co_await nap(slot, pause);
    }
    if (lost) slot->counter.fetch_add(1);
    while (!slot->done) co_await nap(slot, timings().cancel_poll);
    co_return lost;
}

// The session's resume against the call's deadline and its cancellation, none preferred; a
// resume that lost is told to stop and awaited, so it never outlives the runtime lock.
asio::awaitable<std::expected<void, SkillError>> resume_race(FerruleState& state, Runtime& runtime, Paths paths, Runner& runner,
                                                             std::uint64_t generation, std::string session, milliseconds left) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto slot = std::make_shared<ResumeSlot>(strand);
    asio::co_spawn(strand, resume_into(&runtime, paths, slot, session), asio::detached);
    auto racing = race_on(slot.get(), &state, &runner, generation, left);
    auto lost = co_await on_strand(strand, std::move(racing));
    state.publish(runtime);
    if (lost) co_return std::unexpected(*lost);
    co_return std::move(slot->result);
}

bool owns_active_session(Runner& runner, std::string_view session, const std::vector<Session>& sessions, bool allow_pending) {
    std::lock_guard lock(runner.claims_mutex);
    auto claim = runner.session_claims.find(std::string(session));
    if (claim == runner.session_claims.end()) return false;
    return std::any_of(sessions.begin(), sessions.end(), [&](const Session& s) {
        return s.id && *s.id == session && claim->second == s.request_id && (s.active || (allow_pending && s.resume_pending));
    });
}

std::expected<void, SkillError> connection_ready(const Runtime& runtime, const std::optional<std::string>& browser_id) {
    if (!runtime.connection || (browser_id && runtime.connection->browser_id != *browser_id)) return std::unexpected(disconnected());
    if (!runtime.connection->ready || !runtime.connection->ready->load()) return std::unexpected(reconnecting());
    return {};
}

std::string start_request_id() {
    auto expiry = std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count() + 120000;
    return std::to_string(expiry) + ":" + common::random::uuid_v4();
}

void forget_pending(Runner& runner, const std::string& request) {
    std::lock_guard lock(runner.requests_mutex);
    runner.pending_requests.erase(request);
}

// Settles a start request that will not be claimed; a failure leaves it pending for the cleanup.
asio::awaitable<void> settle_request(Runtime& runtime, Paths paths, Runner& runner, std::string request) {
    if (auto stopped = co_await stop_request(runtime, paths, request); stopped) forget_pending(runner, request);
}

// ---- session start ----

asio::awaitable<std::expected<void, SkillError>> start_steps(FerruleState& state, Runtime& runtime, Paths paths, Runner& runner,
                                                             Checked& checked, const std::string& browser_id,
                                                             std::uint64_t generation, std::optional<std::string>& pending) {
    std::size_t claims;
    {
        std::lock_guard lock(runner.claims_mutex);
        claims = runner.session_claims.size();
    }
    if (claims >= kMaxRunnerSessions || runtime.sessions.size() >= kMaxRuntimeSessions)
        co_return std::unexpected(SkillError::make("BROWSER_BUSY", "Stop an owned session before creating more."));
    std::string request = start_request_id();
    auto map = options(checked.argv, 0);
    if (!map) co_return std::unexpected(map.error());
    if (!map->contains("--browser")) checked.argv.push_back("--browser=" + browser_id);
    std::string name;
    if (auto n = map->find("--name"); n != map->end()) {
        name = n->second.value;
    } else {
        name = "Agent " + task_id_of(runner);
        checked.argv.push_back("--name=" + name);
    }
    checked.argv.push_back("--request-id=" + request);
    runtime.sessions.push_back(new_session(request, browser_id, name));
    {
        std::lock_guard lock(runner.requests_mutex);
        runner.pending_requests.insert(request);
    }
    pending = request;
    auto prepared = co_await tolva_json(paths, words("session", "request", request, "--prepare"), std::chrono::seconds(5),
                                        CancelToken{&runner.call_generation, generation});
    std::optional<SkillError> failure;
    if (!prepared) failure = prepared.error();
    else if (!key_is(*prepared, "state", "prepared") || !key_is(*prepared, "request_id", request))
        failure = SkillError::make("INVALID_BROWSER_COMMAND", "Browser session preparation failed.");
    if (failure) {
        co_await settle_request(runtime, paths, runner, request);
        pending.reset();
        (void)save_recovery(runtime, paths);
        state.publish(runtime);
        co_return std::unexpected(*failure);
    }
    co_return std::expected<void, SkillError>{};
}

std::string native_session_id(const std::string& out) {
    if (auto doc = common::json::parse_bounded(out);
        doc.is_object() && doc.contains("session_id") && doc["session_id"].is_string())
        return doc["session_id"].get<std::string>();
    std::string text = utf8_lossy(out);
    const char* ws = " \t\n\r\f\v";
    auto b = text.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    return text.substr(b, text.find_last_not_of(ws) - b + 1);
}

asio::awaitable<std::expected<void, SkillError>> after_start(Runtime& runtime, Paths paths, Runner& runner, const Call& call,
                                                             const ProcessOutput& out, std::uint64_t generation,
                                                             std::optional<std::string>& pending) {
    const std::string request = *pending;
    if (!out.exited() || out.code() != 0) {
        co_await settle_request(runtime, paths, runner, request);
        pending.reset();
        co_return std::expected<void, SkillError>{};
    }
    std::string id = native_session_id(out.stdout_bytes);
    bool taken = std::any_of(runtime.sessions.begin(), runtime.sessions.end(), [&](const Session& s) { return s.id == id; });
    if (!valid_id(id) || taken)
        co_return std::unexpected(
            SkillError::make("BROWSER_EFFECT_UNCONFIRMED", "The session started but its native identity could not be confirmed."));
    auto record = [&]() -> Session* {
        for (auto& s : runtime.sessions)
            if (s.request_id == request) return &s;
        return nullptr;
    };
    if (auto* s = record()) s->id = id;
    auto claim = co_await tolva_json(paths, words("session", "request", request, "--claim"), std::chrono::seconds(5),
                                     CancelToken{&runner.call_generation, generation});
    if (!claim || !validate_claim(*claim, id))
        co_return std::unexpected(SkillError::make("BROWSER_EFFECT_UNCONFIRMED",
                                                   "The session started but ownership confirmation failed; cleanup is pending."));
    if (auto* s = record()) {
        s->active = true;
        s->agent_owner = owner(task_id_of(runner), call.run_id);
    }
    {
        std::lock_guard lock(runner.claims_mutex);
        runner.session_claims[id] = request;
    }
    forget_pending(runner, request);
    pending.reset();
    co_return std::expected<void, SkillError>{};
}

// ---- session stop ----

bool stop_confirmed(const ProcessOutput& out, bool json_output, const std::string& session) {
    if (json_output) {
        json doc = common::json::parse_bounded(out.stdout_bytes);
        if (!doc.is_object()) return false;
        auto stopped = doc.find("stopped");
        auto failed = doc.find("failed");
        if (stopped == doc.end() || !stopped->is_array() || failed == doc.end() || !failed->is_array() || !failed->empty()) return false;
        return std::any_of(stopped->begin(), stopped->end(), [&](const json& v) { return v.is_string() && v.get<std::string>() == session; });
    }
    if (!valid_utf8(out.stdout_bytes)) return false;
    std::string_view text = out.stdout_bytes;
    const std::string want = "stopped " + session;
    while (!text.empty()) {
        auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line == want) return true;
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return false;
}

asio::awaitable<std::expected<ProcessOutput, SkillError>> stop_body(FerruleState& state, Runtime& runtime, Paths paths, Runner& runner,
                                                                    const Call& call, Checked& checked, const std::string& browser_id,
                                                                    std::size_t position, std::uint64_t generation) {
    bool json_output = std::find(checked.argv.begin(), checked.argv.end(), "--json") != checked.argv.end();
    checked.argv.push_back("--browser=" + browser_id);
    if (call_cancelled(state, runner, generation)) co_return std::unexpected(cancelled_before());
    auto left = remaining(call);
    if (!left) co_return std::unexpected(left.error());
    if (position >= runtime.sessions.size()) co_return std::unexpected(session_gone());
    const std::string session = *runtime.sessions[position].id;
    const bool was_active = runtime.sessions[position].active, was_pending = runtime.sessions[position].resume_pending;
    auto set_flags = [&](bool active, bool resume) {
        runtime.sessions[position].active = active;
        runtime.sessions[position].resume_pending = resume;
    };
    set_flags(false, false);
    if (auto saved = save_recovery(runtime, paths); !saved) {
        set_flags(was_active, was_pending);
        co_return std::unexpected(saved.error());
    }
    std::optional<SkillError> early;
    std::optional<Child> child;
    if (call_cancelled(state, runner, generation)) early = cancelled_before();
    else if (left = remaining(call); !left) early = left.error();
    else if (auto spawned = spawn_process(command(paths, checked.argv)); !spawned) early = spawned.error();
    else child = std::move(*spawned);
    if (early) {
        if (was_active || was_pending) {
            set_flags(was_active, was_pending);
            if (auto saved = save_recovery(runtime, paths); !saved) {
                set_flags(false, false);
                co_return std::unexpected(saved.error());
            }
        }
        co_return std::unexpected(*early);
    }
    auto out = co_await wait_process(std::move(*child), *left, CancelToken{&runner.call_generation, generation});
    if (!out || !out->exited() || out->code() != 0) co_return out;
    if (!stop_confirmed(*out, json_output, session))
        co_return std::unexpected(SkillError::make("BROWSER_EFFECT_UNCONFIRMED", "The browser did not confirm session cleanup."));
    Session removed = runtime.sessions[position];
    auto selection = runtime.selected;
    runtime.sessions.erase(runtime.sessions.begin() + static_cast<std::ptrdiff_t>(position));
    if (runtime.selected == removed.request_id) runtime.selected.reset();
    if (auto saved = save_recovery(runtime, paths); !saved) {
        runtime.sessions.insert(runtime.sessions.begin() + static_cast<std::ptrdiff_t>(position), removed);
        runtime.selected = selection;
        co_return std::unexpected(checkpoint_unsaved());
    }
    {
        std::lock_guard lock(runner.claims_mutex);
        runner.session_claims.erase(session);
    }
    {
        std::lock_guard lock(runner.preview_mutex);
        runner.preview.release_session(session);
    }
    forget_pending(runner, removed.request_id);
    co_return out;
}

// ---- session request --cancel ----

void request_cancelled(Runtime& runtime, Runner& runner, const Checked& checked, const ProcessOutput& out) {
    json doc = common::json::parse_bounded(out.stdout_bytes);
    if (!checked.request || !doc.is_object()) return;
    const std::string& request = *checked.request;
    if (!key_is(doc, "request_id", request) || !key_is(doc, "state", "closed") || !cleanup_clear(doc)) return;
    {
        std::lock_guard lock(runner.claims_mutex);
        std::erase_if(runner.session_claims, [&](const auto& kv) { return kv.second == request; });
    }
    forget_pending(runner, request);
    std::erase_if(runtime.sessions, [&](const Session& s) { return s.request_id == request; });
}

asio::awaitable<std::expected<LiveOutput, SkillError>> live_body(FerruleState& state, Runtime& runtime, Paths paths,
                                                                 std::shared_ptr<Runner> runner_ptr, Call call,
                                                                 std::uint64_t generation, std::shared_ptr<OutputDir>& output) {
    Runner& runner = *runner_ptr;
    if (auto r = runtime.reap_daemon(); !r) co_return std::unexpected(r.error());
    if (!runtime.daemon) co_return std::unexpected(SkillError::make("not_connected", "Connect the packaged Ferrule runtime first."));
    if (auto ready = connection_ready(runtime, std::nullopt); !ready) co_return std::unexpected(ready.error());
    const std::string browser_id = runtime.connection->browser_id;
    auto made = OutputDir::create(paths.home);
    if (!made) {
        auto& e = made.error();
        co_return std::unexpected(e.raw_os_error ? SkillError::io("write_failed", "Cannot prepare browser output",
                                                                  std::error_code(*e.raw_os_error, std::system_category()))
                                                 : SkillError::make("write_failed", "Cannot prepare browser output"));
    }
    output = std::move(*made);

    std::optional<std::size_t> stop_position;
    bool stop_owned = false;
    auto owns = [&](std::string_view command, std::string_view session) {
        std::optional<std::size_t> position;
        bool owned = runner.owns_session(runtime, command, session, &position);
        if (owned && command == "session.stop") stop_owned = true, stop_position = position;
        return owned;
    };
    auto checked_r = check_argv(call.argv, owns, browser_id, output->path().string());
    if (!checked_r) co_return std::unexpected(checked_r.error());
    Checked checked = std::move(*checked_r);
    std::optional<std::string> save_name;
    {
        std::lock_guard lock(runner.observations_mutex);
        auto rewritten = runner.observations.rewrite(checked, *output);
        if (!rewritten) co_return std::unexpected(rewritten.error());
        save_name = std::move(*rewritten);
    }
    if (!checked.help && checked.request && !runner.owns_request(*checked.request))
        co_return std::unexpected(SkillError::make("CALL_OWNER_MISMATCH", "Use a start request owned by this task and run."));

    if (stop_owned && stop_position) {
        auto out = co_await stop_body(state, runtime, paths, runner, call, checked, browser_id, *stop_position, generation);
        state.publish(runtime);
        if (!out) co_return std::unexpected(out.error());
        co_return live_output(std::move(*out), std::nullopt);
    }

    if (checked.session && !checked.help) {
        const std::string& session = *checked.session;
        if (!owns_active_session(runner, session, runtime.sessions, true)) co_return std::unexpected(session_gone());
        if (call_cancelled(state, runner, generation)) co_return std::unexpected(cancelled_before());
        auto left = remaining(call);
        if (!left) co_return std::unexpected(left.error());
        auto resumed = co_await resume_race(state, runtime, paths, runner, generation, session, *left);
        if (!resumed) co_return std::unexpected(resumed.error());
        if (call_cancelled(state, runner, generation)) co_return std::unexpected(cancelled_before());
        if (auto again = remaining(call); !again) co_return std::unexpected(again.error());
        if (auto d = require_daemon(runtime); !d) co_return std::unexpected(d.error());
        if (auto ready = connection_ready(runtime, browser_id); !ready) co_return std::unexpected(ready.error());
        if (!owns_active_session(runner, session, runtime.sessions, false)) co_return std::unexpected(session_gone());
    }

    std::optional<std::pair<outputs::Export, Session>> prepared;
    if (checked.export_path) {
        auto it = std::find_if(runtime.sessions.begin(), runtime.sessions.end(),
                               [&](const Session& s) { return s.active && s.id && checked.session && *s.id == *checked.session; });
        if (it == runtime.sessions.end()) co_return std::unexpected(SkillError::make("INVALID_BROWSER_COMMAND", "Missing export session."));
        auto e = outputs::Export::prepare(paths.home, runner, *it, checked, std::chrono::system_clock::now());
        if (!e) co_return std::unexpected(e.error());
        Session copy = *it;
        if (auto saved = save_recovery(runtime, paths); !saved) co_return std::unexpected(saved.error());
        if (auto rec = outputs::record(*e, runner, call, copy, "prepared"); !rec) co_return std::unexpected(rec.error());
        prepared.emplace(std::move(*e), std::move(copy));
    }

    const auto saved_selection = runtime.selected;
    std::optional<std::string> pending;
    std::expected<ProcessOutput, SkillError> run = not_run();
    std::optional<outputs::RecordedFile> recorded;
    bool started = true;
    if (checked.command == "session.start" && !checked.help) {
        auto s = co_await start_steps(state, runtime, paths, runner, checked, browser_id, generation, pending);
        if (!s) {
            run = std::unexpected(s.error());
            started = false;
        }
    }
    if (started) {
        auto left = remaining(call);
        if (!left) run = std::unexpected(left.error());
        else run = co_await run_process(command(paths, checked.argv), *left, CancelToken{&runner.call_generation, generation});

        std::optional<SkillError> replaced;
        if (prepared) {
            std::string_view status = !run ? "unknown" : (run->exited() && run->code() == 0) ? "succeeded" : "failed";
            auto rec = outputs::record(prepared->first, runner, call, prepared->second, status);
            if (!rec) replaced = unconfirmed("export record", rec.error());
            else recorded = std::move(*rec);
        }
        if (!replaced && save_name) {
            std::lock_guard lock(runner.observations_mutex);
            if (auto kept = runner.observations.retain(*save_name, output); !kept) replaced = unconfirmed("observation", kept.error());
        }
        if (replaced) {
            run = std::unexpected(*replaced);
        } else if (run) {
            if (pending) {
                if (auto a = co_await after_start(runtime, paths, runner, call, *run, generation, pending); !a)
                    run = std::unexpected(a.error());
            } else if (checked.command == "session.request" && !checked.help && run->exited() && run->code() == 0) {
                if (auto map = options(checked.argv, 0); map && map->contains("--cancel")) request_cancelled(runtime, runner, checked, *run);
            }
        }
    }
    if (!run && pending) co_await settle_request(runtime, paths, runner, *pending);
    runtime.selected.reset();
    if (saved_selection && std::any_of(runtime.sessions.begin(), runtime.sessions.end(),
                                       [&](const Session& s) { return s.request_id == *saved_selection; }))
        runtime.selected = saved_selection;
    auto saved = save_recovery(runtime, paths);
    state.publish(runtime);
    if (!run) co_return std::unexpected(run.error());
    if (!saved) co_return std::unexpected(checkpoint_unsaved());
    if (run->exited() && run->code() == 0 && !call_cancelled(state, runner, generation)) {
        std::lock_guard lock(runner.preview_mutex);
        runner.preview.remember_page(checked, run->stdout_bytes);
    }
    co_return live_output(std::move(*run), std::move(recorded));
}

}  // namespace

asio::awaitable<std::expected<LiveOutput, SkillError>> execute_live(FerruleState& state, Runtime& runtime, Paths paths,
                                                                    std::shared_ptr<Runner> runner, Call call,
                                                                    std::uint64_t start_generation) {
    // The folder outlives this frame only when a retained observation holds it.
    std::shared_ptr<OutputDir> output;
    co_return co_await live_body(state, runtime, std::move(paths), std::move(runner), std::move(call), start_generation, output);
}

// ---- the per-call task ----

namespace {

struct Outcome {
    std::optional<json> message;
    std::optional<SkillError> error;
    std::optional<LiveOutput> output;
};

Outcome fail(SkillError e) {
    Outcome o;
    o.error = std::move(e);
    return o;
}
Outcome with_message(json m) {
    Outcome o;
    o.message = std::move(m);
    return o;
}
Outcome with_output(LiveOutput out) {
    Outcome o;
    o.output = std::move(out);
    return o;
}
UploadFailure upload_failed(std::string message) { return UploadFailure{"failed", std::move(message)}; }
void patch_upload_failure(json& message, const UploadFailure& failure) {
    message["status"] = failure.status;
    message["error"] = {{"code", failure.status == "failed" ? "BROWSER_WORKSPACE_UPLOAD_FAILED" : "BROWSER_WORKSPACE_UPLOAD_UNKNOWN"},
                        {"message", failure.message}};
}

std::string_view error_status(std::string_view code) {
    static constexpr std::string_view unknown[] = {"timeout",     "cancelled",    "read_failed",
                                                   "wait_failed", "output_limit", "BROWSER_EFFECT_UNCONFIRMED"};
    if (std::find(std::begin(unknown), std::end(unknown), code) != std::end(unknown)) return "unknown";
    if (code == "BROWSER_CANCELLED") return "cancelled";
    return "failed";
}

json message_of(const Call& call, Outcome& outcome) {
    if (outcome.message) return std::move(*outcome.message);
    if (outcome.error) return result_error(call.call_id, error_status(outcome.error->code), outcome.error->code, outcome.error->message);
    ProcessOutput& out = outcome.output->output;
    if (!out.exited())
        return result_error(call.call_id, "unknown", "BROWSER_PROCESS_TERMINATED",
                            "The native process was terminated; browser effects are unconfirmed.");
    if (!valid_utf8(out.stdout_bytes) || !valid_utf8(out.stderr_bytes))
        return result_error(call.call_id, "unknown", "INVALID_BROWSER_OUTPUT", "Native output was not UTF-8; the command was not repeated.");
    json files = json::array();
    if (outcome.output->file) files.push_back(outcome.output->file->file);
    // The output moves into the message: it can be 8 MiB, and nothing reads it afterwards.
    json result = json::object();
    result["exitCode"] = out.code();
    result["stdout"] = std::move(out.stdout_bytes);
    result["stderr"] = std::move(out.stderr_bytes);
    result["localFiles"] = std::move(files);
    json message = json::object();
    message["type"] = "result";
    message["callId"] = call.call_id;
    message["status"] = "completed";
    message["result"] = std::move(result);
    return message;
}

bool current_runner(FerruleState& state, const std::shared_ptr<Runner>& runner) {
    return state.agent.current(task_id_of(*runner)) == runner;
}

asio::awaitable<Outcome> run_outcome(FerruleState& state, std::shared_ptr<Runner> runner, Call call, std::uint64_t generation,
                                     bool download) {
    auto paths = state.paths();
    if (!paths) co_return fail(paths.error());

    if (download) {
        auto left = remaining(call);
        if (!left) {
            if (left.error().code != "BROWSER_DEADLINE_EXCEEDED") co_return fail(left.error());
            if (!state.exiting.load() && outputs::workspace_upload_active(*runner, call, generation) && current_runner(state, runner)) {
                auto earlier = outputs::recover_workspace_result(paths->home, *runner, call);
                if (!earlier) co_return fail(earlier.error());
                if (*earlier && outputs::workspace_upload_active(*runner, call, generation)) co_return with_message(std::move(**earlier));
            }
            co_return fail(left.error());
        }
    }

    std::optional<AsyncLock::Guard> held;
    for (;;) {
        if (call_cancelled(state, *runner, generation)) co_return fail(cancelled_before());
        if (auto left = remaining(call); !left) co_return fail(left.error());
        if ((held = state.runtime_lock.try_lock())) break;
        co_await sleep_for(timings().cancel_poll);
    }
    Runtime& runtime = state.runtime;
    if (!runtime.recovery || !runtime.recovery->matches(runner->account_id, runner->api_origin, std::nullopt))
        co_return fail(SkillError::make("CALL_OWNER_MISMATCH", "Browser authentication scope changed."));
    if (download) {
        auto earlier = outputs::recover_workspace_result(paths->home, *runner, call);
        if (!earlier) co_return fail(earlier.error());
        if (*earlier) co_return with_message(std::move(**earlier));
    }
    if (!runner->needs_cleanup()) {
        if (auto d = state.agent.check_disabled(paths->home, runner->account_id, runner->api_origin, task_id_of(*runner), call.run_id); !d)
            co_return fail(d.error());
        std::optional<std::string> profile;
        if (runtime.connection) profile = runtime.connection->profile_id;
        runner->restore_session_claims(runtime, profile);
    }
    auto canon = canonical_command(call.argv);
    if (!canon) co_return fail(canon.error());

    if (canon->first != "view") {
        auto live = co_await execute_live(state, runtime, *paths, runner, call, generation);
        held->release();
        if (!live) co_return fail(live.error());
        co_return with_output(std::move(*live));
    }

    // The offline path needs no browser, so it gives the runtime back before its child starts.
    auto checked = check_argv(call.argv, [](std::string_view, std::string_view) { return false; }, "", paths->home.string());
    if (!checked) co_return fail(checked.error());
    {
        std::lock_guard lock(runner->observations_mutex);
        // The home stands in for an output folder here; it is not this call's to remove.
        OutputDir home_dir(paths->home, false);
        auto rewritten = runner->observations.rewrite(*checked, home_dir);
        if (!rewritten) co_return fail(rewritten.error());
    }
    held->release();
    auto cmd = command(*paths, checked->argv);
    auto left = remaining(call);
    if (!left) co_return fail(left.error());
    auto out = co_await run_process(std::move(cmd), *left, CancelToken{&runner->call_generation, generation});
    if (!out) co_return fail(out.error());
    co_return with_output(live_output(std::move(*out), std::nullopt));
}

}  // namespace

asio::awaitable<json> execute_call(Call call, std::shared_ptr<Runner> runner, FerruleState& state, std::string access_token,
                                   std::uint64_t start_generation, std::optional<std::string> canary) {
    const bool download = outputs::is_download_call(call.argv);
    Outcome outcome;
    try {
        outcome = co_await run_outcome(state, runner, call, start_generation, download);
    } catch (const std::exception& e) {
        outcome = fail(SkillError::make("BROWSER_EFFECT_UNCONFIRMED", "The command failed unexpectedly; it was not repeated."));
    }
    json message = message_of(call, outcome);
    if (!outcome.output) co_return message;

    const auto* recorded = outcome.output->file ? &*outcome.output->file : nullptr;
    std::optional<UploadFailure> failure;
    if (download && message.value("status", "") == "completed" && message["result"]["exitCode"] == 0 &&
        !message["result"]["localFiles"].empty()) {
        if (!recorded || !recorded->download) failure = upload_failed("The registered browser download is unavailable.");
        else if (!wire(message)) failure = upload_failed("The browser result could not be matched to a registered download.");
        else failure = co_await upload_registered_download(state, runner, call, start_generation, *recorded->download, access_token,
                                                            canary, message);
    }
    if (failure) patch_upload_failure(message, *failure);
    if (recorded && recorded->download) (void)recorded->download->remember_terminal_result(message);
    co_return message;
}

}  // namespace desktop::automation::agent
