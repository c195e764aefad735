/*
 * Answers the extension's audit requests by checking the parameters and passing them to the store.
 * submit_audit_request puts a request on the writer thread, where handle_audit_request runs it
 * through one dispatcher and turns an error text into the same general failure. Opening the folder
 * is the one action carried out here and not in the store: it prepares the directory and starts a
 * desktop program. Replies go out through the callback, on the writer thread or, when the queue is
 * full, on the caller's.
 */
#include "tolva/daemon/audit/request.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

extern char** environ;

namespace tolva::daemon::audit {

namespace {

using nlohmann::json;

constexpr std::uint64_t OFFSET_LIMIT = 1'000'000;
constexpr std::uint64_t PAGE_LIMIT = 500;

// A missing, fractional or negative number gives the fallback, not an error; a large one is cut to
// the cap. With fallback 100 and cap 500, -5 gives 100 and 2000 gives 500.
std::uint64_t bounded(const json& params, const char* key, std::uint64_t fallback, std::uint64_t cap) {
    auto it = params.find(key);
    if (it == params.end() || !it->is_number_integer()) return fallback;
    if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) return fallback;
    return std::min(it->get<std::uint64_t>(), cap);
}

// Without a text id the store gets nothing, which its lookups treat as a task that was not found.
std::optional<std::string> id_of(const json& params) {
    auto it = params.find("id");
    if (it == params.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Starts the folder opener without waiting for it; a thread of its own reaps it.
std::expected<void, std::string> open_folder(const std::filesystem::path& dir) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child gets /dev/null for its standard streams, and closefrom then shuts descriptors 3
    // and up, so it inherits none of the daemon's files or sockets.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    std::string program = FOLDER_OPENER;
    std::string arg = dir.string();
    std::vector<char*> argv{program.data(), arg.data(), nullptr};
    pid_t pid = -1;
    // posix_spawnp returns the error number itself and does not report through errno. The path
    // goes as one argument, with no shell to read it.
    int rc = ::posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return std::unexpected(std::string("start ") + program + " failed");
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
    return {};
}

std::expected<json, std::string> run(AuditStore& store, const std::string& browser, const json& params, bool remote) {
    if (!params.is_object()) return std::unexpected(std::string("Unknown audit action"));
    auto action = params.find("action");
    if (action == params.end() || !action->is_string()) return std::unexpected(std::string("Unknown audit action"));
    const auto& a = action->get_ref<const std::string&>();
    if (a == "get")
        return store.get(browser, id_of(params), bounded(params, "offset", 0, OFFSET_LIMIT),
                         bounded(params, "limit", 100, PAGE_LIMIT));
    if (a == "list")
        return store.list(browser, bounded(params, "offset", 0, OFFSET_LIMIT), bounded(params, "limit", 100, PAGE_LIMIT));
    if (a == "delete") return store.remove(browser, id_of(params));
    if (a == "configure") {
        auto enabled = params.find("enabled");
        if (enabled == params.end() || !enabled->is_boolean()) return std::unexpected(std::string("Missing enabled preference"));
        return store.configure(browser, enabled->get<bool>());
    }
    if (a == "open_directory") {
        // Refused before the directory is touched, so a remote request neither creates it nor
        // changes its mode.
        if (remote) return std::unexpected(std::string("open_directory is refused on remote connections"));
        if (!store.directory()) return std::unexpected(std::string(NO_DIRECTORY));
        std::error_code ec;
        std::filesystem::create_directories(*store.directory(), ec);
        if (ec) return std::unexpected("create audit directory: " + ec.message());
        if (::chmod(store.directory()->c_str(), 0700) != 0) return std::unexpected(std::string("set audit directory permissions"));
        if (auto r = open_folder(*store.directory()); !r) return std::unexpected(r.error());
        // Says that the program was started; whether a window appeared is not known.
        return json{{"opened", true}};
    }
    return std::unexpected(std::string("Unknown audit action"));
}

}  // namespace

std::expected<json, protocol::RpcError> handle_audit_request(AuditStore& store, const std::string& browser_id,
                                                            const json& params, bool remote) {
    auto out = run(store, browser_id, params, remote);
    // The cause stays here: the extension learns only that the request failed.
    if (!out) return std::unexpected(protocol::RpcError{protocol::ErrorCode::ProtocolError, std::string(REQUEST_FAILED), std::nullopt});
    return std::move(*out);
}

void submit_audit_request(const std::shared_ptr<AuditStore>& store, std::string browser_id, json params, bool remote,
                          std::function<void(std::expected<json, protocol::RpcError>)> reply) {
    // The count covers recording jobs too, not just requests: with 64 of any kind waiting, this
    // one is refused.
    if (store->backlog() >= REQUEST_BACKLOG) {
        reply(std::unexpected(protocol::RpcError{protocol::ErrorCode::ProtocolError, std::string(REQUEST_FAILED), std::nullopt}));
        return;
    }
    store->submit([browser_id = std::move(browser_id), params = std::move(params), remote,
                   reply = std::move(reply)](AuditStore& s) {
        // Preset to failure so that an exception in the request still leads to one reply; the
        // extension would otherwise wait for an answer that never comes.
        std::expected<json, protocol::RpcError> out =
            std::unexpected(protocol::RpcError{protocol::ErrorCode::ProtocolError, std::string(REQUEST_FAILED), std::nullopt});
        try {
            out = handle_audit_request(s, browser_id, params, remote);
        } catch (...) {
        }
        reply(std::move(out));
    });
}

}  // namespace tolva::daemon::audit
