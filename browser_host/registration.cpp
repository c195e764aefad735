#include "browser_host/registration.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "browser_host/config.hpp"
#include "common/fs/fs.hpp"
#include "common/random/random.hpp"

namespace bridge::browser_host_registration {

namespace {

std::string system_text(int err) { return std::strerror(err); }

bool valid_utf8(std::string_view s) {
    try {
        (void)nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
        return true;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

std::expected<std::string, std::string> read_all(const std::filesystem::path& path) {
    auto bytes = common::fs::read_file(path);
    if (!bytes) return std::unexpected(bytes.error().message);
    return std::move(*bytes);
}

std::string temp_name() {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    auto bytes = common::random::random_bytes(6);
    std::string name = ".tmp";
    for (auto b : bytes) name.push_back(alphabet[b % (sizeof(alphabet) - 1)]);
    return name;
}

// Temporary file beside the manifest, written and synced, then renamed over it; a reader sees
// the old or the new manifest, never a torn one.
std::expected<void, std::string> write_manifest(const std::filesystem::path& path, std::string_view bytes) {
    const auto dir = path.parent_path();
    std::filesystem::path tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        tmp = dir / temp_name();
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 && errno != EEXIST) return std::unexpected(system_text(errno));
    }
    if (fd < 0) return std::unexpected(system_text(EEXIST));
    auto fail = [&](std::string text) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return std::unexpected(std::move(text));
    };
    std::string_view rest = bytes;
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(system_text(n < 0 ? errno : EIO));
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (auto synced = common::fs::full_fsync(fd); !synced) return fail(system_text(synced.error().code.value()));
    if (::rename(tmp.c_str(), path.c_str()) != 0)
        return fail("failed to persist temporary file: " + system_text(errno));
    ::close(fd);
    (void)common::fs::fsync_dir(dir);
    return {};
}

bool regular_file_at(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

const std::vector<BrowserFolder>& browser_folders() {
    static const std::vector<BrowserFolder> folders = {
        {"Chrome", ".config/google-chrome", false},
        {"Edge", ".config/microsoft-edge", true},
    };
    return folders;
}

std::string manifest_text(std::string_view host_name, std::string_view origin, std::string_view host_path) {
    nlohmann::json manifest = {{"allowed_origins", nlohmann::json::array({origin})},
                               {"description", "Quillary browser connection"},
                               {"name", host_name},
                               {"path", host_path},
                               {"type", "stdio"}};
    return manifest.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
}

std::expected<void, std::string> register_with(const std::filesystem::path& home, const std::filesystem::path& app_exe) {
    if (!app_exe.has_parent_path()) return std::unexpected(std::string("Cannot locate application directory"));
    const auto host_exe = app_exe.parent_path() / "quillary-browser-host";
    const auto primary = host_name();
    for (const auto& browser : browser_folders()) {
        for (const auto& host : extension_hosts()) {
            if (!browser.all_hosts && host.host_name != primary) continue;
            const auto path = home / browser.relative / "NativeMessagingHosts" / (host.host_name + ".json");
            if (!host_exe.is_absolute() || !regular_file_at(host_exe))
                return std::unexpected(std::string("Quillary browser host executable is missing"));
            if (!valid_utf8(host_exe.native())) return std::unexpected(std::string("Browser host path is not valid UTF-8"));
            const auto bytes = manifest_text(host.host_name, host.origin, host_exe.native());
            if (auto current = read_all(path); current && *current == bytes) continue;
            if (!path.has_parent_path()) return std::unexpected(std::string("Invalid browser host manifest path"));
            std::error_code ec;
            std::filesystem::create_directories(path.parent_path(), ec);
            if (ec) return std::unexpected(ec.message());
            if (auto written = write_manifest(path, bytes); !written) return written;
        }
    }
    return {};
}

std::expected<void, std::string> register_host() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(ec.message());
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return std::unexpected(std::string("unknown path"));
    return register_with(home, exe);
}

}  // namespace bridge::browser_host_registration
