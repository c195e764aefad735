/*
 * Writes a recorded trace as a bundle directory in such a way that a failed export tries to put
 * back what was there before. The exporter for each trace version validates and serializes first,
 * takes a file lock on the directory, writes into a staging folder inside it, and then renames the
 * files into place while keeping backups. Leftover state files of an earlier export are deleted
 * last, when nothing can fail the export any more. The recovery functions wrap this: they try to
 * save the trace elsewhere first, and remove that copy only after a successful export.
 */
#include "tolva/cli/commands/record_export.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "common/json/codec.hpp"
#include "common/json/writer.hpp"
#include "common/random/random.hpp"
#include "common/text/utf8.hpp"
#include "tolva/cli/commands/record_recovery.hpp"

namespace tolva::cli::record {

namespace fs = std::filesystem;
namespace cj = common::json;
namespace pt = protocol::tools;

namespace {

std::string os_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

LocalError os_failure(std::string context, int err) { return ipc_client::os_error(std::move(context), err); }

LocalError failure(std::string message) { return ipc_client::local_error(std::move(message)); }

// lstat: 0 with `st` filled, or the error number.
int lstat_of(const fs::path& path, struct stat& st) { return ::lstat(path.c_str(), &st) == 0 ? 0 : errno; }

constexpr std::string_view bundle_hint = "Trace v3 writes `<dir>/trace.json` and `<dir>/states/`. Use `--output trace`.";

// Accepts a real directory or nothing at all, as a missing one is created later. `lstat` does not
// follow links, so a symlink is refused even when it leads to a directory.
std::expected<void, LocalError> inspect_bundle_dir(const fs::path& path, std::string_view label) {
    struct stat st {};
    int err = lstat_of(path, st);
    if (err == ENOENT) return {};
    if (err != 0) return std::unexpected(os_failure(fmt::format("inspect {} {}", label, path.string()), err));
    if (S_ISDIR(st.st_mode)) return {};
    if (S_ISLNK(st.st_mode)) return std::unexpected(failure(fmt::format("{} {} must not be a symlink", label, path.string())));
    if (has_json_extension(path)) return std::unexpected(output_path_error(path));
    return std::unexpected(failure(fmt::format("{} {} is not a directory; {}", label, path.string(), bundle_hint)));
}

// Accepts a regular file or nothing. A symlink or a directory sitting at the path is refused here,
// before any rename could move it away.
std::expected<void, LocalError> inspect_bundle_file(const fs::path& path, std::string_view label) {
    struct stat st {};
    int err = lstat_of(path, st);
    if (err == ENOENT) return {};
    if (err != 0) return std::unexpected(os_failure(fmt::format("inspect {} {}", label, path.string()), err));
    if (S_ISREG(st.st_mode)) return {};
    return std::unexpected(failure(fmt::format("{} {} is not a regular file", label, path.string())));
}

// Selects only the wording of the error in `with_dir_context`; the directories are created alike.
enum class DirKind { Output, Staging, States };

// Names the directory whose creation failed.
std::expected<void, LocalError> with_dir_context(std::error_code ec, const fs::path& path, DirKind kind) {
    if (!ec) return {};
    std::string_view what = kind == DirKind::Output ? "create output dir " : kind == DirKind::Staging ? "create staging dir " : "create states dir ";
    // The system's text goes into the cause list and the number into `os_error`, so `export_v3`
    // can replace the message without losing either.
    LocalError e = ipc_client::local_error(std::string(what) + path.string(), {fmt::format("{} (os error {})", ec.message(), ec.value())});
    e.os_error = ec.value();
    return std::unexpected(std::move(e));
}

// Creates missing parents too, and an existing directory is not an error, so it can be called
// again for the same path.
std::expected<void, LocalError> create_dirs(const fs::path& path, DirKind kind) {
    std::error_code ec;
    fs::create_directories(path, ec);
    return with_dir_context(ec, path, kind);
}

// The export's hold on one bundle directory, released when the export returns.
class ExportLock {
public:
    explicit ExportLock(int fd) : fd_(fd) {}
    // The source is left with -1, so returning the lock by move does not close the descriptor and
    // drop the lock early.
    ExportLock(ExportLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    ExportLock(const ExportLock&) = delete;
    ExportLock& operator=(const ExportLock&) = delete;
    ExportLock& operator=(ExportLock&&) = delete;
    ~ExportLock() {
        // Closing the descriptor releases the flock. The lock file itself stays in the bundle for
        // the next export to open.
        if (fd_ >= 0) ::close(fd_);
    }

private:
    int fd_;
};

// Waits without a time limit while another export holds the same directory. The directory is
// created first because the lock file lives inside it.
std::expected<ExportLock, LocalError> lock_export_dir(const fs::path& dir) {
    if (auto r = inspect_bundle_dir(dir, "output bundle directory"); !r) return std::unexpected(std::move(r.error()));
    if (auto r = create_dirs(dir, DirKind::Output); !r) return std::unexpected(std::move(r.error()));
    auto path = dir / std::string(bundle::lock_name);
    // Never through a planted link: the lock file is only ever our own empty file.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return std::unexpected(os_failure("open export lock " + path.string(), errno));
    // Owns the descriptor from here on, so the failure return below closes it as well.
    ExportLock held(fd);
    int rc;
    // A signal can interrupt the wait; that is no refusal of the lock, so the call is repeated.
    do {
        rc = ::flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return std::unexpected(os_failure("lock export bundle " + dir.string(), errno));
    return held;
}

// Ids come from the trace and may hold any characters, so they are escaped as in JSON before they
// enter an error message.
std::string quoted_id(std::string_view id) {
    std::string out;
    cj::append_escaped(out, id);
    return out;
}

// One file to swap: `staged` is the new content, `target` its final place, and `backup` where an
// existing target waits until the export is settled. All three lie under the bundle directory.
struct Replacement {
    fs::path staged;
    fs::path target;
    fs::path backup;
};

// A replacement already done. An empty `backup` means the target did not exist before, so undoing
// it is just deleting the new file.
struct Committed {
    fs::path target;
    std::optional<fs::path> backup;
};

// Undoes committed replacements, last first; reports the first error met.
std::optional<std::string> rollback(const std::vector<Committed>& committed) {
    std::optional<std::string> first;
    for (auto it = committed.rbegin(); it != committed.rend(); ++it) {
        // A target that is already missing is fine, as the aim is to clear the place. If the new
        // file cannot be removed, its backup keeps its own name and the loop goes on with the
        // others.
        if (::unlink(it->target.c_str()) != 0 && errno != ENOENT) {
            if (!first) first = os_text(errno);
            continue;
        }
        if (it->backup && ::rename(it->backup->c_str(), it->target.c_str()) != 0 && !first) first = os_text(errno);
    }
    return first;
}

// Errors are dropped: this is cleanup, and the export's outcome does not depend on it.
void remove_tree(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

// s<N>.txt with a canonical N.
bool is_state_file_name(std::string_view name) {
    // The length test only makes the `substr` calls valid; the id check does the rest. `s12.txt`
    // passes, while `s01.txt` and `notes.txt` fail, so other files in the folder are left alone.
    if (name.size() < 5 || name.substr(name.size() - 4) != ".txt") return false;
    return bundle::is_canonical_state_id(name.substr(0, name.size() - 4));
}

// Works in three phases: replace the targets, set stale state files aside, delete the backups. The
// first two use only renames, which can be undone. With new names s1 and s2 over an earlier s1 to
// s3, the first two are replaced and s3 is set aside, then deleted. The staging folder is removed
// on success and on failure, so callers need not do it. The caller must hold the export lock.
std::expected<void, LocalError> replace_with_rollback(const fs::path& staging, const fs::path& states,
                                                      const std::set<std::string>& new_names, const std::string& uuid,
                                                      const std::vector<Replacement>& replacements) {
    std::vector<Committed> committed;
    for (const auto& r : replacements) {
        std::optional<std::string> error;
        struct stat st {};
        int err = lstat_of(r.target, st);
        std::optional<fs::path> backup;
        // A missing target is normal and simply gets no backup; any other `lstat` error stops the
        // commit before this target is touched.
        if (err != 0 && err != ENOENT) {
            error = os_text(err);
        } else if (err == 0) {
            if (::rename(r.target.c_str(), r.backup.c_str()) != 0) error = os_text(errno);
            else backup = r.backup;
        }
        // If this second rename fails, the old file is already under its backup name. It is put
        // back here because the entry is not yet in `committed`, where `rollback` would find it.
        if (!error && ::rename(r.staged.c_str(), r.target.c_str()) != 0) {
            error = os_text(errno);
            if (backup && ::rename(backup->c_str(), r.target.c_str()) != 0)
                *error = fmt::format("{}; additionally failed to restore {}: {}", *error, r.target.string(), os_text(errno));
        }
        if (error) {
            auto rb = rollback(committed);
            remove_tree(staging);
            if (rb) return std::unexpected(failure(fmt::format("commit replacement {}: {}; rollback also failed: {}", r.target.string(), *error, *rb)));
            return std::unexpected(failure(fmt::format("commit replacement {}: {}", r.target.string(), *error)));
        }
        committed.push_back({r.target, backup});
    }

    // State files of an earlier export that this bundle does not hold are set aside, and only
    // deleted once everything else stands.
    std::vector<std::pair<fs::path, fs::path>> set_aside;
    // Returns an error text, or nothing when all stale files were moved. It does not undo its own
    // moves; the code after it does, using `set_aside`.
    auto stale_phase = [&]() -> std::optional<std::string> {
        DIR* d = ::opendir(states.c_str());
        if (!d) {
            // A version 2 export into a new bundle has no states folder, so there is nothing
            // stale.
            if (errno == ENOENT) return std::nullopt;
            return fmt::format("read states dir {}: {}", states.string(), os_text(errno));
        }
        std::vector<std::string> names;
        for (;;) {
            // `readdir` returns null both at the end and on an error, and only errno tells them
            // apart, so it is cleared before each call.
            errno = 0;
            struct dirent* entry = ::readdir(d);
            if (!entry) {
                // Saved before `closedir`, which may change errno.
                int err = errno;
                ::closedir(d);
                if (err != 0) return fmt::format("read stale state entry: {}", os_text(err));
                break;
            }
            std::string name = entry->d_name;
            if (is_state_file_name(name) && !new_names.contains(name)) names.push_back(std::move(name));
        }
        // The renames start only after the scan is closed, because changing a directory while
        // reading it leaves open which entries `readdir` still returns.
        for (const auto& name : names) {
            auto path = states / name;
            struct stat st {};
            if (int err = lstat_of(path, st); err != 0) return fmt::format("inspect stale state {}: {}", path.string(), os_text(err));
            // `unlink` could not delete a directory later, so it is reported now, while everything
            // can still be undone.
            if (S_ISDIR(st.st_mode)) return fmt::format("stale state {} is a directory", path.string());
            // For s3 this gives `.s3.txt.<uuid>.stale`. The leading dot keeps it from counting as
            // a state file, and the uuid keeps it apart from leftovers of other exports.
            auto aside = states / fmt::format(".{}.{}.stale", name, uuid);
            if (::rename(path.c_str(), aside.c_str()) != 0)
                return fmt::format("stage stale state {}: {}", path.string(), os_text(errno));
            // Recorded only after the rename worked, so the undo loop handles just the files that
            // really moved.
            set_aside.emplace_back(path, aside);
        }
        return std::nullopt;
    };
    // Undoes the work in reverse order: stale files return to their names first, then the
    // replacements are rolled back. Errors met on the way are added to the first message.
    if (auto error = stale_phase()) {
        std::optional<std::string> restore;
        for (const auto& [path, aside] : set_aside)
            if (::rename(aside.c_str(), path.c_str()) != 0 && !restore) restore = os_text(errno);
        if (restore) *error += "; restore also failed: " + *restore;
        auto rb = rollback(committed);
        remove_tree(staging);
        if (rb) return std::unexpected(failure(fmt::format("{}; replacement rollback also failed: {}", *error, *rb)));
        return std::unexpected(failure(std::move(*error)));
    }

    // From here the new bundle stands and there is no way back. A failed `unlink` is ignored: it
    // leaves a hidden extra file, not a broken bundle.
    for (const auto& c : committed)
        if (c.backup) ::unlink(c.backup->c_str());
    for (const auto& s : set_aside) ::unlink(s.second.c_str());
    remove_tree(staging);
    return {};
}

// Writes `a` and then `b`, so a closing newline needs no joined copy of the text. The errors carry
// an empty message, and the callers add which file was being written. A symlink at the path makes
// the open fail.
std::expected<void, LocalError> write_file(const fs::path& path, std::string_view a, std::string_view b = {}) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return std::unexpected(os_failure("", errno));
    for (std::string_view part : {a, b}) {
        while (!part.empty()) {
            ssize_t n = ::write(fd, part.data(), part.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // A write that returns zero sets no errno, so a general I/O error is reported
                // instead.
                int err = n < 0 ? errno : EIO;
                ::close(fd);
                return std::unexpected(os_failure("", err));
            }
            // `write` may accept only part of the data: if it takes 4 of 10 bytes, the loop goes
            // on with the remaining 6.
            part.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // A delayed write error can surface at close, so it counts as a failure. EINTR does not, and
    // the close is not repeated, since Linux has released the descriptor by then.
    if (::close(fd) != 0 && errno != EINTR) return std::unexpected(os_failure("", errno));
    return {};
}

// Turns an exception from the JSON code into an ordinary error. Both exporters call it before they
// touch the disk, so a trace that cannot be serialized changes nothing.
std::expected<std::string, LocalError> serialized(auto&& produce) {
    try {
        return produce();
    } catch (const std::exception& e) {
        return std::unexpected(ipc_client::local_error("serialize trace JSON", {e.what()}));
    }
}

std::expected<bundle::ExportedBundle, LocalError> export_v2(const fs::path& dir, const pt::TraceV2& trace) {
    TRY_ASSIGN(text, serialized([&] { return cj::to_text(trace, cj::Style::Pretty); }));
    TRY_ASSIGN(lock, lock_export_dir(dir));
    auto target = dir / "trace.json";
    if (auto r = inspect_bundle_file(target, "trace JSON"); !r) return std::unexpected(std::move(r.error()));
    // Old state files are deleted below: never through a link that leads out of the bundle.
    auto states = dir / "states";
    if (auto r = inspect_bundle_dir(states, "states directory"); !r) return std::unexpected(std::move(r.error()));
    // One uuid names the staging folder, the backup and the files set aside, so they do not clash
    // with what an interrupted export left behind.
    auto uuid = common::random::uuid_v4();
    auto staging = dir / (std::string(bundle::stage_prefix) + uuid);
    if (auto r = create_dirs(staging, DirKind::Staging); !r) return std::unexpected(std::move(r.error()));
    auto staged = staging / "trace.json";
    if (auto w = write_file(staged, text, "\n"); !w) {
        remove_tree(staging);
        return std::unexpected(ipc_client::local_error("write staged trace to " + staged.string(), {w.error().message}));
    }
    std::vector<Replacement> reps{{staged, target, dir / fmt::format(".trace.json.{}.bak", uuid)}};
    // The empty name set makes each state file of an earlier export stale, so the version 2 bundle
    // does not keep pages that belong to another trace.
    if (auto c = replace_with_rollback(staging, states, {}, uuid, reps); !c) return std::unexpected(std::move(c.error()));
    return bundle::ExportedBundle{std::nullopt, 2, true};
}

// Checks every state id and builds the document before anything is written. After staging there
// are two ways to commit: a bundle without a states folder receives the staged one whole, and an
// existing folder has its files replaced one by one with backups.
std::expected<bundle::ExportedBundle, LocalError> export_v3(const fs::path& dir, const pt::TraceV3& trace) {
    if (trace.version != 3)
        return std::unexpected(failure(fmt::format("trace version {} is not supported (expected 3)", trace.version)));
    auto states = dir / "states";
    std::vector<std::pair<std::string, std::string_view>> files;
    std::set<std::string> names;
    for (const auto& s : trace.states) {
        // The id becomes a file name, so its form is settled before a path is built from it: `s1`
        // is accepted, `../x` is not.
        if (!bundle::is_canonical_state_id(s.id))
            return std::unexpected(failure(fmt::format("state id {} is not canonical (expected s1, s2, ...)", quoted_id(s.id))));
        std::string name = s.id + ".txt";
        if (!names.insert(name).second) return std::unexpected(failure(fmt::format("duplicate state id {}", quoted_id(s.id))));
        // A canonical id holds no slash, so this passes for each id that gets here; it states the
        // rule for the path itself, apart from the id format.
        if ((states / name).parent_path() != states)
            return std::unexpected(failure(fmt::format("state path {} escapes states directory {}", (states / name).string(), states.string())));
        // The view points into the trace's own body text, which avoids a copy and needs `trace` to
        // outlive `files`.
        files.emplace_back(std::move(name), std::string_view(s.body));
    }
    TRY_ASSIGN(text, serialized([&] { return bundle::bundle_document(trace); }));
    if (auto r = inspect_bundle_dir(dir, "output bundle directory"); !r) return std::unexpected(std::move(r.error()));
    if (auto r = create_dirs(dir, DirKind::Output); !r) return std::unexpected(std::move(r.error()));
    if (auto r = inspect_bundle_dir(states, "states directory"); !r) return std::unexpected(std::move(r.error()));
    // Held until the function returns, so staging, commit and cleanup run without another export
    // of this directory in between.
    TRY_ASSIGN(lock, lock_export_dir(dir));
    // Looked up only under the lock, because an export that was waited for may have created the
    // folder in the meantime.
    struct stat st {};
    // A bundle without a states folder yet gets the staged one moved into place whole: nothing
    // there needs a backup, and one rename stands for a thousand.
    bool fresh_states = lstat_of(states, st) == ENOENT;
    if (!fresh_states) {
        if (auto r = create_dirs(states, DirKind::States); !r) return std::unexpected(std::move(r.error()));
        for (const auto& f : files)
            if (auto r = inspect_bundle_file(states / f.first, "state observation"); !r) return std::unexpected(std::move(r.error()));
    }
    auto target = dir / "trace.json";
    if (auto r = inspect_bundle_file(target, "trace JSON"); !r) return std::unexpected(std::move(r.error()));
    auto uuid = common::random::uuid_v4();
    auto staging = dir / (std::string(bundle::stage_prefix) + uuid);
    // Creating the inner folder also creates the staging folder around it, so one call is enough.
    if (auto r = create_dirs(staging / "states", DirKind::Staging); !r) {
        auto e = std::move(r.error());
        e.message = "create staging dir " + staging.string();
        remove_tree(staging);
        return std::unexpected(std::move(e));
    }
    if (auto w = bundle::write_staged_bundle(files, staging / "states", staging, text); !w) {
        remove_tree(staging);
        return std::unexpected(std::move(w.error()));
    }
    Replacement trace_rep{staging / "trace.json", target, dir / fmt::format(".trace.json.{}.bak", uuid)};
    if (fresh_states) {
        // Moved before `trace.json`, so the new document does not appear until the state files it
        // names are in place.
        if (::rename((staging / "states").c_str(), states.c_str()) != 0) {
            int err = errno;
            remove_tree(staging);
            return std::unexpected(failure(fmt::format("commit replacement {}: {}", states.string(), os_text(err))));
        }
        // The files just moved are all in `names`, so the stale phase sets none of them aside.
        if (auto c = replace_with_rollback(staging, states, names, uuid, {trace_rep}); !c) {
            // The states folder did not exist before this export; taking it away restores the bundle.
            remove_tree(states);
            return std::unexpected(std::move(c.error()));
        }
        return bundle::ExportedBundle{states, 3, false};
    }
    std::vector<Replacement> reps;
    reps.reserve(files.size() + 1);
    for (const auto& f : files)
        reps.push_back({staging / "states" / f.first, states / f.first, states / fmt::format(".{}.{}.bak", f.first, uuid)});
    // Added last, because replacements are made in list order: the document changes only after its
    // state files have.
    reps.push_back(std::move(trace_rep));
    if (auto c = replace_with_rollback(staging, states, names, uuid, reps); !c) return std::unexpected(std::move(c.error()));
    return bundle::ExportedBundle{states, 3, false};
}

}  // namespace

// Looks at the last path component and ignores case: `out.JSON` matches, while `a.json.bak` does
// not. A bare `.json` is a hidden file without an extension, so it does not match either.
bool has_json_extension(const fs::path& path) {
    std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..") return false;
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    std::string_view ext = std::string_view(name).substr(dot + 1);
    if (ext.size() != 4) return false;
    for (std::size_t i = 0; i < 4; ++i)
        if (std::tolower(static_cast<unsigned char>(ext[i])) != "json"[i]) return false;
    return true;
}

LocalError output_path_error(const fs::path& path) {
    return failure(fmt::format("--output {} is a JSON file path; Trace v3 writes a bundle directory (`<dir>/trace.json` and "
                               "`<dir>/states/`), not a single file. Use `--output trace` or another directory.",
                               common::text::utf8_lossy(path.string())));
}

// Applies the rules of `inspect_bundle_dir` in words that fit the command-line option. It changes
// nothing on disk, so it can run long before the export.
std::expected<void, LocalError> check_output_dir(const fs::path& path) {
    std::string shown = common::text::utf8_lossy(path.string());
    struct stat st {};
    int err = lstat_of(path, st);
    if (err == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        if (S_ISLNK(st.st_mode)) return std::unexpected(failure(fmt::format("--output {} must not be a symlink", shown)));
        if (has_json_extension(path)) return std::unexpected(output_path_error(path));
        return std::unexpected(failure(fmt::format("--output {} is not a directory; Trace v3 writes a bundle directory "
                                                   "(`<dir>/trace.json` and `<dir>/states/`). Use `--output trace`.",
                                                   shown)));
    }
    if (err == ENOENT) {
        // A missing `trace.json` is refused too; otherwise the export would create a directory
        // with that name.
        if (has_json_extension(path)) return std::unexpected(output_path_error(path));
        return {};
    }
    return std::unexpected(os_failure(fmt::format("inspect --output {}", shown), err));
}

namespace bundle {

// Accepts `s` followed by digits with no leading zero: `s1` and `s10` pass, `s`, `s0`, `s01` and
// `s1a` fail. Each number has one spelling, so comparing ids as text is enough to find duplicates.
bool is_canonical_state_id(std::string_view id) {
    if (id.size() < 2 || id[0] != 's' || id[1] == '0') return false;
    for (char c : id.substr(1))
        if (c < '0' || c > '9') return false;
    return true;
}

// Written key by key so that the page text stays out of the document: each state refers to its
// file instead. Optional fields that are not set are left out, not written as null.
std::string bundle_document(const pt::TraceV3& t) {
    std::string out;
    cj::Writer w(out, cj::Style::Pretty);
    w.begin_object();
    w.key("version");
    w.integer(t.version);
    if (t.purpose) {
        w.key("purpose");
        w.string(*t.purpose);
    }
    if (t.started_at) {
        w.key("started_at");
        w.string(*t.started_at);
    }
    w.key("recorded_at");
    w.string(t.recorded_at);
    w.key("stopped_by");
    w.string(cj::wire_name(t.stopped_by));
    w.key("entry");
    cj::write_any(w, t.entry);
    w.key("recorder");
    cj::write_any(w, t.recorder);
    w.key("states");
    w.begin_array();
    for (const auto& s : t.states) {
        w.begin_object();
        w.key("id");
        w.string(s.id);
        w.key("url");
        w.string(s.url);
        if (s.title) {
            w.key("title");
            w.string(*s.title);
        }
        w.key("page");
        // Must match the file name that `export_v3` builds from the same id, `s1.txt` for `s1`; it
        // is relative to the states folder.
        w.string(s.id + ".txt");
        w.key("truncated");
        w.boolean(s.truncated);
        w.end_object();
    }
    w.end_array();
    w.key("steps");
    cj::write_any(w, t.steps);
    w.end_object();
    return out;
}

// Both directories must exist already. On an error the files written so far are left behind, and
// the caller removes the whole staging folder. State bodies are written as they are, while the
// document gets a closing newline.
std::expected<void, LocalError> write_staged_bundle(const std::vector<std::pair<std::string, std::string_view>>& state_files,
                                                    const fs::path& states_dir, const fs::path& staging_dir,
                                                    std::string_view trace_text) {
    for (const auto& [name, text] : state_files) {
        auto path = states_dir / name;
        if (auto w = write_file(path, text); !w)
            return std::unexpected(ipc_client::local_error("write staged state observation " + path.string(), {w.error().message}));
    }
    auto path = staging_dir / "trace.json";
    if (auto w = write_file(path, trace_text, "\n"); !w)
        return std::unexpected(ipc_client::local_error("write staged trace to " + path.string(), {w.error().message}));
    return {};
}

// Exports without any recovery copy; the functions below add that around it.
std::expected<ExportedBundle, LocalError> export_trace_bundle(const fs::path& dir, const pt::RecordedTrace& trace) {
    if (const auto* v2 = std::get_if<pt::TraceV2>(&trace.value)) return export_v2(dir, *v2);
    return export_v3(dir, std::get<pt::TraceV3>(trace.value));
}

namespace {

// Exports a trace whose recovery copy is settled under the recovery lock: `saved` is the outcome
// of saving it there, `kept` says the file already held this very trace when the lock was taken.
// Either way the file holds it, so a successful export removes the file and a failed one points
// to it.
std::expected<ExportedBundle, LocalError> export_settling_recovery(const fs::path& dir, const pt::RecordedTrace& trace,
                                                                   const std::expected<void, LocalError>& saved, bool kept) {
    auto exported = export_trace_bundle(dir, trace);
    const bool in_file = saved.has_value() || kept;
    if (exported) {
        // Only a file holding this trace is removed; one this save could not replace is not ours.
        if (in_file) record_recovery::clear();
        return exported;
    }
    // The trace is in no recovery file in this case, so the failed save is reported along with the
    // failed export, and the user is not told to recover it.
    if (!in_file)
        return std::unexpected(with_context(std::move(exported.error()),
                                            "also failed to save recovery data: " + saved.error().chain()));
    return std::unexpected(with_context(std::move(exported.error()),
                                        "export failed; the recorded trace was saved and can be recovered with `tolva "
                                        "record stop --output <dir>`"));
}

}  // namespace

// Saves the trace before exporting it, so a failed export does not lose the recording. If the lock
// or the save fails, the export is still tried. `held` lives until the return, which keeps the
// lock over the removal of the file as well.
std::expected<ExportedBundle, LocalError> export_with_recovery(const fs::path& dir, const pt::RecordedTrace& trace) {
    auto held = record_recovery::lock();
    std::expected<void, LocalError> saved =
        held ? record_recovery::save(trace) : std::expected<void, LocalError>(std::unexpected(held.error()));
    return export_settling_recovery(dir, trace, saved, false);
}

// Has three results: an error, an empty optional when no trace is kept, or the trace with its
// finished bundle.
std::expected<std::optional<RecoveredExport>, LocalError> export_kept_trace(const fs::path& dir) {
    if (!record_recovery::exists()) return std::optional<RecoveredExport>{};
    // Read under the lock that the export and the removal hold too, so the file that is removed
    // after the export is the one that was read.
    auto held = record_recovery::lock();
    if (!held) return std::unexpected(std::move(held.error()));
    auto kept = record_recovery::load();
    if (!kept) return std::unexpected(std::move(kept.error()));
    // The first check ran without the lock, so another process may have exported and removed the
    // file before the lock was taken.
    if (!*kept) return std::optional<RecoveredExport>{};
    // The outcome of this save does not decide what follows: `kept` is passed as true, so the file
    // is removed after a good export and pointed to after a failed one.
    auto saved = record_recovery::save(**kept);
    auto exported = export_settling_recovery(dir, **kept, saved, true);
    if (!exported) return std::unexpected(std::move(exported.error()));
    return std::optional<RecoveredExport>(RecoveredExport{std::move(**kept), *exported});
}

}  // namespace bundle

}  // namespace tolva::cli::record
