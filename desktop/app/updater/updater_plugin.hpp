#pragma once
// The framework's updater plugin over this application's update facility: the feed, the
// signed download and the install of the configured updater, built afresh for each check.
#include <functional>
#include <memory>

#include "desktop/framework/plugins/updater.hpp"

namespace desktop::app::updater {

// `run_blocking` runs the network and disk work (the command layer's blocking pool).
std::unique_ptr<fw::Plugin> build_updater_plugin(std::function<void(std::function<void()>)> run_blocking);

}  // namespace desktop::app::updater
