// Item detail and identity lookup, the Zotero probe and preview, import job creation, import
// work, job status and control, and attachment recovery.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app/commands/pending.hpp"

namespace desktop::app::commands {

using Text = std::string;
template <class T>
using Opt = std::optional<T>;
using Occurrence = OpaqueRecord<"Occurrence">;
using StepOutcome = OpaqueRecord<"StepOutcome">;
using AttachmentRecovery = OpaqueRecord<"AttachmentRecovery">;

void register_zotero_commands(CommandTable& t) {
    add_pending<Text, Text>(t, "get_local_item_detail", Mode::Async, {"accountId", "itemOrFileId"});
    add_pending<Text, Opt<Text>, Opt<Text>, Opt<Text>, Opt<Text>>(
        t, "resolve_local_item_identity", Mode::Async,
        {"accountId", "itemId", "fileId", "serverItemId", "remoteAttachmentId"});
    add_pending<>(t, "probe_zotero_availability", Mode::Async);
    add_pending<Text, Opt<Text>, Opt<bool>>(t, "preview_zotero_import", Mode::Async,
                                            {"accountId", "zoteroDbPath", "autoDetect"});
    add_pending<Text, Text, Opt<Text>, std::uint64_t, std::uint64_t>(
        t, "list_zotero_preview_items", Mode::Sync, {"accountId", "previewId", "collectionKey", "offset", "limit"});
    add_pending<Text, Text, Text, std::vector<Occurrence>, Text>(
        t, "create_zotero_import_job", Mode::Async,
        {"accountId", "previewId", "targetLibraryId", "selectedOccurrences", "requestId"});
    add_pending<Text, Opt<Text>, Opt<Text>, Text, Text>(t, "create_local_zotero_import_job", Mode::Async,
                                                        {"accountId", "itemId", "fileId", "targetLibraryId",
                                                         "requestId"});
    add_pending<Text>(t, "list_zotero_import_jobs", Mode::Async, {"accountId"});
    add_pending<Text, Text>(t, "get_zotero_import_job", Mode::Async, {"accountId", "jobId"});
    add_pending<Text, Text, Text>(t, "control_zotero_import_job", Mode::Async, {"accountId", "jobId", "action"});
    add_pending<Text, Text>(t, "list_zotero_import_failures", Mode::Async, {"accountId", "jobId"});
    add_pending<Text, Text, std::int64_t>(t, "claim_zotero_import_work", Mode::Async,
                                          {"accountId", "jobId", "runToken"});
    add_pending<Text, Text, Text, Text>(t, "prepare_zotero_import_work", Mode::Async,
                                        {"accountId", "jobId", "operationId", "leaseToken"});
    add_pending<Text, Text, Text, Text, StepOutcome>(t, "commit_zotero_import_step", Mode::Async,
                                                     {"accountId", "jobId", "operationId", "leaseToken", "outcome"});
    add_pending<Text, Text>(t, "get_attachment_recovery", Mode::Async, {"accountId", "itemId"});
    add_pending<Text, AttachmentRecovery, Text>(t, "confirm_attachment_recovery", Mode::Async,
                                                {"accountId", "recovery", "remoteAttachmentId"});
    add_pending<Text, AttachmentRecovery, Text>(t, "begin_manual_attachment_retry", Mode::Async,
                                                {"accountId", "recovery", "attemptId"});
    add_pending<Text, Text, Text, Text, StepOutcome>(
        t, "finish_manual_attachment_retry", Mode::Async,
        {"accountId", "operationId", "attemptId", "leaseToken", "outcome"});
}

}  // namespace desktop::app::commands
