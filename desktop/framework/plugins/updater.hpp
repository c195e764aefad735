#pragma once
// The updater plugin: pages check the application's update feed and download and install the
// release found, through the application's own update facility. A release found is a resource
// of the page that checked (its number is "rid"); download, install and download_and_install
// name it by that number, and plugin:resources|close lets it go.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/framework/core/app.hpp"

namespace fw::plugins {

// Failures are the text of one JSON value (an error record, or a quoted message), answered to
// the page as they are.
template <class T>
using UpdateResult = std::expected<T, std::string>;

class AvailableUpdate : public Resource {
 public:
  // {version, currentVersion, date, body}: what the page is told of the release.
  virtual nlohmann::json metadata() const = 0;
  // Fetches and verifies the release; blocks. Again after success: nothing to do.
  virtual UpdateResult<void> download() = 0;
  // Installs the downloaded release; blocks.
  virtual UpdateResult<void> install() = 0;
};

struct UpdaterFacility {
  // A newer release, or null; blocks.
  std::function<UpdateResult<std::shared_ptr<AvailableUpdate>>()> check;
  // Runs blocking work away from the main thread.
  std::function<void(std::function<void()>)> run_blocking;
};

class UpdaterPlugin final : public Plugin {
 public:
  explicit UpdaterPlugin(UpdaterFacility facility) : facility_(std::move(facility)) {}
  std::string_view name() const override { return "updater"; }
  // check: {rid, version, currentVersion, date, body}, or null; download, install,
  // download_and_install {rid}: null once done.
  bool extend_api(Invocation& inv) override;

 private:
  UpdaterFacility facility_;
};

}  // namespace fw::plugins
