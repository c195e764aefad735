// Times the document listing and a 1,000-document upsert on libraries of 10,000 and 100,000
// documents (with folders, files and folder membership), each p50 printed beside a baseline
// measured in the same run on the same file: SELECT COUNT(*) over the account's documents.
//
//   library_bench            full run (10k and 100k documents)
//   library_bench --smoke    a 1,000-document library, few repetitions
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "desktop/library/account_db.hpp"
#include "desktop/library/items.hpp"
#include "desktop/library/meta.hpp"

namespace lib = desktop::library;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kAccount = "bench-account";

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "library_bench: %s\n", what.c_str());
    std::exit(1);
}

template <class T, class E>
T must(std::expected<T, E> r, const char* what) {
    if (!r) {
        if constexpr (std::is_same_v<E, std::string>) die(std::string(what) + ": " + r.error());
        else die(std::string(what) + ": " + r.error().message);
    }
    if constexpr (!std::is_void_v<T>) return std::move(*r);
}

void must_exec(lib::db::Connection& c, const std::string& sql) {
    if (auto r = c.exec(sql); !r) die(sql.substr(0, 80) + ": " + r.error().message);
}

const char* kWords[] = {"quantum", "neural", "protein", "graph", "learning", "climate", "theory", "analysis",
                        "network", "cell", "model", "dynamics", "signal", "matter", "memory", "language",
                        "vision", "ocean", "carbon", "genome", "robust", "sparse", "optical", "thermal"};
const char* kNames[] = {"Smith", "Garcia", "Chen", "Okafor", "Müller", "Rossi", "Tanaka", "Kowalski",
                        "Nguyen", "Silva", "Haddad", "Ivanova", "Dubois", "Larsen", "Moreau", "Patel"};

struct Library {
    int documents = 0;
    int folders = 0;
};

// Builds the library with plain SQL in one transaction: documents (mostly server copies,
// some local and Zotero documents, a few local copies of server documents), folders, folder
// membership and file rows.
Library build(lib::db::Connection& c, int documents, std::mt19937& rng) {
    Library lib_info{documents, std::max(10, documents / 100)};
    must_exec(c, "BEGIN IMMEDIATE");
    must_exec(c, fmt::format("INSERT OR IGNORE INTO libraries(id,account_id,name,origin,sync_status) VALUES "
                             "('__root__','{}','My Library','local','synced')",
                             kAccount));
    auto folder = must(c.prepare("INSERT INTO libraries(id,account_id,server_id,name,origin,sync_status,parent_id,"
                                 "created_at,updated_at) VALUES (?1,?2,?3,?4,'server','synced',?5,?6,?6)"),
                       "prepare folders");
    for (int f = 0; f < lib_info.folders; ++f) {
        folder.reset();
        std::string id = fmt::format("folder-{}", f);
        std::optional<std::string> parent;
        if (f >= 10) parent = fmt::format("folder-{}", f % 10);
        must(folder.bind_all(id, kAccount, id, fmt::format("{} {}", kWords[f % 24], f), parent,
                             fmt::format("2024-01-01T00:00:{:02}Z", f % 60)),
             "bind folder");
        must(folder.run(), "insert folder");
    }
    auto item = must(c.prepare("INSERT INTO items(id,account_id,library_id,server_id,title,authors_json,year,doi,"
                               "origin,sync_status,local_version,is_deleted,created_at,updated_at,raw_server_json) "
                               "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,1,0,?11,?12,?13)"),
                     "prepare items");
    auto member = must(c.prepare("INSERT OR IGNORE INTO item_collections(account_id,item_id,collection_id,sync_status) "
                                 "VALUES (?1,?2,?3,'synced')"),
                       "prepare members");
    auto file = must(c.prepare("INSERT INTO item_files(id,account_id,item_id,managed_rel_path,sha256,mime_type,"
                               "file_size,availability_status,copy_status,created_at,updated_at,remote_attachment_id) "
                               "VALUES (?1,?2,?3,?4,?5,'application/pdf',12345,'available','copied',?6,?6,?7)"),
                     "prepare files");
    std::uniform_int_distribution<int> word(0, 23), name(0, 15), pct(0, 99), year(1990, 2024), folder_pick(0, lib_info.folders - 1);
    for (int i = 0; i < documents; ++i) {
        const int kind = pct(rng);
        std::string origin = kind < 80 ? "server" : kind < 90 ? "zotero" : "local";
        std::string id = origin == "server" ? fmt::format("srv-{}", i) : fmt::format("{}:{}", origin, i);
        std::optional<std::string> server_id;
        if (origin == "server") server_id = id;
        else if (pct(rng) < 50) server_id = fmt::format("srv-up-{}", i);
        std::string title = fmt::format("{} {} of {} {}", kWords[word(rng)], kWords[word(rng)], kWords[word(rng)], i);
        std::string authors = fmt::format("[\"{}\",\"{}\"]", kNames[name(rng)], kNames[name(rng)]);
        std::string stamp = fmt::format("2024-{:02}-{:02}T{:02}:{:02}:{:02}Z", 1 + i % 12, 1 + i % 28, i % 24, i % 60, (i / 60) % 60);
        std::optional<std::string> raw;
        if (origin == "server") raw = fmt::format("{{\"attachment_count\":{},\"children\":[]}}", pct(rng) % 4);
        item.reset();
        must(item.bind_all(id, kAccount, lib::kRootFolderId, server_id, title, authors, std::to_string(year(rng)),
                           fmt::format("10.{}/{}", 1000 + i % 50, i), origin,
                           std::string_view(server_id ? "synced" : "pending"), stamp, stamp, raw),
             "bind item");
        must(item.run(), "insert item");
        // A few server documents also have a local copy of their own.
        if (origin == "server" && pct(rng) < 5) {
            item.reset();
            must(item.bind_all(fmt::format("local-copy:{}", i), kAccount, lib::kRootFolderId, server_id, title, authors,
                               std::to_string(year(rng)), std::nullopt, "local", "synced", stamp, stamp,
                               std::optional<std::string>{}),
                 "bind copy");
            must(item.run(), "insert copy");
        }
        for (int m = 0, count = 1 + pct(rng) % 2; m < count; ++m) {
            member.reset();
            must(member.bind_all(kAccount, id, fmt::format("folder-{}", folder_pick(rng))), "bind member");
            must(member.run(), "insert member");
        }
        if (pct(rng) < 50) {
            file.reset();
            std::string fid = fmt::format("file-{}", i);
            std::optional<std::string> remote;
            if (pct(rng) < 50) remote = fmt::format("att-{}", i);
            must(file.bind_all(fid, kAccount, id, fmt::format("{:064x}.pdf", i), fmt::format("{:064x}", i), stamp, remote),
                 "bind file");
            must(file.run(), "insert file");
        }
    }
    must_exec(c, "COMMIT");
    must_exec(c, "ANALYZE");
    return lib_info;
}

double median_ms(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double time_ms(const std::function<void()>& fn) {
    auto start = Clock::now();
    fn();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::vector<double> repeat(int n, const std::function<void()>& fn) {
    fn();  // warm the page cache and the statement path
    std::vector<double> out;
    for (int i = 0; i < n; ++i) out.push_back(time_ms(fn));
    return out;
}

struct Scenario {
    std::string name;
    std::string folder = lib::kRootFolderId;
    std::optional<std::string> query = std::nullopt;
    std::optional<std::string> sort = std::nullopt;
    std::optional<std::string> order = std::nullopt;
};

// The work of the listing command: one read transaction around the revision and the page.
void list_page(lib::db::Connection& c, const Scenario& s) {
    must_exec(c, "BEGIN DEFERRED");
    auto revision = lib::library_mutations::cache_revision(c);
    if (!revision) die(revision.error());
    auto page = lib::items::list_items_page_with_query(c, kAccount, s.folder, 1, 50, s.query, s.sort, s.order, std::nullopt);
    if (!page) die(s.name + ": " + page.error());
    if (page->items.empty()) die(s.name + ": empty page");
    must_exec(c, "COMMIT");
}

int run(int documents, int reps, const std::filesystem::path& dir) {
    lib::App app = lib::App::at(dir / fmt::format("data-{}", documents));
    auto c = must(lib::account_db::open_account_db(app, kAccount), "open");
    std::mt19937 rng(42);
    auto built_at = Clock::now();
    Library info = build(c, documents, rng);
    double build_s = std::chrono::duration<double>(Clock::now() - built_at).count();
    std::string largest = [&] {
        auto s = must(c.prepare("SELECT collection_id FROM item_collections GROUP BY collection_id ORDER BY COUNT(*) DESC LIMIT 1"), "largest");
        must(s.step(), "largest");
        return must(s.text(0), "largest");
    }();

    auto count = must(c.prepare("SELECT COUNT(*) FROM items WHERE account_id = ?1 AND is_deleted = 0"), "baseline");
    const double baseline = median_ms(repeat(reps, [&] {
        count.reset();
        must(count.bind(1, std::string_view(kAccount)), "bind");
        must(count.step(), "count");
    }));

    // The listing's indexes let the baseline count from a narrow index; the same count over
    // the table's rows shows what it cost before, for comparison across versions.
    auto scan = must(c.prepare("SELECT COUNT(*) FROM items NOT INDEXED WHERE account_id = ?1 AND is_deleted = 0"),
                     "table count");
    const double table_count = median_ms(repeat(reps, [&] {
        scan.reset();
        must(scan.bind(1, std::string_view(kAccount)), "bind");
        must(scan.step(), "count");
    }));

    std::vector<Scenario> scenarios = {
        {"root, default sort"},
        {"one folder", largest},
        {"text query \"quantum\"", lib::kRootFolderId, "quantum"},
        {"sort created_at asc", lib::kRootFolderId, std::nullopt, "created_at", "asc"},
        {"sort updated_at desc", lib::kRootFolderId, std::nullopt, "updated_at", "desc"},
        {"sort year desc", lib::kRootFolderId, std::nullopt, "year", "desc"},
        {"sort publish_date asc", lib::kRootFolderId, std::nullopt, "publish_date", "asc"},
        {"sort title asc", lib::kRootFolderId, std::nullopt, "title", "asc"},
        {"sort authors asc", lib::kRootFolderId, std::nullopt, "authors", "asc"},
        {"sort attachment_count desc", lib::kRootFolderId, std::nullopt, "attachment_count", "desc"},
    };

    fmt::print("\n{} documents, {} folders (built in {:.1f} s); baseline SELECT COUNT(*) p50 {:.2f} ms (over the "
               "table's rows: {:.2f} ms)\n",
               info.documents, info.folders, build_s, baseline, table_count);
    fmt::print("{:<30} {:>10} {:>10} {:>8}  {}\n", "page 1 of 50", "p50 ms", "base ms", "ratio", "goal (<50 ms, <=5x)");
    for (const auto& s : scenarios) {
        double p50 = median_ms(repeat(reps, [&] { list_page(c, s); }));
        double ratio = p50 / baseline;
        fmt::print("{:<30} {:>10.2f} {:>10.2f} {:>7.1f}x  {}\n", s.name, p50, baseline, ratio,
                   p50 < 50.0 && ratio <= 5.0 ? "met" : p50 < 50.0 ? "under 50 ms, above 5x" : "missed");
    }

    int next = 0;
    std::vector<double> upserts;
    for (int r = 0; r < std::max(3, reps / 3); ++r) {
        std::vector<lib::LocalItemRecord> batch;
        for (int i = 0; i < 1000; ++i, ++next) {
            lib::LocalItemRecord rec;
            rec.id = fmt::format("new-{}", next);
            rec.account_id = kAccount;
            rec.library_id = largest;
            rec.server_id = rec.id;
            rec.title = fmt::format("{} upserted {}", kWords[next % 24], next);
            rec.authors_json = "[\"Bench\"]";
            rec.origin = "server";
            rec.sync_status = "synced";
            rec.created_at = rec.updated_at = "2025-01-01T00:00:00Z";
            batch.push_back(std::move(rec));
        }
        upserts.push_back(time_ms([&] { must(lib::items::upsert_items(c, kAccount, batch), "upsert"); }));
    }
    double upsert_p50 = median_ms(upserts);
    fmt::print("{:<30} {:>10.2f} {:>10.2f} {:>7.1f}x  {}\n", "upsert 1,000 documents", upsert_p50, baseline,
               upsert_p50 / baseline, upsert_p50 < 100.0 ? "met (<100 ms)" : "missed (<100 ms)");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool smoke = argc > 1 && std::string_view(argv[1]) == "--smoke";
    int only = argc > 2 && std::string_view(argv[1]) == "--documents" ? std::atoi(argv[2]) : 0;
    std::string tmpl = (std::filesystem::temp_directory_path() / "quillary-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) die("cannot create a temporary folder");
    std::filesystem::path dir = tmpl;
    int rc = 0;
    if (smoke) {
        rc = run(1000, 3, dir);
    } else if (only > 0) {
        rc = run(only, 15, dir);
    } else {
        for (int n : {10'000, 100'000}) rc |= run(n, 15, dir);
    }
    std::error_code ec;
    if (std::getenv("QUILLARY_BENCH_KEEP")) fmt::print("kept {}\n", dir.string());
    else std::filesystem::remove_all(dir, ec);
    return rc;
}
