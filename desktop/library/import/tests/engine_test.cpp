/*
 * Exercises the import engine at three levels: whole jobs run against a fake cloud, the text forms
 * of its records, and single database steps such as claim, commit, snapshot and restore. Full-run
 * tests create a job, let drive work through it, then compare the returned snapshot with the rows
 * left behind. Row tests start from a job over two documents, push queue and job rows into a
 * chosen state with raw SQL, call the engine and read the rows back. Statement order inside such a
 * test matters, because each step starts from what the previous one left in sync_queue,
 * zotero_import_jobs and items.
 */
#include "desktop/library/import/tests/fixture.hpp"

namespace desktop::library::import::testing {
namespace {

TEST_F(EngineTest, ImportsEveryDocumentToCompleted) {
    auto c = open();
    add_folder(c, "f1");
    auto docs = make_docs(5, 7, {"f1"});
    auto job = create_job(c, account, docs, {{"f1", std::nullopt}});
    ASSERT_TRUE(job) << job.error();
    FakeCloud cloud;
    auto snap = drive(c, *job, cloud);
    EXPECT_EQ(snap.state, "completed");
    EXPECT_EQ(snap.total, 5);
    EXPECT_EQ(snap.completed, 5);
    EXPECT_EQ(snap.progress, 100.0);
    // A step that does not apply to a document ends as not_applicable, so both statuses count as
    // finished. A row in any other status would mean the job was reported complete with work
    // outstanding.
    EXPECT_EQ(scalar(c, "SELECT count(*) FROM sync_queue WHERE status NOT IN('succeeded','not_applicable')"), 0);
    EXPECT_EQ(scalar(c, "SELECT count(*) FROM items WHERE sync_status='synced'"), 5);
}

// An account whose companion cannot be attached imports from the account file alone.
TEST_F(EngineTest, ImportsEveryDocumentWithoutTheCompanion) {
    // A directory with an entry inside occupies the path of the companion's database file, so it
    // cannot be opened as a file, nor removed as an empty directory could be. It has to exist
    // before open() runs.
    std::filesystem::create_directories(dir.path() / "data/accounts/acct/db/quillary-support.db/kept");
    auto c = open();
    // Guards the premise of the test: with the companion attached, the remaining checks would pass
    // without proving anything new.
    ASSERT_EQ(scalar(c, "SELECT count(*) FROM pragma_database_list WHERE name='support'"), 0);
    add_folder(c, "f1");
    auto docs = make_docs(5, 7, {"f1"});
    auto job = create_job(c, account, docs, {{"f1", std::nullopt}});
    ASSERT_TRUE(job) << job.error();
    FakeCloud cloud;
    auto snap = drive(c, *job, cloud);
    EXPECT_EQ(snap.state, "completed");
    EXPECT_EQ(snap.total, 5);
    EXPECT_EQ(snap.completed, 5);
    EXPECT_EQ(scalar(c, "SELECT count(*) FROM items WHERE sync_status='synced'"), 5);
}

}  // namespace
}  // namespace desktop::library::import::testing

namespace desktop::library::import::testing {
namespace {

struct ReadCase {
    const char* text;
    const char* expected;  // canonical text, or "error: <message prefix>"
};

// A readable case goes through both directions: it is parsed, read as an outcome and written back.
// Input key order is free, while the output starts with type. A success writes its four ids even
// when they are null, but a checkpoint leaves out an expected previous key that is null.
TEST(StepOutcomeRecord, ReadsAndWritesTheCanonicalForms) {
    // The type is judged before the other fields: {"error":5,"type":"nope"} reports the unknown
    // variant, not the number in error. Variant names are case-sensitive, and a field the variant
    // does not have, such as error on cancelled, is dropped.
    const ReadCase cases[] = {
        {R"({"type":"success"})", R"({"type":"success","serverItemId":null,"serverCollectionId":null,"remoteAttachmentId":null,"ossKey":null})"},
        {R"({"ossKey":"k","type":"checkpoint","expectedPreviousOssKey":null})", R"({"type":"checkpoint","ossKey":"k"})"},
        {R"({"type":"checkpoint","ossKey":"k","expectedPreviousOssKey":"j"})", R"({"type":"checkpoint","ossKey":"k","expectedPreviousOssKey":"j"})"},
        {R"({"type":"cancelled","error":"ignored"})", R"({"type":"cancelled"})"},
        {R"(["failure","boom"])", R"({"type":"failure","error":"boom"})"},
        {R"({"type":"failure"})", "error: missing field `error`"},
        {R"({"type":"failure","error":null})", "error: invalid type: null, expected a string"},
        {R"({"type":"Success"})", "error: unknown variant `Success`, expected one of `success`, `checkpoint`, `failure`, `retryable_failure`, `authentication_failure`, `system_failure`, `unknown`, `not_applicable`, `cancelled`"},
        {R"({"error":5,"type":"nope"})", "error: unknown variant `nope`"},
        {R"({"type":"success","serverItemId":5})", "error: invalid type: integer `5`, expected a string"},
        {R"({"error":"x"})", "error: missing field `type`"},
        {R"("success")", "error: invalid type: string \"success\", expected internally tagged enum StepOutcome"},
        // The array form counts the elements after the type.
        {R"(["failure","boom","extra"])", "error: invalid length 2, expected 1 element in sequence"},
        {R"(["success",null,null,null,null,null])", "error: invalid length 5, expected 4 elements in sequence"},
        {R"(["cancelled",1])", "error: invalid length 1, expected 0 elements in sequence"},
        {R"(["checkpoint","k"])", "error: invalid length 1, expected struct variant StepOutcome::Checkpoint with 2 elements"},
    };
    for (const auto& c : cases) {
        auto o = read_outcome(nlohmann::json::parse(c.text));
        std::string got = o ? canonical_text(*o) : "error: " + o.error();
        // Only as many characters as the expectation holds are compared, which lets an entry give
        // just the start of a long message. The `nope` case stops before the list of accepted
        // variants.
        EXPECT_EQ(got.substr(0, std::string(c.expected).size()), c.expected) << c.text << " -> " << got;
    }
}

// The array forms of the selection and recovery records need an element for every field,
// optional ones included.
TEST(SelectionRecords, ArrayFormsNeedEveryElement) {
    auto occurrence = [](const char* text) {
        auto r = common::json::from_value<Occurrence>(nlohmann::json::parse(text));
        return r ? common::json::to_text(*r) : "error: " + r.error().to_string();
    };
    // Elements map to fields by position, so an absent optional has to be written as null: 1, "K",
    // null fill sourceLibraryId, itemKey and collectionKey in that order.
    EXPECT_EQ(occurrence(R"([1,"K",null])"), R"({"sourceLibraryId":1,"itemKey":"K","collectionKey":null})");
    EXPECT_EQ(occurrence(R"([1,"K"])"), "error: invalid length 2, expected struct Occurrence with 3 elements");
    auto recovery = [](const char* text) {
        auto r = common::json::from_value<AttachmentRecovery>(nlohmann::json::parse(text));
        return r ? std::string("ok") : "error: " + r.error().to_string();
    };
    // The accepted form has ten elements, with null in the eighth and tenth places. The refused
    // one drops only the last null, which shows that a trailing optional is not filled in by
    // default.
    EXPECT_EQ(recovery(R"(["a","j","o","i","f","s","k",null,"r",null])"), "ok");
    EXPECT_EQ(recovery(R"(["a","j","o","i","f","s","k",null,"r"])"),
              "error: invalid length 9, expected struct AttachmentRecovery with 10 elements");
}

// The whole text is compared, so it pins member order and the defaults of fields left unset here:
// the task format, zero counters, a null reason and false flags.
TEST(JobSnapshotRecord, WritesEveryMemberInOrder) {
    JobSnapshot s;
    s.jobId = "j";
    s.accountId = "a";
    s.state = "paused";
    s.runToken = 3;
    s.targetLibraryId = "__root__";
    s.total = 3;
    s.completed = 1;
    // The order of the arithmetic shows in the text: dividing first gives 33.33333333333333,
    // whereas 100.0 / 3.0 is a neighbouring double that prints as 33.333333333333336.
    s.progress = 1.0 / 3.0 * 100.0;
    EXPECT_EQ(common::json::to_text(s),
              R"({"jobId":"j","accountId":"a","taskFormat":"zotero-selective-v1","state":"paused","runToken":3,)"
              R"("targetLibraryId":"__root__","total":3,"completed":1,"failed":0,"progress":33.33333333333333,)"
              R"("interruptionReason":null,"requiresReconciliation":false,"retryableCount":0,"dismissed":false,)"
              R"("settling":false})");
    // A repeated key is refused when its name is read, before its value: column 18 is the closing
    // quote of the second "total". The check needs the raw text, because a parsed nlohmann object
    // keeps a single entry per key.
    auto summary = read_summary_text(R"({"total":1,"total":2,"completed":0,"failures":[]})");
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error(), "duplicate field `total` at line 1 column 18");
}

// Fixture for tests on single rows. It holds one connection and one fresh job over documents A and
// B, plus helpers that find an operation, put it in flight and commit an outcome for it.
class EngineRows : public EngineTest {
protected:
    // Initialised while the fixture object is constructed, after the EngineTest base but before
    // SetUp, so open() can rely only on what the base's constructor has prepared.
    db::Connection c = open();
    std::string job;

    void SetUp() override {
        // The two documents differ in their flag so that both paths can be tested: commit refuses
        // to skip A's expected PDF attachment but accepts a skipped upload for B. A failed
        // assertion here keeps GoogleTest from running the test body, so no test works with an
        // empty job id.
        auto j = create_job(c, account, {{"zotero:1:A", "Paper A", true, {}}, {"zotero:1:B", "Paper B", false, {}}});
        ASSERT_TRUE(j) << j.error();
        job = *j;
    }
    // The engine assigns operation ids, so tests find a row by its action and document. The
    // default document is A, the one with a PDF.
    std::string op(const std::string& action, const std::string& item = "zotero:1:A") {
        return text_of(c, "SELECT id FROM sync_queue WHERE action='" + action + "' AND entity_id='" + item + "'");
    }
    void set(const std::string& sql) { exec(c, sql); }
    // Leases exactly `id`, as claim would.
    std::string lease(const std::string& id) {
        set("UPDATE sync_queue SET status='in_flight',lease_token='tok',lease_job_id='" + job +
            "',lease_generation=1 WHERE id='" + id + "'");
        // The token is the one commit_text passes, and generation 1 is that of a job not yet
        // interrupted, so a row leased here can be committed straight away.
        return "tok";
    }
    // Flattens the result to "ok" or the refusal message, so that one table can hold accepted and
    // refused outcomes alike. The fixed token matches the one lease() writes.
    std::string commit_text(const std::string& id, const StepOutcome& o) {
        auto r = commit(c, account, job, id, "tok", o);
        return r ? "ok" : r.error();
    }
};

TEST_F(EngineRows, RetriesWaitLongerThenFail) {
    std::string id = op("metadata_update");
    // Milliseconds to wait, picked by the retry count before the call: 0 gives 2 s, 1 gives 5 s
    // and 2 gives 15 s.
    const std::int64_t delays[] = {2000, 5000, 15000};
    auto now = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    for (int i = 0; i < 3; ++i) {
        // The payload starts with an old stamp, so the range checks below also prove that
        // scheduling overwrites it.
        nlohmann::json payload = {{"_retryAt", 1}};
        // The retry is stamped the moment it is scheduled, between these two readings.
        auto before = now();
        ASSERT_TRUE(schedule_retry(c, id, payload));
        auto after = now();
        EXPECT_GE(payload["_retryAt"].get<std::int64_t>(), before + delays[i]);
        EXPECT_LE(payload["_retryAt"].get<std::int64_t>(), after + delays[i]);
        EXPECT_EQ(scalar(c, "SELECT retry_count FROM sync_queue WHERE id='" + id + "'"), i + 1);
    }
    // The fourth call finds three retries used up. It still succeeds as a call, but fails the
    // operation instead of scheduling it.
    nlohmann::json payload = {{"_retryAt", 1}};
    ASSERT_TRUE(schedule_retry(c, id, payload));
    // Three values joined: status "failed", a retry count still at 3, and 1 because the stored
    // payload no longer has a _retryAt member.
    EXPECT_EQ(text_of(c, "SELECT status||retry_count||(json_type(payload_json,'$._retryAt') IS NULL) FROM sync_queue WHERE id='" + id + "'"), "failed31");
    // The stamp is stored as a member, so a payload that is not an object is refused.
    nlohmann::json array = nlohmann::json::array();
    EXPECT_EQ(schedule_retry(c, id, array).error(), "invalid retry payload");
}

TEST_F(EngineRows, RestoreSettlesWorkLeftInFlight) {
    set("UPDATE zotero_import_jobs SET status='running'");
    // The two interrupted steps end differently: the upload becomes failed, while the document
    // creation, whose effect in the cloud is unknown, becomes needs_reconcile with an unknown
    // outcome stored as its result.
    lease(op("oss_upload"));
    std::string create = op("item_create", "zotero:1:B");
    set("UPDATE sync_queue SET status='in_flight',payload_json=json_set(payload_json,'$._manualAttachmentAttempt','a') WHERE id='" + create + "'");
    ASSERT_TRUE(restore(c));
    EXPECT_EQ(text_of(c, "SELECT status||':'||last_error FROM sync_queue WHERE id='" + op("oss_upload") + "'"),
              "failed:Process interrupted; explicit recovery required");
    EXPECT_EQ(text_of(c, "SELECT status||':'||result_json FROM sync_queue WHERE id='" + create + "'"),
              R"(needs_reconcile:{"type":"unknown","error":"Process interrupted; explicit recovery required"})");
    // Raising the generation from 1 to 2 leaves leases of the interrupted run behind the job's
    // current one.
    EXPECT_EQ(text_of(c, "SELECT status||':'||desired_control||':'||run_generation FROM zotero_import_jobs"), "interrupted:interrupt:2");
    EXPECT_EQ(scalar(c, "SELECT count(*) FROM sync_queue WHERE status='in_flight'"), 0);
    // A second restore with nothing in flight still stops active jobs only.
    ASSERT_TRUE(restore(c));
    // The generation stays at 2 because the job is already interrupted; a restore that raised it
    // on every start would make this 3.
    EXPECT_EQ(scalar(c, "SELECT run_generation FROM zotero_import_jobs"), 2);
}

TEST_F(EngineRows, ClaimLeasesInOrderAndSettlesWhatNeedsNoStep) {
    EXPECT_FALSE(claim(c, account, "no-such-job", 1));
    // An unknown job is an error, whereas a known job with nothing to lease is a success holding
    // null. That is why the later checks dereference the result before testing it.
    EXPECT_EQ(claim(c, account, "no-such-job", 1).error(), "Query returned no rows");
    EXPECT_FALSE(*claim(c, account, job, 0));  // a stale run
    // Document B already has its cloud id: its creation is settled without a lease.
    set("UPDATE items SET server_id='77' WHERE id='zotero:1:B'");
    set("UPDATE sync_queue SET status='succeeded' WHERE action='local_prepare'");
    set("UPDATE sync_queue SET status='failed' WHERE action='item_create' AND entity_id='zotero:1:A'");
    // Claim passes over A, whose creation failed, and settles B's creation from the stored cloud
    // id on the way. The first step left to lease is therefore B's metadata update.
    auto l = claim(c, account, job, 1);
    ASSERT_TRUE(l && *l) << (l ? "null" : l.error());
    EXPECT_EQ((*l)->stage, "metadata_update");
    EXPECT_EQ((*l)->itemId, "zotero:1:B");
    EXPECT_EQ((*l)->fileId, std::nullopt);
    // The cloud id is put into the payload during the claim. The stored payload must be the same
    // text as the leased one, so that the row and the lease holder agree on the input of the step.
    EXPECT_EQ((*l)->payload["serverItemId"], "77");
    EXPECT_EQ(text_of(c, "SELECT status FROM sync_queue WHERE id='" + op("item_create", "zotero:1:B") + "'"), "succeeded");
    EXPECT_EQ(text_of(c, "SELECT payload_json FROM sync_queue WHERE id='" + (*l)->operationId + "'"), common::json::write((*l)->payload));
    EXPECT_EQ(text_of(c, "SELECT status FROM zotero_import_jobs"), "running");
    // One operation of the account in flight at a time.
    EXPECT_FALSE(*claim(c, account, job, 1));
    set("UPDATE zotero_import_jobs SET status='paused'");
    set("UPDATE sync_queue SET status='pending' WHERE status='in_flight'");
    // The earlier lease was put back to pending first, so it is the paused state that stops this
    // claim and not the limit of one operation in flight.
    EXPECT_FALSE(*claim(c, account, job, 1));
}

// An upload whose attachment creation for the same PDF awaits reconciliation (here one left by
// another job of the document) is failed with its reason rather than left pending for ever.
TEST_F(EngineRows, ClaimFailsAnUploadWhoseAttachmentAwaitsReconciliation) {
    // The inserted attachment row gets a key matching this upload's: substr from position 12 drops
    // the eleven characters of "oss_upload:", and "attachment_create:" goes in front of the rest.
    // That shared remainder ties both rows to the same PDF.
    const std::string upload = op("oss_upload");
    set("UPDATE sync_queue SET status='succeeded' WHERE id!='" + upload + "' AND action!='attachment_create'");
    set("INSERT INTO sync_queue(id,account_id,entity_type,entity_id,action,status,resource_key,created_at) SELECT "
        "'earlier-attachment',account_id,entity_type,entity_id,'attachment_create','needs_reconcile',"
        "'attachment_create:'||substr(resource_key,12),created_at FROM sync_queue WHERE id='" + upload + "'");
    auto l = claim(c, account, job, 1);
    ASSERT_TRUE(l) << l.error();
    // Claim may lease some other step or nothing at all; the one thing ruled out is handing out
    // the blocked upload.
    EXPECT_TRUE(!*l || (*l)->operationId != upload);
    EXPECT_EQ(text_of(c, "SELECT status||':'||last_error FROM sync_queue WHERE id='" + upload + "'"),
              "failed:Attachment outcome needs reconciliation before another transfer");
}

// Another program adds work to the job while this connection is open: the companion's figures
// miss it, so the engine reads the account file itself, counts the new document, leases its
// work and does not settle the job before it is done.
TEST_F(EngineRows, WorkAnotherProgramAddedIsCountedAndClaimed) {
    // An existing operation serves as the template for the foreign row, which copies its account,
    // type and payload.
    const std::string source = op("metadata_update");
    set("UPDATE zotero_import_jobs SET status='running'");
    {
        auto other = db::Connection::open(dir.path() / "data/accounts/acct/db/quillary.db");
        ASSERT_TRUE(other);
        // The queue row alone would not belong to the job; the zotero_job_work row links it. The
        // resource key gets a prefix so that it differs from the key of the copied operation.
        exec(*other, "INSERT INTO sync_queue(id,account_id,entity_type,entity_id,action,status,resource_key,created_at,"
                     "payload_json) SELECT 'foreign-op',account_id,entity_type,'zotero:1:C','metadata_update','pending',"
                     "'foreign:'||resource_key,created_at,payload_json FROM sync_queue WHERE id='" + source + "';"
                     "INSERT INTO zotero_job_work(job_id,operation_id,item_id,ordinal) VALUES('" + job +
                     "','foreign-op','zotero:1:C',99)");
    }
    auto before = snapshot(c, account, job);
    ASSERT_TRUE(before) << before.error();
    // Two documents from SetUp plus C, which the job knows only through its work row.
    EXPECT_EQ(before->total, 3);
    set("UPDATE sync_queue SET status='succeeded' WHERE id!='foreign-op'");
    auto l = claim(c, account, job, 1);
    ASSERT_TRUE(l) << l.error();
    ASSERT_TRUE(*l);
    EXPECT_EQ((*l)->operationId, "foreign-op");
    auto during = snapshot(c, account, job);
    ASSERT_TRUE(during) << during.error();
    EXPECT_EQ(during->state, "running");
    // A and B are finished and C is in flight, so two of three are complete and the job must stay
    // running.
    EXPECT_EQ(during->completed, 2);
}

// A lease whose payload names no document carries no document id, whatever the operation is keyed by.
TEST_F(EngineTest, LeaseOfAFolderCreationNamesNoDocument) {
    auto c = open();
    add_folder(c, "f1");
    auto job = create_job(c, account, make_docs(1, 3, {"f1"}), {{"f1", std::nullopt}});
    ASSERT_TRUE(job) << job.error();
    auto l = claim(c, account, *job, 1);
    ASSERT_TRUE(l && *l) << (l ? "null" : l.error());
    // The new folder is created before the step of the document inside it, so the first claim
    // returns the folder's operation.
    EXPECT_EQ((*l)->stage, "collection_create");
    EXPECT_EQ((*l)->itemId, std::nullopt);
    // Absent ids are written as null members rather than left out.
    EXPECT_NE(common::json::to_text(**l).find(R"("itemId":null,"fileId":null)"), std::string::npos);
}

// The operation stored under a key is read back as text that must be valid UTF-8.
TEST_F(EngineTest, OperationIdThatIsNotUtf8IsRefused) {
    auto c = open();
    const nlohmann::json payload = {{"k", 1}};
    // The row must carry the key that add_operation derives from the same action, entity and
    // payload; otherwise it would not be found and its id never read.
    const std::string key = operation_key("item_create", "zotero:1:A", payload);
    // The id is the bytes 61 ff 62. The byte ff cannot occur in UTF-8, and the cast from a blob
    // lets SQLite store it as text without checking.
    exec(c, "INSERT INTO sync_queue(id,account_id,entity_type,entity_id,action,status,operation_key) VALUES("
            "CAST(x'61ff62' AS TEXT),'acct','zotero-selective-v1','zotero:1:A','item_create','succeeded','" + key + "')");
    // add_operation runs inside a transaction opened by its caller; the rollback discards anything
    // it wrote.
    exec(c, "BEGIN IMMEDIATE");
    auto id = add_operation(c, account, "job", "zotero:1:A", 20, "item_create", "zotero:1:A", payload, {}, true);
    exec(c, "ROLLBACK");
    ASSERT_FALSE(id) << *id;
    EXPECT_EQ(id.error(), "Conversion error from type Text at index: 0, name: id: not valid UTF-8");
}

TEST_F(EngineRows, CommitRefusesOutcomesThatDoNotFit) {
    struct Case {
        const char* action;
        const char* item;
        // Written over the row after it is leased, so that a case can start from needs_reconcile
        // while still holding a matching token.
        const char* status;
        StepOutcome outcome;
        const char* expected;
    };
    // Order matters: the attachment success is refused because A has no cloud id yet, so the
    // accepted creation of A comes last. An id of blanks counts as missing.
    const Case cases[] = {
        {"item_create", "zotero:1:A", "in_flight", outcome::RetryableFailure{"t"}, "non-idempotent creation cannot be automatically retried"},
        {"item_create", "zotero:1:A", "needs_reconcile", outcome::Failure{"x"}, "unknown cloud outcome requires a confirmed result"},
        {"item_create", "zotero:1:A", "in_flight", outcome::Success{std::string("   "), {}, {}, {}}, "successful stage requires a resource ID/key"},
        {"attachment_create", "zotero:1:A", "in_flight", outcome::NotApplicable{}, "expected PDF cannot be skipped"},
        {"metadata_update", "zotero:1:B", "in_flight", outcome::NotApplicable{}, "stage is required"},
        {"oss_upload", "zotero:1:A", "in_flight", outcome::Success{{}, {}, {}, std::string("k")}, "OSS success must match durable checkpoint"},
        {"attachment_create", "zotero:1:A", "in_flight", outcome::Success{{}, {}, std::string("att"), std::string("k")}, "attachment success requires a confirmed parent document"},
        {"item_create", "zotero:1:B", "in_flight", outcome::Checkpoint{"k", {}}, "invalid checkpoint"},
        {"oss_upload", "zotero:1:B", "in_flight", outcome::NotApplicable{}, "ok"},
        {"item_create", "zotero:1:A", "in_flight", outcome::Success{std::string(" 42 "), {}, {}, {}}, "ok"},
    };
    for (const auto& k : cases) {
        std::string id = op(k.action, k.item);
        lease(id);
        set(std::string("UPDATE sync_queue SET status='") + k.status + "' WHERE id='" + id + "'");
        EXPECT_EQ(commit_text(id, k.outcome), k.expected) << k.action << " " << canonical_text(k.outcome);
    }
    // Blanks are ignored only when testing whether an id is present; an accepted id is stored
    // exactly as given.
    EXPECT_EQ(text_of(c, "SELECT server_id FROM items WHERE id='zotero:1:A'"), " 42 ");
    // Repeating the same result on a settled operation is accepted, so a commit can be sent twice
    // without harm, but a different result is refused.
    EXPECT_EQ(commit_text(op("item_create"), outcome::Success{std::string(" 42 "), {}, {}, {}}), "ok");
    EXPECT_EQ(commit_text(op("item_create"), outcome::Failure{"x"}), "contradictory operation result");
    // Cancelled gives the step back; an authentication failure stops every active job holding it.
    std::string meta = op("metadata_update");
    lease(meta);
    EXPECT_EQ(commit_text(meta, outcome::Cancelled{}), "ok");
    // COALESCE is needed because joining a NULL last_error would turn the whole text into NULL.
    // The "-" shows that cancelling records no error.
    EXPECT_EQ(text_of(c, "SELECT status||result_json||COALESCE(last_error,'-') FROM sync_queue WHERE id='" + meta + "'"),
              R"(pending{"type":"cancelled"}-)");
    // Cancelling returned the operation to pending, so it has to be leased again before another
    // outcome can be committed.
    lease(meta);
    EXPECT_EQ(commit_text(meta, outcome::AuthenticationFailure{"expired"}), "ok");
    EXPECT_EQ(text_of(c, "SELECT status||':'||error_message||':'||run_generation FROM zotero_import_jobs"),
              "interrupted:authentication_required:2");
}

TEST_F(EngineRows, CheckpointRecordsTheUploadKey) {
    set("UPDATE items SET server_id='9' WHERE id='zotero:1:A'");
    std::string up = op("oss_upload");
    lease(up);
    // Checkpoints work as compare and swap. The first key needs no expectation and repeating k1 is
    // accepted, but moving to k2 is allowed only when the commit names k1 as the key it replaces.
    EXPECT_EQ(commit_text(up, outcome::Checkpoint{"k1", {}}), "ok");
    EXPECT_EQ(text_of(c, "SELECT oss_key FROM item_files"), "k1");
    EXPECT_EQ(commit_text(up, outcome::Checkpoint{"k1", {}}), "ok");
    EXPECT_EQ(commit_text(up, outcome::Checkpoint{"k2", {}}), "OSS key cannot change without the expected checkpoint");
    EXPECT_EQ(commit_text(up, outcome::Checkpoint{"k2", std::string("k1")}), "ok");
    // The key is kept in both the file row and the operation's payload, and the operation stays in
    // flight, since a checkpoint records progress and does not end the step.
    EXPECT_EQ(text_of(c, "SELECT oss_key||json_extract(payload_json,'$.ossKey')||status FROM item_files, sync_queue WHERE sync_queue.id='" + up + "'"),
              "k2k2in_flight");
    // A raised generation fences the checkpoint but not a real outcome.
    set("UPDATE zotero_import_jobs SET run_generation=5");
    // The lease was taken under generation 1 and the job is now at 5, so even the unchanged key k2
    // is refused as a checkpoint.
    EXPECT_EQ(commit_text(up, outcome::Checkpoint{"k2", {}}), "upload checkpoint lease is no longer active");
    // The success has to name k2, the last key recorded; another key would not match the durable
    // checkpoint.
    EXPECT_EQ(commit_text(up, outcome::Success{{}, {}, {}, std::string("k2")}), "ok");
}

TEST_F(EngineRows, SnapshotSettlesAJobOutOfWork) {
    set("UPDATE zotero_import_jobs SET status='running'");
    set("UPDATE sync_queue SET status='succeeded'");
    set("UPDATE sync_queue SET status='failed',last_error='Failed to fetch' WHERE action='oss_upload' AND entity_id='zotero:1:A'");
    // The snapshot is not a pure read: finding no work left, it moves the running job to its final
    // state before answering.
    auto s = snapshot(c, account, job);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->state, "completed_with_errors");
    EXPECT_EQ(s->failed, 1);
    // Progress counts completed documents only: one of two gives 50, although the job has ended.
    EXPECT_EQ(s->progress, 50.0);
    EXPECT_EQ(s->interruptionReason, std::nullopt);
    auto failures = list_failures(c, account, job);
    ASSERT_TRUE(failures);
    ASSERT_EQ(failures->size(), 1u);
    // The category "network" is derived from the stored error text "Failed to fetch"; the raw
    // message is not passed on.
    EXPECT_EQ((*failures)[0], (ImportFailure{"zotero:1:A", "Paper A", "network"}));
    EXPECT_EQ(control(c, account, job, "resume").error(), "terminal job cannot be restarted");
    EXPECT_TRUE(control(c, account, job, "dismiss"));
    // Dismissing only hides the finished job from the list.
    EXPECT_TRUE(list(c, account)->empty());
    // A library edit in progress holds resume and retry.
    exec(c, "INSERT INTO app_meta(key,value,updated_at) VALUES('library_mutation_pending','{}','now')");
    // The id "other" belongs to no job here, so this also shows that the pending library change is
    // checked before the job is looked up.
    EXPECT_EQ(control(c, account, "other", "retry").error(), "Library change is still settling");
}

// A settle whose update changes no row is computed again and that result answered; it never
// turns into a failure of the snapshot.
TEST_F(EngineRows, SettleThatChangesNoRowIsComputedAgain) {
    set("UPDATE zotero_import_jobs SET status='running'");
    set("UPDATE sync_queue SET status='succeeded'");
    // Makes every status update of a job skip its row, as no writer of this program could.
    set("CREATE TEMP TRIGGER hold_job BEFORE UPDATE OF status ON zotero_import_jobs BEGIN SELECT RAISE(IGNORE); END");
    // RAISE(IGNORE) skips the row without an error, so the settling update succeeds with zero
    // changes. The answer then has to follow the stored row: still running, with both documents
    // complete.
    auto held = snapshot(c, account, job);
    ASSERT_TRUE(held) << held.error();
    EXPECT_EQ(held->state, "running");
    EXPECT_EQ(held->completed, 2);
    set("DROP TRIGGER temp.hold_job");
    // The same call settles the job once the trigger is gone, which shows that the held attempt
    // left nothing behind that prevents a later one.
    auto settled = snapshot(c, account, job);
    ASSERT_TRUE(settled) << settled.error();
    EXPECT_EQ(settled->state, "completed");
}

// The unknown-outcome figures the engine keeps between commits, against the literal count after
// each kind of write they hang on. The job is paused so that no snapshot settles it.
TEST_F(EngineRows, KeptUnknownOutcomeFiguresFollowTheirWrites) {
    set("UPDATE zotero_import_jobs SET status='paused'");
    // Returns requiresReconciliation, retryableCount and failed as one text. The literal switch
    // outlasts the call, so it is turned off before the result is checked. EXPECT is used because
    // an ASSERT cannot return from a lambda that yields a value.
    auto figures = [&](bool literal) {
        use_literal_forms(literal);
        auto s = snapshot(c, account, job);
        use_literal_forms(false);
        EXPECT_TRUE(s) << s.error();
        return s ? fmt::format("{} {} {}", s->requiresReconciliation, s->retryableCount, s->failed) : s.error();
    };
    struct Step {
        std::string write, expected;
    };
    // The writes build on each other and are never undone. At first both documents are retryable;
    // blocking A leaves only B, giving "true 1 1", and once A is confirmed and B blocked no
    // retryable document is left.
    const Step steps[] = {
        // A's attachment outcome is lost: A is blocked while its other work still waits.
        {"UPDATE sync_queue SET status='needs_reconcile' WHERE action='attachment_create' AND entity_id='zotero:1:A'",
         "true 1 1"},
        // The rest of A's work finishes: the blocked document is no longer one the counters call retryable.
        {"UPDATE sync_queue SET status='succeeded' WHERE entity_id='zotero:1:A' AND action!='attachment_create'",
         "true 1 1"},
        // The lost outcome is confirmed.
        {"UPDATE sync_queue SET status='succeeded' WHERE action='attachment_create' AND entity_id='zotero:1:A'",
         "false 1 0"},
        // B's creation outcome is lost, which blocks all of B's later work.
        {"UPDATE sync_queue SET status='needs_reconcile' WHERE action='item_create' AND entity_id='zotero:1:B'",
         "true 0 1"},
        // B's preparation is retried by hand while its creation stays unknown.
        {"UPDATE sync_queue SET status='failed' WHERE action='local_prepare' AND entity_id='zotero:1:B'", "true 0 1"},
    };
    EXPECT_EQ(figures(false), "false 2 0");
    for (const auto& step : steps) {
        set(step.write);
        // The kept figures are read directly after the write and before the literal count, so a
        // figure that missed the write shows up as a difference.
        std::string fast = figures(false);
        EXPECT_EQ(fast, figures(true)) << step.write;
        EXPECT_EQ(fast, step.expected) << step.write;
    }
}

// While a manual attachment attempt holds its lease, the snapshot reports the figures the manual
// retry saved; the test of the leased payloads is left out only when the job's control cannot
// name a manual retry, escapes included.
TEST_F(EngineRows, AManualAttemptReportsTheSavedFiguresWhateverTheControlsSpelling) {
    set("UPDATE zotero_import_jobs SET status='paused'");
    set("UPDATE sync_queue SET status='in_flight',lease_token='tok',lease_job_id='" + job +
        "',lease_generation=1,payload_json=json_set(payload_json,'$._manualAttachmentAttempt','a1') WHERE "
        "action='attachment_create' AND entity_id='zotero:1:A'");
    // A fragment without outer braces, spliced into the control objects below. Its totals differ
    // from the job's real two documents, so the result tells which source was used.
    const std::string summary = R"("summary":{"total":7,"completed":5,"failures":[]})";
    struct Case {
        std::string control;
        const char* expected;  // total completed failed
    };
    const Case cases[] = {
        {R"({"manualItemId":"zotero:1:A",)" + summary + "}", "7 5 2"},
        {R"({"\u006danualItemId":"zotero:1:A",)" + summary + "}", "7 5 2"},
        {R"({"manualItem":"zotero:1:A",)" + summary + "}", "2 0 0"},
        {"resume", "2 0 0"},
    };
    for (const auto& k : cases) {
        auto s = c.prepare("UPDATE zotero_import_jobs SET desired_control=?1");
        ASSERT_TRUE(s && s->bind(1, k.control) && s->run());
        // Both ways of counting must agree for each control. The switch is reset before the
        // assertion, because a failed ASSERT leaves the test at once and would otherwise carry the
        // literal form into later tests.
        for (bool literal : {false, true}) {
            use_literal_forms(literal);
            auto snap = snapshot(c, account, job);
            use_literal_forms(false);
            ASSERT_TRUE(snap) << snap.error();
            EXPECT_EQ(fmt::format("{} {} {}", snap->total, snap->completed, snap->failed), k.expected)
                << k.control << (literal ? " (literal)" : "");
        }
    }
}

}  // namespace
}  // namespace desktop::library::import::testing
