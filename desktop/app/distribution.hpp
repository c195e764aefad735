#pragma once
// The channel through which this installation was distributed: recorded once
// in distribution.json and never changed afterwards.
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace desktop::app {

inline constexpr std::string_view kDefaultChannel = "official";

struct DistributionRecord {
  std::string distribution_channel;
};

std::expected<void, std::string> validate_channel(std::string_view channel);
std::expected<std::string, std::string> parse_record(std::string_view bytes);
std::expected<std::string, std::string> load_channel(const std::filesystem::path& data_dir, std::string_view requested);

class DistributionState {
 public:
  // `data_dir` holds the folder, or the text of the failure to resolve it.
  explicit DistributionState(std::variant<std::filesystem::path, std::string> data_dir);
  DistributionState(const DistributionState&) = delete;

  std::expected<std::string, std::string> get_distribution_channel(const std::optional<std::string>& backup_channel);
  void retry_persist();

 private:
  std::variant<std::filesystem::path, std::string> app_data_dir_;
  std::mutex mutex_;
  std::optional<std::string> channel_;
};

}  // namespace desktop::app
