/*
 * Creates a temporary file, fills it through its descriptor and renames it over a destination, so
 * a half-written file does not appear there. The order is create(), write_all(), sync() if wanted,
 * then commit(), which closes the descriptor. Until a commit succeeds, the destructor deletes the
 * file.
 */
#include "desktop/downloads/temp_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/random/random.hpp"

namespace desktop::downloads {

std::string random_alnum6() {
    static constexpr char chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    // 62 does not divide 256: drawing from the bytes below 248 keeps the letters uniform.
    while (out.size() < 6) {
        for (auto b : common::random::random_bytes(12)) {
            if (b < 248 && out.size() < 6) out.push_back(chars[b % 62]);
        }
    }
    return out;
}

std::string os_error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

std::expected<TempFile, std::error_code> TempFile::create(const std::filesystem::path& dir) {
    auto base = dir.empty() ? std::filesystem::path(".") : dir;
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto path = base / (".tmp" + random_alnum6());
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) return TempFile(std::move(path), fd);
        // Only a name that is already taken is worth another draw; a missing or read-only folder
        // would fail the same way each time.
        if (errno != EEXIST) return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    return std::unexpected(std::make_error_code(std::errc::file_exists));
}

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), committed_(other.committed_) {
    // The emptied object still runs its destructor: -1 and true keep it from closing the
    // descriptor or deleting the file that now belong to the new one.
    other.fd_ = -1;
    other.committed_ = true;
}

TempFile::~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_ && !path_.empty()) ::unlink(path_.c_str());
}

std::expected<void, std::error_code> TempFile::write_all(const void* data, std::size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = ::write(fd_, p, n);
        // An interrupted call wrote nothing, so the same bytes are tried again.
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
        if (w == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return {};
}

std::expected<void, std::error_code> TempFile::sync() {
    if (::fsync(fd_) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    return {};
}

std::expected<void, std::error_code> TempFile::commit(const std::filesystem::path& destination) {
    if (::rename(path_.c_str(), destination.c_str()) != 0) {
        return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    // Set after the rename succeeded: on failure the destructor still deletes the temporary file.
    committed_ = true;
    ::close(fd_);
    fd_ = -1;
    return {};
}

}  // namespace desktop::downloads
