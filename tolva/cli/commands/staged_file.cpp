#include "tolva/cli/commands/staged_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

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

}  // namespace

std::string random_temp_name(std::string_view prefix) {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    auto bytes = common::random::random_bytes(6);
    std::string name(prefix);
    // 256 % 62 leaves a slight bias; the name only has to be unlikely to clash, and clashes retry.
    for (auto b : bytes) name += alphabet[b % alphabet.size()];
    return name;
}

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

StagedWriter::StagedWriter(StagedWriter&& o) noexcept : fd_(std::exchange(o.fd_, -1)), file_(std::move(o.file_)) {}

StagedWriter::~StagedWriter() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<StagedWriter, LocalError> StagedWriter::create(std::filesystem::path path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(plain_os_error(errno));
    // The umask may have narrowed the mode further, never widened it; make it exactly 0600.
    (void)::fchmod(fd, 0600);
    return StagedWriter(fd, std::move(path));
}

std::expected<StagedWriter, LocalError> StagedWriter::create_unique(const std::filesystem::path& dir,
                                                                    std::string_view prefix, std::string_view suffix,
                                                                    int attempts) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
        auto writer = create(dir / (random_temp_name(prefix) + std::string(suffix)));
        if (writer || writer.error().os_error != EEXIST) return writer;
    }
    return std::unexpected(ipc_client::local_error("too many temporary files exist"));
}

std::expected<void, LocalError> StagedWriter::append(std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd_, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(plain_os_error(errno));
        }
        if (n == 0) return std::unexpected(ipc_client::local_error("failed to write whole buffer"));
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<StagedFile, LocalError> StagedWriter::finish() {
    auto synced = common::fs::full_fsync(fd_);
    int rc = ::close(std::exchange(fd_, -1));
    int err = errno;
    if (!synced) return std::unexpected(plain_os_error(synced.error().code.value()));
    if (rc != 0 && err != EINTR) return std::unexpected(plain_os_error(err));
    return std::move(file_);
}

std::expected<StagedFile, LocalError> write_staged_file(const std::filesystem::path& target, std::string_view bytes) {
    const auto dir = staging_dir(target);
    for (int attempt = 0;; ++attempt) {
        auto path = dir / random_temp_name();
        auto writer = StagedWriter::create(path);
        if (!writer) {
            if (writer.error().os_error == EEXIST && attempt < 99) continue;
            auto e = std::move(writer.error());
            e.message = fmt::format("{} at path \"{}\"", e.message, path.string());
            return std::unexpected(std::move(e));
        }
        if (auto w = writer->append(bytes); !w) return std::unexpected(std::move(w.error()));
        return writer->finish();
    }
}

std::expected<void, LocalError> commit_staged_file(StagedFile& file, const std::filesystem::path& target, bool overwrite) {
    if (overwrite) {
        if (::rename(file.path().c_str(), target.c_str()) != 0) return std::unexpected(plain_os_error(errno));
        file.disarm();
    } else {
        if (::link(file.path().c_str(), target.c_str()) != 0) return std::unexpected(plain_os_error(errno));
        // The target stands complete from here on, so the save has succeeded whatever happens to
        // the staged name; a failed removal leaves it armed, and its owner tries once more when it
        // lets go.
        if (::unlink(file.path().c_str()) == 0) file.disarm();
    }
    (void)common::fs::fsync_dir(staging_dir(target));
    return {};
}

}  // namespace tolva::cli::staged
