#include "desktop/automation/control.hpp"

#include <algorithm>
#include <atomic>
#include <set>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/json/bounded.hpp"
#include "desktop/automation/allow_list.hpp"
#include "desktop/automation/outputs.hpp"
#include "desktop/automation/text_pool.hpp"

namespace desktop::automation::agent {

namespace asio = boost::asio;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

SessionTimings& session_timings() {
    static SessionTimings t;
    return t;
}

// ---- readiness ----

void Readiness::report(std::expected<void, SkillError> outcome) {
    {
        std::lock_guard lock(mutex_);
        if (settled_) return;
        settled_ = true;
        outcome_ = std::move(outcome);
    }
    changed_.notify_all();
}

void Readiness::drop() {
    {
        std::lock_guard lock(mutex_);
        if (settled_) return;
        settled_ = true;
    }
    changed_.notify_all();
}

std::optional<Readiness::Settled> Readiness::poll() {
    std::lock_guard lock(mutex_);
    if (!settled_) return std::nullopt;
    return outcome_;
}

asio::awaitable<std::optional<Readiness::Settled>> Readiness::wait(std::optional<Clock::time_point> deadline) {
    for (;;) {
        auto seen = changed_.epoch();
        std::optional<Settled> answer;
        bool expired = false;
        {
            std::lock_guard lock(mutex_);
            if (settled_) {
                answer = outcome_;
            } else if (deadline && Clock::now() >= *deadline) {
                settled_ = true;
                expired = true;
            }
        }
        if (answer) co_return answer;
        if (expired) {
            changed_.notify_all();
            co_return std::nullopt;
        }
        co_await changed_.wait(seen, deadline);
    }
}

namespace {

using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, SocketEvent)>;
using ResultChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string, json)>;
using DoneChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

SkillError err(std::string code, std::string message) { return SkillError::make(std::move(code), std::move(message)); }
SkillError invalid(std::string message) { return err("INVALID_BROWSER_COMMAND", std::move(message)); }
SkillError unavailable() { return err("BROWSER_DISCONNECTED", "The local browser is unavailable."); }

// What the reader sees of the socket besides messages: kept apart so a ping is counted while
// the session is busy with something else.
struct Liveness {
    std::atomic<std::int64_t> last_message{Clock::now().time_since_epoch().count()};
    std::atomic<std::uint64_t> pings{0};
    void touch() { last_message.store(Clock::now().time_since_epoch().count()); }
    Clock::time_point last() const { return Clock::time_point(Clock::duration(last_message.load())); }
};

bool is_one(const json& message, const char* key) {
    auto it = message.find(key);
    return it != message.end() && it->is_number_integer() && !it->is_number_float() &&
           ((it->is_number_unsigned() && it->get<std::uint64_t>() == 1) || (!it->is_number_unsigned() && it->get<std::int64_t>() == 1));
}

const std::string* text_member(const json& message, const char* key) {
    auto it = message.find(key);
    if (it == message.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

bool remote_command_name(std::string_view name) { return is_remote_command(name); }

// Messages are built outside the coroutines: GCC 12 miscompiles nested brace lists in them.
json hello_message(const std::string& version) {
    return json{{"type", "hello"}, {"protocolVersion", 1}, {"tolvaVersion", version}};
}
json requirements_ack_message() { return json{{"type", "requirements_ack"}, {"protocolVersion", 1}}; }
json bye_message(const std::string& reason) { return json{{"type", "bye"}, {"reason", reason}}; }
json service_error(const std::string& code, const std::string& call) { return json{{"code", code}, {"callId", call}}; }

// The reader: the only place the socket is read, so no read is ever cancelled half-way.
asio::awaitable<void> read_socket(std::shared_ptr<ControlSocket> socket, std::shared_ptr<Channel> events,
                                  std::shared_ptr<Liveness> liveness) {
    for (;;) {
        auto event = co_await socket->read();
        bool last = event.kind != SocketEvent::Kind::Text;
        if (event.kind != SocketEvent::Kind::Error && event.kind != SocketEvent::Kind::End) liveness->touch();
        boost::system::error_code ec;
        co_await events->async_send(boost::system::error_code{}, std::move(event), asio::redirect_error(asio::use_awaitable, ec));
        if (ec || last) co_return;
    }
}

asio::awaitable<void> call_task(CallTask make, Call call, std::uint64_t generation, std::shared_ptr<ResultChannel> results,
                                std::shared_ptr<DoneChannel> done) {
    std::string id = call.call_id;
    json result;
    try {
        result = co_await make(std::move(call), generation);
    } catch (const std::exception&) {
        result = result_error(id, "unknown", "BROWSER_EFFECT_UNCONFIRMED",
                              "The browser command ended unexpectedly; it was not repeated.");
    }
    boost::system::error_code ec;
    // The send may wait for a receiver even though the channel has room: once a receive on it was
    // cancelled, Boost 1.81's channel stops buffering. The session loop or, as the session ends,
    // run_session always takes this result; a closed channel means the session is over.
    co_await results->async_send(boost::system::error_code{}, std::move(id), std::move(result),
                                 asio::redirect_error(asio::use_awaitable, ec));
    done->try_send(boost::system::error_code{});
}

struct Session {
    SessionInputs in;
    std::string task_id;
    std::set<std::string> requirements;
    std::set<std::string> enabled;
    Calls calls;
    std::optional<std::string> running;
    bool activity = false;
    std::shared_ptr<DoneChannel> running_done;
    std::shared_ptr<ResultChannel> results;
    bool readiness_present = true;
    Clock::time_point handshake_deadline;
    bool stopping = false;
    std::optional<Clock::time_point> stop_seen;
    std::shared_ptr<Liveness> liveness;
    Clock::time_point last_alive;
    Clock::time_point last_resend;

    Runner& runner() { return *in.runner; }

    asio::awaitable<std::expected<void, SkillError>> send_protocol(std::shared_ptr<const std::string> text) {
        bool timed_out = false;
        auto failed = co_await in.socket->write_shared(std::move(text), session_timings().send, &timed_out);
        if (!failed) co_return std::expected<void, SkillError>{};
        if (timed_out) co_return std::unexpected(err("BROWSER_DISCONNECTED", "Browser service stopped reading results."));
        co_return std::unexpected(err("BROWSER_DISCONNECTED", "Browser connection closed."));
    }

    asio::awaitable<std::expected<void, SkillError>> send_json(const json& message) {
        auto bytes = wire(message);
        if (!bytes) co_return std::unexpected(bytes.error());
        auto text = std::make_shared<const std::string>(std::move(*bytes));
        co_return co_await send_protocol(std::move(text));
    }

    // A result taken from the call task that the session ends without sending: the runner keeps
    // it for the service to ask about, as it keeps every result.
    void keep_unsent(const std::string& call_id, json result) {
        running.reset();
        auto it = calls.table.find(call_id);
        if (it == calls.table.end()) return;
        auto text = encode_result(call_id, result);
        std::optional<std::size_t> size;
        if (text) size = text->size();
        runner().retain_result(call_id, it->second.run_id, std::move(result), size);
        if (text) it->second.result = std::move(text);
    }

    // Encoded once: the same text is retained for resending and sent. A result too large for the
    // protocol becomes its error result; null only when even that cannot be encoded.
    std::shared_ptr<const std::string> encode_result(const std::string& call_id, json& result) {
        auto bytes = wire(result);
        if (!bytes) {
            result = result_error(call_id, "unknown", "MESSAGE_TOO_LARGE",
                                  "Native output exceeds the protocol limit; the command was not repeated.");
            bytes = wire(result);
            if (!bytes) return nullptr;
        }
        return share_pooled(std::move(*bytes));
    }

    void set_preview_idle() {
        std::lock_guard lock(runner().preview_mutex);
        runner().preview.busy = false;
        runner().preview.last_activity = Clock::now();
    }

    // ---- messages ----

    asio::awaitable<std::expected<void, SkillError>> on_requirements(const json& m) {
        if (!is_one(m, "protocolVersion") || !readiness_present || !requirements.empty())
            co_return std::unexpected(invalid("Unexpected browser requirements."));
        auto it = m.find("commands");
        if (it == m.end() || !it->is_array()) co_return std::unexpected(invalid("Missing browser command requirements."));
        if (it->empty() || it->size() > 128) co_return std::unexpected(invalid("Invalid browser requirements."));
        std::set<std::string> accepted;
        for (const auto& c : *it) {
            if (!c.is_string()) co_return std::unexpected(invalid("Invalid browser requirement."));
            const auto& name = c.get_ref<const std::string&>();
            if (!remote_command_name(name))
                co_return std::unexpected(err("COMMAND_NOT_AVAILABLE", "Packaged Ferrule does not expose required command: " + name));
            accepted.insert(name);
        }
        if (!runner().executable() || runner().stop_requested.load()) co_return std::unexpected(unavailable());
        requirements = std::move(accepted);
        auto sent = co_await send_json(requirements_ack_message());
        if (!sent) co_return sent;
        handshake_deadline = Clock::now() + session_timings().handshake;
        co_return std::expected<void, SkillError>{};
    }

    std::expected<void, SkillError> on_ready(const json& m) {
        if (runner().stop_requested.load()) return std::unexpected(err("cancelled", "Browser enablement was cancelled."));
        if (requirements.empty() || !is_one(m, "protocolVersion"))
            return std::unexpected(invalid("Browser ready arrived before requirements."));
        const auto* connection = text_member(m, "connectionId");
        if (!connection || !valid_id(*connection)) return std::unexpected(invalid("Invalid browser connection ID."));
        auto it = m.find("commands");
        if (it == m.end() || !it->is_array()) return std::unexpected(invalid("Missing ready commands."));
        std::set<std::string> next;
        for (const auto& c : *it) {
            if (!c.is_string()) return std::unexpected(invalid("Invalid ready command."));
            if (!requirements.contains(c.get_ref<const std::string&>()))
                return std::unexpected(invalid("Ready added an unconfirmed command."));
            next.insert(c.get<std::string>());
        }
        {
            std::lock_guard lock(runner().status_mutex);
            auto& status = runner().status;
            if (status.connection_id && *status.connection_id != *connection)
                return std::unexpected(invalid("Connection identity changed on an existing socket."));
            // The bound flag has its own lock, taken inside the status lock only here and never
            // the other way round.
            if (!runner().executable()) return std::unexpected(unavailable());
            status.transport = "registered";
            status.connection_id = *connection;
            status.error.reset();
        }
        write_backend_log_line("[browser-agent] registered task=" + task_id + " connection=" + *connection);
        enabled = std::move(next);
        retain_initial_connection(runner());
        if (readiness_present) {
            readiness_present = false;
            in.readiness->report({});
        }
        return {};
    }

    void on_cancel(const json& m) {
        const auto* run = text_member(m, "runId");
        if (run && valid_file_reference(*run) && (!calls.bound_run || *calls.bound_run == *run)) {
            auto current = runner().snapshot().run_id;
            if (!current || *current == *run) {
                calls.bound_run = *run;
                stopping = true;
                runner().request_stop_as("run_changed");
                return;
            }
        }
        const auto* call = text_member(m, "callId");
        if (call && running && *running == *call) runner().call_generation.fetch_add(1);
    }

    void on_ack(const json& m) {
        const auto* call = text_member(m, "callId");
        if (!call) return;
        auto it = calls.table.find(*call);
        if (it == calls.table.end() || !it->second.result) return;
        it->second.settled = true;
        it->second.result.reset();
        runner().release_result(*call);
    }

    std::expected<void, SkillError> on_error(const json& m) {
        const auto* code_text = text_member(m, "code");
        std::string code = code_text ? *code_text : "BROWSER_SERVICE_ERROR";
        const auto* call = text_member(m, "callId");
        if (!call) return std::unexpected(err(code, "Browser service rejected this connection."));
        auto it = calls.table.find(*call);
        if (it == calls.table.end()) return {};
        if (code != "BROWSER_RESULT_STORAGE_BUSY") {
            it->second.settled = true;
            runner().result_notify.notify_one();
        }
        std::lock_guard lock(runner().status_mutex);
        runner().status.error = service_error(code, *call);
        return {};
    }

    asio::awaitable<std::expected<void, SkillError>> on_command(const json& m) {
        if (readiness_present) co_return std::unexpected(invalid("Command arrived before readiness."));
        auto call = decode_call(m);
        if (!call) co_return std::unexpected(invalid("Invalid browser command message."));
        auto snap = runner().snapshot();
        if (snap.run_id && *snap.run_id != call->run_id)
            co_return std::unexpected(err("RUN_NOT_ACTIVE", "Command belongs to another Agent run."));
        if (!runner().executable()) co_return std::unexpected(unavailable());
        auto accepted = calls.accept(*call);
        if (!accepted) co_return std::unexpected(accepted.error());
        if (!*accepted) {
            const auto& entry = calls.table.at(call->call_id);
            if (entry.result) co_return co_await send_protocol(entry.result);
            co_return std::expected<void, SkillError>{};
        }
        write_backend_log_line("[browser-agent] command call=" + call->call_id + " run=" + call->run_id);
        {
            std::lock_guard lock(runner().owners_mutex);
            auto& owners = runner().call_owners;
            std::pair<std::string, std::string> key{call->run_id, call->call_id};
            if (owners.size() >= kMaxCalls || owners.contains(key))
                co_return std::unexpected(err("CALL_OWNER_MISMATCH",
                                              "A previous connection already owned this call; query its result instead of replaying it."));
            owners.insert(std::move(key));
        }
        {
            std::lock_guard lock(runner().status_mutex);
            runner().status.run_id = call->run_id;
        }
        Admission admission{stopping, running.has_value(), &enabled};
        if (auto immediate = immediate_result(runner(), calls, *call, admission)) {
            auto bytes = wire(*immediate);
            runner().retain_result(call->call_id, call->run_id, *immediate);
            if (!bytes) co_return std::unexpected(bytes.error());
            auto text = std::make_shared<const std::string>(std::move(*bytes));
            calls.table.at(call->call_id).result = text;
            co_return co_await send_protocol(std::move(text));
        }
        running = call->call_id;
        activity = preview::counts_as_activity(call->argv);
        if (activity) {
            std::lock_guard lock(runner().preview_mutex);
            runner().preview.busy = true;
        }
        auto done = std::make_shared<DoneChannel>(co_await asio::this_coro::executor, 1);
        running_done = done;
        asio::co_spawn(co_await asio::this_coro::executor,
                       call_task(in.call_task, std::move(*call), runner().call_generation.load(), results, done), asio::detached);
        co_return std::expected<void, SkillError>{};
    }

    asio::awaitable<std::expected<void, SkillError>> on_text(std::string text) {
        if (readiness_present && text.size() > kHandshakeMessageLimit)
            co_return std::unexpected(invalid("Browser handshake exceeds 64 KiB."));
        json m = common::json::parse_bounded(text);
        if (m.is_discarded()) co_return std::unexpected(invalid("Invalid browser service JSON."));
        std::string type;
        if (m.is_object())
            if (const auto* t = text_member(m, "type")) type = *t;
        if (type == "requirements") co_return co_await on_requirements(m);
        if (type == "ready") co_return on_ready(m);
        if (type == "command") co_return co_await on_command(m);
        if (type == "cancel") {
            on_cancel(m);
            co_return std::expected<void, SkillError>{};
        }
        if (type == "ack") {
            on_ack(m);
            co_return std::expected<void, SkillError>{};
        }
        if (type == "error") co_return on_error(m);
        co_return std::unexpected(invalid("Unsupported browser service message."));
    }

    // The boolean: the session is over (with success).
    asio::awaitable<std::expected<bool, SkillError>> on_socket(SocketEvent event) {
        switch (event.kind) {
            case SocketEvent::Kind::Text: {
                auto r = co_await on_text(std::move(event.data));
                if (!r) co_return std::unexpected(r.error());
                co_return false;
            }
            case SocketEvent::Kind::Close: {
                std::string frame = event.close_code ? fmt::format("{} {}", *event.close_code, event.close_reason) : "none";
                write_backend_log_line("[browser-agent] server close task=" + task_id + " frame=" + frame);
                runner().server_closed.store(true);
                co_return true;
            }
            case SocketEvent::Kind::Error:
                write_backend_log_line("[browser-agent] socket error task=" + task_id + " error=" + event.data);
                co_return std::unexpected(err("BROWSER_DISCONNECTED", "Browser connection was interrupted."));
            case SocketEvent::Kind::End:
                write_backend_log_line("[browser-agent] socket ended without close task=" + task_id);
                co_return true;
        }
        co_return true;
    }

    asio::awaitable<std::expected<void, SkillError>> on_finished(std::string call_id, json result) {
        running.reset();
        if (activity) {
            activity = false;
            set_preview_idle();
        }
        auto member = [&](const char* a, const char* b) -> std::string {
            if (!result.is_object() || !result.contains(a)) return "null";
            if (!b) return result[a].dump();
            const auto& inner = result[a];
            return inner.is_object() && inner.contains(b) ? inner[b].dump() : "null";
        };
        write_backend_log_line("[browser-agent] result call=" + call_id + " status=" + member("status", nullptr) +
                               " exit=" + member("result", "exitCode"));
        auto text = encode_result(call_id, result);
        if (!text) co_return std::unexpected(err("BROWSER_DISCONNECTED", "Browser result connection closed."));
        auto it = calls.table.find(call_id);
        std::string run = it != calls.table.end() ? it->second.run_id : std::string();
        runner().retain_result(call_id, run, std::move(result), text->size());
        if (it != calls.table.end()) it->second.result = text;
        auto sent = co_await send_protocol(std::move(text));
        if (!sent) co_return std::unexpected(err("BROWSER_DISCONNECTED", "Browser result connection closed."));
        co_return std::expected<void, SkillError>{};
    }

    // The boolean: the session is over (with success).
    asio::awaitable<std::expected<bool, SkillError>> on_tick() {
        auto now = Clock::now();
        const auto& t = session_timings();
        if (now - last_alive > t.alive) {
            last_alive = now;
            auto idle = std::chrono::duration_cast<std::chrono::seconds>(now - liveness->last()).count();
            write_backend_log_line(fmt::format("[browser-agent] alive task={} registered={} idle={}s pings={}", task_id,
                                               readiness_present ? "false" : "true", idle, liveness->pings.load()));
        }
        if (runner().stop_requested.load()) stopping = true;
        if (!stopping && !runner().executable()) co_return std::unexpected(unavailable());
        if (readiness_present && now > handshake_deadline)
            co_return std::unexpected(err("BROWSER_REQUIREMENTS_NOT_CONFIRMED", "Browser handshake timed out."));
        if (stopping) {
            if (!stop_seen) stop_seen = now;
            bool held = std::any_of(calls.table.begin(), calls.table.end(), [](const auto& e) { return e.second.result && !e.second.settled; });
            if (!running && (!held || now - *stop_seen > t.stop_grace)) {
                std::optional<std::string> reason;
                {
                    std::lock_guard lock(runner().stop_reason_mutex);
                    reason = runner().stop_reason;
                }
                if (reason == "run_changed" || reason == "user_disabled")
                    (void)co_await send_json(bye_message(*reason));
                co_return true;
            }
        }
        if (now - last_resend > t.resend) {
            for (auto& [id, entry] : calls.table) {
                if (!entry.result || entry.settled) continue;
                auto sent = co_await send_protocol(entry.result);
                if (!sent) co_return std::unexpected(sent.error());
            }
            last_resend = Clock::now();
        }
        co_return false;
    }

    asio::awaitable<std::expected<void, SkillError>> serve(std::shared_ptr<Channel> events) {
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer tick(ex);
        auto next_tick = Clock::now();
        for (;;) {
            tick.expires_at(next_tick);
            // A parallel group hands back every operation that completed, so an item taken by
            // the losing receive is never dropped.
            auto [order, ev_ec, event, res_ec, call_id, result, tick_ec] =
                co_await asio::experimental::make_parallel_group(events->async_receive(asio::deferred),
                                                                 results->async_receive(asio::deferred),
                                                                 tick.async_wait(asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
            (void)order;
            if (!ev_ec) {
                auto r = co_await on_socket(std::move(event));
                if (!r || *r) {
                    // The result taken in the same round must not be lost with the session.
                    if (!res_ec) keep_unsent(call_id, std::move(result));
                    if (!r) co_return std::unexpected(r.error());
                    co_return std::expected<void, SkillError>{};
                }
            }
            if (!res_ec) {
                auto r = co_await on_finished(std::move(call_id), std::move(result));
                if (!r) co_return r;
            }
            if (!tick_ec) {
                next_tick += session_timings().tick;
                if (next_tick < Clock::now()) next_tick = Clock::now();
                auto r = co_await on_tick();
                if (!r) co_return std::unexpected(r.error());
                if (*r) co_return std::expected<void, SkillError>{};
            }
        }
    }
};

}  // namespace

asio::awaitable<std::expected<void, SkillError>> run_session(SessionInputs in) {
    auto& runner = *in.runner;
    if (!runner.executable() || runner.stop_requested.load()) {
        in.readiness->drop();
        co_return std::unexpected(unavailable());
    }
    auto ex = co_await asio::this_coro::executor;
    Session s;
    s.in = std::move(in);
    s.task_id = runner.snapshot().task_id;
    auto hello = co_await s.send_json(hello_message(s.in.tolva_version));
    if (!hello) {
        s.in.readiness->drop();
        s.in.socket->drop();
        co_return std::unexpected(err("BROWSER_DISCONNECTED", "Browser handshake closed."));
    }
    auto start = Clock::now();
    s.handshake_deadline = start + session_timings().handshake;
    s.last_alive = start;
    s.last_resend = start;
    s.liveness = std::make_shared<Liveness>();
    s.results = std::make_shared<ResultChannel>(ex, 1);
    auto events = std::make_shared<Channel>(ex, 1);
    s.in.socket->on_control([liveness = s.liveness](bool ping) {
        liveness->touch();
        if (ping) liveness->pings.fetch_add(1);
    });
    asio::co_spawn(ex, read_socket(s.in.socket, events, s.liveness), asio::detached);

    auto outcome = co_await s.serve(events);

    write_backend_log_line("[browser-agent] closed task=" + s.task_id + " error=" + (outcome ? "none" : outcome.error().code) +
                           " message=" + (outcome ? "-" : outcome.error().message));
    runner.call_generation.fetch_add(1);
    {
        std::lock_guard lock(runner.status_mutex);
        runner.status.transport = s.stopping ? "closed" : "disconnected";
    }
    {
        std::lock_guard lock(runner.preview_mutex);
        if (runner.preview.busy) {
            runner.preview.busy = false;
            runner.preview.last_activity = Clock::now();
        }
        runner.preview.frame.reset();
        runner.preview.last_capture.reset();
    }
    // A call still running hands over its result before the call task is joined, and the channel
    // is closed only after both: closing a channel drops what it buffers, and the result that
    // finishes now must reach the runner. The call task may be waiting in its send for a
    // receiver (the channel stops buffering once a receive was cancelled), so this receive is
    // what lets it end; the generation bump above makes the call end promptly.
    if (s.running) {
        boost::system::error_code ec;
        auto [id, result] = co_await s.results->async_receive(asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) s.keep_unsent(id, std::move(result));
    }
    if (s.running_done) {
        boost::system::error_code ec;
        co_await s.running_done->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    }
    s.results->close();
    if (s.readiness_present) {
        s.readiness_present = false;
        s.in.readiness->report(outcome ? std::expected<void, SkillError>(std::unexpected(err("BROWSER_CONNECT_FAILED",
                                                                                              "Browser handshake did not complete.")))
                                       : std::expected<void, SkillError>(std::unexpected(outcome.error())));
    }
    co_await s.in.socket->close(session_timings().close);
    // The reader may be waiting in a send that no one takes any more (the service wrote on after
    // the session ended). Boost 1.81's close leaves such a send waiting for good, and with it the
    // reader and the socket it holds; a cancel first ends it. Reader and session share a strand,
    // so no send starts between the two.
    events->cancel();
    events->close();
    // Spare room for large results serves a session's run of calls; idle, it goes back, with
    // the room of the texts the session held (the runner keeps its own copies).
    for (auto& [id, entry] : s.calls.table) entry.result.reset();
    text_pool().clear();
    co_return outcome;
}

}  // namespace desktop::automation::agent
