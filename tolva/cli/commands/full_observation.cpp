/*
 * Saves a complete result in two steps around the command's work. The first step refuses an
 * unusable path and opens a temporary file beside the target; the second writes the value as text
 * and gives the finished file its final name. The staged pair carries the target path and the open
 * writer from one step to the other, and publishing consumes it.
 */
#include "tolva/cli/commands/full_observation.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "common/json/writer.hpp"
#include "tolva/cli/commands/observation_view.hpp"

namespace tolva::cli::observation {

namespace fs = std::filesystem;

std::expected<StagedObservation, LocalError> stage_full_observation(std::string_view text) {
    fs::path target(text);
    struct stat st {};
    // lstat does not follow links, so even a dangling symbolic link counts as existing output.
    if (::lstat(target.c_str(), &st) == 0) return std::unexpected(ipc_client::local_error("output already exists: " + target.string()));
    if (errno != ENOENT) return std::unexpected(ipc_client::os_error("check full observation output", errno));
    // A bare name such as full.json has an empty parent, which stat would reject, so it becomes
    // the current directory.
    fs::path parent = target.parent_path();
    if (parent.empty()) parent = ".";
    if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::unexpected(ipc_client::local_error("output parent does not exist: " + parent.string()));
    // A taken temporary name is retried with a new one, up to 100 attempts in all; another error
    // ends the loop at once.
    for (int attempt = 0;; ++attempt) {
        auto writer = staged::StagedWriter::create(parent / staged::random_temp_name());
        if (writer) return StagedObservation{std::move(target), std::move(*writer)};
        if (writer.error().os_error != EEXIST || attempt >= 99)
            return std::unexpected(with_context(std::move(writer.error()), "stage full observation"));
    }
}

std::expected<void, LocalError> publish_full_observation(StagedObservation staged, const nlohmann::json& value) {
    std::string text;
    // The whole text is built in memory first, so a value that cannot be serialized writes nothing
    // to the staged file.
    try {
        common::json::Writer w(text, common::json::Style::Pretty);
        w.value(value);
    } catch (const std::exception& e) {
        return std::unexpected(ipc_client::local_error("write full observation", {e.what()}));
    }
    if (auto r = staged.file.append(text); !r) return std::unexpected(with_context(std::move(r.error()), "write full observation"));
    if (auto r = staged.file.append("\n"); !r) return std::unexpected(std::move(r.error()));
    auto finished = std::move(staged.file).finish();
    if (!finished) return std::unexpected(std::move(finished.error()));
    // The target may have appeared since staging, so overwriting is refused here again.
    if (auto r = staged::commit_staged_file(*finished, staged.target, false); !r)
        return std::unexpected(with_context(std::move(r.error()), "publish full observation without overwriting"));
    return {};
}

std::expected<ObservedInputs, LocalError> prepare_observed_inputs(const std::optional<std::string>& baseline,
                                                                  const std::optional<std::string>& save_full) {
    ObservedInputs in;
    // The baseline is read first, so a bad one fails before a temporary file is created.
    if (baseline) {
        auto b = observation_view::read_observation_file(*baseline);
        if (!b) return std::unexpected(std::move(b.error()));
        in.baseline = std::move(*b);
    }
    if (save_full) {
        auto s = stage_full_observation(*save_full);
        if (!s) return std::unexpected(std::move(s.error()));
        in.staged.emplace(std::move(*s));
    }
    return in;
}

}  // namespace tolva::cli::observation
