#include "tolva/cli/commands/staged_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/fs/fs.hpp"
#include "common/random/random.hpp"

namespace tolva::cli::staged {

namespace {

std::string os_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

LocalError plain_os_error(int err) {
    LocalError e = ipc_client::local_error(os_text(err));
    e.os_error = err;
    return e;
}

std::string random_name() {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    auto bytes = common::random::random_bytes(6);
    std::string name = ".tmp";
    // 256 % 62 leaves a slight bias; the name only has to be unlikely to clash, and clashes retry.
    for (auto b : bytes) name += alphabet[b % alphabet.size()];
    return name;
}

}  // namespace

StagedFile& StagedFile::operator=(StagedFile&& o) noexcept {
    if (this != &o) {
        if (!path_.empty()) ::unlink(path_.c_str());
        path_ = std::move(o.path_);
        o.path_.clear();
    }
    return *this;
}

StagedFile::~StagedFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
}

std::filesystem::path staging_dir(const std::filesystem::path& target) {
    auto parent = target.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

std::expected<StagedFile, LocalError> write_staged_file(const std::filesystem::path& target, std::string_view bytes) {
    const auto dir = staging_dir(target);
    int fd = -1;
    std::filesystem::path path;
    for (int attempt = 0; attempt < 100; ++attempt) {
        path = dir / random_name();
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) break;
    }
    if (fd < 0) {
        int err = errno;
        LocalError e = ipc_client::local_error(fmt::format("{} at path \"{}\"", os_text(err), path.string()));
        e.os_error = err;
        return std::unexpected(std::move(e));
    }
    StagedFile file(path);
    // The umask may have narrowed the mode further, never widened it; make it exactly 0600.
    (void)::fchmod(fd, 0600);
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return std::unexpected(plain_os_error(err));
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    int rc;
    do rc = ::fsync(fd);
    while (rc != 0 && errno == EINTR);
    int err = errno;
    ::close(fd);
    if (rc != 0) return std::unexpected(plain_os_error(err));
    return file;
}

std::expected<void, LocalError> commit_staged_file(StagedFile& file, const std::filesystem::path& target, bool overwrite) {
    if (overwrite) {
        if (::rename(file.path().c_str(), target.c_str()) != 0) return std::unexpected(plain_os_error(errno));
        file.disarm();
    } else {
        if (::link(file.path().c_str(), target.c_str()) != 0) return std::unexpected(plain_os_error(errno));
        // The target stands complete now; a failed removal leaves only the hidden staged name.
        if (::unlink(file.path().c_str()) != 0) {
            int err = errno;
            file.disarm();
            return std::unexpected(plain_os_error(err));
        }
        file.disarm();
    }
    (void)common::fs::fsync_dir(staging_dir(target));
    return {};
}

}  // namespace tolva::cli::staged
