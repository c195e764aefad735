// The dialog, shell and updater plugins as pages call them on the headless backend: what each
// command accepts and answers, the links the shell refuses, and which page may use an update
// another page found.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "desktop/framework/core/dialogs.hpp"
#include "desktop/framework/headless/headless.hpp"
#include "desktop/framework/plugins/dialog.hpp"
#include "desktop/framework/plugins/shell.hpp"
#include "desktop/framework/plugins/updater.hpp"

namespace fw::plugins {
namespace {

using nlohmann::json;

// A release the fake facility offers; it counts what it was asked to do.
class FakeRelease final : public AvailableUpdate {
 public:
  // Carries no "rid": the check command adds that field itself once it has stored the release for
  // the page.
  json metadata() const override { return {{"version", "9.0.0"}, {"currentVersion", "1.0.0"}, {"date", nullptr}, {"body", "notes"}}; }
  // Counts the attempt before it looks at fail_download, so a failed download raises the counter
  // too.
  UpdateResult<void> download() override {
    ++downloads;
    // The text is a JSON object, which the plugin passes on as it stands, so the page gets a
    // record with a code and not a quoted string.
    if (fail_download) return std::unexpected(R"({"code":"DOWNLOAD_FAILED","phase":"download"})");
    return {};
  }
  UpdateResult<void> install() override {
    // dump() puts the message in quotes, because a failure has to be the text of one JSON value.
    if (downloads == 0) return std::unexpected(json("the update has not been downloaded").dump());
    ++installs;
    return {};
  }
  // Atomic because the plugin's work changes them on worker threads while the test reads them on
  // its own.
  std::atomic<int> downloads{0}, installs{0};
  // A plain bool is enough: the test sets it before the call whose worker thread reads it, and
  // starting a thread orders the two.
  bool fail_download = false;
};

// Runs an application with the three plugins and two webviews, "app" and "ext2", in one window. A
// test queues dialog answers or sets offer_, then sends a page command through call() and looks at
// the answer and at what the fakes recorded.
class PagePlugins : public ::testing::Test {
 protected:
  void SetUp() override {
    Builder builder;
    builder.plugin(std::make_unique<DialogPlugin>());
    builder.plugin(std::make_unique<ShellPlugin>());
    UpdaterFacility facility;
    // Runs on a worker thread and reads offer_ at that moment, so a test decides before each check
    // whether there is a release. A null pointer inside a successful result means there is none.
    facility.check = [this]() -> UpdateResult<std::shared_ptr<AvailableUpdate>> {
      if (offer_) return offer_;
      return nullptr;
    };
    // Gives each piece of work its own thread and keeps it, so that TearDown can wait for it.
    facility.run_blocking = [this](std::function<void()> work) { workers_.emplace_back(std::move(work)); };
    builder.plugin(std::make_unique<UpdaterPlugin>(std::move(facility)));
    builder.setup([](App& app) -> Result<void> {
      // The window has to exist before the webviews, which are added to it by its label "main".
      auto w = app.create_window({"main", "Main", {800, 600}});
      if (!w) return std::unexpected(w.error());
      for (const char* label : {"app", "ext2"}) {
        WebviewAttributes a;
        a.label = label;
        a.url = WebviewUrl::app("index.html");
        if (auto v = app.add_child_webview("main", std::move(a)); !v) return std::unexpected(v.error());
      }
      return {};
    });
    AppContext ctx;
    ctx.config.identifier = "com.example.test";
    acl::AccessTable table;
    acl::CommandGrant grant;
    // Matches both webviews, so the access table admits the listed commands from either. A refusal
    // in these tests therefore comes from the plugin or from resource ownership.
    grant.webviews.push_back(*acl::LabelPattern::compile("*"));
    for (const char* key : {"plugin:dialog|ask", "plugin:dialog|confirm", "plugin:dialog|message", "plugin:dialog|open",
                            "plugin:dialog|save", "plugin:shell|open", "plugin:shell|execute", "plugin:shell|spawn",
                            "plugin:shell|kill", "plugin:shell|stdin_write", "plugin:updater|check",
                            "plugin:updater|download", "plugin:updater|install", "plugin:updater|download_and_install",
                            "plugin:resources|close"}) {
      table.allowed_commands[key].push_back(grant);
    }
    ctx.authority = acl::AccessAuthority({}, std::move(table));
    auto rt = std::make_unique<headless::HeadlessRuntime>();
    // Taken before the runtime is moved into the application. It does not own the runtime, so it
    // can be used only as long as app_ lives.
    rt_ = rt.get();
    // The fake dialogs get a way to post work to the runtime's loop. The lambda reads rt_ when it
    // runs, so rt_ has to be set by then.
    dialogs_ = std::make_shared<ScriptedDialogs>([this](std::function<void()> f) { (void)rt_->post(std::move(f)); });
    rt_->set_dialogs(dialogs_);
    auto built = builder.build(std::move(ctx), std::move(rt));
    ASSERT_TRUE(built) << built.error().message;
    app_ = std::move(*built);
    // Comes back without running the loop to its end; call() pumps it from then on.
    app_->run();
  }
  void TearDown() override {
    // Joined before the application goes away, since the work holds a resolver and the resource
    // table. Destroying a thread that is still joinable would also end the process.
    for (auto& t : workers_) t.join();
    app_.reset();
  }

  // Sends a command as a page of the given webview would and pumps the loop until the answer with
  // that id is there. Returns the ok flag and the parsed answer.
  std::pair<bool, json> call(const std::string& command, const json& args, const std::string& label = "app") {
    auto w = rt_->webview(label);
    uint32_t id = rt_->invoke(label, command, args, std::string("app://localhost/index.html"));
    // Updater answers come from a worker thread, so a single pump could miss them.
    bool answered = rt_->pump_until([&] { return w->response_for(id).has_value(); });
    EXPECT_TRUE(answered) << command;
    // This pair looks like a refusal, so the failed expectation above is what tells a missing
    // answer from a refused command.
    if (!answered) return {false, nullptr};
    auto r = *w->response_for(id);
    return {r.ok, json::parse(r.json)};
  }

  headless::HeadlessRuntime* rt_ = nullptr;
  std::shared_ptr<ScriptedDialogs> dialogs_;
  std::unique_ptr<App> app_;
  // Shared with the resource table once a check has found it, so the test can still read its
  // counters after a page has closed the resource.
  std::shared_ptr<FakeRelease> offer_;
  std::vector<std::thread> workers_;
};

TEST_F(PagePlugins, DialogsAnswerWhatTheUserChose) {
  dialogs_->push_save_answer("/home/u/report.pdf");
  auto saved = call("plugin:dialog|save", {{"options", {{"title", "Save"}, {"defaultPath", "/tmp/report.pdf"},
                                                        {"filters", {{{"name", "PDF"}, {"extensions", {"pdf"}}}}}}}});
  EXPECT_EQ(saved, (std::pair<bool, json>{true, "/home/u/report.pdf"}));
  // No answer is queued for this one. A cancelled dialog is a success with null, not an error.
  EXPECT_EQ(call("plugin:dialog|save", json::object()), (std::pair<bool, json>{true, nullptr}));  // cancelled

  dialogs_->push_open_answer(std::vector<std::string>{"/a", "/b"});
  // With "multiple" the answer is an array; without it, as in the next call, the single path comes
  // as a bare string.
  EXPECT_EQ(call("plugin:dialog|open", {{"options", {{"multiple", true}}}}), (std::pair<bool, json>{true, {"/a", "/b"}}));
  dialogs_->push_open_answer(std::vector<std::string>{"/a"});
  EXPECT_EQ(call("plugin:dialog|open", json::object()), (std::pair<bool, json>{true, "/a"}));

  dialogs_->push_question_answer(true);
  EXPECT_EQ(call("plugin:dialog|ask", {{"message", "Go?"}, {"options", {{"kind", "warning"}}}}),
            (std::pair<bool, json>{true, true}));
  // The one queued answer went to ask, so confirm finds none and reports false.
  EXPECT_EQ(call("plugin:dialog|confirm", {{"message", "Sure?"}}), (std::pair<bool, json>{true, false}));
  EXPECT_EQ(call("plugin:dialog|message", {{"message", "Done"}}), (std::pair<bool, json>{true, nullptr}));

  auto shown = dialogs_->shown();
  // Two saves, two opens, then ask, confirm and message: ask is at index 4 and message at index 6.
  ASSERT_EQ(shown.size(), 7u);
  // For a save the recorded text is the file name of "/tmp/report.pdf", without its folder.
  EXPECT_EQ(shown[0].text, "report.pdf");
  EXPECT_EQ(shown[0].title, "Save");
  // The parent is the window that holds the calling webview, not the webview's own label "app".
  EXPECT_EQ(shown[0].parent_window, "main");
  EXPECT_EQ(shown[4].kind, "question");
  EXPECT_EQ(shown[6].text, "Done");

  // Malformed options are refused before any dialog opens.
  for (const json& bad : {json{{"options", "x"}}, json{{"options", {{"title", 3}}}},
                          json{{"options", {{"filters", {{{"name", "x"}}}}}}}, json{{"options", {{"multiple", "yes"}}}},
                          json{{"options", {{"kind", "fatal"}}}}}) {
    auto r = call("plugin:dialog|open", bad);
    EXPECT_FALSE(r.first) << bad.dump();
  }
  EXPECT_FALSE(call("plugin:dialog|ask", json::object()).first);  // no message
  // Unchanged after five malformed opens and one ask without a message.
  EXPECT_EQ(dialogs_->shown().size(), 7u);
}

// Sends links through the shell's open command and compares the answer with what reached the
// runtime. The commands that deal with processes are granted in the fixture, so their refusal is
// the plugin's own.
TEST_F(PagePlugins, TheShellOpensOnlyWebAndMailLinksAndRunsNothing) {
  struct Case {
    std::string link;
    std::optional<std::string> opened;  // in the form handed to the system
  };
  const Case cases[] = {
      {"https://example.org/a b", "https://example.org/a%20b"},
      {"HTTP://Example.org", "http://example.org/"},
      {"mailto:someone@example.org", "mailto:someone@example.org"},
      {"tel:+4912345", "tel:+4912345"},
      {"file:///etc/passwd", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"data:text/html,<b>x</b>", std::nullopt},
      {"https://user:pw@example.org/", std::nullopt},
      {"/usr/bin/xterm", std::nullopt},
      {"smb://host/share", std::nullopt},
      {"mailto:", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // The list grows over the whole loop, so a case is judged by the change in its size.
    auto before = rt_->opened_urls().size();
    auto r = call("plugin:shell|open", {{"path", c.link}});
    EXPECT_EQ(r.first, c.opened.has_value()) << c.link << ": " << r.second.dump();
    if (c.opened) {
      // Fatal, because back() on an empty list would be undefined.
      ASSERT_EQ(rt_->opened_urls().size(), before + 1) << c.link;
      EXPECT_EQ(rt_->opened_urls().back(), *c.opened);
    } else {
      EXPECT_EQ(rt_->opened_urls().size(), before) << c.link;
    }
  }
  // The link alone would be accepted, as the first case shows for the same host; naming a program
  // to open it with is what gets it refused.
  auto with = call("plugin:shell|open", {{"path", "https://example.org/"}, {"with", "/usr/bin/xterm"}});
  EXPECT_FALSE(with.first);
  for (const auto& [command, args] : std::vector<std::pair<std::string, json>>{
           {"plugin:shell|execute", {{"program", "sh"}, {"args", {"-c", "touch /tmp/pwned"}}}},
           {"plugin:shell|spawn", {{"program", "/bin/sh"}, {"args", json::array()}}},
           {"plugin:shell|kill", {{"pid", 1}}},
           {"plugin:shell|stdin_write", {{"pid", 1}, {"buffer", "x"}}}}) {
    auto r = call(command, args);
    EXPECT_FALSE(r.first) << command;
  }
  // The text is the plugin's and names the program, which shows that the call got past the access
  // table.
  EXPECT_EQ(call("plugin:shell|execute", {{"program", "sh"}}).second, "program not allowed on the configured shell scope: sh");
  // The plugin itself brings a page script; the application decides whether pages get it.
  EXPECT_TRUE(ShellPlugin().initialization_script());
}

TEST_F(PagePlugins, AnUpdateBelongsToThePageThatFoundIt) {
  // offer_ is still empty here, so the check succeeds with null.
  EXPECT_EQ(call("plugin:updater|check", json::object()), (std::pair<bool, json>{true, nullptr}));
  offer_ = std::make_shared<FakeRelease>();
  auto found = call("plugin:updater|check", json::object());
  ASSERT_TRUE(found.first) << found.second.dump();
  EXPECT_EQ(found.second["version"], "9.0.0");
  // Kept as JSON and sent back unchanged in the later calls.
  auto rid = found.second["rid"];
  ASSERT_TRUE(rid.is_number_unsigned());

  // Another webview knows nothing of it.
  EXPECT_FALSE(call("plugin:updater|download", {{"rid", rid}}, "ext2").first);
  // Closing is bound to the owner as well: "ext2" knows the right number and still cannot drop the
  // resource of "app".
  EXPECT_FALSE(call("plugin:resources|close", {{"rid", rid}}, "ext2").first);
  EXPECT_EQ(offer_->downloads.load(), 0);

  // The lookup succeeds here; the refusal comes from the release itself, whose download counter is
  // still 0.
  EXPECT_FALSE(call("plugin:updater|install", {{"rid", rid}}).first);  // nothing downloaded yet
  EXPECT_EQ(call("plugin:updater|download_and_install", {{"rid", rid}}), (std::pair<bool, json>{true, nullptr}));
  EXPECT_EQ(offer_->downloads.load(), 1);
  EXPECT_EQ(offer_->installs.load(), 1);

  offer_->fail_download = true;
  auto failed = call("plugin:updater|download", {{"rid", rid}});
  // The error arrives as an object, the release's own JSON, and not as a string holding JSON.
  EXPECT_EQ(failed, (std::pair<bool, json>{false, {{"code", "DOWNLOAD_FAILED"}, {"phase", "download"}}}));

  EXPECT_EQ(call("plugin:resources|close", {{"rid", rid}}), (std::pair<bool, json>{true, nullptr}));
  // The release still lives through offer_, but its number no longer leads to it.
  EXPECT_FALSE(call("plugin:updater|download", {{"rid", rid}}).first);

  // A page that loads anew lets go of what the old page held.
  auto again = call("plugin:updater|check", json::object());
  ASSERT_TRUE(again.first);
  // The start of a load is enough to drop the resources. The download counter stands at 2 by now,
  // so the release itself would agree to install and the refusal has to come from the lookup.
  rt_->page_load("app", "app://localhost/other.html", PageLoadEvent::Started);
  EXPECT_FALSE(call("plugin:updater|install", {{"rid", again.second["rid"]}}).first);
}

}  // namespace
}  // namespace fw::plugins
