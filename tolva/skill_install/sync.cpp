/*
 * Visits each harness's skill folder under a home, brings built-in copies up to this program's
 * bundle and sorts the outcomes into a report. A folder with nothing installed is left before any
 * lock is taken; otherwise the marker is read under the lock and yields a baseline, the digests
 * the installed files should have. If the disk differs from the baseline, or a new file would land
 * on a foreign one, the folder is paused and nothing is updated. If not, the bundle goes through
 * the transaction, or just the marker is renewed where that is enough.
 */
#include "tolva/skill_install/sync.hpp"

#include <optional>
#include <set>
#include <system_error>
#include <variant>

#include "common/fs/fs.hpp"
#include "tolva/skill_install/marker.hpp"
#include "tolva/skill_install/storage.hpp"
#include "tolva/skill_install/transaction.hpp"

namespace tolva::skill_install {

namespace fs = std::filesystem;

std::string_view pause_reason_text(PauseReason r) {
    switch (r) {
        case PauseReason::UntrackedDiffers: return "untracked installation differs from the bundled skill";
        case PauseReason::LegacyNoBaseline: return "older bundled installation has no content baseline";
        case PauseReason::LocalChanges: return "local changes detected";
        case PauseReason::InvalidMarker: return "unrecognized or damaged source marker";
        case PauseReason::ForeignPendingUpdate: return "another skill version has an unfinished update; reinstall with --force";
    }
    return "";
}

namespace {

enum class Outcome { Synced, UpToDate, Custom };
struct Pause {
    PauseReason reason;
    std::vector<std::string> lines;
};
struct Busy {};
using Visit = std::variant<std::monostate, Outcome, Pause, Busy, Error>;  // monostate: nothing installed

// Whether the path exists; an error other than absence is returned.
std::expected<bool, Error> lookup(const fs::path& p) {
    std::error_code ec;
    auto st = fs::status(p, ec);
    // A missing path can come back as an error code too, so that one code counts as absence rather
    // than failure. status follows links, so a link to nothing is also absent.
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(os_error("", ec.value()));
    return !ec && fs::exists(st);
}

std::set<std::string> as_set(std::vector<std::string> v) { return {v.begin(), v.end()}; }

// Needs the folder's lock, which `visit` takes, because it acts on digests it has just read. The
// checks that can pause come before the calls that write.
Visit sync_locked(const fs::path& skill_dir, const SkillBundle& bundle, const DigestMap& built_in) {
    const fs::path skill_md = skill_dir / skill_main_file;
    const fs::path marker_path = skill_dir / marker_file_name;
    auto marker = read_skill_marker(marker_path);
    if (!marker) return marker.error();

    DigestMap baseline;
    std::vector<std::string> conflicts;
    if (marker->is<SourceMarker::Custom>()) return Outcome::Custom;
    if (marker->is<SourceMarker::Invalid>()) return Pause{PauseReason::InvalidMarker, {marker_path.string() + ": invalid source marker"}};
    const auto* b = marker->get<SourceMarker::BuiltIn>();
    // A `previous` map marks an update that was interrupted. It can be finished only with the
    // package it was meant for, so the digests must equal this bundle's exactly.
    if (b && b->marker.previous) {
        if (b->marker.files != built_in)
            return Pause{PauseReason::ForeignPendingUpdate,
                         {marker_path.string() + ": unfinished update targets another skill package"}};
        auto c = unfinished_update_conflicts(skill_dir, built_in, *b->marker.previous);
        if (!c) return c.error();
        if (!c->empty()) return Pause{PauseReason::LocalChanges, std::move(*c)};
        // Files that existed before the update but are not in the bundle are handed over as the
        // retired set, as in an ordinary update.
        auto w = transaction::write_bundle(skill_dir, bundle, as_set(keys_missing_from(*b->marker.previous, built_in)));
        if (!w) return w.error();
        return Outcome::Synced;
    }
    if (b) {
        baseline = b->marker.files;
        auto c = changed_resources(skill_dir, baseline);
        if (!c) return c.error();
        conflicts = std::move(*c);
    } else {
        auto d = installed_digest(skill_dir, skill_main_file);
        if (!d) return d.error();
        // `visit` lets a folder through on its marker alone, so SKILL.md can be missing here.
        if (!*d) return Pause{PauseReason::LocalChanges, {skill_md.string() + ": deleted"}};
        const std::string& main_digest = built_in.at(std::string(skill_main_file));
        bool known;
        PauseReason reason;
        // Without a record per file, only SKILL.md can be recognised. An old hashed marker vouches
        // for one digest; in the other cases the official list does. The current bundled text is
        // accepted in both.
        if (const auto* h = marker->get<SourceMarker::LegacyHashed>()) {
            known = **d == h->digest || **d == main_digest;
            reason = PauseReason::LocalChanges;
        } else {
            known = is_official_skill_digest(**d) || **d == main_digest;
            reason = marker->is<SourceMarker::Absent>() ? PauseReason::UntrackedDiffers : PauseReason::LegacyNoBaseline;
        }
        if (!known) return Pause{reason, {skill_md.string() + ": " + std::string(pause_reason_text(reason))}};
        // The baseline now holds this one file, so the other bundled files are checked as
        // newcomers below.
        baseline.emplace(std::string(skill_main_file), **d);
    }
    auto fresh = new_resource_conflicts(skill_dir, built_in, &baseline);
    if (!fresh) return fresh.error();
    conflicts.insert(conflicts.end(), fresh->begin(), fresh->end());
    if (!conflicts.empty()) return Pause{PauseReason::LocalChanges, std::move(conflicts)};
    // A marker of this very bundle over files that all still match it: those files were just
    // hashed against the same digests, so there is nothing to compare or write.
    if (b && b->marker.files == built_in) return Outcome::UpToDate;

    // A baseline with `references/gone.md`, which the bundle lacks, puts that path in the set, and
    // this alone calls for a write even if the bundled files all match.
    auto stale = as_set(keys_missing_from(baseline, built_in));
    bool differs = false;
    for (const auto& [path, digest] : built_in) {
        auto d = installed_digest(skill_dir, path);
        if (!d) return d.error();
        if (!*d || **d != digest) {
            differs = true;
            break;
        }
    }
    if (differs || !stale.empty()) {
        auto w = transaction::write_bundle(skill_dir, bundle, stale);
        if (!w) return w.error();
        return Outcome::Synced;
    }
    if (b && b->marker.files == built_in) return Outcome::UpToDate;
    // Reached when the content is right but the marker is not: it is absent, of an older form, or
    // lacks a file that is on disk with the bundled content. Only the marker is replaced, and the
    // folder counts as up to date.
    const BundleMarker fresh_marker{2, SkillSource::Bundled, built_in, std::nullopt};
    auto w = PendingWrite::prepare(marker_path, fresh_marker.to_json_line());
    if (!w) return w.error();
    if (auto c = PendingWrite::commit(std::move(*w)); !c) return c.error();
    return Outcome::UpToDate;
}

// Either SKILL.md or a marker counts as installed. Looking before locking matters: taking the lock
// can create the lock file, which would leave a trace in homes that have no skill.
Visit visit(const fs::path& skill_dir, const SkillBundle& bundle, const DigestMap& built_in) {
    auto md = lookup(skill_dir / skill_main_file);
    if (!md) return md.error();
    if (!*md) {
        auto mk = lookup(skill_dir / marker_file_name);
        if (!mk) return mk.error();
        if (!*mk) return std::monostate{};
    }
    // Never waits: a folder another process is writing is simply tried on the next run.
    auto lock = common::fs::FileLock::try_acquire(skill_dir / lock_file_name);
    if (!lock) return with_context(os_error("", lock.error().code.value()), "lock " + skill_dir.string());
    if (!lock->held()) return Busy{};
    return sync_locked(skill_dir, bundle, built_in);
}

}  // namespace

namespace sync {

// The bundle and its digests are computed once for all folders, and a failing folder does not stop
// the rest. Results follow the order of `all_harnesses`; a folder with nothing installed matches
// no branch and goes unreported.
SyncReport sync_installed_skills(const fs::path& home) {
    SyncReport report;
    const SkillBundle bundle = SkillBundle::bundled();
    const DigestMap built_in = bundle.hashes();
    for (HarnessId id : all_harnesses) {
        const fs::path skill_dir = skills_dir_for_home(id, home) / skill_name;
        Visit v = visit(skill_dir, bundle, built_in);
        if (auto* o = std::get_if<Outcome>(&v)) {
            (*o == Outcome::Synced ? report.synced : *o == Outcome::UpToDate ? report.up_to_date : report.custom).push_back(id);
        } else if (auto* p = std::get_if<Pause>(&v)) {
            // Both lists grow together, so index i in one describes the same folder as index i in
            // the other.
            report.paused.emplace_back(id, p->reason);
            report.pause_details.emplace_back(id, std::move(p->lines));
        } else if (std::holds_alternative<Busy>(v)) {
            report.busy.push_back(id);
        } else if (auto* e = std::get_if<Error>(&v)) {
            report.failed.emplace_back(id, e->chain());
        }
    }
    return report;
}

}  // namespace sync

}  // namespace tolva::skill_install
