// The command table and the argument contract, through the harness as a child process.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/app/commands/dispatcher.hpp"
#include "harness_process.hpp"

namespace desktop::app::commands {
namespace {

using nlohmann::json;
using testing::HarnessProcess;
using testing::TempDir;

// The names are compared as whole sets, so a command missing from the table and an extra one in it
// both fail. Adding, renaming or removing a command therefore means changing one of these two
// lists, and moving it between Sync and another mode means moving its name to the other list.
TEST(CommandTable, HoldsEveryApplicationCommandWithItsMode) {
    const std::set<std::string> sync = {
        "write_frontend_log", "open_log_upload", "set_log_upload_language", "get_log_upload_state",
        "send_desktop_log", "dismiss_log_upload", "get_distribution_channel", "get_library_cache_owner",
        "get_tabs", "open_tab", "switch_tab", "reorder_tab", "close_tab", "open_system_url",
        "copy_image_to_clipboard", "copy_text_to_clipboard", "show_copy_page_url_menu", "change_page_zoom",
        "reset_active_page_zoom", "hide_page_zoom_panel", "start_window_drag", "minimize_window",
        "toggle_window_maximize", "get_window_maximized", "close_window", "claim_startup_screen",
        "list_zotero_preview_items"};
    const std::set<std::string> async = {
        "check_for_update", "download_and_install_update", "get_captured_pdf_preview", "read_captured_pdf_range",
        "save_external_pdf_preview", "prepare_remote_file_for_preview", "download_remote_file",
        "save_generated_file", "read_dropped_files", "probe_browser_extension_installation", "init_account_db",
        "get_local_bootstrap_status", "get_local_libraries", "get_local_items", "get_local_item_detail",
        "get_local_library_cache_revision", "get_local_library_query_cache", "patch_local_library_query_statuses",
        "invalidate_library_query_cache", "begin_library_cache_mutation", "end_library_cache_mutation",
        "prepare_local_library_mutation", "finish_local_library_mutation", "get_local_cloud_cache",
        "reconcile_local_cloud_cache", "cache_local_library_scope", "reconcile_local_collection_tree",
        "resolve_local_collection_ids", "resolve_local_remote_item_ids", "resolve_local_item_identity",
        "upsert_local_libraries", "upsert_local_items", "mark_local_items_deleted", "copy_file_to_managed_store",
        "open_managed_pdf", "probe_zotero_availability", "preview_zotero_import", "create_zotero_import_job",
        "create_local_zotero_import_job", "list_zotero_import_jobs", "get_zotero_import_job",
        "control_zotero_import_job", "list_zotero_import_failures", "claim_zotero_import_work",
        "prepare_zotero_import_work", "commit_zotero_import_step", "get_attachment_recovery",
        "confirm_attachment_recovery", "begin_manual_attachment_retry", "finish_manual_attachment_retry"};
    // A std::set drops a repeated name without a word, so these counts catch a name typed twice
    // within one list. They are asserted first because the comparisons below mean little if the
    // lists themselves are wrong.
    ASSERT_EQ(sync.size(), 27u);
    ASSERT_EQ(async.size(), 50u);
    auto table = command_table();
    std::set<std::string> names;
    for (const auto& n : table.names()) names.insert(n);
    // With no overlap the union holds 27 + 50 = 77 names. A name put in both lists would pass the
    // set comparison, but then it fails one of the two mode loops, which demand opposite things of
    // it.
    std::set<std::string> all = sync;
    all.insert(async.begin(), async.end());
    EXPECT_EQ(names, all);
    for (const auto& n : sync) EXPECT_EQ(table.find(n)->mode, Mode::Sync) << n;
    // Only "not Sync" is demanded here, so whatever other modes exist are all accepted for these
    // commands.
    for (const auto& n : async) EXPECT_NE(table.find(n)->mode, Mode::Sync) << n;
}

// Builds the outer wrapper that argument refusals share: invalid("switch_tab", "tabId", "r") gives
// "invalid args `tabId` for command `switch_tab`: r". The texts are matched in full, so backquotes
// and spacing count.
std::string invalid(const std::string& cmd, const std::string& key, const std::string& reason) {
    return "invalid args `" + key + "` for command `" + cmd + "`: " + reason;
}
// An absent key names the command twice, once in the wrapper and once in the reason, as in
// "invalid args `limit` for command `list_zotero_preview_items`: command list_zotero_preview_items
// missing required key limit".
std::string missing(const std::string& cmd, const std::string& key) {
    return invalid(cmd, key, "command " + cmd + " missing required key " + key);
}

// A record that decodes without complaint. The cases depend on that: in the list made of this
// record and a 5, the error has to be about the 5, and the two variants below have to fail only
// for the one field they change.
json item(const std::string& id) {
    return {{"id", id}, {"accountId", "acc"}, {"libraryId", "__root__"}, {"origin", "server"},
            {"syncStatus", "synced"}, {"localVersion", 1}, {"isDeleted", false}};
}

// Every row expects a refusal, so a row proves which check answers first. Most stop while the
// arguments are decoded; the rows answered "state poisoned" or "signed_out" got past decoding and
// were refused by the command itself.
TEST(Harness, ArgumentFailuresAnswerTheFrameworksTexts) {
    TempDir home;
    HarnessProcess harness(home.path());
    // The command name is sent exactly as written, and `text` is the whole expected answer, not a
    // part of it.
    struct Case {
        std::string cmd;
        json args;
        std::string text;
    };
    // Holds every argument but `limit`, so the answer can only be about that key.
    json no_limit = {{"accountId", "a"}, {"previewId", "p"}, {"offset", 0}};
    json item_without_deleted = item("x");
    item_without_deleted.erase("isDeleted");
    json item_with_year = item("x");
    // `year` is absent from the plain record, which is still accepted, so the field may be left
    // out; when present it must be a string, and the number 2020 is refused.
    item_with_year["year"] = 2020;
    // The numbers sit just outside their types: 4294967296 is 2^32, one past the largest u32; 200
    // is over the i8 limit of 127; 9223372036854775808 is 2^63, one past the largest i64, and
    // needs the ull suffix to be written at all. 1.0 stays a floating point value although it is
    // whole. The name with a trailing space shows that names are neither trimmed nor case-folded.
    // A braced list such as {"add"} becomes a JSON array, which is how the structs are offered as
    // sequences of the wrong length.
    const std::vector<Case> cases = {
        {"switch_tab", {{"tabId", "3"}}, invalid("switch_tab", "tabId", "invalid type: string \"3\", expected u32")},
        {"switch_tab", {{"tabId", -1}}, invalid("switch_tab", "tabId", "invalid value: integer `-1`, expected u32")},
        {"switch_tab", {{"tabId", 4294967296}},
         invalid("switch_tab", "tabId", "invalid value: integer `4294967296`, expected u32")},
        {"get_tabs ", json::object(), "command get_tabs  not found"},
        {"GET_TABS", json::object(), "command GET_TABS not found"},
        {"list_zotero_preview_items", no_limit, missing("list_zotero_preview_items", "limit")},
        {"change_page_zoom", {{"direction", 200}},
         invalid("change_page_zoom", "direction", "invalid value: integer `200`, expected i8")},
        {"send_desktop_log", {{"retryConfirmation", true}}, missing("send_desktop_log", "context")},
        {"get_local_libraries", json::object(), missing("get_local_libraries", "accountId")},
        {"get_local_libraries", {{"account_id", "a"}}, missing("get_local_libraries", "accountId")},
        {"get_local_libraries", {{"accountId", nullptr}},
         invalid("get_local_libraries", "accountId", "invalid type: null, expected a string")},
        {"get_local_items", {{"accountId", "a"}}, missing("get_local_items", "libraryId")},
        {"get_local_items", {{"accountId", "a"}, {"libraryId", "__root__"}, {"page", -1}, {"pageSize", 10}},
         invalid("get_local_items", "page", "invalid value: integer `-1`, expected u32")},
        {"get_local_items", {{"accountId", "a"}, {"libraryId", "__root__"}, {"page", 1.5}, {"pageSize", 10}},
         invalid("get_local_items", "page", "invalid type: floating point `1.5`, expected u32")},
        {"get_local_items",
         {{"accountId", "a"}, {"libraryId", "__root__"}, {"page", 1}, {"pageSize", 1}, {"serverItemIds", {1}}},
         invalid("get_local_items", "serverItemIds", "invalid type: integer `1`, expected a string")},
        {"upsert_local_items", {{"accountId", "a"}, {"records", json::object()}},
         invalid("upsert_local_items", "records", "invalid type: map, expected a sequence")},
        {"upsert_local_items", {{"accountId", "a"}, {"records", nullptr}},
         invalid("upsert_local_items", "records", "invalid type: null, expected a sequence")},
        {"upsert_local_items", {{"accountId", "a"}, {"records", {item("ok"), 5}}},
         invalid("upsert_local_items", "records", "invalid type: integer `5`, expected struct LocalItemRecord")},
        {"upsert_local_items", {{"accountId", "a"}, {"records", {item_without_deleted}}},
         invalid("upsert_local_items", "records", "missing field `isDeleted`")},
        {"upsert_local_items", {{"accountId", "a"}, {"records", {item_with_year}}},
         invalid("upsert_local_items", "records", "invalid type: integer `2020`, expected a string")},
        {"reconcile_local_collection_tree", {{"accountId", "a"}, {"expectedRevision", 1.0}, {"libraries", json::array()}},
         invalid("reconcile_local_collection_tree", "expectedRevision",
                 "invalid type: floating point `1.0`, expected i64")},
        {"reconcile_local_collection_tree",
         {{"accountId", "a"}, {"expectedRevision", 9223372036854775808ull}, {"libraries", json::array()}},
         invalid("reconcile_local_collection_tree", "expectedRevision",
                 "invalid value: integer `9223372036854775808`, expected i64")},
        {"cache_local_library_scope",
         {{"accountId", "a"}, {"expectedRevision", 0}, {"libraries", json::array()}, {"items", json::array()},
          {"querySnapshot", json::object()}},
         invalid("cache_local_library_scope", "querySnapshot", "missing field `version`")},
        {"prepare_local_library_mutation",
         {{"accountId", "a"}, {"request", {{"kind", "add"}}}, {"ownerGeneration", -1}},
         invalid("prepare_local_library_mutation", "ownerGeneration", "invalid value: integer `-1`, expected u64")},
        {"prepare_local_library_mutation", {{"accountId", "a"}, {"request", 5}, {"ownerGeneration", 0}},
         invalid("prepare_local_library_mutation", "request", "invalid type: integer `5`, expected struct Mutation")},
        {"prepare_local_library_mutation", {{"accountId", "a"}, {"request", {"add"}}, {"ownerGeneration", 0}},
         invalid("prepare_local_library_mutation", "request",
                 "invalid length 1, expected struct Mutation with 5 elements")},
        {"upsert_local_libraries",
         {{"accountId", "a"}, {"records", {{nullptr, "f", "a", nullptr, "n", nullptr, "server", "synced", 1, nullptr,
                                            nullptr, nullptr}}}},
         invalid("upsert_local_libraries", "records",
                 "invalid length 12, expected struct LocalLibraryRecord with 13 elements")},
        // Accepted arguments reach the command: here the harness has no tab model.
        {"change_page_zoom", {{"direction", -1}}, "state poisoned"},
        {"show_copy_page_url_menu", {{"tabId", nullptr}, {"x", 1}, {"y", 2}, {"viewportWidth", 3}, {"viewportHeight", 4}},
         "state poisoned"},
        {"send_desktop_log", {{"context", json::object()}, {"retryConfirmation", false}},
         invalid("send_desktop_log", "context", "missing field `apiBaseUrl`")},
        // Without the sign-in values the command refuses before anything starts.
        {"send_desktop_log", {{"context", {{"apiBaseUrl", "https://a.test"}, {"httpPrefix", ""}}}, {"retryConfirmation", false}},
         "signed_out"},
    };
    // EXPECT rather than ASSERT, so one wrong row does not hide those after it; the dumped
    // arguments tell apart the rows that share a command.
    for (const auto& c : cases) {
        auto a = harness.call(c.cmd, c.args);
        EXPECT_FALSE(a.ok) << c.cmd << " " << c.args.dump();
        EXPECT_EQ(a.value, c.text) << c.cmd << " " << c.args.dump();
    }

    // This message carries `bytes` where the others carry `args`, so it is written by hand and its
    // answer is fetched by the id given here. Such a payload has no keys to look up, and the
    // refusal says so instead of calling the key missing.
    int id = 1000;
    harness.send({{"id", id}, {"cmd", "get_local_libraries"}, {"bytes", {1, 2, 3}}});
    EXPECT_EQ(harness.wait(id).value,
              invalid("get_local_libraries", "accountId",
                      "command get_local_libraries expected a value for key accountId but the IPC call used a bytes "
                      "payload"));
}

}  // namespace
}  // namespace desktop::app::commands
