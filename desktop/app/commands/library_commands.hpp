#pragma once
// The library command layer's entry points outside the table: the owner retirement that page
// loads and tab closing call, and the answer records the layer itself defines.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/json/codec.hpp"
#include "desktop/app/commands/dispatcher.hpp"

namespace desktop::app::commands {

struct BootstrapStatusOutput {
    std::string account_id;
    bool initial_sync_completed = false;
    std::int64_t library_count = 0;
    std::int64_t item_count = 0;
    std::optional<std::string> last_sync_at;
};

struct ManagedPdfPathOutput {
    std::string item_id;
    std::string absolute_path;
    std::string managed_rel_path;
};

// Moves the label's library-cache owner to its next generation and, in the background,
// releases what the departed page held. Returns at once; reports on standard error only.
void retire_library_cache_owner(Services& services, std::string_view webview_label);

// One line of the owner cleanup on standard error.
void write_cleanup_line(std::string_view line);

}  // namespace desktop::app::commands

namespace common::json {

template <>
struct Record<desktop::app::commands::BootstrapStatusOutput> {
    using R = desktop::app::commands::BootstrapStatusOutput;
    static constexpr std::string_view name = "BootstrapStatusOutput";
    static constexpr auto fields = std::tuple{
        required("accountId", &R::account_id), required("initialSyncCompleted", &R::initial_sync_completed),
        required("libraryCount", &R::library_count), required("itemCount", &R::item_count),
        defaulted("lastSyncAt", &R::last_sync_at)};
};

template <>
struct Record<desktop::app::commands::ManagedPdfPathOutput> {
    using R = desktop::app::commands::ManagedPdfPathOutput;
    static constexpr std::string_view name = "ManagedPdfPathOutput";
    static constexpr auto fields = std::tuple{required("itemId", &R::item_id),
                                              required("absolutePath", &R::absolute_path),
                                              required("managedRelPath", &R::managed_rel_path)};
};

}  // namespace common::json
