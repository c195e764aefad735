#include "tolva/cli/commands/record_state.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "common/fs/fs.hpp"
#include "common/json/codec.hpp"
#include "tolva/cli/home.hpp"

template <>
struct common::json::Record<tolva::cli::record_state::RecordSessionState> {
    using R = tolva::cli::record_state::RecordSessionState;
    static constexpr std::string_view name = "RecordSessionState";
    static constexpr bool array_needs_all = true;
    static constexpr auto fields = std::tuple{required("session_id", &R::session_id), required("started_at", &R::started_at)};
};

namespace tolva::cli::record_state {

namespace fs = std::filesystem;
namespace cj = common::json;

namespace {

bool entry_exists(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::expected<common::fs::FileLock, LocalError> lock_record_session() {
    auto home = ensure_tolva_home();
    if (!home) return std::unexpected(std::move(home.error()));
    auto path = *home / std::string(lock_file);
    auto lock = common::fs::FileLock::acquire(path);
    if (!lock) return std::unexpected(ipc_client::local_error("lock " + path.string(), {lock.error().message}));
    return std::move(*lock);
}

std::expected<RecordSessionState, ReadError> read_record_session_state() {
    auto home = tolva_home();
    if (!home) return std::unexpected(ReadError{std::move(home.error()), false});
    auto path = *home / std::string(state_file);
    if (!entry_exists(path)) return std::unexpected(ReadError{ipc_client::local_error(std::string(no_recording_message)), true});
    auto text = common::fs::read_file(path);
    if (!text) return std::unexpected(ReadError{ipc_client::local_error("read " + path.string(), {text.error().message}), false});
    auto state = deserialize(*text);
    if (!state) return std::unexpected(ReadError{ipc_client::local_error("parse " + path.string(), {state.error()}), false});
    return std::move(*state);
}

std::string now_millis() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return std::to_string(ms < 0 ? 0 : ms);
}

}  // namespace

std::string serialize(const RecordSessionState& state) {
    std::string text = cj::to_text(state, cj::Style::Pretty);
    text.push_back('\n');
    return text;
}

std::expected<RecordSessionState, std::string> deserialize(std::string_view text) {
    auto state = cj::from_text<RecordSessionState>(text);
    if (!state) return std::unexpected(state.error().to_string());
    return std::move(*state);
}

std::expected<RecordSessionState, ReadError> read() {
    auto lock = lock_record_session();
    if (!lock) return std::unexpected(ReadError{std::move(lock.error()), false});
    return read_record_session_state();
}

std::expected<void, LocalError> write(const std::string& session_id) {
    auto lock = lock_record_session();
    if (!lock) return std::unexpected(std::move(lock.error()));
    auto home = tolva_home();
    if (!home) return std::unexpected(std::move(home.error()));
    auto path = *home / std::string(state_file);
    if (entry_exists(path)) return std::unexpected(ipc_client::local_error(std::string(already_recording_message)));
    // Replaced whole, so a reader never meets a torn state that `record stop` could not parse.
    if (auto w = common::fs::atomic_write(path, serialize({session_id, now_millis()})); !w)
        return std::unexpected(ipc_client::local_error("write " + path.string(), {w.error().message}));
    return {};
}

void clear_session(const std::string& session_id) {
    auto lock = lock_record_session();
    if (!lock) return;
    auto state = read_record_session_state();
    if (!state || state->session_id != session_id) return;
    auto home = tolva_home();
    if (!home) return;
    std::error_code ec;
    fs::remove(*home / std::string(state_file), ec);
}

}  // namespace tolva::cli::record_state
