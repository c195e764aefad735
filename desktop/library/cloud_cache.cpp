/*
 * Decides which stored server items are nothing more than a cache of the server, and deletes them
 * or their folder memberships on request. A snapshot reads the revision, the candidates and the
 * known ids in one transaction; reconcile takes a revision back and changes rows only while it is
 * still current. Both hold the query cache gate and hold off while tokens are open or a mutation
 * is pending. Both resolve the library through scope and share one eligibility test, which
 * reconcile runs again on the ids it is given.
 */
#include "desktop/library/cloud_cache.hpp"

#include <map>

#include "common/json/codec.hpp"

#include "desktop/library/meta.hpp"
#include "desktop/library/models.hpp"
#include "desktop/library/query_cache.hpp"
#include "desktop/library/text.hpp"

namespace desktop::library::cloud_cache {

namespace {
constexpr const char* kSettling = "Another library change is still settling";
}

// Turns a library id, local or from the server, into the set of ids its memberships may be stored
// under. An id that matches no live row is not an error: it gives a local-only scope, for which
// eligible and known_item_ids return nothing.
Result<Scope> scope(db::Connection& connection, std::string_view account_id, std::string_view library_id) {
    Scope s;
    if (library_id == kRootFolderId) {
        s.root = true;
        return s;
    }
    // The value can be the id of one row and the server_id of another, so the row whose own id
    // matches sorts first.
    auto stmt = LIB_TRY(connection.prepare(
        "SELECT id,server_id,origin FROM libraries WHERE account_id=?1 AND (id=?2 OR server_id=?2) AND "
        "sync_status!='deleted' ORDER BY id=?2 DESC,id LIMIT 1"));
    LIB_TRY_V(stmt.bind_all(account_id, library_id));
    if (!LIB_TRY(stmt.step())) {
        s.local_only = true;
        return s;
    }
    std::string id = LIB_TRY(stmt.text(0));
    auto server = LIB_TRY(stmt.optional_text(1));
    std::string origin = LIB_TRY(stmt.text(2));
    // A server-origin row with a null server_id goes by its own id. A blank server_id is not
    // replaced this way and leaves the scope local-only.
    if (!server && origin == "server") server = id;
    if (server && text::is_blank(*server)) server.reset();
    s.library_ids.insert(id);
    if (!server) {
        s.local_only = true;
        return s;
    }
    s.server_library_id = server;
    s.library_ids.insert(*server);
    // Several rows can share a server_id, and a membership may name any of them: if L1 and L2 both
    // carry S9, asking for L1 gives L1, L2 and S9.
    auto others = LIB_TRY(connection.prepare(
        "SELECT id FROM libraries WHERE account_id=?1 AND server_id=?2 AND sync_status!='deleted'"));
    LIB_TRY_V(others.bind_all(account_id, *server));
    while (LIB_TRY(others.step())) s.library_ids.insert(LIB_TRY(others.text(0)));
    return s;
}

// Takes object keys as well as string values, at every depth: {"a":["b",1]} adds a and b and
// passes over the number. A name too many only keeps an item from being deleted.
void json_references(const nlohmann::json& value, std::set<std::string>& out) {
    if (value.is_string()) {
        out.insert(value.get<std::string>());
    } else if (value.is_array()) {
        for (const auto& v : value) json_references(v, out);
    } else if (value.is_object()) {
        for (const auto& [k, v] : value.items()) {
            out.insert(k);
            json_references(v, out);
        }
    }
}

Result<std::vector<Candidate>> eligible(db::Connection& connection, std::string_view account_id, const Scope& sc) {
    std::vector<Candidate> candidates;
    if (sc.local_only) return candidates;
    // No row of another origin may share the item's server id. Files and unsynced memberships are
    // looked for under the local id, the server id and the id of every row sharing it, since
    // either may be recorded under any of these.
    auto base = LIB_TRY(connection.prepare(
        "SELECT i.id,COALESCE(i.server_id,i.id) FROM items i WHERE i.account_id=?1 AND i.origin='server' AND "
        "i.sync_status='synced' AND i.is_deleted=0 AND trim(COALESCE(i.server_id,i.id))!='' "
        "AND NOT EXISTS(SELECT 1 FROM items o WHERE o.account_id=?1 AND o.origin!='server' AND "
        "COALESCE(NULLIF(o.server_id,''),o.id)=COALESCE(i.server_id,i.id)) "
        "AND NOT EXISTS(SELECT 1 FROM item_files f WHERE f.item_id=i.id OR f.item_id=COALESCE(i.server_id,i.id) OR "
        "f.item_id IN(SELECT a.id FROM items a WHERE a.account_id=?1 AND "
        "COALESCE(NULLIF(a.server_id,''),a.id)=COALESCE(i.server_id,i.id))) "
        "AND NOT EXISTS(SELECT 1 FROM item_collections c WHERE c.account_id=?1 AND c.sync_status!='synced' AND "
        "(c.item_id=i.id OR c.item_id=COALESCE(i.server_id,i.id) OR c.item_id IN(SELECT a.id FROM items a WHERE "
        "a.account_id=?1 AND COALESCE(NULLIF(a.server_id,''),a.id)=COALESCE(i.server_id,i.id)))) "
        "ORDER BY i.id"));
    LIB_TRY_V(base.bind(1, account_id));
    while (LIB_TRY(base.step())) candidates.push_back({LIB_TRY(base.text(0)), LIB_TRY(base.text(1))});

    // Local-only scopes have already returned, so a scope without a server library is the root,
    // where folder membership does not matter.
    if (sc.server_library_id) {
        auto memberships =
            LIB_TRY(connection.prepare("SELECT collection_id FROM item_collections WHERE account_id=?1 AND item_id=?2"));
        std::vector<Candidate> kept;
        for (auto& c : candidates) {
            // SQLite refuses new bindings on a statement that has been stepped and not reset.
            memberships.reset();
            LIB_TRY_V(memberships.bind_all(account_id, c.local_item_id));
            bool in_scope = false;
            while (LIB_TRY(memberships.step())) {
                if (sc.library_ids.count(LIB_TRY(memberships.text(0)))) in_scope = true;
            }
            if (in_scope) kept.push_back(std::move(c));
        }
        candidates = std::move(kept);
    }
    if (candidates.empty()) return candidates;

    std::set<std::string> tokens;
    std::set<std::string> exact;
    {
        // Queue rows count whatever their state. The key columns go to tokens, where an id may be
        // one part of a longer key; strings out of the JSON columns go to exact and must equal an
        // id.
        auto queue = LIB_TRY(connection.prepare(
            "SELECT entity_id,payload_json,resource_key,operation_key,result_json FROM sync_queue WHERE account_id=?1"));
        LIB_TRY_V(queue.bind(1, account_id));
        while (LIB_TRY(queue.step())) {
            for (int col : {0, 2, 3}) {
                if (auto v = queue.raw_text(col)) tokens.insert(*v);
            }
            for (int col : {1, 4}) {
                auto v = queue.raw_text(col);
                if (!v) continue;
                auto parsed = nlohmann::json::parse(*v, nullptr, false);
                // Nothing counts as pure cache while the queue holds something unreadable.
                if (parsed.is_discarded()) return std::vector<Candidate>{};
                json_references(parsed, exact);
            }
        }
    }
    {
        // This is not narrowed to the account, so work listed for another account also holds back
        // an item of the same id.
        auto work = LIB_TRY(connection.prepare("SELECT item_id FROM zotero_job_work"));
        while (LIB_TRY(work.step())) {
            if (auto v = work.raw_text(0)) exact.insert(*v);
        }
    }
    // Groups local ids by server id, so that a reference to one row protects its siblings: with A
    // and B both under S, a queue entry naming B keeps A from being a candidate.
    std::map<std::string, std::set<std::string>> aliases;
    {
        auto all = LIB_TRY(connection.prepare("SELECT id,COALESCE(NULLIF(server_id,''),id) FROM items WHERE account_id=?1"));
        LIB_TRY_V(all.bind(1, account_id));
        while (LIB_TRY(all.step())) aliases[LIB_TRY(all.text(1))].insert(LIB_TRY(all.text(0)));
    }

    std::vector<Candidate> out;
    for (auto& c : candidates) {
        if (text::is_blank(c.server_item_id)) continue;
        std::set<std::string> names;
        if (auto it = aliases.find(c.server_item_id); it != aliases.end()) names = it->second;
        names.insert(c.local_item_id);
        names.insert(c.server_item_id);
        bool referenced = false;
        for (const auto& x : names) {
            if (exact.count(x)) {
                referenced = true;
                break;
            }
            for (const auto& r : tokens) {
                if (text::contains_colon_part(r, x)) {
                    referenced = true;
                    break;
                }
            }
            if (referenced) break;
        }
        if (!referenced) out.push_back(std::move(c));
    }
    return out;
}

// Takes neither the gate nor a transaction itself; the root scope lets items through whatever
// folders they are in.
Result<std::vector<Candidate>> pure_cache_candidates(db::Connection& connection, std::string_view account_id) {
    Scope root;
    root.root = true;
    return eligible(connection, account_id, root);
}

Result<std::vector<std::string>> known_item_ids(db::Connection& connection, std::string_view account_id,
                                                const Scope& sc) {
    std::vector<std::string> out;
    if (sc.local_only) return out;
    // Our own writer keeps the ids' bytes as stored; nlohmann's would throw on a folder id
    // that is not valid UTF-8 and leave the gate poisoned.
    const std::string ids =
        common::json::to_text(std::vector<std::string>(sc.library_ids.begin(), sc.library_ids.end()));
    // This is wider than eligible: items with files, pending changes or a local origin count too,
    // provided the server has an id for them. Rows sharing a server id give one result, and
    // invalid or null JSON is read as an empty object so that json_extract cannot fail. The third
    // parameter is true for the root and bypasses the folder test.
    auto stmt = LIB_TRY(connection.prepare(
        "SELECT DISTINCT COALESCE(NULLIF(i.server_id,''),i.id) AS server_id FROM items i WHERE i.account_id=?1 AND "
        "i.is_deleted=0 AND (NULLIF(i.server_id,'') IS NOT NULL OR i.origin='server') AND "
        "trim(COALESCE(NULLIF(i.server_id,''),i.id))!='' AND json_extract(CASE WHEN json_valid(i.raw_server_json) "
        "THEN i.raw_server_json ELSE '{}' END,'$.parent_item_id') IS NULL AND (?3 OR EXISTS(SELECT 1 FROM "
        "item_collections c WHERE c.account_id=?1 AND c.item_id=i.id AND c.collection_id IN(SELECT value FROM "
        "json_each(?2)))) ORDER BY server_id"));
    LIB_TRY_V(stmt.bind_all(account_id, ids, !sc.server_library_id.has_value()));
    while (LIB_TRY(stmt.step())) out.push_back(LIB_TRY(stmt.text(0)));
    return out;
}

Result<Snapshot> snapshot(db::Connection& connection, std::string_view account_id, std::string_view library_id) {
    auto gate = LIB_TRY(query_cache::lock());
    if (gate->has_open_tokens(account_id)) return std::unexpected(std::string(kSettling));
    // One transaction makes the revision, the candidates and the known ids describe the same state
    // of the database.
    auto tx = LIB_TRY(db::Transaction::begin(connection, db::Begin::Deferred));
    std::int64_t revision = LIB_TRY(library_mutations::cache_revision(connection));
    if (LIB_TRY(mutation_pending(connection)) || LIB_TRY(library_mutations::cache_revision(connection)) != revision)
        return std::unexpected(std::string(kSettling));
    Scope sc = LIB_TRY(scope(connection, account_id, library_id));
    Snapshot out;
    out.cache_revision = revision;
    out.server_library_id = sc.server_library_id;
    out.local_only_scope = sc.local_only;
    out.candidates = LIB_TRY(eligible(connection, account_id, sc));
    out.known_item_ids = LIB_TRY(known_item_ids(connection, account_id, sc));
    LIB_TRY_V(tx.commit());
    return out;
}

Result<Reconciled> reconcile(db::Connection& connection, std::string_view account_id, std::string_view library_id,
                             std::int64_t expected_revision, const std::vector<std::string>& deleted_item_ids,
                             const std::vector<std::string>& removed_membership_ids) {
    auto gate = LIB_TRY(query_cache::lock());
    if (library_id == kRootFolderId && !removed_membership_ids.empty())
        return std::unexpected(std::string("Root scope has no removable folder membership"));
    // An immediate transaction takes SQLite's write lock before the checks below, so no other
    // connection can change the rows between the revision check and the deletes.
    auto tx = LIB_TRY(db::Transaction::begin(connection, db::Begin::Immediate));
    Reconciled out;
    out.cache_revision = LIB_TRY(library_mutations::cache_revision(connection));
    // A stale revision is an ordinary outcome, not an error: the caller gets the current revision,
    // and applied is not set.
    if (gate->has_open_tokens(account_id) || LIB_TRY(mutation_pending(connection)) ||
        LIB_TRY(library_mutations::cache_revision(connection)) != expected_revision)
        return out;
    Scope sc = LIB_TRY(scope(connection, account_id, library_id));
    std::set<std::string> eligible_ids;
    // Eligibility is worked out again inside the write transaction. Requested ids that fail it, or
    // lie outside the scope, are skipped silently and do not appear in the result.
    if (!deleted_item_ids.empty() || !removed_membership_ids.empty()) {
        for (auto& c : LIB_TRY(eligible(connection, account_id, sc))) eligible_ids.insert(c.local_item_id);
    }
    std::set<std::string> deletions(deleted_item_ids.begin(), deleted_item_ids.end());
    auto drop_memberships = LIB_TRY(connection.prepare("DELETE FROM item_collections WHERE account_id=?1 AND item_id=?2"));
    auto drop_item = LIB_TRY(connection.prepare("DELETE FROM items WHERE account_id=?1 AND id=?2"));
    for (const auto& id : deletions) {
        if (!eligible_ids.count(id)) continue;
        // Memberships in every folder go, not just those in scope. The item is deleted last
        // because changes() reports on the latest delete, and only an item row that really went is
        // listed.
        drop_memberships.reset();
        LIB_TRY_V(drop_memberships.bind_all(account_id, id));
        LIB_TRY_V(drop_memberships.run());
        drop_item.reset();
        LIB_TRY_V(drop_item.bind_all(account_id, id));
        LIB_TRY_V(drop_item.run());
        if (connection.changes() > 0) out.deleted_item_ids.push_back(id);
    }
    std::set<std::string> removals(removed_membership_ids.begin(), removed_membership_ids.end());
    std::set<std::string> deleted(out.deleted_item_ids.begin(), out.deleted_item_ids.end());
    auto drop_one = LIB_TRY(
        connection.prepare("DELETE FROM item_collections WHERE account_id=?1 AND item_id=?2 AND collection_id=?3"));
    for (const auto& id : removals) {
        // A deleted item has lost its memberships already, so it is reported as deleted and not as
        // removed too.
        if (!eligible_ids.count(id) || deleted.count(id)) continue;
        int removed = 0;
        // The membership may be stored under any id of the folder. With L1 and S9 in scope and a
        // row under S9 alone, the counts 0 and 1 add up to 1, and the item is listed once.
        for (const auto& folder : sc.library_ids) {
            drop_one.reset();
            LIB_TRY_V(drop_one.bind_all(account_id, id, folder));
            LIB_TRY_V(drop_one.run());
            removed += connection.changes();
        }
        if (removed > 0) out.removed_membership_ids.push_back(id);
    }
    // The new revision commits together with the deletes, so a later reconcile that still holds
    // the old one is turned away. When nothing was deleted the revision stays as it was, yet the
    // call still counts as applied.
    if (!out.deleted_item_ids.empty() || !out.removed_membership_ids.empty())
        out.cache_revision = LIB_TRY(query_cache::invalidate_in_transaction(connection, account_id));
    out.applied = true;
    LIB_TRY_V(tx.commit());
    return out;
}

}  // namespace desktop::library::cloud_cache
