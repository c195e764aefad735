// A Zotero import end to end through the command harness: a hand-made Zotero data folder under a
// temporary HOME, the connector check pointed at a loopback server, and the real preview, job
// creation, claim, prepare (real copies into the managed files folder) and commit commands.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "desktop/app/commands/tests/harness_process.hpp"
#include "desktop/library/import/records.hpp"
#include "desktop/library/import/testing/job_graph.hpp"
#include "desktop/zotero/tests/loopback_server.hpp"
#include "desktop/zotero/tests/zotero_fixture.hpp"

namespace desktop::app::commands {
namespace {

using nlohmann::json;
using testing::HarnessProcess;
using testing::TempDir;
namespace imp = desktop::library::import;
namespace zt = desktop::zotero::testing;
namespace fs = std::filesystem;

constexpr const char* kAccount = "acc";

// Claims and runs every step of a job, the cloud's answered by a fake, until nothing is left;
// answers how many documents the prepare step copied a PDF for. `after_step` runs after each
// command.
int run_job(HarnessProcess& h, json snap, const std::function<void(const std::string&)>& after_step = {}) {
    const json job = snap["jobId"];
    imp::testing::FakeCloud cloud;
    int prepared = 0;
    for (int i = 0; i < 100; ++i) {
        auto lease = h.call("claim_zotero_import_work",
                            {{"accountId", kAccount}, {"jobId", job}, {"runToken", snap["runToken"]}});
        EXPECT_TRUE(lease.ok) << lease.raw;
        if (!lease.ok || lease.value.is_null()) break;
        const json ids{{"accountId", kAccount}, {"jobId", job}, {"operationId", lease.value["operationId"]},
                       {"leaseToken", lease.value["leaseToken"]}};
        if (lease.value["stage"] == "local_prepare") {
            auto payload = h.call("prepare_zotero_import_work", ids);
            EXPECT_TRUE(payload.ok) << payload.raw;
            if (!payload.ok) break;
            if (payload.value["file"].is_object()) {
                ++prepared;
                EXPECT_TRUE(fs::exists(payload.value["absolutePath"].get<std::string>()));
            }
            if (after_step) after_step("prepare_zotero_import_work");
            continue;
        }
        imp::WorkLease l;
        l.stage = lease.value["stage"];
        if (lease.value["fileId"].is_string()) l.fileId = lease.value["fileId"].get<std::string>();
        for (const auto& o : cloud.outcomes(l)) {
            json args = ids;
            args["outcome"] = json::parse(imp::canonical_text(o));
            auto done = h.call("commit_zotero_import_step", args);
            EXPECT_TRUE(done.ok) << l.stage << " " << done.raw;
            if (!done.ok) return prepared;
            snap = done.value;
        }
    }
    return prepared;
}

// The first page of the whole preview, as the import dialog asks for it.
testing::Answer first_page(HarnessProcess& h, const json& preview) {
    return h.call("list_zotero_preview_items", {{"accountId", kAccount},
                                                {"previewId", preview["previewId"]},
                                                {"collectionKey", nullptr},
                                                {"offset", 0},
                                                {"limit", 20}});
}

// A job importing every document of the preview into the library root.
testing::Answer whole_preview_job(HarnessProcess& h, const json& preview) {
    return h.call("create_zotero_import_job", {{"accountId", kAccount},
                                               {"previewId", preview["previewId"]},
                                               {"targetLibraryId", "__root__"},
                                               {"selectedOccurrences", preview["occurrences"]},
                                               {"requestId", "request-1"}});
}

TEST(ZoteroCommands, ProbePreviewCreatePrepareCommitToCompletion) {
    zt::ZoteroFixture z;
    const auto top = z.collection("COLTOP01", "Reading");
    const auto paper = z.item("ITEMPDF1", {{"title", "Attention Is All You Need"}, {"date", "2017-06-12"}});
    z.creator(paper, "Ashish", "Vaswani");
    z.member(top, paper);
    z.attachment(paper, "ATTPDF01", "storage:vaswani.pdf", 0);
    z.pdf("ATTPDF01", "vaswani.pdf", "%PDF-1.5 transformer paper body");
    z.item("ITEMNOPD", {{"title", "A Note on Method"}});
    z.make_wal();
    const auto before = zt::listing(z.data_dir());

    zt::LoopbackServer connector([](int fd) { zt::send_all(fd, "HTTP/1.1 200 OK\r\n\r\nZotero is running"); });
    TempDir data;
    HarnessProcess h(data.path());
    ASSERT_TRUE(h.call("test_zotero_connector_port", {{"port", connector.port()}}).ok);

    auto probe = h.call("probe_zotero_availability", json::object());
    ASSERT_TRUE(probe.ok) << probe.raw;
    EXPECT_EQ(probe.value["isRunning"], true);
    EXPECT_EQ(probe.value["hasDatabase"], true);
    EXPECT_EQ(probe.value["resolvedDbPath"], fs::canonical(z.db_path()).string());
    EXPECT_TRUE(probe.value["discoveryError"].is_null());

    auto preview = h.call("preview_zotero_import", {{"accountId", kAccount}, {"autoDetect", true}});
    ASSERT_TRUE(preview.ok) << preview.raw;
    EXPECT_EQ(preview.value["folders"][0]["directCount"], 1);
    const std::string preview_id = preview.value["previewId"];
    auto in_folder = h.call("list_zotero_preview_items", {{"accountId", kAccount},
                                                          {"previewId", preview_id},
                                                          {"collectionKey", "COLTOP01"},
                                                          {"offset", 0},
                                                          {"limit", 20}});
    ASSERT_TRUE(in_folder.ok) << in_folder.raw;
    EXPECT_EQ(in_folder.value["items"][0]["authors"], json::array({"Ashish Vaswani"}));
    EXPECT_EQ(in_folder.value["items"][0]["pdfAvailability"], "available");
    auto stale = h.call("list_zotero_preview_items",
                        {{"accountId", "other"}, {"previewId", preview_id}, {"offset", 0}, {"limit", 20}});
    ASSERT_FALSE(stale.ok);
    EXPECT_EQ(json::parse(stale.value.get<std::string>())["code"], "preview expired or belongs to another account");

    const json create_args{{"accountId", kAccount},
                           {"previewId", preview_id},
                           {"targetLibraryId", "__root__"},
                           {"selectedOccurrences", preview.value["occurrences"]},
                           {"requestId", "request-1"}};
    auto first = h.call("create_zotero_import_job", create_args);
    ASSERT_TRUE(first.ok) << first.raw;
    auto second = h.call("create_zotero_import_job", create_args);
    ASSERT_TRUE(second.ok) << second.raw;
    EXPECT_EQ(second.value["jobId"], first.value["jobId"]);
    const std::string job = first.value["jobId"];

    const int prepared = run_job(h, first.value);
    auto final = h.call("get_zotero_import_job", {{"accountId", kAccount}, {"jobId", job}});
    ASSERT_TRUE(final.ok) << final.raw;
    EXPECT_EQ(final.value["state"], "completed");
    EXPECT_EQ(final.value["completed"], 2);
    EXPECT_EQ(prepared, 1);
    const fs::path files = data.path() / "quillary/accounts/acc/files";
    ASSERT_TRUE(fs::exists(files));
    EXPECT_EQ(std::distance(fs::directory_iterator(files), fs::directory_iterator()), 1);
    EXPECT_EQ(zt::listing(z.data_dir()), before);
}

// Zotero left its folder with a -wal and no -shm (it crashed, or the folder was copied): probe,
// preview and paging read it, the documents only in the log included, and write nothing there.
TEST(ZoteroCommands, AFolderWithOnlyTheLogLeftIsReadWithoutWritingBesideIt) {
    zt::ZoteroFixture z;
    z.item("ITEMFILE", {{"title", "In the file"}});
    z.keep_writes_in_wal();
    z.item("ITEMLOG1", {{"title", "Only in the log"}});
    z.close();
    fs::remove(z.db_path().string() + "-shm");
    const auto before = zt::listing(z.data_dir());
    ASSERT_TRUE(before.contains("zotero.sqlite-wal"));
    TempDir data;
    HarnessProcess h(data.path());
    auto probe = h.call("probe_zotero_availability", json::object());
    ASSERT_TRUE(probe.ok) << probe.raw;
    EXPECT_EQ(probe.value["hasDatabase"], true);
    auto preview = h.call("preview_zotero_import", {{"accountId", kAccount}, {"autoDetect", true}});
    ASSERT_TRUE(preview.ok) << preview.raw;
    EXPECT_EQ(preview.value["occurrences"].size(), 2u);
    auto page = first_page(h, preview.value);
    ASSERT_TRUE(page.ok) << page.raw;
    EXPECT_EQ(page.value["total"], 2);
    EXPECT_EQ(zt::listing(z.data_dir()), before);
}

// What other programs leave beside a database: one in normal locking mode that crashed leaves its
// log with its shared memory; a folder put together from two copies can hold a database from
// before it went to WAL beside a log from after. Probe, preview, pages, job creation and the
// prepare step read the documents the log holds and leave every file there as it was, to the
// byte and to the modification time.
TEST(ZoteroCommands, ALogLeftByAnotherProgramIsReadWithoutWritingBesideIt) {
    struct Case {
        const char* name;
        bool rollback_file;  // the database file from a copy taken before the log began
    };
    for (const Case& c : {Case{"log and shared memory", false}, Case{"log beside a rollback file", true}}) {
        SCOPED_TRACE(c.name);
        zt::ZoteroFixture z;
        z.item("ITEMFILE", {{"title", "In the file"}, {"date", "2001"}});
        z.close();
        std::string rollback_copy;
        if (c.rollback_file) {
            std::ifstream in(z.db_path(), std::ios::binary);
            rollback_copy.assign(std::istreambuf_iterator<char>(in), {});
        }
        z.reopen();
        z.keep_writes_in_wal();
        const auto logged = z.item("ITEMLOG1", {{"title", "Only in the log"}, {"date", "2002"}});
        z.attachment(logged, "ATTLOG01", "storage:log.pdf", 0);
        z.pdf("ATTLOG01", "log.pdf", "%PDF-1.5 only in the log");
        z.close();
        ASSERT_TRUE(fs::exists(z.db_path().string() + "-wal"));
        ASSERT_TRUE(fs::exists(z.db_path().string() + "-shm"));
        if (c.rollback_file) {
            fs::remove(z.db_path().string() + "-shm");
            std::ofstream(z.db_path(), std::ios::binary | std::ios::trunc) << rollback_copy;
        }
        zt::date_back(z.data_dir());
        const auto before = zt::listing(z.data_dir());
        auto unchanged = [&](const std::string& after) { EXPECT_EQ(zt::listing(z.data_dir()), before) << after; };

        TempDir data;
        HarnessProcess h(data.path());
        auto probe = h.call("probe_zotero_availability", json::object());
        ASSERT_TRUE(probe.ok) << probe.raw;
        EXPECT_EQ(probe.value["hasDatabase"], true);
        unchanged("probe");
        auto preview = h.call("preview_zotero_import", {{"accountId", kAccount}, {"autoDetect", true}});
        ASSERT_TRUE(preview.ok) << preview.raw;
        unchanged("preview");
        auto page = first_page(h, preview.value);
        ASSERT_TRUE(page.ok) << page.raw;
        unchanged("list");
        ASSERT_EQ(page.value["items"].size(), 2u) << page.raw;
        EXPECT_EQ(page.value["items"][1]["title"], "Only in the log");
        EXPECT_EQ(page.value["items"][1]["year"], "2002");
        EXPECT_EQ(page.value["items"][1]["pdfAvailability"], "available");
        auto job = whole_preview_job(h, preview.value);
        ASSERT_TRUE(job.ok) << job.raw;
        EXPECT_EQ(run_job(h, job.value, unchanged), 1);
        auto final = h.call("get_zotero_import_job", {{"accountId", kAccount}, {"jobId", job.value["jobId"]}});
        ASSERT_TRUE(final.ok) << final.raw;
        EXPECT_EQ(final.value["state"], "completed") << final.raw;
        EXPECT_EQ(final.value["completed"], 2);
        unchanged("the job");
    }
}

// Zotero keeps the title and date of some types under names of their own, which its base-field
// mapping ties to `title` and `date`; and writes a date it could not read with the year 0000.
// Each document is listed with its title and year, and imported with them; its stored Zotero
// record keeps the fields as Zotero has them. A database without the mapping table lists only
// the documents with a `title` field.
TEST(ZoteroCommands, DocumentsKeepingTheirTitleOrDateUnderAnotherNameAreListedAndImported) {
    struct Document {
        const char* key;
        const char* type;
        std::map<std::string, std::string> fields;
        std::optional<std::string> title, year;  // as listed and imported
        bool listed_without_mapping;
        std::optional<std::string> year_without_mapping;
    };
    const std::vector<Document> documents{
        {"CASE0001", "case",
         {{"caseName", "Brown v. Board of Education"}, {"dateDecided", "1954-05-17 May 17, 1954"},
          {"court", "Supreme Court"}, {"docketNumber", "1"}},
         "Brown v. Board of Education", "1954", false, std::nullopt},
        {"STAT0001", "statute",
         {{"nameOfAct", "Clean Air Act"}, {"dateEnacted", "1963-12-17 December 17, 1963"}, {"publicLawNumber", "88-206"}},
         "Clean Air Act", "1963", false, std::nullopt},
        {"MAIL0001", "email", {{"subject", "Re: the draft"}, {"date", "2021-03-04 2021-03-04"}}, "Re: the draft", "2021",
         false, std::nullopt},
        {"PATN0001", "patent", {{"title", "Telephone"}, {"issueDate", "1876-03-07 March 7, 1876"}, {"patentNumber", "174465"}},
         "Telephone", "1876", true, std::nullopt},
        {"NODATE01", "journalArticle", {{"title", "Undated"}, {"date", "0000-00-00 n.d."}}, "Undated", std::nullopt, true,
         std::nullopt},
        {"ARTICLE1", "journalArticle", {{"title", "Dated"}, {"date", "2017-06-12 June 12, 2017"}}, "Dated", "2017", true,
         "2017"},
    };
    for (bool mapping : {true, false}) {
        SCOPED_TRACE(mapping ? "with the mapping table" : "without it");
        zt::ZoteroFixture z({.base_field_mappings = mapping});
        for (const Document& d : documents) z.creator(z.item(d.key, d.fields, d.type), "Ann", "Author");
        z.close();
        TempDir data;
        HarnessProcess h(data.path());
        auto preview = h.call("preview_zotero_import", {{"accountId", kAccount}, {"autoDetect", true}});
        ASSERT_TRUE(preview.ok) << preview.raw;
        auto page = first_page(h, preview.value);
        ASSERT_TRUE(page.ok) << page.raw;
        std::map<std::string, json> listed;
        for (const auto& item : page.value["items"]) listed[item["itemKey"]] = item;
        auto job = whole_preview_job(h, preview.value);
        ASSERT_TRUE(job.ok) << job.raw;
        run_job(h, job.value);
        auto local = h.call("get_local_items",
                            {{"accountId", kAccount}, {"libraryId", "__root__"}, {"page", 1}, {"pageSize", 50}});
        ASSERT_TRUE(local.ok) << local.raw;
        std::map<std::string, json> imported;
        for (const auto& item : local.value["items"]) imported[item["zoteroItemKey"]] = item;
        for (const Document& d : documents) {
            SCOPED_TRACE(d.key);
            const bool expected = mapping || d.listed_without_mapping;
            ASSERT_EQ(listed.contains(d.key), expected) << page.raw;
            ASSERT_EQ(imported.contains(d.key), expected) << local.raw;
            if (!expected) continue;
            const auto year = mapping ? d.year : d.year_without_mapping;
            const json want_year = year ? json(*year) : json(nullptr);
            EXPECT_EQ(listed[d.key]["title"], *d.title);
            EXPECT_EQ(listed[d.key]["year"], want_year);
            EXPECT_EQ(listed[d.key]["authors"], json::array({"Ann Author"}));
            EXPECT_EQ(imported[d.key]["title"], *d.title);
            EXPECT_EQ(imported[d.key].value("year", json(nullptr)), want_year);
            EXPECT_EQ(imported[d.key]["itemType"], d.type);
            EXPECT_EQ(json::parse(imported[d.key]["rawZoteroJson"].get<std::string>())["fields"], json(d.fields));
        }
    }
}

// Zotero's folder mid-copy or mid-sync leaves its database shorter than SQLite's header. Probe,
// preview, the page of an earlier preview and the prepare step of a job made before answer as
// for a file SQLite cannot read, and the log, shared memory and journal beside it stay as they were.
TEST(ZoteroCommands, ADatabaseShorterThanItsHeaderAnswersAsUnreadableAndKeepsTheFilesBesideIt) {
    struct Answers {
        json probe, preview, page, prepare;
    };
    // `cut`: the database cut to that many bytes with the side files beside it; none: a file
    // of text in its place, with nothing beside it.
    auto run = [](std::optional<std::size_t> cut) {
        zt::ZoteroFixture z;
        const auto paper = z.item("ITEMPDF1", {{"title", "Attention Is All You Need"}});
        z.attachment(paper, "ATTPDF01", "storage:vaswani.pdf", 0);
        z.pdf("ATTPDF01", "vaswani.pdf", "%PDF-1.5 transformer paper body");
        z.close();
        TempDir data;
        HarnessProcess h(data.path());
        auto made = h.call("preview_zotero_import", {{"accountId", kAccount}, {"autoDetect", true}});
        EXPECT_TRUE(made.ok) << made.raw;
        const json page_args{{"accountId", kAccount},
                             {"previewId", made.value["previewId"]},
                             {"collectionKey", nullptr},
                             {"offset", 0},
                             {"limit", 20}};
        auto job = whole_preview_job(h, made.value);
        EXPECT_TRUE(job.ok) << job.raw;
        auto lease = h.call("claim_zotero_import_work",
                            {{"accountId", kAccount}, {"jobId", job.value["jobId"]}, {"runToken", job.value["runToken"]}});
        EXPECT_TRUE(lease.ok) << lease.raw;
        EXPECT_EQ(lease.value["stage"], "local_prepare");

        if (cut) {
            z.cut_database(*cut);
            z.leave_side_files();
        } else {
            std::ofstream(z.db_path(), std::ios::trunc) << std::string(4096, 'x');
        }
        const auto before = z.side_files();
        EXPECT_EQ(before.size(), cut ? 3u : 0u);
        Answers a;
        auto probe = h.call("probe_zotero_availability", json::object());
        EXPECT_TRUE(probe.ok) << probe.raw;
        EXPECT_EQ(probe.value["resolvedDbPath"], fs::canonical(z.db_path()).string());
        a.probe = probe.value;
        a.probe.erase("resolvedDbPath");
        a.probe.erase("lastCheckedAt");
        auto preview = h.call("preview_zotero_import", {{"accountId", kAccount}, {"autoDetect", true}});
        EXPECT_FALSE(preview.ok) << preview.raw;
        a.preview = json::parse(preview.value.get<std::string>());
        a.preview["diagnostic"].erase("diagnosticId");
        auto page = h.call("list_zotero_preview_items", page_args);
        EXPECT_TRUE(page.ok) << page.raw;
        a.page = page.value;
        auto prepared = h.call("prepare_zotero_import_work", {{"accountId", kAccount},
                                                               {"jobId", job.value["jobId"]},
                                                               {"operationId", lease.value["operationId"]},
                                                               {"leaseToken", lease.value["leaseToken"]}});
        EXPECT_FALSE(prepared.ok) << prepared.raw;
        a.prepare = prepared.value;
        EXPECT_EQ(z.side_files(), before);
        return a;
    };
    const Answers unreadable = run(std::nullopt);
    EXPECT_EQ(unreadable.probe["hasDatabase"], true);
    EXPECT_EQ(unreadable.preview["code"], "ZOTERO_DATABASE_INVALID");
    EXPECT_EQ(unreadable.page["total"], 1);
    EXPECT_EQ(unreadable.prepare, "ZOTERO_DATABASE_INVALID");
    for (std::size_t size : {0, 50}) {
        SCOPED_TRACE(size);
        const Answers a = run(size);
        EXPECT_EQ(a.probe, unreadable.probe);
        EXPECT_EQ(a.preview, unreadable.preview);
        EXPECT_EQ(a.page, unreadable.page);
        EXPECT_EQ(a.prepare, unreadable.prepare);
    }
}

TEST(ZoteroCommands, LockedZoteroAnswersTheBusyDiagnostic) {
    zt::ZoteroFixture z;
    z.item("ITEMAAAA", {{"title", "T"}});
    z.close();
    TempDir data;
    HarnessProcess h(data.path());
    z.lock_in_child();
    auto preview = h.call("preview_zotero_import", {{"accountId", kAccount}});
    z.unlock_child();
    ASSERT_FALSE(preview.ok);
    auto v = json::parse(preview.value.get<std::string>());
    EXPECT_EQ(v["code"], "ZOTERO_DATABASE_BUSY");
    // The code and the diagnostic alone: the front end words the message for the code.
    EXPECT_EQ(v.size(), 2u) << v;
    EXPECT_EQ(v["diagnostic"]["kind"], "import");
}

}  // namespace
}  // namespace desktop::app::commands
