#pragma once
// The real application on the headless backend: the same assembly and
// start-up as the program, with a private data and runtime folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/app/context/app_context.hpp"
#include "desktop/app/startup.hpp"
#include "desktop/framework/headless/headless.hpp"

namespace desktop::app::testing {

inline std::filesystem::path fresh_dir(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() /
             ("quillary-test-" + name + "-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class AppFixture : public ::testing::Test {
 protected:
  void start(std::vector<std::string> argv = {"quillary"}) {
    root_ = fresh_dir("app");
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    // Start-up registers the browser host under the home folder.
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    std::filesystem::create_directories(root_ / "run");
    ::chmod((root_ / "run").c_str(), 0700);
    auto builder = assemble(argv, layer_);
    auto context = context::build_on_context_thread({});
    ASSERT_TRUE(context) << context.error();
    auto rt = std::make_unique<fw::headless::HeadlessRuntime>();
    rt_ = rt.get();
    auto app = builder.build(std::move(*context), std::move(rt));
    ASSERT_TRUE(app) << app.error().message;
    app_ = std::move(*app);
    // Listeners go in before the ready step so the first "tabs-changed" is seen.
    app_->listen("tabs-changed", [this](const fw::Event& e) { tabs_changed_.push_back(e.payload); });
    app_->run(handle_run_event);
    rt_->pump();
  }
  void TearDown() override {
    app_.reset();
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }
  std::filesystem::path data_dir() const { return root_ / "data" / "quillary"; }
  nlohmann::json call_ok(const std::string& label, const std::string& command, const nlohmann::json& args = {}) {
    auto r = rt_->call(label, command, args.is_null() ? nlohmann::json::object() : args,
                       std::string("app://localhost/index.html"));
    EXPECT_TRUE(r.has_value()) << command;
    if (!r) return nullptr;
    EXPECT_TRUE(r->ok) << command << ": " << r->json;
    return nlohmann::json::parse(r->json);
  }
  std::string call_err(const std::string& label, const std::string& command, const nlohmann::json& args = {}) {
    auto r = rt_->call(label, command, args.is_null() ? nlohmann::json::object() : args,
                       std::string("app://localhost/index.html"));
    EXPECT_TRUE(r.has_value()) << command;
    if (!r) return {};
    EXPECT_FALSE(r->ok) << command;
    auto v = nlohmann::json::parse(r->json);
    return v.is_string() ? v.get<std::string>() : v.dump();
  }

  std::filesystem::path root_;
  CommandLayer layer_;
  fw::headless::HeadlessRuntime* rt_ = nullptr;
  std::unique_ptr<fw::App> app_;
  std::vector<nlohmann::json> tabs_changed_;
};

}  // namespace desktop::app::testing
