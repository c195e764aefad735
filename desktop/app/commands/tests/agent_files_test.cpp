// The agent files command through the real command dispatcher and the ferrule plugin, on a home
// filled by the real export and upload-state code: listing, chunked reads, save receipts, the
// caller check, and files swapped under the reader.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "common/base64/base64.hpp"
#include "desktop/app/commands/tests/harness_process.hpp"
#include "desktop/automation/agent.hpp"
#include "desktop/automation/files.hpp"
#include "desktop/automation/outputs.hpp"
#include "desktop/automation/state.hpp"

namespace desktop::app::commands {
namespace {

using nlohmann::json;
using testing::HarnessProcess;
using testing::TempDir;
namespace am = desktop::automation;
namespace outputs = am::agent::outputs;

constexpr const char* kCmd = "plugin:ferrule|browser_agent_files";
constexpr const char* kCall = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kOrigin = "https://api.example.test";

struct Registered {
    std::filesystem::path file;
    std::string pdf;
    json file_info;
};

// Exports one downloaded PDF the way a remote download call does, and confirms its upload.
// `response` members are added to the upload response that the web service answered.
Registered register_pdf(const std::filesystem::path& home, std::size_t size, const json& response = json::object()) {
    std::filesystem::create_directories(home);
    ::chmod(home.c_str(), 0700);
    am::agent::Runner runner("task-1", "acct-1", kOrigin);
    runner.status.run_id = "run-1";
    am::Session session;
    session.request_id = "q-1";
    session.browser_id = "b-1";
    session.name = "Research";
    session.id = "s-1";
    std::vector<std::string> argv = {"download", "--session", "s-1", "--out", "../paper.pdf"};
    auto checked = am::agent::check_argv(argv, [](auto, auto) { return true; }, "", "/tmp/never-used");
    EXPECT_TRUE(checked);
    auto e = outputs::Export::prepare(home, runner, session, *checked, std::chrono::system_clock::now());
    EXPECT_TRUE(e) << e.error().message;
    am::agent::Call call{kCall, "run-1", argv, "2999-01-01T00:00:00Z"};
    EXPECT_TRUE(outputs::record(*e, runner, call, session, "prepared"));
    Registered r;
    r.file = e->path;
    r.pdf = "%PDF-1.7\n";
    while (r.pdf.size() < size) r.pdf += static_cast<char>('a' + r.pdf.size() % 26);
    std::ofstream(e->path, std::ios::binary) << r.pdf;
    auto recorded = outputs::record(*e, runner, call, session, "succeeded");
    EXPECT_TRUE(recorded && *recorded && (*recorded)->download);
    r.file_info = (*recorded)->file;
    const auto& download = *(*recorded)->download;
    EXPECT_TRUE(download.begin_upload("wf-1"));
    json terminal = {{"type", "result"}, {"callId", kCall}, {"status", "completed"},
                     {"result", {{"exitCode", 0}, {"stdout", ""}, {"stderr", ""}, {"localFiles", {r.file_info}}}}};
    json answered = {{"taskId", "task-1"}, {"source_id", "task-1"}, {"path", "papers/paper.pdf"}, {"bucket", "b1"}};
    answered.update(response);
    auto confirmed = download.confirm_upload("wf-1", answered, terminal);
    EXPECT_TRUE(confirmed) << confirmed.error().message;
    return r;
}

json request(std::string action) {
    return {{"action", action}, {"accountId", "acct-1"}, {"apiOrigin", kOrigin}, {"taskId", "task-1"},
            {"runId", "run-1"}, {"callId", kCall},        {"fileId", std::string(kCall) + ":0"}};
}

json args(json r) { return {{"request", std::move(r)}}; }

std::string decode(const json& answer) {
    auto bytes = common::base64::decode(answer["dataBase64"].get<std::string>());
    return std::string(bytes->begin(), bytes->end());
}

TEST(AgentFiles, ListReadInChunksAndSaveReceipts) {
    TempDir data;
    auto home = data.path() / "quillary" / "ferrule";
    auto reg = register_pdf(home, 600000);
    HarnessProcess h(data.path());

    auto listed = h.call(kCmd, args(request("list")));
    ASSERT_TRUE(listed.ok) << listed.raw;
    ASSERT_EQ(listed.value["files"].size(), 1u);
    EXPECT_EQ(listed.value["files"][0]["size"], 600000);
    EXPECT_EQ(listed.value["files"][0]["mediaType"], "application/pdf");
    EXPECT_EQ(listed.value["files"][0]["fileId"], std::string(kCall) + ":0");
    EXPECT_EQ(listed.value["saves"], json::array());

    // 262,144 + 262,144 + 75,712 bytes; only the last chunk ends the file.
    std::string whole;
    json req = request("read");
    req["offset"] = 0;
    std::vector<std::size_t> sizes;
    for (int i = 0; i < 3; ++i) {
        auto chunk = h.call(kCmd, args(req));
        ASSERT_TRUE(chunk.ok) << chunk.raw;
        auto bytes = decode(chunk.value);
        sizes.push_back(bytes.size());
        whole += bytes;
        EXPECT_EQ(chunk.value["eof"], i == 2);
        req["offset"] = chunk.value["nextOffset"];
        req["fileVersion"] = chunk.value["fileVersion"];
        req["recordId"] = chunk.value["recordId"];
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{262144, 262144, 75712}));
    EXPECT_EQ(whole, reg.pdf);
    auto at_end = h.call(kCmd, args(req));
    ASSERT_TRUE(at_end.ok) << at_end.raw;
    EXPECT_EQ(at_end.value["dataBase64"], "");
    EXPECT_EQ(at_end.value["eof"], true);
    req["offset"] = 600001;
    EXPECT_EQ(h.call(kCmd, args(req)).value["code"], "BROWSER_FILE_UNAVAILABLE");
    json no_version = request("read");
    no_version["offset"] = 300000;
    EXPECT_EQ(h.call(kCmd, args(no_version)).value["code"], "BROWSER_FILE_UNAVAILABLE");

    auto uploads = h.call(kCmd, args([] {
        auto r = request("workspace_uploads");
        r["workflowId"] = "wf-1";
        return r;
    }()));
    ASSERT_TRUE(uploads.ok) << uploads.raw;
    ASSERT_EQ(uploads.value.size(), 1u);
    EXPECT_EQ(uploads.value[0]["path"], "papers/paper.pdf");
    EXPECT_EQ(uploads.value[0]["name"], "paper.pdf");
    EXPECT_EQ(uploads.value[0]["bucketName"], "b1");

    // save -> reject_report -> reported.
    json save = request("save");
    save["collectionId"] = "col-1";
    save["attachmentId"] = "att-1";
    auto saved = h.call(kCmd, args(save));
    ASSERT_TRUE(saved.ok) << saved.raw;
    EXPECT_EQ(saved.value["state"], "pending");
    EXPECT_EQ(h.call(kCmd, args(save)).value, saved.value);
    json reject = save;
    reject["action"] = "reject_report";
    reject["reportErrorCode"] = 100000081;
    EXPECT_EQ(h.call(kCmd, args(reject)).value["message"], "Unknown file save rejection.");
    reject["reportErrorCode"] = 100000082;
    auto rejected = h.call(kCmd, args(reject));
    ASSERT_TRUE(rejected.ok) << rejected.raw;
    EXPECT_EQ(rejected.value["reportErrorCode"], 100000082);
    json reported = save;
    reported["action"] = "reported";
    reported["activity"] = {{"id", "browser_file_saved:1"}, {"type", "browser_file_saved"}, {"taskId", "task-1"},
                            {"runId", "run-1"}, {"callId", kCall}, {"fileId", std::string(kCall) + ":0"},
                            {"collectionId", "col-1"}, {"attachmentId", "att-1"}, {"fileName", "paper.pdf"},
                            {"size", 600000}, {"status", "failed"}, {"ts", 1}};
    EXPECT_EQ(h.call(kCmd, args(reported)).value["message"], "Saved activity does not match this file and attachment.");
    reported["activity"]["status"] = "saved";
    auto done = h.call(kCmd, args(reported));
    ASSERT_TRUE(done.ok) << done.raw;
    EXPECT_EQ(done.value["state"], "reported");
    EXPECT_FALSE(done.value.contains("reportErrorCode"));
    EXPECT_EQ(h.call(kCmd, args(reject)).value, done.value);  // a reported save is final

    auto after = h.call(kCmd, args(request("list")));
    ASSERT_EQ(after.value["saves"].size(), 1u);
    EXPECT_EQ(after.value["saves"][0]["state"], "reported");

    // The receipt is stored in its declared key order, compact.
    auto saves_dir = home / "output-index" / am::agent::files::scope_key(kOrigin, "acct-1") / "saves";
    auto receipt = saves_dir / am::agent::files::receipt_name({"task-1", "run-1", kCall, std::string(kCall) + ":0"}, "col-1", "att-1");
    std::ifstream in(receipt);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_TRUE(text.starts_with(R"({"accountId":"acct-1","apiOrigin":"https://api.example.test","taskId":"task-1",)")) << text;
    struct stat st {};
    ASSERT_EQ(::stat(saves_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(AgentFiles, RequestsAreDecodedAndCallersChecked) {
    TempDir data;
    HarnessProcess h(data.path());
    auto extra = request("list");
    extra["bogus"] = 1;
    auto rejected = h.call(kCmd, args(extra));
    EXPECT_FALSE(rejected.ok);
    EXPECT_NE(rejected.raw.find("invalid args `request` for command `browser_agent_files`: unknown field `bogus`"), std::string::npos)
        << rejected.raw;
    // No automation home yet: an empty listing.
    auto empty = h.call(kCmd, args(request("list")));
    ASSERT_TRUE(empty.ok) << empty.raw;
    EXPECT_EQ(empty.value, (json{{"files", json::array()}, {"saves", json::array()}}));
    auto bad_account = request("list");
    bad_account["accountId"] = "a.b";
    EXPECT_EQ(h.call(kCmd, args(bad_account)).value["message"], "Invalid PDF account context.");

    // A webview the plugin's permission admits but that is not one of the application's own
    // views is refused by the command itself, before any file is touched.
    auto foreign = h.call(kCmd, args(request("list")), "ext-7");
    EXPECT_FALSE(foreign.ok);
    EXPECT_EQ(foreign.value.is_object() ? foreign.value.value("code", "") : foreign.raw, "untrusted_caller") << foreign.raw;
}

TEST(AgentFiles, LinksAndSwappedFilesAreRefused) {
    TempDir data;
    auto home = data.path() / "quillary" / "ferrule";
    auto reg = register_pdf(home, 300000);
    HarnessProcess h(data.path());
    json req = request("read");
    req["offset"] = 0;
    auto first = h.call(kCmd, args(req));
    ASSERT_TRUE(first.ok) << first.raw;

    // The same bytes under a new inode: the version of the next chunk no longer matches.
    auto copy = reg.file.string() + ".copy";
    std::filesystem::copy_file(reg.file, copy);
    std::filesystem::rename(copy, reg.file);
    req["offset"] = first.value["nextOffset"];
    req["fileVersion"] = first.value["fileVersion"];
    req["recordId"] = first.value["recordId"];
    EXPECT_EQ(h.call(kCmd, args(req)).value["code"], "BROWSER_FILE_UNAVAILABLE");

    // The registered file replaced by a link to a file of the same content.
    auto elsewhere = data.path() / "elsewhere.pdf";
    std::ofstream(elsewhere, std::ios::binary) << reg.pdf;
    std::filesystem::remove(reg.file);
    std::filesystem::create_symlink(elsewhere, reg.file);
    json fresh = request("read");
    fresh["offset"] = 0;
    EXPECT_EQ(h.call(kCmd, args(fresh)).value["code"], "BROWSER_FILE_UNAVAILABLE");
    EXPECT_EQ(h.call(kCmd, args(request("list"))).value["files"], json::array());

    // A linked folder on the way to the index is refused as well.
    std::filesystem::remove(reg.file);
    std::ofstream(reg.file, std::ios::binary) << reg.pdf;
    auto index = home / "output-index";
    std::filesystem::rename(index, data.path() / "index-moved");
    std::filesystem::create_directory_symlink(data.path() / "index-moved", index);
    EXPECT_EQ(h.call(kCmd, args(fresh)).value["code"], "BROWSER_FILE_UNAVAILABLE");
}

// A chunk after the first looks the record and the PDF up below a home the command holds open
// between calls: each chunk still checks every path in full, and follows the home path to
// whatever directory it names now.
TEST(AgentFiles, LaterChunksCheckEveryPathAgain) {
    TempDir data;
    auto home = data.path() / "quillary" / "ferrule";
    auto reg = register_pdf(home, 600000);
    HarnessProcess h(data.path());
    json first_req = request("read");
    first_req["offset"] = 0;
    auto first = h.call(kCmd, args(first_req));
    ASSERT_TRUE(first.ok) << first.raw;
    json next = request("read");
    next["offset"] = first.value["nextOffset"];
    next["fileVersion"] = first.value["fileVersion"];
    next["recordId"] = first.value["recordId"];
    auto second = h.call(kCmd, args(next));
    ASSERT_TRUE(second.ok) << second.raw;
    EXPECT_TRUE(decode(second.value) == reg.pdf.substr(262144, 262144));

    // The downloads folder moved behind a link: the PDF is the same file, unchanged (its
    // version still matches), but its path now holds a link.
    auto downloads = reg.file.parent_path();
    auto moved = downloads.parent_path() / "moved";
    std::filesystem::rename(downloads, moved);
    std::filesystem::create_directory_symlink("moved", downloads);  // relative: it stays below the home
    EXPECT_EQ(h.call(kCmd, args(next)).value["code"], "BROWSER_FILE_UNAVAILABLE");
    std::filesystem::remove(downloads);
    std::filesystem::rename(moved, downloads);
    ASSERT_TRUE(h.call(kCmd, args(next)).ok);

    // The same for the folder of the index records.
    auto index = home / "output-index";
    std::filesystem::rename(index, data.path() / "index-moved");
    std::filesystem::create_directory_symlink(data.path() / "index-moved", index);
    EXPECT_EQ(h.call(kCmd, args(next)).value["code"], "BROWSER_FILE_UNAVAILABLE");
    std::filesystem::remove(index);
    std::filesystem::rename(data.path() / "index-moved", index);
    ASSERT_TRUE(h.call(kCmd, args(next)).ok);

    // The home path now names another directory, whose registered PDF has other bytes: the
    // next chunk comes from there, not from the directory the earlier chunks were read in.
    auto within = std::filesystem::relative(reg.file, home);
    std::filesystem::rename(home, data.path() / "old-home");
    std::filesystem::create_directories(home);
    std::filesystem::copy(data.path() / "old-home", home, std::filesystem::copy_options::recursive);
    auto copied = home / within;
    std::string other = reg.pdf;
    for (std::size_t i = 262144; i < 2 * 262144; ++i) other[i] = 'Z';
    { std::ofstream(copied, std::ios::binary | std::ios::trunc) << other; }
    auto fresh = h.call(kCmd, args(first_req));
    ASSERT_TRUE(fresh.ok) << fresh.raw;
    next["fileVersion"] = fresh.value["fileVersion"];
    auto from_new = h.call(kCmd, args(next));
    ASSERT_TRUE(from_new.ok) << from_new.raw;
    EXPECT_TRUE(decode(from_new.value) == other.substr(262144, 262144));
}

// The web service's upload response is kept whole in the index record, however deeply its
// values nest; the record still lists, reads chunk by chunk and shows its workspace file.
TEST(AgentFiles, RecordsWithDeeplyNestedUploadResponsesStayReadable) {
    TempDir data;
    auto home = data.path() / "quillary" / "ferrule";
    json deep = "leaf";
    for (int i = 0; i < 200; ++i) deep = json::array({deep});
    auto reg = register_pdf(home, 300000, {{"meta", deep}});
    HarnessProcess h(data.path());

    auto listed = h.call(kCmd, args(request("list")));
    ASSERT_TRUE(listed.ok) << listed.raw;
    EXPECT_EQ(listed.value["files"].size(), 1u);
    json req = request("read");
    req["offset"] = 0;
    auto first = h.call(kCmd, args(req));
    ASSERT_TRUE(first.ok) << first.raw;
    req["offset"] = first.value["nextOffset"];
    req["fileVersion"] = first.value["fileVersion"];
    req["recordId"] = first.value["recordId"];
    auto second = h.call(kCmd, args(req));
    ASSERT_TRUE(second.ok) << second.raw;
    EXPECT_TRUE(decode(first.value) + decode(second.value) == reg.pdf);
    auto uploads = request("workspace_uploads");
    uploads["workflowId"] = "wf-1";
    auto workspace = h.call(kCmd, args(uploads));
    ASSERT_TRUE(workspace.ok) << workspace.raw;
    EXPECT_EQ(workspace.value.size(), 1u);
}

TEST(AgentFiles, ToolCatalogueThroughTheAutomationCommand) {
    TempDir data;
    HarnessProcess h(data.path());
    auto answer = h.call("plugin:ferrule|ferrule_execute", {{"request", {{"action", "tools"}}}});
    ASSERT_TRUE(answer.ok) << answer.raw;
    EXPECT_EQ(answer.value["data"].size(), 85u);
    EXPECT_NE(answer.raw.find(R"({"category":"wait","description":"Wait for a bounded duration","fields":[{"name":"duration_ms",)"
                              R"("required":true,"type":"integer 0..300000"}],"mutates":false,"name":"wait_ms",)"
                              R"("params":{"duration_ms":1000},"timeoutSeconds":1})"),
              std::string::npos);
}

}  // namespace
}  // namespace desktop::app::commands
