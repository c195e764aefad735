// Every plugin command the access table grants the front end, called from the workspace page
// of the real assembly: each answers, none is "not found"; and the shell plugin keeps its
// commands while its page script reaches no page.
#include <algorithm>
#include <map>

#include "desktop/app/updater/updater.hpp"
#include "desktop/framework/core/dialogs.hpp"
#include "desktop/framework/plugins/shell.hpp"
#include "fixture.hpp"
#include "granted_calls.hpp"

namespace desktop::app::testing {
namespace {

using nlohmann::json;

class GrantedKeys : public AppFixture {
 protected:
  std::optional<fw::IpcResponse> call(const std::string& key, const json& args) {
    return rt_->call("app", key, args, std::string("app://localhost/index.html"));
  }
};

TEST_F(GrantedKeys, EveryGrantedKeyAnswersFromTheWorkspacePage) {
  start();
  // No network: the feed is a closed loopback port.
  auto settings = updater::settings();
  settings.endpoints = "https://127.0.0.1:1/latest.json";
  updater::set_settings(settings);
  auto dialogs = std::make_shared<fw::ScriptedDialogs>([this](std::function<void()> f) { (void)rt_->post(std::move(f)); });
  dialogs->push_save_answer("/tmp/chosen.pdf");
  rt_->set_dialogs(dialogs);

  auto image = call("plugin:image|new", {{"rgba", {9, 9, 9, 9}}, {"width", 1}, {"height", 1}});
  ASSERT_TRUE(image && image->ok) << (image ? image->json : "no answer");
  auto calls = granted_calls(json::parse(image->json).get<uint32_t>(), GrantedCallsOn::Headless);
  auto made = call("plugin:menu|new", {{"kind", "Menu"}, {"options", menu_probe_options()}});
  ASSERT_TRUE(made && made->ok) << (made ? made->json : "no answer");
  std::map<std::string, json> rids{{"$menu", json::parse(made->json)[0]}};
  rids["$submenu"] = json::parse(call("plugin:menu|items", {{"rid", rids["$menu"]}})->json)[0][0];
  auto inner = json::parse(call("plugin:menu|items", {{"rid", rids["$submenu"]}})->json);
  ASSERT_EQ(inner.size(), 3u) << inner;
  rids["$item"] = inner[0][0];
  rids["$check"] = inner[1][0];
  rids["$icon"] = inner[2][0];
  auto tray = call("plugin:tray|new", {{"options", {{"id", "probe-tray"}, {"menu", rids["$menu"]}}}});
  ASSERT_TRUE(tray && tray->ok) << (tray ? tray->json : "no answer");
  rids["$tray"] = json::parse(tray->json)[0];

  const auto& table = app_->context().authority.table().allowed_commands;
  ASSERT_EQ(table.size(), 99u);
  std::vector<std::string> keys;
  for (const auto& [key, grants] : table) keys.push_back(key);
  // The resource goes last, so the image calls still find it.
  std::stable_partition(keys.begin(), keys.end(), [](const std::string& k) { return k != "plugin:resources|close"; });
  for (const auto& key : keys) {
    auto it = calls.find(key);
    ASSERT_NE(it, calls.end()) << key << " has no case";
    auto r = call(key, with_rids(it->second.args, rids));
    ASSERT_TRUE(r) << key << " never answered";
    expect_answer(key, it->second.expect, r->ok, r->json);
  }
  EXPECT_EQ(dialogs->shown().size(), 1u);
  EXPECT_EQ(json::parse(call("plugin:app|version", {})->json), "0.1.136");
  EXPECT_EQ(json::parse(call("plugin:path|join", {{"paths", {"a", "b", "../c"}}})->json), "a/c");
  EXPECT_EQ(json::parse(call("plugin:path|resolve_directory", {{"directory", "appData"}})->json),
            data_dir().string());
}

// The loopback front-end origin has the front end's rights only in a development build; a
// command without a grant is refused before any plugin sees it.
TEST_F(GrantedKeys, RemotePagesAndUngrantedCommands) {
  start();
  auto from = [&](const std::string& label, const std::string& key, const std::string& page) {
    return rt_->call(label, key, json::object(), page);
  };
  auto dev = from("app", "plugin:window|inner_size", "http://localhost:9090/reader?id=3#top");
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->ok, context::development_build()) << dev->json;
  for (auto [key, page] : std::vector<std::pair<std::string, std::string>>{
           {"plugin:window|inner_size", "http://localhost:9091/"},
           {"plugin:dialog|open", "app://localhost/index.html"},
           {"plugin:shell|open", "app://localhost/index.html"},
           {"plugin:shell|execute", "app://localhost/index.html"},
           {"plugin:updater|check", "https://example.org/"}}) {
    auto r = from("app", key, page);
    ASSERT_TRUE(r) << key;
    EXPECT_FALSE(r->ok) << key;
    EXPECT_EQ(json::parse(r->json), "Command " + key + " not allowed by ACL") << key;
  }
}

// The shell plugin is there, its commands reachable through the plugin, but its page script
// is in no webview.
TEST_F(GrantedKeys, TheShellPluginsScriptReachesNoPage) {
  start();
  ASSERT_EQ(call_ok("app", "open_tab", {{"url", "https://example.org/a"}}), 2);
  auto script = fw::plugins::ShellPlugin().initialization_script();
  ASSERT_TRUE(script);
  for (const char* label : {"app", "tabbar", "zoom-panel", "ext2"}) {
    auto w = rt_->webview(label);
    ASSERT_TRUE(w) << label;
    for (const auto& s : w->init_scripts()) {
      EXPECT_EQ(s.source.find("__FW_SHELL_LINKS__"), std::string::npos) << label;
    }
  }
}

}  // namespace
}  // namespace desktop::app::testing
