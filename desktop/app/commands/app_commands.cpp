// Commands of the application frame: the front end's log line, log upload, updates, the
// distribution channel and the library-cache owner of the calling page.
#include <cstdint>
#include <optional>
#include <string>

#include "desktop/app/commands/answer.hpp"
#include "desktop/app/commands/pending.hpp"
#include "desktop/library/query_cache.hpp"

namespace desktop::app::commands {

using Text = std::string;
template <class T>
using Opt = std::optional<T>;

void register_app_commands(CommandTable& t) {
    add_pending<Text, Text>(t, "write_frontend_log", Mode::Sync, {"level", "message"});
    add_pending<>(t, "open_log_upload", Mode::Sync);
    add_pending<Text>(t, "set_log_upload_language", Mode::Sync, {"language"});
    add_pending<>(t, "get_log_upload_state", Mode::Sync);
    add_pending<OpaqueRecord<"AuthContext">, bool>(t, "send_desktop_log", Mode::Sync,
                                                   {"context", "retryConfirmation"});
    add_pending<>(t, "dismiss_log_upload", Mode::Sync);
    add_pending<>(t, "check_for_update", Mode::Async);
    add_pending<Opt<Text>>(t, "download_and_install_update", Mode::Async, {"expectedVersion"});
    add_pending<Opt<Text>>(t, "get_distribution_channel", Mode::Sync, {"backupChannel"});

    t.add("get_library_cache_owner", Mode::Sync, [](fw::Invocation& inv, Services&) {
        auto owner = library::query_cache::owner(inv.webview.label);
        if (!owner) return answer<std::uint64_t>(inv.resolver, std::unexpected(std::move(owner.error())));
        answer<std::uint64_t>(inv.resolver, owner->generation);
    });
}

}  // namespace desktop::app::commands
