/*
 * Fills a Zotero-shaped SQLite database with generated rows and can then put it in the state a
 * crash leaves. One helper prepares statements and another rebinds and runs them row by row, while
 * a failure in any helper ends the process, so callers check no results. The ids come from
 * counters and the content from one seeded generator that is passed along, so the order of the
 * draws shapes the data. The crash step needs a finished library and relies on the field numbering
 * set during the build.
 */
#pragma once
// A Zotero library shaped like a real one, for the import benches: eight to ten fields with a
// long abstract, two to four creators, nested collections, stored PDFs for most documents, notes
// and trashed items in between, a few court cases (their title and date under the names Zotero's
// base-field mapping gives them), and that mapping table.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <fmt/format.h>
#include <sqlite3.h>

#include "desktop/library/db/sqlite.hpp"
#include "desktop/zotero/tests/zotero_schema.hpp"

namespace bench_zotero {

namespace fs = std::filesystem;
namespace db = desktop::library::db;

[[noreturn]] inline void die(const std::string& what) {
    std::fprintf(stderr, "zotero bench library: %s\n", what.c_str());
    std::exit(1);
}

inline void must(db::Connection& c, const std::string& sql) {
    if (auto r = c.exec(sql); !r) die(sql.substr(0, 80) + ": " + r.error().message);
}

// Arguments bind by position, the first to ?1. The reset comes first because SQLite refuses new
// bindings on a statement that has been stepped and not reset.
template <class... A>
void run(db::Statement& s, const A&... args) {
    s.reset();
    if (auto b = s.bind_all(args...); !b) die(b.error().message);
    if (auto r = s.run(); !r) die(r.error().message);
}

inline db::Statement prep(db::Connection& c, const std::string& sql) {
    auto s = c.prepare(sql);
    if (!s) die(sql + ": " + s.error().message);
    return std::move(*s);
}

inline std::string words(std::mt19937_64& rng, int n) {
    static const char* w[] = {"neural",   "protein",    "structure", "inference", "climate", "graph",     "model",
                              "learning", "uncertain",  "genomic",   "survey",    "bayesian", "transport", "network",
                              "dynamics", "estimation", "robust",    "sparse",    "temporal", "evidence"};
    std::string out;
    for (int i = 0; i < n; ++i) {
        if (i) out += ' ';
        out += w[rng() % std::size(w)];
    }
    return out;
}

// Builds the library in one transaction; answers the database path.
inline fs::path build(const fs::path& dir, int items) {
    const fs::path path = dir / "zotero.sqlite";
    auto c = db::Connection::open(path);
    if (!c) die(c.error().message);
    must(*c, std::string("PRAGMA synchronous=OFF;") + desktop::zotero::testing::kZoteroDdl);
    must(*c, "BEGIN");
    // The fixed seed repeats the same library for the same item count. Adding or removing one draw
    // shifts every value after it.
    std::mt19937_64 rng(42);
    const char* field_names[] = {"title", "date", "DOI", "abstractNote", "publicationTitle", "volume", "pages", "url",
                                 "language", "extra"};
    // Field ids follow the array order from 1, so title is 1 and date is 2. The f + 1 below and
    // the fieldID=1 in leave_crashed_log depend on that order.
    for (int f = 0; f < 10; ++f) must(*c, fmt::format("INSERT INTO fields VALUES({},'{}')", f + 1, field_names[f]));
    must(*c, desktop::zotero::testing::kZoteroBaseFieldMappingsDdl);
    auto field_id = [&](const char* name) {
        auto s = prep(*c, fmt::format("SELECT fieldID FROM fields WHERE fieldName='{}'", name));
        auto row = s.step();
        if (!row || !*row) die(std::string("no field ") + name);
        return *s.integer(0);
    };
    // These two names are not among the ten above, so their ids are looked up once the mapping
    // script has run.
    const std::int64_t case_name = field_id("caseName"), date_decided = field_id("dateDecided");
    constexpr int kCaseType = 7;
    // At least five, because parents are drawn from collections 1 to 5: 10,000 items give 50, and
    // 200 items give 5 instead of 1.
    const int collections = std::max(5, items / 200);
    auto coll = prep(*c, "INSERT INTO collections VALUES(?1,?2,1,?3,?4)");
    // The first five have no parent and the later ones hang under one of them, so a parent is
    // inserted before its children and no cycle can form.
    for (int k = 1; k <= collections; ++k)
        run(coll, k, k > 5 ? std::optional<std::int64_t>(1 + rng() % 5) : std::nullopt, fmt::format("COLL{:04d}", k),
            "Collection " + words(rng, 2));
    auto item = prep(*c, "INSERT INTO items VALUES(?1,1,?2,?3,'2023-02-01 10:00:00','2024-05-06 07:08:09')");
    auto value = prep(*c, "INSERT INTO itemDataValues VALUES(?1,?2)");
    auto data = prep(*c, "INSERT INTO itemData VALUES(?1,?2,?3)");
    auto creator = prep(*c, "INSERT INTO creators VALUES(?1,?2,?3)");
    auto item_creator = prep(*c, "INSERT INTO itemCreators VALUES(?1,?2,?3,?4)");
    // A document draws up to two collections and may draw the same one twice; OR IGNORE is there
    // for that repeat.
    auto member = prep(*c, "INSERT OR IGNORE INTO collectionItems VALUES(?1,?2)");
    auto attachment = prep(*c, "INSERT INTO itemAttachments VALUES(?1,?2,?3,?4,'application/pdf')");
    // Documents, attachments and notes are all rows of items and share one id counter, so document
    // ids have gaps.
    std::int64_t id = 0, value_id = 0, creator_id = 0;
    for (int i = 0; i < items; ++i) {
        const std::int64_t parent = ++id;
        const std::string key = fmt::format("K{:07d}", i);
        const bool legal = rng() % 100 < 3;
        run(item, parent, key, legal ? kCaseType : 1 + static_cast<int>(rng() % 2));
        // Eight to ten fields: the first eight are present on each document, language from nine
        // and extra only at ten.
        const int nfields = 8 + static_cast<int>(rng() % 3);
        for (int f = 0; f < nfields; ++f) {
            std::string v;
            switch (f) {
                case 0: v = words(rng, 6 + static_cast<int>(rng() % 8)); break;
                case 1: v = fmt::format("{}-{:02d}-{:02d}", 1990 + rng() % 34, 1 + rng() % 12, 1 + rng() % 28); break;
                case 2: v = fmt::format("10.{}/{}", 1000 + rng() % 9000, rng() % 1000000); break;
                case 3: v = words(rng, 120); break;
                default: v = words(rng, 3); break;
            }
            run(value, ++value_id, v);
            // A court case stores its first two values under caseName and dateDecided; its DOI, at
            // f = 2, still goes to field 3.
            run(data, parent, legal && f == 0 ? case_name : legal && f == 1 ? date_decided : f + 1, value_id);
        }
        const int ncreators = 2 + static_cast<int>(rng() % 3);
        for (int k = 0; k < ncreators; ++k) {
            run(creator, ++creator_id, words(rng, 1), words(rng, 1));
            run(item_creator, parent, creator_id, k == 0 && rng() % 10 == 0 ? 2 : 1, k);
        }
        if (rng() % 10 < 6) run(member, 1 + static_cast<std::int64_t>(rng() % collections), parent);
        if (rng() % 10 < 2) run(member, 1 + static_cast<std::int64_t>(rng() % collections), parent);
        if (rng() % 10 < 7) {
            const std::int64_t att = ++id;
            const std::string att_key = fmt::format("A{:07d}", i);
            // The attachment is an item of its own, and its key, not the document's, names the
            // folder under storage that holds the PDF.
            run(item, att, att_key, 3);
            run(attachment, att, parent, std::string("storage:paper.pdf"), 0);
            fs::create_directories(dir / "storage" / att_key);
            std::ofstream(dir / "storage" / att_key / "paper.pdf") << "%PDF-1.5 " << key;
        }
        if (rng() % 10 == 0) {
            const std::int64_t note = ++id;
            run(item, note, fmt::format("N{:07d}", i), 4);
        }
        // Only the document's own id is listed; its attachment and note get no row here.
        if (rng() % 50 == 0) must(*c, fmt::format("INSERT INTO deletedItems VALUES({})", parent));
    }
    must(*c, "COMMIT");
    return path;
}

// What a program in normal locking mode leaves when it crashes after revising one document in
// twenty in ten transactions: the library's last writes only in its -wal, with its -shm.
inline void leave_crashed_log(const fs::path& path) {
    auto c = db::Connection::open(path);
    if (!c) die(c.error().message);
    // Without automatic checkpoints the commits below stay in the log however large it grows.
    must(*c, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0");
    int on = 0;
    // The last connection to close normally checkpoints the log and deletes it. The switch
    // prevents that, and reading it back into on confirms it took effect.
    if (sqlite3_db_config(c->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &on) != SQLITE_OK || !on)
        die("cannot keep the log on close");
    // The remainders 0, 20, up to 180 pick ten of every 200 item ids; t = 3 takes 60, 260, 460 and
    // so on. Only field 1 is revised, so a court case keeps its name but gets the new
    // dateModified.
    for (int t = 0; t < 10; ++t)
        must(*c, fmt::format("BEGIN; UPDATE itemDataValues SET value=value||' (revised)' WHERE valueID IN (SELECT valueID "
                             "FROM itemData WHERE fieldID=1 AND itemID%200={}); UPDATE items SET "
                             "dateModified='2024-06-01 00:00:00' WHERE itemID%200={}; COMMIT",
                             t * 20, t * 20));
}

}  // namespace bench_zotero
