/*
 * Stages, commits, removes and hashes the files of one skill folder, and compares the hashes with
 * recorded digests to find what a user changed. A write has two steps: a prepare call puts the
 * whole content in a synced temporary file beside the destination, and commit renames it into
 * place; a write dropped before commit deletes its temporary file. Resource paths are resolved by
 * one walker that yields an open folder descriptor, and creation, removal and reading work
 * relative to it. The conflict checks build on the digest reader and return printable lines; an
 * empty list means no conflict.
 */
#include "tolva/skill_install/storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/fs/fs.hpp"
#include "common/random/random.hpp"

namespace tolva::skill_install {

namespace fs = std::filesystem;

namespace {

// Draws six letters or digits, about 5.7e10 combinations. A byte maps by remainder: 130 gives 130
// % 62 = 6, the letter G, while 250 is drawn again, since 248 to 255 would favour the first eight
// letters.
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

// Ownership of both descriptors moves here; the source keeps -1 in each, so its destructor closes
// nothing.
PendingWrite::PendingWrite(PendingWrite&& o) noexcept
    : destination_(std::move(o.destination_)), dir_fd_(std::exchange(o.dir_fd_, -1)), name_(std::move(o.name_)),
      temp_name_(std::move(o.temp_name_)), fd_(std::exchange(o.fd_, -1)) {
    // A moved-from string may hold anything, and an empty name is what says there is no temporary
    // file.
    o.temp_name_.clear();
}

PendingWrite& PendingWrite::operator=(PendingWrite&& o) noexcept {
    // Without this check a self-assignment would discard the very file it is meant to keep.
    if (this != &o) {
        discard();
        destination_ = std::move(o.destination_);
        dir_fd_ = std::exchange(o.dir_fd_, -1);
        name_ = std::move(o.name_);
        temp_name_ = std::move(o.temp_name_);
        o.temp_name_.clear();
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

PendingWrite::~PendingWrite() { discard(); }

// Releases whatever is still held and may run more than once, because the descriptors and the
// temporary name are reset. The temporary file is unlinked before the folder's descriptor is
// closed, as the unlink is relative to that descriptor.
void PendingWrite::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (dir_fd_ >= 0) {
        if (!temp_name_.empty()) ::unlinkat(dir_fd_, temp_name_.c_str(), 0);
        ::close(dir_fd_);
    }
    dir_fd_ = -1;
    temp_name_.clear();
}

// Takes ownership of `dir_fd`: it is closed here if no temporary file can be created, and belongs
// to the write otherwise. The file is created with mode 0600 and keeps it through the rename, so a
// replaced file does not pass on its old mode.
std::expected<PendingWrite, Error> PendingWrite::prepare_in(int dir_fd, fs::path destination, std::string name,
                                                            std::string_view content) {
    std::string temp;
    int fd = -1;
    // O_EXCL makes a taken name fail with EEXIST, the one error worth a new suffix; another error
    // ends the loop at once, and so do 32 taken names in a row.
    for (int attempt = 0; attempt < 32; ++attempt) {
        temp = ".tolva-tmp-" + random_suffix();
        fd = ::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) break;
    }
    if (fd < 0) {
        int err = errno;
        ::close(dir_fd);
        return std::unexpected(with_context(os_error("", err), "prepare " + destination.string()));
    }
    // From here `w` owns both descriptors, so the early returns below close them and delete the
    // partial file. The raw `fd` stays usable meanwhile.
    PendingWrite w(std::move(destination), dir_fd, std::move(name), std::move(temp), fd);
    std::size_t done = 0;
    // A write may take fewer bytes than offered: if the first call takes 4096 of 10000, the next
    // starts at 4096 with 5904 to go. Empty content skips the loop.
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            return std::unexpected(with_context(os_error("", err), "write temporary file for " + w.destination_.string()));
        }
        done += static_cast<std::size_t>(n);
    }
    // The data reaches the disk before the rename, so a crash never leaves a marker over a
    // file whose content was lost.
    if (auto s = common::fs::full_fsync(fd); !s)
        return std::unexpected(
            with_context(os_error("", s.error().code.value()), "write temporary file for " + w.destination_.string()));
    return w;
}

// For `/h/skill/.tolva-source` this opens `/h/skill` and stages `.tolva-source` in it. A bare file
// name has no parent and a trailing slash leaves no file name; both are refused. The parent must
// already exist, and links to it are followed.
std::expected<PendingWrite, Error> PendingWrite::prepare(const fs::path& destination, std::string_view content) {
    fs::path parent = destination.parent_path();
    if (parent.empty() || destination.filename().empty()) return std::unexpected(error("skill destination has no parent"));
    int dir_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return std::unexpected(with_context(os_error("", errno), "prepare " + destination.string()));
    return prepare_in(dir_fd, destination, destination.filename().string(), content);
}

namespace {

Error unsafe(const fs::path& p) { return error("skill resource is not a regular file or has an unsafe parent: " + p.string()); }

// The folder that holds `relative`, opened from the skill folder one component at a time:
// a component that is a link or not a folder is refused; a missing one is created when
// `create` is set. Returns the folder's descriptor and the last component's name.
std::expected<std::pair<int, std::string>, Error> open_parent(const fs::path& skill_dir, std::string_view relative,
                                                             bool create) {
    // The walk below splits on '/' and opens what it finds, so a component such as `..` has to be
    // refused before it starts.
    if (!is_safe_resource_path(relative)) return std::unexpected(error("invalid skill resource path: " + std::string(relative)));
    int dir = ::open(skill_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 && errno == ENOENT) {
        // Descriptor -1 with an empty name means the folder is not there, which is no error.
        // Callers that pass `create` as false must test for it before using the descriptor.
        if (!create) return std::pair<int, std::string>{-1, {}};
        // The skill folder itself is the caller's choice, links included; only what lies below
        // it is walked without following links.
        std::error_code ec;
        fs::create_directories(skill_dir, ec);
        if (ec) return std::unexpected(os_error("", ec.value()));
        dir = ::open(skill_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (dir < 0) return std::unexpected(with_context(os_error("", errno), "inspect " + skill_dir.string()));
    fs::path shown = skill_dir;
    std::size_t start = 0;
    // For `references/video.md` the first round takes `references` (start 0, end 10), opens it and
    // moves start to 11; the second finds no slash and returns the open folder with `video.md`.
    // Between rounds only the current folder stays open.
    for (;;) {
        std::size_t end = relative.find('/', start);
        std::string name(relative.substr(start, end == std::string_view::npos ? relative.npos : end - start));
        if (end == std::string_view::npos) return std::pair<int, std::string>{dir, std::move(name)};
        shown /= name;
        int next = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && create) {
            // EEXIST means the folder appeared in between. The second open uses the same flags, so
            // what is there now must still be a real folder.
            if (::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) {
                int err = errno;
                ::close(dir);
                return std::unexpected(os_error("", err));
            }
            next = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        int err = errno;
        ::close(dir);
        if (next < 0) {
            if (err == ENOENT && !create) return std::pair<int, std::string>{-1, {}};
            // A link refused by O_NOFOLLOW shows as ELOOP, or as ENOTDIR when O_DIRECTORY is given
            // too; a plain file in a folder's place gives ENOTDIR.
            if (err == ELOOP || err == ENOTDIR) return std::unexpected(unsafe(shown));
            return std::unexpected(with_context(os_error("", err), "inspect " + shown.string()));
        }
        dir = next;
        start = end + 1;
    }
}

}  // namespace

std::expected<PendingWrite, Error> PendingWrite::prepare_resource(const fs::path& skill_dir, std::string_view relative,
                                                                  std::string_view content) {
    auto parent = open_parent(skill_dir, relative, true);
    if (!parent) return std::unexpected(parent.error());
    auto [dir, name] = std::move(*parent);
    fs::path destination = skill_dir / std::string(relative);
    struct stat st {};
    // A missing destination passes, as the rename will create it. A link or folder of that name is
    // refused before anything is staged; the rename would otherwise replace a link without a word.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
        ::close(dir);
        return std::unexpected(unsafe(destination));
    }
    return prepare_in(dir, std::move(destination), std::move(name), content);
}

// Takes the write by value, so it is used up either way: if the rename fails, the destructor
// deletes the temporary file. Both names lie in one folder, so the rename is atomic and a reader
// sees the old content or the new, never a mix.
std::expected<void, Error> PendingWrite::commit(PendingWrite write) {
    if (::renameat(write.dir_fd_, write.temp_name_.c_str(), write.dir_fd_, write.name_.c_str()) != 0)
        return std::unexpected(with_context(os_error("", errno), "replace " + write.destination_.string()));
    write.temp_name_.clear();
    ::close(write.fd_);
    write.fd_ = -1;
    // The new name must be durable before anything that depends on it (the final marker).
    (void)::fsync(write.dir_fd_);
    return {};
}

std::expected<void, Error> remove_resource(const fs::path& skill_dir, std::string_view relative) {
    auto parent = open_parent(skill_dir, relative, false);
    if (!parent) return std::unexpected(parent.error());
    auto [dir, name] = std::move(*parent);
    if (dir < 0) return {};
    const fs::path p = skill_dir / std::string(relative);
    struct stat st {};
    int rc = ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    if (rc == 0 && !S_ISREG(st.st_mode)) {
        ::close(dir);
        return std::unexpected(unsafe(p));
    }
    // ENOENT here means the file went away after the look above, which is the state wanted.
    if (rc == 0 && ::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
        int err = errno;
        ::close(dir);
        return std::unexpected(with_context(os_error("", err), "remove retired resource " + p.string()));
    }
    ::close(dir);
    return {};
}

// Checks by path and creates or opens nothing. lstat looks at the component itself, so a link
// fails the type test. A path that does not exist yet is returned whole: with `references`
// missing, `references/video.md` comes back with `video.md` appended and no further look.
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

// Gives a digest, nullopt when the file or a folder above it is missing, or an error. An empty
// file has a digest and so differs from a missing one.
std::expected<std::optional<std::string>, Error> installed_digest(const fs::path& skill_dir, std::string_view relative) {
    // Read from the skill folder down, one component at a time, as the writes are: a folder on
    // the way swapped for a link after a look by path is never followed.
    auto parent = open_parent(skill_dir, relative, false);
    if (!parent) return std::unexpected(parent.error());
    auto [dir, name] = std::move(*parent);
    if (dir < 0) return std::optional<std::string>{};
    const fs::path p = skill_dir / std::string(relative);
    // Non-blocking, so a pipe put there cannot hold the open; it is refused below.
    int fd = ::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    int err = errno;
    ::close(dir);
    if (fd < 0) {
        if (err == ENOENT) return std::optional<std::string>{};
        if (err == ELOOP) return std::unexpected(unsafe(p));
        return std::unexpected(with_context(os_error("", err), "read " + p.string()));
    }
    struct stat st {};
    // fstat asks about the file already open, so the type tested is that of the bytes read next.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(unsafe(p));
    }
    std::string bytes;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return std::unexpected(with_context(os_error("", e), "read " + p.string()));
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

// Files on disk that `recorded` does not mention are not looked at. The first read error ends the
// check and drops the lines found so far.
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

// An interrupted update leaves a file in its old state or its new one, and both are accepted. In
// `previous`, a digest is the content before the update and nullopt means the file did not exist
// then.
std::expected<ConflictLines, Error> unfinished_update_conflicts(const fs::path& skill_dir, const DigestMap& target,
                                                                const PreviousMap& previous) {
    ConflictLines out;
    for (const auto& [path, before] : previous) {
        auto d = installed_digest(skill_dir, path);
        if (!d) return std::unexpected(d.error());
        auto t = target.find(path);
        if (!*d) {
            // A missing file counts as a user's deletion only if it existed before and the target
            // still has it: a new file may not have been written yet, and a retired one may
            // already be gone.
            if (before && t != target.end()) out.push_back(conflict_line(skill_dir, path, "deleted"));
            continue;
        }
        // With A before and B as the target, content A was not reached yet and B is already in
        // place; a third content C was put there by someone else.
        if (before && **d == *before) continue;
        if (t != target.end() && **d == t->second) continue;
        out.push_back(conflict_line(skill_dir, path, "modified"));
    }
    return out;
}

// Finds files that an install would overwrite though no record claims them. Paths in `known` are
// skipped, and a null `known` exempts none. A file that already equals the new content is no
// conflict.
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
