#pragma once
// Saved page observations of an agent task. The task names observations instead of paths: a
// saved one stays inside the output folder of the call that wrote it, and later calls reach it
// only through this table, so tolva never reads or writes a file the task picked.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "desktop/automation/allow_list.hpp"
#include "desktop/automation/error.hpp"

namespace desktop::automation::agent {

// A per-call output folder ("agent-output-" and 6 random characters in the tolva home), 0700,
// removed with its contents when the last holder lets go.
class OutputDir {
public:
    static std::expected<std::shared_ptr<OutputDir>, SkillError> create(const std::filesystem::path& home);
    explicit OutputDir(std::filesystem::path path, bool owned = true) : path_(std::move(path)), owned_(owned) {}
    ~OutputDir();
    OutputDir(const OutputDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    bool owned_;
};

// Output folders left by a run that ended without cleaning up (a crash, a kill). The
// application is single-instance, so at start none of them can belong to a live call.
void remove_orphaned_outputs(const std::filesystem::path& home);

inline constexpr std::uint64_t kObservationFileMax = 33554432;
inline constexpr std::uint64_t kObservationTotalMax = 134217728;
inline constexpr std::size_t kObservationNamesMax = 64;

struct ObservationFiles {
    std::unordered_map<std::string, std::shared_ptr<OutputDir>> files;
    std::uint64_t total = 0;

    std::shared_ptr<OutputDir> find(const std::string& name) const;
    std::expected<std::filesystem::path, SkillError> resolve(const std::string& name) const;
    // Points --baseline, a view's file and --save-full at files of this table and of `output`;
    // returns the name a --save-full reserved.
    std::expected<std::optional<std::string>, SkillError> rewrite(Checked& checked, const OutputDir& output) const;
    std::expected<void, SkillError> retain(std::string name, std::shared_ptr<OutputDir> handle);
};

// Size of a folder's "observation.json", links refused.
std::expected<std::uint64_t, SkillError> observation_size(const std::filesystem::path& directory);

}  // namespace desktop::automation::agent
