#pragma once
// File operations inside one skill folder: safe relative paths, installed digests, staged
// replacement by rename, and the checks that find content a user changed.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolva/skill_install/bundle.hpp"
#include "tolva/skill_install/marker.hpp"

namespace tolva::skill_install {

// One staged file: written to a temporary file beside its destination, moved over it by
// `commit`. Destroying an uncommitted write deletes the temporary file. The folder that holds
// both stays open from `prepare` to `commit`: the temporary file is created, renamed and removed
// relative to it, so the folder cannot be swapped for a link in between.
class PendingWrite {
public:
    PendingWrite(PendingWrite&& other) noexcept;
    PendingWrite& operator=(PendingWrite&& other) noexcept;
    PendingWrite(const PendingWrite&) = delete;
    PendingWrite& operator=(const PendingWrite&) = delete;
    ~PendingWrite();

    // A file directly in an existing folder (the skill folder's own files: the marker).
    static std::expected<PendingWrite, Error> prepare(const std::filesystem::path& destination, std::string_view content);
    // A skill resource: reached from the skill folder one component at a time without following
    // links, its missing parent folders created on the way. Links and non-folders on the way, and
    // a destination that is not a regular file, are refused as `resource_path` refuses them.
    static std::expected<PendingWrite, Error> prepare_resource(const std::filesystem::path& skill_dir,
                                                               std::string_view relative, std::string_view content);
    static std::expected<void, Error> commit(PendingWrite write);

    const std::filesystem::path& destination() const { return destination_; }
    std::filesystem::path temporary() const { return destination_.parent_path() / temp_name_; }

private:
    PendingWrite(std::filesystem::path destination, int dir_fd, std::string name, std::string temp_name, int fd)
        : destination_(std::move(destination)), dir_fd_(dir_fd), name_(std::move(name)), temp_name_(std::move(temp_name)),
          fd_(fd) {}
    static std::expected<PendingWrite, Error> prepare_in(int dir_fd, std::filesystem::path destination, std::string name,
                                                         std::string_view content);
    void discard();

    std::filesystem::path destination_;
    int dir_fd_ = -1;        // the folder that holds the destination
    std::string name_;       // the destination's name in it
    std::string temp_name_;  // the temporary file's name in it; empty once committed
    int fd_ = -1;
};

// Removes a skill resource reached as `prepare_resource` reaches it; a missing file is no error.
std::expected<void, Error> remove_resource(const std::filesystem::path& skill_dir, std::string_view relative);

std::expected<std::filesystem::path, Error> resource_path(const std::filesystem::path& skill_dir, std::string_view relative);
std::expected<std::optional<std::string>, Error> installed_digest(const std::filesystem::path& skill_dir,
                                                                  std::string_view relative);

using ConflictLines = std::vector<std::string>;
std::expected<ConflictLines, Error> changed_resources(const std::filesystem::path& skill_dir, const DigestMap& recorded);
std::expected<ConflictLines, Error> unfinished_update_conflicts(const std::filesystem::path& skill_dir,
                                                                const DigestMap& target, const PreviousMap& previous);
std::expected<ConflictLines, Error> new_resource_conflicts(const std::filesystem::path& skill_dir,
                                                           const DigestMap& new_digests, const DigestMap* known);

// The keys of `a` that `b` lacks, in `a`'s order.
template <class A, class B>
std::vector<std::string> keys_missing_from(const A& a, const B& b) {
    std::vector<std::string> out;
    for (const auto& [k, v] : a)
        if (!b.contains(k)) out.push_back(k);
    return out;
}

}  // namespace tolva::skill_install
