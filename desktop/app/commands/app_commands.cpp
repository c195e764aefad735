// Commands of the application frame: the front end's log line, log upload, updates, the
// distribution channel and the library-cache owner of the calling page.
#include <cstdint>
#include <optional>
#include <string>

#include "desktop/app/commands/answer.hpp"
#include "desktop/app/commands/pending.hpp"
#include "desktop/app/distribution.hpp"
#include "desktop/app/log/desktop_log.hpp"
#include "desktop/app/updater/updater.hpp"
#include "desktop/framework/core/app.hpp"
#include "desktop/library/query_cache.hpp"

namespace desktop::app::commands {

using Text = std::string;
template <class T>
using Opt = std::optional<T>;

void register_app_commands(CommandTable& t) {
    t.add("write_frontend_log", Mode::Sync, [](fw::Invocation& inv, Services&) {
        auto args = decode<Text, Text>(inv, {"level", "message"});
        if (!args) return inv.resolver.reject(std::move(args.error())), void();
        write_frontend_log(std::get<0>(*args), std::get<1>(*args));
        inv.resolver.resolve(nullptr);
    });
    add_pending<>(t, "open_log_upload", Mode::Sync);
    add_pending<Text>(t, "set_log_upload_language", Mode::Sync, {"language"});
    add_pending<>(t, "get_log_upload_state", Mode::Sync);
    add_pending<OpaqueRecord<"AuthContext">, bool>(t, "send_desktop_log", Mode::Sync,
                                                   {"context", "retryConfirmation"});
    add_pending<>(t, "dismiss_log_upload", Mode::Sync);
    // Both wait on the network and the disk: they run whole on the blocking pool.
    t.add("check_for_update", Mode::Blocking, [](fw::Invocation& inv, Services&) {
        auto found = updater::check_for_update();
        if (!found) return void(inv.resolver.reject_json_text(found.error().to_json_text()));
        inv.resolver.resolve_json_text(std::move(*found));
    });
    t.add("download_and_install_update", Mode::Blocking, [](fw::Invocation& inv, Services&) {
        auto args = decode<Opt<Text>>(inv, {"expectedVersion"});
        if (!args) return void(inv.resolver.reject(std::move(args.error())));
        // Success restarts the application and never answers.
        inv.resolver.reject_json_text(updater::download_and_install_update(std::get<0>(*args)).to_json_text());
    });
    t.add("get_distribution_channel", Mode::Sync, [](fw::Invocation& inv, Services&) {
        auto args = decode<Opt<Text>>(inv, {"backupChannel"});
        if (!args) return inv.resolver.reject(std::move(args.error())), void();
        auto state = inv.app ? inv.app->state<std::shared_ptr<DistributionState>>()
                             : fw::Result<std::reference_wrapper<std::shared_ptr<DistributionState>>>(
                                   fw::fail("no application"));
        if (!state) return inv.resolver.reject(not_available_text(inv.command)), void();
        auto channel = state->get()->get_distribution_channel(std::get<0>(*args));
        if (!channel) return inv.resolver.reject(channel.error()), void();
        inv.resolver.resolve(*channel);
    });

    t.add("get_library_cache_owner", Mode::Sync, [](fw::Invocation& inv, Services&) {
        auto owner = library::query_cache::owner(inv.webview.label);
        if (!owner) return answer<std::uint64_t>(inv.resolver, std::unexpected(std::move(owner.error())));
        answer<std::uint64_t>(inv.resolver, owner->generation);
    });
}

}  // namespace desktop::app::commands
