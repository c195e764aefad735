/*
 * Installs a skill bundle into the skills folder of each requested harness under a home directory,
 * and gathers one result or error per harness. For each harness it takes a lock in the skill
 * folder, reads the marker file there, looks for local changes that a non-forced install must not
 * overwrite, then writes either as custom content or through transaction::write_bundle. Writes are
 * first staged and then committed one by one. The marker is the state shared between runs: while
 * an update is under way it also holds the earlier digests, which lets a later run resume.
 */
#include "tolva/skill_install/transaction.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "common/fs/fs.hpp"
#include "tolva/skill_install/marker.hpp"
#include "tolva/skill_install/storage.hpp"

namespace tolva::skill_install {

namespace fs = std::filesystem;

std::string_view status_json(InstallStatus s) {
    switch (s) {
        case InstallStatus::Installed: return "installed";
        case InstallStatus::Updated: return "updated";
        case InstallStatus::Skipped: return "skipped";
    }
    // Reached only if the value matches no enumerator.
    return "";
}

std::string_view status_text(InstallStatus s) {
    return s == InstallStatus::Skipped ? "skipped (already exists; use --force)" : status_json(s);
}

namespace {

// Any failure to query the path counts as absence, and so does a dangling symlink, because status
// follows links.
bool path_exists(const fs::path& p) {
    std::error_code ec;
    auto st = fs::status(p, ec);
    return !ec && fs::exists(st);
}

// Content files in the order they are replaced: SKILL.md last, so a tool that reads the
// folder meanwhile never finds a new entry point over old references.
std::vector<const std::pair<const std::string, std::string>*> write_order(const SkillBundle& bundle,
                                                                          const auto& include) {
    // The pointers borrow from bundle.files, so the bundle must outlive the returned vector.
    std::vector<const std::pair<const std::string, std::string>*> out;
    for (const auto& entry : bundle.files)
        if (include(entry)) out.push_back(&entry);
    std::stable_sort(out.begin(), out.end(), [](auto* a, auto* b) {
        bool am = a->first == skill_main_file, bm = b->first == skill_main_file;
        // When just one side is SKILL.md, the other sorts first: b.md, SKILL.md, a.md becomes
        // a.md, b.md, SKILL.md.
        if (am != bm) return bm;
        return a->first < b->first;
    });
    return out;
}

// Prepares every file before the caller commits any, so a rejected path or failed preparation ends
// the install while the old content is still in place. The result keeps the order of the input.
std::expected<std::vector<PendingWrite>, Error> stage(const fs::path& skill_dir,
                                                      const std::vector<const std::pair<const std::string, std::string>*>& files) {
    std::vector<PendingWrite> staged;
    for (const auto* entry : files) {
        auto dest = resource_path(skill_dir, entry->first);
        if (!dest) return std::unexpected(dest.error());
        auto w = PendingWrite::prepare_resource(skill_dir, entry->first, entry->second);
        if (!w) return std::unexpected(w.error());
        staged.push_back(std::move(*w));
    }
    return staged;
}

std::expected<void, Error> write_marker(const fs::path& marker, std::string_view text) {
    auto w = PendingWrite::prepare(marker, text);
    if (!w) return std::unexpected(w.error());
    return PendingWrite::commit(std::move(*w));
}

std::expected<void, Error> custom_write(const fs::path& skill_dir, const SkillBundle& bundle) {
    auto staged = stage(skill_dir, write_order(bundle, [](const auto&) { return true; }));
    if (!staged) return std::unexpected(staged.error());
    // The marker goes in before the content, so if a commit below fails the folder is already
    // recorded as custom. Staging comes earlier still, so a staging failure leaves the marker
    // unchanged.
    if (auto m = write_marker(skill_dir / marker_file_name, custom_marker_text); !m) return m;
    for (auto& w : *staged) {
        if (auto c = PendingWrite::commit(std::move(w)); !c)
            return std::unexpected(with_context(c.error(), "custom protection recorded, but skill content was not replaced"));
    }
    return {};
}

Error conflicts_error(const std::vector<std::string>& lines) {
    std::string text = "skill installation conflicts; content preserved:";
    for (const auto& l : lines) text += "\n" + l;
    text += "\nUse --force to replace conflicting skill files.";
    return error(std::move(text));
}

// Finds files that an earlier built-in install recorded, that the new bundle no longer has, and
// whose content still matches the recorded digest. Without a built-in marker nothing is retired.
std::expected<std::set<std::string>, Error> retired_set(const fs::path& skill_dir, const SkillBundle& bundle,
                                                        const SourceMarker& marker) {
    std::set<std::string> out;
    const auto* built_in = marker.get<SourceMarker::BuiltIn>();
    if (!built_in) return out;
    PreviousMap candidates;
    if (built_in->marker.previous) candidates = *built_in->marker.previous;
    // Where both maps name a path, the digest from files replaces the one from previous.
    for (const auto& [p, d] : built_in->marker.files) candidates[p] = d;
    for (const auto& [path, digest] : candidates) {
        // An empty digest means the path did not exist when the pending marker was written, so
        // there is nothing to retire.
        if (bundle.files.contains(path) || !digest) continue;
        auto d = installed_digest(skill_dir, path);
        if (!d) return std::unexpected(d.error());
        // A file edited since it was recorded does not match and stays on disk, even under force.
        if (*d && **d == *digest) out.insert(path);
    }
    return out;
}

std::expected<InstallStatus, Error> install_one_at_home(const fs::path& home, HarnessId id, const InstallRequest& req) {
    const fs::path skill_dir = skills_dir_for_home(id, home) / skill_name;
    const fs::path skill_md = skill_dir / skill_main_file;
    const fs::path marker_path = skill_dir / marker_file_name;
    if (already_installed(skill_md, req.force, marker_path)) return InstallStatus::Skipped;
    std::error_code ec;
    // The folder must exist before locking, since the lock file lives inside it.
    fs::create_directories(skill_dir, ec);
    if (ec) return std::unexpected(with_context(os_error("", ec.value()), "create " + skill_dir.string()));
    auto lock = common::fs::FileLock::acquire(skill_dir / lock_file_name);
    if (!lock) return std::unexpected(with_context(os_error("", lock.error().code.value()), "lock " + skill_dir.string()));
    // Checked again because another process may have finished an install while this one waited for
    // the lock.
    if (already_installed(skill_md, req.force, marker_path)) return InstallStatus::Skipped;
    const bool existed = path_exists(skill_md);

    SourceMarker marker{SourceMarker::Absent{}};
    // A forced custom install ignores the old marker, so failing to read it cannot block that
    // case. In the other cases a read error stops the install, even with force.
    if (!(req.custom && req.force)) {
        auto m = read_skill_marker(marker_path);
        if (!m) return std::unexpected(m.error());
        marker = std::move(*m);
    }
    if (!req.force) {
        const DigestMap n = req.bundle.hashes();
        std::vector<std::string> lines;
        // Collects conflict lines from several checks so they are reported together; only a failed
        // check returns early.
        auto add = [&](std::expected<ConflictLines, Error> r) -> std::expected<void, Error> {
            if (!r) return std::unexpected(r.error());
            lines.insert(lines.end(), r->begin(), r->end());
            return {};
        };
        if (marker.is<SourceMarker::Invalid>())
            return std::unexpected(error(marker_path.string() + ": invalid source marker; use --force to replace it"));
        if (const auto* b = marker.get<SourceMarker::BuiltIn>(); b && b->marker.previous) {
            // An interrupted update may be resumed only with the same bundle, because the recorded
            // digests describe that target.
            if (req.custom || b->marker.files != n)
                return std::unexpected(error(marker_path.string() +
                                             ": unfinished update targets another skill package; use --force to replace it"));
            if (auto r = add(unfinished_update_conflicts(skill_dir, n, *b->marker.previous)); !r) return std::unexpected(r.error());
            if (auto r = add(new_resource_conflicts(skill_dir, n, &b->marker.files)); !r) return std::unexpected(r.error());
        } else if (b) {
            DigestMap recorded = b->marker.files;
            // Without force and without a pending update, this point is reached only when SKILL.md
            // was not found, so its recorded digest is left out of the comparison.
            recorded.erase(std::string(skill_main_file));
            if (auto r = add(changed_resources(skill_dir, recorded)); !r) return std::unexpected(r.error());
            if (auto r = add(new_resource_conflicts(skill_dir, n, &recorded)); !r) return std::unexpected(r.error());
        } else {
            if (auto r = add(new_resource_conflicts(skill_dir, n, nullptr)); !r) return std::unexpected(r.error());
        }
        if (!lines.empty()) return std::unexpected(conflicts_error(lines));
    }
    if (req.custom) {
        if (auto w = custom_write(skill_dir, req.bundle); !w) return std::unexpected(w.error());
    } else {
        auto retired = retired_set(skill_dir, req.bundle, marker);
        if (!retired) return std::unexpected(retired.error());
        if (auto w = transaction::write_bundle(skill_dir, req.bundle, *retired); !w) return std::unexpected(w.error());
    }
    return existed ? InstallStatus::Updated : InstallStatus::Installed;
}

}  // namespace

// Returns false under force, when SKILL.md is missing, or when the marker still holds previous
// digests, so an interrupted update is resumed without force.
bool already_installed(const fs::path& skill_md, bool force, const fs::path& marker) {
    if (force || !path_exists(skill_md)) return false;
    auto m = read_skill_marker(marker);
    // With an unreadable marker, an existing SKILL.md is left alone.
    if (!m) return true;
    const auto* b = m->get<SourceMarker::BuiltIn>();
    return !(b && b->marker.previous);
}

// A failure in one harness is recorded and the loop goes on; skipped installs count as results,
// not errors.
InstallSkillOutput install_to_harnesses_at_home(const fs::path& home, const InstallRequest& request) {
    InstallSkillOutput out;
    for (HarnessId id : request.harnesses) {
        auto r = install_one_at_home(home, id, request);
        std::string name(as_str(id));
        if (r) out.results.push_back({name, skills_dir_for_home(id, home) / skill_name / skill_main_file, *r});
        else out.errors.push_back({name, r.error().chain()});
    }
    return out;
}

InstallSkillOutput install_to_harnesses(const InstallRequest& request) {
    auto home = request.home ? request.home : harness::home_dir();
    // No harness was tried, so the error is filed under "*".
    if (!home) return InstallSkillOutput{{}, {{"*", "could not resolve home directory"}}};
    return install_to_harnesses_at_home(*home, request);
}

namespace transaction {

// Say the disk has SKILL.md with digest A and old.md with B, and the bundle has SKILL.md with A
// and new.md with C, with old.md retired. Then previous is SKILL.md=A, old.md=B, new.md=empty;
// only new.md is staged. The pending marker is written, new.md committed, old.md removed, and the
// final marker written.
std::expected<void, Error> write_bundle(const fs::path& skill_dir, const SkillBundle& bundle,
                                        const std::set<std::string>& retired) {
    const DigestMap n = bundle.hashes();
    std::set<std::string> touched(retired);
    for (const auto& [p, d] : n) touched.insert(p);
    PreviousMap previous;
    for (const auto& p : touched) {
        auto d = installed_digest(skill_dir, p);
        if (!d) return std::unexpected(d.error());
        previous.emplace(p, std::move(*d));
    }
    auto changed = write_order(bundle, [&](const auto& entry) {
        auto it = previous.find(entry.first);
        // Files whose digest already matches are not rewritten, so a resumed run repeats only what
        // is left.
        return !(it != previous.end() && it->second && *it->second == n.at(entry.first));
    });
    auto staged = stage(skill_dir, changed);
    if (!staged) return std::unexpected(staged.error());
    const fs::path marker_path = skill_dir / marker_file_name;
    const BundleMarker final_marker{2, SkillSource::Bundled, n, std::nullopt};

    bool retired_gone = std::all_of(retired.begin(), retired.end(), [&](const auto& p) { return !previous.at(p); });
    // With no content to change, the pending stage is skipped and just the final marker is
    // written.
    if (staged->empty() && retired_gone) return write_marker(marker_path, final_marker.to_json_line());

    const BundleMarker pending{2, SkillSource::Bundled, n, previous};
    // Must land before the first content change: if the run stops later, this marker tells the
    // next one what each file was before.
    if (auto m = write_marker(marker_path, pending.to_json_line()); !m) return m;
    for (auto& w : *staged) {
        if (auto c = PendingWrite::commit(std::move(w)); !c)
            return std::unexpected(with_context(c.error(), "skill update interrupted; its pending marker permits a safe retry"));
    }
    // Old files go only after the new content, SKILL.md included, is in place.
    for (const auto& rel : retired) {
        auto p = resource_path(skill_dir, rel);
        if (!p) return std::unexpected(p.error());
        if (auto r = remove_resource(skill_dir, rel); !r) return r;
    }
    // Dropping the previous digests is what marks the update as complete; until this commit
    // succeeds, the next run goes through the install again instead of skipping.
    auto w = PendingWrite::prepare(marker_path, final_marker.to_json_line());
    if (!w) return std::unexpected(w.error());
    if (auto c = PendingWrite::commit(std::move(*w)); !c)
        return std::unexpected(with_context(c.error(), "skill content installed; ownership finalization will be retried"));
    return {};
}

}  // namespace transaction

}  // namespace tolva::skill_install
