// Times a whole Zotero import through the command harness, as the front end drives it: the
// preview of a Zotero-shaped library (see zotero_library.hpp), job creation for every document,
// then claim, prepare (the real copy of each PDF into the managed folder) and commit until the
// job settles, with a scripted cloud answering each step. Each command is one JSON line to the
// harness process and its answer, so every figure includes the dispatcher, the pools and the
// command's own connection. Beside them, a baseline B measured in the same run: the harness's
// answer to `get_zotero_import_job` of the settled job.
//
//   import_harness_bench            1,000 and 10,000 documents (build with the release preset)
//   import_harness_bench --smoke    30 and 60 documents; no figure is checked
//   --dir PATH                      where the Zotero library and the data folder go (default: a
//                                   new folder under the system's temporary folder, on disk)
//   --sizes A,B                     the two library sizes
//   --create-only                   stop after job creation
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "bench/support.hpp"
#include "bench/timing.hpp"

#include "bench/import/zotero_library.hpp"
#include "desktop/app/commands/tests/harness_process.hpp"
#include "desktop/library/import/testing/job_graph.hpp"

namespace fs = std::filesystem;
namespace imp = desktop::library::import;
using desktop::app::commands::testing::Answer;
using desktop::app::commands::testing::HarnessProcess;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kAccount = "bench-account";
bool g_create_only = false;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "import_harness_bench: %s\n", what.c_str());
    std::exit(1);
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

using Stats = bench::Samples;

struct Run {
    int documents = 0;
    Stats claim, prepare, commit, base;
    double preview_ms = 0, create_ms = 0, loop_ms = 0;
    std::string state;
    std::int64_t completed = 0, total = 0;
};

// A call that may take long (the preview and job creation of a large library).
Answer slow_call(HarnessProcess& h, const std::string& cmd, const json& args) {
    Answer a = h.wait(h.post(cmd, args), std::chrono::minutes(30));
    if (!a.ok) die(cmd + ": " + a.raw);
    return a;
}

Answer timed(HarnessProcess& h, Stats& into, const std::string& cmd, const json& args) {
    auto t = Clock::now();
    Answer a = h.call(cmd, args);
    into.add(ms_since(t));
    if (!a.ok) die(cmd + ": " + a.raw + "\n" + h.error_text());
    // The harness's standard error is a pipe: read it, so its log never fills it.
    if (into.v.size() % 64 == 0) (void)h.error_text();
    return a;
}

Run run(const fs::path& root, int documents) {
    Run r;
    r.documents = documents;
    const fs::path dir = root / fmt::format("import-{}", documents);
    fs::remove_all(dir);
    fs::create_directories(dir / "zotero");
    fs::create_directories(dir / "data");
    const fs::path library = bench_zotero::build(dir / "zotero", documents);
    HarnessProcess h(dir / "data");

    auto t = Clock::now();
    Answer preview = slow_call(h, "preview_zotero_import", {{"accountId", kAccount}, {"zoteroDbPath", library.string()}});
    r.preview_ms = ms_since(t);

    t = Clock::now();
    Answer created = slow_call(h, "create_zotero_import_job", {{"accountId", kAccount},
                                                        {"previewId", preview.value["previewId"]},
                                                        {"targetLibraryId", "__root__"},
                                                        {"selectedOccurrences", preview.value["occurrences"]},
                                                        {"requestId", "bench-request"}});
    r.create_ms = ms_since(t);
    const std::string job = created.value["jobId"];

    imp::testing::FakeCloud cloud;
    json snap = created.value;
    t = Clock::now();
    while (!g_create_only) {
        Answer lease = timed(h, r.claim, "claim_zotero_import_work",
                             {{"accountId", kAccount}, {"jobId", job}, {"runToken", snap["runToken"]}});
        if (lease.value.is_null()) break;
        const json ids{{"accountId", kAccount}, {"jobId", job}, {"operationId", lease.value["operationId"]},
                       {"leaseToken", lease.value["leaseToken"]}};
        if (lease.value["stage"] == "local_prepare") {
            timed(h, r.prepare, "prepare_zotero_import_work", ids);
            continue;
        }
        imp::WorkLease l;
        l.stage = lease.value["stage"];
        if (lease.value["fileId"].is_string()) l.fileId = lease.value["fileId"].get<std::string>();
        for (const auto& o : cloud.outcomes(l)) {
            json args = ids;
            args["outcome"] = json::parse(imp::canonical_text(o));
            snap = timed(h, r.commit, "commit_zotero_import_step", args).value;
        }
    }
    r.loop_ms = ms_since(t);
    for (int i = 0; i < 20; ++i) {
        Answer final = timed(h, r.base, "get_zotero_import_job", {{"accountId", kAccount}, {"jobId", job}});
        r.state = final.value["state"];
        r.completed = final.value["completed"];
        r.total = final.value["total"];
    }
    fs::remove_all(dir);
    return r;
}

void report(Run& r) {
    std::printf("%6d docs: job %s (%lld of %lld completed); %zu claims, %zu prepares, %zu commits\n", r.documents,
                r.state.c_str(), static_cast<long long>(r.completed), static_cast<long long>(r.total), r.claim.v.size(),
                r.prepare.v.size(), r.commit.v.size());
    std::printf("        baseline B        p50 %7.3f ms\n", r.base.pct(0.5));
    for (auto [name, s] : {std::pair<const char*, Stats*>{"claim", &r.claim}, {"prepare", &r.prepare}, {"commit", &r.commit}})
        std::printf("        %-17s p50 %7.3f ms  p95 %7.3f ms   (p50 = %.1f B)\n", name, s->pct(0.5), s->pct(0.95),
                    s->pct(0.5) / r.base.pct(0.5));
    std::printf("        preview %.0f ms, job creation %.0f ms, the loop %.0f ms\n", r.preview_ms, r.create_ms, r.loop_ms);
}

}  // namespace

int main(int argc, char** argv) {
    bench::answer_help(argc, argv,
                       "usage: import_harness_bench [--smoke] [--dir PATH] [--sizes A,B] [--create-only]\n"
                       "  A whole Zotero import through the command harness, as the front end drives it: preview,\n"
                       "  job creation, then claim, prepare and commit with a scripted cloud until the job\n"
                       "  settles, each command beside the harness's answer to a trivial one.\n"
                       "  --smoke        30 and 60 documents (CI)\n"
                       "  --dir PATH     where the Zotero library and the data folder go (default: a temporary\n"
                       "                 folder on disk)\n"
                       "  --sizes A,B    the two library sizes (default 1,000 and 10,000)\n"
                       "  --create-only  stop after job creation");
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    bool smoke = false;
    fs::path root;
    int small = 0, large = 0;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--smoke") smoke = true;
        else if (a == "--create-only") g_create_only = true;
        else if (a == "--dir" && i + 1 < argc) root = argv[++i];
        else if (a == "--sizes" && i + 1 < argc) std::sscanf(argv[++i], "%d,%d", &small, &large);
        else die("unknown argument " + std::string(a));
    }
    if (small <= 0 || large <= 0) {
        small = smoke ? 30 : 1000;
        large = smoke ? 60 : 10000;
    }
    root = bench::scratch_dir("quillary-import-harness", root);
    Run a = run(root, small);
    report(a);
    Run b = run(root, large);
    report(b);
    const double ratio = static_cast<double>(large) / small;
    std::printf("targets: prepare p50(%d)/p50(%d) = %.2f (<= 1.5); loop T(%d)/T(%d) = %.2f (<= %.0f); job creation "
                "T(%d)/T(%d) = %.2f (<= %.0f) for %gx the documents\n",
                large, small, b.prepare.pct(0.5) / a.prepare.pct(0.5), large, small, b.loop_ms / a.loop_ms,
                1.2 * ratio, large, small, b.create_ms / a.create_ms, 1.2 * ratio, ratio);
    bench::Targets targets;
    if (!g_create_only) {
        targets.at_most(fmt::format("prepare p50({})/p50({})", large, small), b.prepare.pct(0.5) / a.prepare.pct(0.5), 1.5);
        targets.at_most(fmt::format("loop T({})/T({})", large, small), b.loop_ms / a.loop_ms, 1.2 * ratio);
    }
    targets.at_most(fmt::format("job creation T({})/T({})", large, small), b.create_ms / a.create_ms, 1.2 * ratio);
    targets.print();
    return 0;
}
