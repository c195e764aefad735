// The library store's commands: reads, writes behind the revision fence, the cloud and query
// caches, the two-phase library edit with its owned holds, and the managed PDF files. Each
// body runs on the blocking pool with a connection of its own, opened for the call.
#include "desktop/app/commands/library_commands.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/log/log.hpp"
#include "desktop/app/commands/answer.hpp"
#include "desktop/app/commands/args.hpp"
#include "desktop/library/account_db.hpp"
#include "desktop/library/cloud_cache.hpp"
#include "desktop/library/collection_tree.hpp"
#include "desktop/library/file_store.hpp"
#include "desktop/library/files.hpp"
#include "desktop/library/items.hpp"
#include "desktop/library/libraries.hpp"
#include "desktop/library/library_mutations.hpp"
#include "desktop/library/meta.hpp"
#include "desktop/library/paths.hpp"
#include "desktop/library/query_cache.hpp"
#include "desktop/library/records.hpp"
#include "desktop/library/text.hpp"

namespace desktop::app::commands {
namespace {

namespace lib = desktop::library;
using lib::Result;
using Text = std::string;
template <class T>
using Opt = std::optional<T>;
using lib::query_cache::MutationOwner;

// Adds one library command: one task on the blocking pool decodes its arguments in the order
// of `keys` and runs `body` with the store's view of the application, the calling webview's
// label and the decoded values.
template <class... T, class Body>
void add_library(CommandTable& table, std::string name, std::array<std::string_view, sizeof...(T)> keys,
                 Body body) {
    // keys and body are captured by value because the registering function has returned by the
    // time a call arrives. Only the string views are copied, so the key texts must be literals or
    // live as long as the table.
    table.add(std::move(name), Mode::Blocking, [keys, body](fw::Invocation& inv, Services& services) {
        auto args = decode<T...>(inv, keys);
        if (!args) {
            inv.resolver.reject(std::move(args.error()));
            return;
        }
        // The body gets const references into args, which lives until the answer has been handed
        // over. In these commands the connection is a local of the body, so it is gone before
        // answer sees the result.
        answer(inv.resolver, std::apply([&](const auto&... a) { return body(services.library, inv.webview.label, a...); },
                                        *args));
    });
}

Result<lib::db::Connection> open(const lib::App& app, const std::string& account_id) {
    return lib::account_db::open_account_db(app, account_id);
}

// As add_library, for a read of the account the first argument names: the task opens the
// account's connection and runs `body` on it. The connection goes back to the idle pool only
// after the answer has left, so the pool's check that it still looks as it did fresh is no
// part of the page's wait.
template <class... T, class Body>
void add_account_read(CommandTable& table, std::string name, std::array<std::string_view, 1 + sizeof...(T)> keys,
                      Body body) {
    table.add(std::move(name), Mode::Blocking, [keys, body](fw::Invocation& inv, Services& services) {
        auto args = decode<Text, T...>(inv, keys);
        if (!args) {
            inv.resolver.reject(std::move(args.error()));
            return;
        }
        // Declared outside the lambda and before result, so it is destroyed after both the answer
        // and the result. As a local of the lambda it would be given back before the answer is
        // sent.
        std::optional<lib::db::Connection> connection;
        auto read = [&](const Text& account, const auto&... a) {
            auto opened = open(services.library, account);
            using Out = decltype(body(*opened, account, a...));
            // Both returns of the lambda must have one type, so the open error is wrapped in the
            // body's own result type. For get_local_items that is Result<LocalItemsPageOutput>,
            // while the bare std::unexpected would not match it.
            if (!opened) return Out(std::unexpected(std::move(opened.error())));
            return body(connection.emplace(std::move(*opened)), account, a...);
        };
        auto result = std::apply(read, *args);
        answer(inv.resolver, std::move(result));
    });
}

// A failed read ends the snapshot with a rollback; a failed commit discards what was read.
Result<lib::LocalItemsPageOutput> items_page(lib::db::Connection& c, const std::string& account, const Text& library,
                                             std::uint32_t page, std::uint32_t page_size, const Opt<Text>& q,
                                             const Opt<Text>& sort_by, const Opt<Text>& sort_order,
                                             const Opt<std::vector<Text>>& server_item_ids) {
    // The revision and the rows are read inside one transaction so that they belong together. Read
    // separately, a write landing between them could pair old rows with a new revision, and the
    // page would then send that revision back as its expected one.
    auto tx = lib::db::Transaction::begin(c, lib::db::Begin::Deferred);
    if (!tx) return std::unexpected(tx.error().message);
    auto revision = lib::library_mutations::cache_revision(c);
    if (!revision) return std::unexpected(revision.error());
    // Page and page size are raised to at least 1: a request for page 0 with size 0 is read as
    // page 1 with size 1, while page 3 with size 50 passes unchanged.
    auto out = lib::items::list_items_page_with_query(c, account, library, std::max<std::uint32_t>(page, 1),
                                                      std::max<std::uint32_t>(page_size, 1), q, sort_by,
                                                      sort_order, server_item_ids);
    if (!out) return std::unexpected(out.error());
    if (auto done = tx->commit(); !done) return std::unexpected(done.error().message);
    // The answer gets its revision only once the commit has succeeded; every earlier failure
    // returns without a page.
    out->cache_revision = *revision;
    return out;
}

// A stored relative path may only name a file below the store: no root, no drive, no "..".
Result<std::filesystem::path> managed_path(const std::filesystem::path& files_dir, const std::string& rel) {
    std::filesystem::path relative(rel);
    // Joining with operator/ lets an absolute right side replace the left one, so a path with a
    // root would drop files_dir altogether. An empty path would name the directory and no file in
    // it.
    bool inside = !rel.empty() && !relative.has_root_path();
    // The test goes by whole components and never touches the disk. A file called a..b.pdf passes,
    // while x/../y.pdf is refused even though it would end up inside the store.
    for (const auto& part : relative) {
        if (part == "..") inside = false;
    }
    if (!inside) return std::unexpected(std::string("managed pdf path is outside the managed store"));
    return files_dir / relative;
}

void register_reads(CommandTable& t) {
    // The type list starts at the second key, because add_account_read decodes accountId itself:
    // seven types stand against eight keys. The order of types, keys and lambda parameters must
    // agree, and neighbours of one type, such as page and pageSize, would swap without a compile
    // error.
    add_account_read<Text, std::uint32_t, std::uint32_t, Opt<Text>, Opt<Text>, Opt<Text>, Opt<std::vector<Text>>>(
        t, "get_local_items",
        {"accountId", "libraryId", "page", "pageSize", "q", "sortBy", "sortOrder", "serverItemIds"},
        [](lib::db::Connection& c, const Text& account, const Text& library, std::uint32_t page,
           std::uint32_t page_size, const Opt<Text>& q, const Opt<Text>& sort_by, const Opt<Text>& sort_order,
           const Opt<std::vector<Text>>& ids) {
            return items_page(c, account, library, page, page_size, q, sort_by, sort_order, ids);
        });

    // The unnamed parameter is the calling webview's label, which matters only to the commands
    // that deal with an owner. The return type is spelled out because an early error from LIB_TRY
    // and the final value leave the lambda as different types.
    add_library<Text>(t, "get_local_libraries", {"accountId"},
                      [](const lib::App& app, const std::string&,
                         const Text& account) -> Result<std::vector<lib::LocalLibraryRecord>> {
                          auto c = LIB_TRY(open(app, account));
                          return lib::libraries::list_libraries(c, account);
                      });

    add_library<Text>(t, "get_local_bootstrap_status", {"accountId"},
                      [](const lib::App& app, const std::string&, const Text& account) -> Result<BootstrapStatusOutput> {
                          auto c = LIB_TRY(open(app, account));
                          BootstrapStatusOutput out;
                          out.account_id = account;
                          auto done = LIB_TRY(lib::meta::get_meta(c, lib::meta_keys::kInitialSyncCompleted));
                          // A missing entry, or any stored text other than exactly "true", counts
                          // as not completed.
                          out.initial_sync_completed = done && *done == "true";
                          // A failure in any of these reads leaves through LIB_TRY, so the page
                          // gets an error and not a status with counts still at their zero
                          // defaults.
                          out.library_count = LIB_TRY(lib::libraries::count_libraries(c, account));
                          out.item_count = LIB_TRY(lib::items::count_items(c, account));
                          out.last_sync_at = LIB_TRY(lib::meta::get_meta(c, lib::meta_keys::kLastSyncAt));
                          return out;
                      });

    // No connection is opened here: the store's function takes the application and the account id
    // itself, and its result type becomes the command's.
    add_library<Text>(t, "init_account_db", {"accountId"},
                      [](const lib::App& app, const std::string&, const Text& account) {
                          return lib::account_db::init_account_db(app, account);
                      });

    add_library<Text, std::vector<Text>>(
        t, "resolve_local_remote_item_ids", {"accountId", "itemOrFileIds"},
        [](const lib::App& app, const std::string&, const Text& account,
           const std::vector<Text>& ids) -> Result<std::vector<Text>> {
            auto c = LIB_TRY(open(app, account));
            return lib::items::resolve_remote_item_ids(c, account, ids);
        });

    // The elements are optional on both sides, so a null in the request is a legal entry and the
    // answer may hold nulls too. The list goes to the store whole, in one call.
    add_library<Text, std::vector<Opt<Text>>>(
        t, "resolve_local_collection_ids", {"accountId", "ids"},
        [](const lib::App& app, const std::string&, const Text& account,
           const std::vector<Opt<Text>>& ids) -> Result<std::vector<Opt<Text>>> {
            auto c = LIB_TRY(open(app, account));
            return lib::library_mutations::resolve_collection_ids(c, account, ids);
        });
}

void register_writes(CommandTable& t) {
    // This command and the two after it carry no expected revision; of the writes in this group
    // only the tree reconciliation does.
    add_library<Text, std::vector<lib::LocalItemRecord>>(
        t, "upsert_local_items", {"accountId", "records"},
        [](const lib::App& app, const std::string&, const Text& account,
           const std::vector<lib::LocalItemRecord>& records) -> Result<void> {
            auto c = LIB_TRY(open(app, account));
            return lib::items::upsert_items(c, account, records);
        });

    add_library<Text, std::vector<lib::LocalLibraryRecord>>(
        t, "upsert_local_libraries", {"accountId", "records"},
        [](const lib::App& app, const std::string&, const Text& account,
           const std::vector<lib::LocalLibraryRecord>& records) -> Result<void> {
            auto c = LIB_TRY(open(app, account));
            return lib::libraries::upsert_libraries(c, account, records);
        });

    add_library<Text, std::vector<Text>>(t, "mark_local_items_deleted", {"accountId", "itemOrFileIds"},
                                         [](const lib::App& app, const std::string&, const Text& account,
                                            const std::vector<Text>& ids) -> Result<void> {
                                             auto c = LIB_TRY(open(app, account));
                                             return lib::items::mark_items_deleted(c, account, ids);
                                         });

    // The expected revision is handed on as received; this layer compares nothing itself. It has
    // the same type as the revision that get_local_library_cache_revision answers.
    add_library<Text, std::int64_t, std::vector<lib::LocalLibraryRecord>>(
        t, "reconcile_local_collection_tree", {"accountId", "expectedRevision", "libraries"},
        [](const lib::App& app, const std::string&, const Text& account, std::int64_t expected,
           const std::vector<lib::LocalLibraryRecord>& tree) -> Result<lib::collection_tree::ReconciledTree> {
            auto c = LIB_TRY(open(app, account));
            return lib::collection_tree::reconcile(c, account, expected, tree);
        });
}

void register_caches(CommandTable& t) {
    add_library<Text, Text>(t, "get_local_cloud_cache", {"accountId", "libraryId"},
                            [](const lib::App& app, const std::string&, const Text& account,
                               const Text& library) -> Result<lib::cloud_cache::Snapshot> {
                                auto c = LIB_TRY(open(app, account));
                                return lib::cloud_cache::snapshot(c, account, library);
                            });

    // The two id lists have the same type. Swapping them in the keys, the parameters or the call
    // below would still compile, and deleted items would be treated as removed memberships, so all
    // three places must change together.
    add_library<Text, Text, std::int64_t, std::vector<Text>, std::vector<Text>>(
        t, "reconcile_local_cloud_cache",
        {"accountId", "libraryId", "expectedRevision", "deletedItemIds", "removedMembershipIds"},
        [](const lib::App& app, const std::string&, const Text& account, const Text& library, std::int64_t expected,
           const std::vector<Text>& deleted, const std::vector<Text>& removed) -> Result<lib::cloud_cache::Reconciled> {
            auto c = LIB_TRY(open(app, account));
            return lib::cloud_cache::reconcile(c, account, library, expected, deleted, removed);
        });

    add_library<Text, std::int64_t, std::vector<lib::LocalLibraryRecord>, std::vector<lib::LocalItemRecord>,
                Opt<lib::query_cache::LibraryQuerySnapshot>, Opt<bool>>(
        t, "cache_local_library_scope",
        {"accountId", "expectedRevision", "libraries", "items", "querySnapshot", "invalidateQueries"},
        [](const lib::App& app, const std::string&, const Text& account, std::int64_t expected,
           const std::vector<lib::LocalLibraryRecord>& libraries, const std::vector<lib::LocalItemRecord>& items,
           const Opt<lib::query_cache::LibraryQuerySnapshot>& snapshot, const Opt<bool>& invalidate) -> Result<bool> {
            auto c = LIB_TRY(open(app, account));
            // An absent invalidateQueries counts as false, so invalidation has to be asked for.
            // The snapshot stays optional and goes on as it came, present or not. The bool in the
            // result is an answer in its own right: false is not an error.
            return lib::library_mutations::cache_scope_with_snapshot(c, account, expected, libraries, items, snapshot,
                                                                     invalidate.value_or(false));
        });

    // An absent snapshot is an ordinary answer, kept apart from a failed read by the two layers of
    // the result type.
    add_library<Text, Text>(t, "get_local_library_query_cache", {"accountId", "queryKey"},
                            [](const lib::App& app, const std::string&, const Text& account,
                               const Text& key) -> Result<Opt<lib::query_cache::LibraryQuerySnapshot>> {
                                auto c = LIB_TRY(open(app, account));
                                return lib::query_cache::get(c, account, key);
                            });

    // The patches are decoded as plain JSON values, so their members are not checked at this
    // level; a change to their shape concerns patch_statuses and not the argument list. An absent
    // forceRevision counts as false.
    add_library<Text, std::int64_t, std::vector<nlohmann::json>, Opt<bool>>(
        t, "patch_local_library_query_statuses", {"accountId", "expectedRevision", "items", "forceRevision"},
        [](const lib::App& app, const std::string&, const Text& account, std::int64_t expected,
           const std::vector<nlohmann::json>& patches, const Opt<bool>& force) -> Result<Opt<std::int64_t>> {
            auto c = LIB_TRY(open(app, account));
            return lib::query_cache::patch_statuses(c, account, expected, patches, force.value_or(false));
        });

    add_library<Text>(t, "invalidate_library_query_cache", {"accountId"},
                      [](const lib::App& app, const std::string&, const Text& account) -> Result<std::int64_t> {
                          auto c = LIB_TRY(open(app, account));
                          // The gate is not used by name but has to stay: it holds the query
                          // cache's lock until the lambda returns. Without it the invalidation
                          // could run in the middle of a begin or end, which take the same lock.
                          // The connection is opened first, so that work is not done under the
                          // lock.
                          auto gate = LIB_TRY(lib::query_cache::lock());
                          return lib::query_cache::invalidate(c, account);
                      });
}

void register_edits(CommandTable& t) {
    // The owner joins the calling webview's label with the generation the page sends. The label is
    // taken from the invocation, not from the arguments, so a page can name only its own webview.
    // retire_library_cache_owner moves the same label on to its next generation, which is how the
    // holds of a page that has gone are told from those of its successor.
    add_library<Text, lib::library_mutations::Mutation, std::uint64_t>(
        t, "prepare_local_library_mutation", {"accountId", "request", "ownerGeneration"},
        [](const lib::App& app, const std::string& label, const Text& account,
           const lib::library_mutations::Mutation& request,
           std::uint64_t generation) -> Result<lib::library_mutations::PreparedMutation> {
            auto c = LIB_TRY(open(app, account));
            return lib::library_mutations::prepare_owned(c, account, request, MutationOwner{label, generation});
        });

    // Unlike prepare, begin and end, this takes no owner: the account and the token alone identify
    // the edit. The outcome is passed on as free text and is interpreted by the store.
    add_library<Text, Text, Text>(t, "finish_local_library_mutation", {"accountId", "token", "outcome"},
                                  [](const lib::App& app, const std::string&, const Text& account, const Text& token,
                                     const Text& outcome) -> Result<void> {
                                      auto c = LIB_TRY(open(app, account));
                                      return lib::library_mutations::finish(c, account, token, outcome);
                                  });

    add_library<Text, Text, std::uint64_t>(
        t, "begin_library_cache_mutation", {"accountId", "token", "ownerGeneration"},
        [](const lib::App& app, const std::string& label, const Text& account, const Text& token,
           std::uint64_t generation) -> Result<std::int64_t> {
            auto c = LIB_TRY(open(app, account));
            auto gate = LIB_TRY(lib::query_cache::lock());
            // The hold is opened through the gate, so it cannot overlap with another begin, an
            // end, an invalidation or the token check of the revision read, all of which take this
            // lock first.
            return gate->begin_owned(c, account, token, MutationOwner{label, generation});
        });

    add_library<Text, Text, std::uint64_t>(
        t, "end_library_cache_mutation", {"accountId", "token", "ownerGeneration"},
        [](const lib::App& app, const std::string& label, const Text& account, const Text& token,
           std::uint64_t generation) -> Result<std::int64_t> {
            MutationOwner owner{label, generation};
            // The result is kept here and not passed through LIB_TRY as elsewhere. An early return
            // would skip the gate and leave the hold open, so the failure is looked at only once
            // the lock is held.
            auto c = open(app, account);
            auto gate = LIB_TRY(lib::query_cache::lock());
            if (!c) {
                // A hold never outlives its end merely because the database did not open.
                LIB_TRY_V(gate->fail_end_owned(account, token, owner));
                // The page still gets the open error after its hold has been dealt with. If
                // fail_end_owned fails too, its error has already left through LIB_TRY_V and is
                // reported in place of this one.
                return std::unexpected(std::move(c.error()));
            }
            return gate->end_owned(*c, account, token, owner);
        });

    add_library<Text>(t, "get_local_library_cache_revision", {"accountId"},
                      [](const lib::App& app, const std::string&, const Text& account) -> Result<Opt<std::int64_t>> {
                          auto c = LIB_TRY(open(app, account));
                          // Recovery comes before the checks below so that they see the state it
                          // leaves behind. It also runs before the lock is taken, as in
                          // retire_library_cache_owner, where the gate is released before the same
                          // call.
                          LIB_TRY_V(lib::library_mutations::recover_departed_mutations(c, account));
                          auto gate = LIB_TRY(lib::query_cache::lock());
                          // An absent revision tells the page that an edit is under way and no
                          // revision can be relied on yet; it is not an error. Open tokens are
                          // asked of the gate, the pending mark is read from the account's
                          // database, and either one is enough.
                          if (gate->has_open_tokens(account)) return std::nullopt;
                          auto pending = LIB_TRY(lib::meta::get_meta(c, lib::meta_keys::kLibraryMutationPending));
                          // Only the presence of the mark counts; its value is not looked at.
                          if (pending) return std::nullopt;
                          // Read while the gate is still held, so no new hold can begin between
                          // the token check and this read.
                          return LIB_TRY(lib::library_mutations::cache_revision(c));
                      });
}

void register_files(CommandTable& t) {
    // As with init_account_db, the store's function gets the application and does without a
    // connection from here.
    add_library<Text, Text>(t, "copy_file_to_managed_store", {"accountId", "sourcePath"},
                            [](const lib::App& app, const std::string&, const Text& account, const Text& source) {
                                return lib::file_store::copy_pdf_to_managed_store(app, account, source);
                            });

    // Nothing is opened for viewing here: the command turns an item id into the path of its
    // primary file, after checking that the path stays in the store and that the file exists.
    add_library<Text, Text>(
        t, "open_managed_pdf", {"accountId", "itemId"},
        [](const lib::App& app, const std::string&, const Text& account,
           const Text& item) -> Result<ManagedPdfPathOutput> {
            auto c = LIB_TRY(open(app, account));
            auto file = LIB_TRY(lib::files::get_primary_file_by_item_id(c, account, item));
            // Two cases are told apart: a failed query has already left through LIB_TRY, and an
            // empty optional means that the item has no primary file on record.
            if (!file) return std::unexpected(std::string("managed pdf not found"));
            auto root = LIB_TRY(lib::account_root_dir(app, account));
            auto path = LIB_TRY(managed_path(root / "files", file->managed_rel_path));
            std::error_code ec;
            // The overload with an error code keeps a file system error from being thrown out of
            // the task. A missing file and one that cannot be examined give the same text, and
            // exists on a status does not go to the disk again.
            auto status = std::filesystem::status(path, ec);
            if (ec || !std::filesystem::exists(status)) return std::unexpected(std::string("managed pdf file does not exist"));
            // The absolute path is converted because the answer has to be valid UTF-8, which a
            // narrow path string need not be. The relative path is returned exactly as stored.
            return ManagedPdfPathOutput{item, lib::text::to_utf8_lossy(path.string()), file->managed_rel_path};
        });
}

}  // namespace

// Only names and closures are stored here; accounts are opened when a command is called. A new
// group of commands has to be added to this list to be reachable.
void register_library_commands(CommandTable& table) {
    register_reads(table);
    register_writes(table);
    register_caches(table);
    register_edits(table);
    register_files(table);
}

// Text and newline go out in one fwrite, since this is called both from the retiring thread and
// from pool tasks, and two separate writes could let another line in between. The flush makes the
// line visible at once. A failed write is ignored, as there is nowhere left to report it.
void write_cleanup_line(std::string_view line) {
    std::string text(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

void retire_library_cache_owner(Services& services, std::string_view webview_label) {
    // Runs on the caller's thread, before anything is spawned, so the label has its new generation
    // by the time this function returns. The slower recovery can then follow without the next page
    // being taken for the old owner.
    auto departed = lib::query_cache::advance_owner(webview_label);
    if (!departed) {
        write_cleanup_line("[library-cache] owner cleanup failed to advance document");
        return;
    }
    // The task can outlive this call, so it owns copies of the store's view and of the departed
    // owner. The label parameter is only a view and must not be captured.
    services.tasks->spawn_blocking([library = services.library, owner = *departed] {
        std::vector<std::string> accounts;
        {
            // Only the list of accounts is taken under the lock. The block ends the hold before
            // any database is opened, so pages that begin or end a mutation do not wait for the
            // whole recovery.
            auto gate = lib::query_cache::lock();
            if (!gate) {
                write_cleanup_line("[library-cache] owner cleanup failed: " + gate.error());
                return;
            }
            accounts = (*gate)->departed_accounts(owner);
        }
        // A page that held nothing leaves no line, so ordinary page loads stay silent.
        if (accounts.empty()) return;
        std::size_t failed = 0;
        for (const auto& account : accounts) {
            // Each account gets its own connection, and a failure is counted without stopping the
            // loop. With three accounts of which one does not open, the other two are still
            // recovered and the line says accounts=3 failed=1. The short circuit keeps recovery
            // from running on a connection that failed to open.
            auto c = lib::account_db::open_account_db(library, account);
            if (!c || !lib::library_mutations::recover_departed_mutations(*c, account)) ++failed;
        }
        // The label is escaped so that a control character in it, such as a newline, cannot split
        // the report into two lines.
        write_cleanup_line(fmt::format("[library-cache] owner cleanup view={} generation={} accounts={} failed={}",
                                       common::log::escape_control(owner.webview), owner.generation, accounts.size(), failed));
    });
}

}  // namespace desktop::app::commands
