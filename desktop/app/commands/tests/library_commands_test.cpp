// The library commands through the harness, against real account databases in a temporary
// data folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/library/db/sqlite.hpp"
#include "harness_process.hpp"

namespace desktop::app::commands {
namespace {

using nlohmann::json;
using testing::Answer;
using testing::HarnessProcess;
using testing::TempDir;

// Drives the library commands through a harness process and checks their answers, both as parsed
// values and as raw text where the order of keys matters. The first test is one long sequence on a
// single account: rows are written early, and later steps depend on them and on the cache revision
// tracked in r, so steps cannot be moved freely. The second test copies a PDF into the managed
// store, then writes file rows straight into the database to see which stored paths can be opened.
json folder(const std::string& id, const std::string& account = "acc") {
    return {{"id", id}, {"accountId", account}, {"serverId", "s-" + id}, {"name", "Folder " + id},
            {"origin", "server"}, {"syncStatus", "synced"}, {"localVersion", 1}};
}

// The creation day comes from the length of the id, so "i1" gets 2025-01-02 and "i22" gets
// 2025-01-03. Ids must have one to nine characters for the date to stay valid.
json item(const std::string& id, const std::string& account = "acc", const std::string& library = "__root__") {
    return {{"id", id}, {"accountId", account}, {"libraryId", library}, {"serverId", "s-" + id},
            {"title", "Paper " + id}, {"origin", "server"}, {"syncStatus", "synced"}, {"localVersion", 1},
            {"isDeleted", false}, {"createdAt", "2025-01-0" + std::to_string(id.size()) + "T00:00:00Z"}};
}

// The object keys of a JSON text's top level, in the order they stand.
std::vector<std::string> top_keys(const std::string& text) {
    // Takes the text of an object. For {"a":{"b":1},"c":"d"} the result is a, c: "b" stands at
    // depth 2, and "d" follows a key, after which expecting_key stays false until the next comma
    // at depth 1.
    std::vector<std::string> keys;
    int depth = 0;
    bool in_string = false;
    std::string current;
    bool expecting_key = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\') {
                // Takes the character after a backslash as it is, so an escaped quote does not end
                // the string. Escapes are not decoded: \n in a key would come out as the letter n.
                current += text[++i];
                continue;
            }
            if (c == '"') {
                in_string = false;
                if (depth == 1 && expecting_key) keys.push_back(current);
                expecting_key = false;
                continue;
            }
            current += c;
            continue;
        }
        if (c == '"') {
            in_string = true;
            current.clear();
        } else if (c == '{' || c == '[') {
            ++depth;
            // A nested bracket turns this off, and commas inside it are ignored because depth is
            // above 1; the comma after it turns it on again.
            expecting_key = depth == 1 && c == '{';
        } else if (c == '}' || c == ']') {
            --depth;
        } else if (c == ',' && depth == 1) {
            expecting_key = true;
        }
    }
    return keys;
}

// Reads the raw text, because nlohmann::json sorts object keys when it parses and the parsed value
// no longer shows the order sent.
std::vector<std::string> keys_of(const Answer& a) { return top_keys(a.raw); }

void expect_ok(const Answer& a, const std::string& what) { EXPECT_TRUE(a.ok) << what << ": " << a.raw; }

// Every document lies in a folder row; the library root is the account's first one.
void add_root(HarnessProcess& h) {
    // Has no serverId, unlike the rows from folder(); the root therefore resolves to null in the
    // collection id check further down.
    json root = {{"id", "__root__"}, {"accountId", "acc"}, {"name", "Library"}, {"origin", "local"},
                 {"syncStatus", "synced"}, {"localVersion", 1}};
    expect_ok(h.call("upsert_local_libraries", {{"accountId", "acc"}, {"records", {root}}}), "root");
}

// home is declared before the harness and so outlives it. From the first revision read on, r holds
// the revision the next step expects, and a step added in between that advances it must advance r
// too.
TEST(LibraryCommands, EveryCommandRoundTripsAgainstARealAccountDatabase) {
    TempDir home;
    HarnessProcess h(home.path());

    auto init = h.call("init_account_db", {{"accountId", "acc"}});
    expect_ok(init, "init");
    EXPECT_EQ(keys_of(init),
              (std::vector<std::string>{"accountId", "dbPath", "filesDir", "initialized", "schemaVersion"}));
    EXPECT_TRUE(init.value["dbPath"].get<std::string>().ends_with("quillary/accounts/acc/db/quillary.db"));
    EXPECT_TRUE(std::filesystem::exists(init.value["dbPath"].get<std::string>()));

    auto status = h.call("get_local_bootstrap_status", {{"accountId", "acc"}});
    expect_ok(status, "bootstrap");
    EXPECT_EQ(keys_of(status), (std::vector<std::string>{"accountId", "initialSyncCompleted", "libraryCount",
                                                         "itemCount", "lastSyncAt"}));
    EXPECT_EQ(status.value["initialSyncCompleted"], false);
    EXPECT_EQ(status.value["itemCount"], 0);
    EXPECT_TRUE(status.value["lastSyncAt"].is_null());

    add_root(h);
    // Read after the root row is written, so that write is not part of the count below.
    auto r0 = h.call("get_local_library_cache_revision", {{"accountId", "acc"}}).value.get<std::int64_t>();
    expect_ok(h.call("upsert_local_libraries", {{"accountId", "acc"}, {"records", {folder("f1")}}}), "folders");
    expect_ok(h.call("upsert_local_items", {{"accountId", "acc"}, {"records", {item("i1"), item("i22")}}}), "items");
    // Empty lists are written as json::array(), since bare braces would not give an array.
    auto empty = h.call("upsert_local_items", {{"accountId", "acc"}, {"records", json::array()}});
    EXPECT_EQ(empty.raw, "null");
    auto r = h.call("get_local_library_cache_revision", {{"accountId", "acc"}}).value.get<std::int64_t>();
    // The folder write and the item write advance the revision by one each, however many records
    // they carry. The empty write adds nothing.
    EXPECT_EQ(r, r0 + 2);
    // One record of another account refuses the whole request: i3 is valid, yet the page read
    // below still counts two items at revision r.
    auto foreign = h.call("upsert_local_items", {{"accountId", "acc"}, {"records", {item("i3"), item("i4", "other")}}});
    EXPECT_EQ(foreign.value, "item account_id does not match request accountId");

    // Page 0 and page size 0 are answered like the first page with one item: one of the two items
    // comes back while total stays 2. By title, "Paper i1" sorts ahead of "Paper i22".
    auto page = h.call("get_local_items", {{"accountId", "acc"}, {"libraryId", "__root__"}, {"page", 0},
                                           {"pageSize", 0}, {"sortBy", "title"}, {"sortOrder", "asc"}});
    expect_ok(page, "page");
    EXPECT_EQ(keys_of(page), (std::vector<std::string>{"cacheRevision", "hasPendingChanges", "serverLibraryId",
                                                       "localOnlyScope", "items", "files", "total"}));
    EXPECT_EQ(page.value["cacheRevision"], r);
    EXPECT_EQ(page.value["total"], 2);
    ASSERT_EQ(page.value["items"].size(), 1u);
    EXPECT_EQ(page.value["items"][0]["id"], "i1");
    // The parsed value cannot show the key order inside an item, so the start of the record is
    // looked up in the raw text.
    EXPECT_TRUE(page.raw.find(R"({"id":"i1","accountId":"acc","libraryId":"__root__","serverId":"s-i1",)") !=
                std::string::npos)
        << page.raw;
    // An empty filter list matches nothing; it does not mean that no filter was given.
    auto filtered = h.call("get_local_items", {{"accountId", "acc"}, {"libraryId", "__root__"}, {"page", 1},
                                               {"pageSize", 10}, {"serverItemIds", json::array()}});
    EXPECT_EQ(filtered.value["total"], 0);

    auto folders = h.call("get_local_libraries", {{"accountId", "acc"}});
    expect_ok(folders, "folders");
    // The root row is in the list too, so f1 is searched for instead of being expected at a fixed
    // place.
    bool found = false;
    for (const auto& f : folders.value) found = found || f["id"] == "f1";
    EXPECT_TRUE(found) << folders.raw;
    EXPECT_TRUE(folders.raw.find(R"({"parentId":null,"id":"f1","accountId":"acc","serverId":"s-f1",)") !=
                std::string::npos)
        << folders.raw;

    // Asked for i22 first, the command still answers s-i1 first, so callers cannot pair the answer
    // with the request by position.
    EXPECT_EQ(h.call("resolve_local_remote_item_ids", {{"accountId", "acc"}, {"itemOrFileIds", {"i22", "i1"}}}).value,
              json({"s-i1", "s-i22"}));
    // Here positions do match the request: null and the root give null, f1 gives its server id,
    // and the unknown "x" comes back unchanged.
    EXPECT_EQ(h.call("resolve_local_collection_ids", {{"accountId", "acc"}, {"ids", {nullptr, "__root__", "f1", "x"}}})
                  .value,
              json({nullptr, nullptr, "s-f1", "x"}));
    // An unknown id is not passed through in this case, unlike "x" above; the whole call fails.
    EXPECT_EQ(h.call("resolve_local_collection_ids", {{"accountId", "acc"}, {"ids", {"zotero-gone"}}}).value,
              "Selected folder no longer exists");

    auto cloud = h.call("get_local_cloud_cache", {{"accountId", "acc"}, {"libraryId", "__root__"}});
    expect_ok(cloud, "cloud");
    EXPECT_EQ(keys_of(cloud), (std::vector<std::string>{"cacheRevision", "serverLibraryId", "localOnlyScope",
                                                        "candidates", "knownItemIds"}));
    EXPECT_EQ(cloud.value["cacheRevision"], r);
    // A revision one behind is not an error. The answer says nothing was applied, gives the
    // current revision and leaves both lists empty, although i1 was asked for.
    auto stale = h.call("reconcile_local_cloud_cache", {{"accountId", "acc"}, {"libraryId", "__root__"},
                                                        {"expectedRevision", r - 1}, {"deletedItemIds", {"i1"}},
                                                        {"removedMembershipIds", json::array()}});
    EXPECT_EQ(stale.raw, "{\"applied\":false,\"cacheRevision\":" + std::to_string(r) +
                             ",\"deletedItemIds\":[],\"removedMembershipIds\":[]}");
    // The revision is stale here as well, yet the answer is the scope error, so the scope is
    // checked before the revision.
    EXPECT_EQ(h.call("reconcile_local_cloud_cache", {{"accountId", "acc"}, {"libraryId", "__root__"},
                                                     {"expectedRevision", r - 1}, {"deletedItemIds", json::array()},
                                                     {"removedMembershipIds", {"i1"}}})
                  .value,
              "Root scope has no removable folder membership");

    // A cached query page, stored with the scope and served back while the revision holds.
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count() -
               1000;
    // The key is itself JSON text, ["acc","__root__",{"page":1,"page_size":20}], and the same
    // string must go into the snapshot and into the later lookup.
    std::string query_key = json({"acc", "__root__", {{"page", 1}, {"page_size", 20}}}).dump();
    // The page numbers in the payload agree with those in the key, and fetchedAt lies one second
    // in the past.
    json snapshot = {{"version", 1}, {"queryKey", query_key}, {"fetchedAt", now}, {"cacheRevision", r},
                     {"payload", {{"page", 1}, {"page_size", 20}, {"total", 0}, {"items", json::array()},
                                  {"total_pages", 0}}}};
    // Refused before anything changes, so the same expected revision r still holds for the next
    // call.
    EXPECT_EQ(h.call("cache_local_library_scope", {{"accountId", "acc"}, {"expectedRevision", r},
                                                   {"libraries", json::array()}, {"items", json::array()},
                                                   {"querySnapshot", snapshot}, {"invalidateQueries", true}})
                  .value,
              "Cannot save and invalidate query snapshots together");
    // Adds i5 without advancing the revision, unlike upsert_local_items: the patch calls below
    // still expect r, and the snapshot stored for r is still served.
    auto cached = h.call("cache_local_library_scope", {{"accountId", "acc"}, {"expectedRevision", r},
                                                       {"libraries", json::array()}, {"items", {item("i5")}},
                                                       {"querySnapshot", snapshot}});
    EXPECT_EQ(cached.raw, "true");
    auto served = h.call("get_local_library_query_cache", {{"accountId", "acc"}, {"queryKey", query_key}});
    EXPECT_EQ(keys_of(served),
              (std::vector<std::string>{"version", "queryKey", "fetchedAt", "cacheRevision", "payload"}));
    EXPECT_EQ(served.value["queryKey"], query_key);
    // With no items to patch, the answer is simply the current revision.
    EXPECT_EQ(h.call("patch_local_library_query_statuses",
                     {{"accountId", "acc"}, {"expectedRevision", r}, {"items", json::array()}})
                  .value,
              r);
    // The refusal leaves the revision alone, as the first invalidation below goes from r to r + 1.
    EXPECT_EQ(h.call("patch_local_library_query_statuses",
                     {{"accountId", "acc"}, {"expectedRevision", r}, {"items", {{{"id", "i1"}, {"indexed", "true"}}}}})
                  .value,
              "Invalid status field: indexed");
    // Each invalidation advances the revision, even the second one, which comes right after the
    // first. The snapshot was stored for the old revision and is gone afterwards.
    EXPECT_EQ(h.call("invalidate_library_query_cache", {{"accountId", "acc"}}).value, r + 1);
    EXPECT_EQ(h.call("invalidate_library_query_cache", {{"accountId", "acc"}}).value, r + 2);
    EXPECT_EQ(h.call("get_local_library_query_cache", {{"accountId", "acc"}, {"queryKey", query_key}}).raw, "null");
    r += 2;

    // A cache-mutation hold of this page: the revision read answers null while it is open.
    auto generation = h.call("get_library_cache_owner").value;
    auto begun = h.call("begin_library_cache_mutation",
                        {{"accountId", "acc"}, {"token", "t1"}, {"ownerGeneration", generation}});
    EXPECT_EQ(begun.value, r + 1);
    EXPECT_EQ(h.call("get_local_library_cache_revision", {{"accountId", "acc"}}).raw, "null");
    // The token is the one already open, but generation 7 is not the page's current one. The
    // refusal neither ends the hold nor moves the revision, since the proper end below answers r +
    // 2.
    EXPECT_EQ(h.call("begin_library_cache_mutation", {{"accountId", "acc"}, {"token", "t1"}, {"ownerGeneration", 7}})
                  .value,
              "Library mutation document changed");
    // Ending takes the same token and generation as the beginning. The pair advances the revision
    // by two: one step at the begin, one at the end.
    EXPECT_EQ(h.call("end_library_cache_mutation",
                     {{"accountId", "acc"}, {"token", "t1"}, {"ownerGeneration", generation}})
                  .value,
              r + 2);
    EXPECT_EQ(h.call("get_local_library_cache_revision", {{"accountId", "acc"}}).value, r + 2);
    r += 2;

    // A two-phase edit.
    EXPECT_EQ(h.call("prepare_local_library_mutation",
                     {{"accountId", "acc"}, {"request", {{"kind", "rename"}}}, {"ownerGeneration", generation}})
                  .value,
              "Invalid library mutation");
    // The double braces make items an object, {"i22": null}, because nlohmann::json reads a list
    // of pairs that start with strings as an object.
    auto prepared = h.call("prepare_local_library_mutation", {{"accountId", "acc"},
                                                              {"request", {{"kind", "delete_items"},
                                                                           {"items", {{"i22", nullptr}}}}},
                                                              {"ownerGeneration", generation}});
    expect_ok(prepared, "prepare");
    EXPECT_EQ(keys_of(prepared), (std::vector<std::string>{"token", "collectionId", "destinationId", "items"}));
    EXPECT_EQ(prepared.value["items"], json({{"i22", nullptr}}));
    // A prepared edit hides the revision just as an open hold does, until it is finished.
    EXPECT_EQ(h.call("get_local_library_cache_revision", {{"accountId", "acc"}}).raw, "null");
    auto token = prepared.value["token"].get<std::string>();
    // The outcome word is "apply", not "applied". Neither this call nor the one with the wrong
    // token uses up the pending change, so the correct call after them still succeeds.
    EXPECT_EQ(h.call("finish_local_library_mutation", {{"accountId", "acc"}, {"token", token}, {"outcome", "applied"}})
                  .value,
              "Invalid mutation outcome");
    EXPECT_EQ(h.call("finish_local_library_mutation", {{"accountId", "acc"}, {"token", "other"}, {"outcome", "apply"}})
                  .value,
              "Library change identity does not match");
    EXPECT_EQ(
        h.call("finish_local_library_mutation", {{"accountId", "acc"}, {"token", token}, {"outcome", "apply"}}).raw,
        "null");
    // A change can be finished once; the same token then finds nothing pending.
    EXPECT_EQ(h.call("finish_local_library_mutation", {{"accountId", "acc"}, {"token", token}, {"outcome", "apply"}})
                  .value,
              "No pending library change");
    // Read afresh rather than computed, so the checks below do not depend on how far a two-phase
    // edit moves the revision.
    r = h.call("get_local_library_cache_revision", {{"accountId", "acc"}}).value.get<std::int64_t>();

    // As with the cloud cache, a stale revision gives an answer with applied false and the current
    // revision, not an error.
    auto tree = h.call("reconcile_local_collection_tree",
                       {{"accountId", "acc"}, {"expectedRevision", r - 1}, {"libraries", {folder("f1")}}});
    EXPECT_EQ(tree.raw, "{\"applied\":false,\"changed\":false,\"cacheRevision\":" + std::to_string(r) +
                            ",\"unavailableLibraryIds\":[]}");
    json root_folder = folder("__root__");
    root_folder.erase("serverId");
    // The revision is current this time, so the refusal comes from the root row itself and not
    // from staleness.
    EXPECT_EQ(h.call("reconcile_local_collection_tree",
                     {{"accountId", "acc"}, {"expectedRevision", r}, {"libraries", {root_folder}}})
                  .value,
              "Invalid authoritative collection tree identity");

    // The item is named by its server id, not its local one.
    expect_ok(h.call("mark_local_items_deleted", {{"accountId", "acc"}, {"itemOrFileIds", {"s-i1"}}}), "delete");
    auto after = h.call("get_local_items", {{"accountId", "acc"}, {"libraryId", "__root__"}, {"page", 1},
                                            {"pageSize", 10}});
    std::vector<std::string> left;
    for (const auto& i : after.value["items"]) left.push_back(i["id"]);
    // i22 went with the applied edit and i1 with the call above, which leaves the item stored
    // along with the query snapshot.
    EXPECT_EQ(left, std::vector<std::string>{"i5"});

    EXPECT_EQ(h.call("get_local_libraries", {{"accountId", ""}}).value, "accountId is required");
    // i5 exists but has no file row, which gives a different error from a row whose file is
    // missing on disk.
    EXPECT_EQ(h.call("open_managed_pdf", {{"accountId", "acc"}, {"itemId", "i5"}}).value, "managed pdf not found");
}

void insert_file(const std::filesystem::path& db, const std::string& id, const std::string& item,
                 const std::string& rel) {
    // Opens a second connection to the database the running harness uses and bypasses the
    // commands, so a row can hold any path. The tables and the item must already be there when
    // this is called.
    auto c = library::db::Connection::open(db);
    // A failed ASSERT returns from this helper alone; the calling test goes on.
    ASSERT_TRUE(c);
    auto s = c->prepare(
        "INSERT INTO item_files(id,account_id,item_id,file_role,managed_rel_path,sha256,availability_status,"
        "copy_status) VALUES (?1,'acc',?2,'primary_pdf',?3,'00','available','copied')");
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->bind_all(id, item, rel));
    ASSERT_TRUE(s->run());
}

// The hash in the inserted rows is '00' and does not belong to the PDF, yet item a opens, so
// opening does not compare it.
TEST(LibraryCommands, ManagedPdfCopyAndOpenWorkOnRealFiles) {
    TempDir home;
    HarnessProcess h(home.path());
    auto pdf = home.path() / "Paper.PDF";
    // The stream is a temporary that is closed at the end of the statement, so the bytes are on
    // disk before the harness reads them. The upper-case extension checks that case does not
    // matter.
    std::ofstream(pdf) << "%PDF-1.4\nsome bytes\n%%EOF\n";
    auto first = h.call("copy_file_to_managed_store", {{"accountId", "acc"}, {"sourcePath", pdf.string()}});
    expect_ok(first, "copy");
    EXPECT_EQ(keys_of(first), (std::vector<std::string>{"managedRelPath", "absolutePath", "sha256", "fileSize",
                                                        "mimeType", "alreadyExists"}));
    EXPECT_EQ(first.value["alreadyExists"], false);
    EXPECT_EQ(first.value["mimeType"], "application/pdf");
    // Copying the same file again reports the existing copy and gives the same path.
    auto second = h.call("copy_file_to_managed_store", {{"accountId", "acc"}, {"sourcePath", pdf.string()}});
    EXPECT_EQ(second.value["alreadyExists"], true);
    EXPECT_EQ(second.value["absolutePath"], first.value["absolutePath"]);
    std::ofstream(home.path() / "notes.txt") << "x";
    EXPECT_EQ(h.call("copy_file_to_managed_store",
                     {{"accountId", "acc"}, {"sourcePath", (home.path() / "notes.txt").string()}})
                  .value,
              "only pdf files are supported");

    add_root(h);
    expect_ok(h.call("upsert_local_items", {{"accountId", "acc"}, {"records", {item("a"), item("b"), item("c")}}}),
              "items");
    auto db = home.path() / "quillary/accounts/acc/db/quillary.db";
    insert_file(db, "file-a", "a", first.value["managedRelPath"]);
    // Rows that would point outside the store: a parent step and an absolute path.
    insert_file(db, "file-b", "b", "../db/quillary.db");
    // The database exists, so the refusal cannot come from a missing file. In std::filesystem,
    // joining an absolute path to a folder drops the folder, so a plain join would lead straight
    // to it.
    insert_file(db, "file-c", "c", db.string());

    auto opened = h.call("open_managed_pdf", {{"accountId", "acc"}, {"itemId", "a"}});
    expect_ok(opened, "open");
    EXPECT_EQ(keys_of(opened), (std::vector<std::string>{"itemId", "absolutePath", "managedRelPath"}));
    EXPECT_EQ(opened.value["absolutePath"], first.value["absolutePath"]);
    EXPECT_EQ(h.call("open_managed_pdf", {{"accountId", "acc"}, {"itemId", "b"}}).value,
              "managed pdf path is outside the managed store");
    EXPECT_EQ(h.call("open_managed_pdf", {{"accountId", "acc"}, {"itemId", "c"}}).value,
              "managed pdf path is outside the managed store");
    // Removes the managed copy but keeps its row, so the lookup succeeds and the check on disk is
    // what fails.
    std::filesystem::remove(first.value["absolutePath"].get<std::string>());
    EXPECT_EQ(h.call("open_managed_pdf", {{"accountId", "acc"}, {"itemId", "a"}}).value,
              "managed pdf file does not exist");
}

}  // namespace
}  // namespace desktop::app::commands
