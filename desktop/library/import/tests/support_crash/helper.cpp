// The process the support-file crash test runs and kills: it lays out an import whose last
// step marks a document synced in place, commits that step (with the write shim preloaded, it
// dies between the two files' commits), and answers the document listing as the listing
// command reads it.
//
//   support_crash_helper cut DATA         an import whose last step marks a document synced; that
//                                         step is committed after arming the preloaded shim
//   support_crash_helper list DATA OUT    the listing's answers, one JSON text a line
#include <dlfcn.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/json/codec.hpp"
#include "desktop/library/account_db.hpp"
#include "desktop/library/import/jobs.hpp"
#include "desktop/library/import/testing/job_graph.hpp"
#include "desktop/library/items.hpp"
#include "desktop/library/meta.hpp"
#include "desktop/library/records.hpp"

namespace lib = desktop::library;
namespace imp = desktop::library::import;

namespace {

constexpr const char* kAccount = "acct";
// The document whose last step the crash cuts: it has no PDF, so its attachment step is not
// applicable, a commit that advances no library cache revision and adds no row.
constexpr const char* kCutDocument = "zotero:1:K0000000";

int fail(const std::string& what) {
    std::fprintf(stderr, "support_crash_helper: %s\n", what.c_str());
    return 2;
}

bool is_cut_step(const imp::WorkLease& lease) {
    return lease.stage == "attachment_create" && lease.itemId == kCutDocument;
}

// Runs an import to its last step, the cut one, and commits that step after arming the shim.
int cut(const lib::App& app) {
    auto c = lib::account_db::open_account_db(app, kAccount);
    if (!c) return fail(c.error());
    for (const char* sql : {"INSERT OR IGNORE INTO libraries(id,account_id,name,origin,sync_status) VALUES "
                            "('__root__','acct','My Library','local','synced')",
                            "INSERT INTO libraries(id,account_id,name,origin,sync_status) VALUES "
                            "('f1','acct','Folder f1','local','synced')"})
        if (auto r = c->exec(sql); !r) return fail(r.error().message);
    // Documents already on the server fill the pages; the import brings one more.
    for (int i = 0; i < 6; ++i) {
        auto s = c->prepare(
            "INSERT INTO items(id,account_id,library_id,server_id,title,authors_json,year,origin,sync_status,created_at,"
            "updated_at) VALUES(?1,'acct','f1',?2,?3,'[\"Grace Hopper\"]',?4,'server','synced',?5,?5)");
        if (!s) return fail(s.error().message);
        if (!s->bind_all(fmt::format("server:{}", i), fmt::format("S{}", i),
                         fmt::format("Protein Learning Survey {}", 5 - i), fmt::format("{}", 2010 + i % 3),
                         fmt::format("2024-04-0{}T10:00:00Z", i + 1)) ||
            !s->run())
            return fail("cannot add a server document");
        if (i % 2 == 0) {
            auto m = c->prepare("INSERT INTO item_collections(account_id,item_id,collection_id,sync_status) VALUES "
                                "('acct',?1,'f1','synced')");
            if (!m || !m->bind_all(fmt::format("server:{}", i)) || !m->run()) return fail("cannot add a membership");
        }
    }
    auto docs = imp::testing::make_docs(1, 11, {"f1"});
    docs[0].pdf = false;
    docs[0].folders = {"f1"};
    auto job = imp::testing::create_job(*c, kAccount, docs);
    if (!job) return fail(job.error());
    imp::testing::FakeCloud cloud;
    auto snap = imp::snapshot(*c, kAccount, *job);
    if (!snap) return fail(snap.error());
    std::optional<imp::WorkLease> held;
    for (;;) {
        auto lease = imp::claim(*c, kAccount, *job, snap->runToken);
        if (!lease) return fail(lease.error());
        if (!*lease) break;
        if (is_cut_step(**lease)) {
            held = **lease;
            continue;
        }
        for (const auto& o : cloud.outcomes(**lease))
            if (auto s = imp::commit(*c, kAccount, *job, (*lease)->operationId, (*lease)->leaseToken, o); !s)
                return fail((*lease)->stage + ": " + s.error());
    }
    if (!held) return fail("the cut step was never leased");
    auto arm = reinterpret_cast<void (*)()>(dlsym(RTLD_DEFAULT, "support_crash_arm"));
    if (!arm) return fail("the write shim is not preloaded");
    arm();
    auto s = imp::commit(*c, kAccount, *job, held->operationId, held->leaseToken, imp::outcome::NotApplicable{});
    if (!s) return fail(s.error());
    return 3;  // the shim should have ended the process inside the commit
}

int list(const lib::App& app, const char* out_path) {
    auto c = lib::account_db::open_account_db(app, kAccount);
    if (!c) return fail(c.error());
    std::ofstream out(out_path);
    struct Call {
        const char* folder;
        std::optional<std::string> q, sort_by, sort_order;
        std::uint32_t page;
    };
    const Call calls[] = {
        {"__root__", {}, {}, {}, 1},           {"__root__", {}, {}, {}, 2},
        {"f1", {}, {}, {}, 1},                 {"__root__", {}, "title", "asc", 1},
        {"f1", {}, "attachment_count", {}, 1}, {"__root__", "learning", {}, {}, 1},
        {"f1", "prote", "year", "asc", 1},
    };
    for (const auto& call : calls) {
        auto tx = lib::db::Transaction::begin(*c, lib::db::Begin::Deferred);
        if (!tx) return fail(tx.error().message);
        auto revision = lib::library_mutations::cache_revision(*c);
        if (!revision) return fail(revision.error());
        auto page = lib::items::list_items_page_with_query(*c, kAccount, call.folder, call.page, 3, call.q, call.sort_by,
                                                           call.sort_order, std::nullopt);
        if (!page) return fail(page.error());
        if (auto done = tx->commit(); !done) return fail(done.error().message);
        page->cache_revision = *revision;
        out << common::json::to_text(*page) << '\n';
    }
    return out ? 0 : fail("cannot write the answers");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return fail("usage: support_crash_helper cut|list DATA [OUT]");
    const std::string_view mode = argv[1];
    imp::install();
    const lib::App app = lib::App::at(argv[2]);
    if (mode == "cut") return cut(app);
    if (mode == "list" && argc > 3) return list(app, argv[3]);
    return fail("unknown mode");
}
