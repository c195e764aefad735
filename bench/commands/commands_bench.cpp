// Times `get_local_items` the way the front end calls it: a page posts the call, the framework
// hands it to the dispatcher, the handler task decodes it, the body runs on the blocking pool
// with a fresh connection, and the answer comes back to the page as JSON text. The baseline,
// measured in the same run on the same database, is the store's own listing call on an open
// connection. The library is filled through the write commands, as the front end fills it.
// Then new documents are written through `upsert_local_items`, against a bare prepared INSERT of
// the same rows.
//
//   commands_bench            100,000 documents
//   commands_bench --smoke    1,000 documents, few repetitions
//   commands_bench --listing-only   100,000 documents, the listing without the writes
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/commands/page.hpp"
#include "bench/support.hpp"
#include "bench/timing.hpp"
#include "desktop/app/commands/dispatcher.hpp"
#include "desktop/app/context/app_context.hpp"
#include "desktop/framework/core/app.hpp"
#include "desktop/framework/headless/headless.hpp"
#include "desktop/library/account_db.hpp"
#include "desktop/library/db/sqlite.hpp"
#include "desktop/library/items.hpp"
#include "desktop/library/meta.hpp"

namespace {

namespace lib = desktop::library;
using bench::median_ms;
using bench::time_ms;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kAccount = "bench-account";

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "commands_bench: %s\n", what.c_str());
    std::exit(1);
}

const char* kTopics[] = {"quantum", "neural", "protein", "graph", "learning", "climate", "theory", "analysis",
                         "network", "cell", "model", "dynamics", "signal", "matter", "memory", "language",
                         "vision", "ocean", "carbon", "genome", "robust", "sparse", "optical", "thermal"};
const char* kAuthors[] = {"Smith", "Garcia", "Chen", "Okafor", "Müller", "Rossi", "Tanaka", "Kowalski",
                          "Nguyen", "Silva", "Haddad", "Ivanova", "Dubois", "Larsen", "Moreau", "Patel"};

using bench::Page;

// The folders go in through `upsert_local_libraries`, the documents with one generated INSERT:
// filling 100,000 documents through `upsert_local_items` takes far longer than the listing
// being measured. Titles, authors, years and dates vary the way a real library's do. A date in
// 2024 comes from the high bits of a multiplicative hash of the document's number, not from the
// number modulo something, so it says nothing of the title's words, which do come from the
// number modulo the topics (with both taken modulo the number, every document about one topic
// would have been added in January, last in the default order). The write
// ahead log is folded back afterwards, as SQLite does for a library that has been in use: one
// huge transaction would otherwise leave every page in the log, where fresh connections read
// them by copying.
void fill(Page& page, const std::filesystem::path& dir, int documents, int folders) {
    json libraries = json::array();
    libraries.push_back({{"id", "__root__"}, {"accountId", kAccount}, {"name", "My Library"}, {"origin", "local"},
                         {"syncStatus", "synced"}, {"localVersion", 1}});
    for (int f = 0; f < folders; ++f) {
        std::string id = fmt::format("folder-{}", f);
        libraries.push_back({{"id", id}, {"accountId", kAccount}, {"serverId", id},
                             {"name", fmt::format("{} reading list", kTopics[f % 24])}, {"origin", "server"},
                             {"syncStatus", "synced"}, {"localVersion", 1},
                             {"createdAt", "2024-01-01T00:00:00Z"}, {"updatedAt", "2024-01-01T00:00:00Z"}});
    }
    page.call("upsert_local_libraries", {{"accountId", kAccount}, {"records", libraries}});
    // A first batch through the command, so the path the front end takes is exercised too.
    json records = json::array();
    for (int i = 0; i < std::min(documents, 100); ++i) {
        records.push_back({{"id", fmt::format("first-{}", i)}, {"accountId", kAccount}, {"libraryId", "__root__"},
                           {"title", fmt::format("Early notes on {} {}", kTopics[i % 24], i)},
                           {"authorsJson", json({kAuthors[i % 16]}).dump()}, {"year", "2019"},
                           {"origin", "local"}, {"syncStatus", "pending"}, {"localVersion", 1},
                           {"isDeleted", false}, {"createdAt", "2019-05-01T10:00:00Z"}});
    }
    page.call("upsert_local_items", {{"accountId", kAccount}, {"records", records}});

    auto db = lib::db::Connection::open(dir / "accounts" / kAccount / "db" / "quillary.db");
    if (!db) die(db.error().message);
    std::string topics, authors;
    for (int i = 0; i < 24; ++i) topics += fmt::format("{}({},'{}')", i ? "," : "", i, kTopics[i]);
    for (int i = 0; i < 16; ++i) authors += fmt::format("{}({},'{}')", i ? "," : "", i, kAuthors[i]);
    std::string sql = fmt::format(R"(
BEGIN;
CREATE TEMP TABLE topic(k INTEGER PRIMARY KEY, w TEXT);
INSERT INTO topic VALUES {0};
CREATE TEMP TABLE author(k INTEGER PRIMARY KEY, w TEXT);
INSERT INTO author VALUES {1};
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < {2}),
hashed(i, h) AS (SELECT i, (i * 2654435761) % 4294967296 FROM n)
INSERT INTO items(id, account_id, library_id, server_id, title, authors_json, year, doi, abstract_text, item_type,
                  origin, sync_status, local_version, is_deleted, created_at, updated_at, server_updated_at)
SELECT CASE WHEN i % 7 = 0 THEN 'local:' || i ELSE 'srv-' || i END, '{3}', '__root__',
       CASE WHEN i % 7 = 0 THEN NULL ELSE 'srv-' || i END,
       'On the ' || (SELECT w FROM topic WHERE k = i % 24) || ' ' || (SELECT w FROM topic WHERE k = (i * 7) % 24) ||
         ' of ' || (SELECT w FROM topic WHERE k = (i * 13) % 24) || ' systems, part ' || i,
       '["' || (SELECT w FROM author WHERE k = i % 16) || '","' || (SELECT w FROM author WHERE k = (i * 5) % 16) || '"]',
       CAST(1985 + (i * 31) % 40 AS TEXT), '10.' || (1000 + i % 90) || '/j.' || i,
       'We study ' || (SELECT w FROM topic WHERE k = (i * 3) % 24) || ' and report what we found.',
       'journalArticle', CASE WHEN i % 7 = 0 THEN 'local' ELSE 'server' END,
       CASE WHEN i % 7 = 0 THEN 'pending' ELSE 'synced' END, 1, 0,
       strftime('%Y-%m-%dT%H:%M:%SZ', 1704067200 + h * 31622400 / 4294967296, 'unixepoch'),
       strftime('%Y-%m-%dT%H:%M:%SZ', 1704067200 + h * 31622400 / 4294967296, 'unixepoch'),
       CASE WHEN i % 7 = 0 THEN NULL ELSE '2024-06-01T00:00:00Z' END
FROM hashed;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < {2})
INSERT OR IGNORE INTO item_collections(account_id, item_id, collection_id, sync_status)
SELECT '{3}', CASE WHEN i % 7 = 0 THEN 'local:' || i ELSE 'srv-' || i END, 'folder-' || ((i * 17) % {4}), 'synced'
FROM n;
COMMIT;
ANALYZE;
PRAGMA wal_checkpoint(TRUNCATE);
)",
                                  topics, authors, documents, kAccount, folders);
    if (auto r = db->exec(sql); !r) die(r.error().message);
}

// Documents as the front end sends them to `upsert_local_items`: server copies with their
// records, local ones, years, DOIs and abstracts that vary.
json upsert_records(const std::string& account, int count, int offset) {
    json records = json::array();
    for (int k = 0; k < count; ++k) {
        const int i = offset + k;
        const bool local = i % 7 == 0;
        json r = {{"id", local ? fmt::format("local:{}", i) : fmt::format("srv-{}", i)},
                  {"accountId", account},
                  {"libraryId", "__root__"},
                  {"title", fmt::format("On the {} {} of {} systems, part {}", kTopics[i % 24], kTopics[(i * 7) % 24],
                                        kTopics[(i * 13) % 24], i)},
                  {"authorsJson", json({kAuthors[i % 16], kAuthors[(i * 5) % 16]}).dump()},
                  {"year", std::to_string(1985 + (i * 31) % 40)},
                  {"doi", fmt::format("10.{}/j.{}", 1000 + i % 90, i)},
                  {"abstractText", fmt::format("We study {} and report what we found.", kTopics[(i * 3) % 24])},
                  {"itemType", "journalArticle"},
                  {"origin", local ? "local" : "server"},
                  {"syncStatus", local ? "pending" : "synced"},
                  {"localVersion", 1},
                  {"isDeleted", false},
                  {"createdAt", fmt::format("2024-{:02}-{:02}T{:02}:{:02}:00Z", 1 + i % 12, 1 + i % 28, i % 24, i % 60)},
                  {"updatedAt", "2024-06-01T00:00:00Z"}};
        if (!local) {
            r["serverId"] = fmt::format("srv-{}", i);
            r["rawServerJson"] = json({{"id", fmt::format("srv-{}", i)}, {"attachment_count", i % 3}}).dump();
        }
        records.push_back(std::move(r));
    }
    return records;
}

// The same rows through one prepared INSERT in one transaction on a fresh account database, with
// the same schema, indexes and triggers: what writing them costs at the least.
double bare_inserts(const lib::App& app, const std::string& account, const json& records) {
    auto c = lib::account_db::open_account_db(app, account);
    if (!c) die(c.error());
    if (!c->exec("INSERT OR IGNORE INTO libraries(id,account_id,name,origin,sync_status) VALUES('__root__','" +
                 account + "','My Library','local','synced')"))
        die("root folder");
    return time_ms([&] {
        if (!c->exec("BEGIN IMMEDIATE")) die("begin");
        auto s = c->prepare(
            "INSERT INTO items(id,account_id,library_id,server_id,title,authors_json,year,doi,abstract_text,item_type,"
            "origin,sync_status,local_version,is_deleted,created_at,updated_at,raw_server_json) VALUES(?1,?2,?3,?4,?5,"
            "?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17)");
        if (!s) die(s.error().message);
        auto text = [](const json& r, const char* key) -> std::optional<std::string> {
            auto it = r.find(key);
            return it == r.end() ? std::nullopt : std::optional<std::string>(it->get<std::string>());
        };
        for (const auto& r : records) {
            s->reset();
            if (!s->bind_all(text(r, "id"), account, text(r, "libraryId"), text(r, "serverId"), text(r, "title"),
                             text(r, "authorsJson"), text(r, "year"), text(r, "doi"), text(r, "abstractText"),
                             text(r, "itemType"), text(r, "origin"), text(r, "syncStatus"), 1, 0, text(r, "createdAt"),
                             text(r, "updatedAt"), text(r, "rawServerJson")) ||
                !s->run())
                die("bare insert");
        }
        if (!c->exec("COMMIT")) die("commit");
    });
}

struct Scenario {
    std::string name;
    std::optional<std::string> q;
    std::optional<std::string> sort_by;
    std::optional<std::string> sort_order;
    std::uint32_t page = 1;
};

}  // namespace

int main(int argc, char** argv) {
    bench::answer_help(argc, argv,
                       "usage: commands_bench [--smoke | --listing-only]\n"
                       "  get_local_items through the page, the framework and the dispatcher at 100,000\n"
                       "  documents against the store's own call, then upsert_local_items of 10,000 and\n"
                       "  100,000 new documents against a bare prepared INSERT.\n"
                       "  --smoke         1,000 documents, few repetitions (CI)\n"
                       "  --listing-only  the listing without the writes");
    bool smoke = argc > 1 && std::string_view(argv[1]) == "--smoke";
    const bool listing_only = argc > 1 && std::string_view(argv[1]) == "--listing-only";
    const int documents = smoke ? 1000 : 100000;
    const int reps = smoke ? 3 : 21;
    std::filesystem::path dir = bench::scratch_dir("commands-bench");
    int status = 0;
    bench::Targets targets;
    {
        Page page(dir);
        auto built_at = Clock::now();
        fill(page, dir, documents, 50);
        double build_s = std::chrono::duration<double>(Clock::now() - built_at).count();
        auto app = lib::App::at(dir);
        auto connection = lib::account_db::open_account_db(app, kAccount);
        if (!connection) die(connection.error());

        std::vector<Scenario> scenarios = {
            {"root, default sort"},
            {"sort title asc", std::nullopt, "title", "asc"},
            {"sort year desc, page 20", std::nullopt, "year", "desc", smoke ? 2u : 20u},
            {"text query \"quantum\"", "quantum"},
        };
        fmt::print("\n{} documents (built in {:.1f} s)\n", documents, build_s);
        struct Row {
            std::string name;
            double command, body, store;
        };
        std::vector<Row> rows;
        for (const auto& s : scenarios) {
            json args = {{"accountId", kAccount}, {"libraryId", "__root__"}, {"page", s.page}, {"pageSize", 50}};
            if (s.q) args["q"] = *s.q;
            if (s.sort_by) args["sortBy"] = *s.sort_by;
            if (s.sort_order) args["sortOrder"] = *s.sort_order;
            auto store_call = [&] {
                auto r = lib::items::list_items_page_with_query(*connection, kAccount, "__root__", s.page, 50, s.q,
                                                                 s.sort_by, s.sort_order, std::nullopt);
                if (!r || r->items.empty()) die(s.name + ": store listing failed");
            };
            // What the command's body does, called directly: a fresh connection, one snapshot read
            // around the revision and the page.
            auto body_call = [&] {
                auto c = lib::account_db::open_account_db(app, kAccount);
                if (!c) die(c.error());
                if (!c->exec("BEGIN DEFERRED")) die("begin");
                if (!lib::library_mutations::cache_revision(*c)) die("revision");
                auto r = lib::items::list_items_page_with_query(*c, kAccount, "__root__", s.page, 50, s.q, s.sort_by,
                                                                 s.sort_order, std::nullopt);
                if (!r || r->items.empty()) die(s.name + ": store listing failed");
                if (!c->exec("COMMIT")) die("commit");
            };
            auto command_call = [&] { page.call("get_local_items", args); };
            // Interleaved, so drift on a shared machine touches the three alike.
            std::vector<double> store, body, command;
            store_call(), body_call(), command_call();
            for (int i = 0; i < reps; ++i) {
                store.push_back(time_ms(store_call));
                body.push_back(time_ms(body_call));
                command.push_back(time_ms(command_call));
            }
            rows.push_back({s.name, median_ms(command), median_ms(body), median_ms(store)});
        }
        fmt::print("{:<28} {:>10} {:>10} {:>10} {:>8} {:>8}  {}\n", "get_local_items, page of 50", "command",
                   "body", "store", "cmd/body", "cmd/store", "goal: command <= 1.2x the store's call as made");
        for (const auto& r : rows) {
            double ratio = r.command / r.body;
            fmt::print("{:<28} {:>10.2f} {:>10.2f} {:>10.2f} {:>7.2f}x {:>7.2f}x  {}\n", r.name, r.command, r.body,
                       r.store, ratio, r.command / r.store, ratio <= 1.2 ? "met" : "missed");
            targets.at_most("get_local_items " + r.name + " / body", ratio, 1.2);
        }
        fmt::print("(ms, p50 of {}; body: a fresh connection, the snapshot read and the listing, called directly; "
                   "store: the listing alone on an open connection)\n",
                   reps);

        // Writes: N new documents in one `upsert_local_items` call against the same rows through
        // a bare prepared INSERT, at a tenth of N and at N, so growth shows beside the cost.
        fmt::print("\n{:<28} {:>10} {:>10} {:>8}  {}\n", "upsert_local_items, new rows", "command", "bare", "ratio",
                   "goal: <= 10x the bare INSERT, linear");
        double command_small = 0;
        for (int n : {documents / 10, documents}) {
            if (listing_only) break;
            const std::string upserted = fmt::format("bench-upsert-{}", n), inserted = fmt::format("bench-insert-{}", n);
            page.call("upsert_local_libraries",
                      {{"accountId", upserted},
                       {"records", json::array({{{"id", "__root__"}, {"accountId", upserted}, {"name", "My Library"},
                                                 {"origin", "local"}, {"syncStatus", "synced"}, {"localVersion", 1}}})}});
            const json records = upsert_records(upserted, n, 0);
            const double command = time_ms([&] { page.call("upsert_local_items", {{"accountId", upserted}, {"records", records}}); });
            const double bare = bare_inserts(app, inserted, upsert_records(inserted, n, 0));
            fmt::print("{:<28} {:>10.1f} {:>10.1f} {:>7.2f}x  {}", fmt::format("{} documents", n), command, bare,
                       command / bare, command / bare <= 10.0 ? "met" : "missed");
            targets.at_most(fmt::format("upsert_local_items {} / bare INSERT", n), command / bare, 10);
            if (command_small > 0) {
                fmt::print("; T({})/T({}) = {:.1f}", n, documents / 10, command / command_small);
                targets.at_most(fmt::format("upsert_local_items T({})/T({}), linear", n, documents / 10),
                                command / command_small, 10);
            }
            fmt::print("\n");
            command_small = command;
            std::fflush(stdout);
        }
    }
    std::fflush(stdout);
    targets.print();
    return status;
}
