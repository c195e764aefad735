// `extract` CSV rendering: write_extract_csv (labels, quoting, the formula guard, null-cell and
// escape records, the SHA-256 digest) over 5,000 rows x 200 columns, as a ratio to a plain loop
// that appends the same cells with commas and line ends and nothing else. Both run interleaved
// in the same process; medians of the rounds are compared.
//
//   extract_bench [--smoke] [--rounds N]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/support.hpp"
#include "tolva/cli/commands/extract_output.hpp"

namespace pt = tolva::protocol::tools;
namespace eo = tolva::cli::extract_output;

namespace {

// Cells as a scraped product or price table has them: short words, prices, dates, the odd
// comma or quote, a few negative numbers (formula-like), and some missing cells.
pt::ExtractResult make_table(std::size_t rows, std::size_t cols) {
    static const char* words[] = {"Widget", "Standard plan", "In stock", "Berlin, DE", "2024-03-18", "EUR",
                                  "The \"pro\" edition", "n/a", "Delivery in 3-5 days", "Blue"};
    pt::ExtractResult r;
    r.schema_version = 1;
    r.kind = pt::ExtractAction::Table;
    r.source.page_url = "https://shop.example.com/catalogue?page=1";
    r.source.frame_url = r.source.page_url;
    r.source.frame_id = "0";
    r.source.title = "Catalogue";
    r.source.captured_at = "2026-12-17T03:00:00Z";
    for (std::size_t c = 0; c < cols; ++c) {
        pt::ExtractColumn col;
        col.key = "c" + std::to_string(c);
        col.name = c % 17 == 0 ? "Price" : "Column " + std::to_string(c);
        r.columns.push_back(std::move(col));
    }
    unsigned seed = 12345;
    auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    for (std::size_t i = 0; i < rows; ++i) {
        pt::ExtractRow row;
        for (std::size_t c = 0; c < cols; ++c) {
            unsigned v = next() >> 8;
            if (v % 50 == 0) {
                row.cells.push_back({r.columns[c].key, std::nullopt});
                continue;
            }
            std::string cell;
            switch (v % 4) {
                case 0: cell = words[(v >> 4) % 10]; break;
                case 1: cell = std::to_string((v >> 3) % 100000) + "." + std::to_string(v % 100); break;
                case 2: cell = (v % 40 == 2 ? "-" : "") + std::to_string((v >> 5) % 1000); break;
                default: cell = std::string(words[(v >> 6) % 10]) + " " + std::to_string(i); break;
            }
            row.cells.push_back({r.columns[c].key, std::move(cell)});
        }
        // As the reply decoder leaves them: in ascending key order ("c0", "c1", "c10", ...).
        std::sort(row.cells.begin(), row.cells.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
        r.rows.push_back(std::move(row));
        r.row_sources.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i + 1), pt::ExtractRowKind::Data, "tr"});
    }
    return r;
}

// The same cells in a flat list, so the baseline pays no map look-ups.
std::vector<std::string> flat_cells(const pt::ExtractResult& r) {
    std::vector<std::string> out;
    out.reserve(r.rows.size() * r.columns.size());
    for (const auto& row : r.rows)
        for (const auto& c : r.columns) {
            const auto* cell = row.find(c.key);
            out.push_back(cell && cell->value ? *cell->value : std::string());
        }
    return out;
}

double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    bench::answer_help(argc, argv,
                       "usage: extract_bench [--smoke] [--rounds N]\n"
                       "  `extract` CSV rendering of 5,000 rows x 200 columns against a plain loop appending\n"
                       "  the same cells (target <= 3x).\n"
                       "  --smoke     200 rows, two rounds (CI)\n"
                       "  --rounds N  rounds (default 9)");
    bool smoke = false;
    int rounds = 9;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--smoke")) smoke = true;
        else if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) rounds = std::atoi(argv[++i]);
    }
    std::size_t rows = smoke ? 200 : 5000, cols = 200;
    if (smoke) rounds = 2;
    auto table = make_table(rows, cols);
    auto cells = flat_cells(table);
    std::vector<double> plain, guarded, unguarded;
    std::size_t sink = 0;
    for (int round = 0; round < rounds; ++round) {
        auto t = std::chrono::steady_clock::now();
        std::string out;
        for (std::size_t i = 0; i < rows; ++i) {
            for (std::size_t c = 0; c < cols; ++c) {
                out += cells[i * cols + c];
                out += ',';
            }
            out += "\r\n";
        }
        plain.push_back(ms_since(t));
        sink += out.size();

        // The rows as the reply decoder leaves them; the CSV text looks cells up by key, so the
        // command does not reorder them for CSV.
        t = std::chrono::steady_clock::now();
        auto a = eo::write_extract_csv(table, false);
        unguarded.push_back(ms_since(t));
        sink += a ? a->csv.size() : 0;

        t = std::chrono::steady_clock::now();
        auto b = eo::write_extract_csv(table, true);
        guarded.push_back(ms_since(t));
        sink += b ? b->csv.size() : 0;
    }
    double p = median(plain), u = median(unguarded), g = median(guarded);
    std::printf("extract csv %zux%zu: plain loop %.1f ms; write_extract_csv %.1f ms (%.2fx), with --csv-safe %.1f ms (%.2fx); "
                "target <= 3x (%zu)\n",
                rows, cols, p, u, u / p, g, g / p, sink % 10);
    bench::Targets targets;
    targets.at_most("write_extract_csv / plain loop", u / p, 3);
    targets.at_most("write_extract_csv --csv-safe / plain loop", g / p, 3);
    targets.print();
    return 0;
}
