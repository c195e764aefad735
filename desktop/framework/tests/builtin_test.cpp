// The framework's own plugins on the headless backend: paths, windows, webviews, images and the
// resources pages hold; what a backend cannot do, and names no plugin has.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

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
    for (const char* plugin : {"path", "window", "webview", "image", "resources", "menu", "tray", "event"}) {
      for (const char* command :
           {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory",
            "inner_size", "outer_size", "inner_position", "outer_position", "is_decorated", "is_maximizable",
            "current_monitor", "primary_monitor", "available_monitors", "monitor_from_point", "cursor_position",
            "theme", "title", "get_all_windows", "internal_toggle_maximize", "is_maximized", "get_all_webviews",
            "webview_position", "webview_size", "set_webview_zoom", "internal_toggle_devtools", "new", "from_bytes",
            "from_path", "rgba", "size", "close", "popup", "nope", "append", "prepend", "insert", "remove",
            "remove_at", "items", "get", "create_default", "set_as_app_menu", "set_as_window_menu",
            "set_as_help_menu_for_nsapp", "text", "set_text", "is_enabled", "set_enabled", "is_checked",
            "set_checked", "set_accelerator", "set_icon", "get_by_id", "remove_by_id", "set_icon_as_template",
            "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
            "set_visible", "emit", "emit_to", "listen"}) {
        table.allowed_commands[fmt::format("plugin:{}|{}", plugin, command)].push_back(grant);
      }
    }
    ctx.authority = acl::AccessAuthority({}, std::move(table));
    auto rt = std::make_unique<HeadlessRuntime>();
    rt_ = rt.get();
    Builder builder;
    builder.folder_name("example");
    builder.on_menu_event([this](App&, const MenuEvent& e) { app_menu_picks_.push_back(e.id); });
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
  std::vector<std::string> app_menu_picks_;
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

// Every refusal of a path reads the same; a pipe is never opened (a writer waiting for a reader
// stays waiting) and the page's call does not wait on it.
TEST_F(Builtins, ImageFilesAreReachedByPathBeforeAnythingIsOpened) {
  auto fifo = home_ / "pipe.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> writer_open{false};
  std::thread writer([&] {
    int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    writer_open = true;
    if (fd >= 0) ::close(fd);
  });
  auto folder = home_ / "folder.png";
  std::filesystem::create_directories(folder);
  for (const auto& path : {fifo.string(), std::string("/dev/null"), std::string("/dev/zero"), folder.string(),
                           (home_ / "missing.png").string(), (home_ / "missing" / "deeper.png").string()}) {
    auto r = call("plugin:image|from_path", {{"path", path}});
    EXPECT_FALSE(r.first) << path;
    EXPECT_EQ(r.second, "cannot read the image file " + path);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(writer_open.load());
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // lets the writer go
  writer.join();
  if (reader >= 0) ::close(reader);
}

// A page's menus: built from options and from items it made, shown as a pop-up and as its
// window's menu bar, and changed item by item. Picks reach the document that made the menu as
// "menu-event", never the application's own menu handlers; other pages cannot touch them.
TEST_F(Builtins, MenusBelongToThePageThatMadeThem) {
  auto made = ok("plugin:menu|new",
                 {{"kind", "Menu"},
                  {"options",
                   {{"items",
                     {{{"text", "File"},
                       {"items",
                        {{{"id", "open"}, {"text", "Open"}, {"accelerator", "CmdOrCtrl+O"}},
                         {{"id", "wrap"}, {"text", "Wrap"}, {"checked", true}},
                         {{"item", "Separator"}},
                         {{"item", "Copy"}}}}}}}}}});
  ASSERT_TRUE(made.is_array() && made.size() == 2) << made;
  auto menu = made[0];
  auto top = ok("plugin:menu|items", {{"rid", menu}, {"kind", "Menu"}});
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0][2], "Submenu");
  auto file = top[0][0];
  auto items = ok("plugin:menu|items", {{"rid", file}, {"kind", "Submenu"}});
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0][1], "open");
  EXPECT_EQ(items[1][2], "Check");
  EXPECT_EQ(items[3][2], "Predefined");
  EXPECT_EQ(ok("plugin:menu|get", {{"rid", file}, {"id", "wrap"}}), items[1]);
  EXPECT_EQ(ok("plugin:menu|get", {{"rid", file}, {"id", "none"}}), nullptr);
  EXPECT_EQ(ok("plugin:menu|text", {{"rid", items[3][0]}}), "Copy");

  // Items the page made on their own, put in place and taken out again.
  auto save = ok("plugin:menu|new", {{"kind", "MenuItem"}, {"options", {{"id", "save"}, {"text", "Save"}}}});
  auto quit = ok("plugin:menu|new", {{"kind", "MenuItem"}, {"options", {{"id", "quit"}, {"text", "Quit"}}}});
  auto first = ok("plugin:menu|new", {{"kind", "MenuItem"}, {"options", {{"text", "First"}}}});
  EXPECT_EQ(ok("plugin:menu|insert", {{"rid", file}, {"items", {{save[0], "MenuItem"}}}, {"position", 1}}), nullptr);
  EXPECT_EQ(ok("plugin:menu|append", {{"rid", file}, {"items", {quit[0], "MenuItem"}}}), nullptr);
  EXPECT_EQ(ok("plugin:menu|prepend", {{"rid", file}, {"items", {{first[0], "MenuItem"}}}}), nullptr);
  items = ok("plugin:menu|items", {{"rid", file}});
  ASSERT_EQ(items.size(), 7u);
  EXPECT_EQ(items[0][0], first[0]);
  EXPECT_EQ(items[2][1], "save");
  EXPECT_EQ(items[6][1], "quit");
  EXPECT_EQ(ok("plugin:menu|remove_at", {{"rid", file}, {"position", 0}}), (json{first[0], first[1], "MenuItem"}));
  EXPECT_EQ(ok("plugin:menu|remove_at", {{"rid", file}, {"position", 40}}), nullptr);
  EXPECT_EQ(ok("plugin:menu|remove", {{"rid", file}, {"item", {quit[0], "MenuItem"}}}), nullptr);
  EXPECT_FALSE(call("plugin:menu|remove", {{"rid", file}, {"item", {quit[0], "MenuItem"}}}).first);
  EXPECT_EQ(ok("plugin:menu|items", {{"rid", file}}).size(), 5u);

  // One item's state.
  auto wrap = items[3][0];
  EXPECT_EQ(ok("plugin:menu|is_checked", {{"rid", wrap}}), true);
  EXPECT_EQ(ok("plugin:menu|set_checked", {{"rid", wrap}, {"checked", false}}), nullptr);
  EXPECT_EQ(ok("plugin:menu|is_checked", {{"rid", wrap}}), false);
  EXPECT_FALSE(call("plugin:menu|is_checked", {{"rid", save[0]}}).first);
  EXPECT_EQ(ok("plugin:menu|set_text", {{"rid", save[0]}, {"text", "Save As"}}), nullptr);
  EXPECT_EQ(ok("plugin:menu|text", {{"rid", save[0]}}), "Save As");
  EXPECT_EQ(ok("plugin:menu|set_enabled", {{"rid", save[0]}, {"enabled", false}}), nullptr);
  EXPECT_EQ(ok("plugin:menu|is_enabled", {{"rid", save[0]}}), false);
  EXPECT_EQ(ok("plugin:menu|set_accelerator", {{"rid", save[0]}, {"accelerator", "Ctrl+S"}}), nullptr);
  auto pixel = ok("plugin:image|new", {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}});
  auto icon = ok("plugin:menu|new", {{"kind", "Icon"}, {"options", {{"text", "Pic"}, {"icon", pixel}}}});
  EXPECT_EQ(ok("plugin:menu|set_icon", {{"rid", icon[0]}, {"icon", nullptr}}), nullptr);
  EXPECT_EQ(ok("plugin:menu|set_icon", {{"rid", icon[0]}, {"icon", pixel}}), nullptr);

  // The window's menu bar; what it replaced comes back only when it was this page's own.
  EXPECT_EQ(ok("plugin:menu|set_as_window_menu", {{"rid", menu}}), nullptr);
  auto window = rt_->window("main");
  ASSERT_TRUE(window->menu_bar());
  ASSERT_EQ(window->menu_bar()->menus.size(), 1u);
  EXPECT_EQ(window->menu_bar()->menus[0].title, "File");
  const auto& bar_items = window->menu_bar()->menus[0].entries;
  ASSERT_EQ(bar_items.size(), 5u);
  EXPECT_EQ(bar_items[1].label, "Save As");
  EXPECT_FALSE(bar_items[1].enabled);
  EXPECT_EQ(bar_items[1].accelerator, "Ctrl+S");
  EXPECT_TRUE(bar_items[2].checkable);
  EXPECT_EQ(ok("plugin:menu|set_as_window_menu", {{"rid", menu}, {"window", "main"}}), (json{menu, made[1], "Menu"}));
  EXPECT_FALSE(call("plugin:menu|set_as_window_menu", {{"rid", menu}, {"window", "other"}}).first);

  // A pick: the item's own id reaches the page that made it, and the check mark follows.
  EXPECT_EQ(ok("plugin:menu|popup", {{"rid", file}, {"at", {{"Physical", {{"x", 5}, {"y", 6}}}}}}), nullptr);
  ASSERT_EQ(window->popups().size(), 1u);
  const auto& popped = window->popups().back();
  EXPECT_EQ(popped.at, (Position{5, 6}));
  ASSERT_EQ(popped.entries.size(), 5u);
  EXPECT_EQ(popped.entries[0].label, "Open");
  EXPECT_NE(popped.entries[0].id, "open");  // the backend never sees the page's ids
  auto page = rt_->webview("app");
  auto side = rt_->webview("side");
  auto page_events = page->events().size();
  rt_->menu_pick(popped.entries[0].id);
  rt_->menu_pick(popped.entries[2].id);
  rt_->pump();
  ASSERT_EQ(page->events().size(), page_events + 2);
  EXPECT_EQ(page->events()[page_events], (std::pair<std::string, json>{"menu-event", "open"}));
  EXPECT_EQ(page->events()[page_events + 1], (std::pair<std::string, json>{"menu-event", "wrap"}));
  EXPECT_EQ(ok("plugin:menu|is_checked", {{"rid", wrap}}), true);
  EXPECT_TRUE(side->events().empty());
  EXPECT_TRUE(app_menu_picks_.empty());
  // A page naming an application menu item's id makes nothing of the application's run.
  rt_->menu_pick("open");
  EXPECT_EQ(app_menu_picks_, (std::vector<std::string>{"open"}));
  EXPECT_EQ(page->events().size(), page_events + 2);

  // Another page can neither read, change, show nor fill this page's menus.
  for (const auto& [key, args] : std::vector<std::pair<std::string, json>>{
           {"plugin:menu|items", {{"rid", file}}},
           {"plugin:menu|set_text", {{"rid", save[0]}, {"text", "x"}}},
           {"plugin:menu|popup", {{"rid", file}}},
           {"plugin:menu|set_as_window_menu", {{"rid", menu}}},
           {"plugin:menu|remove_at", {{"rid", file}, {"position", 0}}}}) {
    EXPECT_FALSE(call(key, args, "side").first) << key;
  }
  auto theirs = ok("plugin:menu|new", {{"kind", "Submenu"}, {"options", {{"text", "Theirs"}}}}, "side");
  EXPECT_FALSE(call("plugin:menu|append", {{"rid", file}, {"items", {{theirs[0], "Submenu"}}}}).first);
  EXPECT_EQ(ok("plugin:menu|items", {{"rid", file}}).size(), 5u);

  // A new document: the page's menus go, the window gets the application's menu back, and a
  // late pick of an old item reaches no one.
  rt_->page_load("app", "app://localhost/next.html", PageLoadEvent::Started);
  EXPECT_TRUE(window->menu_bar() && window->menu_bar()->menus.empty());
  EXPECT_FALSE(call("plugin:menu|items", {{"rid", file}}).first);
  page_events = page->events().size();
  rt_->menu_pick(popped.entries[0].id);
  rt_->pump();
  EXPECT_EQ(page->events().size(), page_events);
  EXPECT_EQ(app_menu_picks_.size(), 1u);
}

// What one page may build is bounded: items, text, nesting; and no menu holds itself.
TEST_F(Builtins, MenusAPageBuildsAreBounded) {
  auto outer = ok("plugin:menu|new", {{"kind", "Submenu"}, {"options", {{"text", "Outer"}}}});
  auto inner = ok("plugin:menu|new", {{"kind", "Submenu"}, {"options", {{"text", "Inner"}}}});
  EXPECT_EQ(ok("plugin:menu|append", {{"rid", outer[0]}, {"items", {{inner[0], "Submenu"}}}}), nullptr);
  EXPECT_FALSE(call("plugin:menu|append", {{"rid", inner[0]}, {"items", {{outer[0], "Submenu"}}}}).first);
  EXPECT_FALSE(call("plugin:menu|append", {{"rid", outer[0]}, {"items", {{outer[0], "Submenu"}}}}).first);
  // An item sits in one menu at a time.
  EXPECT_FALSE(call("plugin:menu|append", {{"rid", outer[0]}, {"items", {{inner[0], "Submenu"}}}}).first);
  EXPECT_FALSE(call("plugin:menu|new", {{"kind", "MenuItem"}, {"options", {{"text", std::string(2000, 'x')}}}}).first);
  EXPECT_FALSE(call("plugin:menu|new", {{"kind", "Window"}}).first);
  EXPECT_FALSE(call("plugin:menu|new", {{"kind", "Predefined"}, {"options", {{"item", "Quit"}}}}).first);

  json deep = {{"text", "leaf"}};
  for (int i = 0; i < 9; ++i) deep = {{"text", "level"}, {"items", {deep}}};
  EXPECT_FALSE(call("plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", {deep}}}}}).first);

  // A refused call leaves nothing behind; past the limit nothing more is made.
  json many = json::array();
  for (int i = 0; i < 2000; ++i) many.push_back({{"text", "item"}});
  auto refused = call("plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", many}}}});
  EXPECT_FALSE(refused.first);
  EXPECT_NE(refused.second.get<std::string>().find("at most 1000"), std::string::npos) << refused.second;
  EXPECT_EQ(ok("plugin:menu|items", {{"rid", outer[0]}}).size(), 1u);
  many.erase(many.begin() + 990, many.end());
  ASSERT_TRUE(call("plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", many}}}}).first);
  EXPECT_FALSE(call("plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", many}}}}).first);
  // Another page has its own allowance.
  EXPECT_TRUE(call("plugin:menu|new", {{"kind", "MenuItem"}}, "side").first);
}

// A page's tray icons: made from options, changed one setting at a time, found and removed by
// id. Clicks reach the document that made the icon as "tray-icon-event", its menu's picks as
// "menu-event"; other pages can neither see nor touch it, and it goes with its document.
TEST_F(Builtins, TrayIconsBelongToThePageThatMadeThem) {
  auto pixel = ok("plugin:image|new", {{"rgba", {1, 2, 3, 4, 5, 6, 7, 8}}, {"width", 2}, {"height", 1}});
  auto menu = ok("plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", {{{"id", "show"}, {"text", "Show"}}}}}}});
  auto made = ok("plugin:tray|new", {{"options",
                                      {{"id", "main-tray"},
                                       {"icon", pixel},
                                       {"menu", menu[0]},
                                       {"tooltip", "Quillary"},
                                       {"title", "Library"},
                                       {"visible", false},
                                       {"showMenuOnLeftClick", false},
                                       {"tempDirPath", "/tmp/anywhere"},
                                       {"iconAsTemplate", true}}}});
  ASSERT_TRUE(made.is_array() && made.size() == 2) << made;
  EXPECT_EQ(made[1], "main-tray");
  auto rid = made[0];
  ASSERT_EQ(rt_->trays().size(), 1u);
  const auto serial = rt_->trays().begin()->first;
  auto shown = [&] { return rt_->trays().at(serial); };
  EXPECT_EQ(shown().owner, "app");
  EXPECT_EQ(shown().state.tooltip, "Quillary");
  EXPECT_EQ(shown().state.title, "Library");
  EXPECT_FALSE(shown().state.visible);
  EXPECT_FALSE(shown().state.show_menu_on_left_click);
  ASSERT_TRUE(shown().state.icon);
  EXPECT_EQ(shown().state.icon->width, 2u);
  ASSERT_TRUE(shown().state.menu);
  ASSERT_EQ(shown().state.menu->size(), 1u);
  EXPECT_EQ((*shown().state.menu)[0].label, "Show");

  EXPECT_EQ(ok("plugin:tray|get_by_id", {{"id", "main-tray"}}), rid);
  EXPECT_EQ(ok("plugin:tray|get_by_id", {{"id", "other"}}), nullptr);
  // Without options: an id of its own, no picture, visible.
  auto plain = ok("plugin:tray|new");
  ASSERT_TRUE(plain.is_array() && plain.size() == 2) << plain;
  EXPECT_EQ(ok("plugin:tray|get_by_id", {{"id", plain[1]}}), plain[0]);
  EXPECT_FALSE(call("plugin:tray|new", {{"options", {{"id", "main-tray"}}}}).first);

  // One setting at a time; the folder and the template flag are only kept.
  EXPECT_EQ(ok("plugin:tray|set_tooltip", {{"rid", rid}, {"tooltip", "Two papers"}}), nullptr);
  EXPECT_EQ(ok("plugin:tray|set_title", {{"rid", rid}, {"title", nullptr}}), nullptr);
  EXPECT_EQ(ok("plugin:tray|set_visible", {{"rid", rid}, {"visible", true}}), nullptr);
  EXPECT_EQ(ok("plugin:tray|set_show_menu_on_left_click", {{"rid", rid}, {"onLeft", true}}), nullptr);
  EXPECT_EQ(ok("plugin:tray|set_icon", {{"rid", rid}, {"icon", nullptr}}), nullptr);
  EXPECT_EQ(ok("plugin:tray|set_temp_dir_path", {{"rid", rid}, {"path", "/etc"}}), nullptr);
  EXPECT_EQ(ok("plugin:tray|set_icon_as_template", {{"rid", rid}, {"asTemplate", false}}), nullptr);
  EXPECT_EQ(shown().state.tooltip, "Two papers");
  EXPECT_EQ(shown().state.title, "");
  EXPECT_TRUE(shown().state.visible);
  EXPECT_TRUE(shown().state.show_menu_on_left_click);
  EXPECT_FALSE(shown().state.icon);
  EXPECT_EQ(ok("plugin:tray|set_icon", {{"rid", rid}, {"icon", pixel}}), nullptr);
  EXPECT_TRUE(shown().state.icon);
  // A picture's bytes are decoded by the backend, and this one has no decoder.
  auto bytes = call("plugin:tray|set_icon", {{"rid", rid}, {"icon", {137, 80, 78, 71}}});
  EXPECT_FALSE(bytes.first);
  EXPECT_EQ(bytes.second, "decode_image is not supported on this platform");
  // The menu follows the page's changes to it, and can be taken off.
  EXPECT_EQ(ok("plugin:menu|append", {{"rid", menu[0]}, {"items", {{{"id", "quit"}, {"text", "Quit"}}}}}), nullptr);
  EXPECT_EQ(shown().state.menu->size(), 2u);
  EXPECT_EQ(ok("plugin:tray|set_menu", {{"rid", rid}, {"menu", nullptr}}), nullptr);
  EXPECT_FALSE(shown().state.menu);
  EXPECT_EQ(ok("plugin:tray|set_menu", {{"rid", rid}, {"menu", {menu[0], "Menu"}}}), nullptr);
  ASSERT_TRUE(shown().state.menu);

  // A click reaches the page that made the icon, never the application's handlers; the menu
  // opens, and its pick arrives as the menu's own event.
  auto page = rt_->webview("app");
  auto side = rt_->webview("side");
  auto before = page->events().size();
  rt_->tray_click(serial, {TrayClickKind::Click, TrayButton::Right, true, {10, 20}});
  rt_->pump();
  ASSERT_EQ(page->events().size(), before + 1);
  EXPECT_EQ(page->events().back().first, "tray-icon-event");
  EXPECT_EQ(page->events().back().second, (json{{"id", "main-tray"},
                                                 {"rid", rid},
                                                 {"type", "Click"},
                                                 {"button", "Right"},
                                                 {"buttonState", "Down"},
                                                 {"position", {{"x", 10}, {"y", 20}}}}));
  EXPECT_TRUE(shown().menu_open);
  rt_->menu_pick((*shown().state.menu)[1].id);
  rt_->pump();
  EXPECT_EQ(page->events().back(), (std::pair<std::string, json>{"menu-event", "quit"}));
  EXPECT_TRUE(side->events().empty());
  EXPECT_TRUE(app_menu_picks_.empty());

  // Another page can neither find, change, remove nor close it, nor give it its own menu.
  EXPECT_EQ(ok("plugin:tray|get_by_id", {{"id", "main-tray"}}, "side"), nullptr);
  EXPECT_EQ(ok("plugin:tray|remove_by_id", {{"id", "main-tray"}}, "side"), nullptr);
  EXPECT_FALSE(call("plugin:tray|set_tooltip", {{"rid", rid}, {"tooltip", "mine"}}, "side").first);
  EXPECT_FALSE(call("plugin:tray|set_visible", {{"rid", rid}, {"visible", false}}, "side").first);
  EXPECT_FALSE(call("plugin:resources|close", {{"rid", rid}}, "side").first);
  auto theirs = ok("plugin:menu|new", {{"kind", "Menu"}}, "side");
  auto their_image = ok("plugin:image|new", {{"rgba", {0, 0, 0, 0}}, {"width", 1}, {"height", 1}}, "side");
  EXPECT_FALSE(call("plugin:tray|set_menu", {{"rid", rid}, {"menu", theirs[0]}}).first);
  EXPECT_FALSE(call("plugin:tray|set_icon", {{"rid", rid}, {"icon", their_image}}).first);
  EXPECT_FALSE(call("plugin:tray|new", {{"options", {{"menu", theirs[0]}}}}).first);
  // Only menus, not their items, make a tray icon's menu.
  auto item = ok("plugin:menu|new", {{"kind", "MenuItem"}, {"options", {{"text", "Lone"}}}});
  EXPECT_FALSE(call("plugin:tray|set_menu", {{"rid", rid}, {"menu", item[0]}}).first);
  EXPECT_EQ(shown().state.tooltip, "Two papers");
  auto side_tray = ok("plugin:tray|new", {{"options", {{"id", "main-tray"}}}}, "side");
  EXPECT_EQ(rt_->trays().size(), 3u);

  // Removed by id, it leaves the tray.
  EXPECT_EQ(ok("plugin:tray|remove_by_id", {{"id", plain[1]}}), nullptr);
  EXPECT_EQ(ok("plugin:tray|get_by_id", {{"id", plain[1]}}), nullptr);
  EXPECT_EQ(rt_->trays().size(), 2u);

  // A new document: its icons go, with their open menu; a late click reaches no one; the other
  // page's icon stays.
  rt_->page_load("app", "app://localhost/next.html", PageLoadEvent::Started);
  EXPECT_FALSE(rt_->trays().contains(serial));
  EXPECT_EQ(rt_->trays().size(), 1u);
  before = page->events().size();
  rt_->tray_click(serial, {TrayClickKind::Click, TrayButton::Left, true, {1, 1}});
  rt_->pump();
  EXPECT_EQ(page->events().size(), before);
  EXPECT_FALSE(call("plugin:tray|set_tooltip", {{"rid", rid}, {"tooltip", "late"}}).first);
  EXPECT_EQ(ok("plugin:tray|get_by_id", {{"id", "main-tray"}}, "side"), side_tray[0]);
}

// What one page may put in the tray is bounded: texts, the picture's size, how many icons.
TEST_F(Builtins, TrayIconsAPageMakesAreBounded) {
  const std::string long_text(1025, 'x');
  for (const char* key : {"id", "tooltip", "title"}) {
    auto r = call("plugin:tray|new", {{"options", {{key, long_text}}}});
    EXPECT_FALSE(r.first) << key;
    EXPECT_NE(r.second.get<std::string>().find("longer than 1024 bytes"), std::string::npos) << r.second;
  }
  EXPECT_FALSE(call("plugin:tray|new", {{"options", {{"tempDirPath", std::string(5000, 'p')}}}}).first);
  EXPECT_FALSE(call("plugin:tray|new", {{"options", {{"visible", "yes"}}}}).first);
  EXPECT_FALSE(call("plugin:tray|new", {{"options", {{"icon", "/etc/passwd"}}}}).first);
  EXPECT_FALSE(call("plugin:tray|new", {{"options", "tray"}}).first);
  auto wide = ok("plugin:image|new", {{"rgba", std::vector<int>(1025 * 4, 0)}, {"width", 1025}, {"height", 1}});
  auto big = call("plugin:tray|new", {{"options", {{"icon", wide}}}});
  EXPECT_FALSE(big.first);
  EXPECT_EQ(big.second, "the tray icon's image is larger than 1024x1024 pixels");
  EXPECT_TRUE(rt_->trays().empty());

  std::vector<json> made;
  for (int i = 0; i < 16; ++i) made.push_back(ok("plugin:tray|new"));
  auto refused = call("plugin:tray|new");
  EXPECT_FALSE(refused.first);
  EXPECT_EQ(refused.second, "a page may hold at most 16 tray icons");
  EXPECT_TRUE(call("plugin:tray|new", json::object(), "side").first);
  // Closing one makes room again.
  EXPECT_EQ(ok("plugin:resources|close", {{"rid", made[0][0]}}), nullptr);
  EXPECT_TRUE(call("plugin:tray|new").first);
  EXPECT_EQ(rt_->trays().size(), 17u);
}

// A picture given as bytes is decoded on the image thread, under the size bound; the page keeps
// being served meanwhile, and a page that has gone by the time the picture is ready gets no icon.
TEST_F(Builtins, TrayPicturesAreDecodedAwayFromThePageAndOnlyForAPageStillThere) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> on_main{true};
  std::atomic<uint32_t> bound{0};
  const auto main_thread = std::this_thread::get_id();
  rt_->set_image_decoder([&, released](const std::vector<uint8_t>&, ImageBound given) -> Result<Runtime::DecodedImage> {
    on_main = std::this_thread::get_id() == main_thread;
    bound = given.max_side;
    released.wait();
    return Runtime::DecodedImage{1, 1, {1, 2, 3, 4}};
  });
  auto page = rt_->webview("app");
  auto pending = rt_->invoke("app", "plugin:tray|new", {{"options", {{"id", "late"}, {"icon", {137, 80, 78, 71}}}}});
  // Served while the picture waits.
  EXPECT_EQ(ok("plugin:path|basename", {{"path", "/a/b"}}), "b");
  EXPECT_FALSE(page->response_for(pending));
  rt_->page_load("app", "app://localhost/next.html", PageLoadEvent::Started);
  release.set_value();
  ASSERT_TRUE(rt_->pump_until([&] { return page->response_for(pending).has_value(); }));
  EXPECT_FALSE(page->response_for(pending)->ok);
  EXPECT_EQ(json::parse(page->response_for(pending)->json), "the page that asked for the tray icon has gone");
  EXPECT_FALSE(on_main.load());
  EXPECT_EQ(bound.load(), 1024u);
  EXPECT_TRUE(rt_->trays().empty());

  // The same, with the page still there: an icon with the picture.
  auto made = ok("plugin:tray|new", {{"options", {{"id", "kept"}, {"icon", {137, 80, 78, 71}}}}});
  ASSERT_EQ(rt_->trays().size(), 1u);
  ASSERT_TRUE(rt_->trays().begin()->second.state.icon);
  EXPECT_EQ(rt_->trays().begin()->second.state.icon->rgba, (std::vector<uint8_t>{1, 2, 3, 4}));
  // An icon removed while its new picture was decoded stays removed.
  rt_->set_image_decoder([](const std::vector<uint8_t>&, ImageBound) -> Result<Runtime::DecodedImage> {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return Runtime::DecodedImage{1, 1, {5, 6, 7, 8}};
  });
  auto change = rt_->invoke("app", "plugin:tray|set_icon", {{"rid", made[0]}, {"icon", {137, 80, 78, 71}}});
  EXPECT_EQ(ok("plugin:tray|remove_by_id", {{"id", "kept"}}), nullptr);
  ASSERT_TRUE(rt_->pump_until([&] { return page->response_for(change).has_value(); }));
  EXPECT_FALSE(page->response_for(change)->ok);
  EXPECT_TRUE(rt_->trays().empty());
}

// A page's pictures are bounded as their size is known: `new` by the size it gives, a decode by
// the size the file declares (the backend is told the bound and refuses there), and what a
// backend hands back past the bound is not kept either. Bytes are decoded on the image thread as
// files are, and a page that went meanwhile gets no image.
TEST_F(Builtins, PageImagesAreBoundedAndDecodedAwayFromThePage) {
  const std::string too_large = "the picture is larger than 16384x16384 pixels or 67108864 pixels in all";
  auto wide = call("plugin:image|new", {{"rgba", Bytes(16385 * 4, 0)}, {"width", 16385}, {"height", 1}});
  EXPECT_FALSE(wide.first);
  EXPECT_EQ(wide.second, too_large);
  EXPECT_TRUE(call("plugin:image|new", {{"rgba", Bytes(16384 * 4, 0)}, {"width", 1}, {"height", 16384}}).first);
  // Past the bound the size is refused before the bytes are looked at.
  EXPECT_EQ(call("plugin:image|new", {{"rgba", {1, 2, 3, 4}}, {"width", 8193}, {"height", 8192}}).second, too_large);

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> on_main{false};
  std::atomic<uint32_t> side{0};
  std::atomic<uint64_t> pixels{0};
  const auto main_thread = std::this_thread::get_id();
  rt_->set_image_decoder([&, released](const std::vector<uint8_t>&, ImageBound given) -> Result<Runtime::DecodedImage> {
    if (std::this_thread::get_id() == main_thread) on_main = true;
    side = given.max_side;
    pixels = given.max_pixels;
    released.wait_for(std::chrono::seconds(10));
    return Runtime::DecodedImage{1, 1, {1, 2, 3, 4}};
  });
  auto file = home_ / "one.png";
  std::ofstream(file) << "\x89PNG";
  auto page = rt_->webview("app");
  auto from_bytes = rt_->invoke("app", "plugin:image|from_bytes", {{"bytes", {137, 80, 78, 71}}});
  auto from_path = rt_->invoke("app", "plugin:image|from_path", {{"path", file.string()}});
  // Served while the pictures wait.
  EXPECT_EQ(ok("plugin:path|basename", {{"path", "/a/b"}}), "b");
  EXPECT_FALSE(page->response_for(from_bytes));
  rt_->page_load("app", "app://localhost/next.html", PageLoadEvent::Started);
  release.set_value();
  for (auto pending : {from_bytes, from_path}) {
    ASSERT_TRUE(rt_->pump_until([&] { return page->response_for(pending).has_value(); }));
    EXPECT_FALSE(page->response_for(pending)->ok);
    EXPECT_EQ(json::parse(page->response_for(pending)->json), "the page that asked for the image has gone");
  }
  EXPECT_FALSE(on_main.load());
  EXPECT_EQ(side.load(), 16384u);
  EXPECT_EQ(pixels.load(), 64ull << 20);

  // With the page still there: an image of the picture, from bytes and from the file.
  for (auto [key, args] : {std::pair{"plugin:image|from_bytes", json{{"bytes", {137, 80, 78, 71}}}},
                           std::pair{"plugin:image|from_path", json{{"path", file.string()}}}}) {
    auto rid = ok(key, args);
    EXPECT_EQ(ok("plugin:image|rgba", {{"rid", rid}}), (json{1, 2, 3, 4})) << key;
  }

  // A backend that decoded past the bound anyway: nothing is kept.
  for (auto [w, h] : {std::pair{16385u, 1u}, std::pair{8193u, 8192u}}) {
    rt_->set_image_decoder([w, h](const std::vector<uint8_t>&, ImageBound) -> Result<Runtime::DecodedImage> {
      return Runtime::DecodedImage{w, h, {}};
    });
    auto r = call("plugin:image|from_bytes", {{"bytes", {137, 80, 78, 71}}});
    EXPECT_FALSE(r.first);
    EXPECT_EQ(r.second, too_large) << w << "x" << h;
  }
}

// An open tray menu shows what the page held when it opened; once the page disables, adds or takes
// away what it shows, the menu closes, so no pick reaches the page for an item it no longer offers.
// Another page's menu changing, or the icon's own tooltip, leaves it open. The headless tray acts as
// the desktop's: an empty menu does not open, a hidden icon takes no clicks.
TEST_F(Builtins, AnOpenTrayMenuClosesWhenThePageChangesIt) {
  auto menu = ok("plugin:menu|new", {{"kind", "Menu"}});
  auto made_item = ok("plugin:menu|new", {{"kind", "MenuItem"}, {"options", {{"id", "delete"}, {"text", "Delete"}}}});
  const json item = json::array({made_item[0], "MenuItem"});
  EXPECT_EQ(ok("plugin:menu|append", {{"rid", menu[0]}, {"items", json::array({item})}}), nullptr);
  auto theirs = ok("plugin:menu|new", {{"kind", "Menu"}}, "side");
  auto made = ok("plugin:tray|new", {{"options", {{"menu", menu[0]}}}});
  ASSERT_EQ(rt_->trays().size(), 1u);
  const auto serial = rt_->trays().begin()->first;
  auto open = [&] { return rt_->trays().at(serial).menu_open; };
  auto right_click = [&] { rt_->tray_click(serial, {TrayClickKind::Click, TrayButton::Right, true, {1, 1}}); };

  right_click();
  ASSERT_TRUE(open());
  EXPECT_EQ(ok("plugin:tray|set_tooltip", {{"rid", made[0]}, {"tooltip", "busy"}}), nullptr);
  EXPECT_EQ(ok("plugin:menu|append", {{"rid", theirs[0]}, {"items", {{{"id", "x"}, {"text", "X"}}}}}, "side"), nullptr);
  EXPECT_TRUE(open());
  EXPECT_EQ(ok("plugin:menu|set_enabled", {{"rid", made_item[0]}, {"kind", "MenuItem"}, {"enabled", false}}), nullptr);
  EXPECT_FALSE(open());

  right_click();
  ASSERT_TRUE(open());
  EXPECT_EQ(ok("plugin:menu|remove", {{"rid", menu[0]}, {"kind", "Menu"}, {"item", item}}), nullptr);
  EXPECT_FALSE(open());
  // A menu with nothing in it does not open.
  right_click();
  EXPECT_FALSE(open());

  EXPECT_EQ(ok("plugin:menu|append", {{"rid", menu[0]}, {"items", json::array({item})}}), nullptr);
  right_click();
  ASSERT_TRUE(open());
  EXPECT_EQ(ok("plugin:tray|set_menu", {{"rid", made[0]}, {"menu", nullptr}}), nullptr);
  EXPECT_FALSE(open());

  // A hidden icon is out of the tray: no click reaches the page, no menu opens.
  EXPECT_EQ(ok("plugin:tray|set_menu", {{"rid", made[0]}, {"menu", menu[0]}}), nullptr);
  EXPECT_EQ(ok("plugin:tray|set_visible", {{"rid", made[0]}, {"visible", false}}), nullptr);
  auto page = rt_->webview("app");
  const auto before = page->events().size();
  right_click();
  rt_->pump();
  EXPECT_FALSE(open());
  EXPECT_EQ(page->events().size(), before);
}

// Only the framework sends a page its tray icon's clicks and its menus' picks: another page may
// emit other events to it, never these, so it cannot pick "Quit" in the page's tray menu for the user.
TEST_F(Builtins, NoPageForgesAnotherPagesTrayClicksOrMenuPicks) {
  auto page = rt_->webview("app");
  for (const char* name : {"tray-icon-event", "menu-event", "note"}) {
    EXPECT_EQ(ok("plugin:event|listen", {{"event", name}, {"handler", 1}}), 1);
  }
  const json click = {{"id", "main-tray"}, {"rid", 1}, {"type", "Click"}, {"button", "Left"}, {"buttonState", "Down"},
                      {"position", {{"x", 1}, {"y", 1}}}};
  for (const char* name : {"tray-icon-event", "menu-event"}) {
    for (const char* command : {"plugin:event|emit", "plugin:event|emit_to"}) {
      const json payload = name == std::string("menu-event") ? json("quit") : click;
      auto forged = call(command, {{"event", name}, {"target", "app"}, {"payload", payload}}, "side");
      EXPECT_FALSE(forged.first) << command << " " << name;
    }
  }
  EXPECT_EQ(ok("plugin:event|emit_to", {{"event", "note"}, {"target", "app"}, {"payload", "hello"}}, "side"), nullptr);
  rt_->pump();
  ASSERT_EQ(page->events().size(), 1u);
  EXPECT_EQ(page->events()[0], (std::pair<std::string, json>{"note", "hello"}));
}

// A pop-up menu the page opened closes when the page goes, so it holds no pointer grab after it.
TEST_F(Builtins, APagesPopUpMenuClosesWithThePage) {
  auto menu = ok("plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", {{{"id", "a"}, {"text", "A"}}}}}}});
  auto side_menu = ok("plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", {{{"id", "b"}, {"text", "B"}}}}}}}, "side");
  EXPECT_EQ(ok("plugin:menu|popup", {{"rid", menu[0]}}), nullptr);
  EXPECT_EQ(ok("plugin:menu|popup", {{"rid", side_menu[0]}}, "side"), nullptr);
  auto window = rt_->window("main");
  ASSERT_EQ(window->popups().size(), 2u);
  EXPECT_EQ(window->popups()[0].owner, "app");
  EXPECT_TRUE(window->popups()[0].open);
  rt_->page_load("app", "app://localhost/next.html", PageLoadEvent::Started);
  EXPECT_FALSE(window->popups()[0].open);
  EXPECT_TRUE(window->popups()[1].open);
}

TEST_F(Builtins, WhatNoPluginHasIsNotFoundAndWhatThisPlatformLacksSaysSo) {
  auto menu = call("plugin:menu|set_as_help_menu_for_nsapp");
  EXPECT_FALSE(menu.first);
  EXPECT_EQ(menu.second, "command plugin:menu|set_as_help_menu_for_nsapp is not supported on this platform");
  auto nope = call("plugin:window|nope");
  EXPECT_EQ(nope.second, "command plugin:window|nope not found");
}

}  // namespace
}  // namespace fw
