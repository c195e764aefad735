#include "tolva/cli/commands/record_recovery.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "common/json/codec.hpp"
#include "tolva/cli/commands/staged_file.hpp"
#include "tolva/cli/home.hpp"

namespace tolva::cli::record_recovery {

namespace fs = std::filesystem;
namespace cj = common::json;
using protocol::tools::RecordedTrace;

namespace {

std::expected<fs::path, LocalError> recovery_path() {
    auto home = tolva_home();
    if (!home) return std::unexpected(std::move(home.error()));
    return *home / std::string(recovery_file);
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

std::expected<common::fs::FileLock, LocalError> lock() {
    auto home = ensure_tolva_home();
    if (!home) return std::unexpected(std::move(home.error()));
    auto path = *home / std::string(lock_file);
    auto held = common::fs::FileLock::acquire(path);
    if (!held) return std::unexpected(ipc_client::local_error("lock " + path.string(), {held.error().message}));
    return std::move(*held);
}

std::expected<void, LocalError> save(const RecordedTrace& trace) {
    TRY_ASSIGN(path, recovery_path());
    if (auto home = ensure_tolva_home(); !home) return std::unexpected(std::move(home.error()));
    std::string text;
    try {
        // Reserved up front: growing a string of many MiB step by step costs more than writing it.
        std::size_t estimate = 64 * 1024;
        if (const auto* v3 = std::get_if<protocol::tools::TraceV3>(&trace.value))
            for (const auto& s : v3->states) estimate += s.body.size() + s.body.size() / 8 + s.url.size() + 128;
        text.reserve(estimate);
        cj::append_text(text, trace, cj::Style::Pretty);
    } catch (const std::exception& e) {
        return std::unexpected(ipc_client::local_error("serialize record recovery", {e.what()}));
    }
    // A fresh exclusive name per save: a second process saving at the same time can never write
    // into this one's file, and nothing planted under a fixed name is opened.
    int fd = -1;
    fs::path tmp;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        tmp = path.parent_path() / staged::random_temp_name();
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return std::unexpected(ipc_client::os_error("write " + tmp.string(), errno));
    bool written = write_all(fd, text) && write_all(fd, "\n");
    int err = errno;
    if (::close(fd) != 0 && written) {
        written = false;
        err = errno;
    }
    if (!written) {
        ::unlink(tmp.c_str());
        return std::unexpected(ipc_client::os_error("write " + tmp.string(), err));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(ipc_client::os_error("commit " + path.string(), e));
    }
    return {};
}

std::expected<std::optional<RecordedTrace>, LocalError> load() {
    TRY_ASSIGN(path, recovery_path());
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::optional<RecordedTrace>{};
    auto text = common::fs::read_file(path);
    if (!text) return std::unexpected(ipc_client::local_error("read " + path.string(), {text.error().message}));
    auto value = cj::parse(*text);
    if (!value) return std::unexpected(ipc_client::local_error("parse " + path.string(), {value.error().to_string()}));
    auto trace = RecordedTrace::classify_value(*value);
    if (!trace) return std::unexpected(ipc_client::local_error("parse " + path.string(), {trace.error()}));
    return std::optional<RecordedTrace>(std::move(*trace));
}

void clear() {
    auto path = recovery_path();
    if (!path) return;
    ::unlink(path->c_str());
}

bool exists() {
    auto path = recovery_path();
    if (!path) return false;
    struct stat st {};
    return ::stat(path->c_str(), &st) == 0;
}

}  // namespace tolva::cli::record_recovery
