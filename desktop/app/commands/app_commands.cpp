// Commands of the application frame: the front end's log line, log upload, updates, the
// distribution channel and the library-cache owner of the calling page.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app/commands/answer.hpp"
#include "desktop/app/commands/args.hpp"
#include "desktop/app/commands/dispatcher.hpp"
#include "desktop/app/distribution.hpp"
#include "desktop/log/desktop_log.hpp"
#include "desktop/app/log_upload.hpp"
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
    t.add("open_log_upload", Mode::Sync, [](fw::Invocation& inv, Services&) {
        if (!inv.app) return void(inv.resolver.reject("workspace_required"));
        answer<void>(inv.resolver, log_upload::open(*inv.app));
    });
    t.add("set_log_upload_language", Mode::Sync, [](fw::Invocation& inv, Services&) {
        auto args = decode<Text>(inv, {"language"});
        if (!args) return void(inv.resolver.reject(std::move(args.error())));
        if (!inv.app) return void(inv.resolver.reject("workspace_required"));
        answer<void>(inv.resolver, log_upload::set_log_upload_language(*inv.app, inv.webview.label, std::get<0>(*args)));
    });
    t.add("get_log_upload_state", Mode::Sync, [](fw::Invocation& inv, Services&) {
        inv.resolver.resolve_json_text(log_upload::get_log_upload_state());
    });
    t.add("send_desktop_log", Mode::Sync, [](fw::Invocation& inv, Services& services) {
        auto args = decode<log_upload::AuthContext, bool>(inv, {"context", "retryConfirmation"});
        if (!args) return void(inv.resolver.reject(std::move(args.error())));
        if (!inv.app) return void(inv.resolver.reject("workspace_required"));
        auto [context, retry] = std::move(*args);
        auto* tasks = services.tasks;
        answer<void>(inv.resolver, log_upload::send_desktop_log(*inv.app, inv.webview.label, std::move(context), retry,
                                                                [tasks](std::function<void()> job) {
                                                                    tasks->spawn_blocking(std::move(job));
                                                                }));
    });
    t.add("dismiss_log_upload", Mode::Sync, [](fw::Invocation& inv, Services&) {
        if (!inv.app) return void(inv.resolver.reject("workspace_required"));
        answer<void>(inv.resolver, log_upload::dismiss_log_upload(*inv.app, inv.webview.label));
    });
    // Both wait on the network and the disk: they run whole on the blocking pool.
    t.add("check_for_update", Mode::Blocking, [](fw::Invocation& inv, Services&) {
        auto found = updater::check_for_update();
        if (!found) return void(inv.resolver.reject_json_text(found.error().to_json_text()));
        inv.resolver.resolve_json_text(std::move(*found));
    });
    t.add("download_and_install_update", Mode::Blocking, [](fw::Invocation& inv, Services&) {
        auto args = decode<Opt<Text>>(inv, {"expectedVersion"});
        if (!args) return void(inv.resolver.reject(std::move(args.error())));
        auto failed = updater::download_and_install_update(std::get<0>(*args));
        if (failed) return void(inv.resolver.reject_json_text(failed->to_json_text()));
        // Success restarts the application and never answers: a call dropped unanswered would
        // reach the page as a failure while the application goes down, so it is kept to the end.
        static auto* kept = new std::vector<fw::Resolver>();  // never freed: it must outlive the exit
        static auto* kept_mutex = new std::mutex();
        std::lock_guard lock(*kept_mutex);
        kept->push_back(inv.resolver);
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
