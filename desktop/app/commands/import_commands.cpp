// The import work, job status and control commands: each body opens the account database on
// the blocking pool and makes one call into the import job engine, which runs its own
// transactions.
#include <cstdint>
#include <string>
#include <vector>

#include "desktop/app/commands/answer.hpp"
#include "desktop/app/commands/args.hpp"
#include "desktop/library/account_db.hpp"
#include "desktop/library/import/jobs.hpp"
#include "desktop/library/import/recovery.hpp"
#include "desktop/library/paths.hpp"

namespace fw {

// The step outcome argument, read by its own union reader with the record reader's texts.
template <>
struct ArgReader<desktop::library::import::StepOutcome, void> {
    static std::expected<desktop::library::import::StepOutcome, std::string> read(const nlohmann::json& v) {
        // A malformed outcome comes back as an error string, in the same form as any other
        // argument error, so both commands that take a step outcome reject it before a database is
        // opened.
        return desktop::library::import::read_outcome(v);
    }
};

}  // namespace fw

namespace desktop::app::commands {
namespace {

namespace lib = desktop::library;
namespace imp = desktop::library::import;
using Text = std::string;
template <class T>
using Opt = std::optional<T>;

// Registers one command from its argument types. The types and keys pair up by position, and the
// first type must be the account id, because the database is opened from tuple element 0. Too many
// keys will not compile, but too few will: the missing ones become empty key names, so count them
// when adding an argument.
template <class... T, class Body>
void add_import(CommandTable& table, std::string name, std::array<std::string_view, sizeof...(T)> keys, Body body) {
    // The keys and body are captured by value because the handler runs long after registration has
    // returned. The keys are views, so they must point at string literals, as they do in all the
    // calls below.
    table.add(std::move(name), Mode::Blocking, [keys, body](fw::Invocation& inv, Services& services) {
        auto args = decode<T...>(inv, keys);
        if (!args) {
            // Returning right after the rejection keeps the invocation to one answer and stops the
            // code below from dereferencing an empty result.
            inv.resolver.reject(std::move(args.error()));
            return;
        }
        // Spreads the decoded tuple into the body's parameters, so a command with keys accountId
        // and jobId calls body(connection, account, job).
        answer(inv.resolver, std::apply(
                                 [&](const auto&... a) {
                                     // Each call opens its own connection, which lives until the
                                     // body has returned its result.
                                     auto c = lib::account_db::open_account_db(services.library, std::get<0>(*args));
                                     using R = decltype(body(*c, a...));
                                     // The lambda needs a single return type, so an open failure
                                     // is wrapped in the body's own result type. R comes from an
                                     // unevaluated call and does not run the body.
                                     if (!c) return R(std::unexpect, c.error());
                                     return body(*c, a...);
                                 },
                                 *args));
    });
}

}  // namespace

// The import job for a local document (import_commands_local.cpp).
void register_local_import_commands(CommandTable& t);

void register_import_commands(CommandTable& t) {
    // Work left in flight by an earlier process is settled when each account database is first
    // opened, before any command gets a connection to it.
    imp::install();
    // A lease stays in flight until its outcome is committed or a new process opens the
    // database: a page that reloads meanwhile may still hold its token and commit.
    add_import<Text, Text, std::int64_t>(t, "claim_zotero_import_work", {"accountId", "jobId", "runToken"},
                                         [](lib::db::Connection& c, const Text& account, const Text& job,
                                            std::int64_t run) { return imp::claim(c, account, job, run); });
    // Job, operation and lease token are neighbouring arguments of the same type, so swapping two
    // of them would still compile. Keep keys, lambda parameters and engine call in the same order.
    add_import<Text, Text, Text, Text, imp::StepOutcome>(
        t, "commit_zotero_import_step", {"accountId", "jobId", "operationId", "leaseToken", "outcome"},
        [](lib::db::Connection& c, const Text& account, const Text& job, const Text& op, const Text& token,
           const imp::StepOutcome& o) { return imp::commit(c, account, job, op, token, o); });
    add_import<Text, Text>(t, "get_zotero_import_job", {"accountId", "jobId"},
                           [](lib::db::Connection& c, const Text& account, const Text& job) {
                               return imp::snapshot(c, account, job);
                           });
    add_import<Text>(t, "list_zotero_import_jobs", {"accountId"},
                     [](lib::db::Connection& c, const Text& account) { return imp::list(c, account); });
    add_import<Text, Text>(t, "list_zotero_import_failures", {"accountId", "jobId"},
                           [](lib::db::Connection& c, const Text& account, const Text& job) {
                               return imp::list_failures(c, account, job);
                           });
    // The action is passed on as plain text; no value is checked here.
    add_import<Text, Text, Text>(t, "control_zotero_import_job", {"accountId", "jobId", "action"},
                                 [](lib::db::Connection& c, const Text& account, const Text& job, const Text& action) {
                                     return imp::control(c, account, job, action);
                                 });

    // Identity lookup and attachment recovery.
    add_import<Text, Opt<Text>, Opt<Text>, Opt<Text>, Opt<Text>>(
        t, "resolve_local_item_identity", {"accountId", "itemId", "fileId", "serverItemId", "remoteAttachmentId"},
        [](lib::db::Connection& c, const Text& account, const Opt<Text>& item, const Opt<Text>& file,
           const Opt<Text>& server, const Opt<Text>& remote) {
            // The four ids are optional and share one type, so their order (document, file, cloud
            // document, cloud attachment) is all that tells them apart.
            return imp::resolve_identity(c, account, item, file, server, remote);
        });
    add_import<Text, Text>(t, "get_attachment_recovery", {"accountId", "itemId"},
                           [](lib::db::Connection& c, const Text& account, const Text& item) {
                               return imp::get_attachment_recovery(c, account, item);
                           });
    // The page sends the whole recovery record as an argument; it is not looked up here from an
    // item id.
    add_import<Text, imp::AttachmentRecovery, Text>(
        t, "confirm_attachment_recovery", {"accountId", "recovery", "remoteAttachmentId"},
        [](lib::db::Connection& c, const Text& account, const imp::AttachmentRecovery& r, const Text& remote) {
            return imp::confirm_attachment_recovery(c, account, r, remote);
        });
    // Registered by hand because the engine call also needs the account's files directory, which
    // comes from the services, and add_import gives its body only a connection and the arguments.
    t.add("begin_manual_attachment_retry", Mode::Blocking, [](fw::Invocation& inv, Services& services) {
        auto args = decode<Text, imp::AttachmentRecovery, Text>(inv, {"accountId", "recovery", "attemptId"});
        if (!args) {
            inv.resolver.reject(std::move(args.error()));
            return;
        }
        // These names are references into args, which therefore has to outlive the engine call.
        const auto& [account, recovery, attempt] = *args;
        // The directory is resolved first, so a failure here rejects the command before any
        // connection is opened.
        auto files = lib::account_files_dir(services.library, account);
        if (!files) {
            inv.resolver.reject(std::move(files.error()));
            return;
        }
        auto c = lib::account_db::open_account_db(services.library, account);
        if (!c) {
            inv.resolver.reject(std::move(c.error()));
            return;
        }
        answer(inv.resolver, imp::begin_manual_attachment_retry(*c, account, recovery, attempt, *files));
    });
    // Finishing needs no files directory, so the common helper is enough here.
    add_import<Text, Text, Text, Text, imp::StepOutcome>(
        t, "finish_manual_attachment_retry", {"accountId", "operationId", "attemptId", "leaseToken", "outcome"},
        [](lib::db::Connection& c, const Text& account, const Text& op, const Text& attempt, const Text& token,
           const imp::StepOutcome& o) { return imp::finish_manual_attachment_retry(c, account, op, attempt, token, o); });
    // Adds the command from the other source file to the same table. The function is declared by
    // hand above, so a changed signature shows up only at link time.
    register_local_import_commands(t);
}

}  // namespace desktop::app::commands
