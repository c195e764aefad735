/*
 * Replaces the installed tolva executable with a newer release. A manifest names the latest
 * version and the archive for each platform; a newer archive is downloaded over https, checked
 * against its SHA-256, unpacked in memory, written beside the executable, run once as a test and
 * then renamed into place, with the previous file kept under a hidden name until the outcome is
 * known. dispatch drives this for the command, while install_update does the work from download to
 * rename, taking the update lock and handing it back inside InstalledUpdate. An UpdateRecord is
 * saved as the attempt moves on, so the state file shows how far it came. After an install, the
 * caller restores or drops the previous file and records the outcome before it lets go of the
 * lock.
 */
#include "tolva/cli/update/update.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/crypto/digest.hpp"
#include "common/fs/fs.hpp"
#include "common/http/http.hpp"
#include "common/json/codec.hpp"
#include "common/json/reader.hpp"
#include "common/text/utf8.hpp"
#include "tolva/cli/commands/actions.hpp"
#include "tolva/cli/home.hpp"
#include "tolva/cli/logging.hpp"
#include "tolva/cli/root.hpp"
#include "tolva/daemon/handover.hpp"
#include "tolva/daemon/probe.hpp"
#include "tolva/daemon/start.hpp"
#include "tolva/daemon/tasks.hpp"

// Read by self_check, which passes a filtered copy of it to the candidate executable.
extern char** environ;


// The update record's file form, declared once for reading and writing.
namespace u = tolva::cli::update;

// These texts, and those of the enums below, are what a saved record holds, so changing one
// changes the file format and not just a label.
template <>
struct common::json::Enum<u::UpdateSource> {
    static constexpr std::string_view name = "UpdateSource";
    static constexpr std::array values{std::pair{u::UpdateSource::Daemon, std::string_view{"daemon"}},
                                       std::pair{u::UpdateSource::Command, std::string_view{"command"}}};
};
template <>
struct common::json::Enum<u::UpdateStage> {
    static constexpr std::string_view name = "UpdateStage";
    static constexpr std::array values{std::pair{u::UpdateStage::Download, std::string_view{"download"}},
                                       std::pair{u::UpdateStage::Install, std::string_view{"install"}},
                                       std::pair{u::UpdateStage::Handover, std::string_view{"handover"}},
                                       std::pair{u::UpdateStage::Restart, std::string_view{"restart"}}};
};
template <>
struct common::json::Enum<u::UpdateResult> {
    static constexpr std::string_view name = "UpdateResult";
    static constexpr std::array values{std::pair{u::UpdateResult::InProgress, std::string_view{"in_progress"}},
                                       std::pair{u::UpdateResult::Succeeded, std::string_view{"succeeded"}},
                                       std::pair{u::UpdateResult::Failed, std::string_view{"failed"}},
                                       std::pair{u::UpdateResult::Skipped, std::string_view{"skipped"}}};
};
template <>
struct common::json::Enum<u::SkipReason> {
    static constexpr std::string_view name = "SkipReason";
    static constexpr std::array values{std::pair{u::SkipReason::HostManaged, std::string_view{"host_managed"}},
                                       std::pair{u::SkipReason::NotWritable, std::string_view{"not_writable"}}};
};

// Paths travel as their text.
template <>
struct common::json::Codec<std::filesystem::path> {
    template <class Src>
    static std::expected<void, Error> read(Src& src, std::filesystem::path& out) {
        std::string text;
        if (auto r = read_into(src, text); !r) return r;
        out = std::move(text);
        return {};
    }
    template <class Sink>
    static void write(Sink& sink, const std::filesystem::path& p) {
        // The path's bytes go out as they are. UpdateRecord::save checks beforehand that they are
        // valid UTF-8, since JSON text cannot carry others.
        sink.string(p.string());
    }
};

namespace tolva::cli::update {
namespace {
// A recovery as written: the tag and both payload members, each at most once.
struct RecoveryForm {
    // Which of the two payload members has to be present depends on this tag. Both are therefore
    // optional at this level, and Codec<Recovery> below checks for the right one once the whole
    // object has been read.
    std::string state;
    std::optional<bool> daemon_serving;
    std::optional<std::string> action;
};
}  // namespace
}  // namespace tolva::cli::update

template <>
struct common::json::Record<u::RecoveryForm> {
    static constexpr std::string_view name = "Recovery";
    static constexpr bool objects_only = true;
    static constexpr auto fields = std::tuple{common::json::required("state", &u::RecoveryForm::state),
                                              common::json::optional("daemon_serving", &u::RecoveryForm::daemon_serving),
                                              common::json::optional("action", &u::RecoveryForm::action)};
};

// Tagged by "state"; a variant's own member must be there, other members are ignored.
template <>
struct common::json::Codec<u::Recovery> {
    // Reads the flat form first and only then looks at the tag, so the members may come in any
    // order. For example {"daemon_serving":true,"state":"restored"} is accepted, while
    // {"state":"restored"} alone is refused for the missing member.
    template <class Src>
    static std::expected<void, Error> read(Src& src, u::Recovery& out) {
        u::RecoveryForm form;
        if (auto r = read_into(src, form); !r) return r;
        static constexpr std::array<std::string_view, 3> states{"unchanged", "restored", "restore_failed"};
        if (form.state == "unchanged") {
            out = u::Recovery{};
        } else if (form.state == "restored") {
            if (!form.daemon_serving) return std::unexpected(src.error(msg::missing_field("daemon_serving")));
            out = u::Recovery{u::Recovery::State::Restored, *form.daemon_serving, {}};
        } else if (form.state == "restore_failed") {
            if (!form.action) return std::unexpected(src.error(msg::missing_field("action")));
            out = u::Recovery{u::Recovery::State::RestoreFailed, false, *form.action};
        } else {
            return std::unexpected(src.error(msg::unknown_variant(form.state, states)));
        }
        return {};
    }
    // Writes the payload member of the active state and no other, which is what read asks for, so
    // a written recovery can be read back.
    template <class Sink>
    static void write(Sink& sink, const u::Recovery& r) {
        sink.begin_object();
        sink.key("state");
        switch (r.state) {
            case u::Recovery::State::Unchanged: sink.string("unchanged"); break;
            case u::Recovery::State::Restored:
                sink.string("restored");
                sink.key("daemon_serving");
                sink.boolean(r.daemon_serving);
                break;
            case u::Recovery::State::RestoreFailed:
                sink.string("restore_failed");
                sink.key("action");
                sink.string(r.action);
                break;
        }
        sink.end_object();
    }
};

// The release manifest as published. Its known members, and the two members of an asset
// object, may each appear once; unknown members are ignored; a platform key given twice in
// "assets" keeps the later asset.
namespace tolva::cli::update {
namespace {
struct RawManifest {
    std::string version;
    std::map<std::string, ManifestAsset> assets;
    std::optional<std::string> tag;
    std::optional<std::string> release_url;
};
struct RichAsset {
    std::string url;
    std::optional<std::string> sha256;
};
}  // namespace
}  // namespace tolva::cli::update

template <>
struct common::json::Record<u::RawManifest> {
    static constexpr std::string_view name = "RawManifest";
    static constexpr bool objects_only = true;
    static constexpr auto fields = std::tuple{common::json::required("version", &u::RawManifest::version),
                                              common::json::required("assets", &u::RawManifest::assets),
                                              common::json::optional("tag", &u::RawManifest::tag),
                                              common::json::optional("release_url", &u::RawManifest::release_url)};
};

template <>
struct common::json::Record<u::RichAsset> {
    static constexpr std::string_view name = "RichAsset";
    static constexpr bool objects_only = true;
    static constexpr auto fields = std::tuple{common::json::required("url", &u::RichAsset::url),
                                              common::json::optional("sha256", &u::RichAsset::sha256)};
};

// Untagged: a URL text, or an object with "url" and an optional "sha256". Anything else, an
// object with a repeated member included, matches neither form.
template <>
struct common::json::Codec<u::ManifestAsset> {
    template <class Src>
    static std::expected<void, Error> read(Src& src, u::ManifestAsset& out) {
        auto k = src.peek();
        if (!k) return std::unexpected(std::move(k.error()));
        if (*k == Kind::String) {
            // The target may hold a checksum from an earlier value. A bare URL has none, so an old
            // one must not stay attached to the new address.
            out.sha256.reset();
            return src.read_string(out.url);
        }
        if (*k == Kind::Object) {
            // The object form is tried on a copy of the reader. If it fails, src still stands at
            // the start of the value and can skip it whole; if it succeeds, the copy, now past the
            // object, takes the place of src.
            Src look = src;
            u::RichAsset rich;
            if (read_into(look, rich)) {
                src = std::move(look);
                out.url = std::move(rich.url);
                out.sha256 = std::move(rich.sha256);
                return {};
            }
        }
        // Skipping comes first so that broken JSON inside the value is reported as such. Only a
        // well-formed value of the wrong shape gets the mismatch error.
        if (auto r = src.skip_value(); !r) return r;
        return std::unexpected(src.error(msg::untagged_mismatch("RawManifestAsset")));
    }
    // Writes the object form even for an asset that was read as a bare URL; the reader accepts
    // both.
    template <class Sink>
    static void write(Sink& sink, const u::ManifestAsset& a) {
        sink.begin_object();
        sink.key("url");
        sink.string(a.url);
        if (a.sha256) {
            sink.key("sha256");
            sink.string(*a.sha256);
        }
        sink.end_object();
    }
};

template <>
struct common::json::Record<u::UpdateRecord> {
    static constexpr std::string_view name = "UpdateRecord";
    static constexpr bool objects_only = true;
    // A file that lacks one of the required members does not parse, and load_record then treats it
    // as if there were no record. A new member should therefore be optional if existing state
    // files are to stay readable.
    static constexpr auto fields = std::tuple{
        common::json::required("source", &u::UpdateRecord::source),
        common::json::required("from_version", &u::UpdateRecord::from_version),
        common::json::required("target_version", &u::UpdateRecord::target_version),
        common::json::required("executable", &u::UpdateRecord::executable),
        common::json::optional("stage", &u::UpdateRecord::stage),
        common::json::required("result", &u::UpdateRecord::result),
        common::json::required("started_at_epoch_secs", &u::UpdateRecord::started_at_epoch_secs),
        common::json::required("updated_at_epoch_secs", &u::UpdateRecord::updated_at_epoch_secs),
        common::json::optional("error", &u::UpdateRecord::error),
        common::json::optional("skip_reason", &u::UpdateRecord::skip_reason),
        common::json::optional("recovery", &u::UpdateRecord::recovery),
        common::json::optional("previous_executable", &u::UpdateRecord::previous_executable),
        common::json::optional("retry_after_epoch_secs", &u::UpdateRecord::retry_after_epoch_secs),
        common::json::optional("daemon_pid", &u::UpdateRecord::daemon_pid),
        common::json::optional("daemon_version", &u::UpdateRecord::daemon_version)};
};

template <>
struct common::json::Record<u::UpdateCheckCache> {
    static constexpr std::string_view name = "UpdateCheckCache";
    static constexpr bool objects_only = true;
    static constexpr auto fields =
        std::tuple{common::json::required("checked_at_epoch_secs", &u::UpdateCheckCache::checked_at_epoch_secs),
                   common::json::required("latest_version", &u::UpdateCheckCache::latest_version),
                   common::json::optional("auto_update", &u::UpdateCheckCache::auto_update)};
};

namespace tolva::cli::update {

namespace fs = std::filesystem;
using ipc_client::local_error;
using ipc_client::os_error;

namespace {

LocalError ctx(LocalError e, std::string context) { return with_context(std::move(e), std::move(context)); }

std::uint64_t now_secs() { return static_cast<std::uint64_t>(std::time(nullptr)); }

// Used to build file names: together with the process id it gives two attempts of one process
// different names. A clock set before 1970 yields 0, and the exclusive open of the callers still
// refuses a name that is taken.
std::uint64_t now_nanos() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

// Removes every leading lower-case v, so "v1.4.0" and "vv1.4.0" both become "1.4.0". An upper-case
// V stays and is left for the version parser to judge.
std::string strip_v(std::string_view s) {
    while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
    return std::string(s);
}

}  // namespace

// Chosen at compile time: a build for anything but aarch64 gets the x64 key. The text must equal a
// key of the manifest's assets exactly, or update_candidate finds no asset.
std::string_view platform_key() {
#if defined(__aarch64__)
    return "linux-arm64";
#else
    return "linux-x64";
#endif
}

// ---------------------------------------------------------------- manifest

std::expected<UpdateManifest, LocalError> UpdateManifest::from_slice(std::string_view bytes) {
    auto raw = common::json::from_text<RawManifest>(bytes);
    if (!raw) return std::unexpected(local_error("parse update manifest", {raw.error().to_string()}));
    auto v = common::semver::parse(strip_v(raw->version));
    if (!v) return std::unexpected(local_error("parse manifest version", {v.error()}));
    UpdateManifest m;
    m.version = *v;
    // The version has to be set before this line, because a manifest without a tag gets one
    // derived from it: version "v1.4.0" gives the tag "cli-v1.4.0".
    m.tag = raw->tag ? std::move(*raw->tag) : "cli-v" + m.version.to_string();
    m.release_url = std::move(raw->release_url);
    m.assets = std::move(raw->assets);
    return m;
}

// Has three outcomes: an error, an empty optional when there is nothing newer, or a candidate.
// Callers must test both layers before they use the value.
std::expected<std::optional<UpdateCandidate>, LocalError> UpdateManifest::update_candidate(
    std::string_view running, std::string_view platform) const {
    auto current = common::semver::parse(strip_v(running));
    if (!current) return std::unexpected(local_error("parse current tolva version", {current.error()}));
    // An equal or older release ends here, so an update never goes back a version. The test comes
    // before the asset lookup, which means a release without an archive for this platform is an
    // error only when it is newer than the running one.
    if (!(version > *current)) return std::optional<UpdateCandidate>{};
    auto it = assets.find(std::string(platform));
    if (it == assets.end()) return std::unexpected(local_error(fmt::format("no tolva release asset for platform `{}`", platform)));
    return std::optional<UpdateCandidate>(
        UpdateCandidate{tag, it->second.url, it->second.sha256, release_url, *current, version});
}

// ---------------------------------------------------------------- record

UpdateRecord UpdateRecord::make(UpdateSource source, std::string from, std::string target, fs::path executable) {
    UpdateRecord r;
    r.source = source;
    r.from_version = std::move(from);
    r.target_version = std::move(target);
    r.executable = std::move(executable);
    r.stage = UpdateStage::Download;
    // Both times come from one clock reading, so they are equal in a fresh record and differ only
    // once a later step has touched it.
    r.started_at_epoch_secs = r.updated_at_epoch_secs = now_secs();
    return r;
}

std::string UpdateRecord::to_json() const { return common::json::to_text(*this, common::json::Style::Pretty); }

// Failures are logged and not returned: the record describes an update, and being unable to write
// it does not stop the update itself.
void UpdateRecord::save(const fs::path& path) const {
    // An empty path means there is no home directory to keep the record in. dispatch passes one in
    // that case, and the update runs unrecorded.
    if (path.empty()) return;
    auto fail = [](const std::string& why) {
        logging::log("tolva::update", logging::Level::Warn, "could not record the update state: " + why);
    };
    // A path that is not text has no JSON form; writing it replaced would record another file.
    for (const fs::path* p : {&executable, previous_executable ? &*previous_executable : nullptr})
        if (p && !common::text::valid_utf8(p->string())) return fail(fmt::format("encode {}", path.string()));
    std::error_code ec;
    // The error code is not looked at, because a directory that could not be made shows up as a
    // failure of the write below, which is logged.
    fs::create_directories(path.parent_path(), ec);
    if (auto w = common::fs::atomic_write(path, to_json()); !w) fail(w.error().message);
}

// Closes the record as failed and saves it. The stage is left as it was, so the record tells which
// step failed. For the daemon the retry time counts from the moment of failure: a failure at
// second 1000000 gives 1021600.
void UpdateRecord::finish_with_error(const fs::path& path, const LocalError& e, Recovery r) {
    result = UpdateResult::Failed;
    error = e.chain();
    // The kept file remains on disk only when it could not be moved back, and then the record must
    // go on naming it, since it is the user's way to the old version. In the other cases it was
    // never made, was removed or has returned to its place.
    if (r.state != Recovery::State::RestoreFailed) previous_executable.reset();
    recovery = std::move(r);
    updated_at_epoch_secs = now_secs();
    // The daemon does not retry the same release for six hours; a command retries when asked.
    if (source == UpdateSource::Daemon) retry_after_epoch_secs = updated_at_epoch_secs + 21600;
    else retry_after_epoch_secs.reset();
    save(path);
}

// Closes the record as successful. Call it while the update lock is still held, so before
// discard_previous, or another updater's record could be overwritten. The process id and version
// are filled in when a daemon was restarted and are empty otherwise.
void UpdateRecord::finish_succeeded(const fs::path& path, std::optional<std::uint32_t> pid, std::optional<std::string> version) {
    result = UpdateResult::Succeeded;
    previous_executable.reset();
    daemon_pid = pid;
    daemon_version = std::move(version);
    updated_at_epoch_secs = now_secs();
    save(path);
}

// A file that does not exist is a normal state and gives an empty optional. Any other read
// failure, and text that does not parse, is an error, so a caller can tell "never updated" from
// "cannot tell".
std::expected<std::optional<UpdateRecord>, LocalError> read_record(const fs::path& path) {
    auto text = common::fs::read_file(path);
    if (!text) {
        if (text.error().code == std::errc::no_such_file_or_directory) return std::optional<UpdateRecord>{};
        return std::unexpected(local_error("read " + path.string(), {text.error().message}));
    }
    auto record = common::json::from_text<UpdateRecord>(*text);
    if (!record) return std::unexpected(local_error("parse " + path.string(), {record.error().to_string()}));
    return std::optional<UpdateRecord>(std::move(*record));
}

// The path serves the error text only; the caller has already read the file.
std::expected<UpdateCheckCache, LocalError> parse_update_cache(std::string_view text, const fs::path& path) {
    auto cache = common::json::from_text<UpdateCheckCache>(text);
    if (!cache) return std::unexpected(local_error("parse " + path.string(), {cache.error().to_string()}));
    return std::move(*cache);
}

// For callers that can go on without a record: a missing file and an unreadable one both give an
// empty optional, but the second leaves a warning in the log.
std::optional<UpdateRecord> load_record(const fs::path& path) {
    auto record = read_record(path);
    if (record) return std::move(*record);
    logging::log("tolva::update", logging::Level::Warn, "ignoring unreadable update state: " + record.error().chain());
    return std::nullopt;
}

// ---------------------------------------------------------------- files beside the executable

std::expected<fs::path, LocalError> hidden_sibling_path(const fs::path& path, std::string_view suffix) {
    std::string name = path.filename().string();
    if (name.empty() || name == "." || name == ".." || !common::text::valid_utf8(name))
        return std::unexpected(local_error("target path must have a UTF-8 file name"));
    return path.parent_path() / fmt::format(".{}.{}", name, suffix);
}

// Finds out whether the directory can be written by creating a file there. Permission bits alone
// would not reveal, for instance, a read-only mount.
std::expected<void, LocalError> probe_install_dir(const fs::path& executable) {
    fs::path dir = executable.parent_path();
    if (dir.empty()) return std::unexpected(local_error(fmt::format("target path has no parent: {}", executable.string())));
    auto probe = hidden_sibling_path(executable, fmt::format("new-{}-{}", ::getpid(), now_nanos()));
    if (!probe) return std::unexpected(probe.error());
    // O_EXCL makes the open fail if the name exists, so the unlink below removes a file that was
    // created here and not somebody else's.
    int fd = ::open(probe->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(ctx(os_error("", errno), fmt::format("tolva cannot create files in {}", dir.string())));
    ::close(fd);
    ::unlink(probe->c_str());
    return {};
}

UpdateLock& UpdateLock::operator=(UpdateLock&& o) noexcept {
    if (this != &o) {
        // The lock held so far must be given up before the descriptor is overwritten, or it would
        // stay open with nobody to close it. The source is left with -1, for which release does
        // nothing.
        release();
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

// May be called more than once. The explicit unlock acts on the open file itself, so the lock goes
// even while a forked helper still holds a copy of the descriptor. The lock file stays on disk: if
// it were deleted, one process could hold the removed file while another locked a new one.
void UpdateLock::release() {
    if (fd_ < 0) return;
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
}

// Takes the lock without waiting and reports a second updater at once. The kernel drops the lock
// when the last copy of the descriptor is closed, so a crashed updater leaves at most an unlocked
// file behind, which the next one opens again.
std::expected<UpdateLock, LocalError> acquire_update_lock(const fs::path& executable) {
    auto path = hidden_sibling_path(executable, "update.lock");
    if (!path) return std::unexpected(path.error());
    int fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(ctx(os_error("", errno), "open " + path->string()));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first because close may change errno, and the choice of message below depends on
        // it.
        int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) return std::unexpected(local_error("another tolva update is in progress; retry once it finishes"));
        return std::unexpected(ctx(os_error("", err), "lock " + path->string()));
    }
    return UpdateLock(fd);
}

// Ends a successful attempt. Once the previous file is gone restore_previous_executable has
// nothing to move back, so call this only when no rollback can follow.
void InstalledUpdate::discard_previous() {
    ::unlink(previous.c_str());
    lock.release();
}

// ---------------------------------------------------------------- download, checksum, archive

std::string manifest_url() {
    if (const char* v = std::getenv("TOLVA_UPDATE_MANIFEST_URL")) return v;
    return "https://releases.tolva.invalid/cli/releases/latest/download/version.json";
}

// Builds the client for both the manifest and the archive. The timeout bounds a whole request,
// while the low-speed pair ends a transfer that moves less than one byte a second for 15 seconds,
// so a stalled server is noticed long before a generous timeout runs out.
common::http::Client make_update_client(std::chrono::milliseconds timeout) {
    // The static makes this run once per process, on the first call. The override applies to the
    // HTTP layer as a whole, and a later change of the variable has no effect.
    static const bool overridden = [] {
        if (const char* ca = std::getenv("TOLVA_UPDATE_TEST_CA_FILE"); ca && *ca)
            common::http::set_test_overrides({ca, {}});
        return true;
    }();
    (void)overridden;
    common::http::ClientOptions o;
    o.connect_timeout = std::chrono::milliseconds(10000);
    o.request_timeout = timeout;
    o.low_speed_bytes = 1;
    o.low_speed_time = std::chrono::seconds(15);
    o.max_redirects = 5;
    // Asked for each redirect before it is followed, so a hop to plain http is refused before a
    // request goes there. download checks the first and the final address itself.
    o.redirect_policy = [](const common::http::RedirectHop& hop) { return hop.to.starts_with("https://"); };
    o.user_agent = "tolva";
    return common::http::Client(std::move(o));
}

// Returns the whole body in memory, with the limit passed to the client as the bound on its size.
// An empty function for cancelled means the transfer cannot be interrupted.
std::expected<std::string, LocalError> download(const common::http::Client& client, const std::string& url,
                                                std::size_t limit, const std::function<bool()>& cancelled) {
    auto fail = [&](std::string cause) {
        return std::unexpected(local_error(fmt::format("download {}", url), {std::move(cause)}));
    };
    if (!url.starts_with("https://")) return fail("only https URLs are allowed");
    common::http::Request req;
    req.url = url;
    auto r = client.fetch(req, limit, cancelled ? common::http::CancelCheck(cancelled) : common::http::CancelCheck());
    if (!r) {
        if (r.error().kind == common::http::ErrorKind::Body)
            return std::unexpected(local_error("read update response body", {r.error().message}));
        return fail(r.error().message);
    }
    if (r->first.status < 200 || r->first.status > 299)
        return fail(fmt::format("HTTP status {} {}", r->first.status, common::http::reason_phrase(r->first.status)));
    if (!r->first.url.starts_with("https://")) return fail("redirected away from https");
    return std::move(r->second);
}

// The published checksum may have surrounding white space and upper-case digits: " AB12...\n" is
// compared as "ab12...". An empty or blank one becomes an empty text, which cannot equal 64 hex
// digits, so it is refused like a wrong one.
std::expected<void, LocalError> verify_sha256(std::string_view bytes, std::string_view expected) {
    std::string got = common::crypto::to_hex(common::crypto::sha256(bytes));
    const char* ws = " \t\n\r\f\v";
    auto b = expected.find_first_not_of(ws);
    std::string want = b == expected.npos ? "" : std::string(expected.substr(b, expected.find_last_not_of(ws) - b + 1));
    for (auto& c : want)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (want != got)
        return std::unexpected(local_error(fmt::format("downloaded tolva archive checksum mismatch: expected {}, got {}", want, got)));
    return {};
}

namespace {

// The compressed bytes handed to the tar reader a block at a time, so that between two blocks
// the stop check runs and the inflated total is held to its bound, also while the reader skips
// the entries it does not want.
struct ArchiveSource {
    std::string_view bytes;
    std::size_t at = 0;
    std::size_t total_limit = 0;
    const std::function<bool()>* stop = nullptr;
    // The read callback can hand libarchive nothing but a failure code. The reason is therefore
    // kept here and in the next member, and extract_tolva_binary picks its message from them.
    bool stopped = false;
    std::string refused;  // why the source ended the read, when it did
};

// Called by libarchive whenever it needs more input. It returns a pointer into the caller's bytes
// without copying, so they must outlive the reader.
la_ssize_t read_block(archive* a, void* data, const void** block) {
    auto* src = static_cast<ArchiveSource*>(data);
    if (src->stop && *src->stop && (*src->stop)()) {
        src->stopped = true;
        return ARCHIVE_FATAL;
    }
    // Filter number 0 counts the bytes after decompression. The compressed size says little about
    // that, since a small gzip stream can inflate to many times its length.
    if (archive_filter_bytes(a, 0) > static_cast<la_int64_t>(src->total_limit)) {
        src->refused = fmt::format("archive inflates to more than {} bytes", src->total_limit);
        return ARCHIVE_FATAL;
    }
    // For 150000 bytes the calls return 65536, 65536 and 18928, then 0, which libarchive takes as
    // the end of the input.
    std::size_t n = std::min<std::size_t>(src->bytes.size() - src->at, 65536);
    *block = src->bytes.data() + src->at;
    src->at += n;
    return static_cast<la_ssize_t>(n);
}

}  // namespace

// Walks the archive and returns the contents of the first regular file whose last path component
// is the binary's name. Nothing is written to disk here. The total bound and the stop check in
// read_block apply to tar archives; the limit for one entry and the stop check in the loop below
// apply to both kinds.
std::expected<std::string, LocalError> extract_tolva_binary(std::string_view bytes, bool zip, std::size_t entry_limit,
                                                            const std::function<bool()>& stop) {
    std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
    ArchiveSource source{bytes, 0, SizeLimits{}.inflated, &stop};
    int opened;
    if (zip) {
        // Zip entries are found through the central directory and never inflated unless read.
        archive_read_support_format_zip(a.get());
        opened = archive_read_open_memory(a.get(), bytes.data(), bytes.size());
    } else {
        archive_read_support_filter_gzip(a.get());
        archive_read_support_format_tar(a.get());
        opened = archive_read_open(a.get(), &source, nullptr, read_block, nullptr);
    }
    const char* kind = zip ? "zip" : "tar.gz";
    auto fail = [&](std::string context, const char* otherwise) {
        if (source.stopped) return std::unexpected(local_error("extraction stopped"));
        if (!source.refused.empty()) return std::unexpected(local_error(std::move(context), {source.refused}));
        return std::unexpected(local_error(std::move(context), {archive_error_string(a.get()) ? archive_error_string(a.get()) : otherwise}));
    };
    if (opened != ARCHIVE_OK) return fail(zip ? "read tolva zip archive" : "read tolva tar.gz entry", "unreadable");
    for (;;) {
        archive_entry* e = nullptr;
        int rc = archive_read_next_header(a.get(), &e);
        if (rc == ARCHIVE_EOF) break;
        // A header that comes with a warning is still usable, so the walk goes on. Any other
        // result means the position in the archive can no longer be relied on.
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return fail(zip ? "read tolva zip archive" : "read tolva tar.gz entry", "bad entry");
        const char* p = archive_entry_pathname(e);
        std::string_view name = p ? p : "";
        auto slash = name.find_last_of('/');
        // Only the last component is compared, so "tolva-1.4.0/bin/tolva" matches. The directories
        // in front of it never become a path on disk.
        std::string_view last = slash == name.npos ? name : name.substr(slash + 1);
        bool wanted = last == "tolva" || (zip && last == "tolva.exe");
        // Only a regular file counts: a link or device named "tolva" is never taken.
        if (!wanted || archive_entry_filetype(e) != AE_IFREG) continue;
        // A declared size that is too large is refused before anything is inflated. An entry may
        // declare no size or a wrong one, so the loop below also counts the bytes it really gets.
        if (archive_entry_size_is_set(e) && archive_entry_size(e) > static_cast<la_int64_t>(entry_limit))
            return std::unexpected(local_error(fmt::format("read tolva binary from {}", kind),
                                               {fmt::format("entry larger than {} bytes", entry_limit)}));
        std::string out;
        char buf[65536];
        for (;;) {
            if (stop && stop()) return std::unexpected(local_error("extraction stopped"));
            la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
            // Unlike for a header, even a warning ends the extraction here, since it is a negative
            // result too and the data may be damaged.
            if (n < 0) return fail(fmt::format("read tolva binary from {}", kind), "read");
            if (n == 0) break;
            if (out.size() + static_cast<std::size_t>(n) > entry_limit)
                return std::unexpected(local_error(fmt::format("read tolva binary from {}", kind),
                                                   {fmt::format("entry larger than {} bytes", entry_limit)}));
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
    return std::unexpected(local_error(fmt::format("tolva binary not found in {} archive", kind)));
}

// ---------------------------------------------------------------- install

std::expected<UpdateManifest, LocalError> fetch_manifest(const common::http::Client& client,
                                                         const std::function<bool()>& cancelled) {
    auto body = download(client, manifest_url(), SizeLimits{}.manifest, cancelled);
    if (!body) return std::unexpected(body.error());
    return UpdateManifest::from_slice(*body);
}

// Gives the time the new executable has for its test run: 30 seconds unless the variable says
// otherwise. A bad value is an error and not a silent return to the default, and dispatch asks
// before it takes the lock or writes a record.
std::expected<std::chrono::milliseconds, LocalError> self_check_limit() {
    const char* v = std::getenv("TOLVA_UPDATE_SELF_CHECK_MS");
    if (!v) return std::chrono::milliseconds(30000);
    // A value that is not a number would otherwise become a limit of zero: every candidate,
    // however sound, would be killed and refused.
    std::string_view text(v);
    std::uint64_t ms = 0;
    // The whole text must be used up: "250ms" parses as 250 but stops at the m, so it is refused.
    // A number too large for 64 bits sets ec and is refused as well.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front())) || ec != std::errc{} ||
        end != text.data() + text.size() || ms == 0 || ms > 86400000)
        return std::unexpected(local_error(fmt::format(
            "invalid TOLVA_UPDATE_SELF_CHECK_MS `{}`: expected a whole number of milliseconds from 1 to 86400000", text)));
    return std::chrono::milliseconds(ms);
}

// The first answer is kept for the life of the process, a failed lookup included, so the first
// call has to come before any install.
std::expected<fs::path, LocalError> current_executable() {
    // Read once, before anything renames the file: afterwards the link names a deleted file.
    static const std::optional<fs::path> exe = daemon::tasks::current_executable();
    if (!exe) return std::unexpected(local_error("locate current tolva executable"));
    return *exe;
}

namespace {

// The candidate's output as it goes into the error text: quoted, with every control character,
// C1 included (U+0080..U+009F arrive as C2 80..C2 9F), written as an escape.
std::string debug_quote(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[++i]));
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
                else out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// ---- the self-check's reaper
//
// The candidate runs under a helper process that is a child subreaper: whatever the candidate
// starts, double-forked, in a session or a process group of its own, is re-parented to the
// helper when its parent goes, and the helper kills and reaps its descendants until none
// remain. The helper follows a socket to the updater: the updater closing it (a stop, or the
// updater's death, Ctrl-C included) ends the check like its time limit does. It lives in a
// process group of its own and ignores the terminal's and termination signals, so it never dies
// before it has cleaned up. Between fork and exit it uses only async-signal-safe calls: the
// daemon forks it from a process with many threads.

enum class CheckEnd : int { Exited = 0, TimedOut = 1, Stopped = 2 };
// Sent over the socket as raw memory, which works because both ends are the same program on either
// side of a fork. The status is a waitpid status and has meaning only when end says Exited.
struct CheckReport {
    int end = 0;
    int status = 0;
};

// Uses the monotonic clock, so setting the system time does not shorten or stretch the limit. The
// nanosecond part may be negative: from 1.9 s to 3.1 s gives 2000 - 800 = 1200.
long elapsed_ms(const timespec& since) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since.tv_sec) * 1000 + (now.tv_nsec - since.tv_nsec) / 1000000;
}

// Calls `each` with every child pid read from `fd` (a /proc list of numbers).
template <class F>
void each_number(int fd, F each) {
    char buf[4096];
    // Holds the number being read, or -1 between numbers. It outlives one buffer on purpose: if a
    // read ends in the middle of 1234, the next one carries on with the remaining digits. The call
    // after the loop covers a list that ends without a separator.
    long pid = -1;
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] >= '0' && buf[i] <= '9') {
                pid = (pid < 0 ? 0 : pid * 10) + (buf[i] - '0');
            } else if (pid >= 0) {
                each(static_cast<pid_t>(pid));
                pid = -1;
            }
        }
    }
    if (pid >= 0) each(static_cast<pid_t>(pid));
}

// SIGKILL to every child of this process; true when one was found.
bool kill_children(pid_t self) {
    bool any = false;
    auto kill_one = [&](pid_t pid) {
        if (pid > 0 && pid != self) {
            (void)::kill(pid, SIGKILL);
            any = true;
        }
    };
    char path[64];
    // Writes a number in decimal and returns the place of the terminator, so the next piece of the
    // path overwrites it. The digits come out last first, 8, 0, 4 for 408, and are copied back in
    // reverse.
    auto put = [](char* at, long v) {
        char digits[24];
        int n = 0;
        do digits[n++] = static_cast<char>('0' + v % 10);
        while ((v /= 10) > 0);
        while (n > 0) *at++ = digits[--n];
        *at = '\0';
        return at;
    };
    // /proc/<pid>/task/<pid>/children: the helper has one thread.
    char* at = path;
    for (const char* p = "/proc/"; *p; ++p) *at++ = *p;
    at = put(at, self);
    for (const char* p = "/task/"; *p; ++p) *at++ = *p;
    at = put(at, self);
    for (const char* p = "/children"; *p; ++p) *at++ = *p;
    *at = '\0';
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        each_number(fd, kill_one);
        ::close(fd);
        return any;
    }
    // Without that list: every process whose parent is this one, from its stat line.
    int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) return any;
    alignas(8) char dents[8192];
    for (;;) {
        // The system call is used directly because opendir allocates memory.
        long n = ::syscall(SYS_getdents64, proc, dents, sizeof dents);
        if (n <= 0) break;
        for (long off = 0; off < n;) {
            // Follows the record layout of the kernel. The name runs on past its one declared
            // byte, so the next record is found through reclen and not through the size of this
            // struct.
            struct Dirent64 {
                std::uint64_t ino;
                std::int64_t off;
                unsigned short reclen;
                unsigned char type;
                char name[1];
            };
            const auto* d = reinterpret_cast<const Dirent64*>(dents + off);
            // Moved on before the tests below, since each of them may continue with the next entry
            // and would otherwise look at the same one forever.
            off += d->reclen;
            long pid = 0;
            const char* c = d->name;
            for (; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
            if (*c != '\0' || pid <= 0) continue;
            char stat_path[64];
            char* e = stat_path;
            for (const char* p = "/proc/"; *p; ++p) *e++ = *p;
            e = put(e, pid);
            for (const char* p = "/stat"; *p; ++p) *e++ = *p;
            *e = '\0';
            int sfd = ::open(stat_path, O_RDONLY | O_CLOEXEC);
            if (sfd < 0) continue;
            // The parent's id is the fourth field, so the start of the line is enough. One byte is
            // left free for the terminator.
            char line[512];
            ssize_t len = ::read(sfd, line, sizeof line - 1);
            ::close(sfd);
            if (len <= 0) continue;
            line[len] = '\0';
            // "pid (comm) state ppid ...": comm may hold anything, so the last ')' ends it.
            char* close_paren = nullptr;
            for (char* q = line; *q; ++q)
                if (*q == ')') close_paren = q;
            // For "812 (a) b) S 77 1" the last parenthesis is followed by a space, the state S and
            // another space, so the parent's id 77 begins four characters after it. A line of
            // another shape is passed over.
            if (!close_paren || close_paren[1] != ' ' || close_paren[2] == '\0' || close_paren[3] != ' ') continue;
            long ppid = 0;
            for (const char* q = close_paren + 4; *q >= '0' && *q <= '9'; ++q) ppid = ppid * 10 + (*q - '0');
            if (ppid == self) kill_one(static_cast<pid_t>(pid));
        }
    }
    ::close(proc);
    return any;
}

// The body of the helper process; it does not return. It starts the candidate, waits for its exit,
// the time limit or the closed socket, then kills and reaps everything that is left, and sends its
// report last. When the updater has the report, no descendant of the helper is still running.
[[noreturn]] void run_reaper(const char* path, char* const* argv, char* const* envp, int out_w, int control,
                             long limit_ms) {
    const pid_t self = ::getpid();
    (void)::setpgid(0, 0);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE}) (void)::sigaction(sig, &ignore, nullptr);
    // A signal mask is inherited through fork and execve. Without this the candidate would start
    // with whatever the forking thread had blocked.
    sigset_t none;
    sigemptyset(&none);
    (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Without this role, orphans would go to another process and escape the cleanup, so the check
    // is not started at all. The updater then finds the socket closed without a report and says
    // that the helper ended early.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) ::_exit(126);
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t child = ::fork();
    if (child == 0) {
        // Ignored signals stay ignored across execve, so the defaults are put back for the
        // candidate; otherwise it would run under conditions it does not meet in normal use.
        struct sigaction deflt {};
        deflt.sa_handler = SIG_DFL;
        for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE}) (void)::sigaction(sig, &deflt, nullptr);
        (void)::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
        // The death signal covers only a parent that dies after it was requested. Comparing the
        // parent id afterwards catches a helper that was gone before that, so the order of the two
        // calls matters.
        if (::getppid() != self) ::_exit(127);
        int devnull = ::open("/dev/null", O_RDWR);
        // Only standard output is captured; input and error output go to /dev/null. Copies made by
        // dup2 lose the close-on-exec flag, so these three stay open in the candidate, while the
        // descriptors from 3 upwards are closed next, the pipe's original and the socket among
        // them.
        if (devnull < 0 || ::dup2(devnull, 0) < 0 || ::dup2(out_w, 1) < 0 || ::dup2(devnull, 2) < 0) ::_exit(127);
        (void)::syscall(SYS_close_range, 3u, ~0u, 0u);
        ::execve(path, argv, envp);
        ::_exit(127);
    }
    ::close(out_w);
    CheckReport report{static_cast<int>(CheckEnd::Exited), 0};
    if (child < 0) {
        report.status = 127 << 8;  // as a candidate that could not be run
    } else {
        for (;;) {
            int status = 0;
            pid_t w = ::waitpid(child, &status, WNOHANG);
            if (w == child) {
                report.status = status;
                break;
            }
            // The exit is tested before the time, so a candidate that finished just as the limit
            // ran out still counts as finished.
            long left = limit_ms - elapsed_ms(start);
            if (left <= 0) {
                report.end = static_cast<int>(CheckEnd::TimedOut);
                break;
            }
            pollfd p{control, POLLIN, 0};
            // Waits for the socket in steps of at most 20 ms, because the exit of the child is
            // noticed only by asking again. With 7 ms left it waits 7, so the limit is not overrun
            // by a full step.
            int ready = ::poll(&p, 1, static_cast<int>(std::min<long>(left, 20)));
            if (ready > 0) {
                // The updater never writes: readable means its end was closed.
                report.end = static_cast<int>(CheckEnd::Stopped);
                break;
            }
        }
    }
    // Kill until nothing is left to reap: a killed process's children come to this one.
    for (;;) {
        (void)kill_children(self);
        int status = 0;
        pid_t w;
        // Collects whatever has died so far. The call returns 0 while living children remain and
        // -1 with ECHILD when there are none; only the latter ends the outer loop. The pause of
        // one millisecond gives killed processes time to go.
        while ((w = ::waitpid(-1, &status, WNOHANG)) > 0) {
        }
        if (w < 0 && errno == ECHILD) break;
        timespec pause{0, 1000000};
        ::nanosleep(&pause, nullptr);
    }
    ssize_t wrote;
    // The updater may have died in the meantime, so a failed send is accepted and must not raise
    // SIGPIPE.
    do wrote = ::send(control, &report, sizeof report, MSG_NOSIGNAL);
    while (wrote < 0 && errno == EINTR);
    ::_exit(0);
}

// Runs `exe --version` under the reaper and checks it prints exactly "tolva <version>". `stop`,
// when given and true, ends the check early: the error is then the caller's to word.
std::expected<void, LocalError> self_check(const fs::path& exe, const fs::path& shown, const std::string& version,
                                           std::chrono::milliseconds limit, const std::function<bool()>& stop) {
    auto run_error = [&](int err) { return std::unexpected(ctx(os_error("", err), fmt::format("run {} --version", shown.string()))); };
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) {
        std::string_view kv(*e);
        // Leaves these two daemon variables out, so that a check started from a process that has
        // them set does not pass them on to the candidate.
        if (kv.starts_with("TOLVA_DAEMONIZED=") || kv.starts_with("TOLVA_DAEMON_REPLACES_PID=")) continue;
        env_s.emplace_back(kv);
    }
    // Filled in a second pass, after env_s has its final size: a growing vector moves its strings,
    // and pointers taken earlier would no longer be valid. The null at the end is what execve
    // stops at.
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = exe.string(), arg = "--version";
    char* argv[] = {path.data(), arg.data(), nullptr};
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return run_error(errno);
    int control[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0) {
        int err = errno;
        ::close(out[0]);
        ::close(out[1]);
        return run_error(err);
    }
    const long limit_ms = static_cast<long>(limit.count());
    pid_t reaper = ::fork();
    if (reaper == 0) {
        ::close(out[0]);
        ::close(control[0]);
        run_reaper(path.c_str(), argv, envp.data(), out[1], control[1], limit_ms);
    }
    // Kept before the closes below, which may change it. Those closes are needed for the loop as
    // well: while the updater held the helper's end of the socket, the death of the helper would
    // not show as end of stream.
    int fork_errno = errno;
    ::close(out[1]);
    ::close(control[1]);
    if (reaper < 0) {
        ::close(out[0]);
        ::close(control[0]);
        return run_error(fork_errno);
    }
    ::fcntl(out[0], F_SETFL, O_NONBLOCK);
    std::string printed;
    CheckReport report{-1, 0};
    std::size_t got = 0;
    bool stopping = false;
    // Relies on the pipe being non-blocking, so the loop ends as soon as nothing more is waiting.
    // Output beyond about 64 KiB is read and thrown away, because a candidate that blocked on a
    // full pipe could not exit.
    auto drain = [&] {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(out[0], buf, sizeof buf)) > 0)
            if (printed.size() < 65536) printed.append(buf, static_cast<std::size_t>(n));
    };
    for (;;) {
        drain();
        if (!stopping && stop && stop()) {
            // The reaper reads the closed direction as the order to end the check.
            (void)::shutdown(control[0], SHUT_WR);
            // Only the sending half was shut, since the report is still to come over the same
            // socket. The flag keeps the order from being given twice, and the loop goes on until
            // the helper has cleaned up.
            stopping = true;
        }
        pollfd p[2] = {{control[0], POLLIN, 0}, {out[0], POLLIN, 0}};
        if (::poll(p, 2, 20) < 0 && errno != EINTR) break;
        if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        // A stream socket may deliver the report in pieces, so each one is put behind what has
        // already arrived. End of stream before the last byte leaves got short, which is reported
        // below as a helper that ended early.
        ssize_t n = ::recv(control[0], reinterpret_cast<char*>(&report) + got, sizeof report - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
        if (got == sizeof report) break;
    }
    ::close(control[0]);
    int reaper_status = 0;
    while (::waitpid(reaper, &reaper_status, 0) < 0 && errno == EINTR) {
    }
    // The helper has reaped every descendant by now, so nobody writes to the pipe any more and
    // this takes the last of the output.
    drain();
    ::close(out[0]);
    if (got != sizeof report)
        return std::unexpected(local_error(fmt::format("run {} --version", shown.string()), {"the self-check's helper ended early"}));
    if (report.end == static_cast<int>(CheckEnd::Stopped))
        return std::unexpected(local_error(fmt::format("`{} --version` was stopped", shown.string())));
    if (report.end == static_cast<int>(CheckEnd::TimedOut)) {
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
        // Whole seconds are shown as such and everything else in milliseconds: 30000 gives "30s",
        // 1500 gives "1500ms" and 500 gives "500ms".
        std::string text = secs > 0 && std::chrono::seconds(secs) == limit ? fmt::format("{}s", secs)
                                                                           : fmt::format("{}ms", limit.count());
        return std::unexpected(local_error(fmt::format("`{} --version` did not finish within {}", shown.string(), text)));
    }
    const int status = report.status;
    // Bytes that are not valid UTF-8 cannot be the expected line. They are dropped here so that
    // the error text, which may end up in the JSON record, stays valid.
    if (!common::text::valid_utf8(printed)) printed.clear();
    const char* ws = " \t\n\r\f\v";
    auto b = printed.find_first_not_of(ws);
    printed = b == printed.npos ? "" : printed.substr(b, printed.find_last_not_of(ws) - b + 1);
    std::string want = "tolva " + version;
    // All three must hold: a normal exit, status 0 and, apart from white space at the ends,
    // exactly the expected line. "tolva 1.4.0\n" passes for 1.4.0, but one more line of output
    // fails.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && printed == want) return {};
    // waitpid was asked for ended processes only, not for stopped ones, so a candidate that did
    // not exit was killed by a signal.
    std::string how = WIFEXITED(status) ? fmt::format("exit status: {}", WEXITSTATUS(status))
                                        : fmt::format("signal: {}", WTERMSIG(status));
    return std::unexpected(local_error(fmt::format("`{} --version` exited with {} and printed {}; expected \"{}\"",
                                                   shown.string(), how, debug_quote(printed), want)));
}

// Keeps the previous executable: a hard link, or a copy with the same mode so a rollback never
// installs a file that cannot run.
bool keep_previous(const fs::path& exe, const fs::path& kept) {
    // With a link both names lead to the same file, and the executable stays in place until the
    // rename replaces it. Where links are not possible, the copy below does the same job at the
    // cost of the disk space.
    if (::link(exe.c_str(), kept.c_str()) == 0) return true;
    int in = ::open(exe.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    struct stat st {};
    ::fstat(in, &st);
    int out = ::open(kept.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777);
    if (out < 0) {
        ::close(in);
        return false;
    }
    bool ok = true;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        // A short write counts as a failure here. An incomplete copy would be worthless for a
        // rollback, and the install has not switched anything yet.
        if (::write(out, buf, static_cast<std::size_t>(n)) != n) {
            ok = false;
            break;
        }
    }
    // The mode given to open is reduced by the umask, so it is set again in full. Syncing puts the
    // copy on disk before the caller replaces the original.
    ok = ok && ::fchmod(out, st.st_mode & 07777) == 0 && common::fs::full_fsync(out).has_value();
    ::close(in);
    ::close(out);
    // The caller notes the kept name only after success, so a partial copy has to be removed here.
    if (!ok) ::unlink(kept.c_str());
    return ok;
}

}  // namespace

// Carries an update from download to rename. Every failure leaves through fail, with the record
// finished and the lock released, so the caller has only to return the error. After success the
// record is still open: the caller must finish it and then drop or restore the previous file.
std::expected<InstalledUpdate, LocalError> install_update(const UpdateCandidate& candidate, const fs::path& exe,
                                                          const common::http::Client& client, UpdateRecord& record,
                                                          UpdateLock lock, const InstallOptions& options) {
    // Each name is set only once its file exists, so fail removes what this attempt made and
    // nothing else.
    fs::path staged, kept;
    auto fail = [&](LocalError e) -> std::unexpected<LocalError> {
        if (!staged.empty()) ::unlink(staged.c_str());
        if (!kept.empty()) ::unlink(kept.c_str());
        // The executable has not been replaced on any path that leads here, so the recovery is the
        // plain "unchanged". The record is written before the lock is released, or the next
        // updater's record could be overwritten.
        record.finish_with_error(options.record_path, e, Recovery{});
        lock.release();
        return std::unexpected(std::move(e));
    };
    // Without a checksum there is nothing to check the download against, so the attempt ends
    // before a byte is fetched.
    if (!candidate.sha256)
        return fail(local_error(
            fmt::format("release {} does not include a sha256 checksum; cannot safely auto-update", candidate.tag)));
    auto bytes = download(client, candidate.url, SizeLimits{}.archive, options.cancel);
    // A download that the stopping daemon cut short ends like the stop check below.
    if (!bytes && options.cancel && options.cancel())
        return fail(local_error("the daemon stopped before the update was installed"));
    if (!bytes) return fail(bytes.error());
    // Comes before the unpacking, so the archive reader is not given bytes that differ from the
    // published ones.
    if (auto v = verify_sha256(*bytes, *candidate.sha256); !v) return fail(v.error());
    const std::string& url = candidate.url;
    // The type is read from the end of the URL and not from the contents. An address with
    // something after the extension, such as ".tar.gz?x=1", is therefore refused as unsupported.
    bool zip;
    if ((url.size() >= 7 && url.ends_with(".tar.gz")) || (url.size() >= 4 && url.ends_with(".tgz"))) zip = false;
    else if (url.ends_with(".zip")) zip = true;
    else return fail(local_error(fmt::format("unsupported tolva archive type: {}", url)));
    auto binary = extract_tolva_binary(*bytes, zip, SizeLimits{}.entry, options.stop);
    if (!binary && options.stop && options.stop())
        return fail(local_error("the daemon stopped before the update was installed"));
    if (!binary) return fail(binary.error());
    // The archive is not read again: its memory goes back now, not after the self-check (a
    // cleared string would keep its capacity, up to the archive limit, beside the executable).
    std::string().swap(*bytes);
    if (options.stop && options.stop()) return fail(local_error("the daemon stopped before the update was installed"));
    // Saved before the first file is created beside the executable, so a crash from here on is
    // recorded as one during the install.
    record.stage = UpdateStage::Install;
    record.updated_at_epoch_secs = now_secs();
    record.save(options.record_path);
    if (exe.parent_path().empty()) return fail(local_error(fmt::format("target path has no parent: {}", exe.string())));
    auto s = hidden_sibling_path(exe, fmt::format("new-{}-{}", ::getpid(), now_nanos()));
    if (!s) return fail(s.error());
    auto k = hidden_sibling_path(exe, fmt::format("old-{}-{}", ::getpid(), now_nanos()));
    if (!k) return fail(k.error());
    // A fresh name only: an existing file or link there is never written through.
    int fd = ::open(s->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(ctx(os_error("", errno), "create " + s->string()));
    staged = *s;
    // A write may take only part of the data, so the loop continues from the bytes that are
    // already in the file.
    std::size_t done = 0;
    while (done < binary->size()) {
        ssize_t n = ::write(fd, binary->data() + done, binary->size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return fail(ctx(os_error("", err), "write " + staged.string()));
        }
        done += static_cast<std::size_t>(n);
    }
    // The contents must be on disk before the rename. Otherwise a power failure could leave the
    // executable's name pointing to an empty or partial file.
    if (auto sy = common::fs::full_fsync(fd); !sy) {
        ::close(fd);
        return fail(ctx(os_error("", sy.error().code.value()), "sync " + staged.string()));
    }
    // Until now the file could not be executed. The exact mode is set whatever the umask is, and
    // the file is then closed before the self-check, because Linux refuses to run a file that is
    // open for writing.
    if (::fchmod(fd, 0755) != 0) {
        int err = errno;
        ::close(fd);
        return fail(ctx(os_error("", err), "chmod 0755 " + staged.string()));
    }
    ::close(fd);
    // The staged file is checked before the switch, so an unchecked executable never stands in
    // the executable's place.
    if (auto c = self_check(staged, exe, candidate.latest.to_string(), options.self_check_limit, options.stop); !c) {
        if (options.stop && options.stop()) return fail(local_error("the daemon stopped before the update was installed"));
        return fail(ctx(c.error(), "the new executable failed its self-check"));
    }
    if (!keep_previous(exe, *k)) return fail(local_error(fmt::format("keep {} as {}", exe.string(), k->string())));
    kept = *k;
    // The rename replaces the name in one step, so at every moment it leads to a complete
    // executable, old or new. A process running the old one keeps its file.
    if (::rename(staged.c_str(), exe.c_str()) != 0)
        return fail(ctx(os_error("", errno), fmt::format("rename {} to {}", staged.string(), exe.string())));
    staged.clear();
    (void)common::fs::fsync_dir(exe.parent_path());
    // Recorded as soon as the switch is done: if the process dies before the outcome is known, the
    // state file still says where the old version is.
    record.previous_executable = kept;
    record.updated_at_epoch_secs = now_secs();
    record.save(options.record_path);
    return InstalledUpdate{exe, kept, std::move(lock)};
}

// ---------------------------------------------------------------- restore

std::string manual_move_hint(const InstalledUpdate& u) {
    return fmt::format("stop tolva, then move {} to {}", u.previous.string(), u.executable.string());
}

// Undoes an install by renaming the kept file over the new one. "Unchanged" as the result means
// that the old executable is back in place; whether a daemon serves again is for the caller to
// find out and record. After a failure the result carries the instruction for moving the file by
// hand.
Recovery restore_previous_executable(InstalledUpdate& u) {
    if (::rename(u.previous.c_str(), u.executable.c_str()) != 0) {
        logging::log("tolva::update", logging::Level::Error,
                     fmt::format("could not restore the previous tolva executable: the previous tolva executable could not "
                                 "be moved back to {}: {}", u.executable.string(), std::strerror(errno)));
        return Recovery{Recovery::State::RestoreFailed, false, manual_move_hint(u)};
    }
    (void)common::fs::fsync_dir(u.executable.parent_path());
    // The lock stays with the caller until the attempt's outcome is recorded: another updater
    // that took it now would write its record over this one's.
    return Recovery{};
}

// ---------------------------------------------------------------- the command

namespace {

// Filled in step by step by dispatch and printed at the end of each path that succeeds. The daemon
// member is set only when a restart was asked for.
struct Report {
    std::string status;
    std::string current_version;
    std::optional<std::string> latest_version, release_url, asset_url, install_action, daemon;
    std::string message;
};

void print_update_report(bool json, const Report& r) {
    if (json) {
        nlohmann::ordered_json o;
        // An absent value becomes null, so these keys are present in every report. The daemon
        // member differs: it is left out when it is not set.
        auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(); };
        o["status"] = r.status;
        o["current_version"] = r.current_version;
        o["latest_version"] = opt(r.latest_version);
        o["release_url"] = opt(r.release_url);
        o["asset_url"] = opt(r.asset_url);
        o["install_action"] = opt(r.install_action);
        if (r.daemon) o["daemon"] = *r.daemon;
        o["message"] = r.message;
        // Text that is not valid UTF-8 gets replacement characters here; by default the library
        // would throw while printing.
        fmt::print("{}\n", o.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
        return;
    }
    // The release page comes from the update server: on a terminal it must not carry control
    // sequences, nor a line break that would start a line of its own.
    const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    fmt::print("{}\n", output::page_text(r.message, terminal));
    if (r.release_url) fmt::print("release: {}\n", output::line_text(*r.release_url, terminal));
}

// Both the question and the answer need a terminal. Without one this is an error and not a silent
// yes, so a script has to give its consent through the arguments.
std::expected<bool, LocalError> confirm(const std::string& question) {
    if (!::isatty(STDERR_FILENO) || !::isatty(STDIN_FILENO))
        return std::unexpected(local_error("read update confirmation", {"not a terminal"}));
    fmt::print(stderr, "{} [Y/n] ", question);
    std::fflush(stderr);
    std::string line;
    char c;
    for (;;) {
        // Reads one byte at a time, so nothing typed after the line break is taken from whatever
        // reads the terminal next.
        ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(ctx(os_error("", errno), "read update confirmation"));
        if (n == 0 || c == '\n') break;
        line += c;
    }
    std::string_view t = line;
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r')) t.remove_suffix(1);
    // Pressing Enter alone means yes, as the capital Y in the prompt says. Anything not listed
    // here counts as no.
    if (t.empty() || t == "y" || t == "Y" || t == "yes" || t == "Yes" || t == "YES") return true;
    return false;
}

}  // namespace

// Runs the update command. Everything up to the confirmation only reads, so a check or a refusal
// leaves the disk as it was. After that the order is: test the directory, take the lock, open the
// record, install and, when asked, restart the daemon.
std::expected<void, CliError> dispatch(const UpdateArgs& args, bool json) {
    auto local = [](LocalError e) { return std::unexpected(CliError(std::move(e))); };
    const std::string running(protocol::TOLVA_VERSION);
    auto client = make_update_client(std::chrono::seconds(60));
    auto manifest = fetch_manifest(client);
    if (!manifest) return local(manifest.error());
    auto candidate = manifest->update_candidate(running, platform_key());
    if (!candidate) return local(candidate.error());
    Report report;
    report.current_version = common::semver::parse(running)->to_string();
    report.latest_version = manifest->version.to_string();
    report.release_url = manifest->release_url;
    if (!*candidate) {
        report.status = "up_to_date";
        report.message = fmt::format("tolva {} is already up to date", report.current_version);
        print_update_report(json, report);
        return {};
    }
    const UpdateCandidate& c = **candidate;
    report.asset_url = c.url;
    const std::string latest = c.latest.to_string();
    if (args.check) {
        report.status = "update_available";
        report.message = fmt::format("tolva {} is available (current {})", latest, report.current_version);
        print_update_report(json, report);
        return {};
    }
    if (!args.yes) {
        auto yes = confirm(fmt::format("Update tolva from {} to {}?", report.current_version, latest));
        if (!yes) return local(yes.error());
        if (!*yes) {
            report.status = "cancelled";
            report.message = "update cancelled";
            print_update_report(json, report);
            return {};
        }
    }
    auto exe = current_executable();
    if (!exe) return local(exe.error());
    auto limit = self_check_limit();
    if (!limit) return local(limit.error());
    auto home = tolva_home();
    // Without a home directory the path stays empty, which turns each save into a no-op.
    fs::path record_path = home ? *home / "update-state.json" : fs::path();
    if (auto p = probe_install_dir(*exe); !p) {
        UpdateRecord r = UpdateRecord::make(UpdateSource::Command, report.current_version, latest, *exe);
        // No stage was begun, so the record must not show the download stage that make fills in.
        r.stage.reset();
        r.result = UpdateResult::Skipped;
        r.skip_reason = SkipReason::NotWritable;
        r.error = p.error().chain();
        r.save(record_path);
        return local(ctx(p.error(), fmt::format("update {} with the installer or package manager that put it there",
                                                exe->string())));
    }
    // Taken before the new record is saved. The other way round, a second updater that is about to
    // be turned away would first overwrite the record of the one at work.
    auto lock = acquire_update_lock(*exe);
    if (!lock) return local(lock.error());
    UpdateRecord record = UpdateRecord::make(UpdateSource::Command, report.current_version, latest, *exe);
    record.save(record_path);
    InstallOptions options;
    options.record_path = record_path;
    options.self_check_limit = *limit;
    // The lock moves into the call and comes back inside the result. If it fails, the record is
    // already finished and the lock released.
    auto installed = install_update(c, *exe, client, record, std::move(*lock), options);
    if (!installed) return local(installed.error());
    report.status = "updated";
    report.install_action = "replaced";
    report.message = fmt::format("updated tolva from {} to {}", report.current_version, latest);
    // A running daemon is left alone here and goes on with the old version, whose file stays
    // usable to it even after its name is deleted.
    if (!args.restart_daemon) {
        record.finish_succeeded(record_path);
        installed->discard_previous();
        print_update_report(json, report);
        return {};
    }
    auto probe = daemon::probe::probe_daemon(std::chrono::milliseconds(500));
    // A failed probe is treated like finding no daemon. The stop further down makes its own
    // attempt and decides whether one was running.
    const auto* daemon_found = probe ? std::get_if<daemon::RunningDaemon>(&*probe) : nullptr;
    if (daemon_found && daemon_found->info.is_host_managed()) {
        record.finish_succeeded(record_path);
        installed->discard_previous();
        report.daemon = "left_to_host";
        report.message += fmt::format(
            "; the daemon (pid {}) belongs to its terminal or supervisor and still runs {}: restart it there to use {}",
            daemon_found->info.pid, report.current_version, latest);
        print_update_report(json, report);
        return {};
    }
    std::optional<std::uint16_t> port;
    // Noted before the daemon is stopped, so that the new one, or the old one after a rollback,
    // can be started on the same port.
    if (daemon_found) port = daemon_found->info.ws_port;
    auto stopped = daemon::stop_local_daemon();
    if (!stopped) {
        LocalError e = local_error("stop tolva daemon before switching to the new version", {stopped.error().message});
        for (auto& c : stopped.error().causes) e.causes.push_back(c);
        // The arguments are evaluated first, so the old executable is moved back before the record
        // is written and the record holds the result of that. The lock goes last.
        record.finish_with_error(record_path, e, restore_previous_executable(*installed));
        installed->lock.release();
        return local(e);
    }
    // Nothing was running, so there is nothing to restart and the new version is used from the
    // next start on.
    if (!*stopped) {
        record.finish_succeeded(record_path);
        installed->discard_previous();
        report.daemon = "not_running";
        print_update_report(json, report);
        return {};
    }
    record.stage = UpdateStage::Restart;
    record.updated_at_epoch_secs = now_secs();
    record.save(record_path);
    daemon::StartOptions start;
    start.port = port;
    auto ready = daemon::handover::restart_daemon(*exe, start, latest);
    if (ready) {
        record.finish_succeeded(record_path, ready->pid, ready->version);
        installed->discard_previous();
        report.daemon = "restarted";
        print_update_report(json, report);
        return {};
    }
    LocalError cause = local_error("restart the daemon from the new version", {ready.error().message});
    for (auto& c : ready.error().causes) cause.causes.push_back(c);
    Recovery recovery = restore_previous_executable(*installed);
    // The old file is back but the daemon was stopped, so it is started again from the same path,
    // now at the previous version. The record then says "restored", and its flag tells whether
    // that second start worked.
    if (recovery.state == Recovery::State::Unchanged) {
        auto again = daemon::handover::restart_daemon(*exe, start, report.current_version);
        // A second failure goes to the log only. The command still returns the first one, which
        // explains why the update was undone.
        if (!again)
            logging::log("tolva::update", logging::Level::Error, "could not restart the previous version: " + again.error().chain());
        recovery = Recovery{Recovery::State::Restored, again.has_value(), {}};
    }
    record.finish_with_error(record_path, cause, recovery);
    installed->lock.release();
    // The message about the rollback is added only when it really took place. If the file could
    // not be moved back, the cause is returned alone and the record keeps the instruction for
    // moving it by hand.
    if (recovery.state == Recovery::State::Restored)
        return local(ctx(cause, fmt::format("update to {} rolled back; tolva {} is still installed", latest, report.current_version)));
    return local(cause);
}

}  // namespace tolva::cli::update
