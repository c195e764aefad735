#pragma once
// The audit log: one JSON-lines run file per audited agent session under <home>/audit, the
// per-browser switch, the open operations of forwarded tool calls, and the reading side the
// extension lists, reads and deletes runs through.
//
// Every operation holds the store's one lock for its whole run, file syncs included. The
// daemon never calls them on its network threads: it submits them to the store's own writer
// thread, in order, and awaits the few whose answer it needs (`begin_async`,
// `configure_async`), so a slow disk stalls no IPC or extension task.

#include <atomic>
#include <condition_variable>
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
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tolva/protocol/error.hpp"
#include "tolva/protocol/method.hpp"

namespace tolva::daemon::audit {

inline constexpr std::uint64_t RETENTION_DAYS = 30;
inline constexpr std::int64_t RETENTION_MS = 2'592'000'000;
inline constexpr std::uint64_t APPEND_LIMIT = 16'777'216;
inline constexpr std::uint64_t READ_LIMIT = 16'793'600;
inline constexpr std::size_t ID_LIMIT = 80;

inline constexpr std::string_view NO_DIRECTORY = "Audit directory is unavailable";
inline constexpr std::string_view BEGIN_FAILED = "Operation audit could not be saved; action was not dispatched";

std::uint64_t wall_clock_ms();

struct AuditEvent;

struct AuditRun {
    std::string id;
    std::string browser_id;
    std::string session_id;
    std::uint64_t started_at = 0;
    std::uint64_t recorded_at = 0;
    std::uint64_t updated_at = 0;
    std::string status;
    std::optional<std::string> name;
    std::optional<std::string> site;
    std::uint64_t operations = 0;
    std::uint64_t errors = 0;
    bool partial = false;

    // Folds one record into the summary.
    void apply(const AuditEvent& event);
    // The 12 keys, `name` and `site` as null when absent, keys in ascending order.
    nlohmann::json to_json() const;
};

struct AuditEvent {
    std::uint64_t at = 0;
    std::string kind;
    std::optional<std::string> operation_id;
    nlohmann::json data;

    static AuditEvent make(std::string kind, std::optional<std::string> operation_id, nlohmann::json data);
    // The record's line without its line feed.
    std::string serialize() const;
    nlohmann::json to_json() const;
    // Every complete record of a run file, in file order.
    static std::expected<std::vector<AuditEvent>, std::string> read_all(const std::filesystem::path& path);
};

struct LiveSession {
    std::string session_id;
    std::string browser_id;
    std::uint64_t started_at = 0;
    std::optional<std::string> run_id;
    std::optional<std::string> name;
};

// One forwarded tool call between its start record and its outcome.
struct Ticket {
    std::string run_id;
    std::string operation_id;
    std::string browser_id;
    std::uint64_t generation = 0;
};

// What the session registry tells the store about a newly committed session.
struct SessionStart {
    std::string session_id;
    std::string browser_id;
    std::uint64_t started_at = 0;
};

using Outcome = std::expected<nlohmann::json, protocol::RpcError>;

class AuditStore {
public:
    explicit AuditStore(std::optional<std::filesystem::path> directory);
    // Runs every job submitted so far before the writer thread ends.
    ~AuditStore();
    AuditStore(const AuditStore&) = delete;
    AuditStore& operator=(const AuditStore&) = delete;

    const std::optional<std::filesystem::path>& directory() const { return directory_; }

    // ---- the operations, synchronous on the calling thread ----
    void session_started(const SessionStart& session);
    void session_ended(const std::string& session_id, std::string_view reason);
    void set_name(const std::string& session_id, std::string_view name);
    void marker(const std::string& session_id, std::string_view kind);
    std::expected<nlohmann::json, std::string> configure(const std::string& browser_id, bool enabled);
    // Nothing: the call is not audited. An error: the call must not be forwarded.
    std::expected<std::optional<Ticket>, std::string> begin(const std::optional<std::string>& session_id,
                                                            protocol::Method method, const nlohmann::json& params);
    void finish(Ticket ticket, const Outcome& outcome);
    void context(const std::string& browser_id, const nlohmann::json& payload);

    std::expected<nlohmann::json, std::string> get(const std::string& browser_id, const std::optional<std::string>& id,
                                                   std::uint64_t offset, std::uint64_t limit);
    std::expected<nlohmann::json, std::string> list(const std::string& browser_id, std::uint64_t offset, std::uint64_t limit);
    std::expected<nlohmann::json, std::string> remove(const std::string& browser_id, const std::optional<std::string>& id);

    // Exposed for tests and the writer: each takes the lock.
    std::expected<void, std::string> prune_expired_now(std::int64_t now_ms);
    std::expected<std::filesystem::path, std::string> run_path(std::string_view id) const;
    std::optional<std::string> last_error(const std::string& browser_id);

    // ---- the daemon's entry points: the same operations on the writer thread, in order ----
    void submit(std::function<void(AuditStore&)> job);
    void post_session_started(SessionStart session);
    void post_session_ended(std::string session_id, std::string reason);
    void post_set_name(std::string session_id, std::string name);
    void post_marker(std::string session_id, std::string kind);
    void post_finish(Ticket ticket, Outcome outcome);
    void post_context(std::string browser_id, nlohmann::json payload);
    boost::asio::awaitable<std::expected<std::optional<Ticket>, std::string>> begin_async(
        std::optional<std::string> session_id, protocol::Method method, nlohmann::json params);
    // Whether configuring succeeded (the handshake's "audit_ready").
    boost::asio::awaitable<bool> configure_async(std::string browser_id, bool enabled);
    // False only when no browser records and no job waits that could turn recording on: a
    // tool call then has nothing to begin or finish, and skips the writer thread altogether.
    bool may_record_calls() const;
    // Waits until every job submitted before it has run.
    void drain();
    // Jobs waiting for the writer thread.
    std::size_t backlog();

private:
    std::expected<void, std::string> ensure_directory() const;
    std::expected<void, std::string> append_event(const std::string& run_id, AuditEvent event);
    std::expected<void, std::string> load_runs();
    std::expected<void, std::string> prune_expired(std::int64_t now_ms);
    std::expected<std::optional<std::string>, std::string> ensure_live_run(const std::string& session_id, bool partial);
    std::expected<void, std::string> probe_directory() const;
    bool enabled(const std::string& browser_id) const { return enabled_browsers_.contains(browser_id); }
    std::uint64_t generation(const std::string& browser_id) const;
    void write_failed(const std::string& browser_id) { last_errors_[browser_id] = "write_failed"; }
    std::string directory_text() const;
    struct JobQueue {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<std::function<void(AuditStore&)>> jobs;
        bool stopping = false;
        // Submitted and not yet run to its end.
        std::atomic<std::size_t> unfinished{0};
    };
    static void run_writer(std::shared_ptr<JobQueue> queue, AuditStore* store);

    std::optional<std::filesystem::path> directory_;
    std::mutex mutex_;
    std::set<std::string> enabled_browsers_;
    // Whether `enabled_browsers_` has any member, readable without the lock.
    std::atomic<bool> any_enabled_{false};
    std::map<std::string, std::uint64_t> generations_;
    std::map<std::string, LiveSession> sessions_;
    std::map<std::string, Ticket> tickets_;
    std::map<std::string, std::string> last_errors_;
    std::map<std::string, AuditRun> runs_;
    bool loaded_ = false;

    std::shared_ptr<JobQueue> queue_ = std::make_shared<JobQueue>();
    std::thread writer_;
};

// The parameter summary of one forwarded tool call: only counts, flags, numbers, an element
// reference and an origin; never the texts themselves.
nlohmann::json parameter_summary(protocol::Method method, const nlohmann::json& params);
// The outcome summary of one finished tool call.
nlohmann::json outcome_summary(const Outcome& outcome);

}  // namespace tolva::daemon::audit
