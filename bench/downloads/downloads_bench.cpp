// Downloads and updates, each beside a baseline measured in the same run:
//   1. a cached 1 MiB read_range of a range-backed capture against a 1 MiB memcpy (target: at
//      most 3x);
//   2. download_url_to_file of a large file over loopback against a bare libcurl transfer of
//      the same URL into a file (target: at least 0.7x the speed), with the growth of the
//      resident set (target: under 16 MiB);
//   3. verifying and extracting a signed update against libsodium hashing plus `tar xzf`
//      (target: at most 1.3x).
// --smoke runs small sizes once; --mib N sets the size of 2 and 3 (default 200).
#include <curl/curl.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/support.hpp"
#include "bench/timing.hpp"
#include "common/archive/archive.hpp"
#include "common/http/testing/net_fixture.hpp"
#include "common/minisign/minisign.hpp"
#include "desktop/downloads/pdf_range.hpp"
#include "desktop/downloads/remote_file.hpp"

namespace fs = std::filesystem;

namespace {

// Resident memory of this process in KiB as the kernel reports it, or 0 if the line is not found.
long rss_kib() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
        // The 6 skips "VmRSS:"; strtol then passes over the blanks and stops at the unit, so
        // "VmRSS:   5120 kB" gives 5120.
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

// Write callback for libcurl, which ends the transfer with an error if the result differs from the
// number of bytes it handed over. fwrite counts items, hence the multiplication by the item size.
size_t to_file(char* data, size_t size, size_t n, void* user) {
    return std::fwrite(data, size, n, static_cast<FILE*>(user)) * size;
}

// The baseline for part 2: a new handle, and so a new connection, for each call, with the body
// written through stdio and synced to disk before returning.
void bare_curl(const std::string& url, const fs::path& out) {
    FILE* f = std::fopen(out.c_str(), "wb");
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, to_file);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, f);
    curl_easy_perform(c);
    curl_easy_cleanup(c);
    // The flush has to come before the fsync, which sees only what the kernel already holds; a
    // tail left in the stdio buffer would be missed. Both are part of the baseline's time.
    std::fflush(f);
    ::fsync(fileno(f));
    std::fclose(f);
}

// Runs the command through the shell, so `cd` and `&&` work in it. The result is a wait status,
// which is 0 only if the whole command succeeded.
int run(const std::string& command) { return std::system(command.c_str()); }

}  // namespace

int main(int argc, char** argv) {
    bench::answer_help(argc, argv,
                       "usage: downloads_bench [--smoke] [--mib N]\n"
                       "  A cached 1 MiB read_range against a memcpy, a large loopback download against bare\n"
                       "  libcurl (with the resident-set growth), and verifying and extracting a signed update\n"
                       "  against libsodium hashing plus `tar xzf`.\n"
                       "  --smoke  4 MiB, one round (CI)\n"
                       "  --mib N  size of the download and the update (default 200)");
    bool smoke = false;
    std::size_t mib = 200;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Options apply in the order given: `--smoke --mib 50` runs one round with 50 MiB, while
        // `--mib 50 --smoke` goes back to 4.
        if (a == "--smoke") smoke = true, mib = 4;
        else if (a == "--mib" && i + 1 < argc) mib = std::strtoul(argv[++i], nullptr, 10);
    }
    int rounds = smoke ? 1 : 5;
    fs::path work = bench::scratch_dir("downloads-bench");
    bench::Targets targets;
    common::http::testing::NetFixture fixture(QUILLARY_NET_FIXTURE, work, {"publisher-b.test", "files.test"});
    fixture.install_overrides();
    desktop::downloads::set_publisher_hosts({"publisher-a.test", "signin.publisher-a.test", "publisher-b.test"});

    // 1. Cached range reads.
    {
        std::string doc = "%PDF-1.7\n";
        // The length includes the header, so the document is exactly 4 MiB.
        doc.resize(4 << 20, 'x');
        {
            // The inner scope closes the stream, so the file is complete on disk before the
            // fixture is told to serve it.
            std::ofstream f(work / "doc.pdf", std::ios::binary);
            f << doc;
        }
        fixture.set({{"/pdf/2301.12345", {{"body_file", (work / "doc.pdf").string()}, {"range", true}, {"etag", "\"v1\""}}}});
        auto source = desktop::downloads::RangeSource::open("https://publisher-b.test/pdf/2301.12345");
        if (!source) {
            std::fprintf(stderr, "range source: %s\n", source.error().c_str());
            return 1;
        }
        // Covers bytes 100000 to 1148576, well inside the 4 MiB document. The start is not on a 4
        // KiB boundary.
        const std::uint64_t begin = 100000, end = begin + (1 << 20);
        // As the reader command calls it; a cached read answers on the calling thread.
        auto read = [&] {
            std::string out;
            (*source)->read_range(begin, end, [](std::function<void()> work, auto) { work(); },
                                  [&](std::expected<std::string, std::string> bytes) {
                                      if (bytes) out = std::move(*bytes);
                                  });
            return out;
        };
        (void)read();  // fills the cache
        int n = smoke ? 10 : 2000;
        std::vector<double> ours, base;
        std::vector<char> dst(1 << 20);
        // Volatile, so the compiler has to keep the reads below and cannot drop the copies as
        // unused.
        volatile char sink = 0;
        for (int r = 0; r < rounds; ++r) {
            ours.push_back(bench::time_ms([&] {
                // Reads one byte of each result, at an index that stays below 1000.
                for (int i = 0; i < n; ++i) sink = sink + read()[i % 1000];
            }));
            base.push_back(bench::time_ms([&] {
                for (int i = 0; i < n; ++i) {
                    // Allocated anew each time, since read() also hands back a new string. Its
                    // zero fill is part of the baseline's time.
                    std::string copy(1 << 20, '\0');
                    std::memcpy(copy.data(), doc.data() + begin, 1 << 20);
                    sink = sink + copy[i % 1000];
                }
            }));
        }
        // The median round divided by its number of reads: 2000 reads in 240 ms make 0.12 ms each.
        double o = bench::median_ms(ours) / n, b = bench::median_ms(base) / n;
        fmt::print("cached 1 MiB read_range: {:.3f} ms; 1 MiB copy: {:.3f} ms; ratio {:.2f} (target <= 3)\n", o, b, o / b);
        targets.at_most("cached read_range / memcpy", o / b, 3);
    }

    // 2. A large download over loopback.
    {
        std::size_t size = mib << 20;
        fixture.set({{"/big", {{"body_size", size}, {"seed", 7}}}});
        std::string url = fixture.base() + "/big";
        bare_curl(url, work / "warm.bin");  // the server builds its body once
        std::vector<double> ours, base;
        long rss_growth = 0;
        for (int r = 0; r < rounds; ++r) {
            // The two sides take turns within each round, so a slow spell of the machine tends to
            // hit both.
            base.push_back(bench::time_ms([&] { bare_curl(url, work / "bare.bin"); }));
            // Removed outside the timed part, so each round creates its file afresh and the disk
            // does not hold both copies.
            fs::remove(work / "bare.bin");
            long before = rss_kib();
            ours.push_back(bench::time_ms([&] {
                auto got = desktop::downloads::download_url_to_file(url, work / "ours.bin", std::nullopt);
                if (!got) std::fprintf(stderr, "download: %s\n", got.error().c_str());
            }));
            // Compares memory just before the download with memory after it has returned, so a
            // peak in between that was given back does not show. The largest round counts, and
            // since the value starts at 0, a shrinking process counts as no growth.
            rss_growth = std::max(rss_growth, rss_kib() - before);
            fs::remove(work / "ours.bin");
        }
        double o = bench::median_ms(ours), b = bench::median_ms(base);
        fmt::print("download of {} MiB: {:.0f} ms; bare libcurl: {:.0f} ms; speed ratio {:.2f} (target >= 0.7); "
                   "RSS growth {} KiB (target < 16384)\n",
                   mib, o, b, b / o, rss_growth);
        // Speed is the inverse of time, so the baseline goes on top: 700 ms for libcurl against
        // 1000 ms here gives 0.70, just on the target.
        targets.at_least("download speed / bare libcurl", b / o, 0.7);
        targets.at_most("download RSS growth", static_cast<double>(rss_growth), 16384, " KiB");
    }

    // 3. Verify and extract a signed update.
    {
        fs::create_directories(work / "tree");
        {
            // Closed at the end of this scope, before tar reads it.
            std::ofstream f(work / "tree" / "payload.bin", std::ios::binary);
            std::string block;
            // The multiplication wraps at 32 bits and, as the factor is odd, gives every line a
            // different prefix: 00000000, then 9e3779b1. Without it the payload would be one line
            // repeated and compress to almost nothing.
            for (int i = 0; i < 4096; ++i) block += fmt::format("{:08x} quillary release payload line\n", i * 2654435761u);
            // Writes whole blocks of 4096 x 39 = 159744 bytes, so the file can pass the wanted
            // size by less than one block: 4 MiB becomes 27 blocks, 4313088 bytes.
            for (std::size_t written = 0; written < (mib << 20); written += block.size()) f << block;
        }
        std::string d = work.string();
        // Packs the tree, makes a key pair and signs the archive, none of it timed. -W leaves the
        // secret key without a password, so nothing waits for input, and the `&&` chain makes one
        // failing step fail the whole command.
        if (run("cd " + d + " && tar czf update.tar.gz -C tree . && minisign -G -W -p k.pub -s k.key >/dev/null 2>&1 && "
                "minisign -S -s k.key -m update.tar.gz -x update.minisig >/dev/null 2>&1") != 0) {
            std::fprintf(stderr, "cannot make the update\n");
            return 1;
        }
        std::ifstream pub(work / "k.pub"), sig(work / "update.minisig");
        auto key = common::minisign::parse_public_key(std::string(std::istreambuf_iterator<char>(pub), {}));
        auto signature = common::minisign::parse_signature(std::string(std::istreambuf_iterator<char>(sig), {}));
        // sodium_init returns 1 when the library is already set up, so only a negative result is a
        // failure.
        if (!key || !signature || sodium_init() < 0) return 1;
        std::vector<double> ours, base;
        for (int r = 0; r < rounds; ++r) {
            // Both sides start each round with an empty output folder, and emptying it stays
            // outside the timing.
            fs::remove_all(work / "out");
            fs::create_directories(work / "out");
            ours.push_back(bench::time_ms([&] {
                if (!common::minisign::verify_file(*key, *signature, work / "update.tar.gz")) std::fprintf(stderr, "verify failed\n");
                if (!common::archive::extract_tar_gz(work / "update.tar.gz", work / "out")) std::fprintf(stderr, "extract failed\n");
            }));
            fs::remove_all(work / "out");
            fs::create_directories(work / "out");
            base.push_back(bench::time_ms([&] {
                crypto_generichash_state st;
                // Unkeyed BLAKE2b with the longest digest, 64 bytes, which is the hash that
                // minisign's prehashed signatures use.
                crypto_generichash_init(&st, nullptr, 0, crypto_generichash_BYTES_MAX);
                std::ifstream in(work / "update.tar.gz", std::ios::binary);
                std::vector<char> buf(1 << 20);
                // The last read usually comes up short and reports failure, yet its bytes still
                // count, hence the gcount test. A file of 2.5 MiB goes in as 1, 1 and 0.5 MiB, and
                // the next read gets 0 and ends the loop.
                while (in.read(buf.data(), buf.size()) || in.gcount() > 0) {
                    crypto_generichash_update(&st, reinterpret_cast<unsigned char*>(buf.data()),
                                              static_cast<std::size_t>(in.gcount()));
                }
                unsigned char out[crypto_generichash_BYTES_MAX];
                crypto_generichash_final(&st, out, sizeof out);
                // The time of starting a shell and tar is part of the baseline.
                run("tar xzf " + (work / "update.tar.gz").string() + " -C " + (work / "out").string());
            }));
        }
        double o = bench::median_ms(ours), b = bench::median_ms(base);
        fmt::print("verify and extract of a {} MiB update: {:.0f} ms; hashing plus tar xzf: {:.0f} ms; ratio {:.2f} "
                   "(target <= 1.3)\n",
                   mib, o, b, o / b);
        targets.at_most("verify and extract / hash + tar xzf", o / b, 1.3);
    }
    // Pushes the buffered figures out before the targets are printed.
    std::fflush(stdout);
    targets.print();
    return 0;
}
