// Downloads that pages start, on the real application with the headless backend: the engine's
// side is a scripted download handle, the user's side the scripted dialogs.
#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <memory>

#include "desktop/downloads/captured_pdf.hpp"
#include "desktop/downloads/website_download.hpp"
#include "desktop/framework/core/dialogs.hpp"
#include "desktop/tabs/commands.hpp"
#include "desktop/tabs/model.hpp"
#include "desktop/tabs/popups.hpp"
#include "desktop/log/desktop_log.hpp"
#include "fixture.hpp"

namespace desktop::app::testing {
namespace {

namespace dl = desktop::downloads;

// How long a wait for the application's next state may take on a loaded machine.
constexpr std::chrono::seconds kPatience{30};

// What the engine would see of one download.
struct Engine {
  // Holds the first path the application answers with. It stays empty while a save dialog is open,
  // and after a refusal.
  std::optional<std::string> destination;
  bool cancelled = false;
  bool cancelled_before_destination = false;
  // The tests here leave this at 0, so received_bytes() reports nothing. The size limit test
  // reports its bytes through the received handler instead.
  uint64_t received = 0;
};

// The application owns the handle through a unique_ptr and may drop it at a moment of its own
// choosing. What happened is therefore written to the shared Engine, which the test still holds
// and can read after the handle is gone.
class ScriptedDownload final : public fw::Download {
 public:
  ScriptedDownload(std::shared_ptr<Engine> engine, bool main_frame, uintptr_t id,
                   std::optional<fw::PublicRequest> request = std::nullopt)
      : engine_(std::move(engine)), main_frame_(main_frame), id_(id), request_(std::move(request)) {}
  // A handle dropped without an answer counts as a refusal, so a test waiting on `cancelled` sees
  // it just as it sees an explicit cancel(). Once a destination is set, dropping the handle
  // changes nothing.
  ~ScriptedDownload() override {
    if (!engine_->destination && !engine_->cancelled) {
      engine_->cancelled = engine_->cancelled_before_destination = true;
    }
  }
  // The first answer wins: a second path, or one that comes after a cancel, is ignored.
  void destination(const std::string& path) override {
    if (!engine_->destination && !engine_->cancelled) engine_->destination = path;
  }
  // The two flags tell a refusal from an abort. A cancel with no destination sets both, while a
  // cancel after a destination was given sets just `cancelled`, since the engine may already have
  // written bytes.
  void cancel() override {
    if (!engine_->destination) engine_->cancelled_before_destination = true;
    engine_->cancelled = true;
  }
  std::optional<fw::PublicRequest> original_public_request() const override { return request_; }
  uint64_t received_bytes() const override { return engine_->received; }
  bool main_frame() const override { return main_frame_; }
  uintptr_t identity() const override { return id_; }

 private:
  std::shared_ptr<Engine> engine_;
  bool main_frame_;
  uintptr_t id_;
  std::optional<fw::PublicRequest> request_;
};

void write_file(const std::filesystem::path& p, const std::string& text) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // bytes can be read back as soon as the function returns. Existing contents are truncated.
  std::ofstream(p, std::ios::binary) << text;
}

// A small text in the shape of a PDF. Its size also serves as the announced length, so what is
// announced and what is written agree.
const std::string kPdf = "%PDF-1.4\n1 0 obj << >> endobj\ntrailer << >>\n%%EOF\n";

class WebsiteDownloads : public AppFixture {
 protected:
  void SetUp() override {
    // This has to come first, because the lines below already use the running application through
    // rt_ and app_. The dialogs are replaced before a test starts its first download.
    start();
    dialogs_ = std::make_shared<fw::ScriptedDialogs>([this](std::function<void()> f) { (void)rt_->post(std::move(f)); });
    app_->runtime().set_dialogs(dialogs_);
    auto workspace = rt_->webview("app");
    ASSERT_TRUE(workspace);
    ASSERT_TRUE(workspace->download_handlers()) << "the workspace takes its downloads from the start";
    // Kept as a copy, and used by start_download() and finished() when a test names no other
    // webview's handlers.
    handlers_ = *workspace->download_handlers();
    folder_ = root_ / "Downloads";
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override {
    // Downloads are shut down before the base fixture takes the application apart, so operations a
    // test left running end while the application is still there.
    dl::shutdown_downloads();
    AppFixture::TearDown();
  }
  // A reference into the application's own state: assigning through it changes the live settings,
  // so a test can alter limits between two downloads.
  dl::DownloadSettings& settings() { return app_->state<dl::DownloadSettings>()->get(); }
  std::shared_ptr<Engine> start_download(const std::string& name, std::optional<int64_t> expected = std::nullopt,
                                         bool main_frame = false, fw::DownloadHandlers* on = nullptr) {
    // Plays the engine announcing a download. The pump runs what the start posted, so a capture
    // that needs no dialog has its destination when this returns. A download that asks the user
    // may still be waiting, and its test has to pump until the destination appears.
    auto engine = std::make_shared<Engine>();
    (on ? *on : handlers_).started(std::make_unique<ScriptedDownload>(engine, main_frame, ++next_identity_), name,
                                   expected);
    // The call above has already raised the counter, so this is the identity the handle carries:
    // 101 for the first download of a test, then 102. finished() looks it up here.
    identities_[engine.get()] = next_identity_;
    rt_->pump();
    return engine;
  }
  // Reports the end of a download by its identity. `on` must be the same handlers the download was
  // started with, or the report goes to another webview.
  void finished(const std::shared_ptr<Engine>& engine, bool ok, fw::DownloadHandlers* on = nullptr) {
    (on ? *on : handlers_).finished(identities_[engine.get()], ok);
    rt_->pump();
  }
  std::vector<std::string> wait_messages(size_t n) {
    // The count runs from the start of the test, not from the last call, so callers add up earlier
    // messages: wait_messages(3) after two old ones waits for one more. If the wait runs out, the
    // list is returned as it is and may be shorter than n.
    rt_->pump_until([&] { return dialogs_->messages().size() >= n; }, kPatience);
    return dialogs_->messages();
  }
  size_t open_tabs() {
    return app_->state<tabs::SharedTabs>()->get().with([](tabs::TabsState& s) { return s.order.size(); });
  }
  std::vector<std::filesystem::path> captures() {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    // The error_code overload gives an empty list when the cache folder does not exist, where the
    // plain constructor would throw.
    for (auto& e : std::filesystem::directory_iterator(data_dir() / "captured-pdf-preview-cache", ec)) {
      out.push_back(e.path());
    }
    return out;
  }

  std::shared_ptr<fw::ScriptedDialogs> dialogs_;
  fw::DownloadHandlers handlers_;
  std::filesystem::path folder_;
  uintptr_t next_identity_ = 100;
  // Keyed by the address of the Engine. start_download() overwrites the entry, so an address used
  // again for a later Engine gets the new identity.
  std::map<Engine*, uintptr_t> identities_;
};

TEST_F(WebsiteDownloads, AnAttachmentReplacesItsDestinationOnlyWhenFinished) {
  auto destination = folder_ / "report.pdf";
  write_file(destination, "old");
  dialogs_->push_save_answer("file://" + destination.string());
  auto engine = start_download("../../report?.pdf");
  rt_->pump_until([&] { return engine->destination.has_value(); }, kPatience);
  ASSERT_TRUE(engine->destination);
  auto shown = dialogs_->shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].kind, "save");
  // The page suggested \"../../report?.pdf\": the folders in front and the question mark are gone
  // before the user sees the name.
  EXPECT_EQ(shown[0].text, "report.pdf");
  EXPECT_EQ(shown[0].parent_window, "main");

  // The engine writes beside the destination, which keeps the old file until the end.
  std::filesystem::path temp(*engine->destination);
  // The layout is Downloads/.quillary-download-…/download: a fixed file name inside a folder made
  // for this download, so the user's chosen name does not appear until the end.
  EXPECT_EQ(temp.filename(), "download");
  EXPECT_EQ(temp.parent_path().parent_path(), folder_);
  EXPECT_TRUE(temp.parent_path().filename().string().starts_with(".quillary-download-"));
  write_file(temp, "new contents");
  EXPECT_EQ(slurp(destination), "old");

  finished(engine, true);
  EXPECT_EQ(slurp(destination), "new contents");
  EXPECT_FALSE(std::filesystem::exists(temp.parent_path()));
  EXPECT_TRUE(dialogs_->messages().empty());
  EXPECT_EQ(dl::operation_count(), 0u);
}

TEST_F(WebsiteDownloads, CancelledFailedAndUnwritableDestinationsLeaveTheOldFile) {
  auto destination = folder_ / "a.bin";
  write_file(destination, "old");

  // The user cancels the dialog: the download is refused, nothing is left, nothing is said.
  auto cancelled = start_download("a.bin");
  // No save answer was pushed, and the scripted dialog plays that as the user cancelling.
  rt_->pump_until([&] { return cancelled->cancelled; }, kPatience);
  EXPECT_TRUE(cancelled->cancelled_before_destination);

  // The engine reports a failure after writing part of the file.
  dialogs_->push_save_answer(destination.string());
  auto failed = start_download("a.bin");
  rt_->pump_until([&] { return failed->destination.has_value(); }, kPatience);
  ASSERT_TRUE(failed->destination);
  // The partial bytes go to the temporary file, which is why the old contents can still be checked
  // at the end of the test.
  write_file(*failed->destination, "partial");
  finished(failed, false);
  EXPECT_EQ(wait_messages(1), (std::vector<std::string>{std::string(dl::kWebsiteDownloadFailed)}));

  // Destinations that are not local files or lie in a missing folder.
  dialogs_->push_save_answer("https://example.com/a.bin");
  dialogs_->push_save_answer((folder_ / "gone" / "a.bin").string());
  auto remote = start_download("a.bin");
  auto missing = start_download("a.bin");
  auto messages = wait_messages(3);
  EXPECT_EQ(messages[1], dl::kNotLocalMessage);
  EXPECT_EQ(messages[2], dl::kFolderMessage);
  EXPECT_TRUE(remote->cancelled && missing->cancelled);

  // A destination that cannot be replaced (a folder) keeps what it was.
  auto folder_destination = folder_ / "taken";
  std::filesystem::create_directories(folder_destination / "inside");
  dialogs_->push_save_answer(folder_destination.string());
  auto blocked = start_download("taken");
  rt_->pump_until([&] { return blocked->destination.has_value(); }, kPatience);
  ASSERT_TRUE(blocked->destination);
  write_file(*blocked->destination, "new");
  // The destination was accepted although a folder stands there; the refusal comes at this point,
  // when the finished file should take its place. The engine reported success, so the message is
  // about replacing and not about a failed download.
  finished(blocked, true);
  EXPECT_EQ(wait_messages(4)[3], dl::kNotReplacedMessage);
  EXPECT_TRUE(std::filesystem::is_directory(folder_destination / "inside"));

  EXPECT_EQ(slurp(destination), "old");
  // One sweep covers the cases above: whichever way a download ended, its temporary folder must be
  // gone.
  for (auto& e : std::filesystem::directory_iterator(folder_)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".quillary-download-")) << e.path();
  }
  // shown() also lists the save dialogs, so the title is checked on messages alone.
  for (const auto& s : dialogs_->shown()) {
    if (s.kind == "message") EXPECT_EQ(s.title, "Download failed");
  }
}

TEST_F(WebsiteDownloads, MessagesShowOneAtATimeInOrder) {
  dialogs_->hold_messages(true);
  dl::failure(*app_, "app", "first");
  dl::failure(*app_, "app", "second");
  dl::failure(*app_, "app", "third");
  rt_->pump();
  // With messages held, the first stays open and the other two must wait behind it. If they were
  // shown at once, the list would already have three entries here.
  EXPECT_EQ(dialogs_->messages(), (std::vector<std::string>{"first"}));
  dialogs_->release_messages();
  dialogs_->hold_messages(false);
  EXPECT_EQ(wait_messages(3), (std::vector<std::string>{"first", "second", "third"}));
}

TEST_F(WebsiteDownloads, AnInlinePdfIsCapturedAndOpensTheReader) {
  size_t before = open_tabs();
  // A main frame download with an announced length. Unlike the attachment tests, it pushes no save
  // answer, because a capture goes to the application's own cache without asking.
  auto engine = start_download("paper.pdf", int64_t(kPdf.size()), true);
  ASSERT_TRUE(engine->destination) << "no public request: written natively at once";
  std::filesystem::path document(*engine->destination);
  EXPECT_EQ(document.filename(), "document.pdf");
  EXPECT_TRUE(document.parent_path().filename().string().starts_with("capture-"));
  write_file(document, kPdf);
  finished(engine, true);
  // The streamed front() is evaluated only when the check fails, so it is not reached on an empty
  // list.
  EXPECT_TRUE(dialogs_->messages().empty()) << dialogs_->messages().front();
  EXPECT_EQ(open_tabs(), before + 1) << "the reader opens in a tab of its own";
  EXPECT_EQ(dl::operation_count(), 0u);
}

TEST_F(WebsiteDownloads, CaptureLimitsEachEndInOneMessage) {
  settings().size_limit = 1000;
  // Announced lengths: the limit itself passes, one byte more is refused before any folder.
  auto at_limit = start_download("a.pdf", 1000, true);
  EXPECT_TRUE(at_limit->destination);
  auto over = start_download("b.pdf", 1001, true);
  // 1001 is one over the limit of 1000, and the refusal comes before a destination is given. The
  // single folder counted below therefore belongs to at_limit, whose 1000 passed.
  EXPECT_TRUE(over->cancelled_before_destination);
  EXPECT_EQ(wait_messages(1), (std::vector<std::string>{std::string(dl::kSizeLimitMessage)}));
  EXPECT_EQ(captures().size(), 1u);

  // A stream that announced nothing is stopped as soon as a chunk passes the limit, not at the
  // next periodic check.
  settings().monitor_interval = std::chrono::hours(1);
  auto unannounced = start_download("c.pdf", -1, true);
  ASSERT_TRUE(unannounced->destination);
  // One byte over the limit of 1000. With the monitor set to an hour, far beyond the 30 seconds a
  // wait may take, the stop has to come from this report.
  handlers_.received(identities_[unannounced.get()], 1001);
  rt_->pump();
  EXPECT_TRUE(unannounced->cancelled);
  EXPECT_EQ(wait_messages(2)[1], dl::kSizeLimitMessage);
  // The engine's late failure report after the cancel adds nothing.
  finished(unannounced, false);

  // The periodic check ends a capture that runs past the time limit.
  settings().monitor_interval = std::chrono::milliseconds(20);
  // at_limit from the start of the test is still running, and this shorter limit ends it as well
  // as the new capture. The two may time out in either order, so the check below looks for the
  // message without fixing its place.
  settings().time_limit = std::chrono::milliseconds(200);
  auto slow = start_download("d.pdf", -1, true);
  rt_->pump_until([&] { return slow->cancelled; }, kPatience);
  EXPECT_TRUE(slow->cancelled);
  auto messages = wait_messages(3);
  ASSERT_GE(messages.size(), 3u);
  EXPECT_THAT(messages, ::testing::Contains(std::string(dl::kTimedOutMessage)));
  // at_limit times out too. Once every capture has ended none is left to say anything, and
  // each said so once.
  EXPECT_TRUE(rt_->pump_until([&] { return dl::operation_count() == 0; }, kPatience));
  rt_->pump();
  // Two size messages, from `over` and `unannounced`, and two time-outs, from `slow` and
  // `at_limit`. The late failure report for `unannounced` would have made a fifth.
  EXPECT_EQ(dialogs_->messages().size(), 4u);
  EXPECT_EQ(dl::operation_count(), 0u);
  EXPECT_TRUE(captures().empty()) << "ended captures leave no folder";
}

TEST_F(WebsiteDownloads, ClosingTheSourceTabMidCaptureSaysNothing) {
  call_ok("tabbar", "open_tab", {{"url", "https://example.com/"}});
  auto tab = app_->state<tabs::SharedTabs>()->get().with([](tabs::TabsState& s) { return s.order.back(); });
  auto view = rt_->webview(tabs::tab_label(tab));
  ASSERT_TRUE(view && view->download_handlers()) << "every tab takes its downloads before its first page";
  // A copy, because the engine's failure is reported through it after the tab and its webview have
  // been closed.
  auto handlers = *view->download_handlers();
  auto engine = start_download("paper.pdf", -1, true, &handlers);
  ASSERT_TRUE(engine->destination);
  call_ok("tabbar", "close_tab", {{"tabId", tab}});
  rt_->pump();
  EXPECT_TRUE(engine->cancelled);
  finished(engine, false, &handlers);
  // A later capture of the workspace that runs out of time at once: its message comes from a
  // round of the capture monitor after the close, after anything the closed tab had to say.
  settings().monitor_interval = std::chrono::milliseconds(20);
  settings().time_limit = std::chrono::milliseconds(1);
  auto later = start_download("later.pdf", -1, true);
  ASSERT_TRUE(later->destination);
  EXPECT_EQ(wait_messages(1), (std::vector<std::string>{std::string(dl::kTimedOutMessage)}));
  EXPECT_TRUE(later->cancelled);
  // The wait above stops at the first message. Running until no operation is left, and pumping
  // once more, gives a late message from the closed tab the chance to show up in the next check.
  EXPECT_TRUE(rt_->pump_until([&] { return dl::operation_count() == 0; }, kPatience));
  rt_->pump();
  EXPECT_EQ(dialogs_->messages(), (std::vector<std::string>{std::string(dl::kTimedOutMessage)}))
      << "the closed tab's capture said something";
  EXPECT_EQ(dl::operation_count(), 0u);
}

// Path parts go with either slash, and spaces and dots are trimmed from both ends. Windows device
// names become \"download\" in upper or lower case, with or without an extension, but the whole
// stem must match: \"console\" and \"COM0\" stay. A name with nothing left also becomes
// \"download\".
TEST(SafeFilename, CleansWhatWebsitesSuggest) {
  // The literal with the control characters is split before \"b.pdf\" because a hex escape takes
  // as many hex digits as follow, so the \"b\" would otherwise become part of \\x7f.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"../../etc/passwd", "passwd"},
      {"C:\\Users\\a\\report.pdf", "report.pdf"},
      {"  ..report?.pdf..  ", "report.pdf"},
      {"con.txt", "download"},
      {"Lpt1.pdf", "download"},
      {"NUL", "download"},
      {"COM0.pdf", "COM0.pdf"},
      {"console.pdf", "console.pdf"},
      {"<>:|", "download"},
      {"", "download"},
      {"a\x01\x1f\x7f" "b.pdf", "ab.pdf"},
      {std::string(300, 'x'), std::string(180, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(dl::safe_filename(c.in), c.out) << c.in;
  // 180 characters of three bytes each would be 540 bytes: cut at 255 bytes, on a whole character.
  std::string wide;
  for (int i = 0; i < 180; ++i) wide += "\xe6\x96\x87";
  auto cut = dl::safe_filename(wide);
  // 255 / 3 = 85 whole characters, so here the byte limit falls exactly on a boundary.
  EXPECT_EQ(cut.size(), 255u);
  EXPECT_EQ(cut, wide.substr(0, 255));
  std::string mixed = "a" + wide;
  auto cut2 = dl::safe_filename(mixed);
  // One byte for the \"a\" and 84 characters of three bytes make 253. An 85th would reach 256, one
  // over the limit.
  EXPECT_EQ(cut2.size(), 253u) << "a partial character is dropped, not split";
}

TEST(StaleCaptures, OnlyCaptureFoldersGo) {
  auto root = fresh_dir("stale");
  auto cache = root / "captured-pdf-preview-cache";
  std::filesystem::create_directories(cache / "capture-abc123");
  write_file(cache / "capture-abc123" / "document.pdf", "x");
  std::filesystem::create_directories(cache / "keep");
  auto outside = root / "outside";
  std::filesystem::create_directories(outside);
  write_file(outside / "precious", "y");
  // The link's name carries the capture prefix but it points outside the cache. Cleaning up must
  // not follow it and delete what the target folder holds.
  std::filesystem::create_directory_symlink(outside, cache / "capture-link");
  dl::remove_stale_captures(root);
  EXPECT_FALSE(std::filesystem::exists(cache / "capture-abc123"));
  EXPECT_TRUE(std::filesystem::exists(cache / "keep"));
  EXPECT_TRUE(std::filesystem::exists(outside / "precious"));
  std::filesystem::remove_all(root);
}


// --- windows that pages open -----------------------------------------------------------------

class Popups : public WebsiteDownloads {
 protected:
  void SetUp() override {
    WebsiteDownloads::SetUp();
    // A short interval lets the watcher look into popups often, so tests that wait for it finish
    // soon. It can be set only after the base SetUp(), which starts the application that holds the
    // settings.
    settings().popup_interval = std::chrono::milliseconds(10);
  }
  tabs::TabsState model() {
    // Returns a copy of the state as it is now. Tests must call it again after an action to see
    // the change.
    return app_->state<tabs::SharedTabs>()->get().with([](tabs::TabsState& s) { return s; });
  }
  // Opens a popup from `opener` and checks that it is pending in its own hidden window.
  std::string open(const std::string& opener, const std::string& url) {
    auto answer = rt_->new_window_request(opener, url);
    EXPECT_EQ(answer, fw::NewWindowResponse::Create) << url;
    auto view = rt_->webview(answer.webview);
    EXPECT_TRUE(view);
    // The ASSERT macros return without a value and cannot be used in a function that returns a
    // string, so a missing view is handled by hand before it is dereferenced.
    if (!view) return answer.webview;
    EXPECT_EQ(view->related_to(), opener);
    EXPECT_EQ(view->window_label(), answer.webview);
    EXPECT_TRUE(dl::is_pending_popup(answer.webview));
    return answer.webview;
  }
};

TEST_F(Popups, APopupIsPendingUntilItsPageCommitsThenBecomesATab) {
  auto label = open("app", "https://www.www.example.org/paper");
  // The workspace is tab 1, so the first popup gets identifier 2, and its label is built from that
  // number. The same label names its webview and its temporary window.
  EXPECT_EQ(label, "ext2");
  auto window = rt_->window(label);
  ASSERT_TRUE(window);
  EXPECT_EQ(*window->title(), "Website download");
  auto s = model();
  EXPECT_EQ(s.order, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(s.active_tab_id, 2u);
  // Maps the popup's tab to its opener's tab: 2 was opened from 1.
  EXPECT_EQ(s.pending_popup_tabs, (std::map<uint32_t, uint32_t>{{2, 1}}));
  EXPECT_EQ(s.summaries[2].title, "example.org");
  EXPECT_FALSE(s.webviews.contains(2));
  EXPECT_EQ(tabs_changed_.back()["pendingTabIds"], nlohmann::json::array({2}));
  // The popup page's own scripts: its tab label and the marker that turns the window-open bridge off.
  bool marker = false, own_label = false;
  for (const auto& script : rt_->webview(label)->init_scripts()) {
    marker |= script.source.find("__QUILLARY_DISABLE_WINDOW_OPEN_BRIDGE__ = true") != std::string::npos;
    own_label |= script.source.find("\"ext2\"") != std::string::npos;
  }
  EXPECT_TRUE(marker && own_label);

  // One pending popup per opener, and a pending popup opens nothing.
  EXPECT_EQ(rt_->new_window_request("app", "https://example.org/second"), fw::NewWindowResponse::Deny);
  EXPECT_EQ(rt_->new_window_request(label, "https://example.org/third"), fw::NewWindowResponse::Deny);

  // While pending, the page's title goes to the popup's window, not the strip.
  call_ok(label, "plugin:event|emit",
          {{"event", "quillary-tab-meta"},
           {"payload", {{"label", label}, {"title", "A Paper"}, {"url", "https://www.www.example.org/paper"}}}});
  rt_->pump();
  EXPECT_EQ(*window->title(), "A Paper");
  EXPECT_EQ(model().summaries[2].title, "example.org");

  // The start of the page load is what turns the pending popup into a tab; the checks below need
  // no finished page.
  rt_->page_load(label, "https://www.www.example.org/paper", fw::PageLoadEvent::Started);
  rt_->pump();
  s = model();
  EXPECT_TRUE(s.pending_popup_tabs.empty());
  ASSERT_TRUE(s.webviews.contains(2));
  EXPECT_EQ(s.webviews[2]->window_label(), "main");
  EXPECT_EQ(s.page_zoom[2], 1.0);
  EXPECT_EQ(s.active_tab_id, 2u);
  // Either outcome passes: the window is no longer found, or it is still found but already
  // destroyed.
  EXPECT_FALSE(rt_->window(label) && !rt_->window(label)->destroyed()) << "the popup's own window goes";
  EXPECT_FALSE(dl::is_pending_popup(label));
  EXPECT_TRUE(tabs_changed_.back()["pendingTabIds"].empty());
  EXPECT_EQ(s.summaries[2].title, "A Paper") << "the adopted tab takes the page's title";
  EXPECT_EQ(rt_->webview(label)->open_page_menu({"Back", "Reload"}), "Copy page link")
      << "an adopted popup's page menu carries the copy-link item like any tab's";

  // Adopted, it opens popups like any tab, and its later pages reach its tab.
  rt_->page_load(label, "https://example.org/next", fw::PageLoadEvent::Started);
  EXPECT_EQ(model().summaries[2].url, "https://example.org/next");
  // Refused requests used up ext3 and ext4.
  EXPECT_EQ(open(label, "about:blank"), "ext5");
}

TEST_F(Popups, AddressesThatAreNotWebPagesAreRefusedBeforeAnyTabIsReserved) {
  for (const char* url : {"javascript:alert(1)", "data:text/html,<b>x</b>", "https://user:pw@example.org/",
                          "https://user@example.org/", "file:///etc/passwd", "app://localhost/index.html",
                          "about:srcdoc", "not a url"}) {
    EXPECT_EQ(rt_->new_window_request("app", url), fw::NewWindowResponse::Deny) << url;
  }
  // Still 2: an address refused for its form uses up no identifier, unlike the refusals for an
  // opener that already has a pending popup. The accepted blob address below then gets ext2.
  EXPECT_EQ(model().next_tab_id, 2u);
  EXPECT_EQ(open("app", "blob:https://example.org/0b9c"), "ext2");
}

TEST_F(Popups, APopupThatShowsNothingTimesOutWithAMessage) {
  settings().popup_time_limit = std::chrono::milliseconds(200);
  auto label = open("app", "https://example.org/blank");
  auto window = rt_->window(label);
  // The watcher asks the page by script whether it shows something. A steady \"false\" keeps the
  // popup pending until its limit of 200 ms has passed.
  rt_->webview(label)->answer_evaluations([](const std::string&) { return std::string("false"); });
  EXPECT_EQ(wait_messages(1), (std::vector<std::string>{std::string(dl::kPopupTimedOutMessage)}));
  EXPECT_FALSE(dl::is_pending_popup(label));
  auto s = model();
  EXPECT_EQ(s.order, (std::vector<uint32_t>{1}));
  EXPECT_EQ(s.active_tab_id, 1u);
  EXPECT_TRUE(window->destroyed());
  EXPECT_EQ(dialogs_->shown().back().parent_window, "main");
}

TEST_F(Popups, APopupWrittenWithVisibleContentIsAdoptedWithoutAnAddress) {
  auto label = open("app", "about:blank");
  // about:blank has no host to take a title from.
  EXPECT_EQ(model().summaries[2].title, "");
  // No page load is reported in this test, so the answer \"true\" alone must bring about the
  // adoption.
  rt_->webview(label)->answer_evaluations([](const std::string&) { return std::string("true"); });
  rt_->pump_until([&] { return !dl::is_pending_popup(label); }, kPatience);
  auto s = model();
  ASSERT_TRUE(s.webviews.contains(2));
  EXPECT_EQ(s.summaries[2].url, "about:blank");
  EXPECT_TRUE(dialogs_->messages().empty());
}

TEST_F(Popups, ADownloadOnlyPopupClosesBlankOnceTheDownloadIsDone) {
  settings().popup_time_limit = std::chrono::milliseconds(100);
  auto label = open("app", "https://example.org/get");
  // Taken after the popup exists, so its own clock started no later than this. A look at `opened`
  // plus the limit or after is then certainly past the popup's limit too.
  const auto opened = std::chrono::steady_clock::now();
  auto window = rt_->window(label);
  auto view = rt_->webview(label);
  // When the watcher looked into the popup: each look comes from a step of its own that found
  // the popup still there and within its limit, or no longer bound by one.
  auto looks = std::make_shared<std::vector<std::chrono::steady_clock::time_point>>();
  view->answer_evaluations([looks](const std::string&) {
    looks->push_back(std::chrono::steady_clock::now());
    return std::string("false");
  });
  ASSERT_TRUE(view->download_handlers()) << "a popup takes its downloads from the start";
  auto handlers = *view->download_handlers();
  auto destination = folder_ / "paper.zip";
  dialogs_->push_save_answer(destination.string());
  auto engine = start_download("paper.zip", std::nullopt, true, &handlers);
  rt_->pump_until([&] { return engine->destination.has_value(); }, kPatience);
  ASSERT_TRUE(engine->destination);
  // A download is something: the time limit no longer applies. The watcher's next step starts
  // only once a look has been answered; a look answered after the limit had run out, then one
  // more, shows a step that found the limit passed and left the popup open.
  const auto limit_passed = opened + settings().popup_time_limit;
  EXPECT_TRUE(rt_->pump_until(
      [&] {
        // The search starts afresh on each round, since new looks may move the vector's storage
        // and leave older iterators invalid.
        auto first = std::find_if(looks->begin(), looks->end(), [&](auto t) { return t >= limit_passed; });
        return first != looks->end() && std::next(first) != looks->end();
      },
      kPatience));
  EXPECT_TRUE(dl::is_pending_popup(label));
  EXPECT_FALSE(window->destroyed());
  write_file(*engine->destination, "zip");
  finished(engine, true, &handlers);
  rt_->pump_until([&] { return window->destroyed(); }, kPatience);
  EXPECT_TRUE(window->destroyed());
  EXPECT_FALSE(dl::is_pending_popup(label));
  EXPECT_EQ(slurp(destination), "zip");
  EXPECT_TRUE(dialogs_->messages().empty());
  EXPECT_EQ(model().order, (std::vector<uint32_t>{1}));
}

TEST_F(Popups, ClosingThePendingTabOrItsOpenerClosesThePopup) {
  auto first = open("app", "https://example.org/a");
  auto first_window = rt_->window(first);
  EXPECT_EQ(call_ok("tabbar", "close_tab", {{"tabId", 2}}), nullptr);
  EXPECT_FALSE(dl::is_pending_popup(first));
  EXPECT_TRUE(first_window->destroyed());
  EXPECT_EQ(model().order, (std::vector<uint32_t>{1}));

  // A tab's own popup goes with the tab.
  EXPECT_EQ(call_ok("app", "open_tab", {{"url", "https://example.org/tab"}}), 3);
  rt_->page_load("ext3", "https://example.org/tab", fw::PageLoadEvent::Started);
  auto second = open("ext3", "https://example.org/b");
  auto second_window = rt_->window(second);
  // Popup 4 belongs to tab 3 and not to the workspace, so closing tab 3 has to take it along.
  EXPECT_EQ(model().pending_popup_tabs, (std::map<uint32_t, uint32_t>{{4, 3}}));
  EXPECT_EQ(call_ok("tabbar", "close_tab", {{"tabId", 3}}), nullptr);
  rt_->pump();
  EXPECT_FALSE(dl::is_pending_popup(second));
  EXPECT_TRUE(second_window->destroyed());
  EXPECT_EQ(model().order, (std::vector<uint32_t>{1}));
  EXPECT_EQ(model().active_tab_id, 1u);
}

TEST_F(Popups, TabIdsForPopupsStartAtTwoAndRunOut) {
  auto& shared = app_->state<tabs::SharedTabs>()->get();
  // Tab 1 is the workspace, so a counter at 0 or 1 is raised to 2 before an identifier is handed
  // out, and stands at 3 afterwards.
  for (uint32_t start : {0u, 1u}) {
    shared.with([&](tabs::TabsState& s) { s.next_tab_id = start; });
    EXPECT_EQ(tabs::reserve_popup_tab_label(*app_), "ext2");
    EXPECT_EQ(model().next_tab_id, 3u);
  }
  shared.with([](tabs::TabsState& s) { s.next_tab_id = UINT32_MAX - 1; });
  // UINT32_MAX - 1 is 4294967294, the last identifier given out. The counter then stands at
  // UINT32_MAX, which is refused, so it cannot wrap round to numbers already in use.
  EXPECT_EQ(tabs::reserve_popup_tab_label(*app_), "ext4294967294");
  EXPECT_EQ(tabs::reserve_popup_tab_label(*app_).error().message, "No available tab identifiers");
  EXPECT_EQ(rt_->new_window_request("app", "https://example.org/"), fw::NewWindowResponse::Deny);
  EXPECT_EQ(model().order, (std::vector<uint32_t>{1}));
}

// Failures after the popup's view has moved do not fail the adoption; they are written to the
// desktop log.
TEST_F(Popups, AnEmptyPopupWindowThatWillNotCloseIsLogged) {
  auto label = open("app", "https://example.org/a");
  rt_->window(label)->refuse_close("window manager said no");
  rt_->page_load(label, "https://example.org/a", fw::PageLoadEvent::Started);
  // The view has moved and the tab stands, although the empty window refused to close; the refusal
  // appears only in the log.
  EXPECT_TRUE(model().webviews.contains(2));
  EXPECT_THAT(slurp(desktop_log_path()),
              ::testing::HasSubstr("[tabs] adopted popup shell cleanup failed: window manager said no"));
}

TEST_F(Popups, AdoptionRefusesWhatWasNeverReservedAndRepeatsHarmlessly) {
  auto label = open("app", "https://example.org/a");
  rt_->page_load(label, "https://example.org/a", fw::PageLoadEvent::Started);
  auto view = app_->get_webview(label);
  ASSERT_TRUE(view);
  EXPECT_TRUE(tabs::adopt_popup_tab(*app_, *view, std::nullopt)) << "a second adoption changes nothing";
  EXPECT_EQ(model().order, (std::vector<uint32_t>{1, 2}));

  // A webview whose label was never handed out as a popup's.
  ASSERT_TRUE(app_->create_window({"ext9", "stray", {100, 100}}));
  fw::WebviewAttributes stray;
  stray.label = "ext9";
  stray.url = fw::WebviewUrl::external("about:blank");
  auto made = app_->add_child_webview("ext9", stray);
  ASSERT_TRUE(made);
  // The label has the right form, \"ext\" and a number, but 9 was not reserved. The second view
  // below fails earlier, as \"stray\" holds no tab number at all.
  EXPECT_EQ(tabs::adopt_popup_tab(*app_, **made, std::nullopt).error().message, "Popup tab was not reserved");
  fw::WebviewAttributes nameless;
  nameless.label = "stray";
  nameless.url = fw::WebviewUrl::external("about:blank");
  auto other = app_->add_child_webview("ext9", nameless);
  ASSERT_TRUE(other);
  EXPECT_EQ(tabs::adopt_popup_tab(*app_, **other, std::nullopt).error().message, "Invalid popup tab label");
  // The refusal came before the view was moved, so it is still in the window it was made in.
  EXPECT_EQ((*made)->window_label(), "ext9");
}

}  // namespace
}  // namespace desktop::app::testing
