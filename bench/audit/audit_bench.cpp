// The audit log's cost per audited tool call, as a ratio to a baseline measured in the same run.
//
//   audit_bench            full run
//   audit_bench --smoke    few repetitions (CI)
//
// An audited click writes two records under the store's lock: "operation_started" before the
// call goes out and "operation_finished" after it. Each is an open, one write, a data sync and
// a close. The baseline does exactly that file work with lines of the same size and nothing
// else, so the ratio shows what the store adds on top of the disk (summaries, checks, index).

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/support.hpp"
#include "bench/support.hpp"
#include "bench/timing.hpp"
#include "tolva/daemon/audit/store.hpp"

namespace {

using nlohmann::json;
namespace audit = tolva::daemon::audit;

void append_synced(const std::filesystem::path& p, const std::string& line) {
    int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) || ::fdatasync(fd) != 0) {
        std::perror("audit_bench: baseline append");
        std::exit(1);
    }
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    bench::answer_help(argc, argv,
                       "usage: audit_bench [--smoke]\n"
                       "  An audited tool call (its two synced records) against a bare append and sync of the\n"
                       "  same two lines; the ratio has no target.\n"
                       "  --smoke  few repetitions (CI)");
    bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
    int rounds = smoke ? 3 : 9;
    int calls = smoke ? 5 : 100;
    std::filesystem::path root = bench::scratch_dir("audit-bench");

    audit::AuditStore store(root / "audit");
    if (!store.configure("bench-browser", true)) {
        std::fprintf(stderr, "audit_bench: configure failed\n");
        return 1;
    }
    store.session_started({"abcd", "bench-browser", audit::wall_clock_ms()});
    // What an agent's click carries: the session, an element reference, a selector and a
    // typed text that must never reach the file.
    json params{{"session_id", "abcd"}, {"ref", "e42"}, {"selector", "form#checkout > button.primary[type=submit]"},
                {"text", "4111 1111 1111 1111"}, {"timeout_ms", 15000}};
    json result{{"ok", true}, {"tab_id", 1873}, {"ref_count", 214}, {"dialogs", json::array()}};

    auto started = audit::AuditEvent{audit::wall_clock_ms(), "operation_started", "00000000-0000-4000-8000-000000000000",
                                     audit::parameter_summary(tolva::protocol::Method::ToolClick, params)}
                       .serialize() + "\n";
    auto finished = audit::AuditEvent{audit::wall_clock_ms(), "operation_finished", "00000000-0000-4000-8000-000000000000",
                                      audit::outcome_summary(result)}
                        .serialize() + "\n";
    auto baseline_file = root / "baseline.jsonl";
    { std::FILE* f = std::fopen(baseline_file.c_str(), "w"); std::fputs("{}\n", f); std::fclose(f); }

    std::vector<double> base, audited;
    for (int r = 0; r < rounds; ++r) {
        base.push_back(bench::time_ms([&] {
            for (int i = 0; i < calls; ++i) {
                append_synced(baseline_file, started);
                append_synced(baseline_file, finished);
            }
        }) / calls);
        audited.push_back(bench::time_ms([&] {
            for (int i = 0; i < calls; ++i) {
                auto t = store.begin(std::string("abcd"), tolva::protocol::Method::ToolClick, params);
                if (!t || !*t) {
                    std::fprintf(stderr, "audit_bench: begin failed\n");
                    std::exit(1);
                }
                store.finish(**t, result);
            }
        }) / calls);
    }
    double b = bench::median_ms(base), a = bench::median_ms(audited);
    std::printf("audited tool call (two synced records): %.3f ms; bare append+sync of the same two lines: %.3f ms; ratio %.2fx\n",
                a, b, a / b);
    return 0;
}
