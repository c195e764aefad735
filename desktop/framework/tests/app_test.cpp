/*
 * Drives whole applications on the headless runtime and checks how messages from pages become
 * commands, answers and events. A test sends a message as a page would, pumps the loop and reads
 * what the webview received. Plugin commands go through the access table, while the application's
 * own commands are judged by the sender's origin. Start-up, exit, restart, threads and the reading
 * of arguments are covered as well. Work queued for the main thread runs only when the loop is
 * pumped, so the tests pump before they look.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "desktop/framework/core/app.hpp"
#include "desktop/framework/headless/headless.hpp"

namespace fw {
namespace {

using headless::HeadlessRuntime;
using nlohmann::json;

// A type of its own, because managed state is looked up by type.
struct Counter {
  int value = 0;
};

// A context whose access table admits plugin:echo|* and the event commands to
// the webview "app" on local pages.
AppContext test_context() {
  AppContext ctx;
  ctx.config.identifier = "com.example.test";
  ctx.config.app.with_global_api = true;
  ctx.package_info.name = "Test";
  ctx.package_info.version = *SemVer::parse("1.2.3");
  // Marker scripts, so that a test can recognise them and check their order in a webview.
  ctx.plugin_global_scripts = std::vector<std::string_view>{"/*plugin-a*/", "/*plugin-b*/"};
  acl::ManifestMap manifests;
  acl::AccessTable table;
  auto grant = [] {
    acl::CommandGrant g;
    // Exactly "app", so "tabbar" has no grant and can be used for refusals.
    g.webviews.push_back(*acl::LabelPattern::compile("app"));
    return g;
  };
  // "missing" is granted although no handler knows it: such a call passes the table and shows the
  // "not found" answer.
  for (const char* key : {"plugin:echo|echo", "plugin:echo|later", "plugin:echo|forget", "plugin:echo|missing",
                          "plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit", "plugin:event|emit_to",
                          "plugin:app|version"}) {
    table.allowed_commands[key].push_back(grant());
  }
  ctx.authority = acl::AccessAuthority(std::move(manifests), std::move(table));
  return ctx;
}

// Builds an application with an "echo" plugin, two application commands and the webviews "app" and
// "tabbar" in one window. start() has to be called by the test itself, so hooks can be added
// first.
class AppFixture : public ::testing::Test {
 protected:
  // Builds and starts the app; `extra` may add to the builder.
  void start(std::function<void(Builder&)> extra = {}) {
    auto rt = std::make_unique<HeadlessRuntime>();
    // Kept because the runtime itself moves into the application. The pointer is valid only while
    // that application lives, and a test that builds another one has to set it anew.
    rt_ = rt.get();
    Builder builder;
    builder.manage(Counter{7});
    // The plugin covers the ways a command can end: answered at once, answered from another
    // thread, dropped without an answer, or unknown.
    auto plugin = PluginBuilder("echo")
                      .invoke_handler([this](Invocation& inv) {
                        if (inv.command == "echo") {
                          // The argument has to be a JSON integer; the text "41" is an error and
                          // is not converted.
                          auto v = arg<int64_t>(inv, "value");
                          if (!v) inv.resolver.reject(v.error());
                          else inv.resolver.resolve(json{{"value", *v}, {"grants", inv.acl.size()}});
                          return true;
                        }
                        if (inv.command == "later") {
                          // Answer from another thread, as async commands do.
                          workers_.emplace_back([r = inv.resolver] { r.resolve("late"); });
                          return true;
                        }
                        if (inv.command == "forget") {
                          // The resolver moves into a local that dies at the return, so the last
                          // way to answer is gone while the handler still reports the command as
                          // handled.
                          Invocation dropped = std::move(inv);
                          return true;
                        }
                        // False means that the plugin does not know the command, which the caller
                        // is then told.
                        return false;
                      })
                      .build();
    ASSERT_TRUE(plugin);
    builder.plugin(std::move(*plugin));
    builder.invoke_handler([this](Invocation& inv) {
      // Recorded before the name is checked, so unknown commands show up as well.
      app_calls_.push_back(inv.command);
      if (inv.command != "get_tabs" && inv.command != "switch_tab") return false;
      if (inv.command == "switch_tab") {
        auto id = arg<uint32_t>(inv, "tabId");
        // Rejecting is an answer too, hence the true: the command was handled.
        if (!id) return inv.resolver.reject(id.error()), true;
        inv.resolver.resolve(*id);
        return true;
      }
      inv.resolver.resolve(nullptr);
      return true;
    });
    builder.setup([this](App& app) -> Result<void> {
      setup_ran_ = true;
      auto w = app.create_window({"main", "Main", {800, 600}});
      if (!w) return std::unexpected(w.error());
      for (const char* label : {"app", "tabbar"}) {
        WebviewAttributes a;
        a.label = label;
        a.url = WebviewUrl::app("index.html");
        // A marker for the webview's own script, which has to come after the application's and the
        // plugins' scripts.
        a.init_scripts.push_back({"/*own*/", true});
        auto v = app.add_child_webview("main", std::move(a));
        if (!v) return std::unexpected(v.error());
      }
      return {};
    });
    // Applied last, so a command handler set here answers in place of the one above.
    if (extra) extra(builder);
    auto app = builder.build(test_context(), std::move(rt));
    ASSERT_TRUE(app) << app.error().message;
    app_ = std::move(*app);
    // The headless loop is driven by the tests, so run() returns at once with this special code
    // and the application stays alive.
    EXPECT_EQ(app_->run([this](App&, const RunEvent& e) { run_events_.push_back(e.kind); }), kLoopDrivenElsewhere);
  }

  void TearDown() override {
    // The "later" command leaves its thread here; a thread that is still joinable when destroyed
    // would end the process.
    for (auto& t : workers_) t.join();
  }

  HeadlessRuntime* rt_ = nullptr;
  std::unique_ptr<App> app_;
  bool setup_ran_ = false;
  std::vector<std::string> app_calls_;
  std::vector<RunEventKind> run_events_;
  std::vector<std::thread> workers_;
};

// Checks the state after start-up: setup has run, the webviews exist with their scripts in order,
// and managed state can be read.
TEST_F(AppFixture, SetupRunsOnReadyAndWebviewsGetScriptsInOrder) {
  start();
  EXPECT_TRUE(setup_ran_);
  // Ready is the one event so far; creating the window and its webviews reports none.
  ASSERT_EQ(run_events_, std::vector<RunEventKind>{RunEventKind::Ready});
  auto wv = rt_->webview("app");
  ASSERT_TRUE(wv);
  EXPECT_EQ(*wv->url(), "app://localhost/index.html");
  const auto& scripts = wv->init_scripts();
  // The framework's own script, the two plugin markers and the webview's marker, in that order.
  ASSERT_EQ(scripts.size(), 4u);
  EXPECT_NE(scripts[0].source.find("__FW_INTERNALS__"), std::string::npos);
  EXPECT_EQ(scripts[1].source, "/*plugin-a*/");
  EXPECT_EQ(scripts[2].source, "/*plugin-b*/");
  EXPECT_EQ(scripts[3].source, "/*own*/");
  EXPECT_EQ(app_->state<Counter>()->get().value, 7);
  // No string was put under management, so the lookup gives an error, and its message names the
  // missing type.
  auto missing = app_->state<std::string>();
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("std::"), std::string::npos);
  EXPECT_FALSE(app_->add_child_webview("main", {.label = "app"}));  // labels are unique
  EXPECT_FALSE(app_->add_child_webview("nowhere", {.label = "x"}));
}

// The table is asked before the plugin, so a refused call never gets to the handler, and an
// unknown command is reported as such only if it was granted.
TEST_F(AppFixture, PluginCommandsPassTheAccessTableFirst) {
  start();
  auto ok = rt_->call("app", "plugin:echo|echo", {{"value", 41}});
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->ok);
  // "grants" is the number of entries that admitted the call: one for "app".
  EXPECT_EQ(json::parse(ok->json), (json{{"value", 41}, {"grants", 1}}));

  auto refused = rt_->call("tabbar", "plugin:echo|echo", {{"value", 1}});
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(json::parse(refused->json), "Command plugin:echo|echo not allowed by ACL");

  // The webview is the right one, but the grant covers local pages only, so what the webview shows
  // matters as well.
  auto remote = rt_->call("app", "plugin:echo|echo", {{"value", 1}}, "http://localhost:9090/");
  EXPECT_EQ(json::parse(remote->json), "Command plugin:echo|echo not allowed by ACL");

  // Granted but not handled: the text says "not found", unlike the two refusals above.
  auto unknown = rt_->call("app", "plugin:echo|missing", json::object());
  EXPECT_FALSE(unknown->ok);
  EXPECT_EQ(json::parse(unknown->json), "command plugin:echo|missing not found");

  auto bad = rt_->call("app", "plugin:echo|echo", {{"value", "41"}});
  EXPECT_EQ(json::parse(bad->json), "invalid args `value` for command `echo`: invalid type: string \"41\", expected i64");
}

TEST_F(AppFixture, AppCommandsSkipTheTableAndUnknownNamesAreRefused) {
  start();
  // "tabbar" has no entry in the table and is still answered, since application commands on the
  // application's own pages do not need one.
  auto ok = rt_->call("tabbar", "switch_tab", {{"tabId", 3}}, "app://localhost/tabs.html");
  EXPECT_TRUE(ok->ok);
  EXPECT_EQ(ok->json, "3");
  // Names are compared exactly, so a trailing space or other capitals make an unknown command.
  for (const char* name : {"get_tabs ", "GET_TABS", "nope"}) {
    auto r = rt_->call("app", name, json::object());
    EXPECT_FALSE(r->ok) << name;
    EXPECT_EQ(json::parse(r->json), std::string("command ") + name + " not found");
  }
  // A call whose body is raw bytes has no keys, so reading a named argument fails with a text that
  // says so.
  auto bytes_id = rt_->invoke_bytes("app", "switch_tab", {1, 2, 3});
  rt_->pump();
  auto bytes = rt_->webview("app")->response_for(bytes_id);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(json::parse(bytes->json),
            "invalid args `tabId` for command `switch_tab`: command switch_tab expected a value for key tabId but the "
            "IPC call used a bytes payload");
}

// Any site a tab shows can post messages; the application's own commands answer only the
// application's pages, except the ones the application lists as open to every origin.
TEST_F(AppFixture, AppCommandsAnswerOnlyTheApplicationsOwnPages) {
  struct Case {
    const char* page;
    bool development;
    const char* command;
    bool answered;
  } cases[] = {
      {"app://localhost/index.html", false, "get_tabs", true},
      {"app://localhost/index.html", true, "get_tabs", true},
      {"https://elsewhere.example/", false, "get_tabs", false},
      {"app://elsewhere/index.html", false, "get_tabs", false},
      // The application's origin is the whole of it: no port, no user information.
      {"app://localhost:8080/index.html", false, "get_tabs", false},
      {"app://user@localhost/index.html", false, "get_tabs", false},
      {"app://user:pw@localhost/index.html", false, "get_tabs", false},
      {"http://user@127.0.0.1:4002/app/search", true, "get_tabs", false},
      {"other://localhost/index.html", false, "get_tabs", false},
      {"about:blank", false, "get_tabs", false},
      {"http://localhost:9090/", false, "get_tabs", false},
      {"http://127.0.0.1:4002/app/search", false, "get_tabs", false},
      {"http://127.0.0.1:4002/app/search", true, "get_tabs", true},
      {"http://127.0.0.1:4003/app/search", true, "get_tabs", false},
      {"https://elsewhere.example/", false, "open_to_all", true},
      {"about:blank", false, "open_to_all", true},
      {"https://elsewhere.example/", false, "no_such_command", false},
  };
  // A new runtime and application per case, so neither a mode nor a recorded call carries over.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.page) + " " + c.command + (c.development ? " (development)" : ""));
    auto rt = std::make_unique<HeadlessRuntime>();
    auto* runtime = rt.get();
    // Shows whether the handler was entered at all, which the answer alone could not prove.
    std::vector<std::string> ran;
    Builder builder;
    builder.development_mode(c.development)
        .app_commands_open_to_any_origin({"open_to_all"})
        .invoke_handler([&](Invocation& inv) {
          if (inv.command != "get_tabs" && inv.command != "open_to_all") return false;
          ran.push_back(inv.command);
          inv.resolver.resolve(nullptr);
          return true;
        })
        .setup([](App& app) -> Result<void> {
          if (auto w = app.create_window({"main", "Main", {800, 600}}); !w) return std::unexpected(w.error());
          WebviewAttributes a;
          // This label has no grant in the table, so an answer can only rest on the origin or on
          // the list of open commands.
          a.label = "ext7";
          a.url = WebviewUrl::app("index.html");
          if (auto v = app.add_child_webview("main", std::move(a)); !v) return std::unexpected(v.error());
          return {};
        });
    auto context = test_context();
    // Set in each case, yet it admits its origin in development mode alone, and with exactly this
    // port.
    context.config.build.dev_url = *common::url::parse("http://127.0.0.1:4002/");
    auto app = builder.build(std::move(context), std::move(rt));
    ASSERT_TRUE(app);
    (*app)->run();
    auto r = runtime->call("ext7", c.command, json::object(), c.page);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ok, c.answered);
    if (!c.answered) {
      // "no_such_command" from a foreign page gets this text too and not "not found", so such a
      // page cannot learn which commands exist.
      EXPECT_EQ(json::parse(r->json), std::string("Command ") + c.command + " not allowed by ACL");
      EXPECT_TRUE(ran.empty());
    }
  }
}

// Answers and events name the document that called or listened, so a backend can drop them
// once the webview shows a later document.
TEST_F(AppFixture, AnswersAndEventsCarryTheDocumentThatCalled) {
  start();
  auto wv = rt_->webview("app");
  // The last argument is the number of the document that sends the message.
  rt_->post_message("app", "app://localhost/", R"({"cmd":"get_tabs","callback":1,"error":2})", 41);
  rt_->post_message("app", "app://localhost/",
                    R"({"cmd":"plugin:event|listen","callback":3,"error":4,"payload":{"event":"ping","handler":9}})",
                    41);
  rt_->pump();
  // One answer for the command and one for the listen call.
  ASSERT_EQ(wv->responses().size(), 2u);
  EXPECT_EQ(wv->responses()[0].document, 41u);
  app_->emit("ping", 1);
  rt_->pump();
  ASSERT_EQ(wv->events().size(), 1u);
  EXPECT_EQ(wv->event_documents(), std::vector<uint64_t>{41});
  // A later document that listens replaces the listeners of the earlier one.
  rt_->post_message("app", "app://localhost/",
                    R"({"cmd":"plugin:event|listen","callback":1,"error":2,"payload":{"event":"other","handler":1}})",
                    42);
  // Document 42 listened to "other", and that alone dropped the "ping" listener of document 41.
  rt_->pump();
  app_->emit("ping", 2);
  rt_->pump();
  // The second "ping" went to nobody.
  EXPECT_EQ(wv->events().size(), 1u);
}

// Covers a late answer, a forgotten one and a second one: the page gets one in each case.
TEST_F(AppFixture, EveryCallIsAnsweredExactlyOnce) {
  start();
  auto later = rt_->call("app", "plugin:echo|later", json::object());
  ASSERT_TRUE(later);
  EXPECT_EQ(later->json, "\"late\"");
  // The handler let its resolver die, and the page still gets an error and does not wait for ever.
  auto forgotten = rt_->call("app", "plugin:echo|forget", json::object());
  ASSERT_TRUE(forgotten);
  EXPECT_FALSE(forgotten->ok);
  EXPECT_EQ(json::parse(forgotten->json), "command plugin:echo|forget ended without an answer");
  // One for "later" and one for "forget", with no extra answer after either.
  EXPECT_EQ(rt_->webview("app")->responses().size(), 2u);

  // A resolver over a hand-made state, so that the deliveries can be counted directly.
  auto state = std::make_shared<detail::ResponderState>();
  int delivered = 0;
  state->deliver = [&](bool, std::variant<json, Bytes>) { ++delivered; };
  Resolver r(state);
  // The first answer wins and returns true; later ones return false and deliver nothing.
  EXPECT_TRUE(r.resolve(1));
  EXPECT_FALSE(r.reject("again"));
  EXPECT_FALSE(r.resolve(2));
  EXPECT_EQ(delivered, 1);
}

TEST_F(AppFixture, MalformedMessagesAreDroppedOrRejected) {
  start();
  auto wv = rt_->webview("app");
  // None of these holds a usable callback number, so there is nowhere to send an error and the
  // message is dropped.
  for (const char* m : {"not json", "[1,2]", R"({"cmd":"get_tabs"})", R"({"cmd":"get_tabs","callback":-1})"}) {
    rt_->post_message("app", "app://localhost/", m);
  }
  rt_->pump();
  EXPECT_TRUE(wv->responses().empty());
  // This one has callback numbers, so its faulty command name is answered with an error.
  rt_->post_message("app", "app://localhost/", R"({"callback":9,"error":10,"cmd":5})");
  rt_->post_message("app", "app://localhost/", R"({"callback":11,"error":12,"cmd":"get_tabs","bytes":"@@"})");
  // Stray bits after the last byte: a second spelling of "AQ==" that the one codec refuses.
  rt_->post_message("app", "app://localhost/", R"({"callback":13,"error":14,"cmd":"get_tabs","bytes":"AR=="})");
  rt_->pump();
  // The messages with callbacks 9, 11 and 13.
  ASSERT_EQ(wv->responses().size(), 3u);
  for (const auto& r : wv->responses()) EXPECT_FALSE(r.ok);
  // Nothing is checked afterwards: the message has to be ignored without harm.
  rt_->post_message("ghost", "app://localhost/", R"({"callback":1,"cmd":"get_tabs"})");  // no such webview
}

TEST_F(AppFixture, EventsReachNativeListenersAndListeningPagesOnly) {
  start();
  std::vector<Event> seen;
  // A native listener, called for "ping" whether the event was meant for all webviews or for a
  // single one.
  auto id = app_->listen("ping", [&](const Event& e) { seen.push_back(e); });
  ASSERT_TRUE(rt_->call("app", "plugin:event|listen", {{"event", "ping"}, {"handler", 5}})->ok);
  app_->emit("ping", json{{"n", 1}});
  app_->emit("other", 1);
  // The page "tabbar" gets nothing, but the native listener hears this one too, which makes its
  // count 2.
  app_->emit_to("tabbar", "ping", 2);  // tabbar does not listen
  rt_->pump();
  auto app_events = rt_->webview("app")->events();
  // Only the first emit: "other" has no listener, and the one sent to "tabbar" was not for this
  // webview.
  ASSERT_EQ(app_events.size(), 1u);
  EXPECT_EQ(app_events[0].second, (json{{"n", 1}}));
  EXPECT_TRUE(rt_->webview("tabbar")->events().empty());
  EXPECT_EQ(seen.size(), 2u);  // both emits of "ping"

  // A page emits: native listeners and listening pages hear it.
  ASSERT_TRUE(rt_->call("app", "plugin:event|emit", {{"event", "ping"}, {"payload", "from page"}})->ok);
  // This brings the native listener to three events and the page to two.
  rt_->pump();
  EXPECT_EQ(seen.back().payload, "from page");
  EXPECT_EQ(rt_->webview("app")->events().size(), 2u);

  // A new document starts without listeners.
  rt_->page_load("app", "app://localhost/other", PageLoadEvent::Started);
  // Reaches the native listener as its fourth event; the page has lost its listener with the load.
  app_->emit("ping", 3);
  rt_->pump();
  EXPECT_EQ(rt_->webview("app")->events().size(), 2u);
  app_->unlisten(id);
  app_->emit("ping", 4);
  // Still four, so the emit after unlisten was not heard.
  EXPECT_EQ(seen.size(), 4u);

  // A name with a space, a quote and brackets is refused with an error answer.
  auto bad = rt_->call("app", "plugin:event|emit", {{"event", "bad name');"}});
  EXPECT_FALSE(bad->ok);
}

TEST_F(AppFixture, EventsFromOtherThreadsAreDeliveredOnTheMainThread) {
  start();
  ASSERT_TRUE(rt_->call("app", "plugin:event|listen", {{"event", "tick"}, {"handler", 1}})->ok);
  // An emit from a foreign thread. Joining it first means that the event has already been sent
  // when the next check finds the page without it.
  std::thread t([&] { app_->emit("tick", 1); });
  t.join();
  EXPECT_TRUE(rt_->webview("app")->events().empty());  // not yet: queued for the main thread
  EXPECT_TRUE(rt_->pump_until([&] { return !rt_->webview("app")->events().empty(); }));
}

TEST_F(AppFixture, RunOnMainRunsAtOnceOnMainAndQueuesElsewhere) {
  start();
  int ran = 0;
  // On the main thread the work runs inside the call, without a pump.
  ASSERT_TRUE(app_->run_on_main([&] { ++ran; }));
  EXPECT_EQ(ran, 1);
  // Posting queues even on the main thread, so the count stays at 1 until the loop turns.
  ASSERT_TRUE(app_->post_to_main([&] { ++ran; }));
  EXPECT_EQ(ran, 1);
  std::thread t([&] {
    EXPECT_FALSE(app_->on_main_thread());
    (void)app_->run_on_main([&] { ++ran; });
  });
  t.join();
  rt_->pump();
  // One run in place, one posted, and one from the other thread; the last two ran in the pump.
  EXPECT_EQ(ran, 3);
}

TEST_F(AppFixture, CallOnMainWaitsForTheMainThreadsAnswer) {
  start();
  // Called on the main thread itself it runs the work in place; waiting for the loop here would
  // block for ever.
  EXPECT_EQ(app_->call_on_main([] { return fail("from main"); }).error().message, "from main");
  // Atomic because this thread polls it while the worker is still running.
  std::atomic<bool> done{false};
  std::string seen;
  Result<void> answer;
  std::thread t([&] {
    // The work owns a long string, which has to be intact when the main thread runs it. Its length
    // decides which answer comes back.
    answer = app_->call_on_main([&, text = std::string(100, 'x')] {
      seen = text;
      return text.size() == 100 ? fail("ran on main") : Result<void>{};
    });
    // Set after the answer has been stored, so it also shows that the call returned.
    done = true;
  });
  // The worker's own step after the work wakes no loop: pump in short rounds.
  for (int i = 0; i < 3000 && !done; ++i) rt_->pump_until([&] { return done.load(); }, std::chrono::milliseconds(10));
  // The loop above allows 3000 rounds of 10 ms, about 30 seconds, before this fails.
  EXPECT_TRUE(done);
  t.join();
  EXPECT_EQ(answer.error().message, "ran on main");
  EXPECT_EQ(seen, std::string(100, 'x'));

  // Once the loop has ended a caller gets an error instead of waiting for ever.
  app_->request_exit(0);
  // On the main thread the exit takes effect at once, with no pump needed.
  ASSERT_TRUE(app_->exited());
  std::thread late([&] { answer = app_->call_on_main([] { return Result<void>{}; }); });
  // Nobody pumps here, so a call that waited for the ended loop would hang at this join.
  late.join();
  EXPECT_FALSE(answer);
}

TEST_F(AppFixture, ExitRequestsCanBeHeldThenPass) {
  int held = 0;
  start();
  // rt_ pointed into this application, so it must not be used again until it is set below.
  app_.reset();
  // Drops the Ready event of the application that was just released.
  run_events_.clear();
  auto rt = std::make_unique<HeadlessRuntime>();
  rt_ = rt.get();
  auto app = Builder().build(test_context(), std::move(rt));
  ASSERT_TRUE(app);
  app_ = std::move(*app);
  // Optional, since an exit request can also come without a code.
  std::optional<int> requested;
  app_->run([&](App&, const RunEvent& e) {
    run_events_.push_back(e.kind);
    if (e.kind == RunEventKind::ExitRequested) {
      requested = e.code;
      // The counter rises with each request, but only the first one is held back.
      if (held++ == 0) e.prevent->prevent();
    }
  });
  rt_->exit_request(3);
  // The held request leaves the loop running, although its code 3 was seen.
  EXPECT_FALSE(rt_->stopped());
  EXPECT_EQ(requested, 3);
  rt_->exit_request(3);
  // The second request with the same code passes and ends the loop with 3.
  EXPECT_TRUE(rt_->stopped());
  EXPECT_EQ(rt_->stop_code(), 3);
  EXPECT_EQ(run_events_.back(), RunEventKind::Exit);
  // Work can no longer be queued, and the caller is told so.
  EXPECT_FALSE(app_->post_to_main([] {}));  // the loop has ended
}

// An exit without a code counts as 0. A restart asked for during setup ends run() with the code
// reserved for it.
TEST_F(AppFixture, PlatformExitWithoutCodeExitsWithZeroAndRestartIsRecognised) {
  start();
  rt_->exit_request();
  EXPECT_EQ(rt_->stop_code(), 0);

  // With false, run() stays until the loop has ended and returns the exit code, unlike in the
  // fixture.
  auto rt = std::make_unique<HeadlessRuntime>(false);
  auto* raw = rt.get();
  auto app = Builder()
                 .setup([](App& a) -> Result<void> {
                   a.restart();
                   return {};
                 })
                 .build(test_context(), std::move(rt));
  ASSERT_TRUE(app);
  EXPECT_EQ((*app)->run(), kRestartExitCode);
  // The runtime is still owned by the application, which lives until the end of the test, so the
  // raw pointer is good.
  EXPECT_TRUE(raw->restart_requested());
}

TEST_F(AppFixture, ClosingTheLastWindowAsksToExitAndClosesCanBePrevented) {
  // Read by the callback at the moment of the request, so the test can change its mind between two
  // closes.
  bool keep = true;
  start();
  app_.reset();
  auto rt = std::make_unique<HeadlessRuntime>();
  rt_ = rt.get();
  auto app = Builder()
                 .setup([](App& a) -> Result<void> {
                   (void)a.create_window({"main", "Main"});
                   return {};
                 })
                 .build(test_context(), std::move(rt));
  app_ = std::move(*app);
  app_->run([&](App&, const RunEvent& e) {
    // Holds back the close request only; the exit that follows from a closed last window is let
    // through.
    if (e.kind == RunEventKind::WindowEvent && e.window_event == WindowEventKind::CloseRequested && keep) {
      e.prevent->prevent();
    }
  });
  // False means that the window stayed open.
  EXPECT_FALSE(rt_->window("main")->request_close());
  EXPECT_TRUE(app_->get_window("main"));
  keep = false;
  EXPECT_TRUE(rt_->window("main")->request_close());
  EXPECT_FALSE(app_->get_window("main"));
  // Closing the only window led on to an exit with code 0, without a request from the test.
  EXPECT_EQ(rt_->stop_code(), 0);
}

TEST_F(AppFixture, SetupFailureStopsWith101) {
  auto rt = std::make_unique<HeadlessRuntime>(false);
  auto app = Builder().setup([](App&) -> Result<void> { return fail("no window"); }).build(test_context(), std::move(rt));
  ASSERT_TRUE(app);
  // Has to start before run(), which writes the message. GetCapturedStderr below ends the capture
  // and returns the text.
  testing::internal::CaptureStderr();
  // A failing setup does not start the loop for good: run() returns 101 and the reason goes to
  // stderr.
  EXPECT_EQ((*app)->run(), 101);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to setup app: no window\n");
}

TEST_F(AppFixture, HooksSeePageLoadsNavigationsNewWindowsAndMenuPicks) {
  std::vector<std::string> loads, menus;
  // The hooks are put on the builder before the application exists; both vectors outlive it within
  // the test.
  start([&](Builder& b) {
    b.on_page_load([&](App&, Webview& w, const PageLoadPayload& p) {
      loads.push_back(w.label() + (p.event == PageLoadEvent::Started ? " started " : " finished ") + p.url);
    });
    b.on_menu_event([&](App&, const MenuEvent& m) { menus.push_back(m.id); });
  });
  EXPECT_TRUE(rt_->load_page("app", "app://localhost/en"));
  // One load gives a started and a finished entry. The pages set when the webviews were created
  // have left none.
  EXPECT_EQ(loads, (std::vector<std::string>{"app started app://localhost/en", "app finished app://localhost/en"}));
  rt_->menu_pick("quit");
  EXPECT_EQ(menus, std::vector<std::string>{"quit"});
  // "app" has no hook for new windows, and without one the request is denied.
  EXPECT_EQ(rt_->new_window_request("app", "https://example.com/"), NewWindowResponse::Deny);

  WebviewAttributes a;
  a.label = "ext2";
  a.url = WebviewUrl::external("https://example.com/");
  a.on_new_window = [](const std::string& url) {
    return url.starts_with("https://ok.") ? NewWindowResponse::Allow : NewWindowResponse::Deny;
  };
  a.on_navigation = [](const std::string& url) { return !url.starts_with("blocked:"); };
  ASSERT_TRUE(app_->add_child_webview("main", std::move(a)));
  EXPECT_EQ(rt_->new_window_request("ext2", "https://ok.example/"), NewWindowResponse::Allow);
  EXPECT_FALSE(rt_->load_page("ext2", "blocked://x"));
  // An address that does not parse makes the creation fail, and no empty webview is left in its
  // place.
  EXPECT_FALSE(app_->add_child_webview("main", {.label = "bad", .url = WebviewUrl::external("not a url")}));
}

TEST_F(AppFixture, AppPluginAnswersIdentityQueries) {
  start();
  // The version comes from the package information in test_context and arrives as a JSON string,
  // hence the quotes.
  EXPECT_EQ(rt_->call("app", "plugin:app|version", json::object())->json, "\"1.2.3\"");
  // This command is not in the table of test_context, so it is refused there.
  EXPECT_FALSE(rt_->call("app", "plugin:app|app_hide", json::object())->ok);
}

// The headers of a call come from the page and could claim another origin. For the captured PDF
// commands the framework puts in the true one and removes whatever spelling the page used.
TEST_F(AppFixture, CapturedPdfCommandsSeeTheOriginOfTheSendingPage) {
  std::map<std::string, std::map<std::string, std::string>> headers;
  start([&](Builder& b) {
    b.app_commands_open_to_any_origin(
        {"read_captured_pdf_range", "get_captured_pdf_preview", "save_external_pdf_preview"});
    // Takes any command and keeps the headers it saw under the command's name.
    b.invoke_handler([&](Invocation& inv) {
      headers[inv.command] = inv.headers;
      inv.resolver.resolve();
      return true;
    });
  });
  // Two spellings of the same header and one unrelated header that has to survive.
  json forged = {{"origin", "http://evil.example"}, {"ORIGIN", "x"}, {"X-Other", "1"}};
  // The true origin is scheme, host and port without path or query, and "null" for about:blank.
  // "get_tabs" is not one of the treated commands, so its headers arrive just as the page sent
  // them.
  struct Case {
    const char* command;
    const char* page;
    std::map<std::string, std::string> seen;
  } cases[] = {
      {"read_captured_pdf_range", "app://localhost/viewer.html", {{"Origin", "app://localhost"}, {"X-Other", "1"}}},
      {"get_captured_pdf_preview", "http://localhost:9090/reader?id=3", {{"Origin", "http://localhost:9090"},
                                                                        {"X-Other", "1"}}},
      {"save_external_pdf_preview", "about:blank", {{"Origin", "null"}, {"X-Other", "1"}}},
      {"get_tabs", "app://localhost/", {{"ORIGIN", "x"}, {"X-Other", "1"}, {"origin", "http://evil.example"}}},
  };
  for (const auto& c : cases) {
    rt_->invoke("app", c.command, json::object(), c.page, forged);
    rt_->pump();
    EXPECT_EQ(headers[c.command], c.seen) << c.command;
  }
}

// The options are free JSON from the page. Whatever their shape, the command still runs and gets
// its origin, and parts that cannot be headers are left out.
TEST_F(AppFixture, OptionsOfAnyShapeStillGiveCapturedPdfCommandsTheirOrigin) {
  std::map<std::string, std::string> seen;
  start([&](Builder& b) {
    b.app_commands_open_to_any_origin({"read_captured_pdf_range"});
    b.invoke_handler([&](Invocation& inv) {
      seen = inv.headers;
      inv.resolver.resolve();
      return true;
    });
  });
  // Null, a number, headers given as a list, and headers with a forged origin next to a value that
  // is not text.
  for (const char* options : {"null", "3", R"({"headers":[1],"keep":true})", R"({"headers":{"origin":"x","A":2}})"}) {
    // Cleared so that the result of the previous round cannot pass for this one.
    seen.clear();
    rt_->post_message("app", "app://localhost/viewer.html",
                      fmt::format(R"({{"cmd":"read_captured_pdf_range","callback":1,"options":{}}})", options));
    rt_->pump();
    EXPECT_EQ(seen, (std::map<std::string, std::string>{{"Origin", "app://localhost"}})) << options;
  }
}

// A declared byte-array argument is read straight into bytes; whatever the page sends, the
// command sees what the generic reading gives an undeclared twin: the same bytes, the same
// argument errors, and no answer where the text is no JSON.
TEST_F(AppFixture, ByteArrayArgumentsReadStraightIntoBytesAnswerAsGenericOnesDo) {
  std::map<std::string, bool> straight;  // command -> whether any of its calls had bytes read straight
  start([&](Builder& b) {
    // Declares two arguments of "save" and none of "plain", which runs through the same handler
    // for comparison.
    b.byte_array_arguments({{"save", "bytes"}, {"save", "other"}});
    b.invoke_handler([&](Invocation& inv) {
      if (inv.command != "save" && inv.command != "plain") return false;
      // Bytes that were read straight are listed here, so this tells which way the argument took;
      // the answers alone could not.
      if (inv.byte_arguments.contains("bytes")) straight[inv.command] = true;
      // The path is read first, so a call with a missing path and bad bytes reports the path.
      auto path = arg<std::string>(inv, "path");
      if (!path) return inv.resolver.reject(path.error()), true;
      auto bytes = arg<SharedBytes>(inv, "bytes");
      if (!bytes) return inv.resolver.reject(bytes.error()), true;
      // The shared bytes and a copied vector have to agree, whichever way they were read.
      if (auto copy = arg<Bytes>(inv, "bytes"); !copy || *copy != **bytes) return inv.resolver.reject("copy"), true;
      // Optional: a missing note is no error and shows as "-" in the answer.
      auto note = arg<std::optional<std::string>>(inv, "note");
      if (!note) return inv.resolver.reject(note.error()), true;
      // nlohmann::json writes object keys in sorted order, so the answer reads bytes, note, path,
      // and it can be compared as text.
      inv.resolver.resolve(json{{"path", *path}, {"bytes", **bytes}, {"note", note->value_or("-")}});
      return true;
    });
  });
  auto wv = rt_->webview("app");
  uint32_t id = 100;
  // Posts the payload text under a command; the answer's ok flag and text, or nothing.
  auto send = [&](const std::string& message) -> std::optional<std::pair<bool, std::string>> {
    // An answer is recognised by the list growing, since a message that is no JSON leaves no
    // trace.
    size_t before = wv->responses().size();
    rt_->post_message("app", "app://localhost/", message);
    rt_->pump();
    if (wv->responses().size() == before) return std::nullopt;
    const auto& r = wv->responses().back();
    return std::make_pair(r.ok, r.json);
  };
  auto call = [&](const char* command, const std::string& payload) {
    // Two numbers per call, one for success and one for the error: the first call uses 102 and
    // 103.
    id += 2;
    return send(fmt::format(R"({{"cmd":"{}","callback":{},"error":{},"payload":{}}})", command, id, id + 1, payload));
  };
  // The first faulty element decides the error, and of a repeated key the last value counts, even
  // if an earlier one was faulty. In the answers "{}" stands for the command's name.
  struct Case {
    const char* payload;
    const char* answer;  // nullptr: no answer at all
    bool ok;
  } cases[] = {
      {R"({"path":"p","bytes":[0,1,9,10,99,100,255]})", R"({"bytes":[0,1,9,10,99,100,255],"note":"-","path":"p"})", true},
      {R"({ "bytes" : [ 7 ,8, 9 ] , "path" : "p" , "note":"n"})", R"({"bytes":[7,8,9],"note":"n","path":"p"})", true},
      {R"({"path":"p","bytes":[]})", R"({"bytes":[],"note":"-","path":"p"})", true},
      {R"({"path":"p","bytes":[1,256]})",
       R"("invalid args `bytes` for command `{}`: invalid value: integer `256`, expected u8")", false},
      {R"({"path":"p","bytes":[1,-1,300]})",
       R"("invalid args `bytes` for command `{}`: invalid value: integer `-1`, expected u8")", false},
      {R"({"path":"p","bytes":[2.5]})",
       R"("invalid args `bytes` for command `{}`: invalid type: floating point `2.5`, expected u8")", false},
      {R"({"path":"p","bytes":[1e2]})",
       R"("invalid args `bytes` for command `{}`: invalid type: floating point `100.0`, expected u8")", false},
      {R"({"path":"p","bytes":[1,"7",[2]]})",
       R"("invalid args `bytes` for command `{}`: invalid type: string \"7\", expected u8")", false},
      {R"({"path":"p","bytes":[[2]]})",
       R"("invalid args `bytes` for command `{}`: invalid type: sequence, expected u8")", false},
      {R"({"path":"p","bytes":"AQI="})",
       R"("invalid args `bytes` for command `{}`: invalid type: string \"AQI=\", expected a sequence")", false},
      {R"({"path":"p","bytes":null})",
       R"("invalid args `bytes` for command `{}`: invalid type: null, expected a sequence")", false},
      {R"({"path":"p"})", R"("invalid args `bytes` for command `{}`: command {} missing required key bytes")", false},
      {R"({"bytes":[256]})", R"("invalid args `path` for command `{}`: command {} missing required key path")", false},
      {R"({"path":"p","bytes":[1],"bytes":"x"})",
       R"("invalid args `bytes` for command `{}`: invalid type: string \"x\", expected a sequence")", false},
      {R"({"path":"p","bytes":"x","bytes":[9],"other":[1,2]})", R"({"bytes":[9],"note":"-","path":"p"})", true},
      {R"({"path":"p","bytes":[1,256],"bytes":[3]})", R"({"bytes":[3],"note":"-","path":"p"})", true},
      {R"([1,2])", R"("invalid args `path` for command `{}`: command {} missing required key path")", false},
      {R"({"path":"p","bytes":[01]})", nullptr, false},
      {R"({"path":"p","bytes":[1,]})", nullptr, false},
      {R"({"path":"p","bytes":[1 2]})", nullptr, false},
      {R"({"path":"p","bytes":[1,2)", nullptr, false},
      {R"({"path":"p","bytes":[1,2.]})", nullptr, false},
  };
  for (const auto& c : cases) {
    // Both commands get the same payload and are held to the same answer.
    for (const char* command : {"save", "plain"}) {
      auto got = call(command, c.payload);
      if (!c.answer) {
        EXPECT_FALSE(got) << command << " " << c.payload;
        continue;
      }
      ASSERT_TRUE(got) << command << " " << c.payload;
      EXPECT_EQ(got->first, c.ok) << command << " " << c.payload;
      std::string expected = c.answer;
      // Replaces each "{}" by the name, since some texts hold it twice. The names contain no "{}",
      // so the loop ends.
      for (size_t at; (at = expected.find("{}")) != std::string::npos;) expected.replace(at, 2, command);
      EXPECT_EQ(got->second, expected) << command << " " << c.payload;
    }
  }
  // Without this pair of checks the test would also pass if the direct reading were never used.
  EXPECT_TRUE(straight["save"]);
  EXPECT_FALSE(straight["plain"]);

  // The command may come after its payload, or twice: the last one decides how it is read.
  auto late = send(R"({"payload":{"path":"p","bytes":[5,6]},"callback":1,"cmd":"save"})");
  // The payload was read before the command was known, and the bytes are still complete.
  ASSERT_TRUE(late);
  EXPECT_EQ(late->second, R"({"bytes":[5,6],"note":"-","path":"p"})");
  auto twice = send(R"({"cmd":"save","payload":{"path":"p","bytes":[5]},"callback":3,"cmd":"plain"})");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->second, R"({"bytes":[5],"note":"-","path":"p"})");
  // The payload came while "save" was the command, but the last command, "plain", must not see
  // bytes that were read straight.
  EXPECT_FALSE(straight["plain"]);
  // A base64 "bytes" body wins over the payload, as for every command.
  auto body = send(R"({"cmd":"save","callback":5,"payload":{"path":"p","bytes":[5]},"bytes":"AQI="})");
  ASSERT_TRUE(body);
  // The payload does hold a path; it fails because the base64 body has taken the payload's place.
  EXPECT_FALSE(body->first);
  EXPECT_EQ(body->second,
            R"("invalid args `path` for command `save`: command save expected a value for key path but the IPC call used a bytes payload")");
}

TEST_F(AppFixture, AnswersAndEventsWithBytesThatAreNotUtf8ReachThePage) {
  // C3 opens a two-byte character but a space follows, and FF does not occur in UTF-8. Each of the
  // two becomes the replacement character EF BF BD.
  const std::string broken = "caf\xC3 \xFF";
  start([&](Builder& b) {
    b.invoke_handler([&](Invocation& inv) {
      inv.resolver.resolve(json{{"name", broken}});
      return true;
    });
  });
  ASSERT_TRUE(rt_->call("app", "plugin:event|listen", {{"event", "file"}, {"handler", 1}})->ok);
  auto r = rt_->call("app", "get_tabs", json::object());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok);
  // Parsing succeeds, so the page got valid JSON, with the readable text around the two bytes
  // unchanged.
  EXPECT_EQ(json::parse(r->json)["name"], "caf\xEF\xBF\xBD \xEF\xBF\xBD");
  app_->emit("file", broken);
  rt_->pump();
  ASSERT_EQ(rt_->webview("app")->events().size(), 1u);
  // Events take the same repair as answers; without it the payload could not be written as JSON.
  EXPECT_EQ(rt_->webview("app")->events()[0].second, "caf\xEF\xBF\xBD \xEF\xBF\xBD");
}

// The prefix alone sends a call to the table, even if the plugin or command part is missing, so
// such a name cannot pass as an application command.
TEST_F(AppFixture, EveryPluginPrefixedCallIsCheckedByTheTable) {
  start();
  for (const char* command : {"plugin:echo", "plugin:", "plugin:echo|"}) {
    auto r = rt_->call("app", command, json::object());
    ASSERT_TRUE(r) << command;
    EXPECT_EQ(json::parse(r->json), std::string("Command ") + command + " not allowed by ACL");
  }
}

TEST(PluginBuilder, RefusesInvalidNames) {
  // Empty, a capital letter, a space, a leading dash and an underscore. The name becomes part of
  // the "plugin:name|command" form.
  for (const char* name : {"", "Ferrule", "a b", "-x", "x_y"}) EXPECT_FALSE(PluginBuilder(name).build()) << name;
  EXPECT_TRUE(PluginBuilder("ferrule").build());
}

TEST(BuilderTest, RefusesDuplicateAndReservedPlugins) {
  // Takes the plugin out of the result without a check, so it is for valid names only.
  auto make = [](const char* n) { return std::move(*PluginBuilder(n).build()); };
  EXPECT_FALSE(Builder().plugin(make("a")).plugin(make("a")).build({}, std::make_unique<HeadlessRuntime>()));
  // A plugin called "event" would clash with the framework's own event commands.
  EXPECT_FALSE(Builder().plugin(make("event")).build({}, std::make_unique<HeadlessRuntime>()));
  // A null runtime is reported as a failed build and not left to break later in run().
  EXPECT_FALSE(Builder().build({}, nullptr));
}

}  // namespace
}  // namespace fw
