/*
 * Looks a front-end call up by name and runs its arm, either at once on the calling thread or as a
 * task on one of the pools. The table is filled by the registration functions, and the dispatcher
 * owns it together with the services it hands to the arms. dispatch reports only whether the name
 * was found; the command's outcome goes out through the invocation's resolver.
 */
#include "desktop/app/commands/dispatcher.hpp"

#include <fmt/format.h>

namespace desktop::app::commands {

void CommandTable::add(std::string name, Mode mode, Arm arm) {
    entries_.insert_or_assign(std::move(name), Entry{mode, std::move(arm)});
}

const CommandTable::Entry* CommandTable::find(std::string_view name) const {
    auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& [name, entry] : entries_) out.push_back(name);
    return out;
}

CommandTable command_table() {
    CommandTable table;
    register_app_commands(table);
    register_tab_commands(table);
    register_download_commands(table);
    register_library_commands(table);
    register_zotero_commands(table);
    return table;
}

Dispatcher::Dispatcher(Services services) : Dispatcher(std::move(services), command_table()) {}

Dispatcher::Dispatcher(Services services, CommandTable table)
    : services_(std::move(services)), table_(std::move(table)) {}

bool Dispatcher::dispatch(fw::Invocation& invocation) {
    const auto* entry = table_.find(invocation.command);
    // An unknown name returns before anything is changed, so the caller still has the whole
    // invocation to answer.
    if (!entry) return false;
    // The command's arguments never carry scoped values, so the admitting grants are only
    // released here.
    invocation.acl.clear();
    if (entry->mode == Mode::Sync) {
        entry->arm(invocation, services_);
        return true;
    }
    // The caller's invocation is left moved-from, so from here on only the task's copy may be
    // used. The shared pointer keeps the task copyable.
    auto moved = std::make_shared<fw::Invocation>(std::move(invocation));
    Arm arm = entry->arm;
    Services* services = &services_;
    fw::Resolver resolver = moved->resolver;
    auto task = [moved, arm = std::move(arm), services] { arm(*moved, *services); };
    // This callback holds a resolver of its own, so it can answer with the failure text without
    // touching the invocation.
    auto failed = [resolver](std::string failure) { resolver.reject(std::move(failure)); };
    if (entry->mode == Mode::Blocking) {
        services_.tasks->spawn_blocking(std::move(task), std::move(failed));
    } else {
        services_.tasks->spawn_async(std::move(task), std::move(failed));
    }
    return true;
}

std::function<bool(fw::Invocation&)> Dispatcher::handler() {
    return [this](fw::Invocation& invocation) { return dispatch(invocation); };
}

std::string not_available_text(std::string_view command) {
    return fmt::format("command {} is not available yet", command);
}

}  // namespace desktop::app::commands
