/*
 * Seeds a database with import work and then answers the leases drawn from it. A seed passes
 * through make_docs to a list of DocSpec values, and create_job turns that list into rows and
 * operations inside a single transaction. The ids returned by add_operation become the
 * dependencies of later operations, so the order in which they are added decides what waits for
 * what. create_job has no insert of its own into libraries, so a caller that needs folder rows
 * adds them separately. FakeCloud shares no state with the builder: it works from the lease's
 * stage and file id, plus a counter for new ids.
 */
#pragma once
// Builds import jobs the way job creation lays them out (a folder creation per new folder, then
// per document: preparation, creation, metadata, one membership per folder, upload and
// attachment), and plays the front end's cloud side with scripted outcomes. Shared by the
// engine's tests and its benchmark.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/random/random.hpp"
#include "desktop/library/db/sqlite.hpp"
#include "desktop/library/import/jobs.hpp"
#include "desktop/library/records.hpp"

namespace desktop::library::import::testing {

// The first folder also becomes the item's library_id, and each folder gives a membership row and
// a membership operation. With no folders the item is placed in '__root__'.
struct DocSpec {
    std::string id;
    std::string title;
    // False leaves out the item_files row and the file part of the payload, but the upload and
    // attachment operations are still created.
    bool pdf = true;
    std::vector<std::string> folders;  // local folder ids
};

// The keys are present with null instead of being absent. create_job copies this object and fills
// in what a step knows, so the rest still reads as null.
inline nlohmann::json blank_payload() {
    nlohmann::json p = nlohmann::json::object();
    for (const char* k : {"absolutePath", "collectionName", "file", "item", "localCollectionId", "ossKey",
                          "parentLocalCollectionId", "remoteAttachmentId", "serverCollectionId", "serverItemId",
                          "serverParentCollectionId"})
        p[k] = nullptr;
    return p;
}

// Takes one draw for the length and one per word, so the number of draws varies with the title and
// shifts whatever the caller draws next from the same generator. The index at the end keeps titles
// apart when the words happen to match.
inline std::string realistic_title(std::mt19937_64& rng, int i) {
    static const char* words[] = {"Deep", "Learning", "for", "Protein", "Structure", "Prediction", "Bayesian",
                                  "Inference", "in", "Large-Scale", "Genomic", "Studies", "A", "Survey", "of",
                                  "Graph", "Neural", "Networks", "Climate", "Modelling", "with", "Uncertainty"};
    std::string t;
    // Gives 4 to 11 words: a remainder of 0 gives 4, a remainder of 7 gives 11.
    int n = 4 + static_cast<int>(rng() % 8);
    for (int w = 0; w < n; ++w) {
        if (w) t += ' ';
        t += words[rng() % std::size(words)];
    }
    return t + fmt::format(" ({})", i);
}

// Inserts the job row and its whole graph in one immediate transaction; answers the job id.
inline Result<std::string> create_job(db::Connection& c, const std::string& account, const std::vector<DocSpec>& docs,
                                      const std::vector<std::pair<std::string, std::optional<std::string>>>& new_folders = {}) {
    // Takes the write lock at the start. SQLite refuses a BEGIN inside an open transaction, so the
    // connection must have none; a failure here returns directly because there is nothing to roll
    // back yet.
    auto begin = c.exec("BEGIN IMMEDIATE");
    if (!begin) return std::unexpected(begin.error().message);
    // Every error after BEGIN leaves through here, so no half-built job stays behind. The
    // rollback's own result is dropped to keep the first error for the caller.
    auto fail = [&](std::string e) -> Result<std::string> {
        (void)c.exec("ROLLBACK");
        return std::unexpected(std::move(e));
    };
    // Binds the arguments to ?1, ?2 and so on in the order given. It only reports an error; the
    // caller must pass it to fail to end the transaction.
    auto exec = [&](const std::string& sql, auto&&... args) -> Result<void> {
        auto s = c.prepare(sql);
        if (!s) return std::unexpected(s.error().message);
        if (auto b = s->bind_all(args...); !b) return std::unexpected(b.error().message);
        if (auto r = s->run(); !r) return std::unexpected(r.error().message);
        return {};
    };
    std::string job = common::random::uuid_v4();
    nlohmann::json manifest = nlohmann::json::array();
    // The manifest has one entry per pair of document and folder, and a document without folders
    // still gets one with a null collectionKey. Two documents with no folder and two folders
    // therefore give three entries.
    for (const auto& d : docs) {
        if (d.folders.empty())
            manifest.push_back({{"collectionKey", nullptr}, {"itemKey", d.id}, {"sourceLibraryId", 1}});
        for (const auto& f : d.folders)
            manifest.push_back({{"collectionKey", f}, {"itemKey", d.id}, {"sourceLibraryId", 1}});
    }
    if (auto r = exec("INSERT INTO zotero_import_jobs(id,account_id,source_type,source_path,status,created_at,task_format,"
                      "target_library_id,manifest_json,run_generation,desired_control) VALUES(?1,?2,'sqlite',"
                      "'/home/user/Zotero/zotero.sqlite','queued',datetime('now'),?3,'__root__',?4,1,'resume')",
                      job, account, kTaskFormat, manifest.dump());
        !r)
        return fail(r.error());
    // Maps a local folder id to the operation that creates it in this job. Folders missing from
    // the map add no dependency.
    std::map<std::string, std::string> folder_ops;
    // A parent must come before its children in new_folders. With f1 listed first, f3 under f1
    // finds f1's operation and waits for it; in the reverse order the lookup finds nothing and f3
    // gets no dependency.
    for (const auto& [folder, parent] : new_folders) {
        nlohmann::json p = blank_payload();
        p["localCollectionId"] = folder;
        p["collectionName"] = "Folder " + folder;
        if (parent) p["parentLocalCollectionId"] = *parent;
        std::vector<std::string> deps;
        if (parent && folder_ops.count(*parent)) deps.push_back(folder_ops[*parent]);
        // Folder operations are filed under the first document's id, or under the folder's own id
        // when the job has no documents.
        const std::string owner = docs.empty() ? folder : docs.front().id;
        auto id = add_operation(c, account, job, owner, 0, "collection_create", folder, p, deps, false);
        if (!id) return fail(id.error());
        folder_ops[folder] = *id;
    }
    for (const auto& d : docs) {
        // This record goes into the payload, while the insert below repeats several of its values
        // as SQL literals. Change the year, origin, status or dates in both places, or the payload
        // and the row will disagree.
        LocalItemRecord item;
        item.id = d.id;
        item.account_id = account;
        item.library_id = d.folders.empty() ? "__root__" : d.folders.front();
        item.title = d.title;
        item.authors_json = R"(["Ada Lovelace","Alan Turing"])";
        item.year = "2021";
        item.origin = "zotero";
        item.sync_status = "pending";
        item.created_at = item.updated_at = "2024-05-01T10:00:00Z";
        // OR IGNORE lets several jobs share a document: the row from the earlier job stays, and
        // this job still adds its own operations.
        if (auto r = exec("INSERT OR IGNORE INTO items(id,account_id,library_id,title,authors_json,year,origin,sync_status,"
                          "local_version,is_deleted,created_at,updated_at) VALUES(?1,?2,?3,?4,?5,'2021','zotero','pending',"
                          "1,0,'2024-05-01T10:00:00Z','2024-05-01T10:00:00Z')",
                          d.id, account, item.library_id, d.title, *item.authors_json);
            !r)
            return fail(r.error());
        for (const auto& f : d.folders)
            if (auto r = exec("INSERT OR IGNORE INTO item_collections(account_id,item_id,collection_id,sync_status) "
                              "VALUES(?1,?2,?3,'pending')",
                              account, d.id, f);
                !r)
                return fail(r.error());
        nlohmann::json payload = blank_payload();
        payload["item"] = common::json::to_value(item);
        std::string file_id;
        if (d.pdf) {
            // The id depends only on the document id, so a second job over the same document
            // arrives at the same item_files row and the insert is ignored.
            file_id = "zotero-file:" + d.id + ":" + std::string(64, 'a');
            if (auto r = exec("INSERT OR IGNORE INTO item_files(id,account_id,item_id,file_role,managed_rel_path,sha256,"
                              "availability_status,copy_status,file_size,original_file_name) VALUES(?1,?2,?3,'primary_pdf',"
                              "?4,?5,'available','copied',1048576,'paper.pdf')",
                              file_id, account, d.id, std::string(64, 'a') + ".pdf", std::string(64, 'a'));
                !r)
                return fail(r.error());
            payload["file"] = {{"id", file_id}};
            payload["absolutePath"] = "/data/accounts/" + account + "/files/" + std::string(64, 'a') + ".pdf";
        }
        auto add = [&](std::int64_t ordinal, const char* action, const std::string& target, const nlohmann::json& p,
                       std::vector<std::string> deps) { return add_operation(c, account, job, d.id, ordinal, action, target, p, deps, false); };
        // Preparation, creation and metadata form a chain. Memberships and the upload both wait
        // for metadata but not for each other, so a stuck membership does not hold back the file.
        auto prep = add(10, "local_prepare", d.id, payload, {});
        if (!prep) return fail(prep.error());
        auto create = add(20, "item_create", d.id, payload, {*prep});
        if (!create) return fail(create.error());
        auto meta = add(30, "metadata_update", d.id, payload, {*create});
        if (!meta) return fail(meta.error());
        // Memberships share ordinal 40 and are told apart by their target, document id and folder
        // id. Each also waits for the folder's creation when this job creates that folder.
        for (const auto& f : d.folders) {
            nlohmann::json p = payload;
            p["localCollectionId"] = f;
            std::vector<std::string> deps{*meta};
            if (folder_ops.count(f)) deps.push_back(folder_ops[f]);
            auto m = add(40, "membership_add", d.id + ":" + f, p, deps);
            if (!m) return fail(m.error());
        }
        // Without a PDF the last two steps target the document itself. Their payload has a null
        // file, and FakeCloud answers NotApplicable to a lease without a file id.
        const std::string target = d.pdf ? file_id : d.id;
        auto up = add(50, "oss_upload", target, payload, {*prep, *meta});
        if (!up) return fail(up.error());
        auto att = add(60, "attachment_create", target, payload, {*up, *meta});
        if (!att) return fail(att.error());
    }
    if (auto r = c.exec("COMMIT"); !r) return fail(r.error().message);
    return job;
}

// The same arguments give the same documents. Ids are padded to seven digits, so index 12 becomes
// zotero:1:K0000012 and text order follows index order.
inline std::vector<DocSpec> make_docs(int n, std::uint64_t seed, const std::vector<std::string>& folders = {},
                                      const std::string& prefix = "zotero:1:K") {
    std::mt19937_64 rng(seed);
    std::vector<DocSpec> docs;
    for (int i = 0; i < n; ++i) {
        DocSpec d;
        d.id = fmt::format("{}{:07d}", prefix, i);
        d.title = realistic_title(rng, i);
        // Nine remainders in ten are nonzero, so about 90% of documents have a PDF.
        d.pdf = rng() % 10 != 0;
        // About two thirds of the documents get one folder. An empty folder list short-circuits
        // before any draw, so one seed gives different later documents with and without folders.
        if (!folders.empty() && rng() % 3 != 0) d.folders.push_back(folders[rng() % folders.size()]);
        docs.push_back(std::move(d));
    }
    return docs;
}

// The cloud side of the front end: answers each lease with the outcome a cloud service would
// give, drawing failures from the script.
struct FakeCloud {
    // Raised before use, so the first id handed out is 1001. Items, folders and attachments share
    // the counter and never get the same number from one FakeCloud.
    std::int64_t next_id = 1000;
    std::function<std::optional<StepOutcome>(const WorkLease&)> script;  // an override, or nothing

    // The outcomes to commit for one lease, in order (an upload records its key first).
    std::vector<StepOutcome> outcomes(const WorkLease& lease) {
        // A scripted outcome replaces the whole answer, including the two-part answer of an
        // upload. An empty optional falls through to the defaults below.
        if (script)
            if (auto o = script(lease)) return {*o};
        const std::string& s = lease.stage;
        if (s == "local_prepare" || s == "metadata_update" || s == "membership_add") return {outcome::Success{}};
        if (s == "item_create") return {outcome::Success{std::to_string(++next_id), {}, {}, {}}};
        if (s == "collection_create") return {outcome::Success{{}, std::to_string(++next_id), {}, {}}};
        if (s == "oss_upload") {
            if (!lease.fileId) return {outcome::NotApplicable{}};
            std::string key = "uploads/" + *lease.fileId;
            // Both outcomes carry the same key, and attachment_create derives it again from the
            // file id, so the two stages agree without FakeCloud remembering anything.
            return {outcome::Checkpoint{key, {}}, outcome::Success{{}, {}, {}, key}};
        }
        if (s == "attachment_create") {
            if (!lease.fileId) return {outcome::NotApplicable{}};
            return {outcome::Success{{}, {}, std::to_string(++next_id), "uploads/" + *lease.fileId}};
        }
        // A stage not handled above fails visibly, so a newly added stage cannot pass as done.
        return {outcome::Failure{"unexpected stage"}};
    }
};

}  // namespace desktop::library::import::testing
