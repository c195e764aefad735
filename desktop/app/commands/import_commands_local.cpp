// An import job for a document already in the local library: the same operation graph as a
// Zotero import, without a Zotero source; its preparation only verifies the managed PDF. A job
// that already stands for the request or holds the document is answered instead of a new one.
#include <set>

#include "common/random/random.hpp"
#include "desktop/app/commands/answer.hpp"
#include "desktop/app/commands/args.hpp"
#include "desktop/library/account_db.hpp"
#include "desktop/library/file_store.hpp"
#include "desktop/library/files.hpp"
#include "desktop/library/import/jobs.hpp"
#include "desktop/library/import/recovery.hpp"
#include "desktop/library/import/sql.hpp"
#include "desktop/library/items.hpp"
#include "desktop/library/paths.hpp"
#include "desktop/library/query_cache.hpp"
#include "desktop/library/text.hpp"
#include "desktop/zotero/jobs.hpp"

namespace desktop::app::commands {

namespace lib = desktop::library;
namespace imp = desktop::library::import;
using lib::Result;

namespace {

using Text = std::string;
template <class T>
using Opt = std::optional<T>;
using namespace imp::sql;

// The destination that stands for no collection: a job aimed at it gets no membership step.
constexpr const char* kRoot = "__root__";

// Finds the job an earlier call created for the same request id, or nothing if there is none. Jobs
// stored under another task format do not match.
Result<std::optional<std::string>> job_of_request(lib::db::Connection& c, std::string_view account,
                                                  std::string_view request) {
    auto s = LIB_TRY(query(c,
                           "SELECT id FROM zotero_import_jobs WHERE account_id=?1 AND request_id=?2 AND task_format=?3",
                           account, request, imp::kTaskFormat));
    if (!LIB_TRY(s.step())) return std::nullopt;
    return LIB_TRY(s.text(0));
}

// True for an empty string as well as for whitespace: both "" and " \t" have no other character to
// find.
bool blank(std::string_view s) { return s.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }

}  // namespace

// Works in two phases. The first resolves the document and hashes its file without holding the
// write transaction; the second takes the locks, repeats the checks that may have changed
// meanwhile, and writes the job with all its operations in one transaction.
Result<imp::JobSnapshot> create_from_local(const lib::App& app, std::string_view account, const Opt<Text>& item_id,
                                           const Opt<Text>& file_id, std::string_view target,
                                           std::string_view request_id) {
    auto c = LIB_TRY(lib::account_db::open_account_db(app, account));
    LIB_TRY_V(imp::ensure_no_library_mutation(c));
    // The request id is the key that makes a repeated call return the same job, so a blank one is
    // refused before any lookup.
    if (blank(request_id)) return std::unexpected(std::string("request ID required"));
    if (auto job = LIB_TRY(job_of_request(c, account, request_id))) return imp::snapshot(c, account, *job);
    auto identity = LIB_TRY(imp::resolve_identity(c, account, item_id, file_id, std::nullopt, std::nullopt));
    // A job that already owns the document is answered as it stands, even though it was made for
    // another request.
    if (identity.ownerJobId) return imp::snapshot(c, account, *identity.ownerJobId);
    if (!identity.localItemId) return std::unexpected(std::string("local document missing"));
    const std::string doc = *identity.localItemId;
    if (auto held = LIB_TRY(imp::retry_existing_local_item(c, account, doc))) return std::move(*held);
    auto item = LIB_TRY(lib::items::get_item_by_id(c, account, doc));
    if (!item) return std::unexpected(std::string("local document missing"));
    // A file named by the identity wins over the document's primary file. Either lookup may find
    // nothing, and the job is then built without a PDF.
    auto file = identity.localFileId ? LIB_TRY(lib::files::get_file_by_id(c, account, *identity.localFileId))
                                     : LIB_TRY(lib::files::get_primary_file_by_item_id(c, account, doc));
    nlohmann::json payload = desktop::zotero::blank_payload();
    payload["item"] = common::json::to_value(*item);
    payload["file"] = file ? common::json::to_value(*file) : nlohmann::json();
    payload["_managedOnly"] = true;
    if (file) {
        auto files_dir = LIB_TRY(lib::account_files_dir(app, account));
        auto path = files_dir / file->managed_rel_path;
        std::error_code ec;
        // The error_code overload reports a missing path as false instead of throwing, and the
        // hash is computed only if the file exists. Content that differs from the recorded hash
        // stops the job before anything is inserted.
        if (!std::filesystem::is_regular_file(path, ec) || LIB_TRY(lib::file_store::compute_sha256(path)) != file->sha256)
            return std::unexpected(std::string("managed PDF unavailable or changed"));
        payload["absolutePath"] = lib::text::to_utf8_lossy(path.string());
    }

    // The gate is taken before the transaction and, being declared first, is released after it on
    // every return path.
    auto gate = LIB_TRY(lib::query_cache::lock());
    // An immediate transaction takes SQLite's write lock at once, so no other writer can change
    // what the following checks read.
    auto tx = LIB_TRY(Tx::immediate(c));
    LIB_TRY_V(imp::ensure_no_library_mutation(c));
    // If two calls with the same request id both passed the first lookup, the second one waits for
    // the lock, finds the first one's row here and returns that job.
    if (auto job = LIB_TRY(job_of_request(c, account, request_id))) return imp::snapshot(c, account, *job);
    if (auto held = LIB_TRY(imp::retry_existing_local_item(c, account, doc))) {
        // Whatever the retry wrote belongs to this transaction, so it has to be committed before
        // its snapshot is returned.
        LIB_TRY_V(tx.commit());
        return std::move(*held);
    }
    const std::string destination = LIB_TRY(desktop::zotero::resolve_target(c, account, target));
    const std::string job = common::random::uuid_v4();
    // A one-element array of document ids: document "d1" gives ["d1"].
    nlohmann::json manifest = nlohmann::json::array({doc});
    LIB_TRY_V(run(c,
                  "INSERT INTO zotero_import_jobs(id,account_id,source_type,status,task_format,target_library_id,"
                  "request_id,manifest_json,run_generation,desired_control,created_at) VALUES(?1,?2,'local','queued',"
                  "?3,?4,?5,?6,1,'resume',datetime('now'))",
                  job, account, imp::kTaskFormat, destination, request_id, write_json(manifest)));
    // Adds one operation for this job and document and returns its id, which later steps list as a
    // dependency. The last argument marks a step whose result already exists.
    auto add = [&](std::int64_t ordinal, std::string_view action, std::string_view op_target, const nlohmann::json& p,
                   const std::vector<std::string>& deps, bool done) {
        return imp::add_operation(c, account, job, doc, ordinal, action, op_target, p, deps, done);
    };
    const std::string prep = LIB_TRY(add(10, "local_prepare", doc, payload, {}, false));
    // A document that already has a server id gets this step as done, so the metadata step can
    // depend on it in either case.
    const std::string create = LIB_TRY(add(20, "item_create", doc, payload, {prep}, item->server_id.has_value()));
    LIB_TRY_V(desktop::zotero::block_unconfirmed_legacy_create(c, account, *item, create));
    const std::string meta = LIB_TRY(add(30, "metadata_update", doc, payload, {create}, false));
    if (destination != kRoot) {
        // The document may already be in the collection; the existing row is then left alone.
        LIB_TRY_V(run(c, "INSERT OR IGNORE INTO item_collections(account_id,item_id,collection_id) VALUES(?1,?2,?3)",
                      account, doc, destination));
        std::set<std::string> visited;
        auto deps = LIB_TRY(desktop::zotero::ensure_destination(c, account, job, doc, destination, visited));
        // Membership waits for the operations that provide the collection as well as for the
        // metadata step.
        deps.push_back(meta);
        // A copy, so that the collection id stays out of the payload used by the upload and
        // attachment steps.
        nlohmann::json member = payload;
        member["localCollectionId"] = destination;
        // The target joins both ids: document "d1" and collection "c9" give "d1:c9".
        LIB_TRY(add(40, "membership_add", doc + ":" + destination, member, deps, false));
    }
    const std::string upload_target = file ? file->id : doc;
    // With no file, or with a file that already has a cloud attachment, there is nothing to send,
    // and both steps below are entered as done.
    const bool attached = !file || file->remote_attachment_id.has_value();
    const std::string upload = LIB_TRY(add(50, "oss_upload", upload_target, payload, {prep, meta}, attached));
    const std::string attachment =
        LIB_TRY(add(60, "attachment_create", upload_target, payload, {upload, meta}, attached));
    // An earlier upload that failed or was cut short may still have reached the cloud. The
    // attachment step is moved from pending to reconciliation so that it does not simply create a
    // second attachment.
    if (file && !file->remote_attachment_id && (file->upload_status == "failed" || file->upload_status == "uploading"))
        LIB_TRY_V(run(c,
                      "UPDATE sync_queue SET status='needs_reconcile',last_error='Prior attachment cloud outcome is "
                      "unconfirmed' WHERE id=?1 AND status='pending'",
                      attachment));
    LIB_TRY_V(imp::retry_failed_work(c, account, job));
    // Invalidating inside the transaction ties the cache change to the same commit as the new
    // rows.
    LIB_TRY_V(lib::query_cache::invalidate_in_transaction(c, account));
    LIB_TRY_V(tx.commit());
    return imp::snapshot(c, account, job);
}

void register_local_import_commands(CommandTable& t) {
    // Does not use add_import, because create_from_local opens the database itself and needs the
    // library services for the file path.
    t.add("create_local_zotero_import_job", Mode::Blocking, [](fw::Invocation& inv, Services& services) {
        auto args = decode<Text, Opt<Text>, Opt<Text>, Text, Text>(
            inv, {"accountId", "itemId", "fileId", "targetLibraryId", "requestId"});
        if (!args) {
            inv.resolver.reject(std::move(args.error()));
            return;
        }
        const auto& [account, item, file, target, request] = *args;
        answer(inv.resolver, create_from_local(services.library, account, item, file, target, request));
    });
}

}  // namespace desktop::app::commands
