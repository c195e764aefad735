#pragma once
// The one shared daemon state: the start options and every registry, each with its own lock.
// Several registries are the first cut of what the extension link, the tool queue, transfers,
// dialogs and the audit log complete; they carry the operations the lifecycle calls today.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tolva/daemon/abort.hpp"
#include "tolva/daemon/audit/store.hpp"
#include "tolva/daemon/error.hpp"
#include "tolva/daemon/options.hpp"
#include "tolva/daemon/transfer/registry.hpp"
#include "tolva/protocol/method.hpp"
#include "tolva/protocol/tools/status.hpp"

namespace tolva::daemon {

using BrowserId = std::string;
using SessionId = std::string;
using SteadyTime = std::chrono::steady_clock::time_point;

// ---- audit ----

using AuditStore = audit::AuditStore;
using AuditTicket = audit::Ticket;

// ---- browsers ----

// The sending end of a browser's outbound queue: any task queues frames without waiting; the
// connection task is the only writer of the stream, so frames leave in queue order.
class BrowserSink {
public:
    // False once the connection has ended.
    bool send(std::string frame_text);
    // For the connection task: everything queued so far, or the token to wait on when empty.
    // `closed` is set once no more frames will come.
    std::deque<std::string> take(AbortToken& wake, bool& closed);
    void close();

private:
    std::mutex mutex_;
    std::deque<std::string> frames_;
    AbortToken wake_;
    bool closed_ = false;
};

using CallReply = std::expected<nlohmann::json, protocol::RpcError>;

// One call the daemon made to this extension, waiting for the response with its id.
struct PendingCall {
    AbortToken done = std::make_shared<AbortInner>();
    std::mutex mutex;
    // Empty after `done` fired means the connection closed before an answer came.
    std::optional<CallReply> reply;
};

using DispatchOutcome = std::expected<std::shared_ptr<PendingCall>, std::optional<protocol::RpcError>>;

// How a connection ended, for the calls it leaves without an answer: a message over the link's
// size limit ends it too, and those calls are told to ask for less.
enum class LinkEnd : std::uint8_t { Closed, MessageTooLarge };

// The outstanding calls of one connection, keyed by request id.
class Pending {
public:
    // Registers the waiter and queues the frame as one step under the table's lock, so a
    // replacement of the client lands either before (nothing is queued) or after the frame went
    // onto the queue, never between. A waiter already registered under the id is woken as
    // closed. Fails with nothing when the table is closed or the connection's queue is gone,
    // and with the stored error when a newer registration replaced the client.
    DispatchOutcome dispatch(const std::string& id, std::string frame, BrowserSink& sink);
    // False when nobody waits for that id.
    bool resolve(const std::string& id, CallReply reply);
    // Only while `call` is still the waiter under `id`: a waiter replaced by a newer call with
    // the same id must not take its successor with it.
    void remove(const std::string& id, const std::shared_ptr<PendingCall>& call);
    // Every waiter sees its channel closed; later adds fail.
    void close(LinkEnd why = LinkEnd::Closed);
    bool closed();
    // Why the table was closed; `Closed` while it is open.
    LinkEnd end();
    // A newer registration replaced this client: every waiter and every later call gets `error`.
    void terminate(const protocol::RpcError& error);
    std::optional<protocol::RpcError> terminated();

private:
    std::mutex mutex_;
    bool closed_ = false;
    LinkEnd end_ = LinkEnd::Closed;
    std::optional<protocol::RpcError> terminated_;
    std::map<std::string, std::shared_ptr<PendingCall>> calls_;
};

struct BrowserClient {
    BrowserId id;
    std::shared_ptr<BrowserSink> sink = std::make_shared<BrowserSink>();
    std::shared_ptr<Pending> pending = std::make_shared<Pending>();
    // Registers the waiter and queues the request frame; nothing when the connection is gone.
    std::shared_ptr<PendingCall> dispatch(const std::string& id, protocol::Method method, const nlohmann::json& params);
    // The same, telling a closed connection (nothing) from a replaced one (its error).
    DispatchOutcome dispatch_checked(const std::string& id, protocol::Method method, const nlohmann::json& params);
    void touch();
    void arm();
    std::uint64_t generation = 0;
    // Ends the browser's connection (from any thread); set by the connection before the
    // browser is registered, absent for a client without one.
    std::function<void()> disconnect;
    // Set for a connection the gateway admitted with a device grant: the browser is on
    // another machine, so nothing is ever opened on this one for it.
    bool remote = false;
    protocol::tools::BrowserStatusEntry facts;  // handshake facts; session_count filled on snapshot
    // Liveness: armed once the extension's heartbeats are tracked.
    std::mutex liveness_mutex;
    bool liveness_armed = false;
    bool unresponsive = false;
    SteadyTime last_heard = std::chrono::steady_clock::now();
    // An armed extension silent for 40 s or more is unresponsive until it is heard again;
    // true when it is (also when it was marked before).
    bool note_unresponsive_if_silent(std::chrono::nanoseconds silence = std::chrono::seconds(40));
    bool is_unresponsive();
    // Set as the liveness reaper takes the browser out of the registry: its link then knows
    // the registration went for silence, not to a newer connection.
    std::atomic<bool> reaped{false};

    std::chrono::nanoseconds idle_for();
};

struct StaleBrowser {
    std::shared_ptr<BrowserClient> client;
    BrowserId id;
    std::uint64_t generation;
};

class BrowserRegistry {
public:
    std::size_t len();
    std::vector<std::shared_ptr<BrowserClient>> snapshot();
    std::shared_ptr<BrowserClient> get(const BrowserId& id);
    // Registers (or replaces) a browser and gives it a new generation.
    std::uint64_t insert(std::shared_ptr<BrowserClient> client);
    std::vector<StaleBrowser> stale_browsers(std::chrono::nanoseconds window);
    std::shared_ptr<BrowserClient> remove_if_generation_matches(const BrowserId& id, std::uint64_t generation);
    // The same for the liveness reaper: the removed browser is marked reaped.
    std::shared_ptr<BrowserClient> reap_if_generation_matches(const BrowserId& id, std::uint64_t generation);

private:
    std::shared_ptr<BrowserClient> take(const BrowserId& id, std::uint64_t generation, bool reaping);
    std::mutex mutex_;
    std::uint64_t next_generation_ = 1;
    std::vector<std::shared_ptr<BrowserClient>> browsers_;  // registration order
};

// ---- sessions ----

// Why a session ended, remembered for the calls that still name it.
struct SessionEnd {
    std::string reason;
    std::uint64_t ended_at_ms = 0;
};

struct Session {
    SessionId session_id;
    BrowserId browser_id;
    std::optional<std::int64_t> agent_window_id;
    std::int64_t created_at_ms = 0;
    std::optional<protocol::tools::InteractionPolicy> interaction;
    // Held by a start that has not committed it yet. A reservation is a session to everyone
    // who counts, lists or purges sessions, so a start in progress keeps the daemon from
    // idling out or handing over, and goes with its browser.
    bool reserved = false;
};

class SessionRegistry {
public:
    explicit SessionRegistry(std::shared_ptr<AuditStore> audit) : audit_(std::move(audit)) {}
    std::size_t len();
    std::vector<Session> snapshot();
    std::uint32_t count_for_browser(const BrowserId& browser);
    void insert(Session session);
    std::optional<Session> get(const SessionId& id);
    // Reserves a fresh four-letter id for the browser, never one that is registered (reserved
    // included) or among the remembered ends; nothing after 64 draws. A prepared start's id is
    // also held in the prepared-start set until it is committed or cancelled, which keeps it
    // from idling out and makes a stop of it wait for the start.
    std::optional<SessionId> reserve(const BrowserId& browser, bool prepared = false);
    bool is_prepared_start(const SessionId& id);
    // A session the extension still held, taken over whole: false when the id is registered
    // already. Its remembered end is forgotten.
    bool insert_resumed(Session session);
    // The reservation becomes the session with its agent window; an interaction policy the
    // extension reported meanwhile is kept over `interaction`. Nothing when the reservation
    // has vanished (cancelled, or purged with its browser).
    std::optional<Session> commit_reservation(const SessionId& id, std::optional<std::int64_t> agent_window_id,
                                              std::optional<protocol::tools::InteractionPolicy> interaction);
    // Releases a reservation; a session committed meanwhile stays.
    void cancel_reservation(const SessionId& id);
    // Removes a live session; false when it was not there.
    bool remove(const SessionId& id);
    std::vector<Session> purge_browser(const BrowserId& browser);
    void remember_end(const SessionId& session, std::string reason);
    std::optional<std::string> end_reason(const SessionId& session);
    std::optional<SessionEnd> end_info(const SessionId& session);
    // The session's idle clock: a tool call starting or ending touches it; false when the
    // session is not live.
    bool touch(const SessionId& session);
    // The extension's activity report: only the owning browser may set it.
    void update_activity(const SessionId& session, const BrowserId& browser, bool idle_protected);
    void update_interaction(const SessionId& session, const BrowserId& browser, protocol::tools::InteractionPolicy policy);
    // The last touch and whether the extension protects the session from idling; nothing when
    // no idle clock exists for it.
    std::optional<std::pair<SteadyTime, bool>> activity_of(const SessionId& session);

private:
    static constexpr std::size_t ENDED_CAPACITY = 256;
    std::mutex prepared_mutex_;
    std::set<SessionId> prepared_starts_;
    void forget_prepared(const SessionId& id);
    std::shared_ptr<AuditStore> audit_;
    std::mutex mutex_;
    std::map<SessionId, Session> sessions_;
    std::mutex ended_mutex_;
    std::deque<std::pair<SessionId, SessionEnd>> ended_;
    struct Activity {
        SteadyTime last_activity;
        bool idle_protected = false;
    };
    std::mutex activity_mutex_;
    std::map<SessionId, Activity> activity_;
};

protocol::tools::SessionStatusEntry status_entry(const Session& session);

// One entry per connected browser with its session count, ordered by connection time and then
// by instance id, so the list reads the same however the registry holds them.
std::vector<protocol::tools::BrowserStatusEntry> snapshot_status_entries(BrowserRegistry& browsers, SessionRegistry& sessions);

// ---- tool calls in flight, queues, interrupts, dialogs, transfers ----

struct CancelOutcome {
    std::optional<BrowserId> browser_id;
    std::optional<std::string> call_id;
};

enum class CancelReason : std::uint8_t { Requested, UserInterrupt, MovedTab };

// One forwarded tool call, reachable by the caller's request id while it runs.
struct ToolInflightEntry {
    std::string rpc_id;
    SessionId session_id;
    // Fires with the first cancel, for the waits that watch the call; whether the call may
    // still be sent is decided by `cancelled`, under the lock.
    AbortToken cancel = std::make_shared<AbortInner>();
    std::mutex mutex;
    bool cancelled = false;
    std::optional<CancelReason> reason;
    std::optional<BrowserId> browser_id;
    std::optional<std::string> call_id;  // set once on the extension's outbound queue
    bool dialog_open = false;
    AbortToken dialog_changed = std::make_shared<AbortInner>();
    void set_dialog(bool open);

    enum class Attach : std::uint8_t { Dispatched, CancelledBeforeForwarding, DispatchFailed };
    // Records where the call goes and puts it on the browser's queue, all under the entry's
    // lock: a cancel either comes first, and nothing is sent, or finds the ids of a call that
    // is already queued ahead of the cancel it forwards. A failed dispatch leaves no ids, so
    // no later cancel is forwarded for a call that never went out.
    Attach attach(BrowserClient& client, const std::string& call_id, protocol::Method method, const nlohmann::json& params,
                  DispatchOutcome& dispatched);
};

class ToolInflightRegistry {
public:
    // Nothing when a call with that request id is already in flight.
    std::shared_ptr<ToolInflightEntry> register_call(const std::string& rpc_id, const SessionId& session);
    void unregister(const std::shared_ptr<ToolInflightEntry>& entry);
    std::shared_ptr<ToolInflightEntry> get(const std::string& rpc_id);
    // The call under that request id, cancelled now; nothing when there is none.
    std::optional<CancelOutcome> cancel(const std::string& rpc_id);
    std::vector<CancelOutcome> cancel_session(const SessionId& session, CancelReason reason);
    std::size_t len();

private:
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<ToolInflightEntry>> calls_;
};

class ToolQueueRegistry;  // tolva/daemon/queue/queue.hpp

class SessionInterruptRegistry {
public:
    void mark(const SessionId& session);
    // True once per mark: the call that consumes it is refused.
    bool try_consume(const SessionId& session);
    void drop_session(const SessionId& session);

private:
    std::mutex mutex_;
    std::map<SessionId, bool> pending_;
};

class DialogOperations;  // tolva/daemon/queue/dialog_operations.hpp

// A prepared start request (sessions/start_requests.hpp).
struct StartRequest;

struct DaemonState {
    std::shared_ptr<AuditStore> audit;
    ForegroundOptions options;
    std::shared_ptr<BrowserRegistry> browsers;
    std::shared_ptr<SessionRegistry> sessions;
    std::mutex start_requests_mutex;
    std::map<std::string, std::shared_ptr<StartRequest>> start_requests;
    std::shared_ptr<ToolQueueRegistry> tool_queues;
    std::shared_ptr<AbortRegistry> aborts;
    std::shared_ptr<ToolInflightRegistry> inflight;
    std::shared_ptr<DialogOperations> dialog_operations;
    std::shared_ptr<SessionInterruptRegistry> interrupts;
    std::shared_ptr<TransferRegistry> transfers;

    static std::expected<std::shared_ptr<DaemonState>, Error> create(ForegroundOptions options);
    // Ends every session the browser owns, registry by registry.
    void purge_sessions_of_browser(const BrowserId& browser, const std::string& reason, const std::string& note);
};

// TOLVA_REQUEST_HELP set to "off" (trimmed, any ASCII case).
bool request_help_disabled_by_env();

// Points where a test holds one thread while another runs, to force an interleaving. Unset in
// the program.
namespace test_hooks {
// Inside `ToolInflightEntry::attach`, with the entry locked, right before the frame is queued.
inline void (*before_attach_dispatch)() = nullptr;
// Inside `Pending::dispatch`, right after the waiter is registered and before the frame is queued.
inline void (*between_register_and_queue)() = nullptr;
}  // namespace test_hooks

}  // namespace tolva::daemon
