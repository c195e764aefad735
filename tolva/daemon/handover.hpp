#pragma once
// The daemon's side of a self-update: the periodic update check, the start of a replacement
// daemon from the new executable, and the hand-over of the endpoints to it (or the way back to
// the previous executable when the replacement does not come up).
//
// The release manifest, the installing and the update record belong to the self-update of the
// command line, which registers them here (`set_update_hooks`) before a daemon runs.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <condition_variable>

#include "tolva/daemon/abort.hpp"
#include "tolva/daemon/error.hpp"
#include "tolva/daemon/info.hpp"
#include "tolva/daemon/lockfile.hpp"
#include "tolva/daemon/options.hpp"
#include "tolva/daemon/start.hpp"

namespace tolva::daemon {

class DaemonState;

namespace handover {

// An installed, checked new executable with its update record and the held update lock.
class PendingUpdate {
public:
    virtual ~PendingUpdate() = default;
    virtual std::string target_version() const = 0;
    virtual std::filesystem::path executable() const = 0;
    virtual std::filesystem::path previous() const = 0;
    // Stamps the record's stage "handover" and saves it.
    virtual void set_stage_handover() = 0;
    // Records success, deletes the kept previous executable and releases the update lock.
    virtual void finish_succeeded(std::uint32_t pid, std::string version) = 0;
    // Moves the kept executable back over the new one.
    virtual std::expected<void, Error> restore_previous() = 0;
    // Records the failure with the recovery "restored" (daemon_serving as given) or, when the
    // previous executable could not be moved back, "restore_failed" with the manual move.
    virtual void finish_failed(const Error& error, bool restored, bool daemon_serving) = 0;
    // A resumed run of the previous version failed too.
    virtual void add_resume_failure(const Error& error) = 0;
    // A resumed run serves: a "restored" recovery now says so.
    virtual void mark_daemon_serving() = 0;
    virtual void release_lock() = 0;
};

// Prepared (no child) or Started (child set).
struct Transaction {
    std::unique_ptr<PendingUpdate> update;
    std::optional<DaemonChild> child;
    std::uint16_t port = 0;
    // Taken before the replacement starts: it collects the replacement whether the old daemon
    // exits or, after a failed hand-over, serves on.
    std::optional<ChildReaper> reaper;
};

struct TransactionSlot {
    std::mutex mutex;
    std::optional<Transaction> transaction;
};

// TOLVA_AUTO_UPDATE: off only for "off" (surrounding white space removed, any ASCII case);
// unset, not text, or anything else is on.
bool auto_update_env();

enum class UpdateMode : unsigned char { Install, HintOnly, TerminalOwned };

struct CheckInputs {
    std::filesystem::path cache_path;
    std::optional<std::filesystem::path> executable;
    std::size_t sessions = 0;  // registered agent sessions
    std::shared_ptr<TransactionSlot> slot;
    std::shared_ptr<std::atomic<bool>> stopping;
    UpdateMode mode = UpdateMode::HintOnly;
};

struct CheckOutcome {
    enum class Kind : unsigned char {
        UpToDate,
        HintOnly,
        BelongsToTerminal,
        CannotInstall,
        Postponed,
        FailedRecently,
        Installed
    } kind = Kind::UpToDate;
    std::string latest;
    std::optional<std::string> error;  // CannotInstall: the probe's error, chained
    std::size_t sessions = 0;
    std::uint64_t retry_after_epoch_secs = 0;
    // The update state found already records the skip of this version for this reason.
    bool skip_recorded = false;
};

// What the self-update provides. Every member runs on a blocking thread.
struct UpdateHooks {
    // The check time of the update cache: none when absent; an error when unreadable.
    std::function<std::expected<std::optional<std::uint64_t>, Error>(const std::filesystem::path&)> cache_checked_at;
    std::function<std::expected<CheckOutcome, Error>(const CheckInputs&)> check;
    // Saves a "skipped" update record (not_writable when `not_writable`, else host_managed).
    std::function<void(const std::string& latest, bool not_writable, const std::optional<std::string>& error,
                       const std::filesystem::path& executable)>
        record_skip;
};
void set_update_hooks(UpdateHooks hooks);

// Time limits and periods of the update path; tests shorten them.
struct HandoverTimings {
    Duration check_period = std::chrono::seconds(1800);
    Duration fresh_cache = std::chrono::seconds(1500);
    Duration replacement_wait = std::chrono::seconds(20);
    Duration poll = std::chrono::milliseconds(50);
    Duration probe_limit = std::chrono::milliseconds(500);
    Duration lock_back_wait = std::chrono::seconds(5);
};

struct UpdateTaskControl {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    // Fires when the task's thread has finished its last check (at once when none runs).
    AbortToken done = std::make_shared<AbortInner>();
};
// Starts the periodic update check on a thread of its own (nothing in server mode or without
// hooks). It ends by itself without a home or once a replacement was started (after notifying
// `handover_notify`); `stop_update_check_task` ends it otherwise. A check that is running when
// the daemon stops sees the stopping flag: its transfers end at once, and an install already
// past its download finishes (and is undone) before `done` fires.
std::shared_ptr<UpdateTaskControl> spawn_update_check_task(std::shared_ptr<DaemonState> state, AbortToken handover_notify,
                                                           std::shared_ptr<TransactionSlot> slot,
                                                           std::shared_ptr<std::atomic<bool>> stopping, std::uint16_t port);
void stop_update_check_task(UpdateTaskControl& control);

// Starts the replacement daemon for the slot's prepared transaction; true when it runs and
// the slot now holds the started transaction. On failure the previous executable is back and
// the failure recorded.
bool start_replacement_job(const std::optional<std::filesystem::path>& executable, const ForegroundOptions& options,
                           std::uint16_t port, TransactionSlot& slot);

struct ReplacementExpectation {
    std::string version;
    std::optional<std::uint16_t> port;
};
struct ReplacementProbe {
    enum class Kind : unsigned char { Ready, Different, NotYet } kind = Kind::NotYet;
    DaemonInfo info;          // Ready
    std::string description;  // Different
};
ReplacementProbe probe_replacement(std::optional<std::uint32_t> exclude_pid, const ReplacementExpectation& expect,
                                   Duration limit = std::chrono::milliseconds(500));
// Starts an ordinary daemon from `executable` and waits (20 s) until a daemon of `version`
// answers on the expected port: the options' port, 52800 when they name none, any port for 0.
// A daemon of another version or port does not count; it is named in the failure.
std::expected<DaemonInfo, Error> restart_daemon(const std::filesystem::path& executable, const StartOptions& options,
                                                const std::string& version, const HandoverTimings& timings = {});
// Empty, or ": " and the note's trimmed text (at most its first 4096 bytes); the note is deleted.
std::string read_replacement_failure(std::uint32_t pid);
void stop_replacement(DaemonChild& child);

// One complete run of `serve` on a fresh runtime. `handover` holds the started transaction when
// serve ended for a hand-over; a transaction left in any other state has been abandoned.
struct RunOutcome {
    std::expected<StopReason, Error> result = StopReason::Signal;
    std::optional<Transaction> handover;
};
RunOutcome run_in_runtime(const ForegroundOptions& options, PendingUpdate* resume);

// The predecessor's side once `serve` ended for a hand-over; `lock` is released first.
std::expected<void, Error> complete_handover(Transaction transaction, DaemonLock lock, ForegroundOptions options,
                                             const HandoverTimings& timings = {});
// A transaction `serve` left behind: the replacement (if any) is stopped, the previous
// executable restored and the record finished as failed.
void abandon_transaction(Transaction transaction);

}  // namespace handover
}  // namespace tolva::daemon
