#pragma once
// One document of the local library, opened from whichever id the front end holds: a local
// document or file id, or a cloud id of either.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/codec.hpp"
#include "desktop/library/app_data_dir.hpp"
#include "desktop/library/db/sqlite.hpp"
#include "desktop/library/models.hpp"
#include "desktop/library/records.hpp"
#include "desktop/library/result.hpp"

namespace desktop::app::commands {

struct LocalItemDetailOutput {
    library::LocalItemRecord item;
    std::optional<library::LocalItemFileRecord> primaryFile;
    std::optional<std::string> primaryFileAbsolutePath;
};

// The two members of a resolved document identity that the detail uses.
struct DetailIdentity {
    std::optional<std::string> localItemId;
    std::optional<std::string> localFileId;
};

// The import engine's identity resolution (document id, file id, cloud document id, cloud
// attachment id), the last resort of the lookup. The engine registers it at start-up; until then
// no id resolves that way.
using IdentityResolver = std::function<library::Result<DetailIdentity>(
    library::db::Connection&, std::string_view account_id, const std::optional<std::string>& item_id,
    const std::optional<std::string>& file_id, const std::optional<std::string>& server_item_id,
    const std::optional<std::string>& remote_attachment_id)>;
void set_identity_resolver(IdentityResolver resolver);

library::Result<DetailIdentity> resolve_detail_identity(library::db::Connection& c, std::string_view account_id,
                                                        const std::string& identifier);
library::Result<LocalItemDetailOutput> get_local_item_detail(const library::App& app, std::string_view account_id,
                                                             const std::string& identifier);

}  // namespace desktop::app::commands

template <>
struct common::json::Record<desktop::app::commands::LocalItemDetailOutput> {
    using R = desktop::app::commands::LocalItemDetailOutput;
    static constexpr std::string_view name = "LocalItemDetailOutput";
    static constexpr auto fields =
        std::tuple{required("item", &R::item), defaulted("primaryFile", &R::primaryFile),
                   defaulted("primaryFileAbsolutePath", &R::primaryFileAbsolutePath)};
};
