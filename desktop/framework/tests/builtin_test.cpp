// The framework's own plugins on the headless backend: paths, windows, webviews, images and the
// resources pages hold; what a backend cannot do, and names no plugin has.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "desktop/framework/core/app.hpp"
#include "desktop/framework/headless/headless.hpp"

namespace fw {
namespace {

using headless::HeadlessRuntime;
using nlohmann::json;

class Builtins : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::filesystem::temp_directory_path() / ("fw-builtins-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home_ / "config");
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    ::unsetenv("XDG_CACHE_HOME");

    AppContext ctx;
    ctx.config.identifier = "com.example.test";
    acl::AccessTable table;
    acl::CommandGrant grant;
    grant.webviews.push_back(*acl::LabelPattern::compile("*"));
    for (const char* plugin : {"path", "window", "webview", "image", "resources", "menu", "tray"}) {
      for (const char* command :
           {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory",
            "inner_size", "outer_size", "inner_position", "outer_position", "is_decorated", "is_maximizable",
            "current_monitor", "primary_monitor", "available_monitors", "monitor_from_point", "cursor_position",
            "theme", "title", "get_all_windows", "internal_toggle_maximize", "is_maximized", "get_all_webviews",
            "webview_position", "webview_size", "set_webview_zoom", "internal_toggle_devtools", "new", "from_bytes",
            "from_path", "rgba", "size", "close", "popup", "nope"}) {
        table.allowed_commands[fmt::format("plugin:{}|{}", plugin, command)].push_back(grant);
      }
    }
    ctx.authority = acl::AccessAuthority({}, std::move(table));
    auto rt = std::make_unique<HeadlessRuntime>();
    rt_ = rt.get();
    Builder builder;
    builder.folder_name("example");
    builder.setup([](App& app) -> Result<void> {
      WindowAttributes main{"main", "Main Window", {800, 600}};
      main.position = Position{2000, 50};
      if (auto w = app.create_window(main); !w) return std::unexpected(w.error());
      for (const char* label : {"app", "side"}) {
        WebviewAttributes a;
        a.label = label;
        a.url = WebviewUrl::app("index.html");
        a.bounds = {{0, 44}, {800, 556}};
        a.devtools = std::string_view(label) == "app";
        if (auto v = app.add_child_webview("main", std::move(a)); !v) return std::unexpected(v.error());
      }
      return {};
    });
    auto built = builder.build(std::move(ctx), std::move(rt));
    ASSERT_TRUE(built) << built.error().message;
    app_ = std::move(*built);
    app_->run();
  }
  void TearDown() override {
    app_.reset();
    std::filesystem::remove_all(home_);
  }

  std::pair<bool, json> call(const std::string& key, const json& args = json::object(), const std::string& label = "app") {
    auto r = rt_->call(label, key, args, std::string("app://localhost/index.html"));
    EXPECT_TRUE(r) << key;
    if (!r) return {false, nullptr};
    if (r->bytes) return {r->ok, json(*r->bytes)};
    return {r->ok, json::parse(r->json)};
  }
  json ok(const std::string& key, const json& args = json::object(), const std::string& label = "app") {
    auto [good, value] = call(key, args, label);
    EXPECT_TRUE(good) << key << " " << args.dump() << ": " << value.dump();
    return value;
  }

  std::filesystem::path home_;
  HeadlessRuntime* rt_ = nullptr;
  std::unique_ptr<App> app_;
};

TEST_F(Builtins, Paths) {
  struct Case {
    const char* command;
    json args;
    json answer;
  };
  const Case cases[] = {
      {"basename", {{"path", "/a/b.txt"}}, "b.txt"},
      {"basename", {{"path", "/a/b.txt"}, {"ext", ".txt"}}, "b"},
      {"basename", {{"path", "/a/dir/"}}, "dir"},
      {"dirname", {{"path", "/a/b.txt"}}, "/a"},
      {"dirname", {{"path", "/a/dir/"}}, "/a"},
      {"dirname", {{"path", "b.txt"}}, "."},
      {"dirname", {{"path", "/"}}, "/"},
      {"extname", {{"path", "/a/b.tar.gz"}}, "gz"},
      {"extname", {{"path", "/a/.profile"}}, ""},
      {"is_absolute", {{"path", "/a"}}, true},
      {"is_absolute", {{"path", "a/b"}}, false},
      {"join", {{"paths", {"a", "", "b/", "../c"}}}, "a/c"},
      {"join", {{"paths", {"/a", "b"}}}, "/a/b"},
      {"join", {{"paths", json::array()}}, "."},
      {"normalize", {{"path", "a//b/./../c/"}}, "a/c"},
      {"normalize", {{"path", ""}}, "."},
      {"resolve", {{"paths", {"/x", "y", "/z", "w/.."}}}, "/z"},
      {"resolve_directory", {{"directory", "appData"}}, (home_ / "data" / "example").string()},
      {"resolve_directory", {{"directory", "appLog"}, {"path", "today.log"}}, (home_ / "data" / "example" / "logs" / "today.log").string()},
      {"resolve_directory", {{"directory", "appCache"}}, (home_ / ".cache" / "example").string()},
      {"resolve_directory", {{"directory", "home"}}, home_.string()},
  };
  for (const auto& c : cases) EXPECT_EQ(ok(std::string("plugin:path|") + c.command, c.args), c.answer) << c.command << " " << c.args.dump();

  // The user's folders come from their own settings.
  std::ofstream(home_ / "config" / "user-dirs.dirs") << "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
  EXPECT_EQ(ok("plugin:path|resolve_directory", {{"directory", "download"}}), (home_ / "Fetched").string());
  EXPECT_FALSE(call("plugin:path|resolve_directory", {{"directory", "picture"}}).first);
  EXPECT_FALSE(call("plugin:path|resolve_directory", {{"directory", "appData"}, {"path", "/etc/passwd"}}).first);
  EXPECT_FALSE(call("plugin:path|resolve_directory", {{"directory", "nowhere"}}).first);
  EXPECT_FALSE(call("plugin:path|join", {{"paths", "a"}}).first);
}

TEST_F(Builtins, WindowsAndWebviews) {
  EXPECT_EQ(ok("plugin:window|inner_size"), (json{{"width", 800}, {"height", 600}}));
  EXPECT_EQ(ok("plugin:window|outer_size"), (json{{"width", 802}, {"height", 631}}));
  EXPECT_EQ(ok("plugin:window|outer_position"), (json{{"x", 2000}, {"y", 50}}));
  EXPECT_EQ(ok("plugin:window|inner_position"), (json{{"x", 2001}, {"y", 80}}));
  EXPECT_EQ(ok("plugin:window|title"), "Main Window");
  EXPECT_EQ(ok("plugin:window|theme"), "light");
  EXPECT_EQ(ok("plugin:window|is_decorated"), true);
  EXPECT_EQ(ok("plugin:window|get_all_windows"), (json{"main"}));
  EXPECT_FALSE(call("plugin:window|title", {{"label", "other"}}).first);

  Monitor left{"Left", {0, 0}, {1920, 1080}, {0, 0}, {1920, 1040}, 1.0};
  Monitor right{std::nullopt, {1920, 0}, {2560, 1440}, {1920, 0}, {2560, 1400}, 2.0};
  rt_->set_monitors({left, right});
  json right_json = {{"name", nullptr},
                     {"position", {{"x", 1920}, {"y", 0}}},
                     {"size", {{"width", 2560}, {"height", 1440}}},
                     {"workArea", {{"position", {{"x", 1920}, {"y", 0}}}, {"size", {{"width", 2560}, {"height", 1400}}}}},
                     {"scaleFactor", 2.0}};
  EXPECT_EQ(ok("plugin:window|current_monitor"), right_json);
  EXPECT_EQ(ok("plugin:window|monitor_from_point", {{"x", 1920}, {"y", 10}}), right_json);
  EXPECT_EQ(ok("plugin:window|monitor_from_point", {{"x", -5}, {"y", 10}}), nullptr);
  EXPECT_EQ(ok("plugin:window|primary_monitor")["name"], "Left");
  EXPECT_EQ(ok("plugin:window|available_monitors").size(), 2u);
  rt_->set_cursor({12, 34});
  EXPECT_EQ(ok("plugin:window|cursor_position"), (json{{"x", 12}, {"y", 34}}));

  EXPECT_EQ(ok("plugin:window|internal_toggle_maximize"), nullptr);
  EXPECT_EQ(ok("plugin:window|is_maximized"), true);
  EXPECT_EQ(ok("plugin:window|internal_toggle_maximize"), nullptr);
  EXPECT_EQ(ok("plugin:window|is_maximized"), false);

  EXPECT_EQ(ok("plugin:webview|get_all_webviews"),
            (json{{{"label", "app"}, {"windowLabel", "main"}}, {{"label", "side"}, {"windowLabel", "main"}}}));
  rt_->window("main")->set_physical({1600, 1200}, 2.0);
  EXPECT_EQ(ok("plugin:webview|webview_position"), (json{{"x", 0}, {"y", 88}}));
  EXPECT_EQ(ok("plugin:webview|webview_size", {{"label", "side"}}), (json{{"width", 1600}, {"height", 1112}}));
  EXPECT_EQ(ok("plugin:webview|set_webview_zoom", {{"label", "side"}, {"value", 1.5}}), nullptr);
  EXPECT_EQ(rt_->webview("side")->zoom(), 1.5);
  for (double bad : {0.0, -1.0}) EXPECT_FALSE(call("plugin:webview|set_webview_zoom", {{"value", bad}}).first);
  EXPECT_EQ(ok("plugin:webview|internal_toggle_devtools"), nullptr);
  EXPECT_TRUE(*rt_->webview("app")->is_devtools_open());
  EXPECT_EQ(ok("plugin:webview|internal_toggle_devtools"), nullptr);
  EXPECT_FALSE(*rt_->webview("app")->is_devtools_open());
  EXPECT_FALSE(call("plugin:webview|internal_toggle_devtools", json::object(), "side").first);
}

TEST_F(Builtins, ImagesAreResourcesOfThePageThatMadeThem) {
  auto rid = ok("plugin:image|new", {{"rgba", {1, 2, 3, 4, 5, 6, 7, 8}}, {"width", 2}, {"height", 1}});
  ASSERT_TRUE(rid.is_number_unsigned());
  EXPECT_EQ(ok("plugin:image|size", {{"rid", rid}}), (json{{"width", 2}, {"height", 1}}));
  EXPECT_EQ(ok("plugin:image|rgba", {{"rid", rid}}), (json{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_FALSE(call("plugin:image|new", {{"rgba", {1, 2, 3}}, {"width", 1}, {"height", 1}}).first);
  EXPECT_FALSE(call("plugin:image|new", {{"rgba", {1, 2, 3, 4}}, {"width", 65536}, {"height", 65536}}).first);

  // Another webview can neither read nor close it.
  EXPECT_FALSE(call("plugin:image|size", {{"rid", rid}}, "side").first);
  EXPECT_FALSE(call("plugin:resources|close", {{"rid", rid}}, "side").first);
  EXPECT_TRUE(call("plugin:image|size", {{"rid", rid}}).first);
  // Closed, it is gone; and a new page starts with nothing of the old one's.
  EXPECT_EQ(ok("plugin:resources|close", {{"rid", rid}}), nullptr);
  EXPECT_FALSE(call("plugin:image|size", {{"rid", rid}}).first);
  auto second = ok("plugin:image|new", {{"rgba", {0, 0, 0, 0}}, {"width", 1}, {"height", 1}});
  rt_->page_load("app", "app://localhost/next.html", PageLoadEvent::Started);
  EXPECT_FALSE(call("plugin:image|size", {{"rid", second}}).first);

  // Files are read only when they are regular, absolute and of a sensible size; decoding is the
  // backend's, and this one has none.
  auto file = home_ / "tiny.png";
  std::ofstream(file) << "\x89PNG";
  auto decoded = call("plugin:image|from_path", {{"path", file.string()}});
  EXPECT_FALSE(decoded.first);
  EXPECT_EQ(decoded.second, "decode_image is not supported on this platform");
  for (const char* path : {"tiny.png", "/dev/zero", "/nonexistent.png"}) {
    auto r = call("plugin:image|from_path", {{"path", path}});
    EXPECT_FALSE(r.first) << path;
    EXPECT_NE(r.second.get<std::string>().find(path == std::string("tiny.png") ? "absolute" : "cannot"), std::string::npos)
        << path << ": " << r.second;
  }
}

TEST_F(Builtins, WhatNoPluginHasIsNotFoundAndWhatThisPlatformLacksSaysSo) {
  auto menu = call("plugin:menu|popup");
  EXPECT_FALSE(menu.first);
  EXPECT_EQ(menu.second, "command plugin:menu|popup is not supported on this platform");
  auto tray = call("plugin:tray|new");
  EXPECT_EQ(tray.second, "command plugin:tray|new is not supported on this platform");
  auto nope = call("plugin:window|nope");
  EXPECT_EQ(nope.second, "command plugin:window|nope not found");
}

}  // namespace
}  // namespace fw
