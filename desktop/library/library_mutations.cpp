/*
 * Carries a change to folders or folder membership through two phases around one pending record in
 * the account database. prepare_owned checks the request, pauses the import jobs it collides with
 * and stores the record with a token; finish then applies the change locally, gives up on an
 * unknown outcome, or cancels, and removes the record. While a record exists, no second change can
 * be prepared and cache_scope_with_snapshot writes nothing. The recovery functions close leftover
 * records as unknown. Where both are taken, the query cache gate comes before the database
 * transaction.
 */
#include "desktop/library/library_mutations.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/random/random.hpp"
#include "desktop/library/companion.hpp"
#include "desktop/library/items.hpp"
#include "desktop/library/libraries.hpp"
#include "desktop/library/meta.hpp"
#include "desktop/library/records.hpp"
#include "desktop/library/text.hpp"

namespace desktop::library::library_mutations {

namespace {

// The table of the import jobs' links by operation: the companion's while it describes the
// account file, else the account file's own.
std::string job_links(db::Connection& connection) {
    // An error from the companion check counts as not current, so the caller falls back to the
    // account file's own table. The name goes straight into SQL text, so it must remain one of
    // these two constants.
    auto current = companion::current_in_transaction(connection);
    return current && *current ? "support.ij_links" : "zotero_job_work";
}

bool is_root(std::string_view id) { return id == kRootFolderId; }

// Runs one statement with the given parameters to completion.
template <class... Args>
Result<void> run(db::Connection& connection, std::string_view sql, const Args&... args) {
    auto stmt = LIB_TRY(connection.prepare(sql));
    LIB_TRY_V(stmt.bind_all(args...));
    LIB_TRY_V(stmt.run());
    return {};
}

// No record gives an empty optional, while a record that cannot be parsed is an error, so a
// damaged one is not mistaken for none.
Result<std::optional<PendingMutation>> read_pending(db::Connection& connection) {
    auto stored = LIB_TRY(meta::get_meta(connection, meta_keys::kLibraryMutationPending));
    if (!stored) return std::optional<PendingMutation>{};
    auto record = common::json::from_text<PendingMutation>(*stored);
    if (!record) return std::unexpected(record.error().to_string());
    return std::optional<PendingMutation>(std::move(*record));
}

// The account a leftover record is finished under. The database file belongs to the
// trimmed account id, so a record whose account differs only by surrounding blanks is this
// account's own record and must not block the database for ever.
std::string recovery_account(const PendingMutation& record, std::string_view account_id) {
    // The stored spelling is returned, not the caller's, because finish_in_transaction compares
    // accounts exactly. With a truly different account the caller's id goes back and that
    // comparison fails.
    if (text::trim(record.account) == text::trim(account_id)) return record.account;
    return std::string(account_id);
}

}  // namespace

// ---- targets ----

Result<FolderRef> folder(db::Connection& connection, std::string_view account_id,
                         const std::optional<std::string>& folder_id) {
    // A missing id and the root id both mean the root, which has no server id. Callers therefore
    // test is_root before they treat a null server_id as a folder still syncing.
    if (!folder_id || is_root(*folder_id)) return FolderRef{kRootFolderId, std::nullopt};
    // The id may be a local or a server one. origin='server' evaluates to 0 for other origins and
    // 1 for server rows, so a local copy wins over the server copy of the same folder.
    auto stmt = LIB_TRY(connection.prepare(
        "SELECT id, server_id, origin FROM libraries WHERE account_id=?1 AND (id=?2 OR server_id=?2) AND "
        "sync_status!='deleted' ORDER BY origin='server',id LIMIT 1"));
    LIB_TRY_V(stmt.bind_all(account_id, *folder_id));
    if (LIB_TRY(stmt.step())) {
        FolderRef f;
        f.local_id = LIB_TRY(stmt.text(0));
        f.server_id = LIB_TRY(stmt.optional_text(1));
        std::string origin = LIB_TRY(stmt.text(2));
        // A row of server origin may lack a server_id; its own id is then the server's.
        if (!f.server_id && origin == "server") f.server_id = f.local_id;
        return f;
    }
    if (text::starts_with(*folder_id, "zotero")) return std::unexpected(std::string("Selected folder no longer exists"));
    // An id with no live row is taken to be a server id not stored locally, and serves as both
    // ids. Ids starting with "zotero" are local, so for them a missing row is an error above.
    return FolderRef{*folder_id, *folder_id};
}

// Collects the ids under which one document is stored, plus its server id if known. With rows
// zotero:A and zotero:B sharing server id s1, asking for zotero:A finds A first, takes s1 from it,
// then adds B through s1.
Result<DocumentRef> document(db::Connection& connection, std::string_view account_id, std::string_view document_id) {
    if (text::starts_with(document_id, "zotero-file:"))
        return std::unexpected(std::string("Folder membership requires a document ID"));
    auto stmt = LIB_TRY(connection.prepare(
        "SELECT id, server_id FROM items WHERE account_id=?1 AND is_deleted=0 AND (id=?2 OR server_id=?2) ORDER BY "
        "origin='server',id"));
    LIB_TRY_V(stmt.bind_all(account_id, document_id));
    DocumentRef d;
    bool first = true;
    // Only the first row decides the server id, and the sort puts local copies ahead of server
    // ones.
    std::optional<std::string> first_server;
    while (LIB_TRY(stmt.step())) {
        d.local_ids.insert(LIB_TRY(stmt.text(0)));
        auto server = LIB_TRY(stmt.optional_text(1));
        if (first) first_server = server;
        first = false;
    }
    // Without a server id on the first row, the given id itself is used, unless its prefix marks
    // it as local. A "zotero:" document not yet synced therefore ends with no server id.
    if (first_server) d.server_id = first_server;
    else if (!text::starts_with(document_id, "zotero:")) d.server_id = std::string(document_id);
    d.local_ids.insert(std::string(document_id));
    if (d.server_id) {
        // Unlike the first query, this one does not filter on is_deleted, so deleted copies with
        // the same server id are included.
        auto all = LIB_TRY(connection.prepare("SELECT id FROM items WHERE account_id=?1 AND server_id=?2"));
        LIB_TRY_V(all.bind_all(account_id, *d.server_id));
        while (LIB_TRY(all.step())) d.local_ids.insert(LIB_TRY(all.text(0)));
    }
    return d;
}

// Gathers a folder and its descendants in both local and server ids. If folder L1 has server id s1
// and child L2 has parent_id s1, the result is {L1, s1, L2}.
Result<std::set<std::string>> folder_scope(db::Connection& connection, std::string_view account_id,
                                           std::string_view folder_id) {
    // parent_id may hold either kind of id, hence the two join conditions. UNION drops rows
    // already seen, which also ends the recursion if parents form a loop.
    auto stmt = LIB_TRY(connection.prepare(
        "WITH RECURSIVE tree(id,server_id) AS (SELECT id,server_id FROM libraries WHERE account_id=?1 AND (id=?2 OR "
        "server_id=?2) UNION SELECT l.id,l.server_id FROM libraries l JOIN tree t ON l.parent_id=t.id OR "
        "l.parent_id=t.server_id WHERE l.account_id=?1) SELECT id FROM tree UNION SELECT server_id FROM tree WHERE "
        "server_id IS NOT NULL"));
    LIB_TRY_V(stmt.bind_all(account_id, folder_id));
    std::set<std::string> out;
    while (LIB_TRY(stmt.step())) out.insert(LIB_TRY(stmt.text(0)));
    // The asked id is in the scope even when no row matches, so later checks against the scope
    // still catch the folder itself.
    out.insert(std::string(folder_id));
    return out;
}

// Keeps length and order, so results line up with the input. The root maps to null, and one folder
// without a server id fails the whole call.
Result<std::vector<std::optional<std::string>>> resolve_collection_ids(
    db::Connection& connection, std::string_view account_id, const std::vector<std::optional<std::string>>& ids) {
    std::vector<std::optional<std::string>> out;
    out.reserve(ids.size());
    for (const auto& id : ids) {
        FolderRef f = LIB_TRY(folder(connection, account_id, id));
        if (f.server_id) out.push_back(f.server_id);
        else if (is_root(f.local_id)) out.push_back(std::nullopt);
        else return std::unexpected(std::string("Wait for the folder to finish syncing"));
    }
    return out;
}

// ---- effects ----

Result<std::vector<std::string>> affected(db::Connection& connection, std::string_view account_id,
                                          const Mutation& m) {
    std::set<std::string> scope;
    if ((m.kind == "move_collection" || m.kind == "delete_collection") && m.collection_id)
        scope = LIB_TRY(folder_scope(connection, account_id, *m.collection_id));

    std::set<std::string> deleted_documents;
    std::set<std::string> file_owners;
    if (m.kind == "delete_items") {
        auto owners = LIB_TRY(connection.prepare(
            "SELECT item_id FROM item_files WHERE account_id=?1 AND (id=?2 OR remote_attachment_id=?2)"));
        for (const auto& [key, _] : m.items) {
            owners.reset();
            LIB_TRY_V(owners.bind_all(account_id, key));
            bool any = false;
            while (LIB_TRY(owners.step())) {
                file_owners.insert(LIB_TRY(owners.text(0)));
                any = true;
            }
            // A key that names a file touches only that file's owner, and the document is not
            // counted as deleted. Only a key matching no file is looked up as a document.
            if (!any) {
                DocumentRef d = LIB_TRY(document(connection, account_id, key));
                deleted_documents.insert(d.local_ids.begin(), d.local_ids.end());
            }
        }
    }
    if (m.kind == "delete_collection" && m.with_items.value_or(false)) {
        // Deleting a folder with its items takes the members of each folder in the scope,
        // subfolders included.
        auto members = LIB_TRY(
            connection.prepare("SELECT item_id FROM item_collections WHERE account_id=?1 AND collection_id=?2"));
        for (const auto& id : scope) {
            members.reset();
            LIB_TRY_V(members.bind_all(account_id, id));
            while (LIB_TRY(members.step())) deleted_documents.insert(LIB_TRY(members.text(0)));
        }
    }
    // Maps each local id of a document to the folder it leaves: for a remove the mutation's own
    // folder, otherwise the source given with the item. Both ids of that folder are kept, so a
    // payload naming either one matches.
    std::map<std::string, std::set<std::string>> folder_sets;
    if (m.kind != "delete_items") {
        for (const auto& [key, value] : m.items) {
            std::optional<std::string> source = m.kind == "remove" ? m.collection_id : value;
            FolderRef first = LIB_TRY(folder(connection, account_id, source));
            FolderRef second = LIB_TRY(folder(connection, account_id, first.local_id));
            std::set<std::string> set{first.local_id};
            if (second.server_id) set.insert(*second.server_id);
            DocumentRef d = LIB_TRY(document(connection, account_id, key));
            for (const auto& local : d.local_ids) folder_sets[local] = set;
        }
    }

    // Restricted to operations and jobs of this account and task format whose manifest is a valid,
    // non-empty JSON array.
    auto rows = LIB_TRY(connection.prepare(
        "SELECT DISTINCT q.id,q.action,q.payload_json,w.item_id FROM sync_queue q JOIN zotero_job_work w ON "
        "w.operation_id=q.id JOIN zotero_import_jobs j ON j.id=w.job_id WHERE q.account_id=?1 AND q.entity_type=?2 "
        "AND j.account_id=?1 AND j.task_format=?2 AND json_valid(j.manifest_json) AND "
        "json_array_length(j.manifest_json)>0"));
    LIB_TRY_V(rows.bind_all(account_id, kTaskFormat));
    // An operation can come back in several rows with different items; the set keeps its id once.
    std::set<std::string> result;
    while (LIB_TRY(rows.step())) {
        std::string id = LIB_TRY(rows.text(0));
        std::string action = LIB_TRY(rows.text(1));
        std::string payload_text = LIB_TRY(rows.text(2));
        std::string item_id = LIB_TRY(rows.text(3));
        nlohmann::json payload;
        try {
            payload = nlohmann::json::parse(payload_text);
        } catch (const std::exception& e) {
            // An unreadable payload stops the whole mutation, because its conflicts cannot be
            // judged.
            return std::unexpected(std::string(e.what()));
        }
        auto str_field = [&](const char* name) -> std::optional<std::string> {
            if (!payload.is_object()) return std::nullopt;
            auto it = payload.find(name);
            if (it == payload.end() || !it->is_string()) return std::nullopt;
            return it->get<std::string>();
        };
        auto local_collection = str_field("localCollectionId");
        auto parent_collection = str_field("parentLocalCollectionId");
        bool hit = false;
        // When a folder moves or goes away, an operation conflicts if its payload targets that
        // scope or has its parent there, whatever its action.
        if (!scope.empty() && ((local_collection && scope.count(*local_collection)) ||
                               (parent_collection && scope.count(*parent_collection))))
            hit = true;
        // Moving a document out of L1 hits its queued membership_add for L1, but not one for L9,
        // which remains valid.
        if (!hit && (m.kind == "move" || m.kind == "remove") && action == "membership_add") {
            auto fs = folder_sets.find(item_id);
            if (fs != folder_sets.end() && local_collection && fs->second.count(*local_collection)) hit = true;
        }
        if (!hit && deleted_documents.count(item_id)) hit = true;
        // Removing a file stops only the actions that prepare, upload or attach files for its
        // owner; other work on the document goes on.
        if (!hit && file_owners.count(item_id) &&
            (action == "oss_upload" || action == "attachment_create" || action == "local_prepare"))
            hit = true;
        if (hit) result.insert(id);
    }
    return std::vector<std::string>(result.begin(), result.end());
}

// Makes the local half of the change and expects the caller's transaction, since one mutation
// spans many statements and a failure midway must not be committed.
Result<void> apply(db::Connection& connection, std::string_view account_id, const Mutation& m) {
    // Both folders are resolved before anything is written, so a vanished one fails early.
    FolderRef source = LIB_TRY(folder(connection, account_id, m.collection_id));
    FolderRef destination = LIB_TRY(folder(connection, account_id, m.destination_id));

    if (m.kind == "delete_items") {
        std::vector<std::string> keys;
        for (const auto& [key, _] : m.items) keys.push_back(key);
        return items::delete_items_in_transaction(connection, account_id, keys);
    }
    if (m.kind == "move_collection") {
        auto scope = LIB_TRY(folder_scope(connection, account_id, source.local_id));
        // The scope holds the folder itself and its descendants; accepting any of them as
        // destination would create a parent loop.
        if (scope.count(destination.local_id)) return std::unexpected(std::string("Cannot move a folder inside itself"));
        LIB_TRY_V(run(connection, "UPDATE libraries SET parent_id=?3 WHERE account_id=?1 AND (id=?2 OR server_id=?2)",
                      account_id, source.local_id, destination.local_id));
        for (const auto& id : scope) {
            LIB_TRY_V(run(connection, "DELETE FROM zotero_collection_mappings WHERE account_id=?1 AND local_collection_id=?2",
                          account_id, id));
        }
        return {};
    }
    if (m.kind == "delete_collection") {
        auto scope = LIB_TRY(folder_scope(connection, account_id, source.local_id));
        // Order matters within each folder: items are marked deleted while the membership rows
        // still say which ones belong, and only then are those rows removed. Items whose
        // library_id was this folder fall back to the root.
        for (const auto& id : scope) {
            if (m.with_items.value_or(false)) {
                LIB_TRY_V(run(connection,
                              "UPDATE items SET is_deleted=1 WHERE account_id=?1 AND id IN(SELECT item_id FROM "
                              "item_collections WHERE account_id=?1 AND collection_id=?2)",
                              account_id, id));
            }
            LIB_TRY_V(run(connection, "DELETE FROM item_collections WHERE account_id=?1 AND collection_id=?2",
                          account_id, id));
            LIB_TRY_V(run(connection, "UPDATE items SET library_id='__root__' WHERE account_id=?1 AND library_id=?2",
                          account_id, id));
            LIB_TRY_V(run(connection,
                          "UPDATE libraries SET sync_status='deleted' WHERE account_id=?1 AND (id=?2 OR server_id=?2)",
                          account_id, id));
        }
        return {};
    }
    // add, move, remove
    for (const auto& [key, value] : m.items) {
        DocumentRef d = LIB_TRY(document(connection, account_id, key));
        std::string old_folder;
        if (m.kind == "remove") old_folder = source.local_id;
        else old_folder = LIB_TRY(folder(connection, account_id, value)).local_id;
        // An add leaves existing memberships alone. Move and remove clear the old folder from each
        // local copy of the document.
        if (m.kind != "add") {
            for (const auto& local : d.local_ids) {
                // A membership may store the folder's local or server id, so the two subqueries
                // translate old_folder in both directions.
                LIB_TRY_V(run(connection,
                              "DELETE FROM item_collections WHERE account_id=?1 AND item_id=?2 AND (collection_id=?3 "
                              "OR collection_id IN(SELECT id FROM libraries WHERE account_id=?1 AND server_id=?3) OR "
                              "collection_id IN(SELECT server_id FROM libraries WHERE account_id=?1 AND id=?3))",
                              account_id, local, old_folder));
                LIB_TRY_V(run(connection,
                              "UPDATE items SET library_id='__root__' WHERE account_id=?1 AND id=?2 AND library_id=?3",
                              account_id, local, old_folder));
            }
        }
        // The root has no membership rows, so a move there ends with the removal above.
        if (m.kind != "remove" && !is_root(destination.local_id)) {
            // One row is inserted although several copies may exist: the sort prefers a local copy
            // and LIMIT 1 stops there. An existing membership is only marked synced, and a
            // document without a live row adds nothing.
            LIB_TRY_V(run(connection,
                          "INSERT INTO item_collections(account_id,item_id,collection_id,sync_status) "
                          "SELECT account_id,id,?3,'synced' FROM items WHERE account_id=?1 AND (id=?2 OR "
                          "server_id=?2) AND is_deleted=0 ORDER BY origin='server',id LIMIT 1 "
                          "ON CONFLICT(account_id,item_id,collection_id) DO UPDATE SET sync_status=excluded.sync_status",
                          account_id, key, destination.local_id));
        }
    }
    return {};
}

// Marks the operations as overtaken and interrupts their unfinished jobs. Needs an open
// transaction, because job_links asks about the companion inside one.
Result<void> invalidate(db::Connection& connection, std::string_view account_id,
                        const std::vector<std::string>& operation_ids) {
    if (operation_ids.empty()) return {};
    // Finished operations keep their status but still get the flag and the error text; an
    // operation in 'in_flight', for example, becomes 'failed'.
    auto queue = LIB_TRY(connection.prepare(
        "UPDATE sync_queue SET payload_json=json_set(payload_json,'$.invalidated',json('true')),status=CASE WHEN "
        "status IN('succeeded','not_applicable') THEN status ELSE 'failed' END,last_error=?4 WHERE id=?1 AND "
        "account_id=?2 AND entity_type=?3"));
    // The update runs once per operation, so a job at generation 4 linked to two of them ends at
    // 6. Rely on the number having changed, not on the size of the step.
    auto jobs = LIB_TRY(connection.prepare(
        "UPDATE zotero_import_jobs SET status='interrupted',desired_control='interrupt',error_message=?4,"
        "run_generation=run_generation+1 WHERE account_id=?1 AND task_format=?2 AND status NOT "
        "IN('stopped','completed','completed_with_errors') AND id IN(SELECT job_id FROM " + job_links(connection) +
        " WHERE operation_id=?3)"));
    for (const auto& op : operation_ids) {
        queue.reset();
        LIB_TRY_V(queue.bind_all(op, account_id, kTaskFormat, kChangedError));
        LIB_TRY_V(queue.run());
        jobs.reset();
        LIB_TRY_V(jobs.bind_all(account_id, kTaskFormat, op, kChangedError));
        LIB_TRY_V(jobs.run());
    }
    return {};
}

// ---- life cycle ----

Result<PreparedMutation> prepare_owned(db::Connection& connection, std::string_view account_id, const Mutation& m,
                                       const query_cache::MutationOwner& owner) {
    auto gate = LIB_TRY(query_cache::lock());
    // Checked under the gate, before anything is read or written for this owner.
    LIB_TRY_V(query_cache::ensure_current(owner));
    if (m.kind == "remove" || m.kind == "move_collection" || m.kind == "delete_collection") {
        if (!m.collection_id || is_root(*m.collection_id))
            return std::unexpected(std::string("A non-root folder is required"));
    } else if (m.kind != "add" && m.kind != "move" && m.kind != "delete_items") {
        return std::unexpected(std::string("Invalid library mutation"));
    }
    auto tx = LIB_TRY(db::Transaction::begin(connection, db::Begin::Immediate));
    if (LIB_TRY(mutation_pending(connection)))
        return std::unexpected(std::string("Another library change is still settling"));

    FolderRef collection = LIB_TRY(folder(connection, account_id, m.collection_id));
    FolderRef destination = LIB_TRY(folder(connection, account_id, m.destination_id));
    // The destination needs a server id unless it is the root, which has none by nature.
    if ((m.kind == "add" || m.kind == "move" || m.kind == "move_collection") && !destination.server_id &&
        !is_root(destination.local_id))
        return std::unexpected(std::string("Wait for the destination folder to finish syncing"));

    // Keyed by server document id, so two local copies of one document become a single entry. The
    // value is the server id of the source folder, null for the root and for deletions.
    std::map<std::string, std::optional<std::string>> server_items;
    for (const auto& [key, value] : m.items) {
        if (m.kind == "delete_items") {
            if (text::starts_with(key, "zotero:") || text::starts_with(key, "zotero-file:")) {
                auto ids = LIB_TRY(items::resolve_remote_item_ids(connection, account_id, {key}));
                for (auto& id : ids) server_items[id] = std::nullopt;
            } else {
                server_items[key] = std::nullopt;
            }
            continue;
        }
        DocumentRef d = LIB_TRY(document(connection, account_id, key));
        if (!d.server_id) {
            // A document without a server id has nothing to list here for a remove; apply still
            // clears its local membership. Other kinds need the id and fail.
            if (m.kind == "remove") continue;
            return std::unexpected(std::string("Wait for the document to finish syncing"));
        }
        FolderRef f = LIB_TRY(folder(connection, account_id, value));
        server_items[*d.server_id] = f.server_id;
    }

    if (m.kind == "move_collection") {
        auto scope = LIB_TRY(folder_scope(connection, account_id, *m.collection_id));
        if (scope.count(destination.local_id)) return std::unexpected(std::string("Cannot move a folder inside itself"));
    }

    std::vector<std::string> operations = LIB_TRY(affected(connection, account_id, m));
    if (!operations.empty()) {
        // Jobs are paused before the busy check and in the same transaction, so the two see one
        // state. Jobs already stopped or completed are not touched.
        auto pause = LIB_TRY(connection.prepare(
            "UPDATE zotero_import_jobs SET status='paused',desired_control='pause',run_generation=run_generation+1 "
            "WHERE account_id=?1 AND task_format=?2 AND status NOT IN('stopped','completed','completed_with_errors') "
            "AND id IN(SELECT job_id FROM " + job_links(connection) + " WHERE operation_id=?3)"));
        for (const auto& op : operations) {
            pause.reset();
            LIB_TRY_V(pause.bind_all(account_id, kTaskFormat, op));
            LIB_TRY_V(pause.run());
        }
        // Both statuses mean that a write may still be under way. With three operations and one in
        // flight, all linked jobs are paused and the call fails, and a retry can succeed once that
        // status changes.
        auto busy = LIB_TRY(connection.prepare(
            "SELECT EXISTS(SELECT 1 FROM sync_queue WHERE id=?1 AND status IN('in_flight','needs_reconcile'))"));
        bool settling = false;
        for (const auto& op : operations) {
            busy.reset();
            LIB_TRY_V(busy.bind(1, op));
            LIB_TRY_V(busy.step());
            if (LIB_TRY(busy.integer(0)) != 0) settling = true;
        }
        if (settling) {
            // The pauses stay so the settling writes stop being re-leased; no record is written.
            LIB_TRY_V(tx.commit());
            return std::unexpected(std::string("Import writes are still settling; retry after they finish"));
        }
    }

    // The operation list is stored with the request, so finish invalidates what was found here and
    // need not search again after the rows have changed.
    PendingMutation pending{common::random::uuid_v4(), std::string(account_id), m, operations, owner};
    LIB_TRY_V(query_cache::invalidate_in_transaction(connection, account_id));
    LIB_TRY_V(meta::set_meta(connection, meta_keys::kLibraryMutationPending, common::json::to_text(pending)));
    LIB_TRY_V(tx.commit());
    return PreparedMutation{pending.token, collection.server_id, destination.server_id, std::move(server_items)};
}

// Second phase, run with the gate already held. "apply" changes the local rows and invalidates the
// operations, "unknown" only invalidates them, and "cancel" does neither and leaves paused jobs
// paused. All three invalidate cached queries and delete the record in one transaction.
Result<void> finish_in_transaction(db::Connection& connection, std::string_view account_id, std::string_view token,
                                   std::string_view outcome) {
    if (outcome != "apply" && outcome != "unknown" && outcome != "cancel")
        return std::unexpected(std::string("Invalid mutation outcome"));
    auto tx = LIB_TRY(db::Transaction::begin(connection, db::Begin::Immediate));
    auto record = LIB_TRY(read_pending(connection));
    if (!record) return std::unexpected(std::string("No pending library change"));
    // Token and account must both match, so a late finish cannot close a newer change.
    if (record->token != token || record->account != account_id)
        return std::unexpected(std::string("Library change identity does not match"));
    if (outcome == "apply") LIB_TRY_V(apply(connection, account_id, record->request));
    if (outcome != "cancel") LIB_TRY_V(invalidate(connection, account_id, record->operations));
    LIB_TRY_V(query_cache::invalidate_in_transaction(connection, account_id));
    LIB_TRY_V(run(connection, "DELETE FROM app_meta WHERE key=?1", meta_keys::kLibraryMutationPending));
    LIB_TRY_V(tx.commit());
    return {};
}

Result<void> finish(db::Connection& connection, std::string_view account_id, std::string_view token,
                    std::string_view outcome) {
    auto gate = LIB_TRY(query_cache::lock());
    return finish_in_transaction(connection, account_id, token, outcome);
}

// Closes any leftover record, whoever owned it. The outcome is "unknown" because the record does
// not tell whether the server took the change, so the local rows stay and the colliding imports
// are stopped.
Result<void> recover_interrupted_mutation(db::Connection& connection, std::string_view account_id) {
    auto record = LIB_TRY(read_pending(connection));
    if (!record) return {};
    return finish(connection, recovery_account(*record, account_id), record->token, "unknown");
}

Result<void> recover_departed_mutations(db::Connection& connection, std::string_view account_id) {
    auto gate = LIB_TRY(query_cache::lock());
    auto record = LIB_TRY(read_pending(connection));
    // Only a record whose owner is no longer current is closed here; one without an owner, or with
    // a living one, is left in place.
    if (record && record->owner) {
        auto current = query_cache::ensure_current(*record->owner);
        if (!current) {
            // A poisoned lock says nothing about the owner, so it is reported and not read as a
            // departure.
            if (current.error() == kPoisonedLock) return std::unexpected(current.error());
            // The gate is held since the top of this function, hence the inner variant and not
            // finish, which would lock it again.
            LIB_TRY_V(finish_in_transaction(connection, recovery_account(*record, account_id), record->token, "unknown"));
        }
    }
    auto departed = LIB_TRY(gate->departed_owners(account_id));
    for (const auto& owner : departed) LIB_TRY_V(gate->retire_owner(connection, account_id, owner));
    return {};
}

// ---- scope caching ----

Result<bool> cache_scope_with_snapshot(db::Connection& connection, std::string_view account_id,
                                       std::int64_t expected_revision,
                                       const std::vector<LocalLibraryRecord>& folders,
                                       const std::vector<LocalItemRecord>& documents,
                                       const std::optional<query_cache::LibraryQuerySnapshot>& snapshot,
                                       bool invalidate_flag) {
    if (snapshot && invalidate_flag)
        return std::unexpected(std::string("Cannot save and invalidate query snapshots together"));
    auto gate = LIB_TRY(query_cache::lock());
    if (gate->has_open_tokens(account_id)) return false;
    auto tx = LIB_TRY(db::Transaction::begin(connection, db::Begin::Immediate));
    if (LIB_TRY(mutation_pending(connection))) return false;
    // Data fetched at revision 7 is dropped if the database now stands at 8, so an old answer
    // cannot overwrite newer rows.
    if (LIB_TRY(cache_revision(connection)) != expected_revision) return false;
    LIB_TRY_V(libraries::upsert_libraries_in_transaction(connection, account_id, folders));
    LIB_TRY_V(items::upsert_items_in_transaction(connection, account_id, documents));
    if (snapshot) {
        // The rows above are already written here, but returning false skips the commit, so rows
        // and snapshot are saved together or not at all.
        if (snapshot->cache_revision != expected_revision) return false;
        if (!LIB_TRY(query_cache::put(connection, account_id, *snapshot, now_millis()))) return false;
    }
    if (invalidate_flag) LIB_TRY_V(query_cache::invalidate_in_transaction(connection, account_id));
    LIB_TRY_V(tx.commit());
    return true;
}

}  // namespace desktop::library::library_mutations
