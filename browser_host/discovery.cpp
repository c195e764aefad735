/*
 * Lists the bridge records that hosts leave as JSON files in the discovery folder. discover_in
 * first checks the folder and its parent, then reads the entries one by one, keeping those whose
 * file attributes and content pass every test. An unsuitable file is skipped, while a folder that
 * fails its check or cannot be read fails the whole call; a missing folder just means no hosts.
 */
#include "browser_host/discovery.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include "browser_host/config.hpp"

namespace bridge {

// Accepts 32 hex digits or the 36-character hyphenated form, either of them bare, in braces or
// after "urn:uuid:". Version and variant bits are not checked.
bool parses_as_uuid(std::string_view t) {
    if (t.starts_with("urn:uuid:")) {
        t.remove_prefix(9);
    } else if (t.size() >= 2 && t.front() == '{' && t.back() == '}') {
        t = t.substr(1, t.size() - 2);
    }
    auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    if (t.size() == 32) {
        for (char c : t)
            if (!hex(c)) return false;
        return true;
    }
    if (t.size() != 36) return false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        // These positions split the text into groups of 8, 4, 4, 4 and 12 digits.
        const bool dash_pos = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash_pos ? t[i] != '-' : !hex(t[i])) return false;
    }
    return true;
}

namespace {

enum class DirState { missing, ok };

// lstat looks at the link itself, so a symbolic link to a directory is refused.
std::expected<DirState, IoError> check_dir(const std::filesystem::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        if (errno == ENOENT) return DirState::missing;
        return std::unexpected(os_error(errno));
    }
    if (!S_ISDIR(st.st_mode)) return std::unexpected(invalid("Unsafe bridge directory."));
    // No group or other permission bit may be set: 0700 passes, while 0750 leaves 050 and fails.
    if ((st.st_mode & 077) != 0) return std::unexpected(invalid("Bridge directory must be private."));
    return DirState::ok;
}

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = s[i];
        // The lead byte gives the sequence length; 0 marks a stray continuation byte or an
        // impossible lead.
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
        for (std::size_t k = 1; k < n; ++k) {
            unsigned char cc = s[i + k];
            if ((cc >> 6) != 2) return false;
            cp = (cp << 6) | (cc & 0x3f);
        }
        // Refuses overlong forms, surrogates and values above 0x10ffff. The bytes C0 AF, for
        // example, decode to 0x2f, which fits in one byte, so the two-byte form is invalid.
        if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
            (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += n;
    }
    return true;
}

// Reads a file of at most `limit` bytes through a descriptor that refuses to follow a link.
std::optional<std::string> read_small(const std::filesystem::path& path, std::size_t limit) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        // Counted on the bytes actually read, because the file may have grown since its size was
        // checked. A file of exactly `limit` bytes passes.
        if (out.size() > limit) {
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    return out;
}

}  // namespace

std::expected<std::vector<Bridge>, IoError> discover() {
    auto dir = discovery_dir();
    if (!dir) return std::unexpected(dir.error());
    return discover_in(*dir);
}

std::expected<std::vector<Bridge>, IoError> discover_in(const std::filesystem::path& dir) {
    std::vector<Bridge> found;
    // The parent comes first, so on a machine where no host has ever run the search ends there
    // with an empty list.
    for (const auto& folder : {dir.parent_path(), dir}) {
        auto state = check_dir(folder);
        if (!state) return std::unexpected(state.error());
        if (*state == DirState::missing) return found;
    }
    // Opened without following a link, so a folder swapped for one after the check is refused.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) return std::unexpected(errno == ELOOP || errno == ENOTDIR ? invalid("Unsafe bridge directory.") : os_error(errno));
    DIR* d = ::fdopendir(dfd);
    if (d == nullptr) {
        // Saved before close, which may change errno. On success the descriptor belongs to `d`,
        // and closedir releases it.
        int err = errno;
        ::close(dfd);
        return std::unexpected(os_error(err));
    }
    std::expected<std::vector<Bridge>, IoError> result = std::move(found);
    for (;;) {
        // readdir returns null both at the end and on failure; only errno, cleared beforehand,
        // tells them apart.
        errno = 0;
        struct dirent* entry = ::readdir(d);
        if (entry == nullptr) {
            if (errno != 0) result = std::unexpected(os_error(errno));
            break;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const auto dot = name.rfind('.');
        // Skips names without a dot and those whose only dot comes first, such as ".json", which
        // has no stem.
        if (dot == std::string::npos || dot == 0) continue;
        const std::string stem = name.substr(0, dot);
        if (name.substr(dot + 1) != "json") continue;
        const auto path = dir / name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            // The file went away after it was listed, as can happen when a host exits; the others
            // still count.
            if (errno == ENOENT) continue;
            result = std::unexpected(os_error(errno));
            break;
        }
        if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0 || st.st_size > 65536) continue;
        auto text = read_small(path, 65536);
        if (!text) continue;
        auto record = parse_bridge(*text);
        if (!record) continue;
        // The file must be named after its own hostId, compared exactly, so a difference in letter
        // case is enough to drop the record.
        if (record->version != 1 || record->port == 0 || !valid_id(record->profileId) ||
            !parses_as_uuid(record->hostId) || !parses_as_uuid(record->secret) || !valid_utf8(stem) ||
            stem != record->hostId)
            continue;
        // `result` still holds a list here, because each step that stores an error in it also
        // leaves the loop.
        result->push_back(std::move(*record));
    }
    ::closedir(d);
    return result;
}

}  // namespace bridge
