#include "desktop/app/updater/install_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <string>

#include <fmt/format.h>

#include "common/fs/fs.hpp"
#include "common/text/utf8.hpp"
#include "desktop/app/updater/updater.hpp"

namespace desktop::app::updater {

namespace {

using Names = std::set<std::string>;
namespace fs = std::filesystem;

// A record holds the top-level names of a release and of the tree it replaced: far below this.
constexpr std::size_t kMaxRecordBytes = 1 << 20;

std::expected<Names, int> entry_names(const fs::path& dir) {
    std::error_code ec;
    Names out;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        out.insert(it->path().filename().string());
    }
    if (ec) return std::unexpected(ec.value());
    return out;
}

// The names a folder's record holds; none when it has no readable record.
std::optional<Names> recorded_names(const fs::path& dir) {
    int fd = ::open((dir / kInstallRecord).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::string bytes;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= kMaxRecordBytes;
    if (ok) {
        bytes.resize(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        while (ok && got < bytes.size()) {
            ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) ok = false;
            else got += static_cast<std::size_t>(n);
        }
    }
    ::close(fd);
    if (!ok) return std::nullopt;
    Names out;
    for (std::size_t at = 0; at < bytes.size();) {
        auto end = bytes.find('\0', at);
        if (end == std::string::npos) break;  // an unterminated tail is no name
        std::string name = bytes.substr(at, end - at);
        if (!name.empty() && name.find('/') == std::string::npos) out.insert(std::move(name));
        at = end + 1;
    }
    return out;
}

bool template_name(std::string_view name, std::string_view prefix) {
    // mkdtemp and mkostemp fill their six X with letters and digits.
    if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

OperationError io_error(int err) { return OperationError{OperationError::Kind::Io, std::strerror(err), err, std::nullopt}; }

// The record of an install: the names it places and those of the root it replaces.
std::expected<void, OperationError> write_record(const fs::path& staged, Names names, const Names& replaced) {
    names.insert(replaced.begin(), replaced.end());
    names.erase(std::string(kInstallRecord));
    std::string bytes;
    for (const auto& n : names) bytes.append(n).push_back('\0');
    auto path = staged / kInstallRecord;
    // The release may carry an entry of that name; ours takes its place.
    std::error_code ec;
    fs::remove_all(path, ec);
    if (auto w = common::fs::atomic_write(path, bytes, 0644); !w) {
        return std::unexpected(OperationError{OperationError::Kind::Io, w.error().message, w.error().code.value(),
                                              std::nullopt});
    }
    return {};
}

}  // namespace

std::expected<void, OperationError> check_own_folder(const fs::path& root, const fs::path& staged) {
    auto present = entry_names(root);
    if (!present) return std::unexpected(io_error(present.error()));
    auto release = entry_names(staged);
    if (!release) return std::unexpected(io_error(release.error()));
    auto recorded = recorded_names(root).value_or(Names{});
    std::vector<std::string> foreign;
    for (const auto& name : *present) {
        if (name == kInstallRecord || release->contains(name) || recorded.contains(name)) continue;
        foreign.push_back(common::text::utf8_lossy(name));
    }
    if (foreign.empty()) return write_record(staged, std::move(*release), *present);
    constexpr std::size_t kNamed = 5;
    std::string list;
    for (std::size_t i = 0; i < foreign.size() && i < kNamed; ++i) list += (i ? ", " : "") + ("\"" + foreign[i] + "\"");
    if (foreign.size() > kNamed) list += fmt::format(" and {} more", foreign.size() - kNamed);
    return std::unexpected(OperationError{
        OperationError::Kind::InstallFailed,
        fmt::format("the update was not installed: the folder {} that holds the application also holds {}, which "
                    "this release does not contain; an update replaces the whole folder, so the application updates "
                    "itself only in a folder of its own",
                    common::text::utf8_lossy(root.string()), list),
        0, std::nullopt});
}

void remove_previous_install_trees(const fs::path& install_root) {
    // Only what an install of ours left: a tree by mkdtemp's name whose every entry the current
    // root's record or its own names (the tree a swap moved out, or one a crash stopped before
    // the swap), and a download by mkostemp's name. A look-alike of anyone else stays.
    const std::string base = install_root.filename().string();
    const std::string tree_prefix = base + ".new-";
    const std::string download_prefix = "." + base + ".update-";
    const auto root_record = recorded_names(install_root);
    const auto uid = ::geteuid();
    std::error_code ec;
    for (fs::directory_iterator it(install_root.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const auto path = it->path();
        const auto name = path.filename().string();
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || st.st_uid != uid) continue;
        std::error_code rm;
        if (template_name(name, download_prefix)) {
            if (S_ISREG(st.st_mode)) fs::remove(path, rm);
            continue;
        }
        if (!template_name(name, tree_prefix) || !S_ISDIR(st.st_mode)) continue;
        auto entries = entry_names(path);
        if (!entries) continue;
        auto own = recorded_names(path);
        bool ours = std::all_of(entries->begin(), entries->end(), [&](const std::string& e) {
            return e == kInstallRecord || (root_record && root_record->contains(e)) || (own && own->contains(e));
        });
        if (ours) fs::remove_all(path, rm);
    }
}

}  // namespace desktop::app::updater
