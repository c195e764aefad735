#pragma once
// Self-update: the release manifest, the update record, and the replacement of the running
// executable with a checked new one, with rollback.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/semver/semver.hpp"
#include "tolva/cli/error.hpp"

namespace common::http {
class Client;
}

namespace tolva::cli::update {

// The platform key of this build in the manifest's asset map.
std::string_view platform_key();

struct ManifestAsset {
    std::string url;
    std::optional<std::string> sha256;
};

struct UpdateCandidate {
    std::string tag;
    std::string url;
    std::optional<std::string> sha256;
    std::optional<std::string> release_url;
    common::semver::Version current;
    common::semver::Version latest;
};

struct UpdateManifest {
    common::semver::Version version;
    std::string tag;
    std::optional<std::string> release_url;
    std::map<std::string, ManifestAsset> assets;

    static std::expected<UpdateManifest, LocalError> from_slice(std::string_view bytes);
    std::expected<std::optional<UpdateCandidate>, LocalError> update_candidate(std::string_view running,
                                                                              std::string_view platform) const;
};

// ---- the update record ("update-state.json") ----
enum class UpdateSource { Daemon, Command };
enum class UpdateStage { Download, Install, Handover, Restart };
enum class UpdateResult { InProgress, Succeeded, Failed, Skipped };
enum class SkipReason { HostManaged, NotWritable };
struct Recovery {
    enum class State { Unchanged, Restored, RestoreFailed } state = State::Unchanged;
    bool daemon_serving = false;  // Restored
    std::string action;           // RestoreFailed
};

struct UpdateRecord {
    UpdateSource source = UpdateSource::Command;
    std::string from_version;
    std::string target_version;
    std::filesystem::path executable;
    std::optional<UpdateStage> stage;
    UpdateResult result = UpdateResult::InProgress;
    std::uint64_t started_at_epoch_secs = 0;
    std::uint64_t updated_at_epoch_secs = 0;
    std::optional<std::string> error;
    std::optional<SkipReason> skip_reason;
    std::optional<Recovery> recovery;
    std::optional<std::filesystem::path> previous_executable;
    std::optional<std::uint64_t> retry_after_epoch_secs;
    std::optional<std::uint32_t> daemon_pid;
    std::optional<std::string> daemon_version;

    static UpdateRecord make(UpdateSource source, std::string from, std::string target, std::filesystem::path executable);
    std::string to_json() const;
    // Saves beside the other home files; a failed write is logged, never fatal.
    void save(const std::filesystem::path& path) const;
    void finish_with_error(const std::filesystem::path& path, const LocalError& error, Recovery recovery);
    void finish_succeeded(const std::filesystem::path& path, std::optional<std::uint32_t> daemon_pid = std::nullopt,
                          std::optional<std::string> daemon_version = std::nullopt);
};

// Reads "update-state.json" strictly: none when the file does not exist; an error ("read {}",
// "parse {}") when it cannot be read or is not exactly one record.
std::expected<std::optional<UpdateRecord>, LocalError> read_record(const std::filesystem::path& path);
// The record, or none when the file is missing or damaged (a damaged file is logged).
std::optional<UpdateRecord> load_record(const std::filesystem::path& path);

// ---- files beside the executable ----

std::expected<std::filesystem::path, LocalError> hidden_sibling_path(const std::filesystem::path& path,
                                                                     std::string_view suffix);
std::expected<void, LocalError> probe_install_dir(const std::filesystem::path& executable);

class UpdateLock {
public:
    UpdateLock() = default;
    explicit UpdateLock(int fd) : fd_(fd) {}
    UpdateLock(UpdateLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UpdateLock& operator=(UpdateLock&& o) noexcept;
    UpdateLock(const UpdateLock&) = delete;
    UpdateLock& operator=(const UpdateLock&) = delete;
    ~UpdateLock() { release(); }
    void release();

private:
    int fd_ = -1;
};
std::expected<UpdateLock, LocalError> acquire_update_lock(const std::filesystem::path& executable);

struct InstalledUpdate {
    std::filesystem::path executable;
    std::filesystem::path previous;
    UpdateLock lock;
    // Deletes the kept previous executable and releases the lock.
    void discard_previous();
};

std::string manual_move_hint(const InstalledUpdate& update);
// Moves the kept executable back; Unchanged on success, RestoreFailed with the manual step. The
// update lock stays held: the caller releases it once the outcome is recorded.
Recovery restore_previous_executable(InstalledUpdate& update);

struct SizeLimits {
    std::size_t manifest = std::size_t(1) << 20;
    std::size_t archive = std::size_t(256) << 20;
    std::size_t entry = std::size_t(512) << 20;
    // What a tar.gz may inflate to in all, the entries skipped on the way included: beyond it
    // the archive is refused as damaged (a small archive of zeros would otherwise keep an
    // update busy for hours).
    std::size_t inflated = std::size_t(512) << 20;
};

std::expected<void, LocalError> verify_sha256(std::string_view bytes, std::string_view expected);
// `stop`, when given, is polled between blocks; true ends the extraction with an error.
std::expected<std::string, LocalError> extract_tolva_binary(std::string_view archive, bool zip,
                                                            std::size_t entry_limit = SizeLimits{}.entry,
                                                            const std::function<bool()>& stop = {});

struct InstallOptions {
    std::chrono::milliseconds self_check_limit{30000};
    std::function<bool()> stop;  // true: stop before anything is written beside the executable
    // Polled during the download; true ends it as a stop.
    std::function<bool()> cancel;
    std::filesystem::path record_path;
};
std::expected<InstalledUpdate, LocalError> install_update(const UpdateCandidate& candidate,
                                                          const std::filesystem::path& executable,
                                                          const common::http::Client& client, UpdateRecord& record,
                                                          UpdateLock lock, const InstallOptions& options);

// The HTTPS client of the update path: verified TLS only, at most 5 redirects, all to HTTPS,
// connect and low-speed limits. A test-only CA file comes from TOLVA_UPDATE_TEST_CA_FILE.
common::http::Client make_update_client(std::chrono::milliseconds timeout);
// One GET of an https URL, the body read whole up to `limit` bytes; `cancelled`, when given, is
// polled during the transfer and ends it.
std::expected<std::string, LocalError> download(const common::http::Client& client, const std::string& url,
                                                std::size_t limit, const std::function<bool()>& cancelled = {});
std::string manifest_url();

// The running executable, read once before anything renames it.
std::expected<std::filesystem::path, LocalError> current_executable();

// Downloads and parses the release manifest (TOLVA_UPDATE_MANIFEST_URL or the release location).
std::expected<UpdateManifest, LocalError> fetch_manifest(const common::http::Client& client,
                                                         const std::function<bool()>& cancelled = {});
// The time limit of the daemon's manifest request; its download has the command's 60 s.
inline constexpr std::chrono::seconds background_manifest_timeout{10};
// The self-check's time limit: 30 s, or TOLVA_UPDATE_SELF_CHECK_MS (a positive whole number of
// milliseconds; anything else is refused).
std::expected<std::chrono::milliseconds, LocalError> self_check_limit();

// ---- the update cache ("update-check.json") and the start-up hint ----
struct UpdateCheckCache {
    std::uint64_t checked_at_epoch_secs = 0;
    std::string latest_version;
    std::optional<bool> auto_update;
};
// One cache text, strictly: a repeated key, a wrong type or trailing text is "parse {path}".
std::expected<UpdateCheckCache, LocalError> parse_update_cache(std::string_view text, const std::filesystem::path& path);
// None when the file does not exist.
std::expected<std::optional<UpdateCheckCache>, LocalError> read_update_cache(const std::filesystem::path& path);
std::expected<void, LocalError> write_update_cache(const std::filesystem::path& path, const UpdateCheckCache& cache);
// The hint line for a home, or none.
std::optional<std::string> update_hint_text(const std::filesystem::path& home, std::uint64_t now, bool clock_before_epoch);
// Prints the hint, if any, on standard error; never fails.
void print_update_hint_from_cache(bool json, bool quiet, std::string_view subcommand);

// A "restored" recovery now says that a daemon serves; saved.
void mark_daemon_serving(UpdateRecord& record, const std::filesystem::path& path);
// Gives the daemon its update check and hand-over record keeping.
void install_daemon_hooks();

struct UpdateArgs {
    bool check = false;
    bool yes = false;
    bool restart_daemon = true;
};
std::expected<void, CliError> dispatch(const UpdateArgs& args, bool json);

}  // namespace tolva::cli::update
