// Times the import loop on jobs of 1,000 and 10,000 documents: every claim and every commit
// (its snapshot answer written as the command writes it) with the taking and letting go of its
// account connection through open_account_db, as each front-end command does (a connection the last
// command left clean is kept and handed out again), and the whole loop from job creation to
// the settled job. Beside them, a baseline B measured in the same run on the same file: one
// primary-key UPDATE in its own IMMEDIATE transaction. Each job also prints what the check that
// the companion describes the account file, made before the engine picks its queries, costs a
// claim and a commit.
//
//   import_bench            full run (1k and 10k documents; build with the release preset)
//   import_bench --smoke    a 30- and a 60-document job; no figure is checked
//   --dir PATH              where the account folders go (a RAM disk shows the engine's own cost)
//   --sizes A,B             the two job sizes
//   --profile               time per statement, and the plans that read a whole table
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "bench/support.hpp"
#include "bench/timing.hpp"
#include <map>
#include <sqlite3.h>

#include "desktop/library/account_db.hpp"
#include "desktop/library/companion.hpp"
#include "desktop/library/import/jobs.hpp"
#include "desktop/library/import/testing/job_graph.hpp"

namespace lib = desktop::library;
namespace imp = desktop::library::import;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kAccount = "bench-account";

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "import_bench: %s\n", what.c_str());
    std::exit(1);
}

template <class T>
T must(lib::Result<T> r, const char* what) {
    if (!r) die(std::string(what) + ": " + r.error());
    if constexpr (!std::is_void_v<T>) return std::move(*r);
}

void must_exec(lib::db::Connection& c, const std::string& sql) {
    if (auto r = c.exec(sql); !r) die(sql.substr(0, 80) + ": " + r.error().message);
}

using Stats = bench::Samples;

// --profile: time spent per statement, to find the one that grows with the job.
bool g_profile = false;
bool g_keep = false;
std::filesystem::path g_dir = std::filesystem::temp_directory_path();
Stats g_open, g_close;
// Closes a connection the way a command's end drops it, timing the close (the last connection
// to close a WAL database checkpoints it).
void closed(lib::db::Connection& c) {
    auto t = std::chrono::steady_clock::now();
    c = lib::db::Connection();
    g_close.add(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
}
// Per job size and phase (job creation, the loop): time, calls and VM steps (trigger programs
// included) of every statement, so that what grows per document shows beside what does not.
struct Cost {
    double ms = 0;
    long calls = 0;
    long long steps = 0;
};
using Profile = std::map<std::string, Cost>;
Profile* g_current = nullptr;
std::map<std::string, std::string>& expanded() {
    static std::map<std::string, std::string> e;
    return e;
}
// Prints the steps of every profiled statement's plan that read a whole table or index.
void print_scans(lib::db::Connection& c) {
    for (const auto& [key, sql] : expanded()) {
        if (sql.empty() || sql.rfind("SELECT", 0) != 0) continue;
        auto s = c.prepare("EXPLAIN QUERY PLAN " + sql);
        if (!s) continue;
        std::string scans;
        while (true) {
            auto row = s->step();
            if (!row || !*row) break;
            auto d = s->raw_text(3);
            if (d && d->find("SCAN") != std::string::npos && d->find("CONSTANT ROW") == std::string::npos) scans += "    " + *d + "\n";
        }
        if (!scans.empty()) std::printf("%s\n%s", key.c_str(), scans.c_str());
    }
}
int on_profile(unsigned, void*, void* p, void* ns) {
    auto* stmt = static_cast<sqlite3_stmt*>(p);
    // Read and cleared on every run, so a kept statement's count is this run's alone.
    long long steps = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 1);
    if (!g_current) return 0;
    const char* sql = sqlite3_sql(stmt);
    std::string key = sql ? std::string(sql).substr(0, 150) : "?";
    if (!expanded().count(key)) {
        char* e = sqlite3_expanded_sql(stmt);
        expanded()[key] = e ? e : "";
        sqlite3_free(e);
    }
    auto& slot = (*g_current)[key];
    slot.ms += static_cast<double>(*static_cast<sqlite3_int64*>(ns)) / 1e6;
    slot.calls += 1;
    slot.steps += steps;
    return 0;
}
lib::db::Connection opened(const lib::App& app);

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }



struct Run {
    int documents = 0;
    Stats claim, commit, base;
    double total_ms = 0, create_ms = 0;
    std::string state;
    std::int64_t completed = 0;
    Profile create_prof, loop_prof;
    std::uintmax_t wal_after_create = 0, wal_max = 0;
    // Frames in the WAL (since its last restart) at every 100th claim of the loop.
    Stats frames;
    // The companion's freshness check the engine makes before it picks its queries: how many a
    // claim and a commit make (counted on every 25th step, which is left out of their times), and
    // what one costs on the job's file once the loop is done.
    long fresh_claims = 0, fresh_commits = 0, sampled_claims = 0, sampled_commits = 0;
    double fresh_us = 0;
};

// Counts the freshness checks a connection runs while it is set.
long* g_fresh_count = nullptr;
int on_statement(unsigned, void*, void* p, void* x) {
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(p));
    const char* text = static_cast<const char*>(x);
    if (g_fresh_count && sql && text && std::string_view(text).substr(0, 2) != "--" &&
        std::string_view(sql).starts_with("SELECT companion_state.stale=0"))
        ++*g_fresh_count;
    return 0;
}

// One freshness check's time, in microseconds, inside a read transaction as the engine makes it.
double freshness_check_us(const lib::App& app) {
    auto c = opened(app);
    constexpr int kChecks = 5000;
    must_exec(c, "BEGIN");
    if (!lib::companion::current_in_transaction(c).value_or(false)) die("the companion is not current");
    auto t = Clock::now();
    for (int i = 0; i < kChecks; ++i) (void)lib::companion::current_in_transaction(c);
    const double us = ms_since(t) * 1000.0 / kChecks;
    must_exec(c, "COMMIT");
    return us;
}

// The WAL index header's count of valid frames, read from the shared-memory file beside the
// database; 0 when there is none.
double wal_frames(const std::filesystem::path& dir) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        const auto& p = e.path().string();
        if (p.size() < 4 || p.compare(p.size() - 4, 4, "-shm") != 0) continue;
        std::uint32_t frames = 0;
        if (std::FILE* f = std::fopen(p.c_str(), "rb")) {
            if (std::fseek(f, 16, SEEK_SET) == 0 && std::fread(&frames, sizeof frames, 1, f) != 1) frames = 0;
            std::fclose(f);
        }
        return frames;
    }
    return 0;
}

std::uintmax_t wal_size(const std::filesystem::path& dir) {
    std::uintmax_t size = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        const auto& p = e.path().string();
        if (p.size() > 4 && p.compare(p.size() - 4, 4, "-wal") == 0) size += e.file_size();
    }
    return size;
}

// One primary-key UPDATE in its own IMMEDIATE transaction, on a command's connection like the others.
double baseline(const lib::App& app) {
    auto c = opened(app);
    auto t = Clock::now();
    must_exec(c, "BEGIN IMMEDIATE");
    must_exec(c, "UPDATE bench_baseline SET n=n+1 WHERE id=1");
    must_exec(c, "COMMIT");
    return ms_since(t);
}

Run run(int documents, std::uint64_t seed) {
    Run r;
    r.documents = documents;
    auto dir = g_dir / fmt::format("quillary-import-bench-{}-{}", getpid(), documents);
    std::filesystem::remove_all(dir);
    lib::App app = lib::App::at(dir);
    {
        auto c = opened(app);
        must_exec(c, "INSERT OR IGNORE INTO libraries(id,account_id,name,origin,sync_status) VALUES('__root__','bench-account',"
                    "'My Library','local','synced');"
                    "CREATE TABLE IF NOT EXISTS bench_baseline(id INTEGER PRIMARY KEY, n INTEGER);"
                    "INSERT OR IGNORE INTO bench_baseline VALUES(1,0);");
        for (int f = 0; f < 40; ++f)
            must_exec(c, fmt::format("INSERT INTO libraries(id,account_id,name,origin,sync_status,parent_id) VALUES("
                                     "'folder-{0}','bench-account','Reading list {0}','local','pending',{1})",
                                     f, f >= 10 ? fmt::format("'folder-{}'", f % 10) : "NULL"));
    }
    std::vector<std::string> folders;
    for (int f = 0; f < 40; ++f) folders.push_back(fmt::format("folder-{}", f));
    auto docs = imp::testing::make_docs(documents, seed, folders);
    std::vector<std::pair<std::string, std::optional<std::string>>> new_folders;
    for (int f = 0; f < 40; ++f) new_folders.emplace_back(folders[f], f >= 10 ? std::optional(folders[f % 10]) : std::nullopt);

    // Failures a real import meets: a few documents refused by the service, a few attachments
    // whose outcome was lost on the way.
    std::mt19937_64 rng(seed);
    imp::testing::FakeCloud cloud;
    cloud.script = [&](const imp::WorkLease& l) -> std::optional<imp::StepOutcome> {
        if (l.stage == "item_create" && rng() % 100 == 0) return imp::outcome::Failure{"HTTP 422: invalid metadata"};
        if (l.stage == "attachment_create" && l.fileId && rng() % 200 == 0)
            return imp::outcome::Unknown{"connection reset while creating attachment"};
        return std::nullopt;
    };

    auto start = Clock::now();
    g_current = g_profile ? &r.create_prof : nullptr;
    std::string job;
    {
        auto c = opened(app);
        job = must(imp::testing::create_job(c, kAccount, docs, new_folders), "create job");
    }
    r.create_ms = ms_since(start);
    g_current = g_profile ? &r.loop_prof : nullptr;
    if (g_profile) r.wal_after_create = r.wal_max = wal_size(dir);
    std::int64_t run_token = 1;
    for (std::size_t i = 0;; ++i) {
        if (i % 25 == 0) r.base.add(baseline(app));
        const bool counted = i % 25 == 13;
        auto count_on = [&](lib::db::Connection& c, long& into) {
            if (!counted) return;
            g_fresh_count = &into;
            sqlite3_trace_v2(c.handle(), SQLITE_TRACE_STMT, on_statement, nullptr);
        };
        auto count_off = [&](lib::db::Connection& c) {
            if (!counted) return;
            g_fresh_count = nullptr;
            sqlite3_trace_v2(c.handle(), 0, nullptr, nullptr);
        };
        std::optional<imp::WorkLease> lease;
        {
            // As a claim command costs: its connection taken and let go around the claim.
            auto t = Clock::now();
            auto c = opened(app);
            count_on(c, r.fresh_claims);
            lease = must(imp::claim(c, kAccount, job, run_token), "claim");
            count_off(c);
            std::string answer = lease ? common::json::to_text(*lease) : "null";
            closed(c);
            if (counted)
                ++r.sampled_claims;
            else
                r.claim.add(ms_since(t));
        }
        if (!lease) break;
        for (const auto& o : cloud.outcomes(*lease)) {
            auto t = Clock::now();
            auto c = opened(app);
            count_on(c, r.fresh_commits);
            auto snap = must(imp::commit(c, kAccount, job, lease->operationId, lease->leaseToken, o), "commit");
            count_off(c);
            std::string answer = common::json::to_text(snap);
            closed(c);
            if (counted)
                ++r.sampled_commits;
            else
                r.commit.add(ms_since(t));
            run_token = snap.runToken;
        }
        if (g_profile && i % 100 == 0) {
            r.wal_max = std::max(r.wal_max, wal_size(dir));
            r.frames.add(wal_frames(dir));
        }
    }
    {
        auto c = opened(app);
        auto snap = must(imp::snapshot(c, kAccount, job), "snapshot");
        r.state = snap.state;
        r.completed = snap.completed;
    }
    r.total_ms = ms_since(start);
    g_current = nullptr;
    r.fresh_us = freshness_check_us(app);
    if (g_profile) {
        auto c = opened(app);
        print_scans(c);
    }
    if (!g_keep) std::filesystem::remove_all(dir);
    return r;
}

void report(Run& r) {
    double b95 = r.base.pct(0.95), b50 = r.base.pct(0.5);
    std::printf("%6d docs: %zu claims, %zu commits, job %s (%lld completed)\n", r.documents, r.claim.v.size(),
                r.commit.v.size(), r.state.c_str(), static_cast<long long>(r.completed));
    std::printf("        baseline B        p50 %7.3f ms  p95 %7.3f ms\n", b50, b95);
    std::printf("        claim             p50 %7.3f ms  p95 %7.3f ms   (p95 = %.1f B)\n", r.claim.pct(0.5),
                r.claim.pct(0.95), r.claim.pct(0.95) / b95);
    std::printf("        commit + answer   p50 %7.3f ms  p95 %7.3f ms   (p95 = %.1f B)\n", r.commit.pct(0.5),
                r.commit.pct(0.95), r.commit.pct(0.95) / b95);
    std::printf("        whole import      %.0f ms (%.1f B per document): job creation %.0f ms, the loop "
                "%.0f ms\n",
                r.total_ms, r.total_ms / b50 / r.documents, r.create_ms, r.total_ms - r.create_ms);
    const double per_claim = r.sampled_claims ? static_cast<double>(r.fresh_claims) / r.sampled_claims : 0;
    const double per_commit = r.sampled_commits ? static_cast<double>(r.fresh_commits) / r.sampled_commits : 0;
    std::printf("        freshness check   %.2f us each; %.1f per claim = %.1f us (%.1f%% of claim p50), %.1f per "
                "commit = %.1f us (%.1f%% of commit p50)\n",
                r.fresh_us, per_claim, per_claim * r.fresh_us, 100.0 * per_claim * r.fresh_us / 1000.0 / r.claim.pct(0.5),
                per_commit, per_commit * r.fresh_us,
                100.0 * per_commit * r.fresh_us / 1000.0 / r.commit.pct(0.5));
}

// Per statement, per document at each size: calls, VM steps per call and milliseconds. Listed by
// the time a statement costs beyond linear growth, then those whose steps per call grow.
void compare(const char* phase, const Profile& a, const Profile& b, int small, int large) {
    double f = static_cast<double>(large) / small;
    double total_a = 0, total_b = 0;
    for (const auto& [k, v] : a) total_a += v.ms;
    for (const auto& [k, v] : b) total_b += v.ms;
    std::printf("\n%s, in SQL: %.0f ms at %d, %.0f ms at %d (%.2fx)\n", phase, total_a, small, total_b, large,
                total_b / total_a);
    std::printf("(per document at %d, then at %d)\n", small, large);
    struct Row {
        double excess_ms, excess_steps;
        std::string text;
    };
    std::vector<Row> rows;
    for (const auto& [k, vb] : b) {
        Cost va;
        if (auto it = a.find(k); it != a.end()) va = it->second;
        double spa = va.calls ? static_cast<double>(va.steps) / va.calls : 0;
        double spb = vb.calls ? static_cast<double>(vb.steps) / vb.calls : 0;
        rows.push_back({vb.ms - f * va.ms, static_cast<double>(vb.steps) - f * static_cast<double>(va.steps),
                        fmt::format("{:8.3f} {:8.3f} {:9.1f} {:9.1f} {:8.4f} {:8.4f}  {}",
                                    static_cast<double>(va.calls) / small, static_cast<double>(vb.calls) / large, spa,
                                    spb, va.ms / small, vb.ms / large, k.substr(0, 110))});
    }
    // SQLite times statements to the millisecond, so the steps are the sharper measure.
    for (bool by_steps : {false, true}) {
        std::printf("%s\n%10s %8s %8s %9s %9s %8s %8s  statement\n",
                    by_steps ? "by VM steps beyond linear growth:" : "by milliseconds beyond linear growth:",
                    by_steps ? "excess st" : "excess ms", "calls/d", "calls/d", "steps/c", "steps/c", "ms/doc",
                    "ms/doc");
        std::sort(rows.begin(), rows.end(), [&](const Row& x, const Row& y) {
            return by_steps ? x.excess_steps > y.excess_steps : x.excess_ms > y.excess_ms;
        });
        for (std::size_t i = 0; i < std::min<std::size_t>(15, rows.size()); ++i)
            std::printf("%10.0f %s\n", by_steps ? rows[i].excess_steps : rows[i].excess_ms, rows[i].text.c_str());
    }
}

lib::db::Connection opened(const lib::App& app) {
    auto t = Clock::now();
    auto c = must(lib::account_db::open_account_db(app, kAccount), "open");
    g_open.add(ms_since(t));
    if (g_profile) sqlite3_trace_v2(c.handle(), SQLITE_TRACE_PROFILE, on_profile, nullptr);
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    bench::answer_help(argc, argv,
                       "usage: import_bench [--smoke] [--dir PATH] [--sizes A,B] [--profile] [--keep]\n"
                       "  Whole imports of 1,000 and 10,000 documents (claim, a scripted cloud, commit, each on a\n"
                       "  freshly opened account connection) against one primary-key UPDATE in its own IMMEDIATE\n"
                       "  transaction on the same file.\n"
                       "  --smoke       a 30- and a 60-document job (CI)\n"
                       "  --dir PATH    where the account folders go (/dev/shm shows the engine's own cost)\n"
                       "  --sizes A,B   the two job sizes\n"
                       "  --profile     time per statement, and the plans that read a whole table\n"
                       "  --keep        keep the account folders");
    bool smoke = false;
    for (int i = 1; i < argc; ++i) {
        smoke = smoke || std::string_view(argv[i]) == "--smoke";
        g_profile = g_profile || std::string_view(argv[i]) == "--profile";
        g_keep = g_keep || std::string_view(argv[i]) == "--keep";
        if (std::string_view(argv[i]) == "--dir" && i + 1 < argc) g_dir = argv[++i];
    }
    if (!g_keep) g_dir = bench::scratch_dir("quillary-import-bench", g_dir);
    imp::install();
    int small = smoke ? 30 : 1000, large = smoke ? 60 : 10000;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string_view(argv[i]) == "--sizes") std::sscanf(argv[i + 1], "%d,%d", &small, &large);
    Run a = run(small, 1);
    report(a);
    Run b = run(large, 2);
    report(b);
    double claim_ratio = b.claim.pct(0.95) / a.claim.pct(0.95);
    double loop_ratio = b.total_ms / a.total_ms;
    std::printf("targets: claim p50 at %d = %.3f ms (<= 1 ms); claim p95 at %d = %.3f ms (< 5 ms); p95(%d)/p95(%d) = "
                "%.2f (<= 2); commit p95 at %d = %.3f ms (< 10 ms); T(%d)/T(%d) = %.2f (<= %.0f for %gx the documents)\n",
                large, b.claim.pct(0.5), large, b.claim.pct(0.95), large, small, claim_ratio, large, b.commit.pct(0.95),
                large, small, loop_ratio, 1.2 * large / small, static_cast<double>(large) / small);
    std::printf("opening a connection: p50 %.3f ms  p95 %.3f ms; closing it: p50 %.3f ms  p95 %.3f ms\n",
                g_open.pct(0.5), g_open.pct(0.95), g_close.pct(0.5), g_close.pct(0.95));
    bench::Targets targets;
    targets.at_most(fmt::format("claim p50 at {}", large), b.claim.pct(0.5), 1, " ms");
    targets.at_most(fmt::format("claim p95 at {}", large), b.claim.pct(0.95), 5, " ms");
    targets.at_most(fmt::format("claim p95({})/p95({})", large, small), claim_ratio, 2);
    targets.at_most(fmt::format("commit p95 at {}", large), b.commit.pct(0.95), 10, " ms");
    targets.at_most(fmt::format("loop T({})/T({})", large, small), loop_ratio, 1.2 * large / small);
    if (g_profile) {
        std::printf("WAL: %.1f MB after job creation at %d, %.1f MB at most during its loop; %.1f MB and %.1f MB at %d\n",
                    a.wal_after_create / 1e6, small, a.wal_max / 1e6, b.wal_after_create / 1e6, b.wal_max / 1e6, large);
        std::printf("WAL frames during the loop: p50 %.0f, max %.0f at %d; p50 %.0f, max %.0f at %d\n", a.frames.pct(0.5),
                    a.frames.pct(1), small, b.frames.pct(0.5), b.frames.pct(1), large);
        compare("the loop", a.loop_prof, b.loop_prof, small, large);
        compare("job creation", a.create_prof, b.create_prof, small, large);
    }
    targets.print();
    return 0;
}
