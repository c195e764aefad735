#include "desktop/app/updater/updater_plugin.hpp"

#include <filesystem>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "desktop/log/desktop_log.hpp"
#include "desktop/app/updater/updater.hpp"

namespace desktop::app::updater {
namespace {

std::string error_text(Phase phase, const Updater& u, const OperationError& e) {
    return DesktopUpdaterError::from_operation_error(phase, std::string(kTarget), u.current_version, e).to_json_text();
}

// A release a check found, held by the page that checked; its verified artifact lives until the
// install takes it or the page lets the release go.
class FoundRelease final : public fw::plugins::AvailableUpdate {
public:
    FoundRelease(Updater updater, Release release) : updater_(std::move(updater)), release_(std::move(release)) {}
    ~FoundRelease() override {
        std::error_code ec;
        if (artifact_) std::filesystem::remove(*artifact_, ec);
    }

    nlohmann::json metadata() const override {
        return {{"version", release_.version},
                {"currentVersion", release_.current_version},
                {"date", release_.date ? nlohmann::json(*release_.date) : nlohmann::json(nullptr)},
                {"body", release_.notes ? nlohmann::json(*release_.notes) : nlohmann::json(nullptr)}};
    }

    fw::plugins::UpdateResult<void> download() override {
        std::lock_guard lock(mutex_);
        if (artifact_) return {};
        write_backend_log_line(fmt::format("[updater] plugin download requested next_version={}", release_.version));
        auto file = updater_.download(release_, [](std::size_t, std::optional<std::uint64_t>) {}, [] {});
        if (!file) return std::unexpected(error_text(Phase::Download, updater_, file.error()));
        artifact_ = *file;
        return {};
    }

    fw::plugins::UpdateResult<void> install() override {
        std::lock_guard lock(mutex_);
        if (!artifact_) {
            return std::unexpected(nlohmann::json("the update has not been downloaded").dump());
        }
        write_backend_log_line(fmt::format("[updater] plugin install requested next_version={}", release_.version));
        auto installed = updater_.install(*artifact_);
        if (!installed) return std::unexpected(error_text(Phase::Install, updater_, installed.error()));
        std::error_code ec;
        std::filesystem::remove(*artifact_, ec);
        artifact_.reset();
        write_backend_log_line("[updater] plugin install finished");
        return {};
    }

private:
    Updater updater_;
    Release release_;
    std::mutex mutex_;
    std::optional<std::filesystem::path> artifact_;
};

}  // namespace

std::unique_ptr<fw::Plugin> build_updater_plugin(std::function<void(std::function<void()>)> run_blocking) {
    fw::plugins::UpdaterFacility facility;
    facility.run_blocking = std::move(run_blocking);
    facility.check = []() -> fw::plugins::UpdateResult<std::shared_ptr<fw::plugins::AvailableUpdate>> {
        auto updater = configured_updater();
        if (!updater) return std::unexpected(updater.error().to_json_text());
        auto found = updater->check();
        if (!found) return std::unexpected(error_text(Phase::Check, *updater, found.error()));
        if (!*found) return nullptr;
        return std::make_shared<FoundRelease>(std::move(*updater), std::move(**found));
    };
    return std::make_unique<fw::plugins::UpdaterPlugin>(std::move(facility));
}

}  // namespace desktop::app::updater
