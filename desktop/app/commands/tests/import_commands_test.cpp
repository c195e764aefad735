// The import work, status and control commands through the harness against real account
// databases: job graphs built with the real add_operation, a scripted cloud that records every
// call it makes in a synced file, and the harness killed at random points of a running import.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "desktop/app/commands/tests/harness_process.hpp"
#include "desktop/library/account_db.hpp"
#include "desktop/library/app_data_dir.hpp"
#include "desktop/library/file_store.hpp"
#include "desktop/library/import/testing/job_graph.hpp"

namespace desktop::app::commands {
namespace {

namespace lib = desktop::library;
using testing::HarnessProcess;
using testing::TempDir;
namespace imp = desktop::library::import;

// The SQL literals in make_job and in the tests below write this id out as 'acc', and db() builds
// the database path from it, so a change here has to be made in those places too.
constexpr const char* kAccount = "acc";

// The cloud side of the front end: every call is appended to a log and synced before it is
// answered, so the log shows every call the cloud may have acted on.
class RecordingCloud {
public:
    explicit RecordingCloud(std::filesystem::path log) : log_(std::move(log)) {}

    // Turns one lease into the outcomes to commit, in order. The scripted FakeCloud answers first,
    // fail then replaces its list with a single failure, and answer has the last word over both.
    // An empty list means there is nothing to commit.
    std::vector<nlohmann::json> outcomes(const nlohmann::json& lease) {
        imp::WorkLease l;
        l.stage = lease["stage"].get<std::string>();
        if (lease["fileId"].is_string()) l.fileId = lease["fileId"].get<std::string>();
        // The call is logged before an outcome is worked out, so a lease whose commit is never
        // sent still counts as a call. The kill test depends on this to notice a creation that is
        // asked for twice.
        record(lease["operationId"].get<std::string>(), l.stage);
        std::vector<nlohmann::json> out;
        // FakeCloud answers typed outcomes while the commit command takes JSON, so each one goes
        // through its canonical text and is parsed back.
        for (const auto& o : cloud_.outcomes(l)) out.push_back(nlohmann::json::parse(imp::canonical_text(o)));
        // The whole scripted list is dropped, so a stage that would give several outcomes commits
        // one failure instead.
        if (fail && fail(l.stage)) out = {{{"type", "failure"}, {"error", "HTTP 422: invalid metadata"}}};
        // An answer of null: the step was settled without a commit (the prepare step).
        if (answer)
            if (auto o = answer(lease)) out = o->is_null() ? std::vector<nlohmann::json>{} : std::vector{*o};
        return out;
    }

    // Calls per operation id, in log order.
    std::map<std::string, std::vector<std::string>> calls() const {
        // Two log lines "op1 item_create" give {"op1": ["item_create", "item_create"]}, so a list
        // longer than one means the operation was asked of the cloud again.
        std::map<std::string, std::vector<std::string>> out;
        // A log that does not exist yet reads as no calls, because the stream fails at once and
        // the map stays empty.
        std::ifstream in(log_);
        // Reading splits on whitespace, so neither an operation id nor a stage may contain a
        // space.
        std::string op, stage;
        while (in >> op >> stage) out[op].push_back(stage);
        return out;
    }

    // Asked with the stage name; true makes that step fail. It may be left empty, and it is looked
    // at on each call, so a test can set it between two drives.
    std::function<bool(const std::string&)> fail;
    // Overrides the scripted cloud for one lease.
    std::function<std::optional<nlohmann::json>(const nlohmann::json& lease)> answer;

private:
    // Returns void because the ASSERT macros leave the function with a plain return. A failed
    // ASSERT here ends the logging but not the caller.
    void record(const std::string& op, const std::string& stage) {
        // Append mode keeps the earlier lines, so one log can span several harness processes.
        int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        std::string line = op + " " + stage + "\n";
        // The line goes out in one write, and a short write fails the test, since a torn line
        // would shift the op and stage pairs that calls() reads.
        ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        ::fsync(fd);
        ::close(fd);
    }
    std::filesystem::path log_;
    imp::testing::FakeCloud cloud_;
};

// The tests look at the same state from two sides: the commands' answers from the harness process,
// and SQL run from this process on the same database file.
class ImportCommandsTest : public ::testing::Test {
protected:
    // Must stay declared before app, whose initializer reads home.path(); members are initialized
    // in declaration order.
    TempDir home;
    lib::App app = lib::App::at(home.path() / lib::kAppDirName);

    // Builds a job in the account database the harness uses, with the real add_operation, once the
    // harness has opened that database (as job creation would, within the process's run).
    std::string make_job(HarnessProcess& h, int documents, std::uint64_t seed, bool folders = true) {
        // Listing the jobs is what makes the harness open the account database. A database opened
        // by a new process has its unfinished jobs stopped, so a job created before this call
        // would not stay queued.
        EXPECT_TRUE(h.call("list_zotero_import_jobs", {{"accountId", kAccount}}).ok);
        imp::install();
        auto c = lib::account_db::open_account_db(app, kAccount);
        EXPECT_TRUE(c) << c.error();
        // OR IGNORE lets a test build several jobs in one database. f1 and f2 start as pending
        // without a server_id, so a job with folders has to create them in the cloud.
        EXPECT_TRUE(c->exec("INSERT OR IGNORE INTO libraries(id,account_id,name,origin,sync_status) VALUES "
                            "('__root__','acc','My Library','local','synced'),('f1','acc','Reading','local','pending'),"
                            "('f2','acc','Thesis','local','pending')"));
        // The seed becomes part of the document ids: seed 1 gives ids beginning with zotero:1:S1K.
        // Jobs with different seeds therefore share no documents, and a query can pick out one
        // job's documents with LIKE.
        auto docs = imp::testing::make_docs(documents, seed, folders ? std::vector<std::string>{"f1", "f2"}
                                                                      : std::vector<std::string>{},
                                            fmt::format("zotero:1:S{}K", seed));
        // The folders given to the job match those given to make_docs: f1 and f2 for both, or none
        // for both.
        auto job = imp::testing::create_job(*c, kAccount, docs,
                                            folders ? std::vector<std::pair<std::string, std::optional<std::string>>>{
                                                          {"f1", std::nullopt}, {"f2", std::nullopt}}
                                                    : std::vector<std::pair<std::string, std::optional<std::string>>>{});
        EXPECT_TRUE(job) << job.error();
        return *job;
    }

    // Opens the file that the harness process has open as well. The ten-second busy timeout makes
    // a statement wait for a lock held by the harness instead of failing at once.
    lib::db::Connection db() {
        auto c = lib::db::Connection::open(home.path() / lib::kAppDirName / "accounts" / kAccount / "db" / "quillary.db");
        EXPECT_TRUE(c);
        (void)c->busy_timeout(10'000);
        return std::move(*c);
    }
    // Takes a new connection per query, so it sees what the harness has committed by then. A
    // failing query is reported and gives -1, which no count in these tests can equal. Conditions
    // such as status='pending' come back as 1 or 0.
    std::int64_t scalar(const std::string& sql) {
        auto c = db();
        auto v = lib::db::query_int(c, sql);
        EXPECT_TRUE(v) << sql << ": " << v.error().message;
        return v ? *v : -1;
    }

    static nlohmann::json job_args(const std::string& job) { return {{"accountId", kAccount}, {"jobId", job}}; }

    // Runs the loop through the harness until nothing more is leased; answers the last snapshot.
    nlohmann::json drive(HarnessProcess& h, const std::string& job, RecordingCloud& cloud, int limit = 100000) {
        // Each round claims a lease with the newest run token, asks the cloud for its outcomes and
        // commits them. The snapshot answered by a commit supplies the token for the next claim.
        auto snap = h.call("get_zotero_import_job", job_args(job));
        EXPECT_TRUE(snap.ok) << snap.raw;
        // The limit keeps a job that leases work endlessly from hanging the test.
        for (int i = 0; i < limit; ++i) {
            auto args = job_args(job);
            args["runToken"] = snap.value["runToken"];
            auto lease = h.call("claim_zotero_import_work", args);
            EXPECT_TRUE(lease.ok) << lease.raw;
            // Null means there is nothing to lease now, whether or not the job has finished, which
            // is why callers check the state of the returned snapshot.
            if (!lease.ok || lease.value.is_null()) break;
            // An empty list skips the commit and goes straight to the next claim. This is how a
            // step that another command has already settled passes through the loop.
            for (const auto& o : cloud.outcomes(lease.value)) {
                auto done = h.call("commit_zotero_import_step", commit_args(job, lease.value, o));
                EXPECT_TRUE(done.ok) << lease.value["stage"] << " " << done.raw;
                // A refused commit answers its error text instead of a snapshot, so taking it over
                // would lose the run token.
                if (done.ok) snap = done;
            }
        }
        // Read afresh, because the last commit's snapshot misses whatever changed afterwards, such
        // as a step settled without a commit.
        return h.call("get_zotero_import_job", job_args(job)).value;
    }

    // A commit is tied to its lease by operation id and lease token and carries no run token,
    // unlike a claim.
    static nlohmann::json commit_args(const std::string& job, const nlohmann::json& lease, const nlohmann::json& outcome) {
        return {{"accountId", kAccount}, {"jobId", job}, {"operationId", lease["operationId"]},
                {"leaseToken", lease["leaseToken"]}, {"outcome", outcome}};
    }
};

// Two jobs share one database and one cloud log. The first runs with the scripted answers; the
// second has its item creations fail, which must show up as failed documents and not as an
// interrupted job.
TEST_F(ImportCommandsTest, ImportRunsToCompletedAndCompletedWithErrors) {
    HarnessProcess h(home.path());
    std::string clean = make_job(h, 6, 1);
    // Seed 2 keeps these documents out of the S1K pattern counted below, and without folders this
    // job leaves the checks on f1 and f2 to the first one.
    std::string failing = make_job(h, 6, 2, false);
    RecordingCloud cloud(home.path() / "cloud.log");
    auto done = drive(h, clean, cloud);
    EXPECT_EQ(done["state"], "completed");
    EXPECT_EQ(done["total"], 6);
    EXPECT_EQ(done["completed"], 6);
    EXPECT_EQ(done["progress"], 100.0);
    // These counts are taken before the second job is driven, so its failures cannot affect them.
    EXPECT_EQ(scalar("SELECT count(*) FROM items WHERE id LIKE 'zotero:1:S1K%' AND sync_status='synced' AND "
                     "server_id IS NOT NULL"),
              6);
    EXPECT_EQ(scalar("SELECT count(*) FROM item_collections WHERE sync_status!='synced'"), 0);
    EXPECT_EQ(scalar("SELECT count(*) FROM libraries WHERE id IN('f1','f2') AND server_id IS NOT NULL"), 2);

    // The other stages keep their scripted answers. Failing the creation alone is enough to fail
    // all six documents.
    cloud.fail = [](const std::string& stage) { return stage == "item_create"; };
    auto failed = drive(h, failing, cloud);
    EXPECT_EQ(failed["state"], "completed_with_errors");
    EXPECT_EQ(failed["failed"], 6);
    // Failed documents end the job normally, so no interruption reason is set.
    EXPECT_EQ(failed["interruptionReason"], nullptr);
    auto failures = h.call("list_zotero_import_failures", job_args(failing));
    ASSERT_TRUE(failures.ok) << failures.raw;
    ASSERT_EQ(failures.value.size(), 6u);
    EXPECT_EQ(failures.value[0]["reason"], "incomplete");
    // Field order is checked on the raw text, because the parsed object sorts its keys and no
    // longer shows which came first.
    EXPECT_TRUE(failures.raw.find("{\"itemId\":") != std::string::npos) << failures.raw;

    auto jobs = h.call("list_zotero_import_jobs", {{"accountId", kAccount}});
    ASSERT_TRUE(jobs.ok);
    EXPECT_EQ(jobs.value.size(), 2u);
    // Each creation was asked of the cloud once.
    for (const auto& [op, stages] : cloud.calls()) EXPECT_EQ(stages.size(), 1u) << op;
}

// One job is taken through three phases: repeated and conflicting commits of one lease, a
// retryable failure, and the control actions. Each phase starts from the state the previous one
// left, so their order matters.
TEST_F(ImportCommandsTest, ControlReplaysContradictionsAndRetries) {
    HarnessProcess h(home.path());
    std::string job = make_job(h, 2, 3, false);
    auto snap = h.call("get_zotero_import_job", job_args(job)).value;
    auto args = job_args(job);
    args["runToken"] = snap["runToken"];
    auto lease = h.call("claim_zotero_import_work", args).value;
    ASSERT_EQ(lease["stage"], "local_prepare");
    nlohmann::json ok = {{"type", "success"}};
    auto first = h.call("commit_zotero_import_step", commit_args(job, lease, ok));
    ASSERT_TRUE(first.ok) << first.raw;
    auto again = h.call("commit_zotero_import_step", commit_args(job, lease, ok));
    EXPECT_TRUE(again.ok) << again.raw;
    // A commit repeated with the same outcome is accepted and answers the identical text, so a
    // caller that lost the first answer can simply send it again.
    EXPECT_EQ(again.raw, first.raw);
    // The same lease with the opposite outcome is refused; the result recorded first stands.
    auto contra = h.call("commit_zotero_import_step", commit_args(job, lease, {{"type", "failure"}, {"error", "x"}}));
    EXPECT_FALSE(contra.ok);
    EXPECT_EQ(contra.value, "contradictory operation result");
    // An unknown outcome type is refused by name, even though this lease has already been settled.
    auto bad = h.call("commit_zotero_import_step", commit_args(job, lease, {{"type", "nope"}}));
    EXPECT_FALSE(bad.ok);
    EXPECT_NE(bad.value.get<std::string>().find("unknown variant `nope`"), std::string::npos) << bad.raw;
    // A well-formed token that does not belong to this operation matches no row, and the failed
    // lookup is reported as the error.
    auto foreign = commit_args(job, lease, ok);
    foreign["leaseToken"] = "00000000-0000-4000-8000-000000000000";
    EXPECT_EQ(h.call("commit_zotero_import_step", foreign).value, "Query returned no rows");

    // A retryable failure of a metadata update waits 2 s and counts one retry.
    for (int i = 0; i < 10; ++i) {
        // Ten rounds are a bound, not an expected count. The run token is read anew each time, so
        // the claim does not depend on what the previous commit did to it.
        args["runToken"] = h.call("get_zotero_import_job", job_args(job)).value["runToken"];
        lease = h.call("claim_zotero_import_work", args).value;
        ASSERT_FALSE(lease.is_null());
        // A successful item_create has to bring the server's item id; the other steps passed on
        // the way need no more than the type.
        nlohmann::json o = lease["stage"] == "item_create" ? nlohmann::json{{"type", "success"}, {"serverItemId", "501"}}
                                                           : ok;
        // Leaves the loop with the lease still uncommitted, since the retryable failure below
        // needs it.
        if (lease["stage"] == "metadata_update") break;
        ASSERT_TRUE(h.call("commit_zotero_import_step", commit_args(job, lease, o)).ok);
    }
    // Catches a loop that used up its rounds without reaching the metadata update.
    ASSERT_EQ(lease["stage"], "metadata_update");
    // The retry is due 2 s after the moment of the failure, which lies between these readings.
    auto wall_ms = [] {
        // Wall-clock milliseconds since the epoch can be compared with the due time written by the
        // harness, which is another process; a steady clock's readings have no such common origin
        // to rely on.
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    auto before = wall_ms();
    auto retry = h.call("commit_zotero_import_step", commit_args(job, lease, {{"type", "retryable_failure"}, {"error", "timeout"}}));
    auto after = wall_ms();
    ASSERT_TRUE(retry.ok) << retry.raw;
    auto op = lease["operationId"].get<std::string>();
    EXPECT_EQ(scalar("SELECT retry_count FROM sync_queue WHERE id='" + op + "'"), 1);
    EXPECT_EQ(scalar("SELECT status='pending' FROM sync_queue WHERE id='" + op + "'"), 1);
    auto due = scalar("SELECT json_extract(payload_json,'$._retryAt') FROM sync_queue WHERE id='" + op + "'");
    // With readings of 1000 before and 1040 after the commit, the due time must lie between 3000
    // and 3040. The two bounds allow for the unknown moment at which the harness took its own
    // reading.
    EXPECT_GE(due, before + 2000);
    EXPECT_LE(due, after + 2000);
    // The same failure sent again is accepted but not counted again: retry_count stays at 1.
    auto twice = h.call("commit_zotero_import_step", commit_args(job, lease, {{"type", "retryable_failure"}, {"error", "timeout"}}));
    EXPECT_TRUE(twice.ok) << twice.raw;
    EXPECT_EQ(scalar("SELECT retry_count FROM sync_queue WHERE id='" + op + "'"), 1);

    // For an accepted action state_or_error holds the job state that follows; for a refused one it
    // holds the complete error text.
    struct Case {
        const char* action;
        bool ok;
        const char* state_or_error;
    };
    // Each row acts on the state left by the row above, so rows cannot be moved on their own.
    // Action names are case-sensitive. An interrupted job cannot be dismissed, but it can be
    // retried; a stopped one can be dismissed, but not resumed.
    const Case cases[] = {{"pause", true, "paused"},       {"Resume", false, "invalid action"},
                          {"resume", true, "queued"},      {"interrupt", true, "interrupted"},
                          {"dismiss", false, "only settled terminal jobs may be dismissed"},
                          {"retry", true, "queued"},       {"stop", true, "stopped"},
                          {"resume", false, "terminal job cannot be restarted"},
                          {"dismiss", true, "stopped"}};
    // Accepted actions other than dismiss raise the run token by exactly one, and refused ones
    // leave it alone. From 1, pause gives 2, resume 3, interrupt 4, retry 5 and stop 6.
    std::int64_t generation = h.call("get_zotero_import_job", job_args(job)).value["runToken"];
    for (const auto& c : cases) {
        auto a = job_args(job);
        a["action"] = c.action;
        auto r = h.call("control_zotero_import_job", a);
        EXPECT_EQ(r.ok, c.ok) << c.action << " " << r.raw;
        if (c.ok) {
            EXPECT_EQ(r.value["state"], c.state_or_error) << c.action;
            // The increment sits inside the check and runs just for accepted actions, so a refused
            // action that raised the token would show up as a mismatch at the next accepted one.
            if (std::string(c.action) != "dismiss") EXPECT_EQ(r.value["runToken"], ++generation) << c.action;
        } else {
            EXPECT_EQ(r.value, c.state_or_error) << c.action;
        }
    }
    auto stale = job_args(job);
    // The job has moved past run token 1 and is stopped as well. Such a claim is answered with
    // null, which drive reads as no work, and not with an error.
    stale["runToken"] = 1;
    EXPECT_TRUE(h.call("claim_zotero_import_work", stale).value.is_null());
    // Dismissing leaves the state at stopped but takes the job out of the list.
    EXPECT_EQ(h.call("list_zotero_import_jobs", {{"accountId", kAccount}}).value.size(), 0u);
    // Jobs are looked up within the given account, so a valid job id under another account finds
    // nothing.
    EXPECT_EQ(h.call("get_zotero_import_job", {{"accountId", "other"}, {"jobId", job}}).value, "Query returned no rows");
    auto typed = job_args(job);
    // A fractional run token is refused outright and not cut down to 1.
    typed["runToken"] = 1.5;
    EXPECT_FALSE(h.call("claim_zotero_import_work", typed).ok);
}

// Kill -9 of the harness at random points of a running import, then a new process: nothing in
// flight, unconfirmed creations await reconciliation, the jobs stopped with a new generation, the
// file intact, and the resumed run repeats no creation the cloud may already have made.
TEST_F(ImportCommandsTest, KilledHarnessLeavesWorkSettledAndRepeatsNoCreation) {
    // A fixed seed makes the kill points the same on each run, so a failure can be reproduced.
    std::mt19937_64 rng(20261217);
    std::string job;
    {
        // The job is created in a process of its own, so even round 0 starts with a restart.
        HarnessProcess first(home.path());
        job = make_job(first, 12, 4);
    }
    RecordingCloud cloud(home.path() / "cloud.log");
    // A new job starts with run token 1, so the first restart must already show a higher one.
    std::int64_t generation = 1;
    for (int round = 0; round < 4; ++round) {
        {
            HarnessProcess h(home.path());
            auto snap = h.call("get_zotero_import_job", job_args(job)).value;
            {
                // After a restart: the job was stopped with a raised generation; the user resumes.
                EXPECT_TRUE(snap["state"] == "paused" || snap["state"] == "interrupted") << snap;
                // Compared with the token of the previous round's resume: a page still holding
                // that token can claim nothing after the restart.
                EXPECT_GT(snap["runToken"].get<std::int64_t>(), generation);
                auto a = job_args(job);
                a["action"] = "resume";
                snap = h.call("control_zotero_import_job", a).value;
            }
            generation = snap["runToken"];
            // rng() % 12 gives 0 to 11, so a round claims between 2 and 13 leases before the kill.
            int steps = 2 + static_cast<int>(rng() % 12);
            for (int i = 0; i < steps; ++i) {
                auto args = job_args(job);
                args["runToken"] = generation;
                auto lease = h.call("claim_zotero_import_work", args);
                ASSERT_TRUE(lease.ok) << lease.raw;
                // With nothing left to lease the round ends early, and the kill below hits an idle
                // harness.
                if (lease.value.is_null()) break;
                // The cloud is called before the kill point is chosen, so the log holds the call
                // even when its outcome is lost.
                auto outcomes = cloud.outcomes(lease.value);
                bool last = i + 1 == steps;
                // The point matters just for the last step: 0 drops the outcomes, 1 posts the
                // first without waiting for an answer, and 2 commits them all, so the kill falls
                // between steps. It is drawn on every step, so moving the draw would change the
                // whole random sequence.
                int point = static_cast<int>(rng() % 3);
                if (last && point == 0) break;  // killed after the cloud call, before the commit
                for (const auto& o : outcomes) {
                    if (last && point == 1) {
                        h.post("commit_zotero_import_step", commit_args(job, lease.value, o));  // killed while it runs
                        break;
                    }
                    auto r = h.call("commit_zotero_import_step", commit_args(job, lease.value, o));
                    ASSERT_TRUE(r.ok) << r.raw;
                }
            }
            h.kill_now();
        }
        HarnessProcess h(home.path());
        // This call makes the new process open the account database, and that opening settles what
        // the killed one left. The queries below have to come after it.
        auto listed = h.call("list_zotero_import_jobs", {{"accountId", kAccount}});
        ASSERT_TRUE(listed.ok) << listed.raw;
        EXPECT_EQ(scalar("SELECT count(*) FROM sync_queue WHERE status='in_flight'"), 0);
        EXPECT_EQ(scalar("SELECT count(*) FROM zotero_import_jobs WHERE status IN('queued','running')"), 0);
        // Reconciliation is kept for actions that add something in the cloud, where a repeat could
        // produce a duplicate. Other interrupted work must not end up waiting for it.
        EXPECT_EQ(scalar("SELECT count(*) FROM sync_queue WHERE status='needs_reconcile' AND action NOT IN "
                         "('item_create','collection_create','attachment_create','membership_add')"),
                  0);
        // The error text marks operations caught by the kill. They must wait for a decision or be
        // failed, and never go back to pending by themselves.
        EXPECT_EQ(scalar("SELECT count(*) FROM sync_queue WHERE last_error='Process interrupted; explicit recovery "
                         "required' AND status NOT IN('needs_reconcile','failed')"),
                  0);
        auto c = db();
        // SQLite answers a single row reading ok when it finds no damage.
        auto s = c.prepare("PRAGMA integrity_check");
        ASSERT_TRUE(s && *s->step());
        EXPECT_EQ(s->raw_text(0).value_or(""), "ok");
    }
    // The last run goes to the end; no creation is ever asked of the cloud twice.
    {
        HarnessProcess h(home.path());
        // The last check reopened the database in a new process, so the job has been stopped again
        // and has to be restarted before drive can lease anything.
        auto a = job_args(job);
        a["action"] = "retry";
        ASSERT_TRUE(h.call("control_zotero_import_job", a).ok);
        auto end = drive(h, job, cloud);
        // Both endings are allowed: a creation whose outcome was lost is not repeated, so its
        // document may remain unfinished.
        EXPECT_TRUE(end["state"] == "completed" || end["state"] == "completed_with_errors") << end;
    }
    for (const auto& [op, stages] : cloud.calls()) {
        // The stage of the first call decides which rule applies to the operation.
        const std::string& stage = stages.front();
        // A membership whose outcome was lost may be sent again while its destination still holds.
        if (stage == "item_create" || stage == "collection_create" || stage == "attachment_create")
            EXPECT_EQ(stages.size(), 1u) << op << " " << stage;
    }
}

}  // namespace
}  // namespace desktop::app::commands

namespace desktop::app::commands {
namespace {

// A page reloaded while it holds a lease: the lease stays in flight until its outcome is
// committed (or a new process opens the database), so the reloaded page can still commit it
// with the token it kept, and the import goes on without a reconciliation by hand.
TEST_F(ImportCommandsTest, LeaseSurvivesAReloadOfItsPage) {
    HarnessProcess h(home.path());
    std::string job = make_job(h, 2, 5, false);
    auto args = job_args(job);
    // No restart or control action comes before this claim, so the token is still the 1 a new job
    // starts with.
    args["runToken"] = 1;
    auto lease = h.call("claim_zotero_import_work", args);
    ASSERT_TRUE(lease.ok && !lease.value.is_null()) << lease.raw;
    ASSERT_TRUE(h.op("page_load").ok);
    // The reload's clean-up runs as a task of its own: the lease is looked at once it has ended.
    ASSERT_TRUE(h.call("test_settle").ok);
    std::string op = lease.value["operationId"];
    // The lease must keep both its status and its token; without the token the commit below would
    // be refused.
    EXPECT_EQ(scalar("SELECT status='in_flight' AND lease_token IS NOT NULL FROM sync_queue WHERE id='" + op + "'"), 1);
    auto snap = h.call("get_zotero_import_job", job_args(job)).value;
    EXPECT_EQ(snap["state"], "running");
    // An unchanged run token shows that the reload was not treated as a stop.
    EXPECT_EQ(snap["runToken"], 1);
    auto done = h.call("commit_zotero_import_step", commit_args(job, lease.value, {{"type", "success"}}));
    ASSERT_TRUE(done.ok) << done.raw;
    EXPECT_EQ(scalar("SELECT status='succeeded' FROM sync_queue WHERE id='" + op + "'"), 1);
    // Claiming with the original arguments still works, so the page needs no resume first.
    auto next = h.call("claim_zotero_import_work", args);
    EXPECT_TRUE(next.ok && !next.value.is_null()) << next.raw;
}


// Attachment recovery through the commands: one lost attachment confirmed, another sent again by
// hand with a restart of the harness between the begin and the finish.
TEST_F(ImportCommandsTest, AttachmentRecoveryConfirmAndManualRetryAcrossARestart) {
    std::string job;
    // These are the ids make_docs gives for seed 5. The third document, ending in 2, is left to
    // the scripted cloud and uploads normally.
    const std::string confirmed = "zotero:1:S5K0000000", retried = "zotero:1:S5K0000001";
    RecordingCloud cloud(home.path() / "cloud.log");
    // Both are declared outside the block because the second process has to be given what the
    // first one answered.
    nlohmann::json recovery;
    nlohmann::json permission;
    {
        HarnessProcess h(home.path());
        job = make_job(h, 3, 5, false);
        // The managed PDFs the prepare step would have copied.
        auto files = home.path() / lib::kAppDirName / "accounts" / kAccount / "files";
        auto c = db();
        for (const auto* id : {"zotero:1:S5K0000000", "zotero:1:S5K0000001", "zotero:1:S5K0000002"}) {
            // Dropping the first ten characters, "zotero:1:S", also removes the colons: the first
            // id becomes 5K0000000.pdf.
            std::string rel = std::string(id).substr(10) + ".pdf";
            std::ofstream(files / rel, std::ios::binary) << "%PDF-1.7 " << id;
            // The temporary stream above is closed at the end of its statement, so the hash covers
            // the complete file.
            auto sha = lib::file_store::compute_sha256(files / rel);
            ASSERT_TRUE(sha);
            auto s = c.prepare("UPDATE item_files SET managed_rel_path=?2,sha256=?3,file_size=?4 WHERE item_id=?1");
            ASSERT_TRUE(s && s->bind_all(std::string(id), rel, *sha,
                                         static_cast<std::int64_t>(std::filesystem::file_size(files / rel))));
            ASSERT_TRUE(s->run());
        }
        // An unknown outcome means the cloud may or may not have stored the attachment, so it can
        // be neither counted as done nor simply repeated. Returning nullopt leaves a lease to the
        // scripted cloud.
        cloud.answer = [&](const nlohmann::json& lease) -> std::optional<nlohmann::json> {
            if (lease["stage"] == "attachment_create" && (lease["itemId"] == confirmed || lease["itemId"] == retried))
                return nlohmann::json{{"type", "unknown"}, {"error", "connection reset"}};
            return std::nullopt;
        };
        auto end = drive(h, job, cloud);
        ASSERT_EQ(end["state"], "completed_with_errors");
        EXPECT_EQ(end["requiresReconciliation"], true);

        auto r = h.call("get_attachment_recovery", {{"accountId", kAccount}, {"itemId", confirmed}});
        ASSERT_TRUE(r.ok && r.value.is_object()) << r.raw;
        // The raw text shows that the field is written as null, not left out, and that it comes
        // last.
        EXPECT_TRUE(r.raw.find("\"remoteAttachmentId\":null}") != std::string::npos) << r.raw;
        auto ok = h.call("confirm_attachment_recovery",
                         {{"accountId", kAccount}, {"recovery", r.value}, {"remoteAttachmentId", "att-1"}});
        ASSERT_TRUE(ok.ok) << ok.raw;
        // The second attachment is still unresolved, so confirming the first does not complete the
        // job.
        EXPECT_EQ(ok.value["state"], "completed_with_errors");
        // A confirmed attachment has nothing left to recover, which is answered with null and not
        // with an error.
        EXPECT_EQ(h.call("get_attachment_recovery", {{"accountId", kAccount}, {"itemId", confirmed}}).raw, "null");
        // The recovery object has to be passed back complete; one with nothing but the account id
        // is refused.
        auto wrong = h.call("confirm_attachment_recovery",
                            {{"accountId", kAccount}, {"recovery", {{"accountId", kAccount}}}, {"remoteAttachmentId", "x"}});
        EXPECT_FALSE(wrong.ok);

        recovery = h.call("get_attachment_recovery", {{"accountId", kAccount}, {"itemId", retried}}).value;
        ASSERT_TRUE(recovery.is_object());
        auto begun = h.call("begin_manual_attachment_retry",
                            {{"accountId", kAccount}, {"recovery", recovery}, {"attemptId", "attempt-7"}});
        ASSERT_TRUE(begun.ok) << begun.raw;
        permission = begun.value;
        EXPECT_EQ(permission["canSend"], true);
        // The name offered for the upload is the document's own file name, not the managed name
        // 5K0000001.pdf.
        EXPECT_EQ(permission["filename"], "paper.pdf");
        // The kill falls after the permission to send was given and before a result was reported,
        // so the new process cannot know whether the upload took place.
        h.kill_now();
    }
    HarnessProcess h(home.path());
    auto replay = h.call("begin_manual_attachment_retry",
                         {{"accountId", kAccount}, {"recovery", recovery}, {"attemptId", "attempt-7"}});
    ASSERT_TRUE(replay.ok) << replay.raw;
    // Repeating the begin with the same attempt id returns the lease token given before, but no
    // second permission, so the file is not sent twice.
    EXPECT_EQ(replay.value["canSend"], false);
    EXPECT_EQ(replay.value["leaseToken"], permission["leaseToken"]);
    // The manual attempt keeps its token across the restart, which is what lets the finish below
    // still be matched. The confirmed attachment no longer counts here.
    EXPECT_EQ(scalar("SELECT count(*) FROM sync_queue WHERE status='needs_reconcile' AND lease_token IS NOT NULL"), 1);
    auto finished = h.call("finish_manual_attachment_retry",
                           {{"accountId", kAccount},
                            {"operationId", permission["operationId"]},
                            {"attemptId", "attempt-7"},
                            {"leaseToken", permission["leaseToken"]},
                            {"outcome", {{"type", "success"}, {"remoteAttachmentId", "att-2"}, {"ossKey", recovery["ossKey"]}}}});
    ASSERT_TRUE(finished.ok) << finished.raw;
    // With the last lost attachment settled the job moves from completed_with_errors to completed.
    EXPECT_EQ(finished.value["state"], "completed");
    EXPECT_EQ(scalar("SELECT count(*) FROM item_files WHERE upload_status='uploaded' AND remote_attachment_id IN('att-1','att-2')"),
              2);
    auto identity = h.call("resolve_local_item_identity", {{"accountId", kAccount}, {"remoteAttachmentId", "att-2"}});
    ASSERT_TRUE(identity.ok) << identity.raw;
    EXPECT_EQ(identity.value["localItemId"], retried);
    EXPECT_EQ(identity.value["ownerJobId"], nullptr);
    // Searching backwards from position 0 can match just at the start, so this tests that
    // localItemId is the first field.
    EXPECT_EQ(identity.raw.rfind("{\"localItemId\":", 0), 0u) << identity.raw;
}


// A document already in the local library goes to the cloud through a job of its own: one job
// per request id, the managed-only preparation, and refusals before anything is written.
TEST_F(ImportCommandsTest, LocalDocumentImportRunsThroughTheEngine) {
    HarnessProcess h(home.path());
    // The harness has to open the account database first, because the direct inserts below need
    // its tables.
    ASSERT_TRUE(h.call("list_zotero_import_jobs", {{"accountId", kAccount}}).ok);
    auto files = home.path() / lib::kAppDirName / "accounts" / kAccount / "files";
    std::ofstream(files / "local.pdf", std::ios::binary) << "%PDF-1.7 a local paper";
    auto sha = lib::file_store::compute_sha256(files / "local.pdf");
    ASSERT_TRUE(sha);
    {
        auto c = db();
        ASSERT_TRUE(c.exec("INSERT OR IGNORE INTO libraries(id,account_id,name,origin,sync_status) VALUES "
                           "('__root__','acc','My Library','local','synced'),('f1','acc','Reading','local','pending')"));
        // A document the cloud already knows, whose PDF was added here.
        ASSERT_TRUE(c.exec("INSERT INTO items(id,account_id,library_id,title,origin,sync_status,local_version,is_deleted,"
                           "server_id,created_at,updated_at) VALUES('doc-1','acc','__root__','A local paper','local',"
                           "'pending',1,0,'7001','2024-01-01T00:00:00Z','2024-01-01T00:00:00Z')"));
        // The stored hash and size are those of the file just written. The last part of this test
        // shows that a row that disagrees with its file is refused.
        auto s = c.prepare("INSERT INTO item_files(id,account_id,item_id,file_role,managed_rel_path,sha256,"
                           "availability_status,copy_status,file_size,original_file_name) VALUES('file-1','acc','doc-1',"
                           "'primary_pdf','local.pdf',?1,'available','copied',?2,'local.pdf')");
        ASSERT_TRUE(s && s->bind_all(*sha, static_cast<std::int64_t>(std::filesystem::file_size(files / "local.pdf"))));
        ASSERT_TRUE(s->run());
    }
    // Starts from a valid request and lets extra replace single fields. A field can also be
    // overridden with null, as the last request does with itemId.
    auto create = [&](nlohmann::json extra) {
        nlohmann::json a = {{"accountId", kAccount}, {"itemId", "doc-1"}, {"targetLibraryId", "f1"}, {"requestId", "r-1"}};
        for (auto& [k, v] : extra.items()) a[k] = v;
        return h.call("create_local_zotero_import_job", a);
    };
    // A request id made of blanks counts as missing.
    EXPECT_EQ(create({{"requestId", "  "}}).value, "request ID required");
    EXPECT_EQ(create({{"itemId", "missing"}, {"requestId", "r-0"}}).value, "local document missing");
    auto first = create({});
    ASSERT_TRUE(first.ok) << first.raw;
    EXPECT_EQ(first.value["state"], "queued");
    EXPECT_EQ(first.value["total"], 1);
    auto again = create({});
    ASSERT_TRUE(again.ok) << again.raw;
    EXPECT_EQ(again.value["jobId"], first.value["jobId"]);
    // Another request for the same document answers the job that holds it.
    EXPECT_EQ(create({{"requestId", "r-2"}}).value["jobId"], first.value["jobId"]);
    EXPECT_EQ(scalar("SELECT count(*) FROM zotero_import_jobs"), 1);
    // Three accepted requests have led to one job, so the membership in the target folder must
    // have been queued once as well.
    EXPECT_EQ(scalar("SELECT count(*) FROM sync_queue WHERE action='membership_add' AND "
                     "json_extract(payload_json,'$.localCollectionId')='f1'"),
              1);
    EXPECT_EQ(scalar("SELECT count(*) FROM item_collections WHERE item_id='doc-1' AND collection_id='f1'"), 1);

    const std::string job = first.value["jobId"];
    RecordingCloud cloud(home.path() / "cloud.log");
    cloud.answer = [&](const nlohmann::json& lease) -> std::optional<nlohmann::json> {
        // The preparation runs in the harness under the lease's own token and settles the step
        // itself. The remaining stages go to the scripted cloud.
        if (lease["stage"] != "local_prepare") return std::nullopt;
        auto prepared = h.call("prepare_zotero_import_work", {{"accountId", kAccount},
                                                              {"jobId", job},
                                                              {"operationId", lease["operationId"]},
                                                              {"leaseToken", lease["leaseToken"]}});
        EXPECT_TRUE(prepared.ok) << prepared.raw;
        // A null value is different from nullopt: it empties the outcome list, so drive sends no
        // commit for this step and claims the next one.
        return nlohmann::json();
    };
    auto end = drive(h, job, cloud);
    EXPECT_EQ(end["state"], "completed") << end;
    // The server id is still the 7001 it began with, so the document was synced under its existing
    // cloud identity.
    EXPECT_EQ(scalar("SELECT count(*) FROM items WHERE id='doc-1' AND sync_status='synced' AND server_id='7001'"), 1);
    EXPECT_EQ(scalar("SELECT count(*) FROM item_files WHERE id='file-1' AND remote_attachment_id IS NOT NULL"), 1);

    // Changed bytes of a second document's PDF are refused before anything is written.
    {
        auto c = db();
        // The row points at local.pdf, which exists, but its hash 0000 and size 10 do not fit that
        // file. The refusal therefore comes from comparing the contents, not from a missing file.
        ASSERT_TRUE(c.exec("INSERT INTO items(id,account_id,library_id,title,origin,sync_status,local_version,is_deleted,"
                           "created_at,updated_at) VALUES('doc-2','acc','__root__','Another','local','pending',1,0,"
                           "'2024-01-01T00:00:00Z','2024-01-01T00:00:00Z');"
                           "INSERT INTO item_files(id,account_id,item_id,file_role,managed_rel_path,sha256,"
                           "availability_status,copy_status,file_size) VALUES('file-2','acc','doc-2','primary_pdf',"
                           "'local.pdf','0000','available','copied',10)"));
    }
    // With a null itemId the document is found through its file id.
    EXPECT_EQ(create({{"itemId", nullptr}, {"fileId", "file-2"}, {"requestId", "r-3"}}).value,
              "managed PDF unavailable or changed");
    EXPECT_EQ(scalar("SELECT count(*) FROM zotero_import_jobs"), 1);
}

}  // namespace
}  // namespace desktop::app::commands
