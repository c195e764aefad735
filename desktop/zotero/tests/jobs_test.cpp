/*
 * Runs Zotero imports end to end against a throwaway source database and a throwaway account,
 * checking both the returned values and the SQL rows left behind. The importing tests follow one
 * order: preview() reads the source, create() turns chosen occurrences into a queued job, and
 * claimed leases are then prepared or committed. Previews live in a process-wide store while jobs
 * live in the account database, so a job can outlive the preview it came from. The `imp` calls
 * work the queue, and prepare() handles the local_prepare stage, which goes back to the source
 * files.
 */
#include "desktop/zotero/jobs.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "desktop/library/account_db.hpp"
#include "desktop/library/import/jobs.hpp"
#include "desktop/library/import/testing/job_graph.hpp"
#include "desktop/library/tests/fixture.hpp"
#include "desktop/zotero/reader.hpp"
#include "desktop/zotero/tests/zotero_fixture.hpp"

namespace desktop::zotero {
namespace {

using testing::ZoteroFixture;
namespace fs = std::filesystem;
namespace db = desktop::library::db;
namespace imp = desktop::library::import;

using testing::json_of;
using desktop::library::testing::exec;
using desktop::library::testing::scalar;
using desktop::library::testing::text_of;

class JobsTest : public ::testing::Test {
protected:
    // Declared before `app`, whose initializer reads it; members are initialized in declaration
    // order.
    fs::path dir = testing::make_temp_dir("zotero-jobs");
    lib::App app = lib::App::at(dir / "data");
    std::string account = "acct";

    JobsTest() { imp::install(); }
    ~JobsTest() override {
        // The preview store is not owned by the fixture, so without this a preview would outlive
        // the test that made it.
        desktop::zotero::testing::clear_previews();
        // The error_code overload reports a failed removal instead of throwing, and an exception
        // leaving a destructor would end the whole test program.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    db::Connection open() { return desktop::library::testing::open_account(app, account); }

    // Claims, prepares through the prepare step and commits cloud outcomes until nothing is left.
    imp::JobSnapshot drive(db::Connection& c, const std::string& job, std::vector<std::string>* prepare_errors = nullptr) {
        // A null `prepare_errors` means the caller does not want the messages; a failing prepare
        // is committed as a Failure either way.
        imp::testing::FakeCloud cloud;
        imp::JobSnapshot last = *imp::snapshot(c, account, job);
        // The bound turns a job that keeps handing out work into a failed expectation on its final
        // state rather than a hang.
        for (int i = 0; i < 1000; ++i) {
            // Two layers come back: the outer one holds an error, the inner one is empty when
            // there is nothing left to claim. Either ends the loop, but only the error fails the
            // test.
            auto lease = imp::claim(c, account, job, last.runToken);
            EXPECT_TRUE(lease) << lease.error();
            if (!lease || !*lease) break;
            const imp::WorkLease& l = **lease;
            if (l.stage == "local_prepare") {
                auto prepared = prepare(app, account, job, l.operationId, l.leaseToken);
                if (!prepared) {
                    if (prepare_errors) prepare_errors->push_back(prepared.error());
                    // The failure is committed under the same lease, which settles the operation
                    // and lets the remaining documents carry on.
                    auto s = imp::commit(c, account, job, l.operationId, l.leaseToken, imp::outcome::Failure{prepared.error()});
                    EXPECT_TRUE(s) << s.error();
                }
                // A successful prepare needs no commit here, because it settles its own lease; a
                // second prepare with that lease finds no row.
                continue;
            }
            for (const auto& o : cloud.outcomes(l)) {
                auto s = imp::commit(c, account, job, l.operationId, l.leaseToken, o);
                EXPECT_TRUE(s) << l.stage << ": " << s.error();
                // The snapshot moves forward only on a successful commit, and its run token is
                // what the next claim presents.
                if (s) last = *s;
            }
        }
        return *imp::snapshot(c, account, job);
    }
};

// Row ids in the source database, kept so that a test can change a particular row later, as with
// `plain` used as an itemID.
struct Library {
    std::int64_t top, sub, both, stored, plain;
};

// Builds three documents with four placements: ITEMBOTH in Top and in Sub, ITEMSTOR in Sub, and
// ITEMNONE in no collection. Only ITEMSTOR has an attachment, with a real file behind it. Several
// counts in the tests (3 documents, 4 occurrences, 2 folders) follow from this layout.
Library fill(ZoteroFixture& z) {
    Library l;
    l.top = z.collection("COLTOP01", "Top");
    l.sub = z.collection("COLSUB02", "Sub", l.top);
    l.both = z.item("ITEMBOTH", {{"title", "In two"}, {"DOI", "10.5555/both"}});
    z.member(l.top, l.both);
    z.member(l.sub, l.both);
    l.stored = z.item("ITEMSTOR", {{"title", "Stored"}, {"date", "2021"}});
    z.creator(l.stored, "Ann", "Author");
    z.member(l.sub, l.stored);
    z.attachment(l.stored, "ATTSTOR1", "storage:paper.pdf", 1);
    z.pdf("ATTSTOR1", "paper.pdf", "%PDF-1.7 a real enough body");
    l.plain = z.item("ITEMNONE", {{"title", "No pdf"}});
    return l;
}

// An occurrence is a document in one place, so a document in two collections appears twice here.
std::vector<Occurrence> everything(const Preview& p) { return p.occurrences; }

// Repeats one request ID in three situations (a different selection, a vanished preview, another
// account) and compares job ids and row counts to see which of them makes a new job.
TEST_F(JobsTest, CreationIsIdempotentPerRequestAndBuildsTheGraph) {
    ZoteroFixture z;
    fill(z);
    z.close();
    auto p = preview(account, std::nullopt);
    ASSERT_TRUE(p) << p.error();
    auto selection = everything(*p);
    selection.push_back(selection.front());  // duplicates count once

    auto first = create(app, account, p->previewId, "__root__", selection, "req-1");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->state, "queued");
    // The selection has five entries: four occurrences plus the repeated first one. The total
    // counts documents, which leaves three.
    EXPECT_EQ(first->total, 3);
    auto c = open();
    // Taken after the first creation, so the later comparison shows whether a repeated request
    // queued anything more.
    const auto ops = scalar(c, "SELECT count(*) FROM sync_queue");
    // The selection differs on purpose, with one occurrence instead of five: the request ID alone
    // decides that this is the same job.
    auto again = create(app, account, p->previewId, "__root__", {p->occurrences.back()}, "req-1");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->jobId, first->jobId);
    // With the preview gone, the repeat can only be answered from the stored job, so that lookup
    // has to come before the preview is required.
    desktop::zotero::testing::clear_previews();
    auto expired = create(app, account, p->previewId, "__root__", selection, "req-1");
    ASSERT_TRUE(expired) << expired.error();
    EXPECT_EQ(expired->jobId, first->jobId);
    EXPECT_EQ(scalar(c, "SELECT count(*) FROM zotero_import_jobs"), 1);
    EXPECT_EQ(scalar(c, "SELECT count(*) FROM sync_queue"), ops);

    // The document in two collections: one row, two memberships, two membership operations.
    EXPECT_EQ(scalar(c, "SELECT count(*) FROM items WHERE account_id='acct'"), 3);
    EXPECT_EQ(scalar(c, "SELECT count(*) FROM item_collections WHERE item_id='zotero:1:ITEMBOTH'"), 2);
    EXPECT_EQ(scalar(c, "SELECT count(*) FROM sync_queue WHERE entity_id='zotero:1:ITEMBOTH' AND action='membership_add'"), 2);
    // One new folder for Top and one for Sub, although ITEMBOTH and ITEMSTOR both ask for Sub.
    EXPECT_EQ(scalar(c, "SELECT count(*) FROM libraries WHERE origin='zotero' AND sync_status='pending_upload'"), 2);
    EXPECT_EQ(scalar(c, "SELECT count(*) FROM sync_queue WHERE action='collection_create'"), 2);
    // A document outside any collection lands directly in the chosen destination.
    EXPECT_EQ(text_of(c, "SELECT library_id FROM items WHERE id='zotero:1:ITEMNONE'"), "__root__");
    // No PDF: the upload operations are born settled, and keyed by the debug form of no key.
    EXPECT_EQ(text_of(c, "SELECT group_concat(status) FROM sync_queue WHERE entity_id='zotero:1:ITEMNONE' AND action IN "
                      "('oss_upload','attachment_create')"),
              "succeeded,succeeded");
    // Until the file has been copied, the upload is keyed by the attachment key in its debug form;
    // preparing replaces this with the id of the copied file's row.
    EXPECT_EQ(text_of(c, "SELECT resource_key FROM sync_queue WHERE entity_id='zotero:1:ITEMSTOR' AND action='oss_upload'"),
              "oss_upload:zotero:1:ITEMSTOR:Some(\"ATTSTOR1\")");
    // The prepare payload carries the source path, the frozen document and its placements, so the
    // stage can run after the preview has gone.
    auto payload = json_of(text_of(c, "SELECT payload_json FROM sync_queue WHERE entity_id='zotero:1:ITEMSTOR' AND "
                                    "action='local_prepare'"));
    EXPECT_EQ(payload["_sourceDb"], p->sourcePath);
    EXPECT_EQ(payload["_source"]["item"], payload["item"]);
    // ITEMSTOR sits in Sub only, hence one placement.
    EXPECT_EQ(payload["_placements"].size(), 1u);
    auto manifest = json_of(text_of(c, "SELECT manifest_json FROM zotero_import_jobs"));
    // The manifest keeps placements rather than documents: four entries, with the repeated one
    // dropped.
    EXPECT_EQ(manifest.size(), p->occurrences.size());

    // Another account gets its own job for the same request id.
    auto fresh = preview("other", std::nullopt);
    // The request ID is scoped to the account, so \"req-1\" is free to be used again here.
    auto other = create(app, "other", fresh->previewId, "__root__", fresh->occurrences, "req-1");
    ASSERT_TRUE(other) << other.error();
    EXPECT_NE(other->jobId, first->jobId);
}

// Each refusal has to come back before anything is stored, so the row counts are taken only after
// the whole table of bad requests has run.
TEST_F(JobsTest, CreationRefusalsWriteNothing) {
    ZoteroFixture z;
    fill(z);
    z.close();
    auto p = preview(account, std::nullopt);
    ASSERT_TRUE(p);
    struct Case {
        std::vector<Occurrence> selection;
        std::string request, target, code;
    };
    // Both the document and the collection exist, but ITEMNONE is not a member of Top. The pair is
    // checked as a whole, not key by key.
    const Occurrence moved{1, "ITEMNONE", std::string("COLTOP01")};
    // A request ID made of blanks is refused exactly like an empty selection, with the same code.
    for (const Case& k : std::vector<Case>{
             {{}, "r", "__root__", "an explicit nonempty selection and request ID are required"},
             {p->occurrences, "   ", "__root__", "an explicit nonempty selection and request ID are required"},
             {{moved}, "r", "__root__", "selection is not part of this preview"},
             {p->occurrences, "r", "no-such-folder", "destination folder is unavailable"}}) {
        auto r = create(app, account, p->previewId, k.target, k.selection, k.request);
        ASSERT_FALSE(r);
        // create() reports its errors as JSON text holding a code and a diagnostic, so they are
        // parsed before being compared.
        auto v = json_of(r.error());
        EXPECT_EQ(v["code"], k.code);
        EXPECT_EQ(v["diagnostic"]["stage"], "create_job");
    }
    auto c = open();
    EXPECT_EQ(scalar(c, "SELECT count(*) FROM zotero_import_jobs"), 0);
    EXPECT_EQ(scalar(c, "SELECT count(*) FROM sync_queue"), 0);
    // This row marks an unsettled library change. The request that follows is otherwise valid, so
    // the marker alone causes the refusal.
    exec(c, "INSERT INTO app_meta(key,value,updated_at) VALUES('library_mutation_pending','x','now')");
    auto pending = create(app, account, p->previewId, "__root__", p->occurrences, "r");
    ASSERT_FALSE(pending);
    EXPECT_EQ(json_of(pending.error())["code"], "Library change is still settling");
}

// Calls resolve_target() and ensure_folder() directly on hand-written rows, which allows folder
// states that an ordinary import would not set up.
TEST_F(JobsTest, DestinationsAndFolderChains) {
    auto c = open();
    // OR IGNORE accepts a root row that is already there.
    exec(c, "INSERT OR IGNORE INTO libraries(id,account_id,name,origin,sync_status) VALUES('__root__','acct','My Library','local','synced')");
    // Rows sharing a server_id stand for the same cloud folder. S1 has a local and a server row,
    // S2 two server rows, S3 a deleted and a live local row, S4 two live local rows; `plain` has
    // no server_id and can be found only by its own id.
    exec(c, "INSERT INTO libraries(id,account_id,server_id,name,origin,sync_status) VALUES"
            "('local-a','acct','S1','A','local','synced'),('srv-b','acct','S1','B','server','synced'),"
            "('srv-c','acct','S2','C','server','synced'),('srv-a','acct','S2','C2','server','synced'),"
            "('gone','acct','S3','G','local','deleted'),('live','acct','S3','L','local','synced'),"
            "('two1','acct','S4','T','local','synced'),('two2','acct','S4','T','local','synced'),"
            "('plain','acct',NULL,'Plain','local','pending_upload')");
    struct Case {
        const char* target;
        std::string expected;
    };
    // S1 goes to the local row ahead of the server one. S2 goes to srv-a although srv-c was
    // inserted first. S3 is unavailable even though `live` exists, since the deleted row counts
    // too. S4 is refused rather than settled by picking one of two equals.
    for (const Case& k : std::vector<Case>{{"__root__", "__root__"},
                                           {"S1", "local-a"},
                                           {"S2", "srv-a"},
                                           {"S3", "!destination folder is unavailable"},
                                           {"S4", "!destination has conflicting canonical folders"},
                                           {"missing", "!destination folder is unavailable"},
                                           {"plain", "plain"}}) {
        auto r = resolve_target(c, account, k.target);
        // The \"!\" prefix puts errors and folder ids into one string, so a single comparison
        // covers both outcomes.
        EXPECT_EQ(r ? *r : "!" + r.error(), k.expected) << k.target;
    }

    // A nested collection under a destination the cloud does not know: three chained folder
    // operations, and the destination is recorded under the root.
    exec(c, "INSERT INTO zotero_import_jobs(id,account_id,source_type,status,task_format,target_library_id,"
            "manifest_json,run_generation,desired_control,created_at) VALUES('job','acct','sqlite','queued',"
            "'zotero-selective-v1','plain','[1]',1,'resume',datetime('now'))");
    // C names P as its parent, so placing C has to place P first.
    const std::vector<PreviewFolder> folders{{"P", std::nullopt, "Parent", 0}, {"C", std::string("P"), "Child", 0}};
    std::set<std::string> visited;
    auto placed = ensure_folder(c, account, "job", "doc", folders, "C", "plain", visited);
    ASSERT_TRUE(placed) << placed.error();
    // The three are `plain`, which is still pending_upload, then P, then C.
    EXPECT_EQ(scalar(c, "SELECT count(*) FROM sync_queue WHERE action='collection_create' AND status='pending'"), 3);
    // Three operations in a chain need two links: P waits for `plain`, and C waits for P.
    EXPECT_EQ(scalar(c, "SELECT count(*) FROM zotero_work_dependencies"), 2);
    // The row was inserted without a parent_id, so this value was written by ensure_folder().
    EXPECT_EQ(text_of(c, "SELECT parent_id FROM libraries WHERE id='plain'"), "__root__");
    // C must hang under the local folder that the mapping table records for P.
    EXPECT_EQ(text_of(c, "SELECT parent_id FROM libraries WHERE id='" + placed->first + "'"),
              text_of(c, "SELECT local_collection_id FROM zotero_collection_mappings WHERE collection_key='P'"));
    // Again into the same destination: the same folder.
    std::set<std::string> again;
    // The second call finds the folder made by the first instead of creating a twin beside it.
    EXPECT_EQ(ensure_folder(c, account, "job", "doc", folders, "C", "plain", again)->first, placed->first);

    // X names Y as parent and Y names X, so walking up never reaches a top folder; the walk has to
    // notice the repeat and stop with an error.
    const std::vector<PreviewFolder> looped{{"X", std::string("Y"), "X", 0}, {"Y", std::string("X"), "Y", 0}};
    std::set<std::string> v2;
    EXPECT_EQ(ensure_folder(c, account, "job", "doc", looped, "X", "__root__", v2).error(), "source collection cycle");
    std::set<std::string> v3;
    // Q does not appear in `folders` at all, which is reported separately from a cycle.
    EXPECT_EQ(ensure_folder(c, account, "job", "doc", folders, "Q", "__root__", v3).error(), "source folder missing");
}

TEST_F(JobsTest, ImportRunsToCompletionAndLeavesTheWalFolderAlone) {
    ZoteroFixture z;
    fill(z);
    z.make_wal();
    // Taken after make_wal() and before the first read, so any file that previewing or preparing
    // adds, removes or touches shows up in the final comparison.
    const auto before = testing::listing(z.data_dir());
    auto p = preview(account, std::nullopt);
    ASSERT_TRUE(p) << p.error();
    auto page1 = page(account, p->previewId, std::string("COLSUB02"), 0, 50);
    ASSERT_TRUE(page1);
    // Sub holds ITEMBOTH and ITEMSTOR.
    EXPECT_EQ(page1->total, 2u);
    auto job = create(app, account, p->previewId, "__root__", p->occurrences, "req-wal");
    ASSERT_TRUE(job) << job.error();
    auto c = open();
    std::vector<std::string> errors;
    auto done = drive(c, job->jobId, &errors);
    // The streamed operand is evaluated only when the expectation fails, so front() is not called
    // on an empty vector.
    EXPECT_TRUE(errors.empty()) << errors.front();
    EXPECT_EQ(done.state, "completed");
    EXPECT_EQ(done.completed, 3);

    // The PDF was copied into the managed store and recorded.
    EXPECT_EQ(scalar(c, "SELECT count(*) FROM item_files WHERE item_id='zotero:1:ITEMSTOR' AND copy_status='copied'"), 1);
    // No WHERE clause is needed: ITEMSTOR is the one document with a PDF, so the table has a
    // single row.
    const std::string rel = text_of(c, "SELECT managed_rel_path FROM item_files");
    const fs::path copy = dir / "data/accounts/acct/files" / rel;
    ASSERT_TRUE(fs::exists(copy)) << copy;
    // Sizes are compared with the source file still in place, which also shows that it was copied
    // rather than moved.
    EXPECT_EQ(fs::file_size(copy), fs::file_size(z.data_dir() / "storage/ATTSTOR1/paper.pdf"));
    // After preparing, the upload is keyed by the item_files id and no longer by the attachment
    // key it was created with.
    EXPECT_EQ(text_of(c, "SELECT resource_key FROM sync_queue WHERE entity_id='zotero:1:ITEMSTOR' AND action='oss_upload'"),
              "oss_upload:" + text_of(c, "SELECT id FROM item_files"));
    EXPECT_EQ(testing::listing(z.data_dir()), before);
}

TEST_F(JobsTest, PrepareRefusesAChangedDocumentOrFile) {
    ZoteroFixture z;
    const Library l = fill(z);
    auto p = preview(account, std::nullopt);
    ASSERT_TRUE(p) << p.error();
    // The job freezes what the preview saw; the edits below come after this point and are what
    // prepare() must detect.
    auto job = create(app, account, p->previewId, "__root__", p->occurrences, "req-edit");
    ASSERT_TRUE(job) << job.error();

    // The confirmed PDF is edited, and another document is changed in Zotero.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The new body is longer, so the size differs from the frozen one as well as the modification
    // time.
    z.pdf("ATTSTOR1", "paper.pdf", "%PDF-1.7 an edited body, longer");
    // Only the document's own timestamp changes. ITEMNONE has no PDF, so this exercises the
    // document check apart from the file check.
    z.exec("UPDATE items SET dateModified='2025-01-01 00:00:00' WHERE itemID=" + std::to_string(l.plain));
    auto c = open();
    std::vector<std::string> errors;
    auto done = drive(c, job->jobId, &errors);
    // Which document is prepared first is not under test, so the messages are put in a fixed
    // order.
    std::sort(errors.begin(), errors.end());
    EXPECT_EQ(errors, (std::vector<std::string>{"zotero_document_error:selected PDF changed after confirmation",
                                                "zotero_document_error:selected source document changed after confirmation"}));
    // ITEMBOTH was left alone and still completes; two failed documents do not stop the job.
    EXPECT_EQ(done.state, "completed_with_errors");
    // The edited PDF must not be recorded, and the other two documents have none.
    EXPECT_EQ(scalar(c, "SELECT count(*) FROM item_files"), 0);
}

TEST_F(JobsTest, PrepareAgainstARunningZoteroIsBusy) {
    ZoteroFixture z;
    fill(z);
    z.close();
    auto p = preview(account, std::nullopt);
    ASSERT_TRUE(p) << p.error();
    // One occurrence gives one document, so the job has a single local_prepare to look for.
    auto job = create(app, account, p->previewId, "__root__", {Occurrence{1, "ITEMSTOR", std::string("COLSUB02")}}, "r");
    ASSERT_TRUE(job) << job.error();
    auto c = open();
    auto lease = imp::claim(c, account, job->jobId, job->runToken);
    ASSERT_TRUE(lease && *lease);
    // Operations claimed ahead of local_prepare are committed as successes by hand, so the loop
    // ends holding a local_prepare lease that has not been settled.
    while ((*lease)->stage != "local_prepare") {
        ASSERT_TRUE(imp::commit(c, account, job->jobId, (*lease)->operationId, (*lease)->leaseToken,
                                imp::outcome::Success{{}, std::string("S9"), {}, {}}));
        lease = imp::claim(c, account, job->jobId, job->runToken);
        ASSERT_TRUE(lease && *lease);
    }
    z.lock_in_child();
    auto r = prepare(app, account, job->jobId, (*lease)->operationId, (*lease)->leaseToken);
    // Unlocked before the assertions, because a failing ASSERT returns from the test at once and
    // would leave the lock held.
    z.unlock_child();
    ASSERT_FALSE(r);
    // A busy database is a passing condition: the error comes back without the
    // zotero_document_error prefix that marks a changed document.
    EXPECT_EQ(r.error(), "ZOTERO_DATABASE_BUSY");
    // Nothing was settled: the same lease prepares once Zotero is closed.
    auto ok = prepare(app, account, job->jobId, (*lease)->operationId, (*lease)->leaseToken);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_TRUE((*ok)["file"].is_object());
    // The successful call settled the lease, so the same operation and token no longer match a
    // row.
    EXPECT_EQ(prepare(app, account, job->jobId, (*lease)->operationId, (*lease)->leaseToken).error(),
              "Query returned no rows");
}

// A killed Zotero or a copied folder leaves an empty -wal and no -shm. Reading it must leave the
// log in place: closing our connection once deleted it, and with it a running Zotero's commits.
TEST_F(JobsTest, EmptyLogLeftBesideTheDatabaseSurvivesPreviewAndPrepare) {
    ZoteroFixture z;
    fill(z);
    z.make_wal();
    const fs::path wal = z.db_path().string() + "-wal";
    // Opening for output creates the file or cuts it to zero bytes, and closing at once leaves the
    // log empty.
    std::ofstream(wal).close();
    // Adds each regular file's bytes to its listing entry, so a rewrite that left the listed
    // details unchanged would still be noticed.
    auto contents = [&] {
        std::map<std::string, std::string> out = testing::listing(z.data_dir());
        for (auto& [name, stamp] : out) {
            const fs::path p = z.data_dir() / name;
            // The listing can name directories, which have no bytes to read.
            if (!fs::is_regular_file(p)) continue;
            std::ifstream in(p, std::ios::binary);
            stamp += ":" + std::string(std::istreambuf_iterator<char>(in), {});
        }
        return out;
    };
    const auto before = contents();
    // Guards the starting state: with the log absent or a -shm present, the comparisons below
    // would pass without testing this case.
    ASSERT_TRUE(before.contains("zotero.sqlite-wal"));
    ASSERT_FALSE(before.contains("zotero.sqlite-shm"));
    auto p = preview(account, std::nullopt);
    ASSERT_TRUE(p) << p.error();
    // Checked once after the preview and again after the prepare, so a failure tells which of the
    // two touched the folder.
    EXPECT_EQ(contents(), before);
    auto job = create(app, account, p->previewId, "__root__", {Occurrence{1, "ITEMSTOR", std::string("COLSUB02")}}, "r");
    ASSERT_TRUE(job) << job.error();
    auto c = open();
    auto lease = imp::claim(c, account, job->jobId, job->runToken);
    ASSERT_TRUE(lease && *lease);
    // Settles whatever is claimed first, so that the lease left over belongs to local_prepare, the
    // stage that reopens the source database.
    while ((*lease)->stage != "local_prepare") {
        ASSERT_TRUE(imp::commit(c, account, job->jobId, (*lease)->operationId, (*lease)->leaseToken,
                                imp::outcome::Success{{}, std::string("S9"), {}, {}}));
        lease = imp::claim(c, account, job->jobId, job->runToken);
        ASSERT_TRUE(lease && *lease);
    }
    auto prepared = prepare(app, account, job->jobId, (*lease)->operationId, (*lease)->leaseToken);
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ(contents(), before);
}

// Zotero keeps whatever bytes it was handed. Text that is not UTF-8 reaches the job as U+FFFD,
// exactly as the preview shows it, so the front end's selection matches, every stored payload is
// JSON, and every claim reads it.
TEST_F(JobsTest, InvalidUtf8FromZoteroIsRepairedAndEveryImportSettles) {
    const std::string bad_title = "Caf\xE9 study";            // Latin-1, not UTF-8
    // 0xC3 announces a two-byte character but \"(\" cannot continue it. The lead byte becomes one
    // U+FFFD and the bracket is kept.
    const std::string bad_abstract = "ab\xFFstract \xC3(";    // a stray byte and a broken pair
    // The literal is split because a hex escape takes as many hex digits as follow, and the \"e\"
    // of \"er\" is one.
    const std::string bad_folder = "Fold\xED\xA0\x80" "er";   // an encoded surrogate
    // Split for the same reason: \"D1\" would otherwise be read as part of the escape.
    const std::string bad_key = "KEYB\xFE" "D1";
    // U+FFFD in UTF-8.
    const std::string fffd = "\xEF\xBF\xBD";
    ZoteroFixture z;
    const auto folder = z.collection("COLBAD01", bad_folder);
    const auto titled = z.item("ITEMTITL", {{"title", bad_title}, {"abstractNote", bad_abstract}});
    z.creator(titled, "J\xF6rg", "M\xFCller");
    z.member(folder, titled);
    z.attachment(titled, "ATTBAD01", "storage:paper.pdf", 1);
    z.pdf("ATTBAD01", "paper.pdf", "%PDF-1.7 a real enough body");
    const auto keyed = z.item(bad_key, {{"title", "A key that is not text"}});
    z.member(folder, keyed);

    auto p = preview(account, std::nullopt);
    ASSERT_TRUE(p) << p.error();
    ASSERT_EQ(p->folders.size(), 1u);
    // The three surrogate bytes are replaced one by one, giving three marks rather than one.
    EXPECT_EQ(p->folders[0].name, "Fold" + fffd + fffd + fffd + "er");
    // The repaired key is no longer the byte string stored in Zotero, yet creating and preparing
    // must still find that document from it.
    const std::string shown_key = "KEYB" + fffd + "D1";
    // What the front end sends back is the text it was shown.
    const std::vector<Occurrence> selection{Occurrence{1, "ITEMTITL", std::string("COLBAD01")},
                                            Occurrence{1, shown_key, std::string("COLBAD01")}};
    auto job = create(app, account, p->previewId, "__root__", selection, "req-bad-bytes");
    ASSERT_TRUE(job) << job.error();

    auto c = open();
    // Checked before any claim, since a payload that is not JSON could not be read back by one.
    EXPECT_EQ(scalar(c, "SELECT count(*) FROM sync_queue WHERE NOT json_valid(payload_json)"), 0);
    std::vector<std::string> errors;
    auto done = drive(c, job->jobId, &errors);
    EXPECT_TRUE(errors.empty()) << errors.front();
    EXPECT_EQ(done.state, "completed");
    EXPECT_EQ(done.completed, 2);
    EXPECT_EQ(text_of(c, "SELECT title FROM items WHERE id='zotero:1:ITEMTITL'"), "Caf" + fffd + " study");
    EXPECT_EQ(text_of(c, "SELECT abstract_text FROM items WHERE id='zotero:1:ITEMTITL'"),
              "ab" + fffd + "stract " + fffd + "(");
    // Each name is repaired separately and then joined as first name, space, last name.
    EXPECT_EQ(text_of(c, "SELECT authors_json FROM items WHERE id='zotero:1:ITEMTITL'"),
              "[\"J" + fffd + "rg M" + fffd + "ller\"]");
    EXPECT_EQ(scalar(c, "SELECT count(*) FROM items WHERE id='zotero:1:" + shown_key + "'"), 1);
    EXPECT_EQ(scalar(c, "SELECT count(*) FROM libraries WHERE name='Fold" + fffd + fffd + fffd + "er'"), 1);
    EXPECT_EQ(scalar(c, "SELECT count(*) FROM item_files WHERE item_id='zotero:1:ITEMTITL'"), 1);
    // Checked again because running the job updates queue rows.
    EXPECT_EQ(scalar(c, "SELECT count(*) FROM sync_queue WHERE NOT json_valid(payload_json)"), 0);
}

}  // namespace
}  // namespace desktop::zotero
