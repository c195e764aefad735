/*
 * Brings the local folders in line with a server folder tree and reports which folder ids are no
 * longer available. The reconcile function first checks the revision and the whole tree, then
 * inserts or updates folders, and last removes departed ones that no pending work mentions. The
 * references and referenced functions supply that last test from the sync queue and the import
 * tables. Everything runs under the query cache lock and one immediate transaction, so rows and
 * cache revision are committed together.
 */
#include "desktop/library/collection_tree.hpp"

#include <map>

#include "desktop/library/cloud_cache.hpp"
#include "desktop/library/libraries.hpp"
#include "desktop/library/meta.hpp"
#include "desktop/library/query_cache.hpp"
#include "desktop/library/text.hpp"

namespace desktop::library::collection_tree {

namespace {

constexpr const char* kConflict = "Collection tree ID conflicts with an existing local/account folder";

// A non-blank server_id wins over the row's own id, which counts only for folders of server
// origin. The root and purely local folders yield nothing, which keeps them out of the alias map
// and so from ever being treated as departed.
std::optional<std::string> server_identity(const LocalLibraryRecord& l) {
    if (l.id == kRootFolderId) return std::nullopt;
    if (l.server_id && !text::is_blank(*l.server_id)) return l.server_id;
    if (l.origin == "server") return l.id;
    return std::nullopt;
}

}  // namespace

// An empty optional is not an error: it tells reconcile that the set is incomplete, and reconcile
// then deletes no folder. One unreadable JSON text is enough to give up, since it might name any
// folder.
Result<std::optional<std::set<std::string>>> references(db::Connection& connection, std::string_view account_id) {
    std::set<std::string> refs;
    auto add_json = [&](const std::optional<std::string>& text) -> bool {
        if (!text) return true;
        // With exceptions turned off, malformed text comes back as a discarded value instead of
        // throwing. A NULL column has already been accepted above as holding no references.
        auto parsed = nlohmann::json::parse(*text, nullptr, false);
        if (parsed.is_discarded()) return false;
        cloud_cache::json_references(parsed, refs);
        return true;
    };
    {
        auto q = LIB_TRY(connection.prepare(
            "SELECT entity_id,resource_key,operation_key,payload_json,result_json FROM sync_queue WHERE account_id=?1"));
        LIB_TRY_V(q.bind(1, account_id));
        while (LIB_TRY(q.step())) {
            for (int col : {0, 1, 2})
                if (auto v = q.raw_text(col)) refs.insert(*v);
            if (!add_json(q.raw_text(3)) || !add_json(q.raw_text(4))) return std::optional<std::set<std::string>>{};
        }
    }
    {
        auto q = LIB_TRY(connection.prepare(
            "SELECT target_library_id,manifest_json FROM zotero_import_jobs WHERE account_id=?1"));
        LIB_TRY_V(q.bind(1, account_id));
        while (LIB_TRY(q.step())) {
            if (auto v = q.raw_text(0)) refs.insert(*v);
            if (!add_json(q.raw_text(1))) return std::optional<std::set<std::string>>{};
        }
    }
    {
        auto q = LIB_TRY(connection.prepare(
            "SELECT destination_root,local_collection_id FROM zotero_collection_mappings WHERE account_id=?1"));
        LIB_TRY_V(q.bind(1, account_id));
        while (LIB_TRY(q.step())) {
            for (int col : {0, 1})
                if (auto v = q.raw_text(col)) refs.insert(*v);
        }
    }
    return std::optional<std::set<std::string>>(std::move(refs));
}

// Scans every entry instead of looking the id up, because an id may be just one part of a stored
// key and a set lookup would find whole strings only.
bool referenced(const std::set<std::string>& refs, std::string_view id) {
    for (const auto& r : refs)
        if (text::contains_colon_part(r, id)) return true;
    return false;
}

// There are three outcomes: an error for a bad tree, an ID conflict or a failed statement;
// applied=false when the moment is wrong and nothing was written; applied=true after the commit.
// An empty tree is valid and makes every known server folder departed.
Result<ReconciledTree> reconcile(db::Connection& connection, std::string_view account_id,
                                 std::int64_t expected_revision, const std::vector<LocalLibraryRecord>& tree) {
    // Declared before the transaction, so it is also released after it: the open-token check, the
    // invalidation and the commit all happen under this lock.
    auto gate = LIB_TRY(query_cache::lock());
    // Taking the write lock at the start keeps other connections from writing between the checks
    // below and the commit.
    auto tx = LIB_TRY(db::Transaction::begin(connection, db::Begin::Immediate));
    ReconciledTree out;
    const std::int64_t start_revision = LIB_TRY(library_mutations::cache_revision(connection));
    out.cache_revision = start_revision;
    if (gate->has_open_tokens(account_id)) return out;
    if (LIB_TRY(mutation_pending(connection))) return out;
    // The tree belongs to the revision the caller saw. With 7 expected and 8 stored, the result is
    // applied=false with cache_revision 8, and the older tree overwrites nothing.
    if (LIB_TRY(library_mutations::cache_revision(connection)) != expected_revision) return out;

    if (text::is_blank(account_id)) return std::unexpected(std::string("Collection tree account is required"));

    std::map<std::string, std::string> parents;
    // The whole tree is validated before the first write. The root must not be listed, since it is
    // implied as the parent of any folder without one, and a repeated id is rejected through
    // parents.count.
    for (const auto& r : tree) {
        if (r.account_id != account_id || text::is_blank(r.id) || r.id == kRootFolderId || r.origin != "server" ||
            r.sync_status != "synced" || (r.server_id && *r.server_id != r.id) || parents.count(r.id))
            return std::unexpected(std::string("Invalid authoritative collection tree identity"));
        parents[r.id] = r.parent_id.value_or(kRootFolderId);
    }
    // Follows each folder up to the root. With A under B and B under A, the walk from A visits A,
    // B and then A again, which is the cycle. A parent id that has no entry of its own ends the
    // walk as incomplete.
    for (const auto& [start, _] : parents) {
        std::set<std::string> visited;
        std::string at = start;
        while (at != kRootFolderId) {
            if (!visited.insert(at).second) return std::unexpected(std::string("Collection tree contains a cycle"));
            auto it = parents.find(at);
            if (it == parents.end())
                return std::unexpected(std::string("Collection tree is incomplete: missing parent"));
            at = it->second;
        }
    }

    auto local = LIB_TRY(libraries::list_libraries(connection, account_id));
    // Maps a server identity to every id the folder goes by locally. A folder with id L1 and
    // server_id S9 gives S9 the names S9 and L1, so later checks must look at both.
    std::map<std::string, std::set<std::string>> aliases;
    for (const auto& l : local) {
        if (l.id == kRootFolderId) continue;
        if (auto identity = server_identity(l)) {
            auto& set = aliases[*identity];
            set.insert(*identity);
            set.insert(l.id);
        }
    }
    // These pointers refer to elements of local, which must not be changed or resized while the
    // map is in use. The map shows the folders as they were before the merge.
    std::map<std::string, const LocalLibraryRecord*> local_by_id;
    for (const auto& l : local) local_by_id[l.id] = &l;

    auto foreign = LIB_TRY(
        connection.prepare("SELECT EXISTS(SELECT 1 FROM libraries WHERE id=?1 AND account_id!=?2)"));
    // IS NOT also compares NULLs, so a row that already matches is not touched and changes() stays
    // 0. A plain update would count as a change each time and move the revision for nothing.
    auto update = LIB_TRY(connection.prepare(
        "UPDATE libraries SET server_id=?3,name=?4,description=?5,raw_server_json=?6,server_updated_at=?7,"
        "parent_id=?8 WHERE account_id=?1 AND (id=?2 OR server_id=?2) AND sync_status='synced' AND (server_id IS NOT "
        "?3 OR name IS NOT ?4 OR description IS NOT ?5 OR raw_server_json IS NOT ?6 OR server_updated_at IS NOT ?7 "
        "OR parent_id IS NOT ?8)"));
    for (const auto& r : tree) {
        foreign.reset();
        LIB_TRY_V(foreign.bind_all(r.id, account_id));
        LIB_TRY_V(foreign.step());
        if (LIB_TRY(foreign.integer(0)) != 0) return std::unexpected(std::string(kConflict));
        if (auto it = local_by_id.find(r.id); it != local_by_id.end()) {
            const LocalLibraryRecord& l = *it->second;
            // An existing row with this id is accepted if its server_id is the same, or if it has
            // none but came from the server. A purely local folder that happens to share the id
            // stops the merge.
            bool usable_server = l.server_id && !text::is_blank(*l.server_id);
            if (l.id == kRootFolderId || (usable_server && *l.server_id != r.id) ||
                (!usable_server && l.origin != "server"))
                return std::unexpected(std::string(kConflict));
        }
        // One unsynced alias holds back the whole folder. An identity may have no row of its own,
        // hence the lookup before reading the status.
        if (auto a = aliases.find(r.id); a != aliases.end()) {
            bool pending = false;
            for (const auto& alias : a->second) {
                auto it = local_by_id.find(alias);
                if (it != local_by_id.end() && it->second->sync_status != "synced") pending = true;
            }
            // Local changes win until they are synchronised.
            if (pending) continue;
        }
        const std::string parent = r.parent_id.value_or(kRootFolderId);
        if (!local_by_id.count(r.id)) {
            LocalLibraryRecord copy = r;
            copy.parent_id = parent;
            copy.server_id = r.id;
            LIB_TRY_V(libraries::upsert_libraries_in_transaction(connection, account_id, {copy}));
            out.changed = true;
        }
        update.reset();
        LIB_TRY_V(update.bind_all(account_id, r.id, r.id, r.name, r.description, r.raw_server_json,
                                  r.server_updated_at, parent));
        LIB_TRY_V(update.run());
        if (connection.changes() > 0) out.changed = true;
    }

    // Identities known locally but absent from the tree. Reference gathering is skipped when there
    // are none.
    std::vector<std::string> departed;
    for (const auto& [identity, _] : aliases)
        if (!parents.count(identity)) departed.push_back(identity);

    std::optional<std::set<std::string>> refs;
    if (!departed.empty()) refs = LIB_TRY(references(connection, account_id));

    // Every departed name becomes unavailable, but a folder is deletable only if none of its names
    // is referenced or unsynced. If S9 is also L1 and a queued operation mentions L1, both names
    // are unavailable and neither is deletable.
    std::set<std::string> unavailable;
    std::set<std::string> deletable;
    for (const auto& identity : departed) {
        const auto& names = aliases[identity];
        unavailable.insert(names.begin(), names.end());
        if (!refs) continue;
        bool ok = true;
        for (const auto& alias : names) {
            if (referenced(*refs, alias)) ok = false;
            auto it = local_by_id.find(alias);
            if (it != local_by_id.end() && it->second->sync_status != "synced") ok = false;
        }
        if (ok) deletable.insert(names.begin(), names.end());
    }

    if (!deletable.empty()) {
        // Holds server identities, falling back to the local id where server_id is empty, to match
        // the server_item_id of the candidates. A reference to either id protects the document.
        std::set<std::string> protected_ids;
        {
            auto q = LIB_TRY(connection.prepare(
                "SELECT id,COALESCE(NULLIF(server_id,''),id) FROM items WHERE account_id=?1"));
            LIB_TRY_V(q.bind(1, account_id));
            while (LIB_TRY(q.step())) {
                std::string id = LIB_TRY(q.text(0));
                std::string identity = LIB_TRY(q.text(1));
                if (refs && (referenced(*refs, id) || referenced(*refs, identity))) protected_ids.insert(identity);
            }
        }
        std::set<std::string> removable;
        for (const auto& c : LIB_TRY(cloud_cache::pure_cache_candidates(connection, account_id)))
            if (!protected_ids.count(c.server_item_id)) removable.insert(c.local_item_id);

        // Read completely before any delete, because SQLite leaves it undefined whether a running
        // SELECT still sees rows changed in its table.
        std::vector<std::pair<std::string, std::string>> memberships;
        {
            auto q = LIB_TRY(connection.prepare(
                "SELECT item_id,collection_id FROM item_collections WHERE account_id=?1 AND sync_status='synced'"));
            LIB_TRY_V(q.bind(1, account_id));
            while (LIB_TRY(q.step())) memberships.emplace_back(LIB_TRY(q.text(0)), LIB_TRY(q.text(1)));
        }
        auto drop = LIB_TRY(connection.prepare(
            "DELETE FROM item_collections WHERE account_id=?1 AND item_id=?2 AND collection_id=?3 AND "
            "sync_status='synced'"));
        for (const auto& [item, folder] : memberships) {
            if (!deletable.count(folder) || !removable.count(item)) continue;
            drop.reset();
            LIB_TRY_V(drop.bind_all(account_id, item, folder));
            LIB_TRY_V(drop.run());
            if (connection.changes() > 0) out.changed = true;
        }

        // Listed again because the updates above may have given folders new parents, which the
        // parent check below depends on.
        auto folders = LIB_TRY(libraries::list_libraries(connection, account_id));
        auto in_use = LIB_TRY(connection.prepare(
            "SELECT EXISTS(SELECT 1 FROM items WHERE library_id=?1) OR EXISTS(SELECT 1 FROM item_collections WHERE "
            "collection_id=?1)"));
        std::set<std::string> candidates;
        for (const auto& f : folders) {
            // A folder of local origin can be in deletable through its server_id, so origin and
            // status are tested again for each row.
            if (f.origin != "server" || f.sync_status != "synced" || !deletable.count(f.id)) continue;
            in_use.reset();
            LIB_TRY_V(in_use.bind(1, f.id));
            LIB_TRY_V(in_use.step());
            if (LIB_TRY(in_use.integer(0)) == 0) candidates.insert(f.id);
        }
        // A kept folder must keep its parents, so this repeats until nothing changes. With A above
        // B above C and only C kept, the first pass spares B, the second spares A and the third
        // ends the loop.
        for (bool dropped = true; dropped;) {
            dropped = false;
            std::set<std::string> kept_parents;
            for (const auto& f : folders) {
                if (!candidates.count(f.id) && f.parent_id && candidates.count(*f.parent_id))
                    kept_parents.insert(*f.parent_id);
            }
            for (const auto& p : kept_parents) dropped |= candidates.erase(p) > 0;
        }
        auto remove = LIB_TRY(connection.prepare(
            "DELETE FROM libraries WHERE account_id=?1 AND id=?2 AND origin='server' AND sync_status='synced'"));
        for (const auto& id : candidates) {
            remove.reset();
            LIB_TRY_V(remove.bind_all(account_id, id));
            LIB_TRY_V(remove.run());
            if (connection.changes() > 0) out.changed = true;
        }
    }

    out.unavailable_library_ids.assign(unavailable.begin(), unavailable.end());
    // Even with no row changed, a cached snapshot for an unavailable folder would go on being
    // served, so its presence counts as a change and forces the invalidation.
    if (!out.changed && !out.unavailable_library_ids.empty()) {
        if (LIB_TRY(query_cache::has_scope_snapshot(connection, account_id, out.unavailable_library_ids)))
            out.changed = true;
    }
    if (out.changed) out.cache_revision = LIB_TRY(query_cache::invalidate_in_transaction(connection, account_id));
    else out.cache_revision = start_revision;
    out.applied = true;
    LIB_TRY_V(tx.commit());
    return out;
}

}  // namespace desktop::library::collection_tree
