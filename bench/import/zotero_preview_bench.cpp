// Times the Zotero import preview on a library of 10,000 documents shaped like a real one (eight
// to ten fields with a long abstract, two to four creators, nested collections, stored PDFs for
// most documents, notes and trashed items in between), against a baseline B measured in the same
// run on the same file: plain SELECTs that step through the same rows with the same joins (the
// field values, the creators, the memberships and the attachments) on a fresh read-only
// connection. Then pages of 100 documents as the page command serves them (lookup and JSON
// text), at random folders and offsets. The preview and its baseline are measured again on the
// same library with its last writes in a log and shared memory that a crashed program in normal
// locking mode left, which the preview reads without touching.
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
#include <sqlite3.h>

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
    // A log left beside the file stays for the next round.
    if (int on = 0; sqlite3_db_config(c->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &on) != SQLITE_OK || !on)
        die("cannot keep the log on close");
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

struct Medians {
    double base = 0, full = 0, load = 0, log_mib = 0;
    std::string preview_id;
    std::vector<std::string> folders;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Rounds of the baseline, the reader alone and the whole preview, in turn on the same file.
Medians measure(const fs::path& path, int rounds) {
    std::vector<double> base, full, load;
    Medians out;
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
        out.preview_id = p->previewId;
        out.folders.clear();
        for (const auto& f : p->folders) out.folders.push_back(f.collectionKey);
    }
    out.base = median(base);
    out.full = median(full);
    out.load = median(load);
    std::error_code ec;
    if (const auto size = fs::file_size(path.string() + "-wal", ec); !ec) out.log_mib = size / 1048576.0;
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    bench::answer_help(argc, argv,
                       "usage: zotero_preview_bench [--smoke] [--items N]\n"
                       "  The Zotero import preview of a 10,000-document library against plain SELECTs of the same\n"
                       "  rows and joins, again with the library's last writes in a crashed writer's log and shared\n"
                       "  memory, then pages of 100 documents as the page command serves them.\n"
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
    Medians clean = measure(path, rounds);

    // The same library with its last writes in the log and shared memory a crashed program in
    // normal locking mode left.
    bench_zotero::leave_crashed_log(path);
    for (const char* side : {"-wal", "-shm"})
        if (!fs::exists(path.string() + side)) die(std::string("no ") + side + " left beside the library");
    Medians crashed = measure(path, rounds);
    for (const char* side : {"-wal", "-shm"})
        if (!fs::exists(path.string() + side)) die(std::string("the ") + side + " went");
    // The revisions only the log holds are what the preview shows.
    bool revised = false;
    for (std::uint64_t offset = 0; !revised; offset += 100) {
        auto page = zot::page("bench", crashed.preview_id, std::nullopt, offset, 100);
        if (!page) die(page.error());
        if (page->items.empty()) die("the preview shows none of the log's revisions");
        for (const auto& item : page->items) revised |= item.title.ends_with(" (revised)");
    }
    const double b = clean.base, f = clean.full, l = clean.load;
    const std::string preview_id = crashed.preview_id;
    std::vector<std::optional<std::string>> folders{std::nullopt};
    for (const auto& key : crashed.folders) folders.push_back(key);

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
    std::printf("crashed writer's log and shared memory beside the file (%.1f MiB of log):\n", crashed.log_mib);
    std::printf("  baseline B' (the same SELECTs through the log): %.2f ms median\n", crashed.base);
    std::printf("  preview: %.2f ms median = %.2f B' = %.2f B\n", crashed.full, crashed.full / crashed.base,
                crashed.full / b);
    std::printf("page of up to 100 documents with its JSON text: p50 %.3f ms, p95 %.3f ms (target p95 < 1 ms)\n", p50, p95);
    bench::Targets targets;
    targets.at_most("preview / plain SELECTs", f / b, 3);
    targets.at_most("preview / plain SELECTs, crashed writer's log", crashed.full / crashed.base, 3);
    targets.at_most("page of 100 p95", p95, 1, " ms");
    targets.print();
    return 0;
}
