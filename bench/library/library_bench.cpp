// Times the document listing the way the listing command runs it: every call takes its
// account connection from open_account_db (a kept one when the last command left it clean),
// reads the revision and the page in one read transaction and lets the connection go. The library is shaped like a real one: titles of
// 3 to 20 words from a large vocabulary with accents and other scripts, 1 to 12 authors,
// abstracts, server records of about 2 KB with up to 5 children, up to 4 files per document,
// deleted rows, documents without server ids, Zotero and local copies of server documents,
// and folders from 10 to 10,000 documents.
//
// Each case's p50 is printed beside a baseline measured in the same run: a freshly opened
// connection (the store's pragmas, no kept connection) counting the account's rows from an index
// (SELECT COUNT(*)), the faster of two counts: the account's rows from an index of the account
// file, and its live rows from the narrowest index of the companion database. The first count
// through the command's path is printed beside it.
//
//   library_bench                       100,000 documents
//   library_bench --documents N         N documents (1,000,000 for the large figures)
//   library_bench --smoke               2,000 documents, one repetition (CI)
//
// With QUILLARY_BENCH_DIR set, the generated library is kept in that folder and reused;
// QUILLARY_BENCH_REBUILD=1 drops the kept library's companion database first, so the first open
// figure is its rebuild, QUILLARY_BENCH_ONLY=text runs only the cases whose names hold the text, and
// QUILLARY_BENCH_TRACE=1 prints each statement of each call with its time.
#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "bench/support.hpp"
#include "desktop/library/account_db.hpp"
#include "desktop/library/companion.hpp"
#include "desktop/library/items.hpp"
#include "desktop/library/meta.hpp"
#include "desktop/library/migrations.hpp"
#include "desktop/library/paths.hpp"

namespace lib = desktop::library;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kAccount = "bench-account";

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "library_bench: %s\n", what.c_str());
    std::exit(1);
}

template <class T, class E>
T must(std::expected<T, E> r, const std::string& what) {
    if (!r) {
        if constexpr (std::is_same_v<E, std::string>) die(what + ": " + r.error());
        else die(what + ": " + r.error().message);
    }
    if constexpr (!std::is_void_v<T>) return std::move(*r);
}

void must_exec(lib::db::Connection& c, const std::string& sql) {
    if (auto r = c.exec(sql); !r) die(sql.substr(0, 80) + ": " + r.error().message);
}

// ---- realistic text ----

class Text {
public:
    explicit Text(std::mt19937& rng) : rng_(rng) {
        const char* onsets[] = {"b", "c", "d", "f", "g", "h", "k", "l", "m", "n", "p", "r", "s", "t", "v", "st",
                                "tr", "pr", "ch", "th", "sp", "gr", "pl", "cr", "qu", ""};
        const char* vowels[] = {"a", "e", "i", "o", "u", "io", "ea", "ou", "é", "ü", "ö", "à", "y"};
        const char* codas[] = {"", "n", "r", "s", "l", "t", "nd", "st", "x", "m", "ng", "ct"};
        std::uniform_int_distribution<int> syllables(1, 4);
        for (int w = 0; w < 20000; ++w) {
            std::string word;
            for (int s = 0, n = syllables(rng); s < n; ++s) {
                word += onsets[rng() % std::size(onsets)];
                // Accented vowels are rarer than plain ones.
                std::size_t v = rng() % std::size(vowels);
                if (v >= 8 && rng() % 4) v = rng() % 8;
                word += vowels[v];
                word += codas[rng() % std::size(codas)];
            }
            words_.push_back(std::move(word));
        }
        // Words of other scripts, and common English ones at the head of the distribution.
        const char* others[] = {"量子", "神经网络", "蛋白质", "機械学習", "データ", "нейронные", "сети", "модель",
                                "анализ", "δυναμική", "θεωρία", "ανάλυση", "تحليل", "شبكة", "학습", "모델",
                                "Schrödinger", "Gödel", "Fourier", "Poincaré", "Erdős", "Dvořák", "Łukasiewicz"};
        for (const char* o : others) words_.insert(words_.begin() + static_cast<long>(rng() % 2000), o);
        const char* common[] = {"of", "the", "and", "in", "for", "a", "on", "with", "learning", "analysis",
                                "model", "network", "quantum", "cell", "protein", "theory", "data", "climate"};
        for (const char* c : common) words_.insert(words_.begin(), c);
        const char* given[] = {"Anna", "José", "Wei", "Chidi", "Jürgen", "Giulia", "Haruto", "Zofia", "Minh",
                               "Ana", "Omar", "Olga", "Léa", "Lars", "Priya", "Søren", "Ioana", "Kwame", "Yuki",
                               "Mateo", "Fatima", "Ilya", "Noor", "Björn", "Aoife", "Thandiwe", "Ömer", "Chloé"};
        for (int a = 0; a < 8000; ++a) {
            std::string family = words_[18 + rng() % 19000];
            family[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(family[0])));
            authors_.push_back(family + ", " + given[rng() % std::size(given)]);
        }
    }

    // A word, common ones far more often than rare ones (roughly Zipf).
    const std::string& word() {
        double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
        auto rank = static_cast<std::size_t>(std::pow(static_cast<double>(words_.size()), u)) - 1;
        return words_[std::min(rank, words_.size() - 1)];
    }
    std::string words(int n) {
        std::string out;
        for (int i = 0; i < n; ++i) {
            if (i) out += ' ';
            out += word();
        }
        if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 32);
        return out;
    }
    std::string title() { return words(std::uniform_int_distribution<int>(3, 20)(rng_)); }
    std::string authors_json() {
        std::string out = "[";
        for (int i = 0, n = std::uniform_int_distribution<int>(1, 12)(rng_); i < n; ++i)
            out += fmt::format("{}\"{}\"", i ? "," : "", authors_[rng_() % authors_.size()]);
        return out + "]";
    }

private:
    std::mt19937& rng_;
    std::vector<std::string> words_;
    std::vector<std::string> authors_;
};

std::string json_text(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

struct Library {
    int documents = 0;
    int rows = 0;
    int files = 0;
    std::vector<std::pair<std::string, int>> folders;  // a folder of each size, with its size
};

// Writes the library straight into a file at the latest schema, as an earlier run of the
// application left it: the first open of the benchmark then builds the companion database.
Library build(const std::filesystem::path& db_path, int documents, std::mt19937& rng) {
    std::filesystem::create_directories(db_path.parent_path());
    auto c = must(lib::db::Connection::open(db_path), "create");
    must_exec(c, "PRAGMA journal_mode = WAL; PRAGMA synchronous = OFF;");
    for (int step = 1; step <= lib::migrations::kLatestVersion; ++step)
        must_exec(c, std::string(lib::migrations::step_sql(step)));
    must_exec(c, fmt::format("PRAGMA user_version = {}", lib::migrations::kLatestVersion));
    Text text(rng);
    Library info;
    info.documents = documents;
    auto pct = [&] { return static_cast<int>(rng() % 100); };

    must_exec(c, "BEGIN");
    must_exec(c, fmt::format("INSERT INTO libraries(id,account_id,name,origin,sync_status) VALUES "
                             "('__root__','{}','My Library','local','synced')",
                             kAccount));
    // Folders from 10 to 10,000 documents (capped by the library), and many small ones.
    std::vector<int> sizes;
    for (int s : {10'000, 3'000, 1'000, 300, 100, 30, 10})
        if (s <= documents / 5 || s == 10) sizes.push_back(s);
    const int small = std::max(5, documents / 1000);
    for (int f = 0; f < small; ++f) sizes.push_back(10 + static_cast<int>(rng() % 190));
    auto folder = must(c.prepare("INSERT INTO libraries(id,account_id,server_id,name,origin,sync_status,parent_id,"
                                 "created_at,updated_at) VALUES (?1,?2,?3,?4,?5,'synced',?6,?7,?7)"),
                       "prepare folders");
    for (std::size_t f = 0; f < sizes.size(); ++f) {
        std::string id = fmt::format("folder-{}", f);
        const bool server = f % 5 != 4;
        folder.reset();
        must(folder.bind_all(id, kAccount, server ? std::optional<std::string>(fmt::format("sf-{}", f)) : std::nullopt,
                             text.words(1 + static_cast<int>(rng() % 4)), server ? "server" : "local",
                             f >= 7 ? std::optional<std::string>(fmt::format("folder-{}", f % 7)) : std::nullopt,
                             "2023-05-01T10:00:00Z"),
             "bind folder");
        must(folder.run(), "insert folder");
        if (f < 7) info.folders.emplace_back(id, sizes[f]);
    }

    auto item = must(c.prepare("INSERT INTO items(id,account_id,library_id,server_id,zotero_library_key,"
                               "zotero_item_key,title,authors_json,year,doi,abstract_text,item_type,origin,sync_status,"
                               "local_version,is_deleted,created_at,updated_at,server_updated_at,raw_zotero_json,"
                               "raw_server_json) VALUES (?1,?2,'__root__',?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,"
                               "?15,?16,?17,?18,?19,?20)"),
                     "prepare items");
    auto member = must(c.prepare("INSERT OR IGNORE INTO item_collections(account_id,item_id,collection_id,sync_status) "
                                 "VALUES (?1,?2,?3,?4)"),
                       "prepare members");
    auto file = must(c.prepare("INSERT INTO item_files(id,account_id,item_id,file_role,managed_rel_path,"
                               "original_file_name,mime_type,file_size,sha256,availability_status,copy_status,"
                               "created_at,updated_at,remote_attachment_id,upload_status) VALUES (?1,?2,?3,?4,?5,?6,"
                               "'application/pdf',?7,?8,'available','copied',?9,?9,?10,?11)"),
                     "prepare files");
    const char* types[] = {"journalArticle", "conferencePaper", "preprint", "book", "bookSection", "thesis", "report"};
    std::vector<std::string> live_ids;
    live_ids.reserve(static_cast<std::size_t>(documents));
    const auto base = std::chrono::sys_days(std::chrono::year(2017) / 1 / 1);
    for (int i = 0; i < documents; ++i) {
        const int kind = pct();
        const std::string origin = kind < 70 ? "server" : kind < 90 ? "zotero" : "local";
        const std::string id = origin == "server" ? fmt::format("srv-{:07}", i) : fmt::format("{}-{:07}", origin, i);
        std::optional<std::string> server_id;
        if (origin == "server") server_id = fmt::format("S{:07}", i);
        else if (pct() < 50) server_id = fmt::format("S{:07}", i);  // uploaded
        else if (pct() < 5) server_id = "";                       // an empty server id counts as none
        const bool deleted = pct() < 3;
        const std::string title = text.title();
        const std::string authors = text.authors_json();
        std::optional<std::string> year;
        if (pct() >= 5) year = std::to_string(1950 + static_cast<int>(std::pow(rng() % 10000 / 10000.0, 0.35) * 75));
        const std::string abstract = pct() < 85 ? text.words(60 + static_cast<int>(rng() % 180)) : std::string();
        const auto created = base + std::chrono::seconds(rng() % (8LL * 365 * 86400));
        const auto updated = created + std::chrono::seconds(pct() < 60 ? 0 : rng() % (400LL * 86400));
        const std::string created_at = fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", created);
        const std::string updated_at = fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", updated);
        const std::string doi = fmt::format("10.{}/{}.{}", 1000 + rng() % 9000, text.word(), i);

        // Children of the server record, and the document's files: a file the server
        // already knows is one of its children.
        const int children = origin == "zotero" ? 0 : static_cast<int>(rng() % 6);
        const int nfiles = std::array{0, 0, 0, 1, 1, 1, 1, 1, 1, 2, 2, 2, 3, 4}[rng() % 14];
        std::optional<std::string> raw_server;
        if (server_id && !server_id->empty()) {
            std::string kids;
            for (int k = 0; k < children; ++k)
                kids += fmt::format("{}{{\"id\":\"att-{}-{}\",\"filename\":\"{}.pdf\",\"contentType\":\"application/pdf\","
                                    "\"size\":{},\"md5\":\"{:032x}\"}}",
                                    k ? "," : "", i, k, json_text(text.word()), 50'000 + rng() % 5'000'000,
                                    static_cast<unsigned long long>(rng()) * 7919u + static_cast<unsigned>(k));
            raw_server = fmt::format(
                "{{\"id\":\"{}\",\"title\":\"{}\",\"authors\":{},\"year\":{},\"doi\":\"{}\",\"abstract\":\"{}\","
                "\"attachment_count\":{},\"children\":[{}],\"tags\":[\"{}\",\"{}\"],\"updated_at\":\"{}\"}}",
                *server_id, json_text(title), authors, year ? *year : "null", doi,
                json_text(abstract.substr(0, 1300)), pct() < 10 ? children + 1 : children, kids,
                json_text(text.word()), json_text(text.word()), updated_at);
        }
        std::optional<std::string> raw_zotero;
        if (origin == "zotero")
            raw_zotero = fmt::format("{{\"key\":\"Z{:07}\",\"version\":{},\"itemType\":\"{}\",\"title\":\"{}\","
                                     "\"creators\":{},\"date\":\"{}\",\"DOI\":\"{}\"}}",
                                     i, rng() % 5000, types[rng() % std::size(types)], json_text(title), authors,
                                     year.value_or(""), doi);
        const bool synced = server_id && !server_id->empty() && pct() >= 2;
        item.reset();
        must(item.bind_all(id, kAccount, server_id,
                           origin == "zotero" ? std::optional<std::string>("1") : std::nullopt,
                           origin == "zotero" ? std::optional<std::string>(fmt::format("Z{:07}", i)) : std::nullopt,
                           title, authors, year, doi, abstract.empty() ? std::nullopt : std::optional<std::string>(abstract),
                           types[rng() % std::size(types)], origin, synced ? "synced" : "pending",
                           static_cast<std::int64_t>(1 + rng() % 3), deleted ? 1 : 0, created_at, updated_at,
                           raw_server ? std::optional<std::string>(updated_at) : std::nullopt, raw_zotero, raw_server),
             "bind item");
        must(item.run(), "insert item");
        ++info.rows;
        // A few server documents also have a local or Zotero copy of their own.
        if (origin == "server" && pct() < 4) {
            item.reset();
            must(item.bind_all(fmt::format("copy-{:07}", i), kAccount, server_id, std::nullopt, std::nullopt, title,
                               authors, year, doi, std::nullopt, "journalArticle", pct() < 50 ? "zotero" : "local",
                               "synced", static_cast<std::int64_t>(1), 0, created_at, updated_at, std::nullopt,
                               std::nullopt, std::nullopt),
                 "bind copy");
            must(item.run(), "insert copy");
            ++info.rows;
        }
        for (int k = 0; k < nfiles; ++k) {
            std::optional<std::string> remote;
            if (k < children && pct() < 70) remote = fmt::format("att-{}-{}", i, k);
            else if (pct() < 30) remote = fmt::format("att-up-{}-{}", i, k);
            file.reset();
            must(file.bind_all(fmt::format("file-{:07}-{}", i, k), kAccount, id, k == 0 ? "primary_pdf" : "supplement",
                               fmt::format("{:016x}{:016x}.pdf", i, k), text.word() + ".pdf",
                               static_cast<std::int64_t>(50'000 + rng() % 9'000'000), fmt::format("{:016x}{:048x}", i, k),
                               created_at, remote, remote ? "uploaded" : "pending_upload"),
                 "bind file");
            must(file.run(), "insert file");
            ++info.files;
        }
        if (!deleted) live_ids.push_back(id);
    }
    // Memberships: each sized folder takes that many random documents.
    for (std::size_t f = 0; f < sizes.size(); ++f) {
        for (int k = 0; k < sizes[f] && !live_ids.empty(); ++k) {
            member.reset();
            must(member.bind_all(kAccount, live_ids[rng() % live_ids.size()], fmt::format("folder-{}", f),
                                 pct() < 2 ? "pending" : "synced"),
                 "bind member");
            must(member.run(), "insert member");
        }
    }
    must_exec(c, "COMMIT");
    must_exec(c, "ANALYZE");
    return info;
}

// The same figures for a library an earlier run built and kept.
Library describe(const std::filesystem::path& db_path, int documents) {
    auto c = must(lib::db::Connection::open(db_path), "reopen");
    Library info;
    info.documents = documents;
    info.rows = static_cast<int>(must(lib::db::query_int(c, "SELECT COUNT(*) FROM items"), "rows"));
    info.files = static_cast<int>(must(lib::db::query_int(c, "SELECT COUNT(*) FROM item_files"), "files"));
    auto s = must(c.prepare("SELECT collection_id, COUNT(*) FROM item_collections WHERE collection_id IN ('folder-0',"
                            "'folder-1','folder-2','folder-3','folder-4','folder-5','folder-6') GROUP BY 1 ORDER BY "
                            "CAST(substr(collection_id,8) AS INTEGER)"),
                  "folders");
    while (must(s.step(), "folders")) info.folders.emplace_back(must(s.text(0), "folder"), static_cast<int>(s.column_int64(1)));
    return info;
}

// Takes the listing's support data away from a kept library (its companion database), so the
// next open builds it again, as the first open of a library another program wrote does.
void drop_support(const std::filesystem::path& db_path) {
    for (const char* suffix : {"", "-wal", "-shm"})
        std::filesystem::remove(db_path.parent_path() / (std::string(lib::companion::kFileName) + suffix));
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

double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The CPU time of each call beside its wall time: on a shared, busy machine the wall time
// also counts the time the call waited for a core.
struct Timings {
    std::vector<double> wall, cpu;
};

Timings repeat_both(int n, const std::function<void()>& fn) {
    // The first call warms the page cache; a case that takes seconds is timed once more only.
    if (time_ms(fn) > 2000.0) n = 1;
    Timings out;
    for (int i = 0; i < n; ++i) {
        const double cpu_start = thread_cpu_ms();
        out.wall.push_back(time_ms(fn));
        out.cpu.push_back(thread_cpu_ms() - cpu_start);
    }
    return out;
}

std::vector<double> repeat(int n, const std::function<void()>& fn) { return repeat_both(n, fn).wall; }

struct Scenario {
    std::string name;
    std::string folder = lib::kRootFolderId;
    std::uint32_t page = 1;
    std::optional<std::string> query = std::nullopt;
    std::optional<std::string> sort = std::nullopt;
    std::optional<std::string> order = std::nullopt;
};

constexpr std::uint32_t kPageSize = 50;

// The listing command's work: its account connection, one read transaction around the
// revision and the page, and the connection let go.
int trace_statement(unsigned, void*, void* stmt, void* ns) {
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    fmt::print(stderr, "  {:8.2f} ms  {}\n", static_cast<double>(*static_cast<sqlite3_int64*>(ns)) / 1e6,
               std::string_view(sql ? sql : "").substr(0, 160));
    return 0;
}

void list_page(const lib::App& app, const Scenario& s) {
    auto c = must(lib::account_db::open_account_db(app, kAccount), "open");
    // QUILLARY_BENCH_TRACE=1 prints every statement of the call with its time.
    static const bool trace = std::getenv("QUILLARY_BENCH_TRACE") != nullptr;
    if (trace) sqlite3_trace_v2(c.handle(), SQLITE_TRACE_PROFILE, trace_statement, nullptr);
    must_exec(c, "BEGIN DEFERRED");
    auto revision = lib::library_mutations::cache_revision(c);
    if (!revision) die(revision.error());
    auto page = lib::items::list_items_page_with_query(c, kAccount, s.folder, s.page, kPageSize, s.query, s.sort,
                                                       s.order, std::nullopt);
    if (!page) die(s.name + ": " + page.error());
    if (page->items.empty() && !s.query) die(s.name + ": empty page");
    must_exec(c, "COMMIT");
}

// The baseline's connection: opened anew, with the pragmas every account connection gets (the
// companion's count opens the companion file itself the same way).
std::int64_t count_rows_fresh(const std::filesystem::path& db_path, const char* sql) {
    auto c = must(lib::db::Connection::open(db_path), "open");
    must(c.busy_timeout(lib::account_db::kBusyTimeoutMs), "busy timeout");
    must_exec(c, lib::account_db::kPragmas);
    must_exec(c, lib::account_db::kReadPragmas);
    auto s = must(c.prepare(sql), "count");
    must(s.bind(1, std::string_view(kAccount)), "bind");
    must(s.step(), "count");
    return s.column_int64(0);
}

// What an account connection costs when none is kept: the open, the store's pragmas, the schema
// check, the companion with its triggers and the check of its fingerprint.
void open_unkept(const std::filesystem::path& db_path) {
    auto c = must(lib::db::Connection::open(db_path), "open");
    must(c.busy_timeout(lib::account_db::kBusyTimeoutMs), "busy timeout");
    must_exec(c, lib::account_db::kPragmas);
    must_exec(c, lib::account_db::kReadPragmas);
    must(lib::migrations::migrate(c), "schema");
    must(lib::companion::attach(c, db_path), "companion");
    if (!must(lib::companion::current(c, db_path), "fingerprint")) die("the companion is not current");
}

std::int64_t count_rows(const lib::App& app, const char* sql) {
    auto c = must(lib::account_db::open_account_db(app, kAccount), "open");
    auto s = must(c.prepare(sql), "count");
    must(s.bind(1, std::string_view(kAccount)), "bind");
    must(s.step(), "count");
    return s.column_int64(0);
}

int run(int documents, int reps, const std::filesystem::path& dir) {
    lib::App app = lib::App::at(dir / fmt::format("data-{}", documents));
    auto paths = must(lib::ensure_account_dirs(app, kAccount), "folders");
    std::mt19937 rng(42);
    auto built_at = Clock::now();
    Library info;
    if (std::filesystem::exists(paths.db_path)) {
        info = describe(paths.db_path, documents);  // kept from an earlier run
        // QUILLARY_BENCH_REBUILD=1 times the first open that builds the support data again.
        if (std::getenv("QUILLARY_BENCH_REBUILD")) drop_support(paths.db_path);
    } else {
        info = build(paths.db_path, documents, rng);
    }
    const double build_s = std::chrono::duration<double>(Clock::now() - built_at).count();
    const double first_open = time_ms([&] { must(lib::account_db::open_account_db(app, kAccount), "first open"); });
    const auto file_mb = static_cast<double>(std::filesystem::file_size(paths.db_path)) / (1024.0 * 1024.0);
    const auto companion_mb =
        static_cast<double>(std::filesystem::file_size(paths.db_dir / lib::companion::kFileName)) / (1024.0 * 1024.0);

    // The account's rows counted from an index of the account file (account and folder), read
    // without the table.
    const char* table_count = "SELECT COUNT(*) FROM items WHERE account_id = ?1";
    if (std::getenv("QUILLARY_BENCH_ONLY")) reps = 2;
    const Timings account_base = repeat_both(reps, [&] { count_rows_fresh(paths.db_path, table_count); });
    // The live rows from the smallest index that holds account and liveness.
    const char* live_count = "SELECT COUNT(*) FROM ls_rows WHERE account_id = ?1 AND is_deleted = 0";
    const Timings companion_base =
        repeat_both(reps, [&] { count_rows_fresh(paths.db_dir / lib::companion::kFileName, live_count); });
    const bool account_faster = median_ms(account_base.wall) <= median_ms(companion_base.wall);
    const Timings& base = account_faster ? account_base : companion_base;
    const double baseline = median_ms(base.wall);
    const double baseline_cpu = median_ms(base.cpu);
    const double command_count = median_ms(repeat(reps, [&] { count_rows(app, table_count); }));
    const double open_only = median_ms(repeat(reps, [&] { must(lib::account_db::open_account_db(app, kAccount), "open"); }));
    const double open_unkept_ms = median_ms(repeat(reps, [&] { open_unkept(paths.db_path); }));

    std::vector<Scenario> scenarios;
    const std::uint32_t far_page = static_cast<std::uint32_t>(std::max(2, std::min(1000, documents / 2 / static_cast<int>(kPageSize))));
    for (const char* sort : {"created_at", "updated_at", "year", "title", "authors", "attachment_count"})
        for (const char* order : {"desc", "asc"})
            for (std::uint32_t page : {1u, far_page})
                scenarios.push_back({fmt::format("{} {} page {}", sort, order, page), lib::kRootFolderId, page,
                                     std::nullopt, sort, order});
    scenarios.push_back({"default sort page 1"});
    for (const char* q : {"learning", "Jürgen", "of the", "神经网络"})
        scenarios.push_back({fmt::format("text \"{}\" page 1", q), lib::kRootFolderId, 1, q});
    scenarios.push_back({"text \"learning\" title asc", lib::kRootFolderId, 1, "learning", "title", "asc"});
    for (const auto& [folder, size] : info.folders) {
        scenarios.push_back({fmt::format("folder of {} page 1", size), folder});
        if (size >= 1000)
            scenarios.push_back({fmt::format("folder of {} title asc", size), folder, 1, std::nullopt, "title", "asc"});
    }

    fmt::print("\n{} documents ({} rows, {} files, {:.0f} MiB, companion {:.0f} MiB; built in {:.1f} s); first open "
               "with its companion {:.0f} ms\n",
               info.documents, info.rows, info.files, file_mb, companion_mb, build_s, first_open);
    fmt::print("baseline, fresh connection + indexed SELECT COUNT(*), the faster of the account file's count of the "
               "account's rows (p50 {:.2f} ms) and the companion's count of its live rows (p50 {:.2f} ms): p50 "
               "{:.2f} ms, CPU {:.2f} ms; the account file's count through the command's connection {:.2f} ms "
               "(taking that connection alone {:.2f} ms, opening one anew {:.2f} ms)\n",
               median_ms(account_base.wall), median_ms(companion_base.wall), baseline, baseline_cpu, command_count,
               open_only, open_unkept_ms);
    std::fflush(stdout);
    // A library of a million documents has its own goal: every case under 500 ms.
    const bool large = documents >= 1'000'000;
    fmt::print("{:<34} {:>10} {:>8} {:>8} {:>8}  {}\n", "command path, page size 50", "p50 ms", "ratio", "CPU ms",
               "ratio", large ? "target (<500 ms)" : "target (<50 ms, <=3x)");
    int met = 0;
    bench::Targets targets;
    const char* only = std::getenv("QUILLARY_BENCH_ONLY");  // a part of the case names to run
    for (const auto& s : scenarios) {
        if (only && s.name.find(only) == std::string::npos) continue;
        const Timings t = repeat_both(reps, [&] { list_page(app, s); });
        const double p50 = median_ms(t.wall);
        const double cpu = median_ms(t.cpu);
        const double ratio = p50 / baseline;
        const double limit = large ? 500.0 : 50.0;
        const bool ok = p50 < limit && (large || ratio <= 3.0);
        met += ok;
        targets.at_most(s.name + " p50", p50, limit, " ms");
        if (!large) targets.at_most(s.name + " / COUNT(*) baseline", ratio, 3);
        fmt::print("{:<34} {:>10.2f} {:>7.2f}x {:>8.2f} {:>7.2f}x  {}\n", s.name, p50, ratio, cpu, cpu / baseline_cpu,
                   ok              ? "met"
                   : p50 < limit   ? "above 3x"
                   : cpu < limit   ? fmt::format("over {:.0f} ms wall, under {:.0f} ms CPU", limit, limit)
                                   : fmt::format("over {:.0f} ms", limit));
        std::fflush(stdout);
    }
    fmt::print("{} of {} cases met the target\n", met, scenarios.size());
    std::fflush(stdout);
    targets.print();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bench::answer_help(argc, argv,
                       "usage: library_bench [--smoke | --documents N]\n"
                       "  The document listing at 100,000 documents the way the listing command runs it, on a\n"
                       "  fresh connection per call, against an indexed COUNT(*) on a fresh connection (target:\n"
                       "  each case under 50 ms and at most 3x; at 1,000,000 documents each under 500 ms).\n"
                       "  --smoke        2,000 documents, one repetition (CI)\n"
                       "  --documents N  N documents\n"
                       "  QUILLARY_BENCH_DIR=DIR      keep the generated library in DIR and reuse it\n"
                       "  QUILLARY_BENCH_REBUILD=1    drop a kept library's support data first\n"
                       "  QUILLARY_BENCH_ONLY=TEXT    only the cases whose names hold TEXT\n"
                       "  QUILLARY_BENCH_TRACE=1      print each statement of each call with its time");
    bool smoke = argc > 1 && std::string_view(argv[1]) == "--smoke";
    int only = argc > 2 && std::string_view(argv[1]) == "--documents" ? std::atoi(argv[2]) : 0;
    // QUILLARY_BENCH_DIR keeps the generated library there and reuses it on the next run.
    const char* keep_dir = std::getenv("QUILLARY_BENCH_DIR");
    std::filesystem::path dir;
    if (keep_dir && *keep_dir) {
        dir = keep_dir;
    } else {
        // A full run's library is several hundred megabytes: it goes however the run ends.
        dir = bench::scratch_dir("quillary-bench");
    }
    if (smoke) return run(2'000, 1, dir);
    return run(only > 0 ? only : 100'000, only >= 500'000 ? 5 : 9, dir);
}
