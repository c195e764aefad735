#pragma once
// The deep-link plugin: URLs of the application's own schemes, from the
// command line that started it and from later launches that the
// single-instance plugin hands over.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/framework/core/app.hpp"

namespace fw::plugins {

inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";

// Managed state through which the application and other plugins reach the
// plugin's list of URLs.
class DeepLinks {
 public:
  std::vector<std::string> schemes() const;
  std::vector<std::string> current() const;
  // Picks the URLs of our schemes out of a command line; when there are any,
  // they become the current ones and "deep-link://new-url" is emitted.
  void handle_cli_arguments(App& app, const std::vector<std::string>& argv);
  // The scheme URLs among `argv`.
  std::vector<std::string> scheme_urls(const std::vector<std::string>& argv) const;

 private:
  friend class DeepLinkPlugin;
  mutable std::mutex mutex_;
  std::vector<std::string> schemes_;
  std::vector<std::string> current_;
};

class DeepLinkPlugin final : public Plugin {
 public:
  // `launch_argv`: the command line the process was started with.
  explicit DeepLinkPlugin(std::vector<std::string> launch_argv);
  std::string_view name() const override { return "deep-link"; }
  Result<void> initialize(App& app, const nlohmann::json& settings) override;
  bool extend_api(Invocation& inv) override;

 private:
  std::vector<std::string> launch_argv_;
  std::shared_ptr<DeepLinks> links_ = std::make_shared<DeepLinks>();
};

}  // namespace fw::plugins
