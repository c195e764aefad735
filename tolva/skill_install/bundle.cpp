/*
 * Turns an agent skill into an in-memory map from relative path to bytes, either by copying the
 * built-in table or by reading a file or directory from disk. A directory goes through a recursive
 * collector that applies one path rule to the key of each entry it does not skip, and the result
 * counts as a skill only if the main file sits at its top level. Failures travel back as values in
 * std::expected, with operating-system errors put into words by one shared helper. Digests are
 * computed from the finished map, so they cover exactly the bytes it holds.
 */
#include "tolva/skill_install/bundle.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/crypto/digest.hpp"
#include "common/text/utf8.hpp"

namespace tolva::skill_install {

namespace fs = std::filesystem;

// With an empty context the system text is itself the message; otherwise the context leads and the
// system text becomes the entry in the list behind it. On Linux, code 2 reads "No such file or
// directory (os error 2)".
Error os_error(std::string context, int err) {
    std::string text = fmt::format("{} (os error {})", std::strerror(err), err);
    if (context.empty()) return error(std::move(text));
    return Error{std::move(context), {std::move(text)}};
}

// Walks the path one component at a time. For "references/files.md" the first slash is at 10, so
// "references" is tested, start moves to 11, and "files.md" ends the walk with true. "/etc",
// "a//b" and "a/" each yield an empty component and fail. Rejecting a leading dot also rejects "."
// and "..", so an accepted path cannot climb out of its folder.
bool is_safe_resource_path(std::string_view relative) {
    if (relative.empty()) return false;
    std::size_t start = 0;
    while (true) {
        std::size_t end = relative.find('/', start);
        std::string_view part = relative.substr(start, end == std::string_view::npos ? relative.npos : end - start);
        if (part.empty() || part.front() == '.') return false;
        // The length 3 is given explicitly because the set begins with NUL; built from the bare
        // literal, the view would be empty and match nothing.
        if (part.find_first_of(std::string_view("\0:\\", 3)) != std::string_view::npos) return false;
        if (end == std::string_view::npos) return true;
        // After a trailing slash start equals the length of the path, which substr still accepts;
        // the next round then sees an empty component.
        start = end + 1;
    }
}

std::string sha256_hex(std::string_view content) { return common::crypto::to_hex(common::crypto::sha256(content)); }

namespace {

using common::text::valid_utf8;

// Reads in binary mode so that bytes reach the map, and later the digest, without line-end
// translation. An empty file gives an empty string, not an error.
std::expected<std::string, Error> read_whole(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    // EIO stands in when errno is zero, so that a failed open is not reported with the text for
    // success.
    if (!in) return std::unexpected(os_error("", errno ? errno : EIO));
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::unexpected(os_error("", EIO));
    return std::move(ss).str();
}

}  // namespace

// Copies each view into an owning string, so the bundle can be changed or moved without touching
// the table. If a path were listed twice, the stable sort would keep the two in table order and
// the assignment would leave the later content.
SkillBundle SkillBundle::bundled() {
    std::vector<BuiltInFile> list(std::begin(built_in_files), std::end(built_in_files));
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    SkillBundle b;
    for (const auto& f : list) b.files[std::string(f.path)] = std::string(f.content);
    return b;
}

// The result has the same keys as files. Each digest covers raw bytes, so even a changed line end
// gives a different value.
DigestMap SkillBundle::hashes() const {
    DigestMap out;
    for (const auto& [path, content] : files) out.emplace(path, sha256_hex(content));
    return out;
}

namespace bundle {

// Recursion goes deeper through folder while root stays fixed, so keys keep their full relative
// path: with root /s, the file /s/references/files.md is stored as references/files.md.
// Directories add no entry of their own, so an empty one leaves no trace. On failure, out keeps
// what was collected before the error, and the caller has to discard it.
std::expected<void, Error> collect_dir(const fs::path& root, const fs::path& folder,
                                       std::map<std::string, std::string>& out) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::unexpected(os_error("", ec.value()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(os_error("", ec.value()));
        const fs::path full = it->path();
        std::string name = full.filename().string();
        // Skipping comes before the path rule, which would otherwise refuse the dot and fail the
        // whole load. A hidden directory such as .git is not entered either.
        if (!name.empty() && name.front() == '.') continue;
        std::string rel = full.lexically_relative(root).generic_string();
        if (!valid_utf8(rel)) return std::unexpected(error("skill path is not UTF-8"));
        std::replace(rel.begin(), rel.end(), '\\', '/');
        // A name that breaks the rule, such as one with a colon, ends the collection with an
        // error; it is not skipped the way hidden entries are.
        if (!is_safe_resource_path(rel)) return std::unexpected(error("invalid skill resource path: " + rel));
        // symlink_status does not follow links, so a symbolic link inside the folder is neither a
        // regular file nor a directory here and ends in the refusal below.
        auto st = it->symlink_status(ec);
        if (ec) return std::unexpected(os_error("", ec.value()));
        if (fs::is_regular_file(st)) {
            auto bytes = read_whole(full);
            if (!bytes) return std::unexpected(bytes.error());
            out[rel] = std::move(*bytes);
        } else if (fs::is_directory(st)) {
            auto r = collect_dir(root, full, out);
            if (!r) return r;
        } else {
            return std::unexpected(error("skill resources must be regular files: " + full.string()));
        }
    }
    return {};
}

}  // namespace bundle

// Accepts a single text file or a whole directory. The partly filled bundle is local, so a failure
// hands the caller only the error.
std::expected<SkillBundle, Error> SkillBundle::load(const fs::path& source) {
    std::error_code ec;
    // Unlike the check inside collect_dir, this one follows symbolic links, so the source itself
    // may be a link to a file or directory.
    auto st = fs::status(source, ec);
    if (ec) return std::unexpected(with_context(os_error("", ec.value()), "read skill source " + source.string()));
    SkillBundle b;
    if (fs::is_regular_file(st)) {
        auto bytes = read_whole(source);
        if (!bytes) return std::unexpected(bytes.error());
        if (!valid_utf8(*bytes)) return std::unexpected(error("stream did not contain valid UTF-8"));
        // The source's own file name is dropped: loading notes.md gives a bundle with the single
        // key SKILL.md.
        b.files.emplace(std::string(skill_main_file), std::move(*bytes));
        return b;
    }
    if (fs::is_directory(st)) {
        auto r = bundle::collect_dir(source, source, b.files);
        if (!r) return std::unexpected(r.error());
        // The lookup is exact, so neither skill.md nor docs/SKILL.md satisfies it.
        auto main = b.files.find(std::string(skill_main_file));
        if (main == b.files.end())
            return std::unexpected(error("skill directory must contain SKILL.md: " + source.string()));
        // Only the main file has to be text; the other collected files may hold arbitrary bytes.
        if (!valid_utf8(main->second))
            return std::unexpected(Error{"SKILL.md must be UTF-8 text", {"invalid utf-8 sequence"}});
        return b;
    }
    return std::unexpected(error("skill source must be a regular file or directory: " + source.string()));
}

}  // namespace tolva::skill_install
