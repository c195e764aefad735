// Times the Zotero import preview on a library of 10,000 documents shaped like a real one (eight
// to ten fields with a long abstract, two to four creators, nested collections, stored PDFs for
// most documents, notes and trashed items in between), against a baseline B measured in the same
// run on the same file: plain SELECTs that step through the same rows with the same joins (the
// field values, the creators, the memberships and the attachments) on a fresh read-only
// connection. Then pages of 100 documents as the page command serves them (lookup and JSON
// text), at random folders and offsets.
//
//   zotero_preview_bench            10,000 documents (build with the release preset)
//   zotero_preview_bench --smoke    200 documents; no figure is checked
//   --items N                       another library size
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "desktop/library/db/sqlite.hpp"
#include "desktop/zotero/preview.hpp"
#include "desktop/zotero/reader.hpp"
#include "bench/import/zotero_library.hpp"
#include "bench/support.hpp"

namespace fs = std::filesystem;
namespace db = desktop::library::db;
namespace zot = desktop::zotero;
using Clock = std::chrono::steady_clock;

namespace {

using bench_zotero::build;
using bench_zotero::die;
using bench_zotero::prep;
using bench_zotero::run;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// The same rows with the same joins, stepped through and read as the preview reads them.
std::size_t baseline(const fs::path& path) {
    auto c = db::Connection::open(path, {.create = false, .read_only = true, .uri = false});
    if (!c) die(c.error().message);
    std::size_t bytes = 0;
    for (const char* sql : {
             "SELECT i.itemID,i.libraryID,i.key,it.typeName,i.dateAdded,i.dateModified,f.fieldName,idv.value FROM items i "
             "JOIN itemTypes it USING (itemTypeID) JOIN itemData id USING (itemID) JOIN fields f USING (fieldID) JOIN "
             "itemDataValues idv USING (valueID) LEFT JOIN deletedItems di USING (itemID) WHERE i.libraryID = 1 AND "
             "di.itemID IS NULL AND i.itemTypeID NOT IN (SELECT itemTypeID FROM itemTypes WHERE typeName IN "
             "('attachment', 'note')) ORDER BY i.itemID, f.fieldName",
             "SELECT ic.itemID,ct.creatorType,ic.orderIndex,c.firstName,c.lastName FROM itemCreators ic JOIN creators c "
             "USING (creatorID) JOIN creatorTypes ct USING (creatorTypeID) JOIN items i ON ic.itemID = i.itemID LEFT "
             "JOIN deletedItems di ON i.itemID = di.itemID WHERE i.libraryID = 1 AND di.itemID IS NULL ORDER BY "
             "ic.itemID, ic.orderIndex",
             "SELECT ci.itemID,c.key FROM collectionItems ci JOIN collections c ON c.collectionID=ci.collectionID WHERE "
             "c.libraryID=1 ORDER BY ci.itemID,c.key",
             "SELECT a.parentItemID,i.key,a.path,a.linkMode FROM itemAttachments a JOIN items i ON i.itemID=a.itemID "
             "LEFT JOIN deletedItems d ON d.itemID=i.itemID WHERE a.contentType='application/pdf' AND d.itemID IS NULL "
             "ORDER BY a.parentItemID,a.itemID"}) {
        auto s = prep(*c, sql);
        for (;;) {
            auto row = s.step();
            if (!row) die(row.error().message);
            if (!*row) break;
            for (int k = 0; k < s.column_count(); ++k) bytes += s.column_view(k).size();
        }
    }
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    bench::answer_help(argc, argv,
                       "usage: zotero_preview_bench [--smoke] [--items N]\n"
                       "  The Zotero import preview of a 10,000-document library against plain SELECTs of the same\n"
                       "  rows and joins, then pages of 100 documents as the page command serves them.\n"
                       "  --smoke    200 documents (CI)\n"
                       "  --items N  another library size");
    bool smoke = false;
    int items = 10'000;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--smoke") smoke = true, items = 200;
        else if (a == "--items" && i + 1 < argc) items = std::atoi(argv[++i]);
        else die("unknown argument " + a);
    }
    const fs::path dir = bench::scratch_dir("zotero-preview-bench");
    const fs::path path = build(dir, items);

    const int rounds = smoke ? 2 : 7;
    std::vector<double> base, full, load;
    std::string preview_id;
    std::vector<std::optional<std::string>> folders{std::nullopt};
    for (int r = 0; r < rounds; ++r) {
        auto t = Clock::now();
        if (baseline(path) == 0) die("baseline read nothing");
        base.push_back(ms_since(t));
        t = Clock::now();
        {
            auto source = zot::open_zotero_db(path, true);
            if (!source) die(source.error());
            auto builders = zot::load_zotero_preview_items(source->connection(), source->path());
            if (!builders) die(builders.error());
        }
        load.push_back(ms_since(t));
        t = Clock::now();
        auto p = zot::preview("bench", path);
        full.push_back(ms_since(t));
        if (!p) die(p.error());
        preview_id = p->previewId;
        if (folders.size() == 1)
            for (const auto& f : p->folders) folders.push_back(f.collectionKey);
    }
    std::sort(base.begin(), base.end());
    std::sort(full.begin(), full.end());
    std::sort(load.begin(), load.end());
    const double b = base[base.size() / 2], f = full[full.size() / 2], l = load[load.size() / 2];

    std::mt19937_64 rng(7);
    std::vector<double> pages;
    const int page_calls = smoke ? 50 : 2000;
    for (int i = 0; i < page_calls; ++i) {
        const auto& folder = folders[rng() % folders.size()];
        const std::uint64_t offset = folder ? 0 : (rng() % 40) * 100;
        auto t = Clock::now();
        auto page = zot::page("bench", preview_id, folder, offset, 100);
        if (!page) die(page.error());
        std::string text = common::json::to_text(*page);
        pages.push_back(ms_since(t));
        if (text.empty()) die("empty page");
    }
    std::sort(pages.begin(), pages.end());
    const double p50 = pages[pages.size() / 2], p95 = pages[pages.size() * 95 / 100];

    std::printf("library: %d documents\n", items);
    std::printf("baseline B (plain SELECTs, same rows and joins): %.2f ms median\n", b);
    std::printf("preview: %.2f ms median = %.2f B (target <= 3 B)\n", f, f / b);
    std::printf("  of which reading items and creators: %.2f ms = %.2f B\n", l, l / b);
    std::printf("page of up to 100 documents with its JSON text: p50 %.3f ms, p95 %.3f ms (target p95 < 1 ms)\n", p50, p95);
    bench::Targets targets;
    targets.at_most("preview / plain SELECTs", f / b, 3);
    targets.at_most("page of 100 p95", p95, 1, " ms");
    targets.print();
    return 0;
}
