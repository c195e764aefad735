// Every command of ours that writes the library file, cut between the library file's commit and
// the support file's: the harness runs with a write shim preloaded that ends it at the first write
// to the support file's log after one to the library file's. The next process must answer every
// listing case (each sort in both orders on two pages, the default sort, text queries, folders,
// with their pending flags) as a process that builds the support file afresh does.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/base64/base64.hpp"
#include "common/http/testing/net_fixture.hpp"
#include "desktop/app/commands/dispatcher.hpp"
#include "desktop/app/commands/tests/harness_process.hpp"
#include "desktop/app/updater/updater.hpp"
#include "desktop/library/account_db.hpp"
#include "desktop/library/app_data_dir.hpp"
#include "desktop/library/companion.hpp"
#include "desktop/library/db/sqlite.hpp"
#include "desktop/library/file_store.hpp"
#include "desktop/library/import/testing/job_graph.hpp"
#include "desktop/library/import/tests/support_crash/shim_env.hpp"
#include "desktop/library/migrations.hpp"
#include "desktop/zotero/tests/zotero_fixture.hpp"

namespace desktop::app::commands {
namespace {

namespace fs = std::filesystem;
namespace lib = desktop::library;
namespace imp = desktop::library::import;
namespace zt = desktop::zotero::testing;
using nlohmann::json;
using testing::Answer;
using testing::HarnessProcess;
using testing::TempDir;

constexpr const char* kAccount = "acc";

fs::path db_dir(const fs::path& home) { return home / lib::kAppDirName / "accounts" / kAccount / "db"; }
fs::path files_dir(const fs::path& home) { return home / lib::kAppDirName / "accounts" / kAccount / "files"; }

// ---- the library before the write ----

struct Doc {
    const char* id;
    const char* folder;
    const char* server_id;
    const char* title;
    const char* authors;
    const char* year;
    const char* origin;
    const char* status;
    int deleted;
    const char* created;
    const char* updated;
    const char* server_record;
};

// Server documents with their records' attachment figures, a Zotero copy of one of them, local
// documents, a deleted one; folders from the server and local ones, memberships sent and not.
const Doc kDocs[] = {
    {"srv0", "__root__", "S0", "Learning of the protein folds", R"(["Jürgen Schmidt"])", "2019", "server", "synced", 0,
     "2024-01-01T10:00:00Z", "2024-03-01T10:00:00Z", R"({"id":"S0","attachment_count":1,"children":[{"id":"a0"}]})"},
    {"srv1", "f1", "S1", "神经网络 learning survey", R"(["Ada Lovelace"])", "2020", "server", "synced", 0,
     "2024-01-02T10:00:00Z", "2024-01-02T10:00:00Z",
     R"({"id":"S1","attachment_count":2,"children":[{"id":"a1"},{"id":"a1b"}]})"},
    {"srv2", "f1", "S2", "Graph theory of the cell", R"(["Wei Zhang","Jürgen Beck"])", "2018", "server", "synced", 0,
     "2024-01-03T10:00:00Z", "2024-02-10T10:00:00Z", R"({"id":"S2","attachment_count":3,"children":[]})"},
    {"srv3", "__root__", "S3", "Climate models and data", R"(["Omar Haddad"])", "2021", "server", "synced", 0,
     "2024-01-04T10:00:00Z", "2024-01-04T10:00:00Z", nullptr},
    {"srv4", "f1", "S4", "Deep learning for climate", R"(["Léa Martin"])", "2022", "server", "synced", 0,
     "2024-01-05T10:00:00Z", "2024-01-20T10:00:00Z", R"({"id":"S4","attachment_count":0,"children":[]})"},
    {"srv5", "f3", "S5", "Quantum analysis of the data", R"(["Anna Berg"])", "2017", "server", "synced", 0,
     "2024-01-06T10:00:00Z", "2024-01-06T10:00:00Z", R"({"id":"S5","children":[{"id":"a5"}]})"},
    {"zot1", "f2", "S1", "神经网络 learning survey", R"(["Ada Lovelace"])", "2020", "zotero", "pending", 0,
     "2024-01-07T10:00:00Z", "2024-01-07T10:00:00Z", nullptr},
    {"loc0", "__root__", nullptr, "A local paper on learning", R"(["Priya Nair"])", "2023", "local", "pending", 0,
     "2024-02-01T10:00:00Z", "2024-02-01T10:00:00Z", nullptr},
    {"loc1", "f2", nullptr, "Notes of the lab", R"(["Søren Olsen"])", nullptr, "local", "pending", 0,
     "2024-02-02T10:00:00Z", "2024-02-02T10:00:00Z", nullptr},
    {"del0", "__root__", "S9", "Deleted learning notes", R"(["Anna Berg"])", "2016", "server", "synced", 1,
     "2024-01-08T10:00:00Z", "2024-01-08T10:00:00Z", nullptr},
};

void must(lib::db::Connection& c, const std::string& sql) {
    auto r = c.exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message;
}

// Written straight into the library file, as an earlier run left it: the first process builds
// the support file from it.
void write_library(const fs::path& home) {
    fs::create_directories(db_dir(home));
    fs::create_directories(files_dir(home));
    std::ofstream(files_dir(home) / "local.pdf", std::ios::binary) << "%PDF-1.7 a local paper on learning";
    auto sha = lib::file_store::compute_sha256(files_dir(home) / "local.pdf");
    ASSERT_TRUE(sha);
    auto opened = lib::db::Connection::open(db_dir(home) / "quillary.db");
    ASSERT_TRUE(opened);
    auto& c = *opened;
    must(c, lib::account_db::kPragmas);
    ASSERT_TRUE(lib::migrations::migrate(c));
    must(c, "INSERT INTO libraries(id,account_id,server_id,name,origin,sync_status) VALUES "
            "('__root__','acc',NULL,'My Library','local','synced'),('f1','acc','s-f1','Reading','server','synced'),"
            "('f2','acc',NULL,'Thesis','local','pending'),('f3','acc','s-f3','Archive','server','synced')");
    auto item = c.prepare("INSERT INTO items(id,account_id,library_id,server_id,title,authors_json,year,origin,"
                          "sync_status,local_version,is_deleted,created_at,updated_at,raw_server_json) VALUES(?1,'acc',"
                          "?2,?3,?4,?5,?6,?7,?8,1,?9,?10,?11,?12)");
    ASSERT_TRUE(item);
    auto text = [](const char* s) { return s ? std::optional<std::string>(s) : std::nullopt; };
    for (const auto& d : kDocs) {
        item->reset();
        ASSERT_TRUE(item->bind_all(std::string(d.id), std::string(d.folder), text(d.server_id), std::string(d.title),
                                   std::string(d.authors), text(d.year), std::string(d.origin), std::string(d.status),
                                   d.deleted, std::string(d.created), std::string(d.updated), text(d.server_record)));
        ASSERT_TRUE(item->run());
    }
    must(c, "INSERT INTO item_collections(account_id,item_id,collection_id,sync_status) VALUES "
            "('acc','srv1','f1','synced'),('acc','srv2','f1','synced'),('acc','srv4','f1','synced'),"
            "('acc','srv5','f3','synced'),('acc','zot1','f2','pending'),('acc','loc1','f2','pending'),"
            "('acc','srv0','f2','synced')");
    auto file = c.prepare("INSERT INTO item_files(id,account_id,item_id,file_role,managed_rel_path,sha256,"
                          "availability_status,copy_status,file_size,original_file_name,remote_attachment_id,"
                          "upload_status) VALUES(?1,'acc',?2,?3,?4,?5,'available','copied',?6,?7,?8,?9)");
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->bind_all(std::string("file-loc0"), std::string("loc0"), std::string("primary_pdf"),
                               std::string("local.pdf"), *sha,
                               static_cast<std::int64_t>(fs::file_size(files_dir(home) / "local.pdf")),
                               std::string("local.pdf"), std::nullopt, std::string("pending_upload")));
    ASSERT_TRUE(file->run());
    for (const auto& [id, item_id, remote] : {std::tuple{"file-srv0", "srv0", "a0"}, {"file-srv2", "srv2", "a2-up"}}) {
        file->reset();
        ASSERT_TRUE(file->bind_all(std::string(id), std::string(item_id), std::string("supplement"),
                                   std::string(id) + ".pdf", std::string(64, 'b'), std::int64_t{2048},
                                   std::string(id) + ".pdf", std::string(remote), std::string("uploaded")));
        ASSERT_TRUE(file->run());
    }
}

// ---- the listing ----

// Every case of the library benchmark, on pages of three: each sort in both orders on its
// first two pages, the default sort, text queries with and without a sort, and each folder.
std::vector<json> listing_calls() {
    std::vector<json> calls;
    auto call = [&](const char* folder, int page, std::optional<const char*> q, std::optional<const char*> sort,
                    std::optional<const char*> order) {
        json a = {{"accountId", kAccount}, {"libraryId", folder}, {"page", page}, {"pageSize", 3}};
        if (q) a["q"] = *q;
        if (sort) a["sortBy"] = *sort;
        if (order) a["sortOrder"] = *order;
        calls.push_back(a);
    };
    for (const char* sort : {"created_at", "updated_at", "year", "title", "authors", "attachment_count"})
        for (const char* order : {"desc", "asc"})
            for (int page : {1, 2}) call("__root__", page, {}, sort, order);
    call("__root__", 1, {}, {}, {});
    for (const char* q : {"learning", "Jürgen", "of the", "神经网络"}) call("__root__", 1, q, {}, {});
    call("__root__", 1, "learning", "title", "asc");
    for (const char* folder : {"f1", "f2", "f3"}) {
        call(folder, 1, {}, {}, {});
        call(folder, 1, {}, "title", "asc");
    }
    return calls;
}

std::vector<std::string> listing(HarnessProcess& h) {
    std::vector<std::string> out;
    for (const auto& call : listing_calls()) {
        const Answer a = h.call("get_local_items", call);
        EXPECT_TRUE(a.ok) << call.dump() << ": " << a.raw;
        out.push_back(call.dump() + " -> " + a.raw);
    }
    return out;
}

// ---- what a row does ----

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A state the row's setting up leaves for its write: the revision, the owner generation of the
// page, the Zotero library and the import job, a lease or a token.
struct Scene {
    fs::path home;
    std::vector<std::string> args = {"--test-commands"};
    std::unique_ptr<HarnessProcess> harness = start();
    json state = json::object();
    std::unique_ptr<zt::ZoteroFixture> zotero;

    std::unique_ptr<HarnessProcess> start() const {
        return std::make_unique<HarnessProcess>(home, args, QUILLARY_COMMAND_HARNESS, support_crash::shim_settings());
    }
    HarnessProcess& h() { return *harness; }
    // The process is killed where it stands, and a new one (with the shim) has not opened the
    // account yet.
    void crash_and_restart() {
        harness->kill_now();
        harness = start();
    }
    Answer call(const std::string& cmd, const json& args) { return h().call(cmd, args); }
    Answer ok(const std::string& cmd, const json& args) {
        Answer a = h().call(cmd, args);
        EXPECT_TRUE(a.ok) << cmd << " " << args.dump() << ": " << a.raw;
        return a;
    }
    std::int64_t revision() {
        return ok("get_local_library_cache_revision", {{"accountId", kAccount}}).value.get<std::int64_t>();
    }
    std::uint64_t generation() { return ok("get_library_cache_owner", json::object()).value.get<std::uint64_t>(); }

    // One value of the library file, read beside the running harness.
    std::int64_t scalar(const std::string& sql) {
        auto c = lib::db::Connection::open(db_dir(home) / "quillary.db");
        EXPECT_TRUE(c);
        (void)c->busy_timeout(10'000);
        auto v = lib::db::query_int(*c, sql);
        EXPECT_TRUE(v) << sql << ": " << v.error().message;
        return v ? *v : -1;
    }

    // A Zotero library of a folder with a document with a PDF in it and a document without one,
    // previewed and made into an import job into the library root.
    void import_job() {
        zotero = std::make_unique<zt::ZoteroFixture>();
        auto& z = *zotero;
        const auto top = z.collection("COLTOP01", "Imported reading");
        const auto paper = z.item("ITEMPDF1", {{"title", "Attention learning of the day"}, {"date", "2017-06-12"}});
        z.creator(paper, "Ashish", "Vaswani");
        z.member(top, paper);
        z.attachment(paper, "ATTPDF01", "storage:vaswani.pdf", 0);
        z.pdf("ATTPDF01", "vaswani.pdf", "%PDF-1.5 transformer paper body");
        z.item("ITEMNOPD", {{"title", "A note on method"}, {"date", "2015"}});
        auto preview = ok("preview_zotero_import", {{"accountId", kAccount}, {"zoteroDbPath", z.db_path().string()}});
        state["preview"] = preview.value;
        auto job = ok("create_zotero_import_job", {{"accountId", kAccount},
                                                   {"previewId", preview.value["previewId"]},
                                                   {"targetLibraryId", "__root__"},
                                                   {"selectedOccurrences", preview.value["occurrences"]},
                                                   {"requestId", "request-1"}});
        state["job"] = job.value["jobId"];
        state["runToken"] = job.value["runToken"];
    }
    // A job laid out by the engine's own operations for two documents, one without a PDF whose
    // upload and attachment steps wait to be found not applicable; written while no process
    // holds the library, and resumed.
    void graph_job() {
        ASSERT_EQ(harness->finish(), 0);
        {
            auto c = lib::db::Connection::open(db_dir(home) / "quillary.db");
            ASSERT_TRUE(c);
            ASSERT_TRUE(c->exec(lib::account_db::kPragmas));
            std::vector<imp::testing::DocSpec> docs(2);
            docs[0] = {"zotero:1:K0000000", "Protein learning of the week", false, {"f2"}};
            docs[1] = {"zotero:1:K0000001", "Learning to sample", true, {}};
            auto job = imp::testing::create_job(*c, kAccount, docs);
            ASSERT_TRUE(job) << job.error();
            state["job"] = *job;
            state["graph"] = true;
        }
        harness = start();
        // The first open of the account pauses what an earlier process left queued.
        json resume = job_args();
        resume["action"] = "resume";
        state["runToken"] = ok("control_zotero_import_job", resume).value["runToken"];
    }
    json job_args() const { return {{"accountId", kAccount}, {"jobId", state["job"]}}; }
    json lease_args(const json& lease) const {
        return {{"accountId", kAccount}, {"jobId", state["job"]}, {"operationId", lease["operationId"]},
                {"leaseToken", lease["leaseToken"]}};
    }
    json commit_args(const json& lease, const json& outcome) const {
        json a = lease_args(lease);
        a["outcome"] = outcome;
        return a;
    }
    json claim() {
        json a = job_args();
        a["runToken"] = state["runToken"];
        return ok("claim_zotero_import_work", a).value;
    }
    // The operations of the job neither settled nor leased.
    std::int64_t open_work() {
        return scalar("SELECT count(*) FROM sync_queue q JOIN zotero_job_work w ON w.operation_id=q.id WHERE "
                      "w.job_id='" + state["job"].get<std::string>() +
                      "' AND q.status NOT IN('succeeded','not_applicable','in_flight')");
    }
    // Runs the job as the front end would, with a cloud that answers every step, until a lease
    // that `stop` picks, which comes back uncommitted; null when the job ran out first.
    json drive_until(const std::function<bool(const json&)>& stop) {
        imp::testing::FakeCloud cloud;
        for (int i = 0; i < 200; ++i) {
            json lease = claim();
            if (lease.is_null()) return lease;
            if (stop(lease)) return lease;
            if (lease["stage"] == "local_prepare" && !state.contains("graph")) {
                ok("prepare_zotero_import_work", lease_args(lease));
                continue;
            }
            imp::WorkLease l;
            l.stage = lease["stage"];
            if (lease["fileId"].is_string()) l.fileId = lease["fileId"].get<std::string>();
            for (const auto& o : cloud.outcomes(l))
                ok("commit_zotero_import_step", commit_args(lease, json::parse(imp::canonical_text(o))));
        }
        ADD_FAILURE() << "the job did not end";
        return nullptr;
    }
    json drive_to(const char* stage, const char* item) {
        json lease = drive_until([&](const json& l) {
            return l["stage"] == stage && l["itemId"].get<std::string>().find(item) != std::string::npos;
        });
        EXPECT_FALSE(lease.is_null()) << "no " << stage << " lease for " << item;
        return lease;
    }
    // The job's last step leased while an unrelated library change waits, so the step's commit
    // leaves the job to settle; the change is then cancelled, and the next read of the job
    // settles it.
    void unsettled_finished_job() {
        import_job();
        json last = drive_until([&](const json&) { return open_work() == 0; });
        ASSERT_FALSE(last.is_null());
        auto prepared = ok("prepare_local_library_mutation",
                           {{"accountId", kAccount},
                            {"request", {{"kind", "add"}, {"destinationId", "f1"}, {"items", {{"srv3", nullptr}}}}},
                            {"ownerGeneration", generation()}});
        imp::testing::FakeCloud cloud;
        imp::WorkLease l;
        l.stage = last["stage"];
        if (last["fileId"].is_string()) l.fileId = last["fileId"].get<std::string>();
        if (last["stage"] == "local_prepare") {
            ok("prepare_zotero_import_work", lease_args(last));
        } else {
            for (const auto& o : cloud.outcomes(l))
                ok("commit_zotero_import_step", commit_args(last, json::parse(imp::canonical_text(o))));
        }
        ok("finish_local_library_mutation",
           {{"accountId", kAccount}, {"token", prepared.value["token"]}, {"outcome", "cancel"}});
        EXPECT_EQ(scalar("SELECT count(*) FROM zotero_import_jobs WHERE status IN('queued','running')"), 1);
    }
    // An attachment of the document with a PDF whose cloud outcome is unknown, with the recovery
    // that the front end reads for it.
    void unknown_attachment() {
        import_job();
        json lease = drive_to("attachment_create", "ITEMPDF1");
        ok("commit_zotero_import_step", commit_args(lease, {{"type", "unknown"}, {"error", "connection reset"}}));
        drive_until([](const json&) { return false; });
        state["recovery"] =
            ok("get_attachment_recovery", {{"accountId", kAccount}, {"itemId", lease["itemId"]}}).value;
        EXPECT_TRUE(state["recovery"].is_object()) << state["recovery"];
    }
};

struct Row {
    const char* name;
    const char* command;                 // the command that writes; none for the first open's work
    std::function<void(Scene&)> set_up;  // before the shim is armed
    std::function<void(Scene&)> write;   // the write that is cut
    std::string landed;                  // one when the library file holds the write
    bool writes_support = true;          // false: the write has no part in the support file
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

// A document of the library as the front end sends it back, with its columns as they are.
json record_of(std::string_view id) {
    for (const auto& d : kDocs) {
        if (d.id != id) continue;
        auto text = [](const char* v) { return v ? json(v) : json(nullptr); };
        return {{"id", d.id},
                {"accountId", kAccount},
                {"libraryId", d.folder},
                {"serverId", text(d.server_id)},
                {"title", d.title},
                {"authorsJson", d.authors},
                {"year", text(d.year)},
                {"origin", d.origin},
                {"syncStatus", d.status},
                {"localVersion", 1},
                {"isDeleted", d.deleted != 0},
                {"createdAt", d.created},
                {"updatedAt", d.updated},
                {"rawServerJson", text(d.server_record)}};
    }
    ADD_FAILURE() << "no document " << id;
    return nullptr;
}

json with(json record, const json& changes) {
    for (const auto& [k, v] : changes.items()) record[k] = v;
    return record;
}

json scope(Scene& s, json items, json extra = json::object()) {
    json a = {{"accountId", kAccount}, {"expectedRevision", s.revision()}, {"libraries", json::array()},
              {"items", std::move(items)}};
    for (auto& [k, v] : extra.items()) a[k] = v;
    return a;
}

const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        // ---- the library store ----
        {"cache_local_library_scope", "cache_local_library_scope", {},
         [](Scene& s) {
             // The server record of a document changes in place: its attachment count goes to 9.
             s.call("cache_local_library_scope",
                    scope(s, {with(record_of("srv0"),
                                   {{"rawServerJson", R"({"id":"S0","attachment_count":9,"children":[{"id":"a0"}]})"}})}));
         },
         "SELECT json_extract(raw_server_json,'$.attachment_count')=9 FROM items WHERE id='srv0'"},
        {"cache_local_library_scope_invalidating", "cache_local_library_scope", {},
         [](Scene& s) {
             s.call("cache_local_library_scope",
                    scope(s, {with(record_of("srv3"), {{"title", "Climate models, revised"}})},
                          {{"invalidateQueries", true}}));
         },
         "SELECT title='Climate models, revised' FROM items WHERE id='srv3'"},
        {"cache_local_library_scope_with_a_query_snapshot", "cache_local_library_scope", {},
         [](Scene& s) {
             const std::int64_t r = s.revision();
             json snapshot = {{"version", 1},
                              {"queryKey", json({kAccount, "__root__", {{"page", 1}, {"page_size", 20}}}).dump()},
                              {"fetchedAt", now_ms() - 1000},
                              {"cacheRevision", r},
                              {"payload",
                               {{"page", 1}, {"page_size", 20}, {"total", 0}, {"items", json::array()}, {"total_pages", 0}}}};
             s.call("cache_local_library_scope",
                    scope(s, {with(record_of("srv4"), {{"rawServerJson", R"({"id":"S4","attachment_count":4,"children":[]})"}})},
                          {{"querySnapshot", snapshot}}));
         },
         "SELECT json_extract(raw_server_json,'$.attachment_count')=4 FROM items WHERE id='srv4'"},
        {"upsert_local_items", "upsert_local_items", {},
         [](Scene& s) {
             s.call("upsert_local_items",
                    {{"accountId", kAccount}, {"records", {with(record_of("srv5"), {{"year", "2001"}})}}});
         },
         "SELECT year='2001' FROM items WHERE id='srv5'"},
        {"upsert_local_libraries", "upsert_local_libraries", {},
         [](Scene& s) {
             json folder = {{"id", "f2"},         {"accountId", kAccount}, {"serverId", "s-f2"},
                            {"name", "Thesis"},   {"origin", "local"},     {"syncStatus", "synced"},
                            {"localVersion", 2}};
             s.call("upsert_local_libraries", {{"accountId", kAccount}, {"records", {folder}}});
         },
         "SELECT server_id='s-f2' FROM libraries WHERE id='f2'"},
        {"mark_local_items_deleted", "mark_local_items_deleted", {},
         [](Scene& s) { s.call("mark_local_items_deleted", {{"accountId", kAccount}, {"itemOrFileIds", {"srv2"}}}); },
         "SELECT count(*)=0 FROM items WHERE id='srv2'"},
        {"reconcile_local_collection_tree", "reconcile_local_collection_tree", {},
         [](Scene& s) {
             json f1 = {{"id", "s-f1"},          {"accountId", kAccount}, {"serverId", "s-f1"},
                        {"name", "Reading, renamed"}, {"origin", "server"}, {"syncStatus", "synced"},
                        {"localVersion", 1}};
             s.call("reconcile_local_collection_tree",
                    {{"accountId", kAccount}, {"expectedRevision", s.revision()}, {"libraries", {f1}}});
         },
         "SELECT count(*)=0 FROM item_collections WHERE collection_id='f3'"},
        {"reconcile_local_cloud_cache", "reconcile_local_cloud_cache", {},
         [](Scene& s) {
             s.call("reconcile_local_cloud_cache", {{"accountId", kAccount},
                                                    {"libraryId", "f1"},
                                                    {"expectedRevision", s.revision()},
                                                    {"deletedItemIds", {"srv4"}},
                                                    {"removedMembershipIds", {"srv2"}}});
         },
         "SELECT count(*)=0 FROM items WHERE id='srv4'"},
        {"patch_local_library_query_statuses", "patch_local_library_query_statuses",
         [](Scene& s) {
             const std::int64_t r = s.revision();
             json snapshot = {{"version", 1},
                              {"queryKey", json({kAccount, "__root__", {{"page", 1}, {"page_size", 20}}}).dump()},
                              {"fetchedAt", now_ms() - 1000},
                              {"cacheRevision", r},
                              {"payload",
                               {{"page", 1}, {"page_size", 20}, {"total", 1}, {"items", {{{"id", "S0"}}}}, {"total_pages", 1}}}};
             s.ok("cache_local_library_scope", scope(s, json::array(), {{"querySnapshot", snapshot}}));
             s.state["revision"] = s.revision();
         },
         [](Scene& s) {
             s.call("patch_local_library_query_statuses", {{"accountId", kAccount},
                                                           {"expectedRevision", s.state["revision"]},
                                                           {"items", {{{"id", "S0"}, {"status", "ready"}}}}});
         },
         "SELECT CAST(value AS INTEGER)>0 FROM app_meta WHERE key='library_cache_revision'"},
        {"invalidate_library_query_cache", "invalidate_library_query_cache", {},
         [](Scene& s) { s.call("invalidate_library_query_cache", {{"accountId", kAccount}}); },
         "SELECT CAST(value AS INTEGER)>0 FROM app_meta WHERE key='library_cache_revision'"},
        {"prepare_local_library_mutation", "prepare_local_library_mutation", {},
         [](Scene& s) {
             s.call("prepare_local_library_mutation",
                    {{"accountId", kAccount},
                     {"request", {{"kind", "add"}, {"destinationId", "f1"}, {"items", {{"srv3", nullptr}}}}},
                     {"ownerGeneration", s.generation()}});
         },
         "SELECT count(*)=1 FROM app_meta WHERE key='library_mutation_pending'"},
        {"finish_local_library_mutation", "finish_local_library_mutation",
         [](Scene& s) {
             s.state["token"] =
                 s.ok("prepare_local_library_mutation",
                      {{"accountId", kAccount},
                       {"request", {{"kind", "add"}, {"destinationId", "f1"}, {"items", {{"srv3", nullptr}}}}},
                       {"ownerGeneration", s.generation()}})
                     .value["token"];
         },
         [](Scene& s) {
             s.call("finish_local_library_mutation",
                    {{"accountId", kAccount}, {"token", s.state["token"]}, {"outcome", "apply"}});
         },
         "SELECT count(*)=1 FROM item_collections WHERE item_id='srv3' AND collection_id='f1'"},
        {"begin_library_cache_mutation", "begin_library_cache_mutation", {},
         [](Scene& s) {
             s.call("begin_library_cache_mutation",
                    {{"accountId", kAccount}, {"token", "hold-1"}, {"ownerGeneration", s.generation()}});
         },
         "SELECT CAST(value AS INTEGER)>0 FROM app_meta WHERE key='library_cache_revision'"},
        {"end_library_cache_mutation", "end_library_cache_mutation",
         [](Scene& s) {
             s.state["generation"] = s.generation();
             s.ok("begin_library_cache_mutation",
                  {{"accountId", kAccount}, {"token", "hold-1"}, {"ownerGeneration", s.state["generation"]}});
         },
         [](Scene& s) {
             s.call("end_library_cache_mutation",
                    {{"accountId", kAccount}, {"token", "hold-1"}, {"ownerGeneration", s.state["generation"]}});
         },
         "SELECT CAST(value AS INTEGER)>1 FROM app_meta WHERE key='library_cache_revision'"},
        // A page that goes away leaves its pending change and its hold: the cleanup of its owner
        // and the revision read each finish them, whichever comes first.
        {"get_local_library_cache_revision_after_its_page_went", "get_local_library_cache_revision",
         [](Scene& s) {
             const auto g = s.generation();
             s.ok("prepare_local_library_mutation",
                  {{"accountId", kAccount},
                   {"request", {{"kind", "add"}, {"destinationId", "f1"}, {"items", {{"srv3", nullptr}}}}},
                   {"ownerGeneration", g}});
         },
         [](Scene& s) {
             s.h().op("page_load");
             s.call("get_local_library_cache_revision", {{"accountId", kAccount}});
         },
         "SELECT count(*)=0 FROM app_meta WHERE key='library_mutation_pending'"},
        {"init_account_db", "init_account_db", {},
         [](Scene& s) { s.call("init_account_db", {{"accountId", kAccount}}); },
         "SELECT count(*)=1 FROM app_meta WHERE key='db_initialized_at'", false},

        // ---- the import engine ----
        {"create_zotero_import_job", "create_zotero_import_job",
         [](Scene& s) {
             s.zotero = std::make_unique<zt::ZoteroFixture>();
             const auto paper = s.zotero->item("ITEMNEW1", {{"title", "Learning of the new item"}, {"date", "2012"}});
             s.zotero->creator(paper, "Jürgen", "Klein");
             s.state["preview"] =
                 s.ok("preview_zotero_import", {{"accountId", kAccount}, {"zoteroDbPath", s.zotero->db_path().string()}})
                     .value;
         },
         [](Scene& s) {
             s.call("create_zotero_import_job", {{"accountId", kAccount},
                                                 {"previewId", s.state["preview"]["previewId"]},
                                                 {"targetLibraryId", "f2"},
                                                 {"selectedOccurrences", s.state["preview"]["occurrences"]},
                                                 {"requestId", "request-1"}});
         },
         "SELECT count(*)=1 FROM zotero_import_jobs"},
        {"create_local_zotero_import_job", "create_local_zotero_import_job", {},
         [](Scene& s) {
             s.call("create_local_zotero_import_job", {{"accountId", kAccount},
                                                       {"itemId", "loc0"},
                                                       {"targetLibraryId", "f1"},
                                                       {"requestId", "local-1"}});
         },
         "SELECT count(*)=1 FROM item_collections WHERE item_id='loc0' AND collection_id='f1'"},
        {"claim_zotero_import_work", "claim_zotero_import_work", [](Scene& s) { s.import_job(); },
         [](Scene& s) {
             json a = s.job_args();
             a["runToken"] = s.state["runToken"];
             s.call("claim_zotero_import_work", a);
         },
         "SELECT count(*)=1 FROM sync_queue WHERE status='in_flight'"},
        {"prepare_zotero_import_work", "prepare_zotero_import_work",
         [](Scene& s) {
             s.import_job();
             s.state["lease"] = s.drive_to("local_prepare", "ITEMPDF1");
         },
         [](Scene& s) { s.call("prepare_zotero_import_work", s.lease_args(s.state["lease"])); },
         "SELECT count(*)=0 FROM sync_queue WHERE status='in_flight'"},
        {"commit_zotero_import_step_creating_the_document", "commit_zotero_import_step",
         [](Scene& s) {
             s.import_job();
             s.state["lease"] = s.drive_to("item_create", "ITEMPDF1");
         },
         [](Scene& s) {
             s.call("commit_zotero_import_step",
                    s.commit_args(s.state["lease"], {{"type", "success"}, {"serverItemId", "9001"}}));
         },
         "SELECT count(*)=1 FROM items WHERE server_id='9001'"},
        {"commit_zotero_import_step_sending_a_membership", "commit_zotero_import_step",
         [](Scene& s) {
             s.import_job();
             s.state["lease"] = s.drive_to("membership_add", "ITEMPDF1");
         },
         [](Scene& s) { s.call("commit_zotero_import_step", s.commit_args(s.state["lease"], {{"type", "success"}})); },
         "SELECT count(*)=0 FROM item_collections WHERE sync_status!='synced' AND item_id LIKE '%ITEMPDF1%'"},
        {"commit_zotero_import_step_confirming_an_attachment", "commit_zotero_import_step",
         [](Scene& s) {
             s.import_job();
             s.state["lease"] = s.drive_to("attachment_create", "ITEMPDF1");
         },
         [](Scene& s) {
             s.call("commit_zotero_import_step",
                    s.commit_args(s.state["lease"], {{"type", "success"},
                                                     {"remoteAttachmentId", "att-9"},
                                                     {"ossKey", "uploads/" + s.state["lease"]["fileId"].get<std::string>()}}));
         },
         "SELECT count(*)=1 FROM item_files WHERE remote_attachment_id='att-9'"},
        // The step that is not applicable (no PDF) marks the document synced in place, and moves
        // neither the revision nor a last row.
        {"commit_zotero_import_step_marking_the_document_synced", "commit_zotero_import_step",
         [](Scene& s) {
             s.graph_job();
             s.state["lease"] = s.drive_to("attachment_create", "K0000000");
         },
         [](Scene& s) {
             s.call("commit_zotero_import_step", s.commit_args(s.state["lease"], {{"type", "not_applicable"}}));
         },
         "SELECT count(*)=1 FROM items WHERE id='zotero:1:K0000000' AND sync_status='synced'"},
        {"commit_zotero_import_step_failing", "commit_zotero_import_step",
         [](Scene& s) {
             s.import_job();
             s.state["lease"] = s.drive_to("item_create", "ITEMNOPD");
         },
         [](Scene& s) {
             s.call("commit_zotero_import_step",
                    s.commit_args(s.state["lease"], {{"type", "failure"}, {"error", "HTTP 422: invalid metadata"}}));
         },
         "SELECT count(*)=1 FROM sync_queue WHERE status='failed'"},
        {"control_zotero_import_job", "control_zotero_import_job", [](Scene& s) { s.import_job(); },
         [](Scene& s) {
             json a = s.job_args();
             a["action"] = "pause";
             s.call("control_zotero_import_job", a);
         },
         "SELECT count(*)=1 FROM zotero_import_jobs WHERE status='paused'"},
        {"get_zotero_import_job", "get_zotero_import_job", [](Scene& s) { s.unsettled_finished_job(); },
         [](Scene& s) { s.call("get_zotero_import_job", s.job_args()); },
         "SELECT count(*)=1 FROM zotero_import_jobs WHERE status LIKE 'completed%'"},
        {"list_zotero_import_jobs", "list_zotero_import_jobs", [](Scene& s) { s.unsettled_finished_job(); },
         [](Scene& s) { s.call("list_zotero_import_jobs", {{"accountId", kAccount}}); },
         "SELECT count(*)=1 FROM zotero_import_jobs WHERE status LIKE 'completed%'"},
        {"confirm_attachment_recovery", "confirm_attachment_recovery", [](Scene& s) { s.unknown_attachment(); },
         [](Scene& s) {
             s.call("confirm_attachment_recovery",
                    {{"accountId", kAccount}, {"recovery", s.state["recovery"]}, {"remoteAttachmentId", "att-7"}});
         },
         "SELECT count(*)=1 FROM item_files WHERE remote_attachment_id='att-7'"},
        {"begin_manual_attachment_retry", "begin_manual_attachment_retry", [](Scene& s) { s.unknown_attachment(); },
         [](Scene& s) {
             s.call("begin_manual_attachment_retry",
                    {{"accountId", kAccount}, {"recovery", s.state["recovery"]}, {"attemptId", "attempt-1"}});
         },
         "SELECT count(*)=1 FROM sync_queue WHERE lease_token IS NOT NULL AND action='attachment_create'"},
        {"finish_manual_attachment_retry", "finish_manual_attachment_retry",
         [](Scene& s) {
             s.unknown_attachment();
             s.state["permission"] = s.ok("begin_manual_attachment_retry", {{"accountId", kAccount},
                                                                             {"recovery", s.state["recovery"]},
                                                                             {"attemptId", "attempt-1"}})
                                         .value;
         },
         [](Scene& s) {
             const json& p = s.state["permission"];
             s.call("finish_manual_attachment_retry",
                    {{"accountId", kAccount},
                     {"operationId", p["operationId"]},
                     {"attemptId", "attempt-1"},
                     {"leaseToken", p["leaseToken"]},
                     {"outcome",
                      {{"type", "success"}, {"remoteAttachmentId", "att-8"}, {"ossKey", s.state["recovery"]["ossKey"]}}}});
         },
         "SELECT count(*)=1 FROM item_files WHERE remote_attachment_id='att-8'"},
        // What a process that ended left, taken up by the next one's first open of the account:
        // a lease in flight is settled, a library change that was pending is finished.
        {"first_open_of_the_account", nullptr,
         [](Scene& s) {
             s.import_job();
             s.claim();
             s.ok("prepare_local_library_mutation",
                  {{"accountId", kAccount},
                   {"request", {{"kind", "add"}, {"destinationId", "f1"}, {"items", {{"srv3", nullptr}}}}},
                   {"ownerGeneration", s.generation()}});
             s.crash_and_restart();
         },
         [](Scene& s) {
             s.call("get_local_items", {{"accountId", kAccount}, {"libraryId", "__root__"}, {"page", 1}, {"pageSize", 3}});
         },
         "SELECT count(*)=0 FROM sync_queue WHERE status='in_flight'"},
    };
    return table;
}

// Commands that write nothing of the library file (they read it, or work elsewhere), each with a
// call that does its work on the library the test lays out, with the services it talks to on
// loopback (see Peers). With the writers above they make up the whole command table, so a new
// command joins one or the other.
enum class Caller {
    workspace,  // the application's page
    tab_bar,
    reader,  // the captured PDF's reader tab, from its own origin
};

struct NonWriter {
    const char* command;
    std::function<json(Scene&)> args;
    Caller caller = Caller::workspace;
    // What shows the work was done, beyond a good answer.
    std::function<void(Scene&, const Answer&)> worked = {};
};

json account(json more = json::object()) {
    more["accountId"] = kAccount;
    return more;
}

// A PNG of one pixel.
const std::vector<int> kPixel = {137, 80, 78, 71, 13, 10, 26, 10, 0,   0,   0,   13,  73, 72,  68,  82, 0,   0,
                                 0,   1,  0,  0,  0,  1,  8,  2, 0,   0,   0,   144, 119, 83,  222, 0,  0,   0,
                                 12,  73, 68, 65, 84, 120, 156, 99, 16, 104, 248, 0,   0,  2,   36,  1,  129, 111,
                                 145, 228, 100, 0, 0, 0,  0,  73, 69,  78,  68,  174, 66, 96,  130};

// The feed's release, the one update the harness installs (see download_and_install_update).
constexpr const char* kRelease = "0.2.0";

const std::vector<NonWriter>& non_writers() {
    auto same = [](json args) { return [args](Scene&) { return args; }; };
    static const std::vector<NonWriter> table = {
        // the library store's reads
        {"get_local_items", same(account({{"libraryId", "__root__"}, {"page", 1}, {"pageSize", 20}, {"q", "learning"}}))},
        {"get_local_libraries", same(account())},
        {"get_local_bootstrap_status", same(account())},
        {"resolve_local_remote_item_ids", same(account({{"itemOrFileIds", {"srv0", "file-srv2", "loc0"}}}))},
        {"resolve_local_collection_ids", same(account({{"ids", {"f1", "s-f3", nullptr}}}))},
        {"get_local_cloud_cache", same(account({{"libraryId", "f1"}}))},
        {"get_local_library_query_cache", [](Scene& s) { return account({{"queryKey", s.state["queryKey"]}}); }},
        {"open_managed_pdf", same(account({{"itemId", "loc0"}}))},
        {"copy_file_to_managed_store",
         [](Scene& s) { return account({{"sourcePath", (files_dir(s.home) / "local.pdf").string()}}); }},
        {"get_local_item_detail", same(account({{"itemOrFileId", "srv1"}}))},
        {"resolve_local_item_identity", same(account({{"itemId", "loc0"}, {"fileId", "file-loc0"}}))},
        {"get_attachment_recovery", [](Scene& s) { return account({{"itemId", s.state["recovery"]["itemId"]}}); }},
        {"list_zotero_import_failures", [](Scene& s) { return s.job_args(); }},
        // Zotero's own database, read only
        {"probe_zotero_availability", same(json::object())},
        {"preview_zotero_import",
         [](Scene& s) { return account({{"zoteroDbPath", s.zotero->db_path().string()}}); }},
        {"list_zotero_preview_items",
         [](Scene& s) { return account({{"previewId", s.state["preview"]["previewId"]}, {"offset", 0}, {"limit", 50}}); }},
        // start-up, the log and its upload, updates, the distribution channel, the page's owner
        {"claim_startup_screen", same(json::object())},
        {"write_frontend_log", same({{"level", "info"}, {"message", "a line from the page"}})},
        {"send_desktop_log",
         same({{"context",
                {{"apiBaseUrl", "https://api.test/"},
                 {"httpPrefix", "/api/"},
                 {"authorization", "Bearer user-token"},
                 {"accountId", kAccount}}},
               {"retryConfirmation", false}})},
        {"get_log_upload_state", same(json::object()),
         Caller::workspace,
         [](Scene&, const Answer& a) { EXPECT_EQ(a.value["stage"], "success") << "the log was not sent: " << a.raw; }},
        {"open_log_upload", same(json::object())},
        {"dismiss_log_upload", same(json::object())},
        {"set_log_upload_language", same({{"language", "de"}})},
        {"check_for_update", same(json::object()), Caller::workspace,
         [](Scene&, const Answer& a) { EXPECT_EQ(a.value["version"], kRelease) << a.raw; }},
        {"get_distribution_channel", same(json::object())},
        {"get_library_cache_owner", same(json::object())},
        // tabs and windows (tab 2 is the captured PDF's reader); a page that goes (a closed tab, a
        // new page) leaves the library to the owner cleanup, the same as the row of the revision
        // read after its page went
        {"open_tab", same({{"url", "https://example.com/paper"}})},
        {"open_tab", same({{"url", "https://example.com/notes"}})},
        {"get_tabs", same(json::object())},
        {"switch_tab", same({{"tabId", 3}})},
        {"reorder_tab", same({{"tabId", 4}, {"beforeTabId", 3}})},
        {"change_page_zoom", same({{"direction", 1}})},
        {"reset_active_page_zoom", same(json::object())},
        {"hide_page_zoom_panel", same(json::object())},
        {"show_copy_page_url_menu", same({{"tabId", 3}, {"x", 1}, {"y", 2}, {"viewportWidth", 300}, {"viewportHeight", 200}}),
         Caller::tab_bar},
        {"close_tab", same({{"tabId", 3}})},
        {"minimize_window", same(json::object())},
        {"toggle_window_maximize", same(json::object())},
        {"get_window_maximized", same(json::object())},
        {"start_window_drag", same(json::object())},
        {"open_system_url", same({{"url", "https://example.com/"}})},
        {"copy_text_to_clipboard", same({{"text", "learning"}})},
        {"copy_image_to_clipboard", same({{"imageBytes", kPixel}})},
        // downloads, the captured PDF read by its reader, dropped files, the extension probe
        {"download_remote_file",
         [](Scene& s) {
             return json{{"url", "https://files.test/paper.pdf"}, {"destinationPath", (s.home / "out.pdf").string()}};
         }},
        {"prepare_remote_file_for_preview", same({{"url", "https://files.test/paper.pdf"}, {"filename", "paper.pdf"}})},
        {"get_captured_pdf_preview", [](Scene& s) { return json{{"cacheId", s.state["cacheId"]}}; }, Caller::reader},
        {"read_captured_pdf_range",
         [](Scene& s) { return json{{"cacheId", s.state["cacheId"]}, {"begin", 0}, {"end", 10}}; }, Caller::reader},
        {"save_external_pdf_preview",
         [](Scene& s) {
             return json{{"cacheId", s.state["cacheId"]}, {"destinationPath", (s.home / "saved.pdf").string()}};
         },
         Caller::reader,
         [](Scene& s, const Answer&) { EXPECT_TRUE(fs::exists(s.home / "saved.pdf")); }},
        {"save_generated_file",
         [](Scene& s) { return json{{"destinationPath", (s.home / "generated.bin").string()}, {"bytes", {1, 2, 3}}}; }},
        {"read_dropped_files", [](Scene& s) { return json{{"paths", {(files_dir(s.home) / "local.pdf").string()}}}; }},
        {"probe_browser_extension_installation", same({{"brandId", "quillary"}, {"edgeEnabled", true}})},
        {"close_window", same(json::object())},
    };
    return table;
}

// Not in the list above: a good update is never answered, the harness being replaced by the
// release's program, which records that it ran and ends. It runs last, in a harness of its own.
constexpr const char* kInstaller = "download_and_install_update";

// Loopback servers for what the commands outside the table talk to: a file server, a publisher
// whose PDFs are read by ranges, an update feed whose release is signed with the key the harness
// trusts, and the log service with its object storage, which checks the upload's signature and
// body against the desktop log.
struct Peers {
    TempDir work;
    std::unique_ptr<common::http::testing::NetFixture> net;
    fs::path root, marker;
    std::string public_key;

    explicit Peers(const fs::path& home) {
        net = std::make_unique<common::http::testing::NetFixture>(
            QUILLARY_NET_FIXTURE, work.path(),
            std::vector<std::string>{"files.test", "publisher-a.test", "signin.publisher-a.test", "publisher-b.test",
                                     "updates.test", "api.test", "oss-x.storage.test", "logs.oss-x.storage.test"});
        const fs::path w = work.path();
        root = w / "apps" / "quillary";
        marker = w / "restarted";
        fs::create_directories(root);
        std::ofstream(root / "quillary-app") << "#!/bin/sh\necho old\n";
        fs::create_directories(w / "release");
        std::ofstream(w / "release" / "quillary-app") << "#!/bin/sh\necho \"$0\" > " << marker.string() << "\n";
        fs::permissions(w / "release" / "quillary-app", fs::perms::owner_all);
        const std::string made = "cd " + w.string() +
                                 " && minisign -G -W -p a.pub -s a.key >/dev/null 2>&1 && tar czf release.tar.gz -C "
                                 "release . && minisign -S -s a.key -m release.tar.gz -x release.minisig >/dev/null 2>&1";
        EXPECT_EQ(std::system(made.c_str()), 0) << made;
        public_key = common::base64::encode(slurp(w / "a.pub"));
        json release = {{"version", kRelease},
                        {"notes", ""},
                        {"pub_date", "2025-01-14T08:30:00Z"},
                        {"platforms",
                         {{std::string(desktop::app::updater::kTarget),
                           {{"url", "https://updates.test/release.tar.gz"},
                            {"signature", common::base64::encode(slurp(w / "release.minisig"))}}}}}};
        json token = {{"success", true},
                      {"data",
                       {{"log_id", "L1"}, {"bucket", "logs"}, {"endpoint", "https://oss-x.storage.test/"},
                        {"object_key", "desktop/acc.log.gz"}, {"access_key_id", "AK"}, {"access_key_secret", "secret-key"},
                        {"security_token", "STS"}, {"expires_at", "2999-01-01T00:00:00Z"}}}};
        const fs::path log = home / lib::kAppDirName / "logs" / "desktop-runtime.log";
        net->set({{"/paper.pdf", {{"body", "%PDF-1.4 a remote paper"}, {"headers", {{"Content-Type", "application/pdf"}}}}},
                  {"/pdf/2301.12345", {{"body", "%PDF-1.7 a paper read by ranges"}, {"range", true}, {"etag", "\"v1\""}}},
                  {"/feed", {{"body", release.dump()}, {"headers", {{"Content-Type", "application/json"}}}}},
                  {"/release.tar.gz", {{"body_file", (w / "release.tar.gz").string()}}},
                  {"/api/auth/user/logs/upload-token", {{"body", token.dump()}}},
                  {"/desktop/acc.log.gz", {{"oss", {{"secret", "secret-key"}, {"expect_file", log.string()}}}}},
                  {"/api/auth/user/logs/report", {{"body", R"({"success":true})"}}}});
    }

    static std::string slurp(const fs::path& p) {
        std::ifstream f(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }

    std::vector<std::string> harness_args() const {
        return {"--test-commands",
                "--tabs",
                "--net-fixture", net->ca_file, net->connect_to_text(),
                "--publisher-hosts", "publisher-a.test,signin.publisher-a.test,publisher-b.test",
                "--desktop-log", ".storage.test",
                "--updater", public_key, "https://updates.test/feed", root.string(), "quillary-app"};
    }
};

// Every row of each table the support file follows, its row id first, each column as SQL
// quotes it: read from the library file beside the running harness.
std::map<std::string, std::vector<std::string>> followed_rows(const fs::path& home) {
    std::map<std::string, std::vector<std::string>> out;
    auto c = lib::db::Connection::open(db_dir(home) / "quillary.db");
    EXPECT_TRUE(c);
    if (!c) return out;
    (void)c->busy_timeout(10'000);
    for (const auto table : lib::companion::followed_tables()) {
        auto columns = c->prepare(fmt::format("SELECT name FROM pragma_table_info('{}') ORDER BY cid", table));
        EXPECT_TRUE(columns) << table;
        std::string row = "quote(rowid)";
        while (columns && columns->step().value_or(false))
            row += fmt::format("||'|'||quote(\"{}\")", columns->column_view(0));
        auto rows = c->prepare(fmt::format("SELECT {} FROM main.\"{}\" ORDER BY rowid", row, table));
        EXPECT_TRUE(rows) << table;
        auto& kept = out[std::string(table)];
        while (rows && rows->step().value_or(false)) kept.emplace_back(rows->column_view(0));
    }
    return out;
}

// What changed between two readings of the followed tables, table by table.
std::string changes(const std::map<std::string, std::vector<std::string>>& before,
                    const std::map<std::string, std::vector<std::string>>& after) {
    std::string out;
    for (const auto& [table, rows] : after) {
        const auto& was = before.at(table);
        if (was == rows) continue;
        out += "\n  " + table + ":";
        for (const auto& r : was)
            if (std::find(rows.begin(), rows.end(), r) == rows.end()) out += "\n    - " + r;
        for (const auto& r : rows)
            if (std::find(was.begin(), was.end(), r) == was.end()) out += "\n    + " + r;
    }
    return out;
}

// What SQLite counts of the two files, read on connections of the test's own that stay open
// across every command: `data_version` moves with each commit of another connection (a write
// that changes no row included), `schema_version` with each change of the schema, and the
// support file counts in `writes` every write of ours to what it follows.
struct Counts {
    std::int64_t library_commits = 0, library_schema = 0, support_commits = 0, support_schema = 0, support_writes = 0;
};

class FileCounter {
public:
    explicit FileCounter(const fs::path& home) {
        lib::db::OpenOptions options;
        options.create = false;
        options.read_only = true;
        for (auto [file, c] : {std::pair{"quillary.db", &library_}, {lib::companion::kFileName, &support_}}) {
            auto opened = lib::db::Connection::open(db_dir(home) / file, options);
            EXPECT_TRUE(opened) << file << ": " << opened.error().message;
            if (!opened) continue;
            (void)opened->busy_timeout(10'000);
            *c = std::move(*opened);
        }
    }

    Counts read() {
        auto value = [](lib::db::Connection& c, const char* sql) {
            auto v = lib::db::query_int(c, sql);
            EXPECT_TRUE(v) << sql << ": " << v.error().message;
            return v ? *v : -1;
        };
        return {value(library_, "PRAGMA data_version"), value(library_, "PRAGMA schema_version"),
                value(support_, "PRAGMA data_version"), value(support_, "PRAGMA schema_version"),
                value(support_, "SELECT writes FROM companion_state WHERE id=1")};
    }

private:
    lib::db::Connection library_, support_;
};

// What moved between two readings, one line each.
std::string moved(const Counts& before, const Counts& after) {
    std::string out;
    auto line = [&](const char* what, std::int64_t was, std::int64_t is) {
        if (was != is) out += fmt::format("\n  {}: {} -> {}", what, was, is);
    };
    line("library file, commits (data_version)", before.library_commits, after.library_commits);
    line("library file, schema_version", before.library_schema, after.library_schema);
    line("support file, commits (data_version)", before.support_commits, after.support_commits);
    line("support file, schema_version", before.support_schema, after.support_schema);
    line("support file, writes it recorded", before.support_writes, after.support_writes);
    return out;
}

// The counts and the followed tables' rows at one moment; what a command wrote shows as the
// difference of two such readings.
struct Reading {
    Counts counts;
    std::map<std::string, std::vector<std::string>> rows;
};

Reading take_reading(FileCounter& counter, const fs::path& home) { return {counter.read(), followed_rows(home)}; }

std::string written(const Reading& before, const Reading& after) {
    return moved(before.counts, after.counts) + changes(before.rows, after.rows);
}

class SupportCrash : public ::testing::TestWithParam<Row> {};

TEST_P(SupportCrash, Writer) {
    const Row& row = GetParam();
    TempDir home;
    write_library(home.path());
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    {
        Scene scene{home.path()};
        if (row.set_up) row.set_up(scene);
        ASSERT_FALSE(::testing::Test::HasFailure()) << "setting up";
        ASSERT_TRUE(scene.h().call("test_arm_support_crash").ok);
        row.write(scene);
        const int status = scene.h().finish_status();
        if (row.writes_support)
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
                << "the write was not cut between the two files (wait status " << status << ")";
        else
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
        EXPECT_EQ(scene.scalar(row.landed), 1) << "the library file lacks the write: " << row.landed;
    }

    std::vector<std::string> after;
    {
        HarnessProcess h(home.path());
        after = listing(h);
        ASSERT_EQ(h.finish(), 0);
    }
    for (const char* suffix : {"", "-wal", "-shm"})
        fs::remove(db_dir(home.path()) / (std::string("quillary-support.db") + suffix));
    std::vector<std::string> fresh;
    {
        HarnessProcess h(home.path());
        fresh = listing(h);
        ASSERT_EQ(h.finish(), 0);
    }
    ASSERT_EQ(after.size(), fresh.size());
    for (std::size_t i = 0; i < fresh.size(); ++i) EXPECT_EQ(after[i], fresh[i]);
}

INSTANTIATE_TEST_SUITE_P(, SupportCrash, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// Every command is a writer of the table above or one of the commands that write nothing of the
// library file. Each of those is run, with the services it talks to, on a library with
// documents, folders, attachments, a query snapshot, an import job that has an attachment to
// recover and a PDF captured into its reader. Once the command's work has settled, neither file
// may have taken a commit or a schema change, nor the support file a write of its own count; a
// write that changes no row, or that lands after the answer, counts as much as any. The counts
// are read once more after the harness ended, and after the update that replaces it.
TEST_F(SupportCrash, EveryCommandIsAWriterOfTheTableOrWritesNoLibraryFile) {
    std::set<std::string> writers, readers = {kInstaller};
    for (const auto& row : rows())
        if (row.command) writers.insert(row.command);
    for (const auto& nw : non_writers()) readers.insert(nw.command);
    const CommandTable table = command_table();
    for (const auto& name : table.names()) {
        const bool writer = writers.count(name) != 0, reader = readers.count(name) != 0;
        EXPECT_TRUE(writer != reader) << name << (writer ? " is in both lists" : " is in neither list");
    }
    for (const auto& name : writers) EXPECT_TRUE(table.find(name)) << name << " is no command";
    for (const auto& name : readers) EXPECT_TRUE(table.find(name)) << name << " is no command";

    TempDir home;
    write_library(home.path());
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    Peers peers(home.path());
    ASSERT_FALSE(::testing::Test::HasFailure()) << "setting the services up";
    Scene s{home.path(), peers.harness_args()};
    s.unknown_attachment();
    json snapshot = {{"version", 1},
                     {"queryKey", json({kAccount, "__root__", {{"page", 1}, {"page_size", 20}}}).dump()},
                     {"fetchedAt", now_ms() - 1000},
                     {"cacheRevision", s.revision()},
                     {"payload", {{"page", 1}, {"page_size", 20}, {"total", 0}, {"items", json::array()}, {"total_pages", 0}}}};
    s.ok("cache_local_library_scope", scope(s, json::array(), {{"querySnapshot", snapshot}}));
    s.state["queryKey"] = snapshot["queryKey"];
    s.ok("test_native_drop", {{"paths", {(files_dir(home.path()) / "local.pdf").string()}}});
    // A publisher's PDF opened in the reader, which reads it by ranges; its tab is the first one
    // opened, tab 2.
    s.ok("test_capture_pdf", {{"url", "https://publisher-b.test/pdf/2301.12345"}, {"filename", "paper.pdf"}});
    s.state["reader"] = "ext2";
    const Answer page = s.h().op("webview_url", "ext2");
    const std::string url = page.value.is_string() ? page.value.get<std::string>() : "";
    const auto cache = url.find("cacheId%3D");
    ASSERT_NE(cache, std::string::npos) << page.raw;
    s.state["cacheId"] = url.substr(cache + 10, 36);
    s.state["origin"] = url.substr(0, url.find('/', url.find("://") + 3));
    s.ok("test_settle", json::object());
    ASSERT_FALSE(::testing::Test::HasFailure()) << "setting up";

    FileCounter counter(home.path());
    ASSERT_FALSE(::testing::Test::HasFailure());
    Reading before = take_reading(counter, home.path());
    for (const auto& [name, rows] : before.rows) EXPECT_FALSE(rows.empty()) << name << " holds nothing to change";
    for (const auto& nw : non_writers()) {
        std::string webview = "app";
        json headers = nullptr;
        if (nw.caller == Caller::tab_bar) webview = "tabbar";
        if (nw.caller == Caller::reader) {
            webview = s.state["reader"];
            headers = {{"Origin", s.state["origin"]}};
        }
        const Answer a = s.h().call(nw.command, nw.args(s), webview, headers);
        EXPECT_TRUE(a.ok) << nw.command << ": " << a.raw.substr(0, 300);
        // What the command left running (an upload, a page's owner cleanup) is counted as its own.
        EXPECT_TRUE(s.h().call("test_settle").ok) << nw.command << " left work that did not settle";
        if (a.ok && nw.worked) nw.worked(s, a);
        Reading after = take_reading(counter, home.path());
        EXPECT_EQ(written(before, after), "") << nw.command << " wrote the library file or its support file";
        before = std::move(after);
    }
    // A writer of the table moves every count the readers must leave alone: the counts are read
    // where the harness commits.
    s.ok("invalidate_library_query_cache", account());
    EXPECT_TRUE(s.h().call("test_settle").ok);
    Reading after = take_reading(counter, home.path());
    EXPECT_NE(after.counts.library_commits, before.counts.library_commits);
    EXPECT_NE(after.counts.support_commits, before.counts.support_commits);
    EXPECT_NE(after.counts.support_writes, before.counts.support_writes);
    before = std::move(after);
    EXPECT_EQ(s.h().finish(), 0);
    after = take_reading(counter, home.path());
    EXPECT_EQ(written(before, after), "") << "the harness wrote as it ended";
    before = std::move(after);

    // The install replaces the harness with the release's program, which ends by itself: its
    // standard output then closes without an answer.
    s.harness = s.start();
    const int install = s.h().post(kInstaller, {{"expectedVersion", kRelease}});
    EXPECT_EQ(s.h().wait(install, std::chrono::seconds(120)).raw, "\"harness: no answer\"");
    EXPECT_EQ(s.h().wait_exit(std::chrono::seconds(60)), std::optional<int>(0));
    EXPECT_TRUE(fs::exists(peers.marker)) << "the release's program did not run";
    after = take_reading(counter, home.path());
    EXPECT_EQ(written(before, after), "") << kInstaller << " wrote the library file or its support file";
}

}  // namespace
}  // namespace desktop::app::commands
