#pragma once
// The whole automation state: the runtime behind its one asynchronous lock, the published
// snapshot, the diagnostic session and the cancellation counter.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "browser_host/client.hpp"
#include "common/fs/fs.hpp"
#include "desktop/automation/agent.hpp"
#include "desktop/automation/async_lock.hpp"
#include "desktop/automation/error.hpp"
#include "desktop/automation/runner.hpp"
#include "desktop/automation/wait_pool.hpp"

namespace desktop::automation {

inline constexpr std::uint16_t kDefaultPort = 52800;

struct Session {
    std::string request_id;
    std::string browser_id;
    std::string name;
    std::optional<std::string> id;
    bool active = false;
    bool resume_pending = false;
    std::optional<std::string> output_directory;
    std::optional<SessionOwner> agent_owner;
    bool operator==(const Session&) const = default;
};
nlohmann::ordered_json session_json(const Session& s);

struct Recovery {
    std::string account_id;
    std::string api_origin;
    std::string profile_id;
    std::vector<Session> sessions;
    std::optional<std::string> selected_request;

    static Recovery make(std::string account, std::string origin, std::string profile);
    bool matches(std::string_view account, std::string_view origin, const std::optional<std::string>& profile) const;
};

struct Daemon {
    Child child;
    std::shared_ptr<std::pair<std::mutex, std::string>> stderr_buf;
    std::uint16_t port = 0;
    bool server = false;
};

// The host's client shared by a connection and its keep-alive task.
struct SharedClient {
    AsyncLock lock;
    bridge::Client client;
};

// Stops a keep-alive task: sets its flag and wakes its sleep.
struct TaskHandle {
    std::shared_ptr<std::atomic<bool>> aborted = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<boost::asio::steady_timer> timer;
    void abort();
};

struct Connection {
    std::string profile_id;
    std::string browser_id;
    std::string account_id;
    std::string api_origin;
    nlohmann::json lease;
    std::shared_ptr<SharedClient> client;
    std::shared_ptr<std::atomic<bool>> ready;
    TaskHandle keepalive;

    Connection() = default;
    Connection(Connection&&) noexcept = default;
    Connection& operator=(Connection&&) noexcept;
    ~Connection();  // dropping without finishing: ready false, keep-alive aborted
};

struct Runtime {
    std::optional<Daemon> daemon;
    std::vector<Session> sessions;
    std::optional<std::string> selected;
    std::optional<Connection> connection;
    std::optional<Recovery> recovery;
    std::optional<std::string> recovery_error;
    std::shared_ptr<std::atomic<bool>> agent_hold;
    // The pairing made for a runner's activation, until a session registers on it ("retained")
    // or that runner ends.
    std::shared_ptr<std::atomic<bool>> initial_connection;

    // True when the owned daemon had exited and was just forgotten.
    std::expected<bool, SkillError> reap_daemon();
};

struct RuntimeInfo {
    std::optional<std::string> version;
    std::string binary_path;
    bool binary_exists = false;
    std::string home;
    std::uint16_t port = 0;
    bool running = false;
    std::optional<std::string> active_operation;
    std::optional<std::string> browser_id;
    std::optional<std::string> session_id;
    std::optional<std::string> selected_request_id;
    bool pending_cleanup = false;
    nlohmann::json sessions = nlohmann::json::array();  // SessionInfo objects, keys in order on output
    std::optional<std::string> recovery_error;
    std::optional<std::string> active_output;

    std::string to_json_text() const;
    nlohmann::ordered_json to_ordered() const;
};

struct DiagnosticSession {
    std::string session_id;
    std::uint64_t generation = 0;
    std::shared_ptr<std::atomic<bool>> ready;
};

// What the runtime needs of the application around it.
struct Host {
    std::function<std::expected<std::filesystem::path, std::error_code>()> current_exe;
    std::function<std::expected<std::filesystem::path, std::string>()> data_dir;
    std::function<std::expected<std::filesystem::path, std::string>()> cache_dir;  // holds the preview frames
    std::string asset_scheme = "app";
    std::function<void(int)> exit_app;  // asks the application to exit with a code
    std::function<std::expected<void, std::string>()> register_host;
};

// A thread pool whose handlers left queued once it has stopped can go before the pool does.
class BlockingPool : public boost::asio::thread_pool {
public:
    using boost::asio::thread_pool::thread_pool;
    // After stop and join: destroys every handler still queued, and keeps the pool's services
    // (its strands') for what holds them elsewhere.
    void destroy_queued_handlers() { shutdown(); }
};

struct FerruleState {
    explicit FerruleState(Host host, unsigned threads = 2);
    ~FerruleState();
    FerruleState(const FerruleState&) = delete;

    AgentState agent;
    AsyncLock runtime_lock;
    Runtime runtime;  // only the holder of runtime_lock touches it
    std::mutex info_mutex;
    RuntimeInfo info;
    std::mutex diagnostics_mutex;
    std::optional<DiagnosticSession> diagnostics;
    std::atomic<std::uint64_t> generation{0};
    std::atomic<bool> exiting{false};
    std::atomic<bool> exit_ready{false};
    std::atomic<bool> recovery_started{false};

    Host host;
    // Short file work (the files command, preview conversion, bridge look-ups). Before `io`, so
    // that it outlives what `io` still holds at the end: a completion left queued there can hold
    // a strand of the pool (work awaited on a strand of its own).
    BlockingPool blocking{2};
    boost::asio::io_context io;
    // Long waits on the maker's service, each on a thread of its own.
    WaitPool waits;

    boost::asio::any_io_executor executor() { return io.get_executor(); }
    CancelToken token() { return CancelToken{&generation, generation.load()}; }
    std::expected<Paths, SkillError> paths() const;

    // Automation belongs to one application instance: the first to claim it holds a lock on
    // its data folder for the rest of its run; any other is refused rather than racing it on
    // the checkpoint and the daemon.
    std::expected<void, SkillError> claim_instance();

    void publish(Runtime& rt);
    RuntimeInfo snapshot(const Paths& paths);
    void invalidate_diagnostics();
    void stop();

private:
    std::mutex instance_mutex_;
    common::fs::FileLock instance_lock_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
};

// Only the application's own pages, in the workspace webview or a tab's content webview.
std::expected<void, SkillError> authorize(std::string_view label, std::string_view url, std::string_view asset_scheme);

boost::asio::awaitable<std::expected<std::string, SkillError>> ferrule_info(FerruleState& state);

}  // namespace desktop::automation
