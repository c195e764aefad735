#include "tolva/daemon/info.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "common/fs/fs.hpp"
#include "tolva/daemon/paths.hpp"

namespace tolva::daemon {

namespace {
// Components as the path names them; doubled and trailing separators add nothing.
std::vector<std::string> components(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& part : std::filesystem::path(text))
        if (!part.empty() && part != ".") out.push_back(part.string());
    if (!text.empty() && text.front() != '/' && text.starts_with("./")) out.insert(out.begin(), ".");
    return out;
}
}  // namespace

bool DaemonInfo::operator==(const DaemonInfo& o) const {
    return pid == o.pid && ws_port == o.ws_port && version == o.version &&
           started_at_epoch_secs == o.started_at_epoch_secs && is_host_managed() == o.is_host_managed() &&
           components(sock_path) == components(o.sock_path);
}

namespace info {

namespace {

int retry_open(const char* path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool is_permission(const Error& e) { return e.os_error && (*e.os_error == EACCES || *e.os_error == EPERM); }

}  // namespace

std::string to_file_text(const DaemonInfo& info) {
    DaemonInfo copy = info;
    if (!copy.is_host_managed()) copy.host_managed.reset();
    return common::json::to_text(copy, common::json::Style::Pretty);
}

std::expected<DaemonInfo, common::json::Error> parse_text(std::string_view text) {
    return common::json::from_text<DaemonInfo>(text);
}

std::expected<void, Error> write(const DaemonInfo& info) {
    auto home = paths::ensure_tolva_home();
    if (!home) return std::unexpected(std::move(home.error()));
    return write_to_path(info, *home / "daemon.json");
}

std::expected<void, Error> write_to_path(const DaemonInfo& info, const std::filesystem::path& target) {
    auto parent = target.parent_path();
    if (parent.empty()) return std::unexpected(Error("info path must have a parent directory"));
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec && !std::filesystem::is_directory(parent)) return std::unexpected(os_err(fmt::format("create {}", parent.string()), ec.value()));
    auto name = target.filename().string();
    if (name.empty() || name == "." || name == "..") name = "daemon.json";
    auto tmp = parent / fmt::format("{}.tmp.{}", name, ::getpid());
    // Serialisation cannot fail here: the path is a std::string and the writer escapes it.
    auto text = to_file_text(info);
    int fd = retry_open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) return std::unexpected(os_err(fmt::format("create {}", tmp.string()), errno));
    auto fail = [&](std::string what, int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return std::unexpected(os_err(fmt::format("{} {}", what, tmp.string()), err));
    };
    std::string_view rest = text;
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("write", errno);
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    int rc;
    do {
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return fail("sync", errno);
    ::close(fd);
    if (::chmod(tmp.c_str(), 0600) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(os_err(fmt::format("chmod 0600 {}", tmp.string()), err));
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(os_err(fmt::format("rename {} to {}", tmp.string(), target.string()), err));
    }
    (void)common::fs::fsync_dir(parent);
    return {};
}

std::expected<std::optional<DaemonInfo>, Error> read_from_path(const std::filesystem::path& path) {
    int fd = retry_open(path.c_str(), O_RDONLY, 0);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<DaemonInfo>{};
        return std::unexpected(os_err(fmt::format("read {}", path.string()), errno));
    }
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return std::unexpected(os_err(fmt::format("read {}", path.string()), err));
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        // A discovery record is a few hundred bytes; refuse to slurp something huge.
        if (text.size() > (1u << 20)) {
            ::close(fd);
            Error e(fmt::format("parse {}", path.string()));
            e.causes.push_back("file too large");
            return std::unexpected(std::move(e));
        }
    }
    ::close(fd);
    auto parsed = parse_text(text);
    if (!parsed) {
        Error e(fmt::format("parse {}", path.string()));
        e.causes.push_back(parsed.error().to_string());
        return std::unexpected(std::move(e));
    }
    return std::optional<DaemonInfo>(std::move(*parsed));
}

std::expected<std::optional<DaemonInfo>, Error> read() {
    auto path = paths::info_path();
    if (!path) return std::unexpected(std::move(path.error()));
    auto r = read_from_path(*path);
    if (!r && is_permission(r.error())) return std::unexpected(std::move(r.error()).context(std::string(paths::HOME_HINT)));
    return r;
}

std::expected<void, Error> remove() {
    auto path = paths::info_path();
    if (!path) return std::unexpected(std::move(path.error()));
    if (::unlink(path->c_str()) != 0 && errno != ENOENT)
        return std::unexpected(os_err(fmt::format("remove {}", path->string()), errno));
    return {};
}

}  // namespace info
}  // namespace tolva::daemon
