/*
 * Turns whichever id the caller holds into a document, its file record and the file's absolute
 * path. Local tables are tried first, and a registered resolver is asked only when they do not
 * settle the id. That resolver is shared by the whole process behind a mutex, so it has to be set
 * before such ids can be found.
 */
#include "desktop/app/commands/item_detail.hpp"

#include <mutex>

#include "desktop/library/account_db.hpp"
#include "desktop/library/files.hpp"
#include "desktop/library/items.hpp"
#include "desktop/library/paths.hpp"
#include "desktop/library/records.hpp"
#include "desktop/library/text.hpp"

namespace desktop::app::commands {

namespace lib = desktop::library;

namespace {

constexpr const char* kNotFound = "local item detail not found";

std::mutex& resolver_mutex() {
    static std::mutex m;
    return m;
}
// Built on first use; touch it only while holding resolver_mutex().
IdentityResolver& resolver_slot() {
    static IdentityResolver r;
    return r;
}

}  // namespace

void set_identity_resolver(IdentityResolver resolver) {
    std::lock_guard<std::mutex> l(resolver_mutex());
    resolver_slot() = std::move(resolver);
}

lib::Result<DetailIdentity> resolve_detail_identity(lib::db::Connection& c, std::string_view account_id,
                                                    const std::string& identifier) {
    auto file = LIB_TRY(lib::files::get_file_by_id(c, account_id, identifier));
    const std::string candidate = file ? file->item_id : identifier;
    auto item = LIB_TRY(lib::items::get_item_by_id(c, account_id, candidate));
    if (item && file) return DetailIdentity{item->id, file->id};
    // A server-origin document matched by its own id goes on to the resolver instead of being
    // answered here.
    if (item && item->origin != "server") return DetailIdentity{item->id, std::nullopt};

    IdentityResolver resolver;
    {
        std::lock_guard<std::mutex> l(resolver_mutex());
        // Copied under the lock and called outside it, so a slow lookup does not block
        // registration.
        resolver = resolver_slot();
    }
    if (!resolver) return std::unexpected(std::string(kNotFound));
    const std::optional<std::string> id = identifier, none;
    // Tries the id in one role per round: cloud document, cloud attachment, local document, local
    // file. For "x", round 0 passes only server_item_id = "x". An empty identity moves on to the
    // next round, while an error ends the search.
    for (int role = 0; role < 4; ++role) {
        auto identity = LIB_TRY(resolver(c, account_id, role == 2 ? id : none, role == 3 ? id : none,
                                         role == 0 ? id : none, role == 1 ? id : none));
        if (identity.localItemId) return identity;
    }
    return std::unexpected(std::string(kNotFound));
}

lib::Result<LocalItemDetailOutput> get_local_item_detail(const lib::App& app, std::string_view account_id,
                                                         const std::string& identifier) {
    auto c = LIB_TRY(lib::account_db::open_account_db(app, account_id));
    const DetailIdentity identity = LIB_TRY(resolve_detail_identity(c, account_id, identifier));
    if (!identity.localItemId) return std::unexpected(std::string(kNotFound));
    auto item = LIB_TRY(lib::items::get_item_by_id(c, account_id, *identity.localItemId));
    if (!item) return std::unexpected(std::string(kNotFound));
    LocalItemDetailOutput out;
    out.item = std::move(*item);
    out.primaryFile = identity.localFileId ? LIB_TRY(lib::files::get_file_by_id(c, account_id, *identity.localFileId))
                                           : LIB_TRY(lib::files::get_primary_file_by_item_id(c, account_id, out.item.id));
    if (out.primaryFile) {
        const auto files = LIB_TRY(lib::account_files_dir(app, account_id));
        // Built from the stored relative path; the file's presence on disk is not checked.
        out.primaryFileAbsolutePath = lib::text::to_utf8_lossy((files / out.primaryFile->managed_rel_path).string());
    }
    return out;
}

}  // namespace desktop::app::commands
