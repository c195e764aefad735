// Attachment recovery, manual attachment retry, re-import and local identity on real account
// databases, with jobs driven through the real claim and commit.
#include <fstream>

#include "desktop/library/file_store.hpp"
#include "desktop/library/import/recovery.hpp"
#include "desktop/library/import/tests/fixture.hpp"
#include "desktop/library/paths.hpp"

namespace desktop::library::import::testing {
namespace {

// Runs an import with a fake cloud until one document's attachment step has no usable result, then
// checks the calls that settle it. build makes the job, puts the PDFs on disk and drives it to
// completed_with_errors; the tests then read a recovery context and either confirm a remote id or
// begin and finish a manual attempt. The context goes back with each of those calls and is refused
// once its queue row has changed, so it has to be read after build. The last two tests skip build:
// one reopens a finished job for a failed item creation, the other seeds rows by hand and resolves
// identities against them.
class RecoveryTest : public EngineTest {
protected:
    std::string job;
    std::string unsure = "zotero:1:K0000001";  // the document whose attachment outcome is lost
    // Empty until build fills it, so a test that passes it to begin_manual_attachment_retry has to
    // call build first.
    std::filesystem::path files_dir;

    // Three documents with PDFs on disk; the attachment creation of one of them answers
    // `lost` (an unknown outcome unless told otherwise); the job then settles with errors.
    void build(db::Connection& c, std::optional<StepOutcome> lost = std::nullopt) {
        auto docs = make_docs(3, 11);
        for (auto& d : docs) d.pdf = true;
        auto j = create_job(c, account, docs);
        ASSERT_TRUE(j) << j.error();
        job = *j;
        files_dir = *account_files_dir(app, account);
        // The job has to exist before this loop, since the UPDATE below only fills in item_files
        // rows and cannot add them. The file name is the last seven characters of the id:
        // zotero:1:K0000001 gives 0000001.pdf, which keeps the colons out of the path.
        for (const auto& d : docs) {
            std::string rel = d.id.substr(d.id.size() - 7) + ".pdf";
            std::ofstream(files_dir / rel, std::ios::binary) << "%PDF-1.7 " << d.title;
            // The stream above is a temporary, closed at the end of its statement, so the hash and
            // the size are taken from the complete file. The manual retry later compares the disk
            // with these values.
            auto sha = file_store::compute_sha256(files_dir / rel);
            ASSERT_TRUE(sha);
            auto s = c.prepare("UPDATE item_files SET managed_rel_path=?2,sha256=?3,file_size=?4 WHERE item_id=?1");
            ASSERT_TRUE(s);
            ASSERT_TRUE(s->bind_all(d.id, rel, *sha, static_cast<std::int64_t>(std::filesystem::file_size(files_dir / rel))));
            ASSERT_TRUE(s->run());
        }
        FakeCloud cloud;
        StepOutcome answer = lost ? *lost : StepOutcome(outcome::Unknown{"connection reset"});
        // The lambda holds answer by reference, which works because drive runs before build
        // returns. Only the attachment step of the one document is overridden; an empty optional
        // leaves the other steps to the fake cloud's own answers.
        cloud.script = [&](const WorkLease& l) -> std::optional<StepOutcome> {
            if (l.stage == "attachment_create" && l.itemId == unsure) return answer;
            return std::nullopt;
        };
        auto snap = drive(c, job, cloud);
        ASSERT_EQ(snap.state, "completed_with_errors");
    }
    std::string status_of(db::Connection& c, const std::string& action) {
        return text_of(c, "SELECT status FROM sync_queue WHERE entity_id='" + unsure + "' AND action='" + action + "'");
    }
};

TEST_F(RecoveryTest, ConfirmSettlesTheAttachmentAndTheFinishedJob) {
    auto c = open();
    build(c);
    auto r = get_attachment_recovery(c, account, unsure);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->jobId, job);
    EXPECT_EQ((*r)->ossKey, text_of(c, "SELECT oss_key FROM item_files WHERE item_id='" + unsure + "'"));
    EXPECT_EQ((*r)->revision.size(), 64u);
    EXPECT_FALSE((*r)->remoteAttachmentId);
    // The context round-trips with its optional members written as null.
    auto json = common::json::to_value(**r);
    EXPECT_TRUE(json["remoteAttachmentId"].is_null());
    // A missing key has to decode to the same context as an explicit null, which the equality
    // below checks.
    json.erase("remoteAttachmentId");
    auto back = common::json::from_value<AttachmentRecovery>(json);
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == **r);

    // A blank id is refused before anything is written: the same context is still accepted by the
    // next call.
    EXPECT_EQ(confirm_attachment_recovery(c, account, **r, "   ").error(),
              "invalid attachment recovery account or identity");
    auto snap = confirm_attachment_recovery(c, account, **r, "att-77");
    ASSERT_TRUE(snap) << snap.error();
    EXPECT_EQ(snap->state, "completed");
    EXPECT_EQ(snap->completed, 3);
    EXPECT_EQ(status_of(c, "attachment_create"), "succeeded");
    // The three values are joined into one text: uploaded, then att-77, then 1 for the two
    // timestamps being equal. A NULL in any of them would make the whole expression NULL and fail
    // the comparison.
    EXPECT_EQ(text_of(c, "SELECT upload_status||remote_attachment_id||(uploaded_at=updated_at) FROM item_files WHERE "
                      "item_id='" + unsure + "'"),
              "uploadedatt-771");
    EXPECT_EQ(text_of(c, "SELECT sync_status FROM items WHERE id='" + unsure + "'"), "synced");
    EXPECT_NE(text_of(c, "SELECT json_extract(result_json,'$.remoteAttachmentId') FROM sync_queue WHERE entity_id='" +
                          unsure + "' AND action='attachment_create'"),
              "<null>");

    // The same confirmation again answers the snapshot and changes nothing; another id is refused.
    auto before = text_of(c, "SELECT group_concat(payload_json||result_json) FROM sync_queue");
    // The context is the one read before the first confirmation, so its row has changed since. It
    // is still answered because the id matches the recorded one, while att-78 with the same
    // context counts as stale. Rows without a result_json are not in the compared text, since
    // joining with NULL gives NULL and group_concat skips it.
    auto again = confirm_attachment_recovery(c, account, **r, "att-77");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->state, "completed");
    EXPECT_EQ(before, text_of(c, "SELECT group_concat(payload_json||result_json) FROM sync_queue"));
    EXPECT_EQ(confirm_attachment_recovery(c, account, **r, "att-78").error(),
              "attachment recovery changed; refresh before retrying");
    // Having nothing to recover is not an error: the call succeeds and the optional inside it is
    // empty.
    auto none = get_attachment_recovery(c, account, unsure);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

// Without the companion the recovery finds the document's jobs in the account file's own links.
TEST_F(RecoveryTest, ConfirmWorksWithoutTheCompanion) {
    // A directory where the companion file belongs cannot be opened as a database, and the child
    // directory keeps a plain remove from clearing it away. This has to happen before open(), and
    // the count below proves that the companion really is not attached.
    std::filesystem::create_directories(dir.path() / "data/accounts/acct/db/quillary-support.db/kept");
    auto c = open();
    ASSERT_EQ(scalar(c, "SELECT count(*) FROM pragma_database_list WHERE name='support'"), 0);
    build(c);
    auto r = get_attachment_recovery(c, account, unsure);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->jobId, job);
    auto snap = confirm_attachment_recovery(c, account, **r, "att-77");
    ASSERT_TRUE(snap) << snap.error();
    EXPECT_EQ(snap->state, "completed");
    EXPECT_EQ(snap->completed, 3);
    EXPECT_EQ(status_of(c, "attachment_create"), "succeeded");
    auto id = resolve_identity(c, account, unsure, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(id) << id.error();
}

TEST_F(RecoveryTest, AStaleContextIsRefused) {
    auto c = open();
    build(c);
    auto r = *get_attachment_recovery(c, account, unsure);
    ASSERT_TRUE(r);
    // Changes the queue row behind the context's back, as a concurrent step would. Confirming and
    // beginning a retry both have to notice, and neither may move the row out of needs_reconcile.
    exec(c, "UPDATE sync_queue SET retry_count=retry_count+1 WHERE id='" + r->operationId + "'");
    EXPECT_EQ(confirm_attachment_recovery(c, account, *r, "att-1").error(),
              "attachment recovery changed; refresh before retrying");
    auto m = begin_manual_attachment_retry(c, account, *r, "a1", files_dir);
    EXPECT_EQ(m.error(), "attachment recovery changed; refresh before retrying");
    EXPECT_EQ(status_of(c, "attachment_create"), "needs_reconcile");
    // Documents without a recoverable creation have no context.
    auto other = get_attachment_recovery(c, account, "zotero:1:K0000000");
    ASSERT_TRUE(other);
    EXPECT_FALSE(*other);
}

TEST_F(RecoveryTest, ManualRetryIsLeasedOnceAndFinishedOnce) {
    auto c = open();
    // A definite failure is offered for recovery just as the lost outcome is that build uses by
    // default.
    build(c, StepOutcome(outcome::Failure{"HTTP 500"}));
    auto r = *get_attachment_recovery(c, account, unsure);
    ASSERT_TRUE(r);
    // Beginning takes the lease and reopens the finished job in one call: the operation goes to
    // in_flight, the job to running, and the document's id is kept in the job's desired_control.
    auto p = begin_manual_attachment_retry(c, account, *r, "attempt-1", files_dir);
    ASSERT_TRUE(p) << p.error();
    EXPECT_TRUE(p->canSend);
    EXPECT_EQ(p->filename, "paper.pdf");
    EXPECT_EQ(p->snapshot.state, "running");
    EXPECT_EQ(status_of(c, "attachment_create"), "in_flight");
    EXPECT_EQ(text_of(c, "SELECT json_extract(desired_control,'$.manualItemId') FROM zotero_import_jobs"), unsure);

    // Repeating an attempt id returns the same lease but with canSend false, so a caller that asks
    // twice does not send the PDF twice. A different attempt id is turned away as long as the
    // first one holds the operation.
    auto replay = begin_manual_attachment_retry(c, account, *r, "attempt-1", files_dir);
    ASSERT_TRUE(replay) << replay.error();
    EXPECT_FALSE(replay->canSend);
    EXPECT_EQ(replay->leaseToken, p->leaseToken);
    EXPECT_EQ(begin_manual_attachment_retry(c, account, *r, "attempt-2", files_dir).error(), "manual_attachment_busy");
    // Nothing else of the job is leased while the attempt runs.
    auto lease = claim(c, account, job, p->snapshot.runToken);
    ASSERT_TRUE(lease);
    EXPECT_FALSE(*lease);
    // The normal commit path refuses the operation.
    EXPECT_EQ(commit(c, account, job, p->operationId, p->leaseToken, outcome::Success{}).error(),
              "manual attachment requires its dedicated finish command");

    // These calls carry the right attempt and lease, so the kind of outcome is the only reason to
    // refuse them. A refusal must not use up the lease, as the success further down finishes with
    // the same token.
    const StepOutcome bad[] = {outcome::Checkpoint{"k", {}}, outcome::NotApplicable{}, outcome::SystemFailure{"x"}};
    for (const auto& o : bad)
        EXPECT_EQ(finish_manual_attachment_retry(c, account, p->operationId, "attempt-1", p->leaseToken, o).error(),
                  "invalid manual attachment retry outcome");
    EXPECT_EQ(finish_manual_attachment_retry(c, account, p->operationId, "attempt-1", "other-token",
                                             outcome::Cancelled{})
                  .error(),
              "stale manual attachment retry lease");
    // Differs from the accepted success below only in its first member, srv here and empty there;
    // the attachment id and the key are the same in both.
    EXPECT_EQ(finish_manual_attachment_retry(c, account, p->operationId, "attempt-1", p->leaseToken,
                                             outcome::Success{{"srv"}, {}, {"att-9"}, {r->ossKey}})
                  .error(),
              "invalid attachment success identity");

    StepOutcome ok = outcome::Success{{}, {}, {"att-9"}, {r->ossKey}};
    auto done = finish_manual_attachment_retry(c, account, p->operationId, "attempt-1", p->leaseToken, ok);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->state, "completed");
    EXPECT_EQ(done->completed, 3);
    EXPECT_EQ(status_of(c, "attachment_create"), "succeeded");
    EXPECT_EQ(text_of(c, "SELECT remote_attachment_id FROM item_files WHERE item_id='" + unsure + "'"), "att-9");
    // Finishing is repeatable with the same outcome, so a caller that lost the first answer can
    // ask again. A different outcome after a recorded success is refused and does not overwrite
    // it.
    auto twice = finish_manual_attachment_retry(c, account, p->operationId, "attempt-1", p->leaseToken, ok);
    ASSERT_TRUE(twice) << twice.error();
    EXPECT_EQ(twice->state, "completed");
    EXPECT_EQ(finish_manual_attachment_retry(c, account, p->operationId, "attempt-1", p->leaseToken,
                                             outcome::Cancelled{})
                  .error(),
              "contradictory manual attachment retry result");
}

TEST_F(RecoveryTest, AnAttemptSurvivesARestartAndACancelLeavesItOffered) {
    auto c = open();
    build(c);
    auto r = *get_attachment_recovery(c, account, unsure);
    auto p = begin_manual_attachment_retry(c, account, *r, "a", files_dir);
    ASSERT_TRUE(p) << p.error();
    // What the first open of the next process does.
    ASSERT_TRUE(restore(c));
    EXPECT_EQ(status_of(c, "attachment_create"), "needs_reconcile");
    // The lease taken before the restart can still finish the attempt, although restore has moved
    // the row to needs_reconcile.
    auto cancelled = finish_manual_attachment_retry(c, account, p->operationId, "a", p->leaseToken, outcome::Cancelled{});
    ASSERT_TRUE(cancelled) << cancelled.error();
    EXPECT_EQ(status_of(c, "attachment_create"), "failed");
    // The dash at the end stands for a NULL lease_token, so this checks the message and the
    // release of the lease together.
    EXPECT_EQ(text_of(c, "SELECT last_error||coalesce(lease_token,'-') FROM sync_queue WHERE id='" + p->operationId + "'"),
              "Manual attachment request was not sent-");
    EXPECT_EQ(cancelled->state, "completed_with_errors");
    // A new attempt starts again from the fresh context.
    auto r2 = *get_attachment_recovery(c, account, unsure);
    ASSERT_TRUE(r2);
    // The attempt has changed the row, so the revision differs and the next attempt has to begin
    // from r2, not r.
    EXPECT_NE(r2->revision, r->revision);
    auto p2 = begin_manual_attachment_retry(c, account, *r2, "b", files_dir);
    ASSERT_TRUE(p2) << p2.error();
    EXPECT_TRUE(p2->canSend);
}

TEST_F(RecoveryTest, ManualRetryRefusesAChangedPdf) {
    auto c = open();
    build(c);
    auto r = *get_attachment_recovery(c, account, unsure);
    auto rel = text_of(c, "SELECT managed_rel_path FROM item_files WHERE item_id='" + unsure + "'");
    // Keeping the old size means that a size check alone would pass, so only the hash can tell
    // that the content has changed.
    auto size = std::filesystem::file_size(files_dir / rel);
    // Same size, other bytes.
    std::ofstream(files_dir / rel, std::ios::binary) << std::string(size, 'x');
    EXPECT_EQ(begin_manual_attachment_retry(c, account, *r, "a", files_dir).error(), "managed PDF unavailable or changed");
    // A managed path that leaves the files folder through a link.
    std::filesystem::path outside = dir.path() / "outside.pdf";
    std::ofstream(outside) << "x";
    // The managed file has to go first, because create_symlink fails on a path that exists.
    std::filesystem::remove(files_dir / rel);
    std::filesystem::create_symlink(outside, files_dir / rel);
    EXPECT_EQ(begin_manual_attachment_retry(c, account, *r, "a", files_dir).error(), "managed PDF unavailable or changed");
    EXPECT_EQ(status_of(c, "attachment_create"), "needs_reconcile");
    // Both refusals come before any lease is taken: no row is in_flight and the operation can
    // still be recovered.
    EXPECT_EQ(scalar(c, "SELECT count(*) FROM sync_queue WHERE status='in_flight'"), 0);
}

TEST_F(RecoveryTest, ReimportReopensTheFinishedJobForTheFailedDocument) {
    auto c = open();
    auto none = retry_existing_local_item(c, account, "no-such-document");
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(*none);

    auto docs = make_docs(3, 5);
    auto j = create_job(c, account, docs);
    ASSERT_TRUE(j);
    job = *j;
    const std::string failing = docs[1].id;
    FakeCloud cloud;
    // Captured by reference, so clearing it later lets the same script accept the item creation on
    // the second run.
    bool refuse = true;
    cloud.script = [&](const WorkLease& l) -> std::optional<StepOutcome> {
        if (refuse && l.stage == "item_create" && l.itemId == failing) return outcome::Failure{"HTTP 422: invalid"};
        return std::nullopt;
    };
    ASSERT_EQ(drive(c, job, cloud).state, "completed_with_errors");
    // Set by hand so that the reopening below can be seen to clear it.
    exec(c, "UPDATE zotero_import_jobs SET dismissed=1");
    auto generation = scalar(c, "SELECT run_generation FROM zotero_import_jobs");

    // A document that succeeded leaves the job as it is.
    auto kept = retry_existing_local_item(c, account, docs[0].id);
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ((*kept)->state, "completed_with_errors");

    auto s = retry_existing_local_item(c, account, failing);
    ASSERT_TRUE(s) << s.error();
    ASSERT_TRUE(*s);
    EXPECT_EQ((*s)->state, "queued");
    EXPECT_FALSE((*s)->dismissed);
    // The generation was read before both retry calls, so a rise of exactly one also shows that
    // the call for the successful document did not start a run.
    EXPECT_EQ(scalar(c, "SELECT run_generation FROM zotero_import_jobs"), generation + 1);
    // Joins three values into one text: null for a cleared error_message, the failing document's
    // id, and the summary's total of 3.
    EXPECT_EQ(text_of(c, "SELECT coalesce(error_message,'null')||json_extract(desired_control,'$.manualItemId')||"
                      "json_extract(desired_control,'$.summary.total') FROM zotero_import_jobs"),
              "null" + failing + "3");
    // Pins the key order and the compact form of the stored JSON. The quoted key is 10 characters
    // long, so a length of its position plus 11 ends the cut just after the colon and the opening
    // bracket.
    EXPECT_EQ(text_of(c, "SELECT substr(desired_control,1,instr(desired_control,'\"failures\"')+11) FROM "
                         "zotero_import_jobs"),
              R"({"manualItemId":")" + failing + R"(","summary":{"total":3,"completed":2,"failures":[)");
    // While the job runs again, another request for the document answers it unchanged.
    auto live = retry_existing_local_item(c, account, failing);
    ASSERT_TRUE(live && *live);
    EXPECT_EQ((*live)->state, "queued");

    refuse = false;
    auto end = drive(c, job, cloud);
    EXPECT_EQ(end.state, "completed");
    EXPECT_EQ(end.completed, 3);
}

TEST_F(RecoveryTest, IdentityFindsTheCanonicalDocument) {
    auto c = open();
    // local-a and server-a share server id 900, and file-a hangs on the server row. local-b has no
    // server id, server-c1 has no local twin, and local-d1 and local-d2 are two non-server rows
    // that both claim 902.
    exec(c, "INSERT INTO items(id,account_id,library_id,title,origin,sync_status,local_version,is_deleted,server_id,"
            "created_at,updated_at) VALUES"
            "('local-a','acct','__root__','A','zotero','synced',1,0,'900','t','t'),"
            "('server-a','acct','__root__','A','server','synced',1,0,'900','t','t'),"
            "('local-b','acct','__root__','B','zotero','pending',1,0,NULL,'t','t'),"
            "('server-c1','acct','__root__','C','server','synced',1,0,'901','t','t'),"
            "('local-d1','acct','__root__','D','zotero','synced',1,0,'902','t','t'),"
            "('local-d2','acct','__root__','D','local','synced',1,0,'902','t','t');"
            "INSERT INTO item_files(id,account_id,item_id,file_role,managed_rel_path,sha256,availability_status,"
            "copy_status,remote_attachment_id) VALUES"
            "('file-a','acct','server-a','primary_pdf','a.pdf','00','available','copied','att-a'),"
            "('file-b','acct','local-b','primary_pdf','b.pdf','00','available','copied',NULL);");
    using O = std::optional<std::string>;
    struct Case {
        O item, file, server, remote;
        std::string want;  // "item|file|server|remote" or the error text
    };
    // Server id 900 matches two rows and the one whose origin is not server wins, so file-a,
    // stored under server-a, also resolves to local-a. 902 matches two such rows, so there is no
    // single answer and the call fails. An id that no row knows is dropped when nothing recorded
    // disagrees, as 555 is for local-b and att-x for local-a. The same att-x fails beside file-a,
    // which already records att-a, and 999 fails for server-c1, which records 901.
    const Case cases[] = {
        {"local-b", {}, {}, {}, "local-b|-|-|-"},
        {{}, {}, "900", {}, "local-a|-|900|-"},
        {{}, "file-a", {}, {}, "local-a|file-a|900|att-a"},
        {{}, {}, {}, "att-a", "local-a|file-a|900|att-a"},
        {"local-b", "file-b", "555", {}, "local-b|file-b|-|-"},
        {"nothing", {}, {}, {}, "-|-|-|-"},
        {"local-a", "file-b", {}, {}, "contradictory document identities"},
        {{}, "missing", {}, "att-a", "contradictory local identities"},
        {"local-a", {}, "901", {}, "contradictory document identities"},
        {{}, {}, "902", {}, "multiple canonical document identities"},
        {"local-a", {}, {}, "att-x", "local-a|-|900|-"},
        {{}, "file-a", {}, "att-x", "contradictory remote identities"},
        {"server-c1", {}, "999", {}, "contradictory remote identities"},
    };
    for (const auto& k : cases) {
        auto id = resolve_identity(c, account, k.item, k.file, k.server, k.remote);
        // An error text takes the place of the joined ids, so one comparison covers both kinds of
        // case; a dash marks an id that was not resolved.
        std::string got = id ? (id->localItemId.value_or("-") + "|" + id->localFileId.value_or("-") + "|" +
                                id->serverItemId.value_or("-") + "|" + id->remoteAttachmentId.value_or("-"))
                             : id.error();
        EXPECT_EQ(got, k.want) << k.item.value_or("") << " " << k.file.value_or("") << " " << k.server.value_or("")
                               << " " << k.remote.value_or("");
    }
}

}  // namespace
}  // namespace desktop::library::import::testing
