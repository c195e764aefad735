// The agent's download bookkeeping and file reads, each against a baseline in the same run:
// - the check for an earlier registration of a download call over a scope of 20,000 index
//   records, against a plain readdir that opens and reads every record (target: at most 1.3x);
// - one 256 KiB chunk of a registered PDF through the files command's read action, against a
//   bare pread of the same bytes plus base64 (target: at least 0.5x its speed).
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "../support.hpp"
#include "../timing.hpp"
#include "common/base64/base64.hpp"
#include "common/random/random.hpp"
#include "desktop/automation/agent.hpp"
#include "desktop/automation/files.hpp"
#include "desktop/automation/outputs.hpp"
#include "desktop/automation/state.hpp"

namespace {

namespace am = desktop::automation;
namespace outputs = am::agent::outputs;
namespace files = am::agent::files;
using nlohmann::json;

// Every runner, the files request and the scope key below use this one origin, so records written
// under it are looked up under it as well.
constexpr const char* kOrigin = "https://api.example.test";

std::string uuid() {
    auto u = common::random::uuid_v4();
    return u;
}

// Index records as the export code writes them, for calls of one task.
void fill_scope(const std::filesystem::path& home, int records) {
    // The account and origin here must match those main passes to `scope_key` and to its own
    // runner, or the timed code would look at a different scope from the one filled.
    am::agent::Runner runner("task-1", "acct-1", kOrigin);
    runner.status.run_id = "run-1";
    am::Session session;
    session.request_id = "q";
    session.browser_id = "b";
    session.name = "Research";
    session.id = "s-1";
    for (int i = 0; i < records; ++i) {
        // Each record gets its own output name and, below, its own call id, so no two records
        // describe the same download.
        std::vector<std::string> argv = {"download", "--session", "s-1", "--out", "paper-" + std::to_string(i) + ".pdf"};
        auto checked = am::agent::check_argv(argv, [](auto, auto) { return true; }, "", "/x");
        auto e = outputs::Export::prepare(home, runner, session, *checked, std::chrono::system_clock::now());
        // Stopping on the first failure keeps the scope at exactly `records` entries, the count
        // the printed result claims.
        if (!e) std::abort();
        am::agent::Call call{uuid(), "run-1", argv, "2999-01-01T00:00:00Z"};
        if (!outputs::record(*e, runner, call, session, "prepared")) std::abort();
    }
}

// The baseline: opens each entry relative to the directory's descriptor, reads it until `read`
// returns 0 or an error, and returns the total bytes. It parses nothing, so it measures only the
// file system work.
std::size_t plain_scan(const std::filesystem::path& dir) {
    std::size_t bytes = 0;
    DIR* d = ::opendir(dir.c_str());
    char buf[65537];
    while (dirent* e = ::readdir(d)) {
        // Skips "." and "..", along with any other name that starts with a dot.
        if (e->d_name[0] == '.') continue;
        int fd = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_CLOEXEC);
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) bytes += static_cast<std::size_t>(n);
        ::close(fd);
    }
    ::closedir(d);
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    bench::answer_help(argc, argv,
                       "usage: agent_files_bench [--smoke]\n"
                       "  The check for an earlier download registration over 20,000 index records against a\n"
                       "  readdir+read of the same files, and a 256 KiB files-command read against pread+base64.\n"
                       "  --smoke  200 records and a few rounds (CI)");
    // The flag counts only as the first argument; anywhere else the full run takes place.
    bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
    const int records = smoke ? 200 : 20000;
    const int rounds = smoke ? 2 : 9;
    // `canonical` needs an existing path and resolves symlinks, so all paths built from `root` are
    // absolute and link-free.
    std::filesystem::path root = std::filesystem::canonical(bench::scratch_dir("agent-files-bench"));
    auto home = root / "ferrule";
    std::filesystem::create_directories(home);

    // 1. Earlier registrations of a download call.
    fill_scope(home, records);
    auto scope_dir = home / "output-index" / files::scope_key(kOrigin, "acct-1");
    am::agent::Runner runner("task-1", "acct-1", kOrigin);
    // The id is fresh and "new.pdf" is none of the "paper-N.pdf" names, so the lookup has no
    // earlier registration to find.
    am::agent::Call call{uuid(), "run-1", {"download", "--session", "s-1", "--out", "new.pdf"}, "2999-01-01T00:00:00Z"};
    std::vector<double> plain, prior;
    plain_scan(scope_dir);  // warm the cache for both
    // The two measurements alternate within each round, so a drift in the machine's load touches
    // both.
    for (int i = 0; i < rounds; ++i) {
        plain.push_back(bench::time_ms([&] { plain_scan(scope_dir); }));
        prior.push_back(bench::time_ms([&] {
            // A failed lookup or an unexpected match aborts, so neither can enter the timings as a
            // quick success.
            auto r = outputs::prior_download(home, runner, call);
            if (!r || r->kind != outputs::PriorDownload::Kind::Nothing) std::abort();
        }));
    }
    // With p = 40 ms and q = 50 ms the ratio q / p is 1.25, inside the 1.3 limit; lower is better
    // here.
    double p = bench::median_ms(plain), q = bench::median_ms(prior);
    std::printf("prior_download over %d records: %.2f ms; readdir+read baseline %.2f ms; ratio %.2fx (target <= 1.3x)\n", records, q, p,
                q / p);
    bench::Targets targets;
    targets.at_most("prior_download / readdir+read", q / p, 1.3);

    // 2. One 256 KiB chunk of a registered 600,000-byte PDF.
    am::agent::Runner owner("task-2", "acct-2", kOrigin);
    // The run id has to agree with the one in the call and in the read request below.
    owner.status.run_id = "run-2";
    am::Session session;
    session.request_id = "q";
    session.browser_id = "b";
    session.name = "Research";
    session.id = "s-2";
    std::vector<std::string> args = {"download", "--session", "s-2", "--out", "paper.pdf"};
    auto checked = am::agent::check_argv(args, [](auto, auto) { return true; }, "", "/x");
    auto e = outputs::Export::prepare(home, owner, session, *checked, std::chrono::system_clock::now());
    std::string call_id = uuid();
    am::agent::Call pdf_call{call_id, "run-2", args, "2999-01-01T00:00:00Z"};
    outputs::record(*e, owner, pdf_call, session, "prepared");
    // Bytes are added one at a time, so the size ends at exactly 600,000. Each letter follows from
    // its position: the first after the 9-byte header is 'j', since 9 % 26 = 9.
    std::string pdf = "%PDF-1.7\n";
    while (pdf.size() < 600000) pdf += static_cast<char>('a' + pdf.size() % 26);
    // The temporary stream closes at the end of this statement, so the whole file is written out
    // before the call is recorded as succeeded.
    std::ofstream(e->path, std::ios::binary) << pdf;
    outputs::record(*e, owner, pdf_call, session, "succeeded");

    files::FilesRequest req;
    req.action = "read";
    req.account_id = "acct-2";
    req.api_origin = kOrigin;
    req.task_id = "task-2";
    req.run_id = "run-2";
    req.call_id = call_id;
    req.file_id = call_id + ":0";
    req.offset = 0;
    // This untimed read at offset 0 shows that the request works and supplies the file version and
    // record id that the timed requests carry.
    auto first = files::execute(home, req);
    if (!first) {
        std::fprintf(stderr, "read failed: %s\n", first.error().message.c_str());
        return 1;
    }
    // The second chunk ends at byte 524,288, short of the file's 600,000, so it is a full 256 KiB.
    req.offset = 262144;
    req.file_version = (*first)["fileVersion"].get<std::string>();
    req.record_id = (*first)["recordId"].get<std::string>();
    // Opened once, outside the timing, so the baseline pays for no open.
    int fd = ::open(e->path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string buf(262144, '\0');
    const int chunks = smoke ? 5 : 400;
    std::vector<double> bare, command;
    for (int i = 0; i < rounds; ++i) {
        bare.push_back(bench::time_ms([&] {
            for (int k = 0; k < chunks; ++k) {
                // `pread` takes its own offset and leaves the file position alone, so each pass
                // reads the same bytes; a short read aborts.
                if (::pread(fd, buf.data(), buf.size(), 262144) != 262144) std::abort();
                if (common::base64::encode(buf).empty()) std::abort();
            }
        }));
        command.push_back(bench::time_ms([&] {
            for (int k = 0; k < chunks; ++k)
                if (!files::execute(home, req)) std::abort();
        }));
    }
    ::close(fd);
    // Each sample covers `chunks` reads, hence the division when printing. Speed is baseline time
    // over command time, so higher is better: 100 ms against 160 ms gives 0.625x.
    double b = bench::median_ms(bare), c = bench::median_ms(command);
    std::printf("files read of 256 KiB: %.3f ms per chunk; pread+base64 baseline %.3f ms; speed %.2fx of baseline (target >= 0.5x)\n",
                c / chunks, b / chunks, b / c);
    targets.at_least("files read speed / pread+base64", b / c, 0.5);
    targets.print();
    return 0;
}
