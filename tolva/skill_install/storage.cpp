#include "tolva/skill_install/storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/fs/fs.hpp"
#include "common/random/random.hpp"

namespace tolva::skill_install {

namespace fs = std::filesystem;

namespace {

std::string random_suffix() {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    auto bytes = common::random::random_bytes(6);
    std::string out;
    // 248 is the largest multiple of 62 below 256; rejecting above it keeps the draw uniform.
    for (auto b : bytes) {
        while (b >= 248) b = common::random::random_bytes(1)[0];
        out += alphabet[b % alphabet.size()];
    }
    return out;
}

}  // namespace

PendingWrite::PendingWrite(PendingWrite&& o) noexcept
    : destination_(std::move(o.destination_)), temporary_(std::move(o.temporary_)), fd_(o.fd_) {
    o.fd_ = -1;
    o.temporary_.clear();
}

PendingWrite& PendingWrite::operator=(PendingWrite&& o) noexcept {
    if (this != &o) {
        discard();
        destination_ = std::move(o.destination_);
        temporary_ = std::move(o.temporary_);
        fd_ = o.fd_;
        o.fd_ = -1;
        o.temporary_.clear();
    }
    return *this;
}

PendingWrite::~PendingWrite() { discard(); }

void PendingWrite::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    temporary_.clear();
}

std::expected<PendingWrite, Error> PendingWrite::prepare(const fs::path& destination, std::string_view content) {
    fs::path parent = destination.parent_path();
    if (parent.empty()) return std::unexpected(error("skill destination has no parent"));
    fs::path temp;
    int fd = -1;
    for (int attempt = 0; attempt < 32; ++attempt) {
        temp = parent / (".tolva-tmp-" + random_suffix());
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) break;
    }
    if (fd < 0) return std::unexpected(with_context(os_error("", errno), "prepare " + destination.string()));
    PendingWrite w(destination, temp, fd);
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            return std::unexpected(with_context(os_error("", err), "write temporary file for " + destination.string()));
        }
        done += static_cast<std::size_t>(n);
    }
    // The data reaches the disk before the rename, so a crash never leaves a marker over a
    // file whose content was lost.
    if (auto s = common::fs::full_fsync(fd); !s)
        return std::unexpected(
            with_context(os_error("", s.error().code.value()), "write temporary file for " + destination.string()));
    return w;
}

std::expected<void, Error> PendingWrite::commit(PendingWrite write) {
    if (::rename(write.temporary_.c_str(), write.destination_.c_str()) != 0)
        return std::unexpected(with_context(os_error("", errno), "replace " + write.destination_.string()));
    write.temporary_.clear();
    ::close(write.fd_);
    write.fd_ = -1;
    // The new name must be durable before anything that depends on it (the final marker).
    (void)common::fs::fsync_dir(write.destination_.parent_path());
    return {};
}

std::expected<fs::path, Error> resource_path(const fs::path& skill_dir, std::string_view relative) {
    if (!is_safe_resource_path(relative)) return std::unexpected(error("invalid skill resource path: " + std::string(relative)));
    fs::path p = skill_dir;
    std::size_t start = 0;
    while (true) {
        std::size_t end = relative.find('/', start);
        bool last = end == std::string_view::npos;
        p /= std::string(relative.substr(start, last ? relative.npos : end - start));
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) {
            if (errno == ENOENT) {
                // Nothing below a missing component exists either.
                if (!last) p /= std::string(relative.substr(end + 1));
                return p;
            }
            return std::unexpected(with_context(os_error("", errno), "inspect " + p.string()));
        }
        bool ok = last ? S_ISREG(st.st_mode) : S_ISDIR(st.st_mode);
        if (!ok)
            return std::unexpected(error("skill resource is not a regular file or has an unsafe parent: " + p.string()));
        if (last) return p;
        start = end + 1;
    }
}

std::expected<std::optional<std::string>, Error> installed_digest(const fs::path& skill_dir, std::string_view relative) {
    auto p = resource_path(skill_dir, relative);
    if (!p) return std::unexpected(p.error());
    // O_NOFOLLOW closes the gap between the inspection above and this open.
    int fd = ::open(p->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>{};
        if (errno == ELOOP)
            return std::unexpected(error("skill resource is not a regular file or has an unsafe parent: " + p->string()));
        return std::unexpected(with_context(os_error("", errno), "read " + p->string()));
    }
    std::string bytes;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return std::unexpected(with_context(os_error("", err), "read " + p->string()));
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return std::optional<std::string>(sha256_hex(bytes));
}

namespace {
std::string conflict_line(const fs::path& skill_dir, const std::string& path, std::string_view label) {
    return (skill_dir / path).string() + ": " + std::string(label);
}
}  // namespace

std::expected<ConflictLines, Error> changed_resources(const fs::path& skill_dir, const DigestMap& recorded) {
    ConflictLines out;
    for (const auto& [path, digest] : recorded) {
        auto d = installed_digest(skill_dir, path);
        if (!d) return std::unexpected(d.error());
        if (!*d) out.push_back(conflict_line(skill_dir, path, "deleted"));
        else if (**d != digest) out.push_back(conflict_line(skill_dir, path, "modified"));
    }
    return out;
}

std::expected<ConflictLines, Error> unfinished_update_conflicts(const fs::path& skill_dir, const DigestMap& target,
                                                                const PreviousMap& previous) {
    ConflictLines out;
    for (const auto& [path, before] : previous) {
        auto d = installed_digest(skill_dir, path);
        if (!d) return std::unexpected(d.error());
        auto t = target.find(path);
        if (!*d) {
            if (before && t != target.end()) out.push_back(conflict_line(skill_dir, path, "deleted"));
            continue;
        }
        if (before && **d == *before) continue;
        if (t != target.end() && **d == t->second) continue;
        out.push_back(conflict_line(skill_dir, path, "modified"));
    }
    return out;
}

std::expected<ConflictLines, Error> new_resource_conflicts(const fs::path& skill_dir, const DigestMap& new_digests,
                                                           const DigestMap* known) {
    ConflictLines out;
    for (const auto& [path, digest] : new_digests) {
        if (known && known->contains(path)) continue;
        auto d = installed_digest(skill_dir, path);
        if (!d) return std::unexpected(d.error());
        if (*d && **d != digest) out.push_back(conflict_line(skill_dir, path, "new resource conflicts with an existing file"));
    }
    return out;
}

}  // namespace tolva::skill_install
