// The update cache, the start-up hint that reads it, and the daemon's periodic check that
// writes it and installs a newer release for the hand-over.

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/fs/fs.hpp"
#include "common/http/http.hpp"
#include "tolva/cli/home.hpp"
#include "tolva/cli/logging.hpp"
#include "tolva/cli/root.hpp"
#include "tolva/cli/update/update.hpp"
#include "tolva/daemon/handover.hpp"

namespace tolva::cli::update {

namespace fs = std::filesystem;
using ipc_client::local_error;

namespace {

std::uint64_t now_secs() {
    auto t = std::time(nullptr);
    return t > 0 ? static_cast<std::uint64_t>(t) : 0;
}

std::string strip_v(std::string_view s) {
    while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
    return std::string(s);
}

daemon::Error to_daemon(const LocalError& e) {
    daemon::Error out(e.message);
    out.causes = e.causes;
    out.os_error = e.os_error;
    return out;
}

LocalError to_local(const daemon::Error& e) { return LocalError{e.message, e.causes, e.os_error}; }

}  // namespace

// ---------------------------------------------------------------- the cache

std::expected<std::optional<UpdateCheckCache>, LocalError> read_update_cache(const fs::path& path) {
    auto text = common::fs::read_file(path);
    if (!text) {
        if (text.error().code == std::errc::no_such_file_or_directory) return std::optional<UpdateCheckCache>{};
        return std::unexpected(local_error("read " + path.string(), {text.error().message}));
    }
    auto cache = parse_update_cache(*text, path);
    if (!cache) return std::unexpected(cache.error());
    return std::optional<UpdateCheckCache>(std::move(*cache));
}

std::expected<void, LocalError> write_update_cache(const fs::path& path, const UpdateCheckCache& cache) {
    nlohmann::ordered_json o;
    o["checked_at_epoch_secs"] = cache.checked_at_epoch_secs;
    o["latest_version"] = cache.latest_version;
    if (cache.auto_update) o["auto_update"] = *cache.auto_update;
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (auto w = common::fs::atomic_write(path, o.dump(2)); !w)
        return std::unexpected(local_error("write " + path.string(), {w.error().message}));
    return {};
}

// ---------------------------------------------------------------- the start-up hint

std::optional<std::string> update_hint_text(const fs::path& home, std::uint64_t now, bool clock_before_epoch) {
    auto cache = read_update_cache(home / "update-check.json");
    if (!cache) {
        logging::log("tolva::update", logging::Level::Debug, "update cache read failed: " + cache.error().chain());
        return std::nullopt;
    }
    if (!*cache) return std::nullopt;
    const auto& c = **cache;
    std::uint64_t age = now > c.checked_at_epoch_secs ? now - c.checked_at_epoch_secs : 0;
    if (!clock_before_epoch && age > 1800) return std::nullopt;
    // Nothing is said unless the cached version is newer, so the state file is read only then.
    auto current = common::semver::parse(protocol::TOLVA_VERSION);
    auto latest = common::semver::parse(strip_v(c.latest_version));
    if (!current || !latest || !(*latest > *current)) return std::nullopt;
    const std::string latest_text = latest->to_string();
    const bool automatic = c.auto_update.value_or(daemon::handover::auto_update_env());
    std::string tail = automatic ? "The daemon will upgrade tolva automatically." : "Run `tolva update`.";
    if (auto state = load_record(home / "update-state.json");
        state && state->result == UpdateResult::Skipped && state->skip_reason && state->target_version == latest_text) {
        if (*state->skip_reason == SkipReason::NotWritable)
            tail = fmt::format("tolva cannot write next to {0}; update {0} with the installer or package manager that put it there.",
                               state->executable.string());
        else
            tail = "Run `tolva update`, then restart the daemon in its terminal or supervisor.";
    }
    return fmt::format("A new tolva version is available: {} -> {}. {}", current->to_string(), latest_text, tail);
}

void print_update_hint_from_cache(bool json, bool quiet, std::string_view subcommand) {
    if (json || quiet || subcommand == "update" || subcommand == "daemon") return;
    auto home = tolva_home();
    if (!home) return;
    auto t = std::time(nullptr);
    auto line = update_hint_text(*home, t > 0 ? static_cast<std::uint64_t>(t) : 0, t < 0);
    if (line) std::fprintf(stderr, "%s\n", line->c_str());
}

// ---------------------------------------------------------------- the daemon's check

namespace {

// The daemon's installed update, waiting for its hand-over.
class DaemonPendingUpdate final : public daemon::handover::PendingUpdate {
public:
    DaemonPendingUpdate(UpdateRecord record, fs::path record_path, InstalledUpdate installed)
        : record_(std::move(record)), record_path_(std::move(record_path)), installed_(std::move(installed)) {}

    std::string target_version() const override { return record_.target_version; }
    fs::path executable() const override { return installed_.executable; }
    fs::path previous() const override { return installed_.previous; }
    void set_stage_handover() override {
        record_.stage = UpdateStage::Handover;
        record_.updated_at_epoch_secs = now_secs();
        record_.save(record_path_);
    }
    void finish_succeeded(std::uint32_t pid, std::string version) override {
        record_.finish_succeeded(record_path_, pid, std::move(version));
        installed_.discard_previous();
    }
    std::expected<void, daemon::Error> restore_previous() override {
        if (::rename(installed_.previous.c_str(), installed_.executable.c_str()) != 0)
            return std::unexpected(daemon::os_err(fmt::format("move {} to {}", installed_.previous.string(),
                                                              installed_.executable.string()),
                                                  errno));
        (void)common::fs::fsync_dir(installed_.executable.parent_path());
        return {};
    }
    void finish_failed(const daemon::Error& error, bool restored, bool daemon_serving) override {
        Recovery r = restored ? Recovery{Recovery::State::Restored, daemon_serving, {}}
                              : Recovery{Recovery::State::RestoreFailed, false, manual_move_hint(installed_)};
        record_.finish_with_error(record_path_, to_local(error), std::move(r));
    }
    void add_resume_failure(const daemon::Error& error) override {
        record_.error = record_.error.value_or("") + "; the previous version could not serve again: " + error.chain();
        if (record_.recovery && record_.recovery->state == Recovery::State::Restored) record_.recovery->daemon_serving = false;
        record_.updated_at_epoch_secs = now_secs();
        record_.save(record_path_);
    }
    void mark_daemon_serving() override { update::mark_daemon_serving(record_, record_path_); }
    void release_lock() override { installed_.lock.release(); }

private:
    UpdateRecord record_;
    fs::path record_path_;
    InstalledUpdate installed_;
};

std::expected<daemon::handover::CheckOutcome, daemon::Error> daemon_check(const daemon::handover::CheckInputs& in) {
    using daemon::handover::CheckOutcome;
    using daemon::handover::UpdateMode;
    auto fail = [](LocalError e) { return std::unexpected(to_daemon(e)); };
    bool install = in.mode == UpdateMode::Install;
    std::optional<LocalError> probe_error;
    if (install && in.executable) {
        if (auto p = probe_install_dir(*in.executable); !p) {
            probe_error = p.error();
            install = false;
        }
    }
    auto stopping = in.stopping;
    auto stopped = [stopping] { return stopping && stopping->load(); };
    auto manifest = fetch_manifest(make_update_client(background_manifest_timeout), stopped);
    if (!manifest) return fail(manifest.error());
    auto candidate = manifest->update_candidate(protocol::TOLVA_VERSION, platform_key());
    if (!candidate) return fail(candidate.error());
    UpdateCheckCache cache{now_secs(), manifest->version.to_string(), install};
    if (auto w = write_update_cache(in.cache_path, cache); !w) return fail(w.error());
    CheckOutcome out;
    if (!*candidate) return out;
    const UpdateCandidate& c = **candidate;
    out.latest = c.latest.to_string();
    auto home = tolva_home();
    fs::path record_path = home ? *home / "update-state.json" : fs::path();
    auto found = record_path.empty() ? std::nullopt : load_record(record_path);
    auto skip_recorded = [&](SkipReason why) {
        return found && found->result == UpdateResult::Skipped && found->skip_reason == why && found->target_version == out.latest;
    };
    if (in.mode == UpdateMode::HintOnly) {
        out.kind = CheckOutcome::Kind::HintOnly;
        return out;
    }
    if (in.mode == UpdateMode::TerminalOwned) {
        out.kind = CheckOutcome::Kind::BelongsToTerminal;
        out.skip_recorded = skip_recorded(SkipReason::HostManaged);
        return out;
    }
    if (probe_error) {
        out.kind = CheckOutcome::Kind::CannotInstall;
        out.error = probe_error->chain();
        out.skip_recorded = skip_recorded(SkipReason::NotWritable);
        return out;
    }
    if (in.sessions > 0) {
        out.kind = CheckOutcome::Kind::Postponed;
        out.sessions = in.sessions;
        return out;
    }
    if (found && found->retry_after_epoch_secs && found->result == UpdateResult::Failed && found->target_version == out.latest &&
        now_secs() < *found->retry_after_epoch_secs) {
        out.kind = CheckOutcome::Kind::FailedRecently;
        out.retry_after_epoch_secs = *found->retry_after_epoch_secs;
        return out;
    }
    if (!in.executable) return fail(local_error("current executable unknown"));
    auto limit = self_check_limit();
    if (!limit) return fail(limit.error());
    auto lock = acquire_update_lock(*in.executable);
    if (!lock) return fail(lock.error());
    UpdateRecord record = UpdateRecord::make(UpdateSource::Daemon, c.current.to_string(), out.latest, *in.executable);
    record.save(record_path);
    InstallOptions options;
    options.record_path = record_path;
    options.self_check_limit = *limit;
    options.stop = stopped;
    options.cancel = stopped;
    auto installed = install_update(c, *in.executable, make_update_client(std::chrono::seconds(60)), record,
                                    std::move(*lock), options);
    if (!installed) return fail(installed.error());
    daemon::handover::Transaction t;
    t.update = std::make_unique<DaemonPendingUpdate>(std::move(record), record_path, std::move(*installed));
    {
        // A daemon that began to stop meanwhile hands nothing over: the update is undone here,
        // whether or not the daemon still looks into the slot.
        std::unique_lock guard(in.slot->mutex);
        if (!stopping || !stopping->load()) {
            in.slot->transaction = std::move(t);
            out.kind = CheckOutcome::Kind::Installed;
            return out;
        }
    }
    daemon::handover::abandon_transaction(std::move(t));
    return fail(local_error("handover abandoned: the daemon stopped before handing over"));
}

void record_skip(const std::string& latest, bool not_writable, const std::optional<std::string>& error, const fs::path& exe) {
    auto home = tolva_home();
    if (!home) return;
    UpdateRecord r = UpdateRecord::make(UpdateSource::Daemon, std::string(protocol::TOLVA_VERSION), latest, exe);
    r.stage.reset();
    r.result = UpdateResult::Skipped;
    r.skip_reason = not_writable ? SkipReason::NotWritable : SkipReason::HostManaged;
    if (not_writable) r.error = error;
    r.save(*home / "update-state.json");
}

}  // namespace

void mark_daemon_serving(UpdateRecord& record, const fs::path& path) {
    if (!record.recovery || record.recovery->state != Recovery::State::Restored) return;
    record.recovery->daemon_serving = true;
    record.updated_at_epoch_secs = now_secs();
    record.save(path);
}

void install_daemon_hooks() {
    daemon::handover::UpdateHooks h;
    h.cache_checked_at = [](const fs::path& path) -> std::expected<std::optional<std::uint64_t>, daemon::Error> {
        auto c = read_update_cache(path);
        if (!c) return std::unexpected(to_daemon(c.error()));
        if (!*c) return std::optional<std::uint64_t>{};
        return std::optional<std::uint64_t>((*c)->checked_at_epoch_secs);
    };
    h.check = daemon_check;
    h.record_skip = record_skip;
    daemon::handover::set_update_hooks(std::move(h));
}

}  // namespace tolva::cli::update
