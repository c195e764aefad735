#include "desktop/automation/state.hpp"

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "common/heap/heap.hpp"
#include "common/url/url.hpp"

namespace desktop::automation {

namespace asio = boost::asio;

nlohmann::ordered_json session_json(const Session& s) {
    nlohmann::ordered_json j;
    j["request_id"] = s.request_id;
    j["browser_id"] = s.browser_id;
    j["name"] = s.name;
    j["id"] = s.id ? nlohmann::ordered_json(*s.id) : nlohmann::ordered_json(nullptr);
    j["active"] = s.active;
    j["resume_pending"] = s.resume_pending;
    j["output_directory"] = s.output_directory ? nlohmann::ordered_json(*s.output_directory) : nlohmann::ordered_json(nullptr);
    if (s.agent_owner) j["agent_owner"] = {{"task_id", s.agent_owner->task_id}, {"run_id", s.agent_owner->run_id}};
    return j;
}

Recovery Recovery::make(std::string account, std::string origin, std::string profile) {
    return Recovery{std::move(account), std::move(origin), std::move(profile), {}, std::nullopt};
}

bool Recovery::matches(std::string_view account, std::string_view origin, const std::optional<std::string>& profile) const {
    return account_id == account && api_origin == origin && (!profile || *profile == profile_id);
}

void TaskHandle::abort() {
    if (aborted) aborted->store(true);
    if (timer) {
        auto t = timer;
        asio::post(t->get_executor(), [t] { t->cancel(); });
    }
}

Connection& Connection::operator=(Connection&& o) noexcept {
    if (this != &o) {
        if (ready) ready->store(false);
        keepalive.abort();
        profile_id = std::move(o.profile_id);
        browser_id = std::move(o.browser_id);
        account_id = std::move(o.account_id);
        api_origin = std::move(o.api_origin);
        lease = std::move(o.lease);
        client = std::move(o.client);
        ready = std::move(o.ready);
        keepalive = std::move(o.keepalive);
    }
    return *this;
}

Connection::~Connection() {
    if (ready) ready->store(false);
    keepalive.abort();
}

std::expected<bool, SkillError> Runtime::reap_daemon() {
    if (!daemon) return false;
    auto r = daemon->child.try_wait();
    if (!r) return std::unexpected(SkillError::io("wait_failed", "Cannot inspect Ferrule daemon", r.error()));
    if (!*r) return false;
    daemon.reset();
    if (!recovery) {
        sessions.clear();
        selected.reset();
    }
    connection.reset();
    return true;
}

namespace {
template <class T>
nlohmann::ordered_json opt(const std::optional<T>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}
}  // namespace

nlohmann::ordered_json RuntimeInfo::to_ordered() const {
    nlohmann::ordered_json j;
    j["expected_version"] = std::string(kRequiredVersion);
    j["version"] = opt(version);
    j["binary_path"] = binary_path;
    j["binary_exists"] = binary_exists;
    j["home"] = home;
    j["port"] = port;
    j["running"] = running;
    j["busy"] = active_operation.has_value();
    j["active_operation"] = opt(active_operation);
    j["browser_id"] = opt(browser_id);
    j["session_id"] = opt(session_id);
    j["selected_request_id"] = opt(selected_request_id);
    j["pending_cleanup"] = pending_cleanup;
    auto list = nlohmann::ordered_json::array();
    for (const auto& s : sessions) {
        nlohmann::ordered_json e;
        for (auto key : {"request_id", "session_id", "browser_id", "name", "pending_cleanup"}) e[key] = s.at(key);
        list.push_back(std::move(e));
    }
    j["sessions"] = std::move(list);
    j["recovery_error"] = opt(recovery_error);
    return j;
}

std::string RuntimeInfo::to_json_text() const { return to_ordered().dump(); }

FerruleState::FerruleState(Host h, unsigned threads) : host(std::move(h)) {
    // Remote calls move outputs of up to 16 MiB through buffers of that size.
    common::heap::return_large_buffers();
    work_.emplace(io.get_executor());
    for (unsigned i = 0; i < threads; ++i)
        threads_.emplace_back([this] {
            runs_until_runtime_stops();
            io.run();
        });
}

FerruleState::~FerruleState() {
    stop();
    // The connection's keep-alive timer and bridge socket belong to `io`, which is destroyed
    // before `runtime` as a member: they must go while it still exists (stopped, so nothing runs).
    runtime.connection.reset();
    // Work left queued on the pool can hold what belongs to `io` (the coroutine awaiting it, a
    // strand of `io`): it goes now, while `io` is there. What `io` holds goes with `io`, before
    // the pool.
    blocking.destroy_queued_handlers();
}

void FerruleState::stop() {
    work_.reset();
    io.stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
    blocking.stop();
    blocking.join();
    waits.join();
}

std::expected<Paths, SkillError> FerruleState::paths() const {
    std::expected<std::filesystem::path, std::error_code> exe =
        host.current_exe ? host.current_exe() : std::unexpected(std::make_error_code(std::errc::not_supported));
    std::expected<std::filesystem::path, std::string> data =
        host.data_dir ? host.data_dir() : std::unexpected(std::string("The application data directory is unavailable."));
    return Paths::from(std::move(exe), std::move(data));
}

std::expected<void, SkillError> FerruleState::claim_instance() {
    std::lock_guard lock(instance_mutex_);
    if (instance_lock_.held()) return {};
    auto refused = [](const std::string& why) {
        return std::unexpected(SkillError::make(
            "instance_unavailable",
            "Browser control is unavailable because another Quillary instance may be using it (" + why + ")."));
    };
    auto data = host.data_dir ? host.data_dir() : std::unexpected(std::string("no data folder"));
    if (!data) return refused(data.error());
    std::error_code ec;
    std::filesystem::create_directories(*data, ec);
    auto taken = common::fs::FileLock::try_acquire(*data / "ferrule-instance.lock");
    if (!taken) return refused(taken.error().message);
    if (!taken->held()) return refused("the automation lock is held");
    instance_lock_ = std::move(*taken);
    // Only this instance can have made per-call output folders; any still there are from a run
    // that crashed, and would otherwise stay for good.
    if (auto p = paths()) agent::remove_orphaned_outputs(p->home);
    return {};
}

void FerruleState::publish(Runtime& rt) {
    auto reaped = rt.reap_daemon();
    bool running = reaped.has_value() && rt.daemon.has_value();
    std::lock_guard info_lock(info_mutex);
    agent.reconcile_sessions(info.sessions, rt.sessions);
    info.running = running;
    info.recovery_error = rt.recovery_error;
    info.port = rt.daemon ? rt.daemon->port : kDefaultPort;
    const Session* found = nullptr;
    if (rt.selected) {
        for (const auto& s : rt.sessions)
            if (s.request_id == *rt.selected) {
                found = &s;
                break;
            }
    }
    info.browser_id = found ? std::optional(found->browser_id)
                            : rt.connection ? std::optional(rt.connection->browser_id) : std::nullopt;
    info.session_id = found ? found->id : std::nullopt;
    info.selected_request_id = rt.selected;
    info.pending_cleanup = found && (!found->active || !running);
    info.sessions = nlohmann::json::array();
    for (const auto& s : rt.sessions) {
        info.sessions.push_back({{"request_id", s.request_id},
                                 {"session_id", s.id ? nlohmann::json(*s.id) : nlohmann::json(nullptr)},
                                 {"browser_id", s.browser_id},
                                 {"name", s.name},
                                 {"pending_cleanup", !s.active || !running}});
    }
    std::lock_guard diag_lock(diagnostics_mutex);
    if (found && found->active && running) {
        if (!found->id) {
            if (diagnostics) ++generation;
            diagnostics.reset();
        } else {
            if (!(diagnostics && diagnostics->session_id == *found->id)) ++generation;
            diagnostics = DiagnosticSession{*found->id, generation.load(),
                                            rt.connection ? rt.connection->ready : nullptr};
        }
    } else {
        if (diagnostics) ++generation;
        diagnostics.reset();
    }
}

RuntimeInfo FerruleState::snapshot(const Paths& paths) {
    RuntimeInfo copy;
    {
        std::lock_guard lock(info_mutex);
        copy = info;
    }
    copy.binary_path = utf8_lossy(paths.executable.string());
    struct stat st {};
    copy.binary_exists = ::stat(paths.executable.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    copy.home = utf8_lossy(paths.home.string());
    if (copy.port == 0) copy.port = kDefaultPort;
    return copy;
}

void FerruleState::invalidate_diagnostics() {
    std::lock_guard lock(diagnostics_mutex);
    ++generation;
    diagnostics.reset();
}

std::expected<void, SkillError> authorize(std::string_view label, std::string_view url, std::string_view asset_scheme) {
    auto untrusted = [] {
        return std::unexpected(SkillError::make("untrusted_caller", "Browser control is available only from the local Quillary app."));
    };
    bool label_ok = label == "app";
    if (!label_ok && label.size() > 3 && label.starts_with("ext")) {
        label_ok = true;
        for (char c : label.substr(3)) label_ok = label_ok && c >= '0' && c <= '9';
    }
    if (!label_ok) return untrusted();
    auto parsed = common::url::parse(url);
    if (!parsed) return untrusted();
    if (!parsed->username.empty() || !parsed->password.empty() || parsed->port) return untrusted();
    bool own = (parsed->scheme == asset_scheme && parsed->host == "localhost") ||
               ((parsed->scheme == "http" || parsed->scheme == "https") &&
                parsed->host == std::string(asset_scheme) + ".localhost");
    if (!own) return untrusted();
    return {};
}

asio::awaitable<std::expected<std::string, SkillError>> ferrule_info(FerruleState& state) {
    auto paths = state.paths();
    if (!paths) co_return std::unexpected(paths.error());
    if (auto guard = state.runtime_lock.try_lock()) state.publish(state.runtime);
    auto snap = state.snapshot(*paths);
    if (snap.binary_exists) {
        auto version = co_await tolva_version(*paths);
        if (!version) co_return std::unexpected(version.error());
        snap.version = *version;
    } else {
        snap.version.reset();
    }
    {
        std::lock_guard lock(state.info_mutex);
        state.info.version = snap.version;
    }
    co_return snap.to_json_text();
}

}  // namespace desktop::automation
