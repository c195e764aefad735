/*
 * Turns a selection of Zotero documents into a stored import job and later readies each document
 * of that job for upload. Creation runs in one immediate transaction: it matches each document to
 * an existing item where it can, builds its folder chain, and queues operations linked by
 * dependencies, from local_prepare to attachment_create. Preparation handles one document: it
 * checks the lease, compares the source database and PDF with what was frozen at creation, copies
 * the PDF, then checks the lease again in a write transaction and hands the file to the document's
 * pending operations. The payload JSON in sync_queue carries what passes from the first half to
 * the second.
 */
#include "desktop/zotero/jobs.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <tuple>

#include "common/random/random.hpp"
#include "desktop/library/account_db.hpp"
#include "desktop/library/file_store.hpp"
#include "desktop/library/files.hpp"
#include "desktop/library/import/jobs.hpp"
#include "desktop/library/import/sql.hpp"
#include "desktop/library/items.hpp"
#include "desktop/library/libraries.hpp"
#include "desktop/library/meta.hpp"
#include "desktop/library/query_cache.hpp"
#include "desktop/library/records.hpp"
#include "desktop/zotero/diagnostics.hpp"
#include "desktop/zotero/reader.hpp"

namespace desktop::zotero {

namespace fs = std::filesystem;
namespace db = desktop::library::db;
namespace imp = desktop::library::import;

namespace {

using imp::sql::ask;
using imp::sql::kNoRows;
using imp::sql::query;
using imp::sql::run;
using imp::sql::write_json;

// Id of the top-level library. resolve_target accepts it without a lookup and ensure_destination
// ends its climb there. The insert in create_from_preview_inner spells the same text inside its
// SQL, so the two must stay equal.
constexpr const char* kRoot = "__root__";

// Serves the check that refuses a request ID made of whitespace. The untrimmed ID is what is
// stored and looked up, so "a" and " a" are two different requests.
std::string trim_ascii(std::string_view s) {
    // Taking an unsigned char keeps bytes above 127, as found in UTF-8 text, within the range
    // isspace accepts; a negative char would be undefined behaviour.
    auto space = [](unsigned char ch) { return std::isspace(ch) != 0; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// The target of a document's upload operations: earlier jobs stored it with the attachment key
// in the debug form of an optional text, and operations only match in that form.
std::string debug_optional(const std::optional<std::string>& key) {
    // A missing key gives None without quotes, while a key whose text is None gives Some("None"),
    // so the two never share a target.
    if (!key) return "None";
    std::string out = "Some(\"";
    for (char ch : *key) {
        // Quotes and backslashes are the only characters escaped: a"b becomes Some("a\"b").
        if (ch == '"' || ch == '\\') out += '\\';
        out += ch;
    }
    return out + "\")";
}

// An empty optional means no such job; a database failure comes back as the error instead. A job
// of another task format with the same request ID is not found here.
Result<std::optional<std::string>> find_job_by_request(db::Connection& c, std::string_view account_id,
                                                       std::string_view request_id) {
    auto s = LIB_TRY(query(c, "SELECT id FROM zotero_import_jobs WHERE account_id=?1 AND request_id=?2 AND task_format=?3",
                           account_id, request_id, imp::kTaskFormat));
    if (!LIB_TRY(s.step())) return std::optional<std::string>{};
    return std::optional<std::string>(LIB_TRY(s.text(0)));
}

// The parent is stored as text even at the top, where it is "__root__" and not null.
nlohmann::json folder_payload(std::string_view folder, std::string_view parent, std::string_view name) {
    nlohmann::json p = blank_payload();
    p["localCollectionId"] = folder;
    p["parentLocalCollectionId"] = parent;
    p["collectionName"] = name;
    return p;
}

// The page cache while a job is created, by the selection's size: the indexes and support
// tables its operations add to take about 11 KiB a document, and an insert reads any page of
// them. The rows themselves go on to the log as the cache fills; memory stays bounded.
std::int64_t creation_cache_kib(std::size_t documents) {
    // With these bounds 100 documents would ask for 1600 KiB and get the floor of 8192, 1000 get
    // 16000, and from 16384 documents on the ceiling of 262144 holds.
    constexpr std::int64_t kPerDocumentKiB = 16, kMinKiB = 8 * 1024, kMaxKiB = 256 * 1024;
    return std::clamp(static_cast<std::int64_t>(documents) * kPerDocumentKiB, kMinKiB, kMaxKiB);
}

}  // namespace

// ================= creation =================

nlohmann::json blank_payload() {
    // The plain keys all exist as null before a caller fills some, so operations of different
    // kinds carry the same shape. Keys that start with an underscore are added by the callers that
    // need them.
    nlohmann::json p = nlohmann::json::object();
    for (const char* key : {"absolutePath", "collectionName", "file", "item", "localCollectionId", "ossKey",
                            "parentLocalCollectionId", "remoteAttachmentId", "serverCollectionId", "serverItemId",
                            "serverParentCollectionId"})
        p[key] = nullptr;
    return p;
}

// The file's birth time in nanoseconds, as text. Edits in place leave it alone, while another file
// put at the same path brings its own, which is how prepare tells a changed database from a
// replaced one. No value means the identity is unknown, not that the file is missing.
std::optional<std::string> source_identity(const fs::path& path) {
    struct statx sx {};
    // With flags 0 a symbolic link is followed, so the time belongs to the database and not to the
    // link.
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &sx) != 0) return std::nullopt;
    // statx can succeed without a birth time when the filesystem keeps none, and the mask is what
    // shows it. Times before 1970 count as unknown too, since the value is held unsigned from here
    // on.
    if (!(sx.stx_mask & STATX_BTIME) || sx.stx_btime.tv_sec < 0) return std::nullopt;
    // The sum is formed in 128 bits and then cut to 64. For example, 1700000000 s and 5 ns give
    // 1700000000000000005.
    const unsigned __int128 ns =
        static_cast<unsigned __int128>(sx.stx_btime.tv_sec) * 1'000'000'000u + sx.stx_btime.tv_nsec;
    return std::to_string(static_cast<std::uint64_t>(ns));
}

// An item whose id is already stored keeps its row as it is, so importing a document again does
// not overwrite the stored title or authors here. Success therefore does not mean that a row was
// added.
Result<void> insert_item(db::Connection& c, const lib::LocalItemRecord& r) {
    return run(c,
               "INSERT OR IGNORE INTO items(id,account_id,library_id,server_id,zotero_library_key,zotero_item_key,title,"
               "authors_json,year,doi,abstract_text,item_type,origin,sync_status,raw_zotero_json,created_at,updated_at) "
               "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17)",
               r.id, r.account_id, r.library_id, r.server_id, r.zotero_library_key, r.zotero_item_key, r.title,
               r.authors_json, r.year, r.doi, r.abstract_text, r.item_type, r.origin, r.sync_status, r.raw_zotero_json,
               r.created_at, r.updated_at);
}

// Holds back the item_create operation when the item has no server id but its files suggest that
// an earlier upload may have reached the server. Running the create then could make a second copy
// of the item, so the operation is parked as needs_reconcile.
Result<void> block_unconfirmed_legacy_create(db::Connection& c, std::string_view account_id,
                                             const lib::LocalItemRecord& record, std::string_view item_create_id) {
    // With a server id the outcome of the earlier create is known, so there is nothing in doubt.
    if (record.server_id) return {};
    // A file raises doubt if it is uploading, failed, or has a remote attachment id. One that is
    // pending_upload raises it too, unless a succeeded local_prepare from a job of this format
    // with a nonempty manifest names that file in its payload: such a file was recorded by prepare
    // and its status needs no other explanation. The third parameter serves as both entity type
    // and task format.
    const bool unconfirmed = LIB_TRY(ask(
        c,
        "SELECT EXISTS(SELECT 1 FROM item_files f WHERE f.account_id=?1 AND f.item_id=?2 AND ("
        "f.upload_status IN ('uploading','failed') OR f.remote_attachment_id IS NOT NULL OR "
        "(f.upload_status='pending_upload' AND NOT EXISTS(SELECT 1 FROM sync_queue q JOIN zotero_job_work w ON "
        "w.operation_id=q.id JOIN zotero_import_jobs j ON j.id=w.job_id WHERE q.account_id=f.account_id AND "
        "j.account_id=f.account_id AND q.entity_type=?3 AND j.task_format=?3 AND json_valid(j.manifest_json) AND "
        "json_array_length(j.manifest_json)>0 AND q.action='local_prepare' AND q.status='succeeded' AND "
        "json_extract(q.payload_json,'$.file.id')=f.id))))",
        account_id, record.id, imp::kTaskFormat));
    if (!unconfirmed) return {};
    // The status test leaves alone an operation that is no longer pending, such as one already
    // completed.
    return run(c,
               "UPDATE sync_queue SET status='needs_reconcile',last_error='Prior cloud outcome is unconfirmed; document "
               "reconciliation required' WHERE id=?1 AND status='pending'",
               item_create_id);
}

// Checks the selection in memory first, then writes the job, items, folders and operations in a
// single transaction, so no worker can see a job with part of its operations. Returns the existing
// job's snapshot if the request ID already has one.
Result<JobSnapshot> create_from_preview_inner(db::Connection& c, std::string_view account_id,
                                              const CachedPreview& cached_preview, std::string_view target_library_id,
                                              const std::vector<Occurrence>& selected, std::string_view request_id) {
    // Taken before the transaction begins, as in prepare. Both must keep this order, or two
    // threads could each hold the lock the other waits for.
    auto gate = LIB_TRY(lib::query_cache::lock());
    const Preview& preview = cached_preview.preview;
    // An early refusal before the selection is examined. The same check inside the transaction is
    // the one that decides, since another writer may act between the two.
    LIB_TRY_V(imp::ensure_no_library_mutation(c));
    if (selected.empty() || trim_ascii(request_id).empty())
        return std::unexpected(std::string("an explicit nonempty selection and request ID are required"));
    // By key, so a selection of the whole library is checked and grouped in N log N, not N².
    using OccurrenceKey = std::tuple<std::int64_t, const std::string*, const std::optional<std::string>*>;
    // The keys hold pointers to avoid copying strings, so the comparison must follow them;
    // comparing addresses would make equal occurrences in the preview and the selection differ. An
    // occurrence without a collection is a key of its own and sorts before those with one.
    auto by_value = [](const OccurrenceKey& a, const OccurrenceKey& b) {
        return std::tie(std::get<0>(a), *std::get<1>(a), *std::get<2>(a)) <
               std::tie(std::get<0>(b), *std::get<1>(b), *std::get<2>(b));
    };
    // The pointers lead into the occurrence passed in, so it must be an element of a vector that
    // outlives the set, never a temporary.
    auto key_of = [](const Occurrence& o) { return OccurrenceKey{o.sourceLibraryId, &o.itemKey, &o.collectionKey}; };
    std::set<OccurrenceKey, decltype(by_value)> offered(by_value);
    for (const Occurrence& o : preview.occurrences) offered.insert(key_of(o));
    // One occurrence that the preview did not offer rejects the whole selection, before anything
    // is written.
    for (const Occurrence& o : selected)
        if (!offered.count(key_of(o))) return std::unexpected(std::string("selection is not part of this preview"));
    std::vector<Occurrence> distinct;
    std::vector<std::string> keys;
    std::set<OccurrenceKey, decltype(by_value)> seen(by_value);
    std::set<std::string> seen_keys;
    // The folder occurrences of each document, in selection order.
    std::map<std::string, std::vector<std::string>> folders_of;
    for (const Occurrence& o : selected) {
        // Repeated occurrences are dropped here. Selecting A in X, A in Y and A in X again gives
        // two distinct occurrences, one document key A, and the folders X and Y. An occurrence
        // without a collection adds the document but no folder.
        if (!seen.insert(key_of(o)).second) continue;
        distinct.push_back(o);
        if (seen_keys.insert(o.itemKey).second) keys.push_back(o.itemKey);
        if (o.collectionKey) folders_of[o.itemKey].push_back(*o.collectionKey);
    }

    // Sized by distinct documents, not by occurrences. Declared ahead of the transaction, it is
    // destroyed after it, as locals go in reverse order.
    lib::account_db::LargeWrite large(c, creation_cache_kib(keys.size()));
    auto tx = LIB_TRY(db::Transaction::begin(c, db::Begin::Immediate));
    LIB_TRY_V(imp::ensure_no_library_mutation(c));
    // create looked for this job without holding the write lock, so two calls with one request ID
    // can both get this far. The second waits for the lock, then finds the first one's job here
    // and adds nothing.
    if (auto existing = LIB_TRY(find_job_by_request(c, account_id, request_id))) {
        tx.rollback();
        return imp::snapshot(c, account_id, *existing);
    }
    // Resolved under the write lock, so the destination cannot be deleted between this check and
    // the inserts that use it.
    const std::string destination = LIB_TRY(resolve_target(c, account_id, target_library_id));
    // The root row has to exist before items without a folder are filed under it; a row already
    // there is left unchanged.
    LIB_TRY_V(run(c,
                  "INSERT OR IGNORE INTO libraries(id,account_id,name,origin,sync_status) VALUES('__root__',?1,'My "
                  "Library','local','synced')",
                  account_id));
    const std::string job_id = common::random::uuid_v4();
    // Records the selection without its duplicates. It holds at least one entry, and
    // block_unconfirmed_legacy_create relies on that when it looks for jobs with a nonempty
    // manifest.
    nlohmann::json manifest = nlohmann::json::array();
    for (const Occurrence& o : distinct)
        manifest.push_back({{"collectionKey", o.collectionKey ? nlohmann::json(*o.collectionKey) : nlohmann::json(nullptr)},
                            {"itemKey", o.itemKey},
                            {"sourceLibraryId", o.sourceLibraryId}});
    LIB_TRY_V(run(c,
                  "INSERT INTO zotero_import_jobs(id,account_id,source_type,source_path,status,task_format,"
                  "target_library_id,request_id,manifest_json,run_generation,desired_control,created_at) "
                  "VALUES(?1,?2,'sqlite',?3,'queued',?4,?5,?6,?7,1,'resume',datetime('now'))",
                  job_id, account_id, preview.sourcePath, imp::kTaskFormat, destination, request_id, write_json(manifest)));

    // Read once, so all documents of the job carry the same identity. When it is unknown the
    // payload holds null and prepare skips the comparison.
    const std::optional<std::string> identity = source_identity(preview.sourcePath);
    const auto remote = LIB_TRY(lib::items::RemoteMatches::load(c, account_id, kRoot));
    for (const std::string& key : keys) {
        auto found = cached_preview.frozen(key);
        if (!found) return std::unexpected("selected document " + key + " is missing from the preview");
        FrozenDocument frozen = std::move(*found);
        lib::LocalItemRecord& item = frozen.item;
        // The document's own id is tried first, which finds an earlier import of it; a match by
        // DOI, title and year is tried only when that finds nothing.
        auto existing = LIB_TRY(lib::items::get_item_by_id(c, account_id, item.id));
        if (!existing) existing = remote.find(item.doi, item.title, item.year);
        if (existing) {
            // Taking over the existing id makes the operations, folder memberships and file id all
            // refer to the stored item, and turns insert_item into a no-op instead of adding a
            // duplicate. The frozen title, authors and other fields stay in the record and reach
            // the payload.
            item.id = existing->id;
            item.server_id = existing->server_id;
            item.local_version = existing->local_version;
        }
        const std::string document = item.id;
        std::vector<std::pair<std::string, std::vector<std::string>>> placements;
        for (const std::string& collection : folders_of[key]) {
            std::set<std::string> visited;
            placements.push_back(LIB_TRY(ensure_folder(c, account_id, job_id, document, preview.folders, collection,
                                                       destination, visited)));
        }
        // The first folder in selection order becomes the item's library and a document without
        // folders goes to the root. Every folder, the first included, is also written to
        // item_collections below.
        item.library_id = placements.empty() ? std::string(kRoot) : placements.front().first;
        LIB_TRY_V(insert_item(c, item));
        nlohmann::json placed = nlohmann::json::array();
        for (const auto& [folder, ops] : placements) {
            LIB_TRY_V(run(c, "INSERT OR IGNORE INTO item_collections(account_id,item_id,collection_id) VALUES(?1,?2,?3)",
                          account_id, document, folder));
            placed.push_back(folder);
        }
        // Built after the item's id, server id and library are settled, because it copies the item
        // as it stands. The document's own operations start from this payload. prepare reads
        // _source, _sourceDb and _sourceIdentity back from it, and fills in file and absolutePath,
        // which are still null here.
        nlohmann::json payload = blank_payload();
        payload["item"] = common::json::to_value(item);
        payload["_source"] = to_json(frozen);
        payload["_sourceDb"] = preview.sourcePath;
        payload["_sourceIdentity"] = identity ? nlohmann::json(*identity) : nlohmann::json(nullptr);
        payload["_placements"] = std::move(placed);

        // Start of the document's chain: prepare, create, metadata, then memberships and upload,
        // then the attachment. The number rises along it, from 0 for folders to 60, and the id
        // lists state what each operation waits for.
        const std::string prepare_op =
            LIB_TRY(imp::add_operation(c, account_id, job_id, document, 10, "local_prepare", document, payload, {}, false));
        // The final flag is set because the item is already on the server; the upload pair sets it
        // when there is no PDF, and ensure_folder when the folder has a server id. The operation
        // is added even so, since later ones name its id as a dependency.
        const std::string create_op = LIB_TRY(imp::add_operation(c, account_id, job_id, document, 20, "item_create",
                                                                 document, payload, {prepare_op}, item.server_id.has_value()));
        // Has to follow the insertion of the create operation, as it updates that row by id.
        LIB_TRY_V(block_unconfirmed_legacy_create(c, account_id, item, create_op));
        const std::string metadata_op = LIB_TRY(
            imp::add_operation(c, account_id, job_id, document, 30, "metadata_update", document, payload, {create_op}, false));
        // Each membership waits for the folder's own create operation as well as the item's
        // metadata, since both ends must exist before they can be joined. The folder in the target
        // keeps the memberships of one document apart.
        for (const auto& [folder, ops] : placements) {
            nlohmann::json member = payload;
            member["localCollectionId"] = folder;
            std::vector<std::string> deps = ops;
            deps.push_back(metadata_op);
            LIB_TRY_V(imp::add_operation(c, account_id, job_id, document, 40, "membership_add", document + ":" + folder,
                                         member, deps, false));
        }
        // Document i1 with attachment key ABCD gives i1:Some("ABCD"). Upload and attachment_create
        // share this target.
        const std::string target = document + ":" + debug_optional(frozen.attachment_key);
        const bool no_pdf = !frozen.source_path.has_value();
        // The upload waits for prepare because it is prepare that writes the managed copy's path
        // and file record into this operation's payload.
        const std::string upload_op = LIB_TRY(imp::add_operation(c, account_id, job_id, document, 50, "oss_upload", target,
                                                                 payload, {prepare_op, metadata_op}, no_pdf));
        LIB_TRY_V(imp::add_operation(c, account_id, job_id, document, 60, "attachment_create", target, payload,
                                     {upload_op, metadata_op}, no_pdf));
    }
    LIB_TRY_V(imp::retry_failed_work(c, account_id, job_id));
    // Done inside the transaction, so the invalidation and the new rows are committed together.
    LIB_TRY_V(lib::query_cache::invalidate_in_transaction(c, account_id));
    LIB_TRY_V(tx.commit());
    return imp::snapshot(c, account_id, job_id);
}

// Runs the creation and wraps each failure with the name of the stage that failed and the context
// gathered so far. The count and path join the context once the preview is found, so errors from
// earlier stages lack them.
std::expected<JobSnapshot, std::string> create(const lib::App& app, std::string_view account_id,
                                               std::string_view preview_id, std::string_view target_library_id,
                                               const std::vector<Occurrence>& selected, std::string_view request_id) {
    nlohmann::json context{{"accountId", account_id},
                           {"previewId", preview_id},
                           {"targetLibraryId", target_library_id},
                           {"requestId", request_id}};
    auto c = lib::account_db::open_account_db(app, account_id);
    if (!c) return std::unexpected(diagnostics::creation(c.error(), "open_account_db", context));
    // Looked up before the preview, so a repeated request still gets its job after the cached
    // preview is gone.
    auto existing = find_job_by_request(*c, account_id, request_id);
    if (!existing) return std::unexpected(diagnostics::creation(existing.error(), "find_existing_job", context));
    if (*existing) {
        auto snap = imp::snapshot(*c, account_id, **existing);
        if (!snap) return std::unexpected(diagnostics::creation(snap.error(), "find_existing_job", context));
        return snap;
    }
    auto entry = cached(account_id, preview_id);
    if (!entry) return std::unexpected(diagnostics::creation(entry.error(), "create_job", context));
    context["selectedCount"] = selected.size();
    context["path"] = (*entry)->preview.sourcePath;
    auto snap = create_from_preview_inner(*c, account_id, **entry, target_library_id, selected, request_id);
    if (!snap) return std::unexpected(diagnostics::creation(snap.error(), "create_job", context));
    return snap;
}

// ================= destinations =================

Result<std::string> resolve_target(db::Connection& c, std::string_view account_id, std::string_view target) {
    // Accepted without a query, so the root works as a target even before its row has been
    // inserted.
    if (target == kRoot) return std::string(kRoot);
    // The target may be a local id or a server id. A deleted row matching either refuses it, even
    // when a live row matches as well.
    if (LIB_TRY(ask(c,
                    "SELECT EXISTS(SELECT 1 FROM libraries WHERE account_id=?1 AND (id=?2 OR server_id=?2) AND "
                    "sync_status='deleted')",
                    account_id, target)))
        return std::unexpected(std::string("destination folder is unavailable"));
    // The comparison origin='server' sorts as 0 before 1, so local rows come ahead of server rows,
    // then the smallest id. Of a server row "a" and a local row "b", "b" is chosen.
    auto s = LIB_TRY(query(c,
                           "SELECT id,origin FROM libraries WHERE account_id=?1 AND (id=?2 OR server_id=?2) AND "
                           "sync_status!='deleted' ORDER BY origin='server',id",
                           account_id, target));
    std::optional<std::string> first;
    int local = 0;
    while (LIB_TRY(s.step())) {
        std::string id = LIB_TRY(s.text(0));
        const std::string origin = LIB_TRY(s.text(1));
        if (origin != "server") ++local;
        if (!first) first = std::move(id);
    }
    // Two rows of non-server origin leave no way to tell which is meant, so neither is picked.
    // Several server rows are no conflict; the smallest id wins.
    if (local > 1) return std::unexpected(std::string("destination has conflicting canonical folders"));
    if (!first) return std::unexpected(std::string("destination folder is unavailable"));
    return *first;
}

// Finds or creates the local folder for a source collection, parents first, and returns its id
// with the operation that later work must wait for. It runs again for each document in the folder;
// the stored mapping makes those calls arrive at the same local folder.
Result<std::pair<std::string, std::vector<std::string>>> ensure_folder(
    db::Connection& c, std::string_view account_id, std::string_view job_id, std::string_view document_id,
    const std::vector<PreviewFolder>& folders, std::string_view collection_key, std::string_view destination_root,
    std::set<std::string>& visited) {
    // The set holds the collections on the path now being climbed, and each is removed once its
    // folder is done. If A has parent B and B has parent A, the climb returns to A while it is
    // still in the set and stops here instead of recursing without end.
    if (!visited.insert(std::string(collection_key)).second)
        return std::unexpected(std::string("source collection cycle"));
    auto folder = std::find_if(folders.begin(), folders.end(),
                               [&](const PreviewFolder& f) { return f.collectionKey == collection_key; });
    if (folder == folders.end()) return std::unexpected(std::string("source folder missing"));
    std::string parent;
    std::vector<std::string> parent_ops;
    if (!folder->parentCollectionKey) {
        // A top-level collection hangs below the chosen destination, which may itself not be on
        // the server yet, so its operations come first. The separate set is needed because that
        // climb tracks library ids, not collection keys.
        parent = destination_root;
        std::set<std::string> own;
        parent_ops = LIB_TRY(ensure_destination(c, account_id, job_id, document_id, destination_root, own));
    } else {
        auto up = LIB_TRY(ensure_folder(c, account_id, job_id, document_id, folders, *folder->parentCollectionKey,
                                        destination_root, visited));
        parent = std::move(up.first);
        parent_ops = std::move(up.second);
    }
    std::string id;
    {
        // The mapping is kept per destination, so one collection imported into two destinations
        // gets two local folders. A mapping to a deleted folder is ignored and a new id is made,
        // which keeps the import from reviving a folder the user removed.
        auto s = LIB_TRY(query(c,
                               "SELECT m.local_collection_id FROM zotero_collection_mappings m JOIN libraries l ON "
                               "l.id=m.local_collection_id AND l.account_id=m.account_id WHERE m.account_id=?1 AND "
                               "m.source_library_id=1 AND m.collection_key=?2 AND m.destination_root=?3 AND "
                               "l.sync_status!='deleted'",
                               account_id, collection_key, destination_root));
        id = LIB_TRY(s.step()) ? LIB_TRY(s.text(0)) : "zotero-collection:" + common::random::uuid_v4();
    }
    // A reused folder keeps its stored name and parent, even if the collection was renamed or
    // moved in Zotero since.
    LIB_TRY_V(run(c,
                  "INSERT OR IGNORE INTO libraries(id,account_id,name,origin,sync_status,parent_id) "
                  "VALUES(?1,?2,?3,'zotero','pending_upload',?4)",
                  id, account_id, folder->name, parent));
    // Written for found mappings as well as new ones. Without column names, the values depend on
    // the order of the table's columns.
    LIB_TRY_V(run(c, "INSERT OR REPLACE INTO zotero_collection_mappings VALUES(?1,1,?2,?3,?4)", account_id,
                  collection_key, destination_root, id));
    // Read after the insert, so it covers both cases: a new folder has no server id, while a
    // reused one may.
    bool has_server = false;
    {
        auto s = LIB_TRY(query(c, "SELECT server_id FROM libraries WHERE id=?1 AND account_id=?2", id, account_id));
        if (LIB_TRY(s.step())) has_server = !s.is_null(0);
    }
    const std::string op = LIB_TRY(imp::add_operation(c, account_id, job_id, document_id, 0, "collection_create", id,
                                                      folder_payload(id, parent, folder->name), parent_ops, has_server));
    visited.erase(std::string(collection_key));
    return std::pair{id, std::vector<std::string>{op}};
}

// Queues creation for the destination and those of its ancestors that the server lacks, parents
// first. For root, A, B, C, where only A has a server id, target C gives an operation for B
// without dependencies and one for C that waits for B. An empty result means there is nothing to
// wait for.
Result<std::vector<std::string>> ensure_destination(db::Connection& c, std::string_view account_id,
                                                    std::string_view job_id, std::string_view document_id,
                                                    std::string_view folder_id, std::set<std::string>& visited) {
    if (folder_id == kRoot) return std::vector<std::string>{};
    if (!visited.insert(std::string(folder_id)).second) return std::unexpected(std::string("destination folder cycle"));
    std::string name;
    std::optional<std::string> parent_id;
    {
        // A folder deleted or missing anywhere on the climb fails the call, so nothing is queued
        // below a parent that is gone.
        auto s = LIB_TRY(query(c, "SELECT name,parent_id FROM libraries WHERE id=?1 AND account_id=?2 AND sync_status!='deleted'",
                               folder_id, account_id));
        if (!LIB_TRY(s.step())) return std::unexpected(std::string(kNoRows));
        name = LIB_TRY(s.text(0));
        parent_id = LIB_TRY(s.optional_text(1));
    }
    // A folder known to the server ends the climb, since its ancestors no longer matter for
    // creating what lies below it.
    if (LIB_TRY(lib::libraries::get_server_id(c, account_id, folder_id))) {
        visited.erase(std::string(folder_id));
        return std::vector<std::string>{};
    }
    // A folder without a parent counts as a child of the root. The update below writes that into
    // its row, and the test for NULL keeps it from moving a folder that has a parent.
    const std::string parent = parent_id.value_or(kRoot);
    auto parent_ops = LIB_TRY(ensure_destination(c, account_id, job_id, document_id, parent, visited));
    LIB_TRY_V(run(c, "UPDATE libraries SET parent_id=?2 WHERE id=?1 AND account_id=?3 AND parent_id IS NULL", folder_id,
                  parent, account_id));
    const std::string op = LIB_TRY(imp::add_operation(c, account_id, job_id, document_id, 0, "collection_create", folder_id,
                                                      folder_payload(folder_id, parent, name), parent_ops, false));
    visited.erase(std::string(folder_id));
    return std::vector<std::string>{op};
}

// ================= prepare =================

std::string document_error(std::string_view reason) { return std::string(kDocumentErrorPrefix) + std::string(reason); }

// Confirms that the caller may still work on this operation: no library mutation is under way, the
// job is queued or running, and the row is in flight under this token for the current run. It
// writes nothing, so it can be called both before the slow work and again inside the write
// transaction.
Result<std::pair<nlohmann::json, std::int64_t>> leased_prepare(db::Connection& c, std::string_view account_id,
                                                               std::string_view job_id, std::string_view operation_id,
                                                               std::string_view lease_token) {
    LIB_TRY_V(imp::ensure_no_library_mutation(c));
    const JobSnapshot snap = LIB_TRY(imp::snapshot(c, account_id, job_id));
    if (snap.state != "queued" && snap.state != "running")
        return std::unexpected(std::string("job is no longer running"));
    auto s = LIB_TRY(query(c,
                           "SELECT payload_json,lease_generation FROM sync_queue WHERE account_id=?1 AND id=?2 AND "
                           "lease_token=?3 AND lease_job_id=?4 AND action='local_prepare' AND status='in_flight'",
                           account_id, operation_id, lease_token, job_id));
    // No row means that the lease has passed to another holder or that the operation is no longer
    // in flight.
    if (!LIB_TRY(s.step())) return std::unexpected(std::string(kNoRows));
    const std::string text = LIB_TRY(s.text(0));
    const auto generation = LIB_TRY(s.optional_integer(1));
    // Compared as optionals, so a lease without a generation is refused as well, and the value
    // read below is always present.
    if (generation != std::optional<std::int64_t>(snap.runToken)) return std::unexpected(std::string("run was retired"));
    nlohmann::json payload = LIB_TRY(imp::sql::parse_json(text));
    return std::pair{std::move(payload), *generation};
}

namespace {

// BEGIN IMMEDIATE, then the lease check again inside the transaction.
Result<std::pair<db::Transaction, std::int64_t>> begin_prepare_write(db::Connection& c, std::string_view account_id,
                                                                     std::string_view job_id,
                                                                     std::string_view operation_id,
                                                                     std::string_view lease_token) {
    // An immediate transaction takes the write lock at once, so the lease cannot change between
    // the check and the writes that follow it.
    auto tx = LIB_TRY(db::Transaction::begin(c, db::Begin::Immediate));
    auto checked = leased_prepare(c, account_id, job_id, operation_id, lease_token);
    if (!checked) {
        tx.rollback();
        return std::unexpected(checked.error());
    }
    // The payload that was read again is dropped: the caller goes on with the one it has been
    // building.
    return std::pair<db::Transaction, std::int64_t>{std::move(tx), checked->second};
}

// For example, 2 s and 5 ns give 2000000005. A time before 1970 counts as unknown, and prepare
// treats unknown on both sides as equal.
std::optional<std::int64_t> modified_ns(const struct stat& st) {
    if (st.st_mtim.tv_sec < 0) return std::nullopt;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Completes a document that refers to a managed file and needs no Zotero database. If the payload
// names a path, the file must still hash to the recorded value; without a path there is nothing to
// check. The payload is returned unchanged and the document's other operations are not touched.
Result<nlohmann::json> prepare_managed_only(db::Connection& c, std::string_view account_id, std::string_view job_id,
                                            std::string_view operation_id, std::string_view lease_token,
                                            nlohmann::json payload) {
    if (auto path = payload.find("absolutePath"); path != payload.end() && path->is_string()) {
        // Hashed before the transaction begins, so a large PDF does not keep other writers
        // waiting.
        auto digest = lib::file_store::compute_sha256(path->get<std::string>());
        if (!digest) return std::unexpected(document_error(digest.error()));
        const nlohmann::json* expected = nullptr;
        if (auto file = payload.find("file"); file != payload.end() && file->is_object())
            if (auto sha = file->find("sha256"); sha != file->end() && sha->is_string()) expected = &*sha;
        // A payload without a recorded hash is refused just like one whose hash differs.
        if (!expected || expected->get<std::string>() != *digest)
            return std::unexpected(document_error("managed PDF changed"));
    }
    auto [tx, generation] = LIB_TRY(begin_prepare_write(c, account_id, job_id, operation_id, lease_token));
    (void)generation;
    LIB_TRY_V(run(c, "UPDATE sync_queue SET status='succeeded',result_json='{}' WHERE id=?1", operation_id));
    LIB_TRY_V(tx.commit());
    return payload;
}

}  // namespace

// Does the slow reading and copying without a lock, then writes briefly with the lease checked
// again. Problems with the document itself go through document_error and carry its prefix; a
// replaced database or a retired run is reported without it.
Result<nlohmann::json> prepare(const lib::App& app, std::string_view account_id, std::string_view job_id,
                               std::string_view operation_id, std::string_view lease_token) {
    auto c = LIB_TRY(lib::account_db::open_account_db(app, account_id));
    // The generation is kept to be compared with the one found after the copy.
    auto [payload, g0] = LIB_TRY(leased_prepare(c, account_id, job_id, operation_id, lease_token));
    if (auto m = payload.find("_managedOnly"); m != payload.end() && *m == true)
        return prepare_managed_only(c, account_id, job_id, operation_id, lease_token, std::move(payload));

    // ---- reading: no transaction, no gate ----
    auto source_json = payload.find("_source");
    auto frozen = LIB_TRY(frozen_from_json(source_json == payload.end() ? nlohmann::json(nullptr) : *source_json));
    auto db_path = payload.find("_sourceDb");
    if (db_path == payload.end() || !db_path->is_string()) return std::unexpected(std::string("missing frozen source"));
    const fs::path source_db = db_path->get<std::string>();
    std::optional<lib::LocalItemFileRecord> record;
    std::optional<std::string> absolute;
    {
        // The database stays open for this block alone and is closed before the PDF is copied.
        auto zotero = open_zotero_db(source_db, false);
        if (!zotero) return std::unexpected(source_err(zotero.error()));
        // Compared after opening, so a replacement made before the open shows up here. An identity
        // that was stored but can no longer be read counts as a replacement too.
        if (auto stored = payload.find("_sourceIdentity"); stored != payload.end() && !stored->is_null()) {
            auto now = source_identity(source_db);
            if ((now ? nlohmann::json(*now) : nlohmann::json(nullptr)) != *stored)
                return std::unexpected(std::string("selected Zotero database was replaced"));
        }
        db::Connection& z = zotero->connection();
        auto zotero_failure = [](const db::Error& e) { return std::unexpected(source_err(source_sqlite_error(e))); };
        std::optional<std::pair<std::string, std::string>> attachment;
        // Every answer drawn from the read, a missing or changed document too, counts only once the
        // read is known not to have raced a write of Zotero's: otherwise it is busy and retried.
        auto read = [&]() -> std::expected<void, std::string> {
            {
                auto s = z.prepare(
                    "SELECT key,dateModified FROM items WHERE itemID=?1 AND libraryID=1 AND itemID NOT IN (SELECT itemID "
                    "FROM deletedItems)");
                if (!s) return zotero_failure(s.error());
                if (auto b = s->bind(1, frozen.source_item_id); !b) return zotero_failure(b.error());
                auto row = s->step();
                if (!row) return zotero_failure(row.error());
                if (!*row) return std::unexpected(document_error("selected source document is no longer available"));
                auto key = source_text(*s, 0);
                if (!key) return zotero_failure(key.error());
                auto modified = source_optional_text(*s, 1);
                if (!modified) return zotero_failure(modified.error());
                // The row is found by its numeric id, which alone would not reveal an edit. The
                // key and modification date must both equal the frozen values.
                if (*key != frozen.source_item_key || *modified != frozen.source_modified)
                    return std::unexpected(document_error("selected source document changed after confirmation"));
            }
            if (frozen.source_path) {
                // The attachment must still belong to the same parent item and be outside
                // deletedItems, so one moved to another document counts as no longer available.
                auto s = z.prepare(
                    "SELECT i.key,a.path FROM itemAttachments a JOIN items i ON i.itemID=a.itemID WHERE a.parentItemID=?1 "
                    "AND i.key=?2 AND a.linkMode IN(0,1) AND i.itemID NOT IN(SELECT itemID FROM deletedItems)");
                if (!s) return zotero_failure(s.error());
                if (auto b = s->bind_all(frozen.source_item_id, frozen.attachment_key); !b) return zotero_failure(b.error());
                auto row = s->step();
                if (!row) return zotero_failure(row.error());
                if (!*row) return std::unexpected(document_error("selected attachment is no longer available"));
                auto key = source_text(*s, 0);
                if (!key) return zotero_failure(key.error());
                auto stored = source_text(*s, 1);
                if (!stored) return zotero_failure(stored.error());
                attachment.emplace(std::move(*key), std::move(*stored));
            }
            return {};
        };
        const auto was_read = read();
        if (auto verified = zotero->verify(); !verified) return std::unexpected(source_err(verified.error()));
        if (!was_read) return std::unexpected(was_read.error());
        if (attachment) {
            if (!source_db.has_parent_path()) return std::unexpected(std::string("invalid source"));
            // Rebuilds the path from the current row. With /z/zotero.sqlite, key ABCD and
            // storage:paper.pdf it gives /z/storage/ABCD/paper.pdf, which must equal the path
            // frozen at creation. The prefix is 8 characters long.
            std::string_view rel = attachment->second;
            while (rel.starts_with("storage:")) rel.remove_prefix(8);
            const fs::path location = source_db.parent_path() / "storage" / attachment->first / std::string(rel);
            if (location != fs::path(*frozen.source_path))
                return std::unexpected(document_error("selected attachment path changed"));
        }
    }
    // A document without a PDF skips the copy. Its record stays empty, and the write below then
    // hands null file values to the later operations.
    if (frozen.source_path) {
        const fs::path source_file = *frozen.source_path;
        struct stat st {};
        if (::stat(source_file.c_str(), &st) != 0)
            return std::unexpected(document_error(std::string("selected PDF unavailable: ") + std::strerror(errno)));
        // Size and modification time are compared only if a size was frozen. A file of the same
        // size written again later still fails, because its time differs.
        if (frozen.file_size) {
            const auto now_modified = modified_ns(st);
            const std::optional<std::int64_t> then_modified =
                frozen.modified ? std::optional<std::int64_t>(static_cast<std::int64_t>(*frozen.modified)) : std::nullopt;
            if (static_cast<std::uint64_t>(st.st_size) != *frozen.file_size || now_modified != then_modified)
                return std::unexpected(document_error("selected PDF changed after confirmation"));
        }
        if (auto ok = lib::file_store::ensure_pdf_source(source_file); !ok)
            return std::unexpected(document_error(ok.error()));
        auto copy = lib::file_store::copy_pdf_to_managed_store(app, account_id, source_file);
        if (!copy) {
            // These two errors concern the document, while others, such as a failed write to the
            // store, are passed on without the prefix. They are told apart by exact text, so a
            // rewording in file_store must be repeated here.
            if (copy.error() == "source PDF changed during copy" || copy.error() == "PDF is empty")
                return std::unexpected(document_error(copy.error()));
            return std::unexpected(copy.error());
        }
        // Built from item and content, so preparing the same PDF again arrives at the same id and
        // finds its record, while changed content gets a new one. A record found this way brings
        // its upload status and remote id, which decide the steps below.
        const std::string file_id = "zotero-file:" + frozen.item.id + ":" + copy->sha256;
        record = LIB_TRY(lib::files::get_file_by_id(c, account_id, file_id));
        if (!record) {
            lib::LocalItemFileRecord r;
            r.id = file_id;
            r.account_id = account_id;
            r.item_id = frozen.item.id;
            r.file_role = "primary_pdf";
            r.storage_type = "managed_local";
            r.managed_rel_path = copy->managed_rel_path;
            r.original_source_path = *frozen.source_path;
            if (source_file.has_filename()) r.original_file_name = diagnostics::display(source_file.filename());
            r.mime_type = copy->mime_type;
            r.file_size = copy->file_size;
            r.sha256 = copy->sha256;
            r.availability_status = "available";
            r.copy_status = "copied";
            r.upload_status = "pending_upload";
            r.created_at = lib::now_rfc3339();
            r.upload_retry_count = 0;
            record = std::move(r);
        }
        absolute = copy->absolute_path;
        payload["file"] = common::json::to_value(*record);
        payload["absolutePath"] = *absolute;
    }

    // ---- writing: under the gate, in one immediate transaction ----
    auto gate = LIB_TRY(lib::query_cache::lock());
    auto [tx, g1] = LIB_TRY(begin_prepare_write(c, account_id, job_id, operation_id, lease_token));
    // The check inside the transaction accepts whichever run is current. This comparison also
    // rejects a newer run that took over during the copy.
    if (g1 != g0) return std::unexpected(std::string("run retired during preparation"));
    if (record) {
        // INSERT OR IGNORE succeeds whether or not it adds a row, so the change counter is what
        // tells. The cache is left alone when the file was already recorded.
        const auto before = c.total_changes();
        LIB_TRY_V(run(c,
                      "INSERT OR IGNORE INTO item_files(id,account_id,item_id,managed_rel_path,original_source_path,"
                      "original_file_name,mime_type,file_size,sha256,availability_status,copy_status,upload_status,"
                      "created_at) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,'available','copied','pending_upload',"
                      "datetime('now'))",
                      record->id, account_id, record->item_id, record->managed_rel_path, record->original_source_path,
                      record->original_file_name, record->mime_type, record->file_size, record->sha256));
        if (c.total_changes() != before) LIB_TRY_V(lib::query_cache::invalidate_in_transaction(c, account_id));
    }
    // The document's pending operations in this job, collected in full before any is changed,
    // since the updates touch the table being read. The operation being prepared is in flight and
    // so is not among them.
    std::vector<std::pair<std::string, std::string>> later;
    {
        // The companion's lookup by document while it is current, else the account file's rows.
        auto s = LIB_TRY(query(c,
                               imp::sql::companion_current(c)
                                   ? "SELECT q.id,q.payload_json FROM support.ij_ops k INDEXED BY ij_ops_entity CROSS "
                                     "JOIN sync_queue q ON q.rowid=k.op_rowid WHERE k.account_id=?1 AND k.entity_id=?2 "
                                     "AND k.entity_type=?3 AND q.status='pending' AND EXISTS(SELECT 1 FROM "
                                     "zotero_job_work w WHERE w.job_id=?4 AND w.operation_id=q.id)"
                                   : "SELECT q.id,q.payload_json FROM sync_queue q WHERE q.account_id=?1 AND "
                                     "q.entity_id=?2 AND q.entity_type=?3 AND q.status='pending' AND EXISTS(SELECT 1 "
                                     "FROM zotero_job_work w WHERE w.job_id=?4 AND w.operation_id=q.id) ORDER BY q.rowid",
                               account_id, frozen.item.id, imp::kTaskFormat, job_id));
        while (LIB_TRY(s.step())) later.emplace_back(LIB_TRY(s.text(0)), LIB_TRY(s.text(1)));
    }
    auto value_or_null = [&](const char* key) {
        auto it = payload.find(key);
        return it == payload.end() ? nlohmann::json(nullptr) : *it;
    };
    for (const auto& [id, text] : later) {
        nlohmann::json p = LIB_TRY(imp::sql::parse_json(text));
        // Just these two values are replaced. The rest of each payload stays, such as the folder
        // that a membership operation carries.
        p["file"] = value_or_null("file");
        p["absolutePath"] = value_or_null("absolutePath");
        LIB_TRY_V(run(c, "UPDATE sync_queue SET payload_json=?2 WHERE id=?1", id, write_json(p)));
        if (record) {
            // The upload and attachment operations are now keyed by the file itself, for example
            // oss_upload:zotero-file:i1:ab12. The action test makes this a no-op for the others.
            LIB_TRY_V(run(c,
                          "UPDATE sync_queue SET resource_key=action || ':' || ?2 WHERE id=?1 AND action "
                          "IN('oss_upload','attachment_create')",
                          id, record->id));
            // An earlier attempt that failed or was cut off may still have created the attachment
            // on the server. Creating it again could duplicate it, so that operation waits for
            // reconciliation, while the upload stays pending.
            if (!record->remote_attachment_id &&
                (record->upload_status == "failed" || record->upload_status == "uploading"))
                LIB_TRY_V(run(c,
                              "UPDATE sync_queue SET status='needs_reconcile',last_error='Prior attachment cloud "
                              "outcome is unconfirmed' WHERE id=?1 AND action='attachment_create' AND status='pending'",
                              id));
            // The file is already attached on the server, so both operations are complete without
            // sending it again.
            if (record->remote_attachment_id)
                LIB_TRY_V(run(c,
                              "UPDATE sync_queue SET status='succeeded' WHERE id=?1 AND action "
                              "IN('oss_upload','attachment_create')",
                              id));
        }
    }
    // Stores the payload with its file record as well as the status.
    // block_unconfirmed_legacy_create later looks for exactly this, a succeeded local_prepare with
    // $.file.id, so leaving the payload out would make the file look unconfirmed.
    LIB_TRY_V(run(c, "UPDATE sync_queue SET status='succeeded',payload_json=?2,result_json='{}' WHERE id=?1",
                  operation_id, write_json(payload)));
    LIB_TRY_V(tx.commit());
    return payload;
}

}  // namespace desktop::zotero
