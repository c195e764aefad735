#include "desktop/framework/core/plugin.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop/framework/core/invoke.hpp"

namespace fw {

Result<void> Plugin::initialize(App&, const nlohmann::json&) { return {}; }

PluginBuilder& PluginBuilder::invoke_handler(std::function<bool(Invocation&)> handler) {
  handler_ = std::move(handler);
  return *this;
}
PluginBuilder& PluginBuilder::setup(std::function<Result<void>(App&, const nlohmann::json&)> hook) {
  setup_ = std::move(hook);
  return *this;
}
PluginBuilder& PluginBuilder::js_init_script(std::string script) {
  script_ = std::move(script);
  return *this;
}

namespace {
class ClosurePlugin final : public Plugin {
 public:
  std::string name_;
  std::function<bool(Invocation&)> handler_;
  std::function<Result<void>(App&, const nlohmann::json&)> setup_;
  std::optional<std::string> script_;
  std::string_view name() const override { return name_; }
  Result<void> initialize(App& app, const nlohmann::json& settings) override {
    return setup_ ? setup_(app, settings) : Result<void>{};
  }
  std::optional<std::string> initialization_script() const override { return script_; }
  bool extend_api(Invocation& inv) override { return handler_ && handler_(inv); }
};
}  // namespace

Result<std::unique_ptr<Plugin>> PluginBuilder::build() {
  bool ok = !name_.empty() && name_.front() != '-' && name_.back() != '-';
  for (char c : name_) ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
  if (!ok) {
    return fail(fmt::format("invalid plugin name `{}`: use lower-case letters, digits and inner hyphens", name_));
  }
  auto p = std::make_unique<ClosurePlugin>();
  p->name_ = std::move(name_);
  p->handler_ = std::move(handler_);
  p->setup_ = std::move(setup_);
  p->script_ = std::move(script_);
  return std::unique_ptr<Plugin>(std::move(p));
}

}  // namespace fw
