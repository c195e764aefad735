// The engine's fast forms (counters, pending work, drivers from the few unresolved operations)
// against the literal queries: two copies of one randomized account database, one driven with the
// fast forms and one with the literal ones, must give the same answers and end with the same rows
// after every step.
#include <random>

#include "desktop/library/companion.hpp"
#include "desktop/library/import_support.hpp"
#include "desktop/library/import/tests/fixture.hpp"

namespace desktop::library::import::testing {
namespace {

// Retry times depend on the moment each side ran; whether one is set is what matters.
std::string without_retry_times(const std::string& in) {
    // Replaces the digits after the key with T, so "_retryAt":1000 becomes "_retryAt":T. A null
    // has no digits to skip and becomes Tnull, which keeps set and unset times distinct. The
    // search needs compact JSON with no space after the colon.
    static const std::string key = "\"_retryAt\":";
    std::string out;
    std::size_t at = 0;
    for (;;) {
        auto found = in.find(key, at);
        if (found == std::string::npos) break;
        out.append(in, at, found + key.size() - at);
        out += 'T';
        at = found + key.size();
        while (at < in.size() && in[at] >= '0' && in[at] <= '9') ++at;
    }
    // Copies the tail after the last match, or the whole input when the key never occurs.
    out.append(in, at, std::string::npos);
    return out;
}

// Turns a result set into text, one line per row with a bar after each column. Errors become part
// of the text, so a failed query shows up in the comparison and its message in the test output.
std::string dump(db::Connection& c, const std::string& sql) {
    auto s = c.prepare(sql);
    if (!s) return "<" + s.error().message + ">";
    std::string out;
    while (true) {
        auto row = s->step();
        if (!row) return out + "<" + row.error().message + ">";
        if (!*row) break;
        for (int i = 0; i < s->column_count(); ++i) {
            auto v = s->raw_text(i);
            out += v ? *v : "NULL";
            out += '|';
        }
        out += '\n';
    }
    return without_retry_times(out);
}

// Everything the two sides must agree on, in a fixed order so that storage order does not matter.
// The lease token is reduced to whether it is null, since each side holds tokens of its own.
std::string rows(db::Connection& c) {
    return dump(c,
                "SELECT id,account_id,entity_type,entity_id,action,payload_json,status,retry_count,last_error,"
                "operation_key,resource_key,result_json,lease_token IS NULL,lease_job_id,lease_generation FROM "
                "sync_queue ORDER BY id") +
           dump(c, "SELECT * FROM zotero_import_jobs ORDER BY id") + dump(c, "SELECT * FROM items ORDER BY id") +
           dump(c, "SELECT * FROM item_files ORDER BY id") + dump(c, "SELECT * FROM item_collections ORDER BY 1,2,3") +
           dump(c, "SELECT * FROM libraries ORDER BY id") + dump(c, "SELECT key,value FROM app_meta ORDER BY key");
}

// Used on the fast side only, to compare the kept figures with rebuilt ones. The sorting matters
// because a rebuild may insert the same rows in another order.
std::string counters(db::Connection& c) {
    return dump(c, "SELECT job_id,total,completed,failed,retryable,suspect FROM ij_counts ORDER BY 1") +
           dump(c, "SELECT * FROM ij_item_counts ORDER BY 1,2") +
           dump(c, "SELECT * FROM ij_pending ORDER BY 1,2,3,4,5,6");
}

// Leaves the token alone; show replaces it before calling this.
std::string dump_lease(const WorkLease& l) { return without_retry_times(common::json::to_text(l)); }

// Flattens a result to text so that both sides can be compared with one string equality, errors
// included. A type without a branch here shows as "ok", so its contents go uncompared until a
// branch is added.
template <class T>
std::string show(const Result<T>& r) {
    if (!r) return "error: " + r.error();
    if constexpr (std::is_same_v<T, JobSnapshot>) {
        return common::json::to_text(*r);
    } else if constexpr (std::is_same_v<T, std::optional<WorkLease>>) {
        if (!*r) return "null";
        // Works on a copy with a fixed token, because the two sides hold different tokens for the
        // same operation. The caller still needs the real one for its commit.
        WorkLease l = **r;
        l.leaseToken = "T";
        return dump_lease(l);
    } else if constexpr (std::is_same_v<T, std::vector<JobSnapshot>>) {
        std::string s;
        for (const auto& x : *r) s += common::json::to_text(x);
        return s;
    } else if constexpr (std::is_same_v<T, bool>) {
        return *r ? "true" : "false";
    } else if constexpr (std::is_same_v<T, std::vector<ImportFailure>>) {
        return common::json::to_text(*r);
    } else {
        return "ok";
    }
}

// Literal or fast forms for the calls of one side.
struct Side {
    db::Connection c;
    bool lit;
    std::map<std::string, std::string> tokens;  // operation id -> the lease token this side holds
    // Selects this side's form for the length of one call and then returns to the fast form, which
    // is what calls made outside a Side get. Do not nest these: the inner call would switch the
    // rest of the outer one to the fast form.
    template <class F>
    auto call(F&& f) {
        use_literal_forms(lit);
        auto r = f(c);
        use_literal_forms(false);
        return r;
    }
};

// Extra output for DIFF_TRACE when a claim returns nothing. It opens no transaction itself, and
// the in_flight count covers the whole database while the ij_pending count covers the given job.
std::string snapshot_in_tx_debug(db::Connection& c, const std::string& job) {
    return dump(c, "SELECT status,run_generation FROM zotero_import_jobs WHERE id='" + job + "'") +
           dump(c, "SELECT count(*) FROM sync_queue WHERE status='in_flight'") +
           dump(c, "SELECT count(*) FROM ij_pending WHERE job_id='" + job + "'") +
           std::string();
}

// Parsing runs without exceptions, so malformed text gives a value that is not an object and the
// answer is nullopt. The null file of a document without a PDF ends the same way, which leads
// FakeCloud to NotApplicable.
std::optional<std::string> opt_file_id(const std::string& payload) {
    auto p = nlohmann::json::parse(payload, nullptr, false);
    if (p.is_object() && p.contains("file") && p["file"].is_object() && p["file"].contains("id") && p["file"]["id"].is_string())
        return p["file"]["id"].get<std::string>();
    return std::nullopt;
}

class DifferentialTest : public EngineTest {
protected:
    // Shared by build and the step loop. Each scenario is the sequence of draws, so adding,
    // removing or moving a pick or chance call changes what every seed produces from there on.
    std::mt19937_64 rng{12345};
    // Answers 0 to n-1, so n must be above zero. chance(60) is true for draws 0 to 59.
    int pick(int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); }
    bool chance(int percent) { return pick(100) < percent; }

    // Jobs over overlapping documents, then statuses, results, flags and leases scattered over
    // the graph the way crashes, failures, library edits and manual retries leave them.
    std::vector<std::string> build(db::Connection& c, std::uint64_t seed) {
        // Reseeding here makes a seed's scenario independent of the seeds run before it.
        rng.seed(seed);
        exec(c, "INSERT OR IGNORE INTO libraries(id,account_id,name,origin,sync_status) VALUES "
                "('__root__','acct','My Library','local','synced')");
        std::vector<std::string> folders{"f1", "f2", "f3"};
        add_folder(c, "f1");
        add_folder(c, "f2", std::string("77"));
        add_folder(c, "f3", std::nullopt, std::string("f1"));
        std::vector<std::string> jobs;
        // Gives 6 to 15 documents. make_docs has its own generator, so it takes nothing from the
        // fixture's.
        int docs = 6 + pick(10);
        auto all = make_docs(docs, seed, folders);
        // Each job takes each document with a 60% chance, so jobs usually overlap and their
        // operations touch the same items. Later draws use pick(3) on the job list and must change
        // together with this count.
        for (int j = 0; j < 3; ++j) {
            std::vector<DocSpec> mine;
            for (const auto& d : all)
                if (chance(60)) mine.push_back(d);
            // Keeps a job from being created with no documents at all.
            if (mine.empty()) mine.push_back(all.front());
            std::vector<std::pair<std::string, std::optional<std::string>>> made;
            // Half of the jobs create f1 and f3 themselves. f1 comes first because create_job
            // links a child only to a parent it has already seen.
            if (chance(50)) made = {{"f1", std::nullopt}, {"f3", std::string("f1")}};
            auto job = create_job(c, account, mine, made);
            EXPECT_TRUE(job) << job.error();
            jobs.push_back(*job);
        }
        // Repeated entries act as weights: three in ten pending, four in ten succeeded and one in
        // ten for each of the others. The pick(10) below must match the length.
        static const char* statuses[] = {"pending", "pending", "pending", "succeeded", "succeeded", "succeeded",
                                         "succeeded", "failed", "needs_reconcile", "not_applicable"};
        static const char* errors[] = {"Failed to fetch", "request TIMEOUT", "Selected destination or membership was changed",
                                       "boom", "missing attachment dependency"};
        // Drawn separately from the status and last_error, so an operation can end up with a
        // result that does not fit its status. Both sides must then still answer alike.
        static const char* results[] = {R"({"type":"failure","error":"boom"})",
                                        R"({"type":"authentication_failure","error":"expired"})",
                                        R"({"type":"system_failure","error":"disk"})",
                                        R"({"type":"unknown","error":"missing attachment dependency"})",
                                        R"({"type":"success","serverItemId":null,"serverCollectionId":null,"remoteAttachmentId":null,"ossKey":null})"};
        std::vector<std::string> ops;
        {
            // Insertion order ties each draw to the same place in the graph, whatever ids the
            // operations were given. The ids are read out first so that no query is open during
            // the updates.
            auto s = *c.prepare("SELECT id FROM sync_queue ORDER BY rowid");
            while (*s.step()) ops.push_back(*s.text(0));
        }
        // A failed ASSERT returns only from this lambda, so the failure is recorded and build
        // continues. build itself returns a value and therefore has to use EXPECT.
        auto run = [&](const std::string& sql, const std::string& id) {
            auto s = c.prepare(sql);
            ASSERT_TRUE(s) << s.error().message;
            ASSERT_TRUE(s->bind(1, id));
            auto r = s->run();
            ASSERT_TRUE(r) << sql << ": " << r.error().message;
        };
        // Odd seeds leave most of the graph as created, so the loop makes progress through it.
        const int dirt = seed % 2 ? 12 : 55;
        for (const auto& id : ops) {
            // With an even seed the chances for status, error and result are 55, 27 and 27%, with
            // an odd one 12, 6 and 6%. The draws are independent, so one operation may get several
            // changes.
            if (chance(dirt)) run(fmt::format("UPDATE sync_queue SET status='{}' WHERE id=?1", statuses[pick(10)]), id);
            if (chance(dirt / 2)) run(fmt::format("UPDATE sync_queue SET last_error='{}' WHERE id=?1", errors[pick(5)]), id);
            if (chance(dirt / 2)) run(fmt::format("UPDATE sync_queue SET result_json='{}' WHERE id=?1", results[pick(5)]), id);
            // Times are in milliseconds: 1000 lies far in the past, while the other value is an
            // hour ahead. This covers both an elapsed and a running wait.
            if (chance(10))
                run(fmt::format("UPDATE sync_queue SET payload_json=json_set(payload_json,'$._retryAt',{}) WHERE id=?1",
                                chance(50) ? "1000" : "(CAST(strftime('%s','now') AS INTEGER)+3600)*1000"),
                    id);
            if (chance(4))
                run("UPDATE sync_queue SET payload_json=json_set(payload_json,'$._manualAttachmentAttempt','a1') WHERE "
                    "id=?1",
                    id);
            // json('true') stores a JSON boolean; a plain 'true' would be stored as a string.
            if (chance(5)) run("UPDATE sync_queue SET payload_json=json_set(payload_json,'$.invalidated',json('true')) WHERE id=?1", id);
            if (chance(8)) run("UPDATE sync_queue SET retry_count=3 WHERE id=?1", id);
            // The job is drawn freely, so a lease may name a job other than the operation's own,
            // and the status stays as it was. Generation 1 is the one create_job gives a new job.
            if (chance(20))
                run(fmt::format("UPDATE sync_queue SET lease_token='tok-'||id,lease_job_id='{}',lease_generation=1 "
                                "WHERE id=?1",
                                jobs[pick(3)]),
                    id);
        }
        // Now and then one operation left leased, as a crash leaves it.
        if (seed % 2 == 0 && chance(40))
            run(fmt::format("UPDATE sync_queue SET status='in_flight',lease_token='tok-'||id,lease_job_id='{}' WHERE id=?1",
                            jobs[0]),
                ops[pick(static_cast<int>(ops.size()))]);
        // Documents whose attachment waits for an upload that was counted done but never sent,
        // and memberships whose cloud outcome was lost while the document stays in its folder.
        exec(c, "UPDATE items SET server_id=CAST(500+rowid AS TEXT) WHERE rowid%2=0");
        // The membership update below writes the same '31' as serverCollectionId; keep the two
        // values equal.
        exec(c, "UPDATE libraries SET server_id='31' WHERE id='f1'");
        // Among operations with a rowid divisible by 3, rowid 6 becomes needs_reconcile and rowid
        // 9 failed. The resource_key pattern limits this to documents with a file, whose
        // attachment targets the file id. serverItemId is null where the item received no server
        // id above.
        exec(c,
             "UPDATE sync_queue SET status=CASE WHEN rowid%2=0 THEN 'needs_reconcile' ELSE 'failed' END,"
             "last_error='missing attachment dependency',result_json='{\"type\":\"unknown\",\"error\":\"missing "
             "attachment dependency\"}',payload_json=json_set(payload_json,'$.serverItemId',(SELECT server_id FROM items "
             "WHERE id=sync_queue.entity_id),'$.ossKey',NULL) WHERE action='attachment_create' AND rowid%3=0 AND "
             "resource_key LIKE 'attachment_create:zotero-file:%'");
        // Must follow the update above, whose last_error it uses to find the matching uploads. The
        // prefix 'oss_upload:' has 11 characters, so substr from 12 leaves the target, and
        // oss_upload:zotero-file:X is matched with attachment_create:zotero-file:X.
        exec(c,
             "UPDATE sync_queue SET status='succeeded',lease_token=NULL,lease_job_id=NULL,result_json=NULL WHERE "
             "action='oss_upload' AND 'attachment_create:'||substr(resource_key,12) IN(SELECT resource_key FROM "
             "sync_queue WHERE last_error='missing attachment dependency' AND action='attachment_create')");
        // Depends on the server ids given to items above, so it has to come later. The
        // item_collections row is left alone, which is what keeps the document in f1 locally.
        exec(c,
             "UPDATE sync_queue SET status='needs_reconcile',payload_json=json_set(payload_json,'$.serverItemId',(SELECT "
             "server_id FROM items WHERE id=sync_queue.entity_id),'$.serverCollectionId','31') WHERE "
             "action='membership_add' AND json_extract(payload_json,'$.localCollectionId')='f1' AND rowid%2=1");
        // Three of the eight entries are 'running', which keeps more jobs in that state than in
        // any other single one. pick(8) must match the length.
        static const char* states[] = {"queued", "running", "running", "running", "paused", "interrupted", "completed", "stopped"};
        for (const auto& job : jobs) {
            auto s = *c.prepare("UPDATE zotero_import_jobs SET status=?2,error_message=?3,desired_control=?4 WHERE id=?1");
            std::optional<std::string> reason;
            if (chance(30)) reason = chance(50) ? "system_failure" : "earlier reason";
            std::optional<std::string> control = "resume";
            // One job in five gets a JSON control in place of the plain word. Its manualItemId
            // comes from the full document list, so it may name a document that this job does not
            // contain. The doubled braces are fmt's escape for single ones.
            if (chance(20))
                control = fmt::format(R"({{"manualItemId":"{}","summary":{{"total":3,"completed":2,"failures":[]}}}})",
                                      all[pick(static_cast<int>(all.size()))].id);
            EXPECT_TRUE(s.bind_all(job, states[pick(8)], reason, control));
            EXPECT_TRUE(s.run());
        }
        return jobs;
    }
};

// Takes the counters as they stand after all the direct SQL writes in build, then rebuilds them
// from the tables and expects the same text. Nothing in between calls ensure_job, so counters
// dropped along the way would show as missing lines.
TEST_F(DifferentialTest, CountersFollowEveryWriteAndMatchARebuild) {
    for (std::uint64_t seed = 1; seed <= 12; ++seed) {
        TempDir d;
        App a = App::at(d.path());
        auto c = account_db::open_account_db(a, account);
        ASSERT_TRUE(c) << c.error();
        build(*c, seed);
        // Has to be read before rebuild_all, which replaces what is being checked.
        std::string kept = counters(*c);
        ASSERT_TRUE(support::rebuild_all(*c));
        EXPECT_EQ(kept, counters(*c)) << "seed " << seed;
    }
}

// Runs 16 seeds, half of them heavily disturbed and half lightly. Each one takes up to 80 random
// steps, applied first to the fast side and then to the literal one, and ends with a counter
// rebuild and a restore.
TEST_F(DifferentialTest, FastAndLiteralFormsAnswerAndWriteAlike) {
    for (std::uint64_t seed = 100; seed < 116; ++seed) {
        TempDir d;
        App a = App::at(d.path());
        std::vector<std::string> jobs;
        std::filesystem::path copy = d.path() / "literal.db";
        {
            auto c = account_db::open_account_db(a, account);
            ASSERT_TRUE(c) << c.error();
            jobs = build(*c, seed);
            // Copies the finished database into a new file, so both sides start from the same
            // rows, ids and tokens. The block then closes this connection before the two files are
            // opened for the run.
            exec(*c, "VACUUM INTO '" + copy.string() + "'");
        }
        // The fast side keeps its figures in the account's companion, as every account connection
        // does; the literal side is a copy of the account file alone.
        const auto fast_path = d.path() / "accounts" / account / "db" / "quillary.db";
        auto fast_db = db::Connection::open(fast_path);
        auto lit_db = db::Connection::open(copy);
        ASSERT_TRUE(fast_db && lit_db);
        ASSERT_TRUE(companion::attach(*fast_db, fast_path));
        Side fast{std::move(*fast_db), false, {}}, lit{std::move(*lit_db), true, {}};
        // Picks up the leases that build left behind, so commits have operations to aim at before
        // the first claim succeeds.
        for (auto* side : {&fast, &lit}) {
            auto s = *side->c.prepare("SELECT id,lease_token FROM sync_queue WHERE lease_token IS NOT NULL");
            while (*s.step()) side->tokens[*s.text(0)] = *s.text(1);
        }
        // Confirms equal starting rows, so that a later difference can be put down to a step.
        ASSERT_EQ(rows(fast.c), rows(lit.c));
        // The operation the fast side claimed most recently. It is never cleared, and tokens are
        // never removed either, so later commits can also arrive for operations that were settled
        // long ago.
        std::string last_leased;
        FakeCloud cloud;
        static const char* actions[] = {"pause", "resume", "retry", "stop", "interrupt", "dismiss", "Resume"};
        for (int step = 0; step < 80; ++step) {
            // Draw every random choice before the calls to the two sides, as here. A draw inside a
            // lambda given to both would happen twice and hand each side different input.
            const std::string job = jobs[pick(3)];
            // Of ten values, 0 is a snapshot, 1 to 4 a claim, 5 to 7 a commit, 8 a control action
            // and 9 a list or future-work query. Claims and commits dominate so that jobs move
            // forward.
            int kind = pick(10);
            std::optional<StepOutcome> fitting;
            if (!last_leased.empty() && chance(70)) {
                // Most of the time the worker answers its lease as the cloud would.
                auto s = *fast.c.prepare("SELECT action,payload_json FROM sync_queue WHERE id=?1 AND status='in_flight'");
                (void)s.bind(1, last_leased);
                // No row means the operation is no longer in flight; the kind drawn above then
                // stands.
                if (*s.step()) {
                    // Only the stage and file id are filled in, as FakeCloud without a script
                    // reads nothing else.
                    WorkLease l;
                    l.stage = *s.text(0);
                    l.fileId = opt_file_id(*s.text(1));
                    auto answers = cloud.outcomes(l);
                    // An upload has two answers and only one is drawn, so its Success can arrive
                    // without a Checkpoint before it.
                    fitting = answers[pick(static_cast<int>(answers.size()))];
                    kind = 5;
                }
            }
            std::string what;
            std::string fa, la;
            auto both = [&](auto f) {
                fa = show(fast.call(f));
                la = show(lit.call(f));
            };
            if (kind == 0) {
                what = "snapshot";
                both([&](db::Connection& c) { return snapshot(c, account, job); });
            } else if (kind <= 4) {
                // The run token is read once from the fast side and used for both, which works
                // because the rows were found equal after the previous step. If the header is
                // refused, the starting generation 1 is used.
                auto token = validated_job_header(fast.c, account, job);
                std::int64_t run = token ? token->runToken : 1;
                // One claim in ten uses the preceding run number, to compare how both sides treat
                // an outdated run.
                if (chance(10)) run -= 1;
                what = "claim";
                // Does not go through both, because the leases themselves are needed: their tokens
                // must be stored before show reduces them to text.
                auto f = fast.call([&](db::Connection& c) { return claim(c, account, job, run); });
                auto l = lit.call([&](db::Connection& c) { return claim(c, account, job, run); });
                if (f && *f) fast.tokens[(*f)->operationId] = (*f)->leaseToken, last_leased = (*f)->operationId;
                if (l && *l) lit.tokens[(*l)->operationId] = (*l)->leaseToken;
                fa = show(f);
                la = show(l);
                if (getenv("DIFF_TRACE") && f && !*f) {
                    auto sn = snapshot_in_tx_debug(fast.c, job);
                    fprintf(stderr, "null claim: %s\n", sn.c_str());
                }
            } else if (kind <= 7) {
                // An outcome for an operation some side holds a lease on, chosen alike on both.
                std::vector<std::string> held;
                for (const auto& [op, t] : fast.tokens) held.push_back(op);
                // Neither side has been called yet, so skipping the comparisons for this step
                // loses nothing.
                if (held.empty()) continue;
                std::string op = held[pick(static_cast<int>(held.size()))];
                // A fitting answer was made for the stage of last_leased and must go to that
                // operation. Otherwise it is still preferred three times in four, and the rest go
                // to any operation with a known token.
                if (!last_leased.empty() && (fitting || chance(75))) op = last_leased;
                // These are drawn without regard to the stage, so an operation may receive ids it
                // has no use for, or a Success with none.
                std::vector<StepOutcome> outcomes{outcome::Success{"901", "902", "att-1", "uploads/k"},
                                                  outcome::Success{{}, {}, {}, {}},
                                                  outcome::Checkpoint{"uploads/k", {}},
                                                  outcome::Failure{"Failed to fetch"},
                                                  outcome::RetryableFailure{"timeout"},
                                                  outcome::AuthenticationFailure{"expired"},
                                                  outcome::SystemFailure{"disk"},
                                                  outcome::Unknown{"lost"},
                                                  outcome::NotApplicable{},
                                                  outcome::Cancelled{}};
                StepOutcome o = fitting ? *fitting : outcomes[pick(static_cast<int>(outcomes.size()))];
                what = "commit " + canonical_text(o);
                std::string commit_job = job;
                {
                    // Four times in five the commit names the job that holds the lease. Otherwise
                    // the step's random job stays, so some commits name the wrong job.
                    auto s = *fast.c.prepare("SELECT lease_job_id FROM sync_queue WHERE id=?1");
                    (void)s.bind(1, op);
                    if (*s.step() && !s.is_null(0) && chance(80)) commit_job = *s.text(0);
                }
                fa = show(fast.call([&](db::Connection& c) {
                    return commit(c, account, commit_job, op, fast.tokens[op], o);
                }));
                // Each side presents its own token for the operation. If the literal side has
                // none, an empty string is sent, and any difference in the answers is reported
                // below.
                la = show(lit.call([&](db::Connection& c) {
                    return commit(c, account, commit_job, op, lit.tokens.count(op) ? lit.tokens[op] : "", o);
                }));
            } else if (kind == 8) {
                std::string action = actions[pick(7)];
                what = "control " + action;
                both([&](db::Connection& c) { return control(c, account, job, action); });
            } else {
                what = pick(2) ? "list" : "future work";
                if (what == "list")
                    both([&](db::Connection& c) { return list(c, account); });
                else
                    both([&](db::Connection& c) { return has_future_work(c, account, job); });
                // Checked separately with its own message, since fa and la already hold the answer
                // of the list or future-work call.
                std::string ff = show(fast.call([&](db::Connection& c) { return collect_failures(c, account, job); }));
                std::string lf = show(lit.call([&](db::Connection& c) { return collect_failures(c, account, job); }));
                EXPECT_EQ(ff, lf) << "seed " << seed << " step " << step << " failures";
            }
            // A differing answer is only recorded, so the row comparison below still runs and
            // shows whether the data differ too. Differing rows end the test, because every later
            // step would start from unequal databases.
            EXPECT_EQ(fa, la) << "seed " << seed << " step " << step << " " << what;
            if (getenv("DIFF_TRACE")) fprintf(stderr, "%s -> %s\n", what.c_str(), fa.substr(0, 120).c_str());
            ASSERT_EQ(rows(fast.c), rows(lit.c)) << "seed " << seed << " step " << step << " " << what;
        }
        // The counters kept through all of it match a rebuild from the rows.
        std::string kept = counters(fast.c);
        ASSERT_TRUE(support::rebuild_all(fast.c));
        EXPECT_EQ(kept, counters(fast.c)) << "seed " << seed;
        // A restart settles both alike.
        auto restore_ok = [](db::Connection& c) -> Result<bool> {
            // Reduces the result to success or an error text, so show compares just that. What
            // restore changed is covered by the row comparison at the end.
            auto r = restore(c);
            if (!r) return std::unexpected(r.error());
            return true;
        };
        EXPECT_EQ(show(fast.call(restore_ok)), show(lit.call(restore_ok)));
        EXPECT_EQ(rows(fast.c), rows(lit.c)) << "seed " << seed << " restore";
    }
}

}  // namespace
}  // namespace desktop::library::import::testing
