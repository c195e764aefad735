#include "tolva/daemon/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>


namespace tolva::daemon::paths {

namespace {

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

const char* env_home_override() {
    const char* v = std::getenv("TOLVA_HOME");
    if (!v || !*v || !valid_utf8(v)) return nullptr;
    return v;
}

std::optional<std::filesystem::path> user_home() {
    if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* out = nullptr;
    while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &out) == ERANGE) buf.resize(buf.size() * 2);
    if (out && out->pw_dir && *out->pw_dir) return std::filesystem::path(out->pw_dir);
    return std::nullopt;
}

std::expected<void, Error> ensure_dir(const std::filesystem::path& dir, std::string_view create_word) {
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec && !std::filesystem::is_directory(dir)) return std::unexpected(os_err(fmt::format("{} {}", create_word, dir.string()), ec.value()));
    }
    if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(os_err(fmt::format("chmod 0700 {}", dir.string()), errno));
    return {};
}

}  // namespace

std::expected<std::filesystem::path, Error> tolva_home() {
    if (const char* v = env_home_override()) return std::filesystem::path(v);
    if (auto h = user_home()) return *h / ".tolva";
    return std::unexpected(Error(fmt::format("could not determine user home directory; {}", HOME_HINT)));
}

std::expected<std::filesystem::path, Error> ensure_tolva_home() {
    auto home = tolva_home();
    if (!home) return home;
    auto wrap = [&](Error e) {
        const char* source = env_home_override() ? "TOLVA_HOME" : "platform home lookup";
        return std::move(e).context(
            fmt::format("cannot prepare tolva home {} (from {}); {}", home->string(), source, HOME_HINT));
    };
    if (auto r = ensure_dir(*home, "create tolva home"); !r) return std::unexpected(wrap(std::move(r.error())));
    if (auto r = ensure_dir(*home / "run", "create"); !r) return std::unexpected(wrap(std::move(r.error())));
    return home;
}

std::expected<std::filesystem::path, Error> sock_path() {
    auto home = tolva_home();
    if (!home) return home;
    return *home / "run" / "daemon.sock";
}

std::expected<std::filesystem::path, Error> replacement_failure_path(std::uint32_t pid) {
    auto home = tolva_home();
    if (!home) return home;
    return *home / "run" / fmt::format("replacement-{}.error", pid);
}

std::expected<std::filesystem::path, Error> info_path() {
    auto home = tolva_home();
    if (!home) return home;
    return *home / "daemon.json";
}

std::expected<std::filesystem::path, Error> lock_path() {
    auto home = tolva_home();
    if (!home) return home;
    return *home / "daemon.lock";
}

}  // namespace tolva::daemon::paths
