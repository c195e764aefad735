// Reading the executable out of a release archive, against a bare zlib inflate of the same
// archive measured in the same run. Goal: at most 1.5 times the bare inflate for 50 MB.
//
//     update_extract_bench [--smoke]
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "bench/support.hpp"
#include "tolva/cli/tests/tar_header.hpp"
#include "tolva/cli/update/update.hpp"

namespace {

// Executable-like content: mostly varied bytes with repeats, so it compresses about as a
// real binary does (roughly 3:1).
std::string payload(std::size_t size) {
    std::string out(size, '\0');
    // A fixed nonzero seed gives the same bytes, and so the same archive, on every run.
    std::uint32_t x = 2463534242u;
    for (std::size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // About three bytes in four follow a pattern that repeats every 251 bytes, so position 300
        // holds 49, and the rest are random. The pattern is what deflate can shorten.
        out[i] = (x & 3) ? static_cast<char>(i % 251) : static_cast<char>(x >> 24);
    }
    return out;
}

std::string tar_of(std::string_view name, const std::string& data) {
    std::string out = tolva::cli::testing::tar_header(name, data.size());
    out += data;
    // Pads the data to a whole 512-byte block: 1,000 bytes get 24 more. The outer remainder turns
    // a pad of 512 into 0 when the data already fills its last block.
    out.append((512 - data.size() % 512) % 512, '\0');
    // Two zero blocks mark the end of a tar archive.
    out.append(1024, '\0');
    return out;
}

std::string gzip(const std::string& in) {
    z_stream z{};
    // Adding 16 to the window bits asks zlib for a gzip wrapper instead of its own; bare_inflate
    // does the same to read it.
    deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // The bound is taken after the set-up, so it covers the wrapper and a single call with
    // Z_FINISH can write everything.
    std::string out(deflateBound(&z, in.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::size_t bare_inflate(const std::string& gz) {
    z_stream z{};
    inflateInit2(&z, 16 + MAX_WBITS);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    z.avail_in = static_cast<uInt>(gz.size());
    std::string out;
    char buf[65536];
    int rc;
    do {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        // What inflate left free is subtracted, so a partly filled buffer adds only its real
        // bytes. The append comes before the loop test because the last call returns Z_STREAM_END
        // along with data.
        out.append(buf, sizeof buf - z.avail_out);
    } while (rc == Z_OK);
    inflateEnd(&z);
    return out.size();
}

template <class F>
double best_of(int rounds, F f) {
    // Other load can only add time, so the smallest round is the nearest to the true cost. rounds
    // must be at least 1, or this start value is returned.
    double best = 1e30;
    for (int i = 0; i < rounds; ++i) {
        auto t = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    bench::answer_help(argc, argv,
                       "usage: update_extract_bench [--smoke]\n"
                       "  Reading the executable out of a 50 MB release archive against a bare zlib inflate of\n"
                       "  the same archive (target <= 1.5x).\n"
                       "  --smoke  1 MB, one round (CI)");
    bool smoke = argc > 1 && std::string_view(argv[1]) == "--smoke";
    const std::size_t size = smoke ? (1u << 20) : (50u << 20);
    const std::string data = payload(size);
    const std::string gz = gzip(tar_of("dist/tolva", data));
    const int rounds = smoke ? 1 : 5;
    double base = best_of(rounds, [&] { (void)bare_inflate(gz); });
    double extract = best_of(rounds, [&] {
        // A failed or short extraction would look fast, so it aborts the run instead of giving a
        // ratio. The size is that of the payload, without the tar header and padding.
        auto r = tolva::cli::update::extract_tolva_binary(gz, false);
        if (!r || r->size() != size) std::abort();
    });
    std::printf("archive %.1f MB (%.1f MB compressed): bare inflate %.1f ms, extract %.1f ms, ratio %.2f (goal <= 1.5)\n",
                size / 1048576.0, gz.size() / 1048576.0, base * 1e3, extract * 1e3, extract / base);
    bench::Targets targets;
    targets.at_most("extract / bare inflate", extract / base, 1.5);
    targets.print();
    return 0;
}
