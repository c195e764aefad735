#pragma once
// The one handler of the front end's application commands: the table of all commands, each
// with its mode and its arm. Every subsystem adds its own commands through its registration
// function (one per subsystem, each in its own file), so a subsystem that lands replaces its
// own rows without touching the others.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app/commands/task_runtime.hpp"
#include "desktop/framework/core/invoke.hpp"
#include "desktop/library/app_data_dir.hpp"

namespace desktop::app::commands {

// What the commands need beside the invocation: the task pools and the library store's view
// of the application (its data folder).
struct Services {
    TaskRuntime* tasks = nullptr;
    library::App library;
};

enum class Mode {
    Sync,   // answered on the calling (main) thread before the dispatcher returns
    Async,  // the whole invocation moves into one task; the task decodes and answers
    // As Async, with the task on the blocking pool: for commands whose whole work is blocking,
    // so the call does not pass through a second pool on its way to the disk.
    Blocking,
};

using Arm = std::function<void(fw::Invocation& invocation, Services& services)>;

class CommandTable {
public:
    // A later registration of the same name replaces the earlier one.
    void add(std::string name, Mode mode, Arm arm);
    struct Entry {
        Mode mode;
        Arm arm;
    };
    const Entry* find(std::string_view name) const;
    std::size_t size() const { return entries_.size(); }
    std::vector<std::string> names() const;

private:
    std::map<std::string, Entry, std::less<>> entries_;
};

// Registration, one function per subsystem.
void register_app_commands(CommandTable& table);       // start-up, log, log upload, updates, channel, cache owner
void register_tab_commands(CommandTable& table);       // tabs, windows, zoom, clipboard
void register_download_commands(CommandTable& table);  // downloads, captured PDFs, dropped files, extension probe
void register_library_commands(CommandTable& table);   // the library store's commands and managed files
void register_zotero_commands(CommandTable& table);    // item detail and identity, Zotero probe, preview, import jobs
void register_import_commands(CommandTable& table);    // import work, job status and control

// The full table, every subsystem registered.
CommandTable command_table();

class Dispatcher {
public:
    explicit Dispatcher(Services services);
    Dispatcher(Services services, CommandTable table);

    // True when the name is one of the table's commands, whatever the command's outcome; the
    // framework answers other names with its not-found error.
    bool dispatch(fw::Invocation& invocation);
    // The form the framework's builder takes; the dispatcher must outlive the application.
    std::function<bool(fw::Invocation&)> handler();

    Services& services() { return services_; }
    const CommandTable& table() const { return table_; }

private:
    Services services_;
    CommandTable table_;
};

// The answer of a command whose subsystem is not built yet, after its arguments decoded.
std::string not_available_text(std::string_view command);

}  // namespace desktop::app::commands
