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
// `commit`. Destroying an uncommitted write deletes the temporary file.
class PendingWrite {
public:
    PendingWrite(PendingWrite&& other) noexcept;
    PendingWrite& operator=(PendingWrite&& other) noexcept;
    PendingWrite(const PendingWrite&) = delete;
    PendingWrite& operator=(const PendingWrite&) = delete;
    ~PendingWrite();

    static std::expected<PendingWrite, Error> prepare(const std::filesystem::path& destination, std::string_view content);
    static std::expected<void, Error> commit(PendingWrite write);

    const std::filesystem::path& destination() const { return destination_; }
    const std::filesystem::path& temporary() const { return temporary_; }

private:
    PendingWrite(std::filesystem::path destination, std::filesystem::path temporary, int fd)
        : destination_(std::move(destination)), temporary_(std::move(temporary)), fd_(fd) {}
    void discard();

    std::filesystem::path destination_;
    std::filesystem::path temporary_;
    int fd_ = -1;
};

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
