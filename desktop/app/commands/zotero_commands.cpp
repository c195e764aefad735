// Item detail and identity lookup, the Zotero probe and preview, import job creation, import
// work, job status and control, and attachment recovery.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/app/commands/answer.hpp"
#include "desktop/app/commands/args.hpp"
#include "desktop/app/commands/dispatcher.hpp"
#include "desktop/app/commands/item_detail.hpp"
#include "desktop/library/import/records.hpp"
#include "desktop/zotero/diagnostics.hpp"
#include "desktop/zotero/jobs.hpp"
#include "desktop/zotero/preview.hpp"
#include "desktop/zotero/probe.hpp"

namespace desktop::app::commands {

namespace {

namespace zot = desktop::zotero;
namespace imp = desktop::library::import;
using Text = std::string;
template <class T>
using Opt = std::optional<T>;
using StepOutcome = OpaqueRecord<"StepOutcome">;
using AttachmentRecovery = OpaqueRecord<"AttachmentRecovery">;

// Runs a Zotero body on the blocking pool; a task that fails (throws, or is dropped at shutdown)
// answers an import diagnostic built from the task failure text with the command's context.
template <class Body>
void run_zotero(Services& services, const fw::Resolver& resolver, std::string_view stage, nlohmann::json context,
                Body body) {
    // The task can start after the command handler has returned, so nothing here may refer back to
    // it. The resolver is copied into both callbacks, the body is moved in, and the stage, which
    // arrives as a view, is copied into a string of its own.
    services.tasks->spawn_blocking(
        [resolver, body = std::move(body)]() mutable { answer(resolver, body()); },
        [resolver, stage = std::string(stage), context = std::move(context)](std::string failure) {
            // Only a task that did not finish ends up here. An error that the body returns as its
            // result goes through answer instead and does not pick up this stage and context.
            resolver.reject(zot::diagnostics::report(failure, stage, "worker_failed", context));
        });
}

// Keeps the key in the context with an explicit null when there is no value. A missing path is
// recorded as null, while an empty string stays an empty string, so a diagnostic can tell the two
// apart.
nlohmann::json or_null(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); }

}  // namespace

// Each handler decodes its arguments first and, if that fails, rejects and returns before any
// library or Zotero call is made. The names in a structured binding follow the order of the key
// list given to decode, so types, keys and names must be changed together.
void register_zotero_commands(CommandTable& t) {
    t.add("get_local_item_detail", Mode::Blocking, [](fw::Invocation& inv, Services& services) {
        auto args = decode<Text, Text>(inv, {"accountId", "itemOrFileId"});
        if (!args) return void(inv.resolver.reject(std::move(args.error())));
        const auto& [account, identifier] = *args;
        answer(inv.resolver, get_local_item_detail(services.library, account, identifier));
    });

    // The probe waits at most its wait limit for the shared run, so it waits on the blocking pool.
    t.add("probe_zotero_availability", Mode::Blocking, [](fw::Invocation& inv, Services&) {
        if (auto args = decode<>(inv, {}); !args) return void(inv.resolver.reject(std::move(args.error())));
        answer(inv.resolver, zot::probe());
    });
    t.add("preview_zotero_import", Mode::Async, [](fw::Invocation& inv, Services& services) {
        auto args = decode<Text, Opt<Text>, Opt<bool>>(inv, {"accountId", "zoteroDbPath", "autoDetect"});
        if (!args) return void(inv.resolver.reject(std::move(args.error())));
        // The values are moved out of the decoded arguments into locals, because the closure
        // handed to the pool needs copies that outlive this handler.
        auto [account, path, auto_detect] = std::move(*args);
        // The context records the request as it was sent, before the choice of database below.
        // With autoDetect true and a path given, both appear here even though the path is then not
        // used.
        nlohmann::json context{{"accountId", account},
                               {"path", or_null(path)},
                               {"autoDetect", auto_detect ? nlohmann::json(*auto_detect) : nlohmann::json(nullptr)}};
        std::optional<std::filesystem::path> database;
        // A path counts only when autoDetect is false or absent. With true, or with no path at
        // all, database stays empty and preview is called without one.
        if (!(auto_detect && *auto_detect) && path) database = *path;
        run_zotero(services, inv.resolver, "preview_worker", std::move(context),
                   [account, database] { return zot::preview(account, database); });
    });
    // Served from memory on the dispatching thread: no database, no file.
    t.add("list_zotero_preview_items", Mode::Sync, [](fw::Invocation& inv, Services&) {
        auto args = decode<Text, Text, Opt<Text>, std::uint64_t, std::uint64_t>(
            inv, {"accountId", "previewId", "collectionKey", "offset", "limit"});
        if (!args) return void(inv.resolver.reject(std::move(args.error())));
        const auto& [account, preview, collection, offset, limit] = *args;
        answer(inv.resolver, zot::page(account, preview, collection, offset, limit));
    });
    t.add("create_zotero_import_job", Mode::Async, [](fw::Invocation& inv, Services& services) {
        auto args = decode<Text, Text, Text, std::vector<imp::Occurrence>, Text>(
            inv, {"accountId", "previewId", "targetLibraryId", "selectedOccurrences", "requestId"});
        if (!args) return void(inv.resolver.reject(std::move(args.error())));
        auto [account, preview, target, selected, request] = std::move(*args);
        // This has to be built before the closure below moves the selection away, because size()
        // is read here. Only the count is kept: 250 chosen occurrences add the number 250 to a
        // diagnostic, not 250 records.
        nlohmann::json context{{"accountId", account},
                               {"previewId", preview},
                               {"targetLibraryId", target},
                               {"requestId", request},
                               {"selectedCount", selected.size()}};
        // The library handle is copied into the closure as app, since services is only a reference
        // that belongs to the call. The selection is moved rather than copied because it can be
        // long.
        run_zotero(services, inv.resolver, "create_worker", std::move(context),
                   [app = services.library, account, preview, target, selected = std::move(selected), request] {
                       return zot::create(app, account, preview, target, selected, request);
                   });
    });
    t.add("prepare_zotero_import_work", Mode::Blocking, [](fw::Invocation& inv, Services& services) {
        auto args = decode<Text, Text, Text, Text>(inv, {"accountId", "jobId", "operationId", "leaseToken"});
        if (!args) return void(inv.resolver.reject(std::move(args.error())));
        // All four values are strings, so the compiler would not notice two of them swapped. The
        // order here has to match both the key list above and the parameters of prepare.
        const auto& [account, job, operation, token] = *args;
        answer(inv.resolver, zot::prepare(services.library, account, job, operation, token));
    });
    // The import work, status, control, recovery and local-document commands are in import_commands*.cpp.
}

}  // namespace desktop::app::commands
