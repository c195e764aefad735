#pragma once
// The single-instance plugin: the first process of a user holds a lock file
// and listens on a Unix socket in $XDG_RUNTIME_DIR/<app id>/; a later launch
// hands its {argv, cwd} to the first one and exits with status 0.
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/framework/core/app.hpp"

namespace fw::plugins {

using SecondInstanceCallback =
    std::function<void(App& app, const std::vector<std::string>& argv, const std::string& cwd)>;

struct SingleInstanceOptions {
  std::vector<std::string> argv;  // this process's command line, sent when it is the second
  // Folder for the lock and the socket; default $XDG_RUNTIME_DIR/<identifier>.
  std::optional<std::filesystem::path> runtime_dir;
  // How long a second launch waits for the first one to answer.
  std::chrono::milliseconds answer_wait{5000};
  // What a second launch does once it has handed over; the real program exits 0.
  std::function<void()> on_handed_over;
};

// The folder for per-user runtime files, or the reason there is none.
std::expected<std::filesystem::path, std::string> runtime_dir_for(std::string_view identifier);

// The launch arguments that fit one hand-over message of at most `limit` bytes together with
// `cwd`, in their order, and how many were left out. The program name always goes.
struct FittedArguments {
  std::vector<std::string> argv;
  std::size_t left_out = 0;
};
FittedArguments fit_launch_arguments(const std::vector<std::string>& argv, std::string_view cwd, std::size_t limit);

// Sends {argv, cwd} to a running instance; an error when none answers.
std::expected<void, std::string> send_to_running_instance(const std::filesystem::path& socket_path,
                                                          const std::vector<std::string>& argv,
                                                          std::chrono::milliseconds wait);

class SingleInstancePlugin final : public Plugin {
 public:
  SingleInstancePlugin(SecondInstanceCallback callback, SingleInstanceOptions options);
  ~SingleInstancePlugin() override;
  std::string_view name() const override { return "single-instance"; }
  Result<void> initialize(App& app, const nlohmann::json& settings) override;
  void on_event(App& app, const RunEvent& event) override;

  static constexpr size_t kMaxMessage = 1 << 20;

 private:
  void serve(App* app);
  void stop();

  SecondInstanceCallback callback_;
  SingleInstanceOptions options_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::filesystem::path socket_path_;
  std::thread server_;
  std::atomic<bool> stopping_{false};
};

}  // namespace fw::plugins
