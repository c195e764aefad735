/*
 * Carries web page downloads from their first event to their end. An ordinary download waits for a
 * save dialog and is renamed to the chosen place; a capture goes to a CaptureTarget, or is read by
 * ranges, and is handed to the reader. Each is an Operation in g_operations, and an event whose id
 * is gone from that map does nothing, so one ending wins. Popups wait in g_dialogs until they
 * become tabs or are closed. Background threads wait and probe, but post their work on this state
 * to the main thread; shutdown_downloads() moves g_epoch on to end them.
 */
#include "desktop/downloads/website_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <variant>

#include "common/url/url.hpp"
#include "desktop/downloads/captured_pdf.hpp"
#include "desktop/downloads/pdf_range.hpp"
#include "desktop/downloads/temp_file.hpp"
#include "desktop/framework/core/dialogs.hpp"
#include "desktop/tabs/commands.hpp"
#include "desktop/tabs/layout.hpp"
#include "desktop/tabs/model.hpp"
#include "desktop/tabs/popups.hpp"

namespace desktop::downloads {
namespace {

using Clock = std::chrono::steady_clock;

// The folder an ordinary download is written into, beside its destination so the final
// rename stays on one file system. Removed with whatever it holds unless released.
struct SaveTarget {
  std::filesystem::path destination;
  std::filesystem::path temporary_folder;
  SaveTarget(std::filesystem::path d, std::filesystem::path t)
      : destination(std::move(d)), temporary_folder(std::move(t)) {}
  // A copy would remove the same folder a second time, perhaps while the download is still being
  // written there.
  SaveTarget(const SaveTarget&) = delete;
  SaveTarget& operator=(const SaveTarget&) = delete;
  ~SaveTarget() {
    // With an error code a failed removal is ignored instead of being thrown out of a destructor.
    std::error_code ec;
    if (!temporary_folder.empty()) std::filesystem::remove_all(temporary_folder, ec);
  }
  // The folder belongs to one download, so a fixed name cannot collide; the user's file name is
  // applied by the final rename.
  std::filesystem::path file() const { return temporary_folder / "download"; }
};

using Target = std::variant<std::monostate, std::shared_ptr<CaptureTarget>, std::shared_ptr<SaveTarget>>;

// One running download. The target is empty until the user has chosen a destination; a capture has
// its target from the start.
struct Operation {
  std::string label;
  Target target;
  Clock::time_point started;
  // Empty for the moments in which destination() is being called on it, so users of this pointer
  // check it first.
  std::unique_ptr<fw::Download> download;
  // Background threads hold this weakly. It moves along when the operation is taken out and put
  // back, and expires once the operation is destroyed, which tells them to stop.
  std::shared_ptr<int> token = std::make_shared<int>(0);
  // Kept apart from the handle because the finished and received events bring only this number.
  std::uintptr_t download_identity = 0;
  // The value of generation(label) at the start. invalidate() makes the two differ, which marks
  // the operation as cancelled.
  std::uint64_t generation = 0;
  std::optional<bool> main_frame;

  // Null for an ordinary download, which callers use to tell the two kinds apart.
  std::shared_ptr<CaptureTarget> capture() const {
    auto* c = std::get_if<std::shared_ptr<CaptureTarget>>(&target);
    return c ? *c : nullptr;
  }
  void cancel_download() {
    if (download) download->cancel();
  }
};

// A popup that has not become a tab yet. While `waiting` is true the popup's time limit applies;
// `inspecting` keeps a second inspection from starting before the first has answered;
// `close_when_blank` is the request, made by close_popup(), to close it if it shows nothing.
struct PopupEntry {
  std::string opener;
  std::uint64_t popup_id = 0;
  bool waiting = true;
  bool inspecting = false;
  bool close_when_blank = false;
  Clock::time_point started = Clock::now();
  // Whether a page other than "about:blank" ever committed: such a popup is never closed blank.
  bool committed = false;
  // The watcher runs while the entry holds this.
  std::shared_ptr<int> token = std::make_shared<int>(0);
};

// Holds the id and not the operation: if the download is cancelled while the dialog waits its
// turn, the lookup fails and the dialog is skipped.
struct SaveDialogItem {
  std::string file_name;
  std::uint64_t operation_id = 0;
};
struct MessageDialogItem {
  std::string label;
  std::string title;
  std::string message;
};
using DownloadDialog = std::variant<SaveDialogItem, MessageDialogItem>;

// One dialog is open at a time. `showing` stays true from just before show_dialog() until
// dialog_completed(), so each way out of a dialog has to reach dialog_completed() or the queue
// stops.
struct DialogQueue {
  std::deque<DownloadDialog> queue;
  std::map<std::string, PopupEntry, std::less<>> popups;
  bool showing = false;
};

// Both tables are touched on the main thread only.
std::map<std::uint64_t, Operation> g_operations;
DialogQueue g_dialogs;
// Popups that became tabs: their page loads still tell their tab where they are.
std::set<std::string, std::less<>> g_adopted_popups;
// Operations and popups draw from the same counter, and ids start at 1.
std::atomic<std::uint64_t> g_next_id{1};

// Background tasks hold the application only while this epoch is theirs: shutdown moves it on
// and waits until none is left inside a call on the application.
std::atomic<std::uint64_t> g_epoch{0};
// Raised before a thread starts and lowered by that thread's last destructor. Raised inside the
// thread instead, it could still read 0 at shutdown with a thread about to use the application.
std::atomic<int> g_live_tasks{0};

std::uint64_t next_id() { return g_next_id.fetch_add(1); }

const DownloadSettings& settings_of(fw::App& app) {
  // Returned by reference, so the defaults have to outlive the call.
  static const DownloadSettings defaults;
  auto s = app.state<DownloadSettings>();
  return s ? s->get() : defaults;
}

// Claims an operation: whoever calls first gets it and later callers get nothing. The caller then
// owns its download, target and token, and ends them by letting the result go.
std::optional<Operation> take_operation(std::uint64_t id) {
  auto it = g_operations.find(id);
  if (it == g_operations.end()) return std::nullopt;
  Operation op = std::move(it->second);
  g_operations.erase(it);
  return op;
}

bool is_active_tab(fw::App& app, std::string_view label) {
  auto tabs = app.state<tabs::SharedTabs>();
  if (!tabs) return false;
  auto id = tabs::tab_id_from_webview_label(label);
  return id && tabs->get().with([&](tabs::TabsState& s) { return s.active_tab_id == *id; });
}

// False once the label was invalidated or the time limit has passed; exactly at the limit still
// counts as valid.
bool valid(fw::App& app, const Operation& op) {
  return op.generation == generation(op.label) && Clock::now() - op.started <= settings_of(app).time_limit;
}

void run_main(fw::App& app, std::function<void()> work) { (void)app.run_on_main(std::move(work)); }

// --- dialogs --------------------------------------------------------------------------------

void show_dialog(fw::App& app, DownloadDialog dialog);

void dialog_completed(fw::App& app) {
  g_dialogs.showing = false;
  if (g_dialogs.queue.empty()) return;
  auto next = std::move(g_dialogs.queue.front());
  g_dialogs.queue.pop_front();
  // Set before the call, because show_dialog() can finish at once, for instance when the operation
  // is gone, and come straight back here for the next item.
  g_dialogs.showing = true;
  show_dialog(app, std::move(next));
}

void queue_dialog(fw::App& app, DownloadDialog dialog) {
  run_main(app, [&app, dialog = std::move(dialog)]() mutable {
    // Appended first and then taken from the front, so a dialog that was already waiting keeps its
    // place before this one.
    g_dialogs.queue.push_back(std::move(dialog));
    if (g_dialogs.showing) return;
    auto first = std::move(g_dialogs.queue.front());
    g_dialogs.queue.pop_front();
    g_dialogs.showing = true;
    show_dialog(app, std::move(first));
  });
}

std::optional<std::string> dialog_parent(fw::App& app, const std::string& label) {
  std::string owner = label;
  // A pending popup lives in a hidden window, so its dialogs belong to the window of the page that
  // opened it; the main window is the fallback.
  if (auto it = g_dialogs.popups.find(label); it != g_dialogs.popups.end()) owner = it->second.opener;
  std::shared_ptr<fw::Window> window;
  if (auto view = app.get_webview(owner)) window = app.get_window(view->window_label());
  if (!window) window = app.get_window(tabs::kMainWindowLabel);
  if (!window) return std::nullopt;
  if (owner != label) (void)window->set_focus();
  return window->label();
}

void close_popup(fw::App& app, const std::string& label, std::optional<bool> main_frame);
void inspect_blank_popup(fw::App& app, const std::string& label, std::uint64_t popup_id);
void choose_destination(fw::App& app, std::uint64_t id, std::optional<std::string> answer);

void show_dialog(fw::App& app, DownloadDialog dialog) {
  auto dialogs = app.runtime().dialogs();
  if (auto* save = std::get_if<SaveDialogItem>(&dialog)) {
    auto it = g_operations.find(save->operation_id);
    // The download was cancelled while its dialog waited: go on to the next one, or the queue
    // would stall.
    if (it == g_operations.end()) return dialog_completed(app);
    auto parent = dialog_parent(app, it->second.label);
    std::uint64_t id = save->operation_id;
    auto answered = [&app, id](std::optional<std::string> answer) {
      // The answer is handled while `showing` is still true, so a failure it reports joins the
      // queue and does not open a second dialog over this one.
      choose_destination(app, id, std::move(answer));
      dialog_completed(app);
    };
    // Without a dialog service the download ends as if the user had closed the dialog.
    if (!dialogs) return answered(std::nullopt);
    dialogs->save_file(fw::SaveDialog{save->file_name, parent}, std::move(answered));
    return;
  }
  auto& message = std::get<MessageDialogItem>(dialog);
  // The label is copied because `dialog` is a local that may be gone by the time the user closes
  // the box.
  auto closed = [&app, label = message.label] {
    close_popup(app, label, std::nullopt);
    dialog_completed(app);
  };
  fw::MessageDialog box{message.title, message.message, fw::MessageKind::Info};
  if (!dialogs) {
    (void)app.show_message(box);
    return closed();
  }
  dialogs->message(box, dialog_parent(app, message.label), std::move(closed));
}

// A download or a failure has settled what the popup was for: it no longer times out, and it is
// not closed as blank until close_popup() asks again.
void popup_flags_cleared(const std::string& label) {
  if (auto it = g_dialogs.popups.find(label); it != g_dialogs.popups.end()) {
    it->second.waiting = false;
    it->second.close_when_blank = false;
  }
}

// A "file:" address, or a plain path; other addresses are not local files.
std::optional<std::filesystem::path> local_path(const std::string& answer) {
  bool has_scheme = false;
  if (auto colon = answer.find(':'); colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(answer[0]))) {
    has_scheme = std::all_of(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
  }
  if (!has_scheme) {
    if (answer.empty()) return std::nullopt;
    return std::filesystem::path(answer);
  }
  auto url = common::url::parse(answer);
  if (!url || url->scheme != "file" || url->path.empty()) return std::nullopt;
  // A file address that names another machine is not a local file; an empty host and "localhost"
  // are accepted.
  if (url->host && !url->host->empty() && *url->host != "localhost") return std::nullopt;
  std::string path;
  const std::string& p = url->path;
  for (std::size_t i = 0; i < p.size(); ++i) {
    // "%20" becomes the byte 0x20, a space, and all three characters are consumed. A percent sign
    // without two hex digits after it stays as it is.
    if (p[i] == '%' && i + 2 < p.size() && std::isxdigit(static_cast<unsigned char>(p[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(p[i + 2]))) {
      path.push_back(static_cast<char>(std::stoi(p.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      path.push_back(p[i]);
    }
  }
  // A decoded segment may not smuggle in a separator or a NUL.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  return std::filesystem::path(path);
}

// Handles the save dialog's answer; no answer means the user closed it. The operation is out of
// the map meanwhile, so returning early ends it, and it goes back only once there is a folder to
// write into.
void choose_destination(fw::App& app, std::uint64_t id, std::optional<std::string> answer) {
  auto op = take_operation(id);
  if (!op) return;
  // The user's own choice is not a failure, so no message is shown.
  if (!answer) {
    op->cancel_download();
    close_popup(app, op->label, std::nullopt);
    return;
  }
  std::string message;
  auto destination = local_path(*answer);
  std::filesystem::path folder;
  if (!destination) {
    message = kNotLocalMessage;
  } else {
    std::error_code ec;
    auto parent = destination->parent_path();
    // A bare file name has no parent; it is meant for the current folder.
    if (parent.empty()) parent = ".";
    if (!std::filesystem::is_directory(parent, ec)) {
      message = kFolderMessage;
    } else {
      folder = parent / (".quillary-download-" + random_alnum6());
      // mkdir fails if the name exists, so a folder that was already there is not taken over; mode
      // 0700 keeps other users out.
      if (::mkdir(folder.c_str(), 0700) != 0) message = kFolderMessage;
    }
  }
  if (!message.empty()) {
    op->cancel_download();
    failure(app, op->label, std::move(message));
    return;
  }
  // Made only after the folder was created: its destructor removes the folder, so it must not be
  // given one that this call did not make.
  auto target = std::make_shared<SaveTarget>(*destination, folder);
  std::string file = target->file();
  op->target = target;
  // The download is held here while destination() runs. The operation is back in the map, so an
  // event during the call finds it, and if that event ends the operation, the object whose method
  // is still running is not destroyed.
  auto download = std::move(op->download);
  g_operations.emplace(id, std::move(*op));
  download->destination(file);
  if (auto it = g_operations.find(id); it != g_operations.end()) it->second.download = std::move(download);
}

void replace_destination(fw::App& app, Operation& op, const std::shared_ptr<SaveTarget>& target) {
  if (::rename(target->file().c_str(), target->destination.c_str()) != 0) {
    // The destructor removes the partial file and the folder; the old file stays.
    failure(app, op.label, std::string(kNotReplacedMessage));
    return;
  }
  std::error_code ec;
  // After the rename the folder is empty, so a plain remove is enough.
  std::filesystem::remove(target->temporary_folder, ec);
  close_popup(app, op.label, std::nullopt);
}

// Cleans up after a finished or dropped download by closing the page that existed only to start
// it. Nothing closes while the same label has another operation or a waiting message.
void close_popup(fw::App& app, const std::string& label, std::optional<bool> main_frame) {
  // A download from a subframe leaves the page around it in use; an unknown frame goes on to the
  // checks below.
  if (main_frame == false) return;
  run_main(app, [&app, label, main_frame] {
    for (const auto& [id, op] : g_operations) {
      if (op.label == label) return;
    }
    for (const auto& d : g_dialogs.queue) {
      if (auto* m = std::get_if<MessageDialogItem>(&d); m && m->label == label) return;
    }
    if (auto it = g_dialogs.popups.find(label); it != g_dialogs.popups.end()) {
      // The popup window's inspection closes it when its document is blank.
      it->second.close_when_blank = true;
      // If an inspection is already running, its answer will see the flag just set; otherwise one
      // is started now.
      if (!it->second.inspecting) {
        it->second.inspecting = true;
        inspect_blank_popup(app, label, it->second.popup_id);
      }
      return;
    }
    auto tabs = app.state<tabs::SharedTabs>();
    if (!tabs) return;
    auto [close, window] = tabs->get().with([&](tabs::TabsState& s) {
      return std::pair{tabs::pdf_source_tab_to_close(s, label, main_frame), s.window};
    });
    if (!close || !window) return;
    if (auto r = tabs::close_tab(app, window, *close); !r) {
      std::fprintf(stderr, "[tabs] completed PDF source cleanup failed: %s\n", r.error().message.c_str());
    }
  });
}

// --- captures -------------------------------------------------------------------------------

// Ends a capture that broke a limit: cancels its download, then reports.
void end_capture(fw::App& app, std::uint64_t id, std::string_view message) {
  // Taken out before the cancel, so a finished event set off by the cancel finds no operation and
  // cannot report a second failure.
  auto op = take_operation(id);
  if (!op) return;
  op->cancel_download();
  failure(app, op->label, std::string(message));
}

// Posts `work` to the main thread and waits until it ran; false when the task should end.
bool post_and_wait(fw::App* app, std::uint64_t epoch, const std::weak_ptr<int>& token, std::function<void()> work) {
  // Shared with the posted work, which may still run after this function gave up waiting. A false
  // result therefore does not mean that the work will not run.
  auto done = std::make_shared<std::promise<void>>();
  auto ran = done->get_future();
  if (!app->post_to_main([work = std::move(work), done] {
        work();
        done->set_value();
      })) {
    return false;
  }
  // Waits in short steps because shutdown blocks the main thread until the tasks have ended: a
  // task waiting there without looking at the epoch would hold up shutdown while its work could
  // not run.
  while (ran.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    if (g_epoch.load() != epoch || token.expired()) return false;
  }
  return true;
}

// One monitor thread serves every capture: each round posts a single check of all of them, so
// the main loop wakes once per interval however many captures run. A monitor belongs to one
// application and one epoch; a capture of another starts a monitor of its own.
struct WatchedCapture {
  std::uint64_t id = 0;
  std::weak_ptr<int> token;
  std::chrono::milliseconds interval{};
};

// The mutex guards all these fields. `changed` tells the waiting thread that a capture was added,
// so it works out its deadline again.
struct CaptureMonitor {
  std::mutex mutex;
  std::condition_variable wake;
  std::vector<WatchedCapture> watched;
  fw::App* app = nullptr;
  std::uint64_t epoch = 0;
  std::uint64_t owner = 0;  // the running thread's number; 0 when none runs
  std::uint64_t next_owner = 1;
  bool changed = false;
};

CaptureMonitor g_monitor;

void run_monitor(fw::App* app, std::uint64_t epoch, std::uint64_t owner) {
  // Declared before the lock and so destroyed after it: the count drops once this thread has let
  // go of the mutex.
  struct Done {
    ~Done() { g_live_tasks.fetch_sub(1); }
  } done;
  // post_and_wait() needs a token. This one lasts as long as the thread, so the end of a single
  // capture does not stop the checks of the others.
  auto alive = std::make_shared<int>(0);
  std::unique_lock lock(g_monitor.mutex);
  // A newer monitor's number or a moved epoch tells this thread that it has been replaced.
  auto mine = [&] { return g_monitor.owner == owner && g_epoch.load() == epoch; };
  // Needs a non-empty list: with none, the result is the largest duration and adding it to a time
  // would overflow.
  auto shortest = [&] {
    auto least = std::chrono::milliseconds::max();
    for (const auto& w : g_monitor.watched) least = std::min(least, w.interval);
    return least;
  };
  // Gives up the number only if it is still this thread's own, so a successor is not unregistered.
  // It runs under the mutex, so a capture being added sees either a running monitor or 0, and in
  // that case starts one.
  auto leave = [&] {
    if (g_monitor.owner == owner) g_monitor.owner = 0;
  };
  for (;;) {
    std::erase_if(g_monitor.watched, [](const WatchedCapture& w) { return w.token.expired(); });
    if (!mine() || g_monitor.watched.empty()) return leave();
    auto round = Clock::now();
    // With intervals of 1000 and 250 milliseconds the round ends after 250, and both captures are
    // checked then.
    auto due = round + shortest();
    while (mine() && Clock::now() < due) {
      g_monitor.changed = false;
      g_monitor.wake.wait_until(lock, due, [&] { return !mine() || g_monitor.changed; });
      // A capture that asks for a shorter interval shortens this round.
      if (g_monitor.changed && !g_monitor.watched.empty()) due = std::min(due, round + shortest());
    }
    // Captures may have ended during the wait; if none is left, the main thread need not be woken.
    std::erase_if(g_monitor.watched, [](const WatchedCapture& w) { return w.token.expired(); });
    if (!mine() || g_monitor.watched.empty()) return leave();
    std::vector<std::uint64_t> ids;
    for (const auto& w : g_monitor.watched) ids.push_back(w.id);
    // Released before waiting for the main thread, because start_capture() takes the same mutex
    // there and each would wait for the other.
    lock.unlock();
    bool ran = post_and_wait(app, epoch, alive, [app, ids = std::move(ids)] {
      for (auto id : ids) monitor_capture(*app, id);
    });
    lock.lock();
    if (!ran) return leave();
  }
}

void start_capture(fw::App* app, std::weak_ptr<int> token, std::uint64_t id, std::chrono::milliseconds interval) {
  std::uint64_t epoch = g_epoch.load();
  std::lock_guard lock(g_monitor.mutex);
  if (g_monitor.app != app || g_monitor.epoch != epoch) {
    // What the previous monitor watched belonged to an application or an epoch that is gone.
    g_monitor.watched.clear();
    g_monitor.app = app;
    g_monitor.epoch = epoch;
    // With the number cleared, the old thread finds that it is no longer the owner and leaves; a
    // new one is started below.
    g_monitor.owner = 0;
  }
  g_monitor.watched.push_back({id, std::move(token), interval});
  g_monitor.changed = true;
  g_monitor.wake.notify_all();
  // The running monitor was just woken and picks up the new entry itself.
  if (g_monitor.owner != 0) return;
  g_monitor.owner = g_monitor.next_owner++;
  g_live_tasks.fetch_add(1);
  std::thread(run_monitor, app, epoch, g_monitor.owner).detach();
}

void resume_original_capture(std::uint64_t id) {
  auto it = g_operations.find(id);
  if (it == g_operations.end() || !it->second.download) return;
  auto target = it->second.capture();
  if (!target) return;
  // Held locally during destination() for the same reason as in choose_destination(): an event
  // inside the call may end the operation, and then the second lookup finds nothing to give the
  // download back to.
  auto download = std::move(it->second.download);
  download->destination(target->document().string());
  if (auto again = g_operations.find(id); again != g_operations.end()) again->second.download = std::move(download);
}

// Goes on with a capture after the probe. With a source the reader opens by ranges and the native
// download is cancelled; without one, or if the reader does not open, the native download fetches
// the whole file.
void finish_public_probe(fw::App& app, std::uint64_t id, std::shared_ptr<RangeSource> source) {
  auto it = g_operations.find(id);
  if (it == g_operations.end() || !valid(app, it->second)) {
    // The operation ended while the probe ran, so no one else will take the source and it is
    // closed here.
    if (source) source->close();
    return;
  }
  if (!source) return resume_original_capture(id);
  auto op = take_operation(id);
  auto target = op->capture();
  if (!target) return;
  bool active = is_active_tab(app, op->label);
  std::string filename = target->filename;
  target->range_source = source;
  if (open_reader(target, app, active)) {
    op->cancel_download();
    tabs::remove_pending_popup_tab(app, op->label);
    close_popup(app, op->label, op->main_frame);
    return;
  }
  auto dir = settings_of(app).local_data_dir ? settings_of(app).local_data_dir() : std::nullopt;
  // The first target already carries the range source, so the full download gets a new one with
  // the same file name.
  auto fresh = dir ? CaptureTarget::create(*dir, filename)
                   : std::expected<std::shared_ptr<CaptureTarget>, std::string>(
                         std::unexpected(std::string("Application data directory unavailable")));
  if (!fresh) {
    op->cancel_download();
    failure(app, op->label, fresh.error());
    return;
  }
  op->target = *fresh;
  // Back under the same id and with the same token and start time: the monitor goes on watching
  // it, and the time spent on the probe counts towards the limit.
  g_operations.emplace(id, std::move(*op));
  resume_original_capture(id);
}

// Tries to open the address by ranges while the native download waits without a destination. One
// thread watches the deadline and is counted for shutdown; a second makes the network call and
// holds only the promise and the address, so it may outlast the application.
void begin_public_probe(fw::App* app, fw::PublicRequest request, std::weak_ptr<int> token, std::uint64_t id,
                        std::chrono::milliseconds limit, std::chrono::milliseconds interval) {
  std::uint64_t epoch = g_epoch.load();
  g_live_tasks.fetch_add(1);
  std::thread([app, request = std::move(request), token = std::move(token), id, limit, interval, epoch] {
    struct Done {
      ~Done() { g_live_tasks.fetch_sub(1); }
    } done;
    // The network call runs on its own; a late answer is dropped with its promise.
    auto opened = std::make_shared<std::promise<std::shared_ptr<RangeSource>>>();
    auto result = opened->get_future();
    std::thread([opened, url = request.url] {
      auto source = RangeSource::open(url);
      opened->set_value(source ? *source : nullptr);
    }).detach();
    auto deadline = Clock::now() + limit;
    std::shared_ptr<RangeSource> source;
    for (;;) {
      // The operation or the epoch is gone, so there is nothing left to report to.
      if (token.expired() || g_epoch.load() != epoch) return;
      auto now = Clock::now();
      // Out of time: the source stays null, which makes finish_public_probe() fall back to the
      // native download.
      if (now >= deadline) break;
      // With an interval of 250 milliseconds and 100 left, this waits 100, so the deadline is not
      // overrun by a full step.
      auto wait = std::min<Clock::duration>(interval, deadline - now);
      if (result.wait_for(wait) == std::future_status::ready) {
        source = result.get();
        break;
      }
    }
    // The operation may have ended just as the answer came in.
    if (token.expired()) {
      if (source) source->close();
      return;
    }
    (void)post_and_wait(app, epoch, token, [app, id, source] { finish_public_probe(*app, id, source); });
  }).detach();
}

std::optional<std::filesystem::path> data_dir(fw::App& app) {
  const auto& s = settings_of(app);
  return s.local_data_dir ? s.local_data_dir() : std::nullopt;
}

// One code point of UTF-8 at `i`: its length, 1 for a stray byte.
std::size_t utf8_length(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length: 0xE2 shifted right by four is 0xE, so three bytes.
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (i + n > s.size()) n = 1;
  for (std::size_t k = 1; k < n; ++k) {
    // Setting the length to 1 also ends the loop; the bytes after a broken lead are then read on
    // their own.
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) n = 1;
  }
  if (n == 1) {
    // A stray byte stands for its own value, so safe_filename() drops a lone 0x85 as a control
    // character.
    cp = b;
  } else {
    // For E2 80 A8 the mask 0x7F >> 3 is 0x0F and leaves 2; adding six bits twice gives 0x80 and
    // then 0x2028, the line separator.
    cp = b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  return n;
}

// Unicode's white space and not just ASCII's, so a name made of no-break spaces is trimmed to
// nothing.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// `bytes` points into the name passed to safe_filename() and keeps its original spelling; it is
// valid only while that text is.
struct Char {
  char32_t cp;
  std::string_view bytes;
};

}  // namespace

// --- file names -----------------------------------------------------------------------------

std::string safe_filename(std::string_view suggested) {
  // Keeps what follows the last slash of either kind: "a\b/c.pdf" gives "c.pdf", and "dir/" gives
  // an empty name that ends as "download".
  if (auto cut = suggested.find_last_of("/\\"); cut != std::string_view::npos) suggested = suggested.substr(cut + 1);
  std::vector<Char> chars;
  // The limit of 180 counts the characters kept, not those dropped below.
  for (std::size_t i = 0; i < suggested.size() && chars.size() < 180;) {
    char32_t cp = 0;
    std::size_t n = utf8_length(suggested, i, cp);
    auto bytes = suggested.substr(i, n);
    i += n;
    bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
    if (control || std::u32string_view(U"<>:\"|?*").find(cp) != std::u32string_view::npos) continue;
    chars.push_back({cp, bytes});
  }
  auto trim = [&](auto pred) {
    while (!chars.empty() && pred(chars.front().cp)) chars.erase(chars.begin());
    while (!chars.empty() && pred(chars.back().cp)) chars.pop_back();
  };
  // Removing dots can uncover spaces, hence the third pass: " . a.pdf" becomes ". a.pdf", then "
  // a.pdf", then "a.pdf".
  trim(is_space);
  trim([](char32_t c) { return c == U'.'; });
  trim(is_space);
  // Other systems and file systems take at most 255 bytes per name: cut on a whole character.
  std::string out;
  for (const auto& c : chars) {
    // 180 characters can take up to 720 bytes. Of ninety three-byte characters, 85 fit in exactly
    // 255 bytes and the rest are dropped whole.
    if (out.size() + c.bytes.size() > 255) break;
    out += c.bytes;
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
  if (out.empty()) return "download";
  // Windows reserves its device names whatever the extension, so the part before the first dot
  // decides: "con.tar.gz" is refused as "CON".
  std::string stem = out.substr(0, out.find('.'));
  for (auto& ch : stem) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return "download";
  // COM1 to COM9 and LPT1 to LPT9 are reserved; "COM0" and "COM10" pass.
  if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9') {
    return "download";
  }
  return out;
}

// --- entry points ---------------------------------------------------------------------------

fw::Result<void> install(fw::App& app, fw::Webview& webview) {
  // Copied for the handlers, which are called after this function has returned.
  std::string label = webview.label();
  fw::DownloadHandlers handlers;
  fw::App* a = &app;
  handlers.started = [a, label](std::unique_ptr<fw::Download> download, const std::string& suggested,
                                std::optional<std::int64_t> expected) {
    // A length that is present marks a capture, even if its value is zero or negative; without one
    // the user is asked where to save.
    if (expected) {
      begin_native_capture(*a, label, std::move(download), suggested, *expected);
    } else {
      begin(*a, label, std::move(download), suggested);
    }
  };
  handlers.finished = [a](std::uintptr_t identity, bool ok) { finished_native(*a, identity, ok); };
  handlers.received = [a](std::uintptr_t identity, std::uint64_t received) { received_native(*a, identity, received); };
  auto installed = webview.install_download_handlers(std::move(handlers));
  if (!installed) failure(app, label, installed.error().message);
  return installed;
}

void begin(fw::App& app, const std::string& label, std::unique_ptr<fw::Download> download,
           const std::string& suggested_name) {
  std::uint64_t id = next_id();
  popup_flags_cleared(label);
  tabs::remove_pending_popup_tab(app, label);
  Operation op;
  op.label = label;
  op.started = Clock::now();
  // Read before the handle is moved into the operation on the next line.
  op.download_identity = download->identity();
  op.download = std::move(download);
  op.generation = generation(label);
  g_operations.emplace(id, std::move(op));
  // Queued after the operation is stored, because show_dialog() looks the id up and skips a dialog
  // whose operation is missing.
  queue_dialog(app, SaveDialogItem{safe_filename(suggested_name), id});
}

// Starts a capture: checks the announced size, creates the target, stores the operation and sets
// the monitor on it. Then either the range probe runs first or the native download gets its
// destination at once.
void begin_native_capture(fw::App& app, const std::string& label, std::unique_ptr<fw::Download> download,
                          const std::string& suggested_name, std::int64_t expected_length) {
  const auto& settings = settings_of(app);
  auto request = download->original_public_request();
  if (auto it = g_dialogs.popups.find(label); it != g_dialogs.popups.end()) {
    // A download in a subframe says nothing about the popup's own page, so the popup can still
    // time out.
    if (download->main_frame()) it->second.waiting = false;
    it->second.close_when_blank = false;
  }
  // Zero or a negative length gives nothing to check here; received_native() and the monitor watch
  // the real size.
  if (expected_length > 0 && static_cast<std::uint64_t>(expected_length) > settings.size_limit) {
    download->cancel();
    failure(app, label, std::string(kSizeLimitMessage));
    return;
  }
  auto dir = data_dir(app);
  auto target = dir ? CaptureTarget::create(*dir, safe_filename(suggested_name))
                    : std::expected<std::shared_ptr<CaptureTarget>, std::string>(
                          std::unexpected(std::string("Application data directory unavailable")));
  if (!target) {
    download->cancel();
    failure(app, label, target.error());
    return;
  }
  std::uint64_t id = next_id();
  Operation op;
  op.label = label;
  op.target = *target;
  op.started = Clock::now();
  op.download_identity = download->identity();
  op.main_frame = download->main_frame();
  op.download = std::move(download);
  op.generation = generation(label);
  // The token and the frame flag are read before the operation is moved into the map.
  std::weak_ptr<int> token = op.token;
  bool main_frame = *op.main_frame;
  g_operations.emplace(id, std::move(op));
  // Watched before the probe begins, so the time limit and a cancel take effect during the probe
  // as well.
  start_capture(&app, token, id, settings.monitor_interval);
  if (!request) return resume_original_capture(id);
  if (main_frame && eligible_url(request->url, request->method)) {
    begin_public_probe(&app, *request, token, id, settings.probe_timeout, settings.monitor_interval);
    return;
  }
  resume_original_capture(id);
}

void finished_native(fw::App& app, std::uintptr_t identity, bool succeeded) {
  for (const auto& [id, op] : g_operations) {
    // Returns straight away: finish() erases this entry, and the loop could not step on from it.
    if (op.download_identity == identity) return finish(app, id, succeeded);
  }
}

void received_native(fw::App& app, std::uintptr_t identity, std::uint64_t received) {
  const auto limit = settings_of(app).size_limit;
  if (received <= limit) return;
  for (const auto& [id, op] : g_operations) {
    if (op.download_identity == identity) {
      // The size limit holds for captures; an ordinary download may be of any size.
      if (op.capture()) end_capture(app, id, kSizeLimitMessage);
      return;
    }
  }
}

void finish(fw::App& app, std::uint64_t id, bool succeeded) {
  auto op = take_operation(id);
  if (!op) return;
  // The label was invalidated after the start, so the download ends without a message.
  if (op->generation != generation(op->label)) return;
  // Asked before the pending tab is removed and the popup closed, which could change the answer.
  bool active = is_active_tab(app, op->label);
  tabs::remove_pending_popup_tab(app, op->label);
  if (!succeeded) {
    failure(app, op->label, std::string(kWebsiteDownloadFailed));
    return;
  }
  if (auto* save = std::get_if<std::shared_ptr<SaveTarget>>(&op->target)) {
    auto target = *save;
    replace_destination(app, *op, target);
    return;
  }
  auto target = op->capture();
  // Neither kind of target is set: the download ended before the user chose a destination.
  if (!target) return;
  if (Clock::now() - op->started >= settings_of(app).time_limit) {
    failure(app, op->label, std::string(kTimedOutMessage));
    return;
  }
  if (auto handed = handoff(target, app, active); !handed) {
    failure(app, op->label, handed.error());
    return;
  }
  close_popup(app, op->label, op->main_frame);
}

void monitor_capture(fw::App& app, std::uint64_t id) {
  auto it = g_operations.find(id);
  if (it == g_operations.end()) return;
  auto& op = it->second;
  auto target = op.capture();
  if (!target) return;
  const auto& settings = settings_of(app);
  // end_capture() erases the entry that `op` refers to, so nothing may touch `op` after it; each
  // call is the last thing done here.
  if (op.generation != generation(op.label)) return end_capture(app, id, kCancelledMessage);
  if (Clock::now() - op.started > settings.time_limit) return end_capture(app, id, kTimedOutMessage);
  std::error_code ec;
  auto written = std::filesystem::file_size(target->document(), ec);
  // The file may not exist yet, which counts as nothing written.
  if (ec) written = 0;
  std::uint64_t received = op.download ? op.download->received_bytes() : 0;
  // The size on disk and the engine's own count can differ, so the larger one is held against the
  // limit.
  if (std::max<std::uint64_t>(written, received) > settings.size_limit) end_capture(app, id, kSizeLimitMessage);
}

void cancel(fw::App& app, const std::string& label) {
  // Takes effect at once, before the work below has its turn on the main thread: an event in
  // between already sees a changed generation.
  invalidate(label);
  run_main(app, [&app, label] {
    tabs::remove_pending_popup_tab(app, label);
    std::vector<std::uint64_t> ids;
    // Collected first and cancelled last, when the map, the popups and the queue no longer mention
    // them; a callback from cancel() then finds nothing to act on.
    std::vector<Operation> removed;
    for (auto it = g_operations.begin(); it != g_operations.end();) {
      if (it->second.label == label) {
        ids.push_back(it->first);
        removed.push_back(std::move(it->second));
        it = g_operations.erase(it);
      } else {
        ++it;
      }
    }
    g_dialogs.popups.erase(label);
    // A save dialog is matched by operation id and a message by label. A dialog already on screen
    // is not in the queue; its answer will find no operation.
    std::erase_if(g_dialogs.queue, [&](const DownloadDialog& d) {
      if (auto* s = std::get_if<SaveDialogItem>(&d)) {
        return std::find(ids.begin(), ids.end(), s->operation_id) != ids.end();
      }
      return std::get<MessageDialogItem>(d).label == label;
    });
    for (auto& op : removed) op.cancel_download();
  });
}

void cancel_for_view(fw::App& app, const std::string& label) {
  cancel(app, label);
  run_main(app, [&app, label] {
    // Collected first, because close_pending_popup() erases entries from the map being walked.
    std::vector<std::string> popups;
    for (const auto& [popup, entry] : g_dialogs.popups) {
      if (entry.opener == label) popups.push_back(popup);
    }
    for (const auto& popup : popups) close_pending_popup(app, popup);
  });
}

void shutdown_downloads() {
  g_dialogs.popups.clear();
  g_adopted_popups.clear();
  // Moved out so that events raised by the cancels find an empty map; the clear() makes that
  // certain, since a moved-from map may hold anything.
  auto operations = std::move(g_operations);
  g_operations.clear();
  for (auto& [id, op] : operations) op.cancel_download();
  operations.clear();
  // Background tasks let go of the application before it goes.
  {
    std::lock_guard lock(g_monitor.mutex);
    // Changed under the monitor's mutex, so the monitor cannot check the old epoch and then fall
    // asleep after the wake-up has passed.
    g_epoch.fetch_add(1);
    g_monitor.wake.notify_all();
  }
  // Bounded, so a task that does not end cannot keep the application from closing.
  auto until = Clock::now() + std::chrono::seconds(10);
  while (g_live_tasks.load() > 0 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  shutdown();
}

// Reports a failure for a label. The popup is first kept from timing out or closing as blank, then
// the message is queued; closing that message calls close_popup().
void failure(fw::App& app, const std::string& label, std::string message) {
  run_main(app, [&app, label] {
    popup_flags_cleared(label);
    tabs::remove_pending_popup_tab(app, label);
  });
  queue_dialog(app, MessageDialogItem{label, std::string(kDownloadFailedTitle), std::move(message)});
}

void remove_stale_captures(const std::filesystem::path& local_data_dir) {
  std::error_code ec;
  auto root = local_data_dir / "captured-pdf-preview-cache";
  for (auto it = std::filesystem::directory_iterator(root, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    auto name = it->path().filename().string();
    std::error_code type_ec;
    // Only the folders captures create, never what a symbolic link points at.
    if (name.starts_with("capture-") && it->is_directory(type_ec) && !it->is_symlink(type_ec)) {
      // Has its own error code: a folder that cannot be removed must not set `ec`, which would end
      // the loop.
      std::error_code rm;
      std::filesystem::remove_all(it->path(), rm);
    }
  }
}

// --- popups ---------------------------------------------------------------------------------

namespace {

// Whether the popup's document shows anything a person could see. It runs among the page's own
// scripts, which may redefine what it calls: a page that lies can only get itself shown as a
// tab, which committing any page would get it too, or be closed as blank.
constexpr const char* kInspectionScript = R"JS((function () {
  var body = document.body;
  if (!body) return false;
  function hidden(style) {
    return style.display === 'none' || style.visibility === 'hidden' || style.visibility === 'collapse' ||
        parseFloat(style.opacity) === 0;
  }
  function visible(el) {
    for (var e = el; e && e.nodeType === 1; e = e.parentElement) {
      if (hidden(getComputedStyle(e))) return false;
    }
    var rects = el.getClientRects();
    for (var i = 0; i < rects.length; i++) {
      if (rects[i].width > 0 && rects[i].height > 0) return true;
    }
    return false;
  }
  if ((body.innerText || '').trim() !== '' && visible(body)) return true;
  var all = document.querySelectorAll('img,svg,canvas,video,audio,iframe,object,embed,input,button,select,textarea');
  for (var j = 0; j < all.length; j++) {
    if (visible(all[j])) return true;
  }
  return false;
})())JS";

constexpr std::string_view kDisableWindowOpenBridge = "window.__QUILLARY_DISABLE_WINDOW_OPEN_BRIDGE__ = true;";

// The id is checked along with the label, so a late answer meant for an earlier popup does not
// reach a newer one with the same label. The pointer is good until the entry is erased.
PopupEntry* popup_entry(std::string_view label, std::uint64_t popup_id) {
  auto it = g_dialogs.popups.find(label);
  return it != g_dialogs.popups.end() && it->second.popup_id == popup_id ? &it->second : nullptr;
}

// Allows one pending popup per opener, and none opened by a popup that is itself still pending.
// Once adopted as a tab it has left this map and may open its own.
bool register_popup(const std::string& label, const std::string& opener, std::uint64_t popup_id) {
  if (g_dialogs.popups.contains(label) || g_dialogs.popups.contains(opener)) return false;
  for (const auto& [_, entry] : g_dialogs.popups) {
    if (entry.opener == opener) return false;
  }
  PopupEntry entry;
  entry.opener = opener;
  entry.popup_id = popup_id;
  g_dialogs.popups.emplace(label, std::move(entry));
  return true;
}

// Forgets the popup without touching windows or operations, for use when its window is already
// gone or was not made.
void cancel_pending(const std::string& label) {
  g_dialogs.popups.erase(label);
  std::erase_if(g_dialogs.queue, [&](const DownloadDialog& d) {
    auto* m = std::get_if<MessageDialogItem>(&d);
    return m && m->label == label;
  });
}

// The popup's window goes; its own close leaves nothing behind.
void close_popup_window(fw::App& app, const std::string& label) {
  if (auto view = app.get_webview(label); view && view->window_label() == label) (void)view->stop_loading();
  if (auto window = app.get_window(label)) (void)window->close();
}

// Turns a pending popup into a tab. The entry goes only after the adoption succeeded; on failure
// the popup is closed and its opener gets the message.
void reveal_popup_document(fw::App& app, const std::string& label, std::uint64_t popup_id,
                           std::optional<std::string> url) {
  auto* entry = popup_entry(label, popup_id);
  if (!entry) return;
  auto view = app.get_webview(label);
  auto adopted = view ? tabs::adopt_popup_tab(app, *view, std::move(url))
                      : fw::Result<void>(fw::fail("the popup's webview is gone"));
  if (adopted) {
    g_dialogs.popups.erase(label);
    g_adopted_popups.insert(label);
    return;
  }
  // Copied because close_pending_popup() cancels the popup, which erases the entry.
  std::string opener = entry->opener;
  close_pending_popup(app, label);
  failure(app, opener, std::string(kPopupPageFailedPrefix) + adopted.error().message);
}

void finish_popup_inspection(fw::App& app, const std::string& label, std::uint64_t popup_id, bool has_content) {
  auto* entry = popup_entry(label, popup_id);
  if (!entry) return;
  entry->inspecting = false;
  if (has_content) return reveal_popup_document(app, label, popup_id, std::nullopt);
  // A blank popup stays open until close_popup() has asked for its closing, and stays also if a
  // real page was ever loaded in it.
  if (!entry->close_when_blank || entry->committed) return;
  // Checked again here, because a download or a message may have turned up while the script ran.
  for (const auto& [id, op] : g_operations) {
    if (op.label == label) return;
  }
  for (const auto& d : g_dialogs.queue) {
    if (auto* m = std::get_if<MessageDialogItem>(&d); m && m->label == label) return;
  }
  close_pending_popup(app, label);
}

// One step of the watcher; false ends it.
bool popup_tick(fw::App& app, const std::string& label, std::uint64_t popup_id) {
  auto* entry = popup_entry(label, popup_id);
  if (!entry) return false;
  // The window was closed some other way, so what remains is to drop the entry and its pending
  // tab.
  if (!app.get_window(label) || !app.get_webview(label)) {
    cancel_pending(label);
    tabs::remove_pending_popup_tab(app, label);
    return false;
  }
  // Applies only while nothing has settled the popup; a download clears `waiting`.
  if (entry->waiting && Clock::now() - entry->started >= settings_of(app).popup_time_limit) {
    std::string opener = entry->opener;
    close_pending_popup(app, label);
    failure(app, opener, std::string(kPopupTimedOutMessage));
    return false;
  }
  if (!entry->inspecting) {
    entry->inspecting = true;
    inspect_blank_popup(app, label, popup_id);
  }
  return true;
}

void watch_pending_popup(fw::App* app, const std::string& label, std::uint64_t popup_id) {
  auto* entry = popup_entry(label, popup_id);
  if (!entry) return;
  std::weak_ptr<int> token = entry->token;
  auto interval = settings_of(*app).popup_interval;
  std::uint64_t epoch = g_epoch.load();
  g_live_tasks.fetch_add(1);
  std::thread([app, label, popup_id, token = std::move(token), interval, epoch] {
    struct Done {
      ~Done() { g_live_tasks.fetch_sub(1); }
    } done;
    // Shared with the posted step, which can still run after this thread has left.
    auto going = std::make_shared<std::atomic<bool>>(true);
    while (going->load()) {
      std::this_thread::sleep_for(interval);
      // Erasing the entry expires the token, so a closed or adopted popup ends its watcher here.
      if (token.expired() || g_epoch.load() != epoch) return;
      if (!post_and_wait(app, epoch, token, [app, label, popup_id, going] {
            if (!popup_tick(*app, label, popup_id)) going->store(false);
          })) {
        return;
      }
    }
  }).detach();
}

void inspect_blank_popup(fw::App& app, const std::string& label, std::uint64_t popup_id) {
  auto view = app.get_webview(label);
  auto asked = view ? view->evaluate(kInspectionScript,
                                     [&app, label, popup_id](fw::Result<std::string> result) {
                                       // Anything but the text "true", an error included, counts
                                       // as no visible content.
                                       finish_popup_inspection(app, label, popup_id, result && *result == "true");
                                     })
                    : fw::Result<void>(fw::fail("no webview"));
  // No answer will come, so the inspection is finished here; `inspecting` would otherwise stay set
  // and block each later one.
  if (!asked) finish_popup_inspection(app, label, popup_id, false);
}

}  // namespace

// Answers a page's request for a new window. The popup starts in a hidden window with a pending
// tab, and popup_page_loaded() or the watcher decides later what becomes of it.
fw::NewWindowAnswer popup(fw::App& app, const std::string& opener, const std::string& url) {
  const std::uint64_t opener_generation = generation(opener);
  auto parsed = common::url::parse(url);
  const bool blank = url == "about:blank";
  if (!blank) {
    // An address with a user name or password is refused, as are schemes other than http, https
    // and blob.
    if (!parsed || !parsed->username.empty() || !parsed->password.empty()) return fw::NewWindowResponse::Deny;
    if (parsed->scheme != "https" && parsed->scheme != "http" && parsed->scheme != "blob") {
      return fw::NewWindowResponse::Deny;
    }
  }
  auto reserved = tabs::reserve_popup_tab_label(app);
  if (!reserved) return fw::NewWindowResponse::Deny;
  const std::string label = *reserved;
  const std::uint64_t popup_id = next_id();

  bool shown = false;
  // The generation is compared again because the opener may have been cancelled since it was read
  // at the top.
  if (tabs::popup_opener_is_live(app, opener) && generation(opener) == opener_generation && app.get_webview(opener) &&
      register_popup(label, opener, popup_id)) {
    if (tabs::show_pending_popup_tab(app, label, opener, url)) {
      shown = true;
    } else {
      cancel_pending(label);
    }
  }
  if (!shown) {
    // Refused: the opener's window is brought forward instead.
    if (auto parent = dialog_parent(app, opener)) {
      if (auto window = app.get_window(*parent)) (void)window->set_focus();
    }
    return fw::NewWindowResponse::Deny;
  }

  // The popup lays out its page as the tab it may become.
  fw::Size size{800, 600};
  if (auto main = app.get_window(tabs::kMainWindowLabel)) {
    if (auto layout = tabs::compute_layout(*main, true)) size = layout->content.size;
  }
  fw::WindowAttributes wa;
  wa.label = label;
  wa.title = std::string(kPopupWindowTitle);
  wa.inner_size = size;
  wa.offscreen = true;
  wa.visible = false;
  fw::WebviewAttributes attrs;
  attrs.label = label;
  // The requested address is not loaded here; its arrival in popup_page_loaded() is what reveals
  // the popup.
  attrs.url = fw::WebviewUrl::external("about:blank");
  attrs.related_to = opener;
  attrs.init_scripts.push_back({std::string(kDisableWindowOpenBridge), true});
  attrs.init_scripts.push_back({tabs::make_content_init_script(label), true});
  attrs.bounds = {{0, 0}, size};
  attrs.devtools = true;
  // The popup is the opener of its own popups; register_popup() refuses them while it is still
  // pending.
  attrs.on_new_window = [&app, label](const std::string& next) { return popup(app, label, next); };
  auto window = app.create_window(wa);
  auto view = window ? app.add_child_webview(label, std::move(attrs))
                     : fw::Result<std::shared_ptr<fw::Webview>>(std::unexpected(window.error()));
  auto installed = view ? install(app, **view) : fw::Result<void>(std::unexpected(view.error()));
  if (!installed) {
    // The entry may have been cancelled while the window was being made; then only the window
    // itself is left to close.
    if (popup_entry(label, popup_id)) {
      cancel(app, label);
      close_popup_window(app, label);
    } else if (window) {
      (void)(*window)->close();
    }
    failure(app, opener, std::string(kPopupNotOpenedMessage));
    return fw::NewWindowResponse::Deny;
  }
  // The same can happen when all steps succeeded, and a popup without its entry would have nobody
  // to watch it.
  if (!popup_entry(label, popup_id)) {
    close_popup_window(app, label);
    return fw::NewWindowResponse::Deny;
  }
  watch_pending_popup(&app, label, popup_id);
  return fw::NewWindowAnswer::create(label);
}

void popup_page_loaded(fw::App& app, fw::Webview& webview, const fw::PageLoadPayload& payload) {
  const std::string& label = webview.label();
  if (auto it = g_dialogs.popups.find(label); it != g_dialogs.popups.end() &&
                                              payload.event == fw::PageLoadEvent::Started &&
                                              payload.url != "about:blank") {
    it->second.committed = true;
    // A successful reveal erases the entry, so `it` is not used again. The label is then among the
    // adopted ones, and the check below updates the new tab for this same event.
    reveal_popup_document(app, label, it->second.popup_id, payload.url);
  }
  if (g_adopted_popups.contains(label)) tabs::update_popup_tab_metadata(app, webview, std::nullopt, payload.url);
}

bool close_pending_popup(fw::App& app, const std::string& label) {
  // Adopted popups are no longer in this map, so a popup that became a tab is left alone.
  if (!g_dialogs.popups.contains(label)) return false;
  cancel(app, label);
  tabs::remove_pending_popup_tab(app, label);
  close_popup_window(app, label);
  return true;
}

// Includes ordinary downloads that still wait for their save dialog.
std::size_t operation_count() { return g_operations.size(); }

bool is_pending_popup(std::string_view label) { return g_dialogs.popups.contains(label); }

}  // namespace desktop::downloads
